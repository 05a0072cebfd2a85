/*
 * Answers what this build and this run are configured with: macros fixed at build time, which a
 * development run can replace or add to through environment variables. dev_env is the one gate to
 * those variables, so the getters need no check of their own. Nothing is cached; a call reads its
 * sources afresh.
 */
#include "services/update_settings.h"

#include <cstdlib>

#include "core/text.h"
#include "services/service_api.h"
#include "services/updater.h"

#ifndef LUMENFIELD_PACKAGED_BUILD
// These defaults apply when the build defines nothing: the program then counts as unpackaged and
// has no repository, key or signer.
#define LUMENFIELD_PACKAGED_BUILD 0
#endif
#ifndef LUMENFIELD_RELEASE_REPOSITORY
#define LUMENFIELD_RELEASE_REPOSITORY ""
#endif
#ifndef LUMENFIELD_UPDATE_PUBLIC_KEY
#define LUMENFIELD_UPDATE_PUBLIC_KEY ""
#endif
#ifndef LUMENFIELD_MACOS_TEAM_ID
#define LUMENFIELD_MACOS_TEAM_ID ""
#endif
#ifndef LUMENFIELD_WINDOWS_PUBLISHER
#define LUMENFIELD_WINDOWS_PUBLISHER ""
#endif

namespace lumenfield::update_settings {

namespace {

std::string trimmed(const char* text) { return text ? trim(text) : std::string(); }

// A seam's value: only in development runs, never in a packaged build.
std::string dev_env(const char* name) {
#if LUMENFIELD_PACKAGED_BUILD
    (void)name;
    return {};
#else
    if (!service_api::is_development_run()) return {};
    // An unset variable and a blank one both give "", which the callers read as "not overridden".
    return trimmed(std::getenv(name));
#endif
}

}  // namespace

std::string release_repository() {
    const std::string dev = dev_env("LUMENFIELD_DEV_RELEASE_REPOSITORY");
    return dev.empty() ? trimmed(LUMENFIELD_RELEASE_REPOSITORY) : dev;
}

std::string releases_page_url() {
    const std::string repo = release_repository();
    return repo.empty() ? std::string() : "https://github.com/" + repo + "/releases";
}

std::string github_api_base() {
    std::string base = dev_env("LUMENFIELD_DEV_GITHUB_API");
    if (base.empty()) base = "https://api.github.com";
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string built_in_public_key() { return trimmed(LUMENFIELD_UPDATE_PUBLIC_KEY); }
std::string dev_public_key() { return dev_env("LUMENFIELD_DEV_UPDATE_PUBLIC_KEY"); }
std::string macos_team_id() { return trimmed(LUMENFIELD_MACOS_TEAM_ID); }
std::string windows_publisher() { return trimmed(LUMENFIELD_WINDOWS_PUBLISHER); }
std::string dev_platform() { return dev_env("LUMENFIELD_DEV_PLATFORM"); }

std::chrono::sys_seconds now() {
    const std::string dev = dev_env("LUMENFIELD_DEV_NOW");
    if (!dev.empty()) {
        // A time without an offset is read as UTC, and text that cannot be parsed falls through to
        // the real clock.
        if (auto t = parse_iso_time(dev, false)) return *t;
    }
    return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

bool allow_loopback_http() {
#if LUMENFIELD_PACKAGED_BUILD
    return false;
#else
    return service_api::is_development_run();
#endif
}

}  // namespace lumenfield::update_settings
