#pragma once
// Turning any plane into 8-bit samples for display, the same way everywhere (viewer, CLI).
#include <optional>
#include <utility>

#include "core/ndarray.h"
#include "core/resample.h"

namespace lumenfield {

// What the display does with a plane of a given maximum side: the source it reads (a plane far
// larger than the screen is first pre-sampled by keeping every n-th row and column, alpha is
// dropped), the displayed size and the display scales (source pixels per displayed pixel).
struct DisplayPlan {
    NdArray source;
    bool resample = false;
    int64_t width = 0;
    int64_t height = 0;
    int64_t channels = 1;
    double scale_x = 1.0;
    double scale_y = 1.0;
};
// Throws std::runtime_error "Unsupported array shape: (...)" for a rank other than 2 or 3.
DisplayPlan plan_display(const NdArray& plane, int64_t max_display_size);

// A view keeping every step-th row and column, starting with the first, sharing the plane's
// bytes (the display's pre-sampling of planes far larger than the screen).
NdArray every_nth(const NdArray& plane, int64_t step_y, int64_t step_x);

// The minimum and maximum the stretch below uses: over all samples, non-finite float samples left
// out; none when no sample is finite.
std::optional<std::pair<double, double>> display_sample_range(const NdArray& plane);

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
