/*
 * Builds capture streams that join an X11 picture source and up to two PulseAudio recordings to
 * handlers running on the caller's queues. Frames travel from the source through a FrameMailbox,
 * which may drop some; sound goes through a SoundPost, which queues every sample until closed. All
 * sources share one StopReport, so the owner hears of the first failure only. Outputs have to be
 * added before startCapture(), which creates a source just for those present, and stopCapture()
 * ends the sources before closing the mailbox and posts.
 */
#include "platform/capture/X11PulseCaptureService.h"

#include <mutex>
#include <optional>
#include <utility>

#include "core/Log.h"
#include "platform/capture/FrameMailbox.h"
#include "platform/pulse/PulseRecordStream.h"
#include "platform/x11/WindowList.h"
#include "platform/x11/X11ScreenSource.h"

namespace corvandel {
namespace {

// Codes used with this domain: 2 for an output added twice, 3 for an output type that does not fit
// the call or the configuration, 4 for a second start, 5 for an empty picture size.
constexpr const char* errorDomain = "CaptureStream";

// Posts sound to the capture queue until closed.
class SoundPost {
public:
    SoundPost(CaptureStream::AudioHandler handler, Executor& queue)
        : handler_(std::move(handler))
        , queue_(queue)
    { }

    void offer(const AudioSample& sample)
    {
        // Posting under the lock means no sample is queued once close() has returned. Tasks queued
        // earlier still run, each with its own copy of the handler, so they do not need this
        // object.
        std::lock_guard lock(mutex_);
        if (!closed_)
            queue_.async([handler = handler_, sample] { handler(sample); });
    }

    void close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

private:
    const CaptureStream::AudioHandler handler_;
    Executor& queue_;
    std::mutex mutex_;
    bool closed_ = false;  // guarded by mutex_
};

// The stream's one stop report, whichever part stops first. The handler runs under the lock so
// that close() waits for a report in progress: none is made after stopCapture() returns.
class StopReport {
public:
    explicit StopReport(CaptureStream::StopHandler handler)
        : handler_(std::move(handler))
    { }

    void report(const CaptureError& error)
    {
        std::lock_guard lock(mutex_);
        if (closed_ || reported_)
            return;
        // Set before the call so that a handler that throws is still not called a second time. The
        // handler must not call stopCapture() directly, because close() would lock the mutex this
        // thread already holds.
        reported_ = true;
        if (handler_)
            handler_(error);
    }

    void close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

private:
    const CaptureStream::StopHandler handler_;
    std::mutex mutex_;
    bool closed_ = false;    // guarded by mutex_
    bool reported_ = false;  // guarded by mutex_
};

// The stream's own fields have no lock, so its methods must not be called concurrently; only the
// mailbox, the posts and the stop report are shared with other threads.
class X11PulseCaptureStream final : public CaptureStream {
public:
    X11PulseCaptureStream(ContentFilter filter, StreamConfiguration configuration, StopHandler onStop)
        : filter_(std::move(filter))
        , configuration_(std::move(configuration))
        , stopReport_(std::make_shared<StopReport>(std::move(onStop)))
    { }

    // After an explicit stopCapture() the sources are already null, so this call has none left to
    // join.
    ~X11PulseCaptureStream() override { stopCapture(); }

    void addScreenOutput(ScreenHandler handler, Executor& queue) override
    {
        if (frames_)
            throw CaptureError(errorDomain, 2, "the stream already has a screen output");
        // The depth is fixed here from the configuration; FrameMailbox raises values below 1 to 1.
        frames_ = FrameMailbox::make(std::move(handler), queue, configuration_.queueDepth);
    }

    void addAudioOutput(StreamOutputType type, AudioHandler handler, Executor& queue) override
    {
        switch (type) {
        case StreamOutputType::screen:
            throw CaptureError(errorDomain, 3, "a screen output takes video samples");
        case StreamOutputType::audio:
            if (!configuration_.capturesAudio)
                throw CaptureError(errorDomain, 3, "the stream does not capture audio");
            if (systemSound_)
                throw CaptureError(errorDomain, 2, "the stream already has an audio output");
            systemSound_ = std::make_shared<SoundPost>(std::move(handler), queue);
            return;
        case StreamOutputType::microphone:
            if (!configuration_.capturesMicrophone)
                throw CaptureError(errorDomain, 3, "the stream does not capture the microphone");
            if (microphone_)
                throw CaptureError(errorDomain, 2, "the stream already has a microphone output");
            microphone_ = std::make_shared<SoundPost>(std::move(handler), queue);
            return;
        }
    }

