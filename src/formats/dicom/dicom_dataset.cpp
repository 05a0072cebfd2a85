/*
 * Reads a DICOM file into data sets of tagged elements and finds where its pixel data lies.
 * DicomFile::_parse() reads group 0002 first, because the transfer syntax there decides byte
 * order, written or implied VRs, and whether the rest must be inflated. A Parser then walks the
 * body, recursing into sequences, and each data set is sorted by _finish() so that find() can
 * search it by halves. Element values are views into the mapped or inflated bytes, so those
 * buffers have to outlive them. Accessors decode text and numbers on demand through the Encoding
 * shared by a data set and its nested items.
 */
#include "formats/dicom/dicom_dataset.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "core/ndarray.h"
#include "core/text.h"
#include "formats/format_sniff.h"

namespace lumenfield::dicom {

namespace {

// These three tags are followed directly by a 32-bit length, with no VR even in explicit data, so
// the readers deal with them before they look for a VR.
constexpr uint32_t ITEM = make_tag(0xFFFE, 0xE000);
constexpr uint32_t ITEM_DELIMITER = make_tag(0xFFFE, 0xE00D);
constexpr uint32_t SEQUENCE_DELIMITER = make_tag(0xFFFE, 0xE0DD);
// A length of this value means that the content runs up to a delimiter tag.
constexpr uint32_t UNDEFINED = 0xFFFFFFFFu;
// Deep enough for every real object; stops stack exhaustion on crafted nesting.
constexpr int MAX_DEPTH = 48;
// Inflated data sets larger than this are refused (a small deflated file can claim gigabytes).
constexpr std::size_t MAX_INFLATED_BYTES = std::size_t{2} << 30;
// Elements a deflated data set may hold however small its stream.
constexpr std::size_t MIN_ELEMENT_BUDGET = std::size_t{1} << 18;

bool is_vr_char(std::byte b) {
    const auto c = static_cast<unsigned char>(b);
    return c >= 'A' && c <= 'Z';
}

// VRs whose explicit header has two reserved bytes and a 32-bit length.
bool long_header_vr(const char vr[2]) {
    // A VR missing from this list would be read with the short header: its reserved bytes would
    // pass for a 16-bit length, and every element after it would be misplaced.
    static const char* const LONG[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                       "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char* v : LONG)
        if (vr[0] == v[0] && vr[1] == v[1]) return true;
    return false;
}

bool known_vr(const char vr[2]) {
    // Stricter than testing for two capital letters. It decides whether a whole data set is
    // explicit, where length bytes of implicit data could happen to look like capitals.
    static const char* const ALL[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS",
                                      "LO", "LT", "OB", "OD", "OF", "OL", "OV", "OW", "PN", "SH",
                                      "SL", "SQ", "SS", "ST", "SV", "TM", "UC", "UI", "UL", "UN",
                                      "UR", "US", "UT", "UV"};
    for (const char* v : ALL)
        if (vr[0] == v[0] && vr[1] == v[1]) return true;
    return false;
}

// The value representation of the attributes this reader interprets as binary numbers; used
// where the file does not say (implicit VR, or UN).
const char* binary_vr_of(uint32_t tag) {
    switch (tag) {
        case tags::SamplesPerPixel:
        case tags::PlanarConfiguration:
        case tags::Rows:
        case tags::Columns:
        case tags::BitsAllocated:
        case tags::BitsStored:
        case tags::HighBit:
        case tags::PixelRepresentation:
        case tags::NumberOfSlices:
        case make_tag(0x0020, 0x9162):  // InConcatenationNumber
            return "US";
        case tags::TemporalPositionIndex:
        case tags::DimensionIndexValues:
        case tags::ConcatenationFrameOffsetNumber:
        case tags::TotalPixelMatrixColumns:
        case tags::TotalPixelMatrixRows:
        case tags::NumberOfOpticalPaths:
        case tags::TotalPixelMatrixFocalPlanes:
            return "UL";
        case tags::ColumnPositionInTotalImagePixelMatrix:
        case tags::RowPositionInTotalImagePixelMatrix:
            return "SL";
        case tags::ImagedVolumeWidth:
        case tags::ImagedVolumeHeight:
        case tags::ImagedVolumeDepth:
            return "FL";
        default:
            // No entry means that strings() treats the value as text.
            return nullptr;
    }
}

// The VR used to interpret a value: the written one unless it is missing or UN.
std::string effective_vr(const DicomElement& e) {
    // The written VR wins over the table, so a file that stores one of these attributes in another
    // numeric type is still read correctly.
    if (e.vr[0] && !e.has_vr("UN")) return std::string(e.vr, 2);
    if (const char* v = binary_vr_of(e.tag)) return v;
    // Without this, a name in implicit data would be shown raw, since display() formats person
    // names by VR.
    if (e.tag == tags::PatientName) return "PN";
    return "";
}

bool is_binary_number_vr(const std::string& vr) {
    return vr == "US" || vr == "SS" || vr == "UL" || vr == "SL" || vr == "FL" || vr == "FD" ||
           vr == "UV" || vr == "SV";
}

// Meant for VRs accepted by is_binary_number_vr(); the final 8 covers FD, UV and SV.
std::size_t binary_size(const std::string& vr) {
    if (vr == "US" || vr == "SS") return 2;
    if (vr == "UL" || vr == "SL" || vr == "FL") return 4;
    return 8;
}

// Copies byte by byte because a value may start at any address, where a direct typed read could be
// misaligned. The bytes 01 02 give 258 when big-endian and 513 otherwise; the reversal assumes a
// little-endian host.
template <typename T> T load(const std::byte* p, bool big_endian) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, p, sizeof(T));
    if (big_endian) std::reverse(b, b + sizeof(T));
    T v;
    std::memcpy(&v, b, sizeof(T));
    return v;
}

double binary_value(const std::byte* p, const std::string& vr, bool be) {
    if (vr == "US") return load<uint16_t>(p, be);
    if (vr == "SS") return load<int16_t>(p, be);
    if (vr == "UL") return load<uint32_t>(p, be);
    if (vr == "SL") return load<int32_t>(p, be);
    if (vr == "FL") return load<float>(p, be);
    if (vr == "FD") return load<double>(p, be);
    // A double holds integers exactly only up to 2^53, so larger 64-bit values are rounded.
    if (vr == "UV") return static_cast<double>(load<uint64_t>(p, be));
    return static_cast<double>(load<int64_t>(p, be));
}

// Value padding: spaces and NULs, and the line breaks some writers leave.
std::string trim(std::string_view s) { return lumenfield::trim(s, std::string_view(" \0\t\r\n", 5)); }

// Whole numbers are printed without a fraction, so 512.0 gives "512", while 0.1234567 gives
// "0.123457". The 1e15 limit keeps the cast to long long in range, and the finiteness test has to
// come before it.
std::string number_text(double v) {
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
        return buf;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// Expects trimmed text, as strings() delivers it: a blank or any other leftover character makes
// the result nothing. A leading plus is stepped over because from_chars() rejects it, and
// infinities and NaN are refused.
std::optional<double> parse_number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const char* b = text.data();
    const char* e = text.data() + text.size();
    if (*b == '+') ++b;
    double v = 0;
    auto [ptr, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || ptr != e || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::string hex4(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v);
    return buf;
}

// Walks one buffer, producing data sets. Every read is checked against `end`.
class Parser {
public:
    Parser(std::span<const std::byte> bytes, std::shared_ptr<const Encoding> enc)
        : _bytes(bytes), _enc(std::move(enc)) {}

    // The one cursor of all recursion levels. It counts from the start of the buffer, so the
    // caller may set it to begin further in.
    std::size_t pos = 0;
    // Set only by a top-level read; pixel data nested in a sequence, such as an icon, does not
    // touch it.
    std::optional<PixelDataLocation> pixel;
    // Elements and items still allowed: a deflated data set can inflate to millions of empty
    // elements from a few kilobytes, each far larger in memory than in the stream.
    std::size_t elements_left = SIZE_MAX;

    // Called for both elements and sequence items, so nesting cannot get around the limit. The
    // default of SIZE_MAX is no limit in practice; for deflated input, a 10 KB stream gets 262144
    // and a 1 MiB stream about a million.
    void count_element() {
        if (elements_left == 0) throw DicomFormatError("the data set holds more elements than its file can carry");
        --elements_left;
    }

    // Does no bounds check of its own: need() must have covered these bytes first.
    uint16_t u16(std::size_t at, bool be) const { return load<uint16_t>(_bytes.data() + at, be); }
    uint32_t u32(std::size_t at, bool be) const { return load<uint32_t>(_bytes.data() + at, be); }

    // Tests pos > end first so that end - pos cannot wrap around, and compares the remainder
    // instead of computing pos + n, which could overflow for a huge n.
    void need(std::size_t n, std::size_t end, const char* what) const {
        if (pos > end || end - pos < n)
            throw DicomFormatError(std::string("the file ends inside ") + what + " at byte " +
                                   std::to_string(pos));
    }

    // Group and element are two separate 16-bit numbers, so each is swapped on its own: 08 00 05
    // 00 in little-endian data is (0008,0005). Swapping all four bytes as one number would
    // exchange the halves.
    uint32_t read_tag(bool be) {
        const uint16_t g = u16(pos, be);
        const uint16_t e = u16(pos + 2, be);
        pos += 4;
        return make_tag(g, e);
    }

    // Reads elements until `end`, an item delimiter (inside an undefined-length item), or the
    // top-level pixel data when `top` is set.
    void read_dataset(DicomDataSet& ds, std::size_t end, bool in_undefined_item, int depth,
                      bool top, bool explicit_vr, bool be) {
        if (depth > MAX_DEPTH) throw DicomFormatError("sequences are nested too deeply");
        while (pos < end) {
            // Only the top level forgives up to seven leftover bytes; inside an item the same
            // bytes fail in need().
            if (top && end - pos < 8) break;  // trailing bytes too short for an element
            need(8, end, "an element header");
            const std::size_t start = pos;
            const uint32_t tag = read_tag(be);
            if (tag == ITEM_DELIMITER) {
                // Steps over the delimiter's length field; read_tag() has already moved past the
                // tag.
                pos += 4;
                if (in_undefined_item) {
                    ds._finish();
                    return;
                }
                continue;  // stray delimiter: tolerated
            }
            // Both belong between items, in read_sequence(). Meeting one here means the position
            // or the structure is wrong, so reading on would yield nonsense.
            if (tag == SEQUENCE_DELIMITER || tag == ITEM)
                throw DicomFormatError("unexpected item tag in a data set at byte " +
                                       std::to_string(start));
            DicomElement el;
            el.tag = tag;
            uint32_t length = 0;
            // Decided anew for each element, as the fallback below may switch a single element to
            // an implicit header.
            bool implicit_here = !explicit_vr;
            if (explicit_vr) {
                const char vr[2] = {static_cast<char>(_bytes[pos]), static_cast<char>(_bytes[pos + 1])};
                if (is_vr_char(_bytes[pos]) && is_vr_char(_bytes[pos + 1])) {
                    el.vr[0] = vr[0];
                    el.vr[1] = vr[1];
                    if (long_header_vr(vr)) {
                        // Behind the tag come two VR bytes, two reserved bytes and four length
                        // bytes. The earlier check covered only the first four of these eight.
                        need(8, end, "an element header");
                        length = u32(pos + 4, be);
                        pos += 8;
                    } else {
                        // The short form is two VR bytes and a 16-bit length, already covered by
                        // the eight bytes checked at the start.
                        length = u16(pos + 2, be);
                        pos += 4;
                    }
                } else {
                    implicit_here = true;  // some writers mix implicit elements into explicit data
                }
            }
            if (implicit_here) {
                length = u32(pos, be);
                pos += 4;
            }
            // A 16-bit length reaches 65535 at most, so only headers with a 32-bit length can be
            // undefined.
            el.undefined_length = length == UNDEFINED;

            const bool pixel_tag = tag == tags::PixelData || tag == tags::FloatPixelData ||
                                   tag == tags::DoubleFloatPixelData;
            // Top-level pixel data is recorded as a location and not added to the elements, so
            // find() does not return it.
            if (top && depth == 0 && pixel_tag) {
                PixelDataLocation loc;
                loc.tag = tag;
                loc.offset = pos;
                loc.encapsulated = el.undefined_length;
                // Clamping pos keeps the subtraction from wrapping around.
                const std::size_t avail = _bytes.size() - std::min(pos, _bytes.size());
                if (el.undefined_length) {
                    // The end of encapsulated data is not known without walking its fragments, so
                    // the length covers all remaining bytes, whatever follows the fragments
                    // included.
                    loc.length = avail;
                } else {
                    loc.length = std::min<std::size_t>(length, avail);
                    // A short file is not an error here: a declared 1000 bytes with 600 left gives
                    // length 600 and truncated set.
                    loc.truncated = length > avail;
                }
                if (tag == tags::PixelData) {
                    // Replaces a float location found earlier. Reading stops here, so elements
                    // behind the pixel data are not in the data set.
                    pixel = loc;
                    ds._finish();
                    pos = end;
                    return;
                }
                // Float pixel data comes before (7FE0,0010); keep reading in case both exist.
                if (!pixel) pixel = loc;
                // Without a complete value of known length there is no next element to step to, so
                // the walk ends with what it has.
                if (loc.truncated || el.undefined_length) {
                    ds._finish();
                    pos = end;
                    return;
                }
                pos += length;
                continue;
            }

            // Implicit data does not say that an element is a sequence, so an undefined length is
            // taken as the sign of one, except for pixel data and for OB and OW, whose undefined
            // length means fragments.
            const bool sq = el.has_vr("SQ") ||
                            (el.undefined_length && !pixel_tag && !el.has_vr("OB") && !el.has_vr("OW"));
            if (sq) {
                el.is_sequence = true;
                // UN of undefined length holds implicit little-endian items.
                const bool item_explicit = el.has_vr("UN") ? false : explicit_vr;
                const bool item_be = el.has_vr("UN") ? false : be;
                // With an undefined length the sequence may run up to the enclosing end and is
                // closed by its delimiter; a defined length sets the bound itself.
                std::size_t seq_end = end;
                if (!el.undefined_length) {
                    need(length, end, "a sequence");
                    seq_end = pos + length;
                }
                read_sequence(el, seq_end, el.undefined_length, depth + 1, item_explicit, item_be);
                if (!el.undefined_length) pos = seq_end;
            } else if (el.undefined_length) {
                // Encapsulated data outside the top level (icons): skip its items.
                skip_fragments(end);
            } else {
                need(length, end, "a value");
                // A view into the buffer, not a copy, so large values cost no extra memory.
                el.value = _bytes.subspan(pos, length);
                pos += length;
            }
            count_element();
            ds._append(std::move(el));
        }
        // Reached only if the data ran out before the item delimiter, which returns from inside
        // the loop.
        if (in_undefined_item && !top)
            throw DicomFormatError("an item of undefined length has no delimiter");
        ds._finish();
    }

    // Reads items until end or, for an undefined length, until the sequence delimiter. Depth grows
    // by one per sequence, and the item data sets are read at the same depth as the sequence that
    // holds them.
    void read_sequence(DicomElement& el, std::size_t end, bool undefined, int depth,
                       bool explicit_vr, bool be) {
        if (depth > MAX_DEPTH) throw DicomFormatError("sequences are nested too deeply");
        while (pos < end) {
            need(8, end, "a sequence item");
            const uint32_t tag = read_tag(be);
            const uint32_t length = u32(pos, be);
            pos += 4;
            if (tag == SEQUENCE_DELIMITER) {
                // A delimiter in a sequence of defined length is superfluous, as end already
                // bounds it, so it is passed over.
                if (undefined) return;
                continue;
            }
            if (tag != ITEM)
                throw DicomFormatError("sequence " + tag_string(el.tag) + " holds " +
                                       tag_string(tag) + " where an item belongs");
            count_element();
            // Each item shares the parser's Encoding object, so what is set there after parsing,
            // such as the character set, holds for nested items too.
            auto item = std::make_shared<DicomDataSet>(_enc);
            if (length == UNDEFINED) {
                // An item of undefined length is bounded by the end of its sequence and finishes
                // at its own delimiter.
                read_dataset(*item, end, true, depth, false, explicit_vr, be);
            } else {
                need(length, end, "a sequence item");
                const std::size_t item_end = pos + length;
                read_dataset(*item, item_end, false, depth, false, explicit_vr, be);
                // Puts the cursor at the declared end of the item, where the next one starts.
                pos = item_end;
            }
            el.items.push_back(std::move(item));
        }
        if (undefined) throw DicomFormatError("sequence " + tag_string(el.tag) + " has no delimiter");
    }

    // Steps from fragment to fragment by their lengths and stops behind the sequence delimiter.
    // Tags and lengths are read as little-endian, the byte order of encapsulated data. Nothing is
    // stored.
    void skip_fragments(std::size_t end) {
        while (true) {
            need(8, end, "encapsulated data");
            const uint32_t tag = read_tag(false);
            const uint32_t length = u32(pos, false);
            pos += 4;
            if (tag == SEQUENCE_DELIMITER) return;
            if (tag != ITEM) throw DicomFormatError("encapsulated data holds a stray tag");
            need(length, end, "a fragment");
            pos += length;
        }
    }

private:
    std::span<const std::byte> _bytes;
    std::shared_ptr<const Encoding> _enc;
};

std::vector<std::byte> inflate_raw(std::span<const std::byte> in) {
    std::vector<std::byte> out;
    z_stream zs{};
    // Negative window bits tell zlib to expect a bare deflate stream with no zlib header or
    // checksum.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) throw DicomFormatError("cannot start inflating");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
    zs.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
    int rc = Z_OK;
    // Output grows in steps of four times the input, but at least 64 KiB: 1000 bytes of input
    // start with 65536 bytes of output.
    std::size_t chunk = std::max<std::size_t>(in.size() * 4, 1 << 16);
    while (rc != Z_STREAM_END) {
        // Checked before each growth, so the buffer cannot pass the limit. zlib's state has to be
        // released before throwing, as no destructor does it.
        if (out.size() >= MAX_INFLATED_BYTES) {
            inflateEnd(&zs);
            throw DicomFormatError("the deflated data set is too large");
        }
        const std::size_t old = out.size();
        out.resize(std::min(old + chunk, MAX_INFLATED_BYTES));
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
        zs.avail_out = static_cast<uInt>(out.size() - old);
        rc = inflate(&zs, Z_NO_FLUSH);
        // Cuts off the part zlib did not fill, so the next round appends directly behind the last
        // real byte.
        out.resize(out.size() - zs.avail_out);
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // truncated stream: keep what we have
        // Z_BUF_ERROR with input still left only asks for more output space, so the loop goes on;
        // every other code means damage.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            inflateEnd(&zs);
            throw DicomFormatError("the deflated data set is damaged");
        }
    }
    inflateEnd(&zs);
    return out;
}

}  // namespace

