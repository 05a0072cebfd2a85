// Descriptions of a file or a link for telemetry events, built so that every key passes the
// sanitiser.
#include <algorithm>
#include <fstream>

#include "services/telemetry.h"
#include "services/telemetry_internal.h"

namespace lumenfield::telemetry::client {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// os.path.splitext-like extension of the last path component, lower-cased ("" when none).
std::string extension_of(std::string_view path) {
    // Both separators are accepted on every platform, so a Windows path is split correctly
    // elsewhere too.
    auto slash = path.find_last_of("/\\");
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Leading dots belong to the name, so ".profile" has no extension.
    std::size_t lead = 0;
    while (lead < base.size() && base[lead] == '.') ++lead;
    auto dot = base.rfind('.');
    // A name ending in a dot has no extension either. Otherwise the result includes the dot:
    // "Slide.SVS" gives ".svs" and "a.tar.gz" gives ".gz".
    if (dot == std::string_view::npos || dot < lead || dot + 1 == base.size()) return {};
    return to_lower_ascii(base.substr(dot));
}

// The host of a public file service, which says nothing about the user; any other host (a
// hospital's or a lab's own server) could, and is sent as "other".
std::string reportable_host(const std::string& host) {
    // Entries must be lower case, as the comparisons below are exact.
    static const char* const services[] = {"drive.google.com", "drive.usercontent.google.com", "docs.google.com",
                                           "dropbox.com", "dl.dropboxusercontent.com", "1drv.ms",
                                           "onedrive.live.com", "sharepoint.com"};
    for (const char* known : services) {
        const std::string_view k(known);
        if (host == k) return host;
        // A subdomain matches only when a dot stands right before the known name, so a host that
        // merely ends in the same letters becomes "other". SharePoint subdomains are shortened to
        // the bare domain because they name the organisation.
        if (host.size() > k.size() && host.compare(host.size() - k.size(), k.size(), k) == 0 &&
            host[host.size() - k.size() - 1] == '.')
            return std::string(k == "sharepoint.com" ? k : std::string_view(host));
    }
    // No host at all stays "", which keeps it apart from an unlisted one.
    return host.empty() ? std::string() : std::string("other");
}

}  // namespace

Properties describe_file(const fs::path& file_path, const std::string& loader_name) {
    Json out = Json::object();
    // Keys are added one by one, so an early return or an exception still leaves those already
    // set.
    try {
        if (!loader_name.empty()) out["loader"] = loader_name;
        std::error_code ec;
        // The error_code overload reports failure by returning false instead of throwing.
        if (file_path.empty() || !fs::is_regular_file(file_path, ec)) return out;
        std::ifstream f(file_path, std::ios::binary);
        if (!f) return out;
        auto size = fs::file_size(file_path, ec);
        if (ec) return out;
        out["file_size_bytes"] = static_cast<std::uint64_t>(size);
        char buf[FILE_SIGNATURE_BYTES];
        f.read(buf, sizeof buf);
        // A file shorter than the buffer makes the read fail, but gcount still holds the number of
        // bytes read: three bytes give six digits.
        auto got = static_cast<std::size_t>(f.gcount());
        if (got > 0) {
            static constexpr char digits[] = "0123456789ABCDEF";
            std::string hex;
            for (std::size_t i = 0; i < got; ++i) {
                // The cast to unsigned is required, since a negative char would give a negative
                // index. The high half comes first, so byte 0x4D is written "4D".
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
    std::string scheme, host, path;
    std::string_view rest(source_url);
    // scheme ":" per the generic syntax; only then may "//" introduce an authority.
    auto colon = rest.find(':');
    // A scheme must start with a letter and hold only letters, digits, "+", "-" or "." up to the
    // colon; otherwise the text is left whole.
    if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0]) &&
        std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon),
                    [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; })) {
        scheme = to_lower_ascii(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    // Also accepts a link that starts with "//" and has no scheme. Without the slashes no host is
    // read and the rest counts as path.
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        // The authority is a view into source_url, so moving rest forward leaves it intact.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        auto at = authority.rfind('@');
        if (at != std::string_view::npos) authority.remove_prefix(at + 1);
        // The brackets of an IPv6 address are removed; if the closing one is missing, everything
        // after "[" is taken.
        if (!authority.empty() && authority[0] == '[') {
            auto close = authority.find(']');
            host = std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        } else {
            host = std::string(authority.substr(0, authority.find(':')));
        }
        // Needed before reportable_host, which compares case-sensitively.
        host = to_lower_ascii(host);
    }
    // Query and fragment are cut first so that a dot in them is not read as an extension:
    // "/a/slide.svs?v=1.2" gives ".svs".
    path = std::string(rest.substr(0, rest.find_first_of("?#")));

    Json out = Json::object();
    out["remote_host"] = reportable_host(host);
    out["remote_scheme"] = scheme;
    out["format"] = extension_of(path);
    return out;
}

Properties load_file_event_context(const fs::path& file_path, const std::string& source_url,
                                   const std::string& loader_name) {
    Json out = Json::object();
    try {
        // Stays inside the try because converting a path to a narrow string can throw.
        out["format"] = extension_of(file_path.string());
        out["file_source"] = source_url.empty() ? "local" : "remote";
        Json described = describe_file(file_path, loader_name);
        for (auto it = described.begin(); it != described.end(); ++it) out[it.key()] = it.value();
        if (!source_url.empty()) {
            // Merged last, so the "format" taken from the link replaces the one from the file
            // path.
            Json remote = remote_event_context(source_url);
            for (auto it = remote.begin(); it != remote.end(); ++it) out[it.key()] = it.value();
        }
    } catch (...) {
    }
    return out;
}

Properties display_name_event_context(const std::string& display_name, const std::string& source_url) {
    Json out = Json::object();
    try {
        // Only the name is available here, so no size or signature is added; as above, a link's
        // "format" replaces this one.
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

}  // namespace lumenfield::telemetry::client
