// The camera bubble fed by frames of the test's own: where it appears, that it is mirrored, that a
// display recording keeps it while leaving the program's other windows out, and what it says when
// there is no camera or the camera goes away.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <set>

#include <QApplication>
#include <QPainter>
#include <QVideoFrame>
#include <QVideoFrameFormat>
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

// Cameras of the test's own: "front" (the default) and "back"; those in `failing` fail as they
// start, as a camera that another program holds does.
class TestFrames : public CameraFrameSource {
public:
    std::vector<std::string> cameras{"front", "back"};
    std::set<std::string> failing;
    // Every open() in order, failed ones included, so a test can also prove that nothing was
    // opened.
    std::vector<std::string> opened;

    // An unknown id falls back to the first camera: with "front" and "back" attached, "side" gives
    // "front". Nothing comes back only when the list is empty.
    std::optional<std::string> resolve(const std::optional<std::string>& deviceId) override
    {
        if (cameras.empty())
            return std::nullopt;
        if (deviceId && std::count(cameras.begin(), cameras.end(), *deviceId))
            return deviceId;
        return cameras.front();
    }
    std::unique_ptr<CameraStream> open(const std::string& id, FrameHandler frames, FailureHandler failed) override
    {
        opened.push_back(id);
        auto stream = std::make_unique<Stream>(*this, id, std::move(frames), std::move(failed));
        // The failure is reported before open() returns, so the receiver hears of it before it
        // holds the stream. The stream is still handed over, and stays in `live` until its new
        // owner destroys it.
        if (failing.count(id))
            stream->failed("the device is busy");
        return stream;
    }
    bool running(const std::string& id) const { return live.count(id) > 0; }
    bool running() const { return !live.empty(); }
    // A picture for a camera that is not open is dropped, which lets shows() keep sending while it
    // waits.
    void send(const std::string& id, const QImage& picture)
    {
        if (running(id))
            live.at(id)->frames(videoFrame(picture));
    }
    void fail(const std::string& id, const std::string& why)
    {
        if (running(id))
            live.at(id)->failed(why);
    }

private:
    // A stream enters `live` when it is built and leaves it when it is destroyed. running()
    // therefore tells whether the bubble still holds the camera, not whether the camera works. The
    // stream refers back to its TestFrames, which must outlive it.
    struct Stream : CameraStream {
        Stream(TestFrames& owner, std::string id, FrameHandler frames, FailureHandler failed)
            : owner(owner)
            , id(std::move(id))
            , frames(std::move(frames))
            , failed(std::move(failed))
        {
            // `this->id` is needed: plain `id` is the constructor's parameter, which has already
            // been moved from.
            owner.live[this->id] = this;
        }
        ~Stream() override { owner.live.erase(id); }
        TestFrames& owner;
        std::string id;
        FrameHandler frames;
        FailureHandler failed;
    };

    // As a camera hands a frame over: BGRA bytes in a frame of its own.
    static QVideoFrame videoFrame(const QImage& picture)
    {
        // ARGB32 keeps each pixel as one 32-bit word, which lies in memory as B, G, R, A on a
        // little-endian machine, the byte order the video frame declares.
        const QImage bgra = picture.convertToFormat(QImage::Format_ARGB32);
        QVideoFrame frame(QVideoFrameFormat(bgra.size(), QVideoFrameFormat::Format_BGRA8888));
        frame.map(QVideoFrame::WriteOnly);
        // Copied row by row because the video frame may pad its lines: a 320-pixel row has 1280
        // bytes of picture, but bytesPerLine() can be larger.
        for (int y = 0; y < bgra.height(); ++y)
            std::memcpy(
                frame.bits(0) + y * frame.bytesPerLine(0), bgra.constScanLine(y), std::size_t(bgra.width()) * 4);
        frame.unmap();
        return frame;
    }

    // Borrowed pointers: whoever called open() owns the streams. There is one entry per camera id.
    std::map<std::string, Stream*> live;
};

