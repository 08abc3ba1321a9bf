// The client's own time from key-up (stopRecording) to the text handed to the
// target application, with a service that sends its final result the moment
// end_session arrives. The real store, reducer and side-effect handler run
// with a history store on disk; the service's answer reaches the handler the
// way the message loop delivers it (fields set, sessionEnded sent through the
// store on a later turn of the event loop). Reports the median of 20 runs.
#include "Architecture/NextTurn.h"
#include "Async/MainThread.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "Features/Recording/RecordingReducer.h"
#include "Features/Recording/RecordingSideEffects.h"
#include "Features/Recording/RecordingStore.h"
#include "Features/Recording/TextDeliveryWorkspace.h"
#include "Services/Auth/AuthService.h"
#include "Services/Permissions/PermissionServiceProtocol.h"
#include "Services/Settings/UserSettings.h"
#include "Services/TextInjection/TextInjectionServiceProtocol.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

namespace {

const QString kText = QStringLiteral("Please send the quarterly figures to the whole team before Friday.");

// The text getters depend on ended: they are empty before the session ends and give kText
// afterwards. The other getters give fixed neutral answers, with nothing recovered, no meeting
// data and no applied command, so the run takes the plain dictation path.
class InstantService : public WebSocketServiceProtocol {
public:
    bool isConnected() const override { return connected; }
    QString accumulatedText() const override { return ended ? kText : QString(); }
    QString lastPartialText() const override { return {}; }
    QString savedTextFromDisconnect() const override { return {}; }
    bool hasRecoveredText() const override { return false; }
    QString bestAvailableText() const override { return accumulatedText(); }
    std::optional<QString> recoveredText() const override { return std::nullopt; }
    bool commandWasApplied() const override { return false; }
    QString originalTextBeforeCommand() const override { return {}; }
    QString rawTextBeforeCleanup() const override { return {}; }
    qint64 lastSpeakerCount() const override { return 0; }
    QString plainTextForInjection() const override { return {}; }
    QString lastLabeledText() const override { return {}; }
    // Shares accumulatedText() with bestAvailableText(), so both switch from empty to kText at the
    // same moment.
    QString textForInjection() const override { return accumulatedText(); }
    std::vector<MeetingSegment> lastMeetingSegments() const override { return {}; }
    std::vector<ChannelSegment> lastChannelSegments() const override { return {}; }
    bool lastMicOnlyFallback() const override { return false; }
    std::optional<QString> lastDiarizationTaskId() const override { return std::nullopt; }
    std::optional<QString> lastDiarizationStatus() const override { return std::nullopt; }
    QString lastMeetingSummary() const override { return {}; }
    QString lastMeetingActionItems() const override { return {}; }
    std::optional<LanguageMismatch> lastLanguageMismatch() const override { return std::nullopt; }
    void clearAccumulatedText() override { }
    void clearAllText() override { }
    void markRecoveredTextAsUsed() override { }
    QCoro::Task<void> connect(CancellationToken) override { co_return; }
    void disconnect() override { connected = false; }
    QCoro::Task<void> startSession(QStringList, std::optional<QString>, std::optional<QStringList>,
        std::optional<QString>, std::optional<QList<VoiceCommandEntry>>, bool, std::optional<QString>,
        std::optional<QString>) override
    {
        co_return;
    }
    QCoro::Task<void> sendAudio(AudioChunk, std::optional<bool>) override { co_return; }
    // The task itself completes at once; the result comes only when the posted turn runs. That
    // turn holds a plain pointer to the service, which must therefore still exist then.
    QCoro::Task<void> endSession() override
    {
        // The final transcript and session_ended arrive on the next turn.
        postToMainThread([this] {
            // Set before the callback, so that whatever onEnded sets in motion already finds the
            // final text.
            ended = true;
            if (onEnded)
                onEnded();
        });
        co_return;
    }
    Channel<ServerMessage> receiveMessages() override { return {}; }
    QCoro::Task<void> sendPing() override { co_return; }
    QCoro::Task<void> sendSwitchToMeeting(double, QStringList) override { co_return; }
    QCoro::Task<void> sendSystemAudioStatus(QString) override { co_return; }

