/*
 * Resizes 8-bit images with a separable filter in fixed-point arithmetic. The weights for each
 * output column and row are worked out first; then bands of output rows pull source rows through a
 * callback, filter them horizontally into a small ring buffer and sum the ring vertically. The
 * array version wraps its source in such a callback, so both entry points run the same code and
 * give the same pixels. Weights and callback are shared by the bands, while the buffers belong to
 * one band each.
 */
#include "core/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "core/parallel_bands.h"

namespace lumenfield {

namespace {

// The limit at 0 is given directly, since the formula would divide 0 by 0 there.
double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

double lanczos3(double x) { return (x > -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }
double triangle(double x) {
    x = std::abs(x);
    return x < 1.0 ? 1.0 - x : 0.0;
}

// Fixed-point weights: 14 fractional bits leave room for 255 * sum(|w|) in 32 bits.
constexpr int PRECISION_BITS = 14;

// The weights of output sample i start at i * taps. Only the first count[i] of them are used; the
// rest of the slice stays 0.
struct Coefficients {
    int taps = 0;                 // weights per output sample
    std::vector<int32_t> first;   // first source index of each output sample
    std::vector<int32_t> count;   // used taps of each output sample
    std::vector<int32_t> weights; // out_size x taps
};

// Builds the weight table of one axis. Shrinking 100 samples to 25 with Lanczos gives scale 4,
// support 3 * 4 = 12 and 25 taps. Output 0 is centred at 2.0, so its window runs from -10 to 14
// and is cut to source samples 0 to 13.
Coefficients precompute(int64_t in_size, int64_t out_size, ResampleFilter filter) {
    const double support_base = filter == ResampleFilter::lanczos ? 3.0 : 1.0;
    const double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
    // When enlarging, the filter keeps its natural width; a narrower one could fall between source
    // samples.
    const double filter_scale = std::max(scale, 1.0);
    const double support = support_base * filter_scale;
    Coefficients c;
    c.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
    c.first.resize(static_cast<std::size_t>(out_size));
    c.count.resize(static_cast<std::size_t>(out_size));
    c.weights.assign(static_cast<std::size_t>(out_size) * c.taps, 0);
    std::vector<double> w(static_cast<std::size_t>(c.taps));
    for (int64_t i = 0; i < out_size; ++i) {
        // Sample i covers i to i + 1, so its centre lies at i + 0.5. Mapping centres rather than
        // left edges keeps the picture from shifting.
        const double center = (static_cast<double>(i) + 0.5) * scale;
        int64_t lo = static_cast<int64_t>(std::floor(center - support + 0.5));
        int64_t hi = static_cast<int64_t>(std::floor(center + support + 0.5));
        // Windows are cut at the image border instead of reading outside it; dividing by the total
        // below makes up for the lost weights.
        lo = std::max<int64_t>(lo, 0);
        hi = std::min<int64_t>(hi, in_size);
        const int n = static_cast<int>(std::min<int64_t>(hi - lo, c.taps));
        double total = 0.0;
        for (int k = 0; k < n; ++k) {
            const double x = (static_cast<double>(lo + k) - center + 0.5) / filter_scale;
            w[k] = filter == ResampleFilter::lanczos ? lanczos3(x) : triangle(x);
            total += w[k];
        }
        c.first[i] = static_cast<int32_t>(lo);
        c.count[i] = n;
        int32_t* dst = &c.weights[static_cast<std::size_t>(i) * c.taps];
        for (int k = 0; k < n; ++k) {
            // Dividing by the sum keeps a flat area at its own brightness. A zero sum falls back
            // to copying the first sample of the window.
            const double normalised = total != 0.0 ? w[k] / total : (k == 0 ? 1.0 : 0.0);
            dst[k] = static_cast<int32_t>(std::lround(normalised * (1 << PRECISION_BITS)));
        }
    }
    return c;
}

// Keeps every sample where it is (the coefficients the filters give at scale 1, without the
// zero taps).
Coefficients identity(int64_t size) {
    Coefficients c;
    c.taps = 1;
    c.first.resize(static_cast<std::size_t>(size));
    for (int64_t i = 0; i < size; ++i) c.first[static_cast<std::size_t>(i)] = static_cast<int32_t>(i);
    c.count.assign(static_cast<std::size_t>(size), 1);
    c.weights.assign(static_cast<std::size_t>(size), 1 << PRECISION_BITS);
    return c;
}

// Adding half a unit before the shift rounds to nearest: 100.5 in fixed point is 1646592, and with
// 8192 added the shift yields 101. The clamp is needed because the negative lobes of Lanczos can
// push a sum below 0 or above 255.
inline uint8_t clip8(int32_t acc) {
    acc = (acc + (1 << (PRECISION_BITS - 1))) >> PRECISION_BITS;
    return static_cast<uint8_t>(std::clamp(acc, 0, 255));
}

// One row through the horizontal filter, rounded to 8 bits like the final pass.
void horizontal_row(const uint8_t* src, uint8_t* out, const Coefficients& cx, int64_t new_width, int64_t ch) {
    const int32_t* weights = cx.weights.data();
    // The one and three channel cases repeat the general loop with fixed steps; all three must
    // give the same sums.
    if (ch == 1) {
        for (int64_t x = 0; x < new_width; ++x) {
            const int32_t* k = weights + x * cx.taps;
            const uint8_t* p = src + cx.first[static_cast<std::size_t>(x)];
            const int n = cx.count[static_cast<std::size_t>(x)];
            int32_t acc = 0;
            for (int i = 0; i < n; ++i) acc += k[i] * p[i];
            out[x] = clip8(acc);
        }
    } else if (ch == 3) {
        for (int64_t x = 0; x < new_width; ++x) {
            const int32_t* k = weights + x * cx.taps;
            const uint8_t* p = src + static_cast<int64_t>(cx.first[static_cast<std::size_t>(x)]) * 3;
            const int n = cx.count[static_cast<std::size_t>(x)];
            int32_t r = 0, g = 0, b = 0;
            for (int i = 0; i < n; ++i) {
                r += k[i] * p[3 * i];
                g += k[i] * p[3 * i + 1];
                b += k[i] * p[3 * i + 2];
            }
            out[3 * x] = clip8(r);
            out[3 * x + 1] = clip8(g);
            out[3 * x + 2] = clip8(b);
        }
    } else {
        for (int64_t x = 0; x < new_width; ++x) {
            const int32_t* k = weights + x * cx.taps;
            const uint8_t* p = src + static_cast<int64_t>(cx.first[static_cast<std::size_t>(x)]) * ch;
            const int n = cx.count[static_cast<std::size_t>(x)];
            for (int64_t c = 0; c < ch; ++c) {
                int32_t acc = 0;
                for (int i = 0; i < n; ++i) acc += k[i] * p[i * ch + c];
                out[x * ch + c] = clip8(acc);
            }
        }
    }
}

}  // namespace

// The bytes at out must cover new_height rows at the given stride, and the stride must be at least
// new_width * channels, or neighbouring rows would overwrite each other.
void resample_rows_u8_into(int64_t height, int64_t width, int64_t channels, const RowSource& rows,
                           int64_t new_width, int64_t new_height, ResampleFilter filter, uint8_t* out,
                           int64_t out_row_stride) {
    if (height <= 0 || width <= 0 || channels <= 0) throw std::invalid_argument("resample_u8 needs a non-empty source");
    if (new_width <= 0 || new_height <= 0) throw std::invalid_argument("resample_u8 needs a positive size");
    const bool horizontal = width != new_width;
    // An unchanged width skips the horizontal pass, so the empty table is never read. The vertical
    // table is always indexed, which is why it becomes an identity instead.
    const Coefficients cx = horizontal ? precompute(width, new_width, filter) : Coefficients{};
    const Coefficients cy = height != new_height ? precompute(height, new_height, filter) : identity(height);
    const int64_t row_len = new_width * channels;

    // Each band of output rows filters the source rows it needs horizontally into a ring that
    // holds one vertical window, then sums the window into its output rows: the horizontally
    // filtered image never exists as a whole.
    auto band = [&](int64_t y0, int64_t y1) {
        // A window has at most taps rows, so its rows all land in different slots. Source row r
        // replaces row r - taps, which lies before the current window and is not needed again
        // because windows only move down.
        const int64_t ring_rows = cy.taps;
        std::vector<uint8_t> source_row(horizontal ? static_cast<std::size_t>(width * channels) : 0);
        std::vector<uint8_t> ring(static_cast<std::size_t>(ring_rows * row_len));
        std::vector<int32_t> acc(static_cast<std::size_t>(row_len));
        auto slot = [&](int64_t r) { return ring.data() + (r % ring_rows) * row_len; };
        // Each band starts afresh, so the rows its first window shares with the band above are
        // fetched and filtered again.
        int64_t next = 0;  // source rows below this one are done or not needed
        for (int64_t y = y0; y < y1; ++y) {
            const int64_t first = cy.first[static_cast<std::size_t>(y)];
            const int n = cy.count[static_cast<std::size_t>(y)];
            // Rows already in the ring from the previous output row are skipped. If that window
            // covered rows 0 to 13 and this one covers 0 to 17, only 14 to 17 are fetched.
            for (int64_t r = std::max(next, first); r < first + n; ++r) {
                if (horizontal) {
                    rows(r, source_row.data());
                    horizontal_row(source_row.data(), slot(r), cx, new_width, channels);
                } else {
                    rows(r, slot(r));
                }
            }
            next = std::max(next, first + n);
            const int32_t* k = &cy.weights[static_cast<std::size_t>(y) * cy.taps];
            uint8_t* dst = out + y * out_row_stride;
            // A single full weight would reproduce each byte anyway: (200 * 16384 + 8192) >> 14 is
            // 200. The copy gives the same result without the sums.
            if (n == 1 && k[0] == (1 << PRECISION_BITS)) {
                std::memcpy(dst, slot(first), static_cast<std::size_t>(row_len));
                continue;
            }
            // Whole rows at a time, so the inner loop runs over contiguous memory.
            std::fill(acc.begin(), acc.end(), 0);
            int32_t* a = acc.data();
            for (int i = 0; i < n; ++i) {
                const uint8_t* in = slot(first + i);
                const int32_t wk = k[i];
                for (int64_t j = 0; j < row_len; ++j) a[j] += wk * in[j];
            }
            for (int64_t j = 0; j < row_len; ++j) dst[j] = clip8(a[j]);
        }
    };
    // Bands may run at the same time: each writes only its own output rows and keeps its row
    // buffers local.
    parallel_bands(new_height, height * width * channels + new_height * row_len, band);
}

NdArray resample_rows_u8(int64_t height, int64_t width, int64_t channels, const RowSource& rows,
                         int64_t new_width, int64_t new_height, ResampleFilter filter) {
    // Checked before the allocation, which needs a valid shape; the source size is checked by the
    // call below.
    if (new_width <= 0 || new_height <= 0 || channels <= 0) throw std::invalid_argument("resample_u8 needs a positive size");
    NdArray result = NdArray::empty(DType::u8, {new_height, new_width, channels});
    resample_rows_u8_into(height, width, channels, rows, new_width, new_height, filter, result.ptr<uint8_t>(),
                          new_width * channels);
    return result;
}

NdArray resample_u8(const NdArray& src, int64_t new_width, int64_t new_height, ResampleFilter filter) {
    if (src.dtype() != DType::u8) throw std::invalid_argument("resample_u8 needs unsigned 8-bit samples");
    if (src.ndim() != 2 && src.ndim() != 3) throw std::invalid_argument("resample_u8 needs a 2-D or 3-D array");
    if (new_width <= 0 || new_height <= 0) throw std::invalid_argument("resample_u8 needs a positive size");
    const int64_t h = src.dim(0), w = src.dim(1);
    const int64_t ch = src.ndim() == 3 ? src.dim(2) : 1;
    Shape out_shape = {new_height, new_width};
    if (src.ndim() == 3) out_shape.push_back(ch);
    if (src.size() == 0) throw std::invalid_argument("resample_u8 needs a non-empty source");
    if (h == new_height && w == new_width) return src.copy();

    // Rows straight from the array's own bytes, gathered when the array is a strided view.
    const std::byte* base = src.data();
    // Strides are applied to a byte pointer, which matches the one-byte samples.
    const int64_t s0 = src.strides()[0], s1 = src.strides()[1], s2 = src.ndim() == 3 ? src.strides()[2] : 1;
    // True when the samples of one row lie side by side. The row stride does not matter here,
    // since each row is copied on its own; a view cropped from a wider image still takes the fast
    // path.
    const bool packed_rows = s1 == ch && s2 == 1;
    const RowSource rows = [&](int64_t y, uint8_t* out) {
        const std::byte* row = base + y * s0;
        if (packed_rows) {
            std::memcpy(out, row, static_cast<std::size_t>(w * ch));
            return;
        }
        for (int64_t x = 0; x < w; ++x)
            for (int64_t c = 0; c < ch; ++c) out[x * ch + c] = static_cast<uint8_t>(row[x * s1 + c * s2]);
    };
    // The row version always returns three axes, so a 2-D source has its single channel axis
    // removed here.
    return resample_rows_u8(h, w, ch, rows, new_width, new_height, filter).reshape(std::move(out_shape));
}

}  // namespace lumenfield
