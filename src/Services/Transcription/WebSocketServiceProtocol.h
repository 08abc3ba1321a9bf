#pragma once

// The interface through which the recording side drives live transcription,
// and the values that cross it: decoded server events, final transcripts,
// voice-command entries and the client's error type.

#include "Async/Channel.h"
#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/Transcription/WebSocketServiceConfig.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <variant>

// Speaker and channel segments of a meeting (the data model's records).
struct MeetingSegment;
struct ChannelSegment;

// Error of the transcription client; errorDescription() is the user-facing text.
class WebSocketError : public std::exception {
public:
    enum Kind {
        connectionFailed,   // underlying: the cause's description
        receiveFailed,      // underlying: the cause's description
        serverError,        // code, message
        invalidURL,
        notConnected,
        notAuthenticated,
        connectionCancelled,
        sessionStartFailed,
    };

    WebSocketError(Kind kind, QString underlying = {}) : m_kind(kind), m_underlying(std::move(underlying)) { cache(); }
    static WebSocketError server(QString code, QString message)
    {
        WebSocketError e(serverError);
        e.m_code = std::move(code);
        e.m_message = std::move(message);
        e.cache();
        return e;
    }

    Kind kind() const { return m_kind; }
    QString underlyingDescription() const { return m_underlying; }
    QString code() const { return m_code; }
    QString message() const { return m_message; }

    QString errorDescription() const
    {
        switch (m_kind) {
        case connectionFailed: return QStringLiteral("Connection failed: ") + m_underlying;
        case receiveFailed: return QStringLiteral("Failed to receive message: ") + m_underlying;
        case serverError: return QStringLiteral("Server error [") + m_code + QStringLiteral("]: ") + m_message;
        case invalidURL: return QStringLiteral("Invalid WebSocket URL");
        case notConnected: return QStringLiteral("Not connected to server");
        case notAuthenticated: return QStringLiteral("Not authenticated. Please sign in again.");
        case connectionCancelled: return QStringLiteral("Connection cancelled");
        case sessionStartFailed: return QStringLiteral("Failed to start transcription session");
        }
        return {};
    }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    void cache() { m_what = errorDescription().toUtf8(); }

    Kind m_kind;
    QString m_underlying;
    QString m_code;
    QString m_message;
    QByteArray m_what;
};

// One final transcript.
struct TranscriptionResult {
    QString text;
    QString language;
    float confidence = 0.0f;
    int wordCount = 0;
    int durationMs = 0;
    std::optional<QString> speaker;
    std::optional<QString> sourceChannel;
    std::optional<double> segmentStart;
    std::optional<double> segmentEnd;

    friend bool operator==(const TranscriptionResult&, const TranscriptionResult&) = default;
};

// One voice command announced with the session start.
struct VoiceCommandEntry {
    QString trigger;
    QString prompt;
    QString type; // "custom" or "free_prompt"

    QJsonObject toJson() const
    {
        return QJsonObject{{QStringLiteral("trigger"), trigger}, {QStringLiteral("prompt"), prompt},
                           {QStringLiteral("type"), type}};
    }
};

// A language mismatch reported by the session end.
struct LanguageMismatch {
    QString configured;
    QString detected;
    QString detectedName;
    double confidence = 0.0;
};

// The events the client delivers on its message stream.
namespace ServerMessages {
struct SessionStarted { QString sessionId; std::optional<int> maxDurationMs; };
struct PartialTranscript { QString text; float confidence = 0.0f; std::optional<QString> speaker; std::optional<QString> sourceChannel; };
struct FinalTranscript { TranscriptionResult result; };
struct SessionEnded { QString sessionId; std::optional<QString> metricsId; };
struct Error { WebSocketError error; };
struct LanguageDetected { QString language; float confidence = 0.0f; };
struct Unknown { QString type; };
struct ConnectionLost { WebSocketError error; QString recoveredText; };
struct CommandDetected { QString commandText; float confidence = 0.0f; };
struct CommandResult { QString processedText; QString originalText; QString commandType; std::optional<QString> presetName; };
struct DurationWarning { int remainingMs = 0; int maxDurationMs = 0; QString warningLevel; };
struct MeetingModeActivated { double switchTimestamp = 0.0; };
struct MeetingTextUpdate { QString labeledText; QString plainText; int totalWords = 0; };
struct DiarizationComplete {
    QString taskId;
    QString sessionId;
    QList<MeetingSegment> segments;
    int speakerCount = 0;
    QString plainText;
    QString summary;
    QString actionItems;
};
struct DiarizationFailed { QString taskId; QString error; };
struct Connected {};
struct Pong {};
struct CommandProcessing {};
} // namespace ServerMessages

