#include "Services/Permissions/MicrophoneProbe.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <chrono>

namespace MicrophoneProbe {

namespace {

struct SourceCount
{
    int sources = 0;
    bool done = false;
};

void countSource(pa_context*, const pa_source_info* info, int eol, void* userdata)
{
    auto* count = static_cast<SourceCount*>(userdata);
    if (eol) {
        count->done = true;
        return;
    }
    if (info && info->monitor_of_sink == PA_INVALID_INDEX)
        ++count->sources;
}

} // namespace

bool hasUsableSource()
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(1000);
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop)
        return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Murmelo microphone check");
    bool result = false;
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
        while (steady_clock::now() < deadline) {
            state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state))
                break;
            pa_mainloop_prepare(loop, 50'000);
            pa_mainloop_poll(loop);
            pa_mainloop_dispatch(loop);
        }
        if (state == PA_CONTEXT_READY) {
            SourceCount count;
            if (pa_operation* op = pa_context_get_source_info_list(context, countSource, &count)) {
                while (!count.done && steady_clock::now() < deadline
                       && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
                    pa_mainloop_prepare(loop, 50'000);
                    pa_mainloop_poll(loop);
                    pa_mainloop_dispatch(loop);
                }
                pa_operation_unref(op);
            }
            result = count.done && count.sources > 0;
        }
        pa_context_disconnect(context);
    }
    if (context)
        pa_context_unref(context);
    pa_mainloop_free(loop);
    return result;
}

} // namespace MicrophoneProbe
