// The area picker on two 1280 × 800 monitors side by side, driven by xdotool.
#include <gtest/gtest.h>

#include <optional>

#include <QApplication>

#include "PickerDesktop.h"
#include "app/pickers/AreaPicker.h"
#include "app/pickers/AreaPickerView.h"
#include "platform/x11/Displays.h"

namespace corvandel {

// Checks drawing, resizing, moving, confirming and cancelling a screen area by sending real mouse
// and key input to a picker and reading back its state, its callback and screenshots. A test hands
// a Pick's callback to start(), which waits until the overlays are visible; input then goes
// through the shared desktop, whose drive() keeps Qt's event loop running while xdotool works.
// Mouse positions and picker.rect() count across both monitors, but a handed-over result counts
// from its own monitor's corner, so the tests convert by 1280.
void PrintTo(const PointRect& r, std::ostream* out)
{
    *out << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}

namespace {

using testing::dragArguments;
using testing::PickerDesktop;
using Result = std::optional<std::pair<Display, PointRect>>;

constexpr int second = 1280;  // the second monitor's left edge

// Records how often a pick ended and with what, so a test can tell a cancelled pick (one call,
// empty result) from one still running (no call).
struct Pick {
    int calls = 0;
    Result result;
    // The callback points at this Pick, so the Pick must stay where it is until the picker has
    // called it.
    AreaPicker::Done done()
    {
        return [this](Result r) {
            ++calls;
            result = std::move(r);
        };
    }
};

int grey(const QImage& image, int x, int y)
{
    return qGray(image.pixel(x, y));
}

class AreaPickerTest : public ::testing::Test {
protected:
    // Declared before `displays` because members initialise in that order: making the desktop sets
    // DISPLAY, which listDisplays() needs to find the test's monitors.
    PickerDesktop& desktop = PickerDesktop::shared();
    std::vector<Display> displays = listDisplays();

    void SetUp() override { ASSERT_EQ(displays.size(), 2u); }

    void start(AreaPicker& picker, Pick& pick, std::optional<PointRect> previous = std::nullopt)
    {
        picker.start(displays, previous, pick.done());
        ASSERT_TRUE(desktop.waitFor([&] {
            for (OverlayPanel* panel : picker.panels())
                if (!panel->isVisible())
                    return false;
            // An empty list passes the loop above, so it has to be ruled out here or the wait
            // could end before a panel exists.
            return !picker.panels().empty();
        }));
        desktop.settle(std::chrono::milliseconds(300));
    }

    // Clicks the control strip's item on the monitor that shows the selection.
    void clickControl(AreaPicker& picker, const QString& title)
    {
        for (OverlayPanel* panel : picker.panels()) {
            auto* controls = panel->findChild<AreaControls*>();
            if (!controls || !controls->isVisible())
                continue;
            const QPoint centre = controls->mapToGlobal(controls->frameOf(title).center().toPoint());
            desktop.drive(
                {"xdotool", "mousemove", std::to_string(centre.x()), std::to_string(centre.y()), "click", "1"});
            return;
        }
        FAIL() << "no control strip shows " << title.toStdString();
    }

