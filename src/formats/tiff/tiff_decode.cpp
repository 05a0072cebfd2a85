// Pixel access of the TIFF layer: views of the mapping for data already in final form, our own
// copy for other uncompressed layouts, libtiff for every compression it decodes.
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif
#include <cerrno>
#include <cstring>

#include "core/parallel_for.h"
#include "formats/tiff/tiff_internal.h"

namespace lumenfield {

using namespace tiff_detail;

namespace {

thread_local std::string t_global_libtiff_message;

// libtiff's text without the function names it starts with ("LZWDecode: ", "TIFFReadDirectory: "),
// which mean nothing to a user.
std::string without_function_names(std::string text) {
    // The loop removes nested prefixes one at a time, so "TIFFReadTile: LZWDecode: Not enough
    // data" ends as "Not enough data". A prefix is one run of letters, digits and underscores
    // followed directly by a colon and a space. A sentence whose first word is followed by a space
    // therefore comes back unchanged.
    for (;;) {
        std::size_t i = 0;
        while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
        if (i == 0 || i + 1 >= text.size() || text[i] != ':' || text[i + 1] != ' ') return text;
        text.erase(0, i + 2);
    }
}

// libtiff messages raised without a file handle land here: kept per thread, never printed.
void global_error_handler(const char* module, const char* fmt, va_list ap) {
    char buf[1024];
    // vsnprintf cuts a longer message to the buffer and still terminates it, so the text length
    // needs no check.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    (void)module;
    t_global_libtiff_message = without_function_names(buf);
}

// These handlers are process-wide in libtiff, while open() may run on several pool threads at once
// through the helper handles. call_once makes one thread install them and the others wait until
// that is done.
void install_global_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(global_error_handler);
        TIFFSetWarningHandler(nullptr);
    });
}

// Written as a subtraction because offset + length could wrap around for values taken from a
// damaged file. The first test keeps size - offset from wrapping. With size 100, offset 90 accepts
// a length of 10 and refuses 11.
bool in_file(std::size_t size, uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset;
}

// Scratch for one tile when tiles are larger than their whole image (tiny images in big tiles).
constexpr uint64_t MAX_TILE_OVERHANG_BYTES = uint64_t{16} << 20;

// How many decoded bytes one stored byte can give at most, per compression: deflate 1032:1,
// LZW about 2730:1, PackBits 64:1, JPEG about 512:1 (a DC-only block in two bits); anything
// else (Zstandard, LZMA, ...) is given a very wide bound.
uint64_t max_expansion(uint16_t compression) {
    // A bound that is too low would refuse good pages, so LZW, PackBits and JPEG share a
    // rounded-up 4096. _check_page_data passes 0 to get the widest bound, 65536, for its test
    // against the whole file.
    switch (compression) {
        case 8: case 32946: return 1032;
        case 5: case 32773: case 6: case 7: return 4096;
        default: return 1 << 16;
    }
}

// Units are powers of 1024, and anything below 1 GB is given in MB, so a few hundred bytes read as
// "0.0 MB".
std::string size_text(uint64_t bytes) {
    char buf[64];
    if (bytes >= (uint64_t{1} << 30)) std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1073741824.0);
    else std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
    return buf;
}

// Allocates a decoded page or series, turning an allocation failure into a message that says
// what was too large.
NdArray allocate(DType dtype, const Shape& shape, uint64_t bytes, const std::string& what) {
    // Only bad_alloc is translated; any other exception passes through as it is. The bytes
    // argument serves the message alone, the array size comes from dtype and shape.
    try {
        return NdArray::empty(dtype, shape);
    } catch (const std::bad_alloc&) {
        throw TiffError("not enough memory for " + what + " (" + size_text(bytes) + ", " + std::to_string(bytes) +
                        " bytes)");
    }
}

// Rounds up so that a partly filled last strip or tile counts: 1000 pixels in tiles of 256 give 4.
// A zero divisor gives 0 instead of a division fault.
uint64_t ceil_div(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : 0; }

// Single-byte samples have no byte order, so they can be used as stored whatever the file says.
bool native_order_or_bytes(bool file_big_endian, std::size_t item) {
    return item == 1 || file_big_endian == host_is_big_endian();
}

// Unpacks one row of 1-bit samples (most significant bit first) into bytes of 0 and 1.
void unpack_bits(const uint8_t* src, uint8_t* dst, std::size_t count) {
    // i >> 3 picks the byte and 7 - (i & 7) the bit: pixel 10 is bit 5 of byte 1. Counting pixels
    // rather than bytes leaves out the padding bits at the end of a row.
    for (std::size_t i = 0; i < count; ++i) dst[i] = (src[i >> 3] >> (7 - (i & 7))) & 1;
}

}  // namespace

// Where the decoded strips or tiles of one page go.
struct DecodeLayout {
    std::size_t index = 0;
    uint32_t w = 0, h = 0;
    bool tiled = false, bits = false;
    // Sizes in the decoded page. An interleaved 8-bit RGB page of 1000 x 800 has planes 1,
    // px_bytes 3, out_row 3000 and plane_bytes 2400000; stored as separate planes it has planes 3,
    // px_bytes 1 and out_row 1000.
    uint64_t planes = 1, px_bytes = 0, out_row = 0, plane_bytes = 0;
    uint64_t rows = 0;          // rows per strip, or tile length
    uint64_t tw = 0;            // tile width
    uint64_t across = 0, down = 0;
    // Strips or tiles in one plane, and in all planes together. Numbers run through plane 0 first,
    // so s / per_plane is the plane and s % per_plane the place in it.
    uint64_t per_plane = 0, count = 0;
    // For 1-bit data this is the packed width, about an eighth of out_row; otherwise prepare
    // insists that it matches the pixel size.
    uint64_t src_row = 0;       // bytes of one decoded row of a strip or tile
    uint64_t tile_size = 0;
    uint64_t listed = 0;        // strips or tiles the file's tables list
};

// The libtiff side: one client handle reading the file with positioned reads, its messages
// captured.
struct TiffFile::Impl {
    // Not owned. It must be set before open(), because the callbacks reach the file and its size
    // through it.
    const TiffFile* owner = nullptr;
    TIFF* tif = nullptr;
    std::string message;
    std::string warning;  // the last decoder warning (libjpeg's come as "JPEGLib" warnings)
    // Each handle keeps its own read position, so several handles can read the same file without
    // disturbing one another.
    uint64_t pos = 0;
    // Offset of the directory libtiff has loaded. All ones means none, or one that must be read
    // again after an error.
    uint64_t current = ~uint64_t{0};

