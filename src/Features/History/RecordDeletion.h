#pragma once

#include <QString>

#include <memory>
#include <optional>

class ModelContext;
class TranscriptionRecord;

// Deleting a history record, or only its audio: the one routine of the history list
// and of the record page. Each saves the context first; only after a successful
// save does anything leave the disk or reach the sync service, so a failed save
// (which is taken back in the context) deletes nothing. The result is the text to
// show when the save failed, nullopt on success. Main thread only.
namespace RecordDeletion {

// Saves the removal; then stops playback of either audio identifier, deletes the
// audio files of the pending and the retained identifier and, whenever a sync
// engine is installed, asks it to delete the record's item (upper-case id). The
// sync request is not awaited.
std::optional<QString> deleteRecord(ModelContext& context, const std::shared_ptr<TranscriptionRecord>& record);

// Clears both audio identifiers and saves; then stops their playback and deletes
// their files. The record and its texts stay.
std::optional<QString> deleteAudio(ModelContext& context, const std::shared_ptr<TranscriptionRecord>& record);

} // namespace RecordDeletion
