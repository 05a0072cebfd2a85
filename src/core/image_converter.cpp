/*
 * Exports an image to a plain BigTIFF or a tiled pyramid without reading more at once than the
 * memory budget allows. plan_conversion opens the source, refuses destinations that would replace
 * it, picks a level and fixes shape, size and band height. convert then follows that plan into a
 * partial file: the plain path writes the header and directories first, then each plane by kernel
 * copy or in bands through PlaneBands, while the pyramid path hands over to write_pyramid. The
 * finished file is renamed over the destination; on failure the partial file is removed and the
 * error leaves as a ConversionError.
 */
#include "core/image_converter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/display_model.h"
#include "core/errors.h"
#include "core/file_handler.h"
#include "core/image_converter_internal.h"
#include "core/metadata.h"
#include "core/partial_file.h"
#include "core/text.h"
#include "formats/base_loader.h"

namespace lumenfield {

namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little, "the TIFF writer stores native little-endian values");

namespace {

// Guards the two overrides below, which testing_seam sets and planning and conversion read.
std::mutex g_seam_mutex;
std::optional<int> g_rename_failure;
std::optional<int64_t> g_band_bytes;

// The override, when set, takes the place of the built-in band size.
int64_t band_bytes() {
    std::lock_guard lock(g_seam_mutex);
    return g_band_bytes.value_or(ImageConverter::BAND_BYTES);
}

// Takes the error number as an argument so that callers can save errno before a cleanup call
// overwrites it.
std::string system_error_text(const std::string& what, const std::string& path, int error_number) {
    return what + " '" + path + "': " + std::strerror(error_number);
}

// Product of a shape in 64 bits; nothing on overflow.
std::optional<int64_t> checked_product(const Shape& shape, int64_t start = 1) {
    int64_t p = start;
    for (int64_t v : shape) {
        // A negative dimension has no meaningful size, so it is reported like an overflow.
        if (v < 0) return std::nullopt;
        // Dividing the limit tests for overflow before the multiplication, which would be
        // undefined for signed values. A zero dimension skips the division and makes the product
        // 0. The start value is expected to be non-negative.
        if (v != 0 && p > std::numeric_limits<int64_t>::max() / v) return std::nullopt;
        p *= v;
    }
    return p;
}

// Closes a loader whatever happens; close errors must not hide the real outcome.
struct LoaderGuard {
    std::unique_ptr<BaseLoader> loader;
    ~LoaderGuard() {
        if (!loader) return;
        // An exception leaving a destructor would end the program, so close errors stop here.
        try {
            loader->close();
        } catch (...) {
        }
    }
};

// The partial output file: created at its full size, written with pwrite, made durable once.
//
// Durability that matters is that the finished file is on disk before it is renamed into place;
// one fdatasync at the end gives that. Per plane, write-back is only started, and the plane
// before it is waited for, so dirty memory stays near two planes without stalling on each one.
// A new owner-only partial file, never through a link placed under its name (core/partial_file.h).
int new_partial_descriptor(const std::string& path) {
    try {
        return create_partial_file(path, true);
    } catch (const std::exception& e) {
        // Adds the path to the message; convert later puts its own "Conversion failed" prefix in
        // front.
        throw std::runtime_error("cannot create '" + path + "': " + e.what());
    }
}

// Owns the descriptor. The order of use is construct, write or copy_from with start_writeback,
// then finish, and only then the rename in convert. Destroying it early closes the descriptor but
// leaves the file on disk, so convert removes that by name.
class PartialOutput {
public:
    PartialOutput(const std::string& path, uint64_t size) : _path(path) {
        _fd = new_partial_descriptor(path);
        if (::ftruncate(_fd, static_cast<off_t>(size)) != 0) {
            const int e = errno;
            // The destructor does not run for an object whose constructor throws, so the
            // descriptor is closed by hand. errno is saved first because close can change it.
            close();
            throw std::runtime_error(system_error_text("cannot size", path, e));
        }
        // Reserve the blocks now: a full disk then fails before any plane is read.
        const int rc = ::posix_fallocate(_fd, 0, static_cast<off_t>(size));
        // posix_fallocate returns its error instead of setting errno. The codes listed here mean
        // that space cannot be reserved on this file system; the export goes on with the size set
        // by ftruncate, and a full disk then shows up as a write error.
        if (rc != 0 && rc != EOPNOTSUPP && rc != ENOSYS && rc != EINVAL) {
            close();
            throw std::runtime_error(system_error_text("cannot reserve space for", path, rc));
        }
    }
    ~PartialOutput() { close(); }
    // A copy would close the same descriptor twice.
    PartialOutput(const PartialOutput&) = delete;
    PartialOutput& operator=(const PartialOutput&) = delete;

    // Writes at an explicit offset and leaves the file position alone, so the structure, planes
    // and bands can be placed independently of each other.
    void write(uint64_t offset, const void* data, uint64_t length) {
        const auto* p = static_cast<const std::byte*>(data);
        while (length > 0) {
            // Below the largest single write Linux performs; an interrupted or short write goes on.
            const std::size_t chunk = static_cast<std::size_t>(std::min<uint64_t>(length, uint64_t{1} << 30));
            const ssize_t n = ::pwrite(_fd, p, chunk, static_cast<off_t>(offset));
            if (n < 0) {
                // Nothing was written, so the same chunk is tried again.
                if (errno == EINTR) continue;
                throw std::runtime_error(system_error_text("cannot write", _path, errno));
            }
            // A write that makes no progress is treated as an I/O error; otherwise the loop would
            // never end.
            if (n == 0) throw std::runtime_error(system_error_text("cannot write", _path, EIO));
            // A short write moves all three values by what was really written, and the loop
            // handles the rest.
            p += n, offset += static_cast<uint64_t>(n), length -= static_cast<uint64_t>(n);
        }
    }

