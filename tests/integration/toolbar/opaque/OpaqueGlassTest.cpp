// Without a compositor nothing blends: the glass is drawn opaque and the window is cut to its
// rounded shape, so that no dark frame shows around the bar.

#include <QQuickWindow>
#include <gtest/gtest.h>

#include "ToolbarHarness.h"
#include "app/ui/Theme.h"

using namespace corvandel;
using namespace corvandel::testing;

TEST(OpaqueGlass, SameShapeAndColoursWithoutACompositor)
{
    ASSERT_FALSE(compositorActive());
    toolbarDesktop().run({"xsetroot", "-solid", "#3080c0"});
    toolbarDesktop().run({"xdotool", "mousemove", "5", "5"});
    ToolbarHarness harness;
    harness.pump(500);
    const QRect frame = harness.panelFrame();
    const QRect bar = harness.globalRect("bar");
    const QImage shot = ToolbarHarness::screenshot();
    shot.copy(frame.adjusted(-20, -20, 20, 20))
        .save(QString::fromStdString(std::string(CORVANDEL_BINARY_DIR) + "/toolbar-shots/opaque-ready.png"));

    const QColor root(0x30, 0x80, 0xc0);
    EXPECT_EQ(shot.pixelColor(frame.topLeft() + QPoint(3, 3)), root) << "the margin is cut away";
    EXPECT_EQ(shot.pixelColor(bar.topLeft() + QPoint(2, 2)), root) << "the rounded corner is cut away";
    const QColor glass = Theme(false).glassFill();
    const QColor inside = shot.pixelColor(bar.left() + 24, bar.top() + 5);
    EXPECT_LE(std::abs(inside.red() - glass.red()) + std::abs(inside.blue() - glass.blue()), 4)
        << inside.name().toStdString();
    int rows = 0;
    for (int y = bar.top() - 10; y <= bar.bottom() + 10; ++y)
        if (shot.pixelColor(bar.left() + 24, y) != root)
            ++rows;
    EXPECT_EQ(rows, 62);
}
