// pulse_timing_bench [seconds] [--private]
// Records the default output's monitor while clicks play into it, then prints for each click the
// difference between its recorded time and the time the server expected to play it, the spread
// of the stamps against arrival, and how often the timeline re-anchored.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PrivatePulseServer.h"
#include "core/media/MediaTime.h"
#include "platform/pulse/PulseRecordStream.h"

using namespace corvandel;

namespace {

struct Arrival {
    std::int64_t stamp;
    std::int64_t arrival;
    std::int64_t frames;
    std::vector<float> left;
};

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 6;
    bool privateServer = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--private") == 0)
            privateServer = true;
        else
            seconds = std::atof(argv[i]);
    }
    std::unique_ptr<testing::PrivatePulseServer> server;
    if (privateServer)
        server = std::make_unique<testing::PrivatePulseServer>();

    std::mutex mutex;
    std::vector<Arrival> arrivals;
    PulseRecordStream stream(
        PulseRecordStream::Source::systemSound, std::nullopt, 48'000, 2,
        [&](const AudioSample& sample) {
            Arrival arrival{sample.time.value, hostClockNow().value, std::int64_t(sample.frameCount()), {}};
            const auto* values = reinterpret_cast<const float*>(sample.data->data());
            for (size_t i = 0; i < sample.frameCount(); ++i)
                arrival.left.push_back(values[2 * i]);
            std::lock_guard lock(mutex);
            arrivals.push_back(std::move(arrival));
        },
        [](const CaptureError& error) { std::printf("stopped: %s\n", error.what()); });
    const std::int64_t started = hostClockNow().value;
    stream.start();
    const std::int64_t startReturned = hostClockNow().value;

    testing::ClickTrack clicks(0.5, 0.03, int(seconds * 2));
    const std::vector<testing::ClickTrack::Click> played = clicks.wait();
    // Let the last click come through the monitor.
    for (int i = 0; i < 300; ++i) {
        {
            std::lock_guard lock(mutex);
            if (!arrivals.empty() && arrivals.back().stamp > played.back().expectedPlayNanoseconds + 500'000'000)
                break;
        }
        struct timespec pause {
            0, 10'000'000
        };
        nanosleep(&pause, nullptr);
    }
    stream.stop();

    std::printf("start() took %.1f ms\n", double(startReturned - started) / 1e6);
    if (arrivals.empty()) {
        std::printf("no sound recorded\n");
        return 1;
    }
    std::printf("first buffer: stamped %+.1f ms, arrived %+.1f ms after start()\n",
        double(arrivals.front().stamp - started) / 1e6, double(arrivals.front().arrival - started) / 1e6);
    int breaks = 0;
    double minAge = 1e18, maxAge = -1e18;
    for (size_t i = 0; i < arrivals.size(); ++i) {
        const double age = double(arrivals[i].arrival - arrivals[i].stamp) / 1e6;
        minAge = std::min(minAge, age);
        maxAge = std::max(maxAge, age);
        if (i > 0) {
            const std::int64_t expected = arrivals[i - 1].stamp + arrivals[i - 1].frames * 1'000'000'000 / 48'000;
            if (std::llabs(arrivals[i].stamp - expected) > 1000) {
                ++breaks;
                std::printf("break at buffer %zu: %+.2f ms\n", i, double(arrivals[i].stamp - expected) / 1e6);
            }
        }
    }
    std::printf("%zu buffers, %d breaks in the timeline, arrival minus stamp %.1f … %.1f ms\n", arrivals.size(), breaks,
        minAge, maxAge);

    // Onsets of clicks: a loud frame after at least 100 ms of quiet.
    std::vector<std::int64_t> onsets;
    std::int64_t lastLoud = -1'000'000'000'000;
    for (const Arrival& arrival : arrivals) {
        for (size_t i = 0; i < arrival.left.size(); ++i) {
            if (std::fabs(arrival.left[i]) < 0.05f)
                continue;
            const std::int64_t time = arrival.stamp + std::int64_t(i) * 1'000'000'000 / 48'000;
            if (time - lastLoud > 100'000'000)
                onsets.push_back(time);
            lastLoud = time;
        }
    }
    std::printf("%zu clicks played, %zu recorded\n", played.size(), onsets.size());
    // An idle null sink has rendered up to two seconds ahead; a click written before it caught up
    // is heard (and recorded) only then, whatever the playback stream expected.
    for (const auto& click : played) {
        const auto nearest = std::min_element(onsets.begin(), onsets.end(), [&](std::int64_t a, std::int64_t b) {
            return std::llabs(a - click.expectedPlayNanoseconds) < std::llabs(b - click.expectedPlayNanoseconds);
        });
        if (nearest == onsets.end())
            break;
        std::printf("click written %+8.1f ms: recorded %+7.1f ms from its expected play time (%+7.1f from writing)\n",
            double(click.writtenNanoseconds - started) / 1e6, double(*nearest - click.expectedPlayNanoseconds) / 1e6,
            double(*nearest - click.writtenNanoseconds) / 1e6);
    }
    return 0;
}
