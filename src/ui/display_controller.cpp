/*
 * Turns the plane in hand into display layers and runs the dock and menu that adjust them.
 * layers_for starts a new plane's layers and asks a background thread for composite channels it
 * lacks; _finish_read merges them on the window's thread and redraws. Edits in the panel go
 * through set_channel_display, which stores the settings, redraws and calls _refresh_panel. _shown
 * holds the planes by ascending channel, _settings and _visible are indexed by channel, and
 * _updating_panel keeps programmatic control changes from acting as user edits. Playback, pixel
 * read-out and picture export use the same state.
 */
#include "ui/display_controller.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QSaveFile>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <iostream>

#include "core/file_handler.h"
#include "core/image_loader.h"
#include "core/scale_bar.h"
#include "core/spatial_calibration.h"
#include "ui/feature_host.h"
#include "ui/image_viewer.h"
#include "ui/navigation_bar.h"

namespace lumenfield {

// The plane's histogram (log counts) with the two limits as lines that can be dragged.
class HistogramView : public QWidget {
    Q_OBJECT
public:
    explicit HistogramView(QWidget* parent = nullptr) : QWidget(parent) {
        setMinimumHeight(90);
        setMouseTracking(true);
    }

    // The range gives the values at the left and right edges, so it must be the one the counts
    // were made for; the limits are placed on the same scale.
    void set_data(std::vector<uint64_t> counts, DisplayLimits range) {
        _counts = std::move(counts);
        _range = range;
        update();
    }
    // Emits nothing, so the panel can pass limits back in without starting another edit.
    void set_limits(std::optional<DisplayLimits> limits) {
        _limits = limits;
        update();
    }

signals:
    void limits_dragged(double min, double max);

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(30, 30, 33));
        // Also keeps the limit lines from being drawn without a range, since _x_of divides by the
        // width of the range.
        if (_counts.empty()) return;
        // Starting at 1 keeps log_peak above zero when each bin is empty.
        uint64_t peak = 1;
        for (uint64_t c : _counts) peak = std::max(peak, c);
        const double log_peak = std::log1p(static_cast<double>(peak));
        const double bar_w = static_cast<double>(width()) / static_cast<double>(_counts.size());
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(150, 160, 175));
        for (std::size_t i = 0; i < _counts.size(); ++i) {
            // The logarithm keeps small bins visible beside a large peak. With a peak of 99 and a
            // height of 100, a count of 9 gives ln 10 / ln 100 = 0.5, a bar of 48 pixels; a linear
            // scale would give about 9.
            const double h = std::log1p(static_cast<double>(_counts[i])) / log_peak * (height() - 4);
            p.drawRect(QRectF(static_cast<double>(i) * bar_w, height() - h, std::max(1.0, bar_w), h));
        }
        if (!_limits) return;
        for (const auto& [value, colour] : {std::pair{_limits->min, QColor(80, 160, 255)}, std::pair{_limits->max, QColor(255, 170, 60)}}) {
            p.setPen(QPen(colour, 2));
            const double x = _x_of(value);
            p.drawLine(QPointF(x, 0), QPointF(x, height()));
        }
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (!_limits || _range.max <= _range.min) return;
        const double x = event->position().x();
        // The press grabs the nearer line, and a tie goes to the minimum. The choice holds for the
        // whole drag, so the lines do not swap roles when the pointer passes the other one.
        _dragging_max = std::abs(x - _x_of(_limits->max)) < std::abs(x - _x_of(_limits->min));
        // Handled as a move too, so a plain click already brings the line to the pointer.
        mouseMoveEvent(event);
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        // Mouse tracking delivers moves without a button held, and these must not drag anything.
        if (!(event->buttons() & Qt::LeftButton) || !_limits || _range.max <= _range.min) return;
        const double v = _value_of(event->position().x());
        DisplayLimits next = *_limits;
        // The two limits never cross: a dragged line stops one step short of the other.
        const double step = (_range.max - _range.min) / 1000.0;
        if (_dragging_max) next.max = std::max(v, next.min + step);
        else next.min = std::min(v, next.max - step);
        // The view moves its own line first; the slot on limits_dragged then stores the same
        // limits and hands them back through set_limits.
        _limits = next;
        update();
        emit limits_dragged(next.min, next.max);
    }

private:
    // Needs a range wider than zero. _refresh_panel widens an empty one before it sends data, and
    // the mouse handlers return early on one.
    double _x_of(double v) const { return (v - _range.min) / (_range.max - _range.min) * width(); }
    // The inverse of _x_of, held to the range, so a drag beyond the widget's edge stops at the
    // range's end. The divisor is at least 1 for a widget without width.
    double _value_of(double x) const {
        return _range.min + std::clamp(x / std::max(1, width()), 0.0, 1.0) * (_range.max - _range.min);
    }

    std::vector<uint64_t> _counts;
    DisplayLimits _range;
    std::optional<DisplayLimits> _limits;
    bool _dragging_max = true;
};

namespace {

// Channels are counted from 0 inside and from 1 for the user: index 2 without a name gives
// "Channel 3".
QString channel_label(const std::vector<std::string>& names, int64_t c) {
    return c >= 0 && c < static_cast<int64_t>(names.size()) ? QString::fromStdString(names[static_cast<std::size_t>(c)])
                                                             : QStringLiteral("Channel %1").arg(c + 1);
}

}  // namespace

