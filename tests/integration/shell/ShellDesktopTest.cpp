// The delegate on a private desktop with a window manager and a tray host: the tray icon and its
// menu for each phase, the shortcuts held on the X server, Esc held only through a countdown, and
// the menu's quit through the one termination.

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "Desktop.h"
#include "QuickItems.h"
#include "ShellTestSupport.h"
#include "app/AppModel.h"
#include "app/shell/AppDelegate.h"
#include "app/ui/ToolbarController.h"
#include "core/Log.h"
#include "service/LocalService.h"

namespace corvandel {
namespace {

using testing::TestDesktop;

std::vector<std::string> menuTexts(QMenu& menu)
{
    std::vector<std::string> texts;
    for (QAction* action : menu.actions())
        texts.push_back(action->isSeparator() ? "—" : action->text().toStdString());
    return texts;
}

// Calls `seen` once, when the first window of the application is shown.
class FirstShow : public QObject {
public:
    explicit FirstShow(std::function<void()> seen)
        : seen_(std::move(seen))
    {
        qApp->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (seen_ && event->type() == QEvent::Show && watched->isWindowType()) {
            auto seen = std::move(seen_);
            seen_ = nullptr;
            seen();
        }
        return false;
    }

private:
    std::function<void()> seen_;
};

// One desktop and one application for every case of this file: Qt keeps state of its first
// application (fonts, the view's singletons) that a second one in the same process trips over.
class ShellOnDesktop : public ::testing::Test {
protected:
    struct Shared {
        Shared()
            : desktop({.width = 1280, .height = 800, .trayHost = true})
            , home(std::filesystem::temp_directory_path() / ("corvandel-shell-" + std::to_string(::getpid())))
        {
            std::filesystem::create_directories(home / "config");
            std::filesystem::create_directories(home / "data");
            static std::filesystem::path removeAtExit = home;
            std::atexit([] { std::filesystem::remove_all(removeAtExit); });
            ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            ::setenv("DISPLAY", desktop.display().c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
            static int argc = 1;
            static char name[] = "integration_shell";
            static char* argv[] = {name, nullptr};
            application = std::make_unique<QApplication>(argc, argv);
            QApplication::setQuitOnLastWindowClosed(false);
        }
        TestDesktop desktop;
        std::filesystem::path home;
        std::unique_ptr<QApplication> application;
    };
    static Shared& shared()
    {
        static Shared* made = new Shared;  // lives until the process ends
        return *made;
    }

    ShellOnDesktop()
        : desktop_(shared().desktop)
        , home_(shared().home)
    { }

    // A signed-in take of the whole screen, without countdown or sound, sending to `server`: the
    // take's id once it records, "" if it never does.
    static std::string recordTheScreen(AppModel& model, const std::string& server, const std::string& key)
    {
        model.setServerURL(server);
        model.setAccountEmail("ada@example.com");
        model.setKey(key);
        model.setCountdownOn(false);
        model.setMicrophoneOn(false);
        model.setSystemAudioOn(false);
        model.choose(CaptureMode::screen);
        if (!pumpUntil([&] { return model.phase().kind == AppModel::PhaseKind::recording; }, 20))
            return "";
        return model.take()->id;
    }

    // What the toolbar's visible item `name` shows once it shows `expected`, or after 30 s: the
    // views follow the model once the loop has turned, however long a loaded machine takes.
    static std::string shownText(AppDelegate& delegate, const char* name, const std::string& expected)
    {
        std::string shown = std::string("no ") + name;
        pumpUntil(
            [&] {
                if (QQuickItem* item = testing::findVisibleItem(delegate.toolbar()->panel()->contentItem(), name))
                    shown = item->property("text").toString().toStdString();
                return shown == expected;
            },
            30);
        return shown;
    }

