#include "services/http_client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#else
#include <winsock2.h>
#include <ws2tcpip.h>
#endif

#include "services/curl_library.h"

namespace lumenfield {

namespace fs = std::filesystem;

namespace {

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
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Opens and initialises libcurl once per process.
void global_init() { (void)curl(); }

bool is_allowed_method(const std::string& m) {
    static const char* methods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    return std::any_of(std::begin(methods), std::end(methods), [&](const char* x) { return m == x; });
}

bool has_http_scheme(const std::string& url) {
    auto colon = url.find("://");
    if (colon == std::string::npos) return false;
    std::string scheme = lower(url.substr(0, colon));
    return scheme == "http" || scheme == "https";
}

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
    const HttpRequest* request = nullptr;
    HttpResponse response;
    bool head_done = false;      // final status and headers are in
    bool stopped_at_head = false;
    bool body_aborted = false;
    bool body_too_large = false;
    bool cancelled = false;
    bool refused_address = false;
    std::string refused_ip;
    bool connected = false;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    curl_off_t last_ul = 0, last_dl = 0;

    void touch() { last_activity = std::chrono::steady_clock::now(); }
    bool cancel_requested() const {
        return request->cancel && request->cancel->load(std::memory_order_relaxed);
    }
};

size_t header_cb(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->touch();
    std::string_view line(data, n);
    if (t->cancel_requested()) {
        t->cancelled = true;
        return 0;
    }
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: interim (1xx) answers come before the final one.
        t->response.headers = HttpHeaders();
        auto sp = line.find(' ');
        t->response.status = 0;
        if (sp != std::string_view::npos) {
            int code = 0;
            for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                code = code * 10 + (line[i] - '0');
            t->response.status = code;
        }
        return n;
    }
    std::string stripped = trim(line);
    if (stripped.empty()) {
        if (t->response.status >= 200 && !t->head_done) {
            t->head_done = true;
            if (t->request->on_head && !t->request->on_head(t->response)) {
                t->stopped_at_head = true;
                return 0;
            }
        }
        return n;
    }
    auto colon = stripped.find(':');
    if (colon != std::string::npos && colon > 0)
        t->response.headers.add(trim(std::string_view(stripped).substr(0, colon)),
                                trim(std::string_view(stripped).substr(colon + 1)));
    return n;
}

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
    if (t->response.body.size() + n > t->request->max_body_bytes) {
        t->body_too_large = true;
        return 0;
    }
    t->response.body.append(data, n);
    return n;
}

int xferinfo_cb(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (dlnow != t->last_dl || ulnow != t->last_ul) {
        t->last_dl = dlnow;
        t->last_ul = ulnow;
        t->touch();
    }
    if (t->cancel_requested()) {
        t->cancelled = true;
        return 1;
    }
    return 0;
}

int prereq_cb(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->touch();
    return CURL_PREREQFUNC_OK;
}

curl_socket_t opensocket_cb(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN && t->request->allow_address) {
        std::string ip = sockaddr_ip(&address->addr);
        if (ip.empty() || !t->request->allow_address(ip)) {
            t->refused_address = true;
            t->refused_ip = ip;
            return CURL_SOCKET_BAD;
        }
    }
    return ::socket(address->family, address->socktype, address->protocol);
}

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
    remove(name);
    add(name, value);
}

void HttpHeaders::add(const std::string& name, const std::string& value) { _items.emplace_back(name, value); }

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(_items, [&](const auto& kv) { return iequals(kv.first, name); });
}

