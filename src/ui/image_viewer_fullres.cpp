// Full-resolution data in deep zoom: crops (the AI frames) read at the finest level their size
// allows instead of cut from the plane in hand, and the pixel read-out's level-0 samples.
#include <QCoreApplication>
#include <QPointer>
#include <cmath>
#include <deque>
#include <thread>

#include "core/analysis_crop.h"
#include "ui/image_viewer_deep.h"

namespace lumenfield {

// Level-0 samples kept for the read-out, in square blocks, most recently used first. An invalid
// array marks a block that could not be read: the plane in hand answers there.
struct SampleBlocks {
    static constexpr int64_t SIDE = 128;
    static constexpr std::size_t KEEP = 48;

    struct Block {
        int64_t bx, by;
        NdArray samples;
    };
    std::deque<Block> blocks;
    std::optional<std::pair<int64_t, int64_t>> reading;  // one read at a time
    std::optional<std::pair<int64_t, int64_t>> wanted;   // the block to read after it
    int64_t last_x = -1, last_y = -1;                    // the last point asked about

    const Block* find(int64_t bx, int64_t by) {
        for (auto it = blocks.begin(); it != blocks.end(); ++it) {
            if (it->bx != bx || it->by != by) continue;
            if (it != blocks.begin()) {
                Block block = std::move(*it);
                blocks.erase(it);
                blocks.push_front(std::move(block));
            }
            return &blocks.front();
        }
        return nullptr;
    }
};

NdArray ImageViewer::_crop_source(int64_t x1, int64_t y1, int64_t x2, int64_t y2) const {
    if (_deep == nullptr) return _current_plane.slice(0, y1, y2).slice(1, x1, x2).copy();
    std::vector<std::pair<int64_t, int64_t>> sizes;
    for (const TileLevel& level : _deep->levels) sizes.emplace_back(level.width, level.height);
    const int64_t pw = _current_plane.dim(1), ph = _current_plane.dim(0);
    const auto cut = [this](const LevelRect& r) {
        return _current_plane.slice(0, r.y, r.y + r.height).slice(1, r.x, r.x + r.width).copy();
    };
    const LevelRect rect = analysis_crop_rect(sizes, x1, y1, x2, y2);
    if (sizes[static_cast<std::size_t>(rect.level)] == std::pair{pw, ph}) return cut(rect);  // the plane in hand
    // A bounded read (analysis_crop_rect keeps it to a few megapixels).
    NdArray region = _deep->source->read_raw(rect.level, rect.x, rect.y, rect.width, rect.height);
    if (region.valid()) return region.copy();
    // No raw samples: the same part of the plane in hand, at its own resolution.
    return cut(rect_at_level(sizes.front(), {pw, ph}, -1, x1, y1, x2, y2));
}

std::optional<ImageViewer::FullResolutionSample> ImageViewer::full_resolution_sample(int64_t x, int64_t y) {
    if (_deep == nullptr || !_deep->source->has_raw_samples() || !_current_plane.valid() || _current_plane.ndim() < 2)
        return std::nullopt;
    const TileLevel& full = _deep->levels.front();
    if (x < 0 || y < 0 || x >= full.width || y >= full.height) return std::nullopt;
    if (_current_plane.dim(1) >= full.width && _current_plane.dim(0) >= full.height) return std::nullopt;
    // Screen pixels per level-0 pixel: coarser than 1:1 the pointer cannot single out a pixel.
    if (screen_per_scene(transform()) < _sx() * 0.99) return std::nullopt;
    if (_deep->samples == nullptr) _deep->samples = std::make_shared<SampleBlocks>();
    SampleBlocks& samples = *_deep->samples;
    samples.last_x = x;
    samples.last_y = y;
    const int64_t bx = x / SampleBlocks::SIDE, by = y / SampleBlocks::SIDE;
    if (const SampleBlocks::Block* block = samples.find(bx, by)) {
        if (!block->samples.valid()) return std::nullopt;
        FullResolutionSample sample;
        sample.values = sample_values(block->samples, x - bx * SampleBlocks::SIDE, y - by * SampleBlocks::SIDE);
        sample.dtype = block->samples.dtype();
        if (sample.values.empty()) return std::nullopt;
        return sample;
    }
    if (!samples.reading) _read_sample_block(bx, by);
    else if (*samples.reading != std::pair{bx, by}) samples.wanted = std::pair{bx, by};
    FullResolutionSample pending;
    pending.pending = true;
    return pending;
}

void ImageViewer::_read_sample_block(int64_t bx, int64_t by) {
    SampleBlocks& samples = *_deep->samples;
    samples.reading = std::pair{bx, by};
    const TileLevel& full = _deep->levels.front();
    const int64_t x = bx * SampleBlocks::SIDE, y = by * SampleBlocks::SIDE;
    const int64_t w = std::min(SampleBlocks::SIDE, full.width - x), h = std::min(SampleBlocks::SIDE, full.height - y);
    // On a thread of its own, like the tile reads: a stalled drive never holds the window, and
    // the result is dropped when the view has moved on to another plane.
    std::thread([viewer = QPointer<ImageViewer>(this), source = _deep->source, blocks = _deep->samples, bx, by, x,
                 y, w, h] {
        NdArray region;
        try {
            region = source->read_raw(0, x, y, w, h);
            if (region.valid()) region = region.copy();
        } catch (const std::exception&) {
            region = NdArray();  // the plane in hand answers for this block
        }
        QMetaObject::invokeMethod(
            qApp,
            [viewer, blocks, bx, by, region = std::move(region)] {
                if (viewer == nullptr || viewer->_deep == nullptr || viewer->_deep->samples != blocks) return;
                blocks->reading.reset();
                blocks->blocks.push_front(SampleBlocks::Block{bx, by, region});
                if (blocks->blocks.size() > SampleBlocks::KEEP) blocks->blocks.pop_back();
                const auto next = blocks->wanted;
                blocks->wanted.reset();
                if (next && !blocks->find(next->first, next->second)) viewer->_read_sample_block(next->first, next->second);
                const int64_t px = blocks->last_x, py = blocks->last_y;
                if (px / SampleBlocks::SIDE == bx && py / SampleBlocks::SIDE == by && viewer->underMouse())
                    emit viewer->pixel_hovered(px, py);
            },
            Qt::QueuedConnection);
    }).detach();
}

}  // namespace lumenfield
