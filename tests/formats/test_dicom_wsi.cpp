// The DICOM whole-slide reader and DicomLoader's whole-slide path: folder scan, levels, tile
// placement (TILED_FULL, TILED_SPARSE, missing tiles), fluorescence channels, compressed tiles,
// level choice, the memory fallback, the "DICOM WSI" record, and the sample slides.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "core/errors.h"
#include "core/memory_detector.h"
#include "core/plane_buffers.h"
#include "formats/dicom/dicom_frames.h"
#include "formats/dicom/dicom_loader.h"
#include "formats/dicom/dicom_wsi.h"
#include "fixtures/dicom_fixtures.h"
#include "fixtures/peak_memory.h"
#include "fixtures/test_support.h"
#include "fixtures/tiff_fixtures.h"

namespace lumenfield {
namespace {

using test::TempDir;
namespace fs = std::filesystem;
using dicom::DicomWsiSlide;

// The script uses np, os, pydicom, OUT, new_ds, save, dump, seq, item and WSI without defining
// them, so they must be in scope when it runs. Total size and tile grid come from the whole image,
// while keep and drop only remove frames, which is how tiles go missing. For 100 x 100 in tiles of
// 32 the grid is 4 x 4, and keep=13 loses the last three tiles of the bottom row. Edge tiles are
// padded with zeros. Each dump holds the full picture, so tests must blank lost tiles themselves.
const char* const FIXTURES = R"PY(
def level_rgb(w, h, scale=1):
    y, x = np.mgrid[0:h, 0:w]
    return np.stack([(x * scale) % 256, (y * scale) % 256, (x * 7 + y * 13) % 256], -1).astype(np.uint8)

def level_grey(w, h, k):
    y, x = np.mgrid[0:h, 0:w]
    return ((x * 11 + y * 17 + k * 1000) % 65536).astype(np.uint16)

def tiles(img, tile):
    h, w = img.shape[:2]
    out = []
    for r in range(-(-h // tile)):
        for c in range(-(-w // tile)):
            t = np.zeros((tile, tile) + img.shape[2:], img.dtype)
            part = img[r * tile:(r + 1) * tile, c * tile:(c + 1) * tile]
            t[:part.shape[0], :part.shape[1]] = part
            out.append(((r, c), t))
    return out

def wsi(folder, name, channels, tile, series, flavour='VOLUME', organisation='TILED_FULL', spacing_mm=None,
        paths=None, keep=None, drop=(), shuffle=False):
    # channels: one RGB image, or a list of grey images (one per optical path)
    os.makedirs(os.path.join(OUT, folder), exist_ok=True)
    rgb = not isinstance(channels, list)
    planes = [channels] if rgb else channels
    paths = paths or [str(i + 1) for i in range(len(planes))]
    h, w = planes[0].shape[:2]
    frames, positions = [], []
    for p, img in enumerate(planes):
        for (r, c), t in tiles(img, tile):
            if (r, c) in drop:
                continue
            frames.append(t)
            positions.append((r, c, paths[p]))
    if shuffle:
        order = list(range(len(frames)))[::-1]
        frames = [frames[i] for i in order]
        positions = [positions[i] for i in order]
    if keep is not None:
        frames, positions = frames[:keep], positions[:keep]
    ds = new_ds(tile, tile, frames=len(frames), spp=3 if rgb else 1, bits=8 if rgb else 16, sop_class=WSI)
    if len(frames) == 1:
        ds.NumberOfFrames = 1
    ds.SeriesInstanceUID = series
    ds.Modality = 'SM'
    ds.ImageType = ['ORIGINAL', 'PRIMARY', flavour, 'NONE']
    ds.TotalPixelMatrixColumns = w
    ds.TotalPixelMatrixRows = h
    ds.TotalPixelMatrixFocalPlanes = 1
    ds.NumberOfOpticalPaths = len(paths)
    ds.DimensionOrganizationType = organisation
    ds.OpticalPathSequence = seq(*[item(OpticalPathIdentifier=p,
        IlluminationTypeCodeSequence=seq(item(CodeValue='111744', CodingSchemeDesignator='DCM',
                                              CodeMeaning='Brightfield illumination')))
        for p in paths])
    if spacing_mm:
        ds.SharedFunctionalGroupsSequence = seq(item(PixelMeasuresSequence=seq(item(
            PixelSpacing=[spacing_mm, spacing_mm]))))
    if organisation == 'TILED_SPARSE':
        ds.PerFrameFunctionalGroupsSequence = seq(*[item(
            PlanePositionSlideSequence=seq(item(ColumnPositionInTotalImagePixelMatrix=c * tile + 1,
                                                RowPositionInTotalImagePixelMatrix=r * tile + 1,
                                                ZOffsetInSlideCoordinateSystem='0')),
            OpticalPathIdentificationSequence=seq(item(OpticalPathIdentifier=p)))
            for (r, c, p) in positions])
    return save(ds, np.stack(frames), os.path.join(folder, name))

S1, S2 = generate_uid(), generate_uid()
l0, l1 = level_rgb(200, 150), level_rgb(100, 75, 2)
dump(l0, 'rgb_level0.raw')
dump(l1, 'rgb_level1.raw')
wsi('rgb', 'level0.dcm', l0, 64, S1, spacing_mm='0.0005')
wsi('rgb', 'level1.dcm', l1, 64, S1, spacing_mm='0.001')
wsi('rgb', 'label.dcm', level_rgb(30, 20), 32, S1, flavour='LABEL')
wsi('rgb', 'other_series.dcm', level_rgb(300, 300), 64, S2)
with open(os.path.join(OUT, 'rgb', 'notes.txt'), 'w') as f:
    f.write('not an image')
with open(os.path.join(OUT, 'rgb', 'junk.dcm'), 'wb') as f:
    f.write(b'\0' * 128 + b'DICM' + b'\x02\x00\x10\x00UI\xff\xff')

sp = level_rgb(130, 70)
dump(sp, 'sparse_full.raw')
wsi('sparse', 'level0.dcm', sp, 32, generate_uid(), organisation='TILED_SPARSE', drop=[(0, 1), (2, 4)], shuffle=True)

mi = level_rgb(100, 100)
dump(mi, 'missing_full.raw')
wsi('missing', 'level0.dcm', mi, 32, generate_uid(), keep=13)

S3 = generate_uid()
g0 = [level_grey(96, 80, k) for k in range(2)]
g1 = [level_grey(48, 40, k + 5) for k in range(2)]
dump(np.stack(g0), 'fluo_level0.raw')
wsi('fluo', 'a.dcm', g0, 32, S3, paths=['DAPI', 'FITC'], spacing_mm='0.00025')
wsi('fluo', 'b.dcm', g1, 32, S3, paths=['DAPI', 'FITC'])

# Levels as large as the planes whose buffers the reader reuses: whole ones, and ones of the same
# sizes with tiles missing (the bottom row of the colour one, the last row of the second grey path).
wsi('big_rgb_full', 'level0.dcm', level_rgb(2048, 1536, 3), 256, generate_uid())
bm = level_rgb(2048, 1536)
dump(bm, 'big_rgb_missing_full.raw')
wsi('big_rgb_missing', 'level0.dcm', bm, 256, generate_uid(), keep=40)
wsi('big_grey_full', 'level0.dcm', [level_grey(1536, 1536, k + 7) for k in range(2)], 256, generate_uid(), paths=['A', 'B'])
gm = [level_grey(1536, 1536, k) for k in range(2)]
dump(np.stack(gm), 'big_grey_missing_full.raw')
wsi('big_grey_missing', 'level0.dcm', gm, 256, generate_uid(), paths=['A', 'B'], keep=66)

# Claims no file holds: 10^11 frames over a level of four tiles, and a grid of about 10^8 tiles.
hf = level_rgb(64, 64)
dump(hf, 'huge_frames.raw')
p = wsi('huge_frames', 'level0.dcm', hf, 32, generate_uid())
ds = pydicom.dcmread(p)
ds.NumberOfFrames = 100000000000
ds.save_as(p, write_like_original=False)
p = wsi('huge_grid', 'level0.dcm', level_rgb(2, 2), 1, generate_uid())
ds = pydicom.dcmread(p)
ds.TotalPixelMatrixColumns, ds.TotalPixelMatrixRows = 10000, 9999
ds.save_as(p, write_like_original=False)
)PY";

// Decodes a TILED_FULL instance with pydicom and stitches its planes (one per optical path).
// `ybr`: pydicom leaves JPEG YCbCr values as they are; convert them to RGB.
std::string stitch_script(const std::string& in, const std::string& out, bool ybr = false) {
    // The double negation is ceiling division: 200 columns in tiles of 64 give -(-200 // 64) = 4
    // tiles across. pydicom returns a single frame without a frame axis, so a[None] adds one and
    // the indexing below works for one frame as for many. Each plane is pasted at full tile size,
    // then cut to H x W to drop the padding. The integer division in the plane loop counts
    // complete planes only, so this suits instances in which no tile is missing.
    return "import pydicom, numpy as np, warnings\nwarnings.simplefilter('ignore')\n"
           "from pydicom.pixel_data_handlers.util import convert_color_space\n"
           "ds = pydicom.dcmread('" + in + "')\n"
           "a = ds.pixel_array\n" +
           std::string(ybr ? "a = convert_color_space(a, 'YBR_FULL', 'RGB', per_frame=True)\n" : "") +
           "n = int(getattr(ds, 'NumberOfFrames', 1) or 1)\n"
           "a = a if n > 1 else a[None]\n"
           "tw, th = ds.Columns, ds.Rows\n"
           "W, H = ds.TotalPixelMatrixColumns, ds.TotalPixelMatrixRows\n"
           "across, down = -(-W // tw), -(-H // th)\n"
           "planes = []\n"
           "for p in range(n // (across * down)):\n"
           "    img = np.zeros((down * th, across * tw) + a.shape[3:], a.dtype)\n"
           "    for k in range(across * down):\n"
           "        r, c = divmod(k, across)\n"
           "        img[r * th:(r + 1) * th, c * tw:(c + 1) * tw] = a[p * across * down + k]\n"
           "    planes.append(img[:H, :W])\n"
           "open('" + out + "', 'wb').write(np.ascontiguousarray(np.stack(planes)).tobytes())\n";
}

// Compares pixels regardless of how the array is laid out: a crop or slice may have gaps between
// rows, so it is made contiguous before its bytes are taken in row order.
std::vector<unsigned char> bytes_of(const NdArray& a) {
    const NdArray c = a.contiguous();
    const auto b = c.bytes();
    // Two pointers cannot form a list of unsigned char, so the braces pick the range constructor.
    // The bytes are copied out here because b points into c, which ends with this function.
    return {reinterpret_cast<const unsigned char*>(b.data()), reinterpret_cast<const unsigned char*>(b.data()) + b.size()};
}

int worst_difference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    // A size mismatch returns a value far above every tolerance used here, so the caller's check
    // fails and the loop never reads past the shorter vector.
    if (a.size() != b.size()) return 1 << 30;
    int worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// Crop of an RGB image held as raw bytes.
std::vector<unsigned char> crop_rgb(const std::vector<unsigned char>& img, int64_t w, int64_t x, int64_t y,
                                    int64_t cw, int64_t ch) {
    std::vector<unsigned char> out;
    // The box must lie inside the image, since nothing here checks it. w is the width of the full
    // image, not of the crop. For w = 200, x = 50, y = 40 the first row starts at byte (40 * 200 +
    // 50) * 3 = 24150.
    for (int64_t r = y; r < y + ch; ++r)
        out.insert(out.end(), img.begin() + (r * w + x) * 3, img.begin() + (r * w + x + cw) * 3);
    return out;
}

// The fixture folder is shared by all tests of the suite, so the Python script and the converter
// run once. Tests may add folders of their own but must leave the existing ones as they are: one
// more DICOM file beside the levels could change what a folder scan finds.
class DicomWsiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A pointer rather than a static object, so that the folder is created and deleted with
        // the suite and not at program start and exit.
        _dir = new TempDir();
        test::write_dicom_fixtures(_dir->path(), FIXTURES);
        // The same slide with JPEG 2000 and with lossy JPEG tiles.
        for (const auto& [folder, option] : {std::pair<std::string, std::string>{"rgb_j2k", "--j2k"},
                                             {"rgb_jpeg", "--jpeg --lossy -q 95"}}) {
            // The target folder must exist before the converter writes into it. Conversion may
            // yield no file, and nothing fails here if so: tests that need the compressed slides
            // look for the files first.
            fs::create_directories(_dir->path() / folder);
            for (const char* name : {"level0.dcm", "level1.dcm", "label.dcm"})
                test::gdcm_convert(_dir->path() / "rgb" / name, _dir->path() / folder / name, option);
        }
    }
    static void TearDownTestSuite() {
        delete _dir;
        // With the pointer back at null, a repeated run of the suite starts from the same state as
        // the first.
        _dir = nullptr;
    }
    // Usable only between SetUpTestSuite and TearDownTestSuite, since it dereferences the shared
    // folder.
    static fs::path path(const std::string& name) { return _dir->path() / name; }
    static std::string file(const std::string& name) { return path(name).string(); }
    static TempDir* _dir;
};
TempDir* DicomWsiTest::_dir = nullptr;

TEST_F(DicomWsiTest, FolderBecomesOneSlideWithLevelsLargestFirstAndNoLabel) {
    // Opening a lower level still finds the whole series; the other series, the label, a text
    // file and a damaged file are left out.
    const auto slide = DicomWsiSlide::open(file("rgb/level1.dcm"));
    // Fatal, because level(1) is read below. other_series.dcm is 300 x 300, larger than level 0,
    // so letting it in would change both this count and the size found at level 0.
    ASSERT_EQ(slide->level_count(), 2);
    EXPECT_EQ(slide->level(0).width, 200);
    EXPECT_EQ(slide->level(0).height, 150);
    EXPECT_EQ(slide->level(1).width, 100);
    EXPECT_EQ(slide->level(1).height, 75);
    // The label shares the series of the levels, so the series alone cannot keep it out of the
    // pyramid. It is told apart by the LABEL flavour in its ImageType and listed here instead.
    EXPECT_EQ(slide->associated_images(), (std::vector<std::string>{"LABEL"}));
    EXPECT_TRUE(slide->colour());
    EXPECT_EQ(slide->channel_count(), 1);
}

TEST_F(DicomWsiTest, RegionsStitchTilesAndCropTheEdges) {
    const auto slide = DicomWsiSlide::open(file("rgb/level0.dcm"));
    const auto l0 = test::read_dump(path("rgb_level0.raw"));
    // 200 x 150 in tiles of 64 gives 4 x 3 tiles. The last column holds 8 real pixel columns and
    // the last row 22 real pixel rows; the zero padding beyond them must not show up in the
    // result.
    const NdArray whole = slide->read_region(0, 0, 0, 200, 150, 4);
    EXPECT_EQ(whole.shape(), (Shape{150, 200, 3}));
    EXPECT_EQ(bytes_of(whole), l0);
    // This box covers x 50 to 139 and y 40 to 109, so it crosses the tile edges at x = 64, x = 128
    // and y = 64. It touches six tiles and contains none of them whole, so each one has to be
    // cropped.
    const NdArray part = slide->read_region(50, 40, 0, 90, 70, 2);
    EXPECT_EQ(bytes_of(part), crop_rgb(l0, 200, 50, 40, 90, 70));
    // 150 + 60 = 210 is past the width of 200. The reader refuses such a box instead of shortening
    // it.
    EXPECT_THROW(slide->read_region(150, 0, 0, 60, 10, 1), std::out_of_range);
}

TEST_F(DicomWsiTest, ThumbnailTakesTheLargestLevelThatFitsOrSamplesTheSmallest) {
    const auto slide = DicomWsiSlide::open(file("rgb/level0.dcm"));
    const auto l1 = test::read_dump(path("rgb_level1.raw"));
    // Level 0 is too large for 120 x 100, while level 1 at 100 x 75 fits and is returned unscaled.
    EXPECT_EQ(bytes_of(slide->read_thumbnail(120, 100, 2)), l1);
    // No level fits 40 x 40, so the smallest one is sampled. Step 2 would give 50 x 38, still too
    // wide; step 3 gives 34 x 25, both sides rounded up.
    const NdArray small = slide->read_thumbnail(40, 40, 2);  // level 1 every third pixel
    ASSERT_EQ(small.shape(), (Shape{25, 34, 3}));
    // Output pixel (x, y) must equal level 1 pixel (3x, 3y). The last one, x = 33 and y = 24,
    // comes from (99, 72), still inside 100 x 75. Exact equality rules out averaging.
    for (int64_t y = 0; y < 25; ++y)
        for (int64_t x = 0; x < 34; ++x)
            for (int64_t s = 0; s < 3; ++s)
                ASSERT_EQ(small.at<uint8_t>({y, x, s}), l1[static_cast<std::size_t>(((y * 3) * 100 + x * 3) * 3 + s)]);
}

TEST_F(DicomWsiTest, SparseTilesArePlacedByPositionAndMissingOnesAreWhite) {
    // The sparse slide stores its frames in reverse order with explicit positions, so reading them
    // in file order would scramble it. The missing slide has no positions: its place in the grid
    // follows from the frame number, and the list simply ends early.
    for (const char* folder : {"sparse", "missing"}) {
        const auto slide = DicomWsiSlide::open(file(std::string(folder) + "/level0.dcm"));
        const auto info = slide->level(0);
        auto expected = test::read_dump(path(std::string(folder) + "_full.raw"));
        // Blank out the tiles that are not in the file.
        std::vector<std::pair<int64_t, int64_t>> gone = std::string(folder) == "sparse"
                                                            ? std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {2, 4}}
                                                            : std::vector<std::pair<int64_t, int64_t>>{{3, 1}, {3, 2}, {3, 3}};
        // The tile is clipped to the level because edge tiles reach past it. Sparse tile (2, 4)
        // starts at x = 128, y = 64 in a 130 x 70 level, so only 2 x 6 of its pixels are blanked.
        for (const auto& [r, c] : gone)
            for (int64_t y = r * 32; y < std::min<int64_t>((r + 1) * 32, info.height); ++y)
                for (int64_t x = c * 32; x < std::min<int64_t>((c + 1) * 32, info.width); ++x)
                    for (int s = 0; s < 3; ++s) expected[static_cast<std::size_t>((y * info.width + x) * 3 + s)] = 255;
        EXPECT_EQ(bytes_of(slide->read_region(0, 0, 0, info.width, info.height, 3)), expected) << folder;
    }
}

TEST_F(DicomWsiTest, MissingTilesShowTheBackgroundInAReusedPlaneBuffer) {
    // A level read after another of the same size gets that level's buffer back; where tiles are
    // missing it shows the background (white, or zero for grey), not the level read before.
    struct Case {
        const char* full;
        const char* missing;
        int64_t channels, width, height;
    };
    // Both slides of a pair have the same level size and channel count, which is what lets the
    // second read take over the buffer of the first.
    for (const Case& c : {Case{"big_rgb_full", "big_rgb_missing", 1, 2048, 1536},
                          Case{"big_grey_full", "big_grey_missing", 2, 1536, 1536}}) {
        SCOPED_TRACE(c.missing);
        // Starts with no idle buffers, so that the check below can only be met by the read in the
        // next block.
        release_idle_plane_buffers();
        {
            // The block ends the slide, and the returned array dies with its own statement.
            // Nothing then holds the plane, and its buffer can go idle.
            const auto slide = DicomWsiSlide::open(file(std::string(c.full) + "/level0.dcm"));
            (void)slide->read_region(0, 0, 0, c.width, c.height, 2);
        }
        // Guards the test itself: without an idle buffer the second read would get fresh memory,
        // and stale pixels could not be caught.
        EXPECT_GT(idle_plane_buffer_bytes(), 0u);
        auto expected = test::read_dump(path(std::string(c.missing) + "_full.raw"));
        // The last tile row of the last channel is not in the file.
        const bool colour = std::string(c.full) == "big_rgb_full";
        // Three bytes per colour pixel, two per 16-bit grey pixel: 2048 * 3 = 6144 bytes in a
        // colour row and 1536 * 2 = 3072 in a grey one.
        const std::size_t row_bytes = static_cast<std::size_t>(c.width) * (colour ? 3 : 2);
        // The colour grid is 8 x 6 = 48 tiles with 40 kept, the grey one 6 x 6 per channel, 72 in
        // all, with 66 kept. Either way one full tile row of 256 pixel rows is lost at the very
        // end of the dump: 1572864 bytes for colour, 786432 for grey.
        const std::size_t gone_from = expected.size() - 256 * row_bytes;
        std::fill(expected.begin() + static_cast<std::ptrdiff_t>(gone_from), expected.end(), colour ? 255 : 0);
        const auto slide = DicomWsiSlide::open(file(std::string(c.missing) + "/level0.dcm"));
        // For grey the region holds both channels one after the other, in the same order as the
        // stacked dump.
        EXPECT_EQ(bytes_of(slide->read_region(0, 0, 0, c.width, c.height, 2)), expected);
    }
    // Leaves no idle planes behind for tests that run later in the same process and measure
    // memory.
    release_idle_plane_buffers();
}

TEST_F(DicomWsiTest, CompressedTilesDecodeInParallel) {
    const auto l0 = test::read_dump(path("rgb_level0.raw"));
    // One of the two formats is enough to run the test; the missing tool is reported only when
    // both slides are absent.
    if (!fs::exists(path("rgb_j2k/level0.dcm")) && !fs::exists(path("rgb_jpeg/level0.dcm")))
        LUMENFIELD_MISSING_PEER("gdcmconv could not write the compressed slides");
    if (fs::exists(path("rgb_j2k/level0.dcm"))) {
        DicomLoader loader(file("rgb_j2k/level0.dcm"));
        // The JPEG 2000 slide was converted without the lossy option, so its pixels must match the
        // source byte for byte.
        EXPECT_EQ(bytes_of(loader.get_slice()), l0);
    }
    if (fs::exists(path("rgb_jpeg/level0.dcm"))) {
        // Lossy: close to the source on average.
        DicomLoader loader(file("rgb_jpeg/level0.dcm"));
        const auto got = bytes_of(loader.get_slice());
        // Must be fatal, since the loop below indexes l0 with the length of the decoded image.
        ASSERT_EQ(got.size(), l0.size());
        double sum = 0;
        for (std::size_t i = 0; i < got.size(); ++i) sum += std::abs(int(got[i]) - int(l0[i]));
        EXPECT_LT(sum / static_cast<double>(got.size()), 6.0);
    }
}

// JPEG tiles that lie whole inside the region are decoded in their place in the plane, the others
// through a tile of their own: either way the pixels are those of each tile decoded alone.
TEST_F(DicomWsiTest, JpegTilesDecodedInPlaceMatchTilesDecodedAlone) {
    if (!fs::exists(path("rgb_jpeg/level0.dcm"))) LUMENFIELD_MISSING_PEER("gdcmconv could not write the JPEG slide");
    const auto dcm = dicom::DicomFile::open(file("rgb_jpeg/level0.dcm"));
    const auto geometry = dicom::FrameGeometry::from(*dcm, dcm->dataset());
    // NumberOfFrames may be absent from a single-frame file, hence the fallback to 1.
    const dicom::FrameIndex index(dcm, geometry, dcm->dataset().integer(dicom::tags::NumberOfFrames).value_or(1));
    // TILED_FULL: 200 x 150 in 64 x 64 tiles, row by row.
    const int64_t W = 200, H = 150, T = 64, across = 4;
    // 4 tiles across and 3 down. The placement below derives row and column from the frame number,
    // so it holds only for a complete grid stored row by row.
    ASSERT_EQ(index.available(), 12);
    std::vector<unsigned char> alone(static_cast<std::size_t>(W * H * 3));
    for (int64_t k = 0; k < index.available(); ++k) {
        const NdArray tile = index.decode(k);
        // Frame 5, for example, is column 1, row 1, and starts at (64, 64).
        const int64_t x0 = k % across * T, y0 = k / across * T;
        // Rows below the image are skipped, and the copied width is cut at the right edge: for the
        // last column, x0 = 192, only 8 of 64 pixels are taken. Without these limits a tile would
        // run into the next image row or past the end of the buffer.
        for (int64_t y = 0; y < T && y0 + y < H; ++y)
            std::memcpy(alone.data() + ((y0 + y) * W + x0) * 3, tile.data() + y * T * 3,
                        static_cast<std::size_t>(std::min(T, W - x0) * 3));
    }
    const auto slide = DicomWsiSlide::open(file("rgb_jpeg/level0.dcm"));
    // The whole level (nine tiles whole inside it), and a box with one tile whole inside it.
    for (const auto& [x, y, w, h] : {std::array<int64_t, 4>{0, 0, W, H}, std::array<int64_t, 4>{30, 20, 150, 110}}) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        // Lossy decoding is compared exactly here, since both sides decode the same JPEG data. The
        // second box covers x 30 to 179 and y 20 to 129, so only the tile at (64, 64) is whole
        // inside it and both decoding routes meet in one region.
        EXPECT_EQ(bytes_of(slide->read_region(x, y, 0, w, h, 2)), crop_rgb(alone, W, x, y, w, h));
    }
}

TEST_F(DicomWsiTest, FluorescencePathsBecomeGreyChannels) {
    // b.dcm is the lower level, 48 x 40, yet the loader presents level 0 of the series, 96 x 80.
    DicomLoader loader(file("fluo/b.dcm"));
    EXPECT_EQ(loader.get_dimensions(), (Dimensions{1, 1, 2, 80, 96}));
    EXPECT_EQ(loader.get_slice_info(0, 0, 1).shape, (Shape{80, 96}));
    EXPECT_EQ(loader.get_slice_info().dtype, DType::u16);
    const auto both = test::read_dump(path("fluo_level0.raw"));
    // The dump holds the two channels one after the other, 96 * 80 * 2 = 15360 bytes each.
    const std::size_t half = both.size() / 2;
    EXPECT_EQ(bytes_of(loader.get_slice(0, 0, 0)), std::vector<unsigned char>(both.begin(), both.begin() + half));
    EXPECT_EQ(bytes_of(loader.get_slice(0, 0, 1)), std::vector<unsigned char>(both.begin() + half, both.end()));
    EXPECT_THROW_MSG(loader.get_slice(0, 0, 2), std::invalid_argument, "Channel index 2 out of range [0, 1]");
    const auto slide = DicomWsiSlide::open(file("fluo/a.dcm"));
    // Channel names are the optical path identifiers, in the order in which the file lists them.
    EXPECT_EQ(slide->channel_names(), (std::vector<std::string>{"DAPI", "FITC"}));
}

TEST_F(DicomWsiTest, LoaderRegionsEqualTheLevelCropForColourAndGreyChannels) {
    struct Case {
        std::string file;
        int64_t channel;
    };
    for (const Case& c : {Case{"rgb/level0.dcm", 0}, Case{"rgb_jpeg/level0.dcm", 0}, Case{"fluo/b.dcm", 1}}) {
        if (!fs::exists(path(c.file))) continue;  // gdcmconv could not write the JPEG slide
        DicomLoader loader(file(c.file));
        // Without this, a loader reporting no levels would skip the loop and pass.
        ASSERT_GE(loader.get_level_count(), 1) << c.file;
        for (int64_t level = 0; level < loader.get_level_count(); ++level) {
            const Dimensions d = loader.get_level_dimensions(level);
            const NdArray whole = loader.get_level_slice(level, 0, 0, c.channel);
            // The whole level, its last pixel alone, an inner box that need not meet tile edges,
            // and a strip of 9 columns that touches the right and bottom edges. The smallest level
            // used is 48 x 40, so all four stay inside.
            const std::array<std::array<int64_t, 4>, 4> rects = {
                {{0, 0, d.x, d.y}, {d.x - 1, d.y - 1, 1, 1}, {d.x / 3, d.y / 4, d.x / 2, d.y / 2}, {d.x - 9, 3, 9, d.y - 3}}};
            for (const auto& [x, y, w, h] : rects) {
                const NdArray region = loader.read_region(level, x, y, w, h, 0, 0, c.channel);
                // Axis 0 is rows and axis 1 columns, so y is cut first. The strided view is then
                // copied into a plane of its own for the comparison.
                EXPECT_TRUE(test::same_plane(region, whole.slice(0, y, y + h).slice(1, x, x + w).copy()))
                    << c.file << " level " << level << " " << x << "," << y << " " << w << "x" << h;
            }
            // One pixel too wide: at width 200 the box would end at 197 + 4 = 201. The loader
            // reports this as invalid_argument, whereas the slide reader throws out_of_range.
            EXPECT_THROW(loader.read_region(level, d.x - 3, 0, 4, 4, 0, 0, c.channel), std::invalid_argument);
        }
    }
}

TEST_F(DicomWsiTest, WholeSlideRecord) {
    DicomLoader loader(file("rgb/level1.dcm"));
    EXPECT_TRUE(loader.is_whole_slide());
    EXPECT_EQ(loader.get_dimensions(), (Dimensions{1, 1, 1, 150, 200}));
    // Level 0 is small enough for the default limits, so the full resolution is shown even though
    // level 1 was opened.
    EXPECT_EQ(loader.get_recommended_level(), 0);
    const auto& md = loader.get_metadata();
    EXPECT_EQ(md["format"], "DICOM WSI");
    EXPECT_EQ(md["dimensions_str"], "1\u00D71\u00D71\u00D7150\u00D7200");
    EXPECT_EQ(md["pyramid_levels"], 2);
    // Comparing the dumped text also fixes the key order inside each entry, which comparing parsed
    // values might not.
    EXPECT_EQ(md["pyramid_info"].dump(),
              R"([{"index":0,"width":200,"height":150},{"index":1,"width":100,"height":75}])");
    // The calibration is the level shown (level 0), although level 1's file was picked.
    EXPECT_DOUBLE_EQ(md["spatial_calibration"]["pixel_size_x_um"].get<double>(), 0.5);
    EXPECT_EQ(md["spatial_calibration"]["source"], "DICOM SharedFunctionalGroups PixelSpacing");
    EXPECT_EQ(md["acquisition"]["Illumination"], "Brightfield illumination");
    // The record keeps insertion order, so its order can be tested: the whole-slide entries come
    // last, in this sequence.
    std::vector<std::string> keys;
    for (const auto& [k, v] : md.items()) keys.push_back(k);
    EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
              (std::vector<std::string>{"pyramid_levels", "pyramid_info", "spatial_calibration"}));
    const auto levels = loader.get_pyramid_levels();
    // Fatal, because the optional is dereferenced next.
    ASSERT_TRUE(levels.has_value());
    EXPECT_EQ(levels->size(), 2u);
    // Levels on request, for batch users.
    EXPECT_EQ(loader.get_level_count(), 2);
    EXPECT_EQ(bytes_of(loader.get_level_slice(1)), test::read_dump(path("rgb_level1.raw")));
    // Level numbers start at 0, so with two levels 2 is the first invalid one.
    EXPECT_THROW_MSG(loader.get_level_slice(2), std::invalid_argument, "Level 2 out of range [0, 1]");
    EXPECT_EQ(bytes_of(loader.load_image()), test::read_dump(path("rgb_level0.raw")));
}

