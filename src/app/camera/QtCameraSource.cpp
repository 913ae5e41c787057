#include "app/camera/QtCameraSource.h"

#include <QCamera>
#include <QCameraDevice>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QVideoFrame>
#include <QVideoSink>

namespace corvandel {

QtCameraSource::QtCameraSource() = default;

QtCameraSource::~QtCameraSource()
{
    stop();
}

bool QtCameraSource::start(const std::optional<std::string>& deviceId, FrameHandler frames, FailureHandler failed)
{
    stop();
    const QList<QCameraDevice> devices = QMediaDevices::videoInputs();
    if (devices.isEmpty())
        return false;
    QCameraDevice device = QMediaDevices::defaultVideoInput();
    if (device.isNull())
        device = devices.front();
    if (deviceId) {
        for (const QCameraDevice& candidate : devices)
            if (candidate.id().toStdString() == *deviceId)
                device = candidate;
    }

    session_ = std::make_unique<QMediaCaptureSession>();
    sink_ = std::make_unique<QVideoSink>();
    camera_ = std::make_unique<QCamera>(device);
    session_->setCamera(camera_.get());
    session_->setVideoSink(sink_.get());
    QObject::connect(sink_.get(), &QVideoSink::videoFrameChanged, sink_.get(),
        [frames](const QVideoFrame& frame) { frames(frame.toImage()); });
    // A camera that is unplugged or refuses to start reports an error; so does one that goes
    // inactive while it should be running.
    QCamera* camera = camera_.get();
    QObject::connect(camera, &QCamera::errorOccurred, camera, [failed, camera](QCamera::Error, const QString& text) {
        failed(text.isEmpty() ? std::string("the camera stopped") : text.toStdString());
        camera->disconnect();
    });
    QObject::connect(camera, &QCamera::activeChanged, camera, [failed, camera](bool active) {
        if (!active) {
            failed("the camera stopped");
            camera->disconnect();
        }
    });
    camera_->start();
    return true;
}

void QtCameraSource::stop()
{
    if (camera_) {
        camera_->disconnect();
        camera_->stop();
    }
    if (sink_)
        sink_->disconnect();
    camera_.reset();
    sink_.reset();
    session_.reset();
}

}  // namespace corvandel
