/*
 * Runs one image analysis at a time on a worker thread and shows the answer as formatted, zoomable
 * text. A start takes a frame from a provider, hands it to a new worker and begins a timed
 * progress display; the worker's success or failure signal then ends the progress, fills the view
 * and re-enables the button. The stored analysis text is the source for rendering, copying and
 * saving, so it has to be set before the view and buttons are refreshed. Progress and short
 * feedback messages share one status label, and a generation counter decides which pending hide
 * still applies.
 */
#include "ui/ai_panel.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlockFormat>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "services/ai_analyzer.h"
#include "ui/app_telemetry.h"
#include "ui/panel_common.h"
#include "ui/workers/ai_analysis_worker.h"
#include "ui/workers/worker_shutdown.h"

namespace lumenfield {

namespace {

const QString OPEN_IMAGE_MESSAGE = QStringLiteral("Open an image before running AI Analysis.");
const QString ANALYZE_TEXT = QStringLiteral("Analyze Current View");
// Five levels, so the valid zoom indexes are 0 to 4.
constexpr int ZOOM_LEVEL_COUNT = static_cast<int>(std::size(AIPanel::ZOOM_LEVELS));

QPushButton* toolbar_button(const QString& text, const QString& name, const QString& tip, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setToolTip(tip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Decides whether the words before a colon are a title or part of a sentence. Apart from the known
// names, a label passes with at most five words and no full stop: "Pattern notes" passes, "The
// margin of the lesion is" has six words and does not.
bool looks_like_section_heading(const QString& label) {
    static const QStringList KNOWN = {QStringLiteral("next checks"),      QStringLiteral("image quality"),
                                      QStringLiteral("visible findings"), QStringLiteral("expert impression"),
                                      QStringLiteral("quality"),          QStringLiteral("findings"),
                                      QStringLiteral("impression")};
    const QString l = label.trimmed().toLower();
    if (KNOWN.contains(l)) return true;
    return l.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts).size() <= 5 &&
           !l.contains(QLatin1Char('.'));
}

QString size_pt(double v) { return QString::number(v, 'f', 2) + QStringLiteral("pt"); }

}  // namespace

const QStringList& AIPanel::languages() {
    // Built once, on the first call. The chooser is filled from this same list, which is why
    // set_language can use a position in it as a combo box index.
    static const QStringList names = [] {
        QStringList out;
        for (const std::string& name : ai_analysis::languages()) out << QString::fromStdString(name);
        return out;
    }();
    return names;
}

AIPanel::AIPanel(WorkerShutdown& workers, QWidget* parent) : QWidget(parent), _workers(workers) {
    QVBoxLayout* layout = panel_common::panel_layout(this, QStringLiteral("aiPanel"));
    setMinimumWidth(240);
    setMaximumWidth(400);
    layout->addWidget(panel_common::named_label(QStringLiteral("AI Analysis"), QStringLiteral("aiPanelTitle"), this));

    auto* settings = new QWidget(this);
    settings->setObjectName(QStringLiteral("aiSettingsContainer"));
    settings->setAttribute(Qt::WA_StyledBackground, true);
    auto* settings_layout = new QVBoxLayout(settings);
    settings_layout->setContentsMargins(10, 8, 10, 8);
    settings_layout->setSpacing(6);
    auto* row = new QHBoxLayout();
    row->setSpacing(6);
    auto* label = new QLabel(QStringLiteral("Response language"), settings);
    label->setObjectName(QStringLiteral("aiFieldLabel"));
    _language_combo = new QComboBox(settings);
    _language_combo->setObjectName(QStringLiteral("aiLangCombo"));
    _language_combo->setCursor(Qt::PointingHandCursor);
    // Filled before currentIndexChanged is connected further down, so adding the items does not
    // call _render_result while the result view is still null.
    _language_combo->addItems(languages());
    row->addWidget(label);
    row->addWidget(_language_combo, 1);
    settings_layout->addLayout(row);
    _analyze_button = new QPushButton(ANALYZE_TEXT, settings);
    _analyze_button->setObjectName(QStringLiteral("aiAnalyzeBtn"));
    _analyze_button->setCursor(Qt::PointingHandCursor);
    settings_layout->addWidget(_analyze_button);
    _progress_bar = new QProgressBar(settings);
    _progress_bar->setObjectName(QStringLiteral("aiProgressBar"));
    _progress_bar->setRange(0, 100);
    _progress_bar->setValue(0);
    _progress_bar->setTextVisible(false);
    _progress_bar->setFixedHeight(4);
    _progress_bar->hide();
    settings_layout->addWidget(_progress_bar);
    _status_label = new QLabel(settings);
    _status_label->setObjectName(QStringLiteral("aiStatusLabel"));
    _status_label->setAlignment(Qt::AlignCenter);
    _status_label->hide();
    settings_layout->addWidget(_status_label);
    layout->addWidget(settings);

    auto* toolbar = new QWidget(this);
    toolbar->setObjectName(QStringLiteral("aiResultToolbar"));
    toolbar->setAttribute(Qt::WA_StyledBackground, true);
    auto* toolbar_layout = new QVBoxLayout(toolbar);
    toolbar_layout->setContentsMargins(10, 8, 10, 8);
    toolbar_layout->setSpacing(7);
    auto* actions = new QHBoxLayout();
    actions->setSpacing(8);
    _copy_button = toolbar_button(QStringLiteral("Copy"), QStringLiteral("aiActionButton"),
                                  QStringLiteral("Copy the AI analysis text"), toolbar);
    _share_button = toolbar_button(QStringLiteral("Share"), QStringLiteral("aiActionButton"),
                                   QStringLiteral("Save the AI analysis as a shareable text file"), toolbar);
    actions->addWidget(_copy_button, 1);
    actions->addWidget(_share_button, 1);
    auto* zoom = new QHBoxLayout();
    zoom->setSpacing(8);
    _zoom_out_button = toolbar_button(QStringLiteral("A-"), QStringLiteral("aiZoomButton"),
                                      QStringLiteral("Make the analysis text smaller"), toolbar);
    _zoom_value_button = toolbar_button(QStringLiteral("100%"), QStringLiteral("aiZoomValueButton"),
                                        QStringLiteral("Reset analysis text size"), toolbar);
    _zoom_in_button = toolbar_button(QStringLiteral("A+"), QStringLiteral("aiZoomButton"),
                                     QStringLiteral("Make the analysis text larger, up to 300%"), toolbar);
    zoom->addWidget(_zoom_out_button);
    zoom->addWidget(_zoom_value_button, 1);
    zoom->addWidget(_zoom_in_button);
    toolbar_layout->addLayout(actions);
    toolbar_layout->addLayout(zoom);
    layout->addWidget(toolbar);

    _result_view = new QTextBrowser(this);
    _result_view->setObjectName(QStringLiteral("aiResultText"));
    _result_view->setReadOnly(true);
    // A click on a link must not make the browser load another page over the report.
    _result_view->setOpenLinks(false);
    // Starting value for the style sheet's lookup; it has to agree with the first entry of
    // ZOOM_LEVELS, because _zoom_index starts at 0.
    _result_view->setProperty("zoomLevel", QStringLiteral("100"));
    _result_view->setPlaceholderText(
        QStringLiteral("Analyze the current frame to generate a concise report.\n\n"
                       "The response is generated from the visible image and the current slide metadata."));
    layout->addWidget(_result_view, 1);

    connect(_analyze_button, &QPushButton::clicked, this, &AIPanel::_analyze_current_view);
    // A new language only lays out the stored text again, which can change its direction. The
    // wording stays as it is until the next analysis asks for the chosen language.
    connect(_language_combo, &QComboBox::currentIndexChanged, this, [this] { _render_result(); });
    connect(_copy_button, &QPushButton::clicked, this, &AIPanel::_copy_analysis);
    connect(_share_button, &QPushButton::clicked, this, &AIPanel::_share_analysis);
    // The index passed on may be one step outside the range; _apply_zoom clamps it.
    connect(_zoom_out_button, &QPushButton::clicked, this, [this] { _apply_zoom(_zoom_index - 1); });
    connect(_zoom_in_button, &QPushButton::clicked, this, [this] { _apply_zoom(_zoom_index + 1); });
    connect(_zoom_value_button, &QPushButton::clicked, this, [this] { _apply_zoom(0); });
    _refresh_action_buttons();
}

AIPanel::~AIPanel() {
    // The worker has no parent and deletes itself when its thread ends; here it is only asked to
    // stop early (the window's close sequence waits for it).
    if (_worker != nullptr) {
        // Disconnected before the cancel, so that whatever the worker emits in response does not
        // call into a panel being destroyed.
        disconnect(_worker, nullptr, this, nullptr);
        _worker->cancel();
    }
}

bool AIPanel::set_language(const QString& name) {
    const int index = static_cast<int>(languages().indexOf(name));
    if (index < 0) return false;
    _language_combo->setCurrentIndex(index);
    return true;
}

QString AIPanel::current_language() const { return _language_combo->currentText(); }

// False as soon as _drop_worker has let a worker go, even if its thread is still ending. The
// QPointer also turns null by itself when the worker is deleted.
bool AIPanel::is_analyzing() const { return _worker != nullptr && _worker->isRunning(); }

void AIPanel::analyze_with_provider(const AIFrameProvider& provider) { _start(provider); }

void AIPanel::_analyze_current_view() { _start(_frame_provider); }

void AIPanel::_start(const AIFrameProvider& provider) {
    // One request at a time; asking again meanwhile does nothing.
    if (is_analyzing()) return;
    // The checks from here to the frame test return before the button is disabled or progress
    // begins, so these early exits have nothing to restore.
    if (!provider) return _show_plain(OPEN_IMAGE_MESSAGE);
    AIFrame frame;
    try {
        // The provider runs on the calling thread, and whatever it throws is turned into a message
        // in the view rather than leaving the slot.
        frame = provider();
    } catch (const std::exception& e) {
        return _show_plain(QStringLiteral("Could not read current frame:\n") + QString::fromStdString(e.what()));
    } catch (...) {
        return _show_plain(QStringLiteral("Could not read current frame:\nunknown error"));
    }
    if (!frame.first.has_value() || !frame.first->valid()) return _show_plain(OPEN_IMAGE_MESSAGE);
    // A previous worker that is no longer running may still be remembered here; forgetting it
    // leaves _worker free for the new one.
    _drop_worker();

    // Emptied before the refresh, which reads it: Copy and Share go grey for the length of the
    // run, and a zoom or language change meanwhile cannot bring the old report back.
    _analysis_text.clear();
    _refresh_action_buttons();
    _analyze_button->setEnabled(false);
    _analyze_button->setText(QStringLiteral("Analyzing..."));
    _result_view->clear();
    _start_progress();

    const QString language = current_language();
    // The extents are read now because the array is moved into the worker below. A 512 by 512
    // image with 3 channels is reported as [512, 512, 3].
    OrderedJson shape = OrderedJson::array();
    for (int64_t extent : frame.first->shape()) shape.push_back(extent);
    telemetry::track("ai_analysis_started",
                     OrderedJson{{"language", language.toStdString()}, {"image_shape", shape}});

    // No parent: a thread still ending after the panel has gone deletes itself.
    auto* worker = new AnalysisWorker(std::move(*frame.first), language, std::move(frame.second));
    // The worker belongs to the thread that created it, so the deletion takes place in that
    // thread's event loop after run() has returned.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &AnalysisWorker::finished_analysis, this, &AIPanel::_on_finished);
    connect(worker, &AnalysisWorker::failed, this, &AIPanel::_on_failed);
    _worker = worker;
    // Registered before start(), so the close sequence already knows how to cancel the thread when
    // it begins to run.
    _workers.track(worker, [worker] { worker->cancel(); });
    worker->start();
}

void AIPanel::clear_result() {
    // Without a worker the button is already in its resting state, and feedback that may be
    // showing is left to its own timer.
    if (_worker != nullptr) {
        _drop_worker();
        _hide_progress();
        _restore_analyze_button();
    }
    _analysis_text.clear();
    _result_view->clear();
    _refresh_action_buttons();
}

void AIPanel::_drop_worker() {
    // Neither cancels nor waits: the thread runs to its end and deletes itself, while signals it
    // emits from now on no longer reach the panel.
    if (_worker != nullptr) disconnect(_worker, nullptr, this, nullptr);
    _worker = nullptr;
}

void AIPanel::_restore_analyze_button() {
    _analyze_button->setEnabled(true);
    _analyze_button->setText(ANALYZE_TEXT);
}

void AIPanel::_on_finished(const QString& text) {
    _finish_progress(true);
    // Has to come before the rendering and the button refresh, which both read it. If only blanks
    // arrive, the text is empty, the view stays as _start cleared it, and Copy and Share stay
    // disabled.
    _analysis_text = text.trimmed();
    _render_result();
    _restore_analyze_button();
    _refresh_action_buttons();
    telemetry::track("ai_analysis_completed", OrderedJson{{"language", current_language().toStdString()},
                                                          {"response_length", _analysis_text.size()}});
    // Let go before the signal, so a listener sees is_analyzing() as false and may start the next
    // run from its slot.
    _drop_worker();
    emit analysis_finished(true);
}

QString AIPanel::_user_error_message(const QString& message, int status) {
    // Only a positive status is passed on; 0 or a negative number means the failure carries none.
    return QString::fromStdString(ai_error_message_for_user(
        message.toStdString(), status > 0 ? std::optional<int>(status) : std::nullopt));
}

void AIPanel::_on_failed(const QString& message, int status) {
    _finish_progress(false);
    const QString shown = _user_error_message(message, status);
    // Shown as plain text and not stored as a result, so it cannot be copied or saved from the
    // toolbar, and a zoom step does not replace it.
    _show_plain(QStringLiteral("Analysis failed:\n\n") + shown);
    _analysis_text.clear();
    _restore_analyze_button();
    _refresh_action_buttons();
    // Reports the wording the user saw, not the worker's raw message, and at most 256 UTF-16 units
    // of it.
    telemetry::track("ai_analysis_failed", OrderedJson{{"language", current_language().toStdString()},
                                                       {"error", shown.left(256).toStdString()}});
    _drop_worker();
    emit analysis_finished(false);
}

void AIPanel::_show_plain(const QString& text) {
    // An earlier Arabic or Hebrew report may have left the view right to left, while these
    // messages are English. setPlainText also shows any markup in an error text literally.
    _result_view->setLayoutDirection(Qt::LeftToRight);
    _result_view->setPlainText(text);
}

// ---------------------------------------------------------------------------------------------
// Progress and feedback

void AIPanel::_start_progress() {
    // Cancels a hide still pending from the last run or message. Without this, a run started
    // within 800 ms of the previous one would lose its bar when the old timer fired.
    ++_hide_generation;
    _progress_value = 0.0;
    _progress_bar->setValue(0);
    _progress_bar->show();
    _status_label->setText(QStringLiteral("Preparing image..."));
    _status_label->show();
    // Leaves a single timer ticking, as two would double the speed; deleting a null pointer does
    // nothing.
    delete _progress_timer;
    _progress_timer = new QTimer(this);
    _progress_timer->setInterval(PROGRESS_TICK_MS);
    connect(_progress_timer, &QTimer::timeout, this, &AIPanel::_tick_progress);
    _progress_timer->start();
}

void AIPanel::_tick_progress() {
    // The figure follows elapsed time, not the request. With a tick every 120 ms it goes from 0 to
    // 21 in 7 ticks, to 51 in 15 more, to 80 in 29 and to about 92 in some 40, roughly 11 seconds
    // in all. There it rests, and _finish_progress supplies the jump to 100.
    const double v = _progress_value;
    if (v < 20) {
        _progress_value += 3;
        _status_label->setText(QStringLiteral("Preparing image..."));
    } else if (v < 50) {
        _progress_value += 2;
        _status_label->setText(QStringLiteral("Sending frame..."));
    } else if (v < 80) {
        _progress_value += 1;
        _status_label->setText(QStringLiteral("Waiting for response..."));
    } else if (v < 92) {
        _progress_value += 0.3;
        _status_label->setText(QStringLiteral("Almost there..."));
    }
    // The bar takes whole numbers, so the fraction is kept in _progress_value; otherwise steps of
    // 0.3 would be lost at each tick.
    _progress_bar->setValue(std::min(95, static_cast<int>(_progress_value)));
}

void AIPanel::_finish_progress(bool success) {
    delete _progress_timer;
    // Must be null again, since _show_feedback reads the pointer as the sign of a running analysis
    // and _start_progress deletes whatever it holds.
    _progress_timer = nullptr;
    _progress_bar->setValue(100);
    _status_label->setText(success ? QStringLiteral("Analysis ready") : QStringLiteral("Analysis failed"));
    // The full bar stays for 800 ms. The callback compares its own number with the counter, so a
    // newer run or message makes it do nothing, and with the panel as context it is dropped if the
    // panel is destroyed first.
    const int generation = ++_hide_generation;
    QTimer::singleShot(PROGRESS_HIDE_MS, this, [this, generation] {
        if (generation == _hide_generation) _hide_progress();
    });
}

void AIPanel::_hide_progress() {
    _progress_bar->hide();
    _status_label->hide();
    _progress_value = 0.0;
    _progress_bar->setValue(0);
}

void AIPanel::_show_feedback(const QString& text) {
    _status_label->setText(text);
    _status_label->show();
    // Takes over from any earlier pending hide: after two messages in quick succession, only the
    // second one's timer clears the label. The extra timer test keeps an expiring message from
    // hiding the bar of a run in progress.
    const int generation = ++_hide_generation;
    QTimer::singleShot(FEEDBACK_HIDE_MS, this, [this, generation] {
        if (generation == _hide_generation && _progress_timer == nullptr) _hide_progress();
    });
}

// ---------------------------------------------------------------------------------------------
// Result toolbar

void AIPanel::_refresh_action_buttons() {
    // Copy and Share depend on the stored text, not on what the view shows, which may be a
    // message. The zoom buttons go grey at the ends of the range, index 0 (100%) and index 4
    // (300%).
    const bool has_text = !_analysis_text.trimmed().isEmpty();
    _copy_button->setEnabled(has_text);
    _share_button->setEnabled(has_text);
    _zoom_out_button->setEnabled(_zoom_index > 0);
    _zoom_in_button->setEnabled(_zoom_index < ZOOM_LEVEL_COUNT - 1);
    _zoom_value_button->setText(QString::number(zoom_level()) + QStringLiteral("%"));
}

void AIPanel::_apply_zoom(int index) {
    // Clamped first, because zoom_level() indexes the array without a check of its own.
    _zoom_index = std::clamp(index, 0, ZOOM_LEVEL_COUNT - 1);
    _result_view->setProperty("zoomLevel", QString::number(zoom_level()));
    // The style sheet picks the base font size by the property; it is read again on re-polish.
    _result_view->style()->unpolish(_result_view);
    _result_view->style()->polish(_result_view);
    // The generated HTML carries its own point sizes, so the style sheet alone would not resize a
    // report; it has to be built again for the new level.
    _render_result();
    _refresh_action_buttons();
}

void AIPanel::_copy_analysis() {
    if (_analysis_text.trimmed().isEmpty()) return;
    // Puts the stored plain text on the clipboard, without the formatting built for the view.
    QApplication::clipboard()->setText(_analysis_text);
    _show_feedback(QStringLiteral("Analysis copied"));
}

void AIPanel::_share_analysis() {
    if (_analysis_text.trimmed().isEmpty()) return;
    const QDateTime now = QDateTime::currentDateTime();
    const QString proposed = QDir::home().filePath(QStringLiteral("lumenfield-ai-analysis-") +
                                                   now.toString(QStringLiteral("yyyyMMdd-HHmmss")) +
                                                   QStringLiteral(".txt"));
    // A chooser that has been set replaces the dialog; either way an empty path means the user
    // cancelled, and nothing is written.
    QString path = _save_path_chooser
                       ? _save_path_chooser(proposed)
                       : QFileDialog::getSaveFileName(
                             this, QStringLiteral("Share AI Analysis"), proposed,
                             QStringLiteral("Text Files (*.txt);;Markdown Files (*.md);;All Files (*)"));
    if (path.isEmpty()) return;
    // A name typed without an extension gets one: "report" becomes "report.txt", while "report.md"
    // is kept.
    if (QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".txt");

    // The clock is read again here, so the stamp in the text tells when the file was written,
    // while the proposed name holds the time the dialog was opened.
    const QString content = QStringLiteral("Lumenfield AI Analysis\nGenerated: ") +
                            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                            QStringLiteral("\nLanguage: ") + current_language() + QStringLiteral("\n\n") +
                            _analysis_text + QStringLiteral("\n");
    // Written whole or not at all: an existing file is replaced only by a complete one.
    QSaveFile file(path);
    const QByteArray bytes = content.toUtf8();
    // The steps run in order and stop at the first failure. A short write is found by comparing
    // with the UTF-8 byte count, and since commit() is then not reached, a file already at that
    // path stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        _show_feedback(QStringLiteral("Could not save: ") + file.errorString());
        return;
    }
    _show_feedback(QStringLiteral("Saved analysis: ") + QFileInfo(path).fileName());
}

// ---------------------------------------------------------------------------------------------
// Rendering

QString AIPanel::_render_analysis_html(const QString& text, const QString& language, int zoom_level) {
    const bool rtl = language == QStringLiteral("Arabic") || language == QStringLiteral("Hebrew");
    const double body_size = 11.75 * zoom_level / 100.0;
    // Keeps headings at least 0.7pt above the body, or 3% once that is more. At 100% the body is
    // 11.75pt and the heading 12.45pt; at 300% they are 35.25pt and 36.31pt.
    const double heading_size = std::max(body_size * 1.03, body_size + 0.7);
    const QString body_style = QStringLiteral("font-size:%1; line-height:1.42; font-weight:400; color:#111827; margin:0;")
                                   .arg(size_pt(body_size));

    auto body_html = [&](const QStringList& lines) {
        if (lines.isEmpty()) return QString();
        QStringList escaped;
        // Each line is escaped before the joining, so the <br> tags added between lines remain the
        // only markup in the body.
        for (const QString& line : lines) escaped << line.toHtmlEscaped();
        // Both values go into a single arg() call, which fills the places in one pass. With
        // chained calls, a "%2" in the analysis text would be taken for a placeholder.
        return QStringLiteral("<div style=\"%1\">%2</div>").arg(body_style, escaped.join(QStringLiteral("<br>")));
    };

    // Takes in a whole run of blank lines, even ones holding spaces, so several in a row make one
    // break and no empty blocks between.
    static const QRegularExpression BLOCK_BREAK(QStringLiteral("\\n[ \\t\\f\\v]*\\n\\s*"));
    // A label of 2 to 48 characters, a colon, and some text after it on the same line.
    static const QRegularExpression LABELLED(QStringLiteral("^([^:\\n]{2,48}):\\s*(.+)$"));
    QString normalized = text.trimmed();
    // The pair is replaced before the lone carriage return. The other way round, each CRLF would
    // become two newlines, which BLOCK_BREAK would read as the end of a block.
    normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));

    QString blocks_html;
    for (const QString& block : normalized.split(BLOCK_BREAK)) {
        QStringList lines;
        for (const QString& raw : block.split(QLatin1Char('\n'))) {
            const QString line = raw.trimmed();
            if (!line.isEmpty()) lines << line;
        }
        // An empty text still splits into one empty block, which is skipped here.
        if (lines.isEmpty()) continue;
        std::optional<QString> heading;
        // Assumes the first line is a heading; the last branch below puts all lines back when it
        // is not.
        QStringList body = lines.mid(1);
        const QString& first = lines.front();
        // A first line that ends in a colon, such as "Findings:", is a heading by itself. It may
        // have up to 80 characters including the colon, and its words are not counted.
        if (first.endsWith(QLatin1Char(':')) && first.size() <= 80) {
            heading = first.chopped(1).trimmed();
        } else if (const auto m = LABELLED.match(first); m.hasMatch() && looks_like_section_heading(m.captured(1))) {
            // Heading and text share a line: "Quality: good focus" gives the heading "Quality",
            // and "good focus" goes in front of the block's remaining lines.
            heading = m.captured(1).trimmed();
            const QString rest = m.captured(2).trimmed();
            if (!rest.isEmpty()) body.prepend(rest);
        } else {
            body = lines;
        }
        if (heading.has_value()) {
            blocks_html += QStringLiteral("<div style=\"margin-bottom:16px;\"><div style=\"font-weight:700; "
                                          "font-size:%1; color:#0f172a; margin-bottom:6px;\">%2</div>%3</div>")
                               .arg(size_pt(heading_size), heading->toHtmlEscaped(), body_html(body));
        } else {
            blocks_html += QStringLiteral("<div style=\"margin-bottom:14px;\">%1</div>").arg(body_html(body));
        }
    }
    return QStringLiteral("<html><body dir=\"%1\" style=\"margin:0; padding:0; font-family:'Segoe UI', Arial, "
                          "sans-serif; font-size:%2; color:#111827; text-align:%3;\">%4</body></html>")
        .arg(rtl ? QStringLiteral("rtl") : QStringLiteral("ltr"), size_pt(body_size),
             rtl ? QStringLiteral("right") : QStringLiteral("left"), blocks_html);
}

