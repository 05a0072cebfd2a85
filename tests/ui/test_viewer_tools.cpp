// The viewer's tools driven with real mouse events on a known plane: ruler, region selection,
// saved outlines, markers, the mode rules, and the main window's ruler handlers.
#include <QAction>
#include <QApplication>
#include <QGraphicsEllipseItem>
#include <QGraphicsLineItem>
#include <QGraphicsPolygonItem>
#include <QGraphicsRectItem>
#include <QGraphicsSimpleTextItem>
#include <QMouseEvent>
#include <QPushButton>
#include <QStatusBar>
#include <QWheelEvent>
#include <cmath>
#include <deque>

#include "core/spatial_calibration.h"
#include "ui/image_viewer.h"
#include "ui/folder_browser.h"
#include "ui/main_window.h"
#include "ui/navigation_bar.h"
#include "ui/metadata_panel.h"
#include "ui_test_support.h"

namespace lumenfield {

// Sends mouse events to an ImageViewer's viewport and compares what the viewer then reports as
// JSON, as signals and as graphics items in its scene. The viewer tests share a fixture whose
// show() must come first, since it fixes the transform that at() uses to turn scene positions into
// viewport points. Recorders collect signal values from the moment they are built, so where one is
// created decides what it counts. The last test repeats a ruler drag in a whole main window, whose
// buttons, action and panel it reaches through the access class.
class MainWindowTestAccess {
public:
    explicit MainWindowTestAccess(MainWindow& w) : w(w) {}
    QPushButton* measure_button() { return w._nav_bar->measure_button(); }
    QAction* measure_action() { return w._measure_action; }
    QPushButton* clear_button() { return w._nav_bar->clear_measure_button(); }
    MetadataPanel* metadata() { return w._metadata_panel; }
    MainWindow& w;
};

namespace {

// Records what a viewer signal carried, for as long as it lives.
template <typename Value>
class Recorder {
public:
    // Works for signals with a single argument. The connection captures this object's address, and
    // the QObject member keeps the recorder from being copied, which would leave that address
    // pointing at the wrong one.
    template <typename Signal>
    Recorder(ImageViewer* viewer, Signal signal) {
        QObject::connect(viewer, signal, &_context, [this](const Value& value) { _values.push_back(value); });
    }
    int count() const { return static_cast<int>(_values.size()); }
    // Needs at least one recorded value; on an empty recorder this is undefined behaviour, so
    // tests check the count first where a signal might not have come.
    const Value& last() const { return _values.back(); }

private:
    QObject _context;  // disconnects when the recorder goes
    std::deque<Value> _values;  // not vector: vector<bool> hands out proxies
};
using JsonSignal = Recorder<OrderedJson>;

// Counts along the rows modulo 251. Since 251 does not divide the widths used here, neighbouring
// rows differ too, and a crop taken from the wrong place or with swapped axes shows other values.
NdArray gradient_plane(int64_t height, int64_t width) {
    NdArray plane = NdArray::zeros(DType::u8, {height, width});
    for (int64_t i = 0; i < plane.size(); ++i) plane.ptr<uint8_t>()[i] = static_cast<uint8_t>(i % 251);
    return plane;
}

// Builds the point list in the form the viewer stores, an array of objects with x_px and y_px.
OrderedJson pts(std::initializer_list<std::pair<double, double>> points) {
    OrderedJson list = OrderedJson::array();
    for (const auto& [x, y] : points) list.push_back({{"x_px", x}, {"y_px", y}});
    return list;
}

// A viewer of fixed size showing a plane at a 1:1 transform, so scene and viewport positions map
// exactly and the display scale is the only factor between scene and source pixels.
class ViewerToolsTest : public ::testing::Test {
protected:
    // The order matters: the transform is reset last, so any scaling applied while the image was
    // set does not remain. Aligning to the top left keeps centring from adding half pixels to the
    // positions.
    void show(int64_t height, int64_t width) {
        viewer.resize(500, 400);
        viewer.setAlignment(Qt::AlignLeft | Qt::AlignTop);  // whole-pixel scene origin
        viewer.show();
        viewer.set_image(gradient_plane(height, width));
        viewer.resetTransform();
    }

