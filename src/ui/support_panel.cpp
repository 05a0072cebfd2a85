/*
 * Shows the support form, checks it, and sends the question on a worker thread. Each edit
 * refreshes the counter and the reason why sending is blocked. _submit validates the fields, locks
 * the form, asks for the slide context and starts the worker; the worker's succeeded or failed
 * signal unlocks the form again. _submitting marks that span, and _pending holds the validated
 * name and address until the answer arrives. The panel does not close itself: it emits
 * close_requested and leaves that to its owner.
 */
#include "ui/support_panel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QStringList>
#include <QTextCursor>
#include <algorithm>

#include "services/support.h"
#include "ui/panel_common.h"
#include "ui/workers/support_request_worker.h"
#include "ui/workers/worker_shutdown.h"

namespace lumenfield {

namespace {

// The counter changes its look for the last 60 characters: with a limit of 500 that would be from
// 440 on.
constexpr int COUNTER_WARNING_AT = static_cast<int>(MAX_SUPPORT_QUESTION_LENGTH) - 60;

// Style sheet rules that select on a property are not applied again when the property changes;
// unpolishing and polishing forces it.
void restyle(QWidget* w) {
    w->style()->unpolish(w);
    w->style()->polish(w);
}

// Code points, as the limits count them (a QString counts UTF-16 units).
int code_points(const QString& text) { return static_cast<int>(text.toUcs4().size()); }

// simplified() also turns inner line breaks into single blanks, which keeps the result on one
// line.
QString text_member(const OrderedJson& map, const char* key) {
    const auto it = map.find(key);
    return it != map.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()).simplified() : QString();
}

// A key whose value is null counts as absent, so the context line does not promise a detail that
// has no value.
bool has_member(const OrderedJson& map, const char* key) {
    const auto it = map.find(key);
    return it != map.end() && !it->is_null();
}

// One line naming the slide and the kinds of detail that travel with the question, so the user
// knows what leaves the machine before pressing Send.
QString context_line_text(const OrderedJson& context) {
    // A null context, which is what a missing or failing provider leads to, ends here too.
    if (!context.is_object() || context.empty())
        return QStringLiteral("No slide is open, so no slide details are sent.");
    // Each test names one kind of detail in the context. A new key in the context needs its own
    // test here, or the user is not told about it. A slide "a.svs" with format and dimensions
    // gives "Slide details sent: a.svs (format, size)".
    QStringList kinds;
    if (has_member(context, "format")) kinds << QStringLiteral("format");
    if (has_member(context, "dimensions")) kinds << QStringLiteral("size");
    if (has_member(context, "current_view")) kinds << QStringLiteral("plane");
    if (has_member(context, "spatial_calibration")) kinds << QStringLiteral("pixel size");
    if (has_member(context, "pyramid_levels")) kinds << QStringLiteral("pyramid levels");
    if (has_member(context, "study")) kinds << QStringLiteral("scanner and institution");
    if (has_member(context, "remote_source")) kinds << QStringLiteral("link host");
    QString name = text_member(context, "display_name");
    if (name.isEmpty()) name = QStringLiteral("the open slide");
    return kinds.isEmpty() ? QStringLiteral("Slide details sent: %1").arg(name)
                           : QStringLiteral("Slide details sent: %1 (%2)").arg(name, kinds.join(QStringLiteral(", ")));
}

}  // namespace

