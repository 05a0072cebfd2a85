/*
 * Turns the stored session into the authorization header that other services attach. The lookup
 * goes from the per-user path through the session JSON to the credential store, and a failure on
 * that way ends as an empty token instead of an exception. The one shared state is an atomic flag
 * that outranks both places: while it is set, the lookup returns nothing before touching the disk.
 */
#include "services/account_session.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include "core/text.h"
#include "services/app_paths.h"
#include "services/credential_store.h"

namespace lumenfield {

namespace {

constexpr std::size_t MAX_SESSION_FILE_BYTES = 4u * 1024u * 1024u;

// Starts false in each process, so withholding lasts until a restart or an explicit reset.
std::atomic<bool> g_token_withheld{false};

}  // namespace

std::filesystem::path account_session_path() {
    auto dir = user_config_dir();
    if (dir.empty()) return {};
    return dir / "account-session.json";
}

namespace account_session {

nlohmann::json read_file(const std::filesystem::path& path) {
    try {
        if (path.empty()) return nlohmann::json::object();
        std::error_code ec;
        auto size = std::filesystem::file_size(path, ec);
        // The size is checked before reading, so an oversized file is never loaded into memory.
        if (ec || size > MAX_SESSION_FILE_BYTES) return nlohmann::json::object();
        std::ifstream f(path, std::ios::binary);
        if (!f) return nlohmann::json::object();
        std::ostringstream text;
        text << f.rdbuf();
        auto doc = nlohmann::json::parse(text.str(), nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) return nlohmann::json::object();
        return doc;
    } catch (...) {
        return nlohmann::json::object();
    }
}

bool write_file(const std::filesystem::path& path, const nlohmann::json& session) {
    std::string text;
    try {
        // With the replace handler, invalid UTF-8 in a value is written as a replacement
        // character; the strict default would throw and nothing would be saved.
        text = session.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } catch (...) {
        return false;
    }
    return write_file_atomically(path, text, /*owner_only=*/true);
}

// Normalising makes "a/./b" and "a/b" share one entry; it works on the text alone, so the file
// need not exist.
std::string credential_name(const std::filesystem::path& path) {
    // One entry per session file, so two users (or test homes) on one keyring never meet.
    return "account-token:" + path.lexically_normal().string();
}

std::string stored_token(const std::filesystem::path& path, const nlohmann::json& session) {
    if (!session.is_object()) return {};
    // A non-blank token in the file wins and the credential store is not asked.
    if (auto it = session.find("app_token"); it != session.end() && it->is_string()) {
        std::string token = trim(it->get<std::string>());
        if (!token.empty()) return token;
    }
    auto flag = session.find(TOKEN_IN_STORE_KEY);
    if (flag == session.end() || !flag->is_boolean() || !flag->get<bool>()) return {};
    auto secret = system_credential_store().read(credential_name(path));
    return secret ? trim(*secret) : std::string();
}

void withhold_token_for_this_run(bool withhold) { g_token_withheld.store(withhold); }

bool token_withheld_for_this_run() { return g_token_withheld.load(); }

}  // namespace account_session

std::string get_account_app_token() {
    if (account_session::token_withheld_for_this_run()) return {};
    try {
        auto path = account_session_path();
        if (path.empty()) return {};
        return account_session::stored_token(path, account_session::read_file(path));
    } catch (...) {
        return {};
    }
}

HttpHeaders get_account_auth_headers() {
    HttpHeaders headers;
    std::string token = get_account_app_token();
    if (!token.empty()) headers.set("Authorization", "Bearer " + token);
    return headers;
}

}  // namespace lumenfield
