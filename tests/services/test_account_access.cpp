// The account client against the dev service and a misbehaving stand-in: sign-in, where the
// token is kept, sign-out, the request routine and the eight annotation and selection calls.
//
// Runs twice: as is (no credential store answers: the token goes to the owner-only file), and
// inside a private D-Bus session with gnome-keyring-daemon (fixtures/with_secret_service.sh),
// where the token must be in the Secret Service and in no file.
#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "fixtures/account_fixture.h"
#include "fixtures/test_support.h"
#include "services/account_access.h"
#include "services/account_session.h"
#include "services/credential_store.h"

using namespace lumenfield;
using lumenfield::test::ScopedEnv;
using lumenfield::test::SignedInAccount;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Every file below `dir` that holds `secret`, with its permission bits.
std::vector<std::pair<fs::path, unsigned>> files_holding(const fs::path& dir, const std::string& secret) {
    std::vector<std::pair<fs::path, unsigned>> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        if (test::read_bytes(entry.path()).find(secret) == std::string::npos) continue;
        struct stat st{};
        stat(entry.path().c_str(), &st);
        found.emplace_back(entry.path(), st.st_mode & 0777);
    }
    return found;
}

json session_file(const SignedInAccount& account) {
    return account_session::read_file(account.manager().session_path());
}

// The token is kept where this run's environment says: the Secret Service when one runs, else
// the session file, readable by its owner only. Never anywhere else, never readable by others.
void expect_token_kept_safely(const SignedInAccount& account, const std::string& token) {
    ASSERT_FALSE(token.empty());
    auto holders = files_holding(account.home().path(), token);
    if (test::expect_secret_service()) {
        EXPECT_TRUE(holders.empty()) << holders.front().first;
        EXPECT_EQ(session_file(account).value(account_session::TOKEN_IN_STORE_KEY, false), true);
        EXPECT_TRUE(system_credential_store().read(account_session::credential_name(account.manager().session_path())) ==
                    token);
    } else {
        ASSERT_EQ(holders.size(), 1u);
        EXPECT_EQ(holders[0].first, account.manager().session_path());
        EXPECT_EQ(holders[0].second, 0600u);
    }
}

int status_of_me(const std::string& base_url, const std::string& token) {
    HttpClient client;
    auto request = HttpRequest::make("GET", base_url + "/me");
    request.headers.set("Authorization", "Bearer " + token);
    return client.send(request).status;
}

TEST(AccountAccess, SignInKeepsTheTokenSafeAndSignOutRevokesIt) {
    testing::internal::CaptureStderr();
    SignedInAccount account;
    auto& manager = account.manager();
    const std::string token = get_account_app_token();
    expect_token_kept_safely(account, token);
    // Compared without printing: a token never reaches test output.
    EXPECT_TRUE(get_account_auth_headers().get("Authorization") == "Bearer " + token);

    auto snapshot = manager.get_cached_portal_snapshot();
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_NE((*snapshot)["account"]["email"].get<std::string>().find("@lumenfield.test"), std::string::npos);
    auto file = session_file(account);
    EXPECT_FALSE(file.contains("desktop_auth_url"));
    EXPECT_EQ(file["portal_snapshot"], *snapshot);
    EXPECT_TRUE(file["portal_last_validated_at"].is_string());

    // A second manager (the next start of the program) finds the same sign-in.
    AccountAccessManager again({"0", ""});
    EXPECT_TRUE(again.is_signed_in());
    EXPECT_EQ(again.refresh_account_profile()["account"]["email"], (*snapshot)["account"]["email"]);

    EXPECT_TRUE(manager.sign_out());
    EXPECT_FALSE(manager.is_signed_in());
    EXPECT_TRUE(get_account_app_token().empty());
    EXPECT_TRUE(files_holding(account.home().path(), token).empty());
    EXPECT_FALSE(session_file(account).contains(account_session::TOKEN_IN_STORE_KEY));
    if (test::expect_secret_service()) {
        EXPECT_EQ(system_credential_store().read(account_session::credential_name(manager.session_path())), "");
    }
    finish_account_revokes(Milliseconds(5000));
    EXPECT_EQ(status_of_me(account.base_url(), token), 401);

    // Signing in again is said on standard error once per run at most, and the token never is.
    const std::string second = account.sign_in();
    manager.sign_out();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(token), std::string::npos);
    EXPECT_EQ(err.find(second), std::string::npos);
    std::size_t said = 0;
    for (auto at = err.find("No credential store answered"); at != std::string::npos;
         at = err.find("No credential store answered", at + 1))
        ++said;
    EXPECT_EQ(said, test::expect_secret_service() ? 0u : 1u) << err;
}