    std::optional<PointRect> localSelection(const AreaPicker& picker, int left)
    {
        if (!picker.rect())
            return std::nullopt;
        // Takes the monitor's left edge off: a selection at x = 1380 becomes x = 100 on the second
        // monitor.
        return translated(*picker.rect(), -left, 0);
    }
};

TEST_F(AreaPickerTest, HintOnEveryMonitorThenADrawnAreaOnTheSecondMonitor)
{
    const QImage before = desktop.screenshot();
    AreaPicker picker;
    Pick pick;
    start(picker, pick);
    ASSERT_EQ(picker.panels().size(), 2u);
    const QImage shot = desktop.screenshot();
    desktop.keep(shot, "area-hint");
    // Both monitors dimmed to 58 %, each with its dark hint label in its middle.
    for (int x : {100, second + 100})
        EXPECT_NEAR(grey(shot, x, 100), grey(before, x, 100) * 0.58, 4);
    for (int x : {640, second + 640})
        EXPECT_LT(grey(shot, x, 400), 40);

    desktop.drive(dragArguments(second + 100, 100, second + 500, 400));
    const QImage drawn = desktop.screenshot();
    desktop.keep(drawn, "area-drawn");
    EXPECT_NEAR(grey(drawn, second + 300, 250), grey(before, second + 300, 250), 3) << "the selection stays clear";
    EXPECT_EQ(grey(drawn, second + 100, 100), 255) << "a white handle on the corner";
    EXPECT_NEAR(grey(drawn, 640, 400), grey(before, 640, 400) * 0.58, 4) << "no hint once a selection exists";

    desktop.drive({"xdotool", "key", "Return"});
    ASSERT_TRUE(desktop.waitFor([&] { return pick.calls == 1; }));
    ASSERT_TRUE(pick.result);
    EXPECT_EQ(pick.result->first.name, "corvandel-1");
    // Relative to the second monitor: the drag began at x = 1380 on the desktop and is handed over
    // as 100.
    EXPECT_EQ(pick.result->second, (PointRect{100, 100, 400, 300}));
    EXPECT_TRUE(picker.panels().empty());
    desktop.settle();
    EXPECT_NEAR(grey(desktop.screenshot(), 100, 100), grey(before, 100, 100), 3) << "the overlays are gone";
}

TEST_F(AreaPickerTest, DrawsResizesMovesAndLocksOnTheSecondMonitor)
{
    AreaPicker picker;
    Pick pick;
    start(picker, pick);
    struct Step {
        const char* name;
        std::function<void()> action;
        PointRect expected;  // the second monitor's own points
    };
    // Returns an action to run later, so the four numbers are captured by value; references to
    // these parameters would be dead by then.
    auto drag = [&](int fx, int fy, int tx, int ty) {
        return [=, this] { desktop.drive(dragArguments(second + fx, fy, second + tx, ty)); };
    };
    auto control = [&](const char* title) { return [=, this, &picker] { clickControl(picker, title); }; };
    // The steps build on one another, starting from the rectangle the one before left, so they
    // cannot be reordered. Moving by 979 would put the left edge at 1179, but 1280 − 450 stops it
    // at 830. Drawing 200 wide at 16:9 gives 112.5 high, expected as 113. The corner dragged to
    // (350, 250) is 50 by 50 from the fixed (400, 200); 50 high asks for 88.9 wide, so the left
    // edge lands at 311. A 9:16 area 100 wide wants 177.8 of height, but 100 remain above the
    // bottom edge at 800.
    const Step steps[] = {
        {"draw backwards", drag(500, 400, 100, 100), {100, 100, 400, 300}},
        {"bottom-right corner outwards", drag(500, 400, 600, 450), {100, 100, 500, 350}},
        {"top-left corner inwards", drag(100, 100, 150, 120), {150, 120, 450, 330}},
        {"move", drag(300, 300, 350, 360), {200, 180, 450, 330}},
        {"move into the right edge", drag(300, 300, 1279, 300), {830, 180, 450, 330}},
        {"move into the top edge", drag(1000, 300, 1000, 0), {830, 0, 450, 330}},
        {"16:9 keeps the top-left corner", control("16:9"), {830, 0, 587, 330}},
        {"draw with 16:9", drag(400, 200, 600, 300), {400, 200, 200, 113}},
        {"corner across the fixed one, still 16:9", drag(600, 313, 350, 250), {311, 200, 89, 50}},
        {"9:16 keeps the top-left corner", control("9:16"), {311, 200, 89, 159}},
        {"draw 9:16 off the bottom, clipped", drag(400, 700, 500, 760), {400, 700, 100, 100}},
        {"free", control("Free"), {400, 700, 100, 100}},
        {"draw 1:1 off the right edge, clipped",
            [&] {
                clickControl(picker, "1:1");
                // The pointer goes 79 across and 200 down, so the square takes the longer side,
                // 200; from x = 1200 the monitor has 80 left, which makes it 80 × 200.
                desktop.drive(dragArguments(second + 1200, 100, second + 1279, 300));
            },
            {1200, 100, 80, 200}},
    };
    for (const Step& step : steps) {
        step.action();
        EXPECT_EQ(picker.screenName(), "corvandel-1") << step.name;
        EXPECT_EQ(localSelection(picker, second), step.expected) << step.name;
    }
    desktop.keep(desktop.screenshot(), "area-clipped-at-the-edge");
    desktop.drive({"xdotool", "key", "Return"});
    ASSERT_TRUE(desktop.waitFor([&] { return pick.calls == 1; }));
    ASSERT_TRUE(pick.result);
    EXPECT_EQ(pick.result->second, (PointRect{1200, 100, 80, 200}));
    picker.setAspect(Aspect::free);
}

TEST_F(AreaPickerTest, EscAndCancelGiveNothingAndTheNextPickStartsFromTheLastSelection)
{
    AreaPicker picker;
    Pick first;
    start(picker, first);
    desktop.drive(dragArguments(second + 200, 300, second + 600, 500));
    desktop.drive({"xdotool", "key", "Escape"});
    ASSERT_TRUE(desktop.waitFor([&] { return first.calls == 1; }));
    EXPECT_FALSE(first.result);
    ASSERT_TRUE(picker.rect());
    // Escape ends the pick without a result but leaves the selection readable, in desktop
    // coordinates; it is offered again below.
    const PointRect last = *picker.rect();
    EXPECT_EQ(last, (PointRect{second + 200, 300, 400, 200}));

    // Offered again: shown on the second monitor with its handles, size tag and strip.
    Pick next;
    start(picker, next, last);
    const QImage shot = desktop.screenshot();
    desktop.keep(shot, "area-restored");
    EXPECT_EQ(picker.screenName(), "corvandel-1");
    EXPECT_EQ(grey(shot, second + 200, 300), 255);
    auto* strip = picker.panels()[1]->findChild<AreaControls*>();
    ASSERT_TRUE(strip);
    EXPECT_TRUE(strip->isVisible());
    EXPECT_EQ(strip->geometry().top(), 510) << "10 pt below the selection";
    EXPECT_FALSE(picker.panels()[0]->findChild<AreaControls*>()->isVisible());
    clickControl(picker, "Cancel");
    ASSERT_TRUE(desktop.waitFor([&] { return next.calls == 1; }));
    EXPECT_FALSE(next.result);
    EXPECT_EQ(picker.rect(), last);
}

TEST_F(AreaPickerTest, ReturnNeedsThirtyTwoPointsOnTheSelectionsOwnMonitor)
{
    AreaPicker picker;
    Pick pick;
    start(picker, pick);
    desktop.drive(dragArguments(second + 100, 100, second + 131, 300));
    desktop.drive({"xdotool", "key", "Return"});
    // drive() has already let the program handle the key, so a call would have been counted by
    // now.
    EXPECT_EQ(pick.calls, 0) << "31 pt wide: Return does nothing";
    EXPECT_EQ(picker.panels().size(), 2u);

    // A click without a drag on the first monitor moves the selection there, off its rectangle:
    // Return must not hand over an empty area.
    desktop.drive(dragArguments(second + 100, 100, second + 500, 400));
    desktop.drive({"xdotool", "mousemove", "300", "300", "click", "1"});
    desktop.drive({"xdotool", "key", "KP_Enter"});
    EXPECT_EQ(pick.calls, 0);
    EXPECT_EQ(picker.screenName(), "corvandel-0");

    // y = 799 is the lowest pixel row the pointer can reach, hence 199 and not 200 points of
    // height.
    desktop.drive(dragArguments(100, 600, 400, 799));
    desktop.drive({"xdotool", "key", "KP_Enter"});
    ASSERT_TRUE(desktop.waitFor([&] { return pick.calls == 1; }));
    ASSERT_TRUE(pick.result);
    EXPECT_EQ(pick.result->first.name, "corvandel-0");
    EXPECT_EQ(pick.result->second, (PointRect{100, 600, 300, 199}));
}

TEST_F(AreaPickerTest, ASecondStartEndsTheFirstPickWithNothingAndKeepsOneSetOfOverlays)
{
    AreaPicker picker;
    Pick first;
    // Hides the monitor offset of the same name for the rest of this test, which uses no
    // positions.
    Pick second;
    start(picker, first);
    start(picker, second);
    EXPECT_EQ(first.calls, 1);
    EXPECT_FALSE(first.result);
    desktop.settle();
    // One overlay per monitor: four would mean the first pick's set was still up.
    EXPECT_EQ(desktop.visibleOverlays(), 2);
    desktop.drive({"xdotool", "key", "Escape"});
    ASSERT_TRUE(desktop.waitFor([&] { return second.calls == 1; }));
    EXPECT_EQ(first.calls, 1);
}

}  // namespace
}  // namespace corvandel
