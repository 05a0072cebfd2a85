/*
 * Renders one or more image planes as 8-bit grey or RGB pictures and supplies the small
 * calculations around them: automatic limits, histograms, pixel readouts, scale bars, channel
 * names, playback position and command-line channel settings. Rendering starts by checking the
 * layers and planning the displayed size from the first one. After that a LevelMap turns each
 * layer's samples into levels 0..255, and a composite passes the levels through colour tables and
 * adds them, clipped at 255. The plain stretch skips LevelMap and goes to the shared display
 * conversion. Maps and tables are complete before rows are handed to parallel bands, which then
 * just read them.
 */
#include "core/display_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#include "core/parallel_bands.h"
#include "core/plane_rows.h"
#include "core/spatial_calibration.h"
#include "core/text.h"

namespace lumenfield {

namespace {

using plane_rows::as_double;
using plane_rows::Rows;
using plane_rows::rows_of;

// Matplotlib's "inferno" (perceptually uniform, CC0), 256 entries.
constexpr uint8_t INFERNO[256][3] = {
    {0, 0, 4}, {1, 0, 5}, {1, 1, 6}, {1, 1, 8}, {2, 1, 10}, {2, 2, 12}, {2, 2, 14}, {3, 2, 16},
    {4, 3, 18}, {4, 3, 20}, {5, 4, 23}, {6, 4, 25}, {7, 5, 27}, {8, 5, 29}, {9, 6, 31}, {10, 7, 34},
    {11, 7, 36}, {12, 8, 38}, {13, 8, 41}, {14, 9, 43}, {16, 9, 45}, {17, 10, 48}, {18, 10, 50}, {20, 11, 52},
    {21, 11, 55}, {22, 11, 57}, {24, 12, 60}, {25, 12, 62}, {27, 12, 65}, {28, 12, 67}, {30, 12, 69}, {31, 12, 72},
    {33, 12, 74}, {35, 12, 76}, {36, 12, 79}, {38, 12, 81}, {40, 11, 83}, {41, 11, 85}, {43, 11, 87}, {45, 11, 89},
    {47, 10, 91}, {49, 10, 92}, {50, 10, 94}, {52, 10, 95}, {54, 9, 97}, {56, 9, 98}, {57, 9, 99}, {59, 9, 100},
    {61, 9, 101}, {62, 9, 102}, {64, 10, 103}, {66, 10, 104}, {68, 10, 104}, {69, 10, 105}, {71, 11, 106}, {73, 11, 106},
    {74, 12, 107}, {76, 12, 107}, {77, 13, 108}, {79, 13, 108}, {81, 14, 108}, {82, 14, 109}, {84, 15, 109}, {85, 15, 109},
    {87, 16, 110}, {89, 16, 110}, {90, 17, 110}, {92, 18, 110}, {93, 18, 110}, {95, 19, 110}, {97, 19, 110}, {98, 20, 110},
    {100, 21, 110}, {101, 21, 110}, {103, 22, 110}, {105, 22, 110}, {106, 23, 110}, {108, 24, 110}, {109, 24, 110}, {111, 25, 110},
    {113, 25, 110}, {114, 26, 110}, {116, 26, 110}, {117, 27, 110}, {119, 28, 109}, {120, 28, 109}, {122, 29, 109}, {124, 29, 109},
    {125, 30, 109}, {127, 30, 108}, {128, 31, 108}, {130, 32, 108}, {132, 32, 107}, {133, 33, 107}, {135, 33, 107}, {136, 34, 106},
    {138, 34, 106}, {140, 35, 105}, {141, 35, 105}, {143, 36, 105}, {144, 37, 104}, {146, 37, 104}, {147, 38, 103}, {149, 38, 103},
    {151, 39, 102}, {152, 39, 102}, {154, 40, 101}, {155, 41, 100}, {157, 41, 100}, {159, 42, 99}, {160, 42, 99}, {162, 43, 98},
    {163, 44, 97}, {165, 44, 96}, {166, 45, 96}, {168, 46, 95}, {169, 46, 94}, {171, 47, 94}, {173, 48, 93}, {174, 48, 92},
    {176, 49, 91}, {177, 50, 90}, {179, 50, 90}, {180, 51, 89}, {182, 52, 88}, {183, 53, 87}, {185, 53, 86}, {186, 54, 85},
    {188, 55, 84}, {189, 56, 83}, {191, 57, 82}, {192, 58, 81}, {193, 58, 80}, {195, 59, 79}, {196, 60, 78}, {198, 61, 77},
    {199, 62, 76}, {200, 63, 75}, {202, 64, 74}, {203, 65, 73}, {204, 66, 72}, {206, 67, 71}, {207, 68, 70}, {208, 69, 69},
    {210, 70, 68}, {211, 71, 67}, {212, 72, 66}, {213, 74, 65}, {215, 75, 63}, {216, 76, 62}, {217, 77, 61}, {218, 78, 60},
    {219, 80, 59}, {221, 81, 58}, {222, 82, 56}, {223, 83, 55}, {224, 85, 54}, {225, 86, 53}, {226, 87, 52}, {227, 89, 51},
    {228, 90, 49}, {229, 92, 48}, {230, 93, 47}, {231, 94, 46}, {232, 96, 45}, {233, 97, 43}, {234, 99, 42}, {235, 100, 41},
    {235, 102, 40}, {236, 103, 38}, {237, 105, 37}, {238, 106, 36}, {239, 108, 35}, {239, 110, 33}, {240, 111, 32}, {241, 113, 31},
    {241, 115, 29}, {242, 116, 28}, {243, 118, 27}, {243, 120, 25}, {244, 121, 24}, {245, 123, 23}, {245, 125, 21}, {246, 126, 20},
    {246, 128, 19}, {247, 130, 18}, {247, 132, 16}, {248, 133, 15}, {248, 135, 14}, {248, 137, 12}, {249, 139, 11}, {249, 140, 10},
    {249, 142, 9}, {250, 144, 8}, {250, 146, 7}, {250, 148, 7}, {251, 150, 6}, {251, 151, 6}, {251, 153, 6}, {251, 155, 6},
    {251, 157, 7}, {252, 159, 7}, {252, 161, 8}, {252, 163, 9}, {252, 165, 10}, {252, 166, 12}, {252, 168, 13}, {252, 170, 15},
    {252, 172, 17}, {252, 174, 18}, {252, 176, 20}, {252, 178, 22}, {252, 180, 24}, {251, 182, 26}, {251, 184, 29}, {251, 186, 31},
    {251, 188, 33}, {251, 190, 35}, {250, 192, 38}, {250, 194, 40}, {250, 196, 42}, {250, 198, 45}, {249, 199, 47}, {249, 201, 50},
    {249, 203, 53}, {248, 205, 55}, {248, 207, 58}, {247, 209, 61}, {247, 211, 64}, {246, 213, 67}, {246, 215, 70}, {245, 217, 73},
    {245, 219, 76}, {244, 221, 79}, {244, 223, 83}, {244, 225, 86}, {243, 227, 90}, {243, 229, 93}, {242, 230, 97}, {242, 232, 101},
    {242, 234, 105}, {241, 236, 109}, {241, 237, 113}, {241, 239, 117}, {241, 241, 121}, {242, 242, 125}, {242, 244, 130}, {243, 245, 134},
    {243, 246, 138}, {244, 248, 142}, {245, 249, 146}, {246, 250, 150}, {248, 251, 154}, {249, 252, 157}, {250, 253, 161}, {252, 255, 164},
};

// Indexed by the numeric value of ColourTable, so the rows must keep the order of its enumerators.
// A 255 marks a component that carries the level and a 0 one that stays dark. Inferno has no row
// here and must be handled before indexing.
constexpr uint8_t PRIMARY[7][3] = {
    {255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 255, 255}, {255, 0, 255}, {255, 255, 0}};

// The colours of one table for every level, computed once per render.
using ColourLut = std::array<std::array<uint8_t, 3>, 256>;

// For a grey or primary table, entry i holds i or 0 per component, so entry 255 alone tells which
// components the table uses. The composite loops rely on that to skip the lookup.
ColourLut colour_lut(ColourTable table) {
    ColourLut lut{};
    for (int i = 0; i < 256; ++i) lut[static_cast<std::size_t>(i)] = colour_table_rgb(table, i);
    return lut;
}

// A linear stretch of uint16 samples by one multiply each, from above = max(v, from) - from:
// with `step` set, min(255, (above + shift) x step) in single precision (sixteen samples a vector
// op with AVX-512); else min(255, (above x multiplier + offset) >> 32) in 64-bit fixed point.
struct FastStretch {
    // Smallest whole sample at or above the lower limit, but not below 0. Samples under it count
    // as 0 above it.
    uint16_t from = 0;
    // The distance from the lower limit up to `from`: limits starting at 10.25 give from 11 and
    // shift 0.75, and limits starting at -5 give from 0 and shift 5.
    float shift = 0.0f;
    // Zero means that the fixed-point fields below are the ones in use.
    float step = 0.0f;
    // Levels per sample step, scaled by 2^32. A factor of 1 or more would not fit, which is why
    // choose_fast_stretch() turns such stretches away.
    uint32_t multiplier = 0;
    uint64_t offset = 0;
};

// Taking the maximum first makes samples below `from` give 0; a bare subtraction would wrap round
// to a large unsigned number and show them white.
inline uint32_t above_from(uint16_t v, const FastStretch& f) { return static_cast<uint16_t>(std::max(v, f.from) - f.from); }

// The sum is never negative, so the cast's truncation is a floor. Clipping has to come before the
// narrowing: a level of 300 would otherwise wrap to 44.
inline uint8_t single_level(uint16_t v, const FastStretch& f) {
    // A sum, then a product: nothing a compiler could fuse into one rounding, so every build of
    // the loop rounds as this does.
    const float x = (static_cast<float>(above_from(v, f)) + f.shift) * f.step;
    return static_cast<uint8_t>(static_cast<int32_t>(std::min(x, 255.0f)));
}

// The top 32 bits of the sum are the whole level. With limits 0 and 510 the multiplier is
// 2147483649, just over half of 2^32: sample 510 gives 255, and sample 509 gives 254.5, cut to
// 254.
inline uint8_t fixed_level(uint16_t v, const FastStretch& f) {
    const auto level = static_cast<uint32_t>((static_cast<uint64_t>(above_from(v, f)) * f.multiplier + f.offset) >> 32);
    return static_cast<uint8_t>(std::min<uint32_t>(level, 255));
}

// Picks the form per sample, for single lookups and for the check in choose_fast_stretch(). Whole
// packed rows choose once and then run one of the two loops below.
inline uint8_t fast_level(uint16_t v, const FastStretch& f) { return f.step > 0.0f ? single_level(v, f) : fixed_level(v, f); }

// The form is already settled when this runs, so the loop has no branch on it, and `f` comes by
// value so that writes through `out` cannot change it.
LUMENFIELD_VECTOR_CLONES
void levels_u16_single(const uint16_t* __restrict s, int64_t n, FastStretch f, uint8_t* __restrict out) {
    for (int64_t i = 0; i < n; ++i) out[i] = single_level(s[i], f);
}

LUMENFIELD_VECTOR_CLONES
void levels_u16_fixed(const uint16_t* __restrict s, int64_t n, FastStretch f, uint8_t* __restrict out) {
    for (int64_t i = 0; i < n; ++i) out[i] = fixed_level(s[i], f);
}

// How samples of one type become display levels 0..255 under one channel's settings.
template <typename T>
class LevelMap {
public:
    // The order matters: level() reads the limits, scale, degenerate flag and inverse gamma, and
    // both the fast stretch and the table are built by calling it. Without limits the constructor
    // stops early with no table, so such a map must be used through row(), which checks _fill;
    // operator() does not.
    LevelMap(const ChannelDisplay& display, const std::optional<DisplayLimits>& limits) : _display(display) {
        if (!limits) {
            _fill = 0;  // no finite sample to show
            return;
        }
        _lo = limits->min;
        _hi = limits->max;
        // Written as a negation so that equal limits, reversed limits and NaN all count as
        // degenerate and never reach the division below.
        _degenerate = !(_hi > _lo);
        // The documented stretch's step rule, so that a channel whose limits equal the plane's range
        // matches the plain display exactly.
        const double up = std::numeric_limits<double>::infinity();
        // Two representable values above the quotient, so that rounding cannot leave the top
        // sample a hair under 255, which flooring would show as 254.
        if (!_degenerate) _scale = std::nextafter(std::nextafter(255.0 / (_hi - _lo), up), up);
        // check_layers() has already refused a gamma that is zero, negative or not finite by the
        // time a render gets here.
        _inverse_gamma = 1.0 / display.gamma;
        if constexpr (std::is_same_v<T, uint16_t>) {
            // With a fast stretch found, the 65536-entry table is not needed and stays empty;
            // operator() and row() therefore test _fast before they touch the table.
            if (choose_fast_stretch()) return;
        }
        // Types of one or two bytes have few enough values to work out every level beforehand,
        // which makes even gamma a plain lookup per sample. Entry i belongs to the value first +
        // i, so for a signed 16-bit type the value 0 sits at index 32768.
        if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
            constexpr int64_t first = std::numeric_limits<T>::lowest();
            constexpr int64_t count = int64_t{std::numeric_limits<T>::max()} - first + 1;
            _table.resize(static_cast<std::size_t>(count));
            for (int64_t i = 0; i < count; ++i) _table[static_cast<std::size_t>(i)] = level(static_cast<double>(first + i));
        }
    }

