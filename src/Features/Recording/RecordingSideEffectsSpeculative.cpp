// Speculative capture: while a dictation runs and a call may be under way,
// the computer's audio output is captured for analysis only. A voice-activity
// loop listens to it; enough speech promotes the dictation to a meeting (or
// offers the switch to the user), and 30 s without speech give it up.
#include "Features/Recording/RecordingLogText.h"
#include "Features/Recording/RecordingSideEffects.h"

#include "Async/Clock.h"
#include "Async/Sleep.h"
#include "Core/NotificationNames.h"
#include "Services/Audio/SystemAudioService.h"
#include "Services/Audio/SystemAudioVAD.h"
#include "Services/MeetingDetection/MeetingDetectorServiceProtocol.h"
#include "Services/PendingQueue/AudioFileWriter.h"

#include <algorithm>
#include <utility>

using namespace std::chrono_literals;

namespace {
const QString kRecording = QStringLiteral("Recording");
const QString kDecision = QStringLiteral("MeetingDecision");
using Level = LoggingService::Level;

std::optional<QString> runningMeetingAppName(const std::shared_ptr<MeetingDetectorServiceProtocol>& detector)
{
    return detector ? detector->detectRunningMeetingAppPublic() : std::nullopt;
}

std::optional<QString> runningMeetingAppBundleId(const std::shared_ptr<MeetingDetectorServiceProtocol>& detector)
{
    return detector ? detector->detectRunningMeetingAppBundleId() : std::nullopt;
}

// Tells the service that the session has become a meeting with these audio
// sources, at the seconds since the session started. Not before the session
// has started; a failure is logged.
QCoro::Task<void> sendSwitchToMeeting(std::shared_ptr<WebSocketServiceProtocol> client,
    std::optional<QDateTime> sessionStart, QStringList sources, QString tag)
{
    if (!sessionStart || !client)
        co_return;
    const double at = double(sessionStart->msecsTo(Clock::shared().wallNow())) / 1000.0;
    const bool micOnly = sources.size() == 1;
    try {
        co_await client->sendSwitchToMeeting(at, sources);
        appLog(QStringLiteral("[V3] switch_to_meeting ") + (micOnly ? QStringLiteral("(mic-only) ") : QString())
                + QStringLiteral("sent at ") + RecordingLogText::seconds(at) + QStringLiteral("s ") + tag,
            Level::info, kRecording);
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[V3] Failed to send switch_to_meeting: ") + RecordingLogText::error(error)
                + QLatin1Char(' ') + tag,
            Level::warning, kRecording);
    }
}
} // namespace

