/*
 * Keeps the user's account session and talks to the account service. The state is one JSON object,
 * `_session`, read by reload() and written by _save(), which puts the token in the credential
 * store when that accepts it and in the session file otherwise. Sign-in takes two steps:
 * start_desktop_sign_in() stores a pending session, and poll_desktop_sign_in() turns it into a
 * token once the service reports completion. The manager's requests go through _api_request(),
 * where a 401 on an authorised call signs out. Sign-out clears the local state first, then revokes
 * the token on a background thread.
 */
#include "services/account_access.h"

#include <condition_variable>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "services/account_session.h"
#include "core/text.h"
#include "services/app_paths.h"
#include "services/credential_store.h"
#include "services/digest.h"
#include "services/telemetry.h"

namespace lumenfield {

namespace {

// The state of a pending sign-in, erased together by _clear_desktop_auth() so that no half of it
// is left to poll.
constexpr const char* DESKTOP_AUTH_KEYS[] = {"desktop_auth_session_id", "desktop_auth_url", "desktop_auth_expires_at",
                                             "desktop_auth_status", "desktop_auth_verifier"};
constexpr const char* SIGNED_IN_KEYS[] = {"app_token", "app_session_expires_at", "portal_snapshot",
                                          "portal_last_validated_at"};

// Missing, null or non-string members, and a non-object, give an empty string, so callers treat
// odd answers like absent values instead of throwing.
std::string text_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Local date and time, ISO 8601 without a zone.
std::string local_iso_now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    return buf;
}

void warn_token_in_file_once(const std::filesystem::path& path) {
    static std::once_flag said;
    std::call_once(said, [&] {
        std::cerr << "Warning: No credential store answered; the Lumenfield account token is kept in "
                  << path.string() << ", readable by you only.\n";
    });
}

// Ids go into the request path unescaped, so one that could change the path, such as "a/b", throws
// before a request is sent.
const std::string& checked_id(const std::string& id) {
    if (!is_valid_record_id(id))
        throw ServiceApiError("This record has an id the service cannot accept (letters, digits, '-' and '_', "
                              "at most 128).");
    return id;
}

// Starts the query with '?', so callers can append further parameters with '&'. Key "a b" with
// indexes 0, 1 and 2 gives ?image_key=a%20b&t_index=0&z_index=1&c_index=2.
std::string scope_query(const std::string& image_key, int t, int z, int c) {
    return "?image_key=" + encode_query_value(image_key) + "&t_index=" + std::to_string(t) +
           "&z_index=" + std::to_string(z) + "&c_index=" + std::to_string(c);
}

// The revokes started by sign-outs: the caller never waits for them, but the program joins them
// (briefly, then cancelling) before it exits.
class RevokeThreads {
public:
    // The new thread needs _mutex to finish, so it cannot report itself done before its entry is
    // in the list. It owns its address and token, because the caller does not wait for it.
    void start(std::string url, std::string token) {
        std::lock_guard lock(_mutex);
        _prune();
        auto done = std::make_shared<std::atomic<bool>>(false);
        ++_running;
        _threads.push_back({std::thread([this, url = std::move(url), token = std::move(token), done] {
                                try {
                                    HttpRequest request = HttpRequest::make("DELETE", url);
                                    request.with_timeout(service_api::SIGN_OUT_TIMEOUT);
                                    request.total_timeout = service_api::SIGN_OUT_TIMEOUT;
                                    request.cancel = &_cancel;
                                    request.headers.set("Accept", "application/json");
                                    request.headers.set("Authorization", "Bearer " + token);
                                    HttpClient client;
                                    client.send(request);
                                } catch (...) {
                                    // Every outcome is ignored: the session is already ended here.
                                }
                                // Flag and count change under the mutex, so the wait in finish()
                                // cannot miss the last thread ending.
                                std::lock_guard inner(_mutex);
                                done->store(true);
                                --_running;
                                _changed.notify_all();
                            }),
                            done});
    }

