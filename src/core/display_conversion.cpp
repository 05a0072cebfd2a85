#include "core/display_conversion.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "core/parallel_bands.h"
#include "core/plane_rows.h"

namespace lumenfield {

namespace {

using plane_rows::as_double;
using plane_rows::Rows;
using plane_rows::rows_of;
using plane_rows::stretched;

LUMENFIELD_VECTOR_CLONES
void range_u16(const uint16_t* s, int64_t n, uint16_t& lo, uint16_t& hi) {
    uint16_t a = lo, b = hi;
    for (int64_t i = 0; i < n; ++i) {
        a = std::min(a, s[i]);
        b = std::max(b, s[i]);
    }
    lo = a;
    hi = b;
}

// NaN never wins a comparison, so it is noted apart and leaves lo and hi alone. Eight running
// minima and maxima side by side (the compiler will not reorder a single float reduction into
// vector lanes without fast-math, so the lanes are spelt out).
LUMENFIELD_VECTOR_CLONES
void range_f32(const float* s, int64_t n, float& lo, float& hi, bool& nan) {
    int64_t i = 0;
    float a = lo, b = hi;
    bool seen = false;
#if defined(__GNUC__) || defined(__clang__)
    using f8 = float __attribute__((vector_size(32)));
    using i8 = int32_t __attribute__((vector_size(32)));
    f8 va = {a, a, a, a, a, a, a, a}, vb = {b, b, b, b, b, b, b, b};
    i8 vseen = {0, 0, 0, 0, 0, 0, 0, 0};
    for (; i + 8 <= n; i += 8) {
        f8 v;
        std::memcpy(&v, s + i, sizeof v);
        vseen |= v != v;
        va = v < va ? v : va;
        vb = v > vb ? v : vb;
    }
    for (int k = 0; k < 8; ++k) {
        a = va[k] < a ? va[k] : a;
        b = vb[k] > b ? vb[k] : b;
        seen = seen || vseen[k] != 0;
    }
#endif
    for (; i < n; ++i) {
        const float v = s[i];
        seen = seen || v != v;
        a = v < a ? v : a;
        b = v > b ? v : b;
    }
    lo = a;
    hi = b;
    nan = nan || seen;
}

LUMENFIELD_VECTOR_CLONES
void stretch_f32(const float* s, int64_t n, double lo, double scale, uint8_t* out) {
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(stretched(static_cast<double>(s[i]) - lo, scale));
}

// uint16 through one fixed-point multiply per sample, (offset * multiplier) >> 32; used only with a
// multiplier that reproduces the stretch table exactly (see Stretch).
LUMENFIELD_VECTOR_CLONES
void stretch_u16(const uint16_t* s, int64_t n, uint32_t lo, uint32_t multiplier, uint8_t* out) {
    for (int64_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>((static_cast<uint64_t>(static_cast<uint32_t>(s[i]) - lo) * multiplier) >> 32);
    }
}

// The multiplier M with (i * M) >> 32 == table[i] for every offset i, or 0 when there is none
// (ranges under 256 steps need one wider than 32 bits: they keep the table).
// Only the first and last offset of each step bind, so this looks at about 512 of them.
uint32_t exact_multiplier(const std::vector<uint8_t>& table) {
    if (table.size() < 2 || table[0] != 0) return 0;
    auto ceil_div = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
    uint64_t lowest = 0, highest = 0xFFFFFFFFull;
    const std::size_t last = table.size() - 1;
    for (std::size_t i = 1; i <= last; ++i) {
        if (table[i] == table[i - 1]) continue;
        // i opens a step: i * M >= table[i] << 32; i - 1 closes the one before: (i - 1) * M below
        // (table[i - 1] + 1) << 32.
        lowest = std::max(lowest, ceil_div(static_cast<uint64_t>(table[i]) << 32, i));
        if (i > 1) highest = std::min(highest, ceil_div(static_cast<uint64_t>(table[i - 1] + 1) << 32, i - 1) - 1);
    }
    highest = std::min(highest, ceil_div(static_cast<uint64_t>(table[last] + 1) << 32, last) - 1);
    if (lowest > highest || lowest == 0) return 0;
    const auto m = static_cast<uint32_t>(lowest);
    for (std::size_t i = 0; i <= last; ++i) {  // cheap, and the table is the definition
        if (((static_cast<uint64_t>(i) * m) >> 32) != table[i]) return 0;
    }
    return m;
}

struct Range {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    bool nan = false;  // a NaN was seen (only looked for in the fast float scan)
};

// Minimum and maximum over all samples. Integers: exact, in their own type. Floats: every
// sample, NaN noted; an infinity shows up in the result. Complex: the real parts of the finite
// samples (the careful scan).
template <typename T>
Range scan_range(const Rows& r, bool finite_only) {
    Range total;
    std::mutex merge;
    parallel_bands(r.count, r.count * r.pixels * r.channels, [&](int64_t y0, int64_t y1) {
        Range part;
        if constexpr (std::is_integral_v<T>) {
            T lo = std::numeric_limits<T>::max(), hi = std::numeric_limits<T>::lowest();
            for (int64_t y = y0; y < y1; ++y) {
                const std::byte* row = r.base + y * r.row_stride;
                if (r.packed(sizeof(T))) {
                    const T* s = reinterpret_cast<const T*>(row);
                    const int64_t n = r.pixels * r.channels;
                    if constexpr (std::is_same_v<T, uint16_t>) {
                        range_u16(s, n, lo, hi);
                    } else {
                        for (int64_t i = 0; i < n; ++i) {
                            lo = std::min(lo, s[i]);
                            hi = std::max(hi, s[i]);
                        }
                    }
                } else {
                    for (int64_t x = 0; x < r.pixels; ++x)
                        for (int64_t c = 0; c < r.channels; ++c) {
                            const T v = *reinterpret_cast<const T*>(row + x * r.pixel_stride + c * r.channel_stride);
                            lo = std::min(lo, v);
                            hi = std::max(hi, v);
                        }
                }
            }
            if (y1 > y0 && r.pixels * r.channels > 0) {
                part.lo = static_cast<double>(lo);
                part.hi = static_cast<double>(hi);
            }
        } else {
            double lo = part.lo, hi = part.hi;
            bool nan = false;
            auto take = [&](double v) {
                if (finite_only) {
                    if (!std::isfinite(v)) return;
                } else {
                    nan |= v != v;
                }
                lo = v < lo ? v : lo;
                hi = v > hi ? v : hi;
            };
            for (int64_t y = y0; y < y1; ++y) {
                const std::byte* row = r.base + y * r.row_stride;
                if (r.packed(sizeof(T))) {
                    const T* s = reinterpret_cast<const T*>(row);
                    const int64_t n = r.pixels * r.channels;
                    if constexpr (std::is_same_v<T, float>) {
                        if (!finite_only) {
                            float flo = std::numeric_limits<float>::infinity(), fhi = -flo;
                            range_f32(s, n, flo, fhi, nan);
                            if (n > 0 && flo <= fhi) {
                                lo = std::min(lo, static_cast<double>(flo));
                                hi = std::max(hi, static_cast<double>(fhi));
                            }
                            continue;
                        }
                    }
                    for (int64_t i = 0; i < n; ++i) take(as_double(s[i]));
                } else {
                    for (int64_t x = 0; x < r.pixels; ++x)
                        for (int64_t c = 0; c < r.channels; ++c)
                            take(as_double(*reinterpret_cast<const T*>(row + x * r.pixel_stride + c * r.channel_stride)));
                }
            }
            part.lo = lo;
            part.hi = hi;
            part.nan = nan;
        }
        std::lock_guard lock(merge);
        total.lo = std::min(total.lo, part.lo);
        total.hi = std::max(total.hi, part.hi);
        total.nan = total.nan || part.nan;
    });
    return total;
}

// The range the stretch uses: all samples of an integer plane; the finite ones otherwise
// (check_finite tells whether non-finite samples were there to be left out).
template <typename T>
Range display_range(const Rows& rows, bool& check_finite) {
    check_finite = false;
    Range range;
    if constexpr (std::is_integral_v<T>) {
        range = scan_range<T>(rows, false);
    } else if constexpr (std::is_floating_point_v<T>) {
        range = scan_range<T>(rows, false);
        // NaN or an infinity: again, the slow way, over the finite samples only.
        if (range.nan || !std::isfinite(range.lo) || !std::isfinite(range.hi)) {
            check_finite = true;
            range = scan_range<T>(rows, true);
        }
    } else {
        check_finite = true;
        range = scan_range<T>(rows, true);
    }
    return range;
}

// How the samples of one plane become 8 bits, decided once from the plane's range.
template <typename T>
class Stretch {
public:
    explicit Stretch(const Rows& rows) : _rows(rows) {
        const Range range = display_range<T>(rows, _check_finite);
        _lo = range.lo;
        if (!(range.hi >= range.lo)) {  // no finite sample at all
            _fill = 0;
        } else if (range.hi == range.lo) {
            _fill = range.hi > 0 ? 255 : 0;
        } else {
            // 255 / (max - min) rounded up by two units in the last place: a plain quotient can sit a hair
            // low, and offset == max - min would then give 254.99... (u16 100..300). Sample offsets whose
            // exact stretch is not whole lie much further from the next step than that.
            const double up = std::numeric_limits<double>::infinity();
            _scale = std::nextafter(std::nextafter(255.0 / (range.hi - range.lo), up), up);
            if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
                // At most 65536 distinct values: one table lookup per sample.
                _table.resize(static_cast<std::size_t>(range.hi - range.lo) + 1);
                for (std::size_t i = 0; i < _table.size(); ++i) _table[i] = to_u8(static_cast<double>(i));
                if constexpr (std::is_same_v<T, uint16_t>) {
                    // A multiply vectorizes where table lookups cannot.
                    _multiplier = exact_multiplier(_table);
                }
            }
        }
    }

