// SvsLoader against Aperio-shaped slides written at test time (tifffile + tiffcp JPEG slides,
// our own JPEG 2000 slides, damaged files), OpenSlide's reading of them, and the shared sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <map>
#include <sstream>

#include "core/errors.h"
#include "core/file_handler.h"
#include "fixtures/peak_memory.h"
#include "fixtures/svs_fixtures.h"
#include "fixtures/test_support.h"
#include "fixtures/tiff_fixtures.h"
#include "formats/codecs/jpeg2000_codec.h"
#include "formats/tiff/tiff_file.h"
#if LUMENFIELD_TEST_WITH_CZI
#include "fixtures/czi_writer.h"
#endif
#include "formats/svs_loader.h"

using namespace lumenfield;
using namespace lumenfield::test;

namespace {

using Levels = std::vector<SvsPyramidLevel>;
// Binary gigabytes, so a budget of 0.01 * GB is 10,737,418 bytes.
constexpr double GB = 1024.0 * 1024.0 * 1024.0;

// Sample by sample distance between two 8-bit images, on the 0 to 255 scale. The mean is taken
// over samples, not pixels, so an RGB pixel counts three times.
struct Diff {
    double mean = 0;
    int max = 0;
};

// Both arrays must hold 8-bit samples, because the bytes are read as uint8_t whatever the dtype. A
// shape mismatch records a failure and returns a mean of 1e9, so the caller's own EXPECT_LT on the
// mean fails too and the loop never runs past the shorter array.
Diff compare(const NdArray& a_in, const NdArray& b_in) {
    EXPECT_EQ(a_in.shape(), b_in.shape());
    if (a_in.shape() != b_in.shape()) return {1e9, 255};
    // The loop below uses one flat index for both arrays, which is only valid once strided views
    // have been packed into plain row order.
    const NdArray a = a_in.contiguous(), b = b_in.contiguous();
    const auto* pa = a.ptr<uint8_t>();
    const auto* pb = b.ptr<uint8_t>();
    Diff d;
    double sum = 0;
    for (int64_t i = 0; i < a.size(); ++i) {
        const int e = std::abs(static_cast<int>(pa[i]) - static_cast<int>(pb[i]));
        sum += e;
        d.max = std::max(d.max, e);
    }
    // Two empty arrays of equal shape give 0 instead of dividing by zero.
    d.mean = a.size() ? sum / static_cast<double>(a.size()) : 0;
    return d;
}

// "key: 'value'" lines of openslide-show-properties (single-line values only).
std::map<std::string, std::string> openslide_properties(const fs::path& path) {
    std::string out;
    // gtest's ASSERT macros need a void function, so a failing command is recorded with EXPECT and
    // parsing goes on with whatever was printed. The caller then stops at its check for the vendor
    // key.
    EXPECT_EQ(run_command("openslide-show-properties '" + path.string() + "' 2>/dev/null", &out), 0);
    std::map<std::string, std::string> props;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.find(": '");
        // Testing npos first keeps back() away from an empty line. A value that runs over several
        // lines has no closing quote on its first line and is skipped here.
        if (colon == std::string::npos || line.back() != '\'') continue;
        // The value starts 3 characters after the colon and loses its closing quote, hence the 4.
        // For "openslide.vendor: 'aperio'" the colon is at 16 and the line is 26 long, which gives
        // 6 characters from position 19.
        props[line.substr(0, colon)] = line.substr(colon + 3, line.size() - colon - 4);
    }
    return props;
}

// OpenSlide's level k as openslide_level{k}.npy in `dir`; returns the level count.
void openslide_read_levels(const fs::path& slide, const fs::path& dir) {
    // The script is put together by C++ while Python fills in %d and %s. read_region takes its
    // position in level 0 coordinates, and (0, 0) is the same corner at each level. It returns
    // RGBA, so convert('RGB') is needed to give arrays with the three samples our loader returns.
    // Associated images are saved beside the levels as openslide_{name}.npy.
    run_python("import numpy as np, openslide\n"
               "s = openslide.OpenSlide(r'" + slide.string() + "')\n"
               "for k, size in enumerate(s.level_dimensions):\n"
               "    np.save(r'" + (dir / "openslide_level").string() + "%d.npy' % k,\n"
               "            np.asarray(s.read_region((0, 0), k, size).convert('RGB')))\n"
               "for name, im in s.associated_images.items():\n"
               "    np.save(r'" + (dir / "openslide_").string() + "%s.npy' % name, np.asarray(im.convert('RGB')))\n");
}

// Levels of the tiled pages (OpenSlide's pyramid) among ours.
Levels tiled_levels(const fs::path& path, const Levels& ours) {
    // Opened separately from the loader, since the question of tiles or strips is put to the TIFF
    // pages themselves. The index of a level is its page number in the file, not its place in the
    // list, so it can be used directly on pages().
    TiffFile f(path.string());
    Levels out;
    for (const auto& l : ours)
        if (f.pages()[static_cast<std::size_t>(l.index)].is_tiled()) out.push_back(l);
    return out;
}

// The slide is described twice, by OpenSlide's command line tool and by our headers, and the two
// are compared as level count, level sizes and pixel size. A failed ASSERT in here leaves only
// this function, so the calling test carries on with its next statement.
void expect_agrees_with_openslide_properties(const fs::path& path, SvsLoader& loader) {
    const auto props = openslide_properties(path);
    ASSERT_EQ(props.count("openslide.vendor"), 1u) << "OpenSlide does not recognise " << path;
    EXPECT_EQ(props.at("openslide.vendor"), "aperio");
    const Levels tiled = tiled_levels(path, loader.get_pyramid_levels());
    // Must hold before the loop, which looks up one pair of properties for each of our levels.
    // With more levels than OpenSlide has, props.at would throw instead of reporting a plain
    // mismatch.
    ASSERT_EQ(std::to_string(tiled.size()), props.at("openslide.level-count"));
    // OpenSlide numbers its levels without gaps, while ours keep page numbers. Levels on pages 0
    // and 2 are therefore compared with level[0] and level[1].
    for (std::size_t k = 0; k < tiled.size(); ++k) {
        const std::string p = "openslide.level[" + std::to_string(k) + "].";
        EXPECT_EQ(std::to_string(tiled[k].width), props.at(p + "width")) << k;
        EXPECT_EQ(std::to_string(tiled[k].height), props.at(p + "height")) << k;
    }
    const auto& cal = loader.get_metadata().at("spatial_calibration");
    EXPECT_NEAR(cal.at("pixel_size_x_um").get<double>(), std::stod(props.at("openslide.mpp-x")), 1e-9);
    EXPECT_NEAR(cal.at("pixel_size_y_um").get<double>(), std::stod(props.at("openslide.mpp-y")), 1e-9);
}

}  // namespace

