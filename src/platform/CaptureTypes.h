#pragma once
// What the capture backends (X11 picture, PulseAudio sound) and the screen recorder share.
// Pixels and root-window coordinates throughout, origin top left.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/media/MediaTime.h"

namespace corvandel {

struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelRect&) const = default;
};

struct Display {
    std::uint32_t id = 0;  // the RandR monitor's name atom; 0 for the whole root
    std::string name;      // "DP-1", or "screen" for the whole root
    PixelRect frame;       // in root-window pixels
    double scale = 1;      // pixels per point
    bool primary = false;

    double pointWidth() const { return frame.width / scale; }
    double pointHeight() const { return frame.height / scale; }
    bool operator==(const Display&) const = default;
};

// A top-level window as the window list shows it.
struct CaptureWindow {
    std::uint32_t id = 0;         // the client window's X id
    std::string title;            // _NET_WM_NAME, else WM_NAME
    std::string applicationName;  // WM_CLASS class part
    int processId = 0;            // _NET_WM_PID, 0 when unknown
    PixelRect frame;              // the window's frame (decorations included) in root pixels
    bool onScreen = true;         // mapped and viewable
    bool operator==(const CaptureWindow&) const = default;
};

struct ShareableContent {
    std::vector<Display> displays;       // primary first
    std::vector<CaptureWindow> windows;  // front to back
};

// One window (followed wherever it is, even when covered), or a display leaving out windows.
struct ContentFilter {
    std::optional<CaptureWindow> window;
    Display display;
    std::vector<std::uint32_t> excludedWindowIds;

    static ContentFilter ofWindow(CaptureWindow window) { return {std::move(window), {}, {}}; }
    static ContentFilter ofDisplay(Display display, std::vector<std::uint32_t> excluding = {})
    {
        return {std::nullopt, std::move(display), std::move(excluding)};
    }
};

struct StreamConfiguration {
    int width = 0;  // output pixels
    int height = 0;
    MediaTime minimumFrameInterval = MediaTime::make(1, 30);
    int queueDepth = 6;
    bool showsCursor = true;
    bool scalesToFit = true;
    std::optional<PixelRect> sourceRect;  // display-local pixels; the whole content when absent
    bool capturesAudio = false;           // the computer's sound (the default output's monitor)
    bool excludesCurrentProcessAudio = true;
    int sampleRate = 48'000;
    int channelCount = 2;
    bool capturesMicrophone = false;
    std::optional<std::string> microphoneDeviceId;  // the default source when absent
};

// complete: the picture changed since the last frame (or it is the first). idle: nothing changed.
enum class FrameStatus { complete, idle, blank, stopped };

enum class StreamOutputType { screen, audio, microphone };

// A capture failure. what() is the description people read.
class CaptureError : public std::runtime_error {
public:
    CaptureError(std::string domain, long code, const std::string& description)
        : std::runtime_error(description)
        , domain_(std::move(domain))
        , code_(code)
    { }
    const std::string& domain() const { return domain_; }
    long code() const { return code_; }

private:
    std::string domain_;
    long code_;
};

}  // namespace corvandel
