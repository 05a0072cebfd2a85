// Decoders of ND2 metadata chunks: the binary "LV" encoding and the CLxVariant XML encoding,
// both into one tree type. Input is untrusted: every length is checked against the bytes at
// hand, nesting is limited, and compressed items may not inflate beyond a fixed budget.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include <zlib.h>

#include "core/text.h"
#include "formats/nd2/nd2_file.h"
#include "formats/nd2/nd2_internal.h"

namespace lumenfield::nd2 {

// ---------------------------------------------------------------------------------------------
// Variant

const Variant* Variant::find(std::string_view child_name) const {
    // Names may repeat, and the first match in file order wins. The pointer aims into `children`,
    // so it lives only as long as that vector is left unchanged.
    for (const Variant& c : children)
        if (c.name == child_name) return &c;
    return nullptr;
}

// Descends one name per level and yields null as soon as one is missing, so callers test only the
// final result. An empty list returns the node itself.
const Variant* Variant::path(std::initializer_list<std::string_view> names) const {
    const Variant* v = this;
    for (std::string_view n : names) {
        if (!v) return nullptr;
        v = v->find(n);
    }
    return v;
}

// Gives any scalar as a finite double, or nothing for levels, byte arrays and empty nodes.
// Integers beyond 2^53 may be rounded here; integer() returns the stored value instead.
std::optional<double> Variant::number() const {
    switch (kind) {
        case Kind::boolean: return b ? 1.0 : 0.0;
        case Kind::integer: return static_cast<double>(i);
        case Kind::unsigned_integer: return static_cast<double>(u);
        case Kind::real: return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
        case Kind::text: {
            double v = 0;
            const char* first = s.data();
            const char* last = s.data() + s.size();
            while (first < last && *first == ' ') ++first;
            // Parsing stops at the first character that does not belong to the number, so "0.65
            // um" gives 0.65. Only leading spaces are skipped, and a leading '+' is refused by
            // from_chars.
            auto [p, ec] = std::from_chars(first, last, v);
            if (ec != std::errc() || p == first || !std::isfinite(v)) return std::nullopt;
            return v;
        }
        default: return std::nullopt;
    }
}

std::optional<int64_t> Variant::integer() const {
    switch (kind) {
        case Kind::boolean: return b ? 1 : 0;
        case Kind::integer: return i;
        case Kind::unsigned_integer:
            if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<int64_t>(u);
        default: {
            auto v = number();
            // The limits lie just inside the int64 range (about 9.223e18), because casting a
            // double outside that range is undefined. The cast cuts toward zero, so 2.9 becomes 2.
            // Text takes this route too.
            if (!v || *v < -9.2e18 || *v > 9.2e18) return std::nullopt;
            return static_cast<int64_t>(*v);
        }
    }
}

// Only text nodes answer. Numbers are not formatted, and byte arrays are held back although they
// share the field `s`.
std::optional<std::string> Variant::string() const {
    if (kind == Kind::text) return s;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Shared helpers

std::string utf16le_to_utf8(const std::byte* p, std::size_t units) {
    // `units` counts 16-bit units, not bytes, so the caller must have 2 * units bytes at `p`. The
    // reserve is only a first guess, as a unit can need up to three UTF-8 bytes.
    std::string out;
    out.reserve(units);
    auto unit = [p](std::size_t k) {
        return static_cast<uint32_t>(std::to_integer<uint8_t>(p[2 * k])) |
               (static_cast<uint32_t>(std::to_integer<uint8_t>(p[2 * k + 1])) << 8);
    };
    for (std::size_t k = 0; k < units; ++k) {
        uint32_t cp = unit(k);
        // A high surrogate joins with the low one after it: D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && k + 1 < units) {
            uint32_t lo = unit(k + 1);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                // The low half is consumed as well, otherwise the next pass would treat it as a
                // lone surrogate.
                ++k;
            } else {
                // Only the unpaired high surrogate is replaced by U+FFFD. The unit after it is
                // still decoded by itself in the next pass.
                cp = 0xFFFD;
            }
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // Reached by a low surrogate without a partner and by a high surrogate in the very
            // last unit.
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
    return out;
}

std::string inflate_bounded(const std::byte* src, std::size_t n, std::size_t max_out) {
    // The output size is not known beforehand, so the buffer grows as data arrives, up to
    // `max_out`. Every exit after a successful inflateInit has to call inflateEnd, or zlib's state
    // leaks.
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw Nd2Error("cannot start zlib");
    std::string out;
    std::size_t produced = 0;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(src));
    int rc = Z_OK;
    std::size_t remaining_in = n;
    while (rc != Z_STREAM_END) {
        if (zs.avail_in == 0 && remaining_in > 0) {
            // zlib counts input in a 32-bit uInt, so larger sources are handed over in steps of at
            // most 1 GiB. `next_in` needs no reset, since zlib advances it through the contiguous
            // source.
            const std::size_t step = std::min<std::size_t>(remaining_in, 1u << 30);
            zs.avail_in = static_cast<uInt>(step);
            remaining_in -= step;
        }
        if (produced == out.size()) {
            // A full buffer at the limit with the stream still open means refusal. With a limit of
            // 0 this throws before anything is inflated.
            if (out.size() >= max_out) {
                inflateEnd(&zs);
                throw Nd2Error("compressed metadata inflates beyond its size limit");
            }
            // Starts at 64 KiB and doubles (128 KiB, 256 KiB and so on), with the last step cut to
            // `max_out`.
            out.resize(std::min<std::size_t>(max_out, std::max<std::size_t>(out.size() * 2, 65536)));
        }
        const std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = static_cast<uInt>(room);
        rc = inflate(&zs, Z_NO_FLUSH);
        produced += room - zs.avail_out;
        // With no input left zlib can make no progress, and without this break a truncated stream
        // would loop forever. The check after the loop turns it into an error.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && remaining_in == 0) break;
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            inflateEnd(&zs);
            throw Nd2Error(std::string("damaged zlib data: ") + (zs.msg ? zs.msg : "error"));
        }
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) throw Nd2Error("zlib data ends early");
    // Drops the unused tail left by doubling, so size() is the true inflated length.
    out.resize(produced);
    return out;
}