    // Gives the same level as level() by whichever route the constructor prepared: fast stretch,
    // table or direct calculation.
    uint8_t operator()(T v) const {
        if constexpr (std::is_same_v<T, uint16_t>) {
            if (_fast) return fast_level(v, *_fast);
        }
        if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
            return _table[static_cast<std::size_t>(static_cast<int64_t>(v) - std::numeric_limits<T>::lowest())];
        } else {
            return level(as_double(v));
        }
    }

    // Row y of `rows` as pixels x channels levels.
    void row(const Rows& rows, int64_t y, uint8_t* out) const {
        // Colour samples count one by one, since all channels of a layer share the same limits and
        // settings.
        const int64_t n = rows.pixels * rows.channels;
        // No limits were given or found, so the whole row is written as 0 without reading a
        // sample.
        if (_fill >= 0) {
            std::memset(out, _fill, static_cast<std::size_t>(n));
            return;
        }
        // Samples that lie next to each other can be read as one run of n values, which the
        // vectorized loops need.
        if (rows.packed(sizeof(T))) {
            const T* s = reinterpret_cast<const T*>(rows.base + y * rows.row_stride);
            if constexpr (std::is_same_v<T, uint16_t>) {
                if (_fast) {
                    if (_fast->step > 0.0f) levels_u16_single(s, n, *_fast, out);
                    else levels_u16_fixed(s, n, *_fast, out);
                    return;
                }
            }
            if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
                // Local copies: `out` may alias anything, which would reload the members per sample.
                const uint8_t* table = _table.data();
                constexpr int64_t first = std::numeric_limits<T>::lowest();
                // Subtracting the lowest value of the type shifts negative samples to index 0 and
                // up, matching the way the table was filled.
                for (int64_t i = 0; i < n; ++i) out[i] = table[static_cast<int64_t>(s[i]) - first];
            } else {
                for (int64_t i = 0; i < n; ++i) out[i] = (*this)(s[i]);
            }
            return;
        }
        // Rows with gaps between samples, such as views that keep every n-th column, are read one
        // sample at a time through their strides. The output is packed either way.
        for (int64_t x = 0; x < rows.pixels; ++x)
            for (int64_t c = 0; c < rows.channels; ++c) out[x * rows.channels + c] = (*this)(rows.at<T>(y, x, c));
    }

