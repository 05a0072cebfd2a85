// The TIFF layer on its own: series, axes and shapes as tifffile derives them, whole-series reads
// checked against tifffile, metadata access, and hostile headers.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "fixtures/test_support.h"
#include "fixtures/tiff_fixtures.h"
#include "formats/tiff/tiff_file.h"

namespace lumenfield {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Each fixture {name}.tif comes with {name}.json (tifffile's view of the first series and the
// flavour flags) and {name}.npy (tifffile's whole first series).
const char* SERIES_SCRIPT = R"PY(
import json, os, struct, sys
import numpy as np
import tifffile

out = sys.argv[1]
rng = np.random.default_rng(11)
H, W = 24, 30

def rnd(shape, dtype='uint16'):
    info = np.iinfo(np.dtype(dtype))
    return rng.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)

def record(name):
    path = os.path.join(out, name + '.tif')
    with tifffile.TiffFile(path) as t:
        s = t.series[0]
        json.dump({'axes': s.axes, 'shape': list(s.shape), 'dtype': str(s.dtype), 'kind': s.kind,
                   'ome': bool(t.is_ome), 'imagej': bool(t.is_imagej), 'lsm': bool(t.is_lsm),
                   'pages': len(t.pages)}, open(os.path.join(out, name + '.json'), 'w'))
        np.save(os.path.join(out, name + '.npy'), np.ascontiguousarray(s.asarray()))

def write(name, data, **kw):
    tifffile.imwrite(os.path.join(out, name + '.tif'), data, **kw)
    record(name)

write('single', rnd((H, W)), metadata=None)
write('rgb', rnd((H, W, 3), 'uint8'), photometric='rgb', metadata=None)
write('planar', rnd((3, H, W), 'uint8'), photometric='rgb', planarconfig='separate', metadata=None)
write('pages', rnd((4, H, W)), photometric='minisblack', metadata=None)
write('shaped', rnd((2, 3, 2, H, W)), photometric='minisblack', metadata={'axes': 'TZCYX'})
write('shaped_ones', rnd((1, 3, 1, H, W)), photometric='minisblack', metadata={'axes': 'TZCYX'})
write('shaped_noaxes', rnd((2, 3, H, W)), photometric='minisblack')
write('shaped_truncated', rnd((3, H, W)), photometric='minisblack', metadata={'axes': 'ZYX'}, truncate=True)
write('shaped_truncated_be', rnd((3, H, W)), photometric='minisblack', metadata={'axes': 'ZYX'}, truncate=True,
      byteorder='>')
write('shaped_rgb', rnd((2, H, W, 3), 'uint8'), photometric='rgb', metadata={'axes': 'TYXS'})
write('ome', rnd((2, 3, H, W)), photometric='minisblack', ome=True, metadata={'axes': 'ZCYX'})
write('ome_tzcyx', rnd((2, 1, 3, H, W)), photometric='minisblack', ome=True, metadata={'axes': 'TZCYX'})
write('ome_rgb', rnd((H, W, 3), 'uint8'), photometric='rgb', ome=True)
write('ome_planar', rnd((2, 3, H, W), 'uint8'), photometric='rgb', planarconfig='separate', ome=True,
      metadata={'axes': 'ZSYX'})
write('ome_big_endian', rnd((3, H, W)), byteorder='>', photometric='minisblack', ome=True, metadata={'axes': 'TYX'})
write('imagej', rnd((2, 3, 4, H, W)), imagej=True, metadata={'axes': 'TZCYX', 'unit': '\\u00B5m',
      'spacing': 0.25, 'Info': 'line one\nline two'})
write('imagej_rgb', rnd((3, H, W, 3), 'uint8'), imagej=True, photometric='rgb', metadata={'axes': 'TYXS'})
write('bigtiff', rnd((3, H, W), 'int16'), bigtiff=True, photometric='minisblack', metadata={'axes': 'ZYX'})
write('tiled', rnd((H, W, 3), 'uint8'), photometric='rgb', tile=(16, 16), compression='zlib', metadata=None)
write('float', rng.standard_normal((2, H, W)).astype('float64'), photometric='minisblack', metadata={'axes': 'ZYX'})

# Pages of two sizes: the first series holds the first size only.
with tifffile.TiffWriter(os.path.join(out, 'two_sizes.tif')) as w:
    for _ in range(3):
        w.write(rnd((H, W)), photometric='minisblack', metadata=None, contiguous=False)
    w.write(rnd((H // 2, W // 2)), photometric='minisblack', metadata=None, contiguous=False)
record('two_sizes')

# An ImageJ stack whose IFD chain was cut after the first page: a "virtual" stack whose planes
# lie one after another behind the first page's data.
src = os.path.join(out, 'imagej.tif')
data = bytearray(open(src, 'rb').read())
first = struct.unpack('<I', data[4:8])[0]
n = struct.unpack('<H', data[first:first + 2])[0]
data[first + 2 + 12 * n: first + 6 + 12 * n] = b'\0\0\0\0'
open(os.path.join(out, 'imagej_virtual.tif'), 'wb').write(data)
record('imagej_virtual')
)PY";

// Writes the fixtures with SERIES_SCRIPT, through the shared helper and under its own key
// "tiff-series", and returns their directory. An empty path means there are no fixtures, so a
// caller asserts that the result is not empty before it appends a file name.
fs::path series_fixtures() { return test::cached_python_fixtures("tiff-series", SERIES_SCRIPT); }

// Inverts dtype_name by trying each listed type, which saves a second table of names. The name
// comes from numpy's str(dtype) in the JSON, so both sides have to spell types alike, as in
// "uint16". A type outside the list throws, which fails the test that asked instead of comparing
// against a wrong default.
DType dtype_from_name(const std::string& n) {
    for (DType t : {DType::u8, DType::i8, DType::u16, DType::i16, DType::u32, DType::i32, DType::u64, DType::i64,
                    DType::f32, DType::f64})
        if (dtype_name(t) == n) return t;
    throw std::runtime_error("unknown dtype " + n);
}

// The parameter is a fixture's base name, from which the test body builds the paths of the .tif,
// .json and .npy files.
class TiffSeriesMatchesTifffile : public ::testing::TestWithParam<const char*> {};

TEST_P(TiffSeriesMatchesTifffile, AxesShapeFlagsAndData) {
    const fs::path dir = series_fixtures();
    ASSERT_FALSE(dir.empty());
    const std::string name = GetParam();
    const Json ref = Json::parse(test::read_bytes(dir / (name + ".json")));
    TiffFile f((dir / (name + ".tif")).string());
    // An assertion rather than an expectation, because front() on an empty list is undefined.
    ASSERT_FALSE(f.series().empty());
    const TiffSeries& s = f.series().front();
    EXPECT_EQ(s.axes, ref["axes"].get<std::string>());
    // The shape covers every axis, samples included, in the order of the axes string: "rgb" has
    // axes YXS and shape {24, 30, 3}, while "planar" puts its 3 samples first.
    EXPECT_EQ(s.shape, ref["shape"].get<Shape>());
    EXPECT_EQ(s.dtype, dtype_from_name(ref["dtype"]));
    EXPECT_EQ(f.is_ome(), ref["ome"].get<bool>());
    EXPECT_EQ(f.is_imagej(), ref["imagej"].get<bool>());
    EXPECT_EQ(f.is_lsm(), ref["lsm"].get<bool>());
    // Compares the pixels of the whole series at once, so planes read in the wrong order fail here
    // even when axes and shape agree.
    EXPECT_TRUE(test::same_plane(f.read_series(s), test::load_npy(dir / (name + ".npy"))));
}

// This list repeats by hand the names SERIES_SCRIPT records. A fixture added to the script is not
// tested until its name is added here, and a name without a fixture fails when its JSON is read.
INSTANTIATE_TEST_SUITE_P(Fixtures, TiffSeriesMatchesTifffile,
                         ::testing::Values("single", "rgb", "planar", "pages", "shaped", "shaped_ones",
                                           "shaped_noaxes", "shaped_truncated", "shaped_truncated_be", "shaped_rgb", "ome", "ome_tzcyx",
                                           "ome_rgb", "ome_planar", "ome_big_endian", "imagej", "imagej_rgb",
                                           "imagej_virtual", "bigtiff", "tiled", "float", "two_sizes"),
                         [](const auto& info) { return test::param_name(info.param); });

TEST(TiffFile, SeriesKindsAndPageAccess) {
    const fs::path dir = series_fixtures();
    ASSERT_FALSE(dir.empty());
    // The kinds are stated by hand. The script does save tifffile's own kind in the JSON, but the
    // parameterised test above does not compare it.
    const std::pair<const char*, const char*> kinds[] = {
        {"single", "generic"}, {"shaped", "shaped"}, {"ome", "ome"}, {"imagej", "imagej"},
        {"imagej_virtual", "imagej"}, {"shaped_truncated", "shaped"}, {"two_sizes", "generic"}};
    for (const auto& [name, kind] : kinds) {
        TiffFile f((dir / (std::string(name) + ".tif")).string());
        EXPECT_EQ(f.series().front().kind, kind) << name;
    }
    // A virtual ImageJ stack has one IFD but reads every page.
    TiffFile v((dir / "imagej_virtual.tif").string());
    // The same stack with its IFD chain intact; it supplies the expected pixels for the virtual
    // copy, whose bytes differ only in the zeroed link to the second IFD.
    TiffFile full((dir / "imagej.tif").string());
    EXPECT_EQ(v.pages().size(), 1u);
    const TiffSeries& s = v.series().front();
    EXPECT_TRUE(s.contiguous_offset.has_value());
    // 2 times x 3 focus planes x 4 channels = 24 pages, counted from the series shape and not from
    // the single IFD.
    EXPECT_EQ(s.page_count(), 24);
    // A page here is 24 x 30 x 2 = 1440 bytes, so page 23 starts 33120 bytes after the contiguous
    // offset. The other file reaches the same pixels through the page's own IFD.
    EXPECT_TRUE(test::same_plane(v.read_series_page(s, 23), full.read_page(23)));
    // 24 is the first index past the end. With no IFD to miss, the series' page count has to stop
    // the read.
    EXPECT_THROW(v.read_series_page(s, 24), TiffError);
    // Uncompressed, contiguous, native order: the whole series is a view, and so is a page unless
    // page views are turned off.
    EXPECT_TRUE(full.map_series(full.series().front()).has_value());
    TiffOptions reads;
    reads.page_views = false;
    TiffFile copied((dir / "imagej.tif").string(), reads);
    // Pages 5 and 6 come from one file object with page views on, page 5 again from one with them
    // off. The owner tells which memory an array keeps alive: two views share the owner, a page
    // read into its own buffer has another.
    const NdArray a = full.read_page(5), b = full.read_page(6), c = copied.read_page(5);
    EXPECT_EQ(a.owner(), b.owner());
    EXPECT_NE(a.owner(), c.owner());
    EXPECT_TRUE(test::same_plane(c, a));
    // Turning page views off must change where the pixels live, not what they are, also when a
    // page is reached through its series.
    EXPECT_TRUE(test::same_plane(copied.read_series_page(copied.series().front(), 23), full.read_page(23)));
    TiffFile tiled((dir / "tiled.tif").string());
    // Compressed tiles are not stored as one plain array of pixels, so there is nothing to map and
    // the optional stays empty.
    EXPECT_FALSE(tiled.map_series(tiled.series().front()).has_value());
    TiffFile be((dir / "ome_big_endian.tif").string());
    EXPECT_TRUE(be.is_big_endian());
    // This file is uncompressed, but its 16-bit values are stored high byte first and need
    // swapping, which a view of the stored bytes cannot do.
    EXPECT_FALSE(be.map_series(be.series().front()).has_value());
}

TEST(TiffFile, MetadataAccess) {
    const fs::path dir = series_fixtures();
    ASSERT_FALSE(dir.empty());
    TiffFile ij((dir / "imagej.tif").string());
    const auto meta = ij.imagej_metadata();
    ASSERT_TRUE(meta.has_value());
    // Looks a key up in the list of pairs and returns the first match. A missing key gives
    // "<absent>", so a failed comparison shows that the key was not there and not that its value
    // was empty.
    auto get = [&](const std::string& k) {
        for (const auto& kv : *meta)
            if (kv.first == k) return kv.second;
        return std::string("<absent>");
    };
    EXPECT_EQ(get("unit"), "\xc2\xb5m");  // written as the text \u00B5m
    EXPECT_EQ(get("spacing"), "0.25");
    // The channel count is the C extent of the TZCYX shape (2, 3, 4, 24, 30) the script writes.
    EXPECT_EQ(get("channels"), "4");
    // The value has to keep its inner newline; a reader that splits everything into key=value
    // lines would return "line one" alone.
    EXPECT_EQ(get("Info"), "line one\nline two");
    // The two metadata accessors exclude each other for these files: the ImageJ file has no OME
    // metadata, and the OME file below has no ImageJ metadata.
    EXPECT_FALSE(ij.ome_metadata().has_value());

    TiffFile ome((dir / "ome.tif").string());
    ASSERT_TRUE(ome.ome_metadata().has_value());
    // The script writes the axes ZCYX, so C changes fastest after the image plane and Z comes
    // next; OME lists dimensions from the fastest, hence XYCZT.
    EXPECT_NE(ome.ome_metadata()->find("DimensionOrder=\"XYCZT\""), std::string::npos);
    EXPECT_FALSE(ome.imagej_metadata().has_value());

    const Json tags = ij.first_page_tags();
    // A rational tag is given as its numerator and denominator, [1, 1], and not as their quotient.
    EXPECT_EQ(tags["XResolution"], Json::array({1, 1}));
    EXPECT_EQ(tags["ResolutionUnit"], 1);
    EXPECT_EQ(tags["Software"], "tifffile.py");
    // A tag the page does not have is left out of the object; it does not appear as null.
    EXPECT_FALSE(tags.contains("Artist"));
    // rfind with position 0 can match at the very start only, which makes it a test for a prefix.
    EXPECT_EQ(ij.description(0).rfind("ImageJ=", 0), 0u);

    // The raw bytes of a compressed tile are its stored bytes.
    TiffFile tiled((dir / "tiled.tif").string());
    // The page is 24 x 30 in 16 x 16 tiles, so there are 2 x 2 = 4 counts, with the edge tiles
    // counted as whole ones.
    const auto counts = tiled.strile_byte_counts(0);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(tiled.raw_strile(0, 0).size(), counts[0]);
    // Tile indexes run from 0 to the count minus one, so the count itself is the smallest index
    // that must be refused.
    EXPECT_THROW(tiled.raw_strile(0, counts.size()), TiffError);
}

// ---- hostile and broken files ------------------------------------------------------------------

// A little-endian classic TIFF with one IFD of LONG entries (and an optional description);
// pixel data at byte 8. `next` is the offset written as the next IFD (0 ends the chain).
std::string tiny_tiff(std::vector<std::pair<uint16_t, std::vector<uint32_t>>> entries, const std::string& data,
                      const std::string& description = "", std::optional<uint32_t> next = 0) {
    // The explicit length keeps the zero bytes, at which the plain string constructor would stop.
    // The last four bytes hold the place of the first IFD's offset and are filled in below, once
    // the data's length is known.
    std::string out("II*\0\0\0\0\0", 8);
    out += data;
    // TIFF requires an IFD to begin on an even offset, so data of odd length gets one byte of
    // padding.
    if (out.size() % 2) out += '\0';
    const uint32_t ifd = static_cast<uint32_t>(out.size());
    // Copies the host's byte order, as put16 and put32 do, so the "II" header holds on a
    // little-endian host.
    std::memcpy(&out[4], &ifd, 4);
    // Tag 270 is added without values to give it its place in the sort and in the entry count; the
    // loop below writes its text.
    if (!description.empty()) entries.push_back({270, {}});
    // TIFF wants entries in ascending tag order. Sorting here lets a caller list them in whatever
    // order reads best.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const uint16_t n = static_cast<uint16_t>(entries.size());
    std::string extra;
    // Values that do not fit an entry follow the IFD, which takes 2 bytes for the count, 12 for
    // each entry and 4 for the next offset. With 16 bytes of data and 5 entries the IFD is at 24
    // and the extra values start at 24 + 2 + 60 + 4 = 90.
    const uint32_t extra_at = ifd + 2 + 12 * n + 4;
    std::string table;
    auto put16 = [](std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); };
    auto put32 = [](std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); };
    put16(table, n);
    for (const auto& [tag, values] : entries) {
        put16(table, tag);
        if (tag == 270) {
            // Type 2 is ASCII, whose count includes the closing zero. The text is written behind
            // the table, while TIFF keeps up to 4 bytes inside the entry, so a description needs
            // at least 4 characters.
            put16(table, 2);
            put32(table, static_cast<uint32_t>(description.size() + 1));
            put32(table, extra_at + static_cast<uint32_t>(extra.size()));
            extra += description;
            extra += '\0';
            continue;
        }
        put16(table, 4);
        put32(table, static_cast<uint32_t>(values.size()));
        // A single LONG fills the entry's 4-byte value field. Several go into the extra area, and
        // the field then holds the file offset of the first.
        if (values.size() == 1) {
            put32(table, values[0]);
        } else {
            put32(table, extra_at + static_cast<uint32_t>(extra.size()));
            for (uint32_t v : values) put32(extra, v);
        }
    }
    // A next offset of 1 stands for this IFD's own offset, which makes a loop; any other value is
    // written as it is, and no value at all ends the chain like 0.
    put32(table, next ? (*next == 1 ? ifd : *next) : 0);
    return out + table + extra;
}

std::string deflated(const std::string& raw) {
    // compressBound gives the largest size the stream can take. compress reads n as the room in
    // the buffer and sets it to the bytes used, to which the string is then cut.
    uLongf n = compressBound(raw.size());
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    out.resize(n);
    return out;
}

// Runs fn and returns its error text, so a test can search a message for a phrase. Without an
// exception the result is "<no error>", in which the phrases looked for do not occur, so a read
// that wrongly succeeds fails the test.
std::string what_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(TiffFileHostile, NotTiffContent) {
    TempDir dir;
    // Contents with zero bytes carry an explicit length, since a plain literal would end at the
    // first zero. The version bytes 2a 01 read as 0x012A instead of 42, and the huge entry count
    // claims 65535 entries in a file that ends right after the count.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""}, {"short", "II*"}, {"magic", "PK\3\4 not a tiff at all"},
        {"version", std::string("II\x2a\x01\x08\0\0\0", 8)},
        {"first_ifd_outside", std::string("MM\0\x2a\x7f\0\0\0", 8)},
        {"huge_entry_count", std::string("II*\0\x08\0\0\0\xff\xff", 10)},
    };
    for (const auto& [name, bytes] : cases) {
        test::write_bytes(dir / name, bytes);
        // The constructor itself must refuse the file, so no object exists whose later calls would
        // have to cope with it.
        EXPECT_THROW(TiffFile((dir / name).string()), NotTiffError) << name;
    }
}

