/*
 * Turns the metadata record of an image and its ruler data into two blocks of plain text, a short
 * summary and a longer list below it. The helpers at the top absorb gaps in the loosely typed
 * JSON, so that a missing or null field becomes a fallback or a skipped line. The list is built by
 * a static function from the record and the plane indices alone, and its text replaces the old one
 * as a whole. The summary is updated separately, so a change to one block does not refresh the
 * other.
 */
#include "ui/metadata_panel.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QStringList>

#include "core/spatial_calibration.h"
#include "ui/panel_common.h"

namespace lumenfield {

namespace {

// Strings are returned without quotes, which dump() would add. Null becomes "None", and other
// values keep their JSON spelling: 3 gives "3", true gives "true".
QString value_text(const OrderedJson& value) {
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    if (value.is_null()) return QStringLiteral("None");
    return QString::fromStdString(value.dump());
}

// A missing key gives an empty string but a null value gives "None". Callers for whom null means
// absent have to ask non_empty() first.
QString text_of(const OrderedJson& record, const char* key) {
    auto it = record.find(key);
    return it == record.end() ? QString() : value_text(*it);
}

// Missing, null, "", {} and [] all count as empty. Numbers and booleans count as present, even 0
// and false.
bool non_empty(const OrderedJson& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return false;
    if (it->is_string()) return !it->get<std::string>().empty();
    if (it->is_object() || it->is_array()) return !it->empty();
    return true;
}

// The fallback stands in for a missing or null entry only; a stored 0 is shown as 0.
QString count_of(const OrderedJson& dims, const char* key, int fallback) {
    auto it = dims.find(key);
    return it == dims.end() || it->is_null() ? QString::number(fallback) : value_text(*it);
}

// A missing key or a value that is not an object adds nothing, not even the heading. Otherwise the
// block ends with a blank line, which sets it apart from the next one.
void append_map(QStringList& lines, const OrderedJson& record, const char* key, const char* heading) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_object()) return;
    lines << QString::fromLatin1(heading);
    for (auto entry = it->begin(); entry != it->end(); ++entry) {
        // Passing both texts to a single arg() call replaces the two markers in one pass, so a key
        // that happens to contain "%2" is not taken for a marker.
        lines << QStringLiteral("  %1: %2").arg(QString::fromStdString(entry.key()), value_text(entry.value()));
    }
    lines << QString();
}

}  // namespace

MetadataPanel::MetadataPanel(QWidget* parent) : QWidget(parent) {
    QVBoxLayout* layout = panel_common::panel_layout(this, QStringLiteral("metadataPanel"));
    layout->addWidget(
        panel_common::named_label(QStringLiteral("METADATA"), QStringLiteral("metadataTitle"), this));
    // The object names given here are the selectors of the rules in get_modern_stylesheet(); a
    // renamed widget loses its look.
    _summary = panel_common::named_label(QString(), QStringLiteral("measurementSummary"), this);
    _summary->setWordWrap(true);
    _summary->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    layout->addWidget(_summary);
    _text = new QPlainTextEdit(this);
    _text->setObjectName(QStringLiteral("metadataText"));
    _text->setReadOnly(true);
    _text->setMinimumWidth(220);
    _text->setMaximumWidth(380);
    // The stretch of 1 gives spare height to the text, while the summary stays as tall as its
    // content needs.
    layout->addWidget(_text, 1);
    // Runs last because it writes to both _summary and _text.
    clear();
}

