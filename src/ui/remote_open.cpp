// RemoteOpenController: the link dialog, the shared-folder picker and the download workflow.
#include "ui/remote_open.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>
#include <cmath>

#include "core/text.h"
#include "ui/app_telemetry.h"
#include "ui/dialogs/worker_progress_dialog.h"
#include "ui/event_context.h"
#include "ui/feature_host.h"
#include "ui/modern_styles.h"
#include "ui/settings_keys.h"

namespace lumenfield {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

QString size_text(qint64 bytes) { return qt(format_size_text(static_cast<double>(bytes))); }

QString supported_formats_text() { return qt(join(remote_supported_extensions(), ", ")); }

// Sync writes the link out at once instead of leaving it to a later event-loop pass, so it is kept
// even if the program ends during the download. The last call wins: picking a file from a shared
// folder replaces the folder's link with the file's download link.
void remember_url(QSettings& settings, const QString& url) {
    write_setting(settings, QString::fromLatin1(settings_keys::LAST_REMOTE_URL), url);
    settings.sync();
}

QLabel* heading(const QString& text, int point_size, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // A style sheet, not setFont: the dialog's sheet would otherwise decide the label's font.
    label->setStyleSheet(QStringLiteral("font-size: %1pt; font-weight: 700;").arg(point_size));
    return label;
}

// The dialog sheet with the quieter look of a secondary (Cancel, Close) button.
QString dialog_sheet(const QWidget* dialog) {
    // Buttons opt in to the quieter look through the object name "secondaryButton". The id
    // selector outranks the plain QPushButton rules of the base sheet, so a renamed button
    // silently falls back to the normal look.
    const auto colors = get_dialog_colors(dialog);
    return get_dialog_stylesheet(dialog) +
           QStringLiteral("QPushButton#secondaryButton { background-color: %1; color: %2; border: 1px solid %3; }")
               .arg(colors.value(QStringLiteral("surface_muted")), colors.value(QStringLiteral("text")),
                    colors.value(QStringLiteral("border")));
}

// The extension of a name, lower case with its dot ("" when none).
std::string extension_of(const QString& name) {
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // Covers both no dot (-1) and a name that merely starts with one (0). "Slide.SVS" gives
    // ".svs", "scan.ome.tiff" gives ".tiff", and ".tiff" or "scan" gives "".
    if (dot <= 0) return {};
    return name.mid(dot).toLower().toStdString();
}

}  // namespace

RemoteOpenController::RemoteOpenController(FeatureHost& host, QObject* parent,
                                           std::optional<std::filesystem::path> cache_root)
    : QObject(parent), _host(host), _cache(std::make_unique<RemoteSlideCache>(std::move(cache_root))) {}

RemoteOpenController::~RemoteOpenController() {
    // The window's close waits for the worker; this is the last guard for other ways out.
    if (_worker) {
        // Cancel comes before the wait because the wait has no time limit and would otherwise last
        // as long as the rest of the download. The worker was given *_cache, which is destroyed as
        // soon as this body ends, so the thread has to be finished by then.
        _worker->cancel();
        _worker->wait();
    }
}

// ---------------------------------------------------------------------------------------------
// Dialogs

void RemoteOpenController::_open_url() {
    // Cancel and a blank field both come back as an empty string and end here. The folder test is
    // the same one that sets the dialog's button text, so "Browse Folder" and "Download & Open"
    // match the branch taken.
    const QString url = _prompt_for_image_url();
    if (url.isEmpty()) return;
    if (is_cloud_folder_link(url.toStdString())) _open_cloud_folder(url);
    else _start_remote_download(url);
}

