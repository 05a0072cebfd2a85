/*
 * Ties one account manager to a menu action, a modal dialog and a display name. Triggering the
 * attached action runs the dialog; once it closes, the manager reloads, the action's tips are
 * rebuilt and account_changed is emitted, in that order, so listeners meet the refreshed state.
 * The tips and the welcome name both come from the manager's cached snapshot, whose JSON is
 * type-checked before use, so a missing or mistyped field leads to a plainer text or an empty
 * name.
 */
#include "ui/account_controller.h"

#include <QAction>

#include "services/account_access.h"
#include "ui/app_info.h"
#include "ui/feature_host.h"

namespace lumenfield {

namespace {

constexpr int WELCOME_NAME_LIMIT = 32;

// At most `limit` characters (code points, not UTF-16 units).
QString cut(const QString& text, int limit) {
    // A character outside the basic plane takes two UTF-16 units, so cutting by code points cannot
    // split one: 20 such characters are 40 units, yet pass a limit of 32 whole.
    const QList<uint> points = text.toUcs4();
    if (points.size() <= limit) return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), limit);
}

QString text_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    // A null or a number counts as absent, because get<std::string> would throw on it.
    if (it == object.end() || !it->is_string()) return QString();
    return QString::fromStdString(it->get<std::string>());
}

QString first_word(const QString& text) {
    // simplified() turns tabs and line breaks into single spaces, so splitting on a space is
    // enough.
    const QStringList words = text.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return words.isEmpty() ? QString() : words.first();
}

}  // namespace

AccountController::AccountController(FeatureHost& host, QObject* parent)
    : QObject(parent),
      _host(host),
      _manager(std::make_unique<AccountAccessManager>(AccountAccessManager::Options{
          APP_VERSION, app_info::account_page_url().toStdString()})) {}

// Runs while _manager still exists, since members are destroyed after this body.
AccountController::~AccountController() { finish_account_revokes(); }

void AccountController::attach_account_entry(QAction* entry) {
    _entry = entry;
    if (_entry == nullptr) return;
    connect(_entry, &QAction::triggered, this, &AccountController::_show_account_dialog);
    refresh_account_entry();
}

void AccountController::refresh_account_entry() {
    if (_entry == nullptr) return;
    QString tip = QStringLiteral("Sign in to sync annotations and saved selections");
    if (_manager->is_signed_in()) {
        tip = QStringLiteral("Signed in");
        if (auto profile = _manager->get_cached_portal_snapshot(); profile && profile->contains("account") &&
                                                                   (*profile)["account"].is_object()) {
            const QString email = text_member((*profile)["account"], "email");
            if (!email.isEmpty()) tip = QStringLiteral("Signed in as %1").arg(email);
        }
    }
    _entry->setToolTip(tip);
    _entry->setStatusTip(tip);
}

void AccountController::_show_account_dialog() {
    {
        // The inner block destroys the dialog before the manager it was given reloads.
        AccountDialog dialog(*_manager, _host.dialog_parent(), _open_url);
        dialog.exec();
    }
    _manager->reload();
    refresh_account_entry();
    emit account_changed();
}

QString AccountController::welcome_name() const {
    if (!_manager->is_signed_in()) return QString();
    return welcome_name_from_profile(_manager->get_cached_portal_snapshot());
}

QString AccountController::welcome_name_from_profile(const std::optional<nlohmann::json>& profile) {
    try {
        if (!profile || !profile->is_object()) return QString();
        auto account = profile->find("account");
        if (account == profile->end() || !account->is_object()) return QString();
        const QString first = text_member(*account, "first_name").simplified();
        if (!first.isEmpty()) return cut(first, WELCOME_NAME_LIMIT);
        const QString full = first_word(text_member(*account, "full_name"));
        if (!full.isEmpty()) return cut(full, WELCOME_NAME_LIMIT);
        const QString email = text_member(*account, "email");
        const int at = email.indexOf(QLatin1Char('@'));
        if (at < 0) return QString();
        // Last source: the part before the @, with separators read as spaces, so "dATA.team" gives
        // "Data".
        QString local = email.left(at);
        local.replace(QLatin1Char('.'), QLatin1Char(' ')).replace(QLatin1Char('_'), QLatin1Char(' '));
        local.replace(QLatin1Char('-'), QLatin1Char(' '));
        const QString word = first_word(local);
        if (word.isEmpty()) return QString();
        return word.left(1).toUpper() + word.mid(1).toLower();
    } catch (...) {
        return QString();
    }
}

}  // namespace lumenfield