// The person's left in `left`, their right in `right`, as a camera sees them: by default red and
// blue.
QImage cameraFrame(QColor left = QColor(255, 0, 0), QColor right = QColor(0, 0, 255))
{
    // The image starts uninitialised; the two 160-pixel halves below cover all 320 columns, so no
    // stray pixels remain.
    QImage frame(320, 240, QImage::Format_RGB32);
    QPainter painter(&frame);
    painter.fillRect(0, 0, 160, 240, left);
    painter.fillRect(160, 0, 160, 240, right);
    return frame;
}

// Compares channel by channel, leaving room for scaling and video compression. With the default
// tolerance, blue (0, 0, 255) accepts (30, 10, 220) but not (0, 0, 210).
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

// The windows of this test process, as the X server lists them over a connection opened for each
// call. Callers check onScreen themselves, since a listed window need not be showing.
std::vector<CaptureWindow> ownWindows()
{
    std::vector<CaptureWindow> own;
    for (const CaptureWindow& window : listWindows(connectToDisplay().get(), false))
        if (window.processId == int(::getpid()))
            own.push_back(window);
    return own;
}

// The main monitor is 1280 × 800 at the left: the bubble's first place is (1060, 580).
constexpr int bubbleX = 1060;
// From the far corner, less the bubble's 180 and a margin of 40: 1280 - 180 - 40 = 1060 and 800 -
// 180 - 40 = 580.
constexpr int bubbleY = 580;

// Gives each test a new bubble on the shared desktop, fed by a TestFrames that the test steers.
// Failures arrive through two signals, kept in two lists, so a test can check both that the right
// one came and that the other did not.
class CameraBubbleTest : public ::testing::Test {
protected:
    PickerDesktop& desktop = PickerDesktop::shared();
    // The bubble takes ownership just below; this pointer is kept for steering the cameras and
    // must not be deleted. It has to be declared before `bubble`, whose initialiser uses it.
    TestFrames* frames = new TestFrames;
    CameraBubble bubble{std::unique_ptr<CameraFrameSource>(frames)};
    std::vector<QString> notices;   // the bubble hid
    std::vector<QString> switches;  // the bubble kept showing

    void SetUp() override
    {
        QObject::connect(&bubble, &CameraBubble::failed, [this](const QString& notice) { notices.push_back(notice); });
        QObject::connect(
            &bubble, &CameraBubble::noticed, [this](const QString& notice) { switches.push_back(notice); });
    }

    // Turns the bubble on with the default camera and returns once the X server lists its window
    // on screen and a mirrored picture is visible. Tests that change cameras start from here, with
    // "front" running.
    void showBubble()
    {
        bubble.setVisible(true, std::nullopt);
        ASSERT_TRUE(desktop.waitFor([&] {
            for (const CaptureWindow& w : ownWindows())
                if (bubble.visibleWindowId() == w.id && w.onScreen)
                    return true;
            return false;
        }));
        ASSERT_TRUE(shows("front", QColor(255, 0, 0), QColor(0, 0, 255)));
    }

    // Sends `camera`'s picture (the person's left and right) until the bubble shows it, mirrored,
    // on screen; false when it does not within the deadline.
    bool shows(const std::string& camera, QColor left, QColor right)
    {
        // Each round sends a picture, lets events run for 100 ms and takes a screenshot, because
        // drawing happens some time after the frame arrives. The colours are compared crosswise:
        // the person's right is expected at x 50 and their left at x 130, either side of the
        // middle at 90.
        return desktop.waitFor(
            [&] {
                frames->send(camera, cameraFrame(left, right));
                desktop.settle(std::chrono::milliseconds(100));
                // Read anew each round, so the check also works after the bubble has been dragged.
                const QPoint origin = bubble.panel()->geometry().topLeft();
                const QImage shot = desktop.screenshot();
                const QRgb onLeft = shot.pixel(origin.x() + 50, origin.y() + 90);
                const QRgb onRight = shot.pixel(origin.x() + 130, origin.y() + 90);
                return near(onLeft, right.red(), right.green(), right.blue()) &&
                    near(onRight, left.red(), left.green(), left.blue());
            },
            std::chrono::seconds(30));
    }
};