// The high 16 bits are the group: 0x7FE00010 gives "(7FE0,0010)".
std::string tag_string(uint32_t tag) {
    return "(" + hex4(static_cast<uint16_t>(tag >> 16)) + "," + hex4(static_cast<uint16_t>(tag)) + ")";
}

// ---------------------------------------------------------------------------------------------
// DicomDataSet

void DicomDataSet::_append(DicomElement element) {
    // Equal tags clear the flag too, as _finish() removes duplicates only when it is not set.
    if (!_elements.empty() && element.tag <= _elements.back().tag) _sorted = false;
    _elements.push_back(std::move(element));
}

// Has to run before find(), whose search relies on ascending tags without repeats. The sort must
// be stable: only then is the first of several equal tags, the one unique() keeps, also the first
// in the file.
void DicomDataSet::_finish() {
    if (_sorted) return;
    // Out-of-order or repeated tags: keep the first occurrence of each.
    std::stable_sort(_elements.begin(), _elements.end(),
                     [](const DicomElement& a, const DicomElement& b) { return a.tag < b.tag; });
    _elements.erase(std::unique(_elements.begin(), _elements.end(),
                                [](const DicomElement& a, const DicomElement& b) { return a.tag == b.tag; }),
                    _elements.end());
    _sorted = true;
}

