// DicomLoader on the standard path: frame maps, sample types, colour, calibration, identity and
// acquisition records, compressed transfer syntaxes, damaged input, and the sample files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "core/errors.h"
#include "formats/dicom/dicom_dataset.h"
#include "formats/dicom/dicom_frames.h"
#include "formats/dicom/dicom_loader.h"
#include "fixtures/dicom_fixtures.h"
#include "fixtures/peak_memory.h"
#include "fixtures/test_support.h"

namespace lumenfield {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Every standard-path fixture, written once for the suite.
const char* const FIXTURES = R"PY(
# A single grey frame with identity, acquisition and calibration attributes.
ds = new_ds(48, 64)
ds.PatientName = 'Doe^John'
ds.PatientID = 'P-1'
ds.PatientSex = 'M'
ds.PatientBirthDate = '19700101'
ds.StudyDescription = 'Study A'
ds.SeriesDescription = '  '
ds.Modality = 'ct'
ds.Manufacturer = 'Acme'
ds.StationName = 'X' * 250
ds.ImageType = ['ORIGINAL', 'PRIMARY', 'AXIAL']
ds.KVP = '120'
ds.XRayTubeCurrent = '0'
ds.SliceThickness = '2.5'
ds.WindowCenter = '40'
ds.WindowWidth = '400'
ds.PixelSpacing = ['0.00025', '0.0005']
ds.SpecimenDescriptionSequence = seq(item(SpecimenIdentifier='S1', SpecimenShortDescription='first'),
                                     item(SpecimenIdentifier='S2'))
ds.ContainerIdentifier = 'C-9'
a = pattern(1, 48, 64)
save(ds, a[0], 'single.dcm')
dump(a[0], 'single.raw')

# Functional groups: z offsets 2, 1, 0 for optical paths A and B at five temporal positions.
ds = new_ds(8, 6, frames=30)
items = []
for t in range(1, 6):
    for path in ['A', 'B']:
        for z in [2, 1, 0]:
            items.append(item(PlanePositionSlideSequence=seq(item(ZOffsetInSlideCoordinateSystem=str(z))),
                              OpticalPathIdentificationSequence=seq(item(OpticalPathIdentifier=path)),
                              FrameContentSequence=seq(item(TemporalPositionIndex=t))))
ds.PerFrameFunctionalGroupsSequence = seq(*items)
save(ds, np.stack([np.full((8, 6), k, np.uint16) for k in range(30)]), 'fg30.dcm')

# Functional groups by patient position and dimension index values (time from the latter).
ds = new_ds(4, 4, frames=6)
items = []
for k, (z, t) in enumerate([(0, 1), (0, 2), (5, 1), (5, 2), (10, 1), (10, 2)]):
    items.append(item(PlanePositionSequence=seq(item(ImagePositionPatient=[1, 2, z])),
                      FrameContentSequence=seq(item(DimensionIndexValues=[t, 7]))))
ds.PerFrameFunctionalGroupsSequence = seq(*items)
save(ds, np.stack([np.full((4, 4), k, np.uint16) for k in range(6)]), 'fg_position.dcm')

# A per-frame sequence of the wrong length falls back to the sequential rule.
ds = new_ds(4, 4, frames=30)
ds.PerFrameFunctionalGroupsSequence = seq(*items[:5])
save(ds, np.stack([np.full((4, 4), k, np.uint16) for k in range(30)]), 'fg_wrong_length.dcm')

def sequential(name, frames, **attrs):
    ds = new_ds(4, 4, frames=frames)
    for k, v in attrs.items():
        setattr(ds, k, v)
    save(ds, np.stack([np.full((4, 4), k, np.uint16) for k in range(frames)]), name)

sequential('seq24.dcm', 24, NumberOfTemporalPositions=2, NumberOfSlices=4)
sequential('seq10.dcm', 10)
sequential('slices_only.dcm', 10, NumberOfSlices=4)
sequential('time_only.dcm', 10, NumberOfTemporalPositions=5)

# Sample types.
def typed(name, bits, signed, dtype):
    ds = new_ds(6, 5, bits=bits, signed=signed)
    a = pattern(1, 6, 5, dtype=dtype)[0]
    save(ds, a, name)
    dump(a, name + '.raw')
typed('u8.dcm', 8, 0, np.uint8)
typed('i8.dcm', 8, 1, np.int8)
typed('i16.dcm', 16, 1, np.int16)
typed('u32.dcm', 32, 0, np.uint32)
ds = new_ds(6, 5, bits=12, signed=1)
ds.BitsStored = 12
ds.HighBit = 11
save(ds, np.zeros((6, 5), np.uint16), 'ba12_signed.dcm')

# Colour: interleaved, planar, and full-range YCbCr.
from pydicom.pixel_data_handlers.util import convert_color_space
rgb = pattern(1, 10, 12, spp=3, dtype=np.uint8)[0]
dump(rgb, 'rgb.raw')
save(new_ds(10, 12, spp=3, bits=8), rgb, 'rgb.dcm')
ds = new_ds(10, 12, spp=3, bits=8)
ds.PlanarConfiguration = 1
save(ds, np.moveaxis(rgb, -1, 0), 'rgb_planar.dcm')
ybr = convert_color_space(rgb, 'RGB', 'YBR_FULL')
dump(convert_color_space(ybr, 'YBR_FULL', 'RGB'), 'ybr_as_rgb.raw')
save(new_ds(10, 12, spp=3, bits=8, photometric='YBR_FULL'), ybr, 'ybr_full.dcm')

# Sources for compressed variants (written by gdcmconv in the test set-up).
mf = pattern(5, 32, 40)
save(new_ds(32, 40, frames=5), mf, 'mf16.dcm')
dump(mf, 'mf16.raw')
mrgb = pattern(3, 32, 40, spp=3, dtype=np.uint8)
save(new_ds(32, 40, frames=3, spp=3, bits=8), mrgb, 'rgb8.dcm')
dump(mrgb, 'rgb8.raw')

# Calibration rules, in order.
def calib(name, **attrs):
    ds = new_ds(2, 2)
    for k, v in attrs.items():
        setattr(ds, k, v)
    save(ds, np.zeros((2, 2), np.uint16), name)
calib('cal_shared.dcm', PixelSpacing=['9', '9'], SharedFunctionalGroupsSequence=seq(item(
    PixelMeasuresSequence=seq(item(PixelSpacing=['0.001', '0.002'], SpacingBetweenSlices='0.003')))))
calib('cal_spacing.dcm', PixelSpacing=['0.00025', '0.0005'])
calib('cal_imager.dcm', ImagerPixelSpacing=['0.1', '0.2'])
calib('cal_none.dcm')

# Damaged or unusual input.
ds = new_ds(0, 4)
save(ds, np.zeros((0,), np.uint16), 'zero_rows.dcm')
ds = new_ds(4, 4, frames=6)
save(ds, np.stack([np.full((4, 4), k, np.uint16) for k in range(4)]), 'frames_short.dcm')
from pydicom.encaps import encapsulate
ds = new_ds(4, 4)
ds.file_meta.TransferSyntaxUID = '1.2.840.10008.1.2.4.100'
ds.PixelData = encapsulate([b'\x00\x00\x01\xb3' + b'\x00' * 60])
ds['PixelData'].is_undefined_length = True
ds['PixelData'].VR = 'OB'
ds.save_as(os.path.join(OUT, 'mpeg2.dcm'), write_like_original=False)
with open(os.path.join(OUT, 'not_dicom.dcm'), 'w') as f:
    f.write('this is not a DICOM file\n' * 20)
data = open(os.path.join(OUT, 'single.dcm'), 'rb').read()
open(os.path.join(OUT, 'cut_header.dcm'), 'wb').write(data[:400])
open(os.path.join(OUT, 'cut_pixels.dcm'), 'wb').write(data[:len(data) - 100])
)PY";