#ifndef _WIN32
TEST(TiffFileHostile, ARefusedFileKeepsNoDescriptor) {
    TempDir dir;
    test::write_bytes(dir / "bad.tif", std::string("II*\0\x08\0\0\0\xff\xff", 10));
    auto open_descriptors = [] {
        // The iterator holds a descriptor of its own while it lists the directory. That one is
        // part of both counts and so cancels out.
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
    };
    const auto before = open_descriptors();
    // Fifty refusals make a leak of even one descriptor per attempt show as a difference of 50.
    for (int i = 0; i < 50; ++i) EXPECT_THROW(TiffFile((dir / "bad.tif").string()), NotTiffError);
    EXPECT_EQ(open_descriptors(), before);
}
#endif

TEST(TiffFileHostile, IfdLoopEndsTheChain) {
    TempDir dir;
    const std::string data(16, '\x07');
    test::write_bytes(dir / "loop.tif", tiny_tiff({{256, {4}}, {257, {4}}, {258, {8}}, {273, {8}}, {279, {16}}},
                                                  data, "", 1u));
    TiffFile f((dir / "loop.tif").string());
    // The IFD names itself as the next one. The chain has to stop at an offset already visited,
    // leaving one page instead of an endless list.
    EXPECT_EQ(f.pages().size(), 1u);
    EXPECT_EQ(f.read_page(0).at<uint8_t>({3, 3}), 7);
}

