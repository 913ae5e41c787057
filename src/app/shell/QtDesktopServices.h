#pragma once
// The desktop services the model asks for, on Qt: the person's browser, the clipboard, the
// program's own windows, the settings window and the one termination.
//
// Threads: main thread only.

#include <functional>

#include "app/DesktopServices.h"

class QWindow;

namespace corvandel {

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

    // A window carrying this property set to true is the camera bubble: never left out of a take.
    static constexpr const char* cameraBubbleProperty = "corvandelCameraBubble";
    static bool isCameraBubble(const QWindow& window);

private:
    Termination& termination_;
};

}  // namespace corvandel
