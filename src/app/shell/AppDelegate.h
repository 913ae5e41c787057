#pragma once
// The owner of everything long-lived in the program: the one model, the floating toolbar, the tray
// icon with its menu, the global shortcuts (Esc only during a countdown), the one termination that
// saves waiting uploads first, the sign-in addresses handed in by later starts, and the model's
// pickers.
//
// Threads: main thread only, but for the termination's save (see Termination.h).

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Pickers.h"
#include "app/shell/QtDesktopServices.h"
#include "app/shell/StatusMenu.h"
#include "app/shell/Termination.h"

class QMenu;
class QSystemTrayIcon;

namespace corvandel {

class AppModel;
class AreaPicker;
class CameraBubble;
class WindowPicker;
class HotKeys;
class SpoolLock;
class ToolbarController;
class Updater;

class AppDelegate : public QObject, public Pickers {
    Q_OBJECT
public:
    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // The launch steps: model, toolbar, tray icon, shortcuts, the settings window when not
    // signed in, the phase watch. Once.
    void applicationDidFinishLaunching();
    // Addresses opened with the program (the browser's sign-in callback), each to the model.
    void open(const std::vector<std::string>& urls);
    // The program was started again without an address: show the toolbar.
    void reopen();

    void pickWindow(WindowDone done) override;
    void pickArea(std::vector<Display> displays, AreaDone done) override;

    // The hold on the upload spool taken at start; the model's queue keeps it (else the queue takes
    // it itself). Before applicationDidFinishLaunching().
    void setSpoolLock(std::shared_ptr<SpoolLock> lock) { spoolLock_ = std::move(lock); }

    Termination& termination() { return termination_; }
    QtDesktopServices& desktop() { return desktop_; }
    AppModel* model() const { return model_.get(); }
    ToolbarController* toolbar() const { return toolbar_.get(); }
    Updater* updater() const { return updater_.get(); }
    const std::optional<PointRect>& lastAreaRect() const { return lastAreaRect_; }
    WindowPicker* windowPicker() const { return windowPicker_.get(); }
    AreaPicker* areaPicker() const { return areaPicker_.get(); }
    // The tray menu's entries for the state right now.
    std::vector<StatusMenuEntry> menuEntries() const;
    QMenu* statusMenu() const { return menu_.get(); }
    QSystemTrayIcon* statusItem() const { return statusItem_; }
    // The id of the Esc shortcut while a countdown runs.
    std::optional<std::uint32_t> escKey() const { return escKey_; }

private:
    void buildStatusItem();
    void menuNeedsUpdate();
    void run(MenuCommand command);
    void registerHotKeys();
    void phaseDidChange();

    Termination termination_;
    QtDesktopServices desktop_;
    std::shared_ptr<SpoolLock> spoolLock_;
    std::unique_ptr<CameraBubble> cameraBubble_;
    std::unique_ptr<WindowPicker> windowPicker_;  // made on first use
    std::unique_ptr<AreaPicker> areaPicker_;      // made on first use
    std::optional<PointRect> lastAreaRect_;       // the area picker's selection after the last pick
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<Updater> updater_;  // only when the build names an update feed
    std::unique_ptr<ToolbarController> toolbar_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* statusItem_ = nullptr;
    std::unique_ptr<HotKeys> hotKeys_;
    std::optional<std::uint32_t> escKey_;
    bool launched_ = false;
};

}  // namespace corvandel
