// Support requests: the validation rules, the slide-context limits, the size bound and the call
// against the development service and misbehaving servers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "fixtures/devserver_account.h"
#include "fixtures/devserver_process.h"
#include "fixtures/stalled_server.h"
#include "fixtures/test_support.h"
#include "services/app_paths.h"
#include "services/support.h"
#include "services/unicode_text.h"

using namespace lumenfield;
using namespace std::chrono_literals;
using lumenfield::test::ScopedEnv;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const std::string NAME = "Ada Lovelace";
const std::string EMAIL = "ada@example.org";
const std::string QUESTION = "How do I open a remote slide from a shared folder?";

std::string validation_message(const std::string& name, const std::string& email, const std::string& question) {
    try {
        validate_support_request_inputs(name, email, question);
        return "";
    } catch (const SupportValidationError& e) {
        return e.what();
    }
}

std::string serve(httplib::Server& server, std::thread& thread) {
    const int port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(5ms);
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace

TEST(SupportValidation, RulesTable) {
    const std::string NAME_LENGTH = "Enter your name so we know who to reply to.";
    const std::string NAME_LETTER = "Enter your real name so we can help properly.";
    const std::string NAME_SYMBOL = "Use letters for your name and keep symbols to a minimum.";
    const std::string EMAIL_BAD = "Enter a valid email address for the reply.";
    const std::string SHORT = "Add a little more detail so we can answer well.";
    const std::string LONG = "Keep the question under 600 characters.";
    const std::string SYMBOLS = "Write a short question instead of symbols or IDs only.";
    const std::string GIBBERISH = "Write a short, clear question so support can help you.";
    struct Case {
        std::string name, email, question, expected;
    };
    const Case cases[] = {
        {"A", EMAIL, QUESTION, NAME_LENGTH},
        {"Al", EMAIL, QUESTION, ""},
        {std::string(81, 'a'), EMAIL, QUESTION, NAME_LENGTH},
        {std::string(80, 'a'), EMAIL, QUESTION, ""},
        {"... --", EMAIL, QUESTION, NAME_LETTER},
        {"R2 D2", EMAIL, QUESTION, NAME_SYMBOL},
        {"Ada <admin>", EMAIL, QUESTION, NAME_SYMBOL},
        {"Zoë O'Brien-Núñez, Jr.", EMAIL, QUESTION, ""},
        // Names with combining marks, and one typed in decomposed form.
        {"Zoe\u0308 Smith", EMAIL, QUESTION, ""},
        {"\u0905\u0928\u093F\u0932 \u0936\u0930\u094D\u092E\u093E", EMAIL, QUESTION, ""},  // Devanagari
        {"\u0B95\u0BC0\u0BA4\u0BBE", EMAIL, QUESTION, ""},                                   // Tamil
        {"\u0E2A\u0E21\u0E28\u0E31\u0E01\u0E14\u0E34\u0E4C", EMAIL, QUESTION, ""},           // Thai
        {"\u0645\u064F\u062D\u064E\u0645\u0651\u064E\u062F", EMAIL, QUESTION, ""},           // Arabic
        {"\u0301\u0301", EMAIL, QUESTION, NAME_LETTER},  // marks alone are no name
        {NAME, "", QUESTION, EMAIL_BAD},
        {NAME, ".ada@example.org", QUESTION, EMAIL_BAD},
        {NAME, "ada..l@example.org", QUESTION, EMAIL_BAD},
        {NAME, "ada@example..org", QUESTION, EMAIL_BAD},
        {NAME, "ada@example.o", QUESTION, EMAIL_BAD},
        {NAME, "ada@example", QUESTION, EMAIL_BAD},
        {NAME, "ada@-example.org", QUESTION, EMAIL_BAD},
        {NAME, "ada lovelace@example.org", QUESTION, EMAIL_BAD},
        {NAME, std::string(65, 'a') + "@example.org", QUESTION, EMAIL_BAD},
        {NAME, "a@b.cd", QUESTION, ""},
        {NAME, "o'neil+lab{1}@mail.uni-x.ac.uk", QUESTION, ""},
        {NAME, EMAIL, "What is  X", SHORT},     // 9 characters once the spaces are collapsed
        {NAME, EMAIL, "What is XY", ""},
        {NAME, EMAIL, std::string(600, 'a'), ""},
        {NAME, EMAIL, std::string(601, 'a'), LONG},
        {NAME, EMAIL, "??? 1234 5678 ???", SYMBOLS},
        {NAME, EMAIL, "bkdqwt prtzlm bnvcxz ghjklp qwrtzp", GIBBERISH},
        {NAME, EMAIL, "xq zv kp mt fg hs wd bn lc rj", ""},
        {NAME, EMAIL, "sdfg hjkl qwrt zxcv bnmp", GIBBERISH},
        {NAME, EMAIL,
         "The deconvolution of my multichannel fluorescence acquisition fails when exporting pyramidal "
         "BigTIFF with strict calibration.",
         ""},
        {NAME, EMAIL, "How can I export a slide to windows storage with the viewer?", ""},
        // No ASCII letters: never judged gibberish.
        {NAME, EMAIL, "\u05E9\u05DC\u05D5\u05DD \u05D0\u05D9\u05DA \u05E4\u05D5\u05EA\u05D7\u05D9\u05DD \u05E7\u05D5\u05D1\u05E5 \u05D6\u05D4",
         ""},
        {NAME, EMAIL, "\u0437\u0434\u0440\u0430\u0432\u0441\u0442\u0432\u0443\u0439\u0442\u0435 \u0444\u0430\u0439\u043B \u043D\u0435 \u043E\u0442\u043A\u0440\u044B\u0432\u0430\u0435\u0442\u0441\u044F", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " | " + c.email + " | " + c.question);
        EXPECT_EQ(validation_message(c.name, c.email, c.question), c.expected);
    }
}

TEST(SupportValidation, InputsAreNormalised) {
    const auto inputs = validate_support_request_inputs("  Ada \t  Lovelace \n", "  ADA@Example.ORG ",
                                                        "  How do I\n\n open   this slide?  ");
    EXPECT_EQ(inputs.name, "Ada Lovelace");
    EXPECT_EQ(inputs.email, "ada@example.org");
    EXPECT_EQ(inputs.question, "How do I open this slide?");
    // A decomposed name is sent composed, and counts its letters after composing.
    EXPECT_EQ(validate_support_request_inputs("Zoe\u0308", EMAIL, QUESTION).name, "Zo\u00EB");
    EXPECT_EQ(normalize_support_text(nullptr), "");
    EXPECT_EQ(normalize_support_text("\u00A0 a \u2003 b  "), "a b");
}

TEST(SupportContext, Limits) {
    ordered_json levels = ordered_json::array();
    for (int i = 0; i < 20; ++i) levels.push_back({{"level", i}, {"width", 1000 >> i}});
    ordered_json context = {{"display_name", "slide.svs"},
                            {std::string(60, 'k'), "value"},
                            {"empty", ""},
                            {"none", nullptr},
                            {"dimensions", {{"width_px", 4000}, {"height_px", 3000}, {"ok", true}}},
                            {"pyramid_levels", levels},
                            {"long", std::string(300, 'x')}};
    const ordered_json cleaned = clean_support_context(context);
    EXPECT_EQ(cleaned["display_name"], "slide.svs");
    EXPECT_TRUE(cleaned.contains(std::string(48, 'k')));
    EXPECT_FALSE(cleaned.contains("empty"));
    EXPECT_FALSE(cleaned.contains("none"));
    EXPECT_EQ(cleaned["dimensions"]["width_px"], 4000);
    EXPECT_EQ(cleaned["dimensions"]["ok"], true);
    ASSERT_EQ(cleaned["pyramid_levels"].size(), 12u);
    // Three levels down values arrive as text.
    EXPECT_EQ(cleaned["pyramid_levels"][3]["width"], "125");
    EXPECT_EQ(cleaned["long"].get<std::string>().size(), 160u);

    // Only the first 24 entries are looked at, empty ones included.
    ordered_json many = ordered_json::object();
    many["skipped"] = "";
    for (int i = 0; i < 30; ++i) many["k" + std::to_string(i)] = i;
    const ordered_json kept = clean_support_context(many);
    EXPECT_EQ(kept.size(), 23u);
    EXPECT_FALSE(kept.contains("k23"));
}

TEST(SupportContext, OverflowingContextIsDroppedFirst) {
    const SupportInputs inputs = validate_support_request_inputs(NAME, EMAIL, QUESTION);
    ordered_json small = {{"display_name", "a.tif"}};
    auto body = build_support_request_body(inputs, "m", "1.0", small);
    EXPECT_EQ(body["slide_context"], small);
    EXPECT_EQ(body["os"], os_name());
    ordered_json big = ordered_json::object();
    for (int i = 0; i < 24; ++i) big["key" + std::to_string(i)] = std::string(160, 'x');
    ordered_json nested = {{"a", big}, {"b", big}, {"c", big}};
    body = build_support_request_body(inputs, "m", "1.0", nested);
    EXPECT_FALSE(body.contains("slide_context"));
    // Validated inputs alone stay under the bound (600 four-byte characters are 2,400 bytes); a
    // device identifier from elsewhere is not validated, so the bound still holds for it.
    const SupportInputs huge{NAME, EMAIL, QUESTION};
    try {
        build_support_request_body(huge, std::string(9000, 'm'), "1.0", nullptr);
        ADD_FAILURE() << "expected a refusal";
    } catch (const SupportValidationError& e) {
        EXPECT_STREQ(e.what(), "Support request is too large. Please shorten your message and try again.");
    }
}

TEST(SupportAnswer, ResponseTimeHours) {
    const std::pair<json, int> cases[] = {
        {json::object(), 24},  {{{"response_time_hours", 48}}, 48},   {{{"response_time_hours", 0}}, 24},
        {{{"response_time_hours", "12"}}, 12}, {{{"response_time_hours", "abc"}}, 24},
        {{{"response_time_hours", nullptr}}, 24}, {{{"response_time_hours", 36.5}}, 36},
        {{{"response_time_hours", -5}}, 24}, {{{"response_time_hours", json::array()}}, 24},
    };
    for (const auto& [answer, hours] : cases) EXPECT_EQ(support_response_time_hours(answer), hours) << answer;
}

class SupportRequests : public ::testing::Test {
protected:
    test::TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv dev{"LUMENFIELD_DEV", "1"};
};

TEST_F(SupportRequests, DevServerReceivesTheRequestWithAndWithoutAccount) {
    test::DevServerProcess server({"--auto-approve"});
    ScopedEnv url("LUMENFIELD_API_BASE_URL", server.url().c_str());
    ordered_json context = {{"display_name", "slide.svs"}, {"format", "SVS"}};
    const json answer = submit_support_request("  Ada  Lovelace ", " ADA@Example.org", QUESTION, "machine-1", context,
                                               {"1.5.34"});
    EXPECT_EQ(support_response_time_hours(answer), 24);

    test::sign_in_to_devserver(server.url());
    submit_support_request(NAME, EMAIL, QUESTION, "machine-2");

    httplib::Client client(server.url());
    auto listing = client.Get("/dev/support-requests");
    ASSERT_TRUE(listing);
    const json items = json::parse(listing->body)["items"];
    ASSERT_EQ(items.size(), 2u);
    const json first = items[0]["body"];
    EXPECT_EQ(first["name"], "Ada Lovelace");
    EXPECT_EQ(first["email"], "ada@example.org");
    EXPECT_EQ(first["machine_id"], "machine-1");
    EXPECT_EQ(first["app_version"], "1.5.34");
    EXPECT_EQ(first["slide_context"]["format"], "SVS");
    EXPECT_TRUE(items[0]["account_email"].is_null());
    EXPECT_FALSE(items[1]["body"].contains("slide_context"));
    EXPECT_FALSE(items[1]["account_email"].is_null());
}

TEST_F(SupportRequests, MisbehavingServers) {
    std::string mode;
    httplib::Server server;
    server.Post("/support-request", [&](const httplib::Request&, httplib::Response& r) {
        if (mode == "409") r.status = 409, r.set_content(R"({"error": "Already sent."})", "application/json");
        else if (mode == "429") r.status = 429, r.set_content(R"({"error": "Slow down."})", "application/json");
        else if (mode == "429 bare") r.status = 429, r.set_content("{}", "application/json");
        else if (mode == "500 html") r.status = 500, r.set_content("<html>oops</html>", "text/html");
        else if (mode == "201") r.status = 201, r.set_content(R"({"ok": true})", "application/json");
        else r.set_content(R"({"ok": true, "response_time_hours": "abc"})", "application/json");
    });
    std::thread thread;
    ScopedEnv url("LUMENFIELD_API_BASE_URL", serve(server, thread).c_str());
    struct Case {
        std::string mode, message;
        int status;
    };
    const Case cases[] = {
        {"409", "Already sent.", 409},
        {"429", "Slow down.", 429},
        {"429 bare", "Support request failed (HTTP 429).", 429},
        {"500 html", "Support request failed (HTTP 500).", 500},
        {"201", "Support request failed (HTTP 201).", 201},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        mode = c.mode;
        try {
            submit_support_request(NAME, EMAIL, QUESTION, "m");
            ADD_FAILURE() << "expected a failure";
        } catch (const SupportRequestError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.status(), c.status);
        }
    }
    mode = "ok";
    EXPECT_EQ(support_response_time_hours(submit_support_request(NAME, EMAIL, QUESTION, "m")), 24);
    server.stop();
    thread.join();
}

