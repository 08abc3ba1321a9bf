/*
 * Defines one value type that carries any recording event or request as a variant of small
 * structs. Code builds an action through the named factories, which return a case struct that the
 * converting constructor wraps. A consumer then looks at it with is(), as() or a visit of value().
 * A new case needs its struct, a place in Value, a factory and a name at the same position in the
 * table of caseName().
 */
#pragma once

#include "Features/Recording/DurationLimitInfo.h"
#include "Features/Recording/RecordingError.h"
#include "Features/Recording/RecordingPayloadTypes.h"

#include <QString>

#include <optional>
#include <variant>

// The notification that hides the "saved to history" hint (no "murmelo." prefix).
inline const QString hideSavedToHistoryTooltipNotification = QStringLiteral("hideSavedToHistoryTooltip");

// Everything that can happen to a recording. Each case is a small struct;
// equality is per case: the same case and equal payloads, except that two
// captured chunks are equal when their sequence numbers are, and two failures
// when their errors' descriptions are.
class RecordingAction {
public:
    // Carries the wanted value rather than a toggle, so handling the same action twice can lead to
    // the same result.
    struct SetHovering { bool value = false; bool operator==(const SetHovering&) const = default; };
    struct SetHandsOff { bool value = false; bool operator==(const SetHandsOff&) const = default; };
    struct SetMeetingPreConfirmed { bool value = false; bool operator==(const SetMeetingPreConfirmed&) const = default; };
    // Several cases here share a name with a case of RecordingError but are separate types, so
    // code using both classes must qualify them.
    struct ConnectionFailed { QString message; bool operator==(const ConnectionFailed&) const = default; };
    // Carries the error text beside the recovered text, while RecordingError::ConnectionLost keeps
    // only the recovered text.
    struct ConnectionLost {
        QString error;
        QString recoveredText;
        bool operator==(const ConnectionLost&) const = default;
    };
    // An absent maxDurationMs is not the same as zero: two sessions that differ only in this are
    // unequal.
    struct SessionStarted {
        QString sessionId;
        bool isMeeting = false;
        std::optional<qint64> maxDurationMs;
        bool operator==(const SessionStarted&) const = default;
    };
    struct SessionStartFailed { QString message; bool operator==(const SessionStartFailed&) const = default; };
    // The comparison looks at the sequence number alone, which avoids comparing audio data. Chunks
    // from two different recordings that carry the same number therefore count as equal.
    struct AudioChunkCaptured {
        AudioChunk chunk;
        bool operator==(const AudioChunkCaptured& other) const { return chunk.sequence == other.chunk.sequence; }
    };
    // Levels are compared exactly, so 0.50 and 0.51 are different actions, and a NaN level is not
    // even equal to itself.
    struct AudioLevelUpdated { float level = 0; bool operator==(const AudioLevelUpdated&) const = default; };
    struct SystemAudioLevelUpdated { float level = 0; bool operator==(const SystemAudioLevelUpdated&) const = default; };
    struct AudioCaptureFailed { QString message; bool operator==(const AudioCaptureFailed&) const = default; };
    // The speaker and the source channel are optional separately, so one can be known without the
    // other. An absent speaker and an empty speaker name compare as different.
    struct PartialTranscriptReceived {
        QString text;
        float confidence = 0;
        std::optional<QString> speaker;
        std::optional<QString> sourceChannel;
        bool operator==(const PartialTranscriptReceived&) const = default;
    };
    // Equality is handed to TranscriptionResult, so what makes two results the same is decided
    // there.
    struct FinalTranscriptReceived {
        TranscriptionResult result;
        bool operator==(const FinalTranscriptReceived& other) const { return result == other.result; }
    };
    // Holds the same update in two forms plus its word count. The count is passed in and not
    // worked out from the text, so the sender must keep the three in step.
    struct MeetingTextUpdated {
        QString labeledText;
        QString plainText;
        qint64 totalWords = 0;
        bool operator==(const MeetingTextUpdated&) const = default;
    };
    struct SessionEnded { std::optional<QString> metricsId; bool operator==(const SessionEnded&) const = default; };
    struct TranscriptionError { QString message; bool operator==(const TranscriptionError&) const = default; };
    struct DurationLimitReached { DurationLimitInfo info; bool operator==(const DurationLimitReached&) const = default; };
    // Both times are in milliseconds: 60000 of 3600000 means one minute left of an hour.
    struct DurationWarning {
        qint64 remainingMs = 0;
        qint64 maxDurationMs = 0;
        QString warningLevel;
        bool operator==(const DurationWarning&) const = default;
    };
    struct CommandDetected {
        QString commandText;
        QString commandType;
        bool operator==(const CommandDetected&) const = default;
    };
    // Keeps the original text next to the processed one, so a receiver can still fall back on or
    // show what was there before.
    struct CommandResult {
        QString processedText;
        QString originalText;
        bool operator==(const CommandResult&) const = default;
    };
    struct TextInjectionFailed { QString message; bool operator==(const TextInjectionFailed&) const = default; };
    // Comparing two of these looks up the error descriptions in the current interface language, so
    // different error cases with the same wording are equal.
    struct RecordingFailed {
        RecordingError error;
        bool operator==(const RecordingFailed& other) const { return error == other.error; }
    };

// Makes a case without payload. Each name becomes its own type, which lets the variant tell the
// cases apart, and two values of the same type are always equal.
#define MURMELO_EMPTY_CASE(Name) \
    struct Name { bool operator==(const Name&) const = default; };
    MURMELO_EMPTY_CASE(StartRecording)
    MURMELO_EMPTY_CASE(StopRecording)
    MURMELO_EMPTY_CASE(CancelRecording)
    MURMELO_EMPTY_CASE(ShowCancelledMessage)
    MURMELO_EMPTY_CASE(ShowSavedToHistory)
    MURMELO_EMPTY_CASE(ShowMeetingProcessingHint)
    MURMELO_EMPTY_CASE(HideSavedToHistory)
    MURMELO_EMPTY_CASE(ShowSessionTimeLimitWarning)
    MURMELO_EMPTY_CASE(HideSessionTimeLimitWarning)
    MURMELO_EMPTY_CASE(ConnectionEstablished)
    MURMELO_EMPTY_CASE(AudioCaptureStarted)
    MURMELO_EMPTY_CASE(CommandProcessing)
    MURMELO_EMPTY_CASE(TextInjected)
    MURMELO_EMPTY_CASE(RecordingCompleted)
    MURMELO_EMPTY_CASE(Reset)
#undef MURMELO_EMPTY_CASE