    ~Impl() {
        if (tif) TIFFClose(tif);
    }

    static int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
        char buf[1024];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        auto* self = static_cast<Impl*>(user);
        // libtiff's text without its function name ("ZIPDecode: ..."): a user has no use for it.
        (void)module;
        // A later message replaces an earlier one, so callers clear the text before an operation
        // and read it straight after a failure.
        self->message = without_function_names(buf);
        // A nonzero result tells libtiff that the message is dealt with, so it does not go on to
        // the global handler.
        return 1;
    }
    static int on_warning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
        char buf[1024];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        auto* self = static_cast<Impl*>(user);
        // libjpeg reports data it had to patch up as a warning and carries on. decode_range treats
        // such a warning as damage, so warnings from other modules must stay out of this field or
        // harmless remarks would reject good pages.
        if (module && std::strcmp(module, "JPEGLib") == 0) self->warning = without_function_names(buf);
        return 1;
    }

    static tmsize_t read_proc(thandle_t h, void* buf, tmsize_t size) {
        auto* self = static_cast<Impl*>(h);
        const std::size_t total = self->owner->file_size();
        // A read at or past the end gives 0 bytes, which libtiff takes as end of file. It also
        // keeps total - pos below from wrapping.
        if (size <= 0 || self->pos >= total) return 0;
        // Cuts the request to what the file still holds: at position 900 of a 1000-byte file, a
        // request for 4096 returns 100.
        const auto n = static_cast<tmsize_t>(std::min<uint64_t>(static_cast<uint64_t>(size), total - self->pos));
        if (!self->owner->read_direct(self->pos, buf, static_cast<std::size_t>(n))) return -1;
        self->pos += static_cast<uint64_t>(n);
        return n;
    }
    static tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }
    static toff_t seek_proc(thandle_t h, toff_t off, int whence) {
        auto* self = static_cast<Impl*>(h);
        const uint64_t total = self->owner->file_size();
        uint64_t base = whence == SEEK_CUR ? self->pos : whence == SEEK_END ? total : 0;
        // toff_t is unsigned, so a backward seek arrives as a huge number; the cast restores its
        // sign. SEEK_END with -100 in a file of 1000 bytes then gives position 900.
        const auto delta = static_cast<int64_t>(off);
        // A seek to before the start is refused and leaves the position alone. A seek past the end
        // is allowed, and the next read returns 0 bytes.
        if (delta < 0 && static_cast<uint64_t>(-delta) > base) return static_cast<toff_t>(-1);
        self->pos = base + static_cast<uint64_t>(delta);
        return self->pos;
    }
    // TIFFClose ends up here. The descriptor and the mapping belong to the owning TiffFile and
    // stay open for the other handles.
    static int close_proc(thandle_t) { return 0; }
    static toff_t size_proc(thandle_t h) { return static_cast<Impl*>(h)->owner->file_size(); }
    // libtiff reads compressed data through read_proc (positioned reads), not the mapping:
    // page faults over scattered strips cost more than copying them.
    static int map_proc(thandle_t, void**, toff_t*) { return 0; }
    static void unmap_proc(thandle_t, void*, toff_t) {}

    // Opens the handle on first use and does nothing afterwards. If opening fails, tif stays null,
    // so a later call tries again.
    void open() {
        if (tif) return;
        install_global_handlers();
        TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
        TIFFOpenOptionsSetErrorHandlerExtR(opts, &Impl::on_error, this);
        TIFFOpenOptionsSetWarningHandlerExtR(opts, &Impl::on_warning, this);
        // Caps each single allocation inside libtiff at the decoding budget or 2 GiB, whichever is
        // less, so that a size from a damaged directory fails with an error instead of claiming
        // that much memory.
        const uint64_t limit = std::min<uint64_t>(owner->_options.max_decoded_bytes, uint64_t{1} << 31);
        TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(limit));
        message.clear();
        // "h": read the header only; directories are chosen by offset later.
        tif = TIFFClientOpenExt(owner->_path.c_str(), "rh", static_cast<thandle_t>(this), read_proc,
                                write_proc, seek_proc, close_proc, size_proc, map_proc, unmap_proc, opts);
        TIFFOpenOptionsFree(opts);
        if (!tif) throw TiffError("libtiff cannot open the file: " + message);
    }

    void set_directory(uint64_t offset) {
        open();
        // Reading several pages in turn reloads the directory only when the page changes.
        if (current == offset) return;
        message.clear();
        // Forgotten before the call, so that a failed switch cannot leave the old offset recorded
        // for a handle that is no longer on that directory.
        current = ~uint64_t{0};
        // Selecting by file offset instead of by number also reaches directories that are not in
        // the main chain.
        if (!TIFFSetSubDirectory(tif, offset))
            throw TiffError("cannot read the image file directory" + (message.empty() ? "" : ": " + message));
        current = offset;
    }

    [[noreturn]] void fail(const std::string& what) {
        current = ~uint64_t{0};  // decoder state may be damaged: re-read the directory next time
        throw TiffError(what + (message.empty() ? "" : ": " + message));
    }

    // Chooses the page's directory, checks that libtiff sees the layout we derived and works out
    // where each strip or tile lands in the decoded page.
    DecodeLayout prepare(const TiffPage& p, std::size_t index, std::size_t item, uint64_t max_bytes) {
        set_directory(p.offset);
        uint32_t w = 0, h = 0;
        uint16_t spp = 1, bps = 1, planar = 1, photometric = 0, compression = 1;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
        // The Defaulted getters fill in the TIFF default for an absent tag, which is what a page
        // that leaves the tag out means.
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
        TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
        const std::string which = " of page " + std::to_string(index);
        // A compression libtiff has no decoder for is not damage: say what it is.
        if (!TIFFIsCODECConfigured(compression))
            throw TiffError("compression " + std::to_string(compression) + " is not supported");
        // The output array is sized from TiffPage while libtiff decodes by its own reading of the
        // tags. If the two disagreed, rows would land in the wrong place or outside the array.
        // Planar storage with one sample counts as interleaved, since both are laid out alike.
        if (w != p.width || h != p.height || spp != p.samples_per_pixel || bps != p.bits_per_sample ||
            (planar == 2 && spp > 1) != p.is_planar())
            fail("the image file directory" + which + " is inconsistent");
        if (photometric == PHOTOMETRIC_YCBCR) {
            if (compression == COMPRESSION_JPEG) {
                // Let libjpeg convert to RGB (and undo chroma subsampling).
                if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
                    fail("cannot decode YCbCr JPEG data as RGB");
            } else if (p.ycbcr_subsampling[0] != 1 || p.ycbcr_subsampling[1] != 1) {
                // Such data packs several brightness samples with one shared colour pair, so its
                // rows do not have the width times px_bytes layout that decode_range copies.
                throw TiffError("subsampled YCbCr data without JPEG compression is not supported");
            }
        }
        DecodeLayout l;
        l.index = index;
        l.w = w;
        l.h = h;
        l.planes = p.is_planar() ? spp : 1;
        l.px_bytes = (p.is_planar() ? 1 : spp) * item;
        l.out_row = uint64_t{w} * l.px_bytes;
        l.plane_bytes = l.out_row * h;
        l.bits = bps == 1;
        l.tiled = TIFFIsTiled(tif);
        if (!l.tiled) {
            uint32_t rps = h;
            TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
            // A missing tag defaults to a huge number, which means one strip for the whole page; 0
            // is read the same way. With 1000 rows and 300 per strip there are 4 strips, the last
            // one with 100 rows.
            l.rows = (rps == 0 || rps > h) ? h : rps;
            l.per_plane = ceil_div(h, l.rows);
            l.count = l.per_plane * l.planes;
            // decode_range visits every number below count, so libtiff must know at least that
            // many strips.
            if (uint64_t{TIFFNumberOfStrips(tif)} < l.count) fail("too few strips" + which);
            l.listed = listed_striles(index);
            // Asked only after the JPEG colour mode is set, because libtiff's row size for
            // subsampled pages depends on that mode.
            l.src_row = static_cast<uint64_t>(TIFFScanlineSize64(tif));
            // Strips are decoded straight into the page, which works only if libtiff's rows are
            // exactly as long as ours. 1-bit rows are packed and go through a scratch buffer
            // instead.
            if (!l.bits && l.src_row != l.out_row) fail("unexpected row size" + which);
        } else {
            uint32_t tw = 0, tl = 0;
            TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
            TIFFGetField(tif, TIFFTAG_TILELENGTH, &tl);
            if (tw == 0 || tl == 0) fail("invalid tile size" + which);
            l.tw = tw;
            l.rows = tl;
            l.tile_size = static_cast<uint64_t>(TIFFTileSize64(tif));
            l.src_row = static_cast<uint64_t>(TIFFTileRowSize64(tif));
            // A tile may overhang its image, but not by more than a generous scratch buffer.
            if (l.tile_size == 0 || l.tile_size > max_bytes ||
                l.tile_size > std::max<uint64_t>(l.plane_bytes, MAX_TILE_OVERHANG_BYTES))
                fail("invalid tile size of " + std::to_string(tw) + " x " + std::to_string(tl) + which);
            // The row copy in decode_range steps through the scratch tile by src_row and takes
            // px_bytes per pixel, so the two must agree.
            if (!l.bits && l.src_row != uint64_t{tw} * l.px_bytes) fail("unexpected tile row size" + which);
            l.across = ceil_div(w, tw);
            l.down = ceil_div(h, tl);
            l.per_plane = l.across * l.down;
            l.count = l.per_plane * l.planes;
            if (uint64_t{TIFFNumberOfTiles(tif)} < l.count) fail("too few tiles" + which);
            l.listed = listed_striles(index);
        }
        return l;
    }

    // Entries the file's own offset and byte-count tables give (libtiff pads short tables with
    // zeros, which would read as tiles the writer left out).
    uint64_t listed_striles(std::size_t index) const {
        return std::min(owner->strile_offsets(index).size(), owner->strile_byte_counts(index).size());
    }

    // The error for strip or tile s that libtiff could not decode (or decoded short, or decoded
    // with libjpeg repairing lost data).
    [[noreturn]] void damaged(const DecodeLayout& l, uint64_t s, const std::string& reason) {
        // As in fail(), the decoder may be left half-way through a stream, so the next use of this
        // handle reloads the directory.
        current = ~uint64_t{0};
        // Turns the running number into a position within its plane. With 4 tiles across and 16
        // per plane, tile 22 is number 6 of the second plane, so column 2, row 1. Strips have
        // column 0.
        const uint64_t i = s % std::max<uint64_t>(l.per_plane, 1);
        const uint64_t column = l.tiled ? i % l.across : 0, row = l.tiled ? i / l.across : i;
        std::string detail = !message.empty() ? message : warning;
        throw TiffTileError(l.index, s, column, row, !l.tiled, reason, detail);
    }

    // Decodes strips or tiles [begin, end) into the page at dst.
    void decode_range(const DecodeLayout& l, std::byte* dst, uint64_t begin, uint64_t end) {
        std::vector<uint8_t> tmp;
        const char* short_data = "its compressed data ends before its last pixel (the file may be truncated)";
        const char* undecodable = "its compressed data cannot be decoded";
        for (uint64_t s = begin; s < end; ++s) {
            const uint64_t plane = s / l.per_plane, i = s % l.per_plane;
            const auto strile = static_cast<uint32_t>(s);
            // An entry missing from a table is an error, whereas an entry that is present but zero
            // is an absent strip or tile and becomes zeros below.
            if (s >= l.listed) damaged(l, s, std::string("the file's table of ") + (l.tiled ? "tiles" : "strips") +
                                                 " has no entry for it");
            // Cleared for each strip or tile, since any leftover warning would condemn the next
            // one and a leftover message would explain the wrong failure.
            message.clear();
            warning.clear();
            int err = 0;
            const bool absent = TIFFGetStrileByteCountWithErr(tif, strile, &err) == 0 ||
                                TIFFGetStrileOffsetWithErr(tif, strile, &err) == 0;
            if (!l.tiled) {
                const uint64_t rows = std::min<uint64_t>(l.rows, l.h - i * l.rows);
                std::byte* to = dst + plane * l.plane_bytes + i * l.rows * l.out_row;
                if (absent) {
                    std::memset(to, 0, rows * l.out_row);  // sparse file: absent strips are zeros
                } else if (!l.bits) {
                    // The last strip asks for only the rows inside the page, so libtiff cannot
                    // write past the end of the plane.
                    const auto want = static_cast<tmsize_t>(rows * l.out_row);
                    const tmsize_t n = TIFFReadEncodedStrip(tif, strile, to, want);
                    if (n < 0) damaged(l, s, undecodable);
                    if (n < want) damaged(l, s, short_data);
                    // The byte count can be complete even though libjpeg invented part of the
                    // pixels, so the warning is the only sign of it.
                    if (!warning.empty()) damaged(l, s, undecodable);
                } else {
                    // Packed bits need a buffer of their own, because each source byte spreads
                    // over eight output bytes.
                    tmp.assign(rows * l.src_row, 0);
                    const tmsize_t n = TIFFReadEncodedStrip(tif, strile, tmp.data(), static_cast<tmsize_t>(tmp.size()));
                    if (n < 0) damaged(l, s, undecodable);
                    if (n < static_cast<tmsize_t>(tmp.size())) damaged(l, s, short_data);
                    for (uint64_t r = 0; r < rows; ++r)
                        unpack_bits(tmp.data() + r * l.src_row, reinterpret_cast<uint8_t*>(to + r * l.out_row), l.w);
                }
                continue;
            }
            const uint64_t ty = i / l.across, tx = i % l.across;
            const uint64_t rows = std::min<uint64_t>(l.rows, l.h - ty * l.rows);
            // Tiles at the right edge overhang the image: in a page 1000 wide with tiles of 256,
            // column 3 keeps 1000 - 768 = 232 pixels.
            const uint64_t cols = std::min<uint64_t>(l.tw, l.w - tx * l.tw);
            // Start of the tile in the page: plane, then rows above, then pixels to the left. For
            // tile 5 of an interleaved RGB page 1000 wide with 256 x 256 tiles, ty and tx are 1,
            // so it is 256 * 3000 + 256 * 3 = 768768.
            std::byte* to = dst + plane * l.plane_bytes + ty * l.rows * l.out_row + tx * l.tw * l.px_bytes;
            if (absent) {
                // Cleared row by row, because the bytes between the rows belong to neighbouring
                // tiles that another thread may be writing.
                for (uint64_t r = 0; r < rows; ++r) std::memset(to + r * l.out_row, 0, cols * l.px_bytes);
                continue;
            }
            // A tile is always decoded whole, overhang included, and only its visible part is
            // copied. The buffer keeps its memory from tile to tile.
            tmp.resize(l.tile_size);
            const tmsize_t n = TIFFReadEncodedTile(tif, strile, tmp.data(), static_cast<tmsize_t>(l.tile_size));
            if (n < 0) damaged(l, s, undecodable);
            if (static_cast<uint64_t>(n) < l.tile_size) damaged(l, s, short_data);
            if (!warning.empty()) damaged(l, s, undecodable);
            for (uint64_t r = 0; r < rows; ++r) {
                if (l.bits) unpack_bits(tmp.data() + r * l.src_row, reinterpret_cast<uint8_t*>(to + r * l.out_row), cols);
                else std::memcpy(to + r * l.out_row, tmp.data() + r * l.src_row, cols * l.px_bytes);
            }
        }
    }
};

