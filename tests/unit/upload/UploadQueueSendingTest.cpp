// Scheduling, outcomes, back-off, throughput, drain and discard of the upload queue, with time and
// the network driven by hand.
#include "QueueFixture.h"

#include "core/upload/SpoolFiles.h"

namespace corvandel::testing {
namespace {

using namespace std::chrono_literals;
using Labels = std::vector<std::string>;

// Adds nothing to the fixture but a suite name for these tests.
class QueueSending : public QueueTest { };

// Follows one recording from create to finish. Create and finish are barriers, so each has to be
// the recording's only open send, while init and the segments between them share the three slots.
TEST_F(QueueSending, CreateGoesAloneThenMediaInParallelThenFinish)
{
    auto queue = makeQueue();
    queue->start();
    admit(*queue,
        {{createJob(recA), nullptr}, {initJob(recA), bytesOf(10)}, {segmentJob(recA, 0), bytesOf(10)},
            {segmentJob(recA, 1), bytesOf(10)}, {finishJob(recA, 2), nullptr}});
    EXPECT_EQ(sender.openLabels(), Labels({"rec_A create"}));

    sender.answer("create");
    executor->runReady();
    EXPECT_EQ(sender.openLabels(), Labels({"rec_A init", "rec_A segment 0", "rec_A segment 1"}));

    sender.answer("segment 0");
    sender.answer("init");
    executor->runReady();
    // Two slots are free now, yet finish does not start: a barrier waits until the jobs before it
    // are done.
    EXPECT_EQ(sender.openLabels(), Labels({"rec_A segment 1"}));
    sender.answer("segment 1");
    executor->runReady();
    EXPECT_EQ(sender.openLabels(), Labels({"rec_A finish"}));
    sender.answer("finish");
    executor->runReady();
    EXPECT_EQ(lastStatus().pendingJobs, 0);
    EXPECT_EQ(lastStatus().uploadedSegments, 2);
    // The init's 10 bytes count here along with the two segments, but the init is not counted as a
    // segment.
    EXPECT_EQ(lastStatus().uploadedBytes, 30);
}

TEST_F(QueueSending, RecordingsDoNotBlockEachOther)
{
    auto queue = makeQueue();
    queue->start();
    admit(*queue, {{createJob(recA), nullptr}, {createJob(recB), nullptr}, {segmentJob(recB, 0), bytesOf(5)}});
    // One of the three slots is free, and rec_B's segment still waits, because its own create has
    // not been answered.
    EXPECT_EQ(sender.openLabels(), Labels({"rec_A create", "rec_B create"}));
    sender.answer("rec_B create");
    executor->runReady();
    // rec_A's create is still open, so the order of jobs holds within a recording and not across
    // recordings.
    EXPECT_EQ(sender.openLabels(), Labels({"rec_A create", "rec_B segment 0"}));
}

TEST_F(QueueSending, NeverMoreThanConcurrencySendsAtOnce)
{
    for (int concurrency : {1, 3}) {
        auto queue = makeQueue({.concurrency = concurrency});
        queue->start();
        admit(*queue, {{createJob(recA), nullptr}});
        // These wait behind the open create and then compete for the slots, so the limit is put to
        // the test with more jobs than slots.
        for (int seq = 0; seq < 8; ++seq)
            queue->enqueue(segmentJob(recA, seq), bytesOf(4));
        executor->runReady();
        while (sender.openCount() > 0) {
            EXPECT_LE(sender.openCount(), concurrency);
            sender.answerFirst();
            executor->runReady();
        }
        // The loop shows that the limit is not exceeded; this shows that it is reached, so a queue
        // sending one at a time would fail for 3.
        EXPECT_EQ(sender.maxOpen(), concurrency);
        EXPECT_EQ(lastStatus().uploadedSegments, 8);
        // The queue goes before the sender is cleared, so no new send can arrive from it in
        // between.
        queue.reset();
        sender.reset();
    }
}

TEST_F(QueueSending, OutcomeTable)
{
    struct Case {
        std::optional<UploadFailure> outcome;
        bool jobKept;
        bool online;
        std::optional<std::string> lastError;
        std::optional<std::string> planLimit;
        bool paused;
    };
    // A refusal of either kind leaves the queue online, since the service did answer, and the job
    // is gone. A transient failure keeps the job, takes the queue offline and pauses it. The
    // plan's text appears both as the last error and as the plan limit.
    const std::vector<Case> cases = {
        {std::nullopt, false, true, std::nullopt, std::nullopt, false},
        {UploadFailure::permanent("Server refused segment 0 (409)"), false, true, "Server refused segment 0 (409)",
            std::nullopt, false},
        {UploadFailure::planLimit("Full"), false, true, "Full", "Full", false},
        {UploadFailure::transient("Server answered 503"), true, false, "Server answered 503", std::nullopt, true},
    };
    for (const Case& c : cases) {
        auto queue = makeQueue();
        queue->start();
        admit(*queue, {{segmentJob(recA, 0), bytesOf(3)}, {segmentJob(recB, 0), bytesOf(3)}});
        sender.answer("rec_A segment 0", c.outcome);
        executor->runReady();
        const UploadStatus status = lastStatus();
        const std::string what = c.outcome ? c.outcome->description() : "success";
        EXPECT_EQ(queue->pending(recA), c.jobKept ? 1 : 0) << what;
        EXPECT_EQ(status.online, c.online) << what;
        EXPECT_EQ(status.lastError, c.lastError) << what;
        EXPECT_EQ(status.planLimit, c.planLimit) << what;
        // A paused queue starts nothing, not even the retry of the failed job.
        sender.answer("rec_B segment 0");
        executor->runReady();
        EXPECT_EQ(sender.openCount(), 0) << what;
        if (c.paused) {
            // One second is the first back-off, after which the kept job goes again.
            executor->advance(1s);
            EXPECT_EQ(sender.openLabels(), Labels({"rec_A segment 0"})) << what;
            // Finishes the retried job, so nothing stays in the shared spool folder for the next
            // row.
            sender.answerAll();
            executor->runReady();
        }
        queue.reset();
    }
}

TEST_F(QueueSending, FailuresAreLogged)
{
    // Made before the queue and so destroyed after it, which keeps the observer in place for the
    // queue's whole life.
    LogCapture log;
    auto queue = makeQueue();
    queue->start();
    admit(*queue,
        {{segmentJob(recA, 0), bytesOf(3)}, {segmentJob(recA, 1), bytesOf(3)}, {segmentJob(recA, 2), bytesOf(3)}});
    sender.answer("segment 0", UploadFailure::permanent("Server refused segment 0 (409)"));
    sender.answer("segment 1", UploadFailure::planLimit("No room"));
    sender.answer("segment 2", UploadFailure::transient("Server answered 500"));
    executor->runReady();
    // Jobs given up are logged as errors, while a retry is a notice, because nothing is lost by
    // it.
    EXPECT_TRUE(log.contains(LogLevel::error, "segment 0 dropped: Server refused segment 0 (409)"));
    EXPECT_TRUE(log.contains(LogLevel::error, "segment 1 refused by the plan: No room"));
    EXPECT_TRUE(log.contains(LogLevel::notice, "segment 2 will be retried in 1 s: Server answered 500"));
}

// Each transient failure doubles the wait for the next one, and a failure pauses all recordings,
// not just its own. Sends already open are left to finish.
TEST_F(QueueSending, BackoffDoublesAndPausesTheWholeQueue)
{
    auto queue = makeQueue();
    queue->start();
    admit(*queue,
        {{segmentJob(recA, 0), bytesOf(3)}, {segmentJob(recA, 1), bytesOf(3)}, {segmentJob(recA, 2), bytesOf(3)},
            {segmentJob(recB, 0), bytesOf(3)}});
    const auto failedAt = executor->now();
    // Three sends fail one after another: waits of 1, 2 and 4 s; the longest wins.
    sender.answer("rec_A segment 0", UploadFailure::transient("down"));
    executor->runReady();
    sender.answer("rec_A segment 1", UploadFailure::transient("down"));
    executor->runReady();
    sender.answer("rec_A segment 2", UploadFailure::transient("down"));
    executor->runReady();
    EXPECT_EQ(sender.openCount(), 0);  // rec_B segment 0 is waiting too: the whole queue is paused

    // The third failure came at the same moment as the first, so its 4 s end 4 s after failedAt;
    // one millisecond earlier nothing may start.
    executor->advance(3999ms);
    EXPECT_EQ(sender.openCount(), 0);
    executor->advance(1ms);
    // Four jobs are waiting and three slots exist, so rec_B's segment has to wait for the next
    // free slot.
    EXPECT_EQ(sender.openCount(), 3);
    EXPECT_EQ(executor->now() - failedAt, 4s);

    // The back-off is now 8 s.
    sender.answer("rec_A segment 0", UploadFailure::transient("down"));
    executor->runReady();
    executor->advance(7999ms);
    // The two other sends were open when the pause began and stay open through it.
    EXPECT_EQ(sender.openCount(), 2);
    sender.answerAll();
    executor->runReady();
    // These two succeeded, but a success does not end a pause that is already running: the last
    // millisecond of the 8 s still has to pass.
    EXPECT_EQ(sender.openCount(), 0);
    executor->advance(1ms);
    EXPECT_EQ(sender.openLabels(), Labels({"rec_A segment 0", "rec_B segment 0"}));
}

TEST_F(QueueSending, SuccessiveRetriesWaitUpToThirtySecondsAndSuccessResets)
{
    LogCapture log;
    auto queue = makeQueue();
    queue->start();
    admit(*queue, {{segmentJob(recA, 0), bytesOf(3)}, {createJob(recB), nullptr}});
    sender.answer("create");  // one success so that only segment 0 keeps failing
    executor->runReady();
    std::vector<int> waitsSeconds;
    // Each round fails the segment, reads the wait from the executor's next timer and jumps
    // exactly there. The retry therefore has to be the earliest timer and has to start the send at
    // once.
    for (int attempt = 0; attempt < 7; ++attempt) {
        sender.answer("segment 0", UploadFailure::transient("offline"));
        executor->runReady();
        const auto before = executor->now();
        ASSERT_TRUE(executor->nextTimer());
        const auto wake = *executor->nextTimer();
        executor->advance(wake - before);
        waitsSeconds.push_back(
            static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(wake - before).count()));
        ASSERT_EQ(sender.openCount(), 1);
    }
    // The sixth wait would be 32 s by doubling and is cut to 30 s, where it stays.
    EXPECT_EQ(waitsSeconds, std::vector<int>({1, 2, 4, 8, 16, 30, 30}));
    EXPECT_TRUE(log.contains(LogLevel::notice, "segment 0 will be retried in 16 s: offline"));
    EXPECT_TRUE(log.contains(LogLevel::notice, "segment 0 will be retried in 30 s: offline"));

