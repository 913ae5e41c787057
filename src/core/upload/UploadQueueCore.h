#pragma once
// The upload queue's state and operations (private to the upload library). UploadQueue.cpp holds
// construction, admission and status; UploadQueueSpool.cpp the spool's files, marks, reload and
// copies; UploadQueueSending.cpp scheduling and sending.
//
// Threads: every member below "executor state" is touched only by tasks on the executor. The
// inbox fields are guarded by inboxMutex_, the published snapshot by snapshotMutex_.

#include "core/upload/UploadQueue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace corvandel {

// Threads that run blocking sends; at most `concurrency` sends are ever handed to it at once.
class SendWorkers {
public:
    explicit SendWorkers(int threads)
        : threadCount_(threads)
    { }
    ~SendWorkers() { stop(); }
    void run(std::function<void()> task);
    // Drops tasks not yet started and joins the threads.
    void stop();

private:
    void work();
    const int threadCount_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;  // guarded by mutex_
    bool stopping_ = false;                    // guarded by mutex_
    std::vector<std::thread> threads_;         // started on the first run(), guarded by mutex_
};

class UploadQueue::Core : public std::enable_shared_from_this<UploadQueue::Core> {
public:
    using TimePoint = Executor::Clock::time_point;

    struct Payload {
        enum class Kind { none, memory, disk };
        Kind kind = Kind::none;
        SharedBytes bytes;           // memory
        std::filesystem::path file;  // disk
        std::int64_t sizeBytes = 0;  // memory and disk
    };
    struct Item {
        std::int64_t id = 0;
        UploadJob job;
        Payload payload;
        TimePoint spoolCopyAt{};  // memory payloads: when a copy to the spool is due
    };
    // What a recording's open mark tells of its take (and, at the next start, what it lost).
    struct OpenMark {
        std::string title;
        std::int64_t segmentCount = 0;  // media segments the take made, dropped ones too
        std::int64_t segmentsDone = 0;  // of those, sent or given up: none of the queue's to keep
        bool initMade = false;
        bool initDone = false;
    };
    struct Refusal {
        UploadLoss::Reason reason = UploadLoss::Reason::refused;
        std::string detail;
        std::string serviceReason = {};  // the service's own words, when it gave any
    };

    Core(CorvandelClient client, std::filesystem::path spool, std::int64_t memoryLimitBytes,
        std::int64_t diskLimitBytes, std::int64_t diskReserveBytes, int concurrency, StatusCallback onStatus,
        Executor& executor, UploadQueueHooks hooks);

    // Runs `task` on the executor while the core is alive and not stopping.
    void post(std::function<void(Core&)> task);
    Executor& executor() { return executor_; }
    void beginStopping();
    // Executor only: from now on no task of the core runs (persistAllAndStop()).
    void stopOnExecutor() { stopping_ = true; }
    // Executor only: cancels the retry and drain timers still pending.
    void cancelTimers();

    // Any thread.
    void submit(UploadJob job, SharedBytes data);
    UploadStatus current() const;
    int pending(const std::string& recordingId) const;
    UploadLoss lost(const std::string& recordingId) const;

    // Executor only: admission and spool (UploadQueue.cpp).
    void setClient(CorvandelClient client);
    void start();
    void enqueue(const UploadJob& job, const SharedBytes& data);
    // The number of jobs that could not be written.
    int persistAll();
    // Admits, in order, every waiting submission up to and including number `last`.
    void readThrough(std::uint64_t last);
    // Admits every waiting submission.
    void readInbox();
    // From start(), on the caller's thread: submissions from now on post a task of their own; the
    // ones made before are admitted by the start-up task.
    void beginReading();

    // Executor only: sending (UploadQueueSending.cpp).
    void discard(const std::string& recordingId);
    void drained(std::function<void()> done);
    void drained(std::chrono::duration<double> timeout, std::function<void(bool)> done);

private:
    void ensureLoaded();
    void reload();
    // Reload's last step: queues the finish of every recording an earlier run left open, after its
    // last job, and clears the earlier run's open marks.
    void finishCutOffRecordings(const std::vector<std::string>& openMarks);
    // Keeps the open mark of the job's recording up to date: made by its create, raised by each
    // media segment (dropped ones too: the take made them), removed once its finish or delete has
    // a record of its own.
    void markBeforeAdmission(const UploadJob& job);
    void markAfterAdmission(const UploadJob& job);
    // A media or initialization segment of an open recording left the queue for good (sent, or
    // given up): the mark counts it, before its files go.
    void markDone(const UploadJob& job);
    void writeOpenMark(const std::string& recordingId, const OpenMark& mark);
    void removeOpenMark(const std::string& recordingId);
    // The create of `recordingId` was given up: the service will never have the recording, so its
    // other jobs are given up unsent, now and as they come.
    void refuseRecording(const std::string& recordingId, const Refusal& refusal);
    // Copies of memory payloads that waited `spoolCopyAfter`: one per executor task, so that
    // sends and admissions go on between them.
    void scheduleSpoolCopies();
    void copyDueToSpool();
    // Writes the item's payload, then its record, and makes it a spooled item; on failure nothing
    // is left on disk and the item stays in memory.
    bool spoolPayload(Item& item);
    // Counts the job in its recording's loss and tells the dropped hook.
    void giveUp(const UploadJob& job, const Refusal& refusal);
    bool writeEntry(std::int64_t id, const UploadJob& job, bool hasPayload);
    bool writePayload(std::int64_t id, const Bytes& bytes);
    // The payload of a job, then its record; on failure neither is left.
    bool writeSpooledJob(std::int64_t id, const UploadJob& job, const Bytes& bytes);
    // Record first, then payload: the order every removal of spool files keeps.
    void removeFiles(std::int64_t id);
    // Recomputes status_.bytesPerSecond over the last 10 s, dropping older sends.
    void refreshRate();
    bool diskHasRoom(std::int64_t sizeBytes);
    void remove(std::int64_t id);
    void publish();
    std::filesystem::path recordFile(std::int64_t id) const;
    std::filesystem::path payloadFile(std::int64_t id) const;
    // No single payload is larger than the memory or the spool can hold.
    std::uint64_t mostPayloadBytes() const
    {
        return static_cast<std::uint64_t>(std::max<std::int64_t>({0, memoryLimitBytes_, diskLimitBytes_}));
    }
    bool unreadIsZero() const;

