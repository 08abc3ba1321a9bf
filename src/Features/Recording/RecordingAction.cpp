/*
 * Maps the case held by an action to a fixed name through a table indexed by the variant's
 * position. The table must keep the order of Value: ConnectionLost has index 4 and so reads the
 * fifth name.
 */
#include "Features/Recording/RecordingAction.h"

QString RecordingAction::caseName() const
{
    static const char* const names[] = {
        "setHovering", "setHandsOff", "setMeetingPreConfirmed", "connectionFailed", "connectionLost",
        "sessionStarted", "sessionStartFailed", "audioChunkCaptured", "audioLevelUpdated",
        "systemAudioLevelUpdated", "audioCaptureFailed", "partialTranscriptReceived", "finalTranscriptReceived",
        "meetingTextUpdated", "sessionEnded", "transcriptionError", "durationLimitReached", "durationWarning",
        "commandDetected", "commandResult", "textInjectionFailed", "recordingFailed", "startRecording",
        "stopRecording", "cancelRecording", "showCancelledMessage", "showSavedToHistory",
        "showMeetingProcessingHint", "hideSavedToHistory", "showSessionTimeLimitWarning",
        "hideSessionTimeLimitWarning", "connectionEstablished", "audioCaptureStarted", "commandProcessing",
        "textInjected", "recordingCompleted", "reset",
    };
    // Catches a case added without a name, but not two names in the wrong order.
    static_assert(std::size(names) == std::variant_size_v<Value>);
    return QLatin1String(names[m_value.index()]);
}