    using Value = std::variant<SetHovering, SetHandsOff, SetMeetingPreConfirmed, ConnectionFailed, ConnectionLost,
                               SessionStarted, SessionStartFailed, AudioChunkCaptured, AudioLevelUpdated,
                               SystemAudioLevelUpdated, AudioCaptureFailed, PartialTranscriptReceived,
                               FinalTranscriptReceived, MeetingTextUpdated, SessionEnded, TranscriptionError,
                               DurationLimitReached, DurationWarning, CommandDetected, CommandResult,
                               TextInjectionFailed, RecordingFailed, StartRecording, StopRecording, CancelRecording,
                               ShowCancelledMessage, ShowSavedToHistory, ShowMeetingProcessingHint,
                               HideSavedToHistory, ShowSessionTimeLimitWarning, HideSessionTimeLimitWarning,
                               ConnectionEstablished, AudioCaptureStarted, CommandProcessing, TextInjected,
                               RecordingCompleted, Reset>;

    // Deliberately implicit, so that each factory can return its case struct directly. The
    // constraint removes this constructor for types that Value cannot be built from, so such a
    // type is turned down at the call instead of failing inside the constructor.
    template <typename Case, typename = std::enable_if_t<std::is_constructible_v<Value, Case&&>>>
    RecordingAction(Case value) : m_value(std::move(value)) { }

