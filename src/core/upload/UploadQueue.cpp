/*
 * Carries calls from any thread onto one serial executor, where jobs are admitted, stored and
 * counted. A submitted job waits in a locked inbox until a task on the executor admits it, which
 * places its payload in memory or on disk, or gives the job up. Each publication copies the status
 * and the counts per recording under a second mutex, so that questions from other threads are
 * answered without waiting for the executor. Posted tasks hold the Core only weakly and check the
 * stop flag, so tasks left over after a stop do nothing.
 */
#include "core/upload/UploadQueue.h"

#include "core/Log.h"
#include "core/SerialQueue.h"
#include "core/upload/SpoolFiles.h"
#include "core/upload/UploadQueueCore.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace corvandel {

using nlohmann::json;

// ---- The public face: every call is posted to the executor ----

UploadQueue::UploadQueue(CorvandelClient client, std::filesystem::path spool, std::int64_t memoryLimitBytes,
    std::int64_t diskLimitBytes, std::int64_t diskReserveBytes, int concurrency, StatusCallback onStatus,
    UploadQueueHooks hooks)
{
    // An injected executor leaves ownQueue_ null, which tells the destructor that there is no
    // thread of the queue's own on which to cancel timers.
    if (hooks.executor) {
        executor_ = hooks.executor;
    } else {
        auto own = std::make_shared<SerialQueue>("corvandel.upload");
        ownQueue_ = own.get();
        executor_ = std::move(own);
    }
    core_ = std::make_shared<Core>(std::move(client), std::move(spool), memoryLimitBytes, diskLimitBytes,
        diskReserveBytes, concurrency, std::move(onStatus), *executor_, std::move(hooks));
}

UploadQueue::~UploadQueue()
{
    // Order matters: no new work, running requests abandoned and their threads joined, then the
    // queue's own executor finishes what it holds and joins; only then does the state go.
    core_->beginStopping();
    if (ownQueue_) {
        // Pending timers are cancelled from the queue's own thread: SerialQueue waits on a
        // reference to its earliest timer, which must not be freed from another thread meanwhile.
        ownQueue_->sync([core = core_] { core->cancelTimers(); });
    }
    executor_.reset();
    core_.reset();
}

std::filesystem::path UploadQueue::defaultSpool()
{
    std::filesystem::path data;
    const char* xdgData = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored just like an empty one. With HOME=/home/u the result is
    // then /home/u/.local/share/Brimwell/spool; without a HOME it starts at the root folder.
    if (xdgData && *xdgData && std::filesystem::path(xdgData).is_absolute()) {
        data = xdgData;
    } else {
        const char* home = std::getenv("HOME");
        data = std::filesystem::path(home && *home ? home : "/") / ".local" / "share";
    }
    return data / "Brimwell" / "spool";
}

void UploadQueue::submit(UploadJob job, SharedBytes data)
{
    core_->submit(std::move(job), std::move(data));
}

void UploadQueue::submit(UploadJob job, Bytes data)
{
    core_->submit(std::move(job), std::make_shared<const Bytes>(std::move(data)));
}

void UploadQueue::setClient(CorvandelClient client)
{
    core_->post([client = std::move(client)](Core& core) mutable { core.setClient(std::move(client)); });
}

void UploadQueue::start()
{
    // Runs on the caller's thread, before the task is posted, so the line is drawn at once:
    // submissions made earlier are left to Core::start(), and those made from now on post tasks of
    // their own.
    core_->beginReading();
    core_->post([](Core& core) { core.start(); });
}

void UploadQueue::enqueue(UploadJob job, SharedBytes data, std::function<void()> done)
{
    // `done` runs once the job was handled, which includes a drop or a refusal, so it is no sign
    // that the job was kept. It is not called when the queue stops first.
    core_->post([job = std::move(job), data = std::move(data), done = std::move(done)](Core& core) {
        core.enqueue(job, data);
        if (done)
            done();
    });
}

void UploadQueue::discard(const std::string& recordingId, std::function<void()> done)
{
    core_->post([recordingId, done = std::move(done)](Core& core) {
        core.discard(recordingId);
        if (done)
            done();
    });
}

void UploadQueue::persistAll(std::function<void(int)> done)
{
    core_->post([done = std::move(done)](Core& core) {
        const int notSaved = core.persistAll();
        if (done)
            done(notSaved);
    });
}

