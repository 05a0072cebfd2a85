#include "services/annotation_text.h"

#include <algorithm>
#include <unordered_set>

#include "core/text.h"

namespace lumenfield {

namespace {

struct CodeRange {
    char32_t first, last;
};
struct CaseFold {
    char32_t from;
    char32_t to[3];
};

#include "services/unicode_tables.inc"

using Text = std::u32string;

// Invalid UTF-8 bytes become U+FFFD each, so text from anywhere can be normalised.
Text decode_utf8(const std::string& s) {
    Text out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
        bool ok = len > 0 && i + len <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xc0) != 0x80) ok = false;
            else cp = (cp << 6) | (c & 0x3f);
        }
        static constexpr char32_t MIN_FOR_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (cp < MIN_FOR_LEN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

std::string encode_utf8(const Text& t) {
    std::string out;
    out.reserve(t.size());
    for (char32_t cp : t) append_utf8(out, cp);
    return out;
}

bool is_space(char32_t cp) { return std::binary_search(std::begin(WHITE_SPACE), std::end(WHITE_SPACE), cp); }

bool is_other_category(char32_t cp) {
    auto it = std::upper_bound(std::begin(OTHER_CATEGORY_RANGES), std::end(OTHER_CATEGORY_RANGES), cp,
                               [](char32_t v, const CodeRange& r) { return v < r.first; });
    return it != std::begin(OTHER_CATEGORY_RANGES) && cp <= std::prev(it)->last;
}

template <typename Pred> Text strip(const Text& t, Pred drop) {
    std::size_t a = 0, b = t.size();
    while (a < b && drop(t[a])) ++a;
    while (b > a && drop(t[b - 1])) --b;
    return t.substr(a, b - a);
}

Text strip_space(const Text& t) { return strip(t, is_space); }

Text value_text(const Json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return decode_utf8(value.get_ref<const std::string&>());
    if (value.is_boolean()) return value.get<bool>() ? U"True" : U"False";
    return decode_utf8(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

std::string normalize_annotation_project_name(const Json& value) {
    const Text text = value_text(value);
    // Runs of white space become one space; the ends lose theirs.
    Text collapsed;
    bool pending_space = false;
    for (char32_t cp : text) {
        if (is_space(cp)) {
            pending_space = true;
            continue;
        }
        if (pending_space && !collapsed.empty()) collapsed.push_back(U' ');
        pending_space = false;
        collapsed.push_back(cp);
    }
    static constexpr std::u32string_view FORBIDDEN = U"\\/<>:\"|?*";
    Text kept;
    for (char32_t cp : collapsed)
        if (FORBIDDEN.find(cp) == std::u32string_view::npos && !is_other_category(cp)) kept.push_back(cp);
    kept = strip(kept, [](char32_t cp) { return cp == U' ' || cp == U'.'; });
    if (kept.size() > ANNOTATION_PROJECT_NAME_LIMIT) kept.resize(ANNOTATION_PROJECT_NAME_LIMIT);
    return encode_utf8(strip_space(kept));
}

std::string normalize_annotation_note_text(const Json& value) {
    const Text text = value_text(value);
    Text lf;
    lf.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == U'\r') {
            lf.push_back(U'\n');
            if (i + 1 < text.size() && text[i + 1] == U'\n') ++i;
        } else {
            lf.push_back(text[i]);
        }
    }
    Text note = strip_space(lf);
    if (note.size() > ANNOTATION_NOTE_LIMIT) note.resize(ANNOTATION_NOTE_LIMIT);
    return encode_utf8(strip_space(note));
}

std::string case_fold(const std::string& text) {
    Text out;
    for (char32_t cp : decode_utf8(text)) {
        auto it = std::lower_bound(std::begin(CASE_FOLDING), std::end(CASE_FOLDING), cp,
                                   [](const CaseFold& f, char32_t v) { return f.from < v; });
        if (it == std::end(CASE_FOLDING) || it->from != cp) {
            out.push_back(cp);
            continue;
        }
        for (char32_t to : it->to)
            if (to) out.push_back(to);
    }
    return encode_utf8(out);
}

std::vector<std::string> unique_annotation_project_names(const std::vector<Json>& values) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (const Json& value : values) {
        if (names.size() >= ANNOTATION_PROJECT_HISTORY_LIMIT) break;
        std::string name = normalize_annotation_project_name(value);
        if (name.empty() || !seen.insert(case_fold(name)).second) continue;
        names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::string> annotation_project_history(const std::string& names_json, const std::string& last_name) {
    std::vector<Json> candidates;
    const Json parsed = Json::parse(names_json, nullptr, false);
    if (parsed.is_array()) candidates.assign(parsed.begin(), parsed.end());
    if (!last_name.empty()) candidates.emplace_back(last_name);
    return unique_annotation_project_names(candidates);
}

std::optional<std::vector<std::string>> remember_annotation_project_name(const Json& name,
                                                                         const std::vector<std::string>& history) {
    const std::string normalised = normalize_annotation_project_name(name);
    if (normalised.empty()) return std::nullopt;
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
