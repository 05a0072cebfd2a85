// MainWindow: close sequence, keys, the application-wide event filter, the styled message box,
// display metadata, the welcome greeting, floating tools and the Help-menu dialogs.
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <cmath>

#include "core/hardware_detector.h"
#include "ui/app_info.h"
#include "ui/magnification.h"
#include "ui/app_telemetry.h"
#include "ui/dialogs/about_dialog.h"
#include "ui/dialogs/system_info_dialog.h"
#include "ui/export_controller.h"
#include "ui/remote_open.h"
#include "ui/features.h"
#include "ui/folder_browser.h"
#include "ui/image_viewer.h"
#include "ui/main_window.h"
#include "ui/modern_styles.h"
#include "ui/navigation_bar.h"
#include "ui/settings_keys.h"
#include "ui/floating_geometry.h"
#include "ui/support_controller.h"
#include "ui/update_controller.h"
#include "ui/account_controller.h"
#include "ui/welcome_screen.h"
#include "ui/workers/worker_shutdown.h"

namespace lumenfield {

// ---------------------------------------------------------------------------------------------
// Close sequence and keys

void MainWindow::closeEvent(QCloseEvent* event) {
    // 1. A running download is cancelled; the window closes once it has ended.
    if (_remote->_defer_close_for_download()) {
        // Ignoring the event makes Qt keep the window open. Nothing below has run at this point,
        // so a refused close leaves the workers, the saved state and the image as they were.
        event->ignore();
        return;
    }
    // 2. Every worker thread (export, AI analysis, ...) is cancelled, then all are waited for
    // together with one deadline: a QThread destroyed while it runs would abort the program.
    _export->_stop_tiff_conversion_for_close();
    // Stopping comes before _close_image_loader(), which destroys the loader and the tile readers:
    // a thread still reading through either of them would lose it in the middle of the read.
    _workers->stop_all();
    _save_window_state();
    // 3. and 4.
    _close_image_loader();
    // Qt does not support exceptions that pass through an event handler, so a failure to clear the
    // view is dropped here and the close still goes on to accept().
    try {
        _viewer->_clear_image();
    } catch (...) {
    }
    event->accept();
}

// Releases the tile readers first and the loader after them. A second call does no harm: with the
// loader already gone it returns right after the first line.
void MainWindow::_close_image_loader() {
    _tile_readers.reset();
    if (_image_loader == nullptr) return;
    try {
        // A loader that fails to close is still released: the exception ends here, so the reset
        // below runs and the pointer is null afterwards.
        _image_loader->close();
    } catch (...) {
    }
    _image_loader.reset();
}

// Up and Down step through the folder, each tied to the enabled state of its navigation button, so
// a key cannot go where the button would not. With the button disabled the key falls through to
// QMainWindow like any other.
void MainWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Up && _nav_bar->prev_button()->isEnabled()) {
        _folder_browser->_load_previous_image();
        return;
    }
    if (event->key() == Qt::Key_Down && _nav_bar->next_button()->isEnabled()) {
        _folder_browser->_load_next_image();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

// Sees events before their targets do and only observes them: it returns false in all cases, so
// each event still reaches its receiver. It runs for events of the whole application, which is why
// types of no interest leave through the default case at once.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
            // Kept in UTC, so a change to or from daylight saving time does not distort the time
            // elapsed since the last input.
            _last_user_input_at = QDateTime::currentDateTimeUtc();
            complete_setup();  // no handler of an input ever sees the window half built
            break;
        case QEvent::ShortcutOverride:
        case QEvent::DragEnter:
        case QEvent::Drop:
        case QEvent::ContextMenu:
            // These events also need the finished window but do not count as user input, so the
            // time of the last input stays as it is. Qt sends ShortcutOverride ahead of the key
            // press, so setup is complete before the key is handled.
            complete_setup();
            break;
        case QEvent::Paint:
            // A dialog's widgets paint through this filter too, hence the test that the painted
            // widget belongs to this window. isWidgetType() must come before the static_cast,
            // because the watched object need not be a widget.
            if (!_first_paint_seen && watched != nullptr && watched->isWidgetType() &&
                static_cast<QWidget*>(watched)->window() == this) {
                _first_paint_seen = true;
                // The filter runs before the widget has painted. The zero timer puts the follow-up
                // work off until control is back in the event loop, and the flag set above keeps
                // it to a single call.
                QTimer::singleShot(0, this, &MainWindow::_after_first_paint);
            }
            break;
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            // The launchers are placed from the container's area and the visible navigation
            // height, so a change to either widget may move them.
            if (watched != nullptr && (watched == _viewer_container || watched == _nav_bar)) {
                _schedule_floating_tools_reposition();
            }
            break;
        default:
            break;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Window-wide services

int MainWindow::_show_styled_message(const QString& title, const QString& text, QMessageBox::Icon icon,
                                     const QString& informative_text, bool compact) {
    QMessageBox box(this);
    box.setWindowTitle(title);
    box.setText(text);
    box.setIcon(icon);
    if (!informative_text.isEmpty()) box.setInformativeText(informative_text);
    QString sheet = get_message_box_stylesheet();
    if (compact) {
        // Appended after the base sheet with the same label selectors, so these rules win as the
        // later ones: the label limits go from 200 and 360 px to 220 and 320 px.
        sheet += QStringLiteral(
            "\nQMessageBox QLabel#qt_msgbox_label, QMessageBox QLabel#qt_msgbox_informativelabel"
            " { min-width: 220px; max-width: 320px; padding: 2px 4px; }"
            "\nQMessageBox QLabel#qt_msgbox_label { font-size: 8.5pt; font-weight: 600; }"
            "\nQMessageBox QLabel#qt_msgbox_informativelabel { font-size: 8pt; font-weight: 400; }");
    }
    box.setStyleSheet(sheet);
    // Has to follow setStyleSheet(), because the labels and buttons are measured with the sheet's
    // fonts and width limits.
    fit_message_box_to_text(&box);
    return box.exec();
}

// Builds the record that is shown to the user: file_path and display_name are filled in every
// time, source_url only when there is one. With no display name set, "/data/slide1.tif" is shown
// as "slide1.tif".
std::optional<MetadataRecord> MainWindow::_get_display_metadata() {
    if (!has_image()) return std::nullopt;
    MetadataRecord record = _image_loader->get_metadata();
    std::string file_path;
    // get<std::string>() throws on a value of another type. A missing, null or numeric path
    // therefore leaves file_path empty, and the loader's own path is used below.
    if (auto it = record.find("file_path"); it != record.end() && it->is_string()) {
        file_path = it->get<std::string>();
    }
    if (file_path.empty()) file_path = _image_loader->file_path;
    record["file_path"] = file_path;
    const QString display_name = _current_display_name.has_value() && !_current_display_name->isEmpty()
                                     ? *_current_display_name
                                     : QFileInfo(QString::fromStdString(file_path)).fileName();
    record["display_name"] = display_name.toStdString();
    if (_current_source_url.has_value() && !_current_source_url->isEmpty()) {
        record["source_url"] = _current_source_url->toStdString();
    }
    return record;
}

// An unset path or name is handed out as an empty string, while the source URL stays optional, so
// the receiver can tell that there is none.
std::optional<FeatureHost::OpenImage> MainWindow::open_image() const {
    if (!has_image()) return std::nullopt;
    return OpenImage{_current_file_path.value_or(QString()), _current_display_name.value_or(QString()),
                     _current_source_url, _image_loader->loader_name()};
}

void MainWindow::show_status_message(const QString& text, int timeout_ms) { statusBar()->showMessage(text, timeout_ms); }

// The demo name counts only when both variables are non-empty. Otherwise the name comes from the
// account, and without an account it is empty.
QString MainWindow::_welcome_user_name() const {
    const QString dev = qEnvironmentVariable("LUMENFIELD_DEV");
    const QString demo = qEnvironmentVariable("LUMENFIELD_DEMO_NAME");
    if (!dev.isEmpty() && !demo.isEmpty()) return demo;
    return _account != nullptr ? _account->welcome_name() : QString();
}

void MainWindow::_refresh_welcome_greeting() {
    if (_welcome_screen != nullptr) _welcome_screen->set_user_name(_welcome_user_name());
}

void MainWindow::_on_zoom_changed(double zoom_level) {
    // Cut off, not rounded: 2.5 gives 250 and 0.999 gives 99, so 100 is not shown before the level
    // reaches it.
    const int percent = static_cast<int>(std::trunc(zoom_level * 100.0));
    _nav_bar->set_zoom_percent(percent);
    // Beside the percentage, the magnification it amounts to, when the image tells it.
    if (_native_magnification && has_image())
        _nav_bar->zoom_label()->setText(QStringLiteral("%1% \u00B7 %2")
                                            .arg(percent)
                                            .arg(magnification_text(*_native_magnification * _viewer->source_scale())));
    telemetry::track("zoom", OrderedJson{{"zoom_percent", percent}});
}

// ---------------------------------------------------------------------------------------------
// Updates (the checks themselves belong to the updater)

void MainWindow::_run_automatic_update_check() {
    if (!features::UPDATES || _updates == nullptr) return;
    _updates->_auto_check_for_updates();
}

bool MainWindow::has_pending_user_work() const {
    // An unsent support question or a support request being sent.
    return _support != nullptr && _support->has_pending_work();
}

// Only stores the choice; no check is started or stopped here.
void MainWindow::_toggle_auto_update_check(bool enabled) {
    write_setting(*_settings, QString::fromLatin1(settings_keys::UPDATES_AUTO_CHECK), enabled);
}

void MainWindow::_open_release_notes() {
    const QString url = app_info::releases_page_url();
    if (!url.isEmpty()) QDesktopServices::openUrl(QUrl(url));
}

// ---------------------------------------------------------------------------------------------
// Floating tools over the viewer

void MainWindow::_schedule_floating_tools_reposition() {
    // One layout pass can bring several resize, show and hide events. The first sets the flag and
    // starts the timer, the rest return here, and a single reposition runs once the event loop has
    // control again.
    if (_floating_reposition_pending) return;
    _floating_reposition_pending = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the repositioning, so an event raised while the tools move can schedule a
        // new pass instead of being swallowed.
        _floating_reposition_pending = false;
        _reposition_support_ui();
    });
}

