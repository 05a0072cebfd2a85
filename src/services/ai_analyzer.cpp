/*
 * Turns an image into a small JPEG and exchanges it for the service's text in one blocking
 * request. The sign-in check runs first, then samples are scaled to 8 bits and reduced in a single
 * pass over rows, and the encoder steps down through qualities and sizes until the byte limit is
 * met. Transport and service failures leave as one error type that carries the status where there
 * is one. The message mapping at the end works on that status and text, so the wording of the
 * errors and the word lists there belong together.
 */
#include "services/ai_analyzer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/analysis_crop.h"
#include "core/preview_encoding.h"
#include "core/resample.h"
#include "core/text.h"
#include "services/account_session.h"

namespace lumenfield {

// Crops are read at levels chosen to hold a picture of the size sent here.
static_assert(ANALYSIS_CROP_EDGE == ai_analysis::MAX_EDGE);

namespace ai_analysis {

const std::vector<std::string>& languages() {
    static const std::vector<std::string> names = {"English", "Spanish", "French",  "German",  "Portuguese",
                                                   "Chinese", "Japanese", "Korean", "Arabic",  "Hebrew",
                                                   "Russian", "Italian",  "Dutch",  "Hindi"};
    return names;
}

std::string request_language(const std::string& name) {
    const auto& names = languages();
    return std::find(names.begin(), names.end(), name) != names.end() ? name : std::string("English");
}

}  // namespace ai_analysis

namespace {

template <typename T> double sample_value(const std::byte* p) {
    T v;
    // Copied bytewise because a strided view may place a sample at an address not aligned for T.
    std::memcpy(&v, p, sizeof v);
    // A complex sample counts by its real part, both in the search for the maximum and in the
    // scaling, so the two agree.
    if constexpr (std::is_same_v<T, std::complex<float>>) return v.real();
    else return static_cast<double>(v);
}

// The largest finite sample of the whole array (NaN when there is none).
template <typename T> double finite_maximum(const NdArray& a) {
    const int64_t h = a.shape()[0], w = a.shape()[1], n = a.ndim() == 3 ? a.shape()[2] : 1;
    const int64_t sy = a.strides()[0], sx = a.strides()[1], sc = a.ndim() == 3 ? a.strides()[2] : 0;
    double best = std::numeric_limits<double>::quiet_NaN();
    for (int64_t y = 0; y < h; ++y) {
        const std::byte* row = a.data() + y * sy;
        for (int64_t x = 0; x < w; ++x) {
            for (int64_t c = 0; c < n; ++c) {
                const double v = sample_value<T>(row + x * sx + c * sc);
                // Written as a negated comparison because best starts as NaN: v <= NaN is false,
                // so the first finite sample is taken, and from then on only larger ones. With v >
                // best the result would stay NaN.
                if (std::isfinite(v) && !(v <= best)) best = v;
            }
        }
    }
    return best;
}

std::string with_thousands(std::size_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three. For 1234567
        // that is at i = 1 (six left) and i = 4 (three left), giving 1,234,567; i > 0 prevents a
        // leading comma for 123456.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

NdArray grey_to_rgb(const NdArray& grey) {
    const int64_t h = grey.shape()[0], w = grey.shape()[1];
    NdArray rgb = NdArray::empty(DType::u8, {h, w, 3});
    // Reads h * w consecutive bytes without strides, so the input must be a contiguous 8-bit
    // plane; the caller passes the freshly made, reduced picture.
    const uint8_t* src = grey.ptr<uint8_t>();
    uint8_t* dst = rgb.ptr<uint8_t>();
    for (int64_t i = 0; i < h * w; ++i) dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = src[i];
    return rgb;
}

// The cast matters: isalnum is undefined for negative values, which bytes of UTF-8 text become
// where char is signed.
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// `phrase` in `text` (both lower case) as whole words; a plural "s" after it still counts.
bool contains_words(const std::string& text, const std::string& phrase) {
    // A rejected hit moves the search on by one character, so a later whole word is still found.
    // "rate" inside "generate" fails because an "e" stands before it, while "rate" and "rates" on
    // their own match.
    for (std::size_t at = text.find(phrase); at != std::string::npos; at = text.find(phrase, at + 1)) {
        std::size_t end = at + phrase.size();
        if (end < text.size() && text[end] == 's') ++end;
        const bool starts = at == 0 || !is_word_char(text[at - 1]);
        const bool ends = end == text.size() || !is_word_char(text[end]);
        if (starts && ends) return true;
    }
    return false;
}

}  // namespace

std::pair<int64_t, int64_t> _ai_fit_size(int64_t width, int64_t height, int64_t max_edge) {
    const int64_t longer = std::max(width, height);
    if (longer <= max_edge) return {width, height};
    // Integer arithmetic: the longer side lands on max_edge exactly.
    auto scaled = [&](int64_t side) {
        // The 128-bit product keeps side * max_edge from overflowing. With a limit of 896, 4000 x
        // 10 becomes 896 x 2 (8960 / 4000 truncated); 4000 x 3 would truncate to height 0, so the
        // floor of 1 keeps a row.
        return std::max<int64_t>(1, static_cast<int64_t>(static_cast<__int128>(side) * max_edge / longer));
    };
    return {scaled(width), scaled(height)};
}

NdArray _prepare_ai_rgb(const NdArray& image, int64_t max_edge) {
    const bool grey = image.ndim() == 2;
    const bool colour = image.ndim() == 3 && (image.shape()[2] == 3 || image.shape()[2] == 4);
    if (!grey && !colour)
        throw std::invalid_argument("Unsupported image shape for AI analysis: " + shape_to_string(image.shape()));
    if (image.size() == 0)
        throw std::invalid_argument("Unsupported image shape for AI analysis: " + shape_to_string(image.shape()));

    const int64_t h = image.shape()[0], w = image.shape()[1];
    const int64_t channels = grey ? 1 : 3;  // alpha is never read into the picture
    const int64_t sy = image.strides()[0], sx = image.strides()[1], sc = grey ? 0 : image.strides()[2];

    const bool is_u8 = image.dtype() == DType::u8;
    // 8-bit samples are copied as they are, so the scan over the whole array is skipped for them.
    // Other types need the maximum before the first row is produced, since all rows share one
    // scale.
    const double maximum = is_u8 ? 255.0 : visit_dtype(image.dtype(), [&](auto tag) {
        return finite_maximum<decltype(tag)>(image);
    });
    // The negation also catches NaN, the maximum of an image without a finite sample. The division
    // by maximum below therefore only happens with a positive divisor.
    const bool black = !is_u8 && !(maximum > 0.0);

    // Produces row y as w * channels packed bytes on demand, so a large source needs no full-size
    // 8-bit copy before it is reduced. It captures local variables by reference and must not
    // outlive this call.
    const RowSource rows = [&](int64_t y, uint8_t* out) {
        if (black) {
            std::memset(out, 0, static_cast<std::size_t>(w * channels));
            return;
        }
        // Addresses come from the byte strides, so cropped or otherwise non-contiguous views are
        // read correctly.
        const std::byte* row = image.data() + y * sy;
        visit_dtype(image.dtype(), [&](auto tag) {
            using T = decltype(tag);
            for (int64_t x = 0; x < w; ++x) {
                for (int64_t c = 0; c < channels; ++c) {
                    const std::byte* p = row + x * sx + c * sc;
                    if constexpr (std::is_same_v<T, uint8_t>) {
                        out[x * channels + c] = static_cast<uint8_t>(*p);
                    } else {
                        const double v = sample_value<T>(p);
                        // Truncation toward zero of v / max * 255; what is not a finite number
                        // in range (NaN, infinities, negatives) becomes 0 or 255.
                        double scaled = std::isfinite(v) ? v / maximum * 255.0 : 0.0;
                        // Clamped before the cast, because converting a double outside the range
                        // of uint8_t is undefined. With a maximum of 4000, a sample of 1000 gives
                        // 63.75 and is stored as 63, and -5 is stored as 0.
                        scaled = std::clamp(scaled, 0.0, 255.0);
                        out[x * channels + c] = static_cast<uint8_t>(scaled);
                    }
                }
            }
        });
    };

    const auto [new_w, new_h] = _ai_fit_size(w, h, max_edge);
    NdArray out;
    // The result keeps a channel axis in both branches, (h, w, 1) for grey, which the return
    // statement removes before repeating the plane.
    if (new_w == w && new_h == h) {
        out = NdArray::empty(DType::u8, {h, w, channels});
        for (int64_t y = 0; y < h; ++y) rows(y, out.ptr<uint8_t>() + y * w * channels);
    } else {
        out = resample_rows_u8(h, w, channels, rows, new_w, new_h, ResampleFilter::lanczos);
    }
    // Grey is reduced once and repeated afterwards: the same picture as reducing three equal
    // channels, for a third of the work.
    return grey ? grey_to_rgb(out.reshape({out.shape()[0], out.shape()[1]})) : out;
}

NdArray _resize_max_edge(const NdArray& rgb, int64_t max_edge) {
    const auto [new_w, new_h] = _ai_fit_size(rgb.shape()[1], rgb.shape()[0], max_edge);
    if (new_w == rgb.shape()[1] && new_h == rgb.shape()[0]) return rgb;
    return resample_u8(rgb, new_w, new_h, ResampleFilter::lanczos);
}

EncodedAIFrame _encode_jpeg_under_limit(const NdArray& rgb, std::size_t byte_limit) {
    std::vector<NdArray> candidates{rgb};
    NdArray smaller = _resize_max_edge(rgb, ai_analysis::FALLBACK_MAX_EDGE);
    // An equal shape means the image already fits the fallback edge, and trying it again would
    // only repeat the same three encodings. An 896 x 600 picture gets a second candidate of 640 x
    // 428, so at most six encodings are made.
    if (smaller.shape() != rgb.shape()) candidates.push_back(smaller);
    std::size_t last_size = 0;
    for (const NdArray& candidate : candidates) {
        // Quality gives way before size: every quality is tried on the larger picture first, so
        // detail is kept as long as the limit allows.
        for (int quality : ai_analysis::JPEG_QUALITIES) {
            std::string jpeg = encode_preview_jpeg(candidate, quality);
            last_size = jpeg.size();
            if (jpeg.size() <= byte_limit)
                return {std::move(jpeg), candidate.shape()[1], candidate.shape()[0], quality};
        }
    }
    throw std::invalid_argument("AI Analysis preview is too large (" + with_thousands(last_size) +
                                " bytes). Zoom into a smaller area and try again.");
}

std::string _prepare_image_b64(const NdArray& image) {
    return base64_encode(_encode_jpeg_under_limit(_prepare_ai_rgb(image)).jpeg);
}

namespace {

HttpHeaders signed_in_headers() {
    HttpHeaders auth = get_account_auth_headers();
    // Carries 401 so that the user message is chosen by status, not by wording.
    if (!auth.contains("Authorization")) throw AIAnalysisError(ai_analysis::SIGN_IN_MESSAGE, 401);
    return auth;
}

}  // namespace

void require_ai_sign_in() { signed_in_headers(); }

std::string analyze_frame(const NdArray& image, const std::string& language,
                          const std::optional<std::string>& metadata_hint, const AnalyzeOptions& options) {
    HttpHeaders auth = signed_in_headers();

    ServiceRequest request;
    request.method = "POST";
    request.path = "/ai-analysis";
    request.headers = std::move(auth);
    request.timeout = options.timeout;
    request.cancel = options.cancel;
    request.payload = nlohmann::json{{"image_base64", _prepare_image_b64(image)},
                                     {"image_mime", "image/jpeg"},
                                     {"language", ai_analysis::request_language(language)},
                                     {"metadata_hint", metadata_hint.value_or("")}};

    ServiceAnswer answer;
    try {
        answer = send_service_request(request);
    } catch (const HttpError& e) {
        // The specific kinds are tested before the general fallback, so a user who cancels is not
        // told that the service answered badly.
        if (e.is_timeout()) throw AIAnalysisError(ai_analysis::TIMEOUT_MESSAGE);
        if (e.kind() == HttpErrorKind::cancelled) throw AIAnalysisError(ai_analysis::CANCELLED_MESSAGE);
        if (e.is_connection_failure()) throw AIAnalysisError(ai_analysis::CONNECTION_MESSAGE);
        throw AIAnalysisError(ai_analysis::BAD_ANSWER_MESSAGE);
    } catch (const ServiceApiError& e) {
        // No service in this build, or an answer over the size or nesting limits.
        if (e.status()) throw AIAnalysisError(ai_analysis::BAD_ANSWER_MESSAGE, e.status());
        throw AIAnalysisError(e.what());
    }

    // Only 200 counts as success here; another 2xx status is reported as a failure too. The body
    // travels with the error so that a caller can inspect it.
    if (answer.status != 200) {
        throw AIAnalysisError(
            service_error_text(answer.body, "AI Analysis failed (HTTP " + std::to_string(answer.status) + ")."),
            answer.status, answer.body);
    }
    std::string text;
    // An analysis that is not a string is passed on as its JSON text. A missing, null or blank one
    // leaves the text empty and ends in the error below.
    if (auto it = answer.body.find("analysis"); it != answer.body.end() && !it->is_null())
        text = it->is_string() ? it->get<std::string>() : it->dump();
    text = trim(text);
    if (text.empty()) throw AIAnalysisError(ai_analysis::EMPTY_MESSAGE, std::nullopt, answer.body);
    return text;
}

// An absent status equals none of the numbers, so the words decide then. Their order matters: a
// message with both "sign in" and "limit" asks for a sign-in. The time-out, cancellation and
// bad-answer messages contain none of these words and come back unchanged.
std::string ai_error_message_for_user(const std::string& message, std::optional<int> status) {
    if (status == 429) return ai_analysis::LIMIT_MESSAGE;
    if (status == 401 || status == 403) return ai_analysis::SIGN_IN_MESSAGE;
    const std::string text = lower(message);
    auto any = [&](std::initializer_list<const char*> words) {
        return std::any_of(words.begin(), words.end(), [&](const char* w) { return contains_words(text, w); });
    };
    if (any({"sign in", "authentication"})) return ai_analysis::SIGN_IN_MESSAGE;
    if (any({"limit", "too many", "rate"})) return ai_analysis::LIMIT_MESSAGE;
    if (any({"quota", "billing"})) return ai_analysis::UNAVAILABLE_MESSAGE;
    if (any({"connection", "timeout"})) return ai_analysis::CONNECTION_MESSAGE;
    return message;
}

}  // namespace lumenfield
