#pragma once
// The contract every format loader fulfils. Loaders never touch the file in their constructor;
// they open it on first use, cache what they derive, and release everything in close().
// A loader is used by one thread at a time.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

    // Set by routing when the file's content chose another reader than its name
    // ("Opened as Aperio SVS (the file is named .tif)"); empty otherwise.
    void set_routing_note(std::string note) { _routing_note = std::move(note); }
    const std::string& routing_note() const { return _routing_note; }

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

    // The slide's associated pictures ("label", "macro", "thumbnail": photographs of the label
    // and of the whole glass, a small overview), which are not resolutions of the image. Names
    // in file order; none by default.
    virtual std::vector<std::string> associated_image_names() { return {}; }
    // One of them as a plane (Y x X or Y x X x 3). Throws std::invalid_argument for a name the
    // file does not hold.
    virtual Plane read_associated_image(const std::string& name) {
        throw std::invalid_argument("the file holds no " + name + " image");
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
    std::string _routing_note;
};

// Loaders of multi-resolution images (whole-slide pyramids) also hand out their levels directly,
// for batch users who want a given resolution rather than the one chosen for the screen, and
// rectangles of a level for viewers that draw a slide tile by tile. Calls on one object are made
// by one thread at a time (like the loader's own); region reads spread their decoding over the
// shared thread pool themselves.
struct TileSize {
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const TileSize&) const = default;
};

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

    // The rectangle (x, y, width, height) of plane (t, z, c) at a level, in that level's pixels:
    // an array shaped like the level's plane (height x width [x samples]) with the same sample
    // type, owning its bytes. A rectangle that is empty or not wholly inside the level, a level
    // or plane index out of range, are refused with std::invalid_argument (callers clip first).
    // The default crops get_level_slice; loaders with tiles decode only the tiles it touches.
    virtual Plane read_region(int64_t level, int64_t x, int64_t y, int64_t width, int64_t height,
                              int64_t t = 0, int64_t z = 0, int64_t c = 0);
    // How much smaller a level is than level 0: the mean of the width and height ratios (1 for
    // level 0), so level pixel (x, y) covers level-0 pixels from (x, y) * downsample.
    virtual double level_downsample(int64_t level);
    // The size of the tiles a level is stored in, when it is tiled: regions aligned to it decode
    // no tile twice. Nothing for levels stored in strips or as one block.
    virtual std::optional<TileSize> level_tile_size(int64_t /*level*/) { return std::nullopt; }

protected:
    // The finest level whose plane (as get_level_slice_info gives it) fits `budget_gb`, else the
    // coarsest: get_level_for_budget for loaders whose levels are all read the same way.
    int64_t finest_level_within(double budget_gb);
};

// Throws std::invalid_argument unless (x, y, width, height) is a non-empty rectangle wholly inside
// a plane of the given dimensions.
void check_region(const Dimensions& level_dims, int64_t x, int64_t y, int64_t width, int64_t height);

// Throws std::invalid_argument unless 0 <= level < count.
void check_level_index(int64_t level, int64_t count);

// The loader's own levels, or nothing when it has none.
PyramidAccess* loader_pyramid(BaseLoader& loader);

// Levels for any loader: the loader's own (not owned by the result), or, for a loader without
// levels, its planes as level 0 read through get_slice (the last plane read is kept, so
// successive regions of one plane load it once). When `display_side` is given and a plane is
// larger, levels 1, 2, ... are made from it (made_level_sizes, halve_plane): built in the
// background once the plane is read, kept while that plane is the one asked for; asking for one
// waits until it is made. The loader must outlive the result.
std::shared_ptr<PyramidAccess> pyramid_access(BaseLoader& loader, int64_t display_side = 0);

// Sizes (width, height) of the levels made for a plane: each half the one before, rounded up,
// until the larger side is at most display_side. None for a plane that fits.
std::vector<std::pair<int64_t, int64_t>> made_level_sizes(int64_t width, int64_t height, int64_t display_side);
// A plane (Y x X or Y x X x S, any real sample type) at half size, rounded up: each pixel the mean
// of a 2 x 2 block (the last row and column repeated at odd edges), integers rounded to nearest.
NdArray halve_plane(const NdArray& plane);

// The plane selection rule of the default get_slice, on an array already in hand.
Plane select_default_plane(NdArray array, const Dimensions& dims, int64_t t, int64_t z, int64_t c);

}  // namespace lumenfield
