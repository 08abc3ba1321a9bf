// Where a finished recording ends up: its history record (completed, new, or
// pending when there is no text yet), its audio on disk (kept for playback,
// kept for a later transcription, or deleted), and the stop after a speech
// service error the run cannot recover from. All on the main thread; a save
// that fails leaves the store as it was before the attempt.
#include "Features/Recording/RecordingSideEffects.h"

#include <utility>

#include "Async/Clock.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/ModelContext.h"
#include "Features/Recording/RecordSnapshot.h"
#include "Features/Recording/TextDeliveryWorkspace.h"
#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/Auth/AuthService.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/AudioStorageManager.h"
#include "Services/PendingQueue/PendingTranscriptionManager.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Sync/SyncManagerProtocol.h"
#include "Services/Tags/TagManager.h"

#include <QFile>

#include <algorithm>
#include <cmath>

namespace {
const QString kCategory = QStringLiteral("Recording");
using Level = LoggingService::Level;

void log(const QString& message, Level level = Level::info)
{
    appLog(message, level, kCategory);
}

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Whole milliseconds from the given moment to the wall clock's now. The result is negative when
// the moment lies ahead of the clock, for example after the clock was set back.
qint64 msSince(const QDateTime& from)
{
    return qint64(std::trunc(double(from.msecsTo(Clock::shared().wallNow()))));
}

// QUuid prints its hex digits in lower case, so they are raised here: an id ending in "3fa9" is
// logged as "3FA9".
QString upperId(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// Null when nothing matches. A fetch that throws passes through to the caller; the callers here
// catch it and go on as if no record had been found.
std::shared_ptr<TranscriptionRecord> firstRecord(ModelContext& context, const QString& field, const QVariant& value)
{
    FetchDescriptor descriptor;
    descriptor.predicate = Predicate::equals(field, value);
    const auto records = context.fetch<TranscriptionRecord>(descriptor);
    return records.empty() ? nullptr : records.front();
}

// An absent list and an empty one are treated alike: the record keeps the segments it already has.
// Calling this with empty lists therefore cannot clear a record's segments.
void writeSegments(TranscriptionRecord& record, const std::optional<std::vector<MeetingSegment>>& meeting,
    const std::optional<std::vector<ChannelSegment>>& channel)
{
    if (meeting && !meeting->empty())
        record.setMeetingSegmentsData(MeetingSegment::encodeList(*meeting));
    if (channel && !channel->empty())
        record.setChannelSegmentsData(ChannelSegment::encodeList(*channel));
}

// A sync pass follows a new or completed record while sync is set up.
QCoro::Task<void> catchUpSync()
{
    SyncManagerProtocol* sync = SyncManagerProtocol::shared();
    if (!sync)
        co_return;
    co_await sync->refreshUnsyncedCount();
    // The manager is looked up again because the wait above gave other code a turn, and it may
    // have been taken down meanwhile. The pointer from before the wait must not be used after it.
    sync = SyncManagerProtocol::shared();
    if (!sync)
        co_return;
    const auto kind = sync->status().kind;
    // In any other state the pass ends with the refreshed count and sends nothing.
    if (kind == SyncStatus::Kind::Synced || kind == SyncStatus::Kind::Syncing)
        co_await sync->performSync();
}
} // namespace

void RecordingSideEffects::requestSyncCatchUp()
{
    // Inside a run the pass waits for the run's end (handleRecordingFinished):
    // its requests must not hold the run in "processing".
    if (isRunEnding() || isStartingRecording || isStoppingRecording || (recordingRunId && !didLogRunEndMarker)) {
        // A flag, not a count: several saves inside one run still leave a single pass due.
        m_syncCatchUpDue = true;
        return;
    }
    startSyncCatchUp();
}

// Returns at once and the pass runs on its own. The lambda captures nothing, so the pass does not
// depend on this object staying alive.
void RecordingSideEffects::startSyncCatchUp()
{
    TaskHandle::start([](CancellationToken) -> QCoro::Task<void> { co_await catchUpSync(); });
}

// An account with an empty id counts as signed out, so that no record is filed under an empty
// owner.
std::optional<QString> RecordingSideEffects::signedInUserId() const
{
    const std::optional<AuthUser> user = AuthService::shared().currentUser();
    if (!user || user->id.isEmpty())
        return std::nullopt;
    return user->id;
}

// Writes the meeting flag in both directions, so false also clears an earlier true. The tag needs
// an app name: the override comes first, then the name the meeting state holds, and with neither
// the record is a meeting without this tag. The callers save afterwards, so the flag is stored
// together with their other changes.
void RecordingSideEffects::persistMeetingClassification(
    TranscriptionRecord& record, bool isMeetingMode, const std::optional<QString>& appNameOverride)
{
    record.setIsMeetingMode(isMeetingMode);
    if (!isMeetingMode)
        return;
    const std::optional<QString> name = appNameOverride ? appNameOverride : meetingManager.state().appName();
    if (name)
        TagManager::shared().applyMeetingAutoTag(record, *name);
}

// ---- completing the history record ----

QCoro::Task<bool> RecordingSideEffects::finalizeActiveRecord(RecordValues v)
{
    // False tells the caller that no existing record took the values; saveReceivedText then falls
    // back to a new one. Having an id is not enough for success, since the record it names may
    // have gone from the store.
    if (!activeRecordId || !modelContext)
        co_return false;
    // A copy, because activeRecordId can change while this run is being saved. It is compared with
    // this value before it is cleared.
    const QUuid recordId = *activeRecordId;
    std::shared_ptr<TranscriptionRecord> record;
    try {
        record = firstRecord(*modelContext, QStringLiteral("id"), QVariant::fromValue(recordId));
    } catch (...) {
    }
    if (!record)
        co_return false;
    // The setters below change the very record the context will save, so the old values have to be
    // captured before the first of them runs. Without the snapshot a failed save would leave
    // half-finished edits for the next save to write.
    const RecordSnapshot before(*record);

    // Moves the record's date to the moment of saving when the caller asks for it; otherwise the
    // date it was created with stays.
    if (v.updateCreatedAt)
        record->setCreatedAt(Clock::shared().wallNow());
    record->setText(v.text);
    record->setSessionId(v.sessionId);
    record->setDurationMs(v.durationMs);
    record->setWordCount(v.wordCount);
    record->setLanguageDetected(v.language);
    // An empty or absent summary does not overwrite one the record already has; the same goes for
    // the action items.
    if (v.summary && !v.summary->isEmpty())
        record->setMeetingSummary(*v.summary);
    if (v.actionItems && !v.actionItems->isEmpty())
        record->setMeetingActionItems(*v.actionItems);
    // With a diarization task still open the record is stored as diarizing, and the task id is the
    // key by which markDiarizationFailed finds it later. Without one the record is complete, and
    // any old task id is removed so that a late answer no longer matches it.
    if (v.pendingDiarizationTaskId) {
        record->setStatus(QString::fromLatin1(TranscriptionRecord::StatusDiarizing));
        record->setDiarizationTaskId(v.pendingDiarizationTaskId);
    } else {
        record->setStatus(QString::fromLatin1(TranscriptionRecord::StatusCompleted));
        record->setDiarizationTaskId(std::nullopt);
        record->migratePendingAudioToRetainedIfNeeded();
    }
    record->setLiveMeetingLabeledText(QString());
    record->setLiveMeetingPlainText(QString());
    // Comes after the migration above so that an audio id given by the run has the last word.
    // Without one, the record keeps what it has.
    if (v.audioRetainedId)
        record->setAudioRetainedId(v.audioRetainedId);
    persistMeetingClassification(*record, v.isMeetingMode, std::nullopt);
    record->setSpeakerCount(v.speakerCount);
    record->setRawText(v.rawText);
    writeSegments(*record, v.meetingSegments, v.channelSegments);

    // With no service object there is nothing to report, which counts as no mismatch. Mismatch
    // fields already on the record are then left as they are.
    const std::optional<LanguageMismatch> mismatch
        = webSocketService ? webSocketService->lastLanguageMismatch() : std::nullopt;
    if (mismatch) {
        record->setDetectedLanguageMismatch(true);
        record->setMismatchConfiguredLanguage(mismatch->configured);
        record->setMismatchDetectedLanguage(mismatch->detected);
        record->setMismatchDetectedLanguageName(mismatch->detectedName);
    }
    try {
        modelContext->save();
    } catch (const std::exception& error) {
        // The record object outlives this attempt, so its fields go back to the snapshot before
        // the caller tries anything else with the context.
        before.restore(*record);
        log(QStringLiteral("❌ Failed to finalize active record: ") + QString::fromUtf8(error.what()) + QLatin1Char(' ')
                + runTag(),
            Level::error);
        // The run lets go of the record after a failed save as well, but not if the id has been
        // replaced by another in the meantime.
        if (activeRecordId == recordId)
            activeRecordId.reset();
        co_return false;
    }
    // Counted after the save went through. A failed attempt that is followed by a successful new
    // record therefore adds one to the counter, not two.
    if (mismatch) {
        incrementMismatchPeriodCounter();
        log(QStringLiteral("⚠️ Language mismatch saved (finalize): configured=") + mismatch->configured
            + QStringLiteral(", detected=") + mismatch->detected + QStringLiteral(" (") + mismatch->detectedName
            + QStringLiteral(") ") + runTag());
    }
    log(QStringLiteral("✅ Active record finalized: ") + upperId(recordId) + QStringLiteral(" sessionId=") + v.sessionId
        + QStringLiteral(" words=") + QString::number(v.wordCount) + QStringLiteral(" durationMs=")
        + QString::number(v.durationMs) + QStringLiteral(" meeting=") + flag(v.isMeetingMode) + QLatin1Char(' ')
        + runTag());
    // Has to run while the run still owns its audio writer: once takeRunAudio has emptied
    // audioFileWriter, the comparison inside fails and the backup keeps its old kind.
    writeSavedKindIntoBackup(v);
    TagManager::shared().applyAutoTag(*record);
    requestSyncCatchUp();
    // A newer run may have set its own record meanwhile.
    if (activeRecordId == recordId)
        activeRecordId.reset();
    co_return true;
}

// The id comparison makes sure the metadata being changed belongs to the recording this record
// points at, and not to a writer that a newer run has put in its place. A record without retained
// audio changes nothing.
void RecordingSideEffects::writeSavedKindIntoBackup(const RecordValues& v)
{
    // The backup the record keeps says what the record says, whatever the
    // run decided on its way (a promotion its stop overtook ends a dictation).
    if (v.audioRetainedId && audioFileWriter && audioFileWriter->recordingId() == *v.audioRetainedId)
        writeMeetingDecisionInMetadata(v.isMeetingMode);
}

QCoro::Task<bool> RecordingSideEffects::saveTranscriptionLocally(RecordValues v)
{
    // The save itself does not suspend. The coroutine form lets callers await it in the same way
    // as finalizeActiveRecord.
    co_return saveNewRecord(v);
}

// False means that nobody is signed in or that the store refused the record. saveReceivedText
// passes this result back, and keepAudioAfterSave then keeps the audio for recovery instead of
// marking it completed.
bool RecordingSideEffects::saveNewRecord(const RecordValues& v)
{
    if (!modelContext) {
        log(QStringLiteral("⚠️ ModelContext not available, skipping local save ") + runTag(), Level::warning);
        return true;
    }
    if (v.text.isEmpty()) {
        log(QStringLiteral("⚠️ Empty text, skipping local save ") + runTag(), Level::warning);
        return true;
    }
    // An owner given with the values wins over the user signed in at this moment, so a recording
    // can be filed under the account it was made for.
    const std::optional<QString> owner = v.ownerId ? v.ownerId : signedInUserId();
    if (!owner) {
        log(QStringLiteral("⚠️ No authenticated user, skipping local save ") + runTag(), Level::warning);
        return false;
    }
    std::optional<QString> sourceApp = targetAppName;
    // The app in front stands in when the run noted no target. If that has no name either, the
    // record is stored without a source app.
    if (!sourceApp) {
        if (const auto front = workspace().frontmost(); front && !front->name.isEmpty())
            sourceApp = front->name;
    }
    log(QStringLiteral("💾 Saving transcription locally (text stays on device)... ") + runTag()
        + QStringLiteral(" userId=") + owner->left(8) + QStringLiteral("... sessionId=") + v.sessionId
        + QStringLiteral(" words=") + QString::number(v.wordCount) + QStringLiteral(" durationMs=")
        + QString::number(v.durationMs) + QStringLiteral(" sourceApp=") + sourceApp.value_or(QStringLiteral("nil")));
    // The status follows the audio id: with a pendingAudioId the record is stored as waiting for
    // transcription even though it has text, and without one as completed.
    auto record = TranscriptionRecord::make(*owner, v.text, v.sessionId, v.language, v.durationMs, v.wordCount,
        sourceApp, std::nullopt,
        QString::fromLatin1(
            v.pendingAudioId ? TranscriptionRecord::StatusPendingTranscription : TranscriptionRecord::StatusCompleted),
        v.pendingAudioId, QStringLiteral("macOS"));
    // Dates the record by the time given with the values, not by the time of saving, which may
    // come much later after a long recording.
    if (v.recordedAt)
        record->setCreatedAt(*v.recordedAt);
    record->setAudioRetainedId(v.audioRetainedId);
    persistMeetingClassification(*record, v.isMeetingMode, std::nullopt);
    record->setSpeakerCount(v.speakerCount);
    record->setRawText(v.rawText);
    writeSegments(*record, v.meetingSegments, v.channelSegments);
    // Read before the insert and kept in a local, so that the fields on the record, the counter
    // and the log lines below all describe the same mismatch.
    const std::optional<LanguageMismatch> mismatch
        = webSocketService ? webSocketService->lastLanguageMismatch() : std::nullopt;
    log(QStringLiteral("🔍 Language mismatch check: ")
        + (mismatch ? QStringLiteral("detected (") + mismatch->configured + QStringLiteral(" → ") + mismatch->detected
                    + QLatin1Char(')')
                    : QStringLiteral("none"))
        + QLatin1Char(' ') + runTag());
    if (mismatch) {
        record->setDetectedLanguageMismatch(true);
        record->setMismatchConfiguredLanguage(mismatch->configured);
        record->setMismatchDetectedLanguage(mismatch->detected);
        record->setMismatchDetectedLanguageName(mismatch->detectedName);
    }
    // The record has to be in the context before the save can write it, which is why a failed save
    // must take it out again.
    modelContext->insert(record);
    try {
        modelContext->save();
    } catch (const std::exception& error) {
        // The unsaved record leaves the context with the failed attempt.
        modelContext->remove(record);
        log(QStringLiteral("❌ Failed to save locally ") + runTag() + QStringLiteral(": ")
                + QString::fromUtf8(error.what()),
            Level::error);
        return false;
    }
    if (mismatch) {
        incrementMismatchPeriodCounter();
        log(QStringLiteral("⚠️ Language mismatch saved: configured=") + mismatch->configured
            + QStringLiteral(", detected=") + mismatch->detected + QStringLiteral(" (") + mismatch->detectedName
            + QStringLiteral("), confidence=") + QString::number(mismatch->confidence) + QLatin1Char(' ') + runTag());
    }
    log(QStringLiteral("✅ Transcription saved locally ") + runTag() + QStringLiteral(": ")
        + QString::number(v.wordCount) + QStringLiteral(" words, ") + QString::number(v.durationMs)
        + QStringLiteral("ms sessionId=") + v.sessionId + QStringLiteral(" userId=") + owner->left(8)
        + QStringLiteral("... meeting=") + flag(v.isMeetingMode) + QStringLiteral(" speakers=")
        + QString::number(v.speakerCount));
    appLog(QStringLiteral("🔒 Text stays on device ") + runTag(), Level::debug, kCategory);
    writeSavedKindIntoBackup(v);
    // Reached only when the record is in the store, since a failed save has returned above.
    TagManager::shared().applyAutoTag(*record);
    requestSyncCatchUp();
    return true;
}

// ---- the recording's audio ----

qint64 RecordingSideEffects::recordedAudioMs(const AudioFileWriter* mic, const AudioFileWriter* system)
{
    // 16 kHz, 16-bit mono is 32 bytes a millisecond.
    const qint64 micBytes = mic ? mic->totalBytes() : 0;
    const qint64 systemBytes = system ? system->totalBytes() : 0;
    // Both tracks cover the same stretch of time, so the longer one counts and not their sum:
    // 64,000 microphone bytes and 96,000 system bytes give 96,000 / 32 = 3,000 ms. A missing
    // writer counts as zero bytes, and a remainder below 32 bytes is dropped.
    return std::max(micBytes, systemBytes) / 32;
}

// The moment of the press while one is held, otherwise the start of the run. It is empty when
// neither is known, so callers need their own fallback.
std::optional<QDateTime> RecordingSideEffects::runPressedAt() const
{
    return m_runPress ? std::optional<QDateTime>(m_runPress->pressedAt) : runStartedAt;
}

// Without a microphone track the length is unknown, which is reported as no value and not as 0.
std::optional<qint64> RecordingSideEffects::recordedAudioMs(const RunAudio& audio, bool meeting)
{
    if (!audio.mic)
        return std::nullopt;
    // For a dictation the system track is ignored, even if one was captured and is longer than
    // what the microphone recorded.
    if (!meeting)
        return recordedAudioMs(audio.mic.get(), nullptr);
    // A system track whose writer is already closed is known by its byte count alone. With 160,000
    // microphone bytes (5,000 ms), no open system writer and 320,000 closed bytes (10,000 ms), the
    // meeting is 10,000 ms long.
    return std::max(recordedAudioMs(audio.mic.get(), audio.system.get()), audio.closedSystemBytes / 32);
}

// The caller's fallback value is used when there is no writer, no press and no start time. A press
// without a writer gives 0, because a missing writer has no bytes.
qint64 RecordingSideEffects::runDurationMs(const std::optional<QDateTime>& start, qint64 otherwise) const
{
    // The length of what the microphone recorded from the press to the stop:
    // the wait for the service's answer after the stop is no part of it. Only
    // a run whose backup could not be written counts the time since its start.
    if (audioFileWriter || m_runPress)
        return recordedAudioMs(audioFileWriter.get(), nullptr);
    return start ? msSince(*start) : otherwise;
}

// Moves the run's audio out of the handler. The writers and the closed track's numbers are left
// empty, so a newer run can set its own without mixing them with these, and a second call returns
// no writers. The client id and the start time are copied and stay where they are. The meeting
// decision is not filled in here.
RecordingSideEffects::RunAudio RecordingSideEffects::takeRunAudio()
{
    RunAudio audio;
    audio.mic = std::exchange(audioFileWriter, nullptr);
    audio.system = std::exchange(systemAudioFileWriter, nullptr);
    audio.closedSystemId = std::exchange(meetingDeferredSystemAudioId, std::nullopt);
    audio.closedSystemChunks = std::exchange(meetingDeferredSystemChunkCount, 0);
    audio.closedSystemBytes = std::exchange(meetingDeferredSystemTotalBytes, 0);
    audio.clientRecordingId = clientRecordingId;
    audio.startedAt = sessionStartTime ? sessionStartTime : recordingRequestedAt;
    audio.fromAWaitingPress = m_runPress != nullptr;
    return audio;
}

// Starts from the metadata already on disk and brings it up to date, so fields not touched here
// survive. The microphone writer must be present, as it is dereferenced at once. Callers finalize
// the writers first, so that the counts read here are the final ones. An empty result means there
// was no readable metadata, and the callers then write none.
std::optional<PendingAudioMetadata> RecordingSideEffects::keptAudioMetadata(
    const RunAudio& audio, const QString& reason, bool logSystemAudio)
{
    const AudioFileWriter& mic = *audio.mic;
    const AudioFileWriter* system = audio.system.get();
    std::optional<PendingAudioMetadata> metadata = AudioFileWriter::readMetadata(mic.recordingId());
    if (!metadata)
        return std::nullopt;
    metadata->chunkCount = mic.chunkCount();
    metadata->totalBytes = mic.totalBytes();
    metadata->reason = reason;
    // Without a decision handed over with the audio, the mode noted on disk stays as it is.
    if (audio.isMeeting)
        metadata->isMeetingMode = audio.isMeeting;
    // The recording's own start: the handler's fields may belong to a newer run by now.
    // What was recorded, not the time since the start: the time the run then
    // waited for the service is no part of the recording.
    if (metadata->durationMs == 0)
        metadata->durationMs
            = recordedAudioMs(audio, audio.isMeeting.value_or(metadata->isMeetingRecording())).value_or(0);
    // An open system writer with at least one chunk wins over a track closed earlier. When neither
    // has audio, the system fields keep what the metadata on disk said.
    if (system && system->chunkCount() >= 1) {
        metadata->systemAudioId = system->recordingId();
        metadata->systemAudioChunkCount = system->chunkCount();
        metadata->systemAudioTotalBytes = system->totalBytes();
        if (logSystemAudio)
            log(QStringLiteral("📁 Metadata updated with system audio: sysId=") + system->recordingId()
                + QStringLiteral(" chunks=") + QString::number(system->chunkCount()) + QStringLiteral(" bytes=")
                + QString::number(system->totalBytes()) + QLatin1Char(' ') + runTag());
    } else if (audio.closedSystemId && audio.closedSystemChunks > 0) {
        metadata->systemAudioId = audio.closedSystemId;
        metadata->systemAudioChunkCount = audio.closedSystemChunks;
        metadata->systemAudioTotalBytes = audio.closedSystemBytes;
        if (logSystemAudio)
            log(QStringLiteral("📁 Metadata updated with deferred system audio: sysId=") + *audio.closedSystemId
                + QStringLiteral(" chunks=") + QString::number(audio.closedSystemChunks) + QStringLiteral(" bytes=")
                + QString::number(audio.closedSystemBytes) + QLatin1Char(' ') + runTag());
    }
    return metadata;
}

void RecordingSideEffects::retainAudioFile()
{
    retainAudio(takeRunAudio());
}

// Keeps the audio as playback material. The argument owns the writers, so this works the same
// after the handler has moved on to another run.
void RecordingSideEffects::retainAudio(RunAudio audio)
{
    if (audio.system)
        audio.system->finalize();
    // The metadata is written by the writers' workers, behind their files'
    // flush: the caller never waits for the disk.
    if (const std::shared_ptr<AudioFileWriter> mic = audio.mic) {
        mic->finalize();
        if (const auto metadata = keptAudioMetadata(audio, QString::fromLatin1(PendingAudioMetadata::reasonCompleted), true))
            mic->queueMetadata(*metadata);
        // Queued behind the metadata, so the recording is marked after its details. It is marked
        // even when no metadata could be read above.
        mic->queueMarkCompleted(mic->recordingId());
        appLog(QStringLiteral("🎧 Audio retained for playback: ") + mic->recordingId() + QLatin1Char(' ') + runTag(),
            Level::debug, kCategory);
    }
    // A system track closed earlier has no writer left to queue its own mark, so the microphone's
    // writer does it. With neither writer the closed track stays unmarked.
    if (audio.system)
        audio.system->queueMarkCompleted(audio.system->recordingId());
    else if (audio.closedSystemId && audio.closedSystemChunks > 0 && audio.mic)
        audio.mic->queueMarkCompleted(*audio.closedSystemId);
    // The newly kept audio may push the store over its limit. The check runs on its own, and the
    // caller does not wait for it.
    AudioStorageManager::enforceStorageLimitAsync();
}

// Both branches take the writers away from the run, so this must come after the save, which still
// reads the recording's id and length from them.
void RecordingSideEffects::keepAudioAfterSave(bool saved)
{
    // Completed audio is playback material that the storage limit may delete;
    // it is marked so only when its record is known to be in the history.
    if (saved)
        retainAudioFile();
    else
        retainAudioFileForPendingRecovery(QStringLiteral("record_save_failed"));
}

void RecordingSideEffects::retainAudioFileForPendingRecovery(const QString& reason)
{
    retainAudioForPendingRecovery(takeRunAudio(), reason);
}

// Unlike retainAudio, this does not mark the recording completed and does not ask for the storage
// limit to be enforced. The reason stored in the metadata tells why the audio is waiting, for
// instance "record_save_failed".
void RecordingSideEffects::retainAudioForPendingRecovery(RunAudio audio, const QString& reason)
{
    if (audio.system)
        audio.system->finalize();
    if (const std::shared_ptr<AudioFileWriter> mic = audio.mic) {
        mic->finalize();
        if (std::optional<PendingAudioMetadata> metadata = keptAudioMetadata(audio, reason, false)) {
            // An empty client id is skipped so that it does not replace one the metadata already
            // holds.
            if (audio.clientRecordingId && !audio.clientRecordingId->isEmpty())
                metadata->clientRecordingId = audio.clientRecordingId;
            mic->queueMetadata(*metadata);
        }
        log(QStringLiteral("🎧 Audio retained for PENDING recovery: ") + mic->recordingId() + QStringLiteral(" reason=")
            + reason + QLatin1Char(' ') + runTag());
    }
}

// ---- pending recordings ----

QCoro::Task<void> RecordingSideEffects::savePendingRecordingIfNeeded(
    QString reason, std::optional<QString> recoveredText, bool markUnrecognized)
{
    // Local owners of the writers: the members are reset further down, while the counts, ids and
    // queued work here still need the objects.
    const std::shared_ptr<AudioFileWriter> mic = audioFileWriter;
    const std::shared_ptr<AudioFileWriter> system = systemAudioFileWriter;
    const bool micHasAudio = mic && mic->chunkCount() > 0;
    const bool systemHasAudio = system && system->chunkCount() > 0;
    // The recording takes its id from the microphone writer, so that writer must exist. It may be
    // without chunks itself as long as the system track has some, which is enough to keep the
    // recording.
    if (!mic || (!micHasAudio && !systemHasAudio)) {
        appLog(QStringLiteral("ℹ️ No audio chunks to save as pending ") + runTag(), Level::debug, kCategory);
        cleanupAudioFileWriter();
        co_return;
    }
    // Finalized before the length and the counts are read below, so that these cover the whole
    // recording.
    mic->finalize();
    if (system)
        system->finalize();

    // What was recorded, not the time since the start: a wait for the
    // service before this save is no part of the recording.
    const qint64 durationMs = recordedAudioMs(mic.get(), systemHasAudio ? system.get() : nullptr);
    UserSettings& settings = UserSettings::shared();
    const QString primary = settings.primaryLanguage();
    const QString secondary = settings.secondaryLanguage();
    // The metadata is written even with nobody signed in, under the user id "unknown". The history
    // record is stricter and needs a real owner.
    const std::optional<QString> owner = signedInUserId();
    const QString userId = owner.value_or(QStringLiteral("unknown"));

    PendingAudioMetadata metadata;
    metadata.id = mic->recordingId();
    // The early metadata, written at the start: its date stays the press's.
    const std::optional<PendingAudioMetadata> early = AudioFileWriter::readMetadata(metadata.id);
    metadata.createdAt = early ? early->createdAt : runPressedAt().value_or(Clock::shared().wallNow());
    metadata.durationMs = durationMs;
    metadata.primaryLanguage = primary;
    // Both "none" and an empty setting mean that there is no second language, and the field is
    // then left unset.
    if (secondary != QLatin1String("none") && !secondary.isEmpty())
        metadata.secondaryLanguage = secondary;
    // The app noted for the meeting comes before the run's target app, and has to be read before
    // the deferred fields are cleared below.
    metadata.targetApp = meetingDeferredAppName ? meetingDeferredAppName : targetAppName;
    if (targetAppPID)
        metadata.targetAppPid = qint64(*targetAppPID);
    metadata.userId = userId;
    metadata.chunkCount = mic->chunkCount();
    metadata.totalBytes = mic->totalBytes();
    metadata.reason = reason;
    if (systemHasAudio) {
        metadata.systemAudioId = system->recordingId();
        metadata.systemAudioChunkCount = system->chunkCount();
        metadata.systemAudioTotalBytes = system->totalBytes();
        log(QStringLiteral("📁 System audio saved: id=") + system->recordingId() + QStringLiteral(" chunks=")
            + QString::number(system->chunkCount()) + QStringLiteral(" bytes=")
            + QString::number(system->totalBytes()));
    } else if (meetingDeferredSystemAudioId && meetingDeferredSystemChunkCount >= 1) {
        // The system writer was closed earlier in the run, so its id and totals come from the
        // values put aside at that time.
        metadata.systemAudioId = meetingDeferredSystemAudioId;
        metadata.systemAudioChunkCount = meetingDeferredSystemChunkCount;
        metadata.systemAudioTotalBytes = meetingDeferredSystemTotalBytes;
        log(QStringLiteral("📁 System audio restored from deferred: id=") + *meetingDeferredSystemAudioId
            + QStringLiteral(" chunks=") + QString::number(meetingDeferredSystemChunkCount) + QStringLiteral(" bytes=")
            + QString::number(meetingDeferredSystemTotalBytes));
    }
    if (clientRecordingId && !clientRecordingId->isEmpty())
        metadata.clientRecordingId = clientRecordingId;
    // Whether the run decided a meeting: as it noted in the early metadata
    // when it took the decision, or as its meeting state holds it now.
    const MeetingSessionState::Kind decision = meetingManager.state().kind();
    // The three sources are joined by "or": a yes noted at the start holds even if the meeting
    // state has moved on, and a missing or negative early note does not overrule a meeting found
    // now.
    metadata.isMeetingMode = (early && early->isMeetingMode == true) || meetingManager.state().isMeeting()
        || decision == MeetingSessionState::Kind::detected || decision == MeetingSessionState::Kind::capturing;
    // These values are in the metadata by now. Left in place, they would attach this recording's
    // system track to the next one.
    meetingDeferredSystemAudioId.reset();
    meetingDeferredSystemChunkCount = 0;
    meetingDeferredSystemTotalBytes = 0;
    meetingDeferredAppName.reset();

    if (markUnrecognized)
        metadata.emptyResultCount = 1;
    // Written by the writer's worker behind the file's flush. Should it fail,
    // the audio stays on disk with the early metadata written at start, which
    // the pending queue recovers for the record made below.
    const QString failedTag = QLatin1Char(' ') + runTag();
    // The callback runs later, when the run's fields may describe another recording or this object
    // may be gone. It therefore captures copies of the id and the log tag and does not touch the
    // object.
    mic->queueMetadata(metadata, [id = metadata.id, failedTag](bool saved) {
        if (saved)
            logInfo(QStringLiteral("📁 AudioFileWriter metadata saved: ") + id + QStringLiteral(".json"),
                QStringLiteral("AudioFileWriter"));
        else
            log(QStringLiteral("❌ Failed to save pending audio metadata: The recording's metadata could not be "
                               "written.")
                    + failedTag,
                Level::error);
    });
    // What is given up here is the history record. The metadata is already queued, so the audio on
    // disk keeps its description.
    if (!modelContext || !owner) {
        log(QStringLiteral("⚠️ Cannot save pending record: no context or no user ") + runTag(), Level::warning);
        audioFileWriter.reset();
        co_return;
    }

    const QString text = recoveredText.value_or(QString());
    const qint64 wordCount = TranscriptionRecord::countWords(text);
    const QString recordingId = mic->recordingId();
    std::shared_ptr<TranscriptionRecord> record;
    if (activeRecordId) {
        try {
            record = firstRecord(*modelContext, QStringLiteral("id"), QVariant::fromValue(*activeRecordId));
        } catch (...) {
        }
    }
    // The same audio may already belong to a record that is no longer the active one. Looking it
    // up by audio id updates that record instead of adding a second one for the same recording.
    if (!record) {
        try {
            record = firstRecord(*modelContext, QStringLiteral("audioRetainedId"), recordingId);
        } catch (...) {
        }
    }
    // The run's own classification needs the service's confirmation, which a
    // meeting recorded while the service was out never got. A meeting decided
    // here (confirmed or pre-confirmed by the user, switched to, or a promoted
    // speculation) is one all the same, so that the pending queue transcribes
    // both sides of the call. A speculative capture alone decides nothing: a
    // dictation over the computer's sound stays a dictation.
    const MeetingSessionState::Kind meetingKind = meetingManager.state().kind();
    const bool decidedHere
        = meetingKind == MeetingSessionState::Kind::detected || meetingKind == MeetingSessionState::Kind::capturing;
    // Evaluated where it is called, not here: an existing record that is already a meeting does
    // not need the answer.
    const auto isMeeting = [this, decidedHere] { return shouldClassifyAsMeeting() || decidedHere; };
    std::optional<RecordSnapshot> before;
    bool inserted = false;
    if (record) {
        // Taken for an existing record alone; a new one has no earlier state, and undoing it means
        // removing it.
        before.emplace(*record);
        record->setStatus(QString::fromLatin1(markUnrecognized ? TranscriptionRecord::StatusUnrecognized
                                                               : TranscriptionRecord::StatusPendingTranscription));
        record->setPendingAudioId(recordingId);
        record->setLanguageDetected(primary);
        record->setDurationMs(durationMs);
        // With no recovered text the record keeps the text and word count it has, for instance
        // those of a partial result stored earlier.
        if (!text.isEmpty()) {
            record->setText(text);
            record->setWordCount(wordCount);
        }
        // A record already marked as a meeting is not turned back into a dictation here.
        if (!record->isMeetingMode())
            persistMeetingClassification(*record, isMeeting(), std::nullopt);
        log(QStringLiteral("💾 Converted active record to ")
            + (markUnrecognized ? QStringLiteral("unrecognized") : QStringLiteral("pending")) + QLatin1Char(' ')
            + runTag() + QStringLiteral(": id=") + upperId(record->id()) + QStringLiteral(" audioId=") + recordingId
            + QStringLiteral(" reason=") + reason + QStringLiteral(" meeting=") + flag(record->isMeetingMode()));
    } else {
        // There is no service session to name, so the session id is built from the audio:
        // recording "abc" becomes "pending_abc".
        record = TranscriptionRecord::make(*owner, text, QStringLiteral("pending_") + recordingId, primary, durationMs,
            wordCount, targetAppName, std::nullopt,
            QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription), recordingId, QStringLiteral("macOS"));
        if (markUnrecognized)
            record->setStatus(QString::fromLatin1(TranscriptionRecord::StatusUnrecognized));
        // Dates the record by the press or the run's start, so that it sorts by when it was spoken
        // and not by when the save was made.
        if (const std::optional<QDateTime> pressedAt = runPressedAt())
            record->setCreatedAt(*pressedAt);
        persistMeetingClassification(*record, isMeeting(), std::nullopt);
        modelContext->insert(record);
        inserted = true;
        log(QStringLiteral("💾 ") + (markUnrecognized ? QStringLiteral("Unrecognized") : QStringLiteral("Pending"))
            + QStringLiteral(" recording saved ") + runTag() + QStringLiteral(": id=") + recordingId
            + QStringLiteral(" chunks=") + QString::number(mic->chunkCount()) + QStringLiteral(" bytes=")
            + QString::number(mic->totalBytes()) + QStringLiteral(" duration=") + QString::number(durationMs)
            + QStringLiteral("ms reason=") + reason);
    }
    try {
        modelContext->save();
        // Sent after the save, so that whoever listens can find the record in the store. An
        // unrecognized recording is not announced.
        if (!markUnrecognized)
            NotificationCenter::shared().post(PendingTranscriptionManager::pendingRecordingSavedNotification);
    } catch (const std::exception& error) {
        // The undo depends on how the record got here: a new one leaves the context, an existing
        // one gets its old fields back. The snapshot is certain to be there in the second case,
        // since it is taken whenever a record was found.
        if (inserted)
            modelContext->remove(record);
        else
            before->restore(*record);
        log(QStringLiteral("❌ Failed to save pending record to store: ") + QString::fromUtf8(error.what())
                + QLatin1Char(' ') + runTag(),
            Level::error);
    }
    // Done after a failed save too: the run is over either way, and the audio files do not depend
    // on the record.
    activeRecordId.reset();
    audioFileWriter.reset();
    systemAudioFileWriter.reset();
}

