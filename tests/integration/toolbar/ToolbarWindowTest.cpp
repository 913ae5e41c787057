// The panel as a window: above others, on every desktop, never focused, dragged and remembered,
// grown upwards about its anchor.

#include <QQuickWindow>
#include <QScreen>
#include <gtest/gtest.h>

#include "ToolbarHarness.h"

using namespace corvandel;
using namespace corvandel::testing;

namespace {

// A plain window of another program (xmessage), in front and focused.
class OtherWindow {
public:
    // An X geometry string is built here: QRect(100, 100, 200, 150) becomes "200x150+100+100",
    // size first and then position.
    explicit OtherWindow(const QRect& geometry)
        : process_({"xmessage", "-geometry",
                       std::to_string(geometry.width()) + "x" + std::to_string(geometry.height()) + "+" +
                           std::to_string(geometry.x()) + "+" + std::to_string(geometry.y()),
                       "another program"},
              toolbarDesktop().environment())
    {
        // The process starts before its window is mapped, so the search is repeated until it
        // prints an id.
        ToolbarHarness::waitFor([&] {
            const auto found = runProcess(
                {"xdotool", "search", "--onlyvisible", "--class", "xmessage"}, toolbarDesktop().environment());
            // Only the first line is kept. Without a newline find() gives npos and substr() takes
            // the whole text, so empty output leaves the id empty and the wait goes on.
            id_ = found.standardOutput.substr(0, found.standardOutput.find('\n'));
            return !id_.empty();
        });
        // With --sync the command returns only once the window is active, so tests start with the
        // focus really elsewhere.
        toolbarDesktop().run({"xdotool", "windowactivate", "--sync", id_});
        ToolbarHarness::pump(100);
    }
    const std::string& id() const { return id_; }

private:
    BackgroundProcess process_;
    // Decimal text as xdotool prints it: handed unchanged to other X tools, and through std::stoul
    // when compared as a number.
    std::string id_;
};

std::vector<unsigned long> stackingOrder()
{
    // "_NET_CLIENT_LIST_STACKING(WINDOW): window id # 0x400007, 0x600003" bottom to top.
    const std::string text = toolbarDesktop().run({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
    std::vector<unsigned long> ids;
    // Each search resumes past the "0x" just found. Base 16 accepts that prefix and stops at the
    // comma, so the line above gives {0x400007, 0x600003}.
    for (auto at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2))
        ids.push_back(std::stoul(text.substr(at), nullptr, 16));
    return ids;
}

// A larger result means higher on the screen's stack; -1 means not listed, which compares as below
// every listed window.
long indexOf(const std::vector<unsigned long>& ids, unsigned long id)
{
    const auto at = std::find(ids.begin(), ids.end(), id);
    return at == ids.end() ? -1 : long(at - ids.begin());
}

// X reports IsViewable only while a window and all its ancestors are mapped, so a window hidden
// with its desktop gives false.
bool viewable(const std::string& id)
{
    return toolbarDesktop().run({"xwininfo", "-id", id}).find("IsViewable") != std::string::npos;
}

}  // namespace

TEST(ToolbarWindow, FirstPlacedAtTheBottomMiddleOfItsScreen)
{
    ToolbarHarness harness;
    const QRect frame = harness.panelFrame();
    const QRect usable = harness.toolbar().panel()->screen()->availableGeometry();
    // y + height is used because QRect::bottom() is one less. On a usable area from 0 to 1080 the
    // 90-high frame spans 962 to 1052.
    EXPECT_EQ(frame.y() + frame.height(), usable.y() + usable.height() - 28);
    // Windows sit on whole pixels, so an odd difference in widths leaves the centres half a pixel
    // apart.
    EXPECT_NEAR(frame.x() + frame.width() / 2.0, usable.x() + usable.width() / 2.0, 0.5);
    // Exactly as large as its content: the 62-point bar and the 14-point margins about it.
    EXPECT_EQ(frame.height(), 62 + 28);
    EXPECT_FALSE(harness.storedAnchor()) << "placing is not moving: nothing stored";
}

TEST(ToolbarWindow, StaysAboveAFocusedWindowAndTakesNoFocusWhenClicked)
{
    ToolbarHarness harness;
    const QRect frame = harness.panelFrame();
    // Reaches 40 beyond the panel at each side and 60 above and below, so the two overlap
    // completely and the stacking order decides which is seen.
    OtherWindow other(frame.adjusted(-40, -60, 40, 60));
    const unsigned long panelId = std::stoul(harness.windowId());
    const auto stack = stackingOrder();
    // An unlisted window has index -1, and the comparison below would then pass without showing
    // anything.
    ASSERT_GE(indexOf(stack, std::stoul(other.id())), 0);
    EXPECT_GT(indexOf(stack, panelId), indexOf(stack, std::stoul(other.id()))) << "the toolbar is below";
    EXPECT_NE(toolbarDesktop().run({"xprop", "-id", harness.windowId(), "_NET_WM_STATE"}).find("_NET_WM_STATE_ABOVE"),
        std::string::npos);

    // The toggled sound proves that the click landed on the panel; otherwise a click that hit
    // nothing would also leave the focus alone.
    const bool soundBefore = harness.model().systemAudioOn();
    harness.click("sound");
    EXPECT_NE(harness.model().systemAudioOn(), soundBefore) << "the click reached the toolbar";
    const std::string active = toolbarDesktop().run({"xdotool", "getactivewindow"});
    // Compared as numbers, since the command's output ends in a newline.
    EXPECT_EQ(std::stoul(active), std::stoul(other.id())) << "the click took the focus";
    const auto after = stackingOrder();
    EXPECT_GT(indexOf(after, panelId), indexOf(after, std::stoul(other.id())));
}

TEST(ToolbarWindow, ShowsOnEveryDesktopAndStaysOutOfTaskBars)
{
    ToolbarHarness harness;
    toolbarDesktop().run({"xdotool", "set_num_desktops", "2"});
    ToolbarHarness::pump(100);
    const std::string state = toolbarDesktop().run({"xprop", "-id", harness.windowId(), "_NET_WM_STATE"});
    // openbox keeps "on every desktop" as the desktop number, not as a sticky state.
    EXPECT_NE(toolbarDesktop().run({"xprop", "-id", harness.windowId(), "_NET_WM_DESKTOP"}).find("4294967295"),
        std::string::npos);
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;

    OtherWindow other(QRect(100, 100, 200, 150));
    toolbarDesktop().run({"xdotool", "set_desktop", "1"});
    // The other window vanishing proves that the switch happened; only after that does a visible
    // toolbar mean anything.
    ASSERT_TRUE(ToolbarHarness::waitFor([&] { return !viewable(other.id()); })) << "the desktop did not change";
    EXPECT_TRUE(viewable(harness.windowId())) << "the toolbar left with its desktop";
    toolbarDesktop().run({"xdotool", "set_desktop", "0"});
    ToolbarHarness::waitFor([&] { return viewable(other.id()); });
}

TEST(ToolbarWindow, DraggedByItsBackgroundAndRememberedAcrossARestart)
{
    // The process id keeps test processes running at the same time out of each other's folders.
    const auto folder = std::filesystem::temp_directory_path() / ("corvandel-toolbar-drag-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    // Optional, so that this toolbar can be destroyed in mid-test, before a second one opens the
    // same folder.
    std::optional<ToolbarHarness> harness(std::in_place, folder);
    const QRect before = harness->panelFrame();
    const QPoint grip = harness->globalRect("grip").center();
    ASSERT_FALSE(grip.isNull());
    const QPoint to = grip + QPoint(-300, -250);
    // One command makes the whole drag, with a stop on the way while the button is held. Both
    // positions are counted from the grip, so the total is (-300, -250).
    toolbarDesktop().run({"xdotool", "mousemove", "--sync", std::to_string(grip.x()), std::to_string(grip.y()),
        "mousedown", "1", "mousemove", "--sync", std::to_string(grip.x() - 100), std::to_string(grip.y() - 100),
        "mousemove", "--sync", std::to_string(to.x()), std::to_string(to.y()), "mouseup", "1"});
    harness->settle();
    const QRect moved = harness->panelFrame();
    EXPECT_EQ(moved.topLeft(), before.topLeft() + QPoint(-300, -250));
    EXPECT_EQ(moved.size(), before.size());
    // The anchor is the middle of the bottom edge: a 300 by 90 frame at (810, 712) gives "{960,
    // 802}".
    const std::string expected =
        "{" + std::to_string(moved.x() + moved.width() / 2) + ", " + std::to_string(moved.y() + moved.height()) + "}";
    // Halving an odd width would drop half a pixel, and the expected text could then differ from
    // the stored one.
    ASSERT_EQ(moved.width() % 2, 0) << "the toolbar's width should be even here";
    EXPECT_EQ(harness->storedAnchor(), expected);

    // Hiding and showing keeps the place.
    harness->toolbar().hide();
    ToolbarHarness::pump(100);
    harness->toolbar().show();
    harness->settle();
    EXPECT_EQ(harness->panelFrame(), moved);

    harness->shutDown();
    harness.reset();
    ToolbarHarness restarted(folder);
    EXPECT_EQ(restarted.storedAnchor(), expected);
    EXPECT_EQ(restarted.panelFrame(), moved);
    std::filesystem::remove_all(folder);
}

TEST(ToolbarWindow, GrowsUpwardsAboutItsAnchorWhenSomethingAppearsAboveTheBar)
{
    ToolbarHarness harness;
    const QRect bar = harness.panelFrame();
    harness.model().setMessage(std::string("Could not start: the display went away"));
    harness.settle();
    const QRect grown = harness.panelFrame();
    EXPECT_GT(grown.height(), bar.height());
    // The top must rise by exactly the added height: from y 962 and height 90 to, say, y 922 and
    // height 130, both ending at 1052.
    EXPECT_EQ(grown.y() + grown.height(), bar.y() + bar.height()) << "the bottom edge moved";
    EXPECT_NEAR(grown.x() + grown.width() / 2.0, bar.x() + bar.width() / 2.0, 0.5);
    EXPECT_FALSE(harness.storedAnchor()) << "a refit is not a move";

    // A click on the notice dismisses it, and the panel shrinks back down to the bar.
    harness.click("notice");
    EXPECT_FALSE(harness.model().message());
    harness.settle();
    // Comparing the whole rectangle shows that growing and shrinking again adds no drift.
    EXPECT_EQ(harness.panelFrame(), bar);
}

TEST(ToolbarWindow, AnAnchorOnNoScreenOrUnreadablePlacesAtTheDefaultAndIsKept)
{
    // The first value is well formed but far off the screen; the second has no numbers to read.
    for (const std::string stored : {"{9000, 5000}", "{left, bottom}"}) {
        const auto folder =
            std::filesystem::temp_directory_path() / ("corvandel-toolbar-anchor-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        // Stored before the harness exists, so that the toolbar finds it when it starts.
        SettingsStore(folder / "toolbar.json").set("toolbarAnchor", stored);
        {
            // The enclosing block ends the harness before its folder is removed.
            ToolbarHarness harness(folder);
            const QRect frame = harness.panelFrame();
            const QRect usable = harness.toolbar().panel()->screen()->availableGeometry();
            EXPECT_EQ(frame.y() + frame.height(), usable.y() + usable.height() - 28) << stored;
            EXPECT_TRUE(usable.contains(frame)) << stored;
            EXPECT_EQ(harness.storedAnchor(), stored) << "kept until the person drags";
        }
        std::filesystem::remove_all(folder);
    }
}
