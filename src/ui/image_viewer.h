#pragma once
// The central view of the current plane: a QGraphicsView with its own scene. The plane is reduced
// to at most the machine's maximum display size, stretched to 8 bits and shown as one pixmap;
// fit, wheel and command zoom, panning and the visible-crop query work on it.
#include <QGraphicsView>
#include <QPixmap>
#include <QPoint>
#include <QString>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/display_model.h"
#include "core/metadata.h"
#include "core/ndarray.h"
#include "ui/tile_cache.h"

class QAbstractGraphicsShapeItem;
class QImage;
class QPainter;
class QGraphicsItem;
class QGraphicsLineItem;
class QGraphicsPixmapItem;
class QGraphicsScene;
class QGraphicsSimpleTextItem;

namespace lumenfield {

class TileSource;
class WorkerShutdown;

// Paints an unreadable area (scene units): dark, hatched and outlined in red.
void paint_damaged_area(QPainter* painter, const QRectF& target);

class ImageViewer : public QGraphicsView {
    Q_OBJECT
public:
    static constexpr double MIN_ZOOM = 0.1;
    static constexpr double MAX_ZOOM = 10.0;
    static constexpr double ZOOM_STEP = 1.15;
    // Composites whose channels hold more samples than this (after pre-sampling) are drawn on a
    // worker thread after set_image returns.
    static constexpr int64_t ASYNC_COMPOSITE_SAMPLES = int64_t{1} << 22;

    explicit ImageViewer(QWidget* parent = nullptr);
    ~ImageViewer() override;

    // Shows a plane (Y x X of any sample type, or Y x X x 3 / 4). An invalid or empty plane clears
    // the view. Throws std::runtime_error with the user-facing message when it cannot be shown.
    void set_image(const Plane& plane);
    // The same, drawn through display settings: `plane` is the current plane (crops and the
    // region tools use it), `layers` what is shown (its settings, or several channels of a
    // composite). Empty layers: the plane under the documented stretch.
    void set_image(const Plane& plane, const std::vector<DisplayLayer>& layers);
    // Redraws the shown plane with new settings, keeping zoom, scroll and overlays. The picture
    // is made on a worker thread; while one is being made, only the latest request waits, so a
    // dragged contrast limit never queues up redraws. Ignored when nothing is shown.
    void update_layers(const std::vector<DisplayLayer>& layers);
    // Whether a redraw from update_layers is still under way (tests wait for it).
    bool redraw_pending() const { return _render_thread.joinable() || _pending_layers.has_value(); }

    // Deep zoom: the levels of the shown plane at full resolution, read as tiles on worker threads.
    // Given after set_image (which ends it again); the picture set there stays underneath as the
    // overview, drawn wherever finer tiles have not arrived yet. From then on scene units are
    // still pixels of that picture, but "source pixels" (display scales, ViewInfo, RegionInfo,
    // ruler, markers, hover) are level-0 pixels of the source and the zoom level counts screen
    // pixels per level-0 pixel, so 1.0 is full resolution. Ignored (nullptr: ended) when the
    // source's level 0 is no larger than the picture.
    void set_tile_source(std::shared_ptr<TileSource> source);
    bool is_deep_zoom() const { return _deep != nullptr; }
    // One source pixel per screen pixel, keeping the centre of the view.
    void actual_pixels();
    // Screen pixels per source (level-0) pixel now, and a zoom to a given one (clamped to the
    // viewer's zoom range), keeping the centre of the view.
    double source_scale() const;
    void zoom_to_source_scale(double wanted);
    // The plane's size in source pixels.
    int64_t source_width() const;
    int64_t source_height() const;
    // The part of the plane on screen, in source pixels (empty when nothing is shown).
    QRectF visible_source_rect() const;
    // Scrolls so that this source pixel is in the centre of the view.
    void center_on_source(const QPointF& source_point);
    // What deep zoom does now, for tests and benchmarks: the level drawn (-1: the overview is fine
    // enough), its cache and the tiles still being read.
    int current_tile_level() const;
    const TileCache* tile_cache() const;
    std::size_t tiles_outstanding() const;
    // The raw samples of level-0 pixel (x, y) while deep zoom shows the plane at 1:1 or closer and
    // the plane in hand is coarser than level 0. They come from small blocks of level 0 read on a
    // worker thread and kept, so moving the pointer reads nothing on the window's thread: while
    // the block is being read the answer is `pending`, and pixel_hovered is emitted again for the
    // pointer when it arrives. Nothing when the plane in hand holds the pixel itself, the view is
    // coarser than 1:1, or the block could not be read.
    struct FullResolutionSample {
        std::vector<double> values;
        DType dtype = DType::u8;
        bool pending = false;
    };
    std::optional<FullResolutionSample> full_resolution_sample(int64_t x, int64_t y);
    // Tiles whose reads failed too often to be asked for again for this plane.
    std::size_t tiles_given_up() const;
    // The pause before a failed tile is first asked for again (it doubles with each failure).
    void set_tile_retry_pause(std::chrono::milliseconds pause) { _tile_retry_pause = pause; }
    // The window's worker shutdown, which stops the threads that read tiles when the window closes.
    void set_worker_shutdown(WorkerShutdown* workers);
    // The navigator in the corner (shown only while the plane does not fit the view).
    QWidget* overview_map() const { return _overview_map; }