QCoro::Task<void> RecordingSideEffects::startSpeculativeCapture(ActionStream::Continuation continuation)
{
    if (isSpeculativeCapture || meetingManager.state().isMeeting() || userDeclinedMeetingThisSession) {
        appLog(QStringLiteral("[Speculative] SKIPPED: speculative=") + RecordingLogText::flag(isSpeculativeCapture)
                + QStringLiteral(" meetingState=") + meetingManager.state().description() + QStringLiteral(" declined=")
                + RecordingLogText::flag(userDeclinedMeetingThisSession) + QLatin1Char(' ') + runTag(),
            Level::info, kDecision);
        co_return;
    }
    // An earlier start is still opening the capture: one capture at a time.
    if (isStartingSpeculativeCapture) {
        appLog(QStringLiteral("[Speculative] SKIPPED: a speculative start is already in progress ") + runTag(),
            Level::info, kDecision);
        co_return;
    }
    const MeetingModePreference mode = UserSettings::shared().meetingMode();
    if (mode == MeetingModePreference::off) {
        appLog(QStringLiteral("[Speculative] SKIPPED: meetingMode=off ") + runTag(), Level::info, kDecision);
        co_return;
    }

    const std::optional<QString> bundleId = runningMeetingAppBundleId(meetingDetector);
    const std::optional<QString> appName = runningMeetingAppName(meetingDetector);
    appLog(QStringLiteral("[Speculative] 📋 STARTING: app=") + appName.value_or(QStringLiteral("none"))
            + QStringLiteral(" bundleId=") + bundleId.value_or(QStringLiteral("none")) + QStringLiteral(" meetingMode=")
            + MeetingModePreferences::rawValue(mode) + QLatin1Char(' ') + runTag(),
        Level::info, kDecision);

    const QString historyKey = bundleId.value_or(QStringLiteral("unknown"));
    const std::optional<bool> remembered = UserSettings::shared().meetingDecision(bundleId);
    if (remembered == false) {
        appLog(QStringLiteral("[Speculative] 🚫 DECLINED by remembered decision for bundleId=") + historyKey
                + QLatin1Char(' ') + runTag(),
            Level::info, kDecision);
        userDeclinedMeetingThisSession = true;
        co_return;
    }
    if (remembered == true)
        appLog(QStringLiteral("[Speculative] ✅ Previously accepted for bundleId=") + historyKey
                + QStringLiteral(" (will still require VAD) ") + runTag(),
            Level::info, kDecision);

    systemAudioVAD->reset();
    const std::shared_ptr<SystemAudioService> existing = systemAudioServiceForNewChannel();
    const std::shared_ptr<SystemAudioService> service = existing ? existing : makeSystemAudioService();
    if (!service) {
        appLog(QStringLiteral("[Speculative] Failed to start system audio: not available ") + runTag(), Level::warning,
            kRecording);
        co_return;
    }

    isStartingSpeculativeCapture = true;
    const std::optional<QString> runId = recordingRunId;
    if (co_await service->detectOutputDeviceType() == OutputDeviceType::speakers)
        appLog(QStringLiteral(
                   "[Speculative] No headphones — speculative VAD will still run (mic-only meeting if promoted) ")
                + runTag(),
            Level::info, kRecording);

    std::optional<Channel<AudioChunk>> stream;
    // A backup already kept goes on where it ends; a new one begins now.
    const std::chrono::steady_clock::time_point start
        = systemBackupEnd().value_or(std::chrono::steady_clock::now());
    service->alignNextStartTo(start);
    try {
        if (existing)
            stream = co_await existing->resumeDelivery();
        else
            stream = co_await service->startCapture();
    } catch (const std::exception& error) {
        isStartingSpeculativeCapture = false;
        appLog(QStringLiteral("[Speculative] Failed to start system audio: ") + RecordingLogText::error(error)
                + QLatin1Char(' ') + runTag(),
            Level::warning, kRecording);
        // A service built for this call is released stopped.
        if (!existing)
            service->stopCapture();
        co_return;
    }
    isStartingSpeculativeCapture = false;

    // The recording may have stopped or ended while the capture opened: the
    // capture is then released again instead of running on unattended.
    if (recordingRunId != runId || isStoppingRecording || didLogRunEndMarker) {
        // A run that has ended let go of its captures already: this one
        // follows. A stop still under way finds a kept one paused, as it
        // leaves it.
        if (existing && !runHasEnded(runId)) {
            existing->pauseDelivery();
        } else {
            service->stopCapture();
            if (systemAudioService == service)
                systemAudioService.reset();
        }
        appLog(QStringLiteral("[Speculative] Capture not started — the recording ended meanwhile ") + runTag(),
            Level::info, kRecording);
        co_return;
    }

    if (!existing)
        systemAudioService = service;
    isSpeculativeCapture = true;
    speculativeAudioBuffer.clear();
    meetingManager.startSpeculative();
    appLog(QStringLiteral("[Speculative] System audio capture started for VAD analysis ") + runTag(), Level::info,
        kRecording);

    if (!systemAudioFileWriter) {
        const QString systemId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        auto writer = std::make_shared<AudioFileWriter>(systemId);
        try {
            startSystemBackupAt(*writer, start);
        } catch (const std::exception&) {
            // Kept all the same: the analysis does not need the backup.
        }
        systemAudioFileWriter = writer;
        // Named beside the recording, which stays what its run decided (a
        // dictation unless a meeting was decided before): the capture is
        // the recording's only once it is promoted.
        if (audioFileWriter) {
            rewriteSystemAudioLink(systemId, QString(),
                QStringLiteral("📁 Early metadata updated with systemAudioId (speculative): ") + systemId);
        }
    }

    // The voice-activity loop: every chunk is published, heard, backed up and
    // kept for a promotion, until the detector has heard enough speech.
    auto chunks = std::make_shared<Channel<AudioChunk>>(std::move(*stream));
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    std::shared_ptr<SystemAudioVAD> vad = systemAudioVAD;
    systemAudioStreamTask
        = TaskHandle::start([weak, chunks, continuation, vad](CancellationToken token) -> QCoro::Task<void> {
              const int hook = token.onCancel([chunks]() { chunks->terminate(); });
              qint64 number = 0;
              while (true) {
                  std::optional<AudioChunk> chunk = co_await chunks->next();
                  if (!chunk || token.isCancelled())
                      break;
                  ++number;
                  continuation.yield(RecordingAction::systemAudioLevelUpdated(chunk->level));
                  vad->feedLevel(chunk->level);
                  if (auto self = weak.lock()) {
                      if (self->systemAudioFileWriter)
                          self->systemAudioFileWriter->writeChunk(chunk->data);
                      self->keepSpeculativeChunk(*chunk);
                  }

                  if (vad->hasSufficientSpeech()) {
                      const qint64 frames = vad->totalSpeechFrameCount();
                      const float average = vad->averageSpeechLevel();
                      const qint64 bursts = vad->speechBurstCount();
                      auto self = weak.lock();
                      QString action = QStringLiteral("skip");
                      if (self && self->isSpeculativeCapture && !self->userDeclinedMeetingThisSession)
                          action = UserSettings::shared().meetingMode() == MeetingModePreference::automatic
                              ? QStringLiteral("auto_promote")
                              : QStringLiteral("suggest");
                      const QString app = (self ? runningMeetingAppName(self->meetingDetector) : std::nullopt)
                                              .value_or(QStringLiteral("none"));
                      const QString bundle = (self ? runningMeetingAppBundleId(self->meetingDetector) : std::nullopt)
                                                 .value_or(QStringLiteral("none"));
                      appLog(QStringLiteral("[Speculative] 📋 VAD TRIGGER: speechFrames=") + QString::number(frames)
                              + QStringLiteral(" avgLevel=") + QString::asprintf("%.4f", double(average))
                              + QStringLiteral(" bursts=") + QString::number(bursts) + QStringLiteral(" chunks=")
                              + QString::number(number) + QStringLiteral(" app=") + app + QStringLiteral(" bundleId=")
                              + bundle + QStringLiteral(" action=") + action,
                          Level::info, kDecision);
                      const QString tag = self ? self->runTag() : QString();
                      if (action == QLatin1String("auto_promote")) {
                          appLog(QStringLiteral("[Speculative] ✅ AUTO-PROMOTE to meeting mode — speechFrames=")
                                  + QString::number(frames) + QStringLiteral(" bursts=") + QString::number(bursts)
                                  + QStringLiteral(" app=") + app + QLatin1Char(' ') + tag,
                              Level::info, kDecision);
                          // The promotion keeps the handler until it is done;
                          // it ends this loop and waits for that.
                          TaskHandle::start([self](CancellationToken) -> QCoro::Task<void> {
                              co_await self->promoteSpeculativeToMeeting();
                          });
                          break;
                      }
                      if (action == QLatin1String("suggest")) {
                          appLog(QStringLiteral("[Speculative] ❓ SUGGEST meeting — speechFrames=")
                                  + QString::number(frames) + QStringLiteral(" bursts=") + QString::number(bursts)
                                  + QStringLiteral(" app=") + app + QLatin1Char(' ') + tag,
                              Level::info, kDecision);
                          NotificationCenter::shared().post(NotificationNames::meetingSwitchSuggested);
                          break;
                      }
                  }
                  if (number % 50 == 0)
                      appLog(QStringLiteral("[Speculative] ") + QString::number(number)
                              + QStringLiteral(" system audio chunks captured, VAD: speechEver=")
                              + RecordingLogText::flag(vad->speechEverDetected()) + QStringLiteral(" sufficient=")
                              + RecordingLogText::flag(vad->hasSufficientSpeech()) + QStringLiteral(" frames=")
                              + QString::number(vad->totalSpeechFrameCount()),
                          Level::debug, kRecording);
              }
              token.removeOnCancel(hook);
          });

    // The no-speech timeout.
    speculativeTimeoutTask = TaskHandle::start([weak](CancellationToken token) -> QCoro::Task<void> {
        co_await sleepFor(30s, token);
        auto self = weak.lock();
        if (!self || !self->isSpeculativeCapture || self->systemAudioVAD->speechEverDetected())
            co_return;
        appLog(QStringLiteral("[Speculative] No speech after 30s — stopping speculative capture ") + self->runTag(),
            Level::info, kRecording);
        co_await self->stopSpeculativeCapture();
    });
}

