// The main window as a user meets it before opening anything: its layout, menus, shortcuts,
// navigation bar, settings, status bar and close sequence.
#include <QAction>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QTest>
#include <QStyle>
#include <QToolButton>
#include <QStatusBar>
#include <QTimer>

#include "core/hardware_detector.h"
#include "ui/app_info.h"
#include "ui/app_telemetry.h"
#include "ui/features.h"
#include "ui/image_viewer.h"
#include "ui/main_window.h"
#include "ui/magnification.h"
#include "ui/navigation_bar.h"
#include "ui/settings_keys.h"
#include "ui/side_panel_frame.h"
#include "ui/welcome_screen.h"
#include "ui_test_support.h"

namespace lumenfield {

// Lets a test put the navigation bar into its scroll area without loading an image. It stands
// outside the unnamed namespace, because a class in there would be a different type from the one
// other files can name.
class MainWindowTestAccess {
public:
    // What showing the first image does to the navigation bar.
    static void attach_navigation_bar(MainWindow& window) { window._attach_navigation_bar(); }
};

namespace {

using test::ModalCatcher;

// The real minus sign, U+2212, as used on the arrow buttons. The zoom button carries a plain
// hyphen, so the two must not be exchanged in the tables.
const QString MINUS = QString(QChar(0x2212));

// Settings start empty for every test.
class MainWindowTest : public ::testing::Test {
protected:
    // The store outlives a single window, so keys written by one test would change the next one's
    // start. The sync makes the clearing take effect before the test builds its window, which
    // reads settings while it is constructed.
    void SetUp() override {
        auto store = open_settings_store();
        store->clear();
        store->sync();
    }
};

// The names of a splitter's parts: a side panel's frame goes by its panel's name.
QStringList pane_names(QSplitter* splitter) {
    QStringList names;
    for (int i = 0; i < splitter->count(); ++i) {
        QWidget* w = splitter->widget(i);
        // The frame is replaced by the panel inside it, so the expected lists can use panel names;
        // a pane that is not a frame, such as the viewer's container, keeps its own name.
        if (auto* frame = qobject_cast<SidePanelFrame*>(w)) w = frame->panel();
        names << w->objectName();
    }
    return names;
}

// Compares the complete title and returns null when no menu has it, so a caller that goes on to
// use the menu must be sure it exists.
QMenu* menu_named(MainWindow& window, const QString& title) {
    for (QAction* action : window.menuBar()->actions()) {
        if (action->menu() != nullptr && action->text() == title) return action->menu();
    }
    return nullptr;
}

// Looks only at the menu's direct entries, not inside submenus, and returns the first with exactly
// this text. A missing menu and a missing entry both give null.
QAction* action_named(MainWindow& window, const QString& menu, const QString& text) {
    QMenu* m = menu_named(window, menu);
    if (m == nullptr) return nullptr;
    for (QAction* action : m->actions()) {
        if (action->text() == text) return action;
    }
    return nullptr;
}

TEST_F(MainWindowTest, BuildsWithTheDocumentedFrame) {
    MainWindow window;
    EXPECT_EQ(window.windowTitle(), "Lumenfield - Microscopy Image Viewer");
    EXPECT_EQ(window.size(), QSize(1400, 900));
    EXPECT_TRUE(window.acceptDrops());

    // There are two splitters, one inside the other. An unnamed search returns the one nearest to
    // the window, which is the outer one; the inner column has to be found by its name.
    auto* splitter = window.findChild<QSplitter*>();
    ASSERT_NE(splitter, nullptr);
    // The file list, the viewer area, and one column of the other side panels, each panel in a
    // frame with a close button.
    EXPECT_EQ(pane_names(splitter), (QStringList{"fileListContainer", "viewerContainer", "sidePanelColumn"}));
    auto* column = window.findChild<QSplitter*>("sidePanelColumn");
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(pane_names(column), (QStringList{"selectionPanel", "annotationPanel", "metadataPanel", "aiPanel"}));
    // Both splitters are walked with one condition: only pane 1 of the outer one, the viewer's
    // container, may be visible. The cast gives null for panes without a frame, so the close
    // button is asked of framed panels alone.
    for (QSplitter* s : {splitter, column})
        for (int i = 0; i < s->count(); ++i) {
            // Only the viewer shows before an image is open.
            EXPECT_EQ(s->widget(i)->isVisibleTo(&window), s == splitter && i == 1) << i;
            if (auto* frame = qobject_cast<SidePanelFrame*>(s->widget(i))) {
                EXPECT_NE(frame->close_button(), nullptr);
            }
        }
    // The width of a scroll bar depends on the style in use, so it is asked of the style and not
    // written as a number.
    EXPECT_EQ(splitter->widget(0)->minimumWidth(), 180 + splitter->style()->pixelMetric(QStyle::PM_ScrollBarExtent));

    // The window is never shown in this test, so isVisible would be false for everything.
    // isVisibleTo answers whether the widget would appear once the window does.
    EXPECT_TRUE(window.welcome_screen()->isVisibleTo(&window));
    EXPECT_FALSE(window.viewer()->isVisibleTo(&window));
    auto* nav_area = window.findChild<QScrollArea*>("navScrollArea");
    ASSERT_NE(nav_area, nullptr);
    EXPECT_FALSE(nav_area->isVisibleTo(&window));
    EXPECT_EQ(nav_area->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(nav_area->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    EXPECT_TRUE(nav_area->widgetResizable());
    // The bar joins its scroll area (and the window) with the first image.
    EXPECT_EQ(window.findChild<QWidget*>("navContainer"), nullptr);
    // Takes the step that normally comes with the first image. Joining must not reveal the bar:
    // the area is checked as hidden again afterwards.
    MainWindowTestAccess::attach_navigation_bar(window);
    ASSERT_NE(nav_area->widget(), nullptr);
    EXPECT_EQ(nav_area->widget()->objectName(), "navContainer");
    EXPECT_FALSE(nav_area->isVisibleTo(&window));
    EXPECT_GT(nav_area->height(), nav_area->widget()->sizeHint().height());  // room for its scroll bar

    auto* title = window.findChild<QLabel*>("sidebarTitle");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "FILES");
    auto* search = window.findChild<QLineEdit*>("fileSearch");
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(search->placeholderText(), "Search files in folder");
    EXPECT_FALSE(search->isEnabled());
    EXPECT_NE(window.findChild<QListWidget*>("fileList"), nullptr);

    // Floating tools exist as children of the viewer area and are hidden while nothing is open.
    for (const char* name : {"supportLauncherButton", "aiLauncherButton", "supportPanel"}) {
        QWidget* widget = window.findChild<QWidget*>(name);
        ASSERT_NE(widget, nullptr) << name;
        // The parent matters as well as the existence, since a tool that floats over the image has
        // to belong to the viewer's area and not to the window.
        EXPECT_EQ(widget->parentWidget()->objectName(), "viewerContainer") << name;
        EXPECT_FALSE(widget->isVisibleTo(&window)) << name;
    }
    EXPECT_NE(window.styleSheet().indexOf("QMainWindow { background-color: #f0f2f5; }"), -1);
}

// The program's own start: the parts that start hidden are built outside the window and join it
// right after the first paint, or at the first input if that comes sooner.
TEST_F(MainWindowTest, HiddenPartsJoinAfterTheFirstPaintOrTheFirstInput) {
    const QStringList panes = {"fileListContainer", "viewerContainer", "sidePanelColumn"};
    {
        MainWindow window(nullptr, MainWindow::HiddenParts::JoinAfterFirstPaint);
        auto* splitter = window.findChild<QSplitter*>();
        ASSERT_NE(splitter, nullptr);
        // Read before the window is shown, so no paint can have happened yet. Only the viewer's
        // container is in the splitter, and the floating tools cannot be found from the window.
        EXPECT_FALSE(window.setup_complete());
        EXPECT_EQ(pane_names(splitter), QStringList{"viewerContainer"});
        EXPECT_EQ(window.findChild<QWidget*>("supportLauncherButton"), nullptr);

        window.show();
        // The joining happens in the event loop, which the test has to run itself. The passes are
        // limited to 500 of at most 10 ms each, so a set-up that never completes fails the
        // assertion below instead of hanging.
        for (int i = 0; i < 500 && !window.setup_complete(); ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        ASSERT_TRUE(window.setup_complete());
        EXPECT_EQ(pane_names(splitter), panes);
        // The window is on screen here, so isVisible gives the real state: the parts have joined,
        // but still only the viewer shows.
        for (int i = 0; i < splitter->count(); ++i) EXPECT_EQ(splitter->widget(i)->isVisible(), i == 1) << i;
        for (const char* name : {"supportLauncherButton", "aiLauncherButton", "supportPanel"}) {
            QWidget* tool = window.findChild<QWidget*>(name);
            ASSERT_NE(tool, nullptr) << name;
            EXPECT_EQ(tool->parentWidget()->objectName(), "viewerContainer") << name;
        }
        // Nothing that waited outside the window ever showed as a window of its own.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top != &window) {
                EXPECT_FALSE(top->isVisible()) << top->objectName().toStdString();
            }
        }
        window.close();
    }
    {
        // This window is never shown and so never painted; the key press is the only thing that
        // can complete the set-up.
        MainWindow window(nullptr, MainWindow::HiddenParts::JoinAfterFirstPaint);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_O, Qt::ControlModifier);
        // sendEvent returns after the event was handled, so the parts must have joined by the next
        // line, without any pass of the event loop.
        QApplication::sendEvent(&window, &press);
        EXPECT_TRUE(window.setup_complete());
        EXPECT_EQ(pane_names(window.findChild<QSplitter*>()), panes);
    }
}

// One entry as it should stand before an image is open. The expected enabled state is
// documented_enabled and built together, so a row can describe the full program and still hold in
// a build without that feature.
struct MenuEntry {
    const char* menu;
    const char* text;  // "---" for a separator, "Open Recent" for the submenu
    QKeySequence shortcut;
    bool documented_enabled;
    bool built;  // false: its feature is not part of this build, so it stays disabled
    bool checkable = false;
    bool checked = false;
};

TEST_F(MainWindowTest, MenusMatchTheDocumentedTable) {
    // The order is part of the check, since rows are compared with the menu entries by position. A
    // new command needs its row at the same place. For a separator only the first two columns
    // count.
    const std::vector<MenuEntry> table = {
        {"File", "Open File...", QKeySequence(QKeySequence::Open), true, true},
        {"File", "Open from Link...", QKeySequence("Ctrl+L"), true, features::REMOTE_OPEN},
        {"File", "Open Folder...", QKeySequence("Ctrl+Shift+O"), true, features::FOLDER_BROWSING},
        {"File", "Export Current Image as TIFF...", QKeySequence("Ctrl+Shift+C"), false, true},
        {"File", "---", {}, true, true},
        {"File", "Open Recent", {}, true, true},
        {"File", "---", {}, true, true},
        {"File", "Share Current Image...", {}, false, true},
        {"File", "---", {}, true, true},
        {"File", "Close", QKeySequence(QKeySequence::Close), false, true},
        {"File", "Exit", QKeySequence("Ctrl+Q"), true, true},
        {"View", "Zoom In", QKeySequence(QKeySequence::ZoomIn), false, true},
        {"View", "Zoom Out", QKeySequence(QKeySequence::ZoomOut), false, true},
        {"View", "Fit to Window", QKeySequence("Ctrl+0"), false, true},
        {"View", "Actual Pixels", QKeySequence("Ctrl+1"), false, true},
        {"View", "Magnification", {}, true, true},
        {"View", "---", {}, true, true},
        {"View", "Measure", QKeySequence("M"), false, true, true, false},
        {"View", "Clear Measurement", QKeySequence(Qt::Key_Escape), false, true},
        {"View", "Annotate", {}, false, true, true, false},
        {"View", "---", {}, true, true},
        {"View", "Selection Tools Panel", QKeySequence("Ctrl+Shift+S"), false, true, true, true},
        {"View", "AI Analysis Panel", QKeySequence("Ctrl+I"), false, true, true, false},
        {"View", "File List", QKeySequence("Ctrl+Shift+L"), true, true, true, true},
        {"View", "Annotations Panel", QKeySequence("Ctrl+Shift+N"), true, true, true, false},
        {"View", "Metadata Panel", QKeySequence("Ctrl+Shift+I"), true, true, true, true},
        {"Display", "Display Settings Panel", QKeySequence("Ctrl+Shift+D"), true, true, true, false},
        {"Display", "Composite of Channels", QKeySequence("Ctrl+Shift+K"), false, true, true, false},
        {"Display", "Scale Bar", QKeySequence("Ctrl+Shift+B"), true, true, true, false},
        {"Display", "---", {}, true, true},
        {"Display", "Previous Z Plane", QKeySequence(","), false, true},
        {"Display", "Next Z Plane", QKeySequence("."), false, true},
        {"Display", "Previous Time Point", QKeySequence("["), false, true},
        {"Display", "Next Time Point", QKeySequence("]"), false, true},
        {"Display", "Previous Channel", QKeySequence("PgUp"), false, true},
        {"Display", "Next Channel", QKeySequence("PgDown"), false, true},
        {"Display", "Play / Pause", QKeySequence("P"), false, true},
        {"Display", "---", {}, true, true},
        {"Display", "Copy View", QKeySequence("Ctrl+Alt+C"), false, true},
        {"Display", "Save View as PNG...", QKeySequence("Ctrl+Alt+S"), false, true},
        {"Display", "Save Full-Resolution PNG...", QKeySequence("Ctrl+Alt+Shift+S"), false, true},
        {"Help", "Check for Updates...", {}, true, features::UPDATES},
        {"Help", "Automatically Check for Updates", {}, true, features::UPDATES, true, true},
        {"Help", "Release Notes...", {}, true, !app_info::releases_page_url().isEmpty()},
        {"Help", "---", {}, true, true},
        {"Help", "Lumenfield Account...", {}, true, features::ACCOUNT},
        {"Help", "Contact Support...", {}, true, features::SUPPORT},
        {"Help", "---", {}, true, true},
        {"Help", "About Lumenfield...", {}, true, true},
#if defined(Q_OS_MACOS)
        {"Help", "About Lumenfield", {}, true, true},
#endif
        {"Help", "Keyboard Shortcuts", QKeySequence("Ctrl+/"), true, true},
        {"Help", "System Information...", {}, true, true},
    };

    MainWindow window;
    QStringList titles;
    for (QAction* action : window.menuBar()->actions()) titles << action->text();
    EXPECT_EQ(titles, QStringList({"File", "View", "Display", "Help"}));

    std::vector<std::pair<QString, QAction*>> actual;
    // Puts the entries of the menus into one list, in the order of the menu bar, so that it lines
    // up with the table.
    for (const QString& title : titles) {
        for (QAction* action : menu_named(window, title)->actions()) actual.emplace_back(title, action);
    }
    // Must stop the test on a difference, because the loop below uses the table's index on the
    // other list.
    ASSERT_EQ(actual.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        const MenuEntry& want = table[i];
        const auto& [menu, action] = actual[i];
        SCOPED_TRACE(std::string(want.menu) + " / " + want.text);
        EXPECT_EQ(menu, want.menu);
        // A separator has no text or keys of interest, so its kind is checked and the remaining
        // columns are passed over.
        if (QString(want.text) == "---") {
            EXPECT_TRUE(action->isSeparator());
            continue;
        }
        EXPECT_EQ(action->text(), want.text);
        EXPECT_EQ(action->shortcut(), want.shortcut);
        // For example, Share Current Image is built but needs an image, so it is disabled; a
        // command whose feature is left out is disabled although the table says true.
        EXPECT_EQ(action->isEnabled(), want.documented_enabled && want.built);
        EXPECT_EQ(action->isCheckable(), want.checkable);
        if (want.checkable) {
            EXPECT_EQ(action->isChecked(), want.checked);
        }
    }
    // On macOS Qt moves entries whose text begins with About into the application menu. NoRole
    // switches that off for this one, so it stays in Help, where the table expects it.
    EXPECT_EQ(action_named(window, "Help", "About Lumenfield...")->menuRole(), QAction::NoRole);
}

TEST_F(MainWindowTest, OpenAndExportShortcutsWorkInEveryWindow) {
    MainWindow window;
    for (const char* text : {"Open File...", "Open from Link...", "Open Folder...", "Export Current Image as TIFF..."}) {
        QAction* action = action_named(window, "File", text);
        ASSERT_NE(action, nullptr) << text;
        // By default a shortcut works only while its own window is active. With the application
        // context it also works from the program's other windows.
        EXPECT_EQ(action->shortcutContext(), Qt::ApplicationShortcut) << text;
    }
}

TEST_F(MainWindowTest, RecentMenuIsEmptyAndDropsVanishedFiles) {
    test::TempDir dir;
    const QString kept = QString::fromStdString((dir / "kept.tif").string());
    test::write_bytes(dir / "kept.tif", "x");
    // This path is never written to disk. It is stored before the existing file, so the survivor
    // appearing as number 1 shows that numbering happens after vanished files are dropped.
    const QString gone = QString::fromStdString((dir / "gone.tif").string());
    {
        auto store = open_settings_store();
        // Must be stored before the window is built, as the menu is examined right after
        // construction, with no later reload.
        write_setting(*store, settings_keys::RECENT_FILES, QStringList{gone, kept});
    }
    MainWindow window;
    QMenu* recent = action_named(window, "File", "Open Recent")->menu();
    ASSERT_NE(recent, nullptr);
    QStringList texts;
    for (QAction* action : recent->actions()) texts << (action->isSeparator() ? "---" : action->text());
    EXPECT_EQ(texts, QStringList({"&1 kept.tif", "---", "Clear Recent Files"}));
    // The vanished file has to leave the stored list too, not just the menu.
    EXPECT_EQ(read_setting_list(window.settings(), settings_keys::RECENT_FILES), QStringList{kept});

    // The last entry is the clearing command, as the list above has just confirmed.
    recent->actions().last()->trigger();
    // Qt carries out a deleteLater only when deferred deletions are delivered, and no event loop
    // runs here. Delivering them by hand keeps entries that are waiting for deletion out of the
    // second reading.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    texts.clear();
    for (QAction* action : recent->actions()) texts << action->text();
    EXPECT_EQ(texts, QStringList{"No recent files"});
    // The remaining text is a notice and not a command, so it must not be selectable.
    EXPECT_FALSE(recent->actions().first()->isEnabled());
}

// One widget of the bar in layout order. An empty object_name means that the name is not checked,
// as for the spin boxes and the slider, while an empty tooltip is compared and requires that there
// is none.
struct NavControl {
    const char* type;  // "label", "button", "spin", "slider"
    QString text;
    const char* object_name;
    bool enabled;
    const char* tooltip;
};

TEST_F(MainWindowTest, NavigationBarMatchesTheDocumentedTable) {
    const std::vector<NavControl> table = {
        {"label", "Time:", "navLabel", true, "Navigate through time series frames"},
        {"button", MINUS, "spinArrowButton", true, ""},
        {"spin", "", "", true, "Select time point (T)"},
        {"button", "+", "spinArrowButton", true, ""},
        {"label", "Z-Stack:", "navLabel", true, "Navigate through Z-stack layers"},
        {"button", MINUS, "spinArrowButton", true, "Previous Z-slice"},
        {"slider", "", "", true, "Navigate through Z-stack (use mouse wheel or arrow keys)"},
        {"button", "+", "spinArrowButton", true, "Next Z-slice"},
        {"label", "0/0", "navLabel", true, ""},
        {"label", "Channel:", "navLabel", true, "Select imaging channel"},
        {"button", MINUS, "spinArrowButton", true, ""},
        {"spin", "", "", true, "Select channel (C)"},
        {"button", "+", "spinArrowButton", true, ""},
        {"label", "", "navLabel", true, ""},
        {"label", "|", "separator", true, ""},
        {"button", "Prev", "navButton", false, "Previous image in folder (Up Arrow)"},
        {"label", "", "positionLabel", true, ""},
        {"button", "Next", "navButton", false, "Next image in folder (Down Arrow)"},
        {"label", "Zoom:", "navLabel", true, "Image zoom level"},
        {"label", "100%", "zoomLabel", true, ""},
        {"button", "-", "zoomButton", false, "Zoom out"},
        {"button", "+", "zoomButton", false, "Zoom in"},
        {"button", "Fit", "zoomButton", false, ""},
        {"button", "Measure", "zoomButton", false, "Measure distances on the image (M)"},
        {"button", "Clear", "zoomButton", false, "Clear the current measurement (Esc)"},
        {"button", "Annotate", "zoomButton", false, "Place numbered note markers on the image"},
        {"button", "Selections", "zoomButton", false, "Show or hide selection outlines on the slide"},
        {"button", "Share", "zoomButton", false, "Create a compact share package for the current slice"},
    };
    MainWindow window;
    MainWindowTestAccess::attach_navigation_bar(window);
    QWidget* bar = window.findChild<QWidget*>("navContainer");
    ASSERT_NE(bar, nullptr);
    QLayout* layout = bar->layout();
    EXPECT_EQ(layout->contentsMargins(), QMargins(14, 6, 14, 6));
    EXPECT_EQ(layout->spacing(), 8);

    std::vector<QWidget*> widgets;
    std::vector<int> stretch_positions;
    for (int i = 0; i < layout->count(); ++i) {
        // An item without a widget is a stretch. What is recorded is the number of widgets before
        // it: 14 stands for the gap behind widget index 13, the channel total, and 18 for the one
        // behind index 17, Next.
        if (QWidget* widget = layout->itemAt(i)->widget()) {
            widgets.push_back(widget);
        } else {
            stretch_positions.push_back(static_cast<int>(widgets.size()));
        }
    }
    EXPECT_EQ(stretch_positions, std::vector<int>({14, 18}));  // after the channel total and after Next
    // The checks after the loop use fixed positions in this list, so a wrong count has to end the
    // test here. Adding a widget to the bar shifts those positions and the stretch numbers as
    // well.
    ASSERT_EQ(widgets.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        const NavControl& want = table[i];
        QWidget* widget = widgets[i];
        SCOPED_TRACE(std::to_string(i + 1) + " " + want.type + " " + want.text.toStdString());
        const QString type = want.type;
        if (type == "label") {
            auto* label = qobject_cast<QLabel*>(widget);
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->text(), want.text);
        } else if (type == "button") {
            auto* button = qobject_cast<QPushButton*>(widget);
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->text(), want.text);
        } else if (type == "spin") {
            auto* spin = qobject_cast<QSpinBox*>(widget);
            ASSERT_NE(spin, nullptr);
            // The box shows no arrows of its own, because separate minus and plus buttons stand on
            // either side of it.
            EXPECT_EQ(spin->buttonSymbols(), QAbstractSpinBox::NoButtons);
        } else {
            ASSERT_NE(qobject_cast<QSlider*>(widget), nullptr);
        }
        if (*want.object_name != '\0') {
            EXPECT_EQ(widget->objectName(), want.object_name);
        }
        EXPECT_EQ(widget->isEnabled(), want.enabled);
        EXPECT_EQ(widget->toolTip(), want.tooltip);
    }
    // Ranges, sizes and check states of the table.
    auto* time = qobject_cast<QSpinBox*>(widgets[2]);
    // With nothing open, the time runs from 0 to 0, while the channel is counted from 1 and runs
    // from 1 to 1. Code that turns the channel's value into an index must allow for that.
    EXPECT_EQ(time->minimum(), 0);
    EXPECT_EQ(time->maximum(), 0);
    auto* z = qobject_cast<QSlider*>(widgets[6]);
    EXPECT_EQ(z->maximum(), 0);
    auto* channel = qobject_cast<QSpinBox*>(widgets[11]);
    EXPECT_EQ(channel->minimum(), 1);
    EXPECT_EQ(channel->maximum(), 1);
    // At least the documented width, and never narrower than the label's own text.
    for (const auto& [index, width] : std::vector<std::pair<int, int>>{{8, 40}, {16, 100}, {19, 70}}) {
        EXPECT_GE(widgets[index]->minimumSizeHint().width(), width) << index;
        // The indices are the Z total, the position in the folder and the zoom percentage. A
        // longer text must raise the minimum width, or the layout could cut the number off.
        qobject_cast<QLabel*>(widgets[index])->setText("1234/5678");
        EXPECT_GE(widgets[index]->minimumSizeHint().width(),
                  widgets[index]->fontMetrics().horizontalAdvance("1234/5678")) << index;
    }
    EXPECT_EQ(widgets[20]->maximumWidth(), 44);
    EXPECT_EQ(widgets[21]->maximumWidth(), 44);
    // Positions 23, 25 and 26 are Measure, Annotate and Selections. Of the two whose state is
    // read, Measure starts off and Selections on, so saved outlines are visible until they are
    // switched off.
    auto* measure = qobject_cast<QPushButton*>(widgets[23]);
    auto* annotate = qobject_cast<QPushButton*>(widgets[25]);
    auto* selections = qobject_cast<QPushButton*>(widgets[26]);
    EXPECT_TRUE(measure->isCheckable());
    EXPECT_FALSE(measure->isChecked());
    EXPECT_TRUE(annotate->isCheckable());
    EXPECT_TRUE(selections->isCheckable());
    EXPECT_TRUE(selections->isChecked());
    EXPECT_EQ(selections->minimumWidth(), 112);
}

