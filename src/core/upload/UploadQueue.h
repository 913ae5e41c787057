#pragma once
// Takes every upload job of every recording, keeps payloads in memory while there is room, spills
// them into a spool folder when there is not, drops them with a visible notice when both are full,
// sends jobs in a valid order per recording (create alone; init and segments up to `concurrency`
// at once; finish and delete after everything before them), backs off queue-wide on failures, and
// keeps every unsent job across a quit and restart.
//
// Threads: an actor. One serial executor owns every piece of queue state; all work runs there.
// Sends run on worker threads (at most `concurrency` at once) and post their outcome back.
//   - submit(), current() and pending() may be called from any thread and never wait for the queue.
//   - The other public functions may be called from any thread; they post their work to the
//     executor and report through their callbacks, which run on the executor.
//   - waitDrained(), persistAllAndWait() and persistAllAndStop() block the caller; never call them
//     on the executor.
//   - onStatus runs on the executor and must not wait for the queue.
// With an executor of its own (the default) the destructor abandons running sends and joins every
// thread. With an injected executor, destroy the queue where no task of it is running; tasks left
// behind do nothing.
//
// Memory first: a payload is admitted to memory while there is room, and to the spool only when
// there is none. A payload still waiting `spoolCopyAfter` after its admission (the network slow or
// gone, the queue backing off) is copied to the spool by the executor, and from then on it is a
// spooled payload: its memory is released, and it counts against the disk limit and in diskBytes
// only. So a payload counts once, in memoryBytes until its copy is complete and in diskBytes after,
// and a crash loses at most the last few seconds. On a network that keeps up, no payload is ever
// written.
//
// Spool files: "%012d.json" job records and "%012d.bin" payloads, each written atomically
// (temporary file, fsync, rename), and a "rec_….open" mark per recording whose create was queued
// and whose finish or delete was not yet. A payload is written before its record and removed after
// it, so that a record always names a payload that is there; an end that cuts such a pair in half
// (a crash, a kill) leaves at worst a payload without its record, which the next start removes.
// The ends of the program's own (a quit, a signal, the display going away) cut none. The client's
// token is never written. The queue uses the spool only while it holds the folder's lock
// (SpoolLock.h), from its first touch of the spool until it is destroyed.
//
// At its first touch of the spool the queue reloads what an earlier run left there. A recording
// that run left open (a mark, or jobs without a finish or delete: the take was cut off by a crash,
// a kill or a power loss) gets its finish queued after its last job, counting every media segment
// its take was known to have made; the cutOff hook learns what of it the end lost.
//
// A recording whose create the service refused for good (a permanent or plan-limit refusal) is
// not at the service: its other jobs, waiting or submitted later, are given up unsent.

#include "core/Executor.h"
#include "core/upload/CorvandelClient.h"
#include "core/upload/SpoolLock.h"
#include "core/upload/UploadJob.h"
#include "core/upload/UploadStatus.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvandel {

class SerialQueue;

// Parts of the queue's surroundings that tests replace; every empty member means the product's.
struct UploadQueueHooks {
    using Done = std::function<void(std::optional<UploadFailure>)>;
    // Starts one send and calls `done` exactly once, from any thread, with its outcome.
    using Send = std::function<void(const CorvandelClient&, const UploadJob&, const UploadBody&, Done done)>;
    // Bytes the volume holding the folder has available; nothing when the question fails.
    using FreeSpace = std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;

    // Told, on the executor, of every job the queue gives up: dropped for want of room, refused for
    // good or refused by the plan, or unsent because its recording's create was refused. Must not
    // wait for the queue.
    using Dropped = std::function<void(const UploadJob& job, const std::string& why)>;
    // Told, on the executor, of every recording an earlier run left open, as the reload queues its
    // finish. Must not wait for the queue.
    using CutOff = std::function<void(const CutOffRecording& recording)>;

