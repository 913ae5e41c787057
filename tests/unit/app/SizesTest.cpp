/*
 * Checks the text of the size table, split into lines and compared by position, and the padding
 * that forms its columns. For a screen the table has 33 lines: four of heading, 21 rows at indices
 * 4 to 24 (seven sizes at 60, 30 and 24 fps), a blank, a second heading and six detail and codec
 * rows.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "app/capture/Sizes.h"

using namespace corvandel;

namespace {

// Blank lines inside the text are kept as empty strings, but a final newline adds no extra line,
// which the index checks rely on.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        result.push_back(line);
    return result;
}

TEST(SizesTest, RetinaScreenTable)
{
    const auto out = lines(Sizes::table(Sizes::Screen{1512, 982, 2}));
    // Stops the test here on a wrong count, as the fixed indices below would otherwise read past
    // the end.
    ASSERT_EQ(out.size(), 33u);
    EXPECT_EQ(out[0], "Main screen: 1512 × 982 pt at ×2 — 3024 × 1964 px");
    EXPECT_EQ(out[1], "Custom stands for 800 × any at ×2. Balanced, HEVC, with sound.");
    EXPECT_EQ(out[2], "");
    EXPECT_EQ(out[3], "Size    fps  pixels        Mb/s    estimate");
    EXPECT_EQ(out[4], "Native  60   3024 × 1964   13.3    About 36 MB per minute · 2.2 GB per hour (up to 6.1 GB/h)");
    // The width follows the screen's shape: 1080 × 3024 / 1964 is about 1662.9, shown as 1662.
    EXPECT_EQ(out[14], "1080p   30   1662 × 1080   3.6     About 10 MB per minute · 0.62 GB per hour (up to 1.7 GB/h)");
    EXPECT_EQ(
        out[15], "1080p   24   1662 × 1080   3.1     About 9.2 MB per minute · 0.55 GB per hour (up to 1.5 GB/h)");
    // 800 points at ×2 give 1600 pixels, and 1600 × 1964 / 3024 is about 1039.2, shown as 1038.
    // Only the start of each row is compared, leaving the rates open.
    const char* customRows[] = {
        "Custom  60   1600 × 1038   ", "Custom  30   1600 × 1038   ", "Custom  24   1600 × 1038   "};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(out[22 + i].rfind(customRows[i], 0), 0u) << out[22 + i];
    EXPECT_EQ(out[25], "");
    EXPECT_EQ(out[26], "1080p30, every detail and codec:");
    EXPECT_EQ(out[27], "h264    Efficient  3.0 Mb/s    About 8.9 MB per minute · 0.54 GB per hour (up to 1.4 GB/h)");
    EXPECT_EQ(out[32], "hevc    Sharp      5.7 Mb/s    About 16 MB per minute · 0.96 GB per hour (up to 2.6 GB/h)");
}

TEST(SizesTest, PresetsAboveNativeShowTheNativeSize)
{
    const auto out = lines(Sizes::table(Sizes::Screen{1920, 1080, 1}));
    ASSERT_EQ(out.size(), 33u);
    EXPECT_EQ(out[0], "Main screen: 1920 × 1080 pt at ×1 — 1920 × 1080 px");
    // Rows 4–6 native, 7–9 4K, 10–12 1440p: the same size and rates.
    for (int i = 0; i < 3; ++i) {
        // Skips the eight-character name column, the one part in which these rows differ.
        EXPECT_EQ(out[size_t(7 + i)].substr(8), out[size_t(4 + i)].substr(8));
        EXPECT_EQ(out[size_t(10 + i)].substr(8), out[size_t(4 + i)].substr(8));
    }
    EXPECT_NE(out[16].find("1280 × 720"), std::string::npos);
}

TEST(SizesTest, FractionalScaleShowsTheDisplaysOwnPixels)
{
    // The point size is not whole: 1920 / 1.375 is about 1396.4. Multiplying the rounded 1396
    // would give 1919.5, so the pixels must come from the unrounded value.
    const auto out = lines(Sizes::table(Sizes::Screen{1920 / 1.375, 1080 / 1.375, 1.375}));
    ASSERT_EQ(out.size(), 33u);
    EXPECT_EQ(out[0], "Main screen: 1396 × 785 pt at ×1 — 1920 × 1080 px");
    EXPECT_EQ(out[4].rfind("Native  60   1920 × 1080   ", 0), 0u) << out[4];
    EXPECT_EQ(out[13].rfind("1080p   60   1920 × 1080   ", 0), 0u) << out[13];
}

TEST(SizesTest, NoScreen)
{
    EXPECT_EQ(Sizes::table(std::nullopt), "No screen.\n");
}

TEST(SizesTest, PadCountsCharactersNotBytes)
{
    EXPECT_EQ(Sizes::pad("ab", 5), "ab   ");
    // A text that fills or exceeds the width still gets one space, so neighbouring columns never
    // run together.
    EXPECT_EQ(Sizes::pad("abcde", 5), "abcde ");
    EXPECT_EQ(Sizes::pad("abcdefg", 5), "abcdefg ");
    EXPECT_EQ(Sizes::pad("3 × 4", 7), "3 × 4  ");  // "×" is two bytes, one character
    EXPECT_EQ(Sizes::pad("", 2), "  ");
}

}  // namespace
