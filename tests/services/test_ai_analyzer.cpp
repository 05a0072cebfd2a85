// The AI analysis client: image preparation, the size ladder, the request against the development
// service and misbehaving servers, the user-facing error texts and the metadata hint.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "core/preview_encoding.h"
#include "core/text.h"
#include "fixtures/devserver_account.h"
#include "fixtures/devserver_process.h"
#include "fixtures/stalled_server.h"
#include "fixtures/test_support.h"
#include "services/ai_analyzer.h"
#include "services/ai_metadata_hint.h"

using namespace lumenfield;
using namespace std::chrono_literals;
using lumenfield::test::ScopedEnv;
using nlohmann::json;

namespace {

template <typename T> NdArray filled(Shape shape, T value) {
    NdArray a = NdArray::zeros(dtype_of<T>(), shape);
    T* p = a.ptr<T>();
    for (int64_t i = 0; i < a.size(); ++i) p[i] = value;
    return a;
}

NdArray noise_rgb(int64_t w, int64_t h, unsigned seed = 7) {
    NdArray a = NdArray::zeros(DType::u8, {h, w, 3});
    std::mt19937 rng(seed);
    for (int64_t i = 0; i < a.size(); ++i) a.ptr<uint8_t>()[i] = static_cast<uint8_t>(rng());
    return a;
}

// Serves on a free loopback port until stopped; returns the base URL once it is listening (a stop
// before listening has begun would be missed and the join would wait for ever).
std::string serve(httplib::Server& server, std::thread& thread) {
    const int port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(5ms);
    return "http://127.0.0.1:" + std::to_string(port);
}

uint8_t px(const NdArray& rgb, int64_t y, int64_t x, int64_t c = 0) { return rgb.at<uint8_t>({y, x, c}); }

// ------------------------------------------------------------------ image preparation

TEST(AIImagePreparation, Uint16IsScaledByItsMaximumThenReducedTo896) {
    // Left half 4000, right half 2000.
    NdArray plane = filled<uint16_t>({500, 1000}, 2000);
    for (int64_t y = 0; y < 500; ++y)
        for (int64_t x = 0; x < 500; ++x) plane.ptr<uint16_t>()[y * 1000 + x] = 4000;
    const NdArray rgb = _prepare_ai_rgb(plane);
    ASSERT_EQ(rgb.shape(), (Shape{448, 896, 3}));
    EXPECT_EQ(rgb.dtype(), DType::u8);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(px(rgb, 200, 100, c), 255);
        EXPECT_EQ(px(rgb, 200, 800, c), 127);
    }
}

