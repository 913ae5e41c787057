#pragma once
// The cameras through Qt Multimedia: each stream is a QCamera in a QMediaCaptureSession whose
// QVideoSink hands each frame over as it comes, on the thread it comes on. Linux asks no
// permission for a camera.
//
// Threads: main thread only, but for the frame handlers (see CameraFrameSource).

#include "app/camera/CameraFrameSource.h"

namespace corvandel {

class QtCameraSource : public CameraFrameSource {
public:
    std::optional<std::string> resolve(const std::optional<std::string>& deviceId) override;
    std::unique_ptr<CameraStream> open(
        const std::string& cameraId, FrameHandler frames, FailureHandler failed) override;
};

}  // namespace corvandel
