#pragma once
// What the X11 capture tests share: a private X screen per test (so that tests running at the same
// time never cover each other's windows), plain coloured windows made with XCB, a collector of
// delivered frames, and the colour of an I420 pixel.
//
// Threads: a PrivateScreen is used from the test's thread; a FrameCollector's handlers may be
// called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "Process.h"
#include "core/media/Samples.h"
#include "platform/CaptureTypes.h"
#include "platform/x11/X11ScreenSource.h"

namespace corvandel::testing {

class PrivateScreen {
public:
    // An Xvfb of width × height; DISPLAY names it until the object goes.
    PrivateScreen(int width, int height);
    ~PrivateScreen();
    PrivateScreen(const PrivateScreen&) = delete;
    PrivateScreen& operator=(const PrivateScreen&) = delete;

    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const;

    // Mapped (unless told otherwise) and painted when it returns; 0xRRGGBB.
    xcb_window_t createWindow(PixelRect frame, std::uint32_t rgb, const std::string& title = {}, bool mapped = true);
    void fill(xcb_window_t window, std::uint32_t rgb);
    // Repaints only `part` (window pixels) in the new colour.
    void fillPart(xcb_window_t window, std::uint32_t rgb, PixelRect part);
    void moveResize(xcb_window_t window, PixelRect frame);
    void raise(xcb_window_t window);
    void map(xcb_window_t window);
    void unmap(xcb_window_t window);
    void destroy(xcb_window_t window);
    void warpPointer(int x, int y);
    // Gives the window a bounding shape of these rectangles (window pixels), as xeyes -shape does.
    void shape(xcb_window_t window, const std::vector<PixelRect>& parts);
    // A desktop picture as feh and desktop environments set one: the root's background and
    // _XROOTPMAP_ID, here a pixmap of the screen's size in two halves, `left` and `right`.
    void setRootPicture(std::uint32_t left, std::uint32_t right);
    // Waits until the server has done everything asked so far.
    void sync();
    // Ends the X server under the feet of whoever is connected.
    void killServer();

private:
    std::unique_ptr<XvfbScreen> server_;
    xcb_connection_t* connection_ = nullptr;
    std::optional<std::string> previousDisplay_;
};

// Collects what an X11ScreenSource delivers.
class FrameCollector {
public:
    X11ScreenSource::FrameHandler frameHandler();
    X11ScreenSource::StopHandler stopHandler();

    std::size_t frameCount();
    std::shared_ptr<const PixelBuffer> lastPicture();
    std::vector<VideoSample> frames();
    std::optional<CaptureError> stopError();

    // The first frame after the `skip` first ones whose picture satisfies `test`; nothing on timeout.
    // The waits end as soon as what they wait for is there; the long limits are for loaded machines.
    std::shared_ptr<const PixelBuffer> waitForPicture(const std::function<bool(const PixelBuffer&)>& test,
        std::chrono::milliseconds timeout = std::chrono::seconds(30), std::size_t skip = 0);
    bool waitForFrames(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool waitForStop(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Until no frame has come for `quiet`; false if frames still come after `timeout`.
    bool waitForQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<VideoSample> frames_;
    std::optional<CaptureError> stopError_;
    std::size_t stopCount_ = 0;
    std::vector<FrameStatus> statuses_;
};

struct Rgb {
    int red = 0;
    int green = 0;
    int blue = 0;
};

// BT.601 limited range back to RGB.
Rgb colourAt(const PixelBuffer& picture, int x, int y);
// Within `tolerance` in every channel of 0xRRGGBB.
bool isColour(const PixelBuffer& picture, int x, int y, std::uint32_t rgb, int tolerance = 12);
std::string describe(const PixelBuffer& picture, int x, int y);

}  // namespace corvandel::testing
