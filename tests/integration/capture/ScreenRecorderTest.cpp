// The screen recorder against a real X server (a private Xvfb per test), the PulseAudio daemon of
// the test run and the real encoders; recordings are read back with ffprobe and ffmpeg.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "MediaProbe.h"
#include "Mp4Boxes.h"
#include "Process.h"
#include "SoundSources.h"
#include "TestWindows.h"
#include "app/capture/ScreenRecorder.h"
#include "core/Log.h"

namespace corvandel {
namespace {

using testing::MovingContent;
using testing::Rgb;
using testing::TestWindow;
using testing::waitUntil;

constexpr int screenWidth = 960;
constexpr int screenHeight = 540;

void waitSeconds(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool near(const Rgb& pixel, int red, int green, int blue)
{
    constexpr int tolerance = 48;
    return std::abs(pixel.red - red) <= tolerance && std::abs(pixel.green - green) <= tolerance &&
        std::abs(pixel.blue - blue) <= tolerance;
}

std::string describe(const Rgb& pixel)
{
    return "rgb(" + std::to_string(pixel.red) + ", " + std::to_string(pixel.green) + ", " + std::to_string(pixel.blue) +
        ")";
}

// Whether the recorder's latest frame shows about `rgb` at (x, y) of the recording.
bool latestFrameShows(const ScreenRecorder& take, int x, int y, int width, std::uint32_t rgb)
{
    const QImage latest = take.snapshot();
    if (latest.isNull())
        return false;
    const double scale = double(latest.width()) / width;
    const QRgb pixel = latest.pixel(int(x * scale), int(y * scale));
    return near(Rgb{qRed(pixel), qGreen(pixel), qBlue(pixel)}, int(rgb >> 16), int((rgb >> 8) & 0xff), int(rgb & 0xff));
}

double span(const std::vector<double>& times)
{
    const auto [first, last] = std::minmax_element(times.begin(), times.end());
    return *last - *first;
}

class ScreenRecorderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        screen_ = std::make_unique<testing::XvfbScreen>(screenWidth, screenHeight);
        setenv("DISPLAY", screen_->display().c_str(), 1);
        setenv("CORVANDEL_SCALE", "1", 1);
        // The private screen is an X11 session, whatever session the tests were started from.
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("XDG_SESSION_TYPE");
        service_ = platformCaptureService();
        const auto displays = service_->shareableContent(true).displays;
        ASSERT_FALSE(displays.empty());
        display_ = displays.front();
    }

    ScreenRecorder::Options displayOptions(int fps) const
    {
        ScreenRecorder::Options options;
        options.target = CaptureTarget::ofDisplay(display_);
        options.frameSize = FrameSize::native();
        options.fps = fps;
        options.codec = VideoCodec::h264;
        return options;
    }

    std::unique_ptr<ScreenRecorder> recorder(ScreenRecorder::Options options)
    {
        return std::make_unique<ScreenRecorder>(
            std::move(options), take_.handler(), ScreenRecorder::Environment{service_, nullptr, {}});
    }

    std::string saved() { return take_.save(folder_.file("take.mp4")); }

    std::unique_ptr<testing::XvfbScreen> screen_;
    std::shared_ptr<CaptureService> service_;
    Display display_;
    testing::TemporaryFolder folder_;
    testing::Take take_;
};

TEST_F(ScreenRecorderTest, StillScreenRepeatsTheLastFrameTwiceASecondInSegmentsOfFourSeconds)
{
    auto take = recorder(displayOptions(30));
    take->start();
    waitSeconds(9);
    const int segments = take->stop();

    const std::string file = saved();
    EXPECT_EQ(testing::streams(file), std::vector<std::string>{"h264,video"})
        << "a take without sound has no audio track";
    const auto times = testing::videoPacketTimes(file);
    EXPECT_GE(times.size(), 14u);
    // Besides, the picture is repeated for a moment after each segment's end, to bring the
    // segment out of the encoder; nothing near 30 frames a second.
    EXPECT_LE(times.size(), 60u);
    EXPECT_LT(testing::largestGap(times), 0.8);

    const auto durations = take_.mediaDurations();
    EXPECT_EQ(int(durations.size()), segments);
    ASSERT_GE(durations.size(), 2u);
    // Four seconds each, although a still screen sends a frame only twice a second.
    for (std::size_t i = 0; i + 1 < durations.size(); ++i)
        EXPECT_NEAR(durations[i], 4.0, 0.05) << "segment " << i;
    const auto keys = testing::videoKeyFrameTimes(file);
    for (std::size_t i = 1; i < keys.size(); ++i)
        EXPECT_NEAR(keys[i] - keys[i - 1], 4.0, 0.05) << "key frame " << i;
    EXPECT_EQ(take_.initializationCount(), 1);
}

// Segments in the order they reached the handler.
class ArrivingSegments {
public:
    SegmentWriter::SegmentHandler handler()
    {
        return [this](Segment segment) {
            std::lock_guard lock(mutex_);
            arrivals_.push_back(std::move(segment));
        };
    }

