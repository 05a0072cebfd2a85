// Nd2Loader: axis mapping (positions folded into time), plane shapes, metadata record and
// acquisition labels, documented errors, and the real ND2 samples when they are present.
#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.h"
#include "core/file_handler.h"
#include "core/memory_detector.h"
#include "fixtures/nd2_writer.h"
#include "fixtures/test_support.h"
#include "formats/nd2/nd2_loader.h"

namespace lumenfield {
namespace {

using test::Nd2Fixture;
using test::Nd2FixtureChannel;
using test::Nd2FixtureLoop;
using test::TempDir;

// Width, height and bits are set here; every other fixture field keeps its default, so tests
// change samples, zlib or zoom on the returned object. An empty loops list still gives one frame,
// seen by the loader as time 1 and Z 1.
Nd2Fixture make(std::vector<Nd2FixtureLoop> loops, std::vector<Nd2FixtureChannel> channels, int bits = 16) {
    Nd2Fixture f;
    f.loops = std::move(loops);
    f.channels = std::move(channels);
    f.bits = bits;
    f.width = 12;
    f.height = 10;
    return f;
}

// The frame sequence number of the writer for loop indices in its loop order.
int64_t seq_of(const Nd2Fixture& f, std::vector<int64_t> idx) {
    // Mixed-radix sum with the first loop as the slowest. For T 10, P 3, Z 5 and idx {2, 1, 3} it
    // runs 2, then 2 * 3 + 1 = 7, then 7 * 5 + 3 = 38. idx needs one entry per loop, since idx[k]
    // is not bounds-checked.
    int64_t seq = 0;
    for (std::size_t k = 0; k < f.loops.size(); ++k) seq = seq * f.loops[k].count + idx[k];
    return seq;
}

// Compares six pixels of sample 0: the first and last row at columns 0, 3 and the last. Swapped
// axes, a wrong stride or a wrong frame show up there without a full scan. A failed ASSERT leaves
// only this helper, so the calling test carries on.
void expect_plane(const Plane& p, const Nd2Fixture& f, int64_t seq, int64_t c) {
    ASSERT_EQ(p.dim(0), f.height);
    ASSERT_EQ(p.dim(1), f.width);
    for (int64_t y : {int64_t{0}, f.height - 1})
        for (int64_t x : {int64_t{0}, int64_t{3}, f.width - 1})
            EXPECT_EQ(p.value_as_double(std::vector<int64_t>{y, x}), test::nd2_fixture_value(f, seq, c, 0, y, x))
                << "seq " << seq << " c " << c;
}

// ---------------------------------------------------------------------------------------------
// Axes

struct MappingCase {
    const char* label;
    Nd2Fixture fixture;
    Dimensions dims;
    // Slice coordinates as a caller of the loader gives them, with positions already folded into
    // t.
    int64_t t, z, c;
    std::vector<int64_t> loop_indices;  // which frame (t, z) must come from, in the writer's loop order
    int64_t positions;                  // expected "positions", 0 for none
};

// In t_p_z_c the loader's t = 7 is 2 * 3 + 1, and dims.t = 30 is 10 * 3. In p_outer_t_inner t = 5
// is 2 * 2 + 1, so time 2 at position 1, which the file's own order P, T writes as {1, 2}. A
// position loop of count 1 expects 0, as if the file had no positions.
std::vector<MappingCase> mapping_cases() {
    return {
        // T 10, P 3, Z 5, C 2: t = 7 is time 2 at position 1.
        {"t_p_z_c", make({{'T', 10}, {'P', 3}, {'Z', 5}}, {{"A"}, {"B"}}), {30, 5, 2, 10, 12}, 7, 3, 1, {2, 1, 3}, 3},
        // P 4, C 3 only: t is the position.
        {"p_c", make({{'P', 4}}, {{"A"}, {"B"}, {"C"}}), {4, 1, 3, 10, 12}, 2, 0, 2, {2}, 4},
        // Positions outside time in the file: the flattened index still varies positions fastest.
        {"p_outer_t_inner", make({{'P', 2}, {'T', 3}}, {{"A"}}), {6, 1, 1, 10, 12}, 5, 0, 0, {1, 2}, 2},
        {"t_only", make({{'T', 4}}, {{"A"}}), {4, 1, 1, 10, 12}, 3, 0, 0, {3}, 0},
        {"z_only_zlib", [] { auto f = make({{'Z', 3}}, {{"A"}}); f.zlib = true; return f; }(), {1, 3, 1, 10, 12}, 0, 2, 0, {2}, 0},
        {"single_position", make({{'T', 2}, {'P', 1}}, {{"A"}}), {2, 1, 1, 10, 12}, 1, 0, 0, {1, 0}, 0},
    };
}

class Nd2Mapping : public ::testing::TestWithParam<MappingCase> {};

// Reads one slice per case through the loader's flattened axes and compares it with the frame that
// seq_of finds from the file's own loop order. The two paths share no index arithmetic, so a wrong
// folding cannot cancel itself out.
TEST_P(Nd2Mapping, DimensionsPlanesAndPositionKeys) {
    const MappingCase& mc = GetParam();
    TempDir dir;
    test::write_nd2_fixture(dir / "m.nd2", mc.fixture);
    Nd2Loader loader((dir / "m.nd2").string());
    EXPECT_EQ(loader.get_dimensions(), mc.dims);
    expect_plane(loader.get_slice(mc.t, mc.z, mc.c), mc.fixture, seq_of(mc.fixture, mc.loop_indices), mc.c);
    const SliceInfo info = loader.get_slice_info(mc.t, mc.z, mc.c);
    EXPECT_EQ(info.shape, (Shape{mc.dims.y, mc.dims.x}));
    EXPECT_EQ(info.dtype, DType::u16);

    const MetadataRecord& md = loader.get_metadata();
    // Zero means that both keys must be missing, not present with a zero or empty value.
    if (mc.positions) {
        EXPECT_EQ(md["positions"], mc.positions);
        EXPECT_EQ(md["time_mapping"],
                  "ND2 position axis is flattened into Lumenfield's time axis for navigation and conversion.");
    } else {
        EXPECT_FALSE(md.contains("positions"));
        EXPECT_FALSE(md.contains("time_mapping"));
    }
}

// The label becomes part of the test name, so labels must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, Nd2Mapping, ::testing::ValuesIn(mapping_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Nd2Loader, ColourPlanesHaveThreeSamples) {
    // With four samples per pixel the loader still returns three; the fourth is left out of both
    // the reported shape and the pixels.
    for (int samples : {3, 4}) {
        SCOPED_TRACE(samples);
        TempDir dir;
        Nd2Fixture f = make({{'T', 2}}, {{"colour"}}, 8);
        f.samples = samples;
        test::write_nd2_fixture(dir / "rgb.nd2", f);
        Nd2Loader loader((dir / "rgb.nd2").string());
        EXPECT_EQ(loader.get_dimensions(), (Dimensions{2, 1, 1, 10, 12}));
        const SliceInfo info = loader.get_slice_info();
        EXPECT_EQ(info.shape, (Shape{10, 12, 3}));
        EXPECT_EQ(info.dtype, DType::u8);
        // Frame 1 rather than 0, so that a read which ignores the time index would be noticed.
        const Plane p = loader.get_slice(1, 0, 0);
        ASSERT_EQ(p.shape(), (Shape{10, 12, 3}));
        for (int64_t s = 0; s < 3; ++s)
            EXPECT_EQ(p.value_as_double(std::vector<int64_t>{4, 5, s}), test::nd2_fixture_value(f, 1, 0, s, 4, 5));
        // Samples are a trailing plane axis, not channels: a colour file has one channel, and
        // index 1 is out of range although three samples exist.
        EXPECT_THROW_MSG(loader.get_slice(0, 0, 1), std::invalid_argument, "Channel index 1 out of range [0, 0]");
    }
}

// The upper bound in the message is inclusive, so five time points give [0, 4]. A negative index
// is rejected and does not count from the end. get_slice_info checks ranges in the same way as
// get_slice.
TEST(Nd2Loader, RangeChecksUseTheContractMessages) {
    TempDir dir;
    test::write_nd2_fixture(dir / "r.nd2", make({{'T', 5}, {'Z', 2}}, {{"A"}, {"B"}}));
    Nd2Loader loader((dir / "r.nd2").string());
    EXPECT_THROW_MSG(loader.get_slice(5, 0, 0), std::invalid_argument, "Time index 5 out of range [0, 4]");
    EXPECT_THROW_MSG(loader.get_slice(0, -1, 0), std::invalid_argument, "Z index -1 out of range [0, 1]");
    EXPECT_THROW_MSG(loader.get_slice_info(0, 0, 2), std::invalid_argument, "Channel index 2 out of range [0, 1]");
}

TEST(Nd2Loader, WholeImageIsReadOnceInFileOrderWithProgress) {
    TempDir dir;
    Nd2Fixture f = make({{'T', 2}, {'P', 2}}, {{"A"}, {"B"}});
    test::write_nd2_fixture(dir / "w.nd2", f);
    Nd2Loader loader((dir / "w.nd2").string());
    std::vector<std::pair<int, std::string>> steps;
    // Set before the first load, because the steps of opening the file are among those expected
    // below.
    loader.set_progress_callback([&](int p, const std::string& m) { steps.emplace_back(p, m); });
    const NdArray all = loader.load_image();
    // The whole array keeps the file's axes T, P, C, Y, X, unlike get_slice, where the same file
    // has four time points. Element {1, 0, 1, 2, 3} is time 1, position 0, channel 1, hence frame
    // 1 * 2 + 0 = 2.
    EXPECT_EQ(all.shape(), (Shape{2, 2, 2, 10, 12}));
    EXPECT_EQ(all.value_as_double(std::vector<int64_t>{1, 0, 1, 2, 3}), test::nd2_fixture_value(f, 2, 1, 0, 2, 3));
    EXPECT_EQ(loader.load_image().data(), all.data());  // cached
    // Compared after the second load_image call, so the exact list also shows that a cached result
    // reports no progress.
    EXPECT_EQ(steps, (std::vector<std::pair<int, std::string>>{
                         {10, "Opening ND2 file..."}, {25, "ND2 file opened"}, {30, "Reading image data..."}, {70, "Image data loaded"}}));
}

// A frame that cannot be read falls back to reading the whole array only when that fits the
// memory budget; beyond it the frame's own error is the answer, and nothing image-sized is
// allocated.
TEST(Nd2Loader, DamagedFrameBeyondTheBudgetReportsTheFrameError) {
    TempDir dir;
    Nd2Fixture f = make({{'T', 3}}, {{"A"}});
    f.zlib = true;
    // The returned layout gives each chunk's offset by name. The patch has to land past the chunk
    // header and the 8 bytes that precede the pixels, so that the frame is still found and only
    // its decompression fails.
    const auto layout = test::write_nd2_fixture(dir / "d.nd2", f);
    // Garbage where the compressed pixels of frame 1 begin.
    test::patch_file(dir / "d.nd2", layout.chunk_offsets.at("ImageDataSeq|1!") + 16 + (4096 - 24) + 8,
                     std::string(64, 'X'));
    // The detector is set outside the loader and would outlast this test, so it must be put back
    // below. These tiny values leave no room for the whole-array fallback.
    set_memory_detector(std::make_shared<MemoryDetector>(0.1, 1e-9, 1e-9));
    Nd2Loader loader((dir / "d.nd2").string());
    // The intact frame loads even with this budget, because reading a single frame does not need
    // the fallback.
    EXPECT_NO_THROW(loader.get_slice(0, 0, 0));
    EXPECT_THROW_PREFIX(loader.get_slice(1, 0, 0), ImageLoadError, "Failed to read image data from ND2 file: ");
    // Drops the tiny budget before the second loader runs, and for the tests that follow.
    set_memory_detector(nullptr);
    // Within the budget the whole-array read is tried, and fails on the same frame.
    Nd2Loader roomy((dir / "d.nd2").string());
    EXPECT_THROW_PREFIX(roomy.get_slice(1, 0, 0), ImageLoadError, "Failed to read image data from ND2 file: ");
}

TEST(Nd2Loader, PlanesStayValidAfterClose) {
    TempDir dir;
    Nd2Fixture f = make({{'T', 2}}, {{"A"}});
    test::write_nd2_fixture(dir / "c.nd2", f);
    Nd2Loader loader((dir / "c.nd2").string());
    const Plane p = loader.get_slice(1, 0, 0);
    // p was taken before this call and is compared after it, so a plane must not depend on the
    // open file.
    loader.close();
    expect_plane(p, f, 1, 0);
    // A closed loader opens the file again on next use.
    expect_plane(loader.get_slice(0, 0, 0), f, 0, 0);
}

// ---------------------------------------------------------------------------------------------
// Metadata record

TEST(Nd2Loader, RecordKeysCalibrationAndAcquisitionInOrder) {
    // One fixture fills nearly the whole record. Time is 3 * 2 = 6 in the dimensions, while "Time
    // points" stays at the 3 of the T loop. The 2500 ms period becomes "2.5 s", and the 12
    // significant bits win over the 16 stored ones.
    TempDir dir;
    Nd2Fixture f = make({{'T', 3, 2500}, {'P', 2}, {'Z', 4, 0, 0.5}}, {{"DAPI", 358, 461}, {""}});
    f.significant_bits = 12;
    f.calibration_um = 0.25;
    f.zoom = 1.5;
    // Item 9 becomes "Acquired" unchanged, and item 14 gives "Software" its first line only. Item
    // 13 does not appear, because the fixture's default objective already supplies "Objective".
    f.text_items = {{9, "18/06/2014  15:55:27"}, {13, "Plan Apo 60x"}, {14, "NIS-Elements AR 5.0\r\nbuild"}};
    test::write_nd2_fixture(dir / "md.nd2", f);
    Nd2Loader loader((dir / "md.nd2").string());
    const MetadataRecord& md = loader.get_metadata();
    const OrderedJson expected = OrderedJson::parse(R"({
        "file_path": "",
        "format": "ND2",
        "dimensions": {"time": 6, "z": 4, "channels": 2, "height": 10, "width": 12},
        "dimensions_str": "6\u00d74\u00d72\u00d710\u00d712",
        "spatial_calibration": {"pixel_size_x_um": 0.25, "pixel_size_y_um": 0.25, "unit": "um",
                                "source": "ND2 voxel size", "is_anisotropic": false, "pixel_size_z_um": 0.5},
        "positions": 2,
        "time_mapping": "ND2 position axis is flattened into Lumenfield's time axis for navigation and conversion.",
        "acquisition": {
            "Objective": "Plan Apo \u03bb 20x / 20x / NA 0.75 / RI 1",
            "Zoom": "1.5x",
            "Modality": "fluorescence, camera",
            "Channels": "DAPI / Ex 358 nm / Em 461 nm, unnamed",
            "Microscope": "Ti2 Microscope",
            "Bit depth": "12-bit",
            "Tile size": "12 x 10 px",
            "Acquired": "18/06/2014  15:55:27",
            "Software": "NIS-Elements AR 5.0",
            "Time interval": "2.5 s",
            "Time points": "3",
            "Z step": "0.5 \u00b5m"
        }
    })");
    OrderedJson got = md;
    // The temporary directory differs from run to run, so the path is blanked here in a copy and
    // checked by itself below.
    got["file_path"] = "";
    // Comparing the dumped text makes key order and number formatting part of the check, and a
    // failure shows both records in readable form.
    EXPECT_EQ(got.dump(2), expected.dump(2));
    EXPECT_EQ(md["file_path"], (dir / "md.nd2").string());
    // Compares addresses, not contents: the second call must return the same object, so references
    // handed out earlier stay usable.
    EXPECT_EQ(&loader.get_metadata(), &md);  // built once
}

