#pragma once
// One remote download on its own thread: the cache's download with a progress callback that
// becomes progress_changed and a cancel flag that cancel() sets from any thread (every stage of
// the download, connecting included, ends within a second of it).
#include <QMetaType>
#include <QString>
#include <QThread>
#include <atomic>
#include <memory>

#include "services/remote_cache.h"

namespace lumenfield {

using RemoteDownloadResultPtr = std::shared_ptr<const RemoteDownloadResult>;

class RemoteDownloadWorker : public QThread {
    Q_OBJECT
public:
    // `cache` must outlive the worker.
    RemoteDownloadWorker(RemoteSlideCache& cache, QString source_url, QObject* parent = nullptr);

    void cancel();
    bool cancel_requested() const { return _cancel.load(); }
    const QString& source_url() const { return _source_url; }

signals:
    void progress_changed(qint64 current_bytes, qint64 total_bytes, const QString& message);
    // Exactly once per run: (result, "", false) on success, (null, message, true) when cancelled,
    // (null, message, false) on any other failure.
    void completed(lumenfield::RemoteDownloadResultPtr result, const QString& error_message, bool cancelled);

protected:
    void run() override;

private:
    RemoteSlideCache& _cache;
    const QString _source_url;
    std::atomic<bool> _cancel{false};
};

}  // namespace lumenfield

Q_DECLARE_METATYPE(lumenfield::RemoteDownloadResultPtr)
