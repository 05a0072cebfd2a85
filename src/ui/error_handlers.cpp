/*
 * Turns exceptions that nobody caught into a telemetry report, a stack on stderr and, on the GUI
 * thread, an error dialog. They arrive by three routes: the application's event dispatch, the
 * guarded body of a worker thread, and the process-wide terminate handler. The first leads to the
 * main-thread hook, the second to the thread hook, and the third picks one by the thread it runs
 * on. Both hooks swallow whatever goes wrong inside them. The terminate handler has to be
 * installed from the main thread, whose id is then the fallback when no Qt application object
 * exists.
 */
#include "ui/error_handlers.h"

#include <QMessageBox>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <typeinfo>

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define LUMENFIELD_HAVE_BACKTRACE 1
#endif

#include "ui/app_telemetry.h"

namespace lumenfield {

namespace {

std::thread::id g_main_thread_id;
std::terminate_handler g_previous_terminate = nullptr;

// Function-local statics are built on first use, so the mutex and the override below do not depend
// on static initialisation order.
std::mutex& dialog_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void(const QString&, const QString&)>& dialog_override() {
    static std::function<void(const QString&, const QString&)> fn;
    return fn;
}

std::string demangle(const char* name) {
    if (name == nullptr) return "UnknownError";
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. A name it rejects,
    // such as the plain C symbol "main", is returned unchanged.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                              std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "lumenfield::ImageLoadError" -> "ImageLoadError"; template arguments keep their qualifiers.
std::string short_type_name(const std::string& full) {
    // Searching for "::" only before the first '<' keeps arguments whole: "std::vector<a::B>" has
    // head "std::vector" and gives "vector<a::B>".
    const auto angle = full.find('<');
    const std::string head = full.substr(0, angle);
    const auto colon = head.rfind("::");
    return colon == std::string::npos ? full : full.substr(colon + 2);
}

std::string current_stack_text() {
    std::ostringstream out;
    out << "Stack (most recent call first):\n";
#ifdef LUMENFIELD_HAVE_BACKTRACE
    void* frames[64];
    const int count = backtrace(frames, 64);
    char** symbols = backtrace_symbols(frames, count);
    // Frame 0 is this function itself, so the loop starts at 1 and the printed numbers at #0.
    for (int i = 1; i < count; ++i) {
        std::string line = symbols != nullptr ? symbols[i] : "?";
        // "binary(mangled+0x12) [0x...]": show the demangled function where there is one.
        const auto open = line.find('(');
        // The search starts at the parenthesis so that a '+' in the binary's path is not taken for
        // the offset. In "app(_Z3foov+0x12)" open is 3 and plus is 11, which cuts out "_Z3foov";
        // "app(+0x12)" has no name and stays as it is.
        const auto plus = line.find('+', open == std::string::npos ? 0 : open);
        if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
            const std::string mangled = line.substr(open + 1, plus - open - 1);
            line = line.substr(0, open + 1) + demangle(mangled.c_str()) + line.substr(plus);
        }
        out << "  #" << i - 1 << " " << line << "\n";
    }
    // backtrace_symbols allocates the array and its strings as one block, so a single free
    // releases them; a null result is fine here too.
    std::free(symbols);
#else
    out << "  (not available on this platform)\n";
#endif
    return out.str();
}

bool on_main_thread() {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        return QThread::currentThread() == app->thread();
    }
    return std::this_thread::get_id() == g_main_thread_id;
}

std::string current_thread_name() {
    QThread* thread = QThread::currentThread();
    const QString name = thread != nullptr ? thread->objectName() : QString();
    return name.isEmpty() ? std::string("unknown") : name.toStdString();
}

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

[[noreturn]] void on_terminate() {
    static std::atomic<bool> entered{false};
    // Only the first entry reports. If reporting itself ends in terminate, the second entry skips
    // straight to the previous handler or abort.
    if (!entered.exchange(true)) {
        // Null when terminate was called without an active exception, for example by destroying a
        // joinable std::thread; nothing is reported then.
        if (std::exception_ptr error = std::current_exception()) {
            if (on_main_thread()) {
                exception_hook(error);
            } else {
                threading_exception_hook(error, current_thread_name());
            }
        }
    }
    if (g_previous_terminate != nullptr && g_previous_terminate != &on_terminate) {
        g_previous_terminate();
    }
    // A terminate handler must not return, so this also covers a previous handler that does.
    std::abort();
}

}  // namespace

