// MainWindow: menu bar, keyboard shortcuts, status bar and the recent-files menu.
#include <QAction>
#include <functional>
#include <QVBoxLayout>
#include <QTableWidget>
#include <QHeaderView>
#include <QDialogButtonBox>
#include <QDialog>
#include <QFileInfo>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QStatusBar>

#include "ui/export_controller.h"
#include "ui/folder_browser.h"
#include "ui/image_viewer.h"
#include "ui/main_window.h"
#include "ui/settings_keys.h"
#include "ui/magnification.h"
#include "ui/modern_styles.h"
#include "ui/welcome_screen.h"

namespace lumenfield {

namespace {

// Adds one entry to the menu and returns it so the caller can connect it or change it further; the
// menu owns the action. A Qt standard key such as QKeySequence::Open converts to the platform's
// own binding, and an empty sequence means no key is set. Commands that need an image pass false
// for enabled, and since a disabled action ignores its shortcut, their keys stay quiet too.
QAction* add_action(QMenu* menu, const QString& text, const QKeySequence& shortcut = QKeySequence(),
                    bool enabled = true) {
    QAction* action = menu->addAction(text);
    if (!shortcut.isEmpty()) action->setShortcut(shortcut);
    action->setEnabled(enabled);
    return action;
}

// A file name longer than RECENT_NAME_LIMIT is cut to RECENT_NAME_KEEP characters plus three dots,
// so the two must differ by exactly three for the result to end at the limit: a 60-character name
// becomes 47 + 3 = 50, while one of exactly 50 is left whole.
constexpr int RECENT_NAME_LIMIT = 50;
constexpr int RECENT_NAME_KEEP = 47;

}  // namespace

QString MainWindow::_default_main_status_message() {
    return QStringLiteral("Lumenfield ready - open a file, folder, or shared link");
}

// Builds the whole menu bar once and keeps the actions that other methods enable, check or read
// later. The viewer, the folder browser and the settings must exist before this runs, because they
// are used here as signal receivers or read for initial states. _setup_shortcuts and
// _load_recent_files use what is created here, so they have to come afterwards.
void MainWindow::_setup_menu() {
    QMenuBar* bar = menuBar();

    QMenu* file_menu = bar->addMenu(QStringLiteral("File"));
    _open_action = add_action(file_menu, QStringLiteral("Open File..."), QKeySequence::Open);
    connect(_open_action, &QAction::triggered, this, &MainWindow::_open_file);
    _open_url_action = add_action(file_menu, QStringLiteral("Open from Link..."), QKeySequence(QStringLiteral("Ctrl+L")));
    connect(_open_url_action, &QAction::triggered, this, &MainWindow::_open_url_dialog);
    _open_folder_action =
        add_action(file_menu, QStringLiteral("Open Folder..."), QKeySequence(QStringLiteral("Ctrl+Shift+O")));
    connect(_open_folder_action, &QAction::triggered, _folder_browser, &FolderBrowser::_open_folder);
    _export_action = add_action(file_menu, QStringLiteral("Export Current Image as TIFF..."),
                                QKeySequence(QStringLiteral("Ctrl+Shift+C")), false);
    file_menu->addSeparator();
    // Left empty here; _update_recent_files_menu fills it and replaces its entries whenever the
    // list is shown anew.
    _recent_menu = file_menu->addMenu(QStringLiteral("Open Recent"));
    file_menu->addSeparator();
    _share_action = add_action(file_menu, QStringLiteral("Share Current Image..."), QKeySequence(), false);
    file_menu->addSeparator();
    _close_action = add_action(file_menu, QStringLiteral("Close"), QKeySequence::Close, false);
    _close_action->setObjectName(QStringLiteral("closeImageAction"));
    connect(_close_action, &QAction::triggered, this, &MainWindow::_close_file);
    QAction* exit_action = add_action(file_menu, QStringLiteral("Exit"), QKeySequence(QStringLiteral("Ctrl+Q")));
    // Exit goes through the window's close(), so it reaches the same close event as the window's
    // own close button.
    connect(exit_action, &QAction::triggered, this, &QWidget::close);

    QMenu* view_menu = bar->addMenu(QStringLiteral("View"));
    _zoom_in_action = add_action(view_menu, QStringLiteral("Zoom In"), QKeySequence::ZoomIn, false);
    connect(_zoom_in_action, &QAction::triggered, _viewer, &ImageViewer::zoom_in);
    _zoom_out_action = add_action(view_menu, QStringLiteral("Zoom Out"), QKeySequence::ZoomOut, false);
    connect(_zoom_out_action, &QAction::triggered, _viewer, &ImageViewer::zoom_out);
    _fit_action = add_action(view_menu, QStringLiteral("Fit to Window"), QKeySequence(QStringLiteral("Ctrl+0")), false);
    connect(_fit_action, &QAction::triggered, _viewer, &ImageViewer::reset_zoom);
    _actual_pixels_action =
        add_action(view_menu, QStringLiteral("Actual Pixels"), QKeySequence(QStringLiteral("Ctrl+1")), false);
    connect(_actual_pixels_action, &QAction::triggered, _viewer, &ImageViewer::actual_pixels);
    // The objective powers a pathologist switches between, on the number keys.
    _magnification_menu = view_menu->addMenu(QStringLiteral("Magnification"));
    // The presets take the number keys in the order of the table: index 0 gets "1", index 1 gets
    // "2". They start disabled, and _refresh_magnification turns them on once the native
    // magnification of an image is known.
    for (std::size_t i = 0; i < MAGNIFICATION_PRESETS.size(); ++i) {
        const double m = MAGNIFICATION_PRESETS[i];
        QAction* preset = add_action(_magnification_menu, magnification_text(m),
                                     QKeySequence(QString::number(static_cast<int>(i) + 1)), false);
        // The value is captured by copy, because the loop variable is gone by the time the entry
        // is chosen.
        connect(preset, &QAction::triggered, this, [this, m] { _zoom_to_magnification(m); });
    }
    view_menu->addSeparator();
    _measure_action = add_action(view_menu, QStringLiteral("Measure"), QKeySequence(QStringLiteral("M")), false);
    _measure_action->setCheckable(true);
    // toggled also fires when code changes the check mark, not just on a click. That is why
    // _toggle_measurement_mode blocks signals while it sets the mark itself.
    connect(_measure_action, &QAction::toggled, this, &MainWindow::_toggle_measurement_mode);
    // Escape belongs to this entry only while it is enabled, which _update_ui_for_new_image and
    // _show_no_image switch with the image.
    _clear_measure_action =
        add_action(view_menu, QStringLiteral("Clear Measurement"), QKeySequence(Qt::Key_Escape), false);
    connect(_clear_measure_action, &QAction::triggered, this, &MainWindow::_clear_measurement);
    _annotate_action = add_action(view_menu, QStringLiteral("Annotate"), QKeySequence(), false);
    _annotate_action->setCheckable(true);
    view_menu->addSeparator();
    QAction* selection_panel_action = add_action(view_menu, QStringLiteral("Selection Tools Panel"),
                                         QKeySequence(QStringLiteral("Ctrl+Shift+S")), false);
    // _setup_panel_actions finds this local action again by its object name, so the two strings
    // have to stay equal.
    selection_panel_action->setObjectName(QStringLiteral("selectionPanelAction"));
    selection_panel_action->setCheckable(true);
    selection_panel_action->setChecked(true);
    _ai_panel_action =
        add_action(view_menu, QStringLiteral("AI Analysis Panel"), QKeySequence(QStringLiteral("Ctrl+I")), false);
    _ai_panel_action->setCheckable(true);
    // Checked state is set before the connection below, so building the menu does not run
    // _toggle_ai_panel.
    _ai_panel_action->setChecked(false);
    connect(_ai_panel_action, &QAction::toggled, this, &MainWindow::_toggle_ai_panel);
    // Has to come after the selection and AI entries, which it looks up and registers beside the
    // ones it creates itself.
    _setup_panel_actions(view_menu);

    QMenu* help_menu = bar->addMenu(QStringLiteral("Help"));
    _check_updates_action = add_action(help_menu, QStringLiteral("Check for Updates..."));
    _auto_update_action = add_action(help_menu, QStringLiteral("Automatically Check for Updates"));
    _auto_update_action->setCheckable(true);
    // The stored choice is applied before toggled is connected; the other way round, starting the
    // program would run the handler as if the person had changed the setting.
    _auto_update_action->setChecked(
        read_setting_flag(*_settings, QString::fromLatin1(settings_keys::UPDATES_AUTO_CHECK)));
    connect(_auto_update_action, &QAction::toggled, this, &MainWindow::_toggle_auto_update_check);
    _release_notes_action = add_action(help_menu, QStringLiteral("Release Notes..."));
    connect(_release_notes_action, &QAction::triggered, this, &MainWindow::_open_release_notes);
    help_menu->addSeparator();
    _account_action = add_action(help_menu, QStringLiteral("Lumenfield Account..."));
    _support_action = add_action(help_menu, QStringLiteral("Contact Support..."));
    help_menu->addSeparator();
    QAction* about_action = add_action(help_menu, QStringLiteral("About Lumenfield..."));
    // On macOS Qt guesses a role from texts that begin with "About" and moves such entries to the
    // application menu. NoRole keeps this one under Help.
    about_action->setMenuRole(QAction::NoRole);
    connect(about_action, &QAction::triggered, this, &MainWindow::_show_about);
#if defined(Q_OS_MACOS)
    QAction* about_role_action = add_action(help_menu, QStringLiteral("About Lumenfield"));
    // This second entry is the one macOS shows in the application menu, where people there expect
    // it; both open the same dialog.
    about_role_action->setMenuRole(QAction::AboutRole);
    connect(about_role_action, &QAction::triggered, this, &MainWindow::_show_about);
#endif
    QAction* shortcuts_action =
        add_action(help_menu, QStringLiteral("Keyboard Shortcuts"), QKeySequence(QStringLiteral("Ctrl+/")));
    connect(shortcuts_action, &QAction::triggered, this, &MainWindow::_show_keyboard_shortcuts);
    QAction* system_info_action = add_action(help_menu, QStringLiteral("System Information..."));
    connect(system_info_action, &QAction::triggered, this, &MainWindow::_show_system_info);
}

// Needs the four actions from _setup_menu, since it dereferences them.
void MainWindow::_setup_shortcuts() {
    // The open and export commands answer in every window of the program. Their menu actions carry
    // the keys, so they are made application-wide rather than repeated by separate shortcut
    // objects: two shortcuts on one key in one window are ambiguous in Qt, and neither would fire.
    for (QAction* action : {_open_action, _open_url_action, _open_folder_action, _export_action}) {
        action->setShortcutContext(Qt::ApplicationShortcut);
    }
}

void MainWindow::_export_current_image_as_tiff() { _export->_export_current_image_as_tiff(); }

void MainWindow::_setup_status_bar() {
    statusBar()->showMessage(_default_main_status_message());
}

// Reads the stored list, drops empty paths and files that no longer exist, and keeps the order of
// the rest. With three stored paths of which the second was deleted, the first and third remain
// and the shorter list is saved.
void MainWindow::_load_recent_files() {
    const QString key = QString::fromLatin1(settings_keys::RECENT_FILES);
    const QStringList stored = read_setting_list(*_settings, key);
    QStringList kept;
    for (const QString& path : stored) {
        if (!path.isEmpty() && QFileInfo::exists(path)) kept << path;
    }
    _recent_files = kept;
    // Written back only when something was pruned: an unchanged list would cost a settings file
    // write (and sync) on every start.
    if (kept != stored) write_setting(*_settings, key, _recent_files);
    // Runs even when nothing was pruned, because the menu and the welcome screen have not yet been
    // given the list.
    _update_recent_files_menu();
}

// Throws away the menu's entries and builds them again from _recent_files, passing the same list
// to the welcome screen. Call it after each change to _recent_files, since nothing here watches
// the list.
void MainWindow::_update_recent_files_menu() {
    // An entry may be rebuilding the menu from its own triggered signal, so the old entries are
    // deleted only once control is back in the event loop.
    for (QAction* old : _recent_menu->actions()) {
        // Taken out of the menu at once, so old and new entries do not appear together while the
        // old ones wait to be deleted.
        _recent_menu->removeAction(old);
        // Only actions the menu owns are deleted; one that belongs to another object is merely
        // taken out.
        if (old->parent() == _recent_menu) old->deleteLater();
    }
    // The welcome screen is told before the early return below, so it also learns that the list
    // has become empty.
    if (_welcome_screen != nullptr) _welcome_screen->set_recent_files(_recent_files);
    if (_recent_files.isEmpty()) {
        // A disabled placeholder, so the submenu opens with an explanation rather than as an empty
        // box.
        _recent_menu->addAction(QStringLiteral("No recent files"))->setEnabled(false);
        return;
    }
    for (int i = 0; i < _recent_files.size(); ++i) {
        const QString path = _recent_files.at(i);
        QString name = QFileInfo(path).fileName();
        if (name.size() > RECENT_NAME_LIMIT) name = name.left(RECENT_NAME_KEEP) + QStringLiteral("...");
        // The number is filled in first and the name last, so a name that itself contains "%1" is
        // not taken for a placeholder. The ampersand makes the digit after it the entry's access
        // key: the first entry reads "1 name" and answers to 1.
        QAction* action = _recent_menu->addAction(QStringLiteral("&%1 %2").arg(i + 1).arg(name));
        // The full path tells apart files of the same name in different folders, and shows what a
        // shortened name left out.
        action->setToolTip(path);
        // The path is copied into the handler: an index into _recent_files could point at another
        // file after the list has changed.
        connect(action, &QAction::triggered, this, [this, path] { _open_recent_file(path); });
    }
    _recent_menu->addSeparator();
    QAction* clear = _recent_menu->addAction(QStringLiteral("Clear Recent Files"));
    connect(clear, &QAction::triggered, this, &MainWindow::_clear_recent_files);
}

}  // namespace lumenfield

