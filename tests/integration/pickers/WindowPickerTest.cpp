// The window picker over three windows of "other programs" and one of its own, on two monitors.
#include <gtest/gtest.h>

#include <memory>

#include <QApplication>
#include <QWidget>

#include "ManagedWindow.h"
#include "PickerDesktop.h"
#include "app/pickers/AreaPicker.h"
#include "app/pickers/WindowPicker.h"
#include "platform/x11/Displays.h"
#include "platform/x11/WindowList.h"
#include "platform/x11/XcbSupport.h"

namespace corvandel {
namespace {

using testing::ManagedWindow;
using testing::PickerDesktop;

// Keeps how a pick ended. While calls is 0 the pick is still running; 1 with an empty result means
// it was cancelled; 2 would show that the picker reported twice.
struct Pick {
    int calls = 0;
    std::optional<CaptureWindow> result;
    // The callback captures this object's address, so a Pick must stay in place while its pick is
    // running.
    WindowPicker::Done done()
    {
        return [this](std::optional<CaptureWindow> w) {
            ++calls;
            result = std::move(w);
        };
    }
};

// The windows are laid out so that each pointer position used below has one answer. As requested,
// the back window spans x 100 to 600 and y 100 to 500, the middle one 400 to 900 and 300 to 700,
// the front one 1500 to 2100 and 150 to 550, and the program's own 700 to 1100 and 200 to 500. The
// point 1200, 750 is outside all four.
class WindowPickerTest : public ::testing::Test {
protected:
    PickerDesktop& desktop = PickerDesktop::shared();
    std::unique_ptr<ManagedWindow> back;
    std::unique_ptr<ManagedWindow> middle;
    std::unique_ptr<ManagedWindow> front;
    std::unique_ptr<QWidget> own;

    void SetUp() override
    {
        // Made back to front: the last one is the front-most.
        back = std::make_unique<ManagedWindow>(
            desktop.desktop().display(), PixelRect{100, 100, 500, 400}, 0xd03030, "Editor", "notes.txt");
        middle = std::make_unique<ManagedWindow>(
            desktop.desktop().display(), PixelRect{400, 300, 500, 400}, 0x30a030, "Viewer", "");
        front = std::make_unique<ManagedWindow>(
            desktop.desktop().display(), PixelRect{1500, 150, 600, 400}, 0x3030d0, "Player", "clip.mp4");
        // The program's own window, the front-most of all: never offered.
        own = std::make_unique<QWidget>();
        own->setWindowTitle(QStringLiteral("Corvandel settings"));
        own->setGeometry(700, 200, 400, 300);
        own->show();
        // show() returns before the window is sure to be listed by the X server. A test that ran
        // earlier could find the own window missing from the candidates only because it was not
        // there yet.
        ASSERT_TRUE(desktop.waitFor([&] {
            for (const CaptureWindow& w : listWindows(connectToDisplay().get(), true))
                if (w.id == own->winId())
                    return true;
            return false;
        }));
        desktop.settle();
    }

    void start(WindowPicker& picker, Pick& pick)
    {
        picker.start(pick.done());
        // There is one panel for each of the two monitors. The size is checked first, so the index
        // 1 is not used on a shorter list.
        ASSERT_TRUE(desktop.waitFor([&] { return picker.panels().size() == 2 && picker.panels()[1]->isVisible(); }));
        // Qt calls a panel visible before its pixels are sure to be on the screen, and the
        // screenshots need them there.
        desktop.settle(std::chrono::milliseconds(300));
    }

    // Asks the X server for the window as it is now, since a window manager may have moved or
    // framed it. An unknown id records a failure and returns an empty window, so the calling test
    // goes on.
    CaptureWindow frameOf(std::uint32_t id)
    {
        for (const CaptureWindow& w : listWindows(connectToDisplay().get(), true))
            if (w.id == id)
                return w;
        ADD_FAILURE() << "no window " << id;
        return {};
    }

