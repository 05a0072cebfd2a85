/*
 * Sends HTTP requests through libcurl as blocking calls, with limits on size and time, a guard on
 * the addresses connected to and rules on where credentials may go. send() checks the request,
 * sets the options and drives the exchange, while libcurl's callbacks record the answer and the
 * reason for any stop in one Transfer on its stack. send_following_redirects() repeats send() for
 * each hop and rewrites the request in between. download_to_file() builds on that, streaming a 2xx
 * body into a partial file that is renamed when complete. Failures are reported as HttpError.
 */
#include "services/http_client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>

#include <fcntl.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#else
#include <io.h>
#include <sys/stat.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#endif

#include "services/curl_library.h"
#include "services/json_limits.h"

namespace lumenfield {

namespace fs = std::filesystem;

// An empty list stands for a failed lookup as well as for a name without IPv4 or IPv6 addresses.
std::vector<std::string> resolve_host_addresses(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type keeps the resolver from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<std::string> ips;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return ips;
    for (addrinfo* a = found; a; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        // The address bytes sit at different offsets in the two structures. For another family the
        // pointer is not used, because the test below checks the family before it calls inet_ntop.
        const void* where = a->ai_family == AF_INET6
                                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && inet_ntop(a->ai_family, where, buf, sizeof buf))
            ips.emplace_back(buf);
    }
    freeaddrinfo(found);
    return ips;
}

