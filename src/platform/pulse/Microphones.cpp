#include "platform/pulse/Microphones.h"

#include <pulse/pulseaudio.h>

#include "core/Log.h"

namespace corvandel {
namespace {

struct Query {
    pa_mainloop* loop = nullptr;
    std::vector<AudioDevice> devices;
    bool done = false;
};

void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata)
{
    auto* query = static_cast<Query*>(userdata);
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
    query.loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(query.loop), "corvandel");
    if (!context || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        if (context)
            pa_context_unref(context);
        pa_mainloop_free(query.loop);
        return {};
    }

    bool listing = false;
    while (!query.done) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            Log::capture().info("No sound server: %s", pa_strerror(pa_context_errno(context)));
            break;
        }
        if (state == PA_CONTEXT_READY && !listing) {
            listing = true;
            if (pa_operation* op = pa_context_get_source_info_list(context, onSource, &query))
                pa_operation_unref(op);
            else
                break;
        }
        if (pa_mainloop_iterate(query.loop, 1, nullptr) < 0)
            break;
    }

    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(query.loop);
    return query.done ? query.devices : std::vector<AudioDevice>{};
}

}  // namespace corvandel
