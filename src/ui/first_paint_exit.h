#pragma once
// For the start-up benchmark: with LUMENFIELD_EXIT_AFTER_FIRST_PAINT=1 in the environment, the
// program prints "first_paint_ns=<CLOCK_MONOTONIC nanoseconds>" on standard output once the window
// has painted for the first time, then leaves the event loop. The benchmark compares that moment
// with the moment it started the process. Header-only, so the bare Qt window of bench/ uses the
// very same probe without linking the user interface library.
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace lumenfield {

inline bool exit_after_first_paint_requested() {
    const char* value = std::getenv("LUMENFIELD_EXIT_AFTER_FIRST_PAINT");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// Watches every widget of one top-level window (installed on the application) and reacts to the
// first paint event of any of them. The moment is taken from an event posted at high priority,
// which is delivered once the whole paint pass, flush to the window included, has finished and
// before work queued earlier at normal priority (a plain zero-delay timer would also count, for
// example, a status bar's deferred size-grip show that waits on a round trip to the X server).
class FirstPaintExit : public QObject {
public:
    explicit FirstPaintExit(QWidget* window) : QObject(window), _window(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!_seen && event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == _window) {
            _seen = true;
            QCoreApplication::postEvent(this, new QEvent(PAINTED), Qt::HighEventPriority);
        }
        return false;
    }

    bool event(QEvent* event) override {
        if (event->type() != PAINTED) return QObject::event(event);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("first_paint_ns=%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fflush(stdout);
        QCoreApplication::exit(0);
        return true;
    }

    // Installs the probe for `window` when the environment asks for it.
    static void install_if_requested(QWidget* window) {
        if (!exit_after_first_paint_requested() || QCoreApplication::instance() == nullptr) return;
        QCoreApplication::instance()->installEventFilter(new FirstPaintExit(window));
    }

private:
    static constexpr QEvent::Type PAINTED = static_cast<QEvent::Type>(QEvent::User + 731);
    QWidget* _window;
    bool _seen = false;
};

}  // namespace lumenfield
