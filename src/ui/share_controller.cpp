// ShareController: the "Share" command, its busy dialog and its success dialog.
#include "ui/share_controller.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <exception>
#include <filesystem>

#include "services/remote_cache.h"
#include "ui/app_telemetry.h"
#include "ui/event_context.h"
#include "ui/feature_host.h"
#include "ui/modern_styles.h"
#include "ui/settings_keys.h"

namespace lumenfield {

namespace {

// A missing key and a value that is not a string both give an empty QString, so callers test only
// for empty.
QString text_of(const MetadataRecord& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// The kind of a failure, shown before its message.
QString failure_kind(const std::exception_ptr& error) {
    // Rethrowing is the way to get at the type behind an exception_ptr. The three named types are
    // unrelated to each other, so their order is free, but the catch-all has to stay last. The
    // pointer must not be null.
    try {
        std::rethrow_exception(error);
    } catch (const std::invalid_argument&) {
        return QStringLiteral("InvalidImageData");
    } catch (const std::filesystem::filesystem_error&) {
        return QStringLiteral("FileSystemError");
    } catch (const std::bad_alloc&) {
        return QStringLiteral("OutOfMemory");
    } catch (...) {
        return QStringLiteral("ShareError");
    }
}

QString failure_message(const std::exception_ptr& error) {
    // Something thrown that does not derive from std::exception has no what(), hence the fixed
    // text.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

}  // namespace

ShareController::ShareController(FeatureHost& host, Inputs inputs, QObject* parent)
    : QObject(parent), _host(host), _inputs(std::move(inputs)) {}

QString ShareController::_format_bytes(qint64 byte_count) {
    return QString::fromStdString(format_size_text(static_cast<double>(byte_count)));
}

QString ShareController::_build_share_archive_name(const MetadataRecord& metadata, const QString& source_path,
                                                   std::int64_t t, std::int64_t z, std::int64_t c) {
    // The key is tested first because operator[] on a const JSON object must not be given a
    // missing key. Without dimensions the name builder receives an empty object.
    const OrderedJson dims = metadata.contains("dimensions") ? metadata["dimensions"] : OrderedJson::object();
    return QString::fromStdString(build_share_archive_name(text_of(metadata, "display_name").toStdString(),
                                                           source_path.toStdString(), dims, t, z, c));
}

// Runs the whole command on the calling thread: check for an image, gather metadata, pick a folder
// and a name, ask for the destination, build the package behind a busy dialog, then show the
// outcome. Until a destination is chosen nothing is stored, so leaving early has no side effects
// beyond a status message.
void ShareController::_share_current_image() {
    // 1.
    const auto image = _host.open_image();
    if (!image.has_value()) {
        _host.show_status_message(QStringLiteral("Load an image before sharing."), 4000);
        return;
    }
    // 2.
    MetadataRecord metadata;
    // The full metadata is preferred. A missing provider, an empty result and a std::exception
    // from the provider all end in the same handler, which builds a minimal record from the open
    // image; the throw below serves only to reach it.
    try {
        auto display = _inputs.display_metadata ? _inputs.display_metadata() : std::nullopt;
        if (!display) throw std::runtime_error("no display metadata");
        metadata = *display;
    } catch (const std::exception&) {
        metadata = MetadataRecord::object();
        metadata["file_path"] = image->file_path.toStdString();
        // With no display name the file name is used: /data/liver.tif gives "liver.tif".
        metadata["display_name"] = (!image->display_name.isEmpty() ? image->display_name
                                                                   : QFileInfo(image->file_path).fileName())
                                       .toStdString();
        // Copied so that the downloaded test below gives the same answer for the minimal record as
        // for a full one.
        if (image->source_url) metadata["source_url"] = image->source_url->toStdString();
    }
    QString source_path = text_of(metadata, "file_path");
    if (source_path.isEmpty()) source_path = image->file_path;
    // Only the presence of the key counts here; its value is not looked at.
    const bool downloaded = metadata.contains("source_url");

    // 3.
    QSettings& settings = _host.settings();
    // The folder of the last share wins while it still exists. After that a local slide proposes
    // its own folder, so /data/liver.tif starts in /data. A downloaded slide skips its own folder
    // and tries the last opened directory, then the home directory.
    QString folder = read_setting_text(settings, QString::fromLatin1(settings_keys::LAST_SHARE_DIRECTORY));
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        if (downloaded) {
            folder = read_setting_text(settings, QString::fromLatin1(settings_keys::LAST_DIRECTORY));
            if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QDir::homePath();
        } else {
            folder = source_path.isEmpty() ? QDir::homePath() : QFileInfo(source_path).absolutePath();
        }
    }
    // 4.
    std::array<std::int64_t, 3> indices{0, 0, 0};
    try {
        if (_inputs.current_indices) indices = _inputs.current_indices();
    } catch (const std::exception&) {
    }
    const QString proposed = _build_share_archive_name(metadata, source_path, indices[0], indices[1], indices[2]);

    // 5.
    const QString title = QStringLiteral("Create Share Package");
    const QString filter = QStringLiteral("ZIP Archive (*.zip)");
    const QString start = QDir(folder).filePath(proposed);
    // An injected chooser takes the place of the file dialog and gets the same title, start path
    // and filter. It must follow the same convention: an empty string means cancelled.
    QString chosen = _share_destination_chooser ? _share_destination_chooser(title, start, filter)
                                                : QFileDialog::getSaveFileName(_host.dialog_parent(), title, start, filter);
    if (chosen.isEmpty()) return;
    // The dialog may return a name without the extension. "liver" becomes "liver.zip", while
    // "liver.ZIP" stays as it is because the test ignores case.
    if (!chosen.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive)) chosen += QStringLiteral(".zip");
    // Stored before the package is built, so the folder is remembered even if building fails.
    write_setting(settings, QString::fromLatin1(settings_keys::LAST_SHARE_DIRECTORY), QFileInfo(chosen).absolutePath());
    settings.sync();

