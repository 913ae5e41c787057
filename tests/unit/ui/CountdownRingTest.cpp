// The countdown's ring and digit under the software scene graph (the snapshot's, and a desktop's
// without working OpenGL), and the digits shaped with the font's tabular figures.

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QRawFont>
#include <cmath>
#include <gtest/gtest.h>

#include "app/AppModel.h"
#include "app/ui/TabularFigures.h"
#include "app/ui/Theme.h"
#include "app/ui/ToolbarScene.h"

using namespace corvandel;

namespace {

int distance(QColor a, QColor b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

QFont countdownFont()
{
    Theme::loadFonts();
    QFont font(QStringLiteral("Inter"));
    font.setPixelSize(20);
    font.setWeight(QFont::Bold);
    return font;
}

}  // namespace

TEST(TabularFigures, InterDigitsTakeOneWidth)
{
    const QFont font = countdownFont();
    const QRawFont raw = QRawFont::fromFont(font);
    ASSERT_TRUE(raw.isValid());
    ASSERT_EQ(raw.familyName(), "Inter") << "the Inter font is missing";

    const double zero = tabularFigureLine(raw, "0").width;
    EXPECT_GT(zero, 5);
    // Inter's own tabular four is 5 of 2816 units narrower than the rest: 0.04 pixels here.
    for (const char* digit : {"1", "2", "3", "4", "5", "6", "7", "8", "9"})
        EXPECT_NEAR(tabularFigureLine(raw, digit).width, zero, 0.05) << digit;
    // Without the feature Inter's one is narrower: the substitution did happen.
    EXPECT_LT(QFontMetricsF(font).horizontalAdvance("1"), zero - 1);
    EXPECT_DOUBLE_EQ(tabularFigureLine(raw, "10").width, 2 * zero);

    // The item the countdown bar shows keeps that width whatever its digit.
    FigureText item;
    item.setFont(font);
    for (const char* digit : {"3", "2", "1"}) {
        item.setText(digit);
        EXPECT_DOUBLE_EQ(item.implicitWidth(), zero) << digit;
        EXPECT_NEAR(item.implicitHeight(), QFontMetricsF(font).height(), 0.5);
    }
}

TEST(CountdownRing, TrackAndArcShowUnderTheSoftwareRenderer)
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    ToolbarScene::prepare(true);
    const auto folder = std::filesystem::temp_directory_path() / ("corvandel-ring-" + std::to_string(getpid()));
    AppModel::Dependencies dependencies = AppModel::snapshotDependencies(folder);
    dependencies.settingsFile = folder / "defaults.json";
    AppModel model(dependencies);
    const QColor background(40, 60, 90);

    // The ring's centre: the 14-point margin, the grip (21), 12 of spacing and half the ring.
    const QPointF centre(14 + 21 + 12 + 20, 14 + 31);
    auto at = [&](const QImage& image, double clockAngle, double radius) {
        const double radians = clockAngle * M_PI / 180;
        return image.pixelColor(QPoint(int(std::floor(centre.x() + radius * std::sin(radians))),
            int(std::floor(centre.y() - radius * std::cos(radians)))));
    };
    const struct {
        int count;
        std::vector<double> arc;    // clock angles (degrees from twelve, clockwise) on the arc
        std::vector<double> track;  // and only on the faint track
    } cases[] = {
        {3, {0, 90, 180, 270, 350}, {}},
        {2, {10, 90, 180, 225}, {260, 300}},
        {1, {10, 90, 110}, {135, 180, 270}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        model.setPhase(AppModel::Phase::countdown(c.count));
        const QImage image = ToolbarScene::renderOffscreen(&model, background);
        ASSERT_FALSE(image.isNull());
        for (double angle : c.arc)
            EXPECT_LE(distance(at(image, angle, 18.5), Palette::record), 8) << "arc at " << angle;
        for (double angle : c.track) {
            const QColor track = at(image, angle, 18.5);
            EXPECT_GT(distance(track, Palette::record), 60) << "track at " << angle;
            EXPECT_GT(track.red(), track.green() + 20) << "track at " << angle << " is faintly red";
        }
        // Nothing of the ring inside it or beyond it.
        for (double angle : {45.0, 135.0, 225.0, 315.0}) {
            EXPECT_LT(at(image, angle, 14).red(), 60) << "inside at " << angle;
            EXPECT_LT(at(image, angle, 23).red(), 60) << "outside at " << angle;
        }
    }
    std::filesystem::remove_all(folder);
}