// A hidden bar takes no room, so it counts as 0. isVisible() is also false while a parent is
// hidden.
int MainWindow::_visible_navigation_height() const {
    return _nav_scroll_area != nullptr && _nav_scroll_area->isVisible() ? _nav_scroll_area->height() : 0;
}

void MainWindow::_reposition_support_ui() {
    // Before complete_setup() the tools have no parent: showing one would open a window of its own.
    if (!_setup_complete || _viewer_container == nullptr || _support == nullptr) return;
    _support->place_drawer();
    _place_floating_launchers();
}

// An open drawer hides both launchers; otherwise their text, style and position follow from
// whether an image is open. The caller has to make sure that _support exists, as
// _reposition_support_ui() does.
void MainWindow::_place_floating_launchers() {
    if (!_setup_complete || _viewer_container == nullptr) return;
    QPushButton* support = _support->launcher();
    if (_support->drawer_open()) {
        support->hide();
        _ai_launcher->hide();
        return;
    }
    const QSize area = _viewer_container->contentsRect().size();
    const int nav = _visible_navigation_height();
    // Over an image the launchers collapse to small buttons (their full names in the tooltip).
    const bool compact = has_image();
    support->setText(compact ? QStringLiteral("?") : QStringLiteral("Support"));
    support->setToolTip(compact ? QStringLiteral("Contact Lumenfield Support") : QString());
    _ai_launcher->setText(compact ? QStringLiteral("AI") : QStringLiteral("AI Analysis"));
    for (QPushButton* b : {support, _ai_launcher}) {
        // The style sheet has rules for compact="true", and Qt does not look at such a property
        // again when it changes, so the button is polished anew. An unset property reads as false,
        // which leaves a launcher in its normal form alone.
        if (b->property("compact").toBool() == compact) continue;
        b->setProperty("compact", compact);
        b->style()->unpolish(b);
        b->style()->polish(b);
    }
    if (features::SUPPORT) {
        // Comes after the polishing above: a widget's minimum size limits setGeometry(), and the
        // compact rule lowers the buttons' minimum height to 0.
        support->setGeometry(compact ? floating_geometry::compact_support_launcher_rect(area, nav)
                                     : floating_geometry::support_launcher_rect(area, nav));
        support->show();
        // Puts the launcher on top of its sibling widgets, which could otherwise cover it.
        support->raise();
    } else {
        support->hide();
    }
    // The AI launcher needs an open image besides its feature switch; the support launcher depends
    // on its switch alone.
    if (features::AI_ANALYSIS && has_image()) {
        _ai_launcher->setGeometry(compact ? floating_geometry::compact_ai_launcher_rect(area, nav)
                                          : floating_geometry::ai_launcher_rect(area, nav));
        _ai_launcher->show();
        _ai_launcher->raise();
    } else {
        _ai_launcher->hide();
    }
}

// ---------------------------------------------------------------------------------------------
// Help-menu dialogs

void MainWindow::_show_about() {
    AboutDialog dialog(this);
    dialog.exec();
}

void MainWindow::_show_system_info() {
    HardwareDetector& detector = get_hardware_detector();
    SystemInfoDialog dialog(detector.detect(), detector.get_quality_level(),
                            detector.get_recommended_settings(), this);
    dialog.exec();
}

}  // namespace lumenfield
