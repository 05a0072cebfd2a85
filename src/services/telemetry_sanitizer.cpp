// What may leave the machine in a telemetry event: keys that could name a person, a secret or a
// file are dropped, texts that hold an e-mail address, a path or a credential are replaced, and
// everything is cut to the client's limits.
#include <algorithm>
#include <iterator>

#include "services/telemetry.h"
#include "services/telemetry_internal.h"

namespace lumenfield::telemetry::client {

namespace detail {

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace detail

using namespace detail;

namespace {

// ---------------------------------------------------------------------------------------------
// UTF-8

// Decodes UTF-8, turning every invalid byte into U+FFFD so the result can always be written as
// JSON.
std::u32string decode_utf8(std::string_view s) {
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
        // A stray continuation byte leaves len at 0 and fails here, as does a sequence that runs
        // past the end. Each continuation byte then adds six bits: C3 A9 starts with 0x03 and
        // becomes 0x03 << 6 | 0x29 = 0xE9.
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) ok = false;
            else cp = (cp << 6) | (cc & 0x3f);
        }
        if (ok) {
            // The minimum for each length rejects overlong forms: C0 AF would decode to 0x2F,
            // below the 0x80 that two bytes require. The other tests reject surrogates and values
            // above 0x10FFFF.
            static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < min_for_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) ok = false;
        }
        if (!ok) {
            out.push_back(0xfffd);
            // Steps over one byte, not the announced length, so the characters after a broken lead
            // byte survive: E2 41 42 gives U+FFFD, A, B.
            i += 1;
        } else {
            out.push_back(cp);
            i += len;
        }
    }
    return out;
}

// Checks nothing itself and relies on decode_utf8 having let through valid code points only.
// U+20AC takes the three-byte branch and gives E2 82 AC.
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
// Text rule. Redacting too much costs a less useful event; redacting too little sends a patient's
// file name or someone's token to us, so every detector errs on the side of matching.

bool is_word(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_'; }
bool is_local_char(char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
// A character that can start a file or folder name (or a user name after "~").
bool is_name_start(char c) {
    // The cast matters where char is signed: a UTF-8 lead byte is negative there and would fail
    // the comparison with 0x80, so "/été" would not count as a path.
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '.' || c == '_' || c == '-' || c == '~' ||
           c == '$' || static_cast<unsigned char>(c) >= 0x80;
}
// Where a path may begin: the start of the text or after blanks, quotes, brackets and separators.
bool is_path_boundary(std::string_view s, std::size_t i) {
    if (i == 0) return true;
    char p = s[i - 1];
    return is_space(p) || std::string_view("\"'`([{<=,;:|").find(p) != std::string_view::npos;
}

// Anything shaped like local@host: "jane@localhost" names a person as well as "jane@lab.example".
bool contains_email(std::string_view s) {
    for (std::size_t at = s.find('@'); at != std::string_view::npos; at = s.find('@', at + 1))
        if (at > 0 && is_local_char(s[at - 1]) && at + 1 < s.size() &&
            (is_ascii_alpha(s[at + 1]) || is_ascii_digit(s[at + 1])))
            return true;
    return false;
}

// POSIX absolute ("/data/x"), home-relative ("~/x", "~jane/x"), drive ("C:\x", "C:/x") and UNC
// ("\\server\share") paths.
bool contains_path(std::string_view s) {
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_path_boundary(s, i)) continue;
        const char c = s[i];
        if (c == '/' && i + 1 < n && is_name_start(s[i + 1])) return true;
        if (c == '\\' && i + 2 < n && s[i + 1] == '\\' && is_name_start(s[i + 2])) return true;
        if (c == '~') {
            // j runs over the optional user name, so "~/x" and "~jane/x" both stop on the slash.
            // "~5 um" stops at the blank and is not a path.
            std::size_t j = i + 1;
            while (j < n && (is_word(s[j]) || s[j] == '.' || s[j] == '-')) ++j;
            if (j < n && (s[j] == '/' || s[j] == '\\')) return true;
        }
        if (is_ascii_alpha(c) && i + 2 < n && s[i + 1] == ':' && (s[i + 2] == '\\' || s[i + 2] == '/') &&
            (i + 3 == n || !is_space(s[i + 3])) && !(i + 3 < n && s[i + 3] == '/'))
            return true;
    }
    return false;
}

