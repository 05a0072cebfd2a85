#pragma once
// The development server's records in one SQLite database: accounts, desktop sign-ins, app tokens
// (kept only as SHA-256 digests), annotations and selections, events and support requests.
// Every statement binds its values; nothing from a request is ever spliced into SQL text.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace lumenfield::devserver {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct Account {
    std::int64_t id = 0;
    std::string email;
    std::string full_name;
    std::string first_name;
};

struct SignIn {
    std::string session_id;
    std::string status;  // pending, completed, denied
    std::optional<std::int64_t> account_id;
    std::int64_t expires_at = 0;  // seconds since the epoch
    bool consumed = false;
    std::string code_challenge;  // from the start request: the poll must bring its verifier
};

// One annotation or selection with the columns it is filtered by.
struct Record {
    std::string id;
    std::int64_t account_id = 0;
    std::string image_key;
    std::int64_t t_index = 0, z_index = 0, c_index = 0;
    OrderedJson body;
};

class DevStore {
public:
    explicit DevStore(const std::string& path);  // ":memory:" for a throw-away store
    ~DevStore();
    DevStore(const DevStore&) = delete;
    DevStore& operator=(const DevStore&) = delete;

    Account find_or_create_account(const std::string& email);
    std::optional<Account> account(std::int64_t id);

    void create_sign_in(const std::string& session_id, const Json& start_body, std::int64_t expires_at);
    std::optional<SignIn> sign_in(const std::string& session_id);
    void decide_sign_in(const std::string& session_id, const std::string& status,
                        std::optional<std::int64_t> account_id);
    // Marks a completed sign-in as handed out; false when it already was.
    bool consume_sign_in(const std::string& session_id);

    void add_token(const std::string& token_hash, std::int64_t account_id, std::int64_t expires_at);
    // The account of a live (unrevoked, unexpired) token digest.
    std::optional<std::int64_t> token_account(const std::string& token_hash, std::int64_t now);
    bool revoke_token(const std::string& token_hash);

    // kind: "annotation" or "selection".
    std::vector<Record> list_records(const std::string& kind, std::int64_t account_id,
                                     const std::vector<std::string>& image_keys, std::int64_t t,
                                     std::int64_t z, std::int64_t c);
    std::vector<Record> recent_records(const std::string& kind, std::int64_t account_id, int limit);
    std::int64_t count_records(const std::string& kind, std::int64_t account_id);
    std::optional<Record> record(const std::string& kind, std::int64_t account_id, const std::string& id);
    void insert_record(const std::string& kind, const Record& record);
    void update_record(const std::string& kind, const Record& record);
    bool delete_record(const std::string& kind, std::int64_t account_id, const std::string& id);

    // Events and support requests are kept as received.
    std::int64_t add_event(std::optional<std::int64_t> account_id, const std::string& event_name,
                           const std::string& body);
    std::int64_t add_support_request(std::optional<std::int64_t> account_id, const std::string& body);
    struct Stored {
        std::int64_t id = 0;
        std::string received_at;
        std::optional<std::int64_t> account_id;
        std::string event_name;
        std::string body;
    };
    std::vector<Stored> events();
    std::vector<Stored> support_requests();

private:
    sqlite3* _db = nullptr;
    std::mutex _mutex;
};

// Seconds since the epoch and the ISO 8601 UTC form the service uses.
std::int64_t now_seconds();
std::string iso_time(std::int64_t seconds);

}  // namespace lumenfield::devserver