QCoro::Task<void> RecordingSideEffects::stopSpeculativeCapture()
{
    if (!isSpeculativeCapture)
        co_return;
    isSpeculativeCapture = false;
    if (speculativeTimeoutTask) {
        speculativeTimeoutTask->cancel();
        speculativeTimeoutTask.reset();
    }
    speculativeAudioBuffer.clear();
    meetingManager.speculativeCancelled();

    // Everything the speculation holds is taken now, in one step: whatever a
    // later switch opens while the loop winds down is not this capture's.
    const std::optional<TaskHandle> loop = std::exchange(systemAudioStreamTask, std::nullopt);
    const std::shared_ptr<AudioFileWriter> writer = std::exchange(systemAudioFileWriter, nullptr);
    if (loop)
        loop->cancel();
    if (systemAudioService)
        systemAudioService->pauseDelivery();
    if (loop)
        co_await loop->finished();

    if (writer) {
        writer->finalize();
        writer->deleteFiles();
        // The microphone recording no longer names the deleted files.
        if (audioFileWriter)
            rewriteSystemAudioLink(std::nullopt, writer->recordingId());
    }
    appLog(QStringLiteral("[Speculative] Capture stopped ") + runTag(), Level::info, kRecording);
}

QCoro::Task<void> RecordingSideEffects::promoteSpeculativeToMeeting()
{
    if (!isSpeculativeCapture)
        co_return;
    isSpeculativeCapture = false;
    if (speculativeTimeoutTask) {
        speculativeTimeoutTask->cancel();
        speculativeTimeoutTask.reset();
    }
    didSwitchToDualChannelMidSession = true;
    const std::optional<QString> appName = runningMeetingAppName(meetingDetector);
    const std::optional<QString> bundleId = runningMeetingAppBundleId(meetingDetector);
    meetingManager.midSessionDetected(appName);
    // The recording is a meeting from here on, in its record as in its
    // backup, with or without the system channel.
    writeMeetingDecision(true);
    const std::optional<QString> runId = recordingRunId;
    const auto runGoesOn = [this, runId]() { return recordingRunId == runId && !isStoppingRecording; };

    // Anything but the built-in speakers lets the system channel be sent.
    bool headphones = false;
    if (const std::shared_ptr<SystemAudioService> service = systemAudioService)
        headphones = co_await service->detectOutputDeviceType() != OutputDeviceType::speakers;
    const QList<AudioChunk> buffered = std::exchange(speculativeAudioBuffer, {});
    appLog(QStringLiteral("[Speculative] 📋 PROMOTE: app=") + appName.value_or(QStringLiteral("none"))
            + QStringLiteral(" bundleId=") + bundleId.value_or(QStringLiteral("none")) + QStringLiteral(" headphones=")
            + RecordingLogText::flag(headphones) + QStringLiteral(" buffered=") + QString::number(buffered.size())
            + QLatin1Char(' ') + runTag(),
        Level::info, kDecision);

    if (const std::optional<TaskHandle> loop = std::exchange(systemAudioStreamTask, std::nullopt)) {
        loop->cancel();
        co_await loop->finished();
    }
    const QString app = appName.value_or(QStringLiteral("unknown"));
    std::shared_ptr<WebSocketServiceProtocol> client = webSocketService;
    if (!headphones) {
        // The microphone hears the speakers: the meeting goes on with the
        // microphone alone, and the speculative system audio is thrown away,
        // from memory and from disk.
        setDualChannelActive(false);
        meetingManager.startedCapturing();
        appLog(QStringLiteral("[Speculative] Promoted to meeting mode MIC-ONLY (no headphones, app: ") + app
                + QStringLiteral(") ") + runTag(),
            Level::info, kRecording);
        if (const std::shared_ptr<SystemAudioService> service = std::exchange(systemAudioService, nullptr))
            service->stopCapture();
        if (const std::shared_ptr<AudioFileWriter> writer = std::exchange(systemAudioFileWriter, nullptr)) {
            writer->finalize();
            writer->deleteFiles();
            if (audioFileWriter)
                rewriteSystemAudioLink(std::nullopt, writer->recordingId());
        }
        QStringList sources;
        sources << QStringLiteral("microphone");
        co_await sendSwitchToMeeting(client, sessionStartTime, sources, runTag());
        co_return;
    }

    // The recording stopped while the analysis wound down: no second channel
    // is opened for a recording that has ended.
    if (!runGoesOn()) {
        appLog(QStringLiteral("[Speculative] Promotion abandoned — the recording ended meanwhile ") + runTag(),
            Level::info, kRecording);
        // Its stop found one channel and ends it as the dictation it was:
        // the decision is taken back from its record and its backup. A run
        // that has ended wrote its kind into both itself.
        if (recordingRunId == runId)
            continueAsADictation();
        co_return;
    }
    setDualChannelActive(true);
    meetingManager.startedCapturing();
    appLog(QStringLiteral("[Speculative] Promoted to meeting mode DUAL-CHANNEL (app: ") + app
            + QStringLiteral(", buffered ") + QString::number(buffered.size()) + QStringLiteral(" chunks) ") + runTag(),
        Level::info, kRecording);
    if (systemAudioService)
        systemAudioService->pauseDelivery();
    QStringList sources;
    sources << QStringLiteral("microphone") << QStringLiteral("system");
    co_await sendSwitchToMeeting(client, sessionStartTime, sources, runTag());

    if (!buffered.isEmpty()) {
        appLog(QStringLiteral("[Speculative] Flushing ") + QString::number(buffered.size())
                + QStringLiteral(" buffered system audio chunks to server ") + runTag(),
            Level::info, kRecording);
        for (const AudioChunk& chunk : buffered) {
            try {
                co_await client->sendAudio(sequencedSystemChunk(chunk));
            } catch (const std::exception& error) {
                appLog(QStringLiteral("⚠️ Failed to send buffered speculative chunk: ")
                        + RecordingLogText::error(error),
                    Level::warning, kRecording);
                break;
            }
        }
        appLog(QStringLiteral("[Speculative] Buffered audio flush complete ") + runTag(), Level::info, kRecording);
    }

    const std::shared_ptr<SystemAudioService> service = systemAudioService;
    if (!service || !startRecordingContinuation)
        co_return;
    const ActionStream::Continuation continuation = *startRecordingContinuation;
    // The meeting's channel goes on where the speculation's backup ends:
    // what was not delivered while it paused is silence, not a gap.
    if (const std::optional<std::chrono::steady_clock::time_point> end = systemBackupEnd())
        service->alignNextStartTo(*end);
    try {
        pendingSystemStream = co_await service->resumeDelivery();
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[Speculative] Failed to resume delivery for meeting: ") + RecordingLogText::error(error),
            Level::warning, kRecording);
        co_return;
    }
    if (!runGoesOn()) {
        pendingSystemStream.reset();
        service->pauseDelivery();
        appLog(QStringLiteral("[Speculative] Promotion abandoned — the recording ended meanwhile ") + runTag(),
            Level::info, kRecording);
        co_return;
    }
    Channel<AudioChunk> stream = std::move(*pendingSystemStream);
    pendingSystemStream.reset();
    startSystemAudioStreamIntoSession(std::move(stream), continuation, SystemStreamRoad::promoted);
}

