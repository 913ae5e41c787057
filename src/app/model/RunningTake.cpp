/*
 * Holds the one take that can still be ended and lets competing threads end it. finish() and
 * finishNow() both go through endLocked(), which empties recorder_, so whoever comes second finds
 * it null and stops nothing. The result stays in outcome_ for a later finish() of the same id.
 */
#include "app/model/RunningTake.h"

#include "app/capture/ScreenRecorder.h"
#include "core/Log.h"

namespace corvandel {

RunningTake::RunningTake(Submit submit)
    : submit_(std::move(submit))
{ }

void RunningTake::begin(std::string id, std::shared_ptr<ScreenRecorder> recorder)
{
    std::lock_guard lock(mutex_);
    {
        // finishNow() announces while it holds mutex_, so it sees both halves of begin() or
        // neither.
        std::lock_guard told(toldMutex_);
        beganId_ = id;
        told_ = false;
    }
    id_ = std::move(id);
    recorder_ = std::move(recorder);
    outcome_ = {};
}

bool RunningTake::announceEnding(const std::string& id, double elapsedSeconds, const std::string& reason)
{
    std::lock_guard lock(toldMutex_);
    if (told_ || id != beganId_)
        return false;
    told_ = true;
    Log::capture().notice("take %s ending after %.*f s: %s", id.c_str(), 1, elapsedSeconds, reason.c_str());
    return true;
}

RunningTake::Outcome RunningTake::finish(const std::string& id)
{
    std::lock_guard lock(mutex_);
    if (id != id_)
        return {std::nullopt, "the take is no longer running"};
    endLocked();
    return outcome_;
}

void RunningTake::abandon(const std::string& id)
{
    std::lock_guard lock(mutex_);
    if (id != id_ || !recorder_)
        return;
    outcome_ = {std::nullopt, "the take was discarded"};
    recorder_.reset();
}

void RunningTake::finishNow(const std::string& reason)
{
    std::lock_guard lock(mutex_);
    if (!recorder_)
        return;
    announceEnding(id_, recorder_->writer().elapsedSeconds(), reason);
    endLocked();
}

void RunningTake::endLocked()
{
    if (!recorder_)
        return;
    // Moved out first, so recorder_ is null even when stop() throws and a failed ending is not
    // tried again.
    const std::shared_ptr<ScreenRecorder> recorder = std::move(recorder_);
    try {
        const int count = recorder->stop();
        outcome_ = {count, {}};
        // The recorder has delivered every segment by now: the finish follows the last one.
        submit_(UploadJob::Finish{id_, count});
    } catch (const std::exception& error) {
        // Also reached when submit_ throws: the failure then replaces the count.
        outcome_ = {std::nullopt, error.what()};
    }
}

}  // namespace corvandel
