#pragma once
// Small helpers shared by the ND2 reader's source files.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/text.h"

namespace lumenfield::nd2 {

inline uint32_t le32(const std::byte* p) {
    return static_cast<uint32_t>(std::to_integer<uint8_t>(p[0])) |
           (static_cast<uint32_t>(std::to_integer<uint8_t>(p[1])) << 8) |
           (static_cast<uint32_t>(std::to_integer<uint8_t>(p[2])) << 16) |
           (static_cast<uint32_t>(std::to_integer<uint8_t>(p[3])) << 24);
}

inline uint64_t le64(const std::byte* p) {
    return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

inline double le_f64(const std::byte* p) {
    const uint64_t bits = le64(p);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

std::string utf16le_to_utf8(const std::byte* p, std::size_t units);

// Inflates a zlib stream of unknown size, refusing to produce more than max_out bytes.
std::string inflate_bounded(const std::byte* src, std::size_t n, std::size_t max_out);
// Inflates a zlib stream into exactly `expected` bytes; `what` names it in errors.
void inflate_exact(const std::byte* src, std::size_t n, std::byte* dst, std::size_t expected,
                   const std::string& what);

}  // namespace lumenfield::nd2