// ---- level selection -------------------------------------------------------------------------

TEST(SvsLevelSelection, FollowsBothPassesAndTheSmallestFallback) {
    // Each entry is page index, width and height. The list is deliberately not in order of size:
    // the small page 1 sits between the two largest, as a thumbnail does in a slide file, so the
    // choice cannot rely on file order alone.
    const Levels slide = {{0, 100000, 80000}, {1, 1024, 768}, {2, 25000, 20000},
                          {3, 6250, 5000},    {4, 3125, 2500}, {5, 600, 500}};
    // The cases pin an estimate of 7.5 bytes a pixel and a preferred side of at most 6000. With 4
    // GB, pages 0, 2 and 3 have a side above 6000, so page 4 is taken. With 0.01 GB, page 4 needs
    // 3125 * 2500 * 7.5 = 58,593,750 bytes and is too big, while page 1 needs 1024 * 768 * 7.5 =
    // 5,898,240 and fits. The 1024 x 1024 pair shows that the limit is inclusive: 7,864,320 bytes
    // fit a budget of exactly that size.
    struct Case {
        const char* name;
        Levels levels;
        double budget_bytes;
        int64_t expected;
    } cases[] = {
        {"4 GB: first pass skips the large pages", slide, 4 * GB, 4},
        {"0.01 GB: 3125 x 2500 needs 58.6 million bytes", slide, 0.01 * GB, 1},
        {"no page within 6000: the second pass", {{0, 8000, 8000}, {1, 7000, 7000}}, 1 * GB, 0},
        {"second pass goes on to a smaller page", {{0, 8000, 8000}, {1, 7000, 7000}}, 300e6, 1},
        {"nothing fits: the smallest page", slide, 1000, 5},
        {"equal smallest areas: the first in file order", {{0, 400, 100}, {1, 100, 400}, {2, 800, 800}}, 10, 0},
        {"equal areas keep file order", {{0, 2000, 1000}, {1, 1000, 2000}}, 4 * GB, 0},
        {"an estimate equal to the budget fits", {{0, 1024, 1024}, {1, 512, 512}}, 1024 * 1024 * 7.5, 0},
        {"one byte less does not", {{0, 1024, 1024}, {1, 512, 512}}, 1024 * 1024 * 7.5 - 1, 1},
        {"exactly 6000 on a side is allowed", {{0, 6000, 6000}, {1, 100, 100}}, 4 * GB, 0},
        {"an empty list gives 0", {}, 4 * GB, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(SvsLoader::choose_level(c.levels, c.budget_bytes), c.expected) << c.name;
}

// ---- JPEG slides written by tifffile + tiffcp ------------------------------------------------

class SvsJpegSlide : public ::testing::TestWithParam<bool> {
protected:
    // gtest does not run the test body after a skip or a fatal failure in SetUp, so the tests can
    // rely on dir and path being set. The parameter selects the colour storage of the slide: true
    // for RGB, false for YCbCr.
    void SetUp() override {
        if (!have_svs_tools()) LUMENFIELD_MISSING_PEER("tiffcp or python3-openslide missing");
        dir = jpeg_svs_fixture(GetParam());
        ASSERT_FALSE(dir.empty());
        path = dir / "slide.svs";
    }
    // The directory holds the slide together with the reference arrays that the tests load, both
    // OpenSlide's readings and the label's original pixels.
    fs::path dir, path;
};

TEST_P(SvsJpegSlide, LevelsAndCalibrationAgreeWithOpenSlide) {
    SvsLoader loader(path.string());
    // Levels are the slide's resolutions; the thumbnail, label and macro pages are associated images.
    const Levels expected = {{0, 2000, 1500}, {2, 500, 375}};
    // The second level has index 2 because page 1 is the thumbnail. Calls that take a level number
    // use the position in this list, so this one is asked for as level 1.
    EXPECT_EQ(loader.get_pyramid_levels(), expected);
    EXPECT_EQ(loader.get_level_count(), 2);
    // Each entry gives the name, the page index, the width and the height. Together with the two
    // levels these account for pages 0 to 4, so no page is reported twice.
    EXPECT_EQ(loader.get_associated_images(),
              (std::vector<SvsAssociatedImage>{{"thumbnail", 1, 250, 188}, {"label", 3, 200, 150}, {"macro", 4, 400, 120}}));
    EXPECT_EQ(loader.associated_image_names(), (std::vector<std::string>{"thumbnail", "label", "macro"}));
    expect_agrees_with_openslide_properties(path, loader);
}

TEST_P(SvsJpegSlide, DecodedLevelsMatchOpenSlide) {
    SvsLoader loader(path.string());
    struct Check {
        int64_t level;
        const char* reference;
    } checks[] = {{0, "openslide_level0.npy"}, {1, "openslide_level1.npy"}};
    for (const Check& c : checks) {
        // The mean may differ by less than one grey step because JPEG decoding is lossy and two
        // decoders may round differently. A swapped channel order or a shifted tile would be far
        // beyond that.
        const Diff d = compare(loader.get_slice(0, 0, 0, c.level), load_npy(dir / c.reference));
        EXPECT_LT(d.mean, 1.0) << "level " << c.level;
    }
    EXPECT_LT(compare(loader.read_associated_image("thumbnail"), load_npy(dir / "openslide_thumbnail.npy")).mean, 1.0);
    EXPECT_LT(compare(loader.read_associated_image("macro"), load_npy(dir / "openslide_macro.npy")).mean, 1.0);
    // The LZW label (predictor 2) is lossless.
    EXPECT_TRUE(same_plane(loader.read_associated_image("label"), load_npy(dir / "label.npy")));
    // A name that the slide does not list is the caller's mistake, so it raises invalid_argument
    // and not one of the file errors.
    EXPECT_THROW(loader.read_associated_image("overview"), std::invalid_argument);
    // The result does not depend on how many threads decode the tiles.
    SvsOptions one_thread;
    // Passed to a second loader on the same file, whose full level must equal the first loader's
    // sample for sample.
    one_thread.threads = 1;
    SvsLoader single(path.string(), one_thread);
    EXPECT_TRUE(same_plane(single.get_slice(0, 0, 0, 0), loader.get_slice(0, 0, 0, 0)));
}

TEST_P(SvsJpegSlide, HeaderOnlyAnswersAndLevelChoice) {
    SvsLoader loader(path.string());
    std::vector<std::pair<int, std::string>> progress;
    // The callback is attached after construction and still sees both opening steps, which shows
    // that the constructor does not open the file.
    loader.set_progress_callback([&](int p, const std::string& m) { progress.emplace_back(p, m); });
    // This has to be the first query on the loader, because it is the one that opens the file and
    // so produces the two progress messages compared next. Dimensions end in height and width, the
    // reverse of the order in the level list.
    EXPECT_EQ(loader.get_dimensions(), (Dimensions{1, 1, 1, 1500, 2000}));
    EXPECT_EQ(progress, (std::vector<std::pair<int, std::string>>{{10, "Opening SVS file..."}, {25, "SVS file opened"}}));
    EXPECT_EQ(loader.get_dimensions(1), (Dimensions{1, 1, 1, 375, 500}));
    EXPECT_EQ(loader.get_dimensions(99), (Dimensions{1, 1, 1, 375, 500}));  // clamped to the last
    EXPECT_EQ(loader.get_dimensions(-3), (Dimensions{1, 1, 1, 1500, 2000}));
    const SliceInfo info = loader.get_slice_info();
    EXPECT_EQ(info.shape, (Shape{1500, 2000, 3}));
    EXPECT_EQ(info.dtype, DType::u8);
    EXPECT_EQ(loader.get_slice_info(0, 0, 0, 1).shape, (Shape{375, 500, 3}));
    // The argument is a budget in GB and the result is a position in the level list, not a page
    // index, so the smaller level is reported as 1 although it lies on page 2.
    EXPECT_EQ(loader.get_recommended_level(4.0), 0);
    EXPECT_EQ(loader.get_recommended_level(0.01), 1);     // 22.5 million bytes do not fit 10.7
    // 1e-6 GB is about 1074 bytes, while even the 500 x 375 level is estimated at 500 * 375 * 7.5
    // = 1,406,250.
    EXPECT_EQ(loader.get_recommended_level(1e-6), 1);     // nothing fits: the smallest level
    // An empty level asks for the recommended one, just as leaving the argument out does in the
    // next line. Both expect full resolution, so the default budget has to cover the 22.5 million
    // bytes estimated for level 0.
    EXPECT_EQ(loader.get_slice_info(0, 0, 0, std::nullopt).shape, (Shape{1500, 2000, 3}));
    EXPECT_EQ(loader.get_slice().shape(), (Shape{1500, 2000, 3}));  // the recommended level
    EXPECT_EQ(loader.load_image(1).shape(), (Shape{375, 500, 3}));

    // Through the routing layer.
    auto routed = create_loader(path.string());
    // The path is all that create_loader is given, so this checks that a .svs file finds its way
    // to this loader.
    EXPECT_EQ(routed->class_name(), "SvsLoader");
    EXPECT_EQ(routed->get_dtype(), DType::u8);
}

TEST_P(SvsJpegSlide, MetadataRecord) {
    SvsLoader loader(path.string());
    const MetadataRecord& m = loader.get_metadata();
    EXPECT_EQ(m.at("format"), "SVS");
    EXPECT_EQ(m.at("file_path"), path.string());
    // The bytes C3 97 are the multiplication sign in UTF-8. The literal is split after each sign
    // because a hex escape takes in all hex digits that follow: written in one piece, \x97 and the
    // 1 behind it would be read as a single escape.
    EXPECT_EQ(m.at("dimensions_str"), "1\xC3\x97" "1\xC3\x97" "1\xC3\x97" "1500\xC3\x97" "2000");
    EXPECT_EQ(m.at("pyramid_levels"), 2);
    // Entry 1 of the list carries index 2, so the record keeps page numbers as well, and a reader
    // can tell the two numberings apart.
    EXPECT_EQ(m.at("pyramid_info")[1], (OrderedJson{{"index", 2}, {"width", 500}, {"height", 375}}));
    EXPECT_EQ(m.at("associated_images"), (OrderedJson{"thumbnail", "label", "macro"}));
    EXPECT_EQ(m.at("spatial_calibration").at("source"), "SVS Aperio MPP");
    EXPECT_DOUBLE_EQ(m.at("spatial_calibration").at("pixel_size_x_um").get<double>(), 0.2527);
    // The header holds "Q=90", so it gives no scanner name; the first Time field is the scan time.
    const OrderedJson acquisition = {{"Magnification", "20x"},
                                     {"Scanned", "01/02/20 10:11:12"},
                                     {"Stripe width", "2040"},
                                     {"ScanScope ID", "SS1234"},
                                     {"Scan origin", "(25.5, 23.25)"},
                                     {"Line camera skew", "-0.0004"},
                                     {"User", "tester"},
                                     {"Software", "Lumenfield fixture"}};
    EXPECT_EQ(m.at("acquisition"), acquisition);
    std::vector<std::string> keys;
    // Keys are collected in the record's own iteration order, so the comparison fixes their
    // sequence as well as their presence. A new metadata key has to be added to the list below at
    // its proper place.
    for (const auto& [k, v] : m.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"file_path", "format", "dimensions", "dimensions_str", "pyramid_levels",
                                              "pyramid_info", "associated_images", "spatial_calibration",
                                              "acquisition"}));
    // The record is fetched anew after closing, and the earlier reference m is not used again.
    loader.close();
    EXPECT_EQ(loader.get_metadata().at("pyramid_levels"), 2);  // opens again after close
}