TEST_F(DicomWsiTest, ClaimsBeyondTheFilesCostOnlyWhatTheFilesHold) {
    // 10^11 frames declared, four stored: the tile map stops at what the pixel data can hold.
    DicomLoader frames(file("huge_frames/level0.dcm"));
    EXPECT_EQ(frames.get_dimensions(), (Dimensions{1, 1, 1, 64, 64}));
    EXPECT_EQ(bytes_of(frames.get_slice()), test::read_dump(path("huge_frames.raw")));

    // A grid of 10^8 one-pixel tiles: opening and the metadata record map no tile.
    test::reset_peak_resident();
    // Read after the reset, so that the difference below covers only what opening this slide adds.
    // The value is optional, and without it the memory check is skipped.
    const auto before = test::peak_resident_bytes();
    DicomLoader grid(file("huge_grid/level0.dcm"));
    EXPECT_EQ(grid.get_dimensions(), (Dimensions{1, 1, 1, 9999, 10000}));
    EXPECT_EQ(grid.get_metadata().at("pyramid_levels"), 1);
    const auto after = test::peak_resident_bytes();
    if (before && after) {
        // The grid has 10000 * 9999 = 99990000 tiles. Even one byte for each would exceed this
        // limit of 67108864 bytes, so a map of the full grid cannot slip through.
        EXPECT_LT(*after - *before, int64_t{64} << 20);
    }
}

