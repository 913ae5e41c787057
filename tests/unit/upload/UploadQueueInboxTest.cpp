// Admission of submissions from other threads around start(): every submission is admitted once,
// in order, whenever it lands.
#include "QueueFixture.h"

#include <utility>

namespace corvandel::testing {
namespace {

using Labels = std::vector<std::string>;

// Hands every task to a ManualExecutor, but first runs a one-shot action on the posting thread:
// it lets a test put another thread's call exactly between two steps of the caller.
class InterposingExecutor final : public Executor {
public:
    explicit InterposingExecutor(std::shared_ptr<ManualExecutor> inner)
        : inner_(std::move(inner))
    { }
    void beforeNextPost(std::function<void()> action) { action_ = std::move(action); }

    void async(Task task) override
    {
        if (auto action = std::exchange(action_, nullptr))
            action();
        inner_->async(std::move(task));
    }
    TimerId asyncAfter(Clock::duration delay, Task task) override { return inner_->asyncAfter(delay, std::move(task)); }
    void cancel(TimerId timer) override { inner_->cancel(timer); }
    Clock::time_point now() const override { return inner_->now(); }
    bool isCurrent() const override { return inner_->isCurrent(); }

private:
    std::shared_ptr<ManualExecutor> inner_;
    std::function<void()> action_;
};

class QueueInbox : public QueueTest {
protected:
    std::unique_ptr<UploadQueue> makeInterposedQueue()
    {
        UploadQueueHooks hooks;
        hooks.executor = interposer;
        hooks.send = sender.hook();
        return std::make_unique<UploadQueue>(
            CorvandelClient("http://127.0.0.1:9/base", "secret-token"), folder.path(), 1 << 20, 1 << 20, 0, 1,
            [](const UploadStatus&) {}, hooks);
    }

    // Answers every send in turn and returns the labels in the order they went.
    Labels sendAll()
    {
        Labels order;
        executor->runReady();
        while (sender.openCount() > 0) {
            order.push_back(sender.openLabels().front());
            sender.answerFirst();
            executor->runReady();
        }
        return order;
    }

    std::shared_ptr<InterposingExecutor> interposer = std::make_shared<InterposingExecutor>(executor);
};

TEST_F(QueueInbox, ASubmissionDuringStartLeavesNoneBehind)
{
    auto queue = makeInterposedQueue();
    queue->submit(createJob(recA));  // before start()
    // Another thread's submission lands after start() began reading, before its start-up task.
    interposer->beforeNextPost([&] { queue->submit(initJob(recA), bytesOf(1)); });
    queue->start();
    queue->submit(segmentJob(recA, 0), bytesOf(1));
    queue->submit(finishJob(recA, 1));

    bool drained = false;
    queue->drained([&] { drained = true; });
    EXPECT_EQ(sendAll(), Labels({"rec_A create", "rec_A init", "rec_A segment 0", "rec_A finish"}));
    EXPECT_TRUE(drained);
    EXPECT_EQ(queue->pending(recA), 0);
}

// Mend: a finish submitted after the recording's other jobs were sent counts at once, so that a
// follow-up asking right after the submission does not see 0 and stop for good.
TEST_F(QueueInbox, AJobCountsAsPendingFromItsSubmission)
{
    auto queue = makeQueue();
    queue->start();
    admit(*queue, {{createJob(recA), nullptr}});
    sender.answerFirst();
    executor->runReady();
    EXPECT_EQ(queue->pending(recA), 0);

    queue->submit(finishJob(recA, 0));
    EXPECT_EQ(queue->pending(recA), 1) << "not yet admitted";
    EXPECT_EQ(queue->pending(recB), 0);
    executor->runReady();
    EXPECT_EQ(queue->pending(recA), 1) << "admitted and in flight";
    sender.answer("finish", UploadFailure::transient("offline"));
    executor->runReady();
    EXPECT_EQ(queue->pending(recA), 1) << "waiting for its retry";
    executor->advance(std::chrono::seconds(1));
    sender.answerFirst();
    executor->runReady();
    EXPECT_EQ(queue->pending(recA), 0);
}

TEST_F(QueueInbox, StartAdmitsOnlyWhatCameBeforeIt)
{
    // A job enqueued after start() goes before a submission made after it, however late the
    // start-up task runs; the submission that landed during start() keeps its place.
    auto queue = makeInterposedQueue();
    queue->submit(initJob(recB), bytesOf(1));
    interposer->beforeNextPost([&] { queue->submit(segmentJob(recB, 0), bytesOf(1)); });
    queue->start();
    queue->enqueue(createJob(recA));
    queue->submit(initJob(recA), bytesOf(1));
    EXPECT_EQ(sendAll(), Labels({"rec_B init", "rec_B segment 0", "rec_A create", "rec_A init"}));
}

}  // namespace
}  // namespace corvandel::testing
