#pragma once
// One support request on its own thread. It holds copies of everything it sends and reports
// through queued signals; the answer travels as JSON text so no JSON type crosses threads.
#include <QString>
#include <QThread>
#include <atomic>

#include "core/metadata.h"

namespace lumenfield {

class SupportRequestWorker : public QThread {
    Q_OBJECT
public:
    SupportRequestWorker(QString name, QString email, QString question, QString machine_id, OrderedJson slide_context,
                         QObject* parent = nullptr);

    // Ends the request in flight (the window's close sequence); it then fails without a status.
    void cancel() { _cancel = true; }

signals:
    void succeeded(const QString& answer_json);
    // status 0 when no HTTP status came; payload_json "{}" when no answer.
    void failed(const QString& message, int status_code, const QString& payload_json);

protected:
    void run() override;

private:
    const QString _name, _email, _question, _machine_id;
    const OrderedJson _slide_context;
    std::atomic<bool> _cancel{false};
};

}  // namespace lumenfield
