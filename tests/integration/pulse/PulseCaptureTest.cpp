// Sound capture and the microphone list against a real PulseAudio daemon of each test's own.

#include <gtest/gtest.h>
#include <pulse/def.h>
#include <pulse/error.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "PrivatePulseServer.h"
#include "core/media/MediaTime.h"
#include "platform/pulse/Microphones.h"
#include "platform/pulse/PulseRecordStream.h"

namespace corvandel {
namespace {

using testing::PipeMicrophone;
using testing::PrivatePulseServer;
using testing::TonePlayer;
using Source = PulseRecordStream::Source;

constexpr int rate = 48'000;
constexpr std::int64_t second = 1'000'000'000;

// What a stream handed over, gathered from its thread.
class Recording {
public:
    PulseRecordStream::SampleHandler sampleHandler()
    {
        return [this](const AudioSample& sample) {
            if (stopReturned_)
                ++callsAfterStop_;
            const std::int64_t now = hostClockNow().value;
            std::lock_guard lock(mutex_);
            samples_.push_back(sample);
            arrivals_.push_back(now);
            changed_.notify_all();
        };
    }
    PulseRecordStream::StopHandler stopHandler()
    {
        return [this](const CaptureError& error) {
            if (stopReturned_)
                ++callsAfterStop_;
            std::lock_guard lock(mutex_);
            stopErrors_.push_back(error);
            changed_.notify_all();
        };
    }
    void stopReturned() { stopReturned_ = true; }
    int callsAfterStop() const { return callsAfterStop_; }

    // Waits (at most `timeoutSeconds`, generous for loaded machines) until the recording covers
    // the host-clock time `untilNanoseconds`.
    bool waitUntilCovered(std::int64_t untilNanoseconds, int timeoutSeconds = 15)
    {
        return waitFor(timeoutSeconds, [&] { return !samples_.empty() && endOf(samples_.back()) >= untilNanoseconds; });
    }
    bool waitForSound(int timeoutSeconds = 15)
    {
        return waitFor(timeoutSeconds, [&] { return !samples_.empty(); });
    }
    bool waitForStop(int timeoutSeconds = 15)
    {
        return waitFor(timeoutSeconds, [&] { return !stopErrors_.empty(); });
    }

