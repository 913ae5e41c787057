#pragma once
// The camera bubble: a round, mirrored, live picture of the person's camera in a 180 pt window
// that floats above the others near the bottom-right corner of the main screen and can be dragged
// anywhere. Being an ordinary window, it is recorded with the screen; it is the one window of the
// program left in a display or area take while it shows.
//
// Choosing another camera while the bubble shows starts it beside the one shown; the bubble moves
// to it with its first picture, and a camera that fails to start leaves the previous one showing
// (said through noticed()). Only when no camera works does the bubble hide: with no camera at all,
// or when the one it shows fails or goes away with none to follow, it hides and says so through
// failed(), so the recording never keeps a frozen face. Whoever owns the setting (the model) turns
// it off then.
//
// Threads: main thread only. Frames are turned into pictures on CameraPictures' own thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QObject>
#include <QPointer>

#include "app/DesktopServices.h"
#include "app/camera/CameraFrameSource.h"

namespace corvandel {

class BubbleWindow;
class CameraPictures;

class CameraBubble : public QObject, public CameraBubbleControl {
    Q_OBJECT
public:
    static constexpr double size = 180;  // points

    // The program gives a QtCameraSource; tests their own frames.
    explicit CameraBubble(std::unique_ptr<CameraFrameSource> source, QObject* parent = nullptr);
    ~CameraBubble() override;

    void setVisible(bool visible, std::optional<std::string> deviceId) override;

    bool isShown() const;
    // The bubble's X window while it shows; nothing while it is hidden or was never made.
    std::optional<std::uint32_t> visibleWindowId() const;
    // The bubble's window, made on first show and kept (hidden) afterwards.
    QWidget* panel() const;
    // The id of the camera the bubble shows (or waits for the first picture of); nothing when off.
    std::optional<std::string> shownCamera() const;

signals:
    // "No camera found." or "Camera stopped: " and why; the bubble is hidden by then.
    void failed(const QString& notice);
    // "Could not switch cameras: " and why; the bubble keeps showing the camera it showed.
    void noticed(const QString& notice);

private:
    struct Running {
        int number = 0;
        std::string cameraId;
        std::unique_ptr<CameraStream> stream;
    };

    void show(const std::optional<std::string>& deviceId);
    void hide();
    void showPanel();
    std::optional<Running> openCamera(const std::string& cameraId);
    void pictureArrived(int stream, const QImage& picture);
    // Failures arrive queued, so a stream is never destroyed inside one of its own signals.
    void streamFailed(int stream, const std::string& description);

    std::unique_ptr<CameraFrameSource> source_;
    std::unique_ptr<BubbleWindow> panel_;
    std::unique_ptr<CameraPictures> pictures_;
    std::optional<Running> current_;  // the camera shown
    std::optional<Running> pending_;  // the camera chosen last, until its first picture
    int nextNumber_ = 1;
};

// The program's own windows to leave out of a display or area take: all of `ownWindowIds` but
// the bubble while it shows.
std::vector<std::uint32_t> windowsToLeaveOut(std::vector<std::uint32_t> ownWindowIds, const CameraBubble& bubble);

}  // namespace corvandel
