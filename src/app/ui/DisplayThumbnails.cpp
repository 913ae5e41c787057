/*
 * Grabs displays on a worker queue and hands finished tiles to a callback on the main thread.
 * start() gives its batch a number from generation_, and the worker takes each display through
 * grab, shrink and roundedTile() before posting the tile back. A later start(), cancel() or
 * destruction moves the number on, which stops the old batch and drops tiles already posted.
 */
#include "app/ui/DisplayThumbnails.h"

#include <cmath>

#include <QBrush>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>

#include "app/ui/ToolbarRules.h"
#include "core/SerialQueue.h"
#include "platform/x11/ImageGrabber.h"
#include "platform/x11/XcbSupport.h"

namespace corvandel {
namespace {

// A picture `width` pixels wide of the display; null when the grab fails.
QImage grabDisplay(xcb_connection_t* connection, ImageGrabber& grabber, const Display& display, int width, int height)
{
    const xcb_screen_t* screen = defaultScreen(connection);
    if (!screen || width <= 0 || height <= 0)
        return {};
    const auto grabbed =
        grabber.grab(screen->root, display.frame.x, display.frame.y, display.frame.width, display.frame.height);
    if (!grabbed)
        return {};
    // The grab's pixels are overwritten by the next grab: scaled() makes the copy we keep.
    const QImage view(grabbed->bgra, grabbed->width, grabbed->height, grabbed->strideBytes, QImage::Format_RGB32);
    return view.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

DisplayThumbnails::DisplayThumbnails(QObject* parent)
    : QObject(parent)
{ }

DisplayThumbnails::~DisplayThumbnails()
{
    // Lets a running batch stop at its next check, so the join need not wait for the remaining
    // displays.
    cancel();
    // Joins the worker while this object can still take what it posts (dropped with it).
    queue_.reset();
}

void DisplayThumbnails::cancel()
{
    ++generation_;
}

void DisplayThumbnails::start(std::vector<Display> displays, Arrived arrived)
{
    const int generation = ++generation_;
    arrived_ = std::move(arrived);
    if (!queue_)
        queue_ = std::make_unique<SerialQueue>("corvandel.display-thumbnails");
    queue_->async([this, generation, displays = std::move(displays)] {
        XcbConnection connection;
        try {
            connection = connectToDisplay();
        } catch (const CaptureError&) {
            // Without a connection the batch ends with no pictures and no report.
            return;
        }
        ImageGrabber grabber(connection.get());
        for (const Display& display : displays) {
            // Checked between displays: a grab already begun is finished, and its tile is refused
            // later.
            if (generation != generation_)
                return;
            const int height = toolbar::thumbnailHeight(display.pointWidth(), display.pointHeight());
            const QImage picture = grabDisplay(connection.get(), grabber, display, 320, height);
            if (picture.isNull())
                continue;
            const QImage tile = roundedTile(picture);
            const std::uint32_t id = display.id;
            QMetaObject::invokeMethod(
                this,
                [this, generation, id, tile] {
                    // Asked again on the main thread, because a cancel may come between posting
                    // and delivery: a tile of batch 1 then finds generation_ at 2 and is dropped.
                    if (generation == generation_ && arrived_)
                        arrived_(id, tile);
                },
                Qt::QueuedConnection);
        }
    });
}

QImage DisplayThumbnails::roundedTile(const QImage& picture)
{
    QImage tile(tileWidth, tileHeight, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels.
    tile.fill(Qt::transparent);
    if (picture.isNull())
        return tile;
    // A 320 × 180 picture fills the width and is centred at y = 10, leaving 10 empty rows above
    // and below.
    const toolbar::Rect fitted =
        toolbar::fittedRect(picture.width(), picture.height(), {0, 0, double(tileWidth), double(tileHeight)});
    const QImage scaled = picture.scaled(int(std::lround(fitted.width)), int(std::lround(fitted.height)),
        Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Filled as a path with the picture as its brush, so the corners are antialiased.
    QBrush brush(scaled);
    // A texture starts at the painter's origin and repeats, so without the shift that picture
    // would sit 10 rows off and wrap round.
    brush.setTransform(QTransform::fromTranslate(fitted.x, fitted.y));
    QPainterPath box;
    box.addRoundedRect(QRectF(0, 0, tileWidth, tileHeight), 12, 12);
    QPainterPath shown;
    shown.addRect(QRectF(fitted.x, fitted.y, fitted.width, fitted.height));
    QPainter painter(&tile);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(brush);
    painter.drawPath(box.intersected(shown));
    return tile;
}

}  // namespace corvandel
