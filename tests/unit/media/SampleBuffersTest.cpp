/*
 * Checks how samples are made and moved in time. Pictures and sound data are shared, so the tests
 * compare pointers to show that wrapping or shifting does not copy them. Synthetic pictures and
 * tones supply the content, and inputs that cannot form a sample are expected to give an empty
 * result.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "SyntheticMedia.h"
#include "core/media/SampleBuffers.h"

using namespace corvandel;
using namespace corvandel::testing;

TEST(SampleBuffersTest, VideoHoldsThePictureWithoutCopying)
{
    const auto pixels = movingPicture(64, 48, 0);
    const auto sample = SampleBuffers::video(pixels, atSeconds(1), MediaTime::fromSeconds(1 / 30.0));
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->pixels, pixels);
    EXPECT_EQ(sample->time, atSeconds(1));
    EXPECT_EQ(sample->duration, MediaTime::fromSeconds(1 / 30.0));
    // Without a picture there is no sample, whatever the time.
    EXPECT_FALSE(SampleBuffers::video(nullptr, atSeconds(1), MediaTime::invalid()));
}

TEST(SampleBuffersTest, ShiftedByZeroIsTheSameSample)
{
    const VideoSample video = videoFrame(64, 48, 0, 3.0, 1 / 30.0);
    const VideoSample same = SampleBuffers::shifted(video, MediaTime::make(0, 1));
    EXPECT_EQ(same.pixels, video.pixels);
    EXPECT_EQ(same.time, video.time);
    // Checked apart from the time itself, so a zero shift must also leave its unit alone.
    EXPECT_EQ(same.time.timescale, video.time.timescale);

    const AudioSample audio = *SampleBuffers::audio(tone(0, 480, 2, 48'000), 2, 48'000, atSeconds(3));
    // Zero in another timescale still counts as zero.
    const AudioSample sameAudio = SampleBuffers::shifted(audio, MediaTime::make(0, MediaTime::nanoseconds));
    EXPECT_EQ(sameAudio.data, audio.data);
    EXPECT_EQ(sameAudio.time, audio.time);
}

TEST(SampleBuffersTest, ShiftedMovesValidTimesEarlierAndKeepsTheRest)
{
    const MediaTime threeSeconds = MediaTime::make(3, 1);
    const VideoSample video = videoFrame(64, 48, 0, 14.0, 1 / 30.0);
    const VideoSample moved = SampleBuffers::shifted(video, threeSeconds);
    // The shift is subtracted: 14 - 3 = 11 seconds. Duration and picture stay as they were.
    EXPECT_EQ(moved.time, atSeconds(11.0));
    EXPECT_EQ(moved.duration, video.duration);
    EXPECT_EQ(moved.pixels, video.pixels);

    // An invalid time has nothing to subtract from, so it must come out invalid and not as a
    // made-up value.
    VideoSample untimed = video;
    untimed.time = MediaTime::invalid();
    untimed.duration = MediaTime::invalid();
    const VideoSample stillUntimed = SampleBuffers::shifted(untimed, threeSeconds);
    EXPECT_FALSE(stillUntimed.time.isValid());
    EXPECT_FALSE(stillUntimed.duration.isValid());

    const AudioSample audio = *SampleBuffers::audio(tone(0, 480, 2, 48'000), 2, 48'000, atSeconds(14));
    EXPECT_EQ(SampleBuffers::shifted(audio, threeSeconds).time, atSeconds(11));
}

TEST(SampleBuffersTest, AudioIsInterleavedFloatOfTheGivenShape)
{
    struct Case {
        std::size_t samples;
        int channels;
        double rate;
        bool made;
    };
    // The refused cases are no samples, 3 samples that do not divide into 2 channels, no channels,
    // and a rate of 0. The first case gives 2048 / 2 = 1024 frames and 2048 * 4 = 8192 bytes.
    const Case cases[] = {
        {2048, 2, 48'000, true},
        {441, 1, 44'100, true},
        {0, 2, 48'000, false},
        {3, 2, 48'000, false},
        {4, 0, 48'000, false},
        {4, 2, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.samples << " samples, " << c.channels << " channels, " << c.rate);
        std::vector<float> values(c.samples);
        // A rising ramp gives each sample its own value, so the byte comparison below would notice
        // any reordering.
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = float(i) / 4096;
        const auto sample = SampleBuffers::audio(values, c.channels, c.rate, atSeconds(2));
        ASSERT_EQ(sample.has_value(), c.made);
        if (!sample)
            continue;
        EXPECT_EQ(sample->format, (AudioFormat{SampleFormat::f32, c.channels, c.rate}));
        EXPECT_EQ(sample->frameCount(), c.samples / std::size_t(c.channels));
        EXPECT_EQ(sample->time, atSeconds(2));
        ASSERT_EQ(sample->data->size(), c.samples * 4);
        EXPECT_EQ(std::memcmp(sample->data->data(), values.data(), sample->data->size()), 0);
    }
}
