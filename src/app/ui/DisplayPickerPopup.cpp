/*
 * Runs a borderless popup window that QML fills with display tiles. open() empties the last
 * showing's pictures, loads and places the view, grabs the input and starts the thumbnails; as
 * each one arrives it is stored in the image provider and its version is published to QML. pick()
 * goes on to a take and dismissed() gives the choice up; both first pass through close(), which
 * stops the pictures and releases the grabs.
 */
#include "app/ui/DisplayPickerPopup.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QMutex>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QSurfaceFormat>
#include <QTimer>

#include "app/AppModel.h"
#include "app/pickers/OverlayPanel.h"
#include "app/ui/DisplayThumbnails.h"
#include "app/ui/Theme.h"
#include "app/ui/ToolbarRules.h"

namespace corvandel {

// The pictures, by "<display id>/<version>"; the view's engine reads them on its own terms.
class ThumbnailImages : public QQuickImageProvider {
public:
    ThumbnailImages()
        : QQuickImageProvider(QQuickImageProvider::Image)
    { }

    void put(quint32 id, QImage image)
    {
        QMutexLocker lock(&mutex_);
        images_[id] = std::move(image);
    }
    void clear()
    {
        QMutexLocker lock(&mutex_);
        images_.clear();
    }

    // The name "3/7" is read as display 3. The version is not looked at here: it only makes the
    // address differ, so that a cached older picture is not reused. An id without a picture gives
    // a null image.
    QImage requestImage(const QString& name, QSize* size, const QSize&) override
    {
        QMutexLocker lock(&mutex_);
        const QImage image = images_.value(name.section(QLatin1Char('/'), 0, 0).toUInt());
        if (size)
            *size = image.size();
        return image;
    }

private:
    QMutex mutex_;  // the engine may load images on its own thread
    QHash<quint32, QImage> images_;
};

DisplayPickerPopup::DisplayPickerPopup()
    : view_(std::make_unique<QQuickView>())
    , pictures_(std::make_unique<DisplayThumbnails>())
{
    view_->setFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    keepAboveOverlays(view_.get());
    // Rounded like the toolbar's glass where a compositor blends the corners away.
    QSurfaceFormat format = view_->format();
    format.setAlphaBufferSize(8);
    view_->setFormat(format);
    view_->setColor(compositorActive() ? QColor(Qt::transparent) : QColor::fromRgbF(0.13f, 0.13f, 0.14f));
    view_->setResizeMode(QQuickView::SizeViewToRootObject);
    images_ = new ThumbnailImages();
    view_->engine()->addImageProvider(QStringLiteral("thumbnails"), images_);
    view_->installEventFilter(this);
}

// Members go in reverse order: pictures_ stops its worker while view_, whose engine owns images_,
// still stands.
DisplayPickerPopup::~DisplayPickerPopup() = default;

bool DisplayPickerPopup::isOpen() const
{
    return view_->isVisible();
}

void DisplayPickerPopup::open(AppModel* model, QQuickItem* anchor)
{
    model_ = model;
    displays_ = model->displays();
    versions_.clear();
    images_->clear();
    emit thumbnailsChanged();
    const int generation = ++generation_;

    if (!view_->rootObject()) {
        // setSource() creates the root object, so its initial properties must be set before; later
        // openings keep that object.
        view_->setInitialProperties(
            {{"app", QVariant::fromValue<QObject*>(model)}, {"picker", QVariant::fromValue<QObject*>(this)}});
        view_->setSource(QUrl(QStringLiteral("qrc:/corvandel/ui/toolbar/DisplayPicker.qml")));
        for (const QQmlError& error : view_->errors())
            qWarning("display picker: %s", qPrintable(error.toString()));
    }
    place(anchor);
    view_->show();
    view_->raise();
    // A click anywhere else must reach us to close the picker, as a popover does.
    view_->setMouseGrabEnabled(true);
    view_->setKeyboardGrabEnabled(true);
    pictures_->start(displays_, [this, generation](std::uint32_t id, const QImage& tile) {
        // Stored before it is announced, since the signal can make QML ask for the picture at
        // once.
        images_->put(id, tile);
        versions_[QString::number(id)] = QString::number(generation);
        emit thumbnailsChanged();
    });
}

void DisplayPickerPopup::place(QQuickItem* anchor)
{
    const QSize size = view_->rootObject() ? QSize(int(std::ceil(view_->rootObject()->implicitWidth())),
                                                 int(std::ceil(view_->rootObject()->implicitHeight())))
                                           : QSize(200, 140);
    view_->resize(size);
    if (!anchor)
        return;
    const QRectF button = QRectF(anchor->mapToGlobal(QPointF(0, 0)), QSizeF(anchor->width(), anchor->height()));
    QScreen* screen = QGuiApplication::screenAt(button.center().toPoint());
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1 << 15, 1 << 15);
    int x = int(std::round(button.center().x() - size.width() / 2.0));
    // Above the button when there is room (the toolbar sits low), else below it.
    int y = int(button.top()) - 8 - size.height();
    // With a picker 140 high and an area starting at 0, a button top at 100 gives 100 - 8 - 140 =
    // -48, so the picker goes below.
    if (y < area.top())
        y = int(button.bottom()) + 8;
    // right() is the last pixel inside, hence the + 1: in an area from 0 to 1919 a picker 400 wide
    // stops at x = 1520. The inner max matters when the picker is wider than the area: std::clamp
    // does not allow an upper bound under the lower one.
    x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - size.width()));
    view_->setPosition(x, y);
}

void DisplayPickerPopup::close()
{
    pictures_->cancel();  // pictures still coming are not wanted any more
    if (!view_->isVisible())
        return;
    // Events set off by releasing the grabs and hiding must not lead back into dismissed() through
    // the filter.
    closing_ = true;
    view_->setMouseGrabEnabled(false);
    view_->setKeyboardGrabEnabled(false);
    view_->hide();
    closing_ = false;
}

void DisplayPickerPopup::dismissed()
{
    close();
    // A phase that has already moved on is left alone.
    if (model_ && model_->phaseKind() == AppModel::PhaseKind::choosingDisplay)
        model_->setPhase(AppModel::Phase::ready());
}

void DisplayPickerPopup::pick(quint32 displayId)
{
    if (!model_)
        return;
    // Releases the grabs before the take starts; unlike dismissed(), this does not set the phase
    // here.
    close();
    model_->startDisplayWithId(displayId);
}

bool DisplayPickerPopup::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != view_.get() || closing_)
        return false;
    if (event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Under the mouse grab a press elsewhere still arrives here, with a position outside the
        // window's own rectangle, such as x = -5.
        if (!QRectF(QPointF(0, 0), view_->size()).contains(mouse->position())) {
            dismissed();
            return true;
        }
    } else if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        dismissed();
        return true;
    }
    return false;
}

}  // namespace corvandel