    // 6.
    QProgressDialog busy(_host.dialog_parent());
    busy.setWindowTitle(QStringLiteral("Creating Share Package"));
    busy.setLabelText(QStringLiteral("Preparing reduced previews and metadata..."));
    // The package is built in one blocking call that has no way to stop early, so no cancel button
    // is offered.
    busy.setCancelButton(nullptr);
    // Equal limits of 0 make Qt show a moving bar without a percentage, as no progress is
    // reported.
    busy.setRange(0, 0);
    busy.setWindowModality(Qt::WindowModal);
    // QProgressDialog normally waits a few seconds before it appears; 0 removes that delay.
    busy.setMinimumDuration(0);
    busy.setAutoClose(false);
    busy.setAutoReset(false);
    busy.setStyleSheet(get_progress_dialog_stylesheet());
    busy.show();
    // The work below blocks the event loop, so the dialog has to be given the chance to paint now
    // or it could stay blank until the end. Other waiting events run here as well.
    QApplication::processEvents();

    // 7. to 9.
    try {
        // Fetching the plane sits inside the try so that a failure here is reported to the person
        // in the same way as a failure to write the archive.
        const NdArray plane = _inputs.current_plane();
        const SharePackageResult result =
            create_share_package(std::filesystem::path(QFile::encodeName(chosen).toStdString()), plane, metadata,
                                 indices[0], indices[1], indices[2]);
        // Hidden before the result is shown, otherwise the busy dialog would stay up beside the
        // success dialog until this block ends.
        busy.hide();
        // Only the last extension is kept, in lower case: "Scan.ome.TIFF" gives "tiff", sent as
        // ".tiff". A name without an extension sends an empty string.
        const QString suffix = QFileInfo(source_path).suffix().toLower();
        // The event holds the format and sizes, not the file name or path. Kilobytes are rounded
        // down with a floor of 1: 5300 bytes gives 5, and 700 bytes gives 1 instead of 0.
        telemetry::track("share_package_created",
                         OrderedJson{{"format", suffix.isEmpty() ? std::string() : "." + suffix.toStdString()},
                                     {"archive_size_kb", std::max<std::int64_t>(1, result.archive_size_bytes / 1024)},
                                     {"preview_width", result.preview_width},
                                     {"preview_height", result.preview_height}});
        _host.show_status_message(QStringLiteral("Share package created: %1").arg(QFileInfo(chosen).fileName()), 6000);
        // A presenter, when set, replaces the modal dialog and receives the same result.
        if (_share_success_presenter) _share_success_presenter(result);
        else _show_share_success_dialog(result);
    } catch (...) {
        // 10. The busy dialog closes with its scope.
        busy.hide();
        // Taken once inside the handler, while the exception is still current, so that telemetry,
        // failure_kind and failure_message all work from the same one.
        const std::exception_ptr error = std::current_exception();
        OrderedJson context = OrderedJson{{"source", "share_package"}};
        // update() overwrites keys that are already there, so a "source" in the file context would
        // replace the one set above.
        context.update(_current_file_event_context(_host));
        telemetry::report_error("share_package_failed", error, std::string(), context, true, false, std::string());
        _host._show_styled_message(QStringLiteral("Share package failed"),
                                   QStringLiteral("Could not create the share package.\n\n%1: %2")
                                       .arg(failure_kind(error), failure_message(error)),
                                   QMessageBox::Warning);
        _host.show_status_message(QStringLiteral("Share package could not be created"), 5000);
    }
}

// Builds a small frame with a caption above its value. Each label is a child of the card and the
// card a child of parent, so deleting the parent frees them all. The object names are shared
// between cards on purpose: the success dialog's stylesheet selects by them.
QWidget* ShareController::_create_share_stat_card(const QString& label, const QString& value, QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("shareStatCard"));
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(4);
    auto* l = new QLabel(label.toUpper(), card);
    l->setObjectName(QStringLiteral("shareStatLabel"));
    auto* v = new QLabel(value, card);
    v->setObjectName(QStringLiteral("shareStatValue"));
    v->setWordWrap(true);
    layout->addWidget(l);
    layout->addWidget(v);
    return card;
}

