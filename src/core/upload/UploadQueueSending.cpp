// The sending half of the upload queue: scheduling, sends, outcomes, back-off, throughput, drain
// waiters and discarding a recording. Every function runs on the queue's executor.

#include "core/Log.h"
#include "core/upload/HttpTransport.h"
#include "core/upload/SpoolFiles.h"
#include "core/upload/UploadQueueCore.h"

#include <algorithm>
#include <pthread.h>
#include <unordered_map>

namespace corvandel {

namespace {
// Caps the doubling in retryLater(): successive waits are 1, 2, 4, 8, 16 and then 30 s, where
// doubling alone would give 32.
constexpr double longestBackoffSeconds = 30.0;
constexpr auto throughputWindow = std::chrono::seconds(10);
}  // namespace

// The threads are started by the first task, so a pool that is never used costs none. After stop()
// a task is dropped silently and its callback never comes.
void SendWorkers::run(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        if (threads_.empty()) {
            for (int i = 0; i < threadCount_; ++i) {
                threads_.emplace_back([this] { work(); });
                // Linux limits a thread name to 15 characters plus the terminator; a longer one
                // would be rejected and leave the thread with its inherited name.
                pthread_setname_np(threads_.back().native_handle(), "upload-send");
            }
        }
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

// Blocks until the tasks already running have returned, so it must not be called from one of the
// workers. Calling it again is harmless: the second call finds no threads to join.
void SendWorkers::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        tasks_.clear();
        // The threads are joined from a local vector, without the mutex: a worker has to take
        // mutex_ again after its task before it can see stopping_, and joining under the lock
        // would deadlock.
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& thread : threads)
        thread.join();
}

void SendWorkers::work()
{
    // One easy handle per worker for its whole life, so that its connections are reused.
    http::ThreadConnections connections;
    std::unique_lock lock(mutex_);
    for (;;) {
        // The predicate covers spurious wake-ups and tasks queued while this worker was busy.
        // Stopping is tested before the queue, so it wins over waiting work.
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_)
            return;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        // The task runs unlocked; otherwise a blocking send would hold up run(), stop() and the
        // other workers.
        lock.unlock();
        task();
        lock.lock();
    }
}

// A linear search by id. The pointer stays valid while other items come and go, since items_ is a
// list, but not once this item itself is removed. Null means the job has already left the queue.
UploadQueue::Core::Item* UploadQueue::Core::find(std::int64_t id)
{
    auto it = std::find_if(items_.begin(), items_.end(), [id](const Item& item) { return item.id == id; });
    return it == items_.end() ? nullptr : &*it;
}

// Starts as many sends as the limit and the order within each recording allow. It can be called at
// any time and does nothing while the queue is not started, stopping or paused, so every event
// that may free a job simply calls it.
void UploadQueue::Core::kick()
{
    if (!started_ || stopping_)
        return;
    if (pausedUntil_ && *pausedUntil_ > executor_.now())
        return;
    pausedUntil_.reset();

    struct Seen {
        bool earlierItem = false;
        bool earlierBarrier = false;
    };
    // Rebuilt on each pass from the list order. Take one recording with barrier A, plain B and C,
    // then barrier D: A goes alone, B and C wait for A to leave the list and may then overlap, and
    // D waits until both are gone. Other recordings are not held up by any of this.
    std::unordered_map<std::string, Seen> seen;
    for (Item& item : items_) {
        if (static_cast<int>(inFlight_.size()) >= concurrency_)
            break;
        Seen& recording = seen[item.job.recordingId()];
        const bool barrier = item.job.isBarrier();
        const bool blocked = barrier ? recording.earlierItem : recording.earlierBarrier;
        // The flags are set before the skip below, so that jobs in flight or blocked still hold
        // back the later ones of their recording.
        recording.earlierItem = true;
        recording.earlierBarrier = recording.earlierBarrier || barrier;
        if (blocked || inFlight_.count(item.id))
            continue;
        // Marked before send() so that the slot counts at once and no later pass sends the same
        // job twice. sendDone() gives the slot back.
        inFlight_.insert(item.id);
        send(item);
    }
}

