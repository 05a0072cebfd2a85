// Base URL rules, the token helpers and the common request routine of the service API.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fixtures/devserver_account.h"
#include "fixtures/devserver_process.h"
#include "fixtures/test_support.h"
#include "services/account_session.h"
#include "services/app_paths.h"
#include "services/service_api.h"

using namespace lumenfield;
using lumenfield::test::ScopedEnv;
using nlohmann::json;

namespace {

// Each row sets both variables, then checks the development flag, the base URL and a joined
// endpoint URL together, so a rejected address must come out empty in both URL functions.
TEST(ServiceApiBaseUrl, EnvironmentOnlyInDevelopmentRuns) {
    // This build has no built-in service address, so outside a development run there is none.
    ASSERT_EQ(service_api::compiled_base_url(), "");
    // Both checks are preconditions for the table: a compiled-in address or a packaged build would
    // make its expected values meaningless, so the test stops here.
    ASSERT_FALSE(is_packaged_build());
    struct Case {
        const char* dev;
        const char* url;
        const char* expected;
    };
    // Accepted addresses come back without surrounding spaces or trailing slashes but keep their
    // path, so the padded row ending in "/v1/ " yields one ending in "/v1".
    const Case cases[] = {
        {nullptr, "http://127.0.0.1:8080", ""},                // not a development run: ignored
        {"", "http://127.0.0.1:8080", ""},                     // empty LUMENFIELD_DEV is not a development run
        {"1", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"1", "https://api.example.test///", "https://api.example.test"},
        {"1", "  https://api.example.test/v1/ ", "https://api.example.test/v1"},
        {"1", "http://localhost:9000/", "http://localhost:9000"},
        {"1", "", ""},
        {"1", "http://api.example.test", ""},                  // tokens never go out in plain http
        // "This machine" is the parsed host exactly, not a prefix of it.
        {"1", "http://127.attacker.example", ""},
        {"1", "http://127.0.0.1.nip.io:8080", ""},
        {"1", "http://localhost.attacker.example", ""},
        {"1", "http://127.9.8.7:8080", "http://127.9.8.7:8080"},
        {"1", "http://[::1]:8080/", "http://[::1]:8080"},
        {"1", "ftp://127.0.0.1/", ""},
        {"1", "https://user:pw@api.example.test", ""},
        {"1", "https://api.example.test/?x=1", ""},
        {"1", "not a url", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dev ? c.dev : "(unset)") + " " + c.url);
        ScopedEnv dev("LUMENFIELD_DEV", c.dev);
        ScopedEnv url("LUMENFIELD_API_BASE_URL", c.url);
        // The null test must come first, because a null dev cannot be dereferenced. Null and ""
        // both give false.
        EXPECT_EQ(service_api::is_development_run(), c.dev && *c.dev);
        EXPECT_EQ(service_api::get_api_base_url(), c.expected);
        // Without a base the result must be empty, not the bare "/events". A base ending in "/v1"
        // gives "/v1/events".
        std::string expected_events = *c.expected ? std::string(c.expected) + "/events" : "";
        EXPECT_EQ(service_api::api_url("/events"), expected_events);
    }
}

TEST(ServiceApiErrors, ErrorMemberOrFallback) {
    struct Case {
        json answer;
        const char* expected;
    };
    // Only a non-empty string under the "error" key wins. The array row holds the word as an
    // element, not as a key, so it falls back too.
    const Case cases[] = {
        {json{{"error", "Daily limit reached."}}, "Daily limit reached."},
        {json{{"error", ""}}, "HTTP 500"},
        {json{{"error", 42}}, "HTTP 500"},
        {json{{"error", nullptr}}, "HTTP 500"},
        {json::object(), "HTTP 500"},
        {json::array({"error"}), "HTTP 500"},
    };
    for (const auto& c : cases) EXPECT_EQ(service_error_text(c.answer, "HTTP 500"), c.expected) << c.answer.dump();
}

class AccountFiles : public ::testing::Test {
protected:
    // Declared before home_env because members initialise in declaration order and home_env reads
    // home.path().
    test::TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};

    void write_session(const std::string& text) {
        auto path = account_session_path();
        // Checked before writing, so that a path outside the temporary home stops the helper
        // before it can touch a real session file.
        ASSERT_EQ(path, home.path() / ".config" / "Lumenfield" / "account-session.json");
        ASSERT_TRUE(write_file_atomically(path, text, true));
    }
};

