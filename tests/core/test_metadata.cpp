/*
 * Pins the exact text that canonical_json and dimensions_record produce. Cases build a value and
 * compare the whole output string, so a change in key order, spacing, number form or escaping
 * fails here.
 */
#include <gtest/gtest.h>

#include "core/metadata.h"

using namespace lumenfield;

TEST(CanonicalJson, SortedKeysAsciiEscapesAndSpacedSeparators) {
    Json v = Json::parse(R"({"b": [1, 2.5, true, null], "a": {"z": "é\n", "y": "\ud83d\ude00"}})");
    EXPECT_EQ(canonical_json(v),
              R"({"a": {"y": "\ud83d\ude00", "z": "\u00e9\n"}, "b": [1, 2.5, true, null]})");
}

TEST(CanonicalJson, EmptyContainersAndNumbers) {
    // Keys go in as e, l, n, f and must come out sorted; 1.0 keeps its ".0", so it stays distinct
    // from an integer.
    Json v = {{"e", Json::object()}, {"l", Json::array()}, {"n", -7}, {"f", 1.0}};
    EXPECT_EQ(canonical_json(v), R"({"e": {}, "f": 1.0, "l": [], "n": -7})");
}

TEST(DimensionsRecord, KeysInOrder) {
    auto r = dimensions_record({2, 3, 4, 5, 6});
    EXPECT_EQ(r.dump(), R"({"time":2,"z":3,"channels":4,"height":5,"width":6})");
    EXPECT_EQ((Dimensions{1, 3, 2, 1024, 2048}).joined("\u00d7"), "1\u00d73\u00d72\u00d71024\u00d72048");
}

TEST(CanonicalJson, StringEscapesByteForByte) {
    // U+1F600 less 0x10000 is 0xF600, which splits into d83d and de00. The explicit length of 3 is
    // needed because a NUL would end the literal.
    const std::pair<std::string, std::string> cases[] = {
        {"plain ~ / text", R"("plain ~ / text")"},
        {"\x7f", R"("\u007f")"},
        {"\u0080\u00e9\uffff", R"("\u0080\u00e9\uffff")"},
        {"\U0001F600", R"("\ud83d\ude00")"},
        {"\U0010FFFF", R"("\udbff\udfff")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
    };
    for (const auto& [raw, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(canonical_json(Json(raw)), expected);
        EXPECT_EQ(canonical_json(Json{{raw, 1}}), "{" + expected + ": 1}");
    }
}
