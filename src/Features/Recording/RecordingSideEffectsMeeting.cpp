// Meeting mode's share of the recording side effects: finishing a stopped
// meeting once its session has ended (or a later trigger came first), and the
// system-audio channel beside the microphone.
#include "Features/Recording/RecordingSideEffects.h"

#include "Async/Clock.h"
#include "Data/Models/ChannelSegment.h"
#include "Data/Models/MeetingSegment.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/ModelContext.h"
#include "Features/Recording/RecordSnapshot.h"
#include "Services/Audio/SystemAudioService.h"
#include "Services/Audio/SystemAudioVAD.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/PendingTranscriptionManager.h"

#include <utility>

namespace {
const QString kCategory = QStringLiteral("Recording");
using Level = LoggingService::Level;

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

std::optional<QString> nonEmpty(const QString& value)
{
    return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
}
} // namespace

QCoro::Task<void> RecordingSideEffects::completeDeferredMeetingFinalization(
    std::optional<QString> metricsId, bool skipSlowRecovery)
{
    // Entry: one step, so of two racing triggers only the first goes on.
    if (!meetingDeferredFinalization)
        co_return;
    // The time-out's wait ends with the deferral rather than running on.
    if (meetingDeferredTimeoutTask)
        meetingDeferredTimeoutTask->cancel();
    meetingDeferredTimeoutTask.reset();
    meetingDeferredFinalization = false;
    const std::optional<QUuid> recordId = meetingDeferredRecordId;
    const QString sessionId = meetingDeferredSessionId.value_or(QStringLiteral("unknown"));
    const std::optional<QDateTime> startTime = meetingDeferredSessionStartTime;
    const std::optional<QString> audioId = meetingDeferredAudioRetainedId;
    const std::optional<QString> appName = meetingDeferredAppName;
    const bool wasConfirmed = meetingDeferredWasConfirmed;
    // The meeting's own audio, taken now: a dictation started during the
    // recovery wait below has writers of its own, which stay its own.
    RunAudio meetingAudio = takeDeferredMeetingAudio();
    // A start after this point belongs to a new recording: the closing steps
    // then leave its connection, loop and session alone.
    const quint64 startSerialAtEntry = m_startSerial;
    const auto stillOurs = [this, startSerialAtEntry]() { return m_startSerial == startSerialAtEntry; };

    const std::shared_ptr<WebSocketServiceProtocol> client = webSocketService;
    const std::optional<QString> taskId = client ? client->lastDiarizationTaskId() : std::nullopt;
    const QString rawText = client ? client->rawTextBeforeCleanup() : QString();
    const QString labeled = client ? client->lastLabeledText() : QString();
    const QString best = client ? client->bestAvailableText() : QString();
    const qint64 speakerCount = client ? client->lastSpeakerCount() : 0;
    std::vector<MeetingSegment> segments = client ? client->lastMeetingSegments() : std::vector<MeetingSegment> {};
    std::vector<ChannelSegment> channels = client ? client->lastChannelSegments() : std::vector<ChannelSegment> {};
    const QString summary = client ? client->lastMeetingSummary() : QString();
    const QString actionItems = client ? client->lastMeetingActionItems() : QString();
    const bool micOnlyFallback = client && client->lastMicOnlyFallback();

    appLog(QStringLiteral("[V3] Deferred finalization: meetingDeferredWasConfirmed=") + boolText(wasConfirmed)
            + QStringLiteral(" meetingDeferredAppName=") + appName.value_or(QStringLiteral("nil"))
            + QStringLiteral(" micOnlyFallback=") + boolText(micOnlyFallback) + QStringLiteral(" speechDetected=")
            + boolText(meetingDeferredSpeechDetected) + QStringLiteral(" meetingState=")
            + meetingManager.state().description() + QLatin1Char(' ') + runTag(),
        Level::info, kCategory);
    // A meeting is one once the service has confirmed it, before the stop or
    // while its result was awaited.
    const bool confirmed = wasConfirmed || meetingManager.state().isMeeting();
    if (confirmed && micOnlyFallback)
        appLog(QStringLiteral("ℹ️ Deferred meeting downgraded (mic_only_fallback) — marking as regular recording ")
                + runTag(),
            Level::info, kCategory);
    const bool isMeeting = confirmed && !micOnlyFallback;
    if (!meetingDeferredSpeechDetected)
        appLog(QStringLiteral(
                   "ℹ️ Deferred meeting: no speech in system audio — diarization will use available channels ")
                + runTag(),
            Level::info, kCategory);

    // A recording that ends as a dictation is one throughout: the dictation's
    // text, no speaker separation, and the length of its microphone's audio.
    // A meeting lasts as long as its longer channel: the time its result was
    // awaited after the stop is no part of it.
    const QString text = isMeeting && !labeled.isEmpty() ? labeled : best;
    const qint64 words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts).size();
    const qint64 durationMs = recordedAudioMs(meetingAudio, isMeeting)
                                  .value_or(startTime ? startTime->msecsTo(Clock::shared().wallNow()) : 0);
    meetingAudio.isMeeting = isMeeting;
    const QString language = UserSettings::shared().primaryLanguage();
    const bool emptyWithAudio = text.isEmpty() && audioId.has_value();
    if (emptyWithAudio)
        appLog(QStringLiteral("⚠️ Deferred meeting finalization has empty text — saving as pending for "
                              "re-transcription ")
                + runTag(),
            Level::warning, kCategory);

    // Completing the record.
    if (recordId)
        activeRecordId = recordId;
    RecordValues values;
    values.text = text;
    values.sessionId = sessionId;
    values.durationMs = durationMs;
    values.wordCount = words;
    values.language = language;
    values.audioRetainedId = audioId;
    values.isMeetingMode = isMeeting;
    values.rawText = nonEmpty(rawText);
    if (isMeeting) {
        values.speakerCount = speakerCount;
        if (!segments.empty())
            values.meetingSegments = segments;
        if (!channels.empty())
            values.channelSegments = std::move(channels);
        values.pendingDiarizationTaskId = taskId;
        values.summary = nonEmpty(summary);
        values.actionItems = nonEmpty(actionItems);
    }
    values.updateCreatedAt = false;
    values.recordedAt = m_meetingDeferredPressedAt;
    const RecordValues newRecordValues = values;
    bool saved = co_await finalizeActiveRecord(std::move(values));
    std::optional<bool> repaired;
    if (!saved && recordId && modelContext) {
        repaired = repairDeferredRecord(*recordId, text, sessionId, durationMs, words, language,
            newRecordValues.pendingDiarizationTaskId, isMeeting, appName, newRecordValues.speakerCount);
        saved = repaired.value_or(false);
        activeRecordId.reset();
    }
    if (!saved && !repaired && !text.isEmpty()) {
        // No record of the meeting to complete (none could be written at its
        // start, or it is gone): its text becomes a new record, as a
        // dictation's does.
        saved = co_await saveTranscriptionLocally(newRecordValues);
    }
    // The audio counts as done only once its text is known to be stored; an
    // empty text is no finished transcript either.
    auto keepMeetingAudio = [this, emptyWithAudio, &saved](RunAudio audio) {
        if (emptyWithAudio)
            retainAudioForPendingRecovery(std::move(audio), QStringLiteral("meeting_deferred_empty_text"));
        else if (!saved)
            retainAudioForPendingRecovery(std::move(audio), QStringLiteral("record_save_failed"));
        else
            retainAudio(std::move(audio));
    };

    // The speaker separation. A new recording's start waits for this method
    // (skipSlowRecovery): what is quick is still done here (a held result is
    // applied, the poll of a known task is started), and only the search by
    // client recording identifier, which waits for the service, runs in the
    // background instead.
    if (skipSlowRecovery)
        appLog(QStringLiteral("⏩ Skipping slow diarization recovery (new recording starting)"), Level::info, kCategory);
    if (std::optional<BufferedDiarizationResult> buffered = std::exchange(bufferedDiarizationResult, std::nullopt);
        buffered && isMeeting) {
        appLog(QStringLiteral("📦 Applying buffered diarization result task=") + buffered->taskId
                + QStringLiteral(" speakers=") + QString::number(buffered->speakerCount),
            Level::info, kCategory);
        co_await applyBufferedDiarization(recordId, *buffered);
    } else if (!isMeeting) {
        // A dictation has no speakers to wait for.
    } else if (taskId && !taskId->isEmpty()) {
        schedulePendingDiarizationPoll(*taskId);
    } else if (meetingAudio.clientRecordingId && !meetingAudio.clientRecordingId->isEmpty()) {
        if (skipSlowRecovery)
            scheduleDiarizationRecovery(*meetingAudio.clientRecordingId);
        else
            co_await recoverDiarizationViaClientRecordingId(*meetingAudio.clientRecordingId);
    }
    if (metricsId && !metricsId->isEmpty())
        co_await updateLocalRecordWithMetricsId(sessionId, *metricsId);
    keepMeetingAudio(std::move(meetingAudio));

    // Closing: the connection, loop and session fields are this meeting's
    // only while no new recording has started since the entry.
    if (stillOurs()) {
        closeMeetingSession(client);
    } else {
        appLog(QStringLiteral("[V3] Deferred finalization: a new recording started meanwhile — its connection is "
                              "left open"),
            Level::info, kCategory);
    }
    // A later deferral owns these fields when it has started meanwhile.
    if (!meetingDeferredFinalization)
        forgetMeetingDeferral();
    appLog(QStringLiteral("✅ Deferred meeting finalization completed (taskId=") + taskId.value_or(QStringLiteral("nil"))
            + QStringLiteral(", words=") + QString::number(words) + QLatin1Char(')'),
        Level::info, kCategory);
}

