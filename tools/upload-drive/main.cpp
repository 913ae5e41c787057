// corvandel-upload-drive: feeds N recordings of M segments of S bytes (create, init, segments,
// finish) through the real upload queue to a service, prints every published status as one JSON
// line on stdout, and exits once the queue is drained. On SIGTERM or SIGINT it writes everything
// to the spool and exits; started again on the same spool it resumes.
//
// Every job the queue gives up (no room in memory or spool, refused for good, refused by the plan)
// is named on stderr; when any was, the count follows and the exit status is 1.
//
// The token comes from the environment (CORVANDEL_TOKEN) or a file (--token-file), never from the
// command line, where every user of the machine could read it.
//
// The spool folder must be named (--spool): the program's own spool holds the person's waiting
// uploads, which a run against a test service would send there or drop.

#include "core/Format.h"
#include "core/upload/CorvandelClient.h"
#include "core/upload/UploadQueue.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using namespace corvandel;

namespace {

struct Arguments {
    std::string server = "http://127.0.0.1:47180";
    std::string tokenFile;
    std::filesystem::path spool;
    long long memoryLimitBytes = UploadQueue::defaultMemoryLimitBytes;
    long long diskLimitBytes = UploadQueue::defaultDiskLimitBytes;
    long long diskReserveBytes = UploadQueue::defaultDiskReserveBytes;
    long long concurrency = UploadQueue::defaultConcurrency;
    long long recordings = 1;
    long long segments = 3;
    long long segmentBytes = 100'000;
    long long intervalMs = 0;
};

const char* const usage =
    "usage: corvandel-upload-drive --spool DIR [--server URL] [--token-file FILE]\n"
    "         [--memory-limit BYTES] [--disk-limit BYTES] [--disk-reserve BYTES] [--concurrency N]\n"
    "         [--recordings N] [--segments M] [--segment-bytes S] [--interval-ms MS]\n"
    "The token is read from CORVANDEL_TOKEN unless --token-file is given.\n"
    "--spool names the spool folder (never the program's own, unless named); --recordings 0 only\n"
    "sends what the spool holds.\n";

bool parseArguments(int argc, char** argv, Arguments& arguments, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            error.clear();
            return false;
        }
        if (i + 1 >= argc) {
            error = name + " needs a value";
            return false;
        }
        const std::string value = argv[++i];
        auto number = [&](long long& target, long long minimum) {
            if (!parseInt64(value, target) || target < minimum) {
                error = name + ": \"" + value + "\" is not a whole number of at least " + std::to_string(minimum);
                return false;
            }
            return true;
        };
        bool ok = true;
        if (name == "--server")
            arguments.server = value;
        else if (name == "--token-file")
            arguments.tokenFile = value;
        else if (name == "--spool")
            arguments.spool = value;
        else if (name == "--memory-limit")
            ok = number(arguments.memoryLimitBytes, 0);
        else if (name == "--disk-limit")
            ok = number(arguments.diskLimitBytes, 0);
        else if (name == "--disk-reserve")
            ok = number(arguments.diskReserveBytes, 0);
        else if (name == "--concurrency")
            ok = number(arguments.concurrency, 1);
        else if (name == "--recordings")
            ok = number(arguments.recordings, 0);
        else if (name == "--segments")
            ok = number(arguments.segments, 0);
        else if (name == "--segment-bytes")
            ok = number(arguments.segmentBytes, 0);
        else if (name == "--interval-ms")
            ok = number(arguments.intervalMs, 0);
        else {
            error = "unknown option " + name;
            return false;
        }
        if (!ok)
            return false;
    }
    if (arguments.spool.empty()) {
        error = "--spool DIR is needed";
        return false;
    }
    return true;
}

std::string readToken(const Arguments& arguments, bool& ok)
{
    ok = true;
    if (arguments.tokenFile.empty()) {
        const char* token = std::getenv("CORVANDEL_TOKEN");
        return token ? token : "";
    }
    std::ifstream file(arguments.tokenFile);
    if (!file) {
        ok = false;
        return {};
    }
    std::string token;
    std::getline(file, token);
    return token;
}

nlohmann::json statusJson(const UploadStatus& status)
{
    auto optional = [](const std::optional<std::string>& text) {
        return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
    };
    return {{"pendingJobs", status.pendingJobs}, {"memoryBytes", status.memoryBytes}, {"diskBytes", status.diskBytes},
        {"uploadedSegments", status.uploadedSegments}, {"uploadedBytes", status.uploadedBytes},
        {"online", status.online}, {"lastError", optional(status.lastError)},
        {"droppedSegments", status.droppedSegments}, {"planLimit", optional(status.planLimit)},
        {"bytesPerSecond", status.bytesPerSecond}};
}

