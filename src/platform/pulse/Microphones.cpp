/*
 * Asks the sound server for its sources over a private connection, driving the PulseAudio main
 * loop on the calling thread. The loop in listMicrophones() waits for the context to become ready,
 * sends one list request and keeps iterating while onSource() fills the Query. It ends on the
 * final callback, a lost connection, a loop error or the deadline, and only the first of these
 * yields devices.
 */
#include "platform/pulse/Microphones.h"

#include <pulse/pulseaudio.h>

#include "core/Log.h"

namespace corvandel {
namespace {

// A server that takes the connection but never answers must not hang the caller.
constexpr pa_usec_t answerTimeoutMicroseconds = 5 * PA_USEC_PER_SEC;

struct Query {
    std::vector<AudioDevice> devices;
    bool done = false;
    bool timedOut = false;
};

void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata)
{
    auto* query = static_cast<Query*>(userdata);
    // A nonzero eol marks the end of the list or, when negative, an error; both end the wait, and
    // devices gathered so far are kept.
    if (eol != 0 || !info) {
        query->done = true;
        return;
    }
    if (info->monitor_of_sink != PA_INVALID_INDEX)
        return;  // the monitor of an output is the computer's sound, not a microphone
    query->devices.push_back({info->name ? info->name : "", info->description ? info->description : ""});
}

}  // namespace

std::vector<AudioDevice> listMicrophones()
{
    Query query;
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Corvandel");
    // With PA_CONTEXT_NOAUTOSPAWN, listing microphones does not launch a sound server where none
    // runs.
    if (!context || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        if (context)
            pa_context_unref(context);
        pa_mainloop_free(loop);
        return {};
    }
    // One deadline covers connecting and listing together. As a loop event it also wakes the
    // blocking pa_mainloop_iterate() below.
    pa_time_event* deadline = pa_context_rttime_new(
        context, pa_rtclock_now() + answerTimeoutMicroseconds,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
            static_cast<Query*>(userdata)->timedOut = true;
        },
        &query);

    bool listing = false;
    while (!query.done && !query.timedOut) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (!PA_CONTEXT_IS_GOOD(state)) {
            Log::capture().info("No sound server: %s", pa_strerror(pa_context_errno(context)));
            break;
        }
        // The context stays ready over many passes, so listing keeps the request from being sent
        // again.
        if (state == PA_CONTEXT_READY && !listing) {
            listing = true;
            pa_operation* operation = pa_context_get_source_info_list(context, onSource, &query);
            if (!operation)
                break;
            // Drops only this reference; the request itself carries on and still calls onSource().
            pa_operation_unref(operation);
        }
        if (pa_mainloop_iterate(loop, 1, nullptr) < 0)
            break;
    }
    if (query.timedOut)
        Log::capture().info("The sound server did not list its sources in time");

    // The event points at the local query and belongs to the loop, so it is freed before either
    // goes away.
    if (deadline)
        pa_mainloop_get_api(loop)->time_free(deadline);
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    // A list cut short is discarded whole, so callers never take part of it for the full set.
    return query.done ? query.devices : std::vector<AudioDevice>{};
}

}  // namespace corvandel
