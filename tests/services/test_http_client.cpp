// The HTTP client against a purpose-built server on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fixtures/devserver_process.h"
#include "fixtures/test_support.h"
#include "services/http_client.h"
#include "services/service_api.h"

using namespace lumenfield;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Byte i is (i * 7 + i / 251) mod 256. The i * 7 term alone repeats every 256 bytes, so the i /
// 251 term shifts it: byte 0 is 0, while byte 256 is (1792 + 1) mod 256 = 1. A slice taken 256
// bytes off its proper place therefore does not compare equal. The whole pattern repeats after 251
// * 256 = 64256 bytes.
std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

// The size matters to several tests: the last valid offset is 299999, which the byte range cases
// spell out, and it is far above the 1000-byte limits set in the size cap tests.
const std::string BLOB = pattern_bytes(300000);

// A local server whose slow routes end as soon as the fixture shuts down.
class LocalServer : public ::testing::Test {
protected:
    // Routes are registered before the server thread starts, so no request can arrive at a
    // half-filled route table. Handlers that need the port capture this and read it when a request
    // comes in, because it is still 0 while they are being registered.
    void SetUp() override {
        auto& s = server;
        // Lets one connection carry up to 100 requests, so tests that send several requests
        // through one client can keep reusing it.
        s.set_keep_alive_max_count(100);
        // Reports back what the server really received, which lets a test check the request as it
        // went over the wire. Header names are lower-cased so that lookups don't depend on the
        // client's spelling; if a name occurs twice, the later value overwrites the earlier one.
        auto echo = [](const httplib::Request& q, httplib::Response& r) {
            json headers = json::object();
            for (const auto& [k, v] : q.headers) {
                std::string name = k;
                // The cast to unsigned char is needed because std::tolower is undefined for
                // negative values, which a plain char above 0x7f may be.
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                headers[name] = v;
            }
            r.set_content(json{{"method", q.method}, {"body", q.body}, {"headers", headers}}.dump(),
                          "application/json");
        };
        s.Get("/echo", echo);
        s.Post("/echo", echo);
        s.Patch("/echo", echo);
        s.Delete("/echo", echo);
        s.Put("/echo", echo);
        s.Options("/echo", echo);
        // The route pattern admits digits only, so std::stoi gets a number. The small JSON body
        // lets tests check that the body of an error answer is kept as well.
        s.Get("/status/(\\d+)", [](const httplib::Request& q, httplib::Response& r) {
            r.status = std::stoi(q.matches[1]);
            r.set_content("{\"error\":\"status\"}", "application/json");
        });
        // httplib also sends HEAD requests to Get handlers and cuts the content to a requested
        // Range with status 206, so this one route serves the plain, HEAD and range tests.
        s.Get("/blob", [](const httplib::Request&, httplib::Response& r) {
            r.set_header("Accept-Ranges", "bytes");
            r.set_content(BLOB, "application/octet-stream");
        });
        // httplib sends nothing until the handler returns, so the client sees an accepted
        // connection and then silence, without even a status line.
        s.Get("/hang", [this](const httplib::Request&, httplib::Response& r) {
            wait_for_shutdown(30s);
            r.set_content("late", "text/plain");
        });
        // A body that starts at once and then stalls.
        s.Get("/trickle", [this](const httplib::Request&, httplib::Response& r) {
            // httplib calls the provider again and again with the number of bytes written so far.
            // The first call has offset 0 and sends 1000 bytes; the next has offset 1000 and
            // blocks. The client thus gets the headers and one chunk before the stall.
            r.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                if (offset == 0) {
                    std::string chunk(1000, 'x');
                    sink.write(chunk.data(), chunk.size());
                    return true;
                }
                // Waiting on the fixture instead of sleeping lets TearDown finish promptly; a
                // plain 30 s sleep would hold up the server's worker thread, and with it the join.
                wait_for_shutdown(30s);
                sink.done();
                return true;
            });
        });
        s.Get("/redirect/(\\d+)", [](const httplib::Request& q, httplib::Response& r) {
            // The number is the count of hops still to go: /redirect/2 leads to /redirect/1, then
            // to /redirect/0, which answers 200. So /redirect/N costs exactly N redirects.
            int n = std::stoi(q.matches[1]);
            if (n == 0) return r.set_content("arrived", "text/plain");
            r.status = 302;
            r.set_header("Location", "/redirect/" + std::to_string(n - 1));
        });
        // Here the Location header is present but empty, while the next route sends none at all.
        // RedirectFailures expects an error for the first and an ordinary answer for the second.
        s.Get("/redirect-empty", [](const httplib::Request&, httplib::Response& r) {
            r.status = 301;
            r.set_header("Location", "");
        });
        s.Get("/redirect-no-location", [](const httplib::Request&, httplib::Response& r) { r.status = 302; });
        // 303 asks for the new location to be fetched with GET, so a client that follows it should
        // reach /echo without the posted body.
        s.Post("/see-other", [](const httplib::Request&, httplib::Response& r) {
            r.status = 303;
            r.set_header("Location", "/echo");
        });
        // 307 keeps method and body. The Location has no leading slash, so it must be resolved
        // against /temporary, which gives /echo.
        s.Post("/temporary", [](const httplib::Request&, httplib::Response& r) {
            r.status = 307;
            r.set_header("Location", "echo");
        });
        // Same server under another host name: another origin.
        s.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& r) {
            r.status = 302;
            r.set_header("Location", "http://localhost:" + std::to_string(port) + "/echo");
        });
        s.Get("/same-origin", [this](const httplib::Request&, httplib::Response& r) {
            r.status = 302;
            r.set_header("Location", "http://127.0.0.1:" + std::to_string(port) + "/echo");
        });

        // Misbehaving answers.
        // A byte every 100 ms: never silent long enough for a read time-out.
        s.Get("/drip", [this](const httplib::Request&, httplib::Response& r) {
            // The provider has no end of its own: each call waits 100 ms and adds one space, which
            // is legal JSON whitespace. Shutdown makes the wait return true, and returning false
            // then breaks off the transfer.
            r.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
                if (wait_for_shutdown(100ms)) return false;
                sink.write(" ", 1);
                return true;
            });
        });
        // A few hundred kB of "[[[[": cheap to send, deadly to a recursive parser.
        s.Get("/deep-json", [](const httplib::Request&, httplib::Response& r) {
            // 2 * 1024 * 1024 is 2097152 brackets, well under the 8 MB answer limit, so the size
            // check can't fire first and the nesting check is the one put to work.
            r.set_content(std::string(2 * 1024 * 1024, '['), "application/json");
        });
        s.Get("/huge-json", [](const httplib::Request&, httplib::Response& r) {
            // Well-formed and flat JSON of a little over 9 MB, so size is the only ground for
            // refusing it.
            r.set_content("{\"x\": \"" + std::string(9 * 1024 * 1024, 'a') + "\"}", "application/json");
        });
        s.Get("/huge-header", [](const httplib::Request&, httplib::Response& r) {
            // A single header line of 307200 bytes with a tiny valid body, so any failure has to
            // come from reading the headers.
            r.set_header("X-Filler", std::string(300 * 1024, 'h'));
            r.set_content("{}", "application/json");
        });
        // /redirect-to?status=N&to=URL answers N with that Location, for any method.
        auto redirect_to = [](const httplib::Request& q, httplib::Response& r) {
            // httplib has already undone the percent escapes, so the Location is the exact target
            // that the test handed to the redirect_to helper.
            r.status = std::stoi(q.get_param_value("status"));
            r.set_header("Location", q.get_param_value("to"));
        };
        s.Get("/redirect-to", redirect_to);
        s.Post("/redirect-to", redirect_to);
        // Binding is split from listening so that the chosen port is known here, before the thread
        // starts. A failed bind returns a value below 1; the ASSERT then leaves SetUp with no
        // thread started, a case that TearDown copes with.
        port = s.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        thread = std::thread([this] { server.listen_after_bind(); });
        base = "http://127.0.0.1:" + std::to_string(port);
    }

    void TearDown() override {
        // Close the client's kept-alive connections first so the server can stop at once.
        owned_client.reset();
        {
            // The flag is set under the mutex so that a handler can't check it, find it false and
            // then miss the notification just before it goes to sleep.
            std::lock_guard lock(mutex);
            shutting_down = true;
        }
        // More than one handler may be waiting, for instance a /hang left over from a timed-out
        // request, so all of them are woken. This has to come before the join, since the server
        // thread can't end while handlers still block.
        cv.notify_all();
        server.stop();
        // GoogleTest runs TearDown even after a fatal failure in SetUp, where the thread may never
        // have been started; joining it then would throw.
        if (thread.joinable()) thread.join();
    }

    // True when the fixture is shutting down.
    template <typename Duration>
    bool wait_for_shutdown(Duration limit) {
        std::unique_lock lock(mutex);
        // With a predicate, wait_for ignores spurious wake-ups, returns at once if the flag is
        // already set, and returns the flag's value at the limit. A full wait therefore yields
        // false.
        return cv.wait_for(lock, limit, [this] { return shutting_down; });
    }

    // base + path with the query value escaped.
    std::string redirect_to(int status, const std::string& target) {
        std::string escaped;
        for (unsigned char c : target) {
            // Four bytes hold a percent sign, two hex digits and the terminating null.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            // Letters and digits pass through and everything else is escaped, so "/echo" becomes
            // "%2Fecho". Escaping ?, & and = keeps a target with its own query in one piece, and
            // escaping % itself allows nesting: each hop's server strips one layer.
            escaped += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(buf);
        }
        // The result is a path without the base, so it can be passed to request() or appended to
        // another host's origin.
        return "/redirect-to?status=" + std::to_string(status) + "&to=" + escaped;
    }

    // The path must start with a slash, because base ends with the port number. Tests that need a
    // shorter limit set read_timeout or total_timeout on the result afterwards.
    HttpRequest request(const std::string& method, const std::string& path) {
        auto r = HttpRequest::make(method, base + path);
        r.with_timeout(10s);
        return r;
    }

    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string base;
    std::mutex mutex;
    std::condition_variable cv;
    // Guarded by mutex: TearDown writes it while server worker threads read it through
    // wait_for_shutdown().
    bool shutting_down = false;
    // Held by pointer so that TearDown can destroy the client before it stops the server.
    // GoogleTest builds a new fixture for each test, so default headers set in one test don't
    // reach the next.
    std::unique_ptr<HttpClient> owned_client = std::make_unique<HttpClient>();
    // Bound to the object owned above, so it must be declared after owned_client and must not be
    // used once TearDown has reset it.
    HttpClient& client = *owned_client;
};

