// `corvandel --bench` as a process: on a 3024×1964 screen at scale 2, with no display, and with
// arguments that must never start a run.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "MediaProbe.h"
#include "Process.h"
#include "core/Format.h"

namespace corvandel {
namespace {

using testing::runProcess;

// Cuts `text` at each separator and keeps empty pieces, so n separators give n + 1 parts and a
// text without one comes back whole. The separator must not be empty, or `start` would never
// advance. Sizes are in bytes: " · " is four of them in UTF-8.
std::vector<std::string> split(const std::string& text, const std::string& separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size())
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than `end`.
bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The caller must make sure that four bytes exist at `at`. Each byte goes through unsigned char,
// since a negative char such as 0x80 would be sign-extended and set all the higher bits too. The
// bytes 00 00 00 1C give 28.
std::uint32_t bigEndian32(const std::string& bytes, std::size_t at)
{
    return std::uint32_t(static_cast<unsigned char>(bytes[at])) << 24 |
        std::uint32_t(static_cast<unsigned char>(bytes[at + 1])) << 16 |
        std::uint32_t(static_cast<unsigned char>(bytes[at + 2])) << 8 |
        std::uint32_t(static_cast<unsigned char>(bytes[at + 3]));
}

struct Boxes {
    std::vector<std::string> types;
    std::size_t initializationBytes = 0;  // the boxes before the first media segment
};

// The file's top-level MP4 boxes.
Boxes topLevelBoxes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Boxes boxes;
    bool inMedia = false;
    // A box header takes eight bytes: a 32-bit size that includes the header itself, then a
    // four-letter type. The loop hops from header to header without reading the contents, and a
    // tail too short for a header is ignored.
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
        const std::size_t size = bigEndian32(bytes, at);
        const std::string type = bytes.substr(at + 4, 4);
        // MP4 gives sizes 0 and 1 special meanings, and following a 0 would never advance, so the
        // walk ends at such a box without listing it.
        if (size < 8)
            break;
        boxes.types.push_back(type);
        // The flag stays set once the first of these is seen, so later boxes such as mdat don't
        // count. With an ftyp of 28 bytes, a moov of 1000 and then a moof, the initialization is
        // 1028 bytes.
        if (type == "moof" || type == "styp")
            inMedia = true;
        if (!inMedia)
            boxes.initializationBytes += size;
        at += size;
    }
    return boxes;
}