SupportPanel::SupportPanel(QString machine_id, QWidget* parent, SlideContextProvider slide_context_provider,
                           WorkerShutdown* workers)
    : QWidget(parent),
      _machine_id(std::move(machine_id)),
      _slide_context_provider(std::move(slide_context_provider)),
      _workers(workers) {
    using panel_common::named_label;
    auto* outer = panel_common::panel_layout(this, QStringLiteral("supportPanel"));

    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("supportScrollArea"));
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* body = new QWidget(_scroll);
    auto* content = new QVBoxLayout(body);
    content->setContentsMargins(20, 18, 20, 14);
    content->setSpacing(12);

    auto* header = new QHBoxLayout();
    header->addWidget(named_label(QStringLiteral("LUMENFIELD SUPPORT"), QStringLiteral("supportBadge"), body));
    header->addStretch(1);
    _close_cross = new QPushButton(QStringLiteral("X"), body);
    _close_cross->setObjectName(QStringLiteral("supportCloseButton"));
    _close_cross->setCursor(Qt::PointingHandCursor);
    header->addWidget(_close_cross);
    content->addLayout(header);

    content->addWidget(named_label(QStringLiteral("Ask Lumenfield Support"), QStringLiteral("supportTitle"), body));
    auto* subtitle = named_label(QStringLiteral("Send a short question from inside the app. We reply by email, so you "
                                                "do not need to keep Lumenfield open."),
                                 QStringLiteral("supportSubtitle"), body);
    subtitle->setWordWrap(true);
    content->addWidget(subtitle);
    auto* info = named_label(QStringLiteral("Most replies arrive within %1 hours. Keep your question under %2 characters.")
                                 .arg(SUPPORT_RESPONSE_TIME_HOURS)
                                 .arg(MAX_SUPPORT_QUESTION_LENGTH),
                             QStringLiteral("supportInfoCard"), body);
    info->setWordWrap(true);
    content->addWidget(info);
    _context_line = named_label(QString(), QStringLiteral("supportContextLine"), body);
    _context_line->setMinimumWidth(0);
    // With the Ignored policy the label's text does not affect the layout, so a long slide name
    // cannot widen the panel. The text is shortened to the width the label gets, and again on each
    // resize through the event filter.
    _context_line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _context_line->installEventFilter(this);
    content->addWidget(_context_line);

    content->addWidget(named_label(QStringLiteral("Name"), QStringLiteral("supportFieldLabel"), body));
    _name = new QLineEdit(body);
    _name->setObjectName(QStringLiteral("supportNameInput"));
    _name->setPlaceholderText(QStringLiteral("Your name"));
    _name->setMaxLength(static_cast<int>(MAX_SUPPORT_NAME_LENGTH));
    _name->setClearButtonEnabled(true);
    content->addWidget(_name);

    content->addWidget(named_label(QStringLiteral("Email"), QStringLiteral("supportFieldLabel"), body));
    _email = new QLineEdit(body);
    _email->setObjectName(QStringLiteral("supportEmailInput"));
    _email->setPlaceholderText(QStringLiteral("name@institute.org"));
    _email->setMaxLength(static_cast<int>(MAX_SUPPORT_EMAIL_LENGTH));
    _email->setClearButtonEnabled(true);
    // This only keeps unsuitable characters, such as blanks, from being typed. Whether the address
    // is complete is tested in send_blocked_reason, since a half-typed address has to be accepted
    // here.
    _email->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[A-Za-z0-9.!#$%&'*+/=?^_{}~@|`-]*")), _email));
    content->addWidget(_email);

    content->addWidget(named_label(QStringLiteral("Question"), QStringLiteral("supportFieldLabel"), body));
    _question = new QPlainTextEdit(body);
    _question->setObjectName(QStringLiteral("supportQuestionInput"));
    _question->setPlaceholderText(QStringLiteral("Tell us what you were trying to do and what happened."));
    content->addWidget(_question, 1);

    // Done after the body has its layout, as QScrollArea requires for the widget to be sized
    // properly.
    _scroll->setWidget(body);
    outer->addWidget(_scroll, 1);
    // Below the scrolling body, not inside it: inside, it would scroll away with the content it
    // points to.
    _scroll_hint = named_label(QStringLiteral("Scroll for more"), QStringLiteral("supportScrollHint"), this);
    _scroll_hint->setAlignment(Qt::AlignCenter);
    _scroll_hint->hide();
    outer->addWidget(_scroll_hint);

    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("supportFooter"));
    auto* footer_layout = new QVBoxLayout(footer);
    footer_layout->setContentsMargins(20, 12, 20, 18);
    footer_layout->setSpacing(10);
    auto* row = new QHBoxLayout();
    _counter = named_label(QString(), QStringLiteral("supportCounter"), footer);
    row->addWidget(_counter);
    row->addStretch(1);
    _close = new QPushButton(QStringLiteral("Close"), footer);
    _close->setObjectName(QStringLiteral("supportSecondaryButton"));
    row->addWidget(_close);
    _send = new QPushButton(QStringLiteral("Send Question"), footer);
    _send->setObjectName(QStringLiteral("supportSendButton"));
    row->addWidget(_send);
    footer_layout->addLayout(row);
    // Why "Send Question" is disabled, under it.
    _send_reason = named_label(QString(), QStringLiteral("supportSendReason"), footer);
    _send_reason->setWordWrap(true);
    _send_reason->setAlignment(Qt::AlignRight);
    _send_reason->hide();
    footer_layout->addWidget(_send_reason);
    _status = named_label(QString(), QStringLiteral("supportStatus"), footer);
    _status->setWordWrap(true);
    _status->hide();
    footer_layout->addWidget(_status);
    outer->addWidget(footer);

    // Both buttons only ask. The owner decides, and may refuse while a question is being sent.
    connect(_close_cross, &QPushButton::clicked, this, &SupportPanel::close_requested);
    connect(_close, &QPushButton::clicked, this, &SupportPanel::close_requested);
    connect(_send, &QPushButton::clicked, this, &SupportPanel::_submit);
    connect(_name, &QLineEdit::textChanged, this, &SupportPanel::_refresh_send_button);
    connect(_email, &QLineEdit::textChanged, this, &SupportPanel::_refresh_send_button);
    connect(_question, &QPlainTextEdit::textChanged, this, &SupportPanel::_on_question_changed);
    // The range changes when the panel or its content changes size, the value when the user
    // scrolls; the hint depends on both.
    connect(_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, &SupportPanel::_refresh_scroll_hint);
    connect(_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, &SupportPanel::_refresh_scroll_hint);

    // The counter, button state and context line start out empty, so they are filled once here,
    // after the widgets they read exist.
    _refresh_counter();
    _refresh_send_button();
    refresh_context_line();
}

