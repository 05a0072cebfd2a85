#include "core/image_converter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/errors.h"
#include "core/file_handler.h"
#include "core/metadata.h"
#include "core/partial_file.h"
#include "core/text.h"

namespace lumenfield {

namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little, "the TIFF writer stores native little-endian values");

namespace {

std::mutex g_seam_mutex;
std::optional<int> g_rename_failure;

std::string system_error_text(const std::string& what, const std::string& path, int error_number) {
    return what + " '" + path + "': " + std::strerror(error_number);
}

// Product of a shape in 64 bits; nothing on overflow.
std::optional<int64_t> checked_product(const Shape& shape, int64_t start = 1) {
    int64_t p = start;
    for (int64_t v : shape) {
        if (v < 0) return std::nullopt;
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
class PartialOutput {
public:
    PartialOutput(const std::string& path, uint64_t size) : _path(path) {
        // A new owner-only file, never through a link placed under its name (core/partial_file.h).
        try {
            _fd = create_partial_file(path, true);
        } catch (const std::exception& e) {
            throw std::runtime_error("cannot create " + std::string(e.what()));
        }
        if (::ftruncate(_fd, static_cast<off_t>(size)) != 0) {
            const int e = errno;
            close();
            throw std::runtime_error(system_error_text("cannot size", path, e));
        }
        // Reserve the blocks now: a full disk then fails before any plane is read.
        const int rc = ::posix_fallocate(_fd, 0, static_cast<off_t>(size));
        if (rc != 0 && rc != EOPNOTSUPP && rc != ENOSYS && rc != EINVAL) {
            close();
            throw std::runtime_error(system_error_text("cannot reserve space for", path, rc));
        }
    }
    ~PartialOutput() { close(); }
    PartialOutput(const PartialOutput&) = delete;
    PartialOutput& operator=(const PartialOutput&) = delete;

    void write(uint64_t offset, const void* data, uint64_t length) {
        const auto* p = static_cast<const std::byte*>(data);
        while (length > 0) {
            // Below the largest single write Linux performs; an interrupted or short write goes on.
            const std::size_t chunk = static_cast<std::size_t>(std::min<uint64_t>(length, uint64_t{1} << 30));
            const ssize_t n = ::pwrite(_fd, p, chunk, static_cast<off_t>(offset));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error(system_error_text("cannot write", _path, errno));
            }
            if (n == 0) throw std::runtime_error(system_error_text("cannot write", _path, EIO));
            p += n, offset += static_cast<uint64_t>(n), length -= static_cast<uint64_t>(n);
        }
    }

    // Copies `length` bytes at `source_offset` of the open file `source` to `offset`, inside the
    // kernel (no pass through user memory). False when this system cannot copy between these two
    // files, before anything was copied; the caller then writes the bytes itself.
    bool copy_from(int source, uint64_t source_offset, uint64_t offset, uint64_t length) {
#ifdef __linux__
        if (!_copy_supported) return false;
        bool first = true;
        while (length > 0) {
            auto in = static_cast<loff_t>(source_offset);
            auto out = static_cast<loff_t>(offset);
            const std::size_t chunk = static_cast<std::size_t>(std::min<uint64_t>(length, uint64_t{1} << 30));
            const ssize_t n = ::copy_file_range(source, &in, _fd, &out, chunk, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (first && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP ||
                              errno == EBADF || errno == EPERM)) {
                    _copy_supported = false;
                    return false;
                }
                throw std::runtime_error(system_error_text("cannot write", _path, errno));
            }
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
        if (::fdatasync(_fd) != 0) throw std::runtime_error(system_error_text("cannot write", _path, errno));
        if (!make_partial_file_shareable(_fd)) throw std::runtime_error(system_error_text("cannot write", _path, errno));
        const int fd = _fd;
        _fd = -1;
        if (::close(fd) != 0) throw std::runtime_error(system_error_text("cannot write", _path, errno));
    }

    void close() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

private:
    std::string _path;
    int _fd = -1;
    uint64_t _previous_offset = 0, _previous_length = 0;
    bool _copy_supported = true;
};

// ---- BigTIFF layout -------------------------------------------------------------------------

enum : uint16_t { T_SHORT = 3, T_LONG = 4, T_ASCII = 2, T_LONG8 = 16 };

struct IfdWriter {
    std::byte* p;
    template <typename V> void put(V v) {
        std::memcpy(p, &v, sizeof v);
        p += sizeof v;
    }
    // One 20-byte entry; `inline_value` holds up to 8 bytes of value or an offset.
    void entry(uint16_t tag, uint16_t type, uint64_t count, const void* inline_value, std::size_t n) {
        put(tag);
        put(type);
        put(count);
        std::byte field[8] = {};
        std::memcpy(field, inline_value, n);
        std::memcpy(p, field, 8);
        p += 8;
    }
    void entry_u64(uint16_t tag, uint16_t type, uint64_t value) { entry(tag, type, 1, &value, 8); }
    void entry_shorts(uint16_t tag, uint16_t value, uint16_t count) {
        uint16_t v[4] = {value, value, value, value};
        entry(tag, T_SHORT, count, v, sizeof(uint16_t) * count);
    }
};

uint16_t sample_format(DType t) {
    if (t == DType::c64) return 6;
    if (t == DType::f32 || t == DType::f64) return 3;
    return dtype_is_signed(t) ? 2 : 1;
}

struct Layout {
    int64_t width = 0, height = 0, samples = 1;
    uint64_t plane_bytes = 0;
    uint64_t data_start = 0;
    uint64_t file_size = 0;
    std::string description;
};

constexpr uint64_t entries_first = 12, entries_other = 11;
constexpr uint64_t ifd_bytes(uint64_t entries) { return 8 + entries * 20 + 8; }
constexpr uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

Layout make_layout(const ConversionPlan& plan) {
    Layout l;
    const Shape& s = plan.output_shape;
    if (plan.is_colour()) {
        l.height = s[2], l.width = s[3], l.samples = s[4];
    } else {
        l.height = s[3], l.width = s[4];
    }
    if (plan.total_planes <= 0 || l.width <= 0 || l.height <= 0)
        throw std::runtime_error("the image has no planes to write");
    if (l.width > std::numeric_limits<uint32_t>::max() || l.height > std::numeric_limits<uint32_t>::max() ||
        l.samples > 4)
        throw std::runtime_error("planes of " + shape_to_string(plan.plane_shape) + " cannot be stored as TIFF pages");
    OrderedJson d = OrderedJson::object();
    d["shape"] = plan.output_shape;
    d["axes"] = plan.axes;
    l.description = d.dump();
    l.plane_bytes = static_cast<uint64_t>(l.width) * static_cast<uint64_t>(l.height) *
                    static_cast<uint64_t>(l.samples) * dtype_size(plan.dtype());
    const uint64_t ifd_start = align_up(16 + l.description.size() + 1, 8);
    const uint64_t pages = static_cast<uint64_t>(plan.total_planes);
    const uint64_t ifd_end = ifd_start + ifd_bytes(entries_first) + (pages - 1) * ifd_bytes(entries_other);
    // Page data starts on a page boundary so that every plane maps cleanly.
    l.data_start = align_up(ifd_end, 4096);
    const uint64_t data = l.plane_bytes * pages;
    if (pages != 0 && data / pages != l.plane_bytes) throw std::runtime_error("the output would be too large");
    l.file_size = l.data_start + data;
    return l;
}

// Header, description and every IFD; the pixel data is filled later.
void write_structure(std::byte* base, const ConversionPlan& plan, const Layout& l) {
    IfdWriter w{base};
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
    const uint16_t photometric = plan.is_colour() ? 2 : 1;
    uint64_t offset = ifd_start;
    const int64_t pages = plan.total_planes;
    for (int64_t k = 0; k < pages; ++k) {
        const bool first = k == 0;
        const uint64_t n = first ? entries_first : entries_other;
        w.p = base + offset;
        w.put(n);
        w.entry_u64(256, T_LONG, static_cast<uint32_t>(l.width));
        w.entry_u64(257, T_LONG, static_cast<uint32_t>(l.height));
        w.entry_shorts(258, bits, spp);
        w.entry_shorts(259, 1, 1);
        w.entry_shorts(262, photometric, 1);
        if (first) {
            const uint64_t where = 16;
            w.entry(270, T_ASCII, l.description.size() + 1, &where, 8);
        }
        w.entry_u64(273, T_LONG8, l.data_start + static_cast<uint64_t>(k) * l.plane_bytes);
        w.entry_shorts(277, spp, 1);
        w.entry_u64(278, T_LONG, static_cast<uint32_t>(l.height));
        w.entry_u64(279, T_LONG8, l.plane_bytes);
        w.entry_shorts(284, 1, 1);
        w.entry_shorts(339, sample_format(plan.dtype()), spp);
        const uint64_t next = k + 1 < pages ? offset + ifd_bytes(n) : 0;
        w.put(next);
        offset += ifd_bytes(n);
    }
}

std::string upper_extension(const std::string& path) {
    std::string e = fs::path(path).extension().string();
    if (!e.empty() && e[0] == '.') e.erase(0, 1);
    return upper(e);
}

void remove_quietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// The source plane as the output page wants it: alpha dropped, output sample type, contiguous.
NdArray prepare_plane(NdArray plane, const ConversionPlan& plan, const Layout& l, int64_t t, int64_t z, int64_t c) {
    if (plan.is_colour() && plane.ndim() == 3 && plane.dim(2) == 4) plane = plane.slice(2, 0, 3);
    if (!plan.is_colour() && plane.ndim() == 3 && plane.dim(2) == 1) plane = plane.take(2, 0);
    const Shape expected = plan.is_colour() ? Shape{l.height, l.width, l.samples} : Shape{l.height, l.width};
    if (plane.shape() != expected) {
        throw std::runtime_error("plane (" + std::to_string(t) + ", " + std::to_string(z) + ", " + std::to_string(c) +
                                 ") has shape " + shape_to_string(plane.shape()) + " but " +
                                 shape_to_string(expected) + " was planned");
    }
    if (plane.dtype() != plan.dtype()) return plane.astype(plan.dtype());
    return plane.contiguous();
}

// Where plane (t, z, c) lies in the source when its stored bytes are the output page as it is.
std::optional<PlaneExtent> stored_as_page(BaseLoader& loader, const ConversionPlan& plan, const Layout& l, int64_t t,
                                          int64_t z, int64_t c) {
    auto extent = loader.plane_extent(t, z, c);
    if (!extent || extent->length != l.plane_bytes) return std::nullopt;
    const SliceInfo info = loader.get_slice_info(t, z, c);
    const Shape expected = plan.is_colour() ? Shape{l.height, l.width, l.samples} : Shape{l.height, l.width};
    if (info.dtype != plan.dtype() || info.shape != expected) return std::nullopt;
    return extent;
}

}  // namespace

DType ConversionPlan::dtype() const {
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
        if (i > 0 && (whole.size() - i) % 3 == 0) out += ',';
        out += whole[i];
    }
    if (dot != std::string::npos) out += number.substr(dot);
    return negative ? "-" + out : out;
}

