#pragma once
// Region selection tools and saved selections. Created hidden; its tools arrive with the viewer's
// region selection.
#include <QString>
#include <QWidget>

namespace lumenfield {

class SelectionPanel : public QWidget {
    Q_OBJECT
public:
    explicit SelectionPanel(QWidget* parent = nullptr);

signals:
    void shape_requested(const QString& shape);
    void clear_requested();
    void analyze_requested();
    void annotate_requested();
    void save_requested();
    void saved_selection_requested(const QString& selection_id);
    void delete_saved_requested(const QString& selection_id);
};

}  // namespace lumenfield
