// The loader contract: the default plane rule and the ImageLoader facade (routing by extension is
// in test_format_routing.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <optional>

#include "core/errors.h"
#include "core/file_handler.h"
#include "core/image_loader.h"
#include "fixtures/test_support.h"

using namespace lumenfield;
using lumenfield::test::TempDir;

namespace {

// A loader over an in-memory array, for the default get_slice rule.
class ArrayLoader : public BaseLoader {
public:
    // The dimensions are handed in separately from the array and are not checked against it here,
    // so a test can give one stack several axis meanings, or give axes that do not add up.
    ArrayLoader(NdArray a, Dimensions d) : BaseLoader("mem"), _array(std::move(a)), _dims(d) {}
    std::string class_name() const override { return "ArrayLoader"; }
    // Counts the reads, so a test can show that a request was refused before any pixels were asked
    // for.
    NdArray load_image() override { ++loads; return _array; }
    const MetadataRecord& get_metadata() override {
        // Created on first request and kept, because the method returns a reference that must
        // outlive the call.
        if (!_metadata) _metadata = MetadataRecord::object();
        return *_metadata;
    }
    Dimensions get_dimensions() override { return _dims; }
    int loads = 0;

private:
    NdArray _array;
    Dimensions _dims;
};

// Fills in memory order, so with 2 x 2 planes the plane at flat index n starts with the value n *
// 4. The tests below compute their expected values from this.
NdArray iota(Shape shape) {
    NdArray a = NdArray::zeros(DType::i32, std::move(shape));
    std::iota(a.ptr<int32_t>(), a.ptr<int32_t>() + a.size(), 0);
    return a;
}

// First value of the plane identifies which leading entries were chosen.
int32_t first(const Plane& p) { return p.at<int32_t>({0, 0}); }

}  // namespace

TEST(DefaultGetSlice, ThreeAxisRuleTable) {
    struct Case { Dimensions d; int64_t t, z, c; int64_t expected_index; };
    // Dimensions are listed as t, z, c, y, x. In the first three rows a single leading dimension
    // is longer than 1 and its index picks the plane. In the last row z and c both are, yet the
    // array has one leading axis of 4, so z = 3 is ignored and c = 1 picks the plane.
    const Case cases[] = {
        {{1, 1, 4, 2, 2}, 0, 0, 3, 3},  // channels
        {{1, 4, 1, 2, 2}, 0, 2, 0, 2},  // focus planes
        {{4, 1, 1, 2, 2}, 1, 0, 0, 1},  // time points
        {{1, 4, 2, 2, 2}, 0, 3, 1, 1},  // no rule matches: indexed with c
    };
    for (const auto& k : cases) {
        ArrayLoader l(iota({4, 2, 2}), k.d);
        // The channel row, for example, expects plane 3, whose first value is 12.
        EXPECT_EQ(first(l.get_slice(k.t, k.z, k.c)), k.expected_index * 4);
    }
}

TEST(DefaultGetSlice, FourAndFiveAxes) {
    struct Case { Dimensions d; int64_t t, z, c; int64_t i, j; };
    // With two leading axes, the two dimensions longer than 1 supply the indices, in t, z, c
    // order. Both axes have length 3, so swapped indices would still be in range and would show up
    // as a wrong value rather than as an error.
    const Case cases[] = {
        {{3, 3, 1, 2, 2}, 2, 1, 0, 2, 1},  // (t, z)
        {{1, 3, 3, 2, 2}, 0, 2, 1, 2, 1},  // (z, c)
        {{3, 1, 3, 2, 2}, 1, 0, 2, 1, 2},  // (t, c)
    };
    for (const auto& k : cases) {
        ArrayLoader l(iota({3, 3, 2, 2}), k.d);
        // The first row selects (2, 1), which is plane 2 * 3 + 1 = 7 and so the first value 28.
        EXPECT_EQ(first(l.get_slice(k.t, k.z, k.c)), (k.i * 3 + k.j) * 4);
    }
    ArrayLoader five(iota({2, 3, 4, 2, 2}), {2, 3, 4, 2, 2});
    // With five axes t, z and c index directly: (1 * 3 + 2) * 4 + 3 = 23, first value 92. The
    // three different lengths make any mix-up of axes visible.
    EXPECT_EQ(first(five.get_slice(1, 2, 3)), ((1 * 3 + 2) * 4 + 3) * 4);
}

