#pragma once
// The camera through Qt Multimedia: a QCamera in a QMediaCaptureSession whose QVideoSink hands
// each frame over as an image. Linux asks no permission for a camera.
//
// Threads: main thread only.

#include <memory>

#include "app/camera/CameraFrameSource.h"

class QCamera;
class QMediaCaptureSession;
class QVideoSink;

namespace corvandel {

class QtCameraSource : public CameraFrameSource {
public:
    QtCameraSource();
    ~QtCameraSource() override;

    bool start(const std::optional<std::string>& deviceId, FrameHandler frames, FailureHandler failed) override;
    void stop() override;

private:
    std::unique_ptr<QMediaCaptureSession> session_;
    std::unique_ptr<QVideoSink> sink_;
    std::unique_ptr<QCamera> camera_;
};

}  // namespace corvandel
