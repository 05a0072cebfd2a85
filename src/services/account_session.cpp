#include "services/account_session.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "services/app_paths.h"

namespace lumenfield {

namespace {

constexpr std::size_t MAX_SESSION_FILE_BYTES = 4u * 1024u * 1024u;

std::string trim_blanks(const std::string& s) {
    const char* blanks = " \t\r\n\f\v";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

}  // namespace

std::filesystem::path account_session_path() {
    auto dir = user_config_dir();
    if (dir.empty()) return {};
    return dir / "account-session.json";
}

std::string get_account_app_token() {
    try {
        auto path = account_session_path();
        if (path.empty()) return {};
        std::error_code ec;
        auto size = std::filesystem::file_size(path, ec);
        if (ec || size > MAX_SESSION_FILE_BYTES) return {};
        std::ifstream f(path, std::ios::binary);
        if (!f) return {};
        std::ostringstream text;
        text << f.rdbuf();
        auto doc = nlohmann::json::parse(text.str(), nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) return {};
        auto it = doc.find("app_token");
        if (it == doc.end() || !it->is_string()) return {};
        return trim_blanks(it->get<std::string>());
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