private:
    // uint16 under gamma 1 without invert: the levels through one multiply each (vectorized), when
    // that gives every value the level level() gives it: in single precision where that is exact
    // (limits up to some 30000 apart), else in 64-bit fixed point. Both are non-decreasing steps
    // from 0 to at most 255, so they agree everywhere when they agree on both sides of each of
    // level()'s 255 steps. Limits less than 256 apart (a multiplier of 1 or more) keep the table.
    bool choose_fast_stretch() {
        // `!(_scale < 1.0)` also refuses a scale that is NaN. Gamma and invert bend or reverse the
        // ramp, which one multiply cannot follow.
        if (_degenerate || _display.gamma != 1.0 || _display.invert || !(_scale < 1.0)) return false;
        // A lower limit above 65535 would also push `from` past what uint16 can hold.
        if (!(_lo <= 65535.0) || !(_lo > -1e9)) return false;  // the offset must fit in 64 bits
        // The first value whose level is k or more, for k = 1..255 (65536: none).
        std::array<int32_t, 256> first{};
        // Binary search for each threshold. Level k + 1 cannot begin before level k, so each
        // search starts where the last one ended. With limits 0 and 510, level 1 begins at sample
        // 2 and level 255 at sample 510.
        int64_t start = 0;
        for (int k = 1; k <= 255; ++k) {
            int64_t a = start, b = 65536;
            while (a < b) {
                const int64_t mid = (a + b) / 2;
                if (level(static_cast<double>(mid)) >= k) b = mid;
                else a = mid + 1;
            }
            first[static_cast<std::size_t>(k)] = static_cast<int32_t>(a);
            start = a;
        }
        // Tests a candidate just at the thresholds: the first sample of level k must reach k and
        // the sample before it must stay below. A threshold of 65536 means that no sample reaches
        // k, so only the second test applies, on 65535; a threshold of 0 has no sample before it.
        auto agrees = [&](const FastStretch& f) {
            for (int k = 1; k <= 255; ++k) {
                const int32_t a = first[static_cast<std::size_t>(k)];
                if (a <= 65535 && fast_level(static_cast<uint16_t>(a), f) < k) return false;
                if (a >= 1 && fast_level(static_cast<uint16_t>(a - 1), f) >= k) return false;
            }
            return true;
        };
        // Rounded up so that whole samples under `from` are also under the lower limit, and never
        // below 0 because samples are unsigned.
        const double from = std::max(0.0, std::ceil(_lo));
        FastStretch single;
        single.from = static_cast<uint16_t>(from);
        single.shift = static_cast<float>(from - _lo);
        // Conversion to float may round the scale down, and one step up makes sure the factor is
        // not smaller than the real one. Whether it has become too large is left to agrees().
        single.step = std::nextafter(static_cast<float>(_scale), 2.0f);
        if (agrees(single)) {
            _fast = single;
            return true;
        }
        const double two32 = 4294967296.0;
        // Second try, for limits too far apart for single precision. Multiplier and offset are
        // both rounded up for the same reason as the float step.
        FastStretch fixed;
        fixed.from = single.from;
        fixed.multiplier = static_cast<uint32_t>(std::ceil(_scale * two32));
        // (from - lo) x scale <= 1e9 x 1 fits in 64 bits scaled by 2^32 with room to spare.
        fixed.offset = static_cast<uint64_t>(std::ceil((from - _lo) * _scale * two32));
        // Returning false makes the constructor build the full table, so a stretch that neither
        // form can match exactly still gets correct levels.
        if (fixed.multiplier == 0 || !agrees(fixed)) return false;
        _fast = fixed;
        return true;
    }

    // The reference rule that the table and the fast stretch are derived from or checked against;
    // a change here reaches both. Non-finite samples become 0 before anything else, so invert does
    // not turn them white.
    uint8_t level(double v) const {
        if (!std::isfinite(v)) return 0;
        int32_t l = 0;
        if (_degenerate) {
            // One value for both limits: a threshold; at the value itself the documented rule
            // (white when positive).
            l = v < _lo ? 0 : (v > _hi ? 255 : (_hi > 0 ? 255 : 0));
            return static_cast<uint8_t>(_display.invert ? 255 - l : l);
        }
        // The plain ramp uses the same helper and scale as the documented stretch. The general
        // formula below could round differently and shift a level by one.
        if (_display.gamma == 1.0 && !_display.invert) return static_cast<uint8_t>(plane_rows::stretched(v - _lo, _scale));
        // Clamping first keeps the base of the power within 0..1. Inversion comes before gamma, so
        // gamma acts on the inverted ramp: with limits 0 and 100 and gamma 2, sample 25 gives
        // 0.25, then 0.5, then level 127; inverted it gives 0.75, then 0.866, then level 220.
        double t = std::clamp((v - _lo) / (_hi - _lo), 0.0, 1.0);
        if (_display.invert) t = 1.0 - t;
        if (_display.gamma != 1.0) t = std::pow(t, _inverse_gamma);
        // The tiny addend lifts a product that rounding left just under a whole number, so that
        // truncation keeps the intended level.
        return static_cast<uint8_t>(std::min(255.0, t * 255.0 + 1e-9));
    }

    ChannelDisplay _display;
    double _lo = 0.0, _hi = 0.0, _scale = 0.0, _inverse_gamma = 1.0;
    bool _degenerate = false;
    // A value of 0 or more is written to whole rows in place of mapped samples; -1 means that the
    // samples are mapped.
    int _fill = -1;
    // At most one of _fast and _table is in use. Both stay empty for wider types, which call
    // level() per sample.
    std::optional<FastStretch> _fast;
    std::vector<uint8_t> _table;
};

int64_t pixels_of(const DisplayPlan& plan) { return plan.width * plan.height; }

