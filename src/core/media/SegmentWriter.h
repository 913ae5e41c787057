#pragma once
// Turns timed video frames and mixed sound into one fragmented-MP4 initialization segment and
// numbered media segments of about `segmentSeconds`, each handed out as soon as it is finished.
//
// Encoding (FFmpeg):
//   - H.264: libx264, High profile, no B-frames, preset "superfast" with hexagon motion search,
//     a 10-frame look-ahead and macroblock-tree rate control; frame threads by picture size.
//   - HEVC:  libx265, Main profile, no B-frames, preset "ultrafast", two frame threads, tagged hvc1.
//   H.264 keeps 1080p60 in real time on two cores; HEVC takes several times its CPU and is just
//   real time at 1080p30 on two cores, so it is the one to watch on small machines. bench/quality
//   prints quality and cost per codec, bench/writer the writer's speed.
//   - Sound: FFmpeg's own AAC-LC encoder.
//   - Key frames are forced by time, never more than `keyframeInterval` seconds of media time
//     apart, and at every `segmentSeconds` from a segment's start, where the segment is cut; the
//     encoders' own key frames (frame count, scene cuts) are off. A still screen's sparse frames
//     get the previous picture repeated at the key time, so segments last `segmentSeconds`
//     whatever the frame spacing.
//   - Colour is tagged BT.601, limited range (what capture's conversion produces).
//
// Sound: the track starts with the first frame (sound that begins later is preceded by silence),
// gaps in the sound's timestamps become silence, overlaps lose the overlap, and sound stamped
// more than 10 s ahead of the last frame is refused (a broken clock must not become hours of
// silence). Each fragment's sound ends where its picture does, within half an AAC packet, however
// long the encoder holds the picture back. Video frames are held without a copy until encoded:
// pixel data must stay unchanged.
//
// Memory: the first writer fixes glibc's mmap threshold for the whole process at 1 MiB, so that
// what a take allocates in large blocks goes back to the system when the take ends (the reason is
// in EncoderPipeline.cpp); finish() frees the encoders.
//
// Frames are taken by a small bounded queue in front of one encoder/muxer thread. A full queue
// means the input is not ready: with `realtime` the frame is dropped at once and counted in
// droppedFrames(); without it the append waits up to about 2 s for room.
//
// Threads: appendVideo, appendAudio, elapsedSeconds, wantsFrameAt and the start of finish() run on
// the serial queue "corvandel.segment-writer" (callers block until their call is done) and may be
// called from any thread. segmentCount(), droppedFrames(), realtime() and error() may be read from any thread.
// `onSegment` runs on the encoder/muxer thread (the delivery thread; never the caller's thread nor
// the writer queue) and must be safe to call from any thread; it must not call back into the
// writer's finish(). finish() returns only after the last segment was delivered. An exception
// thrown by `onSegment` means a segment was lost: the writer fails as on an encoder failure, with
// the exception's text.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/FrameSize.h"
#include "core/SerialQueue.h"
#include "core/media/MediaTime.h"
#include "core/media/Samples.h"

namespace corvandel {

struct VideoSettings {
    VideoCodec codec = VideoCodec::h264;
    int width = 0;   // pixels
    int height = 0;  // pixels
    int fps = 30;
    std::int64_t bitrate = 0;       // bits per second
    double keyframeInterval = 4.0;  // seconds; the longest distance between key frames

    VideoSettings() = default;
    VideoSettings(int width, int height, int fps, std::int64_t bitrate, double keyframeInterval, VideoCodec codec)
        : codec(codec)
        , width(width)
        , height(height)
        , fps(fps)
        , bitrate(bitrate)
        , keyframeInterval(keyframeInterval)
    { }

    // fps × keyframeInterval truncated, at least 1.
    int maxKeyFrameIntervalFrames() const;
};

struct AudioSettings {
    double sampleRate = 48'000;  // Hz
    int channels = 2;
    std::int64_t bitrate = 128'000;  // bits per second

    AudioSettings() = default;
    AudioSettings(double sampleRate, int channels, std::int64_t bitrate)
        : sampleRate(sampleRate)
        , channels(channels)
        , bitrate(bitrate)
    { }
};

// One encoder output: the initialization segment, or a media segment with its number and length.
struct Segment {
    struct Initialization {
        bool operator==(const Initialization&) const = default;
    };
    struct Media {
        int seq = 0;  // 0, 1, 2, … in the order of emission
        double durationSeconds = 0;
        bool operator==(const Media&) const = default;
    };
    using Kind = std::variant<Initialization, Media>;

