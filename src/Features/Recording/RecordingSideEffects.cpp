/*
 * Carries out the work that recording actions call for, such as starting, stopping and tearing
 * down a run. The handler gets each action together with the state after the reducer has applied
 * it, and answers with a stream of further actions or with nothing. A run is framed by a start and
 * an end marker, which share the run id, counters and timestamps kept in the object. The teardown
 * clears those fields, so the end marker has to be logged before it. Background tasks hold only a
 * weak pointer and check it after waiting, as the object may be gone by then.
 */
#include "Features/Recording/RecordingSideEffects.h"

#include "Async/Clock.h"
#include "Async/Sleep.h"
#include "Core/NotificationNames.h"
#include "Core/UserDefaults.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/ModelContext.h"
#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/Audio/SystemAudioService.h"
#include "Services/Audio/SystemAudioVAD.h"
#include "Services/Commands/CommandsService.h"
#include "Services/Logging/LogUploader.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/PendingTranscriptionManager.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Telemetry/TelemetryService.h"

#include <QFile>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <cmath>
#include <cstdlib>
#include <cxxabi.h>
#include <limits>

namespace {
const QString kCategory = QStringLiteral("Recording");

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Whole seconds for a log line; values that do not fit are shown as they are.
QString wholeSeconds(double seconds)
{
    // Converting a double outside the range of qint64 is undefined behaviour, and that type ends
    // near 9.22e18, so infinity, NaN and huge values are printed as doubles instead.
    if (!std::isfinite(seconds) || seconds >= 9.2e18 || seconds <= -9.2e18)
        return QString::number(seconds);
    // The cast drops the fraction instead of rounding: 299.98 is shown as 299.
    return QString::number(qint64(seconds));
}

// Yields no value when either end is missing, so a step that never happened cannot be mistaken for
// one that took 0 ms. The result is negative when the second time lies before the first.
std::optional<qint64> msBetween(const std::optional<QDateTime>& from, const std::optional<QDateTime>& to)
{
    if (!from || !to)
        return std::nullopt;
    return from->msecsTo(*to);
}

// The fixed offset in the text is right only because the time is converted to UTC first.
QString stamp(const std::optional<QDateTime>& time)
{
    if (!time)
        return QStringLiteral("nil");
    return time->toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
}

// Gives the level names used in telemetry, where warning is shortened to "warn". The return after
// the switch covers a value outside the enumeration.
QString levelName(LoggingService::Level level)
{
    switch (level) {
    case LoggingService::Level::debug: return QStringLiteral("debug");
    case LoggingService::Level::info: return QStringLiteral("info");
    case LoggingService::Level::warning: return QStringLiteral("warn");
    case LoggingService::Level::error: return QStringLiteral("error");
    }
    return QStringLiteral("info");
}
} // namespace

// Services are shared with their other owners, while the model context is a plain pointer that
// must outlive this object and may be null. The voice activity detector is the one collaborator
// created here. The object itself has to be owned by a shared_ptr, because the timers and markers
// call weak_from_this().
RecordingSideEffects::RecordingSideEffects(std::shared_ptr<AudioServiceProtocol> audioService,
                                           std::shared_ptr<WebSocketServiceProtocol> webSocketService,
                                           std::shared_ptr<TextInjectionServiceProtocol> textInjectionService,
                                           std::shared_ptr<TokenStorageProtocol> tokenStorage,
                                           std::shared_ptr<PermissionServiceProtocol> permissionService,
                                           std::shared_ptr<MetricsServiceProtocol> metricsService,
                                           ModelContext* modelContext,
                                           std::shared_ptr<MeetingDetectorServiceProtocol> meetingDetector)
    : audioService(std::move(audioService))
    , webSocketService(std::move(webSocketService))
    , textInjectionService(std::move(textInjectionService))
    , tokenStorage(std::move(tokenStorage))
    , permissionService(std::move(permissionService))
    , metricsService(std::move(metricsService))
    , meetingDetector(std::move(meetingDetector))
    , modelContext(modelContext)
    , systemAudioVAD(std::make_shared<SystemAudioVAD>())
{
}

RecordingSideEffects::~RecordingSideEffects()
{
    // The meeting-switch answers go to a live handler only.
    if (meetingSwitchAcceptedObserver)
        NotificationCenter::shared().removeObserver(*meetingSwitchAcceptedObserver);
    if (meetingSwitchDeclinedObserver)
        NotificationCenter::shared().removeObserver(*meetingSwitchDeclinedObserver);
}

