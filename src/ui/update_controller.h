#pragma once
// The window's update workflow: automatic and manual checks, silent or visible downloads,
// retries, mandatory updates and their enforcement, the "Update ready" prompt, and the hand-over
// to the installer scripts (services/update_install.h). Owned by MainWindow, reaching it through
// FeatureHost and the few window facts in Hooks.
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/metadata.h"
#include "services/updater.h"
#include "ui/dialogs/update_action_dialog.h"
#include "ui/workers/update_workers.h"

class QAction;
class QTimer;

namespace lumenfield {

class FeatureHost;

class UpdateController : public QObject {
    Q_OBJECT
public:
    static constexpr int MAX_RETRY_ATTEMPTS = 5;
    static constexpr int READY_WAIT_MS = 60000;
    static constexpr int IDLE_RESTART_SECONDS = 10;

    // What the workflow asks of the window besides FeatureHost.
    struct Hooks {
        std::function<bool()> has_loaded_image;
        // A remote slide download or a TIFF export runs.
        std::function<bool()> sensitive_work;
        // Work an automatic restart would lose (an unsent support question, a running submission).
        std::function<bool()> pending_user_work;
        std::function<QDateTime()> last_user_activity;
        std::function<void()> quit_application;
        std::function<void(const QString& url)> open_url;
    };

    // How the running program was installed; tests stand in for a packaged Windows or macOS build.
    struct Platform {
        QString system;           // "Windows", "Darwin", "Linux"
        bool packaged = false;    // the installed, packaged build (not a development run)
        QString executable;       // the running executable
        qint64 process_id = 0;
        // Starts the installer detached; false when it could not be started.
        std::function<bool(const QString& program, const QStringList& arguments, const QString& working_dir,
                           const std::map<QString, QString>& environment)>
            start_detached;
        // The disk-image check (hdiutil and codesign); defaults to _verify_macos_dmg_update.
        std::function<bool(const QString& dmg)> verify_dmg;
    };
    static Platform this_platform();

    UpdateController(FeatureHost& host, Hooks hooks, QAction* check_action, QObject* parent = nullptr,
                     std::optional<Platform> platform = std::nullopt);
    ~UpdateController() override;

    // Dialog answers for tests: given the dialog, return the chosen key instead of showing it.
    std::function<QString(const UpdateDialogSpec&)> dialog_answerer;

    void _track_completed_update_if_any();
    void _auto_check_for_updates();
    void _check_for_updates();
    // Whether an update source is set up (the service's address or a release repository).
    static bool updates_configured();
    static QString update_check_failure_text(const QString& error_message);
    void _retry_update_check();
    void _start_update_check(bool manual);
    void _handle_update_check_completed(const std::optional<UpdateInfo>& update, const QString& error_message);
    void _handle_update_available(const UpdateInfo& update, bool manual);
    void _remember_mandatory_update(const UpdateInfo& update);
    bool _mandatory_update_is_enforced(const UpdateInfo& update);
    void _download_update(const UpdateInfo& update, bool silent);
    void _cancel_update_download();
    void _update_download_progress(qint64 current, qint64 total);
    void _handle_update_download_completed(const QString& path, const QString& error_message, bool integrity = false);
    void _schedule_update_retry();
    bool _should_restart_update_automatically(const UpdateInfo& update);
    void _maybe_present_update_ready();
    bool _should_delay_update_ready_prompt(const UpdateInfo& update);
    void _present_update_ready_prompt();
    QString _show_update_action_dialog(const UpdateDialogSpec& spec);
    void _show_update_fallback(const UpdateInfo& update, const QString& error_message);
    bool _user_recently_active(int seconds) const;

    // Installation.
    void _restart_to_update(const UpdateInfo& update, const QString& path, bool automatic);
    bool _try_install_windows_update(const QString& path);
    bool _try_install_macos_update(const QString& path);
    std::optional<QString> _current_macos_app_bundle() const;
    static bool _verify_macos_dmg_update(const QString& dmg_path);

    OrderedJson _update_event_props(const UpdateInfo& update) const;

    // State, for the window and tests.
    bool check_running() const { return _check_worker != nullptr; }
    bool download_running() const { return _download_worker != nullptr; }
    int retry_attempts() const;
    QTimer* ready_timer() const { return _ready_timer; }
    QTimer* retry_timer() const { return _retry_timer; }
    const std::optional<UpdateInfo>& downloaded_update() const { return _downloaded_update; }
    const QString& downloaded_path() const { return _downloaded_path; }
    QProgressDialog* progress_dialog() const { return _progress_dialog.data(); }

signals:
    // A check has finished and been handled (tests wait for it).
    void check_finished();
    void download_finished();

private:
    UpdateManager _manager;
    FeatureHost& _host;
    Hooks _hooks;
    Platform _platform;
    QAction* _check_action;
    QPointer<UpdateCheckWorker> _check_worker;
    bool _manual_check = false;
    QPointer<UpdateDownloadWorker> _download_worker;
    QPointer<QProgressDialog> _progress_dialog;
    std::optional<UpdateInfo> _pending_update;
    bool _silent = false;
    std::optional<UpdateInfo> _downloaded_update;
    QString _downloaded_path;
    // Failed attempts per version, kept across checks so the cap and the growing delay hold.
    std::map<std::string, int> _retry_attempts;
    std::string _retry_version;
    int _retry_base_minutes = 30;
    QTimer* _ready_timer = nullptr;
    QTimer* _retry_timer = nullptr;
};

}  // namespace lumenfield