    // Queued while segment 0 is still open, so there is another job to fail after the success.
    queue->enqueue(segmentJob(recA, 2), bytesOf(3));
    sender.answer("segment 0");
    executor->runReady();
    sender.answer("segment 2", UploadFailure::transient("offline"));
    executor->runReady();
    // Without the reset by segment 0's success, this wait would be 30 s.
    EXPECT_EQ(*executor->nextTimer() - executor->now(), 1s);
}

TEST_F(QueueSending, PermanentRefusalLetsTheRecordingGoOn)
{
    auto queue = makeQueue();
    queue->start();
    admit(
        *queue, {{segmentJob(recA, 0), bytesOf(3)}, {segmentJob(recA, 1), bytesOf(3)}, {finishJob(recA, 2), nullptr}});
    sender.answer("segment 0", UploadFailure::permanent("Server refused segment 0 (409)"));
    executor->runReady();
    sender.answer("segment 1");
    executor->runReady();
    // The refused segment 0 is gone for good and no longer holds back the finish, which has to
    // wait only for segment 1.
    EXPECT_EQ(sender.openLabels(), Labels({"rec_A finish"}));
}

// Every job a recording loses is counted against it, whatever the reason, before pending() lets
// go of it: the done card reads both.
TEST_F(QueueSending, EveryGivenUpSegmentIsCountedAgainstItsRecording)
{
    using Reason = UploadLoss::Reason;
    // The outcome is given to both segments of rec_A, and the expected loss is then read while its
    // finish is still pending.
    struct Case {
        std::string name;
        std::optional<UploadFailure> segmentOutcome;
        UploadLoss expected;
    };
    const std::string plan = "This plan does not have room for more recording.";
    // An expected loss of {} is the default value, meaning that nothing was lost. In the other
    // rows the count is 2, one for each segment, and the text is the failure's own description.
    const std::vector<Case> cases = {
        {"all arrive", std::nullopt, {}},
        {"the plan refuses the segments", UploadFailure::planLimit(plan), {2, false, Reason::planLimit, plan}},
        {"the service refuses them for good", UploadFailure::permanent("Server refused segment (409)"),
            {2, false, Reason::refused, "Server refused segment (409)"}},
    };
    for (const Case& c : cases) {
        auto queue = makeQueue();
        queue->start();
        admit(*queue,
            {{createJob(recA), nullptr}, {segmentJob(recA, 0), bytesOf(3)}, {segmentJob(recA, 1), bytesOf(3)},
                {finishJob(recA, 2), nullptr}, {createJob(recB), nullptr}});
        sender.answer("rec_A create");
        sender.answer("rec_B create");
        executor->runReady();
        sender.answer("segment 0", c.segmentOutcome);
        sender.answer("segment 1", c.segmentOutcome);
        executor->runReady();
        EXPECT_EQ(queue->lost(recA), c.expected) << c.name;
        EXPECT_EQ(queue->pending(recA), 1) << c.name << ": the finish still goes";
        EXPECT_FALSE(queue->lost(recB).any()) << c.name << ": another recording keeps its own count";
        sender.answerAll();
        executor->runReady();
        queue.reset();
        sender.reset();
        // Removes the folder along with its content, so the next row begins with no spool at all.
        std::filesystem::remove_all(folder.path());
    }

    // No room in memory or on disk: dropped at admission, counted before it stops being pending.
    auto queue = makeQueue({.memoryLimitBytes = 4, .diskLimitBytes = 0});
    queue->start();
    // The init's 4 bytes use up the whole memory limit and stay there, because the create before
    // it has not been answered. The segment below would need 8 bytes in all, and the disk limit of
    // 0 leaves no other place for it.
    admit(*queue, {{createJob(recA), nullptr}, {initJob(recA), bytesOf(4)}});
    queue->submit(segmentJob(recA, 0), bytesOf(4));
    executor->runReady();
    EXPECT_EQ(queue->lost(recA), (UploadLoss{1, false, Reason::bufferFull, UploadQueue::bufferFullMessage}));
}

// Mend: a recording whose create the service refused for good is not at the service: its waiting
// jobs and those that come later are given up unsent (and counted against it), the open mark goes,
// and nothing of it is left for the next start. Other recordings go on.
TEST_F(QueueSending, ARefusedCreateGivesUpTheRecordingsOtherJobsUnsent)
{
    using Reason = UploadLoss::Reason;
    struct Case {
        UploadFailure refusal;
        Reason reason;
    };
    // Both kinds of refusal have to end the recording in the same way; just the recorded reason
    // and the text differ.
    for (const Case& c : {Case{UploadFailure::planLimit("Your plan is full."), Reason::planLimit},
             Case{UploadFailure::permanent("Server refused create (400)"), Reason::refused}}) {
        const std::string why = c.refusal.description();
        LogCapture log;
        auto queue = makeQueue();
        queue->start();
        admit(*queue,
            {{createJob(recA), nullptr}, {initJob(recA), bytesOf(3)}, {segmentJob(recA, 0), bytesOf(3)},
                {segmentJob(recA, 1), bytesOf(3)}, {createJob(recB), nullptr}});
        sender.answer("rec_A create", c.refusal);
        executor->runReady();
        // The count is 2 while the log line below speaks of 3 waiting jobs: the init is a job
        // given up as well, but it is not a segment.
        EXPECT_EQ(queue->lost(recA), (UploadLoss{2, true, c.reason, why, true})) << why;
        EXPECT_EQ(queue->pending(recA), 0) << why;
        EXPECT_TRUE(log.contains(LogLevel::notice,
            "recording " + recA + " is not at the service: its create was refused; 3 waiting jobs given up unsent"))
            << why;
        EXPECT_FALSE(std::filesystem::exists(folder.path() / spool::openMarkName(recA))) << why;

        // Jobs that arrive after the refusal. Those of rec_A have to be dropped on arrival, and
        // the same kinds of job for rec_B have to go through.
        queue->submit(segmentJob(recA, 2), bytesOf(3));
        queue->submit(finishJob(recA, 3));
        queue->submit(segmentJob(recB, 0), bytesOf(3));
        queue->submit(finishJob(recB, 1));
        executor->runReady();
        sender.answer("rec_B create");
        executor->runReady();
        // Two segments were lost with the create and one came later. The late finish adds nothing,
        // as it is not a segment.
        EXPECT_EQ(queue->lost(recA).segments, 3) << why;
        EXPECT_TRUE(
            log.contains(LogLevel::notice, "finish of " + recA + " given up unsent: the service refused its create"))
            << why;
        EXPECT_EQ(sender.openLabels(), Labels({"rec_B segment 0"})) << why;
        // Two rounds are needed: the first answers rec_B's segment and lets its finish start, the
        // second answers that finish.
        for (int round = 0; round < 2; ++round) {
            sender.answerAll();
            executor->runReady();
        }
        // started() also holds the sends that were answered, so this covers the whole run: the
        // create is the one job of rec_A that went out.
        for (const UploadJob& job : sender.started())
            EXPECT_TRUE(job.recordingId() == recB || job.is<UploadJob::Create>()) << why << ": " << job.label();

        // Nothing of it is left for the next start.
        queue.reset();
        sender.reset();
        // A second queue on the same folder would send whatever the first had left in the spool.
        auto next = makeQueue();
        next->start();
        executor->runReady();
        EXPECT_EQ(sender.openCount(), 0) << why;
        next.reset();
        std::filesystem::remove_all(folder.path());
    }
}

TEST_F(QueueSending, ThroughputOverTheLastTenSeconds)
{
    // Raised to 8,388,608 bytes, because the default of 1,048,576 could not hold the payload of
    // 3,000,000 bytes used below.
    auto queue = makeQueue({.memoryLimitBytes = 8 << 20});
    queue->start();
    admit(*queue, {{segmentJob(recA, 0), bytesOf(1'000'000)}});
    sender.answerFirst();
    executor->runReady();
    // No time has passed on the manual clock, yet the rate is 1,000,000 and not infinite: the span
    // divided by is at least one second.
    EXPECT_DOUBLE_EQ(lastStatus().bytesPerSecond, 1'000'000.0);

    admit(*queue, {{segmentJob(recA, 1), bytesOf(3'000'000)}});
    executor->advance(4s);
    sender.answerFirst();
    executor->runReady();
    // The first send ended at 0 s and the second at 4 s, so 4,000,000 bytes are spread over 4 s.
    EXPECT_DOUBLE_EQ(lastStatus().bytesPerSecond, 4'000'000.0 / 4.0);

    // 11 s later the first two have left the window.
    admit(*queue, {{segmentJob(recA, 2), bytesOf(500'000)}});
    // The clock now stands at 15 s and the window reaches back to 5 s, which leaves out the sends
    // of 0 s and 4 s.
    executor->advance(11s);
    sender.answerFirst();
    executor->runReady();
    EXPECT_DOUBLE_EQ(lastStatus().bytesPerSecond, 500'000.0);

    // Mend: with nothing sent (a frozen service) the rate decays with the window instead of
    // standing; 10 s after the last send it reads 0 without any other event.
    admit(*queue, {{segmentJob(recA, 3), bytesOf(500'000)}});
    EXPECT_DOUBLE_EQ(lastStatus().bytesPerSecond, 500'000.0);
    executor->advance(5s);
    // This job is not answered either, so its byte does not enter the rate. At 20 s the 500,000
    // bytes sent at 15 s are spread over 5 s.
    admit(*queue, {{segmentJob(recA, 4), bytesOf(1)}});
    EXPECT_DOUBLE_EQ(lastStatus().bytesPerSecond, 500'000.0 / 5.0);
    // The clock reaches 26 s, 11 s after the last finished send, so the window is empty.
    executor->advance(6s);
    EXPECT_DOUBLE_EQ(lastStatus().bytesPerSecond, 0.0);
    // Segments 3 and 4 are still open, so the rate fell to 0 with work under way and not because
    // the queue ran empty.
    EXPECT_EQ(sender.openCount(), 2);
}

TEST_F(QueueSending, DrainedWithTimeout)
{
    auto queue = makeQueue();
    queue->start();
    // Three states: empty while the callback has not run, true for drained, false for timed out.
    std::optional<bool> result;
    queue->drained(5s, [&](bool drained) { result = drained; });
    executor->runReady();
    EXPECT_EQ(result, true);  // empty queue: at once

    admit(*queue, {{segmentJob(recA, 0), bytesOf(3)}});
    result.reset();
    queue->drained(5s, [&](bool drained) { result = drained; });
    sender.answerFirst(UploadFailure::transient("gone"));
    // The failed segment is tried again after 1 s and then stays open unanswered, so the queue is
    // not drained at any time during the wait.
    executor->advance(4999ms);
    // Tests whether the optional is empty, not the value in it: the callback has not run yet.
    EXPECT_FALSE(result);
    executor->advance(1ms);
    EXPECT_EQ(result, false);  // the network stays gone: the wait ends after 5 s

    result.reset();
    bool plainDrained = false;
    // Two waiters are registered together, one with a time limit and one without, and both have to
    // be told by the same drain.
    queue->drained(30s, [&](bool drained) { result = drained; });
    queue->drained([&] { plainDrained = true; });
    executor->runReady();
    sender.answerAll();
    executor->runReady();
    EXPECT_EQ(result, true);
    EXPECT_TRUE(plainDrained);
}

TEST_F(QueueSending, DrainWaitsForUnreadSubmissions)
{
    auto queue = makeQueue();
    // Submitted before start, so the job sits unread. A drain that looked only at admitted jobs
    // would report an empty queue here.
    queue->submit(segmentJob(recA, 0), bytesOf(3));
    bool drained = false;
    queue->drained([&] { drained = true; });
    executor->runReady();
    EXPECT_FALSE(drained);  // not started: the submission is still unread
    queue->start();
    executor->runReady();
    // Now the job has been admitted and its send is open, so the drain still has to wait.
    EXPECT_FALSE(drained);
    sender.answerFirst();
    executor->runReady();
    EXPECT_TRUE(drained);
}

// Brings a recording to the point where three segments are sent and one is in flight, discards it,
// and then follows the open segment through a retry to the delete.
TEST_F(QueueSending, DiscardWhileASegmentIsInFlight)
{
    auto queue = makeQueue();
    queue->start();
    admit(*queue, {{createJob(recA), nullptr}});
    sender.answer("create");
    executor->runReady();
    for (int seq = 0; seq < 6; ++seq)
        queue->enqueue(segmentJob(recA, seq), bytesOf(3));
    executor->runReady();
    sender.answer("segment 0");
    sender.answer("segment 1");
    sender.answer("segment 2");
    executor->runReady();
    // Six segments and three slots: the second three start once the first three are answered.
    EXPECT_EQ(sender.openLabels(), Labels({"rec_A segment 3", "rec_A segment 4", "rec_A segment 5"}));
    sender.answer("segment 4");
    sender.answer("segment 5");
    executor->runReady();

    queue->discard(recA);
    executor->runReady();
    EXPECT_EQ(queue->pending(recA), 2);  // segment 3 in flight, and the delete
    queue->submit(segmentJob(recA, 6), bytesOf(3));
    queue->submit(finishJob(recA, 7), nullptr);
    executor->runReady();
    EXPECT_EQ(queue->pending(recA), 2);  // refused without a trace
    // The delete is a barrier, so it waits for the open segment, although two slots are free.
    EXPECT_EQ(sender.openLabels(), Labels({"rec_A segment 3"}));

    // A retried segment stays before the delete and goes again first.
    sender.answer("segment 3", UploadFailure::transient("down"));
    executor->advance(1s);
    EXPECT_EQ(sender.openLabels(), Labels({"rec_A segment 3"}));
    sender.answer("segment 3");
    executor->runReady();
    EXPECT_EQ(sender.openLabels(), Labels({"rec_A delete"}));
    sender.answer("delete");
    executor->runReady();
    EXPECT_EQ(queue->pending(recA), 0);
    // The spool is empty as well, open marks aside, so neither the sent segments nor the refused
    // late ones left a file.
    EXPECT_EQ(spoolFiles(), std::vector<std::string>());
}

TEST_F(QueueSending, SubmissionsStayInLineWithEnqueue)
{
    // With a single slot the order of the sends shows the order of admission directly.
    auto queue = makeQueue({.concurrency = 1});
    queue->submit(initJob(recB), bytesOf(1));  // before start: admitted when start runs
    queue->start();
    queue->enqueue(createJob(recA));
    queue->submit(initJob(recA), bytesOf(1));
    // An enqueue has to let in earlier submissions first. If it did not, rec_A's finish would be
    // ahead of its init.
    queue->enqueue(finishJob(recA, 0));
    executor->runReady();
    std::vector<std::string> order;
    while (sender.openCount() > 0) {
        order.push_back(sender.openLabels().front());
        sender.answerFirst();
        executor->runReady();
    }
    EXPECT_EQ(order, Labels({"rec_B init", "rec_A create", "rec_A init", "rec_A finish"}));
}

TEST_F(QueueSending, SendsUseTheClientOfTheirStart)
{
    auto queue = makeQueue();
    queue->start();
    admit(*queue, {{segmentJob(recA, 0), bytesOf(3)}, {segmentJob(recA, 1), bytesOf(3)}});
    // Replaces the client while two sends are open. Those keep the address they started with, and
    // the new one applies to sends that start from here on.
    queue->setClient(CorvandelClient("http://127.0.0.1:9/other", "new-token"));
    // The third slot is free, so this job starts at once and becomes call 2.
    admit(*queue, {{segmentJob(recA, 2), bytesOf(3)}});
    EXPECT_EQ(sender.call(0).baseUrl, "http://127.0.0.1:9/base");
    EXPECT_EQ(sender.call(2).baseUrl, "http://127.0.0.1:9/other");
}

TEST_F(QueueSending, SubmitFromManyThreadsKeepsEachThreadsOrder)
{
    auto queue = makeQueue({.memoryLimitBytes = 1 << 20, .concurrency = 1});
    queue->start();
    executor->runReady();
    std::vector<std::thread> threads;
    const std::vector<std::string> ids = {recA, recB, "rec_CCCCCCCCCCCCCCCCCCCC", "rec_DDDDDDDDDDDDDDDDDDDD"};
    for (const std::string& id : ids) {
        threads.emplace_back([&queue, id] {
            // Each thread submits for one recording, so the order within a recording is that
            // thread's own order, while the recordings may mix freely.
            for (int seq = 0; seq < 50; ++seq)
                queue->submit(segmentJob(id, seq), bytesOf(1));
        });
    }
    // All 200 submissions are made before the sends are read, so the rest of the test runs without
    // other threads.
    for (auto& thread : threads)
        thread.join();
    // The next number expected for each recording; the map starts a new one at 0.
    std::map<std::string, int> nextSeq;
    ASSERT_TRUE(executor->runUntil([&] {
        while (sender.openCount() > 0) {
            const UploadJob job = sender.call(0).job;
            // Checks the number and counts on in one step, so a skipped, repeated or swapped
            // segment shows up for its recording.
            EXPECT_EQ(job.as<UploadJob::Segment>()->seq, nextSeq[job.recordingId()]++);
            sender.answerFirst();
            executor->runReady();
        }
        // Four threads with 50 segments each make 200, so the run ends once every submission has
        // been sent.
        return lastStatus().uploadedSegments == 200;
    }));
}

}  // namespace
}  // namespace corvandel::testing
