/*
 * Puts timed pictures and sound on one clock that starts at the first frame, feeds them to an
 * encoder pipeline, and hands finished pieces to the segment handler. Appends run one at a time on
 * `queue_`, where times become ticks and late or unusable samples are turned away. Output comes
 * back through `deliver`, which measures and numbers media segments under a separate mutex.
 * `finish` first closes the queue to new samples, then drains the pipeline.
 */
#include "core/media/SegmentWriter.h"

#include <cmath>

#include "core/Log.h"
#include "core/media/EncoderPipeline.h"

namespace corvandel {
namespace {

// Without `realtime`, an input that is not ready is waited for about this long.
constexpr std::chrono::milliseconds readinessWait{2000};
// Compared with `>`: with the last taken frame at 5 s, sound at 15 s still passes and sound at
// 15.5 s is refused.
constexpr double maxSoundLeadSeconds = 10.0;

}  // namespace

int VideoSettings::maxKeyFrameIntervalFrames() const
{
    // 30 fps × 4.0 s gives 120; 30 × 0.01 gives 0.3 and so returns 1, as do infinity and NaN.
    const double frames = double(fps) * keyframeInterval;
    if (!std::isfinite(frames) || frames < 1)
        return 1;
    // Capped before the cast, because converting a double beyond the range of int is undefined
    // behaviour.
    return frames > 1e9 ? 1'000'000'000 : int(frames);
}

SegmentWriterError::SegmentWriterError(Kind kind, std::string payload, const std::string& message)
    : std::runtime_error(message)
    , kind_(kind)
    , payload_(std::move(payload))
{ }

SegmentWriterError SegmentWriterError::cannotAddInput(const std::string& input)
{
    return SegmentWriterError(Kind::cannotAddInput, input, "The writer refused the " + input + " input");
}

SegmentWriterError SegmentWriterError::writerFailed(const std::string& text)
{
    const std::string payload = text.empty() ? "unknown" : text;
    return SegmentWriterError(Kind::writerFailed, payload, "Encoding failed: " + payload);
}

std::optional<double> SegmentWriter::mediaSegmentDuration(
    const std::vector<double>& trackDurationsSeconds, double fallbackSeconds)
{
    // {1.98, 2.0} gives 2.0, and {NaN} gives the fallback. {0.0} gives nothing: zero is finite, so
    // the fallback is not consulted.
    std::optional<double> largest;
    for (double seconds : trackDurationsSeconds) {
        if (std::isfinite(seconds) && (!largest || seconds > *largest))
            largest = seconds;
    }
    const double duration = largest.value_or(fallbackSeconds);
    if (std::isnan(duration) || duration < 0.001)
        return std::nullopt;
    return duration;
}

SegmentWriter::SegmentWriter(const VideoSettings& video, const std::optional<AudioSettings>& audio,
    double segmentSeconds, bool realtime, SegmentHandler onSegment)
    : segmentSeconds_(segmentSeconds)
    , realtime_(realtime)
    , onSegment_(std::move(onSegment))
    , hasAudio_(audio.has_value())
    , videoTicksPerSecond_(EncoderPipeline::videoTicksPerSecond)
{
    // The callback captures `this`; made in the constructor body, the pipeline finds every member
    // that `deliver` uses already initialized.
    pipeline_ = std::make_unique<EncoderPipeline>(video, audio, segmentSeconds, [this](FragmentedMp4::Output output) {
        if (output.initialization)
            deliver(Segment::Initialization{}, std::move(output.bytes), {});
        else
            deliver(Segment::Media{}, std::move(output.bytes), output.trackSeconds);
    });
}

SegmentWriter::~SegmentWriter()
{
    // Stop the delivery thread while everything it touches is still alive.
    queue_.sync([this] { finished_ = true; });
    // Stays after the sync, which waits for appends ahead of it on the queue; those still use
    // `pipeline_`.
    pipeline_.reset();
}

void SegmentWriter::deliver(Segment::Kind kind, std::vector<std::uint8_t> data, const std::vector<double>& trackSeconds)
{
    if (std::holds_alternative<Segment::Initialization>(kind)) {
        if (onSegment_)
            onSegment_(Segment{kind, std::move(data)});
        return;
    }
    // A segment without a usable length leaves here before taking a number, so the emitted numbers
    // have no holes.
    const std::optional<double> duration = mediaSegmentDuration(trackSeconds, segmentSeconds_);
    if (!duration)
        return;
    int seq;
    {
        // The lock covers only the counter, so the handler can call `segmentCount()` without
        // deadlock, and that count already includes the segment it is given.
        std::lock_guard lock(seqMutex_);
        seq = nextSeq_++;
    }
    if (onSegment_)
        onSegment_(Segment{Segment::Media{seq, *duration}, std::move(data)});
}

void SegmentWriter::appendVideo(const VideoSample& sample)
{
    queue_.sync([&] {
        if (finished_ || !sample.pixels || !sample.time.isValid())
            return;
        const MediaTime t = sample.time;
        if (!started_) {
            pipeline_->start();
            startTime_ = t;
            started_ = true;
        }
        // The log gets one line per writer, but every frame that arrives after the failure counts
        // as dropped.
        if (pipeline_->failed()) {
            if (!reportedFailure_) {
                reportedFailure_ = true;
                Log::capture().fault("encoder failed: %s", pipeline_->failure().value_or("unknown").c_str());
            }
            droppedFrames_.fetch_add(1);
            return;
        }
        // Compared in the stream's ticks: two distinct times within one tick would be refused by
        // the muxer later.
        const std::int64_t tick = (t - startTime_).convertScale(videoTicksPerSecond_).value;
        // The validity test lets the first frame through: its tick is 0, equal to the initial
        // `lastVideoTick_`.
        if (lastVideoTime_.isValid() && tick <= lastVideoTick_)
            return;
        if (!EncoderPipeline::isWellFormed(*sample.pixels)) {
            droppedFrames_.fetch_add(1);
            return;
        }
        const std::int64_t durationTicks =
            sample.duration.isValid() ? sample.duration.convertScale(videoTicksPerSecond_).value : 0;
        // The wait is spent on `queue_`, so other queued calls are held up for as long as it
        // lasts.
        const auto wait = realtime_ ? std::chrono::milliseconds(0) : readinessWait;
        if (!pipeline_->offerVideo(sample.pixels, tick, durationTicks, wait)) {
            droppedFrames_.fetch_add(1);
            return;
        }
        // Set only once the pipeline took the frame; a refused one does not block another at the
        // same time.
        lastVideoTime_ = t;
        lastVideoTick_ = tick;
    });
}

void SegmentWriter::appendAudio(const AudioSample& sample)
{
    queue_.sync([&] {
        // Before the first frame there is no `startTime_` to measure sound from.
        if (!hasAudio_ || !started_ || finished_ || !sample.data || !sample.time.isValid())
            return;
        if (sample.time < startTime_)
            return;  // sound from before the first frame
        // Sound stamped far ahead of the picture has a broken time; taking it would make the
        // sound track jump or fill hours of silence.
        if (lastVideoTime_.isValid() && (sample.time - lastVideoTime_).seconds() > maxSoundLeadSeconds)
            return;
        // Same zero point as the picture, but in the sound track's own tick rate.
        const std::int64_t tick = (sample.time - startTime_).convertScale(pipeline_->audioTicksPerSecond()).value;
        const auto wait = realtime_ ? std::chrono::milliseconds(0) : readinessWait;
        pipeline_->offerAudio(sample, tick, wait);
    });
}

int SegmentWriter::finish()
{
    bool started = false;
    queue_.sync([&] {
        finished_ = true;
        started = started_;
    });
    if (!started)
        return 0;
    // Runs outside `queue_`, so calls such as `elapsedSeconds()` are not blocked while the
    // encoders drain. The failure is read afterwards to include errors from the draining itself.
    pipeline_->finish();
    if (const auto failure = pipeline_->failure())
        throw SegmentWriterError::writerFailed(*failure);
    return segmentCount();
}

bool SegmentWriter::wantsFrameAt(const MediaTime& time)
{
    bool wanted = false;
    queue_.sync([&] {
        if (!started_ || finished_ || !time.isValid())
            return;
        const std::int64_t tick = (time - startTime_).convertScale(videoTicksPerSecond_).value;
        // A time at or before the last taken frame is never wanted, since `appendVideo` would
        // ignore it.
        wanted = tick > lastVideoTick_ && pipeline_->wantsFrameAt(tick);
    });
    return wanted;
}

int SegmentWriter::segmentCount() const
{
    std::lock_guard lock(seqMutex_);
    return nextSeq_;
}

double SegmentWriter::elapsedSeconds()
{
    double seconds = 0;
    queue_.sync([&] {
        // `started_` alone is not enough: it is set before the first frame has been accepted.
        if (started_ && lastVideoTime_.isValid())
            seconds = (lastVideoTime_ - startTime_).seconds();
    });
    return seconds;
}

std::optional<std::string> SegmentWriter::error() const
{
    return pipeline_->failure();
}

}  // namespace corvandel