// Hands one job to the send hook without waiting for it. The item stays in items_ until sendDone()
// settles it, so a failed send keeps its place in the order.
void UploadQueue::Core::send(Item& item)
{
    const std::int64_t id = item.id;
    UploadBody body = UploadBody::none();
    std::int64_t sizeBytes = 0;
    switch (item.payload.kind) {
    case Payload::Kind::memory:
        body = UploadBody::data(item.payload.bytes);
        sizeBytes = item.payload.sizeBytes;
        break;
    case Payload::Kind::disk: {
        sizeBytes = item.payload.sizeBytes;
        // A spool file that vanished or changed can never be sent as it was made; retrying it would
        // hold the whole queue in back-off for good.
        const auto onDisk = spool::regularFileSize(item.payload.file);
        if (!onDisk || static_cast<std::int64_t>(*onDisk) != sizeBytes) {
            const char* what = onDisk                                            ? " changed size"
                : spool::fileKind(item.payload.file) == spool::FileKind::missing ? " is missing"
                                                                                 : " is not a regular file";
            const std::string why = std::string("The spooled payload of ") + item.job.label() + what;
            // Posted rather than called: kick() is still iterating over items_, and sendDone()
            // removes this item from it.
            post([id, sizeBytes, why](Core& core) {
                core.sendDone(id, sizeBytes, UploadFailure::permanent(why), UploadLoss::Reason::spoolDamaged);
            });
            return;
        }
        body = UploadBody::file(item.payload.file);
        break;
    }
    case Payload::Kind::none:
        break;
    }

    // The outcome may arrive on another thread and after the queue is gone. The weak pointer lets
    // a late one fall away, and post() brings the others back to the executor, where the queue's
    // state may be touched.
    std::weak_ptr<Core> weak = weak_from_this();
    auto done = [weak, id, sizeBytes](std::optional<UploadFailure> outcome) {
        if (auto core = weak.lock())
            core->post([id, sizeBytes, outcome = std::move(outcome)](Core& c) { c.sendDone(id, sizeBytes, outcome); });
    };
    // The client of this moment: a client handed over later serves only later sends.
    const std::shared_ptr<const CorvandelClient> client = client_;
    send_(*client, item.job, body, std::move(done));
}

// Settles one send. Success, a permanent failure and a plan refusal all take the job out of the
// queue; only a transient failure keeps it and pauses the queue.
void UploadQueue::Core::sendDone(
    std::int64_t id, std::int64_t sizeBytes, std::optional<UploadFailure> failure, UploadLoss::Reason refusal)
{
    const Item* item = find(id);
    // The job was removed while its send ran. Its slot must still be freed, or the limit would
    // shrink by one for good.
    if (!item) {
        inFlight_.erase(id);
        kick();
        wakeIfDrained();
        return;
    }
    const std::string label = item->job.label();
    const UploadJob job = item->job;
    if (failure && failure->kind() != UploadFailure::Kind::transient) {
        const Refusal given{failure->kind() == UploadFailure::Kind::planLimit ? UploadLoss::Reason::planLimit : refusal,
            failure->description(), failure->serviceReason()};
        // The loss is recorded before dropAfterSend() takes the job away, so at no moment is it
        // neither pending nor lost.
        giveUp(job, given);
        if (job.is<UploadJob::Create>())
            refuseRecording(job.recordingId(), given);
    }
    if (!failure || failure->kind() != UploadFailure::Kind::transient)
        markDone(job);
    if (!failure) {
        record(sizeBytes);
        if (item->job.is<UploadJob::Segment>())
            status_.uploadedSegments += 1;
        status_.uploadedBytes += sizeBytes;
        status_.online = true;
        status_.lastError.reset();
        status_.planLimit.reset();
        // One success ends the escalation, so the next failure waits 1 s again. A pause already
        // set by another send stays in force, as pausedUntil_ is left alone.
        backoffSeconds_ = 1.0;
        dropAfterSend(id);
        return;
    }
    switch (failure->kind()) {
    case UploadFailure::Kind::permanent:
        status_.lastError = failure->description();
        Log::upload().error("%s dropped: %s", label.c_str(), failure->description().c_str());
        dropAfterSend(id);
        return;
    case UploadFailure::Kind::planLimit:
        status_.planLimit = failure->description();
        status_.lastError = failure->description();
        status_.planLimitRefusals += 1;
        Log::upload().error("%s refused by the plan: %s", label.c_str(), failure->description().c_str());
        dropAfterSend(id);
        return;
    case UploadFailure::Kind::transient:
        retryLater(id, failure->description());
        return;
    }
}