// Saturating adds of display levels, dst[x * dst_step] += src[x * src_step] clipped at 255.
void add_saturated(uint8_t* __restrict dst, int64_t dst_step, const uint8_t* __restrict src, int64_t src_step,
                   int64_t n) {
    // The sum is formed as int, where two bytes reach at most 510. In 8 bits 200 + 100 would wrap
    // to 44 instead of clipping to 255. The steps let either side be a plane of its own (1) or one
    // component of RGB pixels (3).
    for (int64_t x = 0; x < n; ++x) {
        const int sum = dst[x * dst_step] + src[x * src_step];
        dst[x * dst_step] = static_cast<uint8_t>(sum > 255 ? 255 : sum);
    }
}

// The same for two runs side by side, the composite's commonest step (a primary colour's levels
// into one of the red, green and blue planes).
LUMENFIELD_VECTOR_CLONES
void add_saturated_run(uint8_t* __restrict dst, const uint8_t* __restrict src, int64_t n) {
    for (int64_t x = 0; x < n; ++x) {
        const int sum = dst[x] + src[x];
        dst[x] = static_cast<uint8_t>(sum > 255 ? 255 : sum);
    }
}

// For tables such as inferno, whose three components are not simply the level or 0. It works
// through one component plane at a time, matching the side-by-side layout of the composite's
// scratch rows.
void add_through_lut(uint8_t* const planes[3], const uint8_t* __restrict level, const ColourLut& lut, int64_t n) {
    for (int k = 0; k < 3; ++k) {
        uint8_t* __restrict plane = planes[k];
        for (int64_t x = 0; x < n; ++x) {
            const int sum = plane[x] + lut[level[x]][static_cast<std::size_t>(k)];
            plane[x] = static_cast<uint8_t>(sum > 255 ? 255 : sum);
        }
    }
}

// Red, green and blue planes into RGB pixels.
LUMENFIELD_VECTOR_CLONES
void interleave_rgb(const uint8_t* __restrict r, const uint8_t* __restrict g, const uint8_t* __restrict b,
                    uint8_t* __restrict out, int64_t n) {
    for (int64_t x = 0; x < n; ++x) {
        out[x * 3] = r[x];
        out[x * 3 + 1] = g[x];
        out[x * 3 + 2] = b[x];
    }
}

// Must run before anything looks at the first layer, because an empty list has none. The rank is
// tested before the second side is read. Layers may differ in sample type and channel count, but
// not in height or width.
void check_layers(const std::vector<DisplayLayer>& layers) {
    if (layers.empty()) throw std::invalid_argument("nothing to show: no channel is selected");
    const NdArray& first = layers.front().plane;
    for (const DisplayLayer& layer : layers) {
        // The negated comparison also catches NaN, which would pass a test for `gamma <= 0`.
        if (!(layer.display.gamma > 0.0) || !std::isfinite(layer.display.gamma))
            throw std::invalid_argument("gamma must be a positive number");
        if (layer.plane.ndim() < 2 || first.ndim() < 2 || layer.plane.dim(0) != first.dim(0) ||
            layer.plane.dim(1) != first.dim(1))
            throw std::invalid_argument("the channels of a composite must have the same size");
    }
}

// Writes the layer's display levels (width x channels per row) at the plan's size.
void render_levels(const DisplayLayer& layer, const DisplayPlan& plan, ResampleFilter filter, uint8_t* out,
                   int64_t out_row_stride) {
    // Owns the samples if rows_of has to make a copy, since `rows` then points into it. It must
    // live as long as `rows` does.
    NdArray keep;
    const Rows rows = rows_of(plan.source, keep);
    // Limits that were not set are measured on the source that will be shown, after any
    // pre-sampling, and so can be narrower than the range of the full plane.
    const std::optional<DisplayLimits> limits =
        layer.display.limits ? layer.display.limits : documented_limits(plan.source);
    // The sample type is resolved once here, so the loops inside are compiled for that type and do
    // not test it per sample.
    visit_dtype(plan.source.dtype(), [&](auto tag) {
        using T = decltype(tag);
        const LevelMap<T> map(layer.display, limits);
        if (plan.resample) {
            // Captures the map and rows by reference, which works because the resampling finishes
            // before either goes out of scope.
            const RowSource source = [&](int64_t y, uint8_t* row) { map.row(rows, y, row); };
            resample_rows_u8_into(rows.count, rows.pixels, rows.channels, source, plan.width, plan.height, filter,
                                  out, out_row_stride);
        } else {
            // Bands write separate output rows and share a constant map, so no lock is needed.
            parallel_bands(rows.count, rows.count * rows.pixels * rows.channels, [&](int64_t y0, int64_t y1) {
                for (int64_t y = y0; y < y1; ++y) map.row(rows, y, out + y * out_row_stride);
            });
        }
    });
}

// numpy's linear percentile of n sorted values, given a way to read the k-th smallest.
template <typename At>
double linear_percentile(double percent, int64_t n, At&& at) {
    // Needs n of at least 1; both callers return early when there are no samples. For the five
    // values 0, 10, 20, 30, 40 and 90 percent, k is 3.6: the result lies 0.6 of the way from 30 to
    // 40, which is 36.
    const double k = std::clamp(percent, 0.0, 100.0) / 100.0 * static_cast<double>(n - 1);
    const auto lower = static_cast<int64_t>(std::floor(k));
    const double frac = k - static_cast<double>(lower);
    const double a = at(lower);
    // An exact rank needs no second read, and at the highest rank there is no next value to read.
    if (frac == 0.0 || lower + 1 >= n) return a;
    const double b = at(lower + 1);
    return a + (b - a) * frac;
}

// Exact percentiles without sorting: counts how often each possible value occurs and finds ranks
// in the running totals. Memory depends on the sample type and not on the size of the plane, so no
// pre-sampling is needed.
template <typename T>
std::optional<DisplayLimits> percentiles_by_count(const Rows& rows, double low, double high) {
    constexpr int64_t first = std::numeric_limits<T>::lowest();
    constexpr std::size_t count = static_cast<std::size_t>(int64_t{std::numeric_limits<T>::max()} - first + 1);
    std::vector<uint64_t> total(count, 0);
    std::mutex merge;
    parallel_bands(rows.count, rows.count * rows.pixels * rows.channels, [&](int64_t y0, int64_t y1) {
        // Each band counts into its own array and takes the lock once at the end, so threads do
        // not contend for every sample.
        std::vector<uint64_t> part(count, 0);
        for (int64_t y = y0; y < y1; ++y)
            for (int64_t x = 0; x < rows.pixels; ++x)
                for (int64_t c = 0; c < rows.channels; ++c)
                    ++part[static_cast<std::size_t>(int64_t{rows.at<T>(y, x, c)} - first)];
        std::lock_guard lock(merge);
        for (std::size_t i = 0; i < count; ++i) total[i] += part[i];
    });
    std::vector<uint64_t> cumulative(count);
    uint64_t running = 0;
    // Entry i becomes the number of samples whose value is first + i or less.
    for (std::size_t i = 0; i < count; ++i) cumulative[i] = running += total[i];
    const auto n = static_cast<int64_t>(running);
    if (n == 0) return std::nullopt;
    auto at = [&](int64_t k) {
        // The k-th smallest, counted from 0, is in the first bin whose running total exceeds k.
        // For totals 2, 2, 5, rank 1 falls in bin 0 and rank 2 in bin 2; the empty bin 1 is passed
        // over because its total does not exceed 2.
        const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), static_cast<uint64_t>(k));
        return static_cast<double>(first + (it - cumulative.begin()));
    };
    return DisplayLimits{linear_percentile(low, n, at), linear_percentile(high, n, at)};
}

