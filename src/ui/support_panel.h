#pragma once
// The floating support drawer over the viewer area: name, reply address and question, sent on a
// SupportRequestWorker while the form stays responsive. The rules and the call are the services'
// (services/support.h), shared with `lumenfield-cli support`.
#include <QString>
#include <QWidget>
#include <functional>
#include <utility>

#include "core/metadata.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;

namespace lumenfield {

class SupportRequestWorker;
class WorkerShutdown;

class SupportPanel : public QWidget {
    Q_OBJECT
public:
    // The slide context of the open image, or null when none is open.
    using SlideContextProvider = std::function<OrderedJson()>;

    explicit SupportPanel(QWidget* parent = nullptr) : SupportPanel(QString(), parent, {}) {}
    // `workers`, when given, is where each request's thread is registered so the window's close
    // sequence stops it with the other workers.
    SupportPanel(QString machine_id, QWidget* parent, SlideContextProvider slide_context_provider,
                 WorkerShutdown* workers = nullptr);
    ~SupportPanel() override;

    void set_contact_profile(const QString& name, const QString& email);
    std::pair<QString, QString> contact_profile() const;
    void set_question_text(const QString& text);
    QString question_text() const;
    // Why "Send Question" is disabled ("" when it can be sent).
    QString send_blocked_reason() const;
    QLabel* send_reason_label() const { return _send_reason; }
    void focus_primary_input();
    bool is_submitting() const { return _submitting; }
    // A question typed but not sent, or one being sent: work a restart would lose.
    bool has_unsent_work() const;
    // Rereads the slide details that would go with the question into the one line that names them.
    void refresh_context_line();
    // Ends a request in flight and waits at most `timeout_ms` for its thread (the window's close).
    bool stop_worker(int timeout_ms);

signals:
    void close_requested();
    void request_submitted(const lumenfield::OrderedJson& answer);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _submit();
    void _on_question_changed();
    void _refresh_send_button();
    void _refresh_counter();
    void _refresh_scroll_hint();
    void _set_busy(bool busy);
    void _show_context(const OrderedJson& context);
    void _elide_context_line();
    void _set_status(const QString& text, const QString& state);
    void _on_succeeded(const QString& answer_json);
    void _on_failed(const QString& message, int status_code, const QString& payload_json);

    QString _machine_id;
    SlideContextProvider _slide_context_provider;
    WorkerShutdown* _workers = nullptr;
    SupportRequestWorker* _worker = nullptr;
    QString _context_text;
    bool _submitting = false;
    std::pair<QString, QString> _pending;

    QScrollArea* _scroll = nullptr;
    QLineEdit* _name = nullptr;
    QLineEdit* _email = nullptr;
    QPlainTextEdit* _question = nullptr;
    QLabel* _context_line = nullptr;
    QLabel* _scroll_hint = nullptr;
    QLabel* _counter = nullptr;
    QLabel* _status = nullptr;
    QLabel* _send_reason = nullptr;
    QPushButton* _close_cross = nullptr;
    QPushButton* _close = nullptr;
    QPushButton* _send = nullptr;
};

}  // namespace lumenfield
