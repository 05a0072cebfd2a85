#include "interrupt_scope.h"

namespace lumenfield {

std::atomic<bool> cli_cancel_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

namespace {
extern "C" void on_interrupt(int) { cli_cancel_requested.store(true); }
}  // namespace

InterruptScope::InterruptScope() {
    cli_cancel_requested.store(false);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, &_old_int);
    // A file-size limit should end in a clean failure rather than a kill.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &_old_xfsz);
}

InterruptScope::~InterruptScope() {
    sigaction(SIGINT, &_old_int, nullptr);
    sigaction(SIGXFSZ, &_old_xfsz, nullptr);
}

}  // namespace lumenfield
