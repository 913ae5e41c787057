// The local services that scripts/launch.sh (what scripts/run.sh runs once it has built) starts
// and scripts/stop-service.sh stops, as a person meets them with two ports: each port's service
// has its own data folder, the start that makes one says so and how to stop it, a start that
// reuses one says nothing of it, and stop-service.sh stops the one of the port it is given and
// names those still running. The program runs its --sizes mode, which prints and ends.

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "HttpFetch.h"
#include "Process.h"
#include "TemporaryFolder.h"

namespace corvandel {
namespace {

namespace fs = std::filesystem;
using testing::freePort;
using testing::runProcess;

constexpr int defaultPort = 47180;

bool answers(int port)
{
    return testing::httpFetch("GET", "http://127.0.0.1:" + std::to_string(port) + "/").curlCode == 0;
}

std::string fileText(const fs::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServiceScripts : public ::testing::Test {
protected:
    ~ServiceScripts() override
    {
        for (const int port : ports_)
            stop(port);
    }

    // A person's own folders, none of the test machine's.
    std::map<std::string, std::string> environment(int port) const
    {
        return {{"HOME", (home_.path() / "home").string()}, {"XDG_DATA_HOME", (home_.path() / "data").string()},
            {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
            {"XDG_RUNTIME_DIR", (home_.path() / "run").string()}, {"CORVANDEL_BUILD", CORVANDEL_BUILD_DIR},
            {"CORVANDEL_SERVICE_PORT", port == defaultPort ? "" : std::to_string(port)}};
    }
    fs::path folderOf(int port) const
    {
        const fs::path services = home_.path() / "data" / "Brimwell";
        return port == defaultPort ? services / "local-service" : services / ("local-service-" + std::to_string(port));
    }
    testing::ProcessResult launch(int port)
    {
        ports_.push_back(port);
        return runProcess({std::string(CORVANDEL_SOURCE_DIR) + "/scripts/launch.sh", "--sizes"}, environment(port));
    }
    testing::ProcessResult stop(int port) const
    {
        return runProcess({std::string(CORVANDEL_SOURCE_DIR) + "/scripts/stop-service.sh"}, environment(port));
    }
    std::string stopWith(int port) const
    {
        return port == defaultPort ? "scripts/stop-service.sh"
                                   : "CORVANDEL_SERVICE_PORT=" + std::to_string(port) + " scripts/stop-service.sh";
    }
    std::string started(int port) const
    {
        return "Started the local service on 127.0.0.1:" + std::to_string(port) +
            "; it keeps running after Corvandel quits (" + stopWith(port) + " stops it).\n";
    }
    std::string stopped(int port) const
    {
        return "The local service on 127.0.0.1:" + std::to_string(port) + " has stopped.\n";
    }
    std::string stillRuns(int port) const
    {
        return "The local service on 127.0.0.1:" + std::to_string(port) + " still runs (" + stopWith(port) +
            " stops it).\n";
    }

    // Two ports, as a person who sets CORVANDEL_SERVICE_PORT for one run has them.
    void startStopAndStartAgain(int first, int second)
    {
        for (const int port : {first, second}) {
            SCOPED_TRACE(port);
            const auto run = launch(port);
            // The usual port is the machine's: another program may have taken it meanwhile.
            if (port == defaultPort && run.exitStatus != 0 &&
                (run.standardError.find("is in use") != std::string::npos ||
                    run.standardError.find("is held by") != std::string::npos))
                GTEST_SKIP() << run.standardError;
            ASSERT_EQ(run.exitStatus, 0) << run.standardError;
            EXPECT_EQ(run.standardOutput.find(started(port)), 0u) << run.standardOutput;
            const std::string secret = fileText(folderOf(port) / "approval-secret");
            EXPECT_NE(run.standardOutput.find("asks for the approval secret " + secret), std::string::npos)
                << run.standardOutput;
            EXPECT_TRUE(answers(port));

            // The next start uses it again and says nothing of it: the program's lines come first.
            const auto again = launch(port);
            ASSERT_EQ(again.exitStatus, 0) << again.standardError;
            EXPECT_EQ(again.standardOutput.find("local service"), std::string::npos) << again.standardOutput;
            EXPECT_EQ(again.standardOutput.find("approval secret"), std::string::npos) << again.standardOutput;
        }
        // Each keeps its own data, with its own secret.
        EXPECT_NE(fileText(folderOf(first) / "approval-secret"), fileText(folderOf(second) / "approval-secret"));

        // A service started by hand on a folder that one uses refuses it, and the script keeps track.
        // (One that took it would serve until `timeout` ended it.)
        const auto pid = fileText(folderOf(first) / "service.pid");
        const auto intruder =
            runProcess({"timeout", "20", std::string(CORVANDEL_BUILD_DIR) + "/tools/service/corvandel-service",
                "--port", "0", "--data", folderOf(first).string()});
        EXPECT_EQ(intruder.exitStatus, 1);
        EXPECT_NE(intruder.standardError.find("another local service already uses the data folder"), std::string::npos)
            << intruder.standardError;
        EXPECT_EQ(fileText(folderOf(first) / "service.pid"), pid);

        auto stopping = stop(first);
        EXPECT_EQ(stopping.exitStatus, 0) << stopping.standardError;
        EXPECT_EQ(stopping.standardOutput, stopped(first) + stillRuns(second));
        EXPECT_TRUE(testing::waitUntil([&] { return !answers(first); }, 30));
        EXPECT_TRUE(answers(second));

        stopping = stop(second);
        EXPECT_EQ(stopping.standardOutput, stopped(second));
        EXPECT_TRUE(testing::waitUntil([&] { return !answers(second); }, 30));
        EXPECT_EQ(stop(second).standardOutput,
            "No local service started by scripts/run.sh is running on 127.0.0.1:" + std::to_string(second) + ".\n");

        // The folder is free for the next start of its port.
        const auto later = launch(first);
        EXPECT_EQ(later.exitStatus, 0) << later.standardError;
        EXPECT_EQ(later.standardOutput.find(started(first)), 0u) << later.standardOutput;
        EXPECT_EQ(stop(first).standardOutput, stopped(first));
    }

    testing::TemporaryFolder home_{"corvandel-service-scripts"};
    std::vector<int> ports_;
};

TEST_F(ServiceScripts, eachPortHasItsOwnServiceAndStopServiceStopsTheOneOfItsPort)
{
    const int first = freePort();
    startStopAndStartAgain(first, freePort(first));
}

// The default port keeps the folder it always had, so what a person stored there stays, and
// stop-service.sh without CORVANDEL_SERVICE_PORT stops its service. (It is started once only: the
// port is free for anyone between a stop and a start.)
TEST_F(ServiceScripts, theDefaultPortKeepsItsFolderBesideAnotherPort)
{
    startStopAndStartAgain(freePort(defaultPort), defaultPort);
}

TEST_F(ServiceScripts, aPortThatIsNoNumberIsRefusedAndMakesNoFolder)
{
    for (const std::string port : {"http", "0", "65536", "../x", "1 2", "-5"}) {
        SCOPED_TRACE(port);
        auto environment = this->environment(freePort());
        environment["CORVANDEL_SERVICE_PORT"] = port;
        for (const char* script : {"launch.sh", "stop-service.sh"}) {
            const auto run = runProcess({std::string(CORVANDEL_SOURCE_DIR) + "/scripts/" + script}, environment);
            EXPECT_EQ(run.exitStatus, 2) << script;
            EXPECT_NE(run.standardError.find("CORVANDEL_SERVICE_PORT must be a port number from 1 to 65535"),
                std::string::npos)
                << script << ": " << run.standardError;
        }
    }
    EXPECT_FALSE(fs::exists(home_.path() / "data" / "Brimwell"));
}

}  // namespace
}  // namespace corvandel
