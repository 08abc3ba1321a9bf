// The start of a recording: the gate, the network and permission checks, the
// demo script and the real start task with its failure handling.
#include "Features/Recording/RecordingSideEffects.h"

#include "Architecture/NextTurn.h"
#include "Async/Clock.h"
#include "Async/Sleep.h"
#include "Core/NotificationNames.h"
#include "Core/UserDefaults.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContext.h"
#include "Features/Recording/TextDeliveryWorkspace.h"
#include "Platform/Workspace/FrontmostApplication.h"
#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/Audio/SystemAudioService.h"
#include "Services/Auth/AuthError.h"
#include "Services/Auth/AuthService.h"
#include "Services/MeetingDetection/MeetingDetectorServiceProtocol.h"
#include "Services/Network/NetworkMonitorService.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/PendingTranscriptionManager.h"
#include "Services/Permissions/PermissionServiceProtocol.h"
#include "Services/Settings/UserSettings.h"

#include <QRandomGenerator>
#include <QScopeGuard>

namespace {
const QString kCategory = QStringLiteral("Recording");
using Level = LoggingService::Level;

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

void logLine(const QString& message, Level level = Level::info, const QString& category = kCategory)
{
    appLog(message, level, category);
}

RecordingSideEffects::ActionStream finishedStream()
{
    RecordingSideEffects::ActionStream stream;
    stream.continuation().finish();
    return stream;
}

void throwIfCancelled(const CancellationToken& token)
{
    if (token.isCancelled())
        throw RecordingSideEffects::TaskCancelled {};
}

// What a log line says about an error the start road met.
struct ErrorFacts {
    QString type;
    QString domain;
    qint64 code = 0;
    QString description;
    QString fullForm;
};

ErrorFacts describe(std::exception_ptr error)
{
    ErrorFacts facts;
    try {
        std::rethrow_exception(error);
    } catch (const RecordingSideEffects::TaskCancelled&) {
        facts = {QStringLiteral("CancellationError"), QStringLiteral("Murmelo.CancellationError"), 1,
            QStringLiteral("The operation was cancelled."), QStringLiteral("CancellationError()")};
    } catch (const WebSocketError& e) {
        const bool timedOut
            = e.kind() == WebSocketError::connectionFailed && e.underlying().kind == SocketFailure::timeout;
        facts.type = QStringLiteral("WebSocketError");
        facts.domain = timedOut ? QStringLiteral("Murmelo") : QStringLiteral("Murmelo.WebSocketError");
        facts.code = timedOut ? -1 : qint64(e.kind());
        facts.description = e.errorDescription();
        facts.fullForm = QStringLiteral("WebSocketError(kind: %1, cause: %2, httpStatus: %3)")
                             .arg(int(e.kind()))
                             .arg(SocketFailure::kindName(e.underlying().kind))
                             .arg(e.underlying().httpStatus);
    } catch (const AuthError& e) {
        facts = {QStringLiteral("AuthError"), QStringLiteral("Murmelo.AuthError"), qint64(e.kind()),
            e.errorDescription(), e.debugDescription()};
    } catch (const AudioServiceError& e) {
        facts = {QStringLiteral("AudioServiceError"), QStringLiteral("Murmelo.AudioServiceError"), qint64(e.value()),
            e.errorDescription(), QStringLiteral("AudioServiceError(%1)").arg(int(e.value()))};
    } catch (const std::exception& e) {
        facts = {QStringLiteral("Error"), QStringLiteral("Murmelo.Error"), 0, QString::fromUtf8(e.what()),
            QString::fromUtf8(e.what())};
    } catch (...) {
        facts = {QStringLiteral("Error"), QStringLiteral("Murmelo.Error"), 0, QStringLiteral("Unknown error"),
            QStringLiteral("Unknown error")};
    }
    return facts;
}

// What the pill names after its own "connection failed" prefix: a failed
// connection's cause alone, any other error's whole description.
QString shownCause(std::exception_ptr error, const QString& description)
{
    try {
        std::rethrow_exception(error);
    } catch (const WebSocketError& e) {
        return e.causeDescription();
    } catch (...) {
    }
    return description;
}

bool isCancellation(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RecordingSideEffects::TaskCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isConnectionCancelled(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const WebSocketError& e) {
        return e.kind() == WebSocketError::connectionCancelled;
    } catch (...) {
        return false;
    }
}

// The service turned the socket's upgrade away (a rejected token). A 5xx
// answer is the service failing, not a refusal: no new token would help.
bool isBadServerResponseHandshake(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const WebSocketError& e) {
        return e.isUpgradeRefused() && e.underlying().httpStatus < 500;
    } catch (...) {
        return false;
    }
}

QString errorText(std::exception_ptr error)
{
    return describe(error).fullForm;
}
} // namespace

// ---- gate ----

std::optional<RecordingSideEffects::ActionStream> RecordingSideEffects::handleStartRecording(
    const RecordingState& state)
{
    if (!UserSettings::shared().languageExplicitlySelected()) {
        logLine(QStringLiteral("🌐 First-recording language gate — asking UI to pick a language before dictating"));
        NotificationCenter::shared().post(NotificationNames::firstRecordingLanguageGateRequested);
        // No run is opened, but the store has already shown the press as
        // "connecting": it goes back to idle, so that the hotkey's release
        // stops nothing and the press after the choice starts normally. A
        // toggle hotkey hears that nothing records, or it would take that
        // press for a stop.
        // A press that waited for the previous run's end gets no run now:
        // what it recorded is kept pending, and this start says so itself.
        if (!m_waitingPresses.empty() && m_waitingPresses.front()->letBegin && !m_waitingPresses.front()->begun) {
            // Its start has come: this is its answer.
            m_waitingPresses.front()->begun = true;
            settleWaitingPress(m_waitingPresses.front(), QStringLiteral("language_not_chosen"),
                QStringLiteral("a language is to be chosen first"));
            letWaitingPressStart(false);
        } else if (m_waitingPresses.empty()) {
            NotificationCenter::shared().post(PendingTranscriptionManager::realTimeRecordingStoppedNotification);
        }
        ActionStream stream;
        stream.continuation().yield(RecordingAction::reset());
        stream.continuation().finish();
        return stream;
    }
    if (isStartingRecording) {
        logLine(QStringLiteral("⚠️ startRecording already in progress, ignoring duplicate call"), Level::warning);
        return finishedStream();
    }
    if (isRunEnding()) {
        // The previous run's road still ends it (the store showed an error
        // meanwhile): a new run now would meet that road's tail. The press
        // waits for that end, recording from the press on.
        return handlePressWhileRunEnds(state);
    }
    isStartingRecording = true;
    ++m_runSerial;
    recordingRunId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(8);
    // The press that waited for the previous run's end: this run is its run,
    // and its start road takes the press over. Nothing of an earlier run's
    // press governs this one.
    m_runPress.reset();
    m_runMicrophoneClosed = false;
    if (!m_waitingPresses.empty() && m_waitingPresses.front()->letBegin && !m_waitingPresses.front()->begun) {
        m_waitingPresses.front()->begun = true;
        m_waitingPresses.front()->runSerial = m_runSerial;
    }

    UserDefaults& defaults = UserDefaults::standard();
    const bool hadCompleted = defaults.boolValue(QStringLiteral("hasCompletedFirstRecording"));
    isFirstRecordingRun = !hadCompleted;
    if (!hadCompleted)
        defaults.setValue(QStringLiteral("hasCompletedFirstRecording"), true);

    NotificationCenter::shared().post(PendingTranscriptionManager::realTimeRecordingStartedNotification);

    setDualChannelActive(false);
    isSpeculativeCapture = false;
    if (speculativeTimeoutTask) {
        speculativeTimeoutTask->cancel();
        speculativeTimeoutTask.reset();
    }
    userDeclinedMeetingThisSession = false;
    autoFallbackPromptShown = false;

    logRunStartMarker();

    ActionStream stream;
    const ActionStream::Continuation continuation = stream.continuation();
    std::shared_ptr<RecordingSideEffects> self = weak_from_this().lock();
    if (!self) {
        continuation.finish();
        return stream;
    }
    m_preCheckInProgress = true;
    m_heldRequest = HeldRequest::none;
    TaskHandle::start([self, continuation](CancellationToken) { return runPreChecks(self, continuation); });
    return stream;
}