    // Gives whole viewport pixels for the current transform, so call it again after zooming
    // instead of keeping old points.
    QPoint at(double scene_x, double scene_y) { return viewer.mapFromScene(QPointF(scene_x, scene_y)); }

    // The last argument is the set of buttons held after the event. A move therefore has no button
    // of its own but still holds the left one, and a release holds none. sendEvent() returns after
    // the viewer has handled the event, so results can be read at once.
    void send(QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(pos), viewer.viewport()->mapToGlobal(QPointF(pos)), button, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(viewer.viewport(), &event);
    }
    void press(QPoint pos) { send(QEvent::MouseButtonPress, pos, Qt::LeftButton, Qt::LeftButton); }
    void move(QPoint pos) { send(QEvent::MouseMove, pos, Qt::NoButton, Qt::LeftButton); }
    void release(QPoint pos) { send(QEvent::MouseButtonRelease, pos, Qt::LeftButton, Qt::NoButton); }
    // One move is enough for a drag. With equal points it serves as a click, although a move event
    // is still sent.
    void drag(QPoint from, QPoint to) {
        press(from);
        move(to);
        release(to);
    }

    ImageViewer viewer;
};

TEST_F(ViewerToolsTest, RulerOnACalibratedAnisotropicPlane) {
    show(100, 200);
    // Pixels four times as tall as wide, so a length computed with one size for both axes comes
    // out wrong.
    viewer.set_spatial_calibration({{"pixel_size_x_um", 0.5}, {"pixel_size_y_um", 2.0}, {"source", "test"}});
    viewer.set_measurement_enabled(true);
    JsonSignal changed(&viewer, &ImageViewer::measurement_changed);
    drag(at(10, 10), at(40, 50));

    const OrderedJson m = viewer.current_measurement();
    ASSERT_TRUE(m.is_object());
    EXPECT_DOUBLE_EQ(m["delta_x_px"].get<double>(), 30.0);
    EXPECT_DOUBLE_EQ(m["delta_y_px"].get<double>(), 40.0);
    EXPECT_DOUBLE_EQ(m["length_px"].get<double>(), 50.0);
    EXPECT_TRUE(m["is_calibrated"].get<bool>());
    // Each axis is scaled before the two are combined: 30 * 0.5 = 15 and 40 * 2.0 = 80 give about
    // 81.39 um. Scaling the 50 px length afterwards would give 25 or 100.
    const double length_um = std::hypot(30.0 * 0.5, 40.0 * 2.0);
    EXPECT_DOUBLE_EQ(m["length_um"].get<double>(), length_um);
    EXPECT_EQ(m["formatted_length"], format_distance_um(length_um));
    EXPECT_EQ(viewer.ruler_label()->text().toStdString(), format_distance_um(length_um));
    EXPECT_GE(changed.count(), 2);  // the press and every step after it

    // A new calibration re-announces the shown ruler; none gives pixels.
    viewer.set_spatial_calibration({{"pixel_size_x_um", 1.0}, {"pixel_size_y_um", 1.0}});
    EXPECT_DOUBLE_EQ(viewer.current_measurement()["length_um"].get<double>(), 50.0);
    viewer.set_spatial_calibration(OrderedJson());
    EXPECT_EQ(viewer.current_measurement()["formatted_length"], "50.0 px");
    EXPECT_FALSE(viewer.current_measurement().contains("length_um"));

    // Turning the mode off keeps the ruler; clearing removes it and announces null.
    viewer.set_measurement_enabled(false);
    EXPECT_NE(viewer.ruler_line(), nullptr);
    viewer.clear_measurement();
    EXPECT_EQ(viewer.ruler_line(), nullptr);
    // The recorder was made before the drag, so the last value it holds is the one sent by the
    // clearing.
    EXPECT_TRUE(changed.last().is_null());
}

TEST_F(ViewerToolsTest, RulerFromAPointToItself) {
    show(100, 200);
    viewer.set_measurement_enabled(true);
    drag(at(20, 20), at(20, 20));
    // Without a calibration a ruler of no length is still shown as a number.
    EXPECT_EQ(viewer.current_measurement()["formatted_length"], "0.0 px");
    viewer.set_spatial_calibration({{"pixel_size_x_um", 0.5}, {"pixel_size_y_um", 0.5}});
    // The same ruler becomes "N/A" once calibrated: a distance of 0 um has no formatted value. The
    // drag is not repeated, since the new calibration updates the existing ruler.
    EXPECT_EQ(viewer.current_measurement()["formatted_length"], "N/A");
}

TEST_F(ViewerToolsTest, OnADownsampledPlaneLengthsAndRegionsAreInSourcePixels) {
    show(40, 20000);  // wider than any display size: shown reduced
    // The number of source pixels that one scene pixel stands for; the test requires it to be
    // above 1, or nothing below would exercise the conversion.
    const double sx = viewer.display_scale_x();
    ASSERT_GT(sx, 1.0);
    viewer.set_measurement_enabled(true);
    drag(at(10, 5), at(110, 5));
    // The 100 scene pixels of the drag are reported as 100 * sx source pixels.
    EXPECT_NEAR(viewer.current_measurement()["delta_x_px"].get<double>(), 100.0 * sx, 1e-9);

    viewer.set_region_selection_enabled(true);
    drag(at(10, 0), at(110, 10));
    const OrderedJson region = viewer.selected_region_info();
    // The start is rounded down and the end up, so source pixels touched only in part belong to
    // the region. With sx = 1.25, for example, 10 to 110 becomes 12.5 to 137.5, which gives crop_x
    // 12 and a width of 138 - 12 = 126.
    EXPECT_EQ(region["crop_x"], static_cast<int64_t>(std::floor(10 * sx)));
    EXPECT_EQ(region["crop_width"], static_cast<int64_t>(std::ceil(110 * sx)) - static_cast<int64_t>(std::floor(10 * sx)));
    // The size of the full plane, not of the reduced one on screen.
    EXPECT_EQ(region["source_width"], 20000);
    // The annotation payload from a region comes back to the region's centre in scene units.
    const OrderedJson payload = viewer.selected_region_annotation_payload();
    // The payload carries the position in both units, so the two must differ by exactly the
    // display scale.
    EXPECT_NEAR(payload["scene_x"].get<double>() * sx, payload["x_px"].get<double>(), 1e-9);
    EXPECT_EQ(payload["selected_region"], region);
}

TEST_F(ViewerToolsTest, DragsPastThePlaneEdgeAreClamped) {
    show(100, 200);
    viewer.set_region_selection_enabled(true);
    JsonSignal selection(&viewer, &ImageViewer::selection_changed);
    drag(at(150, 60), at(400, 300));  // far outside, bottom right
    const OrderedJson region = viewer.selected_region_info();
    EXPECT_EQ(region["scope"], "selected_region");
    EXPECT_EQ(region["shape"], "rectangle");
    EXPECT_EQ(region["crop_x"], 150);
    EXPECT_EQ(region["crop_y"], 60);
    // The plane is 200 wide and 100 high, so the drag stops at its edge: 200 - 150 = 50 and 100 -
    // 60 = 40.
    EXPECT_EQ(region["crop_width"], 50);
    EXPECT_EQ(region["crop_height"], 40);
    // The selection is announced once for the whole drag, unlike the ruler, which also reports its
    // intermediate steps.
    ASSERT_EQ(selection.count(), 1);
    EXPECT_EQ(selection.last(), region);

    viewer.set_measurement_enabled(true);
    drag(at(100, 50), at(-50, -80));
    // The end is clamped to the corner (0, 0). The deltas are positive although the drag runs up
    // and to the left, so they are distances without a direction.
    EXPECT_DOUBLE_EQ(viewer.current_measurement()["delta_x_px"].get<double>(), 100.0);
    EXPECT_DOUBLE_EQ(viewer.current_measurement()["delta_y_px"].get<double>(), 50.0);
}

TEST_F(ViewerToolsTest, FreehandPolygonKeepsItsFirst300PointsAndItsWholeBoundingBox) {
    show(100, 200);
    viewer.set_region_selection_enabled(true, "polygon");
    press(at(10, 10));
    // Successive positions differ, as x advances by one and jumps back after 150 steps, so points
    // cannot be lost as repeats. The y value rises by one every ten moves and reaches 60.
    for (int i = 1; i <= 500; ++i) move(at(10 + (i % 150), 10 + i / 10));
    release(at(160, 60));
    const OrderedJson region = viewer.selected_region_info();
    EXPECT_EQ(region["shape"], "polygon");
    // The press and the first 299 moves fill the list. Their y goes no further than 10 + 29 = 39,
    // so the height of 50 below can only come from points that were not kept.
    ASSERT_EQ(region["points"].size(), 300u);
    EXPECT_EQ(region["points"][0], OrderedJson({{"x_px", 10.0}, {"y_px", 10.0}}));
    EXPECT_EQ(region["crop_x"], 10);
    EXPECT_EQ(region["crop_y"], 10);
    EXPECT_EQ(region["crop_width"], 150);  // x up to 159 from the moves, 160 at release
    EXPECT_EQ(region["crop_height"], 50);
    // The item drawn is a real polygon, not the bounding rectangle used for the crop.
    EXPECT_NE(dynamic_cast<QGraphicsPolygonItem*>(viewer.region_item()), nullptr);

    // A polygon click that never moves keeps the previous selection and announces it again.
    JsonSignal selection(&viewer, &ImageViewer::selection_changed);
    drag(at(50, 50), at(50, 50));
    EXPECT_EQ(viewer.selected_region_info(), region);
    ASSERT_EQ(selection.count(), 1);
    EXPECT_EQ(selection.last(), region);
}

TEST_F(ViewerToolsTest, EllipseCropIsItsBoundingBox) {
    show(100, 200);
    viewer.set_region_selection_enabled(true, "ellipse");
    drag(at(20, 30), at(60, 50));
    EXPECT_NE(dynamic_cast<QGraphicsEllipseItem*>(viewer.region_item()), nullptr);
    const auto [crop, info] = viewer.get_selected_region_crop();
    ASSERT_TRUE(crop.has_value());
    // The shape is rows first: y from 30 to 50 gives 20 rows, x from 20 to 60 gives 40 columns.
    EXPECT_EQ(crop->shape(), (Shape{20, 40}));
    EXPECT_EQ(info["shape"], "ellipse");
    // Not masked: the corner pixel is the plane's own.
    EXPECT_EQ(crop->at<uint8_t>({0, 0}), viewer.current_plane().at<uint8_t>({30, 20}));

    // Hiding the overlays keeps the selection and its crop.
    viewer.set_selection_overlays_visible(false);
    EXPECT_FALSE(viewer.region_item()->isVisible());
    EXPECT_EQ(viewer.selected_region_info(), info);
    EXPECT_TRUE(viewer.get_selected_region_crop().first.has_value());
}

TEST_F(ViewerToolsTest, ModesExcludeEachOtherAndKeepWhatTheyDrew) {
    show(100, 200);
    // Created before the first mode change, so last() below has a value to return.
    Recorder<bool> mode(&viewer, &ImageViewer::measurement_mode_changed);
    viewer.set_measurement_enabled(true);
    EXPECT_EQ(viewer.viewport()->cursor().shape(), Qt::CrossCursor);
    drag(at(10, 10), at(50, 10));
    viewer.set_region_selection_enabled(true, "hexagon");  // unknown shapes fall back to rectangles
    // Only one mode can be on: switching on region selection switches measurement off and
    // announces it.
    EXPECT_FALSE(viewer.is_measurement_enabled());
    EXPECT_EQ(viewer.region_shape(), "rectangle");
    EXPECT_EQ(mode.last(), false);
    EXPECT_NE(viewer.ruler_line(), nullptr);  // the ruler stays
    drag(at(20, 20), at(80, 60));
    viewer.set_annotation_enabled(true);
    EXPECT_FALSE(viewer.is_region_selection_enabled());
    EXPECT_TRUE(viewer.selected_region_info().is_object());  // the selection stays
    viewer.set_annotation_enabled(false);
    EXPECT_EQ(viewer.viewport()->cursor().shape(), Qt::ArrowCursor);

    // A new plane removes every overlay and announces the ruler and selection as null; modes survive.
    viewer.set_measurement_enabled(true);
    viewer.set_annotations({{{"id", "a"}, {"x_px", 5}, {"y_px", 5}}});
    // Both recorders are created after the ruler and the region were drawn, so the single values
    // counted below come from the new plane alone.
    JsonSignal measurement(&viewer, &ImageViewer::measurement_changed);
    JsonSignal selection(&viewer, &ImageViewer::selection_changed);
    viewer.set_image(gradient_plane(50, 60));
    EXPECT_EQ(viewer.ruler_line(), nullptr);
    EXPECT_EQ(viewer.region_item(), nullptr);
    EXPECT_EQ(viewer.marker_count(), 0);
    EXPECT_TRUE(viewer.selected_region_info().is_null());
    ASSERT_EQ(measurement.count(), 1);
    ASSERT_EQ(selection.count(), 1);
    EXPECT_TRUE(viewer.is_measurement_enabled());
}

TEST_F(ViewerToolsTest, SavedSelectionsOutlineActivateAndRelease) {
    show(100, 200);
    // The capital in "Ellipse" and the key "custom" are deliberate: the shape must be recognised
    // whatever its case, and unknown keys must survive being stored and activated.
    const OrderedJson stored_rect = {{"scope", "selected_region"}, {"crop_x", 20}, {"crop_y", 10},
                                     {"crop_width", 30}, {"crop_height", 40}, {"shape", "Ellipse"},
                                     {"source_width", 200}, {"source_height", 100}, {"custom", "kept"}};
    const OrderedJson stored_polygon = {{"crop_x", 100}, {"crop_y", 10}, {"crop_width", 20}, {"crop_height", 20},
                                        {"shape", "polygon"}, {"points", pts({{100, 10}, {120, 10}, {110, 30}})}};
    const OrderedJson two_points = {{"crop_x", 5}, {"crop_y", 5}, {"crop_width", 5}, {"crop_height", 5},
                                    {"shape", "polygon"}, {"points", pts({{5, 5}, {10, 10}})}};
    // The entries cover an id with spaces around it, an unusable colour, a polygon with too few
    // points, a region of the wrong type and an entry that is not an object. The broken ones are
    // skipped without affecting the others.
    const std::vector<OrderedJson> saved = {
        {{"id", " s1 "}, {"label", "Tumour edge"}, {"color", "#ff0000"}, {"region", stored_rect}},
        {{"id", "s2"}, {"color", "not a colour"}, {"region", stored_polygon}},
        {{"id", "s3"}, {"region", two_points}},
        {{"id", "s4"}, {"region", "not a map"}},
        "not a map either",
    };
    viewer.set_saved_selections(saved);
    ASSERT_EQ(viewer.saved_outline_count(), 2);  // the 2-point polygon and the broken entries draw nothing
    auto* first = dynamic_cast<QAbstractGraphicsShapeItem*>(viewer.saved_outline_items()[0]);
    EXPECT_EQ(first->toolTip(), "Tumour edge");
    EXPECT_EQ(first->pen().color(), QColor("#ff0000"));
    // A cosmetic pen keeps its width on screen when the view is zoomed.
    EXPECT_TRUE(first->pen().isCosmetic());
    auto* second = dynamic_cast<QAbstractGraphicsShapeItem*>(viewer.saved_outline_items()[1]);
    // Without a label the tooltip uses the entry's place in the list, counted from one.
    EXPECT_EQ(second->toolTip(), "Saved selection 2");
    // An invalid colour name falls back to this default.
    EXPECT_EQ(second->pen().color(), QColor("#0f766e"));
    EXPECT_TRUE(viewer.has_selection_overlays());

    EXPECT_FALSE(viewer.activate_saved_selection("s3"));  // 2 points: not restorable
    EXPECT_FALSE(viewer.activate_saved_selection("missing"));
    // A refused activation must not leave half a selection behind.
    EXPECT_TRUE(viewer.selected_region_info().is_null());

    viewer.set_region_selection_enabled(true);
    JsonSignal selection(&viewer, &ImageViewer::selection_changed);
    // The stored id is " s1 " with spaces; it is found because ids are trimmed when the list is
    // read.
    ASSERT_TRUE(viewer.activate_saved_selection("s1"));
    EXPECT_EQ(viewer.active_saved_selection_id(), "s1");
    // Activation ends the drawing mode, so it must be switched on again before the next drag.
    EXPECT_FALSE(viewer.is_region_selection_enabled());
    EXPECT_EQ(viewer.selected_region_info(), stored_rect);  // exactly as stored, extra keys included
    EXPECT_EQ(selection.last(), stored_rect);
    EXPECT_EQ(viewer.saved_outline_count(), 1);  // the active one is not outlined
    EXPECT_NE(dynamic_cast<QGraphicsEllipseItem*>(viewer.region_item()), nullptr);
    // Rows first again: crop_height 40, then crop_width 30.
    EXPECT_EQ(viewer.get_selected_region_crop().first->shape(), (Shape{40, 30}));

    // A new drag releases the saved selection; clearing brings its outline back.
    viewer.set_region_selection_enabled(true);
    drag(at(150, 50), at(170, 70));
    EXPECT_EQ(viewer.active_saved_selection_id(), "");
    EXPECT_EQ(viewer.selected_region_info()["shape"], "rectangle");
    // No saved selection is active any more, so both drawable entries are outlined.
    EXPECT_EQ(viewer.saved_outline_count(), 2);
    ASSERT_TRUE(viewer.activate_saved_selection("s2"));
    EXPECT_EQ(viewer.selected_region_info()["points"].size(), 3u);
    viewer.clear_region_selection();
    EXPECT_EQ(viewer.saved_outline_count(), 2);
    EXPECT_EQ(viewer.region_item(), nullptr);

    // Hiding hides outlines; a selection id given with the list is activated.
    viewer.set_selection_overlays_visible(false);
    // The list is set while overlays are hidden, so items created now must start out hidden as
    // well. They still exist and are counted; only their visibility differs.
    viewer.set_saved_selections(saved, "s2");
    EXPECT_EQ(viewer.active_saved_selection_id(), "s2");
    for (QGraphicsItem* item : viewer.saved_outline_items()) EXPECT_FALSE(item->isVisible());
    EXPECT_FALSE(viewer.region_item()->isVisible());
}

TEST_F(ViewerToolsTest, MarkersHitTestSelectAndKeepTheirScreenSize) {
    show(100, 200);
    // Note "a" has a region with one point and a usable crop box, "b" has none, "bad" has a text
    // as its x position, and "c" has two points without a box.
    const std::vector<OrderedJson> notes = {
        {{"id", "a"}, {"marker_number", 1}, {"x_px", 50}, {"y_px", 50}, {"note_text", "first"},
         {"metadata", {{"selected_region", {{"crop_x", 40}, {"crop_y", 40}, {"crop_width", 20}, {"crop_height", 20},
                                            {"shape", "polygon"}, {"points", pts({{40, 40}})}}}}}},
        {{"id", "b"}, {"marker_number", 2}, {"x_px", 60}, {"y_px", 50}, {"color", "#00ff00"}},
        {{"id", "bad"}, {"x_px", "left"}, {"y_px", 3}},
        {{"id", "c"}, {"marker_number", 3}, {"x_px", 150}, {"y_px", 20},
         {"metadata", {{"selected_region", {{"shape", "polygon"}, {"points", pts({{140, 10}, {160, 30}})}}}}}},
    };
    // An id that is not in the list selects nothing.
    viewer.set_annotations(notes, "zzz");
    EXPECT_EQ(viewer.selected_annotation_id(), "");
    ASSERT_EQ(viewer.marker_count(), 3);  // non-numeric position: no marker
    // A one-point polygon region falls back to its bounding box; two points draw a polygon.
    ASSERT_EQ(viewer.annotation_region_items().size(), 2u);
    EXPECT_NE(dynamic_cast<QGraphicsRectItem*>(viewer.annotation_region_items()[0]), nullptr);
    EXPECT_NE(dynamic_cast<QGraphicsPolygonItem*>(viewer.annotation_region_items()[1]), nullptr);
    // The number is a child item of the marker, so it moves and disappears together with it.
    auto* label = dynamic_cast<QGraphicsSimpleTextItem*>(viewer.marker_items()[1]->childItems().value(0));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "2");
    EXPECT_EQ(viewer.marker_items()[0]->toolTip(), "first");
    // A note without text gets this general tooltip.
    EXPECT_EQ(viewer.marker_items()[1]->toolTip(), "Annotation");