TEST_P(SvsJpegSlide, RunningOutOfMemoryMovesToCoarserLevels) {
    // Level 0 (9 MB) is beyond the limit, level 1 (562 kB) is not.
    SvsOptions tight;
    // The limit applies to decoded bytes: 2000 * 1500 * 3 = 9,000,000 for level 0 and 500 * 375 *
    // 3 = 562,500 for level 1, so exactly one level passes.
    tight.tiff.max_decoded_bytes = 1'000'000;
    SvsLoader loader(path.string(), tight);
    // get_slice treats the level as a starting point. Level 0 is refused, and the shape shows that
    // level 1 was returned in its place without an error.
    EXPECT_EQ(loader.get_slice(0, 0, 0, 0).shape(), (Shape{375, 500, 3}));
    // Asked for a level by number, the loader gives that level or an error.
    EXPECT_THROW_MSG(loader.get_level_slice(0), ImageLoadError,
                     "Out of memory loading image. Tried 1 pyramid levels. The image is too large for available "
                     "memory. Try closing other applications.");
    EXPECT_EQ(loader.get_level_slice(1).shape(), (Shape{375, 500, 3}));
    // load_image does not step down either, and its message names the level that failed instead of
    // counting the attempts.
    EXPECT_THROW_MSG(loader.load_image(0), ImageLoadError,
                     "Failed to read image data from SVS file (level 0): Out of memory.\n\nThe image is too large "
                     "for available memory. Try closing other applications or use a lower resolution level.");

    SvsOptions none_fit;
    // Below the 562,500 bytes of the smallest level, so the search runs off the end of the list.
    none_fit.tiff.max_decoded_bytes = 1000;
    SvsLoader starved(path.string(), none_fit);
    EXPECT_THROW_MSG(starved.get_slice(0, 0, 0, 0), ImageLoadError,
                     "Out of memory loading image. Tried 2 pyramid levels. The image is too large for available "
                     "memory. Try closing other applications.");
    // Starting at level 1 leaves one level to try, against two from level 0. The search goes only
    // towards coarser levels and never back to a finer one.
    EXPECT_THROW_MSG(starved.get_slice(0, 0, 0, 1), ImageLoadError,
                     "Out of memory loading image. Tried 1 pyramid levels. The image is too large for available "
                     "memory. Try closing other applications.");
}

