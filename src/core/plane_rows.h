#pragma once
// Reading the samples of a 2-D or 3-D plane row by row where they lie (strided views included),
// shared by the display stretch and the display model. Internal to src/core.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/ndarray.h"

// The hottest loops of the display, for the commonest sample types, are plain functions the compiler
// vectorizes, marked with this: on x86-64 Linux they are also built for AVX2 (and AVX-512 with GCC)
// and picked at load time (SSE2 alone has no unsigned 16-bit minimum and maximum, which makes the
// range scan of uint16 planes several times slower; the float stretch works in doubles, eight at a
// time with AVX-512).
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
#define LUMENFIELD_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#elif defined(__x86_64__) && defined(__linux__) && defined(__clang__)
#define LUMENFIELD_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LUMENFIELD_VECTOR_CLONES
#endif

namespace lumenfield::plane_rows {

template <typename T> double as_double(T v) {
    if constexpr (std::is_same_v<T, std::complex<float>>) return v.real();
    else return static_cast<double>(v);
}

// Whole part of offset * scale, clamped to 0..255 (the display stretch's step rule).
inline int32_t stretched(double offset, double scale) {
    double d = offset * scale;
    d = d < 0.0 ? 0.0 : d;
    d = d > 255.0 ? 255.0 : d;
    return static_cast<int32_t>(d);
}

// The samples of a plane row by row, read where they are: sample (y, x, c) is at
// base + y * row_stride + x * pixel_stride + c * channel_stride (bytes).
struct Rows {
    const std::byte* base = nullptr;
    int64_t count = 0;
    int64_t pixels = 0;
    int64_t channels = 1;
    int64_t row_stride = 0;
    int64_t pixel_stride = 0;
    int64_t channel_stride = 0;
    // Whether each row is one run of pixels x channels samples.
    bool packed(std::size_t item) const {
        return channel_stride == static_cast<int64_t>(item) && pixel_stride == channels * static_cast<int64_t>(item);
    }
    template <typename T> T at(int64_t y, int64_t x, int64_t c) const {
        return *reinterpret_cast<const T*>(base + y * row_stride + x * pixel_stride + c * channel_stride);
    }
};

// 2-D and 3-D planes are read in place; anything else through a contiguous copy (kept in `keep`),
// one row per entry of the first axis.
inline Rows rows_of(const NdArray& plane, NdArray& keep) {
    const auto item = static_cast<int64_t>(plane.itemsize());
    if (plane.ndim() == 2 || plane.ndim() == 3) {
        const Shape& st = plane.strides();
        return Rows{plane.data(), plane.dim(0), plane.dim(1), plane.ndim() == 3 ? plane.dim(2) : 1,
                    st[0], st[1], plane.ndim() == 3 ? st[2] : item};
    }
    keep = plane.contiguous();
    const int64_t count = keep.ndim() >= 1 && keep.dim(0) > 0 ? keep.dim(0) : 1;
    const int64_t per_row = keep.size() / count;
    return Rows{keep.data(), count, per_row, 1, per_row * item, item, item};
}

}  // namespace lumenfield::plane_rows
