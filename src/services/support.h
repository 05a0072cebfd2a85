#pragma once
// Support requests: the rules a request must pass before it is sent, the compact slide context
// that travels with it, the size bound and the one call to the service. Shared by the window's
// support panel and `lumenfield-cli support`.
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "services/service_api.h"

namespace lumenfield {

inline constexpr std::size_t MAX_SUPPORT_NAME_LENGTH = 80;
inline constexpr std::size_t MAX_SUPPORT_EMAIL_LENGTH = 254;
inline constexpr std::size_t MIN_SUPPORT_QUESTION_LENGTH = 10;
inline constexpr std::size_t MAX_SUPPORT_QUESTION_LENGTH = 600;
inline constexpr int SUPPORT_RESPONSE_TIME_HOURS = 24;
inline constexpr int SUPPORT_REQUEST_TIMEOUT_SECONDS = 10;
inline constexpr std::size_t MAX_SUPPORT_CONTEXT_KEYS = 24;
inline constexpr std::size_t MAX_SUPPORT_PAYLOAD_BYTES = 8192;

// A request the rules refuse; the message is meant for the user as it stands.
class SupportValidationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A rejected or failed submission: the message, the HTTP status (none for transport failures)
// and the decoded answer (empty when none).
class SupportRequestError : public ServiceCallFailure {
public:
    using ServiceCallFailure::ServiceCallFailure;
};

// Every run of white space becomes one space; none at the ends. Null counts as "".
std::string normalize_support_text(const nlohmann::json& value);

// The reply-address rule, on an address already trimmed and lower-cased.
bool is_valid_support_email(const std::string& email);

struct SupportInputs {
    std::string name, email, question;
};
// The three inputs normalised (names and questions in NFC first, so a name typed with combining
// marks counts like its composed form), or SupportValidationError with the first failing rule.
SupportInputs validate_support_request_inputs(const std::string& name, const std::string& email,
                                              const std::string& question);

// The gibberish heuristic on a question (exposed for tests).
bool looks_like_gibberish(const std::string& question);

// The slide context as it travels: maps cut to 24 entries (empty values left out), keys to 48
// characters, lists to 12 items, texts to 160, three levels deep.
nlohmann::ordered_json clean_support_context(const nlohmann::ordered_json& value, int depth = 3);

// The request body: the normalised inputs, "machine_id", "app_version", "os" and, when it fits
// in 8192 bytes of compact UTF-8 JSON, "slide_context". SupportValidationError when even
// without the context it does not fit.
nlohmann::ordered_json build_support_request_body(const SupportInputs& inputs, const std::string& machine_id,
                                                  const std::string& app_version,
                                                  const nlohmann::ordered_json& slide_context);

struct SupportSubmitOptions {
    std::string app_version;
    const std::atomic<bool>* cancel = nullptr;
};

// Validates, builds the body and POSTs it to "/support-request" (bearer when signed in, 10 s).
// Returns the answer of a 200; SupportValidationError or SupportRequestError otherwise. Blocking.
nlohmann::json submit_support_request(const std::string& name, const std::string& email, const std::string& question,
                                      const std::string& machine_id,
                                      const nlohmann::ordered_json& slide_context = nullptr,
                                      const SupportSubmitOptions& options = {});

// The slide context of an open image: from its display metadata record (with "display_name" and
// "source_url" added) and the current plane's 0-based indices.
nlohmann::ordered_json build_support_slide_context(const nlohmann::ordered_json& metadata, int64_t t, int64_t z,
                                                   int64_t c);

// What the user is shown for a failed submission: a 409 or 429 in their own words unless the
// service gave a text, no answer as the connection message, else the failure's message.
std::string support_failure_message(const std::string& message, std::optional<int> status,
                                    const nlohmann::json& answer);

// The answer's "response_time_hours" as whole hours; 24 when absent, zero, negative or not a
// number.
int support_response_time_hours(const nlohmann::json& answer);

}  // namespace lumenfield
