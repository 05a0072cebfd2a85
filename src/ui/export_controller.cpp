// ExportController: "Export Current Image as TIFF...": destination, plan, confirmation, the
// conversion worker behind its progress dialog, and the outcome.
#include "ui/export_controller.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeySequence>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <algorithm>
#include <exception>

#include "core/errors.h"
#include "core/image_converter.h"
#include "ui/app_telemetry.h"
#include "ui/event_context.h"
#include "ui/dialogs/worker_progress_dialog.h"
#include "ui/features.h"
#include "ui/feature_host.h"
#include "ui/modern_styles.h"
#include "ui/settings_keys.h"
#include "ui/workers/conversion_worker.h"
#include "ui/workers/worker_shutdown.h"

namespace lumenfield {

namespace {

const QString EXPORT_KEYS = QStringLiteral("Ctrl+Shift+C");
// A cancelled export arrives as a failed result carrying exactly this text;
// _on_conversion_finished compares against it to tell a cancellation from a real failure.
const QString CANCELED_MESSAGE = QString::fromLatin1(ConversionWorker::CANCELED_MESSAGE);

QString std_to_qt(const std::string& text) { return QString::fromStdString(text); }

// The extension with its dot, lower case ("" when none), as the telemetry events spell formats.
QString extension_of(const QString& path) {
    // suffix() takes only what follows the last dot, so "scan.OME.TIF" yields ".tif", not
    // ".ome.tif".
    const QString suffix = QFileInfo(path).suffix();
    return suffix.isEmpty() ? QString() : QStringLiteral(".") + suffix.toLower();
}

// Whether writing `destination` would replace `source` itself: the same name in the same folder,
// also when the folders are reached through different spellings or links.
bool is_same_location(const QString& source, const QString& destination) {
    const QFileInfo a(source);
    const QFileInfo b(destination);
    if (a.absoluteFilePath() == b.absoluteFilePath()) return true;
    if (a.fileName() != b.fileName()) return false;
    // The folders are resolved rather than the files, because the destination usually does not
    // exist yet and canonicalFilePath() is empty for a missing path.
    const QString folder_a = QFileInfo(a.absolutePath()).canonicalFilePath();
    const QString folder_b = QFileInfo(b.absolutePath()).canonicalFilePath();
    // Without the empty check, two folders that cannot be resolved would compare as equal.
    return !folder_a.isEmpty() && folder_a == folder_b;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Command

ExportController::ExportController(FeatureHost& host, QAction* export_action, QObject* parent)
    : QObject(parent), _host(host), _export_action(export_action) {
    if (!features::TIFF_EXPORT) return;
    connect(_export_action, &QAction::triggered, this, &ExportController::_export_current_image_as_tiff);
    // The keys also reach the command while the menu entry is disabled, so that its own checks
    // can answer ("No image open", "Export in progress"). This shortcut is live only while the
    // action is disabled: two enabled shortcuts on one key are ambiguous and neither would fire.
    auto* shortcut = new QShortcut(QKeySequence(EXPORT_KEYS), _host.dialog_parent());
    shortcut->setContext(Qt::ApplicationShortcut);
    shortcut->setEnabled(!_export_action->isEnabled());
    // Keeps the shortcut the exact opposite of the action, whoever enables or disables it. The
    // shortcut is also the connection's context, so the lambda cannot run after it is destroyed.
    connect(_export_action, &QAction::enabledChanged, shortcut, [shortcut](bool enabled) { shortcut->setEnabled(!enabled); });
    connect(shortcut, &QShortcut::activated, this, &ExportController::_export_current_image_as_tiff);
}

void ExportController::image_changed(bool has_image) {
    // Also called when an export ends, to give the command back. An image change during an export
    // leaves it disabled, because is_running() is still true.
    _export_action->setEnabled(features::TIFF_EXPORT && has_image && !is_running());
}

QString ExportController::_format_byte_size(qint64 byte_count) { return std_to_qt(format_byte_size(byte_count)); }

bool ExportController::_ask_export_question(const QString& title, const QString& text, bool default_yes) {
    if (_export_question) return _export_question(title, text);
    QMessageBox box(_host.dialog_parent());
    box.setWindowTitle(title);
    box.setText(text);
    box.setIcon(QMessageBox::Question);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(default_yes ? QMessageBox::Yes : QMessageBox::No);
    box.setStyleSheet(get_message_box_stylesheet());
    fit_message_box_to_text(&box);
    box.exec();
    return box.clickedButton() == box.button(QMessageBox::Yes);
}

// Runs the whole dialogue on the main thread and returns early at each refusal or failed check.
// Nothing is stored and no worker exists until the last question is answered with Yes; only then
// does _start_tiff_conversion take over.
void ExportController::_export_current_image_as_tiff() {
    // 1. and 2.
    if (_conversion_worker != nullptr) {
        _host._show_styled_message(QStringLiteral("Export in progress"),
                             QStringLiteral("Wait for the current TIFF export to finish, or cancel it before starting "
                                            "another export."));
        return;
    }
    const std::optional<FeatureHost::OpenImage> image = _host.open_image();
    if (!image.has_value() || image->file_path.isEmpty()) {
        _host._show_styled_message(QStringLiteral("No image open"), QStringLiteral("Open an image before exporting it as a TIFF."));
        return;
    }
    const QString source_path = image->file_path;
    const QFileInfo source(source_path);

    // 3. Start folder and 4. file name.
    const QString key = QString::fromLatin1(settings_keys::LAST_DIRECTORY);
    const QString last = read_setting_text(_host.settings(), key);
    QString folder;
    // The remembered folder may have been deleted or unmounted since, so it counts only while it
    // is still a directory. Otherwise a linked image starts in the home folder and a local one
    // beside its source.
    if (!last.isEmpty() && QFileInfo(last).isDir()) {
        folder = last;
    } else if (image->source_url.has_value() && !image->source_url->isEmpty()) {
        folder = QDir::homePath();
    } else {
        folder = source.absolutePath();
        if (folder.isEmpty()) folder = QDir::homePath();
    }
    const QString name = !image->display_name.isEmpty() ? image->display_name : source.fileName();
    // completeBaseName() drops only the last suffix: "slide.ome.tif" is proposed as
    // "slide.ome_converted.tif", which no longer ends in .ome.tif and so does not select the
    // pyramid by itself.
    const QString start_path = QDir(folder).filePath(QFileInfo(name).completeBaseName() + QStringLiteral("_converted.tif"));

    // 5. Save dialog.
    const QString title = QStringLiteral("Export as TIFF");
    const QString stack_filter = QStringLiteral("TIFF Files (*.tif *.tiff)");
    const QString pyramid_filter = QStringLiteral("Pyramidal OME-TIFF, tiled and compressed (*.ome.tif *.ome.tiff)");
    const QString filter = stack_filter + QStringLiteral(";;") + pyramid_filter;
    QString selected_filter = stack_filter;
    const QString chosen = _export_destination_chooser
                               ? _export_destination_chooser(title, start_path, filter)
                               : QFileDialog::getSaveFileName(_host.dialog_parent(), title, start_path, filter,
                                                              &selected_filter);
    if (chosen.isEmpty()) return;

    // 6. and 7. The pyramid is chosen by its filter or by an .ome.tif name.
    QString destination = QDir::cleanPath(QFileInfo(chosen).absoluteFilePath());
    const QString suffix = QFileInfo(destination).suffix().toLower();
    // With the pyramid filter "a.tif" loses its last 4 characters and becomes "a.ome.tif", while
    // "a.png" becomes "a.png.ome.tif". With the plain filter "a.png" becomes "a.png.tif", and
    // "a.ome.tif" is kept and still means a pyramid.
    if (selected_filter == pyramid_filter && !is_pyramid_name(destination)) {
        if (suffix == QLatin1String("tif") || suffix == QLatin1String("tiff")) destination.chop(suffix.size() + 1);
        destination += QStringLiteral(".ome.tif");
    } else if (suffix != QLatin1String("tif") && suffix != QLatin1String("tiff")) {
        destination += QStringLiteral(".tif");
    }
    ExportOptions options;
    // Read from the adjusted name, so the format written always agrees with the file's extension,
    // whichever filter was selected.
    options.pyramid = is_pyramid_name(destination);
    // The callback is optional; without it the options keep their default region and channel
    // colours. The view is captured here, before the questions, and the same options serve both
    // the plan and the worker.
    if (view_state) {
        const ViewState view = view_state();
        options.region = view.region;
        options.channel_colours = view.channel_colours;
    }
    // Comes before the replace question, so that answering Yes there can never approve overwriting
    // the source. It needs the final name, since adding a suffix may be what makes the two paths
    // meet.
    if (is_same_location(source_path, destination)) {
        _host._show_styled_message(QStringLiteral("Choose another destination"),
                             QStringLiteral("Choose a different destination file. Lumenfield will not overwrite the "
                                            "source image in place."),
                             QMessageBox::Warning);
        return;
    }

    // 8.
    if (QFileInfo::exists(destination) &&
        !_ask_export_question(QStringLiteral("Replace existing file?"),
                              QStringLiteral("The destination file already exists:\n%1\n\nReplace it?").arg(destination),
                              false)) {
        // The question concerns the adjusted name, which the save dialog may not have seen: typing
        // "a" there can lead to an existing "a.tif". Its default answer is No.
        return;
    }

    // 9. Planning reads the source's headers here, on the main thread.
    ConversionPlan plan;
    try {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        // Restores the cursor when the try block is left, by success or by exception. On an
        // exception this happens before the catch body runs, so the message box is not shown under
        // a wait cursor.
        struct RestoreCursor {
            ~RestoreCursor() { QApplication::restoreOverrideCursor(); }
        } restore;
        plan = ImageConverter().plan_conversion(QFile::encodeName(source_path).toStdString(),
                                                QFile::encodeName(destination).toStdString(), options);
    } catch (const ConversionError& e) {
        // A ConversionError's text is shown as it stands; other exceptions get an introductory
        // sentence, because their messages are not necessarily written for the user.
        _host._show_styled_message(QStringLiteral("TIFF export unavailable"), std_to_qt(e.what()), QMessageBox::Warning);
        return;
    } catch (const std::exception& e) {
        _host._show_styled_message(QStringLiteral("TIFF export unavailable"),
                             QStringLiteral("Lumenfield could not prepare the TIFF export.\n\n%1").arg(std_to_qt(e.what())),
                             QMessageBox::Warning);
        return;
    }

    // 10.
    QString summary = QStringLiteral("Source: %1\nDestination TIFF: %2\nEstimated output size: %3")
                          .arg(source.fileName(), QFileInfo(destination).fileName(),
                               _format_byte_size(plan.estimated_output_bytes));
    if (plan.is_pyramid())
        summary += QStringLiteral("\nFormat: pyramidal OME-TIFF, %1 %2, %3 compression (size before compression)")
                       .arg(plan.levels.size())
                       .arg(plan.levels.size() == 1 ? QStringLiteral("level") : QStringLiteral("levels"))
                       .arg(std_to_qt(plan.compression));
    if (plan.region)
        summary += QStringLiteral("\nRegion: the selected rectangle, %1 x %2 pixels at (%3, %4)")
                       .arg(plan.region->width)
                       .arg(plan.region->height)
                       .arg(plan.region->x)
                       .arg(plan.region->y);
    if (!plan.note.empty()) summary += QStringLiteral("\n\nNote:\n") + std_to_qt(plan.note);
    summary += QStringLiteral("\n\nStart the TIFF export?");
    if (!_ask_export_question(QStringLiteral("Export TIFF?"), summary, true)) return;

    // 11. and 12.
    write_setting(_host.settings(), key, QFileInfo(destination).absolutePath());
    // Reached only after the final Yes, so an abandoned attempt leaves the remembered folder as it
    // was. sync() writes it out now instead of leaving that to a later moment.
    _host.settings().sync();
    // The plan served only the summary and the early checks. The worker receives the paths and
    // options, not the plan.
    _start_tiff_conversion(source_path, destination, options);
}

bool ExportController::is_pyramid_name(const QString& path) {
    // Lower-casing makes the test ignore case: "A.OME.TIF" matches, while "Aome.tif" does not, as
    // the dot before "ome" is required.
    const QString name = QFileInfo(path).fileName().toLower();
    return name.endsWith(QLatin1String(".ome.tif")) || name.endsWith(QLatin1String(".ome.tiff"));
}

// ---------------------------------------------------------------------------------------------
// Running

void ExportController::_start_tiff_conversion(const QString& source_path, const QString& destination_path,
                                              const ExportOptions& options) {
    _host.show_status_message(QStringLiteral("Exporting %1 as TIFF...").arg(QFileInfo(source_path).fileName()));

    // Lives on the heap because the export outlasts this method. _on_conversion_finished or
    // _stop_tiff_conversion_for_close hides it and schedules its deletion.
    auto* dialog = new WorkerProgressDialog(_host.dialog_parent());
    dialog->setLabelText(QStringLiteral("Preparing TIFF export..."));
    dialog->setCancelButtonText(QStringLiteral("Cancel"));
    dialog->setRange(0, 100);
    dialog->setWindowTitle(QStringLiteral("Exporting TIFF"));
    dialog->setWindowModality(Qt::WindowModal);
    // Shows the dialog at once rather than after Qt's usual wait to see whether the work takes
    // long.
    dialog->setMinimumDuration(0);
    // Reaching the last plane is not the end: the file is still moved into place.
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setStyleSheet(get_progress_dialog_stylesheet());
    dialog->ensurePolished();  // the style sheet's own minimum width would otherwise win at show
    dialog->setMinimumSize(320, 140);
    connect(dialog, &QProgressDialog::canceled, this, &ExportController::_cancel_tiff_conversion);
    _conversion_progress = dialog;
    dialog->setValue(0);
    dialog->show();

    // Disabling the action also enables the constructor's stand-by shortcut, so pressing the keys
    // during an export reaches the "Export in progress" message.
    _export_action->setEnabled(false);

    // No parent: a thread still ending after the window has gone deletes itself.
    auto* worker = new ConversionWorker(source_path, destination_path, nullptr, options);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &ConversionWorker::progress_changed, this, &ExportController::_on_conversion_progress);
    // All connections are made before start(), so that even a very short conversion cannot finish
    // unheard.
    connect(worker, &ConversionWorker::conversion_finished, this, &ExportController::_on_conversion_finished);
    _conversion_worker = worker;
    // Registers the way to cancel this worker with the window's shutdown list, which is how it
    // gets stopped when the window closes; this class then only lets go of it.
    _host.workers().track(worker, [worker] { worker->cancel(); });
    worker->start();
}

// Only asks the worker to stop. The dialog and _conversion_worker stay until the worker reports
// back through _on_conversion_finished, so no second export can start while the first is still
// winding down.
void ExportController::_cancel_tiff_conversion() {
    auto* worker = qobject_cast<ConversionWorker*>(_conversion_worker.data());
    if (worker == nullptr || !worker->isRunning()) return;
    if (_conversion_progress != nullptr) _conversion_progress->setLabelText(QStringLiteral("Canceling TIFF export..."));
    worker->cancel();
}

void ExportController::_on_conversion_progress(int current, int total, const QString& message) {
    // Reports still queued from a worker the close sequence has let go of are dropped.
    if (sender() != nullptr && sender() != _conversion_worker.data()) return;
    if (_conversion_progress == nullptr) return;
    // A total of 0 would give the bar an empty range, which Qt draws as a busy indicator; at least
    // 1 keeps it a real bar and keeps the clamp below valid.
    total = std::max(1, total);
    _conversion_progress->setMaximum(total);
    // Once cancelling, the label says so until the worker has stopped.
    auto* worker = qobject_cast<ConversionWorker*>(_conversion_worker.data());
    if (worker == nullptr || !worker->cancel_requested()) _conversion_progress->setLabelText(message);
    // Last: on a modal dialog setValue lets queued events (even the outcome) run.
    _conversion_progress->setValue(std::clamp(current, 0, total));
}

// Ends an export in a fixed order: the progress dialog goes, the worker is released, the command
// is enabled again, and only then is the outcome shown. The state is therefore already settled
// when a message box starts its own event loop.
void ExportController::_on_conversion_finished(bool success, const QString& message, const QString& output_path) {
    if (sender() != nullptr && sender() != _conversion_worker.data()) return;
    // 1.
    if (_conversion_progress != nullptr) {
        QProgressDialog* dialog = _conversion_progress.data();
        _conversion_progress = nullptr;
        dialog->hide();
        // Deferred deletion matters because this slot can run from inside the dialog's own
        // setValue, which must still find its object alive when control returns to it.
        dialog->deleteLater();
    }
    _conversion_worker = nullptr;  // deletes itself once its thread has ended
    // Must follow the clearing of _conversion_worker: image_changed consults is_running() and
    // would otherwise leave the command disabled.
    image_changed(_host.open_image().has_value());

    const QString output_name = QFileInfo(output_path).fileName();
    if (success) {
        // 2.
        const auto image = _host.open_image();
        const QString source_format = image.has_value() ? extension_of(image->file_path) : QString();
        telemetry::track("convert_image", OrderedJson{{"source_format", source_format.toStdString()},
                                                      {"destination_format", extension_of(output_path).toStdString()}});
        _host.show_status_message(QStringLiteral("Exported TIFF: %1").arg(output_name));
        QMessageBox box(_host.dialog_parent());
        box.setWindowTitle(QStringLiteral("TIFF export complete"));
        box.setText(QStringLiteral("Saved the exported TIFF to:\n%1\n\n%2").arg(output_path, message));
        box.setIcon(QMessageBox::Information);
        QPushButton* open = box.addButton(QStringLiteral("Open Exported TIFF"), QMessageBox::AcceptRole);
        // OK is the default button, so pressing Enter merely dismisses the box; opening the result
        // takes a deliberate choice.
        box.setDefaultButton(box.addButton(QMessageBox::Ok));
        box.setStyleSheet(get_message_box_stylesheet());
        fit_message_box_to_text(&box);
        box.exec();
        if (box.clickedButton() == open) emit open_requested(output_path);
        return;
    }
    // A cancellation is the user's own wish, so it gets a status message but no warning box and no
    // error report.
    if (message == CANCELED_MESSAGE) {
        // 3.
        _host.show_status_message(QStringLiteral("TIFF export canceled"));
        return;
    }
    // 4.
    OrderedJson context{{"source", "tiff_export"}, {"destination_format", ".tiff"}};
    // Adds nothing when no image is open or there is no telemetry client; the two keys above are
    // then the whole context.
    context.update(_current_file_event_context());
    telemetry::report_error("conversion_error", nullptr, message.toStdString(), context, true, false, std::string());
    _host.show_status_message(QStringLiteral("TIFF export failed"));
    _host._show_styled_message(QStringLiteral("TIFF export failed"),
                         QStringLiteral("Lumenfield could not export the image as TIFF.\n\n%1").arg(message),
                         QMessageBox::Warning);
}

// Detaches this object from a running export without cancelling it, and does nothing when none
// runs.
void ExportController::_stop_tiff_conversion_for_close() {
    auto* worker = qobject_cast<ConversionWorker*>(_conversion_worker.data());
    if (worker == nullptr) return;
    // The disconnect covers only connections to this object. The worker's own link from finished
    // to deleteLater stays, so it still frees itself when its thread ends.
    try {
        // The window is going away: its outcome boxes must not appear, and the dialog goes now.
        disconnect(worker, nullptr, this, nullptr);
        if (_conversion_progress != nullptr) {
            _conversion_progress->hide();
            _conversion_progress->deleteLater();
        }
    } catch (...) {
    }
    // Outside the try block, so both pointers are cleared even if hiding the dialog threw, and
    // is_running() is false from here on.
    _conversion_progress = nullptr;
    _conversion_worker = nullptr;
}

// The namespace qualifier is needed: inside the class the member's name hides the free function of
// the same name.
OrderedJson ExportController::_current_file_event_context() const { return lumenfield::_current_file_event_context(_host); }

}  // namespace lumenfield
