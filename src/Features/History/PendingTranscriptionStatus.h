#pragma once

class TranscriptionRecord;

// Where a recording waiting on disk for its transcript stands, as its history
// card and its record page tell it: being sent to the service now, or waiting,
// and why.
enum class PendingTranscriptionStatus {
    transcribing, // an attempt runs
    waitingOffline, // the machine is offline
    waitingForService, // an earlier attempt failed: the queue tries again after a pause
    waitingInQueue, // not tried yet: its turn comes with the queue's next pass
};

PendingTranscriptionStatus pendingTranscriptionStatus(const TranscriptionRecord& record);
