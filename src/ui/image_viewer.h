#pragma once
// The central view of the current plane: a QGraphicsView with its own scene. This class holds
// the parts every other piece of the window relies on (scene, quality profile, zoom state and
// signals); the display pipeline and the interactive tools are added on top of it.
#include <QGraphicsView>
#include <QString>

#include "core/metadata.h"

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

    // The rendering quality level taken from the machine profile at construction ("high", ...).
    QString get_quality_level() const { return _quality_level; }
    // A copy of the recommended settings record taken at construction.
    OrderedJson get_quality_settings() const { return _quality_settings; }
    double get_zoom_level() const { return _zoom_level; }
    bool has_image() const { return _pixmap_item != nullptr; }
    // Whether the viewport is an OpenGL widget (false: the raster viewport).
    bool uses_opengl_viewport() const { return _opengl_viewport; }

    void fit_to_view();
    void reset_zoom() { fit_to_view(); }
    void zoom_in();
    void zoom_out();
    // Removes the picture and forgets the current plane.
    void _clear_image();

signals:
    void zoom_changed(double zoom_level);
    void measurement_changed(const lumenfield::OrderedJson& measurement);
    void measurement_mode_changed(bool enabled);
    void annotation_requested(const lumenfield::OrderedJson& request);
    void annotation_selected(const lumenfield::OrderedJson& annotation);
    void selection_changed(const lumenfield::OrderedJson& region);

private:
    void _try_opengl_viewport();

    QGraphicsScene* _scene = nullptr;
    QGraphicsPixmapItem* _pixmap_item = nullptr;
    QString _quality_level;
    OrderedJson _quality_settings;
    double _zoom_level = 1.0;
    double _display_scale_x = 1.0;
    double _display_scale_y = 1.0;
    bool _opengl_viewport = false;
};

}  // namespace lumenfield
