#include "app/capture/Bench.h"

#include <QCoreApplication>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/capture/ScreenRecorder.h"
#include "app/model/HandOver.h"
#include "core/Format.h"
#include "core/Log.h"

namespace corvandel::Bench {
namespace {

constexpr int exitFailed = 1;
constexpr int exitInvalidArguments = 2;
constexpr long long maxFps = 1000;
// The encoders take bit rates as signed 32-bit numbers of bits (or kilobits) per second.
constexpr double maxMbps = 2000;
// The wait is counted in whole nanoseconds in a signed 64-bit number.
constexpr double maxSeconds = 9.0e9;
// A day: the writer counts the interval in 1/90,000 s ticks, and a longer one means nothing here.
constexpr double maxGopSeconds = 86'400;

class BenchFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The media segments' sizes and lengths, added on the writer's delivery thread.
class SizeLog {
public:
    void add(std::size_t bytes, double seconds)
    {
        std::lock_guard lock(mutex_);
        bytes_.push_back(bytes);
        seconds_ += seconds;
    }

    struct Total {
        std::uint64_t bytes = 0;
        double seconds = 0;
        std::vector<std::size_t> perSegment;
    };

    Total total() const
    {
        std::lock_guard lock(mutex_);
        Total result;
        for (auto size : bytes_)
            result.bytes += size;
        result.seconds = seconds_;
        result.perSegment = bytes_;
        return result;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::size_t> bytes_;  // guarded by mutex_
    double seconds_ = 0;              // guarded by mutex_
};

// The output file: every segment in arrival order. A failed write is kept and reported at the
// end instead of being lost on the delivery thread.
class SegmentFile {
public:
    explicit SegmentFile(const std::string& path)
        : path_(path)
    {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0)
            throw BenchFailed("could not create " + path + ": " + std::strerror(errno));
    }

    ~SegmentFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    void write(const std::vector<std::uint8_t>& data)
    {
        std::lock_guard lock(mutex_);
        if (!failure_.empty())
            return;
        std::size_t written = 0;
        while (written < data.size()) {
            const ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                failure_ = std::strerror(n < 0 ? errno : EIO);
                return;
            }
            written += std::size_t(n);
        }
    }

    // Throws when any write or the close failed.
    void close()
    {
        std::lock_guard lock(mutex_);
        const int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0 && failure_.empty())
            failure_ = std::strerror(errno);
        if (!failure_.empty())
            throw BenchFailed("could not write " + path_ + ": " + failure_);
    }

private:
    const std::string path_;
    std::mutex mutex_;
    int fd_ = -1;          // guarded by mutex_
    std::string failure_;  // guarded by mutex_
};

std::string summary(VideoCodec codec, long long fps, double gop, double mbps, const ScreenRecorder& recorder,
    const SizeLog::Total& total)
{
    std::string perSegment;
    for (std::size_t i = 0; i < total.perSegment.size(); ++i) {
        if (i > 0)
            perSegment += ' ';
        perSegment += std::to_string(total.perSegment[i] / 1024);
    }
    const double bytes = double(total.bytes);
    // 0 / 0 s is a NaN with its sign bit set on this hardware; printed as the plain "nan".
    const double rate = std::fabs(bytes * 8 / total.seconds / 1'000'000.0);
    return formatC("%s %lld fps gop %.0fs target %.1f Mb/s: %d×%d · %.1f s · %.2f MB · %.2f Mb/s · per segment KB %s",
        std::string(rawValue(codec)).c_str(), fps, gop, mbps, recorder.width(), recorder.height(), total.seconds,
        bytes / 1'048'576.0, rate, perSegment.c_str());
}

// The whole run, on a worker thread: the summary line, or throws.
std::string record(const std::string& out, double seconds, VideoCodec codec, double gop, double mbps, int fps)
{
    auto service = platformCaptureService();
    // A session the backend refuses (Wayland) says why; a missing display is the Part's own error.
    if (const std::string reason = service->unavailableReason(); !reason.empty() && reason != noDisplayReason)
        throw BenchFailed(reason);
    const ShareableContent content = service->shareableContent(true);
    if (content.displays.empty())
        throw SegmentWriterError::writerFailed("no display");

    SegmentFile file(out);
    SizeLog sizes;

    ScreenRecorder::Options options;
    options.target = CaptureTarget::ofDisplay(content.displays.front());
    options.frameSize = FrameSize::fit(1920, 1080, 1);
    options.detail = Detail::balanced;
    options.fps = fps;
    options.codec = codec;
    options.keyframeIntervalSeconds = gop;
    options.bitrate = std::int64_t(mbps * 1'000'000);

    ScreenRecorder recorder(
        options,
        [&file, &sizes](Segment segment) {
            file.write(segment.data);
            if (const Segment::Media* media = segment.media())
                sizes.add(segment.data.size(), media->durationSeconds);
        },
        ScreenRecorder::Environment{service, nullptr, {}});
    recorder.start();
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::int64_t(seconds * 1e9)));
    recorder.stop();
    file.close();

    const SizeLog::Total total = sizes.total();
    // A run too short for a media segment still reports (S = 0), but leaves no file without one.
    if (total.perSegment.empty()) {
        std::error_code ignored;
        std::filesystem::remove(out, ignored);
    }
    return summary(codec, fps, gop, mbps, recorder, total);
}

std::thread worker;  // joined on the main thread before the event loop ends

void finish(int status, const std::string& line)
{
    if (worker.joinable())
        worker.join();
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    QCoreApplication::exit(status);
}

}  // namespace

std::optional<std::string> invalidArguments(double seconds, double gop, double mbps, long long fps)
{
    if (!std::isfinite(seconds) || seconds < 0 || seconds > maxSeconds)
        return formatC("the duration must be a number of seconds from 0 to %.0f", maxSeconds);
    if (!std::isfinite(gop) || gop < 0 || gop > maxGopSeconds)
        return formatC("the key-frame interval must be a number of seconds from 0 to %.0f", maxGopSeconds);
    if (!std::isfinite(mbps) || mbps * 1'000'000 < 1 || mbps > maxMbps)
        return formatC("the bit rate must be more than 0 and at most %.0f Mb/s", maxMbps);
    if (fps < 1 || fps > maxFps)
        return formatC("the frame rate must be from 1 to %lld", maxFps);
    return std::nullopt;
}

void run(const std::string& out, double seconds, VideoCodec codec, double gop, double mbps, long long fps)
{
    if (auto invalid = invalidArguments(seconds, gop, mbps, fps)) {
        finish(exitInvalidArguments, "bench failed: " + *invalid);
        return;
    }
    QCoreApplication* application = QCoreApplication::instance();
    worker = std::thread([application, out, seconds, codec, gop, mbps, fps] {
        int status = 0;
        std::string line;
        try {
            line = record(out, seconds, codec, gop, mbps, int(fps));
        } catch (const std::exception& error) {
            status = exitFailed;
            line = std::string("bench failed: ") + error.what();
        }
        HandOver::post(application, [status, line] { finish(status, line); });
    });
}

}  // namespace corvandel::Bench
