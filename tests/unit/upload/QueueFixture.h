/*
 * Lets a test step an upload queue through its work in a single thread. A job given to the queue
 * is taken up when the executor runs, reaches the sender's hook and stays there as an open call;
 * answering it hands the outcome back through its done callback, and the executor has to run again
 * before the effects show. The usual rhythm is therefore admit, look at the open labels, answer,
 * runReady, look again. The hooks point into the fixture, so a queue has to be destroyed before
 * the fixture's members, which a local variable of the test body does by itself.
 */
#pragma once
// A queue driven by hand: a manual executor for time, a sender that holds every request until the
// test answers it, a spool in a fresh temporary folder, and a record of statuses and log lines.

#include "ManualExecutor.h"
#include "TemporaryFolder.h"
#include "core/Log.h"
#include "core/upload/UploadQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace corvandel::testing {

// Holds each send until the test answers it.
class TestSender {
public:
    // One request that the queue has started. The base address is noted at the start of the send,
    // so a test can tell which client the send began with.
    struct Call {
        UploadJob job;
        UploadBody body;
        std::string baseUrl;
        UploadQueueHooks::Done done;
    };

    // The returned function holds a pointer to this sender, so the sender has to outlive each
    // queue that uses the hook.
    UploadQueueHooks::Send hook()
    {
        return [this](const CorvandelClient& client, const UploadJob& job, const UploadBody& body,
                   UploadQueueHooks::Done done) {
            std::lock_guard lock(mutex_);
            open_.push_back({job, body, client.baseUrl(), std::move(done)});
            started_.push_back(job);
            // A high-water mark: it stays at 3 after three sends were open together, however many
            // are answered later.
            maxOpen_ = std::max(maxOpen_, static_cast<int>(open_.size()));
        };
    }

    // Forgets open sends without calling their done callbacks. Tests that reuse the sender destroy
    // the old queue first.
    void reset()
    {
        std::lock_guard lock(mutex_);
        open_.clear();
        started_.clear();
        maxOpen_ = 0;
    }

    std::vector<std::string> openLabels() const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> labels;
        // A label such as "rec_A segment 0" joins the first five characters of the id with the
        // job's label, which is enough to tell recA from recB.
        for (const Call& call : open_)
            labels.push_back(call.job.recordingId().substr(0, 5) + " " + call.job.label());
        return labels;
    }
    int openCount() const
    {
        std::lock_guard lock(mutex_);
        return static_cast<int>(open_.size());
    }
    int maxOpen() const
    {
        std::lock_guard lock(mutex_);
        return maxOpen_;
    }
    std::vector<UploadJob> started() const
    {
        std::lock_guard lock(mutex_);
        return started_;
    }
    // Returns a copy, which stays valid after the call is answered. An index past the end throws
    // std::out_of_range.
    Call call(std::size_t index) const
    {
        std::lock_guard lock(mutex_);
        return open_.at(index);
    }

    // Answers the open send whose job has `label` (first of them), or the first open send.
    void answer(const std::string& label, std::optional<UploadFailure> outcome = std::nullopt)
    {
        // The call is taken out under the lock, but done runs without it: done may lead to another
        // send, and the hook would then lock the same non-recursive mutex and hang.
        Call call = take(label);
        call.done(std::move(outcome));
    }
    void answerFirst(std::optional<UploadFailure> outcome = std::nullopt) { answer("", std::move(outcome)); }
    void answerAll(std::optional<UploadFailure> outcome = std::nullopt)
    {
        // Asks for the count anew each time, so sends that begin during the loop are answered too.
        // Each answer gets its own copy of the outcome.
        while (openCount() > 0)
            answerFirst(outcome);
    }

private:
    Call take(const std::string& label)
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(open_.begin(), open_.end(), [&](const Call& call) {
            // An empty label matches the oldest open send. "segment 0" matches that segment of
            // whichever recording comes first, and "rec_A segment 0" names the recording as well.
            return label.empty() || call.job.label() == label ||
                call.job.recordingId().substr(0, 5) + " " + call.job.label() == label;
        });
        if (it == open_.end())
            throw std::runtime_error("no open send " + label);
        // Moved out before the erase, which destroys the element and shifts those behind it.
        Call call = std::move(*it);
        open_.erase(it);
        return call;
    }

    mutable std::mutex mutex_;
    std::vector<Call> open_;
    std::vector<UploadJob> started_;
    int maxOpen_ = 0;
};