    Kind kind;
    std::vector<std::uint8_t> data;

    bool isInitialization() const { return std::holds_alternative<Initialization>(kind); }
    // The media payload, or null for the initialization segment.
    const Media* media() const { return std::get_if<Media>(&kind); }
};

// what() is the message shown to the person.
class SegmentWriterError : public std::runtime_error {
public:
    enum class Kind { cannotAddInput, writerFailed };

    // "The writer refused the " + input + " input"; input is "video" or "audio".
    static SegmentWriterError cannotAddInput(const std::string& input);
    // "Encoding failed: " + text; text is "unknown" when the encoder gave none.
    static SegmentWriterError writerFailed(const std::string& text);

    Kind kind() const { return kind_; }
    const std::string& payload() const { return payload_; }

private:
    SegmentWriterError(Kind kind, std::string payload, const std::string& message);
    Kind kind_;
    std::string payload_;
};

class EncoderPipeline;

class SegmentWriter {
public:
    using SegmentHandler = std::function<void(Segment)>;

    // Throws SegmentWriterError::cannotAddInput when an encoder cannot be set up with the settings.
    SegmentWriter(const VideoSettings& video, const std::optional<AudioSettings>& audio, double segmentSeconds,
        bool realtime, SegmentHandler onSegment);
    // Without finish(), pending output is discarded and nothing more is delivered.
    ~SegmentWriter();

    SegmentWriter(const SegmentWriter&) = delete;
    SegmentWriter& operator=(const SegmentWriter&) = delete;

    // A frame in any pixel format or size is accepted; I420 of the configured size is taken as is,
    // anything else is converted. The first frame starts the recording at its time; frames at or
    // before the last taken one are ignored and not counted.
    void appendVideo(const VideoSample& sample);
    // Sound from before the first video frame is ignored; sound is never counted as dropped.
    void appendAudio(const AudioSample& sample);

    // Ends the recording and returns the number of media segments emitted (0 when no frame ever
    // came). Throws SegmentWriterError::writerFailed after an encoder failure. Call once.
    int finish();

    // True when a frame at `time` would bring a segment out sooner. The encoders hold a dozen
    // frames before they give one out, so on a still screen, where frames come twice a second, a
    // finished segment would wait seconds for them; the owner repeats the last picture meanwhile.
    bool wantsFrameAt(const MediaTime& time);

    int segmentCount() const;
    // Media seconds between the first and the last taken video frame; 0 before the first.
    double elapsedSeconds();
    std::int64_t droppedFrames() const { return droppedFrames_.load(); }
    bool realtime() const { return realtime_; }
    // The encoder's failure text, if it failed.
    std::optional<std::string> error() const;
    // The video encoder's parameter sets as its global header holds them (SPS and PPS; for HEVC also
    // the VPS), empty when it has none. Fixed once the writer is made; any thread.
    std::vector<std::uint8_t> videoParameterSets() const;

    // The segment length rule: the largest finite track duration; `fallbackSeconds` when no track
    // has one; nothing (the segment is not emitted) when that is below 0.001 s or not a number.
    static std::optional<double> mediaSegmentDuration(
        const std::vector<double>& trackDurationsSeconds, double fallbackSeconds);

private:
    void deliver(Segment::Kind kind, std::vector<std::uint8_t> data, const std::vector<double>& trackSeconds);
    bool waitUntilReady(bool video);

    const double segmentSeconds_;
    const bool realtime_;
    const SegmentHandler onSegment_;
    const bool hasAudio_;
    const int videoTicksPerSecond_;
    std::unique_ptr<EncoderPipeline> pipeline_;

    // Touched only on queue_.
    bool started_ = false;
    bool finished_ = false;
    bool reportedFailure_ = false;
    MediaTime startTime_ = MediaTime::invalid();
    MediaTime lastVideoTime_ = MediaTime::invalid();
    std::int64_t lastVideoTick_ = 0;

    mutable std::mutex seqMutex_;
    int nextSeq_ = 0;  // guarded by seqMutex_

    std::atomic<std::int64_t> droppedFrames_{0};

    // Last member: its thread must stop before the fields above go away.
    SerialQueue queue_{"corvandel.segment-writer"};
};

}  // namespace corvandel
