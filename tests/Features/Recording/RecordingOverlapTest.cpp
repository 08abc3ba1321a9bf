// Events that overlap a run: a second stop, a cancel, a sign-out, another
// account or a new start while the run ends, and the runs that follow. Real
// runs through the store against the test peer, with a record store, a text
// insertion and a sync pass the test can hold. Time runs on a TestClock.
#include "RecordingRunFixture.h"
#include "RecordingTestSupport.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "Features/Recording/TextDeliveryWorkspace.h"
#include "Services/Auth/AuthService.h"
#include "Services/PendingQueue/PendingTranscriptionManager.h"
#include "Services/TextInjection/TextInjectionServiceProtocol.h"
#include "Services/Transcription/TranscriptionFileClient.h"
#include "support/FakePendingPeer.h"
#include "support/FakeSyncManager.h"

#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using Peer = FakeTranscriptionPeer;

const QString kDictated = QStringLiteral("zebra quartz lantern");

// Counts every insertion; one can be held open like a slow paste.
class HoldingInjector : public TextInjectionServiceProtocol {
public:
    QCoro::Task<void> inject(QString text, InjectionMode, bool, CancellationToken) override
    {
        injected << text;
        if (hold)
            co_await gate;
    }
    bool hasFocusedTextField() override { return true; }
    std::optional<QString> getActiveApplicationName() override { return std::nullopt; }

    bool hold = false;
    AsyncEvent gate;
    QStringList injected;
};

// An editor in front that stays there.
class EditorDesktop : public TextDeliveryWorkspace {
public:
    std::optional<Application> frontmost() override { return Application {4242, QStringLiteral("Editor"), false}; }
    bool isRunning(qint64 pid) override { return pid == 4242; }
    void activate(qint64) override { }
    void activateSelf() override { }
};

// A sync engine that is set up; its pass can be held open like a slow server.
class HoldingSync : public FakeSyncManager {
public:
    HoldingSync()
        : FakeSyncManager(SyncStatus::synced())
    {
    }
    QCoro::Task<> performSync() override
    {
        ++passes;
        if (hold)
            co_await gate;
    }
    bool hold = false;
    AsyncEvent gate;
    int passes = 0;
};

// A session that starts at once; the dictation's text comes when the test
// sends it, and "end_session" stays unanswered until the test answers it.
Script dictationScript()
{
    Script script;
    script.onFrame = {
        {QStringLiteral("start_session"), {Peer::Step::json(Peer::sessionStarted(QStringLiteral("s-1")))}},
    };
    return script;
}

class RecordingOverlapFixture : public RecordingRunFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(RecordingRunFixture::SetUp());
        ASSERT_TRUE(storeDir.isValid());
        container = std::make_unique<ModelContainer>(DataContainer::schema(),
            ModelConfiguration {QString(), storeDir.filePath(QStringLiteral("test.store")), true});
        handler->modelContext = &container->mainContext();
        handler->textInjectionService = injector;
        handler->deliveryWorkspace = std::make_shared<EditorDesktop>();
        signIn(QStringLiteral("user-1"));
        SyncManagerProtocol::setShared(&sync);
        peer->setLiveScripts({dictationScript()});
        // A meeting's speaker separation is looked for at the test peer,
        // which reports that it has none.
        handler->fileClient = &files;
        service.routePrefix(
            "GET", FakePendingPeer::recordingPrefix, {FakeAnswer::json(200, QJsonObject {{"status", "error"}})});
    }

    void TearDown() override
    {
        injector->gate.set();
        sync.gate.set();
        pump([] { return false; }, 50);
        RecordingRunFixture::TearDown();
        SyncManagerProtocol::setShared(nullptr);
        AuthService::shared().setCurrentUser(std::nullopt);
        container.reset();
    }

    static void signIn(const QString& id)
    {
        AuthUser user;
        user.id = id;
        AuthService::shared().setCurrentUser(user);
    }

    std::vector<std::shared_ptr<TranscriptionRecord>> records()
    {
        return container->mainContext().fetch<TranscriptionRecord>(FetchDescriptor {});
    }

    std::vector<std::shared_ptr<TranscriptionRecord>> recordsWithStatus(const QString& status)
    {
        std::vector<std::shared_ptr<TranscriptionRecord>> matching;
        for (const auto& record : records())
            if (record->status() == status)
                matching.push_back(record);
        return matching;
    }

    // Records still shown as recording or being processed.
    int busyRecords()
    {
        int busy = 0;
        for (const auto& record : records())
            busy += record->isBusy() ? 1 : 0;
        return busy;
    }

    // The store refuses every record made at a session's start.
    void refuseRecordsMadeAtSessionStart()
    {
        const QString connection = QStringLiteral("refuse-recording-insert");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(storeDir.filePath(QStringLiteral("test.store")));
            ASSERT_TRUE(db.open());
            QSqlQuery q(db);
            ASSERT_TRUE(q.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON ZTRANSCRIPTIONRECORD WHEN "
                                              "NEW.ZSTATUS = 'recording' BEGIN SELECT RAISE(ABORT, 'no'); END")));
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
    }

    // Lets the store run the actions that are already on their way.
    void settle() { pump([] { return false; }, 60, 0ms); }

    // Starts run number `earlierRuns` + 1 (unless its start is under way
    // already), feeds it a chunk and waits until its session runs and its
    // start task has settled.
    void startLiveRun(int earlierRuns = 0)
    {
        if (store->state().status == RecordingState::Status::idle())
            store->send(A::startRecording());
        ASSERT_TRUE(pump([&] { return count<A::AudioCaptureStarted>() > earlierRuns; }, 5000, 0ms));
        capture->feed(1);
        ASSERT_TRUE(pump([&] { return count<A::SessionStarted>() > earlierRuns; }, 5000, 0ms));
        clock.advance(100ms);
        ASSERT_TRUE(pump([&] { return handler->startRecordingTask && handler->startRecordingTask->isFinished(); },
            5000, 0ms));
        ASSERT_TRUE(peer->sendLive(Peer::final(kDictated)));
        ASSERT_TRUE(pump([&] { return client->bestAvailableText() == kDictated; }, 5000, 0ms));
    }

    // The next start is a two-channel meeting: the user confirmed it ahead,
    // and headphones carry the computer's audio beside the microphone.
    void makeTheNextStartAMeeting()
    {
        UserSettings::shared().setMeetingMode(MeetingModePreference::manual);
        handler->meetingSignalsProvider = [] { return RecordingSideEffects::MeetingSignals {}; };
        handler->systemAudioServiceFactory = [this] { return systemAudio; };
        store->send(A::setMeetingPreConfirmed(true));
    }

    // Stops the live run on `connection` and answers its end_session.
    void stopLiveRun(int connection)
    {
        const int completed = count<A::RecordingCompleted>();
        store->send(A::stopRecording());
        ASSERT_TRUE(pump([&] { return !sent(QStringLiteral("end_session"), connection).isEmpty(); }, 5000, 0ms));
        ASSERT_TRUE(peer->sendLive(Peer::sessionEnded(QStringLiteral("s-1"))));
        ASSERT_TRUE(pump([&] { return count<A::RecordingCompleted>() > completed; }, 8000));
        ASSERT_TRUE(pump([&] { return store->activeTaskCount() == 0; }, 8000)) << "a road's stream was never finished";
    }

    QTemporaryDir storeDir;
    std::unique_ptr<ModelContainer> container;
    std::shared_ptr<HoldingInjector> injector = std::make_shared<HoldingInjector>();
    HoldingSync sync;
    TranscriptionFileClient files {tokens, [this] { return QUrl(service.baseUrl() + QStringLiteral("/api/v1")); }};
    std::shared_ptr<FakeSystemAudio> systemAudio = std::make_shared<FakeSystemAudio>();
};