// Fills a caller-owned buffer of `expected` bytes. It stops once that many are written, even if
// the stream holds more, and throws if the stream gives fewer. `what` names the data in error
// messages.
void inflate_exact(const std::byte* src, std::size_t n, std::byte* dst, std::size_t expected,
                   const std::string& what) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw Nd2Error("cannot start zlib");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(src));
    std::size_t remaining_in = n, produced = 0;
    int rc = Z_OK;
    while (produced < expected && rc != Z_STREAM_END) {
        if (zs.avail_in == 0) {
            // Input ran out before the buffer was full; the size check at the end reports how far
            // it got.
            if (remaining_in == 0) break;
            const std::size_t step = std::min<std::size_t>(remaining_in, 1u << 30);
            zs.avail_in = static_cast<uInt>(step);
            remaining_in -= step;
        }
        const std::size_t room = std::min<std::size_t>(expected - produced, 1u << 30);
        zs.next_out = reinterpret_cast<Bytef*>(dst + produced);
        zs.avail_out = static_cast<uInt>(room);
        rc = inflate(&zs, Z_NO_FLUSH);
        produced += room - zs.avail_out;
        // Z_BUF_ERROR is tolerated only when the current input step is used up, because the next
        // pass then supplies more or leaves the loop.
        if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && zs.avail_in == 0)) {
            const std::string msg = zs.msg ? zs.msg : "error";
            inflateEnd(&zs);
            throw Nd2Error(what + " holds damaged zlib data: " + msg);
        }
    }
    inflateEnd(&zs);
    if (produced < expected)
        throw Nd2Error(what + " is shorter than the image attributes promise (" + std::to_string(produced) +
                       " of " + std::to_string(expected) + " bytes)");
}

// ---------------------------------------------------------------------------------------------
// LV

