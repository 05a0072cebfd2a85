#pragma once
// The AI analysis side panel: response language, the analyse button, progress while the request
// runs on an AnalysisWorker, and the result as formatted text that can be enlarged, copied or
// saved. Where the image comes from is the frame provider's business (the window registers one).
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/ndarray.h"
#include "ui/ai_frame.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTextBrowser;
class QTimer;

namespace lumenfield {

class AnalysisWorker;
class WorkerShutdown;

class AIPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int PROGRESS_TICK_MS = 120;
    static constexpr int PROGRESS_HIDE_MS = 800;
    static constexpr int FEEDBACK_HIDE_MS = 1800;
    static constexpr int ZOOM_LEVELS[] = {100, 150, 200, 250, 300};

    // The response languages, in the order the chooser lists them.
    static const QStringList& languages();

    // Workers are registered with `workers`, which the window's close sequence stops.
    explicit AIPanel(WorkerShutdown& workers, QWidget* parent = nullptr);
    ~AIPanel() override;

    void set_frame_provider(AIFrameProvider provider) { _frame_provider = std::move(provider); }
    // Selects a language by its display name; false (and no change) for an unknown name.
    bool set_language(const QString& name);
    QString current_language() const;
    // One analysis with `provider` instead of the registered one (a selected region).
    void analyze_with_provider(const AIFrameProvider& provider);
    bool is_analyzing() const;
    // Forgets the shown result (another image was opened): a description of the last file must
    // not sit beside the next one. An analysis still running is let go.
    void clear_result();

    // The last successful result, trimmed ("" when there is none).
    QString analysis_text() const { return _analysis_text; }
    int zoom_level() const { return ZOOM_LEVELS[_zoom_index]; }
    double progress_value() const { return _progress_value; }

    // The result as a rich-text document: blocks split at blank lines, headings found from their
    // first line, everything escaped, laid out right to left for Arabic and Hebrew.
    static QString _render_analysis_html(const QString& text, const QString& language, int zoom_level);
    // What the user is shown for a failure the worker reported.
    static QString _user_error_message(const QString& message, int status);

    // For tests: the save dialog's stand-in (proposed path -> chosen path, "" when cancelled).
    void set_save_path_chooser(std::function<QString(const QString& proposed)> chooser) {
        _save_path_chooser = std::move(chooser);
    }

    QPushButton* analyze_button() const { return _analyze_button; }
    QPushButton* copy_button() const { return _copy_button; }
    QPushButton* share_button() const { return _share_button; }
    QPushButton* zoom_out_button() const { return _zoom_out_button; }
    QPushButton* zoom_value_button() const { return _zoom_value_button; }
    QPushButton* zoom_in_button() const { return _zoom_in_button; }
    QTextBrowser* result_view() const { return _result_view; }
    QProgressBar* progress_bar() const { return _progress_bar; }
    QLabel* status_label() const { return _status_label; }
    QComboBox* language_combo() const { return _language_combo; }

signals:
    // A run ended (after the result or the error is shown).
    void analysis_finished(bool success);

private:
    void _analyze_current_view();
    void _start(const AIFrameProvider& provider);
    void _on_finished(const QString& text);
    void _on_failed(const QString& message, int status);
    void _drop_worker();
    void _restore_analyze_button();
    void _start_progress();
    void _tick_progress();
    void _finish_progress(bool success);
    void _hide_progress();
    void _show_feedback(const QString& text);
    void _refresh_action_buttons();
    void _apply_zoom(int index);
    void _render_result();
    void _show_plain(const QString& text);
    void _copy_analysis();
    void _share_analysis();

    WorkerShutdown& _workers;
    AIFrameProvider _frame_provider;
    QPointer<AnalysisWorker> _worker;
    QTimer* _progress_timer = nullptr;
    double _progress_value = 0.0;
    QString _analysis_text;
    int _zoom_index = 0;
    int _hide_generation = 0;  // a later progress or feedback cancels an earlier pending hide
    std::function<QString(const QString&)> _save_path_chooser;

    QComboBox* _language_combo = nullptr;
    QPushButton* _analyze_button = nullptr;
    QProgressBar* _progress_bar = nullptr;
    QLabel* _status_label = nullptr;
    QPushButton* _copy_button = nullptr;
    QPushButton* _share_button = nullptr;
    QPushButton* _zoom_out_button = nullptr;
    QPushButton* _zoom_value_button = nullptr;
    QPushButton* _zoom_in_button = nullptr;
    QTextBrowser* _result_view = nullptr;
};

}  // namespace lumenfield