// The parameterized classes below derive from this one, and googletest treats each as its own
// suite. The Python script therefore runs again for each of them, and all share the one static
// pointer. That works because suites run one after another: each set-up fills the pointer and the
// matching tear-down clears it.
class DicomLoaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        _dir = new TempDir();
        test::write_dicom_fixtures(_dir->path(), FIXTURES);
        // The source file is the part of the target name before the first underscore, so
        // mf16_j2k.dcm is converted from mf16.dcm. A new entry must keep that naming. The result
        // of the conversion is not checked here; tests that need a compressed file look for it on
        // disk first.
        for (const auto& [name, option] : std::vector<std::pair<std::string, std::string>>{
                 {"mf16_j2k.dcm", "--j2k"},
                 {"mf16_rle.dcm", "--rle"},
                 {"mf16_jpegll.dcm", "--jpeg"},
                 {"mf16_jpegls.dcm", "--jpegls"},
                 {"rgb8_rle.dcm", "--rle"},
                 {"rgb8_j2k.dcm", "--j2k"},
                 {"rgb8_jpegls.dcm", "--jpegls"},
                 {"rgb8_jpeg.dcm", "--jpeg --lossy -q 90"}}) {
            const std::string source = name.substr(0, name.find('_')) + ".dcm";
            test::gdcm_convert(_dir->path() / source, _dir->path() / name, option);
        }
    }
    static void TearDownTestSuite() {
        // Clearing the pointer matters because the next derived suite allocates its own directory
        // into the same variable.
        delete _dir;
        _dir = nullptr;
    }
    // Valid only between set-up and tear-down, since it dereferences the shared directory pointer.
    // The name is joined as it is, so it also serves for files a test is about to create.
    static fs::path path(const std::string& name) { return _dir->path() / name; }
    static std::string file(const std::string& name) { return path(name).string(); }

    static TempDir* _dir;
};
TempDir* DicomLoaderTest::_dir = nullptr;

// Bytes of a plane in C order.
std::vector<unsigned char> plane_bytes(const Plane& p) {
    // The samples are laid out without gaps first, so the byte count equals the product of the
    // shape and the sample size. The local must stay alive until the return value is built,
    // because the byte view points into it.
    const Plane c = p.contiguous();
    const auto b = c.bytes();
    // Two pointers cannot form a list of unsigned char, so the braces select the iterator-range
    // constructor and the bytes are copied out.
    return {reinterpret_cast<const unsigned char*>(b.data()), reinterpret_cast<const unsigned char*>(b.data()) + b.size()};
}

// The index has one zero per dimension, so it fits grey planes with two and colour planes with
// three. One sample identifies a frame because the multi-frame fixtures used with it fill frame k
// entirely with the value k.
double first_value(const Plane& p) { return p.value_as_double(std::vector<int64_t>(p.ndim(), 0)); }

// --- Frame maps --------------------------------------------------------------------------------

struct FrameMapCase {
    const char* file;
    // Order is t, z, c, rows, columns, so {5, 3, 2, 8, 6} means five time points, three focus
    // positions, two channels and planes of 8 by 6.
    Dimensions dims;
    std::vector<std::pair<std::array<int64_t, 3>, int>> probes;  // (t, z, c) -> frame number
};

// Inheriting from both bases gives each case the generated files as well as its parameter;
// TestWithParam alone would bring a second ::testing::Test base.
class DicomFrameMap : public DicomLoaderTest, public ::testing::WithParamInterface<FrameMapCase> {};

TEST_P(DicomFrameMap, DimensionsAndFramePlaces) {
    const auto& tc = GetParam();
    DicomLoader loader(file(tc.file));
    EXPECT_EQ(loader.get_dimensions(), tc.dims);
    for (const auto& [tzc, frame] : tc.probes) {
        // The probe holds t, z, c in the argument order of get_slice. The frame number is compared
        // with the pixel value, so a wrong place in the map shows up as the number of the frame
        // that was really read.
        const Plane p = loader.get_slice(tzc[0], tzc[1], tzc[2]);
        EXPECT_EQ(first_value(p), frame) << "t " << tzc[0] << " z " << tzc[1] << " c " << tzc[2];
    }
}

// In fg30 the frame is t * 6 + c * 3 + z, so t 1, z 2, c 1 gives 6 + 3 + 2 = 11. In fg_position
// time runs fastest, so the frame is z * 2 + t and t 1, z 1 gives 3. For seq24 the channel count
// is derived: 24 / (2 * 4) = 3. The time_only file gets 10 / 5 = 2 slices. The slice count of 4 in
// slices_only does not divide its 10 frames, and all ten are expected along z.
INSTANTIATE_TEST_SUITE_P(
    Cases, DicomFrameMap,
    ::testing::Values(
        // Focus index 0 is the value 2, seen first; paths A, B; five time points.
        FrameMapCase{"fg30.dcm", {5, 3, 2, 8, 6}, {{{0, 0, 0}, 0}, {{0, 2, 0}, 2}, {{0, 0, 1}, 3}, {{1, 2, 1}, 11}, {{4, 1, 0}, 25}}},
        FrameMapCase{"fg_position.dcm", {2, 3, 1, 4, 4}, {{{0, 0, 0}, 0}, {{1, 0, 0}, 1}, {{0, 2, 0}, 4}, {{1, 1, 0}, 3}}},
        FrameMapCase{"fg_wrong_length.dcm", {1, 30, 1, 4, 4}, {{{0, 29, 0}, 29}}},
        // z fastest, then c, then t: frame 5 is t 0, c 1, z 1.
        FrameMapCase{"seq24.dcm", {2, 4, 3, 4, 4}, {{{0, 1, 1}, 5}, {{1, 3, 2}, 23}, {{1, 0, 0}, 12}}},
        FrameMapCase{"seq10.dcm", {1, 10, 1, 4, 4}, {{{0, 9, 0}, 9}}},
        FrameMapCase{"slices_only.dcm", {1, 10, 1, 4, 4}, {{{0, 7, 0}, 7}}},
        // Temporal positions without a slice count: the frames spread over time.
        FrameMapCase{"time_only.dcm", {5, 2, 1, 4, 4}, {{{1, 1, 0}, 3}, {{4, 0, 0}, 8}}}),
                         [](const auto& info) { return test::param_name(info.param.file); });