TEST_F(MainWindowTest, TimeAndChannelArrowsStayInsideTheirRange) {
    MainWindow window;
    MainWindowTestAccess::attach_navigation_bar(window);
    auto buttons = window.findChildren<QPushButton*>("spinArrowButton");
    // Three pairs of arrows: time, Z and channel. The zoom buttons have another object name and
    // are not among them.
    ASSERT_EQ(buttons.size(), 6);
    auto spins = window.findChild<QWidget*>("navContainer")->findChildren<QSpinBox*>();
    ASSERT_EQ(spins.size(), 2);
    // Each arrow is clicked once, minus and plus alike. The ranges hold a single value, so a step
    // in either direction has to leave time at 0 and channel at 1.
    for (QPushButton* button : buttons) button->click();
    EXPECT_EQ(spins[0]->value(), 0);
    EXPECT_EQ(spins[1]->value(), 1);
}

// An invalid default value means that the key has no default, which is different from an empty
// text.
struct SettingCase {
    const char* key;
    QVariant default_value;
    QVariant stored;
};

// First the defaults are read from the cleared store, then the values are written, and last they
// are read through a newly opened store. The order matters: a value written earlier would hide its
// default.
TEST_F(MainWindowTest, SettingsKeysRoundTripWithTheirDefaults) {
    const std::vector<SettingCase> table = {
        {"recent_files", QStringList(), QStringList{"/data/a.svs", "/data/b.tif"}},
        {"last_directory", "", "/data/slides"},
        {"last_share_directory", "", "/data/share"},
        {"last_remote_url", "", "https://example.org/slide.svs"},
        {"ai_analysis_language", "English", "German"},
        {"support_name", "", "Ana"},
        {"support_email", "", "ana@lab.example"},
        {"annotation_project_name", "", "Liver"},
        {"annotation_project_names_json", "", "[\"Liver\", \"Kidney\"]"},
        {"updates/auto_check", true, false},
        {"updates/last_checked_at", "", "2024-05-01T10:00:00+00:00"},
        {"updates/skipped_version", QVariant(), "1.5.30"},
        {"updates/pending_install_version", "", "1.5.35"},
        {"updates/pending_install_mandatory", false, true},
        {"updates/pending_install_started_at", QVariant(), "2024-05-01T10:00:00+00:00"},
        {"updates/mandatory_first_seen/1.6.0", "", "2024-05-02T08:00:00+00:00"},
    };
    {
        auto store = open_settings_store();
        EXPECT_EQ(store->organizationName(), "Lumenfield");
        EXPECT_EQ(store->applicationName(), "Lumenfield");
        for (const SettingCase& c : table) {
            SCOPED_TRACE(c.key);
            const QVariant value = read_setting(*store, c.key);
            // For a key without a default the read must return an invalid value, so validity is
            // compared first and the text only when there is one.
            EXPECT_EQ(value.isValid(), c.default_value.isValid());
            if (c.default_value.isValid()) {
                EXPECT_EQ(value.toString(), c.default_value.toString());
            }
        }
        // The text comparison above says little about a list, because an empty list and other
        // values convert to the same empty text. The list and flag readers are therefore checked
        // on their own.
        EXPECT_TRUE(read_setting_list(*store, "recent_files").isEmpty());
        EXPECT_TRUE(read_setting_flag(*store, "updates/auto_check"));
        for (const SettingCase& c : table) write_setting(*store, c.key, c.stored);
    }
    auto reopened = open_settings_store();
    for (const SettingCase& c : table) {
        SCOPED_TRACE(c.key);
        // Each value is read back with the reader for its type. A settings back end may return a
        // flag as text, so comparing raw values could fail although the setting is right.
        if (c.stored.typeId() == QMetaType::QStringList) {
            EXPECT_EQ(read_setting_list(*reopened, c.key), c.stored.toStringList());
        } else if (c.stored.typeId() == QMetaType::Bool) {
            EXPECT_EQ(read_setting_flag(*reopened, c.key), c.stored.toBool());
        } else {
            EXPECT_EQ(read_setting_text(*reopened, c.key), c.stored.toString());
        }
    }
}

