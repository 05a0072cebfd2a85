/*
 * Builds a modal dialog from two JSON records and a quality level. The constructor turns each
 * record into key and value text rows through hardware_rows and rendering_rows, and add_grid lays
 * those rows out as labels. The JSON helpers replace a missing or wrongly typed field with a
 * fallback, so an incomplete record still gives a full set of rows. Object names tie the parts
 * together: the style sheet selects labels by them, and the constructor finds the key labels of
 * both grids by the same name to give them one width.
 */
#include "ui/dialogs/system_info_dialog.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/modern_styles.h"

namespace lumenfield {

namespace {

// Returns the nested object of that name, or a shared empty object when record is not an object or
// the entry is missing or of another type. The result is a reference into record, so record must
// outlive it; the static empty object keeps the fallback reference valid too.
const OrderedJson& group(const OrderedJson& record, const char* name) {
    static const OrderedJson empty = OrderedJson::object();
    if (!record.is_object()) return empty;
    auto it = record.find(name);
    return it != record.end() && it->is_object() ? *it : empty;
}

double number(const OrderedJson& record, const char* key, double fallback = 0.0) {
    auto it = record.find(key);
    return it != record.end() && it->is_number() ? it->get<double>() : fallback;
}

// A fractional number is rounded to the nearest integer, halves away from zero, so 2.5 gives 3. A
// missing or non-numeric entry gives the fallback.
long long integer(const OrderedJson& record, const char* key, long long fallback = 0) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return fallback;
    return it->is_number_integer() ? it->get<long long>() : std::llround(it->get<double>());
}

// Just a JSON true counts; a missing key, the number 1 or the string "true" gives false.
bool flag(const OrderedJson& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

// A missing or non-string entry gives a null QString, which joins to other text as an empty one.
QString text(const OrderedJson& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Appends one two-column grid to layout, a row for each pair in the order given. The labels become
// children of parent, and their object names must match the style sheet and the key lookup at the
// end of the constructor.
void add_grid(QVBoxLayout* layout, const SystemInfoDialog::Rows& rows, QWidget* parent) {
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(8);
    int row = 0;
    for (const auto& [key, value] : rows) {
        auto* key_label = new QLabel(key + QStringLiteral(":"), parent);
        key_label->setObjectName(QStringLiteral("systemInfoKey"));
        auto* value_label = new QLabel(value, parent);
        value_label->setObjectName(QStringLiteral("systemInfoValue"));
        // Lets the user select a value with the mouse and copy it.
        value_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(key_label, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
        grid->addWidget(value_label, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
        ++row;
    }
    // The value column takes the spare width, so the keys stay as narrow as their minimum width
    // allows.
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
}

QLabel* named(const QString& value, const QString& object_name, QWidget* parent) {
    auto* label = new QLabel(value, parent);
    label->setObjectName(object_name);
    return label;
}

}  // namespace

// The comparison is case-sensitive, so the constructor passes the level name as it comes from
// to_string and upper-cases it just for the card title.
QString SystemInfoDialog::quality_color(const QString& level) {
    if (level == QLatin1String("ultra")) return QStringLiteral("#28a745");
    if (level == QLatin1String("high")) return QStringLiteral("#17a2b8");
    if (level == QLatin1String("medium")) return QStringLiteral("#ffc107");
    if (level == QLatin1String("low")) return QStringLiteral("#dc3545");
    return QStringLiteral("#6c757d");
}

// Works on the digits without their sign, so -123 stays "-123" and does not become "-,123".
QString SystemInfoDialog::with_thousands_separators(long long value) {
    const bool negative = value < 0;
    QString digits = QString::number(negative ? -value : value);
    // Goes from right to left, so a comma already inserted does not shift the places still to
    // come. For 1234567 the commas go in at 4 and then at 1, giving "1,234,567"; the next index is
    // -2 and the loop ends.
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char(','));
    return negative ? QStringLiteral("-") + digits : digits;
}

// Each group falls back to an empty object, so an empty record still yields four rows: 1 core and
// 1 thread, 0.0 GB, 0 x 0 at 96 DPI and an empty platform text. The trimming of the platform text
// removes the joining space when the system or the release is missing.
SystemInfoDialog::Rows SystemInfoDialog::hardware_rows(const OrderedJson& capabilities) {
    const OrderedJson& cpu = group(capabilities, "cpu");
    const OrderedJson& memory = group(capabilities, "memory");
    const OrderedJson& screen = group(capabilities, "screen");
    const OrderedJson& platform = group(capabilities, "platform");
    return {
        {QStringLiteral("CPU"), QStringLiteral("%1 cores (%2 threads)")
                                    .arg(integer(cpu, "physical_cores", 1))
                                    .arg(integer(cpu, "logical_cores", 1))},
        {QStringLiteral("Memory"), QStringLiteral("%1 GB total, %2 GB available")
                                       .arg(number(memory, "total_gb"), 0, 'f', 1)
                                       .arg(number(memory, "available_gb"), 0, 'f', 1)},
        {QStringLiteral("Screen"), QStringLiteral("%1 x %2 @ %3 DPI")
                                       .arg(integer(screen, "width"))
                                       .arg(integer(screen, "height"))
                                       .arg(std::llround(number(screen, "dpi", 96.0)))},
        {QStringLiteral("Platform"), (text(platform, "system") + QStringLiteral(" ") + text(platform, "release")).trimmed()},
    };
}

// Reads a flat record, unlike hardware_rows. The quality factor is a fraction shown as a rounded
// percentage: 0.29 * 100.0 lies just under 29 in floating point, and rounding shows 29% where
// truncation would show 28%.
SystemInfoDialog::Rows SystemInfoDialog::rendering_rows(const OrderedJson& settings) {
    static const OrderedJson empty = OrderedJson::object();
    const OrderedJson& s = settings.is_object() ? settings : empty;
    return {
        {QStringLiteral("Max Display Size"),
         with_thousands_separators(integer(s, "max_display_size")) + QStringLiteral(" pixels")},
        {QStringLiteral("Quality Factor"),
         QStringLiteral("%1%").arg(std::llround(number(s, "zoom_quality_factor") * 100.0))},
        {QStringLiteral("Resampling"), flag(s, "use_lanczos") ? QStringLiteral("High Quality (Lanczos)")
                                                              : QStringLiteral("Fast (Bilinear)")},
        {QStringLiteral("Cache Size"), QStringLiteral("%1 MB").arg(integer(s, "cache_size_mb"))},
        {QStringLiteral("Progressive"),
         flag(s, "progressive_rendering") ? QStringLiteral("Enabled") : QStringLiteral("Disabled")},
    };
}

SystemInfoDialog::SystemInfoDialog(const OrderedJson& capabilities, QualityLevel level,
                                   const OrderedJson& settings, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("System Information"));
    setModal(true);
    setMinimumWidth(480);
    setMaximumWidth(560);
    // The application's appearance decides: the main window's own sheet always paints it light.
    const QMap<QString, QString> colors = get_dialog_colors();
    const QString level_name = QString::fromStdString(to_string(level));
    // The arg call applies to the literal alone, so a percent sign in the shared style sheet is
    // left as it is. The five values are replaced in one pass: %1 text, %2 muted text, %3 and %4
    // the note's background and border, %5 the card colour.
    setStyleSheet(get_dialog_stylesheet() + QStringLiteral(R"(
QLabel#systemInfoTitle { font-size: 18pt; font-weight: 700; color: %1; }
QLabel#systemInfoSubtitle { font-size: 12pt; color: %2; }
QFrame#qualityCard { background-color: %5; border: none; border-radius: 14px; }
QLabel#qualityCardTitle { color: #ffffff; font-size: 15pt; font-weight: 700; }
QLabel#qualityCardDetail { color: rgba(255, 255, 255, 224); font-size: 11pt; }
QLabel#systemInfoSection { font-size: 13pt; font-weight: 700; color: %1; }
QLabel#systemInfoKey { color: %2; font-size: 12pt; font-weight: 600; }
QLabel#systemInfoValue { color: %1; font-size: 13pt; }
QLabel#systemInfoNote {
    background-color: %3; border: 1px solid %4; border-radius: 12px; padding: 12px 14px;
    font-size: 12pt; color: %2;
}
)")
                                                         .arg(colors.value("text"), colors.value("text_muted"),
                                                              colors.value("surface_alt"), colors.value("border"),
                                                              quality_color(level_name)));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 20, 22, 18);
    layout->setSpacing(14);