// ---- pre-checks ----

QCoro::Task<void> RecordingSideEffects::runPreChecks(
    std::shared_ptr<RecordingSideEffects> self, ActionStream::Continuation continuation)
{
    co_await NextTurn {};
    const quint64 serial = self->m_runSerial;
    if (std::optional<AsyncEvent> banner = self->m_startBannerLogged)
        co_await *banner;

    auto endChecks = [&]() {
        self->m_preCheckInProgress = false;
        self->m_heldRequest = HeldRequest::none;
    };

    if (!NetworkMonitorService::shared().isConnected()) {
        logLine(
            QStringLiteral("🌐 No network detected — refusing to start recording ") + self->runTag(), Level::warning);
        self->logRunEndMarker(QStringLiteral("no_network"), Level::warning);
        self->isStartingRecording = false;
        endChecks();
        self->playCancelSound();
        continuation.yield(RecordingAction::recordingFailed(
            RecordingError::connectionFailed(QStringLiteral("No internet connection"))));
        co_await self->resetAfterRefusal(continuation, serial);
        co_return;
    }

    const PermissionStatus microphone
        = self->permissionService ? self->permissionService->checkMicrophonePermission() : PermissionStatus::granted;
    const bool trusted = self->permissionService ? self->permissionService->checkAccessibilityPermission() : true;
    if (microphone == PermissionStatus::granted && trusted) {
        logLine(QStringLiteral("✅ Permissions OK (fast) ") + self->runTag());
    } else {
        logLine(QStringLiteral("🔐 Permissions need async request: mic=") + permissionStatusName(microphone)
            + QStringLiteral(", accessibility=") + flag(trusted) + QLatin1Char(' ') + self->runTag());
        const std::optional<RecordingError> refusal = co_await self->ensureRequiredPermissions();
        if (refusal) {
            self->logRunEndMarker(
                QStringLiteral("permissions_failed(") + refusal->caseName() + QLatin1Char(')'), Level::error);
            self->isStartingRecording = false;
            endChecks();
            if (refusal->is<RecordingError::AccessibilityPermissionDenied>()) {
                logLine(QStringLiteral("⚠️ Accessibility missing - resetting immediately (system dialog shown)"),
                    Level::warning);
                // The press this run began for keeps what it recorded pending.
                if (!self->m_waitingPresses.empty() && self->m_waitingPresses.front()->begun
                    && self->m_waitingPresses.front()->runSerial == serial) {
                    self->settleWaitingPress(self->m_waitingPresses.front(), QStringLiteral("start_refused"),
                        QStringLiteral("its run was refused at its checks"));
                    self->letWaitingPressStart(false);
                }
                continuation.yield(RecordingAction::reset());
                continuation.finish();
                co_return;
            }
            continuation.yield(RecordingAction::recordingFailed(*refusal));
            co_await self->resetAfterRefusal(continuation, serial);
            co_return;
        }
        logLine(QStringLiteral("✅ Permissions OK ") + self->runTag());
    }

    // A stop or cancel that came while the checks waited (a permission prompt)
    // ends the run here, before anything is captured or connected.
    const HeldRequest held = self->m_heldRequest;
    endChecks();
    if (held != HeldRequest::none) {
        self->isStartingRecording = false;
        if (held == HeldRequest::stop) {
            logLine(QStringLiteral("⏹️ Stop arrived during the start checks — ending the run before capture ")
                + self->runTag());
            self->logRunEndMarker(QStringLiteral("completed(quick_cancel_no_session)"), Level::info);
        } else {
            logLine(QStringLiteral("⏹️ Cancel arrived during the start checks — ending the run before capture ")
                + self->runTag());
            self->logRunEndMarker(QStringLiteral("cancelled(user_cancel)"), Level::warning);
            continuation.yield(RecordingAction::showCancelledMessage());
        }
        continuation.yield(RecordingAction::recordingCompleted());
        continuation.finish();
        co_return;
    }

    self->playStartSound();
    const auto inner = std::make_shared<ActionStream>(
        UserSettings::shared().useDemoMode() ? self->handleStartRecordingDemo() : self->handleStartRecordingReal());
    // When the store stops reading (it was stopped for a quit), the run's own
    // stream ends too: its roads stop waiting to report to it.
    continuation.onTermination([weakInner = std::weak_ptr<ActionStream>(inner)]() {
        if (const std::shared_ptr<ActionStream> stream = weakInner.lock())
            stream->terminate();
    });
    while (std::optional<RecordingAction> action = co_await inner->next())
        continuation.yield(std::move(*action));
    continuation.finish();
}

QCoro::Task<void> RecordingSideEffects::resetAfterRefusal(ActionStream::Continuation continuation, quint64 serial)
{
    // The error stays on show for 3 s. A start meanwhile (allowed from error)
    // is a newer run: the refused run's reset would put that run's pill to
    // idle while it records, so it is dropped.
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    co_await sleepFor(std::chrono::seconds(3));
    auto self = weak.lock();
    if (self && self->m_runSerial == serial)
        continuation.yield(RecordingAction::reset());
    continuation.finish();
}

QCoro::Task<std::optional<RecordingError>> RecordingSideEffects::ensureRequiredPermissions()
{
    logLine(QStringLiteral("🔐 Checking permissions ") + runTag() + QStringLiteral(": microphone + accessibility"));
    std::shared_ptr<PermissionServiceProtocol> permissions = permissionService;
    const bool microphone = permissions ? co_await permissions->requestMicrophonePermission() : true;
    logLine(QStringLiteral("🔐 Microphone permission granted=") + flag(microphone) + QLatin1Char(' ') + runTag());
    if (!microphone) {
        logLine(QStringLiteral("❌ Microphone permission denied"), Level::error);
        NotificationCenter::shared().post(NotificationNames::permissionRequired,
            QVariantMap {{QStringLiteral("type"), QStringLiteral("microphone")}});
        co_return RecordingError::microphonePermissionDenied();
    }
    const bool accessibility = permissions ? co_await permissions->requestAccessibilityPermission() : true;
    logLine(QStringLiteral("🔐 Accessibility permission granted=") + flag(accessibility) + QLatin1Char(' ') + runTag());
    if (!accessibility) {
        logLine(QStringLiteral("⚠️ Accessibility permission not granted - system dialog shown"), Level::warning);
        co_return RecordingError::accessibilityPermissionDenied();
    }
    co_return std::nullopt;
}

// ---- demo ----

RecordingSideEffects::ActionStream RecordingSideEffects::handleStartRecordingDemo()
{
    ActionStream stream;
    const ActionStream::Continuation continuation = stream.continuation();
    // The finish clean-up ends this stream: the script itself never does.
    m_demoContinuation = continuation;
    std::shared_ptr<RecordingSideEffects> self = shared_from_this();
    TaskHandle::start([self, continuation](CancellationToken) -> QCoro::Task<void> {
        using namespace std::chrono_literals;
        logLine(QStringLiteral("🎭 Starting DEMO recording... ") + self->runTag());
        co_await sleepFor(300ms);
        continuation.yield(RecordingAction::connectionEstablished());
        co_await sleepFor(200ms);
        const QString sessionId
            = QStringLiteral("demo_") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(8);
        logLine(QStringLiteral("🎭 Demo session started: ") + sessionId + QLatin1Char(' ') + self->runTag());
        continuation.yield(RecordingAction::sessionStarted(sessionId, false, std::nullopt));
        co_await sleepFor(400ms);
        const QStringList script {QStringLiteral("Hello"), QStringLiteral("Hello this"),
            QStringLiteral("Hello this is"), QStringLiteral("Hello this is demo")};
        for (int i = 0; i < script.size(); ++i) {
            const float level = float(0.3 + QRandomGenerator::system()->bounded(1.0) * 0.5);
            continuation.yield(RecordingAction::audioLevelUpdated(level));
            continuation.yield(RecordingAction::partialTranscriptReceived(
                script.at(i), float(0.7 + 0.05 * i), std::nullopt, std::nullopt));
            logLine(QStringLiteral("🎭 Demo partial: ") + script.at(i) + QLatin1Char(' ') + self->runTag());
            if (i == script.size() - 1) {
                logLine(QStringLiteral("🎭 Demo recording running - waiting for stop ") + self->runTag());
                co_return;
            }
            co_await sleepFor(400ms);
        }
    });
    return stream;
}

