#pragma once
// The only producers of calibration records and calibrated texts.
#include <optional>
#include <string>

#include "core/metadata.h"

namespace lumenfield {

// Any value: a number, a numeric text, null (absent) or something unreadable (treated as absent).
struct CalibrationInput {
    Json pixel_size_x_um = nullptr;
    Json pixel_size_y_um = nullptr;
    Json pixel_size_z_um = nullptr;
    std::string source;
    std::string unit = "um";
};

// The shared input rule: absent, unreadable, zero or negative give nothing.
std::optional<double> _positive_float(const Json& value);

// Builds the "spatial_calibration" record, or nothing when no size is positive.
std::optional<OrderedJson> normalize_spatial_calibration(const CalibrationInput& input);

// "250.0 nm", "12.50 um", "1.500 mm", or "N/A".
std::string format_distance_um(const Json& distance_um);
// "650.0 nm/px", "1.2346 um/px", or "unknown".
std::string format_pixel_size_um(const Json& pixel_size_um);

}  // namespace lumenfield
