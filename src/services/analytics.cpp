/*
 * Turns named app events into JSON bodies and posts them in the background, so a caller never
 * waits for the network or sees a failure. init stores the machine, version and session data that
 * every event carries, and until it has run track drops what it is given. track merges and
 * sanitises the properties, then puts the body in a queue, or in a per-name waiting slot for
 * events that come in bursts. Detached sender threads empty both, sharing one mutex-guarded State.
 * The remaining functions build property sets for errors and opened files, and keep a stable
 * machine id in the config folder.
 */
#include "services/analytics.h"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <typeinfo>

#if defined(__GNUC__) || defined(__clang__)
#include <cxxabi.h>
#endif
#if defined(__APPLE__)
#include <ifaddrs.h>
#include <net/if_dl.h>
#endif

#include "services/account_session.h"
#include "services/app_paths.h"
#include "services/digest.h"
#include "services/http_client.h"
#include "services/service_api.h"

namespace lumenfield::analytics {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------------------------------------
// UTF-8

// Decodes UTF-8, turning every invalid byte into U+FFFD so the result can always be written as
// JSON.
std::u32string decode_utf8(std::string_view s) {
    // A sequence counts as valid only if the lead byte, the continuation bytes and the resulting
    // value all pass. The bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9, a single code point.
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp = 0;
        std::size_t len = 0;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xe0) == 0xc0) {
            cp = c & 0x1f;
            len = 2;
        } else if ((c & 0xf0) == 0xe0) {
            cp = c & 0x0f;
            len = 3;
        } else if ((c & 0xf8) == 0xf0) {
            cp = c & 0x07;
            len = 4;
        }
        // A length of 0 means the byte cannot start a sequence. The size test comes before the
        // loop below, so a sequence cut off by the end of the text is never read past it.
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) ok = false;
            else cp = (cp << 6) | (cc & 0x3f);
        }
        if (ok) {
            // Rejects values written with more bytes than they need, such as C0 80 for 0, along
            // with surrogates and values above the Unicode range. The table is indexed by sequence
            // length.
            static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < min_for_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) ok = false;
        }
        if (!ok) {
            out.push_back(0xfffd);
            // Step over one byte only, so a valid character right after a broken lead byte is
            // still decoded. ED A0 80, an encoded surrogate, therefore gives three U+FFFD.
            i += 1;
        } else {
            out.push_back(cp);
            i += len;
        }
    }
    return out;
}

