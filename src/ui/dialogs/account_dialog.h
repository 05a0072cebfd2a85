#pragma once
// "Continue with Lumenfield": signs this device in through the browser, checks the sign-in every
// 2.5 s until it completes, is denied or expires, and signs out.
#include <QDialog>
#include <QUrl>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace lumenfield {

class AccountAccessManager;

class AccountDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int POLL_INTERVAL_MS = 2500;
    // How long "You're all set" stays before the dialog closes itself after a sign-in.
    static constexpr int CLOSE_DELAY_MS = 700;
    // The "source" of the dialog's telemetry events.
    static constexpr const char* TELEMETRY_SOURCE = "account_dialog";

    // Opens an address in the system browser; returns false when nothing could open it.
    using UrlOpener = std::function<bool(const QUrl&)>;

    // `open_url` defaults to the desktop's browser.
    explicit AccountDialog(AccountAccessManager& manager, QWidget* parent = nullptr, UrlOpener open_url = {});

    QLabel* title_label() const { return _title; }
    QLabel* status_label() const { return _status; }
    QLabel* info_label() const { return _info; }
    QLabel* error_label() const { return _error; }
    QPushButton* sign_in_button() const { return _sign_in_button; }
    QPushButton* check_button() const { return _check_button; }
    QPushButton* sign_out_button() const { return _sign_out_button; }
    QPushButton* close_button() const { return _close_button; }
    QWidget* link_row() const { return _link_row; }
    QLabel* link_label() const { return _link; }
    QPushButton* copy_link_button() const { return _copy_button; }
    QProgressBar* progress_bar() const { return _progress; }
    QTimer* poll_timer() const { return _poll_timer; }

    void _refresh_dialog();
    void _start_sign_in();
    void _check_sign_in();
    void _sign_out();

    void done(int result) override;

private:
    void _show_error(const QString& text);
    void _clear_error();
    void _set_info(const QString& text, const QString& color_role);

    AccountAccessManager& _manager;
    UrlOpener _open_url;
    void _set_sign_in_address(const QString& address);
    QLabel* _title = nullptr;
    QLabel* _status = nullptr;
    QLabel* _info = nullptr;
    QLabel* _error = nullptr;
    // The sign-in page while a sign-in waits: a link and "Copy Link", kept in view the whole time
    // (a browser that did not open, or opened elsewhere, leaves the person this way in).
    QWidget* _link_row = nullptr;
    QLabel* _link = nullptr;
    QPushButton* _copy_button = nullptr;
    QString _sign_in_address;
    QPushButton* _sign_in_button = nullptr;
    QPushButton* _check_button = nullptr;
    QPushButton* _sign_out_button = nullptr;
    QPushButton* _close_button = nullptr;
    QProgressBar* _progress = nullptr;
    QTimer* _poll_timer = nullptr;
};

}  // namespace lumenfield