QString RemoteOpenController::_prompt_for_image_url() {
    if (_url_prompt) {
        const QString url = _url_prompt().trimmed();
        if (!url.isEmpty()) remember_url(_host.settings(), url);
        return url;
    }
    // The dialog lives on the stack and owns the widgets created below, so whatever is needed from
    // them has to be read before this method returns.
    QDialog dialog(_host.dialog_parent());
    dialog.setWindowTitle(QStringLiteral("Open from Link"));
    dialog.setModal(true);
    dialog.setMinimumWidth(560);
    dialog.setStyleSheet(dialog_sheet(&dialog));
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);

    layout->addWidget(heading(QStringLiteral("Open from Link"), 18, &dialog));
    auto* intro = new QLabel(QStringLiteral("Paste a public file or shared-folder link from Google Drive, OneDrive, Dropbox, "
                                            "SharePoint, or another trusted file host. Lumenfield caches large files locally."),
                             &dialog);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* input = new QLineEdit(&dialog);
    input->setMinimumHeight(38);
    input->setPlaceholderText(QStringLiteral("Paste a public HTTPS link, for example https://") +
                              qt(provider_hosts().google_drive_web) + QStringLiteral("/file/d/..."));
    layout->addWidget(input);

    auto* note = new QLabel(QStringLiteral("Supported formats: ") + supported_formats_text() +
                                QStringLiteral("\nPrivate-network and local-device links are blocked for security."),
                            &dialog);
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color: #7b8899;"));
    layout->addWidget(note);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), &dialog);
    cancel->setObjectName(QStringLiteral("secondaryButton"));
    // The doubled ampersand shows as a single "&"; one alone would be taken as the marker of a
    // keyboard shortcut. The same goes for the text set in refresh.
    auto* open = new QPushButton(QStringLiteral("Download && Open"), &dialog);
    open->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(open);
    layout->addLayout(buttons);

    QString prefill = read_setting_text(_host.settings(), QString::fromLatin1(settings_keys::LAST_REMOTE_URL));
    if (prefill.isEmpty()) {
        const QString clip = QApplication::clipboard()->text().trimmed();
        if (clip.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
            clip.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
            prefill = clip;
    }
    input->setText(prefill);
    // With the prefill selected, pasting or typing replaces it instead of adding to it.
    input->selectAll();

    auto refresh = [input, open] {
        const QString text = input->text().trimmed();
        open->setEnabled(!text.isEmpty());
        open->setText(is_cloud_folder_link(text.toStdString()) ? QStringLiteral("Browse Folder")
                                                               : QStringLiteral("Download && Open"));
    };
    // The prefill was set before textChanged is connected, so this first call is what gives the
    // button its right text and enabled state for it.
    refresh();
    connect(input, &QLineEdit::textChanged, &dialog, refresh);
    // Enter follows the button's state, so a blank field does not accept the dialog.
    connect(input, &QLineEdit::returnPressed, &dialog, [&dialog, open] {
        if (open->isEnabled()) dialog.accept();
    });
    connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    connect(open, &QPushButton::clicked, &dialog, &QDialog::accept);

    if (dialog.exec() != QDialog::Accepted) return QString();
    const QString url = input->text().trimmed();
    if (!url.isEmpty()) remember_url(_host.settings(), url);
    return url;
}

void RemoteOpenController::_open_cloud_folder(const QString& folder_url) {
    _host.show_status_message(QStringLiteral("Checking shared folder..."));
    // The folder is listed on this same thread, which blocks the window meanwhile. Handling
    // pending events first lets the status message be painted before that.
    QApplication::processEvents();
    const std::vector<CloudFileEntry> entries = list_cloud_folder(folder_url.toStdString());
    if (entries.empty()) {
        _host._show_styled_message(QStringLiteral("No supported files found"),
                                   qt(no_supported_files_text(folder_url.toStdString())), QMessageBox::Information);
        _host.show_status_message(QString());
        return;
    }
    _host.show_status_message(QString());
    const int index = _choose_folder_entry(entries);
    if (index < 0 || index >= static_cast<int>(entries.size())) return;
    const CloudFileEntry& entry = entries[static_cast<std::size_t>(index)];
    // The event carries the provider and the number of files, not the folder's link or the chosen
    // file's name.
    telemetry::track("cloud_folder_file_opened",
                     OrderedJson{{"provider", cloud_folder_provider(folder_url.toStdString())},
                                 {"files_available", static_cast<std::int64_t>(entries.size())}});
    _host.show_status_message(QStringLiteral("Downloading %1 from the shared folder...").arg(qt(entry.name)));
    // The chosen file takes the same path as a pasted link, including the refusal when another
    // download is running.
    _start_remote_download(qt(entry.download_url));
}

