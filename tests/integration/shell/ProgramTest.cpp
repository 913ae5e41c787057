// The real program on a private desktop: one copy per user, later starts hand over and end with
// status 0, and SIGTERM and SIGINT end it through the termination with status 0.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Desktop.h"

namespace corvandel {
namespace {

using testing::BackgroundProcess;
using testing::runProcess;
using testing::TestDesktop;

bool waitUntil(const std::function<bool()>& done, double seconds = 15)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class Program : public ::testing::Test {
protected:
    Program()
        : desktop_({.width = 1280, .height = 800, .trayHost = true})
    {
        home_ = std::filesystem::temp_directory_path() / ("corvandel-program-" + std::to_string(::getpid()));
        for (const char* folder : {"run", "config", "data"})
            std::filesystem::create_directories(home_ / folder);
        ::chmod((home_ / "run").c_str(), 0700);
    }
    ~Program() override { std::filesystem::remove_all(home_); }

    std::map<std::string, std::string> environment() const
    {
        return desktop_.environment(
            {{"XDG_RUNTIME_DIR", (home_ / "run").string()}, {"XDG_CONFIG_HOME", (home_ / "config").string()},
                {"XDG_DATA_HOME", (home_ / "data").string()}, {"QT_QPA_PLATFORM", "xcb"}});
    }
    bool listening() const { return std::filesystem::exists(home_ / "run" / "corvandel" / "instance.socket"); }
    bool hasWindows() const
    {
        return runProcess({"xdotool", "search", "--classname", "corvandel"}, environment()).exitStatus == 0;
    }

    TestDesktop desktop_;
    std::filesystem::path home_;
};

TEST_F(Program, laterStartsHandOverAndEndAndSignalsEndTheFirstCleanly)
{
    for (int signal : {SIGTERM, SIGINT}) {
        BackgroundProcess first({CORVANDEL_PROGRAM}, environment());
        ASSERT_TRUE(waitUntil([&] { return listening(); }));
        ASSERT_TRUE(waitUntil([&] { return hasWindows(); }));

        auto withAddress = runProcess({CORVANDEL_PROGRAM, "corvandel://signed-in?state=s&code=c"}, environment());
        EXPECT_EQ(withAddress.exitStatus, 0) << withAddress.standardError;
        auto plain = runProcess({CORVANDEL_PROGRAM}, environment());
        EXPECT_EQ(plain.exitStatus, 0) << plain.standardError;
        // A start from where no display is reachable hands over all the same.
        auto environmentWithoutDisplay = environment();
        environmentWithoutDisplay["DISPLAY"] = "";
        auto headless =
            runProcess({CORVANDEL_PROGRAM, "corvandel://signed-in?state=t&code=d"}, environmentWithoutDisplay);
        EXPECT_EQ(headless.exitStatus, 0) << headless.standardError;
        EXPECT_TRUE(first.running());

        EXPECT_EQ(first.stop(signal, 20), 0) << "signal " << signal;
    }
}

}  // namespace
}  // namespace corvandel