void RecordingSideEffects::startSystemAudioStreamIntoSession(
    Channel<AudioChunk> stream, ActionStream::Continuation continuation, SystemStreamRoad road)
{
    auto system = std::make_shared<Channel<AudioChunk>>(std::move(stream));
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    std::shared_ptr<WebSocketServiceProtocol> client = webSocketService;
    std::shared_ptr<SystemAudioVAD> vad = systemAudioVAD;
    // Every chunk: its level published and heard by the detector, kept on
    // disk while the handler lives, and sent, one after another.
    systemAudioStreamTask = TaskHandle::start(
        [weak, system, continuation, client, vad, road](CancellationToken token) -> QCoro::Task<void> {
            const int hook = token.onCancel([system]() { system->terminate(); });
            qint64 number = 0;
            while (true) {
                std::optional<AudioChunk> chunk = co_await system->next();
                if (!chunk || token.isCancelled())
                    break;
                ++number;
                continuation.yield(RecordingAction::systemAudioLevelUpdated(chunk->level));
                if (vad)
                    vad->feedLevel(chunk->level);
                AudioChunk outgoing = *chunk;
                {
                    auto self = weak.lock();
                    if (self && self->systemAudioFileWriter)
                        self->systemAudioFileWriter->writeChunk(chunk->data);
                    // The channel opened with the run, or promoted into it, is sent
                    // only while a session runs online; the switch's always is.
                    if (road != SystemStreamRoad::midSession
                        && (!self || !self->currentSessionId || self->isOfflineRecording))
                        continue;
                    if (self)
                        outgoing = self->sequencedSystemChunk(std::move(outgoing));
                }
                if (road == SystemStreamRoad::atStart && number == 1)
                    appLog(QStringLiteral("📤 First system audio chunk! size=") + QString::number(chunk->data.size())
                            + QStringLiteral(" rawRMS=") + QString::asprintf("%.6f", double(chunk->level)),
                        Level::info, kRecording);
                else if (road != SystemStreamRoad::midSession && number % 50 == 0)
                    appLog(QStringLiteral("📤 Sent ") + QString::number(number)
                            + QStringLiteral(" system audio chunks, rawRMS=")
                            + QString::asprintf("%.6f", double(chunk->level)),
                        Level::info, kRecording);
                try {
                    if (!client)
                        throw WebSocketError(WebSocketError::notConnected);
                    co_await client->sendAudio(outgoing);
                } catch (const std::exception& error) {
                    appLog(QStringLiteral("⚠️ Failed to send system audio chunk #") + QString::number(number)
                            + QStringLiteral(": ") + RecordingLogText::error(error),
                        Level::warning, kRecording);
                }
            }
            token.removeOnCancel(hook);
            if (road == SystemStreamRoad::promoted)
                co_return;
            qint64 bytes = 0;
            if (auto self = weak.lock(); self && self->systemAudioFileWriter)
                bytes = self->systemAudioFileWriter->totalBytes();
            if (road == SystemStreamRoad::midSession) {
                appLog(QStringLiteral("[V3] System audio stream ended after ") + QString::number(number)
                        + QStringLiteral(" chunks (") + QString::number(bytes)
                        + QStringLiteral(" bytes to disk) (mid-session)"),
                    Level::info, kRecording);
                co_return;
            }
            const bool heard = vad && vad->speechEverDetected();
            const double average = vad ? double(vad->averageSpeechLevel()) : 0.0;
            appLog(QStringLiteral("🎵 System audio streaming ended, sent ") + QString::number(number)
                    + QStringLiteral(" chunks (") + QString::number(bytes)
                    + QStringLiteral(" bytes to disk), VAD: speechDetected=") + RecordingLogText::flag(heard)
                    + QStringLiteral(" avgSpeechLevel=") + QString::asprintf("%.4f", average),
                Level::info, kRecording);
            // The end of the channel while the run goes on is announced.
            auto self = weak.lock();
            const bool unexpected = self && self->currentSessionId && !self->isStoppingRecording;
            self.reset();
            if (unexpected && !token.isCancelled()) {
                appLog(QStringLiteral("[V3] System audio ended unexpectedly during recording — sending status"),
                    Level::warning, kRecording);
                try {
                    if (client)
                        co_await client->sendSystemAudioStatus(QStringLiteral("ended"));
                } catch (const std::exception&) {
                }
            }
        });
}

