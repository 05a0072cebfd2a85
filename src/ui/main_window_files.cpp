// MainWindow: the ways a file comes in (open dialog, drops, command line, recent files, folders)
// and the one operation they all end in, _load_file.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QTextEdit>
#include <QVBoxLayout>
#include <iostream>

#include "core/errors.h"
#include "core/file_handler.h"
#include "ui/ai_panel.h"
#include "ui/app_telemetry.h"
#include "ui/error_handlers.h"
#include "ui/export_controller.h"
#include "ui/remote_open.h"
#include "ui/features.h"
#include "ui/folder_browser.h"
#include "ui/image_viewer.h"
#include "ui/main_window.h"
#include "ui/metadata_panel.h"
#include "ui/modern_styles.h"
#include "ui/settings_keys.h"
#include "ui/support_controller.h"
#include "core/file_handler.h"
#include "ui/welcome_screen.h"
#include "ui/workers/background_open.h"
#ifdef LUMENFIELD_HAVE_TELEMETRY
#include "services/telemetry.h"
#endif

namespace lumenfield {

namespace {

// Builds the single string QFileDialog expects, with filters split by ";;" and patterns by spaces.
// A table entry named "Foo" with .a and .b becomes "Foo Files (*.a *.b)", and both patterns also
// join the combined filter.
QString open_file_filters() {
    QStringList all;
    QStringList filters;
    for (const FormatEntry& format : format_table()) {
        QStringList patterns;
        for (const std::string& ext : format.extensions) patterns << QStringLiteral("*") + QString::fromStdString(ext);
        all << patterns;
        filters << QStringLiteral("%1 Files (%2)").arg(QString::fromStdString(format.long_name), patterns.join(QLatin1Char(' ')));
    }
    // Prepended after the loop, once all patterns are known, because the dialog starts on the
    // first filter in the list.
    filters.prepend(QStringLiteral("All Supported Files (%1)").arg(all.join(QLatin1Char(' '))));
    filters << QStringLiteral("All Files (*.*)");
    return filters.join(QStringLiteral(";;"));
}

// Picks the largest unit that fits, in steps of 1024: 1023 gives "1023 B", 2048 gives "2 KB" and
// 1572864 gives "1.5 MB". KB is rounded to whole numbers, so 1048575, one byte short of a
// megabyte, reads "1024 KB".
QString size_text(qint64 bytes) {
    if (bytes >= 1073741824LL) return QString::number(bytes / 1073741824.0, 'f', 1) + QStringLiteral(" GB");
    if (bytes >= 1048576LL) return QString::number(bytes / 1048576.0, 'f', 1) + QStringLiteral(" MB");
    if (bytes >= 1024LL) return QString::number(bytes / 1024.0, 'f', 0) + QStringLiteral(" KB");
    return QString::number(bytes) + QStringLiteral(" B");
}

bool is_web_text(const QString& text) {
    const QString lower = text.trimmed().toLower();
    return lower.startsWith(QStringLiteral("http://")) || lower.startsWith(QStringLiteral("https://"));
}

OrderedJson load_context(const QString& file_path, const std::optional<QString>& source_url,
                         const std::string& loader_name) {
#ifdef LUMENFIELD_HAVE_TELEMETRY
    // Telemetry must not stop a file from opening: a throw here falls through to the empty object
    // below. Callers can add their own keys to the result either way.
    try {
        return telemetry::client::load_file_event_context(QFile::encodeName(file_path).toStdString(),
                                                  source_url.value_or(QString()).toStdString(), loader_name);
    } catch (...) {
    }
#else
    (void)file_path;
    (void)source_url;
    (void)loader_name;
#endif
    return OrderedJson::object();
}

const QString CORRUPT_ISSUE_SUMMARY = QStringLiteral("Lumenfield said the file may be incomplete, damaged, or mislabeled");

// A long path has no spaces to wrap at, so a message box cut it off: a zero-width break after
// every separator (and inside very long names) lets it wrap instead.
QString wrappable_path(const QString& path) {
    QString out;
    // Counts the characters since the last break. A 100-character name without separators gets
    // breaks after its 40th and 80th characters; a separator starts the count again.
    int run = 0;
    for (const QChar c : path) {
        out += c;
        ++run;
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || run >= 40) {
            // U+200B is invisible but is a real character in the string, so the result is for
            // display only and no longer works as a path.
            out += QChar(0x200B);
            run = 0;
        }
    }
    return out;
}

// What the file's first bytes say it is, whatever its name ("" when nothing known).
QString sniffed_format(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    // 132 bytes is just enough for the longest check: DICOM has a 128-byte preamble followed by
    // the four letters "DICM". A shorter file simply yields fewer bytes.
    const QByteArray head = file.read(132);
    // Signatures hold NUL bytes: compared with explicit lengths.
    auto starts = [&](const char* magic, qsizetype n) { return head.startsWith(QByteArrayView(magic, n)); };
    // "II" marks little-endian and "MM" big-endian byte order. The star is classic TIFF, the plus
    // sign BigTIFF.
    if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) return QStringLiteral("TIFF");
    if (starts("ZISRAWFILE", 10)) return QStringLiteral("CZI");
    if (starts("\xDA\xCE\xBE\x0A", 4)) return QStringLiteral("ND2");
    if (starts("\x00\x00\x00\x0cjP  ", 10)) return QStringLiteral("JPEG 2000");
    if (head.size() >= 132 && head.mid(128, 4) == "DICM") return QStringLiteral("DICOM");
    if (starts("\x89PNG", 4)) return QStringLiteral("PNG");
    if (starts("\xff\xd8\xff", 3)) return QStringLiteral("JPEG");
    if (starts("PK\x03\x04", 4)) return QStringLiteral("ZIP");
    return {};
}