RecordingSideEffects::RunAudio RecordingSideEffects::takeDeferredMeetingAudio()
{
    RunAudio audio;
    const std::optional<QString>& audioId = meetingDeferredAudioRetainedId;
    if (audioFileWriter && audioId && audioFileWriter->recordingId() == *audioId)
        audio.mic = std::exchange(audioFileWriter, nullptr);
    audio.closedSystemId = std::exchange(meetingDeferredSystemAudioId, std::nullopt);
    audio.closedSystemChunks = std::exchange(meetingDeferredSystemChunkCount, 0);
    audio.closedSystemBytes = std::exchange(meetingDeferredSystemTotalBytes, 0);
    audio.clientRecordingId = clientRecordingId;
    audio.startedAt = meetingDeferredSessionStartTime;
    return audio;
}

void RecordingSideEffects::keepDeferredMeetingForItsAccount(MeetingKeep why)
{
    // Runs to its end without a suspension: the next account's store may
    // exist, or the process end, as soon as this returns.
    if (!meetingDeferredFinalization)
        return;
    if (meetingDeferredTimeoutTask)
        meetingDeferredTimeoutTask->cancel();
    meetingDeferredTimeoutTask.reset();
    meetingDeferredFinalization = false;
    QString line;
    QString reason;
    switch (why) {
    case MeetingKeep::accountEnds:
        line = QStringLiteral("🔄 Account ends while its stopped meeting waits for its result — kept for its account ");
        reason = QStringLiteral("account_changed");
        break;
    case MeetingKeep::quit:
        line = QStringLiteral("🔄 Quitting while its stopped meeting waits for its result — kept for its account ");
        reason = QStringLiteral("app_quit");
        break;
    case MeetingKeep::connectionLost:
        line
            = QStringLiteral("⚠️ Connection lost before session_ended — stopped meeting kept pending for later ");
        reason = QStringLiteral("connection_lost_before_session_ended");
        break;
    }
    appLog(line + runTag(), Level::warning, kCategory);
    const std::optional<QUuid> recordId = meetingDeferredRecordId;
    const std::optional<QString> audioId = meetingDeferredAudioRetainedId;
    const std::optional<QDateTime> startTime = meetingDeferredSessionStartTime;
    RunAudio meetingAudio = takeDeferredMeetingAudio();
    const bool audioKept = meetingAudio.mic != nullptr;

    const std::shared_ptr<WebSocketServiceProtocol> client = webSocketService;
    const QString labeled = client ? client->lastLabeledText() : QString();
    // A meeting the run decided is one though the service has not confirmed
    // it yet: the pending queue then sends both sides of the call.
    const std::optional<PendingAudioMetadata> keptMetadata
        = audioKept ? AudioFileWriter::readMetadata(meetingAudio.mic->recordingId()) : std::nullopt;
    const bool decided = keptMetadata && keptMetadata->isMeetingRecording();
    const bool isMeeting = (meetingDeferredWasConfirmed || decided) && !(client && client->lastMicOnlyFallback());
    meetingAudio.isMeeting = isMeeting;
    const QString text = isMeeting && !labeled.isEmpty() ? labeled : (client ? client->bestAvailableText() : QString());
    // What was recorded: the time the meeting waited for its result is no
    // part of it.
    const qint64 durationMs = recordedAudioMs(meetingAudio, isMeeting)
                                  .value_or(startTime ? startTime->msecsTo(Clock::shared().wallNow()) : 0);

    // The record holds what was received; with the audio kept it waits for
    // that audio's transcription, which the pending queue runs for its owner.
    const std::shared_ptr<TranscriptionRecord> record = recordById(recordId);
    if (record && (audioKept || !text.isEmpty())) {
        const RecordSnapshot before(*record);
        if (!text.isEmpty()) {
            record->setText(text);
            record->setWordCount(TranscriptionRecord::countWords(text));
        }
        if (startTime || audioKept)
            record->setDurationMs(durationMs);
        record->setLiveMeetingLabeledText(QString());
        record->setLiveMeetingPlainText(QString());
        persistMeetingClassification(*record, isMeeting, meetingDeferredAppName);
        if (audioKept) {
            record->setStatus(QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription));
            record->setPendingAudioId(audioId);
        } else {
            record->setStatus(QString::fromLatin1(TranscriptionRecord::StatusCompleted));
        }
        try {
            before.saveOrRestore(*modelContext, *record);
        } catch (const std::exception& error) {
            appLog(QStringLiteral("❌ Failed to keep the stopped meeting's record: ") + QString::fromUtf8(error.what())
                    + QLatin1Char(' ') + runTag(),
                Level::error, kCategory);
        }
    } else if (!record && !text.isEmpty() && m_meetingDeferredOwnerId) {
        // No record of the meeting (none could be written at its start, or
        // it is gone): its text becomes a new one of its account, as when the
        // meeting is finished, waiting for its audio when that is kept.
        RecordValues values;
        values.text = text;
        values.sessionId = meetingDeferredSessionId.value_or(QStringLiteral("unknown"));
        values.durationMs = durationMs;
        values.wordCount = TranscriptionRecord::countWords(text);
        values.language = UserSettings::shared().primaryLanguage();
        values.isMeetingMode = isMeeting;
        values.ownerId = m_meetingDeferredOwnerId;
        values.recordedAt = m_meetingDeferredPressedAt;
        if (audioKept)
            values.pendingAudioId = audioId;
        saveNewRecord(values);
    }
    if (audioKept) {
        if (why == MeetingKeep::quit) {
            std::optional<QString> systemId = meetingAudio.closedSystemId;
            if (meetingAudio.system)
                systemId = meetingAudio.system->recordingId();
            m_audioKeptAtQuit.emplace_back(meetingAudio.mic->recordingId(), systemId);
        }
        retainAudioForPendingRecovery(std::move(meetingAudio), reason);
    }

    closeMeetingSession(client);
    if (activeRecordId == recordId)
        activeRecordId.reset();
    forgetMeetingDeferral();
    // The account is still signed in: its pending queue takes the audio now
    // (an account's end or a quit leaves it to that account's next queue).
    if (audioKept && why == MeetingKeep::connectionLost)
        NotificationCenter::shared().post(PendingTranscriptionManager::pendingRecordingSavedNotification);
}