// --- Sample types and colour -----------------------------------------------------------------

struct TypeCase {
    const char* file;
    // The type the loader must deliver, which can differ from the stored one: unsigned 32-bit
    // samples are expected as 32-bit floats.
    DType dtype;
    const char* expected_raw;  // dump of the stored samples, or "" to skip the value check
};

// Every case uses the same 6 by 5 plane, so the shape is fixed in the test body and only the
// sample type varies.
class DicomSampleTypes : public DicomLoaderTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(DicomSampleTypes, SliceInfoAndDecodedValues) {
    const auto& tc = GetParam();
    DicomLoader loader(file(tc.file));
    // The slice info is checked before any plane is requested, and the plane must later agree with
    // it on the type.
    const SliceInfo info = loader.get_slice_info();
    EXPECT_EQ(info.dtype, tc.dtype);
    EXPECT_EQ(info.shape, (Shape{6, 5}));
    // The signed 12-bit case ends here; only its reported type and shape are checked, and no plane
    // is read.
    if (std::string(tc.expected_raw).empty()) return;
    const Plane p = loader.get_slice();
    EXPECT_EQ(p.dtype(), tc.dtype);
    if (tc.dtype == DType::f32) {
        const auto raw = test::read_dump(path(tc.expected_raw));
        // The dump holds raw 32-bit integers as bytes. They are copied into properly typed storage
        // instead of being read through a cast pointer, which avoids alignment and aliasing
        // trouble.
        std::vector<uint32_t> ints(raw.size() / 4);
        std::memcpy(ints.data(), raw.data(), raw.size());
        // Thirty samples are 6 rows of 5, so i / 5 is the row and i % 5 the column: i = 7 is row
        // 1, column 2. The expected integer goes through the same conversion to float, so values
        // too large for an exact float round alike on both sides.
        for (int64_t i = 0; i < 30; ++i)
            EXPECT_EQ(p.at<float>({i / 5, i % 5}), static_cast<float>(ints[static_cast<std::size_t>(i)]));
    } else {
        // For types delivered as stored, comparing bytes checks the values, the row order and the
        // byte order at once.
        EXPECT_EQ(plane_bytes(p), test::read_dump(path(tc.expected_raw)));
    }
}

// The signed 12-bit file is expected as i16, the smallest type in this list that can hold such
// samples with their sign.
INSTANTIATE_TEST_SUITE_P(Cases, DicomSampleTypes,
                         ::testing::Values(TypeCase{"u8.dcm", DType::u8, "u8.dcm.raw"},
                                           TypeCase{"i8.dcm", DType::i8, "i8.dcm.raw"},
                                           TypeCase{"i16.dcm", DType::i16, "i16.dcm.raw"},
                                           TypeCase{"u32.dcm", DType::f32, "u32.dcm.raw"},
                                           TypeCase{"ba12_signed.dcm", DType::i16, ""}),
                         [](const auto& info) { return test::param_name(info.param.file); });

// Colour is a trailing plane dimension of three and does not count as channels, so c stays 1. Both
// files are compared with the same interleaved dump, so the planar one passes only if its separate
// colour planes are woven back into pixels.
TEST_F(DicomLoaderTest, ColourPlanesAreRowsColumnsThreeWithOneChannel) {
    for (const char* name : {"rgb.dcm", "rgb_planar.dcm"}) {
        DicomLoader loader(file(name));
        EXPECT_EQ(loader.get_dimensions(), (Dimensions{1, 1, 1, 10, 12})) << name;
        EXPECT_EQ(loader.get_slice_info().shape, (Shape{10, 12, 3})) << name;
        const Plane p = loader.get_slice();
        EXPECT_EQ(p.shape(), (Shape{10, 12, 3})) << name;
        EXPECT_EQ(plane_bytes(p), test::read_dump(path("rgb.raw"))) << name;
    }
}

TEST_F(DicomLoaderTest, FullRangeYbrIsShownAsRgb) {
    DicomLoader loader(file("ybr_full.dcm"));
    const auto got = plane_bytes(loader.get_slice());
    // The reference is the YCbCr data converted back by pydicom, not the RGB pattern it started
    // from, because the forward conversion has already rounded the values.
    const auto want = test::read_dump(path("ybr_as_rgb.raw"));
    ASSERT_EQ(got.size(), want.size());
    // A difference of one level leaves room for rounding in the two conversions. The loop stops at
    // the first larger difference instead of reporting every byte.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_LE(std::abs(int(got[i]) - int(want[i])), 1) << "at " << i;
}

// --- Compressed transfer syntaxes ------------------------------------------------------------

struct CodecCase {
    const char* file;
    const char* raw;
    // Used twice: as the expected z extent and as the divisor that splits the dump into frames, so
    // it must match the frame count of the source.
    int frames;
    // Shape of a single plane, with a trailing 3 for colour.
    Shape frame_shape;
    // Largest allowed difference per byte, not per sample. With 16-bit data a step from 255 to 256
    // changes the low byte by 255, so a value other than 0 makes sense only for 8-bit files.
    int tolerance;
};

class DicomCodecs : public DicomLoaderTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(DicomCodecs, EveryFrameMatchesTheSource) {
    const auto& tc = GetParam();
    // Set-up ignores the converter's result, so a file that could not be written is noticed here,
    // before the loader would report it as an open error.
    if (!fs::exists(path(tc.file))) LUMENFIELD_MISSING_PEER("gdcmconv could not write " + std::string(tc.file));
    DicomLoader loader(file(tc.file));
    const Dimensions d = loader.get_dimensions();
    EXPECT_EQ(d.z, tc.frames);
    const auto raw = test::read_dump(path(tc.raw));
    // The dump holds the frames back to back. The three RGB frames take 32 * 40 * 3 = 3840 bytes
    // each, so frame 2 starts at byte 7680.
    const std::size_t frame_bytes = raw.size() / static_cast<std::size_t>(tc.frames);
    for (int f = tc.frames - 1; f >= 0; --f) {  // last first: no frame depends on an earlier one
        const Plane p = loader.get_slice(0, f, 0);
        EXPECT_EQ(p.shape(), tc.frame_shape);
        const auto got = plane_bytes(p);
        // A fatal check, because the loop below indexes the dump by the size of the decoded plane
        // and could run past its end if that were larger.
        ASSERT_EQ(got.size(), frame_bytes);
        // Only the largest difference is kept, so a bad frame gives one readable message instead
        // of one for each byte.
        int worst = 0;
        for (std::size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, std::abs(int(got[i]) - int(raw[f * frame_bytes + i])));
        // Not fatal, so the remaining frames are still compared and the output shows whether one
        // frame or all of them differ.
        EXPECT_LE(worst, tc.tolerance) << tc.file << " frame " << f;
    }
}

