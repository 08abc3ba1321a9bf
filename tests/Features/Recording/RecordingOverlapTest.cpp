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

#include <QDir>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>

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
    // Answers at once, or once `answer` is set while holdQuestion is on.
    QCoro::Task<bool> hasFocusedTextField() override
    {
        ++asked;
        if (holdQuestion)
            co_await answer;
        co_return true;
    }
    std::optional<QString> getActiveApplicationName() override { return std::nullopt; }

    bool hold = false;
    AsyncEvent gate;
    QStringList injected;
    bool holdQuestion = false;
    AsyncEvent answer;
    int asked = 0;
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
        // The cancel reached the start it was aimed at: nothing captured or
        // connected. The start's checks end it once they run, which a loaded
        // machine may reach after the settling above.
        EXPECT_TRUE(pump(
            [&] {
                return !handler->isStartingRecording
                    && store->state().status.kind() == RecordingState::Status::Kind::idle;
            },
            5000, 0ms))
            << "the cancelled start is still under way";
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
    // A new press leaves the first run's wait for its session's end alone:
    // that end comes as it would have without the press.
    const bool waitsForSessionEnd
        = row.stage == Stage::waitingForSessionEnd || (meeting && handler->meetingDeferredFinalization);
    if (row.event == Event::newStart && (row.stage == Stage::waitingForSessionEnd || row.stage == Stage::pasteHeld)) {
        // Meanwhile the press records: its microphone opened at the press,
        // and the first run has not ended for it.
        EXPECT_EQ(capture->starts, 2);
        EXPECT_FALSE(seen<A::RecordingCompleted>());
        EXPECT_EQ(injector->injected.size(), size_t(pastesBefore));
    }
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
        if (meeting) {
            EXPECT_FALSE(firstMetadata->isPending());
        }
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
    // Both dictations' texts land, the first before the second, each once.
    if (row.event == Event::newStart && !meeting) {
        EXPECT_EQ(injector->injected, (QStringList {kDictated, kDictated}));
    }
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

// The first dictation is released and waits for the service (its session's
// end, or before that its start); the user presses the hotkey again and
// speaks. What must hold:
// - The first run ends exactly as it would have without the press: its text
//   is inserted when it arrives, or its audio is kept pending at its own
//   time-out.
// - Meanwhile the press records: its microphone opens at the press, and every
//   chunk goes at once into a backup of its own. The release (or the toggle's
//   second press) stops that microphone then and there: nothing said after it
//   is the press's. A tap is the tap it is.
// - Once the first run has ended, the press's run takes over what the press
//   holds, and holds exactly what was said between its press and its
//   release, whatever its start then does (connects, stalls or fails): in its
//   backup and, when it connects, in its session, once each and in order.
// - The texts land in the order of the presses, each once. A press again
//   after a release is a press of its own, behind the first.
enum class First { textInTime, noText, noSession };
enum class Press {
    releasedAfterItsRunBegan,
    releasedBefore,
    toggledOffAfterItsRunBegan,
    toggledOffBefore,
    tap,
    releasedAndPressedAgain
};
enum class NewStart { connects, stalls, fails };

struct PressRow {
    First first;
    Press press;
    NewStart start;
};

std::string pressRowName(const ::testing::TestParamInfo<PressRow>& info)
{
    static const char* firsts[] = {"FirstTextInTime", "FirstWithoutText", "FirstWithoutSession"};
    static const char* presses[] = {"ReleasedAfterItsRunBegan", "ReleasedBefore", "ToggledOffAfterItsRunBegan",
        "ToggledOffBefore", "Tap", "ReleasedAndPressedAgain"};
    static const char* starts[] = {"Connects", "Stalls", "Fails"};
    return std::string(firsts[int(info.param.first)]) + "_" + presses[int(info.param.press)] + "_"
        + starts[int(info.param.start)];
}

class PressWhileProcessingFixture : public RecordingOverlapFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(RecordingOverlapFixture::SetUp());
        QDir(AudioFileWriter::pendingAudioDirectory()).removeRecursively();
        stopObserver
            = NotificationCenter::shared().observe(PendingTranscriptionManager::realTimeRecordingStoppedNotification,
                nullptr, [this](const Notification&) { ++stopped; });
    }
    void TearDown() override
    {
        if (stopObserver)
            NotificationCenter::shared().removeObserver(*stopObserver);
        RecordingOverlapFixture::TearDown();
    }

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

    // Speaks `count` chunks into the microphone; their sequence numbers are
    // noted in `into` (none: said while no press records).
    void speak(int count, QList<qint64>* into = nullptr)
    {
        for (int i = 0; i < count && into; ++i)
            *into << capture->sequence + i;
        capture->feed(count);
    }

    // The hold hotkey, or the toggle hotkey (hands-off on with the press, off with the release).
    void press(bool toggle)
    {
        if (toggle)
            store->send(A::setHandsOff(true));
        store->send(A::startRecording());
    }
    void release(bool toggle)
    {
        if (toggle)
            store->send(A::setHandsOff(false));
        store->send(A::stopRecording());
    }

    // The first dictation runs, is released, and waits for its session's end
    // (or, without a session, for its start). Its record (none without a
    // session) and its backup.
    void runFirstDictationUntilItWaits(First first)
    {
        store->send(A::startRecording());
        ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureStarted>(); }, 5000, 0ms));
        capture->feed(1);
        if (first == First::noSession) {
            capture->feed(1);
            ASSERT_TRUE(pump([&] { return handler->startRecordingTask && handler->startRecordingTask->isFinished(); }));
            ASSERT_FALSE(seen<A::SessionStarted>());
        } else {
            ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }, 5000, 0ms));
            clock.advance(100ms);
            capture->feed(1);
            ASSERT_TRUE(pump([&] { return sent(QStringLiteral("audio_chunk"), 0).size() == 2; }, 5000, 0ms));
            firstRecord = handler->activeRecordId;
            ASSERT_TRUE(firstRecord);
        }
        ASSERT_TRUE(handler->audioFileWriter);
        firstAudio = handler->audioFileWriter->recordingId();
        store->send(A::stopRecording());
        if (first == First::noSession)
            ASSERT_TRUE(
                pump([&] { return logText().contains(QStringLiteral("waiting up to 12s for it")); }, 5000, 0ms));
        else
            ASSERT_TRUE(pump([&] { return !sent(QStringLiteral("end_session"), 0).isEmpty(); }, 5000, 0ms));
        settle();
        ASSERT_EQ(store->state().status, RecordingState::Status::processing());
        ASSERT_FALSE(seen<A::RecordingCompleted>());
    }

    // Answers, once each, the later sessions (connections 1 and 2) that have
    // asked to end: with their text from `texts`, then the session's end.
    void answerEndedSessions(const QStringList& texts)
    {
        for (int connection = 1; connection <= 2; ++connection) {
            if (answeredSessions.contains(connection) || sent(QStringLiteral("end_session"), connection).isEmpty())
                continue;
            answeredSessions << connection;
            peer->sendLive(Peer::final(texts.at(connection - 1)));
            peer->sendLive(Peer::sessionEnded(QStringLiteral("s-%1").arg(connection + 1)));
        }
    }

    // Nothing runs, waits or is still being written. The program ends a run
    // without waiting for the disk: the backups' appends, flush and close run
    // on their writers' workers, which a busy machine may hold back well
    // after the run has ended.
    bool allEnded() const
    {
        const auto written = [](const QString& id) { return !AudioFileWriter::isActivelyWriting(id); };
        return store->state().status == RecordingState::Status::idle() && store->activeTaskCount() == 0
            && !handler->isStartingRecording && !handler->isRunEnding() && clock.pendingCount() == 0
            && written(firstAudio) && std::all_of(backups.begin(), backups.end(), written);
    }

    // A further press of the hold hotkey, the microphone's third opening: two
    // chunks said while it is held (noted in `said`), one after its release.
    void holdAThirdPress(QList<qint64>& said)
    {
        press(false);
        ASSERT_TRUE(pump([&] { return capture->starts == 3; }, 5000, 0ms)) << logText().right(3000).toStdString();
        settle();
        notePressBackup();
        speak(2, &said);
        release(false);
        settle();
        speak(1);
    }

    // Notes the backup the press has just opened: the new recording in the
    // pending-audio folder (a capture of the computer's sound has no
    // metadata of its own).
    void notePressBackup()
    {
        const QDir folder(AudioFileWriter::pendingAudioDirectory());
        for (const QString& name : folder.entryList({QStringLiteral("*.pcm")}, QDir::Files)) {
            const QString id = name.chopped(4);
            if (id != firstAudio && !backups.contains(id) && AudioFileWriter::readMetadata(id))
                backups << id;
        }
    }

    std::shared_ptr<TranscriptionRecord> recordWithAudio(const QString& id)
    {
        for (const auto& record : records())
            if (record->pendingAudioId() == id || record->audioRetainedId() == id)
                return record;
        return nullptr;
    }

    std::shared_ptr<TranscriptionRecord> firstRunsRecord()
    {
        for (const auto& record : records())
            if (firstRecord ? record->id() == *firstRecord : record->pendingAudioId() == firstAudio)
                return record;
        return nullptr;
    }

    std::optional<QUuid> firstRecord;
    QString firstAudio;
    QStringList backups; // the presses' backups, in the order of the presses
    QSet<int> answeredSessions;
    int stopped = 0; // "nothing records any more", as the toggle hotkey and the pending queue hear it
    std::optional<NotificationCenter::Token> stopObserver;
};