// Log lines of the upload category while alive.
class LogCapture {
public:
    LogCapture()
    {
        Log::setObserver([this](const std::string& category, LogLevel level, const std::string& message) {
            if (category != "upload")
                return;
            std::lock_guard lock(mutex_);
            lines_.push_back({level, message});
        });
    }
    // Sets an empty observer instead of bringing back an earlier one, so the lifetimes of two
    // captures must not overlap.
    ~LogCapture() { Log::setObserver({}); }
    bool contains(LogLevel level, const std::string& text) const
    {
        std::lock_guard lock(mutex_);
        // Compares the whole message, so a test has to give the line exactly and not a part of it.
        return std::any_of(
            lines_.begin(), lines_.end(), [&](const auto& line) { return line.first == level && line.second == text; });
    }
    std::vector<std::string> messages() const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> result;
        for (const auto& line : lines_)
            result.push_back(line.second);
        return result;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<LogLevel, std::string>> lines_;
};

inline const std::string recA = "rec_AAAAAAAAAAAAAAAAAAAA";
inline const std::string recB = "rec_BBBBBBBBBBBBBBBBBBBB";

inline UploadJob createJob(const std::string& id)
{
    return UploadJob::Create{id, "Recording", 1920, 1080, "avc1.640028", 30};
}
inline UploadJob initJob(const std::string& id)
{
    return UploadJob::InitSegment{id};
}
inline UploadJob segmentJob(const std::string& id, int seq)
{
    return UploadJob::Segment{id, seq, 4.0};
}
inline UploadJob finishJob(const std::string& id, int count)
{
    return UploadJob::Finish{id, count};
}
inline SharedBytes bytesOf(std::size_t size, std::uint8_t fill = 7)
{
    return std::make_shared<const Bytes>(size, fill);
}

// Tests set single limits with designated initializers, which have to follow the order of these
// fields. Both byte limits are 1,048,576 by default.
struct QueueLimits {
    std::int64_t memoryLimitBytes = 1 << 20;
    std::int64_t diskLimitBytes = 1 << 20;
    std::int64_t diskReserveBytes = 0;
    int concurrency = 3;
};

class QueueTest : public ::testing::Test {
protected:
    // Builds a queue on the fixture's folder without starting it, so a test can submit jobs before
    // start or leave files for a second queue to find.
    std::unique_ptr<UploadQueue> makeQueue(QueueLimits limits = {}, UploadQueueHooks::FreeSpace freeSpace = {})
    {
        UploadQueueHooks hooks;
        hooks.executor = executor;
        hooks.send = sender.hook();
        hooks.freeSpace = freeSpace;
        hooks.cutOff = [this](const CutOffRecording& recording) {
            std::lock_guard lock(statusMutex);
            cutOffs.push_back(recording);
        };
        return std::make_unique<UploadQueue>(
            CorvandelClient("http://127.0.0.1:9/base", "secret-token"), folder.path(), limits.memoryLimitBytes,
            limits.diskLimitBytes, limits.diskReserveBytes, limits.concurrency,
            [this](const UploadStatus& status) {
                std::lock_guard lock(statusMutex);
                statuses.push_back(status);
            },
            hooks);
    }

    UploadStatus lastStatus()
    {
        std::lock_guard lock(statusMutex);
        // A default status stands in until the queue has reported one.
        return statuses.empty() ? UploadStatus() : statuses.back();
    }

    // The spool's files but its open marks, which say only which recordings are still open.
    std::vector<std::string> spoolFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            if (entry.path().extension() != ".open")
                names.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted to make them comparable.
        std::sort(names.begin(), names.end());
        return names;
    }

    // What a new queue on the spool sends, one job at a time, in order: the labels.
    std::vector<std::string> sendAllFromANewQueue()
    {
        sender.reset();
        // With one send at a time the labels come out in a single definite order; with more,
        // several would be open together.
        auto next = makeQueue({.concurrency = 1});
        next->start();
        executor->runReady();
        std::vector<std::string> order;
        while (sender.openCount() > 0) {
            // Read before the answer, which takes the call out of the list.
            order.push_back(sender.call(0).job.label());
            sender.answerFirst();
            executor->runReady();
        }
        return order;
    }

    // Enqueues jobs in order (admitted at once) and runs the executor.
    void admit(UploadQueue& queue, std::vector<std::pair<UploadJob, SharedBytes>> jobs)
    {
        for (auto& [job, data] : jobs)
            queue.enqueue(job, data);
        executor->runReady();
    }

    // Declared first and so destroyed last, after the executor and the sender.
    TemporaryFolder folder;
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    TestSender sender;
    std::mutex statusMutex;
    std::vector<UploadStatus> statuses;
    std::vector<CutOffRecording> cutOffs;  // what the cutOff hook was told, guarded by statusMutex
};

}  // namespace corvandel::testing
