/*
 * Turns a shared link into a slide file in a local cache. The link is trimmed, rewritten to its
 * provider's direct-download form and checked to lead to a public address; its hash then names an
 * entry folder. Under a lock on that folder a HEAD probe decides between the finished copy,
 * resuming the partial file and starting over, and a GET streams the body to the partial, which is
 * renamed once complete. A sidecar describes the finished file and a record describes the partial.
 * Requests go through one function that checks every redirect target before following it.
 */
#include "services/remote_cache.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <winsock2.h>
#include <ws2tcpip.h>
#endif

#include "core/file_handler.h"
#include "core/text.h"
#include "services/app_paths.h"
#include "services/digest.h"
#include "services/http_client.h"
#include "services/service_api.h"

#ifndef LUMENFIELD_PACKAGED_BUILD
// Unless the build defines this as 1, the development settings read from the environment are
// compiled in; at run time they still need a development run.
#define LUMENFIELD_PACKAGED_BUILD 0
#endif
#ifndef LUMENFIELD_SERVICES_VERSION
#define LUMENFIELD_SERVICES_VERSION "0.0.0"
#endif

namespace lumenfield {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Declared ahead because content_disposition_filename calls it before its definition near the end
// of the file.
std::string content_disposition_filename_raw(const std::string& header);

namespace {

const char* PRIVATE_MESSAGE =
    "For security, Lumenfield cannot open links to local or private-network addresses.\n\n"
    "Use a public HTTPS link from Google Drive, Dropbox, OneDrive, SharePoint, or another trusted file host.";
const char* SCHEME_MESSAGE = "Only HTTP and HTTPS slide URLs are supported.";
const char* CANCEL_MESSAGE = "Download canceled. The partial file was kept so the next attempt can resume.";

const char* DISK_SPACE_MESSAGE = "There is not enough free disk space for this slide.";

// A transport failure in the program's words; the library's own text follows as a detail.
std::string network_failure_message(const HttpError& e, bool during_body) {
    std::string first;
    switch (e.kind()) {
        case HttpErrorKind::timeout:
            // The same timeout reads differently depending on whether the file's body had started;
            // the caller passes that as during_body.
            first = during_body ? "The remote server stopped sending the file, or sent it too slowly to finish."
                                : "The remote server did not answer in time.";
            break;
        case HttpErrorKind::connection:
            first = "Could not connect to the remote server.";
            break;
        case HttpErrorKind::tls:
            first = "The secure connection to the remote server could not be established.";
            break;
        case HttpErrorKind::headers_too_large:
            first = "The remote server sent an answer too large to read.";
            break;
        default:
            first = during_body ? "The connection to the remote server broke off during the download."
                                : "Failed to connect to the remote file.";
    }
    return first + "\n\nDetail: " + e.what();
}

std::string too_large_message(const char* first_line, std::uint64_t limit) {
    return std::string(first_line) + "\n\nMaximum allowed size: " + format_size_text(static_cast<double>(limit));
}

// ---------------------------------------------------------------------------------------------
// Development-run seams (compiled out of packaged builds)

bool dev_allows_loopback() {
#if LUMENFIELD_PACKAGED_BUILD
    return false;
#else
    // Both conditions are needed: a development run and the variable set to exactly "1".
    if (!service_api::is_development_run()) return false;
    const char* v = std::getenv("LUMENFIELD_DEV_ALLOW_LOOPBACK");
    return v && std::string(v) == "1";
#endif
}

// ---------------------------------------------------------------------------------------------
// Addresses

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    return (a & mask) == (net & mask);
}

// The value is in host byte order, so an address from the socket functions needs ntohl before it
// is compared with one of these.
std::uint32_t v4(int a, int b, int c, int d) {
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

// Not globally reachable by the IANA IPv4 special-purpose registry (plus multicast).
bool is_private_v4(std::uint32_t a) {
    // The last two rows cover everything from 224 up, the broadcast address included.
    static const struct {
        std::uint32_t net;
        int bits;
    } ranges[] = {
        {v4(0, 0, 0, 0), 8},       {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10}, {v4(127, 0, 0, 0), 8},
        {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},  {v4(192, 0, 2, 0), 24},
        {v4(192, 88, 99, 0), 24},  {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15}, {v4(198, 51, 100, 0), 24},
        {v4(203, 0, 113, 0), 24},  {v4(224, 0, 0, 0), 4},    {v4(240, 0, 0, 0), 4},
    };
    for (const auto& r : ranges)
        if (in_v4(a, r.net, r.bits)) return true;
    return false;
}

bool is_loopback_v4(std::uint32_t a) { return in_v4(a, v4(127, 0, 0, 0), 8); }

// Compares the first `bits` bits of b with the listed bytes. For 23 bits and three bytes the masks
// are ff, ff and fe, so a third byte of 0 or 1 matches. The list must hold enough bytes for
// `bits`, as comparison ends with the list.
bool prefix_v6(const unsigned char* b, std::initializer_list<unsigned char> bytes, int bits) {
    int i = 0;
    for (unsigned char want : bytes) {
        const int left = bits - i * 8;
        if (left <= 0) break;
        const unsigned char mask = left >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - left));
        if ((b[i] & mask) != (want & mask)) return false;
        ++i;
    }
    return true;
}

// Reads four bytes in network order starting at `at`: 12 for the forms that carry the IPv4 address
// at the end, 2 for 6to4, where it follows the prefix.
std::uint32_t embedded_v4(const unsigned char* b, int at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           std::uint32_t(b[at + 3]);
}

bool is_private_v6(const unsigned char* b, bool allow_loopback) {
    static const unsigned char zero[16] = {};
    if (std::memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1)) {
        if (b[15] == 1 && allow_loopback) return false;
        return true;  // unspecified, loopback
    }
    // IPv4-mapped, IPv4-compatible, NAT64 and 6to4 carry an IPv4 address: judge that one.
    if (prefix_v6(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96) || prefix_v6(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96) ||
        prefix_v6(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) {
        const std::uint32_t a = embedded_v4(b, 12);
        return is_private_v4(a) && !(allow_loopback && is_loopback_v4(a));
    }
    // The IPv4 address sits in bytes 2 to 5. No loopback exception is made for this form.
    if (prefix_v6(b, {0x20, 0x02}, 16)) return is_private_v4(embedded_v4(b, 2));
    if (prefix_v6(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48)) return true;  // local NAT64
    if (prefix_v6(b, {0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64)) return true;        // discard
    if (prefix_v6(b, {0x20, 0x01, 0x00}, 23)) return true;                    // IETF protocol assignments
    if (prefix_v6(b, {0x20, 0x01, 0x0d, 0xb8}, 32)) return true;              // documentation
    if (prefix_v6(b, {0x3f, 0xff}, 20)) return true;                          // documentation
    if (prefix_v6(b, {0x5f, 0x00}, 16)) return true;                          // segment routing
    if (prefix_v6(b, {0xfc}, 7)) return true;                                 // unique local
    if (prefix_v6(b, {0xfe, 0x80}, 10)) return true;                          // link-local
    if (prefix_v6(b, {0xfe, 0xc0}, 10)) return true;                          // site-local
    if (prefix_v6(b, {0xff}, 8)) return true;                                 // multicast
    return false;
}

// Private as the program treats it: a development run may count loopback as public.
bool refused_ip(const std::string& ip) {
    const bool allow_loopback = dev_allows_loopback();
    std::string h = ip;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    // inet_pton does not accept a zone index such as "%eth0", so without this cut a scoped address
    // would fall through to the last line instead of being judged by its range.
    if (auto pct = h.find('%'); pct != std::string::npos) h = h.substr(0, pct);  // zone index
    in6_addr a6{};
    if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return is_private_v6(reinterpret_cast<const unsigned char*>(&a6), allow_loopback);
    in_addr a4{};
    if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
        // The range table is in host order, while inet_pton stores network order.
        const std::uint32_t a = ntohl(a4.s_addr);
        return is_private_v4(a) && !(allow_loopback && is_loopback_v4(a));
    }
    return true;  // not an address at all: nothing to connect to
}

// A host written as an address, in any of the forms the system's parser accepts
// ("2130706433", "0x7f.1", "127.1"), as a numeric address text; "" for a name.
std::string literal_address(const std::string& host) {
    std::string h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return h;
#ifndef _WIN32
    in_addr a4{};
    if (!h.empty() && inet_aton(h.c_str(), &a4) != 0) {
        char buf[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &a4, buf, sizeof buf)) return buf;
    }
#else
    in_addr a4{};
    if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return h;
#endif
    return {};
}