    // Row y as pixels x channels 8-bit samples.
    void row(int64_t y, uint8_t* out) const {
        const int64_t n = _rows.pixels * _rows.channels;
        if (_fill >= 0) {
            std::memset(out, _fill, static_cast<std::size_t>(n));
            return;
        }
        // Everything the loops read is copied into locals first: `out` is a byte pointer and may
        // alias anything, so members would otherwise be reloaded for every sample.
        const Rows rows = _rows;
        const std::byte* row = rows.base + y * rows.row_stride;
        const T* s = reinterpret_cast<const T*>(row);
        if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
            const uint8_t* table = _table.data();
            const int32_t lo = static_cast<int32_t>(_lo);
            if constexpr (std::is_same_v<T, uint16_t>) {
                if (_multiplier != 0 && rows.packed(sizeof(T))) {
                    stretch_u16(s, n, static_cast<uint32_t>(lo), _multiplier, out);
                    return;
                }
            }
            if (rows.packed(sizeof(T))) {
                for (int64_t i = 0; i < n; ++i) out[i] = table[static_cast<int32_t>(s[i]) - lo];
                return;
            }
            for (int64_t x = 0; x < rows.pixels; ++x)
                for (int64_t c = 0; c < rows.channels; ++c)
                    out[x * rows.channels + c] =
                        table[static_cast<int32_t>(*reinterpret_cast<const T*>(row + x * rows.pixel_stride +
                                                                                c * rows.channel_stride)) - lo];
        } else {
            const double lo = _lo, scale = _scale;
            const bool check_finite = _check_finite;
            if constexpr (std::is_same_v<T, float>) {
                if (!check_finite && rows.packed(sizeof(T))) {
                    stretch_f32(s, n, lo, scale, out);
                    return;
                }
            }
            auto map = [&](T v) -> uint8_t {
                const double d = as_double(v);
                if (check_finite && !std::isfinite(d)) return 0;
                return static_cast<uint8_t>(stretched(d - lo, scale));
            };
            if (rows.packed(sizeof(T))) {
                for (int64_t i = 0; i < n; ++i) out[i] = map(s[i]);
                return;
            }
            for (int64_t x = 0; x < rows.pixels; ++x)
                for (int64_t c = 0; c < rows.channels; ++c)
                    out[x * rows.channels + c] =
                        map(*reinterpret_cast<const T*>(row + x * rows.pixel_stride + c * rows.channel_stride));
        }
    }

private:
    uint8_t to_u8(double offset) const { return static_cast<uint8_t>(stretched(offset, _scale)); }

