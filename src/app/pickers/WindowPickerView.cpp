/*
 * Draws one monitor's share of the pick and passes its mouse events on. The view keeps no
 * highlight of its own: each paint reads the candidates and the current index from the picker.
 * Moves and left presses are converted to global points for hover, and a press then confirms
 * through finish.
 */
#include "app/pickers/WindowPickerView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/pickers/WindowPicker.h"

namespace corvandel {

WindowPickerView::WindowPickerView(WindowPicker* picker, OverlayScreen screen)
    : picker_(picker)
    , screen_(std::move(screen))
{
    setCursor(Qt::PointingHandCursor);
    // Without tracking, Qt reports moves only while a button is held.
    setMouseTracking(true);
    setAttribute(Qt::WA_TranslucentBackground);
    // Every view repaints, as the highlight may leave one monitor for another.
    connect(picker, &WindowPicker::changed, this, qOverload<>(&QWidget::update));
}

double WindowPickerView::pointsPerUnit() const
{
    // Device pixels per Qt unit over pixels per point: ratio 1 at scale 2 gives 0.5.
    return devicePixelRatioF() / screen_.scale;
}

PointXY WindowPickerView::toGlobal(QPointF local) const
{
    // At 0.5 points per unit, local x 300 on a monitor starting at 960 becomes 960 + 150 = 1110.
    const PointRect frame = screen_.frame();
    return {frame.x + local.x() * pointsPerUnit(), frame.y + local.y() * pointsPerUnit()};
}

void WindowPickerView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.scale(1 / pointsPerUnit(), 1 / pointsPerUnit());
    const PointRect frame = screen_.frame();
    const QRectF bounds(0, 0, frame.width, frame.height);

    std::optional<WindowCandidate> highlighted;
    if (picker_ && picker_->current() && *picker_->current() < picker_->candidates().size())
        highlighted = picker_->candidates()[*picker_->current()];
    std::optional<QRectF> hole;
    if (highlighted) {
        const PointRect local = translated(highlighted->frame, -frame.x, -frame.y);
        const QRectF rect(local.x, local.y, local.width, local.height);
        // The rectangle stays unclipped, so a window across two monitors gets its part of the hole
        // on both, with no false edge between them.
        if (rect.intersects(bounds))
            hole = rect;
    }

    // With odd-even filling, the area inside both shapes counts twice and stays clear.
    QPainterPath dimmed;
    dimmed.setFillRule(Qt::OddEvenFill);
    dimmed.addRect(bounds);
    if (hole)
        dimmed.addRoundedRect(*hole, 10, 10);
    painter.fillPath(dimmed, QColor::fromRgbF(0, 0, 0, 0.32f));
    if (!hole)
        return;

    // The line lies just inside the window's edge.
    painter.setPen(QPen(corvandelOrange(), 3));
    painter.setBrush(Qt::NoBrush);
    // The pen is centred on its path: moving in by 1.5, half its width of 3, keeps the whole
    // stroke within the window.
    painter.drawRoundedRect(hole->adjusted(1.5, 1.5, -1.5, -1.5), 10, 10);
    const PointRect local{hole->x(), hole->y(), hole->width(), hole->height()};
    drawLabel(painter, QString::fromStdString(highlighted->name),
        QStringLiteral("Click to record this window \u00b7 tab next \u00b7 esc cancel"), windowLabelCentre(local));
}

void WindowPickerView::mouseMoveEvent(QMouseEvent* event)
{
    if (picker_)
        picker_->hover(toGlobal(event->position()));
}

void WindowPickerView::mousePressEvent(QMouseEvent* event)
{
    // Only the primary button picks; the others neither pick nor move the highlight.
    if (!picker_ || event->button() != Qt::LeftButton)
        return;
    // hover sets the index before it returns, so the one read below belongs to the press point.
    picker_->hover(toGlobal(event->position()));
    // A click where no window lies picks nothing, even when Tab had highlighted one elsewhere.
    if (const auto index = picker_->current(); index && *index < picker_->candidates().size())
        picker_->finish(picker_->candidates()[*index].window);
}

}  // namespace corvandel