// The pointer leads into _elements, so appending to or finishing the data set afterwards may
// invalidate it.
const DicomElement* DicomDataSet::find(uint32_t tag) const {
    auto it = std::lower_bound(_elements.begin(), _elements.end(), tag,
                               [](const DicomElement& e, uint32_t t) { return e.tag < t; });
    if (it == _elements.end() || it->tag != tag) return nullptr;
    return &*it;
}

const std::vector<std::shared_ptr<DicomDataSet>>& DicomDataSet::items(uint32_t tag) const {
    // A shared empty list lets the function return a reference even if the tag is absent or not a
    // sequence, so callers can loop without a check.
    static const std::vector<std::shared_ptr<DicomDataSet>> none;
    const DicomElement* e = find(tag);
    if (!e || !e->is_sequence) return none;
    return e->items;
}

// The pointer does not own the item; it is valid only as long as the data set keeps it.
const DicomDataSet* DicomDataSet::first_item(uint32_t tag) const {
    const auto& it = items(tag);
    return it.empty() ? nullptr : it.front().get();
}

std::vector<std::string> DicomDataSet::strings(uint32_t tag) const {
    std::vector<std::string> out;
    const DicomElement* e = find(tag);
    if (!e || e->is_sequence) return out;
    const std::string vr = effective_vr(*e);
    if (is_binary_number_vr(vr)) {
        const std::size_t size = binary_size(vr);
        // Trailing bytes too few for a whole number are ignored. A little-endian US value of 00 02
        // 00 02 gives "512" and "512".
        for (std::size_t i = 0; i + size <= e->value.size(); i += size)
            out.push_back(number_text(binary_value(e->value.data() + i, vr, _encoding->big_endian)));
        return out;
    }
    std::string_view raw(reinterpret_cast<const char*>(e->value.data()), e->value.size());
    // An empty value gives no strings at all, whereas blanks give one empty string.
    if (raw.empty()) return out;
    std::size_t start = 0;
    // Splits at each backslash and keeps empty parts, so positions stay meaningful: 1\\3 gives
    // "1", "" and "3".
    while (true) {
        const std::size_t cut = raw.find('\\', start);
        out.push_back(trim(raw.substr(start, cut == std::string_view::npos ? raw.npos : cut - start)));
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    return out;
}

// Joins the trimmed parts with backslashes again, so padding around each value is gone. Returns
// nothing for an absent tag, a sequence or an empty value.
std::optional<std::string> DicomDataSet::string(uint32_t tag) const {
    const auto parts = strings(tag);
    if (parts.empty()) return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += '\\';
        joined += parts[i];
    }
    return joined;
}