namespace {

// Bounds the recursion of both the LV and the XML parser, and with it their stack use. Depth
// starts at 0, so 64 is still accepted and 65 throws.
constexpr int MAX_DEPTH = 64;
// 64 MiB, shared by all compressed items of one chunk and not granted to each anew.
constexpr std::size_t MAX_INFLATED_METADATA = std::size_t{64} << 20;
// Far more items than any real metadata chunk holds; keeps a hostile chunk from costing gigabytes.
constexpr std::size_t MAX_ITEMS = std::size_t{1} << 21;

// These values are the type bytes as stored in the file, so they must not be renumbered. None is
// 0, which lets a run of zeros be told apart from an item.
enum LvType : uint8_t {
    LV_BOOL = 1, LV_INT32 = 2, LV_UINT32 = 3, LV_INT64 = 4, LV_UINT64 = 5, LV_DOUBLE = 6,
    LV_VOIDPTR = 7, LV_STRING = 8, LV_BYTES = 9, LV_DEPRECATED = 10, LV_LEVEL = 11,
    LV_COMPRESSED = 76,
};

// Recursive reader for one chunk. The budget and item count live in the object, so they add up
// over all nesting levels; use a new parser per chunk. Throughout, `pos` must not pass `end`,
// because `end - pos` is unsigned and would wrap to a huge value.
class LvParser {
public:
    explicit LvParser(std::size_t budget) : _budget(budget) {}