// One element is the special case of a stored list: a QSettings back end can hand it back as a
// plain string. The list reader must still return a list of one path and not an empty one.
TEST_F(MainWindowTest, OneRecentFileReadsBackAsAList) {
    auto store = open_settings_store();
    write_setting(*store, "recent_files", QStringList{"/data/only.svs"});
    auto reopened = open_settings_store();
    EXPECT_EQ(read_setting_list(*reopened, "recent_files"), QStringList{"/data/only.svs"});
}

TEST_F(MainWindowTest, StartUpClearsTheOldKeyAndReadsTheUpdatePreference) {
    {
        auto store = open_settings_store();
        // Puts a key into the store that the window has to remove while it is constructed, and
        // turns the update check off, against its default of true.
        store->setValue("openai_api_key", "sk-left-behind");
        store->setValue("updates/auto_check", false);
        store->sync();
    }
    {
        // The block ends the window's life before the store is opened again, so the second look at
        // the key is independent of the window's own settings object.
        MainWindow window;
        EXPECT_FALSE(window.settings().contains("openai_api_key"));
        EXPECT_FALSE(action_named(window, "Help", "Automatically Check for Updates")->isChecked());
    }
    auto store = open_settings_store();
    EXPECT_FALSE(store->contains("openai_api_key"));
    // With the key removed, the second window has only the default to go by, and its entry must be
    // ticked. The sync puts the removal in effect before that window reads the store.
    store->remove("updates/auto_check");
    store->sync();
    MainWindow window;
    EXPECT_TRUE(action_named(window, "Help", "Automatically Check for Updates")->isChecked());
}

