/*
 * Converts between UTF-8 and code points, classifies code points, collapses white space, composes
 * text to NFC and folds case. to_nfc and collapse_white_space work on decoded text, so a caller
 * decodes first and encodes last, while case_fold does both itself. The lookups are binary
 * searches in constant tables, which must stay sorted by their search key. The row types have to
 * be declared before the two .inc files that use them.
 */
#include "services/unicode_text.h"

#include <algorithm>
#include <iterator>

#include "core/text.h"

namespace lumenfield {

namespace {

struct CodeRange {
    char32_t first, last;
};
// A fold gives one to three characters; unused places in to are zero, and case_fold skips them.
struct CaseFold {
    char32_t from;
    char32_t to[3];
};
struct CombiningClass {
    char32_t cp;
    unsigned char ccc;
};
// A zero in to[1] means that the character maps to a single other one.
struct Decomposition {
    char32_t from;
    char32_t to[2];
};
struct Composition {
    char32_t first, second, composite;
};

#include "services/unicode_normalization.inc"
#include "services/unicode_tables.inc"

// Both ends of a range are included, and ranges must not overlap. With 10-20 and 30-40, a cp of 25
// finds 30-40 as the first range starting above it, steps back to 10-20 and fails because 25 > 20.
template <std::size_t N> bool in_ranges(const CodeRange (&table)[N], char32_t cp) {
    auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                               [](char32_t v, const CodeRange& r) { return v < r.first; });
    return it != std::begin(table) && cp <= std::prev(it)->last;
}

// Hangul syllables compose and decompose by arithmetic.
constexpr char32_t S_BASE = 0xAC00, L_BASE = 0x1100, V_BASE = 0x1161, T_BASE = 0x11A7;
// N_COUNT is 21 * 28 = 588 and S_COUNT is 19 * 588 = 11172. T_COUNT includes the case without a
// trailing consonant, so T_BASE itself stands for none.
constexpr char32_t L_COUNT = 19, V_COUNT = 21, T_COUNT = 28, N_COUNT = V_COUNT * T_COUNT, S_COUNT = L_COUNT * N_COUNT;

unsigned combining_class(char32_t cp) {
    auto it = std::lower_bound(std::begin(COMBINING_CLASSES), std::end(COMBINING_CLASSES), cp,
                               [](const CombiningClass& c, char32_t v) { return c.cp < v; });
    return it != std::end(COMBINING_CLASSES) && it->cp == cp ? it->ccc : 0;
}

void decompose(char32_t cp, std::u32string& out) {
    if (cp >= S_BASE && cp < S_BASE + S_COUNT) {
        // U+D55C gives s = 10588: 10588 / 588 = 18, the vowel index is 4 / 28 = 0 and the trailing
        // index is 10588 % 28 = 4, so the output is U+1112, U+1161, U+11AB.
        const char32_t s = cp - S_BASE;
        out.push_back(L_BASE + s / N_COUNT);
        out.push_back(V_BASE + (s % N_COUNT) / T_COUNT);
        if (s % T_COUNT) out.push_back(T_BASE + s % T_COUNT);
        return;
    }
    auto it = std::lower_bound(std::begin(CANONICAL_DECOMPOSITIONS), std::end(CANONICAL_DECOMPOSITIONS), cp,
                               [](const Decomposition& d, char32_t v) { return d.from < v; });
    if (it == std::end(CANONICAL_DECOMPOSITIONS) || it->from != cp) {
        out.push_back(cp);
        return;
    }
    // The parts may decompose further, so each goes through decompose again until the table has no
    // entry for it.
    decompose(it->to[0], out);
    if (it->to[1]) decompose(it->to[1], out);
}

// Returns 0 when the pair does not combine. Hangul joins in two steps: U+1112 and U+1161 give
// U+D558, which has no trailing part yet, and U+11AB then adds 4 to make U+D55C.
char32_t compose(char32_t first, char32_t second) {
    if (first >= L_BASE && first < L_BASE + L_COUNT && second >= V_BASE && second < V_BASE + V_COUNT)
        return S_BASE + ((first - L_BASE) * V_COUNT + (second - V_BASE)) * T_COUNT;
    if (first >= S_BASE && first < S_BASE + S_COUNT && (first - S_BASE) % T_COUNT == 0 && second > T_BASE &&
        second < T_BASE + T_COUNT)
        return first + (second - T_BASE);
    auto it = std::lower_bound(std::begin(COMPOSITIONS), std::end(COMPOSITIONS), std::pair{first, second},
                               [](const Composition& c, const std::pair<char32_t, char32_t>& v) {
                                   return std::pair{c.first, c.second} < v;
                               });
    return it != std::end(COMPOSITIONS) && it->first == first && it->second == second ? it->composite : 0;
}

}  // namespace