// The order matters: the menu connects to the dock that _build_panel makes, and image_closed needs
// the timer, the panel and the actions to put everything in the state without an image.
DisplayController::DisplayController(FeatureHost& host, ImageViewer* viewer, NavigationBar* nav_bar, QObject* parent)
    : QObject(parent), _host(host), _viewer(viewer), _nav_bar(nav_bar) {
    _play_timer = new QTimer(this);
    connect(_play_timer, &QTimer::timeout, this, &DisplayController::_playback_tick);
    _build_panel();
    _build_menu();
    connect(_viewer, &ImageViewer::pixel_hovered, this, &DisplayController::_on_pixel_hovered);
    image_closed();
}

void DisplayController::_build_menu() {
    _menu = new QMenu(QStringLiteral("Display"));
    // Actions made here are collected in _image_actions, which image_opened enables and
    // image_closed disables. The panel and scale bar actions are made without it and so keep
    // working with no image open.
    auto add = [&](const QString& text, const char* keys, auto slot, bool image_only = true) {
        QAction* action = _menu->addAction(text);
        if (keys != nullptr) action->setShortcut(QKeySequence(QString::fromLatin1(keys)));
        connect(action, &QAction::triggered, this, slot);
        if (image_only) _image_actions.push_back(action);
        return action;
    };
    _panel_action = _menu->addAction(QStringLiteral("Display Settings Panel"));
    _panel_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+D")));
    _panel_action->setCheckable(true);
    connect(_panel_action, &QAction::toggled, _dock, &QDockWidget::setVisible);
    connect(_dock, &QDockWidget::visibilityChanged, _panel_action, [this](bool visible) {
        // Follows a dock closed by its own button. Setting the state the action already has emits
        // nothing, so the two connections do not chase each other.
        if (!_dock->isFloating() || !visible) _panel_action->setChecked(_dock->isVisible());
        if (visible && !_updating_panel) _refresh_panel();  // the histogram waits for the panel
    });
    // The helper connects triggered, not toggled, so the setChecked calls in _refresh_panel do not
    // switch the mode again.
    _composite_action = add(QStringLiteral("Composite of Channels"), "Ctrl+Shift+K", [this] {
        set_composite(!_composite);
    });
    _composite_action->setCheckable(true);
    _scale_bar_action = _menu->addAction(QStringLiteral("Scale Bar"));
    _scale_bar_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+B")));
    _scale_bar_action->setCheckable(true);
    connect(_scale_bar_action, &QAction::toggled, _viewer, &ImageViewer::set_scale_bar_visible);
    _menu->addSeparator();
    add(QStringLiteral("Previous Z Plane"), ",", [this] { _step('z', -1); });
    add(QStringLiteral("Next Z Plane"), ".", [this] { _step('z', 1); });
    add(QStringLiteral("Previous Time Point"), "[", [this] { _step('t', -1); });
    add(QStringLiteral("Next Time Point"), "]", [this] { _step('t', 1); });
    add(QStringLiteral("Previous Channel"), "PgUp", [this] { _step('c', -1); });
    add(QStringLiteral("Next Channel"), "PgDown", [this] { _step('c', 1); });
    _play_action = add(QStringLiteral("Play / Pause"), "P", [this] { set_playback(!_playing); });
    _menu->addSeparator();
    add(QStringLiteral("Copy View"), "Ctrl+Alt+C", [this] { _copy_view(); });
    add(QStringLiteral("Save View as PNG..."), "Ctrl+Alt+S", [this] { _save_view(false); });
    add(QStringLiteral("Save Full-Resolution PNG..."), "Ctrl+Alt+Shift+S", [this] { _save_view(true); });
}

