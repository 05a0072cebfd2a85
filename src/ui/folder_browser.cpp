// FolderBrowser: the folder scan, the file list with its search, and Prev / Next.
#include "ui/folder_browser.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSettings>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <stdexcept>

#include "core/file_handler.h"
#include "ui/app_telemetry.h"
#include "ui/feature_host.h"
#include "ui/settings_keys.h"

namespace lumenfield {

namespace {

// Ties in the case-folded order are broken by the exact name, so "IMG.tif" and "img.tif" still
// have one fixed order. std::sort gives no promise about the order of equal elements, and without
// the tie-break the display order could differ between scans.
bool less_case_folded(const QFileInfo& a, const QFileInfo& b) {
    const int c = QString::compare(a.fileName().toCaseFolded(), b.fileName().toCaseFolded());
    return c != 0 ? c < 0 : a.fileName() < b.fileName();
}

QString supported_formats_text() {
    QStringList formats;
    for (const std::string& ext : get_supported_extensions()) formats << QString::fromStdString(ext);
    return formats.join(QStringLiteral(", "));
}

}  // namespace

// The suffix runs from the last dot and keeps it, so the supported extensions are matched with
// their dot and in lower case: "scan.OME.TIF" is tested as ".tif". A name without a dot is refused
// here.
bool is_supported_file_name(const QString& name) {
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return false;
    const std::string suffix = name.mid(dot).toLower().toStdString();
    for (const std::string& ext : get_supported_extensions()) {
        if (ext == suffix) return true;
    }
    return false;
}

// The cheap name test comes first; the file itself goes to is_supported_file only when its name
// has no known extension.
bool is_supported_local_file(const QString& path) {
    return is_supported_file_name(QFileInfo(path).fileName()) || is_supported_file(path.toStdString());
}

// Builds the pane and wires its signals. The pane starts hidden and without a parent, so until the
// window places it the destructor here is responsible for it.
FolderBrowser::FolderBrowser(FeatureHost& host, QObject* parent) : QObject(parent), _host(host) {
    _pane = new QWidget();
    _pane->setObjectName(QStringLiteral("fileListContainer"));
    _pane->setAttribute(Qt::WA_StyledBackground, true);
    _pane->setMinimumWidth(180);
    auto* layout = new QVBoxLayout(_pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* title = new QLabel(QStringLiteral("FILES"), _pane);
    title->setObjectName(QStringLiteral("sidebarTitle"));
    layout->addWidget(title);

    _search = new QLineEdit(_pane);
    _search->setObjectName(QStringLiteral("fileSearch"));
    _search->setPlaceholderText(QStringLiteral("Search files in folder"));
    _search->setEnabled(false);
    layout->addWidget(_search);

    _list = new QListWidget(_pane);
    _list->setObjectName(QStringLiteral("fileList"));
    layout->addWidget(_list, 1);

    _pane->hide();

    // clear() on a field that holds text also lands here, so the code that opens folders and files
    // resets the query simply by clearing the field.
    connect(_search, &QLineEdit::textChanged, this, [this](const QString& text) {
        _folder_search_query = text.trimmed();
        _update_file_list();
    });
    // Both signals are needed: currentItemChanged covers moves by keyboard, while a click on the
    // row that is already current raises only itemClicked.
    connect(_list, &QListWidget::itemClicked, this, &FolderBrowser::_on_file_list_clicked);
    connect(_list, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem* current, QListWidgetItem*) { _on_file_list_current_changed(current); });
}

// The QPointer reads null once a parent widget has deleted the pane. The search field and the list
// are children of the pane and go with it.
FolderBrowser::~FolderBrowser() {
    // A pane that never joined the window has no parent to delete it.
    if (_pane != nullptr && _pane->parent() == nullptr) delete _pane;
}

// ---------------------------------------------------------------------------------------------
// Opening a folder

void FolderBrowser::_open_folder() {
    QSettings& settings = _host.settings();
    const QString folder = QFileDialog::getExistingDirectory(_host.dialog_parent(), QStringLiteral("Open Image Folder"),
                                                             last_directory_start(settings), QFileDialog::ShowDirsOnly);
    // An empty path means the dialog was cancelled; the current folder and the stored directory
    // stay as they are.
    if (folder.isEmpty()) return;
    // Stored before the scan, so the folder is remembered even when the scan then fails or finds
    // nothing.
    write_setting(settings, QString::fromLatin1(settings_keys::LAST_DIRECTORY), folder);
    settings.sync();
    _open_folder_path(folder);
}

// The old file list is replaced only after a scan that found something. On a failed or empty scan
// the old paths and position stay, but the root and the folder search are given up.
void FolderBrowser::_open_folder_path(const QString& folder_path) {
    // Cleared first, so a query typed for the previous folder does not filter the new one.
    _search->clear();
    QStringList files;
    try {
        files = _collect_supported_files(folder_path, true);
    } catch (const std::exception& e) {
        _folder_selected = false;
        _folder_root_path.reset();
        _refresh_folder_search_state();
        _host._show_styled_message(
            QStringLiteral("Could not scan folder"),
            QStringLiteral("Lumenfield could not read this folder.\n\n%1").arg(QString::fromStdString(e.what())),
            QMessageBox::Warning);
        return;
    }
    if (files.isEmpty()) {
        _folder_selected = false;
        _folder_root_path.reset();
        _refresh_folder_search_state();
        _host._show_styled_message(
            QStringLiteral("No supported images found"),
            QStringLiteral("No supported image files were found in this folder or its subfolders."),
            QMessageBox::Information,
            QStringLiteral("Checked: %1\nSupported formats: %2").arg(folder_path, supported_formats_text()));
        return;
    }
    // Paths, flag and root are set before the list is built, because the search state and the
    // relative labels are derived from them. The first file is requested last.
    _folder_image_paths = files;
    _folder_selected = true;
    _folder_root_path = folder_path;
    _update_file_list();
    _open_at(0);
}

// Recursive results are depth first, with a folder's own files before its subfolders: "b.tif" in
// the root precedes "a/1.tif". Prev and Next follow this order.
QStringList FolderBrowser::_collect_supported_files(const QString& folder_path, bool recursive) {
    const std::string too_many_files =
        "This folder contains more than 5,000 supported files. Choose a smaller folder before opening it in Lumenfield.";
    QStringList result;
    if (!recursive) {
        QDir dir(folder_path);
        if (!dir.exists() || !QFileInfo(folder_path).isReadable()) {
            throw std::runtime_error("Cannot read folder: " + folder_path.toStdString());
        }
        QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
        std::sort(entries.begin(), entries.end(), less_case_folded);
        for (const QFileInfo& info : entries) {
            if (!info.isFile() || !is_supported_local_file(info.filePath())) continue;
            result << info.filePath();
            // Tested after the append, so 5,000 files pass and the 5,001st ends the scan at once.
            if (result.size() > MAX_FOLDER_SCAN_FILES) throw std::runtime_error(too_many_files);
        }
        return result;
    }
    int folders = 0;
    // A std::function, because the lambda has to call itself by name for each subfolder.
    std::function<void(const QString&)> walk = [&](const QString& path) {
        // The chosen folder counts as the first, and unreadable folders count too, since the
        // counter moves before the readability test.
        if (++folders > MAX_FOLDER_SCAN_DIRECTORIES) {
            throw std::runtime_error(
                "This folder has too many subfolders to scan safely. Choose a smaller folder or keep the scan under 1,000 folders.");
        }
        QDir dir(path);
        // This holds for the chosen folder as well: the result is then empty and the caller
        // reports that no images were found, whereas the flat scan throws.
        if (!dir.isReadable()) return;  // unreadable folders are skipped
        QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
        std::sort(files.begin(), files.end(), less_case_folded);
        for (const QFileInfo& info : files) {
            if (!is_supported_local_file(info.filePath())) continue;
            result << info.filePath();
            if (result.size() > MAX_FOLDER_SCAN_FILES) throw std::runtime_error(too_many_files);
        }
        QFileInfoList subfolders = dir.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
        std::sort(subfolders.begin(), subfolders.end(), less_case_folded);
        for (const QFileInfo& info : subfolders) {
            // A link that points back to a parent folder would otherwise send the walk round in
            // circles until a limit stops it.
            if (info.isSymLink()) continue;  // links to folders are not followed
            walk(info.filePath());
        }
    };
    walk(folder_path);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Following the open image

void FolderBrowser::file_opened(const QString& file_path, bool scan_folder) {
    // Three cases follow: a file without folder context empties the list, a file outside the list
    // brings in the files of its own folder, and a file already listed just moves the position,
    // keeping root and search.
    const QFileInfo info(file_path);
    const int index_in_list = static_cast<int>(_folder_image_paths.indexOf(file_path));
    if (!scan_folder) {
        _folder_selected = false;
        _folder_root_path.reset();
        _search->clear();
        _folder_image_paths.clear();
        _current_folder_index = -1;
    } else if (index_in_list < 0) {
        _folder_selected = false;
        _folder_root_path.reset();
        _search->clear();
        try {
            _folder_image_paths = _collect_supported_files(info.absolutePath(), false);
            // The scan returns paths built on the absolute folder. A file opened as "a.tif" is
            // therefore missed by the first lookup and found by the second as "/data/a.tif". If
            // both miss, the list is shown without a position.
            _current_folder_index = static_cast<int>(_folder_image_paths.indexOf(info.filePath()));
            if (_current_folder_index < 0) {
                _current_folder_index = static_cast<int>(_folder_image_paths.indexOf(info.absoluteFilePath()));
            }
        } catch (...) {
            // The image is already open, so a folder that can't be read or is too large is not
            // reported; the list stays empty and the pane hides.
            _folder_image_paths.clear();
            _current_folder_index = -1;
        }
    } else {
        _current_folder_index = index_in_list;
    }
    _update_folder_navigation();
    _update_file_list();
}

// _open_at has already moved the index to the failed file. It goes back when the image still on
// screen is in the list; otherwise it stays on the failed file.
void FolderBrowser::file_failed(const std::optional<QString>& still_shown) {
    if (still_shown) {
        const int shown = static_cast<int>(_folder_image_paths.indexOf(*still_shown));
        if (shown >= 0) _current_folder_index = shown;
    }
    _update_folder_navigation();
    _update_file_list();
}

// ---------------------------------------------------------------------------------------------
// The list

void FolderBrowser::_refresh_folder_search_state() {
    // Search needs a folder opened as such. The flat list that accompanies a single opened file
    // leaves the field disabled.
    const bool enabled = _folder_selected && !_folder_image_paths.isEmpty();
    _search->setEnabled(enabled);
    _search->setPlaceholderText(enabled ? QStringLiteral("Search files in folder")
                                        : QStringLiteral("Open a folder to search"));
}

void FolderBrowser::set_pane_allowed(bool allowed) {
    _pane_allowed = allowed;
    _pane->setVisible(allowed && !_folder_image_paths.isEmpty());
}

// Rebuilds all rows from the paths, the query and the current index, so it has to run after each
// change to one of them.
void FolderBrowser::_update_file_list() {
    _refresh_folder_search_state();
    // clear() and setCurrentItem() would otherwise raise currentItemChanged, and its handler would
    // open images in the middle of the rebuild.
    const QSignalBlocker block(_list);
    _list->clear();
    if (_folder_image_paths.isEmpty()) {
        _pane->hide();
        return;
    }
    _pane->setVisible(_pane_allowed);
    const QString query = _folder_search_query.toCaseFolded();
    const QString current = _current_folder_index >= 0 && _current_folder_index < _folder_image_paths.size()
                                ? _folder_image_paths.at(_current_folder_index)
                                : QString();
    for (const QString& path : _folder_image_paths) {
        QString label = QFileInfo(path).fileName();
        if (_folder_selected && _folder_root_path.has_value()) {
            // Paths relative to the root tell files of the same name apart, as in "day1/a.tif" and
            // "day2/a.tif". Where Qt can give no relative path, for example across drives, the
            // plain file name stays.
            const QString relative = QDir(*_folder_root_path).relativeFilePath(path);
            if (!relative.isEmpty() && !QDir::isAbsolutePath(relative)) {
                label = QDir::fromNativeSeparators(relative).replace(QLatin1Char('\\'), QLatin1Char('/'));
            }
        }
        // The label is searched, so a subfolder name matches too. Filtering affects the rows
        // alone: Prev, Next and the position text still run over the whole folder.
        if (!query.isEmpty() && !label.toCaseFolded().contains(query)) continue;
        auto* item = new QListWidgetItem(label, _list);
        // The full path identifies the row. Under a filter the row number differs from the index
        // in _folder_image_paths, so the handlers look the path up again.
        item->setData(Qt::UserRole, path);
        item->setToolTip(path);
        if (path == current) {
            _list->setCurrentItem(item);
            _list->scrollToItem(item);
        }
    }
}

void FolderBrowser::_on_file_list_clicked(QListWidgetItem* item) {
    if (item == nullptr) return;
    const int index = static_cast<int>(_folder_image_paths.indexOf(item->data(Qt::UserRole).toString()));
    if (index >= 0) _open_at(index);
}

void FolderBrowser::_on_file_list_current_changed(QListWidgetItem* current) {
    if (current == nullptr) return;
    const int index = static_cast<int>(_folder_image_paths.indexOf(current->data(Qt::UserRole).toString()));
    // Moving onto the file that is already current does not load it again; a click on it does,
    // through _on_file_list_clicked.
    if (index < 0 || index == _current_folder_index) return;
    _open_at(index);
}

// ---------------------------------------------------------------------------------------------
// Position and Prev / Next

bool FolderBrowser::can_go_previous() const {
    return _current_folder_index > 0 && _current_folder_index < _folder_image_paths.size();
}

bool FolderBrowser::can_go_next() const {
    // The test for a negative index is needed: with -1 the second half would compare 0 with the
    // size and offer Next without a position.
    return _current_folder_index >= 0 && _current_folder_index + 1 < _folder_image_paths.size();
}

void FolderBrowser::_update_folder_navigation() {
    // The text counts from 1: index 2 of 12 files gives "3 / 12". Without a position both
    // directions are off and the text is empty.
    if (!_folder_image_paths.isEmpty() && _current_folder_index >= 0) {
        emit navigation_changed(
            _current_folder_index > 0, _current_folder_index < _folder_image_paths.size() - 1,
            QStringLiteral("%1 / %2").arg(_current_folder_index + 1).arg(_folder_image_paths.size()));
    } else {
        emit navigation_changed(false, false, QString());
    }
}

void FolderBrowser::_load_previous_image() {
    // Checked before tracking, so a press at the first file records no navigation.
    if (!can_go_previous()) return;
    telemetry::track("navigate_folder", OrderedJson{{"direction", "prev"}});
    _open_at(_current_folder_index - 1);
}

void FolderBrowser::_load_next_image() {
    if (!can_go_next()) return;
    telemetry::track("navigate_folder", OrderedJson{{"direction", "next"}});
    _open_at(_current_folder_index + 1);
}

void FolderBrowser::take_up_down_keys_from(QWidget* widget) { widget->installEventFilter(this); }

bool FolderBrowser::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Arrow keys can carry the keypad modifier, on macOS and on the numeric keypad, so it is
        // removed before testing that no modifier is held.
        const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
        // Returning true consumes the key, so the widget does not act on it as well. At either end
        // of the folder the event passes on and the widget handles it.
        if (modifiers == Qt::NoModifier && key->key() == Qt::Key_Up && can_go_previous()) {
            _load_previous_image();
            return true;
        }
        if (modifiers == Qt::NoModifier && key->key() == Qt::Key_Down && can_go_next()) {
            _load_next_image();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// The index moves before the open, so after a failed open it points at the file that failed.
void FolderBrowser::_open_at(int index) {
    // The callers make sure that the index is in range, as at() requires.
    _current_folder_index = index;
    emit open_requested(_folder_image_paths.at(index));
}

}  // namespace lumenfield
