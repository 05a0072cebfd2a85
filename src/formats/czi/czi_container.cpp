/*
 * Opens a CZI file, lists its sub-blocks and paints them into one array. The constructors read the
 * file header and switch from a numbered part to its master; the rest is read on first use and
 * cached, each step building on the one before: directory, filtered directory, geometry.
 * read_region_into finds the entries that touch a region, reads or decodes each through
 * read_subblock and subblock_data, and copies the overlap. Reads go through CziByteSource, which
 * refuses a range outside the file, and codec failures come out as CziError or CziFormatError.
 */
#include "formats/czi/czi_container.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <set>
#include <unordered_set>

#include "formats/codecs/jpeg_codec.h"
#include "formats/codecs/lzw_codec.h"
#include "formats/czi/czi_codecs.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lumenfield {

namespace fs = std::filesystem;

// ------------------------------------------------------------------------------------------------
// Byte sources

namespace {

// Each read carries its own offset, so read_at depends on no file position left by an earlier
// call. The size is taken once at opening, and each range is checked against it.
class FileSource final : public CziByteSource {
public:
    explicit FileSource(const std::string& path) : _path(path) {
#ifdef _WIN32
        _handle = CreateFileW(fs::path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (_handle == INVALID_HANDLE_VALUE) throw CziError("cannot open " + path);
        LARGE_INTEGER size;
        if (!GetFileSizeEx(_handle, &size)) {
            CloseHandle(_handle);
            throw CziError("cannot open " + path);
        }
        _size = size.QuadPart;
#else
        _fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (_fd < 0) throw CziError(std::string(std::strerror(errno)) + ": " + path);
        struct stat st {};
        // A directory can be opened for reading on POSIX systems and a pipe has no size, hence the
        // test for a regular file. The descriptor is closed by hand because a constructor that
        // throws gets no destructor call.
        if (fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(_fd);
            throw CziError("not a regular file: " + path);
        }
        _size = st.st_size;
#endif
    }
    ~FileSource() override {
#ifdef _WIN32
        CloseHandle(_handle);
#else
        ::close(_fd);
#endif
    }
    int64_t size() const override { return _size; }
    const std::string& path() const override { return _path; }

    bool read_at(int64_t offset, std::size_t n, void* dst) const override {
        // Compares n with what is left after offset instead of adding the two, which could
        // overflow. An offset equal to the size passes, so an empty read at the very end succeeds.
        if (offset < 0 || static_cast<uint64_t>(offset) > static_cast<uint64_t>(_size) ||
            n > static_cast<uint64_t>(_size - offset))
            return false;
        auto* p = static_cast<char*>(dst);
        while (n > 0) {
#ifdef _WIN32
            OVERLAPPED ov{};
            ov.Offset = static_cast<DWORD>(offset & 0xffffffff);
            ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD got = 0;
            // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB and the loop
            // fetches the rest.
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
            if (!ReadFile(_handle, p, want, &got, &ov) || got == 0) return false;
#else
            // One call may return fewer bytes than asked for, so the loop goes on from where it
            // stopped. An interrupted call is repeated; 0 bytes means that the file has become
            // shorter since it was opened, and counts as a failure.
            const ssize_t got = ::pread(_fd, p, std::min<std::size_t>(n, std::size_t{1} << 30), offset);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
#endif
            p += got;
            n -= static_cast<std::size_t>(got);
            offset += got;
        }
        return true;
    }

private:
    std::string _path;
    int64_t _size = 0;
#ifdef _WIN32
    HANDLE _handle = INVALID_HANDLE_VALUE;
#else
    int _fd = -1;
#endif
};

// path() stays empty, which the reader takes as having no neighbouring files: a part of a
// multi-file set is refused, and sub-blocks in other parts cannot be found. The bytes are shared
// with the caller, not copied.
class MemorySource final : public CziByteSource {
public:
    explicit MemorySource(std::shared_ptr<const std::vector<std::byte>> bytes) : _bytes(std::move(bytes)) {}
    int64_t size() const override { return static_cast<int64_t>(_bytes->size()); }
    const std::string& path() const override { return _path; }
    bool read_at(int64_t offset, std::size_t n, void* dst) const override {
        if (offset < 0 || static_cast<uint64_t>(offset) > _bytes->size() ||
            n > _bytes->size() - static_cast<std::size_t>(offset))
            return false;
        // memcpy may not be given a null pointer even for no bytes, and the data pointer of an
        // empty vector can be null.
        if (n) std::memcpy(dst, _bytes->data() + offset, n);
        return true;
    }

private:
    std::shared_ptr<const std::vector<std::byte>> _bytes;
    std::string _path;
};

}  // namespace

std::shared_ptr<CziByteSource> CziByteSource::open_file(const std::string& path) {
    return std::make_shared<FileSource>(path);
}

std::shared_ptr<CziByteSource> CziByteSource::from_memory(std::shared_ptr<const std::vector<std::byte>> bytes) {
    return std::make_shared<MemorySource>(std::move(bytes));
}

// ------------------------------------------------------------------------------------------------
// Little helpers

namespace {

constexpr int SEGMENT_HEADER_SIZE = 32;
constexpr int FILE_HEADER_SIZE = 80;
constexpr int DIRECTORY_HEADER_SIZE = 128;
constexpr int METADATA_HEADER_SIZE = 256;
constexpr int SUBBLOCK_FIXED_SIZE = 16;
constexpr int SUBBLOCK_MIN_ENTRY_AREA = 240;
constexpr int MAX_DIMENSIONS = 64;

// Fields sit at unaligned offsets, such as the 64-bit position at byte 6 of a directory entry, so
// this and the two readers below copy the bytes out instead of reading through a cast pointer. The
// bytes are taken in the host's order.
int32_t rd_i32(const std::byte* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
int64_t rd_i64(const std::byte* p) {
    int64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
float rd_f32(const std::byte* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

// Names fill fixed fields and need no terminating NUL: a full field gives all n characters.
std::string cut_at_nul(const std::byte* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n && p[i] != std::byte{0}; ++i) s += static_cast<char>(p[i]);
    return s;
}

// Segment ids in diagnostics: printable ASCII only.
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
    return out;
}

bool known_segment(const std::string& sid) {
    static const char* const IDS[] = {"ZISRAWFILE",     "ZISRAWDIRECTORY", "ZISRAWSUBBLOCK",
                                      "ZISRAWMETADATA", "ZISRAWATTACH",    "ZISRAWATTDIR",
                                      "DELETED"};
    for (const char* id : IDS)
        if (sid == id) return true;
    return false;
}

// Product of extents times item size; nullopt on a negative extent or when the array's strides
// (which treat empty axes as 1) would overflow.
std::optional<int64_t> checked_bytes(const Shape& shape, std::size_t item) {
    // n can drop to 0 while strided cannot, so the overflow test runs on strided, which is at
    // least as large as n. With item 1 the shape {0, 2^62, 4} gives nullopt although it holds no
    // bytes, because strided would reach 2^64.
    int64_t n = static_cast<int64_t>(item), strided = n;
    for (int64_t d : shape) {
        if (d < 0) return std::nullopt;
        const int64_t s = std::max<int64_t>(d, 1);
        if (strided > std::numeric_limits<int64_t>::max() / s) return std::nullopt;
        strided *= s;
        n *= d;
    }
    return n;
}

// Each byte that does not begin a valid sequence becomes U+FFFD and the scan moves on by one byte,
// so a broken lead byte does not swallow good text behind it. The bytes C0 80, an overlong zero,
// give two replacement characters: one for the lead and one for the stray 80.
std::string replace_invalid_utf8(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        int len = 0;
        uint32_t cp = 0;
        if (c < 0x80) { out += static_cast<char>(c); ++i; continue; }
        if ((c & 0xe0) == 0xc0) { len = 2; cp = c & 0x1f; }
        else if ((c & 0xf0) == 0xe0) { len = 3; cp = c & 0x0f; }
        else if ((c & 0xf8) == 0xf0) { len = 4; cp = c & 0x07; }
        // A stray continuation byte, or a lead byte above F7, leaves len at 0 and fails here, as
        // does a sequence cut off by the end of the text.
        bool ok = len > 0 && i + len <= n;
        for (int k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) ok = false;
            else cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        if (ok) {
            // Overlong forms, surrogates and values beyond U+10FFFF are invalid too.
            static const uint32_t MIN_CP[] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < MIN_CP[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) ok = false;
        }
        if (ok) {
            out.append(in, i, static_cast<std::size_t>(len));
            i += static_cast<std::size_t>(len);
        } else {
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

// Reads forwards through a region of a source in large windows, so that a directory of many
// small entries costs a few reads, not two per entry.
class Cursor {
public:
    Cursor(const CziByteSource& src, int64_t offset, int64_t end) : _src(src), _pos(offset), _end(end) {}
    // Makes `n` bytes at the cursor available; nullptr when the region ends first.
    const std::byte* peek(std::size_t n) {
        if (_pos < 0 || static_cast<uint64_t>(_end - _pos) < n) return nullptr;
        // Refills from the cursor position, so the n bytes lie in one piece even if they straddled
        // the old window. This can move the buffer: a pointer from an earlier peek must not be
        // used after the next one.
        if (_pos < _buf_start || _pos + static_cast<int64_t>(n) > _buf_start + static_cast<int64_t>(_buf.size())) {
            const std::size_t want = static_cast<std::size_t>(
                std::min<int64_t>(_end - _pos, std::max<int64_t>(static_cast<int64_t>(n), WINDOW)));
            _buf.resize(want);
            if (!_src.read_at(_pos, want, _buf.data())) return nullptr;
            _buf_start = _pos;
        }
        return _buf.data() + (_pos - _buf_start);
    }
    void advance(std::size_t n) { _pos += static_cast<int64_t>(n); }
    int64_t position() const { return _pos; }

private:
    static constexpr int64_t WINDOW = 1 << 20;
    const CziByteSource& _src;
    int64_t _pos;
    int64_t _end;
    int64_t _buf_start = 0;
    std::vector<std::byte> _buf;
};

// Nearest-neighbour resampling of any number of axes (a whole-number factor repeats elements):
// the part of `src` enlarged to `full_shape` that begins at `first`, written into `dst` (any
// strides; its shape is the part's extent). A region needs only its own part of an enlarged
// sub-block, and never a second copy of it.
void resize_nearest_into(const NdArray& src_in, const Shape& full_shape, const std::vector<int64_t>& first, NdArray dst) {
    const NdArray src = src_in.contiguous();
    const int nd = src.ndim();
    // An empty source axis has no element to repeat and would give no usable factor below. When
    // the target axis is empty as well, dst has no elements and the function returns before the
    // division.
    for (int a = 0; a < nd; ++a)
        if (src.dim(a) == 0 && full_shape[a] != 0)
            throw CziFormatError("sub-block with an empty stored extent cannot be enlarged");
    if (dst.size() == 0) return;
    const Shape& shape = dst.shape();
    // Per axis: which source index each output index reads.
    std::vector<std::vector<int64_t>> maps(nd);
    for (int a = 0; a < nd; ++a) {
        const int64_t in = src.dim(a), o = full_shape[a];
        // An axis of 3 enlarged to 6 has factor 2 and repeats: index 5 reads 5 / 2 = 2. An axis of
        // 4 enlarged to 6 maps by pixel centres instead, and the indices 0 to 5 read 0, 1, 1, 2,
        // 3, 3. The tolerance lets lengths that are slightly off a multiple count as a whole
        // factor.
        const double factor = static_cast<double>(o) / static_cast<double>(in);
        const double whole = std::round(factor);
        const bool repeat = whole >= 1.0 && std::abs(factor - whole) <= 0.0001;
        maps[a].resize(static_cast<std::size_t>(shape[a]));
        for (int64_t k = 0; k < shape[a]; ++k) {
            const int64_t i = first[static_cast<std::size_t>(a)] + k;
            int64_t j = repeat ? i / static_cast<int64_t>(whole)
                               : static_cast<int64_t>(std::floor((static_cast<double>(i) + 0.5) * in / o));
            // The clamp matters when the factor was rounded: 20000 elements enlarged to 40001
            // repeat by 2, and index 40000 would read element 20000, one past the end.
            maps[a][static_cast<std::size_t>(k)] = std::clamp<int64_t>(j, 0, in - 1);
        }
    }
    const std::size_t item = src.itemsize();
    const Shape& ss = src.strides();
    const Shape& ds = dst.strides();
    const int64_t inner = shape[nd - 1];
    std::vector<int64_t> idx(static_cast<std::size_t>(nd), 0);
    // An enlarged row repeats: a row made from the same source row as the last one is copied.
    const bool packed_rows = ds[nd - 1] == static_cast<int64_t>(item);
    const std::byte* last_row = nullptr;
    const std::byte* last_out = nullptr;
    while (true) {
        const std::byte* row = src.data();
        std::byte* out = dst.data();
        // Positions are worked out afresh from idx for all axes but the last. The loop further
        // down counts idx up like an odometer and ends when the first axis wraps; with a single
        // axis there is nothing to count and one pass does the work.
        for (int a = 0; a < nd - 1; ++a) {
            row += maps[a][static_cast<std::size_t>(idx[a])] * ss[a];
            out += idx[a] * ds[a];
        }
        // An earlier output run can be copied in one piece if its elements lie side by side. With
        // gaps between them the copy would also write over the bytes in between, which belong to
        // other parts of the destination.
        if (packed_rows && row == last_row) {
            std::memcpy(out, last_out, static_cast<std::size_t>(inner) * item);
        } else {
            for (int64_t i = 0; i < inner; ++i)
                std::memcpy(out + i * ds[nd - 1], row + maps[nd - 1][static_cast<std::size_t>(i)] * ss[nd - 1], item);
            last_row = row;
            last_out = out;
        }
        int a = nd - 2;
        for (; a >= 0; --a) {
            if (++idx[a] < shape[a]) break;
            idx[a] = 0;
        }
        if (a < 0) break;
    }
}

NdArray resize_nearest(const NdArray& src, const Shape& shape, int64_t max_bytes) {
    const auto need = checked_bytes(shape, src.itemsize());
    if (!need || *need > max_bytes)
        throw CziError("enlarged sub-block of shape " + shape_to_string(shape) + " exceeds the memory limit");
    NdArray out = NdArray::empty(src.dtype(), shape);
    resize_nearest_into(src, shape, std::vector<int64_t>(shape.size(), 0), out);
    return out;
}

void swap_colour_samples(NdArray& a, int samples) {
    // Samples 0 and 2 change places: BGR -> RGB, BGRA -> RGBA (alpha stays).
    const std::size_t item = a.itemsize();
    const int64_t pixels = a.size() / samples;
    std::byte* p = a.data();
    // Needs packed pixels of at least three samples. The largest sample in the type table is a
    // complex one of 8 bytes, so 16 bytes are enough to hold it.
    std::byte tmp[16];
    for (int64_t i = 0; i < pixels; ++i, p += item * samples) {
        std::memcpy(tmp, p, item);
        std::memcpy(p, p + 2 * item, item);
        std::memcpy(p + 2 * item, tmp, item);
    }
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Tables and entries

const CziPixelType* czi_pixel_type(int32_t code) {
    // Static, so callers may keep the returned pointer. A code that is not listed gives nullptr,
    // which _parse_entry turns into an error; entries that come from a file therefore have a known
    // type, and the fallbacks in dtype() and samples() do not apply to them.
    static const CziPixelType TYPES[] = {
        {0, "Gray8", DType::u8, 1},
        {1, "Gray16", DType::u16, 1},
        {2, "Gray32Float", DType::f32, 1},
        {3, "Bgr24", DType::u8, 3},
        {4, "Bgr48", DType::u16, 3},
        {8, "Bgr96Float", DType::f32, 3},
        {9, "Bgra32", DType::u8, 4},
        {10, "Gray64ComplexFloat", DType::c64, 1},
        {11, "Bgr192ComplexFloat", DType::c64, 3},
        {12, "Gray32", DType::i32, 1},
        {13, "Gray64", DType::i64, 1},
    };
    for (const auto& t : TYPES)
        if (t.code == code) return &t;
    return nullptr;
}

std::string czi_compression_name(int32_t code) {
    // An empty name marks a code that subblock_data refuses. Adding a name here needs a matching
    // case in its switch, or the block would pass the check and come back without pixels.
    switch (code) {
        case 0: return "Uncompressed";
        case 1: return "JpgFile";
        case 2: return "LZW";
        case 4: return "JpegXrFile";
        case 5: return "Zstd0";
        case 6: return "Zstd1";
        default: return "";
    }
}

DType CziDirectoryEntry::dtype() const {
    const CziPixelType* t = czi_pixel_type(pixel_type);
    return t ? t->dtype : DType::u8;
}

int CziDirectoryEntry::samples() const {
    const CziPixelType* t = czi_pixel_type(pixel_type);
    return t ? t->samples : 1;
}

int CziDirectoryEntry::axis_index(char letter) const {
    const auto p = axes.find(letter);
    return p == std::string::npos ? -1 : static_cast<int>(p);
}

bool CziDirectoryEntry::is_downscaled() const {
    // Compares X and Y alone, so a block stored smaller along another axis does not count as
    // downscaled. An axis that the entry lacks is passed over.
    for (char letter : {'X', 'Y'}) {
        const int i = axis_index(letter);
        if (i >= 0 && stored_shape[static_cast<std::size_t>(i)] < shape[static_cast<std::size_t>(i)]) return true;
    }
    return false;
}

// Picks the common pixel type of all the sub-blocks of an image: u8 with f32 gives f32, i32 with
// f32 gives f64. Complex wins over everything else, also over types that its 32-bit parts hold
// only approximately. An empty list gives u8.
DType czi_promote_types(const std::vector<DType>& types) {
    if (types.empty()) return DType::u8;
    bool complex = false, floating = false, wide_float = false, any_signed = false;
    std::size_t unsigned_size = 0, signed_size = 0;
    for (DType t : types) {
        switch (t) {
            case DType::c64: complex = true; break;
            case DType::f32: floating = true; break;
            case DType::f64: floating = wide_float = true; break;
            default:
                if (dtype_is_signed(t)) {
                    any_signed = true;
                    signed_size = std::max(signed_size, dtype_size(t));
                } else {
                    unsigned_size = std::max(unsigned_size, dtype_size(t));
                }
        }
    }
    if (complex) return DType::c64;
    if (floating) {
        // float32 holds integers of up to 16 bits exactly; wider ones need float64.
        const std::size_t int_size = std::max(unsigned_size, signed_size);
        return (wide_float || int_size > 2) ? DType::f64 : DType::f32;
    }
    if (!any_signed) {
        switch (unsigned_size) {
            case 1: return DType::u8;
            case 2: return DType::u16;
            case 4: return DType::u32;
            default: return DType::u64;
        }
    }
    // A signed type that also holds the widest unsigned one.
    const std::size_t need = std::max(signed_size, unsigned_size ? unsigned_size * 2 : 0);
    switch (need) {
        case 1: return DType::i8;
        case 2: return DType::i16;
        case 4: return DType::i32;
        case 8: return DType::i64;
        default: return DType::f64;
    }
}

namespace {

// Complex samples keep their real part when stored in a real type.
template <typename D, typename S> D cast_sample(S x) {
    if constexpr (std::is_same_v<S, std::complex<float>> && !std::is_same_v<D, std::complex<float>>)
        return static_cast<D>(x.real());
    else
        return static_cast<D>(x);
}

// One axis of a strided copy: extent, source stride, destination stride (bytes).
struct Axis {
    int64_t n, ss, ds;
};

// Adjacent axes that are contiguous in both arrays merge into one, so copies run in long rows.
void merge_contiguous_axes(std::vector<Axis>& axes) {
    // The list must not be empty, or size() - 1 wraps around; the callers put in a one-element
    // axis when none is left. 100 packed rows of 50 two-byte pixels turn {100, 100, 100} and {50,
    // 2, 2} into {5000, 2, 2}. Going from the innermost axis outwards lets a merged axis merge
    // again.
    for (std::size_t i = axes.size() - 1; i > 0; --i) {
        Axis& outer = axes[i - 1];
        const Axis& inner = axes[i];
        if (outer.ss == inner.ss * inner.n && outer.ds == inner.ds * inner.n) {
            outer = {outer.n * inner.n, inner.ss, inner.ds};
            axes.erase(axes.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

}  // namespace

void czi_copy_into(const NdArray& src, const NdArray& dst) {
    // Shapes have to agree; types and strides may differ. dst can be a const reference because the
    // pixels behind it change and the array object does not. The two must not overlap, since runs
    // go through memcpy.
    if (src.shape() != dst.shape()) throw std::invalid_argument("copy between arrays of different shapes");
    if (src.size() == 0) return;
    // Axes of extent 1 carry nothing; adjacent axes that are contiguous in both arrays merge.
    std::vector<Axis> axes;
    for (int a = 0; a < src.ndim(); ++a)
        if (src.dim(a) != 1) axes.push_back({src.dim(a), src.strides()[a], dst.strides()[a]});
    if (axes.empty()) axes.push_back({1, static_cast<int64_t>(src.itemsize()), static_cast<int64_t>(dst.itemsize())});
    merge_contiguous_axes(axes);
    const Axis last = axes.back();
    axes.pop_back();
    const std::size_t sitem = src.itemsize(), ditem = dst.itemsize();
    const bool same = src.dtype() == dst.dtype();
    const bool packed = same && last.ss == static_cast<int64_t>(sitem) && last.ds == static_cast<int64_t>(ditem);

    // Takes the cheapest of three ways for one innermost run: a single memcpy when both sides are
    // packed, element copies when the types agree but there are gaps, and a conversion of each
    // element when the types differ.
    auto copy_run = [&](const std::byte* s, std::byte* d) {
        if (packed) {
            std::memcpy(d, s, static_cast<std::size_t>(last.n) * sitem);
            return;
        }
        if (same) {
            for (int64_t i = 0; i < last.n; ++i) std::memcpy(d + i * last.ds, s + i * last.ss, sitem);
            return;
        }
        // The two types are resolved once per run and not per element. Elements travel through
        // memcpy because strided data need not be aligned for its type.
        visit_dtype(src.dtype(), [&](auto sv) {
            using S = decltype(sv);
            visit_dtype(dst.dtype(), [&](auto dv) {
                using D = decltype(dv);
                for (int64_t i = 0; i < last.n; ++i) {
                    S x;
                    std::memcpy(&x, s + i * last.ss, sizeof(S));
                    const D y = cast_sample<D>(x);
                    std::memcpy(d + i * last.ds, &y, sizeof(D));
                }
            });
        });
    };

    std::vector<int64_t> idx(axes.size(), 0);
    // Steps through the remaining outer axes, the last one fastest. If everything merged into one
    // run, axes is empty, a starts at -1 and the loop ends after a single copy.
    while (true) {
        const std::byte* s = src.data();
        std::byte* d = dst.data();
        for (std::size_t a = 0; a < axes.size(); ++a) {
            s += idx[a] * axes[a].ss;
            d += idx[a] * axes[a].ds;
        }
        copy_run(s, d);
        std::ptrdiff_t a = static_cast<std::ptrdiff_t>(axes.size()) - 1;
        for (; a >= 0; --a) {
            if (++idx[static_cast<std::size_t>(a)] < axes[static_cast<std::size_t>(a)].n) break;
            idx[static_cast<std::size_t>(a)] = 0;
        }
        if (a < 0) break;
    }
}

// ------------------------------------------------------------------------------------------------
// Opening

CziContainerReader::CziContainerReader(const std::string& path) {
    _open(CziByteSource::open_file(path), true);
}

CziContainerReader::CziContainerReader(std::shared_ptr<CziByteSource> source) {
    // The path is asked for before the source is moved away. Without one there is no folder in
    // which to look for a master file, so _open is told not to switch.
    const bool has_path = source && !source->path().empty();
    _open(std::move(source), has_path);
}

CziContainerReader::~CziContainerReader() = default;

const std::string& CziContainerReader::path() const {
    static const std::string EMPTY;
    return _source ? _source->path() : EMPTY;
}

namespace {

CziFileHeader read_file_header(const CziByteSource& src) {
    char magic[10];
    // The magic is tested on its own first, so that a short or foreign file is reported as not
    // being a CZI file, and not as a truncated one.
    if (!src.read_at(0, sizeof(magic), magic) || std::memcmp(magic, "ZISRAWFILE", 10) != 0)
        throw CziError("not a CZI file");
    std::byte seg[SEGMENT_HEADER_SIZE];
    if (!src.read_at(0, sizeof(seg), seg)) throw SegmentNotFoundError("can not read ZISRAW segment");
    std::byte d[FILE_HEADER_SIZE];
    if (!src.read_at(SEGMENT_HEADER_SIZE, sizeof(d), d)) throw CziFormatError("CZI file header is truncated");
    CziFileHeader h;
    h.major = rd_i32(d);
    h.minor = rd_i32(d + 4);
    std::memcpy(h.primary_file_guid.data(), d + 16, 16);
    std::memcpy(h.file_guid.data(), d + 32, 16);
    h.file_part = rd_i32(d + 48);
    h.directory_position = rd_i64(d + 52);
    h.metadata_position = rd_i64(d + 60);
    h.update_pending = rd_i32(d + 68) != 0;
    h.attachment_directory_position = rd_i64(d + 72);
    return h;
}

// "scan(2).czi" -> "scan"; nothing when the name has no "(n)" before its ".czi" ending.
std::optional<std::string> master_stem(const std::string& filename) {
    if (filename.size() < 4) return std::nullopt;
    std::string lower = filename;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.compare(lower.size() - 4, 4, ".czi") != 0) return std::nullopt;
    std::string stem = filename.substr(0, filename.size() - 4);
    if (stem.empty() || stem.back() != ')') return std::nullopt;
    const auto open = stem.rfind('(');
    // Demands at least one digit between the brackets: in "scan()" open is 4 and 6 > 5 rejects the
    // name, while "scan(2)" gives 6 > 6 and passes.
    if (open == std::string::npos || open + 2 > stem.size() - 1) return std::nullopt;
    for (std::size_t i = open + 1; i < stem.size() - 1; ++i)
        if (!std::isdigit(static_cast<unsigned char>(stem[i]))) return std::nullopt;
    return stem.substr(0, open);
}

}  // namespace

void CziContainerReader::_open(std::shared_ptr<CziByteSource> source, bool allow_master_switch) {
    if (!source) throw CziError("not a CZI file");
    _header = read_file_header(*source);
    _source = std::move(source);
    // A part number other than 0 means that this file belongs to a set whose master has the same
    // name without the number. Header and source are both replaced by the master's, so every later
    // position is read from that file.
    if (_header.file_part != 0) {
        const std::string part_path = _source->path();
        if (!allow_master_switch || part_path.empty())
            throw CziError("part " + std::to_string(_header.file_part) +
                           " of a multi-file CZI set cannot be read without its master file");
        const fs::path p = fs::path(part_path);
        const auto stem = master_stem(p.filename().string());
        if (!stem)
            throw CziError("CZI file is part " + std::to_string(_header.file_part) +
                           " of a multi-file set, but its name does not end in (n).czi");
        fs::path master = p.parent_path() / (*stem + ".czi");
        std::error_code ec;
        // Lower-case .czi is tried first, then the part's own spelling such as .CZI, which makes a
        // difference on file systems that tell upper and lower case apart. The error code overload
        // keeps an unreadable folder from throwing a file system exception here.
        if (!fs::is_regular_file(master, ec)) {
            fs::path alt = p.parent_path() / (*stem + p.extension().string());
            if (fs::is_regular_file(alt, ec)) master = alt;
        }
        if (!fs::is_regular_file(master, ec))
            throw CziError("master file of the multi-file CZI set not found: " + master.string());
        _source.reset();  // the part is closed before the master is opened
        auto master_source = CziByteSource::open_file(master.string());
        CziFileHeader mh = read_file_header(*master_source);
        // In a master the two ids are equal and the part number is 0. The test also means that one
        // switch is enough: a part cannot lead on to another part.
        if (mh.primary_file_guid != mh.file_guid || mh.file_part != 0)
            throw CziError(master.string() + " is not the master file of a multi-file CZI set");
        _header = mh;
        _source = std::move(master_source);
    }
    if (_header.update_pending) _warn("file is pending update");
}

void CziContainerReader::close() {
    // Cached results stay, so metadata() and shape() still answer after closing if they were asked
    // before. Reading a sub-block throws from then on, because _part_source needs _source even for
    // blocks in other parts.
    _source.reset();
    _parts.clear();
}

void CziContainerReader::_warn(const std::string& message) const {
    // The message is kept even when _quiet suppresses the printing.
    _warnings.push_back(message);
    if (!_quiet) std::cerr << "Warning: " << message << "\n";
}

const CziByteSource& CziContainerReader::_part_source(int32_t file_part) {
    if (!_source) throw CziError("CZI file is closed");
    if (file_part == 0) return *_source;
    // Part files are opened on first use and kept open until close(), so the many sub-blocks of
    // one part share a single handle.
    auto it = _parts.find(file_part);
    if (it != _parts.end()) return *it->second;
    if (file_part < 0 || _source->path().empty())
        throw CziFormatError("sub-block refers to file part " + std::to_string(file_part) +
                             ", which cannot be found");
    const fs::path master(_source->path());
    // Builds the name that master_stem takes apart: scan.czi and part 2 give scan(2).czi in the
    // same folder.
    const fs::path part = master.parent_path() /
                          (master.stem().string() + "(" + std::to_string(file_part) + ")" +
                           master.extension().string());
    std::error_code ec;
    if (!fs::is_regular_file(part, ec)) throw CziError("CZI part file not found: " + part.string());
    auto src = CziByteSource::open_file(part.string());
    // Refers to the source object and not to the pointer, so it stays good when src is moved into
    // the map.
    const CziByteSource& ref = *src;
    _parts.emplace(file_part, std::move(src));
    return ref;
}

// ------------------------------------------------------------------------------------------------
// Segments

namespace {

CziSegmentHeader segment_header_at(const CziByteSource& src, int64_t offset) {
    std::byte b[SEGMENT_HEADER_SIZE];
    if (!src.read_at(offset, sizeof(b), b)) throw SegmentNotFoundError("can not read ZISRAW segment");
    CziSegmentHeader h;
    h.sid = cut_at_nul(b, 16);
    h.allocated_size = rd_i64(b + 16);
    h.used_size = rd_i64(b + 24);
    h.offset = offset;
    // An unknown id that starts with ZISRAW is let through, so that scan_segments can step over
    // segment types not listed here; read_segment_header adds a warning for it. Any other bytes
    // mean that the offset does not point at a segment.
    if (!known_segment(h.sid) && h.sid.rfind("ZISRAW", 0) != 0)
        throw SegmentNotFoundError("not a ZISRAW segment");
    return h;
}

}  // namespace

CziSegmentHeader CziContainerReader::read_segment_header(int64_t offset) const {
    if (!_source) throw CziError("CZI file is closed");
    CziSegmentHeader h = segment_header_at(*_source, offset);
    if (!known_segment(h.sid))
        _warn("unknown segment type " + printable(h.sid));
    return h;
}

std::vector<CziSegmentHeader> CziContainerReader::scan_segments(const std::string& sid) {
    std::vector<CziSegmentHeader> found;
    int64_t offset = 0;
    const int64_t size = _source ? _source->size() : 0;
    while (offset >= 0 && offset < size) {
        CziSegmentHeader h;
        try {
            h = read_segment_header(offset);
        } catch (const SegmentNotFoundError&) {
            break;
        }
        if (h.sid == sid) found.push_back(h);
        // Ends the scan on a size that the file cannot hold, and keeps the sum below from
        // overflowing. The segments found so far are still returned, as they are when the next
        // header cannot be read.
        if (h.allocated_size < 0 || h.allocated_size > size) break;
        offset = h.data_offset() + h.allocated_size;  // always moves forward by at least 32 bytes
    }
    return found;
}

std::vector<std::byte> CziContainerReader::_read_bytes(const CziByteSource& src, int64_t offset, int64_t n) const {
    // n comes from the file, so it is held against the limit before memory is taken for it.
    if (n < 0 || n > _max_alloc) throw CziError("CZI data block of " + std::to_string(n) + " bytes exceeds the memory limit");
    std::vector<std::byte> out(static_cast<std::size_t>(n));
    if (!src.read_at(offset, out.size(), out.data()))
        throw CziFormatError("CZI data at offset " + std::to_string(offset) + " lies beyond the end of the file");
    return out;
}

// ------------------------------------------------------------------------------------------------
// Metadata

std::optional<std::string> CziContainerReader::metadata() {
    if (_metadata) return *_metadata;
    if (!_source) throw CziError("CZI file is closed");
    std::optional<CziSegmentHeader> seg;
    if (_header.metadata_position != 0) {
        try {
            CziSegmentHeader h = read_segment_header(_header.metadata_position);
            if (h.sid == "ZISRAWMETADATA") seg = h;
        } catch (const SegmentNotFoundError&) {
        }
    }
    // Reached when the header gives position 0, when no segment can be read there, or when it is
    // one of another type. The first metadata segment found by walking the file is then used.
    if (!seg) {
        _warn("Metadata segment not found");
        auto all = scan_segments("ZISRAWMETADATA");
        if (!all.empty()) seg = all.front();
    }
    std::optional<std::string> result;
    std::byte head[METADATA_HEADER_SIZE];
    if (seg && _source->read_at(seg->data_offset(), sizeof(head), head)) {
        const int64_t start = seg->data_offset() + METADATA_HEADER_SIZE;
        // A negative length counts as 0, and one that runs past the end of the file or over the
        // memory limit is cut. A damaged length thus gives shortened text and not an error.
        int64_t n = std::max<int32_t>(rd_i32(head), 0);
        n = std::min<int64_t>(n, _source->size() - start);
        n = std::min<int64_t>(n, _max_alloc);
        std::string raw(static_cast<std::size_t>(std::max<int64_t>(n, 0)), '\0');
        if (_source->read_at(start, raw.size(), raw.data())) {
            while (!raw.empty() && raw.back() == '\0') raw.pop_back();
            std::string xml;
            xml.reserve(raw.size());
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // Line ends become single newlines, as an XML parser would deliver them: CR LF
                // counts as one line end and a lone CR as another.
                if (raw[i] == '\r') {
                    xml += '\n';
                    if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
                } else {
                    xml += raw[i];
                }
            }
            result = replace_invalid_utf8(xml);
        }
    }
    _metadata = result;
    return result;
}

// ------------------------------------------------------------------------------------------------
// Directory

CziDirectoryEntry CziContainerReader::_parse_entry(const std::byte* p, std::size_t available,
                                                   std::size_t* used) const {
    // Serves both the directory and the copy of the entry inside each sub-block. The available
    // bytes are checked twice: for the fixed part, before the dimension count can be read, and
    // again for the size that this count leads to.
    if (available < CziDirectoryEntry::FIXED_SIZE) throw CziFormatError("DirectoryEntryDV is truncated");
    if (p[0] != std::byte{'D'} || p[1] != std::byte{'V'}) throw CziFormatError("not a DirectoryEntryDV");
    CziDirectoryEntry e;
    e.pixel_type = rd_i32(p + 2);
    e.file_position = rd_i64(p + 6);
    e.file_part = rd_i32(p + 14);
    e.compression = rd_i32(p + 18);
    e.pyramid_type = static_cast<uint8_t>(p[22]);
    const int32_t count = rd_i32(p + 28);
    // Has to come before the size is worked out, because a negative count would turn into a huge
    // one in the cast to size_t.
    if (count < 0 || count > MAX_DIMENSIONS)
        throw CziFormatError("DirectoryEntryDV has an invalid dimension count " + std::to_string(count));
    const std::size_t size = CziDirectoryEntry::FIXED_SIZE + CziDirectoryEntry::DIMENSION_SIZE * static_cast<std::size_t>(count);
    if (available < size) throw CziFormatError("DirectoryEntryDV is truncated");
    for (int32_t i = 0; i < count; ++i) {
        const std::byte* d = p + CziDirectoryEntry::FIXED_SIZE + CziDirectoryEntry::DIMENSION_SIZE * i;
        CziDimensionEntry de;
        de.dimension = cut_at_nul(d, 4);
        de.start = rd_i32(d + 4);
        de.size = rd_i32(d + 8);
        de.start_coordinate = rd_f32(d + 12);
        de.stored_size = rd_i32(d + 16);
        e.dimension_entries.push_back(std::move(de));
    }
    // The file lists the fastest-varying dimension first. Turned round, the last axis varies
    // fastest, which is the C order that read_stored_box and the decoded arrays assume for
    // stored_shape.
    std::reverse(e.dimension_entries.begin(), e.dimension_entries.end());
    const CziPixelType* type = czi_pixel_type(e.pixel_type);
    if (!type) throw CziUnsupportedError("unsupported CZI pixel type " + std::to_string(e.pixel_type));
    for (const auto& de : e.dimension_entries) {
        const char letter = de.dimension.empty() ? '?' : de.dimension[0];
        // M numbers the tiles of a mosaic and is no axis of the image. It is set aside for the
        // painting order in filtered_subblock_directory; if it is listed more than once, the first
        // one in the reversed order counts.
        if (letter == 'M') {
            if (!e.mosaic_index) e.mosaic_index = de.start;
            continue;
        }
        e.axes += letter;
        e.shape.push_back(de.size);
        // A stored size of 0 stands for the full size. Where the two differ, the pixels were
        // stored at another scale and are resampled to shape later.
        e.stored_shape.push_back(de.stored_size != 0 ? de.stored_size : de.size);
        e.start.push_back(de.start);
    }
    // The samples of a pixel become a last axis of their own, named 0, with extent 1 for grey
    // pixels. All entries therefore have at least this axis, and the loops elsewhere that run
    // while i + 1 < n leave it out.
    e.axes += '0';
    e.shape.push_back(type->samples);
    e.stored_shape.push_back(type->samples);
    e.start.push_back(0);
    if (used) *used = size;
    return e;
}

std::vector<CziDirectoryEntry> CziContainerReader::_read_directory_segment(const CziSegmentHeader& seg) {
    std::byte head[DIRECTORY_HEADER_SIZE];
    if (!_source->read_at(seg.data_offset(), sizeof(head), head))
        throw CziFormatError("SubBlockDirectory segment is truncated");
    const int32_t count = rd_i32(head);
    if (count < 0) throw CziFormatError("SubBlockDirectory has a negative entry count");
    // Every entry takes at least 32 bytes, which bounds a plausible count by the file size.
    const int64_t first = seg.data_offset() + DIRECTORY_HEADER_SIZE;
    if (static_cast<int64_t>(count) * CziDirectoryEntry::FIXED_SIZE > _source->size() - first)
        throw CziFormatError("SubBlockDirectory is truncated");
    std::vector<CziDirectoryEntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    Cursor cur(*_source, first, _source->size());
    for (int32_t i = 0; i < count; ++i) {
        const std::byte* fixed = cur.peek(CziDirectoryEntry::FIXED_SIZE);
        if (!fixed) throw CziFormatError("SubBlockDirectory is truncated");
        const int32_t dims = rd_i32(fixed + 28);
        // Clamped just to choose how many bytes to look at; _parse_entry reads the raw count again
        // and rejects a bad one. dims is copied out beforehand because the second peek can move
        // the buffer that fixed points into.
        const std::size_t size = CziDirectoryEntry::FIXED_SIZE +
            CziDirectoryEntry::DIMENSION_SIZE * static_cast<std::size_t>(std::clamp(dims, 0, MAX_DIMENSIONS));
        const std::byte* whole = cur.peek(size);
        if (!whole) throw CziFormatError("SubBlockDirectory is truncated");
        std::size_t used = 0;
        entries.push_back(_parse_entry(whole, size, &used));
        cur.advance(used);
    }
    return entries;
}

const std::vector<CziDirectoryEntry>& CziContainerReader::subblock_directory() {
    if (_directory) return *_directory;
    if (!_source) throw CziError("CZI file is closed");
    std::optional<CziSegmentHeader> seg;
    if (_header.directory_position != 0) {
        try {
            CziSegmentHeader h = read_segment_header(_header.directory_position);
            if (h.sid == "ZISRAWDIRECTORY") seg = h;
        } catch (const SegmentNotFoundError&) {
        }
    }
    std::vector<CziDirectoryEntry> entries;
    if (seg) {
        entries = _read_directory_segment(*seg);
    } else {
        _warn("SubBlockDirectory segment not found");
        for (const CziSegmentHeader& s : scan_segments("ZISRAWSUBBLOCK")) {
            CziDirectoryEntry e;
            e.file_position = s.offset;
            CziSubBlock sb = read_subblock(e);
            // The entry embedded in the segment carries a position and a part number of its own.
            // The scan has just found the segment at this offset in this file, so these values
            // replace them, and later reads come back to the same place.
            sb.entry.file_position = s.offset;
            sb.entry.file_part = 0;
            entries.push_back(std::move(sb.entry));
        }
    }
    _directory = std::move(entries);
    return *_directory;
}

const std::vector<CziDirectoryEntry>& CziContainerReader::filtered_subblock_directory() {
    if (_filtered) return *_filtered;
    const auto& all = subblock_directory();
    std::vector<CziDirectoryEntry> picked;
    // If some entries carry a mosaic index, those without one are left out. Sorting by the index
    // sets the painting order, in which later tiles cover earlier ones; the stable sort keeps
    // directory order among equal indices.
    for (const auto& e : all)
        if (e.mosaic_index) picked.push_back(e);
    if (picked.empty()) {
        picked = all;
    } else {
        std::stable_sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) {
            return *a.mosaic_index < *b.mosaic_index;
        });
    }
    // Downscaled pyramid subblocks sit beside the full-resolution tiles of the same plane; they
    // would be enlarged and painted over the real pixels. Keep them only for planes that have
    // nothing else.
    auto plane_key = [](const CziDirectoryEntry& e) {
        // Names a plane by its axes and by the starts of all axes but X and Y. With axes CYX0, the
        // tiles of channel 1 share the key "CYX0:1,0," wherever they lie in the plane.
        std::string key = e.axes + ":";
        for (std::size_t i = 0; i < e.axes.size(); ++i)
            if (e.axes[i] != 'X' && e.axes[i] != 'Y') key += std::to_string(e.start[i]) + ",";
        return key;
    };
    std::set<std::string> full_resolution;
    for (const auto& e : picked)
        if (!e.is_pyramid_subblock()) full_resolution.insert(plane_key(e));
    std::vector<CziDirectoryEntry> kept;
    kept.reserve(picked.size());
    for (auto& e : picked)
        if (!e.is_pyramid_subblock() || !full_resolution.count(plane_key(e))) kept.push_back(std::move(e));
    _filtered = std::move(kept);
    return *_filtered;
}

// ------------------------------------------------------------------------------------------------
// Subblocks

CziSubBlock CziContainerReader::read_subblock(const CziDirectoryEntry& entry) {
    const CziByteSource& src = _part_source(entry.file_part);
    CziSegmentHeader h = segment_header_at(src, entry.file_position);
    if (h.sid != "ZISRAWSUBBLOCK")
        throw CziFormatError("no sub-block segment at offset " + std::to_string(entry.file_position));
    // The fixed part and the embedded entry; entries with many dimensions are longer.
    const int64_t start = h.data_offset();
    // Covers the longest entry that _parse_entry accepts, or what is left of the file if that is
    // less. A block near the end of the file is fine as long as its own entry fits.
    const int64_t avail = std::min<int64_t>(src.size() - start,
                                            SUBBLOCK_FIXED_SIZE + CziDirectoryEntry::FIXED_SIZE +
                                                CziDirectoryEntry::DIMENSION_SIZE * MAX_DIMENSIONS);
    if (avail < SUBBLOCK_FIXED_SIZE + CziDirectoryEntry::FIXED_SIZE)
        throw CziFormatError("sub-block segment is truncated");
    std::vector<std::byte> b(static_cast<std::size_t>(avail));
    if (!src.read_at(start, b.size(), b.data())) throw CziFormatError("sub-block segment is truncated");
    CziSubBlock sb;
    sb.metadata_size = rd_i32(b.data());
    sb.attachment_size = rd_i32(b.data() + 4);
    sb.data_size = rd_i64(b.data() + 8);
    std::size_t used = 0;
    sb.entry = _parse_entry(b.data() + SUBBLOCK_FIXED_SIZE, b.size() - SUBBLOCK_FIXED_SIZE, &used);
    // Taken from the caller's entry: the pixels lie in the file from which this segment was read,
    // whatever part number the embedded entry gives.
    sb.file_part = entry.file_part;
    if (sb.metadata_size < 0 || sb.attachment_size < 0 || sb.data_size < 0)
        throw CziFormatError("sub-block segment at offset " + std::to_string(entry.file_position) +
                             " has negative sizes");
    // The entry takes up at least 240 bytes, and more if it is longer. With 1000 bytes of
    // metadata, an entry of 132 bytes puts the pixels at start + 16 + 240 + 1000, and one of 272
    // bytes at start + 16 + 272 + 1000.
    sb.data_offset = start + SUBBLOCK_FIXED_SIZE +
                     std::max<int64_t>(SUBBLOCK_MIN_ENTRY_AREA, static_cast<int64_t>(used)) + sb.metadata_size;
    // The first test keeps the subtraction in the second from going negative, and comparing with
    // the remainder avoids a sum that could overflow.
    if (sb.data_offset > src.size() || sb.data_size > src.size() - sb.data_offset)
        throw CziFormatError("sub-block data at offset " + std::to_string(sb.data_offset) +
                             " lies beyond the end of the file");
    return sb;
}

std::vector<CziSubBlock> CziContainerReader::subblocks() {
    std::vector<CziSubBlock> out;
    for (const auto& e : subblock_directory()) out.push_back(read_subblock(e));
    return out;
}

NdArray CziContainerReader::subblock_data(const CziSubBlock& sb, bool resize) {
    const CziDirectoryEntry& e = sb.entry;
    const CziPixelType* type = czi_pixel_type(e.pixel_type);
    if (!type) throw CziUnsupportedError("unsupported CZI pixel type " + std::to_string(e.pixel_type));
    const std::string compression = czi_compression_name(e.compression);
    if (compression.empty())
        throw CziUnsupportedError("unsupported CZI compression " + std::to_string(e.compression));
    const std::size_t item = dtype_size(type->dtype);
    // Sizes are worked out from stored_shape and not from shape, because the stream holds the
    // pixels as stored; enlarging them is the last step.
    const auto expected = checked_bytes(e.stored_shape, item);
    if (!expected) throw CziFormatError("sub-block has an invalid stored shape " + shape_to_string(e.stored_shape));
    if (*expected > _max_alloc)
        throw CziError("sub-block of stored shape " + shape_to_string(e.stored_shape) +
                       " exceeds the memory limit");
    const std::size_t want = static_cast<std::size_t>(*expected);
    // What the stored bytes can give at most, per compression: a sub-block that claims far more
    // pixels than its stream can hold is refused before anything is allocated for it.
    {
        uint64_t ratio = 0;
        switch (e.compression) {
            case 1: ratio = 2048; break;             // JPEG
            case 2: ratio = 4096; break;             // LZW
            case 4: ratio = 4096; break;             // JPEG XR
            case 5: case 6: ratio = 1 << 16; break;  // Zstandard
            default: break;
        }
        constexpr uint64_t ALWAYS_BELIEVED = uint64_t{1} << 20;
        // For 100 MiB of JPEG pixels want / ratio is 51200, so a block with fewer stored bytes
        // than that is refused. Claims of up to 1 MiB pass without this test. Uncompressed data
        // keeps ratio 0 and has to match its size exactly below.
        if (ratio && want > ALWAYS_BELIEVED && want / ratio > static_cast<uint64_t>(sb.data_size))
            throw CziFormatError("sub-block claims " + std::to_string(want) + " bytes of pixels (stored shape " +
                                 shape_to_string(e.stored_shape) + ") from only " + std::to_string(sb.data_size) +
                                 " stored bytes");
    }
    const CziByteSource& src = _part_source(sb.file_part);

    auto mismatch = [&](std::size_t got) {
        return CziFormatError("sub-block data of " + std::to_string(got) + " bytes does not match its stored shape " +
                              shape_to_string(e.stored_shape) + " of " + type->name + " pixels");
    };

    // Decoded bytes become the array without another copy where the decoder allows it.
    auto fresh = [&] { return NdArray::empty(type->dtype, e.stored_shape); };
    // The vector moves into a shared owner that the array keeps alive, so the pixels stay where
    // the decoder wrote them.
    auto adopt = [&](std::vector<std::byte>&& bytes) {
        auto owner = std::make_shared<std::vector<std::byte>>(std::move(bytes));
        std::byte* p = owner->data();
        return NdArray::from_buffer(std::shared_ptr<const void>(owner, p), p, type->dtype, e.stored_shape);
    };
    // Gives decoded bytes the stored shape and pixel type, whatever shape the decoder reported.
    // The caller has to compare the byte count with want first, as nothing here does.
    auto reinterpret = [&](const NdArray& decoded) {
        const NdArray c = decoded.contiguous();
        return NdArray::from_buffer(c.owner(), c.data(), type->dtype, e.stored_shape);
    };

    NdArray out;
    try {
        switch (e.compression) {
            case 0: {
                if (static_cast<std::size_t>(sb.data_size) != want) throw mismatch(static_cast<std::size_t>(sb.data_size));
                out = fresh();
                if (want && !src.read_at(sb.data_offset, want, out.data()))
                    throw CziFormatError("sub-block data lies beyond the end of the file");
                break;
            }
            case 1: {
                const auto raw = _read_bytes(src, sb.data_offset, sb.data_size);
                // The header alone tells the decoded size, so a stream that does not match is
                // refused before any of its pixels are decoded.
                const auto info = codecs::read_jpeg_info(raw);
                const std::size_t got = static_cast<std::size_t>(info.width) * static_cast<std::size_t>(info.height) *
                                        static_cast<std::size_t>(info.components);
                if (got != want) throw mismatch(got);
                out = reinterpret(codecs::decode_jpeg(raw));
                break;
            }
            case 2: {
                const auto raw = _read_bytes(src, sb.data_offset, sb.data_size);
                // One byte above want lets a stream that is a single byte too long finish and be
                // reported as a mismatch with its shape. A longer one stops inside decode_lzw,
                // which limits the memory it can take.
                auto decoded = codecs::decode_lzw(raw, want + 1);
                if (decoded.size() != want) throw mismatch(decoded.size());
                out = adopt(std::move(decoded));
                break;
            }
            case 4: {
                NdArray decoded;
                // A block that _prefetch_jpegxr decoded ahead is taken out of the map, so its
                // memory is released together with the array. A block that is not there is decoded
                // alone.
                if (auto it = _jxr_decoded.find({sb.file_part, sb.data_offset}); it != _jxr_decoded.end()) {
                    decoded = std::move(it->second);
                    _jxr_decoded.erase(it);
                } else {
                    decoded = czi::decode_jpegxr_isolated(_read_bytes(src, sb.data_offset, sb.data_size), want);
                }
                if (decoded.nbytes() != want) throw mismatch(decoded.nbytes());
                out = reinterpret(decoded);
                break;
            }
            case 5: {
                const auto raw = _read_bytes(src, sb.data_offset, sb.data_size);
                out = fresh();
                czi::decode_zstd0(raw, std::span<std::byte>(out.data(), want));
                break;
            }
            case 6: {
                const auto raw = _read_bytes(src, sb.data_offset, sb.data_size);
                out = fresh();
                czi::decode_zstd1(raw, std::span<std::byte>(out.data(), want), item);
                break;
            }
        }
    } catch (const czi::SizeMismatch& err) {
        // SizeMismatch derives from CodecError, so this handler has to come before the general one
        // to be reached at all.
        throw CziFormatError(std::string("sub-block does not match its stored shape ") +
                             shape_to_string(e.stored_shape) + ": " + err.what());
    } catch (const czi::CodecError& err) {
        throw CziError(err.what());
    } catch (const codecs::JpegError& err) {
        throw CziError(err.what());
    } catch (const codecs::LzwError& err) {
        throw CziError(err.what());
    }

    // JPEG XR hands back RGB already; everything else is stored BGR.
    if (e.compression != 4 && (type->samples == 3 || type->samples == 4)) swap_colour_samples(out, type->samples);
    // read_region_into asks for the stored size where the two shapes differ and enlarges just the
    // part it needs, which avoids a full-size copy of the block.
    if (resize && e.stored_shape != e.shape) out = resize_nearest(out, e.shape, _max_alloc);
    return out;
}

// ------------------------------------------------------------------------------------------------
// Geometry and assembly

const CziContainerReader::Geometry& CziContainerReader::_geometry() {
    if (_geom) return *_geom;
    const auto& entries = filtered_subblock_directory();
    if (entries.empty()) throw CziFormatError("CZI sub-block directory is empty");
    Geometry g;
    g.axes = entries.front().axes;
    const std::size_t n = g.axes.size();
    // One axes string has to fit all entries, because the loops below and the placement of tiles
    // match axes by position and not by letter.
    for (const auto& e : entries)
        if (e.axes != g.axes)
            throw CziFormatError("CZI sub-blocks have different dimensions (" + g.axes + " and " + e.axes + ")");
    std::vector<int64_t> lo(n, std::numeric_limits<int64_t>::max()), hi(n, std::numeric_limits<int64_t>::min());
    std::vector<DType> types;
    for (const auto& e : entries) {
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (e.shape[i] < 1)
                throw CziFormatError(std::string("CZI sub-block has an empty extent along ") + g.axes[i]);
            // Two tiles that start at X 100 and 612, each 512 wide, give lo = 100 and hi = 1124,
            // so the image starts at 100 and is 1024 wide.
            lo[i] = std::min(lo[i], e.start[i]);
            hi[i] = std::max(hi[i], e.start[i] + e.shape[i]);
        }
        types.push_back(e.dtype());
    }
    g.shape.assign(n, 0);
    g.start.assign(n, 0);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        g.start[i] = lo[i];
        g.shape[i] = hi[i] - lo[i];
    }
    g.shape[n - 1] = entries.front().samples();
    g.dtype = czi_promote_types(types);

    // Scenes may lie far apart on the stage (wells of a plate); each is placed at the top-left of
    // the plane instead of keeping the empty space between them.
    g.scene_axis = entries.front().axis_index('S');
    g.x_axis = entries.front().axis_index('X');
    g.y_axis = entries.front().axis_index('Y');
    if (g.scene_axis >= 0 && g.x_axis >= 0 && g.y_axis >= 0 && g.shape[static_cast<std::size_t>(g.scene_axis)] > 1) {
        // Scenes at X 0 to 100 and 5000 to 5080 give a plane 100 wide, the width of the widest
        // scene, and not 5080. scene_origin keeps the corner of each scene so that _entry_offset
        // can move its tiles; it stays empty when all entries belong to one scene, and plain
        // offsets then hold.
        std::map<int64_t, std::array<int64_t, 4>> box;  // scene -> x0, y0, x1, y1
        const auto sa = static_cast<std::size_t>(g.scene_axis), xa = static_cast<std::size_t>(g.x_axis),
                   ya = static_cast<std::size_t>(g.y_axis);
        for (const auto& e : entries) {
            auto [it, fresh] = box.try_emplace(e.start[sa], std::array<int64_t, 4>{
                e.start[xa], e.start[ya], e.start[xa] + e.shape[xa], e.start[ya] + e.shape[ya]});
            if (!fresh) {
                auto& b = it->second;
                b[0] = std::min(b[0], e.start[xa]);
                b[1] = std::min(b[1], e.start[ya]);
                b[2] = std::max(b[2], e.start[xa] + e.shape[xa]);
                b[3] = std::max(b[3], e.start[ya] + e.shape[ya]);
            }
        }
        if (box.size() > 1) {
            int64_t w = 0, h = 0;
            for (const auto& [scene, b] : box) {
                g.scene_origin[scene] = {b[0], b[1]};
                w = std::max(w, b[2] - b[0]);
                h = std::max(h, b[3] - b[1]);
            }
            g.shape[xa] = w;
            g.shape[ya] = h;
        }
    }
    _geom = std::move(g);
    return *_geom;
}

std::vector<int64_t> CziContainerReader::_entry_offset(const CziDirectoryEntry& e) {
    const Geometry& g = _geometry();
    std::vector<int64_t> off(g.shape.size(), 0);
    for (std::size_t i = 0; i + 1 < off.size() && i < e.start.size(); ++i) off[i] = e.start[i] - g.start[i];
    if (!g.scene_origin.empty()) {
        const auto sa = static_cast<std::size_t>(g.scene_axis);
        // With the corner of its scene at X 5000, a tile that starts at 5040 lands at 40.
        // pyramid_tiles also passes entries outside the filtered list, whose scene may have no
        // corner here; they keep the plain offset.
        auto it = g.scene_origin.find(e.start[sa]);
        if (it != g.scene_origin.end()) {
            off[static_cast<std::size_t>(g.x_axis)] = e.start[static_cast<std::size_t>(g.x_axis)] - it->second.first;
            off[static_cast<std::size_t>(g.y_axis)] = e.start[static_cast<std::size_t>(g.y_axis)] - it->second.second;
        }
    }
    return off;
}

const std::vector<CziPyramidTile>& CziContainerReader::pyramid_tiles() {
    if (_pyramid) return *_pyramid;
    const Geometry& g = _geometry();
    // A plane without full-resolution tiles is painted from its pyramid sub-blocks. Those already
    // belong to the image and must not be listed a second time as tiles of a reduced layer.
    std::set<std::pair<int32_t, int64_t>> assembled;
    for (const auto& e : filtered_subblock_directory()) assembled.insert({e.file_part, e.file_position});
    // The factor of one axis: a power of two f with stored = size / f rounded either way, or 0.
    auto factor = [](int64_t size, int64_t stored) -> int64_t {
        if (stored <= 0 || size <= stored) return 0;
        // 1001 pixels halved may be stored as 500 or 501: 500 x 2 + 1 >= 1001 and 501 x 2 <= 1002,
        // so both give 2. A stored size of 250 fails the test for 2 and gives 4.
        for (int64_t f = 2; f <= (int64_t{1} << 30); f *= 2)
            if (stored * f <= size + f - 1 && stored * f + f - 1 >= size) return f;
        return 0;
    };
    std::vector<CziPyramidTile> tiles;
    if (g.x_axis >= 0 && g.y_axis >= 0) {
        const auto xa = static_cast<std::size_t>(g.x_axis), ya = static_cast<std::size_t>(g.y_axis);
        for (const auto& e : subblock_directory()) {
            if (!e.is_pyramid_subblock() || e.axes != g.axes || assembled.count({e.file_part, e.file_position})) continue;
            const int64_t f = factor(e.shape[xa], e.stored_shape[xa]);
            // Both axes have to shrink by the same power of two, or the tile fits no single layer.
            if (f == 0 || factor(e.shape[ya], e.stored_shape[ya]) != f) continue;
            std::vector<int64_t> off = _entry_offset(e);
            bool inside = true;
            // Along the other axes a tile has to lie inside the image, so that it belongs to a
            // plane the image has. X and Y are not tested.
            for (std::size_t i = 0; i + 1 < off.size() && inside; ++i)
                inside = i == xa || i == ya || (off[i] >= 0 && off[i] + e.shape[i] <= g.shape[i]);
            if (!inside) continue;
            // The layer is the base-2 logarithm of the factor: 2 gives layer 1 and 4 gives layer
            // 2.
            int layer = 0;
            while ((int64_t{1} << layer) < f) ++layer;
            tiles.push_back({e, std::move(off), layer});
        }
    }
    _pyramid = std::move(tiles);
    return *_pyramid;
}

const std::string& CziContainerReader::axes() { return _geometry().axes; }
const Shape& CziContainerReader::shape() { return _geometry().shape; }
const std::vector<int64_t>& CziContainerReader::start() { return _geometry().start; }
DType CziContainerReader::dtype() { return _geometry().dtype; }

int64_t CziContainerReader::nbytes() {
    const Geometry& g = _geometry();
    // A size that does not fit in 64 bits is reported as the largest int64 value, so that it still
    // compares as too large against a limit.
    return checked_bytes(g.shape, dtype_size(g.dtype)).value_or(std::numeric_limits<int64_t>::max());
}

NdArray CziContainerReader::asarray() {
    const Shape& s = shape();
    return read_region(std::vector<int64_t>(s.size(), 0), s);
}

NdArray CziContainerReader::read_region(const std::vector<int64_t>& begin, const Shape& extent) {
    const Geometry& g = _geometry();
    if (extent.size() != g.shape.size()) throw std::invalid_argument("region does not match the image's axes");
    const auto bytes = checked_bytes(extent, dtype_size(g.dtype));
    if (!bytes || *bytes > _max_alloc)
        throw CziError("image region of shape " + shape_to_string(extent) + " exceeds the memory limit of " +
                       std::to_string(_max_alloc) + " bytes");
    for (std::size_t i = 0; i < extent.size(); ++i)
        if (extent[i] < 0 || extent[i] > g.shape[i]) throw std::invalid_argument("region lies outside the image");
    NdArray out = NdArray::empty(g.dtype, extent);
    // begin is checked in there. The array from empty() need not be cleared here, because
    // read_region_into sets the parts that no sub-block paints to 0.
    read_region_into(begin, out);
    return out;
}

namespace {

// Uncompressed grey pixels go from the file straight into the region when each contiguous run
// is long: one positioned read per run instead of a read of the whole subblock and a copy. For
// short runs (a narrow tile of a wide image) one large read and a copy cost less.
constexpr std::size_t MIN_DIRECT_RUN_BYTES = 64 << 10;

// How many times over the subblocks of one region may paint it.
constexpr double MAX_OVERDRAW = 64;

// Reads the box of dst's shape that starts at `lo` (per axis, in subblock coordinates) of a
// C-contiguous array of `shape` stored at `offset` into `dst`. Returns false, having read
// nothing, when its runs are too short; throws when the file ends early.
bool read_stored_box(const CziByteSource& src, int64_t offset, const Shape& shape, const std::vector<int64_t>& lo,
                     const NdArray& dst) {
    const std::size_t item = dst.itemsize();
    const int nd = dst.ndim();
    // Byte strides of the block as it lies in the file. They follow from its full shape, while dst
    // has strides of its own and covers just a part of it.
    std::vector<int64_t> ss(static_cast<std::size_t>(nd));
    int64_t stride = static_cast<int64_t>(item);
    for (int a = nd - 1; a >= 0; --a) {
        ss[static_cast<std::size_t>(a)] = stride;
        stride *= shape[static_cast<std::size_t>(a)];
    }
    std::vector<Axis> axes;
    int64_t start = offset;
    for (int a = 0; a < nd; ++a) {
        start += lo[static_cast<std::size_t>(a)] * ss[static_cast<std::size_t>(a)];
        if (dst.dim(a) != 1) axes.push_back({dst.dim(a), ss[static_cast<std::size_t>(a)], dst.strides()[a]});
    }
    if (axes.empty()) axes.push_back({1, static_cast<int64_t>(item), static_cast<int64_t>(item)});
    merge_contiguous_axes(axes);
    const Axis last = axes.back();
    axes.pop_back();
    // A run has to be packed on both sides to be read straight into place. A region 1500 wide in a
    // tile 3000 wide gives runs of 3000 bytes for two-byte pixels, below the 65536 needed, so the
    // caller reads the whole block instead. If all axes merge into one run, a single read does the
    // job and its length does not matter.
    if (last.ss != static_cast<int64_t>(item) || last.ds != static_cast<int64_t>(item)) return false;
    const std::size_t run = static_cast<std::size_t>(last.n) * item;
    if (!axes.empty() && run < MIN_DIRECT_RUN_BYTES) return false;
    std::vector<int64_t> idx(axes.size(), 0);
    while (true) {
        int64_t at = start;
        std::byte* d = dst.data();
        for (std::size_t a = 0; a < axes.size(); ++a) {
            at += idx[a] * axes[a].ss;
            d += idx[a] * axes[a].ds;
        }
        if (!src.read_at(at, run, d)) throw CziFormatError("sub-block data lies beyond the end of the file");
        std::ptrdiff_t a = static_cast<std::ptrdiff_t>(axes.size()) - 1;
        for (; a >= 0; --a) {
            if (++idx[static_cast<std::size_t>(a)] < axes[static_cast<std::size_t>(a)].n) break;
            idx[static_cast<std::size_t>(a)] = 0;
        }
        if (a < 0) break;
    }
    return true;
}

}  // namespace

void CziContainerReader::_prefetch_jpegxr(const std::vector<const CziDirectoryEntry*>& entries) {
    // Decodes ahead for subblock_data, which looks up each result by file part and data offset.
    // Whatever an earlier region left behind is dropped first.
    _jxr_decoded.clear();
    std::vector<std::vector<std::byte>> raws;
    std::vector<std::size_t> wants;
    std::vector<std::pair<int32_t, int64_t>> keys;
    int64_t total = 0;
    for (const CziDirectoryEntry* e : entries) {
        const CziSubBlock sb = read_subblock(*e);
        const CziPixelType* type = czi_pixel_type(sb.entry.pixel_type);
        if (sb.entry.compression != 4 || !type) continue;
        const auto want = checked_bytes(sb.entry.stored_shape, dtype_size(type->dtype));
        // Compares with what is left of the budget, so that the pixels of one batch together stay
        // within _max_alloc and no sum can overflow.
        if (!want || *want > _max_alloc - total) continue;  // decoded alone, which says why
        total += *want;
        raws.push_back(_read_bytes(_part_source(sb.file_part), sb.data_offset, sb.data_size));
        wants.push_back(static_cast<std::size_t>(*want));
        keys.emplace_back(sb.file_part, sb.data_offset);
    }
    // A single stream gains nothing from a batch; subblock_data decodes it when its turn comes.
    if (raws.size() < 2) return;
    std::vector<std::span<const std::byte>> streams(raws.begin(), raws.end());
    std::vector<NdArray> decoded;
    try {
        decoded = czi::decode_jpegxr_isolated(streams, wants);
    } catch (const czi::SizeMismatch& err) {
        throw CziFormatError(std::string("sub-block does not match its stored shape: ") + err.what());
    } catch (const czi::CodecError& err) {
        throw CziError(err.what());
    }
    // Results come back in the order of the streams, so index i joins each array to its key.
    for (std::size_t i = 0; i < keys.size(); ++i) _jxr_decoded[keys[i]] = std::move(decoded[i]);
}

void CziContainerReader::read_region_into(const std::vector<int64_t>& begin, NdArray& out) {
    const Geometry& g = _geometry();
    const std::size_t n = g.shape.size();
    const Shape& extent = out.shape();
    // The output has to be contiguous because clear() below zeroes nbytes() bytes in one stretch
    // from data().
    if (begin.size() != n || extent.size() != n || out.dtype() != g.dtype || !out.is_contiguous())
        throw std::invalid_argument("region does not match the image's axes");
    for (std::size_t i = 0; i < n; ++i)
        if (begin[i] < 0 || begin[i] > g.shape[i] || extent[i] > g.shape[i] - begin[i])
            throw std::invalid_argument("region lies outside the image");
    const auto& entries = filtered_subblock_directory();
    struct Touching {
        // Points into the cached filtered directory, which stays unchanged while the region is
        // painted.
        const CziDirectoryEntry* entry;
        std::vector<int64_t> off;
    };
    std::vector<Touching> touching;
    for (const auto& e : entries) {
        std::vector<int64_t> off = _entry_offset(e);
        bool touches = true;
        // Intervals are half open: a tile that ends exactly where the region begins does not touch
        // it. The sample axis is left out here and tested further down.
        for (std::size_t i = 0; i + 1 < n && touches; ++i)
            touches = off[i] < begin[i] + extent[i] && off[i] + e.shape[i] > begin[i];
        if (touches) touching.push_back({&e, std::move(off)});
    }
    // Later subblocks overwrite earlier ones: of several entries painting the same box only the
    // last is read (a crafted directory may list one subblock thousands of times).
    {
        std::unordered_set<std::string> seen;
        std::vector<Touching> kept;
        // Walks backwards, so that the entry kept for a box is the one painted last, and then
        // turns the list round to restore the painting order. Of A, B and C, with A and C on the
        // same box, B and C remain.
        for (auto it = touching.rbegin(); it != touching.rend(); ++it) {
            std::string key;
            for (std::size_t i = 0; i < n; ++i)
                key += std::to_string(it->off[i]) + ":" + std::to_string(it->entry->shape[i]) + ",";
            if (seen.insert(std::move(key)).second) kept.push_back(std::move(*it));
        }
        touching.assign(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
    }
    // Mosaic tiles overlap a little; boxes that together paint the region many times over are
    // not a plausible image, and painting them would take hours.
    {
        // Kept in doubles because products of many extents could overflow an integer. Each entry
        // adds the size of its overlap with the region, which is positive for non-empty extents
        // since it passed the touching test.
        double painted = 0, region = 1;
        for (std::size_t i = 0; i < n; ++i) region *= static_cast<double>(std::max<int64_t>(extent[i], 1));
        for (const auto& t : touching) {
            double overlap = 1;
            for (std::size_t i = 0; i + 1 < n; ++i)
                overlap *= static_cast<double>(std::min(t.off[i] + t.entry->shape[i], begin[i] + extent[i]) -
                                               std::max(t.off[i], begin[i]));
            painted += overlap;
        }
        if (painted > MAX_OVERDRAW * region)
            throw CziError("the sub-blocks of the image overlap " + std::to_string(static_cast<int64_t>(painted / region)) +
                                 " times over");
    }
    {
        // The JPEG XR subblocks of the region are decoded together, in one request to the decoding process.
        std::vector<const CziDirectoryEntry*> entries;
        // Comes after the duplicates are gone and the overdraw has been checked, so that streams
        // which will not be painted are not decoded.
        for (const auto& t : touching) entries.push_back(t.entry);
        _prefetch_jpegxr(entries);
    }
    // Empties the map on every way out from here, exceptions included. Decoded blocks that
    // subblock_data did not fetch would otherwise hold their memory until the next region is read.
    struct ClearPrefetched {
        std::map<std::pair<int32_t, int64_t>, NdArray>& m;
        ~ClearPrefetched() { m.clear(); }
    } clear_prefetched{_jxr_decoded};
    // Parts no subblock paints stay zero. A region that its only subblock covers whole (one plane
    // of a stack) is written by that subblock alone and need not be cleared first.
    bool cleared = false;
    auto clear = [&] {
        if (!cleared && out.nbytes()) std::memset(out.data(), 0, out.nbytes());
        cleared = true;
    };
    // With several entries, or with none, the region is cleared at once. With exactly one the loop
    // decides: it clears when that block is skipped or covers just a part of the region.
    if (touching.size() != 1) clear();
    for (const auto& [entry, off] : touching) {
        const CziDirectoryEntry& e = *entry;
        // The position comes from the directory entry, while shape, type and compression come from
        // the copy inside the sub-block. The two can disagree, which is why the box is tested
        // against the image again below.
        CziSubBlock sb = read_subblock(e);
        const CziDirectoryEntry& stored = sb.entry;
        const CziPixelType* type = czi_pixel_type(stored.pixel_type);
        // Reading straight from the file needs pixels that would pass through unchanged:
        // uncompressed, one sample so that no colours are swapped, the image's own type so that
        // nothing is converted, no enlarging, and a byte count that matches the shape.
        const bool direct = stored.compression == 0 && type && type->samples == 1 && type->dtype == g.dtype &&
                            stored.stored_shape == stored.shape && stored.shape.size() == n &&
                            checked_bytes(stored.shape, dtype_size(g.dtype)) == std::optional<int64_t>(sb.data_size);
        NdArray data;
        // The box is checked against the image before anything is decoded or enlarged.
        const Shape& box = stored.shape;
        if (box.size() != n) {
            clear();
            _warn("sub-block at offset " + std::to_string(e.file_position) + " of shape " +
                  shape_to_string(box) + " does not fit into the image of shape " + shape_to_string(g.shape));
            continue;
        }
        // The whole box must lie inside the image, as placed by its directory entry.
        bool fits = true;
        for (std::size_t i = 0; i < n && fits; ++i) fits = off[i] >= 0 && off[i] + box[i] <= g.shape[i];
        if (!fits) {
            clear();
            _warn("sub-block at offset " + std::to_string(e.file_position) + " of shape " +
                  shape_to_string(box) + " placed at " + shape_to_string(off) +
                  " does not fit into the image of shape " + shape_to_string(g.shape));
            continue;
        }
        bool covers = true;
        // Takes in the sample axis as well: a block with fewer samples than the image does not
        // cover it, and the samples it leaves out are zeroed first.
        for (std::size_t i = 0; i < n && covers; ++i) covers = off[i] <= begin[i] && off[i] + box[i] >= begin[i] + extent[i];
        if (!covers) clear();
        NdArray dst = out;
        std::vector<int64_t> lo(n);
        bool empty = false;
        for (std::size_t i = 0; i < n; ++i) {
            // For a region from X 100 to 150, a tile from 80 to 120 gives a = 100 and b = 120. It
            // is read from lo = 20 on and written to columns 0 up to 20 of out.
            const int64_t a = std::max(off[i], begin[i]);
            const int64_t b = std::min(off[i] + box[i], begin[i] + extent[i]);
            if (b <= a) { empty = true; break; }
            lo[i] = a - off[i];
            dst = dst.slice(static_cast<int>(i), a - begin[i], b - begin[i]);
        }
        if (empty) continue;
        // A false return means that nothing was read, so the block can still go the ordinary way
        // below. Errors at the end of the file are thrown and do not come back as false.
        if (direct && read_stored_box(_part_source(sb.file_part), sb.data_offset, stored.shape, lo, dst)) continue;
        if (stored.stored_shape != stored.shape) {
            // Stored smaller than its box: only the part the region needs is enlarged.
            data = subblock_data(sb, false);
            if (data.shape() != stored.stored_shape)
                throw CziFormatError("sub-block data does not match its stored shape " + shape_to_string(stored.stored_shape));
            // lo counts in enlarged pixels and box is the full enlarged shape, so the result is
            // the same as enlarging the whole block and cutting the part out of it.
            resize_nearest_into(data, box, lo, dst);
            continue;
        }
        data = subblock_data(sb, true);
        if (data.shape() != box) throw CziFormatError("sub-block data does not match its shape " + shape_to_string(box));
        NdArray src = data;
        // Cuts the same box out of the tile that dst covers in the region, since czi_copy_into
        // demands equal shapes. That call also converts the samples where the tile's type differs
        // from the image's.
        for (std::size_t i = 0; i < n; ++i) src = src.slice(static_cast<int>(i), lo[i], lo[i] + dst.dim(static_cast<int>(i)));
        czi_copy_into(src, dst);
    }
}

}  // namespace lumenfield
