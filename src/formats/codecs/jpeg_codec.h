#pragma once
// 8-bit JPEG through libjpeg(-turbo): the one JPEG module of the readers (SVS tiles, TIFF and CZI
// JPEG data, DICOM frames) and baseline encoding for previews. Decoding takes baseline, extended
// and progressive DCT streams, Huffman or arithmetic coded; lossless JPEG (DICOM) is decoded
// elsewhere.
//
// Data that libjpeg can only "repair" (a stream cut short, a bad Huffman code, a marker in the
// middle of the entropy-coded data) is an error here, not a warning: it would otherwise come back
// as grey or garbled pixels reported as success. A stream whose pixels are all there but whose
// end marker is missing still decodes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "core/ndarray.h"

namespace lumenfield::codecs {

// Most scans a progressive stream may have (libjpeg-turbo's own limit in its tools).
constexpr int MAX_JPEG_SCANS = 100;

// Raised for data libjpeg cannot decode; the message is libjpeg's own text.
class JpegError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How three-component data is to be read.
enum class JpegColorTransform {
    Auto,   // as libjpeg infers it from the JFIF / Adobe markers (usually YCbCr)
    YCbCr,  // the components are YCbCr: convert to RGB
    None,   // the components already are RGB (e.g. TIFF Photometric RGB): no conversion
};

struct JpegDecodeOptions {
    // Abbreviated table stream (TIFF JPEGTables): quantisation and Huffman tables that the
    // image stream itself leaves out. Empty when the stream is complete.
    std::span<const std::byte> tables;
    JpegColorTransform color_transform = JpegColorTransform::Auto;
    // Refuse streams whose decoded pixels would need more bytes than this (0: no limit). Checked
    // on the header, before libjpeg allocates anything sized by the image.
    std::size_t max_output_bytes = 0;
};

struct JpegInfo {
    int width = 0;
    int height = 0;
    int components = 0;  // of the decoded output: 1 grey, 3 RGB, 4 CMYK
};

// A reusable decompressor, for decoding many streams on one thread (the tiles of a page): tables
// loaded once stay for every stream that follows, and libjpeg's working memory is reused. Not
// shared between threads.
class JpegDecoder {
public:
    JpegDecoder();
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // Reads an abbreviated table stream (TIFF JPEGTables); its tables serve every later stream
    // that leaves them out. Throws JpegError.
    void load_tables(std::span<const std::byte> tables);
    // Reads the header of an image stream and chooses the output colour space. `data` must stay
    // valid until the image is read or dropped. Throws JpegError (nothing is started then).
    JpegInfo start(std::span<const std::byte> data, JpegColorTransform transform);
    // Decodes the next rows of the started image into rows[0 .. n) (each info.width x
    // info.components bytes) and returns how many were written: at least one while rows remain,
    // 0 once every row is out (the stream is then finished). Throws JpegError and drops the image.
    int read_rows(std::byte* const* rows, int n);
    // Drops a started image.
    void abort();

    struct State;

private:
    std::unique_ptr<State> _s;
};

// Reads the header only.
JpegInfo read_jpeg_info(std::span<const std::byte> data, const JpegDecodeOptions& options = {});

// Decodes to uint8 (height, width) for one component, (height, width, 3) RGB for three,
// (height, width, 4) for CMYK/YCCK data (left as libjpeg delivers it).
NdArray decode_jpeg(std::span<const std::byte> data, const JpegDecodeOptions& options = {});

// The same into memory the caller owns (a tile's place in a larger image): `expect.height` rows
// of `expect.width` x `expect.components` bytes, `row_stride` bytes apart, from `out`. Throws
// JpegError, before writing anything, when the stream's decoded size differs from `expect`.
void decode_jpeg_into(std::span<const std::byte> data, const JpegDecodeOptions& options, const JpegInfo& expect,
                      std::byte* out, std::size_t row_stride);

// Baseline JPEG with optimised Huffman tables at `quality` (1..100) from unsigned 8-bit samples
// of shape (height, width) or (height, width, 1) (a one-component grey JPEG), (height, width, 3)
// RGB, or (height, width, 4) RGBA whose alpha is left out. Any strides. Throws
// std::invalid_argument for another shape, type or quality, JpegError with libjpeg's text.
std::string encode_jpeg(const NdArray& image, int quality);

}  // namespace lumenfield::codecs
