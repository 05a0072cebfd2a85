#pragma once
// Shows what is known about the open image as plain text, with a measurement summary above it.
// Created hidden; the window shows it once an image is shown.
#include <QString>
#include <QWidget>

class QLabel;
class QPlainTextEdit;

namespace lumenfield {

class MetadataPanel : public QWidget {
    Q_OBJECT
public:
    explicit MetadataPanel(QWidget* parent = nullptr);
    // The text "No image loaded" and the summary without calibration or measurement.
    void clear();
    void clear_measurement();
    QString text() const;

private:
    QLabel* _summary = nullptr;
    QPlainTextEdit* _text = nullptr;
};

}  // namespace lumenfield
