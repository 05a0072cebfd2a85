// Deep zoom: the plane drawn from tiles of the level that matches the zoom, over the picture of
// set_image (the overview); and the overview map in the corner of the view.
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionGraphicsItem>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <iostream>

#include "core/memory_detector.h"
#include "ui/image_viewer_deep.h"
#include "ui/workers/worker_shutdown.h"

namespace lumenfield {

namespace {

// The level drawn at `screen_scale` screen pixels per scene unit, or -1 when the overview is
// as fine as that level (scene units are `scale` level-0 pixels).
int level_for(const std::vector<TileLevel>& levels, double screen_scale, double scale) {
    if (levels.empty() || screen_scale <= 0) return -1;
    const int level = choose_tile_level(levels, scale / screen_scale);
    return levels[static_cast<std::size_t>(level)].downsample < scale * 0.99 ? level : -1;
}

struct TileGrid {
    int64_t width, height;  // of the level
    int64_t tile;
    double fx, fy;  // level pixels per scene unit

    TileGrid(const TileLevel& level, int64_t tile_size, int64_t source_w, int64_t source_h, double sx, double sy)
        : width(level.width), height(level.height), tile(std::max<int64_t>(1, tile_size)),
          fx(sx * static_cast<double>(level.width) / static_cast<double>(source_w)),
          fy(sy * static_cast<double>(level.height) / static_cast<double>(source_h)) {}

    int64_t cols() const { return (width + tile - 1) / tile; }
    int64_t rows() const { return (height + tile - 1) / tile; }
    // Columns [c0, c1] and rows [r0, r1] of the tiles that meet a scene rectangle.
    bool range(const QRectF& scene, int64_t& c0, int64_t& c1, int64_t& r0, int64_t& r1) const {
        if (scene.isEmpty() || width <= 0 || height <= 0) return false;
        c0 = std::clamp<int64_t>(static_cast<int64_t>(std::floor(scene.left() * fx / tile)), 0, cols() - 1);
        c1 = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(scene.right() * fx / tile)) - 1, c0, cols() - 1);
        r0 = std::clamp<int64_t>(static_cast<int64_t>(std::floor(scene.top() * fy / tile)), 0, rows() - 1);
        r1 = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(scene.bottom() * fy / tile)) - 1, r0, rows() - 1);
        return true;
    }
    QRectF scene_rect(int64_t col, int64_t row) const {
        const double x = static_cast<double>(col * tile), y = static_cast<double>(row * tile);
        const double w = static_cast<double>(std::min(tile, width - col * tile));
        const double h = static_cast<double>(std::min(tile, height - row * tile));
        return QRectF(x / fx, y / fy, w / fx, h / fy);
    }
};

}  // namespace

