#include "ui/plane_tile_source.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "formats/base_loader.h"

namespace lumenfield {

namespace {

constexpr int DEFAULT_TILE = 512;

// The range of a channel's whole shown plane, worked out once per plane on the first reading
// thread that needs it (the range of a large plane takes a while).
struct PlaneRange {
    std::once_flag once;
    std::optional<DisplayLimits> limits;
};

// A layer as tiles draw it: its channel known, and for a channel on the documented stretch the
// range of its whole plane, so tiles show what the picture shows instead of stretching each on
// its own.
struct TileLayer {
    DisplayLayer layer;
    std::shared_ptr<PlaneRange> range;  // null: the layer's own limits (or 8 bits as they are)

    ChannelDisplay display() const {
        ChannelDisplay display = layer.display;
        if (range != nullptr) {
            std::call_once(range->once, [this] { range->limits = documented_limits(layer.plane); });
            display.limits = range->limits;
        }
        return display;
    }
};

bool same_plane(const NdArray& a, const NdArray& b) {
    return a.valid() && b.valid() && a.data() == b.data() && a.dtype() == b.dtype() && a.shape() == b.shape() &&
           a.strides() == b.strides();
}

class DisplayTileSource : public TileSource {
public:
    DisplayTileSource(std::vector<TileLevel> levels, int tile, int64_t own_channel,
                      const std::vector<DisplayLayer>& layers)
        : _levels(std::move(levels)), _tile(tile), _own_channel(own_channel) {
        set_layers(layers);
    }

    const std::vector<TileLevel>& levels() const override { return _levels; }
    int tile_size() const override { return _tile; }
    void cancel() override { _cancelled = true; }
    NdArray read_raw(int level, int64_t x, int64_t y, int64_t w, int64_t h) override {
        if (_cancelled) return NdArray();
        return _read_own(level, x, y, w, h);
    }
    bool has_raw_samples() const override { return true; }
    void set_layers(const std::vector<DisplayLayer>& layers) override {
        if (layers.empty()) return;
        std::lock_guard lock(_mutex);
        std::vector<TileLayer> next;
        _unknown_channel = false;
        for (const DisplayLayer& layer : layers) {
            TileLayer t{layer, nullptr};
            if (t.layer.channel < 0) {
                // One layer is the source's own channel; in a composite each must say its own.
                if (layers.size() > 1) _unknown_channel = true;
                t.layer.channel = _own_channel;
            }
            if (!t.layer.display.limits && t.layer.plane.valid() && t.layer.plane.dtype() != DType::u8) {
                // New colours or limits of another channel keep a range already worked out.
                for (const TileLayer& old : _layers)
                    if (old.range != nullptr && old.layer.channel == t.layer.channel && same_plane(old.layer.plane, t.layer.plane))
                        t.range = old.range;
                if (t.range == nullptr) t.range = std::make_shared<PlaneRange>();
            }
            next.push_back(std::move(t));
        }
        _layers = std::move(next);
    }

    QImage read_tile(int level, int64_t col, int64_t row) override {
        if (_cancelled || level < 0 || level >= static_cast<int>(_levels.size())) return QImage();
        const TileLevel& l = _levels[static_cast<std::size_t>(level)];
        const int64_t x = col * _tile, y = row * _tile;
        if (x < 0 || y < 0 || x >= l.width || y >= l.height) return QImage();
        const int64_t w = std::min<int64_t>(_tile, l.width - x), h = std::min<int64_t>(_tile, l.height - y);
        std::vector<TileLayer> shown;
        {
            std::lock_guard lock(_mutex);
            if (_unknown_channel) throw std::runtime_error("the channels of the composite are not known");
            shown = _layers;
        }
        const std::vector<NdArray> regions = _read(shown, level, x, y, w, h);
        if (_cancelled || regions.size() != shown.size()) return QImage();
        std::vector<DisplayLayer> layers;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (!regions[i].valid()) return QImage();
            layers.push_back(DisplayLayer{regions[i], shown[i].display(), shown[i].layer.channel});
        }
        QImage image(static_cast<int>(w), static_cast<int>(h),
                     display_output_channels(layers) == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
        if (image.isNull()) throw std::bad_alloc();
        render_layers_into(layers, std::max(w, h), ResampleFilter::bilinear, image.bits(), image.bytesPerLine());
        return image;
    }

protected:
    // The rectangle of each layer's channel at a level; fewer (or invalid) when given up.
    virtual std::vector<NdArray> _read(const std::vector<TileLayer>& layers, int level, int64_t x, int64_t y,
                                       int64_t w, int64_t h) = 0;
    // The same of the source's own channel (the plane the window shows), whatever is drawn.
    virtual NdArray _read_own(int level, int64_t x, int64_t y, int64_t w, int64_t h) = 0;
    int64_t _own() const { return _own_channel; }
    std::atomic<bool> _cancelled{false};

private:
    std::vector<TileLevel> _levels;
    int _tile;
    int64_t _own_channel;
    std::mutex _mutex;
    std::vector<TileLayer> _layers;
    bool _unknown_channel = false;
};

// A plane the window holds whole: tiles are views of it (in a composite, of each channel's plane).
class HeldPlaneSource : public DisplayTileSource {
public:
    HeldPlaneSource(const Plane& plane, int64_t channel, const std::vector<DisplayLayer>& layers)
        : DisplayTileSource({TileLevel{plane.dim(1), plane.dim(0), 1.0}}, DEFAULT_TILE, channel, layers),
          _plane(plane) {}

