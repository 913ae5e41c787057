/*
 * Makes a 640 × 480 test picture of known colours, writes it into video frames of several pixel
 * formats and checks the round picture CameraPictures makes of them: cropped to a square, mirrored
 * and bordered. Further tests cover the inputs that give no picture, and the hand-over of
 * submitted frames to a callback through Qt's event loop, which needs the application object made
 * in main().
 */
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QThread>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>

#include "app/camera/CameraPictures.h"

using namespace corvandel;

namespace {

// A 640 × 480 camera picture: the person's left red, their right blue, and green strips at the
// far sides that the square crop must leave out.
QImage cameraPicture()
{
    // libyuv's ARGB means the bytes B, G, R, A in memory, which is how Format_ARGB32 is stored on
    // a little-endian machine, so the rows can be passed to it directly.
    QImage picture(640, 480, QImage::Format_ARGB32);
    QPainter painter(&picture);
    painter.fillRect(0, 0, 640, 480, QColor(0, 255, 0));
    // The centred square spans x = 80 to 559. Red and blue fill 84 to 555, so four green columns
    // remain just inside each edge of the crop, about 1.5 pixels at side 180.
    painter.fillRect(84, 0, 236, 480, QColor(255, 0, 0));
    painter.fillRect(320, 0, 236, 480, QColor(0, 0, 255));
    return picture;
}

using Fill = std::function<void(const QImage& argb, QVideoFrame& frame)>;

struct FormatCase {
    const char* name;
    QVideoFrameFormat::PixelFormat format;
    Fill fill;
};

// bits() and bytesPerLine() are valid just while the frame is mapped, so filling happens between
// map() and unmap().
QVideoFrame frameOf(const QImage& argb, const FormatCase& c)
{
    QVideoFrame frame(QVideoFrameFormat(argb.size(), c.format));
    frame.map(QVideoFrame::WriteOnly);
    c.fill(argb, frame);
    frame.unmap();
    return frame;
}

// Other tests pick YUV420P by its position, formats[1], so keep it second.
const FormatCase formats[] = {
    {"BGRA8888", QVideoFrameFormat::Format_BGRA8888,
        [](const QImage& a, QVideoFrame& f) {
            // Copied row by row because a frame's rows may be padded beyond width × 4 bytes.
            for (int y = 0; y < a.height(); ++y)
                std::memcpy(f.bits(0) + y * f.bytesPerLine(0), a.constScanLine(y), std::size_t(a.width()) * 4);
        }},
    {"YUV420P", QVideoFrameFormat::Format_YUV420P,
        [](const QImage& a, QVideoFrame& f) {
            libyuv::ARGBToI420(a.constBits(), int(a.bytesPerLine()), f.bits(0), f.bytesPerLine(0), f.bits(1),
                f.bytesPerLine(1), f.bits(2), f.bytesPerLine(2), a.width(), a.height());
        }},
    {"YV12", QVideoFrameFormat::Format_YV12,
        [](const QImage& a, QVideoFrame& f) {
            // YV12 stores V before U, so the U output goes to plane 2 and V to plane 1; swapped,
            // red and blue would trade places.
            libyuv::ARGBToI420(a.constBits(), int(a.bytesPerLine()), f.bits(0), f.bytesPerLine(0), f.bits(2),
                f.bytesPerLine(2), f.bits(1), f.bytesPerLine(1), a.width(), a.height());
        }},
    {"NV12", QVideoFrameFormat::Format_NV12,
        [](const QImage& a, QVideoFrame& f) {
            libyuv::ARGBToNV12(a.constBits(), int(a.bytesPerLine()), f.bits(0), f.bytesPerLine(0), f.bits(1),
                f.bytesPerLine(1), a.width(), a.height());
        }},
    {"NV21", QVideoFrameFormat::Format_NV21,
        [](const QImage& a, QVideoFrame& f) {
            libyuv::ARGBToNV21(a.constBits(), int(a.bytesPerLine()), f.bits(0), f.bytesPerLine(0), f.bits(1),
                f.bytesPerLine(1), a.width(), a.height());
        }},
    {"YUYV", QVideoFrameFormat::Format_YUYV,
        [](const QImage& a, QVideoFrame& f) {
            libyuv::ARGBToYUY2(
                a.constBits(), int(a.bytesPerLine()), f.bits(0), f.bytesPerLine(0), a.width(), a.height());
        }},
    {"UYVY", QVideoFrameFormat::Format_UYVY,
        [](const QImage& a, QVideoFrame& f) {
            libyuv::ARGBToUYVY(
                a.constBits(), int(a.bytesPerLine()), f.bits(0), f.bytesPerLine(0), a.width(), a.height());
        }},
};

// The tolerance allows for the loss in converting to YUV and back and in scaling. Alpha is not
// compared.
bool near(QRgb pixel, int red, int green, int blue, int tolerance = 40)
{
    return std::abs(qRed(pixel) - red) <= tolerance && std::abs(qGreen(pixel) - green) <= tolerance &&
        std::abs(qBlue(pixel) - blue) <= tolerance;
}

}  // namespace

