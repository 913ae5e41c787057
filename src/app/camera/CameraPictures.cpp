#include "app/camera/CameraPictures.h"

#include <algorithm>
#include <vector>

#include <QPainter>
#include <QPainterPath>
#include <QVideoFrameFormat>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include "core/SerialQueue.h"

namespace corvandel {
namespace {

// The 180-point bubble's 3-point border, white at 0.9, just inside the circle's edge.
constexpr double borderPerSide = 3.0 / 180.0;

// I420 planes of one square picture.
struct SquareI420 {
    explicit SquareI420(int side)
        : side(side)
        , chromaSide((side + 1) / 2)
        , y(std::size_t(side) * side)
        , u(std::size_t(chromaSide) * chromaSide)
        , v(std::size_t(chromaSide) * chromaSide)
    { }
    int side;
    int chromaSide;
    std::vector<std::uint8_t> y, u, v;
};

// The mirrored, round picture with its border, from an opaque square picture.
QImage rounded(const QImage& square, int side)
{
    QImage picture(side, side, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The person sees themselves as in a mirror.
    QBrush brush(square.mirrored(true, false));
    painter.setBrush(brush);
    painter.drawEllipse(QRectF(0, 0, side, side));
    const double border = borderPerSide * side;
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.9f), border));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QRectF(border / 2, border / 2, side - border, side - border));
    return picture;
}

// The centred square of a frame `width` × `height`, on even pixels for the halved chroma.
struct Crop {
    int x, y, side;
};
Crop centredSquare(int width, int height)
{
    const int side = std::min(width, height) & ~1;
    return {((width - side) / 2) & ~1, ((height - side) / 2) & ~1, side};
}

// The frame's centred square scaled into `out`; false for pixel formats without a path here.
bool scaledSquare(const QVideoFrame& frame, const Crop& crop, SquareI420& out)
{
    const int n = out.side;
    const int c = out.chromaSide;
    const auto format = frame.pixelFormat();
    switch (format) {
    case QVideoFrameFormat::Format_YUV420P:
    case QVideoFrameFormat::Format_YV12: {
        const int uPlane = format == QVideoFrameFormat::Format_YUV420P ? 1 : 2;
        const int vPlane = 3 - uPlane;
        const int ys = frame.bytesPerLine(0), us = frame.bytesPerLine(uPlane), vs = frame.bytesPerLine(vPlane);
        return libyuv::I420Scale(frame.bits(0) + crop.y * ys + crop.x, ys,
                   frame.bits(uPlane) + crop.y / 2 * us + crop.x / 2, us,
                   frame.bits(vPlane) + crop.y / 2 * vs + crop.x / 2, vs, crop.side, crop.side, out.y.data(), n,
                   out.u.data(), c, out.v.data(), c, n, n, libyuv::kFilterBox) == 0;
    }
    case QVideoFrameFormat::Format_NV12:
    case QVideoFrameFormat::Format_NV21: {
        // Scaled as NV12 (the order of the interleaved chroma does not matter to scaling), then split.
        std::vector<std::uint8_t> y(std::size_t(n) * n), uv(std::size_t(c) * c * 2);
        const int ys = frame.bytesPerLine(0), uvs = frame.bytesPerLine(1);
        if (libyuv::NV12Scale(frame.bits(0) + crop.y * ys + crop.x, ys, frame.bits(1) + crop.y / 2 * uvs + crop.x, uvs,
                crop.side, crop.side, y.data(), n, uv.data(), c * 2, n, n, libyuv::kFilterBilinear) != 0)
            return false;
        const auto split = format == QVideoFrameFormat::Format_NV12 ? libyuv::NV12ToI420 : libyuv::NV21ToI420;
        return split(y.data(), n, uv.data(), c * 2, out.y.data(), n, out.u.data(), c, out.v.data(), c, n, n) == 0;
    }
    case QVideoFrameFormat::Format_YUYV:
    case QVideoFrameFormat::Format_UYVY: {
        // Packed: unpacked at the crop's size first, then scaled.
        SquareI420 whole(crop.side);
        const int stride = frame.bytesPerLine(0);
        const auto unpack = format == QVideoFrameFormat::Format_YUYV ? libyuv::YUY2ToI420 : libyuv::UYVYToI420;
        if (unpack(frame.bits(0) + crop.y * stride + crop.x * 2, stride, whole.y.data(), whole.side, whole.u.data(),
                whole.chromaSide, whole.v.data(), whole.chromaSide, crop.side, crop.side) != 0)
            return false;
        return libyuv::I420Scale(whole.y.data(), whole.side, whole.u.data(), whole.chromaSide, whole.v.data(),
                   whole.chromaSide, crop.side, crop.side, out.y.data(), n, out.u.data(), c, out.v.data(), c, n, n,
                   libyuv::kFilterBox) == 0;
    }
    default:
        return false;
    }
}

}  // namespace

