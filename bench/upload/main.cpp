// corvandel-upload-bench: how fast the upload queue drains one recording of 200 segments of 3 MB
// to the local service on loopback, directly and through a relay that adds 100 ms of round-trip
// time (every request waits a round trip; a new connection one more, for its handshake), at
// concurrency 1 and 3, with the sending workers' connections reused and, for comparison, with a
// new connection per request. Prints one line per run with the connections opened; it is a
// measurement, not a test, and never fails on a figure.
//
//   corvandel-upload-bench [--segments N] [--segment-bytes S] [--with-spool]
//
// Payloads stay in memory (the limit is raised so that nothing spills); --with-spool adds runs in
// which every payload goes through the disk spool first.

#include "LatencyProxy.h"
#include "core/Format.h"
#include "core/upload/HttpTransport.h"
#include "core/upload/UploadQueue.h"
#include "service/LocalService.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace corvandel;

namespace {

struct Run {
    int roundTripMs;  // 0: straight to the service
    int concurrency;
    bool reuse;
    bool spooled;
};

std::filesystem::path temporaryFolder(const char* name)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + name + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder");
    return pattern;
}

}  // namespace

int main(int argc, char** argv)
{
    long long segments = 200;
    long long segmentBytes = 3'000'000;
    bool withSpool = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--with-spool") {
            withSpool = true;
        } else if ((argument == "--segments" || argument == "--segment-bytes") && i + 1 < argc) {
            long long& target = argument == "--segments" ? segments : segmentBytes;
            if (!parseInt64(argv[++i], target) || target < 1) {
                std::fprintf(stderr, "corvandel-upload-bench: %s needs a positive whole number\n", argument.c_str());
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: corvandel-upload-bench [--segments N] [--segment-bytes S] [--with-spool]\n");
            return 2;
        }
    }

    const std::filesystem::path work = temporaryFolder("corvandel-upload-bench");
    LocalService::Options options;
    options.dataDir = work / "service";
    options.keepReceivedBodies = false;
    LocalService service(options);
    service.start();
    const std::string token = service.createAccount("bench@example.test", "Bench");

    std::vector<Run> runs;
    for (const int roundTripMs : {0, 100}) {
        for (const int concurrency : {1, 3}) {
            for (const bool reuse : {true, false})
                runs.push_back({roundTripMs, concurrency, reuse, false});
        }
    }
    if (withSpool) {
        runs.push_back({0, 3, true, true});
        runs.push_back({100, 3, true, true});
    }

    // One buffer shared by every segment: the figure is the queue and the network, not memset.
    const auto payload = std::make_shared<const Bytes>(static_cast<std::size_t>(segmentBytes), 0x5a);
    const double totalMegabytes = static_cast<double>(segments * segmentBytes) / 1e6;
    std::printf("%s\n",
        formatC("upload queue: %lld segments of %lld bytes to the local service on loopback", segments, segmentBytes)
            .c_str());
    std::printf("rtt_ms concurrency reuse payloads   seconds   MB/s  segments/s  connections\n");
    for (const Run& run : runs) {
        std::optional<bench::LatencyProxy> proxy;
        std::string baseUrl = service.baseUrl();
        if (run.roundTripMs > 0) {
            proxy.emplace(service.port(), std::chrono::milliseconds(run.roundTripMs));
            baseUrl = "http://127.0.0.1:" + std::to_string(proxy->port());
        }
        // Requests through the relay name the relay's port.
        service.setPublicAddress(proxy ? baseUrl : "");
        http::setConnectionReuse(run.reuse);
        const long connectionsBefore = http::connectionsOpened();
        const std::filesystem::path spool =
            work / formatC("spool-%d-%d-%d-%d", run.roundTripMs, run.concurrency, run.reuse, run.spooled);
        const std::int64_t memoryLimit = run.spooled ? 0 : segments * segmentBytes + segmentBytes;
        UploadStatus last;
        std::mutex lastMutex;
        double seconds = 0;
        bool drained = false;
        {
            UploadQueue queue(CorvandelClient(baseUrl, token), spool, memoryLimit,
                segments * segmentBytes + segmentBytes, 0, run.concurrency, [&](const UploadStatus& status) {
                    std::lock_guard lock(lastMutex);
                    last = status;
                });
            queue.start();
            const std::string id = newRecordingId();
            const auto started = std::chrono::steady_clock::now();
            queue.enqueue(UploadJob::Create{id, "Bench", 1920, 1080, "avc1.640028", 30});
            queue.submit(UploadJob::InitSegment{id}, std::make_shared<const Bytes>(1000, 1));
            for (long long seq = 0; seq < segments; ++seq)
                queue.submit(UploadJob::Segment{id, seq, 4.0}, payload);
            queue.submit(UploadJob::Finish{id, segments});
            drained = queue.waitDrained(std::chrono::hours(1));
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        }
        const long connections = http::connectionsOpened() - connectionsBefore;
        std::lock_guard lock(lastMutex);
        std::printf("%s%s\n",
            formatC("%6d %11d %5s %8s %9.2f %6.1f %11.1f %12ld", run.roundTripMs, run.concurrency,
                run.reuse ? "yes" : "no", run.spooled ? "spool" : "memory", seconds, totalMegabytes / seconds,
                static_cast<double>(segments) / seconds, connections)
                .c_str(),
            drained && last.droppedSegments == 0 && last.uploadedSegments == segments ? "" : "  (incomplete)");
        std::fflush(stdout);
    }
    service.stop();
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
    return 0;
}
