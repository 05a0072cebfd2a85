// `lumenfield-cli support` against the development service: the same rules, body and errors as
// the window's support panel.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "fixtures/devserver_process.h"
#include "fixtures/test_support.h"

namespace lumenfield {
namespace {

using test::ScopedEnv;
using nlohmann::json;

// Runs the command-line program as a child process and checks its exit status, the JSON on its
// standard output and the last line of its standard error. The fixture sets up a temporary HOME
// and development mode, and cli() does the running and collecting. A test has to set
// LUMENFIELD_API_BASE_URL before it calls cli(). The first test points it at a development server
// and reads the stored requests back over HTTP; the second points it at an in-process server that
// answers 429, then at the same port once that server has stopped.
class SupportCli : public ::testing::Test {
protected:
    // Must stay above home_env: members are initialised in declaration order, and home_env reads
    // home.path().
    test::TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv dev{"LUMENFIELD_DEV", "1"};

    // args goes into the shell command as it stands, so callers quote names, questions and paths
    // themselves. Standard error goes to a file, which keeps the returned text free of messages
    // and parseable as JSON.
    std::string cli(const std::string& args, int* status, std::string* error = nullptr) {
        const auto err = home.path() / "stderr.txt";
        std::string out;
        *status = test::run_command(std::string("'") + LUMENFIELD_CLI + "' " + args + " 2>" +
                                        test::shell_quoted(err.string()) + " </dev/null",
                                    &out);
        if (error) {
            // Trailing newlines go first, so that rfind meets the break before the last line.
            // Without a break, npos + 1 wraps to 0 and the whole text is kept.
            std::string text = test::read_bytes(err);
            while (!text.empty() && text.back() == '\n') text.pop_back();
            *error = text.substr(text.rfind('\n') + 1);
        }
        return out;
    }
};

TEST_F(SupportCli, SendsWithTheSlideDetailsAndRefusesBadInput) {
    test::DevServerProcess server;
    ScopedEnv url("LUMENFIELD_API_BASE_URL", server.url().c_str());
    test::run_python("import numpy, tifffile\n"
                     "tifffile.imwrite(r'" + (home.path() / "stack.tif").string() +
                     "', numpy.ones((4, 2, 32, 48), numpy.uint16), imagej=True, metadata={'axes': 'ZCYX'})\n");
    int status = 0;
    std::string error;
    const std::string out = cli("support --name ' Zoe\xCC\x88  Smith ' --email ZOE@Example.org --question "
                                "'Why does my stack open slowly?' " +
                                    test::shell_quoted((home.path() / "stack.tif").string()) + " --z 2 --c 1",
                                &status, &error);
    ASSERT_EQ(status, 0) << error;
    EXPECT_EQ(json::parse(out)["response_time_hours"], 24);
    EXPECT_EQ(error, "Question sent. We will reply by email within 24 hours.");

    httplib::Client client(server.url());
    const json items = json::parse(client.Get("/dev/support-requests")->body)["items"];
    // An assertion that stops the test, because items[0] on an empty const array would be
    // undefined behaviour.
    ASSERT_EQ(items.size(), 1u);
    const json body = items[0]["body"];
    // The name went in with outer spaces, a double space and an e followed by a combining
    // diaeresis; it arrives trimmed, single-spaced and with the one composed letter.
    EXPECT_EQ(body["name"], "Zo\xC3\xAB Smith");
    EXPECT_EQ(body["email"], "zoe@example.org");
    EXPECT_EQ(body["slide_context"]["display_name"], "stack.tif");
    EXPECT_EQ(body["slide_context"]["source_kind"], "local");
    // The options count from 0 and the request from 1: --z 2 becomes 3 and --c 1 becomes 2.
    EXPECT_EQ(body["slide_context"]["current_view"]["z_index"], 3);
    EXPECT_EQ(body["slide_context"]["current_view"]["channel_index"], 2);
    EXPECT_EQ(body["slide_context"]["dimensions"]["z_slices"], 4);

    // Refused input: one line, exit 1, nothing sent and no file read.
    cli("support --name R2D2 --email a@b.cd --question 'How do I open this slide?' /no/such.tif", &status, &error);
    EXPECT_EQ(status, 1);
    // The path on that command line does not exist, yet the complaint is about the name, so the
    // fields are checked before the file is opened.
    EXPECT_EQ(error, "Error: Use letters for your name and keep symbols to a minimum.");
    cli("support --name Ada --email a@b.c --question 'How do I open this slide?'", &status, &error);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(error, "Error: Enter a valid email address for the reply.");
    // Still the one request from the first call.
    EXPECT_EQ(json::parse(client.Get("/dev/support-requests")->body)["items"].size(), 1u);
}

TEST_F(SupportCli, RateLimitedAndUnreachable) {
    httplib::Server server;
    server.Post("/support-request", [](const httplib::Request&, httplib::Response& r) {
        r.status = 429;
        r.set_content("{}", "application/json");
    });
    // Binding before the thread starts makes the port known here and lets the system pick a free
    // one.
    const int port = server.bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until stop(), hence a thread of its own. The checks before join()
    // are EXPECTs: an ASSERT that returned early would destroy a joinable std::thread, which
    // terminates the program.
    std::thread thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int status = 0;
    std::string error;
    {
        ScopedEnv url("LUMENFIELD_API_BASE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str());
        cli("support --name Ada --email ada@example.org --question 'How do I open this slide?'", &status, &error);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(error, "Error: Support is temporarily rate-limited. Please try again a bit later.");
    }
    // After stop() and join() nothing listens on the port any more, so the same address now gives
    // a failed connection instead of a 429.
    server.stop();
    thread.join();
    ScopedEnv url("LUMENFIELD_API_BASE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str());
    cli("support --name Ada --email ada@example.org --question 'How do I open this slide?'", &status, &error);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(error,
              "Error: Could not reach Lumenfield support right now. Please check your connection and try again.");
}

}  // namespace
}  // namespace lumenfield
