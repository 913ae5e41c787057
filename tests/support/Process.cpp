/*
 * Runs child programs through posix_spawnp and collects what they report back. Argument and
 * environment texts are built as strings, then viewed as null-terminated pointer arrays for the
 * spawn call. runProcess drains the child's two output pipes until both end and only then reaps
 * it. XvfbScreen instead keeps its server running, learns the display number over a pipe, and owns
 * the process id until it has been killed and waited for. Two polling helpers, for a condition and
 * for a loopback port, stand apart from this.
 */
#include "Process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace corvandel::testing {
// Merging through a map gives each key once, sorted by key, so a change replaces the inherited
// value instead of adding a second entry.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes)
{
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        // The first '=' splits the entry, so "A=b=c" becomes key "A" with value "b=c"; an entry
        // without '=' is dropped.
        if (equals != std::string::npos)
            merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [key, value] : changes) {
        if (value.empty())
            merged.erase(key);
        else
            merged[key] = value;
    }
    std::vector<std::string> result;
    for (const auto& [key, value] : merged)
        result.push_back(key + "=" + value);
    return result;
}

// The pointers lead into the strings' own buffers, so `texts` must be neither resized nor edited
// while the result is in use.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

int spawnProcess(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
    const posix_spawn_file_actions_t* actions, int& pid)
{
    // The spawn call takes non-const char pointers, so it gets copies, which have to live until it
    // returns.
    std::vector<std::string> argumentTexts = arguments;
    std::vector<std::string> environmentTexts = environmentWith(environment);
    auto argv = pointers(argumentTexts);
    auto envp = pointers(environmentTexts);
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, argv[0], actions, nullptr, argv.data(), envp.data());
    pid = child;
    return spawned;
}

ProcessResult runProcess(
    const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies that dup2 makes in the child lose close-on-exec, so its output stays connected
    // while the original pipe ends vanish at exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    pid_t pid = -1;
    const int spawned = spawnProcess(arguments, environment, &actions, pid);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write ends, or the reads below would never see end of file and
    // the loop would not finish.
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(spawned));
    }

    ProcessResult result;
    // Both pipes are polled together: reading one to its end first could leave the child blocked
    // on the other once that pipe is full. The loop also waits for any grandchild that still holds
    // a write end.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.standardOutput, &result.standardError};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, size_t(n));
            } else {
                // End of file and a read error both retire the stream. poll ignores a negative
                // descriptor, and `open` reaches 0 after the second one.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    // A signal may interrupt the wait, so it is repeated until the child is reaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// With -displayfd the server picks a free display number itself and writes it to the pipe as a
// line, so parallel screens need no agreed numbers.
XvfbScreen::XvfbScreen(int width, int height)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // setpriv makes the server end with this process, also when a test never destroys its screen.
    std::vector<std::string> arguments = {"setpriv", "--pdeathsig", "TERM", "--", "Xvfb", "-displayfd",
        std::to_string(fds[1]), "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
        "-nolisten", "tcp", "-noreset"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write end must survive exec in the child: duplicate it onto itself without CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    auto argv = pointers(arguments);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a server that exits early shows up as end of file rather
    // than as a full timeout.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start Xvfb");
    }
    pid_ = pid;
    std::string number;
    pollfd fd{fds[0], POLLIN, 0};
    // The 20 seconds apply to each wait for a byte, not to the whole number. Reading "99" and a
    // newline gives display ":99".
    while (poll(&fd, 1, 20'000) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    // The destructor does not run for an object whose constructor throws, so the child is stopped
    // and reaped here.
    if (number.empty()) {
        ::kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb did not report its display");
    }
    display_ = ":" + number;
}

void XvfbScreen::kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // Once reaped, the id may be reused by another process; -1 keeps the destructor and a
        // second call from signalling it.
        pid_ = -1;
    }
}

XvfbScreen::~XvfbScreen()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

// The condition is tested before the deadline, so it is tried at least once, even with `seconds`
// at 0, and once more after the last sleep.
bool waitUntil(const std::function<bool()>& done, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Binding to port 0 lets the kernel choose a free port, and getsockname reads it back. The socket
// is closed before returning, so nothing reserves the port for the caller.
int freePort(int besides)
{
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        // An assigned port is not 0, so the default `besides` excludes nothing; otherwise a match
        // asks the kernel again.
        if (ntohs(address.sin_port) != besides)
            return ntohs(address.sin_port);
    }
}

}  // namespace corvandel::testing
