#pragma once

#include "Async/AsyncEvent.h"
#include "Async/Channel.h"
#include "Async/TaskHandle.h"
#include "Core/NotificationCenter.h"
#include "Features/Recording/MeetingSessionManager.h"
#include "Features/Recording/RecordingAction.h"
#include "Features/Recording/RecordingState.h"
#include "Services/Auth/AuthService.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Transcription/WebSocketServiceProtocol.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QUuid>
#include <QVariantMap>

#include <chrono>
#include <exception>
#include <functional>

#include <deque>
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
class TranscriptionFileClient;
class TranscriptionRecord;
class TextDeliveryWorkspace;
struct MeetingSegment;
struct PendingAudioMetadata;

// The side-effect handler of the recording store: it sees every action after
// the reducer, together with the state the reducer produced, and answers with
// a stream of further actions where an action needs follow-up work (start,
// stop, cancel, a lost connection, the end of a session). It runs on the main
// thread; its long work runs in tasks of its own that feed those streams.
//
// The services are shared with the service container; the handler starts
// nothing when it is built.
class RecordingSideEffects : public std::enable_shared_from_this<RecordingSideEffects> {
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

    // Ends the run of an account that is going away (sign-out, another
    // account), before the next account's store exists; never waits. A start
    // still in its checks is cancelled before it captures or connects; a live
    // run is cancelled (capture stopped, socket closed, tasks ended); a run
    // already ending inserts nothing more and stops waiting for the service;
    // a stopped meeting still waiting for its result is kept for its account
    // (its record with what was received, its audio pending).
    void endRunForAccountChange();
    // The program quits: a stopped meeting that still waits for its result
    // is kept for its account at once (its record with what was received, its
    // audio pending), as at an account's end, since its time-out will never
    // come; so is a meeting that a stop still under way defers later. A press
    // that waits for its run keeps what it recorded as a pending recording.
    // A run still starting or recording has its captures closed. Never waits.
    void keepStoppedMeetingBeforeQuit();
    // Completes once what keepStoppedMeetingBeforeQuit() keeps is kept: a
    // two-channel meeting's stop still under way has reached its keeping
    // (its waits for the service cut short) or, held up closing its capture,
    // has had its meeting kept by the quit, the captures of a run still
    // recording are closed, and the files and metadata of the audio kept are
    // written. The quit awaits it within its own bound.
    QCoro::Task<void> keptBeforeQuit();
    // How long the quit lets a two-channel stop reach its keeping before it
    // keeps the meeting itself, within the quit's own bound of 3 s.
    static constexpr std::chrono::milliseconds kQuitKeepsAStoppingMeetingAfter {1500};
    // A run ends once. While its stop road runs, and until the store has seen
    // the recordingCompleted that road yields, the run is ending: a second stop
    // is refused, a cancel turns the road's insertion off and cuts its waits
    // short, and a start begins no run (it waits as a press of its own), so
    // that no second road and no newer run ever meets the ending road's tail.
    bool isRunEnding() const;
    // A press made while the previous run still ended waits for its run: the
    // hotkey's release and Escape are for it, whatever the store shows.
    bool pressWaits() const { return !m_waitingPresses.empty(); }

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
    // The session-length guard asked for this run's stop: the run ends at the
    // limit, not as the user's stop. Cleared by the next run's start marker.
    bool stopRequestedAtSessionLimit = false;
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
    // Counts deferrals; a deferral's timeout acts only on its own.
    quint64 meetingDeferralSerial = 0;
    std::optional<qint32> targetAppPID;
    std::optional<QString> targetAppName;
    // The window that was active at the start: what is brought back to the
    // front when its application names no process.
    std::optional<quintptr> targetAppWindow;
    std::optional<QString> recordingRunId;
    std::optional<QDateTime> runStartedAt;
    // The same moment on the steady clock: a meeting's channels begin there.
    std::chrono::steady_clock::time_point runStartedMoment;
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
    // Change it through setDualChannelActive(), which announces every change.
    bool isDualChannelActive = false;
    std::shared_ptr<SystemAudioVAD> systemAudioVAD;
    bool isSpeculativeCapture = false;
    QList<AudioChunk> speculativeAudioBuffer;
    // The most system audio speculativeAudioBuffer keeps (about a minute); the oldest goes first.
    qint64 maxSpeculativeAudioBytes = 2'000'000;
    void keepSpeculativeChunk(const AudioChunk& chunk);
    std::optional<TaskHandle> speculativeTimeoutTask;
    bool userDeclinedMeetingThisSession = false;
    bool autoFallbackPromptShown = false;
    std::optional<QDateTime> lastRecordingFinishedAt;
    double tier1PostRecordingCooldown = 10.0; // seconds
    bool meetingPreConfirmedForThisSession = false;
    std::optional<NotificationCenter::Token> meetingSwitchDeclinedObserver;
    bool didSwitchMicForDualChannel = false;
    std::optional<Channel<AudioChunk>> pendingSystemStream;

    // Sets isDualChannelActive; a change posts the dual-channel indicator.
    void setDualChannelActive(bool active);

    // "[run=<id>]", or "[run=?]" outside a run.
    QString runTag() const;

    // What the meeting detector tells at the start of a run (all empty without a detector).
    struct MeetingSignals {
        struct Detected {
            std::optional<QString> appName;
            QString displayText;
        };
        std::optional<Detected> detected;
        bool outputRunning = false;
        std::optional<QString> runningApp;
        std::optional<QString> runningAppBundleId;
        bool camera = false;
        bool meetingLikely = false;
    };
    // Builds the capture of the computer's audio output for a meeting's second
    // channel; none = the sound server's own.
    std::function<std::shared_ptr<SystemAudioService>()> systemAudioServiceFactory;
    // A new system-audio service: the factory's when one is set.
    std::shared_ptr<SystemAudioService> makeSystemAudioService() const;

    // Installed by whoever owns the meeting detector; none = no detector.
    std::function<MeetingSignals()> meetingSignalsProvider;

