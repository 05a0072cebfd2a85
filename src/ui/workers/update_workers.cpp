/*
 * Runs an update check or an update download on its own thread and reports success and each
 * std::exception through one `completed` signal. The check leaves its result in _update for the
 * receiver to read, while the download sends back the saved path or an error text.
 */
#include "ui/workers/update_workers.h"

namespace lumenfield {

UpdateCheckWorker::UpdateCheckWorker(std::string current_version, QObject* parent)
    : QThread(parent), _manager(std::move(current_version)) {}

void UpdateCheckWorker::run() {
    try {
        _update = _manager.fetch_update();
        emit completed(QString());
    } catch (const std::exception& e) {
        // Cleared so that a failed check leaves no update behind for update() to return.
        _update.reset();
        const QString message = QString::fromStdString(e.what());
        emit completed(message.isEmpty() ? QStringLiteral("Update check failed.") : message);
    }
}

UpdateDownloadWorker::UpdateDownloadWorker(std::string current_version, UpdateInfo update, QString destination,
                                           QObject* parent)
    : QThread(parent), _manager(std::move(current_version)), _update(std::move(update)), _destination(std::move(destination)) {}

void UpdateDownloadWorker::run() {
    try {
        const auto path = _manager.download_update(
            _update, _destination.toStdString(),
            [this](std::int64_t written, std::int64_t total) { emit progress_changed(written, total); }, &_cancel);
        emit completed(QString::fromStdString(path.string()), QString(), false);
    } catch (const UpdateIntegrityError& e) {
        emit completed(QString(), QString::fromStdString(e.what()), true);
    } catch (const std::exception& e) {
        // Once cancel() has set the flag, an exception caught here is reported as a cancellation,
        // whatever its own text says.
        const QString message = _cancel ? QStringLiteral("Download canceled.") : QString::fromStdString(e.what());
        emit completed(QString(), message.isEmpty() ? QStringLiteral("Update download failed.") : message, false);
    }
}

}  // namespace lumenfield
