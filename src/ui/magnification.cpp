/*
 * Works out the objective power a slide was scanned at and formats powers as text.
 * native_magnification tries the keys under "acquisition" in a fixed order, passing text values
 * through power_in, and falls back to the pixel width. The first value in range wins. An unusable
 * value moves the search on, and when nothing qualifies the result is empty, so callers must
 * handle that case.
 */
#include "ui/magnification.h"

#include <QRegularExpression>
#include <cmath>

namespace lumenfield {

namespace {

// Takes the first number followed by an x: "Plan Apo 20x/0.8" gives 20. A match outside 0.5 to 250
// gives nothing.
std::optional<double> power_in(const QString& text, bool bare_number_allowed) {
    static const QRegularExpression with_x(QStringLiteral("(\\d+(?:\\.\\d+)?)\\s*[xX\\x{00D7}]"));
    static const QRegularExpression bare(QStringLiteral("^\\s*(\\d+(?:\\.\\d+)?)\\s*$"));
    auto m = with_x.match(text);
    if (!m.hasMatch() && bare_number_allowed) m = bare.match(text);
    if (!m.hasMatch()) return std::nullopt;
    const double v = m.captured(1).toDouble();
    return v >= 0.5 && v <= 250.0 ? std::optional<double>(v) : std::nullopt;
}

}  // namespace

std::optional<double> native_magnification(const MetadataRecord& metadata) {
    if (auto acq = metadata.find("acquisition"); acq != metadata.end() && acq->is_object()) {
        for (const char* key : {"Magnification", "Objective Magnification", "Objective"}) {
            auto it = acq->find(key);
            if (it == acq->end()) continue;
            if (it->is_number()) {
                const double v = it->get<double>();
                if (v >= 0.5 && v <= 250.0) return v;
            } else if (it->is_string()) {
                // Text under "Objective" needs the x: "20x" is read, "20" is skipped.
                if (auto v = power_in(QString::fromStdString(it->get<std::string>()), std::string(key) != "Objective"))
                    return v;
            }
        }
    }
    if (auto cal = metadata.find("spatial_calibration"); cal != metadata.end() && cal->is_object()) {
        auto um = cal->find("pixel_size_x_um");
        if (um != cal->end() && um->is_number()) {
            const double size = um->get<double>();
            // 10 um per pixel seen at 1x: a 0.25 um pixel is a 40x scan, 0.5 um a 20x one.
            if (std::isfinite(size) && size >= 0.05 && size <= 50.0) return 10.0 / size;
        }
    }
    return std::nullopt;
}

QString magnification_text(double magnification) {
    // Rounding comes before the whole-number test, so 39.96 prints as "40x", not "40.0x".
    const double rounded = std::round(magnification * 10.0) / 10.0;
    return (rounded == std::floor(rounded) ? QString::number(static_cast<long long>(rounded))
                                           : QString::number(rounded, 'f', 1)) +
           QStringLiteral("x");
}

}  // namespace lumenfield
