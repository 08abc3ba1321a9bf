#pragma once

#include "Async/Channel.h"
#include "Async/TaskHandle.h"
#include "Core/NotificationCenter.h"
#include "Features/Recording/MeetingSessionManager.h"
#include "Features/Recording/RecordingAction.h"
#include "Features/Recording/RecordingState.h"
#include "Services/Transcription/WebSocketServiceProtocol.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QUuid>

#include <memory>
#include <optional>

class AudioServiceProtocol;
class WebSocketServiceProtocol;
class TextInjectionServiceProtocol;
class TokenStorageProtocol;
class PermissionServiceProtocol;
class MetricsServiceProtocol;
class MeetingDetectorServiceProtocol;
class ModelContext;
class AudioFileWriter;
class SystemAudioService;
class SystemAudioVAD;
struct MeetingSegment;

// The side-effect handler of the recording store: it sees every action after
// the reducer, together with the state the reducer produced, and answers with
// a stream of further actions where an action needs follow-up work (start,
// stop, cancel, a lost connection, the end of a session). It runs on the main
// thread; its long work runs in tasks of its own that feed those streams.
//
// The services are shared with the service container; the handler starts
// nothing when it is built.
class RecordingSideEffects {
public:
    using ActionStream = Channel<RecordingAction>;

    // A diarization result that arrived before its record could take it.
    struct BufferedDiarizationResult {
        QString taskId;
        QString sessionId;
        QList<std::shared_ptr<const MeetingSegment>> segments;
        qint64 speakerCount = 0;
        QString plainText;
        QString summary;
        QString actionItems;
    };

    RecordingSideEffects(std::shared_ptr<AudioServiceProtocol> audioService,
                         std::shared_ptr<WebSocketServiceProtocol> webSocketService,
                         std::shared_ptr<TextInjectionServiceProtocol> textInjectionService,
                         std::shared_ptr<TokenStorageProtocol> tokenStorage,
                         std::shared_ptr<PermissionServiceProtocol> permissionService,
                         std::shared_ptr<MetricsServiceProtocol> metricsService, ModelContext* modelContext,
                         std::shared_ptr<MeetingDetectorServiceProtocol> meetingDetector);
    ~RecordingSideEffects();

    RecordingSideEffects(const RecordingSideEffects&) = delete;
    RecordingSideEffects& operator=(const RecordingSideEffects&) = delete;

    // The store's side-effect function. Never fails; none when the action needs
    // no follow-up.
    QCoro::Task<std::optional<ActionStream>> handle(RecordingAction action, RecordingState state);

    // The voice commands announced with a new session: the active presets of
    // the commands client's cache whose trigger phrase is not blank, in cache
    // order. Never waits and never fails.
    static QList<VoiceCommandEntry> loadVoiceCommandEntries();

    // Services (shared with the service container).
    std::shared_ptr<AudioServiceProtocol> audioService;
    std::shared_ptr<WebSocketServiceProtocol> webSocketService;
    std::shared_ptr<TextInjectionServiceProtocol> textInjectionService;
    std::shared_ptr<TokenStorageProtocol> tokenStorage;
    std::shared_ptr<PermissionServiceProtocol> permissionService;
    std::shared_ptr<MetricsServiceProtocol> metricsService;
    std::shared_ptr<MeetingDetectorServiceProtocol> meetingDetector;
    MeetingSessionManager meetingManager;
    ModelContext* modelContext = nullptr;

