// MainWindow: adapting the controls to a newly opened image, showing the plane at the current
// T, Z and C, and the handlers of the time, Z and channel controls.
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <functional>
#include <iostream>

#include "core/errors.h"
#include "ui/ai_panel.h"
#include "ui/app_telemetry.h"
#include "ui/error_handlers.h"
#include "ui/image_viewer.h"
#include "ui/main_window.h"
#include "ui/metadata_panel.h"

namespace lumenfield {

namespace {

void set_all_visible(std::initializer_list<QWidget*> widgets, bool visible) {
    for (QWidget* widget : widgets) widget->setVisible(visible);
}

}  // namespace

void MainWindow::_connect_navigation_controls() {
    connect(_time_spin, &QSpinBox::valueChanged, this, &MainWindow::_on_time_changed);
    connect(_z_slider, &QSlider::valueChanged, this, &MainWindow::_on_z_changed);
    connect(_channel_spin, &QSpinBox::valueChanged, this, [this](int value) { _on_channel_changed(value - 1); });
    connect(_file_search, &QLineEdit::textChanged, this, [this](const QString& text) {
        _folder_search_query = text.trimmed();
        _update_file_list();
    });
    connect(_file_list, &QListWidget::itemClicked, this, &MainWindow::_on_file_list_clicked);
    connect(_file_list, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem* current, QListWidgetItem*) { _on_file_list_current_changed(current); });
}

void MainWindow::_update_ui_for_new_image() {
    if (_image_loader == nullptr || !_image_loader->is_loaded()) throw ImageLoadError("Image loader not ready");
    const Dimensions dims = _image_loader->get_dimensions();
    if (dims.t <= 0 || dims.z <= 0 || dims.c <= 0 || dims.y <= 0 || dims.x <= 0) {
        throw ImageLoadError("Invalid image dimensions: T=" + std::to_string(dims.t) + ", Z=" + std::to_string(dims.z) +
                             ", C=" + std::to_string(dims.c) + ", Y=" + std::to_string(dims.y) +
                             ", X=" + std::to_string(dims.x));
    }

    _attach_navigation_bar();
    _nav_scroll_area->show();
    _nav_container->show();

    for (QPushButton* button : {_zoom_in_button, _zoom_out_button, _fit_button, _measure_button, _clear_measure_button}) {
        button->setEnabled(true);
    }
    for (QAction* action : {_zoom_in_action, _zoom_out_action, _fit_action, _measure_action, _clear_measure_action}) {
        action->setEnabled(true);
    }
    // Annotations need the account feature; without it the controls stay off.
    _annotate_button->setEnabled(false);
    _annotate_action->setEnabled(false);
    _share_button->setEnabled(true);
    _share_action->setEnabled(true);

    // Time: ordinary changes, so the handler runs and ends on plane t = 0.
    const bool has_time = dims.t > 1;
    set_all_visible({_time_label, _time_minus, _time_spin, _time_plus}, has_time);
    if (has_time) {
        _time_spin->setMaximum(static_cast<int>(dims.t - 1));
        _time_spin->setValue(0);
    }

    const bool has_z = dims.z > 1;
    set_all_visible({_z_label, _z_minus, _z_slider, _z_plus, _z_position_label}, has_z);
    if (has_z) {
        _z_slider->setMaximum(static_cast<int>(dims.z - 1));
        _z_slider->setValue(0);
        _update_z_label();
    }

    const bool has_channels = dims.c > 1;
    set_all_visible({_channel_label, _channel_minus, _channel_spin, _channel_plus, _channel_total_label}, has_channels);
    if (has_channels) {
        const QSignalBlocker block(_channel_spin);
        _channel_spin->setMaximum(static_cast<int>(dims.c));
        _channel_spin->setValue(1);
        _channel_total_label->setText(QStringLiteral("/ %1").arg(dims.c));
    }

    try {
        _metadata_panel->show();
        if (_ai_panel_action->isChecked()) _ai_panel->show();
        {
            const QSignalBlocker block(_ai_panel_action);
            _ai_panel_action->setChecked(_ai_panel->isVisible());
        }
        const auto metadata = _get_display_metadata();
        _metadata_panel->update_metadata(metadata, _image_loader->current_t(), _image_loader->current_z(),
                                         _image_loader->current_c());
        _sync_measurement_calibration(metadata);
    } catch (const std::exception& e) {
        std::cerr << "Failed to update metadata: " << e.what() << "\n";
    }
}