TEST(DefaultGetSlice, MoreThanFiveAxesAreFolded) {
    // Length-1 axes go first; then the leading axes fold into one whose first entry is kept.
    ArrayLoader l(iota({1, 2, 1, 2, 3, 4, 2, 2}), {1, 3, 4, 2, 2});
    // Dropping the length-1 axes leaves 2, 2, 3, 4, 2, 2. The two axes of length 2 fold into one
    // of 4, and its entry 0 is a 3 x 4 stack of planes, where z = 2 and c = 3 give plane 11 and
    // the value 44.
    Plane p = l.get_slice(0, 2, 3);
    EXPECT_EQ(p.shape(), (Shape{2, 2}));
    EXPECT_EQ(first(p), (2 * 4 + 3) * 4);
}

TEST(DefaultGetSlice, RangeChecksComeBeforeAnyRead) {
    // The messages give inclusive ranges, so five time points allow 0 to 4 and a dimension of
    // length 1 allows index 0 alone.
    ArrayLoader l(iota({5, 2, 2}), {5, 1, 1, 2, 2});
    EXPECT_THROW_MSG(l.get_slice(5, 0, 0), std::invalid_argument, "Time index 5 out of range [0, 4]");
    EXPECT_THROW_MSG(l.get_slice(0, 1, 0), std::invalid_argument, "Z index 1 out of range [0, 0]");
    EXPECT_THROW_MSG(l.get_slice(0, 0, -1), std::invalid_argument, "Channel index -1 out of range [0, 0]");
    // Three refused requests must not have caused a single load.
    EXPECT_EQ(l.loads, 0);
    // Default indices pass the range checks here, so the failure comes from the array itself,
    // which has no second axis to form a plane.
    ArrayLoader one_d(iota({4}), {1, 1, 1, 1, 4});
    EXPECT_THROW_MSG(one_d.get_slice(), std::invalid_argument, "Unsupported image dimensionality: 1");
}

// ---------------------------------------------------------------------------------------------

TEST(ImageLoaderFacade, StateBeforeLoadAndErrorTranslation) {
    // Constructing the facade does not open the path, so the file need not exist.
    ImageLoader il("whatever.tif");
    EXPECT_FALSE(il.is_loaded());
    EXPECT_EQ(il.loader_name(), "");
    EXPECT_THROW_MSG(il.get_dimensions(), std::logic_error, "Image has not been loaded. Call load() first.");
    EXPECT_THROW_MSG(il.set_z_index(0), std::logic_error, "Image has not been loaded. Call load() first.");

    TempDir dir;
    const auto missing = (dir / "gone.tif").string();
    ImageLoader gone(missing);
    // The facade puts its own prefix in front of the reason, while the unsupported extension below
    // keeps its own error type and an unprefixed message.
    EXPECT_THROW_MSG(gone.load(), ImageLoadError, "Failed to load image: File not found: " + missing);
    // The file must exist, so that its extension is the reason for the failure and not its
    // absence.
    lumenfield::test::write_bytes(dir / "a.xyz", "x");
    ImageLoader odd((dir / "a.xyz").string());
    EXPECT_THROW_PREFIX(odd.load(), UnsupportedFormatError, "Unsupported file format: .xyz");
}

