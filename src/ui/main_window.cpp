// MainWindow: construction, layout and the wiring of its parts.
#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <iostream>

#include "ui/ai_panel.h"
#include "ui/annotation_panel.h"
#include "ui/annotations_controller.h"
#include "ui/app_info.h"
#include "ui/app_telemetry.h"
#include "core/display_model.h"
#include "ui/damaged_tiles.h"
#include "ui/display_controller.h"
#include "ui/export_controller.h"
#include "ui/remote_open.h"
#include "ui/share_controller.h"
#include "ui/features.h"
#include "ui/folder_browser.h"
#include "ui/image_viewer.h"
#include "ui/account_controller.h"
#include "ui/metadata_panel.h"
#include "ui/modern_styles.h"
#include "ui/navigation_bar.h"
#include "ui/screen_profile.h"
#include "ui/selection_panel.h"
#include "ui/settings_keys.h"
#include "services/support.h"
#include "services/telemetry.h"
#include "ui/support_controller.h"
#include "ui/support_panel.h"
#include "ui/update_controller.h"
#include "ui/welcome_screen.h"
#include "ui/workers/worker_shutdown.h"

namespace lumenfield {

// Builds the parts in dependency order: settings, worker register, widgets, menu, then the
// controllers that take those widgets and actions as arguments. Moving a step up can hand a
// controller a pointer that is not set yet. The last input time starts at the epoch, so a window
// nobody has touched reads as idle since 1970.
MainWindow::MainWindow(QWidget* parent, HiddenParts hidden_parts)
    : QMainWindow(parent), _last_user_input_at(QDateTime::fromSecsSinceEpoch(0, Qt::UTC)) {
    // 1. State (initialised above) and the settings store. The machine profile must see the
    // screen before anything measures it (the viewer does, below).
    hand_primary_screen_to_machine_profile();
    // Opened before _setup_ui(), which reads the AI panel's language from it.
    _settings = open_settings_store();
    // Each new window drops whatever is stored under this key; removing an absent key does
    // nothing.
    _settings->remove(QString::fromLatin1(settings_keys::OPENAI_API_KEY));

    // 2. The account, update and remote-slide services join here as they are built.
    _account = new AccountController(*this, this);

    // 3. Telemetry restarts with a session of the window's own.
    telemetry::init();

    // 4. Timers, and the register of worker threads the close sequence stops.
    _create_timers();
    // Must exist before _setup_ui(), which hands it to the viewer and to the AI panel.
    _workers = new WorkerShutdown(this);

    // 5. Every input anywhere in the program counts as user activity.
    qApp->installEventFilter(this);

    // 6. Interface.
    _setup_ui();
    // The steps below use menu actions such as _account_action, _support_action and
    // _export_action, so the menu comes first.
    _setup_menu();
    _account->attach_account_entry(_account_action);
    connect(_account, &AccountController::account_changed, this, &MainWindow::_refresh_welcome_greeting);
    // _support already exists here: _setup_ui() made it through _setup_floating_tools().
    connect(_support_action, &QAction::triggered, _support, &SupportController::_show_support_panel);
    _setup_shortcuts();
    _export = new ExportController(*this, _export_action, this);
    connect(_export, &ExportController::open_requested, this, [this](const QString& path) { _load_file(path); });
    // A selected rectangle is what gets exported; the channels keep the colours they are shown in.
    _export->view_state = [this] {
        ExportController::ViewState view;
        // Only an object whose shape is "rectangle" sets view.region; another shape or a
        // non-object leaves it unset. A missing crop number reads as 0.
        const OrderedJson region = _viewer->selected_region_info();
        if (region.is_object() && region.value("shape", std::string()) == "rectangle")
            view.region = ExportRegion{region.value("crop_x", int64_t{0}), region.value("crop_y", int64_t{0}),
                                       region.value("crop_width", int64_t{0}), region.value("crop_height", int64_t{0})};
        // This callback is installed before _setup_display_controls() creates _display, hence the
        // test. The colours are added in channel order, one per channel name.
        if (_display != nullptr) {
            try {
                for (std::size_t c = 0; c < _display->channel_names().size(); ++c)
                    view.channel_colours.push_back(
                        colour_table_rgb(_display->channel_display(static_cast<int64_t>(c)).colour, 255));
            } catch (const std::out_of_range&) {
                // Colours gathered before the throw are dropped too: if index 2 of 4 channels
                // fails, the list comes back empty, not with two entries.
                view.channel_colours.clear();  // settings not made for this image yet
            }
        }
        return view;
    };
    _setup_display_controls();
    // Needs the viewer and panels from _setup_ui() as well as the menu actions, so it follows
    // both. findChild() looks the selection action up by object name; if no action has that name,
    // null is passed on.
    _annotations = new AnnotationsController(
        *this, _account->manager(), _viewer, _annotation_panel, _selection_panel,
        {_nav_bar->annotate_button(), _annotate_action, _nav_bar->selections_button(),
         findChild<QAction*>(QStringLiteral("selectionPanelAction")), _nav_bar->measure_button(), _measure_action},
        this);
    connect(_account, &AccountController::account_changed, _annotations, &AnnotationsController::account_changed);
    // A session the service ended (a 401) shows as signed out at once in the account entry and greeting.
    connect(_annotations, &AnnotationsController::signed_out, _account, &AccountController::refresh_account_entry);
    connect(_annotations, &AnnotationsController::signed_out, this, &MainWindow::_refresh_welcome_greeting);
    _remote = new RemoteOpenController(*this, this);
    connect(_remote, &RemoteOpenController::open_requested, this,
            [this](const QString& path, const QString& url, const QString& name) { _load_file(path, url, false, name); });
    // The zero timer closes the window from the event loop, once the emitting call has returned,
    // and not in the middle of the controller's own signal.
    connect(_remote, &RemoteOpenController::close_window_requested, this, [this] { QTimer::singleShot(0, this, &QWidget::close); });
    // The callbacks read the window's state when they are called, so they follow the image that is
    // open at that time and not the one open at construction.
    _share = new ShareController(*this,
                                 {[this] { return _get_display_metadata(); },
                                  [this] { return NdArray(_image_loader->get_picture_slice(SHARE_PREVIEW_MAX_EDGE)); },
                                  [this] {
                                      // The order is time, z, channel. All three have the same
                                      // type, so a swap would still compile.
                                      return std::array<std::int64_t, 3>{_image_loader->current_t(), _image_loader->current_z(),
                                                                         _image_loader->current_c()};
                                  }},
                                 this);
    connect(_share_action, &QAction::triggered, _share, &ShareController::_share_current_image);
    connect(_nav_bar->share_button(), &QPushButton::clicked, _share, &ShareController::_share_current_image);
    // The updater asks for the window's state through these callbacks: an open image, a running
    // download or export, pending work and the time of the last input. The one that quits runs
    // from a zero timer, so the updater's call returns before the window closes.
    _updates = new UpdateController(
        *this,
        {[this] { return has_image(); }, [this] { return _remote->is_downloading() || _export->is_running(); },
         [this] { return has_pending_user_work(); }, [this] { return _last_user_input_at; },
         [this] { QTimer::singleShot(0, this, [this] { close(); qApp->quit(); }); }, {}},
        _check_updates_action, this);
    _updates->_track_completed_update_if_any();
    _setup_status_bar();
    _load_recent_files();
    // The window icon (decoding the logo and scanning Qt's image plugins, a few ms) is set right
    // after the first paint: the window appears sooner and the icon follows at once.
    _apply_feature_availability();

    // 7. Ready.
    const QString quality = _viewer->get_quality_level();
    telemetry::track("app_start", OrderedJson{{"quality_level", quality.toStdString()}});
    _refresh_welcome_greeting();

    // The program's own start brings back the last run's place, size and splitter.
    if (hidden_parts == HiddenParts::JoinAfterFirstPaint) _restore_window_state();
    // With BuiltNow the hidden parts join before the constructor returns; otherwise they wait for
    // _after_first_paint().
    if (hidden_parts == HiddenParts::BuiltNow) complete_setup();

    // 8. The first automatic update check.
    QTimer::singleShot(FIRST_UPDATE_CHECK_DELAY_MS, this, &MainWindow::_run_automatic_update_check);

    // 9.
    statusBar()->showMessage(QStringLiteral("Ready | Rendering Quality: %1").arg(quality.toUpper()),
                             STARTUP_STATUS_MS);
}

// The body runs before the base class deletes the window's children, so _support can still be
// asked for its panel and launcher. The application object may already be gone, hence the test on
// qApp.
MainWindow::~MainWindow() {
    if (qApp != nullptr) qApp->removeEventFilter(this);
    // Parts that never joined the window have no parent to delete them.
    for (QWidget* part : std::initializer_list<QWidget*>{
             _nav_bar, _selection_panel, _annotation_panel, _metadata_panel, _ai_panel,
             _support->panel(), _support->launcher(), _ai_launcher}) {
        // A part that has joined the window is left to its parent, which deletes it.
        if (part != nullptr && part->parent() == nullptr) delete part;
    }
}

// complete_setup() returns at once if the constructor already ran it, but the icon is still set
// here.
void MainWindow::_after_first_paint() {
    complete_setup();
    _set_window_icon();
}

// Every part built here was made without a parent and hidden: no style sheet was applied and
// nothing was measured yet, which is most of what building them costs. Joining the window
// applies both; hidden widgets stay hidden when they are reparented.
void MainWindow::complete_setup() {
    if (_setup_complete) return;
    // Set before the work starts, so a nested call during the building also returns at once and
    // nothing is joined twice.
    _setup_complete = true;
    _build_side_panel_frames();
    // These three float over the viewer area: they become children of the container but are added
    // to no layout.
    for (QWidget* tool : std::initializer_list<QWidget*>{_support->panel(), _support->launcher(), _ai_launcher}) {
        tool->setParent(_viewer_container);
    }
    // No layout places the floating tools, so their positions must be worked out again now that
    // they have a parent.
    _schedule_floating_tools_reposition();
}

// The repeating timer first fires after a full interval; the constructor's single shot covers the
// check soon after start. Seconds become milliseconds here, so 3600 would give 3,600,000. As an
// int, the result must stay below about 24 days.
void MainWindow::_create_timers() {
    _update_check_timer = new QTimer(this);
    _update_check_timer->setInterval(UPDATE_CHECK_INTERVAL_SECONDS * 1000);
    connect(_update_check_timer, &QTimer::timeout, this, &MainWindow::_run_automatic_update_check);
    _update_check_timer->start();
}

void MainWindow::_setup_ui() {
    // One joined string, because a second setStyleSheet() call would replace the first. Children
    // inherit it, while parts without a parent get it when they join the window.
    setStyleSheet(get_modern_stylesheet() + QStringLiteral("\n") + get_message_box_stylesheet() +
                  QStringLiteral("\n") + get_progress_dialog_stylesheet());

    auto* central = new QWidget(this);
    auto* central_layout = new QHBoxLayout(central);
    central_layout->setContentsMargins(0, 0, 0, 0);
    central_layout->setSpacing(0);

    _splitter = new QSplitter(Qt::Horizontal, central);
    // Dragging a handle cannot shrink a pane to nothing.
    _splitter->setChildrenCollapsible(false);
    central_layout->addWidget(_splitter);

    // Only the viewer area joins the splitter now; the file list (index 0) and the side panels
    // follow in complete_setup().
    _folder_browser = new FolderBrowser(*this, this);
    connect(_folder_browser, &FolderBrowser::open_requested, this, [this](const QString& path) { _load_file(path); });
    // Needs _folder_browser, since the welcome screen and the navigation bar connect to it. It
    // also creates _viewer and _nav_bar, so the lines that use those two come afterwards.
    _splitter->addWidget(_build_viewer_container());
    connect(_folder_browser, &FolderBrowser::navigation_changed, _nav_bar, &NavigationBar::set_folder_position);
    // The viewer keeps Left / Right and its panning keys; Up / Down move through the folder.
    _folder_browser->take_up_down_keys_from(_viewer);

    // Without a parent, this panel and the ones below belong to the window's destructor until they
    // are joined.
    _selection_panel = new SelectionPanel(nullptr);
    _selection_panel->hide();

    _annotation_panel = new AnnotationPanel(nullptr, ANNOTATION_NOTES_PER_SCOPE_LIMIT);
    _annotation_panel->hide();

    _metadata_panel = new MetadataPanel(nullptr);
    _metadata_panel->hide();

    _ai_panel = new AIPanel(*_workers);
    _ai_panel->set_language(
        read_setting_text(*_settings, QString::fromLatin1(settings_keys::AI_ANALYSIS_LANGUAGE)));
    _ai_panel->hide();
    // The panel gets a function and not a frame, so it can fetch the current one whenever it asks.
    _ai_panel->set_frame_provider([this] { return _get_ai_frame(); });
    connect(_selection_panel, &SelectionPanel::analyze_requested, this, &MainWindow::_analyze_selected_region);

    setCentralWidget(central);
    _setup_floating_tools();

    setAcceptDrops(true);
    setWindowTitle(QStringLiteral("Lumenfield - Microscopy Image Viewer"));
    resize(INITIAL_WIDTH, INITIAL_HEIGHT);
    _fit_initial_size();
}

// Builds the central area: welcome screen, viewer and navigation strip stacked in one column. The
// viewer and the strip start hidden, and hidden widgets take no layout space, so at first the
// welcome screen fills it all.
QWidget* MainWindow::_build_viewer_container() {
    _viewer_container = new QWidget(_splitter);
    _viewer_container->setObjectName(QStringLiteral("viewerContainer"));
    _viewer_container->setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new QVBoxLayout(_viewer_container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    _welcome_screen = new WelcomeScreen(_viewer_container);
    layout->addWidget(_welcome_screen, 1);
    connect(_welcome_screen, &WelcomeScreen::open_file_clicked, this, &MainWindow::_open_file);
    connect(_welcome_screen, &WelcomeScreen::open_url_clicked, this, &MainWindow::_open_url_dialog);
    connect(_welcome_screen, &WelcomeScreen::open_folder_clicked, _folder_browser, &FolderBrowser::_open_folder);
    connect(_welcome_screen, &WelcomeScreen::recent_file_clicked, this, &MainWindow::_open_recent_file);

    _viewer = new ImageViewer(_viewer_container);
    _viewer->set_worker_shutdown(_workers);
    layout->addWidget(_viewer, 1);
    _viewer->hide();
    connect(_viewer, &ImageViewer::zoom_changed, this, &MainWindow::_on_zoom_changed);
    connect(_viewer, &ImageViewer::measurement_changed, this, &MainWindow::_on_measurement_changed);
    connect(_viewer, &ImageViewer::tile_damaged, this,
            [this](int level, qint64 column, qint64 row, const QString& error) {
                // The single tile is wrapped in a list to reuse the shared message text, with an
                // empty rectangle for its area. The message stays for 15 seconds unless a later
                // one, such as the next damaged tile, replaces it.
                statusBar()->showMessage(damaged_tiles_message({DamagedTile{level, column, row, QRect(), error.toStdString()}}),
                                         15000);
            });

    _nav_scroll_area = new QScrollArea(_viewer_container);
    _nav_scroll_area->setObjectName(QStringLiteral("navScrollArea"));
    // The bar stretches with the strip. When the window is narrower than the bar's minimum width,
    // it scrolls sideways instead of forcing the window wider.
    _nav_scroll_area->setWidgetResizable(true);
    _nav_scroll_area->setFrameShape(QFrame::NoFrame);
    _nav_scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _nav_scroll_area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _nav_scroll_area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Made without a parent and not yet placed in the scroll area; _attach_navigation_bar() does
    // that. Its signals can be connected before then.
    _nav_bar = new NavigationBar();
    _connect_navigation_bar();
    layout->addWidget(_nav_scroll_area);
    _nav_scroll_area->hide();

    // The application-wide filter already passes these two widgets' events to eventFilter(), so it
    // is called a second time for an event that the first call lets through.
    _viewer_container->installEventFilter(this);
    _nav_bar->installEventFilter(this);
    return _viewer_container;
}

// Plane changes go through the window's own slots, folder steps to the folder browser and zoom
// straight to the viewer. Both receivers must exist by now, because connecting to a null object
// fails with only a runtime warning.
void MainWindow::_connect_navigation_bar() {
    connect(_nav_bar, &NavigationBar::time_changed, this, &MainWindow::_on_time_changed);
    connect(_nav_bar, &NavigationBar::z_changed, this, &MainWindow::_on_z_changed);
    connect(_nav_bar, &NavigationBar::channel_changed, this, &MainWindow::_on_channel_changed);
    connect(_nav_bar, &NavigationBar::previous_image_requested, _folder_browser, &FolderBrowser::_load_previous_image);
    connect(_nav_bar, &NavigationBar::next_image_requested, _folder_browser, &FolderBrowser::_load_next_image);
    connect(_nav_bar, &NavigationBar::zoom_out_requested, _viewer, &ImageViewer::zoom_out);
    connect(_nav_bar, &NavigationBar::zoom_in_requested, _viewer, &ImageViewer::zoom_in);
    connect(_nav_bar, &NavigationBar::fit_requested, _viewer, &ImageViewer::reset_zoom);
    connect(_nav_bar, &NavigationBar::measure_toggled, this, &MainWindow::_toggle_measurement_mode);
    connect(_nav_bar, &NavigationBar::clear_measurement_requested, this, &MainWindow::_clear_measurement);
}

// Runs after the menu is built, because the place of "Display" is found from the entries already
// there. Handing the menu's own window flags back to setParent() matters: the form without flags
// clears them, and the menu would stop being a popup.
void MainWindow::_setup_display_controls() {
    _display = new DisplayController(*this, _viewer, _nav_bar, this);
    // The "Display" menu goes before Help, the panel docks on the right (hidden until asked for).
    const QList<QAction*> menus = menuBar()->actions();
    // Made without a parent, the menu took none of the window's style (its type came out smaller
    // than the other menus'): it joins the menu bar like they do.
    _display->menu()->setParent(menuBar(), _display->menu()->windowFlags());
    // The last entry is taken to be Help: with File, View, Help the new menu lands third. On an
    // empty bar, null makes insertMenu() append.
    menuBar()->insertMenu(menus.isEmpty() ? nullptr : menus.last(), _display->menu());
    addDockWidget(Qt::RightDockWidgetArea, _display->dock());
    connect(_display, &DisplayController::planes_needed, this, [this] {
        // The empty callback changes no position; the request only takes the same route as a
        // change of plane. Without an image it is dropped.
        if (has_image()) _change_plane("display", [] {});
    });
}

// Until this runs the bar has no parent, and the destructor deletes it if that never happens.
void MainWindow::_attach_navigation_bar() { _nav_bar->attach_to(_nav_scroll_area); }

// Creates the support controller and the AI launcher. Their widgets get the viewer container as
// parent only in complete_setup(), so their final placing happens after that.
void MainWindow::_setup_floating_tools() {
    SupportController::Hooks hooks;
    // The return type is spelled out because the two returns differ in type: nullptr becomes a
    // JSON null, the other is the built context.
    hooks.slide_context = [this]() -> OrderedJson {
        const std::optional<MetadataRecord> metadata = _get_display_metadata();
        // Tested before the loader is asked for its position, so without metadata _image_loader is
        // not touched.
        if (!metadata) return nullptr;
        return build_support_slide_context(*metadata, _image_loader->current_t(), _image_loader->current_z(),
                                           _image_loader->current_c());
    };
    hooks.navigation_height = [this] { return _visible_navigation_height(); };
    hooks.place_launchers = [this] { _place_floating_launchers(); };
    // The callbacks are moved into the controller, so hooks must not be used after this call.
    _support = new SupportController(*this, QString::fromStdString(telemetry::client::get_machine_id()),
                                     std::move(hooks), this);
    connect(_support, &SupportController::contact_profile_saved, this, &MainWindow::_refresh_welcome_greeting);

    _ai_launcher = new QPushButton(QStringLiteral("AI Analysis"));
    _ai_launcher->setObjectName(QStringLiteral("aiLauncherButton"));
    _ai_launcher->setCursor(Qt::PointingHandCursor);
    _ai_launcher->setToolTip(QStringLiteral("Analyze the current frame with AI"));
    apply_floating_effect(_ai_launcher, 22, 7);
    _ai_launcher->hide();
    connect(_ai_launcher, &QPushButton::clicked, this, &MainWindow::_run_ai_analysis_from_launcher);

    _schedule_floating_tools_reposition();
}

// Needs the menu actions, the welcome screen and the support launcher, so the constructor calls it
// once they are built.
void MainWindow::_apply_feature_availability() {
    const QString not_built = QString::fromLatin1(features::NOT_BUILT_TIP);
    // Only switches things off: an available action is left as it was, and a null action is
    // skipped.
    auto gate = [&](QAction* action, bool built) {
        if (!built && action != nullptr) features::show_not_built(action);
    };
    gate(_open_url_action, features::REMOTE_OPEN);
    gate(_open_folder_action, features::FOLDER_BROWSING);
    gate(_check_updates_action, features::UPDATES);
    gate(_auto_update_action, features::UPDATES);
    // This entry depends on whether a releases page address is set, not on a feature flag.
    gate(_release_notes_action, !app_info::releases_page_url().isEmpty());
    gate(_account_action, features::ACCOUNT);
    gate(_support_action, features::SUPPORT);

    // The second argument is the reason shown for a disabled button, left empty when the feature
    // is there.
    _welcome_screen->set_open_url_enabled(features::REMOTE_OPEN,
                                          features::REMOTE_OPEN ? QString() : not_built);
    _welcome_screen->set_open_folder_enabled(features::FOLDER_BROWSING,
                                             features::FOLDER_BROWSING ? QString() : not_built);
    _refresh_ai_controls(false);
    _support->launcher()->setEnabled(features::SUPPORT);
}

// Searches root by root and, within a root, name by name, so any logo in an earlier root beats the
// preferred format in a later one. The first file found ends the search.
void MainWindow::_set_window_icon() {
    try {
        QStringList roots;
        if (app_info::is_packaged_build()) {
            const QString app_dir = QCoreApplication::applicationDirPath();
            // For a program in /opt/app/bin this adds /opt/app/bin, /opt/app/Resources and
            // /opt/app/share/lumenfield.
            roots << app_dir << QFileInfo(app_dir + QStringLiteral("/../Resources")).absoluteFilePath()
                  << QFileInfo(app_dir + QStringLiteral("/../share/lumenfield")).absoluteFilePath();  // installed
        }
        // Comes last in a packaged build and is the only root otherwise.
        roots << app_info::source_root();
#if defined(Q_OS_MACOS)
        // The platform's usual icon format comes first; the others are fallbacks.
        const QStringList names = {"logo.icns", "logo.png", "logo.ico"};
#else
        const QStringList names = {"logo.ico", "logo.png", "logo.icns"};
#endif
        for (const QString& root : roots) {
            for (const QString& name : names) {
                const QString candidate = root + QStringLiteral("/assets/") + name;
                if (!QFileInfo(candidate).isFile()) continue;
                const QIcon icon(candidate);
                // A file that exists but gives no icon stops the search with a warning; later
                // candidates are not tried.
                if (icon.isNull()) throw std::runtime_error("unreadable icon " + candidate.toStdString());
                setWindowIcon(icon);
                // The application icon is the default for windows that set none of their own, such
                // as dialogs.
                QApplication::setWindowIcon(icon);
                return;
            }
        }
        // Reached only when no root holds any of the names.
        throw std::runtime_error("no logo file under assets/ in " + roots.join(", ").toStdString());
    } catch (const std::exception& e) {
        // An icon failure is reported and then dropped, so it cannot interrupt the steps after the
        // first paint.
        std::cerr << "Warning: Could not load window icon: " << e.what() << "\n";
    }
}

}  // namespace lumenfield
