#pragma once
// zlib ("Adobe Deflate") streams as TIFF tiles and strips store them.
#include <cstddef>
#include <span>
#include <stdexcept>

namespace lumenfield::codecs {

class DeflateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Inflates `data` into `out`, stopping when `out` is full or the stream ends; returns the number of
// bytes written. Throws DeflateError for a damaged stream.
std::size_t inflate_into(std::span<const std::byte> data, std::span<std::byte> out);

}  // namespace lumenfield::codecs