    // Copies `length` bytes at `source_offset` of the open file `source` to `offset`, inside the
    // kernel (no pass through user memory). False when this system cannot copy between these two
    // files, before anything was copied; the caller then writes the bytes itself.
    bool copy_from(int source, uint64_t source_offset, uint64_t offset, uint64_t length) {
#ifdef __linux__
        // One refusal is remembered for the life of this object, so later planes go straight to
        // the band path.
        if (!_copy_supported) return false;
        bool first = true;
        while (length > 0) {
            // The kernel advances these local offsets, not the descriptors' own file positions, so
            // the loader's position in the source is undisturbed. The loop advances its own
            // offsets from n.
            auto in = static_cast<loff_t>(source_offset);
            auto out = static_cast<loff_t>(offset);
            const std::size_t chunk = static_cast<std::size_t>(std::min<uint64_t>(length, uint64_t{1} << 30));
            const ssize_t n = ::copy_file_range(source, &in, _fd, &out, chunk, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                // These codes mean "cannot copy between these files" only while nothing has been
                // copied. After the first successful chunk the same code is a real failure,
                // because returning false promises that no bytes were copied.
                if (first && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP ||
                              errno == EBADF || errno == EPERM)) {
                    _copy_supported = false;
                    return false;
                }
                throw std::runtime_error(system_error_text("cannot write", _path, errno));
            }
            // Zero means the end of the source was reached. Without this check the loop would spin
            // forever on a file that shrank.
            if (n == 0) throw std::runtime_error("the source file ended before the plane's data (was it changed while exporting?)");
            first = false;
            source_offset += static_cast<uint64_t>(n), offset += static_cast<uint64_t>(n), length -= static_cast<uint64_t>(n);
        }
        return true;
#else
        (void)source, (void)source_offset, (void)offset, (void)length;
        return false;
#endif
    }