// ---- the overlap table ----

// Where the first run's ending stands when the second event comes: a
// dictation's road waits for the session's end, holds its paste or its
// record's sync pass; or a stopped two-channel meeting waits for its session's
// end while the pill is idle again.
enum class Stage { waitingForSessionEnd, pasteHeld, saveHeld, meetingDeferred };
// newStartThenCancel: a new press and at once Escape, before that start gets going.
// newStartOffline, newStartMicrophoneRefused: a new press refused by the start
// checks (no network; the microphone's permission denied at its prompt).
// newStartTapped: a new press released at once, a dictation that ends before
// anything is captured.
enum class Event {
    stop,
    cancel,
    signOut,
    accountChange,
    newStart,
    newStartThenCancel,
    newStartOffline,
    newStartMicrophoneRefused,
    newStartTapped
};

struct Overlap {
    Stage stage;
    Event event;
};

std::string overlapName(const ::testing::TestParamInfo<Overlap>& info)
{
    static const char* stages[] = {"WaitingForSessionEnd", "PasteHeld", "SaveHeld", "MeetingDeferred"};
    static const char* events[] = {"Stop", "Cancel", "SignOut", "AccountChange", "NewStart", "NewStartThenCancel",
        "NewStartOffline", "NewStartMicrophoneRefused", "NewStartTapped"};
    return std::string(stages[int(info.param.stage)]) + "_" + events[int(info.param.event)];
}

class RecordingOverlapTest : public RecordingOverlapFixture, public ::testing::WithParamInterface<Overlap> {
protected:
    std::shared_ptr<TranscriptionRecord> recordWithId(const QUuid& id)
    {
        for (const auto& record : records())
            if (record->id() == id)
                return record;
        return nullptr;
    }
};

