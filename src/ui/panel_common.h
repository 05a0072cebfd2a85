#pragma once
// Small construction helpers shared by the side panels.
#include <QLabel>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

namespace lumenfield::panel_common {

// Names the panel for the style sheet, lets the sheet paint its background and gives it a
// vertical layout without margins or spacing.
inline QVBoxLayout* panel_layout(QWidget* panel, const QString& object_name) {
    panel->setObjectName(object_name);
    panel->setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

inline QLabel* named_label(const QString& text, const QString& object_name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(object_name);
    return label;
}

}  // namespace lumenfield::panel_common
