#pragma once
// Region selection tools and saved selections: the three drawing tools, the size of the current
// selection, the "Saved on this slice" list with its sync line, and the actions on a selection.
// Created hidden; the window's selection feature fills it and listens to its signals.
#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

#include "core/metadata.h"

class QLabel;
class QListWidget;
class QPushButton;

namespace lumenfield {

class SelectionPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* NO_IMAGE_REASON = "Open a slide to select an area.";

    explicit SelectionPanel(QWidget* parent = nullptr);

    void set_capabilities(bool can_select, bool can_analyze, bool can_annotate, bool can_save = false,
                          const QString& unavailable_reason = QString());
    void set_saved_selections(const Json& selections, const QString& selected_id = QString());
    void set_selected_saved_selection(const QString& selection_id);
    void set_sync_status(const QString& text);
    void update_selection(const std::optional<Json>& region);
    // A shape that is not one of the three clears the active tool.
    void set_active_shape(const QString& shape);

    QString active_shape() const { return _active_shape; }
    QString selected_saved_id() const { return _selected_id; }

    // The widgets, for tests.
    QPushButton* shape_button(const QString& shape) const;
    QPushButton* save_button() const { return _save; }
    QPushButton* analyze_button() const { return _analyze; }
    QPushButton* annotate_button() const { return _annotate; }
    QPushButton* delete_button() const { return _delete; }
    QPushButton* clear_button() const { return _clear; }
    QListWidget* saved_list() const { return _saved_list; }
    QLabel* status_label() const { return _status; }
    QLabel* sync_label() const { return _sync; }

signals:
    void shape_requested(const QString& shape);
    void clear_requested();
    void analyze_requested();
    void annotate_requested();
    void save_requested();
    void saved_selection_requested(const QString& selection_id);
    void delete_saved_requested(const QString& selection_id);

private:
    void _refresh();
    void _on_tool_clicked(const QString& shape);
    void _on_saved_row_changed(int row);

    bool _can_select = false, _can_analyze = false, _can_annotate = false, _can_save = false;
    QString _reason = QString::fromLatin1(NO_IMAGE_REASON);
    std::optional<Json> _selection;
    QString _active_shape;
    Json _saved = Json::array();
    QString _selected_id;

    std::vector<std::pair<QString, QPushButton*>> _tools;
    QLabel* _status = nullptr;
    QListWidget* _saved_list = nullptr;
    QLabel* _sync = nullptr;
    QPushButton* _save = nullptr;
    QPushButton* _analyze = nullptr;
    QPushButton* _annotate = nullptr;
    QPushButton* _delete = nullptr;
    QPushButton* _clear = nullptr;
};

}  // namespace lumenfield
