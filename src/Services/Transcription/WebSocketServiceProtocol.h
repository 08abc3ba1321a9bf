#pragma once

// The interface through which the recording side drives live transcription,
// and the values that cross it: decoded server events, final transcripts,
// voice-command entries and the client's error type.

#include "Async/CancellationToken.h"
#include "Async/Channel.h"
#include "Data/Models/ChannelSegment.h"
#include "Data/Models/MeetingSegment.h"
#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/Transcription/WebSocketServiceConfig.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <variant>
#include <vector>

// Why a socket failed before or while it was open. The recording start tells
// an upgrade refused by the service (a rejected token: refresh once and try
// again) from everything else.
struct SocketFailure {
    enum Kind {
        cancelled,      // our own disconnect() (or the caller) ended the attempt
        upgradeRefused, // the service answered the handshake with an HTTP status, not 101
        timeout,        // the connect limit passed
        other,          // transport, TLS, DNS, a dropped connection
    };
    Kind kind = other;
    QString description; // what the user is shown
    QString cause; // the technical cause, for the log (Qt's text, the refused status)
    int httpStatus = 0; // the refused upgrade's status, when known

    static QString kindName(Kind kind);
    // A QAbstractSocket::SocketError of a QWebSocket with its error text.
    static SocketFailure fromSocketError(int error, const QString& text);
    // A failure of our own making (our disconnect, the connect limit, a close).
    static SocketFailure ofKind(Kind kind);
    // The cause when one was recorded, else the description.
    QString logText() const { return cause.isEmpty() ? description : cause; }
};

// Error of the transcription client; errorDescription() is the user-facing text.
class WebSocketError : public std::exception {
public:
    enum Kind {
        connectionFailed,   // underlying: the cause
        receiveFailed,      // underlying: the cause
        serverError,        // code, message
        invalidURL,
        notConnected,
        notAuthenticated,
        connectionCancelled,
        sessionStartFailed,
    };

    WebSocketError(Kind kind, QString underlying = {})
        : m_kind(kind)
    {
        m_failure.description = std::move(underlying);
        cache();
    }
    WebSocketError(Kind kind, SocketFailure failure)
        : m_kind(kind)
        , m_failure(std::move(failure))
    {
        cache();
    }
    static WebSocketError server(QString code, QString message)
    {
        WebSocketError e(serverError);
        e.m_code = std::move(code);
        e.m_message = std::move(message);
        e.cache();
        return e;
    }

    Kind kind() const { return m_kind; }
    // The cause of connectionFailed and receiveFailed.
    const SocketFailure& underlying() const { return m_failure; }
    QString underlyingDescription() const { return m_failure.description; }
    QString code() const { return m_code; }
    QString message() const { return m_message; }

    // True for a connectionFailed whose cause is an upgrade the service refused.
    bool isUpgradeRefused() const
    {
        return m_kind == connectionFailed && m_failure.kind == SocketFailure::upgradeRefused;
    }

    QString errorDescription() const
    {
        switch (m_kind) {
        case connectionFailed: return QStringLiteral("Connection failed: ") + m_failure.description;
        case receiveFailed: return QStringLiteral("Failed to receive message: ") + m_failure.description;
        case serverError: return QStringLiteral("Server error [") + m_code + QStringLiteral("]: ") + m_message;
        case invalidURL: return QStringLiteral("Invalid WebSocket URL");
        case notConnected: return QStringLiteral("Not connected to server");
        case notAuthenticated: return QStringLiteral("Not authenticated. Please sign in again.");
        case connectionCancelled: return QStringLiteral("Connection cancelled");
        case sessionStartFailed: return QStringLiteral("Failed to start transcription session");
        }
        return {};
    }
    // What went wrong, for a screen that says "connection failed" itself: a
    // failed connection's cause alone, otherwise the whole description.
    QString causeDescription() const
    {
        return m_kind == connectionFailed && !m_failure.description.isEmpty() ? m_failure.description
                                                                              : errorDescription();
    }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    void cache() { m_what = errorDescription().toUtf8(); }

    Kind m_kind;
    SocketFailure m_failure;
    QString m_code;
    QString m_message;
    QByteArray m_what;
};

// One final transcript.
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
    friend bool operator==(const VoiceCommandEntry&, const VoiceCommandEntry&) = default;
};

// A language mismatch reported by the session end.
struct LanguageMismatch {
    QString configured;
    QString detected;
    QString detectedName;
    double confidence = 0.0;

    friend bool operator==(const LanguageMismatch&, const LanguageMismatch&) = default;
};

// The events the client delivers on its message stream.
namespace ServerMessages {
struct SessionStarted { QString sessionId; std::optional<qint64> maxDurationMs; };
struct PartialTranscript { QString text; float confidence = 0.0f; std::optional<QString> speaker; std::optional<QString> sourceChannel; };
struct FinalTranscript { TranscriptionResult result; };
struct SessionEnded { QString sessionId; std::optional<QString> metricsId; };
struct Error { WebSocketError error; };
struct LanguageDetected { QString language; float confidence = 0.0f; };
struct Unknown { QString type; };
struct ConnectionLost { WebSocketError error; QString recoveredText; };
struct CommandDetected { QString commandText; float confidence = 0.0f; };
struct CommandResult { QString processedText; QString originalText; QString commandType; std::optional<QString> presetName; };
struct DurationWarning { qint64 remainingMs = 0; qint64 maxDurationMs = 0; QString warningLevel; };
struct MeetingModeActivated { double switchTimestamp = 0.0; };
struct MeetingTextUpdate { QString labeledText; QString plainText; qint64 totalWords = 0; };
struct DiarizationComplete {
    QString taskId;
    QString sessionId;
    std::vector<MeetingSegment> segments;
    qint64 speakerCount = 0;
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
// lives on the main thread; its operations run one at a time there and give
// way to others only while they wait. Sending operations throw
// WebSocketError(notConnected) unless connected.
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
    virtual qint64 lastSpeakerCount() const = 0;
    virtual QString plainTextForInjection() const = 0;
    virtual QString lastLabeledText() const = 0;
    virtual QString textForInjection() const = 0;
    virtual std::vector<MeetingSegment> lastMeetingSegments() const = 0;
    virtual std::vector<ChannelSegment> lastChannelSegments() const = 0;
    virtual bool lastMicOnlyFallback() const = 0;
    virtual std::optional<QString> lastDiarizationTaskId() const = 0;
    virtual std::optional<QString> lastDiarizationStatus() const = 0;
    virtual QString lastMeetingSummary() const = 0;
    virtual QString lastMeetingActionItems() const = 0;
    virtual std::optional<LanguageMismatch> lastLanguageMismatch() const = 0;

    virtual void clearAccumulatedText() = 0;
    virtual void clearAllText() = 0;
    virtual void markRecoveredTextAsUsed() = 0;
    // Opens the socket and waits for the service's greeting. Cancelling the
    // token ends the wait like disconnect() does (connectionCancelled).
    virtual QCoro::Task<void> connect(CancellationToken cancel) = 0;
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

    QCoro::Task<void> connect() { return connect(CancellationToken {}); }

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