// Does no checking of its own: it relies on code points that decode_utf8 has already validated.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
std::string encode_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Text rule: e-mail addresses and user paths are redacted, long texts cut.

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_'; }
// Wider than is_word: the punctuation allowed here may appear in a local part but does not count
// as a word character when contains_email looks for a boundary.
bool is_local_char(char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_domain_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '.' || c == '-'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// local@domain.tld with word boundaries at both ends, as an address pattern would find it.
bool contains_email(std::string_view s) {
    const std::size_t n = s.size();
    for (std::size_t at = s.find('@'); at != std::string_view::npos; at = s.find('@', at + 1)) {
        if (at == 0) continue;
        // Local part: a run of local characters ending just before "@" whose start (some
        // position in the run) lies on a word boundary.
        std::size_t b = at;
        while (b > 0 && is_local_char(s[b - 1])) --b;
        if (b == at) continue;
        bool boundary = false;
        for (std::size_t start = b; start < at && !boundary; ++start) {
            bool before = start > 0 && is_word(s[start - 1]);
            boundary = before != is_word(s[start]);
        }
        if (!boundary) continue;
        // Domain: domain characters, a full stop, two or more letters ending on a word boundary.
        std::size_t e = at + 1;
        while (e < n && is_domain_char(s[e])) ++e;
        // Starts at at + 2 so that at least one character stands between "@" and the full stop.
        // Each full stop in the run is tried, because an early one may be followed by too few
        // letters while a later one fits.
        for (std::size_t dot = at + 2; dot < e; ++dot) {
            if (s[dot] != '.') continue;
            std::size_t r = dot + 1;
            while (r < n && is_ascii_alpha(s[r])) ++r;
            if (r - dot - 1 >= 2 && (r == n || !is_word(s[r]))) return true;
        }
    }
    return false;
}

bool is_windows_name_char(char c) {
    return c != '\\' && c != '/' && c != ':' && c != '*' && c != '?' && c != '"' && c != '<' && c != '>' &&
           c != '|' && c != '\r' && c != '\n';
}

// X:\folder\ with at least one folder name.
bool contains_windows_path(std::string_view s) {
    // In "C:\data\x" the name runs from 3 to 6 and the backslash at 7 completes the match. The
    // bound i + 3 < size keeps the reads of the three prefix characters in range.
    for (std::size_t i = 0; i + 3 < s.size(); ++i) {
        if (!is_ascii_alpha(s[i]) || s[i + 1] != ':' || s[i + 2] != '\\') continue;
        std::size_t j = i + 3;
        while (j < s.size() && is_windows_name_char(s[j])) ++j;
        if (j > i + 3 && j < s.size() && s[j] == '\\') return true;
    }
    return false;
}

// /Users/<name>/<something> or /home/<name>/<something>.
bool contains_home_path(std::string_view s) {
    // In "/home/ab/x" the name is "ab", the slash after it is at 8 and the "x" at 9 completes the
    // match. An empty name or one ended by white space does not count, and the search goes on from
    // the next position.
    for (std::string_view prefix : {std::string_view("/Users/"), std::string_view("/home/")}) {
        for (std::size_t p = s.find(prefix); p != std::string_view::npos; p = s.find(prefix, p + 1)) {
            std::size_t j = p + prefix.size();
            std::size_t name_start = j;
            while (j < s.size() && s[j] != '/' && !is_space(s[j])) ++j;
            if (j == name_start || j >= s.size() || s[j] != '/') continue;
            if (j + 1 < s.size() && !is_space(s[j + 1])) return true;
        }
    }
    return false;
}

// The limit counts code points, not bytes, so a cut never splits a character. The three dots are
// part of the limit: a text that is too long ends up at exactly MAX_TEXT_LENGTH.
std::string truncate_text(std::string_view text) {
    std::u32string cps = decode_utf8(text);
    if (cps.size() > MAX_TEXT_LENGTH) {
        cps.resize(MAX_TEXT_LENGTH - 3);
        cps += U"...";
    }
    return encode_utf8(cps);
}

// ---------------------------------------------------------------------------------------------
// Sanitiser

constexpr std::array<std::string_view, 29> SENSITIVE_KEY_PARTS = {
    "email",    "full_name", "first_name", "last_name", "payment",       "card",         "password",
    "secret",   "token",     "authorization", "bearer", "patient",       "mrn",          "dob",
    "file_name", "filename", "file_path",  "filepath",  "absolute_path", "source_url",   "download_url",
    "page_url", "url",       "referrer",   "referer",   "user_agent",    "client_user_agent", "stack",
    "traceback"};

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Declared ahead because sanitize_map and sanitize_value call each other for nested data.
Json sanitize_value(const Json& value, int depth);

// Filters by the original key, then stores under the cleaned one. Two keys that clean to the same
// name, such as "a b" and "a_b", share one entry and the later value wins.
Json sanitize_map(const Json& map, int depth) {
    Json out = Json::object();
    std::size_t examined = 0;
    for (auto it = map.begin(); it != map.end(); ++it) {
        // Counts every entry looked at, including those dropped below, so the cap bounds the work
        // on a huge map and not just the size of the result.
        if (++examined > MAX_MAP_ENTRIES) break;
        const std::string& key = it.key();
        if (is_sensitive_key(key)) continue;
        std::string safe = safe_key(key);
        if (safe.empty()) continue;
        out[safe] = sanitize_value(it.value(), depth + 1);
    }
    return out;
}

// Numbers, booleans and null pass unchanged and strings go through sanitize_text. Containers
// recurse with depth + 1 and are replaced by "..." once depth reaches MAX_DEPTH, which also bounds
// the recursion. The top-level property map is depth 0, so its direct values are checked at depth
// 1.
Json sanitize_value(const Json& value, int depth) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::boolean:
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return value;
        case Json::value_t::string:
            return sanitize_text(value.get_ref<const std::string&>());
        case Json::value_t::object:
            if (depth >= MAX_DEPTH) return "...";
            return sanitize_map(value, depth);
        case Json::value_t::array: {
            if (depth >= MAX_DEPTH) return "...";
            Json out = Json::array();
            std::size_t kept = 0;
            for (const auto& item : value) {
                if (kept++ >= MAX_LIST_ITEMS) break;
                out.push_back(sanitize_value(item, depth + 1));
            }
            return out;
        }
        default:
            // Anything else (binary data) goes as its text form.
            return truncate_text(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

// ---------------------------------------------------------------------------------------------
// Module state. Created on first use and never destroyed, so late calls from other threads
// while the process exits find it intact.

struct QueuedEvent {
    // The address and the finished body travel together, so a later init does not alter events
    // already waiting, and a sender needs no access to the caller's data.
    std::string url;
    std::string body;
};

struct PendingEvent {
    // Steady clock time, so that a change of the system clock neither delays nor hastens the
    // event.
    Clock::time_point due;
    QueuedEvent event;
};

// The mutex guards every other member. Senders sleep on wake and must look at queue and pending
// again whenever they come back from it.
struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool initialized = false;
    Json context = Json::object();
    Json base_properties = Json::object();
    std::string events_url;
    std::map<std::string, PendingEvent> pending;  // debounced, by event name
    std::deque<QueuedEvent> queue;
    // Number of senders started. It never goes down, because sender_loop does not return.
    int workers = 0;
};

// With two senders a slow request holds up only one of them. It also means that events may reach
// the server in a different order than they were tracked.
constexpr int SENDER_THREADS = 2;

State& state() {
    static State* s = new State();
    return *s;
}

// Sends one event with the sender's own client. It must be called without the state lock, since a
// request can last up to the total timeout and track would block for that long.
void send_event(HttpClient& client, const QueuedEvent& event) {
    try {
        HttpRequest request = HttpRequest::make("POST", event.url);
        request.with_timeout(Milliseconds(SEND_TIMEOUT_MS));
        request.total_timeout = Milliseconds(2 * SEND_TIMEOUT_MS);
        request.body = event.body;
        request.headers.set("Content-Type", "application/json");
        // Read here, off the caller's thread: the token only while someone is signed in.
        request.headers.merge(get_account_auth_headers());
        request.max_body_bytes = 64 * 1024;
        // The result is ignored: an event that fails or is refused is gone, as it has already left
        // the queue.
        client.send(request);
    } catch (...) {
        // Telemetry failures are never reported.
    }
}

// Body of each sender thread. Under the lock it moves due events into the queue, sleeps while
// there is nothing to send and takes one event; it then releases the lock and sends.
void sender_loop() {
    State& s = state();
    std::unique_ptr<HttpClient> client;
    for (;;) {
        QueuedEvent next;
        {
            std::unique_lock lock(s.mutex);
            for (;;) {
                auto now = Clock::now();
                // Both senders may do this scan; the lock and the erase make sure an event moves
                // only once. A due event that finds the queue full is erased as well and so is
                // lost.
                for (auto it = s.pending.begin(); it != s.pending.end();) {
                    if (it->second.due <= now) {
                        if (s.queue.size() < MAX_QUEUED_EVENTS) s.queue.push_back(std::move(it->second.event));
                        it = s.pending.erase(it);
                    } else {
                        ++it;
                    }
                }
                if (!s.queue.empty()) break;
                // Waiting without a predicate is fine here because the loop starts over after each
                // wake-up, spurious or not. With events pending, the sleep lasts no longer than
                // the earliest due time.
                if (s.pending.empty()) {
                    s.wake.wait(lock);
                } else {
                    auto earliest = std::min_element(s.pending.begin(), s.pending.end(), [](const auto& a, const auto& b) {
                                        return a.second.due < b.second.due;
                                    })->second.due;
                    s.wake.wait_until(lock, earliest);
                }
            }
            next = std::move(s.queue.front());
            s.queue.pop_front();
        }
        try {
            // The client is created on the first event and then kept for this thread. send_event
            // swallows its own failures, so the catch below is reached when creating the client
            // throws; that event is dropped and the next one tries again.
            if (!client) client = std::make_unique<HttpClient>();
            send_event(*client, next);
        } catch (...) {
            client.reset();
        }
    }
}

// Starts the sender threads on first need; called with the lock held.
void ensure_senders(State& s) {
    // If a thread cannot be started, the count stays as it is and the next track call tries again;
    // events stay queued until then. A new thread blocks on the mutex until the caller releases
    // it.
    while (s.workers < SENDER_THREADS) {
        try {
            std::thread(sender_loop).detach();
            ++s.workers;
        } catch (...) {
            return;
        }
    }
}

std::string tiff_library_version() {
    const char* v = TIFFGetVersion();
    if (!v) return {};
    std::string text(v);
    auto pos = text.find("Version ");
    if (pos == std::string::npos) return {};
    pos += 8;
    auto end = text.find_first_of(" \n\r", pos);
    return text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// Clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
// GCC.
std::string runtime_version() {
    std::string compiler;
#if defined(__clang__)
    compiler = "Clang " __clang_version__;
#elif defined(__GNUC__)
    compiler = "GCC " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
               std::to_string(__GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
    compiler = "MSVC " + std::to_string(_MSC_VER);
#endif
    std::string out = "C++ " + std::to_string(__cplusplus);
    if (!compiler.empty()) out += " (" + compiler + ")";
    return out;
}

// typeid on the reference gives the thrown object's real class, not std::exception, because the
// type is polymorphic.
std::string exception_class_name(const std::exception& e) {
    std::string name = typeid(e).name();
#if defined(__GNUC__) || defined(__clang__)
    int status = 0;
    // The demangled buffer comes from malloc, so it is copied into name and then freed here. On
    // failure it is null, which free accepts, and the raw name stays in use.
    char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled) name = demangled;
    std::free(demangled);
#endif
    // Drop ABI tags and namespaces: "lumenfield::ImageLoadError" -> "ImageLoadError".
    for (auto tag = name.find("[abi:"); tag != std::string::npos; tag = name.find("[abi:")) {
        auto close = name.find(']', tag);
        name.erase(tag, close == std::string::npos ? std::string::npos : close - tag + 1);
    }
    // Only a "::" outside angle brackets moves the start, so "ns::Box<a::b>" gives "Box<a::b>" and
    // not "b>".
    int angle = 0;
    std::size_t last = 0;
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        if (name[i] == '<') ++angle;
        else if (name[i] == '>') --angle;
        else if (angle == 0 && name[i] == ':' && name[i + 1] == ':') last = i + 2;
    }
    return name.substr(last);
}

// os.path.splitext-like extension of the last path component, lower-cased ("" when none).
std::string extension_of(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Leading full stops belong to the name, so ".config" has no extension, and neither has a name
    // that ends in a full stop. "scan.ome.TIF" gives ".tif", from the last full stop alone.
    std::size_t lead = 0;
    while (lead < base.size() && base[lead] == '.') ++lead;
    auto dot = base.rfind('.');
    if (dot == std::string_view::npos || dot < lead || dot + 1 == base.size()) return {};
    return to_lower_ascii(base.substr(dot));
}

// ---------------------------------------------------------------------------------------------
// Device identifier

constexpr const char* MACHINE_ID_FILE = "machine-id.json";

// Accepts 32 lower-case hex digits. Both ways of making an id must yield this form, or the stored
// copy would be ignored on the next run.
bool is_machine_id(const std::string& s) {
    return s.size() == 32 &&
           std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); });
}