TEST_F(MainWindowTest, StartUpSendsAppStartAndShowsTheQualityForFiveSeconds) {
    std::vector<telemetry::testing_seam::Event> events;
    // The observer has to be in place before the window exists, as the events are sent during its
    // construction. It holds a reference to the local list and is taken off right after, so later
    // events cannot reach the list once it is gone.
    telemetry::testing_seam::observe([&](const telemetry::testing_seam::Event& e) { events.push_back(e); });
    MainWindow window;
    telemetry::testing_seam::observe(nullptr);

    const QString quality = window.viewer()->get_quality_level();
    EXPECT_EQ(quality.toStdString(), to_string(get_hardware_detector().get_quality_level()));
    EXPECT_EQ(window.statusBar()->currentMessage(), "Ready | Rendering Quality: " + quality.toUpper());

    // At least two, not exactly two: other events may be sent during the start. The first must be
    // the initialisation; app_start is searched for and need not be at a fixed position.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "init");
    const auto start = std::find_if(events.begin(), events.end(),
                                    [](const auto& e) { return e.kind == "track" && e.name == "app_start"; });
    ASSERT_NE(start, events.end());
    // The whole object is compared, so a further property added to this event would fail the test.
    EXPECT_EQ(start->properties, OrderedJson({{"quality_level", quality.toStdString()}}));
    EXPECT_EQ(MainWindow::_default_main_status_message(), "Lumenfield ready - open a file, folder, or shared link");
}