TEST(BenchTest, RecordsTheFirstDisplayIntoOneFileAndPrintsItsSizes)
{
    testing::XvfbScreen screen(3024, 1964);
    testing::TemporaryFolder folder;
    const std::string out = folder.file("bench.mp4");
    {
        // The inner scope closes the stream, so the old content is on disk before the program
        // starts.
        std::ofstream stale(out);
        stale << "an older file that the run replaces";
    }

    // x265 keeps some frame-filter buffers past its close; not ours to free (sanitizer builds).
    const std::string suppressions = folder.file("lsan.supp");
    // The unnamed stream is destroyed, and so flushed, at the end of this statement, before the
    // process can read the file.
    std::ofstream(suppressions) << "leak:libx265.so\nleak:libx264.so\n";
    // The values after the path are seconds, codec, key frame interval and megabits per second.
    // The two session variables are blanked so that a Wayland desktop running the tests doesn't
    // make the program refuse.
    const auto result = runProcess({CORVANDEL_PROGRAM, "--bench", out, "3", "hevc", "2", "6"},
        {{"DISPLAY", screen.display()}, {"CORVANDEL_SCALE", "2"}, {"LSAN_OPTIONS", "suppressions=" + suppressions},
            {"WAYLAND_DISPLAY", ""}, {"XDG_SESSION_TYPE", ""}});
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;

    // The expected size keeps the screen's proportions at a height of 1080: 3024 × 1080 / 1964 is
    // about 1662.9, shown as 1662.
    const std::string prefix = "hevc 30 fps gop 2s target 6.0 Mb/s: 1662×1080 · ";
    const std::string& line = result.standardOutput;
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    // Together with the prefix check this keeps the length computed for the next substr from
    // wrapping below zero, as it takes off both the prefix and the newline.
    ASSERT_EQ(line.back(), '\n') << "one line";
    const auto fields = split(line.substr(prefix.size(), line.size() - prefix.size() - 1), " · ");
    ASSERT_EQ(fields.size(), 4u) << line;
    EXPECT_TRUE(endsWith(fields[0], " s")) << line;
    ASSERT_TRUE(endsWith(fields[1], " MB")) << line;
    EXPECT_TRUE(endsWith(fields[2], " Mb/s")) << line;
    // Checks that later indexing or cutting relies on are ASSERTs; the others are EXPECTs, so one
    // run can report several wrong fields.
    ASSERT_EQ(fields[3].rfind("per segment KB ", 0), 0u) << line;
    const std::string megabytes = fields[1].substr(0, fields[1].size() - 3);
    const std::string perSegment = fields[3].substr(std::string("per segment KB ").size());

    const Boxes boxes = topLevelBoxes(out);
    ASSERT_GE(boxes.types.size(), 4u);
    EXPECT_EQ(boxes.types[0], "ftyp");
    EXPECT_EQ(boxes.types[1], "moov");
    EXPECT_NE(std::find(boxes.types.begin(), boxes.types.end(), "moof"), boxes.types.end());
    // What follows the initialization counts as media. 2,621,440 such bytes must print as 2.50, so
    // a MB here is 1024 × 1024 bytes.
    const std::uintmax_t mediaBytes = std::filesystem::file_size(out) - boxes.initializationBytes;
    EXPECT_EQ(megabytes, formatC("%.2f", double(mediaBytes) / 1'048'576.0)) << "the total is the media segments' bytes";

    std::uintmax_t kilobytes = 0, segments = 0;
    std::istringstream list(perSegment);
    for (std::uintmax_t value; list >> value; ++segments)
        kilobytes += value;
    // The bounds fit sizes rounded down per segment, each losing less than 1 KB. Three segments of
    // 1.9 KB are listed as 1 1 1, a sum of 3, while the total of 5.7 KB rounds down to 5: 3 ≤ 5
    // and 3 + 3 ≥ 5.
    EXPECT_LE(kilobytes, mediaBytes / 1024);
    EXPECT_GE(kilobytes + segments, mediaBytes / 1024);

    const auto kinds = testing::streams(out);
    EXPECT_EQ(kinds, std::vector<std::string>{"hevc,video"});
    EXPECT_FALSE(testing::videoPacketTimes(out).empty());
}