// ---- the real start ----

RecordingSideEffects::ActionStream RecordingSideEffects::handleStartRecordingReal()
{
    ActionStream stream;
    const ActionStream::Continuation continuation = stream.continuation();
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    if (weak.expired()) {
        logLine(QStringLiteral("❌ Self is nil in handleStartRecordingReal"), Level::error);
        continuation.finish();
        return stream;
    }
    startRecordingContinuation = continuation;
    if (startRecordingTask) {
        startRecordingTask->cancel();
        startRecordingTask.reset();
    }
    const quint64 serial = ++m_startSerial;
    m_currentStartSerial = serial;
    const CancellationToken streamEnded;
    m_startStreamEnded = streamEnded;
    continuation.onTermination([weak, serial, streamEnded]() {
        streamEnded.cancel();
        postToMainThread([weak, serial]() {
            auto self = weak.lock();
            // A newer start owns the fields by now: leave them to it.
            if (!self || self->m_currentStartSerial != serial)
                return;
            if (self->startRecordingTask)
                self->startRecordingTask->cancel();
            self->startRecordingTask.reset();
            self->startRecordingContinuation.reset();
        });
    });
    startRecordingTask = TaskHandle::start([weak, continuation, serial](CancellationToken token) {
        return runStartTask(weak, continuation, serial, token);
    });
    return stream;
}

