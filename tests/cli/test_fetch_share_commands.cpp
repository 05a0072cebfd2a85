// `lumenfield-cli fetch`, links in place of files, and `share`, running the real program against a
// stand-in file host on 127.0.0.1 (development run with loopback allowed).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fixtures/file_host.h"
#include "fixtures/test_support.h"

// Runs `fetch`, `info` and `share` on links served by a file host inside the test process, and
// checks the printed paths, the cache on disk and the requests the host logged. The fixture points
// HOME at a temporary directory, so every test starts with an empty cache of its own. Most runs go
// through its shell helper; tests that need another environment, another working directory or a
// process id build their command themselves.
extern char** environ;

namespace lumenfield {
namespace {

namespace fs = std::filesystem;
using test::shell_quoted;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// Makes content in which misplaced bytes show. `i * 13` alone would repeat every 256 bytes; adding
// `i / 97` shifts it, so byte 0 is 0 while byte 256 is 3328 + 2, or 2 after masking. A download
// joined at the wrong offset then differs from the original.
std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + i / 97) & 0xff);
    return s;
}

class FetchCommand : public ::testing::Test {
protected:
    // Shell assignments to put in front of a command. The closing space matters, as the program
    // name or further assignments follow directly.
    std::string env() const {
        return "HOME=" + shell_quoted(home.path().string()) + " LUMENFIELD_DEV=1 LUMENFIELD_DEV_ALLOW_LOOPBACK=1 ";
    }
    // Exit status; stdout into `out`, stderr into `err`.
    int run(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr,
            const std::string& extra_env = "") {
        // `extra_env` goes between the assignments and the program, so it too must end with a
        // space.
        std::string command = env() + extra_env + shell_quoted(LUMENFIELD_CLI);
        for (const auto& a : args) command += " " + shell_quoted(a);
        const fs::path err_file = home / "stderr.txt";
        const int status = test::run_command(command + " 2>" + shell_quoted(err_file.string()), out);
        if (err) *err = test::read_bytes(err_file);
        return status;
    }
    // Drops all closing newlines first, so output ending in a line break does not yield an empty
    // line. Text without a newline comes back whole.
    static std::string last_line(const std::string& text) {
        std::string t = text;
        while (!t.empty() && t.back() == '\n') t.pop_back();
        return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
    }
    fs::path cache_root() const { return home.path() / ".cache" / "Lumenfield" / "remote-slides"; }

    testing::FileHost host;
    test::TempDir home;
};

}  // namespace

TEST_F(FetchCommand, PrintsTheCachedPathAndReusesIt) {
    const std::string blob = pattern_bytes(200000);
    host.put("/files/slide.tif", {.body = blob});
    std::string out, err;
    ASSERT_EQ(run({"fetch", host.url("/files/slide.tif")}, &out, &err), 0) << err;
    const fs::path cached = last_line(out);
    // Each link gets a directory of its own under the cache root, with the payload inside it;
    // hence two steps up.
    EXPECT_EQ(cached.parent_path().parent_path(), cache_root());
    EXPECT_EQ(cached.filename(), "payload.tif");
    EXPECT_EQ(test::read_bytes(cached), blob);
    ASSERT_EQ(run({"fetch", host.url("/files/slide.tif")}, &out, &err), 0) << err;
    EXPECT_EQ(fs::path(last_line(out)), cached);
    // One GET over both runs shows that the second was served from the cache.
    EXPECT_EQ(host.count("GET", "/files/slide.tif"), 1);
    EXPECT_NE(err.find("Cached copy: slide.tif"), std::string::npos) << err;
}

TEST_F(FetchCommand, RefusalsEndWithOneErrorLine) {
    std::string err;
    EXPECT_EQ(run({"fetch", "ftp://example.org/a.svs"}, nullptr, &err), 1);
    EXPECT_EQ(last_line(err), "Error: Only HTTP and HTTPS slide URLs are supported.");
    // Outside a development run loopback is private.
    const std::string command = "HOME=" + shell_quoted(home.path().string()) + " " + shell_quoted(LUMENFIELD_CLI) +
                                " fetch " + shell_quoted(host.url("/files/x.svs")) + " 2>" +
                                shell_quoted((home / "e.txt").string());
    EXPECT_EQ(test::run_command(command), 1);
    EXPECT_EQ(last_line(test::read_bytes(home / "e.txt")).rfind("Error: For security, Lumenfield cannot open links", 0), 0u);
    // Both refusals must come before any connection, so the host has logged nothing.
    EXPECT_EQ(host.requests().size(), 0u);
}

