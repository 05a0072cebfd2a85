// TiffLoader against files written by python3-tifffile and tiffcp, and against the real sample
// files: dimensions, axes, planes pixel for pixel as tifffile reads them, calibration,
// acquisition details and the documented errors.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <unistd.h>

#include "core/errors.h"
#include "core/file_handler.h"
#include "core/image_loader.h"
#include "fixtures/svs_fixtures.h"
#include "fixtures/test_support.h"
#include "fixtures/tiff_fixtures.h"
#include "formats/codecs/jpeg2000_codec.h"
#include "formats/tiff/tiff_loader.h"

namespace lumenfield {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Every fixture: the file, and for every plane (t, z, c) of its dimensions the plane tifffile
// reads, indexed by hand as the loader's rules say, saved as {name}.{t}.{z}.{c}.npy.
const char* FIXTURE_SCRIPT = R"PY(
import json, os, subprocess, sys
import numpy as np
import tifffile

out = sys.argv[1]
rng = np.random.default_rng(7)

def path(name, ext='.tif'):
    return os.path.join(out, name + ext)

def planes(name, dims, plane):
    T, Z, C = dims
    for t in range(T):
        for z in range(Z):
            for c in range(C):
                np.save(os.path.join(out, f'{name}.{t}.{z}.{c}.npy'), np.ascontiguousarray(plane(t, z, c)))

def tiffcp(src, dst, *opts):
    subprocess.run(['tiffcp', *opts, src, dst], check=True)

def rnd(shape, dtype):
    dtype = np.dtype(dtype)
    if dtype.kind == 'f':
        return rng.standard_normal(shape).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)

