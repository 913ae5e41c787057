// The program's real toolbar during a pick: it stays above the overlays, as bright as before, and
// takes its own clicks.
#include <gtest/gtest.h>

#include <functional>

#include "ManagedWindow.h"
#include "PickerDesktop.h"
#include "RealToolbar.h"
#include "app/pickers/AreaPicker.h"
#include "app/pickers/WindowPicker.h"
#include "platform/x11/Displays.h"

namespace corvandel {
namespace {

using testing::PickerDesktop;
using testing::RealToolbar;

#ifdef CORVANDEL_PLAIN_DESKTOP
constexpr const char* shotPrefix = "plain-toolbar-during-";
#else
constexpr const char* shotPrefix = "toolbar-during-";
#endif

struct PickKind {
    const char* name;
    // Starts a pick; `ended` is set when it ends. The returned function lists its overlays.
    std::function<std::function<std::vector<OverlayPanel*>()>(bool& ended)> start;
};

TEST(ToolbarAboveOverlays, TheToolbarIsNotDimmedAndTakesItsClicksDuringEitherPick)
{
    PickerDesktop& desktop = PickerDesktop::shared();
    // A light window of another program behind the toolbar, so dimming shows wherever it falls.
    testing::ManagedWindow behind(desktop.desktop().display(), {0, 0, 1280, 800}, 0xc8c8c8, "Editor", "page");
    AreaPicker areas;
    WindowPicker windows;
    const PickKind kinds[] = {
        {"area",
            [&](bool& ended) {
                areas.start(listDisplays(), std::nullopt, [&ended](auto) { ended = true; });
                return std::function([&] { return areas.panels(); });
            }},
        {"window",
            [&](bool& ended) {
                windows.start([&ended](auto) { ended = true; });
                return std::function([&] { return windows.panels(); });
            }},
    };
    for (const PickKind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        RealToolbar toolbar(desktop);
        const QRect bar = toolbar.itemRect("bar");
        ASSERT_FALSE(bar.isEmpty());
        const QRect close = toolbar.itemRect("close");
        ASSERT_FALSE(close.isEmpty());
        // Inside the glass, away from its rounded corners.
        const QRect glass = bar.adjusted(20, 8, -20, -8);
        const QImage before = desktop.screenshot();
        const testing::Brightness clear = testing::brightnessOf(before, glass);

        // Away from every window: the window picker cuts no hole.
        desktop.drive({"xdotool", "mousemove", "2400", "700"});
        bool ended = false;
        const auto panels = kind.start(ended);
        ASSERT_TRUE(desktop.waitFor([&] {
            const auto shown = panels();
            return shown.size() == 2 && shown[0]->isVisible() && shown[1]->isVisible();
        }));
        desktop.settle(std::chrono::milliseconds(300));
        const QImage during = desktop.screenshot();
        desktop.keep(during, std::string(shotPrefix) + kind.name + "-pick");
        EXPECT_LT(qGray(during.pixel(200, 200)), qGray(before.pixel(200, 200)) * 0.8) << "the overlay is up";
        const testing::Brightness shown = testing::brightnessOf(during, glass);
        // Under an overlay everything would be 58 % or 68 % as bright; the glass lets a little of
        // the dimmed screen through where a compositor blends it.
        EXPECT_GT(shown.mean, clear.mean * 0.8) << shown.mean << " against " << clear.mean;
        EXPECT_GE(shown.brightest, clear.brightest - 8);

        desktop.drive({"xdotool", "mousemove", std::to_string(close.center().x()), std::to_string(close.center().y()),
            "click", "1"});
        EXPECT_TRUE(desktop.waitFor([&] { return toolbar.terminations() == 1; })) << "the click reaches the toolbar";
        EXPECT_FALSE(ended) << "and not the overlay";
        const QImage after = desktop.screenshot();
        EXPECT_GT(testing::brightnessOf(after, glass).mean, clear.mean * 0.8) << "still above after the click";

        desktop.drive({"xdotool", "key", "Escape"});
        EXPECT_TRUE(desktop.waitFor([&] { return ended; }));
    }
}

}  // namespace
}  // namespace corvandel
