/*
 * Records a display or one window on a thread of its own and hands the frames to a callback.
 * start() makes the X resources and takes a trial picture on the caller's thread, then gives
 * everything to run(), which drains events, ticks at the frame interval and sleeps in between.
 * Events mostly just update state; tick() decides from it whether a new picture is due, and
 * captureFrame() grabs, draws the pointer, converts and delivers. Other threads reach the loop
 * only through the stop flag, the pending filter and an eventfd that wakes it.
 */
#include "platform/x11/X11ScreenSource.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include "core/Log.h"
#include "platform/x11/ExclusionComposer.h"
#include "platform/x11/FrameConverter.h"
#include "platform/x11/ImageGrabber.h"
#include "platform/x11/WindowList.h"
#include "platform/x11/XcbSupport.h"

namespace corvandel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// An invalid, zero or negative interval becomes 1/60 s (16,666,666 ns). Anything shorter than 1 ms
// is raised to it, so 200,000 ns becomes 1,000,000 ns and the loop always has a step to advance
// by.
std::chrono::nanoseconds frameInterval(const MediaTime& minimumFrameInterval)
{
    // No interval means as fast as a screen refreshes.
    const std::chrono::nanoseconds refresh(1'000'000'000 / 60);
    if (!minimumFrameInterval.isValid())
        return refresh;
    const MediaTime nanoseconds = minimumFrameInterval.convertScale(MediaTime::nanoseconds);
    if (nanoseconds.value <= 0)
        return refresh;
    return std::chrono::nanoseconds(std::max<std::int64_t>(nanoseconds.value, 1'000'000));
}

CaptureError windowGone()
{
    return CaptureError(x11CaptureErrorDomain, windowGoneCode, "the window was closed");
}

}  // namespace

// Everything X lives on the capture thread once start() has handed over; before that (and on a
// failed start) start() alone touches it. `mutex_` guards only pendingFilter_.
class X11ScreenSource::Impl : public std::enable_shared_from_this<X11ScreenSource::Impl> {
public:
    Impl(ContentFilter filter, StreamConfiguration configuration, FrameHandler onFrame, StopHandler onStop)
        : filter_(std::move(filter))
        , configuration_(std::move(configuration))
        , onFrame_(std::move(onFrame))
        , onStop_(std::move(onStop))
        , wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    { }

    ~Impl()
    {
        if (wakeFd_ >= 0)
            close(wakeFd_);
    }

    void start();
    void stop();
    void updateContentFilter(ContentFilter filter);
    // False once the thread has been joined or detached, because thread_ then holds no thread's
    // id.
    bool isCaptureThread() const { return thread_.get_id() == std::this_thread::get_id(); }
    // For destruction from inside a handler, where a join would have the thread wait for itself.
    void detach()
    {
        if (thread_.joinable())
            thread_.detach();
    }

private:
    void setUp();
    void tearDown();
    void run();
    void wake();
    void drainEvents();
    void handleEvent(const xcb_generic_event_t* event);
    void tick();
    // Whether the windows left out or the display changed.
    bool applyPendingFilter();
    bool damageTouchesCapture();
    bool pointerMovedInCapture();
    void captureFrame();
    std::optional<GrabbedImage> grabDisplay(PixelRect& origin);
    std::optional<GrabbedImage> grabWindow(PixelRect& origin);
    PixelRect captureRect() const;
    // The configured size, else the source's rounded up to even.
    int outputWidth(const GrabbedImage& image) const
    {
        // The low bit is 1 only for odd sizes: 1365 becomes 1366, 1366 stays.
        return configuration_.width > 0 ? configuration_.width : image.width + (image.width & 1);
    }
    int outputHeight(const GrabbedImage& image) const
    {
        return configuration_.height > 0 ? configuration_.height : image.height + (image.height & 1);
    }
    void attachWindow();
    void detachWindow();
    bool nameWindowPixmap();
    void releaseWindowPixmap();
    void refreshCursorImage();
    void finishWith(CaptureError error);

    // Set at construction, read on the capture thread.
    ContentFilter filter_;
    StreamConfiguration configuration_;
    FrameHandler onFrame_;
    StopHandler onStop_;