// Arguments are taken by value since this is a coroutine and its frame must own them across a
// suspension. An empty optional means the action leads to no further actions; a stream means the
// caller should read on from it. The checks run from top to bottom, and the first branch that
// returns ends the handling.
QCoro::Task<std::optional<RecordingSideEffects::ActionStream>>
RecordingSideEffects::handle(RecordingAction action, RecordingState state)
{
    using A = RecordingAction;
    if (action.is<A::StartRecording>()) {
        // The store shows a new run only when it left idle or error for
        // connecting. A press while the previous run still ends waits for that
        // end, recording from the press on; a start ignored while a run
        // records starts nothing here.
        if (std::optional<ActionStream> waiting = pressWhileARunEnds(state))
            co_return std::move(*waiting);
        if (state.status.kind() != RecordingState::Status::Kind::connecting) {
            appLog(QStringLiteral("⚠️ startRecording while a run is under way (status ") + state.status.name()
                    + QStringLiteral("), ignoring ") + runTag(),
                LoggingService::Level::warning, kCategory);
            // The ignored start is answered with a stream that is already finished, so a reader
            // sees its end at once instead of waiting for actions.
            ActionStream none;
            none.continuation().finish();
            co_return none;
        }
        // The snapshot is read rather than the live flag, which the reducer has already cleared in
        // the same start.
        meetingPreConfirmedForThisSession = state.meetingPreConfirmedSnapshot;
        co_return handleStartRecording(state);
    }
    if (action.is<A::StopRecording>()) {
        // The timer goes first, so that it cannot ask for a second stop while this one is being
        // worked through. A stop asked for by the timer itself also passes here.
        cancelSessionLimitTask();
        co_return handleStopRecording(state);
    }
    if (action.is<A::CancelRecording>()) {
        cancelSessionLimitTask();
        co_return handleCancelRecording(state);
    }
    // Failure and completion share one teardown, so both leave the same blank fields for the next
    // run.
    if (action.is<A::RecordingFailed>() || action.is<A::RecordingCompleted>()) {
        cancelSessionLimitTask();
        co_return handleRecordingFinished();
    }
    // There is no return here: both actions must still reach their own branches below after the
    // cancel.
    if ((action.is<A::SessionStarted>() || action.is<A::SessionEnded>()) && stopRoadWake)
        stopRoadWake->cancel();
    if (action.is<A::SessionStarted>()) {
        // The limit counts from the session's start, not from the press, so time spent connecting
        // is not taken from the user.
        startSessionLimitTimer();
        co_return std::nullopt;
    }
    if (const auto* ended = action.as<A::SessionEnded>())
        co_return handleSessionEnded(ended->metricsId);
    if (const auto* lost = action.as<A::ConnectionLost>())
        co_return handleConnectionLost(lost->recoveredText);
    // Hands-off switched while a press records for its run: its run takes it
    // over (the store's own flag goes with the previous run's end).
    if (const auto* handsOff = action.as<A::SetHandsOff>()) {
        if (const std::shared_ptr<WaitingPress> press = recordingWaitingPress())
            press->handsOff = handsOff->value;
    }
    co_return std::nullopt;
}

void RecordingSideEffects::announceRecordingStopped()
{
    // A press that waits for this end records on into its own run: the toggle
    // hotkey must not take its next press for a start, nor the pending queue
    // begin its work in between.
    if (!m_waitingPresses.empty())
        return;
    NotificationCenter::shared().post(PendingTranscriptionManager::realTimeRecordingStoppedNotification);
}

// Shows a question mark while no run id is set, which is also the case once the teardown has
// cleared it.
QString RecordingSideEffects::runTag() const
{
    return QStringLiteral("[run=") + recordingRunId.value_or(QStringLiteral("?")) + QStringLiteral("]");
}

// ---- dual-channel indicator and configured languages ----

void RecordingSideEffects::setDualChannelActive(bool active)
{
    // Only real changes are posted, so the teardown can switch the indicator off without checking
    // whether it was ever on.
    if (isDualChannelActive == active)
        return;
    isDualChannelActive = active;
    postDualChannelIndicator(
        active, active ? QStringLiteral("meeting_mode_state_active") : QStringLiteral("meeting_mode_state_ended"));
}

void RecordingSideEffects::postDualChannelIndicator(bool isActive, const QString& reason)
{
    // The notification carries the run id, empty if there is none, so this has to happen before
    // the run id is cleared.
    NotificationCenter::shared().post(NotificationNames::systemAudioCaptureChanged,
        NotificationNames::systemAudioCaptureChangedInfo(isActive, reason, recordingRunId.value_or(QString())));
    appLog(QStringLiteral("📣 dualChannelIndicator isActive=") + flag(isActive) + QStringLiteral(" reason=") + reason
            + QLatin1Char(' ') + runTag(),
        LoggingService::Level::info, QStringLiteral("MeetingBadge"));
}

QStringList RecordingSideEffects::getConfiguredLanguages()
{
    const QString primary = UserSettings::shared().primaryLanguage();
    // The list holds the primary language alone, even when a secondary one is configured.
    const QStringList languages {primary};
    appLog(QStringLiteral("🌐 Configured languages: [\"") + primary + QStringLiteral("\"] ") + runTag(),
        LoggingService::Level::info, kCategory);
    return languages;
}

