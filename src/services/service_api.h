#pragma once
// What every call to the Lumenfield service API shares: the base URL, the headers, the time-outs
// and how a failed answer is turned into a message for the user.
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "services/http_client.h"

namespace lumenfield {

namespace service_api {

// Time-outs of the endpoints.
inline constexpr Milliseconds DEFAULT_TIMEOUT{10000};
inline constexpr Milliseconds SIGN_OUT_TIMEOUT{5000};
inline constexpr Milliseconds AI_ANALYSIS_TIMEOUT{60000};
inline constexpr Milliseconds APP_CONFIG_TIMEOUT{15000};
inline constexpr Milliseconds EVENTS_TIMEOUT{5000};

// Answers are JSON of at most this size and nesting; larger or deeper ones are refused with a
// ServiceApiError before they are parsed.
inline constexpr std::size_t MAX_SERVICE_ANSWER_BYTES = 8u * 1024u * 1024u;
inline constexpr int MAX_SERVICE_ANSWER_DEPTH = 64;

// The deployment's base URL as built in ("" when this build has no service).
std::string compiled_base_url();

// A development run: not the installed, packaged build, and "LUMENFIELD_DEV" set non-empty.
bool is_development_run();

// The base URL every path is appended to, without trailing "/". A development run takes
// "LUMENFIELD_API_BASE_URL" instead of the built-in value when it is set. "" means no service:
// also when the value is not an http(s) address, or is plain http to a host other than this
// machine: "localhost", 127.0.0.0/8 or ::1 exactly (tokens never travel unencrypted).
std::string get_api_base_url();

// Base URL + path ("" when there is no service).
std::string api_url(const std::string& path);

}  // namespace service_api

// A failed call with what the service answered: its status (none when no answer came) and the
// answer decoded (an empty object when there was none or it was not a JSON object).
class ServiceCallFailure : public std::runtime_error {
public:
    ServiceCallFailure(const std::string& message, std::optional<int> status = std::nullopt,
                       nlohmann::json payload = nlohmann::json::object())
        : std::runtime_error(message), _status(status), _payload(std::move(payload)) {}
    std::optional<int> status() const { return _status; }
    const nlohmann::json& payload() const { return _payload; }

private:
    std::optional<int> _status;
    nlohmann::json _payload;
};

// A call to the service API that could not be made or was answered with a failure.
class ServiceApiError : public ServiceCallFailure {
public:
    using ServiceCallFailure::ServiceCallFailure;
};

struct ServiceRequest {
    std::string method = "GET";
    std::string path;                        // appended to the base URL directly
    std::optional<nlohmann::json> payload;   // sent as JSON with "Content-Type"
    HttpHeaders headers;                     // extra headers, e.g. from get_account_auth_headers()
    bool accept_json = true;                 // sends "Accept": "application/json"
    Milliseconds timeout = service_api::DEFAULT_TIMEOUT;
    const std::atomic<bool>* cancel = nullptr;
};

struct ServiceAnswer {
    int status = 0;
    nlohmann::json body = nlohmann::json::object();  // the answer as a JSON object ({} if not one)
    std::string raw_body;
};

// Sends one call and decodes the answer; any HTTP status is returned. The call's time-out is its
// total deadline. Throws ServiceApiError "The Lumenfield service is not available in this
// build." when there is no base URL, ServiceApiError for an answer over the size or nesting
// limits, and HttpError for transport failures (a time-out, the cancel flag). `client` may be reused between calls of one thread.
ServiceAnswer send_service_request(const ServiceRequest& request, HttpClient* client = nullptr);

// The answer's "error" member when it is a non-empty text, else `fallback`.
std::string service_error_text(const nlohmann::json& answer, const std::string& fallback);

// The body of a 2xx answer. Any other status throws ServiceApiError: the answer's "error" (else
// "HTTP {status}") from 400 up, "HTTP {status}" for the rest (a redirect is not a success).
nlohmann::json successful_answer_body(ServiceAnswer answer);

}  // namespace lumenfield