TEST(TiffFileHostile, SizesBeyondTheFileOrMemory) {
    TempDir dir;
    // Uncompressed data claimed far beyond the end of the file.
    test::write_bytes(dir / "beyond.tif",
                      tiny_tiff({{256, {60000}}, {257, {60000}}, {258, {16}}, {273, {8}}, {279, {16}}}, std::string(16, 'x')));
    TiffFile beyond((dir / "beyond.tif").string());
    // The file opens, because its header and IFD are sound. The claim of 60000 x 60000 x 2 bytes,
    // 7.2 GB against 16 bytes stored, is refused when the page is read.
    EXPECT_NE(what_of([&] { beyond.read_page(0); }).find("beyond the end of the file"), std::string::npos);

    // A tiny compressed stream that claims a 40 GB page.
    test::write_bytes(dir / "bomb.tif", tiny_tiff({{256, {200000}}, {257, {200000}}, {258, {8}}, {259, {8}},
                                                   {273, {8}}, {279, {12}}, {278, {200000}}},
                                                  deflated(std::string(4, '\0')).substr(0, 12)));
    TiffOptions small;
    // Sets the limit to 64 MiB, far below the 40,000,000,000 bytes the page claims.
    small.max_decoded_bytes = uint64_t{1} << 26;
    TiffFile bomb((dir / "bomb.tif").string(), small);
    EXPECT_NE(what_of([&] { bomb.read_page(0); }).find("too large"), std::string::npos);

    // Samples per pixel and sizes whose product overflows.
    test::write_bytes(dir / "overflow.tif", tiny_tiff({{256, {0xFFFFFFFF}}, {257, {0xFFFFFFFF}}, {258, {64}},
                                                       {277, {65535}}, {273, {8}}, {279, {8}}}, std::string(8, '\0')));
    TiffFile overflow((dir / "overflow.tif").string());
    // The byte count is about 2^32 x 2^32 x 2^16 x 2^3 = 2^83, which 64 bits cannot hold. A
    // wrapped product could look small enough to allocate, so both the page read and the series
    // read must notice it.
    EXPECT_THROW(overflow.read_page(0), TiffError);
    EXPECT_THROW(overflow.read_series(overflow.series().front()), TiffError);

    // Too few strip offsets for the rows.
    test::write_bytes(dir / "few_strips.tif", tiny_tiff({{256, {4}}, {257, {8}}, {258, {8}}, {278, {2}},
                                                         {273, {8}}, {279, {8}}}, std::string(32, '\0')));
    TiffFile few((dir / "few_strips.tif").string());
    // Eight rows at 2 rows per strip need 4 strips, and the file gives one offset.
    EXPECT_NE(what_of([&] { few.read_page(0); }).find("too few"), std::string::npos);

    // A page without width: no series at all.
    test::write_bytes(dir / "no_image.tif", tiny_tiff({{257, {4}}, {258, {8}}}, ""));
    // The file opens without an error, yet its series list is empty, so code that takes the first
    // series has to check for that.
    EXPECT_TRUE(TiffFile((dir / "no_image.tif").string()).series().empty());
}

