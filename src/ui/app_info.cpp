#include "ui/app_info.h"

namespace lumenfield::app_info {

QString website_url() {
    QString url = QStringLiteral(LUMENFIELD_WEBSITE_URL).trimmed();
    while (url.endsWith('/')) url.chop(1);
    return url;
}

QString account_page_url() {
    const QString site = website_url();
    return site.isEmpty() ? QString() : site + QStringLiteral("/signin.html");
}

QString support_email() { return QStringLiteral(LUMENFIELD_SUPPORT_EMAIL).trimmed(); }

QString release_repository() { return QStringLiteral(LUMENFIELD_RELEASE_REPOSITORY).trimmed(); }

QString releases_page_url() {
    const QString repo = release_repository();
    return repo.isEmpty() ? QString() : QStringLiteral("https://github.com/%1/releases").arg(repo);
}

QString latest_release_api_url() {
    const QString repo = release_repository();
    return repo.isEmpty() ? QString()
                          : QStringLiteral("https://api.github.com/repos/%1/releases/latest").arg(repo);
}

bool is_packaged_build() { return LUMENFIELD_UI_PACKAGED_BUILD; }

QString source_root() { return QStringLiteral(LUMENFIELD_SOURCE_ROOT); }

}  // namespace lumenfield::app_info