// Defined here, where the libtiff side is a complete type.
TiffFile::TiffFile(const std::string& path, TiffOptions options)
    : _path(path), _options(options) {
    try {
        // Failures of the mapping are turned into TiffError, so callers have one exception type to
        // handle for a file that cannot be opened.
        _map = MappedFile::open(path);
    } catch (const std::exception& e) {
        throw TiffError(std::string("cannot open the file: ") + e.what());
    }
#ifndef _WIN32
    _fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (_fd < 0) throw TiffError(std::string("cannot open the file: ") + std::strerror(errno));
#endif
    try {
        _read_header();
        _walk_ifds();
        _detect_flavours();
        _build_series();
    } catch (...) {
        // The destructor does not run for a half-built object: a refused file must not keep its
        // descriptor (browsing a folder of bad files would run out of them).
#ifndef _WIN32
        ::close(_fd);
        _fd = -1;
#endif
        throw;
    }
}

TiffFile::~TiffFile() {
    // The libtiff handles go before the descriptor, because their callbacks work through this
    // object and its open file.
    _helpers.clear();
    _impl.reset();
#ifndef _WIN32
    if (_fd >= 0) ::close(_fd);
#endif
}

// Empty until a page has needed libtiff. It covers the first handle only: what a helper handle
// reported reaches the caller through the exception.
std::string TiffFile::last_libtiff_message() const { return _impl ? _impl->message : std::string(); }

