/*
 * Runs the program with --snapshot in a process of its own and checks what it leaves behind: the
 * printed sizes, the PNG files and the stored settings. Constructing a SnapshotRun performs the
 * whole run; parse() then turns its standard output into records that are compared by index with
 * one shared list of names, and the images are read back from the folder given to the program.
 * Runs that are compared with one another get separate homes, so settings stored by one cannot
 * reach the other. Each test removes its scratch folder in its last statement, so a fatal
 * assertion leaves the folder on disk.
 */
#include <QColor>
#include <QImage>
#include <QString>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <locale.h>
#include <map>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "Process.h"

using namespace corvandel::testing;
namespace fs = std::filesystem;

namespace {

// In the order the program prints them, since the tests compare by index. The first two are the
// settings window; the bars start at index 2, and the tests rely on 2 being the ready bar and 7
// the done card. A new entry must go in at the place where the program prints it.
const std::vector<std::string> names = {"settings-signed-out", "settings-custom-size", "1-ready", "2-countdown",
    "3-recording", "4-paused", "5-offline", "6-done", "7-done-uploading", "8-quit-recording", "9-quit-uploads",
    "10-update", "11-update-downloading", "12-update-installing"};

struct Line {
    std::string name;
    int width = 0;
    int height = 0;
};

// A final newline adds no empty entry: "a\nb\n" gives two lines. A blank line in the middle is
// kept as an empty string, which parse() then reports as malformed.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A line such as "1-ready 440×90" becomes {"1-ready", 440, 90}. A line of another form fails the
// test but does not stop the parsing; it is left out, so the callers' check of the count fails as
// well.
std::vector<Line> parse(const std::string& output)
{
    std::vector<Line> lines;
    const std::regex form("^(\\S+) (\\d+)\u00d7(\\d+)$");
    for (const std::string& text : splitLines(output)) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(text, match, form)) << text;
        if (!match.empty())
            lines.push_back({match[1], std::stoi(match[2]), std::stoi(match[3])});
    }
    return lines;
}

// The largest difference in one channel, with alpha ignored: (255, 69, 59) against (255, 214, 10)
// gives 145, from green.
int distance(QColor a, QColor b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// The tolerance of 3 a channel absorbs rounding, while the record and warning colours looked for
// here lie about 145 apart in green and cannot be confused. An empty image gives false.
bool has(const QImage& image, QColor colour)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (distance(image.pixelColor(x, y), colour) <= 3)
                return true;
    return false;
}

struct SnapshotRun {
    fs::path home;
    ProcessResult result;

    // `more`: further environment, such as the locale or the scale.
    explicit SnapshotRun(
        const fs::path& folder, const fs::path& scratch, const std::map<std::string, std::string>& more = {})
        : home(scratch)
    {
        // A fresh machine with no display: nothing of the caller's desktop or settings.
        std::map<std::string, std::string> environment = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
            {"QT_QPA_PLATFORM", ""}, {"QT_SCALE_FACTOR", ""}, {"HOME", scratch.string()},
            {"XDG_CONFIG_HOME", (scratch / "config").string()}, {"XDG_DATA_HOME", (scratch / "data").string()},
            {"XDG_CACHE_HOME", (scratch / "cache").string()}};
        // Assigned last, so an entry in `more` replaces the default of the same name, as
        // QT_SCALE_FACTOR does in the test of scale two.
        for (const auto& [key, value] : more)
            environment[key] = value;
        result = runProcess({CORVANDEL_PROGRAM, "--snapshot", folder.string()}, environment);
    }
};

QImage loadImage(const fs::path& folder, const std::string& name)
{
    // One common format, so that pixel() values of two images can be compared directly. A file
    // that cannot be read gives a null image.
    return QImage(QString::fromStdString((folder / (name + ".png")).string())).convertToFormat(QImage::Format_ARGB32);
}

// Returns -1 for different sizes, so a caller expecting 0 fails on those too. Two null images have
// equal sizes and would count as 0, so a caller must first check that one of them has loaded.
long differingPixels(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return -1;
    long count = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                ++count;
    return count;
}