    std::shared_ptr<Executor> executor;  // default: a SerialQueue "corvandel.upload"
    Send send;                           // default: the client's send on the queue's worker threads
    FreeSpace freeSpace;                 // default: statvfs
    Dropped dropped;                     // default: nobody is told
    CutOff cutOff;                       // default: nobody is told
    // The hold on the spool folder, when the owner took it already (the program takes it before
    // anything else runs). Default: the queue takes it when it first touches the spool; when it
    // cannot, it keeps its jobs in memory only and says so in lastError.
    std::shared_ptr<SpoolLock> spoolLock;
};

class UploadQueue {
public:
    static constexpr std::int64_t defaultMemoryLimitBytes = 64ll << 20;  // 67,108,864
    static constexpr std::int64_t defaultDiskLimitBytes = 500ll << 20;   // 524,288,000
    static constexpr std::int64_t defaultDiskReserveBytes = 2ll << 30;   // 2,147,483,648
    static constexpr int defaultConcurrency = 3;
    static constexpr const char* bufferFullMessage = "Upload buffer full — a segment was dropped";
    // How long a payload may wait in memory only before it is copied to the spool.
    static constexpr std::chrono::seconds spoolCopyAfter{3};

    using StatusCallback = std::function<void(const UploadStatus&)>;

    // Touches no file. A concurrency below 1 counts as 1.
    UploadQueue(CorvandelClient client, std::filesystem::path spool, std::int64_t memoryLimitBytes,
        std::int64_t diskLimitBytes, std::int64_t diskReserveBytes, int concurrency, StatusCallback onStatus,
        UploadQueueHooks hooks = {});
    ~UploadQueue();
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    // "$XDG_DATA_HOME/Brimwell/spool" (XDG_DATA_HOME defaults to ~/.local/share).
    static std::filesystem::path defaultSpool();

    // Queues a job for admission in submission order; never blocks, never fails. Jobs submitted
    // before start() are admitted once it runs.
    void submit(UploadJob job, SharedBytes data = nullptr);
    void submit(UploadJob job, Bytes data);

    // Replaces the client for sends that start from now on.
    void setClient(CorvandelClient client);
    // Reloads the spool, starts sending and starts admitting submissions. Later calls do nothing.
    void start();
    // Admits a job at once, ahead of submissions made after this call.
    void enqueue(UploadJob job, SharedBytes data = nullptr, std::function<void()> done = {});
    // Throws a recording away: waiting jobs go, later ones are refused, a delete is queued.
    void discard(const std::string& recordingId, std::function<void()> done = {});
    // Admits what is still waiting in the inbox, then writes every payload held in memory and every
    // missing job record to the spool, so that a quit loses nothing. The disk reserve does not
    // apply here: the alternative is losing the jobs. `done` learns how many jobs could not be
    // written (each is logged with its recording, and the total in one error line).
    void persistAll(std::function<void(int notSaved)> done = {});
    int persistAllAndWait();
    // persistAllAndWait(), and then nothing of the queue runs any more: no admission, send outcome
    // or file operation. For an end that runs no destructor (the display going away), so that the
    // end cuts no removal of spool files in half. Never call it on the executor.
    int persistAllAndStop();

    // Calls `done` once the queue holds no item and no unread submission.
    void drained(std::function<void()> done);
    // Calls `done(true)` when drained, or `done(false)` once `timeout` has passed on the
    // executor's clock, whichever comes first.
    void drained(std::chrono::duration<double> timeout, std::function<void(bool drained)> done);
    // Blocks until drained or `timeout` has passed; true when drained.
    bool waitDrained(std::chrono::duration<double> timeout);

    // The last published status.
    UploadStatus current() const;
    // The jobs of one recording not yet done with: those submitted and not yet admitted, and the
    // queued ones (in flight included) as of the last publication. A job counts from the moment
    // it is submitted.
    int pending(const std::string& recordingId) const;
    // What of one recording was given up since the queue was made, whatever the reason: dropped
    // for want of room, refused for good, refused by the plan, or lost from the spool. A loss is
    // counted before pending() stops counting the job.
    UploadLoss lost(const std::string& recordingId) const;

private:
    class Core;
    std::shared_ptr<Executor> executor_;  // held so that an executor of the queue's own dies after it stops
    SerialQueue* ownQueue_ = nullptr;     // executor_ when the queue made it
    std::shared_ptr<Core> core_;
};

}  // namespace corvandel