// ---------------------------------------------------------------------------------------------
// Layout of uncompressed data

namespace {

// The counterpart of DecodeLayout for uncompressed pages, worked out from the parsed page alone,
// without libtiff.
struct RawLayout {
    uint64_t planes = 1;       // sample planes (separate configuration) or 1
    uint64_t row_bytes = 0;    // bytes of one stored row of one plane
    uint64_t rows_per_strip = 0;
    uint64_t strips_per_plane = 0;
    uint64_t tiles_across = 0, tiles_down = 0, tile_bytes = 0, tile_row_bytes = 0;
    uint64_t expected_striles = 0;
};

RawLayout raw_layout(const TiffPage& p) {
    RawLayout l;
    // Gives 0 for samples of less than a byte, so the byte sizes are meaningful only for pages
    // that pass direct_decodable. The strip and tile counts hold for any page, and beyond_file
    // uses nothing else.
    const uint64_t item = p.bits_per_sample / 8;
    const uint64_t contig = p.is_planar() ? 1 : p.samples_per_pixel;
    l.planes = p.is_planar() ? p.samples_per_pixel : 1;
    l.row_bytes = uint64_t{p.width} * contig * item;
    if (p.is_tiled()) {
        // A 1000 x 800 page in 256 x 256 tiles has 4 across and 4 down; with three separate planes
        // that makes 48 expected tiles.
        l.tiles_across = ceil_div(p.width, p.tile_width);
        l.tiles_down = ceil_div(p.height, p.tile_length);
        l.tile_row_bytes = uint64_t{p.tile_width} * contig * item;
        l.tile_bytes = l.tile_row_bytes * p.tile_length;
        l.expected_striles = l.planes * l.tiles_across * l.tiles_down;
    } else {
        l.rows_per_strip = (p.rows_per_strip == 0 || p.rows_per_strip > p.height) ? p.height : p.rows_per_strip;
        l.strips_per_plane = ceil_div(p.height, l.rows_per_strip);
        l.expected_striles = l.planes * l.strips_per_plane;
    }
    return l;
}

// Strip or tile s of page `index` lies (partly) beyond the end of the file.
TiffTileError beyond_file(const TiffPage& p, std::size_t index, uint64_t s) {
    const RawLayout l = raw_layout(p);
    uint64_t column = 0, row = s;
    if (p.is_tiled() && l.tiles_across) {
        const uint64_t t = s % std::max<uint64_t>(l.tiles_across * l.tiles_down, 1);
        column = t % l.tiles_across;
        row = t / l.tiles_across;
    } else if (l.strips_per_plane) {
        // Strip numbers run on through the planes, so the row reported is the one within the
        // strip's own plane.
        row = s % l.strips_per_plane;
    }
    return TiffTileError(index, s, column, row, !p.is_tiled(),
                         "its data lies beyond the end of the file (the file may be truncated)");
}

// True when the stored bytes are the samples themselves, apart from byte order. read_page,
// _check_page_data and contiguous_data_offset rely on the same answer. Uncompressed 1-bit pages
// fail the test and go through libtiff.
bool direct_decodable(const TiffPage& p) {
    const bool whole_bytes = p.bits_per_sample == 8 || p.bits_per_sample == 16 ||
                             p.bits_per_sample == 32 || p.bits_per_sample == 64;
    const bool subsampled = p.photometric == 6 && (p.ycbcr_subsampling[0] != 1 || p.ycbcr_subsampling[1] != 1);
    return p.compression == 1 && p.fill_order == 1 && whole_bytes && !subsampled && p.depth <= 1 &&
           !p.mixed_bits;
}

}  // namespace