    // Starts write-back of a range just written and waits for the one written before it.
    void start_writeback(uint64_t offset, uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
        // The first call has no earlier range to wait for, since the length starts at 0. Results
        // are ignored because these calls only pace the write-back; finish reports through
        // fdatasync whether the data reached the disk.
        if (_previous_length)
            (void)::sync_file_range(_fd, static_cast<off_t>(_previous_offset), static_cast<off_t>(_previous_length),
                                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        (void)::sync_file_range(_fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
        _previous_offset = offset, _previous_length = length;
#else
        (void)offset, (void)length;
#endif
    }

    // Everything written is on disk when this returns; the file is closed.
    void finish() {
        // Runs before the rename, so the destination name cannot come to point at a file whose
        // data is still only in memory.
        if (::fdatasync(_fd) != 0) throw std::runtime_error(system_error_text("cannot write", _path, errno));
        if (!make_partial_file_shareable(_fd)) throw std::runtime_error(system_error_text("cannot write", _path, errno));
        const int fd = _fd;
        // Cleared before closing, so the destructor does not close the same number a second time,
        // even when close reports an error.
        _fd = -1;
        if (::close(fd) != 0) throw std::runtime_error(system_error_text("cannot write", _path, errno));
    }

    // May be called repeatedly; it does nothing after finish or an earlier close.
    void close() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

private:
    std::string _path;
    int _fd = -1;
    // The range handed to the last start_writeback call; a length of 0 means there is none yet.
    uint64_t _previous_offset = 0, _previous_length = 0;
    // Turns false at the first refused kernel copy and stays false.
    bool _copy_supported = true;
};

// ---- BigTIFF layout -------------------------------------------------------------------------

enum : uint16_t { T_SHORT = 3, T_LONG = 4, T_ASCII = 2, T_RATIONAL = 5, T_LONG8 = 16 };

// A cursor that writes BigTIFF directory data at p and moves it forward. It does not check bounds:
// the buffer has to be sized by make_layout, whose counts must match the entries written.
struct IfdWriter {
    std::byte* p;
    template <typename V> void put(V v) {
        // Copied bytewise because 20-byte entries leave 8-byte fields at addresses that are not
        // multiples of 8.
        std::memcpy(p, &v, sizeof v);
        p += sizeof v;
    }
    // One 20-byte entry; `inline_value` holds up to 8 bytes of value or an offset.
    void entry(uint16_t tag, uint16_t type, uint64_t count, const void* inline_value, std::size_t n) {
        // Two bytes of tag, two of type, eight of count and eight of value make up the 20 bytes. n
        // may be at most 8.
        put(tag);
        put(type);
        put(count);
        // Zeroed first, so a value shorter than 8 bytes leaves defined padding in the file.
        std::byte field[8] = {};
        std::memcpy(field, inline_value, n);
        std::memcpy(p, field, 8);
        p += 8;
    }
    // Also serves T_LONG: in little-endian order the low four bytes come first, exactly where a
    // reader looks for a 32-bit value. The value then has to fit 32 bits.
    void entry_u64(uint16_t tag, uint16_t type, uint64_t value) { entry(tag, type, 1, &value, 8); }
    void entry_shorts(uint16_t tag, uint16_t value, uint16_t count) {
        // Four shorts fill the 8-byte field, so count may be at most 4. make_layout keeps the
        // sample count within that.
        uint16_t v[4] = {value, value, value, value};
        entry(tag, T_SHORT, count, v, sizeof(uint16_t) * count);
    }
};

// TIFF SampleFormat codes: 1 unsigned integer, 2 signed integer, 3 floating point, 6 complex
// floating point.
uint16_t sample_format(DType t) {
    if (t == DType::c64) return 6;
    if (t == DType::f32 || t == DType::f64) return 3;
    return dtype_is_signed(t) ? 2 : 1;
}

// Every size and offset of the plain TIFF, computed once by make_layout. write_structure and the
// plane loop in convert both place data by it, so that the directories point at the bytes actually
// written.
struct Layout {
    int64_t width = 0, height = 0, samples = 1;
    // One uncompressed page: width * height * samples * bytes per sample.
    uint64_t plane_bytes = 0;
    // Offset of the first page; the header, description and all directories lie before it.
    uint64_t data_start = 0;
    uint64_t file_size = 0;
    std::string description;
    bool calibrated = false;
    uint32_t x_resolution[2] = {0, 1}, y_resolution[2] = {0, 1};  // pixels per centimetre
};

// Must equal the number of entries write_structure emits. The first page has one more than the
// others, the description; calibration adds the two resolutions and their unit.
constexpr uint64_t entries_first = 12, entries_other = 11, entries_resolution = 3;
// An 8-byte entry count, the entries and the 8-byte offset of the next directory. For 12 entries:
// 8 + 240 + 8 = 256.
constexpr uint64_t ifd_bytes(uint64_t entries) { return 8 + entries * 20 + 8; }
// Rounds up to a multiple of a: align_up(77, 8) = 84 / 8 * 8 = 80 in integer division.
constexpr uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace

// Expresses pixels per centimetre as two 32-bit numbers, lowering the denominator tenfold until
// the numerator fits. For 0.5 um: 20000 per cm * 1000000 is above 4.0e9, so the denominator drops
// to 100000 and the result is 2000000000 / 100000. The pixel size has to be positive.
std::pair<uint32_t, uint32_t> pixels_per_cm_rational(double pixel_size_um) {
    const double per_cm = 10000.0 / pixel_size_um;
    uint32_t denominator = 1000000;
    while (denominator > 1 && per_cm * denominator > 4.0e9) denominator /= 10;
    // At least 1, so that an enormous pixel size does not become a resolution of zero; at most
    // 4.0e9, which still fits uint32_t.
    const double numerator = std::min(4.0e9, std::max(1.0, std::round(per_cm * denominator)));
    return {static_cast<uint32_t>(numerator), denominator};
}

namespace {

// Turns a plan into exact file offsets without touching the disk. Directories are laid end to end
// before the pixel data, so the full file size is known before the file is created.
Layout make_layout(const ConversionPlan& plan) {
    Layout l;
    const Shape& s = plan.output_shape;
    if (plan.is_colour()) {
        // The colour shape is T, Z, Y, X, S; the other is T, Z, C, Y, X, so height and width sit
        // at different indexes.
        l.height = s[2], l.width = s[3], l.samples = s[4];
    } else {
        l.height = s[3], l.width = s[4];
    }
    if (plan.total_planes <= 0 || l.width <= 0 || l.height <= 0)
        throw std::runtime_error("the image has no planes to write");
    // Width and height are stored as 32-bit values, and per-sample entries have room for four
    // shorts.
    if (l.width > std::numeric_limits<uint32_t>::max() || l.height > std::numeric_limits<uint32_t>::max() ||
        l.samples > 4)
        throw std::runtime_error("planes of " + shape_to_string(plan.plane_shape) + " cannot be stored as TIFF pages");
    // TIFF pages are a flat sequence; the description keeps the five-dimensional shape and axis
    // order that they alone would lose.
    OrderedJson d = OrderedJson::object();
    d["shape"] = plan.output_shape;
    d["axes"] = plan.axes;
    l.description = d.dump();
    l.plane_bytes = static_cast<uint64_t>(l.width) * static_cast<uint64_t>(l.height) *
                    static_cast<uint64_t>(l.samples) * dtype_size(plan.dtype());
    // A 16-byte header, the description and its terminating zero, rounded up to 8. A 60-character
    // description gives 16 + 60 + 1 = 77, so the first directory starts at 80. write_structure
    // repeats this expression, and the two must stay the same.
    const uint64_t ifd_start = align_up(16 + l.description.size() + 1, 8);
    const uint64_t pages = static_cast<uint64_t>(plan.total_planes);
    // Resolution entries are written only when both axes are known.
    if (plan.pixel_size_x_um && plan.pixel_size_y_um) {
        const auto x = pixels_per_cm_rational(*plan.pixel_size_x_um);
        const auto y = pixels_per_cm_rational(*plan.pixel_size_y_um);
        l.calibrated = true;
        l.x_resolution[0] = x.first, l.x_resolution[1] = x.second;
        l.y_resolution[0] = y.first, l.y_resolution[1] = y.second;
    }
    const uint64_t extra = l.calibrated ? entries_resolution : 0;
    // The first directory is counted apart because it alone carries the description.
    const uint64_t ifd_end =
        ifd_start + ifd_bytes(entries_first + extra) + (pages - 1) * ifd_bytes(entries_other + extra);
    // Page data starts on a page boundary so that every plane maps cleanly.
    l.data_start = align_up(ifd_end, 4096);
    const uint64_t data = l.plane_bytes * pages;
    // Unsigned multiplication wraps silently; dividing back exposes it.
    if (pages != 0 && data / pages != l.plane_bytes) throw std::runtime_error("the output would be too large");
    l.file_size = l.data_start + data;
    return l;
}

// Header, description and every IFD; the pixel data is filled later.
void write_structure(std::byte* base, const ConversionPlan& plan, const Layout& l) {
    // base has to point to at least data_start zero-filled bytes, since the gaps left by alignment
    // are not written here.
    IfdWriter w{base};
    // The BigTIFF header: "II" for little-endian, version 43, offsets of 8 bytes, a reserved zero,
    // then the offset of the first directory.
    w.put('I'), w.put('I');
    w.put(uint16_t{43});
    w.put(uint16_t{8});
    w.put(uint16_t{0});
    const uint64_t ifd_start = align_up(16 + l.description.size() + 1, 8);
    w.put(ifd_start);
    std::memcpy(base + 16, l.description.data(), l.description.size());
    base[16 + l.description.size()] = std::byte{0};

    const uint16_t bits = static_cast<uint16_t>(dtype_size(plan.dtype()) * 8);
    const uint16_t spp = static_cast<uint16_t>(l.samples);
    // 2 marks RGB; 1 marks grey where zero is black.
    const uint16_t photometric = plan.is_colour() ? 2 : 1;
    uint64_t offset = ifd_start;
    const int64_t pages = plan.total_planes;
    for (int64_t k = 0; k < pages; ++k) {
        const bool first = k == 0;
        // n has to match the entry calls below for both kinds of page, because the next
        // directory's position is computed from it. The tags are written in ascending order, as
        // TIFF requires; a new entry must keep that order and raise the counts.
        const uint64_t n = (first ? entries_first : entries_other) + (l.calibrated ? entries_resolution : 0);
        w.p = base + offset;
        w.put(n);
        w.entry_u64(256, T_LONG, static_cast<uint32_t>(l.width));
        w.entry_u64(257, T_LONG, static_cast<uint32_t>(l.height));
        w.entry_shorts(258, bits, spp);
        w.entry_shorts(259, 1, 1);
        w.entry_shorts(262, photometric, 1);
        if (first) {
            // The text is too long for the 8-byte field, so the entry holds its offset, right
            // after the 16-byte header.
            const uint64_t where = 16;
            w.entry(270, T_ASCII, l.description.size() + 1, &where, 8);
        }
        // Each page is a single strip, so one offset and one byte count describe it, and rows per
        // strip equals the height.
        w.entry_u64(273, T_LONG8, l.data_start + static_cast<uint64_t>(k) * l.plane_bytes);
        w.entry_shorts(277, spp, 1);
        w.entry_u64(278, T_LONG, static_cast<uint32_t>(l.height));
        w.entry_u64(279, T_LONG8, l.plane_bytes);
        if (l.calibrated) {
            // A rational is two 32-bit numbers, which fit into the entry itself.
            w.entry(282, T_RATIONAL, 1, l.x_resolution, 8);
            w.entry(283, T_RATIONAL, 1, l.y_resolution, 8);
        }
        w.entry_shorts(284, 1, 1);
        if (l.calibrated) w.entry_shorts(296, 3, 1);  // centimetres
        w.entry_shorts(339, sample_format(plan.dtype()), spp);
        // A next offset of 0 ends the chain of pages.
        const uint64_t next = k + 1 < pages ? offset + ifd_bytes(n) : 0;
        w.put(next);
        offset += ifd_bytes(n);
    }
}

// Takes the part after the last dot, so a name ending in ".ome.tif" yields just the "tif" part.
std::string upper_extension(const std::string& path) {
    std::string e = fs::path(path).extension().string();
    if (!e.empty() && e[0] == '.') e.erase(0, 1);
    return upper(e);
}

// Uses the non-throwing overload because convert calls it while handling another exception. A file
// that does not exist is no error.
void remove_quietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Makes the rename itself durable by syncing the folder entry. This is best effort: the
// destination is already in place, so a failure here does not fail the export. An empty path means
// the current folder.
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Where plane (t, z, c) lies in the source when its stored bytes are the output page as it is.
std::optional<PlaneExtent> stored_as_page(BaseLoader& loader, const ConversionPlan& plan, const Layout& l, int64_t t,
                                          int64_t z, int64_t c) {
    auto extent = loader.plane_extent(t, z, c);
    // A different length rules out a byte copy at once, for instance a four-sample source whose
    // page keeps three samples.
    if (!extent || extent->length != l.plane_bytes) return std::nullopt;
    const SliceInfo info = loader.get_slice_info(t, z, c);
    // Equal length is not enough: 100 x 200 and 200 x 100, or signed and unsigned samples of one
    // width, take the same number of bytes but mean different pages.
    const Shape expected = plan.is_colour() ? Shape{l.height, l.width, l.samples} : Shape{l.height, l.width};
    if (info.dtype != plan.dtype() || info.shape != expected) return std::nullopt;
    return extent;
}

}  // namespace

DType ConversionPlan::dtype() const {
    // Finds the type by comparing the stored name with the name of each type in the list. The
    // function is called with its namespace because the member of the same name hides it.
    for (DType t : {DType::u8, DType::i8, DType::u16, DType::i16, DType::u32, DType::i32, DType::u64, DType::i64,
                    DType::f32, DType::f64, DType::c64})
        if (dtype_name == lumenfield::dtype_name(t)) return t;
    throw ConversionError("Unknown sample type: " + dtype_name);
}

namespace {

// "1234567.5" -> "1,234,567.5"; a leading minus stays in front.
std::string with_thousands(std::string number) {
    const bool negative = !number.empty() && number[0] == '-';
    if (negative) number.erase(0, 1);
    const auto dot = number.find('.');
    const std::string whole = number.substr(0, dot);
    std::string out;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three: for 1234567
        // that is before the 2 (six left) and before the 5 (three left).
        if (i > 0 && (whole.size() - i) % 3 == 0) out += ',';
        out += whole[i];
    }
    if (dot != std::string::npos) out += number.substr(dot);
    return negative ? "-" + out : out;
}

// Whether writing (or removing) `target` would hit the directory entry of the source, or of the
// file a linked source points to. Folders are compared after resolving links and "..".
bool replaces_source(const std::string& source_path, const std::string& target_path) {
    // Resolves the folder but keeps the last name as written, because rename replaces the
    // directory entry itself and not the file a link there points to.
    auto entry = [](const fs::path& p) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(p, ec);
        const fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
        // When the folder cannot be resolved, the comparison falls back to the path cleaned up as
        // text.
        return ec ? absolute.lexically_normal() : folder / absolute.filename();
    };
    const fs::path target = entry(target_path);
    if (target == entry(source_path)) return true;
    std::error_code ec;
    // Covers a source opened through a link: if a/link.tif points to b/img.tif, writing to
    // b/img.tif would still destroy the data being read. An unresolvable source skips this second
    // check.
    const fs::path resolved = fs::canonical(source_path, ec);
    return !ec && target == entry(resolved);
}

}  // namespace

