/*
 * Shows an image plane as a scaled picture in a graphics view, with zoom, a pixel read-out, a
 * scale bar and marks over damaged areas. set_image renders the picture at once or, for a large
 * composite, puts up a black one and hands the layers to update_layers. Redraws run on one worker
 * thread at a time; _finish_redraw takes each result on the window's thread, drops it if
 * _generation has moved on, and starts the waiting one. Positions pass through viewport pixels,
 * scene units (pixels of the scaled picture) and source pixels, with _sx() and _sy() leading from
 * scene to source.
 */
#include "ui/image_viewer.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QImage>
#include <QResizeEvent>
#include <QOpenGLWidget>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <QApplication>
#include <QFontMetrics>
#include <QPointer>
#include <iostream>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/display_conversion.h"
#include "core/hardware_detector.h"
#include "core/spatial_calibration.h"
#include "core/resample.h"
#include "ui/image_viewer_deep.h"
#include "ui/opengl_check.h"

namespace lumenfield {

namespace {

// A missing key or a value of another type gives the fallback. Fractions count as numbers and are
// cut to an int.
int setting_int(const OrderedJson& settings, const char* key, int fallback) {
    auto it = settings.find(key);
    return it != settings.end() && it->is_number() ? it->get<int>() : fallback;
}

// Only a JSON boolean is accepted; a number such as 1 gives the fallback.
bool setting_flag(const OrderedJson& settings, const char* key, bool fallback) {
    auto it = settings.find(key);
    return it != settings.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

ImageViewer::ImageViewer(QWidget* parent) : QGraphicsView(parent) {
    // The view is the scene's parent and deletes it.
    _scene = new QGraphicsScene(this);
    setScene(_scene);

    HardwareDetector& detector = get_hardware_detector();
    _quality_level = QString::fromStdString(to_string(detector.get_quality_level()));
    // These settings supply max_display_size and use_lanczos, which decide the size and the filter
    // of each picture rendered here.
    _quality_settings = detector.get_recommended_settings();

    setDragMode(QGraphicsView::NoDrag);
    // With this anchor a call to scale() keeps the scene point under the pointer in place, so the
    // zoom methods need no scrolling of their own.
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    setResizeAnchor(QGraphicsView::AnchorUnderMouse);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setRenderHints(QPainter::SmoothPixmapTransform | QPainter::Antialiasing |
                   QPainter::TextAntialiasing);
    setViewportUpdateMode(QGraphicsView::SmartViewportUpdate);
    setBackgroundBrush(QColor(45, 45, 48));
    setCacheMode(QGraphicsView::CacheNone);

    // This may replace the viewport widget, so it runs before the attribute below is set; set
    // earlier, the attribute would be lost with the old widget.
    _try_opengl_viewport();
    // The background brush fills whatever nothing else paints, so the widget's own fill under it
    // is wasted work on every paint (scrolling stays accelerated: the viewport is opaque).
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    _create_overview_map();
}

ImageViewer::~ImageViewer() {
    // A std::thread that is destroyed while joinable ends the program, so the destructor waits for
    // a running render to finish. Its queued result then finds the QPointer null and does nothing.
    _end_deep_zoom();
    if (_render_thread.joinable()) _render_thread.join();
}

void ImageViewer::_try_opengl_viewport() {
    try {
        if (!opengl_viewport_wanted(setting_int(_quality_settings, "max_display_size", 4096))) return;
        // setViewport takes ownership of the new widget and deletes the previous viewport, so
        // pointers to the old one must not be kept.
        setViewport(new QOpenGLWidget());
        _opengl_viewport = true;
    } catch (...) {
        _opengl_viewport = false;  // the raster viewport stays
    }
}

namespace {

// A large picture is written once from end to end: with huge pages that costs one page fault
// per 2 MiB instead of one per 4 KiB (a hint; the kernel may say no).
void advise_huge_pages(uchar* data, qsizetype bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;
    // Buffers under 16 MiB are left alone.
    if (data == nullptr || bytes < static_cast<qsizetype>(8 * HUGE_PAGE)) return;
    // The start is rounded up and the end down to 2 MiB, so the advice covers only whole huge
    // pages inside the buffer. Data at 3 MiB with a length of 20 MiB gives 4 to 22 MiB.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + static_cast<uintptr_t>(bytes)) & ~(HUGE_PAGE - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

ResampleFilter filter_of(const OrderedJson& settings) {
    // Lanczos is used unless the setting is present and false.
    return setting_flag(settings, "use_lanczos", true) ? ResampleFilter::lanczos : ResampleFilter::bilinear;
}

// The picture of the layers at the plan's size, written straight into the image's scan lines
// (the pipeline makes no 8-bit copy of the whole plane on the way).
QImage render_image(const DisplayPlan& plan, const std::vector<DisplayLayer>& layers, int64_t max_display_size,
                    ResampleFilter filter) {
    const bool grey = display_output_channels(layers) == 1;
    QImage image(static_cast<int>(plan.width), static_cast<int>(plan.height),
                 grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    // QImage reports a failed allocation as a null image. Turned into bad_alloc, it reaches
    // set_image as a memory error.
    if (image.isNull()) throw std::bad_alloc();
    // The advice has to come before the first write, because the pages are assigned as they are
    // first touched.
    advise_huge_pages(image.bits(), image.sizeInBytes());
    render_layers_into(layers, max_display_size, filter, image.bits(), image.bytesPerLine());
    return image;
}

}  // namespace

// Renders the plane as a single layer with default settings and leaves the view's own picture and
// state alone.
ImageViewer::DisplayImage ImageViewer::prepare_display_array(const Plane& plane, int max_display_size,
                                                             bool use_lanczos) {
    const RenderedDisplay rendered = render_layers({DisplayLayer{plane, {}}}, max_display_size,
                                                   use_lanczos ? ResampleFilter::lanczos : ResampleFilter::bilinear);
    return DisplayImage{rendered.pixels, rendered.scale_x, rendered.scale_y};
}

// Besides returning the pixmap it sets _draw_later, the display scales and _layers, which
// set_image and the coordinate conversions use afterwards.
QPixmap ImageViewer::_array_to_pixmap(const Plane& plane, const std::vector<DisplayLayer>& layers) {
    const int64_t max_size = setting_int(_quality_settings, "max_display_size", 4096);
    const DisplayPlan plan = plan_display(plane, max_size);
    // Without layers the plane itself becomes the one layer, so the code below always has at least
    // one.
    const std::vector<DisplayLayer> shown = layers.empty() ? std::vector<DisplayLayer>{DisplayLayer{plane, {}}} : layers;
    // A composite of large channels is drawn on a worker thread: the view takes its new size and
    // overlays at once, shows black for the moment the picture takes, and stays responsive.
    _draw_later = shown.size() > 1 && plan.source.size() > ASYNC_COMPOSITE_SAMPLES;
    QImage image;
    if (_draw_later) {
        // The placeholder takes the planned size of the final picture, since _finish_redraw
        // accepts a result only if its size equals that of the pixmap on show.
        image = QImage(static_cast<int>(plan.width), static_cast<int>(plan.height), QImage::Format_RGB888);
        if (image.isNull()) throw std::bad_alloc();
        image.fill(Qt::black);
    } else {
        image = render_image(plan, shown, max_size, filter_of(_quality_settings));
    }
    _display_scale_x = plan.scale_x;
    _display_scale_y = plan.scale_y;
    _layers = shown;
    // Kept in its own grey or RGB format: converting to the screen's 32-bit format would take a
    // full pass and four bytes per pixel for a picture that looks the same.
    QPixmap pixmap = QPixmap::fromImage(std::move(image), Qt::NoFormatConversion);
    if (pixmap.isNull()) {
        throw std::runtime_error("Failed to create QPixmap from image of shape " + shape_to_string(plane.shape()));
    }
    return pixmap;
}

void ImageViewer::_clear_overlays() {
    // Each announces its own end (the ruler and the selection as null); the modes stay on.
    clear_measurement();
    clear_annotations();
    clear_saved_selections();
    clear_region_selection();
}

void ImageViewer::set_image(const Plane& plane) { set_image(plane, {}); }

void ImageViewer::set_image(const Plane& plane, const std::vector<DisplayLayer>& layers) {
    // The new number makes the result of a redraw still under way stale. That thread is not waited
    // for here; _finish_redraw discards its picture when it arrives.
    ++_generation;
    // Layers still waiting belong to the previous plane and must not be drawn over the new one.
    _pending_layers.reset();
    _end_deep_zoom();
    // An empty plane is a valid request to show nothing, so it clears the view without an error.
    if (!plane.valid() || plane.size() == 0) {
        _clear_image();
        return;
    }
    const int64_t height = plane.ndim() >= 1 ? plane.dim(0) : 0;
    const int64_t width = plane.ndim() >= 2 ? plane.dim(1) : 0;
    try {
        _current_plane = plane;
        // Measurements, annotations and selections refer to the old plane, so they go before the
        // new picture arrives.
        _clear_overlays();
        const QPixmap pixmap = _array_to_pixmap(plane, layers);
        if (pixmap.isNull()) throw std::runtime_error("Failed to create pixmap from image array");
        if (_pixmap_item != nullptr) {
            // removeItem hands ownership back to the caller, which is why the delete follows.
            _scene->removeItem(_pixmap_item);
            delete _pixmap_item;
            _pixmap_item = nullptr;
        }
        _pixmap_item = make_picture_item(this, pixmap);
        _scene->addItem(_pixmap_item);
        _pixmap_item->setCacheMode(QGraphicsItem::NoCache);
        _pixmap_item->setTransformationMode(Qt::SmoothTransformation);
        // Fixing the scene to the picture keeps overlay items from enlarging the area that can be
        // scrolled.
        _scene->setSceneRect(QRectF(pixmap.rect()));
    } catch (const std::bad_alloc& e) {
        // bad_alloc is also a std::exception, so its handler has to stand first. In both handlers
        // the view is emptied before the error is passed on, leaving no half-built picture.
        _clear_image();
        throw std::runtime_error("Image too large to display (" + std::to_string(height) + "x" +
                                 std::to_string(width) + " pixels). Memory error: " + e.what());
    } catch (const std::exception& e) {
        _clear_image();
        throw std::runtime_error("Failed to display image (" + std::to_string(height) + "x" +
                                 std::to_string(width) + " pixels): " + e.what());
    }
    fit_to_view();
    // Called now because update_layers needs the picture item in place. It starts the render, or
    // queues it when an older one is still running.
    if (_draw_later) update_layers(_layers);
    // The marks belong to the old plane, so a caller has to use set_damaged_areas after set_image,
    // not before.
    _damaged_areas.clear();
    // A new plane (a step, playback): the read-out follows it under the pointer once the change
    // is complete (fit_to_view queued the refresh).
}

QPixmap ImageViewer::current_pixmap() const {
    return _pixmap_item != nullptr ? _pixmap_item->pixmap() : QPixmap();
}

void ImageViewer::fit_to_view() {
    if (_pixmap_item == nullptr) return;
    // The old transform is dropped first, so the fit does not depend on the previous zoom.
    resetTransform();
    _zoom_level = 1.0;
    _fitted = true;
    const QRectF bounds = _scene->itemsBoundingRect();
    if (!bounds.isEmpty()) {
        fitInView(bounds, Qt::KeepAspectRatio);
        const QRectF view = viewport()->rect();
        if (!view.isEmpty()) {
            // The tighter side decides: a 1600 x 1000 picture in an 800 x 600 view gives the
            // smaller of 0.5 and 0.6, so 0.5, which is then divided by _zoom_unit().
            _zoom_level = std::min(view.width() / bounds.width(), view.height() / bounds.height()) / _zoom_unit();
        }
    }
    _fit_zoom = _zoom_level;
    _view_changed();
    emit zoom_changed(_zoom_level);
}

void ImageViewer::zoom_in() {
    if (_pixmap_item == nullptr) return;
    const double new_zoom = _zoom_level * ZOOM_STEP;
    // A step that would pass the limit is refused as a whole, whereas the wheel shortens its last
    // step to land on the limit.
    if (new_zoom > MAX_ZOOM) return;
    scale(ZOOM_STEP, ZOOM_STEP);
    // From here on a resize keeps the user's zoom; fit_to_view turns refitting on again.
    _fitted = false;
    _zoom_level = new_zoom;
    _view_changed();
    emit zoom_changed(_zoom_level);
}

void ImageViewer::zoom_out() {
    if (_pixmap_item == nullptr) return;
    const double new_zoom = _zoom_level / ZOOM_STEP;
    // The lower limit works like the upper one in zoom_in: the step is dropped, not shortened.
    if (new_zoom < _min_zoom()) return;
    scale(1.0 / ZOOM_STEP, 1.0 / ZOOM_STEP);
    _fitted = false;
    _zoom_level = new_zoom;
    _view_changed();
    emit zoom_changed(_zoom_level);
}

void ImageViewer::wheelEvent(QWheelEvent* event) {
    event->accept();  // the wheel zooms; it never scrolls
    if (_pixmap_item == nullptr) return;
    const double factor = event->angleDelta().y() > 0 ? ZOOM_STEP : 1.0 / ZOOM_STEP;
    // The level is clamped first and the step derived from it, so the transform and _zoom_level
    // stay in agreement. If a notch would take level 9 past a limit of 10, the view is scaled by
    // 10/9.
    const double new_zoom = std::clamp(_zoom_level * factor, _min_zoom(), MAX_ZOOM);
    // At the limit nothing changes, so no signal goes out.
    if (new_zoom == _zoom_level) return;
    const double step = new_zoom / _zoom_level;
    scale(step, step);
    _fitted = false;
    _zoom_level = new_zoom;
    _view_changed();
    emit zoom_changed(_zoom_level);
}

void ImageViewer::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    // A fitted picture follows the window size. After a manual zoom the scale stays as it was.
    if (_fitted && _pixmap_item != nullptr) fit_to_view();
    _view_changed(false);
}

// Without an image the result is no array and an empty object. When the viewport is empty or shows
// no part of the picture, the whole plane is returned, and its info holds nothing but the scope.
std::pair<std::optional<NdArray>, OrderedJson> ImageViewer::get_visible_image_crop() const {
    if (!_current_plane.valid() || _pixmap_item == nullptr) return {std::nullopt, OrderedJson::object()};
    const OrderedJson whole = OrderedJson{{"scope", "full_image"}};
    const QRect view = viewport()->rect();
    if (view.isEmpty()) return {_current_plane.copy(), whole};
    // The intersection removes the empty margin around the picture, so the crop does not reach
    // beyond it.
    const QRectF visible =
        mapToScene(view).boundingRect().intersected(_pixmap_item->sceneBoundingRect());
    if (visible.isEmpty()) return {_current_plane.copy(), whole};

    OrderedJson info = _view_info(visible, "visible_viewport_crop");
    const int64_t x1 = info["crop_x"], y1 = info["crop_y"];
    // x2 and y2 are exclusive ends: crop_x 20 with crop_width 21 gives 41.
    const int64_t x2 = x1 + info["crop_width"].get<int64_t>(), y2 = y1 + info["crop_height"].get<int64_t>();
    const int64_t w = source_width(), h = source_height();
    NdArray crop = _crop_source(x1, y1, x2, y2);
    // A border of one pixel on each side still counts as the whole plane.
    if (x1 <= 1 && y1 <= 1 && x2 >= w - 1 && y2 >= h - 1) info["scope"] = "full_image";
    return {std::move(crop), std::move(info)};
}

// Converts a scene rectangle to whole source pixels, rounding outwards so that partly covered
// pixels count. With _sx() at 2, scene 10.2 to 20.5 becomes 20.4 to 41, so crop_x is 20 and
// crop_width 21. The source must be at least one pixel wide and high, or the clamp has no valid
// range.
OrderedJson ImageViewer::_view_info(const QRectF& scene_rect, const char* scope) const {
    const int64_t w = source_width();
    const int64_t h = source_height();
    const double sx = _sx();
    const double sy = _sy();
    const int64_t x1 = std::clamp<int64_t>(static_cast<int64_t>(std::floor(scene_rect.left() * sx)), 0, w - 1);
    const int64_t y1 = std::clamp<int64_t>(static_cast<int64_t>(std::floor(scene_rect.top() * sy)), 0, h - 1);
    // The end is at least one past the start, so even a tiny rectangle yields one pixel.
    const int64_t x2 =
        std::max<int64_t>(x1 + 1, std::min<int64_t>(w, static_cast<int64_t>(std::ceil(scene_rect.right() * sx))));
    const int64_t y2 =
        std::max<int64_t>(y1 + 1, std::min<int64_t>(h, static_cast<int64_t>(std::ceil(scene_rect.bottom() * sy))));
    OrderedJson info = OrderedJson::object();
    info["scope"] = scope;
    info["crop_x"] = x1;
    info["crop_y"] = y1;
    info["crop_width"] = x2 - x1;
    info["crop_height"] = y2 - y1;
    info["source_width"] = w;
    info["source_height"] = h;
    info["zoom"] = _zoom_level;
    return info;
}

void ImageViewer::_clear_image() {
    _end_deep_zoom();
    if (_pixmap_item != nullptr) {
        _scene->removeItem(_pixmap_item);
        delete _pixmap_item;
        _pixmap_item = nullptr;
    }
    _current_plane = Plane();
    _layers.clear();
    // Back to one source pixel per picture pixel, so no scale of the old image remains.
    _display_scale_x = 1.0;
    _display_scale_y = 1.0;
    _clear_overlays();
    // A null rectangle makes the scene follow the bounds of its items again, until the next image
    // sets a fixed one.
    _scene->setSceneRect(QRectF());
    _view_changed();
}

}  // namespace lumenfield

namespace lumenfield {

// Redraws the same plane with new layer settings. The present picture stays visible until the new
// one is ready, and zoom and overlays are kept.
void ImageViewer::update_layers(const std::vector<DisplayLayer>& layers) {
    if (_pixmap_item == nullptr || layers.empty()) return;
    if (_deep != nullptr) {
        // Tiles of the old settings are dropped, those under way included.
        _deep->source->set_layers(layers);
        _deep->loader.reset();
        _deep->cache.clear();
        _deep->failures.clear();
        _view_changed();
    }
    // Just the latest request waits. If settings A, B and C arrive while A is rendering, C
    // overwrites B, and C is drawn next.
    _pending_layers = layers;
    // The thread stays joinable until _finish_redraw has joined it, so this also covers a render
    // that is done but whose result is still queued.
    if (!_render_thread.joinable()) _start_redraw();
}

void ImageViewer::_start_redraw() {
    // Needs waiting layers and a thread that has been joined: assigning to a joinable std::thread
    // would end the program.
    std::vector<DisplayLayer> layers = std::move(*_pending_layers);
    _pending_layers.reset();
    const int64_t max_size = setting_int(_quality_settings, "max_display_size", 4096);
    const ResampleFilter filter = filter_of(_quality_settings);
    // The worker gets copies of everything it uses, so the window's thread may change settings,
    // layers and generation meanwhile.
    const quint64 generation = _generation;
    QPointer<ImageViewer> self(this);
    _render_thread = std::thread([self, layers = std::move(layers), max_size, filter, generation] {
        QImage image;
        try {
            image = render_image(plan_display(layers.front().plane, max_size), layers, max_size, filter);
        } catch (const std::exception& e) {
            // After a failure the null image is still posted. Otherwise the thread would not be
            // joined and no later redraw could start.
            std::cerr << "Warning: Failed to redraw the image: " << e.what() << "\n";
        }
        // The result lands on the window's thread; the viewer joins this thread there (or in its
        // destructor, which waits for it), so `self` is read only on that thread.
        QMetaObject::invokeMethod(
            qApp, [self, generation, image = std::move(image)] {
                if (self) self->_finish_redraw(generation, image);
            },
            Qt::QueuedConnection);
    });
}

void ImageViewer::_finish_redraw(quint64 generation, const QImage& image) {
    // Posting the result is the worker's last action, so this join hardly waits.
    if (_render_thread.joinable()) _render_thread.join();
    if (generation == _generation && !image.isNull() && _pixmap_item != nullptr &&
        image.size() == _pixmap_item->pixmap().size()) {
        // Replacing just the pixmap leaves the item, the transform and the overlays untouched.
        _pixmap_item->setPixmap(QPixmap::fromImage(image, Qt::NoFormatConversion));
    }
    // Runs even when the result was dropped. If set_image moved the generation from 4 to 5 during
    // a render, picture 4 is discarded here and the layers queued for 5 are started.
    if (_pending_layers.has_value()) _start_redraw();
}

void ImageViewer::_emit_hover(const QPointF& viewport_pos, bool only_if_changed) {
    if (_pixmap_item == nullptr || !_current_plane.valid()) return;
    const QPointF scene = mapToScene(viewport_pos.toPoint());
    // (-1, -1) tells listeners that the pointer is not over the picture.
    QPoint pixel(-1, -1);
    if (_pixmap_item->sceneBoundingRect().contains(scene)) {
        // Source pixel = floor(scene position times scale): scene x 10.3 at a scale of 4 gives 41.
        // The right and bottom edges still count as inside, so the clamp brings a result of w or h
        // back to the last pixel.
        const int64_t w = source_width(), h = source_height();
        pixel = QPoint(static_cast<int>(std::clamp<int64_t>(static_cast<int64_t>(std::floor(scene.x() * _sx())), 0, w - 1)),
                       static_cast<int>(std::clamp<int64_t>(static_cast<int64_t>(std::floor(scene.y() * _sy())), 0, h - 1)));
    }
    // A refresh says nothing when neither the pixel nor the plane changed: the status bar keeps
    // whatever message came since (a save, a selection).
    if (only_if_changed && pixel == _last_hover_pixel && _generation == _last_hover_generation) return;
    _last_hover_pixel = pixel;
    _last_hover_generation = _generation;
    emit pixel_hovered(pixel.x(), pixel.y());
}

void ImageViewer::refresh_hover() {
    // Uses the last known pointer position, which means nothing once the pointer has left the
    // view.
    if (!_pointer_inside) return;
    _emit_hover(_pointer_pos, true);
}

void ImageViewer::leaveEvent(QEvent* event) {
    _pointer_inside = false;
    if (_pixmap_item != nullptr) emit pixel_hovered(-1, -1);
    QGraphicsView::leaveEvent(event);
}

void ImageViewer::set_scale_bar_visible(bool visible) {
    _scale_bar_visible = visible;
    // The bar sits still in the viewport while the scene scrolls under it: partial updates would
    // smear it.
    setViewportUpdateMode(visible ? QGraphicsView::FullViewportUpdate : QGraphicsView::SmartViewportUpdate);
    viewport()->update();
}

// Gives nothing without a picture, a calibration object or a positive pixel size, so an
// uncalibrated image shows no bar.
std::optional<ScaleBar> ImageViewer::current_scale_bar() const {
    if (_pixmap_item == nullptr || !_calibration.is_object()) return std::nullopt;
    const auto um = _positive_float(_calibration.value("pixel_size_x_um", Json()));
    const double screen_per_scene = std::abs(transform().m11());
    if (!um || screen_per_scene <= 0.0) return std::nullopt;
    // The first argument is micrometres per screen pixel: 0.5 um per source pixel, 2 source pixels
    // per scene unit and 0.25 screen pixels per scene unit give 4. The second is a fifth of the
    // viewport width but at least 40: 200 for 1000 pixels, 40 for 150.
    return choose_scale_bar(*um * _sx() / screen_per_scene, std::max(40.0, viewport()->width() * 0.2));
}

QRect ImageViewer::scale_bar_rect() const {
    const auto bar = current_scale_bar();
    if (!_scale_bar_visible || !bar) return {};
    const QRect view = viewport()->rect();
    const QFontMetrics metrics(viewport()->font());
    const int bar_px = static_cast<int>(std::lround(bar->length_px));
    // pad and thickness are repeated in drawForeground and have to stay equal there, or label and
    // bar no longer fit the box.
    const int pad = 6, thickness = 4, margin = 14;
    // The wider of bar and label decides: a 120 px bar with a 60 px label gives 120 + 12 = 132.
    // The height has three pads: above the label, between label and bar, and below the bar.
    const int box_w = std::max(bar_px, metrics.horizontalAdvance(QString::fromStdString(bar->label))) + 2 * pad;
    const int box_h = metrics.height() + thickness + 3 * pad;
    // Bottom left: the overview map holds the top-left corner and the floating launchers the
    // bottom-right one, so this corner is the one nothing covers.
    return {view.left() + margin, view.bottom() - margin - box_h, box_w, box_h};
}

// The areas are in pixels of a plane of plane_size and are scaled to the picture when drawn, so
// they need no update on zoom.
void ImageViewer::set_damaged_areas(const std::vector<QRect>& areas, QSize plane_size) {
    _damaged_areas = areas;
    _damaged_plane_size = plane_size;
    viewport()->update();
}

void paint_damaged_area(QPainter* painter, const QRectF& target) {
    painter->save();
    QPen pen(QColor(220, 38, 38), 2);
    // A cosmetic pen stays 2 pixels wide on screen whatever the zoom.
    pen.setCosmetic(true);
    painter->setPen(pen);
    QBrush hatch(QColor(220, 38, 38, 200), Qt::BDiagPattern);
    // The hatch keeps its spacing on screen at every zoom.
    hatch.setTransform(QTransform::fromScale(1.0 / std::max(1e-9, painter->worldTransform().m11()),
                                             1.0 / std::max(1e-9, painter->worldTransform().m22())));
    // The dark fill goes first, then the hatch and the outline on top; it is nearly opaque, so it
    // would hide them if drawn last.
    painter->fillRect(target, QColor(40, 40, 40, 220));
    painter->fillRect(target, hatch);
    painter->drawRect(target);
    painter->restore();
}

void ImageViewer::drawForeground(QPainter* painter, const QRectF& rect) {
    QGraphicsView::drawForeground(painter, rect);
    if (!_damaged_areas.empty() && _pixmap_item != nullptr && _damaged_plane_size.width() > 0 &&
        _damaged_plane_size.height() > 0) {
        const QRectF scene = _pixmap_item->sceneBoundingRect();
        // Maps plane pixels to the scene: a picture 1000 wide for a plane 4000 wide gives 0.25, so
        // an area at x 400 with width 40 is drawn at 100 with width 10.
        const double sx = scene.width() / _damaged_plane_size.width(), sy = scene.height() / _damaged_plane_size.height();
        for (const QRect& area : _damaged_areas)
            paint_damaged_area(painter, QRectF(scene.left() + area.x() * sx, scene.top() + area.y() * sy, area.width() * sx,
                                               area.height() * sy));
    }
    if (!_scale_bar_visible) return;
    const auto bar = current_scale_bar();
    if (!bar) return;
    // Drawn in viewport pixels, so it keeps its size at every zoom.
    painter->save();
    // The painter arrives with the scene transform. save() before and restore() after keep this
    // reset from affecting later drawing.
    painter->resetTransform();
    // scale_bar_rect measures with the same font, so the label fits the box it computed.
    painter->setFont(viewport()->font());
    const QFontMetrics metrics(painter->font());
    const QString label = QString::fromStdString(bar->label);
    const int bar_px = static_cast<int>(std::lround(bar->length_px));
    const int pad = 6, thickness = 4;
    const QRect box = scale_bar_rect();
    const int box_w = box.width();
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(0, 0, 0, 150));
    painter->drawRoundedRect(box, 4, 4);
    painter->setPen(Qt::white);
    painter->drawText(QRect(box.left(), box.top() + pad, box.width(), metrics.height()), Qt::AlignCenter, label);
    // Centred, since a long label can make the box wider than the bar: an 80 px bar in a 132 px
    // box starts 26 px in.
    painter->fillRect(QRect(box.left() + (box_w - bar_px) / 2, box.bottom() - pad - thickness, bar_px, thickness),
                      Qt::white);
    painter->restore();
}

}  // namespace lumenfield
