#pragma once
// Where the camera bubble's pictures come from: the real camera in the program, frames of the
// test's own in tests.
//
// Threads: main thread only; both handlers are called on the main thread.

#include <functional>
#include <optional>
#include <string>

#include <QImage>

namespace corvandel {

class CameraFrameSource {
public:
    using FrameHandler = std::function<void(const QImage& frame)>;
    // The camera failed or went away; the text says why. No frame follows until the next start.
    using FailureHandler = std::function<void(const std::string& description)>;

    virtual ~CameraFrameSource() = default;
    // Starts the camera `deviceId` (the default camera when absent or unknown), replacing one
    // already running. False when there is no camera at all; nothing runs then.
    virtual bool start(const std::optional<std::string>& deviceId, FrameHandler frames, FailureHandler failed) = 0;
    // Stops the camera; no handler is called afterwards.
    virtual void stop() = 0;
};

}  // namespace corvandel