void RecordingSideEffects::giveWaitingMeetingItsKind()
{
    const std::optional<PendingAudioMetadata> metadata = meetingDeferredAudioRetainedId
        ? AudioFileWriter::readMetadata(*meetingDeferredAudioRetainedId)
        : std::nullopt;
    const bool meeting = meetingDeferredWasConfirmed || (metadata && metadata->isMeetingRecording());
    if (metadata)
        writeMeetingDecisionInMetadata(meeting);
    const std::shared_ptr<TranscriptionRecord> record = recordById(meetingDeferredRecordId);
    if (!record || !modelContext || record->isMeetingMode() == meeting)
        return;
    const RecordSnapshot before(*record);
    persistMeetingClassification(*record, meeting, meetingDeferredAppName);
    try {
        before.saveOrRestore(*modelContext, *record);
    } catch (const std::exception& error) {
        appLog(QStringLiteral("❌ Failed to classify the stopped meeting's record: ") + QString::fromUtf8(error.what())
                + QLatin1Char(' ') + runTag(),
            Level::error, kCategory);
    }
}

void RecordingSideEffects::keepStoppedMeetingBeforeQuit()
{
    // A press that waits for its run will not get one: what it recorded is
    // kept pending, as a quit keeps every run's audio. The quit waits for its
    // files within its bound.
    for (const std::shared_ptr<WaitingPress>& press : m_waitingPresses)
        m_pressesKeptAtQuit.push_back(press);
    settleWaitingPresses(QStringLiteral("app_quit"), QStringLiteral("app_quit"), QStringLiteral("the program quits"));
    keepDeferredMeetingForItsAccount(MeetingKeep::quit);
    // A run still starting or recording ends with the program: its captures
    // close now (the stream's end is no loss of the device) and the quit
    // waits for that; its backup is what the next launch recovers.
    const bool recording = isStartingRecording || (recordingRunId && !didLogRunEndMarker);
    if (!isRunEnding() && recording && !m_capturesReleasedAtQuit) {
        isStoppingRecording = true;
        stopFirstAudioChunkWatchdog();
        std::shared_ptr<RecordingSideEffects> self = shared_from_this();
        m_capturesReleasedAtQuit = TaskHandle::start(
            [self](CancellationToken) -> QCoro::Task<void> { co_await self->releaseRunCaptures(true); });
    }
    // A stop under way defers its meeting only after this: it is kept then,
    // and the stop waits for no service any more.
    if (isRunEnding()) {
        m_keepMeetingOnDeferral = MeetingKeep::quit;
        m_quitting = true;
        if (stopRoadWake)
            stopRoadWake->cancel();
        // A two-channel meeting's stop reaches its keeping as soon as its
        // capture has closed: the quit waits for it, and keeps the meeting
        // itself if the capture, the drain or end_session holds the stop up.
        if (m_runEnding && !m_runEnding->isFinished() && (isDualChannelActive || m_stoppingTwoChannels)) {
            m_stopBeforeQuit = AsyncEvent();
            if (audioFileWriter)
                m_audioKeptAtQuit.emplace_back(audioFileWriter->recordingId(),
                    systemAudioFileWriter ? std::optional<QString>(systemAudioFileWriter->recordingId())
                                          : std::nullopt);
            std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
            Clock::shared().schedule(kQuitKeepsAStoppingMeetingAfter, nullptr, [weak] {
                if (const std::shared_ptr<RecordingSideEffects> self = weak.lock())
                    self->keepStoppingMeetingAtQuit();
            });
        }
    }
}