TEST_F(CameraBubbleTest, RoundMirroredAndFortyPointsInFromTheMainScreensCorner)
{
    showBubble();
    EXPECT_EQ(bubble.panel()->geometry(), QRect(bubbleX, bubbleY, 180, 180));
    EXPECT_TRUE(bubble.panel()->windowHandle()->property("corvandelCameraBubble").toBool());
    // Asks the X server through xprop, so this checks what the window manager sees and not what Qt
    // believes it has set.
    const std::string state =
        desktop.drive({"xprop", "-id", std::to_string(*bubble.visibleWindowId()), "_NET_WM_STATE", "_NET_WM_DESKTOP"});
    // 4294967295 is 0xFFFFFFFF, the value that EWMH defines as "on all desktops".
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
    // The point (3, 3) lies about 123 pixels from the centre (90, 90), well outside the radius of
    // 90, so neither camera colour may show there.
    EXPECT_FALSE(near(shot.pixel(bubbleX + 3, bubbleY + 3), 0, 0, 255));
    EXPECT_FALSE(near(shot.pixel(bubbleX + 3, bubbleY + 3), 255, 0, 0));
}

TEST_F(CameraBubbleTest, DraggedBubbleKeepsItsPlaceWhenTurnedOffAndOnAgain)
{
    showBubble();
    // Grabs the bubble at its centre and lets go at (700, 300). The pointer keeps its offset of
    // 90, 90 within the bubble, so the top left ends at (610, 210). The stop at (800, 400) shows
    // that the last position counts.
    desktop.drive({"xdotool", "mousemove", std::to_string(bubbleX + 90), std::to_string(bubbleY + 90), "mousedown", "1",
        "mousemove", "800", "400", "mousemove", "700", "300", "mouseup", "1"});
    const QPoint moved = bubble.panel()->geometry().topLeft();
    EXPECT_EQ(moved, QPoint(700 - 90, 300 - 90));
    bubble.setVisible(false, std::nullopt);
    EXPECT_FALSE(frames->running());
    EXPECT_FALSE(bubble.visibleWindowId());
    // Turned on with another camera, so the place kept must belong to the bubble and not to the
    // camera.
    bubble.setVisible(true, std::string("back"));
    EXPECT_EQ(frames->opened.back(), "back");
    EXPECT_TRUE(desktop.waitFor([&] { return bubble.isShown(); }));
    EXPECT_EQ(bubble.panel()->geometry().topLeft(), moved);
    // Green and yellow have not been sent before in this test, so a picture left over from "front"
    // cannot pass.
    EXPECT_TRUE(shows("back", QColor(0, 200, 0), QColor(250, 250, 0))) << "with a fresh picture";
}

TEST_F(CameraBubbleTest, DisplayRecordingKeepsTheVisibleBubbleAndLeavesTheProgramsOtherWindowsOut)
{
    QWidget toolbar;
    toolbar.setWindowTitle(QStringLiteral("Corvandel toolbar"));
    toolbar.setGeometry(200, 200, 300, 200);
    toolbar.setAutoFillBackground(true);
    QPalette palette = toolbar.palette();
    // Magenta is in neither half of the camera picture, so finding it in the recording would mean
    // that this window was recorded.
    palette.setColor(QPalette::Window, QColor(255, 0, 255));
    toolbar.setPalette(palette);
    toolbar.show();
    showBubble();
    // show() returns before the X server has the window on screen, and a window not yet listed
    // would be missing from the ids gathered below.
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
    // Given all of the program's windows, this must drop the visible bubble from the list and keep
    // the toolbar in it.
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
    // The recorder takes whole CaptureWindow records, not ids, so the windows are listed again and
    // matched against `leftOut`.
    for (const CaptureWindow& w : ownWindows())
        if (std::count(leftOut.begin(), leftOut.end(), w.id))
            options.excluded.push_back(w);
    testing::Take take;
    testing::TemporaryFolder folder;
    {
        ScreenRecorder recorder(options, take.handler(), ScreenRecorder::Environment{service, nullptr, {}});
        recorder.start();
        // Ten rounds of 150 ms make about 1.5 seconds of recording, with events running and the
        // camera delivering throughout.
        for (int i = 0; i < 10; ++i) {
            frames->send("front", cameraFrame());
            desktop.settle(std::chrono::milliseconds(150));
        }
        recorder.stop();
    }
    const std::string file = take.save(folder.file("bubble.mp4"));
    // Screen coordinates serve as video coordinates here because the recorded monitor starts at
    // the left edge and is recorded at its own size.
    const testing::Rgb left = testing::lastFramePixel(file, bubbleX + 50, bubbleY + 90);
    const testing::Rgb right = testing::lastFramePixel(file, bubbleX + 130, bubbleY + 90);
    EXPECT_TRUE(near(left, 0, 0, 255)) << left.red << "," << left.green << "," << left.blue;
    EXPECT_TRUE(near(right, 255, 0, 0)) << right.red << "," << right.green << "," << right.blue;
    // The centre of the toolbar, which spans x 200 to 500 and y 200 to 400.
    const testing::Rgb hidden = testing::lastFramePixel(file, 350, 300);
    EXPECT_FALSE(near(hidden, 255, 0, 255)) << "the program's other window is left out";

    // Hidden, the bubble counts like every other window of the program.
    bubble.setVisible(false, std::nullopt);
    // Three ids in and three out: the bubble's window still has its id while hidden, but is no
    // longer spared. The ids 1 and 2 merely pass through.
    EXPECT_EQ(windowsToLeaveOut({1, 2, std::uint32_t(bubble.panel()->winId())}, bubble).size(), 3u);
}

