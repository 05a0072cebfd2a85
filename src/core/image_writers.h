#pragma once
// Small writers for single planes (command-line output, diagnostics).
#include <string>

#include "core/ndarray.h"

namespace lumenfield {

// Writes an 8-bit grey (Y x X) or RGB (Y x X x 3) plane as PNG. Throws std::runtime_error.
void write_png(const std::string& path, const NdArray& plane_u8);

// Writes a plane with its raw samples (any integer or float type; Y x X or Y x X x S with S
// 3 or 4 as colour) as an uncompressed TIFF. Throws std::runtime_error.
void write_plane_tiff(const std::string& path, const NdArray& plane);

}  // namespace lumenfield