// Gathers the finite samples as doubles, eight bytes each, and selects the ranks from them.
// auto_limits() thins out large planes first, which keeps this list and its single-threaded loop
// small.
template <typename T>
std::optional<DisplayLimits> percentiles_by_selection(const Rows& rows, double low, double high) {
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(rows.count * rows.pixels * rows.channels));
    for (int64_t y = 0; y < rows.count; ++y)
        for (int64_t x = 0; x < rows.pixels; ++x)
            for (int64_t c = 0; c < rows.channels; ++c) {
                const double v = as_double(rows.at<T>(y, x, c));
                if (std::isfinite(v)) values.push_back(v);
            }
    const auto n = static_cast<int64_t>(values.size());
    if (n == 0) return std::nullopt;
    auto at = [&](int64_t k) {
        auto nth = values.begin() + k;
        // Partial sorting is enough to put rank k in its place. It reorders the list but keeps its
        // contents, so later ranks can be read from the same list, and the value returned is a
        // copy that the next reordering cannot change.
        std::nth_element(values.begin(), nth, values.end());
        return *nth;
    };
    const double lo = linear_percentile(low, n, at);
    const double hi = linear_percentile(high, n, at);
    return DisplayLimits{lo, hi};
}

// Up to `precision` significant digits without trailing zeros: 0.50 gives "0.5", while 1000000 at
// six digits gives "1e+06".
std::string format_number(double value, int precision) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
    return buffer;
}

// The entries of a list written "a, b (x, y), c": split at commas outside parentheses.
std::vector<std::string> split_top_level(const std::string& text) {
    // "A (1, 2), B" gives "A (1, 2)" and "B". A closing bracket without an opening one is kept as
    // text and does not push the depth below 0. Empty text gives one empty entry, not an empty
    // list.
    std::vector<std::string> parts;
    std::string current;
    int depth = 0;
    for (char ch : text) {
        if (ch == '(') ++depth;
        if (ch == ')' && depth > 0) --depth;
        if (ch == ',' && depth == 0) {
            parts.push_back(trim(current));
            current.clear();
            continue;
        }
        current += ch;
    }
    parts.push_back(trim(current));
    return parts;
}

double parse_number(std::string_view text, const std::string& what) {
    // strtod needs a terminated string, which a view into a longer text does not provide.
    const std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // The whole text must be used up, so "12px" is refused, as are "inf", "nan" and numbers too
    // large for a double.
    if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v))
        throw std::invalid_argument(what + " needs a number, got '" + s + "'");
    return v;
}

}  // namespace

// parse_colour_table() compares its lowered input with these names, so they must stay in lower
// case to be found.
std::string colour_table_name(ColourTable table) {
    switch (table) {
        case ColourTable::grey: return "grey";
        case ColourTable::red: return "red";
        case ColourTable::green: return "green";
        case ColourTable::blue: return "blue";
        case ColourTable::cyan: return "cyan";
        case ColourTable::magenta: return "magenta";
        case ColourTable::yellow: return "yellow";
        case ColourTable::inferno: return "inferno";
    }
    return "grey";
}

// Ignores case and surrounding spaces and takes "gray" as a second spelling of grey. An unknown
// name gives an empty result, and the caller decides whether that is an error.
std::optional<ColourTable> parse_colour_table(std::string_view name) {
    const std::string wanted = lower(trim(name));
    if (wanted == "gray") return ColourTable::grey;
    for (ColourTable table : ALL_COLOUR_TABLES)
        if (colour_table_name(table) == wanted) return table;
    return std::nullopt;
}

// Levels outside 0..255 are clamped, so any int is accepted. Inferno is answered first because
// PRIMARY has no row for it. Cyan at level 100 gives 0, 100, 100.
std::array<uint8_t, 3> colour_table_rgb(ColourTable table, int level) {
    const int l = std::clamp(level, 0, 255);
    if (table == ColourTable::inferno) return {INFERNO[l][0], INFERNO[l][1], INFERNO[l][2]};
    const uint8_t* p = PRIMARY[static_cast<int>(table)];
    auto part = [&](int k) { return static_cast<uint8_t>(p[k] == 255 ? l : 0); };
    return {part(0), part(1), part(2)};
}

// Two or three channels get palettes of their own; other counts cycle through seven colours, so
// channel 7 is blue again. A negative channel is caught first because its remainder could index
// before the start of the array. A channel beyond a count of 2 or 3 also uses the long list.
ColourTable default_composite_colour(int64_t channel, int64_t count) {
    static constexpr ColourTable TWO[] = {ColourTable::green, ColourTable::magenta};
    static constexpr ColourTable THREE[] = {ColourTable::red, ColourTable::green, ColourTable::blue};
    static constexpr ColourTable MORE[] = {ColourTable::blue,    ColourTable::green, ColourTable::red,
                                           ColourTable::magenta, ColourTable::cyan,  ColourTable::yellow,
                                           ColourTable::grey};
    if (channel < 0) return ColourTable::grey;
    if (count == 2 && channel < 2) return TWO[channel];
    if (count == 3 && channel < 3) return THREE[channel];
    return MORE[channel % 7];
}

std::optional<DisplayLimits> documented_limits(const NdArray& plane) {
    // 8-bit planes are displayed unchanged, which equals limits of 0 and 255 whatever values they
    // really contain.
    if (plane.dtype() == DType::u8) return DisplayLimits{0.0, 255.0};
    const auto range = display_sample_range(plane);
    if (!range) return std::nullopt;
    return DisplayLimits{range->first, range->second};
}

// The percentages are positions among the sorted samples. Small integer types use every sample,
// while other types are thinned out above AUTO_EXACT_SAMPLES, so their limits are then an
// estimate. A plane without a finite sample gives no limits.
std::optional<DisplayLimits> auto_limits(const NdArray& plane_in, double low_percent, double high_percent) {
    NdArray plane = plane_in;
    // Alpha is dropped before counting, as its values would otherwise pull the percentiles of the
    // colours.
    if (plane.ndim() == 3 && plane.dim(2) == 4) plane = plane.slice(2, 0, 3);
    if (plane.ndim() != 2 && plane.ndim() != 3) throw std::invalid_argument("the display needs a 2-D or 3-D array");
    std::optional<DisplayLimits> limits = visit_dtype(plane.dtype(), [&](auto tag) -> std::optional<DisplayLimits> {
        using T = decltype(tag);
        NdArray keep;
        if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
            return percentiles_by_count<T>(rows_of(plane, keep), low_percent, high_percent);
        } else {
            NdArray source = plane;
            if (plane.size() > AUTO_EXACT_SAMPLES) {
                // The square root is taken because the step applies to rows and columns alike. A
                // plane ten times over the bound gives 3.16, rounded up to 4, so about one sample
                // in sixteen is kept.
                const auto step = static_cast<int64_t>(
                    std::ceil(std::sqrt(static_cast<double>(plane.size()) / static_cast<double>(AUTO_EXACT_SAMPLES))));
                source = every_nth(plane, step, step);
            }
            return percentiles_by_selection<T>(rows_of(source, keep), low_percent, high_percent);
        }
    });
    // Equal percentiles would make the map a bare threshold. A plane filled with 7 gets limits 7
    // and 8 instead.
    if (limits && !(limits->max > limits->min)) limits->max = limits->min + 1.0;
    return limits;
}

