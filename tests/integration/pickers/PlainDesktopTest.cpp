// The pickers where no compositor blends translucent windows, on displays of two pixels to the
// point: the overlays show a picture of the screen beneath, dimmed, and every size is in points.
#include <gtest/gtest.h>

#include "ManagedWindow.h"
#include "PickerDesktop.h"
#include "app/pickers/AreaPicker.h"
#include "app/pickers/WindowPicker.h"
#include "platform/x11/Displays.h"

namespace corvandel {

// Runs the area and window pickers on the desktop variant with a scale of 2 and checks that screen
// pixels and reported points differ by that factor. A ManagedWindow of known colour lies beneath,
// so a screenshot pixel shows whether the overlay dims or leaves clear what is under it. The
// shared desktop has to be fetched first, because it sets the display and the scale that the rest
// of a test depends on.
void PrintTo(const PointRect& r, std::ostream* out)
{
    *out << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}

namespace {

using testing::ManagedWindow;
using testing::PickerDesktop;

TEST(PlainDesktop, AreaOverlaysShowTheScreenDimmedAndCountPoints)
{
    PickerDesktop& desktop = PickerDesktop::shared();
    ManagedWindow red(desktop.desktop().display(), {1400, 300, 600, 400}, 0xe02020, "Paint", "red");
    desktop.settle();
    const std::vector<Display> displays = listDisplays();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[1].scale, 2);

    AreaPicker picker;
    std::optional<std::pair<Display, PointRect>> result;
    bool finished = false;
    // Holds references to the locals above and is called while events are handled, so the test
    // waits for `finished` before reading `result`.
    picker.start(displays, std::nullopt, [&](auto r) {
        finished = true;
        result = std::move(r);
    });
    ASSERT_TRUE(desktop.waitFor([&] { return picker.panels().size() == 2 && picker.panels()[1]->isVisible(); }));
    desktop.settle(std::chrono::milliseconds(300));
    const QImage shot = desktop.screenshot();
    desktop.keep(shot, "plain-area-hint");
    // Inside the red window, which spans 1400 to 2000 across and 300 to 700 down. Red 0xe0 is 224,
    // dimmed about 130; green 0x20 is 32, dimmed about 19.
    const QRgb dimmed = shot.pixel(1500, 400);
    EXPECT_NEAR(qRed(dimmed), 0xe0 * 0.58, 6) << "the window beneath shows through, dimmed";
    EXPECT_LT(qGreen(dimmed), 30);

    // 400 × 300 pixels on the second monitor are 200 × 150 points there.
    desktop.drive(testing::dragArguments(1380, 100, 1780, 400));
    const QImage drawn = desktop.screenshot();
    desktop.keep(drawn, "plain-area-drawn");
    EXPECT_EQ(drawn.pixel(1500, 350), qRgb(0xe0, 0x20, 0x20)) << "the selection is clear";
    desktop.drive({"xdotool", "key", "Return"});
    ASSERT_TRUE(desktop.waitFor([&] { return finished; }));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first.name, "corvandel-1");
    // The corner is (1380 − 1280) / 2 = 50 across and 100 / 2 = 50 down.
    EXPECT_EQ(result->second, (PointRect{50, 50, 200, 150}));
}

TEST(PlainDesktop, WindowPickerFramesArePoints)
{
    PickerDesktop& desktop = PickerDesktop::shared();
    ManagedWindow blue(desktop.desktop().display(), {300, 300, 400, 300}, 0x2040e0, "Viewer", "photo");
    desktop.settle();
    WindowPicker picker;
    std::optional<CaptureWindow> chosen;
    picker.start([&](std::optional<CaptureWindow> w) { chosen = std::move(w); });
    ASSERT_TRUE(desktop.waitFor([&] { return picker.panels().size() == 2 && picker.panels()[0]->isVisible(); }));
    // Moves without clicking: hovering is enough to make the window the current candidate.
    desktop.drive({"xdotool", "mousemove", "500", "450"});
    ASSERT_TRUE(picker.current());
    const WindowCandidate& candidate = picker.candidates()[*picker.current()];
    EXPECT_EQ(candidate.window.id, blue.id());
    // The candidate's own frame is in points, its window's in root pixels: 400 pixels would be 200
    // points.
    EXPECT_NEAR(candidate.frame.width, candidate.window.frame.width / 2.0, 0.01);
    const QImage shot = desktop.screenshot();
    desktop.keep(shot, "plain-window");
    const PixelRect f = candidate.window.frame;
    EXPECT_EQ(shot.pixel(f.x + f.width / 2, f.y + f.height - 20), qRgb(0x20, 0x40, 0xe0)) << "the hole is clear";
    desktop.drive({"xdotool", "click", "1"});
    ASSERT_TRUE(desktop.waitFor([&] { return chosen.has_value(); }));
    EXPECT_EQ(chosen->id, blue.id());
}

}  // namespace
}  // namespace corvandel
