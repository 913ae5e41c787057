/*
 * Runs a child process whose standard output goes into a pipe, turns its first lines into an
 * address, a port and credentials, and later ends the child and collects its exit status. The
 * state that ties this together is pid: above 0 from a successful start until stop or waitForExit
 * has reaped the child, then -1, and the destructor goes by it. The socket helpers need only a
 * port number, so they also serve tests that run the service inside their own process.
 */
#include "ServiceProcess.h"

#include "Process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace corvandel::testing {

namespace {

// Reads lines from `fd` until one starts with `last`, the writer closes it, or 20 s passed.
std::vector<std::string> readLinesUntil(int fd, const std::string& last)
{
    std::vector<std::string> result;
    std::string current;
    pollfd poller{fd, POLLIN, 0};
    // The 20 s count anew for each byte. Text after the last newline is dropped when the writer
    // closes the pipe.
    while (poll(&poller, 1, 20'000) > 0) {
        char c;
        if (read(fd, &c, 1) != 1)
            break;
        if (c != '\n') {
            current.push_back(c);
            continue;
        }
        result.push_back(current);
        if (current.rfind(last, 0) == 0)
            break;
        current.clear();
    }
    return result;
}

}  // namespace

ServiceProcess::ServiceProcess(const std::vector<std::string>& arguments,
    const std::map<std::string, std::string>& environment, const std::filesystem::path& workingFolder,
    const std::filesystem::path& errorFile)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (!workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    if (!errorFile.empty())
        posix_spawn_file_actions_addopen(
            &actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (spawnProcess(arguments, environment, &actions, pid) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go before reading starts: while it is open, a
    // child that dies early would not show as end of file, and the read would sit out its 20 s.
    close(out[1]);
    if (pid > 0)
        lines = readLinesUntil(out[0], "approval-secret ");
    close(out[0]);
    for (const std::string& line : lines) {
        if (line.rfind("listening ", 0) == 0)
            base = line.substr(10);
        else if (line.rfind("token ", 0) == 0)
            token = line.substr(6);
        else if (line.rfind("approval-secret ", 0) == 0)
            approvalSecret = line.substr(16);
    }
    port = base.empty() ? 0 : std::atoi(base.c_str() + base.rfind(':') + 1);
}

ServiceProcess::~ServiceProcess()
{
    if (pid > 0)
        stop();
}

// Needs a pid above 0, since kill takes -1 as every process the caller may signal. A child that
// dies of the signal instead of handling it gives -1, so 0 proves an orderly end.
int ServiceProcess::stop()
{
    kill(pid, SIGTERM);
    int status = 0;
    const bool ended = waitpid(pid, &status, 0) == pid;
    pid = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ServiceProcess::waitForExit(std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reaps the child and sets pid to -1; its exit status is dropped in favour of -2.
    stop();
    return -2;
}

long statusKilobytes(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // For "VmHWM:    5120 kB" the text after the colon goes to stol, which skips the blanks
        // and stops at the unit: 5120.
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

int connectLoopback(int port, int receiveBufferBytes)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, because the window offered in the TCP handshake depends on it.
    if (fd >= 0 && receiveBufferBytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

RawAnswer rawExchange(int port, const std::string& head, std::uint64_t bodyBytes)
{
    RawAnswer answer;
    const int fd = connectLoopback(port);
    if (fd < 0)
        return answer;
    // If the head is not taken whole, no body follows, but an answer is still read.
    bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    std::string chunk(1 << 20, 'x');
    while (open && answer.bodyBytesSent < bodyBytes) {
        // A line without end, the worst a body can be for a server that takes it for a request.
        const std::size_t size = std::min<std::uint64_t>(chunk.size(), bodyBytes - answer.bodyBytesSent);
        const ssize_t sent = ::send(fd, chunk.data(), size, MSG_NOSIGNAL);
        open = sent > 0;
        if (open)
            answer.bodyBytesSent += static_cast<std::size_t>(sent);
        else
            answer.sendFailed = true;
    }
    std::string start;
    pollfd poller{fd, POLLIN, 0};
    std::vector<char> buffer(1 << 16);
    while (poll(&poller, 1, 20'000) > 0) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0)
            break;
        // Only the beginning is kept, for the status line; the rest is counted and thrown away, so
        // a huge answer costs the test no memory.
        if (start.size() < 200)
            start.append(buffer.data(), static_cast<std::size_t>(got));
        answer.bytesReceived += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    answer.statusLine = start.substr(0, start.find("\r\n"));
    return answer;
}

}  // namespace corvandel::testing