class PressWhileProcessingTest : public PressWhileProcessingFixture, public ::testing::WithParamInterface<PressRow> { };

TEST_P(PressWhileProcessingTest, TheFirstRunEndsAsItWouldAndTheSecondHoldsExactlyWhatWasSaidWhileItWasHeld)
{
    const PressRow row = GetParam();
    const bool toggle = row.press == Press::toggledOffBefore || row.press == Press::toggledOffAfterItsRunBegan;
    const bool releasedBefore
        = row.press != Press::releasedAfterItsRunBegan && row.press != Press::toggledOffAfterItsRunBegan;
    const bool pressedAgain = row.press == Press::releasedAndPressedAgain;
    const bool tap = row.press == Press::tap;
    const QStringList laterTexts {QStringLiteral("violet harbour"), QStringLiteral("amber meadow")};

    // Without a session the service takes the first session's request in and
    // never answers it. The later runs' connections start their sessions,
    // stall before the greeting, or have their upgrades refused.
    Script stalled;
    stalled.greet = false;
    const Script later2 = row.start == NewStart::stalls ? stalled : sessionScript(QStringLiteral("s-2"));
    const Script later3 = row.start == NewStart::stalls ? stalled : sessionScript(QStringLiteral("s-3"));
    peer->setLiveScripts(
        {row.first == First::noSession ? Script {} : sessionScript(QStringLiteral("s-1")), later2, later3});
    ASSERT_NO_FATAL_FAILURE(runFirstDictationUntilItWaits(row.first));
    if (row.start == NewStart::fails)
        peer->refuseLiveUpgrades(403);
    const Clock::TimePoint firstStopped = clock.now();

    // The second press, with speech at once; released (and pressed again)
    // while the first run still waits, or held on.
    QList<qint64> said2;
    QList<qint64> said3;
    press(toggle);
    ASSERT_TRUE(pump([&] { return capture->starts == 2; }, 5000, 0ms)) << "the microphone did not open at the press";
    settle();
    notePressBackup();
    if (!tap)
        speak(3, &said2);
    if (releasedBefore) {
        release(toggle);
        settle();
        speak(1); // after the release
        if (pressedAgain) {
            ASSERT_NO_FATAL_FAILURE(holdAThirdPress(said3));
        }
    }
    settle();
    EXPECT_EQ(store->state().status, RecordingState::Status::processing());
    EXPECT_FALSE(seen<A::RecordingCompleted>()) << "the press ended the first run's wait";
    EXPECT_TRUE(injector->injected.isEmpty());

    // The first run ends as it would have: with its text when the service
    // sends it, or at its own time-out.
    switch (row.first) {
    case First::textInTime:
        ASSERT_TRUE(peer->sendLive(Peer::final(kDictated)));
        ASSERT_TRUE(peer->sendLive(Peer::sessionEnded(QStringLiteral("s-1"))));
        break;
    case First::noText:
    case First::noSession: break;
    }
    ASSERT_TRUE(pump([&] { return seen<A::RecordingCompleted>(); }, 15000, row.first == First::textInTime ? 1ms : 50ms))
        << logText().right(3000).toStdString();
    const auto waited = clock.now() - firstStopped;
    if (row.first == First::noText) {
        EXPECT_GE(waited, 30s);
    }
    if (row.first == First::noSession) {
        EXPECT_GE(waited, 12s);
    }
    if (row.first == First::textInTime) {
        EXPECT_LT(waited, 12s);
    }
    // Its text went in before anything of the second press's run.
    EXPECT_EQ(injector->injected, row.first == First::textInTime ? QStringList {kDictated} : QStringList {});

    // The second press's run begins and takes the press over.
    ASSERT_TRUE(pump([&] { return count<A::AudioCaptureStarted>() == 2; }, 5000, 0ms))
        << logText().right(3000).toStdString();
    EXPECT_EQ(stopped, 0) << "the first run's end was announced though a press records on";
    if (!releasedBefore) {
        // Held on: the run records on from the press's microphone. Released
        // once its session runs, while its connection stalls, or once its
        // start has failed (which stopped the microphone).
        EXPECT_EQ(store->state().isHandsOff, toggle);
        EXPECT_EQ(capture->starts, 2) << "the run opened a microphone of its own";
        speak(2, &said2);
        const int sessions = row.first == First::noSession ? 1 : 2;
        if (row.start == NewStart::connects) {
            ASSERT_TRUE(pump([&] { return count<A::SessionStarted>() == sessions; }, 5000))
                << logText().right(3000).toStdString();
        }
        if (row.start == NewStart::fails) {
            ASSERT_TRUE(pump([&] { return seen<A::RecordingFailed>(); }, 5000)) << logText().right(3000).toStdString();
        }
        speak(1, row.start == NewStart::fails ? nullptr : &said2);
        release(toggle);
        settle();
        speak(1);
    }

    // Everything runs to its end: each session's end is answered with its
    // text; a stalled connection meets its time-out.
    const bool ended = pump(
        [&] {
            answerEndedSessions(laterTexts);
            return allEnded();
        },
        20000, 20ms);
    ASSERT_TRUE(ended) << logText().right(4000).toStdString();
    settle();

    // The first run: completed with its text and inserted once, or kept
    // pending at its time-out.
    const auto first = firstRunsRecord();
    ASSERT_TRUE(first);
    const auto firstMetadata = AudioFileWriter::readMetadata(firstAudio);
    ASSERT_TRUE(firstMetadata);
    EXPECT_EQ(firstMetadata->chunkCount, 2);
    switch (row.first) {
    case First::textInTime:
        EXPECT_EQ(first->status(), QString::fromLatin1(TranscriptionRecord::StatusCompleted));
        EXPECT_EQ(first->text(), kDictated);
        EXPECT_FALSE(firstMetadata->isPending());
        break;
    case First::noText:
        EXPECT_EQ(first->status(), QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription));
        EXPECT_EQ(firstMetadata->reason, QStringLiteral("empty_text_from_server"));
        break;
    case First::noSession:
        EXPECT_EQ(first->status(), QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription));
        EXPECT_EQ(firstMetadata->reason, QStringLiteral("stop_before_session_started"));
        EXPECT_TRUE(sent(QStringLiteral("end_session"), 0).isEmpty());
        break;
    }

    // Each later press: a backup of its own with exactly what was said
    // between its press and its release, and, when its run connected, a
    // session with the same chunks, once each and in order, and its text.
    ASSERT_EQ(backups.size(), pressedAgain ? 2 : 1) << logText().right(3000).toStdString();
    QStringList expectedInsertions;
    if (row.first == First::textInTime)
        expectedInsertions << kDictated;
    const QList<QList<qint64>> said {said2, said3};
    size_t expectedRecords = 1;
    for (int i = 0; i < backups.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "the second press" : "the third press");
        const QString& backup = backups.at(i);
        const int connection = i + 1;
        if (tap) {
            // Nothing was said: the run ends as a tap does, with nothing kept.
            EXPECT_FALSE(recordWithAudio(backup));
            EXPECT_FALSE(AudioFileWriter::audioFilesExist(backup));
            EXPECT_TRUE(logText().contains(QStringLiteral("reason=completed(quick_cancel_no_session)")));
            EXPECT_TRUE(sent(QStringLiteral("start_session"), connection).isEmpty());
            continue;
        }
        ++expectedRecords;
        const auto record = recordWithAudio(backup);
        ASSERT_TRUE(record) << backup.toStdString();
        const auto metadata = AudioFileWriter::readMetadata(backup);
        ASSERT_TRUE(metadata);
        EXPECT_EQ(metadata->chunkCount, said.at(i).size());
        EXPECT_EQ(AudioFileWriter::pcmFileSize(backup).value_or(-1), said.at(i).size() * 3200);
        EXPECT_EQ(record->userId(), QStringLiteral("user-1"));
        if (row.start == NewStart::connects) {
            EXPECT_EQ(sentSequences(connection), said.at(i));
            EXPECT_EQ(record->status(), QString::fromLatin1(TranscriptionRecord::StatusCompleted));
            EXPECT_EQ(record->text(), laterTexts.at(i));
            EXPECT_FALSE(metadata->isPending());
            expectedInsertions << laterTexts.at(i);
        } else {
            EXPECT_EQ(record->status(), QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription));
            EXPECT_TRUE(metadata->isPending());
        }
    }
    // Nothing reached any session but the runs' own.
    if (row.start != NewStart::connects) {
        for (int connection = 1; connection <= 2; ++connection)
            EXPECT_TRUE(sent(QStringLiteral("audio_chunk"), connection).isEmpty());
    }
    EXPECT_EQ(injector->injected, expectedInsertions);
    EXPECT_EQ(records().size(), expectedRecords);
    EXPECT_EQ(busyRecords(), 0);
    // Every microphone opened was stopped; none opened after a release.
    EXPECT_EQ(capture->starts, pressedAgain ? 3 : 2);
    EXPECT_GE(capture->stops, capture->starts);
    EXPECT_EQ(store->state().status, RecordingState::Status::idle());
    EXPECT_FALSE(store->state().isHandsOff);
    EXPECT_GE(stopped, 1);
}

