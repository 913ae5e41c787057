/*
 * Runs one area pick at a time, from start() to finish(). start() cancels a pick still open,
 * builds an overlay for each screen and installs a key monitor; the views then change the
 * selection held here, and views or keys call finish(). The answer goes to done_ only after the
 * overlays and the monitor are gone.
 */
#include "app/pickers/AreaPicker.h"

#include <QGuiApplication>
#include <QScreen>

#include "app/pickers/AreaPickerView.h"

namespace corvandel {

AreaPicker::AreaPicker(QObject* parent)
    : QObject(parent)
{ }

AreaPicker::~AreaPicker()
{
    // Nobody is left to hear the answer; the overlays and the keyboard go with the panels.
    done_ = nullptr;
    finish(false);
}

void AreaPicker::start(std::vector<Display> displays, std::optional<PointRect> previous, Done done)
{
    finish(false);
    // Comes after the finish() above, which gives the claim back and would undo this one.
    PickerClaim::take(this, [this] { finish(false); });
    displays_ = std::move(displays);
    done_ = std::move(done);
    screens_ = overlayScreens();
    // Stays empty when the earlier rectangle touches no present screen; no overlay shows it then,
    // and finish(true) does nothing until a new one is drawn.
    screenName_.reset();
    if (previous) {
        for (const OverlayScreen& screen : screens_) {
            // The first screen touched gets the selection, even when most of it lies on another.
            if (!isEmpty(intersection(*previous, screen.frame()))) {
                screenName_ = screen.name;
                break;
            }
        }
    }
    setRect(previous);

    const bool translucent = compositorRunning();
    for (const OverlayScreen& screen : screens_) {
        QPixmap backdrop;
        if (!translucent && screen.screen)
            backdrop = screen.screen->grabWindow(0);
        auto* view = new AreaPickerView(this, screen);
        panels_.push_back(std::make_unique<OverlayPanel>(screen, view, backdrop));
    }
    // A loop of its own, after the last grabWindow(), so that no panel presented here ends up in
    // another's backdrop.
    for (auto& panel : panels_)
        panel->present();
    stackBelowMarkedWindows(panels());
    if (!panels_.empty())
        panels_.front()->takeKeyboard();

    monitor_ = std::make_unique<KeyMonitor>([this](int key) {
        switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            finish(true);
            return true;
        case Qt::Key_Escape:
            finish(false);
            return true;
        default:
            return false;
        }
    });
}

void AreaPicker::finish(bool confirm)
{
    std::optional<std::pair<Display, PointRect>> result;
    if (confirm) {
        const OverlayScreen* screen = selectionScreen();
        // These refusals return before anything is torn down, so the pick goes on and the person
        // can correct the selection.
        if (!rect_ || !screen || panels_.empty())
            return;
        const auto display = displayOf(*screen);
        if (!display)
            return;
        const auto area = confirmedArea(*rect_, screen->frame());
        if (!area)
            return;
        result = std::make_pair(*display, *area);
    }
    monitor_.reset();
    dismissPanels(panels_);
    PickerClaim::give(this);
    // Emptied before the call, since the callback may start() the next pick and set a new done_.
    Done done = std::move(done_);
    done_ = nullptr;
    if (done)
        done(result);
}

void AreaPicker::setRect(std::optional<PointRect> rect)
{
    rect_ = rect;
    emit changed();
}

void AreaPicker::setAspect(Aspect aspect)
{
    aspect_ = aspect;
    if (rect_ && aspect != Aspect::free)
        rect_ = withAspect(*rect_, aspect);
    emit changed();
}

std::vector<OverlayPanel*> AreaPicker::panels() const
{
    return panelPointers(panels_);
}

const OverlayScreen* AreaPicker::selectionScreen() const
{
    if (!screenName_)
        return nullptr;
    for (const OverlayScreen& screen : screens_)
        if (screen.name == *screenName_)
            return &screen;
    return nullptr;
}

std::optional<Display> AreaPicker::displayOf(const OverlayScreen& screen) const
{
    for (const Display& display : displays_)
        if (display.name == screen.name)
            return display;
    // Tried only when no offered display has the screen's name.
    for (const Display& display : displays_)
        if (display.frame == screen.pixelFrame)
            return display;
    return std::nullopt;
}

}  // namespace corvandel
