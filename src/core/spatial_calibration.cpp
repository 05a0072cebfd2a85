/*
 * Turns loosely typed pixel sizes into a calibration record and formats lengths for display. Every
 * input passes through one rule that yields a positive number or nothing, so the record builder
 * and the formatters agree on what counts as a usable size.
 */
#include "core/spatial_calibration.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace lumenfield {

namespace {

std::optional<double> parse_real(const std::string& text) {
    // Python's float() accepts surrounding white space and nothing else around the number.
    const char* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t' || *begin == '\n' || *begin == '\r') ++begin;
    if (!*begin) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(begin, &end);
    // strtod leaves end at the start when it found no number. Whatever follows the number and its
    // white space rejects the text, so "0.65 " is read but "0.65 um" is not.
    if (end == begin) return std::nullopt;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
    if (*end) return std::nullopt;
    return v;
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace

std::optional<double> _positive_float(const Json& value) {
    std::optional<double> v;
    if (value.is_number()) v = value.get<double>();
    else if (value.is_boolean()) v = value.get<bool>() ? 1.0 : 0.0;
    else if (value.is_string()) v = parse_real(value.get<std::string>());
    // NaN needs its own test, because comparing it with 0 is false and would let it through.
    if (!v || std::isnan(*v) || *v <= 0.0) return std::nullopt;
    return v;
}

std::optional<OrderedJson> normalize_spatial_calibration(const CalibrationInput& in) {
    auto x = _positive_float(in.pixel_size_x_um);
    auto y = _positive_float(in.pixel_size_y_um);
    auto z = _positive_float(in.pixel_size_z_um);
    if (!x && !y && !z) return std::nullopt;
    // A single known side is taken for both, giving square pixels. With only z known, both stay
    // null in the record.
    if (!x) x = y;
    if (!y) y = x;
    OrderedJson r = OrderedJson::object();
    r["pixel_size_x_um"] = x ? OrderedJson(*x) : OrderedJson(nullptr);
    r["pixel_size_y_um"] = y ? OrderedJson(*y) : OrderedJson(nullptr);
    r["unit"] = in.unit;
    r["source"] = in.source;
    // The tolerance keeps tiny rounding differences between equal sizes from marking the pixels as
    // unequal.
    r["is_anisotropic"] = x && y && std::fabs(*x - *y) > 1e-9;
    // Unlike x and y, z has no null entry: the key is absent when the size is unknown.
    if (z) r["pixel_size_z_um"] = *z;
    return r;
}

std::string format_distance_um(const Json& distance_um) {
    auto d = _positive_float(distance_um);
    if (!d) return "N/A";
    // The unit is chosen on the unrounded value: 0.0425 um prints as 42.5 nm.
    if (*d < 1.0) return fixed(*d * 1000.0, 1) + " nm";
    if (*d >= 1000.0) return fixed(*d / 1000.0, 3) + " mm";
    return fixed(*d, 2) + " um";
}

std::string format_pixel_size_um(const Json& pixel_size_um) {
    auto p = _positive_float(pixel_size_um);
    if (!p) return "unknown";
    if (*p < 1.0) return fixed(*p * 1000.0, 1) + " nm/px";
    return fixed(*p, 4) + " um/px";
}

}  // namespace lumenfield
