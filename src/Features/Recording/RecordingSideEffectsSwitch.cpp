// Turning a running dictation into a meeting: the answers to the meeting
// prompt, the switch of a running session in place (with the system-audio
// stream it opens) and the monitor that watches a dictation for audio output
// that starts playing.
//
// Everything runs on the main thread; fields read after an await are read
// afresh, since the stop, cancel and finish roads may run at every wait.
#include "Features/Recording/RecordingLogText.h"
#include "Features/Recording/RecordingSideEffects.h"

#include "Async/Clock.h"
#include "Async/Sleep.h"
#include "Core/NotificationNames.h"
#include "Services/Audio/SystemAudioService.h"
#include "Services/Audio/SystemAudioVAD.h"
#include "Services/MeetingDetection/MeetingDetectorServiceProtocol.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Transcription/WebSocketServiceProtocol.h"

namespace {
const QString kCategory = QStringLiteral("Recording");
using Level = LoggingService::Level;

// ["microphone", "system"]
QString sourcesText(const QStringList& sources)
{
    QStringList quoted;
    for (const QString& source : sources)
        quoted << QLatin1Char('"') + source + QLatin1Char('"');
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}
} // namespace

// ---- the answers to the meeting prompt ----

void RecordingSideEffects::onMeetingSwitchAccepted()
{
    // Each answer runs as a task of its own that nobody tracks or cancels: an
    // accept that has begun its promotion or switch carries it through.
    std::shared_ptr<RecordingSideEffects> self = shared_from_this();
    TaskHandle::start([self](CancellationToken) -> QCoro::Task<void> { co_await self->answerMeetingSwitchAccepted(); });
}

void RecordingSideEffects::onMeetingSwitchDeclined()
{
    std::shared_ptr<RecordingSideEffects> self = shared_from_this();
    TaskHandle::start([self](CancellationToken) -> QCoro::Task<void> { co_await self->answerMeetingSwitchDeclined(); });
}

QCoro::Task<void> RecordingSideEffects::answerMeetingSwitchAccepted()
{
    // Already a meeting by a switch or a promotion: the answer changes nothing.
    // The check and the call below run without a wait between them, and both
    // roads set the flag before their first wait, so a second accept stops here.
    if (didSwitchToDualChannelMidSession)
        co_return;
    if (isSpeculativeCapture) {
        const std::optional<QString> bundleId
            = meetingDetector ? meetingDetector->detectRunningMeetingAppBundleId() : std::nullopt;
        UserSettings::shared().rememberMeetingDecision(bundleId, true);
        appLog(QStringLiteral("[V3] User accepted meeting switch (speculative → meeting, app: ")
                + bundleId.value_or(QStringLiteral("unknown")) + QStringLiteral(") ") + runTag(),
            Level::info, kCategory);
        co_await promoteSpeculativeToMeeting();
        co_return;
    }
    const std::optional<QString> appName
        = meetingDetector ? meetingDetector->detectRunningMeetingAppPublic() : std::nullopt;
    meetingManager.midSessionDetected(appName);
    appLog(QStringLiteral("[V3] User accepted meeting switch prompt (manual) ") + runTag(), Level::info, kCategory);
    co_await handleMidSessionMeetingDetected();
}

QCoro::Task<void> RecordingSideEffects::answerMeetingSwitchDeclined()
{
    userDeclinedMeetingThisSession = true;
    const std::optional<QString> bundleId
        = meetingDetector ? meetingDetector->detectRunningMeetingAppBundleId() : std::nullopt;
    UserSettings::shared().rememberMeetingDecision(bundleId, false);
    appLog(QStringLiteral("[V3] User declined meeting switch ") + runTag(), Level::info, kCategory);
    // A capture of the computer's audio the user has just turned down does not
    // go on listening until its timeout.
    if (isSpeculativeCapture)
        co_await stopSpeculativeCapture();
}

// ---- the mid-session switch ----

