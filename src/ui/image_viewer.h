#pragma once
// The central view of the current plane: a QGraphicsView with its own scene. The plane is reduced
// to at most the machine's maximum display size, stretched to 8 bits and shown as one pixmap;
// fit, wheel and command zoom, panning and the visible-crop query work on it.
#include <QGraphicsView>
#include <QPixmap>
#include <QPoint>
#include <QString>
#include <optional>
#include <utility>

#include "core/metadata.h"
#include "core/ndarray.h"

class QGraphicsPixmapItem;
class QGraphicsScene;

namespace lumenfield {

class ImageViewer : public QGraphicsView {
    Q_OBJECT
public:
    static constexpr double MIN_ZOOM = 0.1;
    static constexpr double MAX_ZOOM = 10.0;
    static constexpr double ZOOM_STEP = 1.15;

    explicit ImageViewer(QWidget* parent = nullptr);

    // Shows a plane (Y x X of any sample type, or Y x X x 3 / 4). An invalid or empty plane clears
    // the view. Throws std::runtime_error with the user-facing message when it cannot be shown.
    void set_image(const Plane& plane);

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

signals:
    void zoom_changed(double zoom_level);
    void measurement_changed(const lumenfield::OrderedJson& measurement);
    void measurement_mode_changed(bool enabled);
    void annotation_requested(const lumenfield::OrderedJson& request);
    void annotation_selected(const lumenfield::OrderedJson& annotation);
    void selection_changed(const lumenfield::OrderedJson& region);

protected:
    void wheelEvent(QWheelEvent* event) override;
    // A fitted view stays fitted when the window or the panels around it change size.
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void _try_opengl_viewport();
    QPixmap _array_to_pixmap(const Plane& plane);
    void _clear_overlays();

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
};

}  // namespace lumenfield
