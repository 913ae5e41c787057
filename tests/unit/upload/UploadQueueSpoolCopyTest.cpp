// Payloads that wait too long in memory are copied to the spool, so that a crash loses only the last
// few seconds; what a crash did lose is told at the next start; and the end that runs no
// destructor cuts no file operation in half.
#include "FolderWatch.h"
#include "QueueFixture.h"

#include "core/upload/SpoolFiles.h"

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

namespace corvandel::testing {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

class SpoolCopies : public QueueTest {
protected:
    // A started queue that has sent the recording's create; nothing told of cut-offs yet.
    std::unique_ptr<UploadQueue> withItsCreateSent(const std::string& recordingId, QueueLimits limits = {})
    {
        {
            std::lock_guard lock(statusMutex);
            cutOffs.clear();
        }
        auto queue = makeQueue(limits);
        queue->start();
        admit(*queue, {{createJob(recordingId), nullptr}});
        sender.answerFirst();
        return queue;
    }
    std::vector<CutOffRecording> toldCutOffs()
    {
        std::lock_guard lock(statusMutex);
        return cutOffs;
    }
    bool bodyIsFile(const std::string& label)
    {
        for (int index = 0; index < sender.openCount(); ++index) {
            const TestSender::Call call = sender.call(static_cast<std::size_t>(index));
            if (call.job.label() == label)
                return std::holds_alternative<std::filesystem::path>(call.body.value);
        }
        throw std::runtime_error("no open send " + label);
    }
};

TEST_F(SpoolCopies, APayloadThatWaitsIsCopiedToTheSpoolAndCountedOnce)
{
    FolderWatch watch(folder.path());
    auto queue = makeQueue({.memoryLimitBytes = 100, .diskLimitBytes = 1000});
    queue->start();
    // The create is on its way and the service is slow: the segments wait behind it.
    admit(*queue, {{createJob(recA), nullptr}, {initJob(recA), bytesOf(10)}, {segmentJob(recA, 0), bytesOf(20)}});
    executor->advance(UploadQueue::spoolCopyAfter - 1ms);
    EXPECT_EQ(watch.payloads(), Names()) << "memory first";
    EXPECT_EQ(lastStatus().memoryBytes, 30);

    executor->advance(1ms);
    EXPECT_EQ(spoolFiles(),
        Names({"000000000000.json", "000000000001.bin", "000000000001.json", "000000000002.bin", "000000000002.json"}));
    EXPECT_EQ(lastStatus().memoryBytes, 0) << "a copied payload counts once: on disk";
    EXPECT_EQ(lastStatus().diskBytes, 30);
    EXPECT_EQ(lastStatus().pendingJobs, 3);
    // Its memory is free again: a payload of the whole memory limit is held in memory.
    admit(*queue, {{segmentJob(recA, 1), bytesOf(100)}});
    EXPECT_EQ(lastStatus().memoryBytes, 100);
    EXPECT_EQ(lastStatus().diskBytes, 30);

    // Sent from the copies, and the copies go with their jobs.
    sender.answer("create");
    executor->runReady();
    EXPECT_TRUE(bodyIsFile("init"));
    EXPECT_TRUE(bodyIsFile("segment 0"));
    EXPECT_FALSE(bodyIsFile("segment 1"));
    sender.answerAll();
    executor->runReady();
    EXPECT_EQ(spoolFiles(), Names());
    EXPECT_EQ(lastStatus().memoryBytes + lastStatus().diskBytes, 0);
    EXPECT_EQ(lastStatus().uploadedBytes, 130);
}

// On a network that keeps up every payload is sent from memory: none is ever written, not even for
// a moment.
TEST_F(SpoolCopies, NoPayloadIsWrittenWhileTheNetworkKeepsUp)
{
    FolderWatch watch(folder.path());
    auto queue = makeQueue();
    queue->start();
    admit(*queue, {{createJob(recA), nullptr}});
    sender.answerFirst();
    queue->submit(initJob(recA), bytesOf(700));
    for (int seq = 0; seq < 20; ++seq) {
        executor->advance(2s);
        sender.answerAll();  // each send takes two seconds
        executor->advance(2s);
        queue->submit(segmentJob(recA, seq), bytesOf(1000));
    }
    executor->advance(2s);
    sender.answerAll();
    queue->submit(finishJob(recA, 20));
    executor->advance(1min);
    sender.answerAll();
    executor->advance(1min);
    EXPECT_EQ(lastStatus().uploadedSegments, 20);
    EXPECT_EQ(watch.payloads(), Names());
    EXPECT_EQ(spoolFiles(), Names());
}

// A copy keeps the spool's limits: the disk limit and the free space the volume must keep. What
// has no room stays in memory, and is copied once room returns.
TEST_F(SpoolCopies, ACopyKeepsTheSpoolsLimits)
{
    struct Case {
        std::string name;
        std::int64_t diskLimitBytes;
        std::uint64_t freeBytes;
        std::int64_t copiedBytes;  // after the first wait
    };
    for (const Case& c : {Case{"room for both", 40, 1'000'000, 40}, Case{"the disk limit takes one", 25, 1'000'000, 20},
             Case{"the reserve takes none", 1000, 1000 + 19, 0}}) {
        auto queue = makeQueue({.memoryLimitBytes = 100, .diskLimitBytes = c.diskLimitBytes, .diskReserveBytes = 1000},
            [&](const std::filesystem::path&) { return std::optional<std::uint64_t>(c.freeBytes); });
        queue->start();
        admit(*queue,
            {{createJob(recA), nullptr}, {segmentJob(recA, 0), bytesOf(20)}, {segmentJob(recA, 1), bytesOf(20)}});
        executor->advance(UploadQueue::spoolCopyAfter);
        EXPECT_EQ(lastStatus().diskBytes, c.copiedBytes) << c.name;
        EXPECT_EQ(lastStatus().memoryBytes, 40 - c.copiedBytes) << c.name;
        EXPECT_LE(lastStatus().diskBytes, c.diskLimitBytes) << c.name;

        // The create and segment 0 go: whatever waits still is copied when its turn comes again.
        sender.answer("create");
        executor->runReady();
        sender.answer("segment 0");
        executor->advance(UploadQueue::spoolCopyAfter);
        EXPECT_EQ(lastStatus().diskBytes, c.freeBytes > 1000 + 20 ? 20 : 0) << c.name;
        sender.answerAll();
        executor->runReady();
        EXPECT_EQ(spoolFiles(), Names()) << c.name;
        queue.reset();
        sender.reset();
        std::filesystem::remove_all(folder.path());
    }
}

// A kill loses what was in memory only; the next start sends what the spool holds, finishes the
// recording, and tells what the kill lost: in the log, and to the cutOff hook.
TEST_F(SpoolCopies, AKillLosesOnlyWhatNeverReachedTheSpoolAndTheNextStartSaysHowMuch)
{
    auto queue = withItsCreateSent(recA, {.memoryLimitBytes = 50, .diskLimitBytes = 100, .concurrency = 1});
    admit(*queue, {{initJob(recA), bytesOf(4)}});
    sender.answerFirst();
    admit(*queue, {{segmentJob(recA, 0), bytesOf(4)}});
    sender.answerFirst();
    admit(*queue, {{segmentJob(recA, 1), bytesOf(200)}});  // no room anywhere: dropped, not the kill's loss
    admit(*queue, {{segmentJob(recA, 2), bytesOf(4)}});    // the network goes: in flight, and copied
    executor->advance(UploadQueue::spoolCopyAfter);
    admit(*queue, {{segmentJob(recA, 3), bytesOf(4)}});  // in memory only
    queue.reset();                                       // killed: no persistAll

    LogCapture log;
    EXPECT_EQ(sendAllFromANewQueue(), Names({"segment 2", "finish"}));
    EXPECT_EQ(sender.started().back(), finishJob(recA, 4));
    EXPECT_EQ(toldCutOffs(), std::vector<CutOffRecording>({{recA, "Recording", 4, 1, false}}));
    EXPECT_TRUE(log.contains(LogLevel::error,
        "recording " + recA +
            " was cut off before its end: its finish is queued after its last job, with 4 segments; 1 of them were "
            "lost: the program ended without saving them"));

    // Killed before its initialization segment was sent or saved: nothing of it can be played.
    queue = withItsCreateSent(recB);
    admit(*queue, {{initJob(recB), bytesOf(4)}});
    queue.reset();
    LogCapture second;
    EXPECT_EQ(sendAllFromANewQueue(), Names({"finish"}));
    EXPECT_EQ(toldCutOffs(), std::vector<CutOffRecording>({{recB, "Recording", 0, 0, true}}));
    EXPECT_TRUE(second.contains(LogLevel::error,
        "recording " + recB +
            " was cut off before its end: its finish is queued after its last job, with 0 segments; its "
            "initialization segment was lost: the program ended without saving it"));

    // Everything was sent or saved: the start tells the cut-off, and no loss.
    queue = withItsCreateSent(recA);
    admit(*queue, {{initJob(recA), bytesOf(4)}, {segmentJob(recA, 0), bytesOf(4)}});
    executor->advance(UploadQueue::spoolCopyAfter);
    queue.reset();
    EXPECT_EQ(sendAllFromANewQueue(), Names({"init", "segment 0", "finish"}));
    EXPECT_EQ(toldCutOffs(), std::vector<CutOffRecording>({{recA, "Recording", 1, 0, false}}));
}

// The end without destructors (the display going away): after persistAllAndStop() the queue saves
// everything and then does nothing more, so a send that ends afterwards removes no file.
TEST_F(SpoolCopies, PersistAllAndStopLeavesTheSpoolAsItSaved)
{
    auto queue = makeQueue();
    queue->start();
    admit(*queue, {{createJob(recA), nullptr}, {initJob(recA), bytesOf(5)}});
    queue->submit(segmentJob(recA, 0), bytesOf(7));
    auto stopping = std::async(std::launch::async, [&] { return queue->persistAllAndStop(); });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (stopping.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
        executor->runReady();
    ASSERT_EQ(stopping.get(), 0);
    const Names saved = spoolFiles();
    EXPECT_EQ(saved,
        Names({"000000000000.json", "000000000001.bin", "000000000001.json", "000000000002.bin", "000000000002.json"}));

    sender.answerFirst();  // the create succeeds after all
    queue->submit(segmentJob(recA, 1), bytesOf(7));
    executor->advance(1min);
    EXPECT_EQ(spoolFiles(), saved);
    EXPECT_EQ(sender.started().size(), 1u);
}

}  // namespace
}  // namespace corvandel::testing