// Returns where the page starts if its strips lie back to back in order, so that the file bytes
// equal the decoded array. Tiled pages never qualify, as their rows are interrupted by tile edges.
// Byte order is not looked at here; the callers test it first.
std::optional<uint64_t> TiffFile::contiguous_data_offset(std::size_t page) const {
    const TiffPage* pp = _page_ptr(page);
    if (!pp) return std::nullopt;
    const TiffPage& p = *pp;
    if (p.width == 0 || p.height == 0 || p.is_tiled() || !direct_decodable(p)) return std::nullopt;
    const RawLayout l = raw_layout(p);
    const auto offsets = strile_offsets(page);
    if (offsets.size() < l.expected_striles || l.expected_striles == 0) return std::nullopt;
    uint64_t expect = offsets[0];
    if (expect == 0) return std::nullopt;
    for (uint64_t s = 0; s < l.expected_striles; ++s) {
        const uint64_t i = s % l.strips_per_plane;
        const uint64_t rows = std::min<uint64_t>(l.rows_per_strip, p.height - i * l.rows_per_strip);
        // One gap or swapped strip is enough to refuse. Strips of 30000 bytes starting at 8 must
        // be followed by 30008 and 60008. For separate planes the next plane must follow the last
        // strip of the one before.
        if (offsets[s] != expect) return std::nullopt;
        expect += rows * l.row_bytes;
        if (expect > file_size()) return std::nullopt;
    }
    return offsets[0];
}

// ---------------------------------------------------------------------------------------------
// Pages

namespace {

NdArray mapped_view(const std::shared_ptr<MappedFile>& map, uint64_t offset, DType dtype, Shape shape) {
    auto* data = const_cast<std::byte*>(map->data() + offset);
    // The shared_ptr points at the data but shares ownership of the mapping, so the mapping can
    // outlast the TiffFile for as long as the array holds on to it.
    return NdArray::from_buffer(std::shared_ptr<const void>(map, map->data()), data, dtype, std::move(shape));
}

// Maps the pages of a plane view in one call: a plane is about to be used whole, and one
// system call costs far less than a page fault for every 4 KiB of it.
void prefault(const NdArray& view) {
#if defined(__linux__) && defined(MADV_POPULATE_READ)
    static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // madvise wants a page-aligned start, so the address is rounded down: with 4096-byte pages,
    // 10000 becomes 8192. The end needs no rounding.
    const auto begin = reinterpret_cast<uintptr_t>(view.data()) & ~(page - 1);
    const auto end = reinterpret_cast<uintptr_t>(view.data()) + view.nbytes();
    if (end <= begin) return;
    if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ) != 0)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_WILLNEED);  // older kernels
#else
    (void)view;
#endif
}

}  // namespace