int UploadQueue::persistAllAndStop()
{
    if (executor_->isCurrent())
        throw std::logic_error("persistAllAndStop() would wait for its own executor");
    // The promise is shared because std::function needs a copyable callable and a promise can only
    // be moved.
    auto finished = std::make_shared<std::promise<int>>();
    std::future<int> wait = finished->get_future();
    // In one task: nothing else of the queue runs between the save and the stop.
    core_->post([finished](Core& core) {
        const int notSaved = core.persistAll();
        core.stopOnExecutor();
        finished->set_value(notSaved);
    });
    const int notSaved = wait.get();
    core_->beginStopping();
    return notSaved;
}

int UploadQueue::persistAllAndWait()
{
    // On the executor, a posted task could not run before the current one returns, so the save is
    // done directly instead of being waited for.
    if (executor_->isCurrent())
        return core_->persistAll();
    auto finished = std::make_shared<std::promise<int>>();
    std::future<int> wait = finished->get_future();
    persistAll([finished](int notSaved) { finished->set_value(notSaved); });
    return wait.get();
}

void UploadQueue::drained(std::function<void()> done)
{
    core_->post([done = std::move(done)](Core& core) mutable { core.drained(std::move(done)); });
}

void UploadQueue::drained(std::chrono::duration<double> timeout, std::function<void(bool)> done)
{
    core_->post([timeout, done = std::move(done)](Core& core) mutable { core.drained(timeout, std::move(done)); });
}

bool UploadQueue::waitDrained(std::chrono::duration<double> timeout)
{
    if (executor_->isCurrent())
        throw std::logic_error("waitDrained() would wait for its own executor");
    auto result = std::make_shared<std::promise<bool>>();
    std::future<bool> wait = result->get_future();
    drained(timeout, [result](bool isDrained) { result->set_value(isDrained); });
    return wait.get();
}

UploadStatus UploadQueue::current() const
{
    return core_->current();
}

int UploadQueue::pending(const std::string& recordingId) const
{
    return core_->pending(recordingId);
}

UploadLoss UploadQueue::lost(const std::string& recordingId) const
{
    return core_->lost(recordingId);
}

// ---- Construction and the parts that run on any thread ----

UploadQueue::Core::Core(CorvandelClient client, std::filesystem::path spool, std::int64_t memoryLimitBytes,
    std::int64_t diskLimitBytes, std::int64_t diskReserveBytes, int concurrency, StatusCallback onStatus,
    Executor& executor, UploadQueueHooks hooks)
    : spool_(std::move(spool))
    , memoryLimitBytes_(memoryLimitBytes)
    , diskLimitBytes_(diskLimitBytes)
    , diskReserveBytes_(diskReserveBytes)
    , concurrency_(std::max(1, concurrency))
    , onStatus_(std::move(onStatus))
    , executor_(executor)
    , send_(std::move(hooks.send))
    , freeSpace_(std::move(hooks.freeSpace))
    , dropped_(std::move(hooks.dropped))
    , cutOff_(std::move(hooks.cutOff))
    , workers_(std::max(1, concurrency))
    , client_(std::make_shared<const CorvandelClient>(std::move(client)))
    , spoolLock_(std::move(hooks.spoolLock))
{
    if (!send_) {
        // The worker gets its own copies of client, job and body, so a running send is not touched
        // by setClient() or by changes to the queue's items. The stop flag goes by address, so the
        // request can see it change.
        send_ = [this](const CorvandelClient& client, const UploadJob& job, const UploadBody& body,
                    UploadQueueHooks::Done done) {
            workers_.run([this, client, job, body, done = std::move(done)] {
                std::optional<UploadFailure> outcome;
                try {
                    outcome = client.send(job, body, &stopping_);
                } catch (const std::exception& error) {
                    // Reported as a transient failure rather than let out, since `done` would
                    // otherwise be skipped and the queue would get no outcome for this job.
                    outcome = UploadFailure::transient(error.what());
                }
                done(std::move(outcome));
            });
        };
    }
    if (!freeSpace_)
        freeSpace_ = [](const std::filesystem::path& folder) { return spool::freeSpace(folder); };
}

void UploadQueue::Core::post(std::function<void(Core&)> task)
{
    if (stopping_)
        return;
    // A waiting task does not keep the Core alive; lock() gives a strong hold only while the task
    // runs. stopping_ is tested again then because it may have been set while the task waited.
    std::weak_ptr<Core> weak = weak_from_this();
    executor_.async([weak, task = std::move(task)] {
        if (auto core = weak.lock(); core && !core->stopping_)
            task(*core);
    });
}

void UploadQueue::Core::beginStopping()
{
    // The flag goes first, so that running requests can already see it when their workers are told
    // to stop.
    stopping_ = true;
    workers_.stop();
}