    // A calibrated scale bar in the lower left corner of the view (also in grabs of it).
    void set_scale_bar_visible(bool visible);
    bool scale_bar_visible() const { return _scale_bar_visible; }
    // What the scale bar shows now (none without a calibration or a picture).
    std::optional<ScaleBar> current_scale_bar() const;
    // Where it is drawn, in viewport pixels (empty when it is not shown).
    QRect scale_bar_rect() const;
    // Announces the pixel under the pointer again (pixel_hovered), for when the view or the plane
    // changed under a pointer that did not move; nothing while the pointer is outside.
    void refresh_hover();
    // Parts of the shown plane that could not be read, in the plane's pixels (`plane_size`):
    // drawn hatched and outlined until the next image. An empty list clears them.
    void set_damaged_areas(const std::vector<QRect>& areas, QSize plane_size);
    const std::vector<QRect>& damaged_areas() const { return _damaged_areas; }

    // The rendering quality level taken from the machine profile at construction ("high", ...).
    QString get_quality_level() const { return _quality_level; }
    // A copy of the recommended settings record taken at construction.
    OrderedJson get_quality_settings() const { return _quality_settings; }
    double get_zoom_level() const { return _zoom_level; }
    bool has_image() const { return _pixmap_item != nullptr; }
    // Whether the viewport is an OpenGL widget (false: the raster viewport).
    bool uses_opengl_viewport() const { return _opengl_viewport; }
    double display_scale_x() const { return _display_scale_x; }
    double display_scale_y() const { return _display_scale_y; }
    // The pixmap on screen (null when nothing is shown).
    QPixmap current_pixmap() const;
    const Plane& current_plane() const { return _current_plane; }

    // The visible part of the current plane in source pixels (a copy) and its ViewInfo.
    std::pair<std::optional<NdArray>, OrderedJson> get_visible_image_crop() const;

    void fit_to_view();
    void reset_zoom() { fit_to_view(); }
    void zoom_in();
    void zoom_out();
    // Removes the picture and forgets the current plane.
    void _clear_image();

    // The display pipeline on its own: plane to 8-bit image (grey or RGB), with the display scales
    // it implies. Exposed so that benchmarks and tests can run it without a widget.
    struct DisplayImage {
        NdArray pixels;  // u8, (h, w) or (h, w, 3), contiguous
        double scale_x = 1.0;
        double scale_y = 1.0;
    };
    static DisplayImage prepare_display_array(const Plane& plane, int max_display_size, bool use_lanczos);

    // --- Tools drawn on top of the plane: ruler, region selection, saved outlines, markers. ---
    // Positions handed out are in source pixels (scene x display scale); positions taken in are
    // converted back. At most one of the three modes is on.
    void set_measurement_enabled(bool enabled);
    bool is_measurement_enabled() const { return _measurement_enabled; }
    void set_annotation_enabled(bool enabled);
    bool is_annotation_enabled() const { return _annotation_enabled; }
    void set_region_selection_enabled(bool enabled, const QString& shape = QStringLiteral("rectangle"));
    bool is_region_selection_enabled() const { return _region_enabled; }
    QString region_shape() const { return _region_shape; }

