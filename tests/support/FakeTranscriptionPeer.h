#pragma once

// The speech service's two WebSocket endpoints on a FakeService: the live
// transcription socket "/ws/v3/transcribe" and the test-dictation socket
// "/ws/onboarding". Each new connection plays the next script (the last one
// repeats): an optional greeting, then steps on connect and when certain client
// frames arrive. Every client frame is kept by FakeService's connection log.

#include "support/FakeService.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

class FakeTranscriptionPeer : public QObject {
    Q_OBJECT
public:
    static inline const QString livePath = QStringLiteral("/ws/v3/transcribe");
    static inline const QString onboardingPath = QStringLiteral("/ws/onboarding");

    // One thing the peer does.
    struct Step {
        enum Kind { sendText, sendBinary, close, drop };
        Kind kind = sendText;
        QByteArray data;
        int closeCode = 1000;

        static Step json(const QJsonObject& object);
        static Step text(const QByteArray& raw);
        static Step binary(const QByteArray& bytes);
        static Step closeWith(int code = 1000);
        static Step dropConnection();
    };

    // What one connection plays. Triggers name client frame types ("type" of a
    // text frame); "binary" stands for the first binary frame.
    struct Script {
        bool greet = true; // {"type":"connected"} first; false: a stalled greeting
        QList<Step> onConnect;
        QList<QPair<QString, QList<Step>>> onFrame; // played once, at the first frame of that type
    };

    explicit FakeTranscriptionPeer(FakeService& service, QObject* parent = nullptr);

    // Scripts for the next connections of a path (the last repeats).
    void setLiveScripts(QList<Script> scripts);
    void setOnboardingScripts(QList<Script> scripts);
    // Answers the live path's upgrade with status instead of 101 (0: accept).
    void refuseLiveUpgrades(int status);
    // Refuses only the next `count` live upgrades with status, then accepts again.
    void refuseNextLiveUpgrades(int status, int count = 1);
    // Cuts the live path's upgrade requests off unanswered (true), as when the
    // service behind the front is down, or accepts them again (false).
    void dropLiveUpgrades(bool drop);
    // Upgrade requests the live path has received, refused ones included.
    int liveUpgradeAttempts() const;

    // The scripts murmelo-devservice plays by default: a live session that
    // starts, answers partials on audio and, after end_session, a final
    // transcript and the session end; a test dictation that answers its stop.
    static Script defaultLiveScript();
    static Script defaultOnboardingScript();

    // Server messages.
    static QJsonObject message(const QString& type, const QJsonObject& data = {});
    static QJsonObject sessionStarted(const QString& sessionId, std::optional<qint64> limitMs = std::nullopt);
    static QJsonObject partial(const QString& text);
    static QJsonObject final(const QString& text);
    static QJsonObject sessionEnded(const QString& sessionId, const QJsonObject& extra = {});
    static QJsonObject error(const QString& code, const QString& message);
    // A limit error whose message carries {"details": details} as JSON text.
    static QJsonObject durationLimit(const QString& code, const QJsonObject& details);
    static QJsonObject connected();
    static QJsonObject pong();
    static QJsonObject languageDetected(const QString& language, double confidence);
    static QJsonObject commandDetected(const QString& commandText, double confidence);
    static QJsonObject commandProcessing();
    static QJsonObject commandResult(const QString& processedText, const QString& originalText,
        const QString& commandType, std::optional<QString> presetName = std::nullopt);
    static QJsonObject durationWarning(qint64 remainingMs, qint64 maxDurationMs, const QString& warningLevel);
    static QJsonObject meetingModeActivated(double switchTimestamp);
    static QJsonObject meetingTextUpdate(const QString& labeledText, const QString& plainText, qint64 totalWords);
    // One segment per speaker label, one second each.
    static QJsonObject diarizationComplete(const QString& taskId, const QString& sessionId, const QStringList& speakers,
        const QString& plainText, const QString& summary, const QString& actionItems);
    static QJsonObject diarizationFailed(const QString& taskId, const QString& error);

    // The error codes the live session reacts to.
    static inline const QString sttUnavailable = QStringLiteral("STT_UNAVAILABLE");
    static inline const QString durationLimitReached = QStringLiteral("DURATION_LIMIT_REACHED");
    static inline const QString meetingDurationLimitReached = QStringLiteral("MEETING_DURATION_LIMIT_REACHED");
    static inline const QString meetingDisabled = QStringLiteral("MEETING_DISABLED");
    static inline const QString alreadyMeeting = QStringLiteral("ALREADY_MEETING");
    static inline const QString noSession = QStringLiteral("NO_SESSION");
    static inline const QString internalError = QStringLiteral("INTERNAL_ERROR");

    // A live session the peer ended with "session_ended": the access token of
    // its connection, the length of the audio that arrived (the longest of its
    // sources, 16 kHz 16-bit mono) and the words of the texts it answered (its
    // final transcripts, else the last meeting text's count).
    struct ServedSession {
        QString accessToken;
        qint64 durationMs = 0;
        qint64 words = 0;
    };

    // Sends a server message on the newest open live connection; false when none is open.
    bool sendLive(const QJsonObject& message);
    // Drops the newest live connection without a close frame.
    bool dropLive();
    // Closes the newest live connection with a close frame of that code.
    bool closeLive(int code = 1000);

    // The client's text frames on the nth connection of a path, parsed.
    QList<QJsonObject> clientMessages(const QString& path, int connection = 0) const;
    QList<FakeWebSocketConnection*> connections(const QString& path) const;

signals:
    void sessionServed(const FakeTranscriptionPeer::ServedSession& session);

private:
    FakeWebSocketConnection* newestOpenLive() const;
    void install(const QString& path, int refuseStatus);
    void play(FakeWebSocketConnection* connection, const QList<Step>& steps);
    // Counts what a live connection's messages say about its session.
    void noteSent(FakeWebSocketConnection* connection, const QByteArray& text);

    FakeService& m_service;
    QMap<QString, QList<Script>> m_scripts;
    QMap<QString, int> m_connectionCount;
    int m_liveRefuseStatus = 0;
    bool m_dropLiveUpgrades = false;
};
