// Resampling of 8-bit display images: identity, flat fields, shape, the filters' character and
// agreement with Pillow on a downscale.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "core/resample.h"
#include "fixtures/test_support.h"

namespace lumenfield {
namespace {

// Samples are filled from their flat index, so rows, columns and colour samples differ and a
// swapped axis shows up. With c = 0 the array stays two-dimensional; otherwise c becomes a third
// axis. Sample 7 is 7 * 37 + 1 = 260, stored as 4.
NdArray ramp(int64_t h, int64_t w, int64_t c = 0) {
    Shape shape = {h, w};
    if (c > 0) shape.push_back(c);
    NdArray a = NdArray::zeros(DType::u8, shape);
    uint8_t* p = a.ptr<uint8_t>();
    for (int64_t i = 0; i < a.size(); ++i) p[i] = static_cast<uint8_t>((i * 37 + i / 7) % 256);
    return a;
}

// The input shape is in array order (rows, columns, samples) but the output size is width first:
// {100, 80} with 33, 41 must come out as (41, 33).
struct Case {
    const char* name;
    Shape in;
    int64_t out_w, out_h;
};

class ResampleShapes : public ::testing::TestWithParam<std::tuple<Case, ResampleFilter>> {};

TEST_P(ResampleShapes, FlatFieldStaysFlatAndShapeIsExact) {
    const auto& [c, filter] = GetParam();
    NdArray flat = NdArray::zeros(DType::u8, c.in);
    std::memset(flat.data(), 200, flat.nbytes());
    const NdArray out = resample_u8(flat, c.out_w, c.out_h, filter);
    ASSERT_EQ(out.dim(0), c.out_h);
    ASSERT_EQ(out.dim(1), c.out_w);
    ASSERT_EQ(out.ndim(), static_cast<int>(c.in.size()));
    // Exact equality demands that the weights behind an output pixel still add up to one after
    // rounding, at the borders as well as inside.
    for (int64_t i = 0; i < out.size(); ++i) ASSERT_EQ(out.ptr<uint8_t>()[i], 200) << c.name << " at " << i;
}

// Five cases times two filters. gtest wants unique names made of letters, digits and underscores,
// hence the filter suffix.
INSTANTIATE_TEST_SUITE_P(
    Table, ResampleShapes,
    ::testing::Combine(::testing::Values(Case{"grey shrink", {100, 80}, 33, 41}, Case{"grey grow", {5, 7}, 20, 11},
                                         Case{"rgb shrink", {64, 64, 3}, 17, 9}, Case{"one row", {1, 50}, 10, 1},
                                         Case{"to one pixel", {9, 9}, 1, 1}),
                       ::testing::Values(ResampleFilter::lanczos, ResampleFilter::bilinear)),
    [](const auto& info) {
        const bool lanczos = std::get<1>(info.param) == ResampleFilter::lanczos;
        return test::param_name(std::get<0>(info.param).name) + (lanczos ? "_lanczos" : "_bilinear");
    });

TEST(Resample, SameSizeIsACopyOfTheSamples) {
    const NdArray src = ramp(13, 17, 3);
    EXPECT_TRUE(resample_u8(src, 17, 13, ResampleFilter::lanczos).same_values(src));
}

TEST(Resample, RefusesOtherTypesRanksAndSizes) {
    // One refusal each for the sample type, the rank and a zero output width.
    EXPECT_THROW(resample_u8(NdArray::zeros(DType::u16, {4, 4}), 2, 2, ResampleFilter::lanczos), std::invalid_argument);
    EXPECT_THROW(resample_u8(NdArray::zeros(DType::u8, {4}), 2, 2, ResampleFilter::lanczos), std::invalid_argument);
    EXPECT_THROW(resample_u8(NdArray::zeros(DType::u8, {4, 4}), 0, 2, ResampleFilter::bilinear), std::invalid_argument);
}

TEST(Resample, HalvingAveragesNeighbours) {
    // Columns alternate 0 and 200: halving with the widened filter gives a mid grey, never the
    // aliased 0 or 200 that plain skipping would give.
    NdArray stripes = NdArray::zeros(DType::u8, {8, 64});
    for (int64_t y = 0; y < 8; ++y)
        for (int64_t x = 0; x < 64; ++x) stripes.ptr<uint8_t>()[y * 64 + x] = x % 2 ? 200 : 0;
    for (ResampleFilter f : {ResampleFilter::lanczos, ResampleFilter::bilinear}) {
        const NdArray out = resample_u8(stripes, 32, 8, f);
        // Row 4 can stand for the others, since the rows are alike and the height stays 8. Four
        // columns at each end are skipped because a filter window there can reach past the image.
        for (int64_t x = 4; x < 28; ++x) EXPECT_NEAR(out.at<uint8_t>({4, x}), 100, 3) << x;
    }
}

TEST(Resample, MatchesPillowOnADownscale) {
    if (!test::have_program("/usr/bin/python3")) LUMENFIELD_MISSING_PEER("no python3");
    test::TempDir dir;
    const NdArray src = ramp(120, 90, 3);
    const auto in_path = dir.path() / "in.raw";
    const auto out_path = dir.path() / "out.raw";
    {
        // The inner block closes the stream, so the bytes are on disk before Python opens the
        // file.
        std::ofstream f(in_path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(src.data()), static_cast<std::streamsize>(src.nbytes()));
    }
    for (auto [filter, name] : {std::pair{ResampleFilter::lanczos, "LANCZOS"}, std::pair{ResampleFilter::bilinear, "BILINEAR"}}) {
        // Raw files carry no size, so the script repeats it width first: ramp(120, 90, 3) is 90 x
        // 120 to Pillow. Each round overwrites out.raw.
        test::run_python("from PIL import Image\n"
                         "im = Image.frombytes('RGB', (90, 120), open(r'" + in_path.string() + "', 'rb').read())\n"
                         "open(r'" + out_path.string() + "', 'wb').write(im.resize((37, 51), Image." + name + ").tobytes())\n");
        std::ifstream f(out_path, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        std::vector<char> expected((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const NdArray out = resample_u8(src, 37, 51, filter);
        ASSERT_EQ(expected.size(), out.nbytes());
        int worst = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Plain char may be signed: without the uint8_t cast a byte of 200 could read as -56
            // and look 256 levels off.
            worst = std::max(worst, std::abs(int(static_cast<uint8_t>(expected[i])) - int(out.ptr<uint8_t>()[i])));
        }
        EXPECT_LE(worst, 2) << name;
    }
}

}  // namespace
}  // namespace lumenfield