TEST_F(SupportRequests, NoAnswer) {
    const std::string NO_CONNECTION =
        "Could not reach Lumenfield support right now. Please check your connection and try again.";
    test::StalledServer stalled;
    for (const std::string& base : {stalled.url(), test::refused_loopback_url()}) {
        SCOPED_TRACE(base);
        ScopedEnv url("LUMENFIELD_API_BASE_URL", base.c_str());
        try {
            submit_support_request(NAME, EMAIL, QUESTION, "m");
            ADD_FAILURE() << "expected a failure";
        } catch (const SupportRequestError& e) {
            EXPECT_EQ(e.what(), NO_CONNECTION);
            EXPECT_FALSE(e.status());
        }
    }
}

TEST(SupportValidation, CanonicalComposition) {
    const std::pair<std::u32string, std::u32string> cases[] = {
        {U"e\u0301", U"\u00E9"},
        {U"\u212B", U"\u00C5"},                      // a singleton: Angstrom sign
        {U"\u1100\u1161\u11A8", U"\uAC01"},          // Hangul jamo
        {U"\uAC00\u11A8", U"\uAC01"},
        {U"a\u0302\u0323", U"\u1EAD"},               // marks reordered, then composed
        {U"\u0958", U"\u0915\u093C"},                // excluded from composition
        {U"e\u0308\u0301", U"\u00EB\u0301"},
        {U"A\u030A\u0301", U"\u01FA"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(to_nfc(in), out) << encode_utf8(in);
}

TEST(SupportContext, FromTheDisplayRecord) {
    const ordered_json record = {
        {"format", "DICOM"},
        {"dimensions", {{"width", 800}, {"height", 600}, {"time", 1}, {"z", 5}, {"channels", 3}}},
        {"dimensions_str", "T=1, Z=5, C=3, 600 x 800"},
        {"spatial_calibration", {{"pixel_size_x_um", 0.25}, {"pixel_size_y_um", 0.25}, {"unit", "um"}, {"source", "dicom"}}},
        {"dicom_study", {{"Modality", "SM"}, {"Institution", "Lab"}, {"PatientName", "never sent"}}},
        {"display_name", "case 7.dcm"},
        {"source_url", "https://user@Files.Example.org:8443/share/case%207.dcm?dl=1#x"}};
    const ordered_json context = build_support_slide_context(record, 0, 2, 1);
    EXPECT_EQ(context["source_kind"], "remote");
    EXPECT_EQ(context["remote_source"], (ordered_json{{"host", "files.example.org"}, {"name", "case%207.dcm"}}));
    EXPECT_EQ(context["current_view"], (ordered_json{{"time_index", 1}, {"time_total", 1}, {"z_index", 3},
                                                     {"z_total", 5}, {"channel_index", 2}, {"channel_total", 3}}));
    EXPECT_EQ(context["dimensions"]["width_px"], 800);
    EXPECT_EQ(context["spatial_calibration"]["source"], "dicom");
    EXPECT_EQ(context["study"]["modality"], "SM");
    EXPECT_EQ(context["study"].dump().find("never sent"), std::string::npos);
    EXPECT_FALSE(context.contains("pyramid_levels"));
    ordered_json local = record;
    local.erase("source_url");
    EXPECT_EQ(build_support_slide_context(local, 0, 0, 0)["source_kind"], "local");
    EXPECT_FALSE(build_support_slide_context(local, 0, 0, 0).contains("remote_source"));
}

TEST(SupportAnswer, FailureWording) {
    const std::string NO_CONNECTION =
        "Could not reach Lumenfield support right now. Please check your connection and try again.";
    EXPECT_EQ(support_failure_message("x", 409, json::object()),
              "That question was already sent recently. Please wait for the email reply.");
    EXPECT_EQ(support_failure_message("x", 409, json{{"error", "Dup."}}), "Dup.");
    EXPECT_EQ(support_failure_message("x", 429, json::object()),
              "Support is temporarily rate-limited. Please try again a bit later.");
    EXPECT_EQ(support_failure_message("x", std::nullopt, json::object()), NO_CONNECTION);
    EXPECT_EQ(support_failure_message("Support request failed (HTTP 500).", 500, json::object()),
              "Support request failed (HTTP 500).");
}
