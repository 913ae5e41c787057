#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "SyntheticMedia.h"
#include "core/Log.h"
#include "core/media/AudioMixer.h"

using namespace corvandel;
using namespace corvandel::testing;
using Source = AudioMixer::Source;

namespace {

AudioSample constant(float value, std::int64_t frames, double seconds, int channels = 2, double rate = 48'000)
{
    return *SampleBuffers::audio(
        std::vector<float>(std::size_t(frames) * std::size_t(channels), value), channels, rate, atSeconds(seconds));
}

// 48 kHz buffers are placed by frame: `frame` / 48,000 s after the synthetic epoch.
AudioSample constantAtFrame(float value, std::int64_t frames, std::int64_t frame, int channels = 2)
{
    return *SampleBuffers::audio(std::vector<float>(std::size_t(frames) * std::size_t(channels), value), channels,
        48'000, syntheticEpoch + MediaTime::make(frame, 48'000));
}

struct Collector {
    std::vector<AudioSample> chunks;
    AudioMixer::Output output()
    {
        return [this](const AudioSample& chunk) { chunks.push_back(chunk); };
    }
    std::int64_t frames() const { return std::int64_t(chunks.size()) * AudioMixer::chunkFrames; }
    // Left and right of the mixed frame `frame` (counted over all chunks).
    std::pair<float, float> at(std::int64_t frame) const
    {
        const AudioSample& chunk = chunks.at(std::size_t(frame / AudioMixer::chunkFrames));
        const auto* samples = reinterpret_cast<const float*>(chunk.data->data());
        const std::size_t index = std::size_t(frame % AudioMixer::chunkFrames) * 2;
        return {samples[index], samples[index + 1]};
    }
};

}  // namespace

