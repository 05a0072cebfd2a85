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
#include "fixtures/svs_fixtures.h"
#include "fixtures/test_support.h"

extern char** environ;

namespace lumenfield {
namespace {

namespace fs = std::filesystem;
using test::shell_quoted;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + i / 97) & 0xff);
    return s;
}

class FetchCommand : public ::testing::Test {
protected:
    std::string env() const {
        return "HOME=" + shell_quoted(home.path().string()) + " LUMENFIELD_DEV=1 LUMENFIELD_DEV_ALLOW_LOOPBACK=1 ";
    }
    // Exit status; stdout into `out`, stderr into `err`.
    int run(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr,
            const std::string& extra_env = "") {
        std::string command = env() + extra_env + shell_quoted(LUMENFIELD_CLI);
        for (const auto& a : args) command += " " + shell_quoted(a);
        const fs::path err_file = home / "stderr.txt";
        const int status = test::run_command(command + " 2>" + shell_quoted(err_file.string()), out);
        if (err) *err = test::read_bytes(err_file);
        return status;
    }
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
    EXPECT_EQ(cached.parent_path().parent_path(), cache_root());
    EXPECT_EQ(cached.filename(), "payload.tif");
    EXPECT_EQ(test::read_bytes(cached), blob);
    ASSERT_EQ(run({"fetch", host.url("/files/slide.tif")}, &out, &err), 0) << err;
    EXPECT_EQ(fs::path(last_line(out)), cached);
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
    EXPECT_EQ(host.requests().size(), 0u);
}

TEST_F(FetchCommand, CtrlCKeepsThePartialForTheNextAttempt) {
    const std::string blob = pattern_bytes(400000);
    std::atomic<bool> stalled{false};
    host.put("/files/big.svs", {.body = blob, .stall_after = 120000, .set_when_stalled = &stalled});
    const std::string cli = LUMENFIELD_CLI, url = host.url("/files/big.svs"), home_env = "HOME=" + home.path().string();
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
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);

    fs::path partial;
    for (const auto& entry : fs::recursive_directory_iterator(cache_root()))
        if (entry.path().filename() == "download.part") partial = entry.path();
    ASSERT_FALSE(partial.empty());
    const auto kept = fs::file_size(partial);
    EXPECT_GT(kept, 0u);

    host.file("/files/big.svs").stall_after = SIZE_MAX;
    host.clear_log();
    std::string out, err;
    ASSERT_EQ(run({"fetch", url}, &out, &err), 0) << err;
    EXPECT_EQ(test::read_bytes(last_line(out)), blob);
    for (const auto& r : host.requests()) {
        if (r.method == "GET") {
            EXPECT_EQ(r.range, "bytes=" + std::to_string(kept) + "-");
        }
    }
}

TEST_F(FetchCommand, LinksInPlaceOfFilesAndShare) {
    if (!test::have_svs_tools()) LUMENFIELD_MISSING_PEER("tiffcp or python3-openslide missing");
    const auto sample = test::jpeg_svs_fixture(true) / "slide.svs";
    host.put("/files/CMU-1-Small-Region.svs", {.body = test::read_bytes(sample)});
    const std::string url = host.url("/files/CMU-1-Small-Region.svs");
    std::string out, err;
    ASSERT_EQ(run({"info", url}, &out, &err), 0) << err;
    EXPECT_NE(out.find("\"loader\": \"SvsLoader\""), std::string::npos);

    const fs::path package = home / "out" / "pkg.zip";
    ASSERT_EQ(run({"share", url, "-o", package.string()}, &out, &err), 0) << err;
    EXPECT_EQ(fs::path(last_line(out)), package);
    const std::string bytes = test::read_bytes(package);
    EXPECT_EQ(bytes.substr(0, 2), "PK");
    EXPECT_EQ(bytes.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(bytes.find(home.path().string()), std::string::npos);
    EXPECT_NE(bytes.find("CMU-1-Small-Region/preview.jpg"), std::string::npos);
}

}  // namespace lumenfield
