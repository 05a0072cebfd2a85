#pragma once
// The one HTTP client every network feature goes through (libcurl underneath).
//
// Redirects are never followed automatically: `send` returns a 3xx answer as it is, and
// `send_following_redirects` follows them one hop at a time so the caller can check every target.
// TLS certificates and host names are always verified for https; there is no switch to turn that
// off. An HttpClient keeps its connections between requests and belongs to one thread at a time.
//
// Proxies come from the usual environment variables (http_proxy, https_proxy, all_proxy and their
// upper-case forms, no_proxy), decided here rather than inside libcurl so the client knows when a
// proxy stands between it and the server. This machine's own addresses are never proxied, and
// credential headers never go out over plain http to anything but this machine.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumenfield {

using Milliseconds = std::chrono::milliseconds;

// Ordered header list; names compare without regard to letter case.
class HttpHeaders {
public:
    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> items);

    // Replaces every header of that name.
    void set(const std::string& name, const std::string& value);
    void add(const std::string& name, const std::string& value);
    void remove(std::string_view name);
    // Adds every header of `other`, replacing those of the same names.
    void merge(const HttpHeaders& other);
    std::optional<std::string> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    bool empty() const { return _items.empty(); }
    std::size_t size() const { return _items.size(); }
    const std::vector<std::pair<std::string, std::string>>& items() const { return _items; }

private:
    std::vector<std::pair<std::string, std::string>> _items;
};

enum class HttpErrorKind {
    invalid_request,   // bad method, address or header; nothing was sent
    timeout,           // connecting, waiting for data, or the whole exchange took too long
    connection,        // name resolution, refused or unreachable connection
    tls,               // TLS handshake or certificate verification failed
    refused_address,   // the request's address filter refused every address of the host
    cancelled,         // the cancellation flag was set
    aborted,           // the body callback asked to stop
    too_large,         // an in-memory body exceeded its limit
    headers_too_large, // the answer's headers exceeded max_header_bytes (or libcurl's own limit)
    redirect,          // redirect without destination, or too many redirects
    file,              // the download file could not be written
    other,             // any other transport failure
};

// A transport failure; its message is the transport's own text.
class HttpError : public std::runtime_error {
public:
    HttpError(HttpErrorKind kind, const std::string& message) : std::runtime_error(message), _kind(kind) {}
    HttpErrorKind kind() const { return _kind; }
    bool is_timeout() const { return _kind == HttpErrorKind::timeout; }
    // Connection failures in the broad sense: name resolution, refused, TLS.
    bool is_connection_failure() const {
        return _kind == HttpErrorKind::connection || _kind == HttpErrorKind::tls ||
               _kind == HttpErrorKind::refused_address;
    }

private:
    HttpErrorKind _kind;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    std::string body;  // empty when the body was streamed to a callback or file
    std::string url;   // the address this answer came from

    std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
    // 301, 302, 303, 307 or 308 carrying a Location header.
    bool is_redirect() const;
    // The body decoded as JSON when it is an object; otherwise an empty object.
    nlohmann::json json_object() const;
};

// Bytes first..last inclusive; no `last` means to the end.
struct ByteRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
};

struct HttpRequest {
    std::string method = "GET";  // GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS
    std::string url;             // http or https only
    HttpHeaders headers;
    std::optional<std::string> body;

    Milliseconds connect_timeout{10000};  // name resolution, TCP and TLS
    Milliseconds read_timeout{10000};     // longest silence while waiting for data
    Milliseconds total_timeout{0};        // the whole exchange, redirects each anew; 0 for no limit
    // Slowest transfer tolerated: fewer than min_rate_bytes_per_second on average over any
    // min_rate_window ends the exchange (HttpErrorKind::timeout). 0 turns the check off. A
    // trickle of bytes keeps read_timeout from firing; this does not.
    std::uint64_t min_rate_bytes_per_second = 0;
    Milliseconds min_rate_window{30000};

    std::optional<ByteRange> range;           // sent as "Range: bytes=first-last"
    const std::atomic<bool>* cancel = nullptr;  // polled while the request runs

