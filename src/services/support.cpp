/*
 * Checks a user's name, address and question, packs them into a size-limited JSON body, posts it
 * and interprets the reply. Submission runs in a fixed order: validation, body building, then one
 * blocking POST, and the first two stages throw, so a refused request never reaches the network.
 * The slide context takes its own path: it is built from image metadata, handed in by the caller,
 * and cut down only while the body is assembled. Name and question lengths count code points after
 * normalisation, while the body limit counts bytes of serialised JSON. The functions share no
 * mutable state.
 */
#include "services/support.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <set>
#include <string_view>

#include "core/text.h"
#include "services/account_session.h"
#include "services/app_paths.h"
#include "services/http_client.h"
#include "services/unicode_text.h"

namespace lumenfield {

namespace {

constexpr const char* NAME_LENGTH_MESSAGE = "Enter your name so we know who to reply to.";
constexpr const char* NAME_LETTER_MESSAGE = "Enter your real name so we can help properly.";
constexpr const char* NAME_SYMBOL_MESSAGE = "Use letters for your name and keep symbols to a minimum.";
constexpr const char* EMAIL_MESSAGE = "Enter a valid email address for the reply.";
constexpr const char* QUESTION_SHORT_MESSAGE = "Add a little more detail so we can answer well.";
constexpr const char* QUESTION_LONG_MESSAGE = "Keep the question under 600 characters.";
constexpr const char* QUESTION_SYMBOLS_MESSAGE = "Write a short question instead of symbols or IDs only.";
constexpr const char* QUESTION_GIBBERISH_MESSAGE = "Write a short, clear question so support can help you.";
constexpr const char* TOO_LARGE_MESSAGE = "Support request is too large. Please shorten your message and try again.";
constexpr const char* NO_CONNECTION_MESSAGE =
    "Could not reach Lumenfield support right now. Please check your connection and try again.";

constexpr std::size_t MAX_CONTEXT_KEY_LENGTH = 48;
constexpr std::size_t MAX_CONTEXT_TEXT_LENGTH = 160;
constexpr std::size_t MAX_CONTEXT_ITEMS = 12;

// Words a real question often holds that the short-word test would otherwise count as mash.
const std::set<std::string_view>& common_support_words() {
    // Built once, on the first call. The views point at string literals, so they stay valid for
    // the whole run. Entries must be lower case and at most 8 letters long, because they are
    // compared with pieces cut to that length; a longer word would never match.
    static const std::set<std::string_view> words = {
        "app",      "can",      "how",      "mac",      "does",     "file",     "from",     "help",
        "link",     "load",     "open",     "send",     "with",     "work",     "about",    "cloud",
        "crash",    "drive",    "email",    "error",    "files",    "issue",    "login",    "macos",
        "reply",    "slide",    "trial",    "access",   "cannot",   "export",   "folder",   "google",
        "import",   "launch",   "remote",   "update",   "viewer",   "dropbox",  "install",  "license",
        "opening",  "payment",  "problem",  "request",  "sharing",  "startup",  "storage",  "support",
        "upgrade",  "version",  "windows",  "working",  "activate", "download", "onedrive", "purchase",
        "question"};
    return words;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Counts "y" as a vowel and knows lower case only, so the text has to be lower-cased first.
bool is_vowel(char c) { return std::string_view("aeiouy").find(c) != std::string_view::npos; }

// Valid UTF-8 of at most `limit` code points (invalid bytes become U+FFFD).
std::string cut_text(const std::string& text, std::size_t limit) {
    // Cutting after decoding keeps a multi-byte character from being split. A limit equal to the
    // text's byte size cuts nothing, since a text never has more code points than bytes; such a
    // call only repairs invalid UTF-8.
    std::u32string t = decode_utf8(text);
    if (t.size() > limit) t.resize(limit);
    return encode_utf8(t);
}

// Strings come back without JSON quotes, other values as compact JSON. The replace handler matters
// because the default one throws on invalid UTF-8.
std::string text_form(const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Zero and false are not empty, so they survive as real values.
bool is_empty_value(const nlohmann::ordered_json& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
           ((v.is_array() || v.is_object()) && v.empty());
}

// Counts UTF-8 bytes, not characters: non-ASCII text is not escaped, so "é" adds two bytes.
std::size_t compact_size(const nlohmann::ordered_json& body) {
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).size();
}

// The runs of ASCII letters of a lower-cased text.
std::vector<std::string> letter_runs(const std::string& text) {
    // Any byte outside a to z ends a run, including the bytes of accented letters: "naïve" gives
    // "na" and "ve".
    std::vector<std::string> runs;
    std::string run;
    for (char c : text) {
        if (c >= 'a' && c <= 'z') {
            run.push_back(c);
        } else if (!run.empty()) {
            runs.push_back(std::move(run));
            // A moved-from string has an unspecified value, so it must be cleared before it is
            // filled again.
            run.clear();
        }
    }
    // A text that ends in a letter has no separator after its last run, which would otherwise be
    // lost.
    if (!run.empty()) runs.push_back(std::move(run));
    return runs;
}

}  // namespace

std::string normalize_support_text(const nlohmann::json& value) {
    // Without this, null would be serialised as the word "null".
    if (value.is_null()) return "";
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    return encode_utf8(collapse_white_space(decode_utf8(text)));
}

bool is_valid_support_email(const std::string& email) {
    if (email.empty() || email.front() == '.' || email.find("..") != std::string::npos) return false;
    const auto at = email.find('@');
    // The position of the "@" equals the length of the part before it, so this asks for 1 to 64
    // characters there. A second "@" falls into the domain, where the label checks refuse it.
    if (at == std::string::npos || at == 0 || at > 64) return false;
    static constexpr std::string_view LOCAL_SYMBOLS = ".!#$%&'*+/=?^_{|}~-`";
    for (std::size_t i = 0; i < at; ++i) {
        const char c = email[i];
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && LOCAL_SYMBOLS.find(c) == std::string_view::npos) return false;
    }
    const std::string domain = email.substr(at + 1);
    // The domain needs at least one dot, so a bare host name is refused.
    const auto last_dot = domain.rfind('.');
    if (last_dot == std::string::npos) return false;
    const std::string top = domain.substr(last_dot + 1);
    // The part after the last dot must be 2 to 24 letters, which also refuses a domain ending in a
    // dot.
    if (top.size() < 2 || top.size() > 24 || !std::all_of(top.begin(), top.end(), is_ascii_letter)) return false;
    std::size_t start = 0;
    // Walks the labels before the last dot. For "mail.example.org" the last dot is at 12, so start
    // takes the values 0 and 5 and the loop ends at 13. Because start never passes the last dot
    // inside the loop, the search below always finds a dot and end + 1 cannot overflow.
    while (start <= last_dot) {
        const auto end = domain.find('.', start);
        const std::string label = domain.substr(start, end - start);
        auto alnum = [](char c) { return is_ascii_letter(c) || is_ascii_digit(c); };
        // A label has 1 to 63 characters and may hold hyphens inside but not at either end.
        if (label.empty() || label.size() > 63 || !alnum(label.front()) || !alnum(label.back())) return false;
        if (!std::all_of(label.begin(), label.end(), [&](char c) { return alnum(c) || c == '-'; })) return false;
        start = end + 1;
    }
    return true;
}

// Applies two independent tests: a share of long words with very few vowels, then a share of short
// pieces that hardly repeat a letter. Both need a minimum amount of text before they can refuse
// anything, so short questions pass.
bool looks_like_gibberish(const std::string& question) {
    // Only ASCII letters are examined, so a question written wholly in Cyrillic, for example,
    // yields no runs and passes.
    const std::vector<std::string> runs = letter_runs(lower(question));

    std::size_t long_words = 0, heavy = 0;
    for (const auto& word : runs) {
        if (word.size() < 4) continue;
        ++long_words;
        const auto vowels = static_cast<std::size_t>(std::count_if(word.begin(), word.end(), is_vowel));
        // Words of four letters count in the total but cannot be heavy. One vowel in five letters
        // (0.20) is heavy, two in nine (0.222) is not.
        if (word.size() >= 5 && (vowels == 0 || static_cast<double>(vowels) / static_cast<double>(word.size()) < 0.22))
            ++heavy;
    }
    // With four heavy words, eight long words are refused (0.50) and nine are not (0.44).
    if (long_words >= 5 && heavy >= 4 && static_cast<double>(heavy) >= 0.45 * static_cast<double>(long_words))
        return true;

    // Long runs are sliced into pieces of 8 letters, and a tail under 3 letters is dropped:
    // "microscope" gives "microsco" and loses "pe", while "deconvolution" gives "deconvol" and
    // "ution".
    std::vector<std::string> pieces;
    for (const auto& run : runs)
        for (std::size_t at = 0; at < run.size(); at += 8)
            if (run.size() - at >= 3) pieces.push_back(run.substr(at, 8));
    // The final test needs five suspicious pieces, so fewer pieces than that can never fail it.
    if (pieces.size() < 5) return false;
    std::size_t suspicious = 0;
    for (const auto& piece : pieces) {
        if (common_support_words().count(piece)) continue;
        const auto vowels = static_cast<std::size_t>(std::count_if(piece.begin(), piece.end(), is_vowel));
        const std::size_t distinct = std::set<char>(piece.begin(), piece.end()).size();
        // Allows at most one repeated letter, and none in a three-letter piece. "xkcdqz" has six
        // distinct letters and no vowel, so it counts; "letter" has four distinct where five are
        // needed, so it does not. Ordinary words such as "the" count too, which is why common
        // words are skipped and a high share is required.
        if (vowels <= 2 && distinct >= std::max<std::size_t>(3, piece.size() - 1)) ++suspicious;
    }
    // Five suspicious pieces out of seven (0.71) are refused, five out of eight (0.63) are not.
    return suspicious >= 5 && static_cast<double>(suspicious) >= 0.7 * static_cast<double>(pieces.size());
}

// The checks run in the order name, address, question, and the first failure throws, so their
// order decides which message the user sees.
SupportInputs validate_support_request_inputs(const std::string& raw_name, const std::string& raw_email,
                                              const std::string& raw_question) {
    // NFC first: a name typed as "e" + combining diaeresis is the same name as one typed "ë".
    const std::u32string name = collapse_white_space(to_nfc(decode_utf8(raw_name)));
    const std::u32string question = collapse_white_space(to_nfc(decode_utf8(raw_question)));
    // Inner white space stays refused: collapsing it only trims the ends here.
    const std::string email = lower(encode_utf8(collapse_white_space(decode_utf8(raw_email))));

    if (name.size() < 2 || name.size() > MAX_SUPPORT_NAME_LENGTH) throw SupportValidationError(NAME_LENGTH_MESSAGE);
    // Comes before the symbol check so that a name made of punctuation alone gets the message
    // about a real name.
    if (std::none_of(name.begin(), name.end(), is_letter)) throw SupportValidationError(NAME_LETTER_MESSAGE);
    // Marks count with the letters: vowel signs of Devanagari, Tamil, Thai or Arabic names.
    static constexpr std::u32string_view NAME_PUNCTUATION = U" .,'-";
    for (char32_t cp : name)
        if (!is_letter(cp) && !is_mark(cp) && NAME_PUNCTUATION.find(cp) == std::u32string_view::npos)
            throw SupportValidationError(NAME_SYMBOL_MESSAGE);
    if (email.empty() || email.size() > MAX_SUPPORT_EMAIL_LENGTH || !is_valid_support_email(email))
        throw SupportValidationError(EMAIL_MESSAGE);
    // Both bounds are inclusive: 10 and 600 code points pass.
    if (question.size() < MIN_SUPPORT_QUESTION_LENGTH) throw SupportValidationError(QUESTION_SHORT_MESSAGE);
    if (question.size() > MAX_SUPPORT_QUESTION_LENGTH) throw SupportValidationError(QUESTION_LONG_MESSAGE);
    // The gibberish test looks at letters only and would let a row of digits through, so that case
    // is caught here.
    if (std::none_of(question.begin(), question.end(), is_letter)) throw SupportValidationError(QUESTION_SYMBOLS_MESSAGE);
    const std::string question_text = encode_utf8(question);
    if (looks_like_gibberish(question_text)) throw SupportValidationError(QUESTION_GIBBERISH_MESSAGE);
    return {encode_utf8(name), email, question_text};
}

// Each nested map or list uses up one level, and whatever sits at level 0 is flattened to text,
// even a number. With depth 3, the 7 in {"a":{"b":{"c":7}}} is reached at level 0 and becomes "7".
nlohmann::ordered_json clean_support_context(const nlohmann::ordered_json& value, int depth) {
    if (depth <= 0) return cut_text(text_form(value), MAX_CONTEXT_TEXT_LENGTH);
    if (value.is_object()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        std::size_t seen = 0;
        // Counts the entries looked at, not those kept, so skipped empty values also use up the
        // allowance.
        for (auto it = value.begin(); it != value.end() && seen < MAX_SUPPORT_CONTEXT_KEYS; ++it, ++seen) {
            if (is_empty_value(it.value())) continue;
            // Keys that agree in their first 48 code points collapse into one entry, and the later
            // value wins.
            out[cut_text(it.key(), MAX_CONTEXT_KEY_LENGTH)] = clean_support_context(it.value(), depth - 1);
        }
        return out;
    }
    if (value.is_array()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        // Empty items are kept here, unlike in maps, so the remaining items hold their positions.
        for (std::size_t i = 0; i < value.size() && i < MAX_CONTEXT_ITEMS; ++i)
            out.push_back(clean_support_context(value[i], depth - 1));
        return out;
    }
    if (value.is_boolean() || value.is_number()) return value;
    // A null inside a list ends up here and becomes the text "null".
    return cut_text(text_form(value), MAX_CONTEXT_TEXT_LENGTH);
}

nlohmann::ordered_json build_support_request_body(const SupportInputs& inputs, const std::string& machine_id,
                                                  const std::string& app_version,
                                                  const nlohmann::ordered_json& slide_context) {
    // Cutting the identifier and version to their own byte size shortens nothing; it replaces
    // invalid UTF-8, which would make the strict dump before sending throw.
    nlohmann::ordered_json body = {{"name", inputs.name},
                                   {"email", inputs.email},
                                   {"question", inputs.question},
                                   {"machine_id", cut_text(machine_id, machine_id.size())},
                                   {"app_version", cut_text(app_version, app_version.size())},
                                   {"os", os_name()}};
    // The slide context is what gives way when the body would be too large.
    if (!is_empty_value(slide_context)) {
        body["slide_context"] = clean_support_context(slide_context);
        // The context is dropped whole rather than trimmed further.
        if (compact_size(body) > MAX_SUPPORT_PAYLOAD_BYTES) body.erase("slide_context");
    }
    // Still needed without the context, because the identifier and version have no length limit of
    // their own.
    if (compact_size(body) > MAX_SUPPORT_PAYLOAD_BYTES) throw SupportValidationError(TOO_LARGE_MESSAGE);
    return body;
}

nlohmann::json submit_support_request(const std::string& name, const std::string& email, const std::string& question,
                                      const std::string& machine_id, const nlohmann::ordered_json& slide_context,
                                      const SupportSubmitOptions& options) {
    const SupportInputs inputs = validate_support_request_inputs(name, email, question);
    const auto body = build_support_request_body(inputs, machine_id, options.app_version, slide_context);

    ServiceRequest request;
    request.method = "POST";
    request.path = "/support-request";
    // Going through text converts the ordered JSON into the default type, which keeps its keys
    // sorted by name.
    request.payload = nlohmann::json::parse(body.dump());
    request.headers = get_account_auth_headers();  // none when nobody is signed in
    request.accept_json = false;
    request.timeout = Milliseconds{SUPPORT_REQUEST_TIMEOUT_SECONDS * 1000};
    // The pointer is passed on as it is, so the caller's flag must live until this blocking call
    // returns.
    request.cancel = options.cancel;

    ServiceAnswer answer;
    try {
        answer = send_service_request(request);
    } catch (const HttpError&) {
        throw SupportRequestError(NO_CONNECTION_MESSAGE);
    } catch (const ServiceApiError& e) {
        // No service in this build, or an answer over the size or nesting limits.
        if (!e.status()) throw SupportRequestError(e.what());
        // An error that carries a status joins the normal path below with an empty body, so a
        // status other than 200 is reported from the fallback text and a 200 returns an empty
        // object.
        answer.status = *e.status();
        answer.body = nlohmann::json::object();
    }
    // The status and body travel with the exception so that support_failure_message can word a 409
    // or 429 separately.
    if (answer.status != 200)
        throw SupportRequestError(
            service_error_text(answer.body, "Support request failed (HTTP " + std::to_string(answer.status) + ")."),
            answer.status, answer.body);
    return answer.body;
}

nlohmann::ordered_json build_support_slide_context(const nlohmann::ordered_json& metadata, int64_t t, int64_t z,
                                                   int64_t c) {
    using OJ = nlohmann::ordered_json;
    // A null context counts as empty, so the request body is built without it.
    if (!metadata.is_object()) return nullptr;
    // Gives null for an absent key. It uses find because reading a missing key of a const JSON
    // object with [] is undefined behaviour.
    auto member = [&](const OJ& map, const char* key) -> OJ {
        auto it = map.find(key);
        return it == map.end() ? OJ(nullptr) : *it;
    };
    const OJ dims = metadata.contains("dimensions") && metadata["dimensions"].is_object() ? metadata["dimensions"]
                                                                                          : OJ::object();
    const std::string source_url = member(metadata, "source_url").is_string() ? metadata["source_url"].get<std::string>() : "";
    // Nulls from absent fields can stay here, since cleaning the context removes them. The view
    // indices become 1-based to match their totals: t = 0 of 5 is sent as 1 of 5.
    OJ context = {{"display_name", member(metadata, "display_name")},
                  {"format", member(metadata, "format")},
                  {"source_kind", source_url.empty() ? "local" : "remote"},
                  {"dimensions",
                   {{"width_px", member(dims, "width")},
                    {"height_px", member(dims, "height")},
                    {"time_points", member(dims, "time")},
                    {"z_slices", member(dims, "z")},
                    {"channels", member(dims, "channels")}}},
                  {"dimensions_str", member(metadata, "dimensions_str")},
                  {"current_view",
                   {{"time_index", t + 1},
                    {"time_total", member(dims, "time")},
                    {"z_index", z + 1},
                    {"z_total", member(dims, "z")},
                    {"channel_index", c + 1},
                    {"channel_total", member(dims, "channels")}}}};
    if (const OJ cal = member(metadata, "spatial_calibration"); cal.is_object())
        context["spatial_calibration"] = {{"pixel_size_x_um", member(cal, "pixel_size_x_um")},
                                          {"pixel_size_y_um", member(cal, "pixel_size_y_um")},
                                          {"pixel_size_z_um", member(cal, "pixel_size_z_um")},
                                          {"source", member(cal, "source")}};
    // The comparison with 0 is needed because a zero does not count as an empty value.
    if (const OJ levels = member(metadata, "pyramid_levels"); !is_empty_value(levels) && levels != 0)
        context["pyramid_levels"] = levels;
    // Copies just these four fields; whatever else the study record holds stays out of the
    // request.
    if (const OJ study = member(metadata, "dicom_study"); study.is_object())
        context["study"] = {{"modality", member(study, "Modality")},
                            {"manufacturer", member(study, "Manufacturer")},
                            {"model", member(study, "Model")},
                            {"institution", member(study, "Institution")}};
    // Of the link, only the host and the last path segment are kept; user info, query and fragment
    // are left out.
    if (!source_url.empty()) {
        // scheme://[user@]host[:port]/path?query#fragment
        std::string rest = source_url;
        if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
        const auto path_at = rest.find_first_of("/?#");
        std::string host = rest.substr(0, path_at);
        // Uses the last "@", since the user part may itself contain one.
        if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
        // A bracketed IPv6 address contains colons of its own, so it is not cut at the first one.
        if (!host.empty() && host.front() != '[') host = host.substr(0, host.find(':'));
        std::string path = path_at == std::string::npos ? "" : rest.substr(path_at);
        // The query has to go before the last slash is sought, or a slash inside it would be taken
        // for the path's. "/scans/a.svs?dir=x/y" gives "a.svs".
        path = path.substr(0, path.find_first_of("?#"));
        context["remote_source"] = {{"host", lower(host)}, {"name", path.substr(path.rfind('/') + 1)}};
    }
    return context;
}

std::string support_failure_message(const std::string& message, std::optional<int> status,
                                    const nlohmann::json& answer) {
    // Comparing an empty optional with a number is simply false, so no separate test is needed
    // before this.
    if (status == 409)
        return service_error_text(answer, "That question was already sent recently. Please wait for the email reply.");
    if (status == 429)
        return service_error_text(answer, "Support is temporarily rate-limited. Please try again a bit later.");
    if (!status || *status == 0) return NO_CONNECTION_MESSAGE;
    return message;
}

int support_response_time_hours(const nlohmann::json& answer) {
    const auto it = answer.find("response_time_hours");
    // Also taken when the answer is not an object, since find then returns the end.
    if (it == answer.end()) return SUPPORT_RESPONSE_TIME_HOURS;
    double hours = 0;
    if (it->is_number()) {
        hours = it->get<double>();
    } else if (it->is_string()) {
        const std::string text = trim(it->get<std::string>());
        long long whole = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), whole);
        // The whole text must be a number: "24h" stops at the "h" and falls back to the default.
        if (error != std::errc() || end != text.data() + text.size()) return SUPPORT_RESPONSE_TIME_HOURS;
        hours = static_cast<double>(whole);
    }
    // Not a number, none, or nothing sensible to promise: the usual reply time.
    if (!(hours >= 1) || hours > 24 * 365) return SUPPORT_RESPONSE_TIME_HOURS;
    return static_cast<int>(hours);
}

}  // namespace lumenfield