// The process id keeps test programs running at the same time apart; tests within one process need
// different names. Whatever an earlier run left under the same path is deleted first.
fs::path scratchFolder(const char* name)
{
    const fs::path folder =
        fs::temp_directory_path() / ("corvandel-" + std::string(name) + "-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

}  // namespace

TEST(Snapshot, PrintsFourteenLinesAndWritesTheirImages)
{
    const fs::path scratch = scratchFolder("snapshot");
    const fs::path out = scratch / "a" / "b" / "shots";  // missing parents are made
    const fs::path defaults = scratch / "config" / "Brimwell" / "defaults.json";
    fs::create_directories(defaults.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program starts. Microphone, sound and mode are set to the opposite of what the last
    // check expects, so a run that left them alone would fail.
    std::ofstream(defaults) << R"({"size": "hd", "fps": 24, "mic": false, "sound": false, "mode": "area"})";
    const SnapshotRun run(out, scratch);
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.standardError;

    const std::vector<Line> lines = parse(run.result.standardOutput);
    ASSERT_EQ(lines.size(), names.size()) << run.result.standardOutput;
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(lines[i].name, names[i]);
        const QImage image(QString::fromStdString((out / (names[i] + ".png")).string()));
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.width(), lines[i].width);
        EXPECT_EQ(image.height(), lines[i].height);
    }
    EXPECT_EQ(lines[0].width, 440);
    EXPECT_EQ(lines[1].width, 440);
    EXPECT_GT(lines[1].height, lines[0].height) << "the custom size adds its rows";
    EXPECT_EQ(lines[2].height, 14 + 62 + 14) << "the ready bar alone";
    EXPECT_GT(lines[7].height, lines[2].height) << "the done card stands above the bar";

    const auto load = [&](const std::string& name) {
        return QImage(QString::fromStdString((out / (name + ".png")).string()));
    };
    const QColor background = QColor::fromRgbF(0.11f, 0.13f, 0.23f);
    // The point (2, 2) lies inside the 14-point margin, where nothing but the background is drawn.
    // A difference of 1 is allowed because the fractions fall between whole steps: 0.23 × 255 is
    // 58.65.
    for (size_t i = 2; i < names.size(); ++i)
        EXPECT_LE(distance(load(names[i]).pixelColor(2, 2), background), 1) << names[i];
    const QColor record = QColor::fromRgbF(1.0f, 0.27f, 0.23f);
    const QColor warn = QColor::fromRgbF(1.0f, 0.84f, 0.04f);
    EXPECT_TRUE(has(load("3-recording"), record)) << "the stop button and the REC mark";
    EXPECT_TRUE(has(load("5-offline"), warn)) << "the offline badge";
    EXPECT_FALSE(has(load("3-recording"), warn)) << "a live upload is not a warning";
    EXPECT_TRUE(has(load("7-done-uploading"), warn)) << "uploads still pending";
    EXPECT_TRUE(has(load("8-quit-recording"), record)) << "the quit card's save pill";
    // The countdown's full ring about its digit, drawn as the software renderer draws: the record
    // colour all the way round, 18.5 points from the ring's centre (margin 14, grip 21, spacing
    // 12, half the ring 20; half the 62-point bar).
    const QImage countdown = load("2-countdown");
    // The centre is x = 14 + 21 + 12 + 20 = 67 and y = 14 + 31 = 45. Zero degrees is the top of
    // the ring, pixel (67, 26), and the angle runs clockwise through 24 points.
    for (int angle = 0; angle < 360; angle += 15) {
        const double radians = angle * M_PI / 180;
        const QPoint point(
            int(std::floor(67 + 18.5 * std::sin(radians))), int(std::floor(45 - 18.5 * std::cos(radians))));
        EXPECT_LE(distance(countdown.pixelColor(point), record), 8) << "the ring at " << angle << " degrees";
    }

    // The settings it changes on its way, and those it puts back.
    std::ifstream stored(defaults);
    const std::string text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
    // The pairs are searched as plain text, so this also depends on the file having one space
    // after each colon.
    for (const char* pair :
        {R"("size": "hd")", R"("fps": 24)", R"("mic": true)", R"("sound": true)", R"("mode": "window")"})
        EXPECT_NE(text.find(pair), std::string::npos) << pair << " in " << text;
    fs::remove_all(scratch);
}

