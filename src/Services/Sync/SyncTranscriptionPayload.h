#pragma once

#include "Data/Models/ChannelSegment.h"
#include "Data/Models/MeetingSegment.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class TranscriptionRecord;

// The sync's one date form: UTC with three fraction digits and "Z"
// (2025-01-31T08:15:30.123Z). Reading accepts that form only; anything else
// counts as no date.
struct SyncIsoFormatter {
    static QString string(const QDateTime& time);
    static std::optional<QDateTime> date(const QString& text);
};

// The plaintext of one synced history record: a JSON object with the field
// names below as keys. Absent optional values are left out; the encoder never
// writes null. Decoding requires id, text, createdAt, durationMs, wordCount
// and isFavorite; optional keys may be missing or null; a value of the wrong
// type fails the whole document; unknown keys are ignored.
struct SyncTranscriptionPayload {
    QString id;
    QString text;
    std::optional<QString> sessionId;
    std::optional<QString> languageDetected;
    QString createdAt;
    qint64 durationMs = 0;
    qint64 wordCount = 0;
    std::optional<QString> sourceApp;
    bool isFavorite = false;
    std::optional<QString> title;
    std::optional<QString> userId;
    std::optional<QString> sourceDevice;
    std::optional<QStringList> tagNames;
    std::optional<QString> updatedAt;
    std::optional<bool> isMeetingMode;
    std::optional<qint64> speakerCount;
    std::optional<QString> rawText;
    std::optional<std::vector<MeetingSegment>> meetingSegments;
    std::optional<QMap<QString, QString>> speakerNames;
    std::optional<std::vector<ChannelSegment>> channelSegments;
    std::optional<double> meetingSwitchTimestamp;
    std::optional<QString> meetingSummary;
    std::optional<QString> meetingActionItems;

    // The payload the push sends for a record.
    static SyncTranscriptionPayload from(const TranscriptionRecord& record);
    // A record's speaker and channel segments as it stores them (JSON).
    struct StoredSegments {
        std::optional<QByteArray> meeting;
        std::optional<QByteArray> channel;
    };
    // The same payload with its segments left undecoded in `segments`: a long
    // meeting's take much of the work, which readSegments() then does (on a
    // worker thread, say).
    static SyncTranscriptionPayload from(const TranscriptionRecord& record, StoredSegments& segments);
    void readSegments(const StoredSegments& segments);

    // nullopt when a number is not finite (JSON cannot carry it).
    std::optional<QByteArray> encode() const;
    // nullopt when the bytes are not such a document.
    static std::optional<SyncTranscriptionPayload> decode(const QByteArray& json);
};
