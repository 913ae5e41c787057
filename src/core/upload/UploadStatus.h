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

}  // namespace corvandel
