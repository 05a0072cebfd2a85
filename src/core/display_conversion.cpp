#include "core/display_conversion.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>

namespace lumenfield {

namespace {

template <typename T> double as_double(T v) {
    if constexpr (std::is_same_v<T, std::complex<float>>) return v.real();
    else return static_cast<double>(v);
}

}  // namespace

NdArray to_uint8_display(const NdArray& plane) {
    if (plane.dtype() == DType::u8) return plane;
    NdArray src = plane.contiguous();
    NdArray out = NdArray::empty(DType::u8, src.shape());
    const int64_t n = src.size();
    uint8_t* dst = out.ptr<uint8_t>();
    visit_dtype(src.dtype(), [&](auto tag) {
        using T = decltype(tag);
        const T* s = src.ptr<T>();
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        for (int64_t i = 0; i < n; ++i) {
            const double v = as_double(s[i]);
            if (!std::isfinite(v)) continue;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        if (!(hi >= lo)) {  // no finite sample at all
            std::memset(dst, 0, static_cast<std::size_t>(n));
            return;
        }
        if (hi == lo) {
            std::memset(dst, hi > 0 ? 255 : 0, static_cast<std::size_t>(n));
            return;
        }
        const double scale = 255.0 / (hi - lo);
        for (int64_t i = 0; i < n; ++i) {
            const double v = as_double(s[i]);
            dst[i] = std::isfinite(v) ? static_cast<uint8_t>(std::clamp((v - lo) * scale, 0.0, 255.0)) : 0;
        }
    });
    return out;
}

}  // namespace lumenfield
