/*
 * Carries SIGTERM and SIGINT from a signal handler to the Qt event loop. The handler writes the
 * signal number to one end of a socket pair, the notifier watches the other end, and _on_readable
 * emits shutdown_requested from the event loop. The constructor makes the pair first and installs
 * the handlers last.
 */
#include "ui/shutdown_signals.h"

#include <QSocketNotifier>

#if defined(Q_OS_UNIX)
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace lumenfield {

#if defined(Q_OS_UNIX)
namespace {

int g_signal_fds[2] = {-1, -1};
volatile sig_atomic_t g_signals_seen = 0;

extern "C" void on_shutdown_signal(int signal_number) {
    if (g_signals_seen != 0) _exit(128 + signal_number);  // asked twice: stop now
    g_signals_seen = 1;
    // SIGALRM gets no handler here, so its default action ends the process when the time runs out.
    alarm(ShutdownSignalWatcher::HARD_EXIT_SECONDS);          // a blocked main thread cannot hold us
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    const ssize_t written = write(g_signal_fds[0], &byte, 1);
    (void)written;
}

}  // namespace
#endif

ShutdownSignalWatcher::ShutdownSignalWatcher(QObject* parent) : QObject(parent) {
#if defined(Q_OS_UNIX)
    if (g_signal_fds[0] >= 0) return;  // one watcher per process
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal_fds) != 0) {
        g_signal_fds[0] = g_signal_fds[1] = -1;
        return;
    }
    for (int fd : g_signal_fds) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        // Neither end may block: the handler must not stall on a full buffer, and the read loop
        // must end once the socket is empty.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    _notifier = new QSocketNotifier(g_signal_fds[1], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &ShutdownSignalWatcher::_on_readable);

    struct sigaction action {};
    action.sa_handler = on_shutdown_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
#endif
}

ShutdownSignalWatcher::~ShutdownSignalWatcher() {
#if defined(Q_OS_UNIX)
    // A watcher that installed nothing has no notifier and must leave the active one's handlers
    // alone.
    if (_notifier != nullptr) {
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
    }
#endif
}

void ShutdownSignalWatcher::_on_readable() {
#if defined(Q_OS_UNIX)
    unsigned char byte = 0;
    int last = 0;
    while (read(g_signal_fds[1], &byte, 1) == 1) last = byte;
    if (last != 0) emit shutdown_requested(last);
#endif
}

}  // namespace lumenfield