TEST_F(MainWindowTest, PeriodicUpdateTimerRunsEveryFourHours) {
    MainWindow window;
    ASSERT_NE(window.update_check_timer(), nullptr);
    EXPECT_TRUE(window.update_check_timer()->isActive());
    // The interval is in milliseconds: 4 hours are 14400 seconds, times 1000.
    EXPECT_EQ(window.update_check_timer()->interval(), 14400 * 1000);
}

TEST_F(MainWindowTest, ClosingWithNoImageIsClean) {
    MainWindow window;
    window.show();
    EXPECT_FALSE(window.has_image());
    // close returns true only if the window accepted the event, so a close sequence that refuses
    // or asks to stay open would be noticed here.
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.has_image());
    // Without an image there is no record at all, as opposed to an empty one, so callers have to
    // test the optional first.
    EXPECT_FALSE(window._get_display_metadata().has_value());
}

TEST_F(MainWindowTest, UpAndDownDoNothingWhileTheFolderButtonsAreDisabled) {
    MainWindow window;
    window.show();
    QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    // The keys go straight to the window, so the result does not depend on which widget has the
    // focus. No folder is open, so there is no neighbouring image to load.
    QCoreApplication::sendEvent(&window, &up);
    QCoreApplication::sendEvent(&window, &down);
    EXPECT_FALSE(window.has_image());
}

