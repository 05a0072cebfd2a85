#pragma once
// One AI analysis on its own thread. The worker holds its own copy of the image, the language and
// the hint, calls analyze_frame and reports through its two signals, which reach the panel queued
// on the main thread. cancel() may be called from any thread and ends a waiting request at once.
#include <QString>
#include <QThread>
#include <atomic>
#include <optional>
#include <string>

#include "core/ndarray.h"

namespace lumenfield {

class AnalysisWorker : public QThread {
    Q_OBJECT
public:
    AnalysisWorker(NdArray image, QString language, std::optional<std::string> metadata_hint,
                   QObject* parent = nullptr);

    void cancel() { _cancel_requested.store(true); }

signals:
    void finished_analysis(const QString& text);
    // `status` is the service's HTTP status, 0 when there was no answer.
    void failed(const QString& message, int status);

protected:
    void run() override;

private:
    const NdArray _image;
    const QString _language;
    const std::optional<std::string> _metadata_hint;
    std::atomic<bool> _cancel_requested{false};
};

}  // namespace lumenfield
