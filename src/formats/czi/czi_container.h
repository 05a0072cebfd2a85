#pragma once
// Reader of the ZISRAW container that Zeiss CZI files use: segments, file header, subblock
// directory, subblocks and the metadata XML, and assembly of subblocks into one array.
//
// Every offset and size read from the file is checked against the file before use, and every
// allocation sized by the file is checked against a byte limit, so hostile files end in an
// error, never in a crash, a hang or an exhausted machine.
//
// Not thread-safe as a whole (one user at a time); reads are positioned (pread), so decoding
// could be spread over threads without a shared file position.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ndarray.h"

namespace lumenfield {

// Base of the container's errors.
class CziError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file's structure is malformed in a way the per-subblock reading of the loader may get
// around: a malformed directory entry, a decoded size that does not match, a directory whose
// entries cannot be assembled into one array.
class CziFormatError : public CziError {
public:
    using CziError::CziError;
};

// No segment starts at the position asked for.
class SegmentNotFoundError : public CziError {
public:
    using CziError::CziError;
};

// A pixel type or compression this reader does not know.
class CziUnsupportedError : public CziError {
public:
    using CziError::CziError;
};

// Where the container's bytes come from: a file (positioned reads) or memory.
class CziByteSource {
public:
    virtual ~CziByteSource() = default;
    virtual int64_t size() const = 0;
    // Reads exactly `n` bytes at `offset` into `dst`; returns false when they are not all there.
    virtual bool read_at(int64_t offset, std::size_t n, void* dst) const = 0;
    // The path of a file source, empty for memory.
    virtual const std::string& path() const = 0;

    static std::shared_ptr<CziByteSource> open_file(const std::string& path);
    static std::shared_ptr<CziByteSource> from_memory(std::shared_ptr<const std::vector<std::byte>> bytes);
};

struct CziSegmentHeader {
    std::string sid;
    int64_t allocated_size = 0;
    int64_t used_size = 0;
    int64_t offset = 0;  // of the header
    int64_t data_offset() const { return offset + 32; }
    // The bytes in use (used_size, or allocated_size when used_size is 0).
    int64_t data_size() const { return used_size > 0 ? used_size : allocated_size; }
};

struct CziFileHeader {
    int32_t major = 0;
    int32_t minor = 0;
    std::array<uint8_t, 16> primary_file_guid{};
    std::array<uint8_t, 16> file_guid{};
    int32_t file_part = 0;
    int64_t directory_position = 0;
    int64_t metadata_position = 0;
    bool update_pending = false;
    int64_t attachment_directory_position = 0;
};

struct CziDimensionEntry {
    std::string dimension;
    int32_t start = 0;
    int32_t size = 0;
    float start_coordinate = 0.f;
    int32_t stored_size = 0;  // 0: equal to size
};

struct CziPixelType {
    int32_t code;
    const char* name;
    DType dtype;
    int samples;
};

// The table of pixel types; nullptr for an unknown code.
const CziPixelType* czi_pixel_type(int32_t code);
// "Uncompressed", "JpgFile", "LZW", "JpegXrFile", "Zstd0", "Zstd1", or "" for an unknown code.
std::string czi_compression_name(int32_t code);

struct CziDirectoryEntry {
    static constexpr int FIXED_SIZE = 32;
    static constexpr int DIMENSION_SIZE = 20;

    int32_t pixel_type = 0;
    int64_t file_position = 0;
    int32_t file_part = 0;
    int32_t compression = 0;
    uint8_t pyramid_type = 0;
    // In axis order: the order in the file reversed, so the dimension stored last comes first.
    std::vector<CziDimensionEntry> dimension_entries;

    // Derived (the sample axis "0" last, M left out):
    std::string axes;
    Shape shape;
    Shape stored_shape;
    std::vector<int64_t> start;
    std::optional<int64_t> mosaic_index;

    int64_t storage_size() const {
        return FIXED_SIZE + DIMENSION_SIZE * static_cast<int64_t>(dimension_entries.size());
    }
    DType dtype() const;
    int samples() const;
    // Index of an axis letter in `axes`, or -1.
    int axis_index(char letter) const;
    // Stored smaller than its logical size along X or Y.
    bool is_downscaled() const;
    // A downscaled subblock of a pyramid layer (pyramid type not 0).
    bool is_pyramid_subblock() const { return pyramid_type != 0 && is_downscaled(); }
};

// A downscaled pyramid subblock that is not part of the assembled image: its logical box, where
// it lies in the assembled image (level-0 pixels, per axis of `shape()`), and its layer: its
// stored pixels are the image reduced 2^layer times.
struct CziPyramidTile {
    CziDirectoryEntry entry;
    std::vector<int64_t> offset;
    int layer = 0;
};

struct CziSubBlock {
    CziDirectoryEntry entry;  // the subblock's own embedded entry
    int32_t metadata_size = 0;
    int32_t attachment_size = 0;
    int64_t data_size = 0;
    int64_t data_offset = 0;  // of the pixel data within its file
    int32_t file_part = 0;    // which file of a multi-file set holds it
};

class CziContainerReader {
public:
    // Limit for any single allocation sized by the file when none is given.
    static constexpr int64_t DEFAULT_MAX_ALLOCATION_BYTES = int64_t{8} << 30;

