#pragma once
// The facade the main window uses: one opened loader and the current T, Z, C position.
#include <memory>
#include <optional>
#include <string>

#include "formats/base_loader.h"

namespace lumenfield {

// Where a window shows planes: the view's size in device pixels and the machine's maximum
// display size (planes larger than it are not shown whole).
struct ViewSize {
    int64_t width = 0;
    int64_t height = 0;
    int64_t display_side = 0;
};

// The level a window first shows of a plane with levels whose full resolution is larger than the
// display size: the coarsest true reduction (not a label or macro photograph) at least as large as
// the whole plane appears in the view, so the fitted picture is sharp and small enough to read at
// once; deep zoom draws finer detail from tiles. When that level is itself larger than the display
// size (sparse levels), the finest level within it. Nothing for images without levels, smaller
// ones, or without a level within the display size: those are shown as get_slice gives them.
// Headers only.
std::optional<int64_t> shown_level(BaseLoader& loader, const ViewSize& view);
// Plane (t, z, c) as the window shows it: the whole of `level` read through the loader's region
// reads (only that level's tiles are decoded), or get_slice without a level.
Plane read_shown_slice(BaseLoader& loader, std::optional<int64_t> level, int64_t t, int64_t z, int64_t c);

// The level a picture at most `long_side` pixels on its long side (a preview, a thumbnail) is
// made from: the coarsest true reduction whose long side is still at least that, so a slide's
// full-resolution plane is never read for it. Nothing for images without levels, whose full
// resolution is not larger, or without such a reduction: those are made from get_slice as
// before. Headers only.
std::optional<int64_t> picture_level(BaseLoader& loader, int64_t long_side);
// Plane (t, z, c) a picture at most `long_side` on its long side is made from.
Plane read_picture_slice(BaseLoader& loader, int64_t long_side, int64_t t, int64_t z, int64_t c);

class ImageLoader {
public:
    explicit ImageLoader(std::string file_path) : file_path(std::move(file_path)) {}
    ~ImageLoader() { close(); }
    ImageLoader(const ImageLoader&) = delete;
    ImageLoader& operator=(const ImageLoader&) = delete;

    // Creates the concrete loader (no file access yet). Our own format errors pass unchanged;
    // anything else becomes ImageLoadError "Failed to load image: ...".
    void load(ProgressCallback progress = nullptr);

    const MetadataRecord& get_metadata();
    Dimensions get_dimensions();
    // The loader's plane at the current position (for a slide, the level its loader recommends).
    Plane get_current_slice();

    // The view planes are shown in (none by default: get_shown_slice is get_current_slice).
    void set_view_size(const ViewSize& view) { _view = view; }
    // The level of the planes get_shown_slice returns, or nothing when they are get_current_slice's.
    std::optional<int64_t> shown_level();
    // The plane at the current position as the window shows it (see shown_level above).
    Plane get_shown_slice();
    // The plane at the current position a picture at most `long_side` is made from.
    Plane get_picture_slice(int64_t long_side);

    void set_time_index(int64_t t);
    void set_z_index(int64_t z);
    void set_channel_index(int64_t c);

    int64_t get_time_count() { return get_dimensions().t; }
    int64_t get_z_count() { return get_dimensions().z; }
    int64_t get_channel_count() { return get_dimensions().c; }

    int64_t current_t() const { return _t; }
    int64_t current_z() const { return _z; }
    int64_t current_c() const { return _c; }
    bool is_loaded() const { return _loader != nullptr; }
    std::string loader_name() const { return _loader ? _loader->class_name() : ""; }

    // The concrete loader, for callers that need more than the facade (null when not loaded).
    BaseLoader* loader() const { return _loader.get(); }

    void close();

    const std::string file_path;

private:
    BaseLoader& _require_loader() const;

    std::unique_ptr<BaseLoader> _loader;
    int64_t _t = 0, _z = 0, _c = 0;
    ViewSize _view;
};

}  // namespace lumenfield
