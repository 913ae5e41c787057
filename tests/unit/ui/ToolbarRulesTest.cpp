#include <gtest/gtest.h>

#include "app/ui/ToolbarRules.h"

using namespace corvandel;
using namespace corvandel::toolbar;

TEST(Meter, LightsBarsFromTheLevelInDecibels)
{
    struct Case {
        float level;
        int lit;
    };
    const Case cases[] = {
        {0.0f, 0},     // silence
        {-1.0f, 0},    // nonsense below zero reads as silence
        {1e-5f, 0},    // -100 dB
        {0.0023f, 0},  // -52.8 dB: just under bar 0's -52.5 dB
        {0.0025f, 1},  // -52.0 dB
        {0.01f, 2},    // -40 dB: v = 0.3333
        {0.1f, 5},     // -20 dB: v = 0.6667
        {0.42f, 6},    // -7.54 dB: just under bar 6's -7.5 dB
        {0.5f, 7},     // -6 dB
        {1.0f, 7},     // 0 dB
        {4.0f, 7},     // above full scale
    };
    for (const Case& c : cases)
        EXPECT_EQ(meterLitBars(c.level), c.lit) << "level " << c.level;
}

TEST(UploadBadge, StatesAndLines)
{
    struct Case {
        const char* name;
        UploadStatus status;
        long long segments;
        BadgeState state;
        const char* symbol;
        const char* title;
        bool behind;
        const char* detail;
    };
    auto status = [](std::int64_t pending, std::int64_t memory, std::int64_t disk, bool online, double speed) {
        UploadStatus s;
        s.pendingJobs = pending;
        s.memoryBytes = memory;
        s.diskBytes = disk;
        s.online = online;
        s.bytesPerSecond = speed;
        return s;
    };
    const Case cases[] = {
        {"live with speed", status(2, 0, 0, true, 250'000), 34, BadgeState::live, "checkmark.icloud.fill", "Live",
            false, "34 up · 2.0 Mb/s"},
        {"slow: no speed", status(2, 0, 0, true, 12'000), 34, BadgeState::live, "checkmark.icloud.fill", "Live", false,
            "34 up"},
        {"exactly 100 kbit/s", status(2, 0, 0, true, 12'500), 34, BadgeState::live, "checkmark.icloud.fill", "Live",
            false, "34 up · 0.1 Mb/s"},
        {"five pending", status(5, 0, 0, true, 0), 34, BadgeState::catchingUp, "icloud.and.arrow.up", "Catching up",
            true, "34 up"},
        {"spooled", status(1, 1'048'576, 3'145'728, true, 0), 34, BadgeState::catchingUp, "icloud.and.arrow.up",
            "Catching up", true, "4.0 MB to send"},
        {"offline and empty", status(0, 0, 0, false, 0), 34, BadgeState::offline, "icloud.slash", "Offline", true,
            "0.0 MB to send"},
        {"offline with a backlog", status(46, 900'000, 18'000'000, false, 0), 34, BadgeState::offline, "icloud.slash",
            "Offline", true, "18.0 MB to send"},
        {"no take", status(0, 0, 0, true, 590'000), 0, BadgeState::live, "checkmark.icloud.fill", "Live", false,
            "0 up · 4.7 Mb/s"},
    };
    for (const Case& c : cases) {
        const Badge badge = uploadBadge(c.status, c.segments);
        EXPECT_EQ(badge.state, c.state) << c.name;
        EXPECT_EQ(badge.symbol, c.symbol) << c.name;
        EXPECT_EQ(badge.title, c.title) << c.name;
        EXPECT_EQ(badge.behind, c.behind) << c.name;
        EXPECT_EQ(badge.detail, c.detail) << c.name;
    }
}

TEST(Clock, TruncatesAndGrowsAnHourField)
{
    const std::pair<double, const char*> cases[] = {{0, "00:00"}, {59.9, "00:59"}, {134, "02:14"}, {3599.99, "59:59"},
        {3599.999, "59:59"}, {3600, "1:00:00"}, {36125, "10:02:05"}, {360000, "100:00:00"}};
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(clock(seconds), text) << seconds;
}

TEST(Countdown, ArcCoversTheSecondsLeftOutOfThree)
{
    EXPECT_DOUBLE_EQ(countdownArcFraction(3), 1.0);
    EXPECT_DOUBLE_EQ(countdownArcFraction(2), 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(countdownArcFraction(1), 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(countdownArcFraction(5), 1.0);
    EXPECT_DOUBLE_EQ(countdownArcFraction(0), 0.0);
}

TEST(ReadyBarTexts, SizesRatesCodecsAndHelp)
{
    EXPECT_EQ(optionsLabel(SizeChoice::fhd, 30), "1080p · 30");
    EXPECT_EQ(optionsLabel(SizeChoice::custom, 60), "Custom · 60");
    const std::pair<SizeChoice, const char*> names[] = {{SizeChoice::native, "Native"}, {SizeChoice::uhd, "4K"},
        {SizeChoice::qhd, "1440p"}, {SizeChoice::fhd, "1080p"}, {SizeChoice::hd, "720p"}, {SizeChoice::half, "Half"},
        {SizeChoice::custom, "Custom"}};
    for (const auto& [choice, name] : names)
        EXPECT_EQ(shortSizeName(choice), name);
    EXPECT_EQ(frameRateTitle(60), "60 fps — smooth motion");
    EXPECT_EQ(frameRateTitle(30), "30 fps");
    EXPECT_EQ(frameRateTitle(24), "24 fps — smaller files");
    EXPECT_EQ(codecTitle(VideoCodec::h264), "H.264 — plays in every browser");
    EXPECT_EQ(codecTitle(VideoCodec::hevc), "HEVC — smallest uploads (Chrome, Safari)");
    EXPECT_EQ(recordHelp("area"), "Record area (Alt+Super+R)");
}

TEST(DisplayPicker, ThumbnailHeightAndLabel)
{
    EXPECT_EQ(thumbnailHeight(1512, 982), 207);
    EXPECT_EQ(thumbnailHeight(3008, 1692), 180);
    EXPECT_EQ(thumbnailHeight(0, 10), 3200);  // a divisor of at least 1
    EXPECT_EQ(thumbnailHeight(1, 10), 3200);
    EXPECT_EQ(displaySizeText(1512, 982), "1512×982");
    EXPECT_EQ(displaySizeText(3008, 1692), "3008×1692");
}

TEST(DisplayPicker, PicturesFitTheTileWholeAndCentred)
{
    const Rect box{0, 0, 320, 200};
    struct Case {
        double width, height;
        Rect expected;
    } const cases[] = {
        {320, 200, {0, 0, 320, 200}},            // the tile's own shape fills it
        {320, 180, {0, 10, 320, 180}},           // wider: bands above and below
        {320, 207, {5.4106, 0, 309.1787, 200}},  // 1512 × 982: narrower, bands left and right
        {100, 400, {135, 0, 50, 200}},           // a portrait display
        {0, 200, {160, 100, 0, 0}},              // nothing to fit
    };
    for (const Case& c : cases) {
        const Rect fitted = fittedRect(c.width, c.height, box);
        EXPECT_NEAR(fitted.x, c.expected.x, 1e-3) << c.width << "×" << c.height;
        EXPECT_NEAR(fitted.y, c.expected.y, 1e-3) << c.width << "×" << c.height;
        EXPECT_NEAR(fitted.width, c.expected.width, 1e-3) << c.width << "×" << c.height;
        EXPECT_NEAR(fitted.height, c.expected.height, 1e-3) << c.width << "×" << c.height;
    }
    EXPECT_EQ(fittedRect(16, 9, {100, 50, 32, 18}), (Rect{100, 50, 32, 18})) << "the box's origin counts";
}

// The placement examples, with y counted from the top of a 900-point-high screen: a usable area
// from y 0 to 875 (a 25-point dock below it) is the bottom-left (0, 25, 1440, 875).
TEST(Placement, FitsAboutTheAnchor)
{
    const Rect usable{0, 0, 1440, 875};
    const Point anchor = defaultAnchor(usable);
    EXPECT_EQ(anchor, (Point{720, 847}));
    // 28 above the usable bottom, as (370, 53, 700, 90) is from the bottom left.
    EXPECT_EQ(fitFrame(anchor, 700, 90), (Rect{370, 757, 700, 90}));

    struct Case {
        double anchorX;
        double width;
        double left;
    };
    const Case halves[] = {{720.0, 701, 370}, {-720.0, 701, -1071}, {720.0, 700, 370}, {0, 3, -2}};
    for (const Case& c : halves)
        EXPECT_EQ(fitFrame({c.anchorX, 500}, c.width, 62)->x, c.left) << c.anchorX << " " << c.width;

    // Growing content keeps the bottom edge and the middle: the top edge rises.
    const Rect bar = *fitFrame({450, 200}, 700, 90);
    const Rect withCard = *fitFrame({450, 200}, 700, 250);
    EXPECT_EQ(bar.y + bar.height, 200);
    EXPECT_EQ(withCard.y + withCard.height, 200);
    EXPECT_EQ(withCard.y, bar.y - 160);

    EXPECT_FALSE(fitFrame({450, 200}, 0, 90));
    EXPECT_FALSE(fitFrame({450, 200}, -5, 90));
}

// A frame about a stored anchor near a screen's edge is moved the least onto the screen.
TEST(Placement, AFrameIsKeptWhollyOnItsScreen)
{
    const Rect screen{0, 0, 1920, 1080};
    struct Case {
        Point anchor;
        double width;
        double height;
        Rect kept;
    };
    const Case cases[] = {
        {{960, 0}, 708, 90, {606, 0, 708, 90}},         // above the top edge
        {{1919, 1079}, 708, 90, {1212, 989, 708, 90}},  // past the right edge
        {{0, 540}, 708, 90, {0, 450, 708, 90}},         // past the left edge
        {{960, 1052}, 708, 90, {606, 962, 708, 90}},    // already on: unchanged
        {{960, 1080}, 708, 300, {606, 780, 708, 300}},  // a card above the bar, at the bottom
        {{960, 200}, 2000, 1200, {0, 0, 2000, 1200}},   // larger than the screen: top left
    };
    for (const Case& c : cases)
        EXPECT_EQ(keptWithin(*fitFrame(c.anchor, c.width, c.height), screen), c.kept)
            << c.anchor.x << ", " << c.anchor.y;
    // Another screen's area counts from its own origin.
    EXPECT_EQ(keptWithin(*fitFrame({1920, 0}, 708, 90), {1920, 0, 1280, 800}), (Rect{1920, 0, 708, 90}));
    // A toolbar window's clear margin may lie off the screen; its glass may not.
    EXPECT_EQ(glassKeptWithin(*fitFrame({960, 0}, 708, 90), screen), (Rect{606, -14, 708, 90}));
    EXPECT_EQ(glassKeptWithin(*fitFrame({1919, 1079}, 708, 90), screen), (Rect{1226, 989, 708, 90}));
    EXPECT_EQ(glassKeptWithin({-14, 400, 708, 90}, screen), (Rect{-14, 400, 708, 90}));
    EXPECT_EQ(glassKeptWithin({-30, 400, 708, 90}, screen), (Rect{-14, 400, 708, 90}));
}

TEST(Placement, DraggedFrameGivesTheStoredAnchor)
{
    // (100, 200, 700, 90) from the bottom left is (100, 110, 700, 90) from the top left of a
    // screen of any height: the anchor is its bottom centre.
    const Point anchor = anchorOfFrame({100, 110, 700, 90});
    EXPECT_EQ(anchor, (Point{450, 200}));
    EXPECT_EQ(anchorText(anchor), "{450, 200}");
    EXPECT_EQ(fitFrame(*parseAnchorText("{450, 200}"), 700, 90), (Rect{100, 110, 700, 90}));
}

TEST(Placement, AnchorTextReadsThePointFormOnly)
{
    EXPECT_EQ(anchorText({450.5, -20}), "{450.5, -20}");
    const std::pair<const char*, std::optional<Point>> cases[] = {
        {"{450, 200}", Point{450, 200}},
        {"{450,200}", Point{450, 200}},
        {" { -1071.5 , 12 } ", Point{-1071.5, 12}},
        {"{+3, 4}", Point{3, 4}},
        {"{450, 200", std::nullopt},
        {"450, 200", std::nullopt},
        {"{450; 200}", std::nullopt},
        {"{a, b}", std::nullopt},
        {"{1,5, 2}", std::nullopt},
        {"{450, 200} trailing", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, point] : cases)
        EXPECT_EQ(parseAnchorText(text), point) << text;
}