CameraPictures::CameraPictures(Shown shown, QObject* parent)
    : QObject(parent)
    , shown_(std::move(shown))
{ }

CameraPictures::~CameraPictures()
{
    // Runs what is queued and joins; what it posts goes with this object.
    queue_.reset();
}

void CameraPictures::setSide(int pixels)
{
    std::lock_guard lock(mutex_);
    side_ = pixels;
}

void CameraPictures::submit(int stream, const QVideoFrame& frame)
{
    std::lock_guard lock(mutex_);
    waiting_ = Waiting{stream, frame};
    if (converting_)
        return;  // the task on its way takes this one
    converting_ = true;
    if (!queue_)
        queue_ = std::make_unique<SerialQueue>("corvandel.camera-pictures");
    queue_->async([this] { convertWaiting(); });
}

void CameraPictures::convertWaiting()
{
    for (;;) {
        Waiting next;
        int side = 0;
        {
            std::lock_guard lock(mutex_);
            if (!waiting_) {
                converting_ = false;
                return;
            }
            next = std::move(*waiting_);
            waiting_.reset();
            side = side_;
        }
        Converted converted{next.stream, bubblePicture(next.frame, side), {}};
        if (converted.picture.isNull())
            converted.unconverted = next.frame;
        std::lock_guard lock(mutex_);
        newest_ = std::move(converted);
        if (!deliveryPosted_) {
            deliveryPosted_ = true;
            QMetaObject::invokeMethod(
                this, [this] { deliver(); }, Qt::QueuedConnection);
        }
    }
}

void CameraPictures::deliver()
{
    std::optional<Converted> newest;
    int side = 0;
    {
        std::lock_guard lock(mutex_);
        newest = std::move(newest_);
        newest_.reset();
        deliveryPosted_ = false;
        side = side_;
    }
    if (!newest)
        return;
    // A format without a path of our own: Qt's conversion, which may need the graphics card and
    // so runs here.
    if (newest->picture.isNull() && newest->unconverted.isValid())
        newest->picture = bubblePicture(newest->unconverted.toImage(), side);
    if (!newest->picture.isNull() && shown_)
        shown_(newest->stream, newest->picture);
}

QImage CameraPictures::bubblePicture(const QVideoFrame& input, int side)
{
    if (side <= 0 || !input.isValid())
        return {};
    const auto format = input.pixelFormat();
    const QImage::Format imageFormat = QVideoFrameFormat::imageFormatFromPixelFormat(format);
    QVideoFrame frame(input);
    if (!frame.map(QVideoFrame::ReadOnly))
        return {};
    const Crop crop = centredSquare(frame.width(), frame.height());
    QImage picture;
    if (crop.side >= 2) {
        if (imageFormat != QImage::Format_Invalid) {
            // Already RGB: Qt's own image operations serve (they copy before the frame is unmapped).
            const QImage whole(frame.bits(0), frame.width(), frame.height(), frame.bytesPerLine(0), imageFormat);
            picture = bubblePicture(whole, side);
        } else {
            SquareI420 scaled(side);
            if (scaledSquare(frame, crop, scaled)) {
                // libyuv's ARGB is B, G, R, A in memory: QImage's RGB32 on little-endian machines.
                QImage square(side, side, QImage::Format_RGB32);
                libyuv::I420ToARGB(scaled.y.data(), side, scaled.u.data(), scaled.chromaSide, scaled.v.data(),
                    scaled.chromaSide, square.bits(), int(square.bytesPerLine()), side, side);
                picture = rounded(square, side);
            }
        }
    }
    frame.unmap();
    return picture;
}

QImage CameraPictures::bubblePicture(const QImage& image, int side)
{
    if (side <= 0 || image.isNull())
        return {};
    const Crop crop = centredSquare(image.width(), image.height());
    if (crop.side < 2)
        return {};
    const QImage square = image.copy(crop.x, crop.y, crop.side, crop.side)
                              .scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                              .convertToFormat(QImage::Format_RGB32);
    return rounded(square, side);
}

}  // namespace corvandel