    std::mutex mutex_;
    std::optional<ContentFilter> pendingFilter_;  // guarded by mutex_
    std::atomic<bool> stopRequested_{false};
    // Set by start() before the thread exists and cleared by run() as its last step, after
    // tearDown().
    std::atomic<bool> running_{false};
    const int wakeFd_;  // eventfd; -1 when none could be made (start() then fails)
    std::thread thread_;

    // Capture thread only.
    XcbConnection connection_;
    xcb_screen_t* screen_ = nullptr;
    std::unique_ptr<ImageGrabber> grabber_;
    std::unique_ptr<ExclusionComposer> composer_;
    FrameConverter converter_;
    std::uint8_t damageEventBase_ = 0;
    std::uint8_t xfixesEventBase_ = 0;
    xcb_damage_damage_t damage_ = 0;
    // A region on the server that receives the root's damage, so that its rectangles can be
    // fetched.
    xcb_xfixes_region_t damageRegion_ = 0;
    // A damage event has come since the last subtraction. At the non-empty report level the server
    // sends no further one until the damage is subtracted, so this must stay set until
    // damageTouchesCapture() has done that.
    bool damaged_ = false;
    // Asks for a frame even without damage. Cleared only after a successful grab, so a failed one
    // is tried again at the next tick.
    bool forceFrame_ = true;
    // Why the capture has to end by itself. Once set, run() leaves its loop and passes it to the
    // stop handler.
    std::optional<CaptureError> stopError_;

    // A window capture: the client window, the root's child that holds it, and its pixmap.
    xcb_window_t client_ = 0;
    xcb_window_t topLevel_ = 0;
    // The client may have a new top-level; the next tick attaches to it.
    bool topLevelChanged_ = false;
    PixelRect windowFrame_;
    bool windowMapped_ = false;
    xcb_pixmap_t windowPixmap_ = 0;

    CursorImage cursor_;
    // One cursor event sets both flags, but they are cleared apart: this one when the new image
    // has been fetched, the next one when a tick has weighed the change.
    bool cursorImageStale_ = true;
    bool cursorShapeChanged_ = false;
    int hotSpotX_ = 0;
    int hotSpotY_ = 0;
    // Far outside any screen, so the first query counts as a move and the rectangle of the
    // previous position meets no capture area.
    int pointerX_ = -1'000'000;
    int pointerY_ = -1'000'000;
};

// Does nothing while a capture runs. What can fail in the setup is done here, before the thread
// exists, so the caller gets the error as an exception and tearDown() removes whatever was already
// made.
void X11ScreenSource::Impl::start()
{
    if (running_)
        return;
    // A thread that ended by itself (window closed) may still be tearing down.
    if (thread_.joinable() && !isCaptureThread())
        thread_.join();
    stopRequested_ = false;
    stopError_.reset();
    forceFrame_ = true;
    try {
        setUp();
        // The first grab maps the shared memory and warms the conversion; the clock starts after it.
        PixelRect origin;
        auto warmUp = filter_.window ? grabWindow(origin) : grabDisplay(origin);
        // A window may be unmapped and have no picture yet; that is no failure, since the capture
        // waits for it to be mapped. A display must give one.
        if (!filter_.window && !warmUp)
            throw CaptureError(x11CaptureErrorDomain, grabFailedCode, "the X server refused to give the picture");
        if (warmUp)
            converter_.convert(warmUp->bgra, warmUp->strideBytes, warmUp->width, warmUp->height, outputWidth(*warmUp),
                outputHeight(*warmUp), configuration_.scalesToFit);
        if (wakeFd_ < 0)
            throw CaptureError(x11CaptureErrorDomain, grabFailedCode, "cannot make the capture thread's wake-up");
    } catch (...) {
        tearDown();
        throw;
    }
    // Set before the thread starts: a run() that ends at once must clear the flag after this line,
    // not before it.
    running_ = true;
    // The captured shared pointer keeps this object alive until the thread ends, even when the
    // X11ScreenSource is destroyed first.
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
}

// The flag is set before the wake-up, so the loop sees it when it comes out of its sleep. Called
// from another thread, this returns only after the capture thread has torn everything down.
void X11ScreenSource::Impl::stop()
{
    stopRequested_ = true;
    wake();
    if (isCaptureThread())
        return;  // asked from a handler: the thread ends once the handler returns
    if (thread_.joinable())
        thread_.join();
}

