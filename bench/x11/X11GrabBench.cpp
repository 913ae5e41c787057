// Prints what the X11 picture path costs on this machine: one grab, one conversion, one frame with
// windows left out, and the CPU time of whole streams of moving and still content.
//
//   scripts/with-services.sh --screen 1920x1080 --no-pulse --no-keyring -- build/bench/x11/x11-grab-bench

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <xcb/xcb.h>

#include "platform/x11/ExclusionComposer.h"
#include "platform/x11/FrameConverter.h"
#include "platform/x11/ImageGrabber.h"
#include "platform/x11/X11ScreenSource.h"
#include "platform/x11/XcbSupport.h"

using namespace corvandel;
using Clock = std::chrono::steady_clock;

namespace {

// Counts this process only: what the X server spends on answering a grab is not in it.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Median and mean in milliseconds of `runs` calls.
void time(const char* name, int runs, const std::function<void()>& work)
{
    work();  // warm-up
    std::vector<double> milliseconds;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    double sum = 0;
    for (double value : milliseconds)
        sum += value;
    // With an even number of runs this is the upper of the two middle values, index 100 of 200. A
    // mean well above the median points to a few slow calls. `runs` has to be at least 1.
    std::printf("%-52s median %6.2f ms  mean %6.2f ms\n", name, milliseconds[milliseconds.size() / 2],
        sum / double(milliseconds.size()));
}

xcb_window_t makeWindow(xcb_connection_t* c, xcb_screen_t* screen, PixelRect frame, std::uint32_t rgb)
{
    const xcb_window_t window = xcb_generate_id(c);
    // `rgb` is passed on as a raw pixel value, which gives the meant colour on a visual with eight
    // bits a channel and red on top.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, std::int16_t(frame.x), std::int16_t(frame.y),
        std::uint16_t(frame.width), std::uint16_t(frame.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
        XCB_CW_BACK_PIXEL, &rgb);
    xcb_map_window(c, window);
    // A round trip: the reply comes only after the server has handled the requests before it, so
    // the window has been created and its mapping asked for when this returns. The reply is
    // allocated with malloc and freed here.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return window;
}

// A window that changes colour as fast as `framesPerSecond` asks, on its own connection.
class MovingContent {
public:
    // The thread opens its own connection, so its requests do not mix with those being measured.
    // The window belongs to that connection and is not destroyed by hand.
    MovingContent(PixelRect frame, int framesPerSecond)
        : thread_([this, frame, framesPerSecond] {
            XcbConnection connection = connectToDisplay();
            xcb_connection_t* c = connection.get();
            const xcb_window_t window = makeWindow(c, defaultScreen(c), frame, 0);
            std::uint32_t colour = 0;
            while (!done_) {
                // Each of the three channels changes at every step, and the mask keeps the value
                // within 24 bits.
                colour = (colour + 0x030507) & 0xffffff;
                xcb_change_window_attributes(c, window, XCB_CW_BACK_PIXEL, &colour);
                // A new background pixel does not repaint anything by itself; clearing does. Width
                // and height 0 mean up to the window's edges, and the first 0 asks for no expose
                // events.
                xcb_clear_area(c, 0, window, 0, 0, 0, 0);
                xcb_flush(c);
                // The pause comes on top of the requests, so the real rate is somewhat below the
                // one asked for.
                std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / framesPerSecond));
            }
        })
    { }
    // The thread looks at the flag once a round, so the join can take one pause, about 8 ms at 120
    // changes a second.
    ~MovingContent()
    {
        done_ = true;
        thread_.join();
    }

private:
    // Has to stay above thread_: members are initialised in this order, and the thread reads the
    // flag as soon as it runs.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Runs one source for about three seconds and divides by the time that really passed, as a sleep
