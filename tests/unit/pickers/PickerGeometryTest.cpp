// The pickers' geometry, in top-left coordinates: a 1440 × 900 pt screen where the toolkit of the
// original design counted y upwards has each y turned into 900 − y (minus the height for a box).
#include "app/pickers/PickerGeometry.h"

#include <gtest/gtest.h>

namespace corvandel {

void PrintTo(const PointRect& r, std::ostream* out)
{
    *out << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}

void PrintTo(const PointXY& p, std::ostream* out)
{
    *out << "(" << p.x << ", " << p.y << ")";
}

namespace {

TEST(AreaGeometry, AspectsHaveTheirTitlesAndRatios)
{
    const std::vector<std::pair<std::string, double>> expected = {
        {"16:9", 16.0 / 9.0}, {"9:16", 0.5625}, {"1:1", 1.0}, {"4:3", 4.0 / 3.0}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(rawValue(allAspects[i]), expected[i].first);
        EXPECT_DOUBLE_EQ(*ratio(allAspects[i]), expected[i].second);
        EXPECT_EQ(aspectFromRaw(expected[i].first), allAspects[i]);
    }
    EXPECT_EQ(rawValue(Aspect::free), "Free");
    EXPECT_FALSE(ratio(Aspect::free));
    EXPECT_FALSE(aspectFromRaw("free"));
}

TEST(AreaGeometry, FittedGrowsTheShortSideAwayFromTheAnchor)
{
    struct Case {
        PointRect rect;
        double ratio;
        PointXY anchor;
        PointRect expected;
    };
    const Case cases[] = {
        // Drawn from (100, 100) to (200, 200): 16:9 widens to 177.7… → 178, 9:16 heightens.
        {{100, 100, 100, 100}, 16.0 / 9.0, {100, 100}, {100, 100, 178, 100}},
        {{100, 100, 100, 100}, 0.5625, {100, 100}, {100, 100, 100, 178}},
        // Drawn from (300, 300) back to (200, 200): the rectangle grows away from the anchor.
        {{200, 200, 100, 100}, 16.0 / 9.0, {300, 300}, {122, 200, 178, 100}},
        // Wider than the ratio: the height grows.
        {{0, 0, 400, 100}, 4.0 / 3.0, {0, 0}, {0, 0, 400, 300}},
        // 1 pt high counts as ratio = width, so it is "wider" and grows downwards to w / q.
        {{10, 10, 90, 1}, 1.0, {10, 10}, {10, 10, 90, 90}},
        // An edge within half a point of the anchor counts as starting there.
        {{99.6, 100, 50, 100}, 1.0, {100, 100}, {100, 100, 100, 100}},
        {{99.4, 100, 50, 100}, 1.0, {100, 100}, {0, 100, 100, 100}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fitted(c.rect, c.ratio, c.anchor), c.expected) << c.rect.x << "," << c.rect.y;
}

TEST(AreaGeometry, AspectChangeKeepsTheTopLeftCorner)
{
    // 400 × 100 with its top left at (100, 200) (y-up: top at 700 on a 900 pt screen) → 400 × 300,
    // the bottom edge moves to 500 (y-up: 400).
    EXPECT_EQ(withAspect({100, 200, 400, 100}, Aspect::classic), (PointRect{100, 200, 400, 300}));
    EXPECT_EQ(withAspect({100, 200, 400, 100}, Aspect::free), (PointRect{100, 200, 400, 100}));
    // Not clipped: the screen's edge does not stop it.
    EXPECT_EQ(withAspect({1000, 800, 400, 100}, Aspect::square), (PointRect{1000, 800, 400, 400}));
}

TEST(AreaGeometry, PressesGrabCornersMoveOrDraw)
{
    const PointRect selection{100, 100, 200, 100};  // corners (100,100) (300,100) (100,200) (300,200)
    struct Case {
        std::optional<PointRect> local;
        PointXY at;
        AreaPress::Kind kind;
        PointXY fixed;
    };
    const Case cases[] = {
        {std::nullopt, {50, 50}, AreaPress::Kind::draw, {}},
        {selection, {150, 150}, AreaPress::Kind::move, {}},
        {selection, {400, 400}, AreaPress::Kind::draw, {}},
        // 11.9 pt from the top-left corner grabs it; 12 pt does not (and lies outside: draw).
        {selection, {100 - 11.9, 100}, AreaPress::Kind::corner, {300, 200}},
        {selection, {100 - 12, 100}, AreaPress::Kind::draw, {}},
        {selection, {305, 205}, AreaPress::Kind::corner, {100, 100}},
        {selection, {300, 95}, AreaPress::Kind::corner, {100, 200}},
        {selection, {95, 205}, AreaPress::Kind::corner, {300, 100}},
        // A tiny selection: within 12 pt of every corner, the bottom-left one comes first.
        {PointRect{100, 100, 4, 4}, {102, 102}, AreaPress::Kind::corner, {104, 100}},
    };
    for (const Case& c : cases) {
        const AreaPress press = pressAt(c.local, c.at);
        EXPECT_EQ(press.kind, c.kind) << c.at.x << "," << c.at.y;
        if (c.kind == AreaPress::Kind::corner) {
            EXPECT_EQ(press.fixedCorner, c.fixed) << c.at.x << "," << c.at.y;
        }
    }
}

TEST(AreaGeometry, DragsDrawResizeAndMoveWithinTheView)
{
    const double w = 1440;
    const double h = 900;
    const PointRect selection{100, 100, 200, 100};
    struct Case {
        const char* name;
        std::optional<PointRect> local;
        PointXY from;
        PointXY to;
        Aspect aspect;
        PointRect expected;
    };
    const Case cases[] = {
        {"draw", std::nullopt, {100, 100}, {200, 150}, Aspect::free, {100, 100, 100, 50}},
        {"draw backwards", std::nullopt, {300, 300}, {200, 250}, Aspect::free, {200, 250, 100, 50}},
        {"draw 16:9", std::nullopt, {100, 100}, {200, 200}, Aspect::wide, {100, 100, 178, 100}},
        {"draw 9:16", std::nullopt, {100, 100}, {200, 200}, Aspect::tall, {100, 100, 100, 178}},
        {"draw 16:9 backwards", std::nullopt, {300, 300}, {200, 200}, Aspect::wide, {122, 200, 178, 100}},
        {"draw clipped at the right edge", std::nullopt, {1400, 100}, {1500, 200}, Aspect::free, {1400, 100, 40, 100}},
        {"draw locked, then clipped", std::nullopt, {1400, 800}, {1430, 890}, Aspect::wide, {1400, 800, 40, 90}},
        {"bottom-right corner", selection, {300, 200}, {400, 260}, Aspect::free, {100, 100, 300, 160}},
        {"top-left corner", selection, {100, 100}, {150, 50}, Aspect::free, {150, 50, 150, 150}},
        {"corner across the fixed one flips", selection, {300, 200}, {50, 40}, Aspect::free, {50, 40, 50, 60}},
        {"corner flipped with 16:9", PointRect{400, 300, 200, 100}, {600, 400}, {300, 250}, Aspect::wide,
            {300, 243, 100, 57}},
        {"corner flipped with 16:9, then clipped", selection, {300, 200}, {0, 0}, Aspect::wide, {0, 0, 100, 100}},
        {"corner with 1:1", selection, {300, 200}, {400, 220}, Aspect::square, {100, 100, 300, 300}},
        {"move", selection, {150, 150}, {250, 100}, Aspect::wide, {200, 50, 200, 100}},
        {"move into the top-left corner", selection, {150, 150}, {0, 0}, Aspect::free, {0, 0, 200, 100}},
        {"move past the bottom-right edge", selection, {150, 150}, {5000, 5000}, Aspect::free, {1240, 800, 200, 100}},
        {"corner dragged off the view", selection, {300, 200}, {2000, 1000}, Aspect::free, {100, 100, 1340, 800}},
    };
    for (const Case& c : cases) {
        const AreaPress press = pressAt(c.local, c.from);
        EXPECT_EQ(dragTo(press, c.to, c.aspect, w, h), c.expected) << c.name;
    }
}

TEST(AreaGeometry, ConfirmClipsToTheDisplayAndNeedsThirtyTwoPointsThere)
{
    const PointRect screen{0, 0, 1440, 900};
    const PointRect second{1440, 0, 1440, 900};
    struct Case {
        PointRect selection;
        PointRect screen;
        std::optional<PointRect> expected;
    };
    const Case cases[] = {
        // (100, 100, 400, 300) y-up on a 900 pt screen is (100, 500, 400, 300) top-left.
        {{100, 500, 400, 300}, screen, PointRect{100, 500, 400, 300}},
        {{1540, 200, 640, 360}, second, PointRect{100, 200, 640, 360}},
        {{1300, 800, 400, 300}, screen, PointRect{1300, 800, 140, 100}},
        {{100.4, 100.6, 50, 50}, screen, PointRect{100, 100, 51, 51}},
        {{100, 100, 31, 200}, screen, std::nullopt},
        {{100, 100, 32, 32}, screen, PointRect{100, 100, 32, 32}},
        // Large, but only 20 pt of it on its display: nothing, never a sliver.
        {{1420, 100, 400, 300}, screen, std::nullopt},
        // The selection lies on another display altogether: nothing, never an empty rectangle.
        {{1540, 200, 640, 360}, screen, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(confirmedArea(c.selection, c.screen), c.expected) << c.selection.x << "," << c.selection.y;
}

TEST(AreaGeometry, SizeTextTagAndStripPlaces)
{
    EXPECT_EQ(pixelSizeText({0, 0, 400, 300}, 2), "800 \u00d7 600");
    EXPECT_EQ(pixelSizeText({0, 0, 1600, 900}, 1), "1600 \u00d7 900");
    EXPECT_EQ(pixelSizeText({0, 0, 100.25, 10.75}, 2), "201 \u00d7 22");
    // The tag's right edge is the selection's, 6 pt above its top edge.
    EXPECT_EQ(sizeTagRect({100, 200, 400, 300}, 60), (PointRect{428, 174, 72, 20}));
    // The strip 10 pt below the selection, centred and rounded half away from zero …
    EXPECT_EQ(controlStripOrigin({100, 200, 401, 300}, 300, 38, 900), (PointXY{151, 510}));
    // … or inside it when the selection reaches the bottom of the screen.
    EXPECT_EQ(controlStripOrigin({100, 600, 400, 300}, 300, 38, 900), (PointXY{150, 852}));
    EXPECT_EQ(controlStripOrigin({100, 542, 400, 300}, 300, 38, 900), (PointXY{150, 852}));
    EXPECT_EQ(controlStripOrigin({100, 543, 400, 300}, 300, 38, 900), (PointXY{150, 795}));
}

TEST(OverlayLabel, BoxFollowsTheWiderTextAndIsAlwaysFiftyTwoHigh)
{
    EXPECT_EQ(labelBox({100, 100}, 0, 0), (PointRect{86, 74, 28, 52}));
    EXPECT_EQ(labelBox({100, 100}, 80, 200), (PointRect{-14, 74, 228, 52}));
    // Near an edge the box is not moved inwards.
    EXPECT_EQ(labelBox({0, 0}, 100, 50), (PointRect{-64, -26, 128, 52}));
}

TEST(WindowGeometry, LabelSitsInTheMiddleButFortyPointsFromTheEdges)
{
    EXPECT_EQ(windowLabelCentre({100, 100, 400, 200}), (PointXY{300, 200}));
    // 70 pt high: 40 pt above its bottom edge wins.
    EXPECT_EQ(windowLabelCentre({100, 100, 400, 70}), (PointXY{300, 130}));
}

TEST(WindowGeometry, CandidatesFrontMostFirstWithoutOwnOrSmallWindows)
{
    auto window = [](std::uint32_t id, int pid, PixelRect frame, std::string app, std::string title) {
        CaptureWindow w;
        w.id = id;
        w.processId = pid;
        w.frame = frame;
        w.applicationName = std::move(app);
        w.title = std::move(title);
        return w;
    };
    const std::vector<CaptureWindow> list = {
        window(1, 50, {0, 0, 300, 200}, "Editor", "notes.txt"),
        window(2, 99, {10, 10, 400, 400}, "Corvandel", "toolbar"),  // our own process
        window(3, 51, {0, 0, 120, 120}, "Term", ""),
        window(4, 52, {0, 0, 120, 400}, "Dock", ""),  // left out by id
        window(5, 53, {0, 0, 120, 400}, "Narrow", ""),
        window(6, 0, {500, 500, 300, 300}, "", "no owner"),
    };
    // Scale 2: 120 px is 60 pt (left out), 122 px is 61 pt (offered).
    auto candidates = windowCandidates(list, 99, {4}, 2);
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].window.id, 1u);
    EXPECT_EQ(candidates[0].frame, (PointRect{0, 0, 150, 100}));
    EXPECT_EQ(candidates[0].name, "Editor \u2014 notes.txt");
    EXPECT_EQ(candidates[1].window.id, 6u);
    EXPECT_EQ(candidates[1].name, " \u2014 no owner");

    candidates = windowCandidates({window(7, 1, {0, 0, 122, 122}, "Term", "")}, 99, {}, 2);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].name, "Term");
}

TEST(WindowGeometry, HoverFindsTheFrontMostAndTabCycles)
{
    std::vector<WindowCandidate> candidates(3);
    candidates[0].frame = {100, 100, 200, 200};
    candidates[1].frame = {150, 150, 400, 400};
    candidates[2].frame = {1000, 0, 100, 100};
    EXPECT_EQ(candidateAt(candidates, {160, 160}), 0u);
    EXPECT_EQ(candidateAt(candidates, {320, 320}), 1u);
    EXPECT_EQ(candidateAt(candidates, {900, 900}), std::nullopt);

    EXPECT_EQ(nextCandidate(std::nullopt, 3), 0u);
    EXPECT_EQ(nextCandidate(0u, 3), 1u);
    EXPECT_EQ(nextCandidate(2u, 3), 0u);
    EXPECT_EQ(nextCandidate(std::nullopt, 0), std::nullopt);
}

TEST(BubbleGeometry, FirstPlaceIsFortyPointsInFromTheBottomRight)
{
    // A 1440 × 900 screen with a 25 pt bar at the top: the visible area is (0, 25, 1440, 875).
    EXPECT_EQ(bubbleOrigin({0, 25, 1440, 875}, 180), (PointXY{1220, 680}));
    EXPECT_EQ(bubbleOrigin({1920, 0, 1920, 1080}, 180), (PointXY{3620, 860}));
}

}  // namespace
}  // namespace corvandel
