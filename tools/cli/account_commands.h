#pragma once
// `lumenfield-cli account login|status|logout`: the window's sign-in through the same account
// client. login prints the sign-in address, opens it in the browser when one is available and
// checks every 2.5 s until the sign-in completes, is denied or expires (Ctrl-C cancels).
#include <string>
#include <vector>

namespace lumenfield {

// 0 done (status: signed in); 1 failed (status: signed out); 130 cancelled. Throws
// CommandLineError for bad arguments.
int cmd_account(const std::vector<std::string>& args);

}  // namespace lumenfield
