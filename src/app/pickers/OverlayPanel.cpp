/*
 * Builds, shows, stacks and removes the overlays a pick draws on, and settles which pick holds the
 * screen. overlayScreens() pairs Qt's screens with X11 pixels and a scale, and a panel built from
 * such an entry hosts the caller's view. present() comes before takeKeyboard(), since the
 * immediate grab needs a visible window, and stackBelowMarkedWindows() works on panels already
 * shown. The X11 queries open a connection per call and turn a CaptureError into a fallback
 * result. PickerClaim keeps one record for the whole process.
 */
#include "app/pickers/OverlayPanel.h"

#include <algorithm>

#include <QApplication>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include "app/pickers/PickerFonts.h"
#include "platform/x11/Displays.h"
#include "platform/x11/WindowList.h"
#include "platform/x11/XcbSupport.h"

namespace corvandel {
namespace {

// The hot key that started the pick holds its own grab until the keys are let go.
constexpr int keyboardGrabIntervalMs = 30;
// A hundred tries at 30 ms give the other grab about three seconds to end; after that the retrying
// stops without a report.
constexpr int keyboardGrabAttempts = 100;

// A null picker means that nobody holds the screen. The pointer is an identity to compare and is
// not dereferenced.
struct Claim {
    const void* picker = nullptr;
    std::function<void()> cancel;
};

Claim& currentClaim()
{
    static Claim claim;
    return claim;
}

}  // namespace

QColor corvandelOrange()
{
    static const QColor orange = QColor::fromRgbF(1.0f, 0.416f, 0.239f, 1.0f);
    return orange;
}

void drawLabel(QPainter& painter, const QString& title, const QString& detail, PointXY centre)
{
    // The fonts that measure the two lines also draw them, so the box fits the wider line plus 14
    // pt on either side.
    const QFont titleFont = interFont(13, QFont::DemiBold);
    const QFont detailFont = interFont(11, QFont::Normal);
    const QFontMetricsF titleMetrics(titleFont);
    const QFontMetricsF detailMetrics(detailFont);
    const PointRect box =
        labelBox(centre, titleMetrics.horizontalAdvance(title), detailMetrics.horizontalAdvance(detail));

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(0.12f, 0.12f, 0.12f, 0.92f));
    painter.drawRoundedRect(QRectF(box.x, box.y, box.width, box.height), 11, 11);
    // The title's line ends 26 pt above the box's bottom edge, the detail's 9 pt above it.
    painter.setFont(titleFont);
    painter.setPen(Qt::white);
    // drawText() takes a baseline, so the descent is subtracted to put the bottom of the letters,
    // rather than the baseline, at the intended height.
    painter.drawText(QPointF(box.x + 14, maxY(box) - 26 - titleMetrics.descent()), title);
    painter.setFont(detailFont);
    painter.setPen(QColor::fromRgbF(1, 1, 1, 0.65f));
    painter.drawText(QPointF(box.x + 14, maxY(box) - 9 - detailMetrics.descent()), detail);
    painter.restore();
}

PointRect OverlayScreen::frame() const
{
    return {pixelFrame.x / scale, pixelFrame.y / scale, pixelFrame.width / scale, pixelFrame.height / scale};
}

std::vector<OverlayScreen> overlayScreens()
{
    // If the X11 side throws, the list may be empty and the scale stays 1. The loop below then
    // still returns an entry for each Qt screen, built from Qt's own numbers.
    std::vector<Display> displays;
    double scale = 1;
    try {
        XcbConnection connection = connectToDisplay();
        displays = listDisplays(connection.get());
        scale = displayScale(connection.get());
    } catch (const CaptureError&) { }
    std::vector<OverlayScreen> screens;
    for (QScreen* screen : QGuiApplication::screens()) {
        OverlayScreen overlay;
        overlay.screen = screen;
        overlay.name = screen->name().toStdString();
        overlay.scale = scale;
        // Qt keeps a screen's origin in device pixels and scales only its size.
        const QRect logical = screen->geometry();
        const double ratio = screen->devicePixelRatio();
        // A screen 1280 units wide at ratio 1.5 becomes 1920 pixels. Rounding keeps floating-point
        // noise from costing a pixel when the product is cut to int.
        overlay.pixelFrame = {logical.x(), logical.y(), int(std::lround(logical.width() * ratio)),
            int(std::lround(logical.height() * ratio))};
        // Either key is enough: the origin finds the display where Qt and X11 name it differently.
        // The X11 frame then replaces the computed one, and the first match wins.
        for (const Display& display : displays) {
            if (display.name == overlay.name ||
                (display.frame.x == overlay.pixelFrame.x && display.frame.y == overlay.pixelFrame.y)) {
                overlay.pixelFrame = display.frame;
                overlay.name = display.name;
                break;
            }
        }
        screens.push_back(overlay);
    }
    return screens;
}

