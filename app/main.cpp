// The entry point: telemetry, the last-resort error handlers, the Qt application, the hand-off to
// an already running program, the main window, the command-line file, the event loop, and
// shutdown on SIGTERM / SIGINT through the window's ordinary close sequence.
#include <QApplication>
#include <QDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "ui/app_info.h"
#include "ui/app_telemetry.h"
#include "ui/error_handlers.h"
#include "ui/first_paint_exit.h"
#include "ui/main_window.h"
#include "ui/screen_profile.h"
#include "ui/shutdown_signals.h"
#include "single_instance.h"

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

// Opens a file handed over by a later launch, once no modal dialog (a load, an export, a
// message) holds the window: the file waits for it, and a newer one replaces it.
void open_handed_file(MainWindow& window, const QString& file_path) {
    static QString pending;
    static QTimer* retry = nullptr;
    pending = file_path;
    if (retry == nullptr) {
        retry = new QTimer(&window);
        retry->setInterval(250);
        QObject::connect(retry, &QTimer::timeout, &window, [&window] {
            if (QApplication::activeModalWidget() != nullptr) return;
            retry->stop();
            const QString path = std::exchange(pending, QString());
            if (QFileInfo::exists(path)) {
                window.complete_setup();
                window._load_file(path);
            } else {
                QMessageBox::warning(&window, QStringLiteral("File Not Found"),
                                     QStringLiteral("The specified file does not exist:\n%1").arg(path));
            }
        });
    }
    if (!retry->isActive()) retry->start();
}

void bring_forward(MainWindow& window) {
    if (window.isMinimized()) window.showNormal();
    window.raise();
    window.activateWindow();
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
    QGuiApplication::setDesktopFileName(QStringLiteral(LUMENFIELD_APP_ID));

    // Qt has already taken its own options out of argv; "--new-instance" starts a window of its
    // own even while another runs (benchmarks, side-by-side comparisons).
    std::vector<QString> arguments;
    bool new_instance = false;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument == QStringLiteral("--new-instance")) new_instance = true;
        else arguments.push_back(argument);
    }
    SingleInstance single_instance;
    if (!new_instance) {
        // The running program has another working folder: it gets absolute paths.
        QStringList files;
        for (const QString& argument : arguments) files << QFileInfo(argument).absoluteFilePath();
        if (single_instance.hand_off_or_listen(files)) return 0;
    }
    hand_primary_screen_to_machine_profile();

    try {
        // The hidden parts of the window join it right after the welcome screen has painted.
        MainWindow window(nullptr, MainWindow::HiddenParts::JoinAfterFirstPaint);
        FirstPaintExit::install_if_requested(&window);  // start-up benchmark only
        window.show();

        ShutdownSignalWatcher shutdown_watcher;
        QObject::connect(&shutdown_watcher, &ShutdownSignalWatcher::shutdown_requested, &window,
                         [&window](int) { shut_down(window); });

        // Later launches hand their files here; of several, the first opens, as on start-up.
        QObject::connect(&single_instance, &SingleInstance::files_received, &window,
                         [&window](const QStringList& files) {
                             bring_forward(window);
                             if (!files.isEmpty()) open_handed_file(window, files.first());
                         });
        single_instance.accept_hand_offs();

        // The first remaining argument is the file.
        if (!arguments.empty()) {
            const QString file_path = arguments.front();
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
