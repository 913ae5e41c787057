#pragma once
// The desktop services the model asks for, on Qt: the person's browser, the clipboard, the
// program's own windows, the settings window and the one termination.
//
// Threads: main thread only.

#include <functional>
#include <memory>

#include "app/DesktopServices.h"

namespace corvandel {

class CameraBubble;
class Termination;

class QtDesktopServices : public DesktopServices {
public:
    explicit QtDesktopServices(Termination& termination);
    ~QtDesktopServices() override;

    void openURL(const std::string& url) override;
    void copyToClipboard(const std::string& text) override;
    void showSettings() override;
    std::vector<std::uint32_t> ownWindowIds() override;
    void terminate() override;

    // Filled by whoever owns the settings window.
    std::function<void()> showSettingsHook;
    // The camera bubble is recorded, so it is never among the windows left out.
    void setCameraBubble(const CameraBubble* bubble) { cameraBubble_ = bubble; }
    // Called when one of the program's top-level windows (a menu, a tip, a card's window) is about
    // to appear: it is visible and has its X id already, but the X server has not mapped it yet,
    // so a take can leave it out from its first frame on. Set once the application object exists.
    void watchOwnWindows(std::function<void()> showing);

private:
    class ShowWatch;

    Termination& termination_;
    const CameraBubble* cameraBubble_ = nullptr;
    std::unique_ptr<ShowWatch> showWatch_;
};

}  // namespace corvandel
