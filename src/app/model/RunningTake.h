#pragma once
// The take being recorded, as those who end it see it: the person's stop (on a background thread
// of the model's), a discard, and the end of the program when the display goes away (on whatever
// thread notices, while the main thread may never turn again). One ending at a time, and the
// recording's finish job is submitted exactly once, right after the recorder has given out its
// last segment, without waiting for the main thread. Whichever path ends the take, the capture log
// tells it once: "take <id> ending after <s> s: <reason>".
//
// Threads: begin() on the model's thread; the rest from any thread. `mutex_` guards the take and
// is held while the recorder stops, so finish() and finishNow() may block for as long as a stop
// takes; `toldMutex_` guards only which take's ending was told, so announceEnding() never waits
// for a stop. Lock order: mutex_, then toldMutex_.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/upload/UploadJob.h"

namespace corvandel {

class ScreenRecorder;

class RunningTake {
public:
    using Submit = std::function<void(UploadJob job)>;

    explicit RunningTake(Submit submit);

    // A take that started recording; replaces the one before.
    void begin(std::string id, std::shared_ptr<ScreenRecorder> recorder);

    struct Outcome {
        std::optional<int> segments;  // the media segments written; nothing when the stop failed
        std::string failure;
    };
    // Ends take `id` if it is still running: stops the recorder and submits its finish job. For a
    // take already ended this way, the outcome of that ending.
    Outcome finish(const std::string& id);
    // Throws take `id` away: nobody finishes it any more (its discarder stops the recorder).
    void abandon(const std::string& id);
    // Ends whatever take is running, as finish() does, telling its ending with `reason` unless
    // that was told already.
    void finishNow(const std::string& reason);
    // Tells the ending of take `id` in the log, once per take; false when it was told already or
    // `id` is not the take that began last.
    bool announceEnding(const std::string& id, double elapsedSeconds, const std::string& reason);

private:
    void endLocked();

    const Submit submit_;
    std::mutex mutex_;
    std::string id_;                            // guarded by mutex_
    std::shared_ptr<ScreenRecorder> recorder_;  // guarded by mutex_; null once ended
    Outcome outcome_;                           // guarded by mutex_

    std::mutex toldMutex_;
    std::string beganId_;  // guarded by toldMutex_: the take that began last
    bool told_ = false;    // guarded by toldMutex_: its ending was told
};

}  // namespace corvandel