// The second argument turns the bool into a readable test name, so a failure shows which colour
// storage was in use.
INSTANTIATE_TEST_SUITE_P(Photometric, SvsJpegSlide, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "RGB" : "YCbCr"; });

// ---- JPEG 2000 slides written by our own writer --------------------------------------------

class SvsJpeg2000Slide : public ::testing::TestWithParam<uint16_t> {
protected:
    // The encoder is needed to write the slide at all, so every test of this fixture is skipped in
    // a build without OpenJPEG. The parameter is the TIFF compression number, 33003 for YCbCr or
    // 33005 for RGB.
    void SetUp() override {
        if (!codecs::jpeg2000_available()) GTEST_SKIP() << "built without OpenJPEG";
        path = tmp / "j2k.svs";
        slide = write_jpeg2000_svs(path, GetParam());
    }
    // gtest builds a new fixture object for each test, so each one writes its slide into a
    // directory of its own.
    TempDir tmp;
    fs::path path;
    // The pixels that went into the file. They serve as the reference, which lets decoding be
    // checked without OpenSlide.
    Jpeg2000Slide slide;
};

TEST_P(SvsJpeg2000Slide, DecodesLevelsAndAgreesWithOpenSlide) {
    SvsLoader loader(path.string());
    EXPECT_EQ(loader.get_pyramid_levels(), (Levels{{0, 600, 500}, {2, 150, 125}}));
    EXPECT_EQ(loader.associated_image_names(), (std::vector<std::string>{"thumbnail"}));
    const Plane level0 = loader.get_slice(0, 0, 0, 0);
    // The variable is named after page 2, but the loader is asked for list position 1, and the
    // matching source array is called level1.
    const Plane level2 = loader.get_slice(0, 0, 0, 1);
    if (GetParam() == 33005) {  // reversible RGB: lossless
        EXPECT_TRUE(same_plane(level0, slide.level0));
        EXPECT_TRUE(same_plane(level2, slide.level1));
    } else {  // YCbCr with halved chroma: only the colour conversion and subsampling lose
        EXPECT_LT(compare(level0, slide.level0).mean, 2.0);
        EXPECT_LT(compare(level2, slide.level1).mean, 2.0);
    }
    // Exact equality is expected for both compressions, even the one whose levels lose detail, so
    // the thumbnail must not pass through the lossy path.
    EXPECT_TRUE(same_plane(loader.read_associated_image("thumbnail"), slide.thumbnail));
    EXPECT_DOUBLE_EQ(loader.get_metadata().at("spatial_calibration").at("pixel_size_x_um").get<double>(), 0.2498);

    // Placed after the checks against the source pixels, so those still run on a machine without
    // OpenSlide.
    if (!have_svs_tools()) LUMENFIELD_MISSING_PEER("OpenSlide missing: no cross-check");
    expect_agrees_with_openslide_properties(path, loader);
    openslide_read_levels(path, tmp.path());
    EXPECT_LT(compare(level0, load_npy(tmp / "openslide_level0.npy")).mean, 1.0);
    EXPECT_LT(compare(level2, load_npy(tmp / "openslide_level1.npy")).mean, 1.0);
}

TEST_P(SvsJpeg2000Slide, MissingDecoderIsNamed) {
    SvsOptions without_decoder;
    // Switches the decoder off at run time. The slide could only be written with OpenJPEG present,
    // so this is how the message of a build without it can be tested.
    without_decoder.jpeg2000_decoder = false;
    SvsLoader loader(path.string(), without_decoder);
    const std::string message = "Failed to read image data from SVS file (level 0): compression " +
                                std::to_string(GetParam()) +
                                " (JPEG 2000) needs a JPEG 2000 decoder\n\nThis SVS file uses JPEG 2000 compression, "
                                "and this build of the program has no JPEG 2000 decoder (OpenJPEG) to read it.";
    EXPECT_THROW_MSG(loader.load_image(0), ImageLoadError, message);
    // The text is the same as from load_image and still speaks of level 0. A missing decoder would
    // fail on a coarser level as well, so get_slice reports it at once and does not step down as
    // it does for lack of memory.
    EXPECT_THROW_MSG(loader.get_slice(0, 0, 0, 0), ImageLoadError, message);
    EXPECT_EQ(loader.get_slice_info().shape, (Shape{500, 600, 3}));  // headers need no decoder
    // The thumbnail reads with the decoder off, so the option affects only the pages stored as
    // JPEG 2000.
    EXPECT_TRUE(same_plane(loader.read_associated_image("thumbnail"), slide.thumbnail));
}

INSTANTIATE_TEST_SUITE_P(Compression, SvsJpeg2000Slide, ::testing::Values(uint16_t{33003}, uint16_t{33005}),
                         [](const auto& info) { return std::to_string(info.param); });

// ---- calibration and acquisition details -----------------------------------------------------

