#include "app/model/RunningTake.h"

#include "app/capture/ScreenRecorder.h"

namespace corvandel {

RunningTake::RunningTake(Submit submit)
    : submit_(std::move(submit))
{ }

void RunningTake::begin(std::string id, std::shared_ptr<ScreenRecorder> recorder)
{
    std::lock_guard lock(mutex_);
    id_ = std::move(id);
    recorder_ = std::move(recorder);
    outcome_ = {};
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

void RunningTake::finishNow()
{
    std::lock_guard lock(mutex_);
    endLocked();
}

void RunningTake::endLocked()
{
    if (!recorder_)
        return;
    const std::shared_ptr<ScreenRecorder> recorder = std::move(recorder_);
    try {
        const int count = recorder->stop();
        outcome_ = {count, {}};
        // The recorder has delivered every segment by now: the finish follows the last one.
        submit_(UploadJob::Finish{id_, count});
    } catch (const std::exception& error) {
        outcome_ = {std::nullopt, error.what()};
    }
}

}  // namespace corvandel
