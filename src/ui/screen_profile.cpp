/*
 * Copies the primary screen's size and dpi into the shared hardware detector, and leaves the
 * detector untouched when there is no GUI application or no screen.
 */
#include "ui/screen_profile.h"

#include <QGuiApplication>
#include <QScreen>

#include "core/hardware_detector.h"

namespace lumenfield {

void hand_primary_screen_to_machine_profile() {
    // The cast also turns away a plain QCoreApplication, which has no screens to ask about.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QSize size = screen->size();
    get_hardware_detector().set_screen_info(size.width(), size.height(), screen->logicalDotsPerInch());
}

}  // namespace lumenfield
