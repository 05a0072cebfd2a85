#pragma once
// Shows what is known about the open image as plain text, with a measurement summary above it.
// Created hidden; the window shows it once an image is shown. The text is rebuilt on every update.
#include <QString>
#include <QWidget>
#include <optional>

#include "core/metadata.h"

class QLabel;
class QPlainTextEdit;

namespace lumenfield {

class MetadataPanel : public QWidget {
    Q_OBJECT
public:
    explicit MetadataPanel(QWidget* parent = nullptr);

    // `metadata` is the display copy of the open image's record (none: "No image loaded"); the
    // indices are zero-based.
    void update_metadata(const std::optional<MetadataRecord>& metadata, int64_t current_t = 0,
                         int64_t current_z = 0, int64_t current_c = 0);
    // `calibration` is a calibration record (null or empty: none); `measurement` a ruler result.
    void update_measurement_summary(const OrderedJson& calibration,
                                    const OrderedJson& measurement = OrderedJson());
    // The text "No image loaded" and the summary without calibration or measurement.
    void clear();
    void clear_measurement();
    QString text() const;
    QString summary() const;

    // The text for a record, as update_metadata shows it.
    static QString format_metadata(const MetadataRecord& metadata, int64_t current_t, int64_t current_z,
                                   int64_t current_c);

private:
    QLabel* _summary = nullptr;
    QPlainTextEdit* _text = nullptr;
};

}  // namespace lumenfield
