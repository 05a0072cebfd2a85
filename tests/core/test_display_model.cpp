// The display model: composites against the reference formula sample by sample, automatic limits
// against numpy, the documented stretch kept for untouched channels, and the helpers of the
// read-out, the scale bar and the command line.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "core/display_conversion.h"
#include "core/display_model.h"
#include "fixtures/test_support.h"

namespace lumenfield {
namespace {

// Checks how channels are turned into a picture: render_layers() against reference_pixel(), which
// works out one pixel in double precision, and against the plain 8-bit stretch for a channel whose
// display was left at its defaults. A layer is a plane with its display settings: limits, gamma,
// inversion and colour table. The second argument of render_layers() bounds the output size, so
// 4096 leaves these planes unreduced and smaller values bring in pre-sampling and resampling. The
// remaining tests cover limits, histogram, read-out, scale bar, channel names, playback and the
// parsing of channel specs.
template <typename T>
NdArray random_plane(Shape shape, double lo, double hi, uint32_t seed) {
    NdArray a = NdArray::empty(dtype_of<T>(), std::move(shape));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(lo, hi);
    for (int64_t i = 0; i < a.size(); ++i) a.ptr<T>()[i] = static_cast<T>(d(rng));
    return a;
}

// The formula: per channel clip((v - min) / (max - min)), inverted when asked, ^(1 / gamma), x 255,
// through the colour table; the channels added and clipped.
std::array<double, 3> reference_pixel(const std::vector<DisplayLayer>& layers, int64_t y, int64_t x) {
    std::array<double, 3> sum{0, 0, 0};
    for (const DisplayLayer& layer : layers) {
        // sample_values() takes x before y, the reverse of this function. Outside the plane it
        // returns an empty list, and at(0) would then throw.
        const double v = sample_values(layer.plane, x, y).at(0);
        // Needs limits that are set and differ: an unset optional must not be dereferenced, and
        // equal limits would divide by zero.
        const DisplayLimits lim = *layer.display.limits;
        double t = std::clamp((v - lim.min) / (lim.max - lim.min), 0.0, 1.0);
        // Inversion comes before gamma, and the order matters: with gamma 2, t = 0.25 becomes 0.75
        // and then 0.87, while the other order would give 0.5.
        if (layer.display.invert) t = 1.0 - t;
        t = std::pow(t, 1.0 / layer.display.gamma);
        // The level is cut to a whole number before the table is read: 1550 within 100 to 3000 is
        // t = 0.5, or 127.5, and takes entry 127.
        const auto rgb = colour_table_rgb(layer.display.colour, static_cast<int>(t * 255.0));
        for (int k = 0; k < 3; ++k) sum[k] += rgb[k];
    }
    // Clipped after all layers are added, so the order of the layers does not change the result.
    for (double& s : sum) s = std::min(255.0, s);
    return sum;
}

TEST(DisplayModel, CompositeMatchesTheFormulaWithinOne) {
    // Wide enough for the rows to go in several blocks, the last one short.
    const Shape shape = {131, 700};
    // The three layers differ in sample type as well as in gamma and inversion, so one picture
    // covers several combinations at once.
    std::vector<DisplayLayer> layers(3);
    layers[0].plane = random_plane<uint16_t>(shape, 0, 4095, 1);
    layers[0].display = {DisplayLimits{100, 3000}, 1.0, false, ColourTable::red};
    layers[1].plane = random_plane<float>(shape, -1, 1, 2);
    layers[1].display = {DisplayLimits{-0.5, 0.8}, 2.2, false, ColourTable::green};
    layers[2].plane = random_plane<uint8_t>(shape, 0, 255, 3);
    layers[2].display = {DisplayLimits{10, 200}, 0.6, true, ColourTable::cyan};
    const RenderedDisplay out = render_layers(layers, 4096, ResampleFilter::bilinear);
    ASSERT_EQ(out.pixels.shape(), (Shape{131, 700, 3}));
    // Keeps the largest difference and checks it once, which avoids a message for each differing
    // sample.
    int worst = 0;
    for (int64_t y = 0; y < shape[0]; ++y)
        for (int64_t x = 0; x < shape[1]; ++x) {
            const auto want = reference_pixel(layers, y, x);
            for (int k = 0; k < 3; ++k) {
                const int got = out.pixels.ptr<uint8_t>()[(y * shape[1] + x) * 3 + k];
                // The reference is cut to a whole number like the output. The bound of one level
                // leaves room for rounding in the faster calculation.
                worst = std::max(worst, std::abs(got - static_cast<int>(want[k])));
            }
        }
    EXPECT_LE(worst, 1);

    // One channel through the perceptual table is the table's colour of its level.
    std::vector<DisplayLayer> single = {layers[0]};
    single[0].display.colour = ColourTable::inferno;
    const RenderedDisplay inferno = render_layers(single, 4096, ResampleFilter::bilinear);
    const auto want = reference_pixel(single, 5, 7);
    // Row 5, column 7: the samples are packed, three per pixel and 700 pixels per row.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(inferno.pixels.ptr<uint8_t>()[(5 * 700 + 7) * 3 + k], want[k], 1);
}

TEST(DisplayModel, ReducedCompositeAddsEachChannelsReducedLevels) {
    // Each channel reduced on its own as a grey picture, then coloured and added by hand.
    std::vector<DisplayLayer> layers = {{random_plane<uint16_t>({300, 220}, 0, 5000, 12), {}},
                                        {random_plane<uint16_t>({300, 220}, 0, 5000, 13), {}}};
    layers[0].display = {DisplayLimits{0, 2500}, 1.0, false, ColourTable::yellow};
    layers[1].display = {DisplayLimits{100, 4000}, 1.0, false, ColourTable::inferno};
    const RenderedDisplay out = render_layers(layers, 100, ResampleFilter::bilinear);
    // Rows and columns have their own step: 300 rows by 3 leave 100, 220 columns by 2 leave 110.
    // Fitting 110 into 100 then takes the rows to 90.9, cut to 90. The proportions of the plane
    // are not kept in the pixel size.
    ASSERT_EQ(out.pixels.shape(), (Shape{90, 100, 3}));  // pre-sampled by 3 and 2, then resampled
    std::vector<NdArray> grey;
    // Taken by value, so that switching the colour to grey leaves the original layers alone.
    for (DisplayLayer layer : layers) {
        layer.display.colour = ColourTable::grey;
        // A single grey layer comes out with one byte per pixel, and that byte is the level that
        // goes into the colour table below.
        grey.push_back(render_layers({layer}, 100, ResampleFilter::bilinear).pixels);
    }
    // Equality is exact here, unlike in the formula test: colours are looked up after each channel
    // has been reduced. Colouring first and reducing afterwards would give other values. ASSERT
    // ends the loop at the first difference out of 27000 samples.
    for (int64_t i = 0; i < 90 * 100; ++i) {
        const auto a = colour_table_rgb(ColourTable::yellow, grey[0].ptr<uint8_t>()[i]);
        const auto b = colour_table_rgb(ColourTable::inferno, grey[1].ptr<uint8_t>()[i]);
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(out.pixels.ptr<uint8_t>()[i * 3 + k], std::min(255, a[k] + b[k])) << i << " " << k;
    }
}

TEST(DisplayModel, Uint16LevelsEqualTheSameValuesAsFloats) {
    // Every uint16 value, shown through the integer paths (the fast one for gamma 1, the table
    // otherwise) and as float32 through the per-sample formula: the same levels, limits whole or
    // not, inside the type's range or beyond it.
    NdArray ramp = NdArray::empty(DType::u16, {256, 256});
    NdArray ramp_f = NdArray::empty(DType::f32, {256, 256});
    // The index is the value, so 256 x 256 samples hold each uint16 value once. A float represents
    // whole numbers up to 2^24 exactly, which makes the two planes equal.
    for (int64_t i = 0; i < 65536; ++i) {
        ramp.ptr<uint16_t>()[i] = static_cast<uint16_t>(i);
        ramp_f.ptr<float>()[i] = static_cast<float>(i);
    }
    // The less usual limits test the integer paths at their edges. With 70000 to 80000 the whole
    // type lies below the minimum and shows as 0; with -1e8 to 1e8 the formula gives 127.5 to
    // 127.6, so all samples share level 127.
    const DisplayLimits cases[] = {{0, 65535},       {100, 300},   {100, 3000},    {0.1, 4095.7}, {17.25, 60000.5},
                                   {-500.5, 1200.3}, {-1e8, 1e8},  {60000, 90000}, {65535, 70000}, {70000, 80000},
                                   {1000, 1200},     {1, 65534.9}, {2.5, 32769.5}};
    for (const DisplayLimits& limits : cases) {
        // 1.0 and 0.5 select the two integer paths. For 0.5 the exponent is 2, so t is squared.
        for (double gamma : {1.0, 0.5}) {
            ChannelDisplay display{limits, gamma, false, ColourTable::grey};
            const RenderedDisplay a = render_layers({DisplayLayer{ramp, display}}, 4096, ResampleFilter::bilinear);
            const RenderedDisplay b = render_layers({DisplayLayer{ramp_f, display}}, 4096, ResampleFilter::bilinear);
            for (int64_t i = 0; i < 65536; ++i)
                ASSERT_EQ(a.pixels.ptr<uint8_t>()[i], b.pixels.ptr<uint8_t>()[i])
                    << "value " << i << " limits " << limits.min << ".." << limits.max << " gamma " << gamma;
        }
    }
}

TEST(DisplayModel, UntouchedChannelIsTheDocumentedStretch) {
    for (const NdArray& plane : {random_plane<uint16_t>({300, 200}, 100, 300, 4), random_plane<float>({64, 80}, -3, 9, 5),
                                 random_plane<uint16_t>({90, 70, 3}, 0, 65535, 6)}) {
        const NdArray want = to_uint8_display(plane);
        // The empty braces leave the limits unset, and that is what marks a channel as untouched.
        const RenderedDisplay got = render_layers({DisplayLayer{plane, {}}}, 4096, ResampleFilter::lanczos);
        // Has to stop the test on a mismatch, because memcmp reads want.nbytes() bytes from both
        // pictures.
        ASSERT_EQ(got.pixels.shape(), want.shape());
        EXPECT_EQ(0, std::memcmp(got.pixels.data(), want.data(), want.nbytes()));
        // Limits set to the plane's own range give the same picture through the model's path.
        ChannelDisplay explicit_limits;
        explicit_limits.limits = documented_limits(plane);
        // For the three-channel plane a red table is set on purpose: the picture must not change.
        explicit_limits.colour = plane.ndim() == 3 ? ColourTable::red : ColourTable::grey;  // colour images keep theirs
        const RenderedDisplay same = render_layers({DisplayLayer{plane, explicit_limits}}, 4096, ResampleFilter::lanczos);
        EXPECT_EQ(0, std::memcmp(same.pixels.data(), want.data(), want.nbytes()));
    }
    // Reduced planes too: same size and scales as the plain pipeline.
    const NdArray big = random_plane<uint16_t>({700, 500}, 0, 4000, 7);
    const RenderedDisplay reduced = render_layers({DisplayLayer{big, {}}}, 256, ResampleFilter::bilinear);
    // The plan supplies the expected size and scale, so this checks that both pipelines reduce
    // alike, not that the numbers themselves are right. One untouched grey channel gives a picture
    // of two dimensions.
    const DisplayPlan plan = plan_display(big, 256);
    EXPECT_EQ(reduced.pixels.shape(), (Shape{plan.height, plan.width}));
    EXPECT_DOUBLE_EQ(reduced.scale_x, plan.scale_x);
}

// numpy interpolates between sorted samples: 123 x 77 is 9471 samples, so the 0.1 percentile lies
// at index 9.47, between two of them. Small planes are covered too, such as 17 x 3, where the
// index is 0.05.
TEST(DisplayModel, AutoLimitsEqualNumpyPercentiles) {
    test::TempDir dir;
    struct Case {
        const char* dtype;
        NdArray plane;
    };
    // The type name has three uses: it names the raw file, tells numpy how to read it and labels a
    // failure.
    std::vector<Case> cases = {{"uint16", random_plane<uint16_t>({123, 77}, 0, 65535, 8)},
                               {"int16", random_plane<int16_t>({50, 41}, -3000, 3000, 9)},
                               {"float32", random_plane<float>({64, 33}, -5, 5, 10)},
                               {"uint8", random_plane<uint8_t>({17, 3}, 0, 255, 11)}};
    for (const Case& c : cases) {
        const auto path = dir / (std::string(c.dtype) + ".raw");
        // Writes the samples as they lie in memory, in native byte order, which is how fromfile
        // reads these types back.
        test::write_bytes(path, std::string(reinterpret_cast<const char*>(c.plane.data()), c.plane.nbytes()));
        std::string out;
        const int rc = test::run_command(test::system_python() + " -c \"import numpy as n; a=n.fromfile('" +
                                             path.string() + "', dtype='" + c.dtype +
                                             "'); print(repr(float(n.percentile(a, 0.1))), repr(float(n.percentile(a, 99.9))))\"",
                                         &out);
        if (rc != 0) LUMENFIELD_MISSING_PEER("numpy is not available");
        std::istringstream in(out);
        double lo = 0, hi = 0;
        in >> lo >> hi;
        const auto limits = auto_limits(c.plane);
        ASSERT_TRUE(limits.has_value());
        // The tolerance is relative for large values and absolute below 1: about 6.5e-5 for a
        // limit near 65000, and 1e-9 for one near 0.
        EXPECT_NEAR(limits->min, lo, 1e-9 * std::max(1.0, std::abs(lo))) << c.dtype;
        EXPECT_NEAR(limits->max, hi, 1e-9 * std::max(1.0, std::abs(hi))) << c.dtype;
    }
}

TEST(DisplayModel, AutoOnAConstantOrEmptyPlane) {
    NdArray constant = NdArray::empty(DType::u16, {20, 20});
    for (int64_t i = 0; i < constant.size(); ++i) constant.ptr<uint16_t>()[i] = 700;
    const auto limits = auto_limits(constant);
    ASSERT_TRUE(limits.has_value());
    // The maximum is raised by one so that the range is not zero. The value 700 then lies at the
    // minimum and shows as 0, whereas the plain stretch shows a positive constant as 255.
    EXPECT_EQ(*limits, (DisplayLimits{700, 701}));
    ChannelDisplay display;
    display.limits = limits;
    const RenderedDisplay out = render_layers({DisplayLayer{constant, display}}, 4096, ResampleFilter::bilinear);
    EXPECT_EQ(out.pixels.ptr<uint8_t>()[0], 0);  // a dark frame shows dark, not white

    NdArray nan = NdArray::empty(DType::f32, {4, 4});
    for (int64_t i = 0; i < nan.size(); ++i) nan.ptr<float>()[i] = std::nanf("");
    // Without a finite sample there are no limits to suggest, and the optional stays empty.
    EXPECT_FALSE(auto_limits(nan).has_value());
    // display still holds the limits 700 to 701 from above, so this checks that NaN is drawn as 0
    // when limits are set.
    const RenderedDisplay black = render_layers({DisplayLayer{nan, display}}, 4096, ResampleFilter::bilinear);
    EXPECT_EQ(black.pixels.ptr<uint8_t>()[0], 0);
}

// Refused are an empty list, planes of different width (4 and 5) and a gamma of 0, which would
// make the exponent 1 / gamma infinite.
TEST(DisplayModel, LayersMustAgree) {
    EXPECT_THROW(render_layers({}, 64, ResampleFilter::bilinear), std::invalid_argument);
    std::vector<DisplayLayer> mixed = {{random_plane<uint8_t>({4, 4}, 0, 9, 1), {}},
                                       {random_plane<uint8_t>({4, 5}, 0, 9, 1), {}}};
    EXPECT_THROW(render_layers(mixed, 64, ResampleFilter::bilinear), std::invalid_argument);
    std::vector<DisplayLayer> bad_gamma = {{random_plane<uint8_t>({4, 4}, 0, 9, 1), {}}};
    bad_gamma[0].display.gamma = 0.0;
    EXPECT_THROW(render_layers(bad_gamma, 64, ResampleFilter::bilinear), std::invalid_argument);
}

TEST(DisplayModel, HistogramCountsFiniteSamples) {
    NdArray plane = NdArray::empty(DType::f32, {1, 6});
    const float values[] = {0.f, 0.4f, 0.6f, 1.f, std::nanf(""), 5.f};
    std::memcpy(plane.data(), values, sizeof values);
    // Two bins over 0 to 1: 0 and 0.4 fall in the first; 0.6, 1 and also 5 in the second, since
    // values above the range count in the last bin. NaN is left out, so the counts add up to 5 of
    // 6 samples.
    EXPECT_EQ(sample_histogram(plane, {0, 1}, 2), (std::vector<uint64_t>{2, 3}));
}

TEST(DisplayModel, ReadoutReportsRawValues) {
    NdArray u16 = NdArray::empty(DType::u16, {3, 4});
    // Row 1, column 2 in rows of four, read back below as x 2, y 1. The other samples are not
    // given a value, so the test must not read them.
    u16.ptr<uint16_t>()[1 * 4 + 2] = 65000;
    NdArray f32 = NdArray::empty(DType::f32, {3, 4});
    f32.ptr<float>()[1 * 4 + 2] = -0.125f;
    NdArray rgb = NdArray::empty(DType::u8, {3, 4, 4});
    // Four channels holding 10, 20, 30 and 40; the read-out leaves out the fourth, the alpha.
    for (int k = 0; k < 4; ++k) rgb.ptr<uint8_t>()[(1 * 4 + 2) * 4 + k] = static_cast<uint8_t>(10 * (k + 1));
    EXPECT_EQ(sample_values(u16, 2, 1), (std::vector<double>{65000}));
    EXPECT_EQ(sample_values(rgb, 2, 1), (std::vector<double>{10, 20, 30}));
    // Columns run from 0 to 3, so x = 4 is just outside and gives an empty list, not an error.
    EXPECT_TRUE(sample_values(u16, 4, 0).empty());
    const OrderedJson calibration = {{"pixel_size_x_um", 0.5}, {"pixel_size_y_um", 0.25}};
    // The position in micrometres is the pixel index times the pixel size, with x and y on their
    // own: 2 * 0.5 = 1.00 and 1 * 0.25 = 0.25.
    EXPECT_EQ(pixel_readout_text(2, 1, calibration,
                                 {{"DAPI", sample_values(u16, 2, 1), DType::u16},
                                  {"FITC", sample_values(f32, 2, 1), DType::f32},
                                  {"RGB", sample_values(rgb, 2, 1), DType::u8}}),
              "x 2  y 1 px (1.00, 0.25 um)  |  DAPI: 65000  |  FITC: -0.125  |  RGB: 10, 20, 30");
    // With no calibration the micrometres are left out, and with no channels the separators are
    // too.
    EXPECT_EQ(pixel_readout_text(0, 0, OrderedJson(), {}), "x 0  y 0 px");
}

// The bar is the longest round length that fits: 0.5 um per pixel over 150 pixels is 75 um, so 50;
// 0.004 over 120 is 0.48, so 0.2; 20 over 150 is 3000, so 2000, labelled in millimetres. A length
// that fits exactly, 100 in 100, is taken.
TEST(DisplayModel, ScaleBarIsRound) {
    struct Case {
        double um_per_px, max_px, length_um;
        const char* label;
    };
    for (const Case& c : std::vector<Case>{{0.5, 150, 50, "50 um"},
                                           {0.01, 120, 1, "1 um"},
                                           {0.004, 120, 0.2, "0.2 um"},
                                           {20, 150, 2000, "2 mm"},
                                           {1, 100, 100, "100 um"}}) {
        const auto bar = choose_scale_bar(c.um_per_px, c.max_px);
        ASSERT_TRUE(bar.has_value());
        EXPECT_DOUBLE_EQ(bar->length_um, c.length_um);
        EXPECT_EQ(bar->label, c.label);
        EXPECT_LE(bar->length_px, c.max_px + 1e-9);
    }
    // With a pixel size of 0 no length can be worked out, so there is no bar.
    EXPECT_FALSE(choose_scale_bar(0.0, 100).has_value());
}

TEST(DisplayModel, ChannelNamesFromMetadata) {
    // The comma inside the parentheses must not split the first entry. The wavelengths after the
    // bracket or the slash are dropped from the names.
    MetadataRecord md = {{"acquisition", {{"Channels", "DAPI (Ex 353 nm, Em 465 nm), EGFP / Ex 488 nm"}}}};
    EXPECT_EQ(channel_names(md, 2), (std::vector<std::string>{"DAPI", "EGFP"}));
    // Two names for three channels cannot be matched up, so all three get numbered names, counted
    // from 1, and none of the names found is used.
    EXPECT_EQ(channel_names(md, 3), (std::vector<std::string>{"Channel 1", "Channel 2", "Channel 3"}));
}

// The arguments are the starting frame, the elapsed milliseconds, the frames per second and the
// number of frames. At 10 per second a frame lasts 100 ms, so 99 ms still shows the first. From
// frame 3, 350 ms is three whole steps: 3 + 3 = 6, which wraps to 1 among 5 frames.
TEST(DisplayModel, PlaybackSkipsFramesInsteadOfQueueing) {
    EXPECT_EQ(playback_frame(0, 0, 10, 5), 0);
    EXPECT_EQ(playback_frame(0, 99, 10, 5), 0);
    EXPECT_EQ(playback_frame(0, 100, 10, 5), 1);
    EXPECT_EQ(playback_frame(3, 350, 10, 5), 1);  // a slow read of 350 ms moves three frames on, looping
    // A rate of 0 stays on the starting frame however much time has passed.
    EXPECT_EQ(playback_frame(2, 1e9, 0, 5), 2);
}

TEST(DisplayModel, ChannelSpecs) {
    // In -5.5-300 the first minus is a sign and the second separates the limits. Colour names
    // ignore case.
    const ChannelSpec a = parse_channel_spec("1:Magenta:-5.5-300:gamma=2");
    EXPECT_EQ(a.channel, 1);
    EXPECT_EQ(a.display.colour, ColourTable::magenta);
    EXPECT_EQ(a.display.limits, (DisplayLimits{-5.5, 300}));
    EXPECT_EQ(a.display.gamma, 2.0);
    // auto sets a flag, since the limits can be worked out only once a plane is there. The
    // spelling gray is accepted for grey.
    const ChannelSpec b = parse_channel_spec("0:gray:auto:invert");
    EXPECT_TRUE(b.auto_limits);
    EXPECT_TRUE(b.display.invert);
    EXPECT_EQ(b.display.colour, ColourTable::grey);
    // In order: no colour, a channel that is not a number, an unknown colour, limits the wrong way
    // round, a gamma of 0, automatic and given limits together, and a negative channel.
    for (const char* bad : {"0", "x:red", "0:purple", "0:red:5-1", "0:red:gamma=0", "0:red:auto:1-2", "-1:red"})
        EXPECT_THROW(parse_channel_spec(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace lumenfield
