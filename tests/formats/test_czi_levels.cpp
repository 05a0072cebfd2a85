// CziLoader levels: pyramid subblocks where they lie, 2 x 2 means of the level below elsewhere,
// per scene, on both the whole-image and the on-demand path; and the real samples' pyramids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "fixtures/czi_writer.h"
#include "fixtures/peak_memory.h"
#include "fixtures/test_support.h"
#include "formats/czi/czi_container.h"
#include "formats/czi/czi_loader.h"

namespace lumenfield {
namespace {

using test::CziMosaic;
using test::TempDir;
namespace fs = std::filesystem;

int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Every level of one scene built whole by the rule: level k is level k - 1 halved, with the
// stored pixels of the layers of factor 2^k painted over it.
std::vector<NdArray> expected_levels(const CziMosaic& m, int scene, int64_t count) {
    const int64_t w = int64_t{m.tiles_x} * m.tile_width, h = int64_t{m.tiles_y} * m.tile_height;
    NdArray level = NdArray::empty(DType::u16, {h, w});
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) level.ptr<uint16_t>()[y * w + x] = test::czi_mosaic_value(scene, x, y);
    std::vector<NdArray> levels{level};
    for (int64_t k = 1; k < count; ++k) {
        level = halve_plane(level);
        const int64_t f = int64_t{1} << k, lw = level.dim(1), lh = level.dim(0);
        for (std::size_t i = 0; i < m.layers.size(); ++i) {
            const auto& l = m.layers[i];
            if (l.factor != f) continue;
            const int64_t left = floor_div(l.x, f), top = floor_div(l.y, f);
            for (int64_t sy = 0; sy < (l.height + f - 1) / f; ++sy)
                for (int64_t sx = 0; sx < (l.width + f - 1) / f; ++sx)
                    if (left + sx >= 0 && left + sx < lw && top + sy >= 0 && top + sy < lh)
                        level.ptr<uint16_t>()[(top + sy) * lw + left + sx] =
                            test::czi_layer_value(scene, static_cast<int>(i), sx, sy);
        }
        levels.push_back(level);
    }
    return levels;
}

struct LevelCase {
    const char* name;
    CziMosaic mosaic;
    int64_t level_count;
    std::optional<int64_t> budget;  // below the whole image: planes on demand
};

std::vector<LevelCase> level_cases() {
    // 200 x 120 at a stage position far from 0; a 2x layer over the top left from an odd x, and
    // a 4x layer over the bottom right reaching the edges.
    CziMosaic offset;
    offset.tiles_x = 4, offset.tiles_y = 3, offset.tile_width = 50, offset.tile_height = 40;
    offset.origin_x = 118583, offset.origin_y = 88865;
    offset.layers = {{2, 3, 0, 121, 80}, {4, 100, 40, 100, 80}};
    // Two scenes of odd size (135 x 66) far apart, layers listed first: a 2x layer over all of
    // each scene, a 4x layer over part of it.
    CziMosaic scenes;
    scenes.scenes = 2, scenes.tiles_x = 3, scenes.tiles_y = 2, scenes.tile_width = 45, scenes.tile_height = 33;
    scenes.origin_x = 500, scenes.layers_first = true;
    scenes.layers = {{2, 0, 0, 135, 66}, {4, 40, 8, 60, 40}};
    // 1200 x 300 without layers: levels made from level 0 until the plane fits one tile.
    CziMosaic wide;
    wide.tiles_x = 2, wide.tiles_y = 1, wide.tile_width = 600, wide.tile_height = 300;
    const int64_t scene_bytes = 135 * 66 * 2;
    return {{"offset_layers", offset, 3, std::nullopt},
            {"scenes_whole", scenes, 3, std::nullopt},
            {"scenes_on_demand", scenes, 3, scene_bytes * 3 / 2},
            {"no_layers", wide, 3, std::nullopt}};
}

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class CziLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(CziLevels, RegionsFollowTheLayersAndHalveTheLevelBelowElsewhere) {
    const LevelCase& c = GetParam();
    TempDir dir;
    const fs::path path = dir / "mosaic.czi";
    test::write_czi(path, test::czi_mosaic_spec(c.mosaic));
    CziLoader loader(path.string(), c.budget);
    // First as a viewer's tile reader sees the file (rectangles only: read from the subblocks
    // they touch), then once the whole image has been asked for (held whole when it fits).
    for (const bool whole : {false, true}) {
        if (whole) {
            EXPECT_EQ(loader.reads_planes_on_demand(), c.budget.has_value());
        }
        ASSERT_EQ(loader.get_level_count(), c.level_count);
        for (int scene = 0; scene < c.mosaic.scenes; ++scene) {
            const auto expected = expected_levels(c.mosaic, scene, c.level_count);
            for (int64_t level = 0; level < c.level_count; ++level) {
                SCOPED_TRACE(std::string(c.name) + (whole ? " whole" : " regions") + " scene " + std::to_string(scene) +
                             " level " + std::to_string(level));
                const NdArray& want = expected[static_cast<std::size_t>(level)];
                const Dimensions d = loader.get_level_dimensions(level);
                ASSERT_EQ(d.x, want.dim(1));
                ASSERT_EQ(d.y, want.dim(0));
                EXPECT_EQ(loader.level_downsample(level), static_cast<double>(int64_t{1} << level));
                EXPECT_EQ(loader.get_level_slice_info(level).shape, want.shape());
                const std::vector<std::array<int64_t, 4>> rects = {
                    {0, 0, d.x, d.y},                       // the whole level
                    {d.x - 1, d.y - 1, 1, 1},               // the last pixel
                    {d.x / 3, d.y / 4, d.x / 2, d.y / 2},   // across layer borders
                    {1, 1, d.x - 1, std::min<int64_t>(d.y - 1, 7)}};
                for (const auto& [x, y, w, h] : rects) {
                    const Plane got = loader.read_region(level, x, y, w, h, scene);
                    EXPECT_TRUE(got.same_values(want.slice(0, y, y + h).slice(1, x, x + w).copy()))
                        << "region " << x << "," << y << " " << w << "x" << h;
                }
                if (whole) {
                    EXPECT_TRUE(loader.get_level_slice(level, scene).same_values(want));
                }
            }
        }
    }
    EXPECT_EQ(loader.get_dimensions().t, c.mosaic.scenes);  // scenes are the time points here
    EXPECT_THROW(loader.read_region(c.level_count, 0, 0, 1, 1), std::invalid_argument);
    EXPECT_THROW(loader.get_level_dimensions(c.level_count), std::invalid_argument);
    EXPECT_THROW(loader.get_level_dimensions(-1), std::invalid_argument);
    EXPECT_THROW(loader.read_region(1, 0, 0, 1, 1, c.mosaic.scenes), std::invalid_argument);
    // The viewer asks for the loader's own levels, not levels made from its plane.
    EXPECT_EQ(pyramid_access(loader, 64).get(), static_cast<PyramidAccess*>(&loader));
}

INSTANTIATE_TEST_SUITE_P(Mosaics, CziLevels, ::testing::ValuesIn(level_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CziLevels, RectanglesAloneNeverAssembleTheWholeImage) {
    // The last tile's data is cut short: assembling the whole image fails on it, while rectangles
    // that do not touch it read only their own tiles (as a viewer's tile readers do).
    TempDir dir;
    CziMosaic m;
    m.tiles_x = 2, m.tiles_y = 1, m.tile_width = 600, m.tile_height = 300;
    test::CziFileSpec spec = test::czi_mosaic_spec(m);
    spec.subblocks.back().payload = std::vector<std::byte>(1000, std::byte{1});
    const fs::path path = dir / "short.czi";
    test::write_czi(path, spec);
    CziLoader loader(path.string());
    ASSERT_EQ(loader.get_level_count(), 3);
    const auto expected = expected_levels(m, 0, 1);
    EXPECT_TRUE(loader.read_region(0, 10, 20, 500, 200).same_values(expected[0].slice(0, 20, 220).slice(1, 10, 510).copy()));
    EXPECT_TRUE(loader.read_region(1, 0, 0, 300, 150).same_values(halve_plane(expected[0].slice(1, 0, 600))));
    EXPECT_THROW(loader.read_region(1, 250, 0, 100, 10), ImageLoadError);
    // The dimensions come from the directory alone; the whole plane needs the damaged tile.
    EXPECT_EQ(loader.get_dimensions(), (Dimensions{1, 1, 1, 300, 1200}));
    EXPECT_THROW(loader.get_slice(), ImageLoadError);
}

TEST(CziLevels, SmallPlanesWithoutLayersHaveOneLevel) {
    TempDir dir;
    CziMosaic small;  // 192 x 96
    const fs::path path = dir / "small.czi";
    test::write_czi(path, test::czi_mosaic_spec(small));
    CziLoader loader(path.string());
    EXPECT_EQ(loader.get_level_count(), 1);
    EXPECT_EQ(loader.get_level_for_budget(1.0), 0);
}

TEST(CziLevels, BudgetPicksTheFinestLevelThatFits) {
    TempDir dir;
    CziMosaic wide;
    wide.tiles_x = 2, wide.tiles_y = 1, wide.tile_width = 600, wide.tile_height = 300;
    const fs::path path = dir / "wide.czi";
    test::write_czi(path, test::czi_mosaic_spec(wide));
    CziLoader loader(path.string());
    const double gib = 1024.0 * 1024.0 * 1024.0;
    EXPECT_EQ(loader.get_level_for_budget(1200.0 * 300 * 2 / gib), 0);
    EXPECT_EQ(loader.get_level_for_budget(600.0 * 150 * 2 / gib), 1);
    EXPECT_EQ(loader.get_level_for_budget(1.0 / gib), 2);  // nothing fits: the coarsest
}

// ------------------------------------------------------------------------------------------------
// Real samples

// The stored pixels of the file's pyramid subblocks, in directory order, as planes.
std::vector<NdArray> stored_pyramid_planes(const fs::path& path) {
    CziContainerReader reader(path.string());
    std::vector<NdArray> planes;
    for (const auto& e : reader.subblock_directory())
        if (e.is_pyramid_subblock()) planes.push_back(reader.subblock_data(reader.read_subblock(e), false).squeeze().copy());
    return planes;
}

TEST(CziLevelSamples, TileRegionLevelOneIsItsPyramidSubblock) {
    LUMENFIELD_REQUIRE_SAMPLE(path, "czi/1_tileregion.czi");
    const auto pyramid = stored_pyramid_planes(path);
    ASSERT_EQ(pyramid.size(), 1u);
    CziLoader loader(path.string());
    ASSERT_EQ(loader.get_level_count(), 3);  // 1480 x 570: halved twice to fit one tile
    const Dimensions d1 = loader.get_level_dimensions(1);
    EXPECT_EQ(d1.x, 740);
    EXPECT_EQ(d1.y, 285);
    const Plane level1 = loader.get_level_slice(1);
    EXPECT_TRUE(level1.same_values(pyramid[0]));
    EXPECT_TRUE(loader.read_region(2, 0, 0, 370, 143).same_values(halve_plane(level1)));
    // Level 0 is the seven tiles alone: the pyramid subblock, enlarged, is not drawn into it.
    const Plane level0 = loader.read_region(0, 0, 0, 1480, 570);
    EXPECT_TRUE(level0.same_values(loader.get_slice().copy()));
    EXPECT_FALSE(halve_plane(level0).same_values(level1));
}

TEST(CziLevelSamples, WellScenesEachHaveTheirOwnPyramidSubblock) {
    LUMENFIELD_REQUIRE_SAMPLE(path, "czi/WellD6-7_S2.czi");
    const auto pyramid = stored_pyramid_planes(path);  // scene 0, then scene 1
    ASSERT_EQ(pyramid.size(), 2u);
    CziLoader loader(path.string());
    ASSERT_EQ(loader.get_level_count(), 2);
    ASSERT_EQ(loader.get_dimensions().t, 2);
    for (int64_t scene = 0; scene < 2; ++scene)
        EXPECT_TRUE(loader.read_region(1, 0, 0, 272, 220, scene).same_values(pyramid[static_cast<std::size_t>(scene)]))
            << "scene " << scene;
}

// ---- crafted files ---------------------------------------------------------------------------

// A grey 16-bit mosaic with one 2x layer over its top left; `change` alters that layer's subblock.
fs::path mosaic_with_layer(const fs::path& dir, const std::function<void(test::CziSubblockSpec&)>& change) {
    CziMosaic m;
    m.tiles_x = 2, m.tiles_y = 2, m.tile_width = 40, m.tile_height = 30;
    m.layers = {{2, 0, 0, 80, 60}};
    test::CziFileSpec spec = test::czi_mosaic_spec(m);
    for (auto& sb : spec.subblocks)
        if (sb.pyramid_type != 0) change(sb);
    const fs::path path = dir / "mosaic.czi";
    test::write_czi(path, spec);
    return path;
}

// A pyramid subblock is used only when it is laid out like its level; otherwise the read that
// needs it fails with a one-line reason (and nothing is read with the wrong axis).
TEST(CziCraftedLevels, PyramidSubblocksUnlikeTheirLevelAreRefused) {
    struct Case {
        const char* name;
        std::function<void(test::CziSubblockSpec&)> change;
        const char* message;
    } cases[] = {
        {"colour subblock in a grey image",
         [](test::CziSubblockSpec& sb) {
             sb.pixel_type = 3;  // Bgr24
             sb.pixels.assign(40 * 30 * 3, std::byte{7});
         },
         "Failed to read image data from CZI file: a pyramid sub-block holds uint8 pixels of 3 samples, the image "
         "uint16 pixels of 1"},
        {"8-bit subblock in a 16-bit image",
         [](test::CziSubblockSpec& sb) {
             sb.pixel_type = 0;  // Gray8
             sb.pixels.assign(40 * 30, std::byte{7});
         },
         "Failed to read image data from CZI file: a pyramid sub-block holds uint8 pixels of 1 samples, the image "
         "uint16 pixels of 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CziLoader loader(mosaic_with_layer(dir.path(), c.change).string());
        ASSERT_EQ(loader.get_level_count(), 2);
        EXPECT_THROW_MSG(loader.read_region(1, 0, 0, 40, 30), ImageLoadError, c.message);
        EXPECT_THROW_MSG(loader.get_level_slice(1), ImageLoadError, c.message);
        // Level 0 does not use the layer.
        EXPECT_EQ(loader.read_region(0, 0, 0, 80, 60).shape(), (Shape{60, 80}));
    }
}

// A pyramid subblock that claims 2 GB of pixels from a few stored bytes is refused before
// anything is allocated for it.
TEST(CziCraftedLevels, HugeStoredSizeIsCheckedAgainstItsStream) {
    TempDir dir;
    const fs::path path = mosaic_with_layer(dir.path(), [](test::CziSubblockSpec& sb) {
        sb.compression = 5;  // Zstd0
        sb.dims[0].size = 80000, sb.dims[0].stored_size = 40000;
        sb.dims[1].size = 60000, sb.dims[1].stored_size = 30000;
        sb.payload = std::vector<std::byte>(64, std::byte{1});
    });
    CziContainerReader reader(path.string());
    test::reset_peak_resident();
    int refused = 0;
    for (const auto& e : reader.subblock_directory()) {
        if (!e.is_pyramid_subblock()) continue;
        EXPECT_THROW_PREFIX(reader.subblock_data(reader.read_subblock(e), false), CziFormatError,
                            "sub-block claims 2400000000 bytes of pixels (stored shape (1, 1, 30000, 40000, 1)) from only 64 "
                            "stored bytes");
        ++refused;
    }
    EXPECT_EQ(refused, 1);
    const auto peak = test::peak_resident_bytes();
    ASSERT_TRUE(peak.has_value());
    EXPECT_LT(*peak, int64_t{512} << 20);
}

// Two small tiles 40,000 pixels apart: the dimensions, metadata, plane description and level
// choice read no pixels, and a region reads only the tile it touches.
TEST(CziCraftedLevels, SparseMosaicIsNeverAssembledForInformation) {
    TempDir dir;
    test::CziFileSpec spec;
    for (int k = 0; k < 2; ++k) {
        test::CziSubblockSpec sb;
        sb.pixel_type = 0;  // Gray8
        sb.dims = {{"X", k * 40000, 64}, {"Y", k * 40000, 64}, {"C", 0, 1}, {"M", k, 1}};
        sb.pixels.assign(64 * 64, std::byte{static_cast<unsigned char>(10 + k)});
        spec.subblocks.push_back(sb);
    }
    const fs::path path = dir / "sparse.czi";
    test::write_czi(path, spec);
    ASSERT_LT(fs::file_size(path), uint64_t{64} << 10);
    test::reset_peak_resident();
    {
        CziLoader loader(path.string());
        EXPECT_EQ(loader.get_dimensions(), (Dimensions{1, 1, 1, 40064, 40064}));
        EXPECT_EQ(loader.get_metadata().at("format"), "CZI");
        EXPECT_EQ(loader.get_slice_info().shape, (Shape{40064, 40064}));
        EXPECT_GT(loader.get_level_count(), 1);
        (void)loader.get_level_for_budget(1.0);
        const Plane corner = loader.read_region(0, 40000, 40000, 64, 64);
        EXPECT_EQ(corner.ptr<uint8_t>()[0], 11);
        EXPECT_EQ(loader.read_region(0, 100, 100, 8, 8).ptr<uint8_t>()[0], 0);
    }
    const auto peak = test::peak_resident_bytes();
    ASSERT_TRUE(peak.has_value());
    EXPECT_LT(*peak, int64_t{256} << 20);  // the whole plane would be 1.6 GB
}

}  // namespace
}  // namespace lumenfield
