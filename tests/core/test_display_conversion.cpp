// The 8-bit stretch for display against a plain reference of the documented formula, read in place
// from strided views, and the row-by-row stretch-and-resample against the two steps one after
// the other (sizes large enough to split the work over threads too).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>

#include "core/display_conversion.h"
#include "core/resample.h"

namespace lumenfield {
namespace {

// Checks the 8-bit display conversion for exact equality with reference_u8(), a slow version in
// double precision. The planes listed in cases() go through to_uint8_display() in one test; in
// another they go through the combined stretch-and-resample, which must equal the reference
// followed by resample_u8(). Further tests cover 8-bit views and writing into a caller's buffer.
// Seeds are fixed, so cases() builds the same planes each time. random_plane() casts doubles to
// the sample type, so its range must fit that type.
template <typename T>
NdArray random_plane(Shape shape, double lo, double hi, uint32_t seed) {
    NdArray a = NdArray::empty(dtype_of<T>(), std::move(shape));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(lo, hi);
    for (int64_t i = 0; i < a.size(); ++i) a.ptr<T>()[i] = static_cast<T>(d(rng));
    return a;
}

// The formula sample by sample over a contiguous copy: one range over the finite samples, then
// whole part of (v - min) / (max - min) * 255; non-finite samples 0; constant planes 255 or 0.
NdArray reference_u8(const NdArray& plane) {
    // Puts the samples of a strided view in plain order, so that one flat index serves both input
    // and output.
    const NdArray c = plane.contiguous();
    NdArray out = NdArray::empty(DType::u8, c.shape());
    std::vector<double> v(static_cast<std::size_t>(c.size()));
    // The lambda is called with a value of the sample type, and decltype recovers that type for
    // ptr<T>().
    visit_dtype(c.dtype(), [&](auto tag) {
        using T = decltype(tag);
        for (int64_t i = 0; i < c.size(); ++i) {
            // Complex samples count by their real part. The branch has to be if constexpr, because
            // a complex value does not convert to double and the other branch would not compile.
            if constexpr (std::is_same_v<T, std::complex<float>>) v[i] = c.ptr<T>()[i].real();
            else v[i] = static_cast<double>(c.ptr<T>()[i]);
        }
    });
    // Starts as an empty range, +infinity to -infinity, which stays that way when no sample is
    // finite. Channels are not told apart: a colour plane has one range for all of them.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (double x : v)
        if (std::isfinite(x)) lo = std::min(lo, x), hi = std::max(hi, x);
    for (std::size_t i = 0; i < v.size(); ++i) {
        uint8_t r = 0;
        // hi below lo means no finite sample, and the picture is black. With hi equal to lo the
        // whole plane, non-finite samples included, becomes 255 if the value is positive and 0
        // otherwise. Else the result is cut, not rounded: in a range of 100 to 300 the value 101
        // gives 1.275 and shows as 1, and +infinity shows as 0.
        if (!(hi >= lo)) r = 0;
        else if (hi == lo) r = hi > 0 ? 255 : 0;
        else if (std::isfinite(v[i])) r = static_cast<uint8_t>(std::clamp((v[i] - lo) / (hi - lo) * 255.0, 0.0, 255.0));
        out.ptr<uint8_t>()[i] = r;
    }
    return out;
}

struct Case {
    const char* name;
    NdArray plane;
};

std::vector<Case> cases() {
    // The non-finite samples sit inside an otherwise ordinary plane: they must neither widen the
    // range nor disturb their neighbours.
    NdArray with_nonfinite = random_plane<float>({64, 48}, -2, 2, 3);
    with_nonfinite.ptr<float>()[5] = std::numeric_limits<float>::quiet_NaN();
    with_nonfinite.ptr<float>()[70] = std::numeric_limits<float>::infinity();
    with_nonfinite.ptr<float>()[71] = -std::numeric_limits<float>::infinity();
    NdArray all_nan = NdArray::empty(DType::f32, {4, 5});
    for (int i = 0; i < 20; ++i) all_nan.ptr<float>()[i] = std::numeric_limits<float>::quiet_NaN();
    // Ranges below 256 steps are stretched through the table (a fixed-point multiplier would have
    // to exceed 32 bits); wider ones through the multiplier.
    auto ramp_u16 = [](uint16_t lo, uint16_t hi) {
        NdArray a = NdArray::empty(DType::u16, {31, 97});
        // Steps of 7 scatter the values, so that neighbouring samples differ by more than one
        // level of the ramp.
        for (int64_t i = 0; i < a.size(); ++i) a.ptr<uint16_t>()[i] = static_cast<uint16_t>(lo + (i * 7) % (hi - lo + 1));
        a.ptr<uint16_t>()[0] = lo;
        // Sets the maximum by hand because the steps may miss it: for 1000 to 5094 the span is
        // 4095, a multiple of 7, and the remainders go no higher than 4088.
        a.ptr<uint16_t>()[1] = hi;
        return a;
    };
    // A positive constant, so the expected picture is 255 throughout.
    NdArray constant = NdArray::zeros(DType::u16, {9, 11});
    for (int i = 0; i < 99; ++i) constant.ptr<uint16_t>()[i] = 7;
    // The every_nth, slice and moveaxis entries are there for the strided layouts, the two large
    // ones for the work split over threads. Names appear in the failure messages, so keep them
    // distinct.
    return {
        {"uint16", random_plane<uint16_t>({57, 73}, 100, 60000, 1)},
        {"uint16, range without a fixed-point multiplier", ramp_u16(1000, 1093)},
        {"uint16, range with a fixed-point multiplier", ramp_u16(1000, 5094)},
        // 255 / 200 is a hair below 1.275, so a plain multiply would show the maximum as 254.
        {"uint16, maximum exactly at a whole step", ramp_u16(100, 300)},
        {"float32, maximum exactly at a whole step", ramp_u16(100, 300).astype(DType::f32)},
        {"uint16 pre-sampled", every_nth(random_plane<uint16_t>({150, 97}, 0, 65535, 2), 3, 3)},
        {"int16 negative", random_plane<int16_t>({31, 29}, -30000, 30000, 4)},
        {"int32", random_plane<int32_t>({31, 29}, -1e9, 1e9, 5)},
        {"uint64", random_plane<uint64_t>({17, 19}, 0, 1e18, 6)},
        {"float32", random_plane<float>({40, 30}, -1e3, 1e3, 7)},
        {"float64", random_plane<double>({40, 30}, 0, 1, 8)},
        {"float32 with NaN and infinities", with_nonfinite},
        {"float32 all NaN", all_nan},
        {"constant", constant},
        {"complex", random_plane<float>({8, 10}, 0, 9, 9).astype(DType::c64)},
        {"RGB uint16", random_plane<uint16_t>({19, 23, 3}, 0, 4000, 10)},
        {"RGBA uint16 without alpha", random_plane<uint16_t>({19, 23, 4}, 0, 4000, 11).slice(2, 0, 3)},
        {"channels first moved last", random_plane<float>({3, 17, 29}, -5, 5, 12).moveaxis(0, 2)},
        {"large uint16 (threads)", random_plane<uint16_t>({1500, 1400}, 0, 65535, 13)},
        {"large float32 pre-sampled (threads)", every_nth(random_plane<float>({2900, 2900}, -3, 3, 14), 2, 2)},
    };
}

TEST(DisplayConversion, MatchesTheFormulaOnEveryKindOfPlane) {
    for (const Case& c : cases()) {
        EXPECT_TRUE(to_uint8_display(c.plane).same_values(reference_u8(c.plane))) << c.name;
    }
}

// The range has to come from the whole plane before any row is resampled; a range taken from
// reduced samples would give other levels.
TEST(DisplayConversion, RowByRowResamplingEqualsTheTwoSteps) {
    for (const Case& c : cases()) {
        const NdArray u8 = reference_u8(c.plane);
        const int64_t h = c.plane.dim(0), w = c.plane.dim(1);
        // Covers reducing both sides, changing the height alone, enlarging, and a single pixel.
        // For the first case, 73 wide and 57 high, these are 36x19, 73x56, 78x115 and 1x1. The
        // max() keeps a side from becoming 0.
        const std::pair<int64_t, int64_t> sizes[] = {{std::max<int64_t>(1, w / 2), std::max<int64_t>(1, h / 3)},
                                                     {w, std::max<int64_t>(1, h - 1)},
                                                     {w + 5, h * 2 + 1},
                                                     {1, 1}};
        for (const auto& [nw, nh] : sizes) {
            for (ResampleFilter f : {ResampleFilter::lanczos, ResampleFilter::bilinear}) {
                const NdArray expected = resample_u8(u8, nw, nh, f);
                EXPECT_TRUE(to_uint8_display_resampled(c.plane, nw, nh, f).same_values(expected))
                    << c.name << " to " << nw << "x" << nh;
            }
        }
    }
}

TEST(DisplayConversion, StridedEightBitViewsResampleLikeTheirCopies) {
    const NdArray rgb = every_nth(random_plane<uint8_t>({300, 260, 3}, 0, 255, 15), 2, 2);
    const NdArray grey = every_nth(random_plane<uint8_t>({90, 70}, 0, 255, 16), 3, 3);
    for (const NdArray& view : {rgb, grey}) {
        for (ResampleFilter f : {ResampleFilter::lanczos, ResampleFilter::bilinear}) {
            EXPECT_TRUE(resample_u8(view, 41, 37, f).same_values(resample_u8(view.copy(), 41, 37, f)));
            // The expected side has no stretch: 8-bit planes are resampled with the values they
            // have. The random draws stay below 255, so the samples reach 254 at most and a
            // stretch to the full range would show up here.
            EXPECT_TRUE(to_uint8_display_resampled(view, 41, 37, f).same_values(resample_u8(view.copy(), 41, 37, f)));
        }
    }
}

TEST(DisplayConversion, WritesIntoForeignRowsWithTheirOwnStride) {
    // Rows padded to a multiple of four bytes, as image scan lines are.
    const NdArray plane = random_plane<uint16_t>({13, 10, 3}, 0, 1000, 17);
    // Ten pixels of three bytes make 30, and the next multiple of four is 32, which leaves two
    // bytes of padding per row.
    const int64_t stride = 32;
    // The filler value makes a write into the padding visible.
    std::vector<uint8_t> buffer(static_cast<std::size_t>(13 * stride), 0xAB);
    to_uint8_display_into(plane, buffer.data(), stride);
    const NdArray expected = reference_u8(plane);
    for (int64_t y = 0; y < 13; ++y) {
        // The two sides advance differently: rows start 32 bytes apart in the buffer and 30 apart
        // in the packed reference.
        EXPECT_EQ(0, std::memcmp(buffer.data() + y * stride, expected.ptr<uint8_t>() + y * 30, 30)) << y;
        EXPECT_EQ(buffer[static_cast<std::size_t>(y * stride + 30)], 0xAB) << "padding kept, row " << y;
    }
    // A plane has two dimensions, or three with channels last; four are refused.
    EXPECT_THROW(to_uint8_display_into(NdArray::zeros(DType::u16, {2, 2, 2, 2}), buffer.data(), 8),
                 std::invalid_argument);
}

}  // namespace
}  // namespace lumenfield