    // The token refresh of the start and of the retry after a refused
    // upgrade; none = a fresh account service over tokenStorage.
    std::function<QCoro::Task<void>(std::shared_ptr<TokenStorageProtocol>)> tokenRefresher;
    // The configuration of that fresh account service; none = production.
    std::optional<AuthService::Config> authConfig;

    // The live session's helpers, public so that the session's own tests can
    // drive them directly. All run on the main thread.
    QCoro::Task<bool> audioStreamChunkBookkeeping(
        const AudioChunk& chunk, qint64 chunkCount, ActionStream::Continuation continuation);
    void bufferAudioChunk(const AudioChunk& chunk);
    QCoro::Task<void> flushBufferedAudioIfPossible(ActionStream::Continuation continuation);
    void cleanupAudioFileWriter();
    QCoro::Task<bool> isBluetoothDevice(const QString& deviceID);
    QCoro::Task<void> restoreMicIfSwitched();
    static bool shouldForceReauth(std::exception_ptr refreshError);
    // The service could not be reached or failed on its side (no route, a
    // refused or dropped connection, a failed name lookup, the connect limit,
    // a 5xx answer), as opposed to a refusal of the request itself: a start
    // that meets it records offline.
    static bool isServiceOutOfReach(std::exception_ptr error);
    // The speech flag of a microphone chunk in two-channel streaming: loud
    // enough (root mean square of the samples at or above threshold, as a
    // fraction of full scale), or within `hold` quieter chunks after one that
    // was. `holdLeft` carries the count from chunk to chunk.
    static bool noiseGateHasSpeech(const QByteArray& pcm, double threshold, int hold, int& holdLeft);
    // Root mean square of 16-bit little-endian samples as a fraction of full
    // scale; 0 without a whole sample.
    static double chunkLoudness(const QByteArray& pcm);
    void subscribeMeetingSwitchNotifications();
    // Opens the computer's audio output as a meeting's second channel (never
    // on speakers); the stream waits in pendingSystemStream, the backup in
    // systemAudioFileWriter. Never fails: a refusal leaves the microphone alone.
    // With channelStart the channel begins at that moment (the press, or the
    // moment a running dictation was switched), else when it is asked for.
    QCoro::Task<void> startSystemAudioIfPossible(ActionStream::Continuation continuation,
        std::optional<std::chrono::steady_clock::time_point> channelStart = std::nullopt);
    // Opens the backup of a computer-audio channel that begins at `start`:
    // silence stands for the time from the press to it, so that both files
    // of a meeting begin at the press, as the mix and the playback read them.
    // Throws as AudioFileWriter::startWriting().
    void startSystemBackupAt(AudioFileWriter& writer, std::chrono::steady_clock::time_point start);
    // The moment just after the last byte of the computer-audio backup on
    // the press's clock: where a channel that goes on into it begins. None
    // without a backup being written.
    std::optional<std::chrono::steady_clock::time_point> systemBackupEnd() const;
    void startMeetingMonitorIfNeeded();
    void startMergedAudioStreaming(Channel<AudioChunk> micStream, ActionStream::Continuation continuation);
    static void incrementMismatchPeriodCounter();
    // Text bound for telemetry: "token=" values and JSON Web Tokens redacted,
    // cut to 300 characters and an ellipsis.
    static QString sanitizeTelemetryText(const QString& text);

    // A diarization result: written into the record that waits for its task,
    // kept while a stopped meeting's record is not yet finalized, else dropped.
    QCoro::Task<void> applyDiarizationResult(QString taskId, QString sessionId, std::vector<MeetingSegment> segments,
        qint64 speakerCount, QString plainText, QString summary, QString actionItems);

    // Ends the stop road's current 0.1 s wait early; cancelled when the
    // session starts or ends, so the road goes on without waiting out its poll.
    std::optional<CancellationToken> stopRoadWake;
    // A user's cancel is under way: a start road ended by it throws its audio
    // away instead of keeping it as a pending recording.
    bool isUserCancelInProgress = false;
    // Where the stop road finds, activates and re-activates applications; none =
    // the desktop's own (made when first needed).
    std::shared_ptr<TextDeliveryWorkspace> deliveryWorkspace;
    // The service's file and diarization endpoints; none = the process-wide client.
    TranscriptionFileClient* fileClient = nullptr;

    // ---- the stop, save and cancel roads' operations ----

    // What a finished recording writes into its history record.
    struct RecordValues {
        QString text;
        QString sessionId;
        qint64 durationMs = 0;
        qint64 wordCount = 0;
        QString language;
        std::optional<QString> audioRetainedId;
        bool isMeetingMode = false;
        qint64 speakerCount = 0;
        std::optional<QString> rawText;
        std::optional<std::vector<MeetingSegment>> meetingSegments;
        std::optional<std::vector<ChannelSegment>> channelSegments;
        std::optional<QString> pendingDiarizationTaskId;
        std::optional<QString> summary;
        std::optional<QString> actionItems;
        bool updateCreatedAt = false;
        // A new record's date; none = now.
        std::optional<QDateTime> recordedAt;
        // A new record's account; none = the account signed in.
        std::optional<QString> ownerId;
        // A new record waits for this audio's transcription ("pending") instead
        // of being complete.
        std::optional<QString> pendingAudioId;
    };

