#pragma once
// A side panel as the window's splitter holds it: a title strip with a close button over a
// scroll area. The panel's own height never becomes the window's minimum (it scrolls instead),
// and the frame is shown and hidden with the panel, so code that shows or hides a panel by
// itself keeps working.
#include <QString>
#include <QWidget>

class QLabel;
class QScrollArea;
class QToolButton;

namespace lumenfield {

class SidePanelFrame : public QWidget {
    Q_OBJECT
public:
    SidePanelFrame(QWidget* panel, const QString& title, const QString& object_name, QWidget* parent = nullptr);

    QWidget* panel() const { return _panel; }
    QToolButton* close_button() const { return _close; }
    QScrollArea* scroll_area() const { return _scroll; }

signals:
    // The panel was shown or hidden (by anyone); `by_user` when its close button did it.
    void visibility_changed(bool visible, bool by_user);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* _panel;
    QScrollArea* _scroll = nullptr;
    QLabel* _title = nullptr;
    QToolButton* _close = nullptr;
    bool _closing = false;
};

}  // namespace lumenfield
