#pragma once
// The upload queue's published counters.

#include <cstdint>
#include <optional>
#include <string>

namespace corvandel {

struct UploadStatus {
    std::int64_t pendingJobs = 0;       // jobs in the queue, those being sent included
    std::int64_t memoryBytes = 0;       // payload bytes held in memory
    std::int64_t diskBytes = 0;         // payload bytes held in spool files
    std::int64_t uploadedSegments = 0;  // media segments sent since start
    std::int64_t uploadedBytes = 0;     // payload bytes sent since start, every job
    bool online = true;                 // false after a failure that will be retried
    std::optional<std::string> lastError;
    std::int64_t droppedSegments = 0;  // payloads dropped because memory and spool were full
    std::optional<std::string> planLimit;
    // Plan-limit refusals since start: a take compares it with its own start to learn that the plan
    // refused something while it runs, also when an older limit still stands.
    std::int64_t planLimitRefusals = 0;
    double bytesPerSecond = 0;  // throughput over the last 10 s

    bool operator==(const UploadStatus&) const = default;
};

// What of one recording the queue gave up: it will never reach the service.
struct UploadLoss {
    enum class Reason {
        none,
        bufferFull,    // no room in memory or in the spool when it arrived
        planLimit,     // refused by the person's plan
        refused,       // refused by the service for good
        spoolDamaged,  // its spooled copy went missing or changed
    };
    std::int64_t segments = 0;  // media segments given up
    // Its create or its initialization segment was given up: nothing of it can be played.
    bool wholeRecording = false;
    Reason reason = Reason::none;  // why the first job of it was given up
    std::string detail;            // that job's message (the service's text, or the queue's)
    // Its create was given up: the service has no such recording.
    bool notAtService = false;
    std::string serviceReason = {};  // the service's own words for that refusal, when it gave any

    bool any() const { return segments > 0 || wholeRecording; }
    bool operator==(const UploadLoss&) const = default;
};

// A recording whose take an earlier run of the program left open (a crash, a kill, a power loss),
// as the next start found it in the spool.
struct CutOffRecording {
    std::string recordingId;
    std::string title;              // "" when the spool does not tell
    std::int64_t segmentCount = 0;  // media segments its take made, the finish's count
    // Media segments that were neither sent, nor given up, nor saved in the spool when that run
    // ended: they are lost, and the recording is finished without them.
    std::int64_t lostSegments = 0;
    bool initLost = false;  // its initialization segment likewise: nothing of it can be played

    bool lostAny() const { return lostSegments > 0 || initLost; }
    bool operator==(const CutOffRecording&) const = default;
};

// Why, in the person's words: "the plan is full" and the like; "" for none.
inline const char* lossReasonText(UploadLoss::Reason reason)
{
    switch (reason) {
    case UploadLoss::Reason::none:
        return "";
    case UploadLoss::Reason::bufferFull:
        return "the upload buffer was full";
    case UploadLoss::Reason::planLimit:
        return "the plan is full";
    case UploadLoss::Reason::refused:
        return "refused by the service";
    case UploadLoss::Reason::spoolDamaged:
        return "their saved copies were lost";
    }
    return "";
}

}  // namespace corvandel
