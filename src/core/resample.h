#pragma once
// Resizing 8-bit display images (grey Y x X or colour Y x X x C) with a separable filter whose
// coefficients are computed once per output row and column, then applied in two passes.
#include <cstdint>
#include <functional>

#include "core/ndarray.h"

namespace lumenfield {

enum class ResampleFilter { bilinear, lanczos };

// `src` must hold unsigned 8-bit samples (any strides). The result is a contiguous array of shape
// (new_height, new_width) or (new_height, new_width, C). When shrinking, the filter is widened by
// the reduction factor so every source sample contributes (no aliasing from skipped samples).
// Throws std::invalid_argument for another sample type, rank, or a non-positive size.
NdArray resample_u8(const NdArray& src, int64_t new_width, int64_t new_height, ResampleFilter filter);

// Hands out source row `y` as width x channels contiguous 8-bit samples written to `out`. Called
// from several threads at once, each time for a different row.
using RowSource = std::function<void(int64_t y, uint8_t* out)>;

// The same resampling on rows produced on demand, so the whole source never has to exist as one
// 8-bit array. Each source row is asked for about once (rows shared by two bands twice). The
// result has shape (new_height, new_width, channels), contiguous, equal to what resample_u8 gives
// for the same samples.
NdArray resample_rows_u8(int64_t height, int64_t width, int64_t channels, const RowSource& rows,
                         int64_t new_width, int64_t new_height, ResampleFilter filter);
// The same, writing output row y to out + y * out_row_stride (new_width x channels bytes each).
void resample_rows_u8_into(int64_t height, int64_t width, int64_t channels, const RowSource& rows,
                           int64_t new_width, int64_t new_height, ResampleFilter filter, uint8_t* out,
                           int64_t out_row_stride);

}  // namespace lumenfield
