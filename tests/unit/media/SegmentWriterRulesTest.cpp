/*
 * Checks the value rules around SegmentWriter without constructing a writer, so nothing is
 * encoded. The duration and key-frame rules run as tables of inputs and expected results, while
 * errors and segments are built directly and read back. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/media/SegmentWriter.h"

using namespace corvandel;

TEST(SegmentWriterRulesTest, MediaSegmentDurationIsTheLargestFiniteTrackDuration)
{
    const double infinity = std::numeric_limits<double>::infinity();
    // NaN serves only as an input: it never equals itself, so as an expected value it would fail
    // even on a match.
    const double nan = std::nan("");
    struct Case {
        std::vector<double> tracks;
        double fallback;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {{3.98, 4.01}, 4.0, 4.01},
        {{4.01, 3.98}, 4.0, 4.01},
        {{2.3}, 4.0, 2.3},
        {{}, 4.0, 4.0},               // no report
        {{infinity, nan}, 4.0, 4.0},  // no finite duration
        {{nan, 3.5}, 4.0, 3.5},
        {{0.0005}, 4.0, std::nullopt},  // too short: not emitted
        {{0.0005, 0.0004}, 4.0, std::nullopt},
        {{0.001}, 4.0, 0.001},
        {{}, nan, std::nullopt},
        {{}, 0.0, std::nullopt},
    };
    for (const Case& c : cases) {
        // The trace shows the tracks but not the fallback, so the three rows without tracks look
        // alike in a failure.
        SCOPED_TRACE(::testing::PrintToString(c.tracks));
        EXPECT_EQ(SegmentWriter::mediaSegmentDuration(c.tracks, c.fallback), c.expected);
    }
}

TEST(SegmentWriterRulesTest, MaximumKeyFrameIntervalInFrames)
{
    struct Case {
        int fps;
        double seconds;
        int frames;
    };
    // Frames are fps times seconds, but at least 1: 24 × 2.5 gives 60, while 30 × 0.01 = 0.3 gives
    // 1.
    const Case cases[] = {{30, 4.0, 120}, {1, 0.5, 1}, {60, 4.0, 240}, {24, 2.5, 60}, {30, 0.01, 1}, {30, 0, 1}};
    for (const Case& c : cases) {
        VideoSettings settings(1920, 1080, c.fps, 6'000'000, c.seconds, VideoCodec::h264);
        EXPECT_EQ(settings.maxKeyFrameIntervalFrames(), c.frames) << c.fps << " fps, " << c.seconds << " s";
    }
}

TEST(SegmentWriterRulesTest, ErrorsCarryTheirMessages)
{
    const auto video = SegmentWriterError::cannotAddInput("video");
    EXPECT_STREQ(video.what(), "The writer refused the video input");
    EXPECT_EQ(video.kind(), SegmentWriterError::Kind::cannotAddInput);
    EXPECT_EQ(video.payload(), "video");
    EXPECT_STREQ(SegmentWriterError::cannotAddInput("audio").what(), "The writer refused the audio input");
    const auto failed = SegmentWriterError::writerFailed("no display");
    EXPECT_STREQ(failed.what(), "Encoding failed: no display");
    EXPECT_EQ(failed.kind(), SegmentWriterError::Kind::writerFailed);
    EXPECT_STREQ(SegmentWriterError::writerFailed("").what(), "Encoding failed: unknown");
}

TEST(SegmentWriterRulesTest, SegmentKinds)
{
    const Segment init{Segment::Initialization{}, {1, 2}};
    const Segment media{Segment::Media{3, 4.01}, {}};
    EXPECT_TRUE(init.isInitialization());
    EXPECT_EQ(init.media(), nullptr);
    // Asserted, because the next line dereferences the pointer.
    ASSERT_NE(media.media(), nullptr);
    EXPECT_EQ(media.media()->seq, 3);
    EXPECT_EQ(media.kind, Segment::Kind(Segment::Media{3, 4.01}));
    // Same seq, other duration: equality must compare both fields.
    EXPECT_NE(media.kind, Segment::Kind(Segment::Media{3, 4.0}));
    EXPECT_NE(media.kind, init.kind);
}