TEST_F(LocalServer, EachVerbSendsItsMethodAndBody) {
    struct Case {
        const char* method;
        // Without a value, with_json() is not called and the server is expected to see an empty
        // body.
        std::optional<json> payload;
    };
    // POST appears twice, with and without a payload, because a POST without a body must go out as
    // well.
    const Case cases[] = {{"GET", std::nullopt},          {"POST", json{{"a", 1}}}, {"PATCH", json{{"note_text", "n"}}},
                          {"DELETE", std::nullopt},       {"PUT", json{{"b", true}}}, {"OPTIONS", std::nullopt},
                          {"POST", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto r = request(c.method, "/echo");
        if (c.payload) r.with_json(*c.payload);
        auto response = client.send(r);
        // An ASSERT, since parsing and comparing the body makes no sense after a wrong status.
        ASSERT_EQ(response.status, 200);
        auto echoed = response.json_object();
        EXPECT_EQ(echoed["method"], c.method);
        if (c.payload) {
            // The body is compared as parsed JSON, so key order and spacing in the serialised text
            // don't matter.
            EXPECT_EQ(json::parse(echoed["body"].get<std::string>()), *c.payload);
            EXPECT_EQ(echoed["headers"]["content-type"], "application/json");
        } else {
            EXPECT_EQ(echoed["body"], "");
        }
    }
}

TEST_F(LocalServer, HeadReturnsHeadersWithoutBody) {
    auto response = client.send(request("HEAD", "/blob"));
    EXPECT_EQ(response.status, 200);
    // The length announced is that of the full content, 300000, although no body follows. A client
    // that waited for those bytes would run into its time-out.
    EXPECT_EQ(response.header("content-length"), std::to_string(BLOB.size()));
    EXPECT_TRUE(response.body.empty());
}

TEST_F(LocalServer, StatusesAreAnswersNotErrors) {
    // The list mixes a success other than 200 with client and server errors: send() must return
    // each as a response and keep HttpError for exchanges that failed.
    for (int status : {202, 400, 401, 404, 429, 500}) {
        auto response = client.send(request("GET", "/status/" + std::to_string(status)));
        EXPECT_EQ(response.status, status);
    }
}

TEST_F(LocalServer, DefaultHeadersYieldToRequestHeaders) {
    client.default_headers().set("User-Agent", "Lumenfield/1.5.34");
    client.default_headers().set("Accept", "text/plain");
    auto r = request("GET", "/echo");
    // The lower-case name differs on purpose from the "Accept" set as a default. Header names are
    // case-insensitive, so the request's value has to replace the default and not go out beside
    // it.
    r.headers.set("accept", "application/json");
    auto echoed = client.send(r).json_object();
    EXPECT_EQ(echoed["headers"]["user-agent"], "Lumenfield/1.5.34");
    EXPECT_EQ(echoed["headers"]["accept"], "application/json");
}

TEST_F(LocalServer, ByteRanges) {
    struct Case {
        ByteRange range;
        std::size_t first, length;
    };
    // Both ends of a range are inclusive, so 0 to 99 is 100 bytes and 299990 to 299999 is the last
    // 10. Without an end the range runs to the end of the content, here 300000 - 1000 = 299000
    // bytes.
    const Case cases[] = {{{0, 99}, 0, 100}, {{1000, std::nullopt}, 1000, BLOB.size() - 1000}, {{299990, 299999}, 299990, 10}};
    for (const auto& c : cases) {
        auto r = request("GET", "/blob");
        r.range = c.range;
        auto response = client.send(r);
        EXPECT_EQ(response.status, 206);
        EXPECT_EQ(response.body, BLOB.substr(c.first, c.length));
        // A missing header becomes an empty string, which should show up as a failed parse at the
        // ASSERT below instead of as an access to an empty optional.
        auto range = parse_content_range(response.header("Content-Range").value_or(""));
        ASSERT_TRUE(range);
        EXPECT_EQ(range->first, c.first);
        EXPECT_EQ(range->total, BLOB.size());
    }
}

TEST_F(LocalServer, ReadTimeoutWhenTheServerSaysNothing) {
    auto r = request("GET", "/hang");
    // Must come after request(), which has already set a 10 s time-out on the object.
    r.read_timeout = 300ms;
    try {
        client.send(r);
        // FAIL leaves the test at once, which is fine here because there is no helper thread to
        // join.
        FAIL() << "expected a time-out";
    } catch (const HttpError& e) {
        EXPECT_TRUE(e.is_timeout()) << e.what();
    }
    // The client stays usable after an aborted exchange.
    EXPECT_EQ(client.send(request("GET", "/echo")).status, 200);
}

TEST_F(LocalServer, ReadTimeoutWhenTheBodyStalls) {
    auto r = request("GET", "/trickle");
    r.read_timeout = 300ms;
    std::size_t received = 0;
    // Counts content bytes only; the framing of the chunked transfer should not reach the
    // callback.
    r.on_body = [&](std::string_view piece) {
        received += piece.size();
        return true;
    };
    EXPECT_THROW(client.send(r), HttpError);
    // The first chunk was handed over before the stall, so a caller with on_body must expect an
    // exception even after it has received data.
    EXPECT_EQ(received, 1000u);
}

TEST_F(LocalServer, TotalTimeout) {
    auto r = request("GET", "/hang");
    // Only the limit on the whole exchange is shortened. The server stays silent, so the limit
    // must take effect during the wait and not just when data arrives.
    r.total_timeout = 300ms;
    try {
        client.send(r);
        FAIL() << "expected a time-out";
    } catch (const HttpError& e) {
        EXPECT_TRUE(e.is_timeout()) << e.what();
    }
}

TEST_F(LocalServer, CancellationFromAnotherThreadWhileWaiting) {
    // Atomic because the canceller thread writes it while the client reads it. The request holds
    // just a pointer, so the flag must outlive the send() call.
    std::atomic<bool> cancel{false};
    auto r = request("GET", "/hang");
    // Longer than the 30 s that /hang can last, so a read time-out can't be what ends the call.
    r.read_timeout = 60s;
    r.cancel = &cancel;
    std::thread canceller([&] {
        // The pause gives the request time to reach the server, so that the flag changes while the
        // client is waiting for the answer.
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    try {
        client.send(r);
        // ADD_FAILURE and not FAIL: FAIL would return from the test with canceller still joinable,
        // and destroying a joinable std::thread terminates the program.
        ADD_FAILURE() << "expected cancellation";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::cancelled);
    }
    canceller.join();
}

TEST_F(LocalServer, CancellationDuringTheBody) {
    std::atomic<bool> cancel{false};
    auto r = request("GET", "/trickle");
    r.cancel = &cancel;
    r.on_body = [&](std::string_view) {
        cancel = true;  // the user pressed Cancel after the first chunk
        // Returning true asks for more data, so only the flag can end the transfer. That is why
        // the expected kind is cancelled and not aborted, which is the kind for a callback that
        // returns false.
        return true;
    };
    try {
        client.send(r);
        ADD_FAILURE() << "expected cancellation";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::cancelled);
    }
}

TEST_F(LocalServer, StreamedBodyToCallbackAndReceiverStop) {
    auto r = request("GET", "/blob");
    std::string collected;
    int head_calls = 0;
    // Expected to run once, with the status already filled in, so that a caller can decide about
    // the body before receiving it.
    r.on_head = [&](const HttpResponse& head) {
        ++head_calls;
        EXPECT_EQ(head.status, 200);
        return true;
    };
    r.on_body = [&](std::string_view piece) {
        collected.append(piece);
        return true;
    };
    auto response = client.send(r);
    EXPECT_EQ(head_calls, 1);
    EXPECT_EQ(collected, BLOB);
    // With on_body set, the content goes to the callback alone and is not collected in memory a
    // second time.
    EXPECT_TRUE(response.body.empty());

    auto stop = request("GET", "/blob");
    // Refusing a piece breaks off an answer already under way, and that counts as an error, unlike
    // declining at the head further down.
    stop.on_body = [](std::string_view) { return false; };
    try {
        client.send(stop);
        ADD_FAILURE() << "expected a stop";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::aborted);
    }

    // Declining at the head is not an error: the answer comes back without its body.
    auto head_only = request("GET", "/blob");
    head_only.on_head = [](const HttpResponse&) { return false; };
    auto answer = client.send(head_only);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body.empty());
}