// All of these conversions are lossless, hence the tolerance of 0. The lossy JPEG variant is left
// out because it cannot match the source dump; it has its own test, with a reference decoded by
// pydicom.
INSTANTIATE_TEST_SUITE_P(
    Cases, DicomCodecs,
    ::testing::Values(CodecCase{"mf16_j2k.dcm", "mf16.raw", 5, {32, 40}, 0},
                      CodecCase{"mf16_rle.dcm", "mf16.raw", 5, {32, 40}, 0},
                      CodecCase{"mf16_jpegll.dcm", "mf16.raw", 5, {32, 40}, 0},
                      CodecCase{"mf16_jpegls.dcm", "mf16.raw", 5, {32, 40}, 0},
                      CodecCase{"rgb8_rle.dcm", "rgb8.raw", 3, {32, 40, 3}, 0},
                      CodecCase{"rgb8_j2k.dcm", "rgb8.raw", 3, {32, 40, 3}, 0},
                      CodecCase{"rgb8_jpegls.dcm", "rgb8.raw", 3, {32, 40, 3}, 0}),
                         [](const auto& info) { return test::param_name(info.param.file); });

// gdcmconv writes lossy JPEG as subsampled YCbCr while the header keeps saying RGB; pydicom hands
// the YCbCr values out as they are. Converted to RGB they must match our frame.
TEST_F(DicomLoaderTest, LossyJpegLabelledRgbButCodedYcbcrComesBackAsRgb) {
    // Checked before the Python step, which opens the same file and would fail with a less helpful
    // message.
    if (!fs::exists(path("rgb8_jpeg.dcm"))) LUMENFIELD_MISSING_PEER("gdcmconv could not write the JPEG file");
    test::run_python("import pydicom, numpy as np\n"
                     "from pydicom.pixel_data_handlers.util import convert_color_space\n"
                     "ds = pydicom.dcmread('" + file("rgb8_jpeg.dcm") + "')\n"
                     "a = convert_color_space(ds.pixel_array[1], 'YBR_FULL', 'RGB')\n"
                     "open('" + file("rgb8_jpeg.pydicom") + "', 'wb').write(np.ascontiguousarray(a).tobytes())\n");
    DicomLoader loader(file("rgb8_jpeg.dcm"));
    // Frame 1 on both sides: the script takes index 1 of the pixel array, and the loader finds
    // that frame at z 1.
    const auto got = plane_bytes(loader.get_slice(0, 1, 0));
    const auto want = test::read_dump(path("rgb8_jpeg.pydicom"));
    ASSERT_EQ(got.size(), want.size());
    // The limit of 3 levels is wider than for uncompressed YCbCr because here two JPEG decoders,
    // with their own chroma upsampling and rounding, are compared as well.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_LE(std::abs(int(got[i]) - int(want[i])), 3) << "at " << i;
}

TEST_F(DicomLoaderTest, OneFrameOfACompressedObjectDecodesWithoutTheOthers) {
    if (!fs::exists(path("mf16_j2k.dcm"))) LUMENFIELD_MISSING_PEER("gdcmconv could not write the JPEG 2000 file");
    // Frame 0's codestream is replaced by garbage; decoding all frames to return one would fail.
    test::run_python("import pydicom\n"
                     "from pydicom.encaps import generate_pixel_data_frame, encapsulate\n"
                     "ds = pydicom.dcmread('" + file("mf16_j2k.dcm") + "')\n"
                     "frames = list(generate_pixel_data_frame(ds.PixelData, 5))\n"
                     "frames[0] = b'\\xff\\x4f\\xff\\x51' + b'\\x13' * 40\n"
                     "ds.PixelData = encapsulate(frames, has_bot=True)\n"
                     "ds.save_as('" + file("j2k_bad_frame0.dcm") + "')\n");
    // The edited copy has its own name, so mf16_j2k.dcm stays intact for other tests of the suite.
    DicomLoader loader(file("j2k_bad_frame0.dcm"));
    const auto raw = test::read_dump(path("mf16.raw"));
    const std::size_t frame_bytes = raw.size() / 5;
    const auto got = plane_bytes(loader.get_slice(0, 3, 0));
    // Frame 3 must equal bytes 3 * frame_bytes up to 4 * frame_bytes of the source dump. Exact
    // equality is fair because this JPEG 2000 variant is lossless.
    EXPECT_EQ(got, std::vector<unsigned char>(raw.begin() + 3 * frame_bytes, raw.begin() + 4 * frame_bytes));
    // The damaged frame is requested from the same loader after a good one, so the failure belongs
    // to that frame alone. Only the start of the message is compared, since the rest depends on
    // the decoder.
    EXPECT_THROW_PREFIX(loader.get_slice(0, 0, 0), ImageLoadError, "Failed to read DICOM frame 0: ");
}

// An offset table that disagrees with the items is not trusted: the frames are found by walking.
TEST_F(DicomLoaderTest, WrongOffsetTableFallsBackToTheItems) {
    // The script patches the offset table that opens the encapsulated data. After an 8-byte item
    // header come 4-byte offsets, so byte 16 is the third entry, which belongs to frame 2. Adding
    // 2 makes it point into the middle of an item header.
    if (!fs::exists(path("mf16_rle.dcm"))) LUMENFIELD_MISSING_PEER("gdcmconv could not write the RLE file");
    test::run_python("import pydicom, struct\n"
                     "from pydicom.encaps import generate_pixel_data_frame, encapsulate\n"
                     "ds = pydicom.dcmread('" + file("mf16_rle.dcm") + "')\n"
                     "data = bytearray(encapsulate(list(generate_pixel_data_frame(ds.PixelData, 5)), has_bot=True))\n"
                     "off = struct.unpack_from('<I', data, 16)[0]\n"
                     "struct.pack_into('<I', data, 16, off + 2)\n"
                     "ds.PixelData = bytes(data)\n"
                     "ds.save_as('" + file("rle_bad_bot.dcm") + "')\n");
    DicomLoader loader(file("rle_bad_bot.dcm"));
    const auto raw = test::read_dump(path("mf16.raw"));
    const std::size_t frame_bytes = raw.size() / 5;
    // All five frames are read, not only the one with the altered entry, to show that the fallback
    // gives every frame its own item.
    for (int f = 0; f < 5; ++f)
        EXPECT_EQ(plane_bytes(loader.get_slice(0, f, 0)),
                  std::vector<unsigned char>(raw.begin() + f * frame_bytes, raw.begin() + (f + 1) * frame_bytes))
            << "frame " << f;
}

