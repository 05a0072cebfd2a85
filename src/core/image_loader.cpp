/*
 * Opens an image through a concrete loader, remembers one T, Z, C position, and decides which
 * resolution level a plane is read from. Reads through ImageLoader need load() first, and close()
 * returns it to the unloaded state. Two choosers compare level dimensions without reading pixels,
 * one for the view and one for a picture of a given size. Both results end in read_shown_slice,
 * which reads that level whole or falls back to get_slice when there is none.
 */
#include "core/image_loader.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/dimensions.h"
#include "core/errors.h"
#include "core/file_handler.h"

namespace lumenfield {

// The new loader stays local until its callback is set, so if creation throws, the previous loader
// and position remain in place.
void ImageLoader::load(ProgressCallback progress) {
    try {
        auto loader = create_loader(file_path);
        if (progress) loader->set_progress_callback(std::move(progress));
        _loader = std::move(loader);
        _t = _z = _c = 0;
    } catch (const UnsupportedFormatError&) {
        // The specific handlers precede the std::exception one so these errors keep their type
        // instead of being wrapped.
        throw;
    } catch (const CorruptedFileError&) {
        throw;
    } catch (const ImageLoadError&) {
        throw;
    } catch (const std::exception& e) {
        throw ImageLoadError(std::string("Failed to load image: ") + e.what());
    }
}

BaseLoader& ImageLoader::_require_loader() const {
    if (!_loader) throw std::logic_error("Image has not been loaded. Call load() first.");
    return *_loader;
}

const MetadataRecord& ImageLoader::get_metadata() { return _require_loader().get_metadata(); }
Dimensions ImageLoader::get_dimensions() { return _require_loader().get_dimensions(); }

Plane ImageLoader::get_current_slice() { return _require_loader().get_slice(_t, _z, _c); }

// The qualified name is needed: inside the class, the member shown_level hides the free function.
std::optional<int64_t> ImageLoader::shown_level() { return lumenfield::shown_level(_require_loader(), _view); }

Plane ImageLoader::get_shown_slice() { return read_shown_slice(_require_loader(), shown_level(), _t, _z, _c); }

Plane ImageLoader::get_picture_slice(int64_t long_side) {
    return read_picture_slice(_require_loader(), long_side, _t, _z, _c);
}

namespace {

// Level-0 pixels per pixel of `level`, or nothing for a page that is not a reduction of level 0
// (a label or macro photograph kept among the levels has another shape).
std::optional<double> reduction_step(const Dimensions& full, const Dimensions& d) {
    if (d.x <= 0 || d.y <= 0) return std::nullopt;
    const double rx = static_cast<double>(full.x) / static_cast<double>(d.x);
    const double ry = static_cast<double>(full.y) / static_cast<double>(d.y);
    // Rounded level sizes rarely give identical ratios, so 2% is tolerated. For a 40000x30000
    // plane, 2500x1876 gives 16 and 15.99 and passes; a 600x600 label gives 66.7 and 50 and is
    // rejected.
    if (std::abs(rx - ry) > 0.02 * std::max(rx, ry)) return std::nullopt;
    return std::max(rx, ry);
}

// The levels of a loader with reductions whose level 0 (`full`) is longer than `side` pixels, or
// null: the images a reduced level is chosen for.
PyramidAccess* levels_larger_than(BaseLoader& loader, int64_t side, Dimensions& full) {
    // `full` is meaningful only when the result is non-null; an early return can leave it
    // untouched.
    PyramidAccess* pyramid = loader_pyramid(loader);
    if (pyramid == nullptr || side <= 0 || pyramid->get_level_count() <= 1) return nullptr;
    full = pyramid->get_level_dimensions(0);
    if (full.x <= 0 || full.y <= 0 || std::max(full.x, full.y) <= side) return nullptr;
    return pyramid;
}

}  // namespace

std::optional<int64_t> picture_level(BaseLoader& loader, int64_t long_side) {
    Dimensions full;
    PyramidAccess* pyramid = levels_larger_than(loader, long_side, full);
    if (pyramid == nullptr) return std::nullopt;
    const int64_t count = pyramid->get_level_count();
    // Level 0 with step 1 stands for "no reduction found". Steps are compared, so levels need not
    // be ordered by size. With long sides 40000, 10000, 2500 and 625 and long_side 1000, level 2
    // wins: 625 is too short.
    int64_t best = 0;
    double best_step = 1;
    for (int64_t level = 1; level < count; ++level) {
        const Dimensions d = pyramid->get_level_dimensions(level);
        const std::optional<double> step = reduction_step(full, d);
        if (step && std::max(d.x, d.y) >= long_side && *step > best_step) {
            best = level;
            best_step = *step;
        }
    }
    if (best == 0) return std::nullopt;
    return best;
}

Plane read_picture_slice(BaseLoader& loader, int64_t long_side, int64_t t, int64_t z, int64_t c) {
    check_plane_indices(loader.get_dimensions(), t, z, c);
    return read_shown_slice(loader, picture_level(loader, long_side), t, z, c);
}

std::optional<int64_t> shown_level(BaseLoader& loader, const ViewSize& view) {
    // The default ViewSize stops here, which also keeps the divisions below from dividing by zero.
    if (view.width <= 0 || view.height <= 0) return std::nullopt;
    Dimensions full;
    PyramidAccess* pyramid = levels_larger_than(loader, view.display_side, full);
    if (pyramid == nullptr) return std::nullopt;
    const int64_t count = pyramid->get_level_count();
    // Level-0 pixels per view pixel with the whole plane fitted into the view.
    const double fitted = std::max(static_cast<double>(full.x) / static_cast<double>(view.width),
                                   static_cast<double>(full.y) / static_cast<double>(view.height));
    std::optional<int64_t> coarsest_large;  // the coarsest at least as large as the fitted plane
    std::optional<int64_t> finest_small;    // the finest within the display size
    double coarsest_step = 0, finest_step = 0;
    // With steps 1, 4, 16, 64 and fitted 40, coarsest_large is the level with step 16. Level 0 may
    // become coarsest_large, but it exceeds display_side, so it is not returned.
    for (int64_t level = 0; level < count; ++level) {
        const Dimensions d = pyramid->get_level_dimensions(level);
        const std::optional<double> reduction = reduction_step(full, d);
        if (!reduction) continue;
        const double step = *reduction;
        if (step <= fitted && (!coarsest_large || step > coarsest_step)) {
            coarsest_large = level;
            coarsest_step = step;
        }
        if (std::max(d.x, d.y) <= view.display_side && (!finest_small || step < finest_step)) {
            finest_small = level;
            finest_step = step;
        }
    }
    if (coarsest_large) {
        const Dimensions d = pyramid->get_level_dimensions(*coarsest_large);
        if (std::max(d.x, d.y) <= view.display_side) return coarsest_large;
    }
    // Still empty when no true reduction fits within display_side.
    return finest_small;
}

Plane read_shown_slice(BaseLoader& loader, std::optional<int64_t> level, int64_t t, int64_t z, int64_t c) {
    PyramidAccess* pyramid = level ? loader_pyramid(loader) : nullptr;
    if (pyramid == nullptr) return loader.get_slice(t, z, c);
    const Dimensions d = pyramid->get_level_dimensions(*level);
    return pyramid->read_region(*level, 0, 0, d.x, d.y, t, z, c);
}

void ImageLoader::set_time_index(int64_t t) {
    // Checking comes before assigning, so a throw from the check keeps the old position. Without a
    // loader, get_dimensions throws first. The other two setters follow the same order.
    check_time_index(get_dimensions(), t);
    _t = t;
}

void ImageLoader::set_z_index(int64_t z) {
    check_z_index(get_dimensions(), z);
    _z = z;
}

void ImageLoader::set_channel_index(int64_t c) {
    check_channel_index(get_dimensions(), c);
    _c = c;
}

void ImageLoader::close() {
    if (_loader) {
        try {
            // The destructor also calls close(), and an exception escaping a destructor would
            // terminate the program.
            _loader->close();
        } catch (...) {
            // Errors while closing are of no use to the user; the loader is dropped regardless.
        }
    }
    _loader.reset();
    _t = _z = _c = 0;
}

}  // namespace lumenfield