TEST_P(RecordingOverlapTest, ARunEndsOnceAndTheNextRunKeepsItsOwnSessionWriterAndStream)
{
    const Overlap row = GetParam();
    const bool meeting = row.stage == Stage::meetingDeferred;
    if (meeting)
        makeTheNextStartAMeeting();
    ASSERT_NO_FATAL_FAILURE(startLiveRun());
    ASSERT_TRUE(handler->activeRecordId);
    const QUuid firstRecord = *handler->activeRecordId;
    ASSERT_TRUE(handler->audioFileWriter);
    const QString firstAudio = handler->audioFileWriter->recordingId();
    ASSERT_EQ(handler->isDualChannelActive, meeting);
    injector->hold = row.stage == Stage::pasteHeld;
    sync.hold = row.stage == Stage::saveHeld;

    // The first run's road reaches the stage.
    store->send(A::stopRecording());
    ASSERT_TRUE(pump([&] { return !sent(QStringLiteral("end_session"), 0).isEmpty(); }, 5000, 0ms));
    switch (row.stage) {
    case Stage::waitingForSessionEnd:
        settle();
        ASSERT_FALSE(seen<A::RecordingCompleted>());
        break;
    case Stage::pasteHeld:
        ASSERT_TRUE(peer->sendLive(Peer::sessionEnded(QStringLiteral("s-1"))));
        ASSERT_TRUE(pump([&] { return injector->injected.size() == 1; }, 5000, 0ms));
        break;
    case Stage::saveHeld:
        ASSERT_TRUE(peer->sendLive(Peer::sessionEnded(QStringLiteral("s-1"))));
        ASSERT_TRUE(pump([&] { return sync.passes == 1; }, 5000, 0ms));
        // The sync pass runs after the run: the pill is idle again and the
        // next press is taken while the pass still waits on its server.
        EXPECT_EQ(count<A::RecordingCompleted>(), 1);
        EXPECT_EQ(store->state().status, RecordingState::Status::idle());
        break;
    case Stage::meetingDeferred:
        ASSERT_TRUE(pump([&] { return handler->meetingDeferredFinalization && store->activeTaskCount() == 0; },
            5000, 0ms));
        EXPECT_EQ(store->state().status, RecordingState::Status::idle());
        EXPECT_FALSE(seen<A::RecordingCompleted>());
        break;
    }

    // The second event.
    const int pastesBefore = int(injector->injected.size());
    switch (row.event) {
    case Event::stop:
        store->send(A::stopRecording());
        break;
    case Event::cancel:
        store->send(A::cancelRecording());
        break;
    case Event::signOut:
        AuthService::shared().setCurrentUser(std::nullopt);
        handler->endRunForAccountChange();
        break;
    case Event::accountChange:
        signIn(QStringLiteral("user-2"));
        handler->endRunForAccountChange();
        client->disconnect();
        break;
    case Event::newStart:
        store->send(A::startRecording());
        if (meeting) {
            // The meeting's ending is done at once; the new run's microphone
            // delivers while the test waits on that, as a real one would.
            ASSERT_TRUE(pump([&] { return count<A::AudioCaptureStarted>() > 1; }, 5000, 0ms));
            capture->feed(1);
        }
        break;
    case Event::newStartThenCancel:
        store->send(A::startRecording());
        store->send(A::cancelRecording());
        break;
    case Event::newStartOffline:
        NetworkMonitorService::shared().applyReachability(NetworkMonitorService::Reachability::Disconnected);
        store->send(A::startRecording());
        ASSERT_TRUE(pump([&] { return seen<A::RecordingFailed>(); }, 5000, 0ms));
        NetworkMonitorService::shared().applyReachability(NetworkMonitorService::Reachability::Online);
        break;
    case Event::newStartMicrophoneRefused:
        permissions->fastMicrophone = PermissionStatus::denied;
        permissions->grantMicrophone = false;
        store->send(A::startRecording());
        ASSERT_TRUE(pump([&] { return seen<A::RecordingFailed>(); }, 5000, 0ms));
        permissions->fastMicrophone = PermissionStatus::granted;
        permissions->grantMicrophone = true;
        break;
    case Event::newStartTapped:
        store->send(A::startRecording());
        store->send(A::stopRecording());
        ASSERT_TRUE(pump([&] { return seen<A::RecordingCompleted>(); }, 5000, 0ms));
        break;
    }
    const bool accountEnded = row.event == Event::signOut || row.event == Event::accountChange;
    // A stopped meeting is kept for its own account before the next one's store exists.
    const bool keptForItsAccount = meeting && accountEnded;
    if (keptForItsAccount) {
        EXPECT_FALSE(handler->meetingDeferredFinalization);
        const auto kept = recordWithId(firstRecord);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->status(), QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription));
    }
    settle();
    if (row.event == Event::newStartThenCancel) {
        // The cancel reached the start it was aimed at: nothing captured or connected.
        EXPECT_EQ(store->state().status.kind(), RecordingState::Status::Kind::idle);
        EXPECT_FALSE(handler->isStartingRecording);
        EXPECT_EQ(capture->starts, 1);
        EXPECT_EQ(peer->liveUpgradeAttempts(), 1);
    }
    const bool newStartEndedEarly = row.event == Event::newStartOffline
        || row.event == Event::newStartMicrophoneRefused || row.event == Event::newStartTapped;
    if (newStartEndedEarly) {
        // That press ended before anything was captured or connected, and
        // only itself: the meeting still waits for its own ending.
        EXPECT_FALSE(handler->isStartingRecording);
        EXPECT_EQ(capture->starts, 1);
        EXPECT_EQ(peer->liveUpgradeAttempts(), 1);
        EXPECT_TRUE(handler->meetingDeferredFinalization);
        EXPECT_TRUE(client->isConnected());
    }

    // The holds let go; the first run's road ends.
    injector->gate.set();
    sync.gate.set();
    // A new press ends the first run's wait for its session's end at once.
    const bool waitsForSessionEnd = (row.stage == Stage::waitingForSessionEnd && row.event != Event::newStart)
        || (meeting && handler->meetingDeferredFinalization);
    if (waitsForSessionEnd && client->isConnected())
        peer->sendLive(Peer::sessionEnded(QStringLiteral("s-1")));
    if (meeting) {
        ASSERT_TRUE(pump(
            [&] {
                const auto first = recordWithId(firstRecord);
                const auto audio = AudioFileWriter::readMetadata(firstAudio);
                // A new run's start stream runs on.
                const bool streamsEnded = row.event == Event::newStart || store->activeTaskCount() == 0;
                return !handler->meetingDeferredFinalization && first && !first->isBusy() && audio
                    && !audio->isInProgress() && streamsEnded;
            },
            8000, 10ms)); // the search for the speaker separation waits 3 s first
    } else {
        ASSERT_TRUE(pump([&] { return seen<A::RecordingCompleted>() && !handler->isStoppingRecording; }, 8000));
    }
    settle();

    const bool endedByUser = row.event == Event::cancel || accountEnded;
    // Nothing is inserted after a cancel or the account's end; never twice; a
    // meeting's text is never inserted.
    EXPECT_EQ(injector->injected.size(), meeting || endedByUser ? pastesBefore : 1);
    // A meeting's deferral ends its run without recordingCompleted; a cancel
    // (of the meeting or of the new start) yields one.
    const int completions = !meeting || row.event == Event::cancel || row.event == Event::newStartThenCancel
            || row.event == Event::newStartTapped
        ? 1
        : 0;
    EXPECT_EQ(count<A::RecordingCompleted>(), completions);
    EXPECT_EQ(sent(QStringLiteral("end_session"), 0).size(), 1);
    // One record of the first run with its text: completed, or, for a meeting
    // whose account ended before its result came, waiting for its audio's
    // transcription under its own account. None left "processing" (a run that
    // a new start began meanwhile has its own, still "recording").
    const auto first = recordWithId(firstRecord);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text(), kDictated);
    EXPECT_EQ(first->userId(), QStringLiteral("user-1"));
    const auto firstMetadata = AudioFileWriter::readMetadata(firstAudio);
    ASSERT_TRUE(firstMetadata);
    if (keptForItsAccount) {
        EXPECT_EQ(first->status(), QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription));
        EXPECT_EQ(first->pendingAudioId(), firstAudio);
        EXPECT_TRUE(firstMetadata->isPending());
        EXPECT_EQ(firstMetadata->userId, QStringLiteral("user-1"));
    } else {
        EXPECT_EQ(first->status(), QString::fromLatin1(TranscriptionRecord::StatusCompleted));
        EXPECT_EQ(recordsWithStatus(QStringLiteral("completed")).size(), 1u);
        if (meeting)
            EXPECT_FALSE(firstMetadata->isPending());
    }
    EXPECT_TRUE(recordsWithStatus(QStringLiteral("processing")).empty());
    // A new press records (one that came while the first run still ended
    // begins its run once that run has ended); its run makes its record once
    // its connection is up, which on a slow machine can come after the first
    // run has completed.
    const size_t expectedRecords = row.event == Event::newStart ? 2u : 1u;
    EXPECT_TRUE(pump([&] { return records().size() >= expectedRecords; }, 8000));
    EXPECT_EQ(records().size(), expectedRecords);

    // A run started afterwards keeps its own session, backup and start stream
    // while whatever is left of the first run finishes.
    if (row.event == Event::signOut)
        signIn(QStringLiteral("user-2"));
    ASSERT_NO_FATAL_FAILURE(startLiveRun(1));
    const std::optional<QString> session = handler->currentSessionId;
    const std::shared_ptr<AudioFileWriter> writer = handler->audioFileWriter;
    const std::optional<QString> runId = handler->recordingRunId;
    ASSERT_TRUE(session && writer && runId);
    for (int i = 0; i < 100; ++i) {
        clock.advance(100ms);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(handler->currentSessionId, session);
    EXPECT_EQ(handler->audioFileWriter, writer);
    EXPECT_EQ(handler->recordingRunId, runId);
    EXPECT_TRUE(handler->startRecordingContinuation.has_value());
    EXPECT_EQ(store->state().status, RecordingState::Status::recording());
    EXPECT_EQ(capture->stops, 1) << "the next run's microphone was stopped";

    ASSERT_NO_FATAL_FAILURE(stopLiveRun(1));
    EXPECT_EQ(count<A::RecordingCompleted>(), completions + 1);
    EXPECT_EQ(records().size(), 2u);
    EXPECT_EQ(busyRecords(), 0);
}

