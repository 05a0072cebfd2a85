#pragma once
// How deep a JSON document may nest before anything parses it. A parser recurses once per level,
// so a few hundred kilobytes of "[[[[" would otherwise exhaust the stack; checking the text first
// costs one pass and no recursion. Header-only: the development service uses it too.
#include <string_view>

namespace lumenfield {

inline constexpr int MAX_JSON_DEPTH = 64;

// True when arrays and objects in `text` nest deeper than `max_depth` (brackets inside strings
// do not count). Says nothing else about whether the text is valid JSON.
inline bool json_nesting_exceeds(std::string_view text, int max_depth = MAX_JSON_DEPTH) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return true;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return false;
}

}  // namespace lumenfield