// Reads exactly 12 hex digits, most significant first, and skips separators and white space. The
// first octet ends up in bits 40 to 47, which the bit tests in hardware_address depend on. Longer
// addresses, as some interface types have, are refused.
std::optional<std::uint64_t> parse_mac(std::string_view text) {
    std::uint64_t value = 0;
    int digits = 0;
    for (char c : text) {
        if (c == ':' || c == '-') continue;
        int v;
        if (is_ascii_digit(c)) v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (is_space(c)) continue;
        else return std::nullopt;
        value = (value << 4) | static_cast<std::uint64_t>(v);
        if (++digits > 12) return std::nullopt;
    }
    if (digits != 12) return std::nullopt;
    return value;
}

// A hardware address of a network interface, preferring universally administered ones.
std::optional<std::uint64_t> hardware_address() {
    // Candidates are gathered per platform and judged together at the end. On a platform with
    // neither branch the list stays empty and the caller falls back to a random node.
    std::vector<std::uint64_t> found;
#if defined(__linux__)
    std::error_code ec;
    std::vector<fs::path> interfaces;
    for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) interfaces.push_back(entry.path());
    // Sorted because directory order is not fixed, and another order could pick another interface
    // and so give another id.
    std::sort(interfaces.begin(), interfaces.end());
    for (const auto& dir : interfaces) {
        std::ifstream f(dir / "address");
        std::string line;
        if (!f || !std::getline(f, line)) continue;
        if (auto mac = parse_mac(line)) found.push_back(*mac);
    }
