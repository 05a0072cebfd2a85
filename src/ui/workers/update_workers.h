#pragma once
// The update check and the update download on threads of their own. Each holds copies of its
// inputs and reports through queued signals; the found update is read from the worker once its
// `completed` has arrived (it is set before the signal is sent).
#include <QString>
#include <QThread>
#include <atomic>
#include <optional>
#include <string>

#include "services/updater.h"

namespace lumenfield {

class UpdateCheckWorker : public QThread {
    Q_OBJECT
public:
    explicit UpdateCheckWorker(std::string current_version, QObject* parent = nullptr);
    const std::optional<UpdateInfo>& update() const { return _update; }
    // A check cannot be interrupted midway; its requests end within their 15 s time-outs.
    void cancel() {}

signals:
    // error "" on success (update() then holds the update or nothing).
    void completed(const QString& error_message);

protected:
    void run() override;

private:
    UpdateManager _manager;
    std::optional<UpdateInfo> _update;
};

class UpdateDownloadWorker : public QThread {
    Q_OBJECT
public:
    UpdateDownloadWorker(std::string current_version, UpdateInfo update, QString destination, QObject* parent = nullptr);
    void cancel() { _cancel = true; }

signals:
    void progress_changed(qint64 bytes_written, qint64 total_bytes);
    // ("" , error) on failure, cancellation included; `integrity` when the file was refused by its
    // checksum or signature (fetching it again cannot help).
    void completed(const QString& path, const QString& error_message, bool integrity);

protected:
    void run() override;

private:
    UpdateManager _manager;
    const UpdateInfo _update;
    const QString _destination;
    std::atomic<bool> _cancel{false};
};

}  // namespace lumenfield