TEST(DicomWsiLevelChoice, FirstLevelWithinTheLimitsElseTheLast) {
    const double gb = 1073741824.0;
    const std::vector<std::pair<int64_t, int64_t>> levels{{80000, 60000}, {20000, 15000}, {5000, 3750}, {1250, 938}};
    // A level is charged width * height * 3 * 2.5 bytes. The 20000 x 15000 level needs 2250000000,
    // just over the 2147483648 on offer, so the next one is taken.
    EXPECT_EQ(DicomLoader::choose_wsi_level(levels, 2 * gb), 2);
    // 5000 x 3750 x 3 x 2.5 needs 140625000 bytes.
    EXPECT_EQ(DicomLoader::choose_wsi_level(levels, 140625000.0), 2);
    // One byte short of what level 2 needs moves the choice to level 3. An exact match still
    // counts as fitting, so the limit is inclusive.
    EXPECT_EQ(DicomLoader::choose_wsi_level(levels, 140624999.0), 3);
    EXPECT_EQ(DicomLoader::choose_wsi_level(levels, 1000.0), 3);  // nothing fits: the last
    // Memory is no obstacle here: 7000 x 100 needs only 5250000 bytes. It is passed over for its
    // long side, while 6000 x 6000 is accepted, so there is also a limit on the side length.
    EXPECT_EQ(DicomLoader::choose_wsi_level({{7000, 100}, {6000, 6000}}, 1e12), 1);
    // An empty list yields 0, not -1, so callers must check for levels before using the result as
    // an index.
    EXPECT_EQ(DicomLoader::choose_wsi_level({}, 2 * gb), 0);
}

