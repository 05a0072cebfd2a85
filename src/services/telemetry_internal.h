#pragma once
// Small helpers the telemetry client's source files share; not for use elsewhere.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumenfield::telemetry::client::detail {

using Json = nlohmann::ordered_json;

inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string to_lower_ascii(std::string_view s);
// At most MAX_TEXT_LENGTH code points: a longer text keeps its start, followed by "...".
std::string truncate_text(std::string_view text);

}  // namespace lumenfield::telemetry::client::detail