TEST_F(LocalServer, InMemoryBodyLimit) {
    auto r = request("GET", "/blob");
    // The content has 300000 bytes, so the limit is passed by a wide margin. The caller gets an
    // exception and not the first 1000 bytes.
    r.max_body_bytes = 1000;
    try {
        client.send(r);
        ADD_FAILURE() << "expected too_large";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::too_large);
    }
}

TEST_F(LocalServer, DownloadToFileIsAllOrNothing) {
    test::TempDir dir;
    auto target = dir / "slide.bin";
    auto ok = client.download_to_file(request("GET", "/blob"), target);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(test::read_bytes(target), BLOB);

    auto missing = dir / "missing.bin";
    // An answer other than success creates no file; its body comes back in the response, so the
    // caller can still read the server's error text.
    auto not_found = client.download_to_file(request("GET", "/status/404"), missing);
    EXPECT_EQ(not_found.status, 404);
    EXPECT_EQ(not_found.body, "{\"error\":\"status\"}");
    EXPECT_FALSE(fs::exists(missing));

    std::atomic<bool> cancel{false};
    auto stalled = request("GET", "/trickle");
    stalled.cancel = &cancel;
    // on_body is used here just to set the flag at a known moment, when 1000 bytes have arrived
    // and the download is incomplete.
    stalled.on_body = [&](std::string_view) {
        cancel = true;
        return true;
    };
    EXPECT_THROW(client.download_to_file(stalled, dir / "cancelled.bin"), HttpError);
    // Nothing but the first complete download is left behind.
    std::vector<std::string> names;
    // Listing the directory, instead of testing for cancelled.bin alone, also catches a partial
    // file left under some other name.
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"slide.bin"});
}

