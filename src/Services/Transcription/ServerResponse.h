#pragma once

// The envelope of every frame the speech service sends on the live
// transcription socket: a "type" and an optional "data" object. Decoding is
// strict: a frame whose "type" is missing or not a string, whose "data" is not
// an object, or whose data holds a known key with a value of the wrong JSON
// type (also inside nested objects, or a nested object missing a required key)
// does not decode at all. Unknown keys are ignored; null reads as absent.
//
// Depends on Qt Core only, so that the fuzz target can build it on its own.

#include "Data/Models/MeetingSegment.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

struct ChannelsPayload {
    struct SegmentData {
        QString text;
        double start = 0;
        double end = 0;
    };
    struct ChannelData {
        std::vector<SegmentData> segments;
        std::optional<qint64> totalDurationMs;
        std::optional<qint64> wordCount;
    };
    std::optional<ChannelData> microphone;
    std::optional<ChannelData> system;
};

struct LanguageMismatchPayload {
    QString configuredLanguage;
    QString detectedLanguage;
    QString detectedLanguageName;
    double confidence = 0;
};

// Every key of a frame's "data"; each is optional.
struct ResponseData {
    std::optional<QString> sessionId;            // "session_id"
    std::optional<QString> sttProvider;          // "stt_provider"
    std::optional<QString> text;                 // "text"
    std::optional<float> confidence;             // "confidence"
    std::optional<QString> language;             // "language"
    std::optional<QString> languageDetected;     // "language_detected"
    std::optional<qint64> wordCount;             // "word_count"
    std::optional<qint64> durationMs;            // "duration_ms"
    std::optional<QString> metricsId;            // "metrics_id"
    std::optional<QString> transcriptionId;      // "transcription_id"
    std::optional<QString> code;                 // "code"
    std::optional<QString> message;              // "message"
    std::optional<QString> speaker;              // "speaker"
    std::optional<QString> sourceChannel;        // "source_channel"
    std::optional<QString> channel;              // "channel"
    std::optional<double> segmentStart;          // "segment_start"
    std::optional<double> segmentEnd;            // "segment_end"
    std::optional<double> timestamp;             // "timestamp"
    std::optional<double> switchTimestamp;       // "switch_timestamp"
    std::optional<qint64> speakerCount;          // "speaker_count"
    std::optional<std::vector<MeetingSegment>> segments; // "segments"
    std::optional<bool> micOnlyFallback;         // "mic_only_fallback"
    std::optional<ChannelsPayload> channelsPayload; // "channels"
    std::optional<bool> cleanupApplied;          // "cleanup_applied"
    std::optional<bool> commandApplied;          // "command_applied"
    std::optional<QString> processedText;        // "processed_text"
    std::optional<QString> originalText;         // "original_text"
    std::optional<QString> plainText;            // "plain_text"
    std::optional<QString> labeledText;          // "labeled_text"
    std::optional<qint64> totalWords;            // "total_words"
    std::optional<QString> commandText;          // "command_text"
    std::optional<QString> commandType;          // "command_type"
    std::optional<QString> presetName;           // "preset_name"
    std::optional<QString> status;               // "status"
    std::optional<QString> diarizationTaskId;    // "diarization_task_id"
    std::optional<QString> diarizationStatus;    // "diarization_status"
    std::optional<QString> taskId;               // "task_id"
    std::optional<QString> error;                // "error"
    std::optional<QString> summary;              // "summary"
    std::optional<QString> actionItems;          // "action_items"
    std::optional<LanguageMismatchPayload> languageMismatch; // "language_mismatch"
    std::optional<QString> detectedLanguage;     // "detected_language"
    std::optional<qint64> remainingMs;           // "remaining_ms"
    std::optional<qint64> maxDurationMs;         // "max_duration_ms"
    std::optional<QString> warningLevel;         // "warning_level"
    std::optional<qint64> maxSessionDurationMs;  // "max_session_duration_ms"
};

struct ServerResponse {
    QString type;
    std::optional<ResponseData> data; // absent and null alike

    // The frame's UTF-8 JSON text; nullopt when it does not decode.
    static std::optional<ServerResponse> decode(const QByteArray& utf8);

    // The data, or an empty one when the frame has none.
    const ResponseData& dataOrEmpty() const;
};