std::vector<Overlap> allOverlaps()
{
    std::vector<Overlap> rows;
    for (Stage stage : {Stage::waitingForSessionEnd, Stage::pasteHeld, Stage::saveHeld})
        for (Event event : {Event::stop, Event::cancel, Event::signOut, Event::accountChange, Event::newStart})
            rows.push_back({stage, event});
    for (Event event : {Event::stop, Event::cancel, Event::signOut, Event::accountChange, Event::newStart,
             Event::newStartThenCancel, Event::newStartOffline, Event::newStartMicrophoneRefused,
             Event::newStartTapped})
        rows.push_back({Stage::meetingDeferred, event});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Overlaps, RecordingOverlapTest, ::testing::ValuesIn(allOverlaps()), overlapName);

// ---- an account that ends while its meeting's stop runs ----

// A two-channel meeting is stopped; before its stop has handed it over to its
// deferred ending (the microphone still closing), the user signs out or
// another account signs in, and the shell lets the handler go. The meeting is
// kept for its own account all the same: its record (a new one when the store
// refused the one made at its start) holds what was received and waits for
// its audio, which stays pending under that account.
struct AccountEndsDuringStop {
    bool accountChange; // else a sign-out
    bool recordWritten;
};

class MeetingStopAccountEndTest : public RecordingOverlapFixture,
                                  public ::testing::WithParamInterface<AccountEndsDuringStop> { };

TEST_P(MeetingStopAccountEndTest, TheMeetingIsKeptForItsAccount)
{
    const AccountEndsDuringStop row = GetParam();
    if (!row.recordWritten) {
        ASSERT_NO_FATAL_FAILURE(refuseRecordsMadeAtSessionStart());
    }
    makeTheNextStartAMeeting();
    ASSERT_NO_FATAL_FAILURE(startLiveRun());
    ASSERT_EQ(handler->activeRecordId.has_value(), row.recordWritten);
    ASSERT_TRUE(handler->isDualChannelActive && handler->audioFileWriter);
    const QString audio = handler->audioFileWriter->recordingId();

    capture->holdStop = true;
    store->send(A::stopRecording());
    ASSERT_TRUE(pump([&] { return capture->stops == 1; }, 5000, 0ms));
    if (row.accountChange)
        signIn(QStringLiteral("user-2"));
    else
        AuthService::shared().setCurrentUser(std::nullopt);
    handler->endRunForAccountChange();
    // The shell lets the old account's store and handler go.
    const std::weak_ptr<RecordingSideEffects> released = handler;
    store->stop();
    store.reset();
    handler.reset();
    capture->stopGate.set();
    ASSERT_TRUE(pump([&] { return released.expired(); }, 8000, 10ms));

    std::vector<std::shared_ptr<TranscriptionRecord>> kept;
    for (const auto& record : records())
        if (record->text() == kDictated)
            kept.push_back(record);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.front()->status(), QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription));
    EXPECT_EQ(kept.front()->pendingAudioId(), audio);
    EXPECT_EQ(kept.front()->userId(), QStringLiteral("user-1"));
    EXPECT_TRUE(kept.front()->isMeetingMode());
    EXPECT_EQ(busyRecords(), 0);
    const auto metadata = AudioFileWriter::readMetadata(audio);
    ASSERT_TRUE(metadata);
    EXPECT_TRUE(metadata->isPending());
    EXPECT_EQ(metadata->userId, QStringLiteral("user-1"));
    // The meeting's session was ended once; the frame may still be on its way
    // to the peer when the record is written.
    EXPECT_TRUE(pump(
        [&] { return !sent(QStringLiteral("end_session")).isEmpty() && !client->isConnected(); }, 5000, 0ms));
    EXPECT_EQ(sent(QStringLiteral("end_session")).size(), 1);
}

INSTANTIATE_TEST_SUITE_P(SignOutOrAccountChange, MeetingStopAccountEndTest,
    ::testing::Values(AccountEndsDuringStop {false, true}, AccountEndsDuringStop {true, true},
        AccountEndsDuringStop {false, false}, AccountEndsDuringStop {true, false}),
    [](const ::testing::TestParamInfo<AccountEndsDuringStop>& info) {
        return std::string(info.param.accountChange ? "AccountChange" : "SignOut")
            + (info.param.recordWritten ? "" : "_NoRecord");
    });

// ---- the first press before a language was chosen ----

