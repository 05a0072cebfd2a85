/*
 * Wraps a panel in a title strip and a scroll area and keeps the frame's visibility in step with
 * the panel's. The panel is the side that leads: the close button hides only the panel, and the
 * event filter sees that and hides the frame. Any other code that shows or hides the panel takes
 * the same path, so visibility_changed has one source.
 */
#include "ui/side_panel_frame.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace lumenfield {

SidePanelFrame::SidePanelFrame(QWidget* panel, const QString& title, const QString& object_name, QWidget* parent)
    : QWidget(parent), _panel(panel) {
    setObjectName(object_name);
    setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* strip = new QWidget(this);
    strip->setObjectName(QStringLiteral("sidePanelStrip"));
    auto* strip_layout = new QHBoxLayout(strip);
    strip_layout->setContentsMargins(10, 2, 4, 2);
    strip_layout->setSpacing(4);
    _title = new QLabel(title, strip);
    _title->setObjectName(QStringLiteral("sidePanelStripTitle"));
    _close = new QToolButton(strip);
    _close->setObjectName(QStringLiteral("sidePanelCloseButton"));
    _close->setText(QStringLiteral("\u00D7"));
    _close->setToolTip(QStringLiteral("Close the %1 panel (View menu shows it again)").arg(title));
    _close->setAccessibleName(QStringLiteral("Close %1").arg(title));
    _close->setCursor(Qt::PointingHandCursor);
    _close->setAutoRaise(true);
    strip_layout->addWidget(_title, 1);
    strip_layout->addWidget(_close);
    layout->addWidget(strip);

    _scroll = new QScrollArea(this);
    _scroll->setObjectName(object_name + QStringLiteral("Scroll"));
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The panel keeps its width limits; its height is the scroll area's business.
    const bool was_hidden = panel->isHidden();
    // Changing a widget's parent hides it, which is why the state was read before this call and is
    // put back after it.
    _scroll->setWidget(panel);
    panel->setVisible(!was_hidden);
    const int bar = _scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // Room for the vertical bar is added so that it does not cover the panel: a minimum of 280
    // with a 14 pixel bar gives 294.
    if (panel->minimumWidth() > 0) setMinimumWidth(panel->minimumWidth() + bar);
    if (panel->maximumWidth() < QWIDGETSIZE_MAX) setMaximumWidth(panel->maximumWidth() + bar);
    layout->addWidget(_scroll, 1);
    setVisible(!was_hidden);

    // Installed after the set-up above, so restoring the panel's state emits nothing.
    panel->installEventFilter(this);
    connect(_close, &QToolButton::clicked, this, [this] {
        // hide() delivers its event before it returns, so the filter runs while this flag is set
        // and reports the change as the user's.
        _closing = true;
        _panel->hide();
        _closing = false;
    });
}

bool SidePanelFrame::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _panel && (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent)) {
        // Sent when the panel itself is shown or hidden, whether or not the frame is visible.
        const bool visible = event->type() == QEvent::ShowToParent;
        // isHidden() is the frame's own flag, whatever its ancestors do; when it equals the wanted
        // visibility, the two disagree and the frame must change.
        if (isHidden() == visible) setVisible(visible);
        emit visibility_changed(visible, _closing);
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace lumenfield
