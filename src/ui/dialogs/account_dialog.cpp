/*
 * Shows the state of this device's account and lets the user sign in through the browser, check on
 * that sign-in, or sign out. The account manager holds the truth: _refresh_dialog reads it and
 * sets the texts and the visible buttons to match. Starting a sign-in fetches an address, opens it
 * and starts a timer, whose ticks run the same check as the Check Status button. The check ends
 * the polling on a final answer, and on success closes the dialog after a short delay. Service
 * calls run synchronously, so the busy bar is painted before they begin.
 */
#include "ui/dialogs/account_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

#include "services/account_access.h"
#include "ui/app_telemetry.h"
#include "ui/modern_styles.h"

namespace lumenfield {

namespace {

QString error_text(const std::exception& e) { return QString::fromUtf8(e.what()); }

void track(const char* event) {
    // Each event carries the same source, so events with these names can be told apart by the
    // dialog that sent them.
    telemetry::track(event, OrderedJson{{"source", AccountDialog::TELEMETRY_SOURCE}});
}

}  // namespace

// Keeps a reference to the manager, which must therefore outlive the dialog. The widgets and
// connections are all made here, once; later changes only alter texts and visibility.
AccountDialog::AccountDialog(AccountAccessManager& manager, QWidget* parent, UrlOpener open_url)
    : QDialog(parent), _manager(manager), _open_url(std::move(open_url)) {
    // Tests the member, not the parameter, which has been moved from by now.
    if (!_open_url) _open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    setWindowTitle(QStringLiteral("Continue with Lumenfield"));
    setModal(true);
    setMinimumWidth(440);
    setMaximumWidth(540);
    const QMap<QString, QString> colors = get_dialog_colors();
    setStyleSheet(get_dialog_stylesheet() + QStringLiteral(R"(
QLabel#accountTitle { font-size: 17pt; font-weight: 700; color: %1; }
QLabel#accountStatus { font-size: 11pt; color: %2; }
QLabel#accountInfo { font-size: 11.5pt; color: %1; }
QLabel#accountError { font-size: 11pt; color: %3; }
QPushButton#accountQuietButton { background-color: %4; color: %1; border: 1px solid %5; }
QPushButton#accountQuietButton:hover { background-color: %6; }
)")
                                              .arg(colors.value("text"), colors.value("text_muted"),
                                                   colors.value("error"), colors.value("surface_muted"),
                                                   colors.value("border"), colors.value("surface_alt")));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(12);
    // Adds the label to the layout as it creates it, so the order of the calls is the order on
    // screen. That is why the error label is made only after the button rows.
    auto centred_label = [&](const char* name) {
        auto* label = new QLabel(this);
        label->setObjectName(QString::fromLatin1(name));
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        layout->addWidget(label);
        return label;
    };
    _title = centred_label("accountTitle");
    _status = centred_label("accountStatus");
    _info = centred_label("accountInfo");
    _info->setTextFormat(Qt::RichText);
    _info->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // With this off, QLabel emits linkActivated instead of opening the page itself, so links take
    // the same _open_url as the sign-in button and a caller's opener sees them all.
    _info->setOpenExternalLinks(false);
    connect(_info, &QLabel::linkActivated, this, [this](const QString& link) { _open_url(QUrl(link)); });

    _link_row = new QWidget(this);
    auto* link_layout = new QHBoxLayout(_link_row);
    link_layout->setContentsMargins(0, 0, 0, 0);
    _link = new QLabel(_link_row);
    _link->setObjectName(QStringLiteral("accountSignInLink"));
    _link->setTextFormat(Qt::RichText);
    _link->setTextInteractionFlags(Qt::TextBrowserInteraction);
    _link->setOpenExternalLinks(false);
    _link->setWordWrap(true);
    connect(_link, &QLabel::linkActivated, this, [this](const QString& link) { _open_url(QUrl(link)); });
    _copy_button = new QPushButton(QStringLiteral("Copy Link"), _link_row);
    _copy_button->setObjectName(QStringLiteral("accountQuietButton"));
    // Inside a dialog, push buttons are auto-default and can take over the Enter key when focused.
    // Turning it off here and on the quiet buttons below leaves Enter to the sign-in button.
    _copy_button->setAutoDefault(false);
    _copy_button->setToolTip(QStringLiteral("Copy the sign-in address, to open it in any browser"));
    connect(_copy_button, &QPushButton::clicked, this, [this] {
        QGuiApplication::clipboard()->setText(_sign_in_address);
        _copy_button->setText(QStringLiteral("Copied"));
    });
    link_layout->addWidget(_link, 1);
    link_layout->addWidget(_copy_button);
    _link_row->hide();
    layout->addWidget(_link_row);

    _sign_in_button = new QPushButton(QStringLiteral("Sign In or Create Account"), this);
    _sign_in_button->setObjectName(QStringLiteral("accountSignInButton"));
    _sign_in_button->setDefault(true);
    layout->addWidget(_sign_in_button);

    auto* row = new QHBoxLayout();
    _check_button = new QPushButton(QStringLiteral("Check Status"), this);
    _sign_out_button = new QPushButton(QStringLiteral("Sign Out"), this);
    _close_button = new QPushButton(QStringLiteral("Not Now"), this);
    for (QPushButton* b : {_check_button, _sign_out_button, _close_button}) {
        b->setObjectName(QStringLiteral("accountQuietButton"));
        b->setAutoDefault(false);
        row->addWidget(b);
    }
    layout->addLayout(row);

    _error = centred_label("accountError");
    _error->hide();
    _progress = new QProgressBar(this);
    // An empty range makes Qt show a moving busy bar, as the length of a service call is not
    // known.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setMaximumHeight(6);
    _progress->hide();
    layout->addWidget(_progress);

    // Only configured here; _start_sign_in starts it.
    _poll_timer = new QTimer(this);
    _poll_timer->setInterval(POLL_INTERVAL_MS);
    connect(_poll_timer, &QTimer::timeout, this, &AccountDialog::_check_sign_in);
    connect(_sign_in_button, &QPushButton::clicked, this, &AccountDialog::_start_sign_in);
    connect(_check_button, &QPushButton::clicked, this, &AccountDialog::_check_sign_in);
    connect(_sign_out_button, &QPushButton::clicked, this, &AccountDialog::_sign_out);
    connect(_close_button, &QPushButton::clicked, this, &QDialog::accept);

    // Must come last, since it touches nearly every widget made above.
    _refresh_dialog();
}

// Keeps the stored address, the link and the tooltip in step, and turns a "Copied" label back into
// "Copy Link", because the clipboard may hold an older address. The address is escaped because a
// quote or ampersand in it would otherwise break the href.
void AccountDialog::_set_sign_in_address(const QString& address) {
    _sign_in_address = address;
    _link->setText(QStringLiteral("<a href=\"%1\">Open the sign-in page</a>").arg(address.toHtmlEscaped()));
    _link->setToolTip(address);
    _copy_button->setText(QStringLiteral("Copy Link"));
}

void AccountDialog::_set_info(const QString& text, const QString& color_role) {
    // A widget's own style sheet wins over the dialog's, so this colour replaces the one set for
    // accountInfo there. The role is a key of the dialog colours, such as "success" or "info".
    _info->setStyleSheet(QStringLiteral("color: %1;").arg(get_dialog_colors(this).value(color_role)));
    _info->setText(text);
}

void AccountDialog::_show_error(const QString& text) {
    _error->setText(text);
    _error->show();
}

void AccountDialog::_clear_error() {
    _error->clear();
    _error->hide();
}

// Derives the view from two facts, signed in and pending, which give three states: ready, waiting
// for the browser, and not started. It leaves the error label and the timer alone, so callers deal
// with those themselves.
void AccountDialog::_refresh_dialog() {
    const bool signed_in = _manager.is_signed_in();
    const bool pending = !_manager.get_pending_desktop_auth_url().empty();
    if (signed_in) {
        _title->setText(QStringLiteral("You're all set"));
        _status->setText(QStringLiteral("Signed in"));
        QString info = QStringLiteral("This device is ready to use Lumenfield.");
        // The e-mail is an extra line, so a missing snapshot, account or address just leaves it
        // out. Types are checked before get, which would throw on a mismatch, and the constructor
        // calls this method without a try.
        if (auto snapshot = _manager.get_cached_portal_snapshot()) {
            auto account = snapshot->find("account");
            if (account != snapshot->end() && account->is_object()) {
                auto email = account->find("email");
                if (email != account->end() && email->is_string() && !email->get<std::string>().empty())
                    info += QStringLiteral("<br>") + QString::fromStdString(email->get<std::string>()).toHtmlEscaped();
            }
        }
        _set_info(info, QStringLiteral("success"));
    } else {
        _title->setText(QStringLiteral("Keep exploring Lumenfield"));
        _status->setText(QStringLiteral("One quick step"));
        if (pending)
            _set_info(QStringLiteral("Finish sign-in in your browser. This window will check automatically."),
                      QStringLiteral("info"));
        else
            _set_info(QStringLiteral("Sign in or create an account in your browser to keep annotations and saved "
                                     "selections with you on every device."),
                      QStringLiteral("text_muted"));
    }
    _status->setStyleSheet(QStringLiteral("color: %1;").arg(get_dialog_colors(this).value("text_muted")));
    _sign_in_button->setVisible(!signed_in);
    _check_button->setVisible(!signed_in && pending);
    // Covers a sign-in that was already pending when this dialog opened. An address set by
    // _start_sign_in is not empty and so is kept.
    if (pending && _sign_in_address.isEmpty()) _set_sign_in_address(QString::fromStdString(_manager.get_pending_desktop_auth_url()));
    _link_row->setVisible(!signed_in && pending && !_sign_in_address.isEmpty());
    _sign_out_button->setVisible(signed_in);
    _close_button->setText(signed_in ? QStringLiteral("Done") : QStringLiteral("Not Now"));
}

void AccountDialog::_start_sign_in() {
    _clear_error();
    _progress->show();
    // Lets the busy bar paint before the blocking call. User input is held back, so a second click
    // cannot re-enter this method from here.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    track("desktop_account_sign_in_started");
    try {
        const nlohmann::json answer = _manager.start_desktop_sign_in();
        const QString address = QString::fromStdString(_manager.sign_in_address_to_open(answer));
        // Set before the refresh, which shows the link row only for a non-empty address and would
        // otherwise fill in the manager's own.
        _set_sign_in_address(address);
        _refresh_dialog();
        // The refresh has just written the info text, so the more exact wording below has to
        // follow it.
        if (!address.isEmpty() && _open_url(QUrl(address))) {
            _set_info(QStringLiteral("Finish sign-in in your browser. This window will check automatically."),
                      QStringLiteral("info"));
        } else if (!address.isEmpty()) {
            // No browser answered: the user can still open the page by hand.
            _set_info(QStringLiteral("Open <a href=\"%1\">the sign-in page</a> in your browser. This window will "
                                     "check automatically.")
                          .arg(address.toHtmlEscaped()),
                      QStringLiteral("info"));
        }
        if (address.isEmpty()) _show_error(QStringLiteral("The Lumenfield service named no sign-in page."));
        _check_button->show();
        // Starts even when no address came back; if nothing is pending, the first tick of
        // _check_sign_in stops it again.
        _poll_timer->start();
    } catch (const std::exception& e) {
        track("desktop_account_sign_in_failed");
        _show_error(error_text(e));
    }
    _progress->hide();
}

// Runs on every timer tick and on a click of Check Status. Each run first clears the last error,
// so a message from a failed check lasts until the next one.
void AccountDialog::_check_sign_in() {
    _clear_error();
    if (_manager.get_pending_desktop_auth_url().empty()) {
        _poll_timer->stop();
        return;
    }
    _progress->show();
    _check_button->setEnabled(false);
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    try {
        const nlohmann::json answer = _manager.poll_desktop_sign_in();
        // A missing status becomes an empty string and counts as still waiting. A status that is
        // not a string throws and ends in the catch below.
        const std::string status = answer.value("status", std::string());
        if (status == "completed") {
            _poll_timer->stop();
            track("desktop_account_sign_in_completed");
            // The reload comes before the refresh, which reads the signed-in state from the
            // manager. If the manager still reports no sign-in, the dialog stays open.
            _manager.reload();
            _refresh_dialog();
            if (_manager.is_signed_in()) {
                QPointer<AccountDialog> self(this);
                QTimer::singleShot(CLOSE_DELAY_MS, this, [self] {
                    // The user may press Done within the 700 ms; the visibility test keeps a
                    // dialog that is already closed from being accepted twice.
                    if (self && self->isVisible()) self->accept();
                });
            }
        } else if (status == "denied" || status == "expired" || status == "not_found") {
            // These three answers are final, so polling ends. The service's own reason is shown
            // when it gives one.
            _poll_timer->stop();
            const std::string reason = answer.value("reason", std::string());
            _refresh_dialog();
            _show_error(reason.empty() ? QStringLiteral("Desktop sign-in was not completed.")
                                       : QString::fromStdString(reason));
        } else {
            _set_info(QStringLiteral("Still waiting for browser sign-in."), QStringLiteral("info"));
        }
    } catch (const std::exception& e) {
        // When the poll itself throws, a running timer is not stopped, so a brief network failure
        // is followed by another try 2.5 s later.
        track("desktop_account_sign_in_failed");
        _show_error(error_text(e));
    }
    _progress->hide();
    // Reached after success and after a caught exception alike, so the button does not stay
    // disabled.
    _check_button->setEnabled(true);
}

void AccountDialog::_sign_out() {
    track("desktop_account_signed_out");
    _poll_timer->stop();
    const bool removed = _manager.sign_out();
    _manager.reload();
    _refresh_dialog();
    // The old error is cleared before the result is examined; the other way round, the message
    // about an incomplete sign-out would be wiped at once.
    _clear_error();
    if (!removed) _show_error(QString::fromLatin1(AccountAccessManager::SIGN_OUT_INCOMPLETE_MESSAGE));
}

// accept() and reject() both end here, so polling stops whichever way the dialog is closed.
void AccountDialog::done(int result) {
    _poll_timer->stop();
    QDialog::done(result);
}

}  // namespace lumenfield
