// Region reads through PyramidAccess: the rectangle of a level equals the same rectangle cut from
// the whole level, at every level and at the edges; rectangles not wholly inside are refused; a
// loader without levels is one level 0.
#include <gtest/gtest.h>

#include <stdexcept>

#include "fixtures/svs_fixtures.h"
#include "fixtures/test_support.h"
#include "fixtures/tiff_fixtures.h"
#include "formats/svs_loader.h"
#include "formats/tiff/tiff_loader.h"

using namespace lumenfield;
using namespace lumenfield::test;

namespace {

struct Rect {
    int64_t x, y, w, h;
};

// The same rectangle cut from the whole level.
NdArray crop(const NdArray& plane, const Rect& r) { return plane.slice(0, r.y, r.y + r.h).slice(1, r.x, r.x + r.w); }

// Rectangles touching every edge and corner, a single pixel, and the whole level.
std::vector<Rect> rects_for(int64_t width, int64_t height) {
    return {{0, 0, width, height},     {0, 0, 1, 1},         {width - 1, height - 1, 1, 1},
            {width - 7, 0, 7, height}, {0, height - 5, width, 5}, {width / 3, height / 4, width / 2, height / 2}};
}

void expect_regions_match(PyramidAccess& pyramid) {
    for (int64_t level = 0; level < pyramid.get_level_count(); ++level) {
        const Dimensions d = pyramid.get_level_dimensions(level);
        const NdArray whole = pyramid.get_level_slice(level);
        for (const Rect& r : rects_for(d.x, d.y)) {
            SCOPED_TRACE("level " + std::to_string(level) + " rect " + std::to_string(r.x) + "," + std::to_string(r.y) +
                         " " + std::to_string(r.w) + "x" + std::to_string(r.h));
            const NdArray region = pyramid.read_region(level, r.x, r.y, r.w, r.h);
            EXPECT_TRUE(same_plane(region, crop(whole, r).copy()));
        }
    }
}

void expect_refused(PyramidAccess& pyramid) {
    const Dimensions d = pyramid.get_level_dimensions(0);
    const std::vector<Rect> outside = {{-1, 0, 4, 4}, {0, -1, 4, 4}, {d.x - 3, 0, 4, 4}, {0, d.y - 3, 4, 4},
                                       {0, 0, 0, 4},  {0, 0, 4, 0},  {0, 0, d.x + 1, 1}};
    for (const Rect& r : outside)
        EXPECT_THROW(pyramid.read_region(0, r.x, r.y, r.w, r.h), std::invalid_argument)
            << r.x << "," << r.y << " " << r.w << "x" << r.h;
    EXPECT_THROW(pyramid.read_region(pyramid.get_level_count(), 0, 0, 1, 1), std::invalid_argument);
    EXPECT_THROW(pyramid.read_region(-1, 0, 0, 1, 1), std::invalid_argument);
}

}  // namespace

TEST(PyramidRegion, TiledSlideRegionsEqualTheLevelCropAtEveryLevel) {
    TempDir tmp;
    const fs::path path = tmp / "slide.svs";
    // Sizes that leave partial tiles on the right and bottom of both levels.
    write_tiff_pages(path, {uncompressed_tiled_page(synthetic_rgb(150, 203, 3), 32),
                            uncompressed_tiled_page(synthetic_rgb(37, 50, 4), 16)});
    SvsLoader loader(path.string());
    PyramidAccess* pyramid = loader_pyramid(loader);
    ASSERT_NE(pyramid, nullptr);
    ASSERT_EQ(pyramid->get_level_count(), 2);
    expect_regions_match(*pyramid);
    expect_refused(*pyramid);
    EXPECT_DOUBLE_EQ(pyramid->level_downsample(0), 1.0);
    EXPECT_DOUBLE_EQ(pyramid->level_downsample(1), (203.0 / 50 + 150.0 / 37) / 2);
    EXPECT_EQ(pyramid_access(loader).get(), pyramid);
}

TEST(PyramidRegion, LoaderWithoutLevelsIsOneLevel) {
    TempDir tmp;
    const fs::path path = tmp / "plain.tif";
    FixturePage page;
    page.width = 61;
    page.height = 45;
    page.rows_per_strip = 45;
    page.striles = {raw_bytes(synthetic_rgb(45, 61, 5))};
    write_tiff_pages(path, {page});
    TiffLoader loader(path.string());
    ASSERT_EQ(loader_pyramid(loader), nullptr);
    const auto pyramid = pyramid_access(loader);
    ASSERT_EQ(pyramid->get_level_count(), 1);
    EXPECT_EQ(pyramid->get_level_dimensions(0), loader.get_dimensions());
    EXPECT_EQ(pyramid->level_tile_size(0), std::nullopt);
    expect_regions_match(*pyramid);
    expect_refused(*pyramid);
    EXPECT_TRUE(same_plane(pyramid->read_region(0, 10, 20, 30, 5), crop(loader.get_slice(), {10, 20, 30, 5}).copy()));
}
