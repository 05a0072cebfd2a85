// The ND2 reader on files written by our fixture writer: layouts, pixels, metadata, and damaged
// or hostile files, which must give an Nd2Error and never a crash or a read outside the file.
#include <gtest/gtest.h>

#include <cstring>

#include <zlib.h>

#include "fixtures/nd2_writer.h"
#include "fixtures/test_support.h"
#include "formats/nd2/nd2_file.h"

namespace lumenfield {
namespace {

using test::Nd2Fixture;
using test::Nd2FixtureChannel;
using test::Nd2FixtureLoop;
using test::Nd2Node;
using test::TempDir;

// The statement may be a declaration, since it runs inside the try block and its object dies at
// the end of that block. An exception of another type is not caught here, so it escapes and fails
// the test. A failed expectation is non-fatal and the statements after the macro still run. The
// do/while (0) makes the macro one statement that takes a semicolon, so it is usable as a bare
// if/else branch.
#define EXPECT_ND2_ERROR(statement, fragment)                                               \
    do {                                                                                    \
        try {                                                                               \
            statement;                                                                      \
            ADD_FAILURE() << "expected Nd2Error containing: " << (fragment);                \
        } catch (const Nd2Error& e_) {                                                      \
            EXPECT_NE(std::string(e_.what()).find(fragment), std::string::npos) << e_.what(); \
        }                                                                                   \
    } while (0)

// ---------------------------------------------------------------------------------------------
// Layouts and pixels

struct LayoutCase {
    // Becomes the last part of the test's name in GoogleTest, so it must be unique in the list and
    // hold only letters, digits and underscores.
    const char* label;
    Nd2Fixture fixture;
    // Expected axis letters, outermost first.
    std::string axes;
};

// Sets only loops, channels and bit depth; the other fields keep the fixture's defaults until a
// case overrides them. Loops are given outermost first, and an empty list means no loop axes.
Nd2Fixture make(std::vector<Nd2FixtureLoop> loops, std::vector<Nd2FixtureChannel> channels, int bits = 16) {
    Nd2Fixture f;
    f.loops = std::move(loops);
    f.channels = std::move(channels);
    f.bits = bits;
    return f;
}

// The expected axes are the loops in the order given, then C even with a single channel, then Y
// and X, and S last for colour files.
std::vector<LayoutCase> layout_cases() {
    std::vector<LayoutCase> cases;
    cases.push_back({"tpzc_uncompressed", make({{'T', 3}, {'P', 2}, {'Z', 2}}, {{"A"}, {"B"}}), "TPZCYX"});
    {
        auto f = make({{'T', 2}, {'Z', 3}}, {{"A"}, {"B"}, {"C"}});
        f.zlib = true;
        cases.push_back({"zlib_frames", f, "TZCYX"});
    }
    {
        auto f = make({{'Z', 2}}, {{"A"}}, 8);
        f.width = 7;  // 7 bytes of pixels: rounded to 8, then 5 more bytes of padding
        // The stride comes to 13 bytes for 7 bytes of pixels, so a reader that took the width for
        // the stride would go wrong from the second row on.
        f.row_padding = 5;
        cases.push_back({"padded_rows_u8", f, "ZCYX"});
    }
    {
        auto f = make({{'T', 2}}, {{"colour"}}, 8);
        // Three or more samples are what the test counts as colour: the file keeps one channel and
        // gains a trailing S axis.
        f.samples = 3;
        f.width = 5;
        cases.push_back({"rgb", f, "TCYXS"});
    }
    {
        // With no loops the axes start at C, so the list of loop indices in the test is empty.
        auto f = make({}, {{"colour"}}, 8);
        f.samples = 4;
        f.zlib = true;
        cases.push_back({"rgba_zlib", f, "CYXS"});
    }
    // 32 bits per component is expected to read as f32, not as an integer type.
    cases.push_back({"float32", make({{'P', 3}}, {{"A"}, {"B"}}, 32), "PCYX"});
    {
        auto f = make({{'T', 2}, {'Z', 2}}, {{"A"}, {"B"}});
        f.xml = true;
        cases.push_back({"xml_metadata", f, "TZCYX"});
    }
    {
        auto f = make({{'T', 2}, {'P', 2}}, {{"A"}});
        // The same layout must come out when the reader has no map to look chunks up in.
        f.chunk_map = false;
        cases.push_back({"no_chunk_map", f, "TPCYX"});
    }
    {
        auto f = make({{'T', 2}, {'Z', 3}}, {{"A"}, {"B"}});
        // The expected axes are those of the plain T, Z file: the spectral loop must add no axis
        // of its own, as the channels already appear as C.
        f.spectral_loop = true;
        cases.push_back({"spectral_loop_between", f, "TZCYX"});
    }
    {
        // The loop size the reader reports has to agree with the writer's own frame count, which
        // the test compares; a reader that miscounted the points would fail there.
        auto f = make({{'P', 3, 0, 0, 2}}, {{"A"}});
        cases.push_back({"invalid_points_skipped", f, "PCYX"});
    }
    {
        auto f = make({}, {{"A"}});
        // With no experiment record to describe the loops, the reader has to fall back on the
        // number of frames and present them as a single T axis.
        f.write_experiment = false;
        f.sequence_count = 4;
        cases.push_back({"frames_without_experiment", f, "TCYX"});
    }
    cases.push_back({"custom_loop", make({{'U', 2}, {'Z', 2}}, {{"A"}}), "UZCYX"});
    return cases;
}

class Nd2Layout : public ::testing::TestWithParam<LayoutCase> {};

// Checks the pixels by two routes against the value the writer computes for the same position:
// plane by plane through read(), and as one array through read_all(). A mistake in either route's
// strides or axis order shows up as a wrong value.
TEST_P(Nd2Layout, SizesPlanesAndWholeArrayMatchTheWriter) {
    const LayoutCase& lc = GetParam();
    const Nd2Fixture& f = lc.fixture;
    TempDir dir;
    const auto path = dir / "f.nd2";
    test::write_nd2_fixture(path, f);

    Nd2File file(path.string());
    EXPECT_EQ(file.axes(), lc.axes);
    const bool colour = f.samples >= 3;
    EXPECT_EQ(file.is_rgb(), colour);
    // Any depth other than 8 or 16 is expected to be f32, so a new fixture depth needs this line
    // changed too.
    EXPECT_EQ(file.dtype(), f.bits == 8 ? DType::u8 : f.bits == 16 ? DType::u16 : DType::f32);
    const int64_t frames = test::nd2_fixture_frame_count(f);
    EXPECT_EQ(file.frame_count(), frames);
    EXPECT_EQ(file.size_of('C'), static_cast<int64_t>(f.channels.size()));
    EXPECT_EQ(file.size_of('Y'), f.height);
    EXPECT_EQ(file.size_of('X'), f.width);
    // S is asked for only in colour files, since the grey layouts have no such axis.
    if (colour) {
        EXPECT_EQ(file.size_of('S'), f.samples);
    }

    const NdArray all = file.read_all();
    // Fatal on purpose: the loops below build indices of exactly this many axes.
    ASSERT_EQ(all.ndim(), static_cast<int>(file.sizes().size()));
    const int64_t nc = static_cast<int64_t>(f.channels.size());
    // Grey files run the sample loop once, with s = 0, and leave s out of the index.
    const int64_t ns = colour ? f.samples : 1;
    // Loop indices in file order enumerate frames in sequence order.
    const std::size_t nloops = file.sizes().size() - (colour ? 4 : 3);
    // TPZCYX has 6 - 3 = 3 loops and CYXS has 4 - 4 = 0. With no loops the vector stays empty, and
    // frame_number() of an empty index must be 0.
    std::vector<int64_t> loop_idx(nloops, 0);
    for (int64_t seq = 0; seq < frames; ++seq) {
        // The last loop runs fastest. With T 3, P 2, Z 2, the index {1, 0, 1} is frame 1 * 4 + 0 *
        // 2 + 1 = 5.
        ASSERT_EQ(file.frame_number(loop_idx), seq);
        for (int64_t c = 0; c < nc; ++c) {
            std::vector<int64_t> index = loop_idx;
            index.push_back(c);
            // Y, X and, in colour files, S are requested whole, while fixed loop and channel
            // indices drop out of the result. This is why the plane has two or three dimensions
            // whatever the number of loops.
            index.insert(index.end(), colour ? 3 : 2, Nd2File::FULL);
            const NdArray plane = file.read(index);
            ASSERT_EQ(plane.ndim(), colour ? 3 : 2);
            for (int64_t y = 0; y < f.height; ++y) {
                for (int64_t x = 0; x < f.width; ++x) {
                    for (int64_t s = 0; s < ns; ++s) {
                        const double want = test::nd2_fixture_value(f, seq, c, s, y, x);
                        std::vector<int64_t> at{y, x};
                        if (colour) at.push_back(s);
                        // Fatal, so one wrong stride gives a single message with its position
                        // instead of one for each pixel.
                        ASSERT_EQ(plane.value_as_double(at), want) << "seq " << seq << " c " << c << " y " << y << " x " << x;
                        // The whole array takes the same position with the loop and channel
                        // indices put in front, for example {t, p, z, c, y, x}.
                        std::vector<int64_t> whole = loop_idx;
                        whole.push_back(c);
                        whole.insert(whole.end(), at.begin(), at.end());
                        ASSERT_EQ(all.value_as_double(whole), want);
                    }
                }
            }
        }
        // Steps the loop indices like an odometer, last loop first. With T 3, P 2, Z 2, {0, 0, 1}
        // overflows Z, resets it and carries into P, giving {0, 1, 0}. Testing k before
        // decrementing lets the unsigned counter reach 0 without wrapping in the body, and skips
        // the body when there are no loops.
        for (std::size_t k = nloops; k-- > 0;) {
            if (++loop_idx[k] < file.sizes()[k].second) break;
            loop_idx[k] = 0;
        }
    }
}

// The cases are built while the tests are being registered, so layout_cases() must not depend on
// anything set up by a running test.
INSTANTIATE_TEST_SUITE_P(Fixtures, Nd2Layout, ::testing::ValuesIn(layout_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Nd2File, MissingFramesReadAsZerosAndPlanesOutliveTheFile) {
    TempDir dir;
    Nd2Fixture f = make({{'T', 4}}, {{"A"}});
    // The loop still promises 4 time points, so the T axis must stay at 4 although only frames 0
    // and 1 were written.
    f.omit_frames = {2, 3};  // an acquisition stopped early
    test::write_nd2_fixture(dir / "f.nd2", f);
    // Declared outside the block so that it outlives the Nd2File, which is first closed and then
    // destroyed.
    NdArray kept;
    {
        Nd2File file((dir / "f.nd2").string());
        EXPECT_EQ(file.size_of('T'), 4);
        const NdArray missing = file.read_frame(3);
        for (int64_t y = 0; y < f.height; ++y) EXPECT_EQ(missing.value_as_double(std::vector<int64_t>{y, 0, 0}), 0.0);
        // Takes T = 1, a frame that was written; 2 or 3 would read as zeros and prove nothing
        // about the view.
        kept = file.read(std::vector<int64_t>{1, 0, Nd2File::FULL, Nd2File::FULL});
        file.close();
    }
    // The plane is a view of the mapping, which it keeps alive.
    EXPECT_EQ(kept.value_as_double(std::vector<int64_t>{2, 3}), test::nd2_fixture_value(f, 1, 0, 0, 2, 3));
}

// ---------------------------------------------------------------------------------------------
// Metadata

TEST(Nd2File, MetadataRecordsComeFromTheirChunks) {
    // Both encodings of the metadata must give the same records, so the expectations below are
    // shared.
    for (bool xml : {false, true}) {
        SCOPED_TRACE(xml ? "xml" : "lv");
        TempDir dir;
        // The values are chosen to be told apart: the period 2500 and the step 0.75 return as
        // periodMs and stepUm, and the flags 0x201 have two bits set and give two modality names.
        // The second channel's empty name and zero wavelengths test how absent values are
        // reported.
        Nd2Fixture f = make({{'T', 3, 2500}, {'P', 2}, {'Z', 4, 0, 0.75}}, {{"DAPI", 358, 461, 0x201}, {"", 0, 0, 0x2}}, 16);
        f.xml = xml;
        f.significant_bits = 12;
        f.calibration_um = 0.1625;
        f.zoom = 2.5;
        // The reader names the items by their number: 5 becomes description, 9 date and 13 optics.
        f.text_items = {{5, "Dimensions: T(3) x XY(2) x Z(4)\r\nmore"}, {9, "18/06/2014  15:55:27"}, {13, "Plan Apo \xce\xbb 60x Oil"}};
        f.app_name = "NIS-Elements AR";
        f.app_version = "5.42.03 (Build 1812)";
        test::write_nd2_fixture(dir / "m.nd2", f);
        Nd2File file((dir / "m.nd2").string());

        const Nd2VoxelSize v = file.voxel_size();
        // The single calibration number serves both x and y, while z comes from the Z loop's step.
        // A missing value turns into 0 here and fails the comparison.
        EXPECT_DOUBLE_EQ(v.x_um.value_or(0), 0.1625);
        EXPECT_DOUBLE_EQ(v.y_um.value_or(0), 0.1625);
        EXPECT_DOUBLE_EQ(v.z_um.value_or(0), 0.75);

        const Nd2Attributes& a = file.attributes();
        EXPECT_EQ(a.bits_per_component_significant, 12);
        EXPECT_EQ(a.bits_per_component_in_memory, 16);
        EXPECT_EQ(a.width_px, f.width);
        EXPECT_EQ(a.height_px, f.height);

        const Nd2Metadata& md = file.metadata();
        ASSERT_EQ(md.channels.size(), 2u);
        EXPECT_EQ(md.channels[0].channel.name, "DAPI");
        EXPECT_EQ(md.channels[0].channel.excitation_lambda_nm, 358.0);
        EXPECT_EQ(md.channels[0].channel.emission_lambda_nm, 461.0);
        EXPECT_EQ(md.channels[0].microscope.modality_flags, (std::vector<std::string>{"fluorescence", "laserScanConfocal"}));
        // An empty name is passed on as it is, while a wavelength of 0 becomes an empty optional.
        EXPECT_EQ(md.channels[1].channel.name, "");
        EXPECT_FALSE(md.channels[1].channel.excitation_lambda_nm);
        EXPECT_EQ(md.channels[1].microscope.modality_flags, (std::vector<std::string>{"brightfield"}));
        const Nd2MicroscopeRecord& m = md.channels[0].microscope;
        // The optics text item above says 60x, so 20x here shows that the name is taken from the
        // microscope record and not from the text.
        EXPECT_EQ(m.objective_name.value_or(""), "Plan Apo \xce\xbb 20x");
        EXPECT_EQ(m.objective_magnification, 20.0);  // from the name: the record says -1
        EXPECT_EQ(m.objective_na, 0.75);
        EXPECT_EQ(m.immersion_refractive_index, 1.0);
        EXPECT_EQ(m.zoom_magnification, 2.5);
        EXPECT_EQ(md.microscope_name.value_or(""), "Ti2 Microscope");

        const auto& text = file.text_info();
        // Three text items, plus the entry built from the application's name and version, joined
        // by a space and placed last.
        ASSERT_EQ(text.size(), 4u);
        EXPECT_EQ(text[0], (std::pair<std::string, std::string>{"description", "Dimensions: T(3) x XY(2) x Z(4)\r\nmore"}));
        EXPECT_EQ(text[1].first, "date");
        EXPECT_EQ(text[2], (std::pair<std::string, std::string>{"optics", "Plan Apo \xce\xbb 60x Oil"}));
        EXPECT_EQ(text[3], (std::pair<std::string, std::string>{"appVersion", "NIS-Elements AR 5.42.03 (Build 1812)"}));

        const auto& loops = file.experiment();
        ASSERT_EQ(loops.size(), 3u);
        EXPECT_EQ(loops[0].type, "TimeLoop");
        EXPECT_EQ(loops[0].parameters["periodMs"], 2500.0);
        EXPECT_EQ(loops[0].parameters["count"], 3);
        EXPECT_EQ(loops[1].type, "XYPosLoop");
        EXPECT_EQ(loops[2].type, "ZStackLoop");
        EXPECT_EQ(loops[2].parameters["stepUm"], 0.75);

        const Nd2FrameMetadata fm = file.frame_metadata(0);
        ASSERT_EQ(fm.channels.size(), 2u);
        EXPECT_EQ(fm.channels[0].name, "DAPI");
        EXPECT_DOUBLE_EQ(fm.channels[0].time.relative_time_ms.value_or(-1), 5.0);
        // A day has 86400000 ms. Doubles near 2459000 are about 4.7e-10 days apart, so 5 ms is
        // some 124 steps and the four steps EXPECT_DOUBLE_EQ tolerates cannot hide a lost offset.
        EXPECT_DOUBLE_EQ(fm.channels[0].time.absolute_julian_day_number.value_or(0), 2459000.5 + 5.0 / 86400000.0);
    }
}

TEST(Nd2File, UncalibratedFileHasNoPixelSize) {
    TempDir dir;
    Nd2Fixture f = make({{'T', 2}}, {{"A"}});
    // A calibration of 0 means unknown and must come back empty, not as a pixel size of 0. The z
    // size is empty because the file has no Z loop.
    f.calibration_um = 0;
    test::write_nd2_fixture(dir / "u.nd2", f);
    Nd2File file((dir / "u.nd2").string());
    const Nd2VoxelSize v = file.voxel_size();
    EXPECT_FALSE(v.x_um);
    EXPECT_FALSE(v.z_um);
}

// ---------------------------------------------------------------------------------------------
// Metadata decoders

TEST(Nd2Variant, LvDecodesEveryTypeNamesListsAndCompressedItems) {
    const std::string inner = test::nd2_encode_lv({Nd2Node::uint32("uiInner", 7)});
    // zn is the buffer's capacity going into compress2 and the stream's real length coming out, so
    // the string has to be cut to it before being appended.
    uLongf zn = compressBound(inner.size());
    std::string z(zn, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &zn, reinterpret_cast<const Bytef*>(inner.data()), inner.size(), 6), Z_OK);
    z.resize(zn);
    // The values sit at the edges of their types: 1 << 40 does not fit 32 bits, the last character
    // of the text needs two UTF-16 units, and the raw bytes start with a zero, which is why their
    // length is given explicitly.
    std::string blob = test::nd2_encode_lv(
        {Nd2Node::level("root", {Nd2Node::boolean("b", true), Nd2Node::int32("i", -5), Nd2Node::uint64("u", 1ull << 40),
                                 Nd2Node::real("d", 0.25), Nd2Node::text("\xce\xbb", "\xc2\xb5m \xf0\x9f\x94\xac"),
                                 Nd2Node::bytes("raw", std::string("\0\1\2", 3)),
                                 Nd2Node::level("list", {Nd2Node::uint32("", 1), Nd2Node::uint32("", 2)})})});
    // A compressed item: type 76, a name-length byte, 10 bytes, then zlib to the end of the data.
    blob += std::string("L\0", 2) + std::string(10, '\0') + z;
    const nd2::Variant v = nd2::parse_lv({reinterpret_cast<const std::byte*>(blob.data()), blob.size()});
    // The compressed item leaves no node of its own: what it holds is joined to the level where it
    // stood, so uiInner is a sibling of root.
    ASSERT_EQ(v.children.size(), 2u);
    const nd2::Variant& root = v.children[0];
    EXPECT_TRUE(root.find("b")->b);
    EXPECT_EQ(root.find("i")->integer(), -5);
    EXPECT_EQ(root.find("u")->integer(), int64_t{1} << 40);
    EXPECT_EQ(root.find("d")->number(), 0.25);
    EXPECT_EQ(root.find("\xce\xbb")->string(), "\xc2\xb5m \xf0\x9f\x94\xac");
    EXPECT_EQ(root.find("raw")->s, std::string("\0\1\2", 3));
    ASSERT_EQ(root.find("list")->children.size(), 2u);
    EXPECT_EQ(root.find("list")->children[1].integer(), 2);
    EXPECT_EQ(v.children[1].name, "uiInner");
    EXPECT_EQ(v.children[1].integer(), 7);
}

TEST(Nd2Variant, XmlIsForgivingAboutEncodingAndTruncation) {
    auto parse = [](const std::string& s) {
        return nd2::parse_metadata_chunk({reinterpret_cast<const std::byte*>(s.data()), s.size()});
    };
    // The outer variant element does not appear in the result, so no_name is found directly. The
    // ws value mixes a named entity with a numeric one, and raw must come back as the bytes 1, 2,
    // 3.
    const std::string doc =
        "<?xml version=\"1.0\"?><!-- c --><variant version=\"1.0\"><no_name runtype=\"CLxListVariant\">"
        "<uiWidth runtype=\"lx_uint32\" value=\"1024\"/><dZ runtype=\"double\" value=\"-0.5\"/>"
        "<ws runtype=\"CLxStringW\" value=\"a &amp; b &#x3bb;\"/><bOn runtype=\"bool\" value=\"true\"/>"
        "<raw runtype=\"CLxByteArray\" value=\"AQID\"/></no_name></variant>";
    const nd2::Variant v = parse(doc);
    const nd2::Variant* r = v.find("no_name");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->find("uiWidth")->integer(), 1024);
    EXPECT_EQ(r->find("dZ")->number(), -0.5);
    EXPECT_EQ(r->find("ws")->string(), "a & b \xce\xbb");
    EXPECT_TRUE(r->find("bOn")->b);
    EXPECT_EQ(r->find("raw")->s, std::string("\1\2\3", 3));

