// The segment writer fed with a moving picture and a tone through the mixer; the segments are
// checked as numbered, timed and cut on key frames, and their concatenation is read by ffprobe.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "Process.h"
#include "SyntheticMedia.h"
#include "TemporaryFolder.h"
#include "core/media/AudioMixer.h"
#include "core/media/SegmentWriter.h"

using namespace corvandel;
using namespace corvandel::testing;
namespace fs = std::filesystem;

namespace {

// Takes the segments from the writer's callback. The lock lets that callback run on a thread other
// than the test's; the tests read `segments` without it, and only once finish() has returned.
struct Collected {
    std::mutex mutex;
    std::vector<Segment> segments;
    void add(Segment segment)
    {
        std::lock_guard lock(mutex);
        segments.push_back(std::move(segment));
    }
};

// Joins the parts byte for byte. A fragmented MP4 is readable only with its initialization segment
// in front, so callers put segments[0] first.
void writeFile(const fs::path& path, const std::vector<const Segment*>& parts)
{
    std::ofstream out(path, std::ios::binary);
    for (const Segment* part : parts)
        out.write(reinterpret_cast<const char*>(part->data.data()), std::streamsize(part->data.size()));
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        // Blank lines are dropped so that the size of the result is the number of entries printed.
        if (!line.empty())
            result.push_back(line);
    }
    return result;
}

nlohmann::json probeStreams(const fs::path& file)
{
    const ProcessResult probe =
        runProcess({"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", file.string()});
    EXPECT_EQ(probe.exitStatus, 0) << probe.standardError;
    // With exceptions off, output that is not JSON becomes a discarded value; contains("streams")
    // is false for it, so the callers' ASSERT_TRUE stops the test before anything is indexed.
    return nlohmann::json::parse(probe.standardOutput, nullptr, false);
}

