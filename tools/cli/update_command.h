#pragma once
// `lumenfield-cli update check | download`: the window's update check and verified download.
#include <string>
#include <vector>

#include "cli_options.h"

namespace lumenfield {

// check: prints what was found as JSON (0 also when this version is current).
// download [-o FILE]: downloads and verifies the update and prints the verified file's path on
// the last line; 1 with nothing kept when verification fails or this build has no trusted key,
// 130 after Ctrl-C (the partial file is kept for the next attempt).
int cmd_update(const std::vector<std::string>& args);

}  // namespace lumenfield
