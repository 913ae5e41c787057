// The program's parts together on a private desktop with the local service and the keyring: the
// sign-in through a browser stand-in and the real xdg-open, which starts a second `corvandel`
// through the program's desktop entry to hand over the callback; the shortcuts driving takes, Esc
// through a countdown, and the finished recording on the service.

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "BrowserHandlers.h"
#include "Desktop.h"
#include "ShellTestSupport.h"
#include "app/AppModel.h"
#include "app/pickers/AreaPicker.h"
#include "app/pickers/WindowPicker.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/SingleInstance.h"
#include "app/ui/ToolbarController.h"
#include "platform/secret/Keychain.h"
#include "service/LocalService.h"

namespace corvandel {
namespace {

using testing::runProcess;
using testing::TestDesktop;

class EndToEnd : public ::testing::Test {
protected:
    EndToEnd()
        : desktop_({.width = 1280, .height = 800, .trayHost = true})
    {
        home_ = std::filesystem::temp_directory_path() / ("corvandel-e2e-" + std::to_string(::getpid()));
        for (const char* folder : {"run", "config/Brimwell", "data", "service"})
            std::filesystem::create_directories(home_ / folder);
        ::chmod((home_ / "run").c_str(), 0700);

        LocalService::Options options;
        options.dataDir = home_ / "service";
        options.keepReceived = true;
        service_ = std::make_unique<LocalService>(options);
        service_->start();
        std::ofstream(home_ / "config" / "Brimwell" / "defaults.json")
            << R"({"serverURL": ")" << service_->baseUrl() << R"(", "mic": false, "sound": false})";

        const std::map<std::string, std::string> environment = {{"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"XDG_DATA_HOME", (home_ / "data").string()}, {"XDG_RUNTIME_DIR", (home_ / "run").string()},
            {"DISPLAY", desktop_.display()}, {"QT_QPA_PLATFORM", "xcb"},
            {"CORVANDEL_TEST_APPROVAL_SECRET", service_->approvalSecret()}};
        for (const auto& [name, value] : environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        // The browser hands the sign-in's address to the desktop, which starts the program its
        // desktop entry names.
        testing::registerBrowserAndProgram(CORVANDEL_PROGRAM, environment);
        runProcess({"secret-tool", "clear", "service", Keychain::service, "account", Keychain::account});

        static int argc = 1;
        static char name[] = "integration_shell";
        static char* argv[] = {name, nullptr};
        application_ = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    ~EndToEnd() override
    {
        application_.reset();
        service_.reset();
        runProcess({"secret-tool", "clear", "service", Keychain::service, "account", Keychain::account});
        std::filesystem::remove_all(home_);
    }

    void press(const std::string& keys) { desktop_.run({"xdotool", "key", keys}); }

    TestDesktop desktop_;
    std::filesystem::path home_;
    std::unique_ptr<LocalService> service_;
    std::unique_ptr<QApplication> application_;
};

TEST_F(EndToEnd, signInInTheBrowserThenShortcutsRecordAndTheServiceHoldsTheRecording)
{
    using Kind = AppModel::PhaseKind;
    // This process is the running program: later starts hand their addresses to it.
    SingleInstance instance(*SingleInstance::folder());
    ASSERT_TRUE(instance.becomePrimary());
    AppDelegate delegate;
    instance.onRequest = [&](const InstanceRequest& request) {
        if (request.kind == InstanceRequest::Kind::open)
            delegate.open({request.url});
        else
            delegate.reopen();
    };
    int settingsShown = 0;
    delegate.desktop().showSettingsHook = [&] { ++settingsShown; };
    delegate.applicationDidFinishLaunching();
    AppModel& model = *delegate.model();
    EXPECT_EQ(settingsShown, 1) << "a first start without an account opens the settings window";
    ASSERT_FALSE(model.configured());

    // The settings window's "Sign In": the browser approves and starts `corvandel <callback>`.
    model.signInWithBrowser();
    ASSERT_TRUE(pumpUntil([&] { return model.signedIn() && !model.accountBusy(); }, 30))
        << model.accountError().value_or("");
    EXPECT_EQ(model.accountEmail(), "ada@example.com");
    EXPECT_TRUE(model.configured());
    const auto stored =
        runProcess({"secret-tool", "lookup", "service", Keychain::service, "account", Keychain::account});
    EXPECT_EQ(stored.standardOutput, model.key()) << "the token lives in the Secret Service";

    // A second `corvandel` started with nothing brings the hidden toolbar back, and ends.
    delegate.toolbar()->hide();
    auto second = std::async(std::launch::async, [] { return runProcess({CORVANDEL_PROGRAM}); });
    ASSERT_TRUE(pumpUntil([&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(second.get().exitStatus, 0);
    EXPECT_TRUE(pumpUntil([&] { return delegate.toolbar()->isVisible(); }));

    // Alt+Super+2 and 3 run the window and the area picker; Esc leaves each without a take.
    press("alt+super+2");
    ASSERT_TRUE(pumpUntil([&] { return delegate.windowPicker() && delegate.windowPicker()->picking(); }));
    press("Escape");
    ASSERT_TRUE(pumpUntil([&] { return !delegate.windowPicker()->picking(); }));
    press("alt+super+3");
    ASSERT_TRUE(pumpUntil([&] { return delegate.areaPicker() && delegate.areaPicker()->picking(); }));
    press("Escape");
    ASSERT_TRUE(pumpUntil([&] { return !delegate.areaPicker()->picking(); }));
    EXPECT_EQ(model.phase().kind, Kind::ready);

    // Alt+Super+1 starts a take's countdown; Esc cancels it and is given back.
    OtherProgram other(desktop_.display());
    press("alt+super+1");
    ASSERT_TRUE(pumpUntil([&] { return model.phase().kind == Kind::countdown; }));
    EXPECT_FALSE(other.canGrab(XK_Escape, 0));
    press("Escape");
    ASSERT_TRUE(pumpUntil([&] { return model.phase().kind == Kind::ready; }));
    EXPECT_TRUE(pumpUntil([&] { return other.canGrab(XK_Escape, 0); })) << "Esc reaches other programs again";
    EXPECT_TRUE(service_->recordingIds().empty());

    // Alt+Super+1 records after the countdown; Alt+Super+R stops.
    press("alt+super+1");
    ASSERT_TRUE(pumpUntil([&] { return model.phase().kind == Kind::recording; }, 20)) << model.message().value_or("");
    EXPECT_EQ(delegate.menuEntries().front().title, "Pause");
    ASSERT_TRUE(pumpUntil([&] { return model.take() && model.take()->segments >= 1; }, 20));
    // While recording, Alt+Super+2 changes nothing and Alt+Super+P pauses and resumes.
    press("alt+super+2");
    press("alt+super+p");
    ASSERT_TRUE(pumpUntil([&] { return model.paused(); }));
    EXPECT_EQ(delegate.menuEntries().front().title, "Resume");
    EXPECT_FALSE(delegate.windowPicker()->picking());
    press("alt+super+p");
    ASSERT_TRUE(pumpUntil([&] { return !model.paused(); }));
    press("alt+super+r");
    ASSERT_TRUE(pumpUntil([&] { return model.phase().kind == Kind::done; }, 30)) << model.message().value_or("");
    ASSERT_TRUE(model.take());
    const std::string id = model.take()->id;
    ASSERT_TRUE(pumpUntil(
        [&] {
            auto recording = service_->recording(id);
            return recording && recording->finished;
        },
        30));
    const auto recording = service_->recording(id);
    EXPECT_TRUE(recording->hasInit);
    EXPECT_GE(recording->segmentCount, 1);
    EXPECT_EQ(static_cast<int>(recording->segments.size()), recording->segmentCount);
}

}  // namespace
}  // namespace corvandel

namespace corvandel {
namespace {

using testing::BackgroundProcess;

std::vector<std::filesystem::path> spoolRecords(const std::filesystem::path& spool)
{
    std::vector<std::filesystem::path> records;
    if (std::filesystem::exists(spool))
        for (const auto& entry : std::filesystem::directory_iterator(spool))
            if (entry.path().extension() == ".json")
                records.push_back(entry.path());
    return records;
}

TEST_F(EndToEnd, aSigtermWhileUploadsWaitKeepsThemInTheSpoolAndTheNextStartSendsThem)
{
    // Signed in already: a token in the keyring and its account label in the settings.
    Keychain::write(service_->createAccount("ada@example.com", "Ada"));
    ASSERT_FALSE(Keychain::read().empty());
    std::ofstream(home_ / "config" / "Brimwell" / "defaults.json")
        << R"({"serverURL": ")" << service_->baseUrl()
        << R"(", "mic": false, "sound": false, "accountEmail": "ada@example.com"})";
    const std::filesystem::path spool = home_ / "data" / "Brimwell" / "spool";
    const std::filesystem::path socket = home_ / "run" / "corvandel" / "instance.socket";

    auto first = std::make_unique<BackgroundProcess>(std::vector<std::string>{CORVANDEL_PROGRAM});
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(socket); }, 15));
    std::string id;
    // The launch registers the shortcuts before the event loop first turns, so once the toolbar is on
    // the screen they are live. (Probing with grabs of our own would race with those registrations.)
    ASSERT_TRUE(pumpUntil(
        [&] {
            return runProcess({"xdotool", "search", "--onlyvisible", "--classname", "corvandel"}).exitStatus == 0;
        },
        15))
        << (first->running() ? "running" : "ended");
    press("alt+super+1");
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (const auto& candidate : service_->recordingIds()) {
                auto recording = service_->recording(candidate);
                if (recording && !recording->segments.empty())
                    id = candidate;
            }
            return !id.empty();
        },
        30));
    const std::size_t sentBefore = service_->recording(id)->segments.size();

    // The service refuses segments, and then goes away, while the take goes on: once a refused
    // segment came, at least one waits in memory.
    service_->clearReceived();
    service_->script("*", "api/recordings/[^/]+/segments/.*", LocalService::Answer{503, "{}"}, -1);
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (const auto& request : service_->received())
                if (request.status == 503)
                    return true;
            return false;
        },
        30));
    const int port = service_->port();
    service_->stop();
    EXPECT_EQ(first->stop(SIGTERM, 30), 0);
    ASSERT_FALSE(spoolRecords(spool).empty()) << "the waiting uploads are in the spool";

    // The service is back and the program starts again: it sends what waited.
    LocalService::Options options;
    options.dataDir = home_ / "service";
    options.port = port;
    service_ = std::make_unique<LocalService>(options);
    service_->start();
    BackgroundProcess second({CORVANDEL_PROGRAM});
    EXPECT_TRUE(pumpUntil(
        [&] {
            auto recording = service_->recording(id);
            return recording && recording->segments.size() > sentBefore && spoolRecords(spool).empty();
        },
        60))
        << spoolRecords(spool).size() << " records still waiting";
    EXPECT_EQ(second.stop(SIGTERM, 30), 0);
}

}  // namespace
}  // namespace corvandel