// ---- session-length guard ----

void RecordingSideEffects::cancelSessionLimitTask()
{
    // Dropping the handle after the cancel makes a repeated call harmless; several roads through
    // the handler call this for the same run.
    if (sessionLimitTask) {
        sessionLimitTask->cancel();
        sessionLimitTask.reset();
    }
}

// Any one of three signs is enough: a confirmed or finalized meeting, a switch to two channels
// during the session, or a meeting preference other than off. With the preference on, even a plain
// dictation therefore counts as a meeting.
bool RecordingSideEffects::sessionCountsAsMeeting() const
{
    const auto kind = meetingManager.state().kind();
    if (kind == MeetingSessionState::Kind::confirmed || kind == MeetingSessionState::Kind::finalized)
        return true;
    if (didSwitchToDualChannelMidSession)
        return true;
    return UserSettings::shared().meetingMode() != MeetingModePreference::off;
}

// A positive limit from the server wins; zero or a negative number is treated as if none had been
// sent. Without one, a meeting gets 7200 s (two hours) and anything else 1200 s (20 minutes).
double RecordingSideEffects::resolveSessionLimit() const
{
    if (serverSessionLimitSeconds && *serverSessionLimitSeconds > 0)
        return *serverSessionLimitSeconds;
    return sessionCountsAsMeeting() ? 7200.0 : 1200.0;
}

void RecordingSideEffects::startSessionLimitTimer()
{
    // Ends the timer of an earlier session start, so that two timers never count for the same run.
    cancelSessionLimitTask();
    const auto startedAt = Clock::shared().now();
    // The limit is worked out once and captured. A switch to two channels later in the session
    // does not lengthen a timer that is already running.
    const double limit = resolveSessionLimit();
    const bool meeting = sessionCountsAsMeeting();
    appLog(QStringLiteral("⏰ Session limit timer started: ") + wholeSeconds(limit) + QStringLiteral("s (server=")
            + (serverSessionLimitSeconds ? wholeSeconds(*serverSessionLimitSeconds) + QStringLiteral("s")
                                         : QStringLiteral("nil"))
            + QStringLiteral(", meeting=") + flag(meeting) + QStringLiteral(") ") + runTag(),
        LoggingService::Level::info, kCategory);

    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    sessionLimitTask
        = TaskHandle::start([weak, startedAt, limit, meeting](CancellationToken token) -> QCoro::Task<void> {
              // The loop looks at the time every second, so this flag keeps the warning from being
              // sent again on each pass.
              bool warned = false;
              while (true) {
                  co_await sleepFor(std::chrono::seconds(1), token);
                  // The strong pointer is taken only after the sleep and let go at the end of each
                  // pass, so the timer never keeps the object alive while it waits. A missing
                  // continuation means the run has been torn down and nobody would read the
                  // action.
                  auto self = weak.lock();
                  if (token.isCancelled() || !self || !self->startRecordingContinuation)
                      co_return;
                  const double elapsed = std::chrono::duration<double>(Clock::shared().now() - startedAt).count();
                  const double remaining = limit - elapsed;
                  // With a limit of 1200 s the warning comes on the first pass at or after 900 s.
                  // A limit of 300 s or less warns on the very first pass.
                  if (!warned && remaining <= 300) {
                      warned = true;
                      self->startRecordingContinuation->yield(RecordingAction::showSessionTimeLimitWarning());
                      appLog(QStringLiteral("⏰ Session limit warning (remaining: ") + wholeSeconds(remaining)
                              + QStringLiteral("s, limit: ") + wholeSeconds(limit) + QStringLiteral("s, meeting: ")
                              + flag(meeting) + QStringLiteral(") ") + self->runTag(),
                          LoggingService::Level::info, kCategory);
                  }
                  if (remaining <= 0) {
                      appLog(QStringLiteral("⏰ Session limit reached (") + wholeSeconds(limit)
                              + QStringLiteral("s, meeting: ") + flag(meeting) + QStringLiteral(") — auto-stopping ")
                              + self->runTag(),
                          LoggingService::Level::info, kCategory);
                      // Set before the stop is sent, because the end marker reads it to tell a
                      // stop at the limit from one the user asked for.
                      self->stopRequestedAtSessionLimit = true;
                      // The stop goes through the store like any other, so the reducer and the
                      // handler treat it the same way. The loop ends here so that it is sent once.
                      self->startRecordingContinuation->yield(RecordingAction::stopRecording());
                      co_return;
                  }
              }
          });
}

// ---- run markers ----

