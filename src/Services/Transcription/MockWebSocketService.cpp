/*
 * Plays a canned transcription session on a message channel, with no network behind it.
 * receiveMessages() starts the script in simulateServerMessages(), which runs on its own timeline
 * and does not look at connect() or startSession(). The two sides meet in m_isSessionActive: the
 * script raises it when it announces the session, sendAudio() refuses chunks until then, and
 * endSession() lowers it, which lets the script go on to the final text. Callers therefore
 * connect, open the stream, wait for SessionStarted, send audio and then end the session. Each
 * wait may outlast the object, so coroutines that sleep check a QPointer before touching members
 * again.
 */
#include "Services/Transcription/MockWebSocketService.h"

#include "Async/MainThread.h"
#include "Async/Sleep.h"
#include "Core/SystemLog.h"

#include <QPointer>
#include <QUuid>

#include <cmath>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// Without braces a UUID begins with a group of eight hex digits, so the cut keeps that group and
// no dash.
QString shortUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
}

// The shortest text that reads back as the same double: 2.5 gives "2.5", not a padded "2.500000".
QString number(double value)
{
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

} // namespace

MockWebSocketService::MockWebSocketService(MockConfig config, QObject* parent)
    : QObject(parent)
    , m_config(std::move(config))
{
}

// Only here are scripts cancelled. A script suspended in a wait sees the cancelled token or the
// cleared QPointer when it resumes, and returns without using members.
MockWebSocketService::~MockWebSocketService()
{
    for (const TaskHandle& script : m_scripts)
        script.cancel();
}

std::chrono::milliseconds MockWebSocketService::delay(double seconds)
{
    // isFinite comes first because NaN would pass both comparisons. The upper bound also keeps the
    // millisecond count, about 1.8e13 at most, well inside qint64.
    if (!std::isfinite(seconds) || seconds < 0 || seconds * 1e9 >= 18446744073709551616.0)
        throw std::invalid_argument("mock delay must be finite, not negative and below 2^64 ns");
    // Rounds to the nearest millisecond: 0.1 becomes 100 ms, while 0.0004 becomes 0 ms.
    return std::chrono::milliseconds(qint64(std::llround(seconds * 1000.0)));
}

// Falls back from the final text to the newest partial, then to the saved text. A script that
// stopped on an injected error has no final text, so the last partial is what callers get.
QString MockWebSocketService::bestAvailableText() const
{
    if (!m_accumulatedText.isEmpty())
        return m_accumulatedText;
    if (!m_lastPartialText.isEmpty())
        return m_lastPartialText;
    return m_savedTextFromDisconnect;
}

std::optional<QString> MockWebSocketService::recoveredText() const
{
    // The flag decides, not the text: once markRecoveredTextAsUsed() has lowered it the result is
    // nullopt, even if saved text remains.
    if (m_hasRecoveredText)
        return m_savedTextFromDisconnect;
    return std::nullopt;
}

QString MockWebSocketService::textForInjection() const
{
    return m_plainTextForInjection.isEmpty() ? bestAvailableText() : m_plainTextForInjection;
}

// Clears the three sources of bestAvailableText() together with the recovery flag. The session and
// a running script are untouched, so a later partial fills the text again.
void MockWebSocketService::clearAllText()
{
    m_accumulatedText.clear();
    m_lastPartialText.clear();
    m_savedTextFromDisconnect.clear();
    m_hasRecoveredText = false;
}

QCoro::Task<void> MockWebSocketService::connect(CancellationToken cancel)
{
    // The configured failure comes at once, before the connection delay, and leaves m_isConnected
    // as it was.
    if (m_config.shouldFailConnection) {
        SocketFailure failure;
        failure.kind = SocketFailure::other;
        failure.description = QStringLiteral("Simulated connection failure");
        throw WebSocketError(WebSocketError::connectionFailed, failure);
    }
    const QPointer<MockWebSocketService> self(this);
    systemLog(QStringLiteral("[MockWebSocket] 🔌 Simulating connection..."));
    co_await sleepFor(delay(m_config.connectionDelay), cancel);
    // The object may have been destroyed during the sleep, so self is tested before any member is
    // written. Both a lost object and a cancelled token end as connectionCancelled.
    if (!self || cancel.isCancelled())
        throw WebSocketError(WebSocketError::connectionCancelled);
    m_isConnected = true;
    systemLog(QStringLiteral("[MockWebSocket] ✅ Mock connected"));
}

// Lowers the flags before closing the stream, so a consumer woken by the end of the stream already
// sees a disconnected service.
void MockWebSocketService::disconnect()
{
    m_isConnected = false;
    m_sessionId.reset();
    m_isSessionActive = false;
    stopReceiving();
    systemLog(QStringLiteral("[MockWebSocket] 🔌 Mock disconnected"));
}

