#include "app/camera/QtCameraSource.h"

#include <mutex>

#include <QCamera>
#include <QCameraDevice>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QVideoFrame>
#include <QVideoSink>

namespace corvandel {
namespace {

// Closed by the stream's destructor; a frame handler that has begun holds it open until it ends.
struct Gate {
    std::mutex mutex;
    bool open = true;  // guarded by mutex
};

class QtCameraStream : public CameraStream {
public:
    QtCameraStream(
        const QCameraDevice& device, CameraFrameSource::FrameHandler frames, CameraFrameSource::FailureHandler failed)
        : gate_(std::make_shared<Gate>())
        , session_(std::make_unique<QMediaCaptureSession>())
        , sink_(std::make_unique<QVideoSink>())
        , camera_(std::make_unique<QCamera>(device))
    {
        session_->setCamera(camera_.get());
        session_->setVideoSink(sink_.get());
        // Direct: the frame goes on from the thread the backend delivers it on, without a stop
        // on the main thread.
        QObject::connect(
            sink_.get(), &QVideoSink::videoFrameChanged, sink_.get(),
            [gate = gate_, frames](const QVideoFrame& frame) {
                std::lock_guard lock(gate->mutex);
                if (gate->open)
                    frames(frame);
            },
            Qt::DirectConnection);
        // A camera that is unplugged or refuses to start reports an error; so does one that goes
        // inactive while it should be running.
        QCamera* camera = camera_.get();
        QObject::connect(
            camera, &QCamera::errorOccurred, camera, [failed, camera](QCamera::Error, const QString& text) {
                camera->disconnect();
                failed(text.isEmpty() ? std::string("the camera stopped") : text.toStdString());
            });
        QObject::connect(camera, &QCamera::activeChanged, camera, [failed, camera](bool active) {
            if (!active) {
                camera->disconnect();
                failed("the camera stopped");
            }
        });
        camera_->start();
    }

    ~QtCameraStream() override
    {
        {
            std::lock_guard lock(gate_->mutex);
            gate_->open = false;
        }
        camera_->disconnect();
        camera_->stop();
        session_->setVideoSink(nullptr);
        session_->setCamera(nullptr);
    }

private:
    std::shared_ptr<Gate> gate_;
    std::unique_ptr<QMediaCaptureSession> session_;
    std::unique_ptr<QVideoSink> sink_;
    std::unique_ptr<QCamera> camera_;
};

}  // namespace

std::optional<std::string> QtCameraSource::resolve(const std::optional<std::string>& deviceId)
{
    const QList<QCameraDevice> devices = QMediaDevices::videoInputs();
    if (devices.isEmpty())
        return std::nullopt;
    if (deviceId)
        for (const QCameraDevice& candidate : devices)
            if (candidate.id().toStdString() == *deviceId)
                return *deviceId;
    const QCameraDevice fallback = QMediaDevices::defaultVideoInput();
    return (fallback.isNull() ? devices.front() : fallback).id().toStdString();
}

std::unique_ptr<CameraStream> QtCameraSource::open(
    const std::string& cameraId, FrameHandler frames, FailureHandler failed)
{
    for (const QCameraDevice& device : QMediaDevices::videoInputs())
        if (device.id().toStdString() == cameraId)
            return std::make_unique<QtCameraStream>(device, std::move(frames), std::move(failed));
    return nullptr;
}

}  // namespace corvandel