    std::vector<Segment> arrivals() const
    {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Segment> arrivals_;  // guarded by mutex_
};

class StillScreenWithSoundTest : public ScreenRecorderTest, public ::testing::WithParamInterface<VideoCodec> { };

TEST_P(StillScreenWithSoundTest, EachSegmentArrivesSoonAfterItsEndWithBothTracksCutTogether)
{
    // A quiet desktop: frames come twice a second, and the encoder holds a dozen of them before it
    // gives one out. Sound keeps coming all the time.
    testing::SinkTone tone(folder_.path(), 440, 60);
    waitSeconds(0.5);
    auto options = displayOptions(30);
    options.systemAudio = true;
    options.codec = GetParam();
    ArrivingSegments segments;
    ScreenRecorder take(options, segments.handler(), ScreenRecorder::Environment{service_, nullptr, {}});
    take.start();
    // How far the take had got, by its own count, when each segment was there. Measured so and not
    // on the wall clock, as a loaded machine may start the take late.
    std::vector<double> takeSecondsAtArrival;
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::size_t arrived = segments.arrivals().size();
            const double seconds = take.writer().elapsedSeconds();
            while (takeSecondsAtArrival.size() < arrived)
                takeSecondsAtArrival.push_back(seconds);
            return arrived >= 3;
        },
        60))
        << "the initialization and two segments arrive while recording";
    const int count = take.stop();
    const auto all = segments.arrivals();

    EXPECT_TRUE(all[0].isInitialization());
    // Segments end 4 and 8 s into the take; each is uploaded while the take goes on.
    EXPECT_LT(takeSecondsAtArrival[1], 6.0) << "the first segment came late";
    EXPECT_LT(takeSecondsAtArrival[2], 10.0) << "the second segment came late";

    ASSERT_EQ(int(all.size()), count + 1);
    const auto scales = testing::trackTimeScales(all[0].data);
    ASSERT_EQ(scales.size(), 2u);
    const double frame = 1 / 30.0;
    for (std::size_t i = 1; i < all.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i - 1));
        const auto fragments = testing::trackFragments(all[i].data);
        ASSERT_EQ(fragments.size(), 2u);
        struct Span {
            double start, end;
        };
        std::map<std::uint32_t, Span> spans;
        for (const auto& fragment : fragments) {
            const double scale = scales.at(fragment.trackId);
            spans[fragment.trackId] = {
                double(fragment.decodeTime) / scale, double(fragment.decodeTime + fragment.duration) / scale};
        }
        const Span video = spans.begin()->second;
        const Span sound = spans.rbegin()->second;
        const double reported = all[i].media()->durationSeconds;
        EXPECT_NEAR(reported, std::max(video.end - video.start, sound.end - sound.start), 1e-3)
            << "the segment's duration is that of its longer track";
        if (i + 1 == all.size())
            break;  // the last fragment holds whatever sound came after the last frame
        EXPECT_NEAR(video.end - video.start, 4.0, frame);
        EXPECT_NEAR(sound.start, video.start, frame);
        EXPECT_NEAR(sound.end, video.end, frame);
        EXPECT_NEAR(reported, 4.0, frame);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, StillScreenWithSoundTest, ::testing::Values(VideoCodec::h264, VideoCodec::hevc),
    [](const ::testing::TestParamInfo<VideoCodec>& info) { return std::string(rawValue(info.param)); });

