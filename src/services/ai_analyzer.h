#pragma once
// AI analysis of one image: the image is made into a small JPEG, sent with a response language
// and a metadata hint to the service's "/ai-analysis" endpoint, and the service's text comes back.
// One blocking call without state, made from a worker thread (the window) or the CLI.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ndarray.h"
#include "services/http_client.h"
#include "services/service_api.h"

namespace lumenfield {

// A failure of an analysis; its message is meant for the user. Not a ServiceApiError: callers
// of the service tell the two apart.
class AIAnalysisError : public ServiceCallFailure {
public:
    using ServiceCallFailure::ServiceCallFailure;
};

namespace ai_analysis {

inline constexpr int64_t MAX_EDGE = 896;
inline constexpr int64_t FALLBACK_MAX_EDGE = 640;
inline constexpr std::size_t MAX_JPEG_BYTES = 665600;
inline constexpr std::array<int, 3> JPEG_QUALITIES = {78, 68, 58};

inline constexpr const char* SIGN_IN_MESSAGE = "Sign in to your Lumenfield account to use AI Analysis.";
inline constexpr const char* TIMEOUT_MESSAGE =
    "AI Analysis is taking too long. Try again, or zoom into a smaller area of interest.";
inline constexpr const char* CONNECTION_MESSAGE =
    "Could not reach the Lumenfield AI service. Please check your internet connection.";
inline constexpr const char* BAD_ANSWER_MESSAGE = "The Lumenfield AI service did not respond correctly. Please try again.";
inline constexpr const char* EMPTY_MESSAGE = "AI Analysis returned an empty response.";
inline constexpr const char* CANCELLED_MESSAGE = "AI Analysis was cancelled.";
inline constexpr const char* LIMIT_MESSAGE = "AI Analysis limit reached. Please try again later.";
inline constexpr const char* UNAVAILABLE_MESSAGE = "AI Analysis is temporarily unavailable. Please try again later.";

// The fourteen response languages, in the order the window lists them.
const std::vector<std::string>& languages();
// `name` when it is one of them, else "English".
std::string request_language(const std::string& name);

}  // namespace ai_analysis

// The image as unsigned 8-bit RGB (height, width, 3) at its own size. 8-bit samples are kept;
// others become sample / max * 255 truncated, with max over the finite samples, non-finite
// samples 0 and the result clamped to 0..255; nothing positive gives black. Grey is repeated
// into the three channels, alpha dropped. Throws std::invalid_argument
// "Unsupported image shape for AI analysis: (...)" for other shapes, and for an empty image.
NdArray _prepare_ai_rgb(const NdArray& image, int64_t max_edge = ai_analysis::MAX_EDGE);

// Each side scaled by max_edge / longer side and truncated (at least 1); the size itself when
// the longer side is max_edge or less.
std::pair<int64_t, int64_t> _ai_fit_size(int64_t width, int64_t height, int64_t max_edge);
// An 8-bit image reduced with Lanczos to _ai_fit_size (unchanged when it already fits).
NdArray _resize_max_edge(const NdArray& rgb, int64_t max_edge);

struct EncodedAIFrame {
    std::string jpeg;
    int64_t width = 0;
    int64_t height = 0;
    int quality = 0;
};
// The first encoding of at most `byte_limit` bytes: the image, then (only when it is larger) the
// image reduced to FALLBACK_MAX_EDGE, each at the qualities 78, 68, 58. Throws
// std::invalid_argument "AI Analysis preview is too large (1,234,567 bytes). ..." with the size
// of the last encoding when none fits.
EncodedAIFrame _encode_jpeg_under_limit(const NdArray& rgb, std::size_t byte_limit = ai_analysis::MAX_JPEG_BYTES);

// The request's "image_base64": preparation, the size ladder and Base64.
std::string _prepare_image_b64(const NdArray& image);

// Throws AIAnalysisError with the sign-in message and status 401 unless an account is signed in.
void require_ai_sign_in();

struct AnalyzeOptions {
    Milliseconds timeout = service_api::AI_ANALYSIS_TIMEOUT;
    const std::atomic<bool>* cancel = nullptr;  // ends a running request ("AI Analysis was cancelled.")
};

// Returns the service's analysis, trimmed and not empty. Refuses without a signed-in account
// (AIAnalysisError, status 401) before any image work or network traffic. Throws AIAnalysisError
// for every failure of the request, std::invalid_argument for the two image failures above.
std::string analyze_frame(const NdArray& image, const std::string& language = "English",
                          const std::optional<std::string>& metadata_hint = std::nullopt,
                          const AnalyzeOptions& options = {});

// What the user is shown for a failed analysis: decided by the status first (429: the limit
// message; 401 and 403: the sign-in message), then by whole words of the message (sign in,
// authentication; limit, too many, rate; quota, billing; connection, timeout), else the message.
std::string ai_error_message_for_user(const std::string& message, std::optional<int> status = std::nullopt);

}  // namespace lumenfield
