/*
 * Picks the status by testing causes in order of precedence: a running attempt, no network, an
 * earlier try, and last the plain wait in the queue.
 */
#include "Features/History/PendingTranscriptionStatus.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Services/Network/NetworkMonitorService.h"
#include "Services/PendingQueue/PendingTranscriptionAttempts.h"

PendingTranscriptionStatus pendingTranscriptionStatus(const TranscriptionRecord& record)
{
    const auto id = record.pendingAudioId();
    // Tested before the network, so a recording whose attempt still runs reads as transcribing
    // even when the connection has dropped.
    if (id && PendingTranscriptionAttempts::shared().isRunning(*id))
        return PendingTranscriptionStatus::transcribing;
    if (!NetworkMonitorService::shared().isConnected())
        return PendingTranscriptionStatus::waitingOffline;
    // Every attempt counts itself on the record before it sends the audio.
    if (record.retryCount() > 0)
        return PendingTranscriptionStatus::waitingForService;
    return PendingTranscriptionStatus::waitingInQueue;
}