// A user who kept onboarding's pre-selected language without clicking it holds
// the hotkey: the press asks for the language picker and opens no run. The
// release comes while the store still shows the press (at once) or after it
// has settled; either way the pill is idle again, and the press after the
// choice records in that language and its text lands in the editor and the
// history.
class FirstPressLanguageGateTest : public RecordingOverlapFixture, public ::testing::WithParamInterface<bool> { };

TEST_P(FirstPressLanguageGateTest, ThePressAfterTheChoiceRecordsAndItsTextLands)
{
    const bool releaseAtOnce = GetParam();
    UserSettings::shared().setLanguageExplicitlySelected(false);
    int pickers = 0;
    const NotificationCenter::Token picker = NotificationCenter::shared().observe(
        NotificationNames::firstRecordingLanguageGateRequested, nullptr, [&](const Notification&) { ++pickers; });
    // A toggle hotkey learns from it that nothing records: its next press starts.
    int stopped = 0;
    const NotificationCenter::Token stopObserver
        = NotificationCenter::shared().observe(PendingTranscriptionManager::realTimeRecordingStoppedNotification,
            nullptr, [&](const Notification&) { ++stopped; });
    const auto removeObservers = qScopeGuard([&] {
        NotificationCenter::shared().removeObserver(picker);
        NotificationCenter::shared().removeObserver(stopObserver);
    });
    // What the hotkey's release does: a stop unless the pill is idle or shows an error.
    auto release = [&] {
        const auto kind = store->state().status.kind();
        if (kind != RecordingState::Status::Kind::idle && kind != RecordingState::Status::Kind::error)
            store->send(A::stopRecording());
    };

    store->send(A::startRecording());
    if (releaseAtOnce)
        release();
    ASSERT_TRUE(pump([&] { return pickers == 1 && store->activeTaskCount() == 0; }, 5000, 0ms));
    if (!releaseAtOnce) {
        release();
        settle();
    }
    EXPECT_EQ(store->state().status, RecordingState::Status::idle());
    EXPECT_FALSE(handler->recordingRunId || handler->isStartingRecording);
    EXPECT_EQ(capture->starts, 0);
    EXPECT_EQ(peer->liveUpgradeAttempts(), 0);
    EXPECT_EQ(stopped, 1);
    EXPECT_TRUE(logText().contains(
        QStringLiteral("🌐 First-recording language gate — asking UI to pick a language before dictating")));

    // The picker stores the choice, as its Continue button does.
    UserSettings::shared().setPrimaryLanguage(QStringLiteral("fr"));
    UserSettings::shared().setLanguageExplicitlySelected(true);

    ASSERT_NO_FATAL_FAILURE(startLiveRun());
    EXPECT_EQ(pickers, 1);
    ASSERT_EQ(sent(QStringLiteral("start_session")).size(), 1);
    EXPECT_EQ(sent(QStringLiteral("start_session")).first().value(QLatin1String("languages")).toArray(),
        QJsonArray {QStringLiteral("fr")});
    ASSERT_NO_FATAL_FAILURE(stopLiveRun(0));
    EXPECT_EQ(injector->injected, QStringList {kDictated});
    ASSERT_EQ(recordsWithStatus(QStringLiteral("completed")).size(), 1u);
    EXPECT_EQ(recordsWithStatus(QStringLiteral("completed")).front()->text(), kDictated);
    EXPECT_EQ(store->state().status, RecordingState::Status::idle());
}

INSTANTIATE_TEST_SUITE_P(Release, FirstPressLanguageGateTest, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "AtOnce" : "AfterThePicker"; });

// ---- single faults of overlapping roads ----

TEST_F(RecordingOverlapFixture, ARefusedStartsDelayedResetLeavesANewerRunAlone)
{
    NetworkMonitorService::shared().applyReachability(NetworkMonitorService::Reachability::Disconnected);
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return seen<A::RecordingFailed>(); }, 5000, 0ms));
    ASSERT_EQ(store->state().status.kind(), RecordingState::Status::Kind::error);

    // The network is back within the error's three seconds; the user starts again.
    NetworkMonitorService::shared().applyReachability(NetworkMonitorService::Reachability::Online);
    clock.advance(1s);
    store->send(A::startRecording());
    ASSERT_NO_FATAL_FAILURE(startLiveRun());
    clock.advance(3s);
    settle();
    EXPECT_FALSE(seen<A::Reset>());
    EXPECT_EQ(store->state().status, RecordingState::Status::recording());

    // The release of the hotkey still stops the newer run.
    ASSERT_NO_FATAL_FAILURE(stopLiveRun(0));
    EXPECT_EQ(capture->stops, 1);
    EXPECT_EQ(store->state().status, RecordingState::Status::idle());
}

// A dictation started after a meeting's session has ended, while the
// meeting's ending still waits for the service and its connection is still
// open, requests its session on that connection: the service answers it
// there, and the dictation is typed and saved as usual.
TEST_F(RecordingOverlapFixture, ADictationWhileTheMeetingsEndingWaitsIsServedOnTheMeetingsConnection)
{
    makeTheNextStartAMeeting();
    ASSERT_NO_FATAL_FAILURE(startLiveRun());
    ASSERT_TRUE(handler->isDualChannelActive);
    store->send(A::stopRecording());
    ASSERT_TRUE(pump([&] { return handler->meetingDeferredFinalization && store->activeTaskCount() == 0; }, 5000,
        0ms));
    ASSERT_TRUE(peer->sendLive(Peer::sessionEnded(QStringLiteral("s-1"))));
    // The meeting's ending looks its speakers up at the service, waiting
    // between its tries (the test's clock stands still meanwhile).
    ASSERT_TRUE(pump(
        [&] { return logText().contains(QStringLiteral("🔄 Attempting diarization recovery via clientRecordingId")); },
        5000, 0ms));
    ASSERT_TRUE(client->isConnected());

    ASSERT_NO_FATAL_FAILURE(startLiveRun(1));
    EXPECT_EQ(peer->connections(Peer::livePath).size(), 1);
    EXPECT_EQ(sent(QStringLiteral("start_session"), 0).size(), 2);
    ASSERT_NO_FATAL_FAILURE(stopLiveRun(0));
    EXPECT_EQ(injector->injected, QStringList {kDictated});
    ASSERT_TRUE(pump([&] { return busyRecords() == 0; }, 8000, 10ms));
    int dictations = 0;
    for (const auto& record : recordsWithStatus(QStringLiteral("completed")))
        dictations += !record->isMeetingMode() && record->text() == kDictated ? 1 : 0;
    EXPECT_EQ(dictations, 1);
    EXPECT_TRUE(recordsWithStatus(QStringLiteral("pending_transcription")).empty());
}