// A press that waits for its run ends otherwise: Escape, the account's end
// or the quit. Each ends it as its run would have been ended: one still
// recording is cancelled with Escape or the account (nothing kept, its backup
// removed), one released already keeps its audio for the history under its
// own account (nothing inserted), and the quit keeps what either holds as a
// pending recording, as it keeps every run's audio. No run begins for it.
enum class WaitingPressEnd { escape, signOut, quit };

struct WaitingPressEndRow {
    WaitingPressEnd end;
    bool released;
};

class WaitingPressEndTest : public PressWhileProcessingFixture,
                            public ::testing::WithParamInterface<WaitingPressEndRow> { };

TEST_P(WaitingPressEndTest, ItEndsAsItsRunWouldHaveEnded)
{
    const WaitingPressEndRow row = GetParam();
    peer->setLiveScripts({sessionScript(QStringLiteral("s-1"))});
    ASSERT_NO_FATAL_FAILURE(runFirstDictationUntilItWaits(First::textInTime));
    ASSERT_TRUE(peer->sendLive(Peer::final(kDictated)));
    ASSERT_TRUE(pump([&] { return client->bestAvailableText() == kDictated; }, 5000, 0ms));

    QList<qint64> said;
    press(false);
    ASSERT_TRUE(pump([&] { return capture->starts == 2; }, 5000, 0ms));
    settle();
    notePressBackup();
    speak(3, &said);
    if (row.released) {
        release(false);
        settle();
        speak(1);
    }

    std::optional<TaskHandle> quitting;
    switch (row.end) {
    case WaitingPressEnd::escape: store->send(A::cancelRecording()); break;
    case WaitingPressEnd::signOut:
        AuthService::shared().setCurrentUser(std::nullopt);
        handler->endRunForAccountChange();
        break;
    case WaitingPressEnd::quit: {
        handler->keepStoppedMeetingBeforeQuit();
        std::shared_ptr<RecordingSideEffects> quitter = handler;
        quitting = TaskHandle::start([quitter](CancellationToken) { return quitter->keptBeforeQuit(); });
        ASSERT_TRUE(pump([&] { return quitting->isFinished(); }, 5000, 0ms));
        break;
    }
    }
    settle();
    speak(1); // after the end: nobody records
    if (row.end == WaitingPressEnd::quit) { // a dictation's stop goes on waiting: its answer comes
        ASSERT_TRUE(peer->sendLive(Peer::sessionEnded(QStringLiteral("s-1"))));
    }
    ASSERT_TRUE(pump([&] { return seen<A::RecordingCompleted>() && allEnded(); }, 8000, 20ms))
        << logText().right(3000).toStdString();
    settle();

    // No run began for the press; its microphone was stopped.
    EXPECT_EQ(count<A::AudioCaptureStarted>(), 1);
    EXPECT_EQ(peer->liveUpgradeAttempts(), 1);
    EXPECT_EQ(capture->starts, 2);
    EXPECT_EQ(capture->stops, 2);
    EXPECT_EQ(injector->injected, row.end == WaitingPressEnd::quit ? QStringList {kDictated} : QStringList {});

    ASSERT_EQ(backups.size(), 1);
    const bool kept = row.released || row.end == WaitingPressEnd::quit;
    const auto record = recordWithAudio(backups.first());
    const auto metadata = AudioFileWriter::readMetadata(backups.first());
    if (!kept) {
        EXPECT_FALSE(record);
        EXPECT_FALSE(AudioFileWriter::audioFilesExist(backups.first()));
        EXPECT_EQ(records().size(), 1u);
        return;
    }
    ASSERT_TRUE(record);
    ASSERT_TRUE(metadata);
    EXPECT_TRUE(metadata->isPending());
    EXPECT_EQ(metadata->chunkCount, said.size());
    EXPECT_EQ(AudioFileWriter::pcmFileSize(backups.first()).value_or(-1), said.size() * 3200);
    EXPECT_EQ(metadata->userId, QStringLiteral("user-1"));
    EXPECT_EQ(metadata->reason,
        row.end == WaitingPressEnd::quit
            ? QStringLiteral("app_quit")
            : (row.end == WaitingPressEnd::escape ? QStringLiteral("cancelled_while_waiting")
                                                  : QStringLiteral("account_changed")));
    EXPECT_EQ(record->status(), QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription));
    EXPECT_EQ(record->userId(), QStringLiteral("user-1"));
    EXPECT_EQ(records().size(), 2u);
}