// Samples outside the range are counted in the first or last bin, so the total equals the number
// of finite samples, alpha left out.
std::vector<uint64_t> sample_histogram(const NdArray& plane_in, DisplayLimits range, int bins) {
    if (bins < 1) throw std::invalid_argument("a histogram needs at least one bin");
    NdArray plane = plane_in;
    if (plane.ndim() == 3 && plane.dim(2) == 4) plane = plane.slice(2, 0, 3);
    std::vector<uint64_t> total(static_cast<std::size_t>(bins), 0);
    NdArray keep;
    const Rows rows = rows_of(plane, keep);
    const double width = range.max - range.min;
    // A range without width gives a factor of 0, which avoids a division by zero and puts finite
    // samples into bin 0.
    const double per_bin = width > 0 ? static_cast<double>(bins) / width : 0.0;
    std::mutex merge;
    visit_dtype(plane.dtype(), [&](auto tag) {
        using T = decltype(tag);
        parallel_bands(rows.count, rows.count * rows.pixels * rows.channels, [&](int64_t y0, int64_t y1) {
            std::vector<uint64_t> part(static_cast<std::size_t>(bins), 0);
            for (int64_t y = y0; y < y1; ++y)
                for (int64_t x = 0; x < rows.pixels; ++x)
                    for (int64_t c = 0; c < rows.channels; ++c) {
                        const double v = as_double(rows.at<T>(y, x, c));
                        // Has to come before the clamp, because NaN passes through it and cannot
                        // be turned into an index.
                        if (!std::isfinite(v)) continue;
                        // With ten bins over 0 to 100, sample 35 gives 3.5 and lands in bin 3.
                        // Sample 100 gives 10, one past the end, and is held in bin 9.
                        const double b = std::clamp((v - range.min) * per_bin, 0.0, static_cast<double>(bins - 1));
                        ++part[static_cast<std::size_t>(b)];
                    }
            std::lock_guard lock(merge);
            for (std::size_t i = 0; i < part.size(); ++i) total[i] += part[i];
        });
    });
    return total;
}

// One channel for a lone 2-D plane in grey, otherwise RGB. render_layers() sizes its array with
// this and render_layers_into() writes by it, so both must keep using the same rule.
int64_t display_output_channels(const std::vector<DisplayLayer>& layers) {
    return layers.size() == 1 && layers.front().plane.ndim() == 2 && layers.front().display.colour == ColourTable::grey
               ? 1
               : 3;
}

// The caller's buffer must hold the planned height in rows of width times
// display_output_channels() bytes, out_row_stride apart. The cases run from special to general:
// plain stretch, single picture, full-size composite, reduced composite. Each returns when done,
// so their order decides which one handles a layer.
void render_layers_into(const std::vector<DisplayLayer>& layers, int64_t max_display_size, ResampleFilter filter,
                        uint8_t* out, int64_t out_row_stride) {
    check_layers(layers);
    // The first layer sets the output size for all of them, which check_layers() has made possible
    // by requiring equal sides.
    const DisplayPlan plan = plan_display(layers.front().plane, max_display_size);
    const int64_t out_channels = display_output_channels(layers);
    if (layers.size() == 1 && layers.front().display.is_documented_stretch()) {
        if (plan.resample) to_uint8_display_resampled_into(plan.source, plan.width, plan.height, filter, out, out_row_stride);
        else to_uint8_display_into(plan.source, out, out_row_stride);
        return;
    }
    // A single grey channel or a colour image: its levels are the picture.
    if (layers.size() == 1 && (out_channels == 1 || plan.channels == 3)) {
        // In both cases the layer has as many channels as the output, so its levels can go
        // straight into the caller's buffer. A lone 2-D plane in a colour fails the test and is
        // handled as a composite of one layer.
        render_levels(layers.front(), plan, filter, out, out_row_stride);
        return;
    }
    // A composite: each layer's levels through its colour table, added and clipped.
    if (!plan.resample) {
        // Full size: one pass over the picture, row by row, every layer mapped into a scratch row.
        std::vector<RowSource> sources;
        // The sources, channel counts and colour tables are filled together and share the layer's
        // index.
        std::vector<int64_t> channels;
        std::vector<ColourLut> luts;
        std::vector<std::shared_ptr<const void>> keep_alive;
        for (const DisplayLayer& layer : layers) {
            const DisplayPlan layer_plan = plan_display(layer.plane, max_display_size);
            // Rows points into an array's samples, so the two are kept together on the heap. The
            // row source holds a shared pointer to the pair, which keeps the samples alive after
            // this loop iteration ends.
            auto rows = std::make_shared<std::pair<NdArray, Rows>>();
            rows->first = layer_plan.source;
            NdArray copy;
            rows->second = rows_of(rows->first, copy);
            // If rows_of made a copy, the rows point into that copy, and it has to replace the
            // array as the one kept alive.
            if (copy.valid()) rows->first = copy;
            const auto limits = layer.display.limits ? layer.display.limits : documented_limits(layer_plan.source);
            visit_dtype(layer_plan.source.dtype(), [&](auto tag) {
                using T = decltype(tag);
                auto map = std::make_shared<const LevelMap<T>>(layer.display, limits);
                keep_alive.push_back(map);
                // Hides the sample type behind a common signature, so layers of different types
                // can be mixed in one loop below.
                sources.push_back([map, rows](int64_t y, uint8_t* row) { map->row(rows->second, y, row); });
            });
            channels.push_back(layer_plan.channels);
            luts.push_back(colour_lut(layer.display.colour));
        }
        const int64_t width = plan.width;
        parallel_bands(plan.height, pixels_of(plan) * static_cast<int64_t>(layers.size()), [&](int64_t y0, int64_t y1) {
            // Red, green and blue planes side by side (so the adds vectorize), then interleaved. Rows go
            // in blocks of about 32 KiB a channel, each channel's block in one run: short runs over
            // four planes in turn leave the memory prefetcher behind.
            const int64_t block = std::clamp<int64_t>(32768 / std::max<int64_t>(width, 1), 1, 64);
            // Scratch memory belongs to one band, so threads do not share it. Row r starts at r *
            // width * 3 and holds its red run, then green, then blue.
            std::vector<uint8_t> sums(static_cast<std::size_t>(block * width * 3));
            // Three bytes per pixel, because a colour layer writes that many; a single-channel
            // layer fills just the first third.
            std::vector<uint8_t> level(static_cast<std::size_t>(width * 3));
            for (int64_t y = y0; y < y1; y += block) {
                const int64_t count = std::min(block, y1 - y);
                // The layers add onto what is there, so each block must start from black or it
                // would carry over the previous one.
                std::fill(sums.begin(), sums.end(), uint8_t{0});
                for (std::size_t i = 0; i < sources.size(); ++i) {
                    for (int64_t r = 0; r < count; ++r) {
                        uint8_t* const row = sums.data() + r * width * 3;
                        uint8_t* const planes[3] = {row, row + width, row + 2 * width};
                        sources[i](y + r, level.data());
                        if (channels[i] == 3) {
                            // A colour layer arrives as RGB pixels and keeps its own colours: its
                            // colour table is not applied. The step of 3 picks out one component
                            // for each plane.
                            for (int k = 0; k < 3; ++k) add_saturated(planes[k], 1, level.data() + k, 3, width);
                        } else if (layers[i].display.colour != ColourTable::inferno) {
                            // A primary or grey table: each component is the level itself or nothing.
                            const auto full = luts[i][255];
                            // The entry for level 255 is nonzero exactly for the components that
                            // the table uses. Cyan adds the levels to the green and blue planes
                            // and leaves red alone.
                            for (int k = 0; k < 3; ++k)
                                if (full[static_cast<std::size_t>(k)] != 0)
                                    add_saturated_run(planes[k], level.data(), width);
                        } else {
                            add_through_lut(planes, level.data(), luts[i], width);
                        }
                    }
                }
                for (int64_t r = 0; r < count; ++r) {
                    const uint8_t* row = sums.data() + r * width * 3;
                    // Runs after all layers have been added, so the caller's buffer receives
                    // finished pixels and is never read back.
                    interleave_rgb(row, row + width, row + 2 * width, out + (y + r) * out_row_stride, width);
                }
            }
        });
        return;
    }
    // Reduced: each layer resampled at the display size in turn, then added (saturating) into the picture.
    NdArray levels = NdArray::empty(DType::u8, {plan.height, plan.width, 3});
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const DisplayLayer& layer = layers[i];
        const DisplayPlan layer_plan = i == 0 ? plan : plan_display(layer.plane, max_display_size);
        const int64_t channels = layer_plan.channels;
        // The row stride depends on this layer's channel count, and the loop below must step
        // through the buffer with the same width * channels.
        render_levels(layer, layer_plan, filter, levels.ptr<uint8_t>(), plan.width * channels);
        const ColourLut lut = colour_lut(layer.display.colour);
        const uint8_t* src = levels.ptr<uint8_t>();
        const int64_t width = plan.width;
        const bool first = i == 0;
        parallel_bands(plan.height, pixels_of(plan) * 3, [&](int64_t y0, int64_t y1) {
            for (int64_t y = y0; y < y1; ++y) {
                uint8_t* dst = out + y * out_row_stride;
                const uint8_t* row = src + y * width * channels;
                // Only the first layer clears the rows, just before adding to them. Clearing again
                // later would wipe out the layers already added.
                if (first) std::memset(dst, 0, static_cast<std::size_t>(width * 3));
                if (channels == 3) {
                    // Both sides are RGB pixels in the same order, so the row is added as one run
                    // of width * 3 samples.
                    add_saturated(dst, 1, row, 1, width * 3);
                } else if (layer.display.colour != ColourTable::inferno) {
                    // Adds the single-channel levels to component k of each output pixel, for the
                    // components that the table uses.
                    for (int k = 0; k < 3; ++k)
                        if (lut[255][static_cast<std::size_t>(k)] != 0) add_saturated(dst + k, 3, row, 1, width);
                } else {
                    // Inferno changes all three components differently with the level, so each one
                    // is looked up before the clipped add.
                    for (int64_t x = 0; x < width; ++x)
                        for (int k = 0; k < 3; ++k) {
                            const int sum = dst[x * 3 + k] + lut[row[x]][static_cast<std::size_t>(k)];
                            dst[x * 3 + k] = static_cast<uint8_t>(sum > 255 ? 255 : sum);
                        }
                }
            }
        });
    }
}

