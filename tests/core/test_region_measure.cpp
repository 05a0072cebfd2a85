// Area and perimeter of selected regions, in pixels and (calibrated) micrometres, with their texts.
#include <gtest/gtest.h>

#include <numbers>

#include "core/region_measure.h"

using namespace lumenfield;

namespace {

// For an ellipse, w and h are the full axes of its bounding box, not the radii. The crop position
// is nonzero but has no part in the expected values.
Json rect(const char* shape, double w, double h) {
    return {{"shape", shape}, {"crop_x", 3}, {"crop_y", 4}, {"crop_width", w}, {"crop_height", h}};
}

// Micrometres per pixel, separately for each axis.
Json calibration(double x, double y) { return {{"pixel_size_x_um", x}, {"pixel_size_y_um", y}}; }

}  // namespace

TEST(RegionMeasure, ShapesUnitsAndTexts) {
    const double pi = std::numbers::pi;
    // A 3-4-5 triangle: area 6 and perimeter 12, where its bounding box would give 12 and 14. At
    // 0.25 um per pixel these become 6 * 0.0625 = 0.375 and 3.
    Json triangle = {{"shape", "polygon"}, {"crop_width", 4}, {"crop_height", 3}};
    triangle["points"] = Json::array({Json{{"x_px", 0}, {"y_px", 0}}, Json{{"x_px", 4}, {"y_px", 0}}, Json{{"x_px", 0}, {"y_px", 3}}});
    Json two_points = {{"shape", "polygon"}, {"crop_width", 2}, {"crop_height", 5}};
    two_points["points"] = Json::array({Json{{"x_px", 0}, {"y_px", 0}}, Json{{"x_px", 2}, {"y_px", 5}}});
    struct Case {
        // The micrometre fields stay empty when the row has no calibration.
        Json region, cal;
        double area_px, perimeter_px;
        std::optional<double> area_um2, perimeter_um;
        std::string area_text, perimeter_text;
    };
    // With pixels of 1 by 2 um, a 10 by 10 box measures 10 by 20 um, so its area is 200 and its
    // perimeter 60. Pixel texts are whole numbers, as 314.16 gives 314, while the calibrated texts
    // keep at least three significant digits: 0.375, 3.00, 60.0.
    const std::vector<Case> table = {
        {rect("rectangle", 10, 20), Json(), 200, 60, std::nullopt, std::nullopt, "200 px\u00B2", "60 px"},
        {rect("rectangle", 100, 200), calibration(0.5, 0.5), 20000, 600, 5000, 300, "5,000 um\u00B2", "300 um"},
        // Anisotropic pixels scale each axis by its own size.
        {rect("rectangle", 10, 10), calibration(1.0, 2.0), 100, 40, 200, 60, "200 um\u00B2", "60.0 um"},
        {rect("ellipse", 20, 20), Json(), pi * 100, 2 * pi * 10, std::nullopt, std::nullopt, "314 px\u00B2", "63 px"},
        {triangle, calibration(0.25, 0.25), 6, 12, 6 * 0.0625, 3, "0.375 um\u00B2", "3.00 um"},
        // A square millimetre and a few: mm² and mm.
        {rect("rectangle", 4000, 4000), calibration(0.25, 0.25), 16e6, 16000, 1e6, 4000, "1.00 mm\u00B2", "4.00 mm"},
        // A polygon of two points falls back to its box.
        {two_points, Json(), 10, 14, std::nullopt, std::nullopt, "10 px\u00B2", "14 px"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.region.dump() + " " + c.cal.dump());
        const auto m = measure_region(c.region, c.cal);
        ASSERT_TRUE(m.has_value());
        EXPECT_NEAR(m->area_px, c.area_px, 1e-9);
        // The wider tolerance leaves room for a numeric approximation of the ellipse's perimeter.
        EXPECT_NEAR(m->perimeter_px, c.perimeter_px, 1e-3);
        // Must be an ASSERT: the dereferences below need both sides to hold a value.
        ASSERT_EQ(m->area_um2.has_value(), c.area_um2.has_value());
        if (c.area_um2) {
            EXPECT_NEAR(*m->area_um2, *c.area_um2, 1e-9);
            EXPECT_NEAR(*m->perimeter_um, *c.perimeter_um, 1e-9);
        }
        EXPECT_EQ(format_area(*m), c.area_text);
        EXPECT_EQ(format_perimeter(*m), c.perimeter_text);
        const Json j = region_measurement_json(*m);
        EXPECT_EQ(j["area_text"], c.area_text);
        // Without calibration the key is absent, not null.
        EXPECT_EQ(j.contains("area_um2"), c.area_um2.has_value());
    }
    // Nothing to measure.
    EXPECT_FALSE(measure_region(rect("rectangle", 0, 5), Json()).has_value());
    // A bare string instead of an object gives an empty result and does not throw.
    EXPECT_FALSE(measure_region(Json("rectangle"), Json()).has_value());
}
