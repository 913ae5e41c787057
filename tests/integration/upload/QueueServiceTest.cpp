// The real upload queue sending to the local service over HTTP: order, concurrency, back-off,
// buffers, plan limit, discard and drain.
#include "QueueFixture.h"
#include "core/upload/HttpTransport.h"
#include "service/LocalService.h"

#include <algorithm>
#include <thread>

namespace corvandel::testing {
namespace {

using namespace std::chrono_literals;
using Request = LocalService::Request;

// Every queue a test makes is a local variable, so it is destroyed before the fixture's members.
// That order matters because the queue's status callback writes to statuses under statusMutex.
class QueueService : public ::testing::Test {
protected:
    void SetUp() override
    {
        service.start();
        token = service.createAccount("ada@example.test", "Ada");
    }

    // A queue on its own serial executor and worker threads, as in the product.
    std::unique_ptr<UploadQueue> makeQueue(
        QueueLimits limits, std::shared_ptr<Executor> executor = nullptr, std::string baseUrl = "")
    {
        UploadQueueHooks hooks;
        // A null executor leaves the choice to the queue, which then runs in real time. Tests that
        // pass a ManualExecutor have to drive it themselves, since the queue's work and timers
        // move only when they do.
        hooks.executor = std::move(executor);
        // Reports 2^40 bytes free whatever the disk really has, so only the limits a test sets
        // decide when the spool is full.
        hooks.freeSpace = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(1ull << 40); };
        // The client is built from the token as it stands now, so a test that wants another token
        // must change it before calling makeQueue.
        return std::make_unique<UploadQueue>(
            CorvandelClient(baseUrl.empty() ? service.baseUrl() : baseUrl, token), spool.path(),
            limits.memoryLimitBytes, limits.diskLimitBytes, limits.diskReserveBytes, limits.concurrency,
            [this](const UploadStatus& status) {
                // The queue reports from its own threads while the test may be reading the
                // history, hence the lock here and in statusHistory, which hands out a copy.
                std::lock_guard lock(statusMutex);
                statuses.push_back(status);
            },
            hooks);
    }

    std::vector<UploadStatus> statusHistory()
    {
        std::lock_guard lock(statusMutex);
        return statuses;
    }

    // Requests for one recording, in the order they ended.
    std::vector<Request> requestsOf(const std::string& id) const
    {
        // Both path and body are searched because a create is posted to the common recordings path
        // and names its recording only in the body, while segments carry the id in the path.
        std::vector<Request> found;
        for (const Request& request : service.received())
            if (request.path.find(id) != std::string::npos || request.body.find(id) != std::string::npos)
                found.push_back(request);
        return found;
    }

    static bool isSegment(const Request& request) { return request.path.find("/segments/") != std::string::npos; }
    static bool isFinish(const Request& request) { return request.path.ends_with("/finish"); }
    static bool isCreate(const Request& request)
    {
        // Matching the end of the path works with or without the service's base path in front. The
        // method is checked too, because a GET on the same path is a different request.
        return request.method == "POST" && request.path.ends_with("api/recordings");
    }

    // Leads to segments + 3 requests: the create, the init segment, the segments and the finish.
    // Twelve segments therefore make fifteen requests, and nine make twelve.
    void submitRecording(UploadQueue& queue, const std::string& id, int segments, std::size_t segmentBytes)
    {
        queue.enqueue(createJob(id));
        queue.submit(initJob(id), bytesOf(segmentBytes, 'i'));
        for (int seq = 0; seq < segments; ++seq)
            queue.submit(segmentJob(id, seq), bytesOf(segmentBytes, static_cast<std::uint8_t>(seq)));
        queue.submit(finishJob(id, segments));
    }

