/*
 * Renders the toolbar to images without a window and checks sizes and a few colours. One AppModel
 * goes through the ready bar, the countdown and a notice, and each render shows the state it has
 * at that moment, so the order of the steps matters.
 */
#include <QGuiApplication>
#include <QImage>
#include <gtest/gtest.h>

#include "app/AppModel.h"
#include "app/ui/Theme.h"
#include "app/ui/ToolbarScene.h"

using namespace corvandel;

namespace {

// The largest difference in any one channel; alpha is ignored.
int distance(QColor a, QColor b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

bool rowHas(const QImage& image, int y, QColor color)
{
    for (int x = 0; x < image.width(); ++x)
        if (distance(image.pixelColor(x, y), color) <= 6)
            return true;
    return false;
}

}  // namespace

// The same views the panel shows, drawn with no display at all: what a snapshot run needs.
TEST(OffscreenToolbar, RendersEachBarAtItsSize)
{
    ToolbarScene::prepare(true);
    // The process id keeps test runs going on at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("corvandel-offscreen-" + std::to_string(getpid()));
    AppModel::Dependencies dependencies = AppModel::snapshotDependencies(folder);
    dependencies.settingsFile = folder / "defaults.json";
    AppModel model(dependencies);
    const QColor background(40, 60, 90);

    const QImage ready = ToolbarScene::renderOffscreen(&model, background);
    ASSERT_FALSE(ready.isNull());
    EXPECT_EQ(ready.height(), 14 + 62 + 14);
    EXPECT_GT(ready.width(), 600);
    EXPECT_EQ(ready.pixelColor(3, 3), background) << "the margin";
    // Row 45 is the middle of the 90-point image, so it crosses the bar's buttons.
    EXPECT_TRUE(rowHas(ready, 45, Palette::record)) << "the Record button";

    model.setPhase(AppModel::Phase::countdown(3));
    const QImage countdown = ToolbarScene::renderOffscreen(&model, background);
    EXPECT_EQ(countdown.height(), 90);
    EXPECT_LT(countdown.width(), ready.width());

    model.setMessage(std::string("Could not start: no display"));
    // The message was set during the countdown and must survive the change of phase.
    model.setPhase(AppModel::Phase::ready());
    const QImage notice = ToolbarScene::renderOffscreen(&model, background);
    EXPECT_GT(notice.height(), 90 + 8 + 20) << "the notice stacks above the bar";

    const QImage doubled = ToolbarScene::renderOffscreen(&model, background, 2);
    EXPECT_EQ(doubled.size(), notice.size() * 2);
    std::filesystem::remove_all(folder);
}