    // Items of [pos, end) until the region is used up (count < 0) or `count` items were read.
    void items(const std::byte* data, std::size_t& pos, std::size_t end, int64_t count,
               std::vector<Variant>& out, int depth) {
        if (depth > MAX_DEPTH) throw Nd2Error("LV metadata is nested too deeply");
        int64_t done = 0;
        while (count < 0 ? pos < end : done < count) {
            // Tested only where no count is given, since padding cannot otherwise be told from
            // items. For a real item the scan ends at its nonzero type byte, so repeating it per
            // item costs little.
            if (count < 0 && all_zero(data + pos, end - pos)) {
                pos = end;  // trailing padding
                break;
            }
            if (end - pos < 2) throw Nd2Error("LV item runs past the end of its data");
            // Kept because a level's stored length is measured from its type byte, not from the
            // current position.
            const std::size_t start = pos;
            const uint8_t type = u8(data, pos);
            const uint8_t name_units = u8(data, pos);
            if (type == LV_COMPRESSED) {
                // The rest of the region is one zlib stream holding more items.
                if (end - pos < 10) throw Nd2Error("compressed LV item is truncated");
                pos += 10;
                // The inflated items go into the same `out`, so the compressed wrapper leaves no
                // node of its own in the tree. Going one level deeper per wrapper makes the
                // nesting limit hold for streams within streams.
                std::string raw = inflate_bounded(data + pos, end - pos, _budget);
                // If the first stream inflates to 40 MiB, later or nested ones have 24 MiB left
                // between them.
                _budget -= std::min(_budget, raw.size());
                std::size_t p = 0;
                items(reinterpret_cast<const std::byte*>(raw.data()), p, raw.size(), -1, out, depth + 1);
                // The stream takes up the whole rest of the region, so reading ends here, even if
                // `count` has not been reached.
                pos = end;
                return;
            }
            // The name length is in UTF-16 units, hence the doubling: at most 255 units, or 510
            // bytes. Terminating NULs counted in it are stripped below, so that find() can match
            // plain names.
            if (static_cast<std::size_t>(name_units) * 2 > end - pos)
                throw Nd2Error("LV item name runs past the end of its data");
            if (++_items > MAX_ITEMS) throw Nd2Error("LV metadata holds too many items");
            Variant v;
            v.name = utf16le_to_utf8(data + pos, name_units);
            while (!v.name.empty() && v.name.back() == '\0') v.name.pop_back();
            pos += static_cast<std::size_t>(name_units) * 2;
            switch (type) {
                case LV_BOOL:
                    need(pos, end, 1);
                    v.kind = Variant::Kind::boolean;
                    // u8() already moves `pos`, which is why this case, unlike its neighbours, has
                    // no `pos +=`.
                    v.b = u8(data, pos) != 0;
                    break;
                case LV_INT32:
                    need(pos, end, 4);
                    v.kind = Variant::Kind::integer;
                    // The cast to int32_t comes first so that the sign is kept: FFFFFFFF becomes
                    // -1 here, but 4294967295 in the unsigned case below.
                    v.i = static_cast<int32_t>(le32(data + pos));
                    pos += 4;
                    break;
                case LV_UINT32:
                    need(pos, end, 4);
                    v.kind = Variant::Kind::unsigned_integer;
                    v.u = le32(data + pos);
                    pos += 4;
                    break;
                case LV_INT64:
                    need(pos, end, 8);
                    v.kind = Variant::Kind::integer;
                    v.i = static_cast<int64_t>(le64(data + pos));
                    pos += 8;
                    break;
                case LV_UINT64:
                    need(pos, end, 8);
                    v.kind = Variant::Kind::unsigned_integer;
                    v.u = le64(data + pos);
                    pos += 8;
                    break;
                case LV_DOUBLE: {
                    need(pos, end, 8);
                    v.kind = Variant::Kind::real;
                    uint64_t bits = le64(data + pos);
                    // Copies the bit pattern instead of converting the value; le64 has already
                    // dealt with the byte order.
                    std::memcpy(&v.d, &bits, 8);
                    pos += 8;
                    break;
                }
                // A pointer has no meaning outside the writing process, so its value is skipped.
                // The named node stays, without a value, and still counts toward the level's item
                // count.
                case LV_VOIDPTR:
                    need(pos, end, 8);
                    pos += 8;
                    v.kind = Variant::Kind::none;
                    break;
                case LV_STRING: {
                    std::size_t q = pos;
                    while (true) {
                        if (end - q < 2) throw Nd2Error("LV text has no terminator");
                        // The search moves in whole units. In 41 00 00 00 ('A' and the
                        // terminator), bytes 1 and 2 are both zero but belong to different units,
                        // so a bytewise search would stop too early.
                        if (data[q] == std::byte{0} && data[q + 1] == std::byte{0}) break;
                        q += 2;
                    }
                    v.kind = Variant::Kind::text;
                    v.s = utf16le_to_utf8(data + pos, (q - pos) / 2);
                    pos = q + 2;
                    break;
                }
                case LV_BYTES: {
                    need(pos, end, 8);
                    const uint64_t n = le64(data + pos);
                    pos += 8;
                    // Compared as 64-bit values before narrowing to size_t, so an oversized length
                    // cannot be cut down into one that seems to fit.
                    if (n > end - pos) throw Nd2Error("LV byte array is longer than its data");
                    v.kind = Variant::Kind::bytes;
                    v.s.assign(reinterpret_cast<const char*>(data + pos), static_cast<std::size_t>(n));
                    pos += static_cast<std::size_t>(n);
                    break;
                }
                // After the name come a 4-byte child count and an 8-byte length. For a name of 2
                // units the header is 2 + 4 + 12 = 18 bytes, so a level of length 18 has no
                // children.
                case LV_LEVEL: {
                    need(pos, end, 12);
                    const uint32_t n = le32(data + pos);
                    const uint64_t length = le64(data + pos + 4);
                    pos += 12;
                    // The length counts from this item's type byte to the end of its last child.
                    const std::size_t header = pos - start;
                    // The lower bound keeps `region_end` from falling before `pos`; the upper
                    // bound keeps it within the enclosing region.
                    if (length < header || length > end - start)
                        throw Nd2Error("LV level '" + v.name + "' claims a length outside its data");
                    const std::size_t region_end = start + static_cast<std::size_t>(length);
                    // An item takes at least 2 bytes, its type and its name length. With 100 bytes
                    // left, a count above 50 is refused before any child is parsed.
                    if (n > (region_end - pos) / 2)
                        throw Nd2Error("LV level '" + v.name + "' claims more items than fit in it");
                    v.kind = Variant::Kind::level;
                    items(data, pos, region_end, n, v.children, depth + 1);
                    if (pos > region_end) throw Nd2Error("LV level '" + v.name + "' overruns its length");
                    // A table of one 8-byte offset per child follows; it is not needed.
                    const std::size_t table = static_cast<std::size_t>(n) * 8;
                    // Three children mean 24 bytes of offsets to step over. If the table is cut
                    // short, `pos` stops at `end`, which preserves `pos <= end`. Bytes between the
                    // last child and `region_end` are skipped too.
                    pos = table > end - region_end ? end : region_end + table;
                    break;
                }
                case LV_DEPRECATED:
                    throw Nd2Error("LV metadata uses a deprecated item type");
                default:
                    // An unknown type cannot be skipped, because its size is unknown and the start
                    // of the next item with it.
                    throw Nd2Error("LV metadata has an unknown item type " + std::to_string(type));
            }
            out.push_back(std::move(v));
            ++done;
        }
    }

private:
    static bool all_zero(const std::byte* p, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k)
            if (p[k] != std::byte{0}) return false;
        return true;
    }
    // Reads and advances without a bounds check, so the caller must have checked the remaining
    // length first.
    static uint8_t u8(const std::byte* d, std::size_t& pos) { return std::to_integer<uint8_t>(d[pos++]); }
    static void need(std::size_t pos, std::size_t end, std::size_t n) {
        // Compares with what remains instead of computing `pos + n`, which could overflow.
        if (end - pos < n) throw Nd2Error("LV value runs past the end of its data");
    }