using ServerMessage = std::variant<
    ServerMessages::SessionStarted, ServerMessages::PartialTranscript, ServerMessages::FinalTranscript,
    ServerMessages::SessionEnded, ServerMessages::Error, ServerMessages::LanguageDetected, ServerMessages::Unknown,
    ServerMessages::ConnectionLost, ServerMessages::CommandDetected, ServerMessages::CommandResult,
    ServerMessages::DurationWarning, ServerMessages::MeetingModeActivated, ServerMessages::MeetingTextUpdate,
    ServerMessages::DiarizationComplete, ServerMessages::DiarizationFailed, ServerMessages::Connected,
    ServerMessages::Pong, ServerMessages::CommandProcessing>;

// The live-transcription socket as the recording side holds it. An instance
// lives on the main thread; operations run one at a time on it. Sending
// operations throw WebSocketError(notConnected) unless connected.
class WebSocketServiceProtocol {
public:
    virtual ~WebSocketServiceProtocol() = default;

    virtual bool isConnected() const = 0;
    virtual QString accumulatedText() const = 0;
    virtual QString lastPartialText() const = 0;
    virtual QString savedTextFromDisconnect() const = 0;
    virtual bool hasRecoveredText() const = 0;
    virtual QString bestAvailableText() const = 0;
    virtual std::optional<QString> recoveredText() const = 0;
    virtual bool commandWasApplied() const = 0;
    virtual QString originalTextBeforeCommand() const = 0;
    virtual QString rawTextBeforeCleanup() const = 0;
    virtual int lastSpeakerCount() const = 0;
    virtual QString plainTextForInjection() const = 0;
    virtual QString lastLabeledText() const = 0;
    virtual QString textForInjection() const = 0;
    virtual QList<MeetingSegment> lastMeetingSegments() const = 0;
    virtual QList<ChannelSegment> lastChannelSegments() const = 0;
    virtual bool lastMicOnlyFallback() const = 0;
    virtual std::optional<QString> lastDiarizationTaskId() const = 0;
    virtual std::optional<QString> lastDiarizationStatus() const = 0;
    virtual QString lastMeetingSummary() const = 0;
    virtual QString lastMeetingActionItems() const = 0;
    virtual std::optional<LanguageMismatch> lastLanguageMismatch() const = 0;

    virtual void clearAccumulatedText() = 0;
    virtual void clearAllText() = 0;
    virtual void markRecoveredTextAsUsed() = 0;
    virtual QCoro::Task<void> connect() = 0;
    virtual void disconnect() = 0;
    virtual QCoro::Task<void> startSession(QStringList languages, std::optional<QString> appContext,
                                           std::optional<QStringList> audioSources, std::optional<QString> mode,
                                           std::optional<QList<VoiceCommandEntry>> commands,
                                           bool enhancedTranscription, std::optional<QString> enhancedConsentAt,
                                           std::optional<QString> clientRecordingId) = 0;
    virtual QCoro::Task<void> sendAudio(AudioChunk chunk, std::optional<bool> hasSpeech) = 0;
    virtual QCoro::Task<void> endSession() = 0;
    virtual Channel<ServerMessage> receiveMessages() = 0;
    virtual QCoro::Task<void> sendPing() = 0;
    virtual QCoro::Task<void> sendSwitchToMeeting(double switchTimestamp, QStringList audioSources) = 0;
    virtual QCoro::Task<void> sendSystemAudioStatus(QString status) = 0;

    // The shorter forms: no mode (the client derives it from the audio
    // sources), and no speech flag.
    QCoro::Task<void> startSession(QStringList languages, std::optional<QString> appContext,
                                   std::optional<QStringList> audioSources,
                                   std::optional<QList<VoiceCommandEntry>> commands, bool enhancedTranscription,
                                   std::optional<QString> enhancedConsentAt, std::optional<QString> clientRecordingId)
    {
        return startSession(std::move(languages), std::move(appContext), std::move(audioSources), std::nullopt,
                            std::move(commands), enhancedTranscription, std::move(enhancedConsentAt),
                            std::move(clientRecordingId));
    }
    QCoro::Task<void> sendAudio(AudioChunk chunk) { return sendAudio(std::move(chunk), std::nullopt); }
};
