// The countdown's ring and digit under the software scene graph (the snapshot's, and a desktop's
// without working OpenGL), and the tabular figures read from the font.

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QRawFont>
#include <cmath>
#include <functional>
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

// A GSUB table built by hand: big-endian numbers, offsets filled in once their target is known.
class Gsub {
public:
    qsizetype here() const { return bytes.size(); }
    qsizetype u16(quint32 value)
    {
        bytes.append(char(value >> 8));
        bytes.append(char(value));
        return here() - 2;
    }
    void u32(quint32 value)
    {
        u16(value >> 16);
        u16(value & 0xffff);
    }
    void tag(const char* name) { bytes.append(name, 4); }
    void at(qsizetype slot, quint32 value)
    {
        bytes[slot] = char(value >> 8);
        bytes[slot + 1] = char(value);
    }

    // Header, then the feature list (each feature naming one lookup), then the lookup list with
    // one subtable each, written by `subtable(this, lookupType)`.
    static Gsub make(const std::vector<std::pair<const char*, int>>& features, const std::vector<int>& lookupTypes,
        const std::function<void(Gsub&, size_t lookup)>& subtable)
    {
        Gsub g;
        g.u16(1);
        g.u16(0);
        g.u16(0);
        const qsizetype featureSlot = g.u16(0);
        const qsizetype lookupSlot = g.u16(0);
        const qsizetype featureList = g.here();
        g.at(featureSlot, quint32(featureList));
        g.u16(quint32(features.size()));
        std::vector<qsizetype> pending;
        for (const auto& feature : features) {
            g.tag(feature.first);
            pending.push_back(g.u16(0));
        }
        for (size_t i = 0; i < features.size(); ++i) {
            g.at(pending[i], quint32(g.here() - featureList));
            g.u16(0);
            g.u16(1);
            g.u16(quint32(features[i].second));
        }
        const qsizetype lookupList = g.here();
        g.at(lookupSlot, quint32(lookupList));
        g.u16(quint32(lookupTypes.size()));
        pending.clear();
        for (size_t i = 0; i < lookupTypes.size(); ++i)
            pending.push_back(g.u16(0));
        for (size_t i = 0; i < lookupTypes.size(); ++i) {
            const qsizetype lookup = g.here();
            g.at(pending[i], quint32(lookup - lookupList));
            g.u16(quint32(lookupTypes[i]));
            g.u16(0);
            g.u16(1);
            const qsizetype subtableSlot = g.u16(0);
            g.at(subtableSlot, quint32(g.here() - lookup));
            subtable(g, i);
        }
        return g;
    }

    // A single substitution by a fixed delta over a list of glyphs.
    void deltaSubstitution(quint32 delta, const std::vector<quint32>& glyphs)
    {
        const qsizetype start = here();
        u16(1);
        const qsizetype coverage = u16(0);
        u16(delta);
        at(coverage, quint32(here() - start));
        u16(1);
        u16(quint32(glyphs.size()));
        for (quint32 glyph : glyphs)
            u16(glyph);
    }

    // A single substitution by a list over a range of glyphs.
    void listSubstitution(quint32 first, const std::vector<quint32>& substitutes)
    {
        const qsizetype start = here();
        u16(2);
        const qsizetype coverage = u16(0);
        u16(quint32(substitutes.size()));
        for (quint32 glyph : substitutes)
            u16(glyph);
        at(coverage, quint32(here() - start));
        u16(2);
        u16(1);
        u16(first);
        u16(first + quint32(substitutes.size()) - 1);
        u16(0);
    }

    QByteArray bytes;
};

QFont countdownFont()
{
    Theme::loadFonts();
    QFont font(QStringLiteral("Inter"));
    font.setPixelSize(20);
    font.setWeight(QFont::Bold);
    return font;
}

}  // namespace

TEST(TabularFigures, ReadsTheTnumSubstitutionsOfAGsubTable)
{
    using Map = QHash<quint32, quint32>;
    // A ligature lookup beside "tnum", whose glyphs must stay alone, and a negative delta.
    const Gsub plain = Gsub::make({{"liga", 0}, {"tnum", 1}}, {1, 1}, [](Gsub& g, size_t lookup) {
        if (lookup == 0)
            g.deltaSubstitution(100, {5});
        else
            g.deltaSubstitution(0xfff6, {20, 21});
    });
    // The substitution behind an extension lookup (type 7), by a list over a range.
    const Gsub extended = Gsub::make({{"tnum", 0}}, {7}, [](Gsub& g, size_t) {
        const qsizetype start = g.here();
        g.u16(1);
        g.u16(1);
        g.u32(8);
        ASSERT_EQ(g.here() - start, 8);
        g.listSubstitution(30, {40, 41, 42});
    });
    const Gsub otherFeature = Gsub::make({{"onum", 0}}, {1}, [](Gsub& g, size_t) { g.deltaSubstitution(7, {9}); });

    const struct {
        const char* name;
        QByteArray table;
        Map expected;
    } cases[] = {
        {"delta, next to another feature", plain.bytes, Map{{20, 10}, {21, 11}}},
        {"list behind an extension", extended.bytes, Map{{30, 40}, {31, 41}, {32, 42}}},
        {"no tnum feature", otherFeature.bytes, Map{}},
        {"empty table", QByteArray(), Map{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tabularFigureGlyphs(c.table), c.expected) << c.name;

    // A table cut short anywhere gives nothing that is not in the whole table.
    for (const auto& c : cases)
        for (qsizetype length = 0; length < c.table.size(); ++length) {
            const Map part = tabularFigureGlyphs(c.table.left(length));
            for (auto it = part.begin(); it != part.end(); ++it)
                EXPECT_EQ(c.expected.value(it.key(), 0xffffffff), it.value()) << c.name << " cut at " << length;
        }
}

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
