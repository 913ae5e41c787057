/*
 * Runs X11ScreenSource against a private X server and judges its frames by the colour of single
 * pixels. The tests draw windows, start a source whose handlers feed a FrameCollector, change the
 * screen, then wait for a picture with the expected colour or check that the frame count stands
 * still. A first frame is awaited before the screen changes, so that a later one can be put down
 * to the change. Failures arrive in two ways: as a CaptureError thrown by start(), or through the
 * stop handler once the stream runs.
 */
#include <gtest/gtest.h>

#include <thread>

#include "X11TestScreen.h"
#include "platform/x11/WindowList.h"
#include "platform/x11/X11ScreenSource.h"

namespace corvandel::testing {
namespace {

using namespace std::chrono_literals;

// Written as 0xRRGGBB. The same value paints a window and is looked for in the picture.
constexpr std::uint32_t red = 0xdd2020;
constexpr std::uint32_t green = 0x20c040;
constexpr std::uint32_t blue = 0x2040e0;
constexpr std::uint32_t yellow = 0xe0d020;
constexpr std::uint32_t black = 0x000000;

// One frame every 1/30 s at most, about 33 ms, which the pauses in the tests are measured against.
// The cursor is off so that the pointer can neither cover a sampled point nor cause a frame.
StreamConfiguration configuration(int width, int height)
{
    StreamConfiguration configuration;
    configuration.width = width;
    configuration.height = height;
    configuration.minimumFrameInterval = MediaTime::make(1, 30);
    configuration.showsCursor = false;
    return configuration;
}

// The size has to agree with the fixture's PrivateScreen, or the sampled points would no longer
// match the places where windows are drawn.
Display wholeScreen()
{
    return Display{0, "screen", {0, 0, 640, 480}, 1, true};
}

// Captures by value, because the returned test is used after this call's parameters are gone.
auto colourAtPoint(int x, int y, std::uint32_t rgb)
{
    return [=](const PixelBuffer& picture) { return isColour(picture, x, y, rgb); };
}

class X11ScreenSourceTest : public ::testing::Test {
protected:
    // Screen and collector are members, so they outlive a source made in a test body, whose
    // handlers come from the collector.
    PrivateScreen screen{640, 480};
    FrameCollector collector;