TEST_F(LocalServer, RedirectsAreReturnedUnlessFollowed) {
    // Plain send() hands back the 302 with its Location untouched, still relative and not
    // resolved.
    auto raw = client.send(request("GET", "/redirect/2"));
    EXPECT_EQ(raw.status, 302);
    EXPECT_TRUE(raw.is_redirect());
    EXPECT_EQ(raw.header("Location"), "/redirect/1");

    std::vector<std::string> checked;
    // max_redirects keeps its default, so this also checks that the default allows eight hops.
    RedirectPolicy policy;
    // Called with the absolute URL of each hop. The first URL is not reported: eight redirects
    // give eight entries, from /redirect/7 down to /redirect/0.
    policy.check_target = [&](const std::string& url) { checked.push_back(url); };
    auto followed = client.send_following_redirects(request("GET", "/redirect/8"), policy);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "arrived");
    EXPECT_EQ(followed.url, base + "/redirect/0");
    ASSERT_EQ(checked.size(), 8u);
    EXPECT_EQ(checked.front(), base + "/redirect/7");
}

TEST_F(LocalServer, RedirectFailures) {
    struct Case {
        std::string path;
        int max;
        std::string message;
    };
    // Both counting cases need exactly one hop more than allowed: nine against a limit of 8, and
    // two against a limit of 1. Together with the eight-hop success above, this fixes the limit as
    // inclusive.
    const Case cases[] = {{"/redirect/9", 8, "The remote server redirected too many times."},
                          {"/redirect/2", 1, "The remote server redirected too many times."},
                          {"/redirect-empty", 8, "The remote server redirected without a destination URL."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RedirectPolicy policy;
        policy.max_redirects = c.max;
        try {
            client.send_following_redirects(request("GET", c.path), policy);
            ADD_FAILURE() << "expected a redirect failure";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpErrorKind::redirect);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // A 3xx without Location is an ordinary answer.
    EXPECT_EQ(client.send_following_redirects(request("GET", "/redirect-no-location")).status, 302);

    // A policy can refuse a target before it is requested.
    RedirectPolicy refuse;
    // The callback's own exception is expected to reach the caller, so a policy can report a
    // refusal in its own terms.
    refuse.check_target = [](const std::string&) { throw std::runtime_error("refused"); };
    EXPECT_THROW(client.send_following_redirects(request("GET", "/redirect/1"), refuse), std::runtime_error);
}

TEST_F(LocalServer, RedirectMethodsAndCredentials) {
    auto post = request("POST", "/see-other");
    post.with_json({{"x", 1}});
    auto seen = client.send_following_redirects(post).json_object();
    EXPECT_EQ(seen["method"], "GET");
    // Switching to GET has to drop the body too, not just change the method.
    EXPECT_EQ(seen["body"], "");

    auto keep = request("POST", "/temporary");
    keep.with_json({{"x", 1}});
    auto kept = client.send_following_redirects(keep).json_object();
    EXPECT_EQ(kept["method"], "POST");
    EXPECT_EQ(json::parse(kept["body"].get<std::string>()), json({{"x", 1}}));

    // An absolute Location with the same scheme, host and port is still the same origin, so the
    // Authorization header stays.
    auto same = request("GET", "/same-origin");
    same.headers.set("Authorization", "Bearer secret");
    // value() with a default turns a missing header into a failed comparison.
    EXPECT_EQ(client.send_following_redirects(same).json_object()["headers"].value("authorization", ""),
              "Bearer secret");

    // The redirect leads to the same listener, but under the name localhost. Origins are compared
    // as written and not by the machine they reach, so the credentials must be dropped.
    auto other = request("GET", "/elsewhere");
    other.headers.set("Authorization", "Bearer secret");
    auto answer = client.send_following_redirects(other).json_object();
    EXPECT_FALSE(answer["headers"].contains("authorization"));
}

TEST_F(LocalServer, AddressFilterRefusesConnections) {
    auto r = request("GET", "/echo");
    // The filter receives the numeric address of the peer, not the host name. A refusal has its
    // own error kind but also counts as a connection failure.
    r.allow_address = [](const std::string& ip) { return ip != "127.0.0.1"; };
    try {
        client.send(r);
        ADD_FAILURE() << "expected a refusal";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::refused_address);
        EXPECT_TRUE(e.is_connection_failure());
    }
    // The same request with the opposite filter must succeed, which shows that the filter alone
    // caused the refusal.
    r.allow_address = [](const std::string& ip) { return ip == "127.0.0.1"; };
    EXPECT_EQ(client.send(r).status, 200);
}

// Service calls against misbehaving answers: each ends with a clear error within its deadline.
TEST_F(LocalServer, ServiceCallsSurviveHostileAnswers) {
    // These variables direct service calls to the fixture's server, so the requests below need to
    // give nothing but a path.
    test::ScopedEnv dev("LUMENFIELD_DEV", "1");
    test::ScopedEnv url("LUMENFIELD_API_BASE_URL", base.c_str());
    struct Case {
        const char* path;
        bool transport_error;  // HttpError rather than ServiceApiError
        // "timed out" serves as a marker for the deadline case and is not compared with the error
        // text. For transport errors the message isn't checked at all; for ServiceApiError it must
        // match exactly.
        const char* message;
    };
    const Case cases[] = {
        {"/drip", true, "timed out"},
        {"/deep-json", false, "The Lumenfield service sent an answer nested too deeply."},
        {"/huge-json", false, "The Lumenfield service sent an answer larger than 8 MB."},
        {"/huge-header", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ServiceRequest r;
        r.path = c.path;
        // Only the drip is about the deadline; the others get time to arrive on a loaded machine.
        const bool drip = std::string(c.message) == "timed out";
        // At one byte per 100 ms, about ten bytes arrive within the second, so no single read is
        // silent for long and the limit on the whole call has to end it.
        r.timeout = drip ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(10000);
        const auto started = std::chrono::steady_clock::now();
        try {
            send_service_request(r, &client);
            ADD_FAILURE() << "expected an error";
        } catch (const HttpError& e) {
            EXPECT_TRUE(c.transport_error) << e.what();
            EXPECT_EQ(e.is_timeout(), std::string(c.message) == "timed out") << e.what();
        } catch (const ServiceApiError& e) {
            EXPECT_FALSE(c.transport_error) << e.what();
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // The 5 s of slack allow for a busy machine while still catching a call that ignores its
        // deadline.
        EXPECT_LT(std::chrono::steady_clock::now() - started, r.timeout + 5s);
    }
    // The cancel flag ends a dripping call as well.
    std::atomic<bool> cancel{false};
    ServiceRequest dripping;
    dripping.path = "/drip";
    // Far beyond the 300 ms after which the flag is set, so the expected error is a cancellation
    // and not a time-out.
    dripping.timeout = 60s;
    dripping.cancel = &cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        cancel = true;
    });
    try {
        send_service_request(dripping, &client);
        ADD_FAILURE() << "expected cancellation";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::cancelled);
    }
    canceller.join();
    // The generic helper does not parse what is nested too deeply either.
    EXPECT_EQ(client.send(request("GET", "/deep-json")).json_object(), json::object());
    // The client is still usable.
    EXPECT_EQ(client.send(request("GET", "/echo")).status, 200);
}

