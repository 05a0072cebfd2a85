#pragma once
// `key` and `preview`: the names annotations are kept under, and the small JPEG of a plane.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumenfield {

// A mistake in the options (the usage text follows it).
struct CommandLineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The whole of TEXT as an integer, else a CommandLineError naming FLAG.
int64_t integer_option(const std::string& flag, const std::string& text);

int cmd_key(const std::vector<std::string>& args);
int cmd_preview(const std::vector<std::string>& args);

}  // namespace lumenfield