    // Members are built in this order and destroyed in reverse. The service takes its folder from
    // data, so data must stay declared before it.
    TemporaryFolder data;
    TemporaryFolder spool;
    LocalService service{{.dataDir = data.path(), .basePath = "/v2", .keepReceived = true}};
    std::string token;
    std::mutex statusMutex;
    std::vector<UploadStatus> statuses;
};

TEST_F(QueueService, EachSendingWorkerKeepsItsConnection)
{
    // Fifteen requests go over at most one connection per worker, not one each.
    for (const int concurrency : {1, 3}) {
        // Only the growth of this counter is compared, so connections opened earlier, by the
        // fixture or by the previous round, do not count.
        const long before = http::connectionsOpened();
        auto queue = makeQueue({.concurrency = concurrency});
        queue->start();
        submitRecording(*queue, newRecordingId(), 12, 1000);
        ASSERT_TRUE(queue->waitDrained(30s));
        queue.reset();
        const long opened = http::connectionsOpened() - before;
        // The lower bound shows that the counter really saw this queue's traffic; without it, a
        // counter stuck at zero would pass.
        EXPECT_GE(opened, 1) << concurrency;
        EXPECT_LE(opened, concurrency) << concurrency;
    }
}

TEST_F(QueueService, CreateAloneThenUpToThreeAtOnceThenFinish)
{
    // Slow answers stretch each request, so that requests sent in parallel visibly overlap and one
    // sent too early would start before the create has ended.
    service.setAnswerDelay(120ms);
    auto queue = makeQueue({.concurrency = 3});
    queue->start();
    submitRecording(*queue, recA, 9, 2000);
    ASSERT_TRUE(queue->waitDrained(60s));

    const std::vector<Request> requests = requestsOf(recA);
    ASSERT_EQ(requests.size(), 12u);
    for (const Request& request : requests)
        EXPECT_EQ(request.status / 100, 2) << request.method << " " << request.path;
    const auto create = std::find_if(requests.begin(), requests.end(), isCreate);
    const auto finish = std::find_if(requests.begin(), requests.end(), isFinish);
    ASSERT_NE(create, requests.end());
    ASSERT_NE(finish, requests.end());
    for (const Request& request : requests) {
        // Compares addresses to skip the create itself. This works because the loop walks by
        // reference over the same vector that the iterators point into.
        if (&request != &*create) {
            EXPECT_GE(request.startedAt, create->endedAt) << request.path;
        }
        if (&request != &*finish) {
            EXPECT_LE(request.endedAt, finish->startedAt) << request.path;
        }
    }
    // Never more than three at once; with answers this slow, three do overlap.
    EXPECT_LE(service.maxConcurrentRequests(), 3);
    // Shows that requests ran in parallel at all. How many overlap depends on thread timing, so
    // the bound stays below the limit of three.
    EXPECT_GE(service.maxConcurrentRequests(), 2);
    const auto stored = service.recording(recA);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->finished);
    EXPECT_EQ(stored->segments.size(), 9u);
    EXPECT_EQ(queue->current().uploadedSegments, 9);
    // The init segment counts towards the bytes but not towards the segments: 10 bodies of 2000
    // bytes, yet uploadedSegments is 9.
    EXPECT_EQ(queue->current().uploadedBytes, 10 * 2000);
    EXPECT_GT(queue->current().bytesPerSecond, 0.0);
    EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
}

