#include "platform/pulse/PulseRecordStream.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/Log.h"
#include "core/media/MediaTime.h"
#include "platform/pulse/SampleStamper.h"

namespace corvandel {
namespace {

// A server that accepts the connection but never answers must not hang the take's start.
constexpr pa_usec_t startTimeoutMicroseconds = 10 * PA_USEC_PER_SEC;
// Small fragments keep the sound close behind the picture; the mixer waits for the slowest source.
constexpr pa_usec_t fragmentMicroseconds = 20 * PA_USEC_PER_MSEC;
// How often the server is asked for its latencies; they drift slowly once sound flows.
constexpr pa_usec_t timingIntervalMicroseconds = 250 * PA_USEC_PER_MSEC;
// The first sound waits at most this long for fresh timing.
constexpr std::int64_t maximumPendingNanoseconds = 500'000'000;

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

struct ServerInfo {
    bool answered = false;
    std::string defaultSinkName;
    std::string defaultSourceName;
};

struct DeviceInfo {
    bool answered = false;
    bool found = false;
    bool isMonitor = false;
    std::string description;        // the name people read
    std::string monitorSourceName;  // sinks only
};

}  // namespace

// Every field below `onStop` is guarded by the threaded mainloop's lock; the loop's own thread
// holds that lock whenever it runs a callback, so the handlers run under it too.
struct PulseRecordStream::State {
    Source source;
    std::optional<std::string> deviceId;
    int sampleRate;
    int channels;
    SampleHandler onSamples;
    StopHandler onStop;

    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    pa_time_event* deadline = nullptr;     // of start()
    pa_time_event* timingTimer = nullptr;  // asks for timing now and then

    bool running = false;   // start() succeeded
    bool stopping = false;  // stop() was asked for: no handler runs any more
    bool disconnected = false;
    bool timedOut = false;
    bool stopReported = false;
    std::string sourceName;
    std::string label;  // what the source is called in messages people read
    SampleStamper stamper;
    std::vector<std::uint8_t> partialFrame;  // bytes of a frame split across two reads
    bool isMonitor = false;                  // the source is an output's monitor
    bool dataSeen = false;
    std::string sinkName;  // the output whose monitor the computer's sound records

    // What the server said about its latencies. An output's latency is a sawtooth (it renders in
    // blocks), so one answer is off by up to a block; the mean of the last few is steady.
    struct Timing {
        static constexpr size_t kept = 8;
        std::int64_t offsets[kept] = {};  // playback minus source latency, nanoseconds
        size_t count = 0;                 // answers so far
        bool fresh = false;               // answered after the first sound arrived
        bool requestInFlight = false;
        bool requestedAfterData = false;

        void add(std::int64_t offset) { offsets[count++ % kept] = offset; }
        std::int64_t meanOffset() const
        {
            const size_t n = std::min(count, kept);
            std::int64_t sum = 0;
            for (size_t i = 0; i < n; ++i)
                sum += offsets[i];
            return n ? sum / std::int64_t(n) : 0;
        }
    } timing;

    struct Chunk {
        std::vector<std::uint8_t> bytes;  // whole frames
        std::int64_t arrivalNanoseconds = 0;
        std::int64_t queuedNanoseconds = 0;  // the local queue, this chunk included, on arrival
    };
    std::vector<Chunk> pending;  // sound that waits for fresh timing

    State(Source source, std::optional<std::string> deviceId, int sampleRate, int channels, SampleHandler onSamples,
        StopHandler onStop)
        : source(source)
        , deviceId(std::move(deviceId))
        , sampleRate(sampleRate)
        , channels(channels)
        , onSamples(std::move(onSamples))
        , onStop(std::move(onStop))
        , stamper(sampleRate > 0 ? sampleRate : 1)
    { }

    static State* of(void* userdata) { return static_cast<State*>(userdata); }
    int frameBytes() const { return channels * int(sizeof(float)); }

    CaptureError error(int code, const std::string& description) const
    {
        return CaptureError(errorDomain, code, description);
    }
    CaptureError contextError(const std::string& what) const
    {
        const int code = context ? pa_context_errno(context) : PA_ERR_INTERNAL;
        return error(code, what + ": " + pa_strerror(code));
    }
    CaptureError streamEndedError() const
    {
        // The server ends a stream whose device goes away ("Entity killed"); say so plainly.
        const int code = context ? pa_context_errno(context) : PA_ERR_INTERNAL;
        const std::string reason = code == PA_ERR_KILLED ? "the device was removed" : pa_strerror(code);
        return error(code, "Recording " + label + " stopped: " + reason);
    }

