#include <gtest/gtest.h>

#include "core/metadata.h"

using namespace lumenfield;

TEST(CanonicalJson, SortedKeysAsciiEscapesAndSpacedSeparators) {
    Json v = Json::parse(R"({"b": [1, 2.5, true, null], "a": {"z": "é\n", "y": "\ud83d\ude00"}})");
    EXPECT_EQ(canonical_json(v),
              R"({"a": {"y": "\ud83d\ude00", "z": "\u00e9\n"}, "b": [1, 2.5, true, null]})");
}

TEST(CanonicalJson, EmptyContainersAndNumbers) {
    Json v = {{"e", Json::object()}, {"l", Json::array()}, {"n", -7}, {"f", 1.0}};
    EXPECT_EQ(canonical_json(v), R"({"e": {}, "f": 1.0, "l": [], "n": -7})");
}

TEST(DimensionsRecord, KeysInOrder) {
    auto r = dimensions_record({2, 3, 4, 5, 6});
    EXPECT_EQ(r.dump(), R"({"time":2,"z":3,"channels":4,"height":5,"width":6})");
    EXPECT_EQ((Dimensions{1, 3, 2, 1024, 2048}).joined("\u00d7"), "1\u00d73\u00d72\u00d71024\u00d72048");
}
