/*
 * Opens an ND2 microscopy file through a memory map, finds its named chunks and turns them into an
 * axis layout, pixel arrays and metadata. The constructor checks the header and fills the tables
 * of chunk and frame offsets, from the map at the end of the file or, if that is unusable, by
 * walking the chunks. The rest is parsed on first use: the layout draws on the image attributes,
 * the picture metadata and the experiment tree, and pixel reads need the layout for frame numbers
 * and strides. Results are kept in members, so even getters change the object's state on their
 * first call.
 */
#include "formats/nd2/nd2_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "formats/nd2/nd2_internal.h"

namespace lumenfield {

using nd2::Variant;
using nd2::le32;
using nd2::le64;

namespace {

constexpr uint32_t CHUNK_MAGIC = 0x0ABECEDA;
// A chunk header is 4 bytes of magic, 4 of name length and 8 of data length; the name and then the
// data follow it directly.
constexpr std::size_t CHUNK_HEADER = 16;
// The file opens with a chunk of this name: 16 header bytes, 32 name bytes and 64 bytes of version
// text, 112 in all. That sum is the smallest size _read_header() accepts and the place where
// _scan_chunks() starts.
constexpr std::string_view FILE_SIGNATURE = "ND2 FILE SIGNATURE CHUNK NAME01!";
constexpr std::string_view MAP_SIGNATURE = "ND2 CHUNK MAP SIGNATURE 0000001!";
constexpr std::string_view FILEMAP_NAME = "ND2 FILEMAP SIGNATURE NAME 0001!";
constexpr std::string_view FRAME_PREFIX = "ImageDataSeq|";
// Limits how far the search for the '!' that ends a name may run, so a damaged entry is not read
// as one huge name.
constexpr std::size_t MAX_CHUNK_NAME = 4096;
// visit_experiment() recurses once per tree level; this cap turns a maliciously or accidentally
// deep tree into an Nd2Error instead of a stack overflow.
constexpr int MAX_EXPERIMENT_DEPTH = 32;

// Loop types of the experiment tree.
enum LoopType {
    // The values are the numbers stored in a node's eType. A node without eType counts as
    // LOOP_NONE, which adds no loop but still has its children walked.
    LOOP_NONE = 0, LOOP_TIME = 1, LOOP_XY = 2, LOOP_XY_DISCRETE = 3, LOOP_Z = 4, LOOP_POLAR = 5,
    LOOP_SPECTRAL = 6, LOOP_CUSTOM = 7, LOOP_NE_TIME = 8, LOOP_MANUAL_TIME = 9, LOOP_Z_ACCURATE = 10,
};

// The names returned here are also compared as strings by loop_axis(), visit_experiment() and
// voxel_size(), so a changed spelling has to be changed there as well.
const char* loop_type_name(int64_t type) {
    switch (type) {
        case LOOP_TIME: return "TimeLoop";
        case LOOP_XY: return "XYPosLoop";
        case LOOP_XY_DISCRETE: return "XYDiscrLoop";
        case LOOP_Z: return "ZStackLoop";
        case LOOP_POLAR: return "PolarLoop";
        case LOOP_SPECTRAL: return "SpectLoop";
        case LOOP_CUSTOM: return "CustomLoop";
        case LOOP_NE_TIME: return "NETimeLoop";
        case LOOP_MANUAL_TIME: return "ManTimeLoop";
        case LOOP_Z_ACCURATE: return "ZStackLoopAccurate";
        default: return "Unknown";
    }
}

// Both time loops share the T axis, so one nested directly in the other is merged by
// _ensure_layout(). Of the types visit_experiment() records, only CustomLoop falls through to 'U'.
char loop_axis(const std::string& type) {
    if (type == "TimeLoop" || type == "NETimeLoop") return 'T';
    if (type == "XYPosLoop") return 'P';
    if (type == "ZStackLoop") return 'Z';
    return 'U';
}

// Modality bits of a picture plane, in the order they are listed.
struct ModalityBit {
    uint64_t bit;
    const char* name;
};
// metadata() lists the flags in this table's order, which is not numeric: "RCM" (0x40) comes after
// "iSIM" (0x8000). Reordering rows changes the order callers see.
constexpr ModalityBit MODALITY_BITS[] = {
    {0x1, "fluorescence"}, {0x2, "brightfield"}, {0x10, "phaseContrast"}, {0x20, "diContrast"},
    {0x100, "camera"}, {0x200, "laserScanConfocal"}, {0x400, "spinningDiskConfocal"},
    {0x800, "sweptFieldConfocalSlit"}, {0x1000, "sweptFieldConfocalPinhole"}, {0x2000, "dsdConfocal"},
    {0x4000, "SIM"}, {0x8000, "iSIM"}, {0x40, "RCM"}, {0x80, "VCS"}, {0x40000000, "sora"},
    {0x40000, "liveSR"}, {0x10000, "multiphoton"}, {0x20000, "TIRF"}, {0x100000, "pmt"},
    {0x200000, "spectral"}, {0x400000, "vaasIF"}, {0x800000, "vaasNF"}, {0x1000000, "transmitDetector"},
    {0x2000000, "nonDescannedDetector"}, {0x4000000, "virtualFilter"}, {0x8000000, "gaasp"},
    {0x10000000, "remainder"}, {0x20000000, "aux"},
};

// Older files name one modality instead of a mask.
uint64_t modality_mask_of(int64_t modality) {
    // The result uses the bits of MODALITY_BITS, so both kinds of file go through the same naming
    // step. For example, modality 0 gives 0x101, which is listed as "fluorescence" and "camera".
    // An unknown value gives 0, and metadata() then picks a default name.
    switch (modality) {
        case 0: return 0x1 | 0x100;
        case 1: return 0x2 | 0x100;
        case 2: return 0x1 | 0x200;
        case 3: return 0x1 | 0x400;
        case 4: return 0x1 | 0x800;
        case 5: return 0x1 | 0x10000 | 0x200;
        case 6: return 0x2 | 0x10;
        case 7: return 0x2 | 0x20;
        case 8: return 0x1 | 0x200000 | 0x200;
        case 9: return 0x1 | 0x800000 | 0x200;
        case 10: return 0x1 | 0x400000 | 0x200;
        case 11: return 0x1 | 0x800000 | 0x200;
        case 12: return 0x2000;
        default: return 0;
    }
}

// The position is the item number: "TextInfoItem_5" holds the entry at index 5, "description".
// Inserting or moving a name would relabel the items after it.
constexpr const char* TEXT_INFO_NAMES[] = {
    "imageId", "type", "group", "sampleId", "author", "description", "capturing", "sampling",
    "location", "date", "conclusion", "info1", "info2", "optics", "appVersion",
};

// Descends through levels that only wrap one other level (the root of a chunk, "SLx..." wrappers,
// "<variant><no_name>" in XML).
const Variant* unwrap(const Variant* v) {
    while (v && v->is_level() && v->children.size() == 1 && v->children[0].is_level()) v = &v->children[0];
    // Null passes through as null. The descent stops at the first level that has several children,
    // no children, or a single child that is not a level, so a level with one plain value is kept
    // as it is.
    return v;
}

// Reads a number that only makes sense above zero, such as a magnification or a calibration. Null,
// non-numeric, zero and negative values all become "absent", which lets callers try their next
// source.
std::optional<double> positive(const Variant* v) {
    if (!v) return std::nullopt;
    auto d = v->number();
    // Written as a negated comparison so that NaN, for which every comparison is false, is
    // rejected too.
    if (!d || !(*d > 0)) return std::nullopt;
    return d;
}

std::optional<std::string> nonempty_text(const Variant* v) {
    if (!v || v->kind != Variant::Kind::text || v->s.empty()) return std::nullopt;
    return v->s;
}

// Per-item flags stored as a byte array or as a list of booleans.
std::vector<bool> flags_of(const Variant* v) {
    // Null or another kind of value gives an empty list, and the callers take that to mean that no
    // flags were recorded, not that every item is invalid. Within a list, an entry that is not a
    // number counts as false.
    std::vector<bool> out;
    if (!v) return out;
    if (v->kind == Variant::Kind::bytes) {
        for (char c : v->s) out.push_back(c != 0);
    } else if (v->is_level()) {
        for (const Variant& c : v->children) {
            auto n = c.number();
            out.push_back(n && *n != 0);
        }
    }
    return out;
}

// Multiplies sizes taken from the file without overflowing. The bound is tested by division before
// the product is formed: with a = 3 and limit = 10, 10 / 3 is 3, so b = 4 is refused while b = 3
// gives 9.
int64_t checked_mul(int64_t a, int64_t b, int64_t limit, const char* what) {
    if (a < 0 || b < 0) throw Nd2Error(std::string(what) + " is negative");
    if (a != 0 && b > limit / a) throw Nd2Error(std::string(what) + " is too large");
    return a * b;
}

// Wavelength of a spectrum: the point with the highest transmission value.
std::optional<double> spectrum_peak(const Variant* spectrum) {
    if (!spectrum) return std::nullopt;
    // A point without dTValue counts as 0, and the strict comparison below keeps the first of
    // equal peaks. The wavelength may be stored as dWavelength or uiWavelength; the first of the
    // two that is positive is used.
    const Variant* points = spectrum->find("pPoint");
    if (!points || !points->is_level() || points->children.empty()) return std::nullopt;
    const Variant* best = nullptr;
    double best_t = -std::numeric_limits<double>::infinity();
    for (const Variant& p : points->children) {
        const double t = p.find("dTValue") ? p.find("dTValue")->number().value_or(0.0) : 0.0;
        if (!best || t > best_t) {
            best = &p;
            best_t = t;
        }
    }
    auto w = positive(best->find("dWavelength"));
    if (!w) w = positive(best->find("uiWavelength"));
    return w;
}

std::optional<double> magnification_from_text(const std::string& text) {
    // "Plan Apo 20x" -> 20; the number right before an 'x' or 'X'.
    for (std::size_t k = 1; k < text.size(); ++k) {
        // The scan walks back from each 'x' over digits and dots. In "Plan Apo 20x" the 'x' at 11
        // gives the range 9 to 11, "20". The 'x' of a word such as "Apex" has no digits before it
        // and is skipped.
        if (text[k] != 'x' && text[k] != 'X') continue;
        std::size_t e = k;
        std::size_t s = e;
        while (s > 0 && (std::isdigit(static_cast<unsigned char>(text[s - 1])) || text[s - 1] == '.')) --s;
        if (s == e) continue;
        // A run of dots alone reaches std::stod and throws; the search then goes on to the next
        // 'x'.
        try {
            double v = std::stod(text.substr(s, e - s));
            if (v > 0) return v;
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

// A heap block for `bytes`, or an Nd2Error when the machine cannot provide it.
std::shared_ptr<std::byte[]> allocate(std::size_t bytes, const std::string& what) {
    try {
        // At least one byte is requested, so the pointer is never null even for size 0. The bytes
        // are not initialised: each caller has to clear, inflate or copy into the whole block
        // before handing it out.
        return std::shared_ptr<std::byte[]>(new std::byte[std::max<std::size_t>(bytes, 1)]);
    } catch (const std::bad_alloc&) {
        throw Nd2Error("not enough memory for " + what + " (" + std::to_string(bytes) + " bytes)");
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opening

Nd2File::Nd2File(const std::string& path) : _path(path) {
    // Mapping errors are rethrown as Nd2Error so that callers have a single exception type to
    // handle for a file that does not open.
    try {
        _map = MappedFile::open(path);
    } catch (const std::exception& e) {
        throw Nd2Error(e.what());
    }
    // The header comes first because it guarantees at least 112 bytes, which the size arithmetic
    // in _scan_chunks() relies on.
    _read_header();
    std::string why;
    if (!_read_chunk_map(why)) {
        // A map that fails partway has already added entries, so both tables are emptied before
        // the scan; otherwise stale offsets would mix with the scanned ones. If the scan finds no
        // image attributes either, the original reason for rejecting the map is what the user gets
        // to see.
        _chunks.clear();
        _frames.clear();
        _scan_chunks();
        if (!has_chunk("ImageAttributesLV!") && !has_chunk("ImageAttributes!"))
            throw Nd2Error("cannot read the chunk map: " + why);
    }
}

Nd2File::~Nd2File() = default;

// Drops this object's hold on the mapping and its cached frame. Uncompressed frames handed out
// earlier share ownership of the mapping, so they stay readable. Layout and metadata already
// parsed live in members and remain available, while new reads from the file's bytes throw.
void Nd2File::close() {
    _map.reset();
    _cached_frame = NdArray();
    _cached_seq = -1;
}

// Using the file after close() ends here, or in _file_size(), with an Nd2Error instead of a null
// dereference.
const std::byte* Nd2File::_base() const {
    if (!_map) throw Nd2Error("the ND2 file is closed");
    return _map->data();
}

std::size_t Nd2File::_file_size() const {
    if (!_map) throw Nd2Error("the ND2 file is closed");
    return _map->size();
}

void Nd2File::_read_header() {
    const std::size_t size = _file_size();
    const std::byte* b = size ? _base() : nullptr;
    // The size is tested before the first eight bytes are compared, since an empty file has no
    // base pointer at all.
    if (size < 8) throw Nd2Error("the file is too small to be an ND2 file");
    static constexpr unsigned char JP2[8] = {0x00, 0x00, 0x00, 0x0C, 'j', 'P', ' ', ' '};
    if (std::memcmp(b, JP2, 8) == 0)
        throw Nd2Error("legacy ND2 files (JPEG 2000 based, written by very old NIS-Elements) are not supported");
    // This test follows the JPEG 2000 one so that an old file gets a message naming its format
    // rather than "wrong signature".
    if (le32(b) != CHUNK_MAGIC) throw Nd2Error("not an ND2 file (wrong signature)");
    // The first chunk has fixed lengths, 32 bytes of name and 64 of data, so the version text
    // starts at 16 + 32 = 48 and ends within the 112 bytes checked here.
    if (size < 112 || le32(b + 4) != 32 || le64(b + 8) != 64 ||
        std::memcmp(b + 16, FILE_SIGNATURE.data(), FILE_SIGNATURE.size()) != 0)
        throw Nd2Error("the ND2 file header is damaged");
    const char* v = reinterpret_cast<const char*>(b + 48);
    // The text need not be zero-terminated, so the length is bounded by its 64-byte field.
    _version.assign(v, strnlen(v, 64));
    // The major version is the single digit at index 3: "Ver3.0" gives 3. If there is no digit
    // there, the major version is 0, which is not rejected.
    _major = _version.size() > 3 && std::isdigit(static_cast<unsigned char>(_version[3])) ? _version[3] - '0' : 0;
    if (_major == 1) throw Nd2Error("ND2 files of version 1 are not supported");
}

// Returns false with a reason in `why` when the map is missing, damaged or cut short, which sends
// the constructor to _scan_chunks(). A map entry whose offset leaves no room for a chunk header
// throws instead, and opening then fails without a scan.
bool Nd2File::_read_chunk_map(std::string& why) {
    const std::size_t size = _file_size();
    const std::byte* b = _base();
    // 112 bytes of file header and 40 of trailer. This minimum also keeps the subtractions from
    // the unsigned `size` below from wrapping around.
    if (size < 112 + 40) {
        why = "the file ends before its chunk map";
        return false;
    }
    // The last 40 bytes are a 32-byte signature and an 8-byte offset of the map chunk.
    const std::byte* trailer = b + size - 40;
    if (std::memcmp(trailer, MAP_SIGNATURE.data(), MAP_SIGNATURE.size()) != 0) {
        why = "the chunk map signature is missing at the end of the file";
        return false;
    }
    const uint64_t map_offset = le64(trailer + 32);
    if (map_offset > size - CHUNK_HEADER) {
        why = "the chunk map offset " + std::to_string(map_offset) + " lies past the end of the file (" +
              std::to_string(size) + " bytes)";
        return false;
    }
    const std::byte* h = b + map_offset;
    const uint64_t name_len = le32(h + 4);
    const uint64_t data_len = le64(h + 8);
    // The order matters: the name length is checked against the space left before the name bytes
    // are compared, so the comparison cannot run past the end of the mapping.
    if (le32(h) != CHUNK_MAGIC || name_len < FILEMAP_NAME.size() || name_len > size - map_offset - CHUNK_HEADER ||
        std::memcmp(h + CHUNK_HEADER, FILEMAP_NAME.data(), FILEMAP_NAME.size()) != 0) {
        why = "the chunk map offset does not point at the chunk map";
        return false;
    }
    const std::size_t start = static_cast<std::size_t>(map_offset + CHUNK_HEADER + name_len);
    if (data_len > size - start) {
        why = "the chunk map is longer than the file";
        return false;
    }
    const std::byte* p = b + start;
    const std::size_t n = static_cast<std::size_t>(data_len);
    std::size_t pos = 0;
    while (pos < n) {
        // Each entry is a name ending in '!', then 16 bytes of offset and size. The entries have
        // no length field, so finding the '!' is the only way to reach the next one.
        const std::size_t limit = std::min(n - pos, MAX_CHUNK_NAME);
        const void* bang = std::memchr(p + pos, '!', limit);
        if (!bang) {
            why = "the chunk map holds a damaged entry";
            return false;
        }
        const std::size_t name_end = static_cast<std::size_t>(static_cast<const std::byte*>(bang) - p) + 1;
        std::string name(reinterpret_cast<const char*>(p + pos), name_end - pos);
        pos = name_end;
        // The map is only accepted when this closing entry is reached. Running out of data before
        // it means the list is incomplete, and the function returns false.
        if (name == MAP_SIGNATURE) return true;
        if (n - pos < 16) break;
        const uint64_t offset = le64(p + pos);
        pos += 16;  // offset and a size that is not trusted
        // Only the room for a header is checked here; the chunk's magic, name and length are
        // checked by _payload_at() when it is first read.
        if (offset > size || size - offset < CHUNK_HEADER)
            throw Nd2Error("the chunk map entry '" + name + "' points past the end of the file");
        _add_chunk(std::move(name), offset);
    }
    why = "the chunk map is truncated";
    return false;
}

void Nd2File::_scan_chunks() {
    // Without a usable map, walk the chunks one after another; chunks begin on 4 KiB boundaries
    // when the previous one does not end exactly there.
    const std::size_t size = _file_size();
    // The scan starts after the 112-byte file header chunk. A later chunk with the same name
    // replaces an earlier one, because _add_chunk() overwrites the table entry.
    const std::byte* b = _base();
    std::size_t pos = 112;
    while (pos <= size - CHUNK_HEADER && size >= CHUNK_HEADER) {
        if (le32(b + pos) != CHUNK_MAGIC) {
            // Moves to the next multiple of 4096 strictly above `pos`: both 112 and 4095 lead to
            // 4096, and 4096 leads to 8192. Always moving forward is what ends the loop on data
            // without chunk headers.
            pos = (pos / 4096 + 1) * 4096;
            continue;
        }
        const uint64_t name_len = le32(b + pos + 4);
        const uint64_t data_len = le64(b + pos + 8);
        const uint64_t room = size - pos - CHUNK_HEADER;
        // The two lengths are compared one after the other with what is left, so their sum is
        // never formed from unchecked values and cannot wrap.
        if (name_len > room || data_len > room - name_len) break;  // a truncated last chunk
        const std::byte* name_p = b + pos + CHUNK_HEADER;
        const void* bang = std::memchr(name_p, '!', static_cast<std::size_t>(std::min<uint64_t>(name_len, MAX_CHUNK_NAME)));
        if (bang) {
            std::string name(reinterpret_cast<const char*>(name_p),
                             static_cast<std::size_t>(static_cast<const std::byte*>(bang) - name_p) + 1);
            // The map chunk and the file signature describe the container itself, so they are kept
            // out of the table of content chunks.
            if (name != FILEMAP_NAME && name != FILE_SIGNATURE) _add_chunk(std::move(name), pos);
        }
        const uint64_t next = pos + CHUNK_HEADER + name_len + data_len;
        pos = next > pos ? static_cast<std::size_t>(next) : (pos / 4096 + 1) * 4096;
    }
}

// Splits the chunks into two tables. "ImageDataSeq|12!" goes to _frames under the number 12, and
// everything else goes to _chunks under its full name. The name must end in '!', which both
// callers ensure, because the digits are taken without the last character.
void Nd2File::_add_chunk(std::string name, uint64_t offset) {
    if (name.size() > FRAME_PREFIX.size() && name.compare(0, FRAME_PREFIX.size(), FRAME_PREFIX) == 0) {
        const std::string digits = name.substr(FRAME_PREFIX.size(), name.size() - FRAME_PREFIX.size() - 1);
        // At most 12 digits are accepted, so std::stoll cannot overflow. A frame name with other
        // characters, or with more digits, is kept as an ordinary chunk.
        if (!digits.empty() && digits.size() <= 12 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            _frames[std::stoll(digits)] = offset;
            return;
        }
    }
    _chunks[std::move(name)] = ChunkRef{offset};
}

std::vector<std::string> Nd2File::chunk_names() const {
    std::vector<std::string> out;
    for (const auto& [name, ref] : _chunks) out.push_back(name);
    // Frame names are not stored, only their numbers, so they are rebuilt here. Sorting is by
    // text: "ImageDataSeq|10!" comes before "ImageDataSeq|2!".
    for (const auto& [seq, off] : _frames) out.push_back(std::string(FRAME_PREFIX) + std::to_string(seq) + "!");
    std::sort(out.begin(), out.end());
    return out;
}

bool Nd2File::has_chunk(const std::string& name) const {
    if (_chunks.count(name)) return true;
    if (name.compare(0, FRAME_PREFIX.size(), FRAME_PREFIX) == 0) {
        for (const auto& [seq, off] : _frames)
            if (name == std::string(FRAME_PREFIX) + std::to_string(seq) + "!") return true;
    }
    return false;
}

// Turns an offset into the chunk's data after checking the header found there, because offsets
// from the chunk map have only been tested for range. The result points into the mapping and owns
// nothing, so it must not be used after the mapping is gone.
Nd2File::Payload Nd2File::_payload_at(const std::string& name, uint64_t offset) const {
    const std::size_t size = _file_size();
    const std::byte* b = _base();
    if (offset > size || size - offset < CHUNK_HEADER)
        throw Nd2Error("chunk '" + name + "' lies past the end of the file");
    const std::byte* h = b + offset;
    if (le32(h) != CHUNK_MAGIC) throw Nd2Error("chunk '" + name + "' does not start with a chunk header");
    const uint64_t name_len = le32(h + 4);
    const uint64_t data_len = le64(h + 8);
    const uint64_t room = size - offset - CHUNK_HEADER;
    if (name_len > room) throw Nd2Error("chunk '" + name + "' is longer than the file");
    // The stored name may be longer than the one asked for, so only its beginning is compared. The
    // data starts after the full stored length, not after the name's visible end.
    if (name_len < name.size() || std::memcmp(h + CHUNK_HEADER, name.data(), name.size()) != 0)
        throw Nd2Error("the chunk map entry '" + name + "' points at a different chunk");
    if (data_len > room - name_len) throw Nd2Error("chunk '" + name + "' is longer than the file");
    return {h + CHUNK_HEADER + name_len, static_cast<std::size_t>(data_len)};
}

std::optional<Nd2File::Payload> Nd2File::_payload(const std::string& name) const {
    auto it = _chunks.find(name);
    if (it == _chunks.end()) return std::nullopt;
    return _payload_at(name, it->second.offset);
}

// Tries the names in order and parses the first chunk that is present; callers list the "LV" name
// first. A chunk that is present but does not parse throws with its name added and does not lead
// to the next name. Nothing is returned only when none of the names exists.
std::optional<Variant> Nd2File::_metadata_chunk(std::initializer_list<const char*> names) const {
    for (const char* name : names) {
        if (auto p = _payload(name)) {
            try {
                return nd2::parse_metadata_chunk({p->data, p->size});
            } catch (const Nd2Error& e) {
                throw Nd2Error(std::string("chunk '") + name + "': " + e.what());
            }
        }
    }
    return std::nullopt;
}

Variant Nd2File::chunk_variant(const std::string& name) {
    auto v = _metadata_chunk({name.c_str()});
    if (!v) throw Nd2Error("the file has no chunk '" + name + "'");
    return *v;
}

// ---------------------------------------------------------------------------------------------
// Layout: attributes, channels, loops

const Variant* Nd2File::_picture_metadata() {
    if (!_picture_read) {
        // Set before parsing, so a damaged chunk throws on the first call only and later calls
        // return null. _ensure_layout() depends on this: it catches the error, and metadata() can
        // then go on without picture metadata.
        _picture_read = true;
        _picture = _metadata_chunk({"ImageMetadataSeqLV|0!", "ImageMetadataSeq|0!"});
    }
    // The returned pointer refers into _picture, which is not replaced once read, so callers may
    // keep it while they work.
    return _picture ? unwrap(&*_picture) : nullptr;
}

namespace {

// ---- Experiment loops: one reader per loop type ----------------------------------------------

int64_t count_of(const Variant* v) { return v ? v->integer().value_or(0) : 0; }
// Null-safe lookup: a loop without a parameter block reads as having no parameters, and its count
// becomes 0.
const Variant* param(const Variant* pars, const char* key) { return pars ? pars->find(key) : nullptr; }

void read_time_loop(const Variant* pars, Nd2ExperimentLoop& loop) {
    loop.count = count_of(param(pars, "uiCount"));
    // The start is kept even when it is zero or negative, unlike the period and the duration,
    // which must be positive to be recorded.
    if (auto v = param(pars, "dStart"); v && v->number()) loop.parameters["startMs"] = *v->number();
    std::optional<double> period = positive(param(pars, "dPeriod"));
    // A period of 0 means "as fast as possible"; the measured mean is then the interval.
    if (!period) period = positive(param(pars, "dAvgPeriodDiff"));
    if (period) loop.parameters["periodMs"] = *period;
    if (auto v = positive(param(pars, "dDuration"))) loop.parameters["durationMs"] = *v;
}

void read_xy_loop(const Variant* node, const Variant* pars, Nd2ExperimentLoop& loop) {
    const Variant* points = param(pars, "Points");
    if (!points || !points->is_level() || points->children.empty()) {
        loop.count = count_of(param(pars, "uiCount"));
        return;
    }
    const std::vector<bool> valid = flags_of(node->find("pItemValid"));
    // Counts only the positions marked valid: five points with flags 1, 0, 1, 1, 0 give 3. A flag
    // list whose length differs from the number of points is ignored and all the points count.
    // Without a list of points, uiCount is used.
    int64_t n = 0;
    for (std::size_t k = 0; k < points->children.size(); ++k)
        if (valid.size() != points->children.size() || valid[k]) ++n;
    loop.count = n;
}

void read_z_loop(const Variant* pars, Nd2ExperimentLoop& loop) {
    loop.count = count_of(param(pars, "uiCount"));
    // The recorded step is used without its sign. If it is missing or zero, it is derived from the
    // range: from 0 to 10 um in 11 planes gives 10 / (11 - 1) = 1 um. A single plane has no step,
    // which also avoids dividing by zero.
    double step = 0;
    if (auto v = param(pars, "dZStep"); v && v->number()) step = std::fabs(*v->number());
    if (!(step > 0) && loop.count > 1 && pars) {
        auto hi = pars->find("dZHigh"), lo = pars->find("dZLow");
        if (hi && lo && hi->number() && lo->number())
            step = std::fabs(*hi->number() - *lo->number()) / static_cast<double>(loop.count - 1);
    }
    if (step > 0 && std::isfinite(step)) loop.parameters["stepUm"] = step;
}

void read_spectral_loop(const Variant* pars, Nd2ExperimentLoop& loop) {
    // visit_experiment() checks this count for range but does not record the loop, as channels are
    // stored inside each frame and add nothing to the frame numbering.
    const Variant* planes = param(pars, "pPlanes");
    loop.count = count_of(planes ? planes->find("uiCount") : nullptr);
    if (loop.count <= 0) loop.count = count_of(param(pars, "uiCount"));
}

// Returns the experiment nested in the loop's first sub-loop, if any.
const Variant* read_ne_time_loop(const Variant* pars, Nd2ExperimentLoop& loop) {
    const Variant* periods = param(pars, "pPeriod");
    const std::vector<bool> valid = flags_of(param(pars, "pPeriodValid"));
    // A time loop made of several phases: the valid phases are joined into one count, so 10 and 5
    // time points give 15. Phases beyond the end of the flag list count as valid.
    int64_t total = 0;
    if (periods && periods->is_level()) {
        for (std::size_t k = 0; k < periods->children.size(); ++k) {
            if (k < valid.size() && !valid[k]) continue;
            const Variant& per = periods->children[k];
            const int64_t c = count_of(per.find("uiCount"));
            if (c > 0) {
                // The comparison is rearranged so that the sum is tested before it is formed and
                // cannot overflow.
                if (total > Nd2File::MAX_FRAMES - c) throw Nd2Error("the experiment has too many frames");
                total += c;
            }
            // Phases may differ in speed, but there is room for only one period: the first valid
            // phase with a positive period provides it.
            if (!loop.parameters.contains("periodMs")) {
                auto period = positive(per.find("dPeriod"));
                if (!period) period = positive(per.find("dAvgPeriodDiff"));
                if (period) loop.parameters["periodMs"] = *period;
            }
        }
    }
    loop.count = total;
    const Variant* subs = param(pars, "pSubLoops");
    if (!subs || !subs->is_level() || subs->children.empty()) return nullptr;
    // The result points into the caller's metadata tree and is valid only as long as that tree
    // exists.
    const Variant* next = subs->children[0].find("ppNextLevelEx");
    return next && next->is_level() && !next->children.empty() ? &next->children[0] : nullptr;
}

// Depth-first walk of the experiment tree; loops of the same nesting level are alternative
// branches, of which the one with most frames is kept.
void visit_experiment(const Variant* node, int level, int depth, std::vector<Nd2ExperimentLoop>& loops) {
    if (depth > MAX_EXPERIMENT_DEPTH) throw Nd2Error("the experiment tree is nested too deeply");
    node = unwrap(node);
    if (!node || !node->is_level()) return;
    if (!node->find("eType")) {
        // A node without its own eType may hold the real experiment under this key; the walk then
        // continues from there.
        if (const Variant* inner = node->find("SLxExperiment")) node = inner;
    }
    const int64_t type = node->find("eType") ? node->find("eType")->integer().value_or(0) : 0;
    const Variant* pars = node->find("uLoopPars");
    if (pars && pars->is_level() && pars->children.size() == 1 && pars->children[0].is_level())
        pars = &pars->children[0];

    // Each node is read into a fresh loop, and then the node's sub-experiment and its children are
    // visited. `loops` therefore grows from the outermost loop inwards, the order _ensure_layout()
    // uses for the axes.
    Nd2ExperimentLoop loop;
    loop.type = loop_type_name(type);
    loop.nesting_level = level;
    const Variant* sub_experiment = nullptr;
    switch (type) {
        case LOOP_NONE: break;
        case LOOP_TIME: read_time_loop(pars, loop); break;
        case LOOP_XY: read_xy_loop(node, pars, loop); break;
        case LOOP_Z: read_z_loop(pars, loop); break;
        case LOOP_SPECTRAL: read_spectral_loop(pars, loop); break;
        case LOOP_CUSTOM: loop.count = count_of(param(pars, "uiCount")); break;
        case LOOP_NE_TIME: sub_experiment = read_ne_time_loop(pars, loop); break;
        default:
            throw Nd2Error(std::string("the experiment uses a loop of type ") + loop_type_name(type) + " (" +
                           std::to_string(type) + "), which is not supported");
    }
    const bool spectral = type == LOOP_SPECTRAL;
    // Checked before the loop is recorded, so later products of counts start from values between 0
    // and MAX_FRAMES.
    if (loop.count < 0 || loop.count > Nd2File::MAX_FRAMES) throw Nd2Error("an experiment loop has an invalid count");
    if (type != LOOP_NONE && loop.count > 0 && !spectral) {
        loop.parameters["count"] = loop.count;
        // A deeper level extends the list. On the same level, a loop of the same type replaces the
        // last one only if it has more frames: two Z loops of 5 and 7 planes beside each other
        // leave the one with 7. A loop with count 0 is not recorded, but its children are still
        // visited.
        if (loops.empty() || loops.back().nesting_level < level) {
            loops.push_back(loop);
        } else if (loops.back().nesting_level == level && loops.back().type == loop.type &&
                   loop.count > loops.back().count) {
            loops.back() = loop;
        }
    }
    if (sub_experiment) visit_experiment(sub_experiment, level + 1, depth + 1, loops);
    // A spectral loop adds no nesting level, so the loops inside it are placed as if they stood
    // where it stands.
    const int child_level = spectral ? level : level + 1;
    if (const Variant* next = node->find("ppNextLevelEx"); next && next->is_level()) {
        for (const Variant& child : next->children) visit_experiment(&child, child_level, depth + 1, loops);
    }
}

}  // namespace

void Nd2File::_ensure_experiment() {
    if (_experiment_ready) return;
    std::vector<Nd2ExperimentLoop> loops;
    // A file without this chunk has an empty loop list, which is a valid result and is remembered.
    // If parsing throws, the ready flag stays false and the next call tries again.
    if (auto chunk = _metadata_chunk({"ImageMetadataLV!", "ImageMetadata!"})) visit_experiment(&*chunk, 0, 0, loops);
    _loops = std::move(loops);
    _experiment_ready = true;
}

// Derives the axis list, the sample type and the frame geometry from the attributes, the picture
// metadata and the experiment. It works on local variables and assigns the members at the end, so
// an exception leaves no half-built layout behind.
void Nd2File::_ensure_layout() {
    if (_layout_ready) return;
    auto chunk = _metadata_chunk({"ImageAttributesLV!", "ImageAttributes!"});
    if (!chunk) throw Nd2Error("the file has no image attributes");
    const Variant* a = unwrap(&*chunk);
    auto get = [&](const char* key) -> std::optional<int64_t> {
        const Variant* v = a->find(key);
        return v ? v->integer() : std::nullopt;
    };
    Nd2Attributes at;
    at.width_px = get("uiWidth").value_or(0);
    at.height_px = get("uiHeight").value_or(0);
    at.components = get("uiComp").value_or(1);
    at.bits_per_component_in_memory = get("uiBpcInMemory").value_or(0);
    at.bits_per_component_significant = get("uiBpcSignificant").value_or(at.bits_per_component_in_memory);
    at.sequence_count = get("uiSequenceCount").value_or(0);
    // The default 2 is neither of the two values read_frame() handles specially, so a file without
    // this attribute is read as uncompressed.
    at.compression = static_cast<int>(get("eCompression").value_or(2));
    at.tile_width_px = get("uiTileWidth").value_or(0);
    at.tile_height_px = get("uiTileHeight").value_or(0);
    if (at.width_px <= 0 || at.height_px <= 0 || at.width_px > MAX_SIDE_PX || at.height_px > MAX_SIDE_PX)
        throw Nd2Error("the image attributes give an invalid size of " + std::to_string(at.width_px) + " x " +
                       std::to_string(at.height_px) + " pixels");
    if (at.components <= 0 || at.components > MAX_COMPONENTS)
        throw Nd2Error("the image attributes give an invalid component count " + std::to_string(at.components));
    switch (at.bits_per_component_in_memory) {
        case 8: at.dtype = DType::u8; break;
        case 16: at.dtype = DType::u16; break;
        case 32: at.dtype = DType::f32; break;
        default:
            throw Nd2Error("unsupported sample size of " + std::to_string(at.bits_per_component_in_memory) + " bits");
    }
    const int64_t item = at.bits_per_component_in_memory / 8;
    const int64_t natural = checked_mul(checked_mul(at.width_px, at.components, MAX_FRAME_BYTES, "the row size"),
                                        item, MAX_FRAME_BYTES, "the row size");
    // Without a stored row length, rows are padded to a multiple of 4 bytes: 5 pixels of one
    // 16-bit component take 10 bytes, and (10 + 3) / 4 * 4 gives 12. This value later becomes the
    // row stride, so a row shorter than its pixels is refused.
    at.width_bytes = get("uiWidthBytes").value_or((natural + 3) / 4 * 4);
    if (at.width_bytes < natural)
        throw Nd2Error("the image attributes give rows of " + std::to_string(at.width_bytes) +
                       " bytes, too short for their " + std::to_string(natural) + " bytes of pixels");
    const int64_t frame_bytes = checked_mul(at.width_bytes, at.height_px, MAX_FRAME_BYTES, "the frame size");
    // Even at the highest compression ratio allowed for, the file would have to be larger to hold
    // such a frame. Refusing it here prevents a huge allocation caused by damaged attributes.
    if (frame_bytes / MAX_INFLATE_RATIO > static_cast<int64_t>(_file_size()))
        throw Nd2Error("the image attributes promise frames far larger than the file");
    // An implausible count is dropped rather than reported, since it is only needed when no
    // experiment loops were recorded.
    if (at.sequence_count < 0 || at.sequence_count > MAX_FRAMES) at.sequence_count = 0;

    // Channels live inside each frame: the components of a pixel are channel after channel.
    int64_t channels = 0;
    try {
        if (const Variant* pic = _picture_metadata()) {
            if (const Variant* n = pic->path({"sPicturePlanes", "uiCount"})) channels = n->integer().value_or(0);
        }
    } catch (const Nd2Error&) {
        channels = 0;  // damaged picture metadata: fall back to one channel per component
    }
    // The zero test comes first because it protects the remainder from a division by zero. A plane
    // count that does not divide the components evenly is replaced: 3 components with 2 planes
    // become 3 channels.
    if (channels <= 0 || at.components % channels != 0) channels = at.components;
    int64_t samples = at.components / channels;
    // Only one, three or four samples per channel are kept. With 4 components and 2 planes there
    // would be 2 samples each, so the frame is treated as 4 channels of one sample.
    if (samples != 1 && samples != 3 && samples != 4) {
        channels = at.components;
        samples = 1;
    }

    _ensure_experiment();
    std::vector<std::pair<char, int64_t>> sizes;
    int64_t frames = 1;
    for (const Nd2ExperimentLoop& loop : _loops) {
        const char axis = loop_axis(loop.type);
        frames = checked_mul(frames, loop.count, MAX_FRAMES, "the frame count");
        if (!sizes.empty() && sizes.back().first == axis) {
            // Time loops of 3 and 4 in direct succession become one T axis of 12. The product
            // cannot overflow, because `frames`, checked just above, is at least as large.
            sizes.back().second *= loop.count;  // nested loops of one kind act as one axis
            continue;
        }
        // The same axis with another one between, such as T, Z, T, cannot be merged without
        // reordering frames, so it is refused.
        if (std::any_of(sizes.begin(), sizes.end(), [&](const auto& s) { return s.first == axis; }))
            throw Nd2Error(std::string("the experiment repeats the ") + axis + " axis, which is not supported");
        sizes.emplace_back(axis, loop.count);
    }
    if (frames == 1 && _loops.empty()) {
        // No experiment recorded: treat the frames that were written as a time series.
        int64_t written = at.sequence_count;
        // The number of frame chunks found stands in when the attributes give no count. A single
        // frame gets no T axis at all.
        if (written <= 0) written = static_cast<int64_t>(_frames.size());
        if (written > 1) {
            sizes.emplace_back('T', written);
            frames = written;
        }
    }
    // The loops come first, then C, Y, X and, for colour, S. frame_number() stops at the first of
    // these letters and read_all() copies in this order, so both depend on it. C is present even
    // when there is one channel.
    sizes.emplace_back('C', channels);
    sizes.emplace_back('Y', at.height_px);
    sizes.emplace_back('X', at.width_px);
    _rgb = samples == 3 || samples == 4;
    if (_rgb) sizes.emplace_back('S', samples);

    _attributes = at;
    _channels = channels;
    _samples = samples;
    _sizes = std::move(sizes);
    _frame_count = frames;
    _layout_ready = true;
}

const std::vector<std::pair<char, int64_t>>& Nd2File::sizes() {
    _ensure_layout();
    return _sizes;
}

std::string Nd2File::axes() {
    std::string out;
    for (const auto& [axis, n] : sizes()) out += axis;
    return out;
}

int64_t Nd2File::size_of(char axis) {
    for (const auto& [a, n] : sizes())
        if (a == axis) return n;
    // An axis the file does not have counts as size 1, so callers can multiply or loop without
    // testing for it.
    return 1;
}

bool Nd2File::is_rgb() {
    _ensure_layout();
    return _rgb;
}

DType Nd2File::dtype() {
    _ensure_layout();
    return _attributes.dtype;
}

int64_t Nd2File::frame_count() {
    _ensure_layout();
    return _frame_count;
}

const Nd2Attributes& Nd2File::attributes() {
    _ensure_layout();
    return _attributes;
}

const std::vector<Nd2ExperimentLoop>& Nd2File::experiment() {
    // Needs only the experiment chunk, so the loops can be read even when the image attributes are
    // unusable.
    _ensure_experiment();
    return _loops;
}

// ---------------------------------------------------------------------------------------------
// Pixels

int64_t Nd2File::frame_number(std::span<const int64_t> loop_indices) {
    // Combines the indices with the last loop axis running fastest: with T = 3 and Z = 5, the
    // indices (2, 1) give 2 * 5 + 1 = 11. Without loop axes the result is 0, the only frame.
    // Merged loops take a single index.
    _ensure_layout();
    std::size_t k = 0;
    int64_t seq = 0;
    for (const auto& [axis, n] : _sizes) {
        if (axis == 'C' || axis == 'Y' || axis == 'X' || axis == 'S') break;
        if (k >= loop_indices.size()) throw Nd2Error("too few loop indices");
        const int64_t i = loop_indices[k++];
        if (i < 0 || i >= n) throw Nd2Error(std::string("index ") + std::to_string(i) + " is outside the " + axis + " axis");
        seq = seq * n + i;
    }
    return seq;
}

// Returns the whole frame with axes Y, X and component. An uncompressed frame is a view into the
// mapping where alignment allows it; an absent, compressed or misaligned one gets a buffer of its
// own.
NdArray Nd2File::read_frame(int64_t seq) {
    _ensure_layout();
    const Nd2Attributes& at = _attributes;
    if (seq < 0 || seq >= _frame_count)
        throw Nd2Error("frame " + std::to_string(seq) + " is outside the file's " + std::to_string(_frame_count) + " frames");
    const int64_t item = static_cast<int64_t>(dtype_size(at.dtype));
    const Shape shape{at.height_px, at.width_px, at.components};
    // The row stride is the stored row length, so padding is stepped over without copying. For 5
    // pixels of two 16-bit components it is at least 20 bytes, with 4 bytes between pixels and 2
    // between components.
    const Shape strides{at.width_bytes, at.components * item, item};
    const std::size_t frame_bytes = static_cast<std::size_t>(at.width_bytes * at.height_px);

    auto it = _frames.find(seq);
    if (it == _frames.end()) {
        // Never written (an aborted run): zeros.
        std::shared_ptr<std::byte[]> buf = allocate(frame_bytes, "frame " + std::to_string(seq));
        std::memset(buf.get(), 0, frame_bytes);
        std::byte* data = buf.get();
        return NdArray::from_buffer(std::shared_ptr<const void>(buf, data), data, at.dtype, shape, strides);
    }
    // Only inflated frames are cached, one at a time. It pays off when read() asks for the
    // channels of one frame in turn, as each call needs the whole frame.
    if (seq == _cached_seq && _cached_frame.valid()) return _cached_frame;

    const std::string name = std::string(FRAME_PREFIX) + std::to_string(seq) + "!";
    const Payload p = _payload_at(name, it->second);
    // Must come before the subtraction below, which would wrap around for a payload shorter than
    // its time stamp.
    if (p.size < 8) throw Nd2Error("frame " + std::to_string(seq) + " has no pixel data");
    const std::byte* block = p.data + 8;  // after the frame's time stamp
    const std::size_t block_size = p.size - 8;

    if (at.compression == 1) throw Nd2Error("lossy-compressed ND2 frames are not supported");
    if (at.compression == 0) {
        std::shared_ptr<std::byte[]> buf = allocate(frame_bytes, "frame " + std::to_string(seq));
        nd2::inflate_exact(block, block_size, buf.get(), frame_bytes, "frame " + std::to_string(seq));
        std::byte* data = buf.get();
        NdArray frame = NdArray::from_buffer(std::shared_ptr<const void>(buf, data), data, at.dtype, shape, strides);
        // Stored only after inflating has succeeded, so a frame that throws does not end up in the
        // cache.
        _cached_seq = seq;
        _cached_frame = frame;
        return frame;
    }
    if (block_size < frame_bytes)
        throw Nd2Error("frame " + std::to_string(seq) + " is shorter than the image attributes promise (" +
                       std::to_string(block_size) + " of " + std::to_string(frame_bytes) + " bytes)");
    if (reinterpret_cast<uintptr_t>(block) % static_cast<uintptr_t>(item) != 0) {
        // Samples must be aligned for their type; copy the rare frame that is not.
        std::shared_ptr<std::byte[]> buf = allocate(frame_bytes, "frame " + std::to_string(seq));
        std::memcpy(buf.get(), block, frame_bytes);
        std::byte* data = buf.get();
        return NdArray::from_buffer(std::shared_ptr<const void>(buf, data), data, at.dtype, shape, strides);
    }
    // Shares ownership of the mapping, so the returned array stays valid after close() or after
    // this object is destroyed. The samples lie in the mapped file itself: treat them as
    // read-only, although const is cast away below to fit the array type.
    std::shared_ptr<const void> owner(_map, _map->data());
    return NdArray::from_buffer(owner, const_cast<std::byte*>(block), at.dtype, shape, strides);
}

// Cuts one channel out of a frame. For colour files a channel spans _samples neighbouring
// components: with 3 samples, channel 1 covers components 3 to 5. The result is then a new,
// reordered copy, while a plain channel is taken from the frame directly.
NdArray Nd2File::_channel_plane(const NdArray& frame, int64_t channel) const {
    if (!_rgb) return frame.take(2, channel);
    // Colour samples are stored blue, green, red; hand them out as red, green, blue.
    const NdArray px = frame.slice(2, channel * _samples, (channel + 1) * _samples);
    NdArray out = NdArray::empty(px.dtype(), px.shape());
    const std::size_t item = px.itemsize();
    const int64_t h = px.dim(0), w = px.dim(1), s = px.dim(2);
    std::byte* dst = out.data();
    for (int64_t y = 0; y < h; ++y) {
        // Source positions go through the strides because rows may be padded, whereas `dst` simply
        // advances and needs the output to be densely packed.
        const std::byte* row = px.data() + y * px.strides()[0];
        for (int64_t x = 0; x < w; ++x) {
            const std::byte* pixel = row + x * px.strides()[1];
            for (int64_t k = 0; k < s; ++k) {
                // Swaps the first and third samples: k = 0, 1, 2 reads 2, 1, 0. A fourth sample
                // stays in its place.
                const int64_t from = k < 3 ? 2 - k : k;
                std::memcpy(dst, pixel + from * px.strides()[2], item);
                dst += item;
            }
        }
    }
    return out;
}

// Takes one index per entry of sizes(), in the same order, with FULL for Y, X and S. The loop
// indices are collected in axis order, which is what frame_number() expects, and the channel is
// cut out after the frame is read.
NdArray Nd2File::read(std::span<const int64_t> index) {
    _ensure_layout();
    if (index.size() != _sizes.size())
        throw Nd2Error("expected " + std::to_string(_sizes.size()) + " indices, got " + std::to_string(index.size()));
    std::vector<int64_t> loops;
    int64_t channel = 0;
    for (std::size_t k = 0; k < _sizes.size(); ++k) {
        const auto [axis, n] = _sizes[k];
        const int64_t i = index[k];
        if (axis == 'Y' || axis == 'X' || axis == 'S') {
            if (i != FULL) throw Nd2Error(std::string("the ") + axis + " axis can only be read whole");
            continue;
        }
        if (i < 0 || i >= n) throw Nd2Error(std::string("index ") + std::to_string(i) + " is outside the " + axis + " axis");
        if (axis == 'C') channel = i;
        else loops.push_back(i);
    }
    return _channel_plane(read_frame(frame_number(loops)), channel);
}

NdArray Nd2File::read_all() {
    _ensure_layout();
    Shape shape;
    // Starts from the size of one sample, so the checked product is the byte size of the result
    // and not its element count.
    int64_t total = static_cast<int64_t>(dtype_size(_attributes.dtype));
    for (const auto& [axis, n] : _sizes) {
        shape.push_back(n);
        total = checked_mul(total, n, MAX_WHOLE_BYTES, "the whole image");
    }
    if (total / MAX_INFLATE_RATIO > static_cast<int64_t>(_file_size()))
        throw Nd2Error("the whole image would be far larger than the file");
    NdArray out;
    try {
        out = NdArray::empty(_attributes.dtype, shape);
    } catch (const std::bad_alloc&) {
        throw Nd2Error("not enough memory for the whole image (" + std::to_string(total) + " bytes)");
    }
    // The size of one packed channel plane; colour planes include their samples.
    const std::size_t plane_bytes =
        static_cast<std::size_t>(_attributes.height_px * _attributes.width_px * (_rgb ? _samples : 1)) *
        out.itemsize();
    std::byte* dst = out.data();
    // Frame numbers run with the last loop axis fastest and channels follow inside each frame,
    // which is the memory order of `shape`. Copying the planes one after another therefore needs
    // no index calculation.
    for (int64_t seq = 0; seq < _frame_count; ++seq) {
        const NdArray frame = read_frame(seq);
        for (int64_t c = 0; c < _channels; ++c) {
            // The plane may still be a view with padded or interleaved samples, and a flat copy
            // needs it packed first.
            const NdArray plane = _channel_plane(frame, c).contiguous();
            std::memcpy(dst, plane.data(), plane_bytes);
            dst += plane_bytes;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Metadata

Nd2VoxelSize Nd2File::voxel_size() {
    Nd2VoxelSize v;
    const Variant* pic = _picture_metadata();
    if (pic) {
        // The calibration is left out only if the flag is present and zero; a missing flag counts
        // as calibrated. The separate calibration chunk, with its own bValid flag handled the same
        // way, is consulted only when this gives no value.
        const Variant* calibrated = pic->find("bCalibrated");
        if (!calibrated || calibrated->number().value_or(0) != 0) v.x_um = positive(pic->find("dCalibration"));
    }
    if (!v.x_um) {
        if (auto cal = _metadata_chunk({"ImageCalibrationLV|0!", "ImageCalibration|0!"})) {
            const Variant* c = unwrap(&*cal);
            const Variant* valid = c->find("bValid");
            if (!valid || valid->number().value_or(0) != 0) v.x_um = positive(c->find("dCalibration"));
        }
    }
    // One calibration value serves both directions in the plane.
    v.y_um = v.x_um;
    // The first Z loop with a known step provides the spacing; without one, z_um stays unset.
    for (const Nd2ExperimentLoop& loop : experiment()) {
        if (loop.type == "ZStackLoop" && loop.parameters.contains("stepUm")) {
            v.z_um = loop.parameters["stepUm"].get<double>();
            break;
        }
    }
    return v;
}

const Nd2Metadata& Nd2File::metadata() {
    // Built once and then returned by reference. The layout has to come first, as it sets the
    // number of channels and samples used below.
    if (_metadata) return *_metadata;
    _ensure_layout();
    Nd2Metadata md;
    const Variant* pic = _picture_metadata();
    const Variant* planes = nullptr;
    const Variant* sample_settings = nullptr;
    if (pic) {
        if (const Variant* pp = pic->find("sPicturePlanes")) {
            // The planes may be stored under either name; sPlaneNew is preferred when both are
            // present.
            planes = pp->find("sPlaneNew");
            if (!planes) planes = pp->find("sPlane");
            sample_settings = pp->find("sSampleSetting");
        }
    }
    // The objective as the picture records it, completed from the camera's sample settings.
    Nd2MicroscopeRecord scope;
    std::optional<double> settings_mag;
    if (sample_settings && sample_settings->is_level()) {
        // The first usable value wins, so later sample settings only fill what earlier ones left
        // open.
        for (const Variant& s : sample_settings->children) {
            if (!settings_mag) settings_mag = positive(s.path({"pObjectiveSetting", "dObjectiveMag"}));
            if (!md.microscope_name) md.microscope_name = nonempty_text(s.path({"pDeviceSetting", "m_sMicroscopeFullName"}));
        }
    }
    if (pic) {
        // The magnification comes from the picture itself, then from the sample settings, then
        // from the objective's name, where "Plan Apo 20x" gives 20. The finished record is copied
        // into every channel.
        scope.objective_name = nonempty_text(pic->find("wsObjectiveName"));
        scope.objective_magnification = positive(pic->find("dObjectiveMag"));
        if (!scope.objective_magnification) scope.objective_magnification = settings_mag;
        if (!scope.objective_magnification && scope.objective_name)
            scope.objective_magnification = magnification_from_text(*scope.objective_name);
        scope.objective_na = positive(pic->find("dObjectiveNA"));
        scope.immersion_refractive_index = positive(pic->find("dRefractIndex1"));
        scope.zoom_magnification = positive(pic->find("dZoom"));
    }

    // Planes are matched to channels by position. When fewer planes are recorded, the remaining
    // channels still get an entry with their index and the objective data, so the list has one
    // entry per channel.
    for (int64_t c = 0; c < _channels; ++c) {
        Nd2Channel ch;
        ch.index = static_cast<int>(c);
        ch.microscope = scope;
        const Variant* plane = nullptr;
        if (planes && planes->is_level() && static_cast<std::size_t>(c) < planes->children.size())
            plane = &planes->children[static_cast<std::size_t>(c)];
        if (plane) {
            ch.channel.name = nonempty_text(plane->find("sDescription")).value_or("");
            const Variant* probe = plane->find("pFluorescentProbe");
            const Variant* filters = plane->path({"pFilterPath", "m_pFilter"});
            const Variant* filter = filters && filters->is_level() && !filters->children.empty() ? &filters->children[0] : nullptr;
            // The probe's spectrum is preferred, and the first filter in the path is the fallback.
            ch.channel.emission_lambda_nm = spectrum_peak(probe ? probe->find("m_EmissionSpectrum") : nullptr);
            if (!ch.channel.emission_lambda_nm)
                ch.channel.emission_lambda_nm = spectrum_peak(filter ? filter->find("m_EmissionSpectrum") : nullptr);
            ch.channel.excitation_lambda_nm = spectrum_peak(probe ? probe->find("m_ExcitationSpectrum") : nullptr);
            if (!ch.channel.excitation_lambda_nm && filter) {
                const Variant* ex = filter->find("m_ExcitationSpectrum");
                const Variant* points = ex ? ex->find("pPoint") : nullptr;
                // True only if the list is not empty and each point has eType 4. The short-circuit
                // also guards the later use of `points`, which may be null. Once the list is too
                // short for channel `c`, the strongest point is used instead.
                bool all_peaks = points && points->is_level() && !points->children.empty();
                if (all_peaks) {
                    for (const Variant& p : points->children)
                        if (!p.find("eType") || p.find("eType")->integer().value_or(0) != 4) all_peaks = false;
                }
                // A filter listing one peak per laser line: line k belongs to channel k.
                if (all_peaks && static_cast<std::size_t>(c) < points->children.size())
                    ch.channel.excitation_lambda_nm = positive(points->children[static_cast<std::size_t>(c)].find("dWavelength"));
                else
                    ch.channel.excitation_lambda_nm = spectrum_peak(ex);
            }
            uint64_t mask = 0;
            bool have_mask = false;
            // A recorded mask takes precedence over the single modality number. With neither, the
            // channel gets no modality flags at all.
            if (const Variant* m = plane->find("uiModalityMask"); m && m->integer()) {
                mask = static_cast<uint64_t>(*m->integer());
                have_mask = true;
            } else if (const Variant* e = plane->find("eModality"); e && e->integer()) {
                mask = modality_mask_of(*e->integer());
                have_mask = true;
            }
            if (have_mask) {
                // Without either of the two lowest bits the mask is not listed; one name is chosen
                // by sample count instead. Modality 12 gives 0x2000, so a channel with one sample
                // is reported as "fluorescence" alone.
                if ((mask & 0x3) == 0) {
                    ch.microscope.modality_flags.push_back(_samples == 3 ? "brightfield" : "fluorescence");
                } else {
                    for (const ModalityBit& bit : MODALITY_BITS)
                        if (mask & bit.bit) ch.microscope.modality_flags.emplace_back(bit.name);
                }
            }
        }
        md.channels.push_back(std::move(ch));
    }
    // Assigned only when complete, so an exception on the way leaves nothing cached and the next
    // call starts over.
    _metadata = std::move(md);
    return *_metadata;
}

const std::vector<std::pair<std::string, std::string>>& Nd2File::text_info() {
    if (_text_info) return *_text_info;
    std::vector<std::pair<std::string, std::string>> out;
    if (auto chunk = _metadata_chunk({"ImageTextInfoLV!", "ImageTextInfo!"})) {
        // Each item is looked up by number first and by its own name only if that fails. Empty
        // items are left out, so the result holds only entries with text, in the order of
        // TEXT_INFO_NAMES.
        const Variant* root = unwrap(&*chunk);
        for (std::size_t k = 0; k < std::size(TEXT_INFO_NAMES); ++k) {
            const std::string key = "TextInfoItem_" + std::to_string(k);
            const Variant* v = root->find(key);
            if (!v) {
                // Older files name the items themselves.
                for (const Variant& c : root->children) {
                    if (c.name == TEXT_INFO_NAMES[k]) v = &c;
                }
            }
            if (auto s = nonempty_text(v)) out.emplace_back(TEXT_INFO_NAMES[k], *s);
        }
    }
    const bool has_app = std::any_of(out.begin(), out.end(), [](const auto& kv) { return kv.first == "appVersion"; });
    if (!has_app) {
        // Most files leave the text item empty and name the program in the application record.
        try {
            if (auto app = _metadata_chunk({"CustomDataVar|AppInfo_V1_0!"})) {
                const Variant* root = unwrap(&*app);
                auto name = nonempty_text(root->find("m_SWNameString"));
                auto version = nonempty_text(root->find("m_VersionString"));
                if (name || version) {
                    std::string text = name.value_or("");
                    // The space is added only when there is a name: "Name" and "5.2" give "Name
                    // 5.2", while a version alone is kept as "5.2".
                    if (version) text += (text.empty() ? "" : " ") + *version;
                    out.emplace_back("appVersion", text);
                }
            }
        } catch (const Nd2Error&) {
            // The application record is optional.
        }
    }
    _text_info = std::move(out);
    return *_text_info;
}

// Looks for the frame's time first in the shared time table, then in the eight bytes before the
// frame's pixels. A frame that was not written can still have a time from the table. Where neither
// gives a finite number, the relative time stays unset.
Nd2FrameMetadata Nd2File::frame_metadata(int64_t seq) {
    _ensure_layout();
    if (seq < 0 || seq >= _frame_count)
        throw Nd2Error("frame " + std::to_string(seq) + " is outside the file's " + std::to_string(_frame_count) + " frames");
    Nd2FrameTime time;
    // The table is a plain run of 8-byte doubles indexed by frame number. Dividing the size by 8
    // counts only complete entries: 20 bytes hold entries 0 and 1, so frame 2 uses the fallback.
    if (auto times = _payload("CustomData|AcqTimesCache!"); times && times->size / 8 > static_cast<std::size_t>(seq)) {
        const double ms = nd2::le_f64(times->data + 8 * static_cast<std::size_t>(seq));
        if (std::isfinite(ms)) time.relative_time_ms = ms;
    }
    if (!time.relative_time_ms) {
        if (auto it = _frames.find(seq); it != _frames.end()) {
            const Payload p = _payload_at(std::string(FRAME_PREFIX) + std::to_string(seq) + "!", it->second);
            if (p.size >= 8) {
                const double ms = nd2::le_f64(p.data);
                if (std::isfinite(ms)) time.relative_time_ms = ms;
            }
        }
    }
    if (const Variant* pic = _picture_metadata()) {
        auto start = pic->find("dTimeAbsolute") ? pic->find("dTimeAbsolute")->number() : std::nullopt;
        // A start below 1 is treated as not recorded, so no absolute time is derived from it.
        if (start && *start >= 1) {
            // The start is in days and the offset in milliseconds, 86400000 to a day: a start of
            // 2460000.5 plus 43200000 ms gives 2460001.0. Without a relative time the start itself
            // is used.
            time.absolute_julian_day_number = *start + time.relative_time_ms.value_or(0.0) / 86400000.0;
        }
    }
    Nd2FrameMetadata fm;
    // All channels of a frame are stored together under one time stamp, so each one gets the same
    // time.
    for (const Nd2Channel& ch : metadata().channels) fm.channels.push_back({ch.channel.name, time});
    if (fm.channels.empty()) fm.channels.push_back({"", time});
    return fm;
}

}  // namespace lumenfield
