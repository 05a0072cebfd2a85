#pragma once
// LZW in its TIFF variant (most-significant bit first, 9 to 12 bit codes, "early change"),
// as TIFF strips and CZI subblocks store it.
#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

namespace lumenfield::codecs {

class LzwError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes until the end-of-information code or the end of the data. Output beyond
// `max_output_bytes` is an error, so a small hostile stream cannot expand without bound.
std::vector<std::byte> decode_lzw(std::span<const std::byte> data, std::size_t max_output_bytes);

// The matching encoder (used to write fixtures and benchmark files).
std::vector<std::byte> encode_lzw(std::span<const std::byte> data);

}  // namespace lumenfield::codecs
