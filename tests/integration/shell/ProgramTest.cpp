// The real program on a private desktop: one copy per user, later starts hand over, say so in one
// line and end with status 0, SIGTERM and SIGINT end it through the termination with status 0,
// takes survive every ending (a signal, the X server going away, a kill also while the service is
// down) as the local service finally holds them, every loss of the X server tells the take's
// ending, a take on a working network writes no payload to disk, and a plan that keeps refusing
// stops every take.

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "Desktop.h"
#include "FolderWatch.h"
#include "platform/secret/Keychain.h"
#include "service/LocalService.h"

namespace corvandel {
namespace {

using testing::BackgroundProcess;
using testing::runProcess;
using testing::TestDesktop;
using testing::waitUntil;

std::string readText(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The log lines of a program's standard error (CORVANDEL_LOG=stderr) that contain `text`.
std::vector<std::string> logLines(const std::filesystem::path& file, const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(readText(file));
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos)
            lines.push_back(line);
    return lines;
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
    ~Program() override
    {
        if (signedIn_)
            Keychain::write("");
        std::filesystem::remove_all(home_);
    }

    std::map<std::string, std::string> environment(const std::string& display = "") const
    {
        auto values = desktop_.environment(
            {{"XDG_RUNTIME_DIR", (home_ / "run").string()}, {"XDG_CONFIG_HOME", (home_ / "config").string()},
                {"XDG_DATA_HOME", (home_ / "data").string()}, {"QT_QPA_PLATFORM", "xcb"}, {"CORVANDEL_LOG", "stderr"}});
        if (!display.empty())
            values["DISPLAY"] = display;
        return values;
    }

    // An account of `service` in the keyring and the settings: the program starts signed in, with
    // neither a countdown nor a microphone; the computer's sound is recorded.
    void signIn(LocalService& service)
    {
        const std::string token = service.createAccount("ada@example.com", "Ada");
        Keychain::write(token);
        signedIn_ = true;
        std::filesystem::create_directories(home_ / "config" / "Brimwell");
        std::ofstream(home_ / "config" / "Brimwell" / "defaults.json")
            << R"({"serverURL": ")" << service.baseUrl()
            << R"(", "accountEmail": "ada@example.com", "countdown": false, "mic": false, "sound": true})";
    }
    static std::unique_ptr<LocalService> makeService(const std::filesystem::path& data, int port = 0)
    {
        LocalService::Options options;
        options.dataDir = data;
        options.port = port;
        options.keepReceived = true;
        auto service = std::make_unique<LocalService>(options);
        service->start();
        return service;
    }
    bool windowsOn(const std::string& display) const
    {
        return runProcess({"xdotool", "search", "--classname", "corvandel"}, environment(display)).exitStatus == 0;
    }
    // Alt+Super+1: with one display the take records at once (no countdown).
    void recordScreen(const std::string& display) const
    {
        runProcess({"xdotool", "key", "alt+super+1"}, environment(display));
    }
    // Starts a take by hot key once the program's windows are up. The recording's id once the
    // service holds `segments` of its segments; "" if that never happens.
    std::string recordUntilTheServiceHolds(const LocalService& service, std::size_t segments) const
    {
        if (!waitUntil([&] { return windowsOn(""); }))
            return "";
        recordScreen("");
        const bool held = waitUntil(
            [&] {
                const auto ids = service.recordingIds();
                return !ids.empty() && service.recording(ids.front())->segments.size() >= segments;
            },
            40);
        return held ? service.recordingIds().front() : "";
    }
    // The service holds the recording finished, with every segment it counts.
    static bool finishedWhole(const LocalService& service, const std::string& id)
    {
        const auto info = service.recording(id);
        if (!info || !info->finished || !info->hasInit || info->segmentCount < 1)
            return false;
        for (int seq = 0; seq < info->segmentCount; ++seq)
            if (!info->segments.count(seq))
                return false;
        return int(info->segments.size()) == info->segmentCount;
    }
    std::filesystem::path spool() const { return home_ / "data" / "Brimwell" / "spool"; }
    // The recording whose take has begun: its open mark is in the spool from its create on.
    std::string openRecording() const
    {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(spool(), ignored))
            if (entry.path().extension() == ".open")
                return entry.path().stem().string();
        return "";
    }
    std::filesystem::path logFile(const std::string& name) const { return home_ / (name + ".log"); }
    bool signedIn_ = false;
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

        // Each later start says in one line what it did. A start from where no display is
        // reachable (none set, or one that does not answer) hands over all the same.
        const std::string shown = "Corvandel is already running; its toolbar is shown.\n";
        const std::string handed = "Corvandel is already running; the sign-in address was handed to it.\n";
        const std::string both = "Corvandel is already running; the 2 sign-in addresses were handed to it.\n";
        struct Start {
            std::vector<std::string> arguments;
            std::string display;  // "" keeps the desktop's
            std::string line;
        };
        const std::string address = "corvandel://signed-in?state=s&code=c";
        for (const Start& start : {Start{{}, "", shown}, Start{{address}, "", handed}, Start{{}, "none", shown},
                 Start{{address}, "none", handed}, Start{{}, ":97", shown}, Start{{address}, ":97", handed},
                 Start{{address, address}, "", both}}) {
            auto values = environment();
            if (start.display == "none")
                values["DISPLAY"] = "";
            else if (!start.display.empty())
                values["DISPLAY"] = start.display;
            std::vector<std::string> command = {CORVANDEL_PROGRAM};
            command.insert(command.end(), start.arguments.begin(), start.arguments.end());
            const auto later = runProcess(command, values);
            EXPECT_EQ(later.exitStatus, 0) << start.arguments.size() << " on " << start.display;
            EXPECT_EQ(later.standardError, start.line) << start.arguments.size() << " on " << start.display;
        }
        EXPECT_TRUE(first.running());

        EXPECT_EQ(first.stop(signal, 20), 0) << "signal " << signal;
    }
}