    // Closes the meeting-session state for the stopping recording and tells
    // whether it counts as a meeting (confirmed or finalized); logs the block.
    bool shouldClassifyAsMeeting();
    // Completes the record made at session start (activeRecordId); false when
    // there was none to complete or its save failed (the changes are undone).
    QCoro::Task<bool> finalizeActiveRecord(RecordValues values);
    // A new completed record; skipped without a context, a text or a user.
    // False when the record should have been saved but was not (no user
    // signed in, or the store refused it); true when saved or there was
    // nothing to save to.
    QCoro::Task<bool> saveTranscriptionLocally(RecordValues values);
    // The same, done at once.
    bool saveNewRecord(const RecordValues& values);
    // The run's audio once its record's save is known: retained as completed
    // when saved, else kept for a later transcription.
    void keepAudioAfterSave(bool saved);
    // Writes the text the service sent into the run's record (a new one when
    // it is gone) and logs savedLine with its words, duration and chunkCount;
    // whether it was saved. The audio is the caller's.
    QCoro::Task<bool> saveReceivedText(QString text, qint64 chunkCount, QString savedLine);
    // A run's audio backups: the microphone's, the system channel's and the
    // system channel a deferred meeting has closed already (by identifier),
    // with the run's client recording identifier and the moment its duration
    // counts from (its session's start, else its request).
    struct RunAudio {
        std::shared_ptr<AudioFileWriter> mic;
        std::shared_ptr<AudioFileWriter> system;
        std::optional<QString> closedSystemId;
        qint64 closedSystemChunks = 0;
        qint64 closedSystemBytes = 0;
        std::optional<QString> clientRecordingId;
        std::optional<QDateTime> startedAt;
        // Begun for a press that waited: its length is that of its audio.
        bool fromAWaitingPress = false;
        // The kind its record was given, when the keeping decides it: its
        // metadata then says the same.
        std::optional<bool> isMeeting;
    };
    // The length of what was recorded; with both channels, the longer one.
    // Zero without audio.
    static qint64 recordedAudioMs(const AudioFileWriter* mic, const AudioFileWriter* system);
    // The same for a run's taken audio: a meeting's length is that of its
    // longer channel (live or already closed), a dictation's that of its
    // microphone. Nullopt without a microphone backup, which alone tells.
    static std::optional<qint64> recordedAudioMs(const RunAudio& audio, bool meeting);
    // Takes the current run's audio out of the handler's fields: whoever holds
    // it keeps it, whatever run the fields belong to later.
    RunAudio takeRunAudio();
    // Keeps the run's audio as a completed recording within the storage limit.
    void retainAudioFile();
    void retainAudio(RunAudio audio);
    // A kept recording's metadata brought up to date: counts, reason, a duration
    // when none was written, and the system audio it goes with (live or closed,
    // logged when logSystemAudio). Nullopt when the recording has no metadata.
    // audio.mic must be set.
    std::optional<PendingAudioMetadata> keptAudioMetadata(
        const RunAudio& audio, const QString& reason, bool logSystemAudio);
    // Closes the writers and brings the metadata up to date for a later transcription.
    void retainAudioFileForPendingRecovery(const QString& reason);
    void retainAudioForPendingRecovery(RunAudio audio, const QString& reason);
    // Turns the run's backup into a pending (or unrecognized) recording.
    QCoro::Task<void> savePendingRecordingIfNeeded(
        QString reason, std::optional<QString> recoveredText, bool markUnrecognized);
    QCoro::Task<void> savePendingRecordingIfNeeded(QString reason)
    {
        return savePendingRecordingIfNeeded(std::move(reason), std::nullopt, false);
    }
    void persistMeetingClassification(
        TranscriptionRecord& record, bool isMeetingMode, const std::optional<QString>& appNameOverride);
    // Pauses system-audio delivery and ends the second channel of a meeting.
    QCoro::Task<void> stopSystemAudioIfActive();
    // The one way a run's end lets go of its captures: the microphone when it
    // is the run's (stopRunMicrophone()), then the computer-audio channel
    // (stopSystemAudioIfActive(), its streaming task cancelled first when
    // cancelSystemStream), then the computer-audio capture itself, closed on
    // the sound server. Every road that ends a run calls it, once.
    QCoro::Task<void> releaseRunCaptures(bool cancelSystemStream);
    // Closes the computer-audio capture and forgets its service; the next
    // channel opens a new one. Nothing happens without a service.
    void closeSystemAudioCapture();
    // The service a new computer-audio channel starts from: a kept, paused
    // capture is resumed by the caller; one that still delivers while no
    // channel of this run reads it was left open by an ended run, and is
    // closed here so that the channel starts afresh.
    std::shared_ptr<SystemAudioService> systemAudioServiceForNewChannel();
    // Whether the run named runId has ended (or another run began) since.
    bool runHasEnded(const std::optional<QString>& runId) const
    {
        return recordingRunId != runId || didLogRunEndMarker;
    }
    // Tears the run down after a speech-service error it cannot recover from.
    QCoro::Task<void> stopAllServicesAfterFatalSttError(QString reason);
    QCoro::Task<void> markDiarizationFailed(QString taskId);

    // The feedback cues; each reads the "playSound" setting afresh.
    void playStartSound();
    void playStopSound();
    void playCancelSound();
    QCoro::Task<void> updateLocalRecordWithMetricsId(QString sessionId, QString metricsId);
    // Starts the background poll of a diarization task and returns at once.
    void schedulePendingDiarizationPoll(const QString& taskId);
    QCoro::Task<void> pollPendingDiarization(QString taskId);
    // Starts the recovery by client recording identifier without waiting for it.
    void scheduleDiarizationRecovery(const QString& clientRecordingId);
    QCoro::Task<void> recoverDiarizationViaClientRecordingId(QString clientRecordingId);
    // Deletes an empty run record, completes one with text; clears activeRecordId.
    QCoro::Task<void> cancelActiveRecord();
    // "⏱️ <label>=<ms>ms [run=…] sessionId=…" when both moments are known.
    void logMs(const QString& label, const std::optional<QDateTime>& from, const std::optional<QDateTime>& to);

    // The error a cancelled start task meets at its checks and waits.
    struct TaskCancelled : std::exception {
        const char* what() const noexcept override { return "CancellationError"; }
    };

private:
    // A stop or cancel that arrived while the start's pre-checks were waiting.
    enum class HeldRequest { none, stop, cancel };

    // Dispatcher entries of the roads; each answers with its stream of actions.
    std::optional<ActionStream> handleStartRecording(const RecordingState& state);
    std::optional<ActionStream> handleStopRecording(const RecordingState& state);
    std::optional<ActionStream> handleCancelRecording(const RecordingState& state);
    // The cancel road of a live run: everything stops, the audio is thrown away.
    ActionStream startCancelRoad();
    std::optional<ActionStream> handleConnectionLost(const QString& recoveredText);
    std::optional<ActionStream> handleSessionEnded(const std::optional<QString>& metricsId);
    std::optional<ActionStream> handleRecordingFinished();

