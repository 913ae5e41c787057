/*
 * Checks the settings window from two sides: as the X desktop sees it, through xdotool and xprop,
 * and as Qt sees it, through the view and its widget. Two helpers turn the tools' text into window
 * ids and a rectangle. The window is reached through static calls, not through the harness, and
 * each test hides it at the end, so that the next search by title starts with nothing visible. The
 * window manager works in its own time, so the tests wait or pump before they measure.
 */
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <gtest/gtest.h>
#include <sstream>

#include "ToolbarHarness.h"
#include "app/ui/settings/SettingsView.h"
#include "app/ui/settings/SettingsWindow.h"

using namespace corvandel;
using namespace corvandel::testing;

namespace {

// Gives the ids of the visible windows whose whole title matches. The name goes between ^ and $ as
// a regular expression, so a title with special characters has to come in escaped. No match gives
// an empty list, which the tests use to see that the window is closed.
std::vector<std::string> windowsNamed(const std::string& name)
{
    std::vector<std::string> ids;
    try {
        std::istringstream out(
            toolbarDesktop().run({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}));
        for (std::string id; std::getline(out, id);)
            if (!id.empty())
                ids.push_back(id);
    } catch (const std::exception&) {
        // xdotool fails when nothing matches.
    }
    return ids;
}

// Reads the KEY=value lines that xdotool prints. Other keys are skipped, and a key that is missing
// leaves its 0. Unlike windowsNamed, it catches nothing, so the id must belong to an existing
// window.
QRect geometryOf(const std::string& id)
{
    const std::string text = toolbarDesktop().run({"xdotool", "getwindowgeometry", "--shell", id});
    int x = 0, y = 0, width = 0, height = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals);
        // For "WIDTH=440" the sign is at index 5, so the number is read from index 6 and gives
        // 440.
        const int value = std::atoi(line.c_str() + equals + 1);
        if (key == "X")
            x = value;
        else if (key == "Y")
            y = value;
        else if (key == "WIDTH")
            width = value;
        else if (key == "HEIGHT")
            height = value;
    }
    return {x, y, width, height};
}

}  // namespace

TEST(SettingsWindow, OpensOnceClosingHidesAndReopeningKeepsItsPlace)
{
    ToolbarHarness harness;
    const std::string title = "Corvandel Settings";
    SettingsWindow::show(harness.model());
    // An assertion that stops the test, because front() on an empty list below would be undefined.
    ASSERT_TRUE(ToolbarHarness::waitFor([&] { return windowsNamed(title).size() == 1; }));
    ToolbarHarness::pump(200);
    const std::string id = windowsNamed(title).front();
    QWidget* window = SettingsWindow::view()->window();

    // Centred on its screen, 440 wide, its size fixed to the form's.
    const QRect first = geometryOf(id);
    EXPECT_EQ(first.width(), SettingsView::formWidth);
    EXPECT_EQ(first.height(), SettingsWindow::view()->formHeight());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_NEAR(first.center().x(), screen.center().x(), 30);
    EXPECT_NEAR(first.center().y(), screen.center().y(), 60);
    const std::string hints = toolbarDesktop().run({"xprop", "-id", id, "WM_NORMAL_HINTS"});
    const std::string fixed = std::to_string(first.width()) + " by " + std::to_string(first.height());
    // Equal minimum and maximum sizes are how an X11 window tells the window manager that it
    // cannot be resized.
    EXPECT_NE(hints.find("minimum size: " + fixed), std::string::npos) << hints;
    EXPECT_NE(hints.find("maximum size: " + fixed), std::string::npos) << hints;

    // A second show brings the same window, never a second one.
    SettingsWindow::show(harness.model());
    // There is no event to wait for when nothing should happen, so a wrong second window gets a
    // moment to appear.
    ToolbarHarness::pump(100);
    EXPECT_EQ(windowsNamed(title), std::vector<std::string>{id});

    // The person moves it and closes it through the window manager: it hides.
    toolbarDesktop().run({"xdotool", "windowmove", "--sync", id, "150", "120"});
    ToolbarHarness::pump(200);
    // The place is read back and not assumed to be 150, 120, since a window manager may shift a
    // window by its frame.
    const QRect moved = geometryOf(id);
    toolbarDesktop().run({"xdotool", "windowactivate", "--sync", id});
    toolbarDesktop().run({"xdotool", "key", "--window", id, "alt+F4"});
    ASSERT_TRUE(ToolbarHarness::waitFor([&] { return windowsNamed(title).empty(); }));
    EXPECT_FALSE(SettingsWindow::view()->window()->isVisible());
    // Two negations: this passes when the phase is still ready.
    EXPECT_FALSE(harness.model().phaseKind() != AppModel::PhaseKind::ready) << "the program goes on";

    // Reopened where it was left.
    SettingsWindow::show(harness.model());
    ASSERT_TRUE(ToolbarHarness::waitFor([&] { return windowsNamed(title).size() == 1; }));
    ToolbarHarness::pump(200);
    EXPECT_EQ(windowsNamed(title).size(), 1u);
    EXPECT_EQ(SettingsWindow::view()->window(), window) << "the same window";
    // The id is looked up anew: the same QWidget does not promise the same X window.
    const std::string again = windowsNamed(title).front();
    EXPECT_EQ(geometryOf(again).topLeft(), moved.topLeft());

    // Rows appearing make the window taller.
    // A loaded machine's window manager can take its time over a resize.
    harness.model().setSizeChoice(SizeChoice::custom);
    EXPECT_TRUE(ToolbarHarness::waitFor([&] { return geometryOf(again).height() > moved.height(); }, 15))
        << geometryOf(again).height() << " vs " << moved.height();
    // The extra rows go away again, and the height must return to exactly what it was.
    harness.model().setSizeChoice(SizeChoice::fhd);
    EXPECT_TRUE(ToolbarHarness::waitFor([&] { return geometryOf(again).height() == moved.height(); }, 15))
        << geometryOf(again).height() << " vs " << moved.height();
    SettingsWindow::view()->window()->hide();
}

