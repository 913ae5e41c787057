#include <QQuickWindow>
#include <gtest/gtest.h>

#include "ToolbarHarness.h"

using namespace corvandel;
using namespace corvandel::testing;

namespace {

void keep(const QImage& image, const std::string& name)
{
    const auto folder = std::filesystem::path(CORVANDEL_BINARY_DIR) / "toolbar-shots";
    std::filesystem::create_directories(folder);
    image.save(QString::fromStdString((folder / (name + ".png")).string()));
}

}  // namespace

TEST(ToolbarLook, ReadyBar)
{
    ToolbarHarness harness;
    const QRect frame = harness.panelFrame();
    const QImage shot = ToolbarHarness::screenshot();
    keep(shot.copy(frame.adjusted(-20, -20, 20, 20)), "ready");
    EXPECT_GT(frame.width(), 600);
}
