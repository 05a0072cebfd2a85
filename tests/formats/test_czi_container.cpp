// The ZISRAW container reader and the codecs it uses, over files written by our fixture writer
// and, when present, the real sample files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

#include "fixtures/czi_writer.h"
#include "fixtures/test_support.h"
#include "formats/codecs/jpeg_codec.h"
#include "formats/codecs/lzw_codec.h"
#include "formats/czi/czi_codecs.h"
#include "formats/czi/czi_container.h"

namespace lumenfield {
namespace {

using test::CziDim;
using test::CziFileSpec;
using test::CziSubblockSpec;
using test::czi_bytes_of;
using test::TempDir;
namespace fs = std::filesystem;

// A Gray16 X x Y plane whose pixel values are f(x, y).
template <typename F>
CziSubblockSpec gray16(std::vector<CziDim> dims, F f) {
    CziSubblockSpec sb;
    sb.pixel_type = 1;
    sb.dims = std::move(dims);
    int w = 1, h = 1;
    for (const auto& d : sb.dims) {
        // A stored size of 0 means the subblock is stored at its logical size. For {"X", 0, 8, 4}
        // the plane is 4 pixels wide, and f is called with stored coordinates, not with image
        // coordinates. A missing X or Y counts as one pixel.
        const int n = d.stored_size ? d.stored_size : d.size;
        if (d.letter == "X") w = n;
        if (d.letter == "Y") h = n;
    }
    // Rows follow each other with X running fastest. Values from f are cut to 16 bits, so a
    // pattern above 65535 wraps around.
    std::vector<uint16_t> v(static_cast<std::size_t>(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) v[static_cast<std::size_t>(y * w + x)] = static_cast<uint16_t>(f(x, y));
    sb.pixels = czi_bytes_of(v);
    return sb;
}

CziSubblockSpec flat16(std::vector<CziDim> dims, uint16_t value) {
    return gray16(std::move(dims), [value](int, int) { return value; });
}

uint16_t px16(const NdArray& a, std::initializer_list<int64_t> index) { return a.at<uint16_t>(index); }

// The default name is the same on each call, so a second write into the same directory replaces
// the first file. A test that keeps an earlier reader open while writing another file should pass
// its own name.
fs::path write(const TempDir& dir, const CziFileSpec& spec, const std::string& name = "image.czi") {
    const fs::path p = dir / name;
    test::write_czi(p, spec);
    return p;
}

// ------------------------------------------------------------------------------------------------
// Codecs

TEST(CziCodecs, LzwRoundTripsThroughTableResets) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // Random bytes fill the code table quickly (forcing clear codes); runs exercise long strings.
    std::vector<std::byte> random(200000), runs(300000);
    for (auto& b : random) b = static_cast<std::byte>(rng() & 0xff);
    // Blocks of 1000 equal bytes, with the values 0 to 3 taking turns.
    for (std::size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<std::byte>((i / 1000) & 0x3);
    for (const auto* data : {&random, &runs}) {
        const auto encoded = codecs::encode_lzw(*data);
        EXPECT_EQ(codecs::decode_lzw(encoded, data->size()), *data);
        // The size argument is an upper limit on the output: one byte too few is refused, while
        // the empty input below decodes under a limit of 10 without complaint.
        EXPECT_THROW(codecs::decode_lzw(encoded, data->size() - 1), codecs::LzwError);
    }
    EXPECT_TRUE(codecs::decode_lzw(codecs::encode_lzw({}), 10).empty());
}

TEST(CziCodecs, JpegDecodesGreyAndColourAndRejectsGarbage) {
    std::vector<std::byte> grey(32 * 16, std::byte{100});
    auto jpeg = test::czi_encode_jpeg(grey, 32, 16, 1);
    auto info = codecs::read_jpeg_info(jpeg);
    // The info gives width and height by name, but the decoded array is rows first, so 32 x 16
    // becomes (16, 32). Grey images get no sample axis; colour images get a third axis of length
    // 3.
    EXPECT_EQ(info.width, 32);
    EXPECT_EQ(info.height, 16);
    EXPECT_EQ(info.components, 1);
    NdArray g = codecs::decode_jpeg(jpeg);
    EXPECT_EQ(g.shape(), (Shape{16, 32}));
    // JPEG is lossy, so the samples are compared with a margin. Flat colour keeps the error small,
    // and the colour case gets a wider margin than the grey one.
    EXPECT_NEAR(g.at<uint8_t>({5, 5}), 100, 2);

    std::vector<std::byte> rgb;
    for (int i = 0; i < 8 * 8; ++i) {
        rgb.push_back(std::byte{200});
        rgb.push_back(std::byte{40});
        rgb.push_back(std::byte{10});
    }
    NdArray c = codecs::decode_jpeg(test::czi_encode_jpeg(rgb, 8, 8, 3));
    EXPECT_EQ(c.shape(), (Shape{8, 8, 3}));
    EXPECT_NEAR(c.at<uint8_t>({4, 4, 0}), 200, 6);
    EXPECT_NEAR(c.at<uint8_t>({4, 4, 2}), 10, 6);

    codecs::JpegDecodeOptions small;
    // The grey image needs 32 * 16 = 512 bytes, well above this limit.
    small.max_output_bytes = 100;
    EXPECT_THROW(codecs::decode_jpeg(jpeg, small), codecs::JpegError);
    std::vector<std::byte> junk(64, std::byte{0x42});
    EXPECT_THROW(codecs::decode_jpeg(junk), codecs::JpegError);
    // Truncated streams: decoded with padding or refused, never a crash.
    for (std::size_t keep : {jpeg.size() - 10, jpeg.size() / 2, std::size_t{20}}) {
        std::vector<std::byte> cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(keep));
        // Both outcomes pass, but just for JpegError: another exception type leaves the test body
        // and fails the test.
        try {
            codecs::decode_jpeg(cut);
        } catch (const codecs::JpegError&) {
        }
    }
}

TEST(CziCodecs, ZstdFramingsRoundTrip) {
    if (!czi::have_zstd()) GTEST_SKIP() << "built without libzstd";
    std::vector<uint16_t> v(1000);
    // The values run from 250 to 1249, so both the low and the high byte change. Swapping or
    // losing one of them in the hilo layout would show.
    std::iota(v.begin(), v.end(), uint16_t{250});
    const auto raw = czi_bytes_of(v);
    std::vector<std::byte> out(raw.size());
    czi::decode_zstd0(czi::encode_zstd0(raw), out);
    EXPECT_EQ(out, raw);
    for (bool hilo : {false, true}) {
        const auto enc = czi::encode_zstd1(raw, hilo);
        EXPECT_EQ(static_cast<int>(enc[0]), 3);
        // The buffer still holds the right answer from the previous decode, so it is cleared
        // first; otherwise a decoder that wrote nothing would pass.
        std::fill(out.begin(), out.end(), std::byte{0});
        czi::decode_zstd1(enc, out, 2);
        EXPECT_EQ(out, raw) << "hilo " << hilo;
    }
    // The output must have exactly the decoded size, here 2000 bytes: both 1998 and 2002 are
    // refused. This is stricter than the LZW decoder, which takes its size as a limit.
    std::vector<std::byte> small(raw.size() - 2), big(raw.size() + 2);
    EXPECT_THROW(czi::decode_zstd0(czi::encode_zstd0(raw), small), czi::SizeMismatch);
    EXPECT_THROW(czi::decode_zstd0(czi::encode_zstd0(raw), big), czi::SizeMismatch);
    std::vector<std::byte> bad_header = {std::byte{9}, std::byte{1}};
    EXPECT_THROW(czi::decode_zstd1(bad_header, out, 2), czi::CodecError);
}

TEST(CziCodecs, JpegXrIsLosslessAtFullQualityAndReturnsRgb) {
    if (!czi::have_jpegxr()) GTEST_SKIP() << "built without jxrlib";
    // Neither 20 nor 37 is a multiple of the 16-pixel macroblock of JPEG XR, so the padded edges
    // are covered too. The largest value is 36 * 997 + 19 * 31 = 36481, so nothing wraps.
    NdArray grey = NdArray::empty(DType::u16, {20, 37});
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 37; ++x) *reinterpret_cast<uint16_t*>(grey.element(std::vector<int64_t>{y, x})) =
            static_cast<uint16_t>(x * 997 + y * 31);
    const auto enc = czi::encode_jpegxr(grey);
    NdArray back = czi::decode_jpegxr(enc, grey.nbytes());
    EXPECT_TRUE(back.same_values(grey));
    // The second argument is a limit on the decoded bytes: one byte less than needed is refused,
    // while the 45-byte colour image below passes with 1000.
    EXPECT_THROW(czi::decode_jpegxr(enc, grey.nbytes() - 1), czi::SizeMismatch);