    // Start gate, pre-checks and the two start roads.
    static QCoro::Task<void> runPreChecks(
        std::shared_ptr<RecordingSideEffects> self, ActionStream::Continuation continuation);
    QCoro::Task<std::optional<RecordingError>> ensureRequiredPermissions();
    // The reset that follows a refused start's error after 3 s, unless a newer run began meanwhile.
    QCoro::Task<void> resetAfterRefusal(ActionStream::Continuation continuation, quint64 serial);
    ActionStream handleStartRecordingDemo();
    ActionStream handleStartRecordingReal();
    static QCoro::Task<void> runStartTask(std::weak_ptr<RecordingSideEffects> weak,
        ActionStream::Continuation continuation, quint64 serial, CancellationToken token);
    QCoro::Task<void> runStartRoad(const ActionStream::Continuation& continuation, const CancellationToken& token);
    struct MeetingDecision {
        bool meeting = false;
        MeetingModePreference mode = MeetingModePreference::off;
        std::optional<QString> runningApp;
    };
    MeetingSignals meetingSignals() const;
    MeetingDecision takeMeetingDecision();
    QCoro::Task<void> connectAndRequestSession(
        const ActionStream::Continuation& continuation, const CancellationToken& token);
    QCoro::Task<void> sendStartSession();
    static QCoro::Task<void> refreshAccessToken(std::shared_ptr<TokenStorageProtocol> storage,
        std::function<QCoro::Task<void>(std::shared_ptr<TokenStorageProtocol>)> refresher,
        std::optional<AuthService::Config> config, CancellationToken giveUp);
    static QCoro::Task<void> runAccessTokenRenewal(std::shared_ptr<TokenStorageProtocol> storage,
        std::function<QCoro::Task<void>(std::shared_ptr<TokenStorageProtocol>)> refresher,
        std::optional<AuthService::Config> config, std::shared_ptr<std::exception_ptr> failure, bool report,
        CancellationToken giveUp);
    static void reportAccessTokenRenewalFailure(std::exception_ptr failure);
    QCoro::Task<void> handleStartFailure(std::exception_ptr error, ActionStream::Continuation continuation,
        CancellationToken token, QString runId, quint64 serial);
    QCoro::Task<QString> micTag();
    QString audioBackendName() const;
    QStringList getConfiguredLanguages();
    void postDualChannelIndicator(bool isActive, const QString& reason);

    // Session-length guard.
    void startSessionLimitTimer();
    void cancelSessionLimitTask();
    double resolveSessionLimit() const;
    bool sessionCountsAsMeeting() const;

    // Run markers.
    void logRunStartMarker();
    void logRunEndMarker(const QString& reason, LoggingService::Level level);
    QVariantMap buildTelemetryTimings() const;

    // Session helpers used by the start road (the running session's share).
    QCoro::Task<void> connectWithTimeout(const CancellationToken& token);
    // The token check before the connection. Throws notAuthenticated (and
    // asks to sign in) when there is no access token; true when the token
    // expires within 5 s and must be renewed first.
    bool accessTokenNeedsRenewal();
    // Renews the token beside the capture. The handle ends with the refresh;
    // cancelling it gives the refresh up: the wait ends and nothing is said,
    // while the token request goes on and its answer is stored (a later
    // renewal joins it rather than sending the same refresh token again).
    // failure holds what a refresh that was not given up threw, once reported.
    // With report false (the retry after a refused upgrade, which says
    // itself what came of it) nothing is logged.
    TaskHandle startAccessTokenRenewal(std::shared_ptr<std::exception_ptr> failure, bool report = true);
    // Waits for a task at most as long as a connection may take: true when it
    // ended; false when a stop or the limit came first, and the task is given up.
    QCoro::Task<bool> awaitWithinConnectLimit(TaskHandle task, const CancellationToken& token);
    // Waits for the renewal at most as long as a connection may take. A stop
    // ends the wait; a renewal that does not answer in time is given up and
    // counts as the service out of reach.
    QCoro::Task<void> awaitAccessTokenRenewal(
        TaskHandle renewal, std::shared_ptr<std::exception_ptr> failure, const CancellationToken& token);
    struct AudioSetupResult {
        Channel<AudioChunk> audioStream;
        bool didSwitchMic = false;
    };
    // Applies the microphone choice and starts capture; throws TaskCancelled
    // when the start is cancelled before capture would begin.
    // startAt: the moment the capture's first chunk stands for (the press).
    QCoro::Task<AudioSetupResult> performAudioSetup(
        bool meetingModeEnabled, CancellationToken token, std::chrono::steady_clock::time_point startAt);
    // Who made a recording, when and where: what its early metadata names
    // beside its run's meeting decision.
    struct RecordingOrigin {
        QDateTime pressedAt;
        std::optional<QString> ownerId; // none: "unknown"
        std::optional<QString> targetApp;
        std::optional<qint64> targetAppPid;
    };
    // The early metadata of recording `id`: in progress, nothing counted yet,
    // dated at its press, with `meeting`, its run's meeting decision. Every
    // road that backs a recording up writes its first metadata from here (a
    // run's own backup at its start, a waiting press's backup at the press,
    // the run that takes that backup over); the later writes read it back
    // and keep the decision, or change it as the run decides anew.
    static PendingAudioMetadata earlyMetadata(const QString& id, const RecordingOrigin& origin, bool meeting);
    // Queues that metadata on the writer's worker, behind what is queued
    // there already: the start never waits for the disk.
    void saveEarlyMetadata(const std::shared_ptr<AudioFileWriter>& writer, const RecordingOrigin& origin, bool meeting);
    void logTimingSnapshot(const QString& phase);
    void startAudioStreaming(Channel<AudioChunk> stream, ActionStream::Continuation continuation);
    // The microphone's streaming task (levels, bookkeeping, sending) held in
    // audioStreamTask; gated: each chunk is sent with the noise gate's speech flag.
    void startMicrophoneStreamTask(Channel<AudioChunk> stream, ActionStream::Continuation continuation, bool gated);
    void startFirstAudioChunkWatchdog(ActionStream::Continuation continuation);
    void stopFirstAudioChunkWatchdog();
    void resetBufferedAudio();
    void startMessageLoop(ActionStream::Continuation continuation);
    void finishStartRecordingStreamIfActive(const QString& reason);
    QCoro::Task<void> createActiveRecord(bool isMeetingMode);
    QCoro::Task<bool> restartAudioCaptureAfterNoFirstChunk(ActionStream::Continuation continuation);
    QCoro::Task<void> abortRecordingDueToNoAudio(ActionStream::Continuation continuation);
    // The microphone's stream ended by itself mid-run: the run ends as a
    // capture failure, what was captured and received is kept pending.
    QCoro::Task<void> abortRecordingAfterCaptureLoss(ActionStream::Continuation continuation);
    // Counts a chunk the microphone delivered and appends it to the backup.
    void noteCapturedChunk(const AudioChunk& chunk);
    static QCoro::Task<void> runFirstAudioChunkWatchdog(
        std::weak_ptr<RecordingSideEffects> weak, ActionStream::Continuation continuation, CancellationToken token);
    static QCoro::Task<void> runMessageLoop(std::weak_ptr<RecordingSideEffects> weak,
        ActionStream::Continuation continuation, CancellationToken token, quint64 loop);
    // Counts the message loops started: a loop whose number is no longer the
    // latest reads no connection of the handler's any more.
    quint64 m_messageLoopSerial = 0;
    // The latest message loop's connection has ended (the service closed it
    // or it broke), not by a cancel of ours.
    bool m_liveConnectionEnded = false;
    // The latest loop's connection has ended: a stopped meeting waiting for
    // its session's end will not get it, and is kept for later at once.
    void liveConnectionEnded();
    // False when the loop is to end after this message.
    QCoro::Task<bool> handleServerMessageInLoop(ServerMessage message, ActionStream::Continuation continuation);
    QCoro::Task<void> handleSessionStartedMessage(
        ServerMessages::SessionStarted message, ActionStream::Continuation continuation);
    QCoro::Task<bool> handleServerError(WebSocketError error, ActionStream::Continuation continuation);
    QCoro::Task<void> endRunAfterFatalServerError(
        QString userText, QString reason, ActionStream::Continuation continuation);
    std::optional<QStringList> dualChannelAudioSources() const;
    void playFeedbackSound(const QString& which, const QString& sound, float volume);
    // The meeting-switch answers the pill posts (the promotion itself is meeting mode's).
    void onMeetingSwitchAccepted();
    void onMeetingSwitchDeclined();
    static QCoro::Task<void> runMeetingMonitor(std::weak_ptr<RecordingSideEffects> weak, bool initialOutputRunning,
        std::shared_ptr<MeetingDetectorServiceProtocol> detector, CancellationToken token);

