#pragma once
// `render`: the display of the window (channel limits, gamma, colour tables, composites and the
// scale bar) written as PNG without a window.
#include <string>
#include <vector>

namespace lumenfield {

// Throws CommandLineError for a mistake in the options.
int cmd_render(const std::vector<std::string>& args);

}  // namespace lumenfield