QCoro::Task<void> RecordingSideEffects::handleMidSessionMeetingDetected()
{
    if (didSwitchToDualChannelMidSession)
        co_return;
    if (meetingManager.state().isMeeting())
        co_return;
    didSwitchToDualChannelMidSession = true;

    // Seconds from the run's first session start (sessionStartTime is kept
    // when the service starts a session again).
    const double switchTime
        = sessionStartTime ? double(sessionStartTime->msecsTo(Clock::shared().wallNow())) / 1000.0 : 0.0;
    // The computer's audio begins at the switch, the moment the service is told.
    const std::chrono::steady_clock::time_point switchMoment = std::chrono::steady_clock::now();
    const std::optional<QString> runId = recordingRunId;
    const QString tag = runTag();
    // The run this switch belongs to has ended (or is being stopped) since
    // the switch began.
    const auto runEnded = [this, runId]() { return recordingRunId != runId || isStoppingRecording; };

    if (startRecordingContinuation) {
        appLog(QStringLiteral("[V3] Starting system audio for mid-session switch ") + tag, Level::info, kCategory);
        const std::shared_ptr<SystemAudioService> serviceBefore = systemAudioService;
        const std::shared_ptr<AudioFileWriter> writerBefore = systemAudioFileWriter;
        co_await startSystemAudioIfPossible(*startRecordingContinuation, switchMoment);
        if (runEnded()) {
            appLog(QStringLiteral("[V3] Mid-session meeting switch abandoned: the recording ended while system audio "
                                  "was starting ")
                    + tag,
                Level::info, kCategory);
            // A later run owns the channel fields by now; they are left to it.
            if (!recordingRunId || recordingRunId == runId)
                abandonMidSessionSystemAudio(serviceBefore, writerBefore);
            co_return;
        }
    }

    QStringList sources;
    std::optional<TaskHandle> streaming;
    if (isDualChannelActive) {
        sources = {QStringLiteral("microphone"), QStringLiteral("system")};
        if (pendingSystemStream && startRecordingContinuation) {
            Channel<AudioChunk> stream = std::move(*pendingSystemStream);
            pendingSystemStream.reset();
            startSystemAudioStreamIntoSession(
                std::move(stream), *startRecordingContinuation, SystemStreamRoad::midSession);
            streaming = systemAudioStreamTask;
            appLog(QStringLiteral("[V3] System audio streaming task started (mid-session switch) ") + tag, Level::info,
                kCategory);
        }
    } else {
        sources = {QStringLiteral("microphone")};
        appLog(QStringLiteral("[V3] Mid-session meeting switch: mic-only (system audio unavailable) ") + tag,
            Level::info, kCategory);
    }

    const std::shared_ptr<WebSocketServiceProtocol> client = webSocketService;
    try {
        if (!client)
            throw WebSocketError(WebSocketError::notConnected);
        co_await client->sendSwitchToMeeting(switchTime, sources);
        appLog(QStringLiteral("[V3] switch_to_meeting sent at ") + RecordingLogText::seconds(switchTime)
                + QStringLiteral("s (sources: ") + sourcesText(sources) + QStringLiteral(") ") + tag,
            Level::info, kCategory);
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[V3] Failed to send switch_to_meeting: ") + RecordingLogText::error(error)
                + QLatin1Char(' ') + tag,
            Level::warning, kCategory);
    }
    // The roads that end a run stop the stream task they find in its field;
    // one that is no longer there is stopped here.
    if (streaming && !streaming->isFinished() && runEnded())
        streaming->cancel();
}

void RecordingSideEffects::abandonMidSessionSystemAudio(
    const std::shared_ptr<SystemAudioService>& serviceBefore, const std::shared_ptr<AudioFileWriter>& writerBefore)
{
    // The start left its stream waiting: nothing drains it, so the capture
    // behind it is ended too. A capture made for the switch is stopped; a kept
    // one that was resumed is paused again, as a stop leaves it.
    if (pendingSystemStream) {
        pendingSystemStream.reset();
        const std::shared_ptr<SystemAudioService> service = systemAudioService ? systemAudioService : serviceBefore;
        if (service && service != serviceBefore) {
            service->stopCapture();
            if (systemAudioService == service)
                systemAudioService.reset();
        } else if (service) {
            service->pauseDelivery();
        }
    }
    // The switch that decided the meeting did not come through.
    continueAsADictation();
    // The backup the switch opened holds no audio: its files go, and so does
    // its link in the microphone recording's metadata.
    if (systemAudioFileWriter && systemAudioFileWriter != writerBefore) {
        const std::shared_ptr<AudioFileWriter> writer = std::exchange(systemAudioFileWriter, nullptr);
        writer->finalize();
        writer->deleteFiles();
        rewriteSystemAudioLink(std::nullopt, writer->recordingId());
    }
}