TEST_F(LocalServer, RedirectChainsAcrossOriginsAndMethods) {
    const std::string same = base + "/echo";
    // The same listener under another host name. This counts as a different origin, yet /echo can
    // still report what arrived there.
    const std::string other = "http://localhost:" + std::to_string(port) + "/echo";
    client.default_headers().set("User-Agent", "Lumenfield/test");
    // Defaults carry credentials here as well as the request itself: a redirect to another origin
    // must lose both, so dropping only the request's headers would fail the check.
    client.default_headers().set("Authorization", "Bearer default-token");
    client.default_headers().set("X-Api-Key", "default-key");
    struct Case {
        const char* name;
        const char* method;
        int status;
        std::string target;
        const char* method_seen;  // nullptr: refused
        bool body_seen;
        bool credentials_seen;
    };
    // The rules covered: 301, 302 and 303 turn POST into GET without a body; 307 keeps both, but
    // is refused, as is 308, when the body would go to another origin. In the last case the chain
    // returns to the first origin, and the credentials dropped on the way out must not come back.
    const Case cases[] = {
        {"GET 302 same origin", "GET", 302, same, "GET", false, true},
        {"GET 302 other origin", "GET", 302, other, "GET", false, false},
        {"GET 301 other origin", "GET", 301, other, "GET", false, false},
        {"GET 307 other origin", "GET", 307, other, "GET", false, false},
        {"POST 301 same origin", "POST", 301, same, "GET", false, true},
        {"POST 302 same origin", "POST", 302, same, "GET", false, true},
        {"POST 302 other origin", "POST", 302, other, "GET", false, false},
        {"POST 303 other origin", "POST", 303, other, "GET", false, false},
        {"POST 307 same origin", "POST", 307, same, "POST", true, true},
        {"POST 307 other origin", "POST", 307, other, nullptr, false, false},
        {"POST 308 other origin", "POST", 308, other, nullptr, false, false},
        {"two hops out and back", "GET", 302, "http://localhost:" + std::to_string(port) + redirect_to(302, same),
         "GET", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The target is escaped into the query, so the first answer redirects to it with the
        // chosen status. In the two-hop case the target is itself a redirect_to URL, whose inner
        // escapes survive until the second hop.
        auto r = request(c.method, redirect_to(c.status, c.target));
        r.headers.set("Cookie", "session=abc");
        // Overrides the default of the same name, so there are two possible sources for this
        // header when it must not be sent.
        r.headers.set("X-Api-Key", "caller-key");
        if (std::string(c.method) == "POST") r.with_json({{"x", 1}});
        // For refused cases there is no echo to examine; the error kind is the whole result.
        if (!c.method_seen) {
            try {
                client.send_following_redirects(r);
                ADD_FAILURE() << "expected a refusal";
            } catch (const HttpError& e) {
                EXPECT_EQ(e.kind(), HttpErrorKind::redirect) << e.what();
            }
            continue;
        }
        auto seen = client.send_following_redirects(r).json_object();
        EXPECT_EQ(seen["method"], c.method_seen);
        EXPECT_EQ(seen["body"] != "", c.body_seen);
        auto headers = seen["headers"];
        EXPECT_EQ(headers["user-agent"], "Lumenfield/test");
        // The three credential headers must share one fate, while User-Agent, checked just above,
        // survives every redirect.
        for (const char* name : {"authorization", "x-api-key", "cookie"})
            EXPECT_EQ(headers.contains(name), c.credentials_seen) << name;
    }
}

TEST(HttpRedirects, DowngradesAndCrossSiteBodiesAreRefused) {
    struct Case {
        const char* from;
        const char* to;
        int status;
        bool with_body;
        bool refused;
    };
    // The call only computes the next request, so no host is contacted. Going from https to http
    // is refused even on the same host, and also when the scheme is in capitals or port 443 is
    // named. The opposite direction is allowed. A kept body may follow a redirect within its
    // origin but not to another host.
    const Case cases[] = {
        {"https://a.example/x", "http://a.example/y", 302, false, true},
        {"https://a.example/x", "http://b.example/y", 301, false, true},
        {"https://a.example/x", "HTTP://a.example:443/y", 307, false, true},
        {"https://a.example/x", "https://b.example/y", 302, false, false},
        {"http://a.example/x", "https://a.example/y", 302, false, false},
        {"https://a.example/x", "https://b.example/y", 307, true, true},
        {"https://a.example/x", "https://a.example/y", 308, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        auto r = HttpRequest::make(c.with_body ? "PUT" : "GET", c.from);
        if (c.with_body) r.body = "data";
        if (c.refused) {
            EXPECT_THROW(redirected_request(r, c.status, c.to), HttpError);
        } else {
            EXPECT_EQ(redirected_request(r, c.status, c.to).url, c.to);
        }
    }
}

// A proxy that records what reaches it and answers every request itself.
class LoggingProxy {
public:
    // The pre-routing handler runs before any route lookup, and returning Handled ends the
    // processing there, so the proxy needs no routes and forwards nothing.
    LoggingProxy() {
        _server.set_pre_routing_handler([this](const httplib::Request& q, httplib::Response& r) {
            std::lock_guard lock(_mutex);
            // The target is logged as it was received. A client talking to a proxy sends the full
            // URL there, so an entry shows where the request was meant to go. A missing
            // Authorization header leaves nothing after "auth=".
            _seen.push_back(q.method + " " + q.target + " auth=" + q.get_header_value("Authorization"));
            r.set_content("{\"via\": \"proxy\"}", "application/json");
            return httplib::Server::HandlerResponse::Handled;
        });
        _port = _server.bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server.listen_after_bind(); });
    }
    // The thread must be joined before the members go. They are destroyed in reverse order, so
    // _seen and _mutex would vanish first while a handler could still be using them.
    ~LoggingProxy() {
        _server.stop();
        _thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }
    // Returns a copy made under the lock, because the server's threads may append while the test
    // is reading.
    std::vector<std::string> seen() {
        std::lock_guard lock(_mutex);
        return _seen;
    }

private:
    httplib::Server _server;
    std::thread _thread;
    int _port = 0;
    std::mutex _mutex;
    std::vector<std::string> _seen;
};

