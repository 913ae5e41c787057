// A spool written by one process is sent by the next: corvandel-upload-drive is quit with
// SIGTERM or killed with SIGKILL, then started again on the same spool.
#include "QueueFixture.h"
#include "service/LocalService.h"

#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. Child reads the parent's variables from it to
// build the child's environment.
extern char** environ;

namespace corvandel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Request = LocalService::Request;

// One child process from an argument vector, its output in files.
class Child {
public:
    // The first argument must be the program's path, because posix_spawn does not search PATH.
    // Variables in the given map win over inherited ones. Throws when the process cannot be
    // started, so a constructed Child has a process to wait for.
    Child(std::vector<std::string> arguments, const std::map<std::string, std::string>& environment,
        std::filesystem::path output)
        : output_(std::move(output))
    {
        // An inherited variable that the map also names is left out, since a name listed twice
        // would leave it to the child which value it sees. With CORVANDEL_TOKEN in the map, an
        // inherited "CORVANDEL_TOKEN=old" is skipped and the map's value is added below.
        std::vector<std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (!environment.count(text.substr(0, text.find('='))))
                variables.push_back(text);
        }
        for (const auto& [name, value] : environment)
            variables.push_back(name + "=" + value);
        // These arrays point into the strings of arguments and variables, so both vectors must
        // have stopped growing by now: a reallocation would move the strings and leave the
        // pointers dangling. Each array ends in the null pointer that posix_spawn expects.
        std::vector<char*> argv, envp;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        for (auto& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // The file is truncated, so statuses() can only read lines of this run, even if an earlier
        // one used the same path.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string errors = output_.string() + ".err";
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn returns the error number instead of setting errno, so the result itself is
        // tested, after the file actions have been released on either path.
        const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0)
            throw std::runtime_error(std::string("cannot start ") + argv[0]);
    }
    // Kills and reaps a child that wait() has not reaped, for instance when an assertion ends the
    // test early. The blocking waitpid means that the process is gone before the fixture's folders
    // are destroyed.
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // To be called only before wait() has reaped the child: pid_ is -1 afterwards, which kill()
    // takes as every process it may signal.
    void signal(int number) const { ::kill(pid_, number); }

    // The exit status, or -1 when it did not exit normally in time (it is then killed).
    int wait(std::chrono::milliseconds timeout)
    {
        // On a timeout pid_ stays set, so the kill comes from the destructor and the child runs on
        // until then.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        for (;;) {
            // With WNOHANG waitpid returns 0 while the child still runs, so the loop can watch the
            // deadline between polls.
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // Once reaped, the number may be given to another process, so it is forgotten here
                // and the destructor leaves it alone.
                pid_ = -1;
                // Death by a signal also gives -1, so a caller cannot tell it from a timeout by
                // the result.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(20ms);
        }
    }

    // The status lines printed so far.
    std::vector<json> statuses() const
    {
        std::vector<json> lines;
        std::ifstream in(output_);
        std::string line;
        while (std::getline(in, line)) {
            // Exceptions are off because the child may be in the middle of writing its last line.
            // Such a fragment parses to a discarded value, is_object() is false for it, and a
            // later call reads the line whole.
            json parsed = json::parse(line, nullptr, false);
            if (parsed.is_object())
                lines.push_back(std::move(parsed));
        }
        return lines;
    }

    // True as soon as some line printed so far matches, not just the newest one. The file is read
    // again from its start on each round, so a state that lasted only briefly is still found as
    // long as it was printed.
    bool waitForStatus(const std::function<bool(const json&)>& wanted, std::chrono::milliseconds timeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const json& status : statuses())
                if (wanted(status))
                    return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::string errors() const
    {
        std::ifstream in(output_.string() + ".err");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    // The child that is still to be reaped, or -1 when there is none.
    pid_t pid_ = -1;
    std::filesystem::path output_;
};

