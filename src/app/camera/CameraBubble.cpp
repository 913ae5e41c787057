#include "app/camera/CameraBubble.h"

#include <algorithm>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include "app/camera/CameraPictures.h"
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

    // The finished round picture (CameraPictures), at this window's device pixels.
    void setPicture(QImage picture)
    {
        picture_ = std::move(picture);
        update();
    }
    void clearPicture()
    {
        picture_ = QImage();
        update();
    }
    // The side a picture needs for this window, in device pixels.
    int pictureSide() const { return int(std::lround(width() * devicePixelRatioF())); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        if (!picture_.isNull()) {
            // Drawn round with its border already: a copy, nothing more on this thread.
            painter.drawImage(QRectF(rect()), picture_);
            return;
        }
        painter.fillRect(rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(unitsPerPoint_, unitsPerPoint_);
        const QRectF circle(0, 0, CameraBubble::size, CameraBubble::size);
        // Until the first picture: a dark disc with the camera symbol, in the same border.
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgbF(0.10f, 0.10f, 0.11f, 0.92f));
        painter.drawEllipse(circle);
        painter.setFont(symbolFont(44));
        painter.setPen(QColor::fromRgbF(1, 1, 1, 0.62f));
        painter.drawText(circle, Qt::AlignCenter, QString(QChar(0xe04b)));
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
    QImage picture_;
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
    , pictures_(std::make_unique<CameraPictures>(
          [this](int stream, const QImage& picture) { pictureArrived(stream, picture); }))
{ }

CameraBubble::~CameraBubble()
{
    // No frame may reach the pictures once they are gone.
    current_.reset();
    pending_.reset();
    pictures_.reset();
}

void CameraBubble::setVisible(bool visible, std::optional<std::string> deviceId)
{
    if (visible)
        show(deviceId);
    else
        hide();
}

std::optional<CameraBubble::Running> CameraBubble::openCamera(const std::string& cameraId)
{
    const int number = nextNumber_++;
    QPointer<CameraBubble> self(this);
    CameraPictures* pictures = pictures_.get();
    auto stream = source_->open(
        cameraId, [pictures, number](const QVideoFrame& frame) { pictures->submit(number, frame); },
        [self, number](const std::string& description) {
            // Never inside the source's own signal, and never inside open().
            if (self)
                QMetaObject::invokeMethod(
                    self.data(), [self, number, description] { self->streamFailed(number, description); },
                    Qt::QueuedConnection);
        });
    if (!stream)
        return std::nullopt;
    return Running{number, cameraId, std::move(stream)};
}

void CameraBubble::show(const std::optional<std::string>& deviceId)
{
    const std::optional<std::string> cameraId = source_->resolve(deviceId);
    if (!cameraId) {
        if (current_)
            return;  // nothing to switch to: the picture shown stays
        hide();
        emit failed(QStringLiteral("No camera found."));
        return;
    }
    if (current_ && current_->cameraId == *cameraId) {
        pending_.reset();
        showPanel();
        return;
    }
    if (pending_ && pending_->cameraId == *cameraId)
        return;
    if (current_) {
        // The camera shown stays until the new one's first picture; one chosen before goes.
        pending_.reset();
        pending_ = openCamera(*cameraId);
        if (!pending_)
            emit noticed(QStringLiteral("Could not switch cameras: the camera could not be opened"));
        return;
    }
    current_ = openCamera(*cameraId);
    if (!current_) {
        hide();
        emit failed(QStringLiteral("Camera stopped: the camera could not be opened"));
        return;
    }
    showPanel();
}

void CameraBubble::showPanel()
{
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
    if (!panel_->isVisible())
        panel_->clearPicture();
    pictures_->setSide(panel_->pictureSide());
    panel_->show();
    panel_->raise();
}

void CameraBubble::hide()
{
    pending_.reset();
    current_.reset();
    if (panel_)
        panel_->hide();
}

void CameraBubble::pictureArrived(int stream, const QImage& picture)
{
    if (pending_ && pending_->number == stream) {
        // The chosen camera runs: the previous one goes.
        current_.reset();
        current_ = std::move(pending_);
        pending_.reset();
    }
    if (!current_ || current_->number != stream || !panel_ || !panel_->isVisible())
        return;
    panel_->setPicture(picture);
}

void CameraBubble::streamFailed(int stream, const std::string& description)
{
    const QString why = QString::fromStdString(description);
    if (pending_ && pending_->number == stream) {
        pending_.reset();
        emit noticed(QStringLiteral("Could not switch cameras: ") + why);
        return;
    }
    if (!current_ || current_->number != stream)
        return;
    current_.reset();
    if (pending_) {
        // The chosen camera is still starting: the bubble waits for it.
        current_ = std::move(pending_);
        pending_.reset();
        if (panel_)
            panel_->clearPicture();
        emit noticed(QStringLiteral("Camera stopped: ") + why);
        return;
    }
    if (panel_)
        panel_->hide();
    emit failed(QStringLiteral("Camera stopped: ") + why);
}

std::optional<std::string> CameraBubble::shownCamera() const
{
    if (!current_)
        return std::nullopt;
    return current_->cameraId;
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
