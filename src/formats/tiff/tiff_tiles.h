#pragma once
// Rectangles of TIFF pages decoded tile by tile: only the tiles (or strips) a rectangle touches are
// read and decoded, spread over the shared thread pool, each straight into its place in the
// result. The one decode path of whole-slide levels, whole pages and regions alike.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/errors.h"
#include "core/ndarray.h"
#include "formats/tiff/tiff_file.h"

namespace lumenfield {

// Compression and photometric codes the tile decoder knows.
namespace tiff_codes {
constexpr uint16_t COMPRESSION_NONE = 1;
constexpr uint16_t COMPRESSION_LZW = 5;
constexpr uint16_t COMPRESSION_JPEG = 7;
constexpr uint16_t COMPRESSION_ADOBE_DEFLATE = 8;
constexpr uint16_t COMPRESSION_DEFLATE = 32946;
constexpr uint16_t COMPRESSION_APERIO_J2K_YCBCR = 33003;
constexpr uint16_t COMPRESSION_APERIO_J2K_LOSSY = 33004;
constexpr uint16_t COMPRESSION_APERIO_J2K_RGB = 33005;
constexpr uint16_t COMPRESSION_JPEG2000 = 34712;

constexpr uint16_t PHOTOMETRIC_MINISWHITE = 0;
constexpr uint16_t PHOTOMETRIC_MINISBLACK = 1;
constexpr uint16_t PHOTOMETRIC_RGB = 2;
constexpr uint16_t PHOTOMETRIC_YCBCR = 6;

constexpr bool is_jpeg2000(uint16_t compression) {
    return compression == COMPRESSION_APERIO_J2K_YCBCR || compression == COMPRESSION_APERIO_J2K_LOSSY ||
           compression == COMPRESSION_APERIO_J2K_RGB || compression == COMPRESSION_JPEG2000;
}
}  // namespace tiff_codes

struct PixelRect {
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;
};

// The user-facing error for a damaged tile of a page at pyramid level `level`.
inline DamagedTileError damaged_tile(const TiffTileError& e, int64_t level) {
    return DamagedTileError(level, static_cast<long long>(e.tile), static_cast<long long>(e.column),
                            static_cast<long long>(e.row), e.strip, e.reason, e.detail);
}

class TiffTileDecoder {
public:
    // Largest single tile or strip we agree to decode (guards against hostile tile sizes).
    static constexpr uint64_t MAX_TILE_BYTES = uint64_t{1} << 28;

    // Decoded bytes of one tile (or strip) of a page, saturating instead of overflowing.
    static uint64_t tile_bytes(const TiffPage& page);
    // Whether pages of this layout are decoded here, in tiles or strips of at most MAX_TILE_BYTES:
    // 1 to 4 unsigned 8-bit samples (contiguous) uncompressed or in LZW or Deflate (predictor 1
    // or 2), JPEG (grey, RGB or YCbCr) or JPEG 2000 (when `jpeg2000` says a decoder is there).
    // With `any_samples`, also 16, 32 and 64-bit and signed or real samples, and one plane per
    // sample, when uncompressed or in LZW or Deflate; they come out in their own sample type,
    // samples interleaved.
    static bool handles(const TiffPage& page, bool jpeg2000, bool any_samples = false);

    // Reads the page's tile table and JPEG tables. Throws TiffError when they are damaged.
    TiffTileDecoder(const TiffFile& file, std::size_t page);

    const TiffPage& page() const { return _page; }
    bool tiled() const { return _page.is_tiled(); }
    uint64_t tile_width() const { return _tw; }
    uint64_t tile_height() const { return _th; }
    // Tiles (or strips) of the page: one set per sample plane for separate planes.
    uint64_t tile_count() const { return _across * _down * _planes; }
    DType dtype() const { return _dtype; }
    const std::vector<uint64_t>& offsets() const { return _offsets; }
    const std::vector<uint64_t>& counts() const { return _counts; }

    // Decodes a rectangle wholly inside the page into `out`: rect.height rows of rect.width pixels
    // (samples interleaved, in the host's byte order), `row_stride` bytes apart. Tiles the writer
    // left out (offset or count 0) read as zeros. Throws TiffTileError naming the first tile that
    // cannot be read or decoded.
    void decode(const PixelRect& rect, std::byte* out, std::size_t row_stride, int threads) const;
    // The same into a new (height, width) or (height, width, samples) array.
    NdArray decode(const PixelRect& rect, int threads) const;

private:
    const TiffFile& _file;
    TiffPage _page;
    uint64_t _tw = 0, _th = 0, _across = 0, _down = 0;
    uint64_t _planes = 1;  // sample planes stored apart
    DType _dtype = DType::u8;
    std::vector<uint64_t> _offsets, _counts;
    uint64_t _listed = 0;  // entries the file's tables give; tiles past them cannot be read
    std::vector<std::byte> _jpeg_tables;
};

}  // namespace lumenfield
