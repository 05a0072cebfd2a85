/*
 * Downloads one remote slide on a separate thread and reports bytes, then a single completed
 * signal with the result or the reason there is none.
 */
#include "ui/workers/remote_download_worker.h"

#include <exception>

namespace lumenfield {

RemoteDownloadWorker::RemoteDownloadWorker(RemoteSlideCache& cache, QString source_url, QObject* parent)
    : QThread(parent), _cache(cache), _source_url(std::move(source_url)) {
    // Queued signals need the pointer type registered at run time, under the qualified name the
    // signal declaration uses.
    qRegisterMetaType<RemoteDownloadResultPtr>("lumenfield::RemoteDownloadResultPtr");
}

void RemoteDownloadWorker::cancel() { _cancel.store(true); }

void RemoteDownloadWorker::run() {
    try {
        auto progress = [this](std::int64_t current, std::int64_t total, const std::string& message) {
            emit progress_changed(current, total, QString::fromStdString(message));
        };
        // Receivers share one read-only result through the pointer, so queued delivery copies no
        // data and the result can outlive the worker.
        auto result = std::make_shared<const RemoteDownloadResult>(
            _cache.download(_source_url.toStdString(), progress, &_cancel));
        emit completed(result, QString(), false);
    } catch (const RemoteDownloadCancelled& e) {
        // Comes before the general handler so that a cancel is reported with its flag set to true.
        emit completed(nullptr, QString::fromStdString(e.what()), true);
    } catch (const std::exception& e) {
        emit completed(nullptr, QString::fromStdString(e.what()), false);
    } catch (...) {
        emit completed(nullptr, QStringLiteral("The download failed for an unknown reason."), false);
    }
}

}  // namespace lumenfield
