#pragma once
// The contract every format loader fulfils. Loaders never touch the file in their constructor;
// they open it on first use, cache what they derive, and release everything in close().
// A loader is used by one thread at a time.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/dimensions.h"
#include "core/metadata.h"
#include "core/ndarray.h"

namespace lumenfield {

using ProgressCallback = std::function<void(int percent, const std::string& message)>;

struct SliceInfo {
    Shape shape;
    DType dtype = DType::u8;
};

// Where a plane's bytes lie in the source file: `length` bytes at `offset` of the open file
// `descriptor` (valid until the loader is closed).
struct PlaneExtent {
    int descriptor = -1;
    uint64_t offset = 0;
    uint64_t length = 0;
};

class BaseLoader {
public:
    explicit BaseLoader(std::string file_path) : file_path(std::move(file_path)) {}
    virtual ~BaseLoader() = default;
    BaseLoader(const BaseLoader&) = delete;
    BaseLoader& operator=(const BaseLoader&) = delete;

    // The class name as the documents spell it ("TiffLoader", ...); sent with telemetry.
    virtual std::string class_name() const = 0;

    void set_progress_callback(ProgressCallback callback) { _progress = std::move(callback); }

    // The whole image, normally T x Z x C x Y x X or a shorter form of it.
    virtual NdArray load_image() = 0;
    virtual const MetadataRecord& get_metadata() = 0;
    virtual Dimensions get_dimensions() = 0;

    virtual Plane get_slice(int64_t t = 0, int64_t z = 0, int64_t c = 0);
    int64_t get_channel_count() { return get_dimensions().c; }
    int64_t get_z_count() { return get_dimensions().z; }
    int64_t get_time_count() { return get_dimensions().t; }
    virtual SliceInfo get_slice_info(int64_t t = 0, int64_t z = 0, int64_t c = 0);
    DType get_dtype() { return get_slice_info(0, 0, 0).dtype; }
    virtual void close();

    // For readers that visit every plane once (the TIFF export): planes come as arrays of their
    // own, read from the file, rather than as views of a file mapping, whose page-table set-up
    // costs more than a read when each page is touched only once. Call before the first read.
    virtual void prefer_plane_copies() {}
    // When get_slice(t, z, c) would return the file's stored bytes as they are (uncompressed,
    // contiguous, native byte order), where they lie, so that a copier can move them from file
    // to file without reading them into memory. Nothing otherwise (the default).
    virtual std::optional<PlaneExtent> plane_extent(int64_t /*t*/ = 0, int64_t /*z*/ = 0, int64_t /*c*/ = 0) {
        return std::nullopt;
    }

    const std::string file_path;

protected:
    void _report_progress(int percent, const std::string& message) {
        if (_progress) _progress(percent, message);
    }

    std::optional<MetadataRecord> _metadata;
    std::optional<Dimensions> _dimensions;

private:
    ProgressCallback _progress;
};

// Loaders of multi-resolution images (whole-slide pyramids) also hand out their levels directly,
// for batch users who want a given resolution rather than the one chosen for the screen.
class PyramidAccess {
public:
    virtual ~PyramidAccess() = default;
    virtual int64_t get_level_count() = 0;
    // Plane (t, z, c) at a level: 0 is full resolution. Throws std::invalid_argument for a level
    // out of range.
    virtual Plane get_level_slice(int64_t level, int64_t t = 0, int64_t z = 0, int64_t c = 0) = 0;
    // The dimensions and the plane shape and sample type of a level, from headers only.
    virtual Dimensions get_level_dimensions(int64_t level) = 0;
    virtual SliceInfo get_level_slice_info(int64_t level) = 0;
    // The finest level whose plane the loader can hold within a memory budget (in GB).
    virtual int64_t get_level_for_budget(double budget_gb) = 0;
};

// The plane selection rule of the default get_slice, on an array already in hand.
Plane select_default_plane(NdArray array, const Dimensions& dims, int64_t t, int64_t z, int64_t c);

}  // namespace lumenfield