    layout->addWidget(named(QStringLiteral("System Information"), QStringLiteral("systemInfoTitle"), this));
    layout->addWidget(named(QStringLiteral("Hardware capabilities and rendering settings"),
                            QStringLiteral("systemInfoSubtitle"), this));

    auto* card = new QFrame(this);
    // The name limits the coloured background to this frame; a rule for plain QFrame would also
    // colour the labels, because QLabel derives from QFrame.
    card->setObjectName(QStringLiteral("qualityCard"));
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(14, 12, 14, 12);
    card_layout->setSpacing(4);
    card_layout->addWidget(named(QStringLiteral("Quality Level: %1").arg(level_name.toUpper()),
                                 QStringLiteral("qualityCardTitle"), card));
    card_layout->addWidget(named(QStringLiteral("Automatically detected based on your hardware"),
                                 QStringLiteral("qualityCardDetail"), card));
    layout->addWidget(card);

    layout->addSpacing(6);  // the sections' top margin
    layout->addWidget(named(QStringLiteral("Hardware"), QStringLiteral("systemInfoSection"), this));
    add_grid(layout, hardware_rows(capabilities), this);
    layout->addSpacing(6);
    layout->addWidget(named(QStringLiteral("Rendering Settings"), QStringLiteral("systemInfoSection"), this));
    add_grid(layout, rendering_rows(settings), this);

    QLabel* note = named(QStringLiteral("Lumenfield automatically adjusts rendering quality based on your hardware "
                                        "to keep navigation smooth while preserving visual quality."),
                         QStringLiteral("systemInfoNote"), this);
    note->setWordWrap(true);
    layout->addWidget(note);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("systemInfoOkButton"));
    ok->setFixedWidth(110);
    // Enter presses OK as well.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(ok);
    layout->addLayout(buttons);

    // Both grids share one key column width so their values line up.
    ensurePolished();
    // The labels of both grids are children of the dialog, so one search by name finds them
    // together. Their size hints depend on the style sheet's font, which is why they are measured
    // after the polishing.
    const QList<QLabel*> keys = findChildren<QLabel*>(QStringLiteral("systemInfoKey"));
    int key_width = 0;
    for (const QLabel* key : keys) key_width = std::max(key_width, key->sizeHint().width());
    // With hints of 70 and 120 pixels, both labels get a minimum of 120, and so do the key columns
    // that hold them.
    for (QLabel* key : keys) key->setMinimumWidth(key_width);
    // Comes last, because the wider key labels change the size the contents need.
    fit_dialog_to_contents(this);
}

}  // namespace lumenfield