// With a tiny budget no level qualifies, the last one is chosen, does not fit either, and the
// loader falls back to a thumbnail that does.
TEST_F(DicomWsiTest, OutOfMemoryFallsBackToAThumbnail) {
    // The detector is global state. Resetting it in a destructor covers a failed assertion or an
    // exception too, so later tests do not inherit the tiny budget.
    struct Restore {
        ~Restore() { set_memory_detector(nullptr); }
    } restore;
    // The last argument is 20000 bytes expressed in units of 1073741824. The detector must be in
    // place before the loader is built, because the level is chosen against it.
    set_memory_detector(std::make_shared<MemoryDetector>(0.5, 0.0, 20000.0 / 1073741824.0));
    DicomLoader loader(file("rgb/level0.dcm"));
    // Level 1 is charged 100 * 75 * 7.5 = 56250 bytes, well over 20000. It is chosen only because
    // it is the last.
    EXPECT_EQ(loader.get_recommended_level(), 1);
    // The dimensions still describe the level itself; only the plane returned below is reduced.
    EXPECT_EQ(loader.get_dimensions(), (Dimensions{1, 1, 1, 75, 100}));
    // The pixels of level 1 alone take 100 * 75 * 3 = 22500 bytes, more than the budget, so the
    // full read cannot succeed. With step 2 the height of 75 rounds up to 38.
    const Plane p = loader.get_slice();
    EXPECT_EQ(p.shape(), (Shape{38, 50, 3}));  // level 1 every second pixel: 11400 bytes
    // The reduction is stated, not silent.
    EXPECT_EQ(loader.get_metadata().at("notes"),
              OrderedJson::array({"Level 1 (100 x 75 pixels) does not fit in memory; a reduced copy of 50 x 38 "
                                  "pixels is shown"}));
}

