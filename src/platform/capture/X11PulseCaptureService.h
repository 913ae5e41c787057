#pragma once
// The X11 backend of the capture service: pictures from an X11ScreenSource, the computer's sound
// and a microphone from PulseAudio record streams. Only platformCaptureService() makes it.
//
// There is no per-display sound on Linux: a stream that captures audio records the default
// output's monitor whatever its filter, following the default when it changes, and
// excludesCurrentProcessAudio has no effect (this program plays no sound while it records).

#include <memory>

#include "platform/capture/CaptureService.h"

namespace corvandel {

std::shared_ptr<CaptureService> makeX11PulseCaptureService();

}  // namespace corvandel