TEST(BenchTest, WithoutADisplayItFailsWithNonZeroStatus)
{
    testing::TemporaryFolder folder;
    const auto result = runProcess({CORVANDEL_PROGRAM, "--bench", folder.file("none.mp4"), "1", "h264", "2", "6"},
        {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    // The whole standard output is compared, so the reason must be its only line and must not go
    // to standard error.
    EXPECT_EQ(result.standardOutput, "bench failed: Encoding failed: no display\n");
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_FALSE(std::filesystem::exists(folder.file("none.mp4")));
}

TEST(BenchTest, InAWaylandSessionItFailsWithTheReasonUnlessX11IsForced)
{
    testing::XvfbScreen screen(640, 480);
    testing::TemporaryFolder folder;
    const std::string reason = "bench failed: Corvandel records X11 sessions for now — choose an X11 (Xorg) session "
                               "when you log in.\n";
    // Either variable alone must mark the session as Wayland, so each case blanks the other one.
    const std::map<std::string, std::string> sessions[] = {
        {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", ""}},
        {{"XDG_SESSION_TYPE", ""}, {"WAYLAND_DISPLAY", "wayland-0"}},
    };
    // Taken by value, because the loop adds its own variables and the array is const.
    for (auto environment : sessions) {
        // This must run before more keys are added: the map is sorted, and only now are its first
        // and last entries the two session variables. One of them is empty, so the trace reads
        // "wayland" or "wayland-0".
        SCOPED_TRACE(environment.begin()->second + environment.rbegin()->second);
        // A working X display is offered, so a refusal can only come from the session type. The
        // empty force variable hides any value inherited from the tester's shell and must itself
        // not count as forcing.
        environment["DISPLAY"] = screen.display();
        environment["CORVANDEL_FORCE_X11"] = "";
        const std::string out = folder.file("wayland.mp4");
        const auto refused = runProcess({CORVANDEL_PROGRAM, "--bench", out, "1", "h264", "2", "6"}, environment);
        EXPECT_EQ(refused.standardOutput, reason);
        EXPECT_NE(refused.exitStatus, 0);
        EXPECT_FALSE(std::filesystem::exists(out)) << "no file";

        environment["CORVANDEL_FORCE_X11"] = "1";
        const auto forced = runProcess({CORVANDEL_PROGRAM, "--bench", out, "1", "h264", "2", "6"}, environment);
        EXPECT_EQ(forced.exitStatus, 0) << forced.standardOutput << forced.standardError;
        EXPECT_EQ(forced.standardOutput.rfind("h264 30 fps gop 2s target 6.0 Mb/s: 640×480 · ", 0), 0u)
            << forced.standardOutput;
        EXPECT_FALSE(testing::videoPacketTimes(out).empty());
        // The next session uses the same path and expects no file there after its refusal.
        std::filesystem::remove(out);
    }
}

// Zero seconds is a valid length, but whether a frame gets in before the stop depends on timing,
// so both outcomes are accepted and the printed segment list tells which one to check.
TEST(BenchTest, ARunWithoutAMediaSegmentReportsZeroSecondsAndLeavesNoFile)
{
    testing::XvfbScreen screen(640, 480);
    testing::TemporaryFolder folder;
    const std::string out = folder.file("zero.mp4");
    const auto result = runProcess({CORVANDEL_PROGRAM, "--bench", out, "0", "h264", "2", "6"},
        {{"DISPLAY", screen.display()}, {"WAYLAND_DISPLAY", ""}, {"XDG_SESSION_TYPE", ""}});
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    const std::string& line = result.standardOutput;
    ASSERT_EQ(line.rfind("h264 30 fps gop 2s target 6.0 Mb/s: 640×480 · ", 0), 0u) << line;
    if (endsWith(line, "per segment KB \n")) {
        // Stopped before any frame became a segment.
        EXPECT_TRUE(endsWith(line, " · 0.0 s · 0.00 MB · nan Mb/s · per segment KB \n")) << line;
        EXPECT_FALSE(std::filesystem::exists(out)) << "no empty file";
    } else {
        // A frame made it in before the stop: a real, tiny recording.
        EXPECT_FALSE(testing::videoPacketTimes(out).empty()) << line;
    }
}

TEST(BenchTest, InvalidArgumentsNeverStartARun)
{
    struct Case {
        std::vector<std::string> values;  // seconds, codec, gop, mbps, fps
    };
    // Each case spoils a single value and leaves the others valid. 1e300 is finite, so a test for
    // infinity alone would let it through. Zero is refused for the bit rate and the frame rate but
    // is missing from the seconds, where it is allowed. The fifth value may be left out.
    const std::vector<Case> cases = {
        {{"-1", "h264", "2", "6"}},
        {{"inf", "h264", "2", "6"}},
        {{"nan", "h264", "2", "6"}},
        {{"1", "h264", "-2", "6"}},
        {{"1", "h264", "inf", "6"}},
        {{"1", "h264", "1e300", "6"}},
        {{"1", "h264", "2", "-6"}},
        {{"1", "h264", "2", "nan"}},
        {{"1", "h264", "2", "1e300"}},
        {{"1", "h264", "2", "0"}},
        {{"1", "h264", "2", "6", "0"}},
        {{"1", "h264", "2", "6", "-30"}},
    };
    testing::TemporaryFolder folder;
    const std::string out = folder.file("never.mp4");
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {CORVANDEL_PROGRAM, "--bench", out};
        arguments.insert(arguments.end(), c.values.begin(), c.values.end());
        const auto result = runProcess(arguments);
        std::string shown;
        for (const auto& value : c.values)
            shown += value + " ";
        EXPECT_EQ(result.standardOutput.rfind("bench failed: ", 0), 0u) << shown << result.standardOutput;
        EXPECT_NE(result.exitStatus, 0) << shown;
        EXPECT_FALSE(std::filesystem::exists(out)) << shown;
    }
}

}  // namespace
}  // namespace corvandel
