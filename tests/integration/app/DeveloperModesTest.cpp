/*
 * Checks the developer switches by running the built program as a child process and comparing its
 * exit status and output, and checks listDisplays() and parseScale() by calling them directly. The
 * child gets its display and scale through the environment passed to runProcess(). The direct
 * calls read this process's own environment, so that test has to set the variables here.
 */
#include <gtest/gtest.h>

#include "Process.h"
#include "app/capture/Sizes.h"
#include "platform/x11/Displays.h"

using namespace corvandel;
using corvandel::testing::runProcess;
using corvandel::testing::XvfbScreen;

namespace {

int countLines(const std::string& text)
{
    return int(std::count(text.begin(), text.end(), '\n'));
}

TEST(DeveloperModesTest, SizesOnARetinaSizedScreen)
{
    XvfbScreen screen(3024, 1964);
    const auto result =
        runProcess({CORVANDEL_PROGRAM, "--sizes"}, {{"DISPLAY", screen.display()}, {"CORVANDEL_SCALE", "2"}});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(countLines(result.standardOutput), 33);
    // The expected table comes from the same Sizes::table(), so this checks the screen the program
    // worked out: 3024 / 2 = 1512 and 1964 / 2 = 982 points. The literal heading below pins the
    // text itself.
    EXPECT_EQ(result.standardOutput, Sizes::table(Sizes::Screen{1512, 982, 2}));
    // rfind() from position 0 can match only at the very start, so this means "begins with".
    EXPECT_EQ(result.standardOutput.rfind("Main screen: 1512 × 982 pt at ×2 — 3024 × 1964 px\n", 0), 0u);
}

TEST(DeveloperModesTest, SizesOnAFullHdScreenAtScaleOne)
{
    XvfbScreen screen(1920, 1080);
    const auto result =
        runProcess({CORVANDEL_PROGRAM, "--sizes"}, {{"DISPLAY", screen.display()}, {"CORVANDEL_SCALE", "1"}});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_NE(result.standardOutput.find("4K      60   1920 × 1080   "), std::string::npos) << result.standardOutput;
    EXPECT_NE(result.standardOutput.find("1440p   24   1920 × 1080   "), std::string::npos);
}

TEST(DeveloperModesTest, SizesWithoutADisplay)
{
    const auto result = runProcess({CORVANDEL_PROGRAM, "--sizes"}, {{"DISPLAY", ":4049"}});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardOutput, "No screen.\n");
    // The switch is also recognised when it is not the first argument.
    const auto unset = runProcess({CORVANDEL_PROGRAM, "x", "--sizes"}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(unset.exitStatus, 0);
    EXPECT_EQ(unset.standardOutput, "No screen.\n");
}

TEST(DeveloperModesTest, BenchArgumentsThatAreNotNumbersNeverStartIt)
{
    // Each row spoils one argument: a word for a number, an unlisted codec, a leading space, a
    // trailing unit. The last two catch a parser that skips blanks or stops at the first
    // non-digit.
    const std::vector<std::vector<std::string>> cases = {
        {"--bench", "/tmp/corvandel-never.mp4", "ten", "hevc", "2", "6"},
        {"--bench", "/tmp/corvandel-never.mp4", "10", "vp9", "2", "6"},
        {"--bench", "/tmp/corvandel-never.mp4", "10", "h264", " 2", "6"},
        {"--bench", "/tmp/corvandel-never.mp4", "10", "h264", "2", "6Mb"},
    };
    for (auto arguments : cases) {
        arguments.insert(arguments.begin(), CORVANDEL_PROGRAM);
        const auto result = runProcess(arguments, {{"DISPLAY", ""}});
        EXPECT_NE(result.exitStatus, 0) << arguments[3];
        EXPECT_EQ(result.standardOutput.rfind("bench failed: ", 0), 0u) << result.standardOutput;
    }
}

TEST(DisplaysTest, MonitorsWithTheForcedScale)
{
    XvfbScreen screen(3024, 1964);
    setenv("DISPLAY", screen.display().c_str(), 1);
    setenv("CORVANDEL_SCALE", "2", 1);
    const auto displays = listDisplays();
    // Removed before the first ASSERT, which would leave the test early and pass the forced scale
    // on to later tests.
    unsetenv("CORVANDEL_SCALE");
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].frame, (PixelRect{0, 0, 3024, 1964}));
    EXPECT_EQ(displays[0].pointWidth(), 1512);
    EXPECT_EQ(displays[0].pointHeight(), 982);
    EXPECT_TRUE(displays[0].primary);
}

TEST(DisplaysTest, ScaleTexts)
{
    // The C library's number parsers accept "inf" and "nan", so these have to be refused by value,
    // as 0 and -1 are.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"2", 2.0},
        {"1.5", 1.5},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {"two", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parseScale(text), expected) << text;
    EXPECT_EQ(parseScale(nullptr), std::nullopt);
}

}  // namespace