    // The cases by name.
    static RecordingAction setHovering(bool value) { return SetHovering { value }; }
    static RecordingAction setHandsOff(bool value) { return SetHandsOff { value }; }
    static RecordingAction setMeetingPreConfirmed(bool value) { return SetMeetingPreConfirmed { value }; }
    static RecordingAction connectionFailed(QString message) { return ConnectionFailed { std::move(message) }; }
    // Both arguments are strings, so swapping them still compiles: the error comes first, then the
    // recovered text.
    static RecordingAction connectionLost(QString error, QString recoveredText)
    {
        return ConnectionLost { std::move(error), std::move(recoveredText) };
    }
    // Pass std::nullopt when no maximum is known; a zero would be kept as a real value.
    static RecordingAction sessionStarted(QString sessionId, bool isMeeting, std::optional<qint64> maxDurationMs)
    {
        return SessionStarted { std::move(sessionId), isMeeting, maxDurationMs };
    }
    static RecordingAction sessionStartFailed(QString message) { return SessionStartFailed { std::move(message) }; }
    static RecordingAction audioChunkCaptured(AudioChunk chunk) { return AudioChunkCaptured { std::move(chunk) }; }
    static RecordingAction audioLevelUpdated(float level) { return AudioLevelUpdated { level }; }
    static RecordingAction systemAudioLevelUpdated(float level) { return SystemAudioLevelUpdated { level }; }
    static RecordingAction audioCaptureFailed(QString message) { return AudioCaptureFailed { std::move(message) }; }
    static RecordingAction partialTranscriptReceived(QString text, float confidence, std::optional<QString> speaker,
                                                     std::optional<QString> sourceChannel)
    {
        return PartialTranscriptReceived { std::move(text), confidence, std::move(speaker), std::move(sourceChannel) };
    }
    static RecordingAction finalTranscriptReceived(TranscriptionResult result)
    {
        return FinalTranscriptReceived { std::move(result) };
    }
    // The labelled text goes first and the plain text second; the compiler cannot notice a swap.
    static RecordingAction meetingTextUpdated(QString labeledText, QString plainText, qint64 totalWords)
    {
        return MeetingTextUpdated { std::move(labeledText), std::move(plainText), totalWords };
    }
    static RecordingAction sessionEnded(std::optional<QString> metricsId) { return SessionEnded { std::move(metricsId) }; }
    static RecordingAction transcriptionError(QString message) { return TranscriptionError { std::move(message) }; }
    static RecordingAction durationLimitReached(DurationLimitInfo info) { return DurationLimitReached { info }; }
    // The remaining time comes before the maximum, and both have the same type.
    static RecordingAction durationWarning(qint64 remainingMs, qint64 maxDurationMs, QString warningLevel)
    {
        return DurationWarning { remainingMs, maxDurationMs, std::move(warningLevel) };
    }
    static RecordingAction commandDetected(QString commandText, QString commandType)
    {
        return CommandDetected { std::move(commandText), std::move(commandType) };
    }
    // The processed text comes first, although it is produced from the second argument.
    static RecordingAction commandResult(QString processedText, QString originalText)
    {
        return CommandResult { std::move(processedText), std::move(originalText) };
    }
    static RecordingAction textInjectionFailed(QString message) { return TextInjectionFailed { std::move(message) }; }
    static RecordingAction recordingFailed(RecordingError error) { return RecordingFailed { std::move(error) }; }
    static RecordingAction startRecording() { return StartRecording {}; }
    static RecordingAction stopRecording() { return StopRecording {}; }
    static RecordingAction cancelRecording() { return CancelRecording {}; }
    static RecordingAction showCancelledMessage() { return ShowCancelledMessage {}; }
    static RecordingAction showSavedToHistory() { return ShowSavedToHistory {}; }
    static RecordingAction showMeetingProcessingHint() { return ShowMeetingProcessingHint {}; }
    static RecordingAction hideSavedToHistory() { return HideSavedToHistory {}; }
    static RecordingAction showSessionTimeLimitWarning() { return ShowSessionTimeLimitWarning {}; }
    static RecordingAction hideSessionTimeLimitWarning() { return HideSessionTimeLimitWarning {}; }
    static RecordingAction connectionEstablished() { return ConnectionEstablished {}; }
    static RecordingAction audioCaptureStarted() { return AudioCaptureStarted {}; }
    static RecordingAction commandProcessing() { return CommandProcessing {}; }
    static RecordingAction textInjected() { return TextInjected {}; }
    static RecordingAction recordingCompleted() { return RecordingCompleted {}; }
    static RecordingAction reset() { return Reset {}; }

    const Value& value() const { return m_value; }
    // Case must be one of the structs listed in Value; any other type does not compile.
    template <typename Case> bool is() const { return std::holds_alternative<Case>(m_value); }
    // Returns null when another case is held, so the result must be tested before use. The pointer
    // refers into this action and must not outlive it or be kept across an assignment to it.
    template <typename Case> const Case* as() const { return std::get_if<Case>(&m_value); }

    // The case's name, for diagnostic lines (carries no payload).
    QString caseName() const;

    // The variant compares the held case first and the payload only when the cases match, so
    // StartRecording and StopRecording differ although both are empty.
    friend bool operator==(const RecordingAction& a, const RecordingAction& b) { return a.m_value == b.m_value; }

private:
    // There is no default constructor, so an action is always created with a case in it.
    Value m_value;
};
