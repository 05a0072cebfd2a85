/*
 * Turns a rectangle in level-0 pixels into a read from one pyramid level. The level sizes are
 * collected first, the rectangle is then mapped onto each level, and a level is picked from the
 * mapped sizes alone, so pixels are read just once, after the choice. Nothing is kept between
 * calls.
 */
#include "core/analysis_crop.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "formats/base_loader.h"

namespace lumenfield {

namespace {

// [a, b) of level 0 on an axis of `full` pixels, on the same axis of a level `side` pixels long.
std::pair<int64_t, int64_t> map_span(int64_t a, int64_t b, int64_t full, int64_t side) {
    // Multiplying by this ratio takes level 0 to the level: with full 1000 and side 333, [10, 20)
    // becomes 3.33 to 6.66 and widens to [3, 7).
    const double k = static_cast<double>(side) / static_cast<double>(full);
    const int64_t lo = std::clamp<int64_t>(static_cast<int64_t>(std::floor(static_cast<double>(a) * k)), 0, side - 1);
    // Capping lo at side - 1 keeps lo + 1 <= side, which std::clamp needs; an empty span still
    // yields one pixel.
    const int64_t hi = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(static_cast<double>(b) * k)), lo + 1, side);
    return {lo, hi};
}

}  // namespace

LevelRect rect_at_level(std::pair<int64_t, int64_t> full_size, std::pair<int64_t, int64_t> level_size, int level,
                        int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
    const auto [lx1, lx2] = map_span(x1, x2, full_size.first, level_size.first);
    const auto [ly1, ly2] = map_span(y1, y2, full_size.second, level_size.second);
    return LevelRect{level, lx1, ly1, lx2 - lx1, ly2 - ly1};
}

LevelRect analysis_crop_rect(const std::vector<std::pair<int64_t, int64_t>>& level_sizes, int64_t x1, int64_t y1,
                             int64_t x2, int64_t y2) {
    if (level_sizes.empty() || level_sizes.front().first <= 0 || level_sizes.front().second <= 0)
        throw std::invalid_argument("a crop needs a plane with a size");
    std::vector<LevelRect> rects;
    for (std::size_t l = 0; l < level_sizes.size(); ++l) {
        // Levels from the first one without a size onward are ignored. Level 0 passed the check
        // above, so rects is never empty.
        if (level_sizes[l].first <= 0 || level_sizes[l].second <= 0) break;
        rects.push_back(rect_at_level(level_sizes.front(), level_sizes[l], static_cast<int>(l), x1, y1, x2, y2));
    }
    // The finest level within the read bound (the coarsest when none is), then coarser levels
    // while they still hold a full analysis picture.
    std::size_t chosen = rects.size() - 1;
    for (std::size_t l = 0; l < rects.size(); ++l) {
        if (rects[l].width * rects[l].height <= ANALYSIS_CROP_MAX_PIXELS) {
            chosen = l;
            break;
        }
    }
    // A 2000 x 1500 crop fits the bound at level 0; a half-size level still gives 1000 >= 896 and
    // is taken, a quarter-size one gives 500 and stops the walk.
    while (chosen + 1 < rects.size() &&
           std::max(rects[chosen + 1].width, rects[chosen + 1].height) >= ANALYSIS_CROP_EDGE)
        ++chosen;
    return rects[chosen];
}

Plane read_analysis_crop(PyramidAccess& pyramid, int64_t x1, int64_t y1, int64_t x2, int64_t y2, int64_t t,
                         int64_t z, int64_t c, LevelRect* where) {
    std::vector<std::pair<int64_t, int64_t>> sizes;
    for (int64_t l = 0; l < pyramid.get_level_count(); ++l) {
        const Dimensions d = pyramid.get_level_dimensions(l);
        sizes.emplace_back(d.x, d.y);
    }
    const LevelRect rect = analysis_crop_rect(sizes, x1, y1, x2, y2);
    // Set before the read, so the caller has the rectangle even if read_region throws.
    if (where != nullptr) *where = rect;
    return pyramid.read_region(rect.level, rect.x, rect.y, rect.width, rect.height, t, z, c);
}

}  // namespace lumenfield
