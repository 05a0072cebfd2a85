#pragma once
// Process-wide facts about the program: its name and version, and the deployment's addresses.
#include <QString>

#include "services/app_paths.h"  // APP_VERSION

namespace lumenfield {

inline constexpr const char* APP_NAME = "Lumenfield";

namespace app_info {

// The product website ("" when this deployment has none).
QString website_url();
// The account page: the website followed by "/signin.html" ("" without a website).
QString account_page_url();
// The support mail address ("" when this deployment has none).
QString support_email();
// "owner/name" of the repository that publishes releases ("" when none).
QString release_repository();
// The releases page of that repository ("" when none).
QString releases_page_url();
// The query address of its latest release ("" when none).
QString latest_release_api_url();
// True for the installed, packaged program; false for a build run from a development tree.
bool is_packaged_build();
// The source tree this build was made from (the last place the window icon is looked for).
QString source_root();

}  // namespace app_info
}  // namespace lumenfield
