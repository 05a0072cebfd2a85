#pragma once
// The deep-zoom state of ImageViewer, shared by its source files.
#include <QGraphicsItem>
#include <QGraphicsPixmapItem>
#include <QTimer>
#include <QTransform>
#include <cmath>
#include <memory>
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
    std::shared_ptr<SampleBlocks> samples;  // raw level-0 blocks for the pixel read-out
    TileFailures failures;  // asked for again after a pause, a few times
    QTimer retry_timer;     // the next request once a pause is over
    bool failure_logged = false;
    bool give_up_logged = false;
    // The display scales of the picture alone, back when deep zoom ends.
    double picture_scale_x = 1.0;
    double picture_scale_y = 1.0;

    DeepZoom(int64_t cache_bytes, std::chrono::milliseconds retry_pause) : cache(cache_bytes), failures(retry_pause) {
        retry_timer.setSingleShot(true);
    }
};

// Screen pixels per scene unit under a view or painter transform (rotation-proof).
inline double screen_per_scene(const QTransform& t) { return std::hypot(t.m11(), t.m12()); }

// The item that draws the picture of set_image; it leaves out what the deep-zoom tiles hide.
QGraphicsPixmapItem* make_picture_item(ImageViewer* viewer, const QPixmap& pixmap);

}  // namespace lumenfield
