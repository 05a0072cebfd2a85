// `lumenfield-cli annotations` and `selections` against the development service: the window's
// rules for limits, notes, projects and marker numbers, and the GeoJSON export.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/devserver_account.h"
#include "fixtures/devserver_process.h"
#include "fixtures/test_support.h"

namespace lumenfield {
namespace {

using test::ScopedEnv;
using nlohmann::json;

// The images are shared by the suite and HOME is new for each test. Notes live in the service, and
// each test starts its own server, so marker numbers and limits start afresh.
class AnnotationsCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new test::TempDir();
        // plane.tif is 300 wide and 200 high, since reshape takes rows first; the position checks
        // rely on that. stack.tif has three Z-slices, 0 to 2.
        test::run_python("import numpy, tifffile\n"
                         "d = r'" + dir->path().string() + "'\n"
                         "tifffile.imwrite(d + '/plane.tif', numpy.arange(200 * 300, dtype=numpy.uint16).reshape(200, 300))\n"
                         "tifffile.imwrite(d + '/stack.tif', numpy.ones((3, 40, 30), numpy.uint8), imagej=True,"
                         " metadata={'axes': 'ZYX'})\n");
    }
    static void TearDownTestSuite() { delete dir; }
    static std::string file(const std::string& name) { return test::shell_quoted((dir->path() / name).string()); }
    static test::TempDir* dir;

    test::TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv dev{"LUMENFIELD_DEV", "1"};
    // Selects the signed-in account as the place for annotations. Without it the list command
    // fails, as the end of the limit test checks.
    ScopedEnv target{"LUMENFIELD_DEV_ANNOTATIONS", "account"};
    ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumenfield-test-bus"};

    // Runs the program; standard output, and the last line of standard error in `error`.
    std::string cli(const std::string& args, int* status, std::string* error = nullptr) {
        const auto err = home.path() / "stderr.txt";
        std::string out;
        *status = test::run_command(std::string("'") + LUMENFIELD_CLI + "' " + args + " 2>" +
                                        test::shell_quoted(err.string()) + " </dev/null",
                                    &out);
        if (error) {
            // Only the last line is kept, so earlier warnings do not disturb the exact
            // comparisons. If there is just one line, npos + 1 wraps to 0 and the whole text is
            // taken.
            std::string text = test::read_bytes(err);
            while (!text.empty() && text.back() == '\n') text.pop_back();
            *error = text.substr(text.rfind('\n') + 1);
        }
        return out;
    }
    // For commands that print JSON. The status check does not stop the test, but parse throws if
    // the output is not valid JSON, so a failed command cannot pass as an empty result.
    json list(const std::string& args) {
        int status = 0;
        const std::string out = cli(args, &status);
        EXPECT_EQ(status, 0) << args;
        return json::parse(out);
    }
};
test::TempDir* AnnotationsCli::dir = nullptr;

