#pragma once
// One TIFF export on its own thread. The worker holds copies of its two paths, lets the converter
// open its own loaders on this thread, and talks to the window only through its signals, which
// reach receivers on the main thread queued. cancel() may be called from any thread; the
// converter checks the flag before every plane.
#include <QString>
#include <QThread>
#include <atomic>
#include <functional>

#include "core/image_converter.h"

namespace lumenfield {

class ConversionWorker : public QThread {
    Q_OBJECT
public:
    static constexpr const char* COMPLETED_MESSAGE = "Conversion completed successfully.";
    static constexpr const char* CANCELED_MESSAGE = "Conversion canceled.";

    ConversionWorker(QString source_path, QString destination_path, QObject* parent = nullptr,
                     ExportOptions options = {});

    void cancel();
    bool cancel_requested() const { return _cancel_requested.load(); }
    const QString& source_path() const { return _source_path; }
    const QString& destination_path() const { return _destination_path; }

signals:
    void progress_changed(int current, int total, const QString& message);
    // Emitted exactly once per run. On success `message` is the plan's note, or
    // COMPLETED_MESSAGE when it has none; a cancelled run gives CANCELED_MESSAGE.
    void conversion_finished(bool success, const QString& message, const QString& destination_path);

protected:
    void run() override;

private:
    const QString _source_path;
    const QString _destination_path;
    const ExportOptions _options;
    std::atomic<bool> _cancel_requested{false};
};

namespace testing_seam {
// Called on the worker thread after every progress report (none: nothing), so a test can hold an
// export at a known plane, e.g. until the user's cancel has arrived.
void on_conversion_progress(std::function<void(ConversionWorker& worker, int current, int total)> hook);
}  // namespace testing_seam

}  // namespace lumenfield