    // The encoder is given samples in B, G, R order and the decoder returns R, G, B, so samples 0
    // and 2 change places on the round trip.
    NdArray bgr = NdArray::zeros(DType::u8, {3, 5, 3});
    for (int i = 0; i < 15; ++i) {
        bgr.data()[i * 3 + 0] = std::byte{10};   // B
        bgr.data()[i * 3 + 1] = std::byte{120};  // G
        bgr.data()[i * 3 + 2] = std::byte{240};  // R
    }
    NdArray rgb = czi::decode_jpegxr(czi::encode_jpegxr(bgr), 1000);
    ASSERT_EQ(rgb.shape(), (Shape{3, 5, 3}));
    EXPECT_EQ(rgb.at<uint8_t>({1, 2, 0}), 240);
    EXPECT_EQ(rgb.at<uint8_t>({1, 2, 1}), 120);
    EXPECT_EQ(rgb.at<uint8_t>({1, 2, 2}), 10);

    std::vector<std::byte> junk(200, std::byte{0x11});
    EXPECT_THROW(czi::decode_jpegxr(junk, 1000), czi::CodecError);
}

// Damaged JPEG XR streams (bytes of the coded image flipped) end in an error or in pixels, never
// in a crash of this process: jxrlib, which crashes on some of them, runs in a separate decoding process.
TEST(CziCodecs, DamagedJpegXrNeverTakesTheProcessDown) {
    if (!czi::have_jpegxr()) GTEST_SKIP() << "built without jxrlib";
    NdArray grey = NdArray::empty(DType::u16, {64, 48});
    for (int64_t i = 0; i < grey.size(); ++i) reinterpret_cast<uint16_t*>(grey.data())[i] = static_cast<uint16_t>(i * 7919);
    const auto good = czi::encode_jpegxr(grey);
    // The undamaged stream goes through the isolated path first. This shows that the separate
    // process works, so the errors counted below come from the damage.
    EXPECT_TRUE(czi::decode_jpegxr_isolated(good, grey.nbytes()).same_values(grey));
    EXPECT_THROW(czi::decode_jpegxr_isolated(good, grey.nbytes() - 1), czi::SizeMismatch);
    std::mt19937 rng(28);
    int errors = 0;
    for (int k = 0; k < 200; ++k) {
        // Each round starts from a fresh copy, so damage does not pile up. Eight random writes
        // follow; some may hit the same byte or write the value already there.
        auto bad = good;
        // Keep the container header; damage the coded image behind it.
        for (int j = 0; j < 8; ++j) bad[64 + rng() % (bad.size() - 64)] = static_cast<std::byte>(rng());
        try {
            const NdArray out = czi::decode_jpegxr_isolated(bad, grey.nbytes());
            // A damaged stream may still decode to wrong pixels, but the shape has to stay that of
            // the original.
            EXPECT_EQ(out.shape(), grey.shape());
        } catch (const czi::CodecError&) {
            ++errors;
        }
    }
    // Without one refusal at least, the damage would not have been felt by the decoder and the
    // loop would prove little.
    EXPECT_GT(errors, 0);
}

// ------------------------------------------------------------------------------------------------
// Structure

TEST(CziContainer, AxesFollowTheReversedDimensionOrder) {
    TempDir dir;
    CziFileSpec spec;
    // The dimensions are listed fastest first, from X to B, and the reader turns them round so
    // that the slowest comes first. Axes of length 1 are kept, and the trailing "0" is the sample
    // axis, of length 1 for grey.
    spec.subblocks.push_back(flat16({{"X", 0, 4}, {"Y", 0, 3}, {"C", 0, 1}, {"Z", 0, 1}, {"T", 0, 1}, {"B", 0, 1}}, 5));
    CziContainerReader r(write(dir, spec).string());
    EXPECT_EQ(r.axes(), "BTZCYX0");
    EXPECT_EQ(r.shape(), (Shape{1, 1, 1, 1, 3, 4, 1}));
    EXPECT_EQ(r.dtype(), DType::u16);
    EXPECT_EQ(r.header().major, 1);
    EXPECT_TRUE(r.warnings().empty());
}

TEST(CziContainer, StoredSizesSmallerThanLogicalAreEnlarged) {
    struct Case {
        int stored_y, stored_x;  // 0: as logical
        std::vector<std::pair<int, int>> probes;  // (y, x) -> source (y / fy, x / fx) is checked
    };
    TempDir dir;
    // With 256 stored rows for 1024, each row is repeated four times: image row 1023 comes from
    // stored row 255, so the probe (1023, 7) expects 255 * 8 + 7 = 2047. In the last case x is
    // halved as well, and (1000, 7) expects 250 * 8 + 3 = 2003.
    for (const Case& c : {Case{256, 0, {{0, 0}, {3, 5}, {4, 5}, {1023, 7}}}, Case{0, 0, {{17, 3}}}, Case{256, 4, {{1000, 7}}}}) {
        CziFileSpec spec;
        // The factor 8 in the pattern stays even when just 4 columns are stored, so each stored
        // pixel keeps a value of its own and a wrong source pixel is noticed.
        spec.subblocks.push_back(gray16({{"X", 0, 8, c.stored_x}, {"Y", 0, 1024, c.stored_y}},
                                        [](int x, int y) { return y * 8 + x; }));
        CziContainerReader r(write(dir, spec).string());
        NdArray a = r.asarray();
        ASSERT_EQ(a.shape(), (Shape{1024, 8, 1}));
        const int fy = c.stored_y ? 1024 / c.stored_y : 1;
        const int fx = c.stored_x ? 8 / c.stored_x : 1;
        for (auto [y, x] : c.probes)
            EXPECT_EQ(px16(a, {y, x, 0}), (y / fy) * 8 + x / fx) << y << "," << x;
    }
}

TEST(CziContainer, MosaicTilesArePaintedByIndexLaterWins) {
    TempDir dir;
    CziFileSpec spec;
    // Directory order: tile 1 first, then tile 0; they overlap in x 6..9.
    spec.subblocks.push_back(flat16({{"X", 6, 10}, {"Y", 0, 4}, {"M", 1, 1}}, 111));
    spec.subblocks.push_back(flat16({{"X", 0, 10}, {"Y", 0, 4}, {"M", 0, 1}}, 222));
    CziContainerReader r(write(dir, spec).string());
    // The filtered directory is ordered by mosaic index, not by place in the file. Painting in
    // that order is what lets the higher index win where tiles overlap.
    const auto& f = r.filtered_subblock_directory();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(*f[0].mosaic_index, 0);
    EXPECT_EQ(*f[1].mosaic_index, 1);
    // M is used up by the painting and gets no axis. The plane is 16 wide because the tiles
    // together span x from 0 to 15.
    EXPECT_EQ(r.axes(), "YX0");
    NdArray a = r.asarray();
    ASSERT_EQ(a.shape(), (Shape{4, 16, 1}));
    EXPECT_EQ(px16(a, {2, 0, 0}), 222);
    EXPECT_EQ(px16(a, {2, 7, 0}), 111);  // overlap: tile 1 wins
    EXPECT_EQ(px16(a, {2, 15, 0}), 111);
}

TEST(CziContainer, NegativeCoordinatesAndFarApartScenes) {
    TempDir dir;
    CziFileSpec spec;
    // Two scenes 90000 pixels apart, the first with a tile at negative coordinates.
    spec.subblocks.push_back(flat16({{"X", -10, 8}, {"Y", -4, 4}, {"S", 0, 1}, {"M", 0, 1}}, 1));
    spec.subblocks.push_back(flat16({{"X", -2, 8}, {"Y", -4, 4}, {"S", 0, 1}, {"M", 1, 1}}, 2));
    spec.subblocks.push_back(flat16({{"X", 90000, 6}, {"Y", 10, 6}, {"S", 1, 1}, {"M", 0, 1}}, 3));
    // Scene 0 has its corner at (-10, -4) and covers 16 x 4 pixels; scene 1 starts at (90000, 10)
    // and covers 6 x 6. The common plane takes the larger width and the larger height, 16 and 6. A
    // shared origin would make it over 90000 pixels wide.
    CziContainerReader r(write(dir, spec).string());
    EXPECT_EQ(r.axes(), "SYX0");
    // Each scene is placed from its own corner: the plane is as large as the largest scene.
    EXPECT_EQ(r.shape(), (Shape{2, 6, 16, 1}));
    NdArray a = r.asarray();
    EXPECT_EQ(px16(a, {0, 0, 0, 0}), 1);
    EXPECT_EQ(px16(a, {0, 3, 15, 0}), 2);
    // Row 5 lies below the four rows of scene 0, and column 6 of scene 1 lies right of its six
    // columns. Both belong to the common plane without being painted, so they must read zero.
    EXPECT_EQ(px16(a, {0, 5, 0, 0}), 0);
    EXPECT_EQ(px16(a, {1, 0, 0, 0}), 3);
    EXPECT_EQ(px16(a, {1, 5, 5, 0}), 3);
    EXPECT_EQ(px16(a, {1, 0, 6, 0}), 0);
    EXPECT_TRUE(r.warnings().empty());
}

TEST(CziContainer, PyramidSubblocksAreLeftOutWhereFullResolutionCoversThePlane) {
    TempDir dir;
    {
        CziFileSpec spec;
        // A pyramid subblock (type 1, stored at half size) that carries a mosaic index, first in
        // the directory, and with a higher index than the tile it would overwrite.
        CziSubblockSpec pyramid = flat16({{"X", 0, 8, 4}, {"Y", 0, 8, 4}, {"M", 5, 1}}, 999);
        pyramid.pyramid_type = 1;
        spec.subblocks.push_back(pyramid);
        spec.subblocks.push_back(flat16({{"X", 0, 8}, {"Y", 0, 8}, {"M", 0, 1}}, 7));
        CziContainerReader r(write(dir, spec).string());
        // Painting follows the mosaic index, so a pyramid subblock with index 5 would go over tile
        // 0 and leave 999 everywhere. Both the count and the pixel value show that it was dropped.
        ASSERT_EQ(r.filtered_subblock_directory().size(), 1u);
        NdArray a = r.asarray();
        EXPECT_EQ(px16(a, {7, 7, 0}), 7);
    }
    {
        CziFileSpec spec;  // only pyramid subblocks: they are enlarged as documented
        CziSubblockSpec pyramid = flat16({{"X", 0, 8, 4}, {"Y", 0, 8, 4}, {"M", 0, 1}}, 999);
        // Here there is no full-resolution subblock to fall back on, so this one is kept. Each
        // stored pixel fills 2 x 2 image pixels, and (7, 7) reads stored pixel (3, 3).
        pyramid.pyramid_type = 2;
        spec.subblocks.push_back(pyramid);
        CziContainerReader r(write(dir, spec).string());
        NdArray a = r.asarray();
        EXPECT_EQ(a.shape(), (Shape{8, 8, 1}));
        EXPECT_EQ(px16(a, {7, 7, 0}), 999);
    }
}

TEST(CziContainer, ColourSubblocksComeOutRgb) {
    TempDir dir;
    const std::vector<uint8_t> bgr = {10, 120, 240, 11, 121, 241};  // two pixels B, G, R
    struct Case {
        int compression;
        bool exact;
    };
    // Each compression has to end in the same R, G, B order, whether its decoder already swaps the
    // samples or the container does it afterwards. Swapping twice, or not at all, would exchange
    // 240 and 10, far outside the tolerance of 12 given to the lossy code 1.
    for (Case c : {Case{0, true}, Case{2, true}, Case{4, true}, Case{5, true}, Case{1, false}}) {
        // Codes 4 and 5 depend on optional libraries and are passed over when the build lacks
        // them; the other codes still run.
        if (c.compression == 4 && !czi::have_jpegxr()) continue;
        if (c.compression == 5 && !czi::have_zstd()) continue;
        CziFileSpec spec;
        CziSubblockSpec sb;
        sb.pixel_type = 3;
        sb.compression = c.compression;
        sb.dims = {{"X", 0, 2}, {"Y", 0, 1}};
        sb.pixels = czi_bytes_of(bgr);
        spec.subblocks.push_back(sb);
        CziContainerReader r(write(dir, spec).string());
        NdArray a = r.asarray();
        ASSERT_EQ(a.shape(), (Shape{1, 2, 3})) << c.compression;
        const int tol = c.exact ? 0 : 12;
        EXPECT_NEAR(a.at<uint8_t>({0, 0, 0}), 240, tol) << c.compression;
        EXPECT_NEAR(a.at<uint8_t>({0, 0, 1}), 120, tol) << c.compression;
        EXPECT_NEAR(a.at<uint8_t>({0, 0, 2}), 10, tol) << c.compression;
        EXPECT_NEAR(a.at<uint8_t>({0, 1, 0}), 241, tol) << c.compression;
    }
    {
        // BGRA: samples 0 and 2 change places, alpha stays.
        CziFileSpec spec;
        CziSubblockSpec sb;
        sb.pixel_type = 9;
        sb.dims = {{"X", 0, 1}, {"Y", 0, 1}};
        sb.pixels = czi_bytes_of(std::vector<uint8_t>{1, 2, 3, 4});
        spec.subblocks.push_back(sb);
        // The reader is a temporary that is gone at the end of this statement, so the array has to
        // remain valid without it.
        NdArray a = CziContainerReader(write(dir, spec).string()).asarray();
        EXPECT_EQ(a.at<uint8_t>({0, 0, 0}), 3);
        EXPECT_EQ(a.at<uint8_t>({0, 0, 2}), 1);
        EXPECT_EQ(a.at<uint8_t>({0, 0, 3}), 4);
    }
}

TEST(CziContainer, EveryCompressionDecodesTheSamePixels) {
    struct Case {
        int pixel_type;
        int compression;
        bool hilo;
        int tolerance;
    };
    // The tolerance is zero except for pixel type 0 with compression 1, which is lossy. The hilo
    // flag matters to the two rows with code 6, which cover both byte layouts.
    const Case cases[] = {
        {1, 0, false, 0}, {1, 2, false, 0}, {1, 4, false, 0}, {1, 5, false, 0}, {1, 6, true, 0},
        {1, 6, false, 0}, {0, 0, false, 0}, {0, 1, false, 3}, {0, 2, false, 0}, {0, 4, false, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        if (c.compression == 4 && !czi::have_jpegxr()) continue;
        if (c.compression >= 5 && !czi::have_zstd()) continue;
        CziFileSpec spec;
        // The jump of 4000 from column 17 on changes the high byte, so an error in either half of
        // a 16-bit sample is visible. The largest value is 4199.
        CziSubblockSpec sb = gray16({{"X", 0, 33}, {"Y", 0, 17}, {"C", 0, 1}},
                                    [](int x, int y) { return (x * 3 + y * 5) % 200 + (x > 16 ? 4000 : 0); });
        // For one-byte pixels the 16-bit data is replaced. The new pattern climbs slowly from 100
        // to 108, one step per four columns, which a lossy codec can follow within 3 levels.
        if (c.pixel_type == 0) {
            std::vector<uint8_t> v(33 * 17);
            for (int i = 0; i < 33 * 17; ++i) v[static_cast<std::size_t>(i)] = static_cast<uint8_t>(100 + (i % 33) / 4);
            sb.pixels = czi_bytes_of(v);
        }
        sb.pixel_type = c.pixel_type;
        sb.compression = c.compression;
        sb.zstd_hilo = c.hilo;
        // This keeps the uncompressed bytes as the reference for the comparison; the writer
        // applies the compression when the file is made.
        const auto original = sb.pixels;
        spec.subblocks.push_back(sb);
        CziContainerReader r(write(dir, spec).string());
        NdArray a = r.asarray();
        ASSERT_EQ(a.shape(), (Shape{1, 17, 33, 1}));
        const std::size_t n = 33 * 17;
        for (std::size_t i = 0; i < n; ++i) {
            double want, got;
            if (c.pixel_type == 1) {
                uint16_t w;
                // The reference is a plain byte vector, so the 16-bit value is copied out instead
                // of being read through a cast pointer.
                std::memcpy(&w, original.data() + 2 * i, 2);
                want = w;
                got = reinterpret_cast<const uint16_t*>(a.data())[i];
            } else {
                want = static_cast<uint8_t>(original[i]);
                got = reinterpret_cast<const uint8_t*>(a.data())[i];
            }
            ASSERT_NEAR(got, want, c.tolerance) << "type " << c.pixel_type << " compression " << c.compression << " at " << i;
        }
    }
}

TEST(CziContainer, SampleTypesArePromoted) {
    TempDir dir;
    CziFileSpec spec;
    CziSubblockSpec a8;
    a8.pixel_type = 0;
    a8.dims = {{"X", 0, 2}, {"Y", 0, 1}, {"M", 0, 1}};
    a8.pixels = czi_bytes_of(std::vector<uint8_t>{200, 201});
    spec.subblocks.push_back(a8);
    // The second tile has 16-bit samples and lies right of the 8-bit one. The whole image takes
    // the wider type, and 8-bit samples keep their value: 201 stays 201 and is not stretched to
    // the new range.
    spec.subblocks.push_back(flat16({{"X", 2, 2}, {"Y", 0, 1}, {"M", 1, 1}}, 60000));
    CziContainerReader r(write(dir, spec).string());
    EXPECT_EQ(r.dtype(), DType::u16);
    NdArray a = r.asarray();
    EXPECT_EQ(px16(a, {0, 1, 0}), 201);
    EXPECT_EQ(px16(a, {0, 3, 0}), 60000);

    // The result type has to hold the values of both inputs. A float has 24 bits of precision,
    // enough for u16 but not for i32, so i32 with f32 goes up to f64.
    EXPECT_EQ(czi_promote_types({DType::u8, DType::u16}), DType::u16);
    EXPECT_EQ(czi_promote_types({DType::u16, DType::f32}), DType::f32);
    EXPECT_EQ(czi_promote_types({DType::u16, DType::i32}), DType::i32);
    EXPECT_EQ(czi_promote_types({DType::i32, DType::f32}), DType::f64);
    EXPECT_EQ(czi_promote_types({DType::u8, DType::c64}), DType::c64);
}

TEST(CziContainer, ZeroHeaderPositionsAreFoundByScanningWithWarnings) {
    TempDir dir;
    CziFileSpec spec;
    spec.metadata_xml = "<ImageDocument>\r\n<A>1</A>\r<B>2</B>\n</ImageDocument>";
    spec.subblocks.push_back(flat16({{"X", 0, 4}, {"Y", 0, 2}, {"C", 0, 1}}, 3));
    spec.subblocks.push_back(flat16({{"X", 0, 4}, {"Y", 0, 2}, {"C", 1, 1}}, 4));
    // With both positions zeroed the header no longer leads to the directory or the metadata, so
    // the reader has to walk the segments one after another. The unknown and the deleted segment
    // are there to be stepped over on the way.
    spec.zero_directory_position = true;
    spec.zero_metadata_position = true;
    spec.unknown_segment = true;
    spec.deleted_segment = true;
    spec.update_pending = true;
    CziContainerReader r(write(dir, spec).string());
    // Line ends are normalised as XML asks: both "\r\n" and a lone "\r" become "\n".
    EXPECT_EQ(r.metadata(), std::optional<std::string>("<ImageDocument>\n<A>1</A>\n<B>2</B>\n</ImageDocument>"));
    ASSERT_EQ(r.subblock_directory().size(), 2u);
    EXPECT_EQ(r.shape(), (Shape{2, 2, 4, 1}));
    NdArray a = r.asarray();
    EXPECT_EQ(px16(a, {1, 1, 3, 0}), 4);
    // The list is read after the metadata and the directory were asked for, so it holds what
    // either search reported. The order of the messages is left open; each just has to be present.
    const auto& w = r.warnings();
    for (const char* expected : {"file is pending update", "Metadata segment not found",
                                 "SubBlockDirectory segment not found", "unknown segment type ZISRAWXYZ"})
        EXPECT_NE(std::find(w.begin(), w.end(), expected), w.end()) << expected;
}

TEST(CziContainer, NoMetadataSegmentGivesNothing) {
    TempDir dir;
    CziFileSpec spec;
    spec.subblocks.push_back(flat16({{"X", 0, 4}, {"Y", 0, 2}}, 3));
    CziContainerReader r(write(dir, spec).string());
    // Missing metadata is an ordinary state, reported as an empty optional and not as an error.
    EXPECT_FALSE(r.metadata().has_value());
}

TEST(CziContainer, PartOfAMultiFileSetReadsTheMaster) {
    TempDir dir;
    CziFileSpec spec;
    spec.metadata_xml = "<ImageDocument/>";
    spec.subblocks.push_back(flat16({{"X", 0, 4}, {"Y", 0, 2}, {"C", 0, 1}}, 10));
    CziSubblockSpec in_part = flat16({{"X", 0, 4}, {"Y", 0, 2}, {"C", 1, 1}}, 20);
    // The directory entry names part 1, so these pixels go into the second file while the master
    // keeps the first subblock.
    in_part.file_part = 1;
    spec.subblocks.push_back(in_part);
    const auto parts = test::write_czi_set(dir / "Scan.czi", spec);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].filename(), "Scan(1).czi");
    // Opened through the part whose name is written in upper case.
    fs::rename(parts[0], dir / "Scan(1).CZI");
    // The copy leaves a part under the lower-case name as well. On a file system that tells case
    // apart both files now exist: the upper-case one is opened, and the other carries the name the
    // writer gave it.
    fs::copy_file(dir / "Scan(1).CZI", dir / "Scan(1).czi");
    CziContainerReader r((dir / "Scan(1).CZI").string());
    // Opening a part ends up at the master, so path, file part and metadata are all those of
    // Scan.czi.
    EXPECT_EQ(fs::path(r.path()).filename(), "Scan.czi");
    EXPECT_EQ(r.header().file_part, 0);
    EXPECT_EQ(r.metadata(), std::optional<std::string>("<ImageDocument/>"));
    NdArray a = r.asarray();
    EXPECT_EQ(px16(a, {0, 1, 3, 0}), 10);
    EXPECT_EQ(px16(a, {1, 1, 3, 0}), 20);  // read from the part file
}

