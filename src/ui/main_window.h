#pragma once
// The program's single window: it owns the open image, the viewer, the side panels, the menus,
// the navigation bar, the status bar, the settings store and the timers, and offers the
// window-wide services other parts use (the styled message box, the display metadata of the open
// image, the close sequence).
//
// The window wires parts that live in files of their own: NavigationBar (navigation_bar.h),
// FolderBrowser (folder_browser.h), ExportController (export_controller.h), RemoteOpenController
// (remote_open.h), ShareController (share_controller.h). Each feature is one
// such object, owned by the window, reaching it through FeatureHost (feature_host.h) and its own
// signals. The window's own code is split by concern: main_window.cpp (construction, layout,
// wiring), main_window_menus.cpp (menus, shortcuts, status bar, recent files),
// main_window_shell.cpp (close sequence, event filter, messages, floating tools, dialogs),
// main_window_files.cpp (opening files), main_window_navigation.cpp (planes and the ruler).
#include <QDateTime>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/image_loader.h"
#include "core/metadata.h"
#include "ui/ai_frame.h"
#include "ui/feature_host.h"

class QAction;
class QDragEnterEvent;
class QDropEvent;
class QMenu;
class QPropertyAnimation;
class QPushButton;
class QScrollArea;
class QSettings;
class QSplitter;
class QTimer;

namespace lumenfield {

class AIPanel;
class AnnotationPanel;
class AnnotationsController;
class DisplayController;
class AccountController;
class ExportController;
class FolderBrowser;
class ImageViewer;
class MetadataPanel;
class NavigationBar;
class RemoteOpenController;
class ShareController;
class SelectionPanel;
class SidePanelFrame;
struct DamagedTile;
class SupportController;
class TileReaders;
class UpdateController;
class WelcomeScreen;
class WorkerShutdown;

class MainWindow : public QMainWindow, public FeatureHost {
    Q_OBJECT
public:
    static constexpr int ANNOTATION_NOTES_PER_SCOPE_LIMIT = 50;
    // The updater's check interval (4 hours) and the delay of the first automatic check.
    static constexpr int UPDATE_CHECK_INTERVAL_SECONDS = 14400;
    static constexpr int FIRST_UPDATE_CHECK_DELAY_MS = 2500;
    static constexpr int STARTUP_STATUS_MS = 5000;
    static constexpr int INITIAL_WIDTH = 1400;
    static constexpr int INITIAL_HEIGHT = 900;
    static constexpr int SMALL_SCREEN_WIDTH = 1280;
    static constexpr int SMALL_SCREEN_HEIGHT = 720;

    // When the parts that start hidden (file list, side panels, floating support and AI tools)
    // join the window: at once, or right after the window's first paint (the program's own start,
    // so the welcome screen shows sooner). Until then they exist outside the window, and the
    // first user input, like complete_setup(), brings them in.
    enum class HiddenParts { BuiltNow, JoinAfterFirstPaint };

    explicit MainWindow(QWidget* parent = nullptr, HiddenParts hidden_parts = HiddenParts::BuiltNow);
    ~MainWindow() override;

    // Puts the hidden parts into the window (once; later calls do nothing).
    void complete_setup();
    bool setup_complete() const { return _setup_complete; }

    // The one modal message box of the window, styled like every other dialog. `compact` keeps
    // labels 220-320 px wide with smaller type. Returns the button the user pressed.
    int _show_styled_message(const QString& title, const QString& text,
                             QMessageBox::Icon icon = QMessageBox::Information,
                             const QString& informative_text = QString(), bool compact = false) override;
    // A copy of the open image's metadata record with "display_name" (and "source_url" for images
    // from a link) added; none when no image is loaded. The loader's record is never changed.
    std::optional<MetadataRecord> _get_display_metadata();
    static QString _default_main_status_message();

    // Opens a file (the command line, the open dialog, drops, recent files, downloads).
    void _load_file(const QString& file_path, const std::optional<QString>& source_url = std::nullopt,
                    bool scan_folder = true,
                    const std::optional<QString>& display_name = std::nullopt);
    void _refresh_welcome_greeting();
    QString _welcome_user_name() const;

    void _show_about();
    void _show_system_info();
    // Help > Keyboard Shortcuts: every command with keys, from the menus, and the viewer's keys.
    void _show_keyboard_shortcuts();
    QList<QPair<QString, QString>> _keyboard_shortcuts() const;
    // File > Close: back to the welcome screen.
    void _close_file();
    // View > Magnification: zooms so the image is seen as through that objective.
    void _zoom_to_magnification(double magnification);
    void _refresh_magnification();
    std::optional<double> native_magnification_now() const { return _native_magnification; }