TEST_F(DicomLoaderTest, MissingDecoderNamesTheFrameAndTheNeed) {
    DicomLoader loader(file("mpeg2.dcm"));
    // The dimensions come from the header, so they are available even when the pixel data cannot
    // be decoded; the error appears only when a plane is requested.
    EXPECT_EQ(loader.get_dimensions(), (Dimensions{1, 1, 1, 4, 4}));
    // Caught by hand instead of with the throw macros, because one message is checked in several
    // places. Reaching the line after the call means nothing was thrown, and that fails the test.
    try {
        loader.get_slice();
        FAIL() << "no error";
    } catch (const ImageLoadError& e) {
        const std::string msg = e.what();
        // A reverse search limited to position 0 tests whether the message starts with this text,
        // including the blank line that separates the headline from the explanation.
        EXPECT_EQ(msg.rfind("Cannot decode DICOM pixel data (frame 0).\n\n", 0), 0u) << msg;
        EXPECT_THAT(msg, ::testing::HasSubstr("compressed transfer syntax"));
        EXPECT_THAT(msg, ::testing::HasSubstr("decoders for it are needed"));
    }
}

// --- Calibration -----------------------------------------------------------------------------

struct CalibrationCase {
    const char* file;
    double x, y;
    // An empty value is itself an expectation: the z key must then be absent from the record, not
    // present with a zero.
    std::optional<double> z;
    const char* source;  // "" when no calibration is expected
};

class DicomCalibration : public DicomLoaderTest, public ::testing::WithParamInterface<CalibrationCase> {};