// Order matters here: the notes get markers 1, 2 and 3 as they are added, and the later delete and
// re-add rely on those numbers.
TEST_F(AnnotationsCli, AddListDeleteWithTheWindowsRules) {
    test::DevServerProcess server({"--auto-approve", "--limit-per-slide", "80"});
    ScopedEnv url("LUMENFIELD_API_BASE_URL", server.url().c_str());
    test::sign_in_to_devserver(server.url());
    int status = 0;
    std::string error;
    // The C++ escapes put a real carriage return and line feed inside the shell quotes. The note
    // is stored with a plain line feed and no trailing blanks, and the project loses its outer
    // blanks and final dot, becoming "Tumour".
    cli("annotations add " + file("plane.tif") + " --x 10 --y 20 --note 'first\r\nline  ' --project '  Tumour.  '",
        &status, &error);
    ASSERT_EQ(status, 0) << error;
    EXPECT_EQ(error, "Annotation #1 saved.");
    // A typed project that differs only in case takes the spelling in use.
    cli("annotations add " + file("plane.tif") + " --x 30 --y 40 --note second --project tumour", &status);
    cli("annotations add " + file("plane.tif") + " --x 50 --y 60 --note third", &status);  // the plane's project
    ASSERT_EQ(status, 0);

    json notes = list("annotations list " + file("plane.tif"));
    // A service limit above 50 is taken over as it is; the next test covers one below 50.
    EXPECT_EQ(notes["limit_per_slide"], 80);
    ASSERT_EQ(notes["items"].size(), 3u);
    EXPECT_EQ(notes["items"][0]["note_text"], "first\nline");
    // Covers three ways to one project: given with stray blanks and a dot, given in another case,
    // and left out.
    for (const json& n : notes["items"]) EXPECT_EQ(n["project_name"], "Tumour");
    EXPECT_TRUE(notes["items"][0]["metadata"]["slide_preview"]["data_url"].get<std::string>().rfind(
                    "data:image/jpeg;base64,", 0) == 0);
    EXPECT_EQ(notes["items"][0]["metadata"]["dimensions"], (json{{"width", 300}, {"height", 200}}));

    // Another plane is another scope.
    EXPECT_TRUE(list("annotations list " + file("stack.tif") + " --z 1")["items"].empty());

    cli("annotations delete " + file("plane.tif") + " --marker 3", &status, &error);
    EXPECT_EQ(error, "Annotation #3 deleted.");
    cli("annotations add " + file("plane.tif") + " --x 1 --y 1 --note again", &status);
    notes = list("annotations list " + file("plane.tif"));
    EXPECT_EQ(notes["items"].back()["marker_number"], 3);  // the highest number is given again

    // Well-formed commands that break a rule, so each exits with 1. The values sit just outside
    // what is allowed where there is a range: x = 301 on a plane 300 wide, and --z 3 where the
    // last slice is 2.
    struct Refused {
        std::string args, message;
    } refused[] = {
        {"annotations add " + file("plane.tif") + " --x 1 --y 1 --note '  \n '",
         "Error: Enter note text before saving this annotation."},
        {"annotations add " + file("plane.tif") + " --x 301 --y 1 --note n",
         "Error: The position lies outside the 300 x 200 plane."},
        {"annotations delete " + file("plane.tif") + " --marker 9", "Error: This plane has no annotation #9."},
        {"annotations list " + file("stack.tif") + " --z 3",
         "Error: Z index 3 out of range [0, 2]"},
    };
    for (const auto& r : refused) {
        cli(r.args, &status, &error);
        EXPECT_EQ(status, 1) << r.args;
        // Compares only the beginning, so the program may add more after the expected message.
        EXPECT_EQ(error.substr(0, r.message.size()), r.message) << r.args;
    }
}

TEST_F(AnnotationsCli, TheServicesLimitAndErrorsReachTheUser) {
    test::DevServerProcess server({"--auto-approve", "--limit-per-slide", "2"});
    ScopedEnv url("LUMENFIELD_API_BASE_URL", server.url().c_str());
    int status = 0;
    std::string error;
    // Runs before the sign-in on purpose, to get the signed-out error.
    cli("annotations list " + file("plane.tif"), &status, &error);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(error, "Error: Sign in is required.");

    test::sign_in_to_devserver(server.url());
    // A lower service limit does not lower the note limit; the service's refusal is shown as it said it.
    EXPECT_EQ(list("annotations list " + file("plane.tif"))["limit_per_slide"], 50);
    // Two notes fill the service's limit of 2. The third is still below the program's 50, so it is
    // sent, and the refusal comes from the service.
    for (int i = 0; i < 2; ++i) cli("annotations add " + file("plane.tif") + " --x 1 --y 1 --note n --project P", &status);
    cli("annotations add " + file("plane.tif") + " --x 1 --y 1 --note n --project P", &status, &error);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(error, "Error: This plane already holds the limit of 2 annotations.");
    // Selections report the service's 2 unchanged, whereas the note limit above stays at 50.
    EXPECT_EQ(list("selections list " + file("plane.tif"))["limit_per_slide"], 2);

    // Overrides the fixture's setting for the rest of this test. The command must then fail with a
    // message that names the setting to use.
    ScopedEnv in_memory("LUMENFIELD_DEV_ANNOTATIONS", nullptr);
    cli("annotations list " + file("plane.tif"), &status, &error);
    EXPECT_EQ(status, 1);
    EXPECT_NE(error.find("LUMENFIELD_DEV_ANNOTATIONS=account"), std::string::npos) << error;
}

