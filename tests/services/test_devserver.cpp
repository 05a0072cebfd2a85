// lumenfield-devserver: sign-in, bearer checks, per-account records and the other endpoints.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "fixtures/devserver_account.h"
#include "fixtures/devserver_process.h"
#include "fixtures/test_support.h"
#include "services/http_client.h"

using namespace lumenfield;
using nlohmann::json;

namespace {

int port_of(const std::string& base_url) { return std::stoi(base_url.substr(base_url.rfind(':') + 1)); }

// Writes `request` as raw bytes (so the framing is the test's own), optionally ends the sending
// side, and returns the status code of the answer (0 when there is none).
int raw_status(const std::string& base_url, const std::string& request, bool end_sending = false) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_of(base_url)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds each blocking send and receive to 20 seconds, so a server that keeps silent makes the
    // call return 0 instead of hanging the test run.
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return 0;
    }
    for (std::size_t sent = 0; sent < request.size();) {
        // One send may take only part of a large request, hence the loop and the offset.
        // MSG_NOSIGNAL matters because the server may close early: without it, writing to the
        // closed connection would raise SIGPIPE and end the test process.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer and close before reading everything
        sent += static_cast<std::size_t>(n);
    }
    // Closes the sending direction alone. The server sees the end of the input, while an answer
    // can still be received on the same socket.
    if (end_sending) shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    // Reads until the status line is complete, since it may arrive in pieces; the rest of the
    // answer is not needed.
    for (ssize_t n; answer.find("\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        answer.append(buf, static_cast<std::size_t>(n));
    close(fd);
    // In "HTTP/1.1 413 ..." the version and the space take 9 characters, so the code is at offsets
    // 9 to 11 and a usable answer has at least 12 characters.
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

// GoogleTest builds a new fixture object for each test, so each one gets its own server process
// and its sign-ins and records do not meet those of another test. Tests that need different flags
// start a further server of their own.
class DevServerTest : public ::testing::Test {
protected:
    // Automatic approval lets sign_in finish without a browser page. The limit of 3 is relied on
    // by the tests that read limit_per_slide and that fill a plane, so change them together.
    test::DevServerProcess server{{"--auto-approve", "--limit-per-slide", "3"}};
    HttpClient client;

    // Sends one request to the fixture's server. An empty token leaves the Authorization header
    // out altogether, and no payload means no body, which is how the tests act as a client that
    // has not signed in.
    HttpResponse call(const std::string& method, const std::string& path, const std::string& token = {},
                      const std::optional<json>& payload = std::nullopt) {
        auto r = HttpRequest::make(method, server.url() + path);
        r.with_timeout(std::chrono::seconds(10));
        r.headers.set("Accept", "application/json");
        if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
        if (payload) r.with_json(*payload);
        return client.send(r);
    }

    // Signs in through the automatic approval and returns the app token.
    std::string sign_in(const std::string& machine_id) {
        auto started = call("POST", "/desktop-auth/start", {}, test::with_sign_in_challenge(json{{"machine_id", machine_id}}));
        EXPECT_EQ(started.status, 200);
        auto body = started.json_object();
        // The slash is part of the prefix so that a longer port number starting with the same
        // digits does not match.
        EXPECT_EQ(body["auth_url"].get<std::string>().rfind(server.url() + "/", 0), 0u);
        // The poll path helper goes with the challenge added to the start request. Polling by
        // session id alone is refused, as PollingNeedsTheStartersVerifier checks.
        auto polled = call("GET", test::sign_in_poll_path(body["session_id"].get<std::string>()));
        auto answer = polled.json_object();
        EXPECT_EQ(answer["status"], "completed");
        EXPECT_TRUE(answer["snapshot"]["account"].contains("email"));
        // Without a token in the answer this returns an empty string, and call would then send
        // later requests with no Authorization header, so they would fail with 401.
        return answer.value("app_token", "");
    }

    // The hidden form token of a sign-in page.
    static std::string form_token_of(const std::string& page) {
        const std::string marker = "name=\"form_token\" value=\"";
        auto at = page.find(marker);
        // An empty result means that the page has no such field; ApprovalOnlyFromTheServersOwnPage
        // asserts on it before using the token.
        if (at == std::string::npos) return {};
        at += marker.size();
        return page.substr(at, page.find('"', at) - at);
    }

    // A complete record for one plane of an image. Callers vary the key and z to choose the scope,
    // and the nested project_name is what the recent list of /me is expected to show.
    json annotation(const std::string& key, int z = 0) {
        return {{"image_key", key}, {"t_index", 0}, {"z_index", z}, {"c_index", 0}, {"x_px", 10.5}, {"y_px", 4.0},
                {"marker_number", 1}, {"note_text", "mitosis"}, {"label", "mitosis"},
                {"metadata", {{"project_name", "Study A"}}}};
    }
};

TEST_F(DevServerTest, SignInHandsOutTheTokenOnceAndAccountsFollowMachineIds) {
    auto started = call("POST", "/desktop-auth/start", {}, test::with_sign_in_challenge(json{{"machine_id", "aaa"}}));
    std::string session = started.json_object()["session_id"];
    auto first = call("GET", test::sign_in_poll_path(session)).json_object();
    EXPECT_EQ(first["status"], "completed");
    // The first successful poll uses the session up. A repeated poll gets the same status as an id
    // that never existed, and no token.
    auto again = call("GET", test::sign_in_poll_path(session)).json_object();
    EXPECT_EQ(again["status"], "not_found");
    EXPECT_FALSE(again.contains("app_token"));
    EXPECT_EQ(call("GET", "/desktop-auth/session?session_id=unknown").json_object()["status"], "not_found");

    auto email_of = [&](const std::string& token) {
        return call("GET", "/me", token).json_object()["account"]["email"].get<std::string>();
    };
    // Two sign-ins from one machine id give different tokens for the same account, while another
    // machine id leads to another account. The e-mail address serves as the account's identity
    // here.
    std::string a1 = sign_in("machine-a"), a2 = sign_in("machine-a"), b = sign_in("machine-b");
    EXPECT_NE(a1, a2);
    EXPECT_EQ(email_of(a1), email_of(a2));
    EXPECT_NE(email_of(a1), email_of(b));
}

TEST_F(DevServerTest, BrowserPageApprovesWithAnEmailAddress) {
    // The fixture's server approves by itself, so the pending state and the approval form can be
    // seen only on a server without that flag.
    test::DevServerProcess manual;  // without --auto-approve
    auto r = HttpRequest::make("POST", manual.url() + "/desktop-auth/start");
    r.with_json(test::with_sign_in_challenge({{"machine_id", "m"}}));
    auto started = client.send(r).json_object();
    std::string session = started["session_id"];
    auto poll = [&] {
        return client.send(HttpRequest::make("GET", manual.url() + test::sign_in_poll_path(session)))
            .json_object();
    };
    EXPECT_EQ(poll()["status"], "pending");
    auto page = client.send(HttpRequest::make("GET", started["auth_url"]));
    EXPECT_NE(page.body.find("name=\"email\""), std::string::npos);

    auto approve = HttpRequest::make("POST", manual.url() + "/desktop-auth/approve");
    approve.headers.set("Content-Type", "application/x-www-form-urlencoded");
    approve.headers.set("Origin", manual.url());
    approve.body = "session_id=" + session + "&email=Jane.Doe%40lab.example&action=approve&form_token=" +
                   form_token_of(page.body);
    EXPECT_EQ(client.send(approve).status, 200);
    auto done = poll();
    EXPECT_EQ(done["status"], "completed");
    EXPECT_EQ(done["snapshot"]["account"]["email"], "jane.doe@lab.example");
    EXPECT_EQ(done["snapshot"]["account"]["first_name"], "Jane");

    // Sending the same start request again opens a second session, and its own page supplies the
    // matching form token. The approve request keeps its headers and only gets a new body.
    auto denied_start = client.send(r).json_object();
    auto denied_page = client.send(HttpRequest::make("GET", denied_start["auth_url"]));
    approve.body = "session_id=" + denied_start["session_id"].get<std::string>() + "&action=deny&form_token=" +
                   form_token_of(denied_page.body);
    client.send(approve);
    // The poll lambda captured session by reference, so this assignment makes it ask about the
    // denied session.
    session = denied_start["session_id"];
    EXPECT_EQ(poll()["status"], "denied");
}

TEST_F(DevServerTest, RecordsBelongToOneAccount) {
    std::string alice = sign_in("alice"), bob = sign_in("bob");
    for (const std::string kind : {"annotations", "selections"}) {
        SCOPED_TRACE(kind);
        auto created = call("POST", "/me/" + kind, alice, annotation("slide/key"));
        ASSERT_EQ(created.status, 201);
        auto body = created.json_object();
        // The answer to a creation wraps the record under the singular name, so dropping the last
        // letter turns "annotations" into "annotation" and "selections" into "selection".
        std::string singular = kind.substr(0, kind.size() - 1);
        std::string id = body[singular]["id"];
        ASSERT_FALSE(id.empty());
        // The slash in the key is sent as %2F; the server must decode it to find the record that
        // was stored under "slide/key".
        const std::string list = "/me/" + kind + "?image_key=slide%2Fkey&t_index=0&z_index=0&c_index=0";

        auto mine = call("GET", list, alice).json_object();
        ASSERT_EQ(mine["items"].size(), 1u);
        EXPECT_EQ(mine["items"][0]["note_text"], "mitosis");
        EXPECT_EQ(mine["limit_per_slide"], 3);

        EXPECT_TRUE(call("GET", list, bob).json_object()["items"].empty());
        // Another account's record gives 404, the same as an unknown path, so the answer does not
        // reveal that the id exists.
        EXPECT_EQ(call("PATCH", "/me/" + kind + "/" + id, bob, json{{"note_text", "mine now"}}).status, 404);
        EXPECT_EQ(call("DELETE", "/me/" + kind + "/" + id, bob).status, 404);

        EXPECT_EQ(call("PATCH", "/me/" + kind + "/" + id, alice, json{{"note_text", "edited"}}).status, 200);
        EXPECT_EQ(call("GET", list, alice).json_object()["items"][0]["note_text"], "edited");
        // Other planes are separate scopes.
        EXPECT_TRUE(call("GET", "/me/" + kind + "?image_key=slide%2Fkey&t_index=0&z_index=1&c_index=0", alice)
                        .json_object()["items"]
                        .empty());
        EXPECT_EQ(call("DELETE", "/me/" + kind + "/" + id, alice).status, 200);
        EXPECT_TRUE(call("GET", list, alice).json_object()["items"].empty());
    }
}

TEST_F(DevServerTest, LegacyKeyAndPerPlaneLimit) {
    std::string token = sign_in("limits");
    // The limit counts each image key separately. With a limit of 3, the record under old-key does
    // not use up a place: three more fit under new-key, and the next one gives 409.
    ASSERT_EQ(call("POST", "/me/annotations", token, annotation("old-key")).status, 201);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(call("POST", "/me/annotations", token, annotation("new-key")).status, 201);
    auto full = call("POST", "/me/annotations", token, annotation("new-key"));
    EXPECT_EQ(full.status, 409);
    EXPECT_FALSE(full.json_object().value("error", "").empty());
    // Asking with both keys merges the records of the two, 1 + 3 = 4. That is more than the limit
    // of 3, so the limit restricts creation and does not cut the listing.
    auto both = call("GET", "/me/annotations?image_key=new-key&legacy_image_key=old-key&t_index=0&z_index=0&c_index=0", token);
    EXPECT_EQ(both.json_object()["items"].size(), 4u);
    auto recent = call("GET", "/me", token).json_object()["annotations"]["recent"];
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(recent[0]["project_name"], "Study A");
}

TEST_F(DevServerTest, BearerChecksAndRevocation) {
    std::string token = sign_in("revoke");
    struct Case {
        const char* method;
        const char* path;
    };
    // The ids "abc" do not exist and the first annotation query names no plane, yet 401 is
    // expected. The token must therefore be checked before the record or the parameters are looked
    // at.
    const Case authenticated[] = {{"GET", "/me"}, {"GET", "/me/annotations?image_key=k"}, {"POST", "/me/annotations"},
                                  {"PATCH", "/me/annotations/abc"}, {"DELETE", "/me/selections/abc"},
                                  {"POST", "/ai-analysis"}, {"DELETE", "/me/session"}};
    for (const auto& c : authenticated) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        std::optional<json> body;
        // Requests that normally carry a body get an empty object, so a refusal cannot be put down
        // to missing or unreadable JSON.
        if (std::string(c.method) == "POST" || std::string(c.method) == "PATCH") body = json::object();
        EXPECT_EQ(call(c.method, c.path, {}, body).status, 401);
        EXPECT_EQ(call(c.method, c.path, "not-a-token", body).status, 401);
    }
    EXPECT_EQ(call("GET", "/me", token).status, 200);
    // The token works just before this call and fails just after it, which ties the 401 to the
    // revocation and not to a token that was bad from the start.
    EXPECT_EQ(call("DELETE", "/me/session", token).status, 200);
    auto after = call("GET", "/me", token);
    EXPECT_EQ(after.status, 401);
    EXPECT_FALSE(after.json_object().value("error", "").empty());
}

TEST_F(DevServerTest, MalformedAndOversizedBodies) {
    std::string token = sign_in("bodies");
    // Sets the body as text because the call helper takes a JSON value and so cannot send broken
    // JSON.
    auto send_raw = [&](const std::string& path, const std::string& body) {
        auto r = HttpRequest::make("POST", server.url() + path);
        r.headers.set("Authorization", "Bearer " + token);
        r.headers.set("Content-Type", "application/json");
        r.body = body;
        return client.send(r);
    };
    for (const std::string path : {"/events", "/me/annotations", "/support-request", "/desktop-auth/start"}) {
        SCOPED_TRACE(path);
        // The first body does not parse. The other two are valid JSON but not objects, and they
        // need the same 400: a handler that looks up fields by name needs an object.
        for (const std::string body : {"{not json", "[1, 2]", "\"text\""}) {
            auto answer = send_raw(path, body);
            EXPECT_EQ(answer.status, 400);
            EXPECT_FALSE(answer.json_object().value("error", "").empty());
        }
    }
    // A 5 MiB string inside valid JSON, so size is the one thing wrong with it. The answer must
    // still be JSON with an error text, as for the smaller failures.
    auto huge = send_raw("/events", "{\"x\": \"" + std::string(5 * 1024 * 1024, 'a') + "\"}");
    EXPECT_EQ(huge.status, 413);
    EXPECT_FALSE(huge.json_object().value("error", "").empty());
    auto unknown = call("GET", "/nowhere");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_FALSE(unknown.json_object().value("error", "").empty());
}

// Bodies a hostile page or program may send without signing in; none may crash the server, be
// stored, or get past the size limit through its framing.
TEST_F(DevServerTest, HostileBodiesAreRefused) {
    auto post = [&](const std::string& content_type, const std::string& body) {
        auto r = HttpRequest::make("POST", server.url() + "/events");
        r.with_timeout(std::chrono::seconds(30));
        if (!content_type.empty()) r.headers.set("Content-Type", content_type);
        r.body = body;
        return client.send(r);
    };
    struct Case {
        const char* name;
        std::string content_type, body;
        int status;
    };
    // 300000 opening brackets with no end. A parser that recursed once per bracket without a bound
    // could run out of stack, so the depth has to be limited while parsing.
    const std::string deep(300000, '[');
    // The outer object counts as a level too: 65 arrays inside it make 66 and are refused, while
    // the 63 arrays of the next body make exactly 64 and are accepted.
    const std::string nested_in_object = "{\"event_name\": \"deep\", \"p\": " + std::string(65, '[') + std::string(65, ']') + "}";
    const std::string within_limit = "{\"event_name\": \"ok\", \"p\": " + std::string(63, '[') + std::string(63, ']') + "}";
    // A browser page may post text/plain and form bodies to another origin without asking first,
    // but not application/json. Insisting on the JSON type with 415 therefore keeps such posts
    // out, even though their text is valid JSON. Parameters such as charset must not break the
    // comparison.
    const Case cases[] = {
        {"deep nesting, unterminated", "application/json", deep, 400},
        {"65 levels in an object", "application/json", nested_in_object, 400},
        {"a cross-site form type", "text/plain", "{\"event_name\": \"plain\"}", 415},
        {"form encoding", "application/x-www-form-urlencoded", "{\"event_name\": \"form\"}", 415},
        {"no type at all", "", "{\"event_name\": \"none\"}", 415},
        {"64 levels are fine", "application/json", within_limit, 200},
        {"parameters after the type", "application/json; charset=utf-8", "{\"event_name\": \"charset\"}", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = post(c.content_type, c.body);
        EXPECT_EQ(answer.status, c.status);
        if (c.status != 200) {
            EXPECT_FALSE(answer.json_object().value("error", "").empty());
        }
    }
    // A crash may not show in the answers above, so the process is asked once more after the
    // deeply nested bodies.
    EXPECT_EQ(call("GET", "/dev/health").status, 200);

    // 6 MiB, chunked or with no length at all (ended by closing the sending side).
    const std::string port = std::to_string(port_of(server.url()));
    const std::string big = "{\"event_name\": \"big\", \"pad\": \"" + std::string(6 * 1024 * 1024, 'a') + "\"}";
    std::string chunked = "POST /events HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each chunk is its length in hexadecimal, a line end, the data and a line end. The body is
    // 6291488 bytes long, which makes 96 chunks of 65536 bytes, headed 10000, and a last one of 32
    // bytes, headed 20. No Content-Length announces the total, so the server has to count while
    // reading.
    for (std::size_t at = 0; at < big.size(); at += 65536) {
        std::string piece = big.substr(at, 65536);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    EXPECT_EQ(raw_status(server.url(), chunked), 413);
    const std::string unframed = "POST /events HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                 "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + big;
    // cpp-httplib sends no answer to a request whose sender has stopped sending; what counts is
    // that nothing was stored.
    raw_status(server.url(), unframed, true);
    // Both oversized requests used the event name "big", so this one query shows that neither of
    // them was stored.
    EXPECT_TRUE(call("GET", "/dev/events?event_name=big").json_object()["items"].empty());
    EXPECT_EQ(call("GET", "/dev/health").status, 200);
}

TEST_F(DevServerTest, ListingFiltersToleratesAnyStoredType) {
    // Stores a number, an object and a string under machine_id. The filter for m1 then has to pass
    // over the first two without failing and return just the third.
    EXPECT_EQ(call("POST", "/events", {}, json{{"machine_id", 42}, {"event_name", "odd"}}).status, 200);
    EXPECT_EQ(call("POST", "/events", {}, json{{"machine_id", {{"a", 1}}}, {"event_name", "odder"}}).status, 200);
    EXPECT_EQ(call("POST", "/events", {}, json{{"machine_id", "m1"}, {"event_name", "normal"}}).status, 200);
    auto listed = call("GET", "/dev/events?machine_id=m1");
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.json_object()["items"].size(), 1u);
    EXPECT_EQ(listed.json_object()["items"][0]["event_name"], "normal");
    // The query value is text, so 42 in the query does not match the stored number 42.
    EXPECT_EQ(call("GET", "/dev/events?machine_id=42").json_object()["items"].size(), 0u);
}

TEST_F(DevServerTest, ApprovalOnlyFromTheServersOwnPage) {
    test::DevServerProcess manual;
    auto start = HttpRequest::make("POST", manual.url() + "/desktop-auth/start");
    start.with_json(test::with_sign_in_challenge({{"machine_id", "m"}}));
    auto started = client.send(start).json_object();
    const std::string session = started["session_id"];
    // A genuine form token for this session. It is reused in the refused cases below, so that
    // their origin alone is wrong.
    const std::string token = form_token_of(client.send(HttpRequest::make("GET", started["auth_url"])).body);
    ASSERT_FALSE(token.empty());
    auto poll = [&] {
        return client.send(HttpRequest::make("GET", manual.url() + test::sign_in_poll_path(session)))
            .json_object()["status"];
    };
    struct Case {
        const char* name;
        const char* origin_header;
        std::string origin;
        std::string form_token;
    };
    const Case refused[] = {
        {"foreign origin with the right token", "Origin", "https://evil.example", token},
        {"foreign referer", "Referer", "https://evil.example/page", token},
        {"same-looking origin on another port", "Origin", "http://127.0.0.1:1", token},
        {"no token", "Origin", manual.url(), ""},
        {"a token of another session", "Origin", manual.url(), std::string(64, 'a')},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto r = HttpRequest::make("POST", manual.url() + "/desktop-auth/approve");
        r.headers.set("Content-Type", "application/x-www-form-urlencoded");
        r.headers.set(c.origin_header, c.origin);
        r.body = "session_id=" + session + "&email=mallory%40evil.example&action=approve&form_token=" + c.form_token;
        EXPECT_EQ(client.send(r).status, 403);
        // A refusal must leave the session as it was. It stays pending, and the same token still
        // works for the proper approval after the loop.
        EXPECT_EQ(poll(), "pending");
    }
    auto own = HttpRequest::make("POST", manual.url() + "/desktop-auth/approve");
    own.headers.set("Content-Type", "application/x-www-form-urlencoded");
    // Here the Referer alone proves the origin, with no Origin header. It is a full page address,
    // so the server must compare its origin part and not the whole text.
    own.headers.set("Referer", started["auth_url"].get<std::string>());
    own.body = "session_id=" + session + "&email=ann%40lab.example&action=approve&form_token=" + token;
    EXPECT_EQ(client.send(own).status, 200);
    EXPECT_EQ(poll(), "completed");
}

TEST_F(DevServerTest, UncollectedSignInsExpire) {
    test::DevServerProcess short_lived({"--auto-approve", "--sign-in-lifetime", "1"});
    auto start = HttpRequest::make("POST", short_lived.url() + "/desktop-auth/start");
    start.with_json(test::with_sign_in_challenge({{"machine_id", "late"}}));
    const std::string session = client.send(start).json_object()["session_id"];
    // Waits for more than twice the lifetime of 1 second. The sign-in was approved automatically,
    // so without expiry this poll would have handed out a token.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    auto polled =
        client.send(HttpRequest::make("GET", short_lived.url() + test::sign_in_poll_path(session))).json_object();
    EXPECT_EQ(polled["status"], "expired");
    EXPECT_FALSE(polled.contains("app_token"));
}

TEST_F(DevServerTest, ForeignHostNamesAreRefused) {
    auto r = HttpRequest::make("GET", server.url() + "/dev/events");
    // The connection still goes to the loopback address and only the name differs. A web page
    // whose host name resolves to loopback would send its own name in this way, so the server has
    // to check the header itself.
    r.headers.set("Host", "rebound.example");
    auto refused = client.send(r);
    EXPECT_EQ(refused.status, 403);
    EXPECT_FALSE(refused.json_object().value("error", "").empty());
    // Keeps the colon, so "localhost" + port gives a form such as localhost:8123. That name is
    // accepted next to the numeric address.
    auto port = server.url().substr(server.url().rfind(':'));
    r.headers.set("Host", "localhost" + port);
    EXPECT_EQ(client.send(r).status, 200);
}

TEST_F(DevServerTest, AiAnalysisDescribesTheImageItReceived) {
    if (!test::have_program("vips")) LUMENFIELD_MISSING_PEER("vips not available to write a JPEG");
    test::TempDir dir;
    // A flat grey 64 x 48 image: PGM written here, JPEG by vips.
    std::string pgm = "P5\n64 48\n255\n" + std::string(64 * 48, static_cast<char>(100));
    // The file is a short text header followed by 64 * 48 = 3072 bytes of value 100, one per
    // pixel. The size and brightness expected below come from these numbers.
    test::write_bytes(dir / "grey.pgm", pgm);
    ASSERT_EQ(test::run_command("vips copy " + (dir / "grey.pgm").string() + " " + (dir / "grey.jpg").string()), 0);
    std::string jpeg = test::read_bytes(dir / "grey.jpg");
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    // Packs three bytes into 24 bits and writes them as four 6-bit characters. FF D8 FF, the start
    // of a JPEG, becomes "/9j/". A last group of one byte gives two characters and "==", one of
    // two bytes gives three and "=".
    for (std::size_t i = 0; i < jpeg.size(); i += 3) {
        // The cast to unsigned char is needed because char may be signed: a byte such as FF would
        // otherwise widen to a negative number and set bits outside its place.
        unsigned v = static_cast<unsigned char>(jpeg[i]) << 16;
        if (i + 1 < jpeg.size()) v |= static_cast<unsigned char>(jpeg[i + 1]) << 8;
        if (i + 2 < jpeg.size()) v |= static_cast<unsigned char>(jpeg[i + 2]);
        b64 += alphabet[(v >> 18) & 63];
        b64 += alphabet[(v >> 12) & 63];
        b64 += i + 1 < jpeg.size() ? alphabet[(v >> 6) & 63] : '=';
        b64 += i + 2 < jpeg.size() ? alphabet[v & 63] : '=';
    }
    std::string token = sign_in("ai");
    auto answer = call("POST", "/ai-analysis", token,
                       json{{"image_base64", b64}, {"image_mime", "image/jpeg"}, {"language", "German"}, {"metadata_hint", "x"}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto body = answer.json_object();
    std::string text = body["analysis"];
    EXPECT_NE(text.find("not an AI analysis"), std::string::npos) << text;
    EXPECT_NE(text.find("64 x 48 pixels"), std::string::npos) << text;
    EXPECT_NE(text.find("German"), std::string::npos) << text;
    // JPEG is lossy, so the mean may move slightly from 100; a tolerance of 1 allows for that and
    // still shows that the pixels were decoded.
    EXPECT_NEAR(body["image"]["mean_brightness"].get<double>(), 100.0, 1.0);

    auto broken = call("POST", "/ai-analysis", token, json{{"image_base64", "bm90IGEganBlZw=="}});
    EXPECT_EQ(broken.status, 400);
    EXPECT_FALSE(broken.json_object().value("error", "").empty());
}

TEST_F(DevServerTest, SupportRequestsAndEventsAreStoredAndListed) {
    std::string token = sign_in("support");
    auto support = call("POST", "/support-request", {}, json{{"name", "Ann"}, {"question", "How do I export?"}});
    EXPECT_EQ(support.status, 200);
    EXPECT_EQ(support.json_object()["response_time_hours"], 24);
    // The token is optional for events. This one is sent with it and the next without, which
    // accounts for the filled and the null account_email checked at the end.
    EXPECT_EQ(call("POST", "/events", token, json{{"machine_id", "m1"}, {"event_name", "app_start"}, {"properties", json::object()}}).status, 200);
    EXPECT_EQ(call("POST", "/events", {}, json{{"machine_id", "m2"}, {"event_name", "zoom"}}).status, 200);

    auto requests = call("GET", "/dev/support-requests").json_object()["items"];
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"]["question"], "How do I export?");
    auto events = call("GET", "/dev/events?machine_id=m1").json_object()["items"];
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event_name"], "app_start");
    EXPECT_FALSE(events[0]["account_email"].is_null());
    EXPECT_TRUE(call("GET", "/dev/events?event_name=zoom").json_object()["items"][0]["account_email"].is_null());
}

TEST(DevServerConfig, AppConfigComesFromTheCommandLine) {
    test::TempDir dir;
    json config = {{"latest_version", "1.6.0"}, {"platforms", {{"Linux", {{"url", "https://example.test/x"}}}}}};
    test::write_bytes(dir / "config.json", config.dump());
    // The server is declared after the directory, so it is destroyed first and does not outlive
    // the directory that holds its configuration and database.
    test::DevServerProcess server({"--app-config", (dir / "config.json").string(), "--db", (dir / "dev.sqlite").string()});
    HttpClient client;
    auto answer = client.send(HttpRequest::make("GET", server.url() + "/app-config"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json_object(), config);
    EXPECT_TRUE(std::filesystem::exists(dir / "dev.sqlite"));
    // Account e-mails and token digests live there: owner-only, with the write-ahead files.
    auto approve = HttpRequest::make("POST", server.url() + "/events");
    approve.with_json({{"event_name", "x"}});
    EXPECT_EQ(client.send(approve).status, 200);
    int checked = 0;
    for (const char* name : {"dev.sqlite", "dev.sqlite-wal", "dev.sqlite-shm"}) {
        struct stat st{};
        // A side file may be absent, so it is skipped here, and the count after the loop demands
        // at least two files so that the check cannot pass without looking at any.
        if (stat((dir / name).c_str(), &st) != 0) continue;
        ++checked;
        // The mask removes the file type bits from st_mode and leaves the permissions; 0600 is
        // read and write for the owner and nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_GE(checked, 2);

    test::write_bytes(dir / "bad.json", "{oops");
    std::string out;
    // Standard error is folded into the captured output because the message is checked as well as
    // the exit status. A broken configuration must stop the server at start-up, not at the first
    // request.
    EXPECT_EQ(test::run_command(test::devserver_binary().string() + " --app-config " + (dir / "bad.json").string() + " 2>&1", &out), 2);
    EXPECT_NE(out.find("is not a JSON object"), std::string::npos) << out;
}

TEST(DevServerConfig, ATakenPortIsAnErrorAtStartUp) {
    test::DevServerProcess first;
    const std::string port = std::to_string(port_of(first.url()));
    std::string out;
    // If the second server did manage to start, it would run on; timeout then ends it after 10
    // seconds with status 124, and the test fails instead of hanging.
    int rc = test::run_command("timeout 10 " + test::devserver_binary().string() + " --quiet --port " + port + " 2>&1", &out);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("Cannot listen on 127.0.0.1:" + port + "."), std::string::npos) << out;
    HttpClient client;
    // The failed start must not have disturbed the server that already holds the port.
    EXPECT_EQ(client.send(HttpRequest::make("GET", first.url() + "/dev/health")).status, 200);
}

}  // namespace

namespace {

// Peak resident memory of a process, in bytes (0 when unknown).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZER_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature, GCC through __SANITIZE_ADDRESS__. The test
// sits in an #if of its own because a preprocessor without __has_feature cannot parse the call,
// even behind a defined() check on the same line.
constexpr bool SANITIZER_BUILD = true;
#else
constexpr bool SANITIZER_BUILD = false;
#endif
#else
constexpr bool SANITIZER_BUILD = false;
#endif

// Reads the high-water mark that Linux keeps for the process, so a short burst still shows after
// its memory is freed. The value is in kB: std::stoull skips the blanks, stops before the unit,
// and 12345 kB becomes 12641280 bytes.
std::size_t peak_resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// A connected socket to the server, or -1.
int open_connection(const std::string& base_url) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_of(base_url)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Whether the server closed `fd` within `limit` (the client sends nothing meanwhile).
bool closed_by_server(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace

// Bodies sent where no route reads them are still bounded; slow and numerous clients do not stop
// the server answering others.
TEST(DevServerLimits, OversizedBodiesSlowClientsAndTooManyConnections) {
    // The short header deadline lets the slow clients further down be cut off within the test's
    // own time.
    test::DevServerProcess server({"--header-timeout-ms", "400"});
    const std::string port = std::to_string(port_of(server.url()));
    HttpClient client;
    auto health = [&] {
        auto r = HttpRequest::make("GET", server.url() + "/dev/health");
        r.with_timeout(std::chrono::seconds(10));
        return client.send(r).status;
    };
    ASSERT_EQ(health(), 200);
    // What the bodies may add to the server's memory, over what it holds once it answers (a
    // sanitizer build starts much larger).
    const uint64_t resident_at_start = peak_resident_bytes(server.pid());

    // 64 MiB chunked to a path and to a method without a route: refused, never held whole.
    for (const std::string start : {"POST /nowhere", "PUT /me", "DELETE /events"}) {
        SCOPED_TRACE(start);
        std::string chunked = start + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nTransfer-Encoding: chunked\r\n\r\n";
        const std::string piece(1024 * 1024, 'a');
        // The chunk heading 100000 is hexadecimal for 1048576, the size of the piece, so 64 of
        // them make 64 MiB. The memory bound below is 32 MiB, half of a single body, so holding
        // one whole would exceed it.
        for (int i = 0; i < 64; ++i) chunked += "100000\r\n" + piece + "\r\n";
        chunked += "0\r\n\r\n";
        // 413, or 404 when the body is not read at all (a chunked DELETE); the server may also
        // stop reading and close before its answer reaches the sender.
        const int status = raw_status(server.url(), chunked);
        EXPECT_TRUE(status == 413 || status == 404 || status == 0) << status;
    }
    // AddressSanitizer keeps freed memory in quarantine, so a sanitizer build's figure says nothing.
    if (!SANITIZER_BUILD) EXPECT_LT(peak_resident_bytes(server.pid()) - resident_at_start, 32u * 1024 * 1024);
    EXPECT_EQ(health(), 200);

    // 20 clients sending their headers a byte at a time: the health check is still answered,
    // and each of them is cut off once the header deadline has passed.
    std::vector<int> slow;
    for (int i = 0; i < 20; ++i) {
        const int fd = open_connection(server.url());
        ASSERT_GE(fd, 0);
        // One byte of a request line and then silence: the header never becomes complete, so the
        // server can only wait or give up.
        send(fd, "G", 1, MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    EXPECT_EQ(health(), 200);
    for (int fd : slow) {
        // The deadline is 400 ms but up to 20 seconds are allowed, so that a loaded machine does
        // not fail the test.
        EXPECT_TRUE(closed_by_server(fd, std::chrono::seconds(20)));
        close(fd);
    }

    EXPECT_EQ(health(), 200);
}

TEST(DevServerLimits, ConnectionsBeyondTheBoundAreClosed) {
    // Headers may take ten minutes here: only the bound can close the extra connection.
    test::DevServerProcess server({"--header-timeout-ms", "600000", "--max-connections", "4"});
    std::vector<int> held;
    // Fills the bound of 4 with connections that send nothing. They must be opened before the
    // extra one, which is then the fifth.
    for (int i = 0; i < 4; ++i) held.push_back(open_connection(server.url()));
    const int extra = open_connection(server.url());
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(closed_by_server(extra, std::chrono::seconds(20)));
    close(extra);
    // The zero limit looks at once: the held connections must still be open after the extra one
    // was closed, so the server turned away the newcomer and did not drop an older client.
    for (int fd : held) EXPECT_FALSE(closed_by_server(fd, std::chrono::milliseconds(0)));
    for (int fd : held) close(fd);
    // Once the held connections are gone, new ones are served again.
    HttpClient client;
    bool answered = false;
    // The server needs a moment to notice that the held connections have gone. Until then a
    // request may be cut off, which arrives here as HttpError and is tried again after 20 ms, for
    // at most 20 seconds.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !answered && std::chrono::steady_clock::now() < until;) {
        try {
            answered = client.send(HttpRequest::make("GET", server.url() + "/dev/health")).status == 200;
        } catch (const HttpError&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_TRUE(answered);
}

TEST(DevServerLimits, DevPagesNeedTheirFlag) {
    test::DevServerProcess server({}, /*dev_pages=*/false);
    HttpClient client;
    // These pages show stored requests and events, so without the flag they must look like unknown
    // paths. The health check stays available either way.
    for (const char* page : {"/dev/events", "/dev/support-requests", "/dev/ai-requests"})
        EXPECT_EQ(client.send(HttpRequest::make("GET", server.url() + page)).status, 404) << page;
    EXPECT_EQ(client.send(HttpRequest::make("GET", server.url() + "/dev/health")).status, 200);
}

// The sign-in token goes only to whoever started the sign-in (and so holds the verifier).
TEST(DevServerSignIn, PollingNeedsTheStartersVerifier) {
    test::DevServerProcess server({"--auto-approve"});
    HttpClient client;
    auto start = HttpRequest::make("POST", server.url() + "/desktop-auth/start");
    start.with_json({{"machine_id", "m"}});
    // Refusing the start itself means that no session comes into being whose token could be
    // collected without a verifier.
    EXPECT_EQ(client.send(start).status, 400);  // a start without a challenge
    start.with_json(test::with_sign_in_challenge({{"machine_id", "m"}}));
    const std::string session = client.send(start).json_object()["session_id"];
    const std::string base = server.url() + "/desktop-auth/session?session_id=" + session;
    // Tries no verifier, an empty one, and the challenge itself in its place. The sign-in is
    // already approved, so each refusal withholds a token that is ready, and knowing the session
    // id and the challenge is not enough.
    for (const std::string& query : {std::string(), std::string("&code_verifier="), "&code_verifier=" + test::SIGN_IN_CHALLENGE}) {
        auto refused = client.send(HttpRequest::make("GET", base + query));
        EXPECT_EQ(refused.status, 403) << query;
        EXPECT_FALSE(refused.json_object().contains("app_token")) << query;
    }
    // The same session still completes with the right verifier, so the three refused polls did not
    // use it up.
    auto own = client.send(HttpRequest::make("GET", server.url() + test::sign_in_poll_path(session))).json_object();
    EXPECT_EQ(own["status"], "completed");
    EXPECT_FALSE(own.value("app_token", "").empty());
}