    // Ruler. The calibration is a spatial calibration record (null or empty: none).
    void set_spatial_calibration(const OrderedJson& calibration);
    void clear_measurement();
    // The ruler's current record (null when no ruler is shown).
    OrderedJson current_measurement() const { return _measurement; }

    // Region selection.
    void clear_region_selection();
    OrderedJson selected_region_info() const;
    OrderedJson selected_region_annotation_payload() const;
    std::pair<std::optional<NdArray>, OrderedJson> get_selected_region_crop() const;

    // Saved selections (maps with "id", "label", "color", "region").
    void set_saved_selections(const std::vector<OrderedJson>& selections, const QString& selected_id = QString());
    void clear_saved_selections();
    bool activate_saved_selection(const QString& selection_id);
    QString active_saved_selection_id() const { return _active_saved_id; }

    void set_selection_overlays_visible(bool visible);
    bool selection_overlays_visible() const { return _overlays_visible; }
    bool has_selection_overlays() const;

    // Annotation markers (maps with "id", "marker_number", "x_px", "y_px", "color", ...).
    void set_annotations(const std::vector<OrderedJson>& annotations, const QString& selected_id = QString());
    void clear_annotations();
    void select_annotation(const QString& annotation_id, bool center = false);
    QString selected_annotation_id() const { return _selected_annotation_id; }

    // The items on screen, for tests and benchmarks.
    int marker_count() const { return static_cast<int>(_marker_items.size()); }
    int saved_outline_count() const { return static_cast<int>(_saved_outline_items.size()); }
    QGraphicsItem* region_item() const;
    const std::vector<QGraphicsItem*>& marker_items() const { return _marker_items; }
    const std::vector<QGraphicsItem*>& saved_outline_items() const { return _saved_outline_items; }
    const std::vector<QGraphicsItem*>& annotation_region_items() const { return _annotation_region_items; }
    QGraphicsLineItem* ruler_line() const { return _ruler_line; }
    QGraphicsSimpleTextItem* ruler_label() const { return _ruler_label; }

signals:
    void zoom_changed(double zoom_level);
    void measurement_changed(const lumenfield::OrderedJson& measurement);
    void measurement_mode_changed(bool enabled);
    void annotation_requested(const lumenfield::OrderedJson& request);
    void annotation_selected(const lumenfield::OrderedJson& annotation);
    void selection_changed(const lumenfield::OrderedJson& region);
    // The source pixel under the pointer as it moves over the picture; (-1, -1) when it leaves it.
    void pixel_hovered(qint64 x, qint64 y);
    // A deep-zoom tile was given up after repeated failed reads (it is drawn hatched).
    void tile_damaged(int level, qint64 column, qint64 row, const QString& error);

protected:
    void wheelEvent(QWheelEvent* event) override;
    // A fitted view stays fitted when the window or the panels around it change size.
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void drawForeground(QPainter* painter, const QRectF& rect) override;
    void drawBackground(QPainter* painter, const QRectF& rect) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    friend class TileLayerItem;
    friend class OverviewMap;
    struct DeepZoom;

    void _try_opengl_viewport();
    void _create_overview_map();
    // Deep zoom (image_viewer_tiles.cpp).
    void _end_deep_zoom();
    void _view_changed(bool moves_picture = true);
    void _request_tiles();
    void _tile_arrived(const TileKey& key, const QImage& image, const std::string& error);
    void _arm_tile_retry();
    // Screen pixels per unit of the zoom level: the display scale in deep zoom, else 1.
    double _zoom_unit() const;
    double _min_zoom() const;
    // Rows and columns [x1, x2) x [y1, y2) of the plane in source pixels, copied. In deep zoom,
    // read at the level the analysis crop rule picks (image_viewer_fullres.cpp).
    NdArray _crop_source(int64_t x1, int64_t y1, int64_t x2, int64_t y2) const;
    void _read_sample_block(int64_t block_x, int64_t block_y);
    QPixmap _array_to_pixmap(const Plane& plane, const std::vector<DisplayLayer>& layers);
    void _emit_hover(const QPointF& viewport_pos, bool only_if_changed = false);
    void _start_redraw();
    void _finish_redraw(quint64 generation, const QImage& image);
    void _clear_overlays();
    // The ViewInfo of a scene rectangle: its box in source pixels, clamped to the plane and at
    // least one pixel each way.
    OrderedJson _view_info(const QRectF& scene_rect, const char* scope) const;

