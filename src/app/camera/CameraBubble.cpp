#include "app/camera/CameraBubble.h"

#include <algorithm>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include "app/pickers/OverlayPanel.h"
#include "app/pickers/PickerFonts.h"
#include "app/pickers/PickerGeometry.h"
#include "platform/x11/XcbSupport.h"

namespace corvandel {

// The bubble's window: frameless, above the others, never focused, round.
class BubbleWindow : public QWidget {
public:
    explicit BubbleWindow(double unitsPerPoint)
        : QWidget(nullptr,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                  Qt::NoDropShadowWindowHint)
        , unitsPerPoint_(unitsPerPoint)
    {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setWindowTitle(QStringLiteral("Corvandel camera"));
        setCursor(Qt::OpenHandCursor);
        const int side = int(std::lround(CameraBubble::size * unitsPerPoint_));
        setFixedSize(side, side);
        // The shell's list of windows to leave out of a take knows the bubble by this mark.
        createWinId();
        if (windowHandle())
            windowHandle()->setProperty("corvandelCameraBubble", true);
        onEveryDesktop();
        // Without a compositor the corners would show black: cut the window itself round.
        if (!compositorRunning())
            setMask(QRegion(rect(), QRegion::Ellipse));
    }

    void setFrame(QImage frame)
    {
        frame_ = std::move(frame);
        update();
    }
    void clearFrame() { frame_ = QImage(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.scale(unitsPerPoint_, unitsPerPoint_);
        const QRectF circle(0, 0, CameraBubble::size, CameraBubble::size);
        QPainterPath clip;
        clip.addEllipse(circle);
        painter.setClipPath(clip);
        if (frame_.isNull()) {
            // Until the first picture: a dark disc with the camera symbol.
            painter.fillRect(circle, QColor::fromRgbF(0.10f, 0.10f, 0.11f, 0.92f));
            painter.setFont(symbolFont(44));
            painter.setPen(QColor::fromRgbF(1, 1, 1, 0.62f));
            painter.drawText(circle, Qt::AlignCenter, QString(QChar(0xe04b)));
        } else {
            // Aspect fill: the picture covers the circle and is cropped, then mirrored.
            const QSizeF source = frame_.size();
            const double cover = std::max(circle.width() / source.width(), circle.height() / source.height());
            const QSizeF drawn = source * cover;
            painter.save();
            painter.translate(circle.width(), 0);
            painter.scale(-1, 1);
            painter.drawImage(
                QRectF(QPointF((circle.width() - drawn.width()) / 2, (circle.height() - drawn.height()) / 2), drawn),
                frame_);
            painter.restore();
        }
        painter.setClipping(false);
        // The border lies inside the circle's edge.
        painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.9f), 3));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(circle.adjusted(1.5, 1.5, -1.5, -1.5));
    }

    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        grabOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
        setCursor(Qt::ClosedHandCursor);
    }

    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (grabOffset_)
            move(event->globalPosition().toPoint() - *grabOffset_);
    }

    void mouseReleaseEvent(QMouseEvent*) override
    {
        grabOffset_.reset();
        setCursor(Qt::OpenHandCursor);
    }

private:
    // Read by the window manager as it maps the window: on every desktop, sticky, and kept out of
    // task bars and pagers. The toolkit adds its own states to these when it maps the window.
    void onEveryDesktop()
    {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11 || !x11->connection())
            return;
        xcb_connection_t* connection = x11->connection();
        const xcb_window_t window = xcb_window_t(winId());
        const std::uint32_t everyDesktop = 0xFFFFFFFF;
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, internAtom(connection, "_NET_WM_DESKTOP"),
            XCB_ATOM_CARDINAL, 32, 1, &everyDesktop);
        const xcb_atom_t states[] = {internAtom(connection, "_NET_WM_STATE_STICKY"),
            internAtom(connection, "_NET_WM_STATE_SKIP_TASKBAR"), internAtom(connection, "_NET_WM_STATE_SKIP_PAGER")};
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, internAtom(connection, "_NET_WM_STATE"),
            XCB_ATOM_ATOM, 32, 3, states);
        xcb_flush(connection);
    }

    double unitsPerPoint_;
    QImage frame_;
    std::optional<QPoint> grabOffset_;
};

namespace {

// Toolkit units per point on the main screen (Qt's own scaling against the display scale).
double unitsPerPoint(const OverlayScreen& screen)
{
    const double ratio = screen.screen ? screen.screen->devicePixelRatio() : 1;
    return screen.scale / ratio;
}

}  // namespace

CameraBubble::CameraBubble(std::unique_ptr<CameraFrameSource> source, QObject* parent)
    : QObject(parent)
    , source_(std::move(source))
{ }

CameraBubble::~CameraBubble()
{
    running_ = false;
    source_->stop();
}

void CameraBubble::setVisible(bool visible, std::optional<std::string> deviceId)
{
    if (visible)
        show(deviceId);
    else
        hide();
}

void CameraBubble::show(const std::optional<std::string>& deviceId)
{
    const bool started = source_->start(
        deviceId,
        [this](const QImage& frame) {
            if (running_ && panel_)
                panel_->setFrame(frame);
        },
        [this](const std::string& description) { cameraFailed(description); });
    if (!started) {
        hide();
        emit failed(QStringLiteral("No camera found."));
        return;
    }
    running_ = true;
    if (!panel_) {
        // The first time: 40 pt in from the bottom-right corner of the main screen's free area.
        const std::vector<OverlayScreen> screens = overlayScreens();
        QScreen* primary = QGuiApplication::primaryScreen();
        OverlayScreen main;
        for (const OverlayScreen& screen : screens)
            if (screen.screen == primary)
                main = screen;
        const double units = unitsPerPoint(main);
        panel_ = std::make_unique<BubbleWindow>(units);
        if (primary) {
            const QRect free = primary->availableGeometry();
            const PointXY origin = bubbleOrigin(
                {free.x() / units, free.y() / units, (free.width()) / units, (free.height()) / units}, size);
            panel_->move(int(std::lround(origin.x * units)), int(std::lround(origin.y * units)));
        }
    }
    panel_->clearFrame();
    panel_->show();
    panel_->raise();
}

void CameraBubble::hide()
{
    running_ = false;
    source_->stop();
    if (panel_)
        panel_->hide();
}

void CameraBubble::cameraFailed(const std::string& description)
{
    if (!running_)
        return;
    running_ = false;
    if (panel_)
        panel_->hide();
    // The source may be inside its own signal: stop it once that has returned.
    QTimer::singleShot(0, this, [this] {
        if (!running_)
            source_->stop();
    });
    emit failed(QStringLiteral("Camera stopped: ") + QString::fromStdString(description));
}

bool CameraBubble::isShown() const
{
    return panel_ && panel_->isVisible();
}

std::optional<std::uint32_t> CameraBubble::visibleWindowId() const
{
    if (!isShown())
        return std::nullopt;
    return std::uint32_t(panel_->winId());
}

QWidget* CameraBubble::panel() const
{
    return panel_.get();
}

std::vector<std::uint32_t> windowsToLeaveOut(std::vector<std::uint32_t> ownWindowIds, const CameraBubble& bubble)
{
    if (const auto id = bubble.visibleWindowId())
        ownWindowIds.erase(std::remove(ownWindowIds.begin(), ownWindowIds.end(), *id), ownWindowIds.end());
    return ownWindowIds;
}

}  // namespace corvandel