def smooth_rgb(h, w):
    a = np.zeros((h, w, 3), np.uint8)
    a[..., 0] = (np.arange(w) * 255 // max(w - 1, 1))[None, :]
    a[..., 1] = (np.arange(h) * 255 // max(h - 1, 1))[:, None]
    a[..., 2] = 90
    return a

H, W = 40, 50

a = rnd((H, W), 'uint16')
tifffile.imwrite(path('grey'), a, metadata=None)
planes('grey', (1, 1, 1), lambda t, z, c: a)

rgb = rnd((H, W, 3), 'uint8')
tifffile.imwrite(path('rgb'), rgb, photometric='rgb', metadata=None)
planes('rgb', (1, 1, 1), lambda t, z, c: rgb)

planar = rnd((3, H, W), 'uint8')
tifffile.imwrite(path('rgb_planar'), planar, photometric='rgb', planarconfig='separate', metadata=None)
planes('rgb_planar', (1, 1, 1), lambda t, z, c: np.moveaxis(planar, 0, -1))

rgba = rnd((H, W, 4), 'uint8')
tifffile.imwrite(path('rgba'), rgba, photometric='rgb', metadata=None)
planes('rgba', (1, 1, 1), lambda t, z, c: rgba[..., :3])

five = rnd((5, H, W), 'uint16')
tifffile.imwrite(path('five_channel'), five, photometric='minisblack', metadata={'axes': 'CYX'})
planes('five_channel', (1, 1, 5), lambda t, z, c: five[c])

three = rnd((3, H, W), 'uint16')
tifffile.imwrite(path('three_channel'), three, photometric='minisblack', metadata={'axes': 'CYX'})
planes('three_channel', (1, 1, 3), lambda t, z, c: three[c])

# Three and four fluorescence channels, and three focus planes, in every flavour: the axes the
# file names decide, not the extent 3 or 4.
for n in (3, 4):
    ch = rnd((n, H, W), 'uint8')
    tifffile.imwrite(path(f'shaped_cyx{n}'), ch, photometric='minisblack', metadata={'axes': 'CYX'})
    planes(f'shaped_cyx{n}', (1, 1, n), lambda t, z, c, ch=ch: ch[c])
    tifffile.imwrite(path(f'ome_cyx{n}', '.ome.tif'), ch, photometric='minisblack', metadata={'axes': 'CYX'})
    planes(f'ome_cyx{n}', (1, 1, n), lambda t, z, c, ch=ch: ch[c])
    tifffile.imwrite(path(f'imagej_cyx{n}'), ch, imagej=True, metadata={'axes': 'CYX'})
    planes(f'imagej_cyx{n}', (1, 1, n), lambda t, z, c, ch=ch: ch[c])
focus = rnd((3, H, W), 'uint16')
tifffile.imwrite(path('shaped_zyx3'), focus, photometric='minisblack', metadata={'axes': 'ZYX'})
planes('shaped_zyx3', (1, 3, 1), lambda t, z, c: focus[z])
tifffile.imwrite(path('ome_zyx3', '.ome.tif'), focus, photometric='minisblack', metadata={'axes': 'ZYX'})
planes('ome_zyx3', (1, 3, 1), lambda t, z, c: focus[z])
tifffile.imwrite(path('imagej_zyx3'), focus, imagej=True, metadata={'axes': 'ZYX'})
planes('imagej_zyx3', (1, 3, 1), lambda t, z, c: focus[z])

# Grey plus alpha, three rows tall: the grey sample, not a picture of samples first.
ga = rnd((3, W, 2), 'uint8')
tifffile.imwrite(path('grey_alpha_3rows'), ga, photometric='minisblack', planarconfig='contig',
                 extrasamples=['unassalpha'], metadata=None)
planes('grey_alpha_3rows', (1, 1, 1), lambda t, z, c: ga[..., 0])

ome = rnd((2, 3, H, W), 'uint16')
tifffile.imwrite(path('ome_zcyx', '.ome.tif'), ome, photometric='minisblack',
                 metadata={'axes': 'ZCYX', 'PhysicalSizeX': 650, 'PhysicalSizeXUnit': 'nm',
                           'PhysicalSizeY': 650, 'PhysicalSizeYUnit': 'nm', 'PhysicalSizeZ': 2.5})
planes('ome_zcyx', (1, 2, 3), lambda t, z, c: ome[z, c])

ij = rnd((2, 3, 4, H, W), 'uint16')
tifffile.imwrite(path('imagej'), ij, imagej=True, resolution=(4.0, 5.0),
                 metadata={'axes': 'TZCYX', 'spacing': 0.5, 'unit': 'micron', 'finterval': 2.0,
                           'Info': 'Acquisition\nDate = 2021-05-06 07:08:09\nOther = 1'})
planes('imagej', (2, 3, 4), lambda t, z, c: ij[t, z, c])

sh = rnd((2, 3, 2, H, W), 'float32')
tifffile.imwrite(path('shaped_tzcyx'), sh, photometric='minisblack', metadata={'axes': 'TZCYX'})
planes('shaped_tzcyx', (2, 3, 2), lambda t, z, c: sh[t, z, c])

shrgb = rnd((2, 3, H, W, 3), 'uint8')
tifffile.imwrite(path('shaped_tzyxs'), shrgb, photometric='rgb', metadata={'axes': 'TZYXS'})
planes('shaped_tzyxs', (2, 3, 1), lambda t, z, c: shrgb[t, z])

big = rnd((5, H, W), 'int16')
tifffile.imwrite(path('bigtiff'), big, bigtiff=True, photometric='minisblack', metadata={'axes': 'ZYX'})
planes('bigtiff', (1, 5, 1), lambda t, z, c: big[z])

stack = rnd((5, H, W), 'uint16')
tifffile.imwrite(path('stack_raw'), stack, photometric='minisblack', metadata={'axes': 'ZYX'})
tiffcp(path('stack_raw'), path('lzw'), '-c', 'lzw:2')
planes('lzw', (1, 5, 1), lambda t, z, c: stack[z])

tifffile.imwrite(path('deflate'), stack, photometric='minisblack', compression='zlib', predictor=True,
                 metadata={'axes': 'ZYX'})
planes('deflate', (1, 5, 1), lambda t, z, c: stack[z])

# Large enough (4 MiB a page) to be decoded on several threads where there are cores for it.
yy, xx = np.mgrid[0:2048, 0:1024]
large = np.stack([((yy * 3 + xx * 5 + k * 7) % 4096).astype(np.uint16) for k in range(2)])
tifffile.imwrite(path('deflate_large'), large, photometric='minisblack', compression='zlib', tile=(256, 256),
                 metadata={'axes': 'ZYX'})
planes('deflate_large', (1, 2, 1), lambda t, z, c: large[z])

bytes_stack = rnd((5, H, W), 'uint8')
tifffile.imwrite(path('bytes_raw'), bytes_stack, photometric='minisblack', metadata={'axes': 'ZYX'})
tiffcp(path('bytes_raw'), path('packbits'), '-c', 'packbits')
planes('packbits', (1, 5, 1), lambda t, z, c: bytes_stack[z])

smooth = smooth_rgb(48, 64)
tifffile.imwrite(path('jpeg_src'), smooth, photometric='rgb', metadata=None)
tiffcp(path('jpeg_src'), path('jpeg'), '-c', 'jpeg', '-r', '16')
tiffcp(path('jpeg'), path('jpeg_decoded'), '-c', 'none')
decoded = tifffile.imread(path('jpeg_decoded'))
planes('jpeg', (1, 1, 1), lambda t, z, c: decoded)

tiled = rnd((H, W), 'uint16')
tifffile.imwrite(path('tiled'), tiled, tile=(16, 16), metadata=None)
planes('tiled', (1, 1, 1), lambda t, z, c: tiled)

tiled_rgb = rnd((3, H, W, 3), 'uint8')
tifffile.imwrite(path('tiled_deflate'), tiled_rgb, tile=(16, 16), photometric='rgb', compression='zlib',
                 metadata={'axes': 'ZYXS'})
planes('tiled_deflate', (1, 3, 1), lambda t, z, c: tiled_rgb[z])

be = rnd((4, H, W), 'uint16')
tifffile.imwrite(path('big_endian'), be, byteorder='>', photometric='minisblack', metadata={'axes': 'ZYX'})
planes('big_endian', (1, 4, 1), lambda t, z, c: be[z])

bef = rnd((4, H, W), 'float32')
tifffile.imwrite(path('big_endian_deflate'), bef, byteorder='>', compression='zlib', photometric='minisblack',
                 metadata={'axes': 'ZYX'})
planes('big_endian_deflate', (1, 4, 1), lambda t, z, c: bef[z])

for dt in ('int8', 'int32', 'uint32', 'float64'):
    d = rnd((H, W), dt)
    tifffile.imwrite(path('dtype_' + dt), d, metadata=None)
    planes('dtype_' + dt, (1, 1, 1), lambda t, z, c, d=d: d)

pal = rnd((H, W), 'uint8')
cmap = np.zeros((3, 256), np.uint16)
cmap[0] = np.arange(256) * 257
tifffile.imwrite(path('palette'), pal, photometric='palette', colormap=cmap, metadata=None)
planes('palette', (1, 1, 1), lambda t, z, c: pal)

bits = rnd((H, W), 'uint8') > 127
tifffile.imwrite(path('bilevel'), bits, metadata=None)
planes('bilevel', (1, 1, 1), lambda t, z, c: bits.astype(np.uint8))

one = np.array([[7]], np.uint8)
tifffile.imwrite(path('one_pixel'), one, metadata=None)
planes('one_pixel', (1, 1, 1), lambda t, z, c: one)

pages = rnd((4, H, W), 'uint8')
tifffile.imwrite(path('plain_pages'), pages, photometric='minisblack', metadata=None)
planes('plain_pages', (1, 1, 1), lambda t, z, c: pages[0])

# The axes tifffile gives every file, for the loader's to be compared with.
for name in os.listdir(out):
    if name.endswith('.tif'):
        with tifffile.TiffFile(os.path.join(out, name)) as f:
            with open(os.path.join(out, name + '.axes'), 'w') as a:
                a.write(f.series[0].axes)
)PY";

// One row of the fixture table: the file to open and what the loader must say about it. The name
// is kept apart from the file because the OME files end in .ome.tif while their saved planes are
// called by the bare name.
struct LoaderCase {
    const char* name;
    const char* file;
    // In the order T, Z, C, Y, X. Colour samples are not counted as channels, so an RGB page has C
    // = 1 and its samples stay inside the plane.
    Dimensions dims;
    // Written by hand, and also compared with what tifffile reported for the same file.
    const char* axes;
    const char* flavor;  // "" for plain TIFF
};

// gtest prints a parameter with this operator; without it a failure would show the raw bytes of
// the struct.
std::ostream& operator<<(std::ostream& os, const LoaderCase& c) { return os << c.name; }

const LoaderCase LOADER_CASES[] = {
    {"grey", "grey.tif", {1, 1, 1, 40, 50}, "YX", ""},
    {"rgb", "rgb.tif", {1, 1, 1, 40, 50}, "YXS", ""},
    {"rgb_planar", "rgb_planar.tif", {1, 1, 1, 40, 50}, "SYX", ""},
    {"rgba", "rgba.tif", {1, 1, 1, 40, 50}, "YXS", ""},
    {"five_channel", "five_channel.tif", {1, 1, 5, 40, 50}, "CYX", ""},
    {"three_channel", "three_channel.tif", {1, 1, 3, 40, 50}, "CYX", ""},
    {"shaped_cyx3", "shaped_cyx3.tif", {1, 1, 3, 40, 50}, "CYX", ""},
    {"shaped_cyx4", "shaped_cyx4.tif", {1, 1, 4, 40, 50}, "CYX", ""},
    {"ome_cyx3", "ome_cyx3.ome.tif", {1, 1, 3, 40, 50}, "CYX", "OME-TIFF"},
    {"ome_cyx4", "ome_cyx4.ome.tif", {1, 1, 4, 40, 50}, "CYX", "OME-TIFF"},
    {"imagej_cyx3", "imagej_cyx3.tif", {1, 1, 3, 40, 50}, "CYX", "ImageJ TIFF"},
    {"imagej_cyx4", "imagej_cyx4.tif", {1, 1, 4, 40, 50}, "CYX", "ImageJ TIFF"},
    {"shaped_zyx3", "shaped_zyx3.tif", {1, 3, 1, 40, 50}, "ZYX", ""},
    {"ome_zyx3", "ome_zyx3.ome.tif", {1, 3, 1, 40, 50}, "ZYX", "OME-TIFF"},
    {"imagej_zyx3", "imagej_zyx3.tif", {1, 3, 1, 40, 50}, "ZYX", "ImageJ TIFF"},
    {"grey_alpha_3rows", "grey_alpha_3rows.tif", {1, 1, 1, 3, 50}, "YXS", ""},
    {"ome_zcyx", "ome_zcyx.ome.tif", {1, 2, 3, 40, 50}, "ZCYX", "OME-TIFF"},
    {"imagej", "imagej.tif", {2, 3, 4, 40, 50}, "TZCYX", "ImageJ TIFF"},
    {"shaped_tzcyx", "shaped_tzcyx.tif", {2, 3, 2, 40, 50}, "TZCYX", ""},
    {"shaped_tzyxs", "shaped_tzyxs.tif", {2, 3, 1, 40, 50}, "TZYXS", ""},
    {"bigtiff", "bigtiff.tif", {1, 5, 1, 40, 50}, "ZYX", ""},
    {"lzw", "lzw.tif", {1, 5, 1, 40, 50}, "ZYX", ""},
    {"deflate", "deflate.tif", {1, 5, 1, 40, 50}, "ZYX", ""},
    {"packbits", "packbits.tif", {1, 5, 1, 40, 50}, "ZYX", ""},
    {"deflate_large", "deflate_large.tif", {1, 2, 1, 2048, 1024}, "ZYX", ""},
    {"jpeg", "jpeg.tif", {1, 1, 1, 48, 64}, "YXS", ""},
    {"tiled", "tiled.tif", {1, 1, 1, 40, 50}, "YX", ""},
    {"tiled_deflate", "tiled_deflate.tif", {1, 3, 1, 40, 50}, "ZYXS", ""},
    {"big_endian", "big_endian.tif", {1, 4, 1, 40, 50}, "ZYX", ""},
    {"big_endian_deflate", "big_endian_deflate.tif", {1, 4, 1, 40, 50}, "ZYX", ""},
    {"dtype_int8", "dtype_int8.tif", {1, 1, 1, 40, 50}, "YX", ""},
    {"dtype_int32", "dtype_int32.tif", {1, 1, 1, 40, 50}, "YX", ""},
    {"dtype_uint32", "dtype_uint32.tif", {1, 1, 1, 40, 50}, "YX", ""},
    {"dtype_float64", "dtype_float64.tif", {1, 1, 1, 40, 50}, "YX", ""},
    {"palette", "palette.tif", {1, 1, 1, 40, 50}, "YX", ""},
    {"bilevel", "bilevel.tif", {1, 1, 1, 40, 50}, "YX", ""},
    {"plain_pages", "plain_pages.tif", {1, 1, 1, 40, 50}, "IYX", ""},
    {"one_pixel", "one_pixel.tif", {1, 1, 1, 1, 1}, "YX", ""},
};

// Returns the directory with the files and planes FIXTURE_SCRIPT writes, shared by the fixture
// tests and by the error tests that damage copies of these files. An empty path means there are no
// fixtures, which callers assert against first.
fs::path fixtures() { return test::cached_python_fixtures("tiff-loader", FIXTURE_SCRIPT); }

// Runs one test for each row of LOADER_CASES.
class TiffLoaderFixtures : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(TiffLoaderFixtures, DimensionsAxesAndPlanesMatchTifffile) {
    const LoaderCase& c = GetParam();
    const fs::path dir = fixtures();
    ASSERT_FALSE(dir.empty());
    // The file name already has its extension here; the planes below are found through the case's
    // name.
    TiffLoader loader((dir / c.file).string());
    EXPECT_EQ(loader.get_dimensions(), c.dims);
    const MetadataRecord& meta = loader.get_metadata();
    EXPECT_EQ(meta["tiff_axes"], c.axes);
    // The second reference, written by the script under the full file name, such as
    // ome_cyx3.ome.tif.axes. With both checks a mistake in the table and a difference from
    // tifffile can be told apart.
    EXPECT_EQ(meta["tiff_axes"], test::read_bytes(dir / (std::string(c.file) + ".axes"))) << "axes differ from tifffile's";
    // A plain TIFF must not have the key at all; an empty flavour would fail.
    if (*c.flavor) EXPECT_EQ(meta["tiff_flavor"], c.flavor);
    else EXPECT_FALSE(meta.contains("tiff_flavor"));
    EXPECT_EQ(meta["dimensions_str"], c.dims.joined("x"));
    // Goes through every plane and not a sample of them, so an exchanged pair of axes shows even
    // when the extents happen to be equal.
    for (int64_t t = 0; t < c.dims.t; ++t) {
        for (int64_t z = 0; z < c.dims.z; ++z) {
            for (int64_t ch = 0; ch < c.dims.c; ++ch) {
                SCOPED_TRACE("plane " + std::to_string(t) + "," + std::to_string(z) + "," + std::to_string(ch));
                // The last plane of "imagej", for example, is t = 1, z = 2, c = 3 and is stored as
                // imagej.1.2.3.npy.
                const NdArray expected = test::load_npy(
                    dir / (std::string(c.name) + "." + std::to_string(t) + "." + std::to_string(z) + "." +
                           std::to_string(ch) + ".npy"));
                // Asked for before the plane is read, so the description must come out right
                // without help from that read. Its shape and type are then held against the plane
                // that get_slice returns.
                const SliceInfo info = loader.get_slice_info(t, z, ch);
                const Plane plane = loader.get_slice(t, z, ch);
                EXPECT_TRUE(test::same_plane(plane, expected));
                EXPECT_EQ(info.shape, plane.shape());
                EXPECT_EQ(info.dtype, plane.dtype());
            }
        }
    }
    // After load_image the planes come from the whole array and stay the same.
    const NdArray whole = loader.load_image();
    // The whole array keeps the file's own axes, so its shape is compared with loader.shape() and
    // not with the five dimensions.
    EXPECT_EQ(whole.shape(), loader.shape());
    // The last plane has the largest index on each axis, so a wrong stride or axis order in the
    // whole array would put it in the wrong place.
    const NdArray last = test::load_npy(dir / (std::string(c.name) + "." + std::to_string(c.dims.t - 1) + "." +
                                               std::to_string(c.dims.z - 1) + "." + std::to_string(c.dims.c - 1) + ".npy"));
    EXPECT_TRUE(test::same_plane(loader.get_slice(c.dims.t - 1, c.dims.z - 1, c.dims.c - 1), last));
}

INSTANTIATE_TEST_SUITE_P(Tifffile, TiffLoaderFixtures, ::testing::ValuesIn(LOADER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TiffLoader, JpegPlaneIsCloseToTheOriginalPixels) {
    const fs::path dir = fixtures();
    ASSERT_FALSE(dir.empty());
    // The fixture test compares this file with what tiffcp decodes, and a decoding error common to
    // both would go unseen there. Here the reference is jpeg_src.tif, the pixels before
    // compression.
    TiffLoader jpeg((dir / "jpeg.tif").string());
    TiffLoader raw((dir / "jpeg_src.tif").string());
    const Plane a = jpeg.get_slice(), b = raw.get_slice();
    // The loops below index both planes with the extents of the first, so the shapes have to agree
    // before they start.
    ASSERT_EQ(a.shape(), b.shape());
    double total = 0;
    for (int64_t y = 0; y < a.dim(0); ++y)
        for (int64_t x = 0; x < a.dim(1); ++x)
            for (int64_t s = 0; s < 3; ++s) total += std::abs(a.value_as_double(std::array{y, x, s}) - b.value_as_double(std::array{y, x, s}));
    // The mean absolute difference over all 48 x 64 x 3 = 9216 samples has to stay below 4 of 255
    // grey levels. JPEG loses detail, so exact equality cannot be asked for, while swapped or
    // shifted colours would go far beyond this.
    EXPECT_LT(total / static_cast<double>(a.size()), 4.0);
}

TEST(TiffLoader, UncompressedPlanesAreViewsOfTheMappedFile) {
    const fs::path dir = fixtures();
    ASSERT_FALSE(dir.empty());
    TiffLoader loader((dir / "shaped_tzcyx.tif").string());
    // The first and the last plane of the 2 x 3 x 2 stack, as far apart as the file allows.
    const Plane a = loader.get_slice(0, 0, 0), b = loader.get_slice(1, 2, 1);
    // Both share one owner (the mapping) and lie a fixed distance apart in it.
    EXPECT_EQ(a.owner(), b.owner());
    // Plane (1, 2, 1) is number (1 x 3 + 2) x 2 + 1 = 11, and a float32 plane takes 40 x 50 x 4 =
    // 8000 bytes, so the distance is 88000 bytes. This holds because the planes lie in the file
    // one after another without gaps.
    EXPECT_EQ(b.data() - a.data(), static_cast<std::ptrdiff_t>(((1 * 3 + 2) * 2 + 1) * 40 * 50 * 4));
}

// A plane's extent, when one is given, holds exactly the bytes get_slice returns (the export
// copies them file to file); layouts whose planes differ from their stored bytes give none.
TEST(TiffLoader, PlaneExtentsHoldTheBytesOfTheirPlanes) {
    const fs::path dir = fixtures();
    ASSERT_FALSE(dir.empty());
    // These must offer an extent. A case in neither set may offer one or not, but if it does, its
    // bytes are compared like the rest.
    const std::set<std::string> with_extents = {"grey", "rgb", "five_channel", "ome_zcyx", "imagej",
                                                "shaped_tzcyx", "shaped_tzyxs", "bigtiff", "dtype_float64"};
    // In these the stored bytes are not the plane: the samples are in separate planes, an alpha
    // sample is dropped, the data is compressed or tiled, the byte order needs swapping, or pixels
    // are packed as bits.
    const std::set<std::string> without = {"rgb_planar", "rgba", "lzw", "deflate", "packbits", "jpeg",
                                           "tiled", "tiled_deflate", "big_endian", "big_endian_deflate", "bilevel"};
    for (const LoaderCase& c : LOADER_CASES) {
        SCOPED_TRACE(c.name);
        TiffLoader loader((dir / c.file).string());
        loader.prefer_plane_copies();
        for (int64_t t = 0; t < c.dims.t; ++t)
            for (int64_t z = 0; z < c.dims.z; ++z)
                for (int64_t ch = 0; ch < c.dims.c; ++ch) {
                    const auto extent = loader.plane_extent(t, z, ch);
                    if (with_extents.count(c.name)) {
                        EXPECT_TRUE(extent.has_value());
                    }
                    if (without.count(c.name)) {
                        EXPECT_FALSE(extent.has_value());
                    }
                    if (!extent) continue;
                    // memcmp needs the plane's values side by side, which contiguous() provides
                    // whatever the layout of the slice was.
                    const NdArray plane = loader.get_slice(t, z, ch).contiguous();
                    // Stops the test on a mismatch, because the length also sets how many bytes
                    // are read and compared below; a longer extent would run past the end of the
                    // plane.
                    ASSERT_EQ(extent->length, plane.nbytes());
                    std::vector<std::byte> stored(extent->length);
                    // pread takes its own offset and leaves the descriptor's position alone, so
                    // the loader's reads are not disturbed. A short read counts as a failure. The
                    // descriptor is only borrowed and is not closed here.
                    ASSERT_EQ(::pread(extent->descriptor, stored.data(), stored.size(), static_cast<off_t>(extent->offset)),
                              static_cast<ssize_t>(stored.size()));
                    EXPECT_EQ(std::memcmp(stored.data(), plane.data(), stored.size()), 0)
                        << "plane " << t << "," << z << "," << ch;
                }
    }
}

// ---- calibration -------------------------------------------------------------------------------

const char* CALIBRATION_SCRIPT = R"PY(
import os, struct, sys
import numpy as np
import tifffile
out = sys.argv[1]
a = np.zeros((3, 8, 8), np.uint16)
def p(name): return os.path.join(out, name + '.tif')

tifffile.imwrite(p('ome_nm'), a, photometric='minisblack', ome=True,
                 metadata={'axes': 'ZYX', 'PhysicalSizeX': 650, 'PhysicalSizeXUnit': 'nm',
                           'PhysicalSizeY': 500, 'PhysicalSizeYUnit': 'nm', 'PhysicalSizeZ': 2.0,
                           'PhysicalSizeZUnit': 'mm'})
# OME-XML without unit attributes: sizes are micrometres.
desc = ('<?xml version="1.0" encoding="UTF-8"?><OME xmlns="http://www.openmicroscopy.org/Schemas/OME/2016-06">'
        '<Image ID="Image:0"><Pixels ID="Pixels:0" DimensionOrder="XYZCT" Type="uint16" SizeX="8" SizeY="8" '
        'SizeZ="3" SizeC="1" SizeT="1" PhysicalSizeX="0.25" PhysicalSizeY="0.3"><Channel ID="Channel:0:0" '
        'SamplesPerPixel="1"/><TiffData IFD="0" PlaneCount="3"/></Pixels></Image></OME>')
tifffile.imwrite(p('ome_no_unit'), a, photometric='minisblack', description=desc, metadata=None)
tifffile.imwrite(p('imagej_res'), a, imagej=True, resolution=(4.0, 2.0),
                 metadata={'axes': 'ZYX', 'spacing': 1.5, 'unit': 'micron'})
tifffile.imwrite(p('imagej_nm'), a, imagej=True, resolution=(0.01, 0.01),
                 metadata={'axes': 'ZYX', 'spacing': 300, 'unit': 'nm'})
tifffile.imwrite(p('imagej_no_res'), a, imagej=True, metadata={'axes': 'ZYX', 'spacing': 0.5, 'unit': 'micron'})
# tifffile always writes resolution tags: rename them to a private tag to drop them.
data = bytearray(open(p('imagej_no_res'), 'rb').read())
ifd = struct.unpack('<I', data[4:8])[0]
for i in range(struct.unpack('<H', data[ifd:ifd + 2])[0]):
    at = ifd + 2 + 12 * i
    if struct.unpack('<H', data[at:at + 2])[0] in (282, 283):
        data[at:at + 2] = struct.pack('<H', 65000 + i)
open(p('imagej_no_res'), 'wb').write(data)
tifffile.imwrite(p('imagej_no_unit'), a, imagej=True, metadata={'axes': 'ZYX', 'spacing': 0.5})
tifffile.imwrite(p('res_inch'), a[0], resolution=(25400, 12700), resolutionunit=2, metadata=None)
# Screen resolutions that writers put in when they know nothing of the pixel size.
tifffile.imwrite(p('screen_72dpi'), a[0], resolution=(72, 72), resolutionunit=2, metadata=None)
tifffile.imwrite(p('screen_96dpi'), a[0], resolution=(96, 96), resolutionunit=2, metadata=None)
tifffile.imwrite(p('screen_300dpi'), a[0], resolution=(300, 300), resolutionunit=2, metadata=None)
tifffile.imwrite(p('screen_72_per_cm'), a[0], resolution=(28.35, 28.35), resolutionunit=3, metadata=None)
tifffile.imwrite(p('screen_300_per_cm'), a[0], resolution=(118.11, 118.11), resolutionunit=3, metadata=None)
# The same 72 dpi with Micro-Manager's pixel size in the description is believed.
tifffile.imwrite(p('screen_72dpi_micromanager'), a[0], resolution=(72, 72), resolutionunit=2,
                 description='{"PixelSizeUm": 352.78}', metadata=None)
tifffile.imwrite(p('res_cm'), a[0], resolution=(20000, 10000), resolutionunit=3, metadata=None)
tifffile.imwrite(p('res_none'), a[0], resolution=(300, 300), resolutionunit=1, metadata=None)
tifffile.imwrite(p('no_tags'), a[0], metadata=None)
)PY";

// One calibration file and the pixel size expected from it, in micrometres. Where the source is
// empty the three numbers are not looked at.
struct CalibrationCase {
    const char* file;
    const char* source;  // "" when there is no calibration
    double x, y, z;      // z < 0: key absent; x < 0: null X and Y
};

// Lets gtest name the file when a case fails.
std::ostream& operator<<(std::ostream& os, const CalibrationCase& c) { return os << c.file; }

// Each parameter covers one source of the pixel size, or one reason to report none.
class TiffCalibration : public ::testing::TestWithParam<CalibrationCase> {};

TEST_P(TiffCalibration, SizeAndSource) {
    const CalibrationCase& c = GetParam();
    const fs::path dir = test::cached_python_fixtures("tiff-calibration", CALIBRATION_SCRIPT);
    ASSERT_FALSE(dir.empty());
    TiffLoader loader((dir / c.file).string());
    const MetadataRecord& m = loader.get_metadata();
    // Resolution tags not believed say so in the record's notes; nothing else gives that note.
    const bool screen = std::string(c.file).rfind("screen_", 0) == 0 && !*c.source;
    const OrderedJson expected_notes = OrderedJson::array({"Resolution tags look like a screen default; not used as pixel size"});
    // value() supplies an empty JSON value when the key is missing, so a missing note shows as a
    // failed comparison with the record printed beside it.
    if (screen) EXPECT_EQ(m.value("notes", OrderedJson()), expected_notes) << m.dump();
    else EXPECT_FALSE(m.contains("notes")) << m.dump();
    // Without a source the whole calibration block must be absent. Returning here keeps the
    // lookups below from running on a key that does not exist.
    if (!*c.source) {
        EXPECT_FALSE(m.contains("spatial_calibration")) << m.dump();
        return;
    }
    ASSERT_TRUE(m.contains("spatial_calibration")) << m.dump();
    const auto& cal = m["spatial_calibration"];
    EXPECT_EQ(cal["source"], c.source);
    // Unknown X and Y sizes are present as null, whereas an unknown Z size is left out altogether.
    // The negative numbers in the table stand for these two different outcomes.
    if (c.x < 0) {
        EXPECT_TRUE(cal["pixel_size_x_um"].is_null());
        EXPECT_TRUE(cal["pixel_size_y_um"].is_null());
    } else {
        // The tolerance is needed because a resolution is stored as a fraction and then inverted,
        // which need not give back the exact decimal number.
        EXPECT_NEAR(cal["pixel_size_x_um"].get<double>(), c.x, 1e-9);
        EXPECT_NEAR(cal["pixel_size_y_um"].get<double>(), c.y, 1e-9);
    }
    if (c.z < 0) EXPECT_FALSE(cal.contains("pixel_size_z_um"));
    else EXPECT_NEAR(cal["pixel_size_z_um"].get<double>(), c.z, 1e-9);
}

// The expected sizes follow from the script. OME: 650 nm = 0.65 and 2 mm = 2000. Resolution per
// inch: 25400 / 25400 = 1 and 25400 / 12700 = 2. Per centimetre: 10000 / 20000 = 0.5 and 10000 /
// 10000 = 1. ImageJ in nm: 1 / 0.01 = 100 nm = 0.1. The per-centimetre screen values are the usual
// dpi again: 28.35 x 2.54 is about 72 and 118.11 x 2.54 about 300.
INSTANTIATE_TEST_SUITE_P(
    Sources, TiffCalibration,
    ::testing::Values(
        CalibrationCase{"ome_nm.tif", "OME-TIFF metadata", 0.65, 0.5, 2000.0},
        CalibrationCase{"ome_no_unit.tif", "OME-TIFF metadata", 0.25, 0.3, -1},
        // ImageJ: X and Y are the inverse resolution in the ImageJ unit, Z is the spacing.
        CalibrationCase{"imagej_res.tif", "ImageJ TIFF metadata", 0.25, 0.5, 1.5},
        CalibrationCase{"imagej_nm.tif", "ImageJ TIFF metadata", 0.1, 0.1, 0.3},
        CalibrationCase{"imagej_no_res.tif", "ImageJ TIFF metadata", -1, -1, 0.5},
        CalibrationCase{"imagej_no_unit.tif", "", 0, 0, 0},
        CalibrationCase{"res_inch.tif", "TIFF resolution tags", 1.0, 2.0, -1},
        CalibrationCase{"screen_72dpi.tif", "", 0, 0, 0},
        CalibrationCase{"screen_96dpi.tif", "", 0, 0, 0},
        CalibrationCase{"screen_300dpi.tif", "", 0, 0, 0},
        CalibrationCase{"screen_72_per_cm.tif", "", 0, 0, 0},
        CalibrationCase{"screen_300_per_cm.tif", "", 0, 0, 0},
        CalibrationCase{"screen_72dpi_micromanager.tif", "TIFF resolution tags", 25400.0 / 72, 25400.0 / 72, -1},
        CalibrationCase{"res_cm.tif", "TIFF resolution tags", 0.5, 1.0, -1},
        CalibrationCase{"res_none.tif", "", 0, 0, 0},
        CalibrationCase{"no_tags.tif", "", 0, 0, 0}),
    [](const auto& info) {
        // gtest does not allow a dot in a test name, so the name is cut at the first one:
        // "res_inch.tif" becomes "res_inch".
        std::string n = info.param.file;
        return n.substr(0, n.find('.'));
    });

// ---- acquisition details ---------------------------------------------------------------------

const char* ACQUISITION_SCRIPT = R"PY(
import os, sys
import numpy as np
import tifffile
out = sys.argv[1]
a = np.zeros((2, 8, 8), np.uint16)
def p(name): return os.path.join(out, name + '.tif')
desc = ('<?xml version="1.0" encoding="UTF-8"?><OME xmlns="http://www.openmicroscopy.org/Schemas/OME/2016-06">'
        '<Experimenter ID="Experimenter:0" UserName="jdoe"/>'
        '<Instrument ID="Instrument:0">'
        '<Microscope Manufacturer="Zeiss" Model="Axio Observer" Type="Inverted"/>'
        '<Detector ID="Detector:0" Manufacturer="Hamamatsu" Model="ORCA" Type="CMOS"/>'
        '<Laser ID="LightSource:0" Model="Cobolt" Power="50"/>'
        '<Objective ID="Objective:0" Model="Plan-Apo" NominalMagnification="63" LensNA="1.4" '
        'Immersion="Oil" Correction="Other" WorkingDistance="190"/>'
        '<FilterSet ID="FilterSet:0" Model="Set 49"/><Filter ID="Filter:0" Model="BP 445/50"/>'
        '<Filter ID="Filter:1" Model="Set 49"/>'
        '</Instrument>'
        '<Image ID="Image:0"><AcquisitionDate>2021-03-04T10:20:30.123</AcquisitionDate>'
        '<Pixels ID="Pixels:0" DimensionOrder="XYCZT" Type="uint16" SizeX="8" SizeY="8" SizeZ="1" '
        'SizeC="2" SizeT="1">'
        '<Channel ID="Channel:0:0" Name="DAPI" ExcitationWavelength="405" EmissionWavelength="450" SamplesPerPixel="1"/>'
        '<Channel ID="Channel:0:1" Fluor="GFP" SamplesPerPixel="1"/>'
        '<DetectorSettings ID="Detector:0" Gain="2.5"/>'
        '<TiffData IFD="0" PlaneCount="2"/>'
        '<Plane TheZ="0" TheC="0" TheT="0" ExposureTime="0.0125"/></Pixels></Image></OME>')
tifffile.imwrite(p('ome'), a, photometric='minisblack', description=desc, metadata=None, software='Acq 1.0')
tifffile.imwrite(p('imagej'), a, imagej=True,
                 metadata={'axes': 'ZYX', 'spacing': 0.5, 'unit': 'micron', 'finterval': 1.5,
                           'Info': 'Header\nUpdate = no\nmore'})
tifffile.imwrite(p('imagej_date'), a, imagej=True,
                 metadata={'axes': 'ZYX', 'spacing': 2, 'Info': 'x\n  DATE =  2020-01-02 03:04:05  \ny = 1'})
tifffile.imwrite(p('tags'), a[0], metadata=None, software='MyScope 2.1', datetime='2022:01:02 03:04:05',
                 extratags=[(315, 's', 0, 'Jane Roe', True)])
tifffile.imwrite(p('micromanager'), a[0], metadata=None, software=False,
                 description='{"PixelSizeUm": 0.5, "Camera": "x"}')
tifffile.imwrite(p('lsm'), a[0], metadata=None, extratags=[(34412, 'B', 4, b'\0\0\0\0', True)])
)PY";