TEST_F(AnnotationsCli, ExportWritesGeoJsonWithNotesAndSelections) {
    test::DevServerProcess server({"--auto-approve"});
    ScopedEnv url("LUMENFIELD_API_BASE_URL", server.url().c_str());
    const std::string token = test::sign_in_to_devserver(server.url());
    // The selection is posted straight to the service, so it needs the same image key that the
    // program derives for this file; under another key the export would not find it.
    const json keys = list("key " + file("plane.tif"));
    HttpClient client;
    auto post = HttpRequest::make("POST", server.url() + "/me/selections");
    post.with_timeout(std::chrono::seconds(10));
    post.headers.set("Authorization", "Bearer " + token);
    post.with_json(json{{"image_key", keys["image_key"]}, {"t_index", 0}, {"z_index", 0}, {"c_index", 0},
                        {"label", "Rectangle 1"}, {"shape", "rectangle"},
                        {"region", {{"shape", "rectangle"}, {"crop_x", 5}, {"crop_y", 6}, {"crop_width", 10},
                                    {"crop_height", 20}}}});
    // 201 is HTTP's "Created". The test stops here otherwise, since every later count includes
    // this selection.
    ASSERT_EQ(client.send(post).status, 201);
    int status = 0;
    cli("annotations add " + file("plane.tif") + " --x 7.5 --y 8 --note n --project P", &status);
    ASSERT_EQ(status, 0);

    const auto out = home.path() / "slide.geojson";
    std::string error;
    cli("annotations export " + file("plane.tif") + " -o " + test::shell_quoted(out.string()), &status, &error);
    ASSERT_EQ(status, 0) << error;
    // Both counts are 1, so this also checks the singular wording. The message goes to standard
    // error.
    EXPECT_EQ(error, "Wrote 1 note and 1 saved selection to " + out.string());
    const json geo = json::parse(test::read_bytes(out));
    ASSERT_EQ(geo["features"].size(), 2u);
    // Notes come before selections in the features. The half pixel in 7.5 must survive the trip
    // through the service.
    EXPECT_EQ(geo["features"][0]["geometry"]["coordinates"], (json{7.5, 8}));
    // Index 0 is the polygon's outer ring and index 2 its third point, the corner opposite the
    // start: x = 5 + 10 = 15 and y = 6 + 20 = 26.
    EXPECT_EQ(geo["features"][1]["geometry"]["coordinates"][0][2], (json{15, 26}));
    // Without -o the same GeoJSON goes to standard output, and it must equal the file's content.
    EXPECT_EQ(list("annotations list --format geojson " + file("plane.tif")), geo);
    // Each saved selection carries its area and perimeter (pixels: the plane is not calibrated),
    // in the export and in the list alike.
    const json measured = geo["features"][1]["properties"]["measurements"];
    // For the 10 x 20 rectangle the area is 10 * 20 = 200 and the perimeter 2 * (10 + 20) = 60.
    EXPECT_EQ(measured["area_px"], 200.0);
    EXPECT_EQ(measured["perimeter_px"], 60.0);
    EXPECT_EQ(measured["area_text"], "200 px\u00B2");
    EXPECT_FALSE(measured.contains("area_um2"));
    EXPECT_EQ(list("selections list " + file("plane.tif"))["items"][0]["measurements"], measured);
}

}  // namespace
}  // namespace lumenfield
