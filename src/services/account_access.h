#pragma once
// The account client: browser sign-in, sign-out, the stored account profile, and the one request
// routine every account call goes through (annotations and saved selections included).
//
// Runs on one thread (the window's, or the command line's); each call blocks for up to its
// time-out. The only thread it starts is the one that revokes a session after sign-out; call
// finish_account_revokes before the program exits.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "services/http_client.h"
#include "services/service_api.h"

namespace lumenfield {

class AccountAccessManager {
public:
    struct Options {
        std::string app_version;       // sent with a sign-in
        std::string account_page_url;  // the website's sign-in page ("" without a website)
    };

    // Told to the user (and the reason a sign-out reports failure) when the token could be removed
    // neither from where it is kept nor by deleting the session file.
    static constexpr const char* SIGN_OUT_INCOMPLETE_MESSAGE =
        "Signed out, but the saved sign-in could not be removed from this computer. Lumenfield will not use it "
        "again until it is restarted; delete the session file to remove it.";

    explicit AccountAccessManager(Options options);
    AccountAccessManager(const AccountAccessManager&) = delete;
    AccountAccessManager& operator=(const AccountAccessManager&) = delete;

    // Reads the session file (and the token from where it is kept) again.
    void reload();
    bool is_signed_in() const;
    // The stored account profile, or nullopt when none is stored.
    std::optional<nlohmann::json> get_cached_portal_snapshot() const;
    std::string get_account_page_url() const { return _options.account_page_url; }

    // The name the user gave this device, sent with a sign-in. Without one the service is told
    // the operating system's name: never the host name, which often names a person.
    void set_device_name(std::string name) { _device_name = std::move(name); }
    nlohmann::json start_desktop_sign_in();
    std::string get_pending_desktop_auth_url() const;
    nlohmann::json poll_desktop_sign_in();
    // The address to open in the browser for a start answer: its "auth_url" when that is an
    // https address (plain http only to this machine, and only in a development run), else the
    // sign-in page. "" when there is neither.
    std::string sign_in_address_to_open(const nlohmann::json& start_answer) const;

    // Ends the session here at once and revokes it at the service in the background. False
    // (with SIGN_OUT_INCOMPLETE_MESSAGE for the user) when the token could not be removed; it is
    // then withheld from every request for the rest of the run.
    bool sign_out();

    // GET "/me": stores the answer as the account profile and returns it.
    nlohmann::json refresh_account_profile();

    nlohmann::json list_annotations(const std::string& image_key, int t_index = 0, int z_index = 0,
                                    int c_index = 0, const std::string& legacy_image_key = "");
    nlohmann::json create_annotation(const nlohmann::json& annotation);
    nlohmann::json update_annotation(const std::string& annotation_id, const nlohmann::json& updates);
    nlohmann::json delete_annotation(const std::string& annotation_id);
    nlohmann::json list_selections(const std::string& image_key, int t_index = 0, int z_index = 0,
                                   int c_index = 0);
    nlohmann::json create_selection(const nlohmann::json& selection);
    nlohmann::json update_selection(const std::string& selection_id, const nlohmann::json& updates);
    nlohmann::json delete_selection(const std::string& selection_id);

    // The request routine: throws ServiceApiError ("Sign in is required.", the answer's "error",
    // "HTTP {status}" for any status outside 200..299) or HttpError (transport failures).
    nlohmann::json _api_request(const std::string& method, const std::string& path,
                                const std::optional<nlohmann::json>& payload = std::nullopt,
                                bool include_auth = true, std::optional<Milliseconds> timeout = std::nullopt);

    const std::filesystem::path& session_path() const { return _path; }

private:
    std::string _device_name;
    std::string _token() const;
    void _save();
    void _clear_desktop_auth();

    Options _options;
    std::filesystem::path _path;
    nlohmann::json _session = nlohmann::json::object();
    std::string _persisted_token;  // the token last written to its store or file
    HttpClient _client;
};

// Ids the service gives records: letters, digits, '-' and '_', 1 to 128 of them. Anything else is
// refused before a request is built, so an id can never change which endpoint is called.
bool is_valid_record_id(const std::string& id);

// `text` percent-encoded for a query value, '/' left as it is.
std::string encode_query_value(const std::string& text);

// Waits up to `grace` for sign-out revokes still running, then cancels the rest and joins them,
// so the program never exits while one is inside the HTTP library.
void finish_account_revokes(Milliseconds grace = Milliseconds(1000));

}  // namespace lumenfield