// The format a file's extension claims, in the words sniffed_format uses.
QString claimed_format(const QString& suffix) {
    const QString s = suffix.toLower();
    // An .svs slide is stored as TIFF, so it has to claim TIFF here; otherwise a healthy signature
    // could not be matched to its name.
    if (s == QLatin1String("tif") || s == QLatin1String("tiff") || s == QLatin1String("svs")) return QStringLiteral("TIFF");
    if (s == QLatin1String("czi")) return QStringLiteral("CZI");
    if (s == QLatin1String("nd2")) return QStringLiteral("ND2");
    if (s == QLatin1String("dcm") || s == QLatin1String("dicom")) return QStringLiteral("DICOM");
    // Empty means the extension makes no claim that can be compared, and the error dialog then
    // does not speak of a wrong name.
    return {};
}

// Answers only for the formats claimed_format knows. For the other sniffed ones, such as PNG or
// ZIP, the empty result tells the dialog to leave out the advice to rename.
QString usual_extension(const QString& format) {
    if (format == QLatin1String("TIFF")) return QStringLiteral(".tif");
    if (format == QLatin1String("CZI")) return QStringLiteral(".czi");
    if (format == QLatin1String("ND2")) return QStringLiteral(".nd2");
    if (format == QLatin1String("DICOM")) return QStringLiteral(".dcm");
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dialogs and drops

void MainWindow::_open_file() {
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Open Image File"),
                                                      last_directory_start(*_settings), open_file_filters());
    // Cancelling returns an empty path, and the remembered folder stays as it was.
    if (path.isEmpty()) return;
    // Stored before loading, so the next dialog starts in this folder even when the file turns out
    // not to open.
    write_setting(*_settings, QString::fromLatin1(settings_keys::LAST_DIRECTORY), QFileInfo(path).absolutePath());
    _settings->sync();
    _load_file(path);
}