    // Plane navigation and display refresh (main_window_navigation.cpp).
    void _update_ui_for_new_image();
    void _update_image_display();
    // Raise ImageLoadError for dimensions or a plane the window cannot show.
    static void _check_dimensions(const Dimensions& dims);
    static void _check_plane(const Plane& plane);
    // Shows a plane already read (and checked) and refreshes metadata and calibration with it.
    void _show_plane(const Plane& plane);
    // Hatches the tiles of the shown plane that could not be read and names them in the status bar.
    void _show_damaged_tiles(const Plane& plane, const std::vector<DamagedTile>& damaged);
    // The view a newly opened file's planes are read for: the viewer's size in device pixels (the
    // screen's while the viewer has no size yet) and the maximum display size.
    ViewSize _view_size() const;
    void _on_time_changed(int value);
    void _on_z_changed(int value);
    void _on_channel_changed(int index);
    // Runs one plane change and shows the new plane; a failure is logged and shown as
    // "Failed to change {what}: ...".
    void _change_plane(const char* what, const std::function<void()>& step);
    // The ruler: the "Measure" button and action, the clear commands, the viewer's results, and
    // the calibration handed to the viewer and the metadata panel with every plane.
    void _toggle_measurement_mode(bool enabled);
    void _clear_measurement();
    void _on_measurement_changed(const OrderedJson& measurement);
    void _sync_measurement_calibration(const std::optional<MetadataRecord>& metadata);

    // AI analysis (main_window_ai.cpp): the View-menu toggle, the floating launcher, the selected
    // region, and the two frame providers with their metadata hint.
    void _toggle_ai_panel(bool checked);
    // Action and launcher enabled only with an image; without one the panel is hidden.
    void _refresh_ai_controls(bool image_loaded);
    void _run_ai_analysis_from_launcher();
    void _analyze_selected_region();
    AIFrame _get_ai_frame();
    AIFrame _get_selected_ai_frame();
    AIFrame _prepare_ai_frame(std::optional<NdArray> image, const OrderedJson& view_info);
    AIPanel* ai_panel() const { return _ai_panel; }
    QPushButton* ai_launcher() const { return _ai_launcher; }
    QAction* ai_panel_action() const { return _ai_panel_action; }
    SelectionPanel* selection_panel() const { return _selection_panel; }
    // The side panels' frames in the splitter (title strip, close button, scrolling body), in
    // order: file list, selection tools, annotations, metadata, AI analysis.
    enum SidePanel { FILE_LIST, SELECTION_TOOLS, ANNOTATIONS, METADATA, AI_ANALYSIS, SIDE_PANEL_COUNT };
    SidePanelFrame* side_panel_frame(SidePanel which) const { return _frames[which]; }
    QAction* side_panel_action(SidePanel which) const { return _panel_actions[which]; }

    // FolderBrowser's folder scan, under its documented name.
    static QStringList _collect_supported_files(const QString& folder_path, bool recursive);

    // Recent files and the damaged-file dialog (main_window_files.cpp, main_window_menus.cpp).
    void _add_to_recent_files(const QString& path);
    void _save_recent_files();
    void _open_recent_file(const QString& path);
    void _clear_recent_files();
    // Returns true when the user asked for support.
    bool _show_corrupted_file_message(const QString& file_path, const QString& error, bool damaged = true);
    void _open_support_for_file_issue(const QString& file_path, const QString& issue_summary);

    // The menu command "Export Current Image as TIFF..." (export_controller.h).
    void _export_current_image_as_tiff();

    // FeatureHost: what the window's parts may ask of it.
    std::optional<OpenImage> open_image() const override;
    QWidget* dialog_parent() override { return this; }
    QSettings& settings() override { return *_settings; }
    void show_status_message(const QString& text, int timeout_ms = 0) override;
    WorkerShutdown& workers() override { return *_workers; }
    bool has_pending_user_work() const override;

