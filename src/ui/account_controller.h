#pragma once
// The account in the window: the AccountAccessManager for the whole run, the Help menu's account
// entry and its "Continue with Lumenfield" dialog, and the welcome name from the stored profile.
// After the dialog closes it emits account_changed so the window refreshes what depends on it.
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "ui/dialogs/account_dialog.h"

class QAction;

namespace lumenfield {

class AccountAccessManager;
class FeatureHost;

class AccountController : public QObject {
    Q_OBJECT
public:
    AccountController(FeatureHost& host, QObject* parent);
    // Joins a sign-out's revoke (briefly) so the program never exits in the middle of it.
    ~AccountController() override;

    AccountAccessManager& manager() { return *_manager; }
    // The Help menu's entry: opens the dialog; its tool tip says who is signed in.
    void attach_account_entry(QAction* entry);
    void _show_account_dialog();
    // Refreshes the entry after the account changed elsewhere (a 401 answer, the command line).
    void refresh_account_entry();

    // The name the welcome screen greets: "" when signed out or the profile names nobody.
    QString welcome_name() const;
    static QString welcome_name_from_profile(const std::optional<nlohmann::json>& profile);

    // Stand-in for the system browser in tests (empty: the desktop's browser).
    AccountDialog::UrlOpener _open_url;

signals:
    void account_changed();

private:
    FeatureHost& _host;
    std::unique_ptr<AccountAccessManager> _manager;
    QAction* _entry = nullptr;
};

}  // namespace lumenfield
