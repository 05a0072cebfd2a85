#include "ui/workers/worker_shutdown.h"

#include <QDeadlineTimer>
#include <algorithm>
#include <iostream>

namespace lumenfield {

WorkerShutdown::WorkerShutdown(QObject* parent) : QObject(parent) {}

void WorkerShutdown::track(QThread* thread, std::function<void()> cancel) {
    if (thread == nullptr) return;
    _forget_ended();
    _entries.push_back({QPointer<QThread>(thread), std::move(cancel)});
}

void WorkerShutdown::_forget_ended() {
    _entries.erase(std::remove_if(_entries.begin(), _entries.end(),
                                  [](const Entry& e) { return e.thread.isNull() || e.thread->isFinished(); }),
                   _entries.end());
}

int WorkerShutdown::stop_all(std::chrono::milliseconds deadline) {
    _forget_ended();
    // Every worker is asked first, so they wind down side by side rather than one after another.
    for (Entry& e : _entries) {
        if (e.thread.isNull() || !e.thread->isRunning() || !e.cancel) continue;
        try {
            e.cancel();
        } catch (...) {
        }
        e.cancel = nullptr;
    }
    const QDeadlineTimer until(static_cast<qint64>(deadline.count()));
    int still_running = 0;
    for (Entry& e : _entries) {
        if (e.thread.isNull()) continue;
        if (!e.thread->wait(until)) {
            // A parent would destroy it with itself while it runs; alone it deletes itself later.
            e.thread->setParent(nullptr);
            ++still_running;
        }
    }
    if (still_running > 0)
        std::cerr << "Warning: " << still_running << " worker thread(s) still running at close; left to finish.\n";
    _forget_ended();
    return still_running;
}

int WorkerShutdown::running_count() const {
    return static_cast<int>(std::count_if(_entries.begin(), _entries.end(), [](const Entry& e) {
        return !e.thread.isNull() && e.thread->isRunning();
    }));
}

}  // namespace lumenfield
