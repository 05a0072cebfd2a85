/*
 * Sends one support question on a separate thread and hands the reply or the error back as JSON
 * text in a signal. The request data is held in the worker, so run() does not depend on the form
 * it came from.
 */
#include "ui/workers/support_request_worker.h"

#include "services/support.h"
#include "ui/app_info.h"

namespace lumenfield {

SupportRequestWorker::SupportRequestWorker(QString name, QString email, QString question, QString machine_id,
                                           OrderedJson slide_context, QObject* parent)
    : QThread(parent),
      _name(std::move(name)),
      _email(std::move(email)),
      _question(std::move(question)),
      _machine_id(std::move(machine_id)),
      _slide_context(std::move(slide_context)) {}

void SupportRequestWorker::run() {
    try {
        // The address of the worker's flag goes along with the request, so the worker must live
        // until the call returns.
        const auto answer = submit_support_request(_name.toStdString(), _email.toStdString(), _question.toStdString(),
                                                   _machine_id.toStdString(), _slide_context,
                                                   {APP_VERSION, &_cancel});
        emit succeeded(QString::fromStdString(answer.dump()));
    } catch (const SupportRequestError& e) {
        emit failed(QString::fromStdString(e.what()), e.status().value_or(0), QString::fromStdString(e.payload().dump()));
    } catch (const std::exception& e) {
        // An empty JSON object keeps the payload argument parseable, just as in the handler above.
        emit failed(QString::fromStdString(e.what()), 0, QStringLiteral("{}"));
    }
}

}  // namespace lumenfield