TEST(CziContainer, BrokenMultiFileSetsFailToOpen) {
    TempDir dir;
    CziFileSpec part;
    part.file_part = 1;
    part.subblocks.push_back(flat16({{"X", 0, 4}, {"Y", 0, 2}}, 1));
    test::write_czi(dir / "lonely(1).czi", part);
    EXPECT_THROW(CziContainerReader((dir / "lonely(1).czi").string()), CziError);  // no master
    test::write_czi(dir / "noname.czi", part);
    EXPECT_THROW(CziContainerReader((dir / "noname.czi").string()), CziError);  // no "(n)"
    // This file has the name and the part number of a master, but its own GUID does not match the
    // primary one. Finding lonely.czi beside lonely(1).czi is therefore not enough; the GUIDs have
    // to agree too.
    CziFileSpec not_master = part;
    not_master.file_part = 0;
    not_master.file_guid[0] = 99;  // differs from its primary GUID
    test::write_czi(dir / "lonely.czi", not_master);
    EXPECT_THROW(CziContainerReader((dir / "lonely(1).czi").string()), CziError);
}

TEST(CziContainer, RegionsMatchTheWholeImage) {
    TempDir dir;
    CziFileSpec spec;
    // Four tiles per channel form a 2 x 2 grid. Each is 12 x 8 but steps by 10 and 7, so columns
    // 10 and 11 and row 7 overlap and the plane measures 22 x 15.
    for (int c = 0; c < 2; ++c)
        for (int m = 0; m < 4; ++m)
            spec.subblocks.push_back(gray16({{"X", (m % 2) * 10, 12}, {"Y", (m / 2) * 7, 8}, {"C", c, 1}, {"M", m, 1}},
                                            [c, m](int x, int y) { return c * 1000 + m * 100 + x + y; }));
    CziContainerReader r(write(dir, spec).string());
    NdArray whole = r.asarray();
    ASSERT_EQ(whole.shape(), (Shape{2, 15, 22, 1}));
    for (int c = 0; c < 2; ++c) {
        NdArray plane = r.read_region({c, 0, 0, 0}, {1, 15, 22, 1});
        // Slicing keeps the channel axis with length 1, so the shape equals that of the region.
        EXPECT_TRUE(plane.same_values(whole.slice(0, c, c + 1).contiguous()));
    }
    // Rows 5 to 8 and columns 9 to 12 touch all four tiles and both overlaps, so the region has to
    // follow the same painting order as the whole image.
    NdArray box = r.read_region({1, 5, 9, 0}, {1, 4, 4, 1});
    EXPECT_TRUE(box.same_values(whole.slice(0, 1, 2).slice(1, 5, 9).slice(2, 9, 13).contiguous()));
    // Three channels are asked for where the image has two: an extent past the end is refused, not
    // clipped or filled with zeros.
    EXPECT_THROW(r.read_region({0, 0, 0, 0}, {3, 15, 22, 1}), std::invalid_argument);
}

