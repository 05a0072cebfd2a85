/*
 * Runs one image analysis on a separate thread and turns its outcome, text or exception, into a
 * signal. Once started, a run ends in either finished_analysis or failed.
 */
#include "ui/workers/ai_analysis_worker.h"

#include "services/ai_analyzer.h"

namespace lumenfield {

AnalysisWorker::AnalysisWorker(NdArray image, QString language, std::optional<std::string> metadata_hint,
                               QObject* parent)
    : QThread(parent), _image(std::move(image)), _language(std::move(language)),
      _metadata_hint(std::move(metadata_hint)) {}

void AnalysisWorker::run() {
    try {
        AnalyzeOptions options;
        // The request gets the address of the worker's own flag, so a later cancel() is visible to
        // it.
        options.cancel = &_cancel_requested;
        const std::string text = analyze_frame(_image, _language.toStdString(), _metadata_hint, options);
        emit finished_analysis(QString::fromStdString(text));
    } catch (const AIAnalysisError& e) {
        // Handled ahead of the general case to keep the status, with 0 standing in when the error
        // carries none.
        emit failed(QString::fromStdString(e.what()), e.status().value_or(0));
    } catch (const std::exception& e) {
        emit failed(QString::fromStdString(e.what()), 0);
    } catch (...) {
        emit failed(QStringLiteral("AI Analysis failed."), 0);
    }
}

}  // namespace lumenfield