TEST_F(ScreenRecorderTest, MovingContentIsRecordedAtTheChosenRate)
{
    MovingContent moving(screen_->display(), {0, 0, screenWidth, screenHeight});
    auto take = recorder(displayOptions(30));
    take->start();
    waitSeconds(3);
    take->stop();

    const auto times = testing::videoPacketTimes(saved());
    ASSERT_GE(times.size(), 2u);
    const double rate = double(times.size() - 1) / span(times);
    EXPECT_GE(rate, 24.0);
    EXPECT_LE(rate, 31.0);
    EXPECT_GE(times.size(), 70u);
}

TEST_F(ScreenRecorderTest, PauseLeavesNoGapAndShortensTheRecording)
{
    MovingContent moving(screen_->display(), {0, 0, screenWidth, screenHeight});
    auto take = recorder(displayOptions(30));
    const auto secondsSince = [](std::chrono::steady_clock::time_point from) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    };
    const auto starting = std::chrono::steady_clock::now();
    take->start();
    const auto started = std::chrono::steady_clock::now();
    waitSeconds(1.5);
    take->setPaused(true);
    const auto pausedAt = std::chrono::steady_clock::now();
    waitSeconds(3);
    take->setPaused(false);
    // As long as the pause really lasted: a loaded machine oversleeps.
    const double paused = secondsSince(pausedAt);
    waitSeconds(1.5);
    const double beforeStop = secondsSince(started);
    take->stop();
    const double afterStop = secondsSince(starting);

    const auto times = testing::videoPacketTimes(saved());
    ASSERT_GE(times.size(), 30u);
    // Frames every 33 ms, and a repeat at the latest every half second of a still picture: far
    // below the pause's 3 s.
    EXPECT_LT(testing::largestGap(times), 1.0);
    // The recording lasts as long as the take ran, less the pause; the capture thread pauses and
    // resumes a little after it is asked, and the last frames come while the take stops.
    EXPECT_GT(span(times), beforeStop - paused - 0.5);
    EXPECT_LT(span(times), afterStop - paused + 0.5);
}

TEST_F(ScreenRecorderTest, ComputerSoundAndMicrophoneBothReachTheAacTrack)
{
    testing::PipeMicrophone microphone(folder_.path(), 1000);
    testing::SinkTone tone(folder_.path(), 440, 30);
    waitSeconds(0.5);

    auto options = displayOptions(30);
    options.systemAudio = true;
    options.microphone = true;
    options.microphoneId = microphone.sourceName();
    auto take = recorder(options);
    ASSERT_NE(take->mixer(), nullptr);
    take->start();
    waitSeconds(4);
    take->stop();

    const std::string file = saved();
    const auto kinds = testing::streams(file);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "aac,audio"), kinds.end());
    const auto sound = testing::decodedSound(file);
    ASSERT_GE(sound.size(), 48'000u * 2);
    // Some half second holds both tones, mixed, and nothing else. Which one is the server's
    // affair: on a loaded machine it may start the player's stream a second or more late.
    constexpr std::size_t window = 24'000;
    double strongestSystem = 0, strongestMic = 0;
    bool mixed = false;
    for (std::size_t from = 0; from + window <= sound.size(); from += window / 4) {
        const std::vector<float> part(
            sound.begin() + std::ptrdiff_t(from), sound.begin() + std::ptrdiff_t(from + window));
        const double system = testing::toneStrength(part, 440);
        const double mic = testing::toneStrength(part, 1000);
        const double elsewhere = testing::toneStrength(part, 700);
        strongestSystem = std::max(strongestSystem, system);
        strongestMic = std::max(strongestMic, mic);
        mixed = mixed || (system > 0.01 && mic > 0.01 && elsewhere < std::min(system, mic) / 5);
    }
    EXPECT_TRUE(mixed) << "strongest computer sound " << strongestSystem << ", microphone " << strongestMic;
}