// Planes are read again into a buffer that still holds the previous plane: whatever no subblock
// covers must come out zero, and uncompressed rows read straight from the file into the region
// must land where a decode-and-copy would put them.
TEST(CziContainer, RegionsReadIntoAReusedBufferLeaveNothingStale) {
    TempDir dir;
    // The leading 1 keeps the first pixel from being zero, the value that marks an unpainted
    // place. Large coordinates wrap at 16 bits.
    auto value = [](int64_t c, int64_t y, int64_t x) { return static_cast<uint16_t>(1 + c * 7 + x * 3 + y * 11); };
    auto block = [&](int c, int x0, int w, int h, std::vector<CziDim> more = {}) {
        std::vector<CziDim> dims = {{"X", x0, w}, {"Y", 0, h}, {"C", c, 1}};
        dims.insert(dims.end(), more.begin(), more.end());
        // gray16 counts x from the left edge of the subblock, so x0 is added to get image
        // coordinates. Neighbouring tiles then form one continuous pattern, and a tile set down in
        // the wrong place gives wrong values.
        return gray16(dims, [&, c, x0](int x, int y) { return value(c, y, x0 + x); });
    };
    // At two bytes per sample a row takes 66000 bytes, against 65536 in 64 KiB.
    constexpr int WIDE = 33000;  // rows of more than 64 KiB
    struct Case {
        std::string name;
        std::vector<CziSubblockSpec> subblocks;
        std::vector<int64_t> begin;  // C, Y, X, sample
        Shape extent;
        int64_t painted_width;  // columns a subblock paints; zero beyond
    };
    // In the second case plane 1 covers 12 of 20 columns, so columns 12 to 19 must come out zero.
    // The region across two tiles starts at column 5 and is 33035 wide, so it ends with the first
    // 40 columns of the second tile.
    const std::vector<Case> cases = {
        {"one subblock per plane", {block(0, 0, 20, 9), block(1, 0, 20, 9)}, {1, 0, 0, 0}, {1, 9, 20, 1}, 20},
        {"plane narrower than the image", {block(0, 0, 20, 9), block(1, 0, 12, 9)}, {1, 0, 0, 0}, {1, 9, 20, 1}, 12},
        {"box inside one subblock", {block(0, 0, 20, 9)}, {0, 2, 3, 0}, {1, 5, 9, 1}, 20},
        {"long rows across two tiles",
         {block(0, 0, WIDE, 4, {{"M", 0, 1}}), block(0, WIDE, WIDE, 4, {{"M", 1, 1}})},
         {0, 1, 5, 0}, {1, 3, WIDE + 35, 1}, 2 * WIDE},
        {"long rows, whole plane", {block(0, 0, WIDE, 3), block(1, 0, WIDE, 3)}, {1, 0, 0, 0}, {1, 3, WIDE, 1}, WIDE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CziFileSpec spec;
        spec.subblocks = c.subblocks;
        CziContainerReader r(write(dir, spec, "region.czi").string());
        NdArray out = NdArray::empty(DType::u16, c.extent);
        // Each sample now reads 65535, as if left over from an earlier plane. An uncovered pixel
        // that the reader fails to clear is then counted as wrong.
        std::memset(out.data(), 0xff, out.nbytes());
        r.read_region_into(c.begin, out);
        // Mismatches are counted and checked once; the widest region has 99105 pixels, and a
        // report for each would bury the result.
        int64_t wrong = 0;
        for (int64_t y = 0; y < c.extent[1]; ++y)
            for (int64_t x = 0; x < c.extent[2]; ++x) {
                const int64_t iy = c.begin[1] + y, ix = c.begin[2] + x;
                const uint16_t want = ix < c.painted_width ? value(c.begin[0], iy, ix) : 0;
                wrong += out.at<uint16_t>({0, y, x, 0}) != want;
            }
        EXPECT_EQ(wrong, 0);
        EXPECT_TRUE(r.warnings().empty());
    }
}

// ------------------------------------------------------------------------------------------------
// Bad input

TEST(CziContainer, BadInputGivesTheDocumentedErrors) {
    TempDir dir;
    // A case builds a file, acts on it and expects a CziError whose text starts with the given
    // message. The kind names the subclass that must be thrown; Plain accepts any CziError.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::function<void(const fs::path&)> act;
        std::string message;  // prefix
        enum Kind { Format, Segment, Unsupported, Plain } kind;
    };
    // A valid file to start from. Most cases change a single thing in it, so the error can be
    // traced to that change.
    auto base = [] {
        CziFileSpec s;
        s.subblocks.push_back(flat16({{"X", 0, 4}, {"Y", 0, 2}}, 1));
        return s;
    };
    // Some faults are met on opening, others not before the directory or the pixels are read,
    // hence two actions. In the assembling one an error from either step counts.
    auto open_only = [](const fs::path& p) { CziContainerReader r(p.string()); };
    auto assemble = [](const fs::path& p) {
        CziContainerReader r(p.string());
        r.asarray();
    };
    const std::vector<Case> cases = {
        {"wrong magic", [](const fs::path& p) { test::write_bytes(p, std::string(100, 'x')); }, open_only,
         "not a CZI file", Case::Plain},
        {"truncated segment", [](const fs::path& p) { test::write_bytes(p, "ZISRAWFILE\0\0\0\0"); }, open_only,
         "can not read ZISRAW segment", Case::Segment},
        {"truncated header", [](const fs::path& p) { test::write_bytes(p, std::string("ZISRAWFILE") + std::string(40, '\0')); },
         open_only, "CZI file header is truncated", Case::Format},
        {"entry without DV", [&](const fs::path& p) {
             auto s = base();
             s.subblocks[0].schema = "XX";
             test::write_czi(p, s);
         }, assemble, "not a DirectoryEntryDV", Case::Format},
        {"unknown pixel type", [&](const fs::path& p) {
             auto s = base();
             s.subblocks[0].pixel_type = 7;
             test::write_czi(p, s);
         }, assemble, "unsupported CZI pixel type 7", Case::Unsupported},
        {"unknown compression", [&](const fs::path& p) {
             auto s = base();
             s.subblocks[0].compression = 3;
             s.subblocks[0].payload = std::vector<std::byte>(16);
             test::write_czi(p, s);
         }, assemble, "unsupported CZI compression 3", Case::Unsupported},
        {"decoded size mismatch", [&](const fs::path& p) {
             auto s = base();
             // A 4 x 2 plane of 16-bit samples needs 16 bytes. Uncompressed data is checked
             // against that size, and the message names the shape rows first.
             s.subblocks[0].pixels.resize(10);
             test::write_czi(p, s);
         }, assemble, "sub-block data of 10 bytes does not match its stored shape (2, 4, 1)", Case::Format},
        {"zstd size mismatch", [&](const fs::path& p) {
             auto s = base();
             s.subblocks[0].compression = 5;
             // The shortened pixels are compressed here, so the mismatch shows up in the decoder;
             // the container has to turn it into its own format error.
             s.subblocks[0].pixels.resize(10);
             test::write_czi(p, s);
         }, assemble, "sub-block does not match its stored shape", Case::Format},
        {"mixed ranks", [&](const fs::path& p) {
             auto s = base();
             // This subblock has a third dimension, V, where the first has two, so no single set
             // of axes fits both.
             s.subblocks.push_back(flat16({{"X", 0, 4}, {"Y", 0, 2}, {"V", 1, 1}}, 2));
             test::write_czi(p, s);
         }, assemble, "CZI sub-blocks have different dimensions", Case::Format},
        {"empty directory", [&](const fs::path& p) {
             CziFileSpec s;
             test::write_czi(p, s);
         }, assemble, "CZI sub-block directory is empty", Case::Format},
        {"data beyond the end", [&](const fs::path& p) {
             test::write_czi(p, base());
             // The finished file is cut to 836 bytes, which leaves the header pointing at data
             // past the end. The message is empty because any CziError will do.
             fs::resize_file(p, 512 + 32 + 32 + 256 + 4);
         }, [](const fs::path& p) {
             CziContainerReader r(p.string());
             r.asarray();
         }, "", Case::Plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file name comes from the position of the case in the table, so no case overwrites
        // the file of another.
        const fs::path p = dir / (std::to_string(&c - cases.data()) + ".czi");
        c.make(p);
        try {
            c.act(p);
            // Reached when no exception came. It records a failure without leaving the loop, so
            // the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const CziError& e) {
            // Searching backwards from position 0 can match just at the start, which makes this a
            // prefix test. An empty message matches any text.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            switch (c.kind) {
                case Case::Format: EXPECT_NE(dynamic_cast<const CziFormatError*>(&e), nullptr) << e.what(); break;
                case Case::Segment: EXPECT_NE(dynamic_cast<const SegmentNotFoundError*>(&e), nullptr) << e.what(); break;
                case Case::Unsupported: EXPECT_NE(dynamic_cast<const CziUnsupportedError*>(&e), nullptr) << e.what(); break;
                case Case::Plain: break;
            }
        }
    }
}

