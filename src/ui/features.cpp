/*
 * Disables a control or menu entry and attaches the shared not-built tip, which a menu entry also
 * offers as status-bar text.
 */
#include "ui/features.h"

#include <QAction>
#include <QWidget>

namespace lumenfield::features {

void show_not_built(QWidget* control) {
    control->setEnabled(false);
    control->setToolTip(QString::fromLatin1(NOT_BUILT_TIP));
}

void show_not_built(QAction* entry) {
    entry->setEnabled(false);
    entry->setToolTip(QString::fromLatin1(NOT_BUILT_TIP));
    entry->setStatusTip(QString::fromLatin1(NOT_BUILT_TIP));
}

}  // namespace lumenfield::features
