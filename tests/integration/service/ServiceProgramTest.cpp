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

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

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

TEST(ServiceProgram, reportsItsLoopbackAddressAndATokenServesAndStopsOnSigterm)
{
    std::string folder = (fs::temp_directory_path() / "corvandel-program-test.XXXXXX").string();
    ASSERT_TRUE(mkdtemp(folder.data()));
    std::vector<std::string> arguments = {CORVANDEL_SERVICE_PROGRAM, "--port", "0", "--data", folder + "/data",
        "--base-path", "/v1", "--issue-token", "dev@localhost"};
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    auto lines = readLines(out[0], 2);
    close(out[0]);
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

TEST(ServiceProgram, refusesUnknownArguments)
{
    auto result = testing::runProcess({CORVANDEL_SERVICE_PROGRAM, "--host", "0.0.0.0"});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_NE(result.standardError.find("usage"), std::string::npos);
}

}  // namespace
}  // namespace corvandel