void UploadQueue::Core::submit(UploadJob job, SharedBytes data)
{
    std::uint64_t number = 0;
    bool reading = false;
    {
        // Drawing the number and pushing the job under one lock keeps the inbox sorted by number,
        // which readThrough() relies on when it looks at the front only. `reading` is read under
        // the same lock, so a submission either lies below readFrom_ or gets its own task.
        std::lock_guard lock(inboxMutex_);
        ++unread_;
        ++unreadByRecording_[job.recordingId()];
        number = nextSubmission_++;
        reading = reading_;
        inbox_.push_back({number, std::move(job), std::move(data)});
    }
    // One task per submission keeps submissions in line with enqueue() calls made around them. A
    // task admits everything up to its own submission: it may run before the start-up task, which
    // then finds the earlier submissions already admitted.
    if (reading)
        post([number](Core& core) { core.readThrough(number); });
}

void UploadQueue::Core::beginReading()
{
    std::lock_guard lock(inboxMutex_);
    if (reading_)
        return;
    reading_ = true;
    readFrom_ = nextSubmission_;
}

UploadStatus UploadQueue::Core::current() const
{
    std::lock_guard lock(snapshotMutex_);
    return snapshot_;
}

int UploadQueue::Core::pending(const std::string& recordingId) const
{
    // The inbox first: a submission leaves it only after its admission was published, so a job
    // is counted in one place or both, never in neither.
    int count = 0;
    {
        std::lock_guard lock(inboxMutex_);
        auto it = unreadByRecording_.find(recordingId);
        if (it != unreadByRecording_.end())
            count += it->second;
    }
    std::lock_guard lock(snapshotMutex_);
    auto it = pendingByRecording_.find(recordingId);
    return count + (it == pendingByRecording_.end() ? 0 : it->second);
}

UploadLoss UploadQueue::Core::lost(const std::string& recordingId) const
{
    std::lock_guard lock(snapshotMutex_);
    auto it = losses_.find(recordingId);
    return it == losses_.end() ? UploadLoss{} : it->second;
}

bool UploadQueue::Core::unreadIsZero() const
{
    // Asks the counter, not the inbox: a submission being admitted has already left the inbox but
    // is still counted in unread_.
    std::lock_guard lock(inboxMutex_);
    return unread_ == 0;
}

// ---- Admission and the spool (executor only) ----

void UploadQueue::Core::setClient(CorvandelClient client)
{
    client_ = std::make_shared<const CorvandelClient>(std::move(client));
}

void UploadQueue::Core::start()
{
    if (started_)
        return;
    ensureLoaded();
    started_ = true;
    publish();
    kick();
    // Admit what was submitted before start() was called; later submissions have tasks of their own.
    std::uint64_t before = 0;
    {
        std::lock_guard lock(inboxMutex_);
        before = readFrom_;
    }
    // readFrom_ is the first number with a task of its own: if it is 3, this admits everything up
    // to 2. At 0 nothing came earlier, and subtracting 1 would wrap around to the largest number.
    if (before > 0)
        readThrough(before - 1);
}

void UploadQueue::Core::readThrough(std::uint64_t last)
{
    for (;;) {
        std::optional<Submission> next;
        {
            std::lock_guard lock(inboxMutex_);
            if (inbox_.empty() || inbox_.front().number > last)
                return;
            next.emplace(std::move(inbox_.front()));
            inbox_.pop_front();
        }
        // The mutex is free during admission, which may write files and call hooks; a submit() on
        // another thread must not wait for that.
        enqueue(next->job, next->data);
        {
            std::lock_guard lock(inboxMutex_);
            --unread_;
            auto it = unreadByRecording_.find(next->job.recordingId());
            if (it != unreadByRecording_.end() && --it->second <= 0)
                unreadByRecording_.erase(it);
        }
        // A submission that was dropped or refused leaves no item whose end could wake the
        // waiters, so the check is made after each one.
        wakeIfDrained();
    }
}

void UploadQueue::Core::readInbox()
{
    // With the largest number as its limit, this also takes submissions that arrive while it runs,
    // and returns once the inbox is empty.
    readThrough(std::numeric_limits<std::uint64_t>::max());
}

