// MainWindow: construction, layout and the navigation bar.
#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <iostream>

#include "ui/ai_panel.h"
#include "ui/annotation_panel.h"
#include "ui/app_info.h"
#include "ui/app_telemetry.h"
#include "ui/features.h"
#include "ui/image_viewer.h"
#include "ui/metadata_panel.h"
#include "ui/modern_styles.h"
#include "ui/screen_profile.h"
#include "ui/selection_panel.h"
#include "ui/settings_keys.h"
#include "ui/support_panel.h"
#include "ui/welcome_screen.h"

namespace lumenfield {

namespace {

const QString MINUS_SIGN = QString(QChar(0x2212));

// A label at least `min_width` wide that still never shrinks below its own text (a plain minimum
// width would let the layout clip "100%" or "12/120" when the bar is short of room).
class AtLeastLabel : public QLabel {
public:
    AtLeastLabel(const QString& text, int min_width, QWidget* parent) : QLabel(text, parent), _min_width(min_width) {}
    QSize minimumSizeHint() const override {
        QSize size = QLabel::minimumSizeHint();
        size.setWidth(std::max(size.width(), _min_width));
        return size;
    }
    QSize sizeHint() const override {
        QSize size = QLabel::sizeHint();
        size.setWidth(std::max(size.width(), _min_width));
        return size;
    }

private:
    int _min_width;
};

QLabel* nav_label(const QString& text, const QString& object_name, QWidget* parent,
                  const QString& tooltip = QString(), int min_width = 0) {
    auto* label = min_width > 0 ? new AtLeastLabel(text, min_width, parent) : new QLabel(text, parent);
    label->setObjectName(object_name);
    if (!tooltip.isEmpty()) label->setToolTip(tooltip);
    return label;
}

QPushButton* nav_button(const QString& text, const QString& object_name, QWidget* parent,
                        const QString& tooltip = QString()) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(object_name);
    if (!tooltip.isEmpty()) button->setToolTip(tooltip);
    return button;
}

}  // namespace

MainWindow::MainWindow(QWidget* parent, HiddenParts hidden_parts)
    : QMainWindow(parent), _last_user_input_at(QDateTime::fromSecsSinceEpoch(0, Qt::UTC)) {
    // 1. State (initialised above) and the settings store. The machine profile must see the
    // screen before anything measures it (the viewer does, below).
    hand_primary_screen_to_machine_profile();
    _settings = open_settings_store();
    _settings->remove(QString::fromLatin1(settings_keys::OPENAI_API_KEY));

    // 2. The account, update and remote-slide services join here as they are built.

    // 3. Telemetry restarts with a session of the window's own.
    telemetry::init();

    // 4. Timers.
    _create_timers();

    // 5. Every input anywhere in the program counts as user activity.
    qApp->installEventFilter(this);

    // 6. Interface.
    _setup_ui();
    _connect_navigation_controls();
    _setup_menu();
    _setup_shortcuts();
    _setup_status_bar();
    _load_recent_files();
    // The window icon (decoding the logo and scanning Qt's image plugins, a few ms) is set right
    // after the first paint: the window appears sooner and the icon follows at once.
    _apply_feature_availability();

    // 7. Ready.
    const QString quality = _viewer->get_quality_level();
    telemetry::track("app_start", OrderedJson{{"quality_level", quality.toStdString()}});
    _refresh_welcome_greeting();

    if (hidden_parts == HiddenParts::BuiltNow) complete_setup();

    // 8. The first automatic update check.
    QTimer::singleShot(FIRST_UPDATE_CHECK_DELAY_MS, this, &MainWindow::_run_automatic_update_check);

    // 9.
    statusBar()->showMessage(QStringLiteral("Ready | Rendering Quality: %1").arg(quality.toUpper()),
                             STARTUP_STATUS_MS);
}

MainWindow::~MainWindow() {
    if (qApp != nullptr) qApp->removeEventFilter(this);
    // Parts that never joined the window have no parent to delete them.
    for (QWidget* part : std::initializer_list<QWidget*>{
             _nav_container, _file_list_container, _selection_panel, _annotation_panel, _metadata_panel, _ai_panel,
             _support_panel, _support_launcher, _ai_launcher}) {
        if (part != nullptr && part->parent() == nullptr) delete part;
    }
}

void MainWindow::_after_first_paint() {
    complete_setup();
    _set_window_icon();
}

