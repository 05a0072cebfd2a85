// The entry point: telemetry, the last-resort error handlers, the Qt application, the main window,
// the command-line file, the event loop, and shutdown on SIGTERM / SIGINT through the window's
// ordinary close sequence.
#include <QApplication>
#include <QDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <string>

#include "ui/app_info.h"
#include "ui/app_telemetry.h"
#include "ui/error_handlers.h"
#include "ui/first_paint_exit.h"
#include "ui/main_window.h"
#include "ui/screen_profile.h"
#include "ui/shutdown_signals.h"

namespace {

using namespace lumenfield;

// How long a refused close (a download finishing its cancellation) may hold a shutdown request.
constexpr int SHUTDOWN_GRACE_MS = 3000;

// Ends every modal dialog (their exec loops return) so the close sequence can run.
void dismiss_modal_dialogs() {
    for (int i = 0; i < 32; ++i) {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr) return;
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->done(QDialog::Rejected);
        } else {
            modal->close();
        }
        if (QApplication::activeModalWidget() == modal) modal->hide();
    }
}

// Set once a shutdown signal has been handled; a request that arrives while a start-up dialog runs
// its own event loop must not be followed by the main loop starting afresh.
bool g_shutdown_requested = false;

void shut_down(MainWindow& window) {
    g_shutdown_requested = true;
    dismiss_modal_dialogs();
    if (window.close()) {
        QCoreApplication::exit(0);
        return;
    }
    // The window refused (a download is being cancelled) and will close itself when it ends;
    // a shutdown still must not wait for long.
    QTimer::singleShot(SHUTDOWN_GRACE_MS, qApp, [] { QCoreApplication::exit(0); });
}

int report_startup_failure(std::exception_ptr error) {
    const ErrorDescription described = describe_exception(error);
    const std::string stack = format_exception_stack(error);
    telemetry::report_error("startup_failure", error, "", OrderedJson{{"source", "app_startup"}}, false, true,
                            stack);
    std::fprintf(stderr, "Fatal error during application startup:\n%s\n", stack.c_str());
    std::fflush(stderr);
    try {
        QMessageBox::critical(nullptr, QStringLiteral("Fatal Error"),
                              QStringLiteral("Failed to start application:\n\n%1: %2\n\n"
                                             "Please check the console for details.")
                                  .arg(QString::fromStdString(described.type_name),
                                       QString::fromStdString(described.message)));
    } catch (...) {
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    telemetry::init();
    install_last_resort_handlers();

    LumenfieldApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(APP_NAME));
    QApplication::setApplicationVersion(QString::fromLatin1(APP_VERSION));
    QApplication::setOrganizationName(QString::fromLatin1(APP_NAME));
    hand_primary_screen_to_machine_profile();

    try {
        // The hidden parts of the window join it right after the welcome screen has painted.
        MainWindow window(nullptr, MainWindow::HiddenParts::JoinAfterFirstPaint);
        FirstPaintExit::install_if_requested(&window);  // start-up benchmark only
        window.show();

        ShutdownSignalWatcher shutdown_watcher;
        QObject::connect(&shutdown_watcher, &ShutdownSignalWatcher::shutdown_requested, &window,
                         [&window](int) { shut_down(window); });

        // Qt has already taken its own options out of argv; the first remaining one is the file.
        if (argc > 1) {
            const QString file_path = QString::fromLocal8Bit(argv[1]);
            if (QFileInfo::exists(file_path)) {
                QCoreApplication::processEvents();
                window.complete_setup();
                window._load_file(file_path);
            } else {
                QMessageBox::warning(&window, QStringLiteral("File Not Found"),
                                     QStringLiteral("The specified file does not exist:\n%1").arg(file_path));
            }
        }
        if (g_shutdown_requested && !window.isVisible()) return 0;
        return QApplication::exec();
    } catch (...) {
        return report_startup_failure(std::current_exception());
    }
}
