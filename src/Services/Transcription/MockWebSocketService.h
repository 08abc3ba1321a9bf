#pragma once

#include "Async/TaskHandle.h"
#include "Services/Transcription/WebSocketServiceProtocol.h"

#include <QObject>

#include <optional>
#include <vector>

// A transcription client that talks to no server: it plays a scripted session
// on its message stream (session start, partials, optionally an injected
// service error, and after endSession() the final text and the session end).
// Whoever uses it constructs it with a MockConfig; nothing in the application
// selects it. Waits run on Clock::shared().
class MockWebSocketService : public QObject, public WebSocketServiceProtocol {
    Q_OBJECT
public:
    using WebSocketServiceProtocol::connect;
    using WebSocketServiceProtocol::sendAudio;
    using WebSocketServiceProtocol::startSession;

    // No member has a default value. Initialise with braces, since a plain local MockConfig leaves
    // its delays and flags indeterminate. Every delay passes through delay(), so a negative or
    // non-finite one throws when the script or connect() reaches it.
    struct MockConfig {
        double connectionDelay;       // seconds, inside connect()
        double sessionStartDelay;     // before sessionStarted
        double firstPartialDelay;     // between sessionStarted and the first partial
        // Also waited after the last partial: three partials at 0.2 s take 0.6 s before the script
        // starts watching for the end of the session.
        double partialUpdateInterval; // after each partial
        double finalDelay;            // between the end of the session and the final result
        double sessionEndDelay;       // between the final result and sessionEnded
        // May be empty; the script then goes directly from firstPartialDelay to waiting for
        // endSession().
        QStringList partialTexts;
        // Becomes accumulatedText() and the FinalTranscript, and its word count is worked out from
        // it.
        QString finalText;
        QString detectedLanguage;
        bool shouldFailConnection;
        bool shouldFailSessionStart;
        // Zero-based index into partialTexts; the error follows that partial. An index outside the
        // list never fires. If several errors name the same index, NO_SESSION comes first, then
        // TRANSCRIPTION_ERROR, which ends the script before STT_UNAVAILABLE.
        std::optional<int> emitNoSessionErrorAfterPartialIndex;
        std::optional<int> emitTranscriptionErrorAfterPartialIndex;
        std::optional<int> emitSttUnavailableAfterPartialIndex;
    };

    explicit MockWebSocketService(MockConfig config, QObject* parent = nullptr);
    ~MockWebSocketService() override;

    bool isConnected() const override { return m_isConnected; }
    QString accumulatedText() const override { return m_accumulatedText; }
    QString lastPartialText() const override { return m_lastPartialText; }
    QString savedTextFromDisconnect() const override { return m_savedTextFromDisconnect; }
    bool hasRecoveredText() const override { return m_hasRecoveredText; }
    QString bestAvailableText() const override;
    std::optional<QString> recoveredText() const override;
    bool commandWasApplied() const override { return m_commandWasApplied; }
    QString originalTextBeforeCommand() const override { return m_originalTextBeforeCommand; }
    QString rawTextBeforeCleanup() const override { return m_rawTextBeforeCleanup; }
    qint64 lastSpeakerCount() const override { return m_lastSpeakerCount; }
    QString plainTextForInjection() const override { return m_plainTextForInjection; }
    QString lastLabeledText() const override { return m_lastLabeledText; }
    QString textForInjection() const override;
    std::vector<MeetingSegment> lastMeetingSegments() const override { return m_lastMeetingSegments; }
    std::vector<ChannelSegment> lastChannelSegments() const override { return m_lastChannelSegments; }
    bool lastMicOnlyFallback() const override { return m_lastMicOnlyFallback; }
    std::optional<QString> lastDiarizationTaskId() const override { return m_lastDiarizationTaskId; }
    std::optional<QString> lastDiarizationStatus() const override { return m_lastDiarizationStatus; }
    QString lastMeetingSummary() const override { return m_lastMeetingSummary; }
    QString lastMeetingActionItems() const override { return m_lastMeetingActionItems; }
    std::optional<LanguageMismatch> lastLanguageMismatch() const override { return m_lastLanguageMismatch; }

    // Leaves the last partial in place, so bestAvailableText() may still return text afterwards;
    // clearAllText() empties every source.
    void clearAccumulatedText() override { m_accumulatedText.clear(); }
    void clearAllText() override;
    // Lowers only the flag. The saved text stays and can still be returned by bestAvailableText().
    void markRecoveredTextAsUsed() override { m_hasRecoveredText = false; }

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

    // Set by the script just before SessionStarted, kept by endSession() so that SessionEnded can
    // carry it, and emptied by disconnect().
    std::optional<QString> sessionId() const { return m_sessionId; }
    // True from just before SessionStarted until endSession() or disconnect().
    bool isSessionActive() const { return m_isSessionActive; }

    // Seconds as a wait; a value that is not finite, negative or too large fails.
    static std::chrono::milliseconds delay(double seconds);

private:
    QCoro::Task<void> simulateServerMessages(Channel<ServerMessage>::Continuation continuation, CancellationToken token);
    void stopReceiving();

    // Const, so the script can read it again after each wait and find the same plan.
    const MockConfig m_config;
    bool m_isConnected = false;
    QString m_accumulatedText;
    QString m_lastPartialText;
    QString m_savedTextFromDisconnect;
    bool m_hasRecoveredText = false;
    // The script does not write this field or the result fields from here to
    // m_lastLanguageMismatch, so their getters report these initial values, and textForInjection()
    // falls back to bestAvailableText().
    bool m_commandWasApplied = false;
    QString m_originalTextBeforeCommand;
    QString m_rawTextBeforeCleanup;
    qint64 m_lastSpeakerCount = 0;
    QString m_plainTextForInjection;
    QString m_lastLabeledText;
    std::vector<MeetingSegment> m_lastMeetingSegments;
    std::vector<ChannelSegment> m_lastChannelSegments;
    bool m_lastMicOnlyFallback = false;
    std::optional<QString> m_lastDiarizationTaskId;
    std::optional<QString> m_lastDiarizationStatus;
    QString m_lastMeetingSummary;
    QString m_lastMeetingActionItems;
    std::optional<LanguageMismatch> m_lastLanguageMismatch;
    std::optional<QString> m_sessionId;
    // Producer end of the newest stream, empty before the first receiveMessages() and after
    // stopReceiving(). The script holds its own copy, so emptying this one does not stop it.
    std::optional<Channel<ServerMessage>::Continuation> m_messageContinuation;
    bool m_isSessionActive = false;
    // Handles of the started scripts, kept so that the destructor can cancel those still waiting.
    std::vector<TaskHandle> m_scripts;
};