    Rows _rows;
    double _lo = 0.0;
    double _scale = 0.0;  // 255 / (hi - lo), rounded up
    int _fill = -1;  // 0 or 255 when every sample maps to that
    uint32_t _multiplier = 0;  // uint16: exact fixed-point multiplier, 0 when the table is needed
    bool _check_finite = false;
    std::vector<uint8_t> _table;
};

// Row y of an unsigned 8-bit plane, copied as pixels x channels samples.
void copy_u8_row(const Rows& r, int64_t y, uint8_t* out) {
    const std::byte* row = r.base + y * r.row_stride;
    if (r.packed(1)) {
        std::memcpy(out, row, static_cast<std::size_t>(r.pixels * r.channels));
        return;
    }
    for (int64_t x = 0; x < r.pixels; ++x)
        for (int64_t c = 0; c < r.channels; ++c)
            out[x * r.channels + c] = static_cast<uint8_t>(row[x * r.pixel_stride + c * r.channel_stride]);
}

// Calls fn(row_source) with the rows of `plane` as 8-bit samples (stretched unless already u8).
template <typename F>
decltype(auto) with_display_rows(const NdArray& plane, const Rows& rows, F&& fn) {
    return visit_dtype(plane.dtype(), [&](auto tag) -> decltype(auto) {
        using T = decltype(tag);
        if constexpr (std::is_same_v<T, uint8_t>) {
            const RowSource source = [&](int64_t y, uint8_t* out) { copy_u8_row(rows, y, out); };
            return fn(source);
        } else {
            const Stretch<T> stretch(rows);
            const RowSource source = [&](int64_t y, uint8_t* out) { stretch.row(y, out); };
            return fn(source);
        }
    });
}