TEST_F(FetchCommand, CtrlCKeepsThePartialForTheNextAttempt) {
    const std::string blob = pattern_bytes(400000);
    std::atomic<bool> stalled{false};
    // The host stops after 120000 of 400000 bytes and raises the flag, which gives a known point
    // in mid-download for the signal. The flag is atomic because the host sets it from another
    // thread.
    host.put("/files/big.svs", {.body = blob, .stall_after = 120000, .set_when_stalled = &stalled});
    const std::string cli = LUMENFIELD_CLI, url = host.url("/files/big.svs"), home_env = "HOME=" + home.path().string();
    // This list is the child's entire environment. No shell reads it, so the values are unquoted
    // and env() cannot be used.
    std::vector<std::string> env_strings = {home_env, "LUMENFIELD_DEV=1", "LUMENFIELD_DEV_ALLOW_LOOPBACK=1", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings = {cli, "fetch", url};
    std::vector<char*> argv;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, cli.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    while (!stalled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The flag tells what the host has sent, not what the program has stored; the pause lets it
    // write the bytes before it is interrupted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);

    fs::path partial;
    // The name of the link's cache directory is not known here, so the tree is searched for the
    // partial file.
    for (const auto& entry : fs::recursive_directory_iterator(cache_root()))
        if (entry.path().filename() == "download.part") partial = entry.path();
    ASSERT_FALSE(partial.empty());
    const auto kept = fs::file_size(partial);
    EXPECT_GT(kept, 0u);

    // A limit beyond the file's size lifts the stall. The log is then cleared so that the loop
    // below sees only the second attempt.
    host.file("/files/big.svs").stall_after = SIZE_MAX;
    host.clear_log();
    std::string out, err;
    ASSERT_EQ(run({"fetch", url}, &out, &err), 0) << err;
    EXPECT_EQ(test::read_bytes(last_line(out)), blob);
    for (const auto& r : host.requests()) {
        if (r.method == "GET") {
            // Resuming means asking for everything from the first missing byte: with 120000 bytes
            // kept, the header is "bytes=120000-".
            EXPECT_EQ(r.range, "bytes=" + std::to_string(kept) + "-");
        }
    }
}

TEST_F(FetchCommand, LinksInPlaceOfFilesAndShare) {
    LUMENFIELD_REQUIRE_SAMPLE(sample, "svs/CMU-1-Small-Region.svs");
    host.put("/files/CMU-1-Small-Region.svs", {.body = test::read_bytes(sample)});
    const std::string url = host.url("/files/CMU-1-Small-Region.svs");
    std::string out, err;
    ASSERT_EQ(run({"info", url}, &out, &err), 0) << err;
    EXPECT_NE(out.find("\"loader\": \"SvsLoader\""), std::string::npos);

    // The `out` folder does not exist yet, so `share` has to create it.
    const fs::path package = home / "out" / "pkg.zip";
    ASSERT_EQ(run({"share", url, "-o", package.string()}, &out, &err), 0) << err;
    EXPECT_EQ(fs::path(last_line(out)), package);
    const std::string bytes = test::read_bytes(package);
    // ZIP files begin with "PK", and entry names are stored uncompressed, which is why a plain
    // search in the bytes finds the preview's name.
    EXPECT_EQ(bytes.substr(0, 2), "PK");
    EXPECT_EQ(bytes.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(bytes.find(home.path().string()), std::string::npos);
    EXPECT_NE(bytes.find("CMU-1-Small-Region/preview.jpg"), std::string::npos);
}

}  // namespace lumenfield

namespace lumenfield {

// A server's file name may not choose where `share` writes, nor what `fetch` prints to a terminal.
TEST_F(FetchCommand, ServerFileNamesNeitherPlaceFilesNorReachTheTerminal) {
    LUMENFIELD_REQUIRE_SAMPLE(sample, "svs/CMU-1-Small-Region.svs");
    const std::string slide = test::read_bytes(sample);
    // The first name loses its leading dot and its NUL becomes "_"; the second loses its "../"
    // steps; in the third ESC, BEL and ESC each become "_" while printable characters such as "]"
    // and ";" stay.
    const struct {
        const char* path;
        const char* disposition;
        const char* archive;  // the archive `share` writes in the current folder
    } cases[] = {
        {"/files/a", "attachment; filename*=UTF-8''.profile%00.svs", "profile_-share.zip"},
        {"/files/b", "attachment; filename=\"../../escape.svs\"", "escape-share.zip"},
        {"/files/c", "attachment; filename*=UTF-8''%1B%5D0%3Btitle%07%1B%5B2Jx.svs", "_]0;title__[2Jx-share.zip"},
    };
    for (const auto& c : cases) {
        host.put(c.path, {.body = slide, .content_disposition = c.disposition});
        // Character 7 of "/files/a" is "a", so each case works in its own folder, `worka` and so
        // on.
        const fs::path work = home / (std::string("work") + c.path[7]);
        // `share` runs in `inner`, one level below the folder that is searched afterwards, so a
        // file placed one step up is found as well.
        fs::create_directories(work / "inner");
        std::string out;
        const std::string command = "cd " + shell_quoted((work / "inner").string()) + " && " + env() +
                                    shell_quoted(LUMENFIELD_CLI) + " share " + shell_quoted(host.url(c.path)) + " 2>" +
                                    shell_quoted((home / "err.txt").string());
        ASSERT_EQ(test::run_command(command, &out), 0) << test::read_bytes(home / "err.txt");
        EXPECT_EQ(fs::path(last_line(out)), fs::path(c.archive)) << c.disposition;
        EXPECT_TRUE(fs::is_regular_file(work / "inner" / c.archive)) << c.disposition;
        // Nothing hidden, nothing outside the current folder.
        for (const auto& entry : fs::recursive_directory_iterator(work)) {
            const std::string name = entry.path().filename().string();
            EXPECT_NE(name.front(), '.') << entry.path();
            // The only directory allowed is `inner` itself, and every file must lie directly in
            // it. The captured stderr is kept in `home`, outside this walk.
            EXPECT_EQ(entry.path().parent_path(), entry.is_directory() ? work : work / "inner") << entry.path();
        }
        // `fetch` shows the name with its control characters escaped.
        std::string err;
        ASSERT_EQ(run({"fetch", host.url(c.path)}, &out, &err), 0) << err;
        EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
        EXPECT_EQ(err.find('\x07'), std::string::npos) << err;
        EXPECT_EQ(err.find(std::string(1, '\0')), std::string::npos);
    }
    // Two steps up from `workb/inner` is `home`, exactly where "../../escape" would have led.
    EXPECT_FALSE(fs::exists(home / "escape-share.zip"));

    // A shared folder's listing prints its names escaped too.
    host.server().Get("/drive/folders/FOLDER", [](const httplib::Request&, httplib::Response& r) {
        r.set_content("<div data-id=\"abcdefghijklmnopqrstuvwxyz\"><strong class=\"DNoYtb\">"
                      "\x1b]0;owned\x07slide.svs</strong></div>",
                      "text/html");
    });
    // Sends the program's Google Drive requests to this host. The JSON is assembled around the
    // port chosen at run time, and the closing space separates it from the program name.
    const std::string drive = "LUMENFIELD_DEV_PROVIDER_HOSTS=" +
                              shell_quoted(R"({"scheme":"http","google_drive_web":"127.0.0.1:)" +
                                           std::to_string(host.port()) + "\"}") + " ";
    std::string out, err;
    ASSERT_EQ(run({"fetch", host.url("/drive/folders/FOLDER")}, &out, &err, drive), 0) << err;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    // The escapes must appear as visible text, backslash included, with the name followed by a
    // tab.
    EXPECT_NE(out.find("\\x1b]0;owned\\x07slide.svs\t"), std::string::npos) << out;
}

}  // namespace lumenfield