// Only the latest filter is kept: a second call before the first is picked up replaces it. The
// capture thread takes it at a tick, or right after a display grab.
void X11ScreenSource::Impl::updateContentFilter(ContentFilter filter)
{
    {
        std::lock_guard lock(mutex_);
        pendingFilter_ = std::move(filter);
    }
    wake();
}

void X11ScreenSource::Impl::wake()
{
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        // An eventfd adds up its writes, so many wake-ups merge into one. The result can be
        // ignored: when the counter is too full to add to, the descriptor is readable anyway.
        [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
    }
}

// May throw halfway with some resources made; start() then calls tearDown().
void X11ScreenSource::Impl::setUp()
{
    connection_ = connectToDisplay();
    xcb_connection_t* c = connection_.get();
    screen_ = defaultScreen(c);

    // These replies belong to the connection's cache and must not be freed, unlike the ones
    // wrapped in xcbReply().
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
    if (!damage || !damage->present || !xfixes || !xfixes->present)
        throw CaptureError(
            x11CaptureErrorDomain, missingExtensionCode, "the X server lacks the DAMAGE or XFIXES extension");
    if (filter_.window && (!composite || !composite->present))
        throw CaptureError(x11CaptureErrorDomain, missingExtensionCode, "the X server lacks the Composite extension");
    // Both extensions refuse every request until the client has said which version it speaks.
    auto xfixesVersion = xcbReply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    auto damageVersion = xcbReply(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (!xfixesVersion || !damageVersion)
        throw CaptureError(
            x11CaptureErrorDomain, missingExtensionCode, "the X server lacks the DAMAGE or XFIXES extension");
    // The server assigns extension event numbers at run time, so handleEvent() compares against
    // these bases.
    damageEventBase_ = damage->first_event;
    xfixesEventBase_ = xfixes->first_event;

    const xcb_format_t* formats = xcb_setup_pixmap_formats(xcb_get_setup(c));
    const int formatCount = xcb_setup_pixmap_formats_length(xcb_get_setup(c));
    // Depth and storage differ: a 24-bit screen may store its pixels in 3 or 4 bytes. What counts
    // is that the root's depth is stored in 32 bits.
    const bool fourBytes = std::any_of(formats, formats + formatCount,
        [&](const xcb_format_t& f) { return f.depth == screen_->root_depth && f.bits_per_pixel == 32; });
    if (!fourBytes)
        throw CaptureError(x11CaptureErrorDomain, grabFailedCode, "only 24- and 32-bit screens can be recorded");

    grabber_ = std::make_unique<ImageGrabber>(c);
    damageRegion_ = xcb_generate_id(c);
    xcb_xfixes_create_region(c, damageRegion_, 0, nullptr);
    if (configuration_.showsCursor)
        xcb_xfixes_select_cursor_input(c, screen_->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);

    // A window's damage object is made in attachWindow(), because it has to follow the top-level.
    // A display capture watches the whole root and sorts out the rectangles in
    // damageTouchesCapture().
    if (filter_.window) {
        client_ = filter_.window->id;
        attachWindow();
    } else {
        if (isEmpty(captureRect()))
            throw CaptureError(x11CaptureErrorDomain, grabFailedCode, "the area to record is outside the screen");
        damage_ = xcb_generate_id(c);
        xcb_damage_create(c, damage_, screen_->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        if (!filter_.excludedWindowIds.empty())
            composer_ = std::make_unique<ExclusionComposer>(c, screen_);
    }
    xcb_flush(c);
    // This catches a broken connection only. An error in one of the unchecked requests above
    // arrives later as an event of type 0.
    if (xcb_connection_has_error(c))
        throw CaptureError(x11CaptureErrorDomain, connectionLostCode, "the X connection was lost");
}

// Works from any point at which setUp() stopped, because ids that are still 0 are skipped. A
// second call finds no connection and returns.
void X11ScreenSource::Impl::tearDown()
{
    if (!connection_)
        return;
    xcb_connection_t* c = connection_.get();
    // The composer, and the grabber below, were built on this connection, so they have to go
    // before it does.
    composer_.reset();
    detachWindow();
    // For a window, detachWindow() has already destroyed the damage object.
    if (damage_ && !filter_.window)
        xcb_damage_destroy(c, damage_);
    damage_ = 0;
    if (damageRegion_)
        xcb_xfixes_destroy_region(c, damageRegion_);
    damageRegion_ = 0;
    grabber_.reset();
    // Round trip so that the undoing reaches the server before the connection goes.
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    std::free(reply);
    connection_.reset();
    screen_ = nullptr;
}

// Moves the redirection, the damage object and the event selection to the client's present
// top-level. It runs at setup and again after a reparenting. It throws when the window is gone or
// its depth is unsupported; start() passes that on to its caller, tick() turns it into a stop.
void X11ScreenSource::Impl::attachWindow()
{
    xcb_connection_t* c = connection_.get();
    // Looked up before the old top-level is let go, so that a failure here leaves the state intact
    // for tearDown().
    auto topLevel = topLevelWindow(c, client_);
    if (!topLevel)
        throw windowGone();
    detachWindow();
    topLevel_ = *topLevel;
    topLevelChanged_ = false;
    // Events first, then the state, so that no change falls between the two.
    const std::uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // The client tells of its own destruction and reparenting, the top-level of size and mapping.
    // Both are needed when a window manager has put a frame around the client.
    xcb_change_window_attributes(c, client_, XCB_CW_EVENT_MASK, &structure);
    if (topLevel_ != client_)
        xcb_change_window_attributes(c, topLevel_, XCB_CW_EVENT_MASK, &structure);
    // Automatic: the screen looks the same, and the window keeps its covered parts in its pixmap.
    xcb_composite_redirect_window(c, topLevel_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    damage_ = xcb_generate_id(c);
    xcb_damage_create(c, damage_, topLevel_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);

    auto geometry = xcbReply(xcb_get_geometry_reply(c, xcb_get_geometry(c, topLevel_), nullptr));
    auto attributes = xcbReply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, topLevel_), nullptr));
    if (!geometry || !attributes)
        throw windowGone();
    // The grab reads 4 bytes a pixel; 24- and 32-bit windows are all a desktop has today.
    if (geometry->depth != 24 && geometry->depth != 32)
        throw CaptureError(x11CaptureErrorDomain, grabFailedCode, "only 24- and 32-bit windows can be recorded");
    // The border is included because the pixmap that Composite names includes it: 800 wide with a
    // border of 1 gives 802.
    windowFrame_ = {geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
        geometry->height + 2 * geometry->border_width};
    windowMapped_ = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    forceFrame_ = true;
}

