#pragma once
// The last-resort error handlers: what happens to an error that nothing else caught.
//
// On the main thread an error escaping an event handler or slot is caught by the application's
// event dispatch (LumenfieldApplication::notify): it is reported, shown in an "Application Error"
// box, and only that handler ends. An error escaping everything else reaches std::terminate,
// whose handler reports it the same way (or, on a worker thread, as a thread error without a
// dialog) before the process ends.
#include <QApplication>
#include <QString>
#include <exception>
#include <functional>
#include <string>

namespace lumenfield {

inline constexpr const char* EXCEPTION_HOOK_SOURCE = "exception_hook";
inline constexpr const char* THREAD_EXCEPTION_HOOK_SOURCE = "threading_exception_hook";

// The error's class name without namespaces ("ImageLoadError") and its message.
struct ErrorDescription {
    std::string type_name;
    std::string message;
};
ErrorDescription describe_exception(std::exception_ptr error);

// The error with the call stack of the place that handles it, ending in "{Type}: {message}".
std::string format_exception_stack(std::exception_ptr error);

// Process-wide handler: telemetry "unhandled_exception", the stack on standard error and, when
// the application exists, the "Application Error" box. Never throws.
void exception_hook(std::exception_ptr error);
// Handler for an error that ends a worker thread: telemetry "thread_exception" and the stack on
// standard error; no dialog. Never throws.
void threading_exception_hook(std::exception_ptr error, const std::string& thread_name);

// Installs the std::terminate handler. Call once, first thing in main.
void install_last_resort_handlers();

// Runs a worker thread's body; an error escaping it goes to threading_exception_hook.
void run_guarded_thread_body(const std::function<void()>& body);

// The application object: catches errors escaping event handlers and slots.
class LumenfieldApplication : public QApplication {
    Q_OBJECT
public:
    LumenfieldApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

namespace testing_seam {
// Replaces the "Application Error" box (none: the real box again).
void set_error_dialog(std::function<void(const QString& title, const QString& text)> show);
}  // namespace testing_seam

}  // namespace lumenfield
