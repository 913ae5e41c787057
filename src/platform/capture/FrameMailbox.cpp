/*
 * Each offered frame either takes one of depth_ slots and is posted, or overwrites waiting_; when
 * a task's handler returns, handled() frees its slot and passes it to the waiting frame. inFlight_
 * thus counts tasks queued or running, up to depth_.
 */
#include "platform/capture/FrameMailbox.h"

namespace corvandel {

std::shared_ptr<FrameMailbox> FrameMailbox::make(CaptureStream::ScreenHandler handler, Executor& queue, int depth)
{
    return std::shared_ptr<FrameMailbox>(new FrameMailbox(std::move(handler), queue, depth));
}

FrameMailbox::FrameMailbox(CaptureStream::ScreenHandler handler, Executor& queue, int depth)
    : handler_(std::move(handler))
    , queue_(queue)
    , depth_(depth < 1 ? 1 : depth)
{ }

void FrameMailbox::offer(const VideoSample& sample, FrameStatus status)
{
    std::unique_lock lock(mutex_);
    if (closed_)
        return;
    // With depth 1, offering A, B and C while A is in flight posts A, stores B, then replaces B
    // with C and counts one skipped frame.
    if (inFlight_ >= depth_) {
        if (waiting_)
            ++skipped_;
        waiting_ = std::make_pair(sample, status);
        return;
    }
    ++inFlight_;
    // Unlocked first because a task run inline by the queue would reach handled(), which locks
    // mutex_ again.
    lock.unlock();
    post(sample, status);
}

void FrameMailbox::close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting_.reset();
}

long FrameMailbox::skipped() const
{
    std::lock_guard lock(mutex_);
    return skipped_;
}

void FrameMailbox::post(const VideoSample& sample, FrameStatus status)
{
    queue_.async([self = shared_from_this(), sample, status] {
        self->handler_(sample, status);
        self->handled();
    });
}

void FrameMailbox::handled()
{
    std::unique_lock lock(mutex_);
    --inFlight_;
    if (closed_ || !waiting_)
        return;
    auto next = std::move(*waiting_);
    waiting_.reset();
    ++inFlight_;
    lock.unlock();
    post(next.first, next.second);
}

}  // namespace corvandel