TEST_F(CameraBubbleTest, NoCameraSaysSoAndShowsNothing)
{
    // With an empty list resolve() finds nothing, so the bubble has no camera to open.
    frames->cameras.clear();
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
    // Asks for a particular id, so a camera that was chosen earlier and is now absent must also
    // end in "No camera found."
    real.setVisible(true, std::string("no-such-camera"));
    desktop.settle();
    EXPECT_EQ(said, std::vector<QString>{QStringLiteral("No camera found.")});
    EXPECT_FALSE(real.isShown());
}

TEST_F(CameraBubbleTest, ACameraThatGoesAwayHidesTheBubbleAndSaysWhy)
{
    showBubble();
    frames->fail("front", "the device was unplugged");
    // Waits because the bubble may hide in a later turn of the event loop, not inside fail()
    // itself.
    EXPECT_TRUE(desktop.waitFor([&] { return !bubble.isShown(); }));
    EXPECT_EQ(notices, std::vector<QString>{QStringLiteral("Camera stopped: the device was unplugged")});
    EXPECT_FALSE(frames->running()) << "the camera is let go";
    // Turning it on again works as before.
    showBubble();
    EXPECT_TRUE(bubble.isShown());
}

TEST_F(CameraBubbleTest, SwitchingToACameraThatFailsKeepsThePreviousOneShowing)
{
    showBubble();
    // Set after showBubble(), so "front" is already running and only the opening of "back" fails.
    frames->failing = {"back"};
    bubble.setVisible(true, std::string("back"));
    EXPECT_TRUE(desktop.waitFor([&] { return !switches.empty(); }));
    EXPECT_EQ(switches, std::vector<QString>{QStringLiteral("Could not switch cameras: the device is busy")});
    // The failure must come through `noticed` alone: `failed` is for a bubble that hides.
    EXPECT_TRUE(notices.empty());
    EXPECT_FALSE(frames->running("back")) << "the failed camera is let go";
    EXPECT_TRUE(frames->running("front"));
    EXPECT_TRUE(bubble.isShown());
    EXPECT_EQ(bubble.shownCamera(), "front");
    // Still live: a new picture of the previous camera shows.
    EXPECT_TRUE(shows("front", QColor(0, 200, 0), QColor(250, 250, 0)));
    desktop.keep(desktop.screenshot(), "camera-switch-failed");

    // The camera shown failing afterwards leaves nothing to show: the bubble hides.
    frames->fail("front", "the device was unplugged");
    // The same kind of failure now hits the camera being shown, with no other to fall back on, so
    // it arrives in `notices`.
    EXPECT_TRUE(desktop.waitFor([&] { return !bubble.isShown(); }));
    EXPECT_EQ(notices, std::vector<QString>{QStringLiteral("Camera stopped: the device was unplugged")});
}