void check_rank(const NdArray& plane) {
    if (plane.ndim() != 2 && plane.ndim() != 3) throw std::invalid_argument("the display needs a 2-D or 3-D array");
}

}  // namespace

void to_uint8_display_into(const NdArray& plane, uint8_t* out, int64_t out_row_stride) {
    check_rank(plane);
    NdArray keep;
    const Rows rows = rows_of(plane, keep);
    with_display_rows(plane, rows, [&](const RowSource& source) {
        parallel_bands(rows.count, rows.count * rows.pixels * rows.channels, [&](int64_t y0, int64_t y1) {
            for (int64_t y = y0; y < y1; ++y) source(y, out + y * out_row_stride);
        });
    });
}

void to_uint8_display_resampled_into(const NdArray& plane, int64_t new_width, int64_t new_height,
                                     ResampleFilter filter, uint8_t* out, int64_t out_row_stride) {
    check_rank(plane);
    if (plane.size() == 0) throw std::invalid_argument("resample_u8 needs a non-empty source");
    NdArray keep;
    const Rows rows = rows_of(plane, keep);
    with_display_rows(plane, rows, [&](const RowSource& source) {
        resample_rows_u8_into(rows.count, rows.pixels, rows.channels, source, new_width, new_height, filter, out,
                              out_row_stride);
    });
}

