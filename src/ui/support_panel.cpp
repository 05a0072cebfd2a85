#include "ui/support_panel.h"

#include "ui/panel_common.h"

namespace lumenfield {

SupportPanel::SupportPanel(QWidget* parent) : QWidget(parent) {
    panel_common::panel_layout(this, QStringLiteral("supportPanel"));
}

void SupportPanel::set_contact_profile(const QString& name, const QString& email) {
    _name = name.trimmed();
    _email = email.trimmed();
}

}  // namespace lumenfield
