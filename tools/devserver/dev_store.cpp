/*
 * Stores the development server's data through one SQLite connection, which the constructor opens
 * and prepares and the destructor closes. Each data method of DevStore takes the mutex, prepares a
 * short-lived Stmt, binds, steps, and copies the results out before the lock is released. A
 * sign-in moves from pending to a decision to consumed, and conditions inside the UPDATE
 * statements guard each move, so callers learn the outcome from the changed-row count or by
 * reading the row again. SQL failures surface as std::runtime_error.
 */
#include "dev_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <stdexcept>

#include "services/json_limits.h"

namespace lumenfield::devserver {

namespace {

// Run at every opening. IF NOT EXISTS leaves existing tables as they are, so a column changed here
// does not reach an older database file. foreign_keys is a per-connection setting and must be
// switched on each time. Record ids are unique per kind across all accounts, not per account.
const char* SCHEMA = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS accounts (
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    full_name TEXT NOT NULL,
    first_name TEXT NOT NULL,
    created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sign_ins (
    session_id TEXT PRIMARY KEY,
    status TEXT NOT NULL,
    account_id INTEGER REFERENCES accounts(id),
    start_body TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    consumed INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tokens (
    token_hash TEXT PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS records (
    kind TEXT NOT NULL,
    id TEXT NOT NULL,
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    image_key TEXT NOT NULL,
    t_index INTEGER NOT NULL,
    z_index INTEGER NOT NULL,
    c_index INTEGER NOT NULL,
    body TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (kind, id));
CREATE INDEX IF NOT EXISTS records_scope ON records (kind, account_id, image_key, t_index, z_index, c_index);
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY,
    received_at INTEGER NOT NULL,
    account_id INTEGER,
    event_name TEXT NOT NULL,
    body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS support_requests (
    id INTEGER PRIMARY KEY,
    received_at INTEGER NOT NULL,
    account_id INTEGER,
    body TEXT NOT NULL);
)sql";

// A prepared statement that finalises itself.
class Stmt {
public:
    // The SQL text is needed only during this call, so callers may pass c_str() of a temporary
    // string. When preparation fails the destructor does not run, but SQLite leaves the statement
    // null then, so nothing leaks.
    Stmt(sqlite3* db, const char* sql) : _db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("SQL error: ") + sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(_stmt); }
    // A copy would finalise the same statement twice.
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Parameters count from 1, while result columns count from 0. SQLITE_TRANSIENT makes SQLite
    // copy the bytes, so a temporary such as the result of dump() may be gone by the time the
    // statement is stepped.
    Stmt& bind(int i, const std::string& v) {
        check(sqlite3_bind_text(_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Stmt& bind(int i, std::int64_t v) {
        check(sqlite3_bind_int64(_stmt, i, v));
        return *this;
    }
    // An empty optional is stored as NULL, which optional_integer() turns back into an empty
    // optional.
    Stmt& bind(int i, std::optional<std::int64_t> v) {
        check(v ? sqlite3_bind_int64(_stmt, i, *v) : sqlite3_bind_null(_stmt, i));
        return *this;
    }
    // true while there is a row.
    bool step() {
        int rc = sqlite3_step(_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("SQL error: ") + sqlite3_errmsg(_db));
    }
    // Steps to the end and ignores any rows; an INSERT, UPDATE or DELETE does its work in the
    // first step.
    void run() {
        while (step()) {
        }
    }
    // Copies the value, because SQLite's pointer dies with the next step or with the statement.
    // The text call comes before the byte count so that the count refers to the converted text.
    // NULL reads as an empty string.
    std::string text(int col) const {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(_stmt, col))) : std::string();
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(_stmt, col); }
    // integer() reads NULL as 0; this one keeps the two apart.
    std::optional<std::int64_t> optional_integer(int col) const {
        if (sqlite3_column_type(_stmt, col) == SQLITE_NULL) return std::nullopt;
        return sqlite3_column_int64(_stmt, col);
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw std::runtime_error(std::string("SQL error: ") + sqlite3_errmsg(_db));
    }
    // Borrowed from DevStore, which closes it; a Stmt must not outlive the store.
    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
};

// Builds a display name from the part before '@', or from the whole text when there is none.
// Separators become spaces and the letter after one is capitalised: "dev__team+qa@host" gives "Dev
// Team Qa". A part with nothing but separators gives "Developer".
std::string name_from_email(const std::string& email) {
    std::string local = email.substr(0, email.find('@'));
    std::string out;
    bool start = true;
    for (char c : local) {
        if (c == '.' || c == '_' || c == '-' || c == '+') {
            // Leading separators add nothing, and a run of them adds a single space.
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
            start = true;
            continue;
        }
        out.push_back(start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
        start = false;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out.empty() ? std::string("Developer") : out;
}

// Reads columns by position, so the order here must match RECORD_COLUMNS.
Record read_record(const Stmt& s) {
    Record r;
    r.id = s.text(0);
    r.account_id = s.integer(1);
    r.image_key = s.text(2);
    r.t_index = s.integer(3);
    r.z_index = s.integer(4);
    r.c_index = s.integer(5);
    const std::string text = s.text(6);
    // Text that fails the nesting check is never parsed. With exceptions off, malformed text
    // yields a discarded value; both cases end as an empty object, so one bad row does not fail a
    // whole list.
    r.body = json_nesting_exceeds(text) ? OrderedJson::object() : OrderedJson::parse(text, nullptr, false);
    if (r.body.is_discarded()) r.body = OrderedJson::object();
    return r;
}

constexpr const char* RECORD_COLUMNS = "id, account_id, image_key, t_index, z_index, c_index, body";

}  // namespace

// Whole seconds only, so rows made within the same second share a created_at; the record lists
// break such ties by rowid.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// 90061 gives "1970-01-02T01:01:01Z". gmtime_r fills the local tm, where gmtime would share a
// static one between threads.
std::string iso_time(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

namespace {

// The database holds account e-mails and token digests: owner-only. SQLite gives its -wal and
// -shm files the database file's mode, so creating that file first with 0600 covers all three;
// files left by an older run are tightened too.
void create_owner_only(const std::string& path) {
    if (path.empty() || path == ":memory:") return;
    // The mode given here applies only to a newly created file; the fchmod below covers one that
    // already exists.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        (void)::fchmod(fd, 0600);
        ::close(fd);
    }
    // Files that are not there make chmod fail, which is ignored.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) (void)::chmod((path + suffix).c_str(), 0600);
}

}  // namespace

DevStore::DevStore(const std::string& path) {
    // Must come before SQLite opens the file: SQLite would otherwise create it with its own
    // default mode, and closing a descriptor later would drop the POSIX locks this process holds
    // on the file.
    create_owner_only(path);
    if (sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed.
        // The message is copied first, and the close happens here because the destructor does not
        // run when a constructor throws.
        std::string message = _db ? sqlite3_errmsg(_db) : "out of memory";
        sqlite3_close(_db);
        _db = nullptr;
        throw std::runtime_error("Cannot open the database " + path + ": " + message);
    }
    // Waits up to five seconds for another connection's lock before reporting busy. Set before the
    // schema runs so that it applies there too.
    sqlite3_busy_timeout(_db, 5000);
    char* err = nullptr;
    // sqlite3_exec runs all the statements in the string, whereas a Stmt compiles just the first.
    // The error text is SQLite's allocation and is released with sqlite3_free once copied.
    if (sqlite3_exec(_db, SCHEMA, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = err ? err : "unknown error";
        sqlite3_free(err);
        sqlite3_close(_db);
        _db = nullptr;
        throw std::runtime_error("Cannot prepare the database " + path + ": " + message);
    }
}

// Statements are local to the methods and finalised by now; sqlite3_close refuses to close while
// any remain.
DevStore::~DevStore() { sqlite3_close(_db); }

// One lock spans lookup and insert, so two threads bringing the same new address cannot both miss
// it. Addresses are compared exactly, so a different letter case makes a separate account.
Account DevStore::find_or_create_account(const std::string& email) {
    std::lock_guard lock(_mutex);
    {
        // The inner block finalises this SELECT before the INSERT is prepared.
        Stmt s(_db, "SELECT id, email, full_name, first_name FROM accounts WHERE email = ?");
        s.bind(1, email);
        if (s.step()) return Account{s.integer(0), s.text(1), s.text(2), s.text(3)};
    }
    std::string full = name_from_email(email);
    // "Dev Team Qa" gives "Dev"; a name without a space is used whole.
    std::string first = full.substr(0, full.find(' '));
    Stmt s(_db, "INSERT INTO accounts (email, full_name, first_name, created_at) VALUES (?, ?, ?, ?)");
    s.bind(1, email).bind(2, full).bind(3, first).bind(4, now_seconds());
    s.run();
    // The last row id belongs to the connection, so it must be read under the same lock as the
    // insert.
    return Account{sqlite3_last_insert_rowid(_db), email, full, first};
}

std::optional<Account> DevStore::account(std::int64_t id) {
    std::lock_guard lock(_mutex);
    Stmt s(_db, "SELECT id, email, full_name, first_name FROM accounts WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return Account{s.integer(0), s.text(1), s.text(2), s.text(3)};
}

// account_id starts as NULL and consumed as 0. A session id already in the table breaks the
// primary key and throws.
void DevStore::create_sign_in(const std::string& session_id, const Json& start_body, std::int64_t expires_at) {
    std::lock_guard lock(_mutex);
    Stmt s(_db, "INSERT INTO sign_ins (session_id, status, start_body, created_at, expires_at) VALUES (?, 'pending', ?, ?, ?)");
    s.bind(1, session_id).bind(2, start_body.dump()).bind(3, now_seconds()).bind(4, expires_at);
    s.run();
}

// Returns the row whatever its status or age; comparing expires_at with the clock is left to the
// caller. code_challenge stays empty unless the stored start body is an object holding it as a
// string.
std::optional<SignIn> DevStore::sign_in(const std::string& session_id) {
    std::lock_guard lock(_mutex);
    Stmt s(_db, "SELECT session_id, status, account_id, expires_at, consumed, start_body FROM sign_ins WHERE session_id = ?");
    s.bind(1, session_id);
    if (!s.step()) return std::nullopt;
    SignIn found{s.text(0), s.text(1), s.optional_integer(2), s.integer(3), s.integer(4) != 0, {}};
    const Json start = Json::parse(s.text(5), nullptr, false);
    if (start.is_object())
        if (auto it = start.find("code_challenge"); it != start.end() && it->is_string()) found.code_challenge = *it;
    return found;
}

// Only a pending row changes, so the first decision stands. A later one, or an unknown session,
// changes nothing and is not reported.
void DevStore::decide_sign_in(const std::string& session_id, const std::string& status,
                              std::optional<std::int64_t> account_id) {
    std::lock_guard lock(_mutex);
    Stmt s(_db, "UPDATE sign_ins SET status = ?, account_id = ? WHERE session_id = ? AND status = 'pending'");
    s.bind(1, status).bind(2, account_id).bind(3, session_id);
    s.run();
}

// Check and mark happen in one UPDATE, so of several callers just one gets true. Unknown, pending
// and denied sessions also give false; expiry is not considered.
bool DevStore::consume_sign_in(const std::string& session_id) {
    std::lock_guard lock(_mutex);
    Stmt s(_db, "UPDATE sign_ins SET consumed = 1 WHERE session_id = ? AND status = 'completed' AND consumed = 0");
    s.bind(1, session_id);
    s.run();
    return sqlite3_changes(_db) == 1;
}

void DevStore::add_token(const std::string& token_hash, std::int64_t account_id, std::int64_t expires_at) {
    std::lock_guard lock(_mutex);
    Stmt s(_db, "INSERT INTO tokens (token_hash, account_id, created_at, expires_at) VALUES (?, ?, ?, ?)");
    s.bind(1, token_hash).bind(2, account_id).bind(3, now_seconds()).bind(4, expires_at);
    s.run();
}

// The expiry second itself is already too late: with expires_at 100 a token works at 99 but not at
// 100.
std::optional<std::int64_t> DevStore::token_account(const std::string& token_hash, std::int64_t now) {
    std::lock_guard lock(_mutex);
    Stmt s(_db, "SELECT account_id FROM tokens WHERE token_hash = ? AND revoked = 0 AND expires_at > ?");
    s.bind(1, token_hash).bind(2, now);
    if (!s.step()) return std::nullopt;
    return s.integer(0);
}

// Keeps the row and sets a flag. False means the digest is unknown or was already revoked.
bool DevStore::revoke_token(const std::string& token_hash) {
    std::lock_guard lock(_mutex);
    Stmt s(_db, "UPDATE tokens SET revoked = 1 WHERE token_hash = ? AND revoked = 0");
    s.bind(1, token_hash);
    s.run();
    return sqlite3_changes(_db) == 1;
}

// Runs one query per key, so results follow the order of image_keys, oldest first within each. A
// repeated key repeats its records; an empty list gives none.
std::vector<Record> DevStore::list_records(const std::string& kind, std::int64_t account_id,
                                           const std::vector<std::string>& image_keys, std::int64_t t,
                                           std::int64_t z, std::int64_t c) {
    std::lock_guard lock(_mutex);
    std::vector<Record> out;
    for (const auto& key : image_keys) {
        Stmt s(_db, (std::string("SELECT ") + RECORD_COLUMNS +
                     " FROM records WHERE kind = ? AND account_id = ? AND image_key = ? AND t_index = ? "
                     "AND z_index = ? AND c_index = ? ORDER BY created_at, rowid")
                        .c_str());
        s.bind(1, kind).bind(2, account_id).bind(3, key).bind(4, t).bind(5, z).bind(6, c);
        while (s.step()) out.push_back(read_record(s));
    }
    return out;
}

// Newest first, across all images. SQLite treats a negative limit as no limit.
std::vector<Record> DevStore::recent_records(const std::string& kind, std::int64_t account_id, int limit) {
    std::lock_guard lock(_mutex);
    std::vector<Record> out;
    Stmt s(_db, (std::string("SELECT ") + RECORD_COLUMNS +
                 " FROM records WHERE kind = ? AND account_id = ? ORDER BY created_at DESC, rowid DESC LIMIT ?")
                    .c_str());
    s.bind(1, kind).bind(2, account_id).bind(3, static_cast<std::int64_t>(limit));
    while (s.step()) out.push_back(read_record(s));
    return out;
}

std::int64_t DevStore::count_records(const std::string& kind, std::int64_t account_id) {
    std::lock_guard lock(_mutex);
    Stmt s(_db, "SELECT COUNT(*) FROM records WHERE kind = ? AND account_id = ?");
    s.bind(1, kind).bind(2, account_id);
    return s.step() ? s.integer(0) : 0;
}

// A record of another account looks the same as a missing one.
std::optional<Record> DevStore::record(const std::string& kind, std::int64_t account_id, const std::string& id) {
    std::lock_guard lock(_mutex);
    Stmt s(_db, (std::string("SELECT ") + RECORD_COLUMNS + " FROM records WHERE kind = ? AND account_id = ? AND id = ?")
                    .c_str());
    s.bind(1, kind).bind(2, account_id).bind(3, id);
    if (!s.step()) return std::nullopt;
    return read_record(s);
}

// created_at is set here, not taken from the caller. An id already used for this kind throws, even
// when another account holds it.
void DevStore::insert_record(const std::string& kind, const Record& r) {
    std::lock_guard lock(_mutex);
    Stmt s(_db,
           "INSERT INTO records (kind, id, account_id, image_key, t_index, z_index, c_index, body, created_at) "
           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, kind).bind(2, r.id).bind(3, r.account_id).bind(4, r.image_key).bind(5, r.t_index).bind(6, r.z_index);
    s.bind(7, r.c_index).bind(8, r.body.dump()).bind(9, now_seconds());
    s.run();
}

// kind, account and id select the row and cannot be changed. created_at is left alone, so an
// edited record keeps its place in the lists. No match means no change and no error.
void DevStore::update_record(const std::string& kind, const Record& r) {
    std::lock_guard lock(_mutex);
    Stmt s(_db,
           "UPDATE records SET image_key = ?, t_index = ?, z_index = ?, c_index = ?, body = ? "
           "WHERE kind = ? AND account_id = ? AND id = ?");
    s.bind(1, r.image_key).bind(2, r.t_index).bind(3, r.z_index).bind(4, r.c_index).bind(5, r.body.dump());
    s.bind(6, kind).bind(7, r.account_id).bind(8, r.id);
    s.run();
}

bool DevStore::delete_record(const std::string& kind, std::int64_t account_id, const std::string& id) {
    std::lock_guard lock(_mutex);
    Stmt s(_db, "DELETE FROM records WHERE kind = ? AND account_id = ? AND id = ?");
    s.bind(1, kind).bind(2, account_id).bind(3, id);
    s.run();
    return sqlite3_changes(_db) == 1;
}

// The events table has no foreign key, so an event is accepted without an account. Returns the new
// row's id.
std::int64_t DevStore::add_event(std::optional<std::int64_t> account_id, const std::string& event_name,
                                 const std::string& body) {
    std::lock_guard lock(_mutex);
    Stmt s(_db, "INSERT INTO events (received_at, account_id, event_name, body) VALUES (?, ?, ?, ?)");
    s.bind(1, now_seconds()).bind(2, account_id).bind(3, event_name).bind(4, body);
    s.run();
    return sqlite3_last_insert_rowid(_db);
}

std::int64_t DevStore::add_support_request(std::optional<std::int64_t> account_id, const std::string& body) {
    std::lock_guard lock(_mutex);
    Stmt s(_db, "INSERT INTO support_requests (received_at, account_id, body) VALUES (?, ?, ?)");
    s.bind(1, now_seconds()).bind(2, account_id).bind(3, body);
    s.run();
    return sqlite3_last_insert_rowid(_db);
}

// Loads the whole table, in order of insertion.
std::vector<DevStore::Stored> DevStore::events() {
    std::lock_guard lock(_mutex);
    std::vector<Stored> out;
    Stmt s(_db, "SELECT id, received_at, account_id, event_name, body FROM events ORDER BY id");
    while (s.step()) out.push_back(Stored{s.integer(0), iso_time(s.integer(1)), s.optional_integer(2), s.text(3), s.text(4)});
    return out;
}

// This table has no event name, so that field stays empty.
std::vector<DevStore::Stored> DevStore::support_requests() {
    std::lock_guard lock(_mutex);
    std::vector<Stored> out;
    Stmt s(_db, "SELECT id, received_at, account_id, body FROM support_requests ORDER BY id");
    while (s.step()) out.push_back(Stored{s.integer(0), iso_time(s.integer(1)), s.optional_integer(2), {}, s.text(3)});
    return out;
}

}  // namespace lumenfield::devserver