// Draws the cached tiles of the level that matches the zoom over the overview; where a tile has
// not arrived yet, the nearest coarser level that has it in the cache stands in.
class TileLayerItem : public QGraphicsItem {
public:
    TileLayerItem(ImageViewer* viewer, const QRectF& bounds) : _viewer(viewer), _bounds(bounds) {
        setFlag(QGraphicsItem::ItemUsesExtendedStyleOption, true);
        setAcceptedMouseButtons(Qt::NoButton);
        setAcceptHoverEvents(false);
    }
    QRectF boundingRect() const override { return _bounds; }

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*) override {
        ImageViewer::DeepZoom* deep = _viewer->_deep.get();
        if (deep == nullptr) return;
        const QTransform world = painter->worldTransform();
        const double screen_scale = screen_per_scene(world);
        const int level = level_for(deep->levels, screen_scale, _viewer->_sx());
        if (level < 0) return;
        const QRectF exposed = option->exposedRect.intersected(_bounds);
        // Nearest neighbour once a source pixel covers more than one screen pixel. No antialiasing:
        // it would blend the overview into the seams between neighbouring tiles.
        painter->setRenderHint(QPainter::SmoothPixmapTransform, screen_scale < _viewer->_sx());
        painter->setRenderHint(QPainter::Antialiasing, false);
        const TileGrid grid = level_grid(*_viewer, level);
        int64_t c0, c1, r0, r1;
        if (!grid.range(exposed, c0, c1, r0, r1)) return;
        for (int64_t row = r0; row <= r1; ++row) {
            for (int64_t col = c0; col <= c1; ++col) {
                const QRectF target = grid.scene_rect(col, row);
                if (const QImage* image = deep->cache.find(TileKey{level, col, row})) {
                    _draw_tile(painter, world, target, *image);
                } else if (deep->failures.given_up(TileKey{level, col, row})) {
                    // A tile that cannot be read is marked, not passed off as a blurry one.
                    paint_damaged_area(painter, target);
                } else if (const int coarser = _coarser_level(*deep, level, target, false); coarser >= 0) {
                    _draw_coarser(painter, *deep, coarser, target);
                }
            }
        }
    }

    // Whether the tiles this paints at `screen_scale` hide all of `exposed` (scene units) with
    // opaque pictures, so the overview under them need not be drawn there.
    bool covers(const QRectF& exposed, double screen_scale) const {
        const ImageViewer::DeepZoom* deep = _viewer->_deep.get();
        if (deep == nullptr) return false;
        const int level = level_for(deep->levels, screen_scale, _viewer->_sx());
        // Within a hair of the bounds: a rect mapped from the picture's own coordinates may be off
        // by a rounding step.
        const double hair = 1e-6 * std::max(_bounds.width(), _bounds.height());
        if (level < 0 || exposed.isEmpty() || !_bounds.adjusted(-hair, -hair, hair, hair).contains(exposed)) return false;
        const QRectF area = exposed.intersected(_bounds);
        const TileGrid grid = level_grid(*_viewer, level);
        int64_t c0, c1, r0, r1;
        if (!grid.range(area, c0, c1, r0, r1)) return false;
        for (int64_t row = r0; row <= r1; ++row) {
            for (int64_t col = c0; col <= c1; ++col) {
                if (!_opaque(*deep, TileKey{level, col, row}) &&
                    _coarser_level(*deep, level, grid.scene_rect(col, row), true) < 0)
                    return false;
            }
        }
        return true;
    }

    // Whether the viewer's tiles, drawn through `world`, hide all of `scene_rect`.
    static bool hides(const ImageViewer* viewer, const QRectF& scene_rect, const QTransform& world) {
        if (viewer->_deep == nullptr) return false;
        const auto* tiles = static_cast<const TileLayerItem*>(viewer->_deep->item);
        return tiles != nullptr && tiles->isVisible() && tiles->covers(scene_rect, screen_per_scene(world));
    }

    // The tile grid of a level of the viewer's deep zoom, in scene units.
    static TileGrid level_grid(const ImageViewer& viewer, int level) {
        const ImageViewer::DeepZoom& deep = *viewer._deep;
        return TileGrid(deep.levels[static_cast<std::size_t>(level)], deep.tile_size, deep.levels[0].width,
                        deep.levels[0].height, viewer._sx(), viewer._sy());
    }