    // The end of a session at the service's limit: everything stops, what was
    // captured is kept, the start stream is finished.
    QCoro::Task<void> stopAllServicesAfterSessionLimit(QString code);
    // Stops capture, both audio streams and the message loop of a run the
    // service ended; the socket and the captured audio are the caller's.
    QCoro::Task<void> haltRunServices();
    // Ends the microphone's streaming task once it has put what capture
    // delivered up to its stop into the backup; capture is stopped first.
    QCoro::Task<void> drainMicrophoneStream();
    // haltRunServices, then the socket closed and the captured audio kept as
    // pending (with the text received so far when keepReceivedText), or the
    // backup removed when nothing was captured; the number of chunks kept.
    QCoro::Task<qint64> haltRunKeepingAudio(QString pendingReason, bool keepReceivedText);
    // The session and run fields an ended run leaves behind, put back.
    void clearEndedRunFields();
    // What a stop road clears as it ends the run itself: the start stream finished
    // with finishReason, the session, target application, meeting manager, held-back
    // audio, first-chunk watchdog and the starting, stopping and offline flags.
    void clearStoppedRunFields(const QString& finishReason);
    QCoro::Task<void> stopServicesKeepingAudio(QString pendingReason, QString runEndReason, QString finishReason);

    // Stop and cancel roads.
    QCoro::Task<void> cancelStartRecordingTaskAndWaitIfNeeded(const QString& reason);
    ActionStream handleStopRecordingReal(const RecordingState& state);
    static QCoro::Task<void> runStopRoad(
        std::shared_ptr<RecordingSideEffects> self, ActionStream::Continuation continuation, RecordingState state);
    QCoro::Task<void> deliverText(ActionStream::Continuation continuation, RecordingState state, bool asMeeting);
    void takeDeferralEnding(const ActionStream::Continuation& continuation);
    // One pass of the stop road's polls: 0.1 s, or less when stopRoadWake fires.
    QCoro::Task<void> pollPause();
    ActionStream handleStopRecordingDemo();
    void stopMeetingMonitor();
    TextDeliveryWorkspace& workspace();
    TranscriptionFileClient& files();
    std::optional<QString> signedInUserId() const;
    static void startHideSavedHintTask(std::chrono::milliseconds delay);

