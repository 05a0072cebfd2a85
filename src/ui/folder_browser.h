#pragma once
// Folder browsing: the open-folder dialog and scan, the file-list pane with its search field, the
// position in the folder and Prev / Next. It asks the window to open a file with open_requested;
// the window tells it what opened (file_opened) or failed (file_failed) and shows its position on
// the navigation bar (navigation_changed).
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>

class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QWidget;

namespace lumenfield {

class FeatureHost;

// Whether a file name has one of the supported extensions (any letter case).
bool is_supported_file_name(const QString& name);
// A known extension, or no extension and a content the program reads (DICOM files from an archive).
bool is_supported_local_file(const QString& path);

class FolderBrowser : public QObject {
    Q_OBJECT
public:
    static constexpr int MAX_FOLDER_SCAN_FILES = 5000;
    static constexpr int MAX_FOLDER_SCAN_DIRECTORIES = 1000;

    FolderBrowser(FeatureHost& host, QObject* parent);
    ~FolderBrowser() override;

    // The file-list pane ("fileListContainer"), built without a parent and hidden; the window
    // places it.
    QWidget* pane() const { return _pane; }
    // Whether the list may show itself when a folder has files (the person's View-menu choice).
    void set_pane_allowed(bool allowed);
    bool has_files() const { return !_folder_image_paths.isEmpty(); }
    QLineEdit* search_field() const { return _search; }
    QListWidget* list() const { return _list; }

    // Supported image files below `folder_path`, in display order; throws std::runtime_error with
    // the user-facing message when a scan limit is passed (and, flat, when the folder is unreadable).
    static QStringList _collect_supported_files(const QString& folder_path, bool recursive);

    // The open-folder dialog, then _open_folder_path.
    void _open_folder();
    // The open-folder road after the dialog: scan, list, open the first image.
    void _open_folder_path(const QString& folder_path);
    // After `file_path` has opened: the folder context follows it (`scan_folder` false, as for a
    // downloaded file, leaves no folder context).
    void file_opened(const QString& file_path, bool scan_folder);
    // After opening a file of the list failed: the list and the position show where the user is.
    // `still_shown`: the image that stays on screen (the list points at it again).
    void file_failed(const std::optional<QString>& still_shown = std::nullopt);

    void _load_previous_image();
    void _load_next_image();
    // Up and Down pressed in `widget` move through the folder while there is somewhere to go;
    // otherwise the widget keeps them.
    void take_up_down_keys_from(QWidget* widget);
    bool can_go_previous() const;
    bool can_go_next() const;

    void _update_folder_navigation();
    void _update_file_list();
    void _refresh_folder_search_state();

    const QStringList& folder_image_paths() const { return _folder_image_paths; }
    int current_index() const { return _current_folder_index; }

signals:
    void open_requested(const QString& file_path);
    void navigation_changed(bool can_go_previous, bool can_go_next, const QString& position_text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _on_file_list_clicked(QListWidgetItem* item);
    void _on_file_list_current_changed(QListWidgetItem* current);
    void _open_at(int index);

    FeatureHost& _host;
    QPointer<QWidget> _pane;
    QLineEdit* _search = nullptr;
    QListWidget* _list = nullptr;

    QStringList _folder_image_paths;
    int _current_folder_index = -1;
    QString _folder_search_query;
    // False once the person closed the file list: it is not shown again by a folder move.
    bool _pane_allowed = true;
    bool _folder_selected = false;
    std::optional<QString> _folder_root_path;
};

}  // namespace lumenfield
