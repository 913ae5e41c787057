#pragma once
// A capture service for tests: it records what the recorder asked for, and lets the test deliver
// frames, sound and stream stops the way a backend would (as tasks on the output's queue).
//
// Threads: the test's thread only.

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/capture/CaptureService.h"

namespace corvandel::testing {

class FakeStream final : public CaptureStream {
public:
    FakeStream(ContentFilter filter, StreamConfiguration configuration, StopHandler onStop)
        : filter(std::move(filter))
        , configuration(std::move(configuration))
        , onStop(std::move(onStop))
    { }

    void addScreenOutput(ScreenHandler handler, Executor& queue) override
    {
        screen = std::move(handler);
        screenQueue = &queue;
    }
    void addAudioOutput(StreamOutputType type, AudioHandler handler, Executor& queue) override
    {
        sound[type] = {std::move(handler), &queue};
    }
    void startCapture() override
    {
        if (startFailure)
            throw *startFailure;
        started = true;
    }
    void stopCapture() override { stopped = true; }
    void updateContentFilter(ContentFilter newFilter) override { filterUpdates.push_back(std::move(newFilter)); }

    void deliverFrame(const VideoSample& sample, FrameStatus status = FrameStatus::complete)
    {
        screenQueue->async([handler = screen, sample, status] { handler(sample, status); });
    }
    void deliverSound(StreamOutputType type, const AudioSample& sample)
    {
        auto& [handler, queue] = sound.at(type);
        queue->async([handler = handler, sample] { handler(sample); });
    }

    ContentFilter filter;
    StreamConfiguration configuration;
    StopHandler onStop;
    ScreenHandler screen;
    Executor* screenQueue = nullptr;
    std::map<StreamOutputType, std::pair<AudioHandler, Executor*>> sound;
    std::vector<ContentFilter> filterUpdates;
    std::optional<CaptureError> startFailure;  // thrown by startCapture() when set
    bool started = false;
    bool stopped = false;
};

class FakeCaptureService final : public CaptureService {
public:
    ShareableContent shareableContent(bool) override { return {displays, {}}; }

    std::unique_ptr<CaptureStream> makeStream(
        ContentFilter filter, StreamConfiguration configuration, CaptureStream::StopHandler onStop) override
    {
        auto stream = std::make_unique<FakeStream>(std::move(filter), std::move(configuration), std::move(onStop));
        streams.push_back(stream.get());
        return stream;
    }

    std::string unavailableReason() const override { return {}; }

    std::vector<Display> displays;
    std::vector<FakeStream*> streams;  // owned by the recorder that asked for them
};

}  // namespace corvandel::testing