TEST(SvsMetadata, CalibrationAndAcquisitionFromDescriptionAndTags) {
    TempDir tmp;
    const NdArray pixels = synthetic_rgb(16, 16);
    struct Case {
        const char* name;
        std::string description;
        std::optional<uint16_t> unit;
        std::optional<std::pair<uint32_t, uint32_t>> xres, yres;
        std::string software;
        OrderedJson calibration;  // null: no key
        OrderedJson acquisition;  // null: no key
    };
    // A default JSON value is null, which in the cases below means that the key must be missing
    // from the record altogether, not present with an empty value.
    const OrderedJson none;
    // Builds the full expected record from the two sizes. The anisotropy flag is derived from
    // them, with differences up to 1e-9 counting as equal.
    auto cal = [](double x, double y, const char* source) {
        return OrderedJson{{"pixel_size_x_um", x}, {"pixel_size_y_um", y}, {"unit", "um"},
                           {"source", source},    {"is_anisotropic", std::abs(x - y) > 1e-9}};
    };
    // Resolution tags count pixels per unit, and the size is the unit in micrometres divided by
    // that count. At 40000 per centimetre a pixel is 10000 / 40000 = 0.25, and at 20000 it is 0.5.
    // For inches, 203200 / 2 = 101600 per inch gives 25400 / 101600 = 0.25, and the missing Y
    // value is taken from X. Field names match as whole words: XMPP = 5 is passed over for
    // MPP=0.5.
    const Case cases[] = {
        {"scanner, magnification and scan time",
         "Aperio Image Library 12.0|AppMag = 40|Date = 01/02/20|Time = 10:11:12", {}, {}, {}, "", none,
         {{"Scanner", "Aperio Image Library 12.0"}, {"Magnification", "40x"}, {"Scanned", "01/02/20 10:11:12"}}},
        {"ExposureTime is not Time", "Aperio|Date = 01/02/20|ExposureTime = 32", {}, {}, {}, "", none,
         {{"Scanner", "Aperio"}, {"Scanned", "01/02/20"}, {"Exposure", "32"}}},
        {"MPP field", "Aperio|MPP = 0.2527", {}, {}, {}, "", cal(0.2527, 0.2527, "SVS Aperio MPP"),
         {{"Scanner", "Aperio"}}},
        {"MPP only as a whole word", "Aperio|XMPP = 5|MPP=0.5|", {}, {}, {}, "", cal(0.5, 0.5, "SVS Aperio MPP"),
         {{"Scanner", "Aperio"}}},
        {"resolution unit none", "Aperio", uint16_t{1}, std::pair{40000u, 1u}, std::pair{40000u, 1u}, "", none,
         {{"Scanner", "Aperio"}}},
        {"centimetre resolution", "Aperio", uint16_t{3}, std::pair{40000u, 1u}, std::pair{20000u, 1u}, "",
         cal(0.25, 0.5, "SVS TIFF resolution"), {{"Scanner", "Aperio"}}},
        {"inch resolution, Y taken from X", "", uint16_t{2}, std::pair{203200u, 2u}, {}, "Scanner 2.0",
         cal(0.25, 0.25, "SVS TIFF resolution"), none},
        {"zero denominator gives no size", "", uint16_t{3}, std::pair{1u, 0u}, {}, "", none, none},
        {"header with a '=' is no scanner; Focussed before Focus; Left needs Top",
         "Aperio Image Library v11.2.1 \r\n46000x32914 (256x256) JPEG/RGB Q=30|Focus = 5|Focussed = Yes|Left = 1.5"
         "|Stain = H&E|ICC Profile = ScanScope v1|LineSkew = 0.1|Filtered = 3",
         {}, {}, {}, "Aperio 9", none,
         {{"Focus", "Yes"}, {"Stain", "H&E"}, {"ICC Profile", "ScanScope v1"}, {"Filtered", "3"},
          {"Line camera skew", "0.1"}, {"Software", "Aperio 9"}}},
        {"empty values are absent", "Aperio|AppMag = |User = x", {}, {}, {}, "", none,
         {{"Scanner", "Aperio"}, {"User", "x"}}},
    };
    for (const Case& c : cases) {
        FixturePage page = uncompressed_tiled_page(pixels, 16, c.description);
        page.resolution_unit = c.unit;
        page.x_resolution = c.xres;
        page.y_resolution = c.yres;
        page.software = c.software;
        // Every case writes to the same path. That works because the loader is local to the loop
        // body and is gone before the next case replaces the file.
        const fs::path p = tmp / "meta.svs";
        write_tiff_pages(p, {page});
        SvsLoader loader(p.string());
        const MetadataRecord& m = loader.get_metadata();
        // Absence is tested with contains. The other branch reads through value() with a null
        // default, so a missing key shows up as a mismatch under the case's name instead of an
        // exception that would end the loop.
        if (c.calibration.is_null()) EXPECT_FALSE(m.contains("spatial_calibration")) << c.name;
        else EXPECT_EQ(m.value("spatial_calibration", OrderedJson()), c.calibration) << c.name;
        if (c.acquisition.is_null()) EXPECT_FALSE(m.contains("acquisition")) << c.name;
        else EXPECT_EQ(m.value("acquisition", OrderedJson()), c.acquisition) << c.name;
    }
}

// ---- plane shapes ------------------------------------------------------------------------------

TEST(SvsPlanes, FourSamplesAndSamplesFirstBecomeRgbPlanes) {
    TempDir tmp;
    const NdArray rgb = synthetic_rgb(40, 50);
    // RGBA, contiguous: the alpha sample is dropped.
    NdArray rgba = NdArray::empty(DType::u8, {40, 50, 4});
    // Copies three colour bytes into each group of four and sets alpha to 200. Since that is not
    // full opacity, a loader that blended with alpha instead of dropping it would change the
    // colours and fail the comparison.
    for (int64_t i = 0; i < 40 * 50; ++i) {
        std::memcpy(rgba.data() + i * 4, rgb.data() + i * 3, 3);
        rgba.data()[i * 4 + 3] = std::byte{200};
    }
    // Tiles of 32 do not divide 50 x 40 evenly, so the right and bottom tiles are only partly
    // covered by the image and have to be cropped.
    FixturePage four = uncompressed_tiled_page(rgba, 32);
    // RGB stored as three separate planes (samples first).
    FixturePage planar;
    planar.width = 50;
    planar.height = 40;
    // In TIFF, planar configuration 2 stores each sample in a plane of its own. With 40 rows to a
    // strip each plane is one strip, so the page has three strips of 50 * 40 = 2000 bytes in the
    // order R, G, B.
    planar.planar_config = 2;
    planar.rows_per_strip = 40;
    for (int s = 0; s < 3; ++s) {
        std::string plane;
        for (int64_t i = 0; i < 40 * 50; ++i) plane += static_cast<char>(rgb.data()[i * 3 + s]);
        planar.striles.push_back(plane);
    }
    for (const FixturePage& page : {four, planar}) {
        const fs::path p = tmp / "planes.svs";
        write_tiff_pages(p, {page});
        SvsLoader loader(p.string());
        // The slice info has to announce three samples for both layouts, the same shape that the
        // decoded plane then has.
        EXPECT_EQ(loader.get_slice_info().shape, (Shape{40, 50, 3}));
        EXPECT_TRUE(same_plane(loader.get_slice(), rgb));
    }
}

// ---- bad input ---------------------------------------------------------------------------------