    // Gives running revokes up to `grace` to end, then sets the cancel flag given to their
    // requests and joins them. With none running the wait ends at once.
    void finish(Milliseconds grace) {
        std::unique_lock lock(_mutex);
        _changed.wait_for(lock, grace, [&] { return _running == 0; });
        _cancel.store(true);
        // The list is taken out and the lock released before joining: a thread still running must
        // lock _mutex to end, so joining under the lock would deadlock.
        std::vector<Entry> threads = std::move(_threads);
        _threads.clear();
        lock.unlock();
        for (auto& entry : threads)
            if (entry.thread.joinable()) entry.thread.join();
        // Reset, or later revokes would start already cancelled.
        _cancel.store(false);
    }

    // Destroying a joinable std::thread terminates the program, so leftovers are cancelled and
    // joined without grace.
    ~RevokeThreads() { finish(Milliseconds(0)); }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Joins the threads that have ended (called with the lock held; they no longer need it).
    void _prune() {
        for (auto it = _threads.begin(); it != _threads.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = _threads.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Entry> _threads;
    int _running = 0;
    std::atomic<bool> _cancel{false};
};

RevokeThreads& revoke_threads() {
    static RevokeThreads threads;
    return threads;
}

}  // namespace

bool is_valid_record_id(const std::string& id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string encode_query_value(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Read as unsigned so that bytes from 0x80 up give valid indexes into `hex`: 0xC3 becomes %C3,
    // from indexes 12 and 3. '&' becomes %26 and cannot split the query.
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '~' || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void finish_account_revokes(Milliseconds grace) { revoke_threads().finish(grace); }

AccountAccessManager::AccountAccessManager(Options options)
    : _options(std::move(options)), _path(account_session_path()) {
    ensure_dir(_path.parent_path());
    reload();
}

// Replaces the state in memory with the stored one, dropping unsaved changes. While the token is
// withheld after an incomplete sign-out, the result reads as signed out.
void AccountAccessManager::reload() {
    _session = account_session::read_file(_path);
    std::string token =
        account_session::token_withheld_for_this_run() ? std::string() : account_session::stored_token(_path, _session);
    // In memory the token sits under "app_token" wherever it is kept.
    if (token.empty()) _session.erase("app_token");
    else _session["app_token"] = token;
    // Remembered so that _save() writes to the credential store only when the token has changed.
    _persisted_token = token;
}

std::string AccountAccessManager::_token() const { return trim(text_member(_session, "app_token")); }

// Judged from memory alone: no request is made and the expiry time is not looked at.
bool AccountAccessManager::is_signed_in() const { return !_token().empty(); }

std::optional<nlohmann::json> AccountAccessManager::get_cached_portal_snapshot() const {
    auto it = _session.find("portal_snapshot");
    if (it == _session.end() || !it->is_object()) return std::nullopt;
    return *it;
}

std::string AccountAccessManager::get_pending_desktop_auth_url() const {
    return text_member(_session, "desktop_auth_url");
}

// Works on a copy, because memory keeps the token under "app_token" while the file holds it only
// when the credential store did not take it. An unchanged token stays where the stored flag says
// it is. Writing the file while signed in also lifts the withholding left by an earlier sign-out.
void AccountAccessManager::_save() {
    nlohmann::json file = _session;
    const std::string token = _token();
    if (!token.empty()) {
        bool in_store = file.value(account_session::TOKEN_IN_STORE_KEY, false) == true;
        if (token != _persisted_token) {
            in_store = system_credential_store().write(account_session::credential_name(_path), token);
            if (!in_store) warn_token_in_file_once(_path);
            _session[account_session::TOKEN_IN_STORE_KEY] = in_store;
            // Set even when the store refused, so later saves of the same token do not ask it
            // again.
            _persisted_token = token;
        }
        if (in_store) {
            file.erase("app_token");
            file[account_session::TOKEN_IN_STORE_KEY] = true;
        } else {
            file.erase(account_session::TOKEN_IN_STORE_KEY);
            _session.erase(account_session::TOKEN_IN_STORE_KEY);
        }
    }
    // A file that cannot be written leaves the in-memory state as it is.
    if (account_session::write_file(_path, file) && !token.empty()) account_session::withhold_token_for_this_run(false);
}

void AccountAccessManager::_clear_desktop_auth() {
    for (const char* key : DESKTOP_AUTH_KEYS) _session.erase(key);
}

nlohmann::json AccountAccessManager::_api_request(const std::string& method, const std::string& path,
                                                  const std::optional<nlohmann::json>& payload, bool include_auth,
                                                  std::optional<Milliseconds> timeout) {
    ServiceRequest request;
    request.method = method;
    request.path = path;
    request.payload = payload;
    request.timeout = timeout.value_or(service_api::DEFAULT_TIMEOUT);
    if (include_auth) {
        const std::string token = _token();
        if (token.empty()) throw ServiceApiError("Sign in is required.");
        request.headers.set("Authorization", "Bearer " + token);
    }
    ServiceAnswer answer = send_service_request(request, &_client);
    // The session is ended before the answer's body is examined. sign_out() does not come back
    // through here, so a refused token cannot cause a loop. A 401 on the sign-in calls, sent
    // without a token, leaves the session alone.
    if (answer.status == 401 && include_auth) sign_out();
    return successful_answer_body(std::move(answer));
}

nlohmann::json AccountAccessManager::start_desktop_sign_in() {
    std::string device = trim(_device_name);
    if (device.empty()) device = os_name();
    nlohmann::json body = {{"machine_id", telemetry::client::get_machine_id()},
                           {"device_name", device},
                           {"app_version", _options.app_version},
                           {"os", os_name()}};
    // The session id reaches the browser (its history, the launcher's arguments): collecting the
    // token also takes a verifier that never leaves this program and the session file, whose
    // digest goes with the start.
    const std::string verifier = random_hex(32);
    body["code_challenge"] = sha256_hex(verifier);
    body["code_challenge_method"] = "sha256";
    nlohmann::json answer = _api_request("POST", "/desktop-auth/start", body, false, service_api::DEFAULT_TIMEOUT);
    // State changes only after the request has returned: if it throws, a sign-in already pending
    // keeps its id and verifier.
    _session["desktop_auth_session_id"] = text_member(answer, "session_id");
    _session["desktop_auth_verifier"] = verifier;
    // The page the user is sent to: the sign-in page when the answer names no usable address.
    _session["desktop_auth_url"] = sign_in_address_to_open(answer);
    _session["desktop_auth_expires_at"] = text_member(answer, "expires_at");
    _session["desktop_auth_status"] = "pending";
    _save();
    return answer;
}

// Asks once per call; the caller repeats it while the sign-in is pending. The stored verifier goes
// along as the counterpart of the digest sent at the start.
nlohmann::json AccountAccessManager::poll_desktop_sign_in() {
    const std::string session_id = trim(text_member(_session, "desktop_auth_session_id"));
    if (session_id.empty()) throw ServiceApiError("No desktop authorization session is active.");
    std::string path = "/desktop-auth/session?session_id=" + encode_query_value(session_id);
    const std::string verifier = text_member(_session, "desktop_auth_verifier");
    if (!verifier.empty()) path += "&code_verifier=" + encode_query_value(verifier);
    nlohmann::json answer = _api_request("GET", path, std::nullopt, false, service_api::DEFAULT_TIMEOUT);
    const std::string status = text_member(answer, "status");
    _session["desktop_auth_status"] = status;
    _save();
    const std::string token = trim(text_member(answer, "app_token"));
    // Completion counts only with a token. A completed answer without one, or a status not named
    // below, keeps the pending keys, so the next poll can ask again.
    if (status == "completed" && !token.empty()) {
        _session["app_token"] = token;
        _session["app_session_expires_at"] = text_member(answer, "expires_at");
        if (auto snap = answer.find("snapshot"); snap != answer.end() && snap->is_object()) {
            _session["portal_snapshot"] = *snap;
            _session["portal_last_validated_at"] = local_iso_now();
        }
        _clear_desktop_auth();
        _save();
    } else if (status == "denied" || status == "expired" || status == "not_found") {
        _clear_desktop_auth();
        _save();
    }
    return answer;
}

// Picks the address to open: the service's own when it is https, or http to a loopback host in a
// development run, and the configured account page otherwise. A missing address falls back without
// a warning.
std::string AccountAccessManager::sign_in_address_to_open(const nlohmann::json& start_answer) const {
    const std::string auth_url = trim(text_member(start_answer, "auth_url"));
    if (!auth_url.empty()) {
        bool plain_text = true;
        for (unsigned char c : auth_url)
            if (c <= 0x20 || c == 0x7f) plain_text = false;
        const std::string origin = plain_text ? url_origin(auth_url) : std::string();
        if (origin.rfind("https://", 0) == 0) return auth_url;
        if (origin.rfind("http://", 0) == 0 && service_api::is_development_run()) {
            // Cuts out the host between scheme and port: for localhost with port 8080 the last
            // colon is at 16, so 16 - 7 = 9 characters from position 7 give "localhost".
            std::string host = origin.substr(7, origin.rfind(':') - 7);
            if (is_loopback_host(host)) return auth_url;
        }
        std::cerr << "Warning: The service's sign-in address is not an https address; opening the sign-in page "
                     "instead.\n";
    }
    return _options.account_page_url;
}

// Ends the session locally, then on the service. If the store or the file cannot be updated, the
// whole file is deleted instead; false means that this failed too, and the token is then withheld
// for this run.
bool AccountAccessManager::sign_out() {
    // Both are read before the erasing below would lose them: the revoke needs the token, and the
    // flag tells whether the credential store has an entry to remove.
    const std::string token = _token();
    const bool was_in_store = _session.value(account_session::TOKEN_IN_STORE_KEY, false) == true;
    for (const char* key : SIGNED_IN_KEYS) _session.erase(key);
    _clear_desktop_auth();
    _session.erase(account_session::TOKEN_IN_STORE_KEY);
    // Forgotten so that the next sign-in writes its token to the store even if it is the same one.
    _persisted_token.clear();

    bool removed = true;
    if (was_in_store) removed = system_credential_store().remove(account_session::credential_name(_path));
    const bool written = account_session::write_file(_path, _session);
    if (!written || !removed) {
        // Without the file nothing points at the token any more, wherever it is left.
        std::error_code ec;
        std::filesystem::remove(_path, ec);
        removed = !std::filesystem::exists(_path, ec) && !ec;
    }
    if (!removed) account_session::withhold_token_for_this_run(true);

    if (!token.empty()) {
        std::string url = service_api::api_url("/me/session");
        if (!url.empty()) revoke_threads().start(std::move(url), token);
    }
    return removed;
}

nlohmann::json AccountAccessManager::refresh_account_profile() {
    nlohmann::json profile = _api_request("GET", "/me");
    _session["portal_snapshot"] = profile;
    _session["portal_last_validated_at"] = local_iso_now();
    _save();
    return profile;
}

nlohmann::json AccountAccessManager::list_annotations(const std::string& image_key, int t_index, int z_index,
                                                      int c_index, const std::string& legacy_image_key) {
    std::string path = "/me/annotations" + scope_query(image_key, t_index, z_index, c_index);
    // The old key is sent only when it differs from the current one; otherwise it would add
    // nothing.
    if (!legacy_image_key.empty() && legacy_image_key != image_key)
        path += "&legacy_image_key=" + encode_query_value(legacy_image_key);
    return _api_request("GET", path);
}

nlohmann::json AccountAccessManager::create_annotation(const nlohmann::json& annotation) {
    return _api_request("POST", "/me/annotations", annotation);
}

nlohmann::json AccountAccessManager::update_annotation(const std::string& annotation_id, const nlohmann::json& updates) {
    return _api_request("PATCH", "/me/annotations/" + checked_id(annotation_id), updates);
}

nlohmann::json AccountAccessManager::delete_annotation(const std::string& annotation_id) {
    return _api_request("DELETE", "/me/annotations/" + checked_id(annotation_id));
}

// Takes no legacy key, unlike list_annotations(), so the request names the current image key only.
nlohmann::json AccountAccessManager::list_selections(const std::string& image_key, int t_index, int z_index,
                                                     int c_index) {
    return _api_request("GET", "/me/selections" + scope_query(image_key, t_index, z_index, c_index));
}

nlohmann::json AccountAccessManager::create_selection(const nlohmann::json& selection) {
    return _api_request("POST", "/me/selections", selection);
}

nlohmann::json AccountAccessManager::update_selection(const std::string& selection_id, const nlohmann::json& updates) {
    return _api_request("PATCH", "/me/selections/" + checked_id(selection_id), updates);
}

// An empty id throws in checked_id() rather than sending DELETE to the bare /me/selections/ path.
nlohmann::json AccountAccessManager::delete_selection(const std::string& selection_id) {
    return _api_request("DELETE", "/me/selections/" + checked_id(selection_id));
}

}  // namespace lumenfield