// Records `seconds` of picture at 30 fps and a 440 Hz tone through the mixer; the tone may start
// before the first frame (`soundLeadSeconds`).
std::vector<Segment> record(VideoCodec codec, double seconds, int& finishResult, double soundLeadSeconds = 0)
{
    // Declared first and so destroyed last: the writer's callback refers to `collected`, and the
    // mixer's callback to the writer.
    Collected collected;
    const VideoSettings video(320, 240, 30, 600'000, 2.0, codec);
    SegmentWriter writer(video, AudioSettings(48'000, 2, 128'000), 4.0, false,
        [&](Segment segment) { collected.add(std::move(segment)); });
    AudioMixer mixer({AudioMixer::Source::system}, [&](const AudioSample& chunk) { writer.appendAudio(chunk); });

    // Rounded because the product may land just beside a whole number: 10.3 * 30 must give the 309
    // frames that the first test counts.
    const int frames = int(std::lround(seconds * 30));
    const int soundFrames = int(std::lround(seconds * 48'000));
    constexpr int bufferFrames = 480;  // 10 ms, as a sound server delivers
    // Position of the next buffer in samples, negative before the picture starts: a lead of 0.5 s
    // begins at -24000, 50 buffers before zero.
    std::int64_t soundAt = -std::llround(soundLeadSeconds * 48'000);
    for (int frame = 0; frame < frames; ++frame) {
        const double t = frame / 30.0;
        // The frame goes in before its sound, so even leading sound is appended after frame 0.
        // That frame ends at sample 1600: the buffers at 0, 480, 960 and 1440 go with it, and
        // frame 1 continues at 1920.
        writer.appendVideo(videoFrame(320, 240, frame, t, 1 / 30.0));
        // Sound up to the end of this frame.
        while (soundAt < soundFrames && double(soundAt) / 48'000 < t + 1 / 30.0) {
            // Cuts the last buffer short when the length is not a whole number of 480-sample
            // buffers, so the tone does not run past soundFrames.
            const int count = int(std::min<std::int64_t>(bufferFrames, soundFrames - soundAt));
            mixer.append(
                *SampleBuffers::audio(tone(soundAt, count, 2, 48'000), 2, 48'000, atSeconds(double(soundAt) / 48'000)),
                AudioMixer::Source::system);
            soundAt += count;
        }
    }
    // The result counts media segments only, though the callback also receives the initialization
    // segment. ASSERT macros need a void function, so the checks here are EXPECT and the count
    // goes out through the reference.
    finishResult = writer.finish();
    EXPECT_EQ(writer.droppedFrames(), 0);
    EXPECT_EQ(writer.segmentCount(), finishResult);
    return std::move(collected.segments);
}

struct CodecCase {
    VideoCodec codec;
    const char* codecName;
    const char* profile;
    const char* tag;  // nullptr: not checked
};

class SegmentOutputTest : public ::testing::TestWithParam<CodecCase> { };

}  // namespace

TEST_P(SegmentOutputTest, TenSecondsGiveThreeSegmentsCutOnKeyFrames)
{
    const CodecCase& c = GetParam();
    int finished = -1;
    const std::vector<Segment> segments = record(c.codec, 10.3, finished);

    EXPECT_EQ(finished, 3);
    // One more than finish() reports, because the initialization segment comes first. The indexing
    // below relies on this size.
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_TRUE(segments[0].isInitialization());
    // 309 frames split into 120, 120 and 69, and 69 / 30 is 2.3 s; the tolerance of 0.08 s covers
    // the step to 2.33.
    const double expected[] = {4.0, 4.0, 2.33};
    for (int i = 0; i < 3; ++i) {
        const Segment::Media* media = segments[size_t(i) + 1].media();
        ASSERT_NE(media, nullptr);
        EXPECT_EQ(media->seq, i);
        EXPECT_NEAR(media->durationSeconds, expected[i], 0.08) << "segment " << i;
        EXPECT_FALSE(segments[size_t(i) + 1].data.empty());
    }

    TemporaryFolder folder;
    const fs::path whole = folder.path() / "whole.mp4";
    writeFile(whole, {&segments[0], &segments[1], &segments[2], &segments[3]});

    const nlohmann::json probe = probeStreams(whole);
    ASSERT_TRUE(probe.contains("streams")) << probe.dump();
    // These point into `probe` and stay null when a kind of stream is absent; the asserts after
    // the loop stop the test before they are dereferenced.
    const nlohmann::json* videoStream = nullptr;
    const nlohmann::json* audioStream = nullptr;
    for (const auto& stream : probe["streams"]) {
        if (stream["codec_type"] == "video")
            videoStream = &stream;
        if (stream["codec_type"] == "audio")
            audioStream = &stream;
    }
    ASSERT_NE(videoStream, nullptr);
    ASSERT_NE(audioStream, nullptr);
    EXPECT_EQ((*videoStream)["codec_name"], c.codecName);
    EXPECT_EQ((*videoStream)["profile"], c.profile);
    EXPECT_EQ((*videoStream)["has_b_frames"], 0);
    EXPECT_EQ((*videoStream)["width"], 320);
    EXPECT_EQ((*videoStream)["height"], 240);
    if (c.tag) {
        EXPECT_EQ((*videoStream)["codec_tag_string"], c.tag);
    }
    EXPECT_EQ((*audioStream)["codec_name"], "aac");
    // ffprobe prints the sample rate and the times as JSON strings but the channel count as a
    // number, hence the different comparisons.
    EXPECT_EQ((*audioStream)["sample_rate"], "48000");
    EXPECT_EQ((*audioStream)["channels"], 2);
    EXPECT_EQ((*videoStream)["color_space"], "smpte170m");
    EXPECT_EQ((*videoStream)["color_range"], "tv");
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 10.3, 0.1);
    // Sound starts with the picture: only the AAC encoder's priming frame (1024 samples) lies
    // before zero, so the tone itself is not late.
    EXPECT_NEAR(std::stod((*audioStream)["start_time"].get<std::string>()), -1024.0 / 48'000, 0.001);
    EXPECT_NEAR(std::stod((*videoStream)["start_time"].get<std::string>()), 0.0, 0.002);

    // Every frame decodes, none is a B-frame.
    const ProcessResult frames = runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
        "frame=pict_type", "-of", "csv=p=0", whole.string()});
    ASSERT_EQ(frames.exitStatus, 0) << frames.standardError;
    const std::vector<std::string> pictureTypes = lines(frames.standardOutput);
    EXPECT_EQ(pictureTypes.size(), 309u);
    // rfind from position 0 can match only at the start of the line, so whatever follows the
    // letter does not matter.
    for (const std::string& type : pictureTypes)
        EXPECT_NE(type.rfind("B", 0), 0u);

    // Each media segment, after the initialization segment, starts with a key frame.
    for (int i = 1; i <= 3; ++i) {
        // Joined to the initialization segment alone, a part is read without the segments before
        // it. ffprobe marks a key frame with a leading K in the packet's flags.
        const fs::path part = folder.path() / ("part" + std::to_string(i) + ".mp4");
        writeFile(part, {&segments[0], &segments[size_t(i)]});
        const ProcessResult packets = runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
            "packet=flags", "-of", "csv=p=0", part.string()});
        ASSERT_EQ(packets.exitStatus, 0) << packets.standardError;
        const std::vector<std::string> flags = lines(packets.standardOutput);
        ASSERT_FALSE(flags.empty());
        EXPECT_EQ(flags.front().rfind("K", 0), 0u) << "segment " << i - 1;
    }
}

TEST(SegmentOutputSoundTest, SoundFromBeforeTheFirstFrameIsLeftOut)
{
    int finished = -1;
    // Two seconds stay below the 4 s segment length, so one media segment is expected; the tone
    // starts 0.5 s before frame 0.
    const std::vector<Segment> segments = record(VideoCodec::h264, 2.0, finished, 0.5);
    ASSERT_EQ(finished, 1);
    ASSERT_EQ(segments.size(), 2u);
    TemporaryFolder folder;
    const fs::path file = folder.path() / "lead.mp4";
    writeFile(file, {&segments[0], &segments[1]});
    const nlohmann::json probe = probeStreams(file);
    ASSERT_TRUE(probe.contains("streams")) << probe.dump();
    for (const auto& stream : probe["streams"]) {
        if (stream["codec_type"] != "audio")
            continue;
        // The first chunk at or after the first frame, less the encoder's priming frame.
        const double start = std::stod(stream["start_time"].get<std::string>());
        // With the lead kept, the track would start near -0.52 s and last about 2.5 s; allowed are
        // starts from about -0.022 to 0.021 s.
        EXPECT_GE(start, -1024.0 / 48'000 - 0.001);
        EXPECT_LE(start, 1024.0 / 48'000);
        EXPECT_NEAR(std::stod(stream["duration"].get<std::string>()), 2.0, 0.1);
    }
}

TEST(SegmentOutputSoundTest, GapsInSoundAreSilenceAndSoundFarAheadOfThePictureIsRefused)
{
    // No mixer here: the chunks go straight to the writer, so filling the gap and refusing the far
    // timestamp are its own work.
    Collected collected;
    SegmentWriter writer(VideoSettings(160, 120, 30, 300'000, 1.0, VideoCodec::h264), AudioSettings(48'000, 2, 128'000),
        4.0, false, [&](Segment segment) { collected.add(std::move(segment)); });
    for (int frame = 0; frame < 60; ++frame) {
        const double t = frame / 30.0;
        writer.appendVideo(videoFrame(160, 120, frame, t, 1 / 30.0));
        // Sound for the first and the last half second only; in between a gap.
        const std::int64_t chunk = std::llround(t * 48'000 / 1024);
        // Even frames pass from 0 to 14 and from 30 to 58. Two frames last 3200 samples or 3.125
        // chunks, so the start advances by 3 or 4 and no chunk is sent twice. Sound ends with
        // chunk 24 at about 0.53 s and returns with chunk 47 at about 1.00 s.
        if (frame % 2 == 0 && (t < 0.5 || t >= 1.0)) {
            for (std::int64_t c = chunk; c < chunk + 3; ++c) {
                writer.appendAudio(*SampleBuffers::audio(
                    tone(c * 1024, 1024, 2, 48'000), 2, 48'000, syntheticEpoch + MediaTime::make(c * 1024, 48'000)));
            }
        }
        if (frame == 45) {
            // A broken timestamp an hour ahead must not become an hour of sound.
            writer.appendAudio(*SampleBuffers::audio(tone(0, 1024, 2, 48'000), 2, 48'000, atSeconds(3600)));
        }
    }
    EXPECT_EQ(writer.finish(), 1);
    ASSERT_EQ(collected.segments.size(), 2u);
    // Had the far timestamp counted, the segment would last about an hour instead of the picture's
    // 2 s.
    EXPECT_LT(collected.segments[1].media()->durationSeconds, 2.2);
    TemporaryFolder folder;
    const fs::path file = folder.path() / "gaps.mp4";
    writeFile(file, {&collected.segments[0], &collected.segments[1]});
    const nlohmann::json probe = probeStreams(file);
    ASSERT_TRUE(probe.contains("streams")) << probe.dump();
    int audioStreams = 0;
    for (const auto& stream : probe["streams"]) {
        if (stream["codec_type"] != "audio")
            continue;
        ++audioStreams;
        // The half second of gap is part of this length; a track that merely closed up would be
        // near 1.5 s.
        EXPECT_NEAR(std::stod(stream["duration"].get<std::string>()), 2.0, 0.15);
    }
    // Proves that the loop above did check a sound track.
    EXPECT_EQ(audioStreams, 1);
    // The sound track decodes from start to end without errors (the gap is real silence).
    const ProcessResult decode =
        runProcess({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:a", "-f", "null", "-"});
    EXPECT_EQ(decode.exitStatus, 0);
    // ffmpeg can exit with 0 after decoding errors, so its error output has to be empty as well.
    EXPECT_EQ(decode.standardError, "");
}

// The codec name ends the test's name, where gtest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, SegmentOutputTest,
    ::testing::Values(
        CodecCase{VideoCodec::h264, "h264", "High", nullptr}, CodecCase{VideoCodec::hevc, "hevc", "Main", "hvc1"}),
    [](const auto& info) { return std::string(info.param.codecName); });