AudioChunk RecordingSideEffects::sequencedSystemChunk(AudioChunk chunk)
{
    if (m_systemSequenceRunId != recordingRunId) {
        m_systemSequenceRunId = recordingRunId;
        m_nextSystemSequence = 0;
    }
    if (chunk.sequence < m_nextSystemSequence)
        chunk.sequence = m_nextSystemSequence;
    m_nextSystemSequence = chunk.sequence + 1;
    return chunk;
}

// ---- the meeting monitor ----

QCoro::Task<void> RecordingSideEffects::runMeetingMonitor(std::weak_ptr<RecordingSideEffects> weak,
    bool initialOutputRunning, std::shared_ptr<MeetingDetectorServiceProtocol> detector, CancellationToken token)
{
    std::optional<QString> runId;
    QString tag;
    {
        const std::shared_ptr<RecordingSideEffects> self = weak.lock();
        if (!self || !detector)
            co_return;
        runId = self->recordingRunId;
        tag = self->runTag();
    }
    appLog(QStringLiteral("[V3] Meeting monitor started (outputAlreadyRunning=")
            + RecordingLogText::flag(initialOutputRunning) + QStringLiteral(") ") + tag,
        Level::info, kCategory);
    bool lastOutputRunning = initialOutputRunning;
    while (!token.isCancelled()) {
        // A stop wakes the sleep at once.
        co_await sleepFor(std::chrono::milliseconds(1000), token);
        if (token.isCancelled())
            break;
        // The handler is held for one look at a time, never across the sleep:
        // a handler whose account has gone, or a run that has ended, ends the
        // monitor instead of prompting for it.
        const std::shared_ptr<RecordingSideEffects> self = weak.lock();
        if (!self || self->recordingRunId != runId)
            break;
        // Declined, or a speculative capture already listens: nothing to look for.
        if (self->userDeclinedMeetingThisSession || self->isSpeculativeCapture)
            continue;

        const std::optional<QString> app = detector->detectRunningMeetingAppPublic();
        const bool outputRunning = detector->isOutputRunningNow();

        if (outputRunning && !lastOutputRunning && self->startRecordingContinuation) {
            if (app)
                appLog(QStringLiteral("[V3] Meeting app detected mid-session: ") + *app
                        + QStringLiteral(" (output transitioned to running) — starting speculative capture + prompt ")
                        + self->runTag(),
                    Level::info, kCategory);
            else
                appLog(QStringLiteral(
                           "[V3] Audio output detected mid-session (unknown app) — starting speculative capture ")
                        + self->runTag(),
                    Level::info, kCategory);
            const ActionStream::Continuation continuation = *self->startRecordingContinuation;
            co_await self->startSpeculativeCapture(continuation);
        }

        // Automatic mode offers the prompt itself, once per recording, while a
        // meeting application plays and the recording is no meeting yet.
        const bool meeting = self->meetingManager.state().isMeeting();
        const auto speech = [&self]() { return self->systemAudioVAD && self->systemAudioVAD->hasSufficientSpeech(); };
        const bool offer = UserSettings::shared().meetingMode() == MeetingModePreference::automatic && outputRunning
            && app && !meeting && !self->didSwitchToDualChannelMidSession && !(self->isSpeculativeCapture && speech());
        if (offer) {
            if (!self->autoFallbackPromptShown) {
                self->autoFallbackPromptShown = true;
                appLog(QStringLiteral("[V3] Auto-mode fallback: showing meeting prompt (app=") + *app
                        + QStringLiteral(", speculative=") + RecordingLogText::flag(self->isSpeculativeCapture)
                        + QStringLiteral(", speech=") + RecordingLogText::flag(speech()) + QStringLiteral(") ")
                        + self->runTag(),
                    Level::info, kCategory);
                NotificationCenter::shared().post(NotificationNames::meetingSwitchSuggested);
            }
        } else if (meeting || self->didSwitchToDualChannelMidSession) {
            self->autoFallbackPromptShown = false;
        }

        if (token.isCancelled())
            break;
        lastOutputRunning = outputRunning;
    }
    appLog(QStringLiteral("[V3] Meeting monitor stopped ") + tag, Level::info, kCategory);
}
