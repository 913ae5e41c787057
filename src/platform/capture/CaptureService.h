#pragma once
// The platform's screen-capture service: what can be captured, and capture streams of it.
// platformCaptureService() is the one place that picks the backend for this session (X11 with
// PulseAudio today); when none can work it gives a service that says why instead of a null.
//
// Threads: every function may be called from any thread.

#include <memory>
#include <string>

#include "platform/CaptureTypes.h"
#include "platform/capture/CaptureStream.h"

namespace corvandel {

class CaptureService {
public:
    virtual ~CaptureService() = default;

    // Empty when the backend is unavailable. Displays primary first, windows front to back.
    // Throws CaptureError when the display server answers with an error.
    virtual ShareableContent shareableContent(bool onScreenWindowsOnly) = 0;

    // A stream that is not started yet. Throws CaptureError (the unavailable backend always does).
    virtual std::unique_ptr<CaptureStream> makeStream(
        ContentFilter filter, StreamConfiguration configuration, CaptureStream::StopHandler onStop) = 0;

    // Empty when capture can work; otherwise why it cannot, for people to read.
    virtual std::string unavailableReason() const = 0;
};

// Why capture is unavailable without any display server.
inline constexpr const char* noDisplayReason = "no display";
// Why capture is unavailable in a Wayland session: there Xwayland also sets $DISPLAY, but its root
// window shows only X11 programs, so a take would record a black screen.
inline constexpr const char* waylandSessionReason =
    "Corvandel records X11 sessions for now — choose an X11 (Xorg) session when you log in.";

// The backend for this session: X11 when $DISPLAY names a server and the session is not Wayland
// ($XDG_SESSION_TYPE "wayland" or $WAYLAND_DISPLAY set), unless $CORVANDEL_FORCE_X11 is "1";
// otherwise one that says why.
std::shared_ptr<CaptureService> platformCaptureService();

// The service that cannot capture: no content, and every stream fails with `reason`.
std::shared_ptr<CaptureService> unavailableCaptureService(std::string reason);

}  // namespace corvandel