    std::vector<AudioSample> samples() const
    {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    // Host-clock time each sample was handed over.
    std::vector<std::int64_t> arrivals() const
    {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    std::vector<CaptureError> stopErrors() const
    {
        std::lock_guard lock(mutex_);
        return stopErrors_;
    }

    static std::int64_t endOf(const AudioSample& sample)
    {
        return sample.time.value + std::int64_t(sample.frameCount()) * second / std::int64_t(sample.format.sampleRate);
    }

private:
    bool waitFor(int timeoutSeconds, const std::function<bool()>& done)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(timeoutSeconds), done);
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<AudioSample> samples_;
    std::vector<std::int64_t> arrivals_;
    std::vector<CaptureError> stopErrors_;
    std::atomic<bool> stopReturned_{false};
    std::atomic<int> callsAfterStop_{0};
};

// The first channel of consecutive samples, laid end to end (continuity is checked separately).
struct Signal {
    std::vector<float> values;
    std::vector<std::int64_t> times;  // host-clock time of each value
};

Signal firstChannel(const std::vector<AudioSample>& samples)
{
    Signal signal;
    for (const AudioSample& sample : samples) {
        const auto* values = reinterpret_cast<const float*>(sample.data->data());
        const int channels = sample.format.channels;
        for (size_t frame = 0; frame < sample.frameCount(); ++frame) {
            signal.values.push_back(values[frame * size_t(channels)]);
            signal.times.push_back(sample.time.value + std::int64_t(frame) * second / rate);
        }
    }
    return signal;
}

struct ToneMeasure {
    std::optional<std::int64_t> onsetNanoseconds;  // the first loud value
    double rms = 0;
    double frequencyHz = 0;
    double rmsBeforeOnset = 0;
};

// Measures `durationSeconds` of tone starting 0.1 s after its onset.
ToneMeasure measureTone(const Signal& signal, double durationSeconds)
{
    ToneMeasure measure;
    const auto onset =
        std::find_if(signal.values.begin(), signal.values.end(), [](float v) { return std::fabs(v) > 0.05f; });
    if (onset == signal.values.end())
        return measure;
    const size_t onsetIndex = size_t(onset - signal.values.begin());
    measure.onsetNanoseconds = signal.times[onsetIndex];

    double before = 0;
    for (size_t i = 0; i < onsetIndex; ++i)
        before += double(signal.values[i]) * signal.values[i];
    measure.rmsBeforeOnset = onsetIndex ? std::sqrt(before / double(onsetIndex)) : 0;

    const size_t begin = onsetIndex + rate / 10;
    const size_t end = std::min(signal.values.size(), begin + size_t(durationSeconds * rate));
    if (end <= begin + 1)
        return measure;
    double sum = 0;
    int rises = 0;
    for (size_t i = begin; i < end; ++i) {
        sum += double(signal.values[i]) * signal.values[i];
        if (i > begin && signal.values[i - 1] < 0 && signal.values[i] >= 0)
            ++rises;
    }
    measure.rms = std::sqrt(sum / double(end - begin));
    measure.frequencyHz = rises / (double(end - begin) / rate);
    return measure;
}

// Consecutive samples start where the previous one ended (within a microsecond), and start
// times strictly increase.
void expectContinuousAndIncreasing(const std::vector<AudioSample>& samples, int allowedBreaks)
{
    int breaks = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        ASSERT_GT(samples[i].time, samples[i - 1].time) << "sample " << i;
        if (std::llabs(samples[i].time.value - Recording::endOf(samples[i - 1])) > 1000)
            ++breaks;
    }
    EXPECT_LE(breaks, allowedBreaks) << "of " << samples.size() << " samples";
}

void expectFormat(const std::vector<AudioSample>& samples, int channels)
{
    for (const AudioSample& sample : samples) {
        EXPECT_EQ(sample.format, (AudioFormat{SampleFormat::f32, channels, double(rate)}));
        EXPECT_EQ(sample.data->size() % size_t(4 * channels), 0u);
        EXPECT_EQ(sample.time.timescale, MediaTime::nanoseconds);
    }
}

TEST(Microphones, MonitorsAreNotMicrophonesAndPipeSourcesAre)
{
    PrivatePulseServer server;
    EXPECT_EQ(listMicrophones(), std::vector<AudioDevice>{});

    {
        PipeMicrophone microphone(server, "test_mic", "TestMicrophone");
        EXPECT_EQ(listMicrophones(), (std::vector<AudioDevice>{{"test_mic", "TestMicrophone"}}));
    }
    EXPECT_EQ(listMicrophones(), std::vector<AudioDevice>{});
}

TEST(Microphones, NoServerGivesAnEmptyList)
{
    PrivatePulseServer server;
    server.kill();
    EXPECT_EQ(listMicrophones(), std::vector<AudioDevice>{});
}

TEST(PulseRecordStream, RecordsTheComputersSoundOnTheHostClock)
{
    PrivatePulseServer server;
    Recording recording;
    PulseRecordStream stream(
        Source::systemSound, std::nullopt, rate, 2, recording.sampleHandler(), recording.stopHandler());
    stream.start();
    // An idle null sink has rendered up to two seconds ahead; its monitor stays silent until it
    // has caught up. Sound written before then is heard (and stamped) only then.
    ASSERT_TRUE(recording.waitForSound());

    std::int64_t toneStart = 0;
    {
        TonePlayer tone(440, 0.5, 1.0);
        tone.wait();
        toneStart = tone.startedNanoseconds();
    }
    ASSERT_TRUE(recording.waitUntilCovered(toneStart + second + second / 5));
    stream.stop();

    const std::vector<AudioSample> samples = recording.samples();
    const std::vector<std::int64_t> arrivals = recording.arrivals();
    expectFormat(samples, 2);
    // Stamped on the host clock, near when each buffer was handed over: a little before (it was
    // queued) or after (a monitor hands sound over before the output plays it).
    for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_LT(std::llabs(samples[i].time.value - arrivals[i]), 3 * second / 10) << "sample " << i;
    // Laid end to end; a couple of breaks are allowed for a machine so loaded that the server
    // itself falls behind (a jittery stamp would break at nearly every one of ~100 buffers).
    expectContinuousAndIncreasing(samples, 3);

    const ToneMeasure tone = measureTone(firstChannel(samples), 0.7);
    ASSERT_TRUE(tone.onsetNanoseconds.has_value()) << "no tone recorded";
    EXPECT_NEAR(double(*tone.onsetNanoseconds - toneStart) / second, 0.0, 0.3);
    EXPECT_GT(tone.rms, 0.3);  // a sine of amplitude 0.5 has an RMS of 0.35
    EXPECT_LT(tone.rmsBeforeOnset, 0.01);
    EXPECT_NEAR(tone.frequencyHz, 440, 440 * 0.05);
    EXPECT_TRUE(recording.stopErrors().empty());
}

// Strength of `hertz` in the signal between two host-clock times (Goertzel), about half the
// amplitude for a steady sine.
double strengthBetween(const Signal& signal, std::int64_t from, std::int64_t to, double hertz)
{
    const double coefficient = 2 * std::cos(2 * M_PI * hertz / rate);
    double previous = 0, beforePrevious = 0;
    size_t count = 0;
    for (size_t i = 0; i < signal.values.size(); ++i) {
        if (signal.times[i] < from || signal.times[i] >= to)
            continue;
        const double current = signal.values[i] + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
        ++count;
    }
    if (count == 0)
        return 0;
    const double power =
        previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    return std::sqrt(std::max(power, 0.0)) / double(count);
}

// Waits until our one record stream reads from `sourceName`.
bool waitUntilRecordingFrom(const PrivatePulseServer& server, const std::string& sourceName)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string index;
        std::istringstream sources(server.pactl({"list", "short", "sources"}));
        for (std::string line; std::getline(sources, line);) {
            std::istringstream fields(line);
            std::string number, name;
            fields >> number >> name;
            if (name == sourceName)
                index = number;
        }
        std::istringstream outputs(server.pactl({"list", "short", "source-outputs"}));
        std::string line;
        if (std::getline(outputs, line)) {
            std::istringstream fields(line);
            std::string number, source;
            fields >> number >> source;
            if (!index.empty() && source == index)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(PulseRecordStream, TheComputersSoundFollowsTheDefaultOutputAndOutlivesItsRemoval)
{
    PrivatePulseServer server;
    const std::string headphones = server.pactl({"load-module", "module-null-sink", "sink_name=headphones",
        "rate=48000", "channels=2", "sink_properties=device.description=Headphones"});
    Recording recording;
    PulseRecordStream stream(
        Source::systemSound, std::nullopt, rate, 2, recording.sampleHandler(), recording.stopHandler());
    stream.start();
    ASSERT_TRUE(recording.waitForSound());

    // Each tone plays into the default output of its moment: the speakers, the headphones after
    // switching to them, and the speakers again once the headphones are unplugged.
    struct Played {
        double hertz;
        std::int64_t start;
    };
    std::vector<Played> played;
    const auto play = [&](double hertz) {
        TonePlayer tone(hertz, 0.5, 0.8);
        tone.wait();
        played.push_back({hertz, tone.startedNanoseconds()});
    };
    play(440);
    // A null sink nobody listened to has rendered up to two seconds ahead: its monitor is silent
    // until it has caught up, and a tone played before then is heard only then.
    const auto waitUntilCaughtUp = [&] { return recording.waitUntilCovered(hostClockNow().value + second / 10); };
    server.pactl({"set-default-sink", "headphones"});
    ASSERT_TRUE(waitUntilRecordingFrom(server, "headphones.monitor"));
    ASSERT_TRUE(waitUntilCaughtUp());
    play(880);
    server.pactl({"unload-module", headphones.substr(0, headphones.find_first_of("\r\n"))});
    ASSERT_TRUE(waitUntilRecordingFrom(server, "private_sink.monitor"));
    ASSERT_TRUE(waitUntilCaughtUp());
    play(660);
    ASSERT_TRUE(recording.waitUntilCovered(played.back().start + 2 * second));
    stream.stop();

    EXPECT_TRUE(recording.stopErrors().empty()) << "an unplugged output does not stop the computer's sound";
    const Signal signal = firstChannel(recording.samples());
    ASSERT_FALSE(signal.times.empty());
    for (std::size_t i = 0; i < played.size(); ++i) {
        const Played& tone = played[i];
        SCOPED_TRACE(tone.hertz);
        // Each tone is heard before the next one was played. Where exactly is the server's affair:
        // on a loaded machine, or from a null sink that had run ahead, it comes a little late.
        const std::int64_t until = i + 1 < played.size() ? played[i + 1].start : signal.times.back();
        double strongest = 0;
        std::int64_t strongestAt = 0;
        for (std::int64_t from = tone.start - second * 3 / 10; from + second * 3 / 10 <= until; from += second / 20) {
            const double strength = strengthBetween(signal, from, from + second * 3 / 10, tone.hertz);
            if (strength > strongest) {
                strongest = strength;
                strongestAt = from;
            }
        }
        EXPECT_GT(strongest, 0.1) << "strongest " << double(strongestAt - tone.start) / second
                                  << " s after the tone was played";
    }
}

TEST(PulseRecordStream, RecordsAMicrophoneByIdOrAsTheDefault)
{
    for (const bool byId : {true, false}) {
        SCOPED_TRACE(byId ? "by id" : "default source");
        PrivatePulseServer server;
        PipeMicrophone microphone(server, "test_mic", "TestMicrophone");
        if (!byId)
            server.pactl({"set-default-source", "test_mic"});
        microphone.startTone(1000, 0.5);

        Recording recording;
        PulseRecordStream stream(Source::microphone, byId ? std::optional<std::string>("test_mic") : std::nullopt, rate,
            1, recording.sampleHandler(), recording.stopHandler());
        stream.start();
        const std::int64_t started = hostClockNow().value;
        ASSERT_TRUE(recording.waitUntilCovered(started + second));
        stream.stop();

        const std::vector<AudioSample> samples = recording.samples();
        expectFormat(samples, 1);
        // The pipe is fed by a test thread, only as steadily as the machine lets it run.
        expectContinuousAndIncreasing(samples, int(samples.size() / 10));
        const ToneMeasure tone = measureTone(firstChannel(samples), 0.5);
        ASSERT_TRUE(tone.onsetNanoseconds.has_value()) << "no tone recorded";
        EXPECT_GT(tone.rms, 0.3);
        EXPECT_NEAR(tone.frequencyHz, 1000, 1000 * 0.05);
        EXPECT_LT(std::llabs(samples.back().time.value - hostClockNow().value), second);
    }
}

TEST(PulseRecordStream, StartFailuresAreCaptureErrors)
{
    struct Case {
        const char* name;
        Source source;
        std::optional<std::string> deviceId;
        int sampleRate;
        int channels;
        bool serverRunning;
        int code;
        const char* description;
    };
    const Case cases[] = {
        {"unknown microphone", Source::microphone, "no_such_mic", rate, 1, true, PA_ERR_NOENTITY,
            "The microphone \"no_such_mic\" is not available"},
        // The default source of a server without microphones is an output's monitor.
        {"only a monitor", Source::microphone, std::nullopt, rate, 2, true, PA_ERR_NOENTITY,
            "No microphone is connected"},
        {"no server", Source::systemSound, std::nullopt, rate, 2, false, PA_ERR_CONNECTIONREFUSED,
            "Could not connect to the sound server: Connection refused"},
        {"no channels", Source::systemSound, std::nullopt, rate, 0, true, PA_ERR_INVALID,
            "Cannot record sound at 48000 Hz with 0 channels"},
        {"no rate", Source::systemSound, std::nullopt, 0, 2, true, PA_ERR_INVALID,
            "Cannot record sound at 0 Hz with 2 channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivatePulseServer server;
        if (!c.serverRunning)
            server.kill();
        Recording recording;
        PulseRecordStream stream(
            c.source, c.deviceId, c.sampleRate, c.channels, recording.sampleHandler(), recording.stopHandler());
        try {
            stream.start();
            ADD_FAILURE() << "start() succeeded";
        } catch (const CaptureError& error) {
            EXPECT_EQ(error.domain(), "PulseAudio");
            EXPECT_EQ(error.code(), c.code);
            EXPECT_STREQ(error.what(), c.description);
        }
        stream.stop();
        EXPECT_TRUE(recording.stopErrors().empty());
    }
}

TEST(PulseRecordStream, StopIsIdempotentAndSilencesTheHandlers)
{
    PrivatePulseServer server;
    Recording recording;
    PulseRecordStream stream(
        Source::systemSound, std::nullopt, rate, 2, recording.sampleHandler(), recording.stopHandler());
    stream.start();
    ASSERT_TRUE(recording.waitUntilCovered(hostClockNow().value + second / 5));
    stream.stop();
    recording.stopReturned();
    stream.stop();

    // Neither new sound nor the server's end reaches a stopped stream's handlers.
    {
        TonePlayer tone(440, 0.5, 0.2);
    }
    server.kill();
    EXPECT_EQ(recording.callsAfterStop(), 0);
    EXPECT_TRUE(recording.stopErrors().empty());
}

TEST(PulseRecordStream, ReportsAStreamThatStopsByItself)
{
    struct Case {
        const char* name;
        std::function<void(PrivatePulseServer&, PipeMicrophone&)> end;
        int code;
        const char* description;
    };
    const Case cases[] = {
        {"device removed", [](PrivatePulseServer&, PipeMicrophone& microphone) { microphone.unload(); }, PA_ERR_KILLED,
            "Recording \"TestMicrophone\" stopped: the device was removed"},
        {"server gone", [](PrivatePulseServer& server, PipeMicrophone&) { server.kill(); }, PA_ERR_CONNECTIONTERMINATED,
            "The sound server went away: Connection terminated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivatePulseServer server;
        PipeMicrophone microphone(server, "test_mic", "TestMicrophone");
        microphone.startTone(1000, 0.5);
        Recording recording;
        PulseRecordStream stream(
            Source::microphone, "test_mic", rate, 1, recording.sampleHandler(), recording.stopHandler());
        stream.start();
        ASSERT_TRUE(recording.waitUntilCovered(hostClockNow().value + second / 5));

        c.end(server, microphone);
        ASSERT_TRUE(recording.waitForStop());
        stream.stop();
        const std::vector<CaptureError> errors = recording.stopErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].domain(), "PulseAudio");
        EXPECT_EQ(errors[0].code(), c.code);
        EXPECT_STREQ(errors[0].what(), c.description);
    }
}

}  // namespace
}  // namespace corvandel
