/*
 * Works out the base URL of the service API, sends a JSON call to it and turns the answer into a
 * body or an error. send_service_request builds its address through api_url, which asks
 * get_api_base_url afresh, so nothing is cached between calls. An empty string means no service
 * along that path and becomes an exception in send_service_request. successful_answer_body is a
 * separate step, which treats a status outside 2xx as a failure.
 */
#include "services/service_api.h"

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "services/app_paths.h"
#include "services/curl_library.h"
#include "services/json_limits.h"

#ifndef LUMENFIELD_API_BASE_URL
#define LUMENFIELD_API_BASE_URL ""
#endif

namespace lumenfield {

namespace service_api {

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "" when acceptable, else why not.
std::string check_base_url(const std::string& url) {
    CURLU* h = curl().url();
    if (!h) return "out of memory";
    std::string problem;
    // Yields "" both for a component that is absent and for one libcurl cannot give, so the checks
    // below need no error codes. The text from url_get belongs to libcurl and goes back through
    // curl().free once copied.
    auto part = [&](CURLUPart which) {
        char* out = nullptr;
        std::string value;
        if (curl().url_get(h, which, &out, 0) == CURLUE_OK && out) value = out;
        curl().free(out);
        return value;
    };
    // With flags 0 libcurl assumes no scheme, so "example.com/v1" fails here instead of being read
    // as http.
    if (curl().url_set(h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        problem = "it is not a valid address";
    } else {
        std::string scheme = lower(part(CURLUPART_SCHEME));
        std::string host = part(CURLUPART_HOST);
        if (scheme != "https" && scheme != "http")
            problem = "only https addresses are supported";
        else if (host.empty())
            problem = "it names no host";
        else if (!part(CURLUPART_USER).empty() || !part(CURLUPART_PASSWORD).empty())
            problem = "it must not carry credentials";
        else if (!part(CURLUPART_QUERY).empty() || !part(CURLUPART_FRAGMENT).empty())
            problem = "it must not have a query or fragment";
        else if (scheme == "http" && !is_loopback_host(host))
            problem = "plain http is only allowed to this machine";
    }
    curl().url_cleanup(h);
    return problem;
}

std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
    std::size_t b = s.find_first_not_of(" \t\r\n");
    s = b == std::string::npos ? std::string() : s.substr(b);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::string compiled_base_url() { return LUMENFIELD_API_BASE_URL; }

bool is_development_run() {
    // The packaged test comes first, so the environment has no say in a packaged build. Otherwise
    // a non-empty value is enough: LUMENFIELD_DEV=0 also turns development on.
    if (is_packaged_build()) return false;
    const char* dev = std::getenv("LUMENFIELD_DEV");
    return dev && *dev;
}

std::string get_api_base_url() {
    std::string value;
    if (is_development_run()) {
        if (const char* env = std::getenv("LUMENFIELD_API_BASE_URL"); env && *env) value = env;
    }
    if (value.empty()) value = compiled_base_url();
    value = strip_trailing_slashes(value);
    if (value.empty()) return {};
    std::string problem = check_base_url(value);
    if (!problem.empty()) {
        // Said once per run; the address itself is not repeated in case it carries credentials.
        static std::once_flag warned;
        std::call_once(warned, [&] {
            std::cerr << "Warning: Ignoring the service API base URL: " << problem << ".\n";
        });
        return {};
    }
    return value;
}

std::string api_url(const std::string& path) {
    std::string base = get_api_base_url();
    if (base.empty()) return {};
    return base + path;
}

}  // namespace service_api

ServiceAnswer send_service_request(const ServiceRequest& request, HttpClient* client) {
    std::string url = service_api::api_url(request.path);
    if (url.empty()) throw ServiceApiError("The Lumenfield service is not available in this build.");

    HttpRequest http = HttpRequest::make(request.method, url);
    http.with_timeout(request.timeout);
    // The time-out bounds the whole call: a server that keeps sending a byte now and then must
    // not keep it alive past it.
    http.total_timeout = request.timeout;
    http.cancel = request.cancel;
    http.max_body_bytes = service_api::MAX_SERVICE_ANSWER_BYTES;
    if (request.accept_json) http.headers.set("Accept", "application/json");
    if (request.payload) http.with_json(*request.payload);
    http.headers.merge(request.headers);

    HttpResponse response;
    try {
        if (client) {
            response = client->send(http);
        } else {
            HttpClient own;
            response = own.send(http);
        }
    } catch (const HttpError& e) {
        // The size limit is the one transport error reported as ServiceApiError, and it carries no
        // status; other HttpError kinds go on to the caller unchanged.
        if (e.kind() == HttpErrorKind::too_large)
            throw ServiceApiError("The Lumenfield service sent an answer larger than 8 MB.");
        throw;
    }
    if (json_nesting_exceeds(response.body, service_api::MAX_SERVICE_ANSWER_DEPTH))
        throw ServiceApiError("The Lumenfield service sent an answer nested too deeply.", response.status);
    ServiceAnswer answer;
    answer.status = response.status;
    answer.body = response.json_object();
    // Moved out last, because the depth check and json_object() still need the body in place.
    answer.raw_body = std::move(response.body);
    return answer;
}

std::string service_error_text(const nlohmann::json& answer, const std::string& fallback) {
    if (answer.is_object()) {
        auto it = answer.find("error");
        if (it != answer.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    return fallback;
}

nlohmann::json successful_answer_body(ServiceAnswer answer) {
    const std::string status_text = "HTTP " + std::to_string(answer.status);
    // Tested before the 2xx range so that the service's own words reach the caller: 404 with
    // {"error":"No such slide"} throws "No such slide", while 302 throws "HTTP 302" even if it has
    // an "error" member.
    if (answer.status >= 400)
        throw ServiceApiError(service_error_text(answer.body, status_text), answer.status, answer.body);
    // A redirect (or anything else outside 2xx) did not do what was asked.
    if (answer.status < 200 || answer.status >= 300) throw ServiceApiError(status_text, answer.status, answer.body);
    return std::move(answer.body);
}

}  // namespace lumenfield