// The folders are members and the Child objects are locals of the test bodies, so each child is
// gone before the spool it writes to is destroyed.
class SpoolRestart : public ::testing::Test {
protected:
    // Both runs of a test get the same spool from here, which is what lets the second find the
    // jobs of the first.
    std::vector<std::string> drive(const std::string& server, std::vector<std::string> more) const
    {
        std::vector<std::string> arguments = {
            CORVANDEL_UPLOAD_DRIVE, "--server", server, "--spool", spool.path().string(), "--disk-reserve", "0"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }

    // A directory is listed in no set order, hence the sort. Names with a leading dot are
    // included, so an empty result means that no temporary file is left either.
    std::vector<std::string> spoolFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(spool.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Every recording the service holds was created, got its init and segments 0..n-1 once each,
    // and was finished after all of them.
    void expectComplete(const LocalService& service, std::size_t recordings, int segments) const
    {
        // The body is part of the key because the requests that create recordings share one path
        // and differ only in the id they carry. A count of 2 means that the same job was sent
        // twice.
        const std::vector<Request> requests = service.received();
        std::map<std::string, int> perRequest;
        for (const Request& request : requests) {
            EXPECT_EQ(request.status / 100, 2) << request.method << " " << request.path;
            ++perRequest[request.method + " " + request.path + " " + request.body];
        }
        for (const auto& [request, count] : perRequest)
            EXPECT_EQ(count, 1) << request;
        const std::vector<std::string> ids = service.recordingIds();
        EXPECT_EQ(ids.size(), recordings);
        for (const std::string& id : ids) {
            const auto stored = service.recording(id);
            ASSERT_TRUE(stored);
            EXPECT_TRUE(stored->hasInit) << id;
            EXPECT_TRUE(stored->finished) << id;
            EXPECT_EQ(stored->segmentCount, segments) << id;
            EXPECT_EQ(stored->segments.size(), static_cast<std::size_t>(segments)) << id;
            std::optional<Request> create, finish;
            std::vector<Request> media;
            // A create request is known by the id in its body, the others by the id in their path.
            // Finish has to be tested before the last branch, whose pattern "<id>/" matches it
            // too. What remains in media is the init and the segments.
            for (const Request& request : requests) {
                if (request.method == "POST" && request.body.find(id) != std::string::npos)
                    create = request;
                else if (request.path.ends_with(id + "/finish"))
                    finish = request;
                else if (request.path.find(id + "/") != std::string::npos)
                    media.push_back(request);
            }
            // Both are dereferenced below. In this helper a failed ASSERT returns from the helper
            // only, and the calling test goes on.
            ASSERT_TRUE(create && finish) << id;
            // The media requests may overlap one another, but none may start before the create was
            // answered or end after the finish began.
            for (const Request& request : media) {
                EXPECT_GE(request.startedAt, create->endedAt) << request.path;
                EXPECT_LE(request.endedAt, finish->startedAt) << request.path;
            }
        }
    }

    TemporaryFolder work;
    TemporaryFolder data;
    TemporaryFolder spool;
};

TEST_F(SpoolRestart, CleanQuitWithTheServiceDownThenResume)
{
    // The first run needs an address where nobody listens, and the real service must take it over
    // later. The probe finds a port and is destroyed at the end of the block, which frees it.
    int port = 0;
    {
        LocalService probe({data.path() / "probe", "/v2", 0});
        probe.start();
        port = probe.port();
    }
    const std::string server = "http://127.0.0.1:" + std::to_string(port) + "/v2";

    // Each recording makes 8 jobs: create, init, 5 segments and finish, so two make 16. Their
    // segments come to 100000 bytes against a memory limit of 20000, so most cannot stay in
    // memory.
    Child first(
        drive(server, {"--memory-limit", "20000", "--recordings", "2", "--segments", "5", "--segment-bytes", "10000"}),
        {{"CORVANDEL_TOKEN", "no-service-to-see-it"}}, work.path() / "first.out");
    // Waiting for all 16 jobs while offline makes sure that the signal does not cut off their
    // making, and that none has been sent.
    ASSERT_TRUE(
        first.waitForStatus([](const json& s) { return s["pendingJobs"] == 16 && !s["online"].get<bool>(); }, 30s))
        << first.errors();
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(30s), 0) << first.errors();
    const std::vector<std::string> spooled = spoolFiles();
    // After the quit each job has a record, whether it was in memory or already on disk. Create
    // and finish carry no payload, so the payload files number 2 × (1 init + 5 segments) = 12.
    EXPECT_EQ(
        std::count_if(spooled.begin(), spooled.end(), [](const std::string& n) { return n.ends_with(".json"); }), 16);
    EXPECT_EQ(
        std::count_if(spooled.begin(), spooled.end(), [](const std::string& n) { return n.ends_with(".bin"); }), 12);
    for (const std::string& name : spooled) {
        if (name.ends_with(".json")) {
            std::ifstream in(spool.path() / name);
            const json record = json::parse(in, nullptr, false);
            EXPECT_TRUE(record.is_object() && record.contains("job")) << name;
            // The token must stay out of the spool. The second run brings a different one in its
            // environment.
            EXPECT_EQ(record.dump().find("no-service-to-see-it"), std::string::npos) << name;
        }
    }

    LocalService service({.dataDir = data.path(), .basePath = "/v2", .port = port, .keepReceived = true});
    service.start();
    const std::string token = service.createAccount("ada@example.test", "Ada");
    // With no recordings of its own, whatever this run uploads comes from the spool. It gets no
    // signal and has to exit by itself once the work is done.
    Child second(drive(server, {"--recordings", "0"}), {{"CORVANDEL_TOKEN", token}}, work.path() / "second.out");
    ASSERT_EQ(second.wait(60s), 0) << second.errors();
    EXPECT_EQ(spoolFiles(), std::vector<std::string>());
    const std::vector<json> last = second.statuses();
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back()["pendingJobs"], 0);
    // Two recordings of 5 segments; the two inits are not counted.
    EXPECT_EQ(last.back()["uploadedSegments"], 10);
    expectComplete(service, 2, 5);
}