std::string waitingPressEndName(const ::testing::TestParamInfo<WaitingPressEndRow>& info)
{
    static const char* ends[] = {"Escape", "SignOut", "Quit"};
    return std::string(ends[int(info.param.end)]) + (info.param.released ? "_Released" : "_StillHeld");
}

INSTANTIATE_TEST_SUITE_P(Ends, WaitingPressEndTest,
    ::testing::Values(WaitingPressEndRow {WaitingPressEnd::escape, false},
        WaitingPressEndRow {WaitingPressEnd::escape, true}, WaitingPressEndRow {WaitingPressEnd::signOut, false},
        WaitingPressEndRow {WaitingPressEnd::signOut, true}, WaitingPressEndRow {WaitingPressEnd::quit, false},
        WaitingPressEndRow {WaitingPressEnd::quit, true}),
    waitingPressEndName);

// Moments the press's own road adds. A press again while the released
// press's run begins (the store shows it connecting, its stop not yet come) is
// a press of its own, behind it, not a second start of that run. A release
// while the press's microphone still opens stops it as soon as it is open:
// nothing said after the release is recorded, and the run ends as a tap. A
// release, or Escape, between the previous run's end and the press's start
// (the store shows idle for a moment) is the press's.
enum class PressMoment {
    pressedWhileTheReleasedRunBegins,
    releasedWhileTheMicrophoneOpens,
    releasedBetweenTheRuns,
    cancelledBetweenTheRuns
};

class PressMomentTest : public PressWhileProcessingFixture, public ::testing::WithParamInterface<PressMoment> { };