#elif defined(__APPLE__)
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* p = list; p; p = p->ifa_next) {
            if (!p->ifa_addr || p->ifa_addr->sa_family != AF_LINK) continue;
            auto* sdl = reinterpret_cast<sockaddr_dl*>(p->ifa_addr);
            if (sdl->sdl_alen != 6) continue;
            auto* bytes = reinterpret_cast<const unsigned char*>(LLADDR(sdl));
            std::uint64_t v = 0;
            for (int i = 0; i < 6; ++i) v = (v << 8) | bytes[i];
            found.push_back(v);
        }
        freeifaddrs(list);
    }
#endif
    // The two low bits of the first octet: bit 40 marks a group address, bit 41 one assigned
    // locally. For 02:00:00:00:00:01 bit 41 is set, so it is taken only in the second pass, when
    // no universal address was found.
    constexpr std::uint64_t multicast_bit = 1ull << 40, local_bit = 1ull << 41;
    for (bool universal_only : {true, false}) {
        for (std::uint64_t mac : found) {
            if (mac == 0 || (mac & multicast_bit)) continue;
            if (universal_only && (mac & local_bit)) continue;
            return mac;
        }
    }
    return std::nullopt;
}

std::string compute_machine_id() {
    std::uint64_t node;
    if (auto mac = hardware_address()) {
        node = *mac;
    } else {
        // No readable hardware address: a random node marked as such by the multicast bit.
        node = (random_u64() & 0xffffffffffffull) | (1ull << 40);
    }
    // Hashed so that the id does not show the host name or hardware address directly. A change in
    // any of the three parts gives another id, which is why get_machine_id prefers the stored one.
    std::string text = host_name() + "-" + machine_arch() + "-" + std::to_string(node);
    return sha256_hex(text).substr(0, 32);
}