// Allocates a tightly packed array and renders into it. The layers are checked here as well
// because the plan reads the first one before render_layers_into() gets to check anything. A grey
// picture is 2-D, an RGB one has a third side of 3.
RenderedDisplay render_layers(const std::vector<DisplayLayer>& layers, int64_t max_display_size,
                              ResampleFilter filter) {
    check_layers(layers);
    const DisplayPlan plan = plan_display(layers.front().plane, max_display_size);
    const int64_t channels = display_output_channels(layers);
    RenderedDisplay result;
    Shape shape = {plan.height, plan.width};
    if (channels == 3) shape.push_back(3);
    result.pixels = NdArray::empty(DType::u8, std::move(shape));
    render_layers_into(layers, max_display_size, filter, result.pixels.ptr<uint8_t>(), plan.width * channels);
    result.scale_x = plan.scale_x;
    result.scale_y = plan.scale_y;
    return result;
}

// A position outside the plane, or a plane of rank below 2, gives an empty list, so a caller may
// pass any pointer position. At most three channels are read, which leaves out alpha.
std::vector<double> sample_values(const NdArray& plane, int64_t x, int64_t y) {
    if (plane.ndim() < 2 || x < 0 || y < 0 || y >= plane.dim(0) || x >= plane.dim(1)) return {};
    const int64_t channels = plane.ndim() == 3 ? std::min<int64_t>(plane.dim(2), 3) : 1;
    // Cutting the view down to one pixel makes data() point at its first channel, with no offset
    // to work out by hand.
    const NdArray pixel = plane.slice(0, y, y + 1).slice(1, x, x + 1);
    const std::byte* base = pixel.data();
    // Counted in bytes, because it is added to a byte pointer. A 2-D plane has one channel, so 0
    // is never stepped by.
    const int64_t channel_stride = plane.ndim() == 3 ? plane.strides()[2] : 0;
    std::vector<double> values;
    visit_dtype(plane.dtype(), [&](auto tag) {
        using T = decltype(tag);
        for (int64_t c = 0; c < channels; ++c)
            values.push_back(as_double(*reinterpret_cast<const T*>(base + c * channel_stride)));
    });
    return values;
}

// Non-finite values are handled first so that their spelling does not depend on the platform.
// Whole numbers are written in full, so 70000000 stays as it is instead of becoming "7e+07" as the
// six-digit form would write it.
std::string format_sample_value(double value, DType dtype) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    const bool integral = dtype != DType::f32 && dtype != DType::f64 && dtype != DType::c64;
    if (integral) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.0f", value);
        return buffer;
    }
    return format_number(value, 6);
}

std::string pixel_readout_text(int64_t x, int64_t y, const OrderedJson& calibration,
                               const std::vector<ReadoutChannel>& channels) {
    std::string text = "x " + std::to_string(x) + "  y " + std::to_string(y) + " px";
    if (calibration.is_object()) {
        const auto sx = _positive_float(calibration.value("pixel_size_x_um", Json()));
        const auto sy = _positive_float(calibration.value("pixel_size_y_um", Json()));
        // The physical position is added when both pixel sizes are usable. At 0.5 um per pixel, x
        // 10 and y 20 read "x 10  y 20 px (5.00, 10.00 um)".
        if (sx && sy) {
            char buffer[96];
            std::snprintf(buffer, sizeof buffer, " (%.2f, %.2f um)", static_cast<double>(x) * *sx,
                          static_cast<double>(y) * *sy);
            text += buffer;
        }
    }
    for (const ReadoutChannel& channel : channels) {
        std::vector<std::string> values;
        for (double v : channel.values) values.push_back(format_sample_value(v, channel.dtype));
        text += "  |  " + channel.name + ": " + join(values, ", ");
    }
    return text;
}

