#pragma once
// The corvandel-service program for tests: started from an argument vector, its first lines read,
// its memory read from /proc, and raw exchanges with it over loopback sockets that tests write
// byte by byte.
// Threads: each object belongs to the thread that made it; the free functions are callable from any.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace corvandel::testing {

// The service program, started with `arguments` (with `environment` changes, in `workingFolder`
// when given, its standard error written to `errorFile` when given) and its first lines read, up
// to the approval secret, which comes last, or until it ends; ended with SIGTERM unless a test
// waited for it already.
class ServiceProcess {
public:
    explicit ServiceProcess(const std::vector<std::string>& arguments,
        const std::map<std::string, std::string>& environment = {}, const std::filesystem::path& workingFolder = {},
        const std::filesystem::path& errorFile = {});
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // SIGTERM, then the exit status (-1 when it did not exit normally).
    int stop();
    // The exit status once it ends by itself within `timeout`; -1 when it did not exit normally,
    // -2 when it still runs (it is then stopped).
    int waitForExit(std::chrono::seconds timeout);

    std::map<std::string, std::string> bearer() const { return {{"authorization", "Bearer " + token}}; }

    pid_t pid = -1;
    std::vector<std::string> lines;
    std::string base, token, approvalSecret;
    int port = 0;
};

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long statusKilobytes(pid_t pid, const std::string& field);

// A connected socket to 127.0.0.1:`port`, or -1; with a receive buffer of that size when given
// (the system doubles it), which bounds what the service can send before the test reads.
int connectLoopback(int port, int receiveBufferBytes = 0);

// One request written to the service's socket as it stands, then `bodyBytes` of body made up while
// they are sent (1 MiB at a time, stopping when the service no longer takes them), then what the
// service answers until it closes the connection or 20 s pass.
struct RawAnswer {
    std::size_t bodyBytesSent = 0;
    bool sendFailed = false;  // the service reset the connection under the body
    std::string statusLine;
    std::uint64_t bytesReceived = 0;
};
RawAnswer rawExchange(int port, const std::string& head, std::uint64_t bodyBytes = 0);

}  // namespace corvandel::testing