TEST_P(DicomCalibration, FirstRuleThatAppliesWins) {
    const auto& tc = GetParam();
    DicomLoader loader(file(tc.file));
    // A reference into the loader's own record, so the loader must outlive it.
    const auto& md = loader.get_metadata();
    if (std::string(tc.source).empty()) {
        // With no usable spacing the whole group has to be missing. Returning here also keeps the
        // lookup below from failing on the absent key.
        EXPECT_FALSE(md.contains("spatial_calibration"));
        return;
    }
    const auto& cal = md.at("spatial_calibration");
    EXPECT_DOUBLE_EQ(cal.at("pixel_size_x_um").get<double>(), tc.x);
    EXPECT_DOUBLE_EQ(cal.at("pixel_size_y_um").get<double>(), tc.y);
    EXPECT_EQ(cal.at("source"), tc.source);
    if (tc.z) {
        EXPECT_DOUBLE_EQ(cal.at("pixel_size_z_um").get<double>(), *tc.z);
    } else {
        EXPECT_FALSE(cal.contains("pixel_size_z_um"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DicomCalibration,
    ::testing::Values(CalibrationCase{"cal_shared.dcm", 2.0, 1.0, 3.0, "DICOM SharedFunctionalGroups PixelSpacing"},
                      // Row spacing first: y 0.25 um, x 0.5 um.
                      CalibrationCase{"cal_spacing.dcm", 0.5, 0.25, std::nullopt, "DICOM PixelSpacing"},
                      CalibrationCase{"single.dcm", 0.5, 0.25, 2500.0, "DICOM PixelSpacing"},
                      CalibrationCase{"cal_imager.dcm", 200.0, 100.0, std::nullopt, "DICOM ImagerPixelSpacing"},
                      CalibrationCase{"cal_none.dcm", 0, 0, std::nullopt, ""}),
                         [](const auto& info) { return test::param_name(info.param.file); });

// --- Metadata record -------------------------------------------------------------------------

TEST_F(DicomLoaderTest, MetadataRecordHasTheDocumentedGroupsInOrder) {
    // This file carries every attribute group the record can show here, plus values that must be
    // dropped: a series description of blanks, an overlong station name and a tube current of 0.
    DicomLoader loader(file("single.dcm"));
    const auto& md = loader.get_metadata();
    std::vector<std::string> keys;
    // The keys are collected in iteration order and compared as a list, so a group that moves
    // fails the test just like one that is missing.
    for (const auto& [k, v] : md.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"file_path", "format", "dimensions", "dimensions_str", "dicom_patient",
                                              "dicom_study", "dicom_image_params", "dicom_specimen", "acquisition",
                                              "spatial_calibration"}));
    EXPECT_EQ(md["format"], "DICOM");
    // The five sizes t, z, c, rows, columns are joined by the multiplication sign, U+00D7, not by
    // the letter x.
    EXPECT_EQ(md["dimensions_str"], "1\u00D71\u00D71\u00D748\u00D764");
    // Comparing the serialized text pins the key order, the exact labels and the fact that the
    // values are strings, all at once.
    EXPECT_EQ(md["dicom_patient"].dump(),
              R"({"Name":"Doe, John","ID":"P-1","Sex":"M","Birth Date":"19700101"})");
    // The blank series description leaves no entry, and the modality keeps the lower case it was
    // stored in.
    EXPECT_EQ(md["dicom_study"].dump(), R"({"Study":"Study A","Modality":"ct","Manufacturer":"Acme"})");
    EXPECT_EQ(md["dicom_image_params"].dump(),
              R"({"Bits Allocated":"16","Bits Stored":"16","High Bit":"15","Pixel Repr":"0","Samples/Pixel":"1",)"
              R"("Photometric":"MONOCHROME2","Transfer Syntax":"Explicit VR Little Endian"})");
    // A later specimen item replaces what it has; the container follows.
    EXPECT_EQ(md["dicom_specimen"].dump(), R"({"Specimen ID":"S2","Description":"first","Container":"C-9"})");
    // Station is too long; a tube current of 0 counts as absent; modality compares in capitals.
    EXPECT_EQ(md["acquisition"].dump(),
              R"({"Image type":"ORIGINAL, PRIMARY, AXIAL","Window":"C 40 / W 400","Tube voltage":"120 kVp",)"
              R"("Slice thickness":"2.5 mm","Bit depth":"16-bit"})");
    // A file without a pyramid reports no level list, yet still counts as one level with index 0,
    // so callers can use the level functions without a special case.
    EXPECT_FALSE(loader.get_pyramid_levels().has_value());
    EXPECT_EQ(loader.get_recommended_level(), 0);
    EXPECT_EQ(loader.get_level_count(), 1);
    // Level 1 is the first index past the end; the message quotes the valid range with both ends
    // included.
    EXPECT_THROW_MSG(loader.get_level_slice(1), std::invalid_argument, "Level 1 out of range [0, 0]");
}

TEST_F(DicomLoaderTest, MultiFrameAcquisitionListsFrames) {
    DicomLoader loader(file("seq24.dcm"));
    // The count is the total of 24 frames, not the 4 slices or 2 time points they are arranged in.
    // It is stored as text like the other acquisition entries.
    EXPECT_EQ(loader.get_metadata()["acquisition"]["Frames"], "24");
}

TEST(DicomText, PersonNamesReadAsFamilyCommaGiven) {
    // The stored order is family, given, middle, prefix, suffix, while the result puts the prefix
    // before the given name and the suffix last after a comma. Empty trailing parts leave no stray
    // spaces or commas. When the group before the equals sign is empty, the name is taken from the
    // next one.
    const std::pair<const char*, const char*> cases[] = {
        {"Doe^John", "Doe, John"},       {"Doe^John^A^Dr^Jr", "Doe, Dr John A, Jr"},
        {"^John", "John"},               {"Doe", "Doe"},
        {"Doe^John^^^", "Doe, John"},    {"=Yamada^Taro", "Yamada, Taro"},
        {"", ""}};
    for (const auto& [in, want] : cases) EXPECT_EQ(dicom::format_person_name(in), want) << in;
}

TEST(DicomUidNames, RegistryNamesWithTheDefaultNoteCutAndUnknownUidsAsThemselves) {
    using lumenfield::dicom::uid_name;
    // The registry's names for some transfer syntaxes continue after a colon with a remark about
    // being a default; the expected text ends before it.
    EXPECT_EQ(uid_name("1.2.840.10008.1.2"), "Implicit VR Little Endian");
    EXPECT_EQ(uid_name("1.2.840.10008.1.2.1"), "Explicit VR Little Endian");
    EXPECT_EQ(uid_name("1.2.840.10008.1.2.4.50"), "JPEG Baseline (Process 1)");
    EXPECT_EQ(uid_name("1.2.840.10008.5.1.4.1.1.77.1.6"), "VL Whole Slide Microscopy Image Storage");
    EXPECT_EQ(uid_name("1.2.840.10008.1.2.4.5"), "1.2.840.10008.1.2.4.5");  // a prefix of a known UID
    // An identifier that is not in the table comes back unchanged, so the caller always has
    // something to show, and an empty one stays empty.
    EXPECT_EQ(uid_name("9.9.9"), "9.9.9");
    EXPECT_EQ(uid_name(""), "");
}

TEST(DicomText, Latin1BecomesUtf8AndValidUtf8Stays) {
    // The lone byte FC is not valid UTF-8, so it is read as Latin-1 and becomes the pair C3 BC.
    EXPECT_EQ(dicom::to_utf8("M\xFCller"), "M\xC3\xBCller");
    // Text that is already valid must pass through untouched; converting it again would turn the
    // two bytes of one letter into two letters.
    EXPECT_EQ(dicom::to_utf8("M\xC3\xBCller"), "M\xC3\xBCller");
    // The control character is removed. The literal is split because a hex escape takes every hex
    // digit that follows, and without the gap the letter b would become part of it.
    EXPECT_EQ(dicom::to_utf8("a\x01" "b"), "ab");
}

// --- Errors and damaged input ------------------------------------------------------------------

TEST_F(DicomLoaderTest, DocumentedErrors) {
    // Construction and first access are inside one checked expression, so the test does not depend
    // on which of them raises the error.
    EXPECT_THROW_PREFIX(DicomLoader(file("not_dicom.dcm")).get_dimensions(), ImageLoadError,
                        "Failed to open DICOM file: ");
    // The first 400 bytes of a valid file: the preamble is intact, but the data ends before the
    // header does.
    EXPECT_THROW_PREFIX(DicomLoader(file("cut_header.dcm")).get_metadata(), ImageLoadError,
                        "Failed to open DICOM file: ");
    // This file parses, so the error is the one for corrupted content and not the one for a failed
    // open.
    EXPECT_THROW_MSG(DicomLoader(file("zero_rows.dcm")).get_dimensions(), CorruptedFileError,
                     "DICOM file has zero-size image dimensions");
    DicomLoader single(file("single.dcm"));
    // The arguments are t, z, c. A single-frame file has size 1 along each of them, so index 1 is
    // the first invalid one and the quoted range is [0, 0].
    EXPECT_THROW_MSG(single.get_slice(0, 0, 1), std::invalid_argument, "Channel index 1 out of range [0, 0]");
    EXPECT_THROW_MSG(single.get_slice(1, 0, 0), std::invalid_argument, "Time index 1 out of range [0, 0]");
}

TEST_F(DicomLoaderTest, FramesBeyondThePixelDataFailAloneAndTheOthersRead) {
    DicomLoader loader(file("frames_short.dcm"));
    // The header's count of 6 is kept although only 4 frames are stored, so the missing ones can
    // be addressed and fail individually.
    EXPECT_EQ(loader.get_dimensions(), (Dimensions{1, 6, 1, 4, 4}));
    // Frame 3 is the last one stored, which makes it the boundary case for the count of available
    // frames.
    EXPECT_EQ(first_value(loader.get_slice(0, 3, 0)), 3);
    EXPECT_THROW_MSG(loader.get_slice(0, 5, 0), ImageLoadError,
                     "Failed to read DICOM frame 5: the pixel data holds 4 of 6 frames");

    // One frame takes 48 * 64 * 2 = 6144 bytes and this file lacks its last 100. Only whole frames
    // count, so the data holds 0 of 1 and no partial picture is returned.
    DicomLoader cut(file("cut_pixels.dcm"));
    EXPECT_EQ(cut.get_dimensions(), (Dimensions{1, 1, 1, 48, 64}));
    EXPECT_THROW_MSG(cut.get_slice(), ImageLoadError, "Failed to read DICOM frame 0: the pixel data holds 0 of 1 frames");
}

TEST_F(DicomLoaderTest, LoadImageFillsEveryPlaceAndCloseForgetsEverything) {
    DicomLoader loader(file("seq24.dcm"));
    const NdArray all = loader.load_image();
    EXPECT_EQ(all.shape(), (Shape{2, 4, 3, 4, 4}));
    // Index order is t, z, c, row, column. Frame 5 sits at t 0, z 1, c 1, since 0 * 12 + 1 * 4 + 1
    // = 5.
    EXPECT_EQ(all.at<uint16_t>({0, 1, 1, 0, 0}), 5);
    // The very last sample of the array, in frame 12 + 2 * 4 + 3 = 23, shows that the filling
    // reaches the end.
    EXPECT_EQ(all.at<uint16_t>({1, 3, 2, 3, 3}), 23);
    loader.close();
    // Closing is not final: the next request reads the file again and must give the same answer.
    EXPECT_EQ(loader.get_dimensions(), (Dimensions{2, 4, 3, 4, 4}));  // opens again

    DicomLoader single(file("single.dcm"));
    // Dimensions of size 1 are kept, so callers can rely on five dimensions even for a single
    // picture.
    EXPECT_EQ(single.load_image().shape(), (Shape{1, 1, 1, 48, 64}));
}

TEST_F(DicomLoaderTest, ProgressIsReportedWhileOpening) {
    DicomLoader loader(file("single.dcm"));
    std::vector<std::pair<int, std::string>> seen;
    // The callback is set after construction and still sees the first step, which means the file
    // is read at the first request and not in the constructor.
    loader.set_progress_callback([&](int p, const std::string& m) { seen.emplace_back(p, m); });
    loader.get_dimensions();
    // The complete list is compared, so an extra, missing or reordered report fails the test.
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{
                        {10, "Reading DICOM header..."}, {20, "Analyzing DICOM structure..."}, {40, "DICOM file parsed"}}));
}