void MockWebSocketService::stopReceiving()
{
    if (m_messageContinuation) {
        // The member is emptied before finish() runs. If finishing leads back here through the
        // termination handler, the second call finds nothing to do.
        const auto continuation = *m_messageContinuation;
        m_messageContinuation.reset();
        continuation.finish();
    }
}

// Only checks and logs. The session becomes active when the script reaches SessionStarted, so a
// successful return does not yet mean that sendAudio() will accept chunks.
QCoro::Task<void> MockWebSocketService::startSession(QStringList languages, std::optional<QString> appContext,
                                                     std::optional<QStringList> audioSources, std::optional<QString>,
                                                     std::optional<QList<VoiceCommandEntry>> commands, bool,
                                                     std::optional<QString>, std::optional<QString>)
{
    if (!m_isConnected)
        throw WebSocketError(WebSocketError::notConnected);
    // Tested after the connection, so an unconnected caller gets notConnected even when the config
    // asks for a failed start.
    if (m_config.shouldFailSessionStart)
        throw WebSocketError(WebSocketError::sessionStartFailed);
    QStringList quoted;
    for (const QString& language : languages)
        quoted << QLatin1Char('"') + language + QLatin1Char('"');
    systemLog(QStringLiteral("[MockWebSocket] Starting mock session: languages=[") + quoted.join(QStringLiteral(", "))
              + QStringLiteral("], appContext=") + appContext.value_or(QStringLiteral("nil"))
              + QStringLiteral(", audioSources=") + (audioSources ? audioSources->join(QStringLiteral(", ")) : QString())
              + QStringLiteral(", commands=") + QString::number(commands ? commands->size() : 0));
    co_return;
}

QCoro::Task<void> MockWebSocketService::sendAudio(AudioChunk chunk, std::optional<bool>)
{
    if (!m_isConnected || !m_isSessionActive)
        throw WebSocketError(WebSocketError::notConnected);
    // Logs every tenth chunk, sequence 0, 10, 20 and so on, to keep the log short during a long
    // dictation.
    if (chunk.sequence % 10 == 0)
        systemLog(QStringLiteral("[MockWebSocket] 📤 Mock received audio chunk #") + QString::number(chunk.sequence));
    co_return;
}

// Does not emit anything itself. The script notices the lowered flag, either before its next
// partial or in its polling loop, and then delivers the final result.
QCoro::Task<void> MockWebSocketService::endSession()
{
    if (!m_isConnected)
        throw WebSocketError(WebSocketError::notConnected);
    m_isSessionActive = false;
    systemLog(QStringLiteral("[MockWebSocket] 🛑 Mock session ending..."));
    co_return;
}

QCoro::Task<void> MockWebSocketService::sendPing()
{
    if (!m_isConnected)
        throw WebSocketError(WebSocketError::notConnected);
    co_return;
}

QCoro::Task<void> MockWebSocketService::sendSwitchToMeeting(double switchTimestamp, QStringList)
{
    if (!m_isConnected)
        throw WebSocketError(WebSocketError::notConnected);
    systemLog(QStringLiteral("[MockWebSocket] 🏢 Mock switch_to_meeting at ") + number(switchTimestamp) + QStringLiteral("s"));
    // The reply goes straight into the current stream, between whatever the script yields. With no
    // open stream the request still succeeds, but no message is produced.
    if (m_messageContinuation)
        m_messageContinuation->yield(ServerMessages::MeetingModeActivated { switchTimestamp });
    co_return;
}

QCoro::Task<void> MockWebSocketService::sendSystemAudioStatus(QString status)
{
    if (!m_isConnected)
        throw WebSocketError(WebSocketError::notConnected);
    systemLog(QStringLiteral("[MockWebSocket] 📡 Mock system_audio_status: ") + status);
    co_return;
}

// Each call makes a new channel and a new script, and the new continuation replaces the previous
// one as the target of sendSwitchToMeeting() and stopReceiving().
Channel<ServerMessage> MockWebSocketService::receiveMessages()
{
    Channel<ServerMessage> channel;
    const auto continuation = channel.continuation();
    const QPointer<MockWebSocketService> self(this);
    continuation.onTermination([self]() {
        // The handler hops to the main thread because stopReceiving() changes members. The
        // QPointer is tested there, as the service may be gone by the time the posted call runs.
        postToMainThread([self]() {
            if (self)
                self->stopReceiving();
        });
    });
    m_messageContinuation = continuation;
    // Finished handles are dropped here so that m_scripts does not grow with every stream.
    std::erase_if(m_scripts, [](const TaskHandle& h) { return h.isFinished(); });
    m_scripts.push_back(TaskHandle::start([self, continuation](CancellationToken token) -> QCoro::Task<void> {
        if (self)
            co_await self->simulateServerMessages(continuation, token);
    }));
    return channel;
}