    std::optional<CaptureError> connectLocked(const pa_sample_spec& spec);
    std::optional<CaptureError> resolveSourceLocked();
    std::optional<CaptureError> openStreamLocked(const pa_sample_spec& spec);
    void waitLocked(const std::function<bool()>& done);
    bool waitForOperationLocked(pa_operation* operation);
    ServerInfo serverInfoLocked();
    DeviceInfo sourceInfoLocked(const std::string& name);
    DeviceInfo sinkInfoLocked(const std::string& name);

    void followDefaultOutput();
    void moveToMonitorOf(const pa_sink_info& sink);
    void streamMoved();
    void requestTimingLocked();
    void timingUpdated(pa_stream* stream, bool success);
    void readAvailable();
    std::int64_t pendingNanoseconds() const;
    void flushPending();
    void deliver(Chunk chunk);
    void reportStop(const CaptureError& error);
    void disconnectLocked();
    void teardown();
};

void PulseRecordStream::State::waitLocked(const std::function<bool()>& done)
{
    while (!done() && !timedOut)
        pa_threaded_mainloop_wait(loop);
}

bool PulseRecordStream::State::waitForOperationLocked(pa_operation* operation)
{
    if (!operation)
        return false;
    waitLocked([&] {
        return pa_operation_get_state(operation) != PA_OPERATION_RUNNING ||
            !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
    });
    const bool finished = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    if (!finished)
        pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return finished;
}

ServerInfo PulseRecordStream::State::serverInfoLocked()
{
    struct Query {
        State* state;
        ServerInfo info;
    } query{this, {}};
    auto callback = [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* query = static_cast<Query*>(userdata);
        query->info.answered = true;
        if (info) {
            query->info.defaultSinkName = info->default_sink_name ? info->default_sink_name : "";
            query->info.defaultSourceName = info->default_source_name ? info->default_source_name : "";
        }
        pa_threaded_mainloop_signal(query->state->loop, 0);
    };
    waitForOperationLocked(pa_context_get_server_info(context, callback, &query));
    return query.info;
}

DeviceInfo PulseRecordStream::State::sourceInfoLocked(const std::string& name)
{
    struct Query {
        State* state;
        DeviceInfo info;
    } query{this, {}};
    auto callback = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* query = static_cast<Query*>(userdata);
        if (eol == 0 && info) {
            query->info.found = true;
            query->info.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
            query->info.description = info->description ? info->description : "";
        } else {
            query->info.answered = true;
        }
        pa_threaded_mainloop_signal(query->state->loop, 0);
    };
    waitForOperationLocked(pa_context_get_source_info_by_name(context, name.c_str(), callback, &query));
    return query.info;
}

DeviceInfo PulseRecordStream::State::sinkInfoLocked(const std::string& name)
{
    struct Query {
        State* state;
        DeviceInfo info;
    } query{this, {}};
    auto callback = [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* query = static_cast<Query*>(userdata);
        if (eol == 0 && info) {
            query->info.found = true;
            query->info.monitorSourceName = info->monitor_source_name ? info->monitor_source_name : "";
            query->info.description = info->description ? info->description : "";
        } else {
            query->info.answered = true;
        }
        pa_threaded_mainloop_signal(query->state->loop, 0);
    };
    waitForOperationLocked(pa_context_get_sink_info_by_name(context, name.c_str(), callback, &query));
    return query.info;
}