void AIPanel::_render_result() {
    // With no stored result the view may be showing a message, which a language or zoom change
    // must not wipe out.
    if (_analysis_text.isEmpty()) return;
    QScrollBar* bar = _result_view->verticalScrollBar();
    // Read before setHtml, which replaces the document and with it the scroll range.
    const int value = bar->value(), maximum = bar->maximum();
    const QString language = current_language();
    const bool rtl = language == QStringLiteral("Arabic") || language == QStringLiteral("Hebrew");
    _result_view->setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    _result_view->setHtml(_render_analysis_html(_analysis_text, language, zoom_level()));
    // Qt's rich text takes the direction from the blocks, not from the body's dir attribute.
    QTextCursor cursor(_result_view->document());
    cursor.select(QTextCursor::Document);
    QTextBlockFormat format;
    format.setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    format.setAlignment(rtl ? Qt::AlignRight : Qt::AlignLeft);
    // Merging changes only the direction and alignment of each block and keeps the margins that
    // came from the HTML.
    cursor.mergeBlockFormat(format);
    // Restores the relative position, since another zoom level changes the height: 300 of 600
    // becomes 450 when the new maximum is 900. A maximum of 0 means everything fitted, and the
    // test also avoids dividing by it.
    if (maximum > 0) bar->setValue(static_cast<int>(bar->maximum() * (static_cast<double>(value) / maximum)));
}

}  // namespace lumenfield