void HttpHeaders::merge(const HttpHeaders& other) {
    for (const auto& [k, v] : other._items) remove(k);
    for (const auto& [k, v] : other._items) add(k, v);
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
    for (const auto& [k, v] : _items)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// HttpResponse / HttpRequest

bool HttpResponse::is_redirect() const {
    return (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
           headers.contains("Location");
}

nlohmann::json HttpResponse::json_object() const {
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
    return parsed;
}

HttpRequest& HttpRequest::with_json(const nlohmann::json& payload) {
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
        if (easy) curl().easy_cleanup(easy);
        if (multi) curl().multi_cleanup(multi);
    }
};

HttpClient::HttpClient() : _impl(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

HttpResponse HttpClient::send(const HttpRequest& request) {
    if (!is_allowed_method(request.method))
        throw HttpError(HttpErrorKind::invalid_request, "Unsupported HTTP method: " + request.method);
    if (!has_http_scheme(request.url))
        throw HttpError(HttpErrorKind::invalid_request, "Only http and https addresses are supported.");
    if (request.url.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos)
        throw HttpError(HttpErrorKind::invalid_request, "The address contains characters that are not allowed.");

    HttpHeaders headers = _default_headers;
    headers.merge(request.headers);
    if (request.range) {
        std::string value = "bytes=" + std::to_string(request.range->first) + "-";
        if (request.range->last) value += std::to_string(*request.range->last);
        headers.set("Range", value);
    }
    curl_slist* list = nullptr;
    struct SlistGuard {
        curl_slist*& l;
        ~SlistGuard() { curl().slist_free_all(l); }
    } slist_guard{list};
    auto append = [&](const std::string& line) {
        curl_slist* next = curl().slist_append(list, line.c_str());
        if (!next) throw HttpError(HttpErrorKind::other, "Out of memory building HTTP headers.");
        list = next;
    };
    for (const auto& [name, value] : headers.items()) {
        if (!is_token(name) || !is_safe_header_value(value))
            throw HttpError(HttpErrorKind::invalid_request, "Invalid HTTP header: " + name);
        // "Name;" is curl's spelling of a header with an empty value ("Name:" would remove it).
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    // Bodies go out at once rather than after a 100-continue round trip.
    if (request.body && !headers.contains("Expect")) append("Expect:");

    Transfer t;
    t.request = &request;
    t.response.url = request.url;

    CURL* easy = _impl->easy;
    curl().easy_reset(easy);
    _impl->errbuf[0] = '\0';
    curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, _impl->errbuf);
    curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Certificates and host names are always verified; nothing here can turn that off.
    curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl().easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl().easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_cb);
    curl().easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_cb);
    curl().easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, xferinfo_cb);
    curl().easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    curl().easy_setopt(easy, CURLOPT_PREREQFUNCTION, prereq_cb);
    curl().easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    curl().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, opensocket_cb);
    curl().easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
    if (request.connect_timeout.count() > 0)
        curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.total_timeout.count() > 0)
        curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));

    const std::string& m = request.method;
    if (m == "HEAD") {
        curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && !request.body) {
        curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.body || m == "POST" || m == "PUT" || m == "PATCH") {
            const std::string& b = request.body ? *request.body : std::string();
            curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
            curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
        }
        if (m != "POST") curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    // Run the exchange on the multi handle so cancellation and silence are noticed within a
    // fraction of a second even while nothing arrives.
    CURLM* multi = _impl->multi;
    curl().multi_add_handle(multi, easy);
    struct MultiGuard {
        CURLM* m;
        CURL* e;
        ~MultiGuard() { curl().multi_remove_handle(m, e); }
    } multi_guard{multi, easy};

    bool read_timed_out = false;
    int running = 0;
    CURLMcode mc = curl().multi_perform(multi, &running);
    while (mc == CURLM_OK && running) {
        if (t.cancel_requested()) {
            t.cancelled = true;
            break;
        }
        if (t.connected && request.read_timeout.count() > 0 &&
            std::chrono::steady_clock::now() - t.last_activity > request.read_timeout) {
            read_timed_out = true;
            break;
        }
        mc = curl().multi_poll(multi, nullptr, 0, 50, nullptr);
        if (mc != CURLM_OK) break;
        mc = curl().multi_perform(multi, &running);
    }
    if (mc != CURLM_OK)
        throw HttpError(HttpErrorKind::other, std::string("HTTP transfer failed: ") + curl().multi_strerror(mc));

    if (t.cancelled) throw HttpError(HttpErrorKind::cancelled, "The request was cancelled.");
    if (read_timed_out)
        throw HttpError(HttpErrorKind::timeout,
                        "Read timed out: no data received for " + format_ms(request.read_timeout) + ".");

    CURLcode result = CURLE_OK;
    if (!running) {
        int queued = 0;
        while (CURLMsg* msg = curl().multi_info_read(multi, &queued))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }
    if (t.stopped_at_head) result = CURLE_OK;
    if (result != CURLE_OK) {
        if (t.cancelled) throw HttpError(HttpErrorKind::cancelled, "The request was cancelled.");
        if (t.body_aborted) throw HttpError(HttpErrorKind::aborted, "The transfer was stopped by its receiver.");
        if (t.body_too_large)
            throw HttpError(HttpErrorKind::too_large,
                            "The response body exceeded " + std::to_string(request.max_body_bytes) + " bytes.");
        if (t.refused_address)
            throw HttpError(HttpErrorKind::refused_address,
                            "Connection to the address " + (t.refused_ip.empty() ? std::string("?") : t.refused_ip) +
                                " is not allowed.");
        std::string message = _impl->errbuf[0] ? std::string(_impl->errbuf) : std::string(curl().easy_strerror(result));
        if (result == CURLE_OPERATION_TIMEDOUT && message.empty()) message = "The request timed out.";
        throw HttpError(kind_of(result), message);
    }

    long code = 0;
    if (curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0)
        t.response.status = static_cast<int>(code);
    char* effective = nullptr;
    if (curl().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        t.response.url = effective;
    return std::move(t.response);
}

