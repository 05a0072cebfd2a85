#pragma once
// Numbered point notes of the current plane. Created hidden; its list and editor arrive with
// annotations.
#include <QString>
#include <QWidget>

namespace lumenfield {

class AnnotationPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int DEFAULT_NOTE_LIMIT = 50;

    explicit AnnotationPanel(QWidget* parent = nullptr, int note_limit = DEFAULT_NOTE_LIMIT);
    // max(1, limit), or 50 for zero.
    void set_note_limit(int limit);
    int note_limit() const { return _note_limit; }

signals:
    void annotation_selected(const QString& annotation_id);
    void edit_requested(const QString& annotation_id, const QString& note);
    void delete_requested(const QString& annotation_id);
    void add_mode_toggled(bool enabled);

private:
    int _note_limit = DEFAULT_NOTE_LIMIT;
};

}  // namespace lumenfield
