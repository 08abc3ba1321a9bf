#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

// The JSON description of one recording kept on disk as raw PCM. Keys are the
// field names in declaration order; optional fields are left out when absent
// (a null reads as absent). Dates are ISO 8601 in UTC with whole seconds and
// "Z"; a date with a fraction of a second does not read.
struct PendingAudioMetadata {
    static constexpr const char* reasonInProgress = "in_progress";
    static constexpr const char* reasonCompleted = "completed";
    static constexpr const char* reasonRetranscribe = "retranscribe";
    // Written at launch for a pair whose run died before its stop road ran.
    static constexpr const char* reasonRecoveredInterruptedRun = "recovered_interrupted_run";
    // Written for a pair whose metadata did not read, rebuilt from its record.
    static constexpr const char* reasonRebuiltMetadata = "rebuilt_unreadable_metadata";

    QString id;
    QDateTime createdAt;
    qint64 durationMs = 0;
    QString primaryLanguage;
    std::optional<QString> secondaryLanguage;
    std::optional<QString> targetApp;
    std::optional<qint64> targetAppPid;
    QString userId;
    qint64 sampleRate = 16000;
    qint64 channels = 1;
    qint64 bitDepth = 16;
    qint64 chunkCount = 0;
    qint64 totalBytes = 0;
    QString reason;
    std::optional<QString> systemAudioId;
    std::optional<qint64> systemAudioChunkCount;
    std::optional<qint64> systemAudioTotalBytes;
    std::optional<QDateTime> completedAt;
    std::optional<QString> clientRecordingId;
    std::optional<qint64> emptyResultCount;
    // Whether the recording's run decided a meeting (at its start, by a
    // switch, an accepted prompt or a promotion). Absent in metadata written
    // before runs recorded their decision.
    std::optional<bool> isMeetingMode;

    bool isInProgress() const { return reason == QLatin1String(reasonInProgress); }
    bool isRetained() const { return completedAt.has_value(); }
    // Waits for a transcription: not being recorded and not completed.
    bool isPending() const { return !isInProgress() && !isRetained(); }

    // Names a second channel (the computer's audio) that holds audio.
    bool hasSystemAudio() const { return systemAudioId && systemAudioChunkCount.value_or(0) >= 1; }
    // Whether the recording is a meeting's: what its run decided. Metadata
    // without the decision reads as a meeting when its second channel holds
    // audio. Every reader that tells a meeting from a dictation by its
    // metadata asks here.
    bool isMeetingRecording() const { return isMeetingMode ? *isMeetingMode : hasSystemAudio(); }
    // The second channel that belongs to the recording, to be mixed with the
    // microphone: a meeting's. The computer's sound captured beside a
    // dictation (a speculation that was not promoted) does not belong to it.
    // Metadata without the decision names its channel as before.
    std::optional<QString> meetingSystemAudioId() const
    {
        return isMeetingMode && !*isMeetingMode ? std::nullopt : systemAudioId;
    }
    std::optional<QString> systemAudioPcmFileName() const;

    // Pretty-printed JSON, one key per line.
    QByteArray encode() const;
    static std::optional<PendingAudioMetadata> decode(const QByteArray& json);

    static QString formatDate(const QDateTime& date);
    static std::optional<QDateTime> parseDate(const QString& text);
};
