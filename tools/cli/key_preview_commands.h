#pragma once
// `key` and `preview`: the names annotations are kept under, and the small JPEG of a plane.
#include <string>
#include <vector>

#include "cli_options.h"

namespace lumenfield {

int cmd_key(const std::vector<std::string>& args);
int cmd_preview(const std::vector<std::string>& args);

}  // namespace lumenfield