TEST_F(MainWindowTest, AnyInputCountsAsUserActivity) {
    MainWindow window;
    // The start of the epoch stands for no input so far, which makes any later time count as
    // newer.
    EXPECT_EQ(window.last_user_input_at(), QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    const QDateTime before = QDateTime::currentDateTimeUtc();
    // The press is sent to a child and not to the window itself, so the window has to notice input
    // that its children receive.
    QCoreApplication::sendEvent(window.welcome_screen(), &press);
    // The allowance of one second keeps the check from failing when the two times are taken with
    // different precision.
    EXPECT_GE(window.last_user_input_at(), before.addSecs(-1));
}

TEST_F(MainWindowTest, StyledMessageCarriesTitleTextAndCompactSheet) {
    MainWindow window;
    // Has to exist before the boxes open: a modal box would otherwise wait for a click that never
    // comes.
    ModalCatcher catcher;
    window._show_styled_message("Something", "Main text", QMessageBox::Warning, "Details", true);
    // Called with title and text alone to check the defaults: the information icon and the wider
    // sheet of 200 to 360 px in place of the compact 220 to 320 px.
    window._show_styled_message("Plain", "Only text");
    ASSERT_EQ(catcher.seen().size(), 2u);
    const auto& compact = catcher.seen()[0];
    EXPECT_EQ(compact.title, "Something");
    EXPECT_EQ(compact.text, "Main text");
    EXPECT_EQ(compact.informative_text, "Details");
    EXPECT_EQ(compact.icon, QMessageBox::Warning);
    EXPECT_NE(compact.style_sheet.indexOf("min-width: 220px; max-width: 320px"), -1);
    EXPECT_NE(compact.style_sheet.indexOf("font-size: 8.5pt; font-weight: 600"), -1);
    const auto& plain = catcher.seen()[1];
    EXPECT_EQ(plain.icon, QMessageBox::Information);
    EXPECT_EQ(plain.style_sheet.indexOf("220px"), -1);
    EXPECT_NE(plain.style_sheet.indexOf("min-width: 200px; max-width: 360px"), -1);
}

class MainWindowFileTest : public MainWindowTest {
protected:
    void SetUp() override {
        // Overriding SetUp replaces the base version, so it is called explicitly; without it these
        // tests would start with settings left by earlier ones.
        MainWindowTest::SetUp();
        _tiff = _dir / "cells.tif";
        // Written by Python's tifffile, so the loader meets a file from another library. The stack
        // has 3 pages of 40 rows by 60 columns.
        test::run_python("import numpy, tifffile\n"
                         "tifffile.imwrite(r'" + _tiff.string() + "', numpy.zeros((3, 40, 60), numpy.uint16))\n");
    }
    test::TempDir _dir;
    std::filesystem::path _tiff;
};

TEST_F(MainWindowFileTest, OpenedFileReportsItsSizeAndGivesDisplayMetadata) {
    MainWindow window;
    const QString path = QString::fromStdString(_tiff.string());
    window._load_file(path);
    ASSERT_TRUE(window.has_image());
    EXPECT_EQ(window.statusBar()->currentMessage(), "Loaded: cells.tif");

    auto display = window._get_display_metadata();
    ASSERT_TRUE(display.has_value());
    EXPECT_EQ((*display)["display_name"], "cells.tif");
    EXPECT_EQ((*display)["file_path"], _tiff.string());
    // A file opened from disk has no source_url key at all, so readers must test for the key
    // before using it.
    EXPECT_FALSE(display->contains("source_url"));

    // The loader's own record gains nothing.
    auto again = window._get_display_metadata();
    (*again)["display_name"] = "changed";
    // The caller changed its own copy; a fresh call must still give the name of the file.
    EXPECT_EQ((*window._get_display_metadata())["display_name"], "cells.tif");

    // The same file is loaded again, now with a link and a name. The given name takes the place of
    // the file name, and the link appears under source_url.
    window._load_file(path, QString("https://example.org/cells.tif"), false, QString("Remote cells"));
    display = window._get_display_metadata();
    EXPECT_EQ((*display)["display_name"], "Remote cells");
    EXPECT_EQ((*display)["source_url"], "https://example.org/cells.tif");

    window.show();
    EXPECT_TRUE(window.close());
    // Closing releases the image as well as hiding the window.
    EXPECT_FALSE(window.has_image());
}

TEST_F(MainWindowFileTest, MissingAndUnreadableFilesAreReportedAndNothingStaysOpen) {
    MainWindow window;
    ModalCatcher catcher;
    window._load_file(QString::fromStdString((_dir / "absent.tif").string()));
    // The content is plain text behind a .tif name, so the file passes the check for existence and
    // fails only when it is read.
    test::write_bytes(_dir / "broken.tif", "not a tiff at all");
    window._load_file(QString::fromStdString((_dir / "broken.tif").string()));
    // Exactly one message for each failed file. The test stops here on a difference, since both
    // entries are read below.
    ASSERT_EQ(catcher.seen().size(), 2u);
    EXPECT_EQ(catcher.seen()[0].title, "File Not Found");
    // The path may wrap at its separators (zero-width breaks), so it is never cut off.
    EXPECT_EQ(QString(catcher.seen()[0].text).remove(QChar(0x200B)),
              "File does not exist:\n" + QString::fromStdString((_dir / "absent.tif").string()));
    // Only the absent file has a fixed title; for the unreadable one it is enough that the message
    // has any.
    EXPECT_FALSE(catcher.seen()[1].title.isEmpty());
    EXPECT_FALSE(window.has_image());
    EXPECT_EQ(window.statusBar()->currentMessage(), "File could not be opened");
}

}  // namespace
}  // namespace lumenfield

