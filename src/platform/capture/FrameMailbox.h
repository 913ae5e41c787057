#pragma once
// Hands frames to the capture queue with at most `depth` of them waiting there. When the queue
// is behind, the newest frame waits here in place of older ones: an encoder that cannot keep up
// loses frames instead of growing the queue without bound, and the last picture of a burst is
// never lost (a still screen sends no later frame that could replace it).
//
// Threads: offer(), close() and skipped() may be called from any thread; the handler runs as
// tasks of `queue`, one at a time. mutex_ guards the fields marked so.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/Executor.h"
#include "platform/capture/CaptureStream.h"

namespace corvandel {

class FrameMailbox : public std::enable_shared_from_this<FrameMailbox> {
public:
    // Always held by a shared_ptr: posted tasks keep the mailbox alive.
    static std::shared_ptr<FrameMailbox> make(CaptureStream::ScreenHandler handler, Executor& queue, int depth);

    void offer(const VideoSample& sample, FrameStatus status);
    // No frame is posted after this returns; tasks already posted still run.
    void close();
    // Frames replaced by newer ones while the queue was behind.
    long skipped() const;

private:
    FrameMailbox(CaptureStream::ScreenHandler handler, Executor& queue, int depth);
    void post(const VideoSample& sample, FrameStatus status);
    void handled();

    const CaptureStream::ScreenHandler handler_;
    Executor& queue_;
    const int depth_;
    mutable std::mutex mutex_;
    bool closed_ = false;                                         // guarded by mutex_
    int inFlight_ = 0;                                            // guarded by mutex_
    std::optional<std::pair<VideoSample, FrameStatus>> waiting_;  // guarded by mutex_
    long skipped_ = 0;                                            // guarded by mutex_
};

}  // namespace corvandel
