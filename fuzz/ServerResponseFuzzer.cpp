// libFuzzer target: the decoder of the speech service's frames must take any
// bytes without crashing, and whatever it accepts must be well formed; the
// client's text state must then fold every accepted frame without fault.
#include "Services/Transcription/ServerResponse.h"
#include "Services/Transcription/TranscriptionTextState.h"

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto response = ServerResponse::decode(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!response)
        return 0;
    const ResponseData& d = response->dataOrEmpty();
    qsizetype touched = response->type.size();
    if (d.segments) {
        for (const MeetingSegment& s : *d.segments)
            touched += s.text.size() + s.speakerId.size();
    }
    if (d.channelsPayload) {
        for (const auto* channel : {&d.channelsPayload->microphone, &d.channelsPayload->system}) {
            if (*channel) {
                for (const auto& s : (*channel)->segments)
                    touched += s.text.size();
            }
        }
    }
    // Every accepted number is finite: the decoder rejects the rest.
    if (d.confidence && !std::isfinite(*d.confidence))
        std::abort();
    if (d.segmentStart && !std::isfinite(*d.segmentStart))
        std::abort();

    // Both ways the client reads a frame: during a session and after it sent
    // the session end. A state that already holds text takes the merge roads.
    TranscriptionTextState state;
    state.parse(*response, false);
    state.parse(*response, false);
    state.parse(*response, true);
    touched += state.bestAvailableText().size() + state.textForInjection().size();
    return touched < 0 ? 1 : 0;
}
