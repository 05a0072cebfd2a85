// The shared string helpers: the edges the readers rely on.
#include <gtest/gtest.h>

#include "core/text.h"

using namespace lumenfield;

TEST(Text, TrimLowerUpperJoin) {
    EXPECT_EQ(trim(" \t\r\n\v\fa b\n"), "a b");
    EXPECT_EQ(trim(" \n "), "");
    EXPECT_EQ(trim(std::string_view("\0 x\0", 4), std::string_view(" \0", 2)), "x");
    // Characters outside the set stay: XML space has no form feed.
    EXPECT_EQ(trim("\f x ", " "), "\f x");
    // ASCII only, whatever the locale: bytes above 127 are left alone.
    EXPECT_EQ(lower("ABC.TIF\xC3\x84"), "abc.tif\xC3\x84");
    EXPECT_EQ(upper("ome.tiff"), "OME.TIFF");
    EXPECT_EQ(join({}, ", "), "");
    EXPECT_EQ(join({"a"}, ", "), "a");
    EXPECT_EQ(join({"a", "", "c"}, " / "), "a /  / c");
}

TEST(Text, AppendUtf8EncodesEveryLength) {
    std::string s;
    for (uint32_t cp : {0x41u, 0xE9u, 0x20ACu, 0x1F600u}) append_utf8(s, cp);
    EXPECT_EQ(s, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}