namespace lumenfield {

// Every command with keys, read from the menus themselves (so the list cannot drift from them),
// then the viewer's own keys.
QList<QPair<QString, QString>> MainWindow::_keyboard_shortcuts() const {
    QList<QPair<QString, QString>> rows;
    // A std::function rather than a plain lambda, because the walk calls itself for submenus. It
    // captures by reference, which is fine as it does not outlive this call.
    std::function<void(QMenu*, const QString&)> walk = [&](QMenu* menu, const QString& prefix) {
        for (QAction* action : menu->actions()) {
            if (action->menu() != nullptr) {
                // The prefix grows with each level, so a preset's row starts with "View ›
                // Magnification › ". Ampersands are removed because they only mark access keys.
                walk(action->menu(), prefix + action->menu()->title().remove(QLatin1Char('&')) + QStringLiteral(" \u203A "));
                continue;
            }
            // Entries without a key are skipped, but disabled ones are listed, so the table reads
            // the same with or without an image.
            if (action->isSeparator() || action->shortcut().isEmpty()) continue;
            rows.append({prefix + action->text().remove(QLatin1Char('&')),
                         action->shortcut().toString(QKeySequence::NativeText)});
        }
    };
    for (QAction* top : menuBar()->actions())
        if (top->menu() != nullptr) walk(top->menu(), top->text().remove(QLatin1Char('&')) + QStringLiteral(" \u203A "));
    // These are handled outside the menus, so the walk above cannot find them. The list has to be
    // kept in step by hand when the viewer's keys change.
    for (const auto& [what, keys] : std::initializer_list<std::pair<const char*, const char*>>{
             {"Zoom under the pointer", "Mouse wheel"},
             {"Pan", "Drag, or the arrow keys"},
             {"Previous / next file in the folder", "Up / Down"},
         })
        rows.append({QString::fromLatin1(what), QString::fromLatin1(keys)});
    return rows;
}

void MainWindow::_show_keyboard_shortcuts() {
    // Lives on the stack for the duration of exec(), and takes the layout, table and buttons with
    // it when it goes, as they are its children.
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Keyboard Shortcuts"));
    dialog.setObjectName(QStringLiteral("keyboardShortcutsDialog"));
    dialog.setStyleSheet(get_dialog_stylesheet(&dialog));
    dialog.resize(560, 560);
    auto* layout = new QVBoxLayout(&dialog);
    auto* table = new QTableWidget(&dialog);
    table->setObjectName(QStringLiteral("keyboardShortcutsTable"));
    const auto rows = _keyboard_shortcuts();
    table->setColumnCount(2);
    // The table must have its rows and columns before setItem is called, since an item outside the
    // current size is not placed.
    table->setRowCount(static_cast<int>(rows.size()));
    table->setHorizontalHeaderLabels({QStringLiteral("Command"), QStringLiteral("Keys")});
    for (int i = 0; i < rows.size(); ++i) {
        // The table takes ownership of the items.
        table->setItem(i, 0, new QTableWidgetItem(rows[i].first));
        table->setItem(i, 1, new QTableWidgetItem(rows[i].second));
    }
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    layout->addWidget(table);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    // Qt gives the standard Close button the reject role, so clicking it emits rejected and not
    // accepted.
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.exec();
}

}  // namespace lumenfield