namespace {

// The casts matter: std::tolower is undefined for a negative char, which bytes above 0x7f can be.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// RFC 9110 token characters: a header name must consist of these only.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (std::isalnum(c)) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

// A value with a line break or NUL would let outside text add headers of its own.
bool is_safe_header_value(std::string_view s) {
    // The explicit length keeps the NUL in the set; a view made from the bare literal would end
    // before it.
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Opens and initialises libcurl once per process.
void global_init() { (void)curl(); }

// Case matters here, as it does in HTTP: "get" is refused.
bool is_allowed_method(const std::string& m) {
    static const char* methods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    return std::any_of(std::begin(methods), std::end(methods), [&](const char* x) { return m == x; });
}

// Requires a written scheme, so "example.com/x", for which libcurl would guess one, is refused.
bool has_http_scheme(const std::string& url) {
    auto colon = url.find("://");
    if (colon == std::string::npos) return false;
    std::string scheme = lower(url.substr(0, colon));
    return scheme == "http" || scheme == "https";
}

// Scheme, host (IPv6 in brackets) and port (the scheme's default when none is written).
struct UrlParts {
    std::string scheme, host, port;
};

// Gives nullopt when libcurl is missing or the address does not parse. Scheme and host come back
// in lower case, so that callers can compare them with ==.
std::optional<UrlParts> parse_url(const std::string& url) {
    CURLU* h = curl().url();
    if (!h) return std::nullopt;
    std::optional<UrlParts> parts;
    if (curl().url_set(h, CURLUPART_URL, url.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
        // Null from the start, so the three frees below can run whichever url_get failed:
        // curl_free ignores null.
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        if (curl().url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl().url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl().url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
            parts = UrlParts{lower(scheme), lower(host), port};
        curl().free(scheme);
        curl().free(host);
        curl().free(port);
    }
    curl().url_cleanup(h);
    return parts;
}

// "[::1]" becomes "::1", the form that inet_pton and the resolver understand.
std::string without_brackets(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

// Unset, empty and blank variables all give "", so a caller can fall back to the next name with a
// single test.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? trim(value) : std::string();
}

// A no_proxy list ("*", or names and addresses separated by commas; a name covers its
// subdomains) names `host`. Address ranges are not understood: such hosts go through the proxy.
bool no_proxy_names(const std::string& list, const std::string& host) {
    std::size_t start = 0;
    // For "a,b" (size 3) the entries start at 0 and 2, then start becomes 4 and the loop ends. An
    // empty list or a trailing comma yields one empty entry, which is skipped below.
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string entry = lower(without_brackets(trim(std::string_view(list).substr(start, end - start))));
        start = end + 1;
        if (entry == "*") return true;
        while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (entry.empty()) continue;
        if (host == entry) return true;
        // The suffix has to follow a dot: "example.com" covers "api.example.com" but not
        // "myexample.com", where the character before the suffix is 'y'.
        if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

// The proxy a request to scheme://host goes through, "" for none, read from the environment as
// libcurl would read it. Decided here so the client knows whether its peer is the server.
std::string proxy_for(const UrlParts& url) {
    const std::string host = without_brackets(url.host);
    // Through a proxy, "localhost" would mean the proxy's own machine, so these requests go direct
    // whatever the environment says.
    if (is_loopback_host(host)) return {};
    std::string skip = environment("no_proxy");
    if (skip.empty()) skip = environment("NO_PROXY");
    if (!skip.empty() && no_proxy_names(skip, host)) return {};
    std::string proxy;
    // Upper-case HTTP_PROXY is not read: web servers' CGI programs get it from a request header.
    if (url.scheme == "http") {
        proxy = environment("http_proxy");
    } else {
        proxy = environment("https_proxy");
        if (proxy.empty()) proxy = environment("HTTPS_PROXY");
    }
    // The variable for the scheme wins; the general one counts only when that is empty.
    if (proxy.empty()) proxy = environment("all_proxy");
    if (proxy.empty()) proxy = environment("ALL_PROXY");
    return proxy;
}

// Every address `host` resolves to; throws HttpError (connection) when it resolves to none.
std::vector<std::string> resolve_host(const UrlParts& url) {
    const std::string host = without_brackets(url.host);
    std::vector<std::string> ips = resolve_host_addresses(host);
    if (ips.empty()) throw HttpError(HttpErrorKind::connection, "Could not resolve host: " + host);
    return ips;
}

// curl_easy_setopt, whose refusal is an error rather than a silently different request.
template <typename T>
void set_option(CURL* easy, CURLoption option, T value) {
    // easy_setopt is variadic and converts nothing, so T must be exactly what the option reads: 1L
    // and not 1, curl_off_t for the _LARGE options. A plain int would be misread wherever long is
    // wider.
    CURLcode rc = curl().easy_setopt(easy, option, value);
    if (rc != CURLE_OK)
        throw HttpError(HttpErrorKind::other, "The network library refused setting " + std::to_string(option) + ": " +
                                                  curl().easy_strerror(rc));
}

// Returns "" for any family but IPv4 and IPv6, which opensocket_cb treats as a refused address.
std::string sockaddr_ip(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return buf;
    } else if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return buf;
    }
    return {};
}

// Per-exchange state shared with libcurl's callbacks.
struct Transfer {
    // Borrowed: send() sets it before any callback can run, and the request outlives the exchange.
    const HttpRequest* request = nullptr;
    HttpResponse response;
    bool head_done = false;      // final status and headers are in
    // A callback can only tell libcurl to stop, not why. The flags here keep the reason, and
    // send() turns it into the matching error or result.
    bool stopped_at_head = false;
    bool body_aborted = false;
    bool body_too_large = false;
    bool headers_too_large = false;
    std::size_t header_bytes = 0;
    bool cancelled = false;
    bool refused_address = false;
    std::string refused_ip;
    bool via_proxy = false;  // the peer is a proxy, not the server
    bool connected = false;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    // Totals of the last progress report. xferinfo_cb compares against them to see whether bytes
    // moved, and send() measures the minimum rate from last_dl.
    curl_off_t last_ul = 0, last_dl = 0;

    void touch() { last_activity = std::chrono::steady_clock::now(); }
    bool cancel_requested() const {
        return request->cancel && request->cancel->load(std::memory_order_relaxed);
    }
};

// libcurl calls this once per complete header line, including status lines and the blank line that
// ends a head. Returning anything but n fails the transfer, which is how each stop below takes
// effect.
size_t header_cb(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->touch();
    std::string_view line(data, n);
    if (t->cancel_requested()) {
        t->cancelled = true;
        return 0;
    }
    // The count is not reset at a new status line, so a long run of interim answers reaches the
    // limit too.
    t->header_bytes += n;
    if (t->header_bytes > t->request->max_header_bytes) {
        t->headers_too_large = true;
        return 0;
    }
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: interim (1xx) answers come before the final one.
        t->response.headers = HttpHeaders();
        auto sp = line.find(' ');
        // Stays 0 when the line carries no number; such a head does not count as final, since the
        // test below wants 200 or more.
        t->response.status = 0;
        if (sp != std::string_view::npos) {
            int code = 0;
            // Reads the digits after the first space: "HTTP/1.1 404 Not Found" gives 4, 40, 404.
            for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                code = code * 10 + (line[i] - '0');
            t->response.status = code;
        }
        return n;
    }
    std::string stripped = trim(line);
    if (stripped.empty()) {
        // A blank line after an interim answer such as 100 or 103 passes by without a call to
        // on_head. head_done limits the call to one per exchange.
        if (t->response.status >= 200 && !t->head_done) {
            t->head_done = true;
            if (t->request->on_head && !t->request->on_head(t->response)) {
                t->stopped_at_head = true;
                return 0;
            }
        }
        return n;
    }
    // Splits at the first colon only, so a Location value keeps the colons of its address. A line
    // without a colon, or with nothing before it, is dropped.
    auto colon = stripped.find(':');
    if (colon != std::string::npos && colon > 0)
        t->response.headers.add(trim(std::string_view(stripped).substr(0, colon)),
                                trim(std::string_view(stripped).substr(colon + 1)));
    return n;
}

// With on_body set, the pieces go to that callback alone: response.body stays empty and
// max_body_bytes is not applied, so the receiver has to keep its own limit.
size_t write_cb(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->touch();
    if (t->cancel_requested()) {
        t->cancelled = true;
        return 0;
    }
    if (t->request->on_body) {
        if (!t->request->on_body(std::string_view(data, n))) {
            t->body_aborted = true;
            return 0;
        }
        return n;
    }
    // Tested before appending, so the body does not grow past the limit. With a limit of 10 and 8
    // bytes held, 2 more are taken and 3 more stop the transfer.
    if (t->response.body.size() + n > t->request->max_body_bytes) {
        t->body_too_large = true;
        return 0;
    }
    t->response.body.append(data, n);
    return n;
}

// libcurl calls this regularly even while nothing moves, so only a changed total counts as
// activity; touching on each call would keep the read timeout from ever firing.
int xferinfo_cb(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (dlnow != t->last_dl || ulnow != t->last_ul) {
        t->last_dl = dlnow;
        t->last_ul = ulnow;
        t->touch();
    }
    if (t->cancel_requested()) {
        t->cancelled = true;
        // Any non-zero value makes libcurl abort.
        return 1;
    }
    return 0;
}

// Runs before every request is sent, on new and reused connections alike: the address guard
// sees the peer even when a kept-alive connection skipped opensocket_cb.
int prereq_cb(void* user, char* peer_ip, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    // From here on the read timeout in send() applies. touch() restarts its clock, so time spent
    // connecting is not taken for silence.
    t->connected = true;
    t->touch();
    if (t->request->allow_address && !t->via_proxy) {
        std::string ip = peer_ip ? peer_ip : "";
        // A peer that libcurl could not name is refused like a forbidden one.
        if (ip.empty() || !t->request->allow_address(ip)) {
            t->refused_address = true;
            t->refused_ip = ip;
            return CURL_PREREQFUNC_ABORT;
        }
    }
    return CURL_PREREQFUNC_OK;
}

// Judges an address before anything is sent to it. libcurl may go on to another address of the
// same name after a refusal, so refused_address can be set on an exchange that succeeds; send()
// looks at it only after a failure.
curl_socket_t opensocket_cb(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN && t->request->allow_address && !t->via_proxy) {
        std::string ip = sockaddr_ip(&address->addr);
        if (ip.empty() || !t->request->allow_address(ip)) {
            t->refused_address = true;
            t->refused_ip = ip;
            return CURL_SOCKET_BAD;
        }
    }
    // Setting this callback replaces libcurl's own socket creation, so the socket has to be made
    // here for unguarded requests too.
    return ::socket(address->family, address->socktype, address->protocol);
}

// Used only when none of the flags in Transfer explains the failure. Codes not listed become
// other, so a new libcurl code needs a case here to be told apart.
HttpErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpErrorKind::timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return HttpErrorKind::connection;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return HttpErrorKind::tls;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return HttpErrorKind::invalid_request;
        default:
            return HttpErrorKind::other;
    }
}

