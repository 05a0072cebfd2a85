#include "formats/base_loader.h"

#include <array>
#include <stdexcept>
#include <string>

namespace lumenfield {

Plane select_default_plane(NdArray a, const Dimensions& d, int64_t t, int64_t z, int64_t c) {
    if (a.ndim() > 5) {
        a = a.squeeze();
        if (a.ndim() > 5) {
            // Fold the leading axes into one and keep its first entry.
            Shape shape(a.shape().end() - 4, a.shape().end());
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

double PyramidAccess::level_downsample(int64_t level) {
    if (level == 0) return 1.0;
    const Dimensions base = get_level_dimensions(0);
    const Dimensions d = get_level_dimensions(level);
    if (d.x <= 0 || d.y <= 0) return 1.0;
    return (static_cast<double>(base.x) / static_cast<double>(d.x) +
            static_cast<double>(base.y) / static_cast<double>(d.y)) /
           2.0;
}

namespace {

// A loader without levels seen as a pyramid of one level.
class PlanePyramid final : public PyramidAccess {
public:
    explicit PlanePyramid(BaseLoader& loader) : _loader(loader) {}

    int64_t get_level_count() override { return 1; }
    Plane get_level_slice(int64_t level, int64_t t, int64_t z, int64_t c) override {
        check_level(level);
        if (!_plane.valid() || _key != std::array<int64_t, 3>{t, z, c}) {
            _plane = Plane();
            _plane = _loader.get_slice(t, z, c);
            _key = {t, z, c};
        }
        return _plane;
    }
    Dimensions get_level_dimensions(int64_t level) override {
        check_level(level);
        return _loader.get_dimensions();
    }
    SliceInfo get_level_slice_info(int64_t level) override {
        check_level(level);
        return _loader.get_slice_info();
    }
    int64_t get_level_for_budget(double) override { return 0; }

private:
    static void check_level(int64_t level) { check_level_index(level, 1); }

    BaseLoader& _loader;
    Plane _plane;
    std::array<int64_t, 3> _key{};
};

}  // namespace

PyramidAccess* loader_pyramid(BaseLoader& loader) { return dynamic_cast<PyramidAccess*>(&loader); }

std::shared_ptr<PyramidAccess> pyramid_access(BaseLoader& loader) {
    if (PyramidAccess* own = loader_pyramid(loader)) return std::shared_ptr<PyramidAccess>(own, [](PyramidAccess*) {});
    return std::make_shared<PlanePyramid>(loader);
}

void BaseLoader::close() {
    _metadata.reset();
    _dimensions.reset();
}

}  // namespace lumenfield
