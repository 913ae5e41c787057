// The real program on a private desktop: one copy per user, later starts hand over, say so in one
// line and end with status 0, SIGTERM and SIGINT end it through the termination with status 0,
// takes survive every ending (a signal, the X server going away, a kill also while the service is
// down) as the local service finally holds them, every loss of the X server tells the take's
// ending, a take on a working network writes no payload to disk, a plan that keeps refusing stops
// every take, and a take of a plain-coloured desktop shows the desktop where the toolbar stands.
// What it reads back is held to its own: spool files that are not its records, a settings file it
// cannot read or whose label is not text, a keyring token of no usable form, a stored toolbar
// position at a screen's edge. What stands where its spool or its one-instance socket belongs is
// said for what it is and left as it is.

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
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

#include <QImage>
#include <nlohmann/json.hpp>
#include <xcb/xcb.h>

#include "Desktop.h"
#include "FolderWatch.h"
#include "app/ui/ToolbarRules.h"
#include "core/upload/UploadJob.h"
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
        : Program({.width = 1280, .height = 800, .trayHost = true})
    { }
    explicit Program(testing::DesktopOptions desktop)
        : desktop_(desktop)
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

// The peak memory of a process so far, from /proc/<pid>/status; -1 when it cannot be read.
long peakKilobytes(int pid)
{
    std::istringstream in(readText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Mend: the reload opened whatever stood in the spool under a record's name: a FIFO hung the
// program for good (no take sent, no end on SIGTERM), a link was read through, and a huge file
// was read whole. Beside a take recorded offline, those are set aside with their own words and
// the take is sent whole, in the program's usual memory.
TEST_F(Program, aFifoALinkAndAHugeFileInTheSpoolLeaveAnOfflineTakeWhole)
{
    int port = 0;
    {
        auto probe = makeService(home_ / "service");
        port = probe->port();
        signIn(*probe);
    }
    long usualPeak = -1;
    {
        BackgroundProcess idle({CORVANDEL_PROGRAM}, environment());
        ASSERT_TRUE(waitUntil([&] { return windowsOn(""); }));
        usualPeak = peakKilobytes(idle.pid());
        EXPECT_EQ(idle.stop(SIGTERM, 20), 0);
    }
    ASSERT_GT(usualPeak, 0);

    // A take while the service cannot be reached, ended by SIGTERM: all of it waits in the spool.
    std::string id;
    {
        BackgroundProcess program({CORVANDEL_PROGRAM}, environment());
        ASSERT_TRUE(waitUntil([&] { return windowsOn(""); }));
        recordScreen("");
        ASSERT_TRUE(waitUntil([&] { return !(id = openRecording()).empty(); }));
        const auto segmentsMade = [&] {
            const auto mark = nlohmann::json::parse(readText(spool() / (id + ".open")), nullptr, false);
            return mark.is_object() ? mark.value("segmentCount", 0) : 0;
        };
        ASSERT_TRUE(waitUntil([&] { return segmentsMade() >= 2; }, 60));
        EXPECT_EQ(program.stop(SIGTERM, 20), 0);
    }

    // What is not the program's, named like its records: a FIFO, a link to a record outside the
    // spool that would be sent if followed, a link to a system file, and 200 MB of nothing.
    const std::string linked = "rec_LinkedLinkedLinked00";
    std::filesystem::create_directories(home_ / "outside");
    std::ofstream(home_ / "outside" / "record.json") << nlohmann::json{{"id", 951},
        {"job", UploadJob(UploadJob::Create{linked, "Linked", 640, 480, "avc1", 30}).toJson()}, {"hasPayload", false},
        {"baseURL", "http://127.0.0.1"}}.dump();
    ASSERT_EQ(::mkfifo((spool() / "000000000950.json").c_str(), 0600), 0);
    std::filesystem::create_symlink(home_ / "outside" / "record.json", spool() / "000000000951.json");
    std::filesystem::create_symlink("/etc/passwd", spool() / "000000000952.json");
    std::ofstream(spool() / "000000000953.json").close();
    std::filesystem::resize_file(spool() / "000000000953.json", 200 << 20);

    auto service = makeService(home_ / "service", port);
    BackgroundProcess again({CORVANDEL_PROGRAM}, environment(), logFile("again").string());
    EXPECT_TRUE(waitUntil([&] { return finishedWhole(*service, id); }, 60));
    ASSERT_TRUE(waitUntil([&] { return windowsOn(""); }));
    const long peak = peakKilobytes(again.pid());
    // Reading the 200 MB file whole would add at least its size; sending a take adds little.
    EXPECT_LT(peak, usualPeak + 100 * 1024) << "usual peak " << usualPeak << " kB";
    EXPECT_EQ(again.stop(SIGTERM, 20), 0);

    EXPECT_FALSE(service->recording(linked));
    for (const auto& request : service->received())
        EXPECT_EQ(request.path.find(linked), std::string::npos) << request.method << " " << request.path;
    for (const std::string told : {"kept unreadable spool record 000000000950.json: it is a FIFO",
             "kept unreadable spool record 000000000951.json: it is a symbolic link",
             "kept unreadable spool record 000000000952.json: it is a symbolic link",
             "kept unreadable spool record 000000000953.json: it is 209715200 bytes long, more than 16384"}) {
        const auto lines = logLines(logFile("again"), told);
        EXPECT_EQ(lines.size(), 1u) << told;
    }
    EXPECT_EQ(logLines(logFile("again"), "root:"), std::vector<std::string>()) << "read through the link";
    for (const char* name : {"000000000950.json", "000000000951.json", "000000000952.json", "000000000953.json"})
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(spool() / name))) << name;
}

