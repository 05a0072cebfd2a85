#pragma once
// `lumenfield-cli export SOURCE DESTINATION [--overwrite]`: the TIFF export engine from the
// command line, with the plan printed first, a progress bar on a terminal and Ctrl-C cancelling.
#include <string>
#include <vector>

namespace lumenfield {

// Returns the process exit status: 0 done, 1 failed, 2 bad arguments, 130 cancelled.
int cmd_export(const std::vector<std::string>& args);

}  // namespace lumenfield
