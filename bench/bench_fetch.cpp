// Download speed and memory of `lumenfield-cli fetch` against `curl -o`, both fetching the same
// 1 GiB file from a local server in this process, and what a resumed download reads.
// Usage: lumenfield-bench-fetch [SIZE_MIB]   (default 1024)
#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Writes a scratch file, serves it over loopback HTTP from a thread of this process, and times
// child processes that download it. Each child goes through one helper that spawns it, optionally
// acts on it while it runs, then reaps it and takes its peak memory. The server adds the bytes it
// reads for bodies to a shared counter, which the resume part uses both to decide when to
// interrupt a download and to measure what the next one asked for. The listener must be running
// before the first child starts.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Added to by the server's threads and polled by the main thread, hence atomic. It runs on across
// requests, so it is set to zero before each run whose traffic matters.
std::atomic<std::uint64_t> g_sent{0};

struct Run {
    double seconds = 0;
    long max_rss_kib = 0;
    // Exit code, or -1 when the child did not exit normally, for example when a signal ended it.
    int status = 0;
};

// Runs a program with the given environment; returns its time, peak memory and status.
Run run(const std::vector<std::string>& argv_strings, const std::vector<std::string>& env_strings,
        const std::function<void(pid_t)>& while_running = {}) {
    std::vector<char*> argv, envp;
    // posix_spawnp wants mutable char pointers, so they point into these local copies, which must
    // not change before the spawn.
    std::vector<std::string> a = argv_strings, e = env_strings;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    // The child has not been reaped yet, so its pid cannot have been reused and a signal sent from
    // here reaches no other process.
    if (while_running) while_running(pid);
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child; RUSAGE_CHILDREN would mix in the peaks of earlier
    // runs.
    wait4(pid, &status, 0, &usage);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.max_rss_kib = usage.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t size = (argc > 1 ? std::stoull(argv[1]) : 1024ull) * 1024 * 1024;
    const fs::path dir = fs::temp_directory_path() / ("lumenfield-bench-fetch-" + std::to_string(getpid()));
    fs::create_directories(dir / "home");
    const fs::path source = dir / "slide.tif";
    {
        // Random-looking bytes, written once (a sparse file would be served from nothing).
        FILE* f = std::fopen(source.c_str(), "wb");
        std::vector<unsigned char> block(1 << 20);
        // Xorshift state: it must not be zero, or every following value would be zero too.
        std::uint64_t x = 88172645463325252ull;
        for (std::uint64_t written = 0; written < size; written += block.size()) {
            for (auto& b : block) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                b = static_cast<unsigned char>(x);
            }
            std::fwrite(block.data(), 1, std::min<std::uint64_t>(block.size(), size - written), f);
        }
        std::fclose(f);
    }
    const int fd = ::open(source.c_str(), O_RDONLY);

    httplib::Server server;
    server.set_pre_routing_handler([](const httplib::Request& q, httplib::Response&) {
        // If httplib kept the parsed ranges it would cut the body itself, on top of the offset
        // that the handler below applies.
        const_cast<httplib::Request&>(q).ranges.clear();  // ranges are answered below
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/slide.tif", [&](const httplib::Request& q, httplib::Response& r) {
        r.set_header("ETag", "\"bench\"");
        r.set_header("Accept-Ranges", "bytes");
        std::uint64_t start = 0;
        const std::string range = q.get_header_value("Range");
        if (range.rfind("bytes=", 0) == 0) {
            // Parsing stops at the dash, so "bytes=536870912-" gives 536870912; an end position is
            // ignored and the answer runs to the end of the file.
            start = std::stoull(range.substr(6));
            r.status = 206;
            r.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                                              std::to_string(size));
        }
        if (q.method == "HEAD") {
            // The provider is here only to declare the length; it sends nothing and leaves the
            // byte counter alone.
            r.set_content_provider(size - start, "application/octet-stream",
                                   [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            return;
        }
        r.set_content_provider(size - start, "application/octet-stream",
                               [&, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                   std::vector<char> buf(std::min<std::size_t>(length, 1 << 20));
                                   // offset counts from the start of this response: resumed at 512
                                   // MiB, an offset of 1 MiB reads at 513 MiB. pread keeps no
                                   // shared file position, so requests can use one descriptor.
                                   const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(start + offset));
                                   if (n <= 0) return false;
                                   g_sent += static_cast<std::uint64_t>(n);
                                   return sink.write(buf.data(), static_cast<std::size_t>(n));
                               });
    });
    // Binding comes before the listener thread starts because the URL needs the port the system
    // picked.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/slide.tif";
    // This is the child's whole environment; nothing is inherited. HOME points into the scratch
    // folder, where the cache cleared below lives.
    const std::vector<std::string> env = {"HOME=" + (dir / "home").string(), "LUMENFIELD_DEV=1",
                                          "LUMENFIELD_DEV_ALLOW_LOOPBACK=1", "PATH=/usr/bin:/bin"};
    const fs::path cache = dir / "home" / ".cache";

    std::printf("file: %.0f MiB from 127.0.0.1\n", static_cast<double>(size) / 1048576.0);
    Run best_curl, best_cli;
    for (int i = 0; i < 3; ++i) {
        fs::remove(dir / "curl.out");
        const Run c = run({"curl", "-s", "-o", (dir / "curl.out").string(), url}, env);
        // The first run is taken unconditionally, since the initial time of 0 could never be
        // beaten.
        if (i == 0 || c.seconds < best_curl.seconds) best_curl = c;
        // Without this a later round could find the earlier download and not fetch the whole file
        // again.
        fs::remove_all(cache);
        const Run l = run({LUMENFIELD_CLI, "fetch", url}, env);
        if (l.status != 0) std::printf("fetch failed with status %d\n", l.status);
        if (i == 0 || l.seconds < best_cli.seconds) best_cli = l;
    }
    const double mib = static_cast<double>(size) / 1048576.0;
    std::printf("curl -o:              %6.2f s  %7.1f MiB/s  peak RSS %6.1f MiB\n", best_curl.seconds,
                mib / best_curl.seconds, best_curl.max_rss_kib / 1024.0);
    std::printf("lumenfield-cli fetch: %6.2f s  %7.1f MiB/s  peak RSS %6.1f MiB  (%.0f %% of curl's speed)\n",
                best_cli.seconds, mib / best_cli.seconds, best_cli.max_rss_kib / 1024.0,
                100.0 * best_curl.seconds / best_cli.seconds);

    // Interrupted half way, then resumed: the second run reads only what is missing.
    fs::remove_all(cache);
    g_sent = 0;
    run({LUMENFIELD_CLI, "fetch", url}, env, [&](pid_t pid) {
        while (g_sent < size / 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        kill(pid, SIGINT);
    });
    // Stays 0 when no partial file was left behind, which makes the resume goal below fail.
    std::uint64_t kept = 0;
    for (const auto& e : fs::recursive_directory_iterator(cache))
        if (e.path().filename() == "download.part") kept = fs::file_size(e.path());
    // Drops the interrupted run's bytes, so the count covers the second run alone.
    g_sent = 0;
    const Run resumed = run({LUMENFIELD_CLI, "fetch", url}, env);
    std::printf("resume: %.1f MiB kept, %.1f MiB read by the second run (missing %.1f MiB), status %d\n",
                kept / 1048576.0, g_sent.load() / 1048576.0, (size - kept) / 1048576.0, resumed.status);
    // Goals are only printed; a missed one does not change the exit status.
    auto goal = [](bool met, const char* what) { std::printf("goal %s: %s\n", what, met ? "met" : "MISSED"); };
    // Speed ratio from the best times: curl at 1.0 s and fetch at 1.25 s give exactly 0.8.
    goal(best_curl.seconds / best_cli.seconds >= 0.8, "at least 80 % of curl's speed");
    goal(best_cli.max_rss_kib < 64 * 1024, "peak memory under 64 MiB");
    // The match is exact: with 600 of 1024 MiB kept, the server must have read 424 MiB, not a byte
    // more.
    goal(kept > 0 && resumed.status == 0 && g_sent.load() == size - kept, "a resume reads only the missing bytes");

    // Makes the listener return so that join can finish; the descriptor is closed only after that,
    // as the handlers read from it.
    server.stop();
    listener.join();
    ::close(fd);
    fs::remove_all(dir);
    return 0;
}
