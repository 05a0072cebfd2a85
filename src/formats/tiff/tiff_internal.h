#pragma once
// Helpers shared by the parts of the TIFF layer (not part of its public interface).
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "formats/tiff/tiff_file.h"

namespace lumenfield::tiff_detail {

// TIFF tag numbers used by the layer.
enum Tag : uint16_t {
    NEW_SUBFILE_TYPE = 254,
    IMAGE_WIDTH = 256,
    IMAGE_LENGTH = 257,
    BITS_PER_SAMPLE = 258,
    COMPRESSION = 259,
    PHOTOMETRIC = 262,
    FILL_ORDER = 266,
    IMAGE_DESCRIPTION = 270,
    STRIP_OFFSETS = 273,
    SAMPLES_PER_PIXEL = 277,
    ROWS_PER_STRIP = 278,
    STRIP_BYTE_COUNTS = 279,
    X_RESOLUTION = 282,
    Y_RESOLUTION = 283,
    PLANAR_CONFIG = 284,
    RESOLUTION_UNIT = 296,
    SOFTWARE = 305,
    DATE_TIME = 306,
    ARTIST = 315,
    PREDICTOR = 317,
    TILE_WIDTH = 322,
    TILE_LENGTH = 323,
    TILE_OFFSETS = 324,
    TILE_BYTE_COUNTS = 325,
    SUB_IFDS = 330,
    SAMPLE_FORMAT = 339,
    JPEG_TABLES = 347,
    YCBCR_SUBSAMPLING = 530,
    IMAGE_DEPTH = 32997,
    CZ_LSMINFO = 34412,
    IJ_METADATA_BYTE_COUNTS = 50838,
    IJ_METADATA = 50839,
};

inline uint16_t load16(const std::byte* p, bool big_endian) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return big_endian ? __builtin_bswap16(v) : v;
}
inline uint32_t load32(const std::byte* p, bool big_endian) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return big_endian ? __builtin_bswap32(v) : v;
}
inline uint64_t load64(const std::byte* p, bool big_endian) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return big_endian ? __builtin_bswap64(v) : v;
}

constexpr bool host_is_big_endian() {
    return std::endian::native == std::endian::big;
}

// Bytes per value of a TIFF field type; 0 for unknown types.
std::size_t type_size(uint16_t type);

// TIFF text bytes as UTF-8: trailing NULs and surrounding white space removed, bytes that are not
// valid UTF-8 read as Latin-1.
std::string text_to_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view s);
// Decodes "\uXXXX" escapes (as ImageJ writes non-ASCII characters) into UTF-8.
std::string decode_unicode_escapes(std::string_view s);

// Reverses the byte order of every sample of a buffer in place.
void swap_bytes(std::byte* data, std::size_t count, std::size_t item_size);

// Series detection (tiff_series.cpp).
std::vector<TiffSeries> build_series(const TiffFile& file, std::string* log);
// Squeezes length-1 axes except Y and X (tifffile's convention).
void squeeze_axes(Shape& shape, std::string& axes);

// The whole page decoded by the tile decoder when it is JPEG 2000 (which libtiff cannot decode)
// and a JPEG 2000 decoder is built in; nothing otherwise (tiff_tiles.cpp).
std::optional<NdArray> decode_page_by_tiles_if_jpeg2000(const TiffFile& file, std::size_t page);

}  // namespace lumenfield::tiff_detail
