/*
 * Cuts single planes out of image stacks and presents any loader as a pyramid of ever smaller
 * levels. A plane request checks its indices, loads the image and picks the plane by the array's
 * axis count. A loader with its own levels is used directly; otherwise an adapter caches one plane
 * and halves it repeatedly on a detached thread. Asking for a level reads its plane first, which
 * starts the build, and then waits on state shared with that thread.
 */
#include "formats/base_loader.h"

#include "core/errors.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>
#include <stdexcept>
#include <string>

namespace lumenfield {

// The axis count decides how the indices apply: five axes are read as t, z, c, y, x, and with
// three or four, `d` tells which ones the array kept. Two axes are returned as they are, whatever
// the indices.
Plane select_default_plane(NdArray a, const Dimensions& d, int64_t t, int64_t z, int64_t c) {
    if (a.ndim() > 5) {
        a = a.squeeze();
        if (a.ndim() > 5) {
            // Fold the leading axes into one and keep its first entry.
            Shape shape(a.shape().end() - 4, a.shape().end());
            // Example: sizes 2, 3, 4, 5, 6, 7, 8 hold 40320 samples; dividing by the last four
            // (1680) gives a lead of 24. A zero size gives 0 instead of a division by zero.
            int64_t lead = a.size();
            for (int64_t s : shape) lead = s ? lead / s : 0;
            shape.insert(shape.begin(), lead);
            a = a.reshape(shape);
            if (a.dim(0) > 0) a = a.take(0, 0);
        }
        while (a.ndim() < 5) a = a.expand_dims(0);
    }
    switch (a.ndim()) {
        case 2:
            return a;
        case 3: {
            // When a single axis is longer than 1, its index is used; other mixes fall back to c.
            int64_t i = c;
            if (d.c > 1 && d.z == 1 && d.t == 1) i = c;
            else if (d.z > 1 && d.c == 1 && d.t == 1) i = z;
            else if (d.t > 1 && d.c == 1 && d.z == 1) i = t;
            return a.take(0, i);
        }
        case 4: {
            std::pair<int64_t, int64_t> ij{z, c};
            if (d.t > 1 && d.z > 1 && d.c == 1) ij = {t, z};
            else if (d.z > 1 && d.c > 1 && d.t == 1) ij = {z, c};
            else if (d.t > 1 && d.c > 1 && d.z == 1) ij = {t, c};
            return a.take(0, ij.first).take(0, ij.second);
        }
        case 5:
            return a.take(0, t).take(0, z).take(0, c);
        default:
            throw std::invalid_argument("Unsupported image dimensionality: " + std::to_string(a.ndim()));
    }
}

Plane BaseLoader::get_slice(int64_t t, int64_t z, int64_t c) {
    const Dimensions d = get_dimensions();
    // Indices are checked before load_image, so a bad one fails without loading the image.
    check_plane_indices(d, t, z, c);
    return select_default_plane(load_image(), d, t, z, c);
}

SliceInfo BaseLoader::get_slice_info(int64_t t, int64_t z, int64_t c) {
    Plane p = get_slice(t, z, c);
    return {p.shape(), p.dtype()};
}

void check_region(const Dimensions& d, int64_t x, int64_t y, int64_t width, int64_t height) {
    if (width <= 0 || height <= 0)
        throw std::invalid_argument("Region size must be positive, got " + std::to_string(width) + "x" +
                                    std::to_string(height));
    // Subtracting from the level size avoids an overflow in x + width. On a level 100 wide, a
    // region 30 wide can start at x = 70 at the latest.
    if (x < 0 || y < 0 || x > d.x - width || y > d.y - height)
        throw std::invalid_argument("Region (" + std::to_string(x) + ", " + std::to_string(y) + ", " +
                                    std::to_string(width) + "x" + std::to_string(height) +
                                    ") is not inside the level of " + std::to_string(d.x) + "x" +
                                    std::to_string(d.y));
}

void check_level_index(int64_t level, int64_t count) {
    if (level < 0 || level >= count)
        throw std::invalid_argument("Level " + std::to_string(level) + " out of range [0, " + std::to_string(count - 1) +
                                    "]");
}

Plane PyramidAccess::read_region(int64_t level, int64_t x, int64_t y, int64_t width, int64_t height, int64_t t,
                                 int64_t z, int64_t c) {
    const Dimensions d = get_level_dimensions(level);
    check_region(d, x, y, width, height);
    check_plane_indices(d, t, z, c);
    return get_level_slice(level, t, z, c).slice(0, y, y + height).slice(1, x, x + width).copy();
}

// Walks from level 0 and returns the first level that fits, or the last when none does. Example:
// 40000 x 30000 x 3 one-byte samples take 3.6e9 bytes, over a budget of 1 (1073741824 bytes); a
// half-size level 1 takes 9e8 and is chosen.
int64_t PyramidAccess::finest_level_within(double budget_gb) {
    const int64_t n = get_level_count();
    const double budget = budget_gb * 1024.0 * 1024.0 * 1024.0;
    for (int64_t level = 0; level < n; ++level) {
        const SliceInfo info = get_level_slice_info(level);
        double bytes = static_cast<double>(dtype_size(info.dtype));
        for (int64_t s : info.shape) bytes *= static_cast<double>(s);
        if (bytes <= budget) return level;
    }
    return n - 1;
}

// Averages the two axis ratios, which can differ once odd sizes are rounded: 1001 x 500 against
// 501 x 250 gives about (1.998 + 2) / 2 = 1.999. An empty level counts as 1.0.
double PyramidAccess::level_downsample(int64_t level) {
    if (level == 0) return 1.0;
    const Dimensions base = get_level_dimensions(0);
    const Dimensions d = get_level_dimensions(level);
    if (d.x <= 0 || d.y <= 0) return 1.0;
    return (static_cast<double>(base.x) / static_cast<double>(d.x) +
            static_cast<double>(base.y) / static_cast<double>(d.y)) /
           2.0;
}

// Level 0 is not in the list. Example: 5000 x 3000 with a display side of 1024 gives 2500 x 1500,
// 1250 x 750 and 625 x 375. The rounding up must match halve_plane, whose planes fill these sizes.
std::vector<std::pair<int64_t, int64_t>> made_level_sizes(int64_t width, int64_t height, int64_t display_side) {
    std::vector<std::pair<int64_t, int64_t>> sizes;
    if (display_side <= 0) return sizes;
    while (std::max(width, height) > display_side && sizes.size() < 32) {
        width = (width + 1) / 2;
        height = (height + 1) / 2;
        sizes.emplace_back(width, height);
    }
    return sizes;
}

// Each output sample is the mean of a 2 x 2 block, taken separately per entry of the third axis;
// for integers, halves round up.
NdArray halve_plane(const NdArray& plane_in) {
    if (plane_in.ndim() != 2 && plane_in.ndim() != 3) throw std::invalid_argument("halve_plane takes a 2-D or 3-D plane");
    if (plane_in.dtype() == DType::c64) throw std::invalid_argument("halve_plane does not take complex samples");
    const NdArray plane = plane_in.contiguous();
    const int64_t h = plane.dim(0), w = plane.dim(1), s = plane.ndim() == 3 ? plane.dim(2) : 1;
    const int64_t oh = (h + 1) / 2, ow = (w + 1) / 2;
    Shape shape{oh, ow};
    if (plane.ndim() == 3) shape.push_back(s);
    NdArray out = NdArray::empty(plane.dtype(), shape);
    visit_dtype(plane.dtype(), [&](auto tag) {
        using T = decltype(tag);
        if constexpr (!std::is_same_v<T, std::complex<float>>) {
            const T* src = plane.ptr<T>();
            T* dst = out.ptr<T>();
            for (int64_t y = 0; y < oh; ++y) {
                const int64_t y0 = 2 * y, y1 = std::min(2 * y + 1, h - 1);
                for (int64_t x = 0; x < ow; ++x) {
                    const int64_t x0 = 2 * x, x1 = std::min(2 * x + 1, w - 1);
                    // Pixels past the edge repeat the last row or column.
                    for (int64_t k = 0; k < s; ++k) {
                        const double sum = static_cast<double>(src[(y0 * w + x0) * s + k]) +
                                           static_cast<double>(src[(y0 * w + x1) * s + k]) +
                                           static_cast<double>(src[(y1 * w + x0) * s + k]) +
                                           static_cast<double>(src[(y1 * w + x1) * s + k]);
                        // floor, not a plain cast, keeps negatives right: a sum of -7 gives
                        // floor(-1.25) = -2, where truncation would give -1.
                        if constexpr (std::is_floating_point_v<T>) dst[(y * ow + x) * s + k] = static_cast<T>(sum / 4);
                        else dst[(y * ow + x) * s + k] = static_cast<T>(std::floor(sum / 4 + 0.5));
                    }
                }
            }
        }
    });
    return out;
}

namespace {

// A loader without levels seen as a pyramid: its plane as level 0 and, for planes larger than the
// display, levels made from it (each half the one before), built in the background as soon as a
// plane is read and kept for that plane.
class PlanePyramid final : public PyramidAccess {
public:
    PlanePyramid(BaseLoader& loader, int64_t display_side) : _loader(loader), _display_side(display_side) {}
    ~PlanePyramid() override {
        // The detached thread is not waited for; it stops after the level in hand.
        if (_build) _build->cancelled = true;
    }

