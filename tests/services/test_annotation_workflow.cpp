// The shared rules of notes and saved selections: limits, list answers, numbering, texts, the
// GeoJSON export, and the list call that runs off the window's thread.
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/account_fixture.h"
#include "fixtures/test_support.h"
#include "services/annotation_geojson.h"
#include "services/annotation_workflow.h"

namespace lumenfield {
namespace {

using test::ScopedEnv;

Json note(const std::string& id, int64_t marker, Json extra = Json::object()) {
    Json n = {{"id", id}, {"marker_number", marker}, {"x_px", 1.0}, {"y_px", 2.0}, {"note_text", "n" + id}};
    n.update(extra);
    return n;
}

TEST(AnnotationWorkflow, LimitsOfAListAnswer) {
    struct Case {
        Json answer;
        int notes, selections;
    } cases[] = {
        {Json::object(), 50, 50},
        {{{"limit_per_slide", 20}}, 50, 20},  // the service may lower only the selection limit
        {{{"limit_per_slide", 80}}, 80, 80},
        {{{"limit_per_slide", 0}}, 50, 50},
        {{{"limit_per_slide", "many"}}, 50, 50},
        {{{"limit_per_slide", -3}}, 50, 1},
        {{{"limit_per_slide", 10.9}}, 50, 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(annotation_note_limit(c.answer), c.notes) << c.answer.dump();
        EXPECT_EQ(selection_limit(c.answer), c.selections) << c.answer.dump();
    }
}

TEST(AnnotationWorkflow, ListAnswerKeepsOneEntryPerIdInMarkerOrder) {
    const Json answer = {{"items",
                          {note("b", 2), note("a", 3), note("b", 1, {{"note_text", "later"}}), Json{{"marker_number", 1}},
                           Json{{"marker_number", 1}}, "not a map"}}};
    const Json notes = normalize_annotation_items(answer);
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(record_id(notes[0]), "");  // entries without an id are all kept
    EXPECT_EQ(record_id(notes[1]), "");
    EXPECT_EQ(notes[2]["note_text"], "later");  // the last of the duplicates, in its marker place
    EXPECT_EQ(record_id(notes[3]), "a");
}

TEST(AnnotationWorkflow, NextSelectionAfterDeletion) {
    const Json three = {note("n1", 1), note("n2", 2), note("n3", 3)};
    EXPECT_EQ(next_annotation_after_delete(three, "n3"), "n2");
    EXPECT_EQ(next_annotation_after_delete(three, "n1"), "n2");
    EXPECT_EQ(next_annotation_after_delete(three, "n2"), "n3");
    EXPECT_EQ(next_annotation_after_delete(Json{note("n1", 1)}, "n1"), "");
}

TEST(AnnotationWorkflow, SelectionLabelsAreNeverGivenTwice) {
    auto saved = [](const std::string& shape, const std::string& label) {
        return Json{{"shape", shape}, {"label", label}, {"region", {{"shape", shape}}}};
    };
    EXPECT_EQ(next_selection_label(Json::array(), "ellipse"), "Ellipse 1");
    EXPECT_EQ(next_selection_label(Json{saved("ellipse", "Ellipse 1"), saved("ellipse", "Ellipse 2")}, "ellipse"),
              "Ellipse 3");
    // Ellipse 1 deleted: counting the remaining ones would give a second "Ellipse 2".
    EXPECT_EQ(next_selection_label(Json{saved("ellipse", "Ellipse 2")}, "ellipse"), "Ellipse 3");
    EXPECT_EQ(next_selection_label(Json{saved("ellipse", "Ellipse 2")}, "rectangle"), "Rectangle 1");
    EXPECT_EQ(next_selection_label(Json{saved("polygon", "Outline of gland")}, "polygon"), "Polygon 2");
}

// The window and the command line choose a new note's project by the same rules.
TEST(AnnotationWorkflow, ProjectOfANewNoteAndTheChoices) {
    const Json plane = {note("a", 1), note("b", 2, {{"project_name", " Tumour. "}}), note("c", 3, {{"project_name", "Stroma"}})};
    const std::vector<std::string> history = {"Margins", "tumour"};
    const Json profile = {{"annotations", {{"recent", {{{"project_name", "Lymph"}}, {{"project_name", "STROMA"}}}}}}};
    struct Case {
        Json notes;
        std::vector<std::string> history;
        std::string last_used, expected;
    } cases[] = {
        {plane, history, "Old", "Tumour"},  // the plane's first named project, normalised
        {Json::array(), history, "Old", "Margins"},
        {Json::array(), {}, " Old: one ", "Old one"},
        {Json::array(), {}, "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(default_annotation_project(c.notes, c.history, c.last_used), c.expected);

    const Json local = {note("d", 1, {{"project_name", "Dev only"}})};
    EXPECT_EQ(annotation_project_options(plane, history, profile, local),
              (std::vector<std::string>{"Tumour", "Stroma", "Margins", "Lymph", "Dev only"}));
    EXPECT_EQ(annotation_project_options(Json::array(), {}, std::nullopt), std::vector<std::string>{});
}

TEST(AnnotationWorkflow, TitlesPositionsAndTooltips) {
    EXPECT_EQ(annotation_title(note("a", 3, {{"label", "  two   words "}})), "#3 two words");
    EXPECT_EQ(annotation_title(Json{{"note_text", ""}}), "Annotation");
    const std::string long_label(70, 'x');
    EXPECT_EQ(annotation_title(Json{{"label", long_label}}), std::string(61, 'x') + "...");
    EXPECT_EQ(annotation_position_text(Json{{"x_px", 2.5}, {"y_px", 3.5}}), "x 2, y 4");
    EXPECT_EQ(annotation_position_text(Json{{"x_px", "left"}, {"y_px", 3}}), "Position unavailable");
    EXPECT_EQ(annotation_position_text(Json{{"metadata", {{"selected_region", {{"crop_width", 40}}}}}}),
              "x 0, y 0\nAttached area: 40 x 0 px");
    EXPECT_EQ(annotation_tooltip(Json{{"note_text", std::string(300, 'y')}}), std::string(240, 'y'));
}

TEST(AnnotationWorkflow, RecordsCarryTheScopeAndTheRegion) {
    AnnotationScope scope{"k", "", "slide.svs", 1, 2, 3, 100, 50, std::nullopt};
    const Json region = {{"shape", "Ellipse"}, {"crop_x", 10}, {"crop_y", 20}, {"crop_width", 30}, {"crop_height", 40}};
    const OrderedJson meta = build_annotation_metadata(scope, "Tumour", 50, "1.0", region, std::nullopt);
    EXPECT_EQ(meta["scope"], (OrderedJson{{"t_index", 1}, {"z_index", 2}, {"c_index", 3}}));
    EXPECT_EQ(meta["dimensions"]["width"], 100);
    EXPECT_FALSE(meta.contains("slide_preview"));
    const OrderedJson body = build_annotation_create_body(scope, 25, 40, 4, std::string(70, 'n'), meta);
    EXPECT_EQ(body["label"].get<std::string>().size(), 60u);
    EXPECT_TRUE(body["source_url"].is_null());
    // A remote slide's link goes without its query and fragment (signed access tokens) and
    // without user information.
    const struct {
        const char* link;
        const char* sent;
    } links[] = {
        {"https://bucket.example.org/s/slide.svs?X-Amz-Signature=abc&X-Amz-Credential=k#page", "https://bucket.example.org/s/slide.svs"},
        {"https://user:secret@files.example.org/a.czi", "https://files.example.org/a.czi"},
        {"https://files.example.org/a@b/c.nd2?t=1", "https://files.example.org/a@b/c.nd2"},
        {"https://drive.google.com/uc?export=download&id=XYZ", "https://drive.google.com/uc"},
    };
    // Coordinates from the service beyond any integer are written, not cast out of range.
    const std::string far = annotation_position_text(Json{{"x_px", 1e300}, {"y_px", -2.5}});
    EXPECT_EQ(far.rfind("x 1000000000000000052", 0), 0u) << far;
    EXPECT_NE(far.find(", y -2"), std::string::npos) << far;
    for (const auto& l : links) {
        AnnotationScope remote = scope;
        remote.source_url = l.link;
        EXPECT_EQ(build_annotation_create_body(remote, 1, 1, 1, "n", meta)["source_url"], l.sent) << l.link;
    }
    const OrderedJson selection = build_selection_record(scope, region, "Ellipse 1", "Tumour", "1.0");
    EXPECT_EQ(selection["shape"], "ellipse");
    EXPECT_EQ(selection["color"], "#0f766e");
    EXPECT_EQ(selection["metadata"]["source_surface"], "desktop");
}

TEST(AnnotationGeoJson, ReadBackByAStandardJsonReader) {
    test::TempDir dir;
    const Json notes = {note("n1", 1, {{"x_px", 12.5}, {"y_px", 40}, {"project_name", "Tumour"}}),
                        note("n2", 2, {{"metadata", {{"selected_region", {{"shape", "rectangle"}, {"crop_x", 0},
                                                                          {"crop_y", 0}, {"crop_width", 4},
                                                                          {"crop_height", 2}}}}}})};
    const Json selections = {
        {{"id", "s1"}, {"label", "Ellipse 1"}, {"region", {{"shape", "ellipse"}, {"crop_x", 10}, {"crop_y", 20},
                                                           {"crop_width", 40}, {"crop_height", 20}}}},
        {{"id", "s2"}, {"label", "Polygon 1"}, {"region", {{"shape", "polygon"}, {"points", {{{"x_px", 1}, {"y_px", 1}},
                                                                                            {{"x_px", 5}, {"y_px", 1}},
                                                                                            {{"x_px", 3}, {"y_px", 4}}}}}}},
        {{"id", "s3"}, {"region", {{"shape", "polygon"}, {"points", Json::array()}}}},  // no outline: left out
        // The same triangle drawn the other way round: written in the same orientation.
        {{"id", "s4"}, {"region", {{"shape", "polygon"}, {"points", {{{"x_px", 1}, {"y_px", 1}},
                                                                    {{"x_px", 3}, {"y_px", 4}},
                                                                    {{"x_px", 5}, {"y_px", 1}}}}}}},
    };
    test::write_bytes(dir.path() / "out.geojson", annotations_geojson(notes, selections).dump());
    test::write_bytes(dir.path() / "check.py",
                      "import json, sys\n"
                      "d = json.load(open(sys.argv[1]))\n"
                      "assert d['type'] == 'FeatureCollection'\n"
                      "f = d['features']\n"
                      "assert [x['geometry']['type'] for x in f] == ['Point', 'Point'] + ['Polygon'] * 4\n"
                      "assert f[0]['geometry']['coordinates'] == [12.5, 40]\n"
                      "assert f[0]['properties']['project'] == 'Tumour' and f[0]['properties']['marker_number'] == 1\n"
                      "assert f[2]['geometry']['coordinates'] == [[[0, 0], [4, 0], [4, 2], [0, 2], [0, 0]]]\n"
                      "ring = f[3]['geometry']['coordinates'][0]\n"
                      "assert len(ring) == 65 and ring[0] == ring[-1] and ring[0] == [50, 30]\n"
                      "assert all(abs(((x - 30) / 20) ** 2 + ((y - 30) / 10) ** 2 - 1) < 1e-9 for x, y in ring)\n"
                      "assert f[3]['properties']['label'] == 'Ellipse 1' and f[3]['properties']['kind'] == 'selection'\n"
                      "assert f[4]['geometry']['coordinates'] == [[[1, 1], [5, 1], [3, 4], [1, 1]]]\n"
                      "assert f[5]['geometry']['coordinates'] == f[4]['geometry']['coordinates']\n"
                      // RFC 7946 exterior rings: counter-clockwise in GeoJSON's axes, a positive shoelace sum.
                      "for x in f[2:]:\n"
                      "    r = x['geometry']['coordinates'][0]\n"
                      "    assert sum(a[0] * b[1] - b[0] * a[1] for a, b in zip(r, r[1:])) > 0, x['properties']\n");
    EXPECT_EQ(test::run_command(test::shell_quoted(test::system_python()) + " " +
                                test::shell_quoted((dir.path() / "check.py").string()) + " " +
                                test::shell_quoted((dir.path() / "out.geojson").string())),
              0);
}

TEST(AnnotationWorkflow, DeveloperModeSwitch) {
    ScopedEnv dev("LUMENFIELD_DEV", "1");
    {
        ScopedEnv target("LUMENFIELD_DEV_ANNOTATIONS", "");
        EXPECT_TRUE(developer_annotation_mode());
    }
    ScopedEnv target("LUMENFIELD_DEV_ANNOTATIONS", "account");
    EXPECT_FALSE(developer_annotation_mode());
    ScopedEnv release("LUMENFIELD_DEV", "");
    EXPECT_FALSE(developer_annotation_mode());
}

TEST(AnnotationWorkflow, ListCallOffTheWindowThreadAgainstTheDevService) {
    test::SignedInAccount account({"--limit-per-slide", "80"});
    AnnotationScope scope{"key/with space", "", "a.tif", 0, 1, 0, std::nullopt, std::nullopt, std::nullopt};
    const OrderedJson body = build_annotation_create_body(
        scope, 5, 6, 1, "first", build_annotation_metadata(scope, "P", 50, "1.0", std::nullopt, std::nullopt));
    account.manager().create_annotation(Json(body));
    const Json answer = fetch_account_list(annotation_list_path(scope));
    EXPECT_EQ(annotation_note_limit(answer), 80);
    ASSERT_EQ(normalize_annotation_items(answer).size(), 1u);
    EXPECT_TRUE(fetch_account_list(selection_list_path(scope))["items"].empty());

    // A revoked token: the call reports the 401, and leaves the sign-out to the caller's thread.
    account.manager().sign_out();
    test::write_bytes(account.manager().session_path(), Json{{"app_token", "revoked-token"}}.dump());
    try {
        fetch_account_list(annotation_list_path(scope));
        FAIL() << "a revoked token was accepted";
    } catch (const ServiceApiError& e) {
        EXPECT_EQ(e.status(), 401);
    }
}

}  // namespace
}  // namespace lumenfield