// The label beside the levels is an associated image, read as the single picture it is.
TEST_F(DicomWsiTest, LabelIsAnAssociatedImage) {
    DicomLoader loader(file("rgb/level0.dcm"));
    // The loader gives the name in lower case, although the slide reader lists the same image as
    // LABEL.
    EXPECT_EQ(loader.associated_image_names(), (std::vector<std::string>{"label"}));
    // The same file alone in a folder is read the standard way.
    fs::create_directories(path("label_alone"));
    // copy_file throws if the target exists, so this test and the next one use different folders.
    fs::copy_file(path("rgb/label.dcm"), path("label_alone/label.dcm"));
    DicomLoader label(file("label_alone/label.dcm"));
    const Plane picture = loader.read_associated_image("label");
    // The label's declared total size is 30 x 20, but it is read as its stored frame, 32 x 32 with
    // padding. That is also what the standard path returns, so the two can be compared.
    EXPECT_EQ(picture.shape(), (Shape{32, 32, 3}));
    EXPECT_TRUE(picture.same_values(label.get_slice()));
    // A name that is not in the list throws instead of returning an empty picture.
    EXPECT_THROW(loader.read_associated_image("macro"), std::invalid_argument);
}

TEST_F(DicomWsiTest, FolderWithoutLevelsTakesTheStandardPath) {
    // The label alone (no VOLUME image in its folder): opened as the file it is.
    fs::create_directories(path("label_only"));
    fs::copy_file(path("rgb/label.dcm"), path("label_only/label.dcm"));
    // The slide reader itself refuses a folder without levels. The loader opens the same file as
    // an ordinary image, so a failed whole-slide attempt does not reach its caller.
    EXPECT_THROW(DicomWsiSlide::open(file("label_only/label.dcm")), dicom::WsiOpenError);
    DicomLoader loader(file("label_only/label.dcm"));
    EXPECT_FALSE(loader.is_whole_slide());
    EXPECT_EQ(loader.get_metadata()["format"], "DICOM");
    // The stored frame size, not the 30 x 20 total size that only the whole-slide path would use.
    EXPECT_EQ(loader.get_dimensions(), (Dimensions{1, 1, 1, 32, 32}));
}