std::optional<PointXY> pointerLocation(double scale)
{
    try {
        XcbConnection connection = connectToDisplay();
        xcb_screen_t* screen = defaultScreen(connection.get());
        if (!screen)
            return std::nullopt;
        auto reply = xcbReply(
            xcb_query_pointer_reply(connection.get(), xcb_query_pointer(connection.get(), screen->root), nullptr));
        if (!reply)
            return std::nullopt;
        // Root pixel 3000 at scale 1.5 is point 2000, in the same global points as
        // OverlayScreen::frame(). The scale must not be zero.
        return PointXY{reply->root_x / scale, reply->root_y / scale};
    } catch (const CaptureError&) {
        return std::nullopt;
    }
}

bool compositorRunning()
{
    try {
        XcbConnection connection = connectToDisplay();
        const xcb_atom_t selection = internAtom(connection.get(), "_NET_WM_CM_S0");
        if (selection == 0)
            return false;
        auto reply = xcbReply(xcb_get_selection_owner_reply(
            connection.get(), xcb_get_selection_owner(connection.get(), selection), nullptr));
        // The server also answers when nobody owns the selection, so the owner has to be checked
        // as well as the reply.
        return reply && reply->owner != XCB_WINDOW_NONE;
    } catch (const CaptureError&) {
        return false;
    }
}

OverlayPanel::OverlayPanel(const OverlayScreen& screen, QWidget* view, QPixmap backdrop)
    : QWidget(nullptr,
          Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint | Qt::WindowStaysOnTopHint |
              Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint)
    , screen_(screen)
    , view_(view)
    , backdrop_(std::move(backdrop))
{
    // Must be set before createWinId() below, because the window gets its alpha channel when it is
    // created.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QStringLiteral("Corvandel overlay"));
    setFocusPolicy(Qt::NoFocus);
    // As its parent, the panel now deletes the view along with itself, so the caller must not
    // delete it.
    view_->setParent(this);
    view_->setFocusPolicy(Qt::NoFocus);
    view_->setMouseTracking(true);
    setMouseTracking(true);
    // Forces the native window into being, so that windowHandle() exists for choosing the screen
    // here and for the keyboard grab later.
    createWinId();
    if (screen_.screen && windowHandle())
        windowHandle()->setScreen(screen_.screen);
    if (screen_.screen)
        setGeometry(screen_.screen->geometry());
    view_->setGeometry(rect());
}

OverlayPanel::~OverlayPanel()
{
    if (windowHandle())
        windowHandle()->setKeyboardGrabEnabled(false);
}

void OverlayPanel::present()
{
    show();
    raise();
}

// Tries the grab at once and leaves the timer to repeat it if that fails. The timer is made on
// first need and reused, and every call starts the count of attempts afresh.
void OverlayPanel::takeKeyboard()
{
    grabAttempts_ = 0;
    if (!grabRetry_) {
        grabRetry_ = new QTimer(this);
        grabRetry_->setInterval(keyboardGrabIntervalMs);
        connect(grabRetry_, &QTimer::timeout, this, [this] {
            if ((windowHandle() && windowHandle()->setKeyboardGrabEnabled(true)) ||
                ++grabAttempts_ >= keyboardGrabAttempts)
                grabRetry_->stop();
        });
    }
    if (!(windowHandle() && isVisible() && windowHandle()->setKeyboardGrabEnabled(true)))
        grabRetry_->start();
}

double OverlayPanel::pointsPerUnit() const
{
    // Device pixels per unit divided by pixels per point. At ratio 1 and scale 2 this is 0.5, so a
    // local x of 400 units is 200 points.
    return devicePixelRatioF() / screen_.scale;
}

PointXY OverlayPanel::toPoints(QPointF local) const
{
    return {local.x() * pointsPerUnit(), local.y() * pointsPerUnit()};
}

void OverlayPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Source mode overwrites what is there, alpha included. With the default blending, filling
    // with transparent would change nothing and old content would remain.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    if (backdrop_.isNull())
        painter.fillRect(rect(), Qt::transparent);
    else
        painter.drawPixmap(rect(), backdrop_);
}

void OverlayPanel::resizeEvent(QResizeEvent*)
{
    view_->setGeometry(rect());
}

void OverlayPanel::hideEvent(QHideEvent*)
{
    // A retry still running would otherwise go on trying to grab the keyboard for a panel that is
    // no longer shown.
    if (grabRetry_)
        grabRetry_->stop();
    if (windowHandle())
        windowHandle()->setKeyboardGrabEnabled(false);
}

