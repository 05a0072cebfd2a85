#pragma once
// Turning any plane into 8-bit samples for display, the same way everywhere (viewer, CLI).
#include "core/ndarray.h"

namespace lumenfield {

// Unsigned 8-bit planes come back unchanged. Any other type is stretched linearly with one
// minimum and one maximum over all samples (colour samples together, so the balance holds):
// floor((v - min) / (max - min) * 255). A constant plane becomes 255 when positive, else 0.
// Non-finite float samples are left out of the range and shown as 0.
NdArray to_uint8_display(const NdArray& plane);

}  // namespace lumenfield