    // Tools (image_viewer_tools.cpp).
    std::optional<QPointF> _clamped_scene_pos(const QPointF& viewport_pos) const;
    void _apply_cursor_rule();
    void _start_ruler(const QPointF& p);
    void _apply_ruler(const QPointF& a, const QPointF& b);
    OrderedJson _measurement_record(const QPointF& a, const QPointF& b) const;
    void _remove_ruler_items();
    void _update_region(const QPointF& p);
    void _set_region_item(QAbstractGraphicsShapeItem* item);
    void _redraw_saved_outlines();
    void _remove_saved_outline_items();
    void _redraw_annotations();
    void _remove_annotation_items();
    int _marker_hit(const QPointF& viewport_pos) const;
    QAbstractGraphicsShapeItem* _shape_item_from_region(const OrderedJson& region) const;
    double _sx() const { return _display_scale_x > 0 ? _display_scale_x : 1.0; }
    double _sy() const { return _display_scale_y > 0 ? _display_scale_y : 1.0; }

    QGraphicsScene* _scene = nullptr;
    QGraphicsPixmapItem* _pixmap_item = nullptr;
    Plane _current_plane;
    QString _quality_level;
    OrderedJson _quality_settings;
    double _zoom_level = 1.0;
    double _display_scale_x = 1.0;
    double _display_scale_y = 1.0;
    bool _opengl_viewport = false;
    bool _panning = false;
    bool _fitted = false;  // no zoom or pan since the last fit
    std::optional<QPoint> _last_pan_point;

    bool _measurement_enabled = false;
    bool _annotation_enabled = false;
    bool _region_enabled = false;
    QString _region_shape = QStringLiteral("rectangle");

    std::optional<QPointF> _ruler_start;
    QGraphicsLineItem* _ruler_line = nullptr;
    QGraphicsSimpleTextItem* _ruler_label = nullptr;
    OrderedJson _measurement;  // null when no ruler is shown
    OrderedJson _calibration;

    std::optional<QPointF> _region_start;
    std::optional<QRectF> _selected_rect;  // scene units
    std::vector<QPointF> _polygon_points;  // scene units, of the selection shown
    std::vector<QPointF> _drag_points;     // of the drag in progress; kept only if it selects something
    OrderedJson _region_override;          // null unless a saved selection is active
    QAbstractGraphicsShapeItem* _region_item = nullptr;

    std::vector<OrderedJson> _saved_selections;
    std::vector<QGraphicsItem*> _saved_outline_items;
    QString _active_saved_id;

    std::vector<OrderedJson> _annotations;
    QString _selected_annotation_id;
    std::vector<QGraphicsItem*> _marker_items;
    std::vector<QGraphicsItem*> _annotation_region_items;

    bool _overlays_visible = true;

    // Display settings: redraws on a worker thread, the latest request waiting.
    std::vector<DisplayLayer> _layers;
    std::optional<std::vector<DisplayLayer>> _pending_layers;
    std::thread _render_thread;
    quint64 _generation = 0;  // counts set_image calls: a redraw of an older plane is dropped
    bool _scale_bar_visible = false;
    bool _draw_later = false;  // the picture of the last set_image is still being drawn

    std::unique_ptr<DeepZoom> _deep;
    std::chrono::milliseconds _tile_retry_pause = TileFailures::FIRST_PAUSE;
    QPointer<WorkerShutdown> _workers;
    double _fit_zoom = 1.0;
    bool _view_change_queued = false;
    bool _hover_refresh_wanted = false;
    // Where the pointer last moved over the viewport (viewport pixels), while it is inside.
    std::vector<QRect> _damaged_areas;
    QSize _damaged_plane_size;
    bool _pointer_inside = false;
    QPoint _last_hover_pixel{-2, -2};
    quint64 _last_hover_generation = 0;
    QPointF _pointer_pos;
    QWidget* _overview_map = nullptr;
};

}  // namespace lumenfield