QString MetadataPanel::format_metadata(const MetadataRecord& md, int64_t current_t, int64_t current_z,
                                       int64_t current_c) {
    QStringList lines;
    if (md.contains("file_path")) {
        const QString path = text_of(md, "file_path");
        QString name = text_of(md, "display_name");
        // Without a display name the last part of the path is used. The slash is tried first:
        // "/data/a.tif" gives "a.tif", and "C:\data\a.tif", which has no slash, is split at the
        // backslash and gives the same.
        if (name.isEmpty()) {
            if (path.contains(QLatin1Char('/'))) name = path.section(QLatin1Char('/'), -1);
            else name = path.section(QLatin1Char('\\'), -1);
        }
        lines << QStringLiteral("File: %1").arg(name);
        const QString source_url = text_of(md, "source_url");
        // Tested on the record and not on the text, because a null URL would read "None" and be
        // listed as an address. With a real source URL the local path is labelled as the cached
        // copy.
        if (non_empty(md, "source_url")) {
            lines << QStringLiteral("Source URL: %1").arg(source_url) << QStringLiteral("Cached Path: %1").arg(path);
        } else {
            lines << QStringLiteral("Path: %1").arg(path);
        }
    }
    if (md.contains("format")) lines << QStringLiteral("Format: %1").arg(text_of(md, "format"));
    lines << QString();
    if (auto it = md.find("dimensions"); it != md.end() && it->is_object()) {
        const OrderedJson& d = *it;
        // An axis that the record does not name counts as a single plane, so its fallback is 1.
        // Height and width fall back to 0, as no size can be assumed.
        lines << QStringLiteral("Dimensions:") << QStringLiteral("  Time: %1").arg(count_of(d, "time", 1))
              << QStringLiteral("  Z-stack: %1").arg(count_of(d, "z", 1))
              << QStringLiteral("  Channels: %1").arg(count_of(d, "channels", 1))
              << QStringLiteral("  Height: %1 px").arg(count_of(d, "height", 0))
              << QStringLiteral("  Width: %1 px").arg(count_of(d, "width", 0));
    }
    if (md.contains("dimensions_str")) lines << QStringLiteral("  Full: %1").arg(text_of(md, "dimensions_str"));
    if (non_empty(md, "spatial_calibration")) {
        const OrderedJson& cal = md.at("spatial_calibration");
        auto size = [&](const char* key) {
            auto it = cal.find(key);
            // A missing size is passed on as null, which leaves the wording for an unknown value
            // to format_pixel_size_um().
            return QString::fromStdString(format_pixel_size_um(it == cal.end() ? OrderedJson() : *it));
        };
        lines << QString() << QStringLiteral("Spatial Calibration:") << QStringLiteral("  X: ") + size("pixel_size_x_um")
              << QStringLiteral("  Y: ") + size("pixel_size_y_um");
        // X and Y are listed in any case, Z only when it is a number other than 0, so an image
        // without a usable Z step gets no line for it.
        if (auto z = cal.find("pixel_size_z_um");
            z != cal.end() && z->is_number() && z->get<double>() != 0.0) {
            lines << QStringLiteral("  Z: ") + size("pixel_size_z_um");
        }
        if (non_empty(cal, "source")) lines << QStringLiteral("  Source: %1").arg(text_of(cal, "source"));
    }
    // What the reader decided about the file that the user should know (resolution tags it did
    // not believe, a reduction it made).
    if (auto notes = md.find("notes"); notes != md.end() && notes->is_array() && !notes->empty()) {
        lines << QString() << QStringLiteral("Notes:");
        for (const auto& note : *notes) lines << QStringLiteral("  ") + value_text(note);
    }
    // Counted from 1, as everywhere a person reads a plane number (the navigation bar, the notes),
    // with the count beside it when the record has one.
    auto position = [&](int64_t index, const char* count_key) {
        QString text = QString::number(index + 1);
        // Index 0 with a count of 5 reads "1 / 5". If the dimensions lack this count it reads "1 /
        // 1", and without dimensions just "1".
        if (auto it = md.find("dimensions"); it != md.end() && it->is_object())
            text += QStringLiteral(" / %1").arg(count_of(*it, count_key, 1));
        return text;
    };
    lines << QString() << QStringLiteral("Current Position:") << QStringLiteral("  Time: %1").arg(position(current_t, "time"))
          << QStringLiteral("  Z: %1").arg(position(current_z, "z"))
          << QStringLiteral("  Channel: %1").arg(position(current_c, "channels")) << QString();
    if (auto it = md.find("acquisition"); it != md.end() && it->is_object()) {
        lines << QStringLiteral("Acquisition:");
        for (auto entry = it->begin(); entry != it->end(); ++entry) {
            lines << QStringLiteral("  %1: %2").arg(QString::fromStdString(entry.key()), value_text(entry.value()));
        }
        lines << QString();
    }
    if (md.contains("pyramid_levels")) {
        lines << QStringLiteral("Pyramid Levels: %1").arg(text_of(md, "pyramid_levels")) << QString();
    }
    // The DICOM groups come last, and each shows up only if the record holds an object for it.
    append_map(lines, md, "dicom_patient", "Patient:");
    append_map(lines, md, "dicom_study", "Study / Series:");
    append_map(lines, md, "dicom_specimen", "Specimen:");
    append_map(lines, md, "dicom_image_params", "Image Parameters:");
    return lines.join(QLatin1Char('\n'));
}

