#include "ui/metadata_panel.h"

#include <QLabel>
#include <QPlainTextEdit>

#include "ui/panel_common.h"

namespace lumenfield {

MetadataPanel::MetadataPanel(QWidget* parent) : QWidget(parent) {
    QVBoxLayout* layout = panel_common::panel_layout(this, QStringLiteral("metadataPanel"));
    layout->addWidget(
        panel_common::named_label(QStringLiteral("METADATA"), QStringLiteral("metadataTitle"), this));
    _summary = panel_common::named_label(QString(), QStringLiteral("measurementSummary"), this);
    _summary->setWordWrap(true);
    _summary->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    layout->addWidget(_summary);
    _text = new QPlainTextEdit(this);
    _text->setObjectName(QStringLiteral("metadataText"));
    _text->setReadOnly(true);
    _text->setMinimumWidth(220);
    _text->setMaximumWidth(380);
    layout->addWidget(_text, 1);
    clear();
}

void MetadataPanel::clear() {
    _text->setPlainText(QStringLiteral("No image loaded"));
    clear_measurement();
}

void MetadataPanel::clear_measurement() {
    _summary->setText(QStringLiteral(
        "Measurement mode available\nNo scale metadata detected, so distances will be shown in pixels."));
}

QString MetadataPanel::text() const { return _text->toPlainText(); }

}  // namespace lumenfield
