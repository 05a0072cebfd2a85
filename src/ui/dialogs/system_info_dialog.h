#pragma once
// The System Information dialog: the machine profile the program measured and the rendering
// settings it derived from it. Built afresh on every opening in the current light or dark palette.
#include <QDialog>
#include <QString>
#include <utility>
#include <vector>

#include "core/hardware_detector.h"
#include "core/metadata.h"

namespace lumenfield {

class SystemInfoDialog : public QDialog {
    Q_OBJECT
public:
    using Rows = std::vector<std::pair<QString, QString>>;

    SystemInfoDialog(const OrderedJson& capabilities, QualityLevel level, const OrderedJson& settings,
                     QWidget* parent = nullptr);

    // The card colour of a level name: ultra #28a745, high #17a2b8, medium #ffc107, low #dc3545,
    // anything else #6c757d.
    static QString quality_color(const QString& level);
    // "CPU", "Memory", "Screen", "Platform" with their value texts.
    static Rows hardware_rows(const OrderedJson& capabilities);
    // "Max Display Size", "Quality Factor", "Resampling", "Cache Size", "Progressive".
    static Rows rendering_rows(const OrderedJson& settings);
    // 12000 -> "12,000", whatever the locale.
    static QString with_thousands_separators(long long value);
};

}  // namespace lumenfield