// Finds the longest bar of 1, 2 or 5 times a power of ten that fits. At 0.325 um per pixel and 200
// pixels the room is 65 um, so the bar is 50 um and about 153.8 pixels long. Unusable input, NaN
// included, gives no bar.
std::optional<ScaleBar> choose_scale_bar(double um_per_screen_pixel, double max_pixels) {
    if (!(um_per_screen_pixel > 0.0) || !std::isfinite(um_per_screen_pixel) || !(max_pixels >= 1.0)) return std::nullopt;
    const double longest_um = um_per_screen_pixel * max_pixels;
    double decade = std::pow(10.0, std::floor(std::log10(longest_um)));
    double best = 0.0;
    // The second round, one decade lower, helps when rounding in the logarithm put the decade just
    // above the available length. Steps are tried from the largest down, so the first that fits is
    // the longest.
    for (int i = 0; i < 2 && best == 0.0; ++i, decade /= 10.0)
        for (double step : {5.0, 2.0, 1.0})
            if (step * decade <= longest_um * (1.0 + 1e-12)) {
                best = step * decade;
                break;
            }
    if (best <= 0.0) return std::nullopt;
    ScaleBar bar;
    bar.length_um = best;
    bar.length_px = best / um_per_screen_pixel;
    bar.label = best >= 1000.0 ? format_number(best / 1000.0, 6) + " mm" : format_number(best, 6) + " um";
    return bar;
}

// Gives one non-empty name for each of `count` channels, whatever the metadata holds. Names come
// from the "Channels" text, with numbered names as the fallback.
std::vector<std::string> channel_names(const MetadataRecord& metadata, int64_t count) {
    std::vector<std::string> names;
    auto acquisition = metadata.find("acquisition");
    if (acquisition != metadata.end() && acquisition->is_object()) {
        auto listed = acquisition->find("Channels");
        if (listed != acquisition->end() && listed->is_string()) {
            for (std::string entry : split_top_level(listed->get<std::string>())) {
                // Cuts each entry at the first " (" and then at the first " / ", which leaves the
                // name without its details.
                for (const char* detail : {" (", " / "})
                    if (auto cut = entry.find(detail); cut != std::string::npos) entry.resize(cut);
                names.push_back(trim(entry));
            }
        }
    }
    // A list of another length cannot be matched to channels by position, so all of it is dropped
    // rather than risking names on the wrong channels.
    if (static_cast<int64_t>(names.size()) != count) names.clear();
    for (int64_t i = 0; i < count; ++i) {
        // The fallback numbers count from 1 although the indices count from 0. Inside a list that
        // is otherwise used, only its empty names are replaced.
        if (static_cast<int64_t>(names.size()) <= i) names.push_back("Channel " + std::to_string(i + 1));
        else if (names[static_cast<std::size_t>(i)].empty()) names[static_cast<std::size_t>(i)] = "Channel " + std::to_string(i + 1);
    }
    return names;
}

// Works from the elapsed time and not from the last frame shown, so late redraws skip frames
// without slowing playback. Start 8 of 10 after 1000 ms at 5 frames per second gives 8 + 5,
// wrapped to 3. Negative times and rates count as 0.
int64_t playback_frame(int64_t start, double elapsed_ms, double fps, int64_t count) {
    if (count <= 0) return 0;
    const double frames = std::max(0.0, elapsed_ms) * std::max(0.0, fps) / 1000.0;
    // The remainder is taken while still a double, so a very long run does not overflow the
    // conversion to an integer.
    const auto advanced = static_cast<int64_t>(std::fmod(std::floor(frames), static_cast<double>(count)));
    // The remainder of a negative start is negative; adding count first brings it back into range,
    // so start -1 of 10 gives 9.
    return ((start % count) + advanced + count) % count;
}

// Reads C:COLOUR followed by optional parts in any order: MIN-MAX, auto, gamma=G, invert. Errors
// are thrown as std::invalid_argument with the offending text. For auto only a flag is set and the
// limits stay empty, since no plane is at hand here.
ChannelSpec parse_channel_spec(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        // Empty parts between colons are kept, so a doubled or trailing colon is reported as an
        // error below instead of being ignored.
        const std::size_t colon = text.find(':', start);
        parts.emplace_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    const std::string whole(text);
    if (parts.size() < 2) throw std::invalid_argument("--channel needs C:COLOUR, got '" + whole + "'");
    ChannelSpec spec;
    const double c = parse_number(parts[0], "--channel's index");
    // The upper bound keeps the value well within what converts exactly to an integer.
    if (c < 0 || c != std::floor(c) || c > 1e9) throw std::invalid_argument("--channel's index must be a whole number of 0 or more, got '" + parts[0] + "'");
    spec.channel = static_cast<int64_t>(c);
    const auto colour = parse_colour_table(parts[1]);
    if (!colour) throw std::invalid_argument("unknown colour '" + parts[1] + "' (grey, red, green, blue, cyan, magenta, yellow, inferno)");
    spec.display.colour = *colour;
    for (std::size_t i = 2; i < parts.size(); ++i) {
        const std::string part = lower(trim(parts[i]));
        if (part == "auto") {
            spec.auto_limits = true;
        } else if (part == "invert") {
            // Parts are compared after trimming and lowering, so "Invert" works too, and an
            // exponent written with "E" reaches the range search below as "e".
            spec.display.invert = true;
        } else if (part.rfind("gamma=", 0) == 0) {
            spec.display.gamma = parse_number(std::string_view(part).substr(6), "gamma");
            if (!(spec.display.gamma > 0.0)) throw std::invalid_argument("gamma must be above 0, got '" + part.substr(6) + "'");
        } else {
            // MIN-MAX, either may be negative: the separator is the first '-' after a digit or '.'.
            std::size_t dash = std::string::npos;
            // Starting at 1 leaves a leading minus as a sign, and a minus after "e" belongs to an
            // exponent. "-5--2" splits at index 2 into -5 and -2, and "1e-3-2" splits into 1e-3
            // and 2.
            for (std::size_t k = 1; k < part.size(); ++k)
                if (part[k] == '-' && part[k - 1] != 'e' && part[k - 1] != '-') {
                    dash = k;
                    break;
                }
            if (dash == std::string::npos) throw std::invalid_argument("expected MIN-MAX, auto, gamma=G or invert, got '" + parts[i] + "'");
            const double lo = parse_number(std::string_view(part).substr(0, dash), "MIN");
            const double hi = parse_number(std::string_view(part).substr(dash + 1), "MAX");
            // Equal limits are refused here, so a range typed by the user never leads to the
            // threshold case of LevelMap.
            if (!(hi > lo)) throw std::invalid_argument("MAX must be above MIN in '" + parts[i] + "'");
            spec.display.limits = DisplayLimits{lo, hi};
        }
    }
    // Checked after the loop, so the conflict is found whichever of the two was written first.
    if (spec.auto_limits && spec.display.limits) throw std::invalid_argument("give either MIN-MAX or auto, not both");
    return spec;
}

}  // namespace lumenfield
