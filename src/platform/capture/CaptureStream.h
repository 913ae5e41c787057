#pragma once
// A running capture of one window or display with its sound: what the screen recorder asks of the
// platform's screen-capture service. Made by a CaptureService from a ContentFilter and a
// StreamConfiguration; each output type delivers its samples as tasks on the executor given for it
// (the recorder's capture queue), in capture order.
//
// Threads: construct, add outputs, startCapture(), stopCapture(), updateContentFilter() and destroy
// from one owning thread at a time (never from an output task or the stop handler). Output
// handlers run on their executor. The stop handler runs on a backend thread, at most once per
// stream; it must not stop or destroy the stream (post the news elsewhere instead).
// Once stopCapture() has returned no new output task is posted and the stop handler is not called;
// tasks already posted still run, so handlers must hold their receiver weakly.

#include <functional>

#include "core/Executor.h"
#include "core/media/Samples.h"
#include "platform/CaptureTypes.h"

namespace corvandel {

class CaptureStream {
public:
    using ScreenHandler = std::function<void(const VideoSample& sample, FrameStatus status)>;
    using AudioHandler = std::function<void(const AudioSample& sample)>;
    // The stream stopped by itself (window destroyed, X connection lost, sound server gone).
    using StopHandler = std::function<void(const CaptureError& error)>;

    virtual ~CaptureStream() = default;

    // Before startCapture(). `queue` must outlive the stream and every task posted to it.
    // Throws CaptureError when the configuration does not capture that type (sound output without
    // capturesAudio, microphone output without capturesMicrophone) or it was added twice.
    virtual void addScreenOutput(ScreenHandler handler, Executor& queue) = 0;
    virtual void addAudioOutput(StreamOutputType type, AudioHandler handler, Executor& queue) = 0;

    // Returns once every added output captures. Throws CaptureError; nothing keeps running then.
    virtual void startCapture() = 0;
    // Idempotent; also safe before startCapture().
    virtual void stopCapture() = 0;
    // Replaces what is recorded (the windows left out of a display) while it runs.
    virtual void updateContentFilter(ContentFilter filter) = 0;
};

}  // namespace corvandel