    // A click halfway between two markers selects the later one; annotation mode asks for no note.
    viewer.set_annotation_enabled(true);
    JsonSignal requested(&viewer, &ImageViewer::annotation_requested);
    JsonSignal selected(&viewer, &ImageViewer::annotation_selected);
    // The markers are at x 50 and 60, so this point is 5 pixels from both and within reach of
    // either.
    drag(at(55, 50), at(55, 50));
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected.last()["id"], "b");
    EXPECT_EQ(viewer.selected_annotation_id(), "b");
    // In annotation mode a marker takes precedence over placing a new note.
    EXPECT_EQ(requested.count(), 0);
    // Away from markers the click asks for a note at the source position.
    drag(at(120, 80), at(120, 80));
    ASSERT_EQ(requested.count(), 1);
    EXPECT_EQ(requested.last()["x_px"], 120.0);
    // In region mode the same click on a marker starts a region drag instead.
    viewer.set_region_selection_enabled(true);
    drag(at(50, 50), at(70, 70));
    // Still one: the region mode took the press, although it landed on marker "a".
    EXPECT_EQ(selected.count(), 1);
    EXPECT_TRUE(viewer.selected_region_info().is_object());

    // Markers ignore the zoom; the selected one is drawn larger.
    const auto screen_width = [&](int i) {
        QGraphicsItem* marker = viewer.marker_items()[static_cast<std::size_t>(i)];
        // The marker ignores the view's transform, so its scene size says nothing about the
        // screen. deviceTransform() takes that flag into account and gives the size as drawn.
        return marker->deviceTransform(viewer.viewportTransform()).mapRect(marker->boundingRect()).width();
    };
    const double before = screen_width(0);
    for (int i = 0; i < 8; ++i) viewer.zoom_in();
    EXPECT_NEAR(screen_width(0), before, 0.5);
    // Index 1 is marker "b", which the earlier click left selected.
    EXPECT_GT(screen_width(1), screen_width(0));
    // Far from every marker at this zoom (reach is about 14 screen pixels): nothing is hit.
    viewer.set_region_selection_enabled(false);
    // The offset of 30 screen pixels is divided by the zoom to give scene units, so the point
    // stays 30 pixels below marker "a" at any scale. Had a fixed reach in scene units been used,
    // the zoomed marker could still be hit here.
    const QPoint away = at(50, 50 + 30 / viewer.transform().m11());
    drag(away, away);
    EXPECT_EQ(selected.count(), 1);