int RemoteOpenController::_choose_folder_entry(const std::vector<CloudFileEntry>& entries) {
    if (_folder_choice) return _folder_choice(entries);
    QDialog dialog(_host.dialog_parent());
    dialog.setWindowTitle(QStringLiteral("Open from Shared Folder"));
    dialog.setModal(true);
    dialog.setMinimumSize(520, 400);
    dialog.setStyleSheet(dialog_sheet(&dialog));
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);
    const int n = static_cast<int>(entries.size());
    layout->addWidget(heading(QStringLiteral("Shared folder - %1 supported file%2").arg(n).arg(n == 1 ? "" : "s"), 16, &dialog));
    auto* hint = new QLabel(QStringLiteral("Choose a file to cache locally and open in Lumenfield."), &dialog);
    hint->setStyleSheet(QStringLiteral("color: #7b8899;"));
    layout->addWidget(hint);

    auto* list = new QListWidget(&dialog);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setStyleSheet(QStringLiteral("QListWidget { font-size: 10.5pt; } QListWidget::item { padding: 4px; }"));
    for (const auto& e : entries) {
        QString row = qt(e.name);
        // Sizes from 1 MB up get one decimal, smaller ones whole kilobytes: 5767168 bytes shows as
        // "5.5 MB" and 2048 as "2 KB". Below 1024 bytes, zero included, the row shows the name
        // alone.
        if (e.size_bytes >= 1048576)
            row += QStringLiteral("  (%1 MB)").arg(static_cast<double>(e.size_bytes) / 1048576.0, 0, 'f', 1);
        else if (e.size_bytes >= 1024)
            row += QStringLiteral("  (%1 KB)").arg(static_cast<double>(e.size_bytes) / 1024.0, 0, 'f', 0);
        // Rows are added in the order of the entries and the list is not sorted, so a row number
        // is also the index into entries that this method returns. Sorting or filtering the list
        // would need a separate mapping.
        list->addItem(row);
    }
    layout->addWidget(list, 1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* close = new QPushButton(QStringLiteral("Close"), &dialog);
    close->setObjectName(QStringLiteral("secondaryButton"));
    auto* open = new QPushButton(QStringLiteral("Open Selected"), &dialog);
    open->setDefault(true);
    // Nothing is selected at first; the selection handler below enables the button once a row is.
    open->setEnabled(false);
    buttons->addWidget(close);
    buttons->addWidget(open);
    layout->addLayout(buttons);
    connect(list, &QListWidget::itemSelectionChanged, &dialog, [list, open] { open->setEnabled(!list->selectedItems().isEmpty()); });
    connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
    connect(close, &QPushButton::clicked, &dialog, &QDialog::reject);
    connect(open, &QPushButton::clicked, &dialog, &QDialog::accept);
    // An accepted dialog without a selection counts as Close, which also keeps first() below from
    // being called on an empty list.
    if (dialog.exec() != QDialog::Accepted || list->selectedItems().isEmpty()) return -1;
    return list->row(list->selectedItems().first());
}

// ---------------------------------------------------------------------------------------------
// The download

void RemoteOpenController::_start_remote_download(const QString& source_url) {
    // Trimmed here too, since callers other than the link dialog pass links straight in.
    const QString url = source_url.trimmed();
    if (url.isEmpty()) return;
    // _worker stays set from the start until _cleanup_remote_download_worker, not just while the
    // thread runs. A download whose thread has ended but whose completion is still queued
    // therefore blocks a new one as well.
    if (_worker) {
        _host._show_styled_message(QStringLiteral("Download in progress"),
                                   QStringLiteral("A slide is already downloading. Cancel that download before opening "
                                                  "another link."),
                                   QMessageBox::Information);
        return;
    }
    _close_after_download = false;
    // Remembered before the outcome is known, so a link that fails is offered again next time.
    remember_url(_host.settings(), url);
    telemetry::track("remote_download_started", _remote_event_context(url));

    auto* dialog = new WorkerProgressDialog(_host.dialog_parent());
    dialog->setWindowTitle(QStringLiteral("Downloading Slide"));
    dialog->setLabelText(QStringLiteral("Preparing download..."));
    dialog->setCancelButtonText(QStringLiteral("Cancel"));
    // An empty range shows a busy bar until a progress report brings a total size.
    dialog->setRange(0, 0);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setMinimumDuration(0);
    // Reaching the maximum would otherwise reset and hide the dialog while the worker is still
    // finishing. It stays up until _on_remote_download_completed removes it.
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setStyleSheet(get_progress_dialog_stylesheet());
    dialog->ensurePolished();
    dialog->setMinimumSize(320, 140);
    connect(dialog, &QProgressDialog::canceled, this, &RemoteOpenController::_cancel_remote_download);
    _progress = dialog;
    dialog->show();
    QApplication::processEvents();

    auto* worker = new RemoteDownloadWorker(*_cache, url, this);
    // Both signals are queued so that their handlers, which touch widgets, run from the event loop
    // of the controller's thread and not on the worker's.
    connect(worker, &RemoteDownloadWorker::progress_changed, this, &RemoteOpenController::_on_remote_download_progress,
            Qt::QueuedConnection);
    connect(worker, &RemoteDownloadWorker::completed, this, &RemoteOpenController::_on_remote_download_completed,
            Qt::QueuedConnection);
    // Set before the thread starts, so the handlers and is_downloading see the worker from its
    // first moment.
    _worker = worker;
    _host.show_status_message(QStringLiteral("Downloading slide..."));
    worker->start();
}

// This only asks the worker to stop. The progress dialog and the worker are released later, when
// the completed signal arrives, so nothing is torn down here.
void RemoteOpenController::_cancel_remote_download() {
    if (!_worker || !_worker->isRunning()) return;
    _worker->cancel();
    _host.show_status_message(QStringLiteral("Canceling download..."), 5000);
    if (_progress) _progress->setLabelText(QStringLiteral("Canceling download..."));
}

