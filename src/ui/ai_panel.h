#pragma once
// AI description of the visible view. Created hidden; the analysis itself arrives with the AI
// client.
#include <QString>
#include <QStringList>
#include <QWidget>

class QComboBox;

namespace lumenfield {

class AIPanel : public QWidget {
    Q_OBJECT
public:
    // The response languages, in the order the chooser lists them.
    static const QStringList& languages();

    explicit AIPanel(QWidget* parent = nullptr);
    // Selects a language by its display name; false (and no change) for an unknown name.
    bool set_language(const QString& name);
    QString current_language() const;
    bool is_analyzing() const { return false; }

private:
    QComboBox* _language_combo = nullptr;
};

}  // namespace lumenfield
