#include "ui/selection_panel.h"

#include "ui/panel_common.h"

namespace lumenfield {

SelectionPanel::SelectionPanel(QWidget* parent) : QWidget(parent) {
    QVBoxLayout* layout = panel_common::panel_layout(this, QStringLiteral("selectionPanel"));
    setMinimumWidth(220);
    setMaximumWidth(320);
    layout->addWidget(panel_common::named_label(QStringLiteral("Selection Tools"),
                                                QStringLiteral("selectionPanelTitle"), this));
    layout->addStretch(1);
}

}  // namespace lumenfield