TEST(CziContainer, HostileSizesAreRefusedWithoutAllocating) {
    TempDir dir;
    // Tiny files claiming a mosaic 2^31 pixels wide, and a subblock that enlarges 2x2 pixels to
    // 2^31 x 2^31.
    CziFileSpec spread;
    spread.subblocks.push_back(flat16({{"X", 0, 2}, {"Y", 0, 2}, {"M", 0, 1}}, 1));
    spread.subblocks.push_back(flat16({{"X", 2147483000, 2}, {"Y", 2147483000, 2}, {"M", 1, 1}}, 9));
    CziContainerReader r(write(dir, spread).string());
    // The limit of 1 MiB is set before any pixels are read. Asking for shape or size stays
    // possible above it; allocating the image does not.
    r.set_max_allocation_bytes(1 << 20);
    // The plane is 2147483002 pixels in each direction with 2 bytes per sample. That is about 5.5
    // * 10^12 below 2^63, so the product still fits a signed 64-bit number.
    EXPECT_GT(r.nbytes(), int64_t{1} << 40);
    EXPECT_THROW(r.asarray(), CziError);
    // A region allocates for its own extent, here 8 bytes, so a corner of an image too large to
    // assemble can still be read.
    NdArray corner = r.read_region({2147483000, 2147483000, 0}, {2, 2, 1});
    EXPECT_EQ(px16(corner, {1, 1, 0}), 9);

    CziFileSpec enlarged;
    // The first reader is still alive, so the second file gets a name of its own.
    enlarged.subblocks.push_back(flat16({{"X", 0, 2147483647, 2}, {"Y", 0, 2147483647, 2}}, 1));
    CziContainerReader e(write(dir, enlarged, "enlarged.czi").string());
    e.set_max_allocation_bytes(1 << 20);
    // A region enlarges only its own part of the subblock; the whole image is refused.
    const NdArray top_left = e.read_region({0, 0, 0}, {2, 2, 1});
    EXPECT_EQ(px16(top_left, {1, 1, 0}), 1);
    EXPECT_THROW(e.asarray(), CziError);
}