// The system resolver cannot be interrupted: with a cancel flag the lookup runs on a thread of
// its own and is abandoned (it ends by itself later) once the flag is set.
std::vector<std::string> resolve_addresses(const std::string& host, const std::atomic<bool>* cancel) {
    // Without a cancel flag there is nothing to poll, so the lookup runs on the calling thread.
    if (!cancel) return resolve_host_addresses(host);
    struct Shared {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        std::vector<std::string> ips;
    };
    // Shared ownership is what makes abandoning the lookup possible: the detached thread may
    // finish after this function has thrown, and it must still have a mutex and a result to write
    // to. The host is captured by value for the same reason.
    auto shared = std::make_shared<Shared>();
    std::thread([shared, host] {
        auto ips = resolve_host_addresses(host);
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->ips = std::move(ips);
        shared->done = true;
        shared->done_cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(shared->mutex);
    // The wait releases the mutex and wakes at least every 50 ms, which bounds how long a set
    // cancel flag goes unnoticed. The predicate covers a lookup that finished before the wait
    // began.
    while (!shared->done_cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return shared->done; })) {
        if (cancel->load()) throw RemoteDownloadCancelled(CANCEL_MESSAGE);
    }
    return shared->ips;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// ---------------------------------------------------------------------------------------------
// Link pieces

bool is_unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Works byte by byte, so a UTF-8 character becomes one escape per byte. "a b&c" gives "a+b%26c".
std::string form_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (is_unreserved(c)) out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string form_decode(std::string_view s) {
    // Plus signs are replaced before the escapes are decoded. The other way round, an encoded plus
    // (%2B) would also end up as a space.
    std::string plus(s);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return percent_decode(plus);
}

// Keeps the order and repeated names, skips empty items and splits at the first "=" only. "a=1&&b"
// gives ("a", "1") and ("b", "").
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view item = query.substr(start, end - start);
        if (!item.empty()) {
            auto eq = item.find('=');
            if (eq == std::string_view::npos) out.emplace_back(form_decode(item), "");
            else out.emplace_back(form_decode(item.substr(0, eq)), form_decode(item.substr(eq + 1)));
        }
        // At the last item this sets start to size + 1, which ends the loop.
        start = end + 1;
    }
    return out;
}

std::string last_path_component(const std::string& url) {
    const std::string path = split_link(url).path;
    auto slash = path.rfind('/');
    // Decoding comes before the name is cleaned, so an encoded slash counts as a separator as
    // well: "a%2Fb.svs" ends as "b.svs".
    return safe_remote_file_name(percent_decode(slash == std::string::npos ? path : path.substr(slash + 1)));
}

// ---------------------------------------------------------------------------------------------
// Google Drive's warning page

std::string decode_entities(std::string s) {
    // "&amp;" is last on purpose: decoded earlier, "&amp;lt;" would turn into "&lt;" and then into
    // "<". Text put in by a replacement is stepped over, so one entity is not decoded twice in its
    // own pass.
    static const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&#39;", "'"}, {"&#x27;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
        std::size_t at = 0;
        while ((at = s.find(from, at)) != std::string::npos) {
            s.replace(at, std::strlen(from), to);
            at += std::strlen(to);
        }
    }
    return s;
}

struct Attribute {
    std::string name;  // lower case
    std::string value;
};

// Attributes of the tag whose name ends at `pos`; `end` is set just past its ">".
std::vector<Attribute> parse_attributes(const std::string& html, std::size_t pos, std::size_t& end) {
    std::vector<Attribute> attrs;
    const std::size_t n = html.size();
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
    while (pos < n) {
        while (pos < n && (space(html[pos]) || html[pos] == '/')) ++pos;
        if (pos >= n || html[pos] == '>') break;
        std::size_t name_start = pos;
        while (pos < n && !space(html[pos]) && html[pos] != '=' && html[pos] != '>' && html[pos] != '/') ++pos;
        // A name without "=" is kept with an empty value. Names are lower-cased for lookup, values
        // keep their case.
        Attribute a{lower(std::string_view(html).substr(name_start, pos - name_start)), {}};
        while (pos < n && space(html[pos])) ++pos;
        if (pos < n && html[pos] == '=') {
            ++pos;
            while (pos < n && space(html[pos])) ++pos;
            if (pos < n && (html[pos] == '"' || html[pos] == '\'')) {
                const char quote = html[pos++];
                // A ">" inside quotes belongs to the value. When the closing quote is missing, the
                // value runs to the end of the text.
                std::size_t close = html.find(quote, pos);
                if (close == std::string::npos) close = n;
                a.value = html.substr(pos, close - pos);
                pos = close < n ? close + 1 : n;
            } else {
                std::size_t start = pos;
                while (pos < n && !space(html[pos]) && html[pos] != '>') ++pos;
                a.value = html.substr(start, pos - start);
            }
            a.value = decode_entities(a.value);
        }
        if (!a.name.empty()) attrs.push_back(std::move(a));
    }
    // Set on every path, also when the tag is cut off, so that callers can go on searching from
    // here.
    end = pos < n ? pos + 1 : n;
    return attrs;
}

// `from` lets a caller demand an order: the search starts at that index and ignores earlier
// attributes.
std::optional<std::size_t> attribute_index(const std::vector<Attribute>& attrs, const char* name, std::size_t from = 0) {
    for (std::size_t i = from; i < attrs.size(); ++i)
        if (attrs[i].name == name) return i;
    return std::nullopt;
}

// The next link of a Drive warning page, "" when the page has no usable form.
std::string warning_page_next_link(const std::string& html, const std::string& page_url) {
    // Tags are searched in the lower-cased copy while attributes are read from the original, so
    // ids and values keep their case. The positions are shared, which requires lower() to keep the
    // length.
    const std::string low = lower(html);
    std::size_t at = 0;
    while ((at = low.find("<form", at)) != std::string::npos) {
        const std::size_t after_name = at + 5;
        // A letter or digit after "<form" means a longer tag name, such as "<format", so the
        // search moves on.
        if (after_name < low.size() && std::isalnum(static_cast<unsigned char>(low[after_name]))) {
            at = after_name;
            continue;
        }
        std::size_t tag_end = 0;
        const auto attrs = parse_attributes(html, after_name, tag_end);
        at = tag_end;
        const auto id = attribute_index(attrs, "id");
        if (!id || attrs[*id].value != "download-form") continue;
        // The action has to follow the id within the tag, as the value has to follow the name in
        // the inputs below. A form in another order is skipped.
        const auto action = attribute_index(attrs, "action", *id + 1);
        if (!action) continue;
        std::size_t form_end = low.find("</form", tag_end);
        // An unclosed form reaches to the end of the page, which matters for a page that was cut
        // at its size limit.
        if (form_end == std::string::npos) form_end = low.size();
        std::vector<std::pair<std::string, std::string>> inputs;
        std::size_t in = tag_end;
        while ((in = low.find("<input", in)) != std::string::npos && in < form_end) {
            std::size_t input_end = 0;
            const auto input_attrs = parse_attributes(html, in + 6, input_end);
            in = input_end;
            const auto name = attribute_index(input_attrs, "name");
            if (!name) continue;
            const auto value = attribute_index(input_attrs, "value", *name + 1);
            if (!value) continue;
            inputs.emplace_back(input_attrs[*name].value, input_attrs[*value].value);
        }
        // The "id" field names the file; without it the form does not lead to a download, and the
        // caller takes the empty result as "not a page that can be answered".
        const bool has_id = std::any_of(inputs.begin(), inputs.end(), [](const auto& p) { return p.first == "id"; });
        if (!has_id) return {};
        std::string next;
        try {
            // The action may be relative, so it is resolved against the address the page came
            // from.
            next = resolve_url(page_url, attrs[*action].value);
        } catch (const HttpError&) {
            return {};
        }
        LinkParts parts = split_link(next);
        auto query = parse_query(parts.query);
        for (const auto& [name, value] : inputs) {
            // A form field replaces every parameter of the same name in the action's query, and of
            // two fields with one name the later wins. An action query of "id=1&x=2" with a field
            // id=7 gives "x=2&id=7".
            std::erase_if(query, [&](const auto& p) { return p.first == name; });
            query.emplace_back(name, value);
        }
        std::string encoded;
        for (const auto& [name, value] : query) {
            if (!encoded.empty()) encoded += '&';
            encoded += form_encode(name) + "=" + form_encode(value);
        }
        // Put together from the parts, which drops a fragment. The result is only a candidate: the
        // caller requests it through the same address checks as the first link.
        return parts.scheme + "://" + split_link(next).netloc + parts.path + (encoded.empty() ? "" : "?" + encoded);
    }
    return {};
}

// Both the HTML type and the provider's own host are required. HTML from any other host is left to
// the file path of the transfer, where the name decides.
bool is_warning_page(const HttpResponse& response) {
    const std::string type = lower(response.header("Content-Type").value_or(""));
    if (!contains(type, "text/html")) return false;
    const auto& hosts = provider_hosts();
    const std::string netloc = split_link(response.url).netloc;
    // The netloc is compared, not the host name, so a port in the address has to be part of the
    // configured host as well.
    return netloc == hosts.google_drive_web || netloc == "www." + hosts.google_drive_web ||
           netloc == hosts.google_drive_content;
}