// Most edit handlers work alike: they return while _updating_panel is set, copy the edited
// channel's settings, change one part and hand the copy to set_channel_display.
void DisplayController::_build_panel() {
    _dock = new QDockWidget(QStringLiteral("Display"));
    _dock->setObjectName(QStringLiteral("displayDock"));
    auto* body = new QWidget(_dock);
    body->setObjectName(QStringLiteral("displayPanel"));
    auto* layout = new QVBoxLayout(body);

    _composite_check = new QCheckBox(QStringLiteral("Composite (checked channels)"), body);
    connect(_composite_check, &QCheckBox::toggled, this, [this](bool on) {
        if (!_updating_panel) set_composite(on);
    });
    layout->addWidget(_composite_check);
    _channel_checks_layout = new QVBoxLayout();
    layout->addLayout(_channel_checks_layout);

    auto* form = new QFormLayout();
    _channel_combo = new QComboBox(body);
    connect(_channel_combo, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Clearing the combo box reports index -1, which must not become the edited channel.
        if (_updating_panel || index < 0) return;
        _edited = index;
        _refresh_panel();
    });
    form->addRow(QStringLiteral("Channel"), _channel_combo);
    layout->addLayout(form);

    _histogram = new HistogramView(body);
    // Needs no _updating_panel check, because the view emits this signal on mouse drags and not
    // from set_limits.
    connect(_histogram, &HistogramView::limits_dragged, this, [this](double lo, double hi) {
        ChannelDisplay d = channel_display(_edited);
        d.limits = DisplayLimits{lo, hi};
        set_channel_display(_edited, d);
    });
    layout->addWidget(_histogram);

    auto* limits = new QFormLayout();
    auto make_spin = [&](double lo, double hi, int decimals) {
        auto* spin = new QDoubleSpinBox(body);
        spin->setRange(lo, hi);
        spin->setDecimals(decimals);
        // Typing reports the value when it is finished, so entering 1200 does not apply 1, 12 and
        // 120 on the way.
        spin->setKeyboardTracking(false);
        return spin;
    };
    _min_spin = make_spin(-1e12, 1e12, 3);
    _max_spin = make_spin(-1e12, 1e12, 3);
    auto typed = [this] {
        if (_updating_panel) return;
        ChannelDisplay d = channel_display(_edited);
        const double lo = _min_spin->value(), hi = _max_spin->value();
        // Written as a negation so that equal values are refused too. The refresh then puts the
        // stored limits back into both boxes.
        if (!(hi > lo)) {
            _host.show_status_message(QStringLiteral("The maximum must be above the minimum."), 4000);
            _refresh_panel();
            return;
        }
        d.limits = DisplayLimits{lo, hi};
        set_channel_display(_edited, d);
    };
    connect(_min_spin, &QDoubleSpinBox::valueChanged, this, typed);
    connect(_max_spin, &QDoubleSpinBox::valueChanged, this, typed);
    limits->addRow(QStringLiteral("Minimum"), _min_spin);
    limits->addRow(QStringLiteral("Maximum"), _max_spin);
    _gamma_spin = make_spin(0.1, 10.0, 2);
    _gamma_spin->setSingleStep(0.1);
    connect(_gamma_spin, &QDoubleSpinBox::valueChanged, this, [this](double g) {
        if (_updating_panel) return;
        ChannelDisplay d = channel_display(_edited);
        d.gamma = g;
        set_channel_display(_edited, d);
    });
    limits->addRow(QStringLiteral("Gamma"), _gamma_spin);
    _colour_combo = new QComboBox(body);
    // The items follow the order of ALL_COLOUR_TABLES, because the handler below and
    // _refresh_panel use the combo index as an index into that array.
    for (ColourTable table : ALL_COLOUR_TABLES) {
        QString name = QString::fromStdString(colour_table_name(table));
        name[0] = name[0].toUpper();
        _colour_combo->addItem(name);
    }
    connect(_colour_combo, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (_updating_panel || index < 0) return;
        ChannelDisplay d = channel_display(_edited);
        d.colour = ALL_COLOUR_TABLES[static_cast<std::size_t>(index)];
        set_channel_display(_edited, d);
    });
    limits->addRow(QStringLiteral("Colour"), _colour_combo);
    _invert_check = new QCheckBox(QStringLiteral("Invert"), body);
    connect(_invert_check, &QCheckBox::toggled, this, [this](bool on) {
        if (_updating_panel) return;
        ChannelDisplay d = channel_display(_edited);
        d.invert = on;
        set_channel_display(_edited, d);
    });
    limits->addRow(QString(), _invert_check);
    layout->addLayout(limits);

    auto* buttons = new QHBoxLayout();
    _auto_button = new QPushButton(QStringLiteral("Auto"), body);
    _auto_button->setToolTip(QStringLiteral("Limits at the 0.1 and 99.9 percentiles of the plane"));
    connect(_auto_button, &QPushButton::clicked, this, [this] { auto_limits_for(_edited); });
    _reset_button = new QPushButton(QStringLiteral("Reset"), body);
    _reset_button->setToolTip(QStringLiteral("Back to the plane's full range, gamma 1, not inverted"));
    connect(_reset_button, &QPushButton::clicked, this, [this] { reset_channel(_edited); });
    buttons->addWidget(_auto_button);
    buttons->addWidget(_reset_button);
    layout->addLayout(buttons);

    auto* play = new QHBoxLayout();
    _play_button = new QPushButton(QStringLiteral("Play"), body);
    _play_button->setCheckable(true);
    connect(_play_button, &QPushButton::toggled, this, [this](bool on) {
        if (!_updating_panel) set_playback(on);
    });
    _fps_spin = new QSpinBox(body);
    _fps_spin->setRange(1, 60);
    _fps_spin->setValue(DEFAULT_FPS);
    _fps_spin->setSuffix(QStringLiteral(" fps"));
    // Connected after the starting value is set, so building the panel does not call set_fps.
    connect(_fps_spin, &QSpinBox::valueChanged, this, &DisplayController::set_fps);
    play->addWidget(_play_button);
    play->addWidget(_fps_spin);
    layout->addLayout(play);
    layout->addStretch(1);

    _dock->setWidget(body);
    _dock->hide();
}

// Resets the state that belongs to one image; limits, colours and hidden channels do not carry
// over. A background read still running for the previous image holds the old source, so
// _finish_read drops its planes.
void DisplayController::image_opened(const Dimensions& dims, const MetadataRecord& metadata) {
    // Stopped before _dims changes, so no tick works with the new image's axes from the old start.
    set_playback(false);
    _open = true;
    _dims = dims;
    // At least one channel, so a count of 0 still leaves a settings entry to edit.
    const auto count = static_cast<std::size_t>(std::max<int64_t>(1, dims.c));
    _settings.assign(count, ChannelDisplay{});
    _visible.assign(count, 1);
    _names = lumenfield::channel_names(metadata, static_cast<int64_t>(count));
    auto it = metadata.find("spatial_calibration");
    _calibration = it != metadata.end() && it->is_object() ? *it : OrderedJson();
    _composite = false;
    _edited = 0;
    _shown.clear();
    // No real index is -1, so the next plane counts as a new position.
    _shown_t = _shown_z = -1;
    _source.reset();  // the file may have changed: a fresh loader for the next reads
    _next_read.reset();
    for (QAction* action : _image_actions) action->setEnabled(true);
    // Must follow the loop, which has just enabled this action along with the others.
    _composite_action->setEnabled(dims.c > 1);
    _rebuild_channel_list();
    _refresh_panel();
}

