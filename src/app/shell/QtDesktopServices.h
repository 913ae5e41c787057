#pragma once
// The desktop services the model asks for, on Qt: the person's browser, the clipboard, the
// program's own windows, the settings window and the one termination.
//
// Threads: main thread only.

#include <functional>

#include "app/DesktopServices.h"

namespace corvandel {

class CameraBubble;
class Termination;

class QtDesktopServices : public DesktopServices {
public:
    explicit QtDesktopServices(Termination& termination);

    void openURL(const std::string& url) override;
    void copyToClipboard(const std::string& text) override;
    void showSettings() override;
    std::vector<std::uint32_t> ownWindowIds() override;
    void terminate() override;

    // Filled by whoever owns the settings window.
    std::function<void()> showSettingsHook;
    // The camera bubble is recorded, so it is never among the windows left out.
    void setCameraBubble(const CameraBubble* bubble) { cameraBubble_ = bubble; }

private:
    Termination& termination_;
    const CameraBubble* cameraBubble_ = nullptr;
};

}  // namespace corvandel
