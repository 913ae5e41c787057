#include "app/ui/ToolbarPanel.h"

#include <QMouseEvent>

#include "app/pickers/OverlayPanel.h"

namespace corvandel {

ToolbarPanel::ToolbarPanel()
{
    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    setTitle(QStringLiteral("Corvandel"));
    // The model finds the toolbar's display through this name.
    setObjectName(QStringLiteral("toolbarPanel"));
    // It sits at the status level: a pick's overlays lie below it, and it stays usable meanwhile.
    keepAboveOverlays(this);
}

void ToolbarPanel::mousePressEvent(QMouseEvent* event)
{
    dragging_ = false;
    event->setAccepted(false);
    QQuickView::mousePressEvent(event);
    if (event->isAccepted() || event->button() != Qt::LeftButton)
        return;
    // No control took the press: it is on the background, and moves the window.
    dragging_ = true;
    pressGlobal_ = event->globalPosition();
    pressPosition_ = position();
    event->accept();
}

void ToolbarPanel::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging_) {
        QQuickView::mouseMoveEvent(event);
        return;
    }
    // Global positions, because the window moves under the pointer while the events arrive.
    const QPoint target = (pressPosition_ + (event->globalPosition() - pressGlobal_)).toPoint();
    if (target != position()) {
        setPosition(target);
        emit dragged(target);
    }
    event->accept();
}

void ToolbarPanel::mouseReleaseEvent(QMouseEvent* event)
{
    if (dragging_) {
        dragging_ = false;
        event->accept();
        emit dropped();
        return;
    }
    QQuickView::mouseReleaseEvent(event);
}

}  // namespace corvandel