// Opens one acquisition fixture and returns its acquisition block. A file without such a block
// gives an empty object, while missing fixtures give a null record, which does not equal the
// expected details and so fails the caller.
MetadataRecord acquisition_of(const std::string& file) {
    const fs::path dir = test::cached_python_fixtures("tiff-acquisition", ACQUISITION_SCRIPT);
    if (dir.empty()) return {};
    TiffLoader loader((dir / file).string());
    const MetadataRecord& m = loader.get_metadata();
    // Returned by value, since the record belongs to the loader and the loader ends with this
    // function.
    return m.contains("acquisition") ? m["acquisition"] : MetadataRecord::object();
}

TEST(TiffAcquisition, OmeDetailsInOrder) {
    const MetadataRecord acq = acquisition_of("ome.tif");
    // What the reader makes of the XML: the correction "Other" is left out; the second channel has
    // no Name, so its Fluor is used; the filter model "Set 49" occurs twice and is listed once;
    // 0.0125 s is shown as 12.5 ms; the date loses its "T" and its fraction of a second. Working
    // distance and power have no unit attribute here and come out in µm and mW.
    const MetadataRecord expected = {
        {"Microscope", "Zeiss / Axio Observer / Inverted"},
        {"Objective", "Plan-Apo / 63x / NA 1.4 / Oil"},
        {"Working distance", "190 \xc2\xb5m"},
        {"Channels", "DAPI / Ex 405 nm / Em 450 nm, GFP"},
        {"Detector", "Hamamatsu / ORCA / CMOS"},
        {"Detector gain", "2.5"},
        {"Light source", "Cobolt"},
        {"Light power", "50 mW"},
        {"Filters", "Set 49, BP 445/50"},
        {"Exposure", "12.5 ms"},
        {"Acquired", "2021-03-04 10:20:30"},
        {"User", "jdoe"},
        {"Software", "Acq 1.0"},
    };
    EXPECT_EQ(acq, expected) << acq.dump(2);
}

