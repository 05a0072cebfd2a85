#pragma once
// What a feature object of the window (folder browsing, export, and the features still to come)
// may ask of the window that owns it. A feature reaches the window only through this interface
// and through its own signals, which MainWindow connects; it never touches the window's members.
#include <QMessageBox>
#include <QString>
#include <optional>
#include <string>

class QSettings;
class QWidget;

namespace lumenfield {

class WorkerShutdown;

class FeatureHost {
public:
    // The image on screen, as the window names it.
    struct OpenImage {
        QString file_path;
        QString display_name;
        std::optional<QString> source_url;  // only for images that came from a link
        std::string loader_name;
    };

    // None while no image is shown.
    virtual std::optional<OpenImage> open_image() const = 0;
    // The parent of the feature's dialogs.
    virtual QWidget* dialog_parent() = 0;
    virtual QSettings& settings() = 0;
    // The window's one styled message box; returns the button pressed.
    virtual int _show_styled_message(const QString& title, const QString& text,
                                     QMessageBox::Icon icon = QMessageBox::Information,
                                     const QString& informative_text = QString(), bool compact = false) = 0;
    // A status-bar message; 0 keeps it until the next one.
    virtual void show_status_message(const QString& text, int timeout_ms = 0) = 0;
    // Where every worker thread is registered when it starts; the window's close sequence stops
    // them all through it (workers/worker_shutdown.h).
    virtual WorkerShutdown& workers() = 0;
    // Work the user would lose if the program restarted on its own now (an unsent support
    // question, a support request being sent). An automatic update restart waits for it.
    virtual bool has_pending_user_work() const { return false; }

protected:
    ~FeatureHost() = default;
};

}  // namespace lumenfield
