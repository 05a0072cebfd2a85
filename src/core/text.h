#pragma once
// The small string helpers every reader needs, in one place. ASCII only: case mapping and
// whitespace follow the "C" locale whatever the user's locale is.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumenfield {

// Space, tab, CR, LF, vertical tab and form feed.
inline constexpr std::string_view WHITESPACE = " \t\r\n\v\f";

// `s` without leading and trailing characters from `chars`.
std::string trim(std::string_view s, std::string_view chars = WHITESPACE);
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
// Appends one code point as UTF-8 (1 to 4 bytes).
void append_utf8(std::string& out, uint32_t code_point);

}  // namespace lumenfield