TEST(TiffFileHostile, UnbelievableMetadataFallsBackToPlainPages) {
    TempDir dir;
    const std::vector<std::pair<uint16_t, std::vector<uint32_t>>> page = {
        {256, {4}}, {257, {4}}, {258, {8}}, {273, {8}}, {279, {16}}};
    const std::string data(16, '\x01');
    std::string nested = "{\"shape\": [4, 4], \"x\": ";
    // 5000 arrays inside one another: text that is short and well formed but deep enough to strain
    // a parser that recurses once per level.
    nested += std::string(5000, '[') + std::string(5000, ']') + "}";
    // Each description claims something the 4 x 4 page cannot back. The shaped sizes are chosen to
    // wrap in 64 bits: 2^62 x 4 x 4 = 2^66 and 2^32 x 2^32 x 2^32 = 2^96 both leave 0, so a plain
    // product would look harmless.
    const std::pair<const char*, std::string> cases[] = {
        {"imagej_images", "ImageJ=1.53\nimages=100000000\nslices=100000000\n"},
        {"imagej_negative", "ImageJ=1.53\nimages=-3\nchannels=-3\n"},
        {"shaped_huge", "{\"shape\": [4611686018427387904, 4, 4], \"axes\": \"ZYX\"}"},
        {"shaped_overflow", "{\"shape\": [4294967296, 4294967296, 4294967296, 4, 4]}"},
        {"shaped_nested", nested},
        {"shaped_not_json", "{\"shape\": [4, 4"},
        {"ome_huge", "<OME><Image><Pixels DimensionOrder=\"XYZCT\" SizeX=\"4\" SizeY=\"4\" SizeZ=\"2000000000\" "
                     "SizeC=\"2000000000\" SizeT=\"1\"><TiffData/></Pixels></Image></OME>"},
        {"ome_broken", "<OME><Image><Pixels DimensionOrder=\"XYZCT\" SizeX=\"4\" <TiffData/></OME>"},
        {"ome_other_file", "<OME><Image><Pixels DimensionOrder=\"XYZCT\" SizeX=\"4\" SizeY=\"4\" SizeZ=\"1\" "
                           "SizeC=\"1\" SizeT=\"1\"><TiffData><UUID FileName=\"other.ome.tif\">urn:x</UUID>"
                           "</TiffData></Pixels></Image></OME>"},
    };
    for (const auto& [name, description] : cases) {
        SCOPED_TRACE(name);
        const fs::path p = dir / (std::string(name) + ".tif");
        test::write_bytes(p, tiny_tiff(page, data, description));
        TiffFile f(p.string());
        // The fallback is the same for every case: one generic series of the page itself, whose
        // pixels can still be read.
        ASSERT_EQ(f.series().size(), 1u);
        EXPECT_EQ(f.series()[0].kind, "generic");
        EXPECT_EQ(f.series()[0].shape, (Shape{4, 4}));
        EXPECT_EQ(f.read_series(f.series()[0]).at<uint8_t>({1, 1}), 1);
    }
}

