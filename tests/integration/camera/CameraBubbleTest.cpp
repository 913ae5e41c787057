// The camera bubble fed by frames of the test's own: where it appears, that it is mirrored, that a
// display recording keeps it while leaving the program's other windows out, and what it says when
// there is no camera or the camera goes away.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QPainter>
#include <QWidget>
#include <QWindow>

#include "MediaProbe.h"
#include "PickerDesktop.h"
#include "app/AppModel.h"
#include "app/camera/CameraBubble.h"
#include "app/camera/CameraNotices.h"
#include "app/camera/QtCameraSource.h"
#include "app/capture/ScreenRecorder.h"
#include "platform/capture/CaptureService.h"
#include "platform/x11/WindowList.h"
#include "platform/x11/XcbSupport.h"

namespace corvandel {
namespace {

using testing::PickerDesktop;

class TestFrames : public CameraFrameSource {
public:
    bool cameraAttached = true;
    int starts = 0;
    std::optional<std::string> device;

    bool start(const std::optional<std::string>& deviceId, FrameHandler frames, FailureHandler failed) override
    {
        ++starts;
        device = deviceId;
        if (!cameraAttached)
            return false;
        frames_ = std::move(frames);
        failed_ = std::move(failed);
        return true;
    }
    void stop() override
    {
        frames_ = nullptr;
        failed_ = nullptr;
    }
    bool running() const { return bool(frames_); }
    void send(const QImage& frame)
    {
        if (frames_)
            frames_(frame);
    }
    void fail(const std::string& why)
    {
        if (failed_)
            failed_(why);
    }

private:
    FrameHandler frames_;
    FailureHandler failed_;
};

// The person's left in red, their right in blue, as a camera sees them.
QImage cameraFrame()
{
    QImage frame(320, 240, QImage::Format_RGB32);
    QPainter painter(&frame);
    painter.fillRect(0, 0, 160, 240, QColor(255, 0, 0));
    painter.fillRect(160, 0, 160, 240, QColor(0, 0, 255));
    return frame;
}

bool near(QRgb pixel, int red, int green, int blue, int tolerance = 40)
{
    return std::abs(qRed(pixel) - red) <= tolerance && std::abs(qGreen(pixel) - green) <= tolerance &&
        std::abs(qBlue(pixel) - blue) <= tolerance;
}

bool near(const testing::Rgb& pixel, int red, int green, int blue, int tolerance = 40)
{
    return std::abs(pixel.red - red) <= tolerance && std::abs(pixel.green - green) <= tolerance &&
        std::abs(pixel.blue - blue) <= tolerance;
}

std::vector<CaptureWindow> ownWindows()
{
    std::vector<CaptureWindow> own;
    for (const CaptureWindow& window : listWindows(connectToDisplay().get(), false))
        if (window.processId == int(::getpid()))
            own.push_back(window);
    return own;
}

class CameraBubbleTest : public ::testing::Test {
protected:
    PickerDesktop& desktop = PickerDesktop::shared();
    TestFrames* frames = new TestFrames;
    CameraBubble bubble{std::unique_ptr<CameraFrameSource>(frames)};
    std::vector<QString> notices;

    void SetUp() override
    {
        QObject::connect(&bubble, &CameraBubble::failed, [this](const QString& notice) { notices.push_back(notice); });
    }