DisplayPlan plan_display(const NdArray& plane_in, int64_t max_display_size) {
    NdArray plane = plane_in;
    if (plane.ndim() == 3 && plane.dim(2) == 4) plane = plane.slice(2, 0, 3);  // alpha is ignored
    if (plane.ndim() != 2 && plane.ndim() != 3) {
        throw std::runtime_error("Unsupported array shape: " + shape_to_string(plane.shape()));
    }
    DisplayPlan plan;
    plan.channels = plane.ndim() == 3 ? plane.dim(2) : 1;
    const int64_t height = plane.dim(0);
    const int64_t width = plane.dim(1);
    const int64_t m = std::max<int64_t>(1, max_display_size);
    if (height > m || width > m) {
        NdArray reduced = plane;
        if (height > 2 * m || width > 2 * m) {
            const int64_t step_y = std::max<int64_t>(1, height / m);
            const int64_t step_x = std::max<int64_t>(1, width / m);
            reduced = every_nth(plane, step_y, step_x);
        }
        const double ry = static_cast<double>(reduced.dim(0));
        const double rx = static_cast<double>(reduced.dim(1));
        const double scale = std::min(static_cast<double>(m) / ry, static_cast<double>(m) / rx);
        plan.height = std::max<int64_t>(1, static_cast<int64_t>(ry * scale));
        plan.width = std::max<int64_t>(1, static_cast<int64_t>(rx * scale));
        plan.resample = true;
        plan.source = std::move(reduced);
        plan.scale_x = static_cast<double>(width) / static_cast<double>(plan.width);
        plan.scale_y = static_cast<double>(height) / static_cast<double>(plan.height);
    } else {
        plan.height = height;
        plan.width = width;
        plan.source = std::move(plane);
    }
    return plan;
}

std::optional<std::pair<double, double>> display_sample_range(const NdArray& plane) {
    NdArray keep;
    const Rows rows = rows_of(plane, keep);
    const Range range = visit_dtype(plane.dtype(), [&](auto tag) {
        bool check_finite = false;
        return display_range<decltype(tag)>(rows, check_finite);
    });
    if (!(range.hi >= range.lo)) return std::nullopt;
    return std::make_pair(range.lo, range.hi);
}

NdArray every_nth(const NdArray& plane, int64_t step_y, int64_t step_x) {
    Shape shape = plane.shape();
    Shape strides = plane.strides();
    shape[0] = (shape[0] + step_y - 1) / step_y;
    shape[1] = (shape[1] + step_x - 1) / step_x;
    strides[0] *= step_y;
    strides[1] *= step_x;
    auto keep = std::make_shared<NdArray>(plane);  // keeps the plane's bytes alive
    return NdArray::from_buffer(std::shared_ptr<const void>(keep, keep.get()), plane.data(), plane.dtype(),
                                std::move(shape), std::move(strides));
}

NdArray to_uint8_display(const NdArray& plane) {
    if (plane.dtype() == DType::u8) return plane;
    NdArray out = NdArray::empty(DType::u8, plane.shape());
    if (plane.ndim() == 2 || plane.ndim() == 3) {
        to_uint8_display_into(plane, out.ptr<uint8_t>(), plane.dim(1) * (plane.ndim() == 3 ? plane.dim(2) : 1));
        return out;
    }
    // Other ranks: one row per entry of the first axis of a contiguous copy.
    NdArray keep;
    const Rows rows = rows_of(plane, keep);
    const int64_t row_len = rows.pixels * rows.channels;
    uint8_t* dst = out.ptr<uint8_t>();
    with_display_rows(plane, rows, [&](const RowSource& source) {
        for (int64_t y = 0; y < rows.count; ++y) source(y, dst + y * row_len);
    });
    return out;
}

NdArray to_uint8_display_resampled(const NdArray& plane, int64_t new_width, int64_t new_height,
                                   ResampleFilter filter) {
    check_rank(plane);
    if (plane.dtype() == DType::u8) return resample_u8(plane, new_width, new_height, filter);
    if (new_width <= 0 || new_height <= 0) throw std::invalid_argument("resample_u8 needs a positive size");
    const int64_t channels = plane.ndim() == 3 ? plane.dim(2) : 1;
    NdArray out = NdArray::empty(DType::u8, {new_height, new_width, channels});
    to_uint8_display_resampled_into(plane, new_width, new_height, filter, out.ptr<uint8_t>(), new_width * channels);
    Shape out_shape = {new_height, new_width};
    if (plane.ndim() == 3) out_shape.push_back(channels);
    return out.reshape(std::move(out_shape));
}

}  // namespace lumenfield