void UploadQueue::Core::enqueue(const UploadJob& job, const SharedBytes& data)
{
    // Files of an earlier run must be known before any id is handed out, or a job admitted
    // before start() would overwrite them.
    ensureLoaded();
    // Late jobs of a discarded recording vanish here without being counted as a loss; only a
    // delete passes.
    if (discarded_.count(job.recordingId()) && !job.is<UploadJob::Delete>())
        return;
    if (auto refusal = refused_.find(job.recordingId()); refusal != refused_.end()) {
        Log::upload().notice(
            "%s of %s given up unsent: the service refused its create", job.label().c_str(), job.recordingId().c_str());
        giveUp(job, refusal->second);
        return;
    }
    markBeforeAdmission(job);
    // A job that is dropped further down has still used up its id, so gaps in the numbering are
    // normal.
    const std::int64_t id = nextId_++;
    Item item{id, job, {}};
    if (!data) {
        writeEntry(id, job, false);
    } else {
        const auto sizeBytes = static_cast<std::int64_t>(data->size());
        // The limit itself still fits. With the default of 67,108,864 bytes and 66,000,000 held, a
        // payload of 1,108,864 bytes stays in memory, and one a byte larger is tried on disk.
        // There the write comes last in the condition, so nothing is written unless both room
        // checks pass, and a failed write ends in the drop below.
        if (memoryBytes_ + sizeBytes <= memoryLimitBytes_) {
            item.payload = {Payload::Kind::memory, data, {}, sizeBytes};
            item.spoolCopyAt = executor_.now() + spoolCopyAfter;
            memoryBytes_ += sizeBytes;
        } else if (diskBytes_ + sizeBytes <= diskLimitBytes_ && diskHasRoom(sizeBytes) &&
            writeSpooledJob(id, job, *data)) {
            item.payload = {Payload::Kind::disk, nullptr, payloadFile(id), sizeBytes};
            diskBytes_ += sizeBytes;
        } else {
            status_.droppedSegments += 1;
            status_.lastError = bufferFullMessage;
            Log::upload().error("dropped %s: memory %ld B, spool %ld B", job.label().c_str(),
                static_cast<long>(memoryBytes_), static_cast<long>(diskBytes_));
            giveUp(job, {UploadLoss::Reason::bufferFull, bufferFullMessage, {}});
            markDone(job);
            publish();
            return;
        }
    }
    // Taken before `item` is moved into the list. Only a payload in memory needs a later copy to
    // the spool.
    const bool inMemory = item.payload.kind == Payload::Kind::memory;
    items_.push_back(std::move(item));
    markAfterAdmission(job);
    publish();
    kick();
    if (inMemory)
        scheduleSpoolCopies();
}

// Records the loss and tells the hook. The first reason for a recording is kept while the counts
// go on: a refused create followed by two segments gives segments 2, with wholeRecording and
// notAtService set. A finish or delete adds no loss, but the hook still hears of it.
void UploadQueue::Core::giveUp(const UploadJob& job, const Refusal& refusal)
{
    const bool media = job.is<UploadJob::Segment>();
    const bool whole = job.is<UploadJob::Create>() || job.is<UploadJob::InitSegment>();
    if (media || whole) {
        std::lock_guard lock(snapshotMutex_);
        UploadLoss& loss = losses_[job.recordingId()];
        if (loss.reason == UploadLoss::Reason::none) {
            loss.reason = refusal.reason;
            loss.detail = refusal.detail;
            loss.serviceReason = refusal.serviceReason;
        }
        loss.segments += media ? 1 : 0;
        loss.wholeRecording = loss.wholeRecording || whole;
        loss.notAtService = loss.notAtService || job.is<UploadJob::Create>();
    }
    // Called after the lock is released, so that the hook can ask lost() or pending() without
    // blocking on snapshotMutex_.
    if (dropped_)
        dropped_(job, refusal.detail);
}

void UploadQueue::Core::remove(std::int64_t id)
{
    auto it = std::find_if(items_.begin(), items_.end(), [id](const Item& item) { return item.id == id; });
    if (it == items_.end())
        return;
    // Gives the bytes back to the budget they were charged to; a job without a payload changes
    // neither. This must happen before the erase, which invalidates `it`.
    if (it->payload.kind == Payload::Kind::memory)
        memoryBytes_ -= it->payload.sizeBytes;
    else if (it->payload.kind == Payload::Kind::disk)
        diskBytes_ -= it->payload.sizeBytes;
    items_.erase(it);
    removeFiles(id);
    publish();
}

// Must follow each change to items_ or the byte counters, since other threads see only the copy
// made here. The counts per recording are rebuilt from items_ each time, so they cannot drift from
// the list.
void UploadQueue::Core::publish()
{
    refreshRate();
    status_.pendingJobs = static_cast<std::int64_t>(items_.size());
    status_.memoryBytes = memoryBytes_;
    status_.diskBytes = diskBytes_;
    {
        std::lock_guard lock(snapshotMutex_);
        snapshot_ = status_;
        pendingByRecording_.clear();
        for (const Item& item : items_)
            ++pendingByRecording_[item.job.recordingId()];
    }
    // The callback runs outside the lock, so it may call current() or pending() and gets the
    // values just published.
    if (onStatus_)
        onStatus_(status_);
}

}  // namespace corvandel