TEST(CziContainer, MemorySourcesAndScansOfGarbageTerminate) {
    // Segment headers with negative or enormous sizes end a sequential scan.
    std::vector<std::byte> bytes(4096, std::byte{0});
    auto put = [&](std::size_t off, const std::string& s) { std::memcpy(bytes.data() + off, s.data(), s.size()); };
    put(0, "ZISRAWFILE");
    // A segment header takes 32 bytes, with the allocated size at offset 16. A size of 512 puts
    // the next segment at 32 + 512 = 544, where the subblock identifier is written.
    int64_t alloc = 512;
    std::memcpy(bytes.data() + 16, &alloc, 8);
    put(544, "ZISRAWSUBBLOCK");
    // Taken at face value this size would move the scan back to 544 + 32 - 64 = 512, in front of
    // the segment it just read. A scan that accepted it might not come to an end.
    int64_t negative = -64;
    std::memcpy(bytes.data() + 544 + 16, &negative, 8);
    // The bytes are moved into shared ownership, so the source can hold on to them for as long as
    // the reader needs.
    auto shared = std::make_shared<const std::vector<std::byte>>(bytes);
    CziContainerReader r(CziByteSource::from_memory(shared));
    r.set_quiet(true);
    EXPECT_THROW(r.subblock_directory(), CziError);  // the subblock there is garbage
    EXPECT_FALSE(r.metadata().has_value());
}

