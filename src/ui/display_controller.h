#pragma once
// Display settings of the open image: the "Display" menu and its panel (limits on a histogram,
// typed or "Auto", gamma, invert, colour table, composite of channels), the pixel read-out in the
// status bar, the scale bar, keyboard stepping of Z / T / C, playback and snapshots. The mapping
// of raw values to colours is core's display model; this object keeps the settings per channel
// while a file is open and hands the viewer what to show.
#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/dimensions.h"
#include "core/display_model.h"
#include "core/metadata.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDockWidget;
class QDoubleSpinBox;
class QLabel;
class QMenu;
class QPushButton;
class QSpinBox;
class QTimer;
class QVBoxLayout;

namespace lumenfield {

class FeatureHost;
class HistogramView;
class ImageLoader;
class ImageViewer;
class NavigationBar;

class DisplayController : public QObject {
    Q_OBJECT
public:
    static constexpr int HISTOGRAM_BINS = 256;
    static constexpr int DEFAULT_FPS = 5;

    DisplayController(FeatureHost& host, ImageViewer* viewer, NavigationBar* nav_bar, QObject* parent = nullptr);
    ~DisplayController() override;

    // The "Display" menu and the panel, for the window to place.
    QMenu* menu() const { return _menu; }
    QDockWidget* dock() const { return _dock; }

    // A new image: every channel back to the documented stretch, composite off, playback stopped.
    void image_opened(const Dimensions& dims, const MetadataRecord& metadata);
    void image_closed();
    // What to show with the plane just read at the loader's position: the current channel with
    // its settings, or in a composite every checked channel. The other channels of a composite
    // are read off the window's thread (kept while T and Z stay): until they arrive the layers hold
    // those already read, and the viewer is redrawn as they come.
    std::vector<DisplayLayer> layers_for(const Plane& plane, ImageLoader& loader);
    // Whether channels of the composite shown are still being read.
    bool channels_pending() const { return _read_pending; }
    // The text of the read-out at a source pixel of the layers shown ("" outside the plane and
    // while its full-resolution sample is being read).
    QString readout_text(int64_t x, int64_t y) const;

    // Settings, as the panel changes them (each redraws at once).
    const ChannelDisplay& channel_display(int64_t channel) const { return _settings.at(static_cast<std::size_t>(channel)); }
    void set_channel_display(int64_t channel, const ChannelDisplay& display);
    // "Auto" (0.1 / 99.9 percentiles of the plane shown) and "Reset" (the documented stretch).
    void auto_limits_for(int64_t channel);
    void reset_channel(int64_t channel);
    bool composite() const { return _composite; }
    void set_composite(bool on);
    bool channel_visible(int64_t channel) const { return _visible.at(static_cast<std::size_t>(channel)) != 0; }
    void set_channel_visible(int64_t channel, bool visible);
    const std::vector<std::string>& channel_names() const { return _names; }
    // The channel whose settings the panel edits.
    int64_t edited_channel() const { return _edited; }

    // Playback of T (or Z when the image has one time point).
    void set_playback(bool playing);
    bool playing() const { return _playing; }
    void set_fps(int fps);

    // The view as shown (screen resolution) or the display at the plane's own size with the scale
    // bar and overlays; a null image when nothing is shown.
    QImage snapshot(bool source_resolution) const;

signals:
    // The set of channels shown changed: the window reads the planes again (layers_for).
    void planes_needed();

private:
    void _build_menu();
    void _build_panel();
    void _redraw();
    void _refresh_panel();
    void _rebuild_channel_list();
    void _on_pixel_hovered(qint64 x, qint64 y);
    // The read-out, or nothing while the full-resolution sample is still being read.
    std::optional<QString> _readout(int64_t x, int64_t y) const;
    void _playback_tick();
    void _step(char axis, int delta);
    void _copy_view();
    void _save_view(bool source_resolution);
    const NdArray* _shown_plane(int64_t channel) const;
    std::vector<DisplayLayer> _layers() const;
    // Display settings of channel c as drawn now (limits filled in from the plane when unset).
    std::optional<DisplayLimits> _effective_limits(int64_t channel) const;

    // The other channels of a composite at one T and Z, read on a loader of the window's file of
    // their own (a loader serves one thread at a time): one read at a time, only the latest
    // request waiting; an answer for another plane than the one shown is dropped.
    struct ChannelSource;
    struct ChannelRead {
        std::shared_ptr<ChannelSource> source;
        int64_t t = 0;
        int64_t z = 0;
        std::optional<int64_t> level;  // of the planes the window shows (nothing: the loader's own)
        std::vector<int64_t> channels;
    };
    void _request_channels(ChannelRead read);
    void _start_read();
    void _finish_read(const ChannelRead& read, std::vector<std::pair<int64_t, NdArray>> planes, const std::string& error);

    FeatureHost& _host;
    ImageViewer* _viewer;
    NavigationBar* _nav_bar;

    Dimensions _dims{};
    bool _open = false;
    std::vector<ChannelDisplay> _settings;
    std::vector<char> _visible;
    std::vector<std::string> _names;
    OrderedJson _calibration;
    bool _composite = false;
    int64_t _edited = 0;
    // The planes shown: channel index and plane (one, or the checked channels of a composite),
    // in channel order, and the T and Z they are of.
    std::vector<std::pair<int64_t, NdArray>> _shown;
    int64_t _shown_t = -1;
    int64_t _shown_z = -1;
    std::shared_ptr<ChannelSource> _source;  // the open file, for the reads of other channels
    std::thread _read_thread;
    std::optional<ChannelRead> _next_read;
    bool _read_pending = false;

    bool _playing = false;
    int _fps = DEFAULT_FPS;
    int64_t _play_start = 0;
    QElapsedTimer _play_clock;
    QTimer* _play_timer = nullptr;

    QMenu* _menu = nullptr;
    QAction* _panel_action = nullptr;
    QAction* _composite_action = nullptr;
    QAction* _scale_bar_action = nullptr;
    QAction* _play_action = nullptr;
    std::vector<QAction*> _image_actions;

    QDockWidget* _dock = nullptr;
    QComboBox* _channel_combo = nullptr;
    QCheckBox* _composite_check = nullptr;
    QVBoxLayout* _channel_checks_layout = nullptr;
    std::vector<QCheckBox*> _channel_checks;
    HistogramView* _histogram = nullptr;
    QDoubleSpinBox* _min_spin = nullptr;
    QDoubleSpinBox* _max_spin = nullptr;
    QDoubleSpinBox* _gamma_spin = nullptr;
    QCheckBox* _invert_check = nullptr;
    QComboBox* _colour_combo = nullptr;
    QPushButton* _auto_button = nullptr;
    QPushButton* _reset_button = nullptr;
    QPushButton* _play_button = nullptr;
    QSpinBox* _fps_spin = nullptr;
    bool _updating_panel = false;
    const std::byte* _histogram_plane = nullptr;  // the plane the histogram counts (null: none)
    DisplayLimits _histogram_range;
};

}  // namespace lumenfield