void MainWindow::_update_image_display() {
    if (_image_loader == nullptr || !_image_loader->is_loaded()) throw ImageLoadError("Image loader not ready");
    const Plane plane = _image_loader->get_current_slice();
    if (!plane.valid()) throw ImageLoadError("Slice data is missing");
    if (plane.size() == 0) throw ImageLoadError("Slice data is empty");
    if (plane.ndim() != 2 && plane.ndim() != 3) {
        throw ImageLoadError("Expected 2D or 3D slice, got " + std::to_string(plane.ndim()) + "D array with shape " +
                             shape_to_string(plane.shape()));
    }
    if (plane.ndim() == 3 && plane.dim(2) != 3 && plane.dim(2) != 4) {
        throw ImageLoadError("Expected RGB or RGBA image, got shape " + shape_to_string(plane.shape()));
    }
    _viewer->set_image(plane);

    try {
        const auto metadata = _get_display_metadata();
        _sync_measurement_calibration(metadata);
        _metadata_panel->update_metadata(metadata, _image_loader->current_t(), _image_loader->current_z(),
                                         _image_loader->current_c());
    } catch (const std::exception& e) {
        std::cerr << "Warning: Failed to update metadata: " << e.what() << "\n";
    }
}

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
    telemetry::track("navigate_z", OrderedJson{{"z_index", value}});
    _change_plane("Z index", [&] {
        _image_loader->set_z_index(value);
        _update_z_label();
    });
}

void MainWindow::_on_channel_changed(int index) {
    if (_image_loader == nullptr || index < 0) return;
    telemetry::track("navigate_channel", OrderedJson{{"channel_index", index}});
    _change_plane("channel", [&] { _image_loader->set_channel_index(index); });
}

void MainWindow::_z_previous() {
    if (_z_slider->value() > 0) _z_slider->setValue(_z_slider->value() - 1);
}

void MainWindow::_z_next() {
    if (_z_slider->value() < _z_slider->maximum()) _z_slider->setValue(_z_slider->value() + 1);
}

void MainWindow::_update_z_label() {
    _z_position_label->setText(QStringLiteral("%1/%2").arg(_z_slider->value() + 1).arg(_z_slider->maximum() + 1));
}

namespace {

OrderedJson calibration_of(const std::optional<MetadataRecord>& metadata) {
    if (!metadata.has_value()) return OrderedJson();
    auto it = metadata->find("spatial_calibration");
    return it != metadata->end() && it->is_object() ? *it : OrderedJson();
}

}  // namespace

void MainWindow::_sync_measurement_calibration(const std::optional<MetadataRecord>& metadata) {
    _measurement_calibration = calibration_of(metadata);
    _viewer->set_spatial_calibration(_measurement_calibration);
    _metadata_panel->update_measurement_summary(_measurement_calibration);
}

void MainWindow::_toggle_measurement_mode(bool enabled) {
    auto set_checked = [this](bool checked) {
        const QSignalBlocker block_button(_measure_button);
        const QSignalBlocker block_action(_measure_action);
        _measure_button->setChecked(checked);
        _measure_action->setChecked(checked);
    };
    if (!has_image()) {
        set_checked(false);
        return;
    }
    set_checked(enabled);
    if (enabled) {
        {
            const QSignalBlocker block_button(_annotate_button);
            const QSignalBlocker block_action(_annotate_action);
            _annotate_button->setChecked(false);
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
    _metadata_panel->update_measurement_summary(_measurement_calibration);
}

void MainWindow::_on_measurement_changed(const OrderedJson& measurement) {
    // Runs on every mouse move of a ruler drag: the calibration is the one kept with the plane.
    _metadata_panel->update_measurement_summary(_measurement_calibration, measurement);
    if (measurement.is_object() && !measurement.empty()) {
        auto it = measurement.find("formatted_length");
        const QString length =
            it != measurement.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
        statusBar()->showMessage(QStringLiteral("Measurement: %1").arg(length));
    }
}

}  // namespace lumenfield