private:
    // A tile that lands pixel for pixel on whole screen pixels (1:1 on a level) is copied as it
    // is: through the transform, Qt would scale it pixel by pixel, by a factor of one.
    static void _draw_tile(QPainter* painter, const QTransform& world, const QRectF& target, const QImage& image) {
        if (world.type() <= QTransform::TxScale) {
            const QRectF device = world.mapRect(target);
            const QRect whole(qRound(device.left()), qRound(device.top()), image.width(), image.height());
            const auto near = [](double a, int b) { return std::abs(a - b) < 1e-6; };
            if (near(device.left(), whole.left()) && near(device.top(), whole.top()) &&
                near(device.right(), whole.left() + whole.width()) && near(device.bottom(), whole.top() + whole.height())) {
                const QTransform kept = world;
                painter->setWorldTransform(QTransform());
                painter->drawImage(whole.topLeft(), image);
                painter->setWorldTransform(kept);
                return;
            }
        }
        painter->drawImage(target, image);
    }

    static bool _opaque(const ImageViewer::DeepZoom& deep, const TileKey& key) {
        const QImage* image = deep.cache.peek(key);
        return image != nullptr && !image->hasAlphaChannel();
    }

    // The nearest coarser level finer than the overview whose cached tiles cover `target` (all
    // of them opaque when `opaque`), or -1.
    int _coarser_level(const ImageViewer::DeepZoom& deep, int level, const QRectF& target, bool opaque) const {
        for (int coarser = level + 1; coarser < static_cast<int>(deep.levels.size()); ++coarser) {
            if (deep.levels[static_cast<std::size_t>(coarser)].downsample >= _viewer->_sx() * 0.99) return -1;
            const TileGrid grid = level_grid(*_viewer, coarser);
            int64_t c0, c1, r0, r1;
            if (!grid.range(target, c0, c1, r0, r1)) return -1;
            bool all = true;
            for (int64_t row = r0; row <= r1 && all; ++row) {
                for (int64_t col = c0; col <= c1 && all; ++col) {
                    const TileKey key{coarser, col, row};
                    all = opaque ? _opaque(deep, key) : deep.cache.contains(key);
                }
            }
            if (all) return coarser;
        }
        return -1;
    }

    void _draw_coarser(QPainter* painter, ImageViewer::DeepZoom& deep, int coarser, const QRectF& target) {
        const TileGrid grid = level_grid(*_viewer, coarser);
        int64_t c0, c1, r0, r1;
        if (!grid.range(target, c0, c1, r0, r1)) return;
        for (int64_t row = r0; row <= r1; ++row) {
            for (int64_t col = c0; col <= c1; ++col) {
                const QImage* image = deep.cache.find(TileKey{coarser, col, row});
                const QRectF tile = grid.scene_rect(col, row);
                const QRectF part = tile.intersected(target);
                if (image == nullptr || part.isEmpty()) continue;
                const QRectF source((part.left() - tile.left()) * grid.fx, (part.top() - tile.top()) * grid.fy,
                                    part.width() * grid.fx, part.height() * grid.fy);
                painter->drawImage(part, *image, source);
            }
        }
    }

    ImageViewer* _viewer;
    QRectF _bounds;
};

// The overview picture; left out wherever the tiles over it hide it, since drawing it scaled up
// costs more than the tiles themselves.
class PictureItem : public QGraphicsPixmapItem {
public:
    PictureItem(ImageViewer* viewer, const QPixmap& pixmap) : QGraphicsPixmapItem(pixmap), _viewer(viewer) {
        setFlag(QGraphicsItem::ItemUsesExtendedStyleOption, true);
    }

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override {
        // The picture's own transform only stretches it vertically: the horizontal scale is the scene's.
        if (TileLayerItem::hides(_viewer, transform().mapRect(option->exposedRect), painter->worldTransform())) return;
        QGraphicsPixmapItem::paint(painter, option, widget);
    }

private:
    ImageViewer* _viewer;
};

void ImageViewer::drawBackground(QPainter* painter, const QRectF& rect) {
    // Under tiles that hide all of it, the background would only be painted over.
    if (TileLayerItem::hides(this, rect, painter->worldTransform())) return;
    QGraphicsView::drawBackground(painter, rect);
}

QGraphicsPixmapItem* make_picture_item(ImageViewer* viewer, const QPixmap& pixmap) {
    return new PictureItem(viewer, pixmap);
}

// The whole plane small, with the part on screen outlined; a click or a drag moves the view there.
class OverviewMap : public QWidget {
public:
    static constexpr int BOX = 180;
    static constexpr int MARGIN = 10;

    explicit OverviewMap(ImageViewer* viewer) : QWidget(viewer), _viewer(viewer) {
        setObjectName(QStringLiteral("overviewMap"));
        setCursor(Qt::PointingHandCursor);
        setToolTip(QStringLiteral("Overview: click or drag to move the view"));
        hide();
    }

