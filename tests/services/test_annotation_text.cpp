#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "services/annotation_text.h"
#include "services/local_annotations.h"

namespace lumenfield {
namespace {

TEST(AnnotationText, ProjectNames) {
    const std::pair<Json, std::string> cases[] = {
        {"  Lab / study:1.  ", "Lab  study1"},  // collapsed before removal: two spaces
        {std::string(60, 'a'), std::string(48, 'a')},
        {"a\t\n  b", "a b"},
        {"\u00a0Name\u3000", "Name"},                      // Unicode white space
        {"x\u200by\u0007z\U000E0001", "xyz"},              // format, control, tag characters
        {"pri\ue000vate \U0010FFFD", "private"},           // private use
        {"..Study.. ", "Study"},
        {"<>:\"|?*\\/", ""},
        {nullptr, ""},
        {42, "42"},
        {true, "True"},
        {"caf\u00e9 \U0001F52C", "caf\u00e9 \U0001F52C"},  // letters and symbols stay
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(normalize_annotation_project_name(value), expected) << value.dump();
    // 48 code points, not bytes.
    std::string accented;
    for (int i = 0; i < 50; ++i) accented += "\u00e9";
    EXPECT_EQ(normalize_annotation_project_name(accented).size(), 96u);
}

TEST(AnnotationText, Notes) {
    const std::string long_note = std::string(1199, 'n') + " " + std::string(100, 'm');
    const std::pair<Json, std::string> cases[] = {
        {"line one\r\nline two\rline three\n", "line one\nline two\nline three"},
        {"\r\n\r\n  text \t", "text"},
        {long_note, std::string(1199, 'n')},  // cut at 1200, then the trailing space goes
        {nullptr, ""},
        {3.5, "3.5"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(normalize_annotation_note_text(value), expected);
    EXPECT_EQ(normalize_annotation_note_text(std::string(1300, 'x')).size(), 1200u);
}

TEST(AnnotationText, UniqueProjectNamesFoldCase) {
    const std::vector<Json> names = {"Tumour", "tumour", " TUMOUR ", "", nullptr, "Stra\u00dfe", "STRASSE",
                                     "strasse", "Stroma"};
    EXPECT_EQ(unique_annotation_project_names(names), (std::vector<std::string>{"Tumour", "Stra\u00dfe", "Stroma"}));
    EXPECT_EQ(case_fold("\u1E9E \u03A3\u03C2 \uFB03 \u0130"), "ss \u03C3\u03C3 ffi i\u0307");

    std::vector<Json> many;
    for (int i = 0; i < 30; ++i) many.push_back("p" + std::to_string(i));
    const auto first = unique_annotation_project_names(many);
    ASSERT_EQ(first.size(), 25u);
    EXPECT_EQ(first.back(), "p24");
}

TEST(AnnotationText, ProjectHistory) {
    struct Case {
        const char* names_json;
        const char* last_name;
        std::vector<std::string> expected;
    } const cases[] = {
        {R"(["Tumour", "Stroma"])", "", {"Tumour", "Stroma"}},
        {R"(["Tumour", " tumour ", 7, null])", "Margin", {"Tumour", "7", "Margin"}},
        {R"({"not": "an array"})", "Old", {"Old"}},
        {"not json at all", "", {}},
        {"", "  Older  ", {"Older"}},
    };
    for (const Case& c : cases) EXPECT_EQ(annotation_project_history(c.names_json, c.last_name), c.expected) << c.names_json;

    EXPECT_EQ(remember_annotation_project_name("  stroma ", {"Tumour", "Stroma"}),
              (std::vector<std::string>{"stroma", "Tumour"}));
    EXPECT_EQ(remember_annotation_project_name(" ?* ", {"Tumour"}), std::nullopt);
    std::vector<std::string> full;
    for (int i = 0; i < 25; ++i) full.push_back("p" + std::to_string(i));
    const auto kept = remember_annotation_project_name("new", full);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->size(), 25u);
    EXPECT_EQ(kept->front(), "new");
    EXPECT_EQ(kept->back(), "p23");
}

TEST(LocalAnnotations, RecordHasTheAccountMembers) {
    LocalAnnotationInput in;
    in.image_key = std::string(64, 'f');
    in.file_name = "slide.svs";
    in.project_name = "Tumour";
    in.z_index = 3;
    in.x_px = 10.5;
    in.y_px = 20;
    in.marker_number = 4;
    in.note_text = std::string(70, 'x');
    in.image_width = 2000;
    in.image_height = 1000;
    in.metadata = {{"slide_preview", {{"data_url", "data:image/jpeg;base64,AA=="}}}};
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1765843200));
    const OrderedJson r = build_local_annotation_record(in, at);
    EXPECT_TRUE(std::regex_match(r["id"].get<std::string>(),
                                 std::regex("local-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(r["slide_name"], "slide.svs");
    EXPECT_EQ(r["label"], std::string(60, 'x'));
    EXPECT_EQ(r["color"], "#2563eb");
    EXPECT_TRUE(r["source_url"].is_null());
    EXPECT_EQ(r["updated_at"], "2025-12-16T00:00:00+00:00");
    EXPECT_EQ(r["slide_preview"], in.metadata["slide_preview"]);
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "image_key", "file_name", "project_name", "slide_name", "t_index",
                                              "z_index", "c_index", "x_px", "y_px", "marker_number", "note_text", "label",
                                              "color", "image_width", "image_height", "source_url", "metadata",
                                              "updated_at", "slide_preview"}));

    OrderedJson edited = r;
    update_local_annotation_record(edited, "short", at + std::chrono::microseconds(1500));
    EXPECT_EQ(edited["label"], "short");
    EXPECT_EQ(edited["updated_at"], "2025-12-16T00:00:00.001500+00:00");
    in.metadata = OrderedJson::object();
    EXPECT_FALSE(build_local_annotation_record(in, at).contains("slide_preview"));
}

}  // namespace
}  // namespace lumenfield