QString RecordingSideEffects::audioBackendName() const
{
    // Without a capture service there is no object whose type could be read.
    if (!audioService)
        return QStringLiteral("none");
    // The unqualified name of the capture service's class.
    const auto& service = *audioService;
    int status = 0;
    // The demangler allocates the text with malloc, so it is released with free, after the copy
    // into the QString. On failure the raw type name is used, and freeing a null pointer does
    // nothing.
    char* demangled = abi::__cxa_demangle(typeid(service).name(), nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : typeid(service).name());
    std::free(demangled);
    // Takes what follows the last "::", so "audio::Capture" becomes "Capture"; a name without a
    // namespace stays whole.
    return name.section(QStringLiteral("::"), -1);
}

namespace {
const QString kBanner = QString(60, QChar(0x2550));

} // namespace

QString RecordingSideEffects::sanitizeTelemetryText(const QString& text)
{
    // Matching stops at white space or an ampersand, so the parameters behind the token stay
    // readable: "token=abc&lang=en" becomes "token=<redacted>&lang=en".
    static const QRegularExpression token(QStringLiteral("token=[^\\s&]+"));
    static const QRegularExpression jwt(
        QStringLiteral("eyJ[A-Za-z0-9_\\-]{10,}\\.[A-Za-z0-9_\\-]{10,}\\.[A-Za-z0-9_\\-]{10,}"));
    // Masking comes before shortening. Cut first, a token at the edge could lose its tail and no
    // longer match the three-part pattern.
    QString result = text;
    result.replace(token, QStringLiteral("token=<redacted>"));
    result.replace(jwt, QStringLiteral("<jwt>"));
    // 300 user-perceived characters at most.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, result);
    // Counts grapheme clusters, not UTF-16 units, so an emoji made of several units counts once
    // and is never split.
    int characters = 0;
    while (characters < 300 && finder.toNextBoundary() != -1)
        ++characters;
    // A text of exactly 300 characters ends at the finder's position and is returned whole; with
    // 301 it is cut after the 300th and gets the ellipsis.
    if (characters == 300 && finder.position() < result.size())
        return result.left(finder.position()) + QStringLiteral("…");
    return result;
}

// Opens a run's bookkeeping: flags, counters and start times are reset at once, while the start
// line and its telemetry follow from a task. The run id must be set before the call, as it is
// copied for that task here.
void RecordingSideEffects::logRunStartMarker()
{
    didLogRunEndMarker = false;
    m_runOwnerId = signedInUserId();
    m_keepMeetingOnDeferral.reset();
    m_quitting = false;
    m_stoppingTwoChannels = false;
    m_stopKeptByQuit = false;
    // Only a finished release is forgotten; one still under way stays in the field.
    if (m_capturesReleasedAtQuit && m_capturesReleasedAtQuit->isFinished())
        m_capturesReleasedAtQuit.reset();
    stopRequestedAtSessionLimit = false;
    runStartedAt = Clock::shared().wallNow();
    // Kept next to the wall time because a steady clock is not moved by changes to the system
    // time.
    runStartedMoment = std::chrono::steady_clock::now();
    observedAudioChunks = 0;
    observedAudioBytes = 0;
    lastObservedAudioLevel = 0;
    // The request time equals the run's start, so the timings whose names begin with "hotkey"
    // count from this marker.
    recordingRequestedAt = runStartedAt;

    UserSettings& settings = UserSettings::shared();
    const QString primary = settings.primaryLanguage();
    const QString secondary = settings.secondaryLanguage();
    const QString storedMode
        = UserDefaults::standard().string(QStringLiteral("hotkeyRecordingMode")).value_or(QString());
    // A mode that was never stored, or stored empty, is reported as "hold".
    const QString recordingMode = storedMode.isEmpty() ? QStringLiteral("hold") : storedMode;
    const bool playSound = settings.playSound();
    const bool sysAudioAllowed = settings.meetingMode() != MeetingModePreference::off;
    const QString runId = recordingRunId.value_or(QString());
    const QString backend = audioBackendName();

    // The microphone is looked up asynchronously; the start line follows as soon
    // as the capture service has answered, still on the main thread.
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    // The start's checks wait for the banner, so that it comes before any line of the run.
    AsyncEvent bannerLogged;
    // The member and the task hold the same event, so whoever waits on the member goes on once the
    // task has logged the banner.
    m_startBannerLogged = bannerLogged;
    TaskHandle::start([weak, runId, primary, secondary, recordingMode, playSound, sysAudioAllowed, backend,
                          bannerLogged](CancellationToken) -> QCoro::Task<void> {
        std::optional<AudioDevice> mic;
        // Stands in the start line if the object is gone before the microphone could be asked for.
        QString tag = QStringLiteral("mic=\"Unknown\"");
        if (auto owner = weak.lock())
            tag = co_await owner->micTag();
        appLog(kBanner, LoggingService::Level::info, kCategory);
        appLog(QStringLiteral("🎬 Recording START [run=") + (runId.isEmpty() ? QStringLiteral("?") : runId)
                + QStringLiteral("] demo=") + flag(UserSettings::shared().useDemoMode()) + QStringLiteral(" backend=")
                + backend + QStringLiteral(" recordingMode=") + recordingMode + QStringLiteral(" sysAudioAllowed=")
                + flag(sysAudioAllowed) + QStringLiteral(" playSound=") + flag(playSound)
                + QStringLiteral(" primaryLang=") + primary + QStringLiteral(" secondaryLang=")
                + (secondary == QLatin1String("none") ? QString() : secondary) + QLatin1Char(' ') + tag,
            LoggingService::Level::info, kCategory);
        appLog(kBanner, LoggingService::Level::info, kCategory);
        // Set whether or not the object was still there for the lookup, so that a waiting start is
        // not held up by it.
        bannerLogged.set();

        // The second device lookup is for telemetry alone and comes after the event, so the start
        // does not wait for it.
        auto self = weak.lock();
        if (self && self->audioService) {
            mic = co_await self->audioService->getDefaultInputDevice();
            // Without a default device from the service, the first listed device marked as default
            // is taken. If there is none either, telemetry says "Unknown".
            if (!mic) {
                const QList<AudioDevice> devices = co_await self->audioService->getAvailableDevices();
                for (const AudioDevice& device : devices) {
                    if (device.isDefault) {
                        mic = device;
                        break;
                    }
                }
            }
        }
        self = weak.lock();
        QVariantMap data {
            {QStringLiteral("demo"), UserSettings::shared().useDemoMode()},
            {QStringLiteral("backend"), backend},
            {QStringLiteral("recording_mode"), recordingMode},
            {QStringLiteral("play_sound"), playSound},
            {QStringLiteral("primary_lang"), primary},
            {QStringLiteral("secondary_lang"), secondary},
            {QStringLiteral("mic_name"), mic ? mic->name : QStringLiteral("Unknown")},
            {QStringLiteral("mic_id"), mic ? mic->id : QStringLiteral("unknown")},
            {QStringLiteral("is_first_recording"), self ? self->isFirstRecordingRun : false},
        };
        TelemetryService::shared().track(QStringLiteral("recording.start"), QStringLiteral("info"),
            runId.isEmpty() ? std::nullopt : std::optional<QString>(runId), std::nullopt, data, false);
    });
}

