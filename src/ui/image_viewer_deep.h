#pragma once
// The deep-zoom state of ImageViewer, shared by its source files.
#include <QGraphicsItem>
#include <memory>
#include <unordered_set>
#include <vector>

#include "ui/image_viewer.h"
#include "ui/tile_cache.h"
#include "ui/tile_source.h"
#include "ui/workers/tile_loader.h"

namespace lumenfield {

struct SampleBlocks;  // image_viewer_fullres.cpp

struct ImageViewer::DeepZoom {
    std::shared_ptr<TileSource> source;
    std::vector<TileLevel> levels;
    int tile_size = 256;
    TileCache cache;
    std::unique_ptr<TileLoader> loader;
    QGraphicsItem* item = nullptr;  // owned by the scene
    std::unordered_set<TileKey, TileKeyHash> failed;  // not asked for again
    std::shared_ptr<SampleBlocks> samples;  // raw level-0 blocks for the pixel read-out
    // The display scales of the picture alone, back when deep zoom ends.
    double picture_scale_x = 1.0;
    double picture_scale_y = 1.0;

    explicit DeepZoom(int64_t cache_bytes) : cache(cache_bytes) {}
};

}  // namespace lumenfield