void MainWindow::_open_url_dialog() {
    if (features::REMOTE_OPEN) _remote->_open_url();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    const QMimeData* mime = event->mimeData();
    // A drag that carries URLs is judged by them alone: its text is not looked at, even when none
    // of the URLs is usable. dropEvent branches the same way, and the two have to agree, or the
    // cursor would promise a drop that is then refused.
    if (mime->hasUrls()) {
        for (const QUrl& url : mime->urls()) {
            if (url.isLocalFile() && is_supported_local_file(url.toLocalFile())) {
                event->acceptProposedAction();
                return;
            }
            // Web links are taken only once opening from links is part of the build.
            const QString scheme = url.scheme().toLower();
            if (features::REMOTE_OPEN && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))) {
                event->acceptProposedAction();
                return;
            }
        }
    } else if (features::REMOTE_OPEN && mime->hasText() && is_web_text(mime->text())) {
        event->acceptProposedAction();
        return;
    }
    event->ignore();
}

void MainWindow::dropEvent(QDropEvent* event) {
    const QMimeData* mime = event->mimeData();
    if (mime->hasUrls()) {
        // Local files get a full pass of their own before web links are looked at, so a local file
        // wins whatever the order. Dropping a link and two supported images opens the first image
        // and ignores the rest.
        for (const QUrl& url : mime->urls()) {
            if (url.isLocalFile() && is_supported_local_file(url.toLocalFile())) {
                // Accepted before loading, because _load_file can stay in its progress and error
                // dialogs for a long time before it returns.
                event->acceptProposedAction();
                _load_file(url.toLocalFile());
                return;
            }
        }
        // A web link goes straight to the download, folder links too.
        for (const QUrl& url : mime->urls()) {
            const QString scheme = url.scheme().toLower();
            if (features::REMOTE_OPEN && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))) {
                event->acceptProposedAction();
                _remote->_start_remote_download(url.toString());
                return;
            }
        }
    } else if (features::REMOTE_OPEN && mime->hasText() && is_web_text(mime->text())) {
        event->acceptProposedAction();
        _remote->_start_remote_download(mime->text().trimmed());
        return;
    }
    event->ignore();
}

QStringList MainWindow::_collect_supported_files(const QString& folder_path, bool recursive) {
    return FolderBrowser::_collect_supported_files(folder_path, recursive);
}

// ---------------------------------------------------------------------------------------------
// Recent files

void MainWindow::_save_recent_files() {
    // sync() writes the list out at once instead of leaving it to QSettings to do later.
    write_setting(*_settings, QString::fromLatin1(settings_keys::RECENT_FILES), _recent_files);
    _settings->sync();
}

void MainWindow::_add_to_recent_files(const QString& path) {
    // One spelling per file: "/data/x/../a.tif" and "/data/a.tif" both become "/data/a.tif".
    // Without this the duplicate removal below would miss the second spelling.
    const QString normalised = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // Removing before prepending moves a known file to the front instead of listing it twice. The
    // list then holds at most ten entries, newest first, and the oldest drop off the end.
    _recent_files.removeAll(normalised);
    _recent_files.prepend(normalised);
    while (_recent_files.size() > 10) _recent_files.removeLast();
    _save_recent_files();
    _update_recent_files_menu();
}

void MainWindow::_open_recent_file(const QString& path) {
    // _load_file also checks that the file exists, but only here can the dead entry be taken off
    // the list.
    if (!QFileInfo::exists(path)) {
        _show_styled_message(QStringLiteral("File Not Found"),
                             QStringLiteral("The file no longer exists:\n%1\n\nIt will be removed from recent files.").arg(wrappable_path(path)),
                             QMessageBox::Warning);
        // Matches by exact text, so the path has to be spelled the way _add_to_recent_files stored
        // it.
        _recent_files.removeAll(path);
        _save_recent_files();
        _update_recent_files_menu();
        return;
    }
    _load_file(path);
}

void MainWindow::_close_file() {
    // With nothing open this does nothing, so the status bar does not report a close that never
    // happened.
    if (!has_image()) return;
    // The loader goes first, then the path, name and URL that described it, and last the view is
    // switched to its empty state. A failed load that had already replaced the image unwinds in
    // the same order.
    _close_image_loader();
    _current_file_path.reset();
    _current_display_name.reset();
    _current_source_url.reset();
    _show_no_image();
    statusBar()->showMessage(QStringLiteral("Image closed."), 3000);
}