void RecordingSideEffects::keepStoppingMeetingAtQuit()
{
    if (!m_stopNotYetKeeping)
        return;
    const ActionStream::Continuation continuation = *std::exchange(m_stopNotYetKeeping, std::nullopt);
    appLog(QStringLiteral("🔄 Quitting while the meeting's stop still closes its capture — keeping what it holds ")
            + runTag(),
        Level::warning, kCategory);
    m_stopKeptByQuit = true;
    // What the capture delivered is on disk; nothing more is appended.
    if (audioStreamTask)
        audioStreamTask->cancel();
    audioStreamTask.reset();
    // The deferral the stop would have taken, kept at once for the quit.
    m_keepMeetingOnDeferral = MeetingKeep::quit;
    takeDeferralEnding(continuation);
    stopRoadEnded();
}

void RecordingSideEffects::stopRoadEnded()
{
    if (const std::optional<AsyncEvent> waiting = std::exchange(m_stopBeforeQuit, std::nullopt))
        waiting->set();
}

QCoro::Task<void> RecordingSideEffects::keptBeforeQuit()
{
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    if (const std::optional<TaskHandle> released = m_capturesReleasedAtQuit)
        co_await released->finished();
    if (const std::optional<AsyncEvent> stop = m_stopBeforeQuit)
        co_await *stop;
    for (const std::shared_ptr<WaitingPress>& press : std::exchange(m_pressesKeptAtQuit, {})) {
        co_await press->settledOnDisk;
        if (press->writer)
            co_await AudioFileWriter::waitUntilClosed(press->writer->recordingId());
    }
    for (const auto& [micId, systemId] : std::exchange(m_audioKeptAtQuit, {}))
        co_await AudioFileWriter::waitUntilPairClosed(micId, systemId);
}