// The wait is limited, so closing can take up to two seconds when a request is still running.
SupportPanel::~SupportPanel() { stop_worker(2000); }

// Returns true when no worker is left. On a timeout the worker and its pointer are kept, so the
// caller can try again, and the finished() connections still clean up later.
bool SupportPanel::stop_worker(int timeout_ms) {
    if (!_worker) return true;
    _worker->cancel();
    // The request ends within its own deadline once cancelled; the worker object is freed by
    // its finished() connection, or here when the panel goes first.
    const bool ended = _worker->wait(timeout_ms);
    if (ended) {
        _worker->disconnect(this);
        // A QThread may be deleted only after it has ended, which wait() has just confirmed.
        // Deleting it also drops a deleteLater still queued for it, so it is not freed twice.
        delete _worker;
        _worker = nullptr;
    }
    return ended;
}

// A question made only of blanks does not count, nor do the name and address, which can be filled
// in from the stored profile.
bool SupportPanel::has_unsent_work() const {
    return _submitting || !_question->toPlainText().trimmed().isEmpty();
}

void SupportPanel::refresh_context_line() {
    OrderedJson context;
    try {
        context = _slide_context_provider ? _slide_context_provider() : OrderedJson(nullptr);
    } catch (const std::exception&) {
        context = nullptr;  // the line then names no slide; sending asks again
    }
    _show_context(context);
}

void SupportPanel::_show_context(const OrderedJson& context) {
    // The full text is kept apart from the label, because the label holds a shortened copy that
    // could not grow back when the panel gets wider. The tooltip shows the full text as well.
    _context_text = context_line_text(context);
    _context_line->setToolTip(_context_text);
    _elide_context_line();
}

void SupportPanel::_elide_context_line() {
    // Before the first layout the width may be tiny, so at least 80 pixels are assumed: a width of
    // 30 is treated as 80.
    _context_line->setText(
        _context_line->fontMetrics().elidedText(_context_text, Qt::ElideRight, std::max(80, _context_line->width())));
}

void SupportPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Another slide may have been opened while the panel was hidden.
    refresh_context_line();
}

bool SupportPanel::eventFilter(QObject* watched, QEvent* event) {
    // The event is only observed; the base class result lets the label handle its own resize.
    if (watched == _context_line && event->type() == QEvent::Resize) _elide_context_line();
    return QWidget::eventFilter(watched, event);
}

void SupportPanel::set_contact_profile(const QString& name, const QString& email) {
    _name->setText(name.trimmed());
    _email->setText(email.trimmed());
    // textChanged fires only when a field really changes, so the button is refreshed here in any
    // case.
    _refresh_send_button();
}

std::pair<QString, QString> SupportPanel::contact_profile() const {
    return {_name->text().trimmed(), _email->text().trimmed()};
}