// Every byte of a real file cut short or flipped: errors, never a crash or a hang.
TEST_F(DicomLoaderTest, DamagedCopiesOfAValidFileFailCleanly) {
    const std::string good = test::read_bytes(path("mf16_rle.dcm").string());
    if (good.empty()) LUMENFIELD_MISSING_PEER("no RLE fixture");
    // A fixed seed makes every run damage the same bytes, so a failing round can be reproduced.
    uint32_t seed = 12345;
    // A linear congruential generator that relies on unsigned arithmetic wrapping at 32 bits,
    // which the language defines.
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int round = 0; round < 300; ++round) {
        std::string bad = good;
        if (round % 2) {
            // Odd rounds cut the file. The first 132 bytes, the 128-byte preamble and the DICM
            // mark, are kept so that the damage reaches the parser instead of being turned away at
            // the signature.
            bad.resize(132 + next() % (good.size() - 132));
        } else {
            // Even rounds overwrite six bytes at random places after the mark. In C++17 the right
            // side of an assignment is evaluated first, so the value uses the earlier draw and the
            // position the later one, on every compiler.
            for (int k = 0; k < 6; ++k) bad[132 + next() % (good.size() - 132)] = static_cast<char>(next());
        }
        const auto p = path("damaged.dcm");
        test::write_bytes(p, bad);
        // Declared inside the loop, so it is gone before the next round rewrites the same path. It
        // stands outside the try block, so an exception from the constructor itself would fail the
        // test.
        DicomLoader loader(p.string());
        try {
            const Dimensions d = loader.get_dimensions();
            loader.get_metadata();
            // A damaged header may claim a huge number of slices, so at most the third is read.
            // Success is acceptable too, as the damage may miss everything that matters; only
            // other exception types, crashes and hangs count as failures.
            if (d.z > 0) loader.get_slice(0, std::min<int64_t>(d.z - 1, 2), 0);
        } catch (const LumenfieldError&) {
        } catch (const std::invalid_argument&) {
        }
    }
}

// --- Crafted files -----------------------------------------------------------------------------
// Each of these claims far more than it holds. The answer is a clear error, without first
// allocating what the claim asks for.

const char* const CRAFTED = R"PY(
import struct, zlib
from pydicom.dataelem import DataElement
from pydicom.encaps import encapsulate
from pydicom.filebase import DicomBytesIO
from pydicom.filewriter import write_file_meta_info

# Rows and Columns written with a wide value representation: their product wraps to 32.
ds = new_ds(4, 4)
ds[0x00280010] = DataElement(0x00280010, 'UV', 1045454532317448)
ds[0x00280011] = DataElement(0x00280011, 'UV', 952679208355716)
save(ds, np.zeros((64,), np.uint8), 'wide_rows.dcm')

# RLE: the header promises 30000 x 30000 pixels, the segment holds 256.
ds = new_ds(30000, 30000, bits=8)
ds.file_meta.TransferSyntaxUID = '1.2.840.10008.1.2.5'
ds.PixelData = encapsulate([struct.pack('<16I', 1, 64, *([0] * 14)) + bytes([0x81, 0]) * 2])
ds['PixelData'].is_undefined_length = True
ds['PixelData'].VR = 'OB'
ds.save_as(os.path.join(OUT, 'rle_claims_more.dcm'), write_like_original=False)

# A lossless JPEG source (its stream is made to claim 30000 x 30000 by the test).
save(new_ds(16, 16), pattern(1, 16, 16)[0], 'lossless_src.dcm')

# A deflated data set of two million empty elements from a few kilobytes.
meta = FileMetaDataset()
meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
meta.MediaStorageSOPInstanceUID = '1.2.3.4'
meta.TransferSyntaxUID = '1.2.840.10008.1.2.1.99'
fp = DicomBytesIO()
fp.is_little_endian = True
fp.is_implicit_VR = False
write_file_meta_info(fp, meta, enforce_standard=True)
z = zlib.compressobj(9, zlib.DEFLATED, -15)
body = z.compress(struct.pack('<HH2sH', 0x0009, 0x1010, b'LO', 0) * 2000000) + z.flush()
with open(os.path.join(OUT, 'deflated_empty_elements.dcm'), 'wb') as f:
    f.write(b'\0' * 128 + b'DICM' + fp.getvalue() + body)
)PY";