void UploadQueue::Core::refuseRecording(const std::string& recordingId, const Refusal& refusal)
{
    refused_[recordingId] = refusal;
    // Nothing is left to finish there after a crash.
    removeOpenMark(recordingId);
    // Ids are collected first because remove() changes the list being walked. Jobs in flight are
    // left out, among them the refused create itself, which sendDone() drops right after this.
    std::vector<std::int64_t> waiting;
    for (const Item& item : items_) {
        if (item.job.recordingId() == recordingId && !inFlight_.count(item.id))
            waiting.push_back(item.id);
    }
    for (std::int64_t id : waiting) {
        giveUp(find(id)->job, refusal);
        remove(id);
    }
    Log::upload().notice("recording %s is not at the service: its create was refused; %zu waiting jobs given up unsent",
        recordingId.c_str(), waiting.size());
}

// The slot and the item go before kick(), which can then start a job this one was blocking. The
// drain check comes last, when the queue may have become empty.
void UploadQueue::Core::dropAfterSend(std::int64_t id)
{
    inFlight_.erase(id);
    remove(id);
    kick();
    wakeIfDrained();
}

// Keeps the job where it is and pauses the whole queue, not just this recording.
void UploadQueue::Core::retryLater(std::int64_t id, const std::string& why)
{
    inFlight_.erase(id);
    status_.online = false;
    status_.lastError = why;
    if (const Item* item = find(id))
        Log::upload().notice(
            "%s will be retried in %.*f s: %s", item->job.label().c_str(), 0, backoffSeconds_, why.c_str());
    publish();

    const double delaySeconds = backoffSeconds_;
    backoffSeconds_ = std::min(longestBackoffSeconds, 2 * backoffSeconds_);
    const auto delay =
        std::chrono::duration_cast<Executor::Clock::duration>(std::chrono::duration<double>(delaySeconds));
    const TimePoint wake = executor_.now() + delay;
    // Sends that fail together each double the wait: three at once from 1 s ask for 1, 2 and 4 s,
    // and the latest wake counts. The two earlier timers also fire, but kick() sees the pause
    // still running and returns.
    pausedUntil_ = pausedUntil_ ? std::max(*pausedUntil_, wake) : wake;
    startTimer(delay, [](Core& core) { core.kick(); });
}

Executor::TimerId UploadQueue::Core::startTimer(Executor::Clock::duration delay, std::function<void(Core&)> task)
{
    // The id exists only once asyncAfter() has returned, while the callback needs it to take
    // itself out of timers_; the shared cell carries it over.
    auto id = std::make_shared<Executor::TimerId>(0);
    std::weak_ptr<Core> weak = weak_from_this();
    *id = executor_.asyncAfter(delay, [weak, id, task = std::move(task)] {
        auto core = weak.lock();
        if (!core)
            return;
        core->timers_.erase(*id);
        if (!core->stopping_)
            task(*core);
    });
    timers_.insert(*id);
    return *id;
}

void UploadQueue::Core::cancelTimers()
{
    for (Executor::TimerId timer : timers_)
        executor_.cancel(timer);
    timers_.clear();
}

