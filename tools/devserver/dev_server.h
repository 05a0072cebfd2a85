#pragma once
// The service API endpoints, served over cpp-httplib on 127.0.0.1.
#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace lumenfield::devserver {

struct DevServerOptions {
    int port = 0;                       // 0: any free port
    std::string database = ":memory:";  // SQLite file
    bool auto_approve = false;          // desktop sign-ins complete without the browser page
    nlohmann::json app_config = nlohmann::json::object();  // served at /app-config
    int limit_per_slide = 50;
    std::size_t max_body_bytes = 4u * 1024u * 1024u;  // every request body, however it is framed
    std::int64_t sign_in_lifetime_seconds = 10 * 60;    // pending and uncollected completed sign-ins
    bool quiet = false;                 // no request lines on standard error
    // The /dev/ pages (events, support and AI requests as received) hold what clients sent: off
    // unless asked for, so other users of the machine cannot read them.
    bool dev_pages = false;
    int header_timeout_ms = 5000;       // longest a client may take to send a request's headers
    std::size_t max_connections = 64;   // connections above this are closed at once
    std::size_t worker_threads = 32;
};

class DevServer {
public:
    explicit DevServer(DevServerOptions options);
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    // Binds the listening socket; returns the port (throws when binding fails).
    int bind();
    // "http://127.0.0.1:<port>" once bound.
    std::string base_url() const;
    // Serves until stop(); call after bind().
    void run();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace lumenfield::devserver