SharedBytes payload(long long sizeBytes, long long seed)
{
    auto bytes = std::make_shared<Bytes>(static_cast<std::size_t>(sizeBytes));
    for (std::size_t i = 0; i < bytes->size(); ++i)
        (*bytes)[i] = static_cast<std::uint8_t>((seed * 31 + static_cast<long long>(i)) & 0xff);
    return bytes;
}

// Ends the run: set by the signal thread or by the queue's drain callback.
struct Finish {
    std::mutex mutex;
    std::condition_variable changed;
    bool terminated = false;  // guarded by mutex
    bool drained = false;     // guarded by mutex
};

}  // namespace

int main(int argc, char** argv)
{
    Arguments arguments;
    std::string error;
    if (!parseArguments(argc, argv, arguments, error)) {
        if (!error.empty())
            std::fprintf(stderr, "corvandel-upload-drive: %s\n", error.c_str());
        std::fputs(usage, error.empty() ? stdout : stderr);
        return error.empty() ? 0 : 2;
    }
    bool tokenOk = true;
    const std::string token = readToken(arguments, tokenOk);
    if (!tokenOk) {
        std::fprintf(stderr, "corvandel-upload-drive: cannot read the token file %s\n", arguments.tokenFile.c_str());
        return 2;
    }

    // Every thread started from here on inherits the blocked signals; only the waiter takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Finish finish;
    std::thread signalWaiter([&] {
        int signal = 0;
        sigwait(&signals, &signal);
        std::lock_guard lock(finish.mutex);
        finish.terminated = true;
        finish.changed.notify_all();
    });
    signalWaiter.detach();

    std::mutex outputMutex;
    auto printStatus = [&](const UploadStatus& status) {
        std::lock_guard lock(outputMutex);
        std::fputs((statusJson(status).dump() + "\n").c_str(), stdout);
        std::fflush(stdout);
    };

    std::atomic<long long> droppedJobs{0};
    UploadQueueHooks hooks;
    hooks.dropped = [&](const UploadJob& job, const std::string& why) {
        ++droppedJobs;
        std::lock_guard lock(outputMutex);
        std::fprintf(stderr, "corvandel-upload-drive: dropped %s of %s: %s\n", job.label().c_str(),
            job.recordingId().c_str(), why.c_str());
    };

    UploadQueue queue(CorvandelClient(arguments.server, token), arguments.spool, arguments.memoryLimitBytes,
        arguments.diskLimitBytes, arguments.diskReserveBytes, static_cast<int>(arguments.concurrency), printStatus,
        hooks);
    queue.start();

    auto stopRequested = [&] {
        std::lock_guard lock(finish.mutex);
        return finish.terminated;
    };
    for (long long recording = 0; recording < arguments.recordings && !stopRequested(); ++recording) {
        const std::string id = newRecordingId();
        queue.enqueue(
            UploadJob::Create{id, formatC("Recording %lld", recording + 1), 1920, 1080, "avc1.640028,mp4a.40.2", 30});
        queue.submit(UploadJob::InitSegment{id}, payload(arguments.segmentBytes, -1));
        long long seq = 0;
        for (; seq < arguments.segments; ++seq) {
            if (arguments.intervalMs > 0) {
                std::unique_lock lock(finish.mutex);
                finish.changed.wait_for(
                    lock, std::chrono::milliseconds(arguments.intervalMs), [&] { return finish.terminated; });
                if (finish.terminated)
                    break;
            }
            queue.submit(UploadJob::Segment{id, seq, 4.0}, payload(arguments.segmentBytes, seq));
        }
        // A recording cut short by a stop is finished with what it has, as a stopped take would be.
        queue.submit(UploadJob::Finish{id, seq});
    }

    queue.drained([&] {
        std::lock_guard lock(finish.mutex);
        finish.drained = true;
        finish.changed.notify_all();
    });
    bool terminated = false;
    {
        std::unique_lock lock(finish.mutex);
        finish.changed.wait(lock, [&] { return finish.terminated || finish.drained; });
        terminated = finish.terminated && !finish.drained;
    }
    if (terminated)
        queue.persistAllAndWait();
    if (const long long dropped = droppedJobs.load(); dropped > 0) {
        std::lock_guard lock(outputMutex);
        std::fprintf(
            stderr, "corvandel-upload-drive: %lld %s dropped\n", dropped, dropped == 1 ? "job was" : "jobs were");
        return 1;
    }
    return 0;
}
