/*
 * Runs the toolbar of the program on a private X desktop and drives it from outside, as a user
 * would. main() makes the desktop first and the Qt application second, then runs the tests, whose
 * harnesses reach that desktop through one shared pointer. A harness builds a model and a toolbar
 * over files in one folder, sends real pointer events with xdotool, and turns the Qt event loop
 * itself, since no exec() runs here. Positions come from the X server and are combined with Qt
 * Quick scene coordinates, so clicks and screenshot pixels share global coordinates.
 */
#include "ToolbarHarness.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>

#include "QuickItems.h"
#include "app/ui/ToolbarMenus.h"

namespace corvandel::testing {

namespace {

// Not owned: it points at a local of main(). It is null until setToolbarDesktop() runs, which must
// happen before the first harness.
TestDesktop* theDesktop = nullptr;

std::filesystem::path freshFolder()
{
    std::random_device random;
    // The process id and a random number keep apart test programs running at once and harnesses
    // within one program.
    const auto folder = std::filesystem::temp_directory_path() /
        ("corvandel-toolbar-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace

TestDesktop& toolbarDesktop()
{
    return *theDesktop;
}

void setToolbarDesktop(TestDesktop* desktop)
{
    theDesktop = desktop;
}

ToolbarHarness::ToolbarHarness(std::optional<std::filesystem::path> folder)
{
    // A given folder is left on disk by the destructor, so a later harness can start from the
    // files an earlier one wrote.
    if (folder) {
        folder_ = *folder;
    } else {
        folder_ = freshFolder();
        ownsFolder_ = true;
    }
    AppModel::Dependencies dependencies = AppModel::snapshotDependencies(folder_);
    dependencies.settingsFile = folder_ / "defaults.json";
    // Fixed devices, whatever hardware the machine has. The same two functions fill the model's
    // lists directly below.
    dependencies.listMicrophones = [] {
        return std::vector<AudioDevice>{{"alsa_input.desk", "Desk Microphone"}, {"alsa_input.headset", "Headset"}};
    };
    dependencies.listCameras = [] {
        return std::vector<CameraDevice>{{"/dev/video0", "Front Camera"}, {"/dev/video2", "Document Camera"}};
    };
    model_ = std::make_unique<AppModel>(dependencies);
    model_->setDesktop(&desktop_);
    model_->setMicrophones(dependencies.listMicrophones());
    model_->setCameras(dependencies.listCameras());
    // The anchor has a file of its own beside the model's defaults.json; storedAnchor() reads it
    // back.
    toolbarDefaults_ = std::make_unique<SettingsStore>(folder_ / "toolbar.json");
    toolbar_ = std::make_unique<ToolbarController>(model_.get(), AnchorStorage::inSettings(*toolbarDefaults_));
    toolbar_->show();
    waitFor([this] { return toolbar_->panel()->isExposed(); });
    settle();
}

ToolbarHarness::~ToolbarHarness()
{
    // The toolbar, model and store go before their folder is deleted. A test may already have
    // called shutDown(): resetting an empty pointer does nothing.
    shutDown();
    if (ownsFolder_) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

void ToolbarHarness::shutDown()
{
    // Users go before what they use: the toolbar was given a raw pointer to the model and anchor
    // storage over toolbarDefaults_.
    toolbar_.reset();
    model_.reset();
    toolbarDefaults_.reset();
    pump(50);
}

std::optional<std::string> ToolbarHarness::storedAnchor() const
{
    // Opens the file anew instead of asking toolbarDefaults_, so it also works after shutDown(),
    // when that store is gone.
    return SettingsStore(folder_ / "toolbar.json").text("toolbarAnchor");
}

void ToolbarHarness::pump(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    // The body runs at least once, even for 0 milliseconds. The short sleep keeps the loop from
    // taking a whole processor while it waits.
    do {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    } while (timer.elapsed() < milliseconds);
}

bool ToolbarHarness::waitFor(const std::function<bool()>& done, double seconds)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds returns true without
    // turning the event loop.
    while (!done()) {
        if (timer.elapsed() > seconds * 1000)
            return false;
        pump(10);
    }
    return true;
}

void ToolbarHarness::settle()
{
    // Layout runs on the next frame, the refit on the turn after, X answers the move after that.
    pump(150);
    // panelFrame() is the X server's answer and geometry() is Qt's own record; once they agree,
    // the move has arrived on both sides.
    waitFor([&] {
        const QRect frame = panelFrame();
        return frame == toolbar_->panel()->geometry();
    });
    pump(50);
}

QRect ToolbarHarness::panelFrame() const
{
    const std::string text = toolbarDesktop().run({"xdotool", "getwindowgeometry", "--shell", windowId()});
    int x = 0, y = 0, width = 0, height = 0;
    // A key counts only at the start of a line: after a newline, or at the very start of the text,
    // which has no newline before it. From "WINDOW=7\nX=40\nY=700", "X=" is found after the first
    // newline and atoi reads 40, stopping at the line's end. A key that is absent leaves its value
    // 0.
    for (const auto& [key, target] :
        std::vector<std::pair<std::string, int*>>{{"X=", &x}, {"Y=", &y}, {"WIDTH=", &width}, {"HEIGHT=", &height}}) {
        const auto at = text.find("\n" + key);
        const auto start = at == std::string::npos ? (text.rfind(key, 0) == 0 ? 0 : std::string::npos) : at + 1;
        if (start != std::string::npos)
            *target = std::atoi(text.c_str() + start + key.size());
    }
    return {x, y, width, height};
}

std::string ToolbarHarness::windowId() const
{
    return std::to_string(toolbar_->panel()->winId());
}

QQuickItem* ToolbarHarness::item(const std::string& objectName) const
{
    return findVisibleItem(toolbar_->panel()->contentItem(), QString::fromStdString(objectName));
}

QQuickItem* ToolbarHarness::item(const std::string& parentName, const std::string& childName) const
{
    return findVisibleItem(item(parentName), QString::fromStdString(childName));
}

QRect ToolbarHarness::globalRect(const std::string& objectName) const
{
    return globalRect(item(objectName));
}

QRect ToolbarHarness::globalRect(QQuickItem* found) const
{
    // A missing item becomes an empty rectangle, which click() reports as a failure.
    if (!found)
        return {};
    const QPointF topLeft = found->mapToScene(QPointF(0, 0));
    const QRect frame = panelFrame();
    return QRectF(QPointF(frame.x() + topLeft.x(), frame.y() + topLeft.y()), QSizeF(found->width(), found->height()))
        .toRect();
}

void ToolbarHarness::clickAt(QPoint global)
{
    // The pause lets the toolbar handle the pointer's arrival before the button goes down.
    toolbarDesktop().run({"xdotool", "mousemove", std::to_string(global.x()), std::to_string(global.y())});
    pump(30);
    toolbarDesktop().run({"xdotool", "click", "1"});
    pump(100);
}

void ToolbarHarness::click(const std::string& objectName)
{
    const QRect rect = globalRect(objectName);
    // A failed ASSERT leaves only this method; the calling test goes on.
    ASSERT_FALSE(rect.isEmpty()) << "no item " << objectName;
    clickAt(rect.center());
}

void ToolbarHarness::configure(bool countdown)
{
    model_->setServerURL("http://127.0.0.1:9");
    model_->setKey("test-token");
    model_->setAccountEmail(std::string("person@example.com"));
    model_->setCountdownOn(countdown);
    model_->setMicrophoneOn(false);
    model_->setSystemAudioOn(false);
    // The sources arrive through a callback, so the loop is turned until it has run.
    bool refreshed = false;
    model_->refreshSources([&] { refreshed = true; });
    ASSERT_TRUE(waitFor([&] { return refreshed; }, 30));
    // main() gives the desktop two monitors.
    ASSERT_EQ(model_->displays().size(), 2u);
    settle();
}

std::vector<std::string> ToolbarHarness::menuTexts() const
{
    std::vector<std::string> texts;
    QMenu* menu = ToolbarMenus::instance()->openMenu();
    if (!menu)
        return texts;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator())
            texts.push_back("-");
        else
            texts.push_back((action->isChecked() ? "[x] " : "") + action->text().toStdString());
    }
    return texts;
}

void ToolbarHarness::clickMenuItem(const std::string& text)
{
    QMenu* menu = ToolbarMenus::instance()->openMenu();
    ASSERT_TRUE(menu);
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }));
    pump(100);
    // The text must match in full and without the "[x] " that menuTexts() puts before a checked
    // item. Nothing touches the menu or action after the click, which may close the menu.
    for (QAction* action : menu->actions()) {
        if (action->text().toStdString() == text) {
            clickAt(menu->mapToGlobal(menu->actionGeometry(action).center()));
            pump(100);
            return;
        }
    }
    FAIL() << "no menu item " << text;
}