// Every part built here was made without a parent and hidden: no style sheet was applied and
// nothing was measured yet, which is most of what building them costs. Joining the window
// applies both; hidden widgets stay hidden when they are reparented.
void MainWindow::complete_setup() {
    if (_setup_complete) return;
    _setup_complete = true;
    _splitter->insertWidget(0, _file_list_container);
    for (QWidget* panel :
         std::initializer_list<QWidget*>{_selection_panel, _annotation_panel, _metadata_panel, _ai_panel}) {
        _splitter->addWidget(panel);
    }
    _splitter->setSizes({300, 660, 250, 290, 200, 260});
    for (int i = 0; i < _splitter->count(); ++i) _splitter->setStretchFactor(i, i == 1 ? 1 : 0);
    for (QWidget* tool : std::initializer_list<QWidget*>{_support_panel, _support_launcher, _ai_launcher}) {
        tool->setParent(_viewer_container);
    }
    _schedule_floating_tools_reposition();
}

void MainWindow::_create_timers() {
    _support_auto_close_timer = new QTimer(this);
    _support_auto_close_timer->setSingleShot(true);
    connect(_support_auto_close_timer, &QTimer::timeout, this, [this] {
        _support_panel_target_visible = false;
        if (_support_panel != nullptr) _support_panel->hide();
        _schedule_floating_tools_reposition();
    });

    // Presenting a downloaded update and retrying a failed check belong to the updater; the
    // timers exist from the start so its pieces only need to connect to them.
    _update_ready_timer = new QTimer(this);
    _update_ready_timer->setSingleShot(true);
    _update_retry_timer = new QTimer(this);
    _update_retry_timer->setSingleShot(true);

    _update_check_timer = new QTimer(this);
    _update_check_timer->setInterval(UPDATE_CHECK_INTERVAL_SECONDS * 1000);
    connect(_update_check_timer, &QTimer::timeout, this, &MainWindow::_run_automatic_update_check);
    _update_check_timer->start();
}

void MainWindow::_setup_ui() {
    setStyleSheet(get_modern_stylesheet() + QStringLiteral("\n") + get_message_box_stylesheet() +
                  QStringLiteral("\n") + get_progress_dialog_stylesheet());

    auto* central = new QWidget(this);
    auto* central_layout = new QHBoxLayout(central);
    central_layout->setContentsMargins(0, 0, 0, 0);
    central_layout->setSpacing(0);

    _splitter = new QSplitter(Qt::Horizontal, central);
    _splitter->setChildrenCollapsible(false);
    central_layout->addWidget(_splitter);

    // Only the viewer area joins the splitter now; the file list (index 0) and the side panels
    // follow in complete_setup().
    _build_file_list_pane();
    _splitter->addWidget(_build_viewer_container());

    _selection_panel = new SelectionPanel(nullptr);
    _selection_panel->hide();

    _annotation_panel = new AnnotationPanel(nullptr, ANNOTATION_NOTES_PER_SCOPE_LIMIT);
    _annotation_panel->hide();

    _metadata_panel = new MetadataPanel(nullptr);
    _metadata_panel->hide();

    _ai_panel = new AIPanel(nullptr);
    _ai_panel->set_language(
        read_setting_text(*_settings, QString::fromLatin1(settings_keys::AI_ANALYSIS_LANGUAGE)));
    _ai_panel->hide();

    setCentralWidget(central);
    _setup_floating_tools();

    setAcceptDrops(true);
    setWindowTitle(QStringLiteral("Lumenfield - Microscopy Image Viewer"));
    resize(INITIAL_WIDTH, INITIAL_HEIGHT);
}

void MainWindow::_build_file_list_pane() {
    _file_list_container = new QWidget();
    _file_list_container->setObjectName(QStringLiteral("fileListContainer"));
    _file_list_container->setAttribute(Qt::WA_StyledBackground, true);
    _file_list_container->setMinimumWidth(180);
    auto* layout = new QVBoxLayout(_file_list_container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    layout->addWidget(nav_label(QStringLiteral("FILES"), QStringLiteral("sidebarTitle"), _file_list_container));

    _file_search = new QLineEdit(_file_list_container);
    _file_search->setObjectName(QStringLiteral("fileSearch"));
    _file_search->setPlaceholderText(QStringLiteral("Search files in folder"));
    _file_search->setEnabled(false);
    layout->addWidget(_file_search);

    _file_list = new QListWidget(_file_list_container);
    _file_list->setObjectName(QStringLiteral("fileList"));
    layout->addWidget(_file_list, 1);

    _file_list_container->hide();
}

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
    connect(_welcome_screen, &WelcomeScreen::open_folder_clicked, this, &MainWindow::_open_folder);

    _viewer = new ImageViewer(_viewer_container);
    layout->addWidget(_viewer, 1);
    _viewer->hide();
    connect(_viewer, &ImageViewer::zoom_changed, this, &MainWindow::_on_zoom_changed);
    connect(_viewer, &ImageViewer::measurement_changed, this, &MainWindow::_on_measurement_changed);

    _nav_scroll_area = new QScrollArea(_viewer_container);
    _nav_scroll_area->setObjectName(QStringLiteral("navScrollArea"));
    _nav_scroll_area->setWidgetResizable(true);
    _nav_scroll_area->setFrameShape(QFrame::NoFrame);
    _nav_scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _nav_scroll_area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _nav_scroll_area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _build_navigation_bar();
    layout->addWidget(_nav_scroll_area);
    _nav_scroll_area->hide();

    _viewer_container->installEventFilter(this);
    _nav_container->installEventFilter(this);
    return _viewer_container;
}