struct LabelCase {
    const char* label;
    Nd2Fixture fixture;
    // Only these labels are checked; others that the fixture's defaults produce are ignored.
    std::vector<std::pair<std::string, std::string>> expected;  // labels that must be there
    std::vector<std::string> absent;
};

std::vector<LabelCase> label_cases() {
    // Starts from the writer's defaults, not from make(), so a case states just the fields that
    // matter to its label. The 4 x 4 frame keeps the files small.
    auto with = [](auto change) {
        Nd2Fixture f;
        f.width = 4;
        f.height = 4;
        change(f);
        return f;
    };
    // The interval's unit follows its size: 90000 ms is "1.5 min", 2500 ms is "2.5 s" and 250 ms
    // stays "250 ms". A period of 0 drops the interval but keeps the number of points. In the
    // channel case an excitation of 488 without an emission adds nothing, so that channel is plain
    // "unnamed".
    return {
        {"minutes", with([](Nd2Fixture& f) { f.loops = {{'T', 2, 90000}}; }), {{"Time interval", "1.5 min"}, {"Time points", "2"}}, {}},
        {"seconds", with([](Nd2Fixture& f) { f.loops = {{'T', 2, 2500}}; }), {{"Time interval", "2.5 s"}}, {}},
        {"milliseconds", with([](Nd2Fixture& f) { f.loops = {{'T', 2, 250}}; }), {{"Time interval", "250 ms"}}, {}},
        {"no_period", with([](Nd2Fixture& f) { f.loops = {{'T', 2, 0}}; }), {{"Time points", "2"}}, {"Time interval"}},
        {"channels", with([](Nd2Fixture& f) { f.channels = {{"DAPI", 358, 461}, {"", 0, 0}, {"", 488, 0}, {"GFP", 0, 0}}; }),
         {{"Channels", "DAPI / Ex 358 nm / Em 461 nm, unnamed, unnamed, GFP"}}, {}},
        {"date_from_julian_day", with([](Nd2Fixture& f) { f.text_items.clear(); }), {{"Acquired", "JD 2459000.5000000577"}}, {}},
        {"no_date_at_all", with([](Nd2Fixture& f) { f.time_absolute_jdn = 0; }), {}, {"Acquired"}},
        {"optics_without_objective",
         with([](Nd2Fixture& f) {
             // Name, aperture and refractive index are all cleared, so no "Objective" can be
             // built. Only then does text item 13 appear, as "Optics", cut to its first line and
             // trimmed of spaces. The next case keeps the objective and expects no "Optics".
             f.objective_name = "";
             f.objective_na = 0;
             f.refractive_index = 0;
             f.text_items = {{13, "  Apo TIRF 100x Oil DIC N2 \r\nsecond line"}};
         }),
         {{"Optics", "Apo TIRF 100x Oil DIC N2"}}, {"Objective"}},
        {"optics_hidden_by_objective", with([](Nd2Fixture& f) { f.text_items = {{13, "Apo TIRF 100x"}}; }), {}, {"Optics"}},
        {"software_from_description", with([](Nd2Fixture& f) { f.text_items = {{5, "Metadata:\r\nDimensions: T(2)"}}; }),
         {{"Software", "Metadata:"}}, {}},
        {"software_from_application_record",
         with([](Nd2Fixture& f) {
             // Both sources are present here: the application's name and version win over the
             // description text, which by itself gave "Metadata:" in the case above.
             f.text_items = {{5, "Metadata:"}};
             f.app_name = "NIS-Elements AR";
             f.app_version = "4.20.01";
         }),
         {{"Software", "NIS-Elements AR 4.20.01"}}, {}},
        {"zoom_one_is_not_shown", with([](Nd2Fixture& f) { f.zoom = 1.0; }), {}, {"Zoom"}},
        {"bit_depth_in_memory", with([](Nd2Fixture& f) { f.bits = 8; }), {{"Bit depth", "8-bit"}}, {}},
    };
}