TEST_F(QueueService, RecordingsDoNotBlockEachOther)
{
    // The script is good for one answer, so whichever create arrives first takes the 1.5 s delay.
    // A's create must therefore reach the service before B's is submitted.
    service.script("POST", "api/recordings", {201, "", "application/json", 1500ms}, 1);  // A's create hangs
    auto queue = makeQueue({.concurrency = 3});
    queue->start();
    queue->enqueue(createJob(recA));
    queue->submit(initJob(recA), bytesOf(100));
    // Both creates are POSTs to one path: B starts only once A's create holds the scripted answer.
    for (int i = 0; i < 500 && service.maxConcurrentRequests() < 1; ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    submitRecording(*queue, recB, 2, 100);
    ASSERT_TRUE(queue->waitDrained(60s));
    const std::vector<Request> a = requestsOf(recA);
    const std::vector<Request> b = requestsOf(recB);
    const auto aCreate = std::find_if(a.begin(), a.end(), isCreate);
    const auto bFinish = std::find_if(b.begin(), b.end(), isFinish);
    ASSERT_NE(aCreate, a.end());
    ASSERT_NE(bFinish, b.end());
    // B's last request ended while A's first was still waiting for its answer, so a hanging
    // recording held up only itself.
    EXPECT_LT(bFinish->endedAt, aCreate->endedAt);
}

TEST_F(QueueService, BackoffPausesTheWholeQueueOverTheNetwork)
{
    // With a manual clock the 1 + 2 + 4 + 8 seconds of back-off pass without real waiting, and
    // each wait can be read off the pending timer.
    auto executor = std::make_shared<ManualExecutor>();
    service.script("PUT", "api/recordings/.*/segments/0", {503, ""}, 4);
    // Creates the recording directly, without the queue, so that the segment is the queue's first
    // request. Clearing the log afterwards lets received().size() equal the number of failures.
    ASSERT_FALSE(CorvandelClient(service.baseUrl(), token).send(createJob(recA), UploadBody::none()));
    service.clearReceived();

    auto queue = makeQueue({.concurrency = 1}, executor);
    queue->start();
    queue->enqueue(segmentJob(recA, 0), bytesOf(10));
    std::vector<long> waitsSeconds;
    for (int failure = 1; failure <= 4; ++failure) {
        // Waits for the request and for the retry timer. The service logs the request before the
        // queue has dealt with the answer, so the request alone would be too early to read the
        // status or the wait.
        ASSERT_TRUE(executor->runUntil(
            [&] { return service.received().size() == static_cast<std::size_t>(failure) && executor->nextTimer(); }));
        EXPECT_EQ(queue->current().lastError, "Server answered 503");
        EXPECT_FALSE(queue->current().online);
        if (failure == 1)
            queue->enqueue(createJob(recB));  // another recording, free to go but for the pause
        executor->runReady();
        std::this_thread::sleep_for(100ms);  // a request that should not be made would arrive now
        EXPECT_EQ(service.received().size(), static_cast<std::size_t>(failure));
        // The timer is a point on the manual clock, so the current time is subtracted to get the
        // length of the pause. Advancing by exactly that much lets the next attempt go.
        const auto wait = *executor->nextTimer() - executor->now();
        waitsSeconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        executor->advance(wait);
    }
    EXPECT_EQ(waitsSeconds, std::vector<long>({1, 2, 4, 8}));
    bool drained = false;
    // Uses the callback instead of the blocking waitDrained, because this thread is the one that
    // has to keep the manual executor running.
    queue->drained([&] { drained = true; });
    ASSERT_TRUE(executor->runUntil([&] { return drained; }));
    const std::vector<Request> all = service.received();
    // Four refused attempts, the fifth that succeeds, and the create of recording B make six;
    // index 4 is thus the successful segment.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[4].status, 200);
    EXPECT_TRUE(isCreate(all[5]));  // recording B went only once the pause was over
    EXPECT_TRUE(queue->current().online);
}

TEST_F(QueueService, MemoryThenSpoolThenDropWhileTheServiceIsSlow)
{
    // Holds the create back long enough for all ten segments to be submitted before the first of
    // them can leave and free room.
    service.setAnswerDelay(400ms);
    LogCapture log;
    // Segments are 1000 bytes each, so memory has room for three and the spool for five. Of the
    // ten submitted, eight fit; segment 8 is the first to find both full, and two are dropped.
    auto queue = makeQueue({.memoryLimitBytes = 3000, .diskLimitBytes = 5000, .concurrency = 1});
    queue->start();
    queue->enqueue(createJob(recA));
    for (int seq = 0; seq < 10; ++seq)
        queue->submit(segmentJob(recA, seq), bytesOf(1000, static_cast<std::uint8_t>(seq)));
    queue->submit(finishJob(recA, 10));
    ASSERT_TRUE(queue->waitDrained(60s));

    const auto history = statusHistory();
    // The buffers are empty again once the queue has drained, so their peak has to be looked up in
    // the recorded statuses.
    const auto fullest = std::max_element(history.begin(), history.end(),
        [](const auto& a, const auto& b) { return a.memoryBytes + a.diskBytes < b.memoryBytes + b.diskBytes; });
    EXPECT_EQ(fullest->memoryBytes, 3000);
    EXPECT_EQ(fullest->diskBytes, 5000);
    EXPECT_EQ(queue->current().droppedSegments, 2);
    EXPECT_TRUE(std::any_of(history.begin(), history.end(),
        [](const UploadStatus& status) { return status.lastError == "Upload buffer full — a segment was dropped"; }));
    EXPECT_TRUE(log.contains(LogLevel::error, "dropped segment 8: memory 3000 B, spool 5000 B"));
    const auto stored = service.recording(recA);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->segments.size(), 8u);
    EXPECT_EQ(stored->segments.count(8), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
}

TEST_F(QueueService, PlanLimitDropsTheJobAndIsPublished)
{
    service.script("PUT", ".*/segments/1", {402, R"({"error":"Your plan is full."})"}, 1);
    LogCapture log;
    auto queue = makeQueue({.concurrency = 1});
    queue->start();
    queue->enqueue(createJob(recA));
    queue->submit(segmentJob(recA, 0), bytesOf(10));
    queue->submit(segmentJob(recA, 1), bytesOf(10));
    ASSERT_TRUE(queue->waitDrained(30s));
    const auto history = statusHistory();
    // Searches the history for one status that carries both texts, so the test does not depend on
    // what the last status still shows.
    EXPECT_TRUE(std::any_of(history.begin(), history.end(), [](const UploadStatus& status) {
        return status.planLimit == "Your plan is full." && status.lastError == "Your plan is full.";
    }));
    EXPECT_TRUE(log.contains(LogLevel::error, "segment 1 refused by the plan: Your plan is full."));
    EXPECT_EQ(service.recording(recA)->segments.size(), 1u);
}

TEST_F(QueueService, RefusedTokenIsReportedWithItsCode)
{
    auto executor = std::make_shared<ManualExecutor>();
    // Set before makeQueue, which copies the token into the client.
    token = "not-a-token";
    auto queue = makeQueue({}, executor);
    queue->start();
    queue->enqueue(createJob(recA));
    ASSERT_TRUE(executor->runUntil([&] { return queue->current().lastError.has_value(); }));
    EXPECT_NE(queue->current().lastError->find("(401)"), std::string::npos);
    EXPECT_FALSE(queue->current().online);
    // The refused token leaves the create pending rather than dropping it, unlike the plan limit,
    // where the job is given up.
    EXPECT_EQ(queue->pending(recA), 1);
}

TEST_F(QueueService, DiscardWhileASegmentIsInFlight)
{
    // Keeps segment 3 open for 1.5 s, which is the window in which the discard has to fall.
    service.script("PUT", ".*/segments/3", {200, "", "application/json", 1500ms}, 1);
    auto queue = makeQueue({.concurrency = 3});
    queue->start();
    queue->enqueue(createJob(recA));
    for (int seq = 0; seq < 4; ++seq)
        queue->submit(segmentJob(recA, seq), bytesOf(100));
    // Segment 3 is on the wire once the first three are done.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (queue->current().uploadedSegments < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(queue->current().uploadedSegments, 3);
    // Segment 4 is submitted before the discard while workers are idle, so it may or may not have
    // been sent. The checks below therefore say nothing about it, only about segment 5 and the
    // finish.
    queue->submit(segmentJob(recA, 4), bytesOf(100));
    queue->discard(recA);
    queue->submit(segmentJob(recA, 5), bytesOf(100));
    queue->submit(finishJob(recA, 6));
    ASSERT_TRUE(queue->waitDrained(30s));

    const std::vector<Request> requests = requestsOf(recA);
    const auto segment3 = std::find_if(
        requests.begin(), requests.end(), [](const Request& r) { return r.path.ends_with("/segments/3"); });
    const auto remove =
        std::find_if(requests.begin(), requests.end(), [](const Request& r) { return r.method == "DELETE"; });
    ASSERT_NE(segment3, requests.end());
    ASSERT_NE(remove, requests.end());
    // The DELETE must wait for the segment on the wire. If it overtook it, the service could
    // receive a segment for a recording already removed.
    EXPECT_GE(remove->startedAt, segment3->endedAt);
    for (const Request& request : requests) {
        EXPECT_FALSE(request.path.ends_with("/segments/5")) << "submitted after the discard";
        EXPECT_FALSE(isFinish(request));
    }
    EXPECT_FALSE(service.recording(recA));
}

TEST_F(QueueService, DrainedWithTimeoutOnTheRealClock)
{
    auto empty = makeQueue({});
    empty->start();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(empty->waitDrained(5s));
    // An empty queue counts as drained at once; taking anywhere near the 5 s time-out would mean
    // it waited for an event that never comes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    // Nothing listens on port 9: the network is gone, the wait ends after its time-out.
    auto offline = makeQueue({}, nullptr, "http://127.0.0.1:9");
    offline->start();
    offline->enqueue(createJob(recA));
    const auto waitStarted = std::chrono::steady_clock::now();
    EXPECT_FALSE(offline->waitDrained(1s));
    const auto waited = std::chrono::steady_clock::now() - waitStarted;
    // The lower bound shows that the wait ran its course instead of giving up at the first failed
    // connection; 900 ms leaves some slack under the 1 s asked for.
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 10s);
}

}  // namespace
}  // namespace corvandel::testing