namespace lumenfield {
namespace {

// Every side panel open on a laptop screen: the window still fits 1280 x 720 (the panels scroll
// instead of setting its minimum size), the image keeps most of a 1366 x 768 screen, and each
// panel closes from its own button and comes back from the View menu, remembered.
TEST_F(MainWindowTest, EveryPanelOpenStillFitsALaptopScreen) {
    test::TempDir dir;
    const auto stack = dir.path() / "stack.tif";
    test::run_python("import numpy, tifffile\n"
                     "tifffile.imwrite(r'" + stack.string() + "', numpy.ones((3, 240, 320), numpy.uint16) * 7,"
                     " imagej=True, metadata={'axes': 'ZYX'})\n");
    MainWindow window;
    window.show();
    window._load_file(QString::fromStdString(stack.string()));
    ASSERT_TRUE(window.has_image());
    using P = MainWindow::SidePanel;
    for (int i = 0; i < P::SIDE_PANEL_COUNT; ++i) {
        QAction* action = window.side_panel_action(static_cast<P>(i));
        ASSERT_NE(action, nullptr) << i;
        EXPECT_TRUE(action->isEnabled()) << i;
        // Triggering toggles a panel, and some panels are ticked from the start, so only those not
        // ticked are triggered. Triggering them all would close some again.
        if (!action->isChecked()) action->trigger();
    }
    for (int i = 0; i < P::SIDE_PANEL_COUNT; ++i)
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.side_panel_frame(static_cast<P>(i))->isVisible(); }, 5000)) << i;

    // Both the width and the height that the layout asks for are checked, and then the minimum set
    // on the window itself, because either could stop it from shrinking to 1280 x 720.
    EXPECT_LE(window.minimumSizeHint().width(), 1280);
    EXPECT_LE(window.minimumSizeHint().height(), 720);
    EXPECT_LE(window.minimumSize().height(), 720);
    window.resize(1366, 768);
    // A window system may apply a resize later, so the size is awaited and then the pending layout
    // events are run before the viewer is measured.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.size() == QSize(1366, 768); }, 5000));
    QApplication::processEvents();
    test::save_screenshot(&window, "all-panels-1366x768");
    EXPECT_EQ(window.size(), QSize(1366, 768));
    // The image keeps most of the window.
    EXPECT_GE(window.viewer()->width(), 1366 / 2);
    EXPECT_GE(window.viewer()->height(), 768 / 2);

    for (int i = 0; i < P::SIDE_PANEL_COUNT; ++i) {
        SCOPED_TRACE(i);
        const auto which = static_cast<P>(i);
        SidePanelFrame* frame = window.side_panel_frame(which);
        frame->close_button()->click();
        EXPECT_FALSE(frame->isVisible());
        // isHidden tells whether the panel itself was hidden. isVisible would be false already
        // because its frame is, so it could not show that the two agree.
        EXPECT_TRUE(frame->panel()->isHidden());
        EXPECT_FALSE(window.side_panel_action(which)->isChecked());
        // Reopens each panel before the next one is closed, so each is tested with the others
        // open.
        window.side_panel_action(which)->trigger();
        EXPECT_TRUE(window.side_panel_action(which)->isChecked());
        EXPECT_TRUE(QTest::qWaitFor([&] { return frame->isVisible(); }, 5000));
    }
    // Closed by the person, the metadata panel stays closed for the next image and the next run.
    window.side_panel_frame(P::METADATA)->close_button()->click();
    // Loading an image is a moment at which a panel could open by itself; a panel that was closed
    // by hand must not.
    window._load_file(QString::fromStdString(stack.string()));
    EXPECT_FALSE(window.side_panel_frame(P::METADATA)->isVisible());
    // The fallback is true, so a key that was never written would fail here. The false must really
    // be in the store.
    EXPECT_FALSE(open_settings_store()->value("window/panels/metadata", true).toBool());
    window.close();
    // Built from the settings the first window left. Metadata is ticked and annotations are not
    // when settings are empty, so finding both reversed shows that the two choices were
    // remembered.
    MainWindow again;
    EXPECT_FALSE(again.side_panel_action(P::METADATA)->isChecked());
    EXPECT_TRUE(again.side_panel_action(P::ANNOTATIONS)->isChecked());
}

}  // namespace
}  // namespace lumenfield