void DisplayController::image_closed() {
    set_playback(false);
    _open = false;
    // One default entry stays, so that the channel list and code that indexes _settings have an
    // element without an image.
    _settings.assign(1, ChannelDisplay{});
    _visible.assign(1, 1);
    _names.clear();
    _shown.clear();
    _shown_t = _shown_z = -1;
    _source.reset();
    _next_read.reset();
    _composite = false;
    for (QAction* action : _image_actions) action->setEnabled(false);
    _rebuild_channel_list();
    _refresh_panel();
}

// Held by shared pointer, because a running read may still use it after the controller has moved
// on to another file. One read runs at a time, so the loader needs no lock.
struct DisplayController::ChannelSource {
    std::string path;
    std::unique_ptr<BaseLoader> loader;  // opened on the reading thread at the first read
};

// Rebuilds _shown for the position the loader is at and returns its layers at once, without
// waiting for file reads. With channels 0 to 3 checked, 1 current and 0 kept from before, it
// returns 0 and 1 and requests 2 and 3, which arrive through _finish_read.
std::vector<DisplayLayer> DisplayController::layers_for(const Plane& plane, ImageLoader& loader) {
    const int64_t t = loader.current_t();
    const int64_t z = loader.current_z();
    const int64_t current = loader.current_c();
    // The source is also missing after an image was opened or closed, so the same path opened
    // again gets a fresh loader.
    if (_source == nullptr || _source->path != loader.file_path) {
        _source = std::make_shared<ChannelSource>();
        _source->path = loader.file_path;
        _shown.clear();
    }
    // Channels already read at this T and Z are kept; another plane's are not.
    std::vector<std::pair<int64_t, NdArray>> kept;
    if (t == _shown_t && z == _shown_z) kept = std::move(_shown);
    _shown.clear();
    _shown_t = t;
    _shown_z = z;
    // Planes are recognised by their data address, which a new plane may get again after an old
    // one is freed, so the stored address must not survive the change.
    _histogram_plane = nullptr;
    _next_read.reset();
    // A thread not yet joined counts as a pending read, even if its result is no longer wanted;
    // _finish_read clears the flag.
    _read_pending = _read_thread.joinable();
    if (_composite && _dims.c > 1) {
        std::vector<int64_t> missing;
        // Walks the channels upwards, which keeps _shown sorted; _finish_read relies on that order
        // when it inserts.
        for (int64_t c = 0; c < static_cast<int64_t>(_settings.size()); ++c) {
            if (!channel_visible(c)) continue;
            if (c == current) {
                _shown.emplace_back(c, plane);
                continue;
            }
            auto it = std::find_if(kept.begin(), kept.end(), [c](const auto& entry) { return entry.first == c; });
            if (it != kept.end()) _shown.emplace_back(c, it->second);
            else missing.push_back(c);
        }
        // Read at the level of the plane in hand, so the channels of a slide line up with it.
        if (!missing.empty()) _request_channels(ChannelRead{_source, t, z, loader.shown_level(), std::move(missing)});
    }
    // Nothing checked read yet (the current channel hidden): the current plane stands in until then.
    if (_shown.empty()) _shown.emplace_back(current, plane);
    // Without a composite, the edited channel follows the current one; in a composite the user's
    // choice stays. The clamp keeps it a valid index into _settings.
    _edited = std::clamp<int64_t>(_composite ? _edited : current, 0, static_cast<int64_t>(_settings.size()) - 1);
    // A channel just hidden from the composite is not the one edited any more: the panel moves to
    // one shown (a checked one still being read counts as shown).
    if (_composite && !channel_visible(_edited)) {
        // If no channel is checked at all, the one standing in is edited, so that the panel still
        // has a plane to work on.
        const auto visible = std::find(_visible.begin(), _visible.end(), char{1});
        _edited = visible != _visible.end() ? visible - _visible.begin() : _shown.front().first;
    }
    // Refreshed once the window has shown the plane (the panel reads _shown).
    QTimer::singleShot(0, this, &DisplayController::_refresh_panel);
    return _layers();
}

// Holds one waiting request, and a newer one replaces it, so quick stepping through planes does
// not build up a queue. If a thread is running, _finish_read starts the waiting request.
void DisplayController::_request_channels(ChannelRead read) {
    _next_read = std::move(read);
    _read_pending = true;
    if (!_read_thread.joinable()) _start_read();
}