    static bool fits(const NdArray& plane, const TileLevel& level) {
        return plane.valid() && plane.ndim() >= 2 && plane.dim(0) == level.height && plane.dim(1) == level.width;
    }

protected:
    std::vector<NdArray> _read(const std::vector<TileLayer>& layers, int, int64_t x, int64_t y, int64_t w,
                               int64_t h) override {
        std::vector<NdArray> regions;
        for (const TileLayer& t : layers) {
            const NdArray& plane = t.layer.plane;
            if (!fits(plane, levels().front()))
                throw std::runtime_error("the plane of channel " + std::to_string(t.layer.channel + 1) +
                                         " is not the size of the view");
            regions.push_back(plane.slice(0, y, y + h).slice(1, x, x + w));
        }
        return regions;
    }
    NdArray _read_own(int, int64_t x, int64_t y, int64_t w, int64_t h) override {
        return _plane.slice(0, y, y + h).slice(1, x, x + w);
    }

private:
    Plane _plane;
};

// The loader's own levels, read on the file's tile readers.
class LevelSource : public DisplayTileSource {
public:
    LevelSource(std::vector<TileLevel> levels, int tile, const std::vector<DisplayLayer>& layers,
                std::shared_ptr<TileReaders> readers, int64_t t, int64_t z, int64_t c)
        : DisplayTileSource(std::move(levels), tile, c, layers), _readers(std::move(readers)), _t(t), _z(z) {}

protected:
    std::vector<NdArray> _read(const std::vector<TileLayer>& layers, int level, int64_t x, int64_t y, int64_t w,
                               int64_t h) override;
    NdArray _read_own(int level, int64_t x, int64_t y, int64_t w, int64_t h) override {
        const std::vector<NdArray> regions = _read({TileLayer{DisplayLayer{NdArray(), {}, _own()}, nullptr}}, level, x, y, w, h);
        return regions.empty() ? NdArray() : regions.front();
    }

private:
    std::shared_ptr<TileReaders> _readers;
    int64_t _t, _z;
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

std::vector<NdArray> LevelSource::_read(const std::vector<TileLayer>& layers, int level, int64_t x, int64_t y,
                                        int64_t w, int64_t h) {
    // A reader whose read threw is not given back: the next read opens the file afresh, which
    // mends a handle a network drive dropped.
    if (_cancelled) return {};
    std::unique_ptr<ImageLoader> reader = _readers->take();
    PyramidAccess* pyramid = loader_pyramid(*reader->loader());
    if (pyramid == nullptr) throw std::runtime_error("the file has no levels");
    std::vector<NdArray> regions;
    for (const TileLayer& t : layers) {
        if (_cancelled) break;
        regions.push_back(pyramid->read_region(level, x, y, w, h, _t, _z, t.layer.channel));
    }
    _readers->give_back(std::move(reader));
    return regions;
}

std::shared_ptr<TileSource> make_plane_tile_source(ImageLoader& loader, const Plane& shown_plane,
                                                   const std::vector<DisplayLayer>& layers, int64_t max_display_size,
                                                   std::shared_ptr<TileReaders> readers) {
    if (!shown_plane.valid() || shown_plane.ndim() < 2 || loader.loader() == nullptr) return nullptr;
    // A composite needs to know which channel each layer is.
    if (layers.size() > 1 && std::any_of(layers.begin(), layers.end(), [](const DisplayLayer& l) { return l.channel < 0; }))
        return nullptr;
    const std::vector<DisplayLayer> shown = layers.empty() ? std::vector<DisplayLayer>{DisplayLayer{shown_plane, {}}} : layers;
    PyramidAccess* pyramid = loader_pyramid(*loader.loader());
    if (pyramid == nullptr || pyramid->get_level_count() <= 1) {
        if (std::max(shown_plane.dim(0), shown_plane.dim(1)) <= max_display_size) return nullptr;
        const TileLevel full{shown_plane.dim(1), shown_plane.dim(0), 1.0};
        if (!std::all_of(shown.begin(), shown.end(), [&](const DisplayLayer& l) { return HeldPlaneSource::fits(l.plane, full); }))
            return nullptr;
        return std::make_shared<HeldPlaneSource>(shown_plane, loader.current_c(), shown);
    }
    std::vector<TileLevel> levels;
    for (int64_t l = 0; l < pyramid->get_level_count(); ++l) {
        const Dimensions d = pyramid->get_level_dimensions(l);
        levels.push_back(TileLevel{d.x, d.y, pyramid->level_downsample(l)});
    }
    if (std::max(levels.front().width, levels.front().height) <= max_display_size &&
        levels.front().width <= shown_plane.dim(1))
        return nullptr;
    // Tiles aligned to the file's own decode no stored tile twice; small stored tiles are grouped.
    int tile = DEFAULT_TILE;
    if (auto stored = pyramid->level_tile_size(0); stored && stored->width > 0 && stored->width == stored->height)
        tile = static_cast<int>(std::max<int64_t>(1, DEFAULT_TILE / stored->width) * stored->width);
    if (readers == nullptr) readers = make_tile_readers(loader.file_path);
    return std::make_shared<LevelSource>(std::move(levels), tile, shown, std::move(readers), loader.current_t(),
                                         loader.current_z(), loader.current_c());
}

}  // namespace lumenfield