    // Opens a file: checks the magic, reads the header and switches to the master file of a
    // multi-file set. Throws CziError (or a subclass) when the file cannot be opened as CZI.
    explicit CziContainerReader(const std::string& path);
    // Reads from an existing source (memory, for fuzzing and tests); multi-file parts fail.
    explicit CziContainerReader(std::shared_ptr<CziByteSource> source);
    ~CziContainerReader();
    CziContainerReader(const CziContainerReader&) = delete;
    CziContainerReader& operator=(const CziContainerReader&) = delete;

    const CziFileHeader& header() const { return _header; }
    // The path actually read (the master's path for a part of a multi-file set).
    const std::string& path() const;

    // Refuse any array or buffer of more bytes than this (the loader passes its memory budget).
    void set_max_allocation_bytes(int64_t bytes) { _max_alloc = bytes; }
    int64_t max_allocation_bytes() const { return _max_alloc; }

    // Diagnostic messages issued so far (each is also written to standard error).
    const std::vector<std::string>& warnings() const { return _warnings; }
    // Silences standard error (messages are still collected); for fuzzing.
    void set_quiet(bool quiet) { _quiet = quiet; }

    // Segment header at `offset`; SegmentNotFoundError when none starts there.
    CziSegmentHeader read_segment_header(int64_t offset) const;
    // Every segment with the given id, walking the file from its start.
    std::vector<CziSegmentHeader> scan_segments(const std::string& sid);

    // The metadata XML (line ends made LF, invalid UTF-8 replaced), or nothing.
    std::optional<std::string> metadata();

    const std::vector<CziDirectoryEntry>& subblock_directory();
    // The entries assembled into the image: those with a mosaic index, by ascending index (all
    // entries in directory order when none has one), leaving out downscaled pyramid subblocks
    // wherever full-resolution subblocks of the same plane are present.
    const std::vector<CziDirectoryEntry>& filtered_subblock_directory();

    CziSubBlock read_subblock(const CziDirectoryEntry& entry);
    std::vector<CziSubBlock> subblocks();
    // The decoded pixels of a subblock, of its `shape` (enlarged from `stored_shape` when
    // `resize`), colour samples in RGB(A) order.
    NdArray subblock_data(const CziSubBlock& subblock, bool resize = true);

    // Assembled geometry (computed once from directory entries, no pixel data). Throws
    // CziFormatError when the filtered entries cannot form one array.
    const std::string& axes();
    const Shape& shape();
    const std::vector<int64_t>& start();
    DType dtype();
    int64_t nbytes();

    // The downscaled pyramid subblocks left out of the assembled image, in directory order: those
    // with the image's axes whose logical size is the same power of two (2, 4, 8, ...) times
    // their stored size along X and Y (to within that factor). Others are passed over.
    const std::vector<CziPyramidTile>& pyramid_tiles();

    // The whole assembled image.
    NdArray asarray();
    // One box of the assembled image: `begin` and `extent` per axis of `shape()`. Only the
    // subblocks that overlap the box are read.
    NdArray read_region(const std::vector<int64_t>& begin, const Shape& extent);
    // The same into an existing C-contiguous array of the region's shape and the image's sample
    // type (reused between planes: a fresh large buffer costs a page fault per page).
    void read_region_into(const std::vector<int64_t>& begin, NdArray& out);

    void close();

private:
    struct Geometry {
        std::string axes;
        Shape shape;
        std::vector<int64_t> start;
        DType dtype = DType::u8;
        // Scenes far apart are each placed at the top-left of the plane: per scene start index,
        // the X and Y origin its subblocks are placed from.
        int scene_axis = -1, x_axis = -1, y_axis = -1;
        std::map<int64_t, std::pair<int64_t, int64_t>> scene_origin;
    };

    void _open(std::shared_ptr<CziByteSource> source, bool allow_master_switch);
    void _warn(const std::string& message) const;
    const Geometry& _geometry();
    std::vector<int64_t> _entry_offset(const CziDirectoryEntry& entry);
    CziDirectoryEntry _parse_entry(const std::byte* p, std::size_t available, std::size_t* used) const;
    std::vector<CziDirectoryEntry> _read_directory_segment(const CziSegmentHeader& seg);
    const CziByteSource& _part_source(int32_t file_part);
    std::vector<std::byte> _read_bytes(const CziByteSource& src, int64_t offset, int64_t n) const;
    // Decodes the JPEG XR subblocks among `entries` in one request to the decoding process, for subblock_data.
    void _prefetch_jpegxr(const std::vector<const CziDirectoryEntry*>& entries);

    std::shared_ptr<CziByteSource> _source;
    std::map<int32_t, std::shared_ptr<CziByteSource>> _parts;
    CziFileHeader _header;
    int64_t _max_alloc = DEFAULT_MAX_ALLOCATION_BYTES;
    bool _quiet = false;
    mutable std::vector<std::string> _warnings;
    std::optional<std::optional<std::string>> _metadata;
    std::optional<std::vector<CziDirectoryEntry>> _directory;
    std::optional<std::vector<CziDirectoryEntry>> _filtered;
    std::optional<Geometry> _geom;
    std::optional<std::vector<CziPyramidTile>> _pyramid;
    // Decoded JPEG XR subblocks of the region being read, by file part and data offset.
    std::map<std::pair<int32_t, int64_t>, NdArray> _jxr_decoded;
};

// Copies `src` into `dst` (same shape), converting the sample type when they differ.
void czi_copy_into(const NdArray& src, const NdArray& dst);
// The smallest sample type that holds every one of `types`.
DType czi_promote_types(const std::vector<DType>& types);

}  // namespace lumenfield
