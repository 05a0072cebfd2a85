/*
 * Turns the pixel data of a parsed DICOM file into finished frames. FrameGeometry::from() collects
 * the size, sample layout and transfer syntax; FrameIndex then works out how many frames are
 * really there and where their bytes lie, by arithmetic for plain data and from an offset table or
 * a walk over the items for encapsulated data. decode() checks index and memory budget first,
 * gathers the frame's fragments, picks a codec by transfer syntax and brings the result to one
 * layout and sample type. decoder() makes the same choice without decoding, and decode_into() is a
 * shortcut for plain 8-bit JPEG. The result of an item walk is cached in the FrameIndex and built
 * once, also when several threads ask for it.
 */
#include "formats/dicom/dicom_frames.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <string_view>

#ifdef LUMENFIELD_HAVE_CHARLS
#include <charls/charls.h>
#endif

#include "core/memory_detector.h"
#include "formats/codecs/jpeg2000_codec.h"
#include "formats/codecs/jpeg_codec.h"
#include "formats/dicom/dicom_jpeg_lossless.h"

namespace lumenfield::dicom {

namespace {

// An item header is eight bytes: group, element and a 32-bit length, without a VR. The code below
// therefore steps by 8 + length from item to item.
constexpr uint32_t ITEM = make_tag(0xFFFE, 0xE000);
constexpr uint32_t SEQUENCE_DELIMITER = make_tag(0xFFFE, 0xE0DD);

namespace ts {
constexpr const char* IMPLICIT_LE = "1.2.840.10008.1.2";
constexpr const char* EXPLICIT_LE = "1.2.840.10008.1.2.1";
constexpr const char* EXPLICIT_BE = "1.2.840.10008.1.2.2";
constexpr const char* DEFLATED = "1.2.840.10008.1.2.1.99";
constexpr const char* RLE = "1.2.840.10008.1.2.5";
}  // namespace ts

// Starting rfind at position 0 lets it test only the beginning, so a long string is not searched.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Deflated data counts as native because DicomFile::buffer() already holds the inflated stream. An
// empty UID means the file had no meta information, and such data is read as uncompressed.
bool is_native_syntax(const std::string& uid) {
    return uid.empty() || uid == ts::IMPLICIT_LE || uid == ts::EXPLICIT_LE || uid == ts::EXPLICIT_BE ||
           uid == ts::DEFLATED;
}

// JPEG processes 1 to 29 and JPEG lossless (4.50 ... 4.70).
bool is_jpeg_syntax(const std::string& uid) {
    // The prefix is 20 characters long, which is where substr() below cuts off the last component.
    if (!starts_with(uid, "1.2.840.10008.1.2.4.")) return false;
    const std::string tail = uid.substr(20);
    // The limit of two digits keeps std::stoi within range whatever the file says. It also turns
    // away UIDs such as ...4.201, which belong to JPEG 2000; ...4.57 passes and gives 57.
    if (tail.empty() || tail.size() > 2 || !std::all_of(tail.begin(), tail.end(), ::isdigit)) return false;
    const int n = std::stoi(tail);
    return n >= 50 && n <= 70;
}
// Lossless (80) and near-lossless (81) JPEG-LS share one decoder.
bool is_jpeg_ls_syntax(const std::string& uid) {
    return uid == "1.2.840.10008.1.2.4.80" || uid == "1.2.840.10008.1.2.4.81";
}
// 90 to 93 are the JPEG 2000 syntaxes, 201 to 203 the high-throughput variants; both go to the
// same decoder.
bool is_j2k_syntax(const std::string& uid) {
    return uid == "1.2.840.10008.1.2.4.90" || uid == "1.2.840.10008.1.2.4.91" ||
           uid == "1.2.840.10008.1.2.4.92" || uid == "1.2.840.10008.1.2.4.93" ||
           uid == "1.2.840.10008.1.2.4.201" || uid == "1.2.840.10008.1.2.4.202" ||
           uid == "1.2.840.10008.1.2.4.203";
}

// Both views point into string literals of the table, so copies of an entry stay valid for the
// life of the program.
struct UidName {
    std::string_view uid;
    std::string_view name;
};

// Sorted by UID (written at build time from GDCM's registry).
constexpr UidName UID_NAMES[] = {
#include "dicom/dicom_uid_names.inc"
};

// Built from single bytes, so it works at unaligned addresses and gives the same result on a host
// of either byte order. The caller must have checked that two bytes are there.
uint16_t le16(const std::byte* p) {
    return static_cast<uint16_t>(static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 8));
}
uint32_t le32(const std::byte* p) {
    return static_cast<uint32_t>(le16(p)) | (static_cast<uint32_t>(le16(p + 2)) << 16);
}
// Returns unsigned so that results can be shifted and combined without sign trouble. There is no
// bounds check: callers test the size first.
unsigned u8(std::span<const std::byte> d, std::size_t i) { return static_cast<unsigned>(d[i]); }

// --- JPEG marker inspection --------------------------------------------------------------------

struct JpegFrameHeader {
    int marker = 0;  // SOFn (0xC0...) or SOF55 (0xF7)
    // Bits per sample as the frame header states them; values above 8 rule out the ordinary JPEG
    // decoder.
    int precision = 0;
    int height = 0;
    int width = 0;
    int components = 0;
    int adobe_transform = -1;  // APP14 "Adobe" transform flag, -1 when absent
    bool jfif = false;         // APP0 "JFIF": the components are YCbCr by definition
    bool subsampled = false;   // components with different sampling factors
    bool rgb_ids = false;      // component identifiers 'R', 'G', 'B'
};

// Whether a three-component frame holds YCbCr (to be converted) or RGB. The markers decide when
// present; otherwise chroma subsampling means YCbCr (nobody subsamples RGB) and the DICOM
// photometric interpretation decides the rest. Files that say RGB over JFIF streams exist.
bool jpeg_is_ycbcr(const JpegFrameHeader& h, const std::string& photometric) {
    // The Adobe flag is the most direct statement about the colour transform, so it wins over
    // everything else: 0 means no transform was applied, any other value is taken as YCbCr.
    if (h.adobe_transform >= 0) return h.adobe_transform != 0;
    // Tested before JFIF, so a stream that carries a JFIF marker but names its components R, G and
    // B is left unconverted.
    if (h.rgb_ids) return false;
    if (h.jfif || h.subsampled) return true;
    return photometric != "RGB";
}

// Reads the markers up to the first frame header. Returns false when there is none.
bool read_jpeg_frame_header(std::span<const std::byte> d, JpegFrameHeader& h) {
    // A JPEG stream has to open with the SOI marker, FF D8.
    if (d.size() < 4 || u8(d, 0) != 0xFF || u8(d, 1) != 0xD8) return false;
    std::size_t p = 2;
    // Each step needs four bytes: the marker and the two-byte segment length behind it.
    while (p + 4 <= d.size()) {
        if (u8(d, p) != 0xFF) return false;
        const unsigned m = u8(d, p + 1);
        // A marker may be preceded by any number of FF fill bytes; skip one and look again.
        if (m == 0xFF) {
            ++p;
            continue;
        }
        // SOI, the restart markers and TEM stand alone without a length field. Reading a length
        // here would jump to an arbitrary place.
        if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
            p += 2;
            continue;
        }
        // The length is big-endian and counts its own two bytes but not the marker. A value below
        // 2 is therefore impossible, and the next marker lies at p + 2 + len.
        const std::size_t len = (u8(d, p + 2) << 8) | u8(d, p + 3);
        if (len < 2 || p + 2 + len > d.size()) return false;
        const std::size_t body = p + 4;
        // The transform flag is the twelfth body byte: five for "Adobe", two for the version, four
        // for flags. With the two length bytes that makes the minimum of 14.
        if (m == 0xEE && len >= 14 && std::memcmp(d.data() + body, "Adobe", 5) == 0)
            h.adobe_transform = static_cast<int>(u8(d, body + 11));
        if (m == 0xE0 && len >= 7 && std::memcmp(d.data() + body, "JFIF\0", 5) == 0) h.jfif = true;
        // C4, C8 and CC lie in the SOF range but are Huffman tables, a reserved marker and
        // arithmetic-coding conditioning, so they are no frame headers.
        const bool sof = (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) || m == 0xF7;
        if (sof) {
            // Two length bytes plus precision, height, width and component count make 8, so every
            // read up to body + 5 stays inside the segment.
            if (len < 8) return false;
            h.marker = static_cast<int>(m);
            h.precision = static_cast<int>(u8(d, body));
            h.height = static_cast<int>((u8(d, body + 1) << 8) | u8(d, body + 2));
            h.width = static_cast<int>((u8(d, body + 3) << 8) | u8(d, body + 4));
            h.components = static_cast<int>(u8(d, body + 5));
            // Three bytes follow per component: identifier, sampling factors, quantisation table.
            // Three components need 8 + 9 = 17; identifiers then sit at body + 6, 9 and 12 and
            // sampling factors right behind each.
            if (h.components == 3 && len >= 8 + 9) {
                const unsigned s0 = u8(d, body + 7), s1 = u8(d, body + 10), s2 = u8(d, body + 13);
                h.subsampled = s0 != s1 || s0 != s2;
                h.rgb_ids = u8(d, body + 6) == 'R' && u8(d, body + 9) == 'G' && u8(d, body + 12) == 'B';
            }
            return true;
        }
        // Scan data or the end of the image came before a frame header; what follows SOS is
        // entropy-coded and cannot be walked as segments.
        if (m == 0xDA || m == 0xD9) return false;
        p += 2 + len;
    }
    return false;
}