TEST(AudioMixerTest, ChunksAre1024StereoFloatFramesWithContinuousTimes)
{
    Collector out;
    AudioMixer mixer({Source::system}, out.output());
    mixer.append(constant(0.25f, 1000, 0.0), Source::system);
    // 10 ms after the first buffer ended: a gap, which does not move the chunk clock.
    mixer.append(constant(0.25f, 3000, 1000.0 / 48'000 + 0.010), Source::system);
    ASSERT_GE(out.chunks.size(), 3u);
    for (std::size_t i = 0; i < out.chunks.size(); ++i) {
        const AudioSample& chunk = out.chunks[i];
        EXPECT_EQ(chunk.format, (AudioFormat{SampleFormat::f32, 2, 48'000}));
        EXPECT_EQ(chunk.frameCount(), 1024u);
        EXPECT_EQ(chunk.time, syntheticEpoch + MediaTime::make(std::int64_t(i) * 1024, 48'000)) << "chunk " << i;
    }
    EXPECT_EQ(out.chunks[0].time, atSeconds(0.0));
}

TEST(AudioMixerTest, ThreeThousandFramesGiveTwoChunksAndKeepTheRestWaiting)
{
    Collector out;
    AudioMixer mixer({Source::system}, out.output());
    mixer.append(constantAtFrame(0.5f, 3000, 0), Source::system);
    EXPECT_EQ(out.chunks.size(), 2u);
    // 952 frames wait; 72 more complete the third chunk.
    mixer.append(constantAtFrame(0.5f, 71, 3000), Source::system);
    EXPECT_EQ(out.chunks.size(), 2u);
    mixer.append(constantAtFrame(0.5f, 1, 3071), Source::system);
    EXPECT_EQ(out.chunks.size(), 3u);
    EXPECT_FLOAT_EQ(out.at(3071).first, 0.5f);
}

TEST(AudioMixerTest, GapsBecomeSilenceAndOverlapsAreOverwritten)
{
    Collector out;
    AudioMixer mixer({Source::system}, out.output());
    mixer.append(constantAtFrame(0.1f, 1000, 0), Source::system);
    // 10 ms (480 frames) after the end: silence in between.
    mixer.append(constantAtFrame(0.2f, 1000, 1480), Source::system);
    // Overlaps the last 200 frames of the previous buffer: the later buffer wins.
    mixer.append(constantAtFrame(0.3f, 1000, 2280), Source::system);
    ASSERT_EQ(out.frames(), 3072);
    EXPECT_FLOAT_EQ(out.at(999).first, 0.1f);
    EXPECT_FLOAT_EQ(out.at(1000).first, 0.0f);
    EXPECT_FLOAT_EQ(out.at(1479).second, 0.0f);
    EXPECT_FLOAT_EQ(out.at(1480).first, 0.2f);
    EXPECT_FLOAT_EQ(out.at(2279).first, 0.2f);
    EXPECT_FLOAT_EQ(out.at(2280).first, 0.3f);
    EXPECT_FLOAT_EQ(out.at(3071).second, 0.3f);
}

TEST(AudioMixerTest, WaitsForTheSlowerSourceButNeverMoreThanHalfASecond)
{
    struct Case {
        const char* name;
        std::int64_t systemFrames;
        std::int64_t microphoneFrames;  // 0: the microphone has not delivered anything
        std::int64_t expectedEmitted;
    };
    const Case cases[] = {
        // The microphone 100 ms behind: output reaches the microphone's end, in whole chunks.
        {"microphone 100 ms behind", 48'000, 43'200, 43'008},
        // A silent microphone counts as ending at `emitted`: output trails the system by 24,000.
        {"microphone silent", 48'000, 0, 23'552},
        // A microphone 0.9 s behind is silence for the span beyond 0.5 s.
        {"microphone far behind", 96'000, 4'800, 71'680},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collector out;
        AudioMixer mixer({Source::system, Source::microphone}, out.output());
        if (c.microphoneFrames > 0)
            mixer.append(constantAtFrame(0.1f, 480, 0), Source::microphone);
        for (std::int64_t at = 0; at < c.systemFrames; at += 480)
            mixer.append(constantAtFrame(0.2f, 480, at), Source::system);
        for (std::int64_t at = 480; at < c.microphoneFrames; at += 480)
            mixer.append(constantAtFrame(0.1f, 480, at), Source::microphone);
        EXPECT_EQ(out.frames(), c.expectedEmitted);
    }
}

TEST(AudioMixerTest, LateMicrophoneSoundForEmittedFramesIsDropped)
{
    Collector out;
    AudioMixer mixer({Source::system, Source::microphone}, out.output());
    for (std::int64_t at = 0; at < 48'000; at += 480)
        mixer.append(constantAtFrame(0.2f, 480, at), Source::system);
    ASSERT_EQ(out.frames(), 23'552);
    // Entirely before what was emitted: nothing is written, not even the level.
    mixer.append(constantAtFrame(0.9f, 4'800, 0), Source::microphone);
    EXPECT_EQ(mixer.level(Source::microphone), 0.0f);
    // Straddling it: only the part after `emitted` counts, and is summed with the system sound.
    mixer.append(constantAtFrame(0.5f, 2'048, 23'552 - 1'024), Source::microphone);
    EXPECT_FLOAT_EQ(mixer.level(Source::microphone), 0.5f);
    for (std::int64_t at = 48'000; at < 49'920; at += 480)
        mixer.append(constantAtFrame(0.2f, 480, at), Source::system);
    ASSERT_GE(out.frames(), 23'552 + 1'024);
    EXPECT_FLOAT_EQ(out.at(23'552).first, 0.7f);
    EXPECT_FLOAT_EQ(out.at(23'552 + 1'023).second, 0.7f);
}

TEST(AudioMixerTest, SumsAreClampedAndLevelsArePeaksUpToOne)
{
    struct Case {
        float system;
        float microphone;
        float mixed;
        float systemLevel;
    };
    const Case cases[] = {
        {0.8f, 0.7f, 1.0f, 0.8f},
        {-0.8f, -0.7f, -1.0f, 0.8f},
        {0.3f, 0.2f, 0.5f, 0.3f},
        {1.4f, 0.0f, 1.0f, 1.0f},
        {std::nanf(""), 0.25f, 0.25f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system);
        Collector out;
        AudioMixer mixer({Source::system, Source::microphone}, out.output());
        mixer.append(constantAtFrame(c.system, 1024, 0), Source::system);
        mixer.append(constantAtFrame(c.microphone, 1024, 0), Source::microphone);
        ASSERT_EQ(out.chunks.size(), 1u);
        EXPECT_FLOAT_EQ(out.at(0).first, c.mixed);
        EXPECT_FLOAT_EQ(out.at(1023).second, c.mixed);
        EXPECT_FLOAT_EQ(mixer.level(Source::system), c.systemLevel);
    }
}

TEST(AudioMixerTest, InactiveSourcesAreIgnored)
{
    Collector out;
    AudioMixer mixer({Source::system}, out.output());
    mixer.append(constantAtFrame(0.5f, 4096, 0), Source::microphone);
    EXPECT_TRUE(out.chunks.empty());
    EXPECT_EQ(mixer.level(Source::microphone), 0.0f);
    EXPECT_EQ(mixer.level(Source::system), 0.0f);

    AudioMixer none({}, out.output());
    none.append(constantAtFrame(0.5f, 4096, 0), Source::system);
    EXPECT_TRUE(out.chunks.empty());
}

TEST(AudioMixerTest, ConvertsMono44kToStereo48kAndRebuildsTheConverterOnAFormatChange)
{
    Collector out;
    AudioMixer mixer({Source::microphone}, out.output());
    // One second of a 440 Hz tone, mono, 44.1 kHz, in 10 ms buffers.
    for (int i = 0; i < 100; ++i) {
        const std::int64_t first = std::int64_t(i) * 441;
        mixer.append(*SampleBuffers::audio(tone(first, 441, 1, 44'100), 1, 44'100, atSeconds(first / 44'100.0)),
            Source::microphone);
    }
    // About one second at 48 kHz (the resampler holds back a few frames).
    EXPECT_NEAR(double(out.frames()), 48'000, 1'100);
    double peak = 0;
    for (std::int64_t f = 2'000; f < out.frames(); ++f) {
        const auto [left, right] = out.at(f);
        EXPECT_FLOAT_EQ(left, right);
        peak = std::max(peak, double(std::fabs(left)));
    }
    EXPECT_NEAR(peak, 0.4, 0.02);  // the level survives mono to stereo
    EXPECT_NEAR(mixer.level(Source::microphone), 0.4, 0.02);

    // Another device: 48 kHz stereo s16, right silent, exactly one second later.
    const std::size_t before = out.chunks.size();
    std::vector<std::int16_t> pcm(2 * 4'800);
    for (std::size_t i = 0; i < pcm.size(); i += 2)
        pcm[i] = 16'384;
    AudioSample device;
    device.format = AudioFormat{SampleFormat::s16, 2, 48'000};
    device.data = std::make_shared<std::vector<std::uint8_t>>(reinterpret_cast<const std::uint8_t*>(pcm.data()),
        reinterpret_cast<const std::uint8_t*>(pcm.data() + pcm.size()));
    device.time = atSeconds(1.0);
    mixer.append(device, Source::microphone);
    ASSERT_GT(out.chunks.size(), before + 3);
    const std::int64_t last = out.frames() - 1;
    EXPECT_FLOAT_EQ(out.at(last).first, 0.5f);
    EXPECT_FLOAT_EQ(out.at(last).second, 0.0f);
}

TEST(AudioMixerTest, ABufferStampedHoursAheadRestartsTheTimelineInsteadOfFillingIt)
{
    Collector out;
    AudioMixer mixer({Source::system}, out.output());
    mixer.append(constantAtFrame(0.5f, 2048, 0), Source::system);
    ASSERT_EQ(out.chunks.size(), 2u);
    const std::int64_t threeHours = 3 * 3600 * 48'000;
    mixer.append(constantAtFrame(0.25f, 2048, threeHours), Source::system);
    // No hours of silence: the buffer starts a new timeline at its own time.
    ASSERT_EQ(out.chunks.size(), 4u);
    EXPECT_EQ(out.chunks[2].time, syntheticEpoch + MediaTime::make(threeHours, 48'000));
    EXPECT_FLOAT_EQ(out.at(2048).first, 0.25f);
    // Sound that continues the old clock is far behind the new timeline: it restarts it again.
    mixer.append(constantAtFrame(0.125f, 1024, 2048), Source::system);
    ASSERT_EQ(out.chunks.size(), 5u);
    EXPECT_EQ(out.chunks[4].time, syntheticEpoch + MediaTime::make(2048, 48'000));

    // A real pause within the bound is still filled with silence.
    Collector paused;
    AudioMixer pausing({Source::system}, paused.output());
    pausing.append(constantAtFrame(0.5f, 1024, 0), Source::system);
    pausing.append(constantAtFrame(0.5f, 1024, 5 * 48'000), Source::system);
    EXPECT_EQ(paused.frames(), 5 * 48'000 + 1024 - (5 * 48'000 + 1024) % 1024);
}

TEST(AudioMixerTest, SourceRawValues)
{
    EXPECT_EQ(AudioMixer::sourceFromRaw(0), Source::system);
    EXPECT_EQ(AudioMixer::sourceFromRaw(1), Source::microphone);
    EXPECT_EQ(AudioMixer::sourceFromRaw(2), std::nullopt);
    EXPECT_EQ(AudioMixer::allSources[0], Source::system);
    EXPECT_EQ(AudioMixer::allSources[1], Source::microphone);
}