// The bar's thirty-odd controls join the styled window (and are polished and measured) the first
// time the bar is shown, with the first image: doing it while building the window was a good part
// of the start-up time, for a bar the welcome screen never shows.
void MainWindow::_attach_navigation_bar() {
    if (_nav_scroll_area->widget() == _nav_container) return;
    _nav_scroll_area->setWidget(_nav_container);
    // The bar keeps room for its scroll bar, which appears when the window is too narrow for it.
    _nav_scroll_area->ensurePolished();
    _nav_scroll_area->setFixedHeight(_nav_container->sizeHint().height() +
                                     _nav_scroll_area->horizontalScrollBar()->sizeHint().height());
}

QWidget* MainWindow::_build_navigation_bar() {
    _nav_container = new QWidget();
    _nav_container->setObjectName(QStringLiteral("navContainer"));
    _nav_container->setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new QHBoxLayout(_nav_container);
    layout->setContentsMargins(14, 6, 14, 6);
    layout->setSpacing(8);
    QWidget* bar = _nav_container;
    const QString label_name = QStringLiteral("navLabel");
    const QString arrow_name = QStringLiteral("spinArrowButton");
    const QString zoom_name = QStringLiteral("zoomButton");

    // Time.
    _time_label = nav_label(QStringLiteral("Time:"), label_name, bar,
                            QStringLiteral("Navigate through time series frames"));
    _time_minus = nav_button(MINUS_SIGN, arrow_name, bar);
    _time_spin = new QSpinBox(bar);
    _time_spin->setButtonSymbols(QAbstractSpinBox::NoButtons);
    _time_spin->setRange(0, 0);
    _time_spin->setToolTip(QStringLiteral("Select time point (T)"));
    _time_plus = nav_button(QStringLiteral("+"), arrow_name, bar);
    connect(_time_minus, &QPushButton::clicked, this, [this] { _time_spin->setValue(_time_spin->value() - 1); });
    connect(_time_plus, &QPushButton::clicked, this, [this] { _time_spin->setValue(_time_spin->value() + 1); });

    // Z.
    _z_label = nav_label(QStringLiteral("Z-Stack:"), label_name, bar,
                         QStringLiteral("Navigate through Z-stack layers"));
    _z_minus = nav_button(MINUS_SIGN, arrow_name, bar, QStringLiteral("Previous Z-slice"));
    _z_slider = new QSlider(Qt::Horizontal, bar);
    _z_slider->setRange(0, 0);
    _z_slider->setMinimumWidth(120);  // stays usable when the bar is short of room
    _z_slider->setToolTip(QStringLiteral("Navigate through Z-stack (use mouse wheel or arrow keys)"));
    _z_plus = nav_button(QStringLiteral("+"), arrow_name, bar, QStringLiteral("Next Z-slice"));
    _z_position_label = nav_label(QStringLiteral("0/0"), label_name, bar, QString(), 40);
    connect(_z_minus, &QPushButton::clicked, this, [this] {
        if (_z_slider->value() > 0) _z_slider->setValue(_z_slider->value() - 1);
    });
    connect(_z_plus, &QPushButton::clicked, this, [this] {
        if (_z_slider->value() < _z_slider->maximum()) _z_slider->setValue(_z_slider->value() + 1);
    });

    // Channel (shown one-based).
    _channel_label = nav_label(QStringLiteral("Channel:"), label_name, bar,
                               QStringLiteral("Select imaging channel"));
    _channel_minus = nav_button(MINUS_SIGN, arrow_name, bar);
    _channel_spin = new QSpinBox(bar);
    _channel_spin->setButtonSymbols(QAbstractSpinBox::NoButtons);
    _channel_spin->setRange(1, 1);
    _channel_spin->setToolTip(QStringLiteral("Select channel (C)"));
    _channel_plus = nav_button(QStringLiteral("+"), arrow_name, bar);
    _channel_total_label = nav_label(QString(), label_name, bar);
    connect(_channel_minus, &QPushButton::clicked, this,
            [this] { _channel_spin->setValue(_channel_spin->value() - 1); });
    connect(_channel_plus, &QPushButton::clicked, this,
            [this] { _channel_spin->setValue(_channel_spin->value() + 1); });

    // Folder position.
    auto* separator = nav_label(QStringLiteral("|"), QStringLiteral("separator"), bar);
    _prev_button = nav_button(QStringLiteral("Prev"), QStringLiteral("navButton"), bar,
                              QStringLiteral("Previous image in folder (Up Arrow)"));
    _prev_button->setEnabled(false);
    _position_label = nav_label(QString(), QStringLiteral("positionLabel"), bar, QString(), 100);
    _next_button = nav_button(QStringLiteral("Next"), QStringLiteral("navButton"), bar,
                              QStringLiteral("Next image in folder (Down Arrow)"));
    _next_button->setEnabled(false);
    connect(_prev_button, &QPushButton::clicked, this, &MainWindow::_load_previous_image);
    connect(_next_button, &QPushButton::clicked, this, &MainWindow::_load_next_image);

    // Zoom and tools.
    auto* zoom_caption = nav_label(QStringLiteral("Zoom:"), label_name, bar, QStringLiteral("Image zoom level"));
    _zoom_label = nav_label(QStringLiteral("100%"), QStringLiteral("zoomLabel"), bar, QString(), 70);
    _zoom_out_button = nav_button(QStringLiteral("-"), zoom_name, bar, QStringLiteral("Zoom out"));
    _zoom_out_button->setMaximumWidth(44);
    _zoom_in_button = nav_button(QStringLiteral("+"), zoom_name, bar, QStringLiteral("Zoom in"));
    _zoom_in_button->setMaximumWidth(44);
    _fit_button = nav_button(QStringLiteral("Fit"), zoom_name, bar);
    _measure_button = nav_button(QStringLiteral("Measure"), zoom_name, bar,
                                 QStringLiteral("Measure distances on the image (M)"));
    _measure_button->setCheckable(true);
    _clear_measure_button = nav_button(QStringLiteral("Clear"), zoom_name, bar,
                                       QStringLiteral("Clear the current measurement (Esc)"));
    _annotate_button = nav_button(QStringLiteral("Annotate"), zoom_name, bar,
                                  QStringLiteral("Place numbered note markers on the image"));
    _annotate_button->setCheckable(true);
    _selections_button = nav_button(QStringLiteral("Selections"), zoom_name, bar,
                                    QStringLiteral("Show or hide selection outlines on the slide"));
    _selections_button->setCheckable(true);
    _selections_button->setChecked(true);
    _selections_button->setMinimumWidth(112);
    _share_button = nav_button(QStringLiteral("Share"), zoom_name, bar,
                               QStringLiteral("Create a compact share package for the current slice"));
    for (QPushButton* button : {_zoom_out_button, _zoom_in_button, _fit_button, _measure_button,
                                _clear_measure_button, _annotate_button, _selections_button, _share_button}) {
        button->setEnabled(false);
    }
    connect(_zoom_out_button, &QPushButton::clicked, _viewer, &ImageViewer::zoom_out);
    connect(_zoom_in_button, &QPushButton::clicked, _viewer, &ImageViewer::zoom_in);
    connect(_fit_button, &QPushButton::clicked, _viewer, &ImageViewer::reset_zoom);
    connect(_measure_button, &QPushButton::toggled, this, &MainWindow::_toggle_measurement_mode);
    connect(_clear_measure_button, &QPushButton::clicked, this, &MainWindow::_clear_measurement);

    for (QWidget* widget : std::initializer_list<QWidget*>{
             _time_label, _time_minus, _time_spin, _time_plus, _z_label, _z_minus, _z_slider, _z_plus,
             _z_position_label, _channel_label, _channel_minus, _channel_spin, _channel_plus,
             _channel_total_label}) {
        layout->addWidget(widget);
    }
    layout->addStretch(1);
    layout->addWidget(separator);
    layout->addWidget(_prev_button);
    layout->addWidget(_position_label);
    layout->addWidget(_next_button);
    layout->addStretch(1);
    for (QWidget* widget : std::initializer_list<QWidget*>{
             zoom_caption, _zoom_label, _zoom_out_button, _zoom_in_button, _fit_button, _measure_button,
             _clear_measure_button, _annotate_button, _selections_button, _share_button}) {
        layout->addWidget(widget);
    }
    return _nav_container;
}

