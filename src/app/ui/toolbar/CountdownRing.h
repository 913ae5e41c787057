#pragma once
// The countdown bar's ring: a faint full circle (the track) and over it the arc of the seconds
// left, from twelve o'clock clockwise. Painted with QPainter so that it shows alike under every
// scene-graph backend: a Qt Quick Shape in a multisampled layer draws nothing under the software
// renderer, which the snapshot uses and a desktop without working OpenGL falls back to. Main
// thread only.

#include <QColor>
#include <QQuickPaintedItem>

namespace corvandel {

class CountdownRing : public QQuickPaintedItem {
    Q_OBJECT
    // The part of the circle the arc covers, 0…1 (clamped).
    Q_PROPERTY(double fraction READ fraction WRITE setFraction NOTIFY fractionChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    static constexpr double lineWidth = 3;
    // The stroke's centre line, inside the item's 40-point square.
    static constexpr double radius = 18.5;

    explicit CountdownRing(QQuickItem* parent = nullptr);

    double fraction() const { return fraction_; }
    void setFraction(double fraction);
    QColor color() const { return color_; }
    void setColor(const QColor& color);

    void paint(QPainter* painter) override;

signals:
    void fractionChanged();
    void colorChanged();

private:
    double fraction_ = 0;
    QColor color_;
};

}  // namespace corvandel
