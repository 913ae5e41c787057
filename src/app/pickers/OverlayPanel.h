#pragma once
// What the area and window pickers share: one full-screen overlay per monitor, the dark two-line
// hint label, the outline colour, and the rule that only one pick shows overlays at a time.
//
// An overlay is an override-redirect window (the window manager neither frames, moves nor
// focuses it) with a translucent background; it covers its monitor exactly and is stacked above
// the normal windows when shown. Without a compositor the translucency is lost, so the panel then
// shows a picture of the screen taken just before it appeared, and draws over that.
//
// Threads: main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QColor>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include "app/pickers/PickerGeometry.h"
#include "platform/CaptureTypes.h"

class QPainter;
class QScreen;
class QTimer;
class QWindow;

namespace corvandel {

// The window picker's outline.
QColor corvandelOrange();

// Draws the hint label centred on `centre`, in the painter's point coordinates.
void drawLabel(QPainter& painter, const QString& title, const QString& detail, PointXY centre);

// One monitor as the pickers see it: the toolkit's screen and the X server's pixels.
struct OverlayScreen {
    QPointer<QScreen> screen;
    std::string name;      // the RandR monitor's name, as Display::name has it
    PixelRect pixelFrame;  // root-window pixels
    double scale = 1;      // pixels per point

    // The monitor in global points.
    PointRect frame() const;
};

// The toolkit's screens in its own order, each with its X11 pixels and the display scale.
std::vector<OverlayScreen> overlayScreens();
// The global point under the pointer (root pixels / scale); nothing without an X server.
std::optional<PointXY> pointerLocation(double scale);
// Whether a compositor owns _NET_WM_CM_S0, so translucent windows show what lies beneath.
bool compositorRunning();

class OverlayPanel : public QWidget {
public:
    // A panel exactly covering `screen` that shows `view` (it takes it). Not shown yet.
    OverlayPanel(const OverlayScreen& screen, QWidget* view, QPixmap backdrop = {});
    ~OverlayPanel() override;

    const OverlayScreen& overlayScreen() const { return screen_; }
    // Shows the panel above every other window.
    void present();
    // Takes the keyboard for the program until the panel goes (the X grab is retried while
    // another client, such as the hot key's own grab, still holds it).
    void takeKeyboard();

    // Widget-local toolkit units into the view's points, and back.
    double pointsPerUnit() const;
    PointXY toPoints(QPointF local) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    OverlayScreen screen_;
    QWidget* view_;
    QPixmap backdrop_;
    QTimer* grabRetry_ = nullptr;
    int grabAttempts_ = 0;
};

// A window of the program whose QWindow carries this property set to true (the toolbar, its menus
// and the display picker) stays above the overlays, so it can still be seen and used during a pick.
// Tooltips need no mark: the only ones a pick can show are the toolbar's.
inline constexpr const char* aboveOverlaysProperty = "corvandelAboveOverlays";
void keepAboveOverlays(QWindow* window);
// Makes the widget's native window first, which carries the mark.
void keepAboveOverlays(QWidget* window);
// Stacks the shown `panels` just below the program's windows that stay above them.
void stackBelowMarkedWindows(const std::vector<OverlayPanel*>& panels);
// Hides a pick's panels and lets them go after this turn of the event loop: the pick may end
// inside one of their own handlers.
void dismissPanels(std::vector<std::unique_ptr<OverlayPanel>>& panels);
std::vector<OverlayPanel*> panelPointers(const std::vector<std::unique_ptr<OverlayPanel>>& panels);

// Key presses anywhere in the program while a pick runs; `handler` answers whether it consumed
// the key. Removed with the object.
class KeyMonitor : public QObject {
public:
    explicit KeyMonitor(std::function<bool(int key)> handler);
    ~KeyMonitor() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<bool(int)> handler_;
};

// Only one pick shows overlays at a time: a picker that starts takes the screen, and a pick of
// another picker still running is cancelled first (its completion gets nothing).
class PickerClaim {
public:
    static void take(const void* picker, std::function<void()> cancel);
    static void give(const void* picker);
};

}  // namespace corvandel