TEST_F(RecordingOverlapFixture, NoAudioAbortDuringASlowConnectShowsItsErrorAndReturnsToIdle)
{
    Script stalled = dictationScript();
    stalled.greet = false; // the connect waits for the greeting until its time-out
    peer->setLiveScripts({stalled});
    capture->devices = {{QStringLiteral("7"), QStringLiteral("Desk Mic"), true}};
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureStarted>(); }, 5000, 0ms));
    const QString runId = handler->recordingRunId.value_or(QString());
    const auto startedAt = clock.now();

    // The microphone stays silent: one restart, then the abort, all before
    // the connect's ten seconds are up.
    ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureFailed>(); }, 8000, 5ms));
    EXPECT_LT(clock.now() - startedAt, 10s);
    EXPECT_EQ(store->state().status.kind(), RecordingState::Status::Kind::error);
    ASSERT_TRUE(pump([&] { return seen<A::Reset>(); }, 8000, 50ms));
    ASSERT_TRUE(pump([&] { return store->activeTaskCount() == 0; }, 8000));
    EXPECT_EQ(store->state().status, RecordingState::Status::idle());
    EXPECT_FALSE(handler->isStartingRecording || handler->isStoppingRecording);
    // The cut connect was not taken for a quick tap.
    EXPECT_FALSE(logText().contains(QStringLiteral("Recording cancelled by user (quick tap) [run=") + runId));
}

TEST_F(RecordingOverlapFixture, AFailedRecordCreationIsRolledBackSoTheDictationIsStillSaved)
{
    // The store refuses the record made at session start. Left pending in the
    // context, that insert would ride along with the next save and fail it.
    ASSERT_NO_FATAL_FAILURE(refuseRecordsMadeAtSessionStart());

    ASSERT_NO_FATAL_FAILURE(startLiveRun());
    EXPECT_FALSE(handler->activeRecordId);
    EXPECT_FALSE(container->mainContext().hasChanges());
    ASSERT_NO_FATAL_FAILURE(stopLiveRun(0));

    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records().front()->text(), kDictated);
    EXPECT_EQ(records().front()->status(), QStringLiteral("completed"));
}

// A new press passes its checks while a stopped meeting waits for its
// result; its start road is still on its first steps, before the meeting is
// handed over, when the key comes up (or Escape is pressed).
class MeetingHandoverTest : public RecordingOverlapFixture, public ::testing::WithParamInterface<bool> { };

TEST_P(MeetingHandoverTest, AnEndedPressWhoseStartFinishesAWaitingMeetingLeavesTheMeetingAlone)
{
    const bool cancel = GetParam();
    makeTheNextStartAMeeting();
    ASSERT_NO_FATAL_FAILURE(startLiveRun());
    ASSERT_TRUE(handler->activeRecordId);
    const QUuid meetingRecord = *handler->activeRecordId;
    store->send(A::stopRecording());
    ASSERT_TRUE(pump([&] { return handler->meetingDeferredFinalization && store->activeTaskCount() == 0; }, 5000, 0ms));
    UserSettings::shared().setMeetingMode(MeetingModePreference::off);

    // (The run's opening log line asks for the input twice; the road next.)
    capture->holdDefaultDeviceAt = capture->defaultDeviceQueries + 3;
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return capture->defaultDeviceQueries == capture->holdDefaultDeviceAt; }, 5000, 0ms));
    store->send(cancel ? A::cancelRecording() : A::stopRecording());
    settle();
    capture->defaultDeviceGate.set();

    ASSERT_TRUE(pump(
        [&] {
            return !handler->meetingDeferredFinalization && seen<A::RecordingCompleted>()
                && store->activeTaskCount() == 0;
        },
        8000, 10ms));
    settle();
    // The meeting's session was ended once, by its own stop; the press ended
    // before a session of its own, with nothing left running.
    EXPECT_EQ(sent(QStringLiteral("end_session"), 0).size(), 1);
    EXPECT_TRUE(sent(QStringLiteral("end_session"), 1).isEmpty());
    EXPECT_EQ(count<A::SessionStarted>(), 1);
    EXPECT_GE(capture->stops, capture->starts);
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(store->state().status, RecordingState::Status::idle());
    EXPECT_FALSE(handler->isStartingRecording);
    EXPECT_FALSE(handler->isStoppingRecording);
    EXPECT_TRUE(injector->injected.empty());
    std::shared_ptr<TranscriptionRecord> meeting;
    for (const auto& record : records())
        if (record->id() == meetingRecord)
            meeting = record;
    ASSERT_TRUE(meeting);
    EXPECT_EQ(meeting->text(), kDictated);
    EXPECT_FALSE(meeting->isBusy());
    EXPECT_EQ(busyRecords(), 0);
}

INSTANTIATE_TEST_SUITE_P(StopOrCancel, MeetingHandoverTest, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) { return std::string(info.param ? "Cancel" : "Stop"); });

TEST_F(RecordingOverlapFixture, AMeetingStartStoppedDuringAudioSetUpGivesTheInputBack)
{
    // A meeting on a Bluetooth headset moves the input to the built-in
    // microphone; the user cancels while the capture is opening.
    capture->devices = {{QStringLiteral("11"), QStringLiteral("Headset"), true},
        {QStringLiteral("13"), QStringLiteral("Internal Mic"), false}};
    capture->transports = {{QStringLiteral("11"), AudioDeviceTransport::bluetooth},
        {QStringLiteral("13"), AudioDeviceTransport::builtIn}};
    UserSettings::shared().setMeetingMode(MeetingModePreference::manual);
    handler->meetingSignalsProvider = [] { return RecordingSideEffects::MeetingSignals {}; };
    store->send(A::setMeetingPreConfirmed(true));
    capture->holdStart = true;
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return capture->starts == 1; }, 5000, 0ms));
    // No microphone chosen: the system default first, then the meeting's switch.
    EXPECT_EQ(capture->preferred, (std::vector<std::optional<QString>> {std::nullopt, QStringLiteral("13")}));

    store->send(A::cancelRecording());
    settle();
    capture->startGate.set();
    ASSERT_TRUE(pump([&] { return seen<A::RecordingCompleted>() && store->activeTaskCount() == 0; }, 8000));
    EXPECT_EQ(
        capture->preferred, (std::vector<std::optional<QString>> {std::nullopt, QStringLiteral("13"), std::nullopt}));
    EXPECT_FALSE(handler->didSwitchMicForDualChannel);
    EXPECT_EQ(store->state().status, RecordingState::Status::idle());
    UserSettings::shared().setMeetingMode(MeetingModePreference::off);
}

