/*
 * Turns the deployment values fixed at compile time and the updater's settings into QStrings for
 * the interface. An empty result means "not configured", and the addresses derived here pass that
 * emptiness on instead of building half a URL.
 */
#include "ui/app_info.h"

#include "services/update_settings.h"

namespace lumenfield::app_info {

QString website_url() {
    // Surrounding blanks and all trailing slashes go, so account_page_url() can append its path
    // with exactly one slash.
    QString url = QStringLiteral(LUMENFIELD_WEBSITE_URL).trimmed();
    while (url.endsWith('/')) url.chop(1);
    return url;
}

QString account_page_url() {
    const QString site = website_url();
    return site.isEmpty() ? QString() : site + QStringLiteral("/signin.html");
}

QString support_email() { return QStringLiteral(LUMENFIELD_SUPPORT_EMAIL).trimmed(); }

// The updater's deployment settings are the one source of the release repository.
QString release_repository() { return QString::fromStdString(update_settings::release_repository()); }

QString releases_page_url() { return QString::fromStdString(update_settings::releases_page_url()); }

QString latest_release_api_url() {
    const QString repo = release_repository();
    // Without this test an empty repository would give the path "/repos//releases/latest".
    return repo.isEmpty() ? QString()
                          : QString::fromStdString(update_settings::github_api_base()) +
                                QStringLiteral("/repos/%1/releases/latest").arg(repo);
}

bool is_packaged_build() { return LUMENFIELD_UI_PACKAGED_BUILD; }

QString source_root() { return QStringLiteral(LUMENFIELD_SOURCE_ROOT); }

}  // namespace lumenfield::app_info
