#pragma once
// Resizing 8-bit display images (grey Y x X or colour Y x X x C) with a separable filter whose
// coefficients are computed once per output row and column, then applied in two passes.
#include <cstdint>

#include "core/ndarray.h"

namespace lumenfield {

enum class ResampleFilter { bilinear, lanczos };

// `src` must hold unsigned 8-bit samples (any strides). The result is a contiguous array of shape
// (new_height, new_width) or (new_height, new_width, C). When shrinking, the filter is widened by
// the reduction factor so every source sample contributes (no aliasing from skipped samples).
// Throws std::invalid_argument for another sample type, rank, or a non-positive size.
NdArray resample_u8(const NdArray& src, int64_t new_width, int64_t new_height, ResampleFilter filter);

}  // namespace lumenfield