// A topLevel_ of 0 means nothing is attached. The event selection on the old top-level is left as
// it is; handleEvent() compares window ids, so late events from a former frame have no effect.
void X11ScreenSource::Impl::detachWindow()
{
    if (!topLevel_)
        return;
    xcb_connection_t* c = connection_.get();
    releaseWindowPixmap();
    if (damage_)
        xcb_damage_destroy(c, damage_);
    damage_ = 0;
    // The window may be gone already; the error that follows is harmless.
    xcb_composite_unredirect_window(c, topLevel_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    topLevel_ = 0;
}

// Names the top-level's pixmap on first need and keeps the name until a resize, an unmapping or a
// failed grab releases it. False means there is no picture to take now.
bool X11ScreenSource::Impl::nameWindowPixmap()
{
    if (windowPixmap_)
        return true;
    if (!windowMapped_)
        return false;
    xcb_connection_t* c = connection_.get();
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    // An unmapped window has no pixmap (BadMatch); MapNotify brings us back here.
    auto error = xcbReply(xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, topLevel_, pixmap)));
    if (error)
        return false;
    // Stored only after the checked request has come back without an error, so a non-zero value
    // stands for a name the server accepted.
    windowPixmap_ = pixmap;
    return true;
}

void X11ScreenSource::Impl::releaseWindowPixmap()
{
    if (windowPixmap_)
        xcb_free_pixmap(connection_.get(), windowPixmap_);
    windowPixmap_ = 0;
}