// Qt gives a key to the focused widget before its parents, so a text field could keep Escape for
// itself. The test makes sure that the window still closes.
TEST(SettingsWindow, EscapeClosesItAlsoWhileTypingInAField)
{
    ToolbarHarness harness;
    const std::string title = "Corvandel Settings";
    SettingsWindow::show(harness.model());
    ASSERT_TRUE(ToolbarHarness::waitFor([&] { return windowsNamed(title).size() == 1; }));
    const std::string id = windowsNamed(title).front();
    QWidget* window = SettingsWindow::view()->window();
    toolbarDesktop().run({"xdotool", "windowactivate", "--sync", id});
    // xdotool only knows the X side; Qt learns of the activation later, from its own events.
    ASSERT_TRUE(ToolbarHarness::waitFor([&] { return window->isActiveWindow(); }));

    // The keyboard in the address field, as when the person has just typed there.
    auto* address = SettingsWindow::view()->findChild<QWidget*>("address");
    // A disabled field would not take the focus from the click below.
    ASSERT_TRUE(address && address->isEnabled());
    // xdotool counts in pixels of the X screen, which agree with Qt's global coordinates at a
    // scale factor of 1.
    const QPoint middle = address->mapToGlobal(address->rect().center());
    toolbarDesktop().run({"xdotool", "mousemove", std::to_string(middle.x()), std::to_string(middle.y())});
    toolbarDesktop().run({"xdotool", "click", "1"});
    ASSERT_TRUE(ToolbarHarness::waitFor([&] { return address->hasFocus(); }));

    // Without --window the key goes to whatever has the focus, as from a real keyboard.
    toolbarDesktop().run({"xdotool", "key", "Escape"});
    EXPECT_TRUE(ToolbarHarness::waitFor([&] { return windowsNamed(title).empty(); }, 10));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(harness.model().phaseKind(), AppModel::PhaseKind::ready) << "the program goes on";

    // And it opens again as before.
    SettingsWindow::show(harness.model());
    EXPECT_TRUE(ToolbarHarness::waitFor([&] { return windowsNamed(title).size() == 1; }));
    window->hide();
}
