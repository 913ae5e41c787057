// corvandel-service as a process: reports its address and a token, serves, and ends on SIGTERM.

#include "HttpFetch.h"
#include "Process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace corvandel {
namespace {

namespace fs = std::filesystem;

// Reads stdout of `pid` until `lines` lines arrived or 20 s passed.
std::vector<std::string> readLines(int fd, size_t lines)
{
    std::vector<std::string> result;
    std::string current;
    pollfd poller{fd, POLLIN, 0};
    while (result.size() < lines && poll(&poller, 1, 20'000) > 0) {
        char c;
        if (read(fd, &c, 1) != 1)
            break;
        if (c == '\n') {
            result.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    return result;
}

// Starts the service program and reads its first two lines (address and token); `pid` stays -1
// when it cannot be started.
std::vector<std::string> startService(const std::vector<std::string>& arguments, int& pid)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (testing::spawnProcess(arguments, {}, &actions, pid) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    auto lines = pid > 0 ? readLines(out[0], 2) : std::vector<std::string>{};
    close(out[0]);
    return lines;
}

TEST(ServiceProgram, reportsItsLoopbackAddressAndATokenServesAndStopsOnSigterm)
{
    std::string folder = (fs::temp_directory_path() / "corvandel-program-test.XXXXXX").string();
    ASSERT_TRUE(mkdtemp(folder.data()));
    std::vector<std::string> arguments = {CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", folder + "/data",
        "--base-path", "/v1", "--issue-token", "dev@localhost"};
    int pid = -1;
    const auto lines = startService(arguments, pid);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_EQ(lines[0].rfind("listening http://127.0.0.1:", 0), 0u) << lines[0];
    ASSERT_EQ(lines[1].rfind("token ", 0), 0u);
    const std::string base = lines[0].substr(10);
    EXPECT_EQ(base.substr(base.size() - 3), "/v1");
    const std::string token = lines[1].substr(6);

    EXPECT_EQ(testing::httpFetch("GET", base + "/api/recordings", {{"authorization", "Bearer " + token}}).status, 200);
    EXPECT_EQ(testing::httpFetch("GET", base + "/api/recordings", {{"authorization", "Bearer nope"}}).status, 401);

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(fs::path(folder) / "data" / "accounts.json"));
    fs::remove_all(folder);
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
long statusKilobytes(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

TEST(ServiceProgram, keepsBodiesOnDiskServesRangesFromFilesAndKeepsItsDataPrivate)
{
    std::string folder = (fs::temp_directory_path() / "corvandel-program-test.XXXXXX").string();
    ASSERT_TRUE(mkdtemp(folder.data()));
    const fs::path data = fs::path(folder) / "data";
    std::vector<std::string> arguments = {
        CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", data.string(), "--issue-token", "dev@localhost"};
    int pid = -1;
    const auto lines = startService(arguments, pid);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(lines.size(), 2u);
    const std::string base = lines[0].substr(10);
    const std::map<std::string, std::string> auth = {{"authorization", "Bearer " + lines[1].substr(6)}};
    auto with = [&](const std::string& contentType, std::map<std::string, std::string> more = {}) {
        more.insert(auth.begin(), auth.end());
        more["content-type"] = contentType;
        return more;
    };

    // 64 MB of segments, each filled with its own letter.
    const std::string id = "rec_ABCDEFGHIJabcdefghij";
    constexpr std::size_t segmentBytes = 4 << 20;
    constexpr int segments = 16;
    ASSERT_EQ(testing::httpFetch("POST", base + "/api/recordings", with("application/json"),
                  R"({"id":")" + id + R"(","title":"T","width":640,"height":480,"codecs":"avc1"})")
                  .status,
        201);
    ASSERT_EQ(
        testing::httpFetch("PUT", base + "/api/recordings/" + id + "/init", with("video/mp4"), "INIT").status, 200);
    for (int seq = 0; seq < segments; ++seq) {
        const auto answer =
            testing::httpFetch("PUT", base + "/api/recordings/" + id + "/segments/" + std::to_string(seq),
                with("video/iso.segment", {{"x-segment-duration", "4.000000"}}),
                std::string(segmentBytes, static_cast<char>('a' + seq)));
        ASSERT_EQ(answer.status, 200) << seq;
    }
    // Uploaded bodies are on disk, not in the service's memory.
    const long afterUploadKb = statusKilobytes(pid, "VmRSS");
    EXPECT_GT(afterUploadKb, 0);
    EXPECT_LT(afterUploadKb, 40 * 1024);

    // Ranges come straight from the segment files, also across two of them.
    const std::string video = base + "/r/" + id + "/video.mp4";
    const std::size_t total = 4 + segments * segmentBytes;
    const std::size_t boundary = 4 + 3 * segmentBytes;
    struct Case {
        std::string range;
        std::string body;
        std::string contentRange;
    };
    const std::vector<Case> cases = {
        {"bytes=0-5", "INITaa", "bytes 0-5/" + std::to_string(total)},
        {"bytes=" + std::to_string(boundary - 50) + "-" + std::to_string(boundary + 49),
            std::string(50, 'c') + std::string(50, 'd'),
            "bytes " + std::to_string(boundary - 50) + "-" + std::to_string(boundary + 49) + "/" +
                std::to_string(total)},
        {"bytes=-3", "ppp",
            "bytes " + std::to_string(total - 3) + "-" + std::to_string(total - 1) + "/" + std::to_string(total)},
    };
    for (const Case& c : cases) {
        const auto answer = testing::httpFetch("GET", video, {{"range", c.range}});
        EXPECT_EQ(answer.status, 206) << c.range;
        EXPECT_EQ(answer.body, c.body) << c.range;
        EXPECT_EQ(answer.headers.count("content-range") ? answer.headers.at("content-range") : "", c.contentRange)
            << c.range;
    }
    EXPECT_LT(statusKilobytes(pid, "VmHWM"), 56 * 1024);

    // Nobody else may read the data folder or anything in it.
    std::vector<fs::path> entries = {data};
    for (const auto& entry : fs::recursive_directory_iterator(data))
        entries.push_back(entry.path());
    EXPECT_GT(entries.size(), 5u);
    auto octal = [](fs::perms permissions) {
        char text[8];
        std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(permissions));
        return std::string(text);
    };
    for (const fs::path& entry : entries)
        EXPECT_EQ(octal(fs::status(entry).permissions()), fs::is_directory(entry) ? "700" : "600") << entry;

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    fs::remove_all(folder);
}

TEST(ServiceProgram, refusesUnknownArguments)
{
    auto result = testing::runProcess({CORVANDEL_SERVICE_PROGRAM, "--host", "0.0.0.0"});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_NE(result.standardError.find("usage"), std::string::npos);
}

}  // namespace
}  // namespace corvandel
