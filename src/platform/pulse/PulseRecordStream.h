#pragma once
// One PulseAudio record stream: the computer's sound (the default output's monitor) or a
// microphone, delivered as f32 interleaved samples stamped on the host clock.
//
// The computer's sound follows the default output: when the person switches to headphones the
// stream moves to the new output's monitor, and an output that goes away is not an error (the
// server moves the stream, and it follows the next default). A microphone stays on its device;
// one that goes away stops the stream.
//
// Threads: construct, start(), stop() and destroy from one owning thread (any thread but the
// stream's own). The handlers run on the stream's own thread (a libpulse threaded mainloop),
// never concurrently with each other, and never after stop() has returned. They run under the
// stream's lock, so a handler must not wait for the thread that calls stop() (post, don't sync),
// and must not destroy the stream. stop() from a handler only silences the stream; its thread
// ends when the owner stops or destroys it.
//
// Time: each sample's `time` is the host clock (hostClockNow()) of its first frame: its arrival
// minus what was queued ahead of it and the source's latency, and for the computer's sound plus
// the output's latency, so that sound is placed when it is heard, as the picture is placed when
// it is seen. Consecutive samples are contiguous (each starts where the previous ended) while the
// estimate agrees within a few milliseconds; lost data or a suspended device starts the timeline
// again at the estimate (see SampleStamper). The first sound is held until the server has
// reported its latencies after sound began to flow (an idle null sink's monitor, for one, is
// silent for up to two seconds while the output's latency falls).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/media/Samples.h"
#include "platform/CaptureTypes.h"

namespace corvandel {

class PulseRecordStream {
public:
    enum class Source {
        systemSound,  // the default sink's monitor, following the default
        microphone,   // a source by name, or the default source
    };
    using SampleHandler = std::function<void(const AudioSample& sample)>;
    using StopHandler = std::function<void(const CaptureError& error)>;

    // deviceId: a source name for the microphone (ignored for systemSound); the default source
    // when absent. Samples are f32 interleaved at sampleRate/channels (the server converts).
    PulseRecordStream(Source source, std::optional<std::string> deviceId, int sampleRate, int channels,
        SampleHandler onSamples, StopHandler onStop);
    ~PulseRecordStream();  // stops

    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    // Connects and returns once the stream records. Throws CaptureError (domain "PulseAudio")
    // when there is no server, no such device or the format is refused. Call at most once.
    void start();
    // Idempotent. Once it returns, no handler runs any more. onStop is not called for a stop
    // asked for here; it reports only a stream that stopped by itself (server gone, device
    // removed), at most once.
    void stop();

    // The domain of every CaptureError this stream throws or reports.
    static constexpr const char* errorDomain = "PulseAudio";

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace corvandel
