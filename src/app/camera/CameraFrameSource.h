#pragma once
// Where the camera bubble's pictures come from: the real cameras in the program, frames of the
// test's own in tests. Several cameras may run at once, so that the bubble keeps showing one
// while the next one starts.
//
// Threads: resolve() and open() on the main thread, and a stream is destroyed there. A stream's
// frame handler may be called on any thread (a camera's own); its failure handler is called on
// the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QVideoFrame;

namespace corvandel {

// One running camera. Destroying it stops the camera; neither handler runs once the destructor
// has returned.
class CameraStream {
public:
    virtual ~CameraStream() = default;
};

class CameraFrameSource {
public:
    using FrameHandler = std::function<void(const QVideoFrame& frame)>;
    // The camera failed or went away; the text says why. No frame follows.
    using FailureHandler = std::function<void(const std::string& description)>;

    virtual ~CameraFrameSource() = default;
    // The id of the camera `deviceId` names, or of the default camera when it is absent or names
    // none; nothing when there is no camera at all.
    virtual std::optional<std::string> resolve(const std::optional<std::string>& deviceId) = 0;
    // Starts the camera with the id `cameraId` (as resolve() gives it) beside those already
    // running. Null when it cannot even be set up; a camera that fails to start says so through
    // `failed` later.
    virtual std::unique_ptr<CameraStream> open(
        const std::string& cameraId, FrameHandler frames, FailureHandler failed) = 0;
};

}  // namespace corvandel