void dismissPanels(std::vector<std::unique_ptr<OverlayPanel>>& panels)
{
    for (auto& panel : panels) {
        // Hiding gives the keyboard back immediately through hideEvent(), while the deletion waits
        // for the event loop.
        panel->hide();
        // Ownership leaves the unique_ptr here; otherwise clear() would delete the panel at once,
        // possibly beneath its own handler.
        panel.release()->deleteLater();
    }
    panels.clear();
}

std::vector<OverlayPanel*> panelPointers(const std::vector<std::unique_ptr<OverlayPanel>>& panels)
{
    // These pointers do not own the panels and are good only as long as the panels live.
    std::vector<OverlayPanel*> result;
    for (const auto& panel : panels)
        result.push_back(panel.get());
    return result;
}

void keepAboveOverlays(QWindow* window)
{
    if (window)
        window->setProperty(aboveOverlaysProperty, true);
}

void keepAboveOverlays(QWidget* window)
{
    if (!window)
        return;
    // Called for its side effect: a widget without a native window has no windowHandle() to carry
    // the mark.
    window->winId();
    keepAboveOverlays(window->windowHandle());
}

void stackBelowMarkedWindows(const std::vector<OverlayPanel*>& panels)
{
    std::vector<std::uint32_t> marked;
    // handle() is tested first because winId() would create a native window for a QWindow that has
    // none yet.
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (window->handle() && window->isVisible() &&
            (window->property(aboveOverlaysProperty).toBool() || window->type() == Qt::ToolTip))
            marked.push_back(std::uint32_t(window->winId()));
    if (marked.empty() || panels.empty())
        return;
    // The panels are mapped and raised on the toolkit's own connection: that must reach the
    // server before this one's restacking.
    QGuiApplication::sync();
    try {
        XcbConnection connection = connectToDisplay();
        xcb_screen_t* screen = defaultScreen(connection.get());
        if (!screen)
            return;
        // The window manager's frame is what sits beside the overlays among the root's children.
        std::vector<std::uint32_t> frames;
        for (std::uint32_t window : marked)
            if (const auto frame = topLevelWindow(connection.get(), window))
                frames.push_back(*frame);
        // Below the lowest of them (the root lists its children bottom to top), so that every
        // marked window stays above: a tooltip mapped before the toolbar may lie below it.
        auto tree =
            xcbReply(xcb_query_tree_reply(connection.get(), xcb_query_tree(connection.get(), screen->root), nullptr));
        if (!tree)
            return;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        std::optional<std::uint32_t> lowest;
        for (int i = 0; i < count && !lowest; ++i)
            if (std::find(frames.begin(), frames.end(), children[i]) != frames.end())
                lowest = children[i];
        if (!lowest)
            return;
        // The overlays bypass the window manager, so the server restacks them as asked.
        for (OverlayPanel* panel : panels) {
            // The values must follow the order of the mask bits, sibling before stack mode. Each
            // panel goes directly beneath the same sibling, so later panels in the list end up
            // above earlier ones.
            const std::uint32_t values[] = {*lowest, XCB_STACK_MODE_BELOW};
            xcb_configure_window(connection.get(), std::uint32_t(panel->winId()),
                XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
        }
        // Waiting for any reply makes sure the server has handled the restacking before the
        // connection goes away. The reply itself is of no interest and is just freed.
        std::free(xcb_get_input_focus_reply(connection.get(), xcb_get_input_focus(connection.get()), nullptr));
    } catch (const CaptureError&) { }
}

KeyMonitor::KeyMonitor(std::function<bool(int)> handler)
    : handler_(std::move(handler))
{
    // Installed on the application object, the filter sees events for its other objects too, so
    // qApp must exist before a monitor is made and outlive it.
    qApp->installEventFilter(this);
}

KeyMonitor::~KeyMonitor()
{
    qApp->removeEventFilter(this);
}

bool KeyMonitor::eventFilter(QObject* watched, QEvent* event)
{
    // Every key press reaches the application filter once per receiver it is offered to; only
    // windows see it first.
    if (event->type() == QEvent::KeyPress && watched->isWindowType())
        return handler_(static_cast<QKeyEvent*>(event)->key());
    return QObject::eventFilter(watched, event);
}

// The new claim is stored before the old pick is cancelled. If that cancel calls give(), it finds
// a different picker in the record and leaves the new claim alone. A picker that takes the screen
// again merely replaces its own cancel function.
void PickerClaim::take(const void* picker, std::function<void()> cancel)
{
    Claim running = std::move(currentClaim());
    currentClaim() = {picker, std::move(cancel)};
    if (running.picker && running.picker != picker && running.cancel)
        running.cancel();
}

void PickerClaim::give(const void* picker)
{
    // A late call from a picker that has already been displaced changes nothing.
    if (currentClaim().picker == picker)
        currentClaim() = {};
}

}  // namespace corvandel
