// Telemetry: the sanitiser, the device identifier, and events as the development server receives
// them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/errors.h"
#include "fixtures/devserver_account.h"
#include "fixtures/devserver_process.h"
#include "fixtures/test_support.h"
#include "services/telemetry.h"
#include "services/app_paths.h"
#include "services/digest.h"
#include "services/http_client.h"

using namespace lumenfield;
using namespace std::chrono_literals;
using lumenfield::test::ScopedEnv;
namespace client = lumenfield::telemetry::client;
using Props = client::Properties;
namespace fs = std::filesystem;

namespace {

bool is_hex32(const std::string& s) {
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A development run pointed at a fresh dev server, with its own home folder.
class TelemetryRun : public ::testing::Test {
protected:
    test::TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    test::DevServerProcess server{{"--auto-approve"}};
    ScopedEnv dev{"LUMENFIELD_DEV", "1"};
    ScopedEnv url{"LUMENFIELD_API_BASE_URL", server.url().c_str()};
    std::string machine_id = uuid4_hex();
    HttpClient client;

    nlohmann::ordered_json events(const std::string& name = {}) {
        std::string path = "/dev/events?machine_id=" + machine_id + (name.empty() ? "" : "&event_name=" + name);
        auto body = client.send(HttpRequest::make("GET", server.url() + path)).body;
        return nlohmann::ordered_json::parse(body)["items"];
    }

    // Waits until `count` events have arrived (or a generous limit passes) and returns them.
    nlohmann::ordered_json wait_for_events(std::size_t count, const std::string& name = {}) {
        auto deadline = std::chrono::steady_clock::now() + 15s;
        auto items = events(name);
        while (items.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            items = events(name);
        }
        return items;
    }
};

// Must stay the first test: nothing in this process has called init yet.
TEST_F(TelemetryRun, TrackBeforeInitSendsNothing) {
    client::track("app_start", {{"quality_level", "high"}});
    client::report_error("startup_failure");
    EXPECT_TRUE(client::build_event_body("app_start", Props::object()).empty());
    std::this_thread::sleep_for(1500ms);
    auto all = nlohmann::json::parse(client.send(HttpRequest::make("GET", server.url() + "/dev/events")).body);
    EXPECT_TRUE(all["items"].empty());
}

TEST(TelemetrySanitiser, Properties) {
    const std::string long_text(600, 'a');
    Props list20 = Props::array();
    for (int i = 0; i < 20; ++i) list20.push_back(i);
    struct Case {
        const char* name;
        Props input;
        Props expected;
    };
    const Case cases[] = {
        {"personal keys dropped", {{"user_email", "x"}, {"Full_Name", "y"}, {"auth_token", "z"}, {"kept", 1}}, {{"kept", 1}}},
        // Keys are judged as they would be sent: "file-name" goes out as "file_name".
        {"keys judged after making them safe",
         {{"file-name", "a"}, {"File Path", "b"}, {"E-Mail", "c"}, {"source-url", "d"}, {"format", ".svs"}},
         {{"format", ".svs"}}},
        {"secret and personal keys",
         {{"api_key", 1}, {"x-api-key", 1}, {"cookie", 1}, {"auth", 1}, {"credential", 1}, {"token", 1},
          {"secret", 1}, {"password", 1}, {"ssn", 1}, {"phone", 1}, {"session_id", "s"}},
         {{"session_id", "s"}}},
        {"more dropped keys",
         {{"file_path", "/a"}, {"source_url", "u"}, {"patient_id", 1}, {"STACK", "s"}, {"traceback", "t"},
          {"Authorization", "a"}, {"remote_host", "example.org"}},
         {{"remote_host", "example.org"}}},
        {"stack_hash passes", {{"stack_hash", "abcd"}}, {{"stack_hash", "abcd"}}},
        {"e-mail text", {{"note", "write to Jane.Doe+x@Example.co.uk please"}}, {{"note", "[redacted]"}}},
        {"home path text", {{"where", "opened /home/alice/slides/a.svs"}}, {{"where", "[redacted]"}}},
        {"mac path text", {{"where", "/Users/bob/x"}}, {{"where", "[redacted]"}}},
        {"windows path text", {{"where", "C:\\Users\\bob\\a.svs"}}, {{"where", "[redacted]"}}},
        {"safe key", {{"zoom level!", 5}}, {{"zoom_level", 5}}},
        {"punctuation key dropped", {{"!!!", 1}, {"__", 2}}, Props::object()},
        {"later key wins", {{"a b", 1}, {"a_b", 2}}, {{"a_b", 2}}},
        {"long text cut", {{"t", long_text}}, {{"t", std::string(509, 'a') + "..."}}},
        {"512 kept", {{"t", std::string(512, 'b')}}, {{"t", std::string(512, 'b')}}},
        {"list cut", {{"l", list20}}, {{"l", Props(std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})}}},
        {"nested maps and lists",
         {{"ctx", {{"password", "p"}, {"n", 1}}}, {"items", Props::array({"a@b.org", 2.5, true, nullptr})}},
         {{"ctx", {{"n", 1}}}, {"items", Props::array({"[redacted]", 2.5, true, nullptr})}}},
        {"scalars stay", {{"i", -3}, {"u", 7u}, {"f", 1.5}, {"b", false}, {"z", nullptr}},
         {{"i", -3}, {"u", 7u}, {"f", 1.5}, {"b", false}, {"z", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client::sanitize_properties(c.input).dump(), c.expected.dump());
    }
}

TEST(TelemetrySanitiser, EntryAndKeyLimits) {
    Props many = Props::object();
    many["email"] = "dropped but counted";
    for (int i = 1; i < 70; ++i) many["k" + std::to_string(i)] = i;
    auto out = client::sanitize_properties(many);
    EXPECT_EQ(out.size(), 63u);  // 64 entries examined, the first of them dropped
    EXPECT_TRUE(out.contains("k63"));
    EXPECT_FALSE(out.contains("k64"));

    auto keyed = client::sanitize_properties({{std::string(80, 'k'), 1}});
    ASSERT_EQ(keyed.size(), 1u);
    EXPECT_EQ(keyed.begin().key(), std::string(64, 'k'));
    // Each non-ASCII character becomes one "_".
    EXPECT_EQ(client::safe_key("größe µm"), "gr__e__m");
}

TEST(TelemetrySanitiser, TextRule) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::string accented(600, 'x');
    std::string e600;
    for (int i = 0; i < 600; ++i) e600 += "\xc3\xa9";  // "é"
    std::string e509;
    for (int i = 0; i < 509; ++i) e509 += "\xc3\xa9";
    const Case cases[] = {
        {"plain words", "plain words"},
        {"user@example.com", "[redacted]"},
        {"MAIL: A.B_C%D-E@SUB.EXAMPLE.ORG.", "[redacted]"},
        {"@example.com", "@example.com"},
        // Anything shaped like an address names someone, with or without a top-level domain.
        {"x@localhost", "[redacted]"},
        {"contact jane@localhost now", "[redacted]"},
        {"a@b.c", "[redacted]"},
        {"a@b.com1", "[redacted]"},
        // Every absolute or home-relative path, not only those below a home folder.
        {"D:\\data\\", "[redacted]"},
        {"D:\\data\\scan.tif", "[redacted]"},
        {"D:\\scan.tif", "[redacted]"},
        {"open d:/slides/a.svs failed", "[redacted]"},
        {"\\\\fileserver\\pathology\\case.svs", "[redacted]"},
        {"/home/carol", "[redacted]"},
        {"/home/carol/x", "[redacted]"},
        {"/srv/data/x.svs", "[redacted]"},
        {"File not found: /data/patients/smith.svs", "[redacted]"},
        {"cannot read '/mnt/scans/b.ndpi'", "[redacted]"},
        {"~/slides/a.svs", "[redacted]"},
        {"see ~carol/notes", "[redacted]"},
        // Credentials in error texts.
        {"HTTP 401: Bearer abc.def", "[redacted]"},
        {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "[redacted]"},
        {"retry with token=a1b2c3", "[redacted]"},
        {"api_key: 12345", "[redacted]"},
        {"password = hunter2", "[redacted]"},
        {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig", "[redacted]"},
        // Ordinary texts that merely contain a slash, a colon or one of those words stay.
        {"image/jpeg", "image/jpeg"},
        {"and/or 1/2 HTTP/1.1", "and/or 1/2 HTTP/1.1"},
        {"ratio 3 / 4", "ratio 3 / 4"},
        {"HTTP 404: Not found", "HTTP 404: Not found"},
        {"basic info", "basic info"},
        {"token expired", "token expired"},
        {"(512, 512, 3)", "(512, 512, 3)"},
        {e600, e509 + "..."},
        {"bad \xff utf-8", "bad \xef\xbf\xbd utf-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(client::sanitize_text(c.text), c.expected) << c.text;
}

TEST(TelemetryContext, FileAndLinkDescriptions) {
    test::TempDir dir;
    auto file = dir / "Scan.OME.TIF";
    test::write_bytes(file, std::string("II*\0\x08\0\0\0rest", 12));
    auto described = client::describe_file(file, "TiffLoader");
    EXPECT_EQ(described.dump(), R"({"loader":"TiffLoader","file_size_bytes":12,"magic_bytes":"49492A0008000000"})");
    EXPECT_EQ(client::describe_file(dir / "missing.svs", "").dump(), "{}");
    EXPECT_EQ(client::describe_file(dir.path(), "X").dump(), R"({"loader":"X"})");
    test::write_bytes(dir / "empty.tif", "");
    EXPECT_EQ(client::describe_file(dir / "empty.tif").dump(), R"({"file_size_bytes":0})");

    struct Case {
        const char* url;
        const char* expected;
    };
    const Case links[] = {
        // A host of the user's own (a hospital's, a lab's) is not named; a public file service's is.
        {"HTTPS://Data.Example.ORG:8443/a/b/Slide.SVS?dl=1#top", R"({"remote_host":"other","remote_scheme":"https","format":".svs"})"},
        {"https://user:pw@[2001:db8::1]/x.nd2", R"({"remote_host":"other","remote_scheme":"https","format":".nd2"})"},
        {"https://host/.hidden", R"({"remote_host":"other","remote_scheme":"https","format":""})"},
        {"https://host/dir.v2/file", R"({"remote_host":"other","remote_scheme":"https","format":""})"},
        {"https://drive.google.com/uc?export=download&id=x", R"({"remote_host":"drive.google.com","remote_scheme":"https","format":""})"},
        {"https://www.dropbox.com/s/k/a.svs?dl=1", R"({"remote_host":"www.dropbox.com","remote_scheme":"https","format":".svs"})"},
        {"https://contoso.sharepoint.com/x.czi", R"({"remote_host":"sharepoint.com","remote_scheme":"https","format":".czi"})"},
        {"https://notdropbox.com/a.svs", R"({"remote_host":"other","remote_scheme":"https","format":".svs"})"},
        {"not a link", R"({"remote_host":"","remote_scheme":"","format":""})"},
    };
    for (const auto& c : links) EXPECT_EQ(client::remote_event_context(c.url).dump(), c.expected) << c.url;

    auto local = client::load_file_event_context(file, "", "TiffLoader");
    EXPECT_EQ(local.dump(),
              R"({"format":".tif","file_source":"local","loader":"TiffLoader","file_size_bytes":12,"magic_bytes":"49492A0008000000"})");
    auto remote = client::load_file_event_context(file, "https://cdn.example.org/s/x.czi", "");
    EXPECT_EQ(remote.dump(),
              R"({"format":".czi","file_source":"remote","file_size_bytes":12,"magic_bytes":"49492A0008000000","remote_host":"other","remote_scheme":"https"})");
    EXPECT_EQ(client::display_name_event_context("Slide 1.SVS", "").dump(), R"({"format":".svs","file_source":"local"})");
    // Everything the helpers produce survives the sanitiser.
    EXPECT_EQ(client::sanitize_properties(remote).dump(), remote.dump());
}

TEST(RandomIdentifiers, Version4UuidsAndHexOfTheAskedLength) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = uuid4_hex();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_EQ(id[12], '4') << id;                                      // version
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;  // RFC 4122 variant
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(random_hex(0), "");
    EXPECT_EQ(random_hex(300).size(), 600u);  // more than one getentropy call's worth
}

TEST(TelemetryMachineId, StoredStableAndPreferred) {
    test::TempDir home;
    ScopedEnv home_env("HOME", home.path().c_str());
    auto file = home.path() / ".config" / "Lumenfield" / "machine-id.json";
    std::string id = client::get_machine_id();
    EXPECT_TRUE(is_hex32(id)) << id;
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(nlohmann::json::parse(test::read_bytes(file))["machine_id"], id);
    EXPECT_EQ(client::get_machine_id(), id);

    // The stored random identifier stays (an update keeps it).
    const std::string earlier = "0123456789abcdef0123456789abcdef";
    test::write_bytes(file, nlohmann::json{{"machine_id", earlier}, {"origin", "random"}}.dump());
    EXPECT_EQ(client::get_machine_id(), earlier);
    // One that earlier versions derived from the machine is replaced once by a random one.
    test::write_bytes(file, nlohmann::json{{"machine_id", earlier}}.dump());
    const std::string replaced = client::get_machine_id();
    EXPECT_NE(replaced, earlier);
    EXPECT_TRUE(is_hex32(replaced));
    EXPECT_EQ(client::get_machine_id(), replaced);

    // A damaged file is replaced by a valid identifier.
    for (const char* damaged : {"{", "{\"machine_id\": \"SHORT\"}", "[]"}) {
        test::write_bytes(file, damaged);
        std::string fresh = client::get_machine_id();
        EXPECT_TRUE(is_hex32(fresh)) << damaged;
        EXPECT_EQ(nlohmann::json::parse(test::read_bytes(file))["machine_id"], fresh);
    }
}

TEST_F(TelemetryRun, EventsArriveSanitisedWithTheDocumentedBody) {
    client::init(machine_id, "1.5.34", {{"qt_version", "6.4.2"}});
    Props list20 = Props::array();
    for (int i = 0; i < 20; ++i) list20.push_back(i);
    client::track("file_open", {{"user_email", "jane@example.org"},
                                   {"note", "mail jane@example.org"},
                                   {"where", "/home/user/slides/a.svs"},
                                   {"long", std::string(600, 'q')},
                                   {"values", list20},
                                   {"zoom level!", 3},
                                   {"arch", "overridden"}});
    auto items = wait_for_events(1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0]["account_email"].is_null());
    auto body = items[0]["body"];
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"machine_id", "app_version", "os", "event_name", "properties"}));
    EXPECT_EQ(body["machine_id"], machine_id);
    EXPECT_EQ(body["app_version"], "1.5.34");
    EXPECT_EQ(body["os"], os_name());
    EXPECT_EQ(body["event_name"], "file_open");
    auto props = body["properties"];
    EXPECT_TRUE(is_hex32(props["session_id"]));
    EXPECT_EQ(props["packaged"], false);
    EXPECT_EQ(props["qt_version"], "6.4.2");
    EXPECT_EQ(props["os_version"], os_version());
    EXPECT_EQ(props["arch"], "overridden");
    EXPECT_FALSE(props.contains("user_email"));
    EXPECT_EQ(props["note"], "[redacted]");
    EXPECT_EQ(props["where"], "[redacted]");
    EXPECT_EQ(props["long"], std::string(509, 'q') + "...");
    EXPECT_EQ(props["values"].size(), 16u);
    EXPECT_EQ(props["zoom_level"], 3);