// can last longer than asked. Each callback counts as a frame, whatever its status.
void stream(const char* name, ContentFilter filter, int width, int height, int fps, bool moving)
{
    std::atomic<int> frames{0};
    StreamConfiguration configuration;
    configuration.width = width;
    configuration.height = height;
    configuration.minimumFrameInterval = MediaTime::make(1, fps);
    configuration.showsCursor = true;
    std::unique_ptr<MovingContent> content;
    // Painted at twice the stream's rate, 120 changes a second for 60 fps, so that there is
    // usually something new for each frame.
    if (moving)
        content = std::make_unique<MovingContent>(PixelRect{0, 0, 1920, 1080}, fps * 2);
    X11ScreenSource source(
        std::move(filter), configuration, [&](const VideoSample&, FrameStatus) { ++frames; }, nullptr);
    source.start();
    // Read after start(), so that setting up the source is left out of the CPU figure.
    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuBefore;
    source.stop();
    // The painting thread's own cost is in the figure for moving content; it is small next to a grab.
    std::printf("%-52s %5.1f frames/s  %.3f CPU-s per s (this process)\n", name, frames / seconds, cpu / seconds);
}

}  // namespace

int main()
{
    XcbConnection connection = connectToDisplay();
    xcb_connection_t* c = connection.get();
    xcb_screen_t* screen = defaultScreen(c);
    const int width = screen->width_in_pixels;
    const int height = screen->height_in_pixels;
    std::printf("screen %d×%d\n", width, height);
    makeWindow(c, screen, {0, 0, width, height}, 0x3060a0);
    // On a 1920×1080 screen this is a 600×62 strip at (660, 980). It is the window the exclusion
    // runs below leave out.
    const xcb_window_t toolbar = makeWindow(c, screen, {width / 2 - 300, height - 100, 600, 62}, 0xd02020);

    ImageGrabber grabber(c);
    FrameConverter converter;
    std::optional<GrabbedImage> image;
    // Each call replaces `image`; the last grab is the input of the two conversions that follow,
    // which therefore time no grabbing.
    time(grabber.usesSharedMemory() ? "MIT-SHM grab of the root" : "GetImage grab of the root (no shared memory)", 200,
        [&] { image = grabber.grab(screen->root, 0, 0, width, height); });
    if (!image)
        return 1;
    time("BGRA → I420, same size", 200,
        [&] { converter.convert(image->bgra, image->strideBytes, width, height, width, height, true); });
    time("BGRA → I420, scaled to 1280×720", 200,
        [&] { converter.convert(image->bgra, image->strideBytes, width, height, 1280, 720, true); });
    {
        // A 3024×1964 screen recorded at 1080p: the scaling the recorder asks for most.
        std::vector<std::uint8_t> large(size_t(3024) * 1964 * 4, 0x80);
        // Fitting 1964 rows into 1080 takes 3024 columns to 1662.9; 1662 is the even width just
        // below.
        time("BGRA → I420, 3024×1964 scaled to 1662×1080", 100,
            [&] { converter.convert(large.data(), 3024 * 4, 3024, 1964, 1662, 1080, true); });
    }
    time("grab + convert, same size", 200, [&] {
        auto grabbed = grabber.grab(screen->root, 0, 0, width, height);
        converter.convert(grabbed->bgra, grabbed->strideBytes, width, height, width, height, true);
    });
    ExclusionComposer composer(c, screen);
    const std::vector<std::uint32_t> excluded = {toolbar};
    time("compose without the toolbar + grab + convert", 200, [&] {
        auto pixmap = composer.compose({0, 0, width, height}, excluded);
        // If composing gives no pixmap, the root is grabbed instead, and the figure then includes
        // a toolbar that was not left out.
        auto grabbed = grabber.grab(pixmap.value_or(screen->root), 0, 0, width, height);
        converter.convert(grabbed->bgra, grabbed->strideBytes, width, height, width, height, true);
    });

    const Display display{0, "screen", {0, 0, width, height}, 1, true};
    // The same stream with one thing changed at a time: still against moving, 30 against 60 fps,
    // and with a window left out. The differences between the lines are the cost of each.
    stream("stream, still screen, 60 fps", ContentFilter::ofDisplay(display), width, height, 60, false);
    stream("stream, moving content, 30 fps", ContentFilter::ofDisplay(display), width, height, 30, true);
    stream("stream, moving content, 60 fps", ContentFilter::ofDisplay(display), width, height, 60, true);
    stream("stream, moving content, 60 fps, toolbar left out", ContentFilter::ofDisplay(display, {toolbar}), width,
        height, 60, true);
    return 0;
}
