// TIFF layer: mapping, header, IFD chain, tags and flavour flags.
#include "formats/tiff/tiff_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#ifndef _WIN32
#include <unistd.h>
#endif
#include <cerrno>

#include "core/text.h"
#include "formats/tiff/tiff_internal.h"

namespace lumenfield {

using namespace tiff_detail;

namespace tiff_detail {

// A result of 0 marks an unknown type. _read_ifd drops such entries, so every entry it stores in
// _entries has a non-zero value size.
std::size_t type_size(uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;   // BYTE ASCII SBYTE UNDEFINED
        case 3: case 8: return 2;                   // SHORT SSHORT
        case 4: case 9: case 11: case 13: return 4; // LONG SLONG FLOAT IFD
        case 5: case 10: case 12: case 16: case 17: case 18: return 8;  // RATIONAL SRATIONAL DOUBLE LONG8 SLONG8 IFD8
        default: return 0;
    }
}

// Accepts strict UTF-8: each lead byte fixes the sequence length, and the decoded code point is
// then checked for range. An empty string counts as valid.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        // A sequence cut off by the end of the string is rejected here, before the loop below
        // would read past it.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // A code point must use its shortest form and be no surrogate. The bytes C0 80, for
        // example, decode to 0 with len 2, which is below 0x80, so they are refused as an overlong
        // form.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Text that is not valid UTF-8 is taken as Latin-1: each byte becomes the code point of the same
// number. A lone byte B5 comes out as C2 B5. The choice is made for the whole string, so one bad
// byte causes valid multi-byte sequences beside it to be re-encoded byte by byte as well.
std::string text_to_utf8(std::string_view bytes) {
    while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    // Trailing NUL padding is gone by now, so blanks that stood in front of it are at the end,
    // where trim can reach them.
    std::string t = trim(bytes);
    // Embedded NULs (several strings in one ASCII tag) are kept out of the texts we hand on.
    std::replace(t.begin(), t.end(), '\0', '\n');
    if (is_valid_utf8(t)) return t;
    std::string out;
    // Bytes from 0x80 up grow to two bytes. The extra quarter is an estimate, and the string still
    // grows if more of them turn up.
    out.reserve(t.size() + t.size() / 4);
    for (char ch : t) append_utf8(out, static_cast<unsigned char>(ch));
    return out;
}

std::string decode_unicode_escapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A full escape is six characters long. Testing the remaining length first keeps s[i + 1]
        // to s[i + 5] inside the string.
        if (s[i] == '\\' && s.size() - i >= 6 && (s[i + 1] == 'u' || s[i + 1] == 'U')) {
            uint32_t cp = 0;
            bool ok = true;
            for (int k = 2; k < 6; ++k) {
                const int h = hex(s[i + k]);
                if (h < 0) { ok = false; break; }
                cp = cp * 16 + static_cast<uint32_t>(h);
            }
            if (ok && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                append_utf8(out, cp);
                // Five here plus the loop's own increment steps over all six characters of the
                // escape.
                i += 5;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Swaps in place; count is a number of items, not bytes. The values pass through memcpy because
// data need not be aligned for the item type. Item sizes other than 2, 4 and 8 leave the buffer
// unchanged.
void swap_bytes(std::byte* data, std::size_t count, std::size_t item_size) {
    switch (item_size) {
        case 2:
            for (std::size_t i = 0; i < count; ++i) {
                uint16_t v;
                std::memcpy(&v, data + 2 * i, 2);
                v = __builtin_bswap16(v);
                std::memcpy(data + 2 * i, &v, 2);
            }
            break;
        case 4:
            for (std::size_t i = 0; i < count; ++i) {
                uint32_t v;
                std::memcpy(&v, data + 4 * i, 4);
                v = __builtin_bswap32(v);
                std::memcpy(data + 4 * i, &v, 4);
            }
            break;
        case 8:
            for (std::size_t i = 0; i < count; ++i) {
                uint64_t v;
                std::memcpy(&v, data + 8 * i, 8);
                v = __builtin_bswap64(v);
                std::memcpy(data + 8 * i, &v, 8);
            }
            break;
        default:
            break;
    }
}

}  // namespace tiff_detail

// Gives nullopt for a negative factor or a product above 2^62, and 1 for an empty list. Factors
// are taken in order, so a zero does not rescue an earlier overflow: {2^40, 2^40, 0} fails at the
// second factor, while {0, 2^40, 2^40} gives 0.
std::optional<int64_t> checked_product(std::span<const int64_t> values) {
    int64_t p = 1;
    for (int64_t v : values) {
        if (v < 0) return std::nullopt;
        // Dividing the limit instead of multiplying first means the signed product cannot
        // overflow. The zero test guards the division.
        if (v != 0 && p > (int64_t{1} << 62) / v) return std::nullopt;
        p *= v;
    }
    return p;
}

// ---------------------------------------------------------------------------------------------
// TiffPage

DType TiffPage::dtype() const {
    // _read_ifd accepts pages with differing bit depths and merely sets the flag, so the file
    // still opens and the error appears when the sample type is asked for.
    if (mixed_bits) throw TiffError("samples of different bit depths are not supported");
    const uint16_t sf = sample_format == 4 ? 1 : sample_format;  // "void" samples read as unsigned
    if (sf == 1) {
        // One-bit samples are reported as u8, one byte per sample once decoded. A depth not
        // listed, such as 12, leaves the switch and reaches the throw at the end.
        switch (bits_per_sample) {
            case 1: case 8: return DType::u8;
            case 16: return DType::u16;
            case 32: return DType::u32;
            case 64: return DType::u64;
        }
    } else if (sf == 2) {
        switch (bits_per_sample) {
            case 8: return DType::i8;
            case 16: return DType::i16;
            case 32: return DType::i32;
            case 64: return DType::i64;
        }
    } else if (sf == 3) {
        if (bits_per_sample == 32) return DType::f32;
        if (bits_per_sample == 64) return DType::f64;
    }
    throw TiffError("unsupported sample type: " + std::to_string(bits_per_sample) +
                    " bits, sample format " + std::to_string(sample_format));
}

// Axis order follows the storage: planar pages put the samples first, interleaved ones last.
// axes() makes the same decisions and must stay in step. A planar RGB page of 100 rows by 200
// columns gives {3, 100, 200} and "SYX".
Shape TiffPage::shape() const {
    if (samples_per_pixel <= 1) return {height, width};
    if (is_planar()) return {samples_per_pixel, height, width};
    return {height, width, samples_per_pixel};
}

std::string TiffPage::axes() const {
    if (samples_per_pixel <= 1) return "YX";
    return is_planar() ? "SYX" : "YXS";
}

// The size follows the decoded type, not the stored depth, so a one-bit page of 100 by 80 counts
// 8000 bytes. Throws for unsupported sample types too, through dtype().
uint64_t TiffPage::decoded_bytes() const {
    const Shape s = shape();
    auto n = checked_product(s);
    const auto item = static_cast<int64_t>(dtype_size(dtype()));
    // The item size is tested by division before the multiplication, which keeps the final product
    // within 2^62.
    if (!n || *n > (int64_t{1} << 62) / item) throw TiffError("page size overflows");
    return static_cast<uint64_t>(*n * item);
}

// Compares what determines the shape and type of the decoded array. Compression, predictor and
// strip or tile sizes are left out, so pages that differ in those still match. Sample format 4
// equals 1 here, as it does in dtype().
bool TiffPage::same_layout(const TiffPage& o) const {
    return width == o.width && height == o.height && depth == o.depth &&
           samples_per_pixel == o.samples_per_pixel && bits_per_sample == o.bits_per_sample &&
           mixed_bits == o.mixed_bits && (sample_format == 4 ? 1 : sample_format) ==
           (o.sample_format == 4 ? 1 : o.sample_format) && is_planar() == o.is_planar();
}

// Divides the element count of the series by that of one page: shape {5, 3, 100, 200} with page
// shape {100, 200} gives 15. Zero-sized pages and overflowing products give 0.
int64_t TiffSeries::page_count() const {
    auto total = checked_product(shape);
    auto per_page = checked_product(page_shape);
    if (!total || !per_page || *per_page == 0) return 0;
    return *total / *per_page;
}

// ---------------------------------------------------------------------------------------------
// Opening, header and IFD chain
//
// Structure is read with positioned reads rather than through the mapping: directories and tag
// values are small and scattered over the file, and a page fault for each costs far more than a
// read call. The mapping serves plane views of uncompressed data.

std::size_t TiffFile::file_size() const { return _map ? _map->size() : 0; }

namespace {
// Written with a subtraction because offset + length could wrap around for values taken from a
// damaged file. The first test ensures that size - offset does not go below zero.
bool in_file(std::size_t size, uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset;
}
}  // namespace

// Reads around the block cache, and read_at fills the cache through it. Returns true only once all
// n bytes have arrived; on failure dst may be partly written.
bool TiffFile::read_direct(uint64_t offset, void* dst, std::size_t n) const {
    if (!in_file(file_size(), offset, n)) return false;
    if (n == 0) return true;
#ifdef _WIN32
    std::memcpy(dst, _map->data() + offset, n);
    return true;
#else
    auto* out = static_cast<char*>(dst);
    while (n > 0) {
        // pread takes the offset as an argument and leaves the descriptor's position alone. It may
        // deliver fewer bytes than asked, hence the loop that moves out, offset and n forward.
        const ssize_t got = ::pread(_fd, out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // A result of 0 means the file ends sooner than the mapping's size says, for example
        // because it was truncated after opening. Without this exit the loop would spin forever.
        if (got <= 0) return false;
        out += got;
        offset += static_cast<uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
#endif
}

// Although const, a small read may replace _block and _block_offset, so this call changes state
// shared by all readers of the object.
bool TiffFile::read_at(uint64_t offset, void* dst, std::size_t n) const {
    // Small reads (directories, tag values) go through one cached block: neighbouring
    // directories of many-page files then cost one read call for dozens of them.
    constexpr std::size_t SMALL = 4096, BLOCK = 32768;
    // Ranges outside the file also go to read_direct, which refuses them. Past this line offset +
    // n cannot wrap.
    if (n > SMALL || !in_file(file_size(), offset, n)) return read_direct(offset, dst, n);
    // An emptied block has size 0, so a non-empty read misses it whatever _block_offset still
    // holds.
    if (offset < _block_offset || offset + n > _block_offset + _block.size()) {
        // The block begins at the requested offset and reaches forward, which suits directories
        // read in file order. It is shortened at the end of the file but still covers n, since n
        // is at most 4096 and lies inside the file.
        const std::size_t len = static_cast<std::size_t>(std::min<uint64_t>(BLOCK, file_size() - offset));
        _block.resize(len);
        if (!read_direct(offset, _block.data(), len)) {
            // After a failed fill the contents are undefined. Clearing the block stops the next
            // read from taking them for cached data.
            _block.clear();
            return false;
        }
        _block_offset = offset;
    }
    std::memcpy(dst, _block.data() + (offset - _block_offset), n);
    return true;
}

// The range is checked before the string is allocated, so a damaged count cannot ask for more
// memory than the file's own size.
std::string TiffFile::_read_bytes(uint64_t offset, uint64_t n) const {
    if (!in_file(file_size(), offset, n)) throw TiffError("a tag value lies outside the file");
    std::string out(static_cast<std::size_t>(n), '\0');
    if (!read_at(offset, out.data(), out.size())) throw TiffError("cannot read the file");
    return out;
}

// Sets _big_endian, _bigtiff and _first_ifd, which the directory reader depends on, so it has to
// run before _walk_ifds. The byte order must be known before the version can be loaded.
void TiffFile::_read_header() {
    const std::size_t size = file_size();
    if (size == 0) throw NotTiffError("the file is empty");
    if (size < 8) throw NotTiffError("the file is too short to hold a TIFF header");
    std::byte d[16] = {};
    // A classic header needs 8 bytes and a BigTIFF header 16. Files between those sizes are read
    // as far as they go, and the length is checked again once the version is known.
    if (!read_at(0, d, std::min<std::size_t>(size, 16))) throw TiffError("cannot read the file header");
    const char b0 = static_cast<char>(d[0]), b1 = static_cast<char>(d[1]);
    if (b0 == 'I' && b1 == 'I') _big_endian = false;
    else if (b0 == 'M' && b1 == 'M') _big_endian = true;
    else throw NotTiffError("not a TIFF file: invalid byte order mark");
    const uint16_t version = load16(d + 2, _big_endian);
    if (version == 42) {
        _bigtiff = false;
        _first_ifd = load32(d + 4, _big_endian);
    } else if (version == 43) {
        if (size < 16) throw NotTiffError("the file is too short to hold a BigTIFF header");
        // BigTIFF states its offset size, which must be 8, followed by a reserved zero. Any other
        // offset size would not fit the fixed entry layout used in _read_ifd.
        if (load16(d + 4, _big_endian) != 8 || load16(d + 6, _big_endian) != 0)
            throw NotTiffError("not a TIFF file: invalid BigTIFF header");
        _bigtiff = true;
        _first_ifd = load64(d + 8, _big_endian);
    } else {
        char buf[64];
        std::snprintf(buf, sizeof buf, "not a TIFF file: invalid version %u", version);
        throw NotTiffError(buf);
    }
}

// Appends the directory's entries to the shared _entries list and records their start and number
// in the page, so a page's entries are one contiguous run. Every false return comes before the
// first append, with *next still 0, so a caller can drop the page without leaving stray entries
// behind.
bool TiffFile::_read_ifd(uint64_t offset, TiffPage& page, uint64_t* next) {
    const std::size_t size = file_size();
    const std::size_t count_size = _bigtiff ? 8 : 2, entry_size = _bigtiff ? 20 : 12,
                      offset_size = _bigtiff ? 8 : 4;
    *next = 0;
    std::byte head[8];
    if (!read_at(offset, head, count_size)) return false;
    const uint64_t n = _bigtiff ? load64(head, _big_endian) : load16(head, _big_endian);
    // The limit also bounds the products below: 65535 entries of 20 bytes are about 1.3 MB. An
    // empty directory counts as damaged.
    if (n == 0 || n > 65535) return false;
    if (!in_file(size, offset + count_size, n * entry_size)) return false;
    // The entries and, when the file holds it, the offset of the next directory.
    const uint64_t want = std::min<uint64_t>(n * entry_size + offset_size, size - (offset + count_size));
    std::vector<std::byte>& buf = _scratch;
    buf.resize(static_cast<std::size_t>(want));
    if (!read_at(offset + count_size, buf.data(), buf.size())) return false;
    // If the file stops right after the entries, *next stays 0 and the chain ends here, yet the
    // page itself is kept. A classic directory with 12 entries needs 12 * 12 + 4 = 148 bytes to
    // include the link.
    if (want == n * entry_size + offset_size) {
        const std::byte* at = buf.data() + n * entry_size;
        *next = _bigtiff ? load64(at, _big_endian) : load32(at, _big_endian);
    }

    page.offset = offset;
    page.first_entry = _entries.size();
    bool have_width = false, have_height = false;
    std::byte small[64];
    for (uint64_t i = 0; i < n; ++i) {
        const std::byte* e = buf.data() + i * entry_size;
        TiffTagEntry t;
        t.tag = load16(e, _big_endian);
        t.type = load16(e + 2, _big_endian);
        t.count = _bigtiff ? load64(e + 4, _big_endian) : load32(e + 4, _big_endian);
        const std::size_t ts = type_size(t.type);
        // Bounding the count by the file size also keeps count * ts from overflowing on the next
        // line. A skipped entry is not stored, so find_tag reports the tag as absent.
        if (ts == 0 || t.count == 0 || t.count > size) continue;  // unknown type or impossible count
        const uint64_t bytes = t.count * ts;
        // The value field: at entry + 8 in classic TIFF, entry + 12 in BigTIFF.
        const std::size_t field = _bigtiff ? 12 : 8;
        const std::byte* value = e + field;
        // Values that fit the field are stored in the entry itself: in classic TIFF two SHORTs (4
        // bytes) are inline, while three (6 bytes) live elsewhere. Pointing value_offset at the
        // field in the inline case lets later readers treat both alike.
        if (bytes <= offset_size) {
            t.value_offset = offset + count_size + i * entry_size + field;
        } else {
            t.value_offset = _bigtiff ? load64(value, _big_endian) : load32(value, _big_endian);
            if (!in_file(size, t.value_offset, bytes)) continue;  // value outside the file
        }
        _entries.push_back(t);

        // Only the fields below are needed for the layout; their values are (nearly) always inline.
        switch (t.tag) {
            case NEW_SUBFILE_TYPE: case IMAGE_WIDTH: case IMAGE_LENGTH: case BITS_PER_SAMPLE: case COMPRESSION:
            case PHOTOMETRIC: case FILL_ORDER: case SAMPLES_PER_PIXEL: case ROWS_PER_STRIP: case PLANAR_CONFIG:
            case PREDICTOR: case TILE_WIDTH: case TILE_LENGTH: case SAMPLE_FORMAT: case IMAGE_DEPTH:
            case YCBCR_SUBSAMPLING:
                break;
            default:
                // This continues the loop over the entries. The tag is already stored and its
                // value is read on demand.
                continue;
        }
        const std::byte* p = value;
        // At most 64 bytes are looked at, which holds 32 SHORTs, so a long array costs no
        // allocation.
        const std::size_t avail = static_cast<std::size_t>(std::min<uint64_t>(bytes, sizeof small));
        if (bytes > offset_size) {
            // The entry stays listed, but the page field keeps its default value.
            if (!read_at(t.value_offset, small, avail)) continue;
            p = small;
        }
        // Reads the k-th value as an unsigned integer. It yields 0 when k lies beyond the
        // available bytes or the type is not an integer, such as RATIONAL or FLOAT.
        auto at = [&](std::size_t k) -> uint64_t {
            if ((k + 1) * ts > avail) return 0;
            switch (t.type) {
                case 1: case 6: case 7: return static_cast<uint8_t>(p[k]);
                case 3: case 8: return load16(p + 2 * k, _big_endian);
                case 4: case 9: case 13: return load32(p + 4 * k, _big_endian);
                case 16: case 17: case 18: return load64(p + 8 * k, _big_endian);
                default: return 0;
            }
        };
        // Large values are capped, not cut to their low bits: a sample count of 65537 becomes
        // 65535, where a plain cast would turn it into a plausible 1.
        auto clamp16 = [](uint64_t v) { return static_cast<uint16_t>(std::min<uint64_t>(v, 65535)); };
        auto clamp32 = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)); };
        switch (t.tag) {
            case NEW_SUBFILE_TYPE: page.subfile_type = clamp32(at(0)); break;
            case IMAGE_WIDTH: page.width = clamp32(at(0)); have_width = true; break;
            case IMAGE_LENGTH: page.height = clamp32(at(0)); have_height = true; break;
            case BITS_PER_SAMPLE:
                page.bits_per_sample = clamp16(at(0));
                // Every further depth is compared with the first, so 5, 6, 5 sets mixed_bits. The
                // bound on avail matters: past it at() returns 0, which would look like a
                // different depth.
                for (std::size_t k = 1; k < t.count && (k + 1) * ts <= avail; ++k)
                    if (at(k) != page.bits_per_sample) page.mixed_bits = true;
                break;
            case COMPRESSION: page.compression = clamp16(at(0)); break;
            case PHOTOMETRIC: page.photometric = clamp16(at(0)); break;
            case FILL_ORDER: page.fill_order = clamp16(at(0)); break;
            case SAMPLES_PER_PIXEL: page.samples_per_pixel = clamp16(at(0)); break;
            case ROWS_PER_STRIP: page.rows_per_strip = clamp32(at(0)); break;
            case PLANAR_CONFIG: page.planar_config = clamp16(at(0)); break;
            case PREDICTOR: page.predictor = clamp16(at(0)); break;
            case TILE_WIDTH: page.tile_width = clamp32(at(0)); break;
            case TILE_LENGTH: page.tile_length = clamp32(at(0)); break;
            case SAMPLE_FORMAT: page.sample_format = clamp16(at(0)); break;
            case IMAGE_DEPTH: page.depth = clamp32(at(0)); break;
            case YCBCR_SUBSAMPLING:
                // Both factors are needed, so a shorter or differently typed value leaves the
                // page's defaults in place.
                if (t.count >= 2 && t.type == 3) {
                    page.ycbcr_subsampling[0] = clamp16(at(0));
                    page.ycbcr_subsampling[1] = clamp16(at(1));
                }
                break;
            default: break;
        }
    }
    page.entry_count = _entries.size() - page.first_entry;
    // A directory that lacks one dimension gets 0 for both, so no page carries a half-known size.
    if (!have_width || !have_height) page.width = page.height = 0;
    if (page.samples_per_pixel == 0) page.samples_per_pixel = 1;
    return true;
}

// Follows the links from _first_ifd and fills _pages in chain order, then reads the SubIFDs.
void TiffFile::_walk_ifds() {
    std::unordered_set<uint64_t> seen;
    uint64_t offset = _first_ifd;
    if (offset == 0) return;  // no pages at all: reported as a file without series
    while (offset != 0) {
        // Tested before each directory is read, so the limit stops a huge chain early. A file with
        // exactly max_pages pages still passes, because its last link is 0.
        if (_pages.size() >= _options.max_pages)
            throw TiffError("the file has more than " + std::to_string(_options.max_pages) + " pages");
        if (!seen.insert(offset).second) break;  // a loop in the IFD chain ends it
        TiffPage page;
        page.index = _pages.size();
        uint64_t next = 0;
        if (!_read_ifd(offset, page, &next)) {
            if (_pages.empty())
                throw NotTiffError("the first image file directory (at byte " + std::to_string(offset) +
                                   ") lies outside the file or is damaged");
            break;  // a damaged later IFD ends the chain; the pages before it stay usable
        }
        _pages.push_back(page);
        offset = next;
    }
    // Must follow the main loop: SubIFD pages are numbered from _pages.size() upwards, so that
    // count has to be final.
    _walk_sub_ifds();
    // Both buffers served the walk and can be large. shrink_to_fit asks for their memory back;
    // read_at fills the block again when a later small read needs it.
    _scratch.clear();
    _scratch.shrink_to_fit();
    _block.clear();
    _block.shrink_to_fit();
}

// For each main page _sub_ranges holds the first position and the number of its pages in
// _sub_pages. A SubIFD's own link to a next directory is read but not followed, and SubIFDs nested
// inside SubIFDs are not visited.
void TiffFile::_walk_sub_ifds() {
    _sub_ranges.assign(_pages.size(), {0, 0});
    std::unordered_set<uint64_t> seen;
    for (std::size_t i = 0; i < _pages.size(); ++i) {
        // The offsets are copied out before any directory is read, because _read_ifd appends to
        // _entries and may move the entry they came from.
        const std::vector<uint64_t> offsets = subifd_offsets(i);
        _sub_ranges[i].first = _sub_pages.size();
        for (uint64_t offset : offsets) {
            if (_pages.size() + _sub_pages.size() >= _options.max_pages)
                throw TiffError("the file has more than " + std::to_string(_options.max_pages) + " pages");
            // The set spans all pages, so a directory belongs to the first page that lists it. A
            // zero or repeated offset ends the current page's list but not the walk.
            if (offset == 0 || !seen.insert(offset).second) break;
            TiffPage page;
            // With 3 main pages, the first SubIFD found gets index 3, the next one 4. _page_ptr
            // undoes this numbering.
            page.index = _pages.size() + _sub_pages.size();
            uint64_t next = 0;
            if (!_read_ifd(offset, page, &next)) break;  // a damaged SubIFD ends that page's list
            _sub_pages.push_back(page);
            ++_sub_ranges[i].second;
        }
    }
}

const TiffPage* TiffFile::_page_ptr(std::size_t index) const {
    if (index < _pages.size()) return &_pages[index];
    // The index is at least _pages.size() here, so the unsigned subtraction cannot wrap.
    if (index - _pages.size() < _sub_pages.size()) return &_sub_pages[index - _pages.size()];
    return nullptr;
}

const TiffPage& TiffFile::page(std::size_t index) const {
    const TiffPage* p = _page_ptr(index);
    if (!p) throw std::out_of_range("page " + std::to_string(index) + " does not exist");
    return *p;
}

// Returns indices that page() accepts. SubIFD pages have no range of their own, so for them, as
// for unknown indices, the list is empty.
std::vector<std::size_t> TiffFile::sub_pages(std::size_t page) const {
    std::vector<std::size_t> out;
    if (page >= _sub_ranges.size()) return out;
    const auto [first, count] = _sub_ranges[page];
    for (std::size_t k = 0; k < count; ++k) out.push_back(_pages.size() + first + k);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Tags

const TiffTagEntry* TiffFile::find_tag(std::size_t page, uint16_t tag) const {
    const TiffPage* pp = _page_ptr(page);
    if (!pp) return nullptr;
    const TiffPage& p = *pp;
    // With duplicate tags the first one in file order wins. The pointer leads into _entries and
    // stays valid only until that list grows.
    for (std::size_t i = p.first_entry; i < p.first_entry + p.entry_count; ++i)
        if (_entries[i].tag == tag) return &_entries[i];
    return nullptr;
}

namespace {

// A tag's value from its bytes (`count` values, at most `max_count` of them decoded).
Json entry_value(const std::byte* p, const TiffTagEntry& t, bool be, std::size_t max_count) {
    // ASCII values ignore max_count and are decoded over their full count.
    if (t.type == 2) {
        return text_to_utf8(std::string_view(reinterpret_cast<const char*>(p), t.count));
    }
    const std::size_t n = std::min<uint64_t>(t.count, max_count);
    Json values = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
        switch (t.type) {
            case 1: case 7: values.push_back(static_cast<uint8_t>(p[i])); break;
            case 6: values.push_back(static_cast<int8_t>(p[i])); break;
            case 3: values.push_back(load16(p + 2 * i, be)); break;
            case 8: values.push_back(static_cast<int16_t>(load16(p + 2 * i, be))); break;
            case 4: case 13: values.push_back(load32(p + 4 * i, be)); break;
            case 9: values.push_back(static_cast<int32_t>(load32(p + 4 * i, be))); break;
            case 16: case 18: values.push_back(load64(p + 8 * i, be)); break;
            case 17: values.push_back(static_cast<int64_t>(load64(p + 8 * i, be))); break;
            // Rationals stay as [numerator, denominator] pairs. Nothing is divided, so a zero
            // denominator does no harm here.
            case 5: values.push_back(Json::array({load32(p + 8 * i, be), load32(p + 8 * i + 4, be)})); break;
            case 10:
                values.push_back(Json::array({static_cast<int32_t>(load32(p + 8 * i, be)),
                                              static_cast<int32_t>(load32(p + 8 * i + 4, be))}));
                break;
            case 11: {
                // The bits are loaded as an integer so that the file's byte order is applied, and
                // then copied unchanged into the float.
                uint32_t bits = load32(p + 4 * i, be);
                float f;
                std::memcpy(&f, &bits, 4);
                values.push_back(static_cast<double>(f));
                break;
            }
            case 12: {
                uint64_t bits = load64(p + 8 * i, be);
                double f;
                std::memcpy(&f, &bits, 8);
                values.push_back(f);
                break;
            }
            default: break;
        }
    }
    // A single value is returned without its array. One RATIONAL of 300/1 therefore gives [300,
    // 1], while two give an array of pairs.
    if (values.size() == 1) return values[0];
    return values;
}

}  // namespace

// nullopt means the tag is absent or holds a single non-finite number. A failing read throws
// instead.
std::optional<Json> TiffFile::tag_value(std::size_t page, uint16_t tag) const {
    const TiffTagEntry* t = find_tag(page, tag);
    if (!t) return std::nullopt;
    // Numeric arrays are cut to 65536 values before the read, so a long offset table is not loaded
    // whole. Text is read in full. The limit is set on a copy, as the stored entry must keep its
    // real count.
    const uint64_t count = t->type == 2 ? t->count : std::min<uint64_t>(t->count, 65536);
    TiffTagEntry limited = *t;
    limited.count = count;
    const std::string bytes = _read_bytes(t->value_offset, count * type_size(t->type));
    Json v = entry_value(reinterpret_cast<const std::byte*>(bytes.data()), limited, _big_endian, 65536);
    // JSON has no notation for NaN or infinity. This covers a lone value; numbers inside an array
    // are not examined.
    if (v.is_number_float() && !std::isfinite(v.get<double>())) return std::nullopt;
    return v;
}

Json TiffFile::first_page_tags() const {
    Json out = Json::object();
    if (_pages.empty()) return out;
    const std::pair<const char*, uint16_t> names[] = {
        {"XResolution", X_RESOLUTION}, {"YResolution", Y_RESOLUTION},
        {"ResolutionUnit", RESOLUTION_UNIT}, {"DateTime", DATE_TIME},
        {"Software", SOFTWARE}, {"Artist", ARTIST}};
    for (const auto& [name, tag] : names) {
        // Missing tags are left out of the object instead of being set to null. Resolutions stored
        // as RATIONAL arrive as a pair.
        if (auto v = tag_value(0, tag)) out[name] = *v;
    }
    return out;
}

// Looks at the first ImageDescription alone. If that one is not ASCII the result is empty, whereas
// descriptions() skips it and takes the next.
std::string TiffFile::description(std::size_t page) const {
    const TiffTagEntry* t = find_tag(page, IMAGE_DESCRIPTION);
    if (!t || t->type != 2) return {};
    return text_to_utf8(_read_bytes(t->value_offset, t->count));
}

// Collects up to two ASCII ImageDescription tags in file order, since a directory may repeat the
// tag. It covers main pages; a SubIFD index gives an empty list.
std::vector<std::string> TiffFile::descriptions(std::size_t page) const {
    std::vector<std::string> out;
    if (page >= _pages.size()) return out;
    const TiffPage& p = _pages[page];
    for (std::size_t i = p.first_entry; i < p.first_entry + p.entry_count && out.size() < 2; ++i) {
        const TiffTagEntry& t = _entries[i];
        if (t.tag == IMAGE_DESCRIPTION && t.type == 2)
            out.push_back(text_to_utf8(_read_bytes(t.value_offset, t.count)));
    }
    return out;
}

namespace {
// Reads a tag as unsigned integers of types 3, 4, 13, 16 or 18. A missing tag, another type or a
// failed read all give an empty list, so callers cannot tell these cases apart.
std::vector<uint64_t> uint_array(const TiffFile& f, const TiffTagEntry* t, bool be) {
    std::vector<uint64_t> out;
    if (!t) return out;
    const std::size_t ts = type_size(t->type);
    // The claimed count must fit in the file before anything is allocated for it.
    if (ts == 0 || t->count > f.file_size() / ts) return out;
    std::vector<std::byte> buf(static_cast<std::size_t>(t->count * ts));
    if (!f.read_at(t->value_offset, buf.data(), buf.size())) return out;
    const std::byte* p = buf.data();
    out.reserve(t->count);
    for (uint64_t i = 0; i < t->count; ++i) {
        switch (t->type) {
            case 3: out.push_back(load16(p + 2 * i, be)); break;
            case 4: case 13: out.push_back(load32(p + 4 * i, be)); break;
            case 16: case 18: out.push_back(load64(p + 8 * i, be)); break;
            default: return {};
        }
    }
    return out;
}
}  // namespace

std::vector<uint64_t> TiffFile::subifd_offsets(std::size_t page) const {
    std::vector<uint64_t> out;
    const TiffTagEntry* t = find_tag(page, SUB_IFDS);
    if (!t) return out;
    return uint_array(*this, t, _big_endian);
}


// The table is read from the file on each call and not kept. A caller that loops over strips or
// tiles should fetch it once.
std::vector<uint64_t> TiffFile::strile_offsets(std::size_t page) const {
    const TiffPage* p = _page_ptr(page);
    if (!p) return {};
    const uint16_t tag = p->is_tiled() ? TILE_OFFSETS : STRIP_OFFSETS;
    return uint_array(*this, find_tag(page, tag), _big_endian);
}

std::vector<uint64_t> TiffFile::strile_byte_counts(std::size_t page) const {
    const TiffPage* p = _page_ptr(page);
    if (!p) return {};
    const uint16_t tag = p->is_tiled() ? TILE_BYTE_COUNTS : STRIP_BYTE_COUNTS;
    return uint_array(*this, find_tag(page, tag), _big_endian);
}

std::span<const std::byte> TiffFile::raw_strile(std::size_t page, std::size_t strile) const {
    // Both tables are loaded for this one strip or tile. They may differ in length, so the index
    // is checked against each.
    const auto offsets = strile_offsets(page);
    const auto counts = strile_byte_counts(page);
    if (strile >= offsets.size() || strile >= counts.size())
        throw TiffError("strip or tile " + std::to_string(strile) + " does not exist");
    if (!in_file(file_size(), offsets[strile], counts[strile]))
        throw TiffError("strip or tile " + std::to_string(strile) + " lies outside the file");
    // The span points into the mapping, so it must not outlive it. The bytes are as stored: still
    // compressed, if the page is, and in the file's byte order.
    return {_map->data() + offsets[strile], static_cast<std::size_t>(counts[strile])};
}

// ---------------------------------------------------------------------------------------------
// Flavours and metadata

void TiffFile::_detect_flavours() {
    if (_pages.empty()) return;
    // The flavour tests look at the first page's descriptions and are independent, so several
    // flags can be set for one file.
    const std::vector<std::string> descriptions = this->descriptions(0);
    for (const std::string& d : descriptions) {
        // An empty description ends the search, so a second one after it is not considered. The
        // ImageJ loop below follows the same rule.
        if (d.empty()) break;
        if (d.find("\"mibi.") != std::string::npos) break;
        // Two notations count: a JSON object with a "shape": key, or plain text starting with
        // shape=. rfind with position 0 tests the prefix without searching the rest.
        if ((d.front() == '{' && d.find("\"shape\":") != std::string::npos) || d.rfind("shape=", 0) == 0) {
            _is_shaped = true;
            break;
        }
    }
    for (const std::string& d : descriptions) {
        if (d.empty()) break;
        if (d.rfind("ImageJ=", 0) == 0 || d.rfind("SCIFIO=", 0) == 0) {
            _is_imagej = true;
            break;
        }
    }
    if (!descriptions.empty()) {
        const std::string& d = descriptions[0];
        // Only the last 10 characters are examined, so long XML is not scanned. A closing tag with
        // a namespace prefix, such as </ome:OME>, matches as well because the test begins at OME>.
        const std::string tail = trim(d.size() > 10 ? std::string_view(d).substr(d.size() - 10) : d);
        _is_ome = tail.size() >= 4 && tail.compare(tail.size() - 4, 4, "OME>") == 0;
    }
    _is_lsm = find_tag(0, CZ_LSMINFO) != nullptr;
}

std::optional<std::string> TiffFile::ome_metadata() const {
    if (!_is_ome) return std::nullopt;
    return description(0);
}

namespace {

// The "Info" text of the IJMetadata tag, if present and readable.
std::optional<std::string> imagej_info(const TiffFile& f, bool be) {
    // The value starts with a 4-byte magic and one 8-byte record per type (a four-letter name and
    // an item count), followed by the items' data. The byte-counts tag gives the header size first
    // and then the length of each item in order.
    const TiffTagEntry* counts_tag = f.find_tag(0, IJ_METADATA_BYTE_COUNTS);
    const TiffTagEntry* data_tag = f.find_tag(0, IJ_METADATA);
    if (!counts_tag || !data_tag) return std::nullopt;
    const auto counts = uint_array(f, counts_tag, be);
    if (counts.empty()) return std::nullopt;
    // _read_ifd stored this entry after checking that its value lies inside the file, so the
    // product cannot overflow and the allocation is no larger than the file.
    const uint64_t size = data_tag->count * type_size(data_tag->type);
    std::vector<std::byte> bytes(static_cast<std::size_t>(size));
    if (!f.read_at(data_tag->value_offset, bytes.data(), bytes.size())) return std::nullopt;
    const std::byte* data = bytes.data();
    if (size < 4) return std::nullopt;
    const std::string magic(reinterpret_cast<const char*>(data), 4);
    if (magic != "IJIJ" && magic != "JIJI") return std::nullopt;
    const uint64_t header_size = counts[0];
    // 12 bytes is the magic plus one record, and 804 = 4 + 8 * 100 allows for 100 records. A
    // header of 20 bytes gives (20 - 4) / 8 = 2 types.
    if (header_size < 12 || header_size > 804 || header_size > size) return std::nullopt;
    const uint64_t ntypes = (header_size - 4) / 8;
    uint64_t pos = header_size;
    std::size_t counter = 0;
    for (uint64_t i = 0; i < ntypes; ++i) {
        std::string type(reinterpret_cast<const char*>(data + 4 + 8 * i), 4);
        // Little-endian files store the name as a swapped 32-bit value, so "info" appears there as
        // "ofni".
        if (be == false) std::reverse(type.begin(), type.end());
        const uint32_t n = load32(data + 8 + 8 * i, be);
        for (uint32_t k = 0; k < n; ++k) {
            // Incremented before use because counts[0] is the header size, not an item length.
            ++counter;
            // n comes from the file and may be huge, but the loop cannot run past the list of
            // lengths.
            if (counter >= counts.size()) return std::nullopt;
            const uint64_t len = counts[counter];
            if (pos > size || len > size - pos) return std::nullopt;
            // The first item of type "info" is decoded and returned. All the others just move pos
            // forward, which is why they must be stepped through in order.
            if (type == "info" && k == 0) {
                // UTF-16 in the file's byte order.
                std::u16string u;
                // A stray odd byte at the end is ignored.
                for (uint64_t b = 0; b + 1 < len; b += 2) u.push_back(static_cast<char16_t>(load16(data + pos + b, be)));
                std::string out;
                for (std::size_t j = 0; j < u.size(); ++j) {
                    uint32_t cp = u[j];
                    // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D
                    // << 10) + 0x200 = 0x1F600. The index moves on once more, so the second half
                    // is not decoded again.
                    if (cp >= 0xD800 && cp <= 0xDBFF && j + 1 < u.size() && u[j + 1] >= 0xDC00 && u[j + 1] <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (u[j + 1] - 0xDC00);
                        ++j;
                    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                        // A surrogate without its partner has no valid UTF-8 form, so it becomes
                        // the replacement character.
                        cp = 0xFFFD;
                    }
                    if (cp < 0x80) out += static_cast<char>(cp);
                    else if (cp < 0x800) { out += static_cast<char>(0xC0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
                    else if (cp < 0x10000) { out += static_cast<char>(0xE0 | (cp >> 12)); out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
                    else { out += static_cast<char>(0xF0 | (cp >> 18)); out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)); out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
                }
                return out;
            }
            pos += len;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> TiffFile::imagej_metadata() const {
    if (!_is_imagej || _pages.empty()) return std::nullopt;
    // The ImageJ description is the first of the page's descriptions that starts like one.
    std::string text;
    for (std::string& d : descriptions(0)) {
        if (d.rfind("ImageJ=", 0) == 0 || d.rfind("SCIFIO=", 0) == 0) {
            text = std::move(d);
            break;
        }
    }
    std::vector<std::pair<std::string, std::string>> out;
    // The result keeps the order in which keys first appear. A repeated key overwrites the earlier
    // value in its old position.
    std::unordered_map<std::string, std::size_t> where;  // key -> position in out
    auto set = [&](const std::string& key, std::string value) {
        const auto [it, fresh] = where.try_emplace(key, out.size());
        if (fresh) out.emplace_back(key, std::move(value));
        else out[it->second].second = std::move(value);
    };
    std::size_t start = 0;
    // When the last line ends at text.size(), start becomes one more than that and the loop stops.
    // An empty text makes one pass over an empty line and adds nothing.
    while (start <= text.size()) {
        // Either character ends a line, so a CRLF pair yields an extra empty line, which holds no
        // equals sign and is skipped.
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        const auto eq = line.find('=');
        // Exactly one equals sign is required. A line such as a=b=c is dropped, not split at the
        // first sign.
        if (eq != std::string_view::npos && line.find('=', eq + 1) == std::string_view::npos)
            set(trim(line.substr(0, eq)), decode_unicode_escapes(trim(line.substr(eq + 1))));
        start = end + 1;
    }
    // Done last, so the text from the metadata tag replaces an Info line found in the description.
    if (auto info = imagej_info(*this, _big_endian)) set("Info", *info);
    return out;
}

void TiffFile::_build_series() {
    std::string log;
    _series = build_series(*this, &log);
}

}  // namespace lumenfield
