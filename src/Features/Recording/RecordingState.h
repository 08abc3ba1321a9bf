/*
 * Defines the value that describes a recording and the smaller value the pill is drawn from.
 * Status holds the current kind and, for an error, the error itself; the remaining fields are
 * plain data beside it, and nothing here ties them to the status. pillState looks at the status
 * first and then picks the fields that case needs. Both types can be compared, and two pills can
 * be equal while the full states differ, for example when chunksSent alone has grown.
 */
#pragma once

#include "Features/Recording/RecordingError.h"

#include <QDateTime>
#include <QString>

#include <algorithm>
#include <optional>

// What the floating pill shows, condensed from the recording state.
struct PillVisualState {
    enum class Kind { recording, processingCommand, error, idle, hovering, processing };

    Kind kind = Kind::idle;
    float audioLevel = 0.0f; // recording
    QString text;            // recording: partial text; processingCommand: status; error: description

    // The factories set the payload of their case and leave the rest at zero or empty, so a stale
    // level or text does not travel into another case.
    static PillVisualState recording(float audioLevel, QString partialText)
    {
        return { Kind::recording, audioLevel, std::move(partialText) };
    }
    static PillVisualState processingCommand(QString status) { return { Kind::processingCommand, 0.0f, std::move(status) }; }
    static PillVisualState error(QString description) { return { Kind::error, 0.0f, std::move(description) }; }
    static PillVisualState idle() { return { Kind::idle, 0.0f, {} }; }
    static PillVisualState hovering() { return { Kind::hovering, 0.0f, {} }; }
    static PillVisualState processing() { return { Kind::processing, 0.0f, {} }; }

    // Same case and equal payloads.
    friend bool operator==(const PillVisualState& a, const PillVisualState& b);
};

// The one value the recording store holds. Only the reducer produces new ones.
struct RecordingState {
    // Where the recording stands.
    class Status {
    public:
        enum class Kind { idle, connecting, recording, recordingOffline, processing, error };

        Status() = default;
        static Status idle() { return Status(Kind::idle); }
        static Status connecting() { return Status(Kind::connecting); }
        static Status recording() { return Status(Kind::recording); }
        static Status recordingOffline() { return Status(Kind::recordingOffline); }
        static Status processing() { return Status(Kind::processing); }
        static Status error(RecordingError error)
        {
            // The constructor that takes a kind is private, so outside code gets an error status
            // through this factory, which fills in the error in the same step.
            Status status(Kind::error);
            status.m_error.emplace(std::move(error));
            return status;
        }

        Kind kind() const { return m_kind; }
        const std::optional<RecordingError>& error() const { return m_error; }

        // connecting, recording or recordingOffline.
        bool isRecordingLike() const
        {
            return m_kind == Kind::connecting || m_kind == Kind::recording || m_kind == Kind::recordingOffline;
        }
        // Textual form for diagnostic lines; an error shows its case, not its text.
        QString name() const;

        // Same case; errors compared by their descriptions.
        friend bool operator==(const Status& a, const Status& b)
        {
            if (a.m_kind != b.m_kind)
                return false;
            // m_error counts just between two errors; for the other kinds a matching kind is
            // enough.
            return a.m_kind != Kind::error || a.m_error == b.m_error;
        }

    private:
        explicit Status(Kind kind) : m_kind(kind) { }
        Kind m_kind = Kind::idle;
        std::optional<RecordingError> m_error;
    };

    Status status;
    bool isHandsOff = false;
    bool meetingPreConfirmed = false;
    bool meetingPreConfirmedSnapshot = false;
    QString partialText;
    QString finalText;
    QString detectedLanguage;
    float confidence = 0.0f;
    std::optional<qint64> durationWarningRemainingMs;
    std::optional<QString> durationWarningLevel;
    float audioLevel = 0.0f;
    float systemAudioLevel = 0.0f;
    qint64 chunksSent = 0;
    std::optional<QString> sessionId;
    std::optional<QDateTime> startTime;
    QString meetingLabeledText;
    QString meetingPlainText;
    qint64 meetingTotalWords = 0;
    std::optional<QString> commandStatusMessage;
    bool isHovering = false;
    bool savedToHistoryHintVisible = false;
    std::optional<QString> savedToHistoryHintMessage;
    bool sessionTimeLimitWarning = false;
    std::optional<QString> activeApplicationName;

    // connecting, recording, recordingOffline or processing.
    bool isBusy() const { return status.isRecordingLike() || status.kind() == Status::Kind::processing; }
    // The louder source wins, not the sum: 0.2 in audioLevel and 0.6 in systemAudioLevel show as
    // 0.6.
    float displayAudioLevel() const { return std::max(audioLevel, systemAudioLevel); }
    PillVisualState pillState() const;

    // Compares member by member, so a field added above takes part by itself and its type needs an
    // operator==. Levels are compared exactly, without a tolerance.
    friend bool operator==(const RecordingState&, const RecordingState&) = default;
};
