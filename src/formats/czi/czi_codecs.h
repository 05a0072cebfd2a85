#pragma once
// Decoders for the CZI-specific subblock compressions: JPEG XR (jxrlib) and Zstandard in its
// two CZI framings. JPEG and LZW live in formats/codecs because other readers share them.
#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/ndarray.h"

namespace lumenfield::czi {

class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool have_jpegxr();
bool have_zstd();

// A decoded JPEG XR image: (height, width) or (height, width, samples). Three- and four-sample
// images come back in RGB(A) order whatever order the stream declares. `max_output_bytes` is
// checked against the stream's header before anything image-sized is allocated.
NdArray decode_jpegxr(std::span<const std::byte> data, std::size_t max_output_bytes);

// The same in a separate decoding process: jxrlib is not hardened against damaged data, and a
// crash or hang inside it ends that process with an error here instead of ending the program (the
// next call starts a new one). Streams and pixels travel through a shared memory file that is kept
// between calls. Outside Linux this decodes in place.
NdArray decode_jpegxr_isolated(std::span<const std::byte> data, std::size_t max_output_bytes);
// Several streams in one request (one round trip for all the subblocks of a plane);
// stream i may decode to at most max_output_bytes[i]. The first failure fails the batch.
std::vector<NdArray> decode_jpegxr_isolated(const std::vector<std::span<const std::byte>>& streams,
                                            const std::vector<std::size_t>& max_output_bytes);

// Encodes uint8/uint16/float32 (height, width) grey or uint8 (height, width, 3) BGR pixels the
// way ZEN stores them (grey, or the 24bppBGR pixel format). quality 1.0 is lossless. Used to write
// fixtures and benchmark files.
std::vector<std::byte> encode_jpegxr(const NdArray& pixels, float quality = 1.0f);

// A frame or header whose decoded size is not the one the caller expects.
class SizeMismatch : public CodecError {
public:
    using CodecError::CodecError;
};

// "Zstd0": one plain Zstandard frame, decoded into `out`, which it must fill exactly
// (SizeMismatch otherwise).
void decode_zstd0(std::span<const std::byte> data, std::span<std::byte> out);

// "Zstd1": a small header (its first byte is its own size; chunk 1 carries a flag byte whose bit 0
// says the low and high bytes of 16-bit samples are stored as two separate planes, low first)
// followed by one Zstandard frame. `sample_bytes` is the size of one sample of the pixel type.
void decode_zstd1(std::span<const std::byte> data, std::span<std::byte> out, std::size_t sample_bytes);

// The matching encoders, for fixtures and benchmarks.
std::vector<std::byte> encode_zstd0(std::span<const std::byte> raw, int level = 1);
std::vector<std::byte> encode_zstd1(std::span<const std::byte> raw, bool hilo_split, int level = 1);

}  // namespace lumenfield::czi
