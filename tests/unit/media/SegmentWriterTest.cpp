// The writer's rules around the encoder, with the real encoders on tiny pictures.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "MediaProbe.h"
#include "SyntheticMedia.h"
#include "core/Log.h"
#include "core/media/SegmentWriter.h"

using namespace corvandel;
using namespace corvandel::testing;
using namespace std::chrono_literals;

namespace {

constexpr int width = 64;
constexpr int height = 48;

VideoSettings tiny(double keyframeSeconds = 1.0)
{
    return VideoSettings(width, height, 30, 200'000, keyframeSeconds, VideoCodec::h264);
}

struct Received {
    std::mutex mutex;
    std::vector<Segment> segments;
    std::vector<std::thread::id> threads;

    SegmentWriter::SegmentHandler handler()
    {
        return [this](Segment segment) {
            std::lock_guard lock(mutex);
            segments.push_back(std::move(segment));
            threads.push_back(std::this_thread::get_id());
        };
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return segments.size();
    }
    std::vector<double> mediaDurations()
    {
        std::lock_guard lock(mutex);
        std::vector<double> durations;
        for (const auto& segment : segments) {
            if (const auto* media = segment.media())
                durations.push_back(media->durationSeconds);
        }
        return durations;
    }
    // The segments one after the other: a playable file.
    std::string save(const std::string& path)
    {
        std::lock_guard lock(mutex);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const auto& segment : segments)
            out.write(reinterpret_cast<const char*>(segment.data.data()), std::streamsize(segment.data.size()));
        return path;
    }
};

void appendFrames(SegmentWriter& writer, int first, int count)
{
    for (int i = first; i < first + count; ++i)
        writer.appendVideo(videoFrame(width, height, i, i / 30.0, 1 / 30.0));
}

// Captures what is logged while alive.
class LogRecorder {
public:
    struct Entry {
        std::string category;
        LogLevel level;
        std::string message;
    };
    LogRecorder()
    {
        Log::setObserver([this](const std::string& category, LogLevel level, const std::string& message) {
            std::lock_guard lock(mutex_);
            entries_.push_back({category, level, message});
        });
    }
    ~LogRecorder() { Log::setObserver(nullptr); }
    std::vector<Entry> at(LogLevel level)
    {
        std::lock_guard lock(mutex_);
        std::vector<Entry> found;
        for (const Entry& entry : entries_) {
            if (entry.level == level)
                found.push_back(entry);
        }
        return found;
    }

private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace

TEST(SegmentWriterTest, WithoutAFrameNothingIsEmittedAndSoundAloneIsIgnored)
{
    Received received;
    SegmentWriter writer(tiny(), AudioSettings(48'000, 2, 128'000), 4.0, true, received.handler());
    for (int i = 0; i < 20; ++i)
        writer.appendAudio(
            *SampleBuffers::audio(tone(i * 1024, 1024, 2, 48'000), 2, 48'000, atSeconds(i * 1024 / 48'000.0)));
    EXPECT_EQ(writer.elapsedSeconds(), 0.0);
    EXPECT_EQ(writer.finish(), 0);
    EXPECT_EQ(received.count(), 0u);
    EXPECT_EQ(writer.segmentCount(), 0);
    EXPECT_EQ(writer.droppedFrames(), 0);
}

TEST(SegmentWriterTest, SegmentsComeNumberedInOrderOnTheDeliveryThread)
{
    Received received;
    SegmentWriter writer(tiny(1.0), std::nullopt, 1.0, false, received.handler());
    EXPECT_TRUE(!writer.realtime());
    appendFrames(writer, 0, 96);  // 3.2 s
    EXPECT_NEAR(writer.elapsedSeconds(), 95 / 30.0, 1e-6);
    const std::vector<std::uint8_t> parameterSets = writer.videoParameterSets();
    EXPECT_FALSE(parameterSets.empty());
    const int count = writer.finish();
    EXPECT_EQ(count, 4);
    EXPECT_EQ(writer.segmentCount(), 4);
    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.segments.size(), 5u);
    EXPECT_TRUE(received.segments[0].isInitialization());
    const double durations[] = {1.0, 1.0, 1.0, 0.2};
    for (int i = 0; i < 4; ++i) {
        const Segment::Media* media = received.segments[size_t(i) + 1].media();
        ASSERT_NE(media, nullptr);
        EXPECT_EQ(media->seq, i);
        EXPECT_NEAR(media->durationSeconds, durations[i], 1e-3);
    }
    for (std::thread::id thread : received.threads)
        EXPECT_NE(thread, std::this_thread::get_id());

    // After finish() appends are ignored, and what the encoder was made with can still be read.
    appendFrames(writer, 96, 5);
    EXPECT_EQ(writer.droppedFrames(), 0);
    EXPECT_EQ(received.segments.size(), 5u);
    EXPECT_EQ(writer.videoParameterSets(), parameterSets);
    EXPECT_FALSE(writer.wantsFrameAt(atSeconds(4.0)));
}

TEST(SegmentWriterTest, SoundInBuffersOfAnyLengthIsEncodedToTheEnd)
{
    // 10 ms buffers at 44.1 kHz mono: neither the rate, the layout nor the length fits the encoder.
    Received received;
    SegmentWriter writer(tiny(), AudioSettings(48'000, 2, 128'000), 4.0, false, received.handler());
    for (int i = 0; i < 30; ++i) {
        writer.appendVideo(videoFrame(width, height, i, i / 30.0, 1 / 30.0));
        for (int b = 0; b < 10 && i % 3 == 0; ++b) {
            const std::int64_t first = std::int64_t(i / 3 * 10 + b) * 441;
            writer.appendAudio(
                *SampleBuffers::audio(tone(first, 441, 1, 44'100), 1, 44'100, atSeconds(first / 44'100.0)));
        }
    }
    EXPECT_EQ(writer.finish(), 1);
    EXPECT_FALSE(writer.error());
    EXPECT_EQ(received.count(), 2u);

    // Decoded, the sound lasts to the end of the last buffer (1.0 s), padded to whole AAC frames.
    TemporaryFolder folder;
    const std::vector<float> sound = decodedSound(received.save(folder.file("buffers.mp4")));
    EXPECT_GE(double(sound.size()) / 48'000, 1.0 - 0.005);
    EXPECT_LE(double(sound.size()) / 48'000, 1.0 + 2 * 1024.0 / 48'000);
    const auto at = [&](double from, double to) {
        return std::vector<float>(sound.begin() + std::ptrdiff_t(std::min(sound.size(), std::size_t(from * 48'000))),
            sound.begin() + std::ptrdiff_t(std::min(sound.size(), std::size_t(to * 48'000))));
    };
    EXPECT_GT(toneStrength(at(0.05, 0.5), 440), 0.1);
    EXPECT_GT(toneStrength(at(0.9, 0.99), 440), 0.1) << "the last buffers are in the file";
}

TEST(SegmentWriterTest, KeyFramesComeByTimeSoSegmentsAreCutOnTimeWhateverTheFrameRate)
{
    struct Case {
        const char* name;
        std::vector<double> frameSeconds;
        std::vector<double> durations;
    };
    std::vector<double> heartbeat;  // a still screen: the last frame repeated twice a second
    for (int i = 0; i <= 18; ++i)
        heartbeat.push_back(i * 0.5);
    std::vector<double> gap;  // 30 fps with the frames from 3.9 s to 4.2 s lost
    for (int i = 0; i < 200; ++i) {
        if (i / 30.0 < 3.89 || i / 30.0 > 4.21)
            gap.push_back(i / 30.0);
    }
    // The cut stays at 4 s: the picture before the gap is repeated there as the key frame.
    const Case cases[] = {
        {"heartbeat", heartbeat, {4.0, 4.0, 1.0 + 1 / 30.0}},
        {"lost frames", gap, {4.0, 200 / 30.0 - 4.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Received received;
        SegmentWriter writer(tiny(4.0), std::nullopt, 4.0, false, received.handler());
        for (std::size_t i = 0; i < c.frameSeconds.size(); ++i)
            writer.appendVideo(videoFrame(width, height, int(i), c.frameSeconds[i]));
        EXPECT_EQ(writer.finish(), int(c.durations.size()));
        std::lock_guard lock(received.mutex);
        ASSERT_EQ(received.segments.size(), c.durations.size() + 1);
        for (std::size_t i = 0; i < c.durations.size(); ++i)
            EXPECT_NEAR(received.segments[i + 1].media()->durationSeconds, c.durations[i], 1e-3) << "segment " << i;
    }
}

TEST(SegmentWriterTest, ASegmentWaitingInTheEncoderAsksForFramesUntilItIsOut)
{
    // A still screen: a frame every half second. The encoder gives a frame out only a dozen frames
    // later, so without more frames the segment ending at 4 s would wait about six seconds.
    Received received;
    SegmentWriter writer(tiny(4.0), std::nullopt, 4.0, false, received.handler());
    for (int i = 0; i < 8; ++i)
        writer.appendVideo(videoFrame(width, height, 0, i * 0.5));
    // While frames still wait for the encoder it asks for none; then for one at the segment's end.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!writer.wantsFrameAt(atSeconds(4.0)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(writer.wantsFrameAt(atSeconds(4.0)));
    EXPECT_FALSE(writer.wantsFrameAt(atSeconds(3.9))) << "a frame before the segment's end closes nothing";
    EXPECT_FALSE(writer.wantsFrameAt(atSeconds(3.5))) << "not after the last frame";

    // Frames asked for, 50 ms apart, bring the segment out.
    int repeats = 0;
    double t = 4.0;
    while (received.count() < 2 && std::chrono::steady_clock::now() < deadline) {
        if (writer.wantsFrameAt(atSeconds(t))) {
            writer.appendVideo(videoFrame(width, height, 0, t));
            ++repeats;
            t += 0.05;
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_EQ(received.count(), 2u) << "initialization and the first segment";
    EXPECT_LE(repeats, 30) << "no more than the encoder holds";
    EXPECT_FALSE(writer.wantsFrameAt(atSeconds(t))) << "nothing waits in the encoder any more";
    EXPECT_NEAR(received.mediaDurations().front(), 4.0, 1e-3);
    EXPECT_EQ(writer.finish(), 2);
    EXPECT_EQ(writer.droppedFrames(), 0);
}

TEST(SegmentWriterTest, CaptureClockJitterDoesNotPushACutAWholeKeyFrameIntervalLater)
{
    // Real capture stamps frames a few milliseconds off the ideal grid, so two forced key frames
    // can lie a hair less than 4 s apart; the cut must still come at the key frame near 4 s.
    Received received;
    SegmentWriter writer(tiny(2.0), std::nullopt, 4.0, false, received.handler());
    // Frame 120 lands 4 ms late and frame 240 1 ms late: the key frames are 3.997 s apart.
    const double jitter[] = {0.0, 0.004, 0.001, -0.002, 0.003, -0.004, 0.002};
    for (int i = 0; i < 30 * 12 + 6; ++i)
        writer.appendVideo(videoFrame(width, height, i, 0.05 + i / 30.0 + jitter[i % 7], 1 / 30.0));
    EXPECT_EQ(writer.finish(), 4);
    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.segments.size(), 5u);
    for (std::size_t i = 1; i <= 3; ++i)
        EXPECT_NEAR(received.segments[i].media()->durationSeconds, 4.0, 0.05) << "segment " << i - 1;
}

TEST(SegmentWriterTest, SparseFramesStillGiveSegmentsOfTheSegmentLengthAndKeyFramesAtTheInterval)
{
    // A mostly still screen: a change every 0.3 to 0.9 s, at irregular times.
    std::vector<double> seconds;
    std::uint32_t random = 12345;
    for (double t = 0; t < 21; t += 0.3 + 0.6 * double(random % 1000) / 1000) {
        seconds.push_back(t);
        random = random * 1'103'515'245u + 12'345u;
    }
    for (const VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
        SCOPED_TRACE(rawValue(codec));
        Received received;
        SegmentWriter writer(
            VideoSettings(64, 64, 30, 200'000, 2.0, codec), std::nullopt, 4.0, false, received.handler());
        for (std::size_t i = 0; i < seconds.size(); ++i)
            writer.appendVideo(videoFrame(64, 64, int(i), seconds[i], 0.2));
        writer.finish();
        const std::vector<double> durations = received.mediaDurations();
        ASSERT_EQ(durations.size(), 6u);
        for (std::size_t i = 0; i + 1 < durations.size(); ++i)
            EXPECT_NEAR(durations[i], 4.0, 1 / 60.0 + 1e-3) << "segment " << i;

        TemporaryFolder folder;
        const std::vector<double> keys = videoKeyFrameTimes(received.save(folder.file("sparse.mp4")));
        ASSERT_GE(keys.size(), 10u);
        EXPECT_NEAR(keys.front(), 0, 1e-3);
        for (std::size_t i = 1; i < keys.size(); ++i)
            EXPECT_NEAR(keys[i] - keys[i - 1], 2.0, 1 / 60.0 + 1e-3) << "key frame " << i;
    }
}

TEST(SegmentWriterTest, OnlyTheForcedKeyFramesAreKeyFrames)
{
    // At a steady 30 fps the key frames are exactly the frames near 0, 2, 4 s: the encoder's own
    // frame-count limit must not add one next to them when a frame is stamped a hair early.
    for (const VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
        SCOPED_TRACE(rawValue(codec));
        Received received;
        SegmentWriter writer(
            VideoSettings(64, 64, 30, 200'000, 2.0, codec), std::nullopt, 4.0, false, received.handler());
        // The first frame comes 3 ms late and the others ±1 ms around the grid.
        for (int i = 0; i < 180; ++i)
            writer.appendVideo(videoFrame(64, 64, i, i / 30.0 + (i == 0 ? 0.003 : i % 2 ? 0.001 : -0.001), 1 / 30.0));
        EXPECT_EQ(writer.finish(), 2);
        TemporaryFolder folder;
        const std::vector<double> keys = videoKeyFrameTimes(received.save(folder.file("steady.mp4")));
        ASSERT_EQ(keys.size(), 3u);
        for (std::size_t i = 0; i < keys.size(); ++i)
            EXPECT_NEAR(keys[i] - keys.front(), 2.0 * double(i), 0.01) << "key frame " << i;
    }
}

TEST(SegmentWriterTest, AKeyFrameIntervalTooLongToCountIsBoundedNotEveryFrame)
{
    const double intervals[] = {1e300, INFINITY, 1e18};
    for (const double interval : intervals) {
        SCOPED_TRACE(interval);
        Received received;
        SegmentWriter writer(tiny(interval), std::nullopt, 4.0, false, received.handler());
        appendFrames(writer, 0, 300);  // 10 s
        EXPECT_EQ(writer.finish(), 3) << "cut every 4 s";
        TemporaryFolder folder;
        const std::vector<double> keys = videoKeyFrameTimes(received.save(folder.file("long.mp4")));
        ASSERT_EQ(keys.size(), 3u) << "a key frame where each segment begins, no more";
    }
}

TEST(SegmentWriterTest, AKeyFrameIntervalShorterThanAFrameMakesEveryFrameAKeyFrameAndNothingMore)
{
    for (const double interval : {0.0, 0.01}) {
        SCOPED_TRACE(interval);
        Received received;
        SegmentWriter writer(tiny(interval), std::nullopt, 4.0, false, received.handler());
        for (int i = 0; i < 12; ++i)
            writer.appendVideo(videoFrame(width, height, i, i * 0.5));
        writer.finish();
        TemporaryFolder folder;
        const std::string file = received.save(folder.file("every.mp4"));
        EXPECT_EQ(videoPacketTimes(file).size(), 12u) << "no repeated frames";
        EXPECT_EQ(videoKeyFrameTimes(file).size(), 12u);
    }
}

TEST(SegmentWriterTest, RepeatedAndLateFramesAreIgnoredAndNotCounted)
{
    Received received;
    SegmentWriter writer(tiny(), std::nullopt, 4.0, true, received.handler());
    const auto frame = [](double seconds) { return videoFrame(width, height, 1, seconds); };
    writer.appendVideo(frame(0));
    writer.appendVideo(frame(0));  // the same time
    writer.appendVideo(frame(1 / 30.0));
    VideoSample withinOneTick = frame(1 / 30.0);
    withinOneTick.time = withinOneTick.time + MediaTime::make(3, MediaTime::nanoseconds);  // distinct, same stream tick
    writer.appendVideo(withinOneTick);
    writer.appendVideo(frame(0.5 / 30.0));  // earlier than the last one
    EXPECT_NEAR(writer.elapsedSeconds(), 1 / 30.0, 1e-6);
    writer.appendVideo(frame(2 / 30.0));
    EXPECT_NEAR(writer.elapsedSeconds(), 2 / 30.0, 1e-6);
    EXPECT_EQ(writer.droppedFrames(), 0);
    EXPECT_EQ(writer.finish(), 1);
}

TEST(SegmentWriterTest, FramesTheEncoderIsNotReadyForAreDroppedAndCountedInRealTime)
{
    // Delivery blocks on the first segment, so the encoder stops taking frames and its queue fills.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool releasedYet = false;
    auto releaseOnce = [&] {
        if (!releasedYet) {
            releasedYet = true;
            release.set_value();
        }
    };
    Received received;
    SegmentWriter writer(tiny(0.1), std::nullopt, 0.1, true, [&, released](Segment segment) {
        released.wait();
        received.handler()(std::move(segment));
    });
    appendFrames(writer, 0, 40);
    const std::int64_t dropped = writer.droppedFrames();
    releaseOnce();
    // At most the frames up to the first cut (4), those the encoder holds back for its look-ahead
    // and frame threads (13) and a full queue (8) were taken.
    EXPECT_GE(dropped, 15);
    EXPECT_LE(dropped, 32);
    EXPECT_GT(writer.finish(), 0);
    EXPECT_EQ(writer.droppedFrames(), dropped);
}

TEST(SegmentWriterTest, AnEncoderFailureIsLoggedOnceCountsEveryLaterFrameAndEndsInAnError)
{
    LogRecorder log;
    SegmentWriter writer(tiny(0.5), std::nullopt, 0.5, false, [](Segment) { throw std::runtime_error("disk full"); });
    appendFrames(writer, 0, 30);  // the cut at 0.5 s delivers, and fails
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!writer.error() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(writer.error(), "disk full");

    const std::int64_t before = writer.droppedFrames();
    appendFrames(writer, 30, 5);
    EXPECT_EQ(writer.droppedFrames(), before + 5);
    const auto faults = log.at(LogLevel::fault);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].category, "capture");
    EXPECT_EQ(faults[0].message, "encoder failed: disk full");
    try {
        writer.finish();
        FAIL() << "finish() did not throw";
    } catch (const SegmentWriterError& error) {
        EXPECT_EQ(error.kind(), SegmentWriterError::Kind::writerFailed);
        EXPECT_STREQ(error.what(), "Encoding failed: disk full");
    }
}

TEST(SegmentWriterTest, SettingsTheEncodersRefuseAreReportedPerInput)
{
    struct Case {
        VideoSettings video;
        std::optional<AudioSettings> audio;
        const char* input;
    };
    const Case cases[] = {
        {VideoSettings(65, 48, 30, 200'000, 1.0, VideoCodec::h264), std::nullopt, "video"},
        {VideoSettings(0, 48, 30, 200'000, 1.0, VideoCodec::hevc), std::nullopt, "video"},
        {VideoSettings(64, 48, 0, 200'000, 1.0, VideoCodec::h264), std::nullopt, "video"},
        {tiny(), AudioSettings(48'000, 0, 128'000), "audio"},
        {tiny(), AudioSettings(0, 2, 128'000), "audio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        try {
            SegmentWriter writer(c.video, c.audio, 4.0, true, nullptr);
            FAIL() << "made a writer";
        } catch (const SegmentWriterError& error) {
            EXPECT_EQ(error.kind(), SegmentWriterError::Kind::cannotAddInput);
            EXPECT_EQ(error.payload(), c.input);
        }
    }
}

TEST(SegmentWriterTest, OtherPixelFormatsAndSizesAreConvertedAndBrokenPicturesCounted)
{
    Received received;
    SegmentWriter writer(tiny(), std::nullopt, 4.0, false, received.handler());
    const PixelFormat formats[] = {PixelFormat::i420, PixelFormat::nv12, PixelFormat::bgra, PixelFormat::i420};
    const int sizes[][2] = {{width, height}, {width, height}, {2 * width, 2 * height}, {width / 2, height / 2}};
    for (int i = 0; i < 4; ++i) {
        auto pixels = PixelBuffer::make(formats[i], sizes[i][0], sizes[i][1]);
        std::fill(pixels->bytes.begin(), pixels->bytes.end(), std::uint8_t(100 + i));
        writer.appendVideo(*SampleBuffers::video(pixels, atSeconds(i / 30.0), MediaTime::invalid()));
    }
    EXPECT_EQ(writer.droppedFrames(), 0);
    auto broken = PixelBuffer::make(PixelFormat::i420, width, height);
    broken->bytes.resize(broken->bytes.size() / 2);
    writer.appendVideo(*SampleBuffers::video(broken, atSeconds(4 / 30.0), MediaTime::invalid()));
    EXPECT_EQ(writer.droppedFrames(), 1);
    EXPECT_EQ(writer.finish(), 1);
    EXPECT_EQ(received.count(), 2u);
}

TEST(SegmentWriterTest, AWriterDestroyedWithoutFinishStopsDeliveringBeforeItIsGone)
{
    // The first media segment's delivery is held up while the writer is destroyed: the destructor
    // must wait for it, drop what is still queued, and nothing may be delivered afterwards.
    std::promise<void> deliveryStarted;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> inDelivery{false};
    std::atomic<bool> destroyed{false};
    std::atomic<int> lateDeliveries{0};
    std::atomic<int> mediaDelivered{0};
    std::atomic<bool> heldFirst{false};
    // In real time, so that appends do not wait for room while the delivery is held up.
    auto writer = std::make_unique<SegmentWriter>(tiny(0.2), std::nullopt, 0.2, true, [&](Segment segment) {
        if (destroyed.load())
            lateDeliveries.fetch_add(1);
        if (!segment.media())
            return;
        mediaDelivered.fetch_add(1);
        if (!heldFirst.exchange(true)) {
            inDelivery.store(true);
            deliveryStarted.set_value();
            released.wait();
            inDelivery.store(false);
        }
    });
    // Frames the encoder is not ready for are dropped in real time, and x264's look-ahead holds a
    // dozen before the first cut comes out: feed at a pace a loaded machine keeps up with until
    // the first media segment is being delivered (60 frames, 2 s, would be ten segments of 0.2 s).
    auto started = deliveryStarted.get_future();
    for (int frame = 0; frame < 600 && started.wait_for(0s) != std::future_status::ready; frame += 5) {
        appendFrames(*writer, frame, 5);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);

    std::atomic<bool> destructorReturned{false};
    std::thread destroyer([&] {
        writer.reset();
        EXPECT_FALSE(inDelivery.load()) << "the destructor returned while a delivery was running";
        destroyed.store(true);
        destructorReturned.store(true);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(destructorReturned.load()) << "the destructor did not wait for the running delivery";
    release.set_value();
    destroyer.join();

    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(lateDeliveries.load(), 0);
    EXPECT_LT(mediaDelivered.load(), 10) << "queued output was abandoned, not finished";
}