// --- Sample slides -----------------------------------------------------------------------------

TEST(DicomWsiSamples, FluorescenceSlideFromWG26) {
    LUMENFIELD_REQUIRE_SAMPLE(level, "dicom-wsi/BPAEC/5_0");
    const auto slide = DicomWsiSlide::open(level.string());
    // Levels 5_0 ... 12_0; the label (2) and the localizer map (1_Map) are not levels.
    ASSERT_EQ(slide->level_count(), 8);
    EXPECT_EQ(slide->level(0).width, 3072);
    EXPECT_EQ(slide->level(0).height, 2304);
    // Eight levels, each half the size of the one before: 3072 / 2^7 = 24.
    EXPECT_EQ(slide->level(7).width, 24);
    EXPECT_FALSE(slide->colour());
    EXPECT_EQ(slide->channel_count(), 3);
    EXPECT_EQ(slide->associated_images(), (std::vector<std::string>{"LABEL"}));

    DicomLoader loader(level.string());
    EXPECT_EQ(loader.get_dimensions(), (Dimensions{1, 1, 3, 2304, 3072}));
    const auto& md = loader.get_metadata();
    EXPECT_EQ(md["format"], "DICOM WSI");
    EXPECT_EQ(md["pyramid_levels"], 8);
    EXPECT_NEAR(md["spatial_calibration"]["pixel_size_x_um"].get<double>(), 1.29, 1e-9);

    // Level 768 x 576 (one tile per path) against pydicom.
    TempDir dir;
    const auto dump = dir / "7_0.raw";
    test::run_python(stitch_script((level.parent_path() / "7_0").string(), dump.string()));
    // The level is looked up by its width because the numbers in the file names are not level
    // indexes: 5_0 is level 0. The -1 stays if no level matches, and the check below stops the
    // test before it is used.
    int index = -1;
    for (int i = 0; i < slide->level_count(); ++i)
        if (slide->level(i).width == 768) index = i;
    ASSERT_GE(index, 0);
    EXPECT_LE(worst_difference(bytes_of(slide->read_region(0, 0, index, 768, 576, 2)), test::read_dump(dump)), 1);
}

