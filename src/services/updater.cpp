/*
 * Finds a newer release, downloads its file and checks it before it gets its final name.
 * fetch_update asks the service's app config and turns to GitHub if that throws; either source
 * fills an UpdateInfo or reports nothing newer. download_update settles the checksum and signature
 * first, streams the body into a ".part" file while hashing it, and renames it once digest, size
 * and signature agree. The records it leaves beside the file let verify_downloaded_update repeat
 * the digest and signature checks later without the network. Keys are looked up before any
 * transfer, so a build without one stops early.
 */
#include "services/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <memory>
#include <system_error>

#include "core/partial_file.h"
#include "core/text.h"
#include "services/app_paths.h"
#include "services/digest.h"
#include "services/http_client.h"
#include "services/service_api.h"
#include "services/update_settings.h"

namespace lumenfield {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

const char* NO_CHECKSUM_MESSAGE =
    "Update integrity metadata is unavailable. Automatic installation is blocked until a SHA-256 checksum is "
    "published.";
const char* CHECKSUM_MISMATCH_MESSAGE = "Downloaded update failed SHA-256 integrity validation.";
const char* SIGNATURE_MESSAGE = "Downloaded update failed signature verification.";
const char* NO_KEY_MESSAGE =
    "This build has no key to verify updates with, so it cannot install them automatically. Please download "
    "the update manually from the release page.";
const char* NO_SIGNATURE_MESSAGE =
    "Update signature is unavailable. Automatic installation is blocked until a signature is published.";
// Kept apart from SIGNATURE_MESSAGE: here the signature itself holds, but its trusted comment
// names another version or file.
const char* WRONG_RELEASE_MESSAGE =
    "Downloaded update failed signature verification: its signature was made for another version or file.";
const char* INSECURE_LINK_MESSAGE = "Update links must use a secure (https) address.";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The cast is needed because isalnum is undefined for negative values, which a plain char can hold
// for bytes above 127.
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Splits "1.6.0" into {1, 6, 0}. A part has 1 to 18 ASCII digits, which keeps stoull below the
// 64-bit limit. Empty parts ("", "1.", "1..2") and suffixes ("1.6.0-beta") throw UpdateError, so a
// caller that must not fail on odd input has to catch it, as is_below does.
std::vector<std::uint64_t> version_parts(std::string_view version) {
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = version.find('.', start);
        const std::string_view part = version.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (part.empty() || part.size() > 18 || !std::all_of(part.begin(), part.end(), is_ascii_digit))
            throw UpdateError("Invalid version number: " + std::string(version));
        parts.push_back(std::stoull(std::string(part)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

std::string user_agent(const std::string& version) { return "Lumenfield/" + version; }

// Update links are https; plain http only to this machine in development runs.
void check_update_link(const std::string& url) {
    const std::string origin = url_origin(url);
    if (origin.rfind("https://", 0) == 0) return;
    if (origin.rfind("http://", 0) == 0 && update_settings::allow_loopback_http()) {
        std::string host = origin.substr(7);
        if (!host.empty() && host.front() == '[') {
            host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
        } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
            host.resize(colon);
        }
        if (is_loopback_host(host)) return;
    }
    throw UpdateError(INSECURE_LINK_MESSAGE);
}

RedirectPolicy update_redirects() {
    RedirectPolicy policy;
    // Redirect targets have to meet the same rule as the first link, or an https address could
    // lead on to a plain http one.
    policy.check_target = [](const std::string& url) { check_update_link(url); };
    return policy;
}

HttpRequest update_request(const std::string& url, const std::string& version) {
    HttpRequest request = HttpRequest::make("GET", url);
    request.with_timeout(Milliseconds(UpdateManager::NETWORK_TIMEOUT_MS));
    request.headers.set("User-Agent", user_agent(version));
    return request;
}

// A small text document (checksum or signature file) from an update link; none on any failure.
std::optional<std::string> fetch_small_text(const std::string& url, const std::string& version, std::size_t limit,
                                            const std::atomic<bool>* cancel) {
    try {
        // Checked inside the try, so a link that is refused counts as "no document" like a failed
        // transfer does.
        check_update_link(url);
        HttpClient client;
        HttpRequest request = update_request(url, version);
        // The limit keeps a server from filling memory through what should be a few lines of text.
        request.max_body_bytes = limit;
        request.cancel = cancel;
        request.total_timeout = Milliseconds(2 * UpdateManager::NETWORK_TIMEOUT_MS);
        HttpResponse response = client.send_following_redirects(std::move(request), update_redirects());
        if (response.status < 200 || response.status >= 300) return std::nullopt;
        return response.body;
    } catch (const HttpError& e) {
        // Cancelling is the one HTTP failure that is passed on, so that the user's stop is not
        // reported as a missing checksum or signature. A throw from this handler is not caught by
        // the UpdateError handler below, which belongs to the same try.
        if (e.kind() == HttpErrorKind::cancelled) throw UpdateError("Download canceled.");
        return std::nullopt;
    } catch (const UpdateError&) {
        return std::nullopt;
    }
}

// The lines of a small text, without their line ends ("\r\n" or "\n").
std::vector<std::string> text_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Stopping at the size means a final line end adds no empty line: "a\n" gives one line, while
    // "a\n\nb" gives three with an empty one in the middle.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// Feeds the file to `consume` in pieces of a mebibyte.
template <typename Consume>
void read_in_pieces(const fs::path& file, Consume consume) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw UpdateError("The downloaded update could not be read.");
    std::string buffer(1048576, '\0');
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the fail state, yet its bytes count. They
        // are passed on before the loop tests the stream again; without this the tail of the file
        // would be missing from the digest.
        if (in.gcount() > 0) consume(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    // Reaching the end also leaves the stream in a failed state, so just bad() tells a real read
    // error from a normal finish.
    if (in.bad()) throw UpdateError("The downloaded update could not be read.");
}

// The checksum in a checksum file: the one on the line that names the asset when there is such a
// line (files listing several assets), else the first 64-digit word.
std::string checksum_from_text(const std::string& body, const std::string& asset_name) {
    // Holds the first checksum seen in case no line names the asset. It stays empty when the text
    // has none, and the caller then moves on to its next link.
    std::string first;
    for (const std::string& line : text_lines(body)) {
        for (std::size_t i = 0; i < line.size();) {
            // A word may start only where the character before it is not a word character, so hex
            // digits in the middle of a longer word are not taken for a checksum.
            if (!is_hex(line[i]) || (i > 0 && is_word_char(line[i - 1]))) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < line.size() && is_hex(line[j])) ++j;
            // The run must be exactly 64 digits and end at a word boundary; a 128-digit SHA-512
            // value is skipped as a whole and not cut in half.
            if (j - i == 64 && (j == line.size() || !is_word_char(line[j]))) {
                const std::string hash = lower(line.substr(i, 64));
                std::string rest = trim(line.substr(j));
                // Checksum tools put "*" before the name of a file read in binary mode: "<hash>
                // *lumenfield.exe" has to match "lumenfield.exe". The name is looked for after the
                // hash, so a line with the name in front can serve just as the first checksum.
                if (!rest.empty() && (rest.front() == '*' || rest.front() == ' ')) rest = trim(rest.substr(1));
                if (!asset_name.empty() && rest == asset_name) return hash;
                if (first.empty()) first = hash;
                // One checksum is taken per line; the search goes on with the next line, which may
                // name the asset.
                break;
            }
            i = j;
        }
    }
    return first;
}

// Reads at most 8192 bytes, and a longer file is cut there. A file that is missing or cannot be
// opened gives "", which the callers treat the same as an empty record.
std::string read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(8192, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// A file that is not there is no error, so callers can clean up without testing first; a removal
// that fails goes unreported.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Adds to the whole name and keeps the extension: "x.exe" with ".sha256" gives "x.exe.sha256". The
// writer and the reader of the records both build their names this way.
fs::path with_suffix(const fs::path& path, const char* suffix) {
    fs::path out = path;
    out += suffix;
    return out;
}

// --- JSON readings of the update policy ---

bool truth_value(const json* value, bool fallback) {
    // The fallback stands in for a missing or null value and not for an odd one: "maybe" is false
    // even where the fallback is true.
    if (!value || value->is_null()) return fallback;
    if (value->is_boolean()) return value->get<bool>();
    // Other JSON kinds are compared as their text, so the number 1 is true, while 2 and 1.0 are
    // false.
    std::string text = value->is_string() ? value->get<std::string>() : value->dump();
    text = lower(trim(text));
    return text == "1" || text == "on" || text == "yes" || text == "true";
}

int whole_number(const json* value, int fallback, int low, int high) {
    long long n = fallback;
    if (value && value->is_number()) {
        const double d = value->get<double>();
        // d == d is false for NaN. The clamp comes before the cast because converting a double
        // outside the integer's range is undefined; a fraction is cut, so 7.9 gives 7.
        if (d == d) n = static_cast<long long>(std::clamp(d, -1e12, 1e12));
    } else if (value && value->is_string()) {
        const std::string text = trim(value->get<std::string>());
        std::size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
        // At most 12 characters cannot overflow stoll. Text that does not fit, such as "+" or
        // "1h", leaves the fallback in n.
        if (i < text.size() && text.size() <= 12 &&
            std::all_of(text.begin() + static_cast<long>(i), text.end(), is_ascii_digit))
            n = std::stoll(text);
    }
    // The range binds the fallback and the given value alike: with 5 to 1440, a given 0 becomes 5
    // and 99999 becomes 1440.
    return static_cast<int>(std::clamp<long long>(n, low, high));
}

// The result points into the given object and lives no longer than it does. A missing member and a
// value that is not an object both give null; a member that is present but null gives a pointer to
// that null.
const json* member(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::string text_member(const json& object, const char* name) {
    const json* v = member(object, name);
    if (!v || v->is_null()) return {};
    if (v->is_string()) return trim(v->get<std::string>());
    // A version written as a bare number, such as 2.1, is accepted as its text. Objects and arrays
    // give "" as if the member were missing.
    if (v->is_number() || v->is_boolean()) return trim(v->dump());
    return {};
}

// The first non-empty text of `names` looked up in `objects` pairwise.
std::string first_text(std::initializer_list<std::pair<const json*, const char*>> lookups) {
    // The order of the pairs is the precedence. Blank text does not count as given, so a later
    // pair can still supply the value.
    for (const auto& [object, name] : lookups) {
        std::string v = text_member(*object, name);
        if (!v.empty()) return v;
    }
    return {};
}

// True when `version` is below `bound`; an unreadable bound never makes an update mandatory.
bool is_below(const std::string& version, const std::string& bound) {
    if (bound.empty()) return false;
    try {
        // Strictly below: a version equal to the bound is not affected. An unreadable running
        // version ends in the handler as well and gives false.
        return compare_versions(version, bound) < 0;
    } catch (const UpdateError&) {
        return false;
    }
}

// --- base64 for minisign ---

std::optional<std::string> base64_decode(std::string_view text) {
    std::string clean;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
    // The text must be padded to a multiple of four characters; unpadded base64 is refused.
    if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
    std::string out(clean.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so these have to be taken off again:
    // "QQ==" reports 3 bytes, of which 2 are padding, leaving the one byte "A". Without this the
    // exact length checks of the minisign parts would go wrong.
    std::size_t pad = 0;
    if (clean.back() == '=') ++pad;
    if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

bool ed25519_verify(const std::string& public_key, const std::string& message, const std::string& signature) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()),
        &EVP_PKEY_free);
    // A key that OpenSSL does not accept, for example one of the wrong length, counts as a failed
    // verification and not as an error.
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // No digest is named, since Ed25519 does its own hashing and OpenSSL expects none here.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Just 1 means valid. A mismatch gives 0 and errors can give negative values, so testing for
    // "not zero" would take an error for success.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Gives the 64 raw digest bytes and not hex text, because these bytes are the message that a
// prehashed minisign signature covers. The file is read in pieces, so its size does not matter for
// memory.
std::string file_blake2b512(const fs::path& file) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
        throw UpdateError("BLAKE2b is not available.");
    read_in_pieces(file, [&](std::string_view piece) { EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()); });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &size);
    return std::string(reinterpret_cast<char*>(digest), size);
}


// The downloaded update while it arrives: a new owner-only file (never written through a link put
// under its name), or the partial of the same file reopened for appending, again never through a link.
class UpdatePart {
public:
    // Closes the descriptor when download_update leaves by an exception. The class has no copy
    // protection, and a copy would close the same descriptor twice, so pass it by reference.
    ~UpdatePart() { close(); }
    void open(const fs::path& path, std::ios::openmode mode) {
        // Reopening first lets go of an earlier file, and _good is cleared afterwards so that a
        // failed open leaves the object unusable for writing.
        close();
        _good = false;
        try {
            if (mode & std::ios::app) {
                // Without O_CREAT the partial has to exist already, and O_NOFOLLOW makes the open
                // fail if the name is a symbolic link.
                _fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
                struct stat st {};
                // The checks look at the opened descriptor and not at the path, so they concern
                // the very file that will be written. It must be a regular file with a single
                // name, since a second hard link would let the writes change a file elsewhere.
                // close() sets _fd to -1, which turns into _good = false below.
                if (_fd >= 0 && (::fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) close();
            } else {
                // Of the mode just the append bit matters; without it the partial is created
                // through create_partial_file, whatever the other bits say.
                _fd = create_partial_file(path);
            }
        } catch (const std::exception&) {
            _fd = -1;
        }
        _good = _fd >= 0;
    }
    void write(const char* data, std::streamsize size) {
        while (_good && size > 0) {
            // A write may take fewer bytes than offered, so the pointer and the count move on
            // until nothing is left.
            const ssize_t n = ::write(_fd, data, static_cast<std::size_t>(size));
            // A signal that interrupts the call before anything was written is no failure; the
            // same bytes are offered again.
            if (n < 0 && errno == EINTR) continue;
            // Zero counts as a failure too, which keeps the loop from spinning without progress.
            if (n <= 0) {
                _good = false;
                break;
            }
            data += n;
            size -= n;
        }
    }
    void close() {
        // Some file systems report a failed write as late as close, so its result goes into _good.
        // That is why download_update closes the file before it asks good(). A second call does
        // nothing, as _fd is then -1.
        if (_fd >= 0 && ::close(_fd) != 0) _good = false;
        _fd = -1;
    }
    bool good() const { return _good; }
    explicit operator bool() const { return _good; }
    bool operator!() const { return !_good; }

private:
    int _fd = -1;
    bool _good = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Versions, checksums, sizes, times

int compare_versions(std::string_view left, std::string_view right) {
    // Returns -1, 0 or 1, and throws UpdateError when either side is not a dotted number.
    // Surrounding blanks are ignored.
    std::vector<std::uint64_t> a = version_parts(trim(left));
    std::vector<std::uint64_t> b = version_parts(trim(right));
    const std::size_t n = std::max(a.size(), b.size());
    // The shorter version is filled up with zeros, so "1.6" equals "1.6.0" and is below "1.6.1".
    a.resize(n, 0);
    b.resize(n, 0);
    // Parts are compared as numbers from the left: 1.10 is above 1.9, where a text comparison
    // would say the opposite.
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// Finds the first run of digits that is followed by at least one ".digits" group: "v1.6.0-beta"
// gives "1.6.0". A number standing alone does not count, so "build7-v1.6.0" gives "1.6.0" as well
// and "release-7" gives "".
std::string version_from_tag(std::string_view tag) {
    for (std::size_t i = 0; i < tag.size(); ++i) {
        if (!is_ascii_digit(tag[i]) || (i > 0 && is_ascii_digit(tag[i - 1]))) continue;
        std::size_t j = i;
        while (j < tag.size() && is_ascii_digit(tag[j])) ++j;
        std::size_t end = j;
        int groups = 0;
        // A dot is taken just when a digit follows it, so "1.6." gives "1.6", which version_parts
        // can read.
        while (end + 1 < tag.size() && tag[end] == '.' && is_ascii_digit(tag[end + 1])) {
            end += 1;
            while (end < tag.size() && is_ascii_digit(tag[end])) ++end;
            ++groups;
        }
        if (groups > 0) return std::string(tag.substr(i, end - i));
        // The loop adds one, so the search goes on right behind this run of digits.
        i = j - 1;
    }
    return {};
}

// Brings a checksum to one spelling, 64 lower-case hex digits, so that digests can be compared
// with ==. The optional "sha256:" prefix, as in GitHub's asset digests, is dropped. Anything else
// gives "", which callers treat as "no checksum" and then try their next source.
std::string normalize_checksum(std::string_view value) {
    std::string text = lower(trim(value));
    if (text.rfind("sha256:", 0) == 0) text = trim(text.substr(7));
    if (text.size() != 64 || !std::all_of(text.begin(), text.end(), [](char c) {
            return is_ascii_digit(c) || (c >= 'a' && c <= 'f');
        }))
        return {};
    return text;
}

std::string group_thousands(std::uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits still to come are a multiple of three: for 1234567 that is
        // before index 1 (six left) and index 4 (three left), giving "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Returns 0 when the size is missing, null or blank, and download_update reads 0 as "unknown".
// Anything else has to be a number or a string of digits from 0 to MAX_UPDATE_SIZE, or UpdateError
// is thrown.
std::int64_t bounded_asset_size(const json* value) {
    const char* invalid = "Update metadata included an invalid asset size.";
    // A floating type takes in the signed, unsigned and fractional JSON kinds alike, so one pair
    // of range checks can run before the value is narrowed to 64 bits.
    long double size = 0;
    if (!value || value->is_null()) return 0;
    if (value->is_number_integer() || value->is_number_unsigned()) {
        size = value->is_number_unsigned() ? static_cast<long double>(value->get<std::uint64_t>())
                                           : static_cast<long double>(value->get<std::int64_t>());
    } else if (value->is_number_float()) {
        size = static_cast<long double>(value->get<double>());
        // NaN has to be caught here, since it would slip through both range comparisons below.
        if (size != size) throw UpdateError(invalid);
    } else if (value->is_string()) {
        const std::string text = trim(value->get<std::string>());
        if (text.empty()) return 0;
        // A minus sign is let through so that a negative size is refused by the range check like a
        // numeric one.
        std::size_t i = text[0] == '-' ? 1 : 0;
        if (i >= text.size() || text.size() > 20 ||
            !std::all_of(text.begin() + static_cast<long>(i), text.end(), is_ascii_digit))
            throw UpdateError(invalid);
        size = std::stold(text);
    } else {
        throw UpdateError(invalid);
    }
    if (size < 0) throw UpdateError(invalid);
    // For the message, values above 1e19 are shown as the largest 64-bit number, because
    // converting a value outside the target's range would be undefined.
    if (size > static_cast<long double>(UpdateManager::MAX_UPDATE_SIZE))
        throw UpdateError("Update asset is too large (" +
                          group_thousands(size > 1e19L ? UINT64_MAX : static_cast<std::uint64_t>(size)) +
                          " bytes). Automatic update download is disabled for this release.");
    return static_cast<std::int64_t>(size);
}

// Reads "YYYY-MM-DD" with an optional time and an optional offset, and gives UTC. Without an
// offset the time is local or UTC depending on naive_is_local; the policy's enforcement date uses
// local, the development clock UTC. Text that does not fit gives none.
std::optional<UtcTime> parse_iso_time(std::string_view input, bool naive_is_local) {
    const std::string text = trim(input);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    int consumed = 0;
    // %n tells how many characters were read. Asking for 10 refuses short forms such as
    // "2025-1-5", which the widths alone would accept, and lets the time be looked for at a fixed
    // place.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &consumed) != 3 || consumed != 10) return std::nullopt;
    std::size_t pos = 10;
    if (pos < text.size() && (text[pos] == 'T' || text[pos] == 't' || text[pos] == ' ')) {
        int n = 0;
        // Again the count forces two digits each: "09:05" reads 5 characters, "9:05" just 4.
        // Seconds are optional.
        if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d%n", &h, &mi, &n) != 2 || n != 5) return std::nullopt;
        pos += 1 + 5;
        if (pos < text.size() && text[pos] == ':') {
            if (std::sscanf(text.c_str() + pos + 1, "%2d%n", &s, &n) != 1 || n != 2) return std::nullopt;
            pos += 3;
            if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
                // Fractions of a second are skipped and not rounded.
                ++pos;
                while (pos < text.size() && is_ascii_digit(text[pos])) ++pos;
            }
        }
    }
    // 60 is allowed for leap seconds; the sum below simply carries it into the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::optional<long> offset_seconds;
    const std::string rest = text.substr(pos);
    if (rest == "Z" || rest == "z") {
        offset_seconds = 0;
    } else if (!rest.empty()) {
        int oh = 0, om = 0;
        const char sign = rest[0];
        if (sign != '+' && sign != '-') return std::nullopt;
        // Three forms are read: "+02:00", "+0200" and "+02". The conditions themselves do the
        // reading into oh and om, which is why the branches are empty.
        if (rest.size() == 6 && rest[3] == ':' && std::sscanf(rest.c_str() + 1, "%2d:%2d", &oh, &om) == 2) {
        } else if (rest.size() == 5 && std::sscanf(rest.c_str() + 1, "%2d%2d", &oh, &om) == 2) {
        } else if (rest.size() == 3 && std::sscanf(rest.c_str() + 1, "%2d", &oh) == 1) {
        } else {
            return std::nullopt;
        }
        offset_seconds = (sign == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
    }
    using namespace std::chrono;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // The range check above lets 30 February through; the calendar check stops it here.
    if (!date.ok()) return std::nullopt;
    const sys_seconds naive = sys_days(date) + hours(h) + minutes(mi) + seconds(s);
    // The offset says how far local time is ahead, so it is subtracted: 12:00+02:00 is 10:00 UTC,
    // and 12:00-05:00 is 17:00 UTC.
    if (offset_seconds) return naive - seconds(*offset_seconds);
    if (!naive_is_local) return naive;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // -1 leaves it to the C library to find out whether daylight saving time applies on that date;
    // 0 would shift summer times by an hour in zones that have it.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return sys_seconds(seconds(t));
}

std::string format_iso_time(UtcTime time) {
    using namespace std::chrono;
    // floor rather than a plain cast, so a time before 1970 falls on its own day and the rest
    // within the day is not negative.
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{time - day};
    char buffer[40];
    // The offset is written out as "+00:00", a form that parse_iso_time reads back to the same
    // second.
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d+00:00", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return buffer;
}

// Fills the policy fields of info from two layouts: a nested "mandatory" object and flat
// "mandatory_..." members of the policy. Where both give a value, the nested one wins. A policy
// that is not an object counts as empty, and the defaults then apply.
void apply_update_policy(UpdateInfo& info, const json& policy_value, const std::string& current_version,
                         const std::string& latest_version, const std::string& minimum_supported_version) {
    // Static, because the references below may refer to it; lookups in it find nothing, which
    // spares null checks further down.
    static const json empty = json::object();
    const json& policy = policy_value.is_object() ? policy_value : empty;
    const json* mandatory_member = member(policy, "mandatory");
    const json& mandatory = mandatory_member && mandatory_member->is_object() ? *mandatory_member : empty;

    info.automatic_download = truth_value(member(policy, "automatic_download"), true);
    info.automatic_restart = truth_value(member(policy, "automatic_restart"), true);
    info.retry_after_minutes = whole_number(member(policy, "retry_after_minutes"), 30, 5, 1440);

    // The mere presence of the nested "enabled" decides which layout is read, so a nested false
    // switches the policy off even if the flat member says true.
    const bool policy_on = member(mandatory, "enabled") ? truth_value(member(mandatory, "enabled"), false)
                                                        : truth_value(member(policy, "mandatory_enabled"), false);
    std::string minimum = first_text({{&mandatory, "minimum_version"}, {&policy, "mandatory_minimum_version"}});
    // A policy that is switched on without a minimum makes the latest version the minimum, which
    // makes the update mandatory for every older version.
    if (policy_on && minimum.empty()) minimum = latest_version;
    info.mandatory_minimum_version = minimum;
    info.minimum_supported_version = minimum_supported_version;

    // Falling below the supported minimum makes the update mandatory with the policy off too. With
    // 1.4.0 running and 1.5.0 supported it is mandatory in any case; with 1.5.0 running and a
    // policy minimum of 1.6.0 it depends on policy_on.
    const bool unsupported = is_below(current_version, minimum_supported_version);
    info.mandatory = unsupported || (policy_on && is_below(current_version, minimum));

    info.mandatory_reason = first_text({{&mandatory, "reason"}, {&policy, "mandatory_reason"}});
    if (info.mandatory_reason.empty() && unsupported) info.mandatory_reason = "This version is no longer supported.";
    info.mandatory_message = first_text({{&mandatory, "message"}, {&policy, "mandatory_message"}});
    std::string severity = lower(first_text({{&mandatory, "severity"}, {&policy, "mandatory_severity"}}));
    // A missing or unknown severity is derived from the outcome, so info.mandatory has to be
    // settled before this point.
    if (severity != "critical" && severity != "optional" && severity != "required")
        severity = info.mandatory ? "required" : "optional";
    info.mandatory_severity = severity;

    // As with "enabled", presence picks the layout: a nested value that cannot be read gives the
    // default of 72 hours and not the flat value. The result lies between 0 and 720.
    info.grace_period_hours = member(mandatory, "grace_period_hours")
                                  ? whole_number(member(mandatory, "grace_period_hours"), 72, 0, 720)
                                  : whole_number(member(policy, "grace_period_hours"), 72, 0, 720);
    const std::string enforce = first_text(
        {{&mandatory, "enforce_after"}, {&policy, "mandatory_enforce_after"}, {&policy, "enforce_after"}});
    // A date that cannot be read gives none, the same as no date at all.
    info.enforce_after = enforce.empty() ? std::nullopt : parse_iso_time(enforce, true);
}

// ---------------------------------------------------------------------------------------------
// Platforms and folders

std::string normalize_processor(std::string_view machine) {
    const std::string m = lower(trim(machine));
    if (m == "x64" || m == "amd64") return "x86_64";
    if (m == "arm64e" || m == "aarch64") return "arm64";
    return m;
}

UpdatePlatform current_update_platform() {
    const std::string dev = update_settings::dev_platform();
    if (!dev.empty()) {
        // "Darwin-arm64" gives the system "Darwin" and the processor "arm64". Without a dash the
        // whole text is the system and the processor stays empty, which selects the general
        // entries.
        const auto dash = dev.find('-');
        return {dev.substr(0, dash), dash == std::string::npos ? std::string() : normalize_processor(dev.substr(dash + 1))};
    }
    return {os_name(), normalize_processor(machine_arch())};
}

// The order matters: _fetch_from_app_config takes the first key with a non-empty entry, so those
// with a processor stand before the general ones.
std::vector<std::string> app_config_platform_keys(const UpdatePlatform& p) {
    if (p.system == "Darwin") {
        if (p.processor == "arm64" || p.processor == "x86_64")
            return {"Darwin-" + p.processor, "macOS-" + p.processor, "Darwin", "macOS"};
        return {"Darwin", "macOS"};
    }
    return {p.system};
}

// Names in order of preference; _fetch_from_github takes the first one that was published. An
// empty list means there is no asset for the system and ends in an error there.
std::vector<std::string> release_asset_names(const UpdatePlatform& p) {
    if (p.system == "Windows") return {"lumenfield.exe"};
    if (p.system != "Darwin") return {};
    // The Intel image comes last for Apple Silicon, where macOS can run it through Rosetta. The
    // reverse does not work, so an Intel machine is not offered the Apple Silicon image.
    if (p.processor == "arm64")
        return {"Lumenfield-macOS-Apple-Silicon.dmg", "Lumenfield-macOS.dmg", "Lumenfield.dmg",
                "Lumenfield-macOS-Intel.dmg"};
    if (p.processor == "x86_64") return {"Lumenfield-macOS-Intel.dmg", "Lumenfield-macOS.dmg", "Lumenfield.dmg"};
    return {"Lumenfield-macOS-Apple-Silicon.dmg", "Lumenfield-macOS-Intel.dmg", "Lumenfield-macOS.dmg",
            "Lumenfield.dmg"};
}

// Just names the folder; default_download_path creates it.
fs::path update_cache_dir() {
    auto env = [](const char* name) -> fs::path {
        const char* v = std::getenv(name);
        // An empty variable counts as unset, since an empty base would make the cache folder
        // relative to the current directory.
        return v && *v ? fs::path(v) : fs::path();
    };
    const std::string system = os_name();
    fs::path base;
    if (system == "Windows") {
        base = env("LOCALAPPDATA");
        if (base.empty()) base = env("APPDATA");
        if (base.empty()) base = home_dir();
    } else if (system == "Darwin") {
        base = home_dir() / "Library" / "Caches";
    } else {
        base = env("XDG_CACHE_HOME");
        if (base.empty()) base = home_dir() / ".cache";
    }
    return base / "Lumenfield" / "Updates";
}

// ---------------------------------------------------------------------------------------------
// Signatures

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    // A .pub file: an "untrusted comment:" line, then the key line.
    std::string line;
    // Takes the first line that is neither blank nor the comment, so the bare key line works as
    // well as a whole .pub file. When there is none, line stays empty and the decoding below gives
    // none.
    for (const std::string& each : text_lines(text)) {
        const std::string candidate = trim(each);
        if (!candidate.empty() && candidate.rfind("untrusted comment:", 0) != 0) {
            line = candidate;
            break;
        }
    }
    auto raw = base64_decode(line);
    // 42 bytes: the algorithm "Ed" (2), the key id (8) and the Ed25519 key (32).
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
    return MinisignPublicKey{raw->substr(2, 8), raw->substr(10, 32)};
}

std::string release_trusted_comment(const SignedRelease& release) {
    return "lumenfield " + release.version + " " + release.file_name;
}

// Returns normally just when one of the keys confirms the file and, if release is given, the
// signature was made for that version and file name. A failed check throws UpdateIntegrityError; a
// file that cannot be read throws UpdateError.
void verify_minisign_signature(const fs::path& file, const std::string& signature_text,
                               const std::vector<MinisignPublicKey>& keys, const SignedRelease* release) {
    const std::vector<std::string> lines = text_lines(signature_text);
    const std::string trusted_prefix = "trusted comment: ";
    // A signature file has four lines: a free comment, the file signature, the trusted comment,
    // and a second signature that covers the trusted comment.
    if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
        lines[2].rfind(trusted_prefix, 0) != 0)
        throw UpdateIntegrityError(SIGNATURE_MESSAGE);
    auto sig = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // Only the prehashed form ("ED"): the legacy form signs the whole file, which would have to be
    // held in memory to be checked.
    if (!sig || sig->size() != 74 || sig->compare(0, 2, "ED") != 0 || !global || global->size() != 64)
        throw UpdateIntegrityError(SIGNATURE_MESSAGE);
    // The 74 bytes are the algorithm (2), the key id (8) and the signature (64).
    const std::string key_id = sig->substr(2, 8);
    const std::string signature = sig->substr(10, 64);
    const std::string trusted_comment = lines[2].substr(trusted_prefix.size());
    // Computed once before the loop, as it does not depend on the key and reads the whole file.
    const std::string hash = file_blake2b512(file);
    for (const auto& key : keys) {
        // The id merely picks the candidate keys and proves nothing; the decision falls with the
        // signatures below.
        if (key.key_id != key_id) continue;
        // Both must hold. The first covers the file's hash, the second the first signature
        // followed by the trusted comment, so a comment cannot be moved from one signature to
        // another. That makes the comment fit to say what was signed.
        if (!ed25519_verify(key.key, hash, signature) || !ed25519_verify(key.key, signature + trusted_comment, *global))
            continue;
        if (release) {
            // Signed, but for what? Words separated by spaces or tabs.
            std::vector<std::string> words;
            std::size_t at = 0;
            while (at < trusted_comment.size()) {
                const std::size_t start = trusted_comment.find_first_not_of(" \t", at);
                if (start == std::string::npos) break;
                // find_first_of gives npos behind the last word; min turns it into the end of the
                // text.
                const std::size_t end = std::min(trusted_comment.find_first_of(" \t", start), trusted_comment.size());
                words.push_back(trusted_comment.substr(start, end - start));
                at = end;
            }
            // Words after the third are allowed. As the comment is split at blanks, a file name
            // that contains one can never match, so asset names have to do without them. Empty
            // expected values are refused, which also covers a ".release" record with missing
            // members.
            if (words.size() < 3 || words[0] != "lumenfield" || words[1] != release->version ||
                words[2] != release->file_name || release->version.empty() || release->file_name.empty())
                throw UpdateIntegrityError(WRONG_RELEASE_MESSAGE);
        }
        return;
    }
    // Reached when no key had the right id, when none confirmed both signatures, or when the list
    // was empty.
    throw UpdateIntegrityError(SIGNATURE_MESSAGE);
}

// The built-in key and the development key stand side by side, and a signature by either is
// enough. A key that cannot be read is left out with a warning, so the list can end up empty;
// callers have to refuse to go on in that case.
std::vector<MinisignPublicKey> trusted_update_keys() {
    std::vector<MinisignPublicKey> keys;
    for (const std::string& text : {update_settings::built_in_public_key(), update_settings::dev_public_key()}) {
        if (text.empty()) continue;
        if (auto key = parse_minisign_public_key(text)) {
            keys.push_back(*key);
        } else {
            std::fprintf(stderr, "Warning: Ignoring an update public key that is not a minisign key.\n");
        }
    }
    return keys;
}

std::string file_sha256(const fs::path& path) {
    Sha256 hasher;
    read_in_pieces(path, [&](std::string_view piece) { hasher.update(piece); });
    return hasher.hex_digest();
}

// Repeats the checks on a file that download_update fetched earlier, using the current keys and
// the three records beside it. It returns normally when digest and signature hold and throws
// otherwise; the file itself is left in place.
void verify_downloaded_update(const fs::path& file) {
    const auto keys = trusted_update_keys();
    if (keys.empty()) throw UpdateError(NO_KEY_MESSAGE);
    const std::string checksum = normalize_checksum(read_small_file(with_suffix(file, ".sha256")));
    const std::string signature = read_small_file(with_suffix(file, ".minisig"));
    // Parsing without exceptions gives a discarded value for a missing or damaged record, and that
    // is not an object, so the next check catches it.
    const json release = json::parse(read_small_file(with_suffix(file, ".release")), nullptr, false);
    if (checksum.empty() || signature.empty() || !release.is_object()) throw UpdateError(NO_CHECKSUM_MESSAGE);
    // A missing member becomes "", which the signature check refuses.
    const SignedRelease expected{release.value("version", ""), release.value("file_name", "")};
    if (file_sha256(file) != checksum) throw UpdateIntegrityError(CHECKSUM_MISMATCH_MESSAGE);
    verify_minisign_signature(file, signature, keys, &expected);
}

// ---------------------------------------------------------------------------------------------
// UpdateManager

UpdateManager::UpdateManager(std::string current_version) : _current_version(std::move(current_version)) {}

// GitHub is asked just when the app config fails. If the config answers that there is nothing
// newer, that is final and none is returned without a second request.
std::optional<UpdateInfo> UpdateManager::fetch_update() {
    std::string first_message;
    try {
        return _fetch_from_app_config();
    } catch (const std::exception& e) {
        first_message = e.what();
    }
    try {
        return _fetch_from_github();
    } catch (const std::exception& e) {
        // With no text from the first failure there is nothing to combine, so the GitHub error
        // goes on unchanged with its own type.
        if (first_message.empty()) throw;
        throw UpdateError("App config check failed: " + first_message + "\nGitHub fallback failed: " + e.what());
    }
}

std::optional<UpdateInfo> UpdateManager::_fetch_from_app_config() {
    ServiceRequest request;
    request.path = "/app-config";
    request.timeout = Milliseconds(NETWORK_TIMEOUT_MS);
    request.headers.set("User-Agent", user_agent(_current_version));
    ServiceAnswer answer = send_service_request(request);
    // For an error status this call is made for its exception; the body of a good answer is read
    // below.
    if (answer.status >= 400) successful_answer_body(answer);  // throws with the service's text
    const json document = json::parse(answer.raw_body, nullptr, false);
    if (document.is_discarded()) throw UpdateError("App config response was not valid JSON.");

    static const json empty = json::object();
    const json* desktop_member = member(document, "desktop");
    const json& desktop = desktop_member && desktop_member->is_object() ? *desktop_member : empty;
    const std::string latest = text_member(desktop, "latest_version");
    if (latest.empty()) throw UpdateError("App config did not include a latest desktop version.");
    // Decided before the platform is looked at, so a current program gets a plain "none" even
    // where the config lists no asset for its system.
    if (compare_versions(latest, _current_version) <= 0) return std::nullopt;

    const auto keys = app_config_platform_keys(current_update_platform());
    const json* platforms = member(desktop, "platforms");
    const json* entry = nullptr;
    for (const auto& key : keys) {
        const json* candidate = platforms ? member(*platforms, key.c_str()) : nullptr;
        // An empty object counts as missing, so a placeholder under "Darwin-arm64" does not hide a
        // filled "Darwin" entry.
        if (candidate && candidate->is_object() && !candidate->empty()) {
            entry = candidate;
            break;
        }
    }
    const std::string asset_name = entry ? text_member(*entry, "asset_name") : std::string();
    const std::string asset_url = entry ? text_member(*entry, "download_url") : std::string();
    // Without an entry both texts are empty, so past this check entry is not null and can be
    // dereferenced.
    if (asset_name.empty() || asset_url.empty())
        throw UpdateError("App config did not include a downloadable asset for " + join(keys, ", ") + ".");

    UpdateInfo info;
    info.version = latest;
    apply_update_policy(info, member(desktop, "update_policy") ? *member(desktop, "update_policy") : empty,
                        _current_version, latest, text_member(desktop, "minimum_supported_version"));
    // Two member names are accepted, and the second is tried also when the first holds something
    // that is not a checksum.
    info.checksum_sha256 = normalize_checksum(text_member(*entry, "checksum_sha256"));
    if (info.checksum_sha256.empty()) info.checksum_sha256 = normalize_checksum(text_member(*entry, "sha256"));
    info.checksum_url = text_member(*entry, "checksum_url");
    // By convention the checksum file lies beside the asset under its name plus ".sha256".
    if (info.checksum_url.empty()) info.checksum_url = asset_url + ".sha256";
    info.html_url = text_member(desktop, "release_notes_url");
    if (info.html_url.empty()) info.html_url = update_settings::releases_page_url();
    info.asset_name = asset_name;
    info.asset_url = asset_url;
    // Throws for a size that is invalid or too large, so fetch_update then goes on to GitHub.
    info.asset_size = bounded_asset_size(member(*entry, "asset_size"));
    return info;
}

std::optional<UpdateInfo> UpdateManager::_fetch_from_github() {
    const std::string repo = update_settings::release_repository();
    if (repo.empty()) throw UpdateError("No release repository is configured for this build.");
    HttpClient client;
    HttpRequest request = update_request(update_settings::github_api_base() + "/repos/" + repo + "/releases/latest",
                                         _current_version);
    request.headers.set("Accept", "application/vnd.github+json");
    request.total_timeout = Milliseconds(4 * NETWORK_TIMEOUT_MS);
    request.max_body_bytes = service_api::MAX_SERVICE_ANSWER_BYTES;
    HttpResponse response = client.send_following_redirects(std::move(request));
    if (response.status >= 400) throw UpdateError("HTTP " + std::to_string(response.status));
    const json release = response.json_object();

    // The version is picked out of the tag, so "v1.6.0" and "lumenfield-1.6.0" both work.
    const std::string version = version_from_tag(text_member(release, "tag_name"));
    if (version.empty()) throw UpdateError("Latest release tag did not include a version number.");
    if (compare_versions(version, _current_version) <= 0) return std::nullopt;

    const UpdatePlatform platform = current_update_platform();
    const json* assets = member(release, "assets");
    const json* chosen = nullptr;
    // The outer loop runs over the preferred names and the inner one over the assets, so the best
    // name wins whatever order the release lists them in. chosen points into release, which has to
    // stay alive until the fields are copied.
    for (const auto& name : release_asset_names(platform)) {
        if (!assets || !assets->is_array()) break;
        for (const auto& asset : *assets) {
            if (asset.is_object() && text_member(asset, "name") == name) {
                chosen = &asset;
                break;
            }
        }
        if (chosen) break;
    }
    if (!chosen) throw UpdateError("No downloadable asset was published for " + platform.system + ".");

    UpdateInfo info;
    info.version = version;
    info.html_url = text_member(release, "html_url");
    info.asset_name = text_member(*chosen, "name");
    if (info.asset_name.empty()) info.asset_name = "update";
    info.asset_url = text_member(*chosen, "browser_download_url");
    info.asset_size = bounded_asset_size(member(*chosen, "size"));
    // A missing digest leaves the checksum empty, and _resolve_checksum then fetches it from
    // checksum_url. A GitHub release brings no update policy, so the policy fields keep the
    // defaults of UpdateInfo.
    info.checksum_sha256 = normalize_checksum(text_member(*chosen, "digest"));
    if (!info.asset_url.empty()) info.checksum_url = info.asset_url + ".sha256";
    return info;
}

fs::path UpdateManager::default_download_path(const UpdateInfo& update) const {
    const fs::path dir = update_cache_dir();
    if (!ensure_dir(dir)) throw UpdateError("Could not create the update folder.");
    // Replaces every byte but ASCII letters, digits, ".", "-" and "_". The test for 128 is there
    // because isalnum may accept more characters in some locales.
    auto clean = [](std::string text) {
        for (char& c : text)
            if (!(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 128) && c != '.' &&
                c != '-' && c != '_')
                c = '_';
        return text;
    };
    // Only the last path component of the announced name counts; "../../x.bat" gives "x.bat".
    std::string name = update.asset_name;
    if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
    const fs::path as_path(name);
    std::string stem = clean(as_path.stem().string());
    std::string extension = clean(as_path.extension().string());
    // Covers a name that is empty or ended in a slash: with version 1.6.0 the file is then called
    // "update-1.6.0".
    if (stem.empty() || stem == "." || stem == "..") stem = "update";
    // The version in the name keeps downloads of different releases apart: "lumenfield.exe" at
    // 1.6.0 gives "lumenfield-1.6.0.exe". It comes from the network like the name and is cleaned
    // in the same way.
    return dir / (stem + "-" + clean(update.version) + extension);
}

// Prefers the checksum that came with the metadata and otherwise tries the checksum links in order
// until one yields a value. An empty result makes download_update refuse the update.
std::string UpdateManager::_resolve_checksum(const UpdateInfo& update) {
    const std::string direct = normalize_checksum(update.checksum_sha256);
    if (!direct.empty()) return direct;
    std::vector<std::string> links;
    // The announced link often equals the one derived from the asset, and the find keeps it from
    // being fetched twice.
    for (const std::string& link : {update.checksum_url, update.asset_url.empty() ? std::string() : update.asset_url + ".sha256"})
        if (!link.empty() && std::find(links.begin(), links.end(), link) == links.end()) links.push_back(link);
    for (const auto& link : links) {
        // No cancel flag is passed on here; download_update looks at it as soon as this method has
        // returned.
        auto body = fetch_small_text(link, _current_version, MAX_CHECKSUM_RESPONSE, nullptr);
        if (!body) continue;
        std::string found = checksum_from_text(*body, update.asset_name);
        if (!found.empty()) return found;
    }
    return {};
}

// On return, destination holds a file whose checksum and signature were checked in this call, with
// its records beside it. Failures throw: UpdateError in general, UpdateIntegrityError for refused
// content, HttpError for transport trouble. The callbacks run while the request is being sent, so
// everything they capture has to outlive that call.
fs::path UpdateManager::download_update(const UpdateInfo& update, const fs::path& destination,
                                        const ProgressCallback& progress, const std::atomic<bool>* cancel) {
    auto cancelled = [&] { return cancel && cancel->load(); };
    std::error_code ec;
    // The error is not looked at here; a folder that cannot be used shows up when the partial's
    // record is written.
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ec);
    const std::int64_t announced = update.asset_size;
    // 0 is allowed and means that the size is unknown. The bounds are tested again because the
    // caller may have filled the UpdateInfo by other means than fetch_update.
    if (announced < 0) throw UpdateError("Update metadata included an invalid asset size.");
    if (announced > MAX_UPDATE_SIZE)
        throw UpdateError("Update asset is too large (" + group_thousands(static_cast<std::uint64_t>(announced)) +
                          " bytes). Automatic update download is disabled for this release.");

    const auto keys = trusted_update_keys();
    if (keys.empty()) throw UpdateError(NO_KEY_MESSAGE);
    if (update.asset_url.empty()) throw UpdateError("The update has no download link.");
    check_update_link(update.asset_url);

    const std::string checksum = _resolve_checksum(update);
    if (checksum.empty()) throw UpdateError(NO_CHECKSUM_MESSAGE);
    if (cancelled()) throw UpdateError("Download canceled.");
    // Fetched before the large transfer, so a release without a signature fails quickly.
    // Cancelling leaves this call as an exception of its own.
    const auto signature = fetch_small_text(update.asset_url + ".minisig", _current_version, MAX_SIGNATURE_RESPONSE, cancel);
    if (!signature || signature->empty()) throw UpdateError(NO_SIGNATURE_MESSAGE);

    // The signature must be for this very version and file name: an older release signed with the
    // same key is not taken for the one announced.
    const SignedRelease release{update.version, update.asset_name};
    // A refused transfer leaves nothing behind: the next check fetches the file afresh (a
    // transfer damaged on the way must not keep the right file out for good).
    remove_quietly(with_suffix(destination, ".refused"));  // left by earlier versions

    const fs::path checksum_file = with_suffix(destination, ".sha256");
    const fs::path signature_file = with_suffix(destination, ".minisig");
    const fs::path release_file = with_suffix(destination, ".release");
    // Writes what verify_downloaded_update will read. It must run just after the file has passed
    // its checks, since the records are taken as describing that file.
    auto keep_records = [&] {
        const json record = {{"version", release.version}, {"file_name", release.file_name}};
        if (!write_file_atomically(checksum_file, checksum + "\n", false) ||
            !write_file_atomically(signature_file, *signature, false) ||
            !write_file_atomically(release_file, record.dump(), false))
            throw UpdateError("Could not record the update's checksum beside it.");
    };
    // Does not return: it deletes the file and throws, so the code behind a call is not reached.
    auto refuse = [&](const fs::path& file, const char* message) {
        remove_quietly(file);
        throw UpdateIntegrityError(message);
    };

    // A file from an earlier run is reused if it passes the full check against the checksum and
    // signature fetched just now. If it fails or cannot be read, it is deleted and downloaded
    // again.
    if (fs::is_regular_file(destination, ec)) {
        bool good = false;
        try {
            good = file_sha256(destination) == checksum;
            if (good) verify_minisign_signature(destination, *signature, keys, &release);
        } catch (const UpdateError&) {
            good = false;
        }
        if (good) {
            // Written again even for a reused file, as the records may be missing or belong to an
            // older signature.
            keep_records();
            return destination;
        }
        remove_quietly(destination);
    }

    // A partial download is resumed only when it was started for the same file (link and checksum).
    const fs::path partial = with_suffix(destination, ".part");
    const fs::path partial_record = with_suffix(destination, ".part.json");
    // Compared as text with the stored record. That works because this JSON type keeps its members
    // sorted, so the same link and checksum give the same text in each run.
    const std::string record_text = json{{"url", update.asset_url}, {"sha256", checksum}}.dump();
    std::uint64_t offset = 0;
    if (fs::is_regular_file(partial, ec) && read_small_file(partial_record) == record_text) {
        offset = fs::file_size(partial, ec);
        // If the size cannot be read or is beyond the limit, the partial is given up and the
        // transfer starts from zero.
        if (ec || offset > static_cast<std::uint64_t>(MAX_UPDATE_SIZE)) offset = 0;
    }
    // Also taken for an empty partial. The record is written before the first byte arrives, so a
    // transfer that breaks off at any later point can be recognised and resumed.
    if (offset == 0) {
        remove_quietly(partial);
        if (!write_file_atomically(partial_record, record_text, false))
            throw UpdateError("Could not write to the update folder.");
    }

    Sha256 hasher;
    // Counts the bytes of the whole file, including those from an earlier attempt, and so can be
    // compared with total, where 0 means unknown.
    std::int64_t written = 0;
    std::int64_t total = 0;
    std::int64_t reported_chunk = 0;
    UpdatePart out;
    bool resumed = false;
    // The callbacks can just answer false to stop the transfer; they leave the reason here, and it
    // is turned into an exception after the client has returned.
    std::string failure;

    HttpRequest request = update_request(update.asset_url, _current_version);
    request.cancel = cancel;
    // An open end asks for everything from the offset on: with 400 bytes on disk the request
    // starts at byte 400, the 401st.
    if (offset > 0) request.range = ByteRange{offset, std::nullopt};
    request.on_head = [&](const HttpResponse& head) {
        // For an error status no file is opened, so the body of an error page cannot end up in the
        // partial. The status is reported after the transfer.
        if (head.status >= 400 || head.status < 200 || head.status >= 300) return false;
        const auto content_length = head.header("Content-Length");
        std::int64_t length = 0;
        if (content_length) {
            try {
                length = std::stoll(*content_length);
            } catch (...) {
                // A length that is no number or does not fit counts as unknown and does not stop
                // the download.
                length = 0;
            }
        }
        std::ios::openmode mode = std::ios::binary | std::ios::out;
        resumed = false;
        if (head.status == 206 && offset > 0) {
            auto range = head.header("Content-Range") ? parse_content_range(*head.header("Content-Range"))
                                                      : std::nullopt;
            // The part must begin exactly where the file on disk ends, or the joined file would
            // have a gap or repeated bytes.
            if (!range || range->first != offset) {
                failure = "The update server answered with another part of the file.";
                return false;
            }
            resumed = true;
            // The full size comes from Content-Range if stated there, else from the metadata, else
            // from the sum: 400 bytes on disk and a Content-Length of 600 make 1000.
            total = range->total ? static_cast<std::int64_t>(*range->total)
                                 : (announced ? announced : static_cast<std::int64_t>(offset) + length);
            mode |= std::ios::app;
            // The part already on disk is hashed first, so the digest covers the whole file.
            std::ifstream previous(partial, std::ios::binary);
            std::string buffer(1048576, '\0');
            while (previous) {
                previous.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                if (previous.gcount() > 0)
                    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(previous.gcount())));
            }
            written = static_cast<std::int64_t>(offset);
        } else if (head.status == 206) {
            // A partial answer to a request without a range would leave a file with missing bytes.
            failure = "The update server answered with a part of the file.";
            return false;
        } else {
            // The server sends the whole file, perhaps ignoring the range that was asked for.
            // written is then still 0 and hasher untouched, so counting and hashing begin with the
            // first byte.
            total = length > 0 ? length : announced;
            mode |= std::ios::trunc;
        }
        // Tested before the file is opened, so a transfer announced as too large writes nothing.
        if (total > MAX_UPDATE_SIZE) {
            failure = "Update download is too large (" + group_thousands(static_cast<std::uint64_t>(total)) +
                      " bytes). Please download it manually from the release page.";
            return false;
        }
        out.open(partial, mode);
        if (!out) {
            failure = "Could not write to the update folder.";
            return false;
        }
        return true;
    };
    request.on_body = [&](std::string_view piece) {
        if (cancelled()) {
            failure = "Download canceled.";
            return false;
        }
        // The announced length may be missing or wrong, so the bytes that arrive are counted as
        // well. The test comes before the write, which keeps the file within the limit.
        if (written + static_cast<std::int64_t>(piece.size()) > MAX_UPDATE_SIZE) {
            failure = "Update download exceeded the maximum allowed size. Please download it manually from the "
                      "release page.";
            return false;
        }
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!out) {
            failure = "Could not write to the update folder.";
            return false;
        }
        hasher.update(piece);
        written += static_cast<std::int64_t>(piece.size());
        // Progress is reported when written enters another DOWNLOAD_CHUNK and not for each network
        // piece. After a resume beyond the first chunk, the first piece already causes a report.
        const std::int64_t chunk = written / static_cast<std::int64_t>(DOWNLOAD_CHUNK);
        if (progress && chunk != reported_chunk) {
            reported_chunk = chunk;
            progress(written, total);
        }
        return true;
    };

    HttpResponse response;
    try {
        HttpClient client;
        response = client.send_following_redirects(std::move(request), update_redirects());
    } catch (const HttpError& e) {
        // Closed before the exception leaves, so that what has arrived is in the partial when the
        // next attempt measures it.
        out.close();
        // Transport failures keep the partial file for a resume.
        if (e.kind() == HttpErrorKind::cancelled || cancelled()) throw UpdateError("Download canceled.");
        // A reason left by a callback says more than the client's own error and takes precedence.
        if (!failure.empty()) throw UpdateError(failure);
        // Goes on as HttpError. The partial and its record stay, and the next call with the same
        // link and checksum resumes from them.
        throw;
    }
    out.close();
    // Checked here as well, so a stop by a callback is noticed even if the client returns normally
    // from it.
    if (!failure.empty()) throw UpdateError(failure);
    if (response.status >= 400) throw UpdateError("HTTP " + std::to_string(response.status));
    // good() comes after close() and so includes an error that showed up on closing; the partial
    // is not used in that case.
    if (response.status < 200 || response.status >= 300 || !out.good())
        throw UpdateError("HTTP " + std::to_string(response.status));
    // A last report with the final count, since the ones above stop at the last chunk boundary
    // crossed.
    if (progress) progress(written, total);

    if (hasher.hex_digest() != checksum) {
        if (resumed) {
            // The joined parts may come from different files; the next attempt starts afresh.
            remove_quietly(partial);
            remove_quietly(partial_record);
            throw UpdateError(CHECKSUM_MISMATCH_MESSAGE);
        }
        remove_quietly(partial_record);
        refuse(partial, CHECKSUM_MISMATCH_MESSAGE);
    }
    // Just possible when a total is known. The checksum already matched here, so this catches an
    // announced size that disagrees with the published file.
    if (total > 0 && total != written) {
        remove_quietly(partial);
        remove_quietly(partial_record);
        throw UpdateError("Downloaded update size did not match the expected size.");
    }
    try {
        // Reads the partial back from disk, so the check covers what was really stored, while the
        // digest above was taken from the received pieces in memory.
        verify_minisign_signature(partial, *signature, keys, &release);
    } catch (const UpdateIntegrityError& e) {
        remove_quietly(partial_record);
        refuse(partial, e.what());
    }
    // Both names lie in the same folder, so this is a plain rename: the final name appears with a
    // complete, checked file behind it and not with half of one.
    fs::rename(partial, destination, ec);
    if (ec) {
        remove_quietly(partial);
        throw UpdateError("Could not move the downloaded update into place.");
    }
    remove_quietly(partial_record);
    // If this throws, the checked file stays at destination; the next call finds it there, checks
    // it again and writes the records without a new download.
    keep_records();
    return destination;
}

}  // namespace lumenfield
