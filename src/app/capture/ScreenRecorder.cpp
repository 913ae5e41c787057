#include "app/capture/ScreenRecorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <malloc.h>
#include <mutex>
#include <set>

#include "core/Bitrate.h"
#include "core/Log.h"
#include "core/SerialQueue.h"
#include "core/media/SampleBuffers.h"
#include "platform/capture/PixelConversion.h"

namespace corvandel {
namespace {

constexpr auto heartbeatInterval = std::chrono::milliseconds(500);
// A frame older than this is repeated by the heartbeat: a little under its interval, so that timer
// jitter never skips a beat.
constexpr double repeatAfterSeconds = 0.45;
// While the writer waits for frames to give out a segment, the last picture is repeated this many
// frame intervals apart: far enough apart that a moving picture is never interleaved with
// repeats, close enough to bring a segment out well within a second.
constexpr double catchUpFrameIntervals = 1.5;
constexpr double segmentSeconds = 4.0;
constexpr int snapshotWidth = 240;

double usableScale(double scale)
{
    return std::isfinite(scale) && scale > 0 ? scale : 2.0;
}

bool intersects(const PixelRect& a, const PixelRect& b)
{
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height && a.width > 0 &&
        a.height > 0 && b.width > 0 && b.height > 0;
}

// The area's rectangle in display-local pixels, kept inside the display.
PixelRect areaPixels(const Display& display, const PointRect& area, double scale)
{
    const int displayWidth = display.frame.width;
    const int displayHeight = display.frame.height;
    const auto pixel = [scale](double points) { return int(std::lround(points * scale)); };
    const int x = std::clamp(pixel(area.x), 0, displayWidth);
    const int y = std::clamp(pixel(area.y), 0, displayHeight);
    return {
        x, y, std::clamp(pixel(area.width), 0, displayWidth - x), std::clamp(pixel(area.height), 0, displayHeight - y)};
}

std::vector<std::uint32_t> sortedIds(const std::vector<CaptureWindow>& windows)
{
    std::set<std::uint32_t> ids;
    for (const auto& window : windows)
        ids.insert(window.id);
    return {ids.begin(), ids.end()};
}

}  // namespace

// Everything the capture queue touches. Handlers and timers hold it weakly, so work already
// queued when the recorder goes away does nothing.
struct ScreenRecorder::CaptureState {
    std::function<MediaTime()> clock;
    double catchUpIntervalSeconds = 0;
    std::unique_ptr<SegmentWriter> writer;
    std::unique_ptr<AudioMixer> mixer;  // made after the writer, which its output feeds

    // Capture queue only.
    MediaTime lastFrameTime = MediaTime::invalid();    // host clock, not shifted
    MediaTime lastCatchUpTime = MediaTime::invalid();  // host clock, not shifted
    bool paused = false;
    MediaTime pauseStarted = MediaTime::invalid();
    MediaTime pausedTotal = MediaTime::make(0, MediaTime::nanoseconds);

    mutable std::mutex frameMutex;
    std::shared_ptr<const PixelBuffer> lastPixelBuffer;  // guarded by frameMutex

    std::mutex timerMutex;
    bool timersRunning = false;            // guarded by timerMutex
    Executor::TimerId heartbeatTimer = 0;  // guarded by timerMutex
    Executor::TimerId catchUpTimer = 0;    // guarded by timerMutex

    std::mutex errorMutex;
    ErrorHandler onError;  // guarded by errorMutex

    void screenSample(const VideoSample& sample, FrameStatus status)
    {
        if (paused || status != FrameStatus::complete || !sample.pixels || !sample.time.isValid())
            return;
        {
            std::lock_guard lock(frameMutex);
            lastPixelBuffer = sample.pixels;
        }
        lastFrameTime = sample.time;
        writer->appendVideo(SampleBuffers::shifted(sample, pausedTotal));
    }

    void soundSample(const AudioSample& sample, AudioMixer::Source source)
    {
        if (paused || !mixer || !sample.time.isValid())
            return;
        mixer->append(SampleBuffers::shifted(sample, pausedTotal), source);
    }

    void beat()
    {
        if (paused || !lastFrameTime.isValid())
            return;
        const MediaTime now = clock();
        if ((now - lastFrameTime).seconds() <= repeatAfterSeconds)
            return;
        lastFrameTime = now;
        repeatLastFrame(now);
    }

    // The encoders give a frame out only a dozen frames later: on a still screen a finished
    // segment would wait seconds for the next ones, and with it every sound after its end.
    // Repeating the picture costs the encoder next to nothing (it codes skips).
    void catchUp()
    {
        if (paused || !lastFrameTime.isValid())
            return;
        const MediaTime now = clock();
        // These repeats leave the heartbeat's count alone: it keeps its own pace.
        const MediaTime last =
            lastCatchUpTime.isValid() && lastFrameTime < lastCatchUpTime ? lastCatchUpTime : lastFrameTime;
        if ((now - last).seconds() < catchUpIntervalSeconds * 0.9 || !writer->wantsFrameAt(now - pausedTotal))
            return;
        lastCatchUpTime = now;
        repeatLastFrame(now);
    }

