#pragma once
// Turning any plane into 8-bit samples for display, the same way everywhere (viewer, CLI).
#include "core/ndarray.h"
#include "core/resample.h"

namespace lumenfield {

// A view keeping every step-th row and column, starting with the first, sharing the plane's
// bytes (the display's pre-sampling of planes far larger than the screen).
NdArray every_nth(const NdArray& plane, int64_t step_y, int64_t step_x);

// Unsigned 8-bit planes come back unchanged. Any other type is stretched linearly with one
// minimum and one maximum over all samples (colour samples together, so the balance holds):
// floor((v - min) / (max - min) * 255). A constant plane becomes 255 when positive, else 0.
// Non-finite float samples are left out of the range and shown as 0. Strided views (a
// pre-sampled plane) are read in place, without a contiguous copy first.
NdArray to_uint8_display(const NdArray& plane);

// to_uint8_display of a 2-D or 3-D plane followed by resample_u8 to new_width x new_height, with
// the same result, but converting one row at a time as the resampling needs it instead of building
// the whole 8-bit plane first. Throws std::invalid_argument like resample_u8.
NdArray to_uint8_display_resampled(const NdArray& plane, int64_t new_width, int64_t new_height,
                                   ResampleFilter filter);

// The two above for a 2-D or 3-D plane, writing row y of the result to out + y * out_row_stride
// (for example straight into an image's scan lines) instead of into a new array. Unsigned 8-bit
// planes are copied. Throw std::invalid_argument for another rank.
void to_uint8_display_into(const NdArray& plane, uint8_t* out, int64_t out_row_stride);
void to_uint8_display_resampled_into(const NdArray& plane, int64_t new_width, int64_t new_height,
                                     ResampleFilter filter, uint8_t* out, int64_t out_row_stride);

}  // namespace lumenfield
