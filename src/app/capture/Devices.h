#pragma once
// The microphones and cameras the model offers.
//
// Threads: main thread (cameras come from Qt Multimedia, which needs the application object).

#include <string>
#include <vector>

#include "platform/pulse/Microphones.h"

namespace corvandel {

struct CameraDevice {
    std::string id;  // Qt's device id
    std::string name;
    bool operator==(const CameraDevice&) const = default;
};

namespace Devices {

// The sound server's sources that are not an output's monitor, in its order.
std::vector<AudioDevice> microphones();
// Video inputs as Qt Multimedia lists them; empty without a camera or before the application exists.
std::vector<CameraDevice> cameras();

}  // namespace Devices
}  // namespace corvandel