    // A new init starts a new session.
    std::string first_session = props["session_id"];
    client::init(machine_id, "1.5.34");
    client::track("app_start", {{"quality_level", "high"}});
    auto started = wait_for_events(1, "app_start");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NE(started[0]["body"]["properties"]["session_id"], first_session);
}

TEST_F(TelemetryRun, BurstsOfDebouncedEventsSendOnlyTheLast) {
    client::init(machine_id, "1.5.34");
    for (int i = 1; i <= 15; ++i) {
        client::track("zoom", {{"zoom_percent", i * 10}});
        if (i % 5 == 0) client::track("navigate_z", {{"z_index", i}});
        std::this_thread::sleep_for(25ms);
    }
    client::track("navigate_folder", {{"direction", "next"}});
    auto zooms = wait_for_events(1, "zoom");
    auto z = wait_for_events(1, "navigate_z");
    // Give a wrongly scheduled second send time to show up.
    std::this_thread::sleep_for(1500ms);
    zooms = events("zoom");
    ASSERT_EQ(zooms.size(), 1u);
    EXPECT_EQ(zooms[0]["body"]["properties"]["zoom_percent"], 150);
    z = events("navigate_z");
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(z[0]["body"]["properties"]["z_index"], 15);
    EXPECT_EQ(events("navigate_folder").size(), 1u);
}