// Shows the result in a modal dialog that lives on the stack, so its child widgets go with it on
// return. A button only notes what to open; the opening happens after the dialog has closed.
void ShareController::_show_share_success_dialog(const SharePackageResult& result) {
    const QString path = QString::fromStdString(result.archive_path.string());
    QDialog dialog(_host.dialog_parent());
    dialog.setWindowTitle(QStringLiteral("Share package ready"));
    dialog.setModal(true);
    dialog.setMinimumWidth(520);
    dialog.setMaximumWidth(620);
    const auto colors = get_dialog_colors(&dialog);
    // The six colours fill the markers in the order given: %1 text, %2 muted text, %3 card
    // background, %4 border, %5 muted surface, %6 accent. A marker may occur several times. The
    // selectors match the object names set below, so renaming one side alone loses the styling.
    dialog.setStyleSheet(get_dialog_stylesheet(&dialog) +
                         QStringLiteral("QLabel#shareTitle { color: %1; font-size: 19pt; font-weight: 700; }"
                                        "QLabel#shareSubtitle { color: %2; font-size: 12pt; }"
                                        "QFrame#shareStatCard { background: %3; border: 1px solid %4; border-radius: 14px; }"
                                        "QLabel#shareStatLabel { color: %2; font-size: 10.5pt; font-weight: 700; }"
                                        "QLabel#shareStatValue { color: %1; font-size: 13pt; font-weight: 600; }"
                                        "QLabel#sharePathLabel { color: %2; font-size: 10.5pt; font-weight: 600; }"
                                        "QLabel#sharePathValue { color: %1; background: %5; border-radius: 8px; padding: 8px; }"
                                        "QLabel#shareNote { color: %2; }"
                                        "QPushButton#primaryButton { background: %6; color: white; }"
                                        "QPushButton#secondaryButton { background: %5; color: %1; border: 1px solid %4; }")
                             .arg(colors.value(QStringLiteral("text")), colors.value(QStringLiteral("text_muted")),
                                  colors.value(QStringLiteral("surface_alt")), colors.value(QStringLiteral("border")),
                                  colors.value(QStringLiteral("surface_muted")), colors.value(QStringLiteral("accent"))));
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(24, 22, 24, 22);
    layout->setSpacing(16);

    auto* title = new QLabel(QStringLiteral("Share package ready"), &dialog);
    title->setObjectName(QStringLiteral("shareTitle"));
    layout->addWidget(title);
    auto* subtitle = new QLabel(QStringLiteral("The package is ready to send. It includes a reduced preview, thumbnail, "
                                               "metadata file, and summary."),
                                &dialog);
    subtitle->setObjectName(QStringLiteral("shareSubtitle"));
    subtitle->setWordWrap(true);
    layout->addWidget(subtitle);

    auto* cards = new QHBoxLayout();
    cards->setSpacing(12);
    // The card shows only the file name to stay short; the full path has its own line further
    // down.
    cards->addWidget(_create_share_stat_card(QStringLiteral("Archive"), QFileInfo(path).fileName(), &dialog));
    cards->addWidget(_create_share_stat_card(QStringLiteral("Size"), _format_bytes(result.archive_size_bytes), &dialog));
    layout->addLayout(cards);

    auto* path_label = new QLabel(QStringLiteral("Saved to"), &dialog);
    path_label->setObjectName(QStringLiteral("sharePathLabel"));
    layout->addWidget(path_label);
    auto* path_value = new QLabel(path, &dialog);
    path_value->setObjectName(QStringLiteral("sharePathValue"));
    // Lets the person select the path with the mouse and copy it.
    path_value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    path_value->setWordWrap(true);
    layout->addWidget(path_value);
    // This is fixed text, so a change to what create_share_package puts into the archive needs a
    // matching change here.
    auto* note = new QLabel(QStringLiteral("Privacy defaults: the original microscopy file is not included, the full source "
                                           "path is omitted from the package, and raw metadata is kept as a short excerpt."),
                            &dialog);
    note->setObjectName(QStringLiteral("shareNote"));
    note->setWordWrap(true);
    layout->addWidget(note);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    buttons->addStretch(1);
    auto* open_folder = new QPushButton(QStringLiteral("Open Folder"), &dialog);
    auto* open_archive = new QPushButton(QStringLiteral("Open Archive"), &dialog);
    auto* done = new QPushButton(QStringLiteral("Done"), &dialog);
    open_folder->setObjectName(QStringLiteral("secondaryButton"));
    open_archive->setObjectName(QStringLiteral("secondaryButton"));
    done->setObjectName(QStringLiteral("primaryButton"));
    done->setMinimumWidth(130);
    // Makes Enter close the dialog without opening anything.
    done->setDefault(true);
    for (auto* b : {open_folder, open_archive, done}) buttons->addWidget(b);
    layout->addLayout(buttons);

    // Stays empty when the dialog is closed with Done, Escape or the window's close button. The
    // lambdas hold it, path and dialog by reference, which works because exec() does not return
    // before the dialog is finished.
    QString to_open;
    connect(open_folder, &QPushButton::clicked, &dialog, [&] {
        to_open = QFileInfo(path).absolutePath();
        dialog.accept();
    });
    connect(open_archive, &QPushButton::clicked, &dialog, [&] {
        to_open = path;
        dialog.accept();
    });
    connect(done, &QPushButton::clicked, &dialog, &QDialog::accept);
    dialog.exec();
    // Opening waits until exec() has returned, so a message about a failed opening does not have
    // to compete with a dialog that is still modal.
    if (!to_open.isEmpty()) _open_local_path(to_open);
}

void ShareController::_open_local_path(const QString& path) {
    // fromLocalFile makes a file URL, which serves for the folder and for the archive alike; the
    // desktop picks the program. A true result means the request was handed over, not that a
    // window appeared.
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(path))) return;
    _host._show_styled_message(QStringLiteral("Could not open item"), QStringLiteral("Lumenfield could not open:\n") + path,
                               QMessageBox::Warning);
}

}  // namespace lumenfield