// Mend: an ending during a take (here SIGTERM; the menu's quit takes the same road) finishes the
// take first: after the next start the service holds it finished with every segment.
TEST_F(Program, aSignalDuringATakeFinishesItAndTheNextStartSendsTheRest)
{
    auto service = makeService(home_ / "service");
    signIn(*service);
    std::string id;
    {
        BackgroundProcess program({CORVANDEL_PROGRAM}, environment());
        id = recordUntilTheServiceHolds(*service, 1);
        ASSERT_NE(id, "");
        EXPECT_EQ(program.stop(SIGTERM, 20), 0);
    }
    BackgroundProcess again({CORVANDEL_PROGRAM}, environment());
    EXPECT_TRUE(waitUntil([&] { return finishedWhole(*service, id); }, 30));
    EXPECT_GE(service->recording(id)->segmentCount, 1);
    ASSERT_TRUE(waitUntil([&] { return windowsOn(""); }));
    EXPECT_EQ(again.stop(SIGTERM, 20), 0);
}

// Mend: a take cut off by SIGKILL (as a crash or a power loss would) left its recording open at
// the service for good; the next start finishes it with every segment the take had made.
TEST_F(Program, aKilledTakeIsFinishedAtTheNextStart)
{
    auto service = makeService(home_ / "service");
    signIn(*service);
    std::string id;
    {
        BackgroundProcess program({CORVANDEL_PROGRAM}, environment());
        id = recordUntilTheServiceHolds(*service, 2);
        ASSERT_NE(id, "");
        program.stop(SIGKILL);
    }
    ASSERT_FALSE(service->recording(id)->finished);
    const std::size_t held = service->recording(id)->segments.size();

    BackgroundProcess again({CORVANDEL_PROGRAM}, environment());
    ASSERT_TRUE(waitUntil([&] { return service->recording(id)->finished; }, 30));
    EXPECT_GE(service->recording(id)->segmentCount, int(held)) << "every segment the take made is counted";
    EXPECT_EQ(service->recordingIds().size(), 1u);
    EXPECT_EQ(again.stop(SIGTERM, 20), 0);
}