TEST_F(SpoolRestart, KilledMidwayThenRestartedIsClean)
{
    LocalService service({.dataDir = data.path(), .keepReceived = true});
    service.start();
    // Answers that take 150 ms against a segment every 40 ms make the jobs pile up, and the memory
    // limit of 40000 bytes holds only two segments of 20000, so some go to disk.
    service.setAnswerDelay(150ms);
    const std::string token = service.createAccount("ada@example.test", "Ada");
    Child first(drive(service.baseUrl(),
                    {"--memory-limit", "40000", "--recordings", "3", "--segments", "8", "--segment-bytes", "20000",
                        "--interval-ms", "40"}),
        {{"CORVANDEL_TOKEN", token}}, work.path() / "first.out");
    // The kill must fall midway: some segments have arrived and some bytes are on disk.
    ASSERT_TRUE(
        first.waitForStatus([](const json& s) { return s["uploadedSegments"] >= 3 && s["diskBytes"] > 0; }, 30s))
        << first.errors();
    first.signal(SIGKILL);
    // The result is -1 for a killed process and is not looked at. The call is here to reap it,
    // after which the spool no longer changes and can be listed.
    first.wait(10s);

    // What the spool held at the kill must arrive; only jobs in memory or in flight may be lost.
    std::vector<std::string> expected;
    for (const std::string& name : spoolFiles()) {
        if (!name.ends_with(".json") || name.front() == '.')
            continue;
        std::ifstream in(spool.path() / name);
        const json record = json::parse(in, nullptr, false);
        ASSERT_TRUE(record.is_object()) << name;  // records are written whole or not at all
        // Each record becomes the request it should lead to. Segment 4 of recording R gives
        // "/api/recordings/R/segments/4". A create gives "/api/recordings R", with the id added
        // because the path alone is the same for all creates.
        const UploadJob job = UploadJob::fromJson(record["job"]);
        std::string path = "/api/recordings";
        if (job.is<UploadJob::InitSegment>())
            path += "/" + job.recordingId() + "/init";
        else if (const auto* segment = job.as<UploadJob::Segment>())
            path += "/" + job.recordingId() + "/segments/" + std::to_string(segment->seq);
        else if (job.is<UploadJob::Finish>())
            path += "/" + job.recordingId() + "/finish";
        expected.push_back(path + (job.is<UploadJob::Create>() ? " " + job.recordingId() : ""));
    }
    // With nothing expected, the check at the end would pass without testing anything.
    ASSERT_FALSE(expected.empty());

    // Requests of the killed process that the service was still answering end on their own time;
    // let them finish so that they are not taken for the second run's.
    service.setAnswerDelay(0ms);
    // Ends once the count has stayed the same for 500 ms, well above the 150 ms delay. SIZE_MAX
    // differs from any real count, so at least one pause is made: counts of 12, 14, 14 take two.
    for (std::size_t seen = SIZE_MAX; seen != service.received().size();) {
        seen = service.received().size();
        std::this_thread::sleep_for(500ms);
    }
    service.clearReceived();
    Child second(
        drive(service.baseUrl(), {"--recordings", "0"}), {{"CORVANDEL_TOKEN", token}}, work.path() / "second.out");
    ASSERT_EQ(second.wait(60s), 0) << second.errors();
    // No record, payload or temporary file is left: a kill between a payload's write and its
    // record's leaves a payload nothing names, which the next start removes.
    EXPECT_EQ(spoolFiles(), std::vector<std::string>{});

    const std::vector<Request> requests = service.received();
    std::string log;
    for (const Request& request : requests)
        log += request.method + " " + request.path + " " + std::to_string(request.status) + "\n";
    // A job whose record was still on disk may have reached the service before the kill. It is
    // then sent a second time, and that repeat must get a 2xx answer as well.
    for (const Request& request : requests)
        EXPECT_EQ(request.status / 100, 2) << request.method << " " << request.path << "\n" << log;
    // The check goes one way: each spooled job must have arrived, in whatever order. The text
    // built here must have the same form as the entries of expected, id after a create included.
    for (const std::string& wanted : expected) {
        const bool arrived = std::any_of(requests.begin(), requests.end(), [&](const Request& request) {
            const std::string seen = request.path +
                (request.method == "POST" && request.path == "/api/recordings"
                        ? " " + json::parse(request.body).value("id", "")
                        : "");
            return seen == wanted;
        });
        EXPECT_TRUE(arrived) << wanted;
    }
}

}  // namespace
}  // namespace corvandel::testing
