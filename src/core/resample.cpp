#include "core/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace lumenfield {

namespace {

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

struct Coefficients {
    int taps = 0;                 // weights per output sample
    std::vector<int32_t> first;   // first source index of each output sample
    std::vector<int32_t> count;   // used taps of each output sample
    std::vector<int32_t> weights; // out_size x taps
};

Coefficients precompute(int64_t in_size, int64_t out_size, ResampleFilter filter) {
    const double support_base = filter == ResampleFilter::lanczos ? 3.0 : 1.0;
    const double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
    const double filter_scale = std::max(scale, 1.0);
    const double support = support_base * filter_scale;
    Coefficients c;
    c.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
    c.first.resize(static_cast<std::size_t>(out_size));
    c.count.resize(static_cast<std::size_t>(out_size));
    c.weights.assign(static_cast<std::size_t>(out_size) * c.taps, 0);
    std::vector<double> w(static_cast<std::size_t>(c.taps));
    for (int64_t i = 0; i < out_size; ++i) {
        const double center = (static_cast<double>(i) + 0.5) * scale;
        int64_t lo = static_cast<int64_t>(std::floor(center - support + 0.5));
        int64_t hi = static_cast<int64_t>(std::floor(center + support + 0.5));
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
            const double normalised = total != 0.0 ? w[k] / total : (k == 0 ? 1.0 : 0.0);
            dst[k] = static_cast<int32_t>(std::lround(normalised * (1 << PRECISION_BITS)));
        }
    }
    return c;
}

inline uint8_t clip8(int32_t acc) {
    acc = (acc + (1 << (PRECISION_BITS - 1))) >> PRECISION_BITS;
    return static_cast<uint8_t>(std::clamp(acc, 0, 255));
}

}  // namespace

NdArray resample_u8(const NdArray& src_in, int64_t new_width, int64_t new_height, ResampleFilter filter) {
    if (src_in.dtype() != DType::u8) throw std::invalid_argument("resample_u8 needs unsigned 8-bit samples");
    if (src_in.ndim() != 2 && src_in.ndim() != 3) throw std::invalid_argument("resample_u8 needs a 2-D or 3-D array");
    if (new_width <= 0 || new_height <= 0) throw std::invalid_argument("resample_u8 needs a positive size");
    const NdArray src = src_in.contiguous();
    const int64_t h = src.dim(0), w = src.dim(1);
    const int64_t ch = src.ndim() == 3 ? src.dim(2) : 1;
    Shape out_shape = {new_height, new_width};
    if (src.ndim() == 3) out_shape.push_back(ch);
    if (h == new_height && w == new_width) return src.copy();

    // Horizontal pass into an 8-bit intermediate of h x new_width (rounded like the final pass).
    const Coefficients cx = precompute(w, new_width, filter);
    NdArray mid = NdArray::empty(DType::u8, {h, new_width, ch});
    const uint8_t* s = src.ptr<uint8_t>();
    uint8_t* m = mid.ptr<uint8_t>();
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t* row = s + y * w * ch;
        uint8_t* out = m + y * new_width * ch;
        for (int64_t x = 0; x < new_width; ++x) {
            const int32_t* k = &cx.weights[static_cast<std::size_t>(x) * cx.taps];
            const uint8_t* p = row + static_cast<int64_t>(cx.first[x]) * ch;
            const int n = cx.count[x];
            for (int64_t c = 0; c < ch; ++c) {
                int32_t acc = 0;
                for (int i = 0; i < n; ++i) acc += k[i] * p[i * ch + c];
                out[x * ch + c] = clip8(acc);
            }
        }
    }

    // Vertical pass: accumulate whole rows so the inner loop runs over contiguous memory.
    const Coefficients cy = precompute(h, new_height, filter);
    NdArray result = NdArray::empty(DType::u8, out_shape);
    uint8_t* r = result.ptr<uint8_t>();
    const int64_t row_len = new_width * ch;
    std::vector<int32_t> acc(static_cast<std::size_t>(row_len));
    for (int64_t y = 0; y < new_height; ++y) {
        std::fill(acc.begin(), acc.end(), 0);
        const int32_t* k = &cy.weights[static_cast<std::size_t>(y) * cy.taps];
        for (int i = 0; i < cy.count[y]; ++i) {
            const uint8_t* in = m + (static_cast<int64_t>(cy.first[y]) + i) * row_len;
            const int32_t wk = k[i];
            for (int64_t j = 0; j < row_len; ++j) acc[j] += wk * in[j];
        }
        uint8_t* out = r + y * row_len;
        for (int64_t j = 0; j < row_len; ++j) out[j] = clip8(acc[j]);
    }
    return result;
}

}  // namespace lumenfield
