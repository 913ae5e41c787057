#include "platform/capture/CaptureService.h"

#include <cstdlib>
#include <string_view>

#include "platform/capture/X11PulseCaptureService.h"

namespace corvandel {
namespace {

class UnavailableCaptureService final : public CaptureService {
public:
    explicit UnavailableCaptureService(std::string reason)
        : reason_(std::move(reason))
    { }

    ShareableContent shareableContent(bool) override { return {}; }

    std::unique_ptr<CaptureStream> makeStream(ContentFilter, StreamConfiguration, CaptureStream::StopHandler) override
    {
        throw CaptureError("CaptureService", 1, reason_);
    }

    std::string unavailableReason() const override { return reason_; }

private:
    const std::string reason_;
};

// A variable set to the empty string counts as unset, so DISPLAY="" leads to the no-display
// service.
bool isSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

bool equals(const char* name, std::string_view expected)
{
    const char* value = std::getenv(name);
    return value && value == expected;
}

}  // namespace

std::shared_ptr<CaptureService> unavailableCaptureService(std::string reason)
{
    return std::make_shared<UnavailableCaptureService>(std::move(reason));
}

std::shared_ptr<CaptureService> platformCaptureService()
{
    // Under Wayland, Xwayland also sets DISPLAY but shows only X11 clients' windows; that stays so
    // until a PipeWire backend is chosen here for Wayland sessions.
    const bool wayland = equals("XDG_SESSION_TYPE", "wayland") || isSet("WAYLAND_DISPLAY");
    // The override must be exactly "1"; "true" leaves the Wayland refusal in place. It lifts only
    // that refusal: DISPLAY must still be set below.
    if (wayland && !equals("CORVANDEL_FORCE_X11", "1"))
        return unavailableCaptureService(waylandSessionReason);
    if (isSet("DISPLAY"))
        return makeX11PulseCaptureService();
    return unavailableCaptureService(noDisplayReason);
}

}  // namespace corvandel