// Runs before read_page allocates anything, so a damaged or absurd header is refused by comparing
// its claims with the file size instead of by running out of memory.
void TiffFile::_check_page_data(std::size_t index) const {
    const TiffPage& p = page(index);
    const uint64_t bytes = p.decoded_bytes();
    const std::string page_name = "page " + std::to_string(index);
    const auto offsets = strile_offsets(index);
    if (direct_decodable(p)) {
        // Uncompressed: every strip or tile the page needs must lie inside the file.
        const RawLayout l = raw_layout(p);
        const auto counts = strile_byte_counts(index);
        const uint64_t px = l.row_bytes / std::max<uint32_t>(p.width, 1);
        for (uint64_t s = 0; s < l.expected_striles && s < offsets.size(); ++s) {
            if (offsets[s] == 0 || (s < counts.size() && counts[s] == 0)) continue;
            uint64_t need;
            if (p.is_tiled()) {
                const uint64_t t = s % (l.tiles_across * l.tiles_down);
                const uint64_t rows = std::min<uint64_t>(p.tile_length, p.height - t / l.tiles_across * p.tile_length);
                const uint64_t cols = std::min<uint64_t>(p.tile_width, p.width - t % l.tiles_across * p.tile_width);
                // The last row counts only up to its last image pixel, so a file that ends within
                // the unused part of a tile is still accepted. A 256 x 256 RGB tile showing 32
                // rows and 232 columns needs 768 * 31 + 696 = 24504 bytes, not 196608.
                need = l.tile_row_bytes * (rows - 1) + cols * px;
            } else {
                const uint64_t i = s % l.strips_per_plane;
                need = std::min<uint64_t>(l.rows_per_strip, p.height - i * l.rows_per_strip) * l.row_bytes;
            }
            if (!in_file(file_size(), offsets[s], need)) throw beyond_file(p, index, s);
        }
    }
    // Absent strips and tiles (sparse files) decode to zeros; even so, a page is not believed to
    // be far larger than what any compression could make of the whole file.
    if (bytes / max_expansion(0) > file_size())
        throw TiffError(page_name + " is too large: it claims " + size_text(bytes) + " of pixels, far more than the file of " +
                        std::to_string(file_size()) + " bytes can hold");
    // For uncompressed pages each present strip or tile has been measured exactly above, so the
    // estimate by compression ratio adds nothing.
    if (direct_decodable(p)) return;
    const auto counts = strile_byte_counts(index);
    const uint64_t n = std::min(offsets.size(), counts.size());
    if (n == 0) return;  // the decoder reports the missing tables
    std::vector<std::pair<uint64_t, uint64_t>> present;  // offset, count
    for (uint64_t s = 0; s < n; ++s) {
        if (offsets[s] == 0 || counts[s] == 0) continue;
        if (!in_file(file_size(), offsets[s], counts[s])) throw beyond_file(p, index, s);
        present.emplace_back(offsets[s], counts[s]);
    }
    // Strips that share one stored stream (a crafted table) still decode from its bytes only once.
    const uint64_t present_bytes = bytes / n * present.size();
    // Sorting by offset lets one pass add up the distinct bytes. For ranges 100-150, 100-150 and
    // 120-170, the first adds 50, the second nothing and the third only 20, giving 70.
    std::sort(present.begin(), present.end());
    uint64_t stored = 0, covered_to = 0;
    for (const auto& [off, count] : present) {
        const uint64_t end = off + count;
        if (end <= covered_to) continue;
        stored += end - std::max(off, covered_to);
        covered_to = end;
    }
    // The extra 1 KiB keeps very small pages from being refused. A deflate page claiming 10 MiB
    // needs 10485760 / 1032 = 10160 bytes by the ratio, so it is refused only when fewer than 9136
    // are stored.
    if (present_bytes / max_expansion(p.compression) > stored + (uint64_t{1} << 10))
        throw TiffError(page_name + " is too large: it claims " + size_text(bytes) + " of pixels from " + std::to_string(stored) +
                        " stored bytes, more than its compression can hold");
}

