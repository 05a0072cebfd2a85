#pragma once
// `annotations` and `selections`: a plane's notes and saved selections in the signed-in account,
// with the window's rules (limits, normalisation, marker numbers).
#include <string>
#include <vector>

namespace lumenfield {

int cmd_annotations(const std::vector<std::string>& args);
int cmd_selections(const std::vector<std::string>& args);

}  // namespace lumenfield