TEST_F(LocalServer, ProxiesNeverSeeLoopbackTrafficOrPlainTokens) {
    LoggingProxy proxy;
    test::ScopedEnv http_proxy("http_proxy", proxy.url().c_str());
    test::ScopedEnv all_proxy("ALL_PROXY", proxy.url().c_str());
    // Both spellings are overridden, since an exemption inherited from the surrounding environment
    // could send requests past the proxy and spoil the counts below.
    test::ScopedEnv no_proxy("no_proxy", nullptr);
    test::ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

    // This machine is reached directly, token and all.
    auto local = request("GET", "/echo");
    local.headers.set("Authorization", "Bearer local-token");
    EXPECT_EQ(client.send(local).json_object()["headers"]["authorization"], "Bearer local-token");
    // The name localhost has to be recognised as this machine too, not just the numeric address.
    auto by_name = HttpRequest::make("GET", "http://localhost:" + std::to_string(port) + "/echo");
    EXPECT_EQ(client.send(by_name).status, 200);
    EXPECT_TRUE(proxy.seen().empty());

    // A token never goes over plain http to another machine, proxy or not.
    for (const char* header : {"Authorization", "X-Api-Key", "Cookie"}) {
        SCOPED_TRACE(header);
        // This address belongs to a range reserved for documentation, so no real host is expected
        // there. The request must be refused as invalid before anything is sent, to the proxy
        // included.
        auto remote = HttpRequest::make("GET", "http://192.0.2.10:8080/me");
        remote.headers.set(header, "secret");
        try {
            client.send(remote);
            ADD_FAILURE() << "expected a refusal";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpErrorKind::invalid_request) << e.what();
        }
    }
    EXPECT_TRUE(proxy.seen().empty());

    // The address guard judges the target, not the proxy in front of it.
    std::vector<std::string> asked;
    auto guarded = HttpRequest::make("GET", "http://192.0.2.10:8080/slide.svs");
    guarded.with_timeout(10s);
    // Recording each address shows which one is judged: the target's must appear, exactly once,
    // and not the proxy's loopback address.
    guarded.allow_address = [&](const std::string& ip) {
        asked.push_back(ip);
        return ip != "192.0.2.10";
    };
    try {
        client.send(guarded);
        ADD_FAILURE() << "expected a refusal";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::refused_address) << e.what();
    }
    EXPECT_EQ(asked, std::vector<std::string>{"192.0.2.10"});
    EXPECT_TRUE(proxy.seen().empty());

    // The lambda refers to this vector, so it is emptied before the same request is used again
    // with the opposite verdict.
    asked.clear();
    guarded.allow_address = [&](const std::string& ip) {
        asked.push_back(ip);
        return ip == "192.0.2.10";
    };
    // The answer can only have come from the proxy, which shows that an accepted target is still
    // reached through it.
    EXPECT_EQ(client.send(guarded).json_object()["via"], "proxy");
    EXPECT_EQ(asked, std::vector<std::string>{"192.0.2.10"});
    ASSERT_EQ(proxy.seen().size(), 1u);
    EXPECT_EQ(proxy.seen()[0], "GET http://192.0.2.10:8080/slide.svs auth=");

    // no_proxy is honoured and leaves the guard to judge the real peer.
    test::ScopedEnv skip("no_proxy", "example.test, 192.0.2.10");
    auto direct = HttpRequest::make("GET", "http://192.0.2.10:8080/slide.svs");
    // The target is now exempt from the proxy, so the guard judges a direct connection. The
    // refusal together with the unchanged count of one shows that the request didn't fall back to
    // the proxy.
    direct.allow_address = [](const std::string& ip) { return ip != "192.0.2.10"; };
    EXPECT_THROW(client.send(direct), HttpError);
    EXPECT_EQ(proxy.seen().size(), 1u);
}