namespace lumenfield {
namespace {

// Help > Keyboard Shortcuts lists every command with keys, read from the menus; File > Close goes
// back to the welcome screen, which lists the recent files.
TEST_F(MainWindowTest, ShortcutListCloseAndRecentFilesOnTheWelcomeScreen) {
    test::TempDir dir;
    const auto stack = dir.path() / "cells.tif";
    test::run_python("import numpy, tifffile\n"
                     "tifffile.imwrite(r'" + stack.string() + "', numpy.ones((24, 32), numpy.uint16))\n");
    MainWindow window;
    window.show();
    const auto rows = window._keyboard_shortcuts();
    // Gives the keys of the first row with this command, or an empty text if it is not listed.
    // Commands are written with their menu path, the parts separated by U+203A.
    auto keys_of = [&](const QString& command) {
        for (const auto& row : rows)
            if (row.first == command) return row.second;
        return QString();
    };
    // Key names differ between platforms, so the expected text is produced by Qt in its native
    // form. For Close the keys themselves differ, so that row is only required to have some.
    EXPECT_EQ(keys_of(QStringLiteral("View \u203A Actual Pixels")), QKeySequence("Ctrl+1").toString(QKeySequence::NativeText));
    EXPECT_EQ(keys_of(QStringLiteral("Display \u203A Next Z Plane")), ".");
    EXPECT_EQ(keys_of(QStringLiteral("View \u203A Magnification \u203A 40x")), "6");
    EXPECT_FALSE(keys_of(QStringLiteral("File \u203A Close")).isEmpty());
    {
        test::ModalCatcher catcher;
        window._show_keyboard_shortcuts();
        ASSERT_EQ(catcher.seen().size(), 1u);
        EXPECT_EQ(catcher.seen()[0].title, "Keyboard Shortcuts");
    }

    QAction* close = action_named(window, "File", "Close");
    ASSERT_NE(close, nullptr);
    EXPECT_FALSE(close->isEnabled());
    window._load_file(QString::fromStdString(stack.string()));
    ASSERT_TRUE(window.has_image());
    // Checked before triggering, because triggering a disabled action does nothing and the failure
    // would then show up in the wrong place.
    EXPECT_TRUE(close->isEnabled());
    close->trigger();
    EXPECT_FALSE(window.has_image());
    EXPECT_TRUE(window.welcome_screen()->isVisible());
    EXPECT_FALSE(close->isEnabled());
    // The settings started empty, so the file just opened is the only one that can be listed. The
    // test stops on another count, as the first button is used next.
    ASSERT_EQ(window.welcome_screen()->recent_buttons().size(), 1u);
    QPushButton* recent = window.welcome_screen()->recent_buttons()[0];
    EXPECT_EQ(recent->text(), "cells.tif");
    EXPECT_TRUE(recent->isVisible());
    // A click on the button runs the whole load before it returns, so the image is there on the
    // next line.
    recent->click();
    EXPECT_TRUE(window.has_image());
}

}  // namespace
}  // namespace lumenfield

namespace lumenfield {
namespace {

// Magnification presets: from the objective power, else the pixel size (0.25 um as 40x); the
// number keys zoom to them and the read-out beside the percentage follows.
TEST_F(MainWindowTest, MagnificationPresetsFollowThePixelSize) {
    // An empty native value is the expected answer when the metadata give no usable magnification;
    // it is not a failure.
    struct Case {
        MetadataRecord metadata;
        std::optional<double> native;
    };
    const std::vector<Case> table = {
        {{{"acquisition", {{"Magnification", "20x"}}}}, 20.0},
        {{{"acquisition", {{"Objective", "Plan-Apochromat 63x/1.40 Oil"}}}}, 63.0},
        {{{"spatial_calibration", {{"pixel_size_x_um", 0.25}}}}, 40.0},
        {{{"spatial_calibration", {{"pixel_size_x_um", 352.86}}}}, std::nullopt},  // a screen default
        {MetadataRecord::object(), std::nullopt},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.metadata.dump());
        // In the 63x entry the number in front of the x counts and not the 1.40 after it.
        // Comparing optionals also covers the empty case: two empty values are equal.
        EXPECT_EQ(native_magnification(c.metadata), c.native);
    }
    // A fraction is kept, but a whole number is written without a decimal point.
    EXPECT_EQ(magnification_text(2.5), "2.5x");
    EXPECT_EQ(magnification_text(40.0), "40x");

    test::TempDir dir;
    const auto file = dir.path() / "calibrated.tif";
    // 0.25 um pixels: a 40x scan.
    test::run_python("import numpy, tifffile\n"
                     "tifffile.imwrite(r'" + file.string() + "', numpy.ones((400, 600), numpy.uint16), imagej=True,"
                     " resolution=(4.0, 4.0), metadata={'unit': 'um'})\n");
    MainWindow window;
    window.resize(1200, 800);
    window.show();
    window._load_file(QString::fromStdString(file.string()));
    ASSERT_TRUE(window.has_image());
    // The presets below are relative to this value, so the test stops if the 0.25 um of the file
    // was not read as 40x.
    ASSERT_EQ(window.native_magnification_now(), 40.0);
    window.activateWindow();
    // Shortcuts reach only the active window, so the key presses have to wait until the window
    // system has activated it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_4);  // 10x: a quarter of a screen pixel per source pixel
    // The scale is the wanted magnification divided by the native one: 10 / 40 = 0.25 here and 40
    // / 40 = 1 for the next key.
    EXPECT_NEAR(window.viewer()->source_scale(), 0.25, 1e-6);
    // Only the end of the label is compared, because the percentage stands before the dot.
    EXPECT_TRUE(window.navigation_bar()->zoom_label()->text().endsWith(QStringLiteral("\u00B7 10x")))
        << window.navigation_bar()->zoom_label()->text().toStdString();
    QTest::keyClick(&window, Qt::Key_6);  // 40x: one screen pixel per source pixel
    EXPECT_NEAR(window.viewer()->source_scale(), 1.0, 1e-6);
    EXPECT_TRUE(window.navigation_bar()->zoom_label()->text().endsWith(QStringLiteral("\u00B7 40x")));
}

}  // namespace
}  // namespace lumenfield