TEST_P(PressMomentTest, EachPressHoldsWhatWasSaidWhileItWasHeld)
{
    const PressMoment moment = GetParam();
    const bool betweenTheRuns
        = moment == PressMoment::releasedBetweenTheRuns || moment == PressMoment::cancelledBetweenTheRuns;
    if (betweenTheRuns) {
        // As soon as the store has taken the first run's end, before the
        // press's start comes: the release or Escape.
        store = makeRecordingStore(handler, actions, [this, moment](const RecordingAction& action) {
            if (!action.is<A::RecordingCompleted>() || count<A::RecordingCompleted>() != 1)
                return;
            postToMainThread([this, moment] {
                EXPECT_EQ(store->state().status, RecordingState::Status::idle());
                EXPECT_EQ(count<A::StartRecording>(), 2) << "the press's start came first";
                store->send(moment == PressMoment::releasedBetweenTheRuns ? A::stopRecording() : A::cancelRecording());
            });
        });
    }
    peer->setLiveScripts({sessionScript(QStringLiteral("s-1")), sessionScript(QStringLiteral("s-2")),
        sessionScript(QStringLiteral("s-3"))});
    ASSERT_NO_FATAL_FAILURE(runFirstDictationUntilItWaits(First::textInTime));
    const QStringList laterTexts {QStringLiteral("violet harbour"), QStringLiteral("amber meadow")};

    QList<qint64> said2;
    QList<qint64> said3;
    if (moment == PressMoment::releasedWhileTheMicrophoneOpens)
        capture->holdStart = true;
    press(false);
    ASSERT_TRUE(pump([&] { return capture->starts == 2; }, 5000, 0ms));
    if (moment == PressMoment::releasedWhileTheMicrophoneOpens) {
        release(false);
        settle();
        capture->holdStart = false;
        capture->startGate.set();
        settle();
        notePressBackup();
        speak(2); // after the release, once the microphone is open
    } else if (betweenTheRuns) {
        settle();
        notePressBackup();
        speak(3, moment == PressMoment::releasedBetweenTheRuns ? &said2 : nullptr);
    } else {
        settle();
        notePressBackup();
        speak(3, &said2);
        release(false);
        settle();
        // The released press's run will wait at its start's first question
        // to the microphone (the run's banner).
        capture->holdDefaultDeviceAt = capture->defaultDeviceQueries + 1;
    }

    ASSERT_TRUE(peer->sendLive(Peer::final(kDictated)));
    ASSERT_TRUE(peer->sendLive(Peer::sessionEnded(QStringLiteral("s-1"))));
    ASSERT_TRUE(pump([&] { return seen<A::RecordingCompleted>(); }, 5000));
    if (betweenTheRuns) {
        settle();
        speak(1); // after the release or Escape
    }
    if (moment == PressMoment::pressedWhileTheReleasedRunBegins) {
        ASSERT_TRUE(pump([&] { return handler->isStartingRecording; }, 5000, 0ms));
        settle();
        EXPECT_EQ(store->state().status, RecordingState::Status::connecting());
        ASSERT_NO_FATAL_FAILURE(holdAThirdPress(said3));
        capture->defaultDeviceGate.set();
    }

    const int runs = moment == PressMoment::pressedWhileTheReleasedRunBegins
        ? 3
        : (moment == PressMoment::cancelledBetweenTheRuns ? 1 : 2);
    ASSERT_TRUE(pump(
        [&] {
            answerEndedSessions(laterTexts);
            return count<A::RecordingCompleted>() >= runs && allEnded();
        },
        10000, 20ms))
        << logText().right(4000).toStdString();
    settle();

    if (moment == PressMoment::releasedWhileTheMicrophoneOpens || moment == PressMoment::cancelledBetweenTheRuns) {
        // Nothing of the press is kept: opened after its release and stopped
        // at once (its run ends as a tap), or thrown away with Escape while
        // it still recorded (no run begins for it).
        ASSERT_EQ(backups.size(), 1);
        EXPECT_FALSE(AudioFileWriter::audioFilesExist(backups.first()));
        EXPECT_EQ(injector->injected, QStringList {kDictated});
        EXPECT_EQ(records().size(), 1u);
        EXPECT_TRUE(sent(QStringLiteral("start_session"), 1).isEmpty());
        EXPECT_EQ(capture->starts, 2);
        EXPECT_GE(capture->stops, 2);
        if (moment == PressMoment::cancelledBetweenTheRuns) {
            EXPECT_EQ(count<A::AudioCaptureStarted>(), 1);
        }
        return;
    }
    const QList<QList<qint64>> said {said2, said3};
    ASSERT_EQ(backups.size(), runs - 1);
    QStringList expectedInsertions {kDictated};
    for (int i = 0; i < backups.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "the second press" : "the press while its run began");
        const auto record = recordWithAudio(backups.at(i));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->text(), laterTexts.at(i));
        EXPECT_EQ(sentSequences(i + 1), said.at(i));
        const auto metadata = AudioFileWriter::readMetadata(backups.at(i));
        ASSERT_TRUE(metadata);
        EXPECT_EQ(metadata->chunkCount, said.at(i).size());
        expectedInsertions << laterTexts.at(i);
    }
    EXPECT_EQ(injector->injected, expectedInsertions);
    EXPECT_EQ(records().size(), size_t(runs));
    EXPECT_EQ(capture->starts, runs);
}

std::string pressMomentName(const ::testing::TestParamInfo<PressMoment>& info)
{
    static const char* moments[] = {"PressedWhileTheReleasedRunBegins", "ReleasedWhileTheMicrophoneOpens",
        "ReleasedBetweenTheRuns", "CancelledBetweenTheRuns"};
    return moments[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Moments, PressMomentTest,
    ::testing::Values(PressMoment::pressedWhileTheReleasedRunBegins, PressMoment::releasedWhileTheMicrophoneOpens,
        PressMoment::releasedBetweenTheRuns, PressMoment::cancelledBetweenTheRuns),
    pressMomentName);

// ---- what a recording's metadata says on every road that writes it ----

// The roads that write a recording's metadata, as far as a press while the
// previous dictation is processed takes them: the first dictation's own start
// (its speculative capture naming the computer's sound beside it, its
// completion), the backup the press opens at the press, the run that takes
// that backup over (its capture, its meeting, its completion), and the quit
// that keeps a press still waiting. The rows: where the press ends × what
// plays on the computer (nothing, sound that a speculative capture names, a
// meeting the user confirmed ahead of the press, on headphones), a press's
// run whose speculation the automatic mode promotes to a meeting, and a
// press's run whose record, written at its start, is gone when its text
// comes (the text then becomes a new record), and a press's run cancelled or
// quit while its stop waits for the answer to whether a text field has the
// focus.
//
// Holds: every write of a recording's metadata, whichever road makes it,
// carries its run's meeting decision ("isMeetingMode") from the first write
// on: what the run decided at its start until it decides otherwise. A press
// that waited for the previous run's end is dated at the press, in its
// metadata and in its record, and a dictation's record holds the length of
// the audio it holds, however long the press waited.
//
// A meeting the service confirms only after the key-up (the press's run,
// promoted, released while its confirmation is on its way) is a meeting:
// its record and its backup say so at every moment of its end, so that the
// program's end at any of them brings the recording back as its record says.
enum class PressEnd { releasedBeforeItsRunBegan, releasedAfterItsRunBegan, keptAtTheQuit };
enum class Playing { nothing, sound, meetingConfirmedAhead, speechPromotedToAMeeting };

// What befalls the press's run after it began.
enum class Meanwhile {
    nothing,
    recordGone,
    cancelAtTheFocusQuestion,
    quitAtTheFocusQuestion,
    confirmedAfterTheRelease,
};

struct EarlyMetadataRow {
    PressEnd end;
    Playing playing;
    Meanwhile meanwhile = Meanwhile::nothing;
};

// Every metadata file that recording writes, as it writes it.
class MetadataWritesFixture : public PressWhileProcessingFixture {
protected:
    // Every metadata file written, as it is written, by recording.
    struct Writes {
        std::mutex mutex;
        QHash<QString, std::vector<PendingAudioMetadata>> byId;
    };

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PressWhileProcessingFixture::SetUp());
        AudioFileWriter::setMetadataWriteGate([writes = writes](const PendingAudioMetadata& metadata) {
            std::lock_guard lock(writes->mutex);
            writes->byId[metadata.id].push_back(metadata);
            return true;
        });
    }
    void TearDown() override
    {
        PressWhileProcessingFixture::TearDown();
        AudioFileWriter::setMetadataWriteGate({});
    }

    std::vector<PendingAudioMetadata> writesOf(const QString& id) const
    {
        std::lock_guard lock(writes->mutex);
        return writes->byId.value(id);
    }

    // Once the recording's files are closed and its metadata landed.
    std::vector<PendingAudioMetadata> landedWritesOf(const QString& id)
    {
        EXPECT_TRUE(pump(
            [&] {
                const auto queued = AudioFileWriter::readMetadata(id);
                const auto landed = writesOf(id);
                return !AudioFileWriter::isActivelyWriting(id) && queued && !landed.empty()
                    && landed.back().encode() == queued->encode();
            },
            5000, 0ms));
        return writesOf(id);
    }

    static bool sameSecond(const QDateTime& a, const QDateTime& b)
    {
        return a.toSecsSinceEpoch() == b.toSecsSinceEpoch();
    }

    // The program's quit: it keeps what is still to be kept.
    void quit()
    {
        handler->keepStoppedMeetingBeforeQuit();
        std::shared_ptr<RecordingSideEffects> quitter = handler;
        quitting = TaskHandle::start([quitter](CancellationToken) { return quitter->keptBeforeQuit(); });
    }

    // The record of recording `id` says the kind its metadata says: what
    // the recording would come back as, were the program to end now.
    void expectRecordAndBackupAgree(const QString& id, const char* moment)
    {
        SCOPED_TRACE(moment);
        const auto metadata = AudioFileWriter::readMetadata(id);
        ASSERT_TRUE(metadata);
        std::shared_ptr<TranscriptionRecord> record = recordWithAudio(id);
        if (!record && handler->meetingDeferredRecordId)
            for (const auto& candidate : records())
                if (candidate->id() == *handler->meetingDeferredRecordId)
                    record = candidate;
        ASSERT_TRUE(record);
        EXPECT_EQ(record->isMeetingMode(), metadata->isMeetingRecording());
    }

    std::shared_ptr<Writes> writes = std::make_shared<Writes>();
    std::optional<TaskHandle> quitting;
};