    void showBubble()
    {
        bubble.setVisible(true, std::nullopt);
        ASSERT_TRUE(desktop.waitFor([&] {
            for (const CaptureWindow& w : ownWindows())
                if (bubble.visibleWindowId() == w.id && w.onScreen)
                    return true;
            return false;
        }));
        frames->send(cameraFrame());
        desktop.settle(std::chrono::milliseconds(300));
    }
};

// The main monitor is 1280 × 800 at the left: the bubble's first place is (1060, 580).
constexpr int bubbleX = 1060;
constexpr int bubbleY = 580;

TEST_F(CameraBubbleTest, RoundMirroredAndFortyPointsInFromTheMainScreensCorner)
{
    showBubble();
    EXPECT_EQ(bubble.panel()->geometry(), QRect(bubbleX, bubbleY, 180, 180));
    EXPECT_TRUE(bubble.panel()->windowHandle()->property("corvandelCameraBubble").toBool());
    const std::string state =
        desktop.drive({"xprop", "-id", std::to_string(*bubble.visibleWindowId()), "_NET_WM_STATE", "_NET_WM_DESKTOP"});
    EXPECT_NE(state.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    const QImage shot = desktop.screenshot();
    desktop.keep(shot, "camera-bubble");
    // Mirrored: the person's right (blue) on the bubble's left.
    EXPECT_TRUE(near(shot.pixel(bubbleX + 50, bubbleY + 90), 0, 0, 255))
        << std::hex << shot.pixel(bubbleX + 50, bubbleY + 90);
    EXPECT_TRUE(near(shot.pixel(bubbleX + 130, bubbleY + 90), 255, 0, 0));
    // Round, with a white border just inside its edge; the corners show what lies beneath.
    EXPECT_TRUE(near(shot.pixel(bubbleX + 90, bubbleY + 1), 230, 230, 230, 30));
    EXPECT_FALSE(near(shot.pixel(bubbleX + 3, bubbleY + 3), 0, 0, 255));
    EXPECT_FALSE(near(shot.pixel(bubbleX + 3, bubbleY + 3), 255, 0, 0));
}

TEST_F(CameraBubbleTest, DraggedBubbleKeepsItsPlaceWhenTurnedOffAndOnAgain)
{
    showBubble();
    desktop.drive({"xdotool", "mousemove", std::to_string(bubbleX + 90), std::to_string(bubbleY + 90), "mousedown", "1",
        "mousemove", "800", "400", "mousemove", "700", "300", "mouseup", "1"});
    const QPoint moved = bubble.panel()->geometry().topLeft();
    EXPECT_EQ(moved, QPoint(700 - 90, 300 - 90));
    bubble.setVisible(false, std::nullopt);
    EXPECT_FALSE(frames->running());
    EXPECT_FALSE(bubble.visibleWindowId());
    bubble.setVisible(true, std::string("usb-cam"));
    EXPECT_EQ(frames->device, "usb-cam");
    EXPECT_TRUE(desktop.waitFor([&] { return bubble.isShown(); }));
    EXPECT_EQ(bubble.panel()->geometry().topLeft(), moved);
}

TEST_F(CameraBubbleTest, DisplayRecordingKeepsTheVisibleBubbleAndLeavesTheProgramsOtherWindowsOut)
{
    QWidget toolbar;
    toolbar.setWindowTitle(QStringLiteral("Corvandel toolbar"));
    toolbar.setGeometry(200, 200, 300, 200);
    toolbar.setAutoFillBackground(true);
    QPalette palette = toolbar.palette();
    palette.setColor(QPalette::Window, QColor(255, 0, 255));
    toolbar.setPalette(palette);
    toolbar.show();
    showBubble();
    ASSERT_TRUE(desktop.waitFor([&] {
        for (const CaptureWindow& w : ownWindows())
            if (w.id == toolbar.winId() && w.onScreen)
                return true;
        return false;
    }));
    desktop.settle();

    std::vector<std::uint32_t> ownIds;
    for (const CaptureWindow& w : ownWindows())
        ownIds.push_back(w.id);
    const std::vector<std::uint32_t> leftOut = windowsToLeaveOut(ownIds, bubble);
    EXPECT_EQ(std::count(leftOut.begin(), leftOut.end(), *bubble.visibleWindowId()), 0);
    EXPECT_EQ(std::count(leftOut.begin(), leftOut.end(), std::uint32_t(toolbar.winId())), 1);

    auto service = platformCaptureService();
    const auto displays = service->shareableContent(true).displays;
    ASSERT_FALSE(displays.empty());
    ScreenRecorder::Options options;
    options.target = CaptureTarget::ofDisplay(displays.front());
    options.fps = 30;
    options.codec = VideoCodec::h264;
    for (const CaptureWindow& w : ownWindows())
        if (std::count(leftOut.begin(), leftOut.end(), w.id))
            options.excluded.push_back(w);
    testing::Take take;
    testing::TemporaryFolder folder;
    {
        ScreenRecorder recorder(options, take.handler(), ScreenRecorder::Environment{service, nullptr, {}});
        recorder.start();
        for (int i = 0; i < 10; ++i) {
            frames->send(cameraFrame());
            desktop.settle(std::chrono::milliseconds(150));
        }
        recorder.stop();
    }
    const std::string file = take.save(folder.file("bubble.mp4"));
    const testing::Rgb left = testing::lastFramePixel(file, bubbleX + 50, bubbleY + 90);
    const testing::Rgb right = testing::lastFramePixel(file, bubbleX + 130, bubbleY + 90);
    EXPECT_TRUE(near(left, 0, 0, 255)) << left.red << "," << left.green << "," << left.blue;
    EXPECT_TRUE(near(right, 255, 0, 0)) << right.red << "," << right.green << "," << right.blue;
    const testing::Rgb hidden = testing::lastFramePixel(file, 350, 300);
    EXPECT_FALSE(near(hidden, 255, 0, 255)) << "the program's other window is left out";

    // Hidden, the bubble counts like every other window of the program.
    bubble.setVisible(false, std::nullopt);
    EXPECT_EQ(windowsToLeaveOut({1, 2, std::uint32_t(bubble.panel()->winId())}, bubble).size(), 3u);
}

TEST_F(CameraBubbleTest, NoCameraSaysSoAndShowsNothing)
{
    frames->cameraAttached = false;
    bubble.setVisible(true, std::nullopt);
    desktop.settle();
    EXPECT_EQ(notices, std::vector<QString>{QStringLiteral("No camera found.")});
    EXPECT_FALSE(bubble.isShown());
    EXPECT_FALSE(bubble.visibleWindowId());
}

TEST_F(CameraBubbleTest, TheProgramsCameraSourceWithoutACameraSaysSoToo)
{
    // The test machines have no camera: the real source finds none.
    CameraBubble real(std::make_unique<QtCameraSource>());
    std::vector<QString> said;
    QObject::connect(&real, &CameraBubble::failed, [&](const QString& notice) { said.push_back(notice); });
    real.setVisible(true, std::string("no-such-camera"));
    desktop.settle();
    EXPECT_EQ(said, std::vector<QString>{QStringLiteral("No camera found.")});
    EXPECT_FALSE(real.isShown());
}

TEST_F(CameraBubbleTest, ACameraThatGoesAwayHidesTheBubbleAndSaysWhy)
{
    showBubble();
    frames->fail("the device was unplugged");
    EXPECT_FALSE(bubble.isShown());
    EXPECT_EQ(notices, std::vector<QString>{QStringLiteral("Camera stopped: the device was unplugged")});
    desktop.settle();
    EXPECT_FALSE(frames->running()) << "the camera is let go";
    // Turning it on again works as before.
    frames->cameraAttached = true;
    showBubble();
    EXPECT_TRUE(bubble.isShown());
}

}  // namespace
}  // namespace corvandel

namespace corvandel {
namespace {

TEST(CameraNotices, TheModelShowsTheNoticeAndTurnsTheCameraOff)
{
    PickerDesktop& desktop = PickerDesktop::shared();
    testing::TemporaryFolder folder;
    AppModel::Dependencies d;
    d.settingsFile = folder.file("defaults.json");
    d.spool = folder.file("spool");
    d.keychain = false;
    d.startQueue = false;
    d.refreshAtStart = false;
    AppModel model(std::move(d));
    auto* frames = new TestFrames;
    CameraBubble bubble{std::unique_ptr<CameraFrameSource>(frames)};
    model.setCameraBubble(&bubble);
    reportCameraFailures(bubble, model);

    frames->cameraAttached = false;
    model.setCameraOn(true);
    EXPECT_TRUE(desktop.waitFor([&] { return !model.cameraOn(); }));
    EXPECT_EQ(model.message(), "No camera found.");

    frames->cameraAttached = true;
    model.setMessage(std::nullopt);
    model.setCameraOn(true);
    EXPECT_TRUE(desktop.waitFor([&] { return bubble.isShown(); }));
    frames->fail("the device was unplugged");
    EXPECT_TRUE(desktop.waitFor([&] { return !model.cameraOn(); }));
    EXPECT_EQ(model.message(), "Camera stopped: the device was unplugged");
    EXPECT_FALSE(bubble.isShown());
}

}  // namespace
}  // namespace corvandel