// Mend: the X server going away mid-take (the service down meanwhile) neither crashes the program
// nor loses the take: it ends with status 1 after saving, and a start on a new screen finishes
// the recording at the service.
TEST_F(Program, theXServerGoingAwayMidTakeLosesNothing)
{
    int port = 0;
    {
        auto probe = makeService(home_ / "service");
        port = probe->port();
        signIn(*probe);
    }
    testing::XvfbScreen screen(1280, 800);
    BackgroundProcess program({CORVANDEL_PROGRAM}, environment(screen.display()));
    ASSERT_TRUE(waitUntil([&] { return windowsOn(screen.display()); }));
    recordScreen(screen.display());
    std::this_thread::sleep_for(std::chrono::seconds(10));  // a few segments, all held in memory
    ASSERT_TRUE(program.running());
    screen.kill();
    ASSERT_TRUE(waitUntil([&] { return !program.running(); }, 30));
    EXPECT_EQ(program.stop(SIGKILL), 1) << "a failure status, and no crash";

    auto service = makeService(home_ / "service", port);
    BackgroundProcess again({CORVANDEL_PROGRAM}, environment());
    ASSERT_TRUE(waitUntil([&] { return service->recordingIds().size() == 1; }, 30));
    const std::string id = service->recordingIds().front();
    EXPECT_TRUE(waitUntil([&] { return finishedWhole(*service, id); }, 30));
    EXPECT_GE(service->recording(id)->segmentCount, 2) << "the segments recorded before the loss";
    EXPECT_EQ(again.stop(SIGTERM, 20), 0);
}

// Mend: a take begun while an earlier refusal's limit still stands stops within seconds of its own
// first refusal, as the first take did; and once its create is refused, nothing more of its
// recording is sent, nor left in the spool for the next start.
TEST_F(Program, aPlanThatKeepsRefusingStopsEveryTakeAndSendsNothingAfterItsCreate)
{
    auto service = makeService(home_ / "service");
    signIn(*service);
    LocalService::Answer full{402, R"({"error":"Your plan is full."})"};
    service->script("*", "api/recordings(/.*)?", full, -1);
    BackgroundProcess program({CORVANDEL_PROGRAM}, environment());
    ASSERT_TRUE(waitUntil([&] { return windowsOn(""); }));

    auto creates = [&] {
        int count = 0;
        for (const auto& request : service->received())
            if (request.method == "POST" && request.path == "/api/recordings")
                ++count;
        return count;
    };
    // A take starts only once the one before has stopped: three creates, three stopped takes.
    for (int take = 1; take <= 3; ++take) {
        const bool created = waitUntil(
            [&] {
                recordScreen("");
                return waitUntil([&] { return creates() >= take; }, 3);
            },
            40);
        EXPECT_TRUE(created) << "take " << take;
    }
    EXPECT_EQ(program.stop(SIGTERM, 20), 0);
    for (const auto& request : service->received())
        EXPECT_EQ(request.path.rfind("/api/recordings/", 0), std::string::npos)
            << request.method << " " << request.path << ": sent after its recording's create was refused";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(spool(), ignored))
        EXPECT_NE(entry.path().extension(), ".json") << entry.path() << " left for the next start";
}