class EarlyMetadataTest : public MetadataWritesFixture, public ::testing::WithParamInterface<EarlyMetadataRow> { };

TEST_P(EarlyMetadataTest, EveryWriteCarriesTheRunsDecisionAndThePressIsDatedAtThePress)
{
    const EarlyMetadataRow row = GetParam();
    const bool meetingAtStart = row.playing == Playing::meetingConfirmedAhead;
    const bool promoted = row.playing == Playing::speechPromotedToAMeeting;
    const bool meeting = meetingAtStart || promoted;
    const bool sound = row.playing == Playing::sound || promoted;
    UserSettings::shared().setMeetingMode(promoted ? MeetingModePreference::automatic : MeetingModePreference::manual);
    handler->systemAudioServiceFactory = [this] { return systemAudio; };
    handler->meetingSignalsProvider = [sound] {
        RecordingSideEffects::MeetingSignals answers;
        answers.outputRunning = sound;
        return answers;
    };
    peer->setLiveScripts({sessionScript(QStringLiteral("s-1")), sessionScript(QStringLiteral("s-2"))});
    ASSERT_NO_FATAL_FAILURE(runFirstDictationUntilItWaits(First::textInTime));

    // The press, with speech; released while the first run still waits
    // (unless it is held until its run has begun). The first run's end comes
    // late.
    if (meetingAtStart)
        store->send(A::setMeetingPreConfirmed(true));
    const QDateTime pressedAt = clock.wallNow();
    press(false);
    ASSERT_TRUE(pump([&] { return capture->starts == 2; }, 5000, 0ms));
    settle();
    notePressBackup();
    ASSERT_EQ(backups.size(), 1);
    QList<qint64> said;
    speak(3, &said);
    if (row.end != PressEnd::releasedAfterItsRunBegan) {
        release(false);
        settle();
        speak(1);
    }
    clock.advance(5s);

    if (row.end == PressEnd::keptAtTheQuit) {
        quit();
        ASSERT_TRUE(pump([&] { return quitting->isFinished(); }, 5000, 0ms));
        ASSERT_TRUE(peer->sendLive(Peer::sessionEnded(QStringLiteral("s-1"))));
    } else {
        ASSERT_TRUE(peer->sendLive(Peer::final(kDictated)));
        ASSERT_TRUE(peer->sendLive(Peer::sessionEnded(QStringLiteral("s-1"))));
        ASSERT_TRUE(pump([&] { return count<A::SessionStarted>() == 2; }, 5000)) << logText().right(3000).toStdString();
        EXPECT_EQ(handler->isDualChannelActive, meetingAtStart);
        if (row.end == PressEnd::releasedAfterItsRunBegan) {
            clock.advance(100ms);
            ASSERT_TRUE(pump(
                [&] { return handler->startRecordingTask && handler->startRecordingTask->isFinished(); }, 5000, 0ms));
            if (row.meanwhile == Meanwhile::recordGone) {
                ASSERT_TRUE(handler->activeRecordId);
                handler->activeRecordId.reset();
            }
            // The first run's text is delivered by now: only the press's
            // run's question waits.
            injector->holdQuestion = row.meanwhile == Meanwhile::cancelAtTheFocusQuestion
                || row.meanwhile == Meanwhile::quitAtTheFocusQuestion;
            if (promoted) {
                // The computer plays a call: its speech promotes the run.
                systemAudio->feed(45, 0.3f);
                ASSERT_TRUE(pump([&] { return !sent(QStringLiteral("switch_to_meeting"), 1).isEmpty(); }, 5000, 0ms))
                    << logText().right(3000).toStdString();
                if (row.meanwhile != Meanwhile::confirmedAfterTheRelease) {
                    ASSERT_TRUE(peer->sendLive(Peer::meetingModeActivated(0.1)));
                    ASSERT_TRUE(pump([&] { return handler->meetingManager.state().isMeeting(); }, 5000, 0ms));
                }
            }
            speak(2, &said);
            release(false);
            settle();
            speak(1);
            if (row.meanwhile == Meanwhile::confirmedAfterTheRelease) {
                // Stopped while its promotion waits for the service: the
                // meeting waits for its result, then the service confirms it.
                ASSERT_TRUE(pump([&] { return handler->meetingDeferredFinalization; }, 5000, 0ms))
                    << logText().right(3000).toStdString();
                ASSERT_FALSE(handler->meetingManager.state().isMeeting());
                ASSERT_NO_FATAL_FAILURE(expectRecordAndBackupAgree(backups.first(), "stopped, not yet confirmed"));
                ASSERT_TRUE(peer->sendLive(Peer::meetingModeActivated(0.1)));
                ASSERT_TRUE(pump([&] { return handler->meetingManager.state().isMeeting(); }, 5000, 0ms));
                ASSERT_NO_FATAL_FAILURE(expectRecordAndBackupAgree(backups.first(), "confirmed while it waits"));
            }
        }
    }
    if (injector->holdQuestion) {
        const int asked = injector->asked;
        ASSERT_TRUE(pump(
            [&] {
                answerEndedSessions({QStringLiteral("violet harbour")});
                return injector->asked > asked;
            },
            5000, 20ms))
            << logText().right(3000).toStdString();
        if (row.meanwhile == Meanwhile::cancelAtTheFocusQuestion) {
            store->send(A::cancelRecording());
        } else {
            quit();
        }
        settle();
        injector->answer.set();
    }
    // A meeting's stop leaves it to finish once the service has answered.
    const int completions = row.end == PressEnd::keptAtTheQuit || meeting ? 1 : 2;
    ASSERT_TRUE(pump(
        [&] {
            answerEndedSessions({QStringLiteral("violet harbour")});
            return count<A::RecordingCompleted>() >= completions && !handler->meetingDeferredFinalization && allEnded()
                && (!quitting || quitting->isFinished());
        },
        20000, 20ms))
        << logText().right(4000).toStdString();
    settle();
    if (row.meanwhile == Meanwhile::cancelAtTheFocusQuestion) {
        EXPECT_EQ(injector->injected, QStringList {kDictated}) << "the cancelled press's text was inserted";
    }

    // Each recording's metadata, write by write.
    struct Recording {
        const char* name;
        QString id;
        bool meetingAtStart;
        bool meetingAtEnd;
        std::optional<QDateTime> pressedAt;
        bool speculates;
    };
    const bool pressRuns = row.end != PressEnd::keptAtTheQuit;
    for (const Recording& recording : {Recording {"the first dictation", firstAudio, false, false, std::nullopt, sound},
             Recording {"the press", backups.first(), meetingAtStart, meeting, pressedAt, sound && pressRuns}}) {
        SCOPED_TRACE(recording.name);
        const std::vector<PendingAudioMetadata> written = landedWritesOf(recording.id);
        ASSERT_FALSE(written.empty());
        bool namesTheSound = false;
        for (size_t i = 0; i < written.size(); ++i) {
            const PendingAudioMetadata& metadata = written[i];
            SCOPED_TRACE(QStringLiteral("write %1 of %2 (%3)")
                             .arg(i + 1)
                             .arg(written.size())
                             .arg(metadata.reason)
                             .toStdString());
            ASSERT_TRUE(metadata.isMeetingMode.has_value());
            // Decided at the start, then at most once otherwise.
            const bool decided = i == 0   ? recording.meetingAtStart
                : i + 1 == written.size() ? recording.meetingAtEnd
                                          : *metadata.isMeetingMode;
            EXPECT_EQ(*metadata.isMeetingMode, decided);
            EXPECT_TRUE(i == 0 || *written[i - 1].isMeetingMode == recording.meetingAtStart
                || *metadata.isMeetingMode == recording.meetingAtEnd);
            EXPECT_EQ(metadata.isMeetingRecording(), *metadata.isMeetingMode);
            if (recording.pressedAt) {
                EXPECT_TRUE(sameSecond(metadata.createdAt, *recording.pressedAt))
                    << metadata.createdAt.toString(Qt::ISODateWithMs).toStdString();
            }
            namesTheSound = namesTheSound || (metadata.systemAudioId && !*metadata.isMeetingMode);
        }
        EXPECT_EQ(namesTheSound, recording.speculates) << "the speculative capture was not named beside it";
    }

    // The press's record: dated at the press, a meeting when its run decided
    // one, and a dictation as long as what was said while it was held.
    const auto record = recordWithAudio(backups.first());
    ASSERT_TRUE(record);
    EXPECT_TRUE(sameSecond(record->createdAt(), pressedAt))
        << record->createdAt().toString(Qt::ISODateWithMs).toStdString() << " for a press at "
        << pressedAt.toString(Qt::ISODateWithMs).toStdString();
    EXPECT_EQ(record->isMeetingMode(), meeting);
    if (!meeting) {
        EXPECT_EQ(record->durationMs(), said.size() * 100);
        EXPECT_EQ(writesOf(backups.first()).back().durationMs, said.size() * 100);
    }
    EXPECT_EQ(record->status(),
        QString::fromLatin1(
            pressRuns ? TranscriptionRecord::StatusCompleted : TranscriptionRecord::StatusPendingTranscription));
    ASSERT_NO_FATAL_FAILURE(expectRecordAndBackupAgree(backups.first(), "at the end"));
}

