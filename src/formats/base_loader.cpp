#include "formats/base_loader.h"

#include <stdexcept>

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

void BaseLoader::close() {
    _metadata.reset();
    _dimensions.reset();
}

}  // namespace lumenfield
