#pragma once

#include "Async/Channel.h"
#include "Async/TaskHandle.h"
#include "Services/Transcription/TranscriptionTextState.h"
#include "Services/Transcription/WebSocketServiceProtocol.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <memory>

class QWebSocket;

// The client of the speech service's live transcription socket. Lives on the
// main thread; operations give way to others only while they wait (for the
// connect wait, the greeting, or a frame).
//
// connect() opens a QWebSocket to the configured endpoint with the access
// token as the "token" query item, and waits for the service's greeting
// "connected" (at most connectLimit for handshake and greeting together).
// A cancelled, timed-out or replaced attempt aborts its socket. The texts the
// service recognises are kept (TranscriptionTextState) so that a lost
// connection loses nothing.
class WebSocketService : public QObject, public WebSocketServiceProtocol {
    Q_OBJECT
public:
    using Config = WebSocketServiceConfig;
    using WebSocketServiceProtocol::connect;
    using WebSocketServiceProtocol::sendAudio;
    using WebSocketServiceProtocol::startSession;

    static constexpr std::chrono::milliseconds connectLimit { 10'000 };

    explicit WebSocketService(Config config, QObject* parent = nullptr);
    ~WebSocketService() override;

    bool isConnected() const override { return m_isConnected; }
    bool isConnecting() const { return m_isConnecting; }
    bool isGracefullyDisconnecting() const { return m_isGracefullyDisconnecting; }
    std::optional<QString> sessionId() const { return m_sessionId; }

    QString accumulatedText() const override { return m_text.accumulatedText; }
    QString lastPartialText() const override { return m_text.lastPartialText; }
    QString savedTextFromDisconnect() const override { return m_text.savedTextFromDisconnect; }
    bool hasRecoveredText() const override { return m_text.hasRecoveredText; }
    QString bestAvailableText() const override { return m_text.bestAvailableText(); }
    std::optional<QString> recoveredText() const override;
    bool commandWasApplied() const override { return m_text.commandWasApplied; }
    QString originalTextBeforeCommand() const override { return m_text.originalTextBeforeCommand; }
    QString rawTextBeforeCleanup() const override { return m_text.rawTextBeforeCleanup; }
    qint64 lastSpeakerCount() const override { return m_text.lastSpeakerCount; }
    QString plainTextForInjection() const override { return m_text.plainTextForInjection; }
    QString lastLabeledText() const override { return m_text.lastLabeledText; }
    QString textForInjection() const override { return m_text.textForInjection(); }
    std::vector<MeetingSegment> lastMeetingSegments() const override { return m_text.lastMeetingSegments; }
    std::vector<ChannelSegment> lastChannelSegments() const override { return m_text.lastChannelSegments; }
    bool lastMicOnlyFallback() const override { return m_text.lastMicOnlyFallback; }
    std::optional<QString> lastDiarizationTaskId() const override { return m_text.lastDiarizationTaskId; }
    std::optional<QString> lastDiarizationStatus() const override { return m_text.lastDiarizationStatus; }
    QString lastMeetingSummary() const override { return m_text.lastMeetingSummary; }
    QString lastMeetingActionItems() const override { return m_text.lastMeetingActionItems; }
    std::optional<LanguageMismatch> lastLanguageMismatch() const override { return m_text.lastLanguageMismatch; }

    void clearAccumulatedText() override;
    void clearAllText() override { m_text.clearAllText(); }
    void markRecoveredTextAsUsed() override { m_text.markRecoveredTextAsUsed(); }

    QCoro::Task<void> connect(CancellationToken cancel) override;
    void disconnect() override;

    QCoro::Task<void> startSession(QStringList languages, std::optional<QString> appContext,
                                   std::optional<QStringList> audioSources, std::optional<QString> mode,
                                   std::optional<QList<VoiceCommandEntry>> commands, bool enhancedTranscription,
                                   std::optional<QString> enhancedConsentAt,
                                   std::optional<QString> clientRecordingId) override;
    QCoro::Task<void> sendAudio(AudioChunk chunk, std::optional<bool> hasSpeech) override;
    QCoro::Task<void> endSession() override;
    Channel<ServerMessage> receiveMessages() override;
    QCoro::Task<void> sendPing() override;
    QCoro::Task<void> sendSwitchToMeeting(double switchTimestamp, QStringList audioSources) override;
    QCoro::Task<void> sendSystemAudioStatus(QString status) override;

    // "Murmelo/<version> (macOS; Macintosh)", the version "1.0" when the build has none.
    static QString userAgent();

    // The endpoint with the token as its only query item (every character
    // outside the unreserved set percent-encoded); without a token the
    // endpoint's own query stays. Invalid: an endpoint that is not ws/wss with
    // a host, or ws to a host that is not exactly a loopback one.
    static std::optional<QUrl> endpointURL(const QUrl& serverURL, const std::optional<QString>& token);

    // scheme://host[:port]/path: what may appear in a log line.
    static QString loggableURL(const QUrl& url);

private:
    struct SocketEvent;
    struct Connection;

    std::shared_ptr<Connection> openConnection(const QUrl& url);
    void closeConnection(const std::shared_ptr<Connection>& connection, SocketFailure::Kind why);
    static void failConnection(const std::shared_ptr<Connection>& connection, SocketFailure failure);
    QCoro::Task<void> startReceiving(std::shared_ptr<Connection> connection);
    void stopReceiving();
    void send(const QByteArray& json);
    void requireConnected() const;

    const Config m_config;
    std::shared_ptr<Connection> m_connection; // the latest attempt's socket
    bool m_isConnected = false;
    bool m_isConnecting = false;
    std::optional<QString> m_sessionId;
    std::optional<Channel<ServerMessage>::Continuation> m_messageContinuation;
    quint64 m_streamId = 0;
    TranscriptionTextState m_text;
    bool m_isGracefullyDisconnecting = false;
    // The service has answered the last end_session with session_ended. A close
    // after end_session but before that answer is a lost connection.
    bool m_sessionEndReceived = false;
};