// "Bearer abc", "token=abc", "password: abc", "Authorization: …" and JSON Web Tokens.
bool contains_credential(std::string_view s) {
    // Lowering keeps the length, so offsets in the copy equal those in s. The "eyJ" search further
    // down reads s itself because that prefix is case-sensitive.
    const std::string lower = to_lower_ascii(s);
    const std::size_t n = lower.size();
    auto skip_blanks = [&](std::size_t j) {
        while (j < n && (lower[j] == ' ' || lower[j] == '\t')) ++j;
        return j;
    };
    for (std::string_view scheme : {std::string_view("bearer"), std::string_view("basic")}) {
        for (std::size_t p = lower.find(scheme); p != std::string::npos; p = lower.find(scheme, p + 1)) {
            std::size_t j = p + scheme.size();
            // The scheme must not continue a word and needs a blank after it. "basic mode" then
            // has a run of 4 characters and does not match, while "bearer" needs a run of just
            // one.
            if ((p > 0 && is_word(lower[p - 1])) || j >= n || (lower[j] != ' ' && lower[j] != '\t')) continue;
            j = skip_blanks(j);
            std::size_t k = j;
            while (k < n && !is_space(lower[k])) ++k;
            // "basic" is an ordinary word too; only a credential-sized run after it counts.
            if (k > j && (scheme == "bearer" || k - j >= 8)) return true;
        }
    }
    static constexpr std::string_view NAMES[] = {
        "token", "api_key", "apikey", "api-key", "password", "passwd", "secret", "authorization",
        "cookie", "credential", "access_key"};
    for (std::string_view name : NAMES) {
        for (std::size_t p = lower.find(name); p != std::string::npos; p = lower.find(name, p + 1)) {
            std::size_t j = p + name.size();
            while (j < n && (is_word(lower[j]) || lower[j] == '-')) ++j;  // "tokens", "secret_key"
            j = skip_blanks(j);
            // Without = or : the name is ordinary prose: "token count: 5" stops at the c of
            // "count", while "tokens: 5" matches. No boundary is required on the left, so
            // "mytoken=1" matches as well.
            if (j >= n || (lower[j] != '=' && lower[j] != ':')) continue;
            j = skip_blanks(j + 1);
            if (j < n && !is_space(lower[j])) return true;
        }
    }
    for (std::size_t p = s.find("eyJ"); p != std::string_view::npos; p = s.find("eyJ", p + 1)) {
        std::size_t j = p + 3;
        while (j < s.size() && (is_word(s[j]) || s[j] == '-')) ++j;
        // The 13 covers "eyJ" and at least 10 more characters, and the run must end in a dot, so
        // "eyJ" inside some other word is not enough.
        if (j - p >= 13 && j < s.size() && s[j] == '.') return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Keys

// Matched anywhere in the safe, lower-cased key.
constexpr std::string_view SENSITIVE_KEY_PARTS[] = {
    "email",     "e_mail",       "full_name",     "first_name", "last_name",   "payment",    "card",
    "password",  "passwd",       "secret",        "token",      "auth",        "bearer",     "credential",
    "api_key",   "apikey",       "cookie",        "patient",    "mrn",         "dob",        "ssn",
    "phone",     "file_name",    "filename",      "file_path",  "filepath",    "absolute_path",
    "source_url", "download_url", "page_url",     "url",        "referrer",    "referer",    "user_agent",
    "client_user_agent", "stack", "traceback"};

// Declared ahead because it and sanitize_map call each other. The properties map is level 0, its
// values are level 1, and each map or list entered adds one.
Json sanitize_value(const Json& value, int depth);

// Keys whose texts are error messages: sent as their kind.
bool is_error_text_key(const std::string& safe) {
    const std::string k = to_lower_ascii(safe);
    return k == "message" || k == "reason" || k == "error" || k == "error_message" || k == "detail" || k == "details";
}

Json sanitize_map(const Json& map, int depth) {
    Json out = Json::object();
    std::size_t examined = 0;
    for (auto it = map.begin(); it != map.end(); ++it) {
        // Counts before filtering, so dropped keys use up the allowance too and a huge map costs a
        // bounded number of steps. Entries past the limit leave no marker.
        if (++examined > MAX_MAP_ENTRIES) break;
        // Made safe first, so "File-Name" is judged as the "File_Name" it would be sent as.
        std::string safe = safe_key(it.key());
        if (safe.empty() || is_sensitive_key(safe)) continue;
        if (it.value().is_string() && is_error_text_key(safe)) {
            out[safe] = error_kind(it.value().get_ref<const std::string&>());
            continue;
        }
        // Two source keys can become the same safe key, such as "a-b" and "a_b"; the later value
        // then replaces the earlier one.
        out[safe] = sanitize_value(it.value(), depth + 1);
    }
    return out;
}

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
            // A map at this level becomes a marker text without its keys being looked at, which
            // bounds the recursion between the two functions.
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
            return sanitize_text(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

}  // namespace

// Cuts between code points, so a multi-byte character is never split, and gives up three places to
// make room for the dots. A short text takes the same route, so its invalid bytes also become
// U+FFFD. MAX_TEXT_LENGTH must be at least 3.
std::string detail::truncate_text(std::string_view text) {
    std::u32string cps = decode_utf8(text);
    if (cps.size() > MAX_TEXT_LENGTH) {
        cps.resize(MAX_TEXT_LENGTH - 3);
        cps += U"...";
    }
    return encode_utf8(cps);
}

// Looks for parts, not whole words, so "author" counts as sensitive because it contains "auth".
// safe_key runs here too, so a raw "File-Name" is found as "file_name".
bool is_sensitive_key(std::string_view key) {
    std::string k = to_lower_ascii(safe_key(key));
    // report_error sends the hash of a stack text under this key; without the exception the part
    // "stack" would drop it.
    if (k == "stack_hash") return false;
    return std::any_of(std::begin(SENSITIVE_KEY_PARTS), std::end(SENSITIVE_KEY_PARTS),
                       [&](std::string_view part) { return k.find(part) != std::string::npos; });
}

// Decoding first turns each unsuitable character into one underscore, whatever its byte count. The
// result is empty when only underscores are left, and sanitize_map then drops the entry.
std::string safe_key(std::string_view key) {
    std::u32string cps = decode_utf8(key);
    std::string out;
    out.reserve(cps.size());
    for (char32_t c : cps) {
        // The c < 0x80 test has to come first: the cast to char could otherwise turn U+0141 into
        // 0x41, the letter A.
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

// Reduces a free text to one of a fixed set of words, so none of its own wording is passed on. The
// first matching test wins, which makes the order part of the meaning: "connection timed out" is a
// timeout, not a network error, and "invalid certificate" is network, not corrupt_file.
std::string error_kind(std::string_view text) {
    const std::string t = to_lower_ascii(text);
    auto has = [&](std::initializer_list<std::string_view> words) {
        return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return t.find(w) != std::string::npos; });
    };
    if (t.empty()) return "other";
    if (has({"cancel"})) return "cancelled";
    if (has({"timed out", "timeout", "time-out", "too slowly", "in time"})) return "timeout";
    if (has({"free disk space", "no space", "disk full", "disk is full"})) return "disk_space";
    if (has({"signature", "integrity", "checksum", "sha-256"})) return "integrity";
    if (has({"resolve host", "connect", "network", "tls", "ssl", "certificate", "remote server", "broke off"}))
        return "network";
    if (has({"permission", "access denied", "read-only", "not permitted"})) return "permission";
    if (has({"not found", "no such file", "does not exist"})) return "not_found";
    if (has({"too large", "exceeded", "maximum allowed", "too big"})) return "too_large";
    if (has({"not supported", "unsupported", "supported microscopy format", "unknown format"})) return "unsupported_format";
    if (has({"memory", "bad_alloc"})) return "out_of_memory";
    if (has({"corrupt", "damaged", "truncated", "invalid", "decod", "malformed", "unexpected"})) return "corrupt_file";
    if (has({"http "})) return "server_error";
    // These words are broad and have to come last: "no space left, write failed" must reach
    // disk_space, and "cannot write: permission denied" must reach permission, before "write" is
    // tried.
    if (has({"write", "disk", "cache", "rename", "finalize"})) return "disk_write";
    return "other";
}

std::string sanitize_text(std::string_view text) {
    // The detectors see the whole text before truncate_text cuts it, so a path beyond the length
    // limit still replaces everything.
    if (contains_email(text) || contains_path(text) || contains_credential(text)) return "[redacted]";
    return truncate_text(text);
}

Properties sanitize_properties(const Properties& properties) {
    // If anything throws, the result is an empty object, so a half-filtered map is never handed
    // on. Input that is not an object gives the same result.
    try {
        if (!properties.is_object()) return Properties::object();
        return sanitize_map(properties, 0);
    } catch (...) {
        return Properties::object();
    }
}

}  // namespace lumenfield::telemetry::client