// ---------------------------------------------------------------------------------------------
// Names and metadata

std::string resolve_display_name(const HttpHeaders* headers, const std::string& final_url,
                                 const std::string& source_url, const std::string& stored_name) {
    // The order is the preference: the server's stated name, the final address, the original link,
    // then the name stored earlier. The first pass looks for a supported extension, so "scan.tiff"
    // in an address beats a header that just says "slide". The second pass accepts anything not
    // empty.
    std::vector<std::string> candidates;
    if (headers) candidates.push_back(content_disposition_filename(headers->get("Content-Disposition").value_or("")));
    candidates.push_back(last_path_component(final_url));
    candidates.push_back(last_path_component(source_url));
    candidates.push_back(safe_remote_file_name(stored_name));
    for (const auto& c : candidates)
        if (!c.empty() && !supported_extension_of(c).empty()) return c;
    for (const auto& c : candidates)
        if (!c.empty()) return c;
    // Reached only when every candidate is empty. A TIFF content type then supplies an extension
    // the caller can accept.
    if (headers) {
        std::string type = headers->get("Content-Type").value_or("");
        type = lower(trim(type.substr(0, type.find(';'))));
        if (type == "image/tiff" || type == "image/x-tiff" || type == "application/tiff") return "remote-slide.tiff";
    }
    return "remote-slide";
}

json read_json_object(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return json::object();
    std::stringstream buf;
    buf << f.rdbuf();
    // Parsing without exceptions yields a discarded value for broken text, which is not an object.
    // A missing, damaged or foreign file is thus the same as an empty one, and the callers start
    // afresh.
    json parsed = json::parse(buf.str(), nullptr, false);
    return parsed.is_object() ? parsed : json::object();
}