    // Called once the final status and headers are in; returning false ends the exchange there
    // (the answer is returned without its body; this is not an error).
    std::function<bool(const HttpResponse&)> on_head;
    // Receives the body piece by piece instead of HttpResponse::body; returning false stops the
    // transfer with HttpErrorKind::aborted.
    std::function<bool(std::string_view)> on_body;
    // Largest body kept in memory when there is no on_body.
    std::size_t max_body_bytes = 64u * 1024u * 1024u;
    // Largest header block of one answer.
    std::size_t max_header_bytes = 256u * 1024u;
    // Largest file download_to_file writes.
    std::uint64_t max_file_bytes = 64ull * 1024u * 1024u * 1024u;

    // The address guard: asked with the numeric address of the server before anything is sent,
    // on new and on kept-alive connections alike; false refuses that address. When a proxy stands
    // in between, the peer is the proxy, so every address the target's name resolves to is asked
    // instead before the request goes out.
    std::function<bool(const std::string& ip)> allow_address;

    // False once a redirect has left the original origin: the client's default headers that carry
    // credentials are then left out too (see is_credential_header).
    bool send_default_credentials = true;

    // Same limit for connecting and for each wait for data, as service calls use.
    HttpRequest& with_timeout(Milliseconds t) {
        connect_timeout = t;
        read_timeout = t;
        return *this;
    }
    // Body = compact JSON text, with "Content-Type": "application/json".
    HttpRequest& with_json(const nlohmann::json& payload);

    static HttpRequest make(std::string method, std::string url) {
        HttpRequest r;
        r.method = std::move(method);
        r.url = std::move(url);
        return r;
    }
};

struct RedirectPolicy {
    int max_redirects = 8;
    // Called with every redirect target before it is requested; throw to refuse it.
    std::function<void(const std::string& url)> check_target;
};

class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sent with every request unless the request has a header of the same name.
    HttpHeaders& default_headers() { return _default_headers; }

    // One exchange; a 3xx answer is returned as it is. Throws HttpError for transport failures
    // and for an invalid request; any HTTP status is a normal answer.
    HttpResponse send(const HttpRequest& request);

    // Follows redirects one hop at a time: the Location is resolved against the current address,
    // checked by the policy and requested as redirected_request says. on_head and on_body see only
    // the final answer.
    HttpResponse send_following_redirects(HttpRequest request, const RedirectPolicy& policy = {});

    // Streams the body of a 2xx answer into `destination` through a temporary file next to it,
    // moved into place only when complete. Other statuses leave the destination untouched and
    // return the answer with its body in memory. Follows redirects by `policy`.
    HttpResponse download_to_file(HttpRequest request, const std::filesystem::path& destination,
                                  const RedirectPolicy& policy = {});

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
    HttpHeaders _default_headers;
};

// The request to send for a redirect of `request` (answered with `status`) to `next_url`:
// - 303, and 301/302 after a POST, become a bodiless GET (HEAD stays HEAD);
// - on a change of origin every credential header is dropped, default ones included;
// - throws HttpError (redirect) for a step from https to plain http, and for a 307/308 that would
//   carry a body to another origin.
HttpRequest redirected_request(const HttpRequest& request, int status, const std::string& next_url);

// Authorization, Proxy-Authorization, Cookie, and any name that speaks of a key, token, secret or
// authentication (X-Api-Key, X-Auth-Token, ...).
bool is_credential_header(std::string_view name);

// This machine by name or address: "localhost", an IPv4 literal in 127.0.0.0/8, or "::1" (with or
// without brackets). Compared exactly: "127.example.org" and "localhost.example.org" are not.
bool is_loopback_host(std::string_view host);

// The numeric addresses a host name (without brackets) resolves to; empty when it does not.
std::vector<std::string> resolve_host_addresses(const std::string& host);

// `reference` resolved against `base` (an absolute http(s) address). Throws HttpError
// (invalid_request) when the result is not a valid http or https address.
std::string resolve_url(const std::string& base, const std::string& reference);

// scheme://host[:port] of an address, lower-cased; "" when it cannot be parsed.
std::string url_origin(const std::string& url);

// "bytes {first}-{last}/{total}" (total may be "*").
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace lumenfield