// Whole records are compared, so an unexpected entry fails as surely as a missing one. The
// software entry is the name tifffile puts into a file when none is given.
TEST(TiffAcquisition, ImageJDetails) {
    // "Update =" holds the first "date =": the rest of its line is taken, as the rule says.
    EXPECT_EQ(acquisition_of("imagej.tif"),
              (MetadataRecord{{"Acquired", "no"}, {"Z interval", "0.5 micron"}, {"Time interval", "1.5 s"},
                              {"Software", "tifffile.py"}}));
    // Here the date has spaces on both sides, which are trimmed. The script gives no unit, so the
    // Z interval is shown in pixels, and no frame interval, so there is no "Time interval" entry.
    EXPECT_EQ(acquisition_of("imagej_date.tif"),
              (MetadataRecord{{"Acquired", "2020-01-02 03:04:05"}, {"Z interval", "2 px"}, {"Software", "tifffile.py"}}));
}

// OME-XML built to make a reader loop for hours: a size attribute on 100,000 elements of one line
// (each once searched the rest of the text for its unit) and 100,000 channels (each once compared
// with every name before it). Both are read in one pass, with the documented results.
TEST(TiffAcquisition, OmeWithHugeElementCountsIsReadInOnePass) {
    // The script is given in place because this test alone uses its file; the key keeps the result
    // apart from the other fixtures.
    const fs::path dir = test::cached_python_fixtures("tiff-ome-counts", R"PY(
import os, sys
import numpy as np
import tifffile
n = 100000
desc = ('<?xml version="1.0"?><OME xmlns="http://www.openmicroscopy.org/Schemas/OME/2016-06">'
        '<Image ID="Image:0"><Pixels ID="Pixels:0" DimensionOrder="XYCZT" Type="uint8" SizeX="4" SizeY="4" '
        'SizeZ="1" SizeC="1" SizeT="1">'
        + ''.join('<Channel ID="Channel:0:%d" Name="c%d"/>' % (i, i) for i in range(n))
        + '<TiffData IFD="0" PlaneCount="1"/>'
        + '<Plane TheZ="0" TheC="0" TheT="0" PhysicalSizeX="0.5"/>' * n
        + '</Pixels></Image></OME>')
tifffile.imwrite(os.path.join(sys.argv[1], 'ome_counts.tif'), np.ones((4, 4), np.uint8),
                 photometric='minisblack', description=desc, metadata=None)
)PY");
    ASSERT_FALSE(dir.empty());
    TiffLoader loader((dir / "ome_counts.tif").string());
    const MetadataRecord& m = loader.get_metadata();
    ASSERT_TRUE(m.contains("spatial_calibration"));
    // The size stands on the Plane elements and not on Pixels, and it has no unit, so it counts as
    // micrometres. A repeat on 100,000 elements must not change the value.
    EXPECT_DOUBLE_EQ(m["spatial_calibration"]["pixel_size_x_um"].get<double>(), 0.5);
    // The names are listed in file order and in full, although SizeC says 1; the two checks below
    // look at both ends of the list instead of the whole text.
    const std::string channels = m["acquisition"]["Channels"].get<std::string>();
    EXPECT_EQ(channels.rfind("c0, c1, c2, ", 0), 0u);
    // ", c99999" has 8 characters, so this compares the very end of the list and shows that the
    // last channel was neither cut off nor followed by anything.
    EXPECT_EQ(channels.substr(channels.size() - 8), ", c99999");
}