void RemoteOpenController::_on_remote_download_progress(qint64 current_bytes, qint64 total_bytes, const QString& message) {
    // A queued report can arrive when the dialog is already gone.
    if (!_progress) return;
    if (_worker && _worker->cancel_requested()) return;  // "Canceling download..." stays
    QString detail;
    if (total_bytes > 0) {
        // The bar runs from 0 to 1000 instead of in bytes, because a slide's byte count may not
        // fit the int that setValue takes. 50 of 200 bytes gives 0.25 and so 250; the clamp keeps
        // a count beyond the total at 1000.
        const double fraction = std::clamp(static_cast<double>(current_bytes) / static_cast<double>(total_bytes), 0.0, 1.0);
        _progress->setRange(0, 1000);
        _progress->setValue(static_cast<int>(fraction * 1000.0));
        detail = QStringLiteral("%1 of %2").arg(size_text(current_bytes), size_text(total_bytes));
    } else {
        // Without a known total the bar goes back to busy and the text gives just the amount
        // received.
        _progress->setRange(0, 0);
        detail = QStringLiteral("Downloaded %1").arg(size_text(current_bytes));
    }
    _progress->setLabelText(message + QStringLiteral("\n") + detail);
}

void RemoteOpenController::_on_remote_download_completed(RemoteDownloadResultPtr result, const QString& error_message,
                                                         bool cancelled) {
    // The close flag and the event context are taken first: the context needs the worker's link,
    // and the cleanup below clears _worker.
    const bool close_after = _close_after_download;
    _close_after_download = false;
    const OrderedJson context = _remote_event_context(_worker ? _worker->source_url() : QString());
    if (_progress) {
        _progress->hide();
        _progress->deleteLater();
        _progress = nullptr;
    }
    // Released before any message box or signal below, so that is_downloading is already false
    // when the window reacts. A close requested below is then not deferred again, and a new
    // download can start.
    _cleanup_remote_download_worker();

    // A pending close outranks every outcome: even a download that finished is not opened, and no
    // error box holds up the closing window.
    if (close_after) {
        emit close_window_requested();
        return;
    }
    // Tested before the error text, so a message that comes along with a cancel is not reported as
    // a failure.
    if (cancelled) {
        telemetry::track("remote_download_canceled", context);
        _host.show_status_message(QStringLiteral("Download canceled."), 5000);
        return;
    }
    OrderedJson error_context = OrderedJson{{"source", "remote_download"}};
    error_context.update(context);
    if (!error_message.isEmpty()) {
        telemetry::report_error("remote_download_failed", nullptr, error_message.toStdString(), error_context, true, false,
                                std::string());
        _host._show_styled_message(QStringLiteral("Download failed"),
                                   QStringLiteral("Lumenfield could not download this slide.\n\n") + error_message,
                                   QMessageBox::Warning);
        _host.show_status_message(QStringLiteral("Download failed."), 5000);
        return;
    }
    // Neither cancelled nor failed, yet no result: handled as a failure of its own, which also
    // guards the dereferences below.
    if (!result) {
        telemetry::report_error("remote_download_invalid_result", nullptr,
                                "Remote download finished without a usable result.", error_context, true, false,
                                std::string());
        _host._show_styled_message(QStringLiteral("Download failed"),
                                   QStringLiteral("The download finished, but Lumenfield could not open a usable file from it."),
                                   QMessageBox::Warning);
        _host.show_status_message(QStringLiteral("Download failed."), 5000);
        return;
    }
    OrderedJson done = context;
    done["format"] = extension_of(qt(result->display_name));
    done["from_cache"] = result->from_cache;
    done["size_mb"] = result->total_bytes / 1048576;
    telemetry::track("remote_download_complete", done);
    const QString name = qt(result->display_name);
    _host.show_status_message(QStringLiteral("Opening cached file: %1...").arg(name));
    emit open_requested(QString::fromStdString(result->local_path.string()), qt(result->source_url), name);
}

void RemoteOpenController::_cleanup_remote_download_worker() {
    if (!_worker) return;
    RemoteDownloadWorker* worker = _worker;
    // Cleared before the wait, so the controller counts as idle whether or not the thread ends in
    // time; the local pointer carries on the release.
    _worker = nullptr;
    // Destroying a QThread that is still running aborts the program, so the worker is deleted here
    // only if it ends within WORKER_RELEASE_WAIT_MS. The limit keeps the window from freezing for
    // longer than that second.
    if (worker->wait(WORKER_RELEASE_WAIT_MS)) {
        worker->deleteLater();
    } else {
        // Still finishing its last step: it deletes itself when its thread ends.
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    }
}

bool RemoteOpenController::_defer_close_for_download() {
    if (!_worker) return false;
    // Set before the cancel so that the completion handler finds it. If the thread has already
    // ended, the cancel does nothing, but the completed signal still in the queue brings about the
    // close all the same.
    _close_after_download = true;
    _cancel_remote_download();
    return true;
}

}  // namespace lumenfield
