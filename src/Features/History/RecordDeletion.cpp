/*
 * Deletes a record or only its audio in two phases: a change to the context that can be undone,
 * then the release of files that cannot. The audio identifiers are collected before the change,
 * because the second phase needs them after the record has been removed or emptied. When the save
 * throws, each routine reverses its own change, logs the error code and returns the localized
 * text. A null record returns nullopt with nothing done.
 */
#include "Features/History/RecordDeletion.h"

#include "Async/TaskHandle.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Persistence/PersistenceError.h"
#include "Localization/LocalizationManager.h"
#include "Services/Logging/LoggingService.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/PendingAudioPlayer.h"
#include "Services/Sync/SyncManagerProtocol.h"

#include <QPointer>

namespace {

const QString kCategory = QStringLiteral("History");

// The distinct audio identifiers of a record, pending first.
QStringList audioIds(const TranscriptionRecord& record)
{
    // If both identifiers are "a", the list holds "a" once and its files are deleted once; absent
    // and empty identifiers are skipped.
    QStringList ids;
    for (const auto& id : {record.pendingAudioId(), record.audioRetainedId()}) {
        if (id && !id->isEmpty() && !ids.contains(*id))
            ids << *id;
    }
    return ids;
}

void releaseAudio(const QStringList& ids)
{
    PendingAudioPlayer& player = PendingAudioPlayer::shared();
    const auto playing = player.currentRecordingId();
    // Playback stops before the files go, and only if the player holds one of these recordings;
    // another recording plays on.
    if (playing && ids.contains(*playing))
        player.stop();
    for (const QString& id : ids)
        AudioFileWriter::deleteFiles(id);
}

QString saveFailedText()
{
    return LocalizationManager::shared().t(QStringLiteral("history.deleteFailed"));
}

} // namespace

std::optional<QString> RecordDeletion::deleteRecord(
    ModelContext& context, const std::shared_ptr<TranscriptionRecord>& record)
{
    if (!record)
        return std::nullopt;
    const QStringList ids = audioIds(*record);
    const QString itemId = SyncManagerProtocol::itemIdentifier(record->id());

    context.remove(record);
    try {
        context.save();
    } catch (const PersistenceError& e) {
        context.undoRemove(record);
        appLog(QStringLiteral("Deleting a record failed to save (code %1)").arg(e.code()), LoggingService::Level::error,
            kCategory);
        return saveFailedText();
    }

    releaseAudio(ids);
    // The remote item may exist although syncedAt is empty: an edit clears it after
    // an upload. The engine itself does nothing without a sync key.
    if (QPointer<SyncManagerProtocol> sync = SyncManagerProtocol::shared()) {
        TaskHandle::start([sync, itemId](CancellationToken) -> QCoro::Task<void> {
            // The task holds a QPointer, which turns null if the engine is destroyed first, so it
            // is tested again here.
            if (sync)
                co_await sync->deleteTranscription(itemId);
        });
    }
    return std::nullopt;
}

std::optional<QString> RecordDeletion::deleteAudio(
    ModelContext& context, const std::shared_ptr<TranscriptionRecord>& record)
{
    if (!record)
        return std::nullopt;
    const QStringList ids = audioIds(*record);
    // Both old values are kept separately, since the list in ids no longer tells which was pending
    // and which retained.
    const auto pending = record->pendingAudioId();
    const auto retained = record->audioRetainedId();
    record->setPendingAudioId(std::nullopt);
    record->setAudioRetainedId(std::nullopt);
    try {
        context.save();
    } catch (const PersistenceError& e) {
        // The files are still on disk at this point, so the record gets back the identifiers that
        // lead to them.
        record->setPendingAudioId(pending);
        record->setAudioRetainedId(retained);
        appLog(QStringLiteral("Deleting a record's audio failed to save (code %1)").arg(e.code()),
            LoggingService::Level::error, kCategory);
        return saveFailedText();
    }
    releaseAudio(ids);
    return std::nullopt;
}
