#include "ui/ai_panel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>

#include "ui/panel_common.h"

namespace lumenfield {

const QStringList& AIPanel::languages() {
    static const QStringList names = {
        QStringLiteral("English"),  QStringLiteral("Spanish"),    QStringLiteral("French"),
        QStringLiteral("German"),   QStringLiteral("Portuguese"), QStringLiteral("Chinese"),
        QStringLiteral("Japanese"), QStringLiteral("Korean"),     QStringLiteral("Arabic"),
        QStringLiteral("Hebrew"),   QStringLiteral("Russian"),    QStringLiteral("Italian"),
        QStringLiteral("Dutch"),    QStringLiteral("Hindi")};
    return names;
}

AIPanel::AIPanel(QWidget* parent) : QWidget(parent) {
    QVBoxLayout* layout = panel_common::panel_layout(this, QStringLiteral("aiPanel"));
    setMinimumWidth(240);
    setMaximumWidth(400);
    layout->addWidget(panel_common::named_label(QStringLiteral("AI Analysis"),
                                                QStringLiteral("aiPanelTitle"), this));
    auto* settings = new QWidget(this);
    settings->setObjectName(QStringLiteral("aiSettingsContainer"));
    settings->setAttribute(Qt::WA_StyledBackground, true);
    auto* settings_layout = new QVBoxLayout(settings);
    settings_layout->setContentsMargins(10, 8, 10, 8);
    settings_layout->setSpacing(6);
    auto* row = new QHBoxLayout();
    row->setSpacing(6);
    auto* label = new QLabel(QStringLiteral("Response language"), settings);
    label->setObjectName(QStringLiteral("aiFieldLabel"));
    _language_combo = new QComboBox(settings);
    _language_combo->setObjectName(QStringLiteral("aiLangCombo"));
    _language_combo->addItems(languages());
    row->addWidget(label);
    row->addWidget(_language_combo, 1);
    settings_layout->addLayout(row);
    layout->addWidget(settings);
    layout->addStretch(1);
}

bool AIPanel::set_language(const QString& name) {
    const int index = static_cast<int>(languages().indexOf(name));
    if (index < 0) return false;
    _language_combo->setCurrentIndex(index);
    return true;
}

QString AIPanel::current_language() const { return _language_combo->currentText(); }


}  // namespace lumenfield