    // UTF-16 with a byte-order mark.
    std::string utf16 = "\xff\xfe";
    // Adding a zero byte after each character makes little-endian UTF-16, as the mark announces.
    // This holds only because the document is pure ASCII; the lambda in it is written as a
    // character reference.
    for (char c : doc) utf16 += std::string{c, '\0'};
    EXPECT_EQ(parse(utf16).find("no_name")->find("uiWidth")->integer(), 1024);

    // Cut short in the middle of an element: what came before is kept.
    const nd2::Variant cut = parse(doc.substr(0, doc.find("<ws")) + "<ws runtype=\"CLxStr");
    // The no_name element was never closed either, yet it and its finished children must survive.
    EXPECT_EQ(cut.find("no_name")->find("dZ")->number(), -0.5);
}

// ---------------------------------------------------------------------------------------------
// Damaged and hostile files

struct DamageCase {
    const char* label;
    // Changes a freshly written fixture; returns nothing.
    void (*damage)(const std::filesystem::path&, const test::Nd2FixtureLayout&);
    const char* fragment;  // part of the expected Nd2Error message
    bool on_open;          // the error comes when opening (else when reading frame 0)
};

std::string payload_lv(const std::vector<Nd2Node>& items) { return test::nd2_encode_lv(items); }

// Writes `payload` as the data of the named chunk, whose header is rewritten to match; the
// payload must fit in the space the writer left before the next chunk.
void replace_payload(const std::filesystem::path& p, const test::Nd2FixtureLayout& l, const std::string& chunk,
                     const std::string& payload) {
    const uint64_t at = l.chunk_offsets.at(chunk);
    // The stored length counts the terminating zero, so ImageAttributesLV! takes 18 + 1 = 19
    // bytes.
    const uint64_t name_len = chunk.size() + 1;
    std::string name_field = chunk;
    name_field.resize(name_len, '\0');
    // The header is 16 bytes: magic (4), name length (4) and data length (8). For a 19-byte name
    // the payload starts at 35. Old bytes beyond a shorter payload stay in the file, and only the
    // data length keeps the reader out of them.
    test::patch_file(p, at, test::le_bytes(0x0ABECEDA, 4) + test::le_bytes(name_len, 4) + test::le_bytes(payload.size(), 8) +
                                name_field + payload);
}

// The lambdas must not capture anything, or they would not convert to the plain function pointer
// in DamageCase; what they need comes in through the path and the layout.
std::vector<DamageCase> damage_cases() {
    return {
        {"wrong_signature", [](const auto& p, const auto&) { test::patch_file(p, 0, "GIF8"); },
         "not an ND2 file (wrong signature)", true},
        {"legacy_jpeg2000", [](const auto& p, const auto&) {
             // The length is explicit because the signature starts with zero bytes, which would
             // end a C string at once.
             test::patch_file(p, 0, std::string("\0\0\0\x0cjP  \r\n\x87\n", 12));
         }, "legacy ND2 files (JPEG 2000 based", true},
        {"empty_file", [](const auto& p, const auto&) { std::filesystem::resize_file(p, 0); },
         "too small to be an ND2 file", true},
        {"damaged_header", [](const auto& p, const auto&) { test::patch_file(p, 20, "XX"); },
         "header is damaged", true},
        {"map_entry_past_end", [](const auto& p, const auto& l) {
             // The first entry's offset, right after its name in the map payload.
             const std::string first = "ImageMetadataLV!";
             // Skips the map chunk's 16-byte header and 32-byte name field, then the 16 characters
             // of the first entry's name, so the patch lands at map_offset + 64.
             test::patch_file(p, l.map_offset + 16 + 32 + first.size(), test::le_bytes(l.file_size + 4096, 8));
         }, "points past the end of the file", true},
        {"map_offset_past_end_and_no_chunks", [](const auto& p, const auto& l) {
             // The last 8 bytes of the file hold the map's offset. Breaking them alone would not
             // be enough, as the reader can still find chunks by scanning.
             test::patch_file(p, l.file_size - 8, test::le_bytes(~0ull, 8));
             // No attributes to find by scanning either.
             test::patch_file(p, l.chunk_offsets.at("ImageAttributesLV!"), "XXXX");
         }, "lies past the end of the file", true},
        {"chunk_length_overflows", [](const auto& p, const auto& l) {
             // The length becomes 2^64 - 9. Adding the 16-byte header to it wraps round to 7, so a
             // bounds check made by plain addition would accept it.
             test::patch_file(p, l.chunk_offsets.at("ImageAttributesLV!") + 8, test::le_bytes(~0ull - 8, 8));
         }, "is longer than the file", false},
        {"map_points_at_other_chunk", [](const auto& p, const auto& l) {
             // Overwrites only the letters LV, so the name keeps its length and the map still
             // lists the old one; the mismatch shows only when the two names are compared.
             test::patch_file(p, l.chunk_offsets.at("ImageAttributesLV!") + 16, "ImageAttributesXX");
         }, "points at a different chunk", false},
        {"lv_level_length_lies", [](const auto& p, const auto& l) {
             std::string lv = payload_lv({Nd2Node::level("SLxImageAttributes", {Nd2Node::uint32("uiWidth", 8)})});
             // A level starts with a type byte and a name-length byte, then 19 two-byte
             // characters, counting the terminator, then a 4-byte item count. The 8-byte length is
             // therefore at 2 + 38 + 4 = 44, and it now claims 1 GiB.
             lv.replace(2 + 2 * 19 + 4, 8, test::le_bytes(1u << 30, 8));
             replace_payload(p, l, "ImageAttributesLV!", lv);
         }, "claims a length outside its data", false},
        {"lv_item_count_lies", [](const auto& p, const auto& l) {
             std::string lv = payload_lv({Nd2Node::level("SLxImageAttributes", {Nd2Node::uint32("uiWidth", 8)})});
             // The item count sits just before the length, at offset 40. It has to be checked
             // against the bytes that are left before it is used for a loop or an allocation.
             lv.replace(2 + 2 * 19, 4, test::le_bytes(0xFFFFFFFFu, 4));
             replace_payload(p, l, "ImageAttributesLV!", lv);
         }, "claims more items than fit", false},
        {"lv_string_without_end", [](const auto& p, const auto& l) {
             std::string lv = payload_lv({Nd2Node::text("s", "abc")});
             // Removes the two-byte terminator. More file follows the chunk, so the search for the
             // end has to stop at the chunk's own length.
             lv.resize(lv.size() - 2);
             replace_payload(p, l, "ImageAttributesLV!", lv);
         }, "LV text has no terminator", false},
        {"lv_nested_too_deep", [](const auto& p, const auto& l) {
             Nd2Node n = Nd2Node::uint32("x", 1);
             // Each pass wraps the tree in one more level, so the innermost item lies under 80 of
             // them. The parser must refuse at its depth limit instead of recursing as far as the
             // file asks.
             for (int k = 0; k < 80; ++k) n = Nd2Node::level("", {n});
             replace_payload(p, l, "ImageAttributesLV!", payload_lv({n}));
         }, "nested too deeply", false},
        {"attributes_promise_huge_frames", [](const auto& p, const auto& l) {
             // 20000 * 20000 * 4 components * 4 bytes is 6.4e9 bytes, more than 32 bits can hold,
             // so the product needs 64-bit arithmetic to be recognised as too large.
             replace_payload(p, l, "ImageAttributesLV!",
                             payload_lv({Nd2Node::level("SLxImageAttributes",
                                                        {Nd2Node::uint32("uiWidth", 20000), Nd2Node::uint32("uiHeight", 20000),
                                                         Nd2Node::uint32("uiComp", 4), Nd2Node::uint32("uiBpcInMemory", 32)})}));
         }, "far larger than the file", false},
        {"odd_sample_size", [](const auto& p, const auto& l) {
             // Here 12 is the size in memory. Twelve significant bits stored in 16 are fine, as
             // the metadata test shows.
             replace_payload(p, l, "ImageAttributesLV!",
                             payload_lv({Nd2Node::level("SLxImageAttributes",
                                                        {Nd2Node::uint32("uiWidth", 8), Nd2Node::uint32("uiHeight", 6),
                                                         Nd2Node::uint32("uiBpcInMemory", 12)})}));
         }, "unsupported sample size of 12 bits", false},
        {"rows_shorter_than_pixels", [](const auto& p, const auto& l) {
             // 8 pixels of 2 bytes need 16 bytes, but the rows claim 10; accepting that would let
             // the last row be read past its end.
             replace_payload(p, l, "ImageAttributesLV!",
                             payload_lv({Nd2Node::level("SLxImageAttributes",
                                                        {Nd2Node::uint32("uiWidth", 8), Nd2Node::uint32("uiHeight", 6),
                                                         Nd2Node::uint32("uiWidthBytes", 10), Nd2Node::uint32("uiBpcInMemory", 16)})}));
         }, "too short for their 16 bytes", false},
        {"frame_shorter_than_promised", [](const auto& p, const auto& l) {
             // Leaves the 8 bytes that precede the pixels and 10 bytes of pixel data. The file
             // itself keeps its size, so only a check against the chunk's length notices.
             test::patch_file(p, l.chunk_offsets.at("ImageDataSeq|0!") + 8, test::le_bytes(8 + 10, 8));
         }, "frame 0 is shorter than the image attributes promise", false},
        {"unsupported_loop_type", [](const auto& p, const auto& l) {
             replace_payload(p, l, "ImageMetadataLV!",
                             payload_lv({Nd2Node::level("SLxExperiment",
                                                        {Nd2Node::uint32("eType", 9),
                                                         Nd2Node::level("uLoopPars", {Nd2Node::uint32("uiCount", 2)})})}));
         }, "ManTimeLoop (9), which is not supported", false},
    };
}

class Nd2Damage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Nd2Damage, GivesAClearError) {
    const DamageCase& dc = GetParam();
    TempDir dir;
    const auto path = dir / "d.nd2";
    // The undamaged file is valid, with two uncompressed frames of one channel, so an error can
    // only come from the damage applied next.
    const auto layout = test::write_nd2_fixture(path, make({{'T', 2}}, {{"A"}}));
    dc.damage(path, layout);
    if (dc.on_open) {
        EXPECT_ND2_ERROR(Nd2File file(path.string()), dc.fragment);
    } else {
        // Opening is outside the macro: these files must open without an error, and the damage is
        // reported only once a frame is read.
        Nd2File file(path.string());
        EXPECT_ND2_ERROR(file.read_frame(0), dc.fragment);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Nd2Damage, ::testing::ValuesIn(damage_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Nd2File, CompressedFrameErrors) {
    TempDir dir;
    Nd2Fixture f = make({{'T', 2}}, {{"A"}});
    f.zlib = true;
    const auto l = test::write_nd2_fixture(dir / "z.nd2", f);
    // Cut the zlib stream of frame 0 to a few bytes and damage frame 1's stream.
    test::patch_file(dir / "z.nd2", l.chunk_offsets.at("ImageDataSeq|0!") + 8, test::le_bytes(8 + 6, 8));
    // The first two bytes are a valid zlib header, so the error has to come from the data after
    // it: 0xff opens with the reserved deflate block type 3.
    test::patch_file(dir / "z.nd2", l.chunk_offsets.at("ImageDataSeq|1!") + 4096, "\x78\x9c\xff\xff\xff\xff");
    Nd2File file((dir / "z.nd2").string());
    // Both reads use the same open file, so a failed frame must not keep the next one from being
    // tried, and each message must name its own frame.
    EXPECT_ND2_ERROR(file.read_frame(0), "frame 0 is shorter than the image attributes promise");
    EXPECT_ND2_ERROR(file.read_frame(1), "frame 1 holds damaged zlib data");

    Nd2Fixture lossy = make({}, {{"A"}});
    // The pixels do not matter here: the reader must refuse on the compression code alone.
    lossy.compression_code = 1;
    test::write_nd2_fixture(dir / "l.nd2", lossy);
    EXPECT_ND2_ERROR(Nd2File((dir / "l.nd2").string()).read_frame(0), "lossy-compressed ND2 frames are not supported");
}

TEST(Nd2File, IndexErrors) {
    TempDir dir;
    // The axes are T, C, Y, X with two frames and two channels, so a full index has four entries
    // and 2 is the first value outside either T or C.
    test::write_nd2_fixture(dir / "i.nd2", make({{'T', 2}}, {{"A"}, {"B"}}));
    Nd2File file((dir / "i.nd2").string());
    EXPECT_ND2_ERROR(file.read_frame(2), "frame 2 is outside the file's 2 frames");
    EXPECT_ND2_ERROR(file.read(std::vector<int64_t>{0, 2, Nd2File::FULL, Nd2File::FULL}), "index 2 is outside the C axis");
    // Row 1 exists, so this is refused for the axis and not for the range: Y accepts only FULL.
    EXPECT_ND2_ERROR(file.read(std::vector<int64_t>{0, 0, 1, Nd2File::FULL}), "the Y axis can only be read whole");
    EXPECT_ND2_ERROR(file.read(std::vector<int64_t>{0, 0}), "expected 4 indices, got 2");
}

// ---------------------------------------------------------------------------------------------
// Real files

TEST(Nd2File, SampleClusterIsReadLikeItsDescription) {
    // SOURCES.md: 38x31 px, 2 interleaved components, 16-bit in memory (12 significant),
    // 30 frames = T 3 x Z 10, rows of 152 bytes, calibration 0.1678 um/px, 60 chunks.
    LUMENFIELD_REQUIRE_SAMPLE(path, "nd2/cluster.nd2");
    Nd2File file(path.string());
    EXPECT_EQ(file.version(), "Ver3.0");
    EXPECT_EQ(file.axes(), "TZCYX");
    EXPECT_EQ(file.sizes(), (std::vector<std::pair<char, int64_t>>{{'T', 3}, {'Z', 10}, {'C', 2}, {'Y', 31}, {'X', 38}}));
    EXPECT_EQ(file.chunk_names().size(), 60u);
    // 38 pixels * 2 components * 2 bytes = 152, so the rows have no padding.
    EXPECT_EQ(file.attributes().width_bytes, 152);
    EXPECT_EQ(file.attributes().bits_per_component_significant, 12);
    EXPECT_EQ(file.dtype(), DType::u16);
    // The tolerance is half a unit of the last digit quoted for the calibration.
    EXPECT_NEAR(file.voxel_size().x_um.value_or(0), 0.1678, 5e-5);
    EXPECT_EQ(file.read_all().shape(), (Shape{3, 10, 2, 31, 38}));
    // The software record is XML in this otherwise LV file.
    EXPECT_EQ(file.text_info().back(), (std::pair<std::string, std::string>{"appVersion", "NIS-Elements AR 4.20.01 (Build 982)"}));
}

}  // namespace
}  // namespace lumenfield