// Whether writing (or removing) `target` would hit the directory entry of the source, or of the
// file a linked source points to. Folders are compared after resolving links and "..".
bool replaces_source(const std::string& source_path, const std::string& target_path) {
    auto entry = [](const fs::path& p) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(p, ec);
        const fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
        return ec ? absolute.lexically_normal() : folder / absolute.filename();
    };
    const fs::path target = entry(target_path);
    if (target == entry(source_path)) return true;
    std::error_code ec;
    const fs::path resolved = fs::canonical(source_path, ec);
    return !ec && target == entry(resolved);
}

}  // namespace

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
    do {
        value /= 1024.0;
        ++unit;
    } while (value >= 1024.0 && unit < 3);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return with_thousands(buf) + " " + UNITS[unit];
}

namespace testing_seam {
void fail_conversion_rename(std::optional<int> error_number) {
    std::lock_guard lock(g_seam_mutex);
    g_rename_failure = error_number;
}
}  // namespace testing_seam

ImageConverter::ImageConverter(std::shared_ptr<MemoryDetector> memory_detector)
    : _memory_detector(std::move(memory_detector)) {}

std::shared_ptr<MemoryDetector> ImageConverter::_detector() const {
    return _memory_detector ? _memory_detector : get_memory_detector();
}

std::string ImageConverter::partial_path_for(const std::string& destination_path) {
    const fs::path dest(destination_path);
    const std::string name = dest.stem().string() + PARTIAL_MARKER + dest.extension().string();
    return (dest.parent_path() / name).string();
}

