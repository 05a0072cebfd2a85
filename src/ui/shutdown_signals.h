#pragma once
// SIGTERM and SIGINT (logout, shutdown, Ctrl-C in a terminal) turned into a Qt signal on the main
// thread, so they run the window's ordinary close sequence instead of killing the process.
//
// The signal handler only writes the signal number into a socket pair (the self-pipe pattern); a
// QSocketNotifier reads it on the main thread. A second signal, or a main thread that does not
// get back to its event loop within HARD_EXIT_SECONDS, ends the process at once.
#include <QObject>

class QSocketNotifier;

namespace lumenfield {

class ShutdownSignalWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr unsigned HARD_EXIT_SECONDS = 5;

    // Installs the handlers (once per process); false where the platform has no such signals or
    // the socket pair cannot be made.
    explicit ShutdownSignalWatcher(QObject* parent = nullptr);
    ~ShutdownSignalWatcher() override;
    bool is_active() const { return _notifier != nullptr; }

signals:
    void shutdown_requested(int signal_number);

private:
    void _on_readable();

    QSocketNotifier* _notifier = nullptr;
};

}  // namespace lumenfield
