#include "ui/plane_tile_source.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "formats/base_loader.h"

namespace lumenfield {

namespace {

constexpr int DEFAULT_TILE = 512;

// Display settings fixed for every tile: a channel on the documented stretch takes the limits of
// the whole shown plane, so tiles show what the picture shows instead of stretching each on its own.
ChannelDisplay fixed_display(const DisplayLayer& layer) {
    ChannelDisplay display = layer.display;
    if (!display.limits && layer.plane.valid() && layer.plane.dtype() != DType::u8)
        display.limits = documented_limits(layer.plane);
    return display;
}

class DisplayTileSource : public TileSource {
public:
    DisplayTileSource(std::vector<TileLevel> levels, int tile, const DisplayLayer& layer)
        : _levels(std::move(levels)), _tile(tile), _layer(layer) {}

    const std::vector<TileLevel>& levels() const override { return _levels; }
    int tile_size() const override { return _tile; }
    void cancel() override { _cancelled = true; }
    NdArray read_raw(int level, int64_t x, int64_t y, int64_t w, int64_t h) override {
        if (_cancelled) return NdArray();
        return _read(level, x, y, w, h);
    }
    bool has_raw_samples() const override { return true; }
    void set_layers(const std::vector<DisplayLayer>& layers) override {
        std::lock_guard lock(_mutex);
        _composite = layers.size() != 1;
        if (!_composite) _layer = layers.front();
        _display.reset();
    }

    QImage read_tile(int level, int64_t col, int64_t row) override {
        if (_cancelled || level < 0 || level >= static_cast<int>(_levels.size())) return QImage();
        const TileLevel& l = _levels[static_cast<std::size_t>(level)];
        const int64_t x = col * _tile, y = row * _tile;
        if (x < 0 || y < 0 || x >= l.width || y >= l.height) return QImage();
        const int64_t w = std::min<int64_t>(_tile, l.width - x), h = std::min<int64_t>(_tile, l.height - y);
        const NdArray region = _read(level, x, y, w, h);
        if (_cancelled || !region.valid()) return QImage();
        ChannelDisplay display;
        {
            std::lock_guard lock(_mutex);
            if (_composite) throw std::runtime_error("composites are drawn from the overview");
            // Worked out here, on a reading thread: the range of a large plane takes a while.
            if (!_display) _display = fixed_display(_layer);
            display = *_display;
        }
        const std::vector<DisplayLayer> layers{DisplayLayer{region, display}};
        QImage image(static_cast<int>(w), static_cast<int>(h),
                     display_output_channels(layers) == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
        if (image.isNull()) throw std::bad_alloc();
        render_layers_into(layers, std::max(w, h), ResampleFilter::bilinear, image.bits(), image.bytesPerLine());
        return image;
    }

protected:
    virtual NdArray _read(int level, int64_t x, int64_t y, int64_t w, int64_t h) = 0;
    std::atomic<bool> _cancelled{false};

private:
    std::vector<TileLevel> _levels;
    int _tile;
    std::mutex _mutex;
    DisplayLayer _layer;
    std::optional<ChannelDisplay> _display;
    bool _composite = false;
};

// A plane the window holds whole: tiles are views of it.
class HeldPlaneSource : public DisplayTileSource {
public:
    HeldPlaneSource(const Plane& plane, const DisplayLayer& layer)
        : DisplayTileSource({TileLevel{plane.dim(1), plane.dim(0), 1.0}}, DEFAULT_TILE, layer), _plane(plane) {}

protected:
    NdArray _read(int, int64_t x, int64_t y, int64_t w, int64_t h) override {
        return _plane.slice(0, y, y + h).slice(1, x, x + w);
    }

private:
    Plane _plane;
};

// The loader's own levels, read on the file's tile readers.
class LevelSource : public DisplayTileSource {
public:
    LevelSource(std::vector<TileLevel> levels, int tile, const DisplayLayer& layer,
                std::shared_ptr<TileReaders> readers, int64_t t, int64_t z, int64_t c)
        : DisplayTileSource(std::move(levels), tile, layer), _readers(std::move(readers)), _t(t), _z(z), _c(c) {}

protected:
    NdArray _read(int level, int64_t x, int64_t y, int64_t w, int64_t h) override;

private:
    std::shared_ptr<TileReaders> _readers;
    int64_t _t, _z, _c;
};

}  // namespace

class TileReaders {
public:
    explicit TileReaders(std::string path) : _path(std::move(path)) {}