// ------------------------------------------------------------------------------------------------
// Real samples

struct SampleCase {
    const char* file;
    std::string axes;
    Shape shape;
    DType dtype;
    double max_value;  // exclusive upper bound of the stored bit depth
};

class CziSamples : public ::testing::TestWithParam<SampleCase> {};

TEST_P(CziSamples, OpenAndAssemble) {
    const SampleCase& c = GetParam();
    // The macro also puts the variable path into scope for the lines below.
    LUMENFIELD_REQUIRE_SAMPLE(path, std::string("czi/") + c.file);
    CziContainerReader r(path.string());
    EXPECT_EQ(r.axes(), c.axes);
    EXPECT_EQ(r.shape(), c.shape);
    EXPECT_EQ(r.dtype(), c.dtype);
    ASSERT_TRUE(r.metadata().has_value());
    EXPECT_NE(r.metadata()->find("<ImageDocument"), std::string::npos);
    NdArray a = r.asarray();
    double sum = 0, max = 0;
    int64_t nonzero = 0;
    const int64_t n = a.size();
    for (int64_t i = 0; i < n; ++i) {
        // The table holds just u16 and u8 samples, and whatever is not u16 is read as bytes. A
        // sample of another type needs a branch of its own here.
        double v = c.dtype == DType::u16 ? reinterpret_cast<const uint16_t*>(a.data())[i]
                                         : reinterpret_cast<const uint8_t*>(a.data())[i];
        sum += v;
        max = std::max(max, v);
        nonzero += v != 0;
    }
    EXPECT_GT(nonzero, 0);
    // The bound depends on the file: 4096 means that the samples fit 12 bits although they are
    // stored in 16. Swapped or shifted bytes would tend to break it.
    EXPECT_LT(max, c.max_value);
    EXPECT_GT(sum / static_cast<double>(n), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, CziSamples,
    ::testing::Values(
        SampleCase{"CD_s_1_t_3_c_2_z_5.czi", "BTCZYX0", {1, 3, 2, 5, 170, 240, 1}, DType::u16, 32768},
        SampleCase{"tiles_z.czi", "BVCTZYX0", {1, 1, 2, 1, 2, 512, 510, 1}, DType::u8, 256},
        SampleCase{"LSM880_AiryScan.czi", "VBHTCZYX0", {1, 1, 32, 1, 8, 1, 36, 38, 1}, DType::u16, 4096},
        SampleCase{"RGB-multichannel.czi", "SCYX0", {1, 7, 81, 147, 3}, DType::u8, 256},
        SampleCase{"S3_1Pos_2Mosaic_T1_Z1_CH1.czi", "HSTCZYX0", {1, 3, 1, 1, 1, 237, 352, 1}, DType::u16, 16384},
        SampleCase{"WellD6-7_S2.czi", "SCYX0", {2, 1, 440, 544, 1}, DType::u16, 16384},
        SampleCase{"1_tileregion.czi", "SCYX0", {1, 1, 570, 1480, 1}, DType::u16, 16384}),
    [](const auto& info) {
        // gtest allows letters, digits and underscores in names, so the extension is cut at the
        // first dot and other characters are replaced: "RGB-multichannel.czi" becomes
        // RGB_multichannel. The cast is needed because isalnum is undefined for negative char
        // values.
        std::string n = info.param.file;
        n = n.substr(0, n.find('.'));
        std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return n;
    });

TEST(CziSampleDetails, PyramidSubblocksOfRealFilesStayOut) {
    LUMENFIELD_REQUIRE_SAMPLE(path, "czi/WellD6-7_S2.czi");
    CziContainerReader r(path.string());
    // The directory lists four subblocks, and two of them are pyramid levels. The unfiltered list
    // still shows those, while the one used for painting holds entries of type 0.
    EXPECT_EQ(r.subblock_directory().size(), 4u);
    EXPECT_EQ(r.filtered_subblock_directory().size(), 2u);
    for (const auto& e : r.filtered_subblock_directory()) EXPECT_EQ(e.pyramid_type, 0);
}

}  // namespace
}  // namespace lumenfield
