#pragma once
// The update workflow's question dialog: an icon, a heading, detail lines and a row of buttons,
// each standing for an action key.
#include <QString>
#include <QStringList>
#include <vector>

class QWidget;

namespace lumenfield {

struct UpdateDialogAction {
    QString key;
    QString label;
    QString variant = QStringLiteral("secondary");  // "primary" or "secondary"
    int width = 0;                                 // 0: from the label
    bool is_default = false;
};

struct UpdateDialogSpec {
    QString title;
    QString heading;
    QStringList details;
    std::vector<UpdateDialogAction> actions;
    QString severity = QStringLiteral("info");  // "warning" and "error" show the warning icon
    QString close_action;                       // "" : the last action's key
};

// Runs the dialog modally over `parent`; returns the chosen action's key (closing counts as
// `close_action`, else the last action).
QString run_update_action_dialog(QWidget* parent, const UpdateDialogSpec& spec);

}  // namespace lumenfield