TEST(Snapshot, AFolderThatCannotBeMadeStillPrintsEveryLine)
{
    const fs::path scratch = scratchFolder("snapshot-blocked");
    std::ofstream(scratch / "blocker") << "a file where the folder should go";
    const SnapshotRun run(scratch / "blocker" / "shots", scratch);
    // Failing to write the images is not a failure of the run: the exit status stays 0 and the
    // sizes are still printed.
    EXPECT_EQ(run.result.exitStatus, 0);
    const std::vector<Line> lines = parse(run.result.standardOutput);
    ASSERT_EQ(lines.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(lines[i].name, names[i]);
    // One line on standard error for each file that was not written, naming it.
    for (const std::string& name : names)
        EXPECT_NE(run.result.standardError.find(
                      "could not write " + (scratch / "blocker" / "shots" / (name + ".png")).string()),
            std::string::npos)
            << name;
    fs::remove_all(scratch);
}

TEST(Snapshot, ImagesArePixelForPixelTheSameUnderACommaDecimalLocale)
{
    // Only a probe, freed at once; the program gets its locale from LC_ALL below. Without the
    // probe, a machine lacking this locale could let the comparison pass with no decimal comma
    // ever in use.
    locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
    ASSERT_NE(german, locale_t(nullptr)) << "the de_DE.UTF-8 locale is missing (scripts/install-deps.sh generates it)";
    freelocale(german);

    const fs::path scratch = scratchFolder("snapshot-locale");
    const SnapshotRun plain(scratch / "c", scratch / "c-home", {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
    const SnapshotRun comma(scratch / "de", scratch / "de-home", {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}});
    ASSERT_EQ(plain.result.exitStatus, 0) << plain.result.standardError;
    ASSERT_EQ(comma.result.exitStatus, 0) << comma.result.standardError;
    EXPECT_EQ(comma.result.standardOutput, plain.result.standardOutput);
    for (const std::string& name : names) {
        const QImage a = loadImage(scratch / "c", name);
        const QImage b = loadImage(scratch / "de", name);
        ASSERT_FALSE(a.isNull()) << name;
        EXPECT_EQ(differingPixels(a, b), 0) << name;
    }
    fs::remove_all(scratch);
}

TEST(Snapshot, PrintedSizesArePointsAlsoAtScaleTwo)
{
    const fs::path scratch = scratchFolder("snapshot-scale");
    const SnapshotRun single(scratch / "1", scratch / "1-home");
    const SnapshotRun doubled(scratch / "2", scratch / "2-home", {{"QT_SCALE_FACTOR", "2"}});
    ASSERT_EQ(doubled.result.exitStatus, 0) << doubled.result.standardError;
    const std::vector<Line> points = parse(single.result.standardOutput);
    const std::vector<Line> lines = parse(doubled.result.standardOutput);
    ASSERT_EQ(lines.size(), names.size());
    ASSERT_EQ(points.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(lines[i].name, names[i]);
        EXPECT_EQ(lines[i].width, points[i].width);
        EXPECT_EQ(lines[i].height, points[i].height);
        const QImage image = loadImage(scratch / "2", names[i]);
        // The printed size stays in points while the file holds pixels: a width of 440 is an image
        // 880 wide.
        EXPECT_EQ(image.width(), 2 * lines[i].width) << "two pixels a point";
        EXPECT_EQ(image.height(), 2 * lines[i].height);
    }
    EXPECT_EQ(lines[0].width, 440);
    fs::remove_all(scratch);
}
