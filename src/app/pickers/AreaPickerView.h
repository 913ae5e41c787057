#pragma once
// One monitor's part of the area picker: the dimming, the selection with its handles and size
// tag, the hint, the mouse, and the control strip (ratio buttons, "Cancel", "Record area").
// Drawn in the monitor's own points, origin top left.
//
// Threads: main thread only.

#include <optional>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "app/pickers/OverlayPanel.h"
#include "app/pickers/PickerGeometry.h"

namespace corvandel {

class AreaPicker;

// The strip under the selection. Its items are laid out in points.
class AreaControls : public QWidget {
    Q_OBJECT
public:
    AreaControls(AreaPicker* picker, QWidget* parent);
    // The strip's size in points.
    QSizeF fittingSize() const;
    // Toolkit units per point of the monitor it is on.
    void setUnitsPerPoint(double units);
    // Where the item titled `title` ("16:9" … "Free", "Cancel", "Record area") is, in the strip's
    // own toolkit units.
    QRectF frameOf(const QString& title) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    struct Item {
        enum class Kind { aspect, separator, cancel, record };
        Kind kind;
        Aspect aspect = Aspect::free;
        QRectF frame;  // points, in the strip
    };
    void layOut();
    const Item* itemAt(QPointF points) const;

    QPointer<AreaPicker> picker_;
    std::vector<Item> items_;
    QSizeF size_;
    double unitsPerPoint_ = 1;
    const Item* pressed_ = nullptr;
};

class AreaPickerView : public QWidget {
    Q_OBJECT
public:
    AreaPickerView(AreaPicker* picker, OverlayScreen screen);

    // The selection in this view's points when it belongs to this monitor.
    std::optional<PointRect> localRect() const;
    void layoutControls();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    double pointsPerUnit() const;
    PointXY toPoints(QPointF local) const;
    PointRect bounds() const;

    QPointer<AreaPicker> picker_;
    OverlayScreen screen_;
    std::optional<AreaPress> press_;
    AreaControls* controls_;
};

}  // namespace corvandel
