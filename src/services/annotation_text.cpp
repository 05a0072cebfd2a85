/*
 * Normalises text by decoding it to code points, editing it there and encoding it back to UTF-8,
 * so no limit can split a character. The history functions put their names in order of preference
 * and leave the cleaning, duplicate removal and size limit to unique_annotation_project_names.
 */
#include "services/annotation_text.h"

#include <algorithm>
#include <unordered_set>

#include "core/text.h"

namespace lumenfield {

namespace {

using Text = std::u32string;

// When everything is dropped, a meets b and the result is empty.
template <typename Pred> Text strip(const Text& t, Pred drop) {
    std::size_t a = 0, b = t.size();
    while (a < b && drop(t[a])) ++a;
    while (b > a && drop(t[b - 1])) --b;
    return t.substr(a, b - a);
}

Text strip_space(const Text& t) { return strip(t, is_white_space); }

// Invalid UTF-8 inside an array or object is replaced during the dump, which would otherwise
// throw.
Text value_text(const Json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return decode_utf8(value.get_ref<const std::string&>());
    if (value.is_boolean()) return value.get<bool>() ? U"True" : U"False";
    return decode_utf8(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

// "  a: b. " collapses to "a: b.", loses the colon and then the final dot, and gives "a b".
std::string normalize_annotation_project_name(const Json& value) {
    const Text collapsed = collapse_white_space(value_text(value));
    static constexpr std::u32string_view FORBIDDEN = U"\\/<>:\"|?*";
    Text kept;
    for (char32_t cp : collapsed)
        if (FORBIDDEN.find(cp) == std::u32string_view::npos && !is_other_category(cp)) kept.push_back(cp);
    kept = strip(kept, [](char32_t cp) { return cp == U' ' || cp == U'.'; });
    if (kept.size() > ANNOTATION_PROJECT_NAME_LIMIT) kept.resize(ANNOTATION_PROJECT_NAME_LIMIT);
    // The cut at the limit can leave a space at the end, so the name is stripped again.
    return encode_utf8(strip_space(kept));
}

std::string normalize_annotation_note_text(const Json& value) {
    const Text text = value_text(value);
    Text lf;
    lf.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == U'\r') {
            lf.push_back(U'\n');
            // Skips the second half of a CR LF pair, so it gives one line feed, as a lone CR does.
            if (i + 1 < text.size() && text[i + 1] == U'\n') ++i;
        } else {
            lf.push_back(text[i]);
        }
    }
    Text note = strip_space(lf);
    if (note.size() > ANNOTATION_NOTE_LIMIT) note.resize(ANNOTATION_NOTE_LIMIT);
    return encode_utf8(strip_space(note));
}

std::vector<std::string> unique_annotation_project_names(const std::vector<Json>& values) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (const Json& value : values) {
        if (names.size() >= ANNOTATION_PROJECT_HISTORY_LIMIT) break;
        std::string name = normalize_annotation_project_name(value);
        // Only the comparison key is case-folded; the list keeps the spelling that came first.
        if (name.empty() || !seen.insert(case_fold(name)).second) continue;
        names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::string> annotation_project_history(const std::string& names_json, const std::string& last_name) {
    std::vector<Json> candidates;
    // With exceptions off, malformed text gives a discarded value, which is not an array and adds
    // nothing.
    const Json parsed = Json::parse(names_json, nullptr, false);
    if (parsed.is_array()) candidates.assign(parsed.begin(), parsed.end());
    if (!last_name.empty()) candidates.emplace_back(last_name);
    return unique_annotation_project_names(candidates);
}

std::optional<std::vector<std::string>> remember_annotation_project_name(const Json& name,
                                                                         const std::vector<std::string>& history) {
    const std::string normalised = normalize_annotation_project_name(name);
    if (normalised.empty()) return std::nullopt;
    // Placed first, the new name moves to the front, its spelling replaces an older one, and a
    // full history loses its last entry.
    std::vector<Json> candidates{normalised};
    candidates.insert(candidates.end(), history.begin(), history.end());
    return unique_annotation_project_names(candidates);
}

std::string first_code_points(const std::string& text, std::size_t count) {
    Text t = decode_utf8(text);
    if (t.size() > count) t.resize(count);
    return encode_utf8(t);
}

}  // namespace lumenfield
