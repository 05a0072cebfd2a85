#pragma once
// `region`: one rectangle of a pyramid level, read through the same region reads the viewer draws
// its tiles with.
#include <string>
#include <vector>

namespace lumenfield {

// Throws CommandLineError for a mistake in the options.
int cmd_region(const std::vector<std::string>& args);

}  // namespace lumenfield