    // Starts out true because the benchmark never calls connect itself: each iteration begins with
    // the session already open.
    bool connected = true;
    bool ended = false;
    std::function<void()> onEnded;
};

class Target : public TextInjectionServiceProtocol {
public:
    QCoro::Task<void> inject(QString, InjectionMode, bool, CancellationToken) override
    {
        // The time is taken on entry, before anything else, and the text passed in is not looked
        // at. The benchmark must have started clock by then.
        insertedAfterNs = clock.nsecsElapsed();
        co_return;
    }
    QCoro::Task<bool> hasFocusedTextField() override { co_return true; }
    std::optional<QString> getActiveApplicationName() override { return QStringLiteral("Editor"); }
    QElapsedTimer clock;
    // A negative value means nothing has been inserted yet; the benchmark's wait loop tests for
    // exactly that.
    qint64 insertedAfterNs = -1;
};

// Both permissions read as granted and requests complete at once, so no prompt can hold up the
// run.
class Trusted : public PermissionServiceProtocol {
public:
    PermissionStatus checkMicrophonePermission() override { return PermissionStatus::granted; }
    bool checkAccessibilityPermission() override { return true; }
    QCoro::Task<bool> requestMicrophonePermission() override { co_return true; }
    QCoro::Task<bool> requestAccessibilityPermission() override { co_return true; }
    void openAccessibilityPreferences() override { }
    void openMicrophonePreferences() override { }
    QCoro::Task<PermissionCheckResult> checkAllPermissions() override { co_return PermissionCheckResult {}; }
};

// The channel carries no audio and stopCapture returns at once, so closing a sound device adds
// nothing to the measured time.
class Capture : public AudioServiceProtocol {
public:
    float currentLevel() const override { return 0; }
    QCoro::Task<Channel<AudioChunk>> startCapture() override { co_return Channel<AudioChunk> {}; }
    QCoro::Task<void> stopCapture() override { co_return; }
    float getLevel() const override { return 0; }
    QCoro::Task<QList<AudioDevice>> getAvailableDevices() override { co_return QList<AudioDevice> {}; }
    QCoro::Task<std::optional<AudioDevice>> getDefaultInputDevice() override { co_return std::nullopt; }
    QCoro::Task<bool> setDefaultInputDevice(QString) override { co_return false; }
};

// The same application is in front whenever it is asked for, and any process id counts as running.
// Activation does nothing, so no window switch enters the figure.
class Desktop : public TextDeliveryWorkspace {
public:
    std::optional<Application> frontmost() override { return Application {4242, QStringLiteral("Editor"), false}; }
    bool isRunning(qint64) override { return true; }
    void activate(qint64) override { }
    void activateSelf() override { }
};

// In milliseconds, one entry per iteration in the order they ran; main sorts it after the
// benchmarks are done.
std::vector<double> g_samplesMs;

void BM_KeyUpToTextInserted(benchmark::State& state)
{
    // Declared before the container, so it is destroyed after it and the folder outlives the open
    // store.
    QTemporaryDir dir;
    ModelContainer container(
        DataContainer::schema(), ModelConfiguration {QString(), dir.filePath(QStringLiteral("b.store")), true});
    // The id matches the one given to each record below, so the signed-in user owns the records.
    AuthService::shared().setCurrentUser(AuthUser {QStringLiteral("bench-user"), std::nullopt, std::nullopt, true});
    for (auto _ : state) {
        // The doubles serve one run only: ended and insertedAfterNs are never reset, so reusing
        // them would end the next wait at once.
        auto service = std::make_shared<InstantService>();
        auto target = std::make_shared<Target>();
        auto handler = std::make_shared<RecordingSideEffects>(std::make_shared<Capture>(), service, target, nullptr,
            std::make_shared<Trusted>(), nullptr, &container.mainContext(), nullptr);
        handler->deliveryWorkspace = std::make_shared<Desktop>();
        // The effect callback holds the handler by shared pointer, which keeps it alive as long as
        // the store can call it.
        auto store = RecordingStore::create(RecordingState(), RecordingReducer::reduce,
            [handler](RecordingAction action, RecordingState s) { return handler->handle(action, s); });
        // A run whose session is under way, with its record.
        handler->recordingRunId = QStringLiteral("bench");
        handler->currentSessionId = QStringLiteral("bench-session");
        handler->sessionStartTime = QDateTime::currentDateTimeUtc();
        auto record = TranscriptionRecord::recordingInProgress(QStringLiteral("bench-user"), std::nullopt, false);
        container.mainContext().insert(record);
        // Saved before the clock starts, so that writing the unfinished record is not counted as
        // part of the stop.
        container.mainContext().save();
        handler->activeRecordId = record->id();
        // What the message loop does when session_ended arrives.
        std::weak_ptr<RecordingStore> weakStore = store;
        // The store is held weakly, so a callback that runs after the store is gone sends nothing.
        // The handler's fields are set before the send, so they are in place for any effect the
        // action starts.
        service->onEnded = [handler, weakStore] {
            handler->sessionEndedReceivedAt = QDateTime::currentDateTimeUtc();
            handler->lastSessionEndedMetricsId = QStringLiteral("bench-metrics");
            if (auto s = weakStore.lock())
                s->send(RecordingAction::sessionEnded(QStringLiteral("bench-metrics")));
        };

        // Started directly before the action is sent, so building the objects above stays out of
        // the figure.
        target->clock.start();
        store->send(RecordingAction::stopRecording());
        // Ends only once inject has run, so the state prepared above must lead to an insertion.
        // Because inject notes the time itself, a late wake-up of this loop does not lengthen the
        // sample.
        while (target->insertedAfterNs < 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        const double ms = double(target->insertedAfterNs) / 1e6;
        // The library expects seconds: 2,500,000 ns become 2.5 ms in the sample list and 0.0025
        // here.
        state.SetIterationTime(ms / 1000.0);
        g_samplesMs.push_back(ms);
        // Let the run finish before the next one.
        while (store->activeTaskCount() > 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
}
// With manual time the library reports the values from SetIterationTime, not the length of the
// loop body, which also covers setup and the final drain. The fixed count keeps the library from
// choosing its own number of iterations.
BENCHMARK(BM_KeyUpToTextInserted)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Set before the settings are first touched in main and before any benchmark runs.
    qputenv("XCTestConfigurationFilePath", "murmelo-bench");
    UserSettings::shared().setPrimaryLanguage(QStringLiteral("en"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A command-line filter can leave the benchmark out, and then there is no sample to index.
    if (!g_samplesMs.empty()) {
        std::sort(g_samplesMs.begin(), g_samplesMs.end());
        const size_t n = g_samplesMs.size();
        // An even count averages the two middle values: with 20 samples those are indexes 9 and
        // 10. An odd count such as 21 takes index 10 alone.
        const double median = n % 2 ? g_samplesMs[n / 2] : (g_samplesMs[n / 2 - 1] + g_samplesMs[n / 2]) / 2;
        // Goes to stderr, apart from the library's report on stdout. After the sort, back() is the
        // largest sample.
        std::fprintf(stderr, "key-up to text inserted: median %.3f ms over %zu dictations (max %.3f ms)\n", median, n,
            g_samplesMs.back());
    }
    return 0;
}