// Mend: a take recorded while the service cannot be reached survived no kill: its payloads waited
// in memory only. Now what waits more than a few seconds is copied to the spool, so killed 30 s in
// and started again with the service back, the recording is finished with its init and all but at
// most its last two segments, and the restart says in its log what the kill lost.
TEST_F(Program, aTakeKilledThirtySecondsInWithTheServiceDownLosesOnlyItsLastSeconds)
{
    int port = 0;
    {
        auto probe = makeService(home_ / "service");
        port = probe->port();
        signIn(*probe);
    }
    std::string id;
    {
        BackgroundProcess program({CORVANDEL_PROGRAM}, environment(), logFile("first").string());
        ASSERT_TRUE(waitUntil([&] { return windowsOn(""); }));
        recordScreen("");
        ASSERT_TRUE(waitUntil([&] { return !(id = openRecording()).empty(); }));
        std::this_thread::sleep_for(std::chrono::seconds(30));
        ASSERT_TRUE(program.running());
        program.stop(SIGKILL);
    }

    auto service = makeService(home_ / "service", port);
    BackgroundProcess again({CORVANDEL_PROGRAM}, environment(), logFile("again").string());
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto info = service->recording(id);
            return info && info->finished;
        },
        60));
    const LocalService::RecordingInfo info = *service->recording(id);
    EXPECT_TRUE(info.hasInit);
    EXPECT_GE(info.segmentCount, 5) << "about 30 s in segments of 4 s";
    EXPECT_GE(int(info.segments.size()), info.segmentCount - 2);
    for (const auto& [seq, duration] : info.segments)
        EXPECT_LT(seq, info.segmentCount);

    // The restart tells exactly what the service lacks.
    const int lost = info.segmentCount - int(info.segments.size());
    std::string told = "recording " + id +
        " was cut off before its end: its finish is queued after its last job, with " +
        std::to_string(info.segmentCount) + " segments";
    if (lost > 0)
        told += "; " + std::to_string(lost) + " of them were lost: the program ended without saving them";
    const auto lines = logLines(logFile("again"), "was cut off before its end");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(told)) << lines[0] << "\nexpected: " << told;
    ASSERT_TRUE(waitUntil([&] { return windowsOn(""); }));
    EXPECT_EQ(again.stop(SIGTERM, 20), 0);
}

// Mend: on a network that keeps up, a take writes no payload to the spool, not even for a moment.
TEST_F(Program, aTakeOnAWorkingNetworkWritesNoPayloadToDisk)
{
    auto service = makeService(home_ / "service");
    signIn(*service);
    std::filesystem::create_directories(spool());
    testing::FolderWatch watch(spool());
    BackgroundProcess program({CORVANDEL_PROGRAM}, environment());
    const std::string id = recordUntilTheServiceHolds(*service, 4);
    ASSERT_NE(id, "");
    runProcess({"xdotool", "key", "alt+super+r"}, environment());  // the person's stop
    EXPECT_TRUE(waitUntil([&] { return finishedWhole(*service, id); }, 30));
    EXPECT_EQ(watch.payloads(), std::vector<std::string>());
    EXPECT_FALSE(watch.appeared().empty()) << "the watch saw the take's other spool files";
    EXPECT_EQ(program.stop(SIGTERM, 20), 0);
}