    void refresh() {
        QGraphicsPixmapItem* item = _viewer->_pixmap_item;
        const QRectF scene = item != nullptr ? item->sceneBoundingRect() : QRectF();
        const QRectF visible =
            item != nullptr ? _viewer->mapToScene(_viewer->viewport()->rect()).boundingRect() : QRectF();
        const bool fits = scene.isEmpty() || visible.adjusted(-1, -1, 1, 1).contains(scene);
        if (fits || _viewer->viewport()->width() < 3 * BOX) {
            hide();
            return;
        }
        const QPixmap pixmap = item->pixmap();
        if (pixmap.cacheKey() != _key || _thumb.isNull() || scene.size() != _scene.size()) {
            _key = pixmap.cacheKey();
            // Shaped like the scene (a picture pre-sampled unevenly is stretched there).
            _thumb = pixmap.toImage().scaled(scene.size().toSize().scaled(BOX, BOX, Qt::KeepAspectRatio),
                                             Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        }
        _scene = scene;
        _visible = visible.intersected(scene);
        resize(_thumb.size() + QSize(4, 4));
        const QRect port = _viewer->viewport()->geometry();
        move(port.left() + MARGIN, port.top() + MARGIN);
        show();
        raise();
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(20, 20, 22, 220));
        painter.drawImage(QPoint(2, 2), _thumb);
        if (_scene.isEmpty()) return;
        const double kx = _thumb.width() / _scene.width(), ky = _thumb.height() / _scene.height();
        const QRectF box(2 + _visible.left() * kx, 2 + _visible.top() * ky, std::max(2.0, _visible.width() * kx),
                         std::max(2.0, _visible.height() * ky));
        painter.setPen(QPen(QColor(250, 204, 21), 1.5));
        painter.setBrush(QColor(250, 204, 21, 40));
        painter.drawRect(box);
    }
    void mousePressEvent(QMouseEvent* event) override { _move_to(event); }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (event->buttons() & Qt::LeftButton) _move_to(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }

private:
    void _move_to(QMouseEvent* event) {
        event->accept();
        if (_thumb.isNull() || _scene.isEmpty()) return;
        const double kx = _scene.width() / _thumb.width(), ky = _scene.height() / _thumb.height();
        const QPointF p = event->position() - QPointF(2, 2);
        _viewer->centerOn(QPointF(std::clamp(p.x(), 0.0, double(_thumb.width())) * kx,
                                  std::clamp(p.y(), 0.0, double(_thumb.height())) * ky));
        _viewer->_fitted = false;
        _viewer->_view_changed();
    }

    ImageViewer* _viewer;
    QImage _thumb;
    qint64 _key = 0;
    QRectF _scene;
    QRectF _visible;
};

void ImageViewer::_create_overview_map() { _overview_map = new OverviewMap(this); }

void ImageViewer::set_tile_source(std::shared_ptr<TileSource> source) {
    _end_deep_zoom();
    if (source == nullptr || _pixmap_item == nullptr || source->levels().empty()) return;
    const TileLevel& full = source->levels().front();
    const QSize picture = _pixmap_item->pixmap().size();
    if (picture.isEmpty() || (full.width <= picture.width() && full.height <= picture.height())) return;

    const double safe_gb = get_memory_detector()->get_safe_memory_limit_gb();
    auto deep = std::make_unique<DeepZoom>(TileCache::budget_bytes(_quality_settings, safe_gb), _tile_retry_pause);
    connect(&deep->retry_timer, &QTimer::timeout, this, &ImageViewer::_request_tiles);
    deep->source = std::move(source);
    deep->levels = deep->source->levels();
    deep->tile_size = std::max(16, deep->source->tile_size());
    deep->picture_scale_x = _display_scale_x;
    deep->picture_scale_y = _display_scale_y;
    // A picture pre-sampled with a different step on each axis is stretched back here, so scene
    // units are square and a source pixel looks square at every zoom: both display scales become
    // the horizontal one.
    const double scale = static_cast<double>(full.width) / picture.width();
    const QRectF bounds(0, 0, picture.width(), static_cast<double>(full.height) / scale);
    _pixmap_item->setTransform(QTransform::fromScale(1.0, bounds.height() / picture.height()));
    _scene->setSceneRect(bounds);
    deep->item = new TileLayerItem(this, bounds);
    deep->item->setZValue(0.5);  // over the overview, under every overlay
    _scene->addItem(deep->item);
    _deep = std::move(deep);
    _display_scale_x = scale;
    _display_scale_y = scale;

    // The ruler and a drawn region were measured with the picture's scales; notes and saved
    // outlines are placed again with the new ones.
    clear_measurement();
    clear_region_selection();
    _redraw_annotations();
    fit_to_view();
}

