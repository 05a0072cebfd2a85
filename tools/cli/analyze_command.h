#pragma once
// `lumenfield-cli analyze FILE [--t --z --c] [--region X,Y,W,H] [--language NAME]`: the AI
// analysis of a plane or a rectangle of it, prepared and described as the window does.
#include <string>
#include <vector>

#include "cli_options.h"

namespace lumenfield {

// Prints the analysis; 0 done. Throws CommandLineError for bad options and std::exception with
// the user's message for every failure (not signed in, unreadable file, refused request).
int cmd_analyze(const std::vector<std::string>& args);

}  // namespace lumenfield