// The source rectangle is relative to the display: with a display at 1920,0, a source at 100,50
// starts at 2020,50 on the root. The result is clipped to the display and the root and may be
// empty. A display with an empty frame means the whole root.
PixelRect X11ScreenSource::Impl::captureRect() const
{
    const PixelRect root{0, 0, screen_->width_in_pixels, screen_->height_in_pixels};
    const PixelRect display = isEmpty(filter_.display.frame) ? root : filter_.display.frame;
    PixelRect rect = display;
    if (const auto& source = configuration_.sourceRect)
        rect = intersection({display.x + source->x, display.y + source->y, source->width, source->height}, display);
    return intersection(rect, root);
}

void X11ScreenSource::Impl::run()
{
    const auto interval = frameInterval(configuration_.minimumFrameInterval);
    auto nextTick = SteadyClock::now();
    xcb_connection_t* c = connection_.get();
    const int xcbFd = xcb_get_file_descriptor(c);
    while (!stopRequested_) {
        // Drained before every decision, so that a tick sees the newest window state and a lost
        // window ends the loop before another grab.
        drainEvents();
        if (!stopError_ && xcb_connection_has_error(c))
            stopError_ = CaptureError(x11CaptureErrorDomain, connectionLostCode, "the X connection was lost");
        if (stopError_ || stopRequested_)
            break;
        const auto now = SteadyClock::now();
        if (now >= nextTick) {
            tick();
            // Counting from the planned time, not from now, keeps the average rate. With a 16 ms
            // interval, a tick planned at 100 and run at 103 is followed by one at 116; run at
            // 140, it is followed by one at 156.
            nextTick += interval;
            if (nextTick <= now)
                nextTick = now + interval;  // late: skip the missed ticks instead of bursting
            // Goes back to draining and does not sleep yet: the replies awaited in tick() may have
            // brought events into xcb's own queue, where polling the socket would not see them.
            continue;
        }
        // Requests wait in a buffer on this side. Without the flush a damage subtraction could
        // stay there through the sleep, and the server would report no new damage.
        xcb_flush(c);
        pollfd fds[2] = {{xcbFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(nextTick - now);
        // nextTick lies after now here, so the wait is positive; 16,666,666 ns becomes 0 s and
        // 16,666,666 ns.
        timespec timeout{time_t(wait.count() / 1'000'000'000), long(wait.count() % 1'000'000'000)};
        if (ppoll(fds, 2, &timeout, nullptr) > 0 && (fds[1].revents & POLLIN)) {
            // Reading sets the eventfd back to 0. Left unread, it would end every later sleep at
            // once.
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t got = read(wakeFd_, &count, sizeof count);
        }
    }
    if (stopError_ && !stopRequested_) {
        // The stream's owner logs the stop with its own name; logging here too would say it twice.
        try {
            // Reached only when the capture ended by itself, not after stop(). An exception must
            // not leave the thread: it would end the process before tearDown().
            if (onStop_)
                onStop_(*stopError_);
        } catch (const std::exception& error) {
            Log::capture().error("stop handler failed: %s", error.what());
        }
    }
    tearDown();
    // Cleared last, so a start() that sees false has at most the end of this thread to wait for in
    // its join.
    running_ = false;
}

void X11ScreenSource::Impl::drainEvents()
{
    xcb_connection_t* c = connection_.get();
    // xcb hands over each event as allocated memory, which the caller has to free.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        handleEvent(event);
        std::free(event);
    }
}

void X11ScreenSource::Impl::handleEvent(const xcb_generic_event_t* event)
{
    // The top bit marks events that another client sent with SendEvent; without the mask they
    // would match none of the types below.
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == 0) {
        // Errors of requests whose reply nobody waits for: windows that went away between a
        // listing and a picture, an unredirect of a destroyed window. The next frame recovers.
        const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event);
        Log::capture().debug("X error %d on request %d.%d", error->error_code, error->major_code, error->minor_code);
        return;
    }
    if (type == damageEventBase_ + XCB_DAMAGE_NOTIFY) {
        const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
        // Damage that the composer claims is asked for later through takeDamage(). The rest
        // belongs to damage_, on the root or on the recorded window.
        if (!composer_ || !composer_->noteDamage(notify->damage))
            damaged_ = true;
        return;
    }
    if (type == xfixesEventBase_ + XCB_XFIXES_CURSOR_NOTIFY) {
        cursorImageStale_ = true;
        cursorShapeChanged_ = true;
        return;
    }
    if (!filter_.window)
        return;
    switch (type) {
    case XCB_DESTROY_NOTIFY: {
        const auto* destroy = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
        // Only the end of the client ends the capture. A frame can go while the client lives on
        // under another parent.
        if (destroy->window == client_)
            stopError_ = windowGone();
        else if (destroy->window == topLevel_)
            topLevelChanged_ = true;  // the window manager let go of its frame
        break;
    }
    case XCB_REPARENT_NOTIFY: {
        const auto* reparent = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
        if (reparent->window == client_)
            topLevelChanged_ = true;
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
        if (configure->window != topLevel_)
            break;
        const PixelRect frame{configure->x, configure->y, configure->width + 2 * configure->border_width,
            configure->height + 2 * configure->border_width};
        // A mere move changes where the window is, not what its pixmap holds, so it forces no
        // frame.
        if (frame.width != windowFrame_.width || frame.height != windowFrame_.height) {
            // The named pixmap keeps the old size and stops following the window: name it again.
            releaseWindowPixmap();
            forceFrame_ = true;
        }
        windowFrame_ = frame;
        break;
    }
    case XCB_MAP_NOTIFY:
        if (reinterpret_cast<const xcb_map_notify_event_t*>(event)->window == topLevel_) {
            windowMapped_ = true;
            forceFrame_ = true;
        }
        break;
    case XCB_UNMAP_NOTIFY:
        if (reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window == topLevel_) {
            // From here on nameWindowPixmap() refuses, and no frames are made until the window is
            // mapped again.
            windowMapped_ = false;
            releaseWindowPixmap();
        }
        break;
    default:
        break;
    }
}