TEST_F(TelemetryRun, ErrorReportsHashTheStackAndNeverSendIt) {
    client::init(machine_id, "1.5.34");
    ConversionError error("Disk full while writing /home/ann/out.tif");
    const std::string stack = "frame 1\nframe 2";
    client::report_error("conversion_error", &error, {},
                            {{"source", "tiff_export"}, {"destination_format", ".tiff"}, {"file_path", "/x"}}, true, false,
                            stack);
    std::runtime_error plain("boom");
    client::report_error("thread_exception", &plain, "worker stopped", {{"thread_name", "export"}}, false, false);
    auto items = wait_for_events(2, "error");
    ASSERT_EQ(items.size(), 2u);
    for (const auto& item : items) {
        auto props = item["body"]["properties"];
        EXPECT_FALSE(props.contains("stack"));
        EXPECT_FALSE(props.contains("file_path"));
        EXPECT_FALSE(props.contains("message"));
        if (props["error_type"] == "conversion_error") {
            EXPECT_EQ(props["exception_class"], "ConversionError");
            EXPECT_EQ(props["error_kind"], "disk_space");
            EXPECT_EQ(props["stack_hash"], sha256_hex(stack).substr(0, 16));
            EXPECT_EQ(props["handled"], true);
            EXPECT_EQ(props["fatal"], false);
            EXPECT_EQ(props["source"], "tiff_export");
        } else {
            EXPECT_EQ(props["exception_class"], "runtime_error");
            EXPECT_EQ(props["error_kind"], "other");
            EXPECT_FALSE(props.contains("stack_hash"));
            EXPECT_EQ(props["handled"], false);
        }
    }
}