// Builds the durations from a table of key, start and end. Only the pairs with both times present
// appear, so a run that never connected has no connection timings. A request at 10:00:00.000 and a
// connection at 10:00:00.850 give hotkey_to_ws_connected_ms = 850.
QVariantMap RecordingSideEffects::buildTelemetryTimings() const
{
    // Held as an optional so that it fits the same row type as the timestamp fields.
    const std::optional<QDateTime> now = Clock::shared().wallNow();
    const struct {
        const char* key;
        const std::optional<QDateTime>& from;
        const std::optional<QDateTime>& to;
    } rows[] = {
        {"hotkey_to_now_ms", recordingRequestedAt, now},
        {"hotkey_to_audio_capture_started_ms", recordingRequestedAt, audioCaptureStartedAt},
        {"hotkey_to_first_chunk_ms", recordingRequestedAt, audioFirstChunkReceivedAt},
        {"audio_capture_started_to_first_chunk_ms", audioCaptureStartedAt, audioFirstChunkReceivedAt},
        {"hotkey_to_ws_connect_start_ms", recordingRequestedAt, webSocketConnectStartedAt},
        {"ws_connect_start_to_ws_connected_ms", webSocketConnectStartedAt, webSocketConnectedAt},
        {"hotkey_to_ws_connected_ms", recordingRequestedAt, webSocketConnectedAt},
        {"start_session_sent_to_session_started_ms", startSessionSentAt, sessionStartedAt},
        {"hotkey_to_session_started_ms", recordingRequestedAt, sessionStartedAt},
        {"hotkey_to_first_partial_ms", recordingRequestedAt, firstPartialTranscriptAt},
        {"hotkey_to_first_final_ms", recordingRequestedAt, firstFinalTranscriptAt},
    };
    QVariantMap timings;
    for (const auto& row : rows) {
        if (auto ms = msBetween(row.from, row.to))
            timings.insert(QString::fromLatin1(row.key), *ms);
    }
    return timings;
}