void ToolbarHarness::expectCountdownRing(const QImage& shot, int count) const
{
    SCOPED_TRACE("countdown " + std::to_string(count));
    QQuickItem* ring = item("countdownRing");
    ASSERT_TRUE(ring);
    // The ring's middle in the scene plus the panel's corner gives a pixel of the root screenshot,
    // so the panel must still stand where it was when shot was taken.
    const QPointF centre =
        ring->mapToScene(QPointF(ring->width() / 2, ring->height() / 2)) + QPointF(panelFrame().topLeft());
    // Angles run clockwise from twelve o'clock; the cosine is subtracted because y grows
    // downwards. 90 degrees at radius 18.5 lies 18.5 pixels right of the centre.
    auto at = [&](double clockAngle, double radius) {
        const double radians = clockAngle * M_PI / 180;
        return shot.pixelColor(QPoint(int(std::floor(centre.x() + radius * std::sin(radians))),
            int(std::floor(centre.y() - radius * std::cos(radians)))));
    };
    // The largest difference in a single channel, not a sum.
    auto distance = [](QColor a, QColor b) {
        return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
    };
    const QColor record = QColor::fromRgbF(1.0f, 0.27f, 0.23f);
    // Every 10 degrees of the circle, leaving out those where the arc's round cap ends.
    const double end = 360.0 * std::clamp(count, 0, 3) / 3;
    for (double angle = 5; angle < 360; angle += 10) {
        const QColor stroke = at(angle, 18.5);
        if (angle < end - 8)
            EXPECT_LE(distance(stroke, record), 8) << "arc at " << angle << " degrees";
        else if (angle > end + 8) {
            EXPECT_GT(distance(stroke, record), 60) << "track at " << angle << " degrees";
            EXPECT_GT(stroke.red(), stroke.green() + 20) << "the track at " << angle << " degrees is faintly red";
        }
    }
    // Radii 14 and 23 lie on either side of the 18.5 sampled above. The record colour has full
    // red, so a red below 80 rules it out.
    for (double angle : {45.0, 135.0, 225.0, 315.0}) {
        EXPECT_LT(at(angle, 14).red(), 80) << "inside the ring at " << angle << " degrees";
        EXPECT_LT(at(angle, 23).red(), 80) << "outside the ring at " << angle << " degrees";
    }
}