TEST(AIImagePreparation, SampleConversionTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<double> samples;   // one row
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        // One NaN or infinity neither blacks out the frame nor reaches the 8-bit conversion.
        {"nan", {nan, 100, 50, 0}, {0, 255, 127, 0}},
        {"infinities", {inf, -inf, 100, 25}, {0, 0, 255, 63}},
        {"negatives", {-50, 100, 50, 0}, {0, 255, 127, 0}},
        {"all zero", {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"all negative", {-1, -2, -3, -4}, {0, 0, 0, 0}},
        {"only non-finite", {nan, inf, -inf, nan}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (DType type : {DType::f32, DType::f64}) {
            NdArray plane = NdArray::zeros(type, {1, 4});
            for (int i = 0; i < 4; ++i) {
                if (type == DType::f32) plane.ptr<float>()[i] = static_cast<float>(c.samples[i]);
                else plane.ptr<double>()[i] = c.samples[i];
            }
            const NdArray rgb = _prepare_ai_rgb(plane);
            ASSERT_EQ(rgb.shape(), (Shape{1, 4, 3}));
            for (int i = 0; i < 4; ++i) EXPECT_EQ(px(rgb, 0, i, 1), c.expected[i]) << i;
        }
    }
    // 8-bit samples are used as they are, not stretched.
    NdArray dim = filled<uint8_t>({2, 2}, 40);
    EXPECT_EQ(px(_prepare_ai_rgb(dim), 1, 1, 2), 40);
}

TEST(AIImagePreparation, ColourShapes) {
    // RGBA: the alpha sample takes part in the maximum but not in the picture.
    NdArray rgba = NdArray::zeros(DType::u16, {2, 3, 4});
    for (int64_t i = 0; i < 6; ++i) {
        uint16_t* p = rgba.ptr<uint16_t>() + i * 4;
        p[0] = 1000, p[1] = 500, p[2] = 0, p[3] = 2000;
    }
    const NdArray rgb = _prepare_ai_rgb(rgba);
    ASSERT_EQ(rgb.shape(), (Shape{2, 3, 3}));
    EXPECT_EQ(px(rgb, 1, 2, 0), 127);
    EXPECT_EQ(px(rgb, 1, 2, 1), 63);
    EXPECT_EQ(px(rgb, 1, 2, 2), 0);

    EXPECT_THROW_MSG(_prepare_ai_rgb(NdArray::zeros(DType::u8, {512, 512, 2})), std::invalid_argument,
                     "Unsupported image shape for AI analysis: (512, 512, 2)");
    EXPECT_THROW_MSG(_prepare_ai_rgb(NdArray::zeros(DType::u8, {2, 2, 2, 3})), std::invalid_argument,
                     "Unsupported image shape for AI analysis: (2, 2, 2, 3)");
    EXPECT_THROW(_prepare_ai_rgb(NdArray::zeros(DType::u8, {0, 5})), std::invalid_argument);
}

TEST(AIImagePreparation, SizeLadder) {
    EXPECT_EQ(_ai_fit_size(1000, 500, 896), (std::pair<int64_t, int64_t>{896, 448}));
    EXPECT_EQ(_ai_fit_size(900, 300, 896), (std::pair<int64_t, int64_t>{896, 298}));
    EXPECT_EQ(_ai_fit_size(896, 298, 640), (std::pair<int64_t, int64_t>{640, 212}));
    EXPECT_EQ(_ai_fit_size(300, 5000, 896), (std::pair<int64_t, int64_t>{53, 896}));
    EXPECT_EQ(_ai_fit_size(100000, 3, 896), (std::pair<int64_t, int64_t>{896, 1}));
    EXPECT_EQ(_ai_fit_size(640, 640, 640), (std::pair<int64_t, int64_t>{640, 640}));

    // 900 x 300 becomes 896 x 298; when that is too large at every quality, 640 x 212 from 78 on.
    const NdArray first = _prepare_ai_rgb(noise_rgb(900, 300));
    ASSERT_EQ(first.shape(), (Shape{298, 896, 3}));
    const std::size_t large_at_58 = encode_preview_jpeg(first, 58).size();
    const std::size_t small_at_78 = encode_preview_jpeg(_resize_max_edge(first, 640), 78).size();
    ASSERT_LT(small_at_78, large_at_58);
    const EncodedAIFrame small = _encode_jpeg_under_limit(first, large_at_58 - 1);
    EXPECT_EQ(small.width, 640);
    EXPECT_EQ(small.height, 212);
    EXPECT_EQ(small.quality, 78);
    EXPECT_EQ(small.jpeg.size(), small_at_78);

    // Nothing fits: the message gives the size of the last encoding tried, grouped by thousands:
    // the 640-pixel one at quality 58, or, without a fallback, the image itself at 58.
    auto grouped = [](std::size_t n) {
        std::string d = std::to_string(n), out;
        for (std::size_t i = 0; i < d.size(); ++i) out += ((i > 0 && (d.size() - i) % 3 == 0) ? "," : "") + d.substr(i, 1);
        return out;
    };
    const NdArray narrow = noise_rgb(600, 200);
    const std::pair<const NdArray*, std::size_t> too_large[] = {
        {&first, encode_preview_jpeg(_resize_max_edge(first, 640), 58).size()},
        {&narrow, encode_preview_jpeg(narrow, 58).size()},
    };
    for (const auto& [image, last] : too_large) {
        EXPECT_THROW_MSG(_encode_jpeg_under_limit(*image, 1000), std::invalid_argument,
                         "AI Analysis preview is too large (" + grouped(last) +
                             " bytes). Zoom into a smaller area and try again.");
    }
    const EncodedAIFrame kept = _encode_jpeg_under_limit(narrow, SIZE_MAX);
    EXPECT_EQ(kept.width, 600);
    EXPECT_EQ(kept.quality, 78);
}

// ------------------------------------------------------------------ user-facing texts

TEST(AIErrorMessages, StatusFirstThenWholeWords) {
    struct Case {
        const char* message;
        std::optional<int> status;
        const char* shown;  // nullptr: unchanged
    };
    const Case cases[] = {
        {"Could not generate analysis", 500, nullptr},
        {"The answer was not accurate enough", std::nullopt, nullptr},
        {"Unlimited plans only", 400, nullptr},
        {"Rate limit exceeded", 500, ai_analysis::LIMIT_MESSAGE},
        {"RATE LIMIT EXCEEDED", std::nullopt, ai_analysis::LIMIT_MESSAGE},
        {"Daily limits reached.", 400, ai_analysis::LIMIT_MESSAGE},
        {"Too many requests", std::nullopt, ai_analysis::LIMIT_MESSAGE},
        {"Slow down", 429, ai_analysis::LIMIT_MESSAGE},
        {"Forbidden", 403, ai_analysis::SIGN_IN_MESSAGE},
        {"Expired", 401, ai_analysis::SIGN_IN_MESSAGE},
        {"Please sign in again", 400, ai_analysis::SIGN_IN_MESSAGE},
        {"Authentication failed", std::nullopt, ai_analysis::SIGN_IN_MESSAGE},
        {"Billing problem", 402, ai_analysis::UNAVAILABLE_MESSAGE},
        {"quota exhausted", std::nullopt, ai_analysis::UNAVAILABLE_MESSAGE},
        {"connection reset by peer", std::nullopt, ai_analysis::CONNECTION_MESSAGE},
        {"Upstream timeout", 504, ai_analysis::CONNECTION_MESSAGE},
        {ai_analysis::TIMEOUT_MESSAGE, std::nullopt, nullptr},
        {"AI Analysis failed (HTTP 500).", 500, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(ai_error_message_for_user(c.message, c.status), c.shown ? c.shown : c.message);
    }
}

// ------------------------------------------------------------------ requests

class AIRequests : public ::testing::Test {
protected:
    test::TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv dev{"LUMENFIELD_DEV", "1"};

    void sign_in_offline() {
        ASSERT_TRUE(write_file_atomically(account_session_path(), R"({"app_token": "tok"})", true));
    }
};

TEST_F(AIRequests, SignedOutRefusesBeforeAnyWork) {
    std::atomic<int> requests{0};
    httplib::Server server;
    server.Post("/ai-analysis", [&](const httplib::Request&, httplib::Response& r) {
        ++requests;
        r.set_content(R"({"analysis": "x"})", "application/json");
    });
    std::thread thread;
    ScopedEnv url("LUMENFIELD_API_BASE_URL", serve(server, thread).c_str());
    // Even an image that could not be prepared is refused for the account first.
    for (const NdArray& image : {NdArray::zeros(DType::u8, {8, 8}), NdArray::zeros(DType::u8, {512, 512, 2})}) {
        try {
            analyze_frame(image);
            ADD_FAILURE() << "expected a refusal";
        } catch (const AIAnalysisError& e) {
            EXPECT_STREQ(e.what(), ai_analysis::SIGN_IN_MESSAGE);
            EXPECT_EQ(e.status(), 401);
        }
    }
    server.stop();
    thread.join();
    EXPECT_EQ(requests.load(), 0);
}

TEST_F(AIRequests, DevServerReceivesThePreparedJpeg) {
    test::DevServerProcess server({"--auto-approve"});
    ScopedEnv url("LUMENFIELD_API_BASE_URL", server.url().c_str());
    test::sign_in_to_devserver(server.url());
    NdArray plane = filled<uint16_t>({500, 1000}, 4000);
    const std::string text = analyze_frame(plane, "German", std::string("Format: TIFF"));
    EXPECT_NE(text.find("896 x 448 pixels, 3 channels"), std::string::npos) << text;
    EXPECT_NE(text.find("Requested language: German."), std::string::npos) << text;
    EXPECT_NE(text.find("Metadata hint: 12 bytes."), std::string::npos) << text;
    EXPECT_NE(text.find("mean brightness 255.0"), std::string::npos) << text;
    EXPECT_EQ(text, trim(text));
    // Its JPEG size is reported; a flat plane is far under the limit.
    const auto at = text.find(" bytes of JPEG");
    ASSERT_NE(at, std::string::npos) << text;
    const std::size_t bytes = std::stoul(text.substr(text.rfind(' ', at - 1) + 1));
    EXPECT_GT(bytes, 0u);
    EXPECT_LE(bytes, ai_analysis::MAX_JPEG_BYTES);
    // A language the client does not know goes out as English; an all-zero float plane as black.
    const std::string other = analyze_frame(NdArray::zeros(DType::f32, {40, 30}), "Klingon");
    EXPECT_NE(other.find("Requested language: English."), std::string::npos) << other;
    EXPECT_NE(other.find("30 x 40 pixels"), std::string::npos) << other;
    EXPECT_NE(other.find("mean brightness 0.0"), std::string::npos) << other;
}

TEST_F(AIRequests, MisbehavingServers) {
    sign_in_offline();
    httplib::Server server;
    std::atomic<bool> release{false};
    server.Post("/ai-analysis", [&](const httplib::Request& q, httplib::Response& r) {
        const json body = json::parse(q.body);
        const std::string mode = body.value("metadata_hint", "");
        if (q.get_header_value("Authorization") != "Bearer tok") {
            r.status = 400;
            return r.set_content(R"({"error": "no token"})", "application/json");
        }
        if (mode == "429") {
            r.status = 429;
            r.set_content(R"({"error": "Rate limit exceeded"})", "application/json");
        } else if (mode == "html") {
            r.status = 500;
            r.set_content("<html><body>Internal error</body></html>", "text/html");
        } else if (mode == "blank") {
            r.set_content(R"({"analysis": "  \n\t "})", "application/json");
        } else if (mode == "null") {
            r.set_content(R"({"analysis": null})", "application/json");
        } else if (mode == "number") {
            r.set_content(R"({"analysis": 42})", "application/json");
        } else if (mode == "stall") {
            while (!release) std::this_thread::sleep_for(20ms);
            r.set_content(R"({"analysis": "late"})", "application/json");
        } else {
            r.set_content(json{{"analysis", "  Findings: " + body.value("language", "") + " \n"}}.dump(),
                          "application/json");
        }
    });
    std::thread thread;
    ScopedEnv url("LUMENFIELD_API_BASE_URL", serve(server, thread).c_str());
    const NdArray image = filled<uint8_t>({16, 16}, 9);

    EXPECT_EQ(analyze_frame(image, "Chinese", std::string("ok")), "Findings: Chinese");
    EXPECT_EQ(analyze_frame(image, "Chinese", std::string("number")), "42");
    struct Case {
        const char* mode;
        const char* message;
        std::optional<int> status;
    };
    const Case cases[] = {
        {"429", "Rate limit exceeded", 429},
        {"html", "AI Analysis failed (HTTP 500).", 500},
        {"blank", ai_analysis::EMPTY_MESSAGE, std::nullopt},
        {"null", ai_analysis::EMPTY_MESSAGE, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        try {
            analyze_frame(image, "English", std::string(c.mode));
            ADD_FAILURE() << "expected a failure";
        } catch (const AIAnalysisError& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.status(), c.status);
            if (std::string(c.mode) == "429") {
                EXPECT_EQ(e.payload()["error"], "Rate limit exceeded");
            }
            if (std::string(c.mode) == "html") {
                EXPECT_EQ(e.payload(), json::object());
            }
        }
    }

    // A stalled answer ends at the time-out, or at once when cancelled.
    AnalyzeOptions short_wait;
    short_wait.timeout = 500ms;
    EXPECT_THROW_MSG(analyze_frame(image, "English", std::string("stall"), short_wait), AIAnalysisError,
                     ai_analysis::TIMEOUT_MESSAGE);
    std::atomic<bool> cancel{false};
    AnalyzeOptions cancellable;
    cancellable.cancel = &cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    EXPECT_THROW_MSG(analyze_frame(image, "English", std::string("stall"), cancellable), AIAnalysisError,
                     ai_analysis::CANCELLED_MESSAGE);
    canceller.join();
    release = true;
    server.stop();
    thread.join();
}

TEST_F(AIRequests, UnreachableService) {
    sign_in_offline();
    const NdArray image = filled<uint8_t>({4, 4}, 1);
    {
        ScopedEnv url("LUMENFIELD_API_BASE_URL", test::refused_loopback_url().c_str());
        EXPECT_THROW_MSG(analyze_frame(image), AIAnalysisError, ai_analysis::CONNECTION_MESSAGE);
    }
    {
        // A server that takes the connection and never answers.
        test::StalledServer stalled;
        ScopedEnv url("LUMENFIELD_API_BASE_URL", stalled.url().c_str());
        AnalyzeOptions options;
        options.timeout = 300ms;
        EXPECT_THROW_MSG(analyze_frame(image, "English", std::nullopt, options), AIAnalysisError,
                         ai_analysis::TIMEOUT_MESSAGE);
    }
    {
        ScopedEnv no_dev("LUMENFIELD_DEV", nullptr);
        EXPECT_THROW_MSG(analyze_frame(image), AIAnalysisError, "The Lumenfield service is not available in this build.");
    }
}

// ------------------------------------------------------------------ metadata hint

OrderedJson dicom_record() {
    return OrderedJson{
        {"file_path", "/data/patients/jane.dcm"},
        {"display_name", "jane.dcm"},
        {"source_url", "https://www.dropbox.com/s/abc/jane.dcm?dl=1"},
        {"format", "DICOM"},
        {"dimensions", {{"time", 1}, {"z", 12}, {"channels", 3}, {"height", 400}, {"width", 600}}},
        {"spatial_calibration", {{"pixel_size_x_um", 0.25}, {"pixel_size_y_um", 0.25}, {"pixel_size_z_um", 2.0}, {"source", "dicom"}}},
        {"dicom_patient", {{"Name", "Doe, Jane"}, {"ID", "P-77"}, {"Sex", "F"}, {"Birth Date", "19700101"}}},
        {"dicom_study",
         {{"Study", "Biopsy of Jane Doe"}, {"Series", "Left breast, Dr Smith"}, {"Modality", "SM"},
          {"Manufacturer", "Acme"}, {"Model", "Scan 9"}, {"Institution", "St Mary Hospital"},
          {"Study Date", "20240101"}, {"Acquisition", "20240102093000"}, {"Accession", "A-1"}}},
        {"dicom_image_params", {{"Photometric", "RGB"}, {"Bits Stored", "8"}}},
        {"Institution Name", "St Mary Hospital"},
        {"acquisition",
         {{"Objective", "20x NA 0.75"}, {"User", "J. Operator"}, {"Acquired", "2024-01-02 09:30"},
          {"Operator Name", "Dr Who"}, {"Referring Physician", "Dr Smith"}, {"Exposure", "12 ms"}}},
        {"tiff_tags", {{"Artist", "Jane's lab"}, {"Software", "Scanner 1.0"}}},
        {"empty", ""},
        {"none", nullptr},
        {"zero", 0},
        {"off", false},
    };
}

TEST(AIMetadataHint, IdentifyingDataIsLeftOut) {
    const std::string hint = _build_ai_metadata_hint(dicom_record(), OrderedJson::object(), {0, 4, 0}).value();
    for (const char* secret : {"jane", "Jane", "P-77", "19700101", "St Mary", "Dr Smith", "Dr Who", "J. Operator",
                               "2024", "A-1", "dropbox", "/data", "Biopsy", "Left breast"}) {
        EXPECT_EQ(hint.find(secret), std::string::npos) << secret << "\n" << hint;
    }
    for (const char* kept : {"Patient: Sex: F", "Modality: SM", "Manufacturer: Acme", "Model: Scan 9",
                             "Photometric: RGB", "Bit depth: 8-bit", "Dimensions: T=1, Z=12, C=3",
                             "Current view: Z-slice 5/12, Channel 1/3", "Pixel size: 0.2500 um/px",
                             "Z spacing: 2.0000 um", "Calibration source: dicom", "\"Objective\": \"20x NA 0.75\"",
                             "\"Exposure\": \"12 ms\"", "\"Software\": \"Scanner 1.0\"", "\"zero\": 0",
                             "\"off\": false", "Full file metadata:\n{"}) {
        EXPECT_NE(hint.find(kept), std::string::npos) << kept << "\n" << hint;
    }
    EXPECT_EQ(hint.find("\"empty\""), std::string::npos);
    EXPECT_EQ(hint.find("\"none\""), std::string::npos);
    EXPECT_EQ(hint.rfind("Format: DICOM\n", 0), 0u) << hint;
}

TEST(AIMetadataHint, SensitiveKeys) {
    for (const char* key : {"file_path", " File Path ", "display_name", "DICOM_Patient", "dicom_specimen", "Accession Number",
                            "Patient's Birth Date", "Comments", "Container ID", "file_name", "Institution Name",
                            "last_modified", "Protocol Name", "Specimen ID", "Station Name", "Study Date", "User",
                            "UserName", "Operator", "Artist", "Referring Physician", "Acquired",
                            "Acquisition Date", "acquisition_time", "Study Description", "Series Description",
                            "source_url", "Scanned"}) {
        EXPECT_TRUE(_is_sensitive_ai_metadata_key(key)) << key;
    }
    for (const char* key : {"", "  ", "format", "dimensions", "acquisition", "Objective", "Modality", "channels",
                            "Specimen", "pyramid_levels", "Software", "Scanner"}) {
        EXPECT_FALSE(_is_sensitive_ai_metadata_key(key)) << key;
    }
}

TEST(AIMetadataHint, SanitiserLimits) {
    OrderedJson names = OrderedJson::array();
    for (int i = 0; i < 25; ++i) names.push_back("ch" + std::to_string(i));
    const OrderedJson cut = _sanitize_ai_metadata_for_prompt(OrderedJson{{"channel_names", names}});
    ASSERT_EQ(cut["channel_names"].size(), 21u);
    EXPECT_EQ(cut["channel_names"][19], "ch19");
    EXPECT_EQ(cut["channel_names"][20], "... 5 more item(s)");

    // Texts are cut at 240 code points, counted as such in UTF-8.
    std::string long_text;
    for (int i = 0; i < 300; ++i) long_text += "\xc3\xa9";  // é
    const std::string text = _sanitize_ai_metadata_for_prompt(OrderedJson(long_text)).get<std::string>();
    EXPECT_EQ(text, long_text.substr(0, 237 * 2) + "...");
    EXPECT_EQ(_sanitize_ai_metadata_for_prompt(OrderedJson(std::string(240, 'a'))), std::string(240, 'a'));

    // What lies past the depth limit becomes text only after its identifying keys are gone.
    OrderedJson deep = {{"a", {{"b", {{"c", {{"d", {{"User", "Jane Roe"}, {"Lens", "Plan-Apo"}}}}}}}}}};
    const OrderedJson clean = _sanitize_ai_metadata_for_prompt(deep);
    const OrderedJson& at_limit = clean["a"]["b"]["c"]["d"];
    ASSERT_TRUE(at_limit.is_string()) << clean.dump();
    EXPECT_EQ(at_limit.get<std::string>().find("Jane"), std::string::npos);
    EXPECT_NE(at_limit.get<std::string>().find("Plan-Apo"), std::string::npos);
}

TEST(AIMetadataHint, RecordOverTheLimitFallsBackToTheBasicLines) {
    // Grow a record one character at a time until its JSON section would pass 3500 characters.
    const std::string header = "Format: X\n\nFull file metadata:\n";
    std::optional<std::size_t> last_size;
    for (std::size_t pad = 1; pad <= 240; ++pad) {
        OrderedJson record = {{"format", "X"}};
        for (int i = 0; i < 15; ++i) record["note" + std::to_string(10 + i)] = std::string(200, 'n');
        record["tail"] = std::string(pad, 't');
        const std::string hint = _build_ai_metadata_hint(record, OrderedJson::object(), {}).value();
        if (hint == "Format: X") {
            ASSERT_TRUE(last_size.has_value());
            EXPECT_EQ(*last_size, 3500u);
            return;
        }
        ASSERT_EQ(hint.rfind(header, 0), 0u);
        last_size = hint.size() - header.size();
    }
    FAIL() << "the record never passed the limit";
}

TEST(AIMetadataHint, ViewLines) {
    const OrderedJson md = {{"format", "TIFF"}};
    struct Case {
        OrderedJson view;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {OrderedJson::object(), {"Format: TIFF"}},
        {{{"scope", "selected_region"}, {"shape", "ellipse"}, {"crop_width", 120}, {"crop_height", 80},
          {"source_width", 4000}, {"source_height", 3000}, {"zoom", 0.25}},
         {"AI image sent: selected ellipse area 120 x 80 px from source 4000 x 3000 px", "Viewer zoom: 0.250x",
          "Format: TIFF"}},
        {{{"scope", "selected_region"}, {"crop_width", 5}},
         {"AI image sent: selected region area 5 x ? px from source ? x ? px", "Format: TIFF"}},
        {{{"crop_width", 10}, {"crop_height", 20}, {"source_width", 30}, {"source_height", 40}, {"zoom", 0}},
         {"AI image sent: visible viewport crop 10 x 20 px from source 30 x 40 px", "Format: TIFF"}},
        {{{"scope", "full_image"}, {"zoom", 1.5}}, {"AI image sent: full visible image overview", "Viewer zoom: 1.500x", "Format: TIFF"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.view.dump());
        EXPECT_EQ(_build_ai_basic_metadata_lines(md, c.view, {}), c.lines);
    }
    EXPECT_EQ(_build_ai_basic_metadata_lines(OrderedJson::object(), OrderedJson::object(), {}),
              std::vector<std::string>{"Format: unknown"});
    const OrderedJson slide = {{"format", "SVS"}, {"dimensions", {{"width", 9000}, {"height", 7000}}}, {"pyramid_levels", 4},
                               {"spatial_calibration", {{"pixel_size_x_um", 0}}}};
    EXPECT_EQ(_build_ai_basic_metadata_lines(slide, OrderedJson::object(), {}),
              (std::vector<std::string>{"Format: SVS", "Image size: 9000 x 7000 px", "Pyramid levels: 4"}));
}

}  // namespace
