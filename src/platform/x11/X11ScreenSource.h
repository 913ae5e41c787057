#pragma once
// The picture of one display, area or window of the X server, as a paced stream of I420 frames.
//
// Display and area: MIT-SHM grabs of the root (an area is `configuration.sourceRect`, display-local
// pixels). Leaving windows out: the top-level windows are redirected automatically (the screen the
// person sees does not change) and the parts of the picture under the excluded windows are composed
// again on the server with RENDER from the other windows in stacking order over the root background.
// Window: Composite keeps the window's own contents even when it is covered; its frame
// (decorations included) is what is recorded.
//
// Pacing: one grab per `configuration.minimumFrameInterval` at most. A frame is delivered only when
// something changed since the last one (DAMAGE, the cursor, a new filter) and the first frame always;
// a still screen delivers nothing. Every delivered frame has FrameStatus::complete, is an I420
// PixelBuffer of configuration.width × height (the source's size when those are 0), stamped with
// hostClockNow() at the grab, BT.601 limited range. With scalesToFit the picture keeps its aspect and
// is centred on black; without it, it is drawn at its own size from the top left.
//
// Threads: start(), stop(), the destructor and updateContentFilter() may be called from any thread
// (not concurrently with each other, except updateContentFilter). Both handlers run on the source's
// own thread, one at a time, and must return quickly; no handler runs after stop() returns. stop()
// or the destructor called from inside a handler only asks the thread to end.

#include <functional>
#include <memory>

#include "core/media/Samples.h"
#include "platform/CaptureTypes.h"

namespace corvandel {

class X11ScreenSource {
public:
    using FrameHandler = std::function<void(const VideoSample& sample, FrameStatus status)>;
    // Told once when the stream ends by itself: the window was destroyed, the X connection was lost.
    using StopHandler = std::function<void(const CaptureError& error)>;

    X11ScreenSource(ContentFilter filter, StreamConfiguration configuration, FrameHandler onFrame, StopHandler onStop);
    ~X11ScreenSource();
    X11ScreenSource(const X11ScreenSource&) = delete;
    X11ScreenSource& operator=(const X11ScreenSource&) = delete;

    // Connects, prepares the grab and makes one warm-up grab, then starts the frame clock.
    // Throws CaptureError: no display, a missing X extension, the window does not exist.
    // Calling it again while running does nothing.
    void start();
    // Idempotent.
    void stop();
    // Effective from the next frame, which is delivered even when nothing else changed.
    // Switching between a window and a display is not supported: only the excluded windows (and,
    // for a display, the display) of a display filter are taken over.
    void updateContentFilter(ContentFilter filter);

    class Impl;

private:
    std::shared_ptr<Impl> impl_;  // shared with the thread, which may outlive a destructor run by a handler
};

// The domain of every CaptureError of the X11 backend, and its codes.
inline constexpr const char* x11CaptureErrorDomain = "X11Capture";
enum X11CaptureErrorCode : long {
    noDisplayCode = 1,
    missingExtensionCode = 2,
    windowGoneCode = 3,
    connectionLostCode = 4,
    grabFailedCode = 5,
};

}  // namespace corvandel
