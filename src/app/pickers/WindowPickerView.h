#pragma once
// One monitor's part of the window picker: the dimming with a rounded hole and an orange outline
// around the highlighted window, and its label. Drawn in the monitor's own points.
//
// Threads: main thread only.

#include <QPointer>
#include <QWidget>

#include "app/pickers/OverlayPanel.h"

namespace corvandel {

class WindowPicker;

class WindowPickerView : public QWidget {
    Q_OBJECT
public:
    WindowPickerView(WindowPicker* picker, OverlayScreen screen);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    double pointsPerUnit() const;
    PointXY toGlobal(QPointF local) const;

    QPointer<WindowPicker> picker_;
    OverlayScreen screen_;
};

}  // namespace corvandel
