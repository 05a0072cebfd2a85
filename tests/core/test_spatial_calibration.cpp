/*
 * Checks how loosely typed pixel sizes become one JSON record, and how distances and pixel sizes
 * are printed with a fitting unit. Normalising gives either a record or an empty result, so the
 * tests assert that there is one before they dereference it. The formatter tests run a table of
 * inputs against exact strings, with unusable input mapped to a fixed text. The tests share no
 * state.
 */
#include <gtest/gtest.h>

#include "core/spatial_calibration.h"

using namespace lumenfield;

TEST(NormalizeSpatialCalibration, OneSizeServesBothAxes) {
    auto r = normalize_spatial_calibration({.pixel_size_x_um = 0.5, .source = "test"});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["pixel_size_x_um"], 0.5);
    EXPECT_EQ((*r)["pixel_size_y_um"], 0.5);
    EXPECT_EQ((*r)["unit"], "um");
    EXPECT_EQ((*r)["source"], "test");
    EXPECT_EQ((*r)["is_anisotropic"], false);
    // An absent z size leaves its key out, whereas absent x and y sizes are reported as null in
    // the ZOnly test.
    EXPECT_FALSE(r->contains("pixel_size_z_um"));
    // Key order is part of the record.
    std::vector<std::string> keys;
    for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"pixel_size_x_um", "pixel_size_y_um", "unit", "source",
                                              "is_anisotropic"}));
}

TEST(NormalizeSpatialCalibration, Anisotropy) {
    struct Case { double x, y; bool anisotropic; };
    // The comparison has a tolerance: 0.5 and 0.5000000001 differ by one part in five billion and
    // count as equal.
    for (auto c : {Case{0.5, 0.5000000001, false}, Case{0.5, 0.6, true}, Case{2, 2, false}}) {
        auto r = normalize_spatial_calibration({.pixel_size_x_um = c.x, .pixel_size_y_um = c.y});
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["is_anisotropic"], c.anisotropic) << c.x << " " << c.y;
    }
}

TEST(NormalizeSpatialCalibration, InputRule) {
    EXPECT_FALSE(normalize_spatial_calibration({.pixel_size_x_um = -1, .pixel_size_y_um = 0}));
    EXPECT_FALSE(normalize_spatial_calibration({}));
    // Text that is not a number counts as absent; a numeric text counts.
    auto r = normalize_spatial_calibration({.pixel_size_x_um = "abc", .pixel_size_y_um = "0.25"});
    ASSERT_TRUE(r);
    // The fallback works in both directions: x is unusable here, so it takes the y value.
    EXPECT_EQ((*r)["pixel_size_x_um"], 0.25);
    EXPECT_EQ(_positive_float(Json::array()), std::nullopt);
    EXPECT_EQ(_positive_float(" 1.5 "), 1.5);
    EXPECT_EQ(_positive_float("1.5x"), std::nullopt);
}

TEST(NormalizeSpatialCalibration, ZOnly) {
    auto r = normalize_spatial_calibration({.pixel_size_z_um = 2.0, .unit = "um"});
    ASSERT_TRUE(r);
    EXPECT_TRUE((*r)["pixel_size_x_um"].is_null());
    EXPECT_TRUE((*r)["pixel_size_y_um"].is_null());
    EXPECT_EQ((*r)["pixel_size_z_um"], 2.0);
    EXPECT_EQ((*r)["is_anisotropic"], false);
}

TEST(FormatDistance, Table) {
    struct Case { Json in; const char* out; };
    // The unit is chosen before rounding: 999.999 is still below 1000, so it prints as "1000.00
    // um", while 1000 itself moves on to mm. Values under 1 go to nm, and zero, negatives and
    // non-numbers give "N/A".
    const Case cases[] = {
        {1.0, "1.00 um"},     {999.999, "1000.00 um"}, {1000, "1.000 mm"}, {0, "N/A"},
        {0.25, "250.0 nm"},   {1500, "1.500 mm"},      {12.5, "12.50 um"}, {nullptr, "N/A"},
        {"x", "N/A"},         {-3, "N/A"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_distance_um(c.in), c.out) << c.in.dump();
}

TEST(FormatPixelSize, Table) {
    struct Case { Json in; const char* out; };
    const Case cases[] = {
        {1.0, "1.0000 um/px"}, {0.65, "650.0 nm/px"}, {1.2345678, "1.2346 um/px"},
        {nullptr, "unknown"},  {0, "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_pixel_size_um(c.in), c.out) << c.in.dump();
}