    // current() is an index into candidates(), so it is turned into a window id that the tests can
    // compare. With nothing highlighted the result is empty and equals no id.
    std::optional<std::uint32_t> highlighted(const WindowPicker& picker)
    {
        if (!picker.current())
            return std::nullopt;
        return picker.candidates()[*picker.current()].window.id;
    }
};

// Accepts a range, as blending may shift the exact colour. The test windows' own colours fail: the
// back one has a green of 48, the middle one a red of 48 and the front one a red of 48.
bool isOrange(QRgb pixel)
{
    return qRed(pixel) > 200 && qGreen(pixel) > 80 && qGreen(pixel) < 130 && qBlue(pixel) < 90;
}

TEST_F(WindowPickerTest, OffersOtherProgramsWindowsFrontMostFirstAndHighlightsTheOneUnderThePointer)
{
    desktop.drive({"xdotool", "mousemove", "1200", "750"});
    WindowPicker picker;
    Pick pick;
    start(picker, pick);

    std::vector<std::uint32_t> offered;
    for (const WindowCandidate& candidate : picker.candidates())
        offered.push_back(candidate.window.id);
    // The reverse of the order in which SetUp made them. The own window was shown last and still
    // must not appear.
    EXPECT_EQ(offered, (std::vector<std::uint32_t>{front->id(), middle->id(), back->id()}));
    EXPECT_EQ(picker.candidates()[0].name, "Player \u2014 clip.mp4");
    // This window has an empty title, so the name is the program's alone, without a dash.
    EXPECT_EQ(picker.candidates()[1].name, "Viewer");
    EXPECT_FALSE(picker.current()) << "nothing under the pointer at the start";

    // Where the back and the middle window overlap, the middle one is in front.
    desktop.drive({"xdotool", "mousemove", "500", "380"});
    EXPECT_EQ(highlighted(picker), middle->id());
    const QImage shot = desktop.screenshot();
    desktop.keep(shot, "window-highlighted");
    const PixelRect m = frameOf(middle->id()).frame;
    EXPECT_TRUE(isOrange(shot.pixel(m.x + 1, m.y + m.height / 2))) << "the outline just inside the window's edge";
    // The window's colour has a green of 160. Dimmed to 68 % it would be about 109, so a value
    // above 150 means that no overlay colour lies on it.
    const QRgb inside = shot.pixel(m.x + 40, m.y + 60);
    EXPECT_GT(qGreen(inside), 150) << "the hole leaves the window clear";
    const QRgb outside = shot.pixel(m.x + m.width / 2, m.y + m.height + 40);
    EXPECT_LT(qGray(outside), 100) << "everything else is dimmed";
    // The bare window has a grey level of 104 here, so a value below 60 needs something dark drawn
    // over it.
    EXPECT_LT(qGray(shot.pixel(m.x + m.width / 2, m.y + m.height / 2)), 60) << "the label in the window's middle";

    desktop.drive({"xdotool", "mousemove", "300", "200"});
    EXPECT_EQ(highlighted(picker), back->id());
    desktop.drive({"xdotool", "mousemove", "1200", "750"});
    EXPECT_FALSE(picker.current()) << "away from every window: no hole";
    // This point is inside the own window and 100 pixels right of the middle one's edge, so no
    // offered window lies beneath it that could be highlighted instead.
    desktop.drive({"xdotool", "mousemove", "1000", "250"});
    EXPECT_FALSE(picker.current()) << "the program's own window is not offered";

    desktop.drive({"xdotool", "key", "Escape"});
    ASSERT_TRUE(desktop.waitFor([&] { return pick.calls == 1; }));
    EXPECT_FALSE(pick.result);
    EXPECT_TRUE(picker.panels().empty());
}

TEST_F(WindowPickerTest, TabCyclesFrontMostFirstAndReturnPicks)
{
    // Another program has the keyboard focus: the pick takes the keyboard for itself.
    desktop.drive({"xdotool", "windowfocus", "--sync", std::to_string(back->id())});
    // With the pointer over a window, that window would be highlighted and the first Return below
    // would pick it.
    desktop.drive({"xdotool", "mousemove", "1200", "750"});
    WindowPicker picker;
    Pick pick;
    start(picker, pick);
    desktop.drive({"xdotool", "key", "Return"});
    EXPECT_EQ(pick.calls, 0) << "Return with nothing highlighted keeps the overlays up";
    EXPECT_EQ(picker.panels().size(), 2u);

    // Three windows and four Tabs: the fourth shows that the cycle wraps round to the front-most.
    const std::uint32_t order[] = {front->id(), middle->id(), back->id(), front->id()};
    for (std::uint32_t expected : order) {
        desktop.drive({"xdotool", "key", "Tab"});
        EXPECT_EQ(highlighted(picker), expected);
    }
    desktop.keep(desktop.screenshot(), "window-tab");
    // The highlight is on the front window after the loop, so this fifth Tab moves it to the
    // middle one, which Return then picks.
    desktop.drive({"xdotool", "key", "Tab", "key", "Return"});
    ASSERT_TRUE(desktop.waitFor([&] { return pick.calls == 1; }));
    ASSERT_TRUE(pick.result);
    EXPECT_EQ(pick.result->id, middle->id());
    EXPECT_EQ(pick.result->frame, frameOf(middle->id()).frame);
    // The keyboard goes back to where it was.
    desktop.settle();
    EXPECT_EQ(std::stoul(desktop.drive({"xdotool", "getwindowfocus"})), back->id());
}

TEST_F(WindowPickerTest, TheKeyboardIsTakenOnceAnotherClientsGrabEnds)
{
    // As when a hot key starts the pick: its grab lasts until the keys are let go.
    desktop.drive({"xdotool", "windowfocus", "--sync", std::to_string(back->id())});
    // The X server tells clients apart by connection, so a grab made on this one shuts out the
    // picker as another program's would.
    XcbConnection other = connectToDisplay();
    // Waiting for the reply makes sure that the grab is in force before the picker starts.
    auto grab = xcbReply(xcb_grab_keyboard_reply(other.get(),
        xcb_grab_keyboard(other.get(), 0, defaultScreen(other.get())->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
            XCB_GRAB_MODE_ASYNC),
        nullptr));
    ASSERT_TRUE(grab && grab->status == XCB_GRAB_STATUS_SUCCESS);
    WindowPicker picker;
    Pick pick;
    start(picker, pick);
    xcb_ungrab_keyboard(other.get(), XCB_CURRENT_TIME);
    // xcb only queues the request, and an ungrab has no reply to wait for, so without the flush
    // the grab could last on.
    xcb_flush(other.get());
    // Time for the picker to take the keyboard; an Escape sent too early could go to the window
    // that has the focus.
    desktop.settle(std::chrono::milliseconds(200));
    desktop.drive({"xdotool", "key", "Escape"});
    EXPECT_TRUE(desktop.waitFor([&] { return pick.calls == 1; }));
}

TEST_F(WindowPickerTest, AClickPicksTheWindowUnderThePointerAndNothingElsewhere)
{
    WindowPicker picker;
    Pick pick;
    start(picker, pick);
    // Gives the click below a highlight to clear, wherever the pointer was left before.
    desktop.drive({"xdotool", "key", "Tab"});
    // A click where no window lies clears the Tab highlight and picks nothing.
    desktop.drive({"xdotool", "mousemove", "1200", "750", "click", "1"});
    EXPECT_EQ(pick.calls, 0);
    EXPECT_FALSE(picker.current());

    // The middle and the right button pick nothing, also over a window.
    desktop.drive({"xdotool", "mousemove", "1800", "400"});
    EXPECT_EQ(highlighted(picker), front->id());
    for (const char* button : {"2", "3"}) {
        desktop.drive({"xdotool", "click", button});
        EXPECT_EQ(pick.calls, 0) << "button " << button;
        EXPECT_EQ(picker.panels().size(), 2u) << "button " << button;
    }

    // The pointer has not moved since the other buttons were tried, so the button alone makes the
    // difference.
    desktop.drive({"xdotool", "click", "1"});
    ASSERT_TRUE(desktop.waitFor([&] { return pick.calls == 1; }));
    ASSERT_TRUE(pick.result);
    EXPECT_EQ(pick.result->id, front->id());
    EXPECT_EQ(pick.result->title, "clip.mp4");
}

TEST_F(WindowPickerTest, AnAreaPickStartedMeanwhileEndsTheWindowPickFirst)
{
    WindowPicker windows;
    Pick windowPick;
    start(windows, windowPick);
    AreaPicker areas;
    bool areaDone = false;
    areas.start(listDisplays(), std::nullopt, [&](auto) { areaDone = true; });
    // Checked without waiting: the window pick must have reported its end by the time start()
    // returns.
    EXPECT_EQ(windowPick.calls, 1);
    EXPECT_FALSE(windowPick.result);
    EXPECT_TRUE(windows.panels().empty());
    desktop.settle();
    // One for each monitor, all of the area pick; more would mean that the window pick had left
    // its own behind.
    EXPECT_EQ(desktop.visibleOverlays(), 2);
    desktop.drive({"xdotool", "key", "Escape"});
    EXPECT_TRUE(desktop.waitFor([&] { return areaDone; }));
}

}  // namespace
}  // namespace corvandel