QCoro::Task<void> MockWebSocketService::simulateServerMessages(Channel<ServerMessage>::Continuation continuation,
                                                               CancellationToken token)
{
    using namespace ServerMessages;
    const QPointer<MockWebSocketService> self(this);
    // Each wait ends the script when cancelled or when the double is gone.
    auto waitFor = [self, token](double seconds) -> QCoro::Task<bool> {
        co_await sleepFor(delay(seconds), token);
        co_return self && !token.isCancelled();
    };

    systemLog(QStringLiteral("[MockWebSocket] 🎭 Starting mock message simulation..."));
    if (!co_await waitFor(m_config.sessionStartDelay))
        co_return;

    m_sessionId = QStringLiteral("mock_session_") + shortUuid();
    // State is set before the yield, so a consumer that reacts to SessionStarted by sending audio
    // finds the session active.
    m_isSessionActive = true;
    continuation.yield(SessionStarted { *m_sessionId, std::nullopt });
    systemLog(QStringLiteral("[MockWebSocket] 📨 Yielded session_started: ") + *m_sessionId);

    if (!co_await waitFor(m_config.firstPartialDelay))
        co_return;

    for (int i = 0; i < m_config.partialTexts.size(); ++i) {
        // endSession() during the partials drops those not yet sent; the script still goes on to
        // the final text.
        if (!m_isSessionActive)
            break;
        const QString text = m_config.partialTexts.at(i);
        m_lastPartialText = text;
        // Confidence rises with the index: 0.70, 0.75, 0.80 for the first three partials.
        continuation.yield(PartialTranscript { text, float(0.7 + 0.05 * i), std::nullopt, std::nullopt });
        systemLog(QStringLiteral("[MockWebSocket] 📨 Yielded partial: ") + text);
        // An empty optional never equals an index, so an unset injection does not fire. This error
        // lets the script continue, unlike the two below.
        if (m_config.emitNoSessionErrorAfterPartialIndex == i) {
            continuation.yield(Error { WebSocketError::server(QStringLiteral("NO_SESSION"),
                                                              QStringLiteral("No active transcription session")) });
            systemLog(QStringLiteral("[MockWebSocket] 📨 Yielded NO_SESSION error (test)"));
        }
        if (m_config.emitTranscriptionErrorAfterPartialIndex == i) {
            continuation.yield(Error { WebSocketError::server(
                QStringLiteral("TRANSCRIPTION_ERROR"), QStringLiteral("Mistral WebSocket closed: keepalive ping timeout")) });
            systemLog(QStringLiteral("[MockWebSocket] 📨 Yielded TRANSCRIPTION_ERROR (test)"));
            // Ends the script with no final text, no SessionEnded and no finish(). The stream is
            // then closed by disconnect().
            co_return;
        }
        if (m_config.emitSttUnavailableAfterPartialIndex == i) {
            continuation.yield(Error { WebSocketError::server(QStringLiteral("STT_UNAVAILABLE"),
                                                              QStringLiteral("STT provider unavailable")) });
            systemLog(QStringLiteral("[MockWebSocket] 📨 Yielded STT_UNAVAILABLE (test)"));
            co_return;
        }
        if (!co_await waitFor(m_config.partialUpdateInterval))
            co_return;
    }

    // Polls for the end of the session, so endSession() takes effect up to about 0.1 s later,
    // before finalDelay starts to count.
    while (m_isSessionActive) {
        if (!co_await waitFor(0.1))
            co_return;
    }

    if (!co_await waitFor(m_config.finalDelay))
        co_return;

    m_accumulatedText = m_config.finalText;
    TranscriptionResult result;
    result.text = m_config.finalText;
    result.language = m_config.detectedLanguage;
    result.confidence = 0.95f;
    // Counts the non-empty pieces between spaces: "one two  three" gives 3 despite the double
    // space.
    result.wordCount = m_config.finalText.split(QLatin1Char(' '), Qt::SkipEmptyParts).size();
    result.durationMs = 3000;
    continuation.yield(FinalTranscript { result });
    systemLog(QStringLiteral("[MockWebSocket] 📨 Yielded final: ") + m_config.finalText);

    if (!co_await waitFor(m_config.sessionEndDelay))
        co_return;

    // disconnect() can reset m_sessionId while the script sleeps, hence the fallback instead of a
    // plain dereference.
    continuation.yield(SessionEnded { m_sessionId.value_or(QString()), QStringLiteral("mock_metrics_") + shortUuid() });
    systemLog(QStringLiteral("[MockWebSocket] 📨 Yielded session_ended"));
    continuation.finish();
}
