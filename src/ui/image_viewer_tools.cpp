// The viewer's tools: the mouse state machine shared with panning, the calibrated ruler, region
// selection, saved-selection outlines and annotation markers. Everything drawn here is a scene
// item on top of the plane's pixmap; positions that leave the viewer are in source pixels.
#include <QBrush>
#include <QCursor>
#include <QFont>
#include <QGraphicsEllipseItem>
#include <QGraphicsLineItem>
#include <QGraphicsPixmapItem>
#include <QGraphicsPolygonItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QMouseEvent>
#include <QPen>
#include <QPolygonF>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "core/spatial_calibration.h"
#include "ui/image_viewer.h"

namespace lumenfield {

namespace {

// Bounds the points that go into a region record: a freehand drag of 450 points is written as its
// first 300, while the outline on screen keeps all 450.
constexpr std::size_t MAX_POLYGON_POINTS = 300;
constexpr const char* DEFAULT_SAVED_COLOR = "#0f766e";
constexpr const char* DEFAULT_MARKER_COLOR = "#2563eb";

// One colour serves both the outline and the fill; fill_alpha applies to the fill alone, so the
// outline keeps the opacity of `pen`.
struct OverlayStyle {
    QColor pen;
    double width;
    int fill_alpha;  // < 0: no fill
    double z;
};

const OverlayStyle RULER_LINE{{22, 163, 74}, 2.0, -1, 10};
const OverlayStyle ANNOTATION_REGION{{37, 99, 235}, 1.8, 26, 12};
const OverlayStyle ANNOTATION_REGION_SELECTED{{250, 204, 21}, 2.4, 36, 18};
const OverlayStyle REGION_DRAWN{{59, 130, 246}, 2.0, 38, 15};
const OverlayStyle REGION_RESTORED{{13, 148, 136}, 2.2, 42, 16};
constexpr double SAVED_OUTLINE_WIDTH = 1.9;
constexpr int SAVED_OUTLINE_ALPHA = 28;
constexpr double SAVED_OUTLINE_Z = 13;
constexpr double RULER_LABEL_Z = 11;
// The ruler label is an ordinary scene item; it is sized to read well at the zoom it is drawn at.
constexpr double RULER_LABEL_SCREEN_PX = 14.0;

// Pen widths are in screen pixels at every zoom.
QPen cosmetic_pen(const QColor& colour, double width) {
    QPen pen(colour);
    pen.setWidthF(width);
    pen.setCosmetic(true);
    return pen;
}

// The colour comes in by value, so setting the alpha here does not touch the caller's pen colour.
QBrush fill_brush(QColor colour, int alpha) {
    colour.setAlpha(alpha);
    return QBrush(colour);
}

void apply_style(QAbstractGraphicsShapeItem* item, const OverlayStyle& style) {
    item->setPen(cosmetic_pen(style.pen, style.width));
    item->setBrush(style.fill_alpha < 0 ? QBrush(Qt::NoBrush) : fill_brush(style.pen, style.fill_alpha));
    item->setZValue(style.z);
}

// A number from a map entry: missing counts as `fallback`, anything not numeric as none.
std::optional<double> number_or(const OrderedJson& map, const char* key, double fallback) {
    // The two failures stay apart for _redraw_annotations: an annotation without x_px is placed at
    // 0, while one whose x_px is a string gets no marker. Callers that add value_or(0.0) fold both
    // into 0. The finite check keeps NaN and infinity out of the geometry.
    auto it = map.find(key);
    if (it == map.end() || it->is_null()) return fallback;
    if (!it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// Turns an entry into text whatever its JSON type, so an id stored as the number 7 equals one
// stored as "7". Integers are tested before numbers in general because is_number() is true for
// them too. A missing key, null, a boolean or a nested value gives an empty string.
QString text_of(const OrderedJson& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end()) return {};
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    if (it->is_number_integer()) return QString::number(it->get<int64_t>());
    if (it->is_number()) return QString::fromStdString(it->dump());
    return {};
}

// An annotation's or saved selection's identity: its "id" as trimmed text.
QString identity(const OrderedJson& entry) {
    return entry.is_object() ? text_of(entry, "id").trimmed() : QString();
}

// The pointer refers into `map` itself, so it holds only as long as that map is neither changed
// nor destroyed. A missing key and an entry that is not an object both give null.
const OrderedJson* map_entry(const OrderedJson& map, const char* key) {
    auto it = map.find(key);
    return it != map.end() && it->is_object() ? &*it : nullptr;
}

// The fallback covers three cases: no such key, a blank name, and a name QColor cannot parse.
QColor colour_or(const OrderedJson& map, const char* key, const char* fallback) {
    const QString name = text_of(map, key).trimmed();
    QColor colour(name);
    return !name.isEmpty() && colour.isValid() ? colour : QColor(QString::fromLatin1(fallback));
}

// Names outside the known three pass through in lower case, and callers treat them differently:
// _shape_item_from_region draws them as rectangles, activate_saved_selection refuses them.
QString shape_of(const OrderedJson& region) {
    const QString shape = text_of(region, "shape").trimmed().toLower();
    return shape.isEmpty() ? QStringLiteral("rectangle") : shape;
}

// The stored crop rectangle in scene units (missing or unreadable values count as 0).
QRectF stored_rect(const OrderedJson& region, double sx, double sy) {
    // _sx and _sy are source pixels per scene unit, hence the division: crop_x 400 at sx 4 lands
    // at scene x 100. A missing width or height becomes 0 and makes the rectangle empty, which the
    // callers test for.
    auto value = [&](const char* key) { return number_or(region, key, 0.0).value_or(0.0); };
    return QRectF(value("crop_x") / sx, value("crop_y") / sy, value("crop_width") / sx, value("crop_height") / sy);
}

// The stored polygon points in scene units; entries that are not maps of numbers are skipped.
std::vector<QPointF> stored_points(const OrderedJson& region, double sx, double sy) {
    // Because bad entries are dropped, the result can be shorter than the stored list; callers
    // check the size of what comes back before building a polygon.
    std::vector<QPointF> points;
    auto it = region.find("points");
    if (it == region.end() || !it->is_array()) return points;
    for (const OrderedJson& entry : *it) {
        if (!entry.is_object()) continue;
        auto x = entry.find("x_px");
        auto y = entry.find("y_px");
        if (x == entry.end() || y == entry.end() || !x->is_number() || !y->is_number()) continue;
        points.emplace_back(x->get<double>() / sx, y->get<double>() / sy);
    }
    return points;
}

// Counts raw entries, readable or not, so it says whether a list is there to try, not how many
// points stored_points will yield.
std::size_t list_size(const OrderedJson& map, const char* key) {
    auto it = map.find(key);
    return it != map.end() && it->is_array() ? it->size() : 0;
}

// A template because the pointer is taken by reference, and a reference binds only to the exact
// pointer type of the member. Setting it to null is what lets the rest of the class use "pointer
// is null" to mean "nothing drawn". The item is deleted even if it sits in no scene.
template <typename Item>
void remove_item(QGraphicsScene* scene, Item*& item) {
    if (item == nullptr) return;
    if (item->scene() == scene) scene->removeItem(item);
    delete item;
    item = nullptr;
}

// The pointers are already null after the loop; clearing the list as well keeps empty() a true
// answer to whether anything is drawn, as has_selection_overlays relies on.
void remove_items(QGraphicsScene* scene, std::vector<QGraphicsItem*>& items) {
    for (QGraphicsItem*& item : items) remove_item(scene, item);
    items.clear();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Modes

void ImageViewer::_apply_cursor_rule() {
    // Derives the cursor from the three mode flags, so it has to run after they are changed, and
    // again when a pan or a marker hover that replaced the cursor ends.
    viewport()->setCursor(_measurement_enabled || _annotation_enabled || _region_enabled ? Qt::CrossCursor
                                                                                        : Qt::ArrowCursor);
}

// Ruler, annotation and region modes exclude each other: switching one on switches the other two
// off and drops their unfinished drags. Switching one off leaves the others alone. A ruler already
// drawn stays on the scene; only its open start point is forgotten. The signal goes out on every
// call, even when the value is unchanged.
void ImageViewer::set_measurement_enabled(bool enabled) {
    _measurement_enabled = enabled;
    _ruler_start.reset();
    if (enabled) {
        _annotation_enabled = false;
        _region_enabled = false;
        _region_start.reset();
    }
    emit measurement_mode_changed(enabled);
    _apply_cursor_rule();
}

// Unlike set_measurement_enabled, this reports the ruler mode only if it really was on, so a
// listener hears of the ruler being switched off by another tool.
void ImageViewer::set_annotation_enabled(bool enabled) {
    _annotation_enabled = enabled;
    if (enabled) {
        const bool was_measuring = _measurement_enabled;
        _measurement_enabled = false;
        _ruler_start.reset();
        _region_enabled = false;
        _region_start.reset();
        // Sent after the flags are settled, so a slot that reads the modes sees the new state.
        if (was_measuring) emit measurement_mode_changed(false);
    }
    _apply_cursor_rule();
}

void ImageViewer::set_region_selection_enabled(bool enabled, const QString& shape) {
    _region_enabled = enabled;
    // Drops an unfinished drag only; a region already selected stays selected and drawn.
    _region_start.reset();
    if (enabled) {
        const QString s = shape.trimmed().toLower();
        // Case and outer spaces do not matter, so " Ellipse" is an ellipse; an unknown or empty
        // name gives a rectangle. The shape changes only when the mode is switched on.
        _region_shape = s == QLatin1String("ellipse") || s == QLatin1String("polygon") ? s : QStringLiteral("rectangle");
        const bool was_measuring = _measurement_enabled;
        _measurement_enabled = false;
        _ruler_start.reset();
        _annotation_enabled = false;
        if (was_measuring) emit measurement_mode_changed(false);
    }
    _apply_cursor_rule();
}

// ---------------------------------------------------------------------------------------------
// Mouse state machine

std::optional<QPointF> ImageViewer::_clamped_scene_pos(const QPointF& viewport_pos) const {
    // Gives no value only when there is no picture. A pointer outside the picture sticks to its
    // edge: with a left bound of 0, scene x -12 becomes 0, so a drag can run past the border
    // without losing the tool.
    if (_pixmap_item == nullptr) return std::nullopt;
    const QPointF p = mapToScene(viewport_pos.toPoint());
    const QRectF bounds = _pixmap_item->sceneBoundingRect();
    return QPointF(std::clamp(p.x(), bounds.left(), bounds.right()), std::clamp(p.y(), bounds.top(), bounds.bottom()));
}

// The order of the branches is the priority of the tools: region drawing first, so a drag may
// start on top of a marker; then marker hits, which win over placing a note or starting the ruler;
// then those two; panning gets what is left.
void ImageViewer::mousePressEvent(QMouseEvent* event) {
    const bool left = event->button() == Qt::LeftButton;
    const std::optional<QPointF> p = _clamped_scene_pos(event->position());
    if (_region_enabled && left && p.has_value()) {
        // The active saved selection has no outline of its own while it is restored. Forgetting
        // its id before the redraw brings that outline back as the new drag begins.
        if (!_active_saved_id.isEmpty()) {
            _active_saved_id.clear();
            _region_override = OrderedJson();
            _redraw_saved_outlines();
        }
        // The start must be set before _update_region, which returns at once without it. This
        // first call spans no area, so it replaces nothing: an earlier region stays on screen
        // until the drag has some width and height.
        _region_start = *p;
        _drag_points = {*p};
        _update_region(*p);
        event->accept();
        return;
    }
    if (left) {
        const int hit = _marker_hit(event->position());
        if (hit >= 0) {
            // A copy, not a reference: a slot on the signal below may call set_annotations, which
            // replaces the list this entry lives in.
            const OrderedJson annotation = _annotations[static_cast<std::size_t>(hit)];
            _selected_annotation_id = identity(annotation);
            _redraw_annotations();
            emit annotation_selected(annotation);
            event->accept();
            return;
        }
    }
    if (_annotation_enabled && left && p.has_value()) {
        // Carries the point in both units: scene x 100 at _sx 4 gives scene_x 100 and x_px 400. No
        // marker is drawn here; one appears when the annotation comes in through set_annotations.
        OrderedJson request = OrderedJson::object();
        request["scene_x"] = p->x();
        request["scene_y"] = p->y();
        request["x_px"] = p->x() * _sx();
        request["y_px"] = p->y() * _sy();
        emit annotation_requested(request);
        event->accept();
        return;
    }
    if (_measurement_enabled && left && p.has_value()) {
        _start_ruler(*p);
        event->accept();
        return;
    }
    // The right button pans even while a tool is on, since the tool branches above ask for the
    // left one. The left button pans when none of them took the press.
    if (left || event->button() == Qt::RightButton) {
        _last_pan_point = event->position().toPoint();
        _panning = true;
        viewport()->setCursor(Qt::ClosedHandCursor);
    }
    QGraphicsView::mousePressEvent(event);
}

void ImageViewer::mouseMoveEvent(QMouseEvent* event) {
    _pointer_inside = true;
    _pointer_pos = event->position();
    // Done before the early returns below, so the read-out keeps following the pointer during
    // region and ruler drags.
    _emit_hover(event->position());
    if (_region_enabled && _region_start.has_value()) {
        if (const auto p = _clamped_scene_pos(event->position())) {
            // Only a freehand polygon gathers its path. For the other shapes _drag_points holds
            // just the press point, and the rectangle comes from the start and the current
            // position.
            if (_region_shape == QLatin1String("polygon")) _drag_points.push_back(*p);
            _update_region(*p);
        }
        event->accept();
        return;
    }
    // Without a start point the ruler mode is only armed, and the move falls through to panning
    // and the cursor choice below.
    if (_measurement_enabled && _ruler_start.has_value()) {
        if (const auto p = _clamped_scene_pos(event->position())) _apply_ruler(*_ruler_start, *p);
        event->accept();
        return;
    }
    if (_panning && _last_pan_point.has_value()) {
        const QPoint now = event->position().toPoint();
        const QPoint delta = now - *_last_pan_point;
        // A press without movement keeps the fitted state; the first real pixel of panning ends
        // it.
        if (!delta.isNull()) _fitted = false;
        // The scroll value moves against the pointer so the picture moves with it: 10 pixels to
        // the right lowers the horizontal value by 10. The delta runs from the previous event, not
        // from the press, which is why _last_pan_point is advanced afterwards.
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() - delta.x());
        verticalScrollBar()->setValue(verticalScrollBar()->value() - delta.y());
        _last_pan_point = now;
    } else if (!_measurement_enabled && _marker_hit(event->position()) >= 0) {
        viewport()->setCursor(Qt::PointingHandCursor);
    } else {
        _apply_cursor_rule();
    }
    QGraphicsView::mouseMoveEvent(event);
}

void ImageViewer::mouseReleaseEvent(QMouseEvent* event) {
    const bool left = event->button() == Qt::LeftButton;
    if (_region_enabled && left && _region_start.has_value()) {
        if (const auto p = _clamped_scene_pos(event->position())) {
            _update_region(*p);
            // Listeners hear of a drawn region once, at the end of the drag, not on each move.
            // After a click that spans no area, the record describes the selection that was
            // already there, or is null if there was none.
            emit selection_changed(selected_region_info());
        }
        // Comes after the final _update_region, which needs the start point. From here on, moves
        // no longer change the region.
        _region_start.reset();
        event->accept();
        return;
    }
    if (_measurement_enabled && left && _ruler_start.has_value()) {
        if (const auto p = _clamped_scene_pos(event->position())) _apply_ruler(*_ruler_start, *p);
        // Only the start is dropped: line, label and record stay until the next press or
        // clear_measurement.
        _ruler_start.reset();
        event->accept();
        return;
    }
    if (left || event->button() == Qt::RightButton) {
        _panning = false;
        _last_pan_point.reset();
        _apply_cursor_rule();
    }
    QGraphicsView::mouseReleaseEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Ruler

void ImageViewer::_start_ruler(const QPointF& p) {
    // Line and label are created on the first press and reused by later ones; _remove_ruler_items
    // sets both pointers to null, and the next press then builds them again.
    _ruler_start = p;
    _measurement = OrderedJson();
    if (_ruler_line == nullptr) {
        _ruler_line = new QGraphicsLineItem(QLineF(p, p));
        _ruler_line->setPen(cosmetic_pen(RULER_LINE.pen, RULER_LINE.width));
        _ruler_line->setZValue(RULER_LINE.z);
        _scene->addItem(_ruler_line);
    } else {
        _ruler_line->setLine(QLineF(p, p));
    }
    // How the label is sized and placed is fixed when it is created. set_tile_source clears the
    // ruler, so a label made for an ordinary picture is not carried into deep zoom.
    if (_ruler_label == nullptr) {
        _ruler_label = new QGraphicsSimpleTextItem();
        _ruler_label->setBrush(Qt::white);
        // A thin dark outline keeps the white text readable on bright planes.
        _ruler_label->setPen(cosmetic_pen(QColor(0, 0, 0, 170), 0.8));
        QFont font = _ruler_label->font();
        font.setBold(true);
        // m11 is the horizontal view scale in screen pixels per scene unit; the floor keeps the
        // division below away from zero.
        const double scale = std::max(0.01, std::abs(transform().m11()));
        if (is_deep_zoom()) {
            // Scene units span many screen pixels at deep zooms: the label is sized and placed in
            // screen pixels instead.
            _ruler_label->setFlag(QGraphicsItem::ItemIgnoresTransformations, true);
            font.setPixelSize(static_cast<int>(RULER_LABEL_SCREEN_PX));
        } else {
            // The font is set in scene units so that the view's scale brings it back to about 14
            // screen pixels: at scale 0.25 it is 56, at scale 4 it is 3.5, rounded to 4. The lower
            // bound of 1 matters at high zoom, where the quotient would round to 0, a size Qt does
            // not accept.
            font.setPixelSize(std::max(1, static_cast<int>(std::lround(RULER_LABEL_SCREEN_PX / scale))));
        }
        _ruler_label->setFont(font);
        _ruler_label->setZValue(RULER_LABEL_Z);
        _scene->addItem(_ruler_label);
    }
    // A ruler of zero length, so the label has text and listeners get a record from the press on.
    _apply_ruler(p, p);
}

OrderedJson ImageViewer::_measurement_record(const QPointF& a, const QPointF& b) const {
    const double dx = std::abs(b.x() - a.x()) * _sx();
    const double dy = std::abs(b.y() - a.y()) * _sy();
    const double length = std::sqrt(dx * dx + dy * dy);
    OrderedJson record = OrderedJson::object();
    record["start"] = OrderedJson::array({a.x(), a.y()});
    record["end"] = OrderedJson::array({b.x(), b.y()});
    record["delta_x_px"] = dx;
    record["delta_y_px"] = dy;
    record["length_px"] = length;
    record["is_calibrated"] = false;
    record["formatted_length"] = QStringLiteral("%1 px").arg(length, 0, 'f', 1).toStdString();
    if (_calibration.is_object()) {
        const double px = number_or(_calibration, "pixel_size_x_um", 0.0).value_or(0.0);
        const double py = number_or(_calibration, "pixel_size_y_um", 0.0).value_or(0.0);
        // Both pixel sizes are needed. If either is missing, unreadable or zero, the record stays
        // in pixels and is_calibrated stays false.
        if (px != 0.0 && py != 0.0) {
            const double ux = dx * px;
            const double uy = dy * py;
            const double length_um = std::sqrt(ux * ux + uy * uy);
            record["delta_x_um"] = ux;
            record["delta_y_um"] = uy;
            record["length_um"] = length_um;
            record["is_calibrated"] = true;
            record["formatted_length"] = format_distance_um(length_um);
        }
    }
    return record;
}

void ImageViewer::_apply_ruler(const QPointF& a, const QPointF& b) {
    if (_ruler_line == nullptr || _ruler_label == nullptr) return;
    _ruler_line->setLine(QLineF(a, b));
    _measurement = _measurement_record(a, b);
    _ruler_label->setText(QString::fromStdString(_measurement["formatted_length"].get<std::string>()));
    const QPointF mid = (a + b) / 2.0;
    // With this flag the position is still a scene point, but the item's own transform counts in
    // screen pixels. The label therefore stays 8 pixels right of the middle of the line and 28
    // above it at any zoom; in the other branch the same offset is in scene units.
    if (_ruler_label->flags() & QGraphicsItem::ItemIgnoresTransformations) {
        _ruler_label->setPos(mid);
        _ruler_label->setTransform(QTransform::fromTranslate(8.0, -28.0));
    } else {
        _ruler_label->setPos(mid.x() + 8.0, mid.y() - 28.0);
    }
    emit measurement_changed(_measurement);
}

void ImageViewer::set_spatial_calibration(const OrderedJson& calibration) {
    // An empty map is stored as null, so the is_object() test in _measurement_record is enough to
    // tell whether a calibration is set.
    _calibration = calibration.is_object() && !calibration.empty() ? calibration : OrderedJson();
    // A ruler already on screen is measured again from its own end points, so its label and the
    // listeners switch units at once.
    if (_ruler_line != nullptr && _measurement.is_object()) {
        const QLineF line = _ruler_line->line();
        _apply_ruler(line.p1(), line.p2());
    }
}

void ImageViewer::_remove_ruler_items() {
    remove_item(_scene, _ruler_line);
    remove_item(_scene, _ruler_label);
}

// The null record tells listeners that there is no measurement; it is sent even if no ruler was
// drawn.
void ImageViewer::clear_measurement() {
    _ruler_start.reset();
    _measurement = OrderedJson();
    _remove_ruler_items();
    emit measurement_changed(OrderedJson());
}

// ---------------------------------------------------------------------------------------------
// Region selection

QGraphicsItem* ImageViewer::region_item() const { return _region_item; }

// Takes ownership of `item` and deletes the region item before it, so there is at most one. Null
// just removes the old one. A region drawn while overlays are hidden starts out hidden too.
void ImageViewer::_set_region_item(QAbstractGraphicsShapeItem* item) {
    remove_item(_scene, _region_item);
    _region_item = item;
    if (item == nullptr) return;
    item->setVisible(_overlays_visible);
    _scene->addItem(item);
}

void ImageViewer::_update_region(const QPointF& p) {
    if (_pixmap_item == nullptr || !_region_start.has_value()) return;
    const bool polygon = _region_shape == QLatin1String("polygon");
    QRectF rect;
    // A polygon's rectangle is the bounding box of the whole path and the current point, not the
    // span from start to pointer: a path that loops back to its start still has an area.
    if (polygon && !_drag_points.empty()) {
        double left = p.x(), right = p.x(), top = p.y(), bottom = p.y();
        for (const QPointF& q : _drag_points) {
            left = std::min(left, q.x());
            right = std::max(right, q.x());
            top = std::min(top, q.y());
            bottom = std::max(bottom, q.y());
        }
        rect = QRectF(QPointF(left, top), QPointF(right, bottom));
    } else {
        // normalized() lets the drag go in any direction: from (50, 40) to (20, 10) gives a
        // rectangle at (20, 10), 30 by 30.
        rect = QRectF(*_region_start, p).normalized();
    }
    rect = rect.intersected(_pixmap_item->sceneBoundingRect());
    // The previous selection, if any, stays whole: its points too, not only its rectangle.
    if (rect.isEmpty()) return;

    // From here the new region replaces the old one as a whole: rectangle, points, record and item
    // change together. The stored record of a restored selection has to go, or
    // selected_region_info would keep returning it in place of what was drawn.
    _selected_rect = rect;
    _polygon_points = _drag_points;
    _region_override = OrderedJson();
    QAbstractGraphicsShapeItem* item = nullptr;
    if (_region_shape == QLatin1String("ellipse")) {
        item = new QGraphicsEllipseItem(rect);
    } else if (polygon) {
        // Without a gathered path the outline falls back to the line from the start to the current
        // point.
        const QPolygonF outline = _polygon_points.empty()
                                      ? QPolygonF(QList<QPointF>{*_region_start, p})
                                      : QPolygonF(QList<QPointF>(_polygon_points.begin(), _polygon_points.end()));
        item = new QGraphicsPolygonItem(outline);
    } else {
        item = new QGraphicsRectItem(rect);
    }
    apply_style(item, REGION_DRAWN);
    _set_region_item(item);
}

// The one source for the region's record; the payload, the crop and the drag's signal build on it.
// Null means there is no selection, no plane or no picture.
OrderedJson ImageViewer::selected_region_info() const {
    if (!_selected_rect.has_value() || !_current_plane.valid() || _pixmap_item == nullptr) return OrderedJson();
    // A restored selection is returned just as it was stored, not computed again from scene units,
    // so its numbers and any further keys come back unchanged.
    if (_region_override.is_object()) return _region_override;
    OrderedJson info = _view_info(*_selected_rect, "selected_region");
    info["shape"] = _region_shape.toStdString();
    if (_region_shape == QLatin1String("polygon") && !_polygon_points.empty()) {
        OrderedJson points = OrderedJson::array();
        const std::size_t n = std::min(_polygon_points.size(), MAX_POLYGON_POINTS);
        for (std::size_t i = 0; i < n; ++i) {
            // Points are kept in scene units and leave in source pixels; stored_points makes the
            // opposite step when a region is read back.
            points.push_back({{"x_px", _polygon_points[i].x() * _sx()}, {"y_px", _polygon_points[i].y() * _sy()}});
        }
        info["points"] = std::move(points);
    }
    return info;
}

// Describes a note at the centre of the region: crop_x 100 and crop_width 50 give x_px 125. It
// uses the record's crop values rather than _selected_rect, so drawn and restored regions take the
// same path. Returns null without a selection.
OrderedJson ImageViewer::selected_region_annotation_payload() const {
    const OrderedJson region = selected_region_info();
    if (!region.is_object()) return OrderedJson();
    auto value = [&](const char* key) { return number_or(region, key, 0.0).value_or(0.0); };
    const double cx = value("crop_x") + value("crop_width") / 2.0;
    const double cy = value("crop_y") + value("crop_height") / 2.0;
    OrderedJson payload = OrderedJson::object();
    payload["scene_x"] = cx / _sx();
    payload["scene_y"] = cy / _sy();
    payload["x_px"] = cx;
    payload["y_px"] = cy;
    payload["selected_region"] = region;
    return payload;
}

// Cuts the bounding rectangle also for an ellipse or a polygon; the shape and its points travel in
// the record beside it. With nothing to cut, the pair is no array and an empty map, not null.
std::pair<std::optional<NdArray>, OrderedJson> ImageViewer::get_selected_region_crop() const {
    const OrderedJson region = selected_region_info();
    if (!region.is_object()) return {std::nullopt, OrderedJson::object()};
    const int64_t w = source_width();
    const int64_t h = source_height();
    auto value = [&](const char* key) {
        // Crop values may be fractional; they are rounded to the nearest whole pixel, so 10.6
        // becomes 11.
        return static_cast<int64_t>(std::llround(number_or(region, key, 0.0).value_or(0.0)));
    };
    // A restored region comes from stored data; keep it inside the plane.
    const int64_t x1 = std::clamp<int64_t>(value("crop_x"), 0, w);
    const int64_t y1 = std::clamp<int64_t>(value("crop_y"), 0, h);
    // The end is clamped between the start and the plane's edge. In a plane 1000 wide, crop_x 900
    // with crop_width 200 ends at 1000 and yields 100 columns. A negative width ends at the start,
    // and the check below turns that into no crop.
    const int64_t x2 = std::clamp<int64_t>(x1 + value("crop_width"), x1, w);
    const int64_t y2 = std::clamp<int64_t>(y1 + value("crop_height"), y1, h);
    if (x2 <= x1 || y2 <= y1) return {std::nullopt, OrderedJson::object()};
    return {_crop_source(x1, y1, x2, y2), region};
}

void ImageViewer::clear_region_selection() {
    _region_start.reset();
    _selected_rect.reset();
    _polygon_points.clear();
    _drag_points.clear();
    _region_override = OrderedJson();
    remove_item(_scene, _region_item);
    // Cleared before the redraw, so the outline of the selection that was active is drawn again.
    // Region mode itself stays as it was.
    _active_saved_id.clear();
    _redraw_saved_outlines();
    emit selection_changed(OrderedJson());
}

// ---------------------------------------------------------------------------------------------
// Saved selections

QAbstractGraphicsShapeItem* ImageViewer::_shape_item_from_region(const OrderedJson& region) const {
    // Builds an item without style or scene; the caller owns it until it is added. Null means
    // there is nothing to draw: fewer than three readable points for a polygon, an empty rectangle
    // for the rest.
    const QString shape = shape_of(region);
    if (shape == QLatin1String("polygon")) {
        const std::vector<QPointF> points = stored_points(region, _sx(), _sy());
        if (points.size() < 3) return nullptr;
        return new QGraphicsPolygonItem(QPolygonF(QList<QPointF>(points.begin(), points.end())));
    }
    const QRectF rect = stored_rect(region, _sx(), _sy());
    if (rect.isEmpty()) return nullptr;
    if (shape == QLatin1String("ellipse")) return new QGraphicsEllipseItem(rect);
    return new QGraphicsRectItem(rect);
}

void ImageViewer::_remove_saved_outline_items() { remove_items(_scene, _saved_outline_items); }

void ImageViewer::_redraw_saved_outlines() {
    _remove_saved_outline_items();
    int number = 0;
    for (const OrderedJson& selection : _saved_selections) {
        // Counted before any entry is skipped, so "Saved selection 3" is the third in the list
        // even when the second cannot be drawn.
        ++number;
        // The active selection is already on screen as the region item; a second outline would lie
        // under it.
        if (!_active_saved_id.isEmpty() && identity(selection) == _active_saved_id) continue;
        const OrderedJson* region = map_entry(selection, "region");
        if (region == nullptr) continue;
        QAbstractGraphicsShapeItem* item = _shape_item_from_region(*region);
        if (item == nullptr) continue;
        const QColor colour = colour_or(selection, "color", DEFAULT_SAVED_COLOR);
        apply_style(item, {colour, SAVED_OUTLINE_WIDTH, SAVED_OUTLINE_ALPHA, SAVED_OUTLINE_Z});
        const QString label = text_of(selection, "label");
        item->setToolTip(label.isEmpty() ? QStringLiteral("Saved selection %1").arg(number) : label);
        item->setVisible(_overlays_visible);
        _scene->addItem(item);
        _saved_outline_items.push_back(item);
    }
}

// Entries that are not maps are dropped. The active id is kept, so after a refresh of the list the
// selection in use still goes without a second outline.
void ImageViewer::set_saved_selections(const std::vector<OrderedJson>& selections, const QString& selected_id) {
    _remove_saved_outline_items();
    _saved_selections.clear();
    for (const OrderedJson& entry : selections) {
        if (entry.is_object()) _saved_selections.push_back(entry);
    }
    _redraw_saved_outlines();
    // An id that cannot be activated is passed over, and the current region stays as it is.
    if (!selected_id.trimmed().isEmpty()) activate_saved_selection(selected_id);
}

// Affects the outlines and the list only; a region restored from the list stays selected until
// clear_region_selection or a new drawing.
void ImageViewer::clear_saved_selections() {
    _remove_saved_outline_items();
    _saved_selections.clear();
    _active_saved_id.clear();
}

// Everything that can fail is checked before the first member changes, so a false result leaves
// the current selection, mode and outlines untouched. If two entries share an id, the first one
// counts.
bool ImageViewer::activate_saved_selection(const QString& selection_id) {
    const QString id = selection_id.trimmed();
    const OrderedJson* found = nullptr;
    for (const OrderedJson& selection : _saved_selections) {
        if (identity(selection) == id) {
            found = &selection;
            break;
        }
    }
    if (found == nullptr) return false;
    const OrderedJson* region = map_entry(*found, "region");
    if (region == nullptr || _pixmap_item == nullptr || !_current_plane.valid()) return false;
    const QRectF rect = stored_rect(*region, _sx(), _sy());
    const QString shape = shape_of(*region);
    // The crop rectangle is required for polygons as well, since it becomes _selected_rect; a
    // polygon with points but no crop values is refused.
    if (rect.isEmpty() || (shape != QLatin1String("ellipse") && shape != QLatin1String("polygon") &&
                           shape != QLatin1String("rectangle"))) {
        return false;
    }
    QAbstractGraphicsShapeItem* item = _shape_item_from_region(*region);
    // Reached with a valid rectangle, this catches the polygon with fewer than three readable
    // points.
    if (item == nullptr) return false;

    const OrderedJson stored = *region;  // the list may change under the signal below
    apply_style(item, REGION_RESTORED);
    _set_region_item(item);
    _region_shape = shape;
    _selected_rect = rect;
    _polygon_points = stored_points(stored, _sx(), _sy());
    _drag_points.clear();
    // Set after _set_region_item and together with the id: selected_region_info then answers with
    // this record, and the redraw below leaves out the matching outline.
    _region_override = stored;
    _active_saved_id = id;
    // Region drawing is switched off, so the next left press pans or picks a marker and does not
    // start a drag that would replace what was just restored.
    _region_enabled = false;
    _region_start.reset();
    _apply_cursor_rule();
    _redraw_saved_outlines();
    emit selection_changed(stored);
    return true;
}

// Covers regions and outlines; markers and the ruler stay visible. The flag is kept because items
// are rebuilt often, and each new one takes its visibility from it.
void ImageViewer::set_selection_overlays_visible(bool visible) {
    _overlays_visible = visible;
    if (_region_item != nullptr) _region_item->setVisible(visible);
    for (QGraphicsItem* item : _annotation_region_items) item->setVisible(visible);
    for (QGraphicsItem* item : _saved_outline_items) item->setVisible(visible);
}

// Tells whether such items exist, also while they are hidden.
bool ImageViewer::has_selection_overlays() const {
    return _region_item != nullptr || !_saved_outline_items.empty() || !_annotation_region_items.empty();
}

// ---------------------------------------------------------------------------------------------
// Annotation markers

void ImageViewer::_remove_annotation_items() {
    remove_items(_scene, _marker_items);
    remove_items(_scene, _annotation_region_items);
}

// Builds all markers and their regions anew from _annotations; a change of selection goes through
// here too, because size, colour and z depend on it. Item pointers taken before the call are
// dangling afterwards.
void ImageViewer::_redraw_annotations() {
    _remove_annotation_items();
    const double sx = _sx();
    const double sy = _sy();
    for (std::size_t index = 0; index < _annotations.size(); ++index) {
        const OrderedJson& annotation = _annotations[index];
        if (!annotation.is_object()) continue;
        const auto x_px = number_or(annotation, "x_px", 0.0);
        const auto y_px = number_or(annotation, "y_px", 0.0);
        if (!x_px.has_value() || !y_px.has_value()) continue;
        const QPointF pos(*x_px / sx, *y_px / sy);
        const QString id = identity(annotation);
        // The check for an empty id matters: with nothing selected, the selected id is empty too,
        // and annotations without an id would otherwise all show as selected.
        const bool selected = !id.isEmpty() && id == _selected_annotation_id;

        QString tooltip = text_of(annotation, "note_text");
        if (tooltip.isEmpty()) tooltip = text_of(annotation, "label");
        if (tooltip.isEmpty()) tooltip = QStringLiteral("Annotation");

        // The region the note was made from, under its marker.
        const OrderedJson* metadata = map_entry(annotation, "metadata");
        const OrderedJson* region = metadata != nullptr ? map_entry(*metadata, "selected_region") : nullptr;
        if (region != nullptr) {
            const QString shape = shape_of(*region);
            QAbstractGraphicsShapeItem* item = nullptr;
            // A polygon with fewer than two list entries is drawn as its crop rectangle. One with
            // enough entries but fewer than two readable ones gets no region, only the marker.
            if (shape == QLatin1String("polygon") && list_size(*region, "points") >= 2) {
                const std::vector<QPointF> points = stored_points(*region, sx, sy);
                if (points.size() >= 2) item = new QGraphicsPolygonItem(QPolygonF(QList<QPointF>(points.begin(), points.end())));
            } else {
                const QRectF rect = stored_rect(*region, sx, sy);
                if (!rect.isEmpty()) {
                    // The cast gives both arms of the conditional a common type; two different
                    // item pointers would not compile.
                    item = shape == QLatin1String("ellipse") ? static_cast<QAbstractGraphicsShapeItem*>(new QGraphicsEllipseItem(rect))
                                                             : new QGraphicsRectItem(rect);
                }
            }
            if (item != nullptr) {
                apply_style(item, selected ? ANNOTATION_REGION_SELECTED : ANNOTATION_REGION);
                item->setToolTip(tooltip);
                item->setVisible(_overlays_visible);
                _scene->addItem(item);
                _annotation_region_items.push_back(item);
            }
        }

        const double radius = selected ? 10.0 : 7.0;
        // The circle is centred on the item's origin, so pos() is the annotated point itself,
        // which _marker_hit measures from and select_annotation centres on.
        auto* marker = new QGraphicsEllipseItem(-radius, -radius, 2 * radius, 2 * radius);
        marker->setPos(pos);
        marker->setPen(selected ? cosmetic_pen(QColor(250, 204, 21), 2.4) : cosmetic_pen(Qt::white, 1.5));
        marker->setBrush(colour_or(annotation, "color", DEFAULT_MARKER_COLOR));
        marker->setZValue(selected ? 30 : 20);
        // Same size on screen at every zoom.
        marker->setFlag(QGraphicsItem::ItemIgnoresTransformations, true);
        marker->setCursor(Qt::PointingHandCursor);
        marker->setToolTip(tooltip);
        // The index into _annotations travels with the marker because skipped annotations make the
        // two lists differ: if the first annotation has no usable position, the first marker
        // carries index 1.
        marker->setData(0, static_cast<qulonglong>(index));

        int number = 0;
        if (auto it = annotation.find("marker_number"); it != annotation.end()) {
            if (it->is_number()) {
                const double v = it->get<double>();  // from the service: range-checked before the cast
                // Converting a double that does not fit into an int is undefined, hence the range
                // check. 3.7 shows as 3; NaN and values beyond a million show as 0, as does text
                // that is not a whole number.
                number = std::isfinite(v) && std::abs(v) <= 1e6 ? static_cast<int>(v) : 0;
            }
            else if (it->is_string()) number = QString::fromStdString(it->get<std::string>()).trimmed().toInt();
        }
        // A child of the marker: it moves with it, keeps its screen size with it and is deleted
        // with it, so only the marker goes into the scene and the list.
        auto* label = new QGraphicsSimpleTextItem(QString::number(number), marker);
        label->setBrush(Qt::white);
        QFont font = label->font();
        font.setBold(true);
        font.setPixelSize(selected ? 11 : 9);
        label->setFont(font);
        const QRectF text = label->boundingRect();
        // Centres the number on the marker: text 10 by 12 is moved to (-5, -6). The bounding box
        // has to be read after the font is set.
        label->setPos(-text.width() / 2.0, -text.height() / 2.0);
        label->setZValue(1);
        label->setCursor(Qt::PointingHandCursor);
        label->setToolTip(tooltip);

        _scene->addItem(marker);
        _marker_items.push_back(marker);
    }
}

void ImageViewer::set_annotations(const std::vector<OrderedJson>& annotations, const QString& selected_id) {
    _remove_annotation_items();
    _annotations = annotations;
    const QString wanted = selected_id.trimmed();
    _selected_annotation_id.clear();
    // The selection is kept only if the new list contains it; otherwise nothing is selected. No
    // signal is sent.
    if (!wanted.isEmpty()) {
        for (const OrderedJson& annotation : _annotations) {
            if (identity(annotation) == wanted) {
                _selected_annotation_id = wanted;
                break;
            }
        }
    }
    _redraw_annotations();
}

void ImageViewer::clear_annotations() {
    _annotations.clear();
    _selected_annotation_id.clear();
    _remove_annotation_items();
}

// An unknown or blank id leaves the selection as it is. Unlike a click on the marker, this does
// not emit annotation_selected.
void ImageViewer::select_annotation(const QString& annotation_id, bool center) {
    const QString id = annotation_id.trimmed();
    if (id.isEmpty()) return;
    for (std::size_t index = 0; index < _annotations.size(); ++index) {
        if (identity(_annotations[index]) != id) continue;
        _selected_annotation_id = id;
        _redraw_annotations();
        if (center) {
            // Runs after the redraw, which replaced the markers. The match goes by the stored
            // index, not by place in the list; an annotation without a marker is selected but not
            // centred on.
            for (QGraphicsItem* marker : _marker_items) {
                if (marker->data(0).toULongLong() == index) centerOn(marker->pos());
            }
        }
        return;
    }
}

// Returns an index into _annotations, not into _marker_items, or -1 for no hit. A pointer outside
// the picture hits nothing, even close to a marker at the edge.
int ImageViewer::_marker_hit(const QPointF& viewport_pos) const {
    if (_annotations.empty() || _pixmap_item == nullptr || _marker_items.empty()) return -1;
    const QPointF p = mapToScene(viewport_pos.toPoint());
    if (!_pixmap_item->sceneBoundingRect().contains(p)) return -1;
    // The reach is 14 screen pixels turned into scene units, with a floor. Outside deep zoom,
    // scale 0.5 gives 28 scene units; scale 4 gives 3.5, so the floor of 8 applies.
    const double s = std::max(0.01, std::abs(transform().m11()));
    // In deep zoom a scene unit spans many source pixels: the floor is 8 source pixels there.
    const double reach = std::max(8.0 / _zoom_unit(), 14.0 / s);
    int best = -1;
    double best_distance = 0.0;
    for (QGraphicsItem* marker : _marker_items) {
        const double distance = std::hypot(marker->pos().x() - p.x(), marker->pos().y() - p.y());
        if (distance > reach) continue;
        // Among equal distances the later marker wins.
        if (best < 0 || distance <= best_distance) {
            best = static_cast<int>(marker->data(0).toULongLong());
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace lumenfield