// Picks the cheapest route that fits: a view or single read of contiguous data, our own strip and
// tile copy, the JPEG 2000 tile decoder, then libtiff. The size and data checks come before all of
// them.
NdArray TiffFile::read_page(std::size_t index) const {
    const TiffPage* pp = _page_ptr(index);
    if (!pp) throw TiffError("page " + std::to_string(index) + " does not exist");
    const TiffPage& p = *pp;
    if (p.width == 0 || p.height == 0) throw TiffError("page " + std::to_string(index) + " holds no image");
    if (p.depth > 1) throw TiffError("volumetric pages (ImageDepth > 1) are not supported");
    const DType dtype = p.dtype();
    const uint64_t bytes = p.decoded_bytes();
    const std::string page_name = "page " + std::to_string(index);
    if (bytes > _options.max_decoded_bytes)
        throw TiffError(page_name + " is too large: it needs " + size_text(bytes) + " (" + std::to_string(bytes) +
                        " bytes), more than the memory budget of " + size_text(_options.max_decoded_bytes));
    _check_page_data(index);
    const std::size_t item = dtype_size(dtype);

    if (direct_decodable(p)) {
        if (native_order_or_bytes(_big_endian, item)) {
            if (auto off = contiguous_data_offset(index)) {
                if (_options.page_views) {
                    // The view costs no allocation and no copy; the pixels are the file's own
                    // bytes.
                    NdArray view = mapped_view(_map, *off, dtype, p.shape());
                    prefault(view);
                    return view;
                }
                NdArray out = allocate(dtype, p.shape(), bytes, page_name);
                if (!read_direct(*off, out.data(), out.nbytes()))
                    throw TiffError("cannot read page " + std::to_string(index));
                return out;
            }
        }
        // Reached when the strips are scattered, the page is tiled or the byte order is foreign.
        // The page is put together first and swapped at the end.
        const RawLayout l = raw_layout(p);
        const auto offsets = strile_offsets(index);
        const auto counts = strile_byte_counts(index);
        // Must come before the loops, because missing() reads offsets[s] without a bounds check.
        if (offsets.size() < l.expected_striles)
            throw TiffError("page " + std::to_string(index) + " lists too few strips or tiles");
        NdArray out = allocate(dtype, p.shape(), bytes, page_name);
        std::byte* dst = out.data();
        const uint64_t plane_bytes = uint64_t{p.height} * l.row_bytes;
        // The byte-count table may be shorter than the offset table; past its end, the offset
        // alone decides.
        auto missing = [&](uint64_t s) { return offsets[s] == 0 || (s < counts.size() && counts[s] == 0); };
        if (!p.is_tiled()) {
            for (uint64_t s = 0; s < l.expected_striles; ++s) {
                const uint64_t plane = s / l.strips_per_plane, i = s % l.strips_per_plane;
                const uint64_t rows = std::min<uint64_t>(l.rows_per_strip, p.height - i * l.rows_per_strip);
                std::byte* to = dst + plane * plane_bytes + i * l.rows_per_strip * l.row_bytes;
                const uint64_t n = rows * l.row_bytes;
                if (missing(s)) { std::memset(to, 0, n); continue; }
                if (!read_at(offsets[s], to, n))
                    throw TiffError("strip " + std::to_string(s) + " of page " + std::to_string(index) +
                                    " lies beyond the end of the file (the file may be truncated)");
            }
        } else {
            const uint64_t px = l.row_bytes / std::max<uint32_t>(p.width, 1);
            std::vector<std::byte> tile;
            for (uint64_t s = 0; s < l.expected_striles; ++s) {
                const uint64_t plane = s / (l.tiles_across * l.tiles_down);
                const uint64_t t = s % (l.tiles_across * l.tiles_down);
                const uint64_t ty = t / l.tiles_across, tx = t % l.tiles_across;
                const uint64_t rows = std::min<uint64_t>(p.tile_length, p.height - ty * p.tile_length);
                const uint64_t cols = std::min<uint64_t>(p.tile_width, p.width - tx * p.tile_width);
                std::byte* to = dst + plane * plane_bytes + ty * p.tile_length * l.row_bytes + tx * p.tile_width * px;
                if (missing(s)) {
                    for (uint64_t r = 0; r < rows; ++r) std::memset(to + r * l.row_bytes, 0, cols * px);
                    continue;
                }
                // The part of the stored tile that holds image rows and columns.
                const uint64_t span = l.tile_row_bytes * (rows - 1) + cols * px;
                if (!in_file(file_size(), offsets[s], span))
                    throw TiffError("tile " + std::to_string(s) + " of page " + std::to_string(index) +
                                    " lies beyond the end of the file (the file may be truncated)");
                tile.resize(static_cast<std::size_t>(span));
                if (!read_at(offsets[s], tile.data(), tile.size()))
                    throw TiffError("tile " + std::to_string(s) + " of page " + std::to_string(index) +
                                    " lies beyond the end of the file (the file may be truncated)");
                for (uint64_t r = 0; r < rows; ++r)
                    std::memcpy(to + r * l.row_bytes, tile.data() + r * l.tile_row_bytes, cols * px);
            }
        }
        // Done once over the finished array. Areas filled with zeros for absent strips are
        // unchanged by the swap.
        if (!native_order_or_bytes(_big_endian, item)) swap_bytes(dst, static_cast<std::size_t>(out.size()), item);
        return out;
    }

    // JPEG 2000, which libtiff does not decode, goes through the tile decoder (the one that
    // serves regions of such pages too).
    if (auto decoded = tiff_detail::decode_page_by_tiles_if_jpeg2000(*this, index)) return std::move(*decoded);

    // Everything else goes through libtiff.
    if (p.bits_per_sample != 1 && p.bits_per_sample != 8 && p.bits_per_sample != 16 &&
        p.bits_per_sample != 32 && p.bits_per_sample != 64)
        throw TiffError("unsupported bits per sample: " + std::to_string(p.bits_per_sample));
    // unpack_bits writes one output byte per pixel and has no notion of several samples.
    if (p.bits_per_sample == 1 && p.samples_per_pixel != 1)
        throw TiffError("1-bit images with several samples per pixel are not supported");
    // The handle is kept for later pages. This method is const but changes _impl and _helpers
    // without a lock, so calls that get this far on one TiffFile must not overlap.
    if (!_impl) {
        _impl = std::make_unique<Impl>();
        _impl->owner = this;
    }
    // Runs before the allocation, so a page libtiff cannot handle is refused without reserving its
    // memory.
    const DecodeLayout layout = _impl->prepare(p, index, item, _options.max_decoded_bytes);
    NdArray out = allocate(dtype, p.shape(), bytes, page_name);
    std::byte* dst = out.data();

    // Independent strips and tiles of a large page are decoded on the shared pool, each band with
    // a libtiff handle of its own (a handle is not shareable between threads).
    constexpr uint64_t MIN_BYTES_PER_THREAD = uint64_t{2} << 20;
    const uint64_t cores = std::clamp<uint64_t>(static_cast<uint64_t>(parallel_threads()), 1, 8);
    // At most 8 threads, no more than there are strips or tiles, and at least 2 MiB of output for
    // each. On 12 cores a 30 MiB page in 16 strips gets 8 workers, a 5 MiB page 2, and anything
    // under 4 MiB stays on the calling thread.
    const uint64_t workers = std::min({cores, layout.count, std::max<uint64_t>(1, bytes / MIN_BYTES_PER_THREAD)});
    if (workers <= 1) {
        _impl->decode_range(layout, dst, 0, layout.count);
        return out;
    }
    // The helpers are created here, not in the workers, because growing the vector while others
    // index it would be a data race. They stay for later pages.
    while (_helpers.size() + 1 < workers) {
        _helpers.push_back(std::make_unique<Impl>());
        _helpers.back()->owner = this;
    }
    parallel_for(static_cast<std::size_t>(workers), static_cast<int>(workers), [&](std::size_t k) {
        Impl& lib = k == 0 ? *_impl : *_helpers[k - 1];
        // Each helper has to load the page's directory and set the JPEG colour mode on its own
        // handle. The returned layout is the same as the shared one, so it is dropped.
        if (k != 0) lib.prepare(p, index, item, _options.max_decoded_bytes);
        // Neighbouring bands share a boundary, so nothing is skipped or done twice: 10 strips on 4
        // workers split into 0-2, 2-5, 5-7 and 7-10, each end excluded.
        lib.decode_range(layout, dst, layout.count * k / workers, layout.count * (k + 1) / workers);
    });
    return out;
}

NdArray TiffFile::read_series_page(const TiffSeries& s, int64_t k) const {
    const int64_t n = s.page_count();
    if (k < 0 || k >= n)
        throw TiffError("page " + std::to_string(k) + " is outside the series of " + std::to_string(n) + " pages");
    // Here the series is one unbroken run in which each page is as large as the keyframe, so page
    // k starts k page sizes after the beginning and needs no directory of its own.
    if (s.contiguous_offset) {
        const TiffPage& key = _pages.at(s.keyframe);
        const uint64_t bytes = key.decoded_bytes();
        const uint64_t off = *s.contiguous_offset + static_cast<uint64_t>(k) * bytes;
        if (!in_file(file_size(), off, bytes))
            throw TiffError("page " + std::to_string(k) + " of the series lies beyond the end of the file");
        const std::size_t item = dtype_size(s.dtype);
        if (native_order_or_bytes(_big_endian, item) && _options.page_views) {
            NdArray view = mapped_view(_map, off, s.dtype, s.page_shape);
            prefault(view);
            return view;
        }
        NdArray out = NdArray::empty(s.dtype, s.page_shape);
        if (!read_direct(off, out.data(), out.nbytes())) throw TiffError("cannot read page " + std::to_string(k));
        if (!native_order_or_bytes(_big_endian, item)) swap_bytes(out.data(), static_cast<std::size_t>(out.size()), item);
        return out;
    }
    // Tested before the negative entries below; otherwise a page lost from the file would be shown
    // as a blank one.
    if (static_cast<std::size_t>(k) < s.pages.size() && s.pages[k] == TiffSeries::PAGE_MISSING)
        throw TiffError("page " + std::to_string(k) + " of the series is missing from the file (the file may be truncated)");
    if (static_cast<std::size_t>(k) >= s.pages.size() || s.pages[k] < 0) {
        const TiffPage& key = _pages.at(s.keyframe);
        // The zeros take as much memory as a decoded page, so the same budget applies.
        if (key.decoded_bytes() > _options.max_decoded_bytes) throw TiffError("page is too large to decode");
        return NdArray::zeros(s.dtype, s.page_shape);  // a page this file does not hold
    }
    return read_page(static_cast<std::size_t>(s.pages[k]));
}