// Bytes that hold `bits` bits (no overflow for any value read from a file).
int64_t whole_bytes(int64_t bits) { return bits / 8 + (bits % 8 != 0); }

std::string size_text(int64_t w, int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// Compares what a codec found in the stream with the DICOM header, since later steps size and
// index their buffers by the header. Throws on any difference.
void check_decoded_size(const char* what, int64_t w, int64_t h, int64_t comps, const FrameGeometry& g) {
    if (w != g.columns || h != g.rows)
        throw FrameDecodeError(std::string(what) + " frame is " + size_text(w, h) +
                               " pixels but the header says " + size_text(g.columns, g.rows));
    // Counts are compared as grey (1) or colour (3 and up), because to_plane() drops a second or
    // fourth sample anyway. A header with 4 samples therefore accepts a stream of 3 components,
    // while 3 against 1 is refused.
    const int64_t want = g.samples >= 3 ? 3 : 1;
    if ((comps >= 3 ? 3 : 1) != want && !(g.samples == 4 && comps == 4))
        throw FrameDecodeError(std::string(what) + " frame has " + std::to_string(comps) +
                               " components but the header says " + std::to_string(g.samples) +
                               " samples per pixel");
}

// --- Sample handling ---------------------------------------------------------------------------

template <typename T> T clamp_cast(double v) {
    if constexpr (std::is_integral_v<T>) {
        // Written as a negated comparison so that NaN, for which every comparison is false, also
        // ends here instead of in an undefined cast.
        if (!(v >= static_cast<double>(std::numeric_limits<T>::lowest()))) return std::numeric_limits<T>::lowest();
        if (v > static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    }
    return static_cast<T>(v);
}

// Full-range YCbCr (as DICOM's YBR_FULL) to RGB, 8-bit, in place.
void ybr_full_to_rgb(NdArray& a) {
    // Other types and layouts are left as they are. The loop below walks a raw pointer, so the
    // array has to be contiguous with its samples last; decode() sees to that before the call.
    if (a.dtype() != DType::u8 || a.ndim() != 3 || a.dim(2) < 3) return;
    uint8_t* p = a.ptr<uint8_t>();
    const int64_t n = a.dim(0) * a.dim(1);
    const int64_t step = a.dim(2);
    for (int64_t i = 0; i < n; ++i, p += step) {
        // All three inputs are read before the first output is written, because the result
        // replaces them in place. Y 100, Cb 128, Cr 228 gives cb 0 and cr 100, hence R 240, G 29,
        // B 100.
        const double y = p[0], cb = p[1] - 128.0, cr = p[2] - 128.0;
        p[0] = clamp_cast<uint8_t>(std::lround(y + 1.402 * cr));
        p[1] = clamp_cast<uint8_t>(std::lround(y - 0.344136 * cb - 0.714136 * cr));
        p[2] = clamp_cast<uint8_t>(std::lround(y + 1.772 * cb));
    }
}

// Final layout of a decoded frame: Y x X, or Y x X x 3 (a fourth sample is dropped, and a second
// sample of two-sample data is left out as well).
NdArray to_plane(NdArray a) {
    if (a.ndim() == 3 && (a.dim(0) == 3 || a.dim(0) == 4) && a.dim(0) != a.dim(2) && a.dim(2) > 4)
        a = a.moveaxis(0, 2);  // samples delivered first
    // Keeps samples 0 to 2 of four.
    if (a.ndim() == 3 && a.dim(2) == 4) a = a.slice(2, 0, 3);
    if (a.ndim() == 3 && a.dim(2) == 2) a = a.take(2, 0);
    if (a.ndim() == 3 && a.dim(2) == 1) a = a.take(2, 0);
    // The slices above may be views with gaps between their elements, so the result is made dense
    // before it is handed on.
    return a.contiguous();
}

// --- RLE ---------------------------------------------------------------------------------------

NdArray decode_rle(std::span<const std::byte> d, const FrameGeometry& g) {
    // The RLE header has a fixed size: a segment count and 15 offsets of four bytes each, 64 bytes
    // in all, whether or not all offsets are in use.
    if (d.size() < 64) throw FrameDecodeError("the RLE header is truncated");
    const uint32_t segments = le32(d.data());
    // RLE splits samples into whole bytes, so 12 allocated bits take two segments per sample. Zero
    // marks a width this decoder has no type for.
    const int64_t bytes_per_sample = g.bits_allocated <= 8 ? 1 : g.bits_allocated <= 16 ? 2 : g.bits_allocated <= 32 ? 4 : 0;
    if (bytes_per_sample == 0) throw FrameDecodeError("RLE data of " + std::to_string(g.bits_allocated) + " bits is not supported");
    const int64_t spp = g.samples;
    const int64_t want = spp * bytes_per_sample;
    // One segment is needed per byte of each sample: 16-bit RGB needs 3 * 2 = 6. Surplus segments
    // are tolerated, but the header has room for only 15 offsets.
    if (segments < static_cast<uint32_t>(want) || segments > 15)
        throw FrameDecodeError("the RLE header lists " + std::to_string(segments) + " segments, " +
                               std::to_string(want) + " are needed");
    const int64_t pixels = g.rows * g.columns;
    // Where each segment lies. A run of 128 equal bytes takes two stored bytes, so a segment
    // shorter than a 64th of its plane cannot fill it: the frame is cut short or the header
    // overstates its size, and no plane is allocated for it.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (int64_t s = 0; s < want; ++s) {
        // Offsets count from the start of the header. Segment s ends where the next one starts,
        // and the last listed one ends with the data.
        std::size_t begin = le32(d.data() + 4 + 4 * s);
        std::size_t end = (s + 1 < static_cast<int64_t>(segments)) ? le32(d.data() + 8 + 4 * s) : d.size();
        if (begin < 64 || begin > d.size()) throw FrameDecodeError("an RLE segment offset lies outside the frame");
        // An end before the segment's own start becomes an empty range and one past the data is
        // cut back, so end - begin cannot wrap around.
        end = std::clamp(end, begin, d.size());
        // A 512x512 plane has 262144 pixels and so needs at least 4096 stored bytes. All segments
        // pass this test before the planes are allocated.
        if (static_cast<uint64_t>(end - begin) * 64 < static_cast<uint64_t>(pixels))
            throw FrameDecodeError("RLE segment " + std::to_string(s + 1) + " holds too little data for a frame of " +
                                   size_text(g.columns, g.rows) + " pixels");
        ranges.emplace_back(begin, end);
    }
    // Zero-filled, so a segment that stops early leaves black pixels instead of random memory.
    std::vector<uint8_t> planes(static_cast<std::size_t>(want * pixels), 0);
    for (int64_t s = 0; s < want; ++s) {
        const auto [begin, end] = ranges[static_cast<std::size_t>(s)];
        uint8_t* out = planes.data() + s * pixels;
        int64_t o = 0;
        std::size_t p = begin;
        while (p < end && o < pixels) {
            // The control byte is signed. 2 means three literal bytes follow, FE (-2) means the
            // next byte is repeated three times, and -128 does nothing.
            const int n = static_cast<int8_t>(static_cast<uint8_t>(d[p++]));
            if (n >= 0) {
                const int64_t count = std::min<int64_t>(n + 1, pixels - o);
                // The copy is limited twice: by the pixels still missing in the plane and by the
                // bytes left in the segment.
                const int64_t have = std::min<int64_t>(count, static_cast<int64_t>(end - p));
                std::memcpy(out + o, d.data() + p, static_cast<std::size_t>(have));
                o += have;
                // Moves by the full run length even when less was copied. That may take p past the
                // end, which stops the loop.
                p += static_cast<std::size_t>(n + 1);
            } else if (n != -128) {
                // A repeat code as the very last byte has no value to repeat.
                if (p >= end) break;
                const int64_t count = std::min<int64_t>(1 - n, pixels - o);
                std::memset(out + o, static_cast<int>(d[p++]), static_cast<std::size_t>(count));
                o += count;
            }
        }
    }
    // Segments hold the most significant byte of each sample first.
    const DType raw_type = bytes_per_sample == 1 ? (g.is_signed ? DType::i8 : DType::u8)
                          : bytes_per_sample == 2 ? (g.is_signed ? DType::i16 : DType::u16)
                                                  : (g.is_signed ? DType::i32 : DType::u32);
    NdArray out = NdArray::empty(raw_type, {g.rows, g.columns, spp});
    auto* dst = reinterpret_cast<uint8_t*>(out.data());
    for (int64_t i = 0; i < pixels; ++i) {
        for (int64_t c = 0; c < spp; ++c) {
            uint32_t v = 0;
            // Segments are ordered by sample, then by byte. In 16-bit RGB the green sample (c = 1)
            // comes from planes 2 and 3; bytes 12 and 34 there combine to 0x1234.
            for (int64_t b = 0; b < bytes_per_sample; ++b) v = (v << 8) | planes[(c * bytes_per_sample + b) * pixels + i];
            uint8_t* at = dst + (i * spp + c) * bytes_per_sample;
            // Writes the sample least significant byte first, so 0x1234 is stored as 34 12.
            for (int64_t b = 0; b < bytes_per_sample; ++b) at[b] = static_cast<uint8_t>(v >> (8 * b));
        }
    }
    return out;
}

// --- JPEG 2000 ---------------------------------------------------------------------------------

#ifdef LUMENFIELD_HAVE_OPENJPEG
NdArray decode_j2k(std::span<const std::byte> d, const FrameGeometry& g, int64_t budget) {
    // Only the first one or three components are used; further ones, such as alpha, are not copied
    // or checked for their format.
    const int64_t used = g.samples >= 3 ? 3 : 1;
    codecs::Jpeg2000Image im;
    try {
        im = codecs::decode_jpeg2000_samples(d, [&](const codecs::Jpeg2000Image& head) {
            // The callback works from header fields alone: frame size, component format and memory
            // need.
            const int64_t comps = static_cast<int64_t>(head.components.size());
            check_decoded_size("JPEG 2000", head.width, head.height, comps, g);
            for (int64_t c = 0; c < used; ++c) {
                const auto& comp = head.components[static_cast<std::size_t>(c)];
                // Components are copied one to one below, so each must have a value for every
                // pixel. Samples arrive as int32_t, which holds unsigned values of at most 31
                // bits.
                if (comp.dx != 1 || comp.dy != 1 || comp.precision < 1 || comp.precision > 31)
                    throw FrameDecodeError("JPEG 2000 frames with subsampled or unusual components are not supported");
            }
            // Counts four bytes for every component, the unused ones included, as the decoder
            // works with 32-bit samples. A 4096x4096 frame with three components comes to
            // 201326592 bytes.
            const auto need = checked_product({head.width, head.height, comps, 4});
            if (!need || *need > budget) throw FrameDecodeError("the JPEG 2000 frame is too large for the memory budget");
        });
    } catch (const codecs::Jpeg2000Error& e) {
        // Callers of this module handle one exception type, so codec errors are passed on under it
        // with their text kept.
        throw FrameDecodeError(e.what());
    }
    const int64_t w = im.width, h = im.height;
    for (int64_t c = 0; c < used; ++c) {
        const auto& comp = im.components[static_cast<std::size_t>(c)];
        // The loops below read w * h values from each component without further checks, so a
        // missing or smaller plane must stop here.
        if (!comp.data || comp.w != w || comp.h != h)
            throw FrameDecodeError("the JPEG 2000 decoder returned an incomplete frame");
    }
    const DType target = g.dtype();
    NdArray out = NdArray::empty(target, used == 1 ? Shape{h, w} : Shape{h, w, used});
    // Turns the runtime type into a compile-time one: the lambda is instantiated per element type
    // and the value passed in serves only to name T.
    visit_dtype(target, [&](auto zero) {
        using T = decltype(zero);
        if constexpr (std::is_arithmetic_v<T>) {
            T* dst = out.ptr<T>();
            const int64_t n = w * h;
            for (int64_t c = 0; c < used; ++c) {
                // Each component is a plane of its own; writing to i * used + c interleaves them,
                // so pixel 5 of the third colour goes to element 17.
                const int32_t* src = im.components[static_cast<std::size_t>(c)].data;
                for (int64_t i = 0; i < n; ++i) dst[i * used + c] = clamp_cast<T>(static_cast<double>(src[i]));
            }
        }
    });
    return out;
}
#endif

// --- Lossless JPEG and JPEG-LS -------------------------------------------------------------------

NdArray decode_lossless(std::span<const std::byte> d, const FrameGeometry& g) {
    LosslessFrame f;
    try {
        f = decode_jpeg_lossless(d, [&](const LosslessFrame& head) {
            check_decoded_size("JPEG", head.width, head.height, head.components, g);
        });
    } catch (const JpegLosslessError& e) {
        throw FrameDecodeError(std::string("lossless JPEG: ") + e.what());
    }
    // Repeats the check on the finished frame, since the result rather than the announced header
    // is used from here on.
    check_decoded_size("JPEG", f.width, f.height, f.components, g);
    // Wider samples than allocated would not fit the announced type. Above 16 allocated bits this
    // test is not needed.
    if (f.precision > g.bits_allocated && g.bits_allocated <= 16)
        throw FrameDecodeError("lossless JPEG precision " + std::to_string(f.precision) + " does not fit " +
                               std::to_string(g.bits_allocated) + "-bit samples");
    NdArray a = f.samples;
    if (g.is_signed && f.precision < 16 && a.dtype() == DType::u16) {
        // P-bit two's complement values: extend the sign into 16 bits.
        NdArray s = NdArray::empty(DType::i16, a.shape());
        const uint16_t* src = a.ptr<uint16_t>();
        int16_t* dst = s.ptr<int16_t>();
        // With 12-bit data the shift is 4: 0xFFF becomes 0xFFF0, read as int16 -16, and shifting
        // back gives -1. 0x800 gives -2048 and 0x7FF stays 2047.
        const int shift = 16 - f.precision;
        for (int64_t i = 0; i < a.size(); ++i)
            dst[i] = static_cast<int16_t>(static_cast<int16_t>(static_cast<uint16_t>(src[i] << shift)) >> shift);
        return s;
    }
    // At the full 16 bits the sign bit is already in place, so the same bits are only relabelled.
    // The owner goes along with the pointer to keep the memory alive.
    if (g.is_signed && a.dtype() == DType::u16) {
        NdArray s = a.contiguous();
        return NdArray::from_buffer(s.owner(), s.data(), DType::i16, s.shape());
    }
    // Bytes are relabelled in the same way: 0xFF now reads as -1.
    if (g.is_signed && a.dtype() == DType::u8) {
        NdArray s = a.contiguous();
        return NdArray::from_buffer(s.owner(), s.data(), DType::i8, s.shape());
    }
    return a;
}

#ifdef LUMENFIELD_HAVE_CHARLS
// Decodes in CharLS's order of calls: source, header, frame info, then pixels. The output is sized
// from the DICOM header, so every property that affects its size is compared before decoding.
NdArray decode_jpeg_ls(std::span<const std::byte> d, const FrameGeometry& g) {
    // The checks below leave by exception; the destructor releases the decoder on every such path.
    struct Guard {
        charls_jpegls_decoder* dec = charls_jpegls_decoder_create();
        ~Guard() {
            if (dec) charls_jpegls_decoder_destroy(dec);
        }
    } guard;
    if (!guard.dec) throw FrameDecodeError("cannot start the JPEG-LS decoder");
    auto check = [](charls_jpegls_errc rc) {
        if (rc != charls::jpegls_errc::success)
            throw FrameDecodeError(std::string("JPEG-LS: ") + charls_get_error_message(rc));
    };
    // CharLS 2.4 spends seconds on a stream that stops without an end marker (a truncated or
    // damaged frame); one that ends in EOI fails fast. So the data always ends in EOI.
    std::vector<std::byte> owned;
    if (d.size() < 2 || d[d.size() - 2] != std::byte{0xFF} || d[d.size() - 1] != std::byte{0xD9}) {
        // Reserving the two extra bytes up front avoids a second allocation. The vector is
        // declared outside this block because d refers to it until decoding is done.
        owned.reserve(d.size() + 2);
        owned.assign(d.begin(), d.end());
        owned.push_back(std::byte{0xFF});
        owned.push_back(std::byte{0xD9});
        d = owned;
    }
    check(charls_jpegls_decoder_set_source_buffer(guard.dec, d.data(), d.size()));
    check(charls_jpegls_decoder_read_header(guard.dec));
    charls_frame_info info{};
    check(charls_jpegls_decoder_get_frame_info(guard.dec, &info));
    check_decoded_size("JPEG-LS", info.width, info.height, info.component_count, g);
    if (info.component_count != 1 && info.component_count != 3)
        throw FrameDecodeError("JPEG-LS frames with " + std::to_string(info.component_count) + " components are not supported");
    // JPEG-LS allows 2 to 16 bits per sample. Up to 16 allocated bits, the stream may also not be
    // more precise than the header's samples.
    if (info.bits_per_sample < 2 || info.bits_per_sample > 16 ||
        (g.bits_allocated <= 16 && info.bits_per_sample > g.bits_allocated))
        throw FrameDecodeError("JPEG-LS precision " + std::to_string(info.bits_per_sample) + " does not fit " +
                               std::to_string(g.bits_allocated) + "-bit samples");
    charls_interleave_mode mode{};
    check(charls_jpegls_decoder_get_interleave_mode(guard.dec, &mode));
    // CharLS delivers one byte per sample up to 8 bits and two above.
    const int64_t bytes = info.bits_per_sample <= 8 ? 1 : 2;
    const int64_t comps = info.component_count;
    size_t size = 0;
    check(charls_jpegls_decoder_get_destination_size(guard.dec, 0, &size));
    const std::size_t need = static_cast<std::size_t>(g.rows * g.columns * comps * bytes);
    // The output array holds exactly this many bytes, so a different size would mean writing past
    // it or leaving part unset. A 512x512 colour frame of 12 bits must give 512 * 512 * 3 * 2 =
    // 1572864.
    if (size != need) throw FrameDecodeError("the JPEG-LS frame has an unexpected size");
    const DType raw = bytes == 1 ? (g.is_signed ? DType::i8 : DType::u8) : (g.is_signed ? DType::i16 : DType::u16);
    NdArray out = NdArray::empty(raw, comps == 1 ? Shape{g.rows, g.columns} : Shape{g.rows, g.columns, comps});
    check(charls_jpegls_decoder_decode_to_buffer(guard.dec, out.data(), size, 0));
    // In the line and sample modes the output already has the samples of a pixel together; only
    // separate scans per component come out as planes.
    if (comps > 1 && mode == charls::interleave_mode::none) {
        // Component planes one after another: interleave them.
        NdArray planar = out;
        out = NdArray::empty(raw, {g.rows, g.columns, comps});
        const auto* src = reinterpret_cast<const unsigned char*>(planar.data());
        auto* dst = reinterpret_cast<unsigned char*>(out.data());
        const int64_t pixels = g.rows * g.columns;
        for (int64_t c = 0; c < comps; ++c)
            for (int64_t i = 0; i < pixels; ++i)
                std::memcpy(dst + (i * comps + c) * bytes, src + (c * pixels + i) * bytes, static_cast<std::size_t>(bytes));
    }
    return out;
}
#endif

// --- Uncompressed ------------------------------------------------------------------------------

NdArray decode_native(std::span<const std::byte> buffer, const PixelDataLocation& loc,
                      const FrameGeometry& g, int64_t index) {
    // The caller guarantees that index lies below the number of available frames. This keeps all
    // reads here inside the pixel data, and there is no further bounds check.
    const int64_t spp = g.samples;
    const int64_t pixels = g.rows * g.columns;
    const int64_t samples = pixels * spp;
    const std::byte* base = buffer.data() + loc.offset;

    if (g.bits_allocated == 1) {
        NdArray out = NdArray::empty(DType::u8, {g.rows, g.columns, spp});
        auto* dst = out.ptr<uint8_t>();
        // One-bit frames follow each other without padding, so a frame can begin inside a byte:
        // with 3x3 pixels, frame 1 starts at bit 9, which is bit 1 of byte 1.
        const int64_t first_bit = index * samples;
        for (int64_t i = 0; i < samples; ++i) {
            const int64_t bit = first_bit + i;
            // The lowest bit of a byte is the first pixel. The result is 0 or 1, not stretched to
            // 255.
            dst[i] = (static_cast<unsigned>(base[bit >> 3]) >> (bit & 7)) & 1u;
        }
        return out;
    }
    // This must be the same condition as in stored_frame_bytes(); otherwise frame offsets and row
    // layout would disagree.
    const bool ybr422 = g.photometric == "YBR_FULL_422" && spp == 3 && g.bits_allocated == 8;
    const int64_t frame_bytes = g.stored_frame_bytes();
    const std::byte* src = base + index * frame_bytes;
    if (ybr422) {
        // Two neighbouring pixels share one Cb and one Cr: Y1 Y2 Cb Cr.
        NdArray out = NdArray::empty(DType::u8, {g.rows, g.columns, 3});
        auto* dst = out.ptr<uint8_t>();
        // An odd last column still takes a whole group of four bytes: 5 columns need 3 groups, or
        // 12 bytes per row.
        const int64_t pairs = (g.columns + 1) / 2;
        for (int64_t y = 0; y < g.rows; ++y) {
            const std::byte* row = src + y * pairs * 4;
            for (int64_t x = 0; x < g.columns; ++x) {
                // Pixel 3 uses the second group (3 / 2 = 1) and its second luma byte (3 & 1 = 1).
                // The result is still YCbCr; decode() converts it.
                const std::byte* q = row + (x / 2) * 4;
                uint8_t* px = dst + (y * g.columns + x) * 3;
                px[0] = static_cast<uint8_t>(q[x & 1]);
                px[1] = static_cast<uint8_t>(q[2]);
                px[2] = static_cast<uint8_t>(q[3]);
            }
        }
        return out;
    }

    DType stored;
    // At 32 and 64 bits the width alone does not tell integers from floating-point values; the tag
    // the pixel data was found under decides.
    switch (g.bits_allocated) {
        case 8: stored = g.is_signed ? DType::i8 : DType::u8; break;
        case 16: stored = g.is_signed ? DType::i16 : DType::u16; break;
        case 32:
            stored = g.pixel_tag == tags::FloatPixelData ? DType::f32 : g.is_signed ? DType::i32 : DType::u32;
            break;
        case 64:
            stored = g.pixel_tag == tags::DoubleFloatPixelData ? DType::f64 : g.is_signed ? DType::i64 : DType::u64;
            break;
        default:
            throw FrameDecodeError("uncompressed data of " + std::to_string(g.bits_allocated) +
                                   " bits allocated is not supported");
    }
    const std::size_t size = dtype_size(stored);
    NdArray out = NdArray::empty(stored, {g.rows, g.columns, spp});
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    // Planes stored one after another are interleaved. memcpy is used because a sample in the file
    // buffer need not be aligned for its type.
    if (g.planar_configuration == 1 && spp > 1) {
        for (int64_t c = 0; c < spp; ++c)
            for (int64_t i = 0; i < pixels; ++i)
                std::memcpy(dst + (i * spp + c) * size, s + (c * pixels + i) * size, size);
    } else {
        std::memcpy(dst, s, static_cast<std::size_t>(samples) * size);
    }
    // Swapped in the copy, since the file buffer is read-only. Single bytes have no order to
    // change.
    if (g.big_endian && size > 1) {
        for (int64_t i = 0; i < samples; ++i) std::reverse(dst + i * size, dst + (i + 1) * size);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

DType sample_type(int64_t bits_allocated, int64_t pixel_representation) {
    const bool sign = pixel_representation == 1;
    if (bits_allocated <= 8) return sign ? DType::i8 : DType::u8;
    if (bits_allocated <= 16) return sign ? DType::i16 : DType::u16;
    return DType::f32;
}

std::string uid_name(const std::string& uid) {
    // The binary search relies on the table being sorted by plain string order of the UIDs.
    const auto* found = std::lower_bound(std::begin(UID_NAMES), std::end(UID_NAMES), std::string_view(uid),
                                         [](const UidName& entry, std::string_view key) { return entry.uid < key; });
    // lower_bound gives the first entry not less than the key, which need not be equal to it.
    // Unknown or unnamed UIDs are returned as they are, so there is still something to show.
    if (uid.empty() || found == std::end(UID_NAMES) || found->uid != uid || found->name.empty()) return uid;
    std::string name(found->name);
    // Older registry names carry a long explanation after ": Default Transfer Syntax".
    const auto cut = name.find(": Default");
    if (cut != std::string::npos) name.resize(cut);
    return name;
}

// The most bytes one decoded frame may take. When the detector fails or reports nothing usable, 1
// GiB is assumed, so a limit always applies.
int64_t frame_byte_budget() {
    try {
        const int64_t limit = get_memory_detector()->get_safe_memory_limit_bytes();
        if (limit > 0) return limit;
    } catch (...) {
    }
    return int64_t{1} << 30;
}

FrameGeometry FrameGeometry::from(const DicomFile& file, const DicomDataSet& ds) {
    FrameGeometry g;
    // Missing or negative sizes become 0, which decode() refuses with a message of its own.
    g.rows = std::max<int64_t>(0, ds.integer(tags::Rows).value_or(0));
    g.columns = std::max<int64_t>(0, ds.integer(tags::Columns).value_or(0));
    g.samples = ds.integer(tags::SamplesPerPixel).value_or(1);
    if (g.samples < 1) g.samples = 1;
    // Absent attributes get the plainest reading: one unsigned 8-bit sample, interleaved.
    g.bits_allocated = ds.integer(tags::BitsAllocated).value_or(8);
    g.bits_stored = ds.integer(tags::BitsStored).value_or(g.bits_allocated);
    g.is_signed = ds.integer(tags::PixelRepresentation).value_or(0) == 1;
    g.planar_configuration = ds.integer(tags::PlanarConfiguration).value_or(0);
    std::string pi = ds.string(tags::PhotometricInterpretation).value_or("");
    // Upper case here lets the rest of the code compare with "RGB" or "YBR_FULL_422" directly.
    std::transform(pi.begin(), pi.end(), pi.begin(), [](unsigned char c) { return std::toupper(c); });
    g.photometric = pi.empty() ? (g.samples >= 3 ? "RGB" : "MONOCHROME2") : pi;
    g.transfer_syntax = file.transfer_syntax();
    g.big_endian = file.encoding().big_endian;
    if (file.pixel_data()) g.pixel_tag = file.pixel_data()->tag;
    // The float variants fix the sample width by their tag, so this overrides whatever
    // BitsAllocated said and has to come after it was read.
    if (g.pixel_tag == tags::FloatPixelData) g.bits_allocated = 32;
    if (g.pixel_tag == tags::DoubleFloatPixelData) g.bits_allocated = 64;
    return g;
}

// Colour frames have three samples even when four are stored, as to_plane() drops the fourth.
Shape FrameGeometry::plane_shape() const {
    return colour() ? Shape{rows, columns, 3} : Shape{rows, columns};
}

// Size of one uncompressed frame in the file. An overflowing product returns the largest int64_t,
// and dividing the data length by that yields 0 available frames.
int64_t FrameGeometry::stored_frame_bytes() const {
    // Sizes come from the file: a product that does not fit counts as more than any file holds.
    constexpr int64_t TOO_LARGE = std::numeric_limits<int64_t>::max();
    // Rounded up to whole bytes: 3x3 pixels give 9 bits, hence 2 bytes. Locating packed frames
    // needs the exact bit count, so the constructor and decode_native() do their own sum.
    if (bits_allocated == 1) {
        const auto bits = checked_product({rows, columns, samples});
        return bits ? (*bits / 8 + (*bits % 8 != 0)) : TOO_LARGE;
    }
    if (photometric == "YBR_FULL_422" && samples == 3 && bits_allocated == 8)
        return checked_product({rows, (columns + 1) / 2, 4}).value_or(TOO_LARGE);
    return checked_product({rows, columns, samples, whole_bytes(bits_allocated)}).value_or(TOO_LARGE);
}

FrameIndex::FrameIndex(std::shared_ptr<const DicomFile> file, const FrameGeometry& geometry,
                       int64_t number_of_frames)
    : _file(std::move(file)), _geometry(geometry), _declared(std::max<int64_t>(number_of_frames, 1)) {
    // Without pixel data there is nothing to index; decoder() and decode() test for that case
    // themselves.
    const auto& loc = _file->pixel_data();
    if (!loc) return;
    _encapsulated = loc->encapsulated;
    const auto buffer = _file->buffer();
    if (!_encapsulated) {
        const int64_t bytes = _geometry.stored_frame_bytes();
        // Counting in bits respects frames that share a byte: 4 bytes hold three 3x3 frames (32 /
        // 9), where whole bytes per frame would give only two.
        if (_geometry.bits_allocated == 1) {
            const int64_t bits = checked_product({_geometry.rows, _geometry.columns, _geometry.samples}).value_or(0);
            _available = bits > 0 ? static_cast<int64_t>(loc->length) * 8 / bits : 0;
        } else {
            _available = bytes > 0 ? static_cast<int64_t>(loc->length) / bytes : 0;
        }
        // Bytes beyond the declared frames, such as padding, must not show up as extra frames.
        _available = std::min(_available, _declared);
        return;
    }

    // The basic offset table (the first item) and, when present, the extended offset table.
    const std::size_t end = loc->offset + loc->length;
    // Kept for _parts_from_table(), which bounds its reads by the end of the value.
    _value_end = end;
    std::size_t p = loc->offset;
    // Encapsulated data has to begin with the item that holds the basic offset table, even if that
    // table is empty.
    if (p + 8 > end || make_tag(le16(buffer.data() + p), le16(buffer.data() + p + 2)) != ITEM) return;
    const uint32_t bot_len = le32(buffer.data() + p + 4);
    // Subtracting from the end, rather than adding the length to p, cannot overflow; p + 8 <= end
    // was established just above.
    if (bot_len > end - (p + 8)) return;
    // Offsets in both tables count from this point, the header of the first item after the basic
    // offset table.
    _first_item = p + 8 + bot_len;
    std::vector<uint64_t> offsets;
    // The extended table has 64-bit offsets, put together here from two 32-bit halves, low half
    // first.
    if (const DicomElement* eot = _file->dataset().find(tags::ExtendedOffsetTable)) {
        for (std::size_t i = 0; i + 8 <= eot->value.size(); i += 8)
            offsets.push_back(static_cast<uint64_t>(le32(eot->value.data() + i)) |
                              (static_cast<uint64_t>(le32(eot->value.data() + i + 4)) << 32));
    }
    // The extended table is preferred, but only if it has exactly one entry per declared frame.
    // Otherwise the basic table with its 32-bit offsets is tried.
    if (offsets.size() != static_cast<std::size_t>(_declared)) {
        offsets.clear();
        for (std::size_t i = 0; i + 4 <= bot_len; i += 4) offsets.push_back(le32(buffer.data() + p + 8 + i));
    }
    // A usable table has one entry per frame, starts at 0 and rises strictly. A repeated or
    // falling offset would give a frame no bytes or a negative extent.
    bool usable = offsets.size() == static_cast<std::size_t>(_declared) && !offsets.empty() && offsets[0] == 0;
    for (std::size_t i = 1; usable && i < offsets.size(); ++i) usable = offsets[i] > offsets[i - 1];
    if (usable) {
        _table = std::move(offsets);
        // Frames whose first item lies inside the data; the items themselves are read on demand.
        _available = 0;
        // In a cut-off file the later offsets point past the end, and those frames are not
        // counted.
        for (uint64_t off : _table)
            if (off < end - _first_item) ++_available;
        return;
    }
    // No usable table: every item header has to be visited now to learn how many frames there are.
    _walk_all();
    _available = _walk_available;
}

// Lists all fragments and assigns them to frames. It is const but fills cached members; call_once
// lets concurrent callers wait for the first, after which the lists are only read.
void FrameIndex::_walk_all() const {
    std::call_once(_walk_once, [&] {
        const auto buffer = _file->buffer();
        const auto& loc = _file->pixel_data();
        const std::size_t end = loc->offset + loc->length;
        // Item headers are read from the file rather than the mapping: touching one page per
        // fragment of a large mapping costs far more than a small read each.
        std::ifstream stream;
        // Turning off buffering keeps each 8-byte read from fetching a whole buffer of pixel data.
        // Data in memory has no path and is read from the buffer directly.
        if (!_file->source_path().empty()) {
            stream.rdbuf()->pubsetbuf(nullptr, 0);
            stream.open(_file->source_path(), std::ios::binary);
        }
        auto header = [&](std::size_t at, std::byte out[8]) {
            // A failed seek or read closes the stream, so this header and all later ones come from
            // the mapping.
            if (stream.is_open() && stream.seekg(static_cast<std::streamoff>(at)) &&
                stream.read(reinterpret_cast<char*>(out), 8))
                return;
            stream.close();  // fall back to the mapping
            std::memcpy(out, buffer.data() + at, 8);
        };
        std::size_t p = loc->offset;
        std::vector<uint32_t> bot;
        std::vector<std::size_t> starts;  // item offsets relative to the first fragment item
        std::size_t first_item = 0;
        bool first = true;
        while (p + 8 <= end) {
            std::byte h[8];
            header(p, h);
            const uint32_t tag = make_tag(le16(h), le16(h + 2));
            const uint32_t len = le32(h + 4);
            // Anything other than an item ends the list; the fragments found so far are kept.
            if (tag == SEQUENCE_DELIMITER || tag != ITEM) break;
            if (len > end - (p + 8)) break;  // a fragment cut off by the end of the file is dropped
            const auto value = buffer.subspan(p + 8, len);
            // The first item is the basic offset table, never a fragment. Its end is the zero
            // point for the offsets in starts.
            if (first) {
                for (std::size_t i = 0; i + 4 <= value.size(); i += 4) bot.push_back(le32(value.data() + i));
                first = false;
                first_item = p + 8 + len;
            } else {
                starts.push_back(p - first_item);
                _fragments.push_back(value);
            }
            p += 8 + static_cast<std::size_t>(len);
        }
        const std::size_t nfrag = _fragments.size();
        if (nfrag == 0) return;

        // Frame starts from the basic offset table, when it agrees with the items.
        std::vector<std::size_t> frame_start;
        bool mapped = false;
        bool last_takes_rest = true;  // the last frame runs to the last fragment
        if (bot.size() == static_cast<std::size_t>(_declared)) {
            std::vector<std::size_t> idx;
            std::size_t k = 0;
            bool ok = true;
            for (uint32_t off : bot) {
                while (k < nfrag && starts[k] < off) ++k;
                // Each offset must hit an item start exactly and lie beyond the previous frame's.
                // With starts 0, 108, 216 and offsets 0, 216 the frames begin at fragments 0 and
                // 2; an offset of 100 rejects the table.
                if (k >= nfrag || starts[k] != off || (!idx.empty() && idx.back() >= k)) {
                    ok = false;
                    break;
                }
                idx.push_back(k);
            }
            if (ok) {
                frame_start = std::move(idx);
                mapped = true;
            }
        }
        if (!mapped) {
            // With a single frame all fragments belong to it.
            if (_declared == 1) {
                frame_start = {0};
            } else if (static_cast<int64_t>(nfrag) <= _declared || _geometry.transfer_syntax == ts::RLE) {
                for (std::size_t i = 0; i < nfrag && static_cast<int64_t>(i) < _declared; ++i) frame_start.push_back(i);
                // Surplus fragments must not be attached to the last frame here, since each frame
                // is exactly one fragment.
                last_takes_rest = false;
            } else {
                // More fragments than frames and no table: a frame begins where a codestream begins.
                for (std::size_t i = 0; i < nfrag && static_cast<int64_t>(frame_start.size()) < _declared; ++i) {
                    const auto f = _fragments[i];
                    // The signatures are FF D8 for JPEG, FF 4F for a JPEG 2000 codestream and the
                    // opening box of a JP2 file. Fragment 0 always begins a frame, so no data
                    // precedes the first one.
                    const bool begins = i == 0 ||
                                        (f.size() >= 2 && u8(f, 0) == 0xFF && (u8(f, 1) == 0xD8 || u8(f, 1) == 0x4F)) ||
                                        (f.size() >= 8 && u8(f, 3) == 0x0C && u8(f, 4) == 0x6A && u8(f, 5) == 0x50);
                    if (begins) frame_start.push_back(i);
                }
            }
        }
        // Stores half-open ranges: starts 0 and 2 among 3 fragments give [0, 2) and [2, 3).
        for (std::size_t f = 0; f < frame_start.size(); ++f) {
            const std::size_t last = f + 1 < frame_start.size() ? frame_start[f + 1]
                                     : last_takes_rest            ? nfrag
                                                                  : frame_start[f] + 1;
            _frame_fragments.emplace_back(frame_start[f], last);
        }
        _walk_available = static_cast<int64_t>(_frame_fragments.size());
    });
}

// Collects the items of one frame by jumping to its table offset. Returns false as soon as table
// and items disagree; parts may then hold a few entries, which the caller clears.
bool FrameIndex::_parts_from_table(int64_t index, std::vector<std::span<const std::byte>>& parts) const {
    const auto buffer = _file->buffer();
    const std::size_t i = static_cast<std::size_t>(index);
    const std::size_t room = _value_end - _first_item;
    if (_table[i] >= room) return false;
    const std::size_t start = _first_item + static_cast<std::size_t>(_table[i]);
    const bool last = i + 1 == _table.size();
    // A frame may use bytes up to the start of the next one. The min() keeps a next offset beyond
    // the data from moving the limit past the end.
    std::size_t limit = last ? _value_end : _first_item + static_cast<std::size_t>(std::min<uint64_t>(_table[i + 1], room));
    std::size_t p = start;
    while (p + 8 <= limit) {
        const uint32_t tag = make_tag(le16(buffer.data() + p), le16(buffer.data() + p + 2));
        const uint32_t len = le32(buffer.data() + p + 4);
        // The delimiter is expected only behind the last frame; before any other it counts as a
        // mismatch below.
        if (tag == SEQUENCE_DELIMITER && last) break;
        // An item that crosses into the next frame shows that the table is wrong, and one past the
        // end of the data is cut off.
        if (tag != ITEM || len > limit - (p + 8)) return false;
        parts.push_back(buffer.subspan(p + 8, len));
        p += 8 + static_cast<std::size_t>(len);
    }
    if (parts.empty()) return false;
    // The items must end exactly where the next frame starts. After the last frame there is no
    // such point to compare with.
    return last || p == limit;
}

std::vector<std::span<const std::byte>> FrameIndex::_frame_parts(int64_t index) const {
    std::vector<std::span<const std::byte>> parts;
    // An empty result stands for "no such frame"; uncompressed data has no parts either.
    if (!_encapsulated || index < 0 || index >= _available) return parts;
    if (!_table.empty()) {
        if (_parts_from_table(index, parts)) return parts;
        parts.clear();
        _walk_all();  // the table disagrees with the items: find the frame by walking them
    }
    // The walk may find fewer frames than the table promised, so the index is tested again against
    // its own count.
    if (index >= _walk_available) return parts;
    const auto [a, b] = _frame_fragments[static_cast<std::size_t>(index)];
    for (std::size_t k = a; k < b; ++k) parts.push_back(_fragments[k]);
    return parts;
}

// Returns a joined copy of the frame's still compressed bytes, empty when the index is out of
// range.
std::vector<std::byte> FrameIndex::frame_bytes(int64_t index) const {
    std::vector<std::byte> out;
    const auto parts = _frame_parts(index);
    std::size_t total = 0;
    for (const auto& part : parts) total += part.size();
    out.reserve(total);
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Avoids a copy when the frame is a single fragment: the span then points into the file buffer.
// Otherwise it points into joined, which the caller must keep alive and unchanged while using the
// span.
std::span<const std::byte> FrameIndex::_frame_data(int64_t index, std::vector<std::byte>& joined) const {
    const auto parts = _frame_parts(index);
    if (parts.size() == 1) return parts.front();
    joined.clear();
    for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

// Tells which decoder decode() would use, testing in the same order; the two must be changed
// together. Missing means the data is known but this build cannot decode it, None that there is no
// frame to decode.
FrameIndex::Decoder FrameIndex::decoder(int64_t index) const {
    const std::string& uid = _geometry.transfer_syntax;
    if (!_file->pixel_data() || index < 0 || index >= _available) return Decoder::None;
    if (!_encapsulated) return Decoder::Native;
    if (uid == ts::RLE) return Decoder::Rle;
    if (is_jpeg_ls_syntax(uid)) {
#ifdef LUMENFIELD_HAVE_CHARLS
        return Decoder::JpegLs;
#else
        return Decoder::Missing;
#endif
    }
    if (is_j2k_syntax(uid)) {
#ifdef LUMENFIELD_HAVE_OPENJPEG
        return Decoder::OpenJpeg;
#else
        return Decoder::Missing;
#endif
    }
    if (is_jpeg_syntax(uid)) {
        // The transfer syntax does not settle which JPEG process the stream uses, so the frame's
        // own header has to be read.
        std::vector<std::byte> joined = frame_bytes(index);
        JpegFrameHeader h;
        if (!read_jpeg_frame_header(joined, h)) return Decoder::Jpeg;  // fails in the JPEG path
        const bool lossless = h.marker == 0xC3 || h.marker == 0xC7 || h.marker == 0xCB || h.marker == 0xCF;
        if (h.marker == 0xC3) return Decoder::JpegLossless;
        // Of the lossless processes only C3 has a decoder, and the ordinary JPEG path handles no
        // more than 8 bits.
        if (lossless || h.precision > 8 || h.marker == 0xF7) return Decoder::Missing;
        return Decoder::Jpeg;
    }
    // Encapsulated data under an uncompressed syntax contradicts itself; decode() throws for it.
    if (is_native_syntax(uid)) return Decoder::None;
    return Decoder::Missing;
}

// Decodes straight into the caller's memory, saving an intermediate array. False means the frame
// does not qualify and out is untouched, so decode() can be used instead; once the header is
// accepted, errors are thrown. The memory must have room for all rows at row_stride bytes apart.
bool FrameIndex::decode_into(int64_t index, std::byte* out, std::size_t row_stride) const {
    const FrameGeometry& g = _geometry;
    // Only unsigned 8-bit grey or RGB qualifies, because this path has no later step that could
    // change type or layout.
    if (!_encapsulated || !_file->pixel_data() || !is_jpeg_syntax(g.transfer_syntax) || g.bits_allocated != 8 ||
        g.is_signed || (g.samples != 1 && g.samples != 3) || g.rows <= 0 || g.columns <= 0 || index < 0 ||
        index >= _available)
        return false;
    std::vector<std::byte> joined;
    const std::span<const std::byte> data = _frame_data(index, joined);
    JpegFrameHeader h;
    // An unreadable header is not reported here; decode() raises the error for the same frame.
    if (data.empty() || !read_jpeg_frame_header(data, h)) return false;
    const bool lossless = h.marker == 0xC3 || h.marker == 0xC7 || h.marker == 0xCB || h.marker == 0xCF;
    // The component count must match exactly, as the caller laid out its rows for g.samples.
    if (lossless || h.precision > 8 || h.marker == 0xF7 || h.components != g.samples) return false;
    check_decoded_size("JPEG", h.width, h.height, h.components, g);
    codecs::JpegDecodeOptions opt;
    if (h.components == 3)
        opt.color_transform = jpeg_is_ycbcr(h, g.photometric) ? codecs::JpegColorTransform::YCbCr
                                                              : codecs::JpegColorTransform::None;
    try {
        codecs::decode_jpeg_into(data, opt, {static_cast<int>(g.columns), static_cast<int>(g.rows), h.components},
                                 out, row_stride);
    } catch (const std::exception& e) {
        throw FrameDecodeError(e.what());
    }
    return true;
}

// Decodes one frame into its final layout and type. Throws FrameDecodeError when the frame is
// absent, damaged, too large or without a decoder.
NdArray FrameIndex::decode(int64_t index) const {
    const FrameGeometry& g = _geometry;
    const auto& loc = _file->pixel_data();
    if (!loc) throw FrameDecodeError("the file has no pixel data");
    if (g.rows <= 0 || g.columns <= 0) throw FrameDecodeError("the frame has no pixels");
    if (g.samples > 4) throw FrameDecodeError(std::to_string(g.samples) + " samples per pixel are not supported");
    // Covers both a bad index and a file that ends early, hence the message with the present and
    // declared counts.
    if (index < 0 || index >= _available)
        throw FrameDecodeError("the pixel data holds " + std::to_string(_available) + " of " +
                               std::to_string(_declared) + " frames");
    const int64_t budget = frame_byte_budget();
    // Worked out from the header before any pixel buffer is allocated: 4096x4096 pixels of 16 bits
    // need 33554432 bytes. An overflowing product is treated as too large.
    const auto out_bytes = checked_product({g.rows, g.columns, std::max<int64_t>(g.samples, 1),
                                            std::max<int64_t>(1, whole_bytes(g.bits_allocated))});
    if (!out_bytes || *out_bytes > budget)
        throw FrameDecodeError("a frame of " + size_text(g.columns, g.rows) + " pixels needs more memory than is available");

    const std::string& uid = g.transfer_syntax;
    NdArray decoded;
    // Set only for uncompressed and RLE data. The JPEG path converts colours inside the codec, and
    // a second conversion would spoil them.
    bool ybr_to_rgb = false;
    if (!_encapsulated) {
        // Compressed data needs items to be found; without them its bytes would be taken for raw
        // pixels.
        if (!is_native_syntax(uid) && (is_jpeg_syntax(uid) || is_jpeg_ls_syntax(uid) || is_j2k_syntax(uid) || uid == ts::RLE))
            throw FrameDecodeError("the pixel data of a compressed transfer syntax is not encapsulated");
        decoded = decode_native(_file->buffer(), *loc, g, index);
        // The 4:2:2 data has been expanded to a full triplet per pixel by now, so both forms take
        // the same conversion.
        ybr_to_rgb = g.photometric == "YBR_FULL" || g.photometric == "YBR_FULL_422";
    } else {
        // Declared before the span because the span may point into it.
        std::vector<std::byte> joined;
        const std::span<const std::byte> data = _frame_data(index, joined);
        if (data.empty()) throw FrameDecodeError("the frame's compressed data is empty");
        if (uid == ts::RLE) {
            decoded = decode_rle(data, g);
            ybr_to_rgb = g.photometric == "YBR_FULL";
        } else if (is_jpeg_syntax(uid)) {
            JpegFrameHeader h;
            if (!read_jpeg_frame_header(data, h)) throw FrameDecodeError("the JPEG frame header cannot be read");
            const bool other_lossless = h.marker == 0xC7 || h.marker == 0xCB || h.marker == 0xCF;
            if (h.marker == 0xC3) {
                decoded = decode_lossless(data, g);
            } else if (other_lossless || h.precision > 8 || h.marker == 0xF7) {
                // 12-bit DCT, hierarchical or arithmetic lossless coding: no decoder here.
                throw FrameDecodeError("no decoder for this JPEG process", true);
            } else {
                check_decoded_size("JPEG", h.width, h.height, h.components, g);
                codecs::JpegDecodeOptions opt;
                opt.max_output_bytes = static_cast<std::size_t>(budget);
                // Single-component frames have no colour transform to choose.
                if (h.components == 3)
                    opt.color_transform = jpeg_is_ycbcr(h, g.photometric) ? codecs::JpegColorTransform::YCbCr
                                                                          : codecs::JpegColorTransform::None;
                try {
                    decoded = codecs::decode_jpeg(data, opt);
                } catch (const std::exception& e) {
                    throw FrameDecodeError(e.what());
                }
                // Checks the decoded array itself as well; rows are dimension 0 and a
                // two-dimensional result counts as one component.
                check_decoded_size("JPEG", decoded.dim(1), decoded.dim(0), decoded.ndim() == 3 ? decoded.dim(2) : 1, g);
            }
        } else if (is_jpeg_ls_syntax(uid)) {
#ifdef LUMENFIELD_HAVE_CHARLS
            decoded = decode_jpeg_ls(data, g);
#else
            // The second argument is true in exactly those cases where decoder() answers Missing,
            // which sets them apart from damaged data.
            throw FrameDecodeError(codecs::missing_decoder_text("JPEG-LS", "CharLS"), true);
#endif
        } else if (is_j2k_syntax(uid)) {
#ifdef LUMENFIELD_HAVE_OPENJPEG
            decoded = decode_j2k(data, g, budget);
#else
            throw FrameDecodeError(codecs::missing_decoder_text("JPEG 2000", "OpenJPEG"), true);
#endif
        } else if (is_native_syntax(uid)) {
            throw FrameDecodeError("the pixel data is encapsulated but the transfer syntax is uncompressed");
        } else {
            throw FrameDecodeError("no decoder for transfer syntax " + uid, true);
        }
    }
    // Grey frames may come as two dimensions; adding a sample axis gives the later steps one
    // layout to handle, and to_plane() removes it again.
    if (decoded.ndim() == 2) decoded = decoded.expand_dims(2);
    if (ybr_to_rgb && g.samples >= 3 && g.bits_allocated == 8) {
        // The conversion writes through a raw pointer in steps of the sample count, so it needs
        // dense memory.
        decoded = decoded.contiguous();
        ybr_full_to_rgb(decoded);
    }
    NdArray plane = to_plane(std::move(decoded));
    // The stored type can differ from the one the geometry announces, and the frame must be
    // delivered in the announced type.
    if (plane.dtype() != g.dtype()) plane = plane.astype(g.dtype());
    return plane;
}

}  // namespace lumenfield::dicom
