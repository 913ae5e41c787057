#pragma once
// What the model's source files share and nothing else needs.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/AppModel.h"

namespace corvandel {

// Held strongly by the model only; tasks keep a weak reference and do nothing once it is gone.
struct AppModel::Alive {
    AppModel* model = nullptr;
};

// The one take start under way: made by begin(), ended by its success, failure or abandonment.
struct AppModel::TakeStart {
    std::string id;
    CaptureTarget target;
    std::string title;
    std::shared_ptr<ScreenRecorder> recorder;
    bool microphone = false;                           // the take records a microphone
    bool microphoneMissing = false;                    // it was asked for one while none is connected
    bool abandoned = false;                            // a cancel or discard arrived while it was under way
    std::vector<std::function<void()>> whenAbandoned;  // run once an abandoned start is cleaned up
};

// The queue as the recorders' segment callbacks reach it, on the writers' delivery threads. The
// model clears it when it goes, so that a recorder outliving it submits nothing.
struct AppModel::SegmentTarget {
    std::mutex mutex;
    UploadQueue* queue = nullptr;  // guarded by mutex

    void submit(UploadJob job, std::vector<std::uint8_t> data)
    {
        std::lock_guard lock(mutex);
        if (queue)
            queue->submit(std::move(job), std::move(data));
    }
    void submit(UploadJob job)
    {
        std::lock_guard lock(mutex);
        if (queue)
            queue->submit(std::move(job));
    }
};

// The logged reason of a take that a capture error ended: what happened, then the error's domain
// and code, e.g. "capture error: the X connection was lost (X11Capture 4)".
std::string captureStopReason(const CaptureError& error);

// The account label of an account that has neither e-mail nor name, and of one whose label was
// lost with an unreadable settings file.
inline constexpr const char* unknownAccountLabel = "—";

// Parses and has both a scheme and a host.
bool isUsableServerURL(const std::string& url);
// The host of a usable address in its percent-encoded form; "" without one.
std::string encodedHost(const std::string& url);

}  // namespace corvandel