// Mend: a file where the spool folder belongs was reported as another running copy; a link there
// to a person's folder was used, and the start deleted that folder's files whose names look like
// leftovers of the spool. Either is said for what it is, and nothing in it is touched.
TEST_F(Program, aFileOrALinkWhereTheSpoolBelongsIsSaidForWhatItIs)
{
    const std::filesystem::path persons = home_ / "persons";
    const std::vector<std::string> personsFiles = {"000000000001.bin", ".000000000002.json.tmp-abcdef", "notes"};
    struct Case {
        bool link;  // else a file
        std::string said;
    };
    for (const Case& c : {Case{false, " is a file, not a folder"}, Case{true, " is a symbolic link, not a folder"}}) {
        SCOPED_TRACE(c.said);
        std::filesystem::remove_all(spool());
        std::filesystem::create_directories(spool().parent_path());
        if (c.link) {
            std::filesystem::create_directories(persons);
            for (const std::string& name : personsFiles)
                std::ofstream(persons / name) << "the person's " << name;
            std::filesystem::create_directory_symlink(persons, spool());
        } else {
            std::ofstream(spool()) << "notes";
        }
        const auto result = runProcess({CORVANDEL_PROGRAM}, environment());
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(
            result.standardError.find("Corvandel cannot use its upload spool: " + spool().string() + c.said + ".\n"),
            std::string::npos)
            << result.standardError;
        EXPECT_EQ(result.standardError.find("already running"), std::string::npos) << result.standardError;
        if (!c.link) {
            EXPECT_EQ(readText(spool()), "notes");
        }
        for (const std::string& name : c.link ? personsFiles : std::vector<std::string>())
            EXPECT_EQ(readText(persons / name), "the person's " + name);
    }
}

