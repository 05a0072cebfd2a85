#pragma once
// Ctrl-C for long commands (export, fetch): while an InterruptScope lives, SIGINT sets
// cli_cancel_requested instead of ending the program, so the command can stop cleanly.
#include <atomic>
#include <signal.h>

namespace lumenfield {

extern std::atomic<bool> cli_cancel_requested;

class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    struct sigaction _old_int {};
    struct sigaction _old_xfsz {};
};

}  // namespace lumenfield
