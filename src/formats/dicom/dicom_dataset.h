#pragma once
// A bounded DICOM data-set reader.
//
// Why our own: the Debian build of GDCM keeps its assertions, so a truncated or damaged header
// aborts the process inside the library (and some inputs make it loop). This reader checks every
// length against the bytes that are there and reports damage as an exception. It reads the whole
// header up to the top-level pixel data and records where the pixel data starts; the pixel bytes
// themselves stay in the memory-mapped file until a frame is asked for.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumenfield::dicom {

// Damage in the file's structure; the message says what and where.
class DicomFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr uint32_t make_tag(uint16_t group, uint16_t element) {
    return (static_cast<uint32_t>(group) << 16) | element;
}
// "(0028,0010)"
std::string tag_string(uint32_t tag);

class DicomDataSet;

struct DicomElement {
    uint32_t tag = 0;
    char vr[2] = {0, 0};             // as written; {0, 0} in implicit-VR data
    bool undefined_length = false;
    std::span<const std::byte> value;  // the raw value bytes (empty for sequences)
    std::vector<std::shared_ptr<DicomDataSet>> items;  // sequence items
    bool is_sequence = false;

    bool has_vr(const char* two) const { return vr[0] == two[0] && vr[1] == two[1]; }
};

// How values are encoded; shared by every data set of one file.
struct Encoding {
    bool explicit_vr = true;
    bool big_endian = false;
    std::string specific_character_set;
};

class DicomDataSet {
public:
    explicit DicomDataSet(std::shared_ptr<const Encoding> encoding) : _encoding(std::move(encoding)) {}

    const DicomElement* find(uint32_t tag) const;
    bool has(uint32_t tag) const { return find(tag) != nullptr; }
    const std::vector<DicomElement>& elements() const { return _elements; }
    const Encoding& encoding() const { return *_encoding; }

    // Items of a sequence attribute (empty when absent or not a sequence).
    const std::vector<std::shared_ptr<DicomDataSet>>& items(uint32_t tag) const;
    // The first item of a sequence, or null.
    const DicomDataSet* first_item(uint32_t tag) const;

    // Text values, split at backslashes and trimmed; binary numbers are written in decimal.
    // Empty when the attribute is absent. Person names are left as written here.
    std::vector<std::string> strings(uint32_t tag) const;
    // The whole value as one trimmed text (multi-values joined with backslashes), or nothing.
    std::optional<std::string> string(uint32_t tag) const;
    // Value `index` as a number (DS, IS and the binary number VRs), or nothing.
    std::optional<double> number(uint32_t tag, std::size_t index = 0) const;
    std::optional<int64_t> integer(uint32_t tag, std::size_t index = 0) const;
    // Every value as a number; stops at the first that cannot be read.
    std::vector<double> numbers(uint32_t tag) const;

    // For display: person names as "Family, Given", multi-values joined with ", " (person names
    // with "; "), always valid UTF-8. Nothing when the value is absent or blank.
    std::optional<std::string> display(uint32_t tag) const;

    // Used by the reader.
    void _append(DicomElement element);
    void _finish();

private:
    std::shared_ptr<const Encoding> _encoding;
    std::vector<DicomElement> _elements;
    bool _sorted = true;
};

// Where the top-level pixel data lies in the file buffer.
struct PixelDataLocation {
    uint32_t tag = 0;             // (7FE0,0010), or the float variants (7FE0,0008)/(7FE0,0009)
    bool encapsulated = false;    // undefined length: items of fragments
    std::size_t offset = 0;       // first value byte
    std::size_t length = 0;       // value bytes available (clipped to the end of the file)
    bool truncated = false;       // the declared length ran past the end of the file
};

// One parsed file: the meta information, the data set without pixel data, and the bytes.
class DicomFile {
public:
    // Maps the file and reads its header. Throws DicomFormatError for data that is not DICOM or
    // whose structure is damaged, std::runtime_error when the file cannot be read at all.
    static std::shared_ptr<DicomFile> open(const std::string& path);
    // The same over bytes held in memory (fuzzing, tests).
    static std::shared_ptr<DicomFile> from_bytes(std::shared_ptr<const void> owner,
                                                 std::span<const std::byte> bytes);

    const DicomDataSet& meta() const { return *_meta; }
    const DicomDataSet& dataset() const { return *_dataset; }
    // TransferSyntaxUID of the file meta information ("" when there is none).
    const std::string& transfer_syntax() const { return _transfer_syntax; }
    const Encoding& encoding() const { return *_encoding; }
    const std::optional<PixelDataLocation>& pixel_data() const { return _pixel; }
    // The bytes the data set was read from (the mapped file, or the inflated stream).
    std::span<const std::byte> buffer() const { return _bytes; }
    // The file whose bytes buffer() maps, or "" (data in memory, or an inflated data set): lets a
    // reader fetch a few scattered bytes without faulting in pages of a large mapping.
    const std::string& source_path() const { return _source_path; }

private:
    DicomFile() = default;
    void _parse();

