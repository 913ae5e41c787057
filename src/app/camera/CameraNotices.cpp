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
    // The bubble still shows a camera: the setting stays on, and the chosen camera is again the one
    // shown, so that the menus do not tick a camera that failed.
    QObject::connect(
        &bubble, &CameraBubble::noticed, &model,
        [&model, &bubble](const QString& notice) {
            model.setMessage(notice.toStdString());
            if (model.cameraOn() && model.cameraID() != bubble.shownCamera())
                model.setCameraID(bubble.shownCamera());
        },
        Qt::QueuedConnection);
}

}  // namespace corvandel
