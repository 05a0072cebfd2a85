#pragma once
// What the deep-zoom view reads pictures from: the levels of one plane (level 0 is full
// resolution, in source pixels) cut into square display tiles, each an 8-bit picture made the
// way the window shows the plane. read_tile is called from worker threads, several at once;
// everything else is fixed once the source exists.
#include <QImage>
#include <cstdint>
#include <vector>

#include "core/display_model.h"

namespace lumenfield {

struct TileLevel {
    int64_t width = 0;
    int64_t height = 0;
    double downsample = 1.0;  // level-0 pixels per pixel of this level
};

class TileSource {
public:
    virtual ~TileSource() = default;
    virtual const std::vector<TileLevel>& levels() const = 0;
    // Side of a tile in pixels of its level; the last column and row may be smaller.
    virtual int tile_size() const = 0;
    // The tile at column `col` and row `row` of `level` (Grayscale8 or RGB888). Thread-safe. Throws
    // on a read error; a null image means the read was given up (the source is closing).
    virtual QImage read_tile(int level, int64_t col, int64_t row) = 0;
    // The raw samples of a rectangle of `level` (in its pixels, wholly inside it), as the file
    // holds them (possibly sharing memory with a plane the source holds): what crops and the pixel
    // read-out take instead of display tiles. Thread-safe. An invalid array when the source has
    // no raw samples or is closing; throws on a read error.
    virtual NdArray read_raw(int /*level*/, int64_t /*x*/, int64_t /*y*/, int64_t /*width*/, int64_t /*height*/) {
        return NdArray();
    }
    virtual bool has_raw_samples() const { return false; }
    // Asks reads under way to give up soon (they may return a null image); later reads may too.
    virtual void cancel() {}
    // What tiles read from now on show: the layers as the window draws the picture, each with its
    // settings and channel (a single layer without one is the source's own channel; several are a
    // composite of those channels at the source's T and Z). A layer's plane is the channel's whole
    // plane: a channel without limits of its own takes that plane's range.
    virtual void set_layers(const std::vector<DisplayLayer>& /*layers*/) {}
};

// The level whose pixels come closest to the screen's without being coarser: the coarsest level
// whose downsample is at most `source_per_screen` (level-0 pixels per screen pixel), level 0
// when even that is coarser. A level a hair coarser (1 %) still counts, so a view at exactly a
// level's scale takes that level.
int choose_tile_level(const std::vector<TileLevel>& levels, double source_per_screen);

}  // namespace lumenfield