std::string read_stored_machine_id(const fs::path& file) {
    std::error_code ec;
    // On an error file_size returns the largest possible value, so an unreadable size also ends
    // here. An empty result tells the caller that there is no usable stored id.
    if (file.empty() || !fs::is_regular_file(file, ec) || fs::file_size(file, ec) > 64 * 1024) return {};
    std::ifstream f(file, std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return {};
    auto it = doc.find("machine_id");
    if (it == doc.end() || !it->is_string()) return {};
    std::string id = it->get<std::string>();
    return is_machine_id(id) ? id : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public operations

bool is_debounced_event(std::string_view name) {
    // Each name has its own slot in State::pending, so a burst of zooms does not push out a
    // waiting channel change. The comparison is exact, including letter case.
    return name == "zoom" || name == "navigate_z" || name == "navigate_channel";
}

bool is_sensitive_key(std::string_view key) {
    // This key contains "stack" and would be dropped by the test below, yet it holds only the hash
    // that report_error makes.
    if (key == "stack_hash") return false;
    std::string k = to_lower_ascii(key);
    // Matches anywhere in the key: "Patient_ID" is caught, but so is "discard_count", through
    // "card". Check a new property name against the list, or it will be missing from events
    // without notice.
    return std::any_of(SENSITIVE_KEY_PARTS.begin(), SENSITIVE_KEY_PARTS.end(),
                       [&](std::string_view part) { return k.find(part) != std::string::npos; });
}

std::string safe_key(std::string_view key) {
    std::u32string cps = decode_utf8(key);
    std::string out;
    out.reserve(cps.size());
    for (char32_t c : cps) {
        // The range test must come before the casts: narrowed to a char, U+0141 would become 0x41
        // and pass as "A". Each rejected code point gives one underscore, so " µm size " becomes
        // "__m_size_" and, once trimmed, "m_size".
        bool keep = c < 0x80 && (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c == '_');
        out.push_back(keep ? static_cast<char>(c) : '_');
    }
    auto b = out.find_first_not_of('_');
    if (b == std::string::npos) return {};
    auto e = out.find_last_not_of('_');
    out = out.substr(b, e - b + 1);
    if (out.size() > MAX_KEY_LENGTH) out.resize(MAX_KEY_LENGTH);
    return out;
}

std::string sanitize_text(std::string_view text) {
    // The checks see the text before it is cut, so a match lying across the cut is still found.
    // One match replaces the whole text.
    if (contains_email(text) || contains_windows_path(text) || contains_home_path(text)) return "[redacted]";
    return truncate_text(text);
}

Properties sanitize_properties(const Properties& properties) {
    try {
        if (!properties.is_object()) return Properties::object();
        return sanitize_map(properties, 0);
    } catch (...) {
        return Properties::object();
    }
}

void init(const std::string& machine_id, const std::string& app_version, const Properties& extra_base_properties) {
    try {
        Json context = Json::object();
        context["machine_id"] = machine_id;
        context["app_version"] = app_version;
        context["os"] = os_name();

        Json base = Json::object();
        // A lookup that throws gives an empty string for its field instead of abandoning the whole
        // init.
        auto guarded = [](auto fn) -> std::string {
            try {
                return fn();
            } catch (...) {
                return {};
            }
        };
        base["session_id"] = guarded([] { return uuid4_hex(); });
        base["os_version"] = guarded([] { return os_version(); });
        base["arch"] = guarded([] { return machine_arch(); });
        base["packaged"] = is_packaged_build();
        base["qt_version"] = "";
        base["runtime_version"] = guarded([] { return runtime_version(); });
        base["libtiff_version"] = guarded([] { return tiff_library_version(); });
        if (extra_base_properties.is_object())
            for (auto it = extra_base_properties.begin(); it != extra_base_properties.end(); ++it)
                base[it.key()] = it.value();
        base = sanitize_properties(base);

        std::string url = service_api::api_url("/events");

        // Everything that can fail is done before the lock is taken. After an exception above, the
        // earlier state is untouched, and other threads never see half of a new one.
        State& s = state();
        std::lock_guard lock(s.mutex);
        s.context = std::move(context);
        s.base_properties = std::move(base);
        s.events_url = std::move(url);
        s.initialized = true;
    } catch (...) {
    }
}

// The context fields form the top level of the body, next to event_name and properties. An empty
// object means "not initialised" or "failed", and track takes it as a sign to send nothing.
nlohmann::ordered_json build_event_body(std::string_view event_name, const Properties& properties) {
    try {
        State& s = state();
        Json context, base;
        {
            // Copies the shared data and releases the lock at once, so that merging and sanitising
            // do not hold up the senders.
            std::lock_guard lock(s.mutex);
            if (!s.initialized) return Json::object();
            context = s.context;
            base = s.base_properties;
        }
        // An event's own property replaces the base property of the same name for this event only.
        // Base entries come first in the merged map and so use up part of the MAX_MAP_ENTRIES
        // limit.
        Json merged = base;
        if (properties.is_object())
            for (auto it = properties.begin(); it != properties.end(); ++it) merged[it.key()] = it.value();
        Json body = context;
        body["event_name"] = sanitize_text(event_name);
        body["properties"] = sanitize_properties(merged);
        return body;
    } catch (...) {
        return Json::object();
    }
}

void track(std::string_view event_name, const Properties& properties) {
    try {
        State& s = state();
        std::string url;
        {
            // This scope has to close before build_event_body runs: that function locks the same
            // mutex, which is not recursive.
            std::lock_guard lock(s.mutex);
            if (!s.initialized || s.events_url.empty()) return;
            url = s.events_url;
        }
        Json body = build_event_body(event_name, properties);
        if (body.empty()) return;
        // Serialised on the caller's thread. Invalid UTF-8, which may still sit in the context
        // strings, is replaced instead of making dump throw.
        QueuedEvent event{std::move(url), body.dump(-1, ' ', false, Json::error_handler_t::replace)};

        std::lock_guard lock(s.mutex);
        // Each call replaces the waiting event and moves its due time. Zooms at 0, 100 and 200 ms
        // are sent once, with the last properties, one delay after 200 ms.
        if (is_debounced_event(event_name)) {
            // A burst sends only its last event, one delay after the last call.
            s.pending[std::string(event_name)] =
                PendingEvent{Clock::now() + Milliseconds(DEBOUNCE_DELAY_MS), std::move(event)};
        } else {
            // A full queue drops the new event and keeps the older ones, so memory stays bounded
            // while the network is down.
            if (s.queue.size() >= MAX_QUEUED_EVENTS) return;
            s.queue.push_back(std::move(event));
        }
        ensure_senders(s);
        // Sleeping senders must also wake for a debounced event, because its due time may be
        // earlier than the one they are waiting for.
        s.wake.notify_all();
    } catch (...) {
    }
}

void report_error(std::string_view error_type, const std::exception* exception, std::string_view message,
                  const Properties& context, bool handled, bool fatal, std::string_view stack) {
    try {
        // Starts from the caller's context, so the fields set below replace entries of the same
        // name in it.
        Json props = context.is_object() ? context : Json::object();
        props["error_type"] = std::string(error_type);
        props["handled"] = handled;
        props["fatal"] = fatal;
        if (!message.empty()) props["message"] = truncate_text(message);
        if (exception) {
            props["exception_class"] = exception_class_name(*exception);
            // The exception's own text is used only when the caller gave no message.
            if (message.empty()) props["message"] = truncate_text(exception->what());
            // C++ exceptions carry no stack trace of their own; only a given stack text is hashed.
        }
        // The first 16 hex digits are enough to group equal stacks, while the stack text itself
        // stays out of the event.
        if (!stack.empty()) props["stack_hash"] = sha256_hex(stack).substr(0, 16);
        track("error", props);
    } catch (...) {
    }
}

Properties describe_file(const fs::path& file_path, const std::string& loader_name) {
    // Filled step by step: whatever was found before a failure is still returned, down to the
    // loader name alone. An empty file gives its size but no magic_bytes.
    Json out = Json::object();
    try {
        if (!loader_name.empty()) out["loader"] = loader_name;
        std::error_code ec;
        if (file_path.empty() || !fs::is_regular_file(file_path, ec)) return out;
        std::ifstream f(file_path, std::ios::binary);
        if (!f) return out;
        auto size = fs::file_size(file_path, ec);
        if (ec) return out;
        out["file_size_bytes"] = static_cast<std::uint64_t>(size);
        char buf[FILE_SIGNATURE_BYTES];
        f.read(buf, sizeof buf);
        // A file shorter than the buffer yields fewer bytes, so the loop goes by the count
        // actually read. A file starting 49 49 2A 00 gives text starting "49492A00".
        auto got = static_cast<std::size_t>(f.gcount());
        if (got > 0) {
            static constexpr char digits[] = "0123456789ABCDEF";
            std::string hex;
            for (std::size_t i = 0; i < got; ++i) {
                hex.push_back(digits[static_cast<unsigned char>(buf[i]) >> 4]);
                hex.push_back(digits[static_cast<unsigned char>(buf[i]) & 0x0f]);
            }
            out["magic_bytes"] = hex;
        }
    } catch (...) {
    }
    return out;
}

Properties remote_event_context(const std::string& source_url) {
    // Splits the URL by hand and keeps only scheme, host and extension. Path, query, user
    // information and port are cut off and do not reach the result.
    std::string scheme, host, path;
    std::string_view rest(source_url);
    // scheme ":" per the generic syntax; only then may "//" introduce an authority.
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0]) &&
        std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon),
                    [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; })) {
        scheme = to_lower_ascii(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        // The last "@" ends the user information, which may itself contain one in malformed input.
        auto at = authority.rfind('@');
        if (at != std::string_view::npos) authority.remove_prefix(at + 1);
        if (!authority.empty() && authority[0] == '[') {
            // A bracketed IPv6 host contains colons, so it is cut at the bracket and not at the
            // first colon as in the other branch.
            auto close = authority.find(']');
            host = std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        } else {
            host = std::string(authority.substr(0, authority.find(':')));
        }
        host = to_lower_ascii(host);
    }
    path = std::string(rest.substr(0, rest.find_first_of("?#")));

    Json out = Json::object();
    out["remote_host"] = host;
    out["remote_scheme"] = scheme;
    out["format"] = extension_of(path);
    return out;
}

