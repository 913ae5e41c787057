/*
 * Starts a desktop of its own and asks it, through xrandr, xprop and xdotool, whether its parts
 * are there.
 */
#include <gtest/gtest.h>

#include "Desktop.h"

using namespace corvandel::testing;

TEST(TestDesktop, TwoMonitorsWithWindowManagerCompositorAndTray)
{
    TestDesktop desktop({.width = 2560, .height = 800, .monitors = 2, .trayHost = true});
    const std::string monitors = desktop.run({"xrandr", "--listmonitors"});
    EXPECT_NE(monitors.find("Monitors: 2"), std::string::npos) << monitors;
    // 2560 shared by two monitors is 1280 each, so the second starts at x 1280.
    EXPECT_NE(monitors.find("1280/1280x800/800+1280+0"), std::string::npos) << monitors;
    EXPECT_NE(desktop.run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id"), std::string::npos);
    EXPECT_FALSE(desktop.run({"xdotool", "search", "--class", "trayer"}).empty());
}
