// corvandel-service: the local cloud service for development and tests, on 127.0.0.1 only.
//
//   corvandel-service [--port N] [--data DIR] [--base-path /P] [--issue-token EMAIL] [--updates DIR]
//
// --port 0 picks a free port. The first line on stdout is "listening <base address>"; with
// --issue-token a second line "token <bearer token>" follows, for scripts that drive uploads; then
// "approval-secret <secret>": what the connect page asks for before it approves a sign-in (kept in
// the data folder, so it stays the same from one start to the next). The data folder is by default
// below XDG_DATA_HOME or HOME; it must be the user's own and closed to others' writes.
// A port that another program listens on is refused: the service says so and ends with status 1;
// so is a data folder that another service uses (one service per folder, see DataFolderLock.h).
// --updates DIR serves the update feed and archives in DIR below updates/. Runs until SIGINT or SIGTERM.

#include "service/DataFolderLock.h"
#include "service/LocalService.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <malloc.h>
#include <string>
#include <sys/resource.h>

namespace {

constexpr int kDefaultPort = 47180;

void usage()
{
    std::fprintf(stderr,
        "usage: corvandel-service [--port N] [--data DIR] [--base-path /P] [--issue-token EMAIL] [--updates DIR]\n");
}

// Below XDG_DATA_HOME or HOME when they name a folder absolutely; otherwise none (empty). A relative
// default would depend on where the service was started, and could be a folder someone else made.
std::filesystem::path defaultDataDir()
{
    auto absolute = [](const char* name) {
        const char* value = std::getenv(name);
        return value && value[0] == '/' ? std::filesystem::path(value) : std::filesystem::path();
    };
    if (const auto data = absolute("XDG_DATA_HOME"); !data.empty())
        return data / "corvandel-service";
    if (const auto home = absolute("HOME"); !home.empty())
        return home / ".local/share/corvandel-service";
    return {};
}

}  // namespace

int main(int argc, char** argv)
{
    corvandel::LocalService::Options options;
    options.port = kDefaultPort;
    std::string tokenEmail;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        bool hasValue = i + 1 < argc;
        if (argument == "--port" && hasValue) {
            char* end = nullptr;
            long port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) {
                std::fprintf(stderr, "corvandel-service: not a port: %s\n", argv[i]);
                return 2;
            }
            options.port = static_cast<int>(port);
        } else if (argument == "--data" && hasValue) {
            options.dataDir = argv[++i];
        } else if (argument == "--base-path" && hasValue) {
            options.basePath = argv[++i];
        } else if (argument == "--updates" && hasValue) {
            options.updatesDir = argv[++i];
        } else if (argument == "--issue-token" && hasValue) {
            tokenEmail = argv[++i];
        } else {
            usage();
            return 2;
        }
    }
    if (options.dataDir.empty()) {
        options.dataDir = defaultDataDir();
        if (options.dataDir.empty()) {
            std::fprintf(
                stderr, "corvandel-service: neither XDG_DATA_HOME nor HOME names a folder; give one with --data DIR\n");
            return 1;
        }
    }

    // Every connection is a file descriptor, and the usual soft limit of 1024 is below the
    // connections the service keeps open at once; the hard limit is ours to take.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    // Request bodies of megabytes come and go: served from the system and given back whole, so that
    // memory falls back after an upload instead of staying with the allocator's per-thread arenas.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);

    // Signals are taken by sigwait below, not by a handler that could interrupt the server.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        // Taken before anything in the folder is read, and held until the process ends.
        const corvandel::service::DataFolderLock lock(options.dataDir);
        corvandel::LocalService service(options);
        service.start();
        std::printf("listening %s\n", service.baseUrl().c_str());
        if (!tokenEmail.empty())
            std::printf("token %s\n", service.createAccount(tokenEmail, "").c_str());
        std::printf("approval-secret %s\n", service.approvalSecret().c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "corvandel-service: %s, data in %s\n", service.baseUrl().c_str(), options.dataDir.c_str());
        int received = 0;
        sigwait(&signals, &received);
        service.stop();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "corvandel-service: %s\n", error.what());
        return 1;
    }
    return 0;
}