// Logs the end of a run once, whichever road gets here first; later calls with another reason are
// dropped. It reads the counters, times and ids of the run, so it must come before the teardown
// clears them. The next start marker arms it again.
void RecordingSideEffects::logRunEndMarker(const QString& givenReason, LoggingService::Level givenLevel)
{
    if (didLogRunEndMarker)
        return;
    didLogRunEndMarker = true;

    // The stop the session-length guard asked for runs the ordinary stop road;
    // the run ended at the limit all the same, which its marker says.
    const bool endedAtLimit = stopRequestedAtSessionLimit && givenLevel == LoggingService::Level::info;
    // Only an end at info level is renamed to the session limit and raised to a warning. A failure
    // after the limit's stop keeps its own reason and level, which say more.
    const QString reason = endedAtLimit ? QStringLiteral("session_limit(client_timer)") : givenReason;
    const LoggingService::Level level = endedAtLimit ? LoggingService::Level::warning : givenLevel;

    // Reads 0 when no start was recorded, for example when the end is logged without a start
    // marker.
    const qint64 elapsed = runStartedAt ? runStartedAt->msecsTo(Clock::shared().wallNow()) : 0;
    appLog(kBanner, LoggingService::Level::info, kCategory);
    appLog(QStringLiteral("🏁 Recording END ") + runTag() + QStringLiteral(" reason=") + reason
            + QStringLiteral(" elapsed=") + QString::number(elapsed) + QStringLiteral("ms backend=")
            + audioBackendName() + QStringLiteral(" sessionId=") + currentSessionId.value_or(QStringLiteral("nil"))
            + QStringLiteral(" observedChunks=") + QString::number(observedAudioChunks)
            + QStringLiteral(" observedBytes=") + QString::number(observedAudioBytes) + QStringLiteral(" lastLevel=")
            + QString::number(double(lastObservedAudioLevel), 'f', 2) + QStringLiteral(" bufferedChunks=")
            + QString::number(bufferedAudioChunks.size()) + QStringLiteral(" bufferedBytes=")
            + QString::number(bufferedAudioBytes) + QStringLiteral(" firstChunkAt=") + stamp(audioFirstChunkReceivedAt)
            + QStringLiteral(" lastChunkAt=") + stamp(audioLastChunkReceivedAt),
        level, kCategory);
    appLog(kBanner, LoggingService::Level::info, kCategory);

    const QString name = levelName(level);
    const QString maskedReason = sanitizeTelemetryText(reason);
    // Worked out before the task starts, since the teardown clears the timestamps they are built
    // from.
    const QVariantMap timings = buildTelemetryTimings();
    const bool isError = level == LoggingService::Level::error;
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    TaskHandle::start([weak, name, maskedReason, elapsed, timings, isError](CancellationToken) -> QCoro::Task<void> {
        if (auto self = weak.lock()) {
            QVariantMap data {
                {QStringLiteral("reason"), maskedReason},
                {QStringLiteral("elapsed_ms"), elapsed},
                {QStringLiteral("backend"), self->audioBackendName()},
                {QStringLiteral("session_id"), self->currentSessionId.value_or(QString())},
                {QStringLiteral("observed_chunks"), self->observedAudioChunks},
                {QStringLiteral("observed_bytes"), self->observedAudioBytes},
                {QStringLiteral("last_level"), double(self->lastObservedAudioLevel)},
                {QStringLiteral("buffered_chunks"), qint64(self->bufferedAudioChunks.size())},
                {QStringLiteral("buffered_bytes"), self->bufferedAudioBytes},
                {QStringLiteral("timings"), timings},
            };
            TelemetryService::shared().track(
                QStringLiteral("recording.end"), name, self->recordingRunId, self->currentSessionId, data, isError);
        }
        // The flush is awaited even if the object is gone by then, so telemetry already collected
        // is still sent on.
        co_await TelemetryService::shared().flushAfterTranscription();
    });
    if (isError) {
        // The ids are copied, so the upload depends neither on this object nor on fields the
        // teardown clears. Only an end at error level uploads the log.
        const std::optional<QString> runId = recordingRunId;
        const std::optional<QString> sessionId = currentSessionId;
        TaskHandle::start([runId, sessionId](CancellationToken) -> QCoro::Task<void> {
            co_await LogUploader::shared().uploadCurrentLog(runId, sessionId, false);
        });
    }
}

void RecordingSideEffects::logMs(
    const QString& label, const std::optional<QDateTime>& from, const std::optional<QDateTime>& to)
{
    // A step with a missing time logs no line at all.
    const std::optional<qint64> ms = msBetween(from, to);
    if (!ms)
        return;
    appLog(QStringLiteral("⏱️ ") + label + QLatin1Char('=') + QString::number(*ms) + QStringLiteral("ms ")
            + runTag() + QStringLiteral(" sessionId=") + currentSessionId.value_or(QStringLiteral("nil")),
        LoggingService::Level::info, QStringLiteral("Metrics"));
}

// ---- the end of a run ----