// Mend: when the toolkit noticed the X server's loss before the capture did, the take was finished
// without its ending in the log. Whichever notices first, the ending is told, with its reason; and
// the next start finds no payload left without its record.
TEST_F(Program, everyLossOfTheXServerTellsTheTakesEnding)
{
    int port = 0;
    {
        auto probe = makeService(home_ / "service");
        port = probe->port();
        signIn(*probe);
    }
    std::vector<std::string> ids;
    for (int loss = 1; loss <= 3; ++loss) {
        SCOPED_TRACE("loss " + std::to_string(loss));
        testing::XvfbScreen screen(1280, 800);
        const std::filesystem::path log = logFile("loss-" + std::to_string(loss));
        BackgroundProcess program({CORVANDEL_PROGRAM}, environment(screen.display()), log.string());
        ASSERT_TRUE(waitUntil([&] { return windowsOn(screen.display()); }));
        recordScreen(screen.display());
        std::string id;
        ASSERT_TRUE(waitUntil([&] { return !(id = openRecording()).empty(); }));
        ids.push_back(id);
        std::this_thread::sleep_for(std::chrono::seconds(6));  // a segment or two
        screen.kill();
        ASSERT_TRUE(waitUntil([&] { return !program.running(); }, 30));
        const auto endings = logLines(log, "take " + id + " ending after ");
        ASSERT_EQ(endings.size(), 1u) << readText(log);
        const bool toolkit = endings[0].ends_with(": the X server went away");
        const bool capture = endings[0].find(": capture error: ") != std::string::npos;
        EXPECT_TRUE(toolkit || capture) << endings[0];
    }

    auto service = makeService(home_ / "service", port);
    BackgroundProcess again({CORVANDEL_PROGRAM}, environment(), logFile("again").string());
    for (const std::string& id : ids)
        EXPECT_TRUE(waitUntil([&] { return finishedWhole(*service, id); }, 60)) << id;
    EXPECT_EQ(logLines(logFile("again"), "removed spool"), std::vector<std::string>());
    ASSERT_TRUE(waitUntil([&] { return windowsOn(""); }));
    EXPECT_EQ(again.stop(SIGTERM, 20), 0);
}

// A copy that holds the one-instance lock but never answers (hung): a later start waits for it half
// a minute, says so and ends with status 1.
TEST_F(Program, aLaterStartThatGetsNoAnswerSaysSo)
{
    std::filesystem::create_directories(home_ / "run" / "corvandel");
    ::chmod((home_ / "run" / "corvandel").c_str(), 0700);
    const int lock =
        ::open((home_ / "run" / "corvandel" / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const auto later = runProcess({CORVANDEL_PROGRAM}, environment());
    EXPECT_EQ(later.exitStatus, 1);
    EXPECT_EQ(later.standardError, "Corvandel is already running but did not answer.\n");
    ::close(lock);
}

// Mend: without a private runtime folder the one-instance socket is gone, but the spool's lock
// still leaves exactly one copy running; the second says why and ends.
TEST_F(Program, withoutARuntimeFolderASecondCopyEndsWithAClearMessage)
{
    auto withoutRuntime = environment();
    withoutRuntime["XDG_RUNTIME_DIR"] = "";
    BackgroundProcess first({CORVANDEL_PROGRAM}, withoutRuntime);
    ASSERT_TRUE(waitUntil([&] { return windowsOn(""); }));
    const auto second = runProcess({CORVANDEL_PROGRAM}, withoutRuntime);
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_NE(second.standardError.find("Corvandel is already running for this user: " +
                  (home_ / "data" / "Brimwell" / "spool").string() + " is in use by another copy of Corvandel."),
        std::string::npos)
        << second.standardError;
    EXPECT_TRUE(first.running());
    EXPECT_EQ(first.stop(SIGTERM, 20), 0);
}

// Mend: started where no X display can be reached, the program says so in one line and ends with
// status 1 before the toolkit could abort; the developer modes need no display.
TEST_F(Program, withoutADisplayOneLineAndStatusOne)
{
    struct Case {
        std::string display;
        std::string line;
    };
    for (const Case& c : {Case{"", "Corvandel needs an X11 desktop session: no DISPLAY is set.\n"},
             Case{":97", "Corvandel needs an X11 desktop session: the display :97 does not answer.\n"}}) {
        auto values = environment();
        values["DISPLAY"] = c.display;
        const auto result = runProcess({CORVANDEL_PROGRAM}, values);
        EXPECT_EQ(result.exitStatus, 1) << c.display;
        EXPECT_EQ(result.standardError, c.line);
        EXPECT_FALSE(listening());
    }
    auto values = environment();
    values["DISPLAY"] = "";
    EXPECT_EQ(runProcess({CORVANDEL_PROGRAM, "--sizes"}, values).exitStatus, 0);
}

}  // namespace
}  // namespace corvandel
