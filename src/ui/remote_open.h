#pragma once
// Opening slides from links: the "Open from Link" dialog, the shared-folder picker, and one
// download at a time on a RemoteDownloadWorker behind a window-modal progress dialog. A finished
// download is handed to the window with open_requested. The window's close waits for a running
// download: _defer_close_for_download cancels it and close_window_requested follows its end.
#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "services/cloud_links.h"
#include "services/remote_cache.h"
#include "ui/workers/remote_download_worker.h"



namespace lumenfield {

class FeatureHost;

class RemoteOpenController : public QObject {
    Q_OBJECT
public:
    static constexpr int WORKER_RELEASE_WAIT_MS = 1000;

    // `cache_root`: the cache's folder (default: the per-user cache folder).
    RemoteOpenController(FeatureHost& host, QObject* parent,
                         std::optional<std::filesystem::path> cache_root = std::nullopt);
    ~RemoteOpenController() override;

    // File › Open from Link..., Ctrl+L and the welcome screen's button.
    void _open_url();
    // The link dialog; "" when cancelled.
    QString _prompt_for_image_url();
    void _open_cloud_folder(const QString& folder_url);
    // Also what a link dropped on the window starts.
    void _start_remote_download(const QString& source_url);
    void _cancel_remote_download();
    void _on_remote_download_progress(qint64 current_bytes, qint64 total_bytes, const QString& message);
    void _on_remote_download_completed(lumenfield::RemoteDownloadResultPtr result, const QString& error_message,
                                       bool cancelled);
    void _cleanup_remote_download_worker();

    bool is_downloading() const { return _worker != nullptr; }
    // The window is closing: with a download running, cancel it, remember to close afterwards and
    // return true (the close must wait); otherwise false.
    bool _defer_close_for_download();
    RemoteSlideCache& cache() { return *_cache; }
    QProgressDialog* progress_dialog() const { return _progress.data(); }
    RemoteDownloadWorker* worker() const { return _worker.data(); }

    // Stand-ins for the link dialog (-> the link, "" for Cancel) and the folder picker (entries ->
    // the chosen index, -1 for Close), so that tests never block on a modal dialog.
    std::function<QString()> _url_prompt;
    std::function<int(const std::vector<CloudFileEntry>&)> _folder_choice;

signals:
    void open_requested(const QString& file_path, const QString& source_url, const QString& display_name);
    void close_window_requested();

private:
    int _choose_folder_entry(const std::vector<CloudFileEntry>& entries);

    FeatureHost& _host;
    std::unique_ptr<RemoteSlideCache> _cache;
    QPointer<RemoteDownloadWorker> _worker;
    QPointer<QProgressDialog> _progress;
    bool _close_after_download = false;
};

}  // namespace lumenfield
