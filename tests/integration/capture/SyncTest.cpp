// Picture and sound of a recorded take stay together: a window flashes white at the moment a
// click is heard from the default output, the recorder takes the display and the computer's
// sound, and the flashes and clicks are found again in the decoded file.

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "MediaProbe.h"
#include "PrivatePulseServer.h"
#include "Process.h"
#include "TestWindows.h"
#include "app/capture/ScreenRecorder.h"
#include "core/media/MediaTime.h"

namespace corvandel {
namespace {

constexpr int screenWidth = 640;
constexpr int screenHeight = 360;
constexpr PixelRect flashFrame{200, 100, 160, 120};
constexpr int sampleRate = 48'000;
constexpr double warmUpSeconds = 3.0;  // silence first: an idle null sink's monitor lags at first
constexpr double clickPeriodSeconds = 1.0;
constexpr int clickCount = 8;
constexpr double clickSeconds = 0.05;

// Clicks written into the default output in real time; for each, the host-clock time the server
// expects it to be heard, handed to whoever waits in next().
class Clicks {
public:
    Clicks()
    {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sampleRate, 1};
        pa_buffer_attr attributes;
        std::fill_n(reinterpret_cast<unsigned char*>(&attributes), sizeof attributes, 0xff);
        attributes.tlength = std::uint32_t(pa_usec_to_bytes(20'000, &spec));
        int error = 0;
        playback_ = pa_simple_new(
            nullptr, "corvandel-test", PA_STREAM_PLAYBACK, nullptr, "clicks", &spec, nullptr, &attributes, &error);
        if (!playback_)
            throw std::runtime_error(std::string("cannot play clicks: ") + pa_strerror(error));
        thread_ = std::thread([this] { play(); });
    }
    ~Clicks()
    {
        if (thread_.joinable())
            thread_.join();
        pa_simple_free(playback_);
    }

    // The next click's expected play time; nothing once all were written.
    std::optional<std::int64_t> next()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !due_.empty() || done_; });
        if (due_.empty())
            return std::nullopt;
        const std::int64_t at = due_.front();
        due_.pop_front();
        return at;
    }

private:
    void play()
    {
        const auto warmUp = std::int64_t(warmUpSeconds * sampleRate);
        const auto period = std::int64_t(clickPeriodSeconds * sampleRate);
        const auto click = std::int64_t(clickSeconds * sampleRate);
        const std::int64_t chunk = sampleRate / 200;  // 5 ms
        const std::int64_t total = warmUp + period * clickCount;
        std::vector<float> samples(static_cast<size_t>(chunk));
        int error = 0;
        for (std::int64_t written = 0; written < total; written += chunk) {
            const std::int64_t position = written - warmUp;
            for (std::int64_t i = 0; i < chunk; ++i) {
                const std::int64_t inPeriod = (position + i) % period;
                const bool clicking = position >= 0 && inPeriod < click;
                samples[size_t(i)] =
                    clicking ? float(0.5 * std::sin(2 * M_PI * 1000 * double(inPeriod) / sampleRate)) : 0.0f;
            }
            if (position >= 0 && position % period == 0) {
                const pa_usec_t latency = pa_simple_get_latency(playback_, &error);
                std::lock_guard lock(mutex_);
                due_.push_back(hostClockNow().value + std::int64_t(latency) * 1000);
                changed_.notify_all();
            }
            if (pa_simple_write(playback_, samples.data(), samples.size() * sizeof(float), &error) < 0)
                break;
        }
        pa_simple_drain(playback_, &error);
        std::lock_guard lock(mutex_);
        done_ = true;
        changed_.notify_all();
    }

    pa_simple* playback_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::int64_t> due_;  // guarded by mutex_
    bool done_ = false;             // guarded by mutex_
    std::thread thread_;
};