// Events are not tied to a person: no token goes with them, even while someone is signed in.
TEST_F(TelemetryRun, SignedInEventsCarryNoAccountToken) {
    auto start = HttpRequest::make("POST", server.url() + "/desktop-auth/start");
    start.with_json(test::with_sign_in_challenge({{"machine_id", machine_id}}));
    auto session = client.send(start).json_object()["session_id"].get<std::string>();
    auto polled =
        client.send(HttpRequest::make("GET", server.url() + test::sign_in_poll_path(session))).json_object();
    ASSERT_TRUE(write_file_atomically(user_config_dir() / "account-session.json",
                                      nlohmann::json{{"app_token", polled["app_token"]}}.dump(), true));
    client::init(machine_id, "1.5.34");
    client::track("ai_panel_toggled", {{"visible", true}});
    auto items = wait_for_events(1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0]["account_email"].is_null());
    EXPECT_EQ(items[0].dump().find(polled["app_token"].get<std::string>()), std::string::npos);
}

// A failed remote open says what kind of failure it was: no file name, no host, no token.
TEST_F(TelemetryRun, FailedRemoteOpensSendTheKindOnly) {
    ASSERT_TRUE(write_file_atomically(user_config_dir() / "account-session.json",
                                      nlohmann::json{{"app_token", "tok-secret-1234567890"}}.dump(), true));
    client::init(machine_id, "1.5.34");
    const struct {
        const char* url;
        const char* message;
        const char* kind;
    } cases[] = {
        {"https://pacs.st-mary-hospital.example/studies/Smith_John_MRN4471123_biopsy.svs",
         "Failed to connect to the remote file.\n\nCould not resolve host: pacs.st-mary-hospital.example", "network"},
        {"https://files.st-mary-hospital.example/get?id=Smith_John_MRN4471123",
         "The remote file name does not resolve to a supported microscopy format.\n\nResolved name: "
         "Smith_John_MRN4471123_biopsy.pdf\nSupported formats: .svs",
         "unsupported_format"},
        {"https://st-mary-hospital.example/Smith_John.svs",
         "There is not enough free disk space for this slide.\n\nNeeded: 2.0 GB, available: 1.0 GB. Lumenfield "
         "keeps 1.0 GB free; make room in /home/jsmith/.cache/Lumenfield and try again.",
         "disk_space"},
    };
    for (const auto& c : cases) {
        client::Properties context = client::remote_event_context(c.url);
        context["source"] = "remote_open";
        client::report_error("remote_download_failed", nullptr, c.message, context);
        client::track("remote_open_failed", {{"reason", c.message}, {"format", ".svs"}});
    }
    auto errors = wait_for_events(3, "error");
    auto failed = wait_for_events(3, "remote_open_failed");
    ASSERT_EQ(errors.size(), 3u);
    ASSERT_EQ(failed.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(errors[i]["body"]["properties"]["error_kind"], cases[i].kind) << i;
        EXPECT_EQ(failed[i]["body"]["properties"]["reason"], cases[i].kind) << i;
        EXPECT_TRUE(errors[i]["account_email"].is_null());
        for (const auto& item : {errors[i], failed[i]}) {
            const std::string sent = item.dump();
            for (const char* secret : {"Smith", "MRN", "st-mary", "hospital", "jsmith", "tok-secret", "Resolved"})
                EXPECT_EQ(sent.find(secret), std::string::npos) << secret << " in " << sent;
        }
    }
}

