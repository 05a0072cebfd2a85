// MainWindow: the side panels as the splitter holds them (each in a frame with a close button and
// a scrolling body), their View-menu entries, and the window state remembered between runs.
#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSettings>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStatusBar>
#include <QToolButton>

#include "ui/ai_panel.h"
#include "ui/annotation_panel.h"
#include "ui/folder_browser.h"
#include "ui/main_window.h"
#include "ui/metadata_panel.h"
#include "ui/selection_panel.h"
#include "ui/settings_keys.h"
#include "ui/side_panel_frame.h"

namespace lumenfield {

namespace {

// The fixed facts about one side panel. The texts are plain character pointers so that the table
// below can be constexpr; they become QString where they are used.
struct PanelSpec {
    const char* key;    // below WINDOW_PANEL_PREFIX
    const char* title;  // the frame's strip
    const char* frame_name;
    bool shown_by_default;
};

// Indexed directly by SidePanel, so the rows must stay in the order of that enumeration. Changing
// a key would lose the choice people have already stored under it.
constexpr PanelSpec PANELS[MainWindow::SIDE_PANEL_COUNT] = {
    {"file_list", "Files", "fileListFrame", true},
    {"selection_tools", "Selection Tools", "selectionPanelFrame", true},
    {"annotations", "Annotations", "annotationPanelFrame", false},
    {"metadata", "Metadata", "metadataPanelFrame", true},
    {"ai_analysis", "AI Analysis", "aiPanelFrame", false},
};

QString panel_key(MainWindow::SidePanel which) {
    return QString::fromLatin1(settings_keys::WINDOW_PANEL_PREFIX) + QString::fromLatin1(PANELS[which].key);
}

}  // namespace

// The default from the table counts only until the person has made a choice, which is then stored
// under the panel's key.
bool MainWindow::_side_panel_wanted(SidePanel which) const {
    return _settings->value(panel_key(which), PANELS[which].shown_by_default).toBool();
}

void MainWindow::_set_side_panel_wanted(SidePanel which, bool wanted) {
    _settings->setValue(panel_key(which), wanted);
}

// Wraps each panel in its frame and places the frames in the splitter. It should run once, with
// the panels created and the image area already in the splitter, since the indexes below count on
// that.
void MainWindow::_build_side_panel_frames() {
    // Another list in SidePanel order: the loop pairs entry i with the title and frame name in
    // PANELS[i].
    QWidget* panels[SIDE_PANEL_COUNT] = {_folder_browser->pane(), _selection_panel, _annotation_panel, _metadata_panel,
                                         _ai_panel};
    for (int i = 0; i < SIDE_PANEL_COUNT; ++i) {
        const auto which = static_cast<SidePanel>(i);
        _frames[i] = new SidePanelFrame(panels[i], QString::fromLatin1(PANELS[i].title),
                                        QString::fromLatin1(PANELS[i].frame_name));
        connect(_frames[i], &SidePanelFrame::visibility_changed, this,
                [this, which](bool visible, bool by_user) { _on_side_panel_visibility(which, visible, by_user); });
    }
    // The panels on the right share one column, one above the other: side by side they left the
    // image a strip between them on a laptop screen.
    auto* column = new QSplitter(Qt::Vertical);
    column->setObjectName(QStringLiteral("sidePanelColumn"));
    column->setChildrenCollapsible(false);
    for (int i = SELECTION_TOOLS; i < SIDE_PANEL_COUNT; ++i) column->addWidget(_frames[i]);
    column->hide();
    // Inserting at the front moves the image area to index 1, with the right-hand column last at
    // index 2. The sizes below follow that order, and only index 1 gets a stretch factor, so
    // resizing the window changes the image's width and not the panels'.
    _splitter->insertWidget(0, _frames[FILE_LIST]);
    _splitter->addWidget(column);
    _splitter->setSizes({200, 900, 300});
    for (int i = 0; i < _splitter->count(); ++i) _splitter->setStretchFactor(i, i == 1 ? 1 : 0);
    _folder_browser->set_pane_allowed(_side_panel_wanted(FILE_LIST));
    // Panels shown or hidden before the frames were connected sent no signal here, so their
    // present state is passed on by hand. by_user is false, which leaves the stored choices alone.
    for (int i = SELECTION_TOOLS; i < SIDE_PANEL_COUNT; ++i)
        _on_side_panel_visibility(static_cast<SidePanel>(i), !panels[i]->isHidden(), false);
    // A saved splitter state describes all three parts, so it can be applied only now that they
    // are in place. _restore_window_state sets the flag, and clearing it makes this happen once.
    if (_restore_splitter) {
        _restore_splitter = false;
        const QByteArray state = _settings->value(QString::fromLatin1(settings_keys::WINDOW_SPLITTER)).toByteArray();
        if (!state.isEmpty()) _splitter->restoreState(state);
    }
}

// Keeps the menu entry and the right-hand column in step with a panel's frame. A panel hidden by
// the program leaves its entry checked, which is how it comes back with the next image.
void MainWindow::_on_side_panel_visibility(SidePanel which, bool visible, bool by_user) {
    QAction* action = _panel_actions[which];
    if (by_user && action != nullptr) {
        // The close button: as if the View-menu entry had been unchecked, handlers included.
        _set_side_panel_wanted(which, false);
        action->setChecked(false);
    } else if (visible && action != nullptr && !action->isChecked()) {
        // The panel is already on screen, so only the mark is corrected and the toggled handlers
        // are kept out.
        const QSignalBlocker block(action);
        action->setChecked(true);
    }
    if (which != FILE_LIST) {
        // The cast gives null while a frame is not inside a splitter yet, and the column is then
        // left alone.
        if (auto* column = qobject_cast<QSplitter*>(_frames[which] ? _frames[which]->parentWidget() : nullptr)) {
            bool any = false;
            // Asks isHidden() and not isVisible(): inside a hidden column no frame counts as
            // visible, so the column could never show itself again.
            for (int i = SELECTION_TOOLS; i < SIDE_PANEL_COUNT; ++i) any = any || (_frames[i] && !_frames[i]->isHidden());
            column->setVisible(any);
        }
    }
    _schedule_floating_tools_reposition();
}

// Fills _panel_actions for all five panels: two entries already exist from _setup_menu, three are
// created here.
void MainWindow::_setup_panel_actions(QMenu* view_menu) {
    _panel_actions[SELECTION_TOOLS] = findChild<QAction*>(QStringLiteral("selectionPanelAction"));
    _panel_actions[AI_ANALYSIS] = _ai_panel_action;
    struct Entry {
        SidePanel which;
        const char* text;
        const char* keys;
        const char* object_name;
    };
    for (const Entry& e : {Entry{FILE_LIST, "File List", "Ctrl+Shift+L", "fileListAction"},
                           Entry{ANNOTATIONS, "Annotations Panel", "Ctrl+Shift+N", "annotationPanelAction"},
                           Entry{METADATA, "Metadata Panel", "Ctrl+Shift+I", "metadataPanelAction"}}) {
        QAction* action = view_menu->addAction(QString::fromLatin1(e.text));
        action->setObjectName(QString::fromLatin1(e.object_name));
        action->setShortcut(QKeySequence(QString::fromLatin1(e.keys)));
        action->setCheckable(true);
        // Set before the connection, so the stored choice does not trigger the handler or its
        // status message during setup.
        action->setChecked(_side_panel_wanted(e.which));
        _panel_actions[e.which] = action;
        // Copied because the entry lives only as long as the loop, while the handler outlives it.
        const SidePanel which = e.which;
        connect(action, &QAction::toggled, this, [this, which](bool on) {
            if (which == FILE_LIST) {
                _folder_browser->set_pane_allowed(on);
                if (on && !_folder_browser->has_files())
                    statusBar()->showMessage(QStringLiteral("Open a folder to list its images here."), 4000);
                return;
            }
            QWidget* panel = which == ANNOTATIONS ? static_cast<QWidget*>(_annotation_panel) : _metadata_panel;
            // Without an image the panel stays hidden and just the mark is kept;
            // _update_ui_for_new_image reads it when an image opens.
            panel->setVisible(on && has_image());
            if (on && !has_image())
                statusBar()->showMessage(QStringLiteral("The panel opens with the next image."), 4000);
        });
    }
    // Only the person's own choices are remembered, not what the program showed by itself.
    for (int i = 0; i < SIDE_PANEL_COUNT; ++i) {
        const auto which = static_cast<SidePanel>(i);
        if (_panel_actions[i] == nullptr) continue;
        // triggered comes from a person using the entry, whereas toggled also follows setChecked,
        // so saving on toggled would store the program's own changes.
        connect(_panel_actions[i], &QAction::triggered, this,
                [this, which](bool on) { _set_side_panel_wanted(which, on); });
    }
    {
        const QSignalBlocker block(_panel_actions[SELECTION_TOOLS]);
        _panel_actions[SELECTION_TOOLS]->setChecked(_side_panel_wanted(SELECTION_TOOLS));
    }
    {
        // toggled is already connected to _toggle_ai_panel at this point, so the stored choice is
        // applied silently.
        const QSignalBlocker block(_ai_panel_action);
        _ai_panel_action->setChecked(_side_panel_wanted(AI_ANALYSIS));
    }
}

// A laptop screen (1366 x 768, 1440 x 900) cannot hold the default size: the window opens at
// 1280 x 720 there, within the screen. Screens that hold the default, and screens too small to
// be a desktop's (the offscreen test platform's), keep it.
void MainWindow::_fit_initial_size() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QSize available = screen->availableGeometry().size();
    // Both directions must fit; a wide but low screen still goes on to the smaller size.
    if (available.width() >= INITIAL_WIDTH && available.height() >= INITIAL_HEIGHT) return;
    if (available.width() < 1024 || available.height() < 600) return;
    // Each side is limited separately: with 1366 x 700 available, the window becomes 1280 x 700.
    resize(std::min(SMALL_SCREEN_WIDTH, available.width()), std::min(SMALL_SCREEN_HEIGHT, available.height()));
}

void MainWindow::_restore_window_state() {
    const QByteArray geometry = _settings->value(QString::fromLatin1(settings_keys::WINDOW_GEOMETRY)).toByteArray();
    if (!geometry.isEmpty()) restoreGeometry(geometry);
    // The splitter has no side panels yet, so its state is left for _build_side_panel_frames to
    // restore.
    _restore_splitter = true;
}

void MainWindow::_save_window_state() {
    _settings->setValue(QString::fromLatin1(settings_keys::WINDOW_GEOMETRY), saveGeometry());
    // Saved only once setup is complete; a window closed earlier would overwrite the stored layout
    // with a splitter that lacks its panels.
    if (_setup_complete) _settings->setValue(QString::fromLatin1(settings_keys::WINDOW_SPLITTER), _splitter->saveState());
    // Writes the settings out now, including panel choices that were only set in memory before.
    _settings->sync();
}

}  // namespace lumenfield