void sleepUntilHostTime(std::int64_t nanoseconds)
{
    const std::int64_t wait = nanoseconds - hostClockNow().value;
    if (wait > 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
}

// Times (in the file's seconds) where the flash window turns bright.
std::vector<double> flashOnsets(const std::string& file)
{
    std::vector<double> times = testing::videoPacketTimes(file);
    std::sort(times.begin(), times.end());
    const std::string crop = "crop=" + std::to_string(flashFrame.width) + ":" + std::to_string(flashFrame.height) +
        ":" + std::to_string(flashFrame.x) + ":" + std::to_string(flashFrame.y) + ",scale=4:4,format=gray";
    const auto frames = testing::runProcess({"ffmpeg", "-v", "error", "-i", file, "-map", "0:v:0", "-fps_mode",
        "passthrough", "-vf", crop, "-f", "rawvideo", "-"});
    EXPECT_EQ(frames.exitStatus, 0) << frames.standardError;
    EXPECT_EQ(frames.standardOutput.size(), times.size() * 16) << "one decoded frame per packet";
    std::vector<double> onsets;
    bool bright = false;
    for (std::size_t i = 0; i < times.size() && (i + 1) * 16 <= frames.standardOutput.size(); ++i) {
        int sum = 0;
        for (int p = 0; p < 16; ++p)
            sum += static_cast<unsigned char>(frames.standardOutput[i * 16 + std::size_t(p)]);
        const bool now = sum / 16 > 128;
        if (now && !bright)
            onsets.push_back(times[i]);
        bright = now;
    }
    return onsets;
}

// Times (in the file's seconds) where a click begins after at least half a second of quiet.
std::vector<double> clickOnsets(const std::string& file)
{
    const auto start = testing::runProcess({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
        "stream=start_time", "-of", "csv=p=0", file});
    EXPECT_EQ(start.exitStatus, 0) << start.standardError;
    const double soundStart = std::stod(start.standardOutput);
    const std::vector<float> sound = testing::decodedSound(file);
    std::vector<double> onsets;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < sound.size(); ++i) {
        if (std::fabs(sound[i]) > 0.1f) {
            if (quiet >= std::size_t(sampleRate / 2))
                onsets.push_back(soundStart + double(i) / sampleRate);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return onsets;
}

TEST(AudioVideoSyncTest, AFlashAndAClickAtTheSameMomentStayTogetherThroughTheWholeTake)
{
    testing::XvfbScreen screen(screenWidth, screenHeight);
    setenv("DISPLAY", screen.display().c_str(), 1);
    setenv("CORVANDEL_SCALE", "1", 1);
    // The private screen is an X11 session, whatever session the tests were started from.
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    testing::PrivatePulseServer sound;  // its own null sink, so no other test's sound gets in
    testing::TemporaryFolder folder;
    testing::Take take;

    auto service = platformCaptureService();
    const auto displays = service->shareableContent(true).displays;
    ASSERT_FALSE(displays.empty());
    testing::TestWindow flash(screen.display(), flashFrame, 0x000000);

    ScreenRecorder::Options options;
    options.target = CaptureTarget::ofDisplay(displays.front());
    options.frameSize = FrameSize::native();
    options.fps = 30;
    options.systemAudio = true;
    ScreenRecorder recorder(options, take.handler(), ScreenRecorder::Environment{service, nullptr, {}});
    recorder.start();
    // A loaded machine wakes this thread late: each flash is measured against the click by when
    // it was really drawn, not by when it was meant to be.
    std::vector<double> drawnLate;
    {
        Clicks clicks;
        while (const auto at = clicks.next()) {
            sleepUntilHostTime(*at);
            const std::int64_t drawn = hostClockNow().value;
            flash.fill(0xffffff);
            drawnLate.push_back(double(drawn - *at) / 1e9);
            sleepUntilHostTime(drawn + 200'000'000);
            flash.fill(0x000000);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    recorder.stop();

    const std::string file = take.save(folder.file("sync.mp4"));
    const std::vector<double> flashes = flashOnsets(file);
    const std::vector<double> clicks = clickOnsets(file);
    ASSERT_EQ(flashes.size(), std::size_t(clickCount));
    ASSERT_EQ(clicks.size(), std::size_t(clickCount));
    ASSERT_EQ(drawnLate.size(), std::size_t(clickCount));
    std::vector<double> offsets;
    std::string shown;
    for (int i = 0; i < clickCount; ++i) {
        offsets.push_back(clicks[std::size_t(i)] - flashes[std::size_t(i)] + drawnLate[std::size_t(i)]);
        shown += std::to_string(offsets.back()) + " ";
    }
    // A flash is seen in the next captured frame (a frame is 33 ms) and sound is placed by the
    // server's latency estimates: bounded, but not to the millisecond on a loaded machine.
    const double mean = std::accumulate(offsets.begin(), offsets.end(), 0.0) / double(offsets.size());
    EXPECT_LT(std::fabs(mean), 0.1) << "sound minus picture, seconds: " << shown;
    const auto [least, most] = std::minmax_element(offsets.begin(), offsets.end());
    EXPECT_LT(*most - *least, 0.1) << "no drift over the take: " << shown;
    const double firstHalf = (offsets[0] + offsets[1] + offsets[2]) / 3;
    const double lastHalf = (offsets[5] + offsets[6] + offsets[7]) / 3;
    EXPECT_LT(std::fabs(lastHalf - firstHalf), 0.05) << "no drift over the take: " << shown;
    std::printf("sound minus picture, seconds: %s\n", shown.c_str());
}

}  // namespace
}  // namespace corvandel