TEST(TiffAcquisition, FirstPageTagsDescriptionAndLsm) {
    // The date from the first page's tags is passed on as written, with colons between year, month
    // and day, unlike the OME date above. The user comes from tag 315, which the script adds.
    EXPECT_EQ(acquisition_of("tags.tif"),
              (MetadataRecord{{"Acquired", "2022:01:02 03:04:05"}, {"Software", "MyScope 2.1"}, {"User", "Jane Roe"}}));
    // The script writes no software tag into this file, so the name is worked out from the JSON
    // description with its "PixelSizeUm" key.
    EXPECT_EQ(acquisition_of("micromanager.tif"), (MetadataRecord{{"Software", "Micro-Manager"}}));
    // The script adds the private tag 34412 to an otherwise plain file, and that is enough for
    // this entry.
    EXPECT_EQ(acquisition_of("lsm.tif")["Microscope"], "LSM (Zeiss)");
}

// ---- real sample files -----------------------------------------------------------------------

struct SampleCase {
    // Relative to the folder of sample files and passed on to LUMENFIELD_REQUIRE_SAMPLE. The test
    // name is made from it too, so two entries may not share the same file stem.
    const char* file;
    Dimensions dims;
    const char* axes;
    // Needed here because no saved type stands beside these files, as it does for the series
    // fixtures.
    DType dtype;
    const char* index;  // Python index of the series array for plane (t, z, c)
};