std::optional<CaptureError> PulseRecordStream::State::connectLocked(const pa_sample_spec& spec)
{
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Corvandel");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "corvandel");
    context = pa_context_new_with_proplist(api, "Corvandel", properties);
    pa_proplist_free(properties);
    if (!context)
        return error(PA_ERR_INTERNAL, "Could not make a sound server connection");

    pa_context_set_state_callback(
        context,
        [](pa_context* context, void* userdata) {
            State* state = State::of(userdata);
            const pa_context_state_t contextState = pa_context_get_state(context);
            if (!PA_CONTEXT_IS_GOOD(contextState) && state->running && !state->stopping)
                state->reportStop(state->contextError("The sound server went away"));
            pa_threaded_mainloop_signal(state->loop, 0);
        },
        this);
    deadline = pa_context_rttime_new(
        context, pa_rtclock_now() + startTimeoutMicroseconds,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
            State* state = State::of(userdata);
            state->timedOut = true;
            pa_threaded_mainloop_signal(state->loop, 0);
        },
        this);

    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return contextError("Could not connect to the sound server");
    waitLocked([&] {
        const pa_context_state_t state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (timedOut)
        return error(PA_ERR_TIMEOUT, "The sound server did not answer");
    if (pa_context_get_state(context) != PA_CONTEXT_READY)
        return contextError("Could not connect to the sound server");

    if (auto failure = resolveSourceLocked())
        return failure;
    if (auto failure = openStreamLocked(spec))
        return failure;

    api->time_free(deadline);
    deadline = nullptr;
    return std::nullopt;
}

std::optional<CaptureError> PulseRecordStream::State::resolveSourceLocked()
{
    auto answerFailure = [&]() -> std::optional<CaptureError> {
        if (timedOut)
            return error(PA_ERR_TIMEOUT, "The sound server did not answer");
        return contextError("The sound server stopped answering");
    };

    if (source == Source::microphone && deviceId) {
        const DeviceInfo info = sourceInfoLocked(*deviceId);
        if (!info.answered)
            return answerFailure();
        if (!info.found)
            return error(PA_ERR_NOENTITY, "The microphone " + quoted(*deviceId) + " is not available");
        sourceName = *deviceId;
        label = quoted(info.description.empty() ? sourceName : info.description);
        isMonitor = info.isMonitor;
        return std::nullopt;
    }

    const ServerInfo server = serverInfoLocked();
    if (!server.answered)
        return answerFailure();

    if (source == Source::systemSound) {
        if (server.defaultSinkName.empty())
            return error(PA_ERR_NOENTITY, "There is no sound output to record");
        const DeviceInfo sink = sinkInfoLocked(server.defaultSinkName);
        if (!sink.answered)
            return answerFailure();
        if (!sink.found || sink.monitorSourceName.empty())
            return error(PA_ERR_NOENTITY, "The sound output " + quoted(server.defaultSinkName) + " cannot be recorded");
        sourceName = sink.monitorSourceName;
        sinkName = server.defaultSinkName;
        label = "the sound of " + quoted(sink.description.empty() ? server.defaultSinkName : sink.description);
        isMonitor = true;
        return std::nullopt;
    }

    // Without a microphone the server's default source is an output's monitor; recording it as
    // the microphone would put the computer's sound into the take a second time.
    if (server.defaultSourceName.empty())
        return error(PA_ERR_NOENTITY, "No microphone is connected");
    const DeviceInfo info = sourceInfoLocked(server.defaultSourceName);
    if (!info.answered)
        return answerFailure();
    if (!info.found || info.isMonitor)
        return error(PA_ERR_NOENTITY, "No microphone is connected");
    sourceName = server.defaultSourceName;
    label = quoted(info.description.empty() ? sourceName : info.description);
    return std::nullopt;
}

std::optional<CaptureError> PulseRecordStream::State::openStreamLocked(const pa_sample_spec& spec)
{
    pa_channel_map channelMap;
    if (!pa_channel_map_init_auto(&channelMap, spec.channels, PA_CHANNEL_MAP_DEFAULT))
        return error(PA_ERR_NOTSUPPORTED, "Cannot record " + std::to_string(channels) + " sound channels");

    const char* streamName = source == Source::systemSound ? "Computer sound" : "Microphone";
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "production");
    stream = pa_stream_new_with_proplist(context, streamName, &spec, &channelMap, properties);
    pa_proplist_free(properties);
    if (!stream)
        return contextError("Could not make a sound recording stream");

    pa_stream_set_state_callback(
        stream,
        [](pa_stream* stream, void* userdata) {
            State* state = State::of(userdata);
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && state->running && !state->stopping)
                state->reportStop(state->streamEndedError());
            pa_threaded_mainloop_signal(state->loop, 0);
        },
        this);
    pa_stream_set_read_callback(
        stream, [](pa_stream*, size_t, void* userdata) { State::of(userdata)->readAvailable(); }, this);
    pa_stream_set_suspended_callback(
        stream,
        [](pa_stream* stream, void* userdata) {
            // A suspended device delivers nothing for a while; what follows does not continue
            // what came before.
            if (pa_stream_is_suspended(stream) == 1)
                State::of(userdata)->stamper.markDiscontinuity();
        },
        this);
    pa_stream_set_moved_callback(
        stream, [](pa_stream*, void* userdata) { State::of(userdata)->streamMoved(); }, this);

    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);  // (uint32_t) -1: the server's choice
    attributes.fragsize = std::uint32_t(pa_usec_to_bytes(fragmentMicroseconds, &spec));
    // A microphone that goes away must stop the take, not be silently replaced by another source
    // (which could be a monitor, recording the computer's sound twice). The computer's sound may
    // move: it follows the default output.
    // No PA_STREAM_INTERPOLATE_TIMING: its smoother, trained while a monitor delivers nothing
    // yet, stays off by hundreds of milliseconds for seconds. Timing is asked for below instead.
    const auto flags = pa_stream_flags_t(
        PA_STREAM_ADJUST_LATENCY | (source == Source::systemSound ? PA_STREAM_NOFLAGS : PA_STREAM_DONT_MOVE));
    if (pa_stream_connect_record(stream, sourceName.c_str(), &attributes, flags) < 0)
        return contextError("Could not record " + label);
    waitLocked([&] {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (timedOut)
        return error(PA_ERR_TIMEOUT, "The sound server did not answer");
    if (pa_stream_get_state(stream) != PA_STREAM_READY)
        return contextError("Could not record " + label);

    if (source == Source::systemSound) {
        pa_context_set_subscribe_callback(
            context,
            [](pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* userdata) {
                // The default output is a server setting: every change of it is a server event.
                if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
                    State::of(userdata)->followDefaultOutput();
            },
            this);
        if (pa_operation* operation = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
            pa_operation_unref(operation);
    }

    requestTimingLocked();
    timingTimer = pa_context_rttime_new(
        context, pa_rtclock_now() + timingIntervalMicroseconds,
        [](pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* userdata) {
            State* state = State::of(userdata);
            state->requestTimingLocked();
            pa_context_rttime_restart(state->context, event, pa_rtclock_now() + timingIntervalMicroseconds);
        },
        this);
    return std::nullopt;
}

void PulseRecordStream::State::followDefaultOutput()
{
    if (stopping || !running)
        return;
    pa_operation* operation = pa_context_get_server_info(
        context,
        [](pa_context* context, const pa_server_info* info, void* userdata) {
            State* state = State::of(userdata);
            if (state->stopping || !info || !info->default_sink_name || state->sinkName == info->default_sink_name)
                return;
            pa_operation* lookup = pa_context_get_sink_info_by_name(
                context, info->default_sink_name,
                [](pa_context*, const pa_sink_info* sink, int eol, void* userdata) {
                    if (eol == 0 && sink)
                        State::of(userdata)->moveToMonitorOf(*sink);
                },
                userdata);
            if (lookup)
                pa_operation_unref(lookup);
        },
        this);
    if (operation)
        pa_operation_unref(operation);
}

void PulseRecordStream::State::moveToMonitorOf(const pa_sink_info& sink)
{
    if (stopping || !sink.name || !sink.monitor_source_name || sinkName == sink.name)
        return;
    sinkName = sink.name;
    const std::string description = sink.description && *sink.description ? sink.description : sink.name;
    label = "the sound of " + quoted(description);
    Log::capture().info("following the default output: recording %s (%s)", label.c_str(), sink.monitor_source_name);
    pa_operation* operation = pa_context_move_source_output_by_name(
        context, pa_stream_get_index(stream), sink.monitor_source_name,
        [](pa_context* context, int success, void*) {
            if (!success)
                Log::capture().error("could not follow the default output: %s", pa_strerror(pa_context_errno(context)));
        },
        this);
    if (operation)
        pa_operation_unref(operation);
}

void PulseRecordStream::State::streamMoved()
{
    if (stopping)
        return;
    if (const char* device = pa_stream_get_device_name(stream))
        sourceName = device;
    // Another device: its sound does not continue what came before, and its latencies differ.
    // Start over as at the beginning: hold the first sound until fresh timing has answered.
    flushPending();
    partialFrame.clear();
    stamper.markDiscontinuity();
    dataSeen = false;
    timing.fresh = false;
    timing.requestedAfterData = false;
    timing.count = 0;
}

void PulseRecordStream::State::requestTimingLocked()
{
    if (timing.requestInFlight || stopping)
        return;
    pa_operation* operation = pa_stream_update_timing_info(
        stream,
        [](pa_stream* stream, int success, void* userdata) {
            State* state = State::of(userdata);
            state->timingUpdated(stream, success != 0);
        },
        this);
    if (!operation)
        return;
    pa_operation_unref(operation);
    timing.requestInFlight = true;
    timing.requestedAfterData = dataSeen;
}

void PulseRecordStream::State::timingUpdated(pa_stream* updated, bool success)
{
    timing.requestInFlight = false;
    if (stopping)
        return;
    const pa_timing_info* info = success ? pa_stream_get_timing_info(updated) : nullptr;
    if (info) {
        // source_usec: captured but not yet handed to us. For a monitor, sink_usec is the
        // output's latency: how long until what it hands us is heard. The sound is stamped when
        // it is heard, as the picture shows what is seen.
        const std::int64_t playback = isMonitor ? std::int64_t(info->sink_usec) : 0;
        const std::int64_t offset = (playback - std::int64_t(info->source_usec)) * 1000;
        if (timing.requestedAfterData) {
            if (!timing.fresh)
                timing.count = 0;  // what was said before the sound flowed no longer holds
            timing.fresh = true;
        }
        timing.add(offset);
    }
    if (timing.fresh)
        flushPending();
    else if (dataSeen)
        requestTimingLocked();  // the answer predates the first sound: ask again
}

void PulseRecordStream::State::readAvailable()
{
    for (;;) {
        const size_t readable = pa_stream_readable_size(stream);
        if (readable == size_t(-1) || readable == 0)
            return;
        const void* data = nullptr;
        size_t byteCount = 0;
        if (pa_stream_peek(stream, &data, &byteCount) < 0 || byteCount == 0)
            return;
        if (!data) {
            // A hole in the server's buffer: the next data does not follow what came before.
            pa_stream_drop(stream);
            stamper.markDiscontinuity();
            partialFrame.clear();
            continue;
        }
        Chunk chunk;
        chunk.arrivalNanoseconds = hostClockNow().value;
        // The newest byte of the local queue just arrived; the chunk starts this long before it.
        chunk.queuedNanoseconds = std::int64_t(readable / size_t(frameBytes())) * 1'000'000'000 / sampleRate;

        const auto* first = static_cast<const std::uint8_t*>(data);
        chunk.bytes.reserve(partialFrame.size() + byteCount);
        chunk.bytes.insert(chunk.bytes.end(), partialFrame.begin(), partialFrame.end());
        chunk.bytes.insert(chunk.bytes.end(), first, first + byteCount);
        pa_stream_drop(stream);
        const size_t whole = chunk.bytes.size() - chunk.bytes.size() % size_t(frameBytes());
        partialFrame.assign(chunk.bytes.begin() + std::ptrdiff_t(whole), chunk.bytes.end());
        chunk.bytes.resize(whole);
        if (whole == 0)
            continue;

        if (!dataSeen) {
            // A monitor may deliver nothing for a second or two and the output's latency changes
            // meanwhile: hold the first sound until timing asked for after it has answered.
            dataSeen = true;
            requestTimingLocked();
        }
        if (timing.fresh) {
            deliver(std::move(chunk));
        } else {
            pending.push_back(std::move(chunk));
            if (pendingNanoseconds() > maximumPendingNanoseconds) {
                timing.fresh = true;  // the server does not answer timing requests: go on without
                flushPending();
            }
        }
    }
}

std::int64_t PulseRecordStream::State::pendingNanoseconds() const
{
    std::int64_t frames = 0;
    for (const Chunk& chunk : pending)
        frames += std::int64_t(chunk.bytes.size() / size_t(frameBytes()));
    return frames * 1'000'000'000 / sampleRate;
}

void PulseRecordStream::State::flushPending()
{
    std::vector<Chunk> chunks = std::move(pending);
    pending.clear();
    for (Chunk& chunk : chunks)
        deliver(std::move(chunk));
}

void PulseRecordStream::State::deliver(Chunk chunk)
{
    if (stopping)
        return;
    const auto frameCount = std::int64_t(chunk.bytes.size() / size_t(frameBytes()));
    const std::int64_t estimate = chunk.arrivalNanoseconds - chunk.queuedNanoseconds + timing.meanOffset();
    const std::int64_t time = stamper.stamp(estimate, frameCount);

    AudioSample sample;
    sample.format = AudioFormat{SampleFormat::f32, channels, double(sampleRate)};
    sample.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(chunk.bytes));
    sample.time = MediaTime::make(time, MediaTime::nanoseconds);
    try {
        if (onSamples)
            onSamples(sample);
    } catch (const std::exception& exception) {
        Log::capture().error("sound handler failed: %s", exception.what());
    }
}

void PulseRecordStream::State::reportStop(const CaptureError& failure)
{
    if (stopReported)
        return;
    stopReported = true;
    Log::capture().info(
        "sound stream stopped: %s %ld \u2014 %s", failure.domain().c_str(), failure.code(), failure.what());
    try {
        if (onStop)
            onStop(failure);
    } catch (const std::exception& exception) {
        Log::capture().error("sound stop handler failed: %s", exception.what());
    }
}

void PulseRecordStream::State::disconnectLocked()
{
    stopping = true;
    if (disconnected)
        return;
    disconnected = true;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    if (deadline) {
        api->time_free(deadline);
        deadline = nullptr;
    }
    if (timingTimer) {
        api->time_free(timingTimer);
        timingTimer = nullptr;
    }
    pending.clear();
    if (stream) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_suspended_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
    }
    if (context) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
    }
}