void ImageViewer::_end_deep_zoom() {
    if (_deep == nullptr) return;
    _deep->source->cancel();
    _deep->loader.reset();
    if (_deep->item != nullptr) {
        _scene->removeItem(_deep->item);
        delete _deep->item;
    }
    _display_scale_x = _deep->picture_scale_x;
    _display_scale_y = _deep->picture_scale_y;
    _deep.reset();
    if (_pixmap_item != nullptr) {
        _pixmap_item->setTransform(QTransform());
        _scene->setSceneRect(_pixmap_item->boundingRect());
    }
}

double ImageViewer::_zoom_unit() const { return _deep != nullptr ? _sx() : 1.0; }

double ImageViewer::_min_zoom() const { return _deep != nullptr ? std::min(MIN_ZOOM, _fit_zoom) : MIN_ZOOM; }

int64_t ImageViewer::source_width() const {
    if (_deep != nullptr) return _deep->levels.front().width;
    return _current_plane.valid() && _current_plane.ndim() >= 2 ? _current_plane.dim(1) : 0;
}

int64_t ImageViewer::source_height() const {
    if (_deep != nullptr) return _deep->levels.front().height;
    return _current_plane.valid() && _current_plane.ndim() >= 2 ? _current_plane.dim(0) : 0;
}

// One source pixel to one screen pixel: the magnification presets' 1:1.
void ImageViewer::actual_pixels() { zoom_to_source_scale(1.0); }

double ImageViewer::source_scale() const {
    const double sx = _sx();
    return sx > 0 ? _zoom_level * _zoom_unit() / sx : 0.0;
}

void ImageViewer::zoom_to_source_scale(double wanted) {
    if (_pixmap_item == nullptr || wanted <= 0) return;
    const double target = std::clamp(wanted * _sx() / _zoom_unit(), _min_zoom(), MAX_ZOOM);
    // From the transform itself: a fit leaves a margin, so the zoom level it reports is a little
    // more than the transform's scale.
    const double current = screen_per_scene(transform());
    const double step = current > 0 ? target * _zoom_unit() / current : 1.0;
    const ViewportAnchor anchor = transformationAnchor();
    setTransformationAnchor(QGraphicsView::AnchorViewCenter);
    scale(step, step);
    setTransformationAnchor(anchor);
    _fitted = false;
    _zoom_level = target;
    _view_changed();
    emit zoom_changed(_zoom_level);
}

QRectF ImageViewer::visible_source_rect() const {
    if (_pixmap_item == nullptr) return QRectF();
    const QRectF scene = mapToScene(viewport()->rect()).boundingRect().intersected(_pixmap_item->sceneBoundingRect());
    return QRectF(scene.left() * _sx(), scene.top() * _sy(), scene.width() * _sx(), scene.height() * _sy());
}

void ImageViewer::center_on_source(const QPointF& source_point) {
    if (_pixmap_item == nullptr) return;
    centerOn(QPointF(source_point.x() / _sx(), source_point.y() / _sy()));
    _fitted = false;
    _view_changed();
}

int ImageViewer::current_tile_level() const {
    if (_deep == nullptr) return -1;
    return level_for(_deep->levels, screen_per_scene(transform()), _sx());
}

const TileCache* ImageViewer::tile_cache() const { return _deep != nullptr ? &_deep->cache : nullptr; }

std::size_t ImageViewer::tiles_outstanding() const {
    return _deep != nullptr && _deep->loader != nullptr ? _deep->loader->outstanding() : 0;
}

std::size_t ImageViewer::tiles_given_up() const { return _deep != nullptr ? _deep->failures.given_up_count() : 0; }

void ImageViewer::set_worker_shutdown(WorkerShutdown* workers) { _workers = workers; }

void ImageViewer::scrollContentsBy(int dx, int dy) {
    QGraphicsView::scrollContentsBy(dx, dy);
    _view_changed();
}

void ImageViewer::_view_changed(bool moves_picture) {
    // A zoom or a scroll moves the picture under a resting pointer, and the read-out follows it. A
    // resize of the viewport (a panel growing beside it) is no reason to replace the status bar's
    // message with the read-out.
    if (moves_picture) _hover_refresh_wanted = true;
    // Zoom, scroll and resize come in bursts: the tiles and the map follow once per burst.
    if (_view_change_queued) return;
    _view_change_queued = true;
    QTimer::singleShot(0, this, [this] {
        _view_change_queued = false;
        _request_tiles();
        static_cast<OverviewMap*>(_overview_map)->refresh();
        if (_hover_refresh_wanted) {
            _hover_refresh_wanted = false;
            refresh_hover();
        }
    });
}