TEST_F(ScreenRecorderTest, CoveredWindowKeepsBeingRecordedAndItsDestructionIsReported)
{
    constexpr std::uint32_t red = 0xff0000, green = 0x00ff00, blue = 0x0000ff;
    TestWindow recorded(screen_->display(), {100, 100, 320, 240}, red);

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> reported;
    std::vector<std::string> errorLines;
    Log::setObserver([&](const std::string& category, LogLevel level, const std::string& message) {
        if (category != "capture" || level != LogLevel::error)
            return;
        std::lock_guard lock(mutex);
        errorLines.push_back(message);
    });

    auto options = displayOptions(30);
    options.target = CaptureTarget::ofWindow(recorded.captureWindow());
    auto take = recorder(options);
    EXPECT_EQ(take->width(), 320);
    EXPECT_EQ(take->height(), 240);
    take->setOnError([&](const CaptureError& error) {
        std::lock_guard lock(mutex);
        reported = error.what();
        changed.notify_all();
    });
    take->start();
    ASSERT_TRUE(waitUntil([&] { return latestFrameShows(*take, 160, 120, 320, red); }));
    TestWindow cover(screen_->display(), {50, 50, 500, 400}, blue);
    waitSeconds(0.5);
    recorded.fill(green);
    ASSERT_TRUE(waitUntil([&] { return latestFrameShows(*take, 160, 120, 320, green); }))
        << "the covered window's new colour was not captured";
    // A repeat of it reaches the writer too before the window goes.
    const double greenAt = take->writer().elapsedSeconds();
    ASSERT_TRUE(waitUntil([&] { return take->writer().elapsedSeconds() > greenAt + 0.5; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(reported) << "covering a window is not the end of its stream";
    }
    recorded.destroy();
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return reported.has_value(); }))
            << "the destroyed window's stream was not reported";
    }
    take->stop();
    Log::setObserver(nullptr);

    const auto stoppedLine = std::find_if(errorLines.begin(), errorLines.end(),
        [](const std::string& line) { return line.rfind("capture stream stopped: X11Capture ", 0) == 0; });
    EXPECT_NE(stoppedLine, errorLines.end()) << "no \"capture stream stopped\" error logged";
    const std::string file = saved();
    const Rgb first = testing::pixelAt(file, 0, 160, 120);
    EXPECT_TRUE(near(first, 255, 0, 0)) << describe(first);
    const Rgb last = testing::lastFramePixel(file, 160, 120);
    EXPECT_TRUE(near(last, 0, 255, 0)) << "the covered window's new colour: " << describe(last);
}

TEST_F(ScreenRecorderTest, ExcludedOwnWindowIsAbsentUntilExcludeEmpty)
{
    constexpr std::uint32_t magenta = 0xff00ff;
    TestWindow own(screen_->display(), {300, 200, 200, 150}, magenta);
    auto options = displayOptions(30);
    options.excluded = {own.captureWindow()};
    auto take = recorder(options);
    EXPECT_TRUE(take->snapshot().isNull()) << "no frame yet";
    take->start();
    // A second of the take as it counts it, before the exclusion is lifted.
    ASSERT_TRUE(waitUntil([&] { return take->writer().elapsedSeconds() >= 1.0; }));
    const QImage thumbnail = take->snapshot();
    take->exclude({});
    ASSERT_TRUE(waitUntil([&] { return latestFrameShows(*take, 400, 275, screenWidth, magenta); }))
        << "the window never came back";
    const double backAt = take->writer().elapsedSeconds();
    ASSERT_TRUE(waitUntil([&] { return take->writer().elapsedSeconds() > backAt + 0.5; }));
    take->stop();

    EXPECT_EQ(thumbnail.width(), 240);
    EXPECT_EQ(thumbnail.height(), 135);
    const std::string file = saved();
    const Rgb left = testing::pixelAt(file, 0.5, 400, 275);
    EXPECT_FALSE(near(left, 255, 0, 255)) << "excluded window recorded: " << describe(left);
    const Rgb back = testing::lastFramePixel(file, 400, 275);
    EXPECT_TRUE(near(back, 255, 0, 255)) << "after exclude([]): " << describe(back);
}

}  // namespace
}  // namespace corvandel
