/*
 * Passes on the platform's microphone list and copies Qt's video inputs into plain structs.
 */
#include "app/capture/Devices.h"

#include <QCameraDevice>
#include <QCoreApplication>
#include <QMediaDevices>

namespace corvandel::Devices {

std::vector<AudioDevice> microphones()
{
    return listMicrophones();
}

std::vector<CameraDevice> cameras()
{
    std::vector<CameraDevice> result;
    if (!QCoreApplication::instance())
        return result;
    // The id's bytes are copied as they are; the description becomes UTF-8.
    for (const auto& device : QMediaDevices::videoInputs())
        result.push_back({device.id().toStdString(), device.description().toStdString()});
    return result;
}

}  // namespace corvandel::Devices