    std::size_t _budget;
    std::size_t _items = 0;
};

}  // namespace

// Returns an unnamed level whose children are the top-level items. Empty or all-zero data gives a
// level without children; malformed data throws Nd2Error.
Variant parse_lv(std::span<const std::byte> data) {
    Variant root;
    root.kind = Variant::Kind::level;
    LvParser parser(MAX_INFLATED_METADATA);
    std::size_t pos = 0;
    parser.items(data.data(), pos, data.size(), -1, root.children, 0);
    return root;
}

// ---------------------------------------------------------------------------------------------
// XML

namespace {

struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<XmlElement> children;

    // Null means the attribute is absent, which differs from present but empty. With repeated keys
    // the first one counts.
    const std::string* attribute(std::string_view key) const {
        for (const auto& [k, v] : attributes)
            if (k == key) return &v;
        return nullptr;
    }
};

// A forgiving reader for the small XML dialect of CLxVariant documents: elements, attributes,
// text (ignored), comments, processing instructions, CDATA and a DOCTYPE. A truncated document
// is closed where it ends, as old files are sometimes cut short.
class XmlReader {
public:
    // Holds only a view, so the text must outlive the reader. The elements it produces own copies
    // of their strings.
    explicit XmlReader(std::string_view text) : _t(text) {}

    // Collects the top-level elements under a pseudo element. An end tag at this level also ends
    // the reading, and whatever follows it is ignored.
    XmlElement document() {
        XmlElement root;
        root.name = "#document";
        content(root, 0);
        return root;
    }

private:
    bool starts(std::string_view s) const { return _t.substr(_p, s.size()) == s; }
    // Moves behind the next `s`, or to the end of the text if there is none. `_p` thus stays
    // within the text, which substr() in starts() requires.
    void skip_past(std::string_view s) {
        std::size_t q = _t.find(s, _p);
        _p = q == std::string_view::npos ? _t.size() : q + s.size();
    }
    static bool name_char(char c) {
        // Bytes from 0x80 up count as name characters, so UTF-8 names are not split. The unsigned
        // casts matter because isalnum is undefined for negative values.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
               c == ':' || static_cast<unsigned char>(c) >= 0x80;
    }
    void skip_space() {
        while (_p < _t.size() && std::isspace(static_cast<unsigned char>(_t[_p]))) ++_p;
    }
    std::string read_name() {
        // May return an empty name without moving, so callers must themselves step over the
        // character that stopped it.
        std::size_t s = _p;
        while (_p < _t.size() && name_char(_t[_p])) ++_p;
        return std::string(_t.substr(s, _p - s));
    }