void RecordingSideEffects::closeSessionConnection(const std::shared_ptr<WebSocketServiceProtocol>& client)
{
    if (messageStreamTask)
        messageStreamTask->cancel();
    messageStreamTask.reset();
    if (client) {
        client->disconnect();
        client->markRecoveredTextAsUsed();
    }
}

void RecordingSideEffects::closeMeetingSession(const std::shared_ptr<WebSocketServiceProtocol>& client)
{
    closeSessionConnection(client);
    currentSessionId.reset();
    sessionStartTime.reset();
    meetingManager.reset();
}

void RecordingSideEffects::forgetMeetingDeferral()
{
    meetingDeferredRecordId.reset();
    meetingDeferredSessionId.reset();
    meetingDeferredSessionStartTime.reset();
    meetingDeferredAudioRetainedId.reset();
    meetingDeferredSystemAudioId.reset();
    meetingDeferredSystemChunkCount = 0;
    meetingDeferredSystemTotalBytes = 0;
    meetingDeferredWasConfirmed = false;
    meetingDeferredAppName.reset();
    meetingDeferredSpeechDetected = false;
    m_meetingDeferredOwnerId.reset();
    m_meetingDeferredPressedAt.reset();
    bufferedDiarizationResult.reset();
}

std::shared_ptr<TranscriptionRecord> RecordingSideEffects::recordById(const std::optional<QUuid>& recordId) const
{
    if (!recordId || !modelContext)
        return nullptr;
    try {
        FetchDescriptor byId;
        byId.predicate = Predicate::equals(QStringLiteral("id"), QVariant::fromValue(*recordId));
        const auto found = modelContext->fetch<TranscriptionRecord>(byId);
        if (!found.empty())
            return found.front();
    } catch (...) {
    }
    return nullptr;
}

