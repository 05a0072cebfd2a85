#pragma once
// The account session: a JSON file in the per-user configuration folder, and the app token,
// which lives in the operating system's credential store (services/credential_store.h) when one
// answers and in the file (readable by its owner only) when none does.
//
// get_account_app_token and get_account_auth_headers are for the services that attach the
// signed-in account's token (AI analysis, support, telemetry). Any thread may call them; they
// read the file (and the store) afresh on every call, so a sign-in or sign-out is seen at once.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "services/http_client.h"

namespace lumenfield {

// "account-session.json" in the per-user configuration folder.
std::filesystem::path account_session_path();

// The stored "app_token" without surrounding blanks; "" when signed out, when the file is
// missing, unreadable or not JSON, or when the token was withheld for this run (below).
std::string get_account_app_token();

// {"Authorization": "Bearer <token>"} when signed in, otherwise empty.
HttpHeaders get_account_auth_headers();

namespace account_session {

// Set in the file when the token is in the credential store instead of the file itself.
inline constexpr const char* TOKEN_IN_STORE_KEY = "app_token_in_credential_store";

// The file's JSON object; an empty object when it is missing, unreadable, too large or not one.
nlohmann::json read_file(const std::filesystem::path& path);

// Writes the object with an indentation of 2, readable and writable by its owner only; false
// (the previous file untouched) when that fails.
bool write_file(const std::filesystem::path& path, const nlohmann::json& session);

// The name under which the token of the session file `path` is kept in the credential store.
std::string credential_name(const std::filesystem::path& path);

// The token a session file stands for: its "app_token", or the credential store's secret when
// the file says the token is there. Blanks removed; "" when there is none or it cannot be read.
std::string stored_token(const std::filesystem::path& path, const nlohmann::json& session);

// After a sign-out that could remove the token neither from its store nor by deleting the file,
// no feature may send it again during this run. A later successful sign-in lifts this.
void withhold_token_for_this_run(bool withhold);
bool token_withheld_for_this_run();

}  // namespace account_session

}  // namespace lumenfield