// Only the display and the left-out windows can change during a capture; a switch between window
// and display, or to another window, is logged and dropped. X calls are made outside the lock, so
// updateContentFilter() never waits for the server.
bool X11ScreenSource::Impl::applyPendingFilter()
{
    std::optional<ContentFilter> pending;
    {
        std::lock_guard lock(mutex_);
        // The swap leaves pendingFilter_ empty, so each filter is handled once, whether it is
        // accepted or not.
        pending.swap(pendingFilter_);
    }
    if (!pending)
        return false;
    if (filter_.window) {
        if (!pending->window || pending->window->id != filter_.window->id)
            Log::capture().error("a window capture cannot change what it records");
        return false;
    }
    if (pending->window) {
        Log::capture().error("a display capture cannot change to a window");
        return false;
    }
    const PixelRect root{0, 0, screen_->width_in_pixels, screen_->height_in_pixels};
    if (!isEmpty(pending->display.frame) && isEmpty(intersection(pending->display.frame, root))) {
        Log::capture().error("ignoring a display outside the screen");
        return false;
    }
    // Order and duplicates carry no meaning: {7, 3, 7} and {3, 7} both become {3, 7}.
    auto sorted = [](std::vector<std::uint32_t> ids) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return ids;
    };
    // The same windows again (a periodic refresh) change nothing and make no frame.
    if (pending->display.frame == filter_.display.frame &&
        sorted(pending->excludedWindowIds) == sorted(filter_.excludedWindowIds))
        return false;
    filter_.display = std::move(pending->display);
    filter_.excludedWindowIds = std::move(pending->excludedWindowIds);
    // Made when windows are first left out, then kept until tearDown(), even if the list becomes
    // empty again.
    if (!filter_.excludedWindowIds.empty() && !composer_) {
        try {
            composer_ = std::make_unique<ExclusionComposer>(connection_.get(), screen_);
        } catch (const CaptureError& error) {
            Log::capture().error("cannot leave windows out: %s", error.what());
        }
    }
    forceFrame_ = true;
    return true;
}