TEST(DicomCraftedFiles, ClaimsBeyondTheDataAreClearErrors) {
    TempDir dir;
    // The extra import goes in front because the crafted script builds a file meta group by hand.
    test::write_dicom_fixtures(dir.path(), std::string("from pydicom.dataset import FileMetaDataset\n") + CRAFTED);
    // The result is kept, because the JPEG case can only run when the converter produced its
    // source; the other cases do not need it.
    const bool lossless = test::gdcm_convert(dir / "lossless_src.dcm", dir / "lossless.dcm", "--jpeg");
    if (lossless) {
        // The stream's own frame header now says 30000 x 30000.
        std::string bytes = test::read_bytes((dir / "lossless.dcm").string());
        // FF C3 marks the frame header of a lossless JPEG stream. After the two marker bytes come
        // a 2-byte length and a 1-byte precision, which puts the height at offset 5 and the width
        // at offset 7.
        const auto sof = bytes.find("\xFF\xC3");
        ASSERT_NE(sof, std::string::npos);
        for (std::size_t at : {sof + 5, sof + 7}) {
            // JPEG stores these numbers with the high byte first: 30000 is 0x7530, so 0x75 is
            // written before 0x30.
            bytes[at] = static_cast<char>(30000 >> 8);
            bytes[at + 1] = static_cast<char>(30000 & 0xFF);
        }
        test::write_bytes(dir / "lossless_claims_more.dcm", bytes);
    }

    // Reset after the fixtures are written, so that preparing them does not raise the baseline and
    // hide a large allocation in the calls below.
    test::reset_peak_resident();
    const auto before = test::peak_resident_bytes();
    // The wrapped product of 32 samples at 2 bytes each is 64 bytes, exactly what the file stores.
    // A size check made after the multiplication would therefore pass; the two values have to be
    // judged before it.
    EXPECT_THROW_MSG(DicomLoader((dir / "wide_rows.dcm").string()).get_dimensions(), CorruptedFileError,
                     "DICOM file has invalid image dimensions: 1045454532317448 rows, 952679208355716 columns");
    EXPECT_THROW_PREFIX(DicomLoader((dir / "rle_claims_more.dcm").string()).get_slice(), ImageLoadError,
                        "Failed to read DICOM frame 0: ");
    if (lossless)
        EXPECT_THROW_MSG(DicomLoader((dir / "lossless_claims_more.dcm").string()).get_slice(), ImageLoadError,
                         "Failed to read DICOM frame 0: JPEG frame is 30000x30000 pixels but the header says 16x16");
    EXPECT_THROW_MSG(DicomLoader((dir / "deflated_empty_elements.dcm").string()).get_dimensions(), ImageLoadError,
                     "Failed to open DICOM file: the data set holds more elements than its file can carry");
    const auto after = test::peak_resident_bytes();
    // Both readings are optional, so where the platform offers no measurement the memory check is
    // left out and the error checks still count.
    if (before && after) {
        // The limit is 256 MiB. A 30000 by 30000 frame with one byte per pixel needs 900 million
        // bytes, so filling a buffer for even one of the claims would exceed it.
        EXPECT_LT(*after - *before, int64_t{256} << 20) << "a claim was allocated before it was checked";
    }

    // The frame layer says what is wrong with the RLE frame (the loader adds the frame number).
    auto file = dicom::DicomFile::open((dir / "rle_claims_more.dcm").string());
    // The frame layer is used directly here, with a geometry taken from the header and a count of
    // one frame.
    dicom::FrameIndex frames(file, dicom::FrameGeometry::from(*file, file->dataset()), 1);
    try {
        frames.decode(0);
        ADD_FAILURE() << "the RLE frame decoded";
    } catch (const dicom::FrameDecodeError& e) {
        const std::string why = e.what();
        // Either reason is accepted, because it depends on the memory of the machine whether the
        // size of the frame or the short segment is noticed first. Segments are numbered from 1 in
        // the message.
        EXPECT_TRUE(why == "RLE segment 1 holds too little data for a frame of 30000x30000 pixels" ||
                    why.find("needs more memory than is available") != std::string::npos)
            << why;
    }
}

// --- Sample files ------------------------------------------------------------------------------

struct SampleCase {
    const char* file;
    Dimensions dims;
    DType dtype;
    double pixel_um;  // 0: no calibration
    // An empty string means the modality is not checked.
    const char* modality;
    int frame;        // compared with pydicom's pixel_array
    int tolerance;
};

// Derives from the plain parameterized base, not from DicomLoaderTest, because these cases read
// ready-made files and need none of the generated ones.
class DicomSamples : public ::testing::TestWithParam<SampleCase> {};

TEST_P(DicomSamples, OpenWithTheirDimensionsCalibrationIdentityAndPixels) {
    const auto& tc = GetParam();
    // The macro also declares the variable named by its first argument, which holds the path used
    // in the rest of the test.
    LUMENFIELD_REQUIRE_SAMPLE(sample, tc.file);
    DicomLoader loader(sample.string());
    EXPECT_EQ(loader.get_dimensions(), tc.dims);
    EXPECT_EQ(loader.get_slice_info().dtype, tc.dtype);
    const auto& md = loader.get_metadata();
    EXPECT_EQ(md["format"], "DICOM");
    if (tc.pixel_um > 0) {
        // The expected numbers are written with three decimals, so the spacing in the file must
        // agree with them to within a millionth of a micrometre.
        EXPECT_NEAR(md["spatial_calibration"]["pixel_size_x_um"].get<double>(), tc.pixel_um, 1e-6);
    } else {
        EXPECT_FALSE(md.contains("spatial_calibration"));
    }
    if (*tc.modality) {
        EXPECT_EQ(md["dicom_study"]["Modality"], tc.modality);
    }
    EXPECT_TRUE(md["dicom_image_params"].contains("Transfer Syntax"));

    TempDir dir;
    const auto dump = dir / "pixels.raw";
    // The script picks one frame only when the file says it has more than one, since the pixel
    // array of a single-frame file has no frame dimension. An empty frame count is treated as 1.
    test::run_python("import pydicom, numpy as np, warnings\nwarnings.simplefilter('ignore')\n"
                     "ds = pydicom.dcmread('" + sample.string() + "')\n"
                     "a = ds.pixel_array\n"
                     "a = a[" + std::to_string(tc.frame) + "] if int(getattr(ds, 'NumberOfFrames', 1) or 1) > 1 else a\n"
                     "open('" + dump.string() + "', 'wb').write(np.ascontiguousarray(a).tobytes())\n");
    // The same rule on the loader's side: the frame number is used as z only when there are
    // several slices.
    const int64_t z = loader.get_dimensions().z > 1 ? tc.frame : 0;
    const auto got = plane_bytes(loader.get_slice(0, z, 0));
    const auto want = test::read_dump(dump);
    // Fatal, because the loop below reads both buffers up to the size of the first.
    ASSERT_EQ(got.size(), want.size());
    int worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
    EXPECT_LE(worst, tc.tolerance);
}

// Multi-frame samples are compared at a frame other than 0, so an error in locating later frames
// would show. Spacing is given in micrometres: 661.468 stands for 0.661468 mm. Only the JPEG
// colour sample gets a tolerance, of one level, because lossy decoders may round differently.
INSTANTIATE_TEST_SUITE_P(
    Cases, DicomSamples,
    ::testing::Values(SampleCase{"dicom/CT_small.dcm", {1, 1, 1, 128, 128}, DType::i16, 661.468, "CT", 0, 0},
                      SampleCase{"dicom/MR_small_RLE.dcm", {1, 1, 1, 64, 64}, DType::i16, 312.5, "MR", 0, 0},
                      SampleCase{"dicom/CT1_J2KI", {1, 1, 1, 512, 512}, DType::i16, 661.468, "CT", 0, 0},
                      SampleCase{"dicom/emri_small.dcm", {1, 10, 1, 64, 64}, DType::u16, 0, "MR", 6, 0},
                      SampleCase{"dicom/emri_small_jpeg_2k_lossless.dcm", {1, 10, 1, 64, 64}, DType::u16, 0, "MR", 6, 0},
                      SampleCase{"dicom/eCT_Supplemental.dcm", {1, 2, 1, 512, 512}, DType::u16, 388.672, "CT", 1, 0},
                      SampleCase{"dicom/SC_jpeg_no_color_transform.dcm", {1, 1, 1, 256, 256}, DType::u8, 0, "", 0, 1}),
                         [](const auto& info) { return test::param_name(info.param.file); });

}  // namespace
}  // namespace lumenfield