// An absent record and a JSON null are treated alike. The measurement summary is left as it is.
void MetadataPanel::update_metadata(const std::optional<MetadataRecord>& metadata, int64_t current_t,
                                    int64_t current_z, int64_t current_c) {
    if (!metadata.has_value() || metadata->is_null()) {
        _text->setPlainText(QStringLiteral("No image loaded"));
        return;
    }
    _text->setPlainText(format_metadata(*metadata, current_t, current_z, current_c));
}

// A ruler result takes precedence over the calibration, which is shown only while there is no
// measurement. With neither, the summary says that distances will be in pixels.
void MetadataPanel::update_measurement_summary(const OrderedJson& calibration, const OrderedJson& measurement) {
    QStringList lines;
    if (measurement.is_object() && !measurement.empty()) {
        const QString length = non_empty(measurement, "formatted_length") ? text_of(measurement, "formatted_length")
                                                                          : QStringLiteral("N/A");
        lines << QStringLiteral("Length: %1").arg(length);
        auto calibrated = measurement.find("is_calibrated");
        // The type is checked before get<bool>(), which throws on anything else. Whatever is not a
        // plain true is shown in pixels.
        if (calibrated != measurement.end() && calibrated->is_boolean() && calibrated->get<bool>()) {
            auto um = [&](const char* key) {
                auto it = measurement.find(key);
                return QString::fromStdString(format_distance_um(it == measurement.end() ? OrderedJson() : *it));
            };
            lines << QStringLiteral("dx %1 | dy %2").arg(um("delta_x_um"), um("delta_y_um"));
        } else {
            auto px = [&](const char* key) {
                auto it = measurement.find(key);
                // A missing or non-numeric offset counts as 0, and one decimal is kept: 12.34 is
                // shown as "12.3".
                const double v = it != measurement.end() && it->is_number() ? it->get<double>() : 0.0;
                return QString::number(v, 'f', 1);
            };
            lines << QStringLiteral("dx %1 px | dy %2 px").arg(px("delta_x_px"), px("delta_y_px"));
        }
        lines << QStringLiteral("Click and drag in Measure mode to place a ruler.");
    } else if (calibration.is_object() && !calibration.empty()) {
        auto size = [&](const char* key) {
            auto it = calibration.find(key);
            return QString::fromStdString(format_pixel_size_um(it == calibration.end() ? OrderedJson() : *it));
        };
        lines << QStringLiteral("Measurement ready")
              << QStringLiteral("Scale X %1 | Y %2").arg(size("pixel_size_x_um"), size("pixel_size_y_um"));
        const QString source = calibration.contains("source") ? text_of(calibration, "source")
                                                              : QStringLiteral("embedded metadata");
        lines << QStringLiteral("Source: %1").arg(source);
    } else {
        lines << QStringLiteral("Measurement mode available")
              << QStringLiteral("No scale metadata detected, so distances will be shown in pixels.");
    }
    _summary->setText(lines.join(QLatin1Char('\n')));
}

void MetadataPanel::clear() {
    _text->setPlainText(QStringLiteral("No image loaded"));
    clear_measurement();
}

// Two null records lead into the last branch of update_measurement_summary().
void MetadataPanel::clear_measurement() { update_measurement_summary(OrderedJson(), OrderedJson()); }

QString MetadataPanel::text() const { return _text->toPlainText(); }
QString MetadataPanel::summary() const { return _summary->text(); }

}  // namespace lumenfield