TEST(ImageLoaderFacade, LoadedCorruptFileSurfacesOnFirstUse) {
    TempDir dir;
    const auto path = (dir / "broken.tif").string();
    lumenfield::test::write_bytes(path, "these bytes are not a TIFF file");
    ImageLoader il(path);
    // Loading succeeds because the loader is chosen by extension and the contents are not parsed
    // yet. The damage is reported by the first call that needs the header.
    il.load();
    EXPECT_TRUE(il.is_loaded());
    EXPECT_EQ(il.loader_name(), "TiffLoader");
    EXPECT_THROW(il.get_dimensions(), CorruptedFileError);
    // Closing returns the facade to the state it had before loading, including the empty loader
    // name.
    il.close();
    EXPECT_FALSE(il.is_loaded());
    EXPECT_EQ(il.loader_name(), "");
}

namespace {

// Level sizes only: a pyramid whose headers are all the first view may look at.
class LevelSizes : public BaseLoader, public PyramidAccess {
public:
    explicit LevelSizes(std::vector<std::pair<int64_t, int64_t>> sizes)
        : BaseLoader("levels"), _sizes(std::move(sizes)) {}
    std::string class_name() const override { return "LevelSizes"; }
    // Throws so that a level choice that touches full-resolution pixels fails the test.
    NdArray load_image() override { throw std::logic_error("no pixels here"); }
    const MetadataRecord& get_metadata() override { return _record; }
    Dimensions get_dimensions() override { return get_level_dimensions(0); }
    int64_t get_level_count() override { return static_cast<int64_t>(_sizes.size()); }
    Plane get_level_slice(int64_t level, int64_t, int64_t, int64_t) override {
        const Dimensions d = get_level_dimensions(level);
        return NdArray::zeros(DType::u8, {d.y, d.x});
    }
    Dimensions get_level_dimensions(int64_t level) override {
        // Sizes are stored as width, height while Dimensions and shapes put height first, hence
        // the swap. A level outside the list makes at() throw std::out_of_range.
        const auto& [w, h] = _sizes.at(static_cast<std::size_t>(level));
        return {1, 1, 1, h, w};
    }
    SliceInfo get_level_slice_info(int64_t level) override {
        const Dimensions d = get_level_dimensions(level);
        return {{d.y, d.x}, DType::u8};
    }
    int64_t get_level_for_budget(double) override { return 0; }

private:
    std::vector<std::pair<int64_t, int64_t>> _sizes;
    MetadataRecord _record = MetadataRecord::object();
};

}  // namespace