void SupportPanel::set_question_text(const QString& text) {
    // Signals are left on, so _on_question_changed runs and cuts a text that is over the limit.
    _question->setPlainText(text.trimmed());
    _question->moveCursor(QTextCursor::End);
    _refresh_counter();
    _refresh_send_button();
}

void SupportPanel::focus_primary_input() {
    // Goes to the first empty field in the order of the form; with name and address filled in, the
    // question gets the focus.
    if (_name->text().trimmed().isEmpty()) return _name->setFocus();
    if (_email->text().trimmed().isEmpty()) return _email->setFocus();
    _question->setFocus();
    _question->moveCursor(QTextCursor::End);
}

void SupportPanel::_on_question_changed() {
    const QString text = _question->toPlainText();
    if (code_points(text) > static_cast<int>(MAX_SUPPORT_QUESTION_LENGTH)) {
        // The cut is made in code points, so it cannot split a character that takes two UTF-16
        // units: an emoji counts as one here but as two in a QString.
        const QList<uint> ucs4 = text.toUcs4();
        const QString cut = QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs4.constData()),
                                              static_cast<qsizetype>(MAX_SUPPORT_QUESTION_LENGTH));
        // Without the blocker, setPlainText would emit textChanged and enter this method again.
        // The refreshes below still run, once, on the shortened text.
        QSignalBlocker block(_question);
        _question->setPlainText(cut);
        // setPlainText puts the cursor at the start; someone typing at the limit expects it at the
        // end.
        _question->moveCursor(QTextCursor::End);
    }
    _refresh_counter();
    _refresh_send_button();
    _refresh_scroll_hint();
}

void SupportPanel::_refresh_counter() {
    // Blanks at the ends are counted, just as the cut in _on_question_changed counts them.
    const int length = code_points(_question->toPlainText());
    _counter->setText(QStringLiteral("%1/%2").arg(length).arg(MAX_SUPPORT_QUESTION_LENGTH));
    _counter->setProperty("limitState", length >= COUNTER_WARNING_AT ? "warning" : "normal");
    restyle(_counter);
}

// Sets the button, its tooltip and the line under it from one reason, so they cannot disagree. It
// must run after each change to the fields or to _submitting.
void SupportPanel::_refresh_send_button() {
    const QString reason = send_blocked_reason();
    _send->setEnabled(reason.isEmpty() && !_submitting);
    // While sending, the button's own text says what happens.
    const QString shown = _submitting ? QString() : reason;
    _send_reason->setText(shown);
    _send_reason->setVisible(!shown.isEmpty());
    _send->setToolTip(shown);
}

// Returns the first problem in the order of the form, or an empty string when the question can be
// sent. There is no test for length because the inputs already enforce their limits.
QString SupportPanel::send_blocked_reason() const {
    if (_name->text().trimmed().isEmpty()) return QStringLiteral("Enter your name to send.");
    const QString email = _email->text().trimmed();
    if (email.isEmpty()) return QStringLiteral("Enter your e-mail address to send.");
    if (!is_valid_support_email(email.toLower().toStdString()))
        return QStringLiteral("Enter a valid e-mail address (like name@example.org) to send.");
    if (_question->toPlainText().trimmed().isEmpty()) return QStringLiteral("Type your question to send.");
    return {};
}

QString SupportPanel::question_text() const { return _question->toPlainText(); }

void SupportPanel::_refresh_scroll_hint() {
    const QScrollBar* bar = _scroll->verticalScrollBar();
    // The maximum is 0 when everything fits. The last 4 pixels count as the end: with a maximum of
    // 200 the hint shows at 195 and is gone from 196.
    _scroll_hint->setVisible(bar->maximum() > 0 && bar->value() < bar->maximum() - 4);
}

// An empty text hides the line, so it takes no room in the footer. The state is a property that
// style rules can select on, hence the restyle.
void SupportPanel::_set_status(const QString& text, const QString& state) {
    _status->setText(text);
    _status->setVisible(!text.isEmpty());
    _status->setProperty("state", state);
    restyle(_status);
}

void SupportPanel::_set_busy(bool busy) {
    // Set first, since _refresh_send_button at the end reads it. The fields are locked so that the
    // form keeps showing what is being sent, and both closing buttons are locked with them.
    _submitting = busy;
    for (QWidget* w : std::initializer_list<QWidget*>{_name, _email, _question, _close_cross, _close})
        w->setEnabled(!busy);
    _send->setText(busy ? QStringLiteral("Sending...") : QStringLiteral("Send Question"));
    _refresh_send_button();
}

