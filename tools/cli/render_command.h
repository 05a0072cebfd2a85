#pragma once
// `render`: the display of the window (channel limits, gamma, colour tables, composites and the
// scale bar) written as PNG without a window.
#include <string>
#include <vector>

#include "core/display_model.h"

namespace lumenfield {

// Resamples a rendering of `plane` whose two axes were reduced by different steps so that its
// pixels are square again (what a picture on disk needs).
void make_square_pixels(RenderedDisplay& rendered, const NdArray& plane);

// Throws CommandLineError for a mistake in the options.
int cmd_render(const std::vector<std::string>& args);

}  // namespace lumenfield
