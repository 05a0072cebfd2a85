#include "formats/tiff/tiff_tiles.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "core/parallel_for.h"
#include "formats/codecs/deflate_codec.h"
#include "formats/codecs/jpeg2000_codec.h"
#include "formats/codecs/jpeg_codec.h"
#include "formats/codecs/lzw_codec.h"
#include "formats/tiff/tiff_internal.h"

namespace lumenfield {

using namespace tiff_codes;

namespace {

// Bytes of one sample, or 0 for sample layouts the tile path does not decode.
uint64_t sample_bytes(const TiffPage& p) {
    if (p.mixed_bits) return 0;
    switch (p.bits_per_sample) {
        case 8: case 16: case 32: case 64: return p.bits_per_sample / 8;
        default: return 0;
    }
}

bool lossless(uint16_t compression) {
    return compression == COMPRESSION_NONE || compression == COMPRESSION_LZW ||
           compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE;
}

// Undoes horizontal differencing (predictor 2) on the first `count` samples of a row, each sample
// added to the one `stride` samples before it, in the sample's width.
template <typename T> void accumulate(std::byte* row, uint64_t count, uint64_t stride) {
    auto* v = reinterpret_cast<T*>(row);
    for (uint64_t k = stride; k < count; ++k) v[k] = static_cast<T>(v[k] + v[k - stride]);
}

void undo_differencing(std::byte* row, uint64_t count, uint64_t stride, uint64_t item) {
    switch (item) {
        case 1: accumulate<uint8_t>(row, count, stride); break;
        case 2: accumulate<uint16_t>(row, count, stride); break;
        case 4: accumulate<uint32_t>(row, count, stride); break;
        default: accumulate<uint64_t>(row, count, stride); break;
    }
}

}  // namespace

uint64_t TiffTileDecoder::tile_bytes(const TiffPage& p) {
    const uint64_t tw = p.is_tiled() ? p.tile_width : p.width;
    const uint64_t th = p.is_tiled() ? p.tile_length
                                     : ((p.rows_per_strip == 0 || p.rows_per_strip > p.height) ? p.height : p.rows_per_strip);
    if (tw > (uint64_t{1} << 24) || th > (uint64_t{1} << 24)) return UINT64_MAX;
    const uint64_t item = std::max<uint64_t>(sample_bytes(p), 1);
    return tw * th * (p.is_planar() ? 1 : p.samples_per_pixel) * item;
}

bool TiffTileDecoder::handles(const TiffPage& p, bool jpeg2000, bool any_samples) {
    if (p.fill_order != 1 || p.depth != 1 || p.samples_per_pixel < 1 || p.samples_per_pixel > 4 ||
        tile_bytes(p) > MAX_TILE_BYTES)
        return false;
    const bool eight_bit = p.bits_per_sample == 8 && !p.mixed_bits && (p.sample_format == 1 || p.sample_format == 4) &&
                           !p.is_planar();
    if (!eight_bit) {
        if (!any_samples || sample_bytes(p) == 0 || !lossless(p.compression)) return false;
        try {
            (void)p.dtype();
        } catch (const TiffError&) {
            return false;
        }
    }
    if (is_jpeg2000(p.compression)) return jpeg2000;
    if (p.compression == COMPRESSION_JPEG)
        return (p.photometric == PHOTOMETRIC_MINISBLACK && p.samples_per_pixel == 1) ||
               ((p.photometric == PHOTOMETRIC_RGB || p.photometric == PHOTOMETRIC_YCBCR) && p.samples_per_pixel == 3);
    // Horizontal differencing of real samples is read differently by different readers (integer or
    // real sums); such pages keep the whole-page path.
    return lossless(p.compression) &&
           (p.photometric == PHOTOMETRIC_MINISWHITE || p.photometric == PHOTOMETRIC_MINISBLACK ||
            p.photometric == PHOTOMETRIC_RGB) &&
           (p.compression == COMPRESSION_NONE || p.predictor == 1 || (p.predictor == 2 && p.sample_format != 3));
}

TiffTileDecoder::TiffTileDecoder(const TiffFile& file, std::size_t index) : _file(file), _page(file.page(index)) {
    const TiffPage& p = _page;
    const uint64_t w = p.width, h = p.height;
    const std::string what = p.is_tiled() ? "tile" : "strip";
    if (tile_bytes(p) > MAX_TILE_BYTES)
        throw TiffError("page " + std::to_string(index) + " has " + what + "s too large to decode");
    _tw = p.is_tiled() ? p.tile_width : w;
    _th = p.is_tiled() ? p.tile_length : ((p.rows_per_strip == 0 || p.rows_per_strip > h) ? h : p.rows_per_strip);
    _across = _tw ? (w + _tw - 1) / _tw : 0;
    _down = _th ? (h + _th - 1) / _th : 0;
    _planes = p.is_planar() ? p.samples_per_pixel : 1;
    _dtype = p.dtype();
    _offsets = file.strile_offsets(index);
    _counts = file.strile_byte_counts(index);
    // A table shorter than the page's grid leaves the tiles past its end unreadable: each read
    // that needs one of them fails, the others still read.
    _listed = std::min<uint64_t>({_offsets.size(), _counts.size(), tile_count()});
    if (_offsets.size() < tile_count()) _offsets.resize(static_cast<std::size_t>(tile_count()), 0);
    if (_counts.size() < tile_count()) _counts.resize(static_cast<std::size_t>(tile_count()), 0);
    // Shared JPEG tables: an abbreviated stream (bytes) in the page's JPEGTables tag.
    if (p.compression == COMPRESSION_JPEG) {
        if (const TiffTagEntry* t = file.find_tag(index, tiff_detail::JPEG_TABLES); t && (t->type == 1 || t->type == 7)) {
            if (t->count > file.file_size() || !(_jpeg_tables.resize(static_cast<std::size_t>(t->count)),
                                                 file.read_at(t->value_offset, _jpeg_tables.data(), _jpeg_tables.size())))
                throw TiffError("the JPEG tables of page " + std::to_string(index) + " lie outside the file");
        }
    }
}

NdArray TiffTileDecoder::decode(const PixelRect& rect, int threads) const {
    Shape shape{rect.height, rect.width};
    if (_page.samples_per_pixel > 1) shape.push_back(_page.samples_per_pixel);
    NdArray out = NdArray::empty(_dtype, shape);
    decode(rect, out.data(), static_cast<std::size_t>(rect.width) * _page.samples_per_pixel * dtype_size(_dtype),
           threads);
    return out;
}

void TiffTileDecoder::decode(const PixelRect& rect, std::byte* out, std::size_t row_stride, int threads) const {
    const TiffPage& p = _page;
    const uint64_t w = p.width, h = p.height, spp = p.samples_per_pixel;
    if (rect.width <= 0 || rect.height <= 0) return;
    if (rect.x < 0 || rect.y < 0 || static_cast<uint64_t>(rect.x + rect.width) > w ||
        static_cast<uint64_t>(rect.y + rect.height) > h)
        throw TiffError("the rectangle lies outside page " + std::to_string(p.index));
    const uint64_t tw = _tw, th = _th, index = p.index;
    const std::string what = p.is_tiled() ? "tile" : "strip";
    const auto rx0 = static_cast<uint64_t>(rect.x), ry0 = static_cast<uint64_t>(rect.y);
    const uint64_t rx1 = rx0 + static_cast<uint64_t>(rect.width), ry1 = ry0 + static_cast<uint64_t>(rect.height);
    const uint64_t tx_first = rx0 / tw, ty_first = ry0 / th;
    const uint64_t across = (rx1 - 1) / tw - tx_first + 1, down = (ry1 - 1) / th - ty_first + 1;
    const uint64_t file_size = _file.file_size();
    // A pixel of the result, and a pixel of one stored tile (one sample of it for separate planes).
    const uint64_t item = dtype_size(_dtype);
    const uint64_t px = spp * item;
    const bool planar = _planes > 1;
    const uint64_t tile_px = planar ? item : px;
    const uint64_t tile_row_bytes = tw * tile_px;
    const bool swap = item > 1 && _file.is_big_endian() != tiff_detail::host_is_big_endian();

    codecs::JpegColorTransform jpeg_color = codecs::JpegColorTransform::Auto;
    if (p.photometric == PHOTOMETRIC_RGB) jpeg_color = codecs::JpegColorTransform::None;  // stored as R, G, B
    else if (p.photometric == PHOTOMETRIC_YCBCR) jpeg_color = codecs::JpegColorTransform::YCbCr;
    const auto j2k_color = p.compression == COMPRESSION_APERIO_J2K_YCBCR ? codecs::Jpeg2000Color::YCbCr
                                                                          : codecs::Jpeg2000Color::RGB;

    // Each thread: its own JPEG decompressor (tables loaded once), a buffer for the stored bytes,
    // and scratch for decoded rows that do not land in the result as they are (tiles cut by the
    // rectangle's edges or the page's). One work item is one tile of one sample plane.
    auto make_worker = [&]() -> WorkItem {
        auto jpeg = std::make_shared<codecs::JpegDecoder>();
        if (p.compression == COMPRESSION_JPEG) jpeg->load_tables(_jpeg_tables);
        auto scratch = std::make_shared<std::vector<std::byte>>();
        auto stored = std::make_shared<std::vector<std::byte>>();
        auto ptrs = std::make_shared<std::vector<std::byte*>>();
        return [&, jpeg, scratch, stored, ptrs](std::size_t work) {
            const uint64_t plane = work / (across * down), item_in_plane = work % (across * down);
            const uint64_t ty = ty_first + item_in_plane / across, tx = tx_first + item_in_plane % across;
            const uint64_t i = plane * _across * _down + ty * _across + tx;
            const uint64_t ox = tx * tw, oy = ty * th;
            // The part of the tile inside the rectangle, in tile coordinates: rows [r0, r1),
            // columns [c0, c1).
            const uint64_t r0 = std::max(ry0, oy) - oy, r1 = std::min({ry1, oy + th, h}) - oy;
            const uint64_t c0 = std::max(rx0, ox) - ox, c1 = std::min({rx1, ox + tw, w}) - ox;
            std::byte* const dst = out + (oy + r0 - ry0) * row_stride + (ox + c0 - rx0) * px;
            const uint64_t copy_bytes = (c1 - c0) * px;
            auto out_row = [&](uint64_t r) { return dst + (r - r0) * row_stride; };
            // Columns [from, to) of a result row set from tile pixels starting at column `from`
            // (or zeros); for separate planes only this plane's sample of each pixel, which no
            // other work item writes.
            auto put = [&](uint64_t r, uint64_t from, uint64_t to, const std::byte* src) {
                if (from >= to) return;
                std::byte* o = out_row(r) + (from - c0) * px;
                if (!planar) {
                    if (src) std::memcpy(o, src, (to - from) * px);
                    else std::memset(o, 0, (to - from) * px);
                    return;
                }
                o += plane * item;
                for (uint64_t col = from; col < to; ++col, o += px) {
                    if (src) std::memcpy(o, src + (col - from) * item, item);
                    else std::memset(o, 0, item);
                }
            };
            // Zeros for rows [from_row, r1), and for columns from have_cols in the rows before.
            auto zero_rest = [&](uint64_t from_row, uint64_t have_cols) {
                const uint64_t from_col = std::max(have_cols, c0);
                for (uint64_t r = r0; r < std::min(from_row, r1); ++r) put(r, from_col, c1, nullptr);
                for (uint64_t r = std::max(from_row, r0); r < r1; ++r) put(r, c0, c1, nullptr);
            };
            auto damaged = [&](const std::string& reason, const std::string& detail = {}) {
                return TiffTileError(index, i, tx, ty, !p.is_tiled(), reason, detail);
            };
            if (i >= _listed) throw damaged("the file's table of " + what + "s has no entry for it");
            const uint64_t off = _offsets[i], n = _counts[i];
            if (off == 0 || n == 0) {  // a tile the writer left out
                zero_rest(0, 0);
                return;
            }
            if (off > file_size || n > file_size - off)
                throw damaged("its data lies beyond the end of the file (the file may be truncated)");
            // Positioned reads into a reused buffer: cheaper than faulting in pages of a mapping.
            if (n > MAX_TILE_BYTES) throw damaged("its stored data is too large");
            // Bytes of the tile up to the last pixel the rectangle needs.
            const uint64_t need = (r1 - 1) * tile_row_bytes + c1 * tile_px;
            const TiffTileError cannot_read = damaged("its data cannot be read from the file");
            if (p.compression == COMPRESSION_NONE) {
                // Only the rows the rectangle needs (a strip may be a whole page): in one read while
                // the rows are not much wider than the part needed, else the part of each row.
                if (n < need) throw damaged("it holds fewer bytes than its pixels need (the file may be truncated)");
                const uint64_t part = (c1 - c0) * tile_px;
                const bool whole_rows = part * 8 >= tile_row_bytes;
                const uint64_t pitch = whole_rows ? tile_row_bytes : part;
                stored->resize(static_cast<std::size_t>((r1 - r0 - 1) * pitch + part + (whole_rows ? c0 * tile_px : 0)));
                if (whole_rows) {
                    if (!_file.read_direct(off + r0 * tile_row_bytes, stored->data(), stored->size()))
                        throw TiffError(cannot_read);
                } else {
                    for (uint64_t r = r0; r < r1; ++r)
                        if (!_file.read_direct(off + r * tile_row_bytes + c0 * tile_px, stored->data() + (r - r0) * part,
                                               static_cast<std::size_t>(part)))
                            throw TiffError(cannot_read);
                }
                const uint64_t per_px = tile_px / item;
                for (uint64_t r = r0; r < r1; ++r) {
                    std::byte* row = stored->data() + (r - r0) * pitch + (whole_rows ? c0 * tile_px : 0);
                    if (swap) tiff_detail::swap_bytes(row, (c1 - c0) * per_px, item);
                    put(r, c0, c1, row);
                }
                return;
            }
            stored->resize(static_cast<std::size_t>(n));
            if (!_file.read_direct(off, stored->data(), stored->size())) throw TiffError(cannot_read);
            const std::span<const std::byte> raw(stored->data(), stored->size());
            try {
                switch (p.compression) {
                    case COMPRESSION_JPEG: {
                        const codecs::JpegInfo got = jpeg->start(raw, jpeg_color);
                        const auto dw = static_cast<uint64_t>(got.width), dh = static_cast<uint64_t>(got.height);
                        if (dw > tw || dh > th || static_cast<uint64_t>(got.components) != spp) {
                            jpeg->abort();
                            throw damaged("its JPEG stream holds " + std::to_string(dw) + "x" + std::to_string(dh) +
                                          " pixels of " + std::to_string(got.components) + " samples, the " + what +
                                          " " + std::to_string(tw) + "x" + std::to_string(th) + " of " +
                                          std::to_string(spp));
                        }
                        const uint64_t have_rows = std::min(r1, dh), have_cols = std::min(c1, dw);
                        // Whole decoded rows that fit the result are decoded in place; otherwise
                        // the needed rows go to scratch and their columns are copied. Rows above
                        // the rectangle all go to one throwaway row; decoding stops after the last
                        // row needed.
                        const bool in_place = c0 == 0 && dw <= c1;
                        const uint64_t dump = dw * spp;
                        const uint64_t kept = in_place || have_rows <= r0 ? 0 : have_rows - r0;
                        if (scratch->size() < dump * (kept + 1)) scratch->resize(dump * (kept + 1));
                        std::byte* const rows_base = scratch->data() + dump;
                        ptrs->resize(static_cast<std::size_t>(std::max<uint64_t>(have_rows, 1)));
                        for (uint64_t r = 0; r < have_rows; ++r)
                            (*ptrs)[r] = r < r0 ? scratch->data() : in_place ? out_row(r) : rows_base + (r - r0) * dump;
                        uint64_t r = 0;
                        bool finished = false;
                        while (r < have_rows && r < r1) {
                            const int done = jpeg->read_rows(ptrs->data() + r, static_cast<int>(have_rows - r));
                            if (done == 0) {
                                finished = true;
                                break;
                            }
                            r += static_cast<uint64_t>(done);
                        }
                        if (!finished) jpeg->abort();
                        const uint64_t got_rows = std::min(r, have_rows);
                        if (!in_place && have_cols > c0)
                            for (uint64_t k = r0; k < got_rows; ++k)
                                std::memcpy(out_row(k), rows_base + (k - r0) * dump + c0 * spp, (have_cols - c0) * spp);
                        zero_rest(got_rows, in_place || have_cols > c0 ? have_cols : c0);
                        break;
                    }
                    case COMPRESSION_LZW:
                    case COMPRESSION_ADOBE_DEFLATE:
                    case COMPRESSION_DEFLATE: {
                        // The decoded tile in file byte order, in a buffer of this thread's.
                        std::byte* data = nullptr;
                        uint64_t have = 0;
                        std::vector<std::byte> lzw;
                        if (p.compression == COMPRESSION_LZW) {
                            lzw = codecs::decode_lzw(raw, static_cast<std::size_t>(tw * th * tile_px));
                            data = lzw.data();
                            have = lzw.size();
                        } else {
                            // Inflating stops after the last byte needed.
                            if (scratch->size() < need) scratch->resize(need);
                            have = codecs::inflate_into(raw, std::span<std::byte>(scratch->data(), need));
                            data = scratch->data();
                        }
                        // The data must hold every pixel the rectangle needs: a stream that ends
                        // early is damage, not a run of zeros.
                        if (have < need)
                            throw damaged("its compressed data ends before its last pixel (the file may be truncated)");
                        const uint64_t have_rows = r1;
                        // Differencing runs from the row's first pixel, so those rows are made whole
                        // up to c1; otherwise only the columns copied.
                        const uint64_t from = p.predictor == 2 ? 0 : c0;
                        const uint64_t per_px = tile_px / item;
                        for (uint64_t r = r0; r < have_rows; ++r) {
                            std::byte* row = data + r * tile_row_bytes;
                            if (swap) tiff_detail::swap_bytes(row + from * tile_px, (c1 - from) * per_px, item);
                            if (p.predictor == 2) undo_differencing(row, c1 * per_px, per_px, item);
                            put(r, c0, c1, row + c0 * tile_px);
                        }
                        zero_rest(std::max(have_rows, r0), c1);
                        break;
                    }
                    default: {  // JPEG 2000: top-left rows and columns of the tile, in place when they start it
                        if (r0 == 0 && c0 == 0) {
                            codecs::decode_jpeg2000_into(raw, j2k_color, static_cast<int>(spp), dst, row_stride,
                                                         static_cast<int>(r1), static_cast<int>(c1),
                                                         static_cast<std::size_t>(tw * th));
                        } else {
                            const uint64_t part_row = c1 * spp;
                            if (scratch->size() < part_row * r1) scratch->resize(part_row * r1);
                            codecs::decode_jpeg2000_into(raw, j2k_color, static_cast<int>(spp), scratch->data(), part_row,
                                                         static_cast<int>(r1), static_cast<int>(c1),
                                                         static_cast<std::size_t>(tw * th));
                            for (uint64_t r = r0; r < r1; ++r)
                                std::memcpy(out_row(r), scratch->data() + r * part_row + c0 * spp, copy_bytes);
                        }
                        break;
                    }
                }
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const TiffTileError&) {
                throw;
            } catch (const std::exception& e) {
                const char* format = p.compression == COMPRESSION_JPEG                        ? "JPEG"
                                     : p.compression == COMPRESSION_LZW                       ? "LZW"
                                     : is_jpeg2000(p.compression)                             ? "JPEG 2000"
                                                                                              : "Deflate";
                throw damaged(std::string("its ") + format + " data cannot be decoded", e.what());
            }
        };
    };
    parallel_for(static_cast<std::size_t>(across * down * _planes), threads, make_worker);
}

std::optional<NdArray> tiff_detail::decode_page_by_tiles_if_jpeg2000(const TiffFile& file, std::size_t index) {
    const TiffPage& p = file.page(index);
    if (!is_jpeg2000(p.compression) || !TiffTileDecoder::handles(p, codecs::jpeg2000_available())) return std::nullopt;
    const TiffTileDecoder decoder(file, index);
    return decoder.decode({0, 0, static_cast<int64_t>(p.width), static_cast<int64_t>(p.height)}, 0);
}

}  // namespace lumenfield
