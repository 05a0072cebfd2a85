// The loader contract: the default plane rule and the ImageLoader facade (routing by extension is
// in test_format_routing.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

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
    ArrayLoader(NdArray a, Dimensions d) : BaseLoader("mem"), _array(std::move(a)), _dims(d) {}
    std::string class_name() const override { return "ArrayLoader"; }
    NdArray load_image() override { ++loads; return _array; }
    const MetadataRecord& get_metadata() override {
        if (!_metadata) _metadata = MetadataRecord::object();
        return *_metadata;
    }
    Dimensions get_dimensions() override { return _dims; }
    int loads = 0;

private:
    NdArray _array;
    Dimensions _dims;
};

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
    const Case cases[] = {
        {{1, 1, 4, 2, 2}, 0, 0, 3, 3},  // channels
        {{1, 4, 1, 2, 2}, 0, 2, 0, 2},  // focus planes
        {{4, 1, 1, 2, 2}, 1, 0, 0, 1},  // time points
        {{1, 4, 2, 2, 2}, 0, 3, 1, 1},  // no rule matches: indexed with c
    };
    for (const auto& k : cases) {
        ArrayLoader l(iota({4, 2, 2}), k.d);
        EXPECT_EQ(first(l.get_slice(k.t, k.z, k.c)), k.expected_index * 4);
    }
}

TEST(DefaultGetSlice, FourAndFiveAxes) {
    struct Case { Dimensions d; int64_t t, z, c; int64_t i, j; };
    const Case cases[] = {
        {{3, 3, 1, 2, 2}, 2, 1, 0, 2, 1},  // (t, z)
        {{1, 3, 3, 2, 2}, 0, 2, 1, 2, 1},  // (z, c)
        {{3, 1, 3, 2, 2}, 1, 0, 2, 1, 2},  // (t, c)
    };
    for (const auto& k : cases) {
        ArrayLoader l(iota({3, 3, 2, 2}), k.d);
        EXPECT_EQ(first(l.get_slice(k.t, k.z, k.c)), (k.i * 3 + k.j) * 4);
    }
    ArrayLoader five(iota({2, 3, 4, 2, 2}), {2, 3, 4, 2, 2});
    EXPECT_EQ(first(five.get_slice(1, 2, 3)), ((1 * 3 + 2) * 4 + 3) * 4);
}

TEST(DefaultGetSlice, MoreThanFiveAxesAreFolded) {
    // Length-1 axes go first; then the leading axes fold into one whose first entry is kept.
    ArrayLoader l(iota({1, 2, 1, 2, 3, 4, 2, 2}), {1, 3, 4, 2, 2});
    Plane p = l.get_slice(0, 2, 3);
    EXPECT_EQ(p.shape(), (Shape{2, 2}));
    EXPECT_EQ(first(p), (2 * 4 + 3) * 4);
}

TEST(DefaultGetSlice, RangeChecksComeBeforeAnyRead) {
    ArrayLoader l(iota({5, 2, 2}), {5, 1, 1, 2, 2});
    EXPECT_THROW_MSG(l.get_slice(5, 0, 0), std::invalid_argument, "Time index 5 out of range [0, 4]");
    EXPECT_THROW_MSG(l.get_slice(0, 1, 0), std::invalid_argument, "Z index 1 out of range [0, 0]");
    EXPECT_THROW_MSG(l.get_slice(0, 0, -1), std::invalid_argument, "Channel index -1 out of range [0, 0]");
    EXPECT_EQ(l.loads, 0);
    ArrayLoader one_d(iota({4}), {1, 1, 1, 1, 4});
    EXPECT_THROW_MSG(one_d.get_slice(), std::invalid_argument, "Unsupported image dimensionality: 1");
}

// ---------------------------------------------------------------------------------------------

TEST(ImageLoaderFacade, StateBeforeLoadAndErrorTranslation) {
    ImageLoader il("whatever.tif");
    EXPECT_FALSE(il.is_loaded());
    EXPECT_EQ(il.loader_name(), "");
    EXPECT_THROW_MSG(il.get_dimensions(), std::logic_error, "Image has not been loaded. Call load() first.");
    EXPECT_THROW_MSG(il.set_z_index(0), std::logic_error, "Image has not been loaded. Call load() first.");

    TempDir dir;
    const auto missing = (dir / "gone.tif").string();
    ImageLoader gone(missing);
    EXPECT_THROW_MSG(gone.load(), ImageLoadError, "Failed to load image: File not found: " + missing);
    lumenfield::test::write_bytes(dir / "a.xyz", "x");
    ImageLoader odd((dir / "a.xyz").string());
    EXPECT_THROW_PREFIX(odd.load(), UnsupportedFormatError, "Unsupported file format: .xyz");
}

TEST(ImageLoaderFacade, LoadedCorruptFileSurfacesOnFirstUse) {
    TempDir dir;
    const auto path = (dir / "broken.tif").string();
    lumenfield::test::write_bytes(path, "these bytes are not a TIFF file");
    ImageLoader il(path);
    il.load();
    EXPECT_TRUE(il.is_loaded());
    EXPECT_EQ(il.loader_name(), "TiffLoader");
    EXPECT_THROW(il.get_dimensions(), CorruptedFileError);
    il.close();
    EXPECT_FALSE(il.is_loaded());
    EXPECT_EQ(il.loader_name(), "");
}
