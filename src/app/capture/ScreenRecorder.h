#pragma once
// One take: a display, window or area captured with the computer's sound and a microphone when
// asked, encoded into fragmented MPEG-4 segments. Video goes to the segment writer, sound through
// the mixer into it. A still screen is repeated every 0.5 s (the heartbeat), and more often for
// a moment after each segment's end, while the writer asks for frames to bring the segment out of
// the encoder (the catch-up). Pausing shifts every later timestamp back by the time paused, and the
// program's own windows can be kept out.
//
// Threads: construct, start(), stop(), exclude(), setOnError(), the accessors and destroy from the
// model's thread (or its task thread), one call at a time; start() and stop() block until done.
// setPaused() and snapshot() may be called from any thread. Every capture buffer, the heartbeat,
// the catch-up and the pause bookkeeping run on the capture queue ("corvandel.capture"); the
// fields they touch live in the recorder's capture state and are used only there, except the last
// frame, which a small lock shares with snapshot(). onError runs on a capture backend thread.

#include <QImage>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/CaptureTarget.h"
#include "core/Executor.h"
#include "core/FrameSize.h"
#include "core/media/AudioMixer.h"
#include "core/media/MediaTime.h"
#include "core/media/SegmentWriter.h"
#include "platform/capture/CaptureService.h"

namespace corvandel {

class SerialQueue;

class ScreenRecorder {
public:
    struct Options {
        CaptureTarget target;
        bool systemAudio = false;
        bool microphone = false;
        std::optional<std::string> microphoneId;  // the default source when absent
        FrameSize frameSize = FrameSize::native();
        Detail detail = Detail::balanced;
        int fps = 30;
        VideoCodec codec = VideoCodec::h264;
        double keyframeIntervalSeconds = 4.0;
        std::optional<std::int64_t> bitrate;  // bits per second; automatic when absent
        std::vector<CaptureWindow> excluded;  // kept out of a display or area capture
        // For a window take with sound: recorded by a second, sound-only stream. Linux has no
        // per-display sound, so that stream records the default output like any other.
        std::optional<Display> audioDisplay;
    };

    struct Geometry {
        double pointWidth = 0;
        double pointHeight = 0;
        double scale = 2;  // pixels per point
        bool operator==(const Geometry&) const = default;
    };

    using SegmentHandler = SegmentWriter::SegmentHandler;
    using ErrorHandler = std::function<void(const CaptureError& error)>;

    // What the recorder runs on. Tests give their own queue and clock to drive time by hand.
    struct Environment {
        std::shared_ptr<CaptureService> service;  // platformCaptureService() when null
        Executor* captureQueue = nullptr;         // a "corvandel.capture" queue of its own when null
        std::function<MediaTime()> clock;         // hostClockNow when empty
    };

    // Sets everything up without capturing. Throws SegmentWriterError when the writer refuses an
    // input, CaptureError when the capture service refuses the stream or an output.
    ScreenRecorder(Options options, SegmentHandler onSegment);
    ScreenRecorder(Options options, SegmentHandler onSegment, Environment environment);
    ~ScreenRecorder();

    ScreenRecorder(const ScreenRecorder&) = delete;
    ScreenRecorder& operator=(const ScreenRecorder&) = delete;

    // Point size and scale of a target. A window takes the scale of the first display its frame
    // intersects, else 2; a display or area the scale of its display (2 when it has none).
    static Geometry geometry(const CaptureTarget& target, const std::vector<Display>& displays);

    // Starts capture and the heartbeat. Throws CaptureError; nothing keeps running then, and a
    // later start() throws the same error again. Throws CaptureError too when the recorder was
    // already started or stopped (a recorder serves one take).
    void start();
    // Ends capture and finishes the writer: the number of media segments. Throws
    // SegmentWriterError::writerFailed. A second call returns the first call's outcome.
    int stop();

    // Takes effect on the capture queue; returns at once.
    void setPaused(bool paused);
    // Replaces the windows kept out of a display or area capture; the stream's filter changes
    // only when the set of windows does. A window capture ignores it.
    void exclude(const std::vector<CaptureWindow>& windows);
    // The last frame, 240 pixels wide; a null image before the first frame.
    QImage snapshot() const;

    // Told when a capture stream stops by itself (window destroyed, X connection or sound server
    // lost), after it is logged.
    void setOnError(ErrorHandler onError);

    int width() const { return width_; }
    int height() const { return height_; }
    SegmentWriter& writer();
    // Present when the take records sound.
    AudioMixer* mixer();

    struct CaptureState;

private:
    enum class Run { created, running, failedToStart, stopped };

    void haltStreams();
    void stopStreams();

    int width_ = 0;
    int height_ = 0;
    std::optional<Display> displayForFilter_;
    std::vector<std::uint32_t> excludedIds_;  // sorted
    std::unique_ptr<SerialQueue> ownQueue_;
    Executor* captureQueue_ = nullptr;
    std::shared_ptr<CaptureState> state_;
    std::unique_ptr<CaptureStream> stream_;
    std::unique_ptr<CaptureStream> audioStream_;
    Run run_ = Run::created;
    std::exception_ptr startFailure_;
    std::optional<int> segmentsWhenStopped_;
    std::exception_ptr stopFailure_;
};

}  // namespace corvandel
