/*
 * Measures a selected region from its JSON record and turns the result into texts and JSON. The
 * outline is computed once with pixels of size 1 by 1 and, when the calibration gives a pixel
 * size, once more in micrometres. The scale is applied to the coordinates rather than to the
 * finished result, because with unequal pixel sides a perimeter cannot be converted by one factor.
 * The formatters pick their unit by whether the micrometre fields are set, and the JSON carries
 * their texts beside the raw numbers.
 */
#include "core/region_measure.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

namespace lumenfield {

namespace {

// A missing, non-numeric or non-finite field counts as 0, so no NaN or infinity from the record
// enters the sums.
double number(const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_number() && std::isfinite(it->get<double>()) ? it->get<double>() : 0.0;
}

std::optional<double> positive(const Json& o, const char* key) {
    if (!o.is_object()) return std::nullopt;
    const double v = number(o, key);
    return v > 0 ? std::optional<double>(v) : std::nullopt;
}

// Ramanujan's second approximation: within a few parts per million for any ellipse drawn by hand.
double ellipse_perimeter(double a, double b) {
    // A flat ellipse is a line traced there and back: semi-axes 5 and 0 give 4 * 5 = 20.
    if (a <= 0 || b <= 0) return 2.0 * 2.0 * std::max(a, b);
    // h is 0 for a circle, which leaves pi * 2a, the exact circumference.
    const double h = std::pow(a - b, 2) / std::pow(a + b, 2);
    return std::numbers::pi * (a + b) * (1.0 + 3.0 * h / (10.0 + std::sqrt(4.0 - 3.0 * h)));
}

struct Outline {
    double area = 0.0, perimeter = 0.0;
};

// The region's outline measured with pixels `sx` by `sy` units wide and high.
std::optional<Outline> outline_of(const Json& region, double sx, double sy) {
    const std::string shape = region.value("shape", std::string("rectangle"));
    const double w = number(region, "crop_width"), h = number(region, "crop_height");
    if (shape == "polygon") {
        auto it = region.find("points");
        if (it != region.end() && it->is_array() && it->size() >= 3) {
            std::vector<std::pair<double, double>> p;
            for (const Json& point : *it)
                if (point.is_object()) p.push_back({number(point, "x_px") * sx, number(point, "y_px") * sy});
            // Entries that are not objects were dropped above, so the count is checked again. With
            // fewer than three left, the crop box below is measured instead.
            if (p.size() >= 3) {
                Outline o;
                double twice = 0.0;
                for (std::size_t i = 0; i < p.size(); ++i) {
                    const auto& [x1, y1] = p[i];
                    // The modulo joins the last point back to the first, so the record need not
                    // repeat it.
                    const auto& [x2, y2] = p[(i + 1) % p.size()];
                    // Shoelace sum: (0,0), (4,0), (4,3), (0,3) give 0 + 12 + 12 + 0 = 24, hence an
                    // area of 12. Its sign depends only on the drawing direction, which abs
                    // removes.
                    twice += x1 * y2 - x2 * y1;
                    o.perimeter += std::hypot(x2 - x1, y2 - y1);
                }
                o.area = std::abs(twice) / 2.0;
                return o;
            }
        }
    }
    if (w <= 0 || h <= 0) return std::nullopt;
    if (shape == "ellipse") return Outline{std::numbers::pi * (w * sx / 2) * (h * sy / 2), ellipse_perimeter(w * sx / 2, h * sy / 2)};
    return Outline{w * sx * h * sy, 2.0 * (w * sx + h * sy)};
}

std::string printed(const char* format, double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, v);
    return buffer;
}

std::string with_thousands(double v) {
    std::string digits = printed("%.0f", v);
    std::string out;
    const std::size_t start = digits[0] == '-' ? 1 : 0;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits remains: 1234567 gets one with 6 and
        // one with 3 left, giving 1,234,567.
        if (i > start && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Keeps about three significant digits: 123.4 gives 123, 12.34 gives 12.3 and 0.01234 gives
// 0.0123.
std::string significant(double v) {
    if (v >= 100) return printed("%.0f", v);
    if (v >= 10) return printed("%.1f", v);
    if (v >= 1) return printed("%.2f", v);
    return printed("%.3g", v);
}

}  // namespace

std::optional<RegionMeasurement> measure_region(const Json& region, const Json& calibration) {
    if (!region.is_object()) return std::nullopt;
    const auto px = outline_of(region, 1.0, 1.0);
    if (!px || px->area <= 0) return std::nullopt;
    RegionMeasurement m;
    m.area_px = px->area;
    m.perimeter_px = px->perimeter;
    const auto sx = positive(calibration, "pixel_size_x_um");
    const auto sy = positive(calibration, "pixel_size_y_um");
    if (sx || sy) {
        if (const auto um = outline_of(region, sx.value_or(*sy), sy.value_or(*sx))) {
            m.area_um2 = um->area;
            m.perimeter_um = um->perimeter;
        }
    }
    return m;
}

std::string format_area(const RegionMeasurement& m) {
    // For example 250000 um² is printed as 0.25 mm², and 12345 um² as 12,345 um².
    if (!m.area_um2) return with_thousands(m.area_px) + " px\u00B2";
    // A tenth of a square millimetre and more reads in mm², smaller areas in um².
    if (*m.area_um2 >= 100000.0) return significant(*m.area_um2 / 1e6) + " mm\u00B2";
    return (*m.area_um2 >= 1000 ? with_thousands(*m.area_um2) : significant(*m.area_um2)) + " um\u00B2";
}

std::string format_perimeter(const RegionMeasurement& m) {
    if (!m.perimeter_um) return with_thousands(m.perimeter_px) + " px";
    if (*m.perimeter_um >= 1000.0) return significant(*m.perimeter_um / 1000.0) + " mm";
    return significant(*m.perimeter_um) + " um";
}

Json region_measurement_json(const RegionMeasurement& m) {
    Json out = Json::object();
    out["area_px"] = m.area_px;
    out["perimeter_px"] = m.perimeter_px;
    if (m.area_um2) out["area_um2"] = *m.area_um2;
    if (m.perimeter_um) out["perimeter_um"] = *m.perimeter_um;
    out["area_text"] = format_area(m);
    out["perimeter_text"] = format_perimeter(m);
    return out;
}

}  // namespace lumenfield