ErrorDescription describe_exception(std::exception_ptr error) {
    if (!error) return {"UnknownError", ""};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return {short_type_name(demangle(typeid(e).name())), e.what()};
    } catch (...) {
        // Reached for thrown values not derived from std::exception: "throw 42" gives the type
        // name "int" and an empty message.
        const std::type_info* type = abi::__cxa_current_exception_type();
        return {short_type_name(demangle(type != nullptr ? type->name() : nullptr)), ""};
    }
}

std::string format_exception_stack(std::exception_ptr error) {
    const ErrorDescription described = describe_exception(error);
    return current_stack_text() + described.type_name + ": " + described.message;
}

void exception_hook(std::exception_ptr error) {
    try {
        const ErrorDescription described = describe_exception(error);
        const std::string stack = format_exception_stack(error);
        // Reported before the dialog, which blocks until the user closes it.
        telemetry::report_error("unhandled_exception", error, "",
                                OrderedJson{{"source", EXCEPTION_HOOK_SOURCE}}, false, true, stack);
        // Message boxes need a QApplication; with a bare QCoreApplication or none, stderr is the
        // only output.
        if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
            write_stderr("Unhandled exception:\n" + stack + "\n");
            return;
        }
        write_stderr("Unhandled exception:\n" + stack + "\n");
        const QString title = QStringLiteral("Application Error");
        // The two-argument arg() substitutes in one pass, so a "%2" inside the exception's text is
        // left alone.
        const QString text = QStringLiteral("An unexpected error occurred:\n\n%1: %2\n\n"
                                            "Please check the console for details.")
                                 .arg(QString::fromStdString(described.type_name),
                                      QString::fromStdString(described.message));
        try {
            std::function<void(const QString&, const QString&)> show;
            {
                std::lock_guard<std::mutex> lock(dialog_mutex());
                // Copied under the lock and called after releasing it, so the override may itself
                // call set_error_dialog without deadlocking.
                show = dialog_override();
            }
            if (show) {
                show(title, text);
            } else {
                QMessageBox::critical(nullptr, title, text);
            }
        } catch (...) {
            const std::string second = format_exception_stack(std::current_exception());
            write_stderr(stack + "\nFailed to show error dialog: " + second + "\n");
        }
    } catch (...) {
        // The last resort must not fail itself.
    }
}

// Shows no dialog, since widgets belong to the GUI thread; an empty thread name is reported as
// "unknown".
void threading_exception_hook(std::exception_ptr error, const std::string& thread_name) {
    try {
        const std::string stack = format_exception_stack(error);
        telemetry::report_error(
            "thread_exception", error, "",
            OrderedJson{{"source", THREAD_EXCEPTION_HOOK_SOURCE},
                        {"thread_name", thread_name.empty() ? std::string("unknown") : thread_name}},
            false, false, stack);
        write_stderr("Unhandled thread exception:\n" + stack + "\n");
    } catch (...) {
    }
}

void install_last_resort_handlers() {
    g_main_thread_id = std::this_thread::get_id();
    std::terminate_handler previous = std::set_terminate(&on_terminate);
    // On a repeated install the previous handler is on_terminate itself; skipping it keeps the one
    // saved first.
    if (previous != &on_terminate) g_previous_terminate = previous;
}

// An exception leaving a std::thread's function would terminate the process. Here it is reported
// and the thread ends normally.
void run_guarded_thread_body(const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        threading_exception_hook(std::current_exception(), current_thread_name());
    }
}

LumenfieldApplication::LumenfieldApplication(int& argc, char** argv) : QApplication(argc, argv) {}

// Catches what event handlers throw before it can unwind through Qt's event loop; the event counts
// as unhandled and the loop goes on.
bool LumenfieldApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        exception_hook(std::current_exception());
        return false;
    }
}

namespace testing_seam {
// An empty function brings back the real message box.
void set_error_dialog(std::function<void(const QString&, const QString&)> show) {
    std::lock_guard<std::mutex> lock(dialog_mutex());
    dialog_override() = std::move(show);
}
}  // namespace testing_seam

}  // namespace lumenfield