TEST_F(AccountFiles, TokenHelpers) {
    // No session file has been written yet, so a missing file must read as signed out rather than
    // fail.
    EXPECT_EQ(get_account_app_token(), "");
    EXPECT_TRUE(get_account_auth_headers().empty());
    struct Case {
        const char* file;
        const char* token;
    };
    const Case cases[] = {
        {R"({"app_token": "  tok-123 \n"})", "tok-123"},
        {R"({"app_token": ""})", ""},
        {R"({"app_token": 7})", ""},
        {R"({"other": "x"})", ""},
        {R"(["app_token"])", ""},
        {"not json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Replaces the previous row's file. A token remembered from the first row would make the
        // second, which expects "", fail.
        write_session(c.file);
        EXPECT_EQ(get_account_app_token(), c.token);
        auto headers = get_account_auth_headers();
        // An empty token must give no headers at all, not a "Bearer " value with nothing after it.
        if (*c.token)
            EXPECT_EQ(headers.get("Authorization"), std::string("Bearer ") + c.token);
        else
            EXPECT_TRUE(headers.empty());
    }
}

TEST_F(AccountFiles, OwnerOnlyFilesAreWrittenWhole) {
    // The test creates neither "deep" nor "folder", so the write has to make the parent
    // directories itself.
    auto path = home.path() / "deep" / "folder" / "state.json";
    ASSERT_TRUE(write_file_atomically(path, "{\"a\": 1}", true));
    EXPECT_EQ(test::read_bytes(path), "{\"a\": 1}");
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Overwrites 8 bytes with 2, so any remainder of the old content would show up in the next
    // comparison.
    ASSERT_TRUE(write_file_atomically(path, "{}", true));
    EXPECT_EQ(test::read_bytes(path), "{}");
    // No temporary files are left next to it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(ServiceRequests, WithoutBaseUrlNothingIsSent) {
    ScopedEnv dev("LUMENFIELD_DEV", nullptr);
    ServiceRequest r;
    r.path = "/me";
    // A missing base URL is reported by an exception, unlike the HTTP error statuses below, which
    // come back as ordinary responses.
    EXPECT_THROW_MSG(send_service_request(r), ServiceApiError, "The Lumenfield service is not available in this build.");
}

TEST_F(AccountFiles, RequestsAgainstTheDevServer) {
    // Started first because the base URL is taken from it. The single poll below expects
    // "completed" at once, with no approval step in between.
    test::DevServerProcess server({"--auto-approve"});
    ScopedEnv dev("LUMENFIELD_DEV", "1");
    // The added slash has to be stripped again before paths such as "/me" are joined on.
    ScopedEnv url("LUMENFIELD_API_BASE_URL", (server.url() + "/").c_str());
    HttpClient client;

    ServiceRequest start;
    start.method = "POST";
    start.path = "/desktop-auth/start";
    start.payload = test::with_sign_in_challenge(
        json{{"machine_id", "m-1"}, {"device_name", "bench"}, {"app_version", "1.5.34"}, {"os", "Linux"}});
    auto started = send_service_request(start, &client);
    // Fatal, since the session id read next is needed for every later sign-in step.
    ASSERT_EQ(started.status, 200);
    std::string session_id = started.body["session_id"];

    ServiceRequest poll;
    poll.path = test::sign_in_poll_path(session_id);
    auto polled = send_service_request(poll, &client);
    ASSERT_EQ(polled.body["status"], "completed");
    // The spaces around the token check trimming end to end: the header built from this file must
    // still be accepted by the server.
    write_session(json{{"app_token", " " + polled.body["app_token"].get<std::string>() + " "}}.dump());

    ServiceRequest me;
    me.path = "/me";
    // The session file already holds a valid token here, so the 401 shows that
    // send_service_request does not attach it by itself. Callers pass the headers explicitly.
    auto anonymous = send_service_request(me, &client);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(service_error_text(anonymous.body, "HTTP 401"), "Sign in is required.");

    me.headers = get_account_auth_headers();
    auto profile = send_service_request(me, &client);
    EXPECT_EQ(profile.status, 200);
    // Ties the token to the right account: the profile must carry the same email as the snapshot
    // delivered with the sign-in.
    EXPECT_EQ(profile.body["account"]["email"], polled.body["snapshot"]["account"]["email"]);

    ServiceRequest missing;
    missing.path = "/no/such/endpoint";
    auto not_found = send_service_request(missing, &client);
    EXPECT_EQ(not_found.status, 404);
    // Even for an unknown path the caller gets a JSON object, so the body can go straight to
    // service_error_text.
    EXPECT_TRUE(not_found.body.is_object());
}

}  // namespace