TEST(ShownLevel, CoarsestLevelAtLeastAsLargeAsTheFittedViewWithinTheDisplaySize) {
    using Sizes = std::vector<std::pair<int64_t, int64_t>>;
    const Sizes slide = {{60000, 40000}, {30000, 20000}, {15000, 10000}, {7500, 5000},
                         {3750, 2500},   {1875, 1250},   {938, 625},     {469, 313}};
    struct Case {
        const char* what;
        Sizes sizes;
        ViewSize view;
        std::optional<int64_t> expected;
    };
    // The last number of a view is the largest side that may be displayed. For 1400 x 1000 the
    // scale is min(1400 / 60000, 1000 / 40000), giving 1400 x 933: level 5 covers that, level 6
    // with 938 x 625 does not. In the label row, 1600 x 1600 would cover the view with fewer
    // pixels than 3750 x 2500, so the shape test is what rejects it. In the sparse row 15000
    // exceeds 4096, so the too small 938 x 625 is taken.
    const Case cases[] = {
        {"the fitted slide is 1400 x 933: 1875 x 1250", slide, {1400, 1000, 4096}, 5},
        {"a view of exactly a level's size takes that level", slide, {1875, 1250, 4096}, 5},
        {"a view one pixel larger each way takes the next finer level", slide, {1876, 1251, 4096}, 4},
        {"levels in any order", {{60000, 40000}, {938, 625}, {3750, 2500}, {1875, 1250}}, {1400, 1000, 4096}, 3},
        // Aperio keeps a label and a macro photograph among the levels: other shapes are no reductions.
        {"a label and a macro are skipped",
         {{60000, 40000}, {15000, 10000}, {3750, 2500}, {1600, 1600}, {2200, 700}}, {1400, 1000, 4096}, 2},
        {"sparse levels: the finest within the display size",
         {{60000, 40000}, {15000, 10000}, {938, 625}}, {1400, 1000, 4096}, 2},
        {"nothing within the display size: the loader's own plane",
         {{60000, 40000}, {15000, 10000}}, {1400, 1000, 4096}, std::nullopt},
        {"level 0 within the display size: shown whole as before",
         {{4000, 3000}, {1000, 750}}, {800, 600, 4096}, std::nullopt},
        {"one level", {{60000, 40000}}, {1400, 1000, 4096}, std::nullopt},
        {"no view", slide, {0, 0, 4096}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LevelSizes loader(c.sizes);
        EXPECT_EQ(shown_level(loader, c.view), c.expected);
        // Without a chosen level the slice would come from the loader's own plane, and this loader
        // has none to give.
        if (!c.expected) continue;
        const auto& [w, h] = c.sizes[static_cast<std::size_t>(*c.expected)];
        EXPECT_EQ(read_shown_slice(loader, c.expected, 0, 0, 0).shape(), (Shape{h, w}));
    }

    // A loader without levels is read as it always was.
    ArrayLoader flat(iota({2, 3}), {1, 1, 1, 2, 3});
    // The view is smaller than the image, so the empty answer comes from the missing pyramid
    // interface and not from the sizes.
    EXPECT_EQ(shown_level(flat, {1, 1, 1}), std::nullopt);
    EXPECT_EQ(read_shown_slice(flat, std::nullopt, 0, 0, 0).shape(), (Shape{2, 3}));
}

TEST(PictureLevel, CoarsestReductionWhoseLongSideStillCoversThePicture) {
    using Sizes = std::vector<std::pair<int64_t, int64_t>>;
    const Sizes slide = {{60000, 40000}, {15000, 10000}, {3750, 2500}, {1875, 1250}, {938, 625}};
    struct Case {
        const char* what;
        Sizes sizes;
        int64_t long_side;
        std::optional<int64_t> expected;
    };
    // Here just the long side counts and there is no upper display limit. For 1600 px, 1875 is
    // large enough and 938 is not, so index 3 is chosen. In the label row 1700 x 1700 and 2200 x
    // 700 are both long enough and smaller than 3750, but their shapes differ from level 0. Level
    // 0 itself is never reported as a level: the result is then empty.
    const Case cases[] = {
        {"a 1600 px preview: 1875 x 1250", slide, 1600, 3},
        {"exactly a level's long side takes that level", slide, 1875, 3},
        {"one pixel more takes the next finer level", slide, 1876, 2},
        {"a 512 px thumbnail: 938 x 625", slide, 512, 4},
        {"a label and a macro are skipped", {{60000, 40000}, {3750, 2500}, {2200, 700}, {1700, 1700}}, 1600, 1},
        {"only level 0 is large enough: the loader's own plane", {{4000, 3000}, {1000, 750}}, 1600, std::nullopt},
        {"level 0 no larger than the picture", {{1600, 1000}, {800, 500}}, 1600, std::nullopt},
        {"one level", {{60000, 40000}}, 1600, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LevelSizes loader(c.sizes);
        EXPECT_EQ(picture_level(loader, c.long_side), c.expected);
        if (!c.expected) continue;
        const auto& [w, h] = c.sizes[static_cast<std::size_t>(*c.expected)];
        // This call takes the wanted long side instead of a level, so it also checks that reading
        // makes the same choice as picture_level.
        EXPECT_EQ(read_picture_slice(loader, c.long_side, 0, 0, 0).shape(), (Shape{h, w}));
    }
    ArrayLoader flat(iota({2, 3}), {1, 1, 1, 2, 3});
    EXPECT_EQ(picture_level(flat, 1), std::nullopt);
    EXPECT_EQ(read_picture_slice(flat, 1, 0, 0, 0).shape(), (Shape{2, 3}));
}
