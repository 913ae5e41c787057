#pragma once
// The toolbar's window. A press that no control takes (the glass, the grip, the gaps between
// controls) drags the window: its motion is measured in global coordinates and reported as the
// new top-left position. Main thread only.

#include <QPointF>
#include <QQuickView>

namespace corvandel {

class ToolbarPanel : public QQuickView {
    Q_OBJECT

public:
    ToolbarPanel();

    // A drag by the background is under way.
    bool dragging() const { return dragging_; }

signals:
    // The person dragged the panel to `position`; the panel has been moved there.
    void dragged(QPoint position);
    // The person let go of the panel after dragging it.
    void dropped();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool dragging_ = false;
    QPointF pressGlobal_;
    QPointF pressPosition_;
};

}  // namespace corvandel