std::string text_member(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> int_member(const json& j, const char* key) {
    auto it = j.find(key);
    if (it != j.end() && it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

double now_seconds() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::uint64_t> parse_length(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string v = trim(*value);
    // At most 19 digits are accepted because the largest such number, 9999999999999999999, still
    // fits 64 unsigned bits, so stoull cannot overflow. Signs and lists fail the digit test and
    // count as unknown.
    if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return std::stoull(v);
}

// What the HEAD probe learned. Without `known` the other fields say nothing about the server,
// except that final_url holds the source link. can_tell asks for a validator or a positive length,
// since a bare success gives nothing to compare a kept copy with.
struct Signature {
    bool known = false;  // the probe answered
    std::string final_url;
    std::string display_name;
    std::string etag;
    std::string last_modified;
    std::optional<std::uint64_t> content_length;
    bool accept_ranges = false;

    // Whether the probe says enough to judge a kept copy.
    bool can_tell() const { return known && (!etag.empty() || !last_modified.empty() || content_length.value_or(0) > 0); }
};

bool header_says_ranges(const HttpHeaders& h) { return lower(trim(h.get("Accept-Ranges").value_or(""))) == "bytes"; }

// The write's outcome is ignored because the payload is already in place when this is called.
// Bytes that are not valid UTF-8 are replaced in the output; with the default setting, dump would
// throw on them.
void write_sidecar(const fs::path& path, const std::string& source_url, const std::string& final_url,
                   const std::string& display_name, const std::string& etag, const std::string& last_modified,
                   std::optional<std::uint64_t> content_length, bool accept_ranges) {
    json j = json::object();
    j["source_url"] = source_url;
    j["final_url"] = final_url;
    j["display_name"] = display_name;
    j["etag"] = etag;
    j["last_modified"] = last_modified;
    j["content_length"] = content_length ? json(*content_length) : json(nullptr);
    j["accept_ranges"] = accept_ranges;
    j["cached_at"] = now_seconds();
    (void)write_file_atomically(path, j.dump(2, ' ', false, json::error_handler_t::replace), true);
}

// The cache is the owner's alone: sidecars hold whole links with their tokens.
bool ensure_private_dir(const fs::path& dir) {
    // The mode is set after the folder exists, so one left with wider rights by an earlier run is
    // narrowed too.
    if (!ensure_dir(dir)) return false;
#ifndef _WIN32
    (void)::chmod(dir.c_str(), 0700);
#endif
    return true;
}

void make_owner_only(const fs::path& file) {
#ifndef _WIN32
    struct stat st{};
    // lstat looks at the entry itself, so a symbolic link is left alone rather than having its
    // target's mode changed. A file that already has no group or other rights is not touched.
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        (void)::chmod(file.c_str(), 0600);
#else
    (void)file;
#endif
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    // The status of the entry itself is asked, so a link to a regular file does not count as one.
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

std::uint64_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    // A missing file counts as empty. Callers that must tell the two apart ask is_regular first.
    return ec ? 0 : n;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// One program at a time per entry folder: a second one would append to the same partial file.
class EntryLock {
public:
    explicit EntryLock(const fs::path& dir) {
#ifndef _WIN32
        // The folder itself is locked, so no lock file is needed that clean_entry would have to
        // spare.
        _fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // LOCK_NB makes a second holder fail at once rather than wait. flock belongs to the opened
        // descriptor, so a second EntryLock in this same process is turned away as well.
        if (_fd >= 0 && ::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(_fd);
            _fd = -1;
            _busy = true;
        }
#else
        (void)dir;
#endif
    }
    ~EntryLock() {
#ifndef _WIN32
        // Closing the descriptor releases the lock; the system does the same when the program ends
        // abruptly.
        if (_fd >= 0) ::close(_fd);
#endif
    }
    EntryLock(const EntryLock&) = delete;
    EntryLock& operator=(const EntryLock&) = delete;
    bool busy() const { return _busy; }

private:
    int _fd = -1;
    bool _busy = false;
};

// The partial file, written through a large buffer so the disk sees few, big writes.
class PartialWriter {
public:
    // Closing also flushes, so bytes still in the buffer reach the partial file when an exception
    // leaves the transfer.
    ~PartialWriter() { close(); }
    bool open(const fs::path& path, bool append) {
        close();
#ifndef _WIN32
        // Never through a link placed under the partial's name; owner-only like the rest.
        const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
        const int fd = ::open(path.c_str(), flags, 0600);
        if (fd < 0) return false;
        // The stream's mode must agree with the flags the descriptor was opened with.
        _file = ::fdopen(fd, append ? "ab" : "wb");
        if (!_file) {
            ::close(fd);
            return false;
        }
#else
        _file = std::fopen(path.string().c_str(), append ? "ab" : "wb");
        if (!_file) return false;
#endif
        _buffer.reserve(static_cast<std::size_t>(RemoteSlideCache::CHUNK_SIZE));
        return true;
    }
    bool is_open() const { return _file != nullptr; }
    // Data gathers until CHUNK_SIZE is reached, so a write error may show only at a later write or
    // in close(). The caller therefore has to check the result of close() before it uses the file.
    bool write(std::string_view data) {
        _buffer.append(data);
        return _buffer.size() >= RemoteSlideCache::CHUNK_SIZE ? flush() : true;
    }
    bool flush() {
        if (!_file) return false;
        if (!_buffer.empty() && std::fwrite(_buffer.data(), 1, _buffer.size(), _file) != _buffer.size()) {
            // The buffer is dropped after a short write. If it were kept, close() would write it
            // again behind the part that had already gone out.
            _buffer.clear();
            return false;
        }
        _buffer.clear();
        return true;
    }
    // Flushes and closes; false when anything could not be written.
    bool close() {
        if (!_file) return true;
        bool ok = flush();
        // fclose stands first in the expression so that it runs even after a failed flush;
        // otherwise the handle would stay open.
        ok = std::fclose(_file) == 0 && ok;
        _file = nullptr;
        return ok;
    }

private:
    std::FILE* _file = nullptr;
    std::string _buffer;
};

// ---------------------------------------------------------------------------------------------
// One download

class Download {
public:
    // The progress callback and the limits are held by reference and the cancel flag by pointer,
    // so all three must outlive this object.
    Download(fs::path dir, std::string source_url, const RemoteSlideCache::ProgressCallback& progress,
             const std::atomic<bool>* cancel, const RemoteSlideCache& limits)
        : _dir(std::move(dir)), _source(std::move(source_url)), _progress(progress), _cancel(cancel),
          _max(limits.max_file_size), _limits(limits) {
        _client.default_headers().set("User-Agent", remote_user_agent());
        // Lengths, byte ranges and the stored file have to count the same bytes, which a
        // compressed transfer would upset.
        _client.default_headers().set("Accept-Encoding", "identity");
        _sidecar_path = _dir / RemoteSlideCache::SIDECAR_NAME;
        _partial_path = _dir / RemoteSlideCache::PARTIAL_NAME;
        _record_path = _dir / RemoteSlideCache::PARTIAL_RECORD_NAME;
    }

    RemoteDownloadResult run();

private:
    void check_cancel() const {
        if (_cancel && _cancel->load()) throw RemoteDownloadCancelled(CANCEL_MESSAGE);
    }
    void report(std::uint64_t current, std::uint64_t total, const std::string& message) {
        // A total of 0 tells the callback that the size is unknown.
        if (_progress) _progress(static_cast<std::int64_t>(current), static_cast<std::int64_t>(total), message);
    }
    HttpRequest make_request(const std::string& method, const std::string& url) const {
        HttpRequest r = HttpRequest::make(method, url);
        r.connect_timeout = Milliseconds(RemoteSlideCache::CONNECT_TIMEOUT_MS);
        r.read_timeout = Milliseconds(RemoteSlideCache::READ_TIMEOUT_MS);
        r.min_rate_bytes_per_second = _limits.min_transfer_rate;
        r.min_rate_window = Milliseconds(_limits.min_transfer_rate_window_ms);
        r.cancel = _cancel;
        return r;
    }
    std::optional<std::uint64_t> free_bytes() const {
        // A configured function takes the place of the file system's own figure. No value means
        // the space is unknown, and check_free_space then lets the download go on.
        if (_limits.free_space) return _limits.free_space(_dir);
        std::error_code ec;
        const auto space = fs::space(_dir, ec);
        return ec ? std::nullopt : std::optional<std::uint64_t>(space.available);
    }
    // Waits before another attempt (longer each time), polling the cancel flag.
    void back_off(int attempt) const {
        // The delay doubles with each attempt: attempt 1 waits the configured time, attempt 2
        // twice that and attempt 3 four times. Attempts count from 1, as a shift by -1 would be
        // undefined.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(static_cast<std::int64_t>(_limits.retry_backoff_ms) << (attempt - 1));
        while (std::chrono::steady_clock::now() < until) {
            check_cancel();
            // Short sleeps keep the wait responsive to the cancel flag, which is read before each
            // one.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The request with manual redirects, each target checked. Throws RemoteDownloadError for a
    // refused link or redirect and HttpError for transport failures.
    HttpResponse guarded(HttpRequest request);
    void clean_entry(const std::optional<fs::path>& keep);
    Signature probe();
    bool finished_is_valid(const fs::path& finished, const Signature& sig, const json& sidecar) const;
    bool may_resume(const Signature& sig, const json& record) const;
    bool resume_answer_fits(const HttpResponse& head, const std::optional<ContentRange>& range, std::uint64_t offset,
                            const json& record) const;
    // Throws the disk-space message when writing `still_needed` more bytes would leave less than
    // the reserve free (an unknown size needs the reserve only).
    void check_free_space(std::uint64_t still_needed) const;
    RemoteDownloadResult transfer(const Signature& sig, const std::string& probe_name, std::uint64_t offset,
                                  const std::optional<fs::path>& revalidate);
    RemoteDownloadResult cached_result(const fs::path& finished, const std::string& final_url, const std::string& name,
                                       const std::string& etag, const std::string& last_modified, bool ranges);

    fs::path _dir;
    std::string _source;
    const RemoteSlideCache::ProgressCallback& _progress;
    const std::atomic<bool>* _cancel;
    std::uint64_t _max;
    const RemoteSlideCache& _limits;
    HttpClient _client;
    fs::path _sidecar_path, _partial_path, _record_path;
    json _sidecar = json::object();
};

HttpResponse Download::guarded(HttpRequest request) {
    check_cancel();
    return send_public_request(_client, std::move(request));
}

void Download::clean_entry(const std::optional<fs::path>& keep) {
    std::error_code ec;
    for (fs::directory_iterator it(_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        // The payload to keep is passed in because its extension varies. A payload with another
        // extension is removed here, so an entry does not collect several.
        if (p == _sidecar_path || p == _partial_path || p == _record_path || (keep && p == *keep)) continue;
        std::error_code type_ec;
        // Folders are left alone. A symbolic link to a folder is not taken for one and is removed
        // itself, without its target.
        if (fs::is_directory(fs::symlink_status(p, type_ec))) continue;
        remove_quietly(p);
    }
}

// Asks for the headers alone. Only transport failures are swallowed here: a refused address, a bad
// redirect or a cancellation passes through and ends the download.
Signature Download::probe() {
    Signature sig;
    sig.final_url = _source;
    HttpRequest head = make_request("HEAD", _source);
    // A probe that hangs must not hold the download: it only helps to decide.
    head.connect_timeout = head.read_timeout = head.total_timeout = Milliseconds(_limits.probe_timeout_ms);
    // An answer without a body has no meaningful transfer rate, and the total timeout already
    // bounds the probe.
    head.min_rate_bytes_per_second = 0;
    HttpResponse response;
    try {
        response = guarded(head);
    } catch (const HttpError&) {
        return sig;
    }
    // An error status proves little, since a server may reject HEAD and still serve GET. The
    // signature stays unknown and the GET decides.
    if (response.status >= 400) return sig;
    sig.known = true;
    sig.final_url = response.url.empty() ? _source : response.url;
    sig.etag = trim(response.header("ETag").value_or(""));
    sig.last_modified = trim(response.header("Last-Modified").value_or(""));
    sig.content_length = parse_length(response.header("Content-Length"));
    sig.accept_ranges = header_says_ranges(response.headers);
    sig.display_name = resolve_display_name(&response.headers, sig.final_url, _source, text_member(_sidecar, "display_name"));
    return sig;
}

// Compares size, validators and name, each only where both sides have a value. A missing value
// does not speak against the copy; a single difference does. The caller asks can_tell first, so
// there is at least one fact from the probe to go by.
bool Download::finished_is_valid(const fs::path& finished, const Signature& sig, const json& sidecar) const {
    if (!is_regular(finished)) return false;
    if (sig.content_length.value_or(0) > 0 && file_size_or_zero(finished) != *sig.content_length) return false;
    const std::string etag = text_member(sidecar, "etag"), lm = text_member(sidecar, "last_modified");
    if (!etag.empty() && !sig.etag.empty() && etag != sig.etag) return false;
    if (!lm.empty() && !sig.last_modified.empty() && lm != sig.last_modified) return false;
    const std::string name = text_member(sidecar, "display_name");
    // A new name may mean a new file type, and the cached copy is reported under this name, so a
    // change leads to a new download.
    if (!name.empty() && name != sig.display_name) return false;
    return true;
}

// A weak tag promises equivalent content, not equal bytes, and so cannot vouch for joining two
// parts of a file. HTTP likewise requires a strong tag in If-Range.
bool is_strong_etag(const std::string& etag) { return !etag.empty() && etag.rfind("W/", 0) != 0; }

bool Download::may_resume(const Signature& sig, const json& record) const {
    // The record has to name this very link; without a matching record the partial's origin is
    // unknown.
    if (!is_regular(_partial_path) || text_member(record, "source_url") != _source) return false;
    const std::string etag = text_member(record, "etag"), lm = text_member(record, "last_modified");
    // Without a validator the server cannot confirm that the rest belongs to the same file.
    if (!is_strong_etag(etag) && lm.empty()) return false;
    // The probe's answer outranks the record, which counts only when the probe failed.
    const bool ranges = sig.known ? sig.accept_ranges : record.value("accept_ranges", false);
    if (!ranges) return false;
    // Nor can a resume be checked without the total size the partial file was started on.
    const auto recorded_total = int_member(record, "content_length");
    if (!recorded_total || *recorded_total <= 0) return false;
    if (sig.content_length.value_or(0) > 0 && *sig.content_length != static_cast<std::uint64_t>(*recorded_total))
        return false;
    const std::uint64_t size = file_size_or_zero(_partial_path);
    // There must be something left to ask for. With a recorded total of 1000, a partial of 400
    // bytes resumes at 400, while one of 1000 or more starts over.
    if (size >= static_cast<std::uint64_t>(*recorded_total)) return false;
    if (sig.known) {
        if (!etag.empty() && !sig.etag.empty() && etag != sig.etag) return false;
        if (!lm.empty() && !sig.last_modified.empty() && lm != sig.last_modified) return false;
    }
    return true;
}

bool Download::resume_answer_fits(const HttpResponse& head, const std::optional<ContentRange>& range,
                                  std::uint64_t offset, const json& record) const {
    // The answer must begin exactly where the partial ends and state the full size. A gap or an
    // overlap would corrupt the joined file.
    if (!range || range->first != offset || !range->total) return false;
    const auto recorded_total = int_member(record, "content_length");
    if (!recorded_total || static_cast<std::uint64_t>(*recorded_total) != *range->total) return false;
    const std::string etag = trim(head.header("ETag").value_or(""));
    const std::string lm = trim(head.header("Last-Modified").value_or(""));
    const std::string rec_etag = text_member(record, "etag"), rec_lm = text_member(record, "last_modified");
    // A validator that is there and differs says another version, whatever the other one says.
    if (!etag.empty() && !rec_etag.empty() && etag != rec_etag) return false;
    if (!lm.empty() && !rec_lm.empty() && lm != rec_lm) return false;
    // Not differing is not enough: at least one recorded validator has to be confirmed by this
    // answer, either a strong tag or the modification date.
    return (is_strong_etag(rec_etag) && etag == rec_etag) || (!rec_lm.empty() && lm == rec_lm);
}

void Download::check_free_space(std::uint64_t still_needed) const {
    const auto available = free_bytes();
    // An unknown amount of free space does not block the download.
    if (!available) return;
    const std::uint64_t reserve = _limits.free_space_reserve;
    // The reserve is compared before it is subtracted because the values are unsigned: with 5
    // available and a reserve of 10 the difference would wrap to a huge number. With 10 available
    // and a reserve of 2, up to 8 more may be written.
    if (*available >= reserve && *available - reserve >= still_needed) return;
    std::string text = std::string(DISK_SPACE_MESSAGE) + "\n\n";
    if (still_needed > 0) text += "Needed: " + format_size_text(static_cast<double>(still_needed)) + ", ";
    text += "available: " + format_size_text(static_cast<double>(*available)) + ". Lumenfield keeps " +
            format_size_text(static_cast<double>(reserve)) + " free; make room in " + _dir.parent_path().string() +
            " and try again.";
    throw RemoteDownloadError(text);
}

RemoteDownloadResult Download::cached_result(const fs::path& finished, const std::string& final_url,
                                             const std::string& name, const std::string& etag,
                                             const std::string& last_modified, bool ranges) {
    const std::uint64_t size = file_size_or_zero(finished);
    report(size, size, "Using cached copy...");
    // The sidecar is rewritten on every cache hit, so it takes over the validators and the final
    // address of the latest answer. The size comes from the file on disk.
    write_sidecar(_sidecar_path, _source, final_url, name, etag, last_modified, size, ranges);
    RemoteDownloadResult r;
    r.source_url = _source;
    r.final_url = final_url;
    r.local_path = finished;
    r.display_name = name;
    r.total_bytes = static_cast<std::int64_t>(size);
    r.from_cache = true;
    r.etag = etag;
    r.last_modified = last_modified;
    r.accept_ranges = ranges;
    return r;
}

RemoteDownloadResult Download::run() {
    // Taken before anything in the folder is read or removed and held until run returns, so the
    // probe, the cleaning and the transfer see an entry no other window is changing.
    EntryLock lock(_dir);
    if (lock.busy())
        throw RemoteDownloadError(
            "Download in progress\n\nAnother Lumenfield window is downloading this link. Try again when it has finished.");
    _sidecar = read_json_object(_sidecar_path);
    const std::string stored_name = text_member(_sidecar, "display_name");

    Signature sig = probe();
    // Without a probe the name comes from the link and the stored name alone.
    const std::string probe_name =
        sig.known ? sig.display_name : resolve_display_name(nullptr, _source, _source, stored_name);
    std::string ext = supported_extension_of(probe_name);
    if (ext.empty()) ext = supported_extension_of(stored_name);
    std::optional<fs::path> finished;
    // The file on disk has a fixed stem, and its extension comes from the supported list. The
    // server's name is kept as data for display and does not become part of a path.
    if (!ext.empty()) finished = _dir / ("payload" + ext);
    clean_entry(finished);
    for (const fs::path& kept : {_sidecar_path, _partial_path, _record_path}) make_owner_only(kept);
    if (finished) make_owner_only(*finished);

    // The announced size is checked before the GET. The transfer checks again, since its own
    // answer may state another length or none.
    if (sig.content_length && *sig.content_length > _max)
        throw RemoteDownloadError(too_large_message("The remote file is too large for safe automatic download.", _max));

    std::optional<fs::path> revalidate;
    if (finished && is_regular(*finished)) {
        // Three outcomes: a copy the probe confirms is returned at once, a copy it contradicts is
        // downloaded again, and a copy it cannot judge is handed to the transfer for comparison
        // with the GET's headers.
        if (sig.can_tell()) {
            if (finished_is_valid(*finished, sig, _sidecar))
                return cached_result(*finished, sig.final_url, sig.display_name, sig.etag, sig.last_modified,
                                     sig.accept_ranges);
        } else {
            // The server would not describe the file: the download's own answer decides.
            revalidate = finished;
        }
    }

    const json record = read_json_object(_record_path);
    std::uint64_t offset = 0;
    if (may_resume(sig, record)) {
        // The partial's size is the offset of the first missing byte.
        offset = file_size_or_zero(_partial_path);
    } else {
        // Partial and record go together, because either one is useless without the other.
        remove_quietly(_partial_path);
        remove_quietly(_record_path);
    }
    check_cancel();
    // When neither the probe nor the sidecar supplied a name, an empty one is passed, so that a
    // name guessed from the link alone does not pose as a known one.
    return transfer(sig, sig.known || !stored_name.empty() ? probe_name : std::string(), offset, revalidate);
}

// Each round of the loop is one GET with fresh state. A warning page changes the address for the
// next round, and an answer that does not fit the partial resets the offset. Otherwise the round
// ends in a result or an exception. Both repetitions are bounded, by `pages` and `restarts`.
RemoteDownloadResult Download::transfer(const Signature& sig, const std::string& probe_name, std::uint64_t offset,
                                        const std::optional<fs::path>& revalidate_path) {
    const json record = read_json_object(_record_path);
    std::string url = _source;
    int pages = 0;
    int restarts = 0;
    for (;;) {
        check_cancel();
        HttpRequest get = make_request("GET", url);
        if (offset > 0) {
            get.range = ByteRange{offset, std::nullopt};
            const std::string etag = text_member(record, "etag");
            // With If-Range the server sends the rest only if the file is still the same version,
            // and otherwise the whole file with status 200, which on_head handles by starting from
            // byte 0.
            get.headers.set("If-Range", is_strong_etag(etag) ? etag : text_member(record, "last_modified"));
        }

        enum class Mode { undecided, page, file } mode = Mode::undecided;
        std::string page;
        // The callbacks report a failure by storing it here and returning false. It is rethrown
        // once the request has returned, so the caller sees this error and not a generic abort.
        std::exception_ptr failure;
        bool reuse = false, restart = false;
        std::string final_url, name, etag, last_modified;
        bool ranges = false;
        std::optional<std::uint64_t> total;
        std::optional<fs::path> finished;
        PartialWriter out;
        bool body_started = false;
        // Counts the bytes kept from earlier runs too, so it can be compared directly with the
        // total and the size limit.
        std::uint64_t received = offset;
        std::uint64_t space_checked_at = offset;
        auto last_report = std::chrono::steady_clock::now();

        get.on_head = [&](const HttpResponse& head) {
            // The body of a redirect is not wanted. Returning false ends this exchange without an
            // error, and send_public_request follows the hop with the same callbacks.
            if (head.is_redirect()) return false;
            // Once the page limit is reached, a further warning page is treated as a file answer,
            // which keeps the loop finite.
            if (pages < RemoteSlideCache::CONFIRMATION_PAGE_LIMIT && is_warning_page(head)) {
                mode = Mode::page;
                return true;
            }
            mode = Mode::file;
            try {
                if (head.status != 200 && head.status != 206)
                    throw RemoteDownloadError("Remote server returned HTTP " + std::to_string(head.status) +
                                              " while downloading the file.");
                final_url = head.url;
                etag = trim(head.header("ETag").value_or(""));
                last_modified = trim(head.header("Last-Modified").value_or(""));
                // A GET answer may leave the header out, so the probe's word also counts.
                ranges = header_says_ranges(head.headers) || sig.accept_ranges;
                const auto content_range = head.header("Content-Range") ? parse_content_range(*head.header("Content-Range"))
                                                                        : std::nullopt;
                const auto content_length = parse_length(head.header("Content-Length"));
                if (revalidate_path) {
                    const std::string old_etag = text_member(_sidecar, "etag"), old_lm = text_member(_sidecar, "last_modified");
                    // An entity tag decides when the answer has one; the date is used only without
                    // a tag. The size must match as well before the copy is reused.
                    const bool same_version = (!etag.empty() && etag == old_etag) ||
                                              (etag.empty() && !last_modified.empty() && last_modified == old_lm);
                    // In a partial answer Content-Length covers just the part sent, so the full
                    // size has to come from Content-Range.
                    const auto full = head.status == 206 ? (content_range ? content_range->total : std::nullopt)
                                                         : content_length;
                    if (same_version && full && *full == file_size_or_zero(*revalidate_path)) {
                        // Ends the exchange before any body is read; the cached file is returned
                        // after the request.
                        reuse = true;
                        return false;
                    }
                }
                name = resolve_display_name(&head.headers, final_url, _source, probe_name);
                const std::string ext = supported_extension_of(name);
                // Checked before a file is opened, so an HTML page or an unsupported type leaves
                // no partial behind.
                if (ext.empty())
                    throw RemoteDownloadError("The remote file name does not resolve to a supported microscopy format.\n\n"
                                              "Resolved name: " + name + "\nSupported formats: " +
                                              join(remote_supported_extensions(), ", "));
                finished = _dir / ("payload" + ext);
                clean_entry(finished);
                if (head.status == 206) {
                    // Only the rest of the very file the partial was started on joins it: the same
                    // validator and the same total size. Anything else starts over from byte 0.
                    const ContentRange range = content_range.value_or(ContentRange{});
                    // Ranges are inclusive, so "bytes 0-999/1000" is whole because 999 + 1 equals
                    // 1000.
                    const bool whole = content_range.has_value() && range.first == 0 && range.total &&
                                       range.last + 1 == *range.total;
                    // Without an offset nothing partial was asked for, so a 206 is accepted only
                    // when it covers the whole file. With an offset it must continue the partial
                    // exactly.
                    if (offset == 0 ? !whole : !resume_answer_fits(head, content_range, offset, record)) {
                        restart = true;
                        return false;
                    }
                    total = range.total;
                } else {
                    // A 200 carries the file from its first byte, even when a range was requested.
                    // Resetting both counters also makes the partial open for truncation instead
                    // of appending.
                    offset = 0;
                    received = 0;
                    total = content_length;
                }
                // The probe's length stands in when the GET states none, so progress and the final
                // size check still have a total.
                if (!total && sig.content_length.value_or(0) > 0) total = sig.content_length;
                if (total && *total > _max)
                    throw RemoteDownloadError(too_large_message("The remote file is too large for safe automatic download.", _max));
                // Only the missing part needs space: with a total of 1000 and an offset of 400
                // that is 600 bytes.
                check_free_space(total ? *total - offset : 0);
                if (offset == 0) {
                    remove_quietly(_partial_path);
                    // Written before the first body byte, so that an interrupted transfer leaves
                    // the validators and the total that may_resume needs. On a resume the existing
                    // record stays as it is.
                    json rec = {{"source_url", _source}, {"etag", etag}, {"last_modified", last_modified},
                                {"content_length", total ? json(*total) : json(nullptr)}, {"accept_ranges", ranges}};
                    (void)write_file_atomically(_record_path, rec.dump(2), true);
                }
                if (!out.open(_partial_path, offset > 0))
                    throw RemoteDownloadError("Failed to write the remote file to the local cache.\n\n"
                                              "Could not open " + _partial_path.string() + ".");
                // From here on a transport failure is worded as one during the download rather
                // than one while connecting.
                body_started = true;
                report(offset, total.value_or(0), "Downloading slide...");
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
            return true;
        };
        get.on_body = [&](std::string_view piece) {
            if (mode == Mode::page) {
                // This cannot go below zero: reaching the limit returns false, and no further
                // piece is then taken.
                const std::size_t room = RemoteSlideCache::MAX_WARNING_PAGE_BYTES - page.size();
                page.append(piece.substr(0, std::min(room, piece.size())));
                return page.size() < RemoteSlideCache::MAX_WARNING_PAGE_BYTES;
            }
            if (piece.empty()) return true;
            received += piece.size();
            // Catches a body that is longer than announced or had no announced length. The partial
            // is removed because resuming it could only exceed the limit again.
            if (received > _max) {
                out.close();
                remove_quietly(_partial_path);
                remove_quietly(_record_path);
                failure = std::make_exception_ptr(
                    RemoteDownloadError(too_large_message("The remote file exceeded the safe automatic download limit.", _max)));
                return false;
            }
            if (!out.write(piece)) {
                failure = std::make_exception_ptr(RemoteDownloadError(
                    "Failed to write the remote file to the local cache.\n\n" + std::string(std::strerror(errno))));
                return false;
            }
            // A link that streams without end may not fill the disk: look again every chunk.
            if (received - space_checked_at >= RemoteSlideCache::CHUNK_SIZE) {
                space_checked_at = received;
                try {
                    // With a known total the remaining bytes must fit beside the reserve; without
                    // one, only the reserve is checked. If this fails, the partial is deleted,
                    // which gives its space back.
                    check_free_space(total && *total > received ? *total - received : 0);
                } catch (...) {
                    out.close();
                    remove_quietly(_partial_path);
                    remove_quietly(_record_path);
                    failure = std::current_exception();
                    return false;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            // At most about five reports a second, but the last byte is reported in any case, so
            // the display reaches the full size.
            if (now - last_report >= std::chrono::milliseconds(200) || (total && received == *total)) {
                last_report = now;
                report(received, total.value_or(0), "Downloading slide...");
            }
            return true;
        };

        HttpResponse response;
        try {
            response = guarded(get);
        } catch (const RemoteDownloadCancelled&) {
            // Flushes what is buffered, so the next attempt resumes from the last byte received.
            // The record is left in place for the same reason.
            out.close();
            throw;
        } catch (const HttpError& e) {
            out.close();
            // Returning false from on_body surfaces as a transport error of kind aborted, so the
            // stored cause has to be looked at first.
            if (failure) std::rethrow_exception(failure);
            if (mode == Mode::page && e.kind() == HttpErrorKind::aborted) {
                // The request threw, so the response was never filled in. The address asked for in
                // this round takes its place as the base for the form's link.
                response.url = url;  // a page cut at its limit is still read
            } else {
                throw RemoteDownloadError(network_failure_message(e, body_started));
            }
        }
        // When on_head returns false the request ends normally, so its stored failures are picked
        // up here and not in the handlers above.
        if (failure) {
            out.close();
            std::rethrow_exception(failure);
        }
        if (reuse) {
            // The display name comes from the sidecar because the head callback returned before it
            // resolved a new one.
            return cached_result(*revalidate_path, final_url, text_member(_sidecar, "display_name"), etag, last_modified,
                                 ranges);
        }
        if (restart) {
            // The first transfer counts as well, so MAX_TRANSFER_ATTEMPTS is the total number of
            // tries that may end in a restart.
            if (++restarts >= RemoteSlideCache::MAX_TRANSFER_ATTEMPTS)
                throw RemoteDownloadError(
                    "The remote server kept sending parts of the file that do not fit together.\n\n"
                    "Try again later, or ask the file's owner for another link.");
            back_off(restarts);
            // With offset 0 the next round sends neither Range nor If-Range.
            offset = 0;
            remove_quietly(_partial_path);
            remove_quietly(_record_path);
            continue;
        }
        if (mode == Mode::page) {
            // Counted before the link is read, so the next round's limit test includes this page.
            ++pages;
            const std::string next = warning_page_next_link(page, response.url.empty() ? url : response.url);
            if (!next.empty()) {
                url = next;
                continue;
            }
            // Not a page that can be answered: it is the file.
            throw RemoteDownloadError("The remote file name does not resolve to a supported microscopy format.\n\n"
                                      "Resolved name: " +
                                      resolve_display_name(&response.headers, response.url, _source, probe_name) +
                                      "\nSupported formats: " + join(remote_supported_extensions(), ", "));
        }
        // The last buffered bytes are written here, so a full disk may show only now. The file
        // must also be closed before it is renamed.
        if (!out.close())
            throw RemoteDownloadError("Failed to write the remote file to the local cache.\n\n" +
                                      std::string(std::strerror(errno)));
        // A connection may end early without a transport error. The partial and its record stay,
        // so a file that came up short can be resumed later.
        if (total && received != *total)
            throw RemoteDownloadError("The remote download finished with an unexpected size.\n\nExpected " +
                                      std::to_string(*total) + " bytes, received " + std::to_string(received) + " bytes.");
        std::error_code ec;
        // Partial and payload share a folder, so the rename moves no data and a payload name
        // stands for a complete file.
        fs::rename(_partial_path, *finished, ec);
        if (ec) throw RemoteDownloadError("Failed to finalize the downloaded file.\n\n" + ec.message());
        remove_quietly(_record_path);
        report(received, total.value_or(received), "Download complete.");
        // Gaps in the GET's headers are filled from the probe, which gives the next run something
        // to compare with.
        if (etag.empty()) etag = sig.etag;
        if (last_modified.empty()) last_modified = sig.last_modified;
        // Written after the rename, so the sidecar does not describe a payload that failed to
        // arrive.
        write_sidecar(_sidecar_path, _source, final_url, name, etag, last_modified, received, ranges);
        RemoteDownloadResult r;
        r.source_url = _source;
        r.final_url = final_url;
        r.local_path = *finished;
        r.display_name = name;
        r.total_bytes = static_cast<std::int64_t>(received);
        r.from_cache = false;
        r.etag = etag;
        r.last_modified = last_modified;
        r.accept_ranges = ranges;
        return r;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public functions

HttpResponse send_public_request(HttpClient& client, HttpRequest request) {
    // Asked again for the address actually used. The name was resolved once for the check below,
    // and the connection may get a different answer.
    request.allow_address = [](const std::string& ip) { return !refused_ip(ip); };
    for (int hop = 0;; ++hop) {
        validate_public_url(request.url, request.cancel);
        HttpResponse response;
        try {
            response = client.send(request);
        } catch (const HttpError& e) {
            // Cancellation and a refused address become the program's own errors; other transport
            // failures go on as HttpError, because the probe ignores them and the transfer words
            // them by phase.
            if (e.kind() == HttpErrorKind::cancelled) throw RemoteDownloadCancelled(CANCEL_MESSAGE);
            if (e.kind() == HttpErrorKind::refused_address) throw RemoteDownloadError(PRIVATE_MESSAGE);
            throw;
        }
        if (!response.is_redirect()) return response;
        const std::string location = trim(*response.header("Location"));
        if (location.empty()) throw RemoteDownloadError("The remote server redirected without a destination URL.");
        // Hops count from 0, so REDIRECT_LIMIT redirects are followed and the next one is refused.
        if (hop >= RemoteSlideCache::REDIRECT_LIMIT) throw RemoteDownloadError("The remote server redirected too many times.");
        std::string next;
        try {
            next = resolve_url(request.url, location);
        } catch (const HttpError&) {
            throw RemoteDownloadError(SCHEME_MESSAGE);
        }
        // Checked before the new request is built, so a private target is reported as such and not
        // as a redirect error.
        validate_public_url(next, request.cancel);
        try {
            // This also applies the rules for methods and credentials, and it refuses a step from
            // https down to http.
            request = redirected_request(request, response.status, next);
        } catch (const HttpError& e) {
            throw RemoteDownloadError(e.what());
        }
    }
}

const ProviderHosts& provider_hosts() {
    static const ProviderHosts defaults;
#if LUMENFIELD_PACKAGED_BUILD
    return defaults;
#else
    if (!service_api::is_development_run()) return defaults;
    const char* env = std::getenv("LUMENFIELD_DEV_PROVIDER_HOSTS");
    if (!env || !*env) return defaults;
    // Parsed once per distinct value; a test may change it between runs.
    static thread_local std::string seen;
    static thread_local ProviderHosts table;
    if (seen == env) return table;
    seen = env;
    // Starting from the defaults means a key that is absent, empty or not a string keeps its usual
    // host, and text that is not an object changes nothing.
    table = defaults;
    const json j = json::parse(std::string(env), nullptr, false);
    if (j.is_object()) {
        auto take = [&](const char* key, std::string& field) {
            const std::string v = text_member(j, key);
            if (!v.empty()) field = lower(v);
        };
        take("scheme", table.scheme);
        take("google_drive_web", table.google_drive_web);
        take("google_drive_content", table.google_drive_content);
        take("onedrive_short", table.onedrive_short);
        take("onedrive_web", table.onedrive_web);
        take("sharepoint", table.sharepoint);
        take("dropbox_domain", table.dropbox_domain);
        take("dropbox_web", table.dropbox_web);
        take("dropbox_content", table.dropbox_content);
        take("dropbox_api", table.dropbox_api);
    } else {
        std::fprintf(stderr, "Warning: Ignoring LUMENFIELD_DEV_PROVIDER_HOSTS: not a JSON object.\n");
    }
    return table;
#endif
}

std::string remote_user_agent() { return std::string("Lumenfield/") + LUMENFIELD_SERVICES_VERSION; }

// Splits without judging: a part that is missing stays empty, and validation is left to the
// callers. Scheme and netloc are lower-cased, while path, query and fragment keep their case.
LinkParts split_link(std::string_view url) {
    LinkParts p;
    std::string_view rest = url;
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        std::string_view scheme = rest.substr(0, colon);
        if (std::all_of(scheme.begin(), scheme.end(),
                        [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; })) {
            p.scheme = lower(scheme);
            rest.remove_prefix(colon + 1);
        }
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto end = rest.find_first_of("/?#");
        if (end == std::string_view::npos) end = rest.size();
        p.netloc = lower(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    // The fragment is cut before the query is looked for, as a "?" after "#" belongs to the
    // fragment.
    auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        p.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    auto q = rest.find('?');
    if (q != std::string_view::npos) {
        p.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    p.path = std::string(rest);
    std::string host = p.netloc;
    if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    if (!host.empty() && host[0] == '[') {
        auto close = host.find(']');
        host = close == std::string::npos ? host.substr(1) : host.substr(1, close - 1);
    } else if (auto c = host.find(':'); c != std::string::npos) {
        host = host.substr(0, c);
    }
    while (!host.empty() && host.back() == '.') host.pop_back();
    // Trailing dots are gone by now, so "localhost." compares equal to "localhost". The netloc
    // keeps user, port and dots as written.
    p.hostname = host;
    return p;
}

bool is_private_address(const std::string& ip) { return refused_ip(ip); }

bool is_private_host(const std::string& hostname, const std::atomic<bool>* cancel) {
    std::string host = lower(hostname);
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const bool allow_loopback = dev_allows_loopback();
    // Well-known local names are judged by their text, without a lookup that might answer
    // differently.
    if (host == "localhost" || host == "localhost.localdomain" || ends_with(host, ".localhost"))
        return !allow_loopback;
    if (ends_with(host, ".local")) return true;
    // Number forms are recognised before any name lookup, so "0x7f.1" is judged as 127.0.0.1.
    const std::string literal = literal_address(host);
    if (!literal.empty()) return refused_ip(literal);
    // One refused address is enough, because the connection could pick any of those the name
    // resolves to.
    for (const auto& ip : resolve_addresses(host, cancel))
        if (refused_ip(ip)) return true;
    // A name that does not resolve also ends here. It is not reported as private, and the request
    // itself then fails with a connection error.
    return false;
}

void validate_public_url(const std::string& url, const std::atomic<bool>* cancel) {
    const LinkParts parts = split_link(url);
    if ((parts.scheme != "http" && parts.scheme != "https") || parts.netloc.empty()) throw RemoteDownloadError(SCHEME_MESSAGE);
    // The explicit length of 5 is needed because the set contains a zero byte, at which a plain C
    // string would end. Such characters are where two parsers are most likely to split a link
    // differently.
    if (url.find_first_of(std::string_view("\r\n\0 \t", 5)) != std::string::npos) throw RemoteDownloadError(SCHEME_MESSAGE);
    if (parts.hostname.empty()) throw RemoteDownloadError("The remote URL is missing a host name.");
    if (is_private_host(parts.hostname, cancel)) throw RemoteDownloadError(PRIVATE_MESSAGE);
    // The host the network library will connect to, in case it reads the link differently.
    const std::string origin = url_origin(url);
    if (origin.empty()) throw RemoteDownloadError(SCHEME_MESSAGE);
    const LinkParts seen = split_link(origin);
    // The second lookup is made only when the two readings disagree, so an ordinary link is
    // resolved once here.
    if (seen.hostname != parts.hostname && is_private_host(seen.hostname, cancel)) throw RemoteDownloadError(PRIVATE_MESSAGE);
}

std::string _normalize_google_drive_url(const std::string& url) {
    const auto& hosts = provider_hosts();
    const LinkParts parts = split_link(url);
    if (parts.netloc != hosts.google_drive_web && parts.netloc != "www." + hosts.google_drive_web) return url;
    std::string id;
    const std::string low_path = lower(parts.path);
    // The marker is searched in the lower-cased path but the id is cut from the original, since
    // ids are case-sensitive. "/file/d/AbC/view" gives "AbC"; without a further slash the id runs
    // to the end.
    if (auto at = low_path.find("/file/d/"); at != std::string::npos) {
        const std::size_t start = at + 8;
        id = parts.path.substr(start, parts.path.find('/', start) - start);
    }
    if (id.empty()) {
        for (const auto& [k, v] : parse_query(parts.query))
            if (k == "id") {
                id = v;
                break;
            }
    }
    // A folder or another page without an id is passed on unchanged.
    if (id.empty()) return url;
    std::string encoded;
    for (unsigned char c : id) encoded += is_unreserved(c) ? std::string(1, static_cast<char>(c)) : form_encode(std::string(1, static_cast<char>(c)));
    return hosts.scheme + "://" + hosts.google_drive_web + "/uc?export=download&id=" + encoded;
}

std::string _normalize_onedrive_url(const std::string& url) {
    const auto& hosts = provider_hosts();
    const std::string netloc = split_link(url).netloc;
    // Short links are left alone, as their target is known only after the redirect.
    if (contains(netloc, hosts.onedrive_short)) return url;
    if (!contains(netloc, hosts.sharepoint) && !contains(netloc, hosts.onedrive_web)) return url;
    // Makes the rewrite repeatable: a link that already asks for the download is not extended
    // again. The same holds for the Dropbox form below.
    if (contains(url, "download=1")) return url;
    return url + (contains(url, "?") ? "&" : "?") + "download=1";
}

std::string _normalize_dropbox_url(const std::string& url) {
    const auto& hosts = provider_hosts();
    const std::string netloc = split_link(url).netloc;
    if (netloc == hosts.dropbox_content) return url;
    if (netloc != hosts.dropbox_web && netloc != "www." + hosts.dropbox_web) return url;
    std::string out = url;
    bool replaced = false;
    // Advancing by four steps past the text just written. Every "dl=0" is switched, and the
    // parameter is appended only when the link has neither form.
    for (std::size_t at = 0; (at = out.find("dl=0", at)) != std::string::npos; at += 4) {
        out.replace(at, 4, "dl=1");
        replaced = true;
    }
    if (replaced || contains(out, "dl=1")) return out;
    return out + (contains(out, "?") ? "&" : "?") + "dl=1";
}

std::string normalize_remote_url(const std::string& url) {
    const std::string trimmed = trim(url);
    if (trimmed.empty()) throw RemoteDownloadError("Enter an HTTP or HTTPS URL.");
    validate_public_url(trimmed);
    std::string rewritten = _normalize_dropbox_url(_normalize_onedrive_url(_normalize_google_drive_url(trimmed)));
    // The rewritten link is a new address and is checked again. Its text also names the cache
    // entry, so changing a rewrite rule moves existing links to new entry folders.
    validate_public_url(rewritten);
    return rewritten;
}

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An incomplete or malformed escape is copied as it stands, so "100%" stays unchanged.
        // Decoding is a single pass: "%2541" gives "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string safe_remote_file_name(std::string_view name) {
    // Both kinds of slash separate, whatever the platform, so only the last component survives.
    if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f) {
            out += '_';
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // One whole UTF-8 sequence, or "_" for a byte that does not start one.
        const std::size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
        bool valid = len > 0 && i + len <= name.size();
        // The mask leaves the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for lengths 2, 3
        // and 4. For C3 A9 that is 3, and (3 << 6) | 0x29 gives 0xe9.
        std::uint32_t cp = valid ? (c & (0x7f >> len)) : 0;
        for (std::size_t k = 1; valid && k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(name[i + k]);
            if ((cc & 0xc0) != 0x80) valid = false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Rejects overlong forms, surrogates and values past the end of Unicode, which have the
        // right shape but are not valid UTF-8.
        if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))))
            valid = false;
        if (!valid) {
            out += '_';
            // Only one byte is skipped after a bad sequence, so a valid character that starts
            // right behind it is kept.
            ++i;
        } else {
            if (cp >= 0x80 && cp <= 0x9f) out += '_';  // C1 controls, 8-bit terminal escapes among them
            else out.append(name.substr(i, len));
            i += len;
        }
    }
    // Leading dots and spaces go, which rules out hidden names and "..". A name made of nothing
    // else becomes empty, and callers then try their next candidate.
    const auto start = out.find_first_not_of(". ");
    if (start == std::string::npos) return {};
    out = trim(out.substr(start));
    return out;
}

std::string content_disposition_filename(const std::string& header) {
    return safe_remote_file_name(content_disposition_filename_raw(header));
}

std::string content_disposition_filename_raw(const std::string& header) {
    const std::string low = lower(header);
    auto strip_quotes = [](std::string s) {
        std::erase(s, '"');
        return s;
    };
    // The extended form wins wherever it stands in the header, since it can carry any Unicode
    // name. The 17 is the length of the marker searched for.
    if (auto at = low.find("filename*=utf-8''"); at != std::string::npos) {
        const std::size_t start = at + 17;
        const std::string value = header.substr(start, header.find(';', start) - start);
        return percent_decode(strip_quotes(trim(value)));
    }
    for (std::size_t at = low.find("filename="); at != std::string::npos; at = low.find("filename=", at + 1)) {
        if (at > 0 && low[at - 1] == '*') continue;
        const std::size_t start = at + 9;
        if (start < header.size() && header[start] == '"') {
            // A quoted name may contain ";", so it ends at the closing quote. If that is missing,
            // the unquoted rule below takes the text up to the next ";" and drops the stray quote.
            const std::size_t close = header.find('"', start + 1);
            if (close != std::string::npos) return trim(header.substr(start + 1, close - start - 1));
        }
        return strip_quotes(trim(header.substr(start, header.find(';', start) - start)));
    }
    return {};
}

std::string format_size_text(double bytes) {
    static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    int unit = 0;
    // Divides by 1024 per step and stops at TB, so larger sizes show as many terabytes. 1572864
    // becomes 1536.0 and then 1.5, which prints as "1.5 MB".
    while (bytes >= 1024.0 && unit < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %s", bytes, units[unit]);
    return buf;
}

const std::vector<std::string>& remote_supported_extensions() {
    // The list is built at the first call and kept, so the returned reference stays valid while
    // the program runs.
    static const std::vector<std::string> extensions = get_supported_extensions();
    return extensions;
}

std::string supported_extension_of(const std::string& name) {
    std::string last = name;
    if (auto slash = last.find_last_of("/\\"); slash != std::string::npos) last = last.substr(slash + 1);
    const auto dot = last.rfind('.');
    // A dot at the very start marks a name and not an extension, so ".svs" alone gives nothing.
    // Only the part after the last dot counts: "a.ome.tiff" is looked up as ".tiff".
    if (dot == std::string::npos || dot == 0) return {};
    const std::string ext = lower(last.substr(dot));
    const auto& list = remote_supported_extensions();
    return std::find(list.begin(), list.end(), ext) != list.end() ? ext : std::string();
}

// ---------------------------------------------------------------------------------------------
// RemoteSlideCache

fs::path RemoteSlideCache::default_cache_root() {
    fs::path base;
#ifdef _WIN32
    for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
        // The local folder is preferred over the roaming one, and an empty variable counts as
        // unset.
        const char* v = std::getenv(name);
        if (v && *v) {
            base = v;
            break;
        }
    }
    if (base.empty()) base = home_dir();
#elif defined(__APPLE__)
    base = home_dir() / "Library" / "Caches";
#else
    base = home_dir() / ".cache";
#endif
    return base / "Lumenfield" / "remote-slides";
}

// A root that cannot be created is not an error here; download() tries again and reports it.
RemoteSlideCache::RemoteSlideCache(std::optional<fs::path> cache_root)
    : _root(cache_root ? *cache_root : default_cache_root()) {
    (void)ensure_private_dir(_root);
    remove_stale_partials();
}

void RemoteSlideCache::remove_stale_partials() const {
    const auto now = fs::file_time_type::clock::now();
    const auto max_age = std::chrono::seconds(STALE_PARTIAL_SECONDS);
    std::error_code ec;
    for (fs::directory_iterator it(_root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // Links to folders are skipped, so the cleaning stays within the cache root.
        if (!fs::is_directory(fs::symlink_status(it->path(), type_ec))) continue;
        const fs::path partial = it->path() / PARTIAL_NAME;
        if (!is_regular(partial)) continue;
        std::error_code time_ec;
        const auto written = fs::last_write_time(partial, time_ec);
        // A partial whose age cannot be read is kept.
        if (time_ec || now - written < max_age) continue;
        EntryLock lock(it->path());  // a download running now keeps its partial
        if (lock.busy()) continue;
        remove_quietly(partial);
        remove_quietly(it->path() / PARTIAL_RECORD_NAME);
        std::error_code rm_ec;
        fs::remove(it->path(), rm_ec);  // only when nothing else is left in it
    }
}

fs::path RemoteSlideCache::entry_dir(const std::string& normalized_url) const {
    // Sixteen hex digits are 64 bits of the hash, which keeps paths short. The same normalised
    // link always leads to the same folder, which is how a later run finds the finished or partial
    // file.
    return _root / sha256_hex(normalized_url).substr(0, 16);
}

RemoteDownloadResult RemoteSlideCache::download(const std::string& source_url, const ProgressCallback& progress,
                                                const std::atomic<bool>* cancel) {
    // Runs first, so a link that is refused here has not touched the disk.
    const std::string normalized = normalize_remote_url(source_url);
    const fs::path dir = entry_dir(normalized);
    std::error_code ec;
    // Noted before the folder is created, so the handler below removes only a folder this call has
    // made.
    const bool existed = fs::is_directory(dir, ec);
    if (!ensure_private_dir(_root) || !ensure_private_dir(dir))
        throw RemoteDownloadError("Failed to write the remote file to the local cache.\n\nCould not create " + dir.string() + ".");
    try {
        Download d(dir, normalized, progress, cancel, *this);
        return d.run();
    } catch (const RemoteDownloadError&) {
        // A link refused before anything was kept leaves no folder behind.
        if (!existed) fs::remove(dir, ec);  // removes only an empty folder
        throw;
    }
}

}  // namespace lumenfield