std::optional<bool> RecordingSideEffects::repairDeferredRecord(const QUuid& recordId, const QString& text,
    const QString& sessionId, qint64 durationMs, qint64 words, const QString& language,
    const std::optional<QString>& taskId, bool isMeeting, const std::optional<QString>& appName, qint64 speakerCount)
{
    const std::shared_ptr<TranscriptionRecord> record = recordById(recordId);
    if (!record)
        return std::nullopt;
    const RecordSnapshot before(*record);
    record->setText(text);
    record->setSessionId(sessionId);
    record->setDurationMs(durationMs);
    record->setWordCount(words);
    record->setLanguageDetected(language);
    if (!taskId) {
        record->setStatus(QStringLiteral("completed"));
        record->setDiarizationTaskId(std::nullopt);
        record->migratePendingAudioToRetainedIfNeeded();
    } else {
        record->setStatus(QStringLiteral("diarizing"));
        record->setDiarizationTaskId(taskId);
    }
    record->setLiveMeetingLabeledText(QString());
    record->setLiveMeetingPlainText(QString());
    persistMeetingClassification(*record, isMeeting, appName);
    record->setSpeakerCount(speakerCount);
    try {
        before.saveOrRestore(*modelContext, *record);
    } catch (...) {
        return false;
    }
    return true;
}

QCoro::Task<void> RecordingSideEffects::applyBufferedDiarization(
    std::optional<QUuid> recordId, BufferedDiarizationResult buffered)
{
    std::vector<MeetingSegment> segments;
    for (const auto& segment : buffered.segments)
        segments.push_back(*segment);
    // The result was kept for this meeting's record: it goes to that record
    // by its identifier, whether or not the record carries the task.
    const std::shared_ptr<TranscriptionRecord> record = recordById(recordId);
    if (!record) {
        co_await applyDiarizationResult(buffered.taskId, buffered.sessionId, std::move(segments), buffered.speakerCount,
            buffered.plainText, buffered.summary, buffered.actionItems);
        co_return;
    }
    const RecordSnapshot before(*record);
    record->applyDiarization(segments, nonEmpty(buffered.plainText), buffered.speakerCount, nonEmpty(buffered.summary),
        nonEmpty(buffered.actionItems));
    try {
        before.saveOrRestore(*modelContext, *record);
    } catch (...) {
    }
    appLog(QStringLiteral("✅ Diarization applied to record ") + record->id().toString(QUuid::WithoutBraces).toUpper()
            + QStringLiteral(" task=") + buffered.taskId + QStringLiteral(" speakers=")
            + QString::number(buffered.speakerCount),
        Level::info, kCategory);
}