// The slide's label on its own (YBR_FULL_422 JPEG): the standard path, compared with pydicom.
TEST(DicomWsiSamples, LabelAloneIsAColourImage) {
    LUMENFIELD_REQUIRE_SAMPLE(label, "dicom-wsi/BPAEC/2");
    TempDir dir;
    // Copied to an empty folder so that the levels beside the original are not found; otherwise
    // the loader would open the whole slide.
    fs::copy_file(label, dir / "label.dcm");
    DicomLoader loader((dir / "label.dcm").string());
    EXPECT_EQ(loader.get_dimensions(), (Dimensions{1, 1, 1, 441, 579}));
    EXPECT_EQ(loader.get_metadata()["format"], "DICOM");
    const auto dump = dir / "label.raw";
    // pydicom leaves the YCbCr values as they are.
    test::run_python("import pydicom, numpy as np\n"
                     "from pydicom.pixel_data_handlers.util import convert_color_space\n"
                     "ds = pydicom.dcmread('" + label.string() + "')\n"
                     "a = convert_color_space(ds.pixel_array, 'YBR_FULL', 'RGB')\n"
                     "open('" + dump.string() + "', 'wb').write(np.ascontiguousarray(a).tobytes())\n");
    // Both sides decode lossy data and convert colour on their own, so a difference of up to 3 per
    // byte is accepted.
    EXPECT_LE(worst_difference(bytes_of(loader.get_slice()), test::read_dump(dump)), 3);
}

