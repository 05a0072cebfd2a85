// MainWindow: adapting the controls to a newly opened image, showing the plane at the current
// T, Z and C, and the handlers of the time, Z and channel controls.
#include <QAction>
#include <QGuiApplication>
#include <QScreen>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStatusBar>
#include <cmath>
#include <functional>
#include <iostream>

#include "core/errors.h"
#include "ui/ai_panel.h"
#include "ui/damaged_tiles.h"
#include "ui/annotation_panel.h"
#include "ui/app_telemetry.h"
#include "ui/display_controller.h"
#include "ui/error_handlers.h"
#include "ui/export_controller.h"
#include "ui/features.h"
#include "ui/annotations_controller.h"
#include "ui/image_viewer.h"
#include "ui/main_window.h"
#include "ui/metadata_panel.h"
#include "ui/welcome_screen.h"
#include "ui/navigation_bar.h"
#include "ui/plane_tile_source.h"

namespace lumenfield {

// Rejects an image if even one of the five sizes is zero or negative. The message lists all five,
// so with Z = 0 the reader sees "Z=0" next to the sizes that were fine.
void MainWindow::_check_dimensions(const Dimensions& dims) {
    if (dims.t <= 0 || dims.z <= 0 || dims.c <= 0 || dims.y <= 0 || dims.x <= 0) {
        throw ImageLoadError("Invalid image dimensions: T=" + std::to_string(dims.t) + ", Z=" + std::to_string(dims.z) +
                             ", C=" + std::to_string(dims.c) + ", Y=" + std::to_string(dims.y) +
                             ", X=" + std::to_string(dims.x));
    }
}

// Throws unless the plane can be drawn: two dimensions for a single channel, or three with the
// colour samples last. A shape of (512, 512, 3) passes, while (3, 512, 512) fails because its last
// dimension is 512. The order of the tests matters: the shape is examined only once the plane is
// known to hold data, and dim(2) is read only when there are three dimensions.
void MainWindow::_check_plane(const Plane& plane) {
    if (!plane.valid()) throw ImageLoadError("Slice data is missing");
    if (plane.size() == 0) throw ImageLoadError("Slice data is empty");
    if (plane.ndim() != 2 && plane.ndim() != 3) {
        throw ImageLoadError("Expected 2D or 3D slice, got " + std::to_string(plane.ndim()) + "D array with shape " +
                             shape_to_string(plane.shape()));
    }
    if (plane.ndim() == 3 && plane.dim(2) != 3 && plane.dim(2) != 4) {
        throw ImageLoadError("Expected RGB or RGBA image, got shape " + shape_to_string(plane.shape()));
    }
}

// Brings the controls from "no image" to "image open"; _show_no_image is the way back, so a
// control enabled here usually needs its line there. The loader and its dimensions are checked
// first, so a bad image throws before a control has been touched.
void MainWindow::_update_ui_for_new_image() {
    if (_image_loader == nullptr || !_image_loader->is_loaded()) throw ImageLoadError("Image loader not ready");
    const Dimensions dims = _image_loader->get_dimensions();
    _check_dimensions(dims);

    _attach_navigation_bar();
    _nav_scroll_area->show();
    _nav_bar->show();

    _nav_bar->set_image_tools_enabled(true);
    // The magnification presets are not in this list, because they also depend on the metadata and
    // are handled by _refresh_magnification.
    for (QAction* action :
         {_zoom_in_action, _zoom_out_action, _fit_action, _actual_pixels_action, _measure_action, _clear_measure_action}) {
        action->setEnabled(true);
    }
    // Annotations need their feature and sharing the share package: until they are part of
    // the build their controls stay off and say so.
    _nav_bar->set_feature_tool(_nav_bar->annotate_button(), features::ANNOTATIONS);
    _annotate_action->setEnabled(features::ANNOTATIONS);
    _nav_bar->set_feature_tool(_nav_bar->share_button(), features::SHARE_PACKAGE);
    _share_action->setEnabled(features::SHARE_PACKAGE);
    _close_action->setEnabled(true);
    if (!features::ANNOTATIONS) features::show_not_built(_annotate_action);
    if (!features::SHARE_PACKAGE) features::show_not_built(_share_action);

    // Settings of the previous file go before the time and Z controls move to the first plane.
    {
        // Stays an empty object when the metadata cannot be read, so the display settings are
        // still reset for the new file and opening goes on.
        MetadataRecord metadata = MetadataRecord::object();
        try {
            metadata = _image_loader->get_metadata();
        } catch (const std::exception& e) {
            std::cerr << "Warning: Failed to read metadata for the display settings: " << e.what() << "\n";
        }
        _display->image_opened(dims, metadata);
    }
    _nav_bar->show_dimensions(dims);

    // The panels are secondary to the image: an exception in here is logged, and the image still
    // opens.
    try {
        // The panels the person keeps open come back with every image.
        _metadata_panel->setVisible(_panel_actions[METADATA] == nullptr || _panel_actions[METADATA]->isChecked());
        // Unlike the metadata panel above, which also shows when it has no menu entry, this one
        // shows only when its entry exists and is checked.
        if (_panel_actions[ANNOTATIONS] != nullptr && _panel_actions[ANNOTATIONS]->isChecked()) _annotation_panel->show();
        _refresh_ai_controls(true);
        // Either the check mark or the remembered choice is enough to bring the panel back.
        if (_ai_panel_action->isChecked() || _side_panel_wanted(AI_ANALYSIS)) _ai_panel->show();
        {
            // The mark follows what the panel now does. With signals blocked, correcting it does
            // not run _toggle_ai_panel, which would treat it as a request.
            const QSignalBlocker block(_ai_panel_action);
            // isHidden() tells whether the panel itself was hidden. isVisible() would also be
            // false while just a parent is not on screen yet.
            _ai_panel_action->setChecked(!_ai_panel->isHidden());
        }
        const auto metadata = _get_display_metadata();
        _metadata_panel->update_metadata(metadata, _image_loader->current_t(), _image_loader->current_z(),
                                         _image_loader->current_c());
        _sync_measurement_calibration(metadata);
        // Belongs after the image is loaded, since it reads that image's metadata.
        _refresh_magnification();
    } catch (const std::exception& e) {
        std::cerr << "Failed to update metadata: " << e.what() << "\n";
    }
}

// Reads the plane at the loader's current T, Z and C and shows it. The damaged areas are set
// second, so that they go on top of the new plane and not the previous one. Exceptions are left to
// the caller; _change_plane turns them into a message.
void MainWindow::_update_image_display() {
    if (_image_loader == nullptr || !_image_loader->is_loaded()) throw ImageLoadError("Image loader not ready");
    ShownPlane shown = read_shown_plane(*_image_loader);
    _show_plane(shown.plane);
    _show_damaged_tiles(shown.plane, shown.damaged);
}

void MainWindow::_show_damaged_tiles(const Plane& plane, const std::vector<DamagedTile>& damaged) {
    std::vector<QRect> areas;
    for (const DamagedTile& d : damaged) areas.push_back(d.area);
    // Called with an empty list too, so that an intact plane replaces the areas set for a damaged
    // one. Planes store rows first, so width is dim(1) and height dim(0): a shape of (600, 800)
    // gives QSize(800, 600).
    _viewer->set_damaged_areas(areas, plane.ndim() >= 2 ? QSize(static_cast<int>(plane.dim(1)), static_cast<int>(plane.dim(0)))
                                                        : QSize());
    if (damaged.empty()) return;
    for (const DamagedTile& d : damaged)
        std::cerr << "Warning: Level " << d.level << ", tile (" << d.column << ", " << d.row
                  << ") could not be read: " << d.error << "\n";
    // The console has a line for each tile, while the status bar sums them up in one message for
    // 15 seconds.
    statusBar()->showMessage(damaged_tiles_message(damaged), 15000);
}

// Gives the viewer's size in physical pixels along with the display limit. Qt reports logical
// pixels, so a 1000 x 700 viewport at a ratio of 1.5 becomes 1500 x 1050; ceil keeps a fractional
// ratio from losing the last pixel.
ViewSize MainWindow::_view_size() const {
    QSize size = _viewer->viewport()->size();
    qreal ratio = _viewer->devicePixelRatioF();
    // A viewport this small is taken as one not laid out yet, and the screen's available size
    // stands in for it. The ratio has to come from the same screen, or the size would be scaled
    // wrongly. If no screen is found, the small size is used as it is.
    if (size.width() < 64 || size.height() < 64) {
        const QScreen* screen = _viewer->screen() != nullptr ? _viewer->screen() : QGuiApplication::primaryScreen();
        if (screen != nullptr) {
            size = screen->availableSize();
            ratio = screen->devicePixelRatio();
        }
    }
    const int64_t display = _viewer->get_quality_settings().value("max_display_size", int64_t{4096});
    return ViewSize{static_cast<int64_t>(std::ceil(size.width() * ratio)),
                    static_cast<int64_t>(std::ceil(size.height() * ratio)), display};
}

// Shows a plane in steps of falling importance. The check, the layers and the image itself may
// throw to the caller, and the check comes first so that an unusable plane never reaches the
// viewer. Deep zoom and the metadata panel only log their failures, so the image stays on screen
// without them.
void MainWindow::_show_plane(const Plane& plane) {
    _check_plane(plane);
    const std::vector<DisplayLayer> layers = _display->layers_for(plane, *_image_loader);
    _viewer->set_image(plane, layers);
    try {
        const OrderedJson settings = _viewer->get_quality_settings();
        // Made for the first plane and reused while _tile_readers is set, so stepping through Z or
        // time does not make them again. They are tied to the file path, so they must be reset
        // when another file is opened.
        if (_tile_readers == nullptr) _tile_readers = make_tile_readers(_image_loader->file_path);
        // Uses the same layers as set_image above, so the tiles are coloured like the plane they
        // cover.
        _viewer->set_tile_source(make_plane_tile_source(*_image_loader, plane, layers,
                                                        settings.value("max_display_size", 4096), _tile_readers));
    } catch (const std::exception& e) {
        std::cerr << "Warning: Deep zoom is not available for this image: " << e.what() << "\n";
    }

    try {
        const auto metadata = _get_display_metadata();
        _sync_measurement_calibration(metadata);
        _metadata_panel->update_metadata(metadata, _image_loader->current_t(), _image_loader->current_z(),
                                         _image_loader->current_c());
    } catch (const std::exception& e) {
        std::cerr << "Warning: Failed to update metadata: " << e.what() << "\n";
    }
    if (_annotations != nullptr) {
        // The plane's notes and saved selections are reloaded off the window's thread.
        const auto metadata = _get_display_metadata();
        // Without metadata an empty object is passed, together with the T, Z and C that identify
        // the plane.
        _annotations->plane_shown(plane, metadata.value_or(MetadataRecord::object()), _image_loader->current_t(),
                                  _image_loader->current_z(), _image_loader->current_c());
    }
}

// Puts the window back to its state without an image: the viewer and the controls go, the welcome
// screen comes. The controller checks allow for parts that have not been created.
void MainWindow::_show_no_image() {
    _viewer->_clear_image();
    if (_display != nullptr) _display->image_closed();
    _viewer->hide();
    _nav_scroll_area->hide();
    _nav_bar->set_image_tools_enabled(false);
    for (QPushButton* button : {_nav_bar->annotate_button(), _nav_bar->share_button()}) button->setEnabled(false);
    for (QAction* action : {_zoom_in_action, _zoom_out_action, _fit_action, _actual_pixels_action, _measure_action,
                            _clear_measure_action,
                            _annotate_action, _share_action, _close_action}) {
        action->setEnabled(false);
    }
    _export->image_changed(false);
    if (_annotations != nullptr) _annotations->image_closed();
    _metadata_panel->clear();
    _metadata_panel->hide();
    // Turns the presets off and gives their tooltips the "open an image first" text, provided
    // has_image() is already false here.
    _refresh_magnification();
    _refresh_ai_controls(false);
    _refresh_welcome_greeting();
    _welcome_screen->show();
}

// Shared by the time, Z and channel handlers: runs the step that moves the loader's index and then
// redraws, both inside one try. If the step throws, the redraw is skipped and the viewer keeps the
// plane it had. The console gets the full exception chain and the person a short warning.
void MainWindow::_change_plane(const char* what, const std::function<void()>& step) {
    try {
        step();
        _update_image_display();
    } catch (const std::exception& e) {
        std::cerr << "Error changing " << what << ": " << format_exception_stack(std::current_exception()) << "\n";
        _show_styled_message(QStringLiteral("Error"),
                             QStringLiteral("Failed to change %1: %2")
                                 .arg(QString::fromLatin1(what), QString::fromStdString(e.what())),
                             QMessageBox::Warning);
    }
}

void MainWindow::_on_time_changed(int value) {
    if (_image_loader == nullptr) return;
    _change_plane("time index", [&] { _image_loader->set_time_index(value); });
}

void MainWindow::_on_z_changed(int value) {
    if (_image_loader == nullptr) return;
    // Recorded before the move is tried, so a move that then fails is counted as well.
    telemetry::track("navigate_z", OrderedJson{{"z_index", value}});
    _change_plane("Z index", [&] {
        _image_loader->set_z_index(value);
        // Runs only after the loader has accepted the index, so the label does not announce a
        // plane that was refused.
        _nav_bar->_update_z_label();
    });
}

void MainWindow::_on_channel_changed(int index) {
    // A negative index is what Qt selection controls report when nothing is chosen, for instance
    // while a list is being refilled.
    if (_image_loader == nullptr || index < 0) return;
    telemetry::track("navigate_channel", OrderedJson{{"channel_index", index}});
    _change_plane("channel", [&] { _image_loader->set_channel_index(index); });
}

namespace {

// Returns a null JSON value if there is no metadata, no "spatial_calibration" entry, or one that
// is not an object, so callers have a single "not calibrated" case to deal with.
OrderedJson calibration_of(const std::optional<MetadataRecord>& metadata) {
    if (!metadata.has_value()) return OrderedJson();
    auto it = metadata->find("spatial_calibration");
    return it != metadata->end() && it->is_object() ? *it : OrderedJson();
}

}  // namespace

// Keeps the calibration in _measurement_calibration and hands the same value to the viewer and the
// metadata panel, so a ruler and its summary agree. _clear_measurement and _on_measurement_changed
// rely on the kept copy.
void MainWindow::_sync_measurement_calibration(const std::optional<MetadataRecord>& metadata) {
    _measurement_calibration = calibration_of(metadata);
    _viewer->set_spatial_calibration(_measurement_calibration);
    _metadata_panel->update_measurement_summary(_measurement_calibration);
}

// Keeps the menu entry, the navigation bar's button and the viewer in the same mode, whichever of
// the controls was used.
void MainWindow::_toggle_measurement_mode(bool enabled) {
    // Both signals are blocked, because setChecked on the menu entry would otherwise call this
    // method again from within itself.
    auto set_checked = [this](bool checked) {
        QPushButton* measure_button = _nav_bar->measure_button();
        const QSignalBlocker block_button(measure_button);
        const QSignalBlocker block_action(_measure_action);
        measure_button->setChecked(checked);
        _measure_action->setChecked(checked);
    };
    if (!has_image()) {
        // The click has already ticked the control, so without an image the tick has to be taken
        // back.
        set_checked(false);
        return;
    }
    set_checked(enabled);
    if (enabled) {
        {
            // Measuring and annotating both use the mouse on the image, so one turns the other
            // off. Signals are blocked here and the viewer is told directly below, so no
            // annotation handler runs.
            QPushButton* annotate_button = _nav_bar->annotate_button();
            const QSignalBlocker block_button(annotate_button);
            const QSignalBlocker block_action(_annotate_action);
            annotate_button->setChecked(false);
            _annotate_action->setChecked(false);
        }
        _viewer->set_annotation_enabled(false);
        _viewer->set_region_selection_enabled(false);
    }
    _viewer->set_measurement_enabled(enabled);
    if (enabled) {
        statusBar()->showMessage(QStringLiteral("Measure mode is on. Click and drag on the image to measure distance."),
                                 5000);
    } else {
        statusBar()->showMessage(QStringLiteral("Measure mode off."), 2500);
    }
}

void MainWindow::_clear_measurement() {
    _viewer->clear_measurement();
    // Called without a measurement, so the summary goes back to showing the calibration alone.
    _metadata_panel->update_measurement_summary(_measurement_calibration);
}

void MainWindow::_on_measurement_changed(const OrderedJson& measurement) {
    // Runs on every mouse move of a ruler drag: the calibration is the one kept with the plane.
    _metadata_panel->update_measurement_summary(_measurement_calibration, measurement);
    // An empty or non-object measurement still updates the panel above, but leaves the status bar
    // as it is. If "formatted_length" is missing or not a string, the message has no length after
    // the colon.
    if (measurement.is_object() && !measurement.empty()) {
        auto it = measurement.find("formatted_length");
        const QString length =
            it != measurement.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
        statusBar()->showMessage(QStringLiteral("Measurement: %1").arg(length));
    }
}

}  // namespace lumenfield
