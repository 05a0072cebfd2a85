#pragma once
// Baseline and progressive 8-bit JPEG decoding through libjpeg(-turbo), shared by the readers
// that carry JPEG data (TIFF/SVS tiles, CZI subblocks, DICOM frames), and baseline encoding for
// previews.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "core/ndarray.h"

namespace lumenfield::codecs {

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