TEST(SvsBadInput, DocumentedErrors) {
    TempDir tmp;
    const fs::path not_tiff = tmp / "not_tiff.svs";
    write_bytes(not_tiff, "this is no TIFF file");
    for (auto call : std::vector<std::function<void(SvsLoader&)>>{
             [](SvsLoader& l) { l.get_dimensions(); }, [](SvsLoader& l) { l.get_metadata(); },
             [](SvsLoader& l) { l.get_slice(); }, [](SvsLoader& l) { l.get_slice_info(); }}) {
        // A new loader for each call, so every method has to open the file itself and report the
        // failure, with no help from an earlier call.
        SvsLoader loader(not_tiff.string());
        EXPECT_THROW_PREFIX(call(loader), CorruptedFileError,
                            "SVS file contents are not valid TIFF data. The file may be corrupted or have the wrong "
                            "extension.\n\nnot a TIFF file");
    }

    const fs::path no_pages = tmp / "no_pages.svs";
    // A little-endian TIFF header whose offset to the first page is zero, so the file is a TIFF
    // without pages. The length of 8 is given explicitly because the literal contains zero bytes,
    // at which a plain C string would end.
    write_bytes(no_pages, std::string("II*\0\0\0\0\0", 8));
    EXPECT_THROW_MSG(SvsLoader(no_pages.string()).get_dimensions(), CorruptedFileError,
                     "SVS file structure is invalid or corrupted");

    const fs::path no_size = tmp / "no_size.svs";
    FixturePage unsized = uncompressed_tiled_page(synthetic_rgb(16, 16), 16);
    // The page is otherwise ordinary but gives no width or height, so it cannot count as a level.
    // Dimensions and slices report that directly, while the recommended level and the metadata put
    // their own context in front of the same message.
    unsized.write_size = false;
    write_tiff_pages(no_size, {unsized});
    {
        SvsLoader loader(no_size.string());
        EXPECT_THROW_MSG(loader.get_dimensions(), CorruptedFileError, "No valid pyramid levels found in SVS file");
        EXPECT_THROW_MSG(loader.get_recommended_level(), CorruptedFileError,
                         "Failed to get pyramid levels: No valid pyramid levels found in SVS file");
        EXPECT_THROW_MSG(loader.get_metadata(), CorruptedFileError,
                         "Failed to extract metadata from SVS file: No valid pyramid levels found in SVS file");
        EXPECT_THROW_MSG(loader.get_slice(), CorruptedFileError, "No valid pyramid levels found in SVS file");
    }

    const fs::path zero = tmp / "zero_size.svs";
    // Unlike the page without a size, this one states 0x0 and does enter the level list. The
    // failure therefore comes later, and each method words it from its own point of view.
    FixturePage empty;
    empty.width = 0;
    empty.height = 0;
    write_tiff_pages(zero, {empty});
    {
        SvsLoader loader(zero.string());
        EXPECT_THROW_MSG(loader.get_dimensions(), CorruptedFileError, "Invalid dimensions for pyramid level 0: 0x0");
        EXPECT_THROW_MSG(loader.get_metadata(), CorruptedFileError,
                         "Failed to extract metadata from SVS file: No valid pyramid level found with positive "
                         "dimensions");
        EXPECT_THROW_MSG(loader.load_image(), ImageLoadError, "Loaded image from level 0 is empty");
        EXPECT_THROW_MSG(loader.get_slice(), ImageLoadError, "Loaded image is empty or invalid");
    }

    // The last tile's bytes are cut off.
    const fs::path truncated = tmp / "truncated.svs";
    write_tiff_pages(truncated, {uncompressed_tiled_page(synthetic_rgb(64, 64), 32)});
    // A 64 x 64 page in tiles of 32 has tiles 0 to 3, each 32 * 32 * 3 = 3072 bytes. Losing the
    // last 100 bytes of the file damages only tile 3 and leaves the headers and the other tiles as
    // they were.
    fs::resize_file(truncated, fs::file_size(truncated) - 100);
    {
        SvsLoader loader(truncated.string());
        EXPECT_EQ(loader.get_dimensions(), (Dimensions{1, 1, 1, 64, 64}));  // headers are intact
        const std::string why =
            "Tile 3 of level 0 is damaged: its data lies beyond the end of the file (the file may be truncated)";
        EXPECT_THROW_MSG(loader.load_image(), DamagedTileError, why);
        EXPECT_THROW_MSG(loader.get_slice(), DamagedTileError, why);
        // The region starts at x = 40, y = 40, which lies inside tile 3. The next region covers
        // exactly tile 0, so it succeeds only if regions read no more tiles than they touch.
        EXPECT_THROW_MSG(loader.read_region(0, 40, 40, 8, 8), DamagedTileError, why);
        EXPECT_EQ(loader.read_region(0, 0, 0, 32, 32).shape(), (Shape{32, 32, 3}));  // tile 0 is whole
    }

    // A compression nobody knows.
    const fs::path unknown = tmp / "unknown.svs";
    FixturePage odd = uncompressed_tiled_page(synthetic_rgb(32, 32), 16);
    // The number only matters once pixels are decoded, so the slice info still answers. The two
    // reading methods then fail with different prefixes.
    odd.compression = 12345;
    write_tiff_pages(unknown, {odd});
    {
        SvsLoader loader(unknown.string());
        EXPECT_EQ(loader.get_slice_info().shape, (Shape{32, 32, 3}));
        EXPECT_THROW_PREFIX(loader.load_image(), ImageLoadError, "Failed to read image data from SVS file (level 0): ");
        EXPECT_THROW_PREFIX(loader.get_slice(), ImageLoadError, "Failed to extract slice from SVS file: ");
    }

    // Single plane only; explicit levels out of range.
    SvsLoader loader(unknown.string());
    // This file cannot be decoded, yet the error is about the index. The arguments must therefore
    // be checked before any pixel is read.
    EXPECT_THROW_MSG(loader.get_slice(1, 0, 0), std::invalid_argument, "SVS files are single time, single Z, single channel");
    EXPECT_THROW_MSG(loader.get_slice(0, 0, 1), std::invalid_argument, "SVS files are single time, single Z, single channel");
    EXPECT_THROW_MSG(loader.get_slice_info(0, 2, 0), std::invalid_argument, "SVS files are single time, single Z, single channel");
    // The file has one level. get_level_slice refuses a number beyond it, whereas get_dimensions
    // clamps such a number to the last level.
    EXPECT_THROW_MSG(loader.get_level_slice(1), std::invalid_argument, "Level 1 out of range [0, 0]");
}