    void repeatLastFrame(const MediaTime& now)
    {
        std::shared_ptr<const PixelBuffer> pixels;
        {
            std::lock_guard lock(frameMutex);
            pixels = lastPixelBuffer;
        }
        if (auto sample = pixels ? SampleBuffers::video(pixels, now - pausedTotal, MediaTime::invalid()) : std::nullopt)
            writer->appendVideo(*sample);
    }

    void setPaused(bool pause)
    {
        if (pause == paused)
            return;
        if (pause) {
            pauseStarted = clock();
        } else if (pauseStarted.isValid()) {
            pausedTotal = pausedTotal + (clock() - pauseStarted);
            pauseStarted = MediaTime::invalid();
        }
        paused = pause;
    }

    void streamStopped(const char* name, const CaptureError& error)
    {
        Log::capture().error("%s stopped: %s %ld — %s", name, error.domain().c_str(), error.code(), error.what());
        std::lock_guard lock(errorMutex);
        if (onError)
            onError(error);
    }
};

namespace {

using TimerSlot = Executor::TimerId ScreenRecorder::CaptureState::*;
using TimerAction = void (ScreenRecorder::CaptureState::*)();

// Arms the timer in `slot` to run `action` at `due` on the queue's clock and then every
// `interval`. Runs keep to their grid from the start; runs missed while the queue was busy are
// skipped, not made up back to back.
void scheduleTimer(const std::shared_ptr<ScreenRecorder::CaptureState>& state, Executor& queue, TimerSlot slot,
    TimerAction action, Executor::Clock::duration interval, Executor::Clock::time_point due)
{
    std::weak_ptr<ScreenRecorder::CaptureState> weak = state;
    const Executor::TimerId timer = queue.asyncAfter(due - queue.now(), [weak, &queue, slot, action, interval, due] {
        auto state = weak.lock();
        if (!state)
            return;
        {
            std::lock_guard lock(state->timerMutex);
            if (!state->timersRunning)
                return;
        }
        auto next = due + interval;
        while (next <= queue.now())
            next += interval;
        scheduleTimer(state, queue, slot, action, interval, next);
        ((*state).*action)();
    });
    std::lock_guard lock(state->timerMutex);
    if (state->timersRunning)
        (*state).*slot = timer;
    else
        queue.cancel(timer);
}

}  // namespace

ScreenRecorder::Geometry ScreenRecorder::geometry(const CaptureTarget& target, const std::vector<Display>& displays)
{
    switch (target.kind) {
    case CaptureTarget::Kind::display: {
        const double scale = usableScale(target.display.scale);
        return {target.display.frame.width / scale, target.display.frame.height / scale, scale};
    }
    case CaptureTarget::Kind::area:
        return {target.area.width, target.area.height, usableScale(target.display.scale)};
    case CaptureTarget::Kind::window: {
        double scale = 2.0;
        for (const auto& display : displays) {
            if (intersects(display.frame, target.window.frame)) {
                scale = usableScale(display.scale);
                break;
            }
        }
        return {target.window.frame.width / scale, target.window.frame.height / scale, scale};
    }
    }
    return {};
}

ScreenRecorder::ScreenRecorder(Options options, SegmentHandler onSegment)
    : ScreenRecorder(std::move(options), std::move(onSegment), Environment{})
{ }

ScreenRecorder::ScreenRecorder(Options options, SegmentHandler onSegment, Environment environment)
{
    auto service = environment.service ? environment.service : platformCaptureService();
    // A rate below 1 would make the frame interval 1/0; the interface only offers 60, 30 and 24.
    options.fps = std::max(1, options.fps);
    const bool window = options.target.kind == CaptureTarget::Kind::window;
    const bool sound = options.systemAudio || options.microphone;

    std::vector<Display> displays;
    if (window) {
        try {
            displays = service->shareableContent(true).displays;
        } catch (const CaptureError& error) {
            Log::capture().error("cannot list displays: %s", error.what());
        }
    }
    const Geometry shape = geometry(options.target, displays);
    const PixelSize pixels = options.frameSize.pixels(shape.pointWidth, shape.pointHeight, shape.scale);
    width_ = pixels.width;
    height_ = pixels.height;
    const std::int64_t bitrate = options.bitrate
        ? *options.bitrate
        : Bitrate::automatic(std::int64_t(width_) * height_, options.fps, options.detail, options.codec);

    state_ = std::make_shared<CaptureState>();
    state_->clock = environment.clock ? environment.clock : hostClockNow;
    state_->catchUpIntervalSeconds = catchUpFrameIntervals / double(options.fps);
    std::optional<AudioSettings> audio;
    if (sound)
        audio = AudioSettings{48'000, 2, 128'000};
    state_->writer = std::make_unique<SegmentWriter>(
        VideoSettings(width_, height_, options.fps, bitrate, options.keyframeIntervalSeconds, options.codec), audio,
        segmentSeconds, true, std::move(onSegment));
    if (sound) {
        std::set<AudioMixer::Source> sources;
        if (options.systemAudio)
            sources.insert(AudioMixer::Source::system);
        if (options.microphone)
            sources.insert(AudioMixer::Source::microphone);
        SegmentWriter* writer = state_->writer.get();
        state_->mixer =
            std::make_unique<AudioMixer>(sources, [writer](const AudioSample& chunk) { writer->appendAudio(chunk); });
    }

    if (environment.captureQueue) {
        captureQueue_ = environment.captureQueue;
    } else {
        ownQueue_ = std::make_unique<SerialQueue>("corvandel.capture");
        captureQueue_ = ownQueue_.get();
    }

    StreamConfiguration configuration;
    configuration.width = width_;
    configuration.height = height_;
    configuration.minimumFrameInterval = MediaTime::make(1, options.fps);
    configuration.queueDepth = options.fps <= 30 ? 6 : 8;
    configuration.showsCursor = true;
    configuration.scalesToFit = true;
    if (options.target.kind == CaptureTarget::Kind::area)
        configuration.sourceRect = areaPixels(options.target.display, options.target.area, shape.scale);
    // Linux has no per-window or per-display sound: a window take's sound display only decides
    // whether the sound comes from a stream of its own.
    const bool separateSound = window && options.systemAudio && options.audioDisplay.has_value();
    if (options.systemAudio && !separateSound) {
        configuration.capturesAudio = true;
        configuration.excludesCurrentProcessAudio = true;
        configuration.sampleRate = 48'000;
        configuration.channelCount = 2;
    }
    if (options.microphone) {
        configuration.capturesMicrophone = true;
        configuration.microphoneDeviceId = options.microphoneId;
    }

    ContentFilter filter;
    if (window) {
        filter = ContentFilter::ofWindow(options.target.window);
    } else {
        excludedIds_ = sortedIds(options.excluded);
        displayForFilter_ = options.target.display;
        filter = ContentFilter::ofDisplay(options.target.display, excludedIds_);
    }

    std::weak_ptr<CaptureState> weak = state_;
    const auto stopHandler = [weak](const char* name) {
        return [weak, name](const CaptureError& error) {
            if (auto state = weak.lock())
                state->streamStopped(name, error);
        };
    };
    const auto soundHandler = [weak](AudioMixer::Source source) {
        return [weak, source](const AudioSample& sample) {
            if (auto state = weak.lock())
                state->soundSample(sample, source);
        };
    };

    stream_ = service->makeStream(std::move(filter), configuration, stopHandler("capture stream"));
    stream_->addScreenOutput(
        [weak](const VideoSample& sample, FrameStatus status) {
            if (auto state = weak.lock())
                state->screenSample(sample, status);
        },
        *captureQueue_);
    if (configuration.capturesAudio)
        stream_->addAudioOutput(StreamOutputType::audio, soundHandler(AudioMixer::Source::system), *captureQueue_);
    if (options.microphone)
        stream_->addAudioOutput(
            StreamOutputType::microphone, soundHandler(AudioMixer::Source::microphone), *captureQueue_);

    if (separateSound) {
        StreamConfiguration soundOnly;
        soundOnly.width = 2;
        soundOnly.height = 2;
        soundOnly.minimumFrameInterval = MediaTime::make(1, 1);
        soundOnly.capturesAudio = true;
        soundOnly.excludesCurrentProcessAudio = true;
        soundOnly.sampleRate = 48'000;
        soundOnly.channelCount = 2;
        audioStream_ = service->makeStream(
            ContentFilter::ofDisplay(*options.audioDisplay), soundOnly, stopHandler("computer-sound stream"));
        audioStream_->addAudioOutput(StreamOutputType::audio, soundHandler(AudioMixer::Source::system), *captureQueue_);
    }
}

ScreenRecorder::~ScreenRecorder()
{
    stopStreams();
    // Runs what is still queued while the capture state is alive, then ends the queue's thread.
    ownQueue_.reset();
}

void ScreenRecorder::start()
{
    switch (run_) {
    case Run::created:
        break;
    case Run::failedToStart:
        std::rethrow_exception(startFailure_);
    case Run::running:
        throw CaptureError("ScreenRecorder", 1, "the recording has already started");
    case Run::stopped:
        throw CaptureError("ScreenRecorder", 2, "the recording has ended");
    }
    Log::capture().info("starting %d×%d", width_, height_);
    try {
        stream_->startCapture();
        if (audioStream_)
            audioStream_->startCapture();
    } catch (...) {
        // The streams stay (stopped) so that nothing of the recorder is left dangling; the
        // recorder cannot start again.
        startFailure_ = std::current_exception();
        run_ = Run::failedToStart;
        haltStreams();
        throw;
    }
    run_ = Run::running;
    {
        std::lock_guard lock(state_->timerMutex);
        state_->timersRunning = true;
    }
    const auto now = captureQueue_->now();
    scheduleTimer(state_, *captureQueue_, &CaptureState::heartbeatTimer, &CaptureState::beat, heartbeatInterval,
        now + heartbeatInterval);
    const auto catchUpInterval = std::chrono::duration_cast<Executor::Clock::duration>(
        std::chrono::duration<double>(state_->catchUpIntervalSeconds));
    scheduleTimer(state_, *captureQueue_, &CaptureState::catchUpTimer, &CaptureState::catchUp, catchUpInterval,
        now + catchUpInterval);
}

void ScreenRecorder::haltStreams()
{
    {
        std::lock_guard lock(state_->timerMutex);
        state_->timersRunning = false;
        for (const TimerSlot slot : {&CaptureState::heartbeatTimer, &CaptureState::catchUpTimer}) {
            if ((*state_).*slot != 0)
                captureQueue_->cancel((*state_).*slot);
            (*state_).*slot = 0;
        }
    }
    // Stopping never fails the take: whatever was captured is kept.
    for (auto* stream : {&stream_, &audioStream_}) {
        if (!*stream)
            continue;
        try {
            (*stream)->stopCapture();
        } catch (const std::exception& error) {
            Log::capture().info("stopping capture: %s", error.what());
        }
    }
}

void ScreenRecorder::stopStreams()
{
    haltStreams();
    stream_.reset();
    audioStream_.reset();
}

int ScreenRecorder::stop()
{
    if (stopFailure_)
        std::rethrow_exception(stopFailure_);
    if (segmentsWhenStopped_)
        return *segmentsWhenStopped_;
    run_ = Run::stopped;
    stopStreams();
    // Frames captured just before the stop are still queued: let them reach the writer.
    if (ownQueue_)
        ownQueue_->sync([] {});
    try {
        segmentsWhenStopped_ = state_->writer->finish();
    } catch (...) {
        // The writer finishes once; a second stop reports the same failure.
        stopFailure_ = std::current_exception();
    }
    // The take's threads are gone and their arenas hold freed memory that glibc gives back only
    // from the top of each heap: a tray program records many takes over days.
    malloc_trim(0);
    if (stopFailure_)
        std::rethrow_exception(stopFailure_);
    return *segmentsWhenStopped_;
}

void ScreenRecorder::setPaused(bool paused)
{
    std::weak_ptr<CaptureState> weak = state_;
    captureQueue_->async([weak, paused] {
        if (auto state = weak.lock())
            state->setPaused(paused);
    });
}

void ScreenRecorder::exclude(const std::vector<CaptureWindow>& windows)
{
    if (!displayForFilter_)
        return;
    auto ids = sortedIds(windows);
    if (ids == excludedIds_)
        return;
    excludedIds_ = ids;
    if (stream_)
        stream_->updateContentFilter(ContentFilter::ofDisplay(*displayForFilter_, std::move(ids)));
}

QImage ScreenRecorder::snapshot() const
{
    std::shared_ptr<const PixelBuffer> pixels;
    {
        std::lock_guard lock(state_->frameMutex);
        pixels = state_->lastPixelBuffer;
    }
    if (!pixels || pixels->width <= 0 || pixels->height <= 0)
        return {};
    const int height = std::max(1, int(std::lround(double(pixels->height) * snapshotWidth / pixels->width)));
    auto bgra = scaledBgra(*pixels, snapshotWidth, height);
    if (!bgra)
        return {};
    // QImage::Format_RGB32 is 0xffRRGGBB per pixel: B, G, R, A in memory on little-endian, as bgra.
    QImage image(snapshotWidth, height, QImage::Format_RGB32);
    for (int row = 0; row < height; ++row)
        std::copy_n(bgra->plane(0) + std::size_t(row) * std::size_t(bgra->strides[0]), std::size_t(snapshotWidth) * 4,
            image.scanLine(row));
    return image;
}

void ScreenRecorder::setOnError(ErrorHandler onError)
{
    std::lock_guard lock(state_->errorMutex);
    state_->onError = std::move(onError);
}

SegmentWriter& ScreenRecorder::writer()
{
    return *state_->writer;
}

AudioMixer* ScreenRecorder::mixer()
{
    return state_->mixer.get();
}

}  // namespace corvandel
