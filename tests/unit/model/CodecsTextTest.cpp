// The codecs text of a create request from the encoder's own parameter sets.

#include <gtest/gtest.h>

#include "app/model/CodecsText.h"
#include "core/media/SegmentWriter.h"

namespace corvandel {
namespace {

// The writer is built only to be asked for its parameter sets. No frame goes in, so the segment
// handler is an empty lambda, and just the codec, size and frame rate vary between calls.
std::vector<std::uint8_t> parameterSetsOf(VideoCodec codec, int width, int height, int fps)
{
    SegmentWriter writer(
        VideoSettings(width, height, fps, 4'000'000, 4.0, codec), AudioSettings(), 4.0, false, [](Segment) {});
    return writer.videoParameterSets();
}

TEST(CodecsTextTest, FromTheEncodersOwnParameterSets)
{
    EXPECT_EQ(codecs::videoText(VideoCodec::h264, parameterSetsOf(VideoCodec::h264, 1920, 1080, 30)), "avc1.640028");

    const auto large = codecs::videoText(VideoCodec::h264, parameterSetsOf(VideoCodec::h264, 2560, 1440, 60));
    ASSERT_TRUE(large);
    // 2560×1440 at 60 fps is beyond H.264 level 4.0, whose level byte is 0x28. The exact level is
    // left to the encoder, so the nine fixed characters are compared as text and the two hex
    // digits after them as a number.
    EXPECT_EQ(large->substr(0, 9), "avc1.6400");
    EXPECT_GT(std::stoi(large->substr(9), nullptr, 16), 0x28) << *large;

    const auto hevc = codecs::videoText(VideoCodec::hevc, parameterSetsOf(VideoCodec::hevc, 1920, 1080, 30));
    ASSERT_TRUE(hevc);
    // Main profile, main tier, level 4 for 1080p30, and the encoder's own constraint flags.
    EXPECT_EQ(*hevc, "hvc1.1.6.L120.90");

    // The last argument adds the audio codec after a comma; the video part must equal what
    // videoText gives for the same bytes.
    EXPECT_EQ(codecs::fromParameterSets(VideoCodec::h264, parameterSetsOf(VideoCodec::h264, 1920, 1080, 30), true),
        "avc1.640028,mp4a.40.2");
}

TEST(CodecsTextTest, ParsesHandMadeParameterSets)
{
    struct Case {
        const char* name;
        VideoCodec codec;
        std::vector<std::uint8_t> bytes;
        std::optional<std::string> expected;
    };
    // Both layouts must be told apart: start codes before each unit, or a configuration record
    // that begins with a 1. In the escaped HEVC case 0x5D is the 93 of L93, found only if the
    // inserted 0x03 bytes are dropped first.
    const Case cases[] = {
        {"H.264 SPS after a PPS, four-byte start codes", VideoCodec::h264,
            {0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80, 0, 0, 0, 1, 0x67, 0x4D, 0x40, 0x1F, 0xAA}, "avc1.4D401F"},
        {"avcC record", VideoCodec::h264, {1, 0x64, 0x00, 0x33, 0xFF}, "avc1.640033"},
        // VPS, then an SPS whose profile bytes hold emulation-prevention bytes.
        {"HEVC SPS with escapes", VideoCodec::hevc,
            {0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0xB0, 0x00, 0x00,
                0x03, 0x00, 0x00, 0x00, 0x5D, 0xA0},
            "hvc1.1.6.L93.B0"},
        {"hvcC record, high tier", VideoCodec::hevc, {1, 0x22, 0x20, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 153, 0},
            "hvc1.2.4.H153.90"},
        {"no SPS", VideoCodec::h264, {0, 0, 1, 0x68, 0xEE}, std::nullopt},
        {"nothing", VideoCodec::hevc, {}, std::nullopt},
        {"wrong codec", VideoCodec::hevc, {0, 0, 1, 0x67, 0x64, 0, 0x28}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codecs::videoText(c.codec, c.bytes), c.expected) << c.name;

    // Empty input gives a fixed text here, where videoText returns nothing for the same empty
    // bytes.
    EXPECT_EQ(codecs::fromParameterSets(VideoCodec::hevc, {}, false), "hvc1.1.6.L150.B0");
    EXPECT_EQ(codecs::fixedText(VideoCodec::h264, true), "avc1.640028,mp4a.40.2");
}

}  // namespace
}  // namespace corvandel