// Tells whether anything recorded has changed, and resets the damage on the way. The answer is
// used up by asking, so call it once per tick.
bool X11ScreenSource::Impl::damageTouchesCapture()
{
    const bool beneathExcluded = composer_ && composer_->takeDamage();
    if (!damaged_)
        return beneathExcluded;
    damaged_ = false;
    xcb_connection_t* c = connection_.get();
    if (filter_.window) {
        // Discards all of the window's damage without looking at its shape, since any change in
        // the window counts. It also lets the server report the next one.
        xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
        return true;
    }
    // The root's damage covers every display; only a change inside the recorded rectangle counts.
    xcb_damage_subtract(c, damage_, XCB_NONE, damageRegion_);
    auto region = xcbReply(xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, damageRegion_), nullptr));
    if (!region)
        return true;
    const PixelRect capture = captureRect();
    // Asked only after the subtraction: returning earlier would leave the root's damage in place
    // and silence its events.
    if (beneathExcluded)
        return true;
    const xcb_rectangle_t* rectangles = xcb_xfixes_fetch_region_rectangles(region.get());
    static const std::vector<PixelRect> noHoles;
    const std::vector<PixelRect>& holes = composer_ ? composer_->holes() : noHoles;
    for (int i = 0; i < xcb_xfixes_fetch_region_rectangles_length(region.get()); ++i) {
        // Cut to the capture area first, so that the test below concerns only pixels that are
        // recorded.
        const PixelRect changed =
            intersection({rectangles[i].x, rectangles[i].y, rectangles[i].width, rectangles[i].height}, capture);
        if (isEmpty(changed))
            continue;
        // A left-out window repainting itself (the toolbar's clock) changes nothing recorded.
        const bool hidden = std::any_of(
            holes.begin(), holes.end(), [&](const PixelRect& hole) { return intersection(changed, hole) == changed; });
        // With a hole at 0,0 of 100 by 40, a change at 10,10 of 20 by 20 lies wholly inside and is
        // skipped; at 90,10 only 10 of its columns do, so it counts. A change covered only by two
        // holes together counts as well.
        if (!hidden)
            return true;
    }
    return false;
}

// Besides answering, it stores the pointer position that captureFrame() draws at. A new cursor
// shape counts like a move.
bool X11ScreenSource::Impl::pointerMovedInCapture()
{
    if (!configuration_.showsCursor)
        return false;
    xcb_connection_t* c = connection_.get();
    auto pointer = xcbReply(xcb_query_pointer_reply(c, xcb_query_pointer(c, screen_->root), nullptr));
    if (!pointer)
        return false;
    const bool moved = pointer->root_x != pointerX_ || pointer->root_y != pointerY_;
    if (!moved && !cursorShapeChanged_)
        return false;
    const PixelRect capture = filter_.window ? windowFrame_ : captureRect();
    // At least 64 pixels square, because a changed shape may not have been fetched yet and its
    // size is unknown until then.
    const int size = std::max({cursor_.width, cursor_.height, 64});
    const PixelRect before{pointerX_ - hotSpotX_, pointerY_ - hotSpotY_, size, size};
    const PixelRect after{pointer->root_x - hotSpotX_, pointer->root_y - hotSpotY_, size, size};
    pointerX_ = pointer->root_x;
    pointerY_ = pointer->root_y;
    cursorShapeChanged_ = false;
    // The old place matters as much as the new one: a pointer that has just left the area must
    // vanish from the next frame.
    return !isEmpty(intersection(before, capture)) || !isEmpty(intersection(after, capture));
}

void X11ScreenSource::Impl::tick()
{
    applyPendingFilter();
    // Done at the tick and not in the event handler, so that a destroyed frame and the reparenting
    // around it lead to one attachment.
    if (filter_.window && topLevelChanged_) {
        try {
            attachWindow();
        } catch (const CaptureError& error) {
            stopError_ = error;
            return;
        }
    }
    // Damage first: its subtraction must come before the grab so that a change during the grab
    // makes the next frame.
    const bool damaged = damageTouchesCapture();
    // Called even when damage has already decided the matter, because the frame needs the current
    // pointer position.
    const bool pointerMoved = pointerMovedInCapture();
    if (!(damaged || pointerMoved || forceFrame_))
        return;
    captureFrame();
}

// Sets origin to the captured area's place on the root, which the cursor drawing needs whichever
// drawable is read.
std::optional<GrabbedImage> X11ScreenSource::Impl::grabDisplay(PixelRect& origin)
{
    origin = captureRect();
    xcb_drawable_t source = screen_->root;
    PixelRect from = origin;
    if (composer_) {
        if (auto composed = composer_->compose(origin, filter_.excludedWindowIds)) {
            source = *composed;
            // The composed drawable holds just the captured area, so it is read from its own
            // corner and not from the position on the root.
            from = {0, 0, origin.width, origin.height};
        }
    }
    return grabber_->grab(source, from.x, from.y, from.width, from.height);
}

