/*
 * Turns the recording state into what the pill draws, and compares two such pictures. The status
 * picks the pill case; other fields, such as the partial text, the levels and the command message,
 * fill its payload. The switches over the status list its kinds without a default label, so a
 * compiler can warn when a new kind is left out.
 */
#include "Features/Recording/RecordingState.h"

bool operator==(const PillVisualState& a, const PillVisualState& b)
{
    if (a.kind != b.kind)
        return false;
    // Compares the payload the case uses: two recording pills at levels 0.2 and 0.3 differ, while
    // two idle pills are equal whatever their other fields hold.
    switch (a.kind) {
    case PillVisualState::Kind::recording:
        return a.audioLevel == b.audioLevel && a.text == b.text;
    case PillVisualState::Kind::processingCommand:
    case PillVisualState::Kind::error:
        return a.text == b.text;
    default:
        return true;
    }
}

QString RecordingState::Status::name() const
{
    switch (m_kind) {
    case Kind::idle: return QStringLiteral("idle");
    case Kind::connecting: return QStringLiteral("connecting");
    case Kind::recording: return QStringLiteral("recording");
    case Kind::recordingOffline: return QStringLiteral("recordingOffline");
    case Kind::processing: return QStringLiteral("processing");
    case Kind::error: return QStringLiteral("error(") + (m_error ? m_error->caseName() : QString()) + QLatin1Char(')');
    }
    return {};
}

PillVisualState RecordingState::pillState() const
{
    switch (status.kind()) {
    case Status::Kind::idle:
        return isHovering ? PillVisualState::hovering() : PillVisualState::idle();
    case Status::Kind::connecting:
        return PillVisualState::recording(0.0f, QStringLiteral("Connecting..."));
    case Status::Kind::recording:
        return PillVisualState::recording(displayAudioLevel(), partialText);
    case Status::Kind::recordingOffline:
        return PillVisualState::recording(displayAudioLevel(),
                                          partialText.isEmpty() ? QStringLiteral("⏳ Recording continues...") : partialText);
    case Status::Kind::processing:
        // A message that is present but empty still selects processingCommand, as the optional is
        // tested, not its text.
        return commandStatusMessage ? PillVisualState::processingCommand(*commandStatusMessage)
                                    : PillVisualState::processing();
    case Status::Kind::error:
        return PillVisualState::error(status.error() ? status.error()->errorDescription() : QString());
    }
    return PillVisualState::idle();
}
