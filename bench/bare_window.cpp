// lumenfield-bench-bare-window: the yardstick of the start-up benchmark. A plain Qt Widgets window
// of the program's size and title, nothing in it, built with the same compiler, flags and Qt as
// the program. With LUMENFIELD_EXIT_AFTER_FIRST_PAINT=1 it reports its first paint and exits, like
// the program does (bench/startup runs both).
#include <QApplication>
#include <QMainWindow>

#include "ui/first_paint_exit.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    lumenfield::FirstPaintExit::install_if_requested(&window);
    window.setWindowTitle(QStringLiteral("Lumenfield - Microscopy Image Viewer"));
    window.resize(1400, 900);
    window.show();
    return QApplication::exec();
}