    std::unique_ptr<X11ScreenSource> makeSource(ContentFilter filter, StreamConfiguration configuration)
    {
        return std::make_unique<X11ScreenSource>(
            std::move(filter), std::move(configuration), collector.frameHandler(), collector.stopHandler());
    }
};

TEST_F(X11ScreenSourceTest, AStillScreenGivesOneFrameThenNothingUntilItChanges)
{
    const xcb_window_t window = screen.createWindow({100, 100, 200, 150}, red);
    auto source = makeSource(ContentFilter::ofDisplay(wholeScreen()), configuration(640, 480));
    source->start();
    ASSERT_TRUE(collector.waitForFrames(1));
    // Fifteen frame intervals of a still screen.
    std::this_thread::sleep_for(500ms);
    // Exactly one: the picture taken at the start is delivered even though nothing moved, and no
    // copy of it follows.
    EXPECT_EQ(collector.frameCount(), 1u);

    screen.fill(window, blue);
    EXPECT_TRUE(collector.waitForPicture(colourAtPoint(200, 175, blue)))
        << describe(*collector.lastPicture(), 200, 175);
    // Times must rise strictly; two frames with the same time would fail.
    const auto frames = collector.frames();
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_GT(frames[i].time, frames[i - 1].time);
    source->stop();
    // Counted after stop() has returned, so a frame handed over later than that shows up as a
    // difference. The change of colour gives the source something to report, and 200 ms leaves
    // room for six frames.
    const size_t afterStop = collector.frameCount();
    screen.fill(window, green);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(collector.frameCount(), afterStop);
}

TEST_F(X11ScreenSourceTest, ChangesOutsideTheRecordedAreaMakeNoFrame)
{
    const xcb_window_t inside = screen.createWindow({10, 10, 100, 100}, red);
    // Starts at x = 400, while the recorded area ends at 200.
    const xcb_window_t outside = screen.createWindow({400, 300, 100, 100}, red);
    StreamConfiguration area = configuration(200, 200);
    area.sourceRect = PixelRect{0, 0, 200, 200};
    auto source = makeSource(ContentFilter::ofDisplay(wholeScreen()), area);
    source->start();
    ASSERT_TRUE(collector.waitForFrames(1));
    screen.fill(outside, blue);
    // About nine frame intervals, time enough for a wrongly made frame to arrive. The change
    // inside the area then shows that the source was still running.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(collector.frameCount(), 1u);
    screen.fill(inside, blue);
    EXPECT_TRUE(collector.waitForPicture(colourAtPoint(50, 50, blue)));
}

// One row of the table below. Without a sourceRect the whole display is recorded.
struct PictureCase {
    const char* name;
    int outputWidth;
    int outputHeight;
    std::optional<PixelRect> sourceRect;
    // Points of the output and the colour each must show.
    std::vector<std::tuple<int, int, std::uint32_t>> expected;
};

TEST_F(X11ScreenSourceTest, FramesAreI420OfTheRequestedSizeWithTheScreensColours)
{
    // Left half red, right half blue, a green square at (280, 200)–(360, 280).
    screen.createWindow({0, 0, 320, 480}, red);
    // Later windows lie above earlier ones, so the green square, made last, covers the seam
    // between the halves.
    screen.createWindow({320, 0, 320, 480}, blue);
    screen.createWindow({280, 200, 80, 80}, green);
    // An output point maps back to the screen by scale and origin. Letterboxed: 640×480 shrinks by
    // half to 320×240, so (50, 160) is screen (100, 240), red. Area: with the origin at (270,
    // 190), x = 3 is screen 273, just left of the square's edge at 280, and x = 97 is 367, just
    // right of its edge at 360. Area scaled up: the factor is 5, so x = 10 and 190 are screen 302
    // and 338, either side of the seam at 320.
    const std::vector<PictureCase> cases = {
        {"same size", 640, 480, std::nullopt, {{100, 100, red}, {500, 100, blue}, {320, 240, green}}},
        {"scaled down", 320, 240, std::nullopt, {{50, 50, red}, {250, 50, blue}, {160, 120, green}}},
        // 4:3 into a square: black bars of 40 above and below.
        {"letterboxed", 320, 320, std::nullopt,
            {{160, 10, black}, {160, 310, black}, {50, 160, red}, {270, 160, blue}}},
        {"area", 100, 100, PixelRect{270, 190, 100, 100}, {{50, 50, green}, {3, 50, red}, {97, 50, blue}}},
        {"area scaled up", 200, 200, PixelRect{300, 0, 40, 40}, {{10, 100, red}, {190, 100, blue}}},
    };
    for (const PictureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A collector for each case, so that waitForFrames(1) cannot be met by a frame of the case
        // before.
        FrameCollector frames;
        StreamConfiguration config = configuration(c.outputWidth, c.outputHeight);
        config.sourceRect = c.sourceRect;
        X11ScreenSource source(
            ContentFilter::ofDisplay(wholeScreen()), config, frames.frameHandler(), frames.stopHandler());
        source.start();
        ASSERT_TRUE(frames.waitForFrames(1));
        source.stop();
        const auto picture = frames.lastPicture();
        EXPECT_EQ(picture->format, PixelFormat::i420);
        EXPECT_EQ(picture->width, c.outputWidth);
        EXPECT_EQ(picture->height, c.outputHeight);
        for (const auto& [x, y, rgb] : c.expected)
            EXPECT_TRUE(isColour(*picture, x, y, rgb)) << describe(*picture, x, y);
    }
}

TEST_F(X11ScreenSourceTest, TheCursorIsDrawnOnlyWhenAskedAndItsMovesMakeFrames)
{
    screen.createWindow({0, 0, 640, 480}, blue);
    for (bool showsCursor : {false, true}) {
        SCOPED_TRACE(showsCursor ? "with cursor" : "without cursor");
        // The round before leaves the pointer at (400, 300), so it is put back before the source
        // starts.
        screen.warpPointer(100, 100);
        FrameCollector frames;
        StreamConfiguration config = configuration(640, 480);
        config.showsCursor = showsCursor;
        X11ScreenSource source(
            ContentFilter::ofDisplay(wholeScreen()), config, frames.frameHandler(), frames.stopHandler());
        source.start();
        ASSERT_TRUE(frames.waitForFrames(1));
        // True if some pixel of the 24×24 square around the point is not the blue of the window.
        // Both points used lie at least 12 pixels inside the picture, as the loops do not clip.
        auto differs = [](const PixelBuffer& picture, int x0, int y0) {
            for (int y = y0 - 12; y < y0 + 12; ++y)
                for (int x = x0 - 12; x < x0 + 12; ++x)
                    if (!isColour(picture, x, y, blue, 40))
                        return true;
            return false;
        };
        // One check for both rounds: a cursor must be found when it was asked for, and none when
        // it was not.
        EXPECT_EQ(differs(*frames.lastPicture(), 100, 100), showsCursor);
        screen.warpPointer(400, 300);
        if (showsCursor) {
            auto moved = frames.waitForPicture([&](const PixelBuffer& p) { return differs(p, 400, 300); });
            ASSERT_TRUE(moved);
            // The old place must be plain blue again in the same picture, so the cursor has moved
            // and left no trace.
            EXPECT_FALSE(differs(*moved, 100, 100));
        } else {
            // Without the cursor a move of the pointer changes nothing in the picture, so it must
            // not make a frame.
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(frames.frameCount(), 1u);
        }
    }
}

TEST_F(X11ScreenSourceTest, ACoveredWindowIsStillRecordedWithItsOwnColours)
{
    const xcb_window_t recorded = screen.createWindow({100, 100, 200, 100}, red, "recorded");
    // The window just made is the only one, so front() is the one to record.
    const auto windows = listWindows(screen.connection(), true);
    ASSERT_FALSE(windows.empty());
    auto source = makeSource(ContentFilter::ofWindow(windows.front()), configuration(200, 100));
    source->start();
    ASSERT_TRUE(collector.waitForPicture(colourAtPoint(100, 50, red)));

    screen.createWindow({50, 50, 400, 300}, blue);  // covers it whole
    screen.fill(recorded, green);
    // Points are now counted from the window's own corner, so (100, 50) is its centre. The cover
    // spans the window whole, so a picture copied from the screen would be blue here.
    auto picture = collector.waitForPicture(colourAtPoint(100, 50, green));
    ASSERT_TRUE(picture) << describe(*collector.lastPicture(), 100, 50);
    // Points near two opposite corners, to show that the window is whole and not just its middle.
    EXPECT_TRUE(isColour(*picture, 5, 5, green)) << describe(*picture, 5, 5);
    EXPECT_TRUE(isColour(*picture, 195, 95, green)) << describe(*picture, 195, 95);
}

TEST_F(X11ScreenSourceTest, AResizedWindowKeepsBeingRecorded)
{
    const xcb_window_t window = screen.createWindow({50, 50, 200, 100}, red, "resized");
    auto source =
        makeSource(ContentFilter::ofWindow(listWindows(screen.connection(), true).front()), configuration(200, 200));
    source->start();
    // 2:1 into a square: bars above and below.
    auto first = collector.waitForPicture(colourAtPoint(100, 100, red));
    ASSERT_TRUE(first);
    // 200×100 fits the square at full width, which leaves bars of (200 - 100) / 2 = 50 above and
    // below; y = 10 lies in the upper one.
    EXPECT_TRUE(isColour(*first, 100, 10, black)) << describe(*first, 100, 10);

    screen.moveResize(window, {60, 60, 300, 300});
    screen.fill(window, yellow);
    // The new window is square and fills the output, so the place of the old bar turns yellow. All
    // three points must match in one picture, which passes over frames taken between the resize
    // and the repaint.
    auto resized = collector.waitForPicture([](const PixelBuffer& p) {
        return isColour(p, 100, 100, yellow) && isColour(p, 100, 10, yellow) && isColour(p, 10, 190, yellow);
    });
    ASSERT_TRUE(resized) << describe(*collector.lastPicture(), 100, 10);
    // One more change, to show that the window is still followed at its new size.
    screen.fill(window, blue);
    EXPECT_TRUE(collector.waitForPicture(colourAtPoint(100, 10, blue)));
}

TEST_F(X11ScreenSourceTest, AnUnmappedWindowGivesNothingUntilItIsMappedAgain)
{
    const xcb_window_t window = screen.createWindow({50, 50, 100, 100}, red, "hidden");
    auto source =
        makeSource(ContentFilter::ofWindow(listWindows(screen.connection(), true).front()), configuration(100, 100));
    source->start();
    ASSERT_TRUE(collector.waitForFrames(1));
    screen.unmap(window);
    screen.fill(window, blue);
    std::this_thread::sleep_for(300ms);
    // Not compared with a fixed number: what counts is that the last picture is not blue while the
    // window is hidden, and that more frames come once it is mapped.
    const size_t whileHidden = collector.frameCount();
    EXPECT_FALSE(isColour(*collector.lastPicture(), 50, 50, blue));
    screen.map(window);
    EXPECT_TRUE(collector.waitForPicture(colourAtPoint(50, 50, blue)));
    EXPECT_GT(collector.frameCount(), whileHidden);
    // Unmapping is a pause, not an end, so the stop handler must not have been called.
    EXPECT_FALSE(collector.stopError());
}

TEST_F(X11ScreenSourceTest, AWindowThatIsDestroyedStopsTheStream)
{
    const xcb_window_t window = screen.createWindow({50, 50, 100, 100}, red, "short-lived");
    auto source =
        makeSource(ContentFilter::ofWindow(listWindows(screen.connection(), true).front()), configuration(100, 100));
    source->start();
    ASSERT_TRUE(collector.waitForFrames(1));
    screen.destroy(window);
    // The source ends the stream by itself here, without a call to stop(), and gives the reason to
    // the stop handler.
    ASSERT_TRUE(collector.waitForStop());
    EXPECT_EQ(collector.stopError()->code(), windowGoneCode);
    EXPECT_STREQ(collector.stopError()->what(), "the window was closed");
    // A call to stop() must also be accepted after the stream has ended by itself.
    source->stop();
}

TEST_F(X11ScreenSourceTest, ALostConnectionStopsTheStream)
{
    auto source = makeSource(ContentFilter::ofDisplay(wholeScreen()), configuration(64, 48));
    source->start();
    ASSERT_TRUE(collector.waitForFrames(1));
    screen.killServer();
    ASSERT_TRUE(collector.waitForStop());
    // A lost server has its own code, so a caller can tell it from a window that was closed.
    EXPECT_EQ(collector.stopError()->code(), connectionLostCode);
}

TEST_F(X11ScreenSourceTest, AnExcludedWindowIsAbsentUntilTheExclusionIsLifted)
{
    screen.createWindow({0, 0, 640, 480}, blue);                                  // beneath
    const xcb_window_t toolbar = screen.createWindow({200, 380, 240, 60}, red);   // left out
    const xcb_window_t above = screen.createWindow({400, 360, 100, 100}, green);  // above part of it
    // The toolbar covers x 200–440, y 380–440, and the green window x 400–500, y 360–460. So (300,
    // 410) lies under the toolbar alone and must show the blue beneath, (420, 410) lies in both
    // and must show the green on top, and (100, 100) lies in neither.
    auto source = makeSource(ContentFilter::ofDisplay(wholeScreen(), {toolbar}), configuration(640, 480));
    source->start();
    ASSERT_TRUE(collector.waitForFrames(1));
    auto picture = collector.lastPicture();
    EXPECT_TRUE(isColour(*picture, 300, 410, blue)) << describe(*picture, 300, 410);
    EXPECT_TRUE(isColour(*picture, 420, 410, green)) << describe(*picture, 420, 410);
    EXPECT_TRUE(isColour(*picture, 100, 100, blue)) << describe(*picture, 100, 100);

    // Its own changes do not bring it back; the others' changes show.
    screen.fill(toolbar, yellow);
    // Painted after the toolbar, so a picture that shows the white was made after the toolbar
    // turned yellow too. Blue at (300, 410) in that picture then proves that the toolbar's change
    // was kept out.
    screen.fill(above, 0xffffff);
    picture = collector.waitForPicture(colourAtPoint(420, 410, 0xffffff));
    ASSERT_TRUE(picture) << describe(*collector.lastPicture(), 420, 410);
    EXPECT_TRUE(isColour(*picture, 300, 410, blue)) << describe(*picture, 300, 410);

    // The filter is changed while the source runs, without a restart. The toolbar appears in
    // yellow, the colour it was given while left out, and still beneath the white window.
    source->updateContentFilter(ContentFilter::ofDisplay(wholeScreen()));
    picture = collector.waitForPicture(colourAtPoint(300, 410, yellow));
    ASSERT_TRUE(picture) << describe(*collector.lastPicture(), 300, 410);
    EXPECT_TRUE(isColour(*picture, 420, 410, 0xffffff)) << describe(*picture, 420, 410);

    // The way back: leaving the window out again must make a frame as well, although nothing on
    // the screen has changed.
    source->updateContentFilter(ContentFilter::ofDisplay(wholeScreen(), {toolbar}));
    EXPECT_TRUE(collector.waitForPicture(colourAtPoint(300, 410, blue)));
}

TEST_F(X11ScreenSourceTest, ChangesHiddenUnderAnExcludedWindowMakeFrames)
{
    const xcb_window_t beneath = screen.createWindow({0, 0, 640, 480}, blue);
    const xcb_window_t toolbar = screen.createWindow({200, 380, 240, 60}, red);
    auto source = makeSource(ContentFilter::ofDisplay(wholeScreen(), {toolbar}), configuration(640, 480));
    source->start();
    ASSERT_TRUE(collector.waitForPicture(colourAtPoint(300, 410, blue)));
    // The toolbar's own changes make no frame.
    ASSERT_TRUE(collector.waitForQuiet(300ms));
    const size_t settled = collector.frameCount();
    screen.fill(toolbar, green);
    screen.fill(toolbar, red);
    // Nor does the same filter again, as a periodic refresh of the left-out windows sends it.
    source->updateContentFilter(ContentFilter::ofDisplay(wholeScreen(), {toolbar, toolbar}));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(collector.frameCount(), settled);
    // Only the part under the toolbar changes, so the screen itself shows nothing new.
    screen.fillPart(beneath, yellow, {220, 390, 100, 40});
    // The painted part spans x 220–320, y 390–430, inside the toolbar's 200–440 by 380–440, and
    // (270, 410) is its centre. The source therefore has to notice changes in the windows beneath,
    // not just on the visible screen.
    auto picture = collector.waitForPicture(colourAtPoint(270, 410, yellow));
    ASSERT_TRUE(picture) << describe(*collector.lastPicture(), 270, 410);
    EXPECT_TRUE(isColour(*picture, 100, 100, blue)) << describe(*picture, 100, 100);
}

TEST_F(X11ScreenSourceTest, AnExcludedWindowOverTheBareRootLeavesBlack)
{
    const xcb_window_t toolbar = screen.createWindow({100, 100, 100, 100}, red);
    StreamConfiguration area = configuration(200, 200);
    area.sourceRect = PixelRect{50, 50, 200, 200};
    auto source = makeSource(ContentFilter::ofDisplay(wholeScreen(), {toolbar}), area);
    source->start();
    ASSERT_TRUE(collector.waitForFrames(1));
    // The area starts at (50, 50), so this output point is screen (150, 150), the middle of the
    // toolbar. No other window lies there and the root was never painted.
    EXPECT_TRUE(isColour(*collector.lastPicture(), 100, 100, black)) << describe(*collector.lastPicture(), 100, 100);
}

// Mend: over a plain desktop (xsetroot -solid) the parts under a left-out window were black where
// the desktop shows its colour. Now they show the desktop's colour as the screen shows it beside
// the windows; a desktop picture named by its setter still shows as itself.
TEST_F(X11ScreenSourceTest, WhatALeftOutWindowCoversShowsTheDesktop)
{
    constexpr std::uint32_t plain = 0x3a5f7f;
    screen.fill(screen.root(), plain);
    // Over most of the screen: the bare desktop is a strip along the bottom.
    screen.createWindow({0, 0, 640, 400}, green);
    const xcb_window_t toolbar = screen.createWindow({100, 300, 300, 150}, red);  // over both
    // The toolbar spans y 300–450 and the green window ends at 400. A point at y = 350 therefore
    // has green beneath it, and points at y = 430 have the bare desktop, tried near both ends and
    // in the middle of the toolbar's width.
    auto source = makeSource(ContentFilter::ofDisplay(wholeScreen(), {toolbar}), configuration(640, 480));
    source->start();
    ASSERT_TRUE(collector.waitForFrames(1));
    auto picture = collector.lastPicture();
    EXPECT_TRUE(isColour(*picture, 250, 350, green)) << describe(*picture, 250, 350);
    for (const int x : {110, 250, 390})
        EXPECT_TRUE(isColour(*picture, x, 430, plain)) << describe(*picture, x, 430);

    // A picture: both its halves, where a colour read beside the windows would give one.
    screen.setRootPicture(yellow, blue);
    // The wait looks at (500, 470), in the bare strip outside the toolbar, where the screen itself
    // shows the picture's right half. The two checks after it lie under the toolbar, one on each
    // side of the middle at x = 320.
    picture = collector.waitForPicture(colourAtPoint(500, 470, blue));
    ASSERT_TRUE(picture) << describe(*collector.lastPicture(), 500, 470);
    EXPECT_TRUE(isColour(*picture, 250, 430, yellow)) << describe(*picture, 250, 430);
    EXPECT_TRUE(isColour(*picture, 390, 430, blue)) << describe(*picture, 390, 430);

    // A plain colour set over the picture (xsetroot -solid after feh) leaves the picture's name
    // behind; the screen shows the colour, and so does the take.
    const std::size_t seen = collector.frameCount();
    screen.fill(screen.root(), plain);
    picture = collector.waitForPicture(colourAtPoint(250, 430, plain), std::chrono::seconds(30), seen);
    ASSERT_TRUE(picture) << describe(*collector.lastPicture(), 250, 430);
    EXPECT_TRUE(isColour(*picture, 390, 430, plain)) << describe(*picture, 390, 430);
}

TEST_F(X11ScreenSourceTest, AShapedWindowUnderALeftOutOneShowsOnlyItsShape)
{
    constexpr std::uint32_t plain = 0x3a5f7f;
    screen.fill(screen.root(), plain);
    const xcb_window_t shaped = screen.createWindow({100, 100, 200, 200}, green);
    // Spans 80–320 both ways and so covers the shaped window, at 100–300, entirely. What shows
    // there has to be put together from what lies beneath.
    const xcb_window_t toolbar = screen.createWindow({80, 80, 240, 240}, red);
    auto source = makeSource(ContentFilter::ofDisplay(wholeScreen(), {toolbar}), configuration(640, 480));
    source->start();
    // Before it is shaped, the window shows green up to its edges. Seeing that first makes the
    // later change at the same point the work of the shape.
    ASSERT_TRUE(collector.waitForPicture(colourAtPoint(110, 110, green)));

    // Its own pixels around the shape stay green, but the screen shows what lies beneath there.
    screen.shape(shaped, {{50, 50, 100, 100}});
    screen.fill(shaped, green);  // a repaint inside the shape makes the frame
    // The shape leaves 150–250 on the screen, both ways. So (110, 110) and (290, 200) lie inside
    // the window's rectangle but outside its shape and show the desktop, while (200, 200) stays
    // green.
    const auto picture = collector.waitForPicture(colourAtPoint(110, 110, plain));
    ASSERT_TRUE(picture) << describe(*collector.lastPicture(), 110, 110);
    EXPECT_TRUE(isColour(*picture, 200, 200, green)) << describe(*picture, 200, 200);
    EXPECT_TRUE(isColour(*picture, 290, 200, plain)) << describe(*picture, 290, 200);
}

TEST(X11ScreenSourceErrorsTest, StartingWithoutAnXServerThrowsNoDisplay)
{
    const char* previous = std::getenv("DISPLAY");
    // Copied into a string, because the pointer from getenv may no longer be good after setenv.
    const std::string saved = previous ? previous : "";
    setenv("DISPLAY", ":4093", 1);
    // Built outside the try block: the constructor must not need a server, and only start()
    // reports that there is none. No handler is needed, as no frame is ever made.
    X11ScreenSource source(ContentFilter::ofDisplay({}), {}, nullptr, nullptr);
    try {
        source.start();
        ADD_FAILURE() << "started without an X server";
    } catch (const CaptureError& error) {
        EXPECT_STREQ(error.what(), "no display");
        EXPECT_EQ(error.code(), noDisplayCode);
    }
    // Listing the displays and windows must fail in the same way, so this runs while DISPLAY still
    // names the absent server.
    EXPECT_THROW(shareableContent(true), CaptureError);
    // A variable that was not set is removed again, as an empty DISPLAY is not the same as none.
    if (previous)
        setenv("DISPLAY", saved.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

TEST_F(X11ScreenSourceTest, StartingOnAWindowThatIsGoneThrows)
{
    const xcb_window_t window = screen.createWindow({50, 50, 100, 100}, red, "gone");
    // The description is taken while the window exists and goes on naming it after it is
    // destroyed.
    const CaptureWindow listed = listWindows(screen.connection(), true).front();
    screen.destroy(window);
    auto source = makeSource(ContentFilter::ofWindow(listed), configuration(100, 100));
    try {
        // A window lost before the start is reported by the exception, with the same code that the
        // stop handler gets when it goes during the recording.
        source->start();
        ADD_FAILURE() << "started on a destroyed window";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error.code(), windowGoneCode);
    }
}

}  // namespace
}  // namespace corvandel::testing
