#pragma once
// Crops of a plane with levels for analysis (the AI frames of the window and the CLI): a rectangle
// given in level-0 pixels is read at the finest level that keeps the read small, then at coarser
// levels as long as they still hold as many pixels as the analysis sends, so a zoomed-in view is
// sent at full resolution and a wide one never decodes a whole level.
#include <cstdint>
#include <utility>
#include <vector>

#include "core/ndarray.h"

namespace lumenfield {

class PyramidAccess;

// The longer side of the picture an analysis sends (the AI frame's largest edge).
inline constexpr int64_t ANALYSIS_CROP_EDGE = 896;
// The most pixels one crop reads (about a 2048 x 2048 square): a 1:1 view of a large screen still
// comes from level 0.
inline constexpr int64_t ANALYSIS_CROP_MAX_PIXELS = int64_t{1} << 22;

// A rectangle of one level, in that level's pixels.
struct LevelRect {
    int level = 0;
    int64_t x = 0, y = 0, width = 0, height = 0;
};

// Level-0 columns [x1, x2) and rows [y1, y2) on level `level`, `level_size` (width, height) big,
// of a plane `full_size` big at level 0. Each side maps with its own level/level-0 ratio (floor of
// the start, ceiling of the end, at least one pixel, inside the level).
LevelRect rect_at_level(std::pair<int64_t, int64_t> full_size, std::pair<int64_t, int64_t> level_size, int level,
                        int64_t x1, int64_t y1, int64_t x2, int64_t y2);

// The level and rectangle a crop of level-0 columns [x1, x2) and rows [y1, y2) is read at.
// `level_sizes` holds (width, height) of each level, level 0 first, finer before coarser.
LevelRect analysis_crop_rect(const std::vector<std::pair<int64_t, int64_t>>& level_sizes, int64_t x1, int64_t y1,
                             int64_t x2, int64_t y2);

// The same rectangle of plane (t, z, c) read from the levels (raw samples, as read_region gives
// them). `where`, when given, receives the level and rectangle read.
Plane read_analysis_crop(PyramidAccess& pyramid, int64_t x1, int64_t y1, int64_t x2, int64_t y2, int64_t t,
                         int64_t z, int64_t c, LevelRect* where = nullptr);

}  // namespace lumenfield