    std::shared_ptr<const void> _owner;
    std::span<const std::byte> _bytes;
    std::vector<std::byte> _inflated;
    std::shared_ptr<Encoding> _encoding;
    std::shared_ptr<DicomDataSet> _meta;
    std::shared_ptr<DicomDataSet> _dataset;
    std::string _transfer_syntax;
    std::optional<PixelDataLocation> _pixel;
    std::string _source_path;
};

// "Doe^John^^Dr" -> "Dr John Doe" is not what people expect in a table; we write "Doe, Dr John".
std::string format_person_name(const std::string& value);
// Bytes of unknown or Latin-1 text made into valid UTF-8.
std::string to_utf8(std::string_view text);

// Tags used across the reader.
namespace tags {
constexpr uint32_t TransferSyntaxUID = make_tag(0x0002, 0x0010);
constexpr uint32_t SpecificCharacterSet = make_tag(0x0008, 0x0005);
constexpr uint32_t ImageType = make_tag(0x0008, 0x0008);
constexpr uint32_t SOPClassUID = make_tag(0x0008, 0x0016);
constexpr uint32_t SOPInstanceUID = make_tag(0x0008, 0x0018);
constexpr uint32_t StudyDate = make_tag(0x0008, 0x0020);
constexpr uint32_t AcquisitionDateTime = make_tag(0x0008, 0x002A);
constexpr uint32_t AccessionNumber = make_tag(0x0008, 0x0050);
constexpr uint32_t Modality = make_tag(0x0008, 0x0060);
constexpr uint32_t Manufacturer = make_tag(0x0008, 0x0070);
constexpr uint32_t InstitutionName = make_tag(0x0008, 0x0080);
constexpr uint32_t StationName = make_tag(0x0008, 0x1010);
constexpr uint32_t StudyDescription = make_tag(0x0008, 0x1030);
constexpr uint32_t SeriesDescription = make_tag(0x0008, 0x103E);
constexpr uint32_t ManufacturerModelName = make_tag(0x0008, 0x1090);
constexpr uint32_t CodeMeaning = make_tag(0x0008, 0x0104);
constexpr uint32_t PatientName = make_tag(0x0010, 0x0010);
constexpr uint32_t PatientID = make_tag(0x0010, 0x0020);
constexpr uint32_t PatientBirthDate = make_tag(0x0010, 0x0030);
constexpr uint32_t PatientSex = make_tag(0x0010, 0x0040);
constexpr uint32_t PatientAge = make_tag(0x0010, 0x1010);
constexpr uint32_t ContrastBolusAgent = make_tag(0x0018, 0x0010);
constexpr uint32_t BodyPartExamined = make_tag(0x0018, 0x0015);
constexpr uint32_t SequenceName = make_tag(0x0018, 0x0024);
constexpr uint32_t SliceThickness = make_tag(0x0018, 0x0050);
constexpr uint32_t KVP = make_tag(0x0018, 0x0060);
constexpr uint32_t RepetitionTime = make_tag(0x0018, 0x0080);
constexpr uint32_t EchoTime = make_tag(0x0018, 0x0081);
constexpr uint32_t InversionTime = make_tag(0x0018, 0x0082);
constexpr uint32_t MagneticFieldStrength = make_tag(0x0018, 0x0087);
constexpr uint32_t SpacingBetweenSlices = make_tag(0x0018, 0x0088);
constexpr uint32_t SoftwareVersions = make_tag(0x0018, 0x1020);
constexpr uint32_t ProtocolName = make_tag(0x0018, 0x1030);
constexpr uint32_t ReconstructionDiameter = make_tag(0x0018, 0x1100);
constexpr uint32_t ExposureTime = make_tag(0x0018, 0x1150);
constexpr uint32_t XRayTubeCurrent = make_tag(0x0018, 0x1151);
constexpr uint32_t Exposure = make_tag(0x0018, 0x1152);
constexpr uint32_t ImagerPixelSpacing = make_tag(0x0018, 0x1164);
constexpr uint32_t ConvolutionKernel = make_tag(0x0018, 0x1210);
constexpr uint32_t FlipAngle = make_tag(0x0018, 0x1314);
constexpr uint32_t PulseSequenceName = make_tag(0x0018, 0x9005);
constexpr uint32_t SeriesInstanceUID = make_tag(0x0020, 0x000E);
constexpr uint32_t ImagePositionPatient = make_tag(0x0020, 0x0032);
constexpr uint32_t NumberOfTemporalPositions = make_tag(0x0020, 0x0105);
constexpr uint32_t ImageComments = make_tag(0x0020, 0x4000);
constexpr uint32_t FrameContentSequence = make_tag(0x0020, 0x9111);
constexpr uint32_t PlanePositionSequence = make_tag(0x0020, 0x9113);
constexpr uint32_t TemporalPositionIndex = make_tag(0x0020, 0x9128);
constexpr uint32_t DimensionIndexValues = make_tag(0x0020, 0x9157);
constexpr uint32_t ConcatenationUID = make_tag(0x0020, 0x9161);
constexpr uint32_t ConcatenationFrameOffsetNumber = make_tag(0x0020, 0x9228);
constexpr uint32_t DimensionOrganizationType = make_tag(0x0020, 0x9311);
constexpr uint32_t SamplesPerPixel = make_tag(0x0028, 0x0002);
constexpr uint32_t PhotometricInterpretation = make_tag(0x0028, 0x0004);
constexpr uint32_t PlanarConfiguration = make_tag(0x0028, 0x0006);
constexpr uint32_t NumberOfFrames = make_tag(0x0028, 0x0008);
constexpr uint32_t Rows = make_tag(0x0028, 0x0010);
constexpr uint32_t Columns = make_tag(0x0028, 0x0011);
constexpr uint32_t PixelSpacing = make_tag(0x0028, 0x0030);
constexpr uint32_t BitsAllocated = make_tag(0x0028, 0x0100);
constexpr uint32_t BitsStored = make_tag(0x0028, 0x0101);
constexpr uint32_t HighBit = make_tag(0x0028, 0x0102);
constexpr uint32_t PixelRepresentation = make_tag(0x0028, 0x0103);
constexpr uint32_t WindowCenter = make_tag(0x0028, 0x1050);
constexpr uint32_t WindowWidth = make_tag(0x0028, 0x1051);
constexpr uint32_t PixelMeasuresSequence = make_tag(0x0028, 0x9110);
constexpr uint32_t ContainerIdentifier = make_tag(0x0040, 0x0512);
constexpr uint32_t SpecimenDescriptionSequence = make_tag(0x0040, 0x0560);
constexpr uint32_t SpecimenIdentifier = make_tag(0x0040, 0x0551);
constexpr uint32_t SpecimenShortDescription = make_tag(0x0040, 0x0600);
constexpr uint32_t ZOffsetInSlideCoordinateSystem = make_tag(0x0040, 0x074A);
constexpr uint32_t ImagedVolumeWidth = make_tag(0x0048, 0x0001);
constexpr uint32_t ImagedVolumeHeight = make_tag(0x0048, 0x0002);
constexpr uint32_t ImagedVolumeDepth = make_tag(0x0048, 0x0003);
constexpr uint32_t TotalPixelMatrixColumns = make_tag(0x0048, 0x0006);
constexpr uint32_t TotalPixelMatrixRows = make_tag(0x0048, 0x0007);
constexpr uint32_t OpticalPathSequence = make_tag(0x0048, 0x0105);
constexpr uint32_t OpticalPathIdentifier = make_tag(0x0048, 0x0106);
constexpr uint32_t IlluminationTypeCodeSequence = make_tag(0x0022, 0x0016);
constexpr uint32_t LensesCodeSequence = make_tag(0x0022, 0x0019);
constexpr uint32_t OpticalPathIdentificationSequence = make_tag(0x0048, 0x0207);
constexpr uint32_t PlanePositionSlideSequence = make_tag(0x0048, 0x021A);
constexpr uint32_t ColumnPositionInTotalImagePixelMatrix = make_tag(0x0048, 0x021E);
constexpr uint32_t RowPositionInTotalImagePixelMatrix = make_tag(0x0048, 0x021F);
constexpr uint32_t NumberOfOpticalPaths = make_tag(0x0048, 0x0302);
constexpr uint32_t TotalPixelMatrixFocalPlanes = make_tag(0x0048, 0x0303);
constexpr uint32_t NumberOfSlices = make_tag(0x0054, 0x0081);
constexpr uint32_t SharedFunctionalGroupsSequence = make_tag(0x5200, 0x9229);
constexpr uint32_t PerFrameFunctionalGroupsSequence = make_tag(0x5200, 0x9230);
constexpr uint32_t ExtendedOffsetTable = make_tag(0x7FE0, 0x0001);
constexpr uint32_t FloatPixelData = make_tag(0x7FE0, 0x0008);
constexpr uint32_t DoubleFloatPixelData = make_tag(0x7FE0, 0x0009);
constexpr uint32_t PixelData = make_tag(0x7FE0, 0x0010);
}  // namespace tags

}  // namespace lumenfield::dicom