// Mend: a settings file that could not be read was set aside, and then the account token was
// deleted from the keyring for want of its label. The label lost with the file is unknown, not
// absent: the sign-in stays, and takes are sent with it. A file read fine without a label still
// loses the token.
TEST_F(Program, aSettingsFileThatCannotBeReadKeepsTheSignIn)
{
    auto service = makeService(home_ / "service");
    const std::filesystem::path settings = home_ / "config" / "Brimwell" / "defaults.json";
    struct Case {
        std::string name;
        std::string text;  // "<folder>": a folder in the file's place
        std::string why;   // "": read fine; "<label>": read fine, with a label that is not text
        bool recordATake = false;
    };
    const std::vector<Case> cases = {
        {"truncated", R"({"serverURL": "http://127.0.0.1:1", "accountEm)", "is not valid JSON (at byte 47)", true},
        {"a folder", "<folder>", "is a folder"},
        {"a number too large to read", R"({"fps": 1e400, "accountEmail": "ada@example.com"})",
            "holds a number too large to read"},
        {"read fine, without a label", R"({"countdown": false})", ""},
        {"read fine, with a label that is not text", R"({"accountEmail": 5})", "<label>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signIn(*service);
        const std::string token = Keychain::read();
        ASSERT_FALSE(token.empty());
        std::filesystem::remove_all(settings);
        if (c.text == "<folder>")
            std::filesystem::create_directories(settings / "inside");
        else
            std::ofstream(settings) << c.text;

        const std::filesystem::path log = logFile("settings-" + std::to_string(&c - cases.data()));
        BackgroundProcess program({CORVANDEL_PROGRAM}, environment(), log.string());
        ASSERT_TRUE(waitUntil([&] { return windowsOn(""); }));
        if (c.why.empty()) {
            EXPECT_TRUE(waitUntil([&] { return Keychain::read().empty(); }));
            EXPECT_EQ(logLines(log, "deleted the stored account token: no account label is stored with it").size(), 1u);
        } else {
            EXPECT_EQ(Keychain::read(), token);
            const bool label = c.why == "<label>";
            if (!label) {
                EXPECT_EQ(logLines(log, "settings file " + settings.string() + " " + c.why + "; kept as ").size(), 1u);
            }
            EXPECT_EQ(logLines(log,
                          "still signed in: the account label " +
                              (label ? "stored in the settings file is not text"
                                     : "was lost with the settings file, which " + c.why) +
                              "; it shows as \"—\" until the next sign-in or account check")
                          .size(),
                1u);
            EXPECT_EQ(nlohmann::json::parse(readText(settings), nullptr, false).value("accountEmail", ""), "—");
        }
        EXPECT_EQ(program.stop(SIGTERM, 20), 0);
        if (!c.recordATake)
            continue;

        // The next start keeps the sign-in, and a take goes to the service with it (the address
        // went with the file: it is given again).
        auto values = nlohmann::json::parse(readText(settings));
        values.update({{"serverURL", service->baseUrl()}, {"countdown", false}, {"mic", false}});
        std::ofstream(settings) << values.dump();
        BackgroundProcess again({CORVANDEL_PROGRAM}, environment());
        EXPECT_NE(recordUntilTheServiceHolds(*service, 1), "") << "a take sent with the kept sign-in";
        EXPECT_EQ(Keychain::read(), token);
        runProcess({"xdotool", "key", "alt+super+r"}, environment());
        EXPECT_EQ(again.stop(SIGTERM, 20), 0);
    }
}

// Mend: a token that is not UTF-8 read as signed out without a word, one with a line break went
// out as header lines of its own, a 1 MiB one failed every request for good. Such a token in the
// keyring counts as signed out and says so in one line without the token; a job waiting in the
// spool goes out without it.
TEST_F(Program, aKeyringTokenOfNoUsableFormReachesNoRequest)
{
    auto service = makeService(home_ / "service");
    const std::string waiting = "rec_WaitingWaitingWait00";
    struct Case {
        std::string token;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"cvd_abc\r\nx-evil: 1", "it holds a line break"},
        {"cvd_" + std::string(1 << 20, 'a'), "it is 1048580 bytes long, more than 4096"},
        {"cvd_\xff\xfe", "it is not UTF-8 text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        signIn(*service);
        Keychain::write(c.token);
        std::filesystem::create_directories(spool());
        std::ofstream(spool() / "000000000001.json") << nlohmann::json{{"id", 1},
            {"job", UploadJob(UploadJob::Delete{waiting}).toJson()}, {"hasPayload", false},
            {"baseURL", service->baseUrl()}}.dump();
        service->clearReceived();

        const std::filesystem::path log = logFile("token-" + std::to_string(&c - cases.data()));
        BackgroundProcess program({CORVANDEL_PROGRAM}, environment(), log.string());
        ASSERT_TRUE(waitUntil([&] { return windowsOn(""); }));
        ASSERT_TRUE(waitUntil([&] { return !service->received().empty(); })) << "the waiting job is sent";
        EXPECT_EQ(logLines(log,
                      "the account token in the keyring is not usable: " + c.why +
                          "; Corvandel counts as signed out until the next sign-in")
                      .size(),
            1u);
        EXPECT_EQ(program.stop(SIGTERM, 20), 0);
        for (const auto& request : service->received()) {
            EXPECT_EQ(request.headers.count("x-evil"), 0u) << request.method << " " << request.path;
            const auto authorization = request.headers.find("authorization");
            EXPECT_TRUE(
                authorization == request.headers.end() || authorization->second.find("cvd_") == std::string::npos)
                << request.method << " " << request.path << " carried the token";
        }
        EXPECT_EQ(logLines(log, "x-evil"), std::vector<std::string>());
        EXPECT_EQ(logLines(log, "aaaaaaaa"), std::vector<std::string>());
        std::filesystem::remove_all(spool());
    }
}

// Mend: a stored toolbar position whose point lies on the screen but whose bar does not was used
// as it stood, leaving part of the toolbar out of reach. The whole bar stays on the screen.
class ProgramOnAFullHdScreen : public Program {
protected:
    ProgramOnAFullHdScreen()
        : Program({.width = 1920, .height = 1080, .trayHost = true})
    { }
};

TEST_F(ProgramOnAFullHdScreen, aStoredToolbarPositionAtTheScreensEdgeShowsTheWholeToolbar)
{
    auto service = makeService(home_ / "service");
    for (const std::string anchor : {"{960, 0}", "{1919, 1079}"}) {
        SCOPED_TRACE(anchor);
        signIn(*service);
        const std::filesystem::path settings = home_ / "config" / "Brimwell" / "defaults.json";
        auto values = nlohmann::json::parse(readText(settings));
        values["toolbarAnchor"] = anchor;
        std::ofstream(settings) << values.dump();

        BackgroundProcess program({CORVANDEL_PROGRAM}, environment());
        std::string window;
        ASSERT_TRUE(waitUntil([&] {
            const auto found =
                runProcess({"xdotool", "search", "--onlyvisible", "--name", "^Corvandel$"}, environment());
            window = found.standardOutput.substr(0, found.standardOutput.find('\n'));
            return !window.empty();
        }));
        // "Position: 606,0 (screen: 0)" and "Geometry: 708x90".
        int x = 0, y = 0, width = 0, height = 0;
        ASSERT_TRUE(waitUntil([&] {
            const std::string geometry = desktop_.run({"xdotool", "getwindowgeometry", window});
            return std::sscanf(geometry.substr(geometry.find("Position:")).c_str(), "Position: %d,%d", &x, &y) == 2 &&
                std::sscanf(geometry.substr(geometry.find("Geometry:")).c_str(), "Geometry: %dx%d", &width, &height) ==
                2 &&
                width > 100;
        }));
        // The glass, inside the window's clear margin, lies wholly on the screen.
        const int margin = int(toolbar::glassMargin);
        EXPECT_GE(x + margin, 0);
        EXPECT_GE(y + margin, 0);
        EXPECT_LE(x + width - margin, 1920);
        EXPECT_LE(y + height - margin, 1080);
        if (anchor == "{960, 0}") {
            EXPECT_EQ(y + margin, 0) << "moved down only as far as the screen asks";
            EXPECT_NEAR(x + width / 2.0, 960, 1);
        } else {
            EXPECT_EQ(x + width - margin, 1920) << "moved left only as far as the screen asks";
            EXPECT_EQ(y + height, 1079);
        }
        // The picture shows the bar from end to end, once it is drawn: the glass differs from the
        // bare desktop at both ends and in the middle.
        const std::filesystem::path shot = home_ / ("toolbar-" + std::to_string(x) + ".png");
        const auto drawnWhole = [&] {
            desktop_.run({"import", "-window", "root", shot.string()});
            const QImage image(QString::fromStdString(shot.string()));
            if (image.isNull())
                return false;
            const QRgb desktop = image.pixel(5, 540);
            for (const int column : {x + margin + 6, x + width / 2, x + width - margin - 6}) {
                int differing = 0;
                for (int row = y + margin; row < y + height - margin; ++row)
                    differing += image.pixel(column, row) != desktop;
                if (differing < (height - 2 * margin) / 2)
                    return false;
            }
            return true;
        };
        EXPECT_TRUE(waitUntil(drawnWhole)) << shot;
        EXPECT_EQ(nlohmann::json::parse(readText(settings)).value("toolbarAnchor", ""), anchor)
            << "the stored position stays until the person drags";
        EXPECT_EQ(program.stop(SIGTERM, 20), 0);
    }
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

// Mend: with a folder where the one-instance socket belongs the first copy could not listen
// ("Unknown error 21"), and a later start waited half a minute before "did not answer", its
// sign-in address lost without a word. The first says what stands there; a later one does not
// wait for a socket nobody can listen on, and says that its address was not handed over.
TEST_F(Program, aFolderWhereTheSocketBelongsIsSaidAndALaterStartDoesNotWaitForIt)
{
    const std::filesystem::path socket = home_ / "run" / "corvandel" / "instance.socket";
    std::filesystem::create_directories(socket / "inside");
    ::chmod(socket.parent_path().c_str(), 0700);
    BackgroundProcess first({CORVANDEL_PROGRAM}, environment(), logFile("first").string());
    ASSERT_TRUE(waitUntil([&] { return windowsOn(""); }));
    EXPECT_TRUE(waitUntil([&] {
        return logLines(logFile("first"),
                   "cannot listen for later starts: " + socket.string() +
                       " is a folder, not a socket; they cannot hand anything to this copy")
                   .size() == 1;
    }));

    const auto begun = std::chrono::steady_clock::now();
    const auto later = runProcess({CORVANDEL_PROGRAM, "corvandel://signed-in?state=s&code=c"}, environment());
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(later.exitStatus, 1);
    EXPECT_EQ(later.standardError,
        "Corvandel is already running but cannot be reached: " + socket.string() +
            " is a folder, not a socket. The sign-in address was not handed to it.\n");
    // The wait for a copy that does not answer is 30 s; this start has nothing to wait for.
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_TRUE(std::filesystem::is_directory(socket / "inside"));
    EXPECT_TRUE(first.running());
    EXPECT_EQ(first.stop(SIGTERM, 20), 0);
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

// The last frame of a recording as rgb24 rows, decoded by ffmpeg at `width` × `height`; "" when
// it cannot be decoded.
// The frames (x, y, width, height) of the program's windows on screen now.
std::vector<std::array<int, 4>> programWindows(const std::map<std::string, std::string>& values)
{
    std::vector<std::array<int, 4>> frames;
    const auto found =
        runProcess({"xdotool", "search", "--onlyvisible", "--classname", "corvandel"}, values).standardOutput;
    std::istringstream ids(found);
    for (std::string window; ids >> window;) {
        const auto shell = runProcess({"xdotool", "getwindowgeometry", "--shell", window}, values).standardOutput;
        std::array<int, 4> frame{};
        std::sscanf(
            shell.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &frame[0], &frame[1], &frame[2], &frame[3]);
        if (frame[2] > 0 && frame[3] > 0)
            frames.push_back(frame);
    }
    return frames;
}

std::string lastFrame(const std::filesystem::path& file, int width, int height)
{
    const auto decoded = runProcess({"ffmpeg", "-v", "error", "-sseof", "-2", "-i", file.string(), "-vf",
        "scale=" + std::to_string(width) + ":" + std::to_string(height), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    const std::size_t frameBytes = std::size_t(width) * height * 3;
    if (decoded.exitStatus != 0 || decoded.standardOutput.size() < frameBytes)
        return "";
    return decoded.standardOutput.substr(decoded.standardOutput.size() - frameBytes);
}

std::array<int, 3> colourAt(const std::string& frame, int width, int x, int y)
{
    const std::size_t at = (std::size_t(y) * width + x) * 3;
    if (at + 3 > frame.size())
        return {-1, -1, -1};
    const auto* bytes = reinterpret_cast<const unsigned char*>(frame.data());
    return {bytes[at], bytes[at + 1], bytes[at + 2]};
}

std::string describe(const std::array<int, 3>& rgb)
{
    return "rgb(" + std::to_string(rgb[0]) + ", " + std::to_string(rgb[1]) + ", " + std::to_string(rgb[2]) + ")";
}

// Mend: on a desktop of one plain colour (xsetroot -solid, as openbox, i3 or fluxbox leave it) a
// display take showed a black box where the toolbar stood: the program leaves its own windows out
// and filled what they covered with black when the root names no desktop picture. Now that part
// shows what the desktop shows: its colour, or under a compositor (which paints a grey of its own
// when the root names no picture) that grey.
TEST_F(Program, aTakeOfAPlainDesktopShowsItsColourWhereTheToolbarStands)
{
    constexpr int width = 1280;
    constexpr int height = 800;
    auto service = makeService(home_ / "service");
    signIn(*service);
    {
        // The recording's pixels are the screen's; no sound.
        std::ifstream in(home_ / "config" / "Brimwell" / "defaults.json");
        std::string settings((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        settings.replace(settings.rfind('}'), 1, R"(, "size": "native", "fps": 30})");
        std::ofstream(home_ / "config" / "Brimwell" / "defaults.json") << settings;
    }
    for (const bool compositor : {false, true}) {
        SCOPED_TRACE(compositor ? "under a compositor" : "without a compositor");
        TestDesktop desktop({.width = width, .height = height, .compositor = compositor});
        desktop.run({"xsetroot", "-solid", "#3a5f7f"});
        const auto values = environment(desktop.display());
        BackgroundProcess program({CORVANDEL_PROGRAM}, values);
        ASSERT_TRUE(waitUntil([&] { return windowsOn(desktop.display()); }));
        const std::size_t before = service->recordingIds().size();
        recordScreen(desktop.display());
        std::string id;
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto ids = service->recordingIds();
                if (ids.size() <= before)
                    return false;
                for (const auto& candidate : ids)
                    if (candidate != id && !service->recording(candidate)->finished)
                        id = candidate;
                return !id.empty() && !service->recording(id)->segments.empty();
            },
            60));
        // Where the program's windows stand while it records: the recording bar.
        const std::vector<std::array<int, 4>> windows = programWindows(values);
        ASSERT_FALSE(windows.empty());
        runProcess({"xdotool", "key", "alt+super+r"}, values);  // stop
        ASSERT_TRUE(waitUntil([&] { return finishedWhole(*service, id); }, 60));
        EXPECT_EQ(program.stop(SIGTERM, 20), 0);

        const std::filesystem::path file = home_ / (id + ".mp4");
        std::ofstream(file, std::ios::binary) << service->assembledRecording(id);
        // The desktop where no window stands, as the recording and the person see it.
        const std::string frame = lastFrame(file, width, height);
        ASSERT_FALSE(frame.empty());
        const std::array<int, 3> desktopColour = colourAt(frame, width, 40, 40);
        if (!compositor) {
            EXPECT_NEAR(desktopColour[0], 0x3a, 6) << describe(desktopColour);
            EXPECT_NEAR(desktopColour[1], 0x5f, 6) << describe(desktopColour);
            EXPECT_NEAR(desktopColour[2], 0x7f, 6) << describe(desktopColour);
        }
        EXPECT_GT(desktopColour[0] + desktopColour[1] + desktopColour[2], 150) << "not black";
        for (const auto& [x, y, w, h] : windows) {
            SCOPED_TRACE("the window at " + std::to_string(x) + "," + std::to_string(y));
            for (const auto& [px, py] :
                {std::pair{x + 4, y + 4}, std::pair{x + w / 2, y + h / 2}, std::pair{x + w - 5, y + h - 5}}) {
                if (px < 0 || py < 0 || px >= width || py >= height)
                    continue;
                const std::array<int, 3> shown = colourAt(frame, width, px, py);
                for (int channel = 0; channel < 3; ++channel)
                    EXPECT_NEAR(shown[channel], desktopColour[channel], 6)
                        << describe(shown) << " at " << px << "," << py << " where the desktop shows "
                        << describe(desktopColour);
            }
        }
    }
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

// Sets a desktop picture of one colour as feh and hsetroot leave theirs: the root's background
// pixmap, named in _XROOTPMAP_ID and ESETROOT_PMAP_ID, kept after the setter's connection ends.
void setDesktopPicture(const std::string& display, std::uint32_t rgb)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root, screen->width_in_pixels, screen->height_in_pixels);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t whole{0, 0, screen->width_in_pixels, screen->height_in_pixels};
    xcb_poly_fill_rectangle(c, pixmap, gc, 1, &whole);
    for (const std::string name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.c_str()), nullptr);
        ASSERT_NE(atom, nullptr);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom->atom, XCB_ATOM_PIXMAP, 32, 1, &pixmap);
        std::free(atom);
    }
    xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXMAP, &pixmap);
    xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
    xcb_set_close_down_mode(c, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

// Every frame of `file` cut to the rectangle, as rgb24, one string each.
std::vector<std::string> framesOf(const std::filesystem::path& file, const std::array<int, 4>& rectangle)
{
    const auto& [x, y, w, h] = rectangle;
    const auto decoded = runProcess({"ffmpeg", "-v", "error", "-i", file.string(), "-vf",
        "crop=" + std::to_string(w) + ":" + std::to_string(h) + ":" + std::to_string(x) + ":" + std::to_string(y), "-f",
        "rawvideo", "-pix_fmt", "rgb24", "-"});
    std::vector<std::string> frames;
    const std::size_t frameBytes = std::size_t(w) * h * 3;
    for (std::size_t at = 0; decoded.exitStatus == 0 && at + frameBytes <= decoded.standardOutput.size();
         at += frameBytes)
        frames.push_back(decoded.standardOutput.substr(at, frameBytes));
    return frames;
}

// Mend: the program's own windows stayed in a take until a refresh once a second, so a tray menu
// opened during a take (to stop it, as many people do) was in the recording for up to a second
// and in its last frames; a shaped window beneath the toolbar (xeyes -shape) brought the toolbar's
// pixels back around its shape; and a desktop changed from a picture to a plain colour showed the
// old picture where the toolbar stands. Now no frame holds the menu or any of the toolbar, and the
// colour the screen shows stands where the toolbar does.
TEST_F(Program, theProgramsOwnWindowsAreInNoFrameOfATakeStoppedFromTheTrayMenu)
{
    constexpr int width = 1280;
    constexpr int height = 800;
    TestDesktop desktop({.width = width, .height = height, .compositor = false, .trayHost = true});
    const auto values = environment(desktop.display());
    auto service = makeService(home_ / "service");
    signIn(*service);
    {
        std::ifstream in(home_ / "config" / "Brimwell" / "defaults.json");
        std::string settings((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        settings.replace(settings.rfind('}'), 1, R"(, "size": "native", "fps": 30, "sound": false})");
        std::ofstream(home_ / "config" / "Brimwell" / "defaults.json") << settings;
    }
    // A magenta picture, then a plain colour over it, which leaves the picture's name behind.
    setDesktopPicture(desktop.display(), 0xc03090);
    desktop.run({"xsetroot", "-solid", "#3a5f7f"});

    BackgroundProcess program({CORVANDEL_PROGRAM}, values);
    ASSERT_TRUE(waitUntil([&] { return windowsOn(desktop.display()); }));
    auto shownWindows = [&] { return programWindows(values); };
    // A shaped window under the toolbar: only its eyes are on screen, the desktop shows around
    // them. It is there before the take, painted, as a person's clock or eyes would be; the window
    // manager's title bar stands above the toolbar.
    constexpr int titleBar = 30;
    std::array<int, 4> bar{};
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& frame : shownWindows())
            if (frame[1] > height / 2)
                bar = frame;
        return bar[2] > 0;
    }));
    BackgroundProcess eyes(
        {"xeyes", "-shape", "-fg", "#ff0000", "-outline", "#00ff00", "-center", "#ffff00", "-geometry",
            std::to_string(bar[2]) + "x" + std::to_string(bar[3] + titleBar) + "+" + std::to_string(bar[0]) + "+" +
                std::to_string(bar[1] - titleBar)},
        values);
    ASSERT_TRUE(waitUntil([&] {
        return runProcess({"xdotool", "search", "--onlyvisible", "--class", "xeyes"}, values).exitStatus == 0;
    }));
    std::this_thread::sleep_for(std::chrono::seconds(1));

    recordScreen(desktop.display());
    std::string id;
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto ids = service->recordingIds();
            id = ids.empty() ? "" : ids.front();
            return !id.empty() && !service->recording(id)->segments.empty();
        },
        60));
    // The recording bar, the lowest of the program's windows.
    std::array<int, 4> toolbar{};
    for (const auto& frame : shownWindows())
        if (frame[1] > toolbar[1])
            toolbar = frame;
    ASSERT_GT(toolbar[2], 0);

    // The tray menu, opened from the icon at the screen's top right, stays open a while, then its
    // "Stop recording" ends the take.
    auto isIcon = [](const std::array<int, 4>& frame) { return frame[2] <= 32 && frame[3] <= 32; };
    std::array<int, 4> icon{};
    for (const auto& frame : shownWindows())
        if (isIcon(frame))
            icon = frame;
    ASSERT_GT(icon[2], 0) << "the tray icon";
    runProcess({"xdotool", "mousemove", std::to_string(icon[0] + icon[2] / 2), std::to_string(icon[1] + icon[3] / 2),
                   "click", "1"},
        values);
    std::vector<std::array<int, 4>> menus;
    ASSERT_TRUE(waitUntil([&] {
        menus.clear();
        for (const auto& frame : shownWindows())
            if (!isIcon(frame) && frame[1] < height / 2)
                menus.push_back(frame);
        return !menus.empty();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    runProcess({"xdotool", "key", "Down", "Down", "Return"}, values);
    ASSERT_TRUE(waitUntil([&] { return finishedWhole(*service, id); }, 60));
    EXPECT_EQ(program.stop(SIGTERM, 20), 0);

    const std::filesystem::path file = home_ / (id + ".mp4");
    std::ofstream(file, std::ios::binary) << service->assembledRecording(id);
    auto near = [](const unsigned char* p, int r, int g, int b, int tolerance) {
        return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance;
    };
    // Where the menu stood, every frame shows the desktop.
    for (const auto& menu : menus) {
        const std::array<int, 4> inside{menu[0] + 4, std::max(menu[1], 30) + 4, menu[2] - 8, menu[3] - 8};
        const auto frames = framesOf(file, inside);
        ASSERT_GT(frames.size(), 60u);
        int framesWithTheMenu = 0;
        for (const std::string& frame : frames) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(frame.data());
            int other = 0;
            for (std::size_t at = 0; at < frame.size(); at += 3)
                other += near(bytes + at, 0x3a, 0x5f, 0x7f, 12) ? 0 : 1;
            framesWithTheMenu += other > 20 ? 1 : 0;
        }
        EXPECT_EQ(framesWithTheMenu, 0) << "of " << frames.size() << " frames";
    }
    // Where the toolbar stood: neither its dark glass nor the magenta picture, in any frame, and
    // the desktop's colour around the eyes.
    const auto frames = framesOf(file, toolbar);
    ASSERT_GT(frames.size(), 60u);
    int mostToolbar = 0, mostPicture = 0, fewestDesktop = toolbar[2] * toolbar[3];
    for (const std::string& frame : frames) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(frame.data());
        int glass = 0, picture = 0, desktopPixels = 0;
        for (std::size_t at = 0; at < frame.size(); at += 3) {
            const unsigned char* p = bytes + at;
            const int high = std::max({p[0], p[1], p[2]});
            const int low = std::min({p[0], p[1], p[2]});
            glass += high <= 100 && high - low <= 24 ? 1 : 0;
            picture += near(p, 0xc0, 0x30, 0x90, 40) ? 1 : 0;
            desktopPixels += near(p, 0x3a, 0x5f, 0x7f, 12) ? 1 : 0;
        }
        mostToolbar = std::max(mostToolbar, glass);
        mostPicture = std::max(mostPicture, picture);
        fewestDesktop = std::min(fewestDesktop, desktopPixels);
    }
    EXPECT_LE(mostToolbar, 30) << "pixels of the toolbar's glass in one frame";
    EXPECT_LE(mostPicture, 30) << "pixels of the old picture in one frame";
    EXPECT_GT(fewestDesktop, toolbar[2] * toolbar[3] / 10) << "pixels of the desktop's colour";
}

}  // namespace
}  // namespace corvandel
