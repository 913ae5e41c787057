/*
 * Draws a ring in two strokes, a faint full circle and an arc over it. The setters store a changed
 * value, ask for a repaint and then signal; an equal value does nothing, so a binding that repeats
 * itself costs no repaint.
 */
#include "app/ui/toolbar/CountdownRing.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace corvandel {

CountdownRing::CountdownRing(QQuickItem* parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void CountdownRing::setFraction(double fraction)
{
    if (fraction == fraction_)
        return;
    fraction_ = fraction;
    update();
    emit fractionChanged();
}

void CountdownRing::setColor(const QColor& color)
{
    if (color == color_)
        return;
    color_ = color;
    update();
    emit colorChanged();
}

void CountdownRing::paint(QPainter* painter)
{
    painter->setRenderHint(QPainter::Antialiasing);
    const QPointF centre = boundingRect().center();
    // The stroke reaches 18.5 + 1.5 = 20 points from the centre, just the edge of a 40-point
    // square.
    const QRectF circle(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);

    QColor track = color_;
    track.setAlphaF(0.25f * color_.alphaF());
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(track, lineWidth, Qt::SolidLine, Qt::FlatCap));
    painter->drawEllipse(circle);

    // Clamped only for drawing; the property keeps the value it was given.
    const double fraction = std::clamp(fraction_, 0.0, 1.0);
    if (fraction <= 0)
        return;
    QPen arc(color_, lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    arc.setMiterLimit(10);
    painter->setPen(arc);
    // Qt counts angles counter-clockwise from three o'clock.
    QPainterPath path;
    path.arcMoveTo(circle, 90);
    // The negative sweep runs clockwise: a fraction of 0.25 gives -90 degrees and ends at three
    // o'clock.
    path.arcTo(circle, 90, -360 * fraction);
    painter->drawPath(path);
}

}  // namespace corvandel
