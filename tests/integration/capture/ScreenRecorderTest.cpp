// The screen recorder against a real X server (a private Xvfb per test), the PulseAudio daemon of
// the test run and the real encoders; recordings are read back with ffprobe and ffmpeg.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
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

double largestGap(const std::vector<double>& times)
{
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    double gap = 0;
    for (std::size_t i = 1; i < sorted.size(); ++i)
        gap = std::max(gap, sorted[i] - sorted[i - 1]);
    return gap;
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
    EXPECT_LT(largestGap(times), 0.8);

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

// Segments with the time each reached the handler, seconds after `started`.
class TimedSegments {
public:
    explicit TimedSegments(std::chrono::steady_clock::time_point started)
        : started_(started)
    { }

    SegmentWriter::SegmentHandler handler()
    {
        return [this](Segment segment) {
            const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
            std::lock_guard lock(mutex_);
            arrivals_.push_back({std::move(segment), at});
        };
    }

    struct Arrival {
        Segment segment;
        double seconds;
    };
    std::vector<Arrival> arrivals() const
    {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

private:
    const std::chrono::steady_clock::time_point started_;
    mutable std::mutex mutex_;
    std::vector<Arrival> arrivals_;  // guarded by mutex_
};

class StillScreenWithSoundTest : public ScreenRecorderTest, public ::testing::WithParamInterface<VideoCodec> { };

TEST_P(StillScreenWithSoundTest, EachSegmentArrivesSoonAfterItsEndWithBothTracksCutTogether)
{
    // A quiet desktop: frames come twice a second, and the encoder holds a dozen of them before it
    // gives one out. Sound keeps coming all the time.
    testing::SinkTone tone(folder_.path(), 440, 30);
    waitSeconds(0.5);
    auto options = displayOptions(30);
    options.systemAudio = true;
    options.codec = GetParam();
    const auto started = std::chrono::steady_clock::now();
    TimedSegments segments(started);
    ScreenRecorder take(options, segments.handler(), ScreenRecorder::Environment{service_, nullptr, {}});
    take.start();
    waitSeconds(10.5);
    const auto whileRecording = segments.arrivals();
    const int count = take.stop();
    const auto all = segments.arrivals();

    ASSERT_GE(whileRecording.size(), 3u) << "the initialization and two segments arrive while recording";
    EXPECT_TRUE(whileRecording[0].segment.isInitialization());
    // Segments end 4 and 8 s into the take; each is uploaded while the take goes on.
    EXPECT_LT(whileRecording[1].seconds, 6.0) << "the first segment came late";
    EXPECT_LT(whileRecording[2].seconds, 10.0) << "the second segment came late";

    ASSERT_EQ(int(all.size()), count + 1);
    const auto scales = testing::trackTimeScales(all[0].segment.data);
    ASSERT_EQ(scales.size(), 2u);
    const double frame = 1 / 30.0;
    for (std::size_t i = 1; i < all.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i - 1));
        const auto fragments = testing::trackFragments(all[i].segment.data);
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
        const double reported = all[i].segment.media()->durationSeconds;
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
    take->start();
    const auto started = std::chrono::steady_clock::now();
    waitSeconds(1.5);
    take->setPaused(true);
    waitSeconds(3);
    take->setPaused(false);
    waitSeconds(1.5);
    const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    take->stop();

    const auto times = testing::videoPacketTimes(saved());
    ASSERT_GE(times.size(), 30u);
    EXPECT_LT(largestGap(times), 0.5);
    EXPECT_NEAR(span(times), wallSeconds - 3.0, 0.5);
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
    // The middle of the take: both sources have surely arrived there.
    const std::vector<float> middle(
        sound.begin() + std::ptrdiff_t(sound.size() / 4), sound.begin() + std::ptrdiff_t(sound.size() * 3 / 4));
    const double system = testing::toneStrength(middle, 440);
    const double mic = testing::toneStrength(middle, 1000);
    const double elsewhere = testing::toneStrength(middle, 700);
    EXPECT_GT(system, 0.01) << "computer sound missing";
    EXPECT_GT(mic, 0.01) << "microphone missing";
    EXPECT_LT(elsewhere, std::min(system, mic) / 5);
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
    waitSeconds(1);
    TestWindow cover(screen_->display(), {50, 50, 500, 400}, blue);
    waitSeconds(0.5);
    recorded.fill(green);
    waitSeconds(1);
    {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(reported) << "covering a window is not the end of its stream";
    }
    recorded.destroy();
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return reported.has_value(); }))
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
    waitSeconds(1.5);
    const QImage thumbnail = take->snapshot();
    take->exclude({});
    waitSeconds(1.5);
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