Properties load_file_event_context(const fs::path& file_path, const std::string& source_url,
                                   const std::string& loader_name) {
    Json out = Json::object();
    try {
        out["format"] = extension_of(file_path.string());
        out["file_source"] = source_url.empty() ? "local" : "remote";
        Json described = describe_file(file_path, loader_name);
        // Later sources overwrite earlier ones: for a remote file, the format taken from the URL
        // replaces the one taken from the local path.
        for (auto it = described.begin(); it != described.end(); ++it) out[it.key()] = it.value();
        if (!source_url.empty()) {
            Json remote = remote_event_context(source_url);
            for (auto it = remote.begin(); it != remote.end(); ++it) out[it.key()] = it.value();
        }
    } catch (...) {
    }
    return out;
}

Properties display_name_event_context(const std::string& display_name, const std::string& source_url) {
    // Works from the name alone and opens no file, so size and magic bytes are absent.
    Json out = Json::object();
    try {
        out["format"] = extension_of(display_name);
        out["file_source"] = source_url.empty() ? "local" : "remote";
        if (!source_url.empty()) {
            Json remote = remote_event_context(source_url);
            for (auto it = remote.begin(); it != remote.end(); ++it) out[it.key()] = it.value();
        }
    } catch (...) {
    }
    return out;
}

std::string get_machine_id() {
    static std::mutex mutex;
    static std::string unstored;  // this run's value when it could not be stored
    // Held for the whole call, so threads asking at the same time cannot each create and store a
    // different id.
    std::lock_guard lock(mutex);
    fs::path dir = user_config_dir();
    fs::path file = dir.empty() ? fs::path() : dir / MACHINE_ID_FILE;
    try {
        if (std::string stored = read_stored_machine_id(file); !stored.empty()) return stored;
    } catch (...) {
    }
    // Reusing the unstored value keeps the id the same for the whole run even if the folder cannot
    // be written. Each later call tries to store it again.
    std::string id = unstored;
    if (id.empty()) {
        try {
            id = compute_machine_id();
        } catch (...) {
            // Last resort when gathering the machine's data throws, for instance while listing the
            // network interfaces.
            id = uuid4_hex();
        }
    }
    nlohmann::json doc = {{"machine_id", id}};
    if (!file.empty() && write_file_atomically(file, doc.dump(2) + "\n", true)) {
        unstored.clear();
    } else {
        unstored = id;
    }
    return id;
}

}  // namespace lumenfield::analytics