// ---- the stop after a fatal speech-service error ----

QCoro::Task<bool> RecordingSideEffects::saveReceivedText(QString text, qint64 chunkCount, QString savedLine)
{
    // Keeps this object alive across the awaits below, whoever else lets go of it. It requires
    // that the object is already owned by a shared_ptr.
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    RecordValues values;
    values.text = text;
    // A run that never got a session id receives a fresh one in upper case, so the record is not
    // stored without any.
    values.sessionId = currentSessionId.value_or(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    // The last resort counts 100 ms for each chunk: 50 chunks give 5,000 ms. It applies when there
    // is no writer, no press and no start time to measure from.
    values.durationMs = runDurationMs(sessionStartTime ? sessionStartTime : recordingRequestedAt, chunkCount * 100);
    // Matters for a new record alone; finalizeActiveRecord does not read it, and the existing
    // record keeps its date.
    values.recordedAt = runPressedAt();
    values.wordCount = TranscriptionRecord::countWords(text);
    values.language = UserSettings::shared().primaryLanguage();
    values.audioRetainedId = audioFileWriter ? std::optional<QString>(audioFileWriter->recordingId()) : std::nullopt;
    // The run's own record takes the text; a new one only when it is gone.
    bool saved = co_await finalizeActiveRecord(values);
    // Also reached when the existing record was found but could not be saved. It has then been
    // restored, and the text gets a second chance in a record of its own.
    if (!saved)
        saved = co_await saveTranscriptionLocally(values);
    activeRecordId.reset();
    log(savedLine + QString::number(values.wordCount) + QStringLiteral(" words, ") + QString::number(values.durationMs)
        + QStringLiteral("ms, ") + QString::number(chunkCount) + QStringLiteral(" chunks ") + runTag());
    co_return saved;
}

QCoro::Task<void> RecordingSideEffects::stopAllServicesAfterFatalSttError(QString reason)
{
    // Awaited first, so that the text and the chunk count are read after the run's services have
    // been halted.
    co_await haltRunServices();

    std::shared_ptr<WebSocketServiceProtocol> client = webSocketService;
    // Taken before the disconnect below, so that the received text does not depend on what the
    // client keeps once the connection is closed.
    const QString text = client ? client->bestAvailableText() : QString();
    // Kept in a local because saving hands the writer over or releases it, while the log line
    // afterwards still needs the number.
    const qint64 chunkCount = audioFileWriter ? audioFileWriter->chunkCount() : 0;
    if (client)
        client->disconnect();

    // Text is worth more than audio: whatever was received becomes a history record, and the audio
    // follows the outcome of that save. With no text but at least one microphone chunk the
    // recording waits for a later transcription. With neither, there is nothing to keep.
    if (!text.isEmpty()) {
        const bool saved
            = co_await saveReceivedText(text, chunkCount, QStringLiteral("💾 Recording saved after STT error: "));
        keepAudioAfterSave(saved);
    } else if (chunkCount >= 1) {
        // Not marked as unrecognized: the service failed before it gave a result, so the recording
        // stays pending and the pending save is announced.
        co_await savePendingRecordingIfNeeded(reason, std::nullopt, false);
        log(QStringLiteral("💾 Audio saved as pending (no text, ") + QString::number(chunkCount)
            + QStringLiteral(" chunks) after STT error ") + runTag());
    } else {
        cleanupAudioFileWriter();
    }

    logRunEndMarker(QStringLiteral("fatal_stt_error(") + reason + QLatin1Char(')'), Level::error);
    finishStartRecordingStreamIfActive(QStringLiteral("fatal_stt_error"));
    // The saves above read fields of the run such as its session id, start time and active record,
    // so clearing waits until they are done.
    clearEndedRunFields();
    endAbortedRun();
    log(QStringLiteral("🛑 All services stopped after fatal STT error: ") + reason + QLatin1Char(' ') + runTag(),
        Level::error);
}

// The record was stored as diarizing together with its text, so the failed task does not cost the
// transcription: the record simply becomes completed. An unknown task id changes nothing.
QCoro::Task<void> RecordingSideEffects::markDiarizationFailed(QString taskId)
{
    if (!modelContext)
        co_return;
    std::shared_ptr<TranscriptionRecord> record;
    try {
        record = firstRecord(*modelContext, QStringLiteral("diarizationTaskId"), taskId);
    } catch (...) {
    }
    if (!record)
        co_return;
    const RecordSnapshot before(*record);
    record->setStatus(QString::fromLatin1(TranscriptionRecord::StatusCompleted));
    // With the id gone, a second report for the same task finds no record and returns early.
    record->setDiarizationTaskId(std::nullopt);
    record->migratePendingAudioToRetainedIfNeeded();
    // A failure here is not passed on to the caller, and the warning below is logged in both
    // cases.
    try {
        before.saveOrRestore(*modelContext, *record);
    } catch (...) {
    }
    log(QStringLiteral("⚠️ Diarization failed for record ") + upperId(record->id()) + QStringLiteral(" task=")
            + taskId,
        Level::warning);
}
