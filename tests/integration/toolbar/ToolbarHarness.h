#pragma once
// The real toolbar panel on a private desktop (Xvfb with two side-by-side monitors, openbox,
// xcompmgr) over a real model with a temporary settings file and spool and no keychain, driven
// with xdotool and looked at through screenshots of the root window.

#include <QImage>
#include <QRect>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Desktop.h"
#include "app/AppModel.h"
#include "app/DesktopServices.h"
#include "app/model/SettingsStore.h"
#include "app/ui/ToolbarController.h"

class QQuickItem;

namespace corvandel::testing {

// The one desktop of this test program; made in main() before the application object.
TestDesktop& toolbarDesktop();
void setToolbarDesktop(TestDesktop* desktop);
inline constexpr int monitorWidth = 1280;
inline constexpr int monitorHeight = 800;

class RecordingDesktop : public DesktopServices {
public:
    void openURL(const std::string& url) override { opened.push_back(url); }
    void copyToClipboard(const std::string& text) override { copied.push_back(text); }
    void showSettings() override { ++settingsShown; }
    std::vector<std::uint32_t> ownWindowIds() override { return {}; }
    void terminate() override { ++terminations; }

    std::vector<std::string> opened;
    std::vector<std::string> copied;
    int settingsShown = 0;
    int terminations = 0;
};

class ToolbarHarness {
public:
    // A fresh folder of its own unless `folder` is given (a restart keeps the folder).
    explicit ToolbarHarness(std::optional<std::filesystem::path> folder = std::nullopt);
    ~ToolbarHarness();

    AppModel& model() { return *model_; }
    ToolbarController& toolbar() { return *toolbar_; }
    RecordingDesktop& desktop() { return desktop_; }
    const std::filesystem::path& folder() const { return folder_; }
    std::optional<std::string> storedAnchor() const;

    // Ends the toolbar and the model (as the program's end does) and keeps the folder.
    void shutDown();

    // Turns the event loop for `milliseconds`.
    static void pump(int milliseconds);
    // Turns the event loop until `done` holds or `seconds` pass; whether it holds.
    static bool waitFor(const std::function<bool()>& done, double seconds = 30);

    // The panel's frame in global pixels, as X has it.
    QRect panelFrame() const;
    // The item of the toolbar named `objectName` (first found), or null.
    QQuickItem* item(const std::string& objectName) const;
    // Its rectangle in global pixels.
    QRect globalRect(const std::string& objectName) const;
    // The toolbar's X window id.
    std::string windowId() const;

    // The item named `childName` inside the one named `parentName`.
    QQuickItem* item(const std::string& parentName, const std::string& childName) const;
    QRect globalRect(QQuickItem* item) const;

    // Makes the model able to take: a usable server address and a token (the queue never
    // starts, so nothing is sent), no countdown unless asked, no sound, and the displays of
    // this desktop.
    void configure(bool countdown = false);

    // The menu open now: its item texts ("-" for a separator, "[x] " before a checked one), and
    // a click on the item with `text` through xdotool.
    std::vector<std::string> menuTexts() const;
    void clickMenuItem(const std::string& text);

    // Moves the pointer to the middle of the item and clicks it with xdotool, then lets the
    // toolbar handle the events.
    void click(const std::string& objectName);
    void clickAt(QPoint global);
    // Lets the view settle after a model change.
    void settle();

    // The root window as it is on screen now (compositor's output included).
    static QImage screenshot();

    // Checks the countdown ring in a screenshot of the toolbar showing `count`: the record colour
    // along the arc from twelve o'clock clockwise over count/3 of the circle, only the faint
    // track on the rest, and nothing of either inside or outside the ring.
    void expectCountdownRing(const QImage& shot, int count) const;

private:
    std::filesystem::path folder_;
    bool ownsFolder_ = false;
    RecordingDesktop desktop_;
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<SettingsStore> toolbarDefaults_;
    std::unique_ptr<ToolbarController> toolbar_;
};

}  // namespace corvandel::testing
