#pragma once
// Read-only access to the account session file, for the services that attach the signed-in
// account's token (AI analysis, support, telemetry). Any thread may call these; they read the
// file afresh on every call.
#include <filesystem>
#include <string>

#include "services/http_client.h"

namespace lumenfield {

// "account-session.json" in the per-user configuration folder.
std::filesystem::path account_session_path();

// The stored "app_token" without surrounding blanks; "" when the file is missing, unreadable or
// not JSON, or has no token.
std::string get_account_app_token();

// {"Authorization": "Bearer <token>"} when signed in, otherwise empty.
HttpHeaders get_account_auth_headers();

}  // namespace lumenfield
