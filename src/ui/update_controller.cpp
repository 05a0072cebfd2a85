/*
 * Takes an application update from check to restart: one worker looks for a newer release, another
 * downloads it, a dialog asks the person, and a platform script is started just before the program
 * quits. The check hands its UpdateInfo to the download, whose completion stores the update and
 * its path for the ready prompt and the installer. A check or download is refused while another of
 * its kind runs. Two single-shot timers bring postponed work back, and the pending-install
 * settings, written before the script starts, let a later start tell whether the new version is
 * running.
 */
#include "ui/update_controller.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <iostream>

#include "services/app_paths.h"
#include "services/service_api.h"
#include "services/update_install.h"
#include "services/update_settings.h"
#include "ui/app_telemetry.h"
#include "ui/feature_host.h"
#include "ui/modern_styles.h"
#include "ui/settings_keys.h"
#include "ui/workers/update_workers.h"
#include "ui/workers/worker_shutdown.h"

namespace lumenfield {

namespace {

const char* NO_KEY_TEXT =
    "This build cannot verify updates, so it does not install them automatically. Please download the update "
    "from the release page.";
// The reason shown when an installer simply returns false. An exception's own text replaces it in
// the dialog, while the failure event keeps this fixed sentence.
const char* INSTALL_FAILED_MESSAGE = "Lumenfield could not install the update automatically from this location.";

QString key(const char* name) { return QString::fromLatin1(name); }
QString qs(const std::string& text) { return QString::fromStdString(text); }

UtcTime now_utc() { return update_settings::now(); }

QString iso_now() { return qs(format_iso_time(now_utc())); }

// The completion handler tells a cancel from a failure by this word alone, so a message without it
// is reported, and possibly retried, as a failed download.
bool is_cancellation(const QString& message) { return message.contains(QStringLiteral("canceled"), Qt::CaseInsensitive); }

}  // namespace

// Gathers what the install code needs from the running system into one value. The constructor
// accepts another Platform in its place, so the installers read the system name, process id and
// launcher from _platform and not from the system directly.
UpdateController::Platform UpdateController::this_platform() {
    Platform p;
    p.system = qs(os_name());
    p.packaged = is_packaged_build();
    p.executable = QCoreApplication::applicationFilePath();
    p.process_id = QCoreApplication::applicationPid();
    p.start_detached = [](const QString& program, const QStringList& arguments, const QString& working_dir,
                          const std::map<QString, QString>& environment) {
        QProcess process;
        process.setProgram(program);
        process.setArguments(arguments);
        process.setWorkingDirectory(working_dir);
        // Starts from the inherited environment so the script still finds PATH and the like; a
        // passed value replaces an inherited one of the same name.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : environment) env.insert(name, value);
        process.setProcessEnvironment(env);
        // The child goes on after this process has quit, so its output is sent to the null device
        // and not left tied to this process.
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        // True means that the process was started, not that the install worked. That is found out
        // at a later start by _track_completed_update_if_any.
        return process.startDetached();
    };
    p.verify_dmg = &UpdateController::_verify_macos_dmg_update;
    return p;
}

UpdateController::UpdateController(FeatureHost& host, Hooks hooks, QAction* check_action, QObject* parent,
                                   std::optional<Platform> platform)
    : QObject(parent),
      _manager(APP_VERSION),
      _host(host),
      _hooks(std::move(hooks)),
      _platform(platform ? std::move(*platform) : this_platform()),
      _check_action(check_action) {
    // These two hooks are called further down without a test, so they must never be empty. The
    // other hooks stay optional and are tested before each call.
    if (!_hooks.quit_application) _hooks.quit_application = [] { QCoreApplication::quit(); };
    if (!_hooks.open_url) _hooks.open_url = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
    // A Platform passed in may leave this out. start_detached gets no such default, so a caller's
    // Platform has to bring its own.
    if (!_platform.verify_dmg) _platform.verify_dmg = &UpdateController::_verify_macos_dmg_update;
    // Starting a timer that already runs restarts it, so at most one ready prompt and one retry
    // are waiting, and the latest delay wins.
    _ready_timer = new QTimer(this);
    _ready_timer->setSingleShot(true);
    connect(_ready_timer, &QTimer::timeout, this, &UpdateController::_maybe_present_update_ready);
    _retry_timer = new QTimer(this);
    _retry_timer->setSingleShot(true);
    // A retry runs a whole new check and does not resume the download directly, so it fetches
    // whichever version is offered by then.
    connect(_retry_timer, &QTimer::timeout, this, &UpdateController::_retry_update_check);
    if (_check_action) connect(_check_action, &QAction::triggered, this, &UpdateController::_check_for_updates);
}

// One source is enough: either the service's base address or a release repository.
bool UpdateController::updates_configured() {
    return !service_api::get_api_base_url().empty() || !update_settings::release_repository().empty();
}



// Qt drops the connections that have this object as context when it goes, so a worker that
// outlives the controller calls none of its handlers.
UpdateController::~UpdateController() {
    // Workers belong to the window's register; they end on their own and delete themselves.
    if (_download_worker) _download_worker->cancel();
}

// The fields shared by the update events. Each call builds a new object, so callers can add their
// own, such as "manual" or "enforced", without affecting other events.
OrderedJson UpdateController::_update_event_props(const UpdateInfo& u) const {
    return OrderedJson{{"version", u.version},
                       {"current_version", _manager.current_version()},
                       {"asset_name", u.asset_name},
                       {"mandatory", u.mandatory},
                       {"severity", u.mandatory_severity},
                       {"automatic_download", u.automatic_download},
                       {"automatic_restart", u.automatic_restart},
                       {"minimum_supported_version", u.minimum_supported_version},
                       {"mandatory_minimum_version", u.mandatory_minimum_version}};
}

// Looks the version up with find because operator[] would add an entry, which a const method
// cannot do. A version without failed attempts counts as 0.
int UpdateController::retry_attempts() const {
    auto it = _retry_attempts.find(_retry_version);
    return it == _retry_attempts.end() ? 0 : it->second;
}

bool UpdateController::_user_recently_active(int seconds) const {
    // Without the hook nobody counts as active, so a missing hook does not hold back a prompt or a
    // restart.
    if (!_hooks.last_user_activity) return false;
    // The limit itself is outside: for 90 seconds, activity 89 seconds ago counts as recent and
    // activity 90 seconds ago does not.
    return _hooks.last_user_activity().secsTo(QDateTime::currentDateTimeUtc()) < seconds;
}

// ---------------------------------------------------------------------------------------------
// Checking

void UpdateController::_track_completed_update_if_any() {
    QSettings& s = _host.settings();
    const QString pending = s.value(key(settings_keys::UPDATES_PENDING_INSTALL_VERSION)).toString().trimmed();
    // Empty unless _restart_to_update started an installer whose outcome has not been settled yet.
    if (pending.isEmpty()) return;
    int order = 0;
    try {
        order = compare_versions(_manager.current_version(), pending.toStdString());
    } catch (const UpdateError&) {
        // A stored version that cannot be compared would fail in the same way at each start, so it
        // is dropped and no completion is reported.
        s.remove(key(settings_keys::UPDATES_PENDING_INSTALL_VERSION));
        s.sync();
        return;
    }
    // With 1.4.0 running and 1.5.0 pending the order is negative, and the settings stay for the
    // next start. An equal or newer running version counts as completed.
    if (order < 0) return;  // the old version runs again: the install did not happen (yet)
    const bool mandatory = s.value(key(settings_keys::UPDATES_PENDING_INSTALL_MANDATORY)).toBool();
    const OrderedJson props{{"version", _manager.current_version()}, {"target_version", pending.toStdString()},
                            {"mandatory", mandatory}};
    telemetry::track("update_install_completed", props);
    if (mandatory) telemetry::track("mandatory_update_adopted", props);
    // Removed once the events are sent, so one install is reported as completed once and not at
    // each later start.
    s.remove(key(settings_keys::UPDATES_PENDING_INSTALL_VERSION));
    s.remove(key(settings_keys::UPDATES_PENDING_INSTALL_MANDATORY));
    s.remove(key(settings_keys::UPDATES_PENDING_INSTALL_STARTED_AT));
    s.sync();
}

// An automatic check gives way silently to a non-empty LUMENFIELD_DEV, a switched-off setting, a
// running check or a recent one. Manual checks and download retries do not pass through here, so
// the interval does not hold them back.
void UpdateController::_auto_check_for_updates() {
    if (!qEnvironmentVariable("LUMENFIELD_DEV").isEmpty()) return;
    if (!read_setting_flag(_host.settings(), key(settings_keys::UPDATES_AUTO_CHECK))) return;
    if (check_running()) return;
    const QString last = _host.settings().value(key(settings_keys::UPDATES_LAST_CHECKED_AT)).toString();
    // When the stored text yields no time, as before the first check, the interval test is skipped
    // and the check starts at once.
    if (auto at = parse_iso_time(last.toStdString(), false)) {
        const auto elapsed = now_utc() - *at;
        // A stamp in the future gives a negative elapsed time, which is below the interval too, so
        // no automatic check runs until the clock has passed the stamp by the whole interval.
        if (elapsed < std::chrono::seconds(UpdateManager::CHECK_INTERVAL_SECONDS)) return;
    }
    _start_update_check(false);
}

// The check's failure as a person reads it: one reason, not the chain of sources tried (the
// whole text goes to standard error). A source that is not set up is no reason at all.
QString UpdateController::update_check_failure_text(const QString& error_message) {
    QStringList reasons;
    for (QString line : error_message.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Both prefixes are tried in turn on the same line, so a line that carries the first and
        // then the second loses both.
        for (const char* prefix : {"App config check failed: ", "GitHub fallback failed: "})
            if (line.startsWith(QLatin1String(prefix))) line = line.mid(static_cast<int>(qstrlen(prefix)));
        // These phrases mark a source that is not set up. Dropping such lines lets the reason of a
        // source that was really asked come first.
        if (line.contains(QLatin1String("is configured")) || line.contains(QLatin1String("not available in this build")))
            continue;
        reasons << line.trimmed();
    }
    // Reached when the message was empty or when each of its lines was dropped above.
    if (reasons.isEmpty()) return QStringLiteral("The update service could not be reached. Try again later.");
    // The first reason left is the one the person sees; later ones appear only in the full text on
    // standard error.
    const QString& first = reasons.front();
    static const QRegularExpression status(QStringLiteral("^HTTP (\\d{3})$"));
    // The pattern needs the whole line to be the status: "HTTP 503" gives the "not working right
    // now" sentence with 503, and "HTTP 404" the "refused" one. "HTTP 503 from host" does not
    // match and goes on to the tests below.
    if (const auto m = status.match(first); m.hasMatch())
        return m.captured(1).startsWith(QLatin1Char('5'))
                   ? QStringLiteral("The update service is not working right now (error %1). Try again later.").arg(m.captured(1))
                   : QStringLiteral("The update service refused the request (error %1).").arg(m.captured(1));
    if (first.contains(QLatin1String("connect"), Qt::CaseInsensitive) ||
        first.contains(QLatin1String("resolve"), Qt::CaseInsensitive) ||
        first.contains(QLatin1String("timed out"), Qt::CaseInsensitive) ||
        first.contains(QLatin1String("timeout"), Qt::CaseInsensitive))
        return QStringLiteral("The update service could not be reached. Check the network connection and try again later.");
    // Text that fits none of the known cases is shown as it came, without its prefix.
    return first;
}

void UpdateController::_check_for_updates() { _start_update_check(true); }

void UpdateController::_retry_update_check() { _start_update_check(false); }

void UpdateController::_start_update_check(bool manual) {
    if (check_running()) {
        // Only a person who asked gets this answer; an automatic check or a retry gives way
        // without a word.
        if (manual) _host.show_status_message(QStringLiteral("An update check is already in progress."), 5000);
        return;
    }
    // Nowhere to ask: a check the person asked for gets one plain sentence instead of the
    // failures of every source tried; an automatic one runs without a word (below).
    if (!updates_configured() && manual) {
        _host._show_styled_message(QStringLiteral("Updates are not set up"),
                                   QStringLiteral("This build of Lumenfield has no update service configured, so it "
                                                  "cannot look for new versions."));
        return;
    }
    // The completion signal carries only the error text, so whether a person asked is kept here
    // until _handle_update_check_completed takes it.
    _manual_check = manual;
    telemetry::track("update_check_started", OrderedJson{{"manual", manual}, {"current_version", _manager.current_version()}});
    if (_check_action) _check_action->setEnabled(false);
    if (manual || updates_configured()) _host.show_status_message(QStringLiteral("Checking for updates..."));
    // Created without a parent, because it may have to outlive the controller; the connection from
    // finished to deleteLater frees it.
    auto* worker = new UpdateCheckWorker(_manager.current_version());
    _check_worker = worker;
    // The result stays in the worker and the signal brings only the error, so the update is read
    // from the worker here, before finished leads to its deletion.
    connect(worker, &UpdateCheckWorker::completed, this, [this, worker](const QString& error) {
        _handle_update_check_completed(worker->update(), error);
    });
    connect(worker, &QThread::finished, this, [this, worker] {
        // Cleared only if the pointer still names this worker, so a late finished signal cannot
        // wipe out a newer check.
        if (_check_worker == worker) _check_worker = nullptr;
        // Enabled again when the thread ends, not when a result arrives, so the menu entry also
        // comes back after a check that reported nothing.
        if (_check_action) _check_action->setEnabled(true);
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // Registered before start, so the window's close sequence already knows the thread by the time
    // it runs and can cancel it.
    _host.workers().track(worker, [worker] { worker->cancel(); });
    worker->start();
}

void UpdateController::_handle_update_check_completed(const std::optional<UpdateInfo>& update,
                                                      const QString& error_message) {
    // Written for a failed check too, so the automatic check waits the full interval after a
    // failure as it does after a success.
    write_setting(_host.settings(), key(settings_keys::UPDATES_LAST_CHECKED_AT), iso_now());
    // Copied and reset before any message is shown, so a check started from then on sets its own
    // value and this one still answers in the right manner.
    const bool manual = _manual_check;
    _manual_check = false;
    if (!error_message.isEmpty()) {
        telemetry::report_error("update_check_failed", nullptr, error_message.toStdString(),
                                OrderedJson{{"source", "update_check"}, {"manual", manual}}, true, false, "");
        // With no update source set up, an automatic check's failure is no news.
        if (manual || updates_configured()) _host.show_status_message(QStringLiteral("Unable to check for updates."), 5000);
        std::cerr << "Warning: Update check failed: " << error_message.toStdString() << "\n";
        if (manual)
            _host._show_styled_message(QStringLiteral("Update check failed"),
                                       QStringLiteral("Lumenfield could not check for updates.\n\n") +
                                           update_check_failure_text(error_message),
                                       QMessageBox::Warning);
        // Emitted on each of the three ways out: failure, up to date and update found.
        emit check_finished();
        return;
    }
    if (!update) {
        // With nothing newer on offer the failed attempts of earlier versions no longer matter, so
        // the counts of all versions are dropped.
        _retry_attempts.clear();
        telemetry::track("update_check_completed", OrderedJson{{"manual", manual},
                                                               {"outcome", "up_to_date"},
                                                               {"current_version", _manager.current_version()}});
        _host.show_status_message(QStringLiteral("Lumenfield is up to date."), 5000);
        if (manual)
            _host._show_styled_message(QStringLiteral("No update available"), QStringLiteral("Lumenfield is up to date."),
                                       QMessageBox::Information,
                                       QStringLiteral("Version %1 is already installed.").arg(qs(_manager.current_version())),
                                       true);
        emit check_finished();
        return;
    }
    OrderedJson props = _update_event_props(*update);
    props["manual"] = manual;
    props["outcome"] = "update_available";
    telemetry::track("update_check_completed", props);
    _handle_update_available(*update, manual);
    emit check_finished();
}

void UpdateController::_handle_update_available(const UpdateInfo& update, bool manual) {
    _host.settings().remove(key(settings_keys::UPDATES_SKIPPED_VERSION));
    // Attempts count per version across checks: a check finding the same version does not reset
    // them, so the cap and the growing delay hold; another version starts afresh.
    if (_retry_version != update.version) {
        // For example, after three failed attempts for 1.5.0 a check finds 1.6.0: the count for
        // 1.5.0 is erased and 1.6.0 starts from 0.
        _retry_attempts.erase(_retry_version);
        _retry_version = update.version;
    }
    // Kept for _schedule_update_retry, which is called without the update and also uses
    // _retry_version set above.
    _retry_base_minutes = update.retry_after_minutes;
    OrderedJson props = _update_event_props(update);
    props["manual"] = manual;
    telemetry::track("update_detected", props);
    if (update.mandatory) {
        // The first sighting must be stored before enforcement is asked about, because the grace
        // period counts from it. With a grace period of 0 hours the update is enforced already at
        // this first check.
        _remember_mandatory_update(update);
        const bool enforced = _mandatory_update_is_enforced(update);
        props["enforced"] = enforced;
        telemetry::track("mandatory_update_detected", props);
        if (enforced) telemetry::track("mandatory_update_enforced", props);
    }
    if (trusted_update_keys().empty()) {
        // Nothing can be verified, so nothing is downloaded for installation: the manual route.
        _host.show_status_message(
            QStringLiteral("Lumenfield %1 is available. Download it from the release page.").arg(qs(update.version)), 8000);
        // An optional update found by an automatic check leaves only the status line; the dialog
        // is for a person who asked or for a mandatory update.
        if (manual || update.mandatory) _show_update_fallback(update, QString::fromLatin1(NO_KEY_TEXT));
        return;
    }
    // Both branches download without asking first. The flag decides whether a progress dialog
    // appears and whether a failure of an optional update is retried quietly or shown.
    if (update.automatic_download) {
        _host.show_status_message(QStringLiteral("Downloading Lumenfield %1 in the background...").arg(qs(update.version)));
        _download_update(update, true);
    } else {
        _download_update(update, false);
    }
}

void UpdateController::_remember_mandatory_update(const UpdateInfo& update) {
    const QString name = key(settings_keys::UPDATES_MANDATORY_FIRST_SEEN_PREFIX) + qs(update.version);
    // The first sighting is kept. Writing it again at each check would restart the grace period,
    // and it would never run out while checks go on.
    if (!_host.settings().value(name).toString().isEmpty()) return;
    write_setting(_host.settings(), name, iso_now());
}

// Enforcement begins at the earlier of two moments: the update's own enforce_after, and the first
// sighting plus the grace period. First seen on Monday at 09:00 with 48 hours of grace, it is
// enforced from Wednesday at 09:00, even if enforce_after names Friday.
bool UpdateController::_mandatory_update_is_enforced(const UpdateInfo& update) {
    if (!update.mandatory) return false;
    std::optional<UtcTime> earliest = update.enforce_after;
    const QString first_seen =
        _host.settings().value(key(settings_keys::UPDATES_MANDATORY_FIRST_SEEN_PREFIX) + qs(update.version)).toString();
    if (auto seen = parse_iso_time(first_seen.toStdString(), false)) {
        // A negative grace period counts as zero, so it cannot put the moment before the first
        // sighting.
        const UtcTime candidate = *seen + std::chrono::hours(std::max(0, update.grace_period_hours));
        if (!earliest || candidate < *earliest) earliest = candidate;
    }
    // With neither moment known the update is not enforced, however long it has been on offer.
    return earliest && now_utc() >= *earliest;
}

// ---------------------------------------------------------------------------------------------
// Downloading

void UpdateController::_download_update(const UpdateInfo& update, bool silent) {
    // Guards _pending_update, _silent and the progress dialog, which belong to one download at a
    // time.
    if (download_running()) {
        _host.show_status_message(QStringLiteral("An update download is already in progress."), 5000);
        return;
    }
    // The same version already on disk goes straight to the ready prompt. The file is looked for
    // because it may have been removed since; in that case it is downloaded again.
    if (_downloaded_update && _downloaded_update->version == update.version && QFileInfo::exists(_downloaded_path)) {
        _maybe_present_update_ready();
        return;
    }
    QString destination;
    try {
        // Building the path can throw. It is done before the download state is set, so a failure
        // here leaves no pending update behind.
        destination = qs(_manager.default_download_path(update).string());
    } catch (const std::exception& e) {
        _show_update_fallback(update, qs(e.what()));
        return;
    }
    // Set before the worker starts; the completion handler takes it out again and ignores a
    // completion that finds none.
    _pending_update = update;
    _silent = silent;
    telemetry::track("update_download_started", _update_event_props(update));
    if (!silent) {
        auto* dialog = new QProgressDialog(QStringLiteral("Downloading %1...").arg(qs(update.asset_name)),
                                           QStringLiteral("Cancel"), 0, 100, _host.dialog_parent());
        dialog->setWindowTitle(QStringLiteral("Downloading Update"));
        dialog->setWindowModality(Qt::WindowModal);
        // The dialog shows at once and not only when the download proves slow.
        dialog->setMinimumDuration(0);
        dialog->setMinimumSize(320, 140);
        // Otherwise the dialog would reset or hide itself when the value reaches the maximum,
        // while the worker may still be busy. It is closed when the thread finishes.
        dialog->setAutoClose(false);
        dialog->setAutoReset(false);
        dialog->setStyleSheet(get_progress_dialog_stylesheet());
        dialog->setValue(0);
        connect(dialog, &QProgressDialog::canceled, this, &UpdateController::_cancel_update_download);
        _progress_dialog = dialog;
        dialog->show();
    }
    auto* worker = new UpdateDownloadWorker(_manager.current_version(), update, destination);
    _download_worker = worker;
    connect(worker, &UpdateDownloadWorker::progress_changed, this, &UpdateController::_update_download_progress);
    connect(worker, &UpdateDownloadWorker::completed, this, &UpdateController::_handle_update_download_completed);
    connect(worker, &QThread::finished, this, [this, worker] {
        // Cleared before the dialog closes: closing a QProgressDialog emits canceled, and
        // _cancel_update_download then finds no worker to cancel.
        if (_download_worker == worker) _download_worker = nullptr;
        if (_progress_dialog) {
            _progress_dialog->close();
            _progress_dialog->deleteLater();
        }
        emit download_finished();
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // Registered before start for the same reason as the check's worker; the close sequence
    // cancels through this callback.
    _host.workers().track(worker, [worker] { worker->cancel(); });
    worker->start();
    _host.show_status_message(QStringLiteral("Downloading %1...").arg(qs(update.asset_name)));
}

void UpdateController::_cancel_update_download() {
    // This only asks the worker to stop. The rest follows from its completion and finished
    // signals, so no state is changed here.
    if (_download_worker) _download_worker->cancel();
}

void UpdateController::_update_download_progress(qint64 current, qint64 total) {
    // A silent download has no dialog, and its progress is dropped here.
    if (!_progress_dialog) return;
    if (total > 0) {
        // Within int: a download is refused above 750 MiB.
        _progress_dialog->setRange(0, static_cast<int>(total));
        // Held to the total, because QProgressDialog ignores a value outside its range.
        _progress_dialog->setValue(static_cast<int>(std::min(current, total)));
        // The figures are in units of 1048576 bytes with one decimal: 1572864 bytes read as 1.5
        // MB.
        _progress_dialog->setLabelText(QStringLiteral("Downloading update...\n%1 MB of %2 MB")
                                           .arg(static_cast<double>(current) / 1048576.0, 0, 'f', 1)
                                           .arg(static_cast<double>(total) / 1048576.0, 0, 'f', 1));
    } else {
        // A range of 0 to 0 turns the bar into a busy indicator, for a download whose size is not
        // known.
        _progress_dialog->setRange(0, 0);
        _progress_dialog->setLabelText(QStringLiteral("Downloading update..."));
    }
}

void UpdateController::_handle_update_download_completed(const QString& path, const QString& error_message,
                                                         bool integrity) {
    // Taken out and emptied in one step, so a second completion does nothing and "Try again" in
    // the dialog below can set a new pending update without this handler overwriting it.
    const std::optional<UpdateInfo> update = std::exchange(_pending_update, std::nullopt);
    // Copied as well, since a download started from the fallback dialog sets _silent again.
    const bool silent = _silent;
    if (!update) return;
    if (!error_message.isEmpty()) {
        const bool cancelled = is_cancellation(error_message);
        if (cancelled) {
            // A cancel is neither an error report nor a reason to retry: after the status line
            // below, the handler returns.
            telemetry::track("update_download_canceled", _update_event_props(*update));
        } else {
            OrderedJson props = _update_event_props(*update);
            props["reason"] = error_message.toStdString();
            telemetry::track("update_download_failed", props);
            telemetry::report_error("update_download_failed", nullptr, error_message.toStdString(),
                                    OrderedJson{{"source", "update_download"},
                                                {"version", update->version},
                                                {"asset_name", update->asset_name}},
                                    true, false, "");
        }
        _host.show_status_message(cancelled ? QStringLiteral("Update download canceled.")
                                             : QStringLiteral("Update download failed."),
                                  5000);
        if (!cancelled) {
            // A file refused by its checksum or signature is never fetched again by a retry.
            if (update->mandatory || !silent) _show_update_fallback(*update, error_message);
            else if (!integrity) _schedule_update_retry();
        }
        return;
    }
    // From here on the ready prompt can run from its timer as well, since it needs only these two
    // members.
    _downloaded_update = update;
    _downloaded_path = path;
    // The version starts with a full set of attempts should it have to be downloaded again.
    _retry_attempts.erase(update->version);
    OrderedJson props = _update_event_props(*update);
    const QFileInfo info(path);
    // Whole megabytes, rounded down: a file of 1.9 MB is reported as 1, and a file that cannot be
    // found as 0.
    props["size_mb"] = info.exists() ? static_cast<std::int64_t>(info.size() / 1048576) : 0;
    telemetry::track("update_download_completed", props);
    telemetry::track("update_integrity_validated", _update_event_props(*update));
    _host.show_status_message(QStringLiteral("Update %1 is ready.").arg(qs(update->version)), 6000);
    if (_should_restart_update_automatically(*update)) _restart_to_update(*update, path, true);
    else _maybe_present_update_ready();
}

void UpdateController::_schedule_update_retry() {
    // A version not counted yet gets an entry of 0 here. The reference lets the increment below
    // change the stored count.
    int& attempts = _retry_attempts[_retry_version];
    if (attempts >= MAX_RETRY_ATTEMPTS) {
        // The periodic check takes over; the partial file is kept for it to resume.
        _host.show_status_message(QStringLiteral("Update download failed again. Lumenfield will try later."), 6000);
        return;
    }
    attempts += 1;
    // A base of 0 means 30 minutes and anything below 5 is raised to 5, then multiplied by the
    // attempt: base 0 gives 30 for the first attempt and 60 for the second, base 2 gives 5 and 10.
    const int delay = std::max(5, _retry_base_minutes == 0 ? 30 : _retry_base_minutes) * attempts;
    _retry_timer->start(delay * 60 * 1000);
    _host.show_status_message(QStringLiteral("Will retry update download in %1 minutes.").arg(delay), 6000);
}

// ---------------------------------------------------------------------------------------------
// Ready prompt

bool UpdateController::_should_restart_update_automatically(const UpdateInfo& update) {
    // Restarting without asking needs every condition at once: an update marked both automatic and
    // mandatory, no open image, no sensitive or pending work, and no recent activity. A missing
    // hook counts as nothing in the way.
    return update.automatic_restart && update.mandatory && !(_hooks.has_loaded_image && _hooks.has_loaded_image()) &&
           !(_hooks.sensitive_work && _hooks.sensitive_work()) &&
           !(_hooks.pending_user_work && _hooks.pending_user_work()) && !_user_recently_active(IDLE_RESTART_SECONDS);
}

bool UpdateController::_should_delay_update_ready_prompt(const UpdateInfo& update) {
    // The order of the tests matters. Sensitive work delays even an enforced update, while
    // enforcement overrides the activity tests that follow.
    if (_hooks.sensitive_work && _hooks.sensitive_work()) return true;
    if (_mandatory_update_is_enforced(update)) return false;
    // With an image open, activity up to 120 seconds back delays mandatory and optional updates
    // alike. Without one, only optional updates wait, and for 90 seconds: activity 100 seconds ago
    // holds the prompt back only if an image is open.
    if (_hooks.has_loaded_image && _hooks.has_loaded_image() && _user_recently_active(120)) return true;
    if (!update.mandatory && _user_recently_active(90)) return true;
    return false;
}

void UpdateController::_maybe_present_update_ready() {
    // The file may have been deleted during a wait of hours. Then there is nothing to install, and
    // the prompt ends without a word.
    if (!_downloaded_update || !QFileInfo::exists(_downloaded_path)) return;
    if (_should_delay_update_ready_prompt(*_downloaded_update)) {
        _host.show_status_message(
            QStringLiteral("Update %1 is ready. Lumenfield will ask to restart when idle.").arg(qs(_downloaded_update->version)),
            8000);
        // The timer leads back to this method, so the wait repeats until the prompt is no longer
        // delayed.
        _ready_timer->start(READY_WAIT_MS);
        return;
    }
    _present_update_ready_prompt();
}

void UpdateController::_present_update_ready_prompt() {
    // Needs _downloaded_update to be set, which the caller has checked. Update and path are copied
    // because a dialog runs its own event loop, in which the members could change.
    const UpdateInfo update = *_downloaded_update;
    const QString path = _downloaded_path;
    // Decided once before the dialog opens, so the answer is treated by the buttons that were
    // shown even if the grace period ends meanwhile.
    const bool enforced = _mandatory_update_is_enforced(update);
    OrderedJson props = _update_event_props(update);
    props["enforced"] = enforced;
    telemetry::track("update_ready_prompt_shown", props);
    if (enforced) telemetry::track("mandatory_update_enforced", props);

    UpdateDialogSpec spec;
    spec.title = QStringLiteral("Update ready");
    spec.heading = QStringLiteral("Update ready. Restart now?");
    spec.details << QStringLiteral("Lumenfield %1 has been downloaded and verified.").arg(qs(update.version))
                 << QStringLiteral("You are currently running %1.").arg(qs(_manager.current_version()));
    if (update.mandatory) {
        // The message is preferred to the reason, and a fixed sentence stands in when both are
        // empty, so a mandatory update always comes with an explanation.
        QString reason = qs(!update.mandatory_message.empty() ? update.mandatory_message : update.mandatory_reason);
        if (reason.isEmpty()) reason = QStringLiteral("This update is required to keep using this version of Lumenfield.");
        spec.details << reason;
        if (!enforced && update.grace_period_hours > 0)
            spec.details << QStringLiteral("You can defer briefly; this update becomes required after the grace period.");
    }
    if (_hooks.has_loaded_image && _hooks.has_loaded_image())
        spec.details << QStringLiteral("Your sign-in, settings, recent files, and local data will be preserved.");
    // The same id serves as first button and as close action, so closing the window means "Later",
    // or "Quit" once the update is enforced.
    const QString first = enforced ? QStringLiteral("quit") : QStringLiteral("later");
    spec.actions = {{first, enforced ? QStringLiteral("Quit") : QStringLiteral("Later")},
                    {QStringLiteral("release_notes"), QStringLiteral("Release notes")},
                    {QStringLiteral("restart"), QStringLiteral("Restart now"), QStringLiteral("primary"), 0, true}};
    spec.severity = enforced ? QStringLiteral("warning") : QStringLiteral("info");
    spec.close_action = first;
    const QString choice = _show_update_action_dialog(spec);

    auto deferred = [&](const char* action) {
        OrderedJson p = _update_event_props(update);
        p["action"] = action;
        p["enforced"] = enforced;
        telemetry::track("update_restart_deferred", p);
    };
    if (choice == QLatin1String("restart")) {
        _restart_to_update(update, path, false);
    } else if (choice == QLatin1String("release_notes")) {
        deferred("release_notes");
        QString url = qs(update.html_url);
        if (url.isEmpty()) url = qs(update_settings::releases_page_url());
        if (!url.isEmpty()) _hooks.open_url(url);
        // Reading the notes does not put off an enforced update: the page opens and the program
        // quits. Otherwise the prompt returns in an hour.
        if (enforced) {
            _hooks.quit_application();
            return;
        }
        _ready_timer->start(3600000);
        _host.show_status_message(QStringLiteral("Release notes opened for update %1.").arg(qs(update.version)), 6000);
    } else if (choice == QLatin1String("quit")) {
        deferred("quit");
        _hooks.quit_application();
    } else {
        deferred("later");
        // The prompt returns after 15 minutes for a mandatory update and after 240 minutes, four
        // hours, for an optional one.
        _ready_timer->start((update.mandatory ? 15 : 240) * 60 * 1000);
        _host.show_status_message(QStringLiteral("Update %1 is ready when you are.").arg(qs(update.version)), 6000);
    }
}

QString UpdateController::_show_update_action_dialog(const UpdateDialogSpec& spec) {
    // When set, this callable supplies the chosen action id and no window opens, so the code after
    // a dialog can run without a person.
    if (dialog_answerer) return dialog_answerer(spec);
    return run_update_action_dialog(_host.dialog_parent(), spec);
}

// The common end of the routes that cannot go on alone: no keys to verify with, no download path,
// a failed download or a failed install. The answer starts a new download, opens the release page,
// quits or schedules a retry.
void UpdateController::_show_update_fallback(const UpdateInfo& update, const QString& error_message) {
    const bool enforced = _mandatory_update_is_enforced(update);
    UpdateDialogSpec spec;
    spec.title = QStringLiteral("Update failed");
    spec.heading = QStringLiteral("Lumenfield could not complete the automatic update.");
    spec.details << error_message
                 << QStringLiteral("Lumenfield will retry automatically. If this keeps happening, open the release page "
                                   "and install the update manually.");
    const QString first = enforced ? QStringLiteral("quit") : QStringLiteral("later");
    spec.actions = {{first, enforced ? QStringLiteral("Quit") : QStringLiteral("Later")},
                    {QStringLiteral("release_page"), QStringLiteral("Release page")},
                    {QStringLiteral("try_again"), QStringLiteral("Try again"), QStringLiteral("primary"), 0, true}};
    spec.severity = QStringLiteral("warning");
    spec.close_action = first;
    const QString choice = _show_update_action_dialog(spec);
    if (choice == QLatin1String("try_again")) {
        // Silent, so no progress dialog appears this time. If this version was already downloaded
        // and its file is still there, the call leads to the ready prompt and not to a new
        // download.
        _download_update(update, true);
    } else if (choice == QLatin1String("release_page")) {
        OrderedJson props = _update_event_props(update);
        props["action"] = "release_page";
        telemetry::track("update_install_prompt_action", props);
        QString url = qs(update.html_url);
        if (url.isEmpty()) url = qs(update_settings::releases_page_url());
        if (!url.isEmpty()) _hooks.open_url(url);
        if (enforced) _hooks.quit_application();
    } else if (choice == QLatin1String("quit")) {
        _hooks.quit_application();
    } else {
        // "Later" uses up one of the counted attempts, so putting the update off again and again
        // reaches the cap as well.
        _schedule_update_retry();
    }
}

// ---------------------------------------------------------------------------------------------
// Installation

void UpdateController::_restart_to_update(const UpdateInfo& update, const QString& path, bool automatic) {
    // Asked again here because work may have begun while the prompt was open. The timer leads back
    // to the prompt, not straight to the install.
    if (_hooks.sensitive_work && _hooks.sensitive_work()) {
        _ready_timer->start(READY_WAIT_MS);
        _host.show_status_message(
            QStringLiteral("Update ready. Waiting for the current task to finish before restarting."), 8000);
        return;
    }
    OrderedJson props = _update_event_props(update);
    props["automatic"] = automatic;
    telemetry::track("update_restart_requested", props);
    telemetry::track("update_install_started", props);

    QSettings& s = _host.settings();
    // Written and synced before the installer starts, since the program quits right after a
    // successful start and the next start reads them.
    s.setValue(key(settings_keys::UPDATES_PENDING_INSTALL_VERSION), qs(update.version));
    s.setValue(key(settings_keys::UPDATES_PENDING_INSTALL_MANDATORY), update.mandatory);
    s.setValue(key(settings_keys::UPDATES_PENDING_INSTALL_STARTED_AT), iso_now());
    s.sync();

    QString failure = QString::fromLatin1(INSTALL_FAILED_MESSAGE);
    bool started = false;
    try {
        // Checked once more right before it is handed to the installer: the file on disk now is
        // the one that was signed.
        verify_downloaded_update(path.toStdString());
        // On another system neither branch runs, started stays false, and the person is sent to
        // the fallback dialog.
        if (_platform.system == QLatin1String("Windows")) started = _try_install_windows_update(path);
        else if (_platform.system == QLatin1String("Darwin")) started = _try_install_macos_update(path);
    } catch (const std::exception& e) {
        std::cerr << "Warning: The update was not installed: " << e.what() << "\n";
        failure = qs(e.what());
    }
    if (started) {
        // Quitting comes only after the script has started. The pending settings are left in place
        // on this path for the next start to judge.
        _hooks.quit_application();
        return;
    }
    // Taken back because no install is under way. Left in place, they would make a later manual
    // install of this version count as the completion of this attempt.
    s.remove(key(settings_keys::UPDATES_PENDING_INSTALL_VERSION));
    s.remove(key(settings_keys::UPDATES_PENDING_INSTALL_MANDATORY));
    s.remove(key(settings_keys::UPDATES_PENDING_INSTALL_STARTED_AT));
    s.sync();
    OrderedJson failed = _update_event_props(update);
    failed["automatic"] = automatic;
    failed["reason"] = INSTALL_FAILED_MESSAGE;
    telemetry::track("update_install_failed", failed);
    _show_update_fallback(update, failure);
}

// Starts the script only for a packaged build, an .exe download other than the running program,
// and a program folder that can be written to. False means that nothing was started, and the
// caller then shows the fallback.
bool UpdateController::_try_install_windows_update(const QString& path) {
    if (_platform.system != QLatin1String("Windows") || !_platform.packaged) return false;
    const QFileInfo file(path);
    const QFileInfo exe(_platform.executable);
    if (file.suffix().compare(QStringLiteral("exe"), Qt::CaseInsensitive) != 0) return false;
    // Canonical paths resolve links, so the running program is recognised even when the download
    // path reaches it under another name.
    if (file.canonicalFilePath() == exe.canonicalFilePath()) return false;
    if (!QFileInfo(exe.absolutePath()).isWritable()) return false;
    const std::filesystem::path script = update_sibling(path.toStdString(), ".update.bat");
    if (!write_file_atomically(script, windows_update_script(), false)) return false;
    // Paths travel as environment variables and not as arguments, so spaces or special characters
    // in them need no quoting on the command line.
    std::map<QString, QString> env{{key(UPDATE_ENV_SOURCE), QDir::toNativeSeparators(file.absoluteFilePath())},
                                   {key(UPDATE_ENV_TARGET), QDir::toNativeSeparators(exe.absoluteFilePath())},
                                   {key(UPDATE_ENV_PID), QString::number(_platform.process_id)}};
    const std::string publisher = update_settings::windows_publisher();
    // Left out of the map when no publisher is configured, so the script is not handed an empty
    // value.
    if (!publisher.empty()) env[key(UPDATE_ENV_PUBLISHER)] = qs(publisher);
    // The script is named by its file name alone (letters, digits, ".", "-", "_") inside its own
    // folder, so nothing on cmd's command line is expanded.
    const QFileInfo script_info(QString::fromStdString(script.string()));
    // The working folder must be the script's own, because cmd is given only the file name. The /d
    // switch keeps cmd from running AutoRun commands first.
    return _platform.start_detached(QStringLiteral("cmd"), {QStringLiteral("/d"), QStringLiteral("/c"), script_info.fileName()},
                                    script_info.absolutePath(), env);
}

std::optional<QString> UpdateController::_current_macos_app_bundle() const {
    // Resolves links so that the real bundle is found. The result is empty when the file does not
    // exist, and the path is then used as it was given.
    const QString resolved = QFileInfo(_platform.executable).canonicalFilePath();
    auto bundle = macos_app_bundle_of((resolved.isEmpty() ? _platform.executable : resolved).toStdString());
    if (!bundle) return std::nullopt;
    return qs(bundle->string());
}

// Works like the Windows route, but the image is also verified first and the paths are written
// into the script text and not passed in the environment.
bool UpdateController::_try_install_macos_update(const QString& path) {
    if (_platform.system != QLatin1String("Darwin") || !_platform.packaged) return false;
    if (QFileInfo(path).suffix().compare(QStringLiteral("dmg"), Qt::CaseInsensitive) != 0) return false;
    const auto bundle = _current_macos_app_bundle();
    if (!bundle) return false;
    // The test is on the folder that contains the bundle, not on the bundle itself: for
    // /Applications/Lumenfield.app it is /Applications.
    if (!QFileInfo(QFileInfo(*bundle).absolutePath()).isWritable()) return false;
    // Comes after the cheap tests because it mounts the image and may take minutes.
    if (!_platform.verify_dmg(path)) return false;
    const std::filesystem::path dmg = path.toStdString();
    const std::filesystem::path script = update_sibling(dmg, ".update.sh");
    const std::filesystem::path log = update_sibling(dmg, ".update.log");
    const std::string text =
        macos_update_script(dmg, bundle->toStdString(), log, _platform.process_id, update_settings::macos_team_id());
    if (!write_file_atomically(script, text, true)) return false;
    // Read, write and execute for the owner alone, so other accounts can neither read nor change
    // the script before the shell runs it.
    QFile::setPermissions(QString::fromStdString(script.string()),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return _platform.start_detached(QStringLiteral("/bin/sh"), {QString::fromStdString(script.string())},
                                    QString::fromStdString(script.parent_path().string()), {});
}

// Mounts the image read-only, has codesign check the app inside, and detaches it again. A missing
// tool, a failed mount or an image without an app gives false, so the install does not go ahead.
bool UpdateController::_verify_macos_dmg_update(const QString& dmg_path) {
    const QString hdiutil = QStandardPaths::findExecutable(QStringLiteral("hdiutil"));
    const QString codesign = QStandardPaths::findExecutable(QStringLiteral("codesign"));
    if (hdiutil.isEmpty() || codesign.isEmpty()) return false;
    // Returns the program's exit code, or -1 when it did not start, ran out of time or crashed, so
    // a comparison with 0 covers each kind of failure. The waits block the calling thread.
    auto run = [](const QString& program, const QStringList& args, int timeout_ms, QByteArray* output) {
        QProcess process;
        process.start(program, args);
        if (!process.waitForStarted(10000)) return -1;
        if (!process.waitForFinished(timeout_ms)) {
            // Killed and then waited for, so the QProcess is not destroyed while its program still
            // runs.
            process.kill();
            process.waitForFinished(2000);
            return -1;
        }
        if (output) *output = process.readAllStandardOutput();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    };
    QByteArray plist;
    if (run(hdiutil, {QStringLiteral("attach"), QStringLiteral("-nobrowse"), QStringLiteral("-readonly"),
                      QStringLiteral("-plist"), dmg_path},
            90000, &plist) != 0)
        return false;
    // The first system entity with a mount point: its mount point and device.
    QString mount, device;
    const QString text = QString::fromUtf8(plist);
    // Lazy and across line breaks, so each match stops at the nearest closing tag. The first one
    // starts at the outer dict and ends with the first entity, whose keys are still found inside
    // it.
    static const QRegularExpression entity(QStringLiteral("<dict>(.*?)</dict>"), QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression mount_re(QStringLiteral("<key>mount-point</key>\\s*<string>(.*?)</string>"));
    static const QRegularExpression device_re(QStringLiteral("<key>dev-entry</key>\\s*<string>(.*?)</string>"));
    for (auto it = entity.globalMatch(text); it.hasNext();) {
        const QString body = it.next().captured(1);
        const auto m = mount_re.match(body);
        // An image also lists entities that are not mounted, such as its partition map; they are
        // passed over.
        if (!m.hasMatch()) continue;
        mount = m.captured(1);
        device = device_re.match(body).captured(1);
        break;
    }
    bool ok = false;
    if (!mount.isEmpty()) {
        QString app = QDir(mount).filePath(QStringLiteral("Lumenfield.app"));
        if (!QFileInfo(app).isDir()) {
            // If the app has another name, the first bundle in the listing is checked in its
            // place.
            const QStringList apps = QDir(mount).entryList({QStringLiteral("*.app")}, QDir::Dirs | QDir::NoDotAndDotDot);
            app = apps.isEmpty() ? QString() : QDir(mount).filePath(apps.first());
        }
        if (!app.isEmpty()) {
            QStringList args{QStringLiteral("--verify"), QStringLiteral("--deep"), QStringLiteral("--strict")};
            // The leading "=" tells codesign that the requirement follows as text and is not the
            // name of a file.
            if (auto requirement = macos_codesign_requirement(update_settings::macos_team_id()))
                args << QStringLiteral("--test-requirement") << QStringLiteral("=") + qs(*requirement);
            args << app;
            ok = run(codesign, args, 120000, nullptr) == 0;
        }
    }
    // Detaches whatever the verdict was, or the image would stay mounted after a refused update.
    // The device is preferred to the mount point, and a failed detach does not change the result.
    if (!mount.isEmpty() || !device.isEmpty())
        run(hdiutil, {QStringLiteral("detach"), device.isEmpty() ? mount : device}, 30000, nullptr);
    return ok;
}

}  // namespace lumenfield
