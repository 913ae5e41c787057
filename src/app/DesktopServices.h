#pragma once
// What the model asks of the desktop it runs on. The program's shell implements these on Qt and
// X11; tests give their own. Main thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvandel {

class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    // Opens an address in the person's default browser.
    virtual void openURL(const std::string& url) = 0;
    // Leaves exactly one plain-text item on the clipboard.
    virtual void copyToClipboard(const std::string& text) = 0;
    // Shows the one settings window and brings it to the front.
    virtual void showSettings() = 0;
    // The program's own windows (X ids) to leave out of a display or area take; the camera bubble
    // is never among them, so that it is recorded.
    virtual std::vector<std::uint32_t> ownWindowIds() = 0;
    // Ends the program through the one deferred termination that saves waiting uploads first.
    virtual void terminate() = 0;
};

// The camera bubble as the model drives it.
class CameraBubbleControl {
public:
    virtual ~CameraBubbleControl() = default;
    // Shows the bubble with the camera `deviceId` (the default camera when absent or unknown), or
    // hides it.
    virtual void setVisible(bool visible, std::optional<std::string> deviceId) = 0;
};

}  // namespace corvandel
