#pragma once
// `lumenfield-cli support --name N --email E --question Q [FILE [--t --z --c]]`: a support
// request through the same rules and call as the window's support panel.
#include <string>
#include <vector>

#include "cli_options.h"

namespace lumenfield {

// Prints the service's answer as JSON; 0 done. Throws CommandLineError for bad options and
// std::exception with the user's message for a refused or failed request.
int cmd_support(const std::vector<std::string>& args);

}  // namespace lumenfield