ConversionPlan ImageConverter::plan_conversion(const std::string& source_path, const std::string& destination_path) {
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

    const MetadataRecord& metadata = loader.get_metadata();
    auto fmt = metadata.find("format");
    if (fmt != metadata.end() && fmt->is_string() && !fmt->get<std::string>().empty())
        plan.source_format = fmt->get<std::string>();
    else
        plan.source_format = upper_extension(source_path);

    auto working_set = [](const SliceInfo& info) {
        double n = 1;
        for (int64_t v : info.shape) n *= static_cast<double>(v);
        return n * static_cast<double>(dtype_size(info.dtype)) * WORKING_SET_FACTOR;
    };

    // Pyramids start at full resolution and drop to the level the loader recommends for the
    // budget when one full plane would not fit.
    SliceInfo info;
    Dimensions dims;
    if (auto* pyramid = dynamic_cast<PyramidAccess*>(&loader)) {
        info = pyramid->get_level_slice_info(0);
        if (working_set(info) > budget) {
            plan.svs_level = pyramid->get_level_for_budget(budget / MemoryDetector::GB);
            info = pyramid->get_level_slice_info(plan.svs_level);
            if (plan.svs_level > 0) {
                const FormatEntry* format = find_format(fs::path(source_path).extension().string());
                plan.note = "Using " + (format ? format->name : plan.source_format) + " pyramid level " +
                            std::to_string(plan.svs_level) +
                            " for export so conversion stays within the safe memory budget.";
            }
        }
        dims = pyramid->get_level_dimensions(plan.svs_level);
    } else {
        info = loader.get_slice_info(0, 0, 0);
        dims = loader.get_dimensions();
    }

    const double required = working_set(info);
    if (required > budget) {
        throw ConversionError(
            "A single source slice is larger than the safe working-memory budget.\n\nRequired: ~" +
            format_megabytes(required) + " MB\nSafe budget: ~" + format_megabytes(budget) +
            " MB\n\nLumenfield stopped before allocating the slice to avoid exhausting memory.");
    }

    Shape plane_shape = info.shape;
    if (plane_shape.size() == 3 && plane_shape[2] == 4) plane_shape[2] = 3;
    plan.plane_shape = plane_shape;
    plan.dtype_name = dtype_name(info.dtype);
    if (plane_shape.size() == 3 && (plane_shape[2] == 3 || plane_shape[2] == 4)) {
        plan.photometric = "rgb";
        plan.axes = "TZYXS";
        plan.output_shape = {dims.t, dims.z, dims.y, dims.x, plane_shape[2]};
        plan.total_planes = dims.t * dims.z;
    } else {
        plan.photometric = "minisblack";
        plan.axes = "TZCYX";
        plan.output_shape = {dims.t, dims.z, dims.c, dims.y, dims.x};
        plan.total_planes = dims.t * dims.z * dims.c;
    }
    const auto bytes = checked_product(plan.output_shape, static_cast<int64_t>(dtype_size(info.dtype)));
    if (!bytes) throw ConversionError("The output image would be larger than this program can write.");
    plan.estimated_output_bytes = *bytes;
    return plan;
}

