#include "app/camera/CameraNotices.h"

#include "app/AppModel.h"
#include "app/camera/CameraBubble.h"

namespace corvandel {

void reportCameraFailures(CameraBubble& bubble, AppModel& model)
{
    // Queued: the bubble may fail while the model is still inside its own setCameraOn(true).
    QObject::connect(
        &bubble, &CameraBubble::failed, &model,
        [&model](const QString& notice) {
            model.setMessage(notice.toStdString());
            model.setCameraOn(false);
        },
        Qt::QueuedConnection);
    // The bubble still shows a camera: the setting stays on.
    QObject::connect(
        &bubble, &CameraBubble::noticed, &model,
        [&model](const QString& notice) { model.setMessage(notice.toStdString()); }, Qt::QueuedConnection);
}

}  // namespace corvandel
