// A new person's first contact, as the README has them make it: scripts/launch.sh (what
// scripts/run.sh runs once it has built) on a desktop with a window manager and no desktop
// environment, a sound server with speakers and no microphone, the local service on the port that
// CORVANDEL_SERVICE_PORT chose, and the browser's sign-in to that service coming back through the
// desktop entry that the script wrote and the real xdg-open. Also: that entry works with every
// xdg-open, whatever the program's path holds.

#include <QCoreApplication>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BrowserHandlers.h"
#include "Desktop.h"
#include "HttpFetch.h"
#include "ShellTestSupport.h"
#include "app/shell/SingleInstance.h"
#include "platform/secret/Keychain.h"

namespace corvandel {
namespace {

using testing::freePort;
using testing::runProcess;
using testing::TestDesktop;
using testing::waitUntil;

std::string fileText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string storedToken()
{
    const auto found =
        runProcess({"secret-tool", "lookup", "service", Keychain::service, "account", Keychain::account});
    return found.exitStatus == 0 ? found.standardOutput : std::string();
}

void clearToken()
{
    runProcess({"secret-tool", "clear", "service", Keychain::service, "account", Keychain::account});
}

class FirstContact : public ::testing::Test {
protected:
    FirstContact()
        : desktop_({.width = 1280, .height = 800, .trayHost = true})
        , home_(std::filesystem::temp_directory_path() / ("corvandel-first-" + std::to_string(::getpid())))
        , build_(home_ / "Corvandel build")
        , port_(freePort())
    {
        for (const char* folder : {"run", "config/Brimwell", "data"})
            std::filesystem::create_directories(home_ / folder);
        ::chmod((home_ / "run").c_str(), 0700);
        // The build as a person may have it: in a folder whose path holds a space.
        for (const char* program : {"src/app/corvandel", "tools/service/corvandel-service"}) {
            std::filesystem::create_directories((build_ / program).parent_path());
            std::filesystem::create_symlink(std::filesystem::path(CORVANDEL_BUILD_DIR) / program, build_ / program);
        }
        // Nothing is stored: a first start, with microphone, sound and countdown on and the
        // service on a port that is not the usual one.
        clearToken();
    }
    ~FirstContact() override
    {
        if (program_ > 0) {
            ::kill(program_, SIGKILL);
            ::waitpid(program_, nullptr, 0);
        }
        runProcess({std::string(CORVANDEL_SOURCE_DIR) + "/scripts/stop-service.sh"}, environment());
        clearToken();
        std::filesystem::remove_all(home_);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The session of a window manager alone: no desktop environment for xdg-open to find.
    std::map<std::string, std::string> environment() const
    {
        return desktop_.environment({{"HOME", home_.string()}, {"XDG_RUNTIME_DIR", (home_ / "run").string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()}, {"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_CURRENT_DESKTOP", ""}, {"DESKTOP_SESSION", ""}, {"KDE_FULL_SESSION", ""},
            {"GNOME_DESKTOP_SESSION_ID", ""}, {"QT_QPA_PLATFORM", "xcb"}, {"CORVANDEL_LOG", "stderr"},
            {"CORVANDEL_BUILD", build_.string()}, {"CORVANDEL_SERVICE_PORT", std::to_string(port_)},
            {"CORVANDEL_TEST_APPROVAL_SECRET_FILE", (home_ / "typed-secret").string()}});
    }

    // scripts/launch.sh in the background, its output and the program's log in launch.log.
    void launch()
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = (home_ / "launch.log").string();
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const int failed = testing::spawnProcess(
            {std::string(CORVANDEL_SOURCE_DIR) + "/scripts/launch.sh"}, environment(), &actions, program_);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(failed, 0);
    }
    std::string log() const { return fileText(home_ / "launch.log"); }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
    bool xdotool(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> command = {"xdotool"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return runProcess(command, environment()).exitStatus == 0;
    }

    nlohmann::json recordings(const std::string& token) const
    {
        const auto answer =
            testing::httpFetch("GET", base() + "/api/recordings", {{"authorization", "Bearer " + token}});
        const auto list = nlohmann::json::parse(answer.body, nullptr, false);
        return answer.status == 200 && list.is_object() && list.contains("recordings") ? list["recordings"]
                                                                                       : nlohmann::json::array();
    }

    TestDesktop desktop_;
    std::filesystem::path home_;
    std::filesystem::path build_;
    int port_;
    int program_ = -1;
};

TEST_F(FirstContact, launchSignsInThroughItsDesktopEntryAndTheFirstTakeWithoutAMicrophoneReachesTheService)
{
    // Speakers and no microphone: the only source is the output's monitor.
    std::istringstream sources(runProcess({"pactl", "list", "short", "sources"}).standardOutput);
    for (std::string line; std::getline(sources, line);)
        ASSERT_NE(line.find(".monitor"), std::string::npos) << line;
    // The person's browser; the program registers itself.
    testing::registerBrowser(environment());
    // An earlier run left its service, of a build whose proof this one does not take (here: one
    // that keeps its data elsewhere): it makes way.
    // (The service of a port other than the usual one keeps its data in a folder of its own.)
    const std::filesystem::path serviceData = home_ / "data" / "Brimwell" / ("local-service-" + std::to_string(port_));
    std::filesystem::create_directories(serviceData);
    testing::BackgroundProcess earlier(
        {build_ / "tools/service/corvandel-service", "--port", std::to_string(port_), "--data", home_ / "earlier"});
    ASSERT_TRUE(waitUntil([&] { return testing::httpFetch("GET", base() + "/").curlCode == 0; }, 30));
    std::ofstream(serviceData / "service.pid") << earlier.pid() << "\n";
    launch();
    ASSERT_TRUE(waitUntil([&] { return !earlier.running(); }, 30)) << log();

    // The script says that the service it started stays, and shows the approval secret; the person
    // types it into the connect page.
    const std::string shown = "asks for the approval secret ";
    ASSERT_TRUE(
        waitUntil([&] { return logHas(shown) && log().find('\n', log().find(shown)) != std::string::npos; }, 60))
        << log();
    const std::string text = log();
    EXPECT_NE(text.find("Started the local service on 127.0.0.1:" + std::to_string(port_) +
                  "; it keeps running after Corvandel quits (CORVANDEL_SERVICE_PORT=" + std::to_string(port_) +
                  " scripts/stop-service.sh stops it)."),
        std::string::npos)
        << text;
    const auto at = text.find(shown) + shown.size();
    std::ofstream(home_ / "typed-secret") << text.substr(at, text.find('\n', at) - at) << "\n";

    // The first start without an account opens the settings window; Return presses "Sign In".
    ASSERT_TRUE(waitUntil(
        [&] {
            return runProcess({"xdotool", "getactivewindow", "getwindowname"}, environment()).standardOutput ==
                "Corvandel Settings\n";
        },
        60))
        << log();
    xdotool({"key", "Return"});
    ASSERT_TRUE(waitUntil([&] { return !storedToken().empty(); }, 60)) << log();
    const std::string token = storedToken();
    // Signed in to the service that the script started on its port, which stays the default:
    // no address was stored.
    EXPECT_EQ(
        testing::httpFetch("GET", base() + "/api/recordings", {{"authorization", "Bearer " + token}}).status, 200);
    EXPECT_EQ(fileText(home_ / "config" / "Brimwell" / "defaults.json").find("serverURL"), std::string::npos);

    // The first take with the stored defaults: Alt+Super+1, the countdown, then Alt+Super+R.
    xdotool({"key", "alt+super+1"});
    ASSERT_TRUE(waitUntil([&] { return recordings(token).size() == 1; }, 60)) << log();
    const std::string id = recordings(token)[0]["id"];
    ASSERT_TRUE(waitUntil([&] { return recordings(token)[0]["segments"].get<int>() >= 1; }, 60)) << log();
    xdotool({"key", "alt+super+r"});
    ASSERT_TRUE(waitUntil([&] { return recordings(token)[0]["finished"].get<bool>(); }, 60)) << log();
    EXPECT_TRUE(logHas("take " + id + " records without a microphone: none is connected")) << log();
    EXPECT_FALSE(logHas("could not start")) << log();
    EXPECT_FALSE(logHas("[test browser]")) << "the browser's own messages stay out of the program's terminal";

    // The program ends; the service it was started with stays, so the copied link still opens.
    ASSERT_EQ(::kill(program_, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(program_, &status, 0), program_);
    program_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();
    const auto page = testing::httpFetch("GET", base() + "/r/" + id);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("video"), std::string::npos);

    const auto stopped = runProcess({std::string(CORVANDEL_SOURCE_DIR) + "/scripts/stop-service.sh"}, environment());
    EXPECT_EQ(stopped.standardOutput, "The local service on 127.0.0.1:" + std::to_string(port_) + " has stopped.\n");
    EXPECT_NE(testing::httpFetch("GET", base() + "/").curlCode, 0) << "nothing answers once it is stopped";
}

// The desktop entry that scripts/register-handler.sh writes starts the program under the generic
// xdg-open of window managers without a desktop environment, under GNOME's (gio) and under KDE's,
// also when the program's path holds spaces, quotes and a dollar sign.
TEST(DesktopEntry, everyXdgOpenStartsTheProgramWhateverItsPathHolds)
{
    static int argc = 1;
    static char name[] = "integration_shell";
    static char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    testing::XvfbScreen screen(640, 480);
    const auto home = std::filesystem::temp_directory_path() / ("corvandel-entry-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / "run" / "corvandel");
    ::chmod((home / "run").c_str(), 0700);
    ::chmod((home / "run" / "corvandel").c_str(), 0700);

    SingleInstance running((home / "run" / "corvandel").string());
    std::vector<std::string> received;
    running.onRequest = [&](const InstanceRequest& request) { received.push_back(request.url); };
    ASSERT_TRUE(running.becomePrimary());

    struct Desktop {
        const char* name;
        std::map<std::string, std::string> environment;
    };
    const std::vector<Desktop> desktops = {
        {"a window manager alone", {{"XDG_CURRENT_DESKTOP", ""}, {"KDE_SESSION_VERSION", ""}}},
        {"GNOME", {{"XDG_CURRENT_DESKTOP", "GNOME"}, {"KDE_SESSION_VERSION", ""}}},
        {"KDE", {{"XDG_CURRENT_DESKTOP", "KDE"}, {"KDE_SESSION_VERSION", "5"}}},
    };
    const std::vector<std::filesystem::path> paths = {
        CORVANDEL_PROGRAM, home / "My \"Apps\" $HOME & more" / "corvandel"};
    std::filesystem::create_directories(paths[1].parent_path());
    std::filesystem::create_symlink(CORVANDEL_PROGRAM, paths[1]);

    int sent = 0;
    for (const auto& path : paths) {
        for (const Desktop& desktop : desktops) {
            SCOPED_TRACE(path.string() + " on " + desktop.name);
            auto environment = desktop.environment;
            for (const auto& [key, value] : std::map<std::string, std::string>{{"HOME", home.string()},
                     {"XDG_RUNTIME_DIR", (home / "run").string()}, {"XDG_CONFIG_HOME", (home / "config").string()},
                     {"XDG_DATA_HOME", (home / "data").string()}, {"DISPLAY", screen.display()},
                     {"QT_QPA_PLATFORM", "offscreen"}})
                environment[key] = value;
            const auto registered =
                runProcess({std::string(CORVANDEL_SOURCE_DIR) + "/scripts/register-handler.sh", path}, environment);
            ASSERT_EQ(registered.exitStatus, 0) << registered.standardError;

            // xdg-open waits for the program, which waits for this one's answer: it runs aside.
            const std::string address = "corvandel://signed-in?state=s" + std::to_string(++sent) + "&code=Zm9v-_4";
            auto opened = std::async(std::launch::async, [&] {
                return runProcess({"xdg-open", address}, environment);
            });
            EXPECT_TRUE(pumpUntil([&] { return !received.empty() && received.back() == address; }, 60))
                << fileText(std::filesystem::path(environment["XDG_DATA_HOME"]) / "applications/corvandel.desktop");
            pumpUntil([&] { return opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60);
            const auto result = opened.get();
            EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        }
    }
    EXPECT_EQ(received.size(), paths.size() * desktops.size());
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace corvandel