struct RgbSample {
    const char* file;
    int64_t width, height;
    double pixel_um;  // 0: not checked
    bool ybr;         // JPEG tiles in YCbCr (JFIF) although the header says RGB
    // Largest accepted difference for a single byte; 0 demands identical pixels.
    int tolerance;
};

class DicomWsiRgbSamples : public ::testing::TestWithParam<RgbSample> {};

TEST_P(DicomWsiRgbSamples, OpenAsOneLevelAndMatchPydicom) {
    const auto& tc = GetParam();
    LUMENFIELD_REQUIRE_SAMPLE(sample, tc.file);
    DicomLoader loader(sample.string());
    // Height comes before width in Dimensions, the reverse of the order in RgbSample.
    EXPECT_EQ(loader.get_dimensions(), (Dimensions{1, 1, 1, tc.height, tc.width}));
    const auto& md = loader.get_metadata();
    EXPECT_EQ(md["format"], "DICOM WSI");
    EXPECT_EQ(md["pyramid_levels"], 1);  // the other slide in the folder is another series
    if (tc.pixel_um > 0) {
        EXPECT_NEAR(md["spatial_calibration"]["pixel_size_x_um"].get<double>(), tc.pixel_um, 1e-9);
    }
    TempDir dir;
    const auto dump = dir / "stitched.raw";
    // The stitched reference covers the full image, so this comparison expects the loader to show
    // level 0 unreduced.
    test::run_python(stitch_script(sample.string(), dump.string(), tc.ybr));
    EXPECT_LE(worst_difference(bytes_of(loader.get_slice()), test::read_dump(dump)), tc.tolerance);
}

// Test names may hold only letters, digits and underscores, so the file path, with its slashes and
// dots, goes through param_name to become the case name.
INSTANTIATE_TEST_SUITE_P(Cases, DicomWsiRgbSamples,
                         ::testing::Values(RgbSample{"dicom-wsi/sm_image.dcm", 50, 50, 0.499, false, 0},
                                           RgbSample{"dicom-wsi/small_dicom.dcm", 3236, 2638, 0, true, 3}),
                         [](const auto& info) { return test::param_name(info.param.file); });

}  // namespace
}  // namespace lumenfield