std::shared_ptr<SystemAudioService> RecordingSideEffects::makeSystemAudioService() const
{
    return systemAudioServiceFactory ? systemAudioServiceFactory() : std::make_shared<SystemAudioService>();
}

QCoro::Task<void> RecordingSideEffects::startSystemAudioIfPossible(
    ActionStream::Continuation continuation, std::optional<std::chrono::steady_clock::time_point> channelStart)
{
    Q_UNUSED(continuation);
    const QString badge = QStringLiteral("MeetingBadge");
    systemAudioVAD->reset();
    const std::shared_ptr<SystemAudioService> existing = systemAudioServiceForNewChannel();
    const std::shared_ptr<SystemAudioService> service = existing ? existing : makeSystemAudioService();
    if (!service) {
        appLog(QStringLiteral("⚠️ Failed to start system audio: not available. Continuing with mic only."),
            Level::warning, kCategory);
        continueAsADictation();
        co_return;
    }

    const OutputDeviceType output = co_await service->detectOutputDeviceType();
    if (output == OutputDeviceType::speakers) {
        // The microphone would hear the speakers again as an echo.
        appLog(QStringLiteral(
                   "⚠️ Meeting mode: speakers detected — disabling system audio capture (would cause echo)"),
            Level::warning, kCategory);
        appLog(QStringLiteral("📣 system audio tap NOT started (no headphones) — meeting badge stays off ") + runTag(),
            Level::info, badge);
        continueAsADictation();
        if (existing) {
            existing->stopCapture();
            if (systemAudioService == existing)
                systemAudioService.reset();
        }
        co_return;
    }

    std::optional<Channel<AudioChunk>> stream;
    const std::chrono::steady_clock::time_point start = channelStart.value_or(std::chrono::steady_clock::now());
    service->alignNextStartTo(start);
    try {
        if (existing) {
            stream = co_await existing->resumeDelivery();
            appLog(QStringLiteral("✅ System audio delivery resumed (reusing existing tap)"), Level::info, kCategory);
        } else {
            stream = co_await service->startCapture();
            systemAudioService = service;
            appLog(QStringLiteral("✅ System audio capture started (meeting mode active)"), Level::info, kCategory);
        }
    } catch (const std::exception& error) {
        appLog(QStringLiteral("⚠️ Failed to start system audio: ") + QString::fromUtf8(error.what())
                + QStringLiteral(". Continuing with mic only."),
            Level::warning, kCategory);
        continueAsADictation();
        if (!existing) {
            // A service built for this call is released stopped, whatever its
            // failed start left behind.
            service->stopCapture();
            if (systemAudioService == service)
                systemAudioService.reset();
        }
        co_return;
    }
    setDualChannelActive(true);
    meetingManager.startedCapturing();
    // A meeting from here on, with or without a backup of the second channel.
    writeMeetingDecision(true);
    appLog(QStringLiteral(
               "📣 Meeting mode capture on — floating badge appears after speech is detected in system audio (VAD) ")
            + runTag(),
        Level::info, badge);

    const QString systemId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    auto writer = std::make_shared<AudioFileWriter>(systemId);
    try {
        startSystemBackupAt(*writer, start);
        systemAudioFileWriter = writer;
        appLog(QStringLiteral("📁 System audio file writer started: ") + systemId, Level::info, kCategory);
        rewriteSystemAudioLink(
            systemId, QString(), QStringLiteral("📁 Early metadata updated with systemAudioId: ") + systemId);
    } catch (const std::exception& error) {
        appLog(QStringLiteral("⚠️ Failed to start system audio file writer: ") + QString::fromUtf8(error.what())
                + QStringLiteral(". System audio won't have disk backup."),
            Level::warning, kCategory);
        systemAudioFileWriter.reset();
    }
    pendingSystemStream = std::move(*stream);
}

namespace {
// The computer-audio channel's bytes per second (16-bit samples).
qint64 systemAudioBytesPerSecond()
{
    const SystemAudioService::Config format;
    return qint64(format.targetSampleRate) * 2 * qint64(format.targetChannels);
}
} // namespace