    int64_t get_level_count() override { return 1 + static_cast<int64_t>(_sizes().size()); }
    Plane get_level_slice(int64_t level, int64_t t, int64_t z, int64_t c) override {
        check_level_index(level, get_level_count());
        // valid() is tested because the zero-initialised key would match plane 0, 0, 0 before
        // anything was read.
        if (!_plane.valid() || _key != std::array<int64_t, 3>{t, z, c}) {
            if (_build) _build->cancelled = true;
            _build.reset();
            // Cleared before reading, so a get_slice that throws leaves no plane for the old key
            // to match.
            _plane = Plane();
            _plane = _loader.get_slice(t, z, c);
            _key = {t, z, c};
            if (!_sizes().empty() && _plane.dtype() != DType::c64) _start_build();
        }
        if (level == 0) return _plane;
        if (!_build) throw ImageLoadError("Levels cannot be made for planes of complex samples");
        std::unique_lock lock(_build->mutex);
        // Levels arrive in order, so level 2 is ready once two are stored. `done` ends the wait
        // when the build stopped short; levels finished before a failure are still served.
        _build->ready.wait(lock, [&] { return _build->done || static_cast<int64_t>(_build->levels.size()) >= level; });
        if (static_cast<int64_t>(_build->levels.size()) >= level) return _build->levels[static_cast<std::size_t>(level - 1)];
        throw ImageLoadError("Failed to make level " + std::to_string(level) + ": " + _build->error);
    }
    Dimensions get_level_dimensions(int64_t level) override {
        check_level_index(level, get_level_count());
        Dimensions d = _loader.get_dimensions();
        if (level > 0) std::tie(d.x, d.y) = _sizes()[static_cast<std::size_t>(level - 1)];
        return d;
    }
    SliceInfo get_level_slice_info(int64_t level) override {
        check_level_index(level, get_level_count());
        SliceInfo info = _loader.get_slice_info();
        if (level > 0 && info.shape.size() >= 2) {
            const Dimensions d = get_level_dimensions(level);
            info.shape[0] = d.y;
            info.shape[1] = d.x;
        }
        return info;
    }
    // Made levels need level 0 read first, so a coarser choice would not avoid loading the full
    // plane.
    int64_t get_level_for_budget(double) override { return 0; }

private:
    // What a background build shares with the pyramid: the levels made so far, in order.
    struct Build {
        std::mutex mutex;
        std::condition_variable ready;
        std::vector<Plane> levels;
        bool done = false;
        std::string error;
        std::atomic<bool> cancelled{false};
    };