    // Meeting mode's share used here.
    QCoro::Task<void> completeDeferredMeetingFinalization(std::optional<QString> metricsId, bool skipSlowRecovery);
    // The stopped meeting's own audio, taken out of the handler's fields (a
    // run started since has writers of its own, which stay its own).
    RunAudio takeDeferredMeetingAudio();
    // Ends the message loop and the connection, whose text is then used.
    void closeSessionConnection(const std::shared_ptr<WebSocketServiceProtocol>& client);
    // Ends the stopped meeting's connection, message loop and session fields.
    void closeMeetingSession(const std::shared_ptr<WebSocketServiceProtocol>& client);
    // Clears what the handler holds of a stopped meeting waiting for its result.
    void forgetMeetingDeferral();
    // Why a stopped meeting that still waits for its result is kept at once.
    enum class MeetingKeep { accountEnds, quit, connectionLost };
    // Keeps a stopped meeting that still waits for its result for its own
    // account, at once: its record (a new one when it has none) holds what
    // was received and waits for its audio, which stays pending under that
    // account; the connection closes. A meeting whose connection was lost is
    // handed to the pending queue at once.
    void keepDeferredMeetingForItsAccount(MeetingKeep why = MeetingKeep::accountEnds);
    // Set when the handler is let go (the account ends, the program quits)
    // while a run's stop is under way: a meeting that stop defers is kept at
    // once, as nothing would finish it later. Cleared by the deferral and by
    // the next run's start.
    std::optional<MeetingKeep> m_keepMeetingOnDeferral;
    // Set by the quit: a stop under way waits for no service any more.
    bool m_quitting = false;
    // Set by a stop road whose run streamed both channels.
    bool m_stoppingTwoChannels = false;
    // The two-channel stop the quit waits for: set once that stop has kept
    // its meeting or ended.
    std::optional<AsyncEvent> m_stopBeforeQuit;
    // The quit's release of the captures of a run that was still recording.
    std::optional<TaskHandle> m_capturesReleasedAtQuit;
    // Held by a two-channel stop road until it begins keeping its meeting
    // (while its capture closes, its chunks drain and end_session goes out):
    // its stream, for the quit to keep the meeting itself when that takes
    // too long.
    std::optional<ActionStream::Continuation> m_stopNotYetKeeping;
    // Set when the quit kept the meeting of a stop still under way: that
    // stop, should its wait ever end, ends without touching what it held.
    bool m_stopKeptByQuit = false;
    // The quit keeps the meeting of a stop that has not reached its keeping:
    // its record with what was received, its audio pending as it is on disk.
    void keepStoppingMeetingAtQuit();
    // The stop road has ended: a quit waiting for it goes on.
    void stopRoadEnded();
    // The audio kept for the quit: microphone and system-audio identifiers.
    std::vector<std::pair<QString, std::optional<QString>>> m_audioKeptAtQuit;
    // The account signed in when the current run began; its records are that
    // account's whatever the session is by the time they are written.
    std::optional<QString> m_runOwnerId;
    // The stopped meeting's account (its run's owner), for the record it
    // may still need when it is kept.
    std::optional<QString> m_meetingDeferredOwnerId;
    // The press the stopped meeting's run began for, if it waited: a record
    // the meeting still writes is dated there.
    std::optional<QDateTime> m_meetingDeferredPressedAt;
    // Writes whether the run decided a meeting into the microphone
    // recording's metadata, so that a recording that outlives its run (a quit,
    // a crash) comes back as what it was.
    void writeMeetingDecisionInMetadata(bool meeting);
    // The run's decision, in its record and its backup alike, the moment it
    // is taken or taken back: a run that ends before its stop (a quit, a
    // crash) leaves the same kind in both.
    void writeMeetingDecision(bool meeting);
    // Whether the run's backup says it decided a meeting.
    bool backupSaysMeeting() const;
    // A record saved with the run's backup as its audio: the backup takes
    // the record's kind.
    void writeSavedKindIntoBackup(const RecordValues& v);
    // The meeting decided for the run does not come about (its second
    // channel cannot be opened): the run goes on, and is kept, as a dictation.
    void continueAsADictation();
    QCoro::Task<void> startSpeculativeCapture(ActionStream::Continuation continuation);
    // ---- speculative capture: listening to the computer's audio output while
    // a dictation runs, to tell whether a call is under way ----
    friend class RecordingSpeculativeTest;
    // Set while a speculative start waits for the capture to open; a second
    // start meanwhile is refused.
    bool isStartingSpeculativeCapture = false;
    // Ends a running speculative capture: its analysis task, the captured
    // system audio (in memory and on disk, unlinked from the microphone
    // recording's metadata) and the delivery of system audio (the tap is
    // kept). Nothing happens when no speculative capture runs.
    QCoro::Task<void> stopSpeculativeCapture();
    // Streams system audio into the running session as its second channel for
    // the rest of the recording; the task is kept in systemAudioStreamTask.
    // Sequence numbers go on from the system audio already sent in the run.
    // The channel opened with the run (atStart) or promoted into it sends only
    // while a session runs online and logs its progress; the one opened with
    // the run also announces an end while the run goes on. The mid-session
    // switch's sends every chunk and logs its end.
    enum class SystemStreamRoad { atStart, promoted, midSession };
    void startSystemAudioStreamIntoSession(
        Channel<AudioChunk> stream, ActionStream::Continuation continuation, SystemStreamRoad road);
    // Names the system channel's backup in (or, with none, removes it from)
    // the microphone recording's metadata, written atomically on the
    // recording's writer behind its earlier metadata; false when there is no
    // metadata to change. writtenLog is logged once it is written; a failed
    // write is logged. expectedId: only a link to that backup is removed.
    bool rewriteSystemAudioLink(const std::optional<QString>& systemAudioId, const QString& expectedId = QString(),
        const QString& writtenLog = QString());
    // Turns a running speculative system-audio capture into a meeting.
    QCoro::Task<void> promoteSpeculativeToMeeting();
    // Switches a running dictation session to a two-channel meeting in place.
    QCoro::Task<void> handleMidSessionMeetingDetected();
    // The answers to the meeting prompt. An accept promotes a running
    // speculative capture or switches the dictation in place; a decline keeps
    // the rest of the recording a dictation. Both remember the answer for the
    // meeting application.
    QCoro::Task<void> answerMeetingSwitchAccepted();
    QCoro::Task<void> answerMeetingSwitchDeclined();
    // Takes back the system channel that the mid-session switch opened for a
    // run that ended while it was opening: the capture, the stream, the
    // indicator and the empty backup with its link in the metadata.
    void abandonMidSessionSystemAudio(
        const std::shared_ptr<SystemAudioService>& serviceBefore, const std::shared_ptr<AudioFileWriter>& writerBefore);
    // A system chunk as it is to be sent: its sequence never falls back below
    // one already sent in this run (a resumed capture counts from 0 again).
    AudioChunk sequencedSystemChunk(AudioChunk chunk);
    std::optional<QString> m_systemSequenceRunId;
    qint64 m_nextSystemSequence = 0;
    // The smaller completion of a deferred meeting's record when the full one
    // failed: whether it was saved; none when there was no record to complete.
    // The record with that identifier in the store; none without one (or
    // when the fetch fails).
    std::shared_ptr<TranscriptionRecord> recordById(const std::optional<QUuid>& recordId) const;
    // While a stopped meeting waits for its result, its record and its
    // backup say the same kind: the meeting its run decided (confirmed by the
    // service, or promoted and not confirmed yet), so that a recording
    // brought back after the program's end is what its record said. Its
    // finalization then gives both the kind it ends as.
    void giveWaitingMeetingItsKind();
    std::optional<bool> repairDeferredRecord(const QUuid& recordId, const QString& text, const QString& sessionId,
        qint64 durationMs, qint64 words, const QString& language, const std::optional<QString>& taskId,
        bool isMeeting, const std::optional<QString>& appName, qint64 speakerCount);
    QCoro::Task<void> applyBufferedDiarization(std::optional<QUuid> recordId, BufferedDiarizationResult buffered);

