#pragma once
// One PulseAudio record stream: the computer's sound (the default output's monitor) or a
// microphone, delivered as f32 interleaved samples stamped on the host clock.
//
// Threads: construct, start(), stop() and destroy from one owning thread (any thread but the
// stream's own). The handlers run on the stream's own thread (a libpulse threaded mainloop),
// never concurrently with each other, and never after stop() has returned. A handler must not
// call stop() or destroy the stream; it may post work elsewhere.
//
// Time: each sample's `time` is the host clock (hostClockNow()) of its first frame, estimated as
// the arrival time minus the latency of the data read. Consecutive samples are contiguous (the
// next starts where the previous ended) while the server reports no lost data and the estimate
// stays close; after an overflow, a gap or drift the stream re-anchors on the clock.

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
        systemSound,  // the default sink's monitor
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
