// Real takes of an area and of a window chosen through the pickers: the model runs the take with
// the real capture and encoders; the upload answers every send at once. The recording is checked
// with ffprobe and a decoded frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ManagedWindow.h"
#include "MediaProbe.h"
#include "PickerDesktop.h"
#include "app/AppModel.h"
#include "app/Pickers.h"
#include "app/pickers/AreaPicker.h"
#include "app/pickers/WindowPicker.h"
#include "platform/secret/Keychain.h"
#include "platform/x11/WindowList.h"
#include "platform/x11/XcbSupport.h"

namespace corvandel {
namespace {

using testing::ManagedWindow;
using testing::PickerDesktop;

// Drives the application model through a full take: a test calls choose(), picks with the mouse,
// and recordAndStop() waits for the recording, stops it and saves the segments as one file to
// measure. SetUp() builds the model with its outside parts replaced: credentials in memory, a
// picker role that runs the real pickers, instant uploads, no cameras and a recorder whose
// segments also go to `take`. Known colours on the desktop then show whether the video covers the
// chosen pixels. The model is given a plain pointer to the fixture's pickers, so it has to go
// before them.
class MemoryStore final : public SecretStore {
public:
    std::string read() override { return "token-1"; }
    void write(const std::string&) override { }
    std::string unavailableReason() const override { return {}; }
};

// The shell's part in a take, with the real pickers: the area picker offers the last selection.
class PickerRole final : public Pickers {
public:
    void pickWindow(WindowDone done) override { windows.start(std::move(done)); }
    void pickArea(std::vector<Display> displays, AreaDone done) override
    {
        areas.start(std::move(displays), lastAreaRect, [this, done = std::move(done)](auto result) {
            // Saved before `done` is called, so code run from there already sees the new
            // rectangle. A cancelled pick comes through here as well, and its selection is kept
            // too.
            lastAreaRect = areas.rect();
            done(std::move(result));
        });
    }
    WindowPicker windows;
    AreaPicker areas;
    std::optional<PointRect> lastAreaRect;
};

// ffprobe prints one line such as "400,300". Should it print nothing usable, the size stays 0 × 0
// and the comparison fails.
std::pair<int, int> videoSize(const std::string& file)
{
    const auto result = testing::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
        "stream=width,height", "-of", "csv=p=0", file});
    int width = 0;
    int height = 0;
    std::sscanf(result.standardOutput.c_str(), "%d,%d", &width, &height);
    return {width, height};
}

class RealTakeTest : public ::testing::Test {
protected:
    PickerDesktop& desktop = PickerDesktop::shared();
    testing::TemporaryFolder folder;
    testing::Take take;
    PickerRole pickers;
    std::unique_ptr<AppModel> model;

    void SetUp() override
    {
        Keychain::setStore(std::make_shared<MemoryStore>());
        const std::filesystem::path settings = std::filesystem::path(folder.path()) / "defaults.json";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the model is made. Native size is what lets the tests expect the picked area's own width
        // and height.
        std::ofstream(settings) << nlohmann::json{{"accountEmail", "me@example.com"}, {"countdown", false},
            {"codec", "h264"}, {"mic", false}, {"sound", false}, {"size", "native"},
            {"fps", 30}}.dump();
        AppModel::Dependencies d;
        d.settingsFile = settings;
        d.spool = std::filesystem::path(folder.path()) / "spool";
        d.bundledServerURL = "http://127.0.0.1:9";
        // Answers from a thread of its own, so `done` is not called from inside the send hook
        // itself.
        d.queueHooks.send = [](const CorvandelClient&, const UploadJob&, const UploadBody&,
                                UploadQueueHooks::Done done) { std::thread([done] { done(std::nullopt); }).detach(); };
        // Reports 2^40 bytes, 1 TiB, so a nearly full test machine does not change the outcome.
        d.queueHooks.freeSpace = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(1ull << 40); };
        d.listCameras = [] { return std::vector<CameraDevice>{}; };
        // Slips in between recorder and model: the model's handler still gets the segments, and
        // the test gathers the same ones in `take`.
        d.makeRecorder = [this](ScreenRecorder::Options options, ScreenRecorder::SegmentHandler onSegment) {
            auto keep = take.handler();
            return std::make_shared<ScreenRecorder>(std::move(options), [keep, onSegment](Segment segment) {
                // Must come first: the next line moves the segment away.
                keep(segment);
                onSegment(std::move(segment));
            });
        };
        model = std::make_unique<AppModel>(std::move(d));
        model->setPickers(&pickers);
        ASSERT_TRUE(desktop.waitFor([&] { return model->configured(); }));
    }

    void TearDown() override
    {
        // The model goes while the memory store is still set, so nothing it does on the way out
        // reaches another store.
        model.reset();
        Keychain::setStore(nullptr);
    }

    // Records for a moment once the picker has handed over, stops, and saves the take.
    std::string recordAndStop()
    {
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_TRUE(desktop.waitFor(
            [&] { return model->phase().kind == AppModel::PhaseKind::recording; }, std::chrono::seconds(30)))
            << model->message().value_or("");
        desktop.settle(std::chrono::milliseconds(1500));
        model->stop("stopped by the person");
        EXPECT_TRUE(desktop.waitFor(
            [&] { return model->phase().kind == AppModel::PhaseKind::done; }, std::chrono::seconds(30)));
        return take.save(folder.file("take.mp4"));
    }
};

