#pragma once
// JPEG 2000 decoding (and, for fixtures and benchmarks, encoding) through OpenJPEG.
//
// Aperio stores each tile of a JPEG 2000 slide as a bare J2K codestream under two private TIFF
// compression codes: 33003 holds Y, Cb, Cr components coded without the multi-component
// transform (chroma often subsampled), which we turn into RGB ourselves; 33005 holds R, G, B
// with the transform, which OpenJPEG undoes. Builds without OpenJPEG keep these functions but
// jpeg2000_available() is false and decoding throws Jpeg2000Error.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <stdexcept>
#include <vector>

#include "core/ndarray.h"

namespace lumenfield::codecs {

// Raised for data OpenJPEG cannot decode (its own message is part of the text), and for every
// call in a build without OpenJPEG.
class Jpeg2000Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How three decoded components are to be read.
enum class Jpeg2000Color {
    RGB,    // the components are R, G, B (OpenJPEG has undone any transform)
    YCbCr,  // the components are full-range BT.601 Y, Cb, Cr: convert to RGB
};

// Whether this build decodes JPEG 2000 at all.
bool jpeg2000_available();

// The one wording of "this build cannot decode that": "this build has no JPEG 2000 decoder
// (OpenJPEG)" for ("JPEG 2000", "OpenJPEG").
std::string missing_decoder_text(const std::string& codec, const std::string& library);

struct Jpeg2000Info {
    int width = 0;
    int height = 0;
    int components = 0;
};

// Decodes a J2K codestream (or a JP2 file) of 8-bit-or-less components into interleaved uint8
// samples. Writes rows [0, out_rows) and columns [0, out_cols) of the decoded image into `out`,
// whose rows are `out_row_bytes` apart; whatever the image does not cover is set to zero.
// The decoded image must have `expected_components` components and at most `max_pixels`
// pixels (checked on the header, before OpenJPEG allocates anything sized by the image).
Jpeg2000Info decode_jpeg2000_into(std::span<const std::byte> data, Jpeg2000Color color,
                                  int expected_components, std::byte* out,
                                  std::size_t out_row_bytes, int out_rows, int out_cols,
                                  std::size_t max_pixels);

// The whole image as (height, width, components) uint8, or (height, width) for one component.
NdArray decode_jpeg2000(std::span<const std::byte> data, Jpeg2000Color color,
                        std::size_t max_pixels = std::size_t{1} << 28);

// A decoded image as OpenJPEG delivers it: per component, `precision`-bit samples (signed or
// not) held as 32-bit integers, `w` x `h` of them, each covering dx x dy pixels of the image.
struct Jpeg2000Component {
    int precision = 0;
    bool is_signed = false;
    int dx = 1, dy = 1;
    int w = 0, h = 0;
    const int32_t* data = nullptr;  // w * h samples, filled once decoded
};
struct Jpeg2000Image {
    int width = 0;
    int height = 0;
    std::vector<Jpeg2000Component> components;
    std::shared_ptr<const void> owner;  // keeps the samples alive
};

// Decodes a J2K codestream or JP2 file of any precision up to 31 bits. `accept` sees the header
// (sizes and component layout, no samples yet) before OpenJPEG allocates anything sized by the
// image, and throws to refuse it.
Jpeg2000Image decode_jpeg2000_samples(std::span<const std::byte> data,
                                      const std::function<void(const Jpeg2000Image&)>& accept);

struct Jpeg2000EncodeOptions {
    Jpeg2000Color color = Jpeg2000Color::RGB;
    // Reversible 5/3 wavelet: lossless for RGB; for YCbCr only the colour conversion loses.
    bool lossless = true;
    // Compression ratio of the lossy (9/7) mode.
    float ratio = 20.0f;
    // YCbCr only: horizontal chroma subsampling (1 or 2, as Aperio's 4:2:2 tiles).
    int chroma_dx = 1;
};

// Encodes (height, width, 3) uint8 RGB as a bare J2K codestream. RGB is coded with the
// multi-component transform; YCbCr is converted from RGB here and coded without it.
std::vector<std::byte> encode_jpeg2000(const NdArray& rgb, const Jpeg2000EncodeOptions& options = {});

}  // namespace lumenfield::codecs
