/*
 * Runs one image export on a separate thread and reports progress and the outcome through signals.
 * The converter calls back into run() for progress and for the stop check, both of which use the
 * worker's state. The outcome is gathered in two local variables and sent once, after the guarded
 * body has ended.
 */
#include "ui/workers/conversion_worker.h"

#include <QFile>
#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>
#include <utility>

#include "core/errors.h"
#include "core/image_converter.h"
#include "ui/error_handlers.h"

namespace lumenfield {

namespace {

// Signals carry int while the converter counts in 64 bits. Values beyond the range stick to its
// end, so 3000000000 becomes 2147483647 rather than wrapping.
int to_signal_int(int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX)); }

// Guards the hook, which is set by one thread and read by the worker's.
std::mutex g_hook_mutex;
std::function<void(ConversionWorker&, int, int)> g_progress_hook;

}  // namespace

namespace testing_seam {
void on_conversion_progress(std::function<void(ConversionWorker&, int, int)> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_progress_hook = std::move(hook);
}
}  // namespace testing_seam

ConversionWorker::ConversionWorker(QString source_path, QString destination_path, QObject* parent,
                                   ExportOptions options)
    : QThread(parent),
      _source_path(std::move(source_path)),
      _destination_path(std::move(destination_path)),
      _options(std::move(options)) {
    setObjectName(QStringLiteral("ConversionWorker"));
}

void ConversionWorker::cancel() { _cancel_requested.store(true); }

void ConversionWorker::run() {
    bool success = false;
    // This text stands unless the body below replaces it.
    QString message = QStringLiteral("Conversion failed: unknown error");
    run_guarded_thread_body([&] {
        try {
            ImageConverter converter;  // the shared memory detector
            const ConversionPlan plan = converter.convert(
                QFile::encodeName(_source_path).toStdString(), QFile::encodeName(_destination_path).toStdString(),
                [this](int64_t current, int64_t total, const std::string& text) {
                    emit progress_changed(to_signal_int(current), to_signal_int(total), QString::fromStdString(text));
                    // The hook is copied under the lock and called after its release, so a hook
                    // that blocks does not hold up a thread that wants to replace it.
                    std::function<void(ConversionWorker&, int, int)> hook;
                    {
                        std::lock_guard lock(g_hook_mutex);
                        hook = g_progress_hook;
                    }
                    if (hook) hook(*this, to_signal_int(current), to_signal_int(total));
                },
                // The close sequence may also ask the thread itself to stop.
                [this] { return _cancel_requested.load() || isInterruptionRequested(); }, _options);
            success = true;
            // A note from the plan takes the place of the standard success text.
            message = plan.note.empty() ? QString::fromLatin1(COMPLETED_MESSAGE) : QString::fromStdString(plan.note);
        } catch (const ConversionCancelledError&) {
            // Cancellation leaves success false, so receivers tell it from a failure by the
            // message.
            message = QString::fromLatin1(CANCELED_MESSAGE);
        } catch (const std::exception& e) {
            message = QString::fromStdString(e.what());
        }
    });
    // Outside the guarded body so that the window always hears how the run ended.
    emit conversion_finished(success, message, _destination_path);
}

}  // namespace lumenfield