void UploadQueue::Core::record(std::int64_t bytes)
{
    // Jobs without a payload say nothing about throughput and would only push the timer below
    // further back.
    if (bytes < 1)
        return;
    // The rate itself is refreshed by the publication that follows every send.
    recent_.emplace_back(executor_.now(), bytes);
    // Nothing else may be published for a while (a frozen service): once this send has left the
    // window, publish again so that the rate falls to what is left of it.
    if (rateTimer_) {
        executor_.cancel(rateTimer_);
        timers_.erase(rateTimer_);
    }
    // The extra millisecond matters: refreshRate() drops only entries strictly older than 10 s, so
    // one aged exactly 10 s would still be counted and nothing would publish again.
    rateTimer_ = startTimer(throughputWindow + std::chrono::milliseconds(1), [](Core& core) {
        core.rateTimer_ = 0;
        core.publish();
    });
}

void UploadQueue::Core::refreshRate()
{
    const TimePoint now = executor_.now();
    while (!recent_.empty() && recent_.front().first < now - throughputWindow)
        recent_.pop_front();
    if (recent_.empty()) {
        status_.bytesPerSecond = 0;
        return;
    }
    std::int64_t sum = 0;
    for (const auto& entry : recent_)
        sum += entry.second;
    const double spanSeconds = std::chrono::duration<double>(now - recent_.front().first).count();
    // The span runs from the oldest send kept until now: 4,000,000 bytes at 0 s and 2,000,000 at 4
    // s give 1,500,000 per second at 4 s. The floor of 1 s avoids dividing by zero right after a
    // single send.
    status_.bytesPerSecond = static_cast<double>(sum) / std::max(spanSeconds, 1.0);
}

void UploadQueue::Core::wakeIfDrained()
{
    if (!items_.empty() || !inFlight_.empty() || !unreadIsZero())
        return;
    std::vector<std::function<void()>> waiters;
    // Swapped out first, since a waiter may call drained() again and append to the list during the
    // loop. It also ensures each waiter is called only once.
    waiters.swap(drainWaiters_);
    for (auto& waiter : waiters)
        waiter();
}

// Calls `done` at once, before returning, when nothing is queued or waiting for admission.
void UploadQueue::Core::drained(std::function<void()> done)
{
    if (items_.empty() && unreadIsZero()) {
        done();
        return;
    }
    drainWaiters_.push_back(std::move(done));
}

// Answers exactly once, true for a drain or false for the timeout: both callbacks share one Wait,
// and whichever comes first sets `finished`.
void UploadQueue::Core::drained(std::chrono::duration<double> timeout, std::function<void(bool)> done)
{
    struct Wait {
        bool finished = false;
        Executor::TimerId timer = 0;
        std::function<void(bool)> done;
    };
    auto wait = std::make_shared<Wait>();
    wait->done = std::move(done);
    drained([this, wait] {
        if (wait->finished)
            return;
        wait->finished = true;
        if (wait->timer) {
            executor_.cancel(wait->timer);
            timers_.erase(wait->timer);
        }
        wait->done(true);
    });
    // An empty queue has already answered inside drained() above, so no timer is needed.
    if (wait->finished)
        return;
    // A negative timeout counts as zero; even then the answer comes through a timer and not from
    // within this call.
    const auto delay =
        std::chrono::duration_cast<Executor::Clock::duration>(std::max(timeout, decltype(timeout)::zero()));
    // The waiter given up stays in the list and is resumed, to no effect, at the next drain.
    wait->timer = startTimer(delay, [wait](Core&) {
        if (wait->finished)
            return;
        wait->finished = true;
        wait->done(false);
    });
}

void UploadQueue::Core::discard(const std::string& recordingId)
{
    // Loading comes first so that jobs left in the spool by an earlier run are in items_ and are
    // removed too.
    ensureLoaded();
    discarded_.insert(recordingId);
    std::vector<std::int64_t> waiting;
    for (const Item& item : items_) {
        // A send already running is not interrupted; its item stays until sendDone() settles it.
        if (item.job.recordingId() == recordingId && !inFlight_.count(item.id))
            waiting.push_back(item.id);
    }
    for (std::int64_t id : waiting)
        remove(id);
    enqueue(UploadJob::Delete{recordingId}, nullptr);
}

}  // namespace corvandel