TEST(SvsBadInput, DamagedJpeg2000TilesFailCleanly) {
    if (!codecs::jpeg2000_available()) GTEST_SKIP() << "built without OpenJPEG";
    TempDir tmp;
    // One page per kind of damage, each a single 240 x 240 tile.
    const NdArray pixels = synthetic_rgb(240, 240);
    const auto good = codecs::encode_jpeg2000(pixels);
    const std::string codestream(reinterpret_cast<const char*>(good.data()), good.size());
    // The position in this array becomes the page index and, as each page is a level here, also
    // the level number in the expected messages.
    const std::string damaged[] = {
        codestream.substr(0, codestream.size() / 2),             // cut short
        codestream.substr(0, 40),                                // header only
        "\xFF\x4F\xFF\x51 not a codestream",                     // a marker and nonsense
        std::string(5000, '\x7F'),                               // noise
        codestream.substr(0, codestream.size() - 2),             // no end-of-codestream marker
    };
    std::vector<FixturePage> pages;
    for (const std::string& bytes : damaged) {
        FixturePage page;
        page.width = page.height = 240;
        page.compression = 33005;
        page.tile_width = page.tile_length = 240;
        page.striles = {bytes};
        pages.push_back(page);
    }
    // JPEG tiles: noise, and a stream that ends after its start marker.
    for (const std::string& bytes : {std::string(3000, '\x7F'), std::string("\xFF\xD8\xFF", 3)}) {
        // A copy of the first page keeps the size and tile layout, so only the compression and the
        // data differ. The two JPEG pages become levels 5 and 6, behind the five JPEG 2000 pages.
        FixturePage page = pages.front();
        page.compression = 7;
        page.striles = {bytes};
        pages.push_back(page);
    }
    write_tiff_pages(tmp / "bad.svs", pages);
    SvsLoader loader((tmp / "bad.svs").string());
    // A damaged tile is an error naming its level and tile, on the plane and the region path alike.
    for (int64_t level : {0, 1, 2, 3, 5, 6}) {
        const std::string prefix = "Tile 0 of level " + std::to_string(level) + " is damaged: its " +
                                   (level < 5 ? "JPEG 2000" : "JPEG") + " data cannot be decoded\n";
        // Other levels follow in the list, yet the error names the level that was asked for.
        // Damage is reported and not hidden by moving to another level, as happens when memory
        // runs out.
        EXPECT_THROW_PREFIX(loader.get_slice(0, 0, 0, level), DamagedTileError, prefix);
        EXPECT_THROW_PREFIX(loader.read_region(level, 10, 10, 20, 20), DamagedTileError, prefix);
    }
    // A codestream without its end marker still holds every packet: OpenJPEG decodes it or says why.
    try {
        (void)loader.get_slice(0, 0, 0, 4);
    } catch (const DamagedTileError& e) {
        // Both outcomes pass, a decoded plane or this error, but the error has to name the right
        // place. Any other exception type is not caught here and fails the test.
        EXPECT_EQ(e.level(), 4);
        EXPECT_EQ(e.tile(), 0);
    }
}

// ---- crafted files: claims beyond what the file holds ---------------------------------------

// Peak resident memory grows by less than `limit` bytes while `body` runs.
void expect_small_peak(const std::function<void()>& body, int64_t limit = int64_t{64} << 20) {
    // The peak only ever rises, so without this reset an earlier, larger test would hide whatever
    // the body allocates.
    reset_peak_resident();
    const auto before = peak_resident_bytes();
    body();
    const auto after = peak_resident_bytes();
    // Where the peak cannot be measured the optionals are empty. The body has still run, so its
    // own expectations count and only the memory limit goes unchecked.
    if (before && after) {
        EXPECT_LT(*after - *before, limit) << "memory was allocated for what the file only claims";
    }
}

TEST(SvsCraftedFiles, PagesLargerThanTheirStoredTilesAreRefusedBeforeAllocating) {
    // 8192 x 8192 RGB (192 MiB) of JPEG, JPEG 2000 or Deflate tiles that all point nowhere.
    for (const uint16_t compression : {uint16_t{7}, uint16_t{33003}, uint16_t{33005}, uint16_t{34712}, uint16_t{8}}) {
        SCOPED_TRACE(compression);
        TempDir tmp;
        FixturePage sparse;
        sparse.width = sparse.height = 8192;
        sparse.compression = compression;
        sparse.tile_width = sparse.tile_length = 256;
        // 8192 / 256 = 32 tiles on each side, all with empty data. The page claims 8192 * 8192 * 3
        // = 201,326,592 bytes and stores none of them.
        sparse.striles.assign(32 * 32, std::string());
        write_tiff_pages(tmp / "sparse.svs", {sparse});
        SvsLoader loader((tmp / "sparse.svs").string());
        // The default limit of 64 MiB is a third of the claimed image, so allocating the output
        // before comparing the claim with the stored bytes would fail here even if the right error
        // followed.
        expect_small_peak([&] {
            EXPECT_THROW_MSG(loader.get_level_slice(0), ImageLoadError,
                             "Failed to extract slice from SVS file: page 0 claims 8192x8192 pixels but the file holds "
                             "only 0 bytes of its tiles (the file may be truncated or damaged)");
        });
    }
}

// Where samples lie comes from the page, not from its extents: grey plus alpha three rows tall
// is the grey sample, and RGB three rows tall stays RGB.
TEST(SvsCraftedFiles, SamplesFollowThePageLayout) {
    TempDir tmp;
    NdArray grey_alpha = NdArray::empty(DType::u8, {3, 50, 2});
    // The cast keeps the low 8 bits, so sample 37 is 259 - 256 = 3. Neighbouring samples always
    // differ, which means that taking alpha in place of grey cannot pass unnoticed.
    for (int64_t i = 0; i < grey_alpha.size(); ++i) grey_alpha.ptr<uint8_t>()[i] = static_cast<uint8_t>(i * 7);
    FixturePage page;
    page.width = 50;
    page.height = 3;
    page.samples_per_pixel = 2;
    page.photometric = 1;
    // The whole page is a single strip of 3 * 50 * 2 = 300 bytes, with grey and alpha alternating.
    page.striles = {std::string(reinterpret_cast<const char*>(grey_alpha.data()), grey_alpha.nbytes())};
    write_tiff_pages(tmp / "grey_alpha.svs", {page});
    SvsLoader loader((tmp / "grey_alpha.svs").string());
    // take(2, 0) picks sample 0 along the last axis, so the expected plane is 3 x 50 without a
    // sample axis.
    EXPECT_TRUE(same_plane(loader.get_slice(), grey_alpha.take(2, 0).contiguous()));
    // The region is given as x, y, width and height, so x = 10 with width 20 corresponds to
    // columns 10 up to, but not including, 30.
    EXPECT_TRUE(same_plane(loader.read_region(0, 10, 0, 20, 3), grey_alpha.take(2, 0).slice(1, 10, 30).contiguous()));

    const NdArray rgb = synthetic_rgb(3, 50);
    write_tiff_pages(tmp / "rgb.svs", {uncompressed_tiled_page(rgb, 16)});
    SvsLoader colour((tmp / "rgb.svs").string());
    EXPECT_TRUE(same_plane(colour.get_slice(), rgb));
}

