// The sound track against the picture: where it starts in every fragment, and how long it lasts
// once decoded.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <mutex>

#include "MediaProbe.h"
#include "Mp4Boxes.h"
#include "SyntheticMedia.h"
#include "core/media/SegmentWriter.h"

using namespace corvandel;
using namespace corvandel::testing;

namespace {

constexpr double toneHertz = 440;

struct Segments {
    std::mutex mutex;
    std::vector<Segment> all;

    SegmentWriter::SegmentHandler handler()
    {
        return [this](Segment segment) {
            std::lock_guard lock(mutex);
            all.push_back(std::move(segment));
        };
    }
    std::string save(const std::string& path)
    {
        std::lock_guard lock(mutex);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const auto& segment : all)
            out.write(reinterpret_cast<const char*>(segment.data.data()), std::streamsize(segment.data.size()));
        return path;
    }
};

// `seconds` of 30 fps picture; a tone in 10 ms buffers from `soundFrom` on, each buffer handed over
// once the picture has reached it (as capture does).
void record(SegmentWriter& writer, double seconds, double soundFrom)
{
    const int frames = int(std::lround(seconds * 30));
    std::int64_t soundAt = std::llround(soundFrom * 48'000);
    const std::int64_t soundEnd = std::llround(seconds * 48'000);
    for (int frame = 0; frame < frames; ++frame) {
        const double t = frame / 30.0;
        writer.appendVideo(videoFrame(64, 48, frame, t, 1 / 30.0));
        while (soundAt < soundEnd && double(soundAt) / 48'000 < t + 1 / 30.0) {
            const int count = int(std::min<std::int64_t>(480, soundEnd - soundAt));
            writer.appendAudio(*SampleBuffers::audio(
                tone(soundAt, count, 2, 48'000, toneHertz), 2, 48'000, atSeconds(double(soundAt) / 48'000)));
            soundAt += count;
        }
    }
}

std::vector<float> slice(const std::vector<float>& samples, double from, double to)
{
    const auto begin = std::min(samples.size(), std::size_t(std::max(0.0, from) * 48'000));
    const auto end = std::min(samples.size(), std::size_t(std::max(0.0, to) * 48'000));
    return {samples.begin() + std::ptrdiff_t(begin), samples.begin() + std::ptrdiff_t(std::max(begin, end))};
}

}  // namespace

TEST(SoundTrackTest, SoundThatStartsAfterThePictureIsPrecededBySilenceInEveryFragment)
{
    // The sound server was idle when the take began: the first sound comes 1.6 s after the
    // first frame. Players that place fragments by their decode times need both tracks of every
    // fragment to start together.
    Segments segments;
    SegmentWriter writer(
        VideoSettings(64, 48, 30, 200'000, 2.0, VideoCodec::h264), AudioSettings(), 4.0, false, segments.handler());
    record(writer, 10.0, 1.6);
    ASSERT_EQ(writer.finish(), 3);

    {
        std::lock_guard lock(segments.mutex);
        ASSERT_EQ(segments.all.size(), 4u);
        const auto scales = trackTimeScales(segments.all[0].data);
        ASSERT_EQ(scales.size(), 2u);
        for (std::size_t i = 1; i < segments.all.size(); ++i) {
            SCOPED_TRACE("segment " + std::to_string(i - 1));
            const auto fragments = trackFragments(segments.all[i].data);
            ASSERT_EQ(fragments.size(), 2u);
            const double videoStart = double(fragments[0].decodeTime) / scales.at(fragments[0].trackId);
            const double videoLength = double(fragments[0].duration) / scales.at(fragments[0].trackId);
            const double soundStart = double(fragments[1].decodeTime) / scales.at(fragments[1].trackId);
            const double soundLength = double(fragments[1].duration) / scales.at(fragments[1].trackId);
            // Sound is cut in 1024-sample frames, so the tracks may differ by a frame or two.
            EXPECT_NEAR(soundStart, videoStart, 0.05);
            EXPECT_NEAR(soundLength, videoLength, 0.05);
        }
    }

    // Played from the start: silence, then the tone from 1.6 s to the end.
    TemporaryFolder folder;
    const std::vector<float> sound = decodedSound(segments.save(folder.file("late-sound.mp4")));
    EXPECT_NEAR(double(sound.size()) / 48'000, 10.0, 0.05);
    EXPECT_LT(toneStrength(slice(sound, 0.1, 1.5), toneHertz), 0.01);
    EXPECT_GT(toneStrength(slice(sound, 1.7, 9.9), toneHertz), 0.1);
}