// Gives the file position of page k only when its bytes can be used there as they are: native byte
// order, uncompressed, contiguous, of the series' type and size, and wholly inside the file.
// Otherwise it returns nothing.
std::optional<uint64_t> TiffFile::series_page_offset(const TiffSeries& s, int64_t k) const {
    if (k < 0 || k >= s.page_count()) return std::nullopt;
    const std::size_t item = dtype_size(s.dtype);
    if (!native_order_or_bytes(_big_endian, item)) return std::nullopt;
    const auto per_page = checked_product(s.page_shape);
    if (!per_page) return std::nullopt;
    const uint64_t bytes = static_cast<uint64_t>(*per_page) * item;
    std::optional<uint64_t> off;
    if (s.contiguous_offset) {
        off = *s.contiguous_offset + static_cast<uint64_t>(k) * bytes;
    } else {
        if (static_cast<std::size_t>(k) >= s.pages.size() || s.pages[k] < 0) return std::nullopt;
        const auto index = static_cast<std::size_t>(s.pages[k]);
        const TiffPage& p = _pages.at(index);
        try {
            if (!direct_decodable(p) || p.dtype() != s.dtype || p.decoded_bytes() != bytes ||
                bytes > _options.max_decoded_bytes)
                return std::nullopt;
        } catch (const TiffError&) {
            return std::nullopt;
        }
        off = contiguous_data_offset(index);
    }
    if (!off || !in_file(file_size(), *off, bytes)) return std::nullopt;
    return off;
}

// Offers the whole series as one view of the file, or nothing if any page breaks the pattern.
// Nothing is read or copied, and read_series then falls back to reading page by page.
std::optional<NdArray> TiffFile::map_series(const TiffSeries& s) const {
    const std::size_t item = dtype_size(s.dtype);
    if (!native_order_or_bytes(_big_endian, item)) return std::nullopt;
    const int64_t n = s.page_count();
    if (n <= 0) return std::nullopt;
    const TiffPage& key = _pages.at(s.keyframe);
    uint64_t bytes;
    try {
        if (key.dtype() != s.dtype) return std::nullopt;
        bytes = key.decoded_bytes();
    } catch (const TiffError&) {
        return std::nullopt;
    }
    uint64_t start;
    if (s.contiguous_offset) {
        start = *s.contiguous_offset;
    } else {
        if (static_cast<int64_t>(s.pages.size()) < n) return std::nullopt;
        std::optional<uint64_t> first;
        for (int64_t k = 0; k < n; ++k) {
            if (s.pages[k] < 0) return std::nullopt;
            const auto off = contiguous_data_offset(static_cast<std::size_t>(s.pages[k]));
            if (!off) return std::nullopt;
            if (!first) first = off;
            else if (*off != *first + static_cast<uint64_t>(k) * bytes) return std::nullopt;
        }
        start = *first;
    }
    // Divides instead of multiplying, so a huge page count cannot overflow. With 1000 bytes, a
    // start at 200 and pages of 300, 800 / 300 = 2 pages fit and a series of 3 is refused. The min
    // handles a start past the end.
    if (static_cast<uint64_t>(n) > (file_size() - std::min<uint64_t>(start, file_size())) / std::max<uint64_t>(bytes, 1))
        return std::nullopt;
    return mapped_view(_map, start, s.dtype, s.shape);
}

NdArray TiffFile::read_series(const TiffSeries& s, const std::function<void(double)>& progress) const {
    // A mapped series returns at once: it takes no memory of its own, so the budget is not applied
    // and progress is not called.
    if (auto mapped = map_series(s)) return *mapped;
    const int64_t n = s.page_count();
    const auto total = checked_product(s.shape);
    const uint64_t item = dtype_size(s.dtype);
    // Compared by division for the same reason as in map_series. A shape whose product overflows
    // has no total and is refused too.
    if (!total || static_cast<uint64_t>(*total) > _options.max_decoded_bytes / item) {
        const std::string need = total && static_cast<uint64_t>(*total) <= UINT64_MAX / item
                                     ? size_text(static_cast<uint64_t>(*total) * item)
                                     : std::string("more than 2^64 bytes");
        throw TiffError("the image is too large to read into memory: it needs " + need +
                        ", more than the memory budget of " + size_text(_options.max_decoded_bytes));
    }
    NdArray out = allocate(s.dtype, s.shape, static_cast<uint64_t>(*total) * item, "the image");
    const auto per_page = checked_product(s.page_shape);
    const uint64_t page_bytes = static_cast<uint64_t>(per_page.value_or(0)) * dtype_size(s.dtype);
    for (int64_t k = 0; k < n; ++k) {
        NdArray page = read_series_page(s, k);
        // Each page is copied into a slot of fixed size, so a page of another size would read past
        // its own data or leave part of the slot unset.
        if (page.dtype() != s.dtype || static_cast<uint64_t>(page.nbytes()) != page_bytes)
            throw TiffError("page " + std::to_string(k) + " of the series does not match its first page");
        // memcpy needs the samples packed without gaps, which contiguous() provides.
        const NdArray c = page.contiguous();
        std::memcpy(out.data() + static_cast<uint64_t>(k) * page_bytes, c.data(), page_bytes);
        // Reported after each page is in place: for 4 pages 0.25, 0.5, 0.75 and 1.0.
        if (progress) progress(static_cast<double>(k + 1) / static_cast<double>(n));
    }
    return out;
}

}  // namespace lumenfield
