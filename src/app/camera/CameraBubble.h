#pragma once
// The camera bubble: a round, mirrored, live picture of the person's camera in a 180 pt window
// that floats above the others near the bottom-right corner of the main screen and can be dragged
// anywhere. Being an ordinary window, it is recorded with the screen; it is the one window of the
// program left in a display or area take while it shows.
//
// With no camera the bubble stays hidden and says so through failed(); a camera that fails or goes
// away while shown hides the bubble and says so too, so the recording never keeps a frozen face.
// Whoever owns the setting (the model) turns it off then.
//
// Threads: main thread only.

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

signals:
    // "No camera found." or "Camera stopped: " and why; the bubble is hidden by then.
    void failed(const QString& notice);

private:
    void show(const std::optional<std::string>& deviceId);
    void hide();
    void cameraFailed(const std::string& description);

    std::unique_ptr<CameraFrameSource> source_;
    std::unique_ptr<BubbleWindow> panel_;
    bool running_ = false;
};

// The program's own windows to leave out of a display or area take: all of `ownWindowIds` but
// the bubble while it shows.
std::vector<std::uint32_t> windowsToLeaveOut(std::vector<std::uint32_t> ownWindowIds, const CameraBubble& bubble);

}  // namespace corvandel
