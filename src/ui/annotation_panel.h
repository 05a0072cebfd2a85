#pragma once
// Numbered point notes of the current plane: the context line, "Add note" with its count badge,
// the list, and the detail editor with Save and Delete. Created hidden; the window's annotation
// feature fills it and listens to its signals.
#include <QString>
#include <QWidget>
#include <map>
#include <string>
#include <vector>

#include "core/metadata.h"

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace lumenfield {

class AnnotationPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int DEFAULT_NOTE_LIMIT = 50;
    static constexpr const char* DEFAULT_HINT =
        "Click Add note, then click the slide. Click a marker or list item to review it.";
    static constexpr const char* MODE_ON_HINT = "Annotation mode is on. Click the slide to place a new note.";

    explicit AnnotationPanel(QWidget* parent = nullptr, int note_limit = DEFAULT_NOTE_LIMIT);
    // max(1, limit), or 50 for zero.
    void set_note_limit(int limit);
    int note_limit() const { return _note_limit; }

    // "{name}\nT {t+1} | Z {z+1} | C {c+1}" ("Current slide" for an empty name).
    void set_context(const QString& display_name, int64_t t_index, int64_t z_index, int64_t c_index);
    void set_can_annotate(bool can_annotate, const QString& reason);
    // Checks the add button without emitting add_mode_toggled.
    void set_annotation_mode(bool enabled);
    void set_annotations(const Json& annotations, const QString& selected_id);
    void select_annotation(const QString& annotation_id);
    void clear();
    // A non-empty message replaces the hint line.
    void set_status(const QString& message);
    // The plane's notes could not be loaded: no count, no "no annotations", no export, no new
    // note; the message and a Retry button instead. set_annotations() and clear() end it.
    void set_list_unavailable(const QString& message);
    bool list_unavailable() const { return _unavailable; }

    bool at_limit() const;
    QString selected_id() const { return _selected_id; }
    QString limit_message() const;

    // The widgets, for the window's tests.
    QPushButton* add_button() const { return _add_button; }
    QPushButton* save_button() const { return _save_button; }
    QPushButton* delete_button() const { return _delete_button; }
    QListWidget* list() const { return _list; }
    QPlainTextEdit* note_edit() const { return _note_edit; }
    QLabel* hint_label() const { return _hint; }
    QLabel* count_badge() const { return _count_badge; }
    QLabel* context_label() const { return _context; }
    QLabel* detail_title() const { return _detail_title; }
    QLabel* detail_meta() const { return _detail_meta; }
    QLabel* empty_label() const { return _empty; }
    QLabel* failure_label() const { return _failure; }
    QPushButton* retry_button() const { return _retry_button; }
    QPushButton* export_button() const { return _export_button; }
    QLabel* save_reason_label() const { return _save_reason; }

signals:
    void annotation_selected(const QString& annotation_id);
    void edit_requested(const QString& annotation_id, const QString& note);
    void delete_requested(const QString& annotation_id);
    void add_mode_toggled(bool enabled);
    // "Export…": the plane's notes and saved selections as GeoJSON.
    void export_requested();
    // "Retry" after a list that could not be loaded.
    void retry_requested();

private:
    void _refresh_add_button();
    void _set_unavailable(bool unavailable);
    void _refresh_detail();
    void _refresh_save_button();
    void _on_current_row_changed(int row);
    void _on_note_edited();

    int _note_limit = DEFAULT_NOTE_LIMIT;
    bool _can_annotate = false;
    QString _reason;
    std::map<QString, Json> _annotations;  // by trimmed id
    std::vector<QString> _order;           // ids in list order
    QString _selected_id;
    bool _updating = false;
    bool _unavailable = false;

    QLabel* _context = nullptr;
    QPushButton* _add_button = nullptr;
    QLabel* _count_badge = nullptr;
    QLabel* _hint = nullptr;
    QListWidget* _list = nullptr;
    QLabel* _empty = nullptr;
    QLabel* _detail_title = nullptr;
    QLabel* _detail_meta = nullptr;
    QPlainTextEdit* _note_edit = nullptr;
    QPushButton* _save_button = nullptr;
    QPushButton* _delete_button = nullptr;
    QLabel* _save_reason = nullptr;
    QPushButton* _export_button = nullptr;
    QWidget* _failure_box = nullptr;
    QLabel* _failure = nullptr;
    QPushButton* _retry_button = nullptr;
};

// Cuts a plain-text editor to `limit` code points, keeping the cursor where it was (at most the
// limit), without firing its change signal again. Shared with the note dialog.
void cut_plain_text_to(QPlainTextEdit* editor, int limit);

}  // namespace lumenfield
