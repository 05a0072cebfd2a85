// lumenfield-devserver: the service API on 127.0.0.1 for development runs and tests.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <pthread.h>

#include "dev_server.h"
#include "services/json_limits.h"

namespace {

// Goes to standard output for --help and to standard error after a usage error. The defaults
// quoted here are only text: main starts from a default DevServerOptions, so a changed default has
// to be changed in both places.
const char* USAGE =
    "Usage: lumenfield-devserver [--port N] [--db FILE] [--auto-approve] [--app-config FILE]\n"
    "                            [--limit-per-slide N] [--max-body-bytes N] [--sign-in-lifetime S]\n"
    "                            [--dev-pages] [--header-timeout-ms N] [--max-connections N]\n"
    "                            [--quiet]\n"
    "\n"
    "Serves the Lumenfield service API on 127.0.0.1 for development runs and tests.\n"
    "Prints the base URL on the first line of standard output once it is listening.\n"
    "\n"
    "  --port N             port to listen on; 0 (the default) picks a free one\n"
    "  --db FILE            SQLite database (default: in memory, gone when the server stops)\n"
    "  --auto-approve       desktop sign-ins complete at once, one account per machine id\n"
    "  --app-config FILE    JSON document served at /app-config (default: {})\n"
    "  --limit-per-slide N  annotations and selections allowed per plane (default 50)\n"
    "  --max-body-bytes N   larger request bodies get 413, however they are sent (default 4194304)\n"
    "  --sign-in-lifetime S seconds a desktop sign-in waits for approval and collection (default 600)\n"
    "  --dev-pages          serve /dev/events, /dev/support-requests and /dev/ai-requests (what\n"
    "                       clients sent, readable by anyone on this machine while on)\n"
    "  --header-timeout-ms N  time a client has to send a request's headers (default 5000)\n"
    "  --max-connections N  open connections served at once; more are closed (default 64)\n"
    "  --quiet              no request lines on standard error\n";

// Accepts text only if stoll consumes all of it and the result lies within min and max, both
// inclusive: "80x" stops after two characters and is refused. Empty, non-numeric and overflowing
// text makes stoll throw, which the catch turns into false. On failure, out keeps its old value.
bool parse_int(const std::string& text, long long min, long long max, long long& out) {
    try {
        std::size_t used = 0;
        long long v = std::stoll(text, &used);
        if (used != text.size() || v < min || v > max) return false;
        out = v;
        return true;
    } catch (...) {
        return false;
    }
}

// Returns the exit status for main to pass on: 2 marks a bad command line, while 1 is kept for
// failures once the server is being set up or run.
int usage_error(const std::string& message) {
    std::cerr << "Error: " << message << "\n\n" << USAGE;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using lumenfield::devserver::DevServer;
    using lumenfield::devserver::DevServerOptions;

    DevServerOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as the option's value and advances the loop's own index, so the
        // loop does not read that value again as an option. Returns false, leaving the index
        // alone, when the option is the last argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        long long n = 0;
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            return 0;
        } else if (arg == "--port") {
            if (!value(v) || !parse_int(v, 0, 65535, n)) return usage_error("--port needs a number from 0 to 65535.");
            options.port = static_cast<int>(n);
        } else if (arg == "--db") {
            if (!value(v) || v.empty()) return usage_error("--db needs a file name.");
            options.database = v;
        } else if (arg == "--auto-approve") {
            options.auto_approve = true;
        } else if (arg == "--app-config") {
            if (!value(v)) return usage_error("--app-config needs a file name.");
            std::ifstream f(v, std::ios::binary);
            if (!f) return usage_error("cannot read " + v + ".");
            std::ostringstream text;
            text << f.rdbuf();
            // Nesting is measured before parsing, so text that is too deep never reaches the
            // parser. It becomes a JSON null instead, which fails the object test below and gives
            // the same message as any other unsuitable document.
            auto doc = lumenfield::json_nesting_exceeds(text.str()) ? nlohmann::json(nullptr)
                                                                    : nlohmann::json::parse(text.str(), nullptr, false);
            // With exceptions turned off, parse reports a syntax error as a discarded value. Valid
            // JSON that is not an object, such as an array, is refused too.
            if (doc.is_discarded() || !doc.is_object()) return usage_error(v + " is not a JSON object.");
            options.app_config = doc;
        } else if (arg == "--limit-per-slide") {
            if (!value(v) || !parse_int(v, 1, 1000000, n)) return usage_error("--limit-per-slide needs a positive number.");
            options.limit_per_slide = static_cast<int>(n);
        } else if (arg == "--max-body-bytes") {
            // The upper bound is 4294967296 bytes; the ll suffix matters, because shifting a
            // 32-bit int by 32 is undefined.
            if (!value(v) || !parse_int(v, 1024, 1ll << 32, n)) return usage_error("--max-body-bytes needs a number of at least 1024.");
            options.max_body_bytes = static_cast<std::size_t>(n);
        } else if (arg == "--sign-in-lifetime") {
            if (!value(v) || !parse_int(v, 1, 7 * 24 * 3600, n)) return usage_error("--sign-in-lifetime needs a positive number of seconds.");
            options.sign_in_lifetime_seconds = n;
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--dev-pages") {
            options.dev_pages = true;
        } else if (arg == "--header-timeout-ms") {
            if (!value(v) || !parse_int(v, 50, 600000, n)) return usage_error("--header-timeout-ms needs a number from 50 to 600000.");
            options.header_timeout_ms = static_cast<int>(n);
        } else if (arg == "--max-connections") {
            if (!value(v) || !parse_int(v, 1, 100000, n)) return usage_error("--max-connections needs a positive number.");
            options.max_connections = static_cast<std::size_t>(n);
        } else {
            return usage_error("unknown argument " + arg + ".");
        }
    }

    // Signals are taken by one thread with sigwait, which may safely stop the server.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Must happen before any thread is created: new threads inherit this mask, and sigwait needs
    // the signals blocked. A thread with SIGINT or SIGTERM unblocked could take the signal itself,
    // and the default action would end the process without server.stop().
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the client has closed then fails with an error instead of killing
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        DevServer server(options);
        int port = server.bind();
        // Printed after bind() because with --port 0 the port is not known earlier. endl flushes,
        // so a program reading this through a pipe gets the URL at once; the longer message goes
        // to standard error to keep this stream easy to parse.
        std::cout << server.base_url() << std::endl;
        std::cerr << "Lumenfield development server on " << server.base_url() << " (database "
                  << options.database << (options.auto_approve ? ", sign-ins approved automatically" : "")
                  << (options.dev_pages ? ", /dev/ pages on" : "")
                  << "). Stop with Ctrl+C.\n";
        (void)port;
        // Uses server and stop_signals by reference, so it has to be joined before either goes out
        // of scope. On Ctrl+C, sigwait returns here and stop() is called while the main thread is
        // inside run().
        std::thread waiter([&] {
            int sig = 0;
            sigwait(&stop_signals, &sig);
            server.stop();
        });
        server.run();
        // run() also ends when listening fails; wake the waiter so it can be joined.
        pthread_kill(waiter.native_handle(), SIGTERM);
        // After Ctrl+C the waiter has already left sigwait, and the extra SIGTERM does no harm
        // because it is blocked there. If run() ended by itself, that signal is what releases the
        // waiter, which then calls stop() after run() has returned; stop() has to allow for that
        // order.
        waiter.join();
    } catch (const std::exception& e) {
        // Exceptions from constructing or binding the server arrive here, before the waiter thread
        // exists.
        std::cerr << "Error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
