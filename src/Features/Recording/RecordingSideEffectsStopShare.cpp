// The stop roads' operations that a running session calls: the stop after a
// fatal service error, pausing system audio when the service refuses a
// meeting, and closing the record of a failed speaker separation. Compact
// forms: capture, streaming and the socket stop and the captured audio is kept
// as a pending recording; the full stop road keeps a received text as well.
#include "Features/Recording/RecordingSideEffects.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/ModelContext.h"
#include "Services/Audio/SystemAudioService.h"

namespace {
const QString kCategory = QStringLiteral("Recording");
using Level = LoggingService::Level;
} // namespace

QCoro::Task<void> RecordingSideEffects::stopAllServicesAfterFatalSttError(QString reason)
{
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    co_await stopServicesKeepingAudio(
        reason, QStringLiteral("fatal_stt_error(") + reason + QLatin1Char(')'), QStringLiteral("fatal_stt_error"));
    appLog(QStringLiteral("🛑 All services stopped after fatal STT error: ") + reason + QLatin1Char(' ') + runTag(),
        Level::error, kCategory);
}

QCoro::Task<void> RecordingSideEffects::stopSystemAudioIfActive()
{
    // The second channel ends; the microphone and the session go on.
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    pendingSystemStream.reset();
    if (systemAudioStreamTask) {
        systemAudioStreamTask->cancel();
        systemAudioStreamTask.reset();
    }
    if (systemAudioService)
        systemAudioService->pauseDelivery();
    setDualChannelActive(false);
    co_await restoreMicIfSwitched();
}

QCoro::Task<void> RecordingSideEffects::markDiarizationFailed(QString taskId)
{
    if (!modelContext)
        co_return;
    std::vector<std::shared_ptr<TranscriptionRecord>> records;
    try {
        FetchDescriptor descriptor;
        descriptor.predicate = Predicate::equals(QStringLiteral("diarizationTaskId"), taskId);
        records = modelContext->fetch<TranscriptionRecord>(descriptor);
    } catch (...) {
        co_return;
    }
    if (records.empty())
        co_return;
    const std::shared_ptr<TranscriptionRecord>& record = records.front();
    record->setStatus(QStringLiteral("completed"));
    record->setDiarizationTaskId(std::nullopt);
    record->migratePendingAudioToRetainedIfNeeded();
    try {
        modelContext->save();
    } catch (...) {
    }
    appLog(QStringLiteral("⚠️ Diarization failed for record ")
            + record->id().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(" task=") + taskId,
        Level::warning, kCategory);
}
