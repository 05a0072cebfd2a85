/*
 * Runs the account command of the command-line program: it signs in through a browser page, shows
 * the stored profile, or signs out. The arguments are checked first, then one account manager is
 * built and handed to the chosen action, whose return value becomes the exit code. Login starts a
 * sign-in, shows its address and then polls the service until it gets a final answer, too many
 * checks fail in a row, or the user cancels. Whichever way an action ends, pending session
 * revocations are given time to finish.
 */
#include "account_commands.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "interrupt_scope.h"
#include "cli_options.h"
#include "services/account_access.h"
#include "services/service_api.h"

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
// POSIX leaves it to the program to declare this variable; it is passed on so that the browser
// opener inherits the environment, including the display settings.
extern char** environ;
#else
#include <windows.h>
#include <shellapi.h>
#endif

#ifndef LUMENFIELD_VERSION
#define LUMENFIELD_VERSION "0.0.0"
#endif
#ifndef LUMENFIELD_WEBSITE_URL
#define LUMENFIELD_WEBSITE_URL ""
#endif

namespace lumenfield {

namespace {

constexpr std::chrono::milliseconds POLL_INTERVAL{2500};
// Checks in a row that fail to reach the service before login gives up.
constexpr int MAX_FAILED_CHECKS = 4;

// Trailing slashes are removed first, so a site written with none, one or two of them still gets
// exactly one before the page name.
std::string account_page_url() {
    std::string site = LUMENFIELD_WEBSITE_URL;
    while (!site.empty() && site.back() == '/') site.pop_back();
    return site.empty() ? std::string() : site + "/signin.html";
}

// Returns an empty string when a level is missing or has the wrong type, so an incomplete profile
// never throws here.
std::string text_at(const nlohmann::json& object, const char* outer, const char* key) {
    if (!object.is_object()) return {};
    auto o = object.find(outer);
    if (o == object.end() || !o->is_object()) return {};
    auto it = o->find(key);
    return it != o->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Opens `url` (an http(s) address checked by the account client) with the desktop's handler,
// without a shell. False when there is no desktop to open it on.
bool open_in_browser(const std::string& url) {
#if defined(_WIN32)
    auto rc = reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecute reports success with a value above 32; smaller values are error codes.
    return rc > 32;
#else
#if defined(__APPLE__)
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return false;
#endif
    // The spawn call takes pointers to non-const characters, so the texts are copied into strings
    // that outlive the call.
    std::string program = opener, target = url;
    char* argv[] = {program.data(), target.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns an error number rather than -1, so anything but zero means that nothing
    // was started.
    if (posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    // Waiting collects the child process and yields its exit code; an opener that fails or is
    // killed by a signal counts as not opened.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

// Sleeps for `interval` unless Ctrl-C comes first; false when it did.
bool wait_or_cancel(std::chrono::milliseconds interval) {
    // The steady clock keeps the wait correct when the system time is changed. Sleeping in 50 ms
    // slices means a cancel is noticed quickly instead of after the full 2500 ms.
    auto until = std::chrono::steady_clock::now() + interval;
    while (std::chrono::steady_clock::now() < until) {
        if (cli_cancel_requested.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Checks once more, for a cancel that arrived during the last slice.
    return !cli_cancel_requested.load();
}

void print_profile(const AccountAccessManager& manager) {
    // Without a stored profile an empty object stands in, and the output is just "Signed in".
    auto profile = manager.get_cached_portal_snapshot().value_or(nlohmann::json::object());
    const std::string email = text_at(profile, "account", "email");
    const std::string name = text_at(profile, "account", "full_name");
    std::cout << "Signed in" << (email.empty() ? std::string() : " as " + email) << "\n";
    if (!name.empty()) std::cout << "Name: " << name << "\n";
}

// Returns 0 when signed in, 1 when the service ends the attempt and 130 on cancel; other failures
// leave as exceptions.
int login(AccountAccessManager& manager, bool open_browser) {
    if (manager.is_signed_in()) {
        print_profile(manager);
        std::cout << "Already signed in; run 'lumenfield-cli account logout' first to change accounts.\n";
        return 0;
    }
    InterruptScope interrupts;
    const nlohmann::json started = manager.start_desktop_sign_in();
    const std::string address = manager.sign_in_address_to_open(started);
    if (address.empty()) throw std::runtime_error("The Lumenfield service named no sign-in page.");
    // Flushed at once because opening the browser can block, and the address must be readable by
    // then.
    std::cout << "Sign in to Lumenfield in your browser:\n  " << address << "\n" << std::flush;
    if (open_browser && !open_in_browser(address))
        std::cout << "(No browser could be opened here; open the address above on any device.)\n";
    std::cout << "Waiting for the sign-in to finish (Ctrl-C cancels)...\n" << std::flush;

    int failures = 0;
    for (;;) {
        if (cli_cancel_requested.load()) break;
        try {
            const nlohmann::json answer = manager.poll_desktop_sign_in();
            // Any answer resets the count, so only failures in a row add up.
            failures = 0;
            const std::string status = answer.value("status", std::string());
            // Both conditions must hold; a "completed" answer without a local session just leads
            // to another check.
            if (status == "completed" && manager.is_signed_in()) {
                print_profile(manager);
                return 0;
            }
            if (status == "denied" || status == "expired" || status == "not_found") {
                const std::string reason = answer.value("reason", std::string());
                std::cerr << "Error: " << (reason.empty() ? "Desktop sign-in was not completed." : reason) << "\n";
                return 1;
            }
        } catch (const ServiceApiError&) {
            // This handler has to stay ahead of the general one: an error reported by the service
            // ends login immediately instead of being retried.
            throw;
        } catch (const std::exception& e) {
            // The service may be briefly out of reach; the sign-in waits there meanwhile.
            std::cerr << "Warning: " << e.what() << "\n";
            // With a limit of 4, three failures in a row each lead to another wait, and the fourth
            // is passed on to the caller.
            if (++failures >= MAX_FAILED_CHECKS) throw;
        }
        if (!wait_or_cancel(POLL_INTERVAL)) break;
    }
    std::cerr << "Sign-in cancelled.\n";
    // 130 is the shell convention for a program ended by Ctrl-C: 128 plus signal number 2.
    return 130;
}

int status(AccountAccessManager& manager) {
    if (!manager.is_signed_in()) {
        std::cout << "Not signed in.\n";
        return 1;
    }
    try {
        manager.refresh_account_profile();
    } catch (const ServiceApiError& e) {
        // Asked again because the failed refresh may have ended the session; if it is still there,
        // the stored profile is shown and the result is 0.
        if (!manager.is_signed_in()) {  // the service no longer knows the session
            std::cout << "Not signed in: " << e.what() << "\n";
            return 1;
        }
        std::cerr << "Warning: " << e.what() << " Showing the profile stored on this computer.\n";
    } catch (const std::exception& e) {
        std::cerr << "Warning: " << e.what() << " Showing the profile stored on this computer.\n";
    }
    print_profile(manager);
    return 0;
}

int logout(AccountAccessManager& manager) {
    // Read before signing out, since afterwards it could no longer tell the two messages apart.
    const bool was_signed_in = manager.is_signed_in();
    if (!manager.sign_out()) {
        std::cerr << "Error: " << AccountAccessManager::SIGN_OUT_INCOMPLETE_MESSAGE << "\n";
        return 1;
    }
    std::cout << (was_signed_in ? "Signed out.\n" : "Not signed in.\n");
    return 0;
}

}  // namespace

int cmd_account(const std::vector<std::string>& args) {
    if (args.empty()) throw CommandLineError("account needs login, status or logout");
    const std::string& action = args[0];
    bool open_browser = true;
    std::string device_name;
    // Options are accepted only for login. A "--device-name" without a value after it falls
    // through to the error, and a stray argument is reported before an unknown action.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (action == "login" && args[i] == "--no-browser") open_browser = false;
        else if (action == "login" && args[i] == "--device-name" && i + 1 < args.size()) device_name = args[++i];
        else throw CommandLineError("unexpected argument '" + args[i] + "' for account " + action);
    }
    if (action != "login" && action != "status" && action != "logout")
        throw CommandLineError("unknown account action '" + action + "' (login, status or logout)");

    AccountAccessManager manager({LUMENFIELD_VERSION, account_page_url()});
    manager.set_device_name(device_name);
    int rc = 1;
    try {
        rc = action == "login" ? login(manager, open_browser) : action == "status" ? status(manager) : logout(manager);
    } catch (...) {
        // Pending revocations are also finished on the error path, then the original exception
        // continues to the caller.
        finish_account_revokes(service_api::SIGN_OUT_TIMEOUT);
        throw;
    }
    // A sign-out (asked for, or after a 401) revokes the session before the program ends.
    finish_account_revokes(service_api::SIGN_OUT_TIMEOUT);
    return rc;
}

}  // namespace lumenfield