void MainWindow::_setup_floating_tools() {
    _support_panel = new SupportPanel(nullptr);
    _support_panel->set_contact_profile(
        read_setting_text(*_settings, QString::fromLatin1(settings_keys::SUPPORT_NAME)),
        read_setting_text(*_settings, QString::fromLatin1(settings_keys::SUPPORT_EMAIL)));
    connect(_support_panel, &SupportPanel::close_requested, this, [this] {
        _support_panel_target_visible = false;
        _schedule_floating_tools_reposition();
    });
    _support_panel->hide();
    apply_floating_effect(_support_panel, 28, 10);

    _support_launcher = new QPushButton(QStringLiteral("Support"));
    _support_launcher->setObjectName(QStringLiteral("supportLauncherButton"));
    _support_launcher->setCursor(Qt::PointingHandCursor);
    apply_floating_effect(_support_launcher, 20, 6);
    _support_launcher->hide();

    _ai_launcher = new QPushButton(QStringLiteral("AI Analysis"));
    _ai_launcher->setObjectName(QStringLiteral("aiLauncherButton"));
    _ai_launcher->setCursor(Qt::PointingHandCursor);
    _ai_launcher->setToolTip(QStringLiteral("Analyze the current frame with AI"));
    apply_floating_effect(_ai_launcher, 22, 7);
    _ai_launcher->hide();

    _support_panel_animation = new QPropertyAnimation(_support_panel, "geometry", this);
    _support_panel_animation->setDuration(220);
    _support_panel_animation->setEasingCurve(QEasingCurve::OutCubic);

    _schedule_floating_tools_reposition();
}

