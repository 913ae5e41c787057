#pragma once
// The area picker: covers every monitor with an overlay, dims all but the selection, lets the
// person draw a rectangle, move it or drag a corner, optionally locked to a ratio, and ends with
// Return/Enter/"Record area" (the display and the rectangle in its own points) or Esc/"Cancel"
// (nothing). One for the program's life; it keeps the selection and the ratio between picks.
//
// Threads: main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>

#include "app/pickers/OverlayPanel.h"
#include "app/pickers/PickerGeometry.h"
#include "platform/CaptureTypes.h"

namespace corvandel {

class AreaPicker : public QObject {
    Q_OBJECT
public:
    // The display and the selection in that display's points, origin at its top left, whole
    // numbers; nothing when cancelled or superseded.
    using Done = std::function<void(std::optional<std::pair<Display, PointRect>>)>;

    explicit AreaPicker(QObject* parent = nullptr);
    ~AreaPicker() override;

    // Cancels a pick still running, then offers `previous` (global points) as the selection.
    void start(std::vector<Display> displays, std::optional<PointRect> previous, Done done);
    // Confirms (when the selection clipped to its display is at least 32 × 32 pt and the display
    // is among the offered ones; otherwise nothing happens) or cancels the running pick.
    void finish(bool confirm);
    bool picking() const { return !panels_.empty(); }

    // The selection in global points; kept when a pick ends.
    const std::optional<PointRect>& rect() const { return rect_; }
    void setRect(std::optional<PointRect> rect);
    Aspect aspect() const { return aspect_; }
    // Locks the selection to the new ratio about its top-left corner.
    void setAspect(Aspect aspect);

    // The monitor (RandR name) the selection belongs to; only its overlay shows and edits it.
    const std::optional<std::string>& screenName() const { return screenName_; }
    void setScreenName(std::optional<std::string> name) { screenName_ = std::move(name); }
    // The overlays of the running pick, in the toolkit's screen order.
    std::vector<OverlayPanel*> panels() const;

signals:
    // After every change of the selection or the ratio lock.
    void changed();

private:
    const OverlayScreen* selectionScreen() const;
    std::optional<Display> displayOf(const OverlayScreen& screen) const;

    std::optional<PointRect> rect_;
    Aspect aspect_ = Aspect::free;
    std::optional<std::string> screenName_;
    std::vector<OverlayScreen> screens_;
    std::vector<std::unique_ptr<OverlayPanel>> panels_;
    std::vector<Display> displays_;
    Done done_;
    std::unique_ptr<KeyMonitor> monitor_;
};

}  // namespace corvandel
