// Prints what the camera bubble costs the main thread: a camera of the bench's own hands 1280 × 720
// frames to the real CameraBubble at 30 fps from a thread of its own, as a camera backend does,
// and the main thread's and the whole process's CPU time are measured over ten seconds.
//
//   scripts/with-services.sh --no-pulse --no-keyring -- build/bench/camera/camera-bubble-bench [yuv420p|nv12|yuyv …]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include "app/camera/CameraBubble.h"

using namespace corvandel;

namespace {

// Feeds generated frames of one pixel format after another into a CameraBubble and prints the CPU
// share this takes. main gives a BenchCamera to the bubble and keeps a raw pointer to it; when the
// bubble opens the camera, BenchStream starts a thread that calls the bubble's frame handler. Both
// sides of the measurement share the stream's atomic delivered count, read before and after the
// timed run of the event loop. The raw pointers hold only while the bubble and its stream live, so
// the figures are read before the bubble is hidden.
constexpr int frameWidth = 1280;
constexpr int frameHeight = 720;
constexpr int framesPerSecond = 30;
constexpr int measuredSeconds = 10;

// User plus system time used so far, so callers subtract two readings. With RUSAGE_THREAD it
// covers just the calling thread, which is why main has to call it itself.
double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A moving grey ramp, so that no two frames are alike.
QVideoFrame makeFrame(QVideoFrameFormat::PixelFormat format, int number)
{
    QVideoFrame frame(QVideoFrameFormat(QSize(frameWidth, frameHeight), format));
    frame.map(QVideoFrame::WriteOnly);
    for (int plane = 0; plane < frame.planeCount(); ++plane) {
        // Planes after the first have half the rows in the 4:2:0 formats; packed YUYV has one
        // plane and never gets there. The ramp wraps at 256: row 200 of frame 100 is filled with
        // 300 & 0xff = 44.
        const int rows = plane == 0 ? frameHeight : frameHeight / 2;
        for (int y = 0; y < rows; ++y)
            std::memset(frame.bits(plane) + y * frame.bytesPerLine(plane), plane == 0 ? (y + number) & 0xff : 128,
                std::size_t(frame.bytesPerLine(plane)));
    }
    frame.unmap();
    return frame;
}

class BenchStream : public CameraStream {
public:
    BenchStream(QVideoFrameFormat::PixelFormat format, CameraFrameSource::FrameHandler frames)
        : thread_([this, format, frames] {
            // Deadlines advance from this start rather than from the end of each delivery, so the
            // time spent making and handling a frame doesn't lower the rate. After a late frame
            // sleep_until returns at once and the loop catches up.
            auto next = std::chrono::steady_clock::now();
            for (int number = 0; running_; ++number) {
                frames(makeFrame(format, number));
                delivered_.fetch_add(1);
                next += std::chrono::microseconds(1'000'000 / framesPerSecond);
                std::this_thread::sleep_until(next);
            }
        })
    { }
    ~BenchStream() override
    {
        // The flag must be cleared before the join or the loop would never end. The join can last
        // about one frame interval (33 ms), and the handler may still be called until it returns.
        running_ = false;
        thread_.join();
    }
    int delivered() const { return delivered_.load(); }

private:
    std::atomic<bool> running_{true};
    std::atomic<int> delivered_{0};
    // Declared last because members are built in this order: the thread reads running_ and
    // delivered_ as soon as it starts.
    std::thread thread_;
};

class BenchCamera : public CameraFrameSource {
public:
    explicit BenchCamera(QVideoFrameFormat::PixelFormat format)
        : format_(format)
    { }
    std::optional<std::string> resolve(const std::optional<std::string>&) override { return "bench"; }
    std::unique_ptr<CameraStream> open(const std::string&, FrameHandler frames, FailureHandler) override
    {
        auto stream = std::make_unique<BenchStream>(format_, std::move(frames));
        stream_ = stream.get();
        return stream;
    }
    // Borrowed: the caller of open owns the stream. Null until open has been called, and dangling
    // once the owner destroys the stream.
    BenchStream* stream_ = nullptr;

private:
    QVideoFrameFormat::PixelFormat format_;
};

// Runs the event loop as the program does: asleep between events.
void turn(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i)
        names.emplace_back(argv[i]);
    if (names.empty())
        names = {"yuv420p", "nv12", "yuyv"};
    for (const std::string& name : names) {
        // Any name other than nv12 and yuyv selects YUV420P.
        const QVideoFrameFormat::PixelFormat format = name == "nv12" ? QVideoFrameFormat::Format_NV12
            : name == "yuyv"                                         ? QVideoFrameFormat::Format_YUYV
                                                                     : QVideoFrameFormat::Format_YUV420P;
        auto* camera = new BenchCamera(format);
        CameraBubble bubble{std::unique_ptr<CameraFrameSource>(camera)};
        bubble.setVisible(true, std::nullopt);
        // Two seconds for start-up, which stay out of the figures. The stream must be open by the
        // end of them, since the next line reads through stream_.
        turn(2000);
        const int before = camera->stream_->delivered();
        const double main0 = cpuSeconds(RUSAGE_THREAD);
        const double all0 = cpuSeconds(RUSAGE_SELF);
        turn(measuredSeconds * 1000);
        const double mainShare = (cpuSeconds(RUSAGE_THREAD) - main0) / measuredSeconds;
        const double allShare = (cpuSeconds(RUSAGE_SELF) - all0) / measuredSeconds;
        const int frames = camera->stream_->delivered() - before;
        // A share of 0.03 over 10 s is 300 ms of main thread time, so with 300 frames it prints
        // 3.0 % and 1.00 ms a frame. With no frames the cost is printed as 0 instead of dividing
        // by zero.
        std::printf("camera bubble, %dx%d %s at %d fps (%d frames): main thread %.1f %% of a core (%.2f ms a frame), "
                    "whole process %.1f %%\n",
            frameWidth, frameHeight, name.c_str(), framesPerSecond, frames, 100 * mainShare,
            frames ? 1000 * mainShare * measuredSeconds / frames : 0.0, 100 * allShare);
        bubble.setVisible(false, std::nullopt);
    }
    return 0;
}