// Every home folder is its own device: two users of one machine are not one account.
TEST(TelemetryMachineId, TwoHomeFoldersAreTwoDevices) {
    test::TempDir first, second;
    std::string a, b;
    {
        ScopedEnv home_env("HOME", first.path().c_str());
        a = client::get_machine_id();
    }
    {
        ScopedEnv home_env("HOME", second.path().c_str());
        b = client::get_machine_id();
    }
    EXPECT_TRUE(is_hex32(a));
    EXPECT_TRUE(is_hex32(b));
    EXPECT_NE(a, b);
    ScopedEnv home_env("HOME", first.path().c_str());
    EXPECT_EQ(client::get_machine_id(), a);
}

TEST(TelemetryOutsideDevelopment, NoBaseUrlSendsNothing) {
    test::TempDir home;
    ScopedEnv home_env("HOME", home.path().c_str());
    test::DevServerProcess server;
    // The address is set, but without LUMENFIELD_DEV this is not a development run.
    ScopedEnv dev("LUMENFIELD_DEV", nullptr);
    ScopedEnv url("LUMENFIELD_API_BASE_URL", server.url().c_str());
    client::init(uuid4_hex(), "1.5.34");
    client::track("app_start");
    client::track("zoom", {{"zoom_percent", 100}});
    client::report_error("startup_failure");
    std::this_thread::sleep_for(2000ms);
    HttpClient client;
    auto all = nlohmann::json::parse(client.send(HttpRequest::make("GET", server.url() + "/dev/events")).body);
    EXPECT_TRUE(all["items"].empty());
}

