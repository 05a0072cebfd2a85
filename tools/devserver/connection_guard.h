#pragma once
// Keeps slow or numerous connections from taking the development server away from everyone else:
// a pool of worker threads, a bound on open connections (those above it are closed at once), and a
// deadline for the headers of every request (a client that sends them a byte at a time is cut
// off). Installed as the server's task queue; the routing hooks tell it when a request's headers
// are in and when its answer is done.
#include <httplib.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace lumenfield::devserver {

class ConnectionGuard : public httplib::TaskQueue {
public:
    // Longest a request may take once its headers are in, before its connection is cut.
    static constexpr std::chrono::seconds BUSY_LIMIT{120};

    ConnectionGuard(std::size_t workers, std::size_t max_connections, std::chrono::milliseconds header_deadline);
    ~ConnectionGuard() override;

    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

    // On the thread serving a connection: its request's headers are in; its answer is done.
    static void request_started();
    static void request_finished();

private:
    struct Connection {
        int fd = -1;
        ino_t inode = 0;
        // Set by the serving thread, read by the watcher.
        std::atomic<std::chrono::steady_clock::rep> since{0};
        std::atomic<bool> busy{false};
        bool cut = false;  // under the guard's mutex
    };
    void work();
    void watch();
    // The socket accepted just now: the one socket of this process not seen before.
    std::shared_ptr<Connection> identify_new_socket();
    void cut(Connection& c);

    const std::size_t _max_connections;
    const std::chrono::milliseconds _header_deadline;
    std::mutex _mutex;
    std::condition_variable _wake, _watch_wake;
    std::deque<std::function<void()>> _jobs;
    std::map<ino_t, std::shared_ptr<Connection>> _open;
    std::set<ino_t> _others;  // sockets that are not connections (the listening one)
    bool _stopping = false;
    std::vector<std::thread> _workers;
    std::thread _watcher;
};

}  // namespace lumenfield::devserver