    TestDesktop& desktop_;
    std::filesystem::path home_;
};

TEST_F(ShellOnDesktop, launchShowsTheTrayAndToolbarHoldsTheShortcutsAndFollowsThePhase)
{
    AppDelegate delegate;
    int settingsShown = 0;
    delegate.desktop().showSettingsHook = [&] { ++settingsShown; };
    // The moment the first window shows, a press of a shortcut must already reach the program.
    OtherProgram other(desktop_.display());
    const std::uint16_t altSuper = XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
    std::optional<bool> heldWhenFirstShown;
    FirstShow firstShow([&] { heldWhenFirstShown = !other.canGrab(XK_1, altSuper); });
    delegate.applicationDidFinishLaunching();
    AppModel& model = *delegate.model();
    ASSERT_TRUE(heldWhenFirstShown.has_value()) << "the launch showed no window";
    EXPECT_TRUE(*heldWhenFirstShown) << "the shortcuts are taken before the toolbar appears";

    EXPECT_EQ(settingsShown, 1) << "not signed in: the settings window opens at launch";
    ASSERT_NE(delegate.statusItem(), nullptr);
    EXPECT_TRUE(pumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    EXPECT_TRUE(delegate.statusItem()->isVisible());
    EXPECT_TRUE(delegate.toolbar()->isVisible());

    // The five shortcuts belong to the program now; Esc does not.
    for (std::uint32_t key : {XK_1, XK_2, XK_3, XK_r, XK_p})
        EXPECT_FALSE(other.canGrab(key, altSuper)) << key;
    EXPECT_TRUE(other.canGrab(XK_Escape, 0));

    QMenu& menu = *delegate.statusMenu();
    // A build with an update feed adds "Check for Updates…" after "Settings…".
    const std::vector<std::string> common = delegate.updater()
        ? std::vector<std::string>{"—", "Hide toolbar", "Open recordings", "Settings…", "Check for Updates…", "—",
              "Quit Corvandel"}
        : std::vector<std::string>{"—", "Hide toolbar", "Open recordings", "Settings…", "—", "Quit Corvandel"};
    auto withCommon = [&](std::vector<std::string> first) {
        first.insert(first.end(), common.begin(), common.end());
        return first;
    };
    const std::vector<std::string> ready =
        withCommon({"Record screen\tAlt+Super+1", "Record window\tAlt+Super+2", "Record area\tAlt+Super+3"});
    EXPECT_EQ(menuTexts(menu), ready);

    // A countdown takes Esc once, keeps the same registration through its steps, and gives it back.
    model.setPhase(AppModel::Phase::countdown(3));
    ASSERT_TRUE(delegate.escKey());
    const std::uint32_t esc = *delegate.escKey();
    EXPECT_FALSE(other.canGrab(XK_Escape, 0));
    model.setPhase(AppModel::Phase::countdown(2));
    model.setPhase(AppModel::Phase::countdown(1));
    EXPECT_EQ(delegate.escKey(), esc);
    EXPECT_EQ(menuTexts(menu), ready);
    model.setPhase(AppModel::Phase::recording());
    EXPECT_FALSE(delegate.escKey());
    // The release reaches the server after this request or before: the other program may retry.
    EXPECT_TRUE(pumpUntil([&] { return other.canGrab(XK_Escape, 0); }));

    // The menu follows the phase and the pause without being opened.
    EXPECT_EQ(menuTexts(menu), withCommon({"Pause\tAlt+Super+P", "Stop recording\tAlt+Super+R", "Discard recording"}));
    model.setPaused(true);
    EXPECT_EQ(menuTexts(menu).front(), "Resume\tAlt+Super+P");
    model.setPhase(AppModel::Phase::finishing());
    EXPECT_EQ(menuTexts(menu)[1], "Stop recording\tAlt+Super+R");
    for (auto phase : {AppModel::Phase::done(), AppModel::Phase::choosingDisplay(), AppModel::Phase::ready()}) {
        model.setPhase(phase);
        EXPECT_EQ(menuTexts(menu).front(), "Record screen\tAlt+Super+1");
    }

    // The toolbar is among the windows a take leaves out.
    const auto own = delegate.desktop().ownWindowIds();
    EXPECT_NE(
        std::find(own.begin(), own.end(), static_cast<std::uint32_t>(delegate.toolbar()->panel()->winId())), own.end());

    // A copied link is the clipboard's one text, as another program reads it.
    delegate.desktop().copyToClipboard("http://127.0.0.1:47180/r/rec_1");
    auto pasted = std::async(std::launch::async, [&] {
        return testing::runProcess({"xclip", "-o", "-selection", "clipboard"}, desktop_.environment());
    });
    ASSERT_TRUE(pumpUntil([&] { return pasted.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(pasted.get().standardOutput, "http://127.0.0.1:47180/r/rec_1");

    // "Hide toolbar" hides it; the item then reads "Show toolbar".
    menu.actions()[4]->trigger();
    EXPECT_FALSE(delegate.toolbar()->isVisible());
    EXPECT_EQ(menuTexts(menu)[4], "Show toolbar");
    menu.actions()[4]->trigger();
    EXPECT_TRUE(delegate.toolbar()->isVisible());

    // Clicking the tray icon opens the menu.
    // The tray host sits at the screen's top right: the icon is there once it is embedded.
    ASSERT_TRUE(pumpUntil([&] { return delegate.statusItem()->geometry().x() > 640; }));
    const QRect icon = delegate.statusItem()->geometry();
    // Every click, also one soon after the last (a double click to the toolkit): a person clicks
    // the icon, closes the menu at once and clicks again.
    for (int click = 0; click < 12; ++click) {
        SCOPED_TRACE("click " + std::to_string(click + 1));
        desktop_.run({"xdotool", "mousemove", std::to_string(icon.center().x()), std::to_string(icon.center().y()),
            "click", "1"});
        ASSERT_TRUE(pumpUntil([&] { return menu.isVisible(); }));
        if (click == 11)
            break;
        desktop_.run({"xdotool", "key", "Escape"});
        ASSERT_TRUE(pumpUntil([&] { return !menu.isVisible(); }));
    }
    // The menu is drawn where it says it is (the empty desktop is plain grey); it may take a moment
    // to paint after it maps.
    const std::string shot = (home_ / "menu.png").string();
    const QRect shown = menu.geometry();
    EXPECT_TRUE(pumpUntil([&] {
        desktop_.run({"import", "-window", "root", shot});
        const QImage picture(QString::fromStdString(shot));
        return !picture.isNull() && picture.pixelColor(shown.center()) != picture.pixelColor(20, picture.height() - 20);
    }));
    menu.hide();
}

// The menu's quit during a take, with the service out of reach: when the loop has ended, the take
// was ended properly (its finish job names every segment) and everything waiting is in the spool.
TEST_F(ShellOnDesktop, quitFromTheMenuDuringATakeEndsTheLoopOnlyAfterTheTakeAndTheUploadsAreSaved)
{
    const std::filesystem::path spool = home_ / "data" / "Brimwell" / "spool";
    std::filesystem::remove_all(spool);
    AppDelegate delegate;
    delegate.desktop().showSettingsHook = [] {};
    delegate.applicationDidFinishLaunching();
    AppModel& model = *delegate.model();
    const std::string id = recordTheScreen(model, "http://127.0.0.1:9", "token-of-the-quit-test");
    ASSERT_NE(id, "") << model.message().value_or("");
    ASSERT_TRUE(pumpUntil([&] { return model.elapsed() > 5; }, 20));

    QMenu& menu = *delegate.statusMenu();
    QAction* quit = menu.actions().back();
    ASSERT_EQ(quit->text().toStdString(), "Quit Corvandel");
    QTimer::singleShot(0, [&] { quit->trigger(); });
    QTimer::singleShot(30000, [&] { QCoreApplication::exit(3); });
    const int status = QCoreApplication::exec();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(delegate.termination().requested());

    // Read at once: the loop ended only after the save.
    std::optional<int> finishCount;
    std::set<int> segments;
    bool create = false, init = false;
    for (const auto& entry : std::filesystem::directory_iterator(spool)) {
        if (entry.path().extension() != ".json")
            continue;
        std::ifstream file(entry.path());
        const auto job = nlohmann::json::parse(file).at("job");
        const auto [kind, fields] = *job.items().begin();
        if (fields.value("recordingId", "") != id)
            continue;
        if (kind == "create")
            create = true;
        else if (kind == "initSegment")
            init = true;
        else if (kind == "segment")
            segments.insert(fields.at("seq").get<int>());
        else if (kind == "finish")
            finishCount = fields.at("segmentCount").get<int>();
    }
    EXPECT_TRUE(create);
    EXPECT_TRUE(init);
    ASSERT_TRUE(finishCount) << "the take was finished before the program ended";
    EXPECT_EQ(int(segments.size()), *finishCount);
    EXPECT_GE(*finishCount, 1);
    model.setKey("");
}

// The plan fills up during a take (the service refuses every segment after the first): the take
// stops, and once its uploads have ended the done card says how much never reached the cloud and
// why, where it used to say "In the cloud — N of N".
TEST_F(ShellOnDesktop, aTakeThePlanCutsShortSaysOnItsCardWhatNeverReachedTheCloud)
{
    LocalService::Options options;
    options.dataDir = home_ / "plan-service";
    LocalService service(options);
    service.start();
    AppDelegate delegate;
    delegate.desktop().showSettingsHook = [] {};
    delegate.applicationDidFinishLaunching();
    AppModel& model = *delegate.model();
    const std::string id = recordTheScreen(model, service.baseUrl(), service.createAccount("ada@example.com", "Ada"));
    ASSERT_NE(id, "") << model.message().value_or("");
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto held = service.recording(id);
            return held && !held->segments.empty();
        },
        30));
    service.script("PUT", "api/recordings/" + id + "/segments/.*", {402, R"({"error":"Your plan is full."})"}, -1);

    ASSERT_TRUE(pumpUntil([&] { return model.phase().kind == AppModel::PhaseKind::done; }, 30))
        << "the plan's refusal stops the take";
    ASSERT_TRUE(pumpUntil([&] { return model.take() && model.take()->pending == 0; }, 30));
    const int made = model.take()->segments;
    const int held = int(service.recording(id)->segments.size());
    ASSERT_LT(held, made);
    const std::string expected = "Not in the cloud — " + std::to_string(made - held) + " of " + std::to_string(made) +
        " segments: the plan is full";
    // The card shows the last poll once the loop has turned.
    EXPECT_EQ(shownText(delegate, "uploadText", expected), expected);
    model.closeDone();
    model.setKey("");
}

// Mend: a recording whose create the service refuses for good (403) used to go on recording into
// nothing until the person stopped it, every segment given up unsent. Now the take ends within
// seconds, as a plan refusal does: the log says why, the toolbar's notice gives the service's
// reason, and the card says the recording is not in the cloud.
TEST_F(ShellOnDesktop, aRecordingTheServiceRefusesEndsWithinSecondsAndSaysWhy)
{
    LocalService::Options options;
    options.dataDir = home_ / "refusing-service";
    options.keepReceived = true;
    LocalService service(options);
    service.start();
    service.script("POST", "api/recordings", {403, R"({"error":"Not allowed."})"}, -1);
    std::mutex loggedMutex;
    std::vector<std::string> endings;
    Log::setObserver([&](const std::string& category, LogLevel, const std::string& message) {
        std::lock_guard lock(loggedMutex);
        if (category == "capture" && message.find(" ending after ") != std::string::npos)
            endings.push_back(message);
    });
    AppDelegate delegate;
    delegate.desktop().showSettingsHook = [] {};
    delegate.applicationDidFinishLaunching();
    AppModel& model = *delegate.model();
    model.setServerURL(service.baseUrl());
    model.setAccountEmail("ada@example.com");
    model.setKey(service.createAccount("ada@example.com", "Ada"));
    model.setCountdownOn(false);
    model.setMicrophoneOn(false);
    model.setSystemAudioOn(false);
    model.choose(CaptureMode::screen);
    // Refused while the recorder starts or soon after: either way the take ends by itself.
    ASSERT_TRUE(pumpUntil([&] { return model.phase().kind == AppModel::PhaseKind::done; }, 60))
        << "the take goes on: " << model.message().value_or("");
    const std::string id = model.take()->id;
    std::vector<std::string> logged;
    {
        std::lock_guard lock(loggedMutex);
        logged = endings;
    }
    Log::setObserver({});
    ASSERT_EQ(logged.size(), 1u);
    const std::string head = "take " + id + " ending after ";
    ASSERT_EQ(logged[0].rfind(head, 0), 0u) << logged[0];
    EXPECT_LE(std::stod(logged[0].substr(head.size())), 12.0) << logged[0];
    EXPECT_NE(
        logged[0].find(" s: refused by the service: Server refused create (403): Not allowed."), std::string::npos)
        << logged[0];

    // The service's own words, as a full plan's are given; no word of the request it refused.
    const std::string notice = "The service refused this recording: Not allowed.";
    EXPECT_EQ(shownText(delegate, "notice", notice), notice);
    const std::string card = "Not in the cloud — refused by the service";
    EXPECT_EQ(shownText(delegate, "uploadText", card), card);
    EXPECT_FALSE(service.recording(id));
    for (const auto& request : service.received())
        EXPECT_EQ(request.path.find(id), std::string::npos) << request.method << " " << request.path;
    model.closeDone();
    model.setMessage(std::nullopt);
    model.setKey("");
}

}  // namespace
}  // namespace corvandel