void ImageViewer::_request_tiles() {
    if (_deep == nullptr || _pixmap_item == nullptr) return;
    DeepZoom& deep = *_deep;
    const int level = current_tile_level();
    if (level < 0) {
        if (deep.loader != nullptr) deep.loader->request({});
        return;
    }
    const QRectF visible = mapToScene(viewport()->rect()).boundingRect().intersected(_pixmap_item->sceneBoundingRect());
    const TileGrid grid = TileLayerItem::level_grid(*this, level);
    int64_t c0, c1, r0, r1;
    if (!grid.range(visible, c0, c1, r0, r1)) return;
    // What is visible first, nearest the centre first; then a ring of one tile around it, so a
    // short pan finds its tiles ready.
    const QPointF centre = visible.center();
    struct Want {
        TileKey key;
        bool margin;
        double distance;
    };
    std::vector<Want> wants;
    const auto now = TileFailures::Clock::now();
    for (int64_t row = std::max<int64_t>(0, r0 - 1); row <= std::min(grid.rows() - 1, r1 + 1); ++row) {
        for (int64_t col = std::max<int64_t>(0, c0 - 1); col <= std::min(grid.cols() - 1, c1 + 1); ++col) {
            const TileKey key{level, col, row};
            if (deep.cache.contains(key) || !deep.failures.may_read(key, now)) continue;
            const bool margin = row < r0 || row > r1 || col < c0 || col > c1;
            const QPointF d = grid.scene_rect(col, row).center() - centre;
            wants.push_back({key, margin, std::hypot(d.x(), d.y())});
        }
    }
    std::sort(wants.begin(), wants.end(), [](const Want& a, const Want& b) {
        return a.margin != b.margin ? !a.margin : a.distance < b.distance;
    });
    std::vector<TileKey> keys;
    keys.reserve(wants.size());
    for (const Want& w : wants) keys.push_back(w.key);
    if (deep.loader == nullptr) {
        deep.loader = std::make_unique<TileLoader>(
            deep.source, this,
            [this](const TileKey& key, const QImage& image, const std::string& error) { _tile_arrived(key, image, error); },
            0, _workers.data());
    }
    deep.loader->request(std::move(keys));
    _arm_tile_retry();
}

void ImageViewer::_tile_arrived(const TileKey& key, const QImage& image, const std::string& error) {
    if (_deep == nullptr) return;
    DeepZoom& deep = *_deep;
    if (image.isNull()) {
        // A read given up (no error) is asked for again at the next request. A failed one after
        // a pause, a few times: the failure may pass; a tile that always fails is given up and
        // the coarser stand-in stays. One warning of each kind a plane.
        if (error.empty()) return;
        const bool given_up = deep.failures.failed(key, TileFailures::Clock::now());
        if (!deep.failure_logged) {
            deep.failure_logged = true;
            std::cerr << "Warning: Failed to read a tile (it is asked for again shortly): " << error << "\n";
        }
        if (given_up && !deep.give_up_logged) {
            deep.give_up_logged = true;
            std::cerr << "Warning: A tile failed " << TileFailures::MAX_ATTEMPTS
                      << " times and is not read again for this plane: " << error << "\n";
        }
        if (given_up) {
            viewport()->update();
            emit tile_damaged(key.level, key.col, key.row, QString::fromStdString(error));
        }
        _arm_tile_retry();
        return;
    }
    deep.failures.forget(key);
    deep.cache.insert(key, image);
    viewport()->update();
}

void ImageViewer::_arm_tile_retry() {
    if (_deep == nullptr) return;
    const auto now = TileFailures::Clock::now();
    const auto next = _deep->failures.next_retry(now);
    if (!next) return;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
    if (_deep->retry_timer.isActive() && _deep->retry_timer.remainingTimeAsDuration() <= wait) return;
    _deep->retry_timer.start(wait);
}

}  // namespace lumenfield