// ---- a press while the last dictation is still being processed ----

// The first dictation is released and the service withholds the end of its
// session (or, before that, its start); the user presses again and speaks.
// The press ends the first run's wait as its time-out would (its text is
// inserted and saved; without text, or without a session, its audio is kept
// pending), and the second run records from the press on: the microphone
// opens at the press, and everything it delivers from then on reaches the
// second run's backup and session, none of it twice.
enum class First { hasText, noText, noSession };

struct PressWhileProcessing {
    const char* name;
    First first;
    bool handsOff; // the toggle hotkey: hands-off goes on with the press, off with the release
    // The release comes while the first run still ends (its paste held),
    // before the second run has begun.
    bool releaseBeforeRunBegins;
    // Pressed again at once after that release, still before the run began.
    bool pressAgain;
};

class PressWhileProcessingTest : public RecordingOverlapFixture,
                                 public ::testing::WithParamInterface<PressWhileProcessing> {
protected:
    static Script sessionScript(const QString& sessionId)
    {
        Script script;
        script.onFrame = {{QStringLiteral("start_session"), {Peer::Step::json(Peer::sessionStarted(sessionId))}}};
        return script;
    }

    // The audio sequence numbers the session on `connection` received.
    QList<qint64> sentSequences(int connection) const
    {
        QList<qint64> sequences;
        for (const QJsonObject& chunk : sent(QStringLiteral("audio_chunk"), connection))
            sequences << chunk.value(QLatin1String("data")).toObject().value(QLatin1String("sequence")).toInteger();
        return sequences;
    }

    // Speaks `count` chunks into the microphone; their sequence numbers are noted.
    void speak(int count)
    {
        for (int i = 0; i < count; ++i)
            spoken << capture->sequence + i;
        capture->feed(count);
    }

    void release(bool handsOff)
    {
        if (handsOff)
            store->send(A::setHandsOff(false));
        store->send(A::stopRecording());
    }

    QList<qint64> spoken; // what was said from the second press on
};