QCoro::Task<void> RecordingSideEffects::runStartTask(std::weak_ptr<RecordingSideEffects> weak,
    ActionStream::Continuation continuation, quint64 serial, CancellationToken token)
{
    co_await NextTurn {};
    std::shared_ptr<RecordingSideEffects> self = weak.lock();
    if (!self)
        co_return;
    const QString runId = self->recordingRunId.value_or(QString());
    std::exception_ptr failure;
    try {
        co_await self->runStartRoad(continuation, token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await self->handleStartFailure(failure, continuation, token, runId, serial);
    if (self->m_releasedRunToStop && *self->m_releasedRunToStop == runId) {
        self->m_releasedRunToStop.reset();
        // Unless the run has ended or is being stopped already.
        if (self->recordingRunId == runId && !self->didLogRunEndMarker && !self->isStoppingRecording) {
            logLine(QStringLiteral("⏹️ The press was released before its run began — stopping the run now ")
                + self->runTag());
            ++self->m_releasedRunStopsOnTheirWay;
            continuation.yield(RecordingAction::stopRecording());
        } else {
            self->m_releasedRunCancelled = false;
        }
    }
    // A start that ended before it took its press's backup over (cancelled
    // while a stopped meeting was handed over) leaves it to the press: kept
    // pending, unless a cancel threw away a press that still recorded.
    if (const std::shared_ptr<WaitingPress> press = self->m_runPress; failure && press && !press->adopted) {
        const bool thrownAway = self->isUserCancelInProgress && !press->released;
        self->settleWaitingPress(press,
            thrownAway ? std::nullopt : std::optional<QString>(QStringLiteral("start_refused")),
            QStringLiteral("its run's start ended before taking it over"));
    }
}

QCoro::Task<void> RecordingSideEffects::runStartRoad(
    const ActionStream::Continuation& continuation, const CancellationToken& token)
{
    // Preliminaries. A run begun for a press that waited takes that press
    // over before anything else: from here on its audio is this run's.
    m_runPress = takeBegunPress();
    m_runMicrophoneClosed = false;
    m_releasedRunToStop.reset();
    m_releasedRunCancelled = false;
    std::optional<AsyncEvent> handover;
    if (meetingDeferredFinalization) {
        handover.emplace();
        m_meetingHandover = handover;
    }
    const auto endHandover = [this, handover] {
        if (!handover || handover->isSet())
            return;
        handover->set();
        m_meetingHandover.reset();
    };
    // It ends however this road leaves it, at the latest.
    const auto handoverEnded = qScopeGuard(endHandover);
    const QString startMic = co_await micTag();
    logLine(QStringLiteral("🎙️ Starting recording (real) ") + runTag() + QStringLiteral(" backend=")
        + audioBackendName() + QLatin1Char(' ') + startMic);
    if (meetingDeferredFinalization) {
        logLine(QStringLiteral(
                    "⚠️ New recording started while meeting finalization pending — fast-completing deferred ")
                + runTag(),
            Level::warning);
        if (meetingDeferredTimeoutTask)
            meetingDeferredTimeoutTask->cancel();
        meetingDeferredTimeoutTask.reset();
        co_await completeDeferredMeetingFinalization(std::nullopt, true);
    }
    endHandover();
    sessionEndedReceivedAt.reset();
    lastSessionEndedMetricsId.reset();
    serverErrorDuringFinalization = false;
    isCommandProcessingInProgress = false;
    webSocketConnectStartedAt.reset();
    webSocketConnectedAt.reset();
    startSessionSentAt.reset();
    sessionStartedAt.reset();
    audioCaptureStartedAt.reset();
    firstPartialTranscriptAt.reset();
    firstFinalTranscriptAt.reset();
    isStoppingRecording = false;
    textAlreadyInjectedInSession = false;
    shouldStopAfterSessionStarted = false;
    firstAudioChunkRestartAttempts = 0;
    stopFirstAudioChunkWatchdog();
    resetBufferedAudio();
    isOfflineRecording = false;
    // Nothing of an earlier run governs this one, however that run ended: its
    // session, its record, its meeting monitor and the limit and timer of its
    // session.
    serverSessionLimitSeconds.reset();
    cancelSessionLimitTask();
    stopMeetingMonitor();
    didSwitchToDualChannelMidSession = false;
    currentSessionId.reset();
    sessionStartTime.reset();
    activeRecordId.reset();
    clientRecordingId.reset();

    // The press's backup holds what it recorded since the press: it is this
    // run's backup (its early metadata written at the press).
    if (m_runPress)
        co_await m_runPress->captureAttempted;
    const bool pressBackup = m_runPress && m_runPress->writer;
    if (pressBackup) {
        m_runPress->adopted = true;
        audioFileWriter = m_runPress->writer;
        logLine(QStringLiteral("📁 Audio file writer taken over from the press: ") + audioFileWriter->recordingId()
            + QStringLiteral(" chunks=") + QString::number(audioFileWriter->chunkCount()) + QLatin1Char(' ')
            + runTag());
    } else {
        const QString backupId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        audioFileWriter = std::make_shared<AudioFileWriter>(backupId);
        try {
            audioFileWriter->startWriting();
            logLine(QStringLiteral("📁 Audio file writer started: ") + backupId + QLatin1Char(' ') + runTag());
        } catch (const std::exception& error) {
            logLine(QStringLiteral("⚠️ Failed to start audio file writer: ") + QString::fromUtf8(error.what())
                    + QStringLiteral(". Recording will proceed without disk backup. ") + runTag(),
                Level::warning);
            audioFileWriter.reset();
        }
    }

    const std::optional<TextDeliveryWorkspace::Application> frontmost = workspace().frontmost();
    targetAppPID
        = frontmost && frontmost->processId > 0 ? std::optional<qint32>(qint32(frontmost->processId)) : std::nullopt;
    targetAppName = frontmost && !frontmost->name.isEmpty() ? std::optional<QString>(frontmost->name) : std::nullopt;
    targetAppWindow = frontmost && frontmost->window ? std::optional<quintptr>(frontmost->window) : std::nullopt;
    logLine(QStringLiteral("🎯 Target app captured: ") + targetAppName.value_or(QStringLiteral("Unknown"))
        + QStringLiteral(" pid=") + (targetAppPID ? QString::number(*targetAppPID) : QStringLiteral("nil")));

    webSocketService->clearAllText();
    logLine(QStringLiteral("🧹 Cleared all previous text"));
    throwIfCancelled(token);

    // An expiring token is renewed beside the capture: the microphone starts
    // at the press whatever the token's state, and only the connection waits
    // for the renewal. A renewal the service does not answer in time leaves
    // the run recording offline, as when the connection cannot be made.
    std::optional<TaskHandle> renewal;
    const auto renewalFailure = std::make_shared<std::exception_ptr>();
    if (accessTokenNeedsRenewal())
        renewal = startAccessTokenRenewal(renewalFailure);
    // However the road ends, a renewal still running is given up with it.
    const auto renewalGivenUp = qScopeGuard([&renewal] {
        if (renewal && !renewal->isFinished())
            renewal->cancel();
    });
    // A renewal refused at once ends the start before the capture.
    if (*renewalFailure && !isServiceOutOfReach(*renewalFailure))
        std::rethrow_exception(*renewalFailure);
    throwIfCancelled(token);

    const MeetingDecision decision = takeMeetingDecision();
    // The backup's early metadata carries that decision from its first
    // write on. A press's backup this run took over is written again with
    // it, as the run's own: the run decides for what the press recorded.
    if (audioFileWriter) {
        const RecordingOrigin origin = m_runPress
            ? pressOrigin(*m_runPress)
            : RecordingOrigin {runPressedAt().value_or(Clock::shared().wallNow()), signedInUserId(), targetAppName,
                targetAppPID ? std::optional<qint64>(*targetAppPID) : std::nullopt};
        saveEarlyMetadata(audioFileWriter, origin, decision.meeting);
    }

    // Capture.
    const QString captureMic = co_await micTag();
    logLine(QStringLiteral("🎤 Starting audio capture ") + runTag() + QStringLiteral(" backend=") + audioBackendName()
        + QLatin1Char(' ') + captureMic);
    // A press that waited for the previous run's end opened the microphone
    // at the press: what it holds, with everything said since, is this run's.
    // Released before the run began, its microphone is closed already and
    // the run holds exactly what was said up to the release.
    AudioSetupResult setup;
    QList<AudioChunk> heldAtThePress;
    const bool pressReleased = m_runPress && m_runPress->released;
    if (m_runPress && (m_runPress->captureOpen || pressReleased)) {
        heldAtThePress = m_runPress->held;
        setup.audioStream = attachPressCapture(m_runPress);
        m_runMicrophoneClosed = m_runPress->captureClosed.isSet();
        logLine(QStringLiteral("🎤 Taking over the capture opened at the press: ")
            + QString::number(heldAtThePress.size()) + QStringLiteral(" chunks held")
            + (m_runMicrophoneClosed ? QStringLiteral(", closed at the release ")
                                     : QStringLiteral(", still recording "))
            + runTag());
    } else {
        // The microphone's channel begins at the press, whenever the device
        // delivers its first sample, and so does a second channel, whether
        // the run is a meeting from its start or becomes one later: the files
        // and the live stream then keep one clock.
        setup = co_await performAudioSetup(decision.meeting, token, runPressedMoment());
    }
    // Noted before the check: a start stopped here gives the input back too.
    didSwitchMicForDualChannel = setup.didSwitchMic;
    throwIfCancelled(token);
    audioCaptureStartedAt = Clock::shared().wallNow();
    audioFirstChunkReceivedAt.reset();
    audioLastChunkReceivedAt.reset();
    stopFirstAudioChunkWatchdog();
    bookHeldChunks(heldAtThePress);
    // A microphone closed at the release delivers nothing more: no watchdog waits for it.
    if (!m_runMicrophoneClosed)
        startFirstAudioChunkWatchdog(continuation);
    logLine(QStringLiteral("✅ Audio capture started ") + runTag());
    continuation.yield(RecordingAction::audioCaptureStarted());
    logTimingSnapshot(QStringLiteral("audio_capture_started"));

    bool secondChannelStarted = false;
    const std::optional<QString> runId = recordingRunId;
    const std::shared_ptr<SystemAudioService> serviceBefore = systemAudioService;
    const std::shared_ptr<AudioFileWriter> systemWriterBefore = systemAudioFileWriter;
    if (decision.meeting) {
        co_await startSystemAudioIfPossible(continuation, runPressedMoment());
        secondChannelStarted = true;
    } else if (decision.mode != MeetingModePreference::off && meetingSignals().outputRunning) {
        const QString reason = decision.runningApp
            ? QStringLiteral("meeting app '") + *decision.runningApp + QLatin1Char('\'')
            : QStringLiteral("audio output active");
        logLine(QStringLiteral("[V3] At-start speculative: ") + reason + QStringLiteral(" — starting speculative ")
                + runTag(),
            Level::info, QStringLiteral("MeetingDecision"));
        co_await startSpeculativeCapture(continuation);
        secondChannelStarted = true;
    }

    // The run ended (its microphone gave nothing, say) while the second
    // channel opened: that road has let go of the run's captures already, so
    // what opened since is closed here, and the start ends with the run.
    if (secondChannelStarted && runHasEnded(runId)) {
        logLine(QStringLiteral("ℹ️ The run ended while its second channel opened — closing it ") + runTag());
        if (recordingRunId == runId) {
            abandonMidSessionSystemAudio(serviceBefore, systemWriterBefore);
            closeSystemAudioCapture();
        }
        throw TaskCancelled {};
    }

    // Streaming.
    if (!secondChannelStarted && systemAudioService) {
        systemAudioService->pauseDelivery();
        logLine(QStringLiteral("[V3] Tap kept paused for potential speculative use ") + runTag());
    }
    logLine(QStringLiteral("📤 Starting audio streaming..."));
    if (isDualChannelActive && systemAudioService)
        startMergedAudioStreaming(std::move(setup.audioStream), continuation);
    else
        startAudioStreaming(std::move(setup.audioStream), continuation);
    logLine(QStringLiteral("📤 Audio streaming task created"));
    throwIfCancelled(token);
    // The press was released before its run began: the run holds what was
    // said from the press to the release, and nothing more can come. A tap
    // that holds nothing is stopped now, as a tap while connecting is; any
    // other is stopped once its start has done its part (its session asked
    // for, or the run gone offline), so that its text comes back.
    if (pressReleased && heldAtThePress.isEmpty()) {
        logLine(
            QStringLiteral("⏹️ The press was released before its run began, nothing said — stopping the run now ")
            + runTag());
        ++m_releasedRunStopsOnTheirWay;
        continuation.yield(RecordingAction::stopRecording());
    } else if (pressReleased) {
        m_releasedRunToStop = recordingRunId;
    }
    if (renewal)
        co_await awaitAccessTokenRenewal(*renewal, renewalFailure, token);

    co_await connectAndRequestSession(continuation, token);

    // Message loop and settle.
    logLine(QStringLiteral("✅ start_session sent successfully"));
    logTimingSnapshot(QStringLiteral("start_session_sent"));
    throwIfCancelled(token);
    logLine(QStringLiteral("📥 Starting message receiving loop..."));
    startMessageLoop(continuation);
    logLine(QStringLiteral("⏳ Waiting 0.1s for message receiver to start..."));
    co_await sleepFor(std::chrono::milliseconds(100), token);
    throwIfCancelled(token);
    logLine(QStringLiteral("✅ Wait completed, Task.isCancelled: ") + flag(token.isCancelled()));
}

// ---- meeting decision ----

RecordingSideEffects::MeetingSignals RecordingSideEffects::meetingSignals() const
{
    // The meeting detector's answers (tests install a provider instead);
    // without a detector every signal takes its empty value.
    if (meetingSignalsProvider)
        return meetingSignalsProvider();
    MeetingSignals answers;
    if (!meetingDetector)
        return answers;
    if (const std::optional<MeetingInfo> info = meetingDetector->checkMeetingNow())
        answers.detected = MeetingSignals::Detected {info->detectedApp, info->displayText()};
    answers.outputRunning = meetingDetector->isOutputRunningNow();
    answers.runningApp = meetingDetector->detectRunningMeetingAppPublic();
    answers.runningAppBundleId = meetingDetector->detectRunningMeetingAppBundleId();
    answers.camera = meetingDetector->isCameraActiveNow();
    answers.meetingLikely = meetingDetector->isMeetingLikelyNow();
    return answers;
}

RecordingSideEffects::MeetingDecision RecordingSideEffects::takeMeetingDecision()
{
    meetingManager.reset();
    subscribeMeetingSwitchNotifications();
    const bool preConfirmed = meetingPreConfirmedForThisSession;
    meetingPreConfirmedForThisSession = false;
    const MeetingModePreference mode = UserSettings::shared().meetingMode();
    const MeetingSignals inputs = meetingSignals();

    const QString category = QStringLiteral("MeetingDecision");
    auto text = [](const std::optional<QString>& value) { return value.value_or(QStringLiteral("none")); };
    const std::optional<QString> foregroundApp = inputs.detected ? inputs.detected->appName : std::nullopt;
    const QString modeName = MeetingModePreferences::rawValue(mode);
    logLine(QStringLiteral("[V3] 📋 MEETING DECISION START ") + runTag(), Level::info, category);
    logLine(QStringLiteral("[V3] ├─ Settings: meetingMode=") + modeName + QStringLiteral(" systemAudioAllowed=")
            + flag(mode != MeetingModePreference::off) + QStringLiteral(" preConfirmed=") + flag(preConfirmed),
        Level::info, category);
    logLine(QStringLiteral("[V3] ├─ Audio: isMeetingLikely=") + flag(inputs.meetingLikely)
            + QStringLiteral(" outputRunning=") + flag(inputs.outputRunning) + QStringLiteral(" camera=")
            + flag(inputs.camera),
        Level::info, category);
    logLine(QStringLiteral("[V3] ├─ Apps: foregroundApp=") + text(foregroundApp) + QStringLiteral(" anyRunningApp=")
            + text(inputs.runningApp) + QStringLiteral(" bundleId=") + text(inputs.runningAppBundleId),
        Level::info, category);

    MeetingDecision decision;
    decision.mode = mode;
    decision.runningApp = inputs.runningApp;
    if (mode == MeetingModePreference::off && inputs.detected) {
        logLine(QStringLiteral("[V3] └─ 🚫 DECISION: NORMAL — meeting app=") + inputs.detected->displayText
                + QStringLiteral(" but meetingMode=off ") + runTag(),
            Level::info, category);
    } else if (mode == MeetingModePreference::off) {
        logLine(
            QStringLiteral("[V3] └─ 🎙 DECISION: NORMAL — meetingMode=off ") + runTag(), Level::info, category);
    } else if (preConfirmed) {
        QString appName = QStringLiteral("Meeting");
        if (foregroundApp)
            appName = *foregroundApp;
        else if (inputs.runningApp)
            appName = *inputs.runningApp;
        meetingManager.midSessionDetected(appName);
        decision.meeting = true;
        logLine(QStringLiteral("[V3] └─ ✅ DECISION: MEETING — reason=user pre-confirmed app=") + appName
                + QLatin1Char(' ') + runTag(),
            Level::info, category);
    } else if (inputs.detected) {
        logLine(QStringLiteral("[V3] └─ ⏳ DECISION: SPECULATIVE — app=") + inputs.detected->displayText
                + QStringLiteral(" detected → speculative capture (VAD will decide) ") + runTag(),
            Level::info, category);
    } else if (inputs.outputRunning) {
        logLine(
            QStringLiteral("[V3] └─ ⏳ DECISION: SPECULATIVE — audio output active → speculative capture ") + runTag(),
            Level::info, category);
    } else {
        logLine(
            QStringLiteral("[V3] └─ 🎙 DECISION: NORMAL — no meeting signals → streaming mode ") + runTag(),
            Level::info, category);
    }
    return decision;
}

// ---- connection and session request ----

QCoro::Task<void> RecordingSideEffects::connectAndRequestSession(
    const ActionStream::Continuation& continuation, const CancellationToken& token)
{
    std::shared_ptr<WebSocketServiceProtocol> client = webSocketService;
    const bool connected = client->isConnected();
    logLine(QStringLiteral("WebSocket isConnected: ") + flag(connected));
    throwIfCancelled(token);
    if (!connected) {
        logLine(QStringLiteral("🔌 Connecting to WebSocket server..."));
        webSocketConnectStartedAt = Clock::shared().wallNow();
        std::exception_ptr firstAttempt;
        try {
            co_await connectWithTimeout(token);
        } catch (...) {
            firstAttempt = std::current_exception();
        }
        if (firstAttempt) {
            if (!isBadServerResponseHandshake(firstAttempt))
                std::rethrow_exception(firstAttempt);
            logLine(
                QStringLiteral("🔄 WebSocket handshake rejected (bad response). Attempting token refresh + retry..."),
                Level::warning);
            // The refresh is bounded as the connection is, and a stop ends the
            // wait: a service that takes the request in and never answers
            // leaves the run recording offline.
            auto retryFailure = std::make_shared<std::exception_ptr>();
            const bool refreshed = co_await awaitWithinConnectLimit(startAccessTokenRenewal(retryFailure, false), token);
            throwIfCancelled(token);
            std::exception_ptr refreshError = refreshed
                ? *retryFailure
                : std::make_exception_ptr(AuthTransportError(
                    QStringLiteral("Token refresh timeout (%1s)").arg(webSocketConnectTimeoutSeconds)));
            if (refreshError) {
                if (shouldForceReauth(refreshError)) {
                    logLine(QStringLiteral("🔒 Token refresh failed after handshake rejection (auth error). Forcing "
                                           "re-auth. Error: ")
                            + errorText(refreshError),
                        Level::error);
                    NotificationCenter::shared().post(NotificationNames::authRequired);
                } else if (isServiceOutOfReach(refreshError)) {
                    logLine(QStringLiteral(
                                "⚠️ Token refresh failed after handshake rejection (service unreachable). Keeping "
                                "session and recording offline. Error: ")
                            + errorText(refreshError),
                        Level::warning);
                } else {
                    logLine(QStringLiteral(
                                "⚠️ Token refresh failed after handshake rejection (non-auth error). Keeping "
                                "session and aborting this recording. Error: ")
                            + errorText(refreshError),
                        Level::warning);
                }
                std::rethrow_exception(refreshError);
            }
            client->disconnect();
            std::exception_ptr reconnectError;
            try {
                // The reconnect runs under the same limit as the first attempt.
                co_await connectWithTimeout(token);
            } catch (...) {
                reconnectError = std::current_exception();
            }
            if (reconnectError) {
                // A stop that cancelled the reconnect ends the start as a cancellation.
                throwIfCancelled(token);
                std::rethrow_exception(reconnectError);
            }
        }
        webSocketConnectedAt = Clock::shared().wallNow();
        logLine(QStringLiteral("✅ WebSocket connected successfully"));
        logTimingSnapshot(QStringLiteral("websocket_connected"));
    }
    continuation.yield(RecordingAction::connectionEstablished());
    logLine(QStringLiteral("📡 Connection established, proceeding to start session"));
    throwIfCancelled(token);
    co_await sendStartSession();
}

QCoro::Task<void> RecordingSideEffects::sendStartSession()
{
    const QStringList languages = getConfiguredLanguages();
    const std::optional<QString> appContext = targetAppName;
    const std::optional<QStringList> audioSources = isDualChannelActive
        ? std::optional<QStringList>(QStringList {QStringLiteral("microphone"), QStringLiteral("system")})
        : std::nullopt;
    UserSettings& settings = UserSettings::shared();
    const bool enhanced = settings.isEnhancedEffectivelyEnabled();
    std::optional<QList<VoiceCommandEntry>> commands;
    if (settings.smartModeEnabled())
        commands = loadVoiceCommandEntries();
    clientRecordingId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();

    QStringList quoted;
    for (const QString& language : languages)
        quoted << QLatin1Char('"') + language + QLatin1Char('"');
    logLine(QStringLiteral("Sending start_session: languages=[") + quoted.join(QStringLiteral(", "))
        + QStringLiteral("], appContext=") + appContext.value_or(QStringLiteral("nil"))
        + QStringLiteral(", audioSources=")
        + (audioSources ? audioSources->join(QStringLiteral(", ")) : QStringLiteral("nil"))
        + QStringLiteral(", commands=") + QString::number(commands ? commands->size() : 0)
        + QStringLiteral(", enhanced=") + flag(enhanced) + QStringLiteral(", clientRecordingId=") + *clientRecordingId);
    startSessionSentAt = Clock::shared().wallNow();
    const std::optional<QString> consentAt = settings.enhancedConsentTimestamp();
    std::shared_ptr<WebSocketServiceProtocol> client = webSocketService;
    co_await client->startSession(
        languages, appContext, audioSources, commands, enhanced, consentAt, clientRecordingId);
}

QCoro::Task<void> RecordingSideEffects::refreshAccessToken(std::shared_ptr<TokenStorageProtocol> storage,
    std::function<QCoro::Task<void>(std::shared_ptr<TokenStorageProtocol>)> refresher,
    std::optional<AuthService::Config> config, CancellationToken giveUp)
{
    if (refresher) {
        co_await refresher(storage);
        co_return;
    }
    // A fresh account service over our token storage, not the shared one. Its
    // refresh is the process-wide one over that storage: giving up ends only
    // this wait, and the request's tokens are stored all the same.
    auto auth = std::make_shared<AuthService>(storage, std::move(config));
    auto refreshing = auth->refreshAccessToken(giveUp);
    co_await std::move(refreshing);
}

// ---- failure ----

QCoro::Task<void> RecordingSideEffects::handleStartFailure(std::exception_ptr error,
    ActionStream::Continuation continuation, CancellationToken /*start task's, which ends with the run*/,
    QString runId, quint64 serial)
{
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    // A newer run may begin while this one tears down (the duplicate guard is
    // cleared first): nothing of that run is touched.
    auto stillOurs = [this, &runId]() { return recordingRunId.value_or(QString()) == runId; };
    const ErrorFacts facts = describe(error);
    const QString tag = QStringLiteral("[run=") + (runId.isEmpty() ? QStringLiteral("?") : runId) + QLatin1Char(']');
    logLine(QStringLiteral("⚠️ Caught error in handleStartRecordingReal ") + tag + QStringLiteral(" type=")
            + facts.type + QStringLiteral(" nsDomain=") + facts.domain + QStringLiteral(" nsCode=")
            + QString::number(facts.code) + QStringLiteral(" err=") + facts.description,
        Level::warning);

    if (m_abortingRunId && *m_abortingRunId == runId) {
        // The no-audio abort cut the connect: it shows its error, resets the
        // store and ends the stream itself.
        logLine(QStringLiteral("ℹ️ Start ended by the no-audio abort — the abort ends the run ") + tag);
        co_return;
    }

    enum class Kind { taskCancelled, quickTap, lateError, failure };
    Kind kind = Kind::failure;
    if (isCancellation(error))
        kind = Kind::taskCancelled;
    else if (isConnectionCancelled(error))
        kind = Kind::quickTap;
    else if (!stillOurs() || !isStartingRecording)
        kind = Kind::lateError;

    QString reason;
    QString pendingReason;
    switch (kind) {
    case Kind::taskCancelled:
        logLine(QStringLiteral("⚠️ CancellationError detected - Task was cancelled ") + tag, Level::warning);
        reason = pendingReason = QStringLiteral("cancelled(task_cancelled)");
        break;
    case Kind::quickTap:
        logLine(QStringLiteral("⚠️ Recording cancelled by user (quick tap) ") + tag, Level::warning);
        reason = pendingReason = QStringLiteral("cancelled(quick_tap)");
        break;
    case Kind::lateError:
        logLine(QStringLiteral("⚠️ Ignoring connection error after cancel ") + tag + QStringLiteral(": ")
                + facts.description,
            Level::warning);
        reason = pendingReason = QStringLiteral("cancelled(ignore_error)");
        break;
    case Kind::failure:
        logLine(QStringLiteral("❌ Recording failed ") + tag + QStringLiteral(": ") + facts.description, Level::error);
        logLine(QStringLiteral("❌ Full error ") + tag + QStringLiteral(": ") + facts.fullForm, Level::error);
        reason = QStringLiteral("failed(") + facts.description + QLatin1Char(')');
        pendingReason = facts.description;
        break;
    }
    if (kind == Kind::failure && stillOurs() && !isStoppingRecording && !isUserCancelInProgress && audioStreamTask
        && audioFileWriter && isServiceOutOfReach(error)) {
        // The microphone records into the backup already: the run goes on
        // offline, as after a connection lost mid-run, and its stop keeps the
        // whole recording pending for the queue (which renews an expired
        // token once the service answers).
        logLine(QStringLiteral("📴 Service unreachable at start — the recording goes on offline ") + tag,
            Level::warning);
        isStartingRecording = false;
        webSocketService->disconnect();
        continuation.yield(RecordingAction::connectionLost(facts.description, QString()));
        co_return;
    }
    if (stillOurs()) {
        logRunEndMarker(reason, kind == Kind::failure ? Level::error : Level::warning);
        if (kind != Kind::lateError)
            isStartingRecording = false;
    }

    if (stillOurs())
        webSocketService->disconnect();
    // The microphone a waiting press holds is that press's, not this start's;
    // the computer-audio capture a meeting or its listening opened goes too.
    if (stillOurs())
        co_await releaseRunCaptures(true);
    if (stillOurs())
        co_await drainMicrophoneStream();
    if (stillOurs()) {
        // A meeting start that moved the input off a headset gives it back.
        if (didSwitchMicForDualChannel) {
            logLine(QStringLiteral("🎙️ Restoring mic to system default (Meeting Mode ended)"));
            audioService->setPreferredInputDeviceID(std::nullopt);
            didSwitchMicForDualChannel = false;
        }
    }
    if (stillOurs()) {
        // A user's cancel discards the recording; other endings keep it pending.
        if (isUserCancelInProgress)
            cleanupAudioFileWriter();
        else
            co_await savePendingRecordingIfNeeded(pendingReason);
    }

    if (kind != Kind::failure) {
        if (m_currentStartSerial == serial)
            finishStartRecordingStreamIfActive(reason);
        // Our own stream ends whoever holds the field now.
        continuation.finish();
        co_return;
    }
    if (!stillOurs()) {
        logLine(QStringLiteral("⚠️ Start failure of an earlier run reported quietly ") + tag, Level::warning);
        continuation.finish();
        co_return;
    }
    // The error stays on show for 3 s. The store's recordingFailed ends the
    // run at once, and with it this start task, which does not cut the wait
    // short; only nobody reading the run's stream any more (a quit) does. A
    // start meanwhile (allowed from error) is a newer run, which the reset
    // would put back to idle while it records: the reset is dropped then.
    const quint64 run = m_runSerial;
    const CancellationToken streamEnded = m_startStreamEnded.value_or(CancellationToken {});
    continuation.yield(
        RecordingAction::recordingFailed(RecordingError::connectionFailed(shownCause(error, facts.description))));
    co_await sleepFor(std::chrono::seconds(3), streamEnded);
    if (m_runSerial == run)
        continuation.yield(RecordingAction::reset());
    continuation.finish();
}

// ---- a press while the previous run ends ----

RecordingSideEffects::ActionStream RecordingSideEffects::handlePressWhileRunEnds(const RecordingState& state)
{
    if (recordingWaitingPress()) {
        logLine(
            QStringLiteral("ℹ️ Press while a press already waits for its run and records — joined ") + runTag());
        return finishedStream();
    }
    const auto press = std::make_shared<WaitingPress>();
    press->handsOff = state.isHandsOff;
    // A press the store took for a start has moved the meeting confirmation into its snapshot.
    press->meetingPreConfirmed = state.status.kind() == RecordingState::Status::Kind::connecting
        ? state.meetingPreConfirmedSnapshot
        : state.meetingPreConfirmed;
    press->ownerId = signedInUserId();
    press->pressedAt = Clock::shared().wallNow();
    if (const std::optional<FrontmostApplication> front = X11Workspace::frontmostApplication()) {
        if (!front->name.isEmpty())
            press->targetApp = front->name;
        if (front->processId > 0)
            press->targetAppPid = qint64(front->processId);
    }
    // The microphone is free once the ending run's stop road has closed its
    // capture and the press before this one has closed its own.
    const std::optional<AsyncEvent> roadClosed = m_stopRoadCaptureClosed;
    const std::shared_ptr<WaitingPress> before = std::exchange(m_lastPress, press);
    m_waitingPresses.push_back(press);
    logLine(QStringLiteral("🎙️ Press while the previous run is still ending (status ") + state.status.name()
        + QStringLiteral(") — recording from the press on; its run begins once that run has ended ") + runTag());

    ActionStream stream;
    const ActionStream::Continuation continuation = stream.continuation();
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    // Nobody reads the press's stream any more (the store was stopped): no
    // run will take it, and what it recorded is kept.
    continuation.onTermination([weak, weakPress = std::weak_ptr<WaitingPress>(press)]() {
        postToMainThread([weak, weakPress]() {
            const std::shared_ptr<RecordingSideEffects> self = weak.lock();
            const std::shared_ptr<WaitingPress> waiting = weakPress.lock();
            if (self && waiting && !waiting->letBegin && !waiting->settled)
                self->settleWaitingPress(
                    waiting, QStringLiteral("app_quit"), QStringLiteral("nobody reads its actions"));
        });
    });
    std::shared_ptr<RecordingSideEffects> self = shared_from_this();
    TaskHandle::start([self, press, continuation, roadClosed, before](CancellationToken) -> QCoro::Task<void> {
        if (roadClosed)
            co_await *roadClosed;
        if (before)
            co_await before->captureClosed;
        co_await self->openPressCapture(press);
        co_await runWaitingPress(self, press, continuation);
    });
    return stream;
}

QCoro::Task<void> RecordingSideEffects::runWaitingPress(std::shared_ptr<RecordingSideEffects> self,
    std::shared_ptr<WaitingPress> press, ActionStream::Continuation continuation)
{
    co_await press->mayBegin;
    if (press->settled || continuation.isTerminated()) {
        continuation.finish();
        co_return;
    }
    logLine(QStringLiteral("▶️ The previous run has ended — the press begins its run (")
        + QString::number(press->held.size()) + QStringLiteral(" chunks held")
        + (press->released ? QStringLiteral(", released)") : QStringLiteral(")")));
    // The hands-off and meeting choices made with the press hold for its run.
    if (press->handsOff && !press->released)
        continuation.yield(RecordingAction::setHandsOff(true));
    if (press->meetingPreConfirmed)
        continuation.yield(RecordingAction::setMeetingPreConfirmed(true));
    ++self->m_pressStartsOnTheirWay;
    press->startSent = true;
    continuation.yield(RecordingAction::startRecording());
    continuation.finish();
}

RecordingSideEffects::RecordingOrigin RecordingSideEffects::pressOrigin(const WaitingPress& press)
{
    return RecordingOrigin {press.pressedAt, press.ownerId, press.targetApp, press.targetAppPid};
}

bool RecordingSideEffects::pressDecidesAMeeting(const WaitingPress& press)
{
    // As the start of its run decides (takeMeetingDecision).
    return press.meetingPreConfirmed && UserSettings::shared().meetingMode() != MeetingModePreference::off;
}

QCoro::Task<void> RecordingSideEffects::openPressCapture(std::shared_ptr<WaitingPress> press)
{
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    const auto nothingCaptured = [press] {
        press->holdsCapture = false;
        press->forwardTo.finish();
        press->captureClosed.set();
        press->captureAttempted.set();
    };
    if (press->settled || press->released) {
        // Released (or given up) before the microphone was free: nothing said reached it.
        logLine(QStringLiteral("🎤 The press ended before the microphone was free — nothing recorded for it"));
        nothingCaptured();
        co_return;
    }
    press->holdsCapture = true;
    std::shared_ptr<Channel<AudioChunk>> chunks;
    try {
        // Recorded from the press on, where its run's channels begin.
        AudioSetupResult setup = co_await performAudioSetup(false, CancellationToken(), press->pressedMoment);
        chunks = std::make_shared<Channel<AudioChunk>>(std::move(setup.audioStream));
    } catch (const std::exception& error) {
        logLine(QStringLiteral("⚠️ The microphone could not be opened at the press: ")
                + QString::fromUtf8(error.what()) + QStringLiteral(" — its run opens it when it begins"),
            Level::warning);
    }
    if (!chunks) {
        nothingCaptured();
        co_return;
    }
    press->captureOpen = true;
    // The backup, from the press on, as every run's audio has one.
    auto writer = std::make_shared<AudioFileWriter>(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    try {
        writer->startWriting();
        press->writer = writer;
        saveEarlyMetadata(writer, pressOrigin(*press), pressDecidesAMeeting(*press));
    } catch (const std::exception& error) {
        logLine(QStringLiteral("⚠️ Failed to start the press's audio file writer: ")
                + QString::fromUtf8(error.what()) + QStringLiteral(". Its audio is held in memory only."),
            Level::warning);
    }
    logLine(QStringLiteral("🎤 Microphone open for the press while the previous run ends; backup ")
        + (press->writer ? press->writer->recordingId() : QStringLiteral("none")));
    TaskHandle::start([press, chunks](CancellationToken) { return readPressCapture(press, chunks); });
    press->captureAttempted.set();
    // Released or given up while the microphone opened: it stops at once.
    if (press->released || press->settled)
        stopPressCapture(press);
}

QCoro::Task<void> RecordingSideEffects::readPressCapture(
    std::shared_ptr<WaitingPress> press, std::shared_ptr<Channel<AudioChunk>> chunks)
{
    while (std::optional<AudioChunk> chunk = co_await chunks->next()) {
        // Once the run has taken the press over, its own reading counts and
        // backs the chunk up.
        if (press->attached) {
            press->forwardTo.yield(std::move(*chunk));
            continue;
        }
        if (press->discarded)
            continue;
        if (press->writer)
            press->writer->writeChunk(chunk->data);
        press->held.append(std::move(*chunk));
    }
    press->holdsCapture = false;
    press->forwardTo.finish();
    press->captureClosed.set();
}

void RecordingSideEffects::stopPressCapture(const std::shared_ptr<WaitingPress>& press)
{
    // One still opening is stopped by its opener once open.
    if (!press->captureOpen || press->stopping || press->captureClosed.isSet())
        return;
    press->stopping = true;
    std::shared_ptr<AudioServiceProtocol> capture = audioService;
    TaskHandle::start([capture](CancellationToken) -> QCoro::Task<void> { co_await capture->stopCapture(); });
}

std::optional<RecordingSideEffects::ActionStream> RecordingSideEffects::pressWhileARunEnds(const RecordingState& state)
{
    // The start a waiting press sent to begin its run (or one that came
    // before it, which begins the same run: the press's own then counts as
    // the later one's) is a run's start.
    if (m_pressStartsOnTheirWay > 0) {
        --m_pressStartsOnTheirWay;
        if (m_voidPressStarts == 0)
            return std::nullopt;
        // The press this start was sent for got no run meanwhile: nothing
        // begins, and a store that took it for a start goes back to idle.
        --m_voidPressStarts;
        logLine(QStringLiteral("ℹ️ Start of a press that got no run meanwhile — nothing begins ") + runTag());
        ActionStream stream;
        if (state.status.kind() == RecordingState::Status::Kind::connecting && !isStartingRecording
            && !m_preCheckInProgress && !isRunEnding())
            stream.continuation().yield(RecordingAction::reset());
        stream.continuation().finish();
        return stream;
    }
    // The run of a press released before it began is ending already.
    const bool releasedPressBegins = (m_runPress && m_runPress->released && isStartingRecording && !isStoppingRecording)
        || (!m_waitingPresses.empty() && m_waitingPresses.front()->begun && m_waitingPresses.front()->released);
    if (isRunEnding() || !m_waitingPresses.empty() || releasedPressBegins)
        return handlePressWhileRunEnds(state);
    return std::nullopt;
}

void RecordingSideEffects::letWaitingPressStart(bool roadEnding)
{
    if (m_waitingPresses.empty() || m_runCompletedPending)
        return;
    const std::shared_ptr<WaitingPress> press = m_waitingPresses.front();
    if (press->letBegin)
        return;
    if (!roadEnding && m_runEnding && !m_runEnding->isFinished())
        return;
    press->letBegin = true;
    press->mayBegin.set();
}

std::shared_ptr<RecordingSideEffects::WaitingPress> RecordingSideEffects::recordingWaitingPress() const
{
    for (auto it = m_waitingPresses.rbegin(); it != m_waitingPresses.rend(); ++it)
        if (!(*it)->released && !(*it)->settled)
            return *it;
    return nullptr;
}

bool RecordingSideEffects::waitingPressHoldsCapture() const
{
    for (const std::shared_ptr<WaitingPress>& press : m_waitingPresses)
        if (press->holdsCapture)
            return true;
    return false;
}

bool RecordingSideEffects::runHoldsMicrophone() const
{
    return audioService && !m_runMicrophoneClosed && !waitingPressHoldsCapture();
}

QCoro::Task<void> RecordingSideEffects::stopRunMicrophone()
{
    if (!runHoldsMicrophone())
        co_return;
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    const std::shared_ptr<WaitingPress> press = m_runPress;
    std::shared_ptr<AudioServiceProtocol> capture = audioService;
    co_await capture->stopCapture();
    // The press's capture, taken over: everything it delivered up to the stop
    // is read (into the run's stream, or held) before the caller goes on.
    if (press && press->captureOpen)
        co_await press->captureClosed;
}

void RecordingSideEffects::settleWaitingPress(
    const std::shared_ptr<WaitingPress>& press, const std::optional<QString>& pendingReason, const QString& why)
{
    const auto queued = std::find(m_waitingPresses.begin(), m_waitingPresses.end(), press);
    if (queued != m_waitingPresses.end())
        m_waitingPresses.erase(queued);
    if (press->settled)
        return;
    press->settled = true;
    press->discarded = !pendingReason;
    if (press->startSent && !press->begun)
        ++m_voidPressStarts;
    press->mayBegin.set();
    logLine(QStringLiteral("🚫 The waiting press gets no run (") + why
            + (pendingReason ? QStringLiteral(") — what it recorded is kept pending ")
                             : QStringLiteral(") — what it recorded is thrown away "))
            + runTag(),
        Level::warning);
    stopPressCapture(press);
    std::shared_ptr<RecordingSideEffects> self = shared_from_this();
    TaskHandle::start(
        [self, press, pendingReason](CancellationToken) { return finishSettledPress(self, press, pendingReason); });
    // The previous run's end said nothing of its stop for this press's sake;
    // nothing records now.
    if (press->letBegin && m_waitingPresses.empty() && !isStartingRecording && !m_preCheckInProgress)
        NotificationCenter::shared().post(PendingTranscriptionManager::realTimeRecordingStoppedNotification);
}

void RecordingSideEffects::settleWaitingPresses(
    const QString& releasedReason, const std::optional<QString>& recordingReason, const QString& why)
{
    const std::deque<std::shared_ptr<WaitingPress>> presses = m_waitingPresses;
    for (const std::shared_ptr<WaitingPress>& press : presses)
        settleWaitingPress(press, press->released ? std::optional<QString>(releasedReason) : recordingReason, why);
}

QCoro::Task<void> RecordingSideEffects::finishSettledPress(std::shared_ptr<RecordingSideEffects> self,
    std::shared_ptr<WaitingPress> press, std::optional<QString> pendingReason)
{
    co_await press->captureClosed;
    press->held.clear();
    const std::shared_ptr<AudioFileWriter> writer = press->writer;
    if (!writer) {
        press->settledOnDisk.set();
        co_return;
    }
    writer->finalize();
    if (!pendingReason || writer->chunkCount() < 1) {
        writer->deleteFiles();
        logLine(QStringLiteral("🗑️ The waiting press's backup removed: ") + writer->recordingId());
        press->settledOnDisk.set();
        co_return;
    }
    // What was recorded, not the time since the press.
    const qint64 durationMs = writer->totalBytes() * 1000 / 32000;
    PendingAudioMetadata metadata
        = AudioFileWriter::readMetadata(writer->recordingId())
              .value_or(earlyMetadata(writer->recordingId(), pressOrigin(*press), pressDecidesAMeeting(*press)));
    metadata.durationMs = durationMs;
    metadata.primaryLanguage = UserSettings::shared().primaryLanguage();
    metadata.chunkCount = writer->chunkCount();
    metadata.totalBytes = writer->totalBytes();
    metadata.reason = *pendingReason;
    writer->queueMetadata(metadata);
    logLine(QStringLiteral("💾 The waiting press's recording kept pending: id=") + writer->recordingId()
        + QStringLiteral(" chunks=") + QString::number(writer->chunkCount()) + QStringLiteral(" reason=")
        + *pendingReason);
    // Its record waits for the transcription, under the account it was made for.
    ModelContext* context = self->modelContext;
    if (context && press->ownerId) {
        auto record = TranscriptionRecord::make(*press->ownerId, QString(), QStringLiteral("pending_") + metadata.id,
            metadata.primaryLanguage, durationMs, 0, press->targetApp, std::nullopt,
            QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription), metadata.id, QStringLiteral("macOS"));
        // Recorded at the press, whenever it is kept.
        record->setCreatedAt(press->pressedAt);
        record->setIsMeetingMode(metadata.isMeetingRecording());
        context->insert(record);
        try {
            context->save();
            NotificationCenter::shared().post(PendingTranscriptionManager::pendingRecordingSavedNotification);
        } catch (const std::exception& error) {
            context->remove(record);
            logLine(QStringLiteral("❌ Failed to save the waiting press's pending record: ")
                    + QString::fromUtf8(error.what()),
                Level::error);
        }
    }
    press->settledOnDisk.set();
}

std::shared_ptr<RecordingSideEffects::WaitingPress> RecordingSideEffects::takeBegunPress()
{
    if (m_waitingPresses.empty())
        return nullptr;
    const std::shared_ptr<WaitingPress> press = m_waitingPresses.front();
    if (!press->begun || press->runSerial != m_runSerial || press->settled)
        return nullptr;
    m_waitingPresses.pop_front();
    return press;
}

Channel<AudioChunk> RecordingSideEffects::attachPressCapture(const std::shared_ptr<WaitingPress>& press)
{
    press->attached = true;
    press->held.clear();
    return std::move(press->forward);
}

void RecordingSideEffects::bookHeldChunks(const QList<AudioChunk>& held)
{
    if (held.isEmpty())
        return;
    // Chunks the press wrote into a backup the run did not take (it had none) go into the run's.
    const bool backedUp = m_runPress && m_runPress->writer && audioFileWriter == m_runPress->writer;
    for (const AudioChunk& chunk : held) {
        observedAudioChunks += 1;
        observedAudioBytes += chunk.data.size();
        lastObservedAudioLevel = chunk.level;
        if (!backedUp && audioFileWriter)
            audioFileWriter->writeChunk(chunk.data);
        bufferAudioChunk(chunk);
    }
    const QDateTime now = Clock::shared().wallNow();
    audioFirstChunkReceivedAt = now;
    audioLastChunkReceivedAt = now;
    logLine(QStringLiteral("✅ Audio input detected (") + QString::number(held.size())
        + QStringLiteral(" chunks held since the press) ") + runTag());
}

// ---- microphone tag ----

QCoro::Task<QString> RecordingSideEffects::micTag()
{
    std::shared_ptr<AudioServiceProtocol> capture = audioService;
    std::optional<AudioDevice> device;
    if (capture) {
        device = co_await capture->getDefaultInputDevice();
        if (!device) {
            const QList<AudioDevice> devices = co_await capture->getAvailableDevices();
            for (const AudioDevice& candidate : devices) {
                if (candidate.isDefault) {
                    device = candidate;
                    break;
                }
            }
        }
    }
    if (!device)
        co_return QStringLiteral("mic=\"Unknown\"");
    co_return QStringLiteral("mic=\"") + device->name + QStringLiteral("\"(id=") + device->id + QLatin1Char(')');
}