ConversionPlan ImageConverter::convert(const std::string& source_path, const std::string& destination_path,
                                       const ProgressCallback& progress, const CancelCallback& cancelled) {
    const ConversionPlan plan = plan_conversion(source_path, destination_path);
    const std::string partial = partial_path_for(destination_path);
    auto report = [&](int64_t current, const std::string& message) {
        if (progress) progress(current, plan.total_planes, message);
    };

    std::unique_ptr<PartialOutput> output;
    try {
        LoaderGuard guard{create_loader(source_path)};
        BaseLoader& loader = *guard.loader;
        loader.prefer_plane_copies();
        report(0, "Preparing TIFF container...");
        std::error_code ec;
        if (fs::exists(fs::symlink_status(partial, ec))) {
            if (!fs::remove(partial, ec) && ec)
                throw std::runtime_error(system_error_text("cannot remove", partial, ec.value()));
        }

        const Layout layout = make_layout(plan);
        output = std::make_unique<PartialOutput>(partial, layout.file_size);
        {
            std::vector<std::byte> structure(layout.data_start);
            write_structure(structure.data(), plan, layout);
            output->write(0, structure.data(), structure.size());
        }

        auto* pyramid = dynamic_cast<PyramidAccess*>(&loader);
        const Dimensions dims = pyramid ? pyramid->get_level_dimensions(plan.svs_level) : loader.get_dimensions();
        const int64_t channels = plan.is_colour() ? 1 : dims.c;
        if (dims.t * dims.z * channels != plan.total_planes)
            throw std::runtime_error("the image's dimensions changed after planning");

        int64_t step = 0;
        for (int64_t t = 0; t < dims.t; ++t) {
            for (int64_t z = 0; z < dims.z; ++z) {
                for (int64_t c = 0; c < channels; ++c) {
                    if (cancelled && cancelled()) throw ConversionCancelledError("Conversion canceled.");
                    // Colour output reads channel 0: the samples are the colour.
                    const int64_t channel = plan.is_colour() ? 0 : c;
                    const uint64_t offset = layout.data_start + static_cast<uint64_t>(step) * layout.plane_bytes;
                    // A plane stored in the source exactly as the page wants it is copied from
                    // file to file; the others are read, converted and written.
                    // (A loader's plane extent is of its level 0.)
                    const auto extent = pyramid && plan.svs_level > 0 ? std::nullopt
                                                                      : stored_as_page(loader, plan, layout, t, z, channel);
                    if (!extent || !output->copy_from(extent->descriptor, extent->offset, offset, layout.plane_bytes)) {
                        Plane plane = pyramid ? pyramid->get_level_slice(plan.svs_level, t, z, channel)
                                              : loader.get_slice(t, z, channel);
                        const NdArray ready = prepare_plane(std::move(plane), plan, layout, t, z, c);
                        output->write(offset, ready.data(), layout.plane_bytes);
                    }
                    output->start_writeback(offset, layout.plane_bytes);
                    ++step;
                    report(step, "Writing plane " + std::to_string(step) + " of " +
                                     std::to_string(plan.total_planes) + "...");
                }
            }
        }
        output->finish();
        output.reset();

        // One rename over the destination: an existing file is replaced atomically and stays
        // intact when the move fails.
        std::optional<int> injected;
        {
            std::lock_guard lock(g_seam_mutex);
            injected = g_rename_failure;
        }
        if (injected) throw std::runtime_error(system_error_text("cannot move into place", destination_path, *injected));
        if (::rename(partial.c_str(), destination_path.c_str()) != 0)
            throw std::runtime_error(system_error_text("cannot move into place", destination_path, errno));
        sync_folder(fs::path(destination_path).parent_path());
        return plan;
    } catch (...) {
        output.reset();
        remove_quietly(partial);
        try {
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
