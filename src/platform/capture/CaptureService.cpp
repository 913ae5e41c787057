#include "platform/capture/CaptureService.h"

#include <cstdlib>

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

bool isSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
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
    if (isSet("DISPLAY"))
        return makeX11PulseCaptureService();
    if (isSet("WAYLAND_DISPLAY"))
        return unavailableCaptureService("screen capture on Wayland is not available yet; log in to an X11 session");
    return unavailableCaptureService("no display");
}

}  // namespace corvandel
