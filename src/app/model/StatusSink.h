#pragma once
// Hands the upload queue's status to whoever listens, without the queue holding the listener: the
// queue keeps the sink, the sink keeps a replaceable target.
//
// Threads: deliver() runs on the queue's executor; setTarget() on any thread. `mutex_` guards
// `target_` only; the target is called after the lock is released.

#include <functional>
#include <mutex>

#include "core/upload/UploadStatus.h"

namespace corvandel {

class StatusSink {
public:
    using Target = std::function<void(const UploadStatus&)>;

    void setTarget(Target target)
    {
        std::lock_guard lock(mutex_);
        target_ = std::move(target);
    }

    void deliver(const UploadStatus& status)
    {
        Target target;
        {
            std::lock_guard lock(mutex_);
            target = target_;
        }
        if (target)
            target(status);
    }

private:
    std::mutex mutex_;
    Target target_;  // guarded by mutex_
};

}  // namespace corvandel