TEST(AccountAccess, AnnotationAndSelectionCalls) {
    SignedInAccount account;
    auto& m = account.manager();
    const std::string key = "sha256:ab/cd ef", legacy = "legacy/key";

    auto created = m.create_annotation({{"image_key", key}, {"t_index", 0}, {"z_index", 1}, {"c_index", 2},
                                        {"x_px", 10.5}, {"y_px", 20.0}, {"note_text", "first"}, {"label", "1"}});
    json annotation = created.contains("annotation") ? created["annotation"] : created;
    const std::string id = annotation["id"];
    auto listed = m.list_annotations(key, 0, 1, 2, legacy);
    ASSERT_EQ(listed["items"].size(), 1u);
    EXPECT_EQ(listed["items"][0]["note_text"], "first");
    EXPECT_TRUE(listed["limit_per_slide"].is_number_integer());
    EXPECT_TRUE(m.list_annotations(key, 0, 0, 2)["items"].empty());  // another plane
    m.update_annotation(id, {{"note_text", "changed"}});
    EXPECT_EQ(m.list_annotations(key, 0, 1, 2)["items"][0]["note_text"], "changed");
    m.delete_annotation(id);
    EXPECT_TRUE(m.list_annotations(key, 0, 1, 2)["items"].empty());

    auto selection = m.create_selection({{"image_key", key}, {"t_index", 0}, {"z_index", 0}, {"c_index", 0},
                                         {"shape", "rectangle"}, {"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}});
    const std::string sid = selection["selection"]["id"];
    EXPECT_EQ(m.list_selections(key)["items"].size(), 1u);
    m.update_selection(sid, {{"name", "renamed"}});
    m.delete_selection(sid);
    EXPECT_TRUE(m.list_selections(key)["items"].empty());
}

TEST(AccountAccess, SignedOutCallsSendNothing) {
    test::isolate_from_user_keyring();
    test::TempDir home;
    ScopedEnv home_env("HOME", home.path().c_str());
    ScopedEnv dev("LUMENFIELD_DEV", "1");
    // Nothing listens here: a request that went out would fail with a connection error instead.
    ScopedEnv url("LUMENFIELD_API_BASE_URL", "http://127.0.0.1:9");
    AccountAccessManager m({"0", ""});
    EXPECT_FALSE(m.is_signed_in());
    EXPECT_FALSE(m.get_cached_portal_snapshot().has_value());
    EXPECT_TRUE(get_account_auth_headers().empty());
    const std::vector<std::function<void()>> calls = {
        [&] { m.list_annotations("k"); },
        [&] { m.create_annotation(json::object()); },
        [&] { m.update_annotation("a1", json::object()); },
        [&] { m.delete_annotation("a1"); },
        [&] { m.list_selections("k"); },
        [&] { m.create_selection(json::object()); },
        [&] { m.update_selection("s1", json::object()); },
        [&] { m.delete_selection("s1"); },
        [&] { m.refresh_account_profile(); },
    };
    for (const auto& call : calls) EXPECT_THROW_MSG(call(), ServiceApiError, "Sign in is required.");
    EXPECT_THROW_MSG(m.poll_desktop_sign_in(), ServiceApiError, "No desktop authorization session is active.");
    EXPECT_TRUE(m.sign_out());  // nothing to end, nothing to fail
}

TEST(AccountAccess, IdsThatCouldChangeTheEndpointAreRefused) {
    SignedInAccount account;
    auto& m = account.manager();
    const std::string long_id(129, 'a');
    for (const std::string& id : {std::string("../session"), std::string(""), long_id, std::string("a/b"),
                                  std::string("a b"), std::string("a?x=1"), std::string("%2e%2e"),
                                  std::string("caf\xc3\xa9")}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(is_valid_record_id(id));
        EXPECT_THROW(m.delete_annotation(id), ServiceApiError);
        EXPECT_THROW(m.update_selection(id, json::object()), ServiceApiError);
    }
    // The session survived: "../session" did not become a revoke.
    EXPECT_TRUE(m.is_signed_in());
    EXPECT_EQ(status_of_me(account.base_url(), get_account_app_token()), 200);
    EXPECT_TRUE(is_valid_record_id(std::string(128, 'Z')));
    EXPECT_TRUE(is_valid_record_id("a-b_C9"));
    EXPECT_EQ(encode_query_value("sha256:a/b c&d=é"), "sha256%3Aa/b%20c%26d%3D%C3%A9");
}

TEST(AccountAccess, ExpiredSessionSignsOutBeforeTheError) {
    SignedInAccount account;
    auto& m = account.manager();
    const std::string token = get_account_app_token();
    {
        // The session ends elsewhere (another device signed it out).
        HttpClient client;
        auto revoke = HttpRequest::make("DELETE", account.base_url() + "/me/session");
        revoke.headers.set("Authorization", "Bearer " + token);
        ASSERT_EQ(client.send(revoke).status, 200);
    }
    EXPECT_THROW_MSG(m.list_selections("k"), ServiceApiError,
                     "Your Lumenfield session is no longer valid. Please sign in again.");
    EXPECT_FALSE(m.is_signed_in());
    EXPECT_TRUE(get_account_app_token().empty());
    EXPECT_FALSE(session_file(account).contains("portal_snapshot"));
    EXPECT_TRUE(files_holding(account.home().path(), token).empty());
    EXPECT_THROW_MSG(m.list_selections("k"), ServiceApiError, "Sign in is required.");
}

TEST(AccountAccess, PendingSignInSurvivesARestartAndEndsOnDenial) {
    SignedInAccount account({}, /*sign_in=*/false);
    // Without --auto-approve nobody approves, so the sign-in stays pending.
    test::DevServerProcess manual;
    ScopedEnv url("LUMENFIELD_API_BASE_URL", manual.url().c_str());
    AccountAccessManager m({"0", "https://www.example.test/signin.html"});
    auto started = m.start_desktop_sign_in();
    EXPECT_EQ(m.get_pending_desktop_auth_url(), started["auth_url"]);
    EXPECT_EQ(m.sign_in_address_to_open(started), started["auth_url"]);
    EXPECT_EQ(m.poll_desktop_sign_in()["status"], "pending");

    AccountAccessManager restarted({"0", ""});
    EXPECT_EQ(restarted.get_pending_desktop_auth_url(), started["auth_url"]);
    EXPECT_EQ(session_file(account)["desktop_auth_status"], "pending");

    // Deny it on the page the program opened.
    ASSERT_EQ(test::answer_sign_in_page(started["auth_url"], "deny"), 200);

    auto answer = restarted.poll_desktop_sign_in();
    EXPECT_EQ(answer["status"], "denied");
    EXPECT_FALSE(answer.value("reason", "").empty());
    EXPECT_EQ(restarted.get_pending_desktop_auth_url(), "");
    EXPECT_FALSE(restarted.is_signed_in());
    EXPECT_FALSE(session_file(account).contains("desktop_auth_session_id"));
}

// Another local program that learns the session id (it is in the address the browser opens)
// cannot collect the token: polling also takes the verifier only this program holds.
TEST(AccountAccess, AnotherProgramPollingTheSignInIsRefused) {
    SignedInAccount account({}, /*sign_in=*/false);
    test::DevServerProcess manual;
    ScopedEnv url("LUMENFIELD_API_BASE_URL", manual.url().c_str());
    AccountAccessManager m({"0", "https://www.example.test/signin.html"});
    auto started = m.start_desktop_sign_in();
    const std::string session_id = started["session_id"];
    ASSERT_EQ(test::answer_sign_in_page(started["auth_url"], "approve", "jane@lab.example"), 200);

    HttpClient outsider;
    for (const std::string query : {"", "&code_verifier=", "&code_verifier=guess"}) {
        auto poll = HttpRequest::make("GET", manual.url() + "/desktop-auth/session?session_id=" + session_id + query);
        const auto answer = outsider.send(poll);
        EXPECT_EQ(answer.status, 403) << query;
        EXPECT_FALSE(answer.json_object().contains("app_token")) << query;
    }
    // The verifier never goes to the browser's address.
    const std::string verifier = session_file(account).value("desktop_auth_verifier", "");
    ASSERT_EQ(verifier.size(), 64u);
    EXPECT_EQ(started["auth_url"].get<std::string>().find(verifier), std::string::npos);
    EXPECT_EQ(m.poll_desktop_sign_in()["status"], "completed");
    EXPECT_TRUE(m.is_signed_in());
    EXPECT_FALSE(session_file(account).contains("desktop_auth_verifier"));
}

// A stand-in service whose answers the test chooses.
class StandInService : public ::testing::Test {
protected:
    void SetUp() override {
        test::isolate_from_user_keyring();
        server.Post("/desktop-auth/start", [this](const httplib::Request&, httplib::Response& r) {
            r.set_content(start_answer.dump(), "application/json");
        });
        server.Get("/desktop-auth/session", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(R"({"status": "completed", "expires_at": "later"})", "application/json");
        });
        server.Get("/me/annotations", [](const httplib::Request& q, httplib::Response& r) {
            int status = std::stoi(q.get_param_value("image_key"));
            r.status = status;
            if (status >= 300 && status < 400) r.set_header("Location", "/elsewhere");
            if (status == 404) r.set_content("<html>not here</html>", "text/html");
            else if (status != 304) r.set_content("{}", "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        thread = std::thread([this] { server.listen_after_bind(); });
        // stop() before the listener runs would leave it waiting in accept for good.
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        base = "http://127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override {
        server.stop();
        thread.join();
    }

    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string base;
    json start_answer = {{"session_id", "s-1"}, {"auth_url", "https://auth.example.test/x"}, {"expires_at", "e"}};
    test::TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv dev{"LUMENFIELD_DEV", "1"};
};

TEST_F(StandInService, CompletedWithoutTokenStaysPending) {
    ScopedEnv url("LUMENFIELD_API_BASE_URL", base.c_str());
    AccountAccessManager m({"0", "https://www.example.test/signin.html"});
    m.start_desktop_sign_in();
    EXPECT_EQ(m.poll_desktop_sign_in()["status"], "completed");
    EXPECT_FALSE(m.is_signed_in());
    EXPECT_EQ(m.get_pending_desktop_auth_url(), "https://auth.example.test/x");
}

TEST_F(StandInService, OnlyWebAddressesAreOpened) {
    ScopedEnv url("LUMENFIELD_API_BASE_URL", base.c_str());
    const std::string page = "https://www.example.test/signin.html";
    AccountAccessManager m({"0", page});
    struct Case {
        json answer;
        std::string opened;
    };
    const std::vector<Case> cases = {
        {json{{"auth_url", "https://auth.example.test/a?b=1"}}, "https://auth.example.test/a?b=1"},
        {json{{"auth_url", base + "/page"}}, base + "/page"},  // this machine, in a development run
        {json::object(), page},
        {json{{"auth_url", ""}}, page},
        {json{{"auth_url", 5}}, page},
        {json{{"auth_url", "http://auth.example.test/a"}}, page},
        {json{{"auth_url", "file:///etc/passwd"}}, page},
        {json{{"auth_url", "javascript:alert(1)"}}, page},
        {json{{"auth_url", "smb://host/share"}}, page},
        {json{{"auth_url", "https://auth.example.test/a b"}}, page},
    };
    for (const auto& c : cases) EXPECT_EQ(m.sign_in_address_to_open(c.answer), c.opened) << c.answer.dump();
    {
        ScopedEnv not_dev("LUMENFIELD_DEV", nullptr);
        EXPECT_EQ(m.sign_in_address_to_open(json{{"auth_url", base + "/page"}}), page);
    }
    // A start answer without an address sends the user to the sign-in page, and that is pending.
    start_answer.erase("auth_url");
    auto started = m.start_desktop_sign_in();
    EXPECT_EQ(m.sign_in_address_to_open(started), page);
    EXPECT_EQ(m.get_pending_desktop_auth_url(), page);
}

TEST_F(StandInService, StatusesOutsideSuccessFail) {
    ScopedEnv url("LUMENFIELD_API_BASE_URL", base.c_str());
    // Signed in by a token written in the file, as a headless machine keeps it.
    ASSERT_TRUE(account_session::write_file(account_session_path(), json{{"app_token", "  tok-1 "}}));
    AccountAccessManager m({"0", ""});
    ASSERT_TRUE(m.is_signed_in());
    EXPECT_EQ(get_account_auth_headers().get("Authorization"), "Bearer tok-1");
    for (int status : {301, 302, 303, 307, 308, 304, 404, 500}) {
        SCOPED_TRACE(status);
        EXPECT_THROW_MSG(m.list_annotations(std::to_string(status)), ServiceApiError,
                         "HTTP " + std::to_string(status));
    }
    EXPECT_EQ(m.list_annotations("200"), json::object());
    EXPECT_TRUE(m.is_signed_in());
}

TEST_F(StandInService, SignOutOfflineEndsTheSessionAtOnce) {
    ScopedEnv url("LUMENFIELD_API_BASE_URL", "http://127.0.0.1:9");
    ASSERT_TRUE(account_session::write_file(account_session_path(),
                                            json{{"app_token", "tok-2"}, {"kept_by_newer_version", {1, 2}}}));
    AccountAccessManager m({"0", ""});
    EXPECT_TRUE(m.sign_out());
    EXPECT_FALSE(m.is_signed_in());
    EXPECT_TRUE(get_account_app_token().empty());
    auto file = account_session::read_file(account_session_path());
    EXPECT_FALSE(file.contains("app_token"));
    EXPECT_EQ(file["kept_by_newer_version"], json({1, 2}));
    finish_account_revokes(Milliseconds(0));  // the revoke still trying is cancelled and joined
}

TEST_F(StandInService, SignOutThatCannotRemoveTheTokenWithholdsIt) {
    ScopedEnv url("LUMENFIELD_API_BASE_URL", "http://127.0.0.1:9");
    const fs::path path = account_session_path();
    ASSERT_TRUE(account_session::write_file(path, json{{"app_token", "tok-3"}}));
    AccountAccessManager m({"0", ""});
    ASSERT_TRUE(m.is_signed_in());
    // The session file can be neither rewritten nor deleted: a folder with something in it
    // stands in its place (permissions would not stop a test run as root).
    fs::path moved = path;
    moved += ".kept";
    fs::rename(path, moved);
    fs::create_directory(path);
    test::write_bytes(path / "x", "x");
    EXPECT_FALSE(m.sign_out());
    EXPECT_FALSE(m.is_signed_in());
    // Even with the token back in the file, nothing sends it for the rest of the run.
    fs::remove_all(path);
    fs::rename(moved, path);
    EXPECT_TRUE(get_account_app_token().empty());
    EXPECT_TRUE(get_account_auth_headers().empty());
    m.reload();
    EXPECT_FALSE(m.is_signed_in());
    EXPECT_THROW_MSG(m.list_annotations("200"), ServiceApiError, "Sign in is required.");
    finish_account_revokes(Milliseconds(0));
    account_session::withhold_token_for_this_run(false);
}

TEST(AccountSessionFile, MalformedFilesCountAsSignedOut) {
    test::isolate_from_user_keyring();
    test::TempDir home;
    ScopedEnv home_env("HOME", home.path().c_str());
    fs::create_directories(home.path() / ".config" / "Lumenfield");
    for (const char* text : {"", "not json", "[1]", "{\"app_token\": 3}", "{\"app_token_in_credential_store\": true}"}) {
        SCOPED_TRACE(text);
        test::write_bytes(home.path() / ".config" / "Lumenfield" / "account-session.json", text);
        AccountAccessManager m({"0", ""});
        EXPECT_FALSE(m.is_signed_in());
        EXPECT_EQ(m.get_pending_desktop_auth_url(), "");
        EXPECT_TRUE(get_account_app_token().empty());
    }
}

}  // namespace