// Every pixel format a camera commonly hands over gives the same picture: the centred square,
// mirrored, round, with a white border inside the edge.
TEST(CameraPictures, EachFormatGivesTheMirroredRoundSquare)
{
    const QImage picture = cameraPicture();
    for (const FormatCase& c : formats) {
        for (int side : {180, 360}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(side));
            const QImage round = CameraPictures::bubblePicture(frameOf(picture, c), side);
            ASSERT_EQ(round.size(), QSize(side, side));
            // Positions are given for a side of 180 and scaled up: (50, 90) reads pixel (100, 180)
            // at side 360.
            const auto at = [&](double x, double y) { return round.pixel(int(x * side / 180), int(y * side / 180)); };
            // x = 50 lies 133 pixels into the 480-wide crop. Unmirrored that is source column 213,
            // red; mirrored it is about column 426, blue.
            EXPECT_TRUE(near(at(50, 90), 0, 0, 255)) << "the person's right on the left: " << std::hex << at(50, 90);
            EXPECT_TRUE(near(at(130, 90), 255, 0, 0)) << std::hex << at(130, 90);
            EXPECT_FALSE(near(at(8, 90), 0, 255, 0, 100)) << "the sides are cropped off";
            EXPECT_FALSE(near(at(172, 90), 0, 255, 0, 100)) << "the sides are cropped off";
            EXPECT_EQ(qAlpha(at(3, 3)), 0) << "outside the circle";
            EXPECT_EQ(qAlpha(at(177, 177)), 0) << "outside the circle";
            EXPECT_TRUE(near(at(90, 1), 230, 230, 230, 30)) << "the border: " << std::hex << at(90, 1);
        }
    }
}

TEST(CameraPictures, FramesWithoutAPathHereAreLeftToTheMainThread)
{
    QVideoFrame deep(QVideoFrameFormat(QSize(64, 48), QVideoFrameFormat::Format_P010));
    EXPECT_TRUE(CameraPictures::bubblePicture(deep, 180).isNull());
    EXPECT_TRUE(CameraPictures::bubblePicture(QVideoFrame(), 180).isNull());
    EXPECT_TRUE(CameraPictures::bubblePicture(frameOf(cameraPicture(), formats[1]), 0).isNull());
    // Qt's own conversion of such a frame gives a picture through the image path.
    const QImage round = CameraPictures::bubblePicture(cameraPicture(), 180);
    EXPECT_TRUE(near(round.pixel(50, 90), 0, 0, 255));
}

// Only the newest waiting frame is turned into a picture, and the newest picture is shown last.
TEST(CameraPictures, TheNewestFrameWinsAndNothingShowsAfterTheEnd)
{
    std::vector<int> shown;
    auto pictures = std::make_unique<CameraPictures>([&](int stream, const QImage&) { shown.push_back(stream); });
    pictures->setSide(180);
    const QVideoFrame frame = frameOf(cameraPicture(), formats[1]);
    for (int stream = 1; stream <= 60; ++stream)
        pictures->submit(stream, frame);
    QElapsedTimer timer;
    timer.start();
    // The callback appends to shown without a lock, so the test relies on it running inside
    // processEvents() on this thread. The loop waits for stream 60 and not for a count, because
    // frames may be dropped on the way.
    while ((shown.empty() || shown.back() != 60) && timer.elapsed() < 10'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), 60);
    EXPECT_LT(shown.size(), 60u) << "frames that waited behind newer ones were dropped";
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));

    // Destroys the object with frame 61 just submitted. count is taken after the reset, so a
    // callback still waiting in the event loop would show up as one more entry.
    pictures->submit(61, frame);
    pictures.reset();
    const std::size_t count = shown.size();
    QCoreApplication::processEvents();
    EXPECT_EQ(shown.size(), count);
}
