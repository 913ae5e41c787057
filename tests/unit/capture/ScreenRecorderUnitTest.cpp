// The recorder's own rules (geometry, stream set-up, heartbeat, pause, exclusion, stop reports,
// snapshot) against a fake capture service, with time driven by hand and the real encoder.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "FakeCaptureService.h"
#include "ManualExecutor.h"
#include "MediaProbe.h"
#include "SyntheticMedia.h"
#include "app/capture/Bench.h"
#include "app/capture/ScreenRecorder.h"
#include "core/Log.h"
#include "core/media/SampleBuffers.h"

namespace corvandel {
namespace {

using testing::FakeCaptureService;
using testing::FakeStream;
using testing::ManualExecutor;

Display display(PixelRect frame, double scale, std::uint32_t id = 1)
{
    Display result;
    result.id = id;
    result.name = "DP-" + std::to_string(id);
    result.frame = frame;
    result.scale = scale;
    return result;
}

CaptureWindow window(std::uint32_t id, PixelRect frame = {0, 0, 640, 480})
{
    CaptureWindow result;
    result.id = id;
    result.frame = frame;
    return result;
}

// A grey I420 picture whose luma is `luma`.
std::shared_ptr<const PixelBuffer> picture(int width, int height, std::uint8_t luma = 128)
{
    auto buffer = PixelBuffer::make(PixelFormat::i420, width, height);
    // Sets the chroma planes to 128, which means no colour; the luma plane is then overwritten,
    // including any padding at the row ends, since the fill covers stride × height.
    std::fill(buffer->bytes.begin(), buffer->bytes.end(), std::uint8_t(128));
    std::fill_n(buffer->plane(0), std::size_t(buffer->strides[0]) * std::size_t(height), luma);
    return buffer;
}

// The frames of displays and windows are in pixels and are divided by the scale: 800 × 600 on the
// scale-2 display is 400 × 300 points. An area is already in points, so 400 × 300 stays as it is.
// A scale of 0 is replaced by 2, and a window that touches no display gets 2 as well. The window
// at x = 2900 has 124 of its 400 columns on the first display and 276 on the second, so the order
// of the list decides, not the larger part.
TEST(ScreenRecorderGeometryTest, PointSizeAndScaleOfEachTarget)
{
    const Display retina = display({0, 0, 3024, 1964}, 2.0, 1);
    const Display plain = display({3024, 0, 1920, 1080}, 1.0, 2);
    const std::vector<Display> displays = {retina, plain};
    struct Case {
        const char* name;
        CaptureTarget target;
        ScreenRecorder::Geometry expected;
    };
    const Case cases[] = {
        {"display at scale 2", CaptureTarget::ofDisplay(retina), {1512, 982, 2}},
        {"display at scale 1", CaptureTarget::ofDisplay(plain), {1920, 1080, 1}},
        {"display without a usable scale", CaptureTarget::ofDisplay(display({0, 0, 1000, 600}, 0, 3)), {500, 300, 2}},
        {"area on a scale-2 display", CaptureTarget::ofArea(retina, {10, 20, 400, 300}), {400, 300, 2}},
        {"window on the scale-2 display", CaptureTarget::ofWindow(window(7, {100, 100, 800, 600})), {400, 300, 2}},
        {"window on the scale-1 display", CaptureTarget::ofWindow(window(7, {3100, 50, 800, 600})), {800, 600, 1}},
        {"window across both takes the first", CaptureTarget::ofWindow(window(7, {2900, 0, 400, 400})), {200, 200, 2}},
        {"window on no display", CaptureTarget::ofWindow(window(7, {-5000, -5000, 800, 600})), {400, 300, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ScreenRecorder::geometry(c.target, displays), c.expected) << c.name;
}

// Runs a real ScreenRecorder on a fake service and a queue that moves when the test says so. The
// usual path: recorder() builds the streams, frameNow() delivers pictures through them,
// advanceTo() lets timers fire, and after stop() recordedTimes() reads the finished file back.
class ScreenRecorderUnitTest : public ::testing::Test {
protected:
    ScreenRecorderUnitTest() { service_->displays = {display({0, 0, 3024, 1964}, 2.0)}; }

    ScreenRecorder::Options options() const
    {
        ScreenRecorder::Options result;
        result.target = CaptureTarget::ofDisplay(service_->displays.front());
        result.frameSize = FrameSize::fit(1920, 1080, 1);
        result.fps = 30;
        return result;
    }

    // The clock handed over reads the fixture, and service_->streams holds plain pointers to
    // streams the recorder owns, so a test must keep the recorder alive while it uses a stream.
    std::unique_ptr<ScreenRecorder> recorder(ScreenRecorder::Options options)
    {
        return std::make_unique<ScreenRecorder>(std::move(options), take_.handler(),
            ScreenRecorder::Environment{service_, &queue_, [this] { return now(); }});
    }

    // The host clock, moved with the executor's clock.
    MediaTime now() const
    {
        // The clock starts at 100 seconds, not at zero, so advanceTo(2) makes now() 102 seconds;
        // recordedTimes() takes the first time off again.
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(queue_.now() - start_).count();
        return MediaTime::make(100'000'000'000 + elapsed, MediaTime::nanoseconds);
    }

    // Takes a point in time counted from the start of the test, not a step: advanceTo(0.3)
    // followed by advanceTo(1.2) moves the queue by 0.3 and then 0.9. Give rising values, since an
    // earlier one would mean a negative step.
    void advanceTo(double secondsFromStart)
    {
        const auto target = start_ +
            std::chrono::duration_cast<ManualExecutor::Clock::duration>(
                std::chrono::duration<double>(secondsFromStart));
        queue_.advance(target - queue_.now());
    }

    // A frame stamped now, delivered the way the backend does.
    void frameNow(FakeStream& stream, int width, int height)
    {
        // Delivery just posts a task, so without runReady() the recorder would not have seen the
        // frame by the time the test goes on.
        stream.deliverFrame(*SampleBuffers::video(picture(width, height), now(), MediaTime::invalid()));
        queue_.runReady();
    }

    // Presentation times of the recorded frames, from the first one.
    std::vector<double> recordedTimes()
    {
        auto times = testing::videoPacketTimes(take_.save(folder_.file("take.mp4")));
        // Packets may be stored in decoding order, which differs from display order when the
        // encoder reorders frames.
        std::sort(times.begin(), times.end());
        const double first = times.empty() ? 0 : times.front();
        for (auto& time : times)
            time -= first;
        return times;
    }

    std::shared_ptr<FakeCaptureService> service_ = std::make_shared<FakeCaptureService>();
    ManualExecutor queue_;
    // Initialised from queue_, so it has to be declared after it.
    const ManualExecutor::Clock::time_point start_ = queue_.now();
    testing::Take take_;
    testing::TemporaryFolder folder_;
};

// The tolerance of 0.02 s is less than one frame at 30 fps (0.033 s), so a frame that is a whole
// slot off is noticed. A failed ASSERT leaves this helper but not the calling test.
void expectTimes(const std::vector<double>& actual, const std::vector<double>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 0.02) << "frame " << i;
}

TEST_F(ScreenRecorderUnitTest, StreamConfigurationFollowsTheOptions)
{
    struct Case {
        const char* name;
        int fps;
        bool systemAudio;
        bool microphone;
        int queueDepth;
    };
    // The rows at 31 and 30 fps sit on either side of the limit at which the queue depth goes from
    // 6 to 8.
    const Case cases[] = {
        {"60 fps, silent", 60, false, false, 8},
        {"31 fps", 31, false, false, 8},
        {"30 fps with sound", 30, true, false, 6},
        {"24 fps with both", 24, true, true, 6},
    };
    for (const auto& c : cases) {
        auto o = options();
        o.fps = c.fps;
        o.systemAudio = c.systemAudio;
        o.microphone = c.microphone;
        o.microphoneId = c.microphone ? std::optional<std::string>("usb-mic") : std::nullopt;
        // Drops the pointer from the previous round, whose recorder is gone, so that front() is
        // this round's stream.
        service_->streams.clear();
        auto take = recorder(o);
        ASSERT_EQ(service_->streams.size(), 1u) << c.name;
        const FakeStream& stream = *service_->streams.front();
        EXPECT_EQ(take->width(), 1662) << c.name;
        EXPECT_EQ(take->height(), 1080) << c.name;
        EXPECT_EQ(stream.configuration.width, 1662) << c.name;
        EXPECT_EQ(stream.configuration.height, 1080) << c.name;
        EXPECT_EQ(stream.configuration.minimumFrameInterval, MediaTime::make(1, c.fps)) << c.name;
        EXPECT_EQ(stream.configuration.queueDepth, c.queueDepth) << c.name;
        EXPECT_TRUE(stream.configuration.showsCursor) << c.name;
        EXPECT_TRUE(stream.configuration.scalesToFit) << c.name;
        EXPECT_FALSE(stream.configuration.sourceRect) << c.name;
        EXPECT_EQ(stream.configuration.capturesAudio, c.systemAudio) << c.name;
        EXPECT_EQ(stream.configuration.capturesMicrophone, c.microphone) << c.name;
        EXPECT_EQ(stream.configuration.microphoneDeviceId, o.microphoneId) << c.name;
        EXPECT_TRUE(stream.screen) << c.name;
        EXPECT_EQ(stream.sound.count(StreamOutputType::audio), c.systemAudio ? 1u : 0u) << c.name;
        EXPECT_EQ(stream.sound.count(StreamOutputType::microphone), c.microphone ? 1u : 0u) << c.name;
        EXPECT_EQ(take->mixer() != nullptr, c.systemAudio || c.microphone) << c.name;
    }
}

// The area is given in points and the source rectangle in pixels, so at scale 2 {100, 50, 400,
// 300} becomes {200, 100, 800, 600}. With a native frame size the recording is as large as that
// rectangle.
TEST_F(ScreenRecorderUnitTest, AreaIsASourceRectangleInDisplayPixels)
{
    auto o = options();
    o.target = CaptureTarget::ofArea(service_->displays.front(), {100, 50, 400, 300});
    o.frameSize = FrameSize::native();
    auto take = recorder(o);
    const FakeStream& stream = *service_->streams.front();
    EXPECT_EQ(stream.configuration.sourceRect, (PixelRect{200, 100, 800, 600}));
    EXPECT_EQ(take->width(), 800);
    EXPECT_EQ(take->height(), 600);
    EXPECT_FALSE(stream.filter.window);
}

// streams[0] is the picture and streams[1] the sound, in the order the recorder asks for them.
TEST_F(ScreenRecorderUnitTest, WindowTakeWithASoundDisplayRecordsSoundFromASecondStream)
{
    auto o = options();
    o.target = CaptureTarget::ofWindow(window(42, {10, 10, 800, 600}));
    o.frameSize = FrameSize::native();
    o.systemAudio = true;
    o.audioDisplay = service_->displays.front();
    auto take = recorder(o);
    ASSERT_EQ(service_->streams.size(), 2u);
    const FakeStream& picture = *service_->streams[0];
    const FakeStream& sound = *service_->streams[1];
    ASSERT_TRUE(picture.filter.window);
    EXPECT_EQ(picture.filter.window->id, 42u);
    EXPECT_FALSE(picture.configuration.capturesAudio);
    EXPECT_EQ(picture.sound.size(), 0u);
    // The sound stream still has a picture size and rate; they are kept tiny, 2 × 2 at one frame a
    // second, and no screen handler is attached to receive its frames.
    EXPECT_EQ(sound.configuration.width, 2);
    EXPECT_EQ(sound.configuration.height, 2);
    EXPECT_EQ(sound.configuration.minimumFrameInterval, MediaTime::make(1, 1));
    EXPECT_TRUE(sound.configuration.capturesAudio);
    EXPECT_FALSE(sound.screen);
    EXPECT_EQ(sound.sound.count(StreamOutputType::audio), 1u);

    take->start();
    EXPECT_TRUE(picture.started);
    EXPECT_TRUE(sound.started);
}

TEST_F(ScreenRecorderUnitTest, StoppedStreamsAreLoggedByNameAndReported)
{
    auto o = options();
    o.target = CaptureTarget::ofWindow(window(42, {10, 10, 800, 600}));
    o.systemAudio = true;
    o.audioDisplay = service_->displays.front();
    auto take = recorder(o);
    std::vector<std::string> logged;
    // The observer is set for the whole program and captures a local vector, so it has to be taken
    // off before this test returns.
    Log::setObserver([&](const std::string& category, LogLevel level, const std::string& message) {
        if (category == "capture" && level == LogLevel::error)
            logged.push_back(message);
    });
    std::vector<std::string> reported;
    take->setOnError([&](const CaptureError& error) { reported.push_back(error.what()); });

    // Called directly, with no runReady() before the checks, so the log line and the report must
    // both be made within the call itself.
    service_->streams[0]->onStop(CaptureError("X11Capture", 3, "the window was destroyed"));
    service_->streams[1]->onStop(CaptureError("PulseAudio", 2, "the sound server went away"));
    Log::setObserver(nullptr);

    EXPECT_EQ(logged,
        (std::vector<std::string>{"capture stream stopped: X11Capture 3 — the window was destroyed",
            "computer-sound stream stopped: PulseAudio 2 — the sound server went away"}));
    EXPECT_EQ(reported, (std::vector<std::string>{"the window was destroyed", "the sound server went away"}));
}

TEST_F(ScreenRecorderUnitTest, HeartbeatRepeatsAStillFrameEveryHalfSecond)
{
    auto take = recorder(options());
    FakeStream& stream = *service_->streams.front();
    take->start();
    frameNow(stream, 1662, 1080);
    // Stops between beats: the repeats fall at 0.5, 1.0, 1.5 and 2.0, and the next would be due at
    // 2.5.
    advanceTo(2.2);
    take->stop();
    expectTimes(recordedTimes(), {0, 0.5, 1.0, 1.5, 2.0});
}

// Beats keep to a half-second grid counted from start(). If each new frame restarted the timer
// instead, the repeat would fall at 0.8, not at 1.0.
TEST_F(ScreenRecorderUnitTest, NewFramesHoldTheHeartbeatBack)
{
    auto take = recorder(options());
    FakeStream& stream = *service_->streams.front();
    take->start();
    frameNow(stream, 1662, 1080);
    advanceTo(0.3);
    frameNow(stream, 1662, 1080);
    advanceTo(1.2);  // the beat at 0.5 is too soon after 0.3; the one at 1.0 repeats it
    take->stop();
    expectTimes(recordedTimes(), {0, 0.3, 1.0});
}

// Without start() there is no heartbeat, so the file holds just the frames delivered here. The
// pause from 10 to 13 takes out 3 seconds: the frame of 14 is written at 11, one second after the
// first.
TEST_F(ScreenRecorderUnitTest, PausedTimeIsTakenOutOfEveryLaterFrame)
{
    auto take = recorder(options());
    FakeStream& stream = *service_->streams.front();
    advanceTo(10);
    frameNow(stream, 1662, 1080);
    take->setPaused(true);
    advanceTo(12);
    frameNow(stream, 1662, 1080);  // dropped: paused
    advanceTo(13);
    take->setPaused(false);
    advanceTo(14);
    frameNow(stream, 1662, 1080);  // captured at 14, written at 11
    take->stop();
    expectTimes(recordedTimes(), {0, 1.0});
}

// Paused time is 3.7 - 0.7 = 3 seconds, so the beat at 4.0 is written at 1.0, half a second after
// the repeat at 0.5, and the file shows no sign of the pause.
TEST_F(ScreenRecorderUnitTest, PauseLeavesNoGapInTheHeartbeat)
{
    auto take = recorder(options());
    FakeStream& stream = *service_->streams.front();
    take->start();
    frameNow(stream, 1662, 1080);
    advanceTo(0.7);  // a repeat at 0.5
    take->setPaused(true);
    advanceTo(3.7);  // three seconds paused: no repeats
    take->setPaused(false);
    queue_.runReady();
    advanceTo(5.2);  // repeats at 4.0, 4.5, 5.0 are written at 1.0, 1.5, 2.0
    take->stop();
    expectTimes(recordedTimes(), {0, 0.5, 1.0, 1.5, 2.0});
}

TEST_F(ScreenRecorderUnitTest, AFailedStartLeavesNothingRunningAndCannotBeRepeated)
{
    // The sound stream of a window take refuses to start after the picture stream started.
    auto o = options();
    o.target = CaptureTarget::ofWindow(window(42, {10, 10, 800, 600}));
    o.systemAudio = true;
    o.audioDisplay = service_->displays.front();
    auto take = recorder(o);
    ASSERT_EQ(service_->streams.size(), 2u);
    FakeStream& picture = *service_->streams[0];
    FakeStream& sound = *service_->streams[1];
    sound.startFailure = CaptureError("PulseAudio", 5, "no sound server");

    EXPECT_THROW(take->start(), CaptureError);
    EXPECT_TRUE(picture.started);
    EXPECT_TRUE(picture.stopped) << "the stream that did start is stopped again";
    // stopCapture() reaches the stream that failed too, so a backend has to accept a stop without
    // a successful start.
    EXPECT_TRUE(sound.stopped);
    EXPECT_FALSE(queue_.nextTimer()) << "no heartbeat";

    // A second start fails the same way instead of touching a stream that is gone.
    sound.startFailure.reset();
    // The fake would now start without complaint, so this error must come from the recorder, which
    // repeats the one from the first attempt.
    try {
        take->start();
        FAIL() << "a second start after a failure";
    } catch (const CaptureError& error) {
        EXPECT_STREQ(error.what(), "no sound server");
    }
    EXPECT_FALSE(queue_.nextTimer());
    EXPECT_EQ(take->stop(), 0);
}

TEST_F(ScreenRecorderUnitTest, StartingTwiceOrAfterTheStopFailsWithoutStoppingTheTake)
{
    auto take = recorder(options());
    FakeStream& stream = *service_->streams.front();
    take->start();
    frameNow(stream, 1662, 1080);
    EXPECT_THROW(take->start(), CaptureError);
    EXPECT_FALSE(stream.stopped) << "the running take goes on";
    // The heartbeat must have survived the refused second start: the repeat at 0.5 is the proof
    // that the running take was left alone.
    advanceTo(0.6);
    take->stop();
    EXPECT_THROW(take->start(), CaptureError);
    expectTimes(recordedTimes(), {0, 0.5});
}

// Delivery ends at 0.4, before the first beat at 0.5, so an extra time in the file would have to
// come from one of the three incomplete frames.
TEST_F(ScreenRecorderUnitTest, FramesThatAreNotCompleteAreIgnored)
{
    auto take = recorder(options());
    FakeStream& stream = *service_->streams.front();
    take->start();
    frameNow(stream, 1662, 1080);  // complete, at 0
    const FrameStatus others[] = {FrameStatus::idle, FrameStatus::blank, FrameStatus::stopped};
    for (int i = 0; i < 3; ++i) {
        advanceTo(0.1 * (i + 1));
        stream.deliverFrame(
            *SampleBuffers::video(picture(1662, 1080, 235), now(), MediaTime::invalid()), others[std::size_t(i)]);
        queue_.runReady();
    }
    advanceTo(0.4);
    frameNow(stream, 1662, 1080);  // complete, at 0.4
    take->stop();
    expectTimes(recordedTimes(), {0, 0.4});
    // Luma 128 shows as a grey of about 130 and the ignored frames' 235 as white, so a limit of
    // 200 tells them apart.
    EXPECT_LT(qGray(take->snapshot().pixel(120, 70)), 200) << "the snapshot is the last complete frame";
}

TEST_F(ScreenRecorderUnitTest, SoundDuringAPauseIsDroppedAndLaterSoundShiftedLikeThePicture)
{
    // 440 Hz before the pause, 1000 Hz while paused, 660 Hz after it; two seconds each.
    auto o = options();
    o.systemAudio = true;
    o.frameSize = FrameSize::fit(320, 240, 1);
    auto take = recorder(o);
    FakeStream& stream = *service_->streams.front();
    take->start();
    std::int64_t toneFrame = 0;
    const auto step = [&](double hertz) {
        // The writer takes frames in real time and drops one its encoder has no room for; a loaded
        // machine may keep the encoder from running for a while, so a dropped frame is offered
        // again until it is taken.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The frame counts as taken when droppedFrames() stays the same over one delivery. The
        // deadline uses the real clock, because the queue's clock stands still in this loop; a
        // frame offered again keeps its time stamp.
        for (std::int64_t dropped = take->writer().droppedFrames();; dropped = take->writer().droppedFrames()) {
            frameNow(stream, take->width(), take->height());
            if (take->writer().droppedFrames() == dropped || std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        for (int k = 0; k < 10; ++k) {  // 10 ms buffers covering the next 0.1 s
            // 480 frames at 48 kHz are 10 ms, so the ten buffers are stamped 0 to 90 ms ahead of
            // now() and meet the next step's first buffer without a gap.
            const MediaTime at = now() + MediaTime::make(k * 480, 48'000);
            stream.deliverSound(StreamOutputType::audio,
                *SampleBuffers::audio(testing::tone(toneFrame, 480, 2, 48'000, hertz), 2, 48'000, at));
            toneFrame += 480;
        }
        queue_.runReady();
    };
    for (int i = 0; i < 20; ++i) {
        advanceTo(0.1 * i);
        step(440);
    }
    advanceTo(2.0);
    take->setPaused(true);
    for (int i = 20; i < 40; ++i) {
        advanceTo(0.1 * i);
        step(1000);
    }
    advanceTo(4.0);
    take->setPaused(false);
    for (int i = 40; i < 60; ++i) {
        advanceTo(0.1 * i);
        step(660);
    }
    advanceTo(6.0);
    take->stop();

    const std::string file = take_.save(folder_.file("pause.mp4"));
    const std::vector<double> times = recordedTimes();
    ASSERT_GE(times.size(), 2u);
    EXPECT_LE(times.back(), 4.0 + 1e-3) << "two seconds paused are taken out of the picture";
    EXPECT_GT(times.back(), 3.5);
    const std::vector<float> sound = testing::decodedSound(file);
    // Both ends are clamped to the length of the sound, so a recording that is too short gives an
    // empty or shorter span, not an iterator past the end.
    const auto span = [&](double from, double to) {
        return std::vector<float>(sound.begin() + std::ptrdiff_t(std::min(sound.size(), std::size_t(from * 48'000))),
            sound.begin() + std::ptrdiff_t(std::min(sound.size(), std::size_t(to * 48'000))));
    };
    EXPECT_NEAR(double(sound.size()) / 48'000, 4.0, 0.15) << "nor of the sound";
    // The spans stay 0.2 s away from the start, the cut at 2.0 and the end, where the encoder may
    // smear one sound into the next.
    EXPECT_GT(testing::toneStrength(span(0.2, 1.8), 440), 0.1);
    EXPECT_GT(testing::toneStrength(span(2.2, 3.8), 660), 0.1) << "sound after the pause follows at once";
    EXPECT_LT(testing::toneStrength(span(2.2, 3.8), 440), 0.02);
    EXPECT_LT(testing::toneStrength(sound, 1000), 0.01) << "no sound from the pause";
}

// The excluded windows are compared as a set, so 9, 5 after 5, 9 changes nothing. Each real change
// sends a whole new filter: first one with window 5 alone, then one that excludes no window.
TEST_F(ScreenRecorderUnitTest, ExcludeReplacesTheFilterOnlyWhenTheSetChanges)
{
    auto o = options();
    o.excluded = {window(5), window(9)};
    auto take = recorder(o);
    FakeStream& stream = *service_->streams.front();
    EXPECT_EQ(stream.filter.excludedWindowIds, (std::vector<std::uint32_t>{5, 9}));

    take->exclude({window(9), window(5)});
    EXPECT_TRUE(stream.filterUpdates.empty()) << "the same windows in another order";
    take->exclude({window(5)});
    take->exclude({});
    ASSERT_EQ(stream.filterUpdates.size(), 2u);
    EXPECT_EQ(stream.filterUpdates[0].excludedWindowIds, (std::vector<std::uint32_t>{5}));
    EXPECT_EQ(stream.filterUpdates[0].display, service_->displays.front());
    EXPECT_TRUE(stream.filterUpdates[1].excludedWindowIds.empty());
}

TEST_F(ScreenRecorderUnitTest, WindowTakeIgnoresExclude)
{
    auto o = options();
    o.target = CaptureTarget::ofWindow(window(42));
    auto take = recorder(o);
    take->exclude({window(5)});
    EXPECT_TRUE(service_->streams.front()->filterUpdates.empty());
}

TEST_F(ScreenRecorderUnitTest, SnapshotIsTheLastFrame240PixelsWide)
{
    auto o = options();
    o.frameSize = FrameSize::native();
    auto take = recorder(o);
    EXPECT_TRUE(take->snapshot().isNull());
    FakeStream& stream = *service_->streams.front();
    stream.deliverFrame(*SampleBuffers::video(picture(3024, 1964, 235), now(), MediaTime::invalid()));
    queue_.runReady();
    const QImage image = take->snapshot();
    EXPECT_EQ(image.width(), 240);
    // The height is rounded to the nearest pixel, 1964 × 240 / 3024 = 155.9 to 156; recorded
    // frames are instead lowered to an even number.
    EXPECT_EQ(image.height(), 156);
    // Luma 235 is white in limited range and becomes 255. Read as full range it would stay 235 and
    // fall under this limit.
    EXPECT_GE(qGray(image.pixel(120, 78)), 240) << "limited-range white";
}

// Sets environment variables for its lifetime (an empty value unsets one), then restores them.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& values)
    {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            // Copied at once, because setenv() may invalidate the pointer from getenv(). The
            // optional keeps a variable that was unset apart from one that was set to nothing.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnvironment()
    {
        // Restores in the order of saving, so name a variable once per list: a second entry would
        // save the value the first had just set and leave that behind.
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(CaptureServiceTest, WithoutADisplayTheServiceSaysWhy)
{
    std::shared_ptr<CaptureService> service;
    {
        // The block ends before the checks, so the service must settle its reason while it is
        // being created; afterwards the previous environment is back.
        ScopedEnvironment environment(
            {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_SESSION_TYPE", ""}, {"CORVANDEL_FORCE_X11", ""}});
        service = platformCaptureService();
    }
    EXPECT_EQ(service->unavailableReason(), "no display");
    EXPECT_TRUE(service->shareableContent(true).displays.empty());
    try {
        service->makeStream(ContentFilter::ofDisplay(Display{}), StreamConfiguration{}, {});
        FAIL() << "a stream without a display";
    } catch (const CaptureError& error) {
        EXPECT_STREQ(error.what(), "no display");
    }
}

TEST(CaptureServiceTest, AWaylandSessionIsRefusedWithAReasonUnlessX11IsForced)
{
    const std::string wayland = waylandSessionReason;
    struct Case {
        const char* name;
        const char* display;
        const char* waylandDisplay;
        const char* sessionType;
        const char* forceX11;
        std::string reason;
    };
    // Either sign of Wayland, the session type or WAYLAND_DISPLAY, is enough for a refusal, and it
    // goes before a missing X display: with DISPLAY unset in a Wayland session the Wayland reason
    // wins. CORVANDEL_FORCE_X11 counts when it is exactly 1, and it lifts the Wayland refusal but
    // not the need for a DISPLAY. An empty text in a row unsets the variable.
    const Case cases[] = {
        {"an X11 session", ":42", "", "x11", "", ""},
        {"X without a session type", ":42", "", "", "", ""},
        {"a Wayland session type", ":42", "", "wayland", "", wayland},
        {"only a Wayland display", ":42", "wayland-0", "", "", wayland},
        {"a Wayland session without Xwayland", "", "wayland-0", "wayland", "", wayland},
        {"forced to X11", ":42", "wayland-0", "wayland", "1", ""},
        {"forced only by 1", ":42", "wayland-0", "wayland", "yes", wayland},
        {"forced, but no X server", "", "wayland-0", "wayland", "1", "no display"},
        {"no display at all", "", "", "tty", "", "no display"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<CaptureService> service;
        {
            ScopedEnvironment environment({{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", c.waylandDisplay},
                {"XDG_SESSION_TYPE", c.sessionType}, {"CORVANDEL_FORCE_X11", c.forceX11}});
            service = platformCaptureService();
        }
        EXPECT_EQ(service->unavailableReason(), c.reason);
        if (!c.reason.empty()) {
            EXPECT_TRUE(service->shareableContent(true).displays.empty());
            try {
                service->makeStream(ContentFilter::ofDisplay(Display{}), StreamConfiguration{}, {});
                ADD_FAILURE() << "a stream in a session that cannot be captured";
            } catch (const CaptureError& error) {
                EXPECT_EQ(error.what(), c.reason);
            }
        }
    }
}

TEST(BenchArgumentsTest, OnlyFiniteNonNegativeValuesStartARun)
{
    struct Case {
        double seconds, gop, mbps;
        long long fps;
        bool valid;
    };
    const double inf = INFINITY, nan = NAN;
    // The limits shown by the rows: seconds and gop may be 0 but mbps may not, gop ends at 86,400
    // and fps runs from 1 to 1000. NaN has its own rows because an ordered comparison with it is
    // false, so a check written as x < 0 would let it through. 1e300 is finite and still refused
    // for mbps and gop.
    const Case cases[] = {
        {10, 2, 6, 30, true},
        {0, 0, 0.000001, 1, true},
        {3, 4, 25, 60, true},
        {10, 2, 6, 1000, true},
        {-1, 2, 6, 30, false},
        {inf, 2, 6, 30, false},
        {nan, 2, 6, 30, false},
        {10, -0.5, 6, 30, false},
        {10, inf, 6, 30, false},
        {10, nan, 6, 30, false},
        {10, 2, -6, 30, false},
        {10, 2, 0, 30, false},
        {10, 2, inf, 30, false},
        {10, 2, nan, 30, false},
        {10, 2, 1e300, 30, false},
        {10, 2, 6, 0, false},
        {10, 2, 6, -30, false},
        {10, 2, 6, 1001, false},
        {10, 86'400, 6, 30, true},
        {10, 86'401, 6, 30, false},
        {10, 1e300, 6, 30, false},
    };
    // invalidArguments() returns a value when it refuses, so an empty result means the run may
    // start.
    for (const auto& c : cases)
        EXPECT_EQ(!Bench::invalidArguments(c.seconds, c.gop, c.mbps, c.fps).has_value(), c.valid)
            << c.seconds << " " << c.gop << " " << c.mbps << " " << c.fps;
}

}  // namespace
}  // namespace corvandel