void PulseRecordStream::State::teardown()
{
    if (!loop)
        return;
    if (pa_threaded_mainloop_in_thread(loop)) {
        // Called from a handler: the loop cannot wait for its own thread. Silence everything now;
        // the destructor, on the owner's thread, ends the thread.
        disconnectLocked();
        return;
    }
    pa_threaded_mainloop_lock(loop);
    disconnectLocked();
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    if (stream)
        pa_stream_unref(stream);
    if (context)
        pa_context_unref(context);
    pa_threaded_mainloop_free(loop);
    stream = nullptr;
    context = nullptr;
    loop = nullptr;
}

PulseRecordStream::PulseRecordStream(Source source, std::optional<std::string> deviceId, int sampleRate, int channels,
    SampleHandler onSamples, StopHandler onStop)
    : state_(std::make_unique<State>(
          source, std::move(deviceId), sampleRate, channels, std::move(onSamples), std::move(onStop)))
{ }

PulseRecordStream::~PulseRecordStream()
{
    stop();
}

void PulseRecordStream::start()
{
    State& state = *state_;
    if (state.loop || state.stopping)
        throw std::logic_error("PulseRecordStream::start called more than once");

    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = state.sampleRate > 0 ? std::uint32_t(state.sampleRate) : 0;
    spec.channels = state.channels > 0 && state.channels <= int(PA_CHANNELS_MAX) ? std::uint8_t(state.channels) : 0;
    if (!pa_sample_spec_valid(&spec))
        throw state.error(PA_ERR_INVALID,
            "Cannot record sound at " + std::to_string(state.sampleRate) + " Hz with " +
                std::to_string(state.channels) + " channels");

    state.loop = pa_threaded_mainloop_new();
    if (!state.loop)
        throw state.error(PA_ERR_INTERNAL, "Could not start the sound thread");
    pa_threaded_mainloop_set_name(state.loop, "corvandel.sound");  // 15 characters: Linux's limit
    if (pa_threaded_mainloop_start(state.loop) < 0) {
        pa_threaded_mainloop_free(state.loop);
        state.loop = nullptr;
        throw state.error(PA_ERR_INTERNAL, "Could not start the sound thread");
    }

    pa_threaded_mainloop_lock(state.loop);
    std::optional<CaptureError> failure = state.connectLocked(spec);
    if (!failure)
        state.running = true;
    pa_threaded_mainloop_unlock(state.loop);
    if (failure) {
        state.teardown();
        throw *failure;
    }
    Log::capture().info("recording %s (%s) at %d Hz, %d channels", state.label.c_str(), state.sourceName.c_str(),
        state.sampleRate, state.channels);
}

void PulseRecordStream::stop()
{
    if (state_)
        state_->teardown();
}

}  // namespace corvandel
