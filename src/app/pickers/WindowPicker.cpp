/*
 * Runs one pick of a window at a time. start turns the X server's window list into candidates and
 * lays a panel over each overlay screen. The views' pointer reports and the Tab key then move one
 * shared index, current_, and changed tells the views to repaint. Click, key, cancel, failure and
 * restart all end in finish, which takes the overlays down before it reports.
 */
#include "app/pickers/WindowPicker.h"

#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "app/pickers/WindowPickerView.h"
#include "platform/x11/Displays.h"
#include "platform/x11/WindowLayers.h"
#include "platform/x11/WindowList.h"
#include "platform/x11/XcbSupport.h"

namespace corvandel {
namespace {

// The program's own top-level windows, also those without _NET_WM_PID.
std::vector<std::uint32_t> ownWindowIds()
{
    std::vector<std::uint32_t> ids;
    // winId() would create a native window for a QWindow that has none yet, so those without a
    // handle are passed over.
    for (QWindow* window : QGuiApplication::allWindows())
        if (window->handle())
            ids.push_back(std::uint32_t(window->winId()));
    return ids;
}

}  // namespace

WindowPicker::WindowPicker(QObject* parent)
    : QObject(parent)
{ }

WindowPicker::~WindowPicker()
{
    // Dropped first, so that destroying the picker during a pick closes it without calling back.
    done_ = nullptr;
    finish(std::nullopt);
}

void WindowPicker::start(Done done)
{
    // Comes before done_ is replaced, so the earlier caller gets the empty result and not the new
    // one.
    finish(std::nullopt);
    done_ = std::move(done);

    std::vector<CaptureWindow> windows;
    std::vector<std::uint32_t> leftOut = ownWindowIds();
    try {
        XcbConnection connection = connectToDisplay();
        scale_ = displayScale(connection.get());
        windows = listWindows(connection.get(), true);
        for (std::uint32_t id : windowsOutsideNormalLayer(connection.get(), windows))
            leftOut.push_back(id);
    } catch (const CaptureError&) {
        finish(std::nullopt);
        return;
    }
    PickerClaim::take(this, [this] { finish(std::nullopt); });
    candidates_ = windowCandidates(windows, int(::getpid()), leftOut, scale_);
    current_.reset();

    // Without a compositor a still picture stands in for the desktop. The pictures are all grabbed
    // before the first panel is presented, so none shows another panel.
    const bool translucent = compositorRunning();
    for (const OverlayScreen& screen : overlayScreens()) {
        QPixmap backdrop;
        if (!translucent && screen.screen)
            backdrop = screen.screen->grabWindow(0);
        panels_.push_back(std::make_unique<OverlayPanel>(screen, new WindowPickerView(this, screen), backdrop));
    }
    for (auto& panel : panels_)
        panel->present();
    stackBelowMarkedWindows(panels());
    if (!panels_.empty())
        panels_.front()->takeKeyboard();
    // Highlights the window already under the pointer, without waiting for a mouse move.
    if (const auto pointer = pointerLocation(scale_))
        hover(*pointer);

    monitor_ = std::make_unique<KeyMonitor>([this](int key) {
        switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (current_ && *current_ < candidates_.size())
                finish(candidates_[*current_].window);
            return true;
        case Qt::Key_Tab:
            step();
            return true;
        case Qt::Key_Escape:
            finish(std::nullopt);
            return true;
        default:
            return false;
        }
    });
}

void WindowPicker::finish(std::optional<CaptureWindow> window)
{
    monitor_.reset();
    dismissPanels(panels_);
    PickerClaim::give(this);
    // Emptied before the call, so the callback may start another pick and a second finish reports
    // nothing.
    Done done = std::move(done_);
    done_ = nullptr;
    if (done)
        done(std::move(window));
}

void WindowPicker::hover(PointXY global)
{
    setCurrent(candidateAt(candidates_, global));
}

void WindowPicker::step()
{
    if (candidates_.empty())
        return;
    // Bypasses setCurrent; the next hover replaces this choice with whatever lies under the
    // pointer.
    current_ = nextCandidate(current_, candidates_.size());
    emit changed();
}

void WindowPicker::setCurrent(std::optional<std::size_t> index)
{
    if (index == current_)
        return;
    current_ = index;
    emit changed();
}

std::vector<OverlayPanel*> WindowPicker::panels() const
{
    return panelPointers(panels_);
}

}  // namespace corvandel