// Lets gtest print the file of a failing case.
std::ostream& operator<<(std::ostream& os, const SampleCase& c) { return os << c.file; }

// Each parameter is one sample file with the dimensions, axes and type expected from it.
class TiffSamples : public ::testing::TestWithParam<SampleCase> {};

TEST_P(TiffSamples, DimensionsAndPlanesMatchTifffile) {
    const SampleCase& c = GetParam();
    // The macro declares path, which the rest of the test uses for both readers.
    LUMENFIELD_REQUIRE_SAMPLE(path, c.file);
    TiffLoader loader(path.string());
    EXPECT_EQ(loader.get_dimensions(), c.dims);
    EXPECT_EQ(loader.get_metadata()["tiff_axes"], c.axes);
    EXPECT_EQ(loader.get_dtype(), c.dtype);
    // tifffile's planes at the first, a middle and the last position.
    TempDir tmp;
    // The middle uses integer division: {7, 5, 1} gives the position (3, 2, 0). An axis of length
    // 1 yields index 0 in all three picks, so a file with a single plane is simply compared three
    // times.
    const std::array<std::array<int64_t, 3>, 3> picks = {{{0, 0, 0},
                                                          {c.dims.t / 2, c.dims.z / 2, c.dims.c / 2},
                                                          {c.dims.t - 1, c.dims.z - 1, c.dims.c - 1}}};
    // tifffile here has no LZW decoder: such files are read from an uncompressed copy by tiffcp.
    std::string script = "import subprocess, numpy as np, tifffile\n"
                         "src = r'" + path.string() + "'\n"
                         "try:\n    a = tifffile.imread(src)\n"
                         "except ValueError:\n"
                         "    subprocess.run(['tiffcp', '-c', 'none', src, r'" + (tmp / "raw.tif").string() + "'], check=True)\n"
                         "    a = tifffile.imread(r'" + (tmp / "raw.tif").string() + "')\n";
    // Each pick adds an assignment to t, z and c and a save that evaluates the case's index with
    // them. For the hyperstack of 4 x 12 x 2 planes the second pick writes "t, z, c = 2, 6, 1" and
    // saves a[t, z, c] as p1.npy.
    for (std::size_t i = 0; i < picks.size(); ++i) {
        script += "t, z, c = " + std::to_string(picks[i][0]) + ", " + std::to_string(picks[i][1]) + ", " +
                  std::to_string(picks[i][2]) + "\n";
        // The paths go into raw Python strings, so a backslash in one is not taken for an escape.
        script += "np.save(r'" + (tmp / ("p" + std::to_string(i) + ".npy")).string() + "', np.ascontiguousarray(" +
                  c.index + "))\n";
    }
    // One Python process saves all three planes, so the file is loaded there once. It has to
    // finish before the loop below reads the .npy files.
    test::run_python(script);
    for (std::size_t i = 0; i < picks.size(); ++i) {
        const auto& [t, z, ch] = picks[i];
        EXPECT_TRUE(test::same_plane(loader.get_slice(t, z, ch), test::load_npy(tmp / ("p" + std::to_string(i) + ".npy"))))
            << t << "," << z << "," << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shared, TiffSamples,
    ::testing::Values(
        // Big-endian, signed 8-bit OME-TIFF.
        SampleCase{"ometiff/4D-series.ome.tiff", {7, 5, 1, 167, 439}, "TZYX", DType::i8, "a[t, z]"},
        SampleCase{"ometiff/s_1_t_1_c_1_z_1.ome.tiff", {1, 1, 1, 325, 475}, "YX", DType::u16, "a"},
        // Big-endian ImageJ hyperstack with 8-bit palette pages: index values, not colours.
        SampleCase{"imagej/BestFocus5D_8bit.tif", {4, 12, 2, 76, 64}, "TZCYX", DType::u8, "a[t, z, c]"},
        // Three fluorescence channels, kept as channels (the axes say C).
        SampleCase{"imagej/CH3_Fluorescence_8bit.tif", {1, 1, 3, 272, 275}, "CYX", DType::u8, "a[c]"},
        SampleCase{"tiff/smalltif.tif", {1, 1, 1, 480, 640}, "YX", DType::u16, "a"},
        SampleCase{"tiff/small_HE_levels.tiff", {1, 1, 1, 250, 300}, "YXS", DType::u8, "a"},
        SampleCase{"tiff/small_vectra.qptiff", {1, 1, 1, 1440, 1920}, "IYX", DType::u8, "a[0]"}),
    [](const auto& info) {
        // The stem drops the folder and the last extension: "ometiff/4D-series.ome.tiff" becomes
        // "4D-series.ome", and the loop then makes it "4D_series_ome".
        std::string n = fs::path(info.param.file).stem().string();
        // gtest accepts letters, digits and underscores. The cast is needed because isalnum is
        // undefined for a negative char.
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(TiffSamples, ImageJUnitWrittenAsEscapeMeansMicrometres) {
    LUMENFIELD_REQUIRE_SAMPLE(path, "imagej/BestFocus5D_8bit.tif");
    TiffLoader loader(path.string());
    const MetadataRecord& m = loader.get_metadata();
    // XResolution 50 pixels per \u00B5m, spacing 0.1 \u00B5m.
    EXPECT_EQ(m["spatial_calibration"]["source"], "ImageJ TIFF metadata");
    // The X size is the inverse of the resolution: 1 / 50 = 0.02. It can be given in micrometres
    // only if the unit, stored as escaped text, was recognised.
    EXPECT_NEAR(m["spatial_calibration"]["pixel_size_x_um"].get<double>(), 0.02, 1e-12);
    EXPECT_NEAR(m["spatial_calibration"]["pixel_size_z_um"].get<double>(), 0.1, 1e-12);
    // The unit is shown as the real micro sign in UTF-8 and not as the escape that stands in the
    // file.
    EXPECT_EQ(m["acquisition"]["Z interval"], "0.1 \xc2\xb5m");
}

// JPEG 2000 pages (compression 34712), which libtiff does not decode, read whole as by region.
TEST(TiffLoader, Jpeg2000PageReadsByPlaneAsByRegion) {
    // A build without the decoder fails here with a clear message and does not skip the test
    // unnoticed.
    ASSERT_TRUE(codecs::jpeg2000_available()) << "this build has no JPEG 2000 decoder";
    TempDir dir;
    // 100 rows by 130 columns: with unequal sides an exchange of width and height cannot pass.
    const NdArray image = test::synthetic_rgb(100, 130, 3);
    test::write_tiff_pages(dir / "j2k.tif", {test::jpeg2000_page(image, 34712, 64, "")});
    TiffLoader loader((dir / "j2k.tif").string());
    EXPECT_TRUE(test::same_plane(loader.get_slice(), image));  // lossless codestreams
    // The arguments after the level are x, y, width and height, so the whole page is 130 by 100,
    // while the array's own shape has the rows first.
    EXPECT_TRUE(test::same_plane(loader.read_region(0, 0, 0, 130, 100), image));
    // x = 60 with width 70 covers columns 60 to 129, and y = 50 with height 50 covers rows 50 to
    // 99. The region starts inside the image and ends at its lower right corner, and the expected
    // part is cut from the array with the same limits.
    EXPECT_TRUE(test::same_plane(loader.read_region(0, 60, 50, 70, 50),
                                 image.slice(0, 50, 100).slice(1, 60, 130).contiguous()));
}

// ---- damaged tiles ---------------------------------------------------------------------------

// 64 x 64 grey in 16 x 16 tiles (16 of them), each file with one fault; tile 5 is column 1, row 1.
const char* DAMAGED_TILES_SCRIPT = R"PY(
import os, struct, subprocess, sys
import numpy as np
import tifffile
out = sys.argv[1]
def p(name): return os.path.join(out, name + '.tif')
yy, xx = np.mgrid[0:64, 0:64]
a = ((yy * 3 + xx * 5) % 256).astype(np.uint8)
np.save(os.path.join(out, 'pixels.npy'), a)
tifffile.imwrite(p('raw'), a, metadata=None)
tifffile.imwrite(p('deflate'), a, tile=(16, 16), compression='zlib', metadata=None)
subprocess.run(['tiffcp', '-c', 'lzw', '-t', '-w', '16', '-l', '16', p('raw'), p('lzw')], check=True)
subprocess.run(['tiffcp', '-c', 'jpeg', '-t', '-w', '16', '-l', '16', p('raw'), p('jpeg')], check=True)

def patch(src, dst, fix):
    data = bytearray(open(p(src), 'rb').read())
    with tifffile.TiffFile(p(src)) as f:
        fix(data, f.pages[0].tags)
    open(p(dst), 'wb').write(data)

def halve_tile_5(data, tags):
    t = tags['TileByteCounts']
    size = 2 if t.dtype == 3 else 4
    at = t.valueoffset + 5 * size
    n = struct.unpack('<H' if size == 2 else '<I', data[at:at + size])[0]
    data[at:at + size] = struct.pack('<H' if size == 2 else '<I', n // 2)

def three_offsets(data, tags):
    for name in ('TileOffsets', 'TileByteCounts'):
        data[tags[name].offset + 4:tags[name].offset + 8] = struct.pack('<I', 3)

for name in ('deflate', 'lzw', 'jpeg'):
    patch(name, name + '_tile5_cut', halve_tile_5)
patch('deflate', 'deflate_3_of_16_offsets', three_offsets)
)PY";

// One damaged file and the tile its error has to name.
struct DamagedTileCase {
    const char* file;
    int64_t tile;  // the damaged tile the whole plane stops at
};

// Lets gtest print the file of a failing case.
std::ostream& operator<<(std::ostream& os, const DamagedTileCase& c) { return os << c.file; }

// Each parameter is one file of the script; the same checks run for the three codecs and for the
// file with too few offsets.
class TiffDamagedTiles : public ::testing::TestWithParam<DamagedTileCase> {};

// The whole-plane read (libtiff) and the region read (our tile decoder) both fail on the damaged
// tile, naming level and tile; regions that do not touch it read exactly.
TEST_P(TiffDamagedTiles, AnErrorNamingLevelAndTileOnEveryPath) {
    const DamagedTileCase& c = GetParam();
    const fs::path dir = test::cached_python_fixtures("tiff-damaged-tiles", DAMAGED_TILES_SCRIPT);
    ASSERT_FALSE(dir.empty());
    const NdArray pixels = test::load_npy(dir / "pixels.npy");
    // Runs one read and checks the error it throws. The path argument is just a label for the
    // trace, so a failure says which way of reading it came from. An exception of another type is
    // not caught here and fails the test.
    auto expect_damaged = [&](const std::function<void()>& read, int64_t tile, const char* path) {
        SCOPED_TRACE(path);
        try {
            read();
            // Reached when the read returns normally: filling the damaged tile with some value and
            // going on would be an error too.
            ADD_FAILURE() << "a damaged tile read as good pixels";
        } catch (const DamagedTileError& e) {
            EXPECT_EQ(e.level(), 0);
            EXPECT_EQ(e.tile(), tile);
            // 64 pixels in tiles of 16 make 4 tiles per row, so tile 5 is at column 5 % 4 = 1 and
            // row 5 / 4 = 1, and tile 3 at column 3 and row 0.
            EXPECT_EQ(e.column(), tile % 4);
            EXPECT_EQ(e.row(), tile / 4);
            // The message may go on after its first line. If it has no newline, find gives npos
            // and substr returns the whole text.
            const std::string first_line = std::string(e.what()).substr(0, std::string(e.what()).find('\n'));
            EXPECT_EQ(first_line.rfind("Tile " + std::to_string(tile) + " of level 0 is damaged: ", 0), 0u) << e.what();
            EXPECT_EQ(std::string(e.what()).find("Decode"), std::string::npos) << e.what();  // no libtiff function names
        }
    };
    {
        TiffLoader loader((dir / c.file).string());
        // Both calls use one loader, so load_image also has to report the damage after a plane
        // read has already failed on it.
        expect_damaged([&] { loader.get_slice(); }, c.tile, "whole plane");
        expect_damaged([&] { loader.load_image(); }, c.tile, "whole image");
    }
    // The region reads get a loader of their own, which has not yet failed on a whole-plane read.
    TiffLoader loader((dir / c.file).string());
    // The region is exactly tile 5. This holds for the file with 3 offsets as well, since its
    // tiles 3 to 15 have none and tile 5 is one of them.
    expect_damaged([&] { loader.read_region(0, 16, 16, 16, 16); }, 5, "region of tile 5");
    // Turns the tile number back into pixels: tile 3 is at x = 48, y = 0. Where the tile is 5 this
    // repeats the read before it, so a damaged tile must fail the second time as well.
    expect_damaged([&] { loader.read_region(0, c.tile % 4 * 16, c.tile / 4 * 16, 16, 16); }, c.tile, "its region");
    // Limited to the files with one damaged tile. In the other file 13 tiles are missing, and the
    // test does not fix which of them a region over the whole plane reports.
    if (c.tile == 5) expect_damaged([&] { loader.read_region(0, 0, 0, 64, 64); }, 5, "region of the whole plane");
    // JPEG changes pixel values, so its undamaged tiles can be asked to read without an error but
    // not to equal the original.
    if (std::string(c.file).find("jpeg") == std::string::npos) {
        const Plane first = loader.read_region(0, 0, 0, 48, 16);  // tiles 0, 1, 2
        // The region is 48 wide and 16 high, hence rows 0 to 15 and columns 0 to 47 of the
        // reference. These three tiles are the ones that still have offsets in the file with 3 of
        // 16.
        EXPECT_TRUE(test::same_plane(first, pixels.slice(0, 0, 16).slice(1, 0, 48).contiguous()));
    } else {
        EXPECT_NO_THROW(loader.read_region(0, 0, 0, 48, 16));
    }
}

// The whole-plane read stops at the first damaged tile: number 5 where its byte count was halved,
// and number 3 where the tables were cut to the entries 0, 1 and 2.
INSTANTIATE_TEST_SUITE_P(Crafted, TiffDamagedTiles,
                         ::testing::Values(DamagedTileCase{"deflate_tile5_cut.tif", 5},
                                           DamagedTileCase{"lzw_tile5_cut.tif", 5},
                                           DamagedTileCase{"jpeg_tile5_cut.tif", 5},
                                           DamagedTileCase{"deflate_3_of_16_offsets.tif", 3}),
                         [](const auto& info) { return test::param_name(info.param.file); });

// ---- bad input -------------------------------------------------------------------------------

const std::string NOT_TIFF =
    "TIFF file contents are not valid TIFF data. The file may be corrupted or have the wrong extension.\n\n";

TEST(TiffLoaderErrors, ContentThatIsNotTiff) {
    TempDir dir;
    // The seed is fixed, so the noise is the same in each run and a failure can be repeated.
    std::mt19937 rng(3);
    std::string noise(4096, '\0');
    for (char& ch : noise) ch = static_cast<char>(rng());
    // A TIFF starts with "II" or "MM"; setting the first byte makes sure the noise does not begin
    // like one.
    noise[0] = 'x';
    // Lengths are given where the content has zero bytes. The IFD offset of the fourth case is
    // 0x1000 = 4096 in a file of 8 bytes, and the version of the last is 0x012B = 299, neither 42
    // for classic TIFF nor 43 for BigTIFF.
    const std::pair<const char*, std::string> cases[] = {
        {"empty.tif", ""},
        {"noise.tif", noise},
        {"header_only.tif", std::string("II*\0", 4)},
        {"ifd_beyond_end.tif", std::string("II*\0\x00\x10\x00\x00", 8)},
        {"bad_version.tif", std::string("II\x2b\x01\x08\0\0\0", 8) + std::string(64, '\0')},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        test::write_bytes(dir / name, bytes);
        // Making the loader does not fail even for these files; the first question about the
        // content does.
        TiffLoader loader((dir / name).string());
        EXPECT_THROW_PREFIX(loader.get_dimensions(), CorruptedFileError, NOT_TIFF);
        // Asked after get_dimensions has already failed, so the loader must give the same error
        // again and not answer from a half-opened state.
        EXPECT_THROW_PREFIX(loader.get_metadata(), CorruptedFileError, NOT_TIFF);
    }
}

TEST(TiffLoaderErrors, TruncatedFiles) {
    const fs::path dir = fixtures();
    ASSERT_FALSE(dir.empty());
    // One compressed and one uncompressed file, since the two can fail in different ways when
    // their pixel data is cut off.
    const std::string full = test::read_bytes(dir / "deflate.tif");
    const std::string raw = test::read_bytes(dir / "bigtiff.tif");
    TempDir tmp;
    // Cut inside the header or the first directory: not TIFF data.
    test::write_bytes(tmp / "cut_header.tif", full.substr(0, 6));
    // 20 bytes hold the 8-byte header but just the beginning of the first directory.
    test::write_bytes(tmp / "cut_ifd.tif", full.substr(0, 20));
    for (const char* name : {"cut_header.tif", "cut_ifd.tif"}) {
        TiffLoader loader((tmp / name).string());
        EXPECT_THROW_PREFIX(loader.get_dimensions(), CorruptedFileError, NOT_TIFF);
    }
    // Cut inside the pixel data: the header still reads; the missing planes fail to read.
    for (const auto& [name, bytes] : {std::pair{"cut_data.tif", full.substr(0, full.size() / 2)},
                                      std::pair{"cut_raw.tif", raw.substr(0, raw.size() / 2)}}) {
        SCOPED_TRACE(name);
        test::write_bytes(tmp / name, bytes);
        TiffLoader loader((tmp / name).string());
        // The focus count is taken from the loader and not assumed to be 5, because directories
        // may be lost with the cut. Y comes from the first page, which survives, and stays 40.
        const Dimensions d = loader.get_dimensions();
        EXPECT_EQ(d.y, 40);
        // Describing the first plane needs the directory and not the pixels, so it has to work on
        // the cut file.
        EXPECT_NO_THROW(loader.get_slice_info(0, 0, 0));
        // Strips cut off are damaged strips of level 0; a plane read whole from the file fails as such.
        for (const auto& read : std::vector<std::function<void()>>{[&] { loader.get_slice(0, d.z - 1, 0); },
                                                                    [&] { loader.load_image(); }}) {
            // Two outcomes are accepted: an error that names the strip, or the general read error
            // with its fixed beginning. The handlers are tried in order, so the more specific one
            // comes first. A read that returns normally reaches ADD_FAILURE.
            try {
                read();
                ADD_FAILURE() << "no error";
            } catch (const DamagedTileError& e) {
                EXPECT_EQ(std::string(e.what()).rfind("Strip ", 0), 0u) << e.what();
                EXPECT_NE(std::string(e.what()).find("(the file may be truncated)"), std::string::npos) << e.what();
            } catch (const ImageLoadError& e) {
                EXPECT_EQ(std::string(e.what()).rfind("Failed to read TIFF image data: ", 0), 0u) << e.what();
            }
        }
    }
}

TEST(TiffLoaderErrors, CorruptPageDoesNotSpoilTheOthers) {
    const fs::path dir = fixtures();
    ASSERT_FALSE(dir.empty());
    // Overwrite the compressed data of the last page with noise: only that plane fails, whether
    // its strips are decoded on one thread or tiles on several.
    for (const char* name : {"deflate.tif", "deflate_large.tif"}) {
        SCOPED_TRACE(name);
        std::string bytes = test::read_bytes(dir / name);
        TempDir tmp;
        // An undamaged copy, opened through TiffFile to find out where the last page's data lies
        // before the bytes in memory are changed.
        test::write_bytes(tmp / "ok.tif", bytes);
        TiffFile probe((tmp / "ok.tif").string());
        const auto& s = probe.series().front();
        // The series lists its pages by their index in the file, and the offsets and byte counts
        // are asked for by that index.
        const auto last = static_cast<std::size_t>(s.pages.back());
        const auto offsets = probe.strile_offsets(last);
        const auto counts = probe.strile_byte_counts(last);
        // Overwrites each strip or tile in place with the same length, so the directories stay
        // valid and just the compressed data is bad. The first byte is 0xA5, whose low four bits
        // are 5, while a zlib stream needs 8 there, so decoding fails at once.
        for (std::size_t i = 0; i < offsets.size(); ++i)
            for (uint64_t k = 0; k < counts[i]; ++k) bytes[offsets[i] + k] = static_cast<char>(0xA5 ^ k);
        test::write_bytes(tmp / "bad.tif", bytes);
        TiffLoader loader((tmp / "bad.tif").string());
        // 4 for deflate.tif with its five planes and 1 for deflate_large.tif with its two.
        const int64_t z_last = loader.get_dimensions().z - 1;
        EXPECT_NO_THROW(loader.get_slice(0, 0, 0));
        std::string err;
        // The read runs inside the capture, so libtiff's own output would be seen. If nothing is
        // thrown, err stays empty and the search below fails.
        const std::string printed = test::capture_stderr([&] {
            try {
                loader.get_slice(0, z_last, 0);
            } catch (const DamagedTileError& e) {
                err = e.what();
            }
        });
        // The search starts after the number because one file reports a strip and the other a
        // tile. The newline at the end of the phrase shows that no libtiff text follows on that
        // line.
        EXPECT_NE(err.find(" of level 0 is damaged: its compressed data cannot be decoded\n"), std::string::npos) << err;
        EXPECT_EQ(printed, "") << "libtiff must not print";
        // Uses the loader that has just failed, so the error must not leave it unable to read a
        // good plane.
        EXPECT_NO_THROW(loader.get_slice(0, z_last - 1, 0));
    }
}

TEST(TiffLoaderErrors, RoutingRefusals) {
    TempDir dir;
    // A directory with a TIFF extension passes a check of the name alone, so it takes a look at
    // the path itself to refuse it.
    fs::create_directory(dir / "x.tif");
    // The error type is that of a missing file although the path exists; the message says what is
    // wrong with it.
    EXPECT_THROW_MSG(create_loader((dir / "x.tif").string()), FileNotFoundError,
                     "Path is not a file: " + (dir / "x.tif").string());
    test::write_bytes(dir / "x.tif.bak", "II*\0");
    // The last extension decides, not the ".tif" before it and not the content, which starts like
    // a TIFF.
    EXPECT_THROW_PREFIX(create_loader((dir / "x.tif.bak").string()), UnsupportedFormatError,
                        "Unsupported file format: .bak\n");
    ImageLoader image((dir / "x.tif").string());
    // The same refusal through ImageLoader arrives as an ImageLoadError, with the original message
    // after its own prefix.
    EXPECT_THROW_PREFIX(image.load(), ImageLoadError, "Failed to load image: Path is not a file: ");
}

TEST(TiffLoaderErrors, IndexOutOfRange) {
    const fs::path dir = fixtures();
    ASSERT_FALSE(dir.empty());
    TiffLoader loader((dir / "imagej.tif").string());
    // The file has 2 times, 3 focus planes and 4 channels. The first two calls use the smallest
    // index that is too large, the third the largest that is too small; the range in the message
    // includes both ends.
    EXPECT_THROW_MSG(loader.get_slice(2, 0, 0), std::invalid_argument, "Time index 2 out of range [0, 1]");
    EXPECT_THROW_MSG(loader.get_slice(0, 3, 0), std::invalid_argument, "Z index 3 out of range [0, 2]");
    EXPECT_THROW_MSG(loader.get_slice(0, 0, -1), std::invalid_argument, "Channel index -1 out of range [0, 3]");
    // The plane description falls back to the first page rather than failing.
    const SliceInfo info = loader.get_slice_info(9, 9, 9);
    EXPECT_EQ(info.shape, (Shape{40, 50}));
    EXPECT_EQ(info.dtype, DType::u16);
}

TEST(TiffLoader, ProgressAndCloseAndReopen) {
    const fs::path dir = fixtures();
    ASSERT_FALSE(dir.empty());
    TiffLoader loader((dir / "ome_zcyx.ome.tif").string());
    std::vector<std::pair<int, std::string>> steps;
    // The callback has to be set before the first question about the file, because that question
    // opens it and reports the steps.
    loader.set_progress_callback([&](int p, const std::string& m) { steps.emplace_back(p, m); });
    const Dimensions d = loader.get_dimensions();
    // Further steps may follow, so just the lower bound is asserted; the two lookups below need
    // it.
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[0], (std::pair<int, std::string>{10, "Opening TIFF file..."}));
    EXPECT_EQ(steps[1], (std::pair<int, std::string>{25, "TIFF file opened"}));
    // A copy, because a plane read from an uncompressed file can be a view of the mapping, and
    // this one is still needed after close().
    const Plane before = loader.get_slice(0, 1, 2).copy();
    loader.close();
    // After close() the loader reports nothing of the old file: no axes and an empty shape.
    EXPECT_EQ(loader.axes(), "");
    EXPECT_TRUE(loader.shape().empty());
    // A question after close() opens the file again without further ado and must give the same
    // dimensions and, below, the same pixels.
    EXPECT_EQ(loader.get_dimensions(), d);
    EXPECT_TRUE(test::same_plane(loader.get_slice(0, 1, 2), before));
}

}  // namespace
}  // namespace lumenfield