class Nd2Labels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(Nd2Labels, AcquisitionLabels) {
    const LabelCase& lc = GetParam();
    TempDir dir;
    test::write_nd2_fixture(dir / "l.nd2", lc.fixture);
    Nd2Loader loader((dir / "l.nd2").string());
    // The empty default lets a record without "acquisition" fail the expectations below with a
    // readable message instead of an exception.
    const OrderedJson acq = loader.get_metadata().value("acquisition", OrderedJson::object());
    // The placeholder makes a missing label fail as an ordinary mismatch, with the whole
    // acquisition block printed beside it.
    for (const auto& [k, v] : lc.expected) EXPECT_EQ(acq.value(k, std::string("<absent>")), v) << k << " in " << acq.dump();
    for (const auto& k : lc.absent) EXPECT_FALSE(acq.contains(k)) << k << " in " << acq.dump();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Nd2Labels, ::testing::ValuesIn(label_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

// A pixel size of 0 means uncalibrated: the key is left out, so readers of the record never meet a
// zero scale.
TEST(Nd2Loader, UncalibratedFileHasNoCalibrationKey) {
    TempDir dir;
    Nd2Fixture f = make({}, {{"A"}});
    f.calibration_um = 0;
    test::write_nd2_fixture(dir / "u.nd2", f);
    Nd2Loader loader((dir / "u.nd2").string());
    EXPECT_FALSE(loader.get_metadata().contains("spatial_calibration"));
}

// ---------------------------------------------------------------------------------------------
// Errors

TEST(Nd2Loader, DocumentedErrors) {
    TempDir dir;
    const auto bad = dir / "bad.nd2";
    test::write_bytes(bad, std::string(200, 'x'));
    {
        Nd2Loader loader(bad.string());  // construction never touches the file
        EXPECT_THROW_MSG(loader.get_dimensions(), ImageLoadError, "Failed to load ND2 file: not an ND2 file (wrong signature)");
        // A failed open must not leave the loader half loaded; the second call reports the same
        // error as the first.
        EXPECT_THROW_MSG(loader.get_metadata(), ImageLoadError, "Failed to load ND2 file: not an ND2 file (wrong signature)");
    }
    {
        Nd2Loader loader((dir / "absent.nd2").string());
        // Only the prefix is compared, so the reason given after it for a missing file is free to
        // vary.
        EXPECT_THROW_PREFIX(loader.get_slice(), ImageLoadError, "Failed to load ND2 file: ");
    }
    {
        // Starts from a valid file, so the replaced experiment chunk is the sole cause of the
        // error.
        const auto l = test::write_nd2_fixture(dir / "dims.nd2", make({{'T', 2}}, {{"A"}}));
        // An experiment with a loop kind nobody can index: the dimensions cannot be derived.
        const std::string exp = test::nd2_encode_lv({test::Nd2Node::level(
            "SLxExperiment", {test::Nd2Node::uint32("eType", 3),
                              test::Nd2Node::level("uLoopPars", {test::Nd2Node::uint32("uiCount", 2)})})});
        // Writes a whole new chunk at the old offset, so the lookup by name still finds it: 4
        // bytes of signature, 4 of name length, 8 of data length, then name and data. The name
        // length 17 is 16 characters plus the terminating zero, which the explicit string length
        // keeps.
        test::patch_file(dir / "dims.nd2", l.chunk_offsets.at("ImageMetadataLV!"),
                         test::le_bytes(0x0ABECEDA, 4) + test::le_bytes(17, 4) + test::le_bytes(exp.size(), 8) +
                             std::string("ImageMetadataLV!\0", 17) + exp);
        Nd2Loader loader((dir / "dims.nd2").string());
        EXPECT_THROW_MSG(loader.get_dimensions(), CorruptedFileError,
                         "Failed to read dimensions from ND2 file: the experiment uses a loop of type XYDiscrLoop (3), "
                         "which is not supported");
    }
    {
        // A frame cut short: the lazy read fails quietly, the whole-array read says why.
        const auto l = test::write_nd2_fixture(dir / "short.nd2", make({{'T', 2}}, {{"A"}}));
        // Offset 8 skips the signature and the name length and lands on the 8-byte data length.
        // The new length covers the 8 bytes before the pixels plus 4 bytes of pixels, hence "4 of
        // 240 bytes" for a frame of 12 * 10 * 2.
        test::patch_file(dir / "short.nd2", l.chunk_offsets.at("ImageDataSeq|1!") + 8, test::le_bytes(8 + 4, 8));
        Nd2Loader loader((dir / "short.nd2").string());
        EXPECT_NO_THROW(loader.get_slice(0, 0, 0));
        EXPECT_THROW_MSG(loader.get_slice(1, 0, 0), ImageLoadError,
                         "Failed to read image data from ND2 file: frame 1 is shorter than the image attributes promise "
                         "(4 of 240 bytes)");
    }
}

// The upper-case extension checks that the factory ignores case when it picks a loader.
TEST(Nd2Loader, RoutedByExtension) {
    TempDir dir;
    test::write_nd2_fixture(dir / "a.ND2", make({}, {{"A"}}));
    auto loader = create_loader((dir / "a.ND2").string());
    EXPECT_EQ(loader->class_name(), "Nd2Loader");
    EXPECT_EQ(loader->get_dimensions(), (Dimensions{1, 1, 1, 10, 12}));
}

// ---------------------------------------------------------------------------------------------
// Real files (known-metadata.yml is upstream's reading of these files with NIS-Elements; its
// channel keys are upstream's labels, the files name the channels as listed here).

struct SampleCase {
    const char* file;
    Dimensions dims;
    double xy_um;
    double z_um;  // 0: no Z spacing
    // In file order; the test looks for them one after another.
    std::vector<std::string> channel_names;
    const char* objective;  // magnification and aperture as known-metadata.yml gives them
};

std::vector<SampleCase> sample_cases() {
    return {
        {"nd2/cluster.nd2", {3, 10, 2, 31, 38}, 0.16780898323268245, 0.5, {"5-FAM/pH 9.0", "FM 4-64/2% CHAPS"}, "60x / NA 0.95"},
        {"nd2/example-multichannel.nd2", {1, 1, 4, 256, 256}, 0.323390342594048, 0,
         {"Mono", "DAPI", "FITC BP", "TRITC BP"}, "20x / NA 0.75"},
        {"nd2/example-timelapse.nd2", {53, 1, 1, 64, 64}, 0.325, 0, {"GFP 488 nm"}, "40x / NA 0.95"},
        {"nd2/example-zstack.nd2", {1, 11, 1, 128, 128}, 0.323390342594048, 6.0, {"FITC BP"}, "20x / NA 0.75"},
    };
}

class Nd2Samples : public ::testing::TestWithParam<SampleCase> {};

TEST_P(Nd2Samples, MatchTheirDescriptions) {
    const SampleCase& sc = GetParam();
    // Declares path, and keeps the test from running against a sample that is not there.
    LUMENFIELD_REQUIRE_SAMPLE(path, sc.file);
    Nd2Loader loader(path.string());
    EXPECT_EQ(loader.get_dimensions(), sc.dims);
    const MetadataRecord& md = loader.get_metadata();
    // at() throws on a missing key, which fails the test at once, where operator[] on a const
    // record would be undefined.
    const auto& cal = md.at("spatial_calibration");
    EXPECT_DOUBLE_EQ(cal.at("pixel_size_x_um").get<double>(), sc.xy_um);
    EXPECT_EQ(cal.at("source"), "ND2 voxel size");
    if (sc.z_um > 0) EXPECT_DOUBLE_EQ(cal.at("pixel_size_z_um").get<double>(), sc.z_um);
    else EXPECT_FALSE(cal.contains("pixel_size_z_um"));

    const std::string channels = md.at("acquisition").at("Channels");
    std::size_t from = 0;
    for (const auto& name : sc.channel_names) {
        // Each search starts behind the previous match, so the names must occur in the listed
        // order. Matching substrings leaves room for wavelengths after a name. When a name is
        // missing, from stays put and the remaining names are still checked.
        const std::size_t at = channels.find(name, from);
        EXPECT_NE(at, std::string::npos) << name << " in " << channels;
        from = at == std::string::npos ? from : at + name.size();
    }
    EXPECT_NE(md.at("acquisition").at("Objective").get<std::string>().find(sc.objective), std::string::npos);

    for (int64_t c = 0; c < sc.dims.c; ++c) {
        // The last time point and Z level need the highest frame numbers, so a wrong frame count
        // or loop order is likely to show here. Only shape and type are compared, as no pixel
        // values are known for these files.
        const Plane p = loader.get_slice(sc.dims.t - 1, sc.dims.z - 1, c);
        EXPECT_EQ(p.shape(), (Shape{sc.dims.y, sc.dims.x}));
        EXPECT_EQ(p.dtype(), DType::u16);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Nd2Samples, ::testing::ValuesIn(sample_cases()), [](const auto& info) {
    std::string n = std::filesystem::path(info.param.file).stem().string();
    // Test names allow no hyphens, so "example-zstack" becomes "example_zstack". The cast is
    // needed because isalnum is undefined for negative char values.
    for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

}  // namespace
}  // namespace lumenfield