TEST_P(PressWhileProcessingTest, TheFirstRunEndsAsAtItsTimeOutAndTheSecondRecordsFromThePress)
{
    const PressWhileProcessing row = GetParam();
    const QString second = QStringLiteral("violet harbour");
    // The toggle hotkey and the pending queue hear when nothing records any more.
    int stopped = 0;
    const NotificationCenter::Token stopObserver
        = NotificationCenter::shared().observe(PendingTranscriptionManager::realTimeRecordingStoppedNotification,
            nullptr, [&](const Notification&) { ++stopped; });
    const auto removeObserver = qScopeGuard([&] { NotificationCenter::shared().removeObserver(stopObserver); });
    // Without a session the service takes the first session's request in and never answers it.
    peer->setLiveScripts({row.first == First::noSession ? Script {} : sessionScript(QStringLiteral("s-1")),
        sessionScript(QStringLiteral("s-2"))});

    // The first dictation runs, is released, and waits for its session's end
    // (or start).
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureStarted>(); }, 5000, 0ms));
    capture->feed(1);
    std::optional<QUuid> firstRecord;
    if (row.first == First::noSession) {
        capture->feed(1);
        ASSERT_TRUE(pump([&] { return handler->startRecordingTask && handler->startRecordingTask->isFinished(); }));
        ASSERT_FALSE(seen<A::SessionStarted>());
    } else {
        ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }, 5000, 0ms));
        clock.advance(100ms);
        capture->feed(1);
        ASSERT_TRUE(pump([&] { return sent(QStringLiteral("audio_chunk"), 0).size() == 2; }, 5000, 0ms));
        if (row.first == First::hasText) {
            ASSERT_TRUE(peer->sendLive(Peer::final(kDictated)));
            ASSERT_TRUE(pump([&] { return client->bestAvailableText() == kDictated; }, 5000, 0ms));
        }
        ASSERT_TRUE(handler->activeRecordId);
        firstRecord = handler->activeRecordId;
    }
    ASSERT_TRUE(handler->audioFileWriter);
    const QString firstAudio = handler->audioFileWriter->recordingId();
    store->send(A::stopRecording());
    if (row.first == First::noSession) {
        ASSERT_TRUE(pump([&] { return logText().contains(QStringLiteral("waiting up to 12s for it")); }, 5000, 0ms));
    } else {
        ASSERT_TRUE(pump([&] { return !sent(QStringLiteral("end_session"), 0).isEmpty(); }, 5000, 0ms));
    }
    settle();
    ASSERT_EQ(store->state().status, RecordingState::Status::processing());
    ASSERT_FALSE(seen<A::RecordingCompleted>());
    injector->hold = row.releaseBeforeRunBegins;

    // The second press, and speech at once.
    if (row.handsOff)
        store->send(A::setHandsOff(true));
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return capture->starts == 2; }, 5000, 0ms)) << "the microphone did not open at the press";
    speak(3);
    if (row.releaseBeforeRunBegins) {
        ASSERT_TRUE(pump([&] { return injector->injected.size() == 1; }, 5000, 0ms));
        EXPECT_EQ(store->state().status, RecordingState::Status::processing());
        release(row.handsOff);
        speak(1);
        if (row.pressAgain) {
            if (row.handsOff)
                store->send(A::setHandsOff(true));
            store->send(A::startRecording());
            speak(2);
        }
        settle();
        injector->gate.set();
    }

    // The second run begins once the first has ended, on a connection of its own.
    const int sessions = row.first == First::noSession ? 1 : 2;
    ASSERT_TRUE(pump([&] { return count<A::SessionStarted>() == sessions; }, 8000))
        << logText().right(3000).toStdString();
    EXPECT_EQ(count<A::RecordingCompleted>(), 1);
    EXPECT_EQ(stopped, 0) << "the first run's end was announced though the press records on";
    const bool stillHeld = !row.releaseBeforeRunBegins || row.pressAgain;
    ASSERT_TRUE(pump([&] { return handler->startRecordingTask && handler->startRecordingTask->isFinished(); }, 5000));
    if (stillHeld) {
        EXPECT_EQ(store->state().status, RecordingState::Status::recording());
        EXPECT_EQ(store->state().isHandsOff, row.handsOff);
        speak(2);
        ASSERT_TRUE(pump([&] { return sentSequences(1).size() == spoken.size(); }, 5000, 0ms));
        release(row.handsOff);
    }
    ASSERT_TRUE(pump([&] { return !sent(QStringLiteral("end_session"), 1).isEmpty(); }, 8000))
        << logText().right(3000).toStdString();
    ASSERT_TRUE(peer->sendLive(Peer::final(second)));
    ASSERT_TRUE(peer->sendLive(Peer::sessionEnded(QStringLiteral("s-2"))));
    ASSERT_TRUE(pump([&] { return count<A::RecordingCompleted>() == 2 && store->activeTaskCount() == 0; }, 8000))
        << logText().right(3000).toStdString();

    // The first run ended once, as at its time-out: its text inserted and
    // completed, or, without text or session, its audio kept for a later
    // transcription.
    // Without a session the record of the first run is made for its pending audio.
    const auto first = [&] {
        for (const auto& record : records())
            if (firstRecord ? record->id() == *firstRecord : record->pendingAudioId() == firstAudio)
                return record;
        return std::shared_ptr<TranscriptionRecord>();
    }();
    ASSERT_TRUE(first);
    const auto firstMetadata = AudioFileWriter::readMetadata(firstAudio);
    ASSERT_TRUE(firstMetadata);
    const QString log = logText();
    switch (row.first) {
    case First::hasText:
        EXPECT_EQ(first->status(), QString::fromLatin1(TranscriptionRecord::StatusCompleted));
        EXPECT_EQ(first->text(), kDictated);
        EXPECT_EQ(injector->injected, (QStringList {kDictated, second}));
        EXPECT_FALSE(firstMetadata->isPending());
        break;
    case First::noText:
        EXPECT_EQ(first->status(), QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription));
        EXPECT_EQ(first->pendingAudioId(), firstAudio);
        EXPECT_EQ(firstMetadata->reason, QStringLiteral("empty_text_from_server"));
        EXPECT_EQ(injector->injected, QStringList {second});
        break;
    case First::noSession:
        EXPECT_EQ(first->status(), QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription));
        EXPECT_TRUE(firstMetadata->isPending());
        EXPECT_EQ(firstMetadata->reason, QStringLiteral("stop_before_session_started"));
        EXPECT_EQ(injector->injected, QStringList {second});
        break;
    }
    EXPECT_EQ(firstMetadata->chunkCount, 2);
    if (row.first == First::noSession) {
        EXPECT_TRUE(sent(QStringLiteral("end_session"), 0).isEmpty());
        EXPECT_TRUE(log.contains(QStringLiteral("⏭️ A new press ends the wait for session_started")));
        EXPECT_EQ(log.count(QStringLiteral("🛟 session_started never arrived after stop")), 1);
    } else {
        EXPECT_EQ(sent(QStringLiteral("end_session"), 0).size(), 1);
        EXPECT_TRUE(log.contains(QStringLiteral("⏭️ A new press ends the wait for session_ended")));
        EXPECT_EQ(log.count(QStringLiteral("⚠️ session_ended not received in")), 1);
    }
    EXPECT_FALSE(log.contains(QStringLiteral("ignoring"))) << log.toStdString();

    // The second run holds everything said from the press on, once, in order:
    // in its session and in its backup; its record has its own text.
    EXPECT_EQ(sentSequences(1), spoken);
    std::shared_ptr<TranscriptionRecord> secondRecord;
    for (const auto& record : records())
        if (record->id() != first->id())
            secondRecord = record;
    ASSERT_TRUE(secondRecord);
    EXPECT_EQ(records().size(), 2u);
    EXPECT_EQ(secondRecord->status(), QString::fromLatin1(TranscriptionRecord::StatusCompleted));
    EXPECT_EQ(secondRecord->text(), second);
    ASSERT_TRUE(secondRecord->audioRetainedId());
    const auto secondMetadata = AudioFileWriter::readMetadata(*secondRecord->audioRetainedId());
    ASSERT_TRUE(secondMetadata);
    EXPECT_EQ(secondMetadata->chunkCount, spoken.size());
    EXPECT_EQ(busyRecords(), 0);
    EXPECT_EQ(capture->starts, 2);
    EXPECT_EQ(capture->stops, 2);
    EXPECT_EQ(store->state().status, RecordingState::Status::idle());
    EXPECT_FALSE(store->state().isHandsOff);
    EXPECT_EQ(stopped, 1);
}

INSTANTIATE_TEST_SUITE_P(Presses, PressWhileProcessingTest,
    ::testing::Values(PressWhileProcessing {"Hold", First::hasText, false, false, false},
        PressWhileProcessing {"HoldFirstWithoutText", First::noText, false, false, false},
        PressWhileProcessing {"HoldFirstWithoutSession", First::noSession, false, false, false},
        PressWhileProcessing {"Toggle", First::hasText, true, false, false},
        PressWhileProcessing {"ReleasedBeforeTheRunBegins", First::hasText, false, true, false},
        PressWhileProcessing {"ToggledOffBeforeTheRunBegins", First::hasText, true, true, false},
        PressWhileProcessing {"ReleasedAndPressedAgainBeforeTheRunBegins", First::hasText, false, true, true}),
    [](const ::testing::TestParamInfo<PressWhileProcessing>& info) { return std::string(info.param.name); });

} // namespace
