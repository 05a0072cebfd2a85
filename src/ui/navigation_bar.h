#pragma once
// The bar under the viewer: time, Z and channel controls, the folder position with Prev / Next,
// the zoom read-out and the viewer's tool buttons. It knows nothing of loaders or folders: it
// shows what the window tells it and reports what the user does through its signals.
#include <QWidget>

#include "core/dimensions.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QSlider;
class QSpinBox;

namespace lumenfield {

class NavigationBar : public QWidget {
    Q_OBJECT
public:
    // Built without a parent: the bar joins its scroll area (and is styled and measured) with the
    // first image, see attach_to().
    explicit NavigationBar(QWidget* parent = nullptr);

    // Makes the bar the widget of `area` (once; later calls do nothing).
    void attach_to(QScrollArea* area);

    // Shows the controls of the axes this image has (T, Z, C above 1) and moves them to the first
    // plane. Time and Z are ordinary changes, so their signals fire; the channel is set silently.
    void show_dimensions(const Dimensions& dims);
    // Zoom in / out / Fit, Measure and Clear follow whether an image is shown.
    void set_image_tools_enabled(bool enabled);
    // A tool of a feature that may be missing from this build (Annotate, Share): enabled when
    // built, else kept disabled with the tip every unbuilt feature shows.
    void set_feature_tool(QPushButton* button, bool built);
    void set_folder_position(bool can_go_previous, bool can_go_next, const QString& position_text);
    void set_zoom_percent(int percent);

    void _z_previous();
    void _z_next();
    void _update_z_label();

    QSpinBox* time_spin() const { return _time_spin; }
    QSlider* z_slider() const { return _z_slider; }
    QSpinBox* channel_spin() const { return _channel_spin; }
    QLabel* z_position_label() const { return _z_position_label; }
    QLabel* channel_total_label() const { return _channel_total_label; }
    QLabel* position_label() const { return _position_label; }
    QLabel* zoom_label() const { return _zoom_label; }
    QPushButton* z_plus() const { return _z_plus; }
    QPushButton* prev_button() const { return _prev_button; }
    QPushButton* next_button() const { return _next_button; }
    QPushButton* measure_button() const { return _measure_button; }
    QPushButton* clear_measure_button() const { return _clear_measure_button; }
    QPushButton* annotate_button() const { return _annotate_button; }
    QPushButton* selections_button() const { return _selections_button; }
    QPushButton* share_button() const { return _share_button; }

signals:
    void time_changed(int value);
    void z_changed(int value);
    void channel_changed(int index);  // zero-based
    void previous_image_requested();
    void next_image_requested();
    void zoom_in_requested();
    void zoom_out_requested();
    void fit_requested();
    void measure_toggled(bool enabled);
    void clear_measurement_requested();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void _fit_area();

    QScrollArea* _area = nullptr;
    QLabel* _time_label = nullptr;
    QPushButton* _time_minus = nullptr;
    QSpinBox* _time_spin = nullptr;
    QPushButton* _time_plus = nullptr;
    QLabel* _z_label = nullptr;
    QPushButton* _z_minus = nullptr;
    QSlider* _z_slider = nullptr;
    QPushButton* _z_plus = nullptr;
    QLabel* _z_position_label = nullptr;
    QLabel* _channel_label = nullptr;
    QPushButton* _channel_minus = nullptr;
    QSpinBox* _channel_spin = nullptr;
    QPushButton* _channel_plus = nullptr;
    QLabel* _channel_total_label = nullptr;
    QPushButton* _prev_button = nullptr;
    QLabel* _position_label = nullptr;
    QPushButton* _next_button = nullptr;
    QLabel* _zoom_label = nullptr;
    QPushButton* _zoom_out_button = nullptr;
    QPushButton* _zoom_in_button = nullptr;
    QPushButton* _fit_button = nullptr;
    QPushButton* _measure_button = nullptr;
    QPushButton* _clear_measure_button = nullptr;
    QPushButton* _annotate_button = nullptr;
    QPushButton* _selections_button = nullptr;
    QPushButton* _share_button = nullptr;
};

}  // namespace lumenfield