void MainWindow::_apply_feature_availability() {
    const QString not_built = QString::fromLatin1(features::NOT_BUILT_TIP);
    auto gate = [&](QAction* action, bool built) {
        if (built || action == nullptr) return;
        action->setEnabled(false);
        action->setToolTip(not_built);
        action->setStatusTip(not_built);
    };
    gate(_open_url_action, features::REMOTE_OPEN);
    gate(_open_folder_action, features::FOLDER_BROWSING);
    gate(_check_updates_action, features::UPDATES);
    gate(_auto_update_action, features::UPDATES);
    gate(_release_notes_action, !app_info::releases_page_url().isEmpty());
    gate(_account_action, features::ACCOUNT);
    gate(_support_action, features::SUPPORT);

    _welcome_screen->set_open_url_enabled(features::REMOTE_OPEN,
                                          features::REMOTE_OPEN ? QString() : not_built);
    _welcome_screen->set_open_folder_enabled(features::FOLDER_BROWSING,
                                             features::FOLDER_BROWSING ? QString() : not_built);
    _ai_launcher->setEnabled(false);
    _ai_launcher->setToolTip(QStringLiteral("Open an image before running AI Analysis"));
    _support_launcher->setEnabled(features::SUPPORT);
}

void MainWindow::_set_window_icon() {
    try {
        QStringList roots;
        if (app_info::is_packaged_build()) {
            const QString app_dir = QCoreApplication::applicationDirPath();
            roots << app_dir << QFileInfo(app_dir + QStringLiteral("/../Resources")).absoluteFilePath();
        }
        roots << app_info::source_root();
#if defined(Q_OS_MACOS)
        const QStringList names = {"logo.icns", "logo.png", "logo.ico"};
#else
        const QStringList names = {"logo.ico", "logo.png", "logo.icns"};
#endif
        for (const QString& root : roots) {
            for (const QString& name : names) {
                const QString candidate = root + QStringLiteral("/assets/") + name;
                if (!QFileInfo(candidate).isFile()) continue;
                const QIcon icon(candidate);
                if (icon.isNull()) throw std::runtime_error("unreadable icon " + candidate.toStdString());
                setWindowIcon(icon);
                QApplication::setWindowIcon(icon);
                return;
            }
        }
        throw std::runtime_error("no logo file under assets/ in " + roots.join(", ").toStdString());
    } catch (const std::exception& e) {
        std::cerr << "Warning: Could not load window icon: " << e.what() << "\n";
    }
}

}  // namespace lumenfield
