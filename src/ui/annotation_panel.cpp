#include "ui/annotation_panel.h"

#include <algorithm>

#include "ui/panel_common.h"

namespace lumenfield {

AnnotationPanel::AnnotationPanel(QWidget* parent, int note_limit) : QWidget(parent) {
    QVBoxLayout* layout = panel_common::panel_layout(this, QStringLiteral("annotationPanel"));
    setMinimumWidth(270);
    setMaximumWidth(390);
    layout->addWidget(panel_common::named_label(QStringLiteral("Annotations"),
                                                QStringLiteral("annotationPanelTitle"), this));
    layout->addStretch(1);
    set_note_limit(note_limit);
}

void AnnotationPanel::set_note_limit(int limit) {
    _note_limit = limit == 0 ? DEFAULT_NOTE_LIMIT : std::max(1, limit);
}

}  // namespace lumenfield
