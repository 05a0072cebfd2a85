#pragma once
// Frames of a DICOM object: where each frame's bytes are, and how to decode one frame alone.
//
// Decoders: uncompressed data, RLE and lossless JPEG are read here; 8-bit DCT JPEG through the
// shared libjpeg codec; JPEG 2000 (and HTJ2K) through OpenJPEG; JPEG-LS through CharLS. Every
// decoder is re-entrant: frames of one object may be decoded on several threads at once. (GDCM's
// codecs are not used: in Debian's build they abort or stall on damaged frames.)
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ndarray.h"
#include "formats/dicom/dicom_dataset.h"

namespace lumenfield::dicom {

// A frame could not be produced. `missing_decoder` marks the case where this build has no decoder
// for the transfer syntax (as opposed to damaged data).
class FrameDecodeError : public std::runtime_error {
public:
    FrameDecodeError(const std::string& message, bool missing_decoder = false)
        : std::runtime_error(message), missing_decoder(missing_decoder) {}
    bool missing_decoder;
};

// The sample type of planes: by BitsAllocated (8 when absent) and PixelRepresentation (0 when
// absent; 1 is signed): up to 8 bits 8-bit, 9 to 16 bits 16-bit, more than 16 bits 32-bit float.
DType sample_type(int64_t bits_allocated, int64_t pixel_representation);

// The registered name of a UID ("JPEG Baseline (Process 1)"), or the UID itself when unknown.
std::string uid_name(const std::string& uid);

// What a frame looks like, from the image pixel attributes.
struct FrameGeometry {
    int64_t rows = 0;
    int64_t columns = 0;
    int64_t samples = 1;
    int64_t bits_allocated = 8;
    int64_t bits_stored = 8;
    bool is_signed = false;
    int64_t planar_configuration = 0;
    std::string photometric;
    std::string transfer_syntax;
    bool big_endian = false;
    uint32_t pixel_tag = tags::PixelData;

    static FrameGeometry from(const DicomFile& file, const DicomDataSet& ds);
    DType dtype() const { return sample_type(bits_allocated, is_signed ? 1 : 0); }
    bool colour() const { return samples >= 3; }
    // Output plane shape: (rows, columns) or (rows, columns, 3).
    Shape plane_shape() const;
    // Bytes of one uncompressed frame as stored (bits for 1-bit data are rounded up).
    int64_t stored_frame_bytes() const;
};

// Where each frame's bytes are. Built once; read-only afterwards (safe to share across threads).
class FrameIndex {
public:
    FrameIndex(std::shared_ptr<const DicomFile> file, const FrameGeometry& geometry,
               int64_t number_of_frames);

    bool encapsulated() const { return _encapsulated; }
    // Frames whose bytes are present in the file.
    int64_t available() const { return _available; }
    int64_t declared() const { return _declared; }
    const FrameGeometry& geometry() const { return _geometry; }

    // Which decoder frame `index` goes to (from the transfer syntax and the frame's own header).
    enum class Decoder { None, Native, Rle, Jpeg, JpegLossless, JpegLs, OpenJpeg, Missing };
    Decoder decoder(int64_t index) const;

    // Decodes frame `index` into the plane shape and sample type of the geometry. Colour data
    // comes out as RGB. Throws FrameDecodeError.
    NdArray decode(int64_t index) const;
    // Decodes frame `index` straight into memory the caller owns, as decode() would produce it:
    // rows x columns x (1 or 3) bytes per row, rows `row_stride` bytes apart, from `out`. Only
    // 8-bit DCT JPEG frames of one or three samples are decoded this way; for any other frame it
    // returns false without writing anything. Throws FrameDecodeError as decode() does.
    bool decode_into(int64_t index, std::byte* out, std::size_t row_stride) const;
    // The compressed bytes of one frame (fragments joined when a frame spans several).
    std::vector<std::byte> frame_bytes(int64_t index) const;

private:
    // The fragments of one frame: through the offset table when it agrees with the items (only
    // the frame's own items are read), else through a walk over every item (made once).
    std::vector<std::span<const std::byte>> _frame_parts(int64_t index) const;
    // One frame's compressed bytes: its single fragment in place, or several joined into `joined`.
    std::span<const std::byte> _frame_data(int64_t index, std::vector<std::byte>& joined) const;
    bool _parts_from_table(int64_t index, std::vector<std::span<const std::byte>>& parts) const;
    void _walk_all() const;

    std::shared_ptr<const DicomFile> _file;
    FrameGeometry _geometry;
    bool _encapsulated = false;
    int64_t _declared = 0;
    int64_t _available = 0;
    // Offset table mode: frame starts relative to the first fragment item.
    std::vector<uint64_t> _table;
    std::size_t _first_item = 0;
    std::size_t _value_end = 0;
    // Walk mode (or the table's fallback): per frame the fragment range [first, last).
    mutable std::once_flag _walk_once;
    mutable int64_t _walk_available = 0;
    mutable std::vector<std::pair<std::size_t, std::size_t>> _frame_fragments;
    mutable std::vector<std::span<const std::byte>> _fragments;
};

// Frames larger than this are refused before any decoder allocates them.
int64_t frame_byte_budget();

}  // namespace lumenfield::dicom
