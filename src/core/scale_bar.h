#pragma once
// Drawing a calibrated scale bar into an 8-bit picture (command-line renders, snapshots at source
// resolution): a white bar of a round length with its label, on a dark box in the lower right
// corner. The window draws the same bar over the view on screen; both pick the length with
// choose_scale_bar.
#include "core/display_model.h"
#include "core/ndarray.h"

namespace lumenfield {

// Draws into `image` (u8, Y x X grey or Y x X x 3, contiguous) whose pixels are um_per_pixel
// micrometres wide. Returns false (and draws nothing) without a usable size or when the picture is
// too small for a bar.
bool draw_scale_bar(NdArray& image, double um_per_pixel);

}  // namespace lumenfield