// Pages whose claims the file cannot back are refused before anything page-sized is allocated,
// with a message that says what was too large.
TEST(TiffFileHostile, ClaimsTheFileCannotHoldAreRefusedBeforeAllocating) {
    TempDir dir;
    const std::string stream = deflated(std::string(4096, '\0'));
    // 4096 strips that share offset 8 and one length. Each strip's stream decodes to exactly the
    // 4096 bytes of its row, so a strip looks right on its own; using one short stream for a page
    // of 16 MiB is what must be refused.
    std::vector<uint32_t> shared_offsets(4096, 8), shared_counts(4096, static_cast<uint32_t>(stream.size()));
    struct Case {
        const char* name;
        std::vector<std::pair<uint16_t, std::vector<uint32_t>>> entries;
        std::string data;
        const char* message;
    };
    const Case cases[] = {
        // 30000 x 30000 pixels whose only strip points nowhere (a sparse strip).
        {"sparse", {{256, {30000}}, {257, {30000}}, {258, {8}}, {259, {8}}, {273, {0}}, {279, {0}}}, "",
         "far more than the file"},
        // One 16 x 16 image in a tile 2^26 pixels wide.
        {"wide_tile", {{256, {16}}, {257, {16}}, {258, {8}}, {259, {8}}, {322, {1u << 26}}, {323, {16}},
                       {324, {8}}, {325, {static_cast<uint32_t>(stream.size())}}}, stream, "invalid tile size"},
        // 4096 one-row strips that all point at the same small deflate stream.
        {"shared_stream", {{256, {4096}}, {257, {4096}}, {258, {8}}, {259, {8}}, {278, {1}},
                           {273, shared_offsets}, {279, shared_counts}}, stream, "more than its compression can hold"},
        // A compressed strip that lies partly beyond the end of the file.
        {"strip_beyond", {{256, {64}}, {257, {64}}, {258, {8}}, {259, {8}}, {273, {8}}, {279, {100000}}}, stream,
         "beyond the end of the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / (std::string(c.name) + ".tif");
        test::write_bytes(p, tiny_tiff(c.entries, c.data));
        TiffFile f(p.string());
        // The file is opened outside what_of, so an error while opening fails the test: these
        // claims are to be refused by the page read.
        const std::string message = what_of([&] { f.read_page(0); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

// Metadata built to make a reader loop for hours: each is read in one pass.
TEST(TiffFileHostile, MetadataWithHugeCountsIsReadInOnePass) {
    TempDir dir;
    const std::vector<std::pair<uint16_t, std::vector<uint32_t>>> page = {
        {256, {4}}, {257, {4}}, {258, {8}}, {273, {8}}, {279, {16}}};
    const std::string data(16, '\x01');

    // 40,000 TiffData elements each claiming 2^21 planes.
    std::string ome = "<OME><Image><Pixels DimensionOrder=\"XYZCT\" SizeX=\"4\" SizeY=\"4\" SizeZ=\"2097152\" "
                      "SizeC=\"1\" SizeT=\"1\">";
    // Together the elements claim 40,000 x 2,097,152 planes, about 84 billion, so work done per
    // claimed plane would not finish in reasonable time.
    for (int i = 0; i < 40000; ++i) ome += "<TiffData IFD=\"0\" NumPlanes=\"2097152\"/>";
    ome += "</Pixels></Image></OME>";
    test::write_bytes(dir / "tiffdata.tif", tiny_tiff(page, data, ome));
    TiffFile planes((dir / "tiffdata.tif").string());
    ASSERT_EQ(planes.series().size(), 1u);
    EXPECT_EQ(planes.series()[0].kind, "generic");

    // 100,000 ImageJ keys, the last value of a repeated key winning.
    std::string ij = "ImageJ=1.53\nimages=1\n";
    for (int i = 0; i < 100000; ++i) ij += "key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    ij += "key7=last\n";
    test::write_bytes(dir / "imagej.tif", tiny_tiff(page, data, ij));
    TiffFile imagej((dir / "imagej.tif").string());
    const auto meta = imagej.imagej_metadata();
    ASSERT_TRUE(meta);
    // "ImageJ", "images" and key0 to key99999 make 100,002 entries; the second key7 replaces a
    // value and adds none.
    EXPECT_EQ(meta->size(), 100002u);
    // The repeated key keeps its first place with the new value: two entries come before key0, so
    // key7 is at index 2 + 7 = 9.
    EXPECT_EQ(meta->at(9), (std::pair<std::string, std::string>("key7", "last")));
}

TEST(TiffFileHostile, LibtiffMessagesBecomeErrorTextNotOutput) {
    TempDir dir;
    // Deflate data that is not a zlib stream.
    test::write_bytes(dir / "bad_zlib.tif", tiny_tiff({{256, {8}}, {257, {8}}, {258, {8}}, {259, {8}},
                                                       {273, {8}}, {279, {16}}}, std::string(16, '\x55')));
    TiffFile f((dir / "bad_zlib.tif").string());
    std::string message;
    // The read runs inside the capture, and its error text leaves through the captured variable,
    // so one read gives both what was printed and what was thrown.
    const std::string printed = test::capture_stderr([&] { message = what_of([&] { f.read_page(0); }); });
    EXPECT_EQ(printed, "");
    EXPECT_NE(message.find("strip 0 of page 0 is damaged: its compressed data cannot be decoded ("),
              std::string::npos) << message;
    // libtiff's own text follows, without its function names.
    EXPECT_EQ(message.find("ZIPDecode"), std::string::npos) << message;
    EXPECT_EQ(f.last_libtiff_message().find("ZIPDecode"), std::string::npos);
    // Shows that the check before it looked at a real message, since an empty one would also
    // contain no function name.
    EXPECT_FALSE(f.last_libtiff_message().empty());
}

}  // namespace
}  // namespace lumenfield
