// The level an analysis crop is read at: full resolution while the read stays small, coarser
// levels only while they still hold a whole analysis picture, and each side mapped on its own.
#include <gtest/gtest.h>

#include "core/analysis_crop.h"

namespace lumenfield {
namespace {

TEST(AnalysisCrop, FinestLevelWithinTheBoundThenCoarserWhileAPictureFits) {
    using Sizes = std::vector<std::pair<int64_t, int64_t>>;
    const Sizes by_four = {{4096, 3072}, {1024, 768}, {256, 192}};
    const Sizes by_two = {{4000, 4000}, {2000, 2000}, {1000, 1000}, {500, 500}};
    const Sizes one_huge = {{60000, 40000}};
    const struct {
        const char* name;
        const Sizes& sizes;
        int64_t x1, y1, x2, y2;
        LevelRect expected;
    } cases[] = {
        {"a 1:1 screen is read at level 0", by_four, 1000, 1000, 2920, 2080, {0, 1000, 1000, 1920, 1080}},
        {"the whole slide is read where it is small", by_four, 0, 0, 4096, 3072, {1, 0, 0, 1024, 768}},
        {"within the bound, but level 1 still holds a picture", by_two, 0, 0, 1800, 1800, {1, 0, 0, 900, 900}},
        {"a level too small for a picture is not taken", by_two, 0, 0, 1700, 1700, {0, 0, 0, 1700, 1700}},
        {"edges: floor of the start, ceiling of the end", by_four, 3, 5, 4095, 3071, {1, 0, 1, 1024, 767}},
        {"a tiny crop stays at level 0", by_four, 10, 10, 11, 11, {0, 10, 10, 1, 1}},
        {"one level only: read there whatever its size", one_huge, 0, 0, 30000, 30000, {0, 0, 0, 30000, 30000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LevelRect r = analysis_crop_rect(c.sizes, c.x1, c.y1, c.x2, c.y2);
        EXPECT_EQ(r.level, c.expected.level);
        EXPECT_EQ(r.x, c.expected.x);
        EXPECT_EQ(r.y, c.expected.y);
        EXPECT_EQ(r.width, c.expected.width);
        EXPECT_EQ(r.height, c.expected.height);
    }
    // A slide with levels too coarse to hold a picture of a wide crop: the finest within the bound.
    const Sizes sparse = {{64000, 48000}, {2000, 1500}};
    EXPECT_EQ(analysis_crop_rect(sparse, 0, 0, 32000, 24000).level, 1);
    EXPECT_THROW(analysis_crop_rect({}, 0, 0, 1, 1), std::invalid_argument);
}

}  // namespace
}  // namespace lumenfield
