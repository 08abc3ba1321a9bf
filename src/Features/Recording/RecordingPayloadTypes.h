#pragma once

// The value types of other subsystems that recording actions carry: the
// captured audio chunk and one final transcript. Their own headers are used
// once they are part of the tree; until then these local definitions, with
// the same fields, stand in for them.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

#if __has_include("Services/Audio/AudioServiceProtocol.h")
#include "Services/Audio/AudioServiceProtocol.h"
#else
// One piece of captured audio: 16 kHz mono signed 16-bit PCM.
struct AudioChunk {
    qint64 sequence = 0;
    QByteArray data;
    QDateTime timestamp;
    float level = 0.0f;
    QString source;

    AudioChunk() = default;
    AudioChunk(qint64 sequence, QByteArray data, QDateTime timestamp, float level, QString source)
        : sequence(sequence), data(std::move(data)), timestamp(std::move(timestamp)), level(level),
          source(std::move(source))
    {
    }
};
#endif

#if __has_include("Services/Transcription/WebSocketServiceProtocol.h")
#include "Services/Transcription/WebSocketServiceProtocol.h"
#else
// One final piece of recognised text.
struct TranscriptionResult {
    QString text;
    QString language;
    float confidence = 0.0f;
    qint64 wordCount = 0;
    qint64 durationMs = 0;
    std::optional<QString> speaker;
    std::optional<QString> sourceChannel;
    std::optional<double> segmentStart;
    std::optional<double> segmentEnd;

    friend bool operator==(const TranscriptionResult&, const TranscriptionResult&) = default;
};
#endif