std::optional<double> DicomDataSet::number(uint32_t tag, std::size_t index) const {
    const DicomElement* e = find(tag);
    if (!e || e->is_sequence) return std::nullopt;
    const std::string vr = effective_vr(*e);
    // Reads binary values directly instead of going through strings(), which would round fractions
    // to six digits.
    if (is_binary_number_vr(vr)) {
        const std::size_t size = binary_size(vr);
        // Index 1 of a UL value needs 8 bytes; anything shorter means there is no such value.
        if (e->value.size() < (index + 1) * size) return std::nullopt;
        const double v = binary_value(e->value.data() + index * size, vr, _encoding->big_endian);
        if (!std::isfinite(v)) return std::nullopt;
        return v;
    }
    const auto parts = strings(tag);
    if (index >= parts.size()) return std::nullopt;
    return parse_number(parts[index]);
}

std::optional<int64_t> DicomDataSet::integer(uint32_t tag, std::size_t index) const {
    auto v = number(tag, index);
    // Within this range, just below 2^53, a double represents every whole number exactly and
    // llround() cannot overflow. Fractions are rounded, so "2.6" gives 3.
    if (!v || *v < -9.0e15 || *v > 9.0e15) return std::nullopt;
    return static_cast<int64_t>(std::llround(*v));
}