TEST_F(CameraBubbleTest, SwitchingCamerasKeepsTheOldPictureUntilTheNewCamerasFirst)
{
    showBubble();
    bubble.setVisible(true, std::string("back"));
    // Both cameras are open at once here: "back" has been opened but has not delivered a picture.
    EXPECT_TRUE(frames->running("back"));
    EXPECT_TRUE(frames->running("front")) << "until the new camera's first picture";
    // shows() sends to the named camera alone, so "back" still has no first picture while this
    // runs. The new colours prove that "front" is live and not just frozen on screen.
    EXPECT_TRUE(shows("front", QColor(0, 200, 0), QColor(250, 250, 0))) << "the old camera still shows";
    // The first picture from "back" is what completes the switch; the lines below check that
    // "front" was let go then, without any notice.
    EXPECT_TRUE(shows("back", QColor(255, 0, 255), QColor(0, 255, 255)));
    EXPECT_FALSE(frames->running("front")) << "the old camera goes with the new one's first picture";
    EXPECT_EQ(bubble.shownCamera(), "back");
    EXPECT_TRUE(switches.empty());
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(frames->opened, (std::vector<std::string>{"front", "back"}));
    // Choosing the camera shown again changes nothing.
    bubble.setVisible(true, std::string("back"));
    // Still two: choosing the camera already shown must not reopen it, or `opened` would hold a
    // third entry.
    EXPECT_EQ(frames->opened.size(), 2u);
}

}  // namespace
}  // namespace corvandel

namespace corvandel {
namespace {

// Takes one model and bubble through three failures in turn: no camera at all, a switch that
// fails, and the shown camera stopping. The first and last turn the setting off; the middle one
// must leave it on.
TEST(CameraNotices, TheModelShowsTheNoticeAndTurnsTheCameraOffOnlyWhenTheBubbleHides)
{
    PickerDesktop& desktop = PickerDesktop::shared();
    testing::TemporaryFolder folder;
    AppModel::Dependencies d;
    // Settings and spool go into the temporary folder, declared before the model so that it
    // outlives it.
    d.settingsFile = folder.file("defaults.json");
    d.spool = folder.file("spool");
    d.keychain = false;
    d.startQueue = false;
    d.refreshAtStart = false;
    AppModel model(std::move(d));
    auto* frames = new TestFrames;
    CameraBubble bubble{std::unique_ptr<CameraFrameSource>(frames)};
    model.setCameraBubble(&bubble);
    // Connects the two: from here the bubble's failures reach the model's message and its camera
    // setting.
    reportCameraFailures(bubble, model);

    frames->cameras.clear();
    model.setCameraOn(true);
    EXPECT_TRUE(desktop.waitFor([&] { return !model.cameraOn(); }));
    EXPECT_EQ(model.message(), "No camera found.");

    frames->cameras = {"front", "back"};
    // Cleared so that the wait further down ends on the new message and not on the one left from
    // the first failure.
    model.setMessage(std::nullopt);
    model.setCameraOn(true);
    EXPECT_TRUE(desktop.waitFor([&] { return bubble.isShown(); }));

    // A camera that fails to start is a notice; the one shown stays, and so does the setting.
    frames->failing = {"back"};
    model.setCameraID(std::string("back"));
    EXPECT_TRUE(desktop.waitFor([&] { return model.message().has_value(); }));
    EXPECT_EQ(model.message(), "Could not switch cameras: the device is busy");
    EXPECT_TRUE(model.cameraOn());
    EXPECT_TRUE(bubble.isShown());
    // The choice of "back" is undone: the model returns to the camera that is really showing, so
    // the setting and the picture agree.
    EXPECT_EQ(model.cameraID(), bubble.shownCamera()) << "the chosen camera is the one shown again";
    EXPECT_NE(model.cameraID(), std::optional<std::string>("back"));

    model.setMessage(std::nullopt);
    frames->fail("front", "the device was unplugged");
    // Waits for the setting, not the bubble, since it is the model's reaction that is under test.
    EXPECT_TRUE(desktop.waitFor([&] { return !model.cameraOn(); }));
    EXPECT_EQ(model.message(), "Camera stopped: the device was unplugged");
    EXPECT_FALSE(bubble.isShown());
}

}  // namespace
}  // namespace corvandel