std::string earlyMetadataName(const ::testing::TestParamInfo<EarlyMetadataRow>& info)
{
    static const char* ends[] = {"ReleasedBeforeItsRunBegan", "ReleasedAfterItsRunBegan", "KeptAtTheQuit"};
    static const char* playing[]
        = {"InSilence", "OverPlayedSound", "MeetingConfirmedAhead", "SpeechPromotedToAMeeting"};
    static const char* meanwhile[] = {"", "_RecordGone", "_CancelledAtTheFocusQuestion", "_QuitAtTheFocusQuestion",
        "_ConfirmedAfterTheRelease"};
    return std::string(ends[int(info.param.end)]) + "_" + playing[int(info.param.playing)]
        + meanwhile[int(info.param.meanwhile)];
}

std::vector<EarlyMetadataRow> allEarlyMetadataRows()
{
    std::vector<EarlyMetadataRow> rows;
    for (PressEnd end :
        {PressEnd::releasedBeforeItsRunBegan, PressEnd::releasedAfterItsRunBegan, PressEnd::keptAtTheQuit})
        for (Playing playing : {Playing::nothing, Playing::sound, Playing::meetingConfirmedAhead})
            rows.push_back({end, playing});
    // Only a run that records on can be promoted; the service may confirm
    // the meeting only once it is stopped.
    rows.push_back({PressEnd::releasedAfterItsRunBegan, Playing::speechPromotedToAMeeting});
    rows.push_back(
        {PressEnd::releasedAfterItsRunBegan, Playing::speechPromotedToAMeeting, Meanwhile::confirmedAfterTheRelease});
    // The press's run ends otherwise than in its own record and text.
    for (Meanwhile meanwhile :
        {Meanwhile::recordGone, Meanwhile::cancelAtTheFocusQuestion, Meanwhile::quitAtTheFocusQuestion})
        rows.push_back({PressEnd::releasedAfterItsRunBegan, Playing::sound, meanwhile});
    // A meeting finishes after its run: its text, too, may become a new record.
    rows.push_back({PressEnd::releasedAfterItsRunBegan, Playing::meetingConfirmedAhead, Meanwhile::recordGone});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Roads, EarlyMetadataTest, ::testing::ValuesIn(allEarlyMetadataRows()), earlyMetadataName);

// ---- when a recording of its own run is dated ----

// A run of its own (nothing else records or waits), however it reaches the
// service: a session that starts late, a service that refuses the live
// session from before the press (it records offline from the press), or a
// connection lost mid-run. What it records: a dictation, a meeting the user
// confirmed ahead, or a dictation that the computer's speech promotes to a
// meeting. The press during the previous run's processing is the table
// above.
//
// Holds: every record of a recording and every write of its metadata are
// dated at the press that began it, whenever they are written (at the
// session's start, at the stop, offline or not): no later write moves the
// date. And its record says the kind its metadata says.
enum class Reach { lateSession, refusedFromThePress, lostMidRun };