HttpResponse HttpClient::send_following_redirects(HttpRequest request, const RedirectPolicy& policy) {
    const auto user_on_head = request.on_head;
    const auto user_on_body = request.on_body;
    for (int hop = 0;; ++hop) {
        HttpRequest current = request;
        // A redirect's own body is never read; the caller's callbacks see only the final answer.
        current.on_head = [&](const HttpResponse& head) {
            if (head.is_redirect()) return false;
            return user_on_head ? user_on_head(head) : true;
        };
        current.on_body = user_on_body;
        HttpResponse response = send(current);
        if (!response.is_redirect()) return response;

        std::string location = trim(*response.header("Location"));
        if (location.empty())
            throw HttpError(HttpErrorKind::redirect, "The remote server redirected without a destination URL.");
        if (hop >= policy.max_redirects)
            throw HttpError(HttpErrorKind::redirect, "The remote server redirected too many times.");
        std::string next = resolve_url(request.url, location);
        if (policy.check_target) policy.check_target(next);
        if (url_origin(next) != url_origin(request.url)) {
            // Credentials meant for one origin never travel to another.
            request.headers.remove("Authorization");
            request.headers.remove("Proxy-Authorization");
            request.headers.remove("Cookie");
        }
        if (response.status == 303 && request.method != "HEAD") {
            request.method = "GET";
            request.body.reset();
            request.headers.remove("Content-Type");
        }
        request.url = next;
    }
}

HttpResponse HttpClient::download_to_file(HttpRequest request, const fs::path& destination,
                                          const RedirectPolicy& policy) {
    std::random_device rd;
    fs::path partial = destination;
    partial += ".partial-" + std::to_string(rd());
    std::ofstream out;
    bool streaming = false;
    std::string error_body;
    const std::size_t limit = request.max_body_bytes;
    const auto user_on_head = request.on_head;
    const auto user_on_body = request.on_body;

    request.on_head = [&](const HttpResponse& head) {
        if (user_on_head && !user_on_head(head)) return false;
        streaming = head.status >= 200 && head.status < 300;
        if (streaming) {
            out.open(partial, std::ios::binary | std::ios::trunc);
            if (!out) return false;
        }
        return true;
    };
    request.on_body = [&](std::string_view piece) {
        if (streaming) {
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            if (!out) return false;
            return user_on_body ? user_on_body(piece) : true;
        }
        if (error_body.size() + piece.size() > limit) return false;
        error_body.append(piece);
        return true;
    };

    auto discard = [&] {
        if (out.is_open()) out.close();
        std::error_code ec;
        fs::remove(partial, ec);
    };
    HttpResponse response;
    try {
        response = send_following_redirects(std::move(request), policy);
    } catch (...) {
        bool file_failed = streaming && out.is_open() && !out;
        discard();
        if (file_failed) throw HttpError(HttpErrorKind::file, "Could not write " + destination.string() + ".");
        throw;
    }
    if (!streaming) {
        discard();
        response.body = std::move(error_body);
        return response;
    }
    if (!out.is_open()) {
        discard();
        throw HttpError(HttpErrorKind::file, "Could not write " + destination.string() + ".");
    }
    out.close();
    if (!out) {
        discard();
        throw HttpError(HttpErrorKind::file, "Could not write " + destination.string() + ".");
    }
    std::error_code ec;
    fs::rename(partial, destination, ec);
    if (ec) {
        discard();
        throw HttpError(HttpErrorKind::file, "Could not write " + destination.string() + ": " + ec.message());
    }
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
    if (curl().url_set(h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl().url_set(h, CURLUPART_URL, reference.c_str(), CURLU_URLENCODE) != CURLUE_OK)
        throw HttpError(HttpErrorKind::invalid_request, "Invalid redirect address: " + reference);
    char* out = nullptr;
    if (curl().url_get(h, CURLUPART_URL, &out, 0) != CURLUE_OK || !out)
        throw HttpError(HttpErrorKind::invalid_request, "Invalid redirect address: " + reference);
    std::string result(out);
    curl().free(out);
    if (!has_http_scheme(result))
        throw HttpError(HttpErrorKind::invalid_request, "Only http and https addresses are supported.");
    return result;
}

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
    auto read_number = [&](std::uint64_t& out) {
        std::size_t start = i;
        out = 0;
        while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) {
            if (out > (UINT64_MAX - 9) / 10) return false;
            out = out * 10 + static_cast<std::uint64_t>(v[i] - '0');
            ++i;
        }
        return i > start;
    };
    ContentRange r;
    if (!read_number(r.first) || i >= v.size() || v[i] != '-') return std::nullopt;
    ++i;
    if (!read_number(r.last) || i >= v.size() || v[i] != '/' || r.last < r.first) return std::nullopt;
    ++i;
    if (i < v.size() && v[i] == '*' && i + 1 == v.size()) return r;
    std::uint64_t total = 0;
    if (!read_number(total) || i != v.size() || total <= r.last) return std::nullopt;
    r.total = total;
    return r;
}

}  // namespace lumenfield
