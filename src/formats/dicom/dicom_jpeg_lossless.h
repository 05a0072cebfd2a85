#pragma once
// Lossless JPEG (ITU T.81 process 14, SOF3, Huffman coded): the codec of DICOM's JPEG Lossless
// transfer syntaxes. libjpeg-turbo 2.1 does not decode it, and GDCM's decoder aborts on damaged
// streams in Debian's build, so it is decoded here: every read is bounded by the data at hand.
#include <functional>
#include <span>
#include <stdexcept>

#include "core/ndarray.h"

namespace lumenfield::dicom {

class JpegLosslessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LosslessFrame {
    int width = 0;
    int height = 0;
    int components = 0;
    int precision = 0;
    // (height, width) or (height, width, components) samples, uint16 (uint8 when precision <= 8),
    // raw P-bit values after the point transform.
    NdArray samples;
};

// Decodes one lossless JPEG stream. Throws JpegLosslessError for anything it cannot decode.
// `accept`, when given, sees the frame header (size, components, precision; no samples yet)
// before anything sized by it is allocated, and throws to refuse the stream.
LosslessFrame decode_jpeg_lossless(std::span<const std::byte> data,
                                   const std::function<void(const LosslessFrame&)>& accept = {});

}  // namespace lumenfield::dicom