// Needs a waiting request and a joined thread: assigning to a std::thread that is still joinable
// ends the program.
void DisplayController::_start_read() {
    ChannelRead read = std::move(*_next_read);
    _next_read.reset();
    // Becomes null when the controller is destroyed, so a result that is delivered later is
    // ignored.
    QPointer<DisplayController> self(this);
    _read_thread = std::thread([self, read = std::move(read)]() mutable {
        std::vector<std::pair<int64_t, NdArray>> planes;
        std::string error;
        // An exception leaving the thread function would end the program, so its text travels with
        // the result. Planes read before the failure are kept: if channel 3 fails out of 0, 2 and
        // 3, the first two still arrive.
        try {
            ChannelSource& source = *read.source;
            // Opened once and kept in the source, so later reads of the same file skip the
            // opening.
            if (source.loader == nullptr) source.loader = create_loader(source.path);
            for (int64_t c : read.channels)
                planes.emplace_back(c, read_shown_slice(*source.loader, read.level, read.t, read.z, c));
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Lands on the window's thread, which joins this thread there (or in the destructor).
        QMetaObject::invokeMethod(
            qApp,
            [self, read = std::move(read), planes = std::move(planes), error = std::move(error)]() mutable {
                if (self) self->_finish_read(read, std::move(planes), error);
            },
            Qt::QueuedConnection);
    });
}

// Runs on the window's thread, so it can change _shown and the panel directly. It merges planes
// that still fit the position, then starts the waiting request if one remains.
void DisplayController::_finish_read(const ChannelRead& read, std::vector<std::pair<int64_t, NdArray>> planes,
                                     const std::string& error) {
    // The thread posts this call as its last step, so the wait is short. Joining also frees
    // _read_thread for the next start.
    if (_read_thread.joinable()) _read_thread.join();
    // If the user has moved to another plane, switched the composite off or changed the file since
    // the request, the planes are dropped.
    const bool current = _open && _composite && read.source == _source && read.t == _shown_t && read.z == _shown_z;
    bool added = false;
    if (current) {
        for (auto& [c, plane] : planes) {
            // A channel may have been hidden, or supplied as the current plane, while the read
            // ran.
            if (!channel_visible(c) || _shown_plane(c) != nullptr) continue;
            // Inserts before the first higher channel: channel 2 goes between 1 and 4 in a list of
            // 0, 1 and 4.
            const auto at = std::find_if(_shown.begin(), _shown.end(), [c = c](const auto& entry) { return entry.first > c; });
            _shown.emplace(at, c, std::move(plane));
            added = true;
        }
        // A hidden channel that stood in for the checked ones leaves.
        if (added)
            _shown.erase(std::remove_if(_shown.begin(), _shown.end(), [this](const auto& entry) { return !channel_visible(entry.first); }),
                         _shown.end());
        if (!error.empty())
            _host.show_status_message(QStringLiteral("Failed to read the other channels: %1").arg(QString::fromStdString(error)));
    }
    if (_next_read.has_value() && _next_read->source == _source && _next_read->t == _shown_t && _next_read->z == _shown_z) {
        // Asked again while this read ran (the same plane shown anew): only what is still missing.
        auto& wanted = _next_read->channels;
        // If 2 and 3 are waiting and 2 has just arrived, just 3 is read again.
        wanted.erase(std::remove_if(wanted.begin(), wanted.end(), [this](int64_t c) { return _shown_plane(c) != nullptr; }),
                     wanted.end());
        if (wanted.empty()) _next_read.reset();
    }
    if (_next_read.has_value()) _start_read();
    else _read_pending = false;
    // Redraws from _shown directly; nothing has to be requested when just this merge changed the
    // picture.
    if (added) {
        _redraw();
        _refresh_panel();
    }
}

// Destroying a joinable std::thread ends the program, so this waits for a running read, however
// long the file takes.
DisplayController::~DisplayController() {
    if (_read_thread.joinable()) _read_thread.join();
}

// Pairs each shown plane with its settings at the time of the call, so a changed limit or colour
// needs a redraw but no new read.
std::vector<DisplayLayer> DisplayController::_layers() const {
    std::vector<DisplayLayer> layers;
    for (const auto& [c, plane] : _shown) {
        ChannelDisplay d = c < static_cast<int64_t>(_settings.size()) ? _settings[static_cast<std::size_t>(c)] : ChannelDisplay{};
        layers.push_back(DisplayLayer{plane, d, c});
    }
    return layers;
}

// The pointer leads into _shown and is valid until that list changes. Null means the channel is
// hidden or not read yet.
const NdArray* DisplayController::_shown_plane(int64_t channel) const {
    for (const auto& [c, plane] : _shown)
        if (c == channel) return &plane;
    return nullptr;
}

// Limits set for the channel win; otherwise they come from its plane. There is no value when the
// channel is out of range or has neither.
std::optional<DisplayLimits> DisplayController::_effective_limits(int64_t channel) const {
    if (channel < 0 || channel >= static_cast<int64_t>(_settings.size())) return std::nullopt;
    if (_settings[static_cast<std::size_t>(channel)].limits) return _settings[static_cast<std::size_t>(channel)].limits;
    const NdArray* plane = _shown_plane(channel);
    return plane != nullptr ? documented_limits(*plane) : std::nullopt;
}

void DisplayController::set_channel_display(int64_t channel, const ChannelDisplay& display) {
    if (channel < 0 || channel >= static_cast<int64_t>(_settings.size())) return;
    // The negated comparison rejects NaN as well as zero and negative values.
    if (!(display.gamma > 0.0)) return;
    _settings[static_cast<std::size_t>(channel)] = display;
    _redraw();
    _refresh_panel();
}

// Works on the plane in hand, so a channel that is not shown, or a plane that yields no limits,
// leaves the settings as they are.
void DisplayController::auto_limits_for(int64_t channel) {
    const NdArray* plane = _shown_plane(channel);
    if (plane == nullptr) return;
    const auto limits = auto_limits(*plane);
    if (!limits) return;
    ChannelDisplay d = channel_display(channel);
    d.limits = limits;
    set_channel_display(channel, d);
}

void DisplayController::reset_channel(int64_t channel) {
    if (channel < 0 || channel >= static_cast<int64_t>(_settings.size())) return;
    ChannelDisplay d = channel_display(channel);
    d.reset();
    set_channel_display(channel, d);
}

void DisplayController::set_composite(bool on) {
    // A request without an image or with a single channel counts as off.
    on = on && _open && _dims.c > 1;
    if (on == _composite) {
        // A click has already flipped the check box or menu item, so a refused request must still
        // set them back.
        _refresh_panel();
        return;
    }
    _composite = on;
    if (on) {
        // Channels still in grey take the usual colours of a composite.
        for (std::size_t c = 0; c < _settings.size(); ++c)
            if (_settings[c].colour == ColourTable::grey)
                _settings[c].colour = default_composite_colour(static_cast<int64_t>(c), static_cast<int64_t>(_settings.size()));
    }
    // The channel check boxes exist in composite mode alone, so the list is made anew on each
    // switch.
    _rebuild_channel_list();
    _refresh_panel();
    // Comes last, because a directly connected slot runs at once and should find mode, colours and
    // panel in agreement.
    emit planes_needed();
}

void DisplayController::set_channel_visible(int64_t channel, bool visible) {
    if (channel < 0 || channel >= static_cast<int64_t>(_visible.size())) return;
    // Also ends the loop through _refresh_panel, whose setChecked calls come back here with the
    // value already stored.
    if ((_visible[static_cast<std::size_t>(channel)] != 0) == visible) return;
    _visible[static_cast<std::size_t>(channel)] = visible ? 1 : 0;
    _refresh_panel();
    if (_composite) emit planes_needed();
}

void DisplayController::_redraw() {
    if (!_open || _shown.empty()) return;
    _viewer->update_layers(_layers());
}

void DisplayController::_rebuild_channel_list() {
    // Clearing and refilling the combo box changes its index; without the flag, that would
    // overwrite _edited.
    _updating_panel = true;
    // Deleting a check box also takes it out of its layout.
    for (QCheckBox* check : _channel_checks) delete check;
    _channel_checks.clear();
    _channel_combo->clear();
    for (int64_t c = 0; c < static_cast<int64_t>(_settings.size()); ++c) {
        _channel_combo->addItem(channel_label(_names, c));
        if (!_composite) continue;
        auto* check = new QCheckBox(channel_label(_names, c));
        check->setChecked(channel_visible(c));
        // Connected after the initial state is set, so building a box does not report a change.
        connect(check, &QCheckBox::toggled, this, [this, c](bool on) { set_channel_visible(c, on); });
        _channel_checks_layout->addWidget(check);
        _channel_checks.push_back(check);
    }
    _updating_panel = false;
}

// Copies the state into the controls, never the other way. The flag set here stays on to the end,
// because most setters below emit the same signals as user input.
void DisplayController::_refresh_panel() {
    _updating_panel = true;
    const bool has = _open && !_settings.empty();
    _composite_check->setEnabled(has && _dims.c > 1);
    _composite_check->setChecked(_composite);
    _composite_action->setChecked(_composite);
    _channel_combo->setEnabled(has && _composite);
    for (std::size_t c = 0; c < _channel_checks.size() && c < _visible.size(); ++c)
        _channel_checks[c]->setChecked(_visible[c] != 0);
    if (has) _channel_combo->setCurrentIndex(static_cast<int>(_edited));
    // Null while the edited channel is still being read; its controls are then disabled until
    // _finish_read refreshes the panel.
    const NdArray* plane = has ? _shown_plane(_edited) : nullptr;
    for (QWidget* w : std::initializer_list<QWidget*>{_min_spin, _max_spin, _gamma_spin, _invert_check, _colour_combo,
                                                      _auto_button, _reset_button, _histogram}) {
        w->setEnabled(plane != nullptr);
    }
    _play_button->setEnabled(has && (_dims.t > 1 || _dims.z > 1));
    _play_button->setChecked(_playing);
    _play_button->setText(_playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
    if (plane != nullptr) {
        const ChannelDisplay& d = channel_display(_edited);
        const auto limits = _effective_limits(_edited);
        const bool integral = plane->dtype() != DType::f32 && plane->dtype() != DType::f64 && plane->dtype() != DType::c64;
        // The decimals come before the values, because a spin box rounds to its decimals: 0.25 set
        // with none would be stored as 0.
        for (QDoubleSpinBox* spin : {_min_spin, _max_spin}) spin->setDecimals(integral ? 0 : 4);
        if (limits) {
            _min_spin->setValue(limits->min);
            _max_spin->setValue(limits->max);
        }
        _gamma_spin->setValue(d.gamma);
        _invert_check->setChecked(d.invert);
        _colour_combo->setCurrentIndex(static_cast<int>(std::find(ALL_COLOUR_TABLES.begin(), ALL_COLOUR_TABLES.end(), d.colour) -
                                                        ALL_COLOUR_TABLES.begin()));
        // The histogram covers the plane's range and the limits, whichever is wider. Planes far
        // larger than the screen are counted through every n-th row and column.
        const auto range = documented_limits(*plane);
        if (range) {
            // A plane range of 0 to 255 with limits -10 and 200 gives a histogram from -10 to 255,
            // so both lines stay inside it.
            DisplayLimits shown = *range;
            if (limits) shown = {std::min(shown.min, limits->min), std::max(shown.max, limits->max)};
            // A plane of one value, such as 7 throughout, would have no width; 7 to 8 keeps the
            // position formulas from dividing by zero.
            if (!(shown.max > shown.min)) shown.max = shown.min + 1.0;
            // Counted again only for another plane or range, not on every move of a dragged limit,
            // and not while the panel is hidden (opening a file does not wait for it).
            if (_dock->isVisible() && (_histogram_plane != plane->data() || !(_histogram_range == shown))) {
                const DisplayPlan plan = plan_display(*plane, 4096);
                _histogram->set_data(sample_histogram(plan.source, shown, HISTOGRAM_BINS), shown);
                _histogram_plane = plane->data();
                _histogram_range = shown;
            }
        }
        // Outside the recount condition, so the lines follow a dragged limit even when the bars
        // stay.
        _histogram->set_limits(limits);
    } else {
        // The empty range also switches off dragging until there is a plane again.
        _histogram->set_data({}, {});
        _histogram->set_limits(std::nullopt);
        _histogram_plane = nullptr;
    }
    _updating_panel = false;
}

// A value still being read and a point without one both come out as an empty string here;
// _on_pixel_hovered tells them apart.
QString DisplayController::readout_text(int64_t x, int64_t y) const { return _readout(x, y).value_or(QString()); }

// Has three outcomes: no value while the full-resolution sample is pending, an empty string when
// there is nothing to read at the point, and otherwise the text.
std::optional<QString> DisplayController::_readout(int64_t x, int64_t y) const {
    if (_shown.empty() || x < 0 || y < 0) return QString();
    // In deep zoom the viewer counts full-resolution pixels while the planes in hand may be a
    // reduced level of the file. At 1:1 or closer the value is level 0's own; coarser, it is that
    // of the plane's pixel covering the point.
    const int64_t source_w = _viewer->source_width(), source_h = _viewer->source_height();
    std::vector<ReadoutChannel> channels;
    for (const auto& [c, plane] : _shown) {
        ReadoutChannel channel{channel_label(_names, c).toStdString(), {}, plane.dtype()};
        // Asked for a single shown channel; a composite reads each channel from the planes in
        // hand.
        if (_shown.size() == 1) {
            if (auto full = _viewer->full_resolution_sample(x, y)) {
                if (full->pending) return std::nullopt;
                channel.values = std::move(full->values);
                channel.dtype = full->dtype;
            }
        }
        // Reached without a usable full-resolution sample. The multiplication comes before the
        // integer division: x 12345 in a source 40000 wide maps to 3086 in a plane 10000 wide.
        if (channel.values.empty()) {
            int64_t px = x, py = y;
            if (plane.ndim() >= 2 && source_w > plane.dim(1) && source_h > 0) {
                px = x * plane.dim(1) / source_w;
                py = y * plane.dim(0) / source_h;
            }
            channel.values = sample_values(plane, px, py);
        }
        // One channel without a value empties the whole read-out, so a composite does not show
        // part of its channels.
        if (channel.values.empty()) return QString();
        channels.push_back(std::move(channel));
    }
    return QString::fromStdString(pixel_readout_text(x, y, _calibration, channels));
}

void DisplayController::_on_pixel_hovered(qint64 x, qint64 y) {
    if (!_open) return;
    // While the pixel's full-resolution block is read the last read-out stays; the viewer
    // announces the point again when the block arrives.
    if (const auto text = _readout(x, y)) _host.show_status_message(*text);
}

// Moves the navigation bar's controls instead of loading a plane itself, so the bar and the image
// stay in step.
void DisplayController::_step(char axis, int delta) {
    if (!_open) return;
    // Only axes this image has: the hidden controls of another image's axes keep their old range.
    if (axis == 'z') {
        if (_dims.z <= 1) return;
        if (delta < 0) _nav_bar->_z_previous();
        else _nav_bar->_z_next();
    } else if (axis == 't' ? _dims.t > 1 : _dims.c > 1) {
        QSpinBox* spin = axis == 't' ? _nav_bar->time_spin() : _nav_bar->channel_spin();
        // The spin box holds the result to its own range, so a step at either end needs no check
        // here.
        spin->setValue(spin->value() + delta);
    }
}

void DisplayController::set_fps(int fps) {
    _fps = std::clamp(fps, 1, 60);
    if (_playing) {
        // Keep the frame shown and count on from it at the new rate.
        set_playback(false);
        // The restart takes the present frame and a fresh clock. Without it, 3 seconds played at
        // 10 fps would be counted again at a new rate of 20, as 60 frames instead of 30.
        set_playback(true);
    }
}

void DisplayController::set_playback(bool playing) {
    // A request to play is turned into a stop when there is no image or no axis to run along.
    playing = playing && _open && (_dims.t > 1 || _dims.z > 1);
    _playing = playing;
    if (playing) {
        // Time is played if the image has it, otherwise Z; _playback_tick makes the same choice.
        _play_start = _dims.t > 1 ? _nav_bar->time_spin()->value() : _nav_bar->z_slider()->value();
        _play_clock.start();
        // Ticks about twice per frame, so a frame is shown soon after it is due: 10 fps gives 50
        // ms. At 60 fps the integer division gives 8, raised to 10 ms.
        _play_timer->start(std::max(10, 1000 / _fps / 2));
    } else {
        _play_timer->stop();
    }
    if (_play_button != nullptr) {
        _updating_panel = true;
        _play_button->setChecked(playing);
        _play_button->setText(playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
        _updating_panel = false;
    }
}

void DisplayController::_playback_tick() {
    if (!_playing) return;
    // The frame due now, from the clock: a read that overran skips frames instead of queueing them.
    const bool time = _dims.t > 1;
    const int64_t count = time ? _dims.t : _dims.z;
    // Depends on the elapsed time and not on the number of ticks, so late or missed ticks do not
    // slow playback down.
    const auto frame = static_cast<int>(playback_frame(_play_start, static_cast<double>(_play_clock.elapsed()), _fps, count));
    if (time) {
        // With about two ticks per frame, many find the frame already shown and must not set it
        // again.
        if (_nav_bar->time_spin()->value() != frame) _nav_bar->time_spin()->setValue(frame);
    } else if (_nav_bar->z_slider()->value() != frame) {
        _nav_bar->z_slider()->setValue(frame);
    }
}

// Returns either a grab of the viewport as it is on screen, or a new rendering of the planes in
// hand at their own size with the overlays drawn on top. The image is null when there is nothing
// to show.
QImage DisplayController::snapshot(bool source_resolution) const {
    if (!_open || !_viewer->has_image()) return QImage();
    if (!source_resolution) return _viewer->viewport()->grab().toImage();
    const std::vector<DisplayLayer> layers = _layers();
    // The first layer gives the size of the whole picture, so there must be at least one.
    const NdArray& plane = layers.front().plane;
    const int64_t width = plane.dim(1), height = plane.dim(0);
    // The longer side is passed as the size limit; the QImage below relies on pixels of exactly
    // width by height.
    RenderedDisplay rendered = render_layers(layers, std::max(width, height), ResampleFilter::lanczos);
    if (_viewer->scale_bar_visible() && _calibration.is_object()) {
        if (const auto um = _positive_float(_calibration.value("pixel_size_x_um", Json()))) draw_scale_bar(rendered.pixels, *um);
    }
    const bool grey = rendered.pixels.ndim() == 2;
    // Wraps the rendered buffer without copying it. The row length is given because the rows are
    // packed: 101 RGB pixels take 303 bytes, while QImage would otherwise expect rows aligned to 4
    // bytes.
    QImage image(reinterpret_cast<const uchar*>(rendered.pixels.data()), static_cast<int>(width), static_cast<int>(height),
                 static_cast<qsizetype>(width * (grey ? 1 : 3)), grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    // The conversion makes an image with its own memory, which can be returned after the rendered
    // buffer is gone.
    QImage out = image.convertToFormat(QImage::Format_RGB32);
    // The overlays (ruler, selections, markers) as drawn over the picture, scaled to the plane.
    QGraphicsScene* scene = _viewer->scene();
    // The scene's own pictures are hidden for the moment, or they would be painted over the new
    // rendering. Just those visible before are noted, so that others stay hidden afterwards.
    QList<QGraphicsItem*> hidden;
    for (QGraphicsItem* item : scene->items())
        if (item->type() == QGraphicsPixmapItem::Type && item->isVisible()) {
            item->hide();
            hidden.push_back(item);
        }
    if (scene->items().size() > hidden.size()) {
        QPainter painter(&out);
        painter.setRenderHint(QPainter::Antialiasing);
        // Stretches the scene rectangle onto the plane, so an overlay in a scene 1000 wide is
        // drawn four times as large on a plane 4000 wide.
        scene->render(&painter, QRectF(0, 0, static_cast<double>(width), static_cast<double>(height)), scene->sceneRect(),
                      Qt::IgnoreAspectRatio);
    }
    // Must be reached on the way out, or the viewer would be left without its picture.
    for (QGraphicsItem* item : hidden) item->show();
    return out;
}

void DisplayController::_copy_view() {
    const QImage image = snapshot(false);
    if (image.isNull()) return;
    QApplication::clipboard()->setImage(image);
    _host.show_status_message(QStringLiteral("View copied to the clipboard."), 3000);
}

void DisplayController::_save_view(bool source_resolution) {
    if (!_open) return;
    const QString path = QFileDialog::getSaveFileName(_host.dialog_parent(), QStringLiteral("Save View as PNG"),
                                                      QString(), QStringLiteral("PNG images (*.png)"));
    if (path.isEmpty()) return;
    try {
        // Taken after the file dialog has closed, so it shows the view as it is at that moment.
        const QImage image = snapshot(source_resolution);
        // Written beside the destination and moved into place, so a failed save leaves no half file.
        QSaveFile file(path);
        // The steps run in this order and stop at the first failure. Each failure throws into the
        // handler below, so the user gets one kind of message for all of them.
        if (image.isNull() || !file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit())
            throw std::runtime_error("the picture could not be written");
        _host.show_status_message(QStringLiteral("Saved %1").arg(path), 5000);
    } catch (const std::exception& e) {
        _host._show_styled_message(QStringLiteral("Save Failed"),
                                   QStringLiteral("Could not save %1: %2").arg(path, QString::fromStdString(e.what())),
                                   QMessageBox::Warning);
    }
}

}  // namespace lumenfield

#include "display_controller.moc"