void MainWindow::_clear_recent_files() {
    _recent_files.clear();
    _save_recent_files();
    _update_recent_files_menu();
}

// ---------------------------------------------------------------------------------------------
// Error dialogs

bool MainWindow::_show_corrupted_file_message(const QString& file_path, const QString& error, bool damaged) {
    // The dialog lives on the stack and owns its widgets and layouts, so everything made with new
    // below is freed when the function returns.
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("We Couldn't Open This File"));
    dialog.setModal(true);
    dialog.setMinimumWidth(620);
    dialog.setMaximumWidth(720);
    // The buttons take the dialog's own type size, not the window's large one, so that the row
    // fits the dialog's width.
    dialog.setStyleSheet(get_dialog_stylesheet() + QStringLiteral(
        "\nQPushButton#secondaryButton, QPushButton#primaryButton { font-size: 10.5pt; }"
        "\nQPushButton#secondaryButton { min-width: 120px; padding: 8px 16px; }"
        "\nQPushButton#primaryButton { min-width: 160px; padding: 8px 18px; }"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(22, 20, 22, 18);
    layout->setSpacing(14);

    auto* header = new QHBoxLayout();
    header->setSpacing(14);
    auto* icon = new QLabel(&dialog);
    icon->setPixmap(dialog.style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(40, 40));
    icon->setFixedSize(40, 40);
    header->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout();
    column->setSpacing(10);
    auto* title = new QLabel(QStringLiteral("Lumenfield couldn't open this file"), &dialog);
    title->setStyleSheet(QStringLiteral("font-size: 17pt; font-weight: 700;"));
    const QString suffix = QFileInfo(file_path).suffix();
    // Without an extension the texts speak of an "image" file; otherwise "czi" is shown as "CZI".
    const QString format = suffix.isEmpty() ? QStringLiteral("image") : suffix.toUpper();
    // The same dialog for every format; what it explains follows what the file holds.
    const QString found = sniffed_format(file_path), claimed = claimed_format(suffix);
    // Three explanations compete, the most certain first: contents that contradict the name, then
    // a file that seems damaged, then the reader's own error text.
    QString why;
    // Both sides must be known before the name is blamed. For scan.czi starting with a TIFF
    // signature, found is "TIFF" and claimed is "CZI", so the text advises renaming to .tif. If
    // the contents are unknown, the choice falls to the damaged flag.
    if (!found.isEmpty() && !claimed.isEmpty() && found != claimed && !(found == QLatin1String("TIFF") && claimed == found)) {
        const QString ext = usual_extension(found);
        why = QStringLiteral("This file holds a %1 image but its name ends in .%2, so it was read as %3.").arg(found, suffix, format);
        if (!ext.isEmpty()) why += QStringLiteral(" Rename it to end in %1 and open it again.").arg(ext);
        else why += QStringLiteral(" Lumenfield does not read %1 files.").arg(found);
    } else if (damaged) {
        why = QStringLiteral("This file does not look like a valid %1 image. It may be incomplete, damaged, or renamed "
                             "with the wrong extension.").arg(format);
    } else {
        // Only this branch puts the error into the explanation itself; the other two leave it to
        // the technical details.
        why = QStringLiteral("Lumenfield could not read the image data of this %1 file: %2").arg(format, error);
    }
    auto* explanation = new QLabel(why, &dialog);
    explanation->setWordWrap(true);
    explanation->setStyleSheet(QStringLiteral("font-size: 11pt; color: #4b5563;"));
    const QString name = file_path.isEmpty() ? QStringLiteral("This file") : QFileInfo(file_path).fileName();
    auto* file_label = new QLabel(QStringLiteral("File: %1").arg(wrappable_path(name)), &dialog);
    file_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    file_label->setWordWrap(true);
    // Dark text on its fixed light card, also when the dialog follows a dark system style.
    file_label->setStyleSheet(QStringLiteral("background: #eef4ff; color: #111827; border: 1px solid #c7d7fe; "
                                             "border-radius: 10px; padding: 10px 12px; font-size: 11pt; font-weight: 600;"));
    auto* next_title = new QLabel(QStringLiteral("Try this next"), &dialog);
    next_title->setStyleSheet(QStringLiteral("font-size: 10.5pt; font-weight: 700; margin-top: 6px;"));
    auto* steps = new QLabel(QStringLiteral("1. Re-download or re-export the file.\n2. If it came from email or cloud storage, "
                                            "make sure the transfer fully finished.\n3. If you want, Lumenfield Support can "
                                            "help inspect it with you."), &dialog);
    steps->setWordWrap(true);
    steps->setStyleSheet(QStringLiteral("font-size: 10.5pt; line-height: 1.35;"));
    for (QLabel* label : {title, explanation, file_label, next_title, steps}) column->addWidget(label);
    header->addLayout(column, 1);
    layout->addLayout(header);

    auto* details = new QTextEdit(&dialog);
    details->setReadOnly(true);
    details->setPlainText(error);
    details->setMinimumHeight(110);
    details->setStyleSheet(QStringLiteral("border: 1px solid #d5dbe6; border-radius: 10px; background: #f8fafc; color: #111827; "
                                          "font-family: \"Consolas\", \"Courier New\"; font-size: 9pt; padding: 8px;"));
    // Hidden at first, so the plain explanation stands alone until the toggle is pressed.
    details->hide();
    layout->addWidget(details);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    auto* toggle = new QPushButton(QStringLiteral("Show Technical Details"), &dialog);
    toggle->setObjectName(QStringLiteral("secondaryButton"));
    auto* close = new QPushButton(QStringLiteral("Close"), &dialog);
    close->setObjectName(QStringLiteral("secondaryButton"));
    auto* support = new QPushButton(QStringLiteral("Ask Lumenfield Support"), &dialog);
    support->setObjectName(QStringLiteral("primaryButton"));
    // Enter closes: asking for support is a choice, never what a reflex keystroke does (it would
    // also replace a question being written there). No other button becomes the default by
    // taking the focus.
    toggle->setAutoDefault(false);
    support->setAutoDefault(false);
    close->setDefault(true);
    buttons->addWidget(toggle);
    buttons->addStretch(1);
    buttons->addWidget(close);
    buttons->addWidget(support);
    layout->addLayout(buttons);
    for (QPushButton* button : {toggle, close, support}) fit_button_to_text(button);
    close->setFocus();

    // Set by the support button alone, so Close, Escape and the window's own close button all
    // count as a no.
    bool wants_support = false;
    // The handlers hold references to locals of this function. That works because exec() below
    // does not return until the dialog has finished.
    connect(toggle, &QPushButton::clicked, &dialog, [&] {
        details->setVisible(!details->isVisible());
        toggle->setText(details->isVisible() ? QStringLiteral("Hide Technical Details")
                                             : QStringLiteral("Show Technical Details"));
        // The two captions differ in length, so the button is measured again, and the dialog is
        // resized to take in or give back the space of the details box.
        fit_button_to_text(toggle);
        dialog.adjustSize();
    });
    connect(close, &QPushButton::clicked, &dialog, &QDialog::reject);
    connect(support, &QPushButton::clicked, &dialog, [&] {
        wants_support = true;
        dialog.accept();
    });
    dialog.exec();
    // Support opens only after exec() has returned, so it does not come up underneath this modal
    // dialog.
    if (wants_support) _open_support_for_file_issue(file_path, CORRUPT_ISSUE_SUMMARY);
    return wants_support;
}

void MainWindow::_open_support_for_file_issue(const QString& file_path, const QString& issue_summary) {
    // Without a support controller the request is quietly dropped.
    if (_support != nullptr) _support->open_for_file_issue(file_path, issue_summary);
}

// ---------------------------------------------------------------------------------------------
// The central open operation

void MainWindow::_load_file(const QString& file_path, const std::optional<QString>& source_url, bool scan_folder,
                            const std::optional<QString>& display_name) {
    // exists() is true for folders as well, so a folder passes this check. It is then announced
    // with a size of 0 B, because only plain files are measured below.
    if (file_path.isEmpty() || !QFileInfo::exists(file_path)) {
        _show_styled_message(QStringLiteral("File Not Found"),
                             QStringLiteral("File does not exist:\n%1").arg(wrappable_path(file_path)), QMessageBox::Warning);
        return;
    }
    // Taken before anything changes: after a failure or a cancel it decides whether the window
    // goes back to the previous image or to the empty state.
    const bool had_image = has_image();

    _welcome_screen->hide();
    _viewer->show();

    const QFileInfo info(file_path);
    // A caller can supply a name to show in place of the one on disk; an empty one counts as none.
    const QString file_name = display_name.has_value() && !display_name->isEmpty() ? *display_name : info.fileName();
    statusBar()->showMessage(QStringLiteral("Loading %1...").arg(file_name));
    const QString size_str = size_text(info.isFile() ? info.size() : 0);

    QProgressDialog progress(QStringLiteral("Loading %1 (%2)...").arg(file_name, size_str), QString(), 0, 100, this);
    // Opening runs off the window's thread, so Cancel can answer while a slow drive reads.
    progress.setCancelButtonText(QStringLiteral("Cancel"));
    progress.setWindowTitle(QStringLiteral("Loading Image"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(0);
    // Otherwise the dialog would reset and hide itself on reaching 100. Each way out of this
    // function closes it explicitly instead.
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.setValue(0);
    progress.setStyleSheet(get_progress_dialog_stylesheet());
    progress.show();
    // Lets the dialog paint before the work starts.
    QApplication::processEvents();

    // An empty URL is turned into no URL, so the has_value() tests below are enough to tell a
    // remote file from a local one.
    const std::optional<QString> url =
        source_url.has_value() && !source_url->isEmpty() ? source_url : std::optional<QString>();
    QElapsedTimer clock;
    clock.start();
    // The new file is opened beside the shown one, and everything a damaged file can fail on
    // (opening, dimensions, the first plane) happens before the shown image is let go: a failed
    // open leaves the previous image and its controls fully working.
    std::unique_ptr<ImageLoader> candidate;
    // Marks the point of no return. The cleanup at the end reads it to tell whether the previous
    // image is still there to go back to.
    bool replaced = false;
    try {
        progress.setValue(5);
        progress.setLabelText(QStringLiteral("Reading image data...\n%1 (%2)").arg(file_name, size_str));
        // An empty result means the user cancelled; failures arrive as exceptions in the catch
        // below. The function passed in puts the file's name and size under each progress message.
        std::optional<OpenedImage> opened =
            open_in_background(QFile::encodeName(file_path).toStdString(), _view_size(), progress,
                               [&](const std::string& message) {
                                   return QStringLiteral("%1\n%2 (%3)").arg(QString::fromStdString(message), file_name,
                                                                            size_str);
                               });
        if (!opened.has_value()) {
            // Cancelled: as after a failed open, without a message.
            progress.close();
            statusBar()->showMessage(QStringLiteral("Loading cancelled"), 3000);
            if (!had_image) _show_no_image();
            _folder_browser->file_failed();
            return;
        }
        // From here until it is moved into _image_loader, candidate owns the open file, and the
        // cleanup at the end closes it if a check below throws.
        candidate = std::move(opened->loader);

        progress.setValue(80);
        progress.setLabelText(QStringLiteral("Processing %1...").arg(file_name));
        QApplication::processEvents();
        _check_dimensions(candidate->get_dimensions());
        progress.setValue(90);
        progress.setLabelText(QStringLiteral("Rendering %1...").arg(file_name));
        QApplication::processEvents();
        const Plane first_plane = std::move(opened->first_plane);
        const std::vector<DamagedTile> damaged = std::move(opened->damaged);
        _check_plane(first_plane);

        // The old loader is closed before the new one takes its place. Moving leaves candidate
        // null, so the cleanup at the end cannot close the same loader a second time.
        _close_image_loader();
        _image_loader = std::move(candidate);
        // Set before the window is updated, so a throw from any call after this one resets the
        // window instead of leaving it half way between two images.
        replaced = true;
        // The result on display was about the previous image.
        _ai_panel->clear_result();
        _current_file_path = file_path;
        _current_display_name = file_name;
        _current_source_url = url;
        _update_ui_for_new_image();
        _show_plane(first_plane);
        _show_damaged_tiles(first_plane, damaged);
        progress.setValue(100);

        const Dimensions dims = _image_loader->get_dimensions();
        OrderedJson event = load_context(file_path, url, _image_loader->loader_name());
        event["t_count"] = dims.t;
        event["z_count"] = dims.z;
        event["c_count"] = dims.c;
        event["height"] = dims.y;
        event["width"] = dims.x;
        // Covers opening, checking and the first display, but not the time spent setting up the
        // progress dialog.
        event["load_ms"] = static_cast<int64_t>(clock.elapsed());
        event["source"] = url.has_value() ? "remote" : "local";
        // A try of its own: the image is already on screen, and a throw from reading metadata
        // would otherwise reach the outer catch and close it again over a few telemetry fields.
        try {
            const MetadataRecord& md = _image_loader->get_metadata();
            // Looks up a string two levels down. A missing map, a map that is not an object, a
            // missing key and a value that is not a string all give an empty string, and the event
            // then leaves the field out.
            auto nested = [&](const char* map, const char* key) -> std::string {
                auto m = md.find(map);
                if (m == md.end() || !m->is_object()) return {};
                auto v = m->find(key);
                return v != m->end() && v->is_string() ? v->get<std::string>() : std::string();
            };
            if (const std::string modality = nested("dicom_study", "Modality"); !modality.empty()) {
                event["dicom_modality"] = modality;
            }
            if (const std::string syntax = nested("dicom_image_params", "Transfer Syntax"); !syntax.empty()) {
                event["dicom_transfer_syntax"] = syntax;
            }
            // Only null and the empty string count as absent. Other values are copied in whatever
            // type the loader gave them, so a 0 or an empty list is still sent.
            if (auto levels = md.find("pyramid_levels");
                levels != md.end() && !levels->is_null() && !(levels->is_string() && levels->get<std::string>().empty())) {
                event["pyramid_levels"] = *levels;
            }
        } catch (...) {
        }
        telemetry::track("file_open", event);

        _export->image_changed(true);
        progress.close();
        // With damaged tiles the success message is held back, so it does not replace what the
        // status bar shows after _show_damaged_tiles.
        if (damaged.empty()) {
            QString loaded = url.has_value() ? QStringLiteral("Loaded from URL: %1").arg(file_name)
                                             : QStringLiteral("Loaded: %1").arg(file_name);
            // The content chose another reader than the name would have: say so, or a renamed file
            // looks like a reader fault.
            if (const BaseLoader* opened_loader = _image_loader->loader();
                opened_loader != nullptr && !opened_loader->routing_note().empty()) {
                loaded += QStringLiteral(". ") + QString::fromStdString(opened_loader->routing_note());
            }
            statusBar()->showMessage(loaded);
        }

        _folder_browser->file_opened(file_path, scan_folder);
        // A file that came from a URL stays out of the recent list; only local opens are
        // remembered.
        if (!url.has_value()) _add_to_recent_files(file_path);
        return;
    } catch (...) {
        // Closed first, because the progress dialog is window-modal and would stay in front of the
        // error dialogs below.
        progress.close();
        // Holding the exception lets it be described, reported and thrown again below, where its
        // type picks the dialog.
        const std::exception_ptr error = std::current_exception();
        const ErrorDescription description = describe_exception(error);
        const QString message = QString::fromStdString(description.message);
        OrderedJson context = OrderedJson{{"source", "load_file"}};
        // update() overwrites, so a "source" key from load_context would win over "load_file".
        context.update(load_context(file_path, url, std::string()));
        auto report = [&](const char* type) {
            telemetry::report_error(type, error, std::string(), context, true, false, std::string());
        };
        try {
            // Thrown again only to sort it by type. Handlers are tried from top to bottom, so a
            // base class has to come after the classes derived from it, and the catch-all has to
            // stay last.
            std::rethrow_exception(error);
        } catch (const FileNotFoundError&) {
            report("file_not_found");
            _show_styled_message(QStringLiteral("File not found"),
                                 QStringLiteral("Lumenfield could not find or access this file.\n\n%1").arg(message),
                                 QMessageBox::Warning);
            statusBar()->showMessage(QStringLiteral("File could not be opened"));
        } catch (const UnsupportedFormatError&) {
            report("unsupported_format");
            QString text = QStringLiteral("Lumenfield cannot open this file format yet.\n\n%1\n\n").arg(message);
            // suffix() leaves out the dot, so "scan.CZI" is looked up as ".czi". A name without an
            // extension is looked up as a bare ".".
            const std::string extension = ("." + info.suffix().toLower()).toStdString();
            // The advice to restart is added only when the extension is known but its reader is
            // not installed.
            if (is_reader_missing(extension)) text += QStringLiteral("Restart Lumenfield after installing the required package.");
            QMessageBox box(this);
            box.setIcon(QMessageBox::Warning);
            box.setWindowTitle(QStringLiteral("Unsupported format"));
            box.setText(text);
            box.setStandardButtons(QMessageBox::Ok);
            box.setStyleSheet(get_message_box_stylesheet());
            fit_message_box_to_text(&box);
            box.exec();
            statusBar()->showMessage(QStringLiteral("File format is not supported"));
        } catch (const CorruptedFileError&) {
            report("corrupted_file");
            statusBar()->showMessage(QStringLiteral("File could not be opened"));
            _show_corrupted_file_message(file_path, message);
        } catch (const ImageLoadError&) {
            // The prefix test below ties the dialog to the wording of the error: a message
            // starting with "Failed to load" is explained as a damaged file, any other is quoted.
            // Rewording those messages changes what the user is told.
            report("image_load_error");
            statusBar()->showMessage(QStringLiteral("File could not be opened"));
            // Every format's failure gets the one file dialog. A failure to open the file at all
            // is a damaged (or misnamed) file; a failure later names what could not be read.
            _show_corrupted_file_message(file_path, message, message.startsWith(QStringLiteral("Failed to load")));
        } catch (...) {
            // The stack goes to stderr only; the user sees the type and the message.
            report("unexpected_load_error");
            std::cerr << "Error loading file " << file_path.toStdString() << ":\n" << format_exception_stack(error) << "\n";
            _show_styled_message(QStringLiteral("Could not open file"),
                                 QStringLiteral("Lumenfield could not finish opening this file.\n\n%1: %2")
                                     .arg(QString::fromStdString(description.type_name), message),
                                 QMessageBox::Critical);
            statusBar()->showMessage(QStringLiteral("File could not be opened"));
        }
    }
    // Non-null only when the file opened but failed a check before it replaced the shown image. An
    // error while closing is swallowed, since the failure that matters has already been reported.
    if (candidate != nullptr) {
        try {
            candidate->close();
        } catch (...) {
        }
    }
    if (replaced) {
        // The new image failed after it had replaced the shown one: nothing on screen can be
        // trusted any more, so the window starts over.
        _close_image_loader();
        _current_file_path.reset();
        _current_display_name.reset();
        _current_source_url.reset();
        _show_no_image();
    } else if (!had_image) {
        // The welcome screen was hidden and the viewer shown before loading began, so with no
        // earlier image the empty state has to be put back.
        _show_no_image();
    }
    // With the previous image still shown, the list and the position point at it again, not at
    // the file that failed; without one they show where the failed file is.
    if (!replaced && had_image && _current_file_path) _folder_browser->file_failed(*_current_file_path);
    else _folder_browser->file_failed();
}

}  // namespace lumenfield