TEST_F(LocalServer, AddressGuardAlsoJudgesKeptAliveConnections) {
    auto open = request("GET", "/echo");
    EXPECT_EQ(client.send(open).status, 200);  // leaves a kept-alive connection
    auto r = request("GET", "/echo");
    r.allow_address = [](const std::string& ip) { return ip == "127.0.0.1"; };
    EXPECT_EQ(client.send(r).status, 200);
    // A connection accepted under the earlier filter may still be open. The verdict belongs to the
    // request and not to the connection, so the guard must be asked again before reuse.
    r.allow_address = [](const std::string&) { return false; };
    try {
        client.send(r);
        ADD_FAILURE() << "expected a refusal";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::refused_address);
    }
}

TEST_F(LocalServer, DownloadsHaveASizeCap) {
    test::TempDir dir;
    auto r = request("GET", "/blob");
    // The cap for downloads is separate from max_body_bytes, which limits bodies held in memory.
    r.max_file_bytes = 1000;
    try {
        client.download_to_file(r, dir / "big.bin");
        ADD_FAILURE() << "expected too_large";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::too_large) << e.what();
    }
    // Checks the whole directory, so neither the target nor a partial file under another name may
    // remain.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(HttpAddresses, LoopbackHostsAreNamedExactly) {
    struct Case {
        const char* host;
        bool loopback;
    };
    // A name that merely begins with 127. or localhost is an ordinary DNS name and can point
    // anywhere, so a prefix test is not enough. The whole 127 block counts, as does the long
    // spelling of ::1 and its bracketed form; the IPv4-mapped form does not, nor does an empty
    // host.
    const Case cases[] = {
        {"localhost", true},        {"LocalHost", true},         {"127.0.0.1", true},
        {"127.1.2.3", true},        {"::1", true},               {"[::1]", true},
        {"127.attacker.example", false}, {"127.0.0.1.nip.io", false}, {"localhost.attacker.example", false},
        {"128.0.0.1", false},       {"::2", false},              {"", false},
        {"0:0:0:0:0:0:0:1", true},  {"[::ffff:127.0.0.1]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(HttpClient, InvalidRequestsAreRefusedBeforeSending) {
    HttpClient client;
    struct Case {
        std::string method, url, header_name, header_value;
    };
    // A line break inside a URL or header value would start a new header line in the request, so
    // it must be rejected and not sent. The other cases are foreign schemes, an unknown method and
    // a header name with a space in it.
    const Case cases[] = {
        {"GET", "file:///etc/passwd", "", ""},
        {"GET", "ftp://127.0.0.1/x", "", ""},
        {"GET", "http://127.0.0.1:1/a\r\nX-Injected: 1", "", ""},
        {"BREW", "http://127.0.0.1:1/", "", ""},
        {"GET", "http://127.0.0.1:1/", "X-Note", "a\r\nX-Injected: 1"},
        {"GET", "http://127.0.0.1:1/", "Bad Name", "v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.header_name);
        auto r = HttpRequest::make(c.method, c.url);
        // An empty name marks the cases that test the method or the URL and need no extra header.
        if (!c.header_name.empty()) r.headers.set(c.header_name, c.header_value);
        try {
            client.send(r);
            ADD_FAILURE() << "expected invalid_request";
        } catch (const HttpError& e) {
            // The exact kind matters: an attempt to connect to port 1 would most likely end as a
            // connection failure instead, so invalid_request shows that the check comes first.
            EXPECT_EQ(e.kind(), HttpErrorKind::invalid_request) << e.what();
        }
    }
}

TEST(HttpClient, RefusedConnectionIsAConnectionFailure) {
    // Bind a socket without listening, note its port and close it: nobody listens there.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Zero-initialised, so the port is 0 and the system picks a free one at bind().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    // Fetches the port that the system chose; it is in network byte order, hence the ntohs()
    // below.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int port = ntohs(addr.sin_port);
    close(fd);
    HttpClient client;
    try {
        client.send(HttpRequest::make("GET", "http://127.0.0.1:" + std::to_string(port) + "/"));
        ADD_FAILURE() << "expected a connection failure";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::connection) << e.what();
    }
}

TEST(HttpClient, TlsCertificatesAreAlwaysVerified) {
    if (!test::have_program("openssl")) LUMENFIELD_MISSING_PEER("openssl command not available");
    test::TempDir dir;
    auto cert = dir / "cert.pem", key = dir / "key.pem";
    std::string out;
    // The certificate names the very address that is contacted, so the host name matches and the
    // missing trusted issuer is what remains to be rejected. -nodes leaves the key without a
    // passphrase, so nothing prompts for one.
    int rc = test::run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                                   key.string() + " -out " + cert.string() + " 2>&1",
                               &out);
    ASSERT_EQ(rc, 0) << out;
    httplib::SSLServer tls(cert.c_str(), key.c_str());
    // False if the certificate or key could not be loaded. Checking here avoids mistaking a broken
    // server for a rejected certificate.
    ASSERT_TRUE(tls.is_valid());
    tls.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("secret", "text/plain"); });
    int port = tls.bind_to_any_port("127.0.0.1");
    // The thread uses tls by reference, so the server must be stopped and the thread joined before
    // this test returns.
    std::thread t([&] { tls.listen_after_bind(); });
    HttpClient client;
    try {
        client.send(HttpRequest::make("GET", "https://127.0.0.1:" + std::to_string(port) + "/"));
        ADD_FAILURE() << "a self-signed certificate was accepted";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::tls) << e.what();
        EXPECT_TRUE(e.is_connection_failure());
    }
    tls.stop();
    t.join();
}