// Whole binary megabytes: 1610612736 bytes / 1048576 = 1536, shown as "1,536".
std::string format_megabytes(double bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", bytes / 1048576.0);
    return with_thousands(buf);
}

std::string format_byte_size(int64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr const char* UNITS[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = -1;
    // Divides at least once, since smaller sizes returned above: 1536 becomes 1.5 and "1.5 KB". It
    // stops at TB, so larger sizes just get more digits, such as "5,120.0 TB".
    do {
        value /= 1024.0;
        ++unit;
    } while (value >= 1024.0 && unit < 3);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return with_thousands(buf) + " " + UNITS[unit];
}

namespace testing_seam {
// While a number is set, convert fails with that error at the point of the rename, without calling
// it. An empty value restores normal behaviour.
void fail_conversion_rename(std::optional<int> error_number) {
    std::lock_guard lock(g_seam_mutex);
    g_rename_failure = error_number;
}
// A small value forces reading in regions and low bands even for small images. Planning reads it,
// so it has to be set before the plan is made.
void export_band_bytes(std::optional<int64_t> bytes) {
    std::lock_guard lock(g_seam_mutex);
    g_band_bytes = bytes;
}
}  // namespace testing_seam

ImageConverter::ImageConverter(std::shared_ptr<MemoryDetector> memory_detector)
    : _memory_detector(std::move(memory_detector)) {}

std::shared_ptr<MemoryDetector> ImageConverter::_detector() const {
    // A null detector in the constructor means the shared one, looked up at the time of use.
    return _memory_detector ? _memory_detector : get_memory_detector();
}

// Keeps the partial file in the destination's folder, so the final rename stays within one file
// system and can be atomic. The marker goes before the last extension, which is preserved.
std::string ImageConverter::partial_path_for(const std::string& destination_path) {
    const fs::path dest(destination_path);
    const std::string name = dest.stem().string() + PARTIAL_MARKER + dest.extension().string();
    return (dest.parent_path() / name).string();
}

namespace {

// The names plan_conversion accepts for pyramids; an empty option lets it choose.
const char* const COMPRESSIONS[] = {"jpeg", "deflate", "zstd", "none"};

std::string region_text(const ExportRegion& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height);
}

double number_or_zero(const OrderedJson& record, const char* key) {
    auto it = record.find(key);
    // A missing or non-numeric entry reads as 0, which the calibration code treats as unknown.
    return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Rows read at once: whole tiles of the level (256 rows when it has none), about BAND_BYTES.
int64_t band_rows_for(PyramidAccess* pyramid, int64_t level, int64_t row_bytes, int64_t height) {
    int64_t tile = 256;
    if (pyramid) {
        if (auto t = pyramid->level_tile_size(level); t && t->height > 0) tile = t->height;
    }
    // row_bytes is raised to at least 1 to avoid dividing by zero.
    const int64_t fit = band_bytes() / std::max<int64_t>(1, row_bytes);
    // Rounds down to whole tiles so that no tile row is decoded for two bands, but takes at least
    // one. If 1000 rows fit and tiles are 256 high, the band is 1000 / 256 * 256 = 768 rows. Very
    // wide rows may therefore exceed the band size.
    const int64_t rows = std::max<int64_t>(tile, fit / tile * tile);
    // A plane lower than one band is read in one go.
    return std::max<int64_t>(1, std::min(rows, height));
}

// Rounds up so that an odd last row or column is kept: 5 becomes 3.
int64_t ceil_half(int64_t v) { return (v + 1) / 2; }

}  // namespace

ConversionPlan ImageConverter::plan_conversion(const std::string& source_path, const std::string& destination_path,
                                               const ExportOptions& options) {
    // Closes the loader on every way out, including the many throws below; convert opens its own.
    LoaderGuard guard{create_loader(source_path)};
    BaseLoader& loader = *guard.loader;
    // Moving into place over the source, or clearing a "stale" partial file that is the source,
    // would destroy the image being read.
    if (replaces_source(source_path, destination_path))
        throw ConversionError("Choose a different destination file. Lumenfield will not overwrite the source image in place.");
    if (replaces_source(source_path, partial_path_for(destination_path)))
        throw ConversionError("Choose a different destination file. The export's temporary file " +
                              fs::path(partial_path_for(destination_path)).filename().string() +
                              " would replace the source image.");
    ConversionPlan plan;
    plan.source_path = source_path;
    plan.destination_path = destination_path;
    plan.safe_memory_bytes = _detector()->get_safe_memory_limit_bytes();
    const double budget = static_cast<double>(plan.safe_memory_bytes);

    // Compression, quality and tile are checked only here, because the plain TIFF path does not
    // use them.
    if (options.pyramid) {
        plan.output_format = "pyramid";
        if (!options.compression.empty() &&
            std::find(std::begin(COMPRESSIONS), std::end(COMPRESSIONS), options.compression) == std::end(COMPRESSIONS))
            throw ConversionError("Unknown compression '" + options.compression +
                                  "': choose jpeg, deflate, zstd or none.");
        if (options.quality < 1 || options.quality > 100)
            throw ConversionError("The JPEG quality must be between 1 and 100.");
        // TIFF requires tile sides to be multiples of 16.
        if (options.tile < 16 || options.tile > 4096 || options.tile % 16 != 0)
            throw ConversionError("The tile size must be a multiple of 16 between 16 and 4096.");
#ifndef LUMENFIELD_HAVE_ZSTD
        if (options.compression == "zstd") throw ConversionError("This build cannot write Zstandard compression.");
#endif
        plan.quality = options.quality;
        plan.tile = options.tile;
    }

    const MetadataRecord& metadata = loader.get_metadata();
    auto fmt = metadata.find("format");
    if (fmt != metadata.end() && fmt->is_string() && !fmt->get<std::string>().empty())
        plan.source_format = fmt->get<std::string>();
    else
        plan.source_format = upper_extension(source_path);

    PyramidAccess* pyramid = loader_pyramid(loader);
    // A source without levels counts as having one, so asking for level 0 is accepted and anything
    // else is refused.
    const int64_t level_count = pyramid ? pyramid->get_level_count() : 1;
    if (options.level && (*options.level < 0 || *options.level >= level_count))
        throw ConversionError("Level " + std::to_string(*options.level) + " does not exist: the image has " +
                              std::to_string(level_count) + (level_count == 1 ? " level." : " levels."));

    // What reading one particular level would involve. It is computed again if the budget forces a
    // coarser level.
    struct LevelChoice {
        SliceInfo info;
        Dimensions dims;
        int64_t width = 0, height = 0;
        bool by_regions = false;
        int64_t band_rows = 0;
        double required = 0;
    };
    auto choose = [&](int64_t level) {
        LevelChoice l;
        if (pyramid) {
            l.info = pyramid->get_level_slice_info(level);
            l.dims = pyramid->get_level_dimensions(level);
        } else {
            l.info = loader.get_slice_info(0, 0, 0);
            l.dims = loader.get_dimensions();
        }
        if (options.region) {
            const ExportRegion& r = *options.region;
            // Compares x with the level width minus the region width instead of adding the two,
            // which could overflow for huge values. With 1000 columns and a region 200 wide, x may
            // be at most 800. Coordinates are in pixels of the chosen level.
            if (r.width <= 0 || r.height <= 0 || r.x < 0 || r.y < 0 || r.x > l.dims.x - r.width ||
                r.y > l.dims.y - r.height)
                throw ConversionError("The region " + region_text(r) + " is not inside the image (" +
                                      std::to_string(l.dims.x) + " x " + std::to_string(l.dims.y) +
                                      " pixels at level " + std::to_string(level) + ").");
        }
        l.width = options.region ? options.region->width : l.dims.x;
        l.height = options.region ? options.region->height : l.dims.y;
        int64_t samples = 1;
        if (l.info.shape.size() == 3) samples = l.info.shape[2];
        // The estimates use double, where oversized planes cannot overflow and simply fail the
        // budget test.
        const double item = static_cast<double>(dtype_size(l.info.dtype));
        const double plane_bytes = static_cast<double>(l.width) * static_cast<double>(l.height) * samples * item;
        // Planes of loaders with levels are read by regions when they are large or only a part
        // is wanted; others are read whole.
        l.by_regions = pyramid != nullptr && (options.region.has_value() || plane_bytes > static_cast<double>(band_bytes()));
        const int64_t row_bytes = l.width * samples * static_cast<int64_t>(dtype_size(l.info.dtype));
        l.band_rows = band_rows_for(pyramid, level, row_bytes, l.height);
        if (options.pyramid) {
            // A band of tile rows plus the source rows it is made from.
            l.band_rows = std::min<int64_t>(options.tile, l.height);
            const double band = static_cast<double>(l.width) * static_cast<double>(options.tile) * samples * item;
            // By regions, the estimate is two tile rows of the level. Read whole, it is the plane,
            // or one tile row if the tile is taller than the plane.
            l.required = l.by_regions ? band * 2 * WORKING_SET_FACTOR : std::max(plane_bytes, band) * WORKING_SET_FACTOR;
        } else {
            const double band = static_cast<double>(l.band_rows) * static_cast<double>(row_bytes);
            // Reading by regions keeps one band in memory; otherwise the whole plane is loaded
            // even though it is written in bands.
            l.required = (l.by_regions ? band : plane_bytes) * WORKING_SET_FACTOR;
        }
        return l;
    };

    plan.svs_level = options.level.value_or(0);
    LevelChoice chosen = choose(plan.svs_level);
    // Pyramids drop to the level the loader recommends for the budget when the finest would not
    // fit (only when no level or region was asked for).
    if (chosen.required > budget && pyramid && !options.level && !options.region) {
        // The loader takes its budget in GB, not bytes. Its suggestion is measured again by
        // choose, because it may still not fit.
        plan.svs_level = pyramid->get_level_for_budget(budget / MemoryDetector::GB);
        chosen = choose(plan.svs_level);
        if (plan.svs_level > 0) {
            // The extension may belong to no known format, in which case the source's own format
            // name appears in the note.
            const FormatEntry* format = find_format(fs::path(source_path).extension().string());
            plan.note = "Using " + (format ? format->name : plan.source_format) + " pyramid level " +
                        std::to_string(plan.svs_level) +
                        " for export so conversion stays within the safe memory budget.";
        }
    }
    // Catches explicit levels and regions, sources without levels, and a coarser level that is
    // still too large.
    if (chosen.required > budget) {
        throw ConversionError(
            "A single source slice is larger than the safe working-memory budget.\n\nRequired: ~" +
            format_megabytes(chosen.required) + " MB\nSafe budget: ~" + format_megabytes(budget) +
            " MB\n\nLumenfield stopped before allocating the slice to avoid exhausting memory.");
    }
    const SliceInfo& info = chosen.info;
    const Dimensions& dims = chosen.dims;
    plan.region = options.region;
    plan.read_by_regions = chosen.by_regions;
    plan.band_rows = chosen.band_rows;

    Shape plane_shape = info.shape;
    // A fourth sample is dropped from the planned shape; PlaneBands::_normalise drops it from the
    // data to match.
    if (plane_shape.size() == 3 && plane_shape[2] == 4) plane_shape[2] = 3;
    if (plane_shape.size() >= 2) plane_shape[0] = chosen.height, plane_shape[1] = chosen.width;
    plan.plane_shape = plane_shape;
    plan.dtype_name = dtype_name(info.dtype);
    // Colour samples stay inside one page, so the channel axis disappears and pages run over time
    // and depth only. Two time points with five depths give 10 colour pages; grey with three
    // channels gives 30.
    if (plane_shape.size() == 3 && (plane_shape[2] == 3 || plane_shape[2] == 4)) {
        plan.photometric = "rgb";
        plan.axes = "TZYXS";
        plan.output_shape = {dims.t, dims.z, chosen.height, chosen.width, plane_shape[2]};
        plan.total_planes = dims.t * dims.z;
    } else {
        plan.photometric = "minisblack";
        plan.axes = "TZCYX";
        plan.output_shape = {dims.t, dims.z, dims.c, chosen.height, chosen.width};
        plan.total_planes = dims.t * dims.z * dims.c;
    }
    // Starting the product with the bytes per sample yields the total size, and an empty result
    // means it does not fit 64 bits.
    const auto bytes = checked_product(plan.output_shape, static_cast<int64_t>(dtype_size(info.dtype)));
    if (!bytes) throw ConversionError("The output image would be larger than this program can write.");
    plan.estimated_output_bytes = *bytes;

    // Calibration of the exported level: the source's pixel size times how much smaller it is.
    auto cal = metadata.find("spatial_calibration");
    if (cal != metadata.end() && cal->is_object()) {
        double sx = number_or_zero(*cal, "pixel_size_x_um"), sy = number_or_zero(*cal, "pixel_size_y_um");
        const double sz = number_or_zero(*cal, "pixel_size_z_um");
        // Both sizes must be positive; one alone leaves the output uncalibrated.
        if (sx > 0 && sy > 0) {
            if (pyramid && plan.svs_level > 0) {
                const Dimensions base = pyramid->get_level_dimensions(0);
                // A coarser level has larger pixels: 0.25 um at a width of 40000 becomes 1.0 um at
                // 10000. dims is the size of the whole level, so cropping a region does not change
                // the scale.
                sx *= static_cast<double>(base.x) / static_cast<double>(dims.x);
                sy *= static_cast<double>(base.y) / static_cast<double>(dims.y);
            }
            plan.pixel_size_x_um = sx, plan.pixel_size_y_um = sy;
        }
        // Not scaled, because the correction above covers width and height alone.
        if (sz > 0) plan.pixel_size_z_um = sz;
    }
    if (!plan.is_colour()) plan.channel_names = channel_names(metadata, dims.c);
    plan.channel_colours = options.channel_colours;

    const int64_t width = chosen.width, height = chosen.height;
    if (plan.is_pyramid()) {
        const bool eight_bit_colour = plan.is_colour() && info.dtype == DType::u8;
        // An explicit choice wins; otherwise 8-bit colour gets jpeg and other images the lossless
        // deflate.
        plan.compression = options.compression.empty() ? (eight_bit_colour ? "jpeg" : "deflate") : options.compression;
        if (plan.compression == "jpeg" && !(info.dtype == DType::u8 && (plan.is_colour() || plane_shape.size() == 2)))
            throw ConversionError("JPEG compression needs 8-bit grey or colour samples; choose deflate, zstd or none.");
        // Levels halve down to one tile. A level of the source whose size is half the level
        // before it (within a pixel) is read as it is; others are made by 2 x 2 means from the
        // last level read. A region is made from its own level only.
        PyramidLevelPlan base;
        // The first output level is the chosen level or region itself, with no halvings.
        base.width = width, base.height = height;
        base.source_level = plan.svs_level;
        base.origin_x = options.region ? options.region->x : 0;
        base.origin_y = options.region ? options.region->y : 0;
        base.source_width = width, base.source_height = height;
        plan.levels.push_back(base);
        // Kept across rounds of the loop below, so source levels are considered in order and none
        // is used twice.
        int64_t next_source = plan.svs_level + 1;
        // Ends when the longer side fits one tile. For 1000 x 600 with 256-pixel tiles the levels
        // are 1000 x 600, 500 x 300 and 250 x 150.
        while (std::max(plan.levels.back().width, plan.levels.back().height) > plan.tile) {
            // Refers into plan.levels, so it must not be used after the push_back below, which may
            // move the elements.
            const PyramidLevelPlan& prev = plan.levels.back();
            // Starting from a copy keeps the source level, origin and source size, so a level made
            // by halving only changes its size and count.
            PyramidLevelPlan l = prev;
            bool matched = false;
            if (pyramid && !options.region) {
                for (; next_source < level_count && !matched; ++next_source) {
                    const Dimensions d = pyramid->get_level_dimensions(next_source);
                    // Halved as double, so an odd width of 1001 gives 500.5 and source levels of
                    // 500 or 501 both match.
                    const double hw = prev.width / 2.0, hh = prev.height / 2.0;
                    if (std::abs(d.x - hw) <= 1.0 && std::abs(d.y - hh) <= 1.0 && d.x > 0 && d.y > 0 &&
                        pyramid->get_level_slice_info(next_source).dtype == info.dtype) {
                        // A matched level is read directly, so its halvings start again from 0 and
                        // later levels build on it. The loop's increment still runs, moving the
                        // search past this level.
                        l = PyramidLevelPlan{d.x, d.y, next_source, 0, 0, d.x, d.y, 0};
                        // Take source widths of 40000 and 10000: the wanted 20000 finds 10000 too
                        // small, so it is made by halving, and the next round, wanting 10000,
                        // matches.
                        matched = true;
                    } else if (d.x < hw - 1.0 || d.y < hh - 1.0) {
                        break;  // coarser than wanted: keep it for a later level
                    }
                }
            }
            if (!matched) {
                l.width = ceil_half(prev.width), l.height = ceil_half(prev.height);
                // Counts how often the source level has to be halved to reach this size.
                l.halvings = prev.halvings + 1;
            }
            plan.levels.push_back(l);
        }
        int64_t tiles = 0;
        for (const auto& l : plan.levels)
            tiles += ((l.width + plan.tile - 1) / plan.tile) * ((l.height + plan.tile - 1) / plan.tile);
        // One step per tile, over all levels and planes. The 1000 x 600 example needs 12 + 4 + 1 =
        // 17 tiles per plane.
        plan.progress_total = tiles * plan.total_planes;
    } else {
        // One step per band, rounded up: 1000 rows in bands of 256 take 4 steps per plane. convert
        // counts its steps the same way.
        plan.progress_total = plan.total_planes * ((height + plan.band_rows - 1) / plan.band_rows);
    }
    return plan;
}


namespace export_detail {

// Brings rows from any source into the planned form: no fourth colour sample, no single-sample
// axis on grey, the planned type, and rows packed together.
NdArray PlaneBands::_normalise(NdArray rows, int64_t expected_rows, int64_t expected_width) const {
    if (_plan.is_colour() && rows.ndim() == 3 && rows.dim(2) == 4) rows = rows.slice(2, 0, 3);
    if (!_plan.is_colour() && rows.ndim() == 3 && rows.dim(2) == 1) rows = rows.take(2, 0);
    const Shape expected = _plan.is_colour() ? Shape{expected_rows, expected_width, _plan.plane_shape[2]}
                                             : Shape{expected_rows, expected_width};
    // Checked before anything is written, because convert computes the byte count from the plan
    // and would read past a smaller array.
    if (rows.shape() != expected)
        throw std::runtime_error("the source gave rows of shape " + shape_to_string(rows.shape()) + " but " +
                                 shape_to_string(expected) + " were planned");
    if (rows.dtype() != _plan.dtype()) return rows.astype(_plan.dtype());
    // Callers write from data() as one block, so the rows of a slice must not have gaps between
    // them.
    return rows.contiguous();
}

// Returns the given rows of a plane, counted from y0, starting at column x0. It reads just that
// region when the plan says so; otherwise it loads the whole plane once and serves successive
// bands from it.
NdArray PlaneBands::read(int64_t level, int64_t x0, int64_t y0, int64_t width, int64_t y, int64_t rows, int64_t t,
                         int64_t z, int64_t c) {
    if (_plan.read_by_regions && _pyramid)
        return _normalise(_pyramid->read_region(level, x0, y0 + y, width, rows, t, z, c), rows, width);
    const auto key = std::make_tuple(level, t, z, c);
    if (key != _whole_key) {
        // Releases the old plane before loading the next; otherwise two whole planes would be in
        // memory at once, which the budget estimate does not assume.
        _whole = NdArray();
        _whole = _pyramid ? _pyramid->get_level_slice(level, t, z, c) : _loader.get_slice(t, z, c);
        // Set after the read, so a read that throws does not mark the plane as loaded.
        _whole_key = key;
    }
    // The source may deliver less than planned; slicing beyond its edge is refused here.
    if (_whole.ndim() < 2 || _whole.dim(0) < y0 + y + rows || _whole.dim(1) < x0 + width)
        throw std::runtime_error("plane (" + std::to_string(t) + ", " + std::to_string(z) + ", " + std::to_string(c) +
                                 ") has shape " + shape_to_string(_whole.shape()) + " but " +
                                 shape_to_string(_plan.plane_shape) + " was planned");
    NdArray part = _whole.slice(0, y0 + y, y0 + y + rows).slice(1, x0, x0 + width);
    return _normalise(part, rows, width);
}

}  // namespace export_detail

ConversionPlan ImageConverter::convert(const std::string& source_path, const std::string& destination_path,
                                       const ProgressCallback& progress, const CancelCallback& cancelled,
                                       const ExportOptions& options) {
    // Planned before the try block, so a refusal leaves its message unchanged and does not touch
    // any file at the partial path.
    const ConversionPlan plan = plan_conversion(source_path, destination_path, options);
    const std::string partial = partial_path_for(destination_path);
    auto report = [&](int64_t current, const std::string& message) {
        // The callback may be empty.
        if (progress) progress(current, plan.progress_total, message);
    };

    // Declared outside the try block so that the handler can close the file before removing it.
    std::unique_ptr<PartialOutput> output;
    try {
        LoaderGuard guard{create_loader(source_path)};
        BaseLoader& loader = *guard.loader;
        loader.prefer_plane_copies();
        PyramidAccess* pyramid = loader_pyramid(loader);
        const Dimensions dims = pyramid ? pyramid->get_level_dimensions(plan.svs_level) : loader.get_dimensions();
        const int64_t channels = plan.is_colour() ? 1 : dims.c;
        // The source is opened a second time here. If its dimensions changed since planning, the
        // directories would describe the wrong number of pages.
        if (dims.t * dims.z * channels != plan.total_planes)
            throw std::runtime_error("the image's dimensions changed after planning");

        if (plan.is_pyramid()) {
            report(0, "Preparing pyramidal OME-TIFF...");
            export_detail::write_pyramid(new_partial_descriptor(partial), partial, loader, pyramid, plan, progress,
                                         cancelled);
        } else {
            report(0, "Preparing TIFF container...");
            const Layout layout = make_layout(plan);
            output = std::make_unique<PartialOutput>(partial, layout.file_size);
            {
                // Zero-filled, as write_structure expects, and freed before any pixel data is
                // read.
                std::vector<std::byte> structure(layout.data_start);
                write_structure(structure.data(), plan, layout);
                output->write(0, structure.data(), structure.size());
            }

            export_detail::PlaneBands bands(loader, pyramid, plan);
            const int64_t height = layout.height, width = layout.width;
            const int64_t x0 = plan.region ? plan.region->x : 0, y0 = plan.region ? plan.region->y : 0;
            // Exact, because a page is whole rows without padding.
            const uint64_t row_bytes = layout.plane_bytes / static_cast<uint64_t>(height);
            const int64_t bands_per_plane = (height + plan.band_rows - 1) / plan.band_rows;
            int64_t step = 0, plane_number = 0;
            for (int64_t t = 0; t < dims.t; ++t) {
                for (int64_t z = 0; z < dims.z; ++z) {
                    for (int64_t c = 0; c < channels; ++c) {
                        // Counts from 1 in the order t, z, c. The directories were written for
                        // pages in this same order, so the loops must not be rearranged on their
                        // own.
                        ++plane_number;
                        const std::string message = "Writing plane " + std::to_string(plane_number) + " of " +
                                                    std::to_string(plan.total_planes) + "...";
                        // Colour output reads channel 0: the samples are the colour.
                        const int64_t channel = plan.is_colour() ? 0 : c;
                        const uint64_t offset =
                            layout.data_start + static_cast<uint64_t>(plane_number - 1) * layout.plane_bytes;
                        // A plane stored in the source exactly as the page wants it is copied from
                        // file to file; the others are read, converted and written band by band.
                        // (A loader's plane extent is of its level 0.)
                        const bool whole_plane = !plan.region && !(pyramid && plan.svs_level > 0);
                        const auto extent =
                            whole_plane ? stored_as_page(loader, plan, layout, t, z, channel) : std::nullopt;
                        if (extent) {
                            if (cancelled && cancelled()) throw ConversionCancelledError("Conversion canceled.");
                            // False means that nothing was copied, so control falls through to the
                            // band loop for the same plane.
                            if (output->copy_from(extent->descriptor, extent->offset, offset, layout.plane_bytes)) {
                                output->start_writeback(offset, layout.plane_bytes);
                                // A copied plane counts as all its bands, so progress still ends
                                // at progress_total.
                                step += bands_per_plane;
                                report(step, message);
                                continue;
                            }
                        }
                        for (int64_t y = 0; y < height; y += plan.band_rows) {
                            // Asked before every band, so a cancel takes effect without finishing
                            // the plane. The handler below then removes the partial file.
                            if (cancelled && cancelled()) throw ConversionCancelledError("Conversion canceled.");
                            // The last band may be shorter.
                            const int64_t rows = std::min(plan.band_rows, height - y);
                            const NdArray ready = bands.read(plan.svs_level, x0, y0, width, y, rows, t, z, channel);
                            const uint64_t at = offset + static_cast<uint64_t>(y) * row_bytes;
                            output->write(at, ready.data(), static_cast<uint64_t>(rows) * row_bytes);
                            output->start_writeback(at, static_cast<uint64_t>(rows) * row_bytes);
                            ++step;
                            report(step, message);
                        }
                    }
                }
            }
            // The data must be on disk and the descriptor closed before the file takes the
            // destination's name.
            output->finish();
            output.reset();
        }

        // One rename over the destination: an existing file is replaced atomically and stays
        // intact when the move fails.
        std::optional<int> injected;
        {
            std::lock_guard lock(g_seam_mutex);
            // Copied under the lock, which is released before the rename.
            injected = g_rename_failure;
        }
        if (injected) throw std::runtime_error(system_error_text("cannot move into place", destination_path, *injected));
        if (::rename(partial.c_str(), destination_path.c_str()) != 0)
            throw std::runtime_error(system_error_text("cannot move into place", destination_path, errno));
        // Called after the rename, since it is the changed folder entry that has to reach the
        // disk.
        sync_folder(fs::path(destination_path).parent_path());
        return plan;
    } catch (...) {
        // Closes the file first, then removes it by name. Up to the rename the destination has not
        // been touched, so an existing file there survives.
        output.reset();
        remove_quietly(partial);
        try {
            // Rethrown to sort it by type: a ConversionError, or anything derived from it, passes
            // unchanged, and other exceptions are wrapped so that callers have one type to catch.
            throw;
        } catch (const ConversionError&) {
            throw;
        } catch (const std::exception& e) {
            throw ConversionError(std::string("Conversion failed: ") + e.what());
        } catch (...) {
            throw ConversionError("Conversion failed: unknown error");
        }
    }
}

}  // namespace lumenfield
