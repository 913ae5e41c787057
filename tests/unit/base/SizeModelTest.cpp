/*
 * Checks two calculations against tables of expected values: how a display's point size and scale
 * become the pixel size of a recording, and how pixel count, frame rate, detail and codec become a
 * bit rate. Size choices go through frameSize() to a FrameSize, whose pixels() applies the rule;
 * FrameSize is also compared, hashed and turned into JSON and back. The bit rate tests go on to
 * the text that estimates the file size.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/Bitrate.h"
#include "core/FrameSize.h"

using namespace corvandel;

namespace {

// One row of the size table: w and h are the display's size in points, so 1512 × 982 at scale 2
// stands for 3024 × 1964 pixels.
struct PixelCase {
    const char* name;
    FrameSize size;
    double w, h, scale;
    PixelSize expected;
};

// The picture is shrunk to fit the box, not enlarged past the display's own pixels, and each side
// is then lowered to an even number. For qhd, 3024 × 1440 / 1964 is 2217.2, so the width becomes
// 2216; for fit(3000, 500) the height decides and 1920 × 500 / 1080 = 888.9 gives 888. An absent,
// zero or negative bound limits nothing, times is held between 1 and 3, and no side goes below 2.
const PixelCase pixelCases[] = {
    {"retina native", FrameSize::native(), 1512, 982, 2, {3024, 1964}},
    {"retina uhd", frameSize(SizeChoice::uhd, {}, {}, 1), 1512, 982, 2, {3024, 1964}},
    {"retina qhd", frameSize(SizeChoice::qhd, {}, {}, 1), 1512, 982, 2, {2216, 1440}},
    {"retina fhd", frameSize(SizeChoice::fhd, {}, {}, 1), 1512, 982, 2, {1662, 1080}},
    {"retina hd", frameSize(SizeChoice::hd, {}, {}, 1), 1512, 982, 2, {1108, 720}},
    {"retina half", frameSize(SizeChoice::half, {}, {}, 1), 1512, 982, 2, {1512, 982}},
    {"retina custom 800 x2", frameSize(SizeChoice::custom, 800, {}, 2), 1512, 982, 2, {1600, 1038}},
    {"1080 native", FrameSize::native(), 1920, 1080, 1, {1920, 1080}},
    {"1080 uhd not enlarged", frameSize(SizeChoice::uhd, {}, {}, 1), 1920, 1080, 1, {1920, 1080}},
    {"1080 qhd not enlarged", frameSize(SizeChoice::qhd, {}, {}, 1), 1920, 1080, 1, {1920, 1080}},
    {"1080 fhd", frameSize(SizeChoice::fhd, {}, {}, 1), 1920, 1080, 1, {1920, 1080}},
    {"1080 half", frameSize(SizeChoice::half, {}, {}, 1), 1920, 1080, 1, {1920, 1080}},
    {"1080 hd", frameSize(SizeChoice::hd, {}, {}, 1), 1920, 1080, 1, {1280, 720}},
    {"scale 3 capped at native", FrameSize::scale(3), 1512, 982, 2, {3024, 1964}},
    {"scale 0 acts as 1", FrameSize::scale(0), 1512, 982, 2, {1512, 982}},
    {"scale -4 acts as 1", FrameSize::scale(-4), 1512, 982, 2, {1512, 982}},
    {"fit times 0 acts as 1", FrameSize::fit(800, {}, 0), 1512, 982, 2, {800, 518}},
    {"fit times 7 acts as 3", FrameSize::fit(800, {}, 7), 1512, 982, 2, {2400, 1558}},
    {"fit without bounds", FrameSize::fit({}, {}, 1), 1512, 982, 2, {3024, 1964}},
    {"custom zero", frameSize(SizeChoice::custom, 0, 0, 1), 1512, 982, 2, {3024, 1964}},
    {"custom negative", frameSize(SizeChoice::custom, -5, -9, 2), 1512, 982, 2, {3024, 1964}},
    {"odd lowered to even", FrameSize::fit(1919, 1081, 1), 1920, 1080, 1, {1918, 1078}},
    {"tiny target at half scale", FrameSize::native(), 1, 1, 0.5, {2, 2}},
    {"height bound decides", FrameSize::fit(3000, 500, 1), 1920, 1080, 1, {888, 500}},
};

TEST(FrameSizeTest, PixelRuleTable)
{
    for (const auto& c : pixelCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.size.pixels(c.w, c.h, c.scale), c.expected);
    }
}

// Dividing by a scale such as 1.1 and multiplying back can land a hair under the whole number.
// Plain truncation would then turn 1366 into 1365, and lowering to even would make that 1364.
TEST(FrameSizeTest, NativeIsTheDisplaysOwnPixelsAtFractionalScales)
{
    // The point size comes from the display's pixels divided by its scale; multiplied back it must
    // give every pixel again, and the presets must fit from there.
    const PixelSize displays[] = {{1920, 1080}, {2560, 1440}, {3840, 2160}, {2880, 1800}, {1366, 768}, {3024, 1964}};
    const double scales[] = {1.1, 1.2, 1.25, 1.375, 1.5, 1.6, 1.75, 2.25, 2.5, 3};
    for (const PixelSize& display : displays) {
        for (const double scale : scales) {
            SCOPED_TRACE(
                std::to_string(display.width) + "x" + std::to_string(display.height) + " at " + std::to_string(scale));
            const double w = display.width / scale, h = display.height / scale;
            EXPECT_EQ(FrameSize::native().pixels(w, h, scale), display);
            EXPECT_EQ(FrameSize::fit({}, {}, 1).pixels(w, h, scale), display);
            const PixelSize uhd = frameSize(SizeChoice::uhd, {}, {}, 1).pixels(w, h, scale);
            if (display.width <= 3840 && display.height <= 2160) {
                EXPECT_EQ(uhd, display) << "a box larger than the display keeps its own size";
            }
        }
    }
    // A value within rounding noise of the next whole number counts as that number, while a real
    // fraction such as 1919.6 is cut off and a negative one gives 0.
    EXPECT_EQ(wholePixels(1919.9999999999998), 1920);
    EXPECT_EQ(wholePixels(1919.6), 1919);
    EXPECT_EQ(wholePixels(-0.5), 0);
}

// An absent bound and a bound of 0 lead to the same pixels, yet they are different values here, so
// equality can't be judged by the resulting size.
TEST(FrameSizeTest, EqualityAndHashTellAbsentBoundsApart)
{
    EXPECT_EQ(FrameSize::fit(800, {}, 2), FrameSize::fit(800, {}, 2));
    EXPECT_NE(FrameSize::fit(800, {}, 2), FrameSize::fit(800, 0, 2));
    EXPECT_NE(FrameSize::scale(1), FrameSize::native());
    FrameSizeHash hash;
    EXPECT_EQ(hash(FrameSize::fit(800, {}, 2)), hash(FrameSize::fit(800, {}, 2)));
    EXPECT_NE(hash(FrameSize::fit(800, {}, 2)), hash(FrameSize::fit({}, 800, 2)));
}

// The expected texts list their keys alphabetically because nlohmann::json sorts object keys by
// default. An absent bound is left out of the object, not written as null, and reads back as
// absent.
TEST(FrameSizeTest, SerialisedFormRoundTrips)
{
    const std::pair<FrameSize, const char*> cases[] = {
        {FrameSize::native(), R"({"native":{}})"},
        {FrameSize::scale(2), R"({"scale":{"_0":2}})"},
        {FrameSize::fit(800, {}, 2), R"({"fit":{"times":2,"width":800}})"},
        {FrameSize::fit(1920, 1080, 1), R"({"fit":{"height":1080,"times":1,"width":1920}})"},
    };
    for (const auto& [size, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(size.toJson().dump(), text);
        EXPECT_EQ(FrameSize::fromJson(nlohmann::json::parse(text)), size);
    }
}

// The out-of-range numbers sit where a careless narrowing would go unnoticed: 4294967297 is 2^32 +
// 1 and would become 1, and 18446744073709551615 would become -1, while 2147483648 and -2147483649
// are one past either end of a 32-bit int. An object with a single unknown key gets the same
// message as an empty one.
TEST(FrameSizeTest, DecodingErrors)
{
    const std::pair<const char*, const char*> cases[] = {
        {R"({})", "Invalid number of keys found, expected one."},
        {R"({"native":{},"scale":{"_0":1}})", "Invalid number of keys found, expected one."},
        {R"({"other":{}})", "Invalid number of keys found, expected one."},
        {R"({"fit":{"width":800}})", "No value associated with key \"times\"."},
        {R"({"scale":{"_0":"two"}})", "Expected to decode Int for key \"_0\" but found string instead."},
        {R"({"scale":{"_0":4294967297}})", "Parsed JSON number <4294967297> does not fit in Int."},
        {R"({"fit":{"width":-2147483649,"times":1}})", "Parsed JSON number <-2147483649> does not fit in Int."},
        {R"({"fit":{"height":18446744073709551615,"times":1}})",
            "Parsed JSON number <18446744073709551615> does not fit in Int."},
        {R"({"fit":{"width":800,"times":2147483648}})", "Parsed JSON number <2147483648> does not fit in Int."},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            FrameSize::fromJson(nlohmann::json::parse(text));
            ADD_FAILURE() << "decoded";
        } catch (const FrameSizeDecodingError& error) {
            EXPECT_STREQ(error.what(), message);
        }
    }
}

// Raw texts are matched with their case: hd is known, HD is not, and an unknown text gives nullopt
// instead of a default.
TEST(SizeChoiceTest, RawTextsAndLabels)
{
    EXPECT_EQ(sizeChoiceFromRaw("hd"), SizeChoice::hd);
    EXPECT_EQ(sizeChoiceFromRaw("HD"), std::nullopt);
    EXPECT_EQ(detailFromRaw(""), std::nullopt);
    EXPECT_EQ(detailFromRaw("sharp"), Detail::sharp);
    EXPECT_EQ(videoCodecFromRaw("hevc"), VideoCodec::hevc);
    EXPECT_EQ(videoCodecFromRaw("H264"), std::nullopt);
    for (SizeChoice choice : allSizeChoices)
        EXPECT_EQ(sizeChoiceFromRaw(rawValue(choice)), choice);
    EXPECT_EQ(label(SizeChoice::fhd), "1080p — recommended");
    // Custom values pass through unchanged for custom only.
    EXPECT_EQ(frameSize(SizeChoice::custom, 7, {}, 9), FrameSize::fit(7, {}, 9));
    // A preset ignores the custom width and multiplier: hd stays 1280 × 720 times 1 although 7 and
    // 9 are passed.
    EXPECT_EQ(frameSize(SizeChoice::hd, 7, {}, 9), FrameSize::fit(1280, 720, 1));
}

TEST(BitrateTest, AutomaticRuleTable)
{
    struct Case {
        std::int64_t pixels;
        int fps;
        Detail detail;
        VideoCodec codec;
        std::int64_t expected;
    };
    // At 1080p and 30 fps h264 gets 1.3 times the hevc rate, 5,200,000 against 4,000,000. At 320 ×
    // 240 both come to 600,000, which shows the lower limit being applied after the codec's
    // factor.
    const Case cases[] = {
        {1920 * 1080, 30, Detail::balanced, VideoCodec::hevc, 4'000'000},
        {1920 * 1080, 30, Detail::balanced, VideoCodec::h264, 5'200'000},
        {1280 * 720, 24, Detail::efficient, VideoCodec::hevc, 1'237'913},
        {320 * 240, 24, Detail::efficient, VideoCodec::hevc, 600'000},
        {320 * 240, 24, Detail::efficient, VideoCodec::h264, 600'000},
        {3840 * 2160, 60, Detail::sharp, VideoCodec::h264, 25'000'000},
        {0, 0, Detail::balanced, VideoCodec::hevc, 600'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pixels);
        EXPECT_EQ(Bitrate::automatic(c.pixels, c.fps, c.detail, c.codec), c.expected);
    }
    // Zero counts as one: the same as passing one.
    EXPECT_EQ(Bitrate::automatic(0, 0, Detail::sharp, VideoCodec::h264),
        Bitrate::automatic(1, 1, Detail::sharp, VideoCodec::h264));
}

TEST(BitrateTest, EstimateTexts)
{
    // The typical figures count 35% of the video rate plus all of the audio: 1,400,000 + 128,000
    // bits a second is 11.46 million bytes a minute, shown as 11 MB. The figure in brackets uses
    // the full rates: 4,128,000 × 3600 / 8 = 1.86 billion bytes, shown as 1.9 GB. The last four
    // rows carry audio alone to hit the points where the number of decimals changes; 1,333,333
    // bits a second is 9,999,997.5 bytes a minute and keeps a decimal.
    const std::tuple<std::int64_t, std::int64_t, const char*> cases[] = {
        {4'000'000, 128'000, "About 11 MB per minute · 0.69 GB per hour (up to 1.9 GB/h)"},
        {600'000, 0, "About 1.6 MB per minute · 0.09 GB per hour (up to 0.27 GB/h)"},
        {25'000'000, 128'000, "About 67 MB per minute · 4.0 GB per hour (up to 11.3 GB/h)"},
        // Either side of 10,000,000 bytes a minute.
        {0, 1'333'333, "About 10.0 MB per minute · 0.60 GB per hour (up to 0.60 GB/h)"},
        {0, 1'333'334, "About 10 MB per minute · 0.60 GB per hour (up to 0.60 GB/h)"},
        // Either side of 1,000,000,000 bytes an hour.
        {0, 2'222'222, "About 17 MB per minute · 1.00 GB per hour (up to 1.00 GB/h)"},
        {0, 2'222'223, "About 17 MB per minute · 1.0 GB per hour (up to 1.0 GB/h)"},
    };
    for (const auto& [video, audio, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Bitrate::estimate(video, audio), text);
    }
}

}  // namespace
