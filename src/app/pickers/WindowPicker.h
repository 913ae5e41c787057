#pragma once
// The window picker: the other programs' visible windows, front-most first, over overlays on
// every monitor that dim everything but the window under the pointer, which gets a rounded hole,
// an orange outline and a label. A click, Return or Enter records the highlighted window, Tab
// goes to the next one, Esc cancels. One for the program's life.
//
// Threads: main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>

#include "app/pickers/OverlayPanel.h"
#include "app/pickers/PickerGeometry.h"
#include "platform/CaptureTypes.h"

namespace corvandel {

class WindowPicker : public QObject {
    Q_OBJECT
public:
    // The chosen window, or nothing when cancelled or superseded.
    using Done = std::function<void(std::optional<CaptureWindow>)>;

    explicit WindowPicker(QObject* parent = nullptr);
    ~WindowPicker() override;

    // Ends a pick still running with nothing, then offers the windows on screen now. Without an
    // X server to ask, `done` gets nothing at once and no overlay shows.
    void start(Done done);
    // Ends the pick and reports `window` (nothing = cancelled).
    void finish(std::optional<CaptureWindow> window);
    // Highlights the front-most candidate under a global point (points), or none.
    void hover(PointXY global);
    // Tab: highlights the next candidate.
    void step();

    bool picking() const { return !panels_.empty(); }
    const std::vector<WindowCandidate>& candidates() const { return candidates_; }
    std::optional<std::size_t> current() const { return current_; }
    std::vector<OverlayPanel*> panels() const;

signals:
    // After every change of the highlighted window.
    void changed();

private:
    void setCurrent(std::optional<std::size_t> index);

    std::vector<std::unique_ptr<OverlayPanel>> panels_;
    std::vector<WindowCandidate> candidates_;
    std::optional<std::size_t> current_;
    Done done_;
    std::unique_ptr<KeyMonitor> monitor_;
    double scale_ = 1;
};

}  // namespace corvandel