TEST(HttpAddresses, ResolveAndOrigin) {
    struct Case {
        const char* base;
        const char* ref;
        const char* expected;
    };
    // A leading slash replaces the whole path and the old query; a bare name replaces only the
    // last segment, so x/y with z gives x/z; ".." climbs one level; a double slash keeps just the
    // scheme. A raw space comes out as %20.
    const Case cases[] = {
        {"https://a.example/x/y?q=1", "/z", "https://a.example/z"},
        {"https://a.example/x/y", "z", "https://a.example/x/z"},
        {"https://a.example/x/y", "../z?k=v", "https://a.example/z?k=v"},
        {"https://a.example/x", "//b.example/p", "https://b.example/p"},
        {"http://a.example/x", "https://c.example/", "https://c.example/"},
        {"https://a.example/x", "/with space", "https://a.example/with%20space"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_url(c.base, c.ref), c.expected) << c.ref;
    // An absolute reference replaces the base entirely, so its scheme must be checked again after
    // resolving; only http and https results appear among the accepted cases.
    EXPECT_THROW(resolve_url("https://a.example/", "ftp://b.example/"), HttpError);
    EXPECT_THROW(resolve_url("https://a.example/", "javascript:alert(1)"), HttpError);

    // Scheme and host are lower-cased and the default port is written out, so two spellings of one
    // origin compare equal as strings.
    EXPECT_EQ(url_origin("HTTPS://A.Example/x"), "https://a.example:443");
    EXPECT_EQ(url_origin("http://a.example:8080/x"), "http://a.example:8080");
    // The scheme is part of the origin: the same host over http and https must not count as one.
    EXPECT_NE(url_origin("http://a.example/"), url_origin("https://a.example/"));
}

TEST(HttpAddresses, ContentRange) {
    struct Case {
        const char* text;
        bool valid;
        std::uint64_t first, last;
        std::optional<std::uint64_t> total;
    };
    // The last position is inclusive and must lie below the total: 0-99 of 99 fails, since 99
    // bytes end at position 98, while 1-1 of 2 is a valid single byte. An asterisk as total means
    // unknown and leaves total empty. The unit is matched without regard to case, trailing text is
    // rejected, and a number too large for 64 bits fails instead of wrapping around.
    const Case cases[] = {
        {"bytes 0-99/1000", true, 0, 99, 1000},
        {"bytes 500-999/*", true, 500, 999, std::nullopt},
        {"BYTES 1-1/2", true, 1, 1, 2},
        {"bytes 10-5/100", false, 0, 0, std::nullopt},
        {"bytes 0-99/99", false, 0, 0, std::nullopt},
        {"bytes */1000", false, 0, 0, std::nullopt},
        {"items 0-1/2", false, 0, 0, std::nullopt},
        {"bytes 0-99/1000x", false, 0, 0, std::nullopt},
        {"bytes 0-99999999999999999999999/1", false, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_content_range(c.text);
        ASSERT_EQ(r.has_value(), c.valid);
        // The numbers in the invalid rows are placeholders, so nothing more is compared for them.
        if (!r) continue;
        EXPECT_EQ(r->first, c.first);
        EXPECT_EQ(r->last, c.last);
        EXPECT_EQ(r->total, c.total);
    }
}

}  // namespace