std::optional<RecordingSideEffects::ActionStream> RecordingSideEffects::handleRecordingFinished()
{
    // Tears the run down in a fixed order: tasks and streams first, then captures and file
    // writers, then the record, and the ids near the end, because the log lines on the way still
    // print the run's tag.
    lastRecordingFinishedAt = Clock::shared().wallNow();
    // Called while waiting presses are still queued, so the announcement is held back when one of
    // them is about to record on.
    announceRecordingStopped();
    // A stopped meeting that still waits for its result is no part of the run
    // that ends here (a later press that ended before its start took the
    // meeting over): its message loop, backup, record, session and deferred
    // state stay for its own ending.
    const bool meetingWaits = meetingDeferredFinalization;
    // The store has seen the run's end: a new start may begin.
    m_runCompletedPending = false;
    m_endingCancelled = false;

    if (startRecordingTask) {
        startRecordingTask->cancel();
        startRecordingTask.reset();
    }
    // This also ends a session limit timer that is still running, as it gives up when it finds no
    // continuation.
    startRecordingContinuation.reset();
    m_currentStartSerial = 0;
    // The demo stream is finished before it is dropped, so its reader comes to an end.
    if (m_demoContinuation) {
        m_demoContinuation->finish();
        m_demoContinuation.reset();
    }
    if (messageStreamTask && !meetingWaits) {
        messageStreamTask->cancel();
        messageStreamTask.reset();
    }

    stopMeetingMonitor();
    didSwitchToDualChannelMidSession = false;
    isSpeculativeCapture = false;
    if (speculativeTimeoutTask) {
        speculativeTimeoutTask->cancel();
        speculativeTimeoutTask.reset();
    }
    userDeclinedMeetingThisSession = false;
    if (systemAudioStreamTask) {
        systemAudioStreamTask->cancel();
        systemAudioStreamTask.reset();
    }
    closeSystemAudioCapture();
    // Has to stay above the clearing of the run id, which the indicator's notification carries.
    setDualChannelActive(false);
    pendingSystemStream.reset();
    didSwitchMicForDualChannel = false;
    // A confirmed or finalized meeting left here would make the next run count as a meeting and
    // get the longer limit.
    meetingManager.reset();
    systemAudioVAD->reset();

    // Catches a system audio writer that no earlier step has closed. It must run before the
    // microphone's writer is dropped below, because the link to the system audio is written into
    // that recording's metadata.
    if (systemAudioFileWriter) {
        systemAudioFileWriter->finalize();
        // A file without a single chunk is not linked, and without the microphone's writer there
        // is no metadata queue to use.
        if (systemAudioFileWriter->chunkCount() >= 1 && audioFileWriter) {
            // Written on the recording's writer, behind its earlier metadata.
            const auto logged = [chunks = systemAudioFileWriter->chunkCount(), tag = runTag()](bool updated) {
                // Count and tag were captured by value, because the writer and the run id may
                // already be cleared when this is called.
                appLog(QStringLiteral("⚠️ Safety-net: systemAudioFileWriter finalized with ") + QString::number(chunks)
                        + (updated ? QStringLiteral(" chunks, metadata updated ")
                                   : QStringLiteral(" chunks, metadata NOT updated "))
                        + tag,
                    LoggingService::Level::warning, kCategory);
            };
            if (auto metadata = AudioFileWriter::readMetadata(audioFileWriter->recordingId())) {
                metadata->systemAudioId = systemAudioFileWriter->recordingId();
                metadata->systemAudioChunkCount = systemAudioFileWriter->chunkCount();
                metadata->systemAudioTotalBytes = systemAudioFileWriter->totalBytes();
                audioFileWriter->queueMetadata(*metadata, logged);
            } else {
                // Unreadable metadata is reported through the same line, marked as not updated.
                logged(false);
            }
        }
        systemAudioFileWriter.reset();
    }

    stopFirstAudioChunkWatchdog();
    shouldStopAfterSessionStarted = false;
    resetBufferedAudio();

    isStartingRecording = false;
    isStoppingRecording = false;
    textAlreadyInjectedInSession = false;

    // A later run can end while a stopped meeting still waits for its result. If the active record
    // is that meeting's, it is left alone here, both in the store and in the field.
    const bool recordIsTheMeetings = meetingWaits && activeRecordId == meetingDeferredRecordId;
    if (activeRecordId && modelContext && !recordIsTheMeetings) {
        try {
            FetchDescriptor descriptor;
            descriptor.predicate = Predicate::equals(QStringLiteral("id"), QVariant::fromValue(*activeRecordId));
            const auto records = modelContext->fetch<TranscriptionRecord>(descriptor);
            // Only a record still marked busy is settled; one that has already reached its final
            // status is not touched.
            if (!records.empty() && records.front()->isBusy()) {
                const auto& record = records.front();
                // Status and id are copied before the record may be removed, as the log line needs
                // them afterwards.
                const QString status = record->status();
                const QString recordId = record->id().toString(QUuid::WithoutBraces).toUpper();
                // Text of nothing but white space counts as empty, and such a record is deleted.
                // Any other text is worth keeping, so that record is completed instead.
                if (record->text().trimmed().isEmpty()) {
                    modelContext->remove(record);
                    appLog(QStringLiteral("🧹 Deleted orphaned empty record (") + status
                            + QStringLiteral(") in handleRecordingFinished: ") + recordId + QLatin1Char(' ') + runTag(),
                        LoggingService::Level::info, kCategory);
                } else {
                    record->setStatus(QStringLiteral("completed"));
                    // The live texts and the diarization task belong to a record in progress, so
                    // they go once it is completed.
                    record->setLiveMeetingLabeledText(QString());
                    record->setLiveMeetingPlainText(QString());
                    record->setDiarizationTaskId(std::nullopt);
                    record->migratePendingAudioToRetainedIfNeeded();
                    appLog(QStringLiteral("🧹 Promoted orphaned record (") + status
                            + QStringLiteral(") to completed in handleRecordingFinished: ") + recordId
                            + QLatin1Char(' ') + runTag(),
                        LoggingService::Level::info, kCategory);
                }
                try {
                    // Errors from the save and the fetch stop here, so that the rest of the
                    // teardown still runs.
                    modelContext->save();
                } catch (...) {
                }
            }
        } catch (...) {
        }
    }

    if (!recordIsTheMeetings)
        activeRecordId.reset();
    // A waiting meeting still needs its recording id, session id and start time to be finished
    // later.
    if (!meetingWaits) {
        clientRecordingId.reset();
        currentSessionId.reset();
        sessionStartTime.reset();
    }
    // Cleared for every run, as a leftover time would pair with one from the next run and produce
    // a false duration.
    recordingRequestedAt.reset();
    webSocketConnectStartedAt.reset();
    webSocketConnectedAt.reset();
    startSessionSentAt.reset();
    sessionStartedAt.reset();
    audioCaptureStartedAt.reset();
    firstPartialTranscriptAt.reset();
    firstFinalTranscriptAt.reset();

    // The writer belongs to the waiting meeting only if its recording id is the one the meeting
    // retained; a newer run's writer does not match and is closed below.
    const bool writerIsTheMeetings
        = meetingWaits && audioFileWriter && meetingDeferredAudioRetainedId == audioFileWriter->recordingId();
    if (audioFileWriter && !writerIsTheMeetings) {
        appLog(QStringLiteral("⚠️ AudioFileWriter still active in handleRecordingFinished (chunks=")
                + QString::number(audioFileWriter->chunkCount())
                + QStringLiteral(") — leaving files for orphan recovery ") + runTag(),
            LoggingService::Level::warning, kCategory);
        // Finalized before it is dropped; the files are left on disk so the audio can be
        // recovered.
        audioFileWriter->finalize();
        audioFileWriter.reset();
    }

    isOfflineRecording = false;
    if (!meetingWaits) {
        // With no meeting waiting, a leftover timeout has nothing to act on and must not fire into
        // a later run.
        if (meetingDeferredTimeoutTask) {
            meetingDeferredTimeoutTask->cancel();
            meetingDeferredTimeoutTask.reset();
        }
        meetingDeferredFinalization = false;
        forgetMeetingDeferral();
    }

    // Cleared after the log lines above have used it for their tag.
    recordingRunId.reset();
    runStartedAt.reset();
    didLogRunEndMarker = false;
    observedAudioChunks = 0;
    observedAudioBytes = 0;
    lastObservedAudioLevel = 0;
    // The press whose run ends here before its start took it over (refused
    // at its checks): what it recorded is kept pending, as a failed start
    // keeps its audio. The next press that waited for this end begins now.
    if (!m_waitingPresses.empty() && m_waitingPresses.front()->begun
        && m_waitingPresses.front()->runSerial == m_runSerial) {
        // Only the first press in the queue is settled, and only if it has begun and carries this
        // run's serial. One that is merely waiting for this end fails the check and goes on to the
        // next step.
        settleWaitingPress(m_waitingPresses.front(), QStringLiteral("start_refused"),
            QStringLiteral("its run ended before taking it over"));
    }
    // Comes after the resets, which would otherwise wipe the fields of a run that begins from
    // here.
    letWaitingPressStart(false);
    // Work that was put off until the run's end. The mark is cleared before the start, so a new
    // request made from then on is not lost.
    if (m_syncCatchUpDue) {
        m_syncCatchUpDue = false;
        startSyncCatchUp();
    }
    // The teardown itself leads to no further actions.
    return std::nullopt;
}

// Turns the cached command presets into entries, without fetching any. Order and duplicates are
// kept.
QList<VoiceCommandEntry> RecordingSideEffects::loadVoiceCommandEntries()
{
    QList<VoiceCommandEntry> entries;
    for (const CommandPreset& preset : CommandsService::shared().cachedPresets()) {
        // A phrase of nothing but blanks is skipped like an inactive preset. The trim serves only
        // this check; the phrase is passed on as stored.
        if (!preset.isActive || preset.triggerPhrase.trimmed().isEmpty())
            continue;
        entries.append({preset.triggerPhrase, preset.prompt,
            preset.isFreeForm() ? QStringLiteral("free_prompt") : QStringLiteral("custom")});
    }
    return entries;
}
