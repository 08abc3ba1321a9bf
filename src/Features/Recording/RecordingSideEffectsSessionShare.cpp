// Small session-side helpers that the stopping roads call: dropping the run's
// backup audio, sending audio held back before the session started, giving
// back an input device a meeting switched, and the language-mismatch counter.
#include "Features/Recording/RecordingSideEffects.h"

#include "Async/Clock.h"
#include "Core/UserDefaults.h"
#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/PendingQueue/AudioFileWriter.h"

namespace {
const QString kCategory = QStringLiteral("Recording");
using Level = LoggingService::Level;
} // namespace

// Throws away both backups of the run, microphone and system audio. haltRunKeepingAudio calls it
// when no microphone chunk was captured; without writers it does nothing.
void RecordingSideEffects::cleanupAudioFileWriter()
{
    if (audioFileWriter) {
        audioFileWriter->finalize();
        audioFileWriter->deleteFiles();
        audioFileWriter.reset();
    }
    if (systemAudioFileWriter) {
        systemAudioFileWriter->finalize();
        systemAudioFileWriter->deleteFiles();
        systemAudioFileWriter.reset();
    }
}

QCoro::Task<void> RecordingSideEffects::flushBufferedAudioIfPossible(ActionStream::Continuation continuation)
{
    // Without a session the held-back chunks stay in the buffer for a later call.
    if (!currentSessionId || bufferedAudioChunks.isEmpty())
        co_return;
    QList<AudioChunk> toSend;
    // Taken out in one step before the first suspension: chunks buffered during a send land in the
    // emptied list, not in the one being looped over.
    toSend.swap(bufferedAudioChunks);
    bufferedAudioBytes = 0;
    std::shared_ptr<WebSocketServiceProtocol> client = webSocketService;
    for (const AudioChunk& chunk : toSend) {
        try {
            co_await client->sendAudio(chunk);
            continuation.yield(RecordingAction::audioChunkCaptured(chunk));
        } catch (const std::exception&) {
            // A chunk that fails is logged and dropped, not buffered again, and the next one is
            // still tried; only sent chunks are published as captured.
            appLog(QStringLiteral("⚠️ Failed to send buffered audio chunk #") + QString::number(chunk.sequence),
                Level::warning, kCategory);
        }
    }
}

QCoro::Task<void> RecordingSideEffects::restoreMicIfSwitched()
{
    if (!didSwitchMicForDualChannel)
        co_return;
    appLog(QStringLiteral("🎙️ Restoring mic to system default (Meeting Mode ended)"), Level::info, kCategory);
    // No preferred device means the system default.
    if (audioService)
        audioService->setPreferredInputDeviceID(std::nullopt);
    // Cleared so that a second call leaves the device choice alone.
    didSwitchMicForDualChannel = false;
}

void RecordingSideEffects::incrementMismatchPeriodCounter()
{
    // Mismatches are counted over periods of three days.
    UserDefaults& defaults = UserDefaults::standard();
    const QDateTime now = Clock::shared().wallNow();
    const QString startKey = QStringLiteral("mismatchPeriodStartDate");
    const QString countKey = QStringLiteral("mismatchCountInPeriod");
    const std::optional<QDateTime> start = defaults.date(startKey);
    // A period starts with the mismatch that opens it, not on a calendar day. At exactly 259200 s
    // the old period still counts; at 259201 s a new one starts at 1.
    if (!start || start->secsTo(now) > 3 * 24 * 3600) {
        defaults.setValue(startKey, now);
        defaults.setValue(countKey, qint64(1));
        return;
    }
    defaults.setValue(countKey, defaults.integer(countKey) + 1);
}
