/*
 * Runs each connection's job on a fixed pool of worker threads while a watcher shuts down sockets
 * that stay in one phase too long. A job arrives as a bare closure, so enqueue finds its socket by
 * comparing the process's open sockets with those already known. The worker keeps that record in
 * t_current while the job runs, and the static hooks restart its clock through it. One mutex
 * covers the queue, the open connections and the stop flag; the hooks write only atomics and do
 * not take it.
 */
#include "connection_guard.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace lumenfield::devserver {

namespace {

thread_local std::shared_ptr<void> t_current;  // the connection this thread serves

std::chrono::steady_clock::rep now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// This process's sockets by inode, with their descriptors.
std::map<ino_t, int> open_sockets() {
    std::map<ino_t, int> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        struct stat st {};
        // Duplicated descriptors share an inode, and emplace keeps the first, so a socket counts
        // once.
        if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) found.emplace(st.st_ino, fd);
    }
    return found;
}

}  // namespace

ConnectionGuard::ConnectionGuard(std::size_t workers, std::size_t max_connections,
                                 std::chrono::milliseconds header_deadline)
    : _max_connections(max_connections), _header_deadline(header_deadline) {
    for (const auto& [inode, fd] : open_sockets()) _others.insert(inode);
    for (std::size_t i = 0; i < workers; ++i) _workers.emplace_back([this] { work(); });
    _watcher = std::thread([this] { watch(); });
}

ConnectionGuard::~ConnectionGuard() { shutdown(); }

std::shared_ptr<ConnectionGuard::Connection> ConnectionGuard::identify_new_socket() {
    std::shared_ptr<Connection> found;
    int candidates = 0;
    for (const auto& [inode, fd] : open_sockets()) {
        if (_others.count(inode) || _open.count(inode)) continue;
        ++candidates;
        found = std::make_shared<Connection>();
        found->fd = fd;
        found->inode = inode;
    }
    // With two unknown sockets nothing tells which one belongs to the job, so it runs untracked:
    // not counted, never cut.
    return candidates == 1 ? found : nullptr;
}

void ConnectionGuard::cut(Connection& c) {
    if (c.cut) return;
    c.cut = true;
    // Only while the descriptor is still this connection's socket (it may have been reused).
    struct stat st {};
    // Shutting down wakes a blocked read but leaves the descriptor open for its owner to close.
    if (::fstat(c.fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == c.inode) ::shutdown(c.fd, SHUT_RDWR);
}

void ConnectionGuard::enqueue(std::function<void()> fn) {
    std::lock_guard lock(_mutex);
    std::shared_ptr<Connection> connection = identify_new_socket();
    if (connection) {
        connection->since = now_ticks();
        // The new connection is not in _open yet: with a maximum of 64 and 64 open, the 65th is
        // cut.
        if (_open.size() >= _max_connections) cut(*connection);  // served only to be closed
        _open[connection->inode] = connection;
    }
    _jobs.push_back([this, connection, fn = std::move(fn)] {
        t_current = connection;
        fn();
        t_current.reset();
        if (connection) {
            // Forgetting the inode lets a later socket that gets the same number be recognised as
            // new.
            std::lock_guard done(_mutex);
            _open.erase(connection->inode);
        }
    });
    _wake.notify_one();
}

void ConnectionGuard::shutdown() {
    {
        std::lock_guard lock(_mutex);
        // The destructor calls this again after an explicit shutdown; the threads must be joined
        // only once.
        if (_stopping) return;
        _stopping = true;
    }
    _wake.notify_all();
    _watch_wake.notify_all();
    for (auto& t : _workers) t.join();
    if (_watcher.joinable()) _watcher.join();
}

void ConnectionGuard::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [&] { return _stopping || !_jobs.empty(); });
            if (_jobs.empty()) return;  // stopping, and nothing left to close
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        job();
    }
}

void ConnectionGuard::watch() {
    // A deadline of 10000 ms is checked every 2500 ms, so a cut can come about a quarter late; the
    // 20 ms floor prevents a busy loop.
    const auto tick = std::max(std::chrono::milliseconds(20), _header_deadline / 4);
    std::unique_lock lock(_mutex);
    while (!_stopping) {
        _watch_wake.wait_for(lock, tick);
        const auto now = std::chrono::steady_clock::now();
        for (auto& [inode, c] : _open) {
            const std::chrono::steady_clock::duration limit =
                c->busy ? std::chrono::steady_clock::duration(BUSY_LIMIT) : std::chrono::steady_clock::duration(_header_deadline);
            const std::chrono::steady_clock::time_point since{std::chrono::steady_clock::duration(c->since.load())};
            if (now - since > limit) cut(*c);
        }
    }
}

void ConnectionGuard::request_started() {
    if (auto* c = static_cast<Connection*>(t_current.get())) {
        c->busy = true;
        c->since = now_ticks();
    }
}

void ConnectionGuard::request_finished() {
    if (auto* c = static_cast<Connection*>(t_current.get())) {
        c->busy = false;
        c->since = now_ticks();
    }
}

}  // namespace lumenfield::devserver