    // Ids given here are trimmed too.
    viewer.select_annotation(" a ", true);
    EXPECT_EQ(viewer.selected_annotation_id(), "a");
    viewer.clear_annotations();
    EXPECT_EQ(viewer.marker_count(), 0);
    EXPECT_EQ(viewer.selected_annotation_id(), "");
}

TEST(MainWindowRuler, HandlersFollowTheImageAndReportTheMeasurement) {
    test::TempDir dir;
    const auto file = dir.path() / "calibrated.ome.tif";
    // Writes 64 rows by 96 columns with different pixel sizes for x and y, so using the wrong axis
    // would change the length expected below.
    test::run_python("import numpy, tifffile\n"
                     "tifffile.imwrite(r'" + file.string() + "', numpy.arange(64 * 96, dtype=numpy.uint16).reshape(64, 96),"
                     " ome=True, metadata={'axes': 'YX', 'PhysicalSizeX': 0.5, 'PhysicalSizeY': 0.25})\n");
    // Kept alive for the whole test, so that a modal dialog opened by the window cannot block it.
    test::ModalCatcher catcher;
    MainWindow window;
    window.show();
    MainWindowTestAccess access(window);

    // Without an image the toggle is refused.
    access.measure_action()->setChecked(true);
    EXPECT_FALSE(access.measure_action()->isChecked());
    EXPECT_FALSE(window.viewer()->is_measurement_enabled());

    window._load_file(QString::fromStdString(file.string()));
    ASSERT_TRUE(window.has_image());
    EXPECT_TRUE(access.metadata()->summary().startsWith("Measurement ready"));
    access.measure_button()->click();
    // The button and the action show one state, so a click on either must update the other.
    EXPECT_TRUE(access.measure_action()->isChecked());
    EXPECT_TRUE(window.viewer()->is_measurement_enabled());
    EXPECT_EQ(window.statusBar()->currentMessage(),
              "Measure mode is on. Click and drag on the image to measure distance.");

    ImageViewer* viewer = window.viewer();
    // Puts scene and viewport pixels at 1:1 after loading, as the viewer fixture does.
    viewer->resetTransform();
    const QPoint a = viewer->mapFromScene(QPointF(10, 10));
    const QPoint b = viewer->mapFromScene(QPointF(50, 10));
    // The held buttons are written out as Qt::MouseButtons because the three tuples in the list
    // must have the same type.
    for (auto [type, pos, button, buttons] :
         {std::tuple{QEvent::MouseButtonPress, a, Qt::LeftButton, Qt::MouseButtons(Qt::LeftButton)},
          std::tuple{QEvent::MouseMove, b, Qt::NoButton, Qt::MouseButtons(Qt::LeftButton)},
          std::tuple{QEvent::MouseButtonRelease, b, Qt::LeftButton, Qt::MouseButtons(Qt::NoButton)}}) {
        QMouseEvent event(type, QPointF(pos), viewer->viewport()->mapToGlobal(QPointF(pos)), button, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(viewer->viewport(), &event);
    }
    // The drag is horizontal, so only the x size counts: 40 px * 0.5 = 20 um. The y size would
    // give 10.
    const QString length = QString::fromStdString(format_distance_um(40 * 0.5));
    EXPECT_EQ(window.statusBar()->currentMessage(), "Measurement: " + length);
    EXPECT_TRUE(access.metadata()->summary().startsWith("Length: " + length));

    access.clear_button()->click();
    EXPECT_EQ(viewer->ruler_line(), nullptr);
    // Clearing returns the panel to its prompt but leaves the mode on, which is why the trigger
    // below switches it off.
    EXPECT_TRUE(access.metadata()->summary().startsWith("Measurement ready"));

    access.measure_action()->trigger();
    EXPECT_FALSE(access.measure_button()->isChecked());
    EXPECT_FALSE(viewer->is_measurement_enabled());
    EXPECT_EQ(window.statusBar()->currentMessage(), "Measure mode off.");
}

}  // namespace
}  // namespace lumenfield