TEST_F(RealTakeTest, AnAreaDrawnOnTheSecondMonitorIsRecordedExactly)
{
    // Green, with a blue square in its middle, on the second monitor.
    ManagedWindow green(desktop.desktop().display(), {1380, 150, 600, 450}, 0x20c040, "Paint", "green");
    ManagedWindow blue(desktop.desktop().display(), {1580, 300, 100, 100}, 0x2040e0, "Paint", "blue");
    desktop.settle();
    model->choose(CaptureMode::area);
    ASSERT_TRUE(desktop.waitFor([&] { return pickers.areas.panels().size() == 2; }));
    desktop.settle(std::chrono::milliseconds(300));
    // 1480..1880 × 250..550: the blue square's middle (1630, 350) lands at (150, 100).
    desktop.drive(testing::dragArguments(1480, 250, 1880, 550));
    desktop.drive({"xdotool", "key", "Return"});

    const std::string file = recordAndStop();
    EXPECT_EQ(videoSize(file), std::make_pair(400, 300));
    // The square is 0x2040e0, so red 32 and blue 224; the wide limits leave room for lossy h264
    // colour.
    const testing::Rgb middle = testing::lastFramePixel(file, 150, 100);
    EXPECT_LT(middle.red, 90);
    EXPECT_GT(middle.blue, 170) << middle.red << "," << middle.green << "," << middle.blue;
    const testing::Rgb corner = testing::lastFramePixel(file, 20, 280);
    EXPECT_GT(corner.green, 150) << corner.red << "," << corner.green << "," << corner.blue;
    // Desktop-wide, not relative to the second monitor, where x would be 200.
    EXPECT_EQ(pickers.lastAreaRect, (PointRect{1480, 250, 400, 300}));
}

TEST_F(RealTakeTest, AWindowClickedInThePickerIsRecordedExactly)
{
    ManagedWindow orange(desktop.desktop().display(), {200, 200, 400, 260}, 0xf08020, "Notes", "draft");
    desktop.settle();
    PixelRect frame;
    // The window manager adds its own frame around the 400 × 260 client area, so the expected size
    // has to be looked up.
    for (const CaptureWindow& w : listWindows(connectToDisplay().get(), true))
        if (w.id == orange.id())
            frame = w.frame;
    model->choose(CaptureMode::window);
    ASSERT_TRUE(desktop.waitFor([&] { return pickers.windows.panels().size() == 2; }));
    desktop.settle(std::chrono::milliseconds(300));
    desktop.drive({"xdotool", "mousemove", "400", "330", "click", "1"});

    const std::string file = recordAndStop();
    // The window with its frame, in even pixels.
    EXPECT_EQ(videoSize(file), std::make_pair(frame.width / 2 * 2, frame.height / 2 * 2));
    const testing::Rgb middle = testing::lastFramePixel(file, frame.width / 2, frame.height / 2 + 10);
    EXPECT_GT(middle.red, 200);
    EXPECT_LT(middle.blue, 90) << middle.red << "," << middle.green << "," << middle.blue;
}

}  // namespace
}  // namespace corvandel