    std::optional<TaskHandle> audioStreamTask;
    std::optional<TaskHandle> messageStreamTask;
    std::optional<TaskHandle> meetingMonitorTask;
    std::optional<TaskHandle> sessionLimitTask;
    std::optional<double> serverSessionLimitSeconds;
    std::optional<NotificationCenter::Token> meetingSwitchAcceptedObserver;
    bool didSwitchToDualChannelMidSession = false;
    std::optional<TaskHandle> startRecordingTask;
    std::optional<ActionStream::Continuation> startRecordingContinuation;
    std::optional<QDateTime> audioFirstChunkReceivedAt;
    std::optional<QDateTime> audioLastChunkReceivedAt;
    QList<AudioChunk> bufferedAudioChunks;
    qint64 bufferedAudioBytes = 0;
    qint64 maxBufferedAudioBytes = 2'000'000;
    bool shouldStopAfterSessionStarted = false;
    std::optional<TaskHandle> firstAudioChunkWatchdogTask;
    quint64 firstAudioChunkTimeoutNs = 600'000'000;
    qint64 firstAudioChunkRestartAttempts = 0;
    qint64 maxFirstAudioChunkRestartAttempts = 1;
    std::optional<QDateTime> sessionEndedReceivedAt;
    std::optional<QString> lastSessionEndedMetricsId;
    bool serverErrorDuringFinalization = false;
    bool isCommandProcessingInProgress = false;
    std::optional<QDateTime> recordingRequestedAt;
    std::optional<QDateTime> webSocketConnectStartedAt;
    std::optional<QDateTime> webSocketConnectedAt;
    std::optional<QDateTime> startSessionSentAt;
    std::optional<QDateTime> sessionStartedAt;
    std::optional<QDateTime> audioCaptureStartedAt;
    std::optional<QDateTime> firstPartialTranscriptAt;
    std::optional<QDateTime> firstFinalTranscriptAt;
    std::optional<QString> currentSessionId;
    std::optional<QDateTime> sessionStartTime;
    std::optional<QUuid> activeRecordId;
    std::optional<QString> clientRecordingId;
    bool isStartingRecording = false;
    bool isFirstRecordingRun = false;
    bool isStoppingRecording = false;
    bool textAlreadyInjectedInSession = false;
    bool meetingDeferredFinalization = false;
    std::optional<QUuid> meetingDeferredRecordId;
    std::optional<QString> meetingDeferredSessionId;
    std::optional<QDateTime> meetingDeferredSessionStartTime;
    std::optional<QString> meetingDeferredAudioRetainedId;
    std::optional<TaskHandle> meetingDeferredTimeoutTask;
    std::optional<QString> meetingDeferredSystemAudioId;
    qint64 meetingDeferredSystemChunkCount = 0;
    qint64 meetingDeferredSystemTotalBytes = 0;
    bool meetingDeferredWasConfirmed = false;
    std::optional<QString> meetingDeferredAppName;
    bool meetingDeferredSpeechDetected = false;
    std::optional<BufferedDiarizationResult> bufferedDiarizationResult;
    std::optional<qint32> targetAppPID;
    std::optional<QString> targetAppName;
    std::optional<QString> recordingRunId;
    std::optional<QDateTime> runStartedAt;
    bool didLogRunEndMarker = false;
    qint64 observedAudioChunks = 0;
    qint64 observedAudioBytes = 0;
    float lastObservedAudioLevel = 0;
    std::shared_ptr<AudioFileWriter> audioFileWriter;
    std::shared_ptr<AudioFileWriter> systemAudioFileWriter;
    bool isOfflineRecording = false;
    quint64 webSocketConnectTimeoutSeconds = 10;
    std::shared_ptr<SystemAudioService> systemAudioService;
    std::optional<TaskHandle> systemAudioStreamTask;
    bool isDualChannelActive = false; // set directly here: the initial value announces nothing
    std::shared_ptr<SystemAudioVAD> systemAudioVAD;
    bool isSpeculativeCapture = false;
    QList<AudioChunk> speculativeAudioBuffer;
    std::optional<TaskHandle> speculativeTimeoutTask;
    bool userDeclinedMeetingThisSession = false;
    bool autoFallbackPromptShown = false;
    std::optional<QDateTime> lastRecordingFinishedAt;
    double tier1PostRecordingCooldown = 10.0; // seconds
    bool meetingPreConfirmedForThisSession = false;
    std::optional<NotificationCenter::Token> meetingSwitchDeclinedObserver;
    bool didSwitchMicForDualChannel = false;
    std::optional<Channel<AudioChunk>> pendingSystemStream;

private:
    // The roads of the recording; each answers with its stream of actions.
    QCoro::Task<std::optional<ActionStream>> handleStartRecording(const RecordingState& state);
    QCoro::Task<std::optional<ActionStream>> handleStopRecording(const RecordingState& state);
    QCoro::Task<std::optional<ActionStream>> handleCancelRecording(const RecordingState& state);
    QCoro::Task<std::optional<ActionStream>> handleConnectionLost(const RecordingAction::ConnectionLost& action,
                                                                  const RecordingState& state);
    QCoro::Task<std::optional<ActionStream>> handleSessionEnded(const RecordingAction::SessionEnded& action,
                                                                const RecordingState& state);
    void handleSessionStarted(const RecordingAction::SessionStarted& action);
    void finishRecordingRun(const RecordingAction& action);
    void cancelSessionLimitTask();
};