#if LUMENFIELD_TEST_WITH_CZI
TEST(SvsCraftedFiles, HugeTileWidthDecodesRowsWithoutATileSizedBuffer) {
    TempDir tmp;
    // Tiles 2^24 pixels wide and 4 rows high (192 MiB each) over a 100 x 8 page: each holds a
    // 100 x 4 stream.
    std::vector<std::byte> rows(100 * 4 * 3);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::byte>(i);
    // The JPEG encoder comes from the CZI test fixtures, which is why this test is compiled only
    // when they are.
    const auto jpeg = czi_encode_jpeg(rows, 100, 4, 3);
    FixturePage page;
    page.width = 100;
    page.height = 8;
    page.compression = 7;
    page.tile_width = uint32_t{1} << 24;
    page.tile_length = 4;
    // Eight rows in tiles of four need two tiles, and both hold the same stream. Only the shape is
    // checked, so the repeated content does not matter.
    page.striles.assign(2, std::string(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
    write_tiff_pages(tmp / "wide_tile.svs", {page});
    SvsLoader loader((tmp / "wide_tile.svs").string());
    // A buffer of the declared tile size would take 2^24 * 4 * 3 bytes, 192 MiB, and break the 64
    // MiB limit. The decoder has to size its buffer by the part of the tile that lies on the page.
    expect_small_peak([&] { EXPECT_EQ(loader.get_level_slice(0).shape(), (Shape{8, 100, 3})); });
}
#endif

TEST(SvsCraftedFiles, TruncatedJpegTablesAreAnErrorNotGreyPixels) {
    if (!have_svs_tools()) LUMENFIELD_MISSING_PEER("tiffcp or python3-openslide missing");
    const fs::path slide = jpeg_svs_fixture(true);
    ASSERT_FALSE(slide.empty());
    TempDir tmp;
    // The damage is done to a copy in memory that is written to a new path, so the fixture slide
    // stays intact for the tests that share it.
    std::string bytes = read_bytes(slide / "slide.svs");
    uint64_t count = 0, offset = 0;
    {
        TiffFile tiff((slide / "slide.svs").string());
        // Tag 347 is JPEGTables, which holds the tables shared by the tiles of the page. Count and
        // offset are copied out because the entry belongs to the TiffFile, which ends with this
        // block.
        const TiffTagEntry* tables = tiff.find_tag(0, 347);
        ASSERT_NE(tables, nullptr);
        count = tables->count;
        offset = tables->value_offset;
    }
    // The IFD entry of JPEGTables (classic TIFF, little-endian): its count cut to a third.
    std::string entry("\x5B\x01\x07\x00", 4);
    // A classic IFD entry is 12 bytes: tag 0x015B (347), type 7, then count and offset as four
    // bytes each, lowest byte first. Searching for all 12 finds the entry without walking the
    // directory.
    for (uint64_t v : {count, offset})
        for (int k = 0; k < 4; ++k) entry += static_cast<char>((v >> (8 * k)) & 0xFF);
    const auto at = bytes.find(entry);
    ASSERT_NE(at, std::string::npos);
    // The count starts 4 bytes into the entry, after tag and type. Only the count shrinks, for
    // example from 300 to 100, so the offset still points at the tables but the reader gets just
    // their first third.
    for (int k = 0; k < 4; ++k) bytes[at + 4 + k] = static_cast<char>(((count / 3) >> (8 * k)) & 0xFF);
    write_bytes(tmp / "cut_tables.svs", bytes);
    SvsLoader loader((tmp / "cut_tables.svs").string());
    // The expected failure is an error about the tables. Decoding the tiles without complete
    // tables could otherwise yield a plain grey image that looks like a successful read.
    EXPECT_THROW_PREFIX(loader.get_level_slice(0), ImageLoadError,
                        "Failed to extract slice from SVS file: JPEG tables cannot be read: ");
}

// ---- the shared sample -------------------------------------------------------------------------

TEST(SvsSample, AgreesWithOpenSlide) {
    LUMENFIELD_REQUIRE_SAMPLE(path, "svs/CMU-1-Small-Region.svs");
    SvsLoader loader(path.string());
    // This sample has a single resolution, so its other three pages are all associated images and
    // the recommended level can only be 0.
    EXPECT_EQ(loader.get_pyramid_levels(), (Levels{{0, 2220, 2967}}));
    EXPECT_EQ(loader.get_associated_images(),
              (std::vector<SvsAssociatedImage>{{"thumbnail", 1, 574, 768}, {"label", 2, 387, 463}, {"macro", 3, 1280, 431}}));
    EXPECT_EQ(loader.get_recommended_level(), 0);
    const MetadataRecord& m = loader.get_metadata();
    EXPECT_DOUBLE_EQ(m.at("spatial_calibration").at("pixel_size_x_um").get<double>(), 0.499);
    EXPECT_EQ(m.at("acquisition").at("Magnification"), "20x");
    EXPECT_EQ(m.at("acquisition").at("Scanned"), "12/29/09 09:59:15");
    // The values above are fixed numbers for the sample and are checked without OpenSlide.
    // Everything below needs it.
    if (!have_svs_tools()) LUMENFIELD_MISSING_PEER("OpenSlide missing: no cross-check");
    expect_agrees_with_openslide_properties(path, loader);
    TempDir tmp;
    openslide_read_levels(path, tmp.path());
    // No level is given, so this reads the recommended one, which the earlier check has shown to
    // be level 0. That makes OpenSlide's level 0 the right reference.
    EXPECT_LT(compare(loader.get_slice(), load_npy(tmp / "openslide_level0.npy")).mean, 1.0);
    EXPECT_LT(compare(loader.read_associated_image("thumbnail"), load_npy(tmp / "openslide_thumbnail.npy")).mean, 1.0);
    EXPECT_LT(compare(loader.read_associated_image("macro"), load_npy(tmp / "openslide_macro.npy")).mean, 1.0);
    EXPECT_TRUE(same_plane(loader.read_associated_image("label"), load_npy(tmp / "openslide_label.npy")));  // LZW
}
