#include <gtest/gtest.h>

#include "app/capture/CaptureTarget.h"

using namespace corvandel;

TEST(CaptureTargetTest, ModesByRawText)
{
    EXPECT_EQ(captureModeFromRaw("screen"), CaptureMode::screen);
    EXPECT_EQ(captureModeFromRaw("window"), CaptureMode::window);
    EXPECT_EQ(captureModeFromRaw("area"), CaptureMode::area);
    EXPECT_EQ(captureModeFromRaw("Screen"), std::nullopt);
    EXPECT_EQ(captureModeFromRaw(""), std::nullopt);
    for (CaptureMode mode : allCaptureModes)
        EXPECT_EQ(captureModeFromRaw(rawValue(mode)), mode);
}

TEST(CaptureTargetTest, WindowListRectanglesNeedNoFlipOnX11)
{
    // X11 and the toolkit both count from the top left: (100, 50, 400, 300) stays where it is,
    // whatever the primary screen's height; only negative extents are normalised.
    const std::pair<PointRect, PointRect> cases[] = {
        {{100, 50, 400, 300}, {100, 50, 400, 300}},
        {{0, 0, 0, 0}, {0, 0, 0, 0}},
        {{500, 350, -400, -300}, {100, 50, 400, 300}},
    };
    for (const auto& [from, expected] : cases)
        EXPECT_EQ(appKitRect(from), expected);
}