struct RunDateRow {
    Reach reach;
    Playing playing;
};

class RunDateTest : public MetadataWritesFixture, public ::testing::WithParamInterface<RunDateRow> { };

TEST_P(RunDateTest, EveryRecordAndMetadataWriteIsDatedAtThePress)
{
    const RunDateRow row = GetParam();
    const bool promoted = row.playing == Playing::speechPromotedToAMeeting;
    const bool meetingAhead = row.playing == Playing::meetingConfirmedAhead;
    const bool online = row.reach == Reach::lateSession;
    UserSettings::shared().setMeetingMode(promoted ? MeetingModePreference::automatic : MeetingModePreference::manual);
    handler->systemAudioServiceFactory = [this] { return systemAudio; };
    handler->meetingSignalsProvider = [promoted] {
        RecordingSideEffects::MeetingSignals answers;
        answers.outputRunning = promoted;
        return answers;
    };
    // The late session is started by the test; the lost one is cut at the
    // first audio after its start.
    Script session;
    if (row.reach == Reach::lostMidRun) {
        session = sessionScript(QStringLiteral("s-1"));
        session.onFrame.append({QStringLiteral("audio_chunk"), {Peer::Step::dropConnection()}});
    }
    peer->setLiveScripts({session});
    if (row.reach == Reach::refusedFromThePress)
        peer->refuseLiveUpgrades(503);
    if (meetingAhead)
        store->send(A::setMeetingPreConfirmed(true));

    const QDateTime pressedAt = clock.wallNow();
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureStarted>(); }, 5000, 0ms));
    ASSERT_TRUE(handler->audioFileWriter);
    firstAudio = handler->audioFileWriter->recordingId();
    capture->feed(2);
    if (online) {
        ASSERT_TRUE(pump([&] { return !sent(QStringLiteral("start_session"), 0).isEmpty(); }, 5000, 0ms));
        clock.advance(3s);
        ASSERT_TRUE(peer->sendLive(Peer::sessionStarted(QStringLiteral("s-1"))));
        ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }, 5000, 0ms)) << logText().right(3000).toStdString();
        clock.advance(100ms);
        if (promoted) {
            systemAudio->feed(45, 0.3f);
            ASSERT_TRUE(pump([&] { return !sent(QStringLiteral("switch_to_meeting"), 0).isEmpty(); }, 5000, 0ms))
                << logText().right(3000).toStdString();
            ASSERT_TRUE(peer->sendLive(Peer::meetingModeActivated(0.1)));
            ASSERT_TRUE(pump([&] { return handler->meetingManager.state().isMeeting(); }, 5000, 0ms));
        }
    } else {
        if (row.reach == Reach::lostMidRun) {
            // The loss shows at the sends after the cut.
            ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }, 5000, 0ms));
            for (int spoken = 0; spoken < 5 && !handler->isOfflineRecording; ++spoken) {
                capture->feed(1);
                pump([&] { return handler->isOfflineRecording; }, 1000, 0ms);
            }
        }
        ASSERT_TRUE(pump([&] { return handler->isOfflineRecording; }, 8000, 0ms)) << logText().right(3000).toStdString();
    }
    capture->feed(3);
    clock.advance(5s);
    store->send(A::stopRecording());
    if (online) {
        ASSERT_TRUE(pump([&] { return !sent(QStringLiteral("end_session"), 0).isEmpty(); }, 5000, 0ms))
            << logText().right(3000).toStdString();
        clock.advance(2s);
        ASSERT_TRUE(peer->sendLive(Peer::final(kDictated)));
        ASSERT_TRUE(peer->sendLive(Peer::sessionEnded(QStringLiteral("s-1"))));
    }
    ASSERT_TRUE(pump([&] { return !handler->meetingDeferredFinalization && allEnded(); }, 20000, 20ms))
        << logText().right(4000).toStdString();
    settle();

    const std::vector<PendingAudioMetadata> written = landedWritesOf(firstAudio);
    ASSERT_FALSE(written.empty());
    for (size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(QStringLiteral("write %1 of %2 (%3)").arg(i + 1).arg(written.size()).arg(written[i].reason).toStdString());
        EXPECT_TRUE(sameSecond(written[i].createdAt, pressedAt))
            << written[i].createdAt.toString(Qt::ISODateWithMs).toStdString();
    }
    const auto record = recordWithAudio(firstAudio);
    ASSERT_TRUE(record) << logText().right(3000).toStdString();
    EXPECT_TRUE(sameSecond(record->createdAt(), pressedAt))
        << record->createdAt().toString(Qt::ISODateWithMs).toStdString() << " for a press at "
        << pressedAt.toString(Qt::ISODateWithMs).toStdString();
    EXPECT_EQ(record->isMeetingMode(), meetingAhead || promoted);
    ASSERT_NO_FATAL_FAILURE(expectRecordAndBackupAgree(firstAudio, "at the end"));
    EXPECT_EQ(record->status(),
        QString::fromLatin1(online ? TranscriptionRecord::StatusCompleted : TranscriptionRecord::StatusPendingTranscription));
}

std::string runDateName(const ::testing::TestParamInfo<RunDateRow>& info)
{
    static const char* reaches[] = {"LateSession", "RefusedFromThePress", "LostMidRun"};
    static const char* playing[] = {"Dictation", "", "MeetingConfirmedAhead", "PromotedMeeting"};
    return std::string(reaches[int(info.param.reach)]) + "_" + playing[int(info.param.playing)];
}

std::vector<RunDateRow> allRunDateRows()
{
    std::vector<RunDateRow> rows;
    for (Reach reach : {Reach::lateSession, Reach::refusedFromThePress, Reach::lostMidRun})
        for (Playing playing : {Playing::nothing, Playing::meetingConfirmedAhead})
            rows.push_back({reach, playing});
    // The promotion is the service's answer.
    rows.push_back({Reach::lateSession, Playing::speechPromotedToAMeeting});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Roads, RunDateTest, ::testing::ValuesIn(allRunDateRows()), runDateName);

std::vector<PressRow> allPressRows()
{
    std::vector<PressRow> rows;
    for (First first : {First::textInTime, First::noText, First::noSession})
        for (Press press : {Press::releasedAfterItsRunBegan, Press::releasedBefore, Press::toggledOffAfterItsRunBegan,
                 Press::toggledOffBefore, Press::tap, Press::releasedAndPressedAgain})
            for (NewStart start : {NewStart::connects, NewStart::stalls, NewStart::fails})
                rows.push_back({first, press, start});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Presses, PressWhileProcessingTest, ::testing::ValuesIn(allPressRows()), pressRowName);

} // namespace