    // Children of `parent` until its end tag (or the end of the text).
    void content(XmlElement& parent, int depth) {
        if (depth > MAX_DEPTH) throw Nd2Error("XML metadata is nested too deeply");
        while (_p < _t.size()) {
            if (_t[_p] != '<') {
                std::size_t q = _t.find('<', _p);
                _p = q == std::string_view::npos ? _t.size() : q;
                continue;
            }
            // Comments and CDATA must be tested before the general "<!", which would end at the
            // first '>' inside them.
            if (starts("<!--")) { skip_past("-->"); continue; }
            if (starts("<![CDATA[")) { skip_past("]]>"); continue; }
            if (starts("<?") ) { skip_past("?>"); continue; }
            if (starts("<!")) { skip_past(">"); continue; }
            if (starts("</")) {
                skip_past(">");
                return;  // the end tag of `parent` (names are not matched: be forgiving)
            }
            ++_p;
            XmlElement e;
            e.name = read_name();
            if (e.name.empty()) continue;  // a stray '<'
            if (++_elements > MAX_ITEMS) throw Nd2Error("XML metadata holds too many elements");
            bool closed = false;
            while (_p < _t.size()) {
                skip_space();
                if (_p >= _t.size()) break;
                if (_t[_p] == '/') {
                    // A slash outside a value marks the element as having no content, so no end
                    // tag is expected for it. Unquoted values end at a slash for the same reason.
                    closed = true;
                    skip_past(">");
                    break;
                }
                if (_t[_p] == '>') {
                    ++_p;
                    break;
                }
                std::string key = read_name();
                if (key.empty()) {
                    // Skips a character that cannot start a name; without this step the loop would
                    // never advance.
                    ++_p;
                    continue;
                }
                skip_space();
                std::string value;
                if (_p < _t.size() && _t[_p] == '=') {
                    ++_p;
                    skip_space();
                    if (_p < _t.size() && (_t[_p] == '"' || _t[_p] == '\'')) {
                        const char quote = _t[_p++];
                        std::size_t q = _t.find(quote, _p);
                        // If the closing quote is missing, the value runs to the end of the text.
                        // The min() below then keeps `_p` from passing it.
                        if (q == std::string_view::npos) q = _t.size();
                        value = decode_entities(_t.substr(_p, q - _p));
                        _p = std::min(q + 1, _t.size());
                    } else {
                        std::size_t s = _p;
                        while (_p < _t.size() && !std::isspace(static_cast<unsigned char>(_t[_p])) &&
                               _t[_p] != '>' && _t[_p] != '/')
                            ++_p;
                        value = decode_entities(_t.substr(s, _p - s));
                    }
                }
                // An attribute without '=' is kept with an empty value.
                e.attributes.emplace_back(std::move(key), std::move(value));
            }
            // In a document cut off inside a tag, content() returns at once and the element is
            // still added with the attributes read so far.
            if (!closed) content(e, depth + 1);
            parent.children.push_back(std::move(e));
        }
    }

    static std::string decode_entities(std::string_view s) {
        std::string out;
        out.reserve(s.size());
        for (std::size_t k = 0; k < s.size(); ++k) {
            if (s[k] != '&') {
                out += s[k];
                continue;
            }
            std::size_t semi = s.find(';', k);
            // An '&' without a ';' at most 10 characters further on is taken literally. The
            // longest regular hex reference, "&#x10FFFF;", has its ';' at distance 9 and still
            // fits.
            if (semi == std::string_view::npos || semi - k > 10) {
                out += s[k];
                continue;
            }
            std::string_view ent = s.substr(k + 1, semi - k - 1);
            if (ent == "amp") out += '&';
            else if (ent == "lt") out += '<';
            else if (ent == "gt") out += '>';
            else if (ent == "quot") out += '"';
            else if (ent == "apos") out += '\'';
            else if (!ent.empty() && ent[0] == '#') {
                uint32_t cp = 0;
                const bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
                std::string_view digits = ent.substr(hex ? 2 : 1);
                auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
                // Garbage, overflow, surrogates and values beyond Unicode become U+FFFD, while
                // "&#xB5;" gives U+00B5. append_utf8 therefore receives only valid code points
                // from here.
                if (ec != std::errc() || p != digits.data() + digits.size() || cp > 0x10FFFF ||
                    (cp >= 0xD800 && cp <= 0xDFFF))
                    cp = 0xFFFD;
                append_utf8(out, cp);
            } else {
                // Unknown entities are copied unchanged, including '&' and ';'.
                out.append(s.substr(k, semi - k + 1));
            }
            k = semi;
        }
        return out;
    }

    std::string_view _t;
    std::size_t _p = 0;
    std::size_t _elements = 0;
};