std::vector<double> DicomDataSet::numbers(uint32_t tag) const {
    std::vector<double> out;
    for (std::size_t i = 0;; ++i) {
        auto v = number(tag, i);
        // Stops at the first missing or unreadable value instead of skipping it, so each result
        // keeps the position it has in the file: 1\x\3 gives only 1.
        if (!v) break;
        out.push_back(*v);
    }
    return out;
}

std::optional<std::string> DicomDataSet::display(uint32_t tag) const {
    const DicomElement* e = find(tag);
    if (!e) return std::nullopt;
    auto parts = strings(tag);
    // Person names are joined with "; " because a formatted name contains commas itself. Values
    // that come out empty are dropped, and if none remain the result is nothing.
    const bool person = effective_vr(*e) == "PN";
    std::string joined;
    for (auto& p : parts) {
        std::string text = to_utf8(person ? format_person_name(p) : p);
        if (text.empty()) continue;
        if (!joined.empty()) joined += person ? "; " : ", ";
        joined += text;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

// ---------------------------------------------------------------------------------------------
// Text helpers

std::string format_person_name(const std::string& value) {
    // Alphabetic, ideographic and phonetic groups are separated by '='; show the first non-empty.
    std::string group;
    std::size_t start = 0;
    while (true) {
        const std::size_t cut = value.find('=', start);
        group = trim(std::string_view(value).substr(start, cut == std::string::npos ? std::string::npos : cut - start));
        // Leaves with the first group that has text, or with the last one even if empty:
        // "=Doe^Jane" is shown from its second group.
        if (!group.empty() || cut == std::string::npos) break;
        start = cut + 1;
    }
    std::vector<std::string> parts;
    start = 0;
    while (true) {
        const std::size_t cut = group.find('^', start);
        parts.push_back(trim(std::string_view(group).substr(start, cut == std::string::npos ? std::string::npos : cut - start)));
        if (cut == std::string::npos) break;
        start = cut + 1;
    }
    // Guarantees that parts[0] to parts[4] exist, as a name may stop after any component: "Doe"
    // alone fills only the first.
    parts.resize(std::max<std::size_t>(parts.size(), 5));
    const std::string& family = parts[0];
    // "Doe^Jane^Q^Dr^Jr" collects "Dr Jane Q" here and comes out as "Doe, Dr Jane Q, Jr".
    std::string given;
    for (const std::string* p : {&parts[3], &parts[1], &parts[2]}) {  // prefix, given, middle
        if (p->empty()) continue;
        if (!given.empty()) given += ' ';
        given += *p;
    }
    std::string out = family;
    // The test for an empty result avoids a leading comma when the family name is missing.
    if (!given.empty()) out = out.empty() ? given : out + ", " + given;
    if (!parts[4].empty()) out = out.empty() ? parts[4] : out + ", " + parts[4];
    return out;
}

namespace {
// The lead byte tells how many continuation bytes follow. Bytes 80 to C1 and F5 to FF cannot start
// a character, so they fail at once.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        int n;
        if (c < 0x80) n = 0;
        else if (c >= 0xC2 && c <= 0xDF) n = 1;
        else if (c >= 0xE0 && c <= 0xEF) n = 2;
        else if (c >= 0xF0 && c <= 0xF4) n = 3;
        else return false;
        // The lead byte and its n followers must all be present: E2 82 at the end of the text
        // leaves 2 bytes where 3 are needed. This also keeps the reads below inside the text.
        if (s.size() - i <= static_cast<std::size_t>(n)) return false;
        for (int k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        if (n >= 2) {
            // No overlong forms, no surrogates, nothing above U+10FFFF.
            const auto d = static_cast<unsigned char>(s[i + 1]);
            if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
                (c == 0xF4 && d > 0x8F))
                return false;
        }
        i += static_cast<std::size_t>(n) + 1;
    }
    return true;
}
}  // namespace