void SupportPanel::_submit() {
    // A second call during a send would replace _worker and _pending while the first request still
    // needs them.
    if (_submitting) return;
    SupportInputs inputs;
    try {
        inputs = validate_support_request_inputs(_name->text().toStdString(), _email->text().toStdString(),
                                                 _question->toPlainText().toStdString());
    } catch (const SupportValidationError& e) {
        // Nothing has been locked or started yet, so the user can correct the field and send
        // again.
        _set_status(QString::fromStdString(e.what()), QStringLiteral("error"));
        focus_primary_input();
        return;
    }
    // Holds the values as the validation returned them, not the raw field texts; _on_succeeded
    // passes them on to be stored.
    _pending = {QString::fromStdString(inputs.name), QString::fromStdString(inputs.email)};
    _set_status(QStringLiteral("Sending your question to Lumenfield Support..."), QStringLiteral("info"));
    _set_busy(true);
    // Asked for again at this moment, because the slide may have changed since the line was last
    // filled in.
    OrderedJson context = _slide_context_provider ? _slide_context_provider() : OrderedJson(nullptr);
    // The line is updated from the same object that is sent, and before that object is moved into
    // the worker.
    _show_context(context);
    _worker = new SupportRequestWorker(_pending.first, _pending.second, QString::fromStdString(inputs.question),
                                       _machine_id, std::move(context));
    connect(_worker, &SupportRequestWorker::succeeded, this, &SupportPanel::_on_succeeded);
    connect(_worker, &SupportRequestWorker::failed, this, &SupportPanel::_on_failed);
    connect(_worker, &QThread::finished, _worker, &QObject::deleteLater);
    connect(_worker, &QThread::finished, this, [this, w = _worker] {
        // The pointer is cleared only if it still refers to the worker that finished, so a late
        // signal from an old one cannot drop its successor.
        if (_worker == w) _worker = nullptr;
    });
    // Registers the worker with its cancel action, for an owner that passed in a WorkerShutdown;
    // without one, stop_worker is the way to end it.
    if (_workers != nullptr) _workers->track(_worker, [w = _worker] { w->cancel(); });
    // Started last, so a request that ends at once still finds its connections in place.
    _worker->start();
}

void SupportPanel::_on_succeeded(const QString& answer_json) {
    _set_busy(false);
    // With exceptions switched off, text that is not JSON gives a discarded value. That and a
    // non-object answer become an empty object, so the members can be added below.
    OrderedJson answer = OrderedJson::parse(answer_json.toStdString(), nullptr, false);
    if (!answer.is_object()) answer = OrderedJson::object();
    {
        // Keeps clear() from running the edit handler; the counter and button are refreshed
        // directly below.
        QSignalBlocker block(_question);
        _question->clear();
    }
    _refresh_counter();
    _refresh_send_button();
    _set_status(QStringLiteral("Question sent. We will reply by email within %1 hours.")
                    .arg(support_response_time_hours(nlohmann::json::parse(answer.dump()))),
                QStringLiteral("success"));
    // Written over whatever the answer held under these keys, so listeners get the name and
    // address that were actually sent.
    answer["name"] = _pending.first.toStdString();
    answer["email"] = _pending.second.toStdString();
    _pending = {};
    // Emitted last, with the form unlocked and cleared, so a listener that closes the panel is not
    // held back by a send in progress.
    emit request_submitted(answer);
}

void SupportPanel::_on_failed(const QString& message, int status_code, const QString& payload_json) {
    // The question text is left in place, so the user can try again without retyping it.
    _set_busy(false);
    nlohmann::json payload = nlohmann::json::parse(payload_json.toStdString(), nullptr, false);
    // An unreadable or non-object payload becomes an empty object, so the message can still be
    // made from the other two arguments.
    if (!payload.is_object()) payload = nlohmann::json::object();
    // A code of 0 stands for no status at all and is passed on as an empty optional.
    const std::optional<int> status = status_code ? std::optional<int>(status_code) : std::nullopt;
    _set_status(QString::fromStdString(support_failure_message(message.toStdString(), status, payload)),
                QStringLiteral("error"));
    _pending = {};
}

}  // namespace lumenfield