std::u32string decode_utf8(const std::string& s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
        // A sequence cut off by the end fails here and is replaced byte by byte: E2 82 as the last
        // two bytes gives two U+FFFD.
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

std::string encode_utf8(const std::u32string& t) {
    std::string out;
    out.reserve(t.size());
    for (char32_t cp : t) append_utf8(out, cp);
    return out;
}

bool is_white_space(char32_t cp) { return std::binary_search(std::begin(WHITE_SPACE), std::end(WHITE_SPACE), cp); }
bool is_other_category(char32_t cp) { return in_ranges(OTHER_CATEGORY_RANGES, cp); }
bool is_letter(char32_t cp) { return in_ranges(LETTER_RANGES, cp); }
bool is_mark(char32_t cp) { return in_ranges(MARK_RANGES, cp); }

std::u32string collapse_white_space(const std::u32string& text) {
    std::u32string out;
    bool pending_space = false;
    for (char32_t cp : text) {
        if (is_white_space(cp)) {
            pending_space = true;
            continue;
        }
        // A space is written only once a further character follows, and never first, so both ends
        // are trimmed: "  a \t b " becomes "a b".
        if (pending_space && !out.empty()) out.push_back(U' ');
        pending_space = false;
        out.push_back(cp);
    }
    return out;
}

std::u32string to_nfc(const std::u32string& text) {
    std::u32string d;
    d.reserve(text.size());
    for (char32_t cp : text) decompose(cp, d);
    // Canonical order: marks of a run sorted by class, stable.
    for (std::size_t i = 0; i < d.size();) {
        if (!combining_class(d[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < d.size() && combining_class(d[j])) ++j;
        // U+0301 (class 230) before U+0323 (class 220) is swapped. The sort must be stable because
        // the order of marks with equal class carries meaning.
        std::stable_sort(d.begin() + static_cast<std::ptrdiff_t>(i), d.begin() + static_cast<std::ptrdiff_t>(j),
                         [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
        i = j;
    }
    // Canonical composition: each character joins the last starter unless something between
    // them blocks it.
    std::u32string out;
    out.reserve(d.size());
    std::size_t starter = std::u32string::npos;
    unsigned last_class = 0;
    for (char32_t cp : d) {
        const unsigned ccc = combining_class(cp);
        if (starter != std::u32string::npos) {
            const bool adjacent = starter + 1 == out.size();
            // A character directly after the starter may join it, even another starter, as Hangul
            // needs. With marks kept in between, the last one must have a lower class; an equal
            // class blocks, and so does a new starter, whose class is 0.
            if (adjacent || (last_class != 0 && last_class < ccc)) {
                if (char32_t c = compose(out[starter], cp)) {
                    // The joined character is not appended and last_class stays as it was, so the
                    // next one is tested against the new composite.
                    out[starter] = c;
                    continue;
                }
            }
        }
        if (ccc == 0) {
            starter = out.size();
            last_class = 0;
        } else {
            last_class = ccc;
        }
        out.push_back(cp);
    }
    return out;
}

// The result can be longer than the input. Nothing is normalized here, so composed and decomposed
// spellings are not brought together by this function.
std::string case_fold(const std::string& text) {
    std::u32string out;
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

}  // namespace lumenfield