std::string to_utf8(std::string_view text) {
    // Valid UTF-8 (plain ASCII included) stays as it is; anything else is read as Latin-1, the
    // most common single-byte character set in DICOM files. Control characters other than tab
    // and newline are dropped from display text.
    const bool valid = valid_utf8(text);
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 && c != '\t' && c != '\n') continue;
        // The decision holds for the whole text: one invalid sequence makes every byte from 0x80
        // up count as Latin-1.
        if (valid || c < 0x80) {
            out += ch;
        } else {
            // Writes the two-byte form of a Latin-1 character: E9 (é) becomes C3 A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// DicomFile

std::shared_ptr<DicomFile> DicomFile::open(const std::string& path) {
    auto mapped = MappedFile::open(path);
    // The span is taken before the mapping is handed over, because mapped must not be used once it
    // has been moved from.
    std::span<const std::byte> bytes(mapped->data(), mapped->size());
    auto file = from_bytes(std::move(mapped), bytes);
    // The path is kept only if offsets into the data are also offsets into the file; after
    // inflating they are not.
    if (file->_inflated.empty()) file->_source_path = path;
    return file;
}

std::shared_ptr<DicomFile> DicomFile::from_bytes(std::shared_ptr<const void> owner,
                                                 std::span<const std::byte> bytes) {
    std::shared_ptr<DicomFile> f(new DicomFile());
    // Keeps the memory behind bytes alive for as long as this object exists, as the parsed
    // elements point into it.
    f->_owner = std::move(owner);
    f->_bytes = bytes;
    f->_parse();
    return f;
}

void DicomFile::_parse() {
    const std::span<const std::byte> b = _bytes;
    std::size_t pos = 0;
    if (sniff::is_dicom_part10(b.data(), b.size())) {
        // Skips the 128-byte preamble and the four letters "DICM".
        pos = 132;
    } else {
        // No preamble: accept a bare data set that starts like one (group 0002 or 0008).
        if (b.size() < 8) throw DicomFormatError("not a DICOM file");
        if (!sniff::is_bare_dicom(b.data(), b.size())) throw DicomFormatError("not a DICOM file (no DICM marker)");
    }

    // File meta information: always explicit VR little endian (tolerating implicit elements).
    auto meta_enc = std::make_shared<Encoding>();
    _meta = std::make_shared<DicomDataSet>(meta_enc);
    // Group 0002 is measured before it is parsed, since the body behind it may use another
    // encoding and must not be reached by the parser for the meta information. Each round advances
    // by at least a header of 8 bytes, so the loop ends.
    std::size_t meta_end = pos;
    while (meta_end + 8 <= b.size() && load<uint16_t>(b.data() + meta_end, false) == 0x0002) {
        // Find where group 0002 ends by walking element headers.
        std::size_t p = meta_end + 4;
        uint32_t len;
        if (is_vr_char(b[p]) && is_vr_char(b[p + 1])) {
            const char vr[2] = {static_cast<char>(b[p]), static_cast<char>(b[p + 1])};
            if (long_header_vr(vr)) {
                // The long form takes 12 bytes: tag 4, VR 2, reserved 2, length 4. The loop
                // condition has checked only 8.
                if (meta_end + 12 > b.size()) throw DicomFormatError("the file meta information is truncated");
                len = load<uint32_t>(b.data() + p + 4, false);
                p += 8;
            } else {
                len = load<uint16_t>(b.data() + p + 2, false);
                p += 4;
            }
        } else {
            len = load<uint32_t>(b.data() + p, false);
            p += 4;
        }
        if (len == UNDEFINED || p + len > b.size())
            throw DicomFormatError("the file meta information is damaged");
        meta_end = p + len;
    }
    {
        // The span starts at byte 0, not at pos, so that positions in error messages are offsets
        // into the file.
        Parser mp(b.subspan(0, meta_end), meta_enc);
        mp.pos = pos;
        mp.read_dataset(*_meta, meta_end, false, 0, false, true, false);
    }
    pos = meta_end;
    // A missing transfer syntax becomes an empty string, which leads to the guess from the first
    // element below.
    _transfer_syntax = _meta->string(tags::TransferSyntaxUID).value_or("");
    // UIDs are padded with NUL; string() trims it.

    _encoding = std::make_shared<Encoding>();
    std::span<const std::byte> body = b;
    // The three UIDs stand for implicit little-endian, explicit big-endian and deflated explicit
    // little-endian. Any other UID, those of compressed images included, keeps the defaults of
    // Encoding.
    if (_transfer_syntax == "1.2.840.10008.1.2") {
        _encoding->explicit_vr = false;
    } else if (_transfer_syntax == "1.2.840.10008.1.2.2") {
        _encoding->big_endian = true;
    } else if (_transfer_syntax == "1.2.840.10008.1.2.1.99") {
        // The result is stored in the object because element values will point into it. Positions
        // then start again from 0 in the inflated bytes.
        _inflated = inflate_raw(b.subspan(pos));
        body = std::span<const std::byte>(_inflated.data(), _inflated.size());
        pos = 0;
    } else if (_transfer_syntax.empty()) {
        // No meta information: guess from the first element header.
        _encoding->explicit_vr = pos + 6 <= b.size() && is_vr_char(b[pos + 4]) && is_vr_char(b[pos + 5]) &&
                                 known_vr(reinterpret_cast<const char*>(b.data() + pos + 4));
    }
    // Looks at the two bytes behind the first tag, where an explicit element has its VR. The size
    // check keeps the look-ahead inside the body.
    if (_encoding->explicit_vr && pos + 6 <= body.size() && !_encoding->big_endian) {
        // Some files declare explicit VR but are written implicitly.
        const char vr[2] = {static_cast<char>(body[pos + 4]), static_cast<char>(body[pos + 5])};
        if (!known_vr(vr)) _encoding->explicit_vr = false;
    }

    _dataset = std::make_shared<DicomDataSet>(_encoding);
    Parser p(body, _encoding);
    p.pos = pos;
    // Deflated data: at most one element per stored byte, and never fewer than a large enhanced
    // object needs.
    if (!_inflated.empty()) p.elements_left = std::max<std::size_t>(MIN_ELEMENT_BUDGET, b.size() - meta_end);
    // Reading at the top level lets the parser record the pixel data location and tolerate a few
    // trailing bytes.
    p.read_dataset(*_dataset, body.size(), false, 0, true, _encoding->explicit_vr, _encoding->big_endian);
    // A file that holds nothing but pixel data is accepted, as that leaves a location instead of
    // an element.
    if (_dataset->elements().empty() && !p.pixel) throw DicomFormatError("the data set is empty");
    // Can be set only after parsing, as the character set is itself an element. Data sets already
    // built see it through the shared Encoding.
    if (auto cs = _dataset->string(tags::SpecificCharacterSet)) _encoding->specific_character_set = *cs;
    _pixel = p.pixel;
    // Deflated data: frame offsets refer to the inflated stream.
    if (!_inflated.empty()) _bytes = body;
}

}  // namespace lumenfield::dicom