    void startCapture() override
    {
        if (started_)
            throw CaptureError(errorDomain, 4, "the stream was already started");
        // Set before anything can fail and never cleared: a failed start also uses the stream up,
        // since stopCapture() closes its report and outputs for good.
        started_ = true;
        try {
            // Captures the shared StopReport rather than this, so the callback keeps alive what it
            // uses.
            auto report = [stop = stopReport_](const CaptureError& error) { stop->report(error); };
            if (frames_) {
                screen_ = std::make_unique<X11ScreenSource>(
                    filter_, configuration_,
                    [frames = frames_](
                        const VideoSample& sample, FrameStatus status) { frames->offer(sample, status); },
                    report);
                screen_->start();
            }
            if (systemSound_)
                systemStream_ = startSound(PulseRecordStream::Source::systemSound, std::nullopt, systemSound_, report);
            if (microphone_)
                microphoneStream_ = startSound(
                    PulseRecordStream::Source::microphone, configuration_.microphoneDeviceId, microphone_, report);
        } catch (...) {
            // Undoes a partial start: if the microphone fails to open, the screen and system sound
            // already running are stopped before the caller gets the exception.
            stopCapture();
            throw;
        }
    }

    void stopCapture() override
    {
        // Closed first so that nothing the shutdown below causes in a source is reported as an
        // unexpected stop.
        stopReport_->close();
        // Each part joins its own thread here, so no handler of it runs once it is reset.
        if (screen_) {
            screen_->stop();
            screen_.reset();
        }
        if (systemStream_) {
            systemStream_->stop();
            systemStream_.reset();
        }
        if (microphoneStream_) {
            microphoneStream_->stop();
            microphoneStream_.reset();
        }
        if (frames_) {
            frames_->close();
            // Read after the screen source has stopped, when no further offer can raise the count.
            if (const long skipped = frames_->skipped(); skipped > 0)
                Log::capture().info("capture queue was behind: %ld frames replaced by newer ones", skipped);
        }
        if (systemSound_)
            systemSound_->close();
        if (microphone_)
            microphone_->close();
    }

    void updateContentFilter(ContentFilter filter) override
    {
        // Copied here and moved below: before the start only filter_ matters, as startCapture()
        // reads it; afterwards the running source needs the new filter too.
        filter_ = filter;
        if (screen_)
            screen_->updateContentFilter(std::move(filter));
    }

private:
    std::unique_ptr<PulseRecordStream> startSound(PulseRecordStream::Source source, std::optional<std::string> deviceId,
        const std::shared_ptr<SoundPost>& post, const PulseRecordStream::StopHandler& report)
    {
        // The stream is handed over only after start() succeeds. If start() throws, the local
        // pointer destroys it, and the caller's member stays null.
        auto stream = std::make_unique<PulseRecordStream>(
            source, std::move(deviceId), configuration_.sampleRate, configuration_.channelCount,
            [post](const AudioSample& sample) { post->offer(sample); }, report);
        stream->start();
        return stream;
    }

    ContentFilter filter_;
    const StreamConfiguration configuration_;
    const std::shared_ptr<StopReport> stopReport_;
    // This and the two posts stay null until their output is added; startCapture() takes null as
    // "do not record this".
    std::shared_ptr<FrameMailbox> frames_;
    std::shared_ptr<SoundPost> systemSound_;
    std::shared_ptr<SoundPost> microphone_;
    bool started_ = false;
    std::unique_ptr<X11ScreenSource> screen_;
    std::unique_ptr<PulseRecordStream> systemStream_;
    std::unique_ptr<PulseRecordStream> microphoneStream_;
};

class X11PulseCaptureService final : public CaptureService {
public:
    ShareableContent shareableContent(bool onScreenWindowsOnly) override
    {
        try {
            // The qualified name selects the free function; without it the call would find this
            // method again.
            return corvandel::shareableContent(onScreenWindowsOnly);
        } catch (const CaptureError& error) {
            // A server that cannot be reached offers nothing to record, like a missing one.
            if (error.domain() == x11CaptureErrorDomain && error.code() == noDisplayCode)
                return {};
            throw;
        }
    }

    std::unique_ptr<CaptureStream> makeStream(
        ContentFilter filter, StreamConfiguration configuration, CaptureStream::StopHandler onStop) override
    {
        // Only the picture size is checked here. An unusable sample rate or channel count surfaces
        // later, when PulseRecordStream::start() throws.
        if (configuration.width <= 0 || configuration.height <= 0)
            throw CaptureError(errorDomain, 5, "the stream's picture size must be positive");
        return std::make_unique<X11PulseCaptureStream>(std::move(filter), std::move(configuration), std::move(onStop));
    }

    std::string unavailableReason() const override { return {}; }
};

}  // namespace

std::shared_ptr<CaptureService> makeX11PulseCaptureService()
{
    return std::make_shared<X11PulseCaptureService>();
}

}  // namespace corvandel
