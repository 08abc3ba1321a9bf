#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

// The JSON answers of the transcription HTTP endpoints. Decoding is strict:
// a required key that is missing, null or of another type, or an optional key
// of another type, makes the whole body undecodable; unknown keys are ignored.

// POST "/transcription/file".
struct TranscriptionFileResponse {
    std::optional<QString> transcriptionId;
    QString text;
    std::optional<QString> languageDetected;
    std::optional<qint64> durationMs;
    std::optional<qint64> wordCount;

    static std::optional<TranscriptionFileResponse> decode(const QByteArray& json);
};

// One stretch of one speaker's speech.
struct DiarizeSegment {
    QString speakerId;
    QString speakerLabel;
    QString text;
    double start = 0;
    double end = 0;
    QString startFormatted;
    QString endFormatted;
};

// POST "/transcription/diarize".
struct DiarizeResponse {
    std::vector<DiarizeSegment> segments;
    qint64 speakerCount = 0;
    QString processedText;
    QString plainText;
    QString sttProvider;
    std::optional<QString> languageDetected;
    std::optional<qint64> durationMs;
    std::optional<qint64> totalWords;
    std::optional<QString> summary;
    std::optional<QString> actionItems;

    static std::optional<DiarizeResponse> decode(const QByteArray& json);
};

// GET "/transcription/diarization/<task>" and "/transcription/recording/<id>/diarization".
struct DiarizationPollResponse {
    QString status;
    std::optional<QString> taskId;
    std::optional<std::vector<DiarizeSegment>> segments;
    std::optional<qint64> speakerCount;
    std::optional<QString> plainText;
    std::optional<QString> processedText;
    std::optional<QString> languageDetected;
    std::optional<qint64> durationMs;
    std::optional<qint64> totalWords;
    std::optional<QString> sttProvider;
    std::optional<QString> message;
    std::optional<QString> summary;
    std::optional<QString> actionItems;

    static std::optional<DiarizationPollResponse> decode(const QByteArray& json);
};