bool RecordingSideEffects::rewriteSystemAudioLink(
    const std::optional<QString>& systemAudioId, const QString& expectedId, const QString& writtenLog)
{
    if (!audioFileWriter)
        return false;
    std::optional<PendingAudioMetadata> metadata = AudioFileWriter::readMetadata(audioFileWriter->recordingId());
    if (!metadata)
        return false;
    if (systemAudioId) {
        metadata->systemAudioId = systemAudioId;
        metadata->systemAudioChunkCount = 0;
    } else {
        if (metadata->systemAudioId != expectedId)
            return true; // it names other audio, which stays linked
        metadata->systemAudioId.reset();
        metadata->systemAudioChunkCount.reset();
        metadata->systemAudioTotalBytes.reset();
    }
    // Queued on the recording's writer, behind its earlier metadata, so it
    // lands after them; written to a side file and renamed over the old one,
    // so a failure leaves the earlier metadata whole.
    audioFileWriter->queueMetadata(*metadata, [systemAudioId, expectedId, writtenLog](bool saved) {
        if (saved) {
            if (!writtenLog.isEmpty())
                appLog(writtenLog, Level::info, kRecording);
        } else if (systemAudioId) {
            appLog(QStringLiteral("⚠️ Failed to update early metadata with systemAudioId: ") + *systemAudioId,
                Level::warning, kRecording);
        } else {
            appLog(QStringLiteral("⚠️ Failed to remove systemAudioId from early metadata: ") + expectedId,
                Level::warning, kRecording);
        }
    });
    return true;
}

void RecordingSideEffects::keepSpeculativeChunk(const AudioChunk& chunk)
{
    // Bounded: without a promotion the capture may run for the whole
    // dictation; the backup on disk keeps everything, memory the latest part.
    speculativeAudioBuffer.append(chunk);
    qint64 bytes = 0;
    for (const AudioChunk& kept : speculativeAudioBuffer)
        bytes += kept.data.size();
    while (bytes > maxSpeculativeAudioBytes && speculativeAudioBuffer.size() > 1) {
        bytes -= speculativeAudioBuffer.front().data.size();
        speculativeAudioBuffer.removeFirst();
    }
}