std::string base64_decode(std::string_view s) {
    // Characters outside the alphabet, such as line breaks and '=', are skipped, and leftover bits
    // are dropped. "TWE=" brings 18 bits, giving the two bytes "Ma" with 2 bits unused. Old bits
    // shifted out of `acc` do no harm, since only the newest are read.
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Converts an element and its subtree, with `runtype` choosing the kind. Recursion is bounded
// because the reader has already limited the nesting.
Variant to_variant(const XmlElement& e) {
    Variant v;
    v.name = e.name;
    const std::string* runtype = e.attribute("runtype");
    const std::string* value = e.attribute("value");
    const std::string rt = runtype ? *runtype : std::string();
    auto parse_int = [&](bool is_unsigned) {
        const std::string& t = value ? *value : std::string();
        // An unsigned value that fails to parse is tried as signed, so "-1" becomes the integer
        // -1. If that fails too, the original text is kept instead of a made-up 0.
        if (is_unsigned) {
            uint64_t u = 0;
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), u);
            if (ec == std::errc()) {
                v.kind = Variant::Kind::unsigned_integer;
                v.u = u;
                return;
            }
        }
        int64_t i = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
        if (ec == std::errc()) {
            v.kind = Variant::Kind::integer;
            v.i = i;
        } else {
            v.kind = Variant::Kind::text;
            v.s = t;
        }
    };
    if (rt == "bool") {
        v.kind = Variant::Kind::boolean;
        v.b = value && (*value == "true" || *value == "1" || *value == "TRUE" || *value == "True");
    } else if (rt == "lx_int32" || rt == "lx_int64") {
        parse_int(false);
    } else if (rt == "lx_uint32" || rt == "lx_uint64") {
        parse_int(true);
    } else if (rt == "double" || rt == "float") {
        Variant t;
        t.kind = Variant::Kind::text;
        t.s = value ? *value : std::string();
        // Uses number() so that text and real values follow the same parsing rules. What it
        // refuses, such as "inf", stays available as text.
        if (auto d = t.number()) {
            v.kind = Variant::Kind::real;
            v.d = *d;
        } else {
            v.kind = Variant::Kind::text;
            v.s = t.s;
        }
    } else if (rt == "CLxStringW" || rt == "unknown") {
        v.kind = Variant::Kind::text;
        v.s = value ? *value : std::string();
    } else if (rt == "CLxByteArray") {
        v.kind = Variant::Kind::bytes;
        v.s = base64_decode(value ? *value : std::string());
    } else if (!runtype && e.children.empty() && value) {
        v.kind = Variant::Kind::text;
        v.s = *value;
    } else {
        // Any other runtype, or none, makes a level, and a `value` attribute on such an element is
        // not carried over.
        v.kind = Variant::Kind::level;
        v.children.reserve(e.children.size());
        for (const XmlElement& c : e.children) v.children.push_back(to_variant(c));
    }
    return v;
}

}  // namespace

Variant parse_variant_xml(std::span<const std::byte> data) {
    std::string text;
    const auto* b = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        text = utf16le_to_utf8(data.data() + 2, (n - 2) / 2);
    } else if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
        std::string swapped(n - 2, '\0');
        // Swaps each byte pair after the byte-order mark, so that the little-endian decoder can be
        // reused. `k + 3` stays below `n`, and an odd last byte is dropped by the division below.
        for (std::size_t k = 0; k + 1 < n - 2; k += 2) {
            swapped[k] = static_cast<char>(b[k + 3]);
            swapped[k + 1] = static_cast<char>(b[k + 2]);
        }
        text = utf16le_to_utf8(reinterpret_cast<const std::byte*>(swapped.data()), swapped.size() / 2);
    } else if (n >= 2 && b[0] == '<' && b[1] == 0) {
        // '<' followed by a zero byte is UTF-16LE without a byte-order mark, so nothing is skipped
        // here.
        text = utf16le_to_utf8(data.data(), n / 2);
    } else {
        std::size_t skip = (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) ? 3 : 0;
        text.assign(reinterpret_cast<const char*>(b + skip), n - skip);
    }
    // Writers pad with NULs; nothing after the first one is part of the document.
    if (auto z = text.find('\0'); z != std::string::npos) text.resize(z);

    XmlElement doc = XmlReader(text).document();
    const XmlElement* top = nullptr;
    for (const XmlElement& c : doc.children) {
        // The first element is the root and later ones are ignored. An XML declaration cannot take
        // its place, because the reader skips it.
        if (!top) top = &c;
    }
    Variant root;
    root.kind = Variant::Kind::level;
    if (!top) throw Nd2Error("XML metadata has no root element");
    // The root element's own name and attributes are dropped, so the result has the same shape as
    // that of parse_lv: an unnamed level holding the items.
    for (const XmlElement& c : top->children) root.children.push_back(to_variant(c));
    return root;
}

Variant parse_metadata_chunk(std::span<const std::byte> data) {
    std::size_t k = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(data.data());
    if (data.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) k = 3;
    // The first byte decides. '<' (60), 0xFF and 0xFE are not LV item types, so XML cannot be
    // mistaken for LV data. Empty input goes to parse_lv and gives an empty level.
    const bool xml = (data.size() > k && b[k] == '<') ||
                     (data.size() >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF)));
    return xml ? parse_variant_xml(data) : parse_lv(data);
}

}  // namespace lumenfield::nd2