    void kick();
    void send(Item& item);
    // `refusal` is the loss's reason when a failure that is not the plan's gives the job up.
    void sendDone(std::int64_t id, std::int64_t sizeBytes, std::optional<UploadFailure> failure,
        UploadLoss::Reason refusal = UploadLoss::Reason::refused);
    void dropAfterSend(std::int64_t id);
    void retryLater(std::int64_t id, const std::string& why);
    void wakeIfDrained();
    void record(std::int64_t bytes);
    Item* find(std::int64_t id);
    // A timer whose task runs on the executor while the core lives; tracked for cancelTimers().
    Executor::TimerId startTimer(Executor::Clock::duration delay, std::function<void(Core&)> task);

    // Fixed after construction.
    const std::filesystem::path spool_;
    const std::int64_t memoryLimitBytes_;
    const std::int64_t diskLimitBytes_;
    const std::int64_t diskReserveBytes_;
    const int concurrency_;
    const StatusCallback onStatus_;
    Executor& executor_;
    UploadQueueHooks::Send send_;
    UploadQueueHooks::FreeSpace freeSpace_;
    const UploadQueueHooks::Dropped dropped_;
    const UploadQueueHooks::CutOff cutOff_;
    SendWorkers workers_;
    std::atomic<bool> stopping_{false};  // also abandons running requests

    // Executor state.
    std::shared_ptr<const CorvandelClient> client_;
    std::list<Item> items_;
    std::int64_t nextId_ = 0;
    std::set<std::int64_t> inFlight_;
    std::optional<TimePoint> pausedUntil_;
    double backoffSeconds_ = 1.0;
    UploadStatus status_;
    std::deque<std::pair<TimePoint, std::int64_t>> recent_;
    std::vector<std::function<void()>> drainWaiters_;
    std::set<std::string> discarded_;
    std::map<std::string, OpenMark> openRecordings_;  // what each open mark says
    std::map<std::string, Refusal> refused_;          // recordings whose create was given up
    Executor::TimerId spoolTimer_ = 0;                // the next spool copy is due
    TimePoint spoolTimerAt_{};
    bool spoolCopying_ = false;  // copies run one task after another; no timer meanwhile
    std::int64_t memoryBytes_ = 0;
    std::int64_t diskBytes_ = 0;
    std::set<Executor::TimerId> timers_;
    Executor::TimerId rateTimer_ = 0;       // republishes once the last send has left the rate's window
    std::shared_ptr<SpoolLock> spoolLock_;  // null: the spool is not ours, jobs stay in memory
    bool loaded_ = false;                   // the spool was locked and the earlier run's files read
    bool started_ = false;                  // sending and the inbox reader run

    // Inbox, written by submit() on any thread.
    mutable std::mutex inboxMutex_;
    struct Submission {
        std::uint64_t number = 0;  // in submission order
        UploadJob job;
        SharedBytes data;
    };
    std::deque<Submission> inbox_;  // guarded by inboxMutex_
    std::int64_t unread_ = 0;       // guarded by inboxMutex_
    // Submitted jobs per recording not yet done with admission; guarded by inboxMutex_.
    std::map<std::string, int> unreadByRecording_;
    std::uint64_t nextSubmission_ = 0;  // guarded by inboxMutex_
    bool reading_ = false;              // start() was called; guarded by inboxMutex_
    // Submissions numbered below this were made before start() and have no task of their own.
    std::uint64_t readFrom_ = 0;  // guarded by inboxMutex_

    // What current() and pending() answer, refreshed by publish().
    mutable std::mutex snapshotMutex_;
    UploadStatus snapshot_;                          // guarded by snapshotMutex_
    std::map<std::string, int> pendingByRecording_;  // guarded by snapshotMutex_
    // Written when a job is given up, before the publication that stops counting it as pending.
    std::map<std::string, UploadLoss> losses_;  // guarded by snapshotMutex_

    friend class UploadQueue;
};

}  // namespace corvandel