QImage ToolbarHarness::screenshot()
{
    // Numbers the shots within this process; the process id in the name separates programs running
    // together.
    static int count = 0;
    const auto file = std::filesystem::temp_directory_path() /
        ("corvandel-toolbar-shot-" + std::to_string(::getpid()) + "-" + std::to_string(count++) + ".png");
    toolbarDesktop().run({"import", "-window", "root", file.string()});
    QImage image(QString::fromStdString(file.string()));
    // The QImage constructor has already read the whole picture, so the file can go.
    std::filesystem::remove(file);
    return image.convertToFormat(QImage::Format_RGB32);
}

}  // namespace corvandel::testing

// The opaque-glass tests build this file again without the compositor, the software-scene tests
// with Qt Quick's software renderer.
#ifndef CORVANDEL_TOOLBAR_COMPOSITOR
#define CORVANDEL_TOOLBAR_COMPOSITOR true
#endif

int main(int argc, char** argv)
{
    // Google Test takes its own flags out of argv before Qt sees the arguments.
    testing::InitGoogleTest(&argc, argv);
    corvandel::testing::TestDesktop desktop({.width = 2 * corvandel::testing::monitorWidth,
        .height = corvandel::testing::monitorHeight,
        .monitors = 2,
        .compositor = CORVANDEL_TOOLBAR_COMPOSITOR});
    corvandel::testing::setToolbarDesktop(&desktop);
    // Both variables must be set before QApplication is constructed, which picks its platform and
    // connects to the display then. Naming xcb keeps Qt on X11 even when the tests start from a
    // Wayland session.
    setenv("DISPLAY", desktop.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
#ifdef CORVANDEL_TOOLBAR_SOFTWARE
    // As on a desktop without working OpenGL, where Qt Quick falls back to its software renderer.
    setenv("QT_QUICK_BACKEND", "software", 1);
#endif
    // Declared after desktop and so destroyed before it: Qt closes its connection while the X
    // server still runs.
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
