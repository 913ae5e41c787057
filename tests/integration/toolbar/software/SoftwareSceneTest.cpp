// The live toolbar drawn by Qt Quick's software renderer, as on a desktop without working
// OpenGL: the countdown's ring shows as it does under OpenGL.

#include <QQuickWindow>
#include <QSGRendererInterface>
#include <filesystem>
#include <gtest/gtest.h>

#include "ToolbarHarness.h"

using namespace corvandel;
using namespace corvandel::testing;

TEST(SoftwareScene, CountdownRingShowsItsTrackAndArc)
{
    toolbarDesktop().run({"xdotool", "mousemove", "5", "5"});
    ToolbarHarness harness;
    ASSERT_EQ(harness.toolbar().panel()->rendererInterface()->graphicsApi(), QSGRendererInterface::Software);

    const auto shots = std::filesystem::path(CORVANDEL_BINARY_DIR) / "toolbar-shots";
    std::filesystem::create_directories(shots);
    for (int count : {3, 2, 1}) {
        harness.model().setPhase(AppModel::Phase::countdown(count));
        harness.settle();
        ToolbarHarness::pump(1200);  // the arc's 0.9 s animation ends
        const QImage shot = ToolbarHarness::screenshot();
        shot.copy(harness.panelFrame().adjusted(-20, -20, 20, 20))
            .save(QString::fromStdString((shots / ("software-countdown-" + std::to_string(count) + ".png")).string()));
        harness.expectCountdownRing(shot, count);
    }
    harness.model().setPhase(AppModel::Phase::ready());
    harness.settle();
}