    std::unique_ptr<ImageLoader> take() {
        {
            std::lock_guard lock(_mutex);
            if (!_idle.empty()) {
                auto reader = std::move(_idle.back());
                _idle.pop_back();
                return reader;
            }
        }
        auto reader = std::make_unique<ImageLoader>(_path);
        reader->load();
        return reader;
    }
    void give_back(std::unique_ptr<ImageLoader> reader) {
        if (reader == nullptr) return;
        std::lock_guard lock(_mutex);
        _idle.push_back(std::move(reader));
    }

private:
    std::string _path;
    std::mutex _mutex;
    std::vector<std::unique_ptr<ImageLoader>> _idle;
};

std::shared_ptr<TileReaders> make_tile_readers(const std::string& path) { return std::make_shared<TileReaders>(path); }

NdArray LevelSource::_read(int level, int64_t x, int64_t y, int64_t w, int64_t h) {
    std::unique_ptr<ImageLoader> reader = _readers->take();
    NdArray region;
    if (!_cancelled) {
        PyramidAccess* pyramid = loader_pyramid(*reader->loader());
        if (pyramid == nullptr) throw std::runtime_error("the file has no levels");
        region = pyramid->read_region(level, x, y, w, h, _t, _z, _c);
    }
    _readers->give_back(std::move(reader));
    return region;
}

std::shared_ptr<TileSource> make_plane_tile_source(ImageLoader& loader, const Plane& shown_plane,
                                                   const std::vector<DisplayLayer>& layers, int64_t max_display_size,
                                                   std::shared_ptr<TileReaders> readers) {
    if (!shown_plane.valid() || shown_plane.ndim() < 2 || loader.loader() == nullptr) return nullptr;
    const bool composite = layers.size() > 1;
    const DisplayLayer layer = layers.empty() ? DisplayLayer{shown_plane, {}} : layers.front();
    PyramidAccess* pyramid = loader_pyramid(*loader.loader());
    if (pyramid == nullptr || pyramid->get_level_count() <= 1) {
        if (composite || std::max(shown_plane.dim(0), shown_plane.dim(1)) <= max_display_size) return nullptr;
        return std::make_shared<HeldPlaneSource>(shown_plane, layer);
    }
    std::vector<TileLevel> levels;
    for (int64_t l = 0; l < pyramid->get_level_count(); ++l) {
        const Dimensions d = pyramid->get_level_dimensions(l);
        levels.push_back(TileLevel{d.x, d.y, pyramid->level_downsample(l)});
    }
    if (std::max(levels.front().width, levels.front().height) <= max_display_size &&
        levels.front().width <= shown_plane.dim(1))
        return nullptr;
    // A composite of a reduced level still gets the source: its tiles are not drawn, but the view
    // keeps counting full-resolution pixels, as for a single channel of the same slide.
    if (composite && levels.front().width <= shown_plane.dim(1)) return nullptr;
    // Tiles aligned to the file's own decode no stored tile twice; small stored tiles are grouped.
    int tile = DEFAULT_TILE;
    if (auto stored = pyramid->level_tile_size(0); stored && stored->width > 0 && stored->width == stored->height)
        tile = static_cast<int>(std::max<int64_t>(1, DEFAULT_TILE / stored->width) * stored->width);
    if (readers == nullptr) readers = make_tile_readers(loader.file_path);
    auto source = std::make_shared<LevelSource>(std::move(levels), tile, layer, std::move(readers), loader.current_t(),
                                                loader.current_z(), loader.current_c());
    if (composite) source->set_layers(layers);
    return source;
}

}  // namespace lumenfield
