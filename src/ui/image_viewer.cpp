#include "ui/image_viewer.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLWidget>
#include <QPainter>

#include "core/hardware_detector.h"

namespace lumenfield {

namespace {

// A platform without OpenGL (offscreen, some remote sessions) would give a viewport that never
// paints, so a context must actually come up before the OpenGL viewport is used.
bool opengl_widgets_usable() {
    if (QGuiApplication::platformName() == QLatin1String("offscreen") ||
        QGuiApplication::platformName() == QLatin1String("minimal")) {
        return false;
    }
    QOpenGLContext context;
    if (!context.create()) return false;
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid()) return false;
    const bool current = context.makeCurrent(&surface);
    if (current) context.doneCurrent();
    return current;
}

}  // namespace

ImageViewer::ImageViewer(QWidget* parent) : QGraphicsView(parent) {
    _scene = new QGraphicsScene(this);
    setScene(_scene);

    HardwareDetector& detector = get_hardware_detector();
    _quality_level = QString::fromStdString(to_string(detector.get_quality_level()));
    _quality_settings = detector.get_recommended_settings();

    setDragMode(QGraphicsView::NoDrag);
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    setResizeAnchor(QGraphicsView::AnchorUnderMouse);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setRenderHints(QPainter::SmoothPixmapTransform | QPainter::Antialiasing |
                   QPainter::TextAntialiasing);
    setViewportUpdateMode(QGraphicsView::SmartViewportUpdate);
    setBackgroundBrush(QColor(45, 45, 48));
    setCacheMode(QGraphicsView::CacheNone);

    _try_opengl_viewport();
}

void ImageViewer::_try_opengl_viewport() {
    try {
        if (!opengl_widgets_usable()) return;
        setViewport(new QOpenGLWidget());
        _opengl_viewport = true;
    } catch (...) {
        _opengl_viewport = false;  // the raster viewport stays
    }
}

void ImageViewer::fit_to_view() {
    if (_pixmap_item == nullptr) return;
    resetTransform();
    _zoom_level = 1.0;
    const QRectF bounds = _scene->itemsBoundingRect();
    if (!bounds.isEmpty()) {
        fitInView(bounds, Qt::KeepAspectRatio);
        const QRectF view = viewport()->rect();
        if (!view.isEmpty()) {
            _zoom_level = std::min(view.width() / bounds.width(), view.height() / bounds.height());
        }
    }
    emit zoom_changed(_zoom_level);
}

void ImageViewer::zoom_in() {
    if (_pixmap_item == nullptr) return;
    const double new_zoom = _zoom_level * ZOOM_STEP;
    if (new_zoom > MAX_ZOOM) return;
    scale(ZOOM_STEP, ZOOM_STEP);
    _zoom_level = new_zoom;
    emit zoom_changed(_zoom_level);
}

void ImageViewer::zoom_out() {
    if (_pixmap_item == nullptr) return;
    const double new_zoom = _zoom_level / ZOOM_STEP;
    if (new_zoom < MIN_ZOOM) return;
    scale(1.0 / ZOOM_STEP, 1.0 / ZOOM_STEP);
    _zoom_level = new_zoom;
    emit zoom_changed(_zoom_level);
}

void ImageViewer::_clear_image() {
    if (_pixmap_item != nullptr) {
        _scene->removeItem(_pixmap_item);
        delete _pixmap_item;
        _pixmap_item = nullptr;
    }
    _display_scale_x = 1.0;
    _display_scale_y = 1.0;
    _scene->setSceneRect(QRectF());
}

}  // namespace lumenfield
