// MainWindow: the ways a file comes in.
//
// This build opens a file through ImageLoader and reports what it found (size and plane counts)
// in the status bar; showing the picture arrives with the viewer's display pipeline.
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>
#include <QStatusBar>

#include "core/errors.h"
#include "core/file_handler.h"
#include "ui/app_telemetry.h"
#include "ui/features.h"
#include "ui/main_window.h"
#include "ui/settings_keys.h"

namespace lumenfield {

namespace {

QString open_file_filters() {
    QStringList all;
    QStringList extensions;
    for (const std::string& ext : get_supported_extensions()) {
        extensions << QString::fromStdString(ext);
        all << QStringLiteral("*") + QString::fromStdString(ext);
    }
    QStringList filters;
    filters << QStringLiteral("All Supported Files (%1)").arg(all.join(QLatin1Char(' ')));
    struct Family {
        const char* extension;
        const char* filter;
    };
    static constexpr Family families[] = {
        {".svs", "Aperio SVS Files (*.svs)"},    {".czi", "Zeiss CZI Files (*.czi)"},
        {".nd2", "Nikon ND2 Files (*.nd2)"},     {".tif", "TIFF Files (*.tif *.tiff)"},
        {".dcm", "DICOM Files (*.dcm *.dicom)"},
    };
    for (const Family& family : families) {
        if (extensions.contains(QString::fromLatin1(family.extension))) {
            filters << QString::fromLatin1(family.filter);
        }
    }
    filters << QStringLiteral("All Files (*.*)");
    return filters.join(QStringLiteral(";;"));
}

}  // namespace

void MainWindow::_open_file() {
    const QString key = QString::fromLatin1(settings_keys::LAST_DIRECTORY);
    const QString last = read_setting_text(*_settings, key);
    const QString start = !last.isEmpty() && QFileInfo(last).isDir() ? last : QString();
    const QString path =
        QFileDialog::getOpenFileName(this, QStringLiteral("Open Image File"), start, open_file_filters());
    if (path.isEmpty()) return;
    write_setting(*_settings, key, QFileInfo(path).absolutePath());
    _load_file(path);
}

void MainWindow::_open_folder() {
    if (!features::FOLDER_BROWSING) return;
}

void MainWindow::_open_url_dialog() {
    if (!features::REMOTE_OPEN) return;
}

void MainWindow::_load_previous_image() {
    if (_current_folder_index <= 0 || _current_folder_index >= _folder_image_paths.size()) return;
    telemetry::track("navigate_folder", OrderedJson{{"direction", "prev"}});
    _current_folder_index -= 1;
    _load_file(_folder_image_paths.at(_current_folder_index));
}

void MainWindow::_load_next_image() {
    if (_current_folder_index < 0 || _current_folder_index + 1 >= _folder_image_paths.size()) return;
    telemetry::track("navigate_folder", OrderedJson{{"direction", "next"}});
    _current_folder_index += 1;
    _load_file(_folder_image_paths.at(_current_folder_index));
}

void MainWindow::_load_file(const QString& file_path, const std::optional<QString>& source_url,
                            bool scan_folder, const std::optional<QString>& display_name) {
    (void)scan_folder;  // folder context arrives with folder browsing
    if (file_path.isEmpty() || !QFileInfo::exists(file_path)) {
        _show_styled_message(QStringLiteral("File Not Found"),
                             QStringLiteral("File does not exist:\n%1").arg(file_path), QMessageBox::Warning);
        return;
    }
    const QString file_name =
        display_name.has_value() && !display_name->isEmpty() ? *display_name : QFileInfo(file_path).fileName();
    statusBar()->showMessage(QStringLiteral("Loading %1...").arg(file_name));

    _close_image_loader();
    _current_file_path.reset();
    _current_display_name.reset();
    _current_source_url.reset();
    try {
        auto loader = std::make_unique<ImageLoader>(QFile::encodeName(file_path).toStdString());
        loader->load();
        const Dimensions dims = loader->get_dimensions();
        _image_loader = std::move(loader);
        _current_file_path = file_path;
        _current_display_name = file_name;
        _current_source_url = source_url;
        statusBar()->showMessage(
            QStringLiteral("Opened %1: %2 x %3 px, T %4, Z %5, C %6 - image display is not part of this build yet")
                .arg(file_name)
                .arg(dims.x)
                .arg(dims.y)
                .arg(dims.t)
                .arg(dims.z)
                .arg(dims.c));
    } catch (const FileNotFoundError& e) {
        _close_image_loader();
        _show_styled_message(QStringLiteral("File not found"),
                             QStringLiteral("Lumenfield could not find or access this file.\n\n%1")
                                 .arg(QString::fromStdString(e.what())),
                             QMessageBox::Warning);
        statusBar()->showMessage(QStringLiteral("File could not be opened"));
    } catch (const UnsupportedFormatError& e) {
        _close_image_loader();
        _show_styled_message(QStringLiteral("Unsupported format"),
                             QStringLiteral("Lumenfield cannot open this file format yet.\n\n%1\n\n")
                                 .arg(QString::fromStdString(e.what())),
                             QMessageBox::Warning);
        statusBar()->showMessage(QStringLiteral("File format is not supported"));
    } catch (const std::exception& e) {
        _close_image_loader();
        _show_styled_message(QStringLiteral("Could not open image"),
                             QStringLiteral("Lumenfield could not load this image.\n\n%1")
                                 .arg(QString::fromStdString(e.what())),
                             QMessageBox::Warning);
        statusBar()->showMessage(QStringLiteral("File could not be opened"));
    }
}

}  // namespace lumenfield