void RecordingSideEffects::startSystemBackupAt(AudioFileWriter& writer, std::chrono::steady_clock::time_point start)
{
    writer.startWriting();
    const std::chrono::steady_clock::time_point press = runPressedMoment();
    if (press == std::chrono::steady_clock::time_point {})
        return; // no press to begin at
    const auto late = std::chrono::duration_cast<std::chrono::microseconds>(start - press);
    // Whole samples, as every chunk holds.
    const qint64 bytes = late.count() > 0 ? late.count() * systemAudioBytesPerSecond() / 1'000'000 / 2 * 2 : 0;
    if (bytes > 0 && writer.writeSilence(bytes))
        appLog(QStringLiteral("📁 System audio backup begins at the press: ") + QString::number(late.count() / 1000)
                + QStringLiteral(" ms of silence before its first chunk ") + runTag(),
            Level::info, kCategory);
}

std::optional<std::chrono::steady_clock::time_point> RecordingSideEffects::systemBackupEnd() const
{
    if (!systemAudioFileWriter || !systemAudioFileWriter->isWriting()
        || runPressedMoment() == std::chrono::steady_clock::time_point {})
        return std::nullopt;
    const qint64 bytes = systemAudioFileWriter->totalBytes();
    return runPressedMoment() + std::chrono::microseconds(bytes * 1'000'000 / systemAudioBytesPerSecond());
}

void RecordingSideEffects::continueAsADictation()
{
    setDualChannelActive(false);
    meetingManager.captureFailed();
    writeMeetingDecision(false);
}

void RecordingSideEffects::writeMeetingDecision(bool meeting)
{
    writeMeetingDecisionInMetadata(meeting);
    // The run's record while it records; the stop's classification and the
    // tags come with its completion.
    const std::shared_ptr<TranscriptionRecord> record = recordById(activeRecordId);
    if (!record || !record->isBusy() || record->isMeetingMode() == meeting)
        return;
    const RecordSnapshot before(*record);
    record->setIsMeetingMode(meeting);
    try {
        before.saveOrRestore(*modelContext, *record);
    } catch (const std::exception& error) {
        appLog(QStringLiteral("❌ Failed to write the meeting decision into the run's record: ")
                + QString::fromUtf8(error.what()) + QLatin1Char(' ') + runTag(),
            Level::error, kCategory);
    }
}

bool RecordingSideEffects::backupSaysMeeting() const
{
    const std::optional<PendingAudioMetadata> metadata
        = audioFileWriter ? AudioFileWriter::readMetadata(audioFileWriter->recordingId()) : std::nullopt;
    return metadata && metadata->isMeetingMode == true;
}

void RecordingSideEffects::writeMeetingDecisionInMetadata(bool meeting)
{
    if (!audioFileWriter)
        return;
    std::optional<PendingAudioMetadata> metadata = AudioFileWriter::readMetadata(audioFileWriter->recordingId());
    if (!metadata || metadata->isMeetingMode == meeting)
        return;
    metadata->isMeetingMode = meeting;
    // Queued on the recording's writer, behind its earlier metadata.
    audioFileWriter->queueMetadata(*metadata, [meeting, tag = runTag()](bool saved) {
        if (saved)
            appLog(QStringLiteral("📁 Early metadata updated: isMeetingMode=")
                    + (meeting ? QStringLiteral("true") : QStringLiteral("false")) + QLatin1Char(' ') + tag,
                Level::info, kCategory);
        else
            appLog(QStringLiteral("⚠️ Failed to write the meeting decision into the early metadata ") + tag,
                Level::warning, kCategory);
    });
}

void RecordingSideEffects::stopMeetingMonitor()
{
    if (meetingMonitorTask) {
        meetingMonitorTask->cancel();
        meetingMonitorTask.reset();
    }
    if (meetingSwitchAcceptedObserver) {
        NotificationCenter::shared().removeObserver(*meetingSwitchAcceptedObserver);
        meetingSwitchAcceptedObserver.reset();
    }
    if (meetingSwitchDeclinedObserver) {
        NotificationCenter::shared().removeObserver(*meetingSwitchDeclinedObserver);
        meetingSwitchDeclinedObserver.reset();
    }
}
