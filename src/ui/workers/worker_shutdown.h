#pragma once
// The one way the window stops its worker threads when it closes (AI analysis, export, support
// requests and updates). A worker is registered when it starts, with the step
// that asks it to stop; closing cancels every registered worker at once and then waits for all of
// them together, up to one deadline. Destroying a QThread that still runs aborts the program, so
// workers are made without a parent and delete themselves when their thread has finished; one that
// outlives the deadline is left to finish on its own and is never destroyed while it runs.
#include <QObject>
#include <QPointer>
#include <QThread>
#include <chrono>
#include <functional>
#include <vector>

namespace lumenfield {

class WorkerShutdown : public QObject {
    Q_OBJECT
public:
    // How long the close sequence waits for all workers together.
    static constexpr std::chrono::milliseconds CLOSE_DEADLINE{2000};

    explicit WorkerShutdown(QObject* parent = nullptr);

    // Tracks `thread` until it is destroyed. `cancel` must be safe to call from the main thread
    // while the worker runs (setting the worker's atomic flag); it is called at most once.
    void track(QThread* thread, std::function<void()> cancel);

    // Cancels every tracked worker that runs, then waits until all have ended or `deadline` has
    // passed. Returns how many still run; they keep no parent, so nothing destroys them early.
    int stop_all(std::chrono::milliseconds deadline = CLOSE_DEADLINE);

    // Workers that run now.
    int running_count() const;

private:
    struct Entry {
        QPointer<QThread> thread;
        std::function<void()> cancel;
    };
    void _forget_ended();
    std::vector<Entry> _entries;
};

}  // namespace lumenfield
