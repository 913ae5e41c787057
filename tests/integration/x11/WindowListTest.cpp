/*
 * Checks what shareableContent() and topLevelWindow() report about a private X screen whose
 * windows the tests create themselves. One test reads the display at a scale taken from the
 * environment, one compares the on-screen windows with the full list after a restack, and one
 * walks from a window up to its top-level ancestor.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "X11TestScreen.h"
#include "platform/x11/WindowList.h"

namespace corvandel::testing {
namespace {

TEST(WindowListTest, TheDisplaysOfARetinaSizedScreenAtScaleTwo)
{
    PrivateScreen screen(3024, 1964);
    setenv("CORVANDEL_SCALE", "2", 1);
    const ShareableContent content = shareableContent(true);
    // Unset before the first ASSERT, which would leave the function and let the scale leak into
    // later tests.
    unsetenv("CORVANDEL_SCALE");
    ASSERT_EQ(content.displays.size(), 1u);
    EXPECT_EQ(content.displays[0].frame, (PixelRect{0, 0, 3024, 1964}));
    // The frame stays in pixels while the point size is divided by the scale: 3024 / 2 = 1512 and
    // 1964 / 2 = 982.
    EXPECT_EQ(content.displays[0].pointWidth(), 1512);
    EXPECT_EQ(content.displays[0].pointHeight(), 982);
    EXPECT_TRUE(content.windows.empty());
}

TEST(WindowListTest, WindowsFrontFirstWithTitleApplicationProcessAndFrame)
{
    PrivateScreen screen(800, 600);
    const xcb_window_t back = screen.createWindow({10, 20, 300, 200}, 0xff0000, "Back window");
    const xcb_window_t front = screen.createWindow({100, 120, 320, 240}, 0x00ff00, "Front — ünïcode");
    const xcb_window_t hidden = screen.createWindow({0, 0, 50, 50}, 0x0000ff, "Hidden", false);
    screen.createWindow({0, 0, 20, 20}, 0x000000);  // no title or class: nobody would pick it

    auto onScreen = shareableContent(true).windows;
    ASSERT_EQ(onScreen.size(), 2u);
    EXPECT_EQ(onScreen[0].id, front);
    EXPECT_EQ(onScreen[0].title, "Front — ünïcode");
    EXPECT_EQ(onScreen[0].applicationName, "CorvandelTest");
    EXPECT_EQ(onScreen[0].processId, getpid());
    EXPECT_EQ(onScreen[0].frame, (PixelRect{100, 120, 320, 240}));
    EXPECT_TRUE(onScreen[0].onScreen);
    EXPECT_EQ(onScreen[1].id, back);
    EXPECT_EQ(onScreen[1].title, "Back window");

    screen.raise(back);
    // Raised above every sibling, the unmapped one included.
    auto all = shareableContent(false).windows;
    // From the bottom the order was back, front, hidden. Raising back puts it on top and leaves
    // hidden above front. The window without title or class is missing here too.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, back);
    EXPECT_EQ(all[1].id, hidden);
    EXPECT_FALSE(all[1].onScreen);
    EXPECT_EQ(all[2].id, front);
}

TEST(WindowListTest, TheTopLevelWindowOfAChild)
{
    PrivateScreen screen(320, 240);
    const xcb_window_t parent = screen.createWindow({10, 10, 100, 100}, 0xff0000);
    const xcb_window_t child = xcb_generate_id(screen.connection());
    xcb_create_window(screen.connection(), XCB_COPY_FROM_PARENT, child, parent, 5, 5, 10, 10, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    screen.sync();
    EXPECT_EQ(topLevelWindow(screen.connection(), child), parent);
    EXPECT_EQ(topLevelWindow(screen.connection(), parent), parent);
    // The root has no top-level window, and an id that belongs to no window gives nothing instead
    // of an error.
    EXPECT_EQ(topLevelWindow(screen.connection(), screen.root()), std::nullopt);
    EXPECT_EQ(topLevelWindow(screen.connection(), 0x1fffffff), std::nullopt);
}

}  // namespace
}  // namespace corvandel::testing