std::string format_ms(Milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// HttpHeaders

HttpHeaders::HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> items) {
    for (const auto& [k, v] : items) add(k, v);
}

void HttpHeaders::set(const std::string& name, const std::string& value) {
    // Removes every entry of that name, whatever its case, so exactly one remains afterwards.
    // add() on its own keeps repeats.
    remove(name);
    add(name, value);
}

void HttpHeaders::add(const std::string& name, const std::string& value) { _items.emplace_back(name, value); }

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(_items, [&](const auto& kv) { return iequals(kv.first, name); });
}

void HttpHeaders::merge(const HttpHeaders& other) {
    // Two passes on purpose: if each name were removed just before its add, the second of two
    // equal names in other would delete the first.
    for (const auto& [k, v] : other._items) remove(k);
    for (const auto& [k, v] : other._items) add(k, v);
}

// When a name occurs more than once, the entry added first is returned.
std::optional<std::string> HttpHeaders::get(std::string_view name) const {
    for (const auto& [k, v] : _items)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// HttpResponse / HttpRequest

bool HttpResponse::is_redirect() const {
    // 300 and 304 are left out, and a listed status without a Location header counts as a final
    // answer.
    return (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
           headers.contains("Location");
}

nlohmann::json HttpResponse::json_object() const {
    // The nesting test works on the raw text before anything is parsed. Too deep, malformed and
    // non-object bodies all give {}, which a caller cannot tell from a real empty object.
    if (json_nesting_exceeds(body)) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
    return parsed;
}

HttpRequest& HttpRequest::with_json(const nlohmann::json& payload) {
    // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw out
    // of dump().
    body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    headers.set("Content-Type", "application/json");
    return *this;
}

// ---------------------------------------------------------------------------------------------
// HttpClient

struct HttpClient::Impl {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    Impl() {
        global_init();
        multi = curl().multi_init();
        easy = curl().easy_init();
        if (!multi || !easy) {
            const std::string why = curl_load_error();
            throw HttpError(HttpErrorKind::other, why.empty() ? "Could not initialise the HTTP client."
                                                              : "Could not initialise the HTTP client: " + why + ".");
        }
    }
    ~Impl() {
        // The easy handle goes before the multi handle, as libcurl asks; send() has already
        // detached the two.
        if (easy) curl().easy_cleanup(easy);
        if (multi) curl().multi_cleanup(multi);
    }
};

HttpClient::HttpClient() : _impl(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

// The handles and the error buffer belong to the client and serve each call in turn, so two send()
// calls must not overlap on one client.
HttpResponse HttpClient::send(const HttpRequest& request) {
    if (!is_allowed_method(request.method))
        throw HttpError(HttpErrorKind::invalid_request, "Unsupported HTTP method: " + request.method);
    if (!has_http_scheme(request.url))
        throw HttpError(HttpErrorKind::invalid_request, "Only http and https addresses are supported.");
    // The length 4 includes the NUL. libcurl gets the address through c_str(), so a NUL inside
    // would make it see a shorter address than the one given here.
    if (request.url.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos)
        throw HttpError(HttpErrorKind::invalid_request, "The address contains characters that are not allowed.");

    const auto url = parse_url(request.url);
    if (!url || url->host.empty()) throw HttpError(HttpErrorKind::invalid_request, "Invalid address: " + request.url);
    const bool loopback = is_loopback_host(url->host);

    // Layers, in order: the client's defaults, less their credentials when the request declines
    // them, then the request's own headers, which replace defaults of the same name.
    HttpHeaders headers = _default_headers;
    // Only defaults are dropped; a credential set on the request itself still goes out. The loop
    // walks _default_headers and removes from the copy, so it does not disturb its own iteration.
    if (!request.send_default_credentials)
        for (const auto& [name, value] : _default_headers.items())
            if (is_credential_header(name)) headers.remove(name);
    headers.merge(request.headers);
    // Looks at the merged set, so a default credential is caught as well as one from the request.
    // Proxy-Authorization is exempt because it is addressed to the proxy.
    if (url->scheme == "http" && !loopback)
        for (const auto& [name, value] : headers.items())
            if (is_credential_header(name) && !iequals(name, "Proxy-Authorization"))
                throw HttpError(HttpErrorKind::invalid_request,
                                "Credentials are sent only over https, or over plain http to this machine.");

    Transfer t;
    const std::string proxy = proxy_for(*url);
    // While this is true, both address callbacks skip the guard, because the peer they would judge
    // is the proxy.
    t.via_proxy = !proxy.empty();
    if (request.allow_address && t.via_proxy) {
        // The proxy hides the server's address from us: judge what the name resolves to instead.
        for (const std::string& ip : resolve_host(*url))
            if (!request.allow_address(ip))
                throw HttpError(HttpErrorKind::refused_address, "Connection to the address " + ip + " is not allowed.");
    }
    // 100 and 199 give "bytes=100-199"; without a last position, "bytes=100-" asks for everything
    // from byte 100. A Range header set by the caller is replaced.
    if (request.range) {
        std::string value = "bytes=" + std::to_string(request.range->first) + "-";
        if (request.range->last) value += std::to_string(*request.range->last);
        headers.set("Range", value);
    }
    curl_slist* list = nullptr;
    struct SlistGuard {
        curl_slist*& l;
        // l is a reference because list is still null at this point: a copied pointer would free
        // nothing, while this frees what append() has built, also when something below throws.
        ~SlistGuard() { curl().slist_free_all(l); }
    } slist_guard{list};
    auto append = [&](const std::string& line) {
        // On failure curl_slist_append returns null and leaves the old list intact. Assigning the
        // result to list before the test would lose that list.
        curl_slist* next = curl().slist_append(list, line.c_str());
        if (!next) throw HttpError(HttpErrorKind::other, "Out of memory building HTTP headers.");
        list = next;
    };
    for (const auto& [name, value] : headers.items()) {
        // The one place where headers become text, so defaults and request headers are both
        // checked. The message gives the name but not the value, which may be a secret.
        if (!is_token(name) || !is_safe_header_value(value))
            throw HttpError(HttpErrorKind::invalid_request, "Invalid HTTP header: " + name);
        // "Name;" is curl's spelling of a header with an empty value ("Name:" would remove it).
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    // Bodies go out at once rather than after a 100-continue round trip.
    if (request.body && !headers.contains("Expect")) append("Expect:");

    t.request = &request;
    t.response.url = request.url;

    CURL* easy = _impl->easy;
    // Drops the previous request's options, among them pointers to a Transfer that no longer
    // exists. Open connections survive a reset and can be reused.
    curl().easy_reset(easy);
    // The failure path prefers this text to libcurl's general one, so a message from an earlier
    // request must not linger.
    _impl->errbuf[0] = '\0';
    set_option(easy, CURLOPT_ERRORBUFFER, _impl->errbuf);
    set_option(easy, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its timeouts, since signals affect the whole process
    // and do not mix with threads.
    set_option(easy, CURLOPT_NOSIGNAL, 1L);
    set_option(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    set_option(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are left to send_following_redirects(), which checks each target and strips
    // credentials between sites.
    set_option(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Certificates and host names are always verified; nothing here can turn that off.
    set_option(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    set_option(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // This is the lowest version accepted; TLS 1.3 can still be negotiated.
    set_option(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Without this, header_cb would see the proxy's answer to CONNECT and take its 200 for the
    // server's final head.
    set_option(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // libcurl keeps the pointer and does not copy the list. multi_guard is declared after
    // slist_guard and so destroyed first, which ends the transfer before the list is freed.
    set_option(easy, CURLOPT_HTTPHEADER, list);
    set_option(easy, CURLOPT_HEADERFUNCTION, header_cb);
    set_option(easy, CURLOPT_HEADERDATA, &t);
    set_option(easy, CURLOPT_WRITEFUNCTION, write_cb);
    set_option(easy, CURLOPT_WRITEDATA, &t);
    // Progress reports are off by default, and xferinfo_cb is not called until this turns them on.
    set_option(easy, CURLOPT_NOPROGRESS, 0L);
    set_option(easy, CURLOPT_XFERINFOFUNCTION, xferinfo_cb);
    set_option(easy, CURLOPT_XFERINFODATA, &t);
    set_option(easy, CURLOPT_PREREQFUNCTION, prereq_cb);
    set_option(easy, CURLOPT_PREREQDATA, &t);
    set_option(easy, CURLOPT_OPENSOCKETFUNCTION, opensocket_cb);
    set_option(easy, CURLOPT_OPENSOCKETDATA, &t);
    // Set even when empty, which means no proxy; left unset, libcurl would read the environment
    // itself and might choose differently from proxy_for().
    set_option(easy, CURLOPT_PROXY, proxy.c_str());
    set_option(easy, CURLOPT_NOPROXY, "");  // decided above, also for no_proxy
    if (request.allow_address) {
        // A connection checked under another request's guard is not reused for this one.
        set_option(easy, CURLOPT_FRESH_CONNECT, 1L);
        // The other half: this connection is closed after use, so a later request cannot pick it
        // up either.
        set_option(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    // Zero or less sets nothing, which leaves libcurl's own connect timeout of 300 seconds in
    // force.
    if (request.connect_timeout.count() > 0)
        set_option(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.total_timeout.count() > 0)
        set_option(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));

    const std::string& m = request.method;
    // NOBODY also tells libcurl not to wait for the body that Content-Length announces; changing
    // only the method word would leave it waiting.
    if (m == "HEAD") {
        set_option(easy, CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && !request.body) {
        set_option(easy, CURLOPT_HTTPGET, 1L);
    } else {
        // POST, PUT and PATCH without a body are sent with an empty one of length 0.
        if (request.body || m == "POST" || m == "PUT" || m == "PATCH") {
            // b may be a temporary copy and serves only for the size. libcurl does not copy
            // POSTFIELDS, so the pointer below is taken from request.body, which lives through the
            // transfer.
            const std::string& b = request.body ? *request.body : std::string();
            // Given explicitly so that a body containing NUL bytes goes out whole; otherwise
            // libcurl would measure it with strlen.
            set_option(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
            set_option(easy, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
        }
        // Changes only the method word: a PUT is built as a POST above and renamed here, and a
        // DELETE without a body is a renamed GET.
        if (m != "POST") set_option(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    // Run the exchange on the multi handle so cancellation and silence are noticed within a
    // fraction of a second even while nothing arrives.
    CURLM* multi = _impl->multi;
    curl().multi_add_handle(multi, easy);
    struct MultiGuard {
        CURLM* m;
        CURL* e;
        // Detaches the handle on every way out, exceptions included, so the next send() can add it
        // again. After an early break this is also what ends the transfer.
        ~MultiGuard() { curl().multi_remove_handle(m, e); }
    } multi_guard{multi, easy};

    bool read_timed_out = false, total_timed_out = false, too_slow = false;
    const auto started = std::chrono::steady_clock::now();
    auto rate_window_start = started;
    curl_off_t rate_window_bytes = 0;
    int running = 0;
    // Starts the exchange. If it is already over on return, running is 0 and the loop is skipped.
    CURLMcode mc = curl().multi_perform(multi, &running);
    while (mc == CURLM_OK && running) {
        if (t.cancel_requested()) {
            t.cancelled = true;
            break;
        }
        if (request.total_timeout.count() > 0 && std::chrono::steady_clock::now() - started > request.total_timeout) {
            total_timed_out = true;
            break;
        }
        // Waits for prereq_cb to report a connection; until then connect_timeout is in charge.
        // Uploaded bytes count as activity too.
        if (t.connected && request.read_timeout.count() > 0 &&
            std::chrono::steady_clock::now() - t.last_activity > request.read_timeout) {
            read_timed_out = true;
            break;
        }
        if (request.min_rate_bytes_per_second > 0 && request.min_rate_window.count() > 0) {
            const auto now = std::chrono::steady_clock::now();
            // Windows follow one another instead of sliding, and the first includes connecting. At
            // 1000 bytes per second, a 10 s window noticed after 10.05 s needs 10050 downloaded
            // bytes: 9000 end the request, 12000 open a new window at the current total.
            if (now - rate_window_start >= request.min_rate_window) {
                const double seconds = std::chrono::duration<double>(now - rate_window_start).count();
                const double got = static_cast<double>(t.last_dl - rate_window_bytes);
                if (got < static_cast<double>(request.min_rate_bytes_per_second) * seconds) {
                    too_slow = true;
                    break;
                }
                rate_window_start = now;
                rate_window_bytes = t.last_dl;
            }
        }
        // Returns early when a socket is ready and after 50 ms otherwise, so the checks above run
        // about twenty times a second even in silence.
        mc = curl().multi_poll(multi, nullptr, 0, 50, nullptr);
        if (mc != CURLM_OK) break;
        mc = curl().multi_perform(multi, &running);
    }
    if (mc != CURLM_OK)
        throw HttpError(HttpErrorKind::other, std::string("HTTP transfer failed: ") + curl().multi_strerror(mc));

    // These verdicts come before libcurl's result: after a break the transfer is unfinished, and
    // no completion message exists for it.
    if (t.cancelled) throw HttpError(HttpErrorKind::cancelled, "The request was cancelled.");
    if (total_timed_out)
        throw HttpError(HttpErrorKind::timeout, "The request took longer than " + format_ms(request.total_timeout) + ".");
    if (read_timed_out)
        throw HttpError(HttpErrorKind::timeout,
                        "Read timed out: no data received for " + format_ms(request.read_timeout) + ".");
    if (too_slow)
        throw HttpError(HttpErrorKind::timeout, "The transfer was slower than " +
                                                    std::to_string(request.min_rate_bytes_per_second) +
                                                    " bytes per second for " + format_ms(request.min_rate_window) + ".");

    CURLcode result = CURLE_OK;
    if (!running) {
        int queued = 0;
        // The transfer's own outcome arrives only through this queue; CURLM_OK above says merely
        // that the multi handle worked.
        while (CURLMsg* msg = curl().multi_info_read(multi, &queued))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }
    // libcurl reports the stop in header_cb as a write error although it was asked for. The caller
    // gets the head with an empty body.
    if (t.stopped_at_head) result = CURLE_OK;
    if (result != CURLE_OK) {
        if (t.cancelled) throw HttpError(HttpErrorKind::cancelled, "The request was cancelled.");
        // The callbacks' flags are asked before libcurl's code, which for a stop in write_cb would
        // say no more than that writing failed.
        if (t.body_aborted) throw HttpError(HttpErrorKind::aborted, "The transfer was stopped by its receiver.");
        if (t.body_too_large)
            throw HttpError(HttpErrorKind::too_large,
                            "The response body exceeded " + std::to_string(request.max_body_bytes) + " bytes.");
        // libcurl reports a header line beyond its own limit as running out of memory.
        if (t.headers_too_large || (result == CURLE_OUT_OF_MEMORY && !t.head_done))
            throw HttpError(HttpErrorKind::headers_too_large,
                            "The server's answer had headers larger than the program accepts.");
        if (t.refused_address)
            throw HttpError(HttpErrorKind::refused_address,
                            "Connection to the address " + (t.refused_ip.empty() ? std::string("?") : t.refused_ip) +
                                " is not allowed.");
        std::string message = _impl->errbuf[0] ? std::string(_impl->errbuf) : std::string(curl().easy_strerror(result));
        if (result == CURLE_OPERATION_TIMEDOUT && message.empty()) message = "The request timed out.";
        throw HttpError(kind_of(result), message);
    }

    // libcurl's reading of the status replaces the one from header_cb; 0 means it has none, and
    // the parsed value stays.
    long code = 0;
    if (curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0)
        t.response.status = static_cast<int>(code);
    char* effective = nullptr;
    // The string belongs to the easy handle, so it is copied into the response before a later
    // send() resets that handle.
    if (curl().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        t.response.url = effective;
    // std::move is needed because a member, unlike a local variable, would be copied by the
    // return.
    return std::move(t.response);
}

HttpResponse HttpClient::send_following_redirects(HttpRequest request, const RedirectPolicy& policy) {
    const auto user_on_head = request.on_head;
    const auto user_on_body = request.on_body;
    for (int hop = 0;; ++hop) {
        // The wrapped on_head goes on this copy only. request keeps the caller's callback, so
        // wrappers do not pile up from hop to hop.
        HttpRequest current = request;
        // A redirect's own body is never read; the caller's callbacks see only the final answer.
        current.on_head = [&](const HttpResponse& head) {
            if (head.is_redirect()) return false;
            return user_on_head ? user_on_head(head) : true;
        };
        current.on_body = user_on_body;
        HttpResponse response = send(current);
        // Stopping at a redirect's head makes send() return normally with its headers filled in,
        // so the same test decides again here.
        if (!response.is_redirect()) return response;

        std::string location = trim(*response.header("Location"));
        if (location.empty())
            throw HttpError(HttpErrorKind::redirect, "The remote server redirected without a destination URL.");
        // hop counts the redirects already followed: with a maximum of 5, hops 0 to 4 go on and
        // the sixth redirect throws. A maximum of 0 refuses the first.
        if (hop >= policy.max_redirects)
            throw HttpError(HttpErrorKind::redirect, "The remote server redirected too many times.");
        std::string next = resolve_url(request.url, location);
        // Refuses a target by throwing; it sees the absolute address and runs before anything is
        // sent there.
        if (policy.check_target) policy.check_target(next);
        request = redirected_request(request, response.status, next);
    }
}

HttpRequest redirected_request(const HttpRequest& request, int status, const std::string& next_url) {
    // Origins carry the port, with defaults filled in: example.com with and without :443 is one
    // https site, while another port or subdomain is a different one.
    const std::string from = url_origin(request.url), to = url_origin(next_url);
    if (from.rfind("https://", 0) == 0 && to.rfind("https://", 0) != 0)
        throw HttpError(HttpErrorKind::redirect, "The remote server redirected from https to plain http.");
    HttpRequest next = request;
    next.url = next_url;
    // 303 turns every method but HEAD into GET, 301 and 302 only POST. A PUT answered with 302
    // stays a PUT, and 307 or 308 keep method and body.
    const bool becomes_get = (status == 303 && request.method != "HEAD") ||
                             ((status == 301 || status == 302) && request.method == "POST");
    if (becomes_get) {
        next.method = "GET";
        // Happens before the cross-site test below, so a POST answered with 303 may go on to
        // another site, while a 307 still carrying its body may not.
        next.body.reset();
        next.headers.remove("Content-Type");
        next.headers.remove("Content-Length");
    }
    if (from != to) {
        // What was meant for one site never travels to another: not its credentials, and not a
        // body a 307/308 would carry along.
        if (next.body)
            throw HttpError(HttpErrorKind::redirect, "The remote server redirected a request with a body to another site.");
        // Names are copied out first, because removing entries while walking items() would
        // invalidate the loop and the name being compared.
        std::vector<std::string> drop;
        for (const auto& [name, value] : next.headers.items())
            if (is_credential_header(name)) drop.push_back(name);
        for (const auto& name : drop) next.headers.remove(name);
        // Makes send() leave out the client's default credentials as well. It stays false on later
        // hops, even on one that leads back to the first site.
        next.send_default_credentials = false;
    }
    return next;
}

// Matches parts of names, so X-Session-Id counts, and so does a harmless name such as Author,
// which contains "auth". A false match means that the header is withheld more often, not sent more
// widely.
bool is_credential_header(std::string_view name) {
    const std::string n = lower(std::string(name));
    if (n == "authorization" || n == "proxy-authorization" || n == "cookie") return true;
    for (const char* part : {"auth", "token", "secret", "api-key", "apikey", "api_key", "password", "session"})
        if (n.find(part) != std::string::npos) return true;
    return false;
}

// Judges the text alone and resolves nothing, so a name other than localhost gives false even if
// it points to this machine.
bool is_loopback_host(std::string_view host) {
    const std::string h = lower(without_brackets(std::string(host)));
    if (h == "localhost") return true;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

namespace {

// The partial file of a download: created new (never an existing file, never through a link
// someone placed under its name), owner-only, written with plain system calls.
class PartialFile {
public:
    explicit PartialFile(fs::path path) : _path(std::move(path)) {}
    // A file that was not committed is removed on each way out of the owner's scope, exceptions
    // included.
    ~PartialFile() { discard(); }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    bool open() {
#ifdef _WIN32
        _fd = ::_wopen(_path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        // O_CLOEXEC keeps the descriptor from being inherited by programs started during the
        // download.
        _fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
#endif
        // True only if this object made the file, so discard() cannot delete one that already
        // stood under the name.
        _created = _fd >= 0;
        return _created;
    }
    bool is_open() const { return _fd >= 0; }
    // The system may take only part of the data, so the loop goes on with the remainder. An
    // interrupted call is repeated; a result of 0 counts as failure, since repeating it might
    // never end.
    bool write(std::string_view data) {
        while (!data.empty()) {
#ifdef _WIN32
            // _write returns an int, so a piece is capped at 1 << 30 bytes to keep the returned
            // count in range.
            int n = ::_write(_fd, data.data(), static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30)));
#else
            ssize_t n = ::write(_fd, data.data(), data.size());
#endif
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Some file systems report a failed write only at close, hence the result. The descriptor is
    // forgotten even on failure, and a second call does nothing and returns true.
    bool close() {
        if (_fd < 0) return true;
#ifdef _WIN32
        bool ok = ::_close(_fd) == 0;
#else
        bool ok = ::close(_fd) == 0;
#endif
        _fd = -1;
        return ok;
    }
    // Moves the finished file into place; the partial name is gone afterwards either way.
    void commit(const fs::path& destination, std::error_code& ec) {
        // The caller puts both names in one folder, so the rename needs no copying between file
        // systems. If it fails, _created stays true and the destructor removes the partial file.
        fs::rename(_path, destination, ec);
        if (!ec) _created = false;
    }
    void discard() {
        // Closed before removal, because Windows does not normally delete a file that is still
        // open.
        close();
        if (_created) {
            std::error_code ec;
            fs::remove(_path, ec);
            _created = false;
        }
    }

private:
    fs::path _path;
    int _fd = -1;
    bool _created = false;
};

}  // namespace

// On a 2xx answer the body goes to the file and the response comes back with an empty one; on
// another status no file is made and the body holds the server's text. An existing destination is
// untouched until the final rename.
HttpResponse HttpClient::download_to_file(HttpRequest request, const fs::path& destination,
                                          const RedirectPolicy& policy) {
    std::random_device rd;
    fs::path partial_path = destination;
    // Random digits keep parallel downloads to one destination apart; if two names did clash,
    // open() would fail rather than share the file.
    partial_path += ".partial-" + std::to_string(rd()) + std::to_string(rd());
    PartialFile out(partial_path);
    bool streaming = false, write_failed = false, file_too_large = false;
    std::uint64_t written = 0;
    std::string error_body;
    // The limits and callbacks are copied out here because request is moved away below.
    const std::size_t limit = request.max_body_bytes;
    const std::uint64_t file_limit = request.max_file_bytes;
    const auto user_on_head = request.on_head;
    const auto user_on_body = request.on_body;

    request.on_head = [&](const HttpResponse& head) {
        // Asked first: a refusal leaves streaming false, so the head is returned as an ordinary
        // response and no file is created.
        if (user_on_head && !user_on_head(head)) return false;
        streaming = head.status >= 200 && head.status < 300;
        if (streaming && !out.open()) {
            // Returning false here looks like a wanted stop to send(), which then reports success.
            // The flag is therefore tested again after the transfer.
            write_failed = true;
            return false;
        }
        return true;
    };
    request.on_body = [&](std::string_view piece) {
        if (streaming) {
            // Counted before writing, so the piece that crosses the limit is not written; a file
            // of exactly file_limit bytes is accepted.
            written += piece.size();
            if (written > file_limit) {
                file_too_large = true;
                return false;
            }
            if (!out.write(piece)) {
                write_failed = true;
                return false;
            }
            return user_on_body ? user_on_body(piece) : true;
        }
        // An error body beyond the limit ends the exchange, and the aborted error from send()
        // reaches the caller.
        if (error_body.size() + piece.size() > limit) return false;
        error_body.append(piece);
        return true;
    };

    const auto cannot_write = [&](const std::string& why = {}) {
        return HttpError(HttpErrorKind::file, "Could not write " + destination.string() + (why.empty() ? "." : ": " + why));
    };
    HttpResponse response;
    try {
        response = send_following_redirects(std::move(request), policy);
    } catch (...) {
        out.discard();
        // send() knows only that its receiver stopped and throws aborted; the flags replace that
        // with the real cause. Other errors pass on unchanged.
        if (file_too_large)
            throw HttpError(HttpErrorKind::too_large, "The download exceeded " + std::to_string(file_limit) + " bytes.");
        if (write_failed) throw cannot_write();
        throw;
    }
    if (!streaming) {
        out.discard();
        response.body = std::move(error_body);
        return response;
    }
    // The file was opened at the head, so a 2xx answer without a body gets here with an empty
    // file. The close is checked before the rename, so a file whose last bytes failed to reach the
    // disk does not take the destination's name.
    if (write_failed || !out.is_open() || !out.close()) {
        out.discard();
        throw cannot_write();
    }
    std::error_code ec;
    out.commit(destination, ec);
    if (ec) throw cannot_write(ec.message());
    return response;
}

// ---------------------------------------------------------------------------------------------
// Addresses

std::string resolve_url(const std::string& base, const std::string& reference) {
    global_init();
    CURLU* h = curl().url();
    if (!h) throw HttpError(HttpErrorKind::other, "Out of memory.");
    struct Guard {
        CURLU* h;
        ~Guard() { curl().url_cleanup(h); }
    } guard{h};
    // Setting a second address on the same handle resolves it against the first: from the path
    // /a/b, "c" leads to /a/c and "/c" to /c.
    if (curl().url_set(h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl().url_set(h, CURLUPART_URL, reference.c_str(), CURLU_URLENCODE) != CURLUE_OK)
        throw HttpError(HttpErrorKind::invalid_request, "Invalid redirect address: " + reference);
    char* out = nullptr;
    if (curl().url_get(h, CURLUPART_URL, &out, 0) != CURLUE_OK || !out)
        throw HttpError(HttpErrorKind::invalid_request, "Invalid redirect address: " + reference);
    std::string result(out);
    curl().free(out);
    // The reference may be absolute and bring its own scheme, so the result is tested rather than
    // the base.
    if (!has_http_scheme(result))
        throw HttpError(HttpErrorKind::invalid_request, "Only http and https addresses are supported.");
    return result;
}

// Builds scheme, host and port in lower case with the default port written out, so that equal
// sites compare equal as strings. Gives "" when the address cannot be parsed.
std::string url_origin(const std::string& url) {
    global_init();
    CURLU* h = curl().url();
    if (!h) return {};
    std::string origin;
    if (curl().url_set(h, CURLUPART_URL, url.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        if (curl().url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl().url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl().url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
            origin = lower(std::string(scheme) + "://" + host + ":" + port);
        curl().free(scheme);
        curl().free(host);
        curl().free(port);
    }
    curl().url_cleanup(h);
    return origin;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
    std::string v = trim(value);
    if (v.size() < 6 || !iequals(std::string_view(v).substr(0, 6), "bytes ")) return std::nullopt;
    std::size_t i = 6;
    while (i < v.size() && v[i] == ' ') ++i;
    // Reads digits from i and leaves i on the first character after them; false when there is no
    // digit or the number is too large.
    auto read_number = [&](std::uint64_t& out) {
        std::size_t start = i;
        out = 0;
        while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) {
            // Leaves room for any next digit: the bound is 1844674407370955160, so the largest
            // number accepted is 18446744073709551609, slightly below the 64-bit maximum.
            if (out > (UINT64_MAX - 9) / 10) return false;
            out = out * 10 + static_cast<std::uint64_t>(v[i] - '0');
            ++i;
        }
        return i > start;
    };
    ContentRange r;
    if (!read_number(r.first) || i >= v.size() || v[i] != '-') return std::nullopt;
    ++i;
    // Both ends are inclusive, so "5-5" is a valid range of one byte.
    if (!read_number(r.last) || i >= v.size() || v[i] != '/' || r.last < r.first) return std::nullopt;
    ++i;
    // The star must be the last character; the range is then returned without a total.
    if (i < v.size() && v[i] == '*' && i + 1 == v.size()) return r;
    std::uint64_t total = 0;
    // last is a position counted from 0, so it has to be below the total: 0-199/200 passes and
    // 0-200/200 does not.
    if (!read_number(total) || i != v.size() || total <= r.last) return std::nullopt;
    r.total = total;
    return r;
}

}  // namespace lumenfield
