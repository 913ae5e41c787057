/*
 * Checks how chooseLaunch turns an argument vector into a launch mode. A table of cases is run
 * with a program path put in front, and the frame rate or folder is compared only in the mode that
 * uses it. Separate tests cover the bench values handed through and the search of the first
 * element.
 */
#include <gtest/gtest.h>

#include "app/CommandLine.h"

using namespace corvandel;
using Mode = LaunchChoice::Mode;

namespace {

// `fps` and `snapshotFolder` default to what is expected when a row gives none; 30 is also the
// result for a rate that cannot be read.
struct Case {
    const char* name;
    std::vector<std::string> arguments;  // after the program path
    Mode mode;
    long long fps = 30;
    std::string snapshotFolder = {};
};

// The rows fix the precedence: "--bench" with at least five values after it, then "--sizes"
// anywhere, then "--snapshot" with a value after it. So "--bench o 10 hevc --sizes" has only four
// values and falls through to sizes. A rate must be a whole 64-bit number: "6.5" gives 30, while
// "-5" is passed on as it is.
const Case cases[] = {
    {"program path only", {}, Mode::normal},
    {"bench with five values", {"--bench", "/tmp/a.mp4", "10", "hevc", "2", "6"}, Mode::bench, 30},
    {"bench with fps 60", {"--bench", "/tmp/a.mp4", "10", "hevc", "2", "6", "60"}, Mode::bench, 60},
    {"bench with empty fps", {"--bench", "/tmp/a.mp4", "10", "hevc", "2", "6", ""}, Mode::bench, 30},
    {"bench with fps not a whole number", {"--bench", "o", "10", "h264", "2", "6", "6.5"}, Mode::bench, 30},
    {"bench with fps text", {"--bench", "o", "10", "h264", "2", "6", "fast"}, Mode::bench, 30},
    {"bench with negative fps handed on", {"--bench", "o", "10", "h264", "2", "6", "-5"}, Mode::bench, -5},
    {"bench with plus sign", {"--bench", "o", "10", "h264", "2", "6", "+24"}, Mode::bench, 24},
    {"bench with fps beyond 64 bits", {"--bench", "o", "10", "h264", "2", "6", "99999999999999999999"}, Mode::bench,
        30},
    {"arguments past fps ignored", {"--bench", "o", "10", "h264", "2", "6", "24", "x", "--sizes"}, Mode::bench, 24},
    {"bench with four values and sizes", {"--bench", "o", "10", "hevc", "--sizes"}, Mode::sizes},
    {"bench with four values only", {"--bench", "o", "10", "hevc", "2"}, Mode::normal},
    {"bench before sizes", {"--sizes", "--bench", "o", "10", "hevc", "2", "6"}, Mode::bench, 30},
    {"bench before snapshot", {"--snapshot", "/tmp/s", "--bench", "o", "10", "hevc", "2", "6"}, Mode::bench},
    {"sizes then snapshot", {"--sizes", "--snapshot", "/tmp/s"}, Mode::sizes},
    {"snapshot then sizes", {"--snapshot", "/tmp/s", "--sizes"}, Mode::sizes},
    {"snapshot followed by sizes", {"--snapshot", "--sizes"}, Mode::sizes},
    {"snapshot with folder", {"--snapshot", "/tmp/shots"}, Mode::snapshot, 30, "/tmp/shots"},
    {"snapshot folder passed unchanged", {"--snapshot", " odd dir/"}, Mode::snapshot, 30, " odd dir/"},
    {"snapshot as last argument", {"--snapshot"}, Mode::normal},
    {"flag in other case", {"--SIZES"}, Mode::normal},
    {"flag with something appended", {"--sizes=1"}, Mode::normal},
    {"bench flag in other case", {"--Bench", "o", "10", "hevc", "2", "6"}, Mode::normal},
    {"url argument is not a flag", {"corvandel://signed-in?state=--sizes&code=x"}, Mode::normal},
    {"qt option is not ours", {"-platform", "offscreen"}, Mode::normal},
};

TEST(CommandLineTest, FirstMatchingTestDecides)
{
    for (const auto& c : cases) {
        // Names the row in a failure message, since all rows share the same expectations.
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"/usr/bin/corvandel"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const LaunchChoice choice = chooseLaunch(arguments);
        EXPECT_EQ(choice.mode, c.mode);
        if (c.mode == Mode::bench) {
            EXPECT_EQ(choice.bench.fps, c.fps);
        }
        if (c.mode == Mode::snapshot) {
            EXPECT_EQ(choice.snapshotFolder, c.snapshotFolder);
        }
    }
}

TEST(CommandLineTest, BenchValuesArePassedOnAsGiven)
{
    // The "x" in front shows that the flag need not come first. The values stay texts, as "10.5"
    // does; only the trailing rate becomes a number.
    const auto choice = chooseLaunch({"corvandel", "x", "--bench", "/tmp/a b.mp4", "10.5", "hevc", "2", "6", "60"});
    ASSERT_EQ(choice.mode, Mode::bench);
    EXPECT_EQ(choice.bench, (BenchArguments{"/tmp/a b.mp4", "10.5", "hevc", "2", "6", 60}));
    // The first "--bench" counts, even when a later one has more values.
    const auto first = chooseLaunch({"corvandel", "--bench", "a", "--bench", "o", "1", "h264", "2", "3"});
    // The five values after the first flag are "a", "--bench", "o", "1" and "h264", so the second
    // flag is taken as plain text for the seconds.
    ASSERT_EQ(first.mode, Mode::bench);
    EXPECT_EQ(first.bench.out, "a");
    EXPECT_EQ(first.bench.seconds, "--bench");
}

TEST(CommandLineTest, TheProgramPathIsSearchedToo)
{
    // Here the flag stands at index 0, where the program path normally is; an empty vector must
    // also be accepted and gives the normal mode.
    EXPECT_EQ(chooseLaunch({"--sizes"}).mode, Mode::sizes);
    EXPECT_EQ(chooseLaunch({}).mode, Mode::normal);
}

}  // namespace
