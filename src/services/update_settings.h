#pragma once
// Deployment settings of the updater and the development-run seams that stand in for them.
// The seams ("LUMENFIELD_DEV_GITHUB_API", "LUMENFIELD_DEV_NOW", "LUMENFIELD_DEV_PLATFORM", "LUMENFIELD_DEV_RELEASE_REPOSITORY",
// "LUMENFIELD_DEV_UPDATE_PUBLIC_KEY") are read only in development runs and are compiled out of
// packaged builds.
#include <chrono>
#include <optional>
#include <string>

namespace lumenfield::update_settings {

// "owner/name" of the repository that publishes releases ("" when none); a development run may
// name another with "LUMENFIELD_DEV_RELEASE_REPOSITORY".
std::string release_repository();
// Its releases page ("" when none).
std::string releases_page_url();
// The GitHub REST API base without trailing "/".
std::string github_api_base();
// The minisign public key built in ("" when this build has none).
std::string built_in_public_key();
// A development run's extra trusted key ("" when none).
std::string dev_public_key();
// The Apple team identifier the macOS bundle must be signed by ("" when not configured).
std::string macos_team_id();
// The Authenticode signer name of the Windows program ("" when not configured).
std::string windows_publisher();
// A development run's platform override ("Darwin-arm64"), "" when none.
std::string dev_platform();
// The clock of the update policy: now, or a development run's "LUMENFIELD_DEV_NOW".
std::chrono::sys_seconds now();
// Whether update links may use plain http to this machine (development runs only).
bool allow_loopback_http();

}  // namespace lumenfield::update_settings
