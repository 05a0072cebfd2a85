// `lumenfield-cli account` against the development service: login, status, logout, and Ctrl-C
// while a sign-in waits for the browser.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

// POSIX leaves this declaration to the program. It is handed to posix_spawn below so that the
// child gets this process's environment.
extern char** environ;

#include "fixtures/devserver_process.h"
#include "fixtures/test_support.h"

#include <nlohmann/json.hpp>

namespace lumenfield {
namespace {

using test::ScopedEnv;

// The order of the members matters: home must exist before home_env takes its path.
class AccountCli : public ::testing::Test {
protected:
    test::TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv dev{"LUMENFIELD_DEV", "1"};
    // No Secret Service answers here, so the token goes to the owner-only file.
    ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumenfield-test-bus"};
    ScopedEnv display{"DISPLAY", nullptr};

    // Runs one account action through the shell and returns its standard output. Standard input is
    // /dev/null, so a prompt would meet end of file instead of blocking the test. Standard error
    // goes to a file that each call overwrites.
    std::string cli(const std::string& args, int* status, std::string* error = nullptr) {
        const auto err = home.path() / "stderr.txt";
        std::string out;
        *status = test::run_command(std::string("'") + LUMENFIELD_CLI + "' account " + args + " 2>" +
                                        test::shell_quoted(err.string()) + " </dev/null",
                                    &out);
        if (error) *error = test::read_bytes(err);
        return out;
    }
    std::filesystem::path session_file() const { return home.path() / ".config" / "Lumenfield" / "account-session.json"; }
};

// The steps build on each other: each one starts from the session that the step before left in the
// temporary home.
TEST_F(AccountCli, LoginStatusLogout) {
    test::DevServerProcess server({"--auto-approve"});
    ScopedEnv url("LUMENFIELD_API_BASE_URL", server.url().c_str());
    int status = -1;
    std::string error;
    EXPECT_EQ(cli("status", &status), "Not signed in.\n");
    EXPECT_EQ(status, 1);

    std::string out = cli("login --no-browser", &status, &error);
    EXPECT_EQ(status, 0) << out << error;
    EXPECT_NE(out.find(server.url() + "/desktop-auth/page?session_id="), std::string::npos) << out;
    EXPECT_NE(out.find("Signed in as dev-"), std::string::npos) << out;
    EXPECT_NE(error.find("No credential store answered"), std::string::npos) << error;
    struct stat st{};
    ASSERT_EQ(stat(session_file().c_str(), &st), 0);
    // The mask drops the file-type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string token = nlohmann::json::parse(test::read_bytes(session_file())).value("app_token", "");
    // Needed by the searches below: an empty token would be found at position 0 of every text.
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(out.find(token), std::string::npos);
    EXPECT_EQ(error.find(token), std::string::npos);

    out = cli("status", &status);
    EXPECT_EQ(status, 0);
    // rfind with position 0 matches only at the start, so this line must come first, whereas login
    // prints the sign-in address as well.
    EXPECT_EQ(out.rfind("Signed in as dev-", 0), 0u) << out;
    EXPECT_NE(out.find("\nName: "), std::string::npos) << out;

    EXPECT_EQ(cli("logout", &status), "Signed out.\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test::read_bytes(session_file()).find(token), std::string::npos);
    EXPECT_EQ(cli("status", &status), "Not signed in.\n");
    EXPECT_EQ(status, 1);
    // The revoke reached the service before the program ended: put the old token back and the
    // service refuses it (status then signs out again).
    test::write_bytes(session_file(), nlohmann::json{{"app_token", token}}.dump());
    out = cli("status", &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "Not signed in: Your Lumenfield session is no longer valid. Please sign in again.\n");
    // The service's refusal must also remove the token that was put back into the file.
    EXPECT_EQ(test::read_bytes(session_file()).find(token), std::string::npos);

    cli("frobnicate", &status, &error);
    // Status 2 marks a usage error; being signed out gives 1.
    EXPECT_EQ(status, 2);
    EXPECT_NE(error.find("unknown account action 'frobnicate'"), std::string::npos) << error;
}

// Spawned directly instead of through cli(), which returns only after the program has ended and
// gives no process id to signal.
TEST_F(AccountCli, CtrlCCancelsAWaitingSignIn) {
    test::DevServerProcess server;  // nobody approves
    ScopedEnv url("LUMENFIELD_API_BASE_URL", server.url().c_str());
    const auto out_path = home.path() / "out.txt";
    // posix_spawn takes an array of non-const char pointers, so the words live in strings that
    // provide writable storage and outlast the call.
    std::string program = LUMENFIELD_CLI, account = "account", login = "login", no_browser = "--no-browser";
    char* argv[] = {program.data(), account.data(), login.data(), no_browser.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (home.path() / "err.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Waits for the program's own "Waiting" text so that the signal lands during the sign-in.
    // After 30 s the loop gives up and the signal is sent anyway.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (test::read_bytes(out_path).find("Waiting") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(pid, SIGINT);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // False if the signal itself killed the process, so the program has to catch SIGINT and exit
    // by itself. Its status follows the shell convention: 128 + 2 for SIGINT = 130.
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 130);
    EXPECT_NE(test::read_bytes(home.path() / "err.txt").find("Sign-in cancelled."), std::string::npos);
    // Nothing half-done: still signed out, the session file whole.
    int status = 0;
    EXPECT_EQ(cli("status", &status), "Not signed in.\n");
    // parse throws on truncated JSON, so this line also fails the test when the file was left
    // half-written.
    EXPECT_FALSE(nlohmann::json::parse(test::read_bytes(session_file())).contains("app_token"));
}

}  // namespace
}  // namespace lumenfield