    // Which start owns startRecordingTask and startRecordingContinuation: the
    // termination of an older start stream leaves a newer start alone.
    quint64 m_startSerial = 0;
    quint64 m_currentStartSerial = 0;
    bool m_preCheckInProgress = false;
    // The demo start's stream, ended by the finish clean-up of its run.
    std::optional<ActionStream::Continuation> m_demoContinuation;
    HeldRequest m_heldRequest = HeldRequest::none;
    // Set while a flush of the held-back audio sends; later senders wait for it
    // so that the held audio reaches the service before any newer chunk.
    std::optional<AsyncEvent> m_flushDone;

    // ---- the ending of a run ----
    // Yields the end of the run; the run stops ending once the store has reduced it.
    void yieldRunCompleted(const ActionStream::Continuation& continuation);
    std::optional<TaskHandle> m_runEnding;
    bool m_endingCancelled = false;
    bool m_runCompletedPending = false;
    // Set once the current run's start banner is logged.
    std::optional<AsyncEvent> m_startBannerLogged;
    // Set while a start road hands a stopped meeting that still waits for its
    // result over to its ending: a stop of that start waits for it, so that it
    // acts on the new run only, never on the meeting's session or connection.
    std::optional<AsyncEvent> m_meetingHandover;
    // The run the no-audio abort is ending, while it does.
    std::optional<QString> m_abortingRunId;
    // Cancelled once the current start stream has ended (finished, or nobody
    // reads it any more): the pauses before a road's last reset end with it.
    std::optional<CancellationToken> m_startStreamEnded;
    // What a run that a capture failure ended still owes as a run's end: its
    // meeting monitor stopped and the recording announced as stopped.
    void endAbortedRun();
    // Counts the runs begun; a refused start's delayed reset acts only while
    // no later run has begun.
    quint64 m_runSerial = 0;

    // ---- sync after the run ----
    // A record saved inside a run asks for a sync pass; it runs once the run
    // has ended (at once when no run is under way), never inside it.
    void requestSyncCatchUp();
    static void startSyncCatchUp();
    bool m_syncCatchUpDue = false;

