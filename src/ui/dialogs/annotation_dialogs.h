#pragma once
// The note dialog of a new annotation (project choice, note, counters) and the question before a
// note is deleted. Both run modally with the dialog style sheet.
#include <QDialog>
#include <QString>
#include <QStringList>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace lumenfield {

class AnnotationNoteDialog : public QDialog {
    Q_OBJECT
public:
    // The combo's data of "Add new project...": a control character, which no normalised project
    // name can hold.
    static const QString NEW_PROJECT_MARKER;

    AnnotationNoteDialog(int64_t marker_number, const QStringList& project_names, const QString& default_project_name,
                         QWidget* parent = nullptr);
    void focus_note();
    // The normalised note and project (the listed spelling of a project typed in another case).
    QString note_text() const;
    QString project_name() const;
    bool new_project_mode() const;
    // A note that could not be saved comes back here: its text and project filled in, and why
    // it was not saved shown above the buttons.
    void restore_draft(const QString& note, const QString& project, const QString& error);
    // Why "Save note" is disabled (empty while it is enabled).
    QString save_blocked_reason() const;

    QComboBox* project_combo() const { return _combo; }
    QLineEdit* new_project_edit() const { return _new_project; }
    QPlainTextEdit* note_edit() const { return _note; }
    QPushButton* save_button() const { return _save; }
    QLabel* hint_label() const { return _hint; }
    QLabel* counter_label() const { return _counter; }
    QLabel* error_label() const { return _error; }
    QLabel* save_reason_label() const { return _save_reason; }

private:
    void _refresh();
    void _on_project_changed();

    QStringList _projects;
    QComboBox* _combo = nullptr;
    QLineEdit* _new_project = nullptr;
    QPlainTextEdit* _note = nullptr;
    QLabel* _hint = nullptr;
    QLabel* _counter = nullptr;
    QLabel* _error = nullptr;
    QLabel* _save_reason = nullptr;
    QPushButton* _save = nullptr;
};

class AnnotationDeleteDialog : public QDialog {
    Q_OBJECT
public:
    explicit AnnotationDeleteDialog(const QString& title, QWidget* parent = nullptr);
    QPushButton* delete_button() const { return _delete; }

private:
    QPushButton* _delete = nullptr;
};

}  // namespace lumenfield