TEST(TelemetryNonBlocking, CallsReturnWhileTheServerHangs) {
    test::TempDir home;
    ScopedEnv home_env("HOME", home.path().c_str());
    std::mutex m;
    std::condition_variable cv;
    bool caller_returned = false;
    int handled = 0, saw_returned = 0;
    httplib::Server hanging;
    hanging.Post("/events", [&](const httplib::Request&, httplib::Response& r) {
        std::unique_lock lock(m);
        // A blocking caller would still be inside track() for the whole send time-out.
        if (cv.wait_for(lock, 3s, [&] { return caller_returned; })) ++saw_returned;
        ++handled;
        cv.notify_all();
        r.set_content("{}", "application/json");
    });
    int port = hanging.bind_to_any_port("127.0.0.1");
    std::thread t([&] { hanging.listen_after_bind(); });
    {
        ScopedEnv dev("LUMENFIELD_DEV", "1");
        ScopedEnv url("LUMENFIELD_API_BASE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str());
        client::init(uuid4_hex(), "1.5.34");
        client::track("app_start");
        client::report_error("startup_failure", nullptr, "failed", {}, false, true);
        {
            std::lock_guard lock(m);
            caller_returned = true;
        }
        cv.notify_all();
        std::unique_lock lock(m);
        cv.wait_for(lock, 15s, [&] { return handled == 2; });
        EXPECT_EQ(handled, 2);
        EXPECT_EQ(saw_returned, 2);
    }
    hanging.stop();
    t.join();
}

}  // namespace