    // ---- a press while the previous run ends ----
    // A press that comes while the previous run still ends (its stop road
    // waits for the service, delivers or saves) starts no run yet: runs start
    // from idle only, and the previous run ends exactly as it would have
    // without the press. The press records meanwhile: its microphone opens as
    // soon as the microphone is free, and every chunk goes at once into a
    // backup of its own (as every run's audio does) and is held for its run.
    // The release (or the toggle's second press) stops that microphone then
    // and there. Once the previous run has ended, the press begins its run,
    // which takes the backup, the held chunks and the microphone (while it
    // still records) over. The run of a press released before it began holds
    // exactly what was said up to the release; it is stopped once its session
    // is asked for (or it has gone offline), a tap that holds nothing at once.
    // A press again after a release is a press of its own, behind it.
    struct WaitingPress {
        // The backup, written from the press on; none until the microphone is open.
        std::shared_ptr<AudioFileWriter> writer;
        // What the microphone delivered, oldest first, each chunk in the
        // backup already; the run takes them over.
        QList<AudioChunk> held;
        // Once the run has taken the press over, the microphone's further
        // chunks go here; the run reads them as its own capture.
        Channel<AudioChunk> forward;
        Channel<AudioChunk>::Continuation forwardTo = forward.continuation();
        // The run has taken the held chunks and the stream over.
        bool attached = false;
        // The press asked for the microphone and its capture has not ended:
        // only the press (or its run) stops it.
        bool holdsCapture = false;
        // The capture opened, its stop asked for.
        bool captureOpen = false;
        bool stopping = false;
        // The run has taken the backup over.
        bool adopted = false;
        // Set once the microphone's opening was tried (open or not).
        AsyncEvent captureAttempted;
        // Set once its capture has ended (or never opened) and every chunk it
        // delivered is held or forwarded.
        AsyncEvent captureClosed;
        // The hotkey went up (or the toggle was pressed again, or a stop came):
        // nothing said after it is the press's.
        bool released = false;
        // The previous run has ended: the press may begin its run.
        bool letBegin = false;
        AsyncEvent mayBegin;
        // The press has sent the start of its run; a run has begun for it (the
        // run counted by runSerial), which takes the press over when its
        // start road begins.
        bool startSent = false;
        bool begun = false;
        quint64 runSerial = 0;
        // No run takes it any more: its audio was kept pending or thrown away.
        bool settled = false;
        bool discarded = false;
        AsyncEvent settledOnDisk;
        // The choices made with the press, for its run.
        bool handsOff = false;
        bool meetingPreConfirmed = false;
        // The account and the application in front at the press.
        std::optional<QString> ownerId;
        std::optional<QString> targetApp;
        std::optional<qint64> targetAppPid;
        QDateTime pressedAt;
        std::chrono::steady_clock::time_point pressedMoment = std::chrono::steady_clock::now();
    };
    // The presses waiting for their runs, in the order they were made; the
    // first begins next. At most the last one still records.
    std::deque<std::shared_ptr<WaitingPress>> m_waitingPresses;
    // The last press made: the next one opens its microphone after this one's has closed.
    std::shared_ptr<WaitingPress> m_lastPress;
    // Set while a stop road still holds the microphone (until its capture is
    // closed and drained): a waiting press opens its capture after that.
    std::optional<AsyncEvent> m_stopRoadCaptureClosed;
    void stopRoadCaptureClosed();
    // startRecording actions that waiting presses have sent to begin their
    // runs and the store has not handed over yet: that many starts are the
    // waiting presses' own, whatever sent them first.
    int m_pressStartsOnTheirWay = 0;
    // Of those, the starts of presses that got no run meanwhile (Escape, the
    // account's end): they begin nothing.
    int m_voidPressStarts = 0;
    // stopRecording actions sent for runs whose press was released before
    // they began: that many stops are those runs' own.
    int m_releasedRunStopsOnTheirWay = 0;
    // The run whose press was released before it began: it is stopped once
    // its start has done its part. A cancel meanwhile is that stop's: the
    // run then ends as one cancelled while it ends.
    std::optional<QString> m_releasedRunToStop;
    bool m_releasedRunCancelled = false;
    // The press the current run took over, and whether its microphone had
    // closed at the release by then (the run then never touches the microphone).
    std::shared_ptr<WaitingPress> m_runPress;
    // A run begun for a press that waited counts from that press: its
    // records and metadata are dated at the press, and its length is that of
    // the audio it holds (recorded from the press on, however long the press
    // waited), not the time since its session began. runPressedAt: the press
    // that began the recording, that press's or, for a run of its own, the
    // run's start (its press); none once the run has ended. Every record and
    // metadata of the run is dated there, whenever it is written (at the
    // session's start, at the stop, offline or not).
    std::optional<QDateTime> runPressedAt() const;
    // The same press on the steady clock, where a meeting's channels begin.
    std::chrono::steady_clock::time_point runPressedMoment() const
    {
        return m_runPress ? m_runPress->pressedMoment : runStartedMoment;
    }
    // The length of the current run's recording: as above for a press's
    // run; otherwise the time since start, or `otherwise` without one.
    qint64 runDurationMs(const std::optional<QDateTime>& start, qint64 otherwise) const;
    // The origin a waiting press gives its recording, and the meeting
    // decision its run's start takes for it (a meeting confirmed ahead,
    // while meeting mode is on) until that run decides itself.
    static RecordingOrigin pressOrigin(const WaitingPress& press);
    static bool pressDecidesAMeeting(const WaitingPress& press);
    // The presses the quit kept: the quit waits for their files.
    std::vector<std::shared_ptr<WaitingPress>> m_pressesKeptAtQuit;
    bool m_runMicrophoneClosed = false;
    // A press while a run ends, while presses wait, or while the run of a
    // released press begins: the stream of the press that waits (none when
    // this start is a run's own start).
    std::optional<ActionStream> pressWhileARunEnds(const RecordingState& state);
    // The answer to a start that comes while the previous run ends.
    ActionStream handlePressWhileRunEnds(const RecordingState& state);
    static QCoro::Task<void> runWaitingPress(std::shared_ptr<RecordingSideEffects> self,
        std::shared_ptr<WaitingPress> press, ActionStream::Continuation continuation);
    // Opens the press's microphone and backup and starts reading it.
    QCoro::Task<void> openPressCapture(std::shared_ptr<WaitingPress> press);
    static QCoro::Task<void> readPressCapture(
        std::shared_ptr<WaitingPress> press, std::shared_ptr<Channel<AudioChunk>> chunks);
    // Stops the press's microphone (once it is open).
    void stopPressCapture(const std::shared_ptr<WaitingPress>& press);
    // The first waiting press may begin its run once the previous run has
    // ended (the store has seen its end, and its road has ended). roadEnding:
    // called by the stop road as it ends.
    void letWaitingPressStart(bool roadEnding);
    // The press no run will take: its microphone is stopped; its audio is
    // kept as a pending recording (pendingReason) or, with none, thrown away.
    // Completes at once; the files are written once its capture has closed.
    void settleWaitingPress(
        const std::shared_ptr<WaitingPress>& press, const std::optional<QString>& pendingReason, const QString& why);
    // Every waiting press: a released one kept pending (releasedReason), one
    // still recording kept pending (recordingReason) or thrown away (none).
    void settleWaitingPresses(
        const QString& releasedReason, const std::optional<QString>& recordingReason, const QString& why);
    static QCoro::Task<void> finishSettledPress(std::shared_ptr<RecordingSideEffects> self,
        std::shared_ptr<WaitingPress> press, std::optional<QString> pendingReason);
    // The newest waiting press that still records; none when all are released.
    std::shared_ptr<WaitingPress> recordingWaitingPress() const;
    // Posts that the run has stopped recording, unless a press waits to
    // record on once it has ended.
    void announceRecordingStopped();
    // A waiting press holds the microphone: a road of an earlier run leaves it alone.
    bool waitingPressHoldsCapture() const;
    // The current run's microphone is its own to stop: it has not closed at
    // its press's release, and no waiting press holds the microphone.
    bool runHoldsMicrophone() const;
    // Stops the current run's microphone when it is the run's, and waits
    // until everything its press's capture delivered is read.
    QCoro::Task<void> stopRunMicrophone();
    // The start road takes over the press its run began for.
    std::shared_ptr<WaitingPress> takeBegunPress();
    // The start road takes the press's held chunks and its stream over: the
    // stream the run reads (finished when the microphone has closed already).
    Channel<AudioChunk> attachPressCapture(const std::shared_ptr<WaitingPress>& press);
    // The held chunks, counted and held back for the session as captured chunks are.
    void bookHeldChunks(const QList<AudioChunk>& held);
};
