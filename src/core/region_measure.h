#pragma once
// Area and perimeter of a selected region (rectangle, ellipse, polygon) in source pixels, and in
// micrometres when the image is calibrated: what the selection panel shows, what a saved
// selection keeps, and what the GeoJSON export and the command line report.
#include <optional>
#include <string>

#include "core/metadata.h"

namespace lumenfield {

struct RegionMeasurement {
    double area_px = 0.0;
    double perimeter_px = 0.0;
    std::optional<double> area_um2;     // with a calibration
    std::optional<double> perimeter_um;
};

// `region`: a RegionInfo ("shape", "crop_x", "crop_y", "crop_width", "crop_height", and for a
// polygon "points" of {"x_px", "y_px"}); `calibration`: a calibration record ("pixel_size_x_um",
// "pixel_size_y_um"; null or anything else: none). None when the region has no size.
std::optional<RegionMeasurement> measure_region(const Json& region, const Json& calibration);

// "1,234 px²" / "12.5 um²" / "0.0123 mm²"; "345 px" / "67.8 um" / "1.23 mm".
std::string format_area(const RegionMeasurement& m);
std::string format_perimeter(const RegionMeasurement& m);

// {"area_px", "perimeter_px", "area_um2"?, "perimeter_um"?, "area_text", "perimeter_text"}.
Json region_measurement_json(const RegionMeasurement& m);

}  // namespace lumenfield