    // Read-only views for the rest of the window and for tests.
    ImageViewer* viewer() const { return _viewer; }
    NavigationBar* navigation_bar() const { return _nav_bar; }
    FolderBrowser& folder_browser() const { return *_folder_browser; }
    ExportController& export_controller() const { return *_export; }
    AccountController& account_controller() const { return *_account; }
    AnnotationsController& annotations_controller() const { return *_annotations; }
    DisplayController& display_controller() const { return *_display; }
    RemoteOpenController& remote_open() const { return *_remote; }
    ShareController& share_controller() const { return *_share; }
    SupportController& support_controller() const { return *_support; }
    UpdateController& update_controller() const { return *_updates; }
    WelcomeScreen* welcome_screen() const { return _welcome_screen; }
    bool has_image() const { return _image_loader != nullptr && _image_loader->is_loaded(); }
    QDateTime last_user_input_at() const { return _last_user_input_at; }
    QTimer* update_check_timer() const { return _update_check_timer; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class MainWindowTestAccess;  // tests read the window's state

    // Construction (main_window.cpp).
    void _create_timers();
    void _setup_ui();
    QWidget* _build_viewer_container();
    void _connect_navigation_bar();
    void _setup_display_controls();
    void _attach_navigation_bar();
    void _setup_floating_tools();
    void _apply_feature_availability();
    void _set_window_icon();
    void _after_first_paint();

    // Menus, shortcuts and status bar (main_window_menus.cpp).
    void _setup_menu();
    void _setup_shortcuts();
    void _setup_status_bar();
    void _load_recent_files();
    void _update_recent_files_menu();

    // Window-wide behaviour (main_window_shell.cpp).
    void _schedule_floating_tools_reposition();
    void _reposition_support_ui();
    // The launcher pair: both hidden while the support drawer is open.
    void _place_floating_launchers();
    int _visible_navigation_height() const;
    void _run_automatic_update_check();
    void _on_zoom_changed(double zoom_level);
    void _toggle_auto_update_check(bool enabled);
    void _open_release_notes();

    // Files (main_window_files.cpp).
    void _open_file();
    void _open_url_dialog();
    void _close_image_loader();
    // Back to the welcome screen with every image control off and the side panels empty.
    void _show_no_image();

    // Side panels (main_window_panels.cpp): frames, View-menu entries, remembered state.
    void _build_side_panel_frames();
    void _on_side_panel_visibility(SidePanel which, bool visible, bool by_user);
    void _set_side_panel_wanted(SidePanel which, bool wanted);
    bool _side_panel_wanted(SidePanel which) const;
    void _setup_panel_actions(QMenu* view_menu);
    void _fit_initial_size();
    void _restore_window_state();
    void _save_window_state();

    // Open image.
    std::unique_ptr<ImageLoader> _image_loader;
    // The open file's loaders for deep-zoom tile reads, shared by the tile sources of its planes.
    std::shared_ptr<TileReaders> _tile_readers;
    std::optional<QString> _current_file_path;
    std::optional<QString> _current_display_name;
    std::optional<QString> _current_source_url;

    QStringList _recent_files;
    OrderedJson _measurement_calibration;  // the shown image's calibration (null: none)

    // The window's parts.
    NavigationBar* _nav_bar = nullptr;
    FolderBrowser* _folder_browser = nullptr;
    ExportController* _export = nullptr;
    AccountController* _account = nullptr;
    AnnotationsController* _annotations = nullptr;
    WorkerShutdown* _workers = nullptr;  // every worker thread, stopped together at close
    DisplayController* _display = nullptr;
    RemoteOpenController* _remote = nullptr;
    ShareController* _share = nullptr;
    UpdateController* _updates = nullptr;

    QTimer* _update_check_timer = nullptr;

    SupportController* _support = nullptr;  // the support drawer and its launcher
    bool _first_paint_seen = false;
    bool _setup_complete = false;
    QAction* _support_action = nullptr;

    QDateTime _last_user_input_at;
    std::unique_ptr<QSettings> _settings;
    bool _floating_reposition_pending = false;

    // Interface.
    QSplitter* _splitter = nullptr;
    QWidget* _viewer_container = nullptr;
    WelcomeScreen* _welcome_screen = nullptr;
    ImageViewer* _viewer = nullptr;
    QScrollArea* _nav_scroll_area = nullptr;
    SelectionPanel* _selection_panel = nullptr;
    AnnotationPanel* _annotation_panel = nullptr;
    MetadataPanel* _metadata_panel = nullptr;
    AIPanel* _ai_panel = nullptr;
    QPushButton* _ai_launcher = nullptr;

    QAction* _open_action = nullptr;
    QAction* _open_url_action = nullptr;
    QAction* _open_folder_action = nullptr;
    QAction* _export_action = nullptr;
    QMenu* _recent_menu = nullptr;
    QAction* _share_action = nullptr;
    QAction* _zoom_in_action = nullptr;
    QAction* _zoom_out_action = nullptr;
    QAction* _fit_action = nullptr;
    QAction* _actual_pixels_action = nullptr;
    QAction* _measure_action = nullptr;
    QAction* _clear_measure_action = nullptr;
    QAction* _annotate_action = nullptr;
    QAction* _ai_panel_action = nullptr;
    QAction* _check_updates_action = nullptr;
    QAction* _auto_update_action = nullptr;
    QAction* _release_notes_action = nullptr;
    QAction* _account_action = nullptr;
    QAction* _close_action = nullptr;
    QMenu* _magnification_menu = nullptr;
    std::optional<double> _native_magnification;
    SidePanelFrame* _frames[SIDE_PANEL_COUNT] = {};
    QAction* _panel_actions[SIDE_PANEL_COUNT] = {};
    bool _restore_splitter = false;
};

}  // namespace lumenfield