std::optional<GrabbedImage> X11ScreenSource::Impl::grabWindow(PixelRect& origin)
{
    origin = windowFrame_;
    if (!nameWindowPixmap())
        return std::nullopt;
    // The pixmap starts at the border's outer corner, so 0,0 and the frame's full size cover the
    // whole window.
    auto image = grabber_->grab(windowPixmap_, 0, 0, windowFrame_.width, windowFrame_.height);
    if (!image)
        releaseWindowPixmap();  // resized or unmapped meanwhile: its event follows
    return image;
}

// Asks the server only after a cursor event. If the reply fails, the stale flag stays set and the
// next frame asks again with the old image still in use.
void X11ScreenSource::Impl::refreshCursorImage()
{
    if (!cursorImageStale_)
        return;
    xcb_connection_t* c = connection_.get();
    auto image = xcbReply(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!image)
        return;
    cursorImageStale_ = false;
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(image.get());
    const int count = xcb_xfixes_get_cursor_image_cursor_image_length(image.get());
    cursor_.width = image->width;
    cursor_.height = image->height;
    cursor_.argb.assign(pixels, pixels + std::max(count, 0));
    // The hot spot is the pixel of the image that lies on the pointer position, so it is
    // subtracted wherever the image is placed.
    hotSpotX_ = image->xhot;
    hotSpotY_ = image->yhot;
}

void X11ScreenSource::Impl::captureFrame()
{
    if (configuration_.showsCursor)
        refreshCursorImage();
    // Taken before the grab, so that the time spent grabbing and converting does not shift the
    // frame's time stamp.
    const MediaTime time = hostClockNow();
    PixelRect origin;
    auto image = filter_.window ? grabWindow(origin) : grabDisplay(origin);
    // The program names a window of its own to leave out before it asks the server to show it.
    // A change that came while the picture was taken may be such a window, already on the picture:
    // it is taken again with the window left out.
    for (int again = 0; image && !filter_.window && again < 3 && applyPendingFilter(); ++again)
        image = grabDisplay(origin);
    if (!image)
        return;  // forceFrame_ stays set: the next tick tries again
    forceFrame_ = false;
    if (configuration_.showsCursor) {
        // In root coordinates: a pointer at 500,300 with a hot spot of 4,4 puts the image's corner
        // at 496,296. The captured area's origin goes along because the picture starts there.
        cursor_.x = pointerX_ - hotSpotX_;
        cursor_.y = pointerY_ - hotSpotY_;
        drawCursor(image->bgra, image->strideBytes, image->width, image->height, cursor_, origin.x, origin.y);
    }
    auto pixels = converter_.convert(image->bgra, image->strideBytes, image->width, image->height, outputWidth(*image),
        outputHeight(*image), configuration_.scalesToFit);
    // A stop may have been asked for during the grab; no frame is delivered then.
    if (stopRequested_ || !onFrame_)
        return;
    try {
        // The handler runs on the capture thread, so a slow one delays the next tick. What it
        // throws is logged and the capture goes on.
        onFrame_(VideoSample{std::move(pixels), time, MediaTime::invalid()}, FrameStatus::complete);
    } catch (const std::exception& error) {
        Log::capture().error("frame handler failed: %s", error.what());
    }
}

X11ScreenSource::X11ScreenSource(
    ContentFilter filter, StreamConfiguration configuration, FrameHandler onFrame, StopHandler onStop)
    : impl_(std::make_shared<Impl>(std::move(filter), std::move(configuration), std::move(onFrame), std::move(onStop)))
{ }

X11ScreenSource::~X11ScreenSource()
{
    // From another thread this joins. From a handler it cannot, and destroying a std::thread that
    // is still joinable ends the program, hence the detach below.
    impl_->stop();
    if (impl_->isCaptureThread())
        impl_->detach();  // the thread holds the state until it ends
}

void X11ScreenSource::start()
{
    impl_->start();
}

// Once this returns on a thread other than the capture thread, no frame or stop handler runs any
// more.
void X11ScreenSource::stop()
{
    impl_->stop();
}

void X11ScreenSource::updateContentFilter(ContentFilter filter)
{
    impl_->updateContentFilter(std::move(filter));
}

}  // namespace corvandel
