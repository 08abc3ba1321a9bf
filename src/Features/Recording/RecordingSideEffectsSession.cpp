// The running session's share of the recording side effects that the start
// road relies on: the connect limit, the token check, the capture set-up, the
// audio streaming with its held-back audio, and the server message loop.
// Their full session behaviour (first-chunk restarts, server error codes,
// commands and diarization) belongs to the session's own work; what is here
// keeps a started recording running and ending cleanly.
#include "Features/Recording/RecordingSideEffects.h"

#include "Architecture/NextTurn.h"
#include "Async/Clock.h"
#include "Async/Sleep.h"
#include "Core/UserDefaults.h"
#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/TokenStorageProtocol.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/Settings/UserSettings.h"

namespace {
const QString kCategory = QStringLiteral("Recording");
using Level = LoggingService::Level;

template <class... Fs> struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs> Overloaded(Fs...) -> Overloaded<Fs...>;

QString currentUserId()
{
    // The per-user prefix is "user_<id>_" while someone is signed in.
    const QString prefix = UserSettings::shared().userPrefix();
    if (prefix.size() < 7)
        return QString();
    return prefix.mid(5, prefix.size() - 6);
}
} // namespace

QCoro::Task<void> RecordingSideEffects::connectWithTimeout(const CancellationToken& token)
{
    // connect() races the limit: whichever ends first cancels the attempt, and
    // the race returns only once connect() itself has returned.
    std::shared_ptr<WebSocketServiceProtocol> client = webSocketService;
    const quint64 seconds = webSocketConnectTimeoutSeconds;
    const CancellationToken attempt;
    const int outerHook = token.onCancel([attempt]() { attempt.cancel(); });
    auto timedOut = std::make_shared<bool>(false);
    const quint64 timer = Clock::shared().schedule(std::chrono::seconds(seconds), nullptr, [attempt, timedOut]() {
        *timedOut = true;
        attempt.cancel();
    });
    std::exception_ptr failure;
    try {
        co_await client->connect(attempt);
    } catch (...) {
        failure = std::current_exception();
    }
    Clock::shared().cancelScheduled(timer);
    token.removeOnCancel(outerHook);
    if (!failure)
        co_return;
    if (token.isCancelled())
        throw TaskCancelled {};
    if (*timedOut) {
        SocketFailure timeout;
        timeout.kind = SocketFailure::timeout;
        timeout.description = QStringLiteral("Connection timeout (%1s)").arg(seconds);
        throw WebSocketError(WebSocketError::connectionFailed, timeout);
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> RecordingSideEffects::ensureValidAccessTokenIfNeeded()
{
    const std::optional<QString> token = tokenStorage ? tokenStorage->accessToken() : std::nullopt;
    if (!token || token->isEmpty()) {
        appLog(QStringLiteral("🔒 No access token available. Forcing re-auth..."), Level::error, kCategory);
        throw WebSocketError(WebSocketError::notAuthenticated);
    }
    const std::optional<QDateTime> expiresAt = tokenStorage->accessTokenExpiresAt();
    if (expiresAt && Clock::shared().wallNow().secsTo(*expiresAt) < 60)
        co_await refreshAccessTokenForRetry();
}

QCoro::Task<RecordingSideEffects::AudioSetupResult> RecordingSideEffects::performAudioSetup(bool meetingModeEnabled)
{
    Q_UNUSED(meetingModeEnabled);
    std::shared_ptr<AudioServiceProtocol> capture = audioService;
    const std::optional<QString> selected = UserDefaults::standard().string(QStringLiteral("selectedMicrophoneId"));
    capture->setPreferredInputDeviceID(selected && *selected != QLatin1String("default") ? selected : std::nullopt);
    // Awaited on its own line: g++ 12 mishandles co_await inside a braced initialiser.
    Channel<AudioChunk> chunks = co_await capture->startCapture();
    AudioSetupResult result;
    result.audioStream = std::move(chunks);
    co_return result;
}

void RecordingSideEffects::saveEarlyMetadata(const std::shared_ptr<AudioFileWriter>& writer)
{
    PendingAudioMetadata metadata;
    metadata.id = writer->recordingId();
    metadata.createdAt = Clock::shared().wallNow();
    metadata.primaryLanguage = UserSettings::shared().primaryLanguage();
    const QString secondary = UserSettings::shared().secondaryLanguage();
    if (!secondary.isEmpty() && secondary != QLatin1String("none"))
        metadata.secondaryLanguage = secondary;
    metadata.targetApp = targetAppName;
    if (targetAppPID)
        metadata.targetAppPid = *targetAppPID;
    metadata.userId = currentUserId();
    metadata.reason = QString::fromLatin1(PendingAudioMetadata::reasonInProgress);
    if (!AudioFileWriter::writeMetadata(metadata))
        appLog(QStringLiteral("⚠️ Early metadata could not be saved ") + runTag(), Level::warning, kCategory);
}

void RecordingSideEffects::logTimingSnapshot(const QString& phase)
{
    auto ms = [](const std::optional<QDateTime>& from, const std::optional<QDateTime>& to) {
        return from && to ? QString::number(from->msecsTo(*to)) + QStringLiteral("ms") : QStringLiteral("nil");
    };
    appLog(QStringLiteral("⏱️ phase=") + phase + QStringLiteral(" hotkey→capture=")
            + ms(recordingRequestedAt, audioCaptureStartedAt) + QStringLiteral(" wsConnectStart→wsConnected=")
            + ms(webSocketConnectStartedAt, webSocketConnectedAt) + QStringLiteral(" hotkey→startSessionSent=")
            + ms(recordingRequestedAt, startSessionSentAt) + QLatin1Char(' ') + runTag(),
        Level::info, QStringLiteral("Metrics"));
}

// ---- audio streaming ----

void RecordingSideEffects::resetBufferedAudio()
{
    bufferedAudioChunks.clear();
    bufferedAudioBytes = 0;
}

void RecordingSideEffects::stopFirstAudioChunkWatchdog()
{
    if (firstAudioChunkWatchdogTask) {
        firstAudioChunkWatchdogTask->cancel();
        firstAudioChunkWatchdogTask.reset();
    }
}

void RecordingSideEffects::startFirstAudioChunkWatchdog(ActionStream::Continuation continuation)
{
    Q_UNUSED(continuation);
    // Notes a microphone that stays silent; restarting it is the session's work.
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    const auto wait = std::chrono::milliseconds(firstAudioChunkTimeoutNs / 1'000'000);
    firstAudioChunkWatchdogTask = TaskHandle::start([weak, wait](CancellationToken token) -> QCoro::Task<void> {
        co_await sleepFor(wait, token);
        auto self = weak.lock();
        if (token.isCancelled() || !self || self->isStoppingRecording || self->audioFirstChunkReceivedAt)
            co_return;
        appLog(QStringLiteral("⚠️ No first audio chunk after ") + QString::number(wait.count())
                + QStringLiteral("ms ") + self->runTag(),
            Level::warning, kCategory);
    });
}

void RecordingSideEffects::startAudioStreaming(Channel<AudioChunk> stream, ActionStream::Continuation continuation)
{
    auto chunks = std::make_shared<Channel<AudioChunk>>(std::move(stream));
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    if (audioStreamTask)
        audioStreamTask->cancel();
    audioStreamTask = TaskHandle::start([weak, chunks, continuation](CancellationToken token) -> QCoro::Task<void> {
        // A cancel ends the wait for the next chunk at once.
        const int hook = token.onCancel([chunks]() { chunks->terminate(); });
        qint64 sent = 0;
        while (!token.isCancelled()) {
            std::optional<AudioChunk> chunk = co_await chunks->next();
            if (!chunk || token.isCancelled())
                break;
            auto self = weak.lock();
            if (!self)
                break;
            continuation.yield(RecordingAction::audioLevelUpdated(chunk->level));

            self->observedAudioChunks += 1;
            self->observedAudioBytes += chunk->data.size();
            self->lastObservedAudioLevel = chunk->level;
            const QDateTime now = Clock::shared().wallNow();
            if (!self->audioFirstChunkReceivedAt) {
                self->audioFirstChunkReceivedAt = now;
                self->stopFirstAudioChunkWatchdog();
            }
            self->audioLastChunkReceivedAt = now;
            if (self->audioFileWriter)
                self->audioFileWriter->writeChunk(chunk->data);

            if (!self->currentSessionId || self->isOfflineRecording) {
                if (self->isOfflineRecording)
                    continue;
                // Held until the service confirms the session; oldest dropped first.
                self->bufferedAudioChunks.append(*chunk);
                self->bufferedAudioBytes += chunk->data.size();
                while (self->bufferedAudioBytes > self->maxBufferedAudioBytes && !self->bufferedAudioChunks.isEmpty())
                    self->bufferedAudioBytes -= self->bufferedAudioChunks.takeFirst().data.size();
                continue;
            }
            QList<AudioChunk> toSend;
            toSend.swap(self->bufferedAudioChunks);
            self->bufferedAudioBytes = 0;
            toSend.append(*chunk);
            std::shared_ptr<WebSocketServiceProtocol> client = self->webSocketService;
            self.reset();
            for (const AudioChunk& outgoing : toSend) {
                try {
                    co_await client->sendAudio(outgoing);
                    continuation.yield(RecordingAction::audioChunkCaptured(outgoing));
                    ++sent;
                } catch (const std::exception&) {
                    appLog(QStringLiteral("⚠️ Failed to send audio chunk #") + QString::number(outgoing.sequence),
                        Level::warning, kCategory);
                }
            }
        }
        token.removeOnCancel(hook);
        appLog(QStringLiteral("🎵 Audio streaming ended, sent ") + QString::number(sent) + QStringLiteral(" chunks"),
            Level::info, kCategory);
    });
}

// ---- server messages ----

void RecordingSideEffects::startMessageLoop(ActionStream::Continuation continuation)
{
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    messageStreamTask = TaskHandle::start([weak, continuation](CancellationToken token) -> QCoro::Task<void> {
        co_await NextTurn {};
        std::shared_ptr<Channel<ServerMessage>> messages;
        if (auto self = weak.lock())
            messages = std::make_shared<Channel<ServerMessage>>(self->webSocketService->receiveMessages());
        if (!messages || token.isCancelled())
            co_return;
        const int hook = token.onCancel([messages]() { messages->terminate(); });
        while (true) {
            std::optional<ServerMessage> message = co_await messages->next();
            if (!message || token.isCancelled())
                break;
            auto self = weak.lock();
            if (!self)
                break;
            self->handleServerMessage(*message, continuation);
        }
        token.removeOnCancel(hook);
    });
}

void RecordingSideEffects::handleServerMessage(
    const ServerMessage& message, const ActionStream::Continuation& continuation)
{
    namespace M = ServerMessages;
    const QDateTime now = Clock::shared().wallNow();
    std::visit(
        Overloaded {
            [&](const M::SessionStarted& m) {
                currentSessionId = m.sessionId;
                sessionStartTime = now;
                sessionStartedAt = now;
                serverSessionLimitSeconds
                    = m.maxDurationMs ? std::optional<double>(*m.maxDurationMs / 1000.0) : std::nullopt;
                appLog(QStringLiteral("📨 session_started ") + runTag(), Level::info, kCategory);
                continuation.yield(RecordingAction::sessionStarted(m.sessionId, isDualChannelActive, m.maxDurationMs));
            },
            [&](const M::PartialTranscript& m) {
                if (!firstPartialTranscriptAt)
                    firstPartialTranscriptAt = now;
                continuation.yield(
                    RecordingAction::partialTranscriptReceived(m.text, m.confidence, m.speaker, m.sourceChannel));
            },
            [&](const M::FinalTranscript& m) {
                if (!firstFinalTranscriptAt)
                    firstFinalTranscriptAt = now;
                continuation.yield(RecordingAction::finalTranscriptReceived(m.result));
            },
            [&](const M::SessionEnded& m) {
                sessionEndedReceivedAt = now;
                lastSessionEndedMetricsId = m.metricsId;
                appLog(QStringLiteral("📨 session_ended ") + runTag(), Level::info, kCategory);
                continuation.yield(RecordingAction::sessionEnded(m.metricsId));
            },
            [&](const M::Error& m) {
                appLog(QStringLiteral("📨 Server error code=") + m.error.code() + QLatin1Char(' ') + runTag(),
                    Level::warning, kCategory);
            },
            [&](const M::ConnectionLost& m) {
                continuation.yield(RecordingAction::connectionLost(m.error.errorDescription(), m.recoveredText));
            },
            [&](const M::DurationWarning& m) {
                continuation.yield(RecordingAction::durationWarning(m.remainingMs, m.maxDurationMs, m.warningLevel));
            },
            [&](const M::CommandDetected& m) {
                isCommandProcessingInProgress = true;
                continuation.yield(RecordingAction::commandDetected(m.commandText, QString()));
            },
            [&](const M::CommandProcessing&) { continuation.yield(RecordingAction::commandProcessing()); },
            [&](const M::CommandResult& m) {
                isCommandProcessingInProgress = false;
                continuation.yield(RecordingAction::commandResult(m.processedText, m.originalText));
            },
            [&](const M::MeetingTextUpdate& m) {
                continuation.yield(RecordingAction::meetingTextUpdated(m.labeledText, m.plainText, m.totalWords));
            },
            [&](const auto&) {},
        },
        message);
}

void RecordingSideEffects::finishStartRecordingStreamIfActive(const QString& reason)
{
    if (!startRecordingContinuation)
        return;
    appLog(QStringLiteral("🧹 Finishing startRecording stream ") + runTag() + QStringLiteral(" reason=") + reason,
        Level::info, kCategory);
    const ActionStream::Continuation continuation = *startRecordingContinuation;
    startRecordingContinuation.reset();
    continuation.finish();
}

// ---- sounds ----

namespace {
void playSystemSound(const QString& name, const QString& which)
{
    if (!UserSettings::shared().playSound()) {
        appLog(
            QStringLiteral("🔇 ") + which + QStringLiteral(" sound skipped (playSound off)"), Level::debug, kCategory);
        return;
    }
    // No player for the system sounds exists on this desktop build yet.
    appLog(QStringLiteral("🔈 ") + which + QStringLiteral(" sound '") + name + QStringLiteral("' not available"),
        Level::debug, kCategory);
}
} // namespace

void RecordingSideEffects::playStartSound()
{
    playSystemSound(QStringLiteral("Pop"), QStringLiteral("Start"));
}
void RecordingSideEffects::playStopSound()
{
    playSystemSound(QStringLiteral("Pop"), QStringLiteral("Stop"));
}
void RecordingSideEffects::playCancelSound()
{
    playSystemSound(QStringLiteral("Basso"), QStringLiteral("Cancel"));
}