    const std::vector<std::pair<int64_t, int64_t>>& _sizes() {
        // The optional separates sizes not worked out yet from an empty list, which means level 0
        // alone.
        if (!_level_sizes) {
            const Dimensions d = _loader.get_dimensions();
            _level_sizes = made_level_sizes(d.x, d.y, _display_side);
        }
        return *_level_sizes;
    }

    void _start_build() {
        auto build = std::make_shared<Build>();
        _build = build;
        const std::size_t count = _sizes().size();
        // The thread owns the plane and the build; a pyramid that moves on just drops them.
        std::thread([build, plane = _plane, count] {
            Plane current = plane;
            try {
                for (std::size_t k = 0; k < count && !build->cancelled; ++k) {
                    current = halve_plane(current);
                    // The halving above runs unlocked, so readers can fetch finished levels
                    // meanwhile; the lock covers just the store.
                    std::lock_guard lock(build->mutex);
                    build->levels.push_back(current);
                    build->ready.notify_all();
                }
            } catch (const std::exception& e) {
                std::lock_guard lock(build->mutex);
                build->error = e.what();
            }
            std::lock_guard lock(build->mutex);
            // Set after success, failure and cancellation alike, and after `error`, so a waiting
            // reader wakes and finds the message in place.
            build->done = true;
            build->ready.notify_all();
        }).detach();
    }

    BaseLoader& _loader;
    const int64_t _display_side;
    std::optional<std::vector<std::pair<int64_t, int64_t>>> _level_sizes;
    Plane _plane;
    std::array<int64_t, 3> _key{};
    std::shared_ptr<Build> _build;
};

}  // namespace

PyramidAccess* loader_pyramid(BaseLoader& loader) { return dynamic_cast<PyramidAccess*>(&loader); }

std::shared_ptr<PyramidAccess> pyramid_access(BaseLoader& loader, int64_t display_side) {
    // The empty deleter leaves ownership with the caller. The adapter below holds a plain
    // reference, so in both cases the loader must outlive the returned pointer. `display_side`
    // matters just for made levels.
    if (PyramidAccess* own = loader_pyramid(loader)) return std::shared_ptr<PyramidAccess>(own, [](PyramidAccess*) {});
    return std::make_shared<PlanePyramid>(loader, display_side);
}

// Empties both cached values, so a second call changes nothing; level sizes already held by a
// pyramid stay as they are.
void BaseLoader::close() {
    _metadata.reset();
    _dimensions.reset();
}

}  // namespace lumenfield