namespace lumenfield {

// Converts an objective power into a viewer scale relative to the image's own pixels. On an image
// with a native magnification of 40, asking for 20 gives 20 / 40 = 0.5 and asking for 40 gives
// 1.0. Without an image or a native magnification there is nothing to divide by, so the call does
// nothing.
void MainWindow::_zoom_to_magnification(double magnification) {
    if (!has_image() || !_native_magnification) return;
    _viewer->zoom_to_source_scale(magnification / *_native_magnification);
}

// Works out the native magnification anew and sets the presets to match. It runs after an image
// has opened and after one has closed, and tells the cases apart with has_image(), so that must
// already give the new answer.
void MainWindow::_refresh_magnification() {
    // Cleared first, so an image without usable metadata does not inherit the value of the one
    // before it.
    _native_magnification.reset();
    if (has_image()) {
        if (const auto metadata = _get_display_metadata()) _native_magnification = native_magnification(*metadata);
    }
    const QString reason = has_image() ? QStringLiteral("This image gives no objective power or pixel size")
                                       : QStringLiteral("Open an image first");
    // The value above is updated even when the menu has not been built yet; only the parts that
    // show it are skipped.
    if (_magnification_menu == nullptr) return;
    for (QAction* preset : _magnification_menu->actions()) {
        preset->setEnabled(_native_magnification.has_value());
        // The tooltip explains a disabled preset and is emptied again once the preset can be used.
        preset->setToolTip(_native_magnification ? QString() : reason);
    }
    // The zoom level itself has not changed, but its handler is run again now that the native
    // magnification may have.
    _on_zoom_changed(_viewer->get_zoom_level());
}

}  // namespace lumenfield
