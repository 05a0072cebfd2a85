/*
 * Shows a modal question built from a spec and returns the key of the answer as a string. The one
 * function builds the widgets on a stack dialog, blocks in exec, and then turns the outcome into a
 * key. The button handlers write to a local variable, and a fallback chain covers a dialog that
 * was closed without a button.
 */
#include "ui/dialogs/update_action_dialog.h"

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/modern_styles.h"

namespace lumenfield {

// The dialog and its child widgets live just for this call. The result is empty when neither a
// button, close_action nor the last action supplies a key.
QString run_update_action_dialog(QWidget* parent, const UpdateDialogSpec& spec) {
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("updateActionDialog"));
    dialog.setWindowTitle(spec.title);
    dialog.setModal(true);
    dialog.setMinimumWidth(500);
    dialog.setMaximumWidth(560);
    const auto c = get_dialog_colors(parent);
    // The buttons are styled by their variant property, so a variant other than "primary" or
    // "secondary" gets just the shared padding, font and corner radius.
    dialog.setStyleSheet(
        QStringLiteral("QDialog#updateActionDialog { background: %1; color: %2; }"
                       "QLabel#updateDialogIcon { border: 1px solid %3; border-radius: 19px; background: %4; }"
                       "QLabel#updateDialogHeading { font-size: 13pt; font-weight: 700; color: %2; }"
                       "QLabel#updateDialogDetail { font-size: 10pt; color: %5; }"
                       "QPushButton { border-radius: 8px; font-size: 10pt; font-weight: 600; padding: 7px 16px; }"
                       "QPushButton[variant=\"primary\"] { background: %6; color: white; border: none; }"
                       "QPushButton[variant=\"primary\"]:hover { background: %7; }"
                       "QPushButton[variant=\"secondary\"] { background: %4; color: %2; border: 1px solid %3; }"
                       "QPushButton[variant=\"secondary\"]:hover { background: %8; }")
            .arg(c.value("surface"), c.value("text"), c.value("border"), c.value("surface_alt"), c.value("text_muted"),
                 c.value("accent"), c.value("accent_hover"), c.value("surface_muted")));

    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(20);
    auto* row = new QHBoxLayout;
    row->setSpacing(16);
    auto* icon = new QLabel(&dialog);
    icon->setObjectName(QStringLiteral("updateDialogIcon"));
    icon->setFixedSize(38, 38);
    icon->setAlignment(Qt::AlignCenter);
    // A severity other than these two, including an unknown one, shows the information icon.
    const bool warning = spec.severity == QLatin1String("warning") || spec.severity == QLatin1String("error");
    icon->setPixmap(dialog.style()
                        ->standardIcon(warning ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxInformation)
                        .pixmap(22, 22));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(9);
    // Adds one wrapped label to the text column. Plain text format shows markup characters in a
    // message literally, where automatic detection could render them as rich text.
    auto add_text = [&](const QString& text, const char* name) {
        auto* label = new QLabel(text, &dialog);
        label->setObjectName(QString::fromLatin1(name));
        label->setWordWrap(true);
        label->setTextFormat(Qt::PlainText);
        label->setMinimumWidth(360);
        label->setMaximumWidth(440);
        column->addWidget(label);
    };
    add_text(spec.heading, "updateDialogHeading");
    for (const QString& detail : spec.details)
        if (!detail.isEmpty()) add_text(detail, "updateDialogDetail");
    row->addLayout(column, 1);
    layout->addLayout(row);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    // The handlers hold a reference to this local, which stays valid because exec returns before
    // the function does. It stays empty if the dialog is closed some other way.
    QString chosen;
    for (const auto& action : spec.actions) {
        auto* button = new QPushButton(action.label, &dialog);
        button->setProperty("variant", action.variant);
        button->setCursor(Qt::PointingHandCursor);
        button->setFixedHeight(38);
        // Measured in the style sheet's font (10 pt, weight 600), which the button takes only later.
        QFont font = button->font();
        font.setPointSize(10);
        font.setWeight(QFont::DemiBold);
        // A positive width in the action is used as given. Otherwise the label's width plus 42 is
        // held between 96 and 152: 30 pixels of text give 72 and so 96, 70 give 112, and 130 give
        // 172 and so 152.
        const int width = action.width > 0 ? action.width
                                            : std::clamp(QFontMetrics(font).horizontalAdvance(action.label) + 42, 96, 152);
        button->setFixedWidth(width);
        button->setObjectName(QStringLiteral("updateAction_") + action.key);
        // If several actions are marked as default, the last one ends up with the default state
        // and the focus.
        if (action.is_default) {
            button->setDefault(true);
            button->setFocus();
        }
        // The key is copied into the handler, because action refers to the spec's entry of the
        // current loop pass.
        QObject::connect(button, &QPushButton::clicked, &dialog, [&dialog, &chosen, key = action.key] {
            chosen = key;
            dialog.accept();
        });
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);
    dialog.exec();
    // An action whose key is empty cannot be told from closing the dialog, so it takes the same
    // fallbacks.
    if (!chosen.isEmpty()) return chosen;
    if (!spec.close_action.isEmpty()) return spec.close_action;
    return spec.actions.empty() ? QString() : spec.actions.back().key;
}

}  // namespace lumenfield
