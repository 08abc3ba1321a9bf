// The stop, save and cancel roads through the real store and reducer, with a
// transcription client, text insertion, desktop and capture the test controls,
// a store file of its own and the pending-audio folder under the test HOME.
// Time runs on a TestClock.
#include "Async/AsyncEvent.h"
#include "Async/Clock.h"
#include "Async/Sleep.h"
#include "Core/NotificationCenter.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "Features/Recording/RecordingReducer.h"
#include "Features/Recording/RecordingSideEffects.h"
#include "Features/Recording/RecordingStore.h"
#include "Features/Recording/TextDeliveryWorkspace.h"
#include "Services/Auth/AuthService.h"
#include "Services/Logging/LoggingService.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/PendingTranscriptionManager.h"
#include "Services/Permissions/PermissionServiceProtocol.h"
#include "Services/Settings/UserSettings.h"
#include "Services/TextInjection/TextInjectionServiceProtocol.h"

#include "RecordingTestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

using namespace std::chrono_literals;
using A = RecordingAction;

namespace {

// The double space is deliberate: the text has to reach the insertion and the record unchanged,
// while its word count must still come out as 3. Its first two words also serve as the needle the
// log checks search for, so that dictated text is seen not to reach the log.
const QString kDictated = QStringLiteral("zebra quartz  lantern");

// Stands in for the transcription service. The fields the tests set but which are not declared
// here, such as best, connected and taskId, come from the base class, and the overrides below add
// what a voice command and the end of a session need.
class FakeClient : public TextTranscriptionClient {
public:
    bool commandWasApplied() const override { return commandApplied; }
    QString originalTextBeforeCommand() const override { return beforeCommand; }
    QString plainTextForInjection() const override { return forInjection; }
    // With forInjection left empty this falls back to best, so a test that sets best alone gets
    // the same text for the insertion and for the record. Clearing best then means a run without
    // any text.
    QString textForInjection() const override { return forInjection.isEmpty() ? best : forInjection; }
    // The hook runs inside the call, before the coroutine returns, so whatever it sets on the
    // handler is already there when the stop road resumes from ending the session.
    QCoro::Task<void> endSession() override
    {
        ++endSessions;
        if (onEndSession)
            onEndSession();
        co_return;
    }

    QString forInjection;
    QString beforeCommand;
    bool commandApplied = false;
    // SetUp fills this with a hook that reports the session's end at once. A test may replace it
    // to deliver the end later, or by another way.
    std::function<void()> onEndSession;
    int endSessions = 0;
};

// Records what the stop road tries to insert and plays the two obstacles it can meet: no text
// field with the focus, and a paste that is refused.
class FakeInjector : public TextInjectionServiceProtocol {
public:
    // The text is noted before the failure is thrown, so injected lists attempts, not successes.
    // An exception thrown here is stored by the coroutine and surfaces where the caller awaits it,
    // not at the call.
    QCoro::Task<void> inject(QString text, InjectionMode mode, bool restoreClipboard, CancellationToken) override
    {
        injected << text;
        EXPECT_EQ(mode, InjectionMode::paste);
        EXPECT_TRUE(restoreClipboard);
        if (fail)
            throw TextInjectionError(TextInjectionError::secureInputEnabled);
        co_return;
    }
    // Answers at once, or once answer is set while holdQuestion is on.
    QCoro::Task<bool> hasFocusedTextField() override
    {
        // Counted before the wait, which lets a test run the loop until the question has been put
        // and then act while the answer is still held back.
        ++asked;
        if (holdQuestion)
            co_await answer;
        co_return focused;
    }
    std::optional<QString> getActiveApplicationName() override { return std::nullopt; }

    bool focused = true;
    bool fail = false;
    bool holdQuestion = false;
    // Counts for one held question. A test that asks again puts a new event here, because one that
    // is already set would let the next question through at once.
    AsyncEvent answer;
    int asked = 0;
    QStringList injected;
};

// The microphone is granted throughout, so accessibility is the one permission a test can take
// away. The check and the request give the same answer, which means asking again does not help a
// run that lacks it.
class FakePermissions : public PermissionServiceProtocol {
public:
    PermissionStatus checkMicrophonePermission() override { return PermissionStatus::granted; }
    bool checkAccessibilityPermission() override { return accessibility; }
    QCoro::Task<bool> requestMicrophonePermission() override { co_return true; }
    QCoro::Task<bool> requestAccessibilityPermission() override { co_return accessibility; }
    void openAccessibilityPreferences() override { }
    void openMicrophonePreferences() override { }
    QCoro::Task<PermissionCheckResult> checkAllPermissions() override { co_return PermissionCheckResult {}; }
    bool accessibility = true;
};

// A desktop with one front application, a list of running processes and a list of open windows.
// Requests to activate are recorded apart from their effect, so a test can tell that the road
// asked from whether the window manager complied.
class FakeDesktop : public TextDeliveryWorkspace {
public:
    std::optional<Application> frontmost() override { return front; }
    bool isRunning(qint64 pid) override { return running.contains(pid); }
    // The window manager brings what is activated to the front, unless it
    // ignores the requests.
    void activate(qint64 pid) override
    {
        // Noted even when obeys is off, so a row can expect the request and still expect nothing
        // pasted because the front did not change.
        activated.push_back(pid);
        if (obeys)
            front = Application {pid, QStringLiteral("Editor"), false};
    }
    // Counted without changing front. The tests check that the program asked for its place back,
    // not what is in front afterwards.
    void activateSelf() override { ++selfActivations; }
    bool hasWindow(quintptr window) override { return windows.contains(window); }
    void activateWindow(quintptr window) override
    {
        activatedWindows.push_back(window);
        // Process 0 marks a window that names no process. Such an application can be told from
        // another by its window alone, so the window has to be carried along here.
        if (obeys)
            front = Application {0, QStringLiteral("Tk"), false, window};
    }

    // The same process that startedRun names as the target. By default the start application is
    // therefore in front already and the road has nothing to activate.
    std::optional<Application> front = Application {4242, QStringLiteral("Editor"), false};
    QList<qint64> running {4242};
    QList<quintptr> windows;
    bool obeys = true;
    std::vector<qint64> activated;
    std::vector<quintptr> activatedWindows;
    int selfActivations = 0;
};

// Wires the real handler and store to the fakes. A test usually calls startedRun to build the
// state of a running recording directly on the handler, then stop to send the action and drive the
// loop and the clock until the road ends, and then looks at the actions, the records and the
// metadata on disk.
class RecordingStopTest : public RecordingStoreFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(RecordingStoreFixture::SetUp());
        // Demo mode has a stop road of its own with a fixed transcript, so a value left set would
        // keep these tests from reaching the client, the injector and the records.
        UserSettings::shared().set(QVariant(), QStringLiteral("useDemoMode"));

        handler = std::make_shared<RecordingSideEffects>(
            capture, client, injector, nullptr, permissions, nullptr, &context(), nullptr);
        // Set on the handler after it is built, as the desktop is not among the constructor's
        // arguments. It has to be in place before the first stop, which asks it for the front
        // application.
        handler->deliveryWorkspace = desktop;
        client->best = kDictated;
        // Plays the service's answer to the end of the session by setting the handler's fields
        // directly, with no sessionEnded action sent. That is why the expected action lists of the
        // ordinary stops do not contain one. With sessionEnds off the answer stays away.
        client->onEndSession = [this]() {
            if (!sessionEnds)
                return;
            handler->sessionEndedReceivedAt = clock.wallNow();
            handler->lastSessionEndedMetricsId = QStringLiteral("metrics-7");
        };
        // The callback reads the record while recordingCompleted is being handled, which fixes the
        // order of the two events. Reading the status after the run could not show whether the
        // save came before or after the end was announced.
        store = makeRecordingStore(handler, actions, [this](const RecordingAction& action) {
            if (action.is<A::RecordingCompleted>())
                statusAtCompletion = recordStatus();
        });
        savedPosts
            = NotificationCenter::shared().observe(PendingTranscriptionManager::pendingRecordingSavedNotification,
                nullptr, [this](const Notification&) { ++pendingSavedPosts; });
    }

    void TearDown() override
    {
        // Timers still set (the hint's hiding, a meeting's time-out and the
        // diarization recovery it starts, which sets its back-off waits one
        // after another for minutes) fire and end their tasks. A task left
        // waiting on the clock would never end once the clock is gone, and
        // would keep the handler alive.
        for (int i = 0; i < 20 || (i < 200 && clock.pendingCount() > 0); ++i) {
            clock.advance(10s);
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(clock.pendingCount(), 0) << "a task still waits on the clock";
        NotificationCenter::shared().removeObserver(savedPosts);
        // A weak pointer does not keep the handler alive, so once the store and the fixture have
        // let go, it expires unless some task still owns the handler. The events are processed
        // first, to let queued work drop its references.
        const std::weak_ptr<RecordingSideEffects> released = handler;
        store.reset();
        handler.reset();
        QCoreApplication::processEvents();
        EXPECT_TRUE(released.expired()) << "a task still holds the handler";
        // Comes last because the clock and the context used by the tasks above belong to the base
        // fixture.
        RecordingStoreFixture::TearDown();
    }

    // A run in the middle of its session: record, backup with `chunks`
    // chunks and its early metadata, session started two seconds ago.
    void startedRun(int chunks, bool withSession = true)
    {
        handler->recordingRunId = QStringLiteral("abcd1234");
        handler->runStartedAt = clock.wallNow();
        handler->recordingRequestedAt = clock.wallNow();
        if (withSession) {
            handler->currentSessionId = QStringLiteral("sess-1");
            handler->sessionStartTime = clock.wallNow();
        }
        handler->targetAppPID = 4242;
        handler->targetAppName = QStringLiteral("Editor");
        handler->clientRecordingId = QStringLiteral("client-rec-1");
        recordingId = newRecordingId();
        // The backup gets 3200 bytes per chunk, which the tests count as 100 ms of sound. Twenty
        // chunks are thus 2 s and four are 400 ms, whatever the clock says in between.
        auto writer = std::make_shared<AudioFileWriter>(recordingId);
        writer->startWriting();
        for (int i = 0; i < chunks; ++i)
            writer->writeChunk(QByteArray(3200, '\x02'));
        // The metadata a recording has from its start: in progress, with no chunk count filled in
        // yet. A road that finishes the recording has to bring it up to date, and the language
        // given here, de, is what a completed record later carries.
        PendingAudioMetadata early;
        early.id = recordingId;
        early.createdAt = clock.wallNow();
        early.primaryLanguage = QStringLiteral("de");
        early.userId = QStringLiteral("user-0123456789");
        early.reason = QString::fromLatin1(PendingAudioMetadata::reasonInProgress);
        ASSERT_TRUE(AudioFileWriter::writeMetadata(early));
        handler->audioFileWriter = writer;
        // Without a session there is neither a record nor an activeRecordId, which is the state of
        // a run whose session has not started. A road that keeps such a recording has to make a
        // record of its own.
        if (withSession) {
            auto record = TranscriptionRecord::recordingInProgress(
                QStringLiteral("user-0123456789"), QStringLiteral("Editor"), false);
            record->setSessionId(QStringLiteral("sess-1"));
            context().insert(record);
            context().save();
            recordId = record->id();
            handler->activeRecordId = recordId;
        }
        // Advanced after the start times were taken, so the session is 2000 ms old at the stop.
        // The completed record's duration is checked against exactly this figure.
        clock.advance(2000ms);
    }

    // Sends stop and runs the loop until every road's stream has ended.
    void stop(RecordingAction action = A::stopRecording())
    {
        store->send(action);
        // Each turn moves the clock by 100 ms, so 2000 turns cover 200 s of test time, enough for
        // a 12 s wait inside the road. The first three turns run even if no task is counted yet,
        // to give queued work a chance to start one.
        for (int i = 0; i < 2000 && (store->activeTaskCount() > 0 || i < 3); ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            clock.advance(100ms);
        }
        ASSERT_EQ(store->activeTaskCount(), 0u) << "a road's stream never finished";
    }

    std::vector<std::shared_ptr<TranscriptionRecord>> records()
    {
        return context().fetch<TranscriptionRecord>(FetchDescriptor {});
    }
    std::shared_ptr<TranscriptionRecord> recordById(const QUuid& id)
    {
        FetchDescriptor byId;
        byId.predicate = Predicate::equals(QStringLiteral("id"), QVariant::fromValue(id));
        const auto found = context().fetch<TranscriptionRecord>(byId);
        return found.empty() ? nullptr : found.front();
    }
    // A deleted record gives a readable text instead of a null pointer, so a comparison with an
    // expected status fails with a useful message.
    QString recordStatus()
    {
        auto record = recordById(recordId);
        return record ? record->status() : QStringLiteral("(gone)");
    }

    // Leaves out the stop and cancel that the tests send themselves, so the list shows what the
    // roads sent back. Other actions sent by a test, such as reset, are not filtered, which is why
    // the tests clear actions after sending one. Positions here also differ from those in actions,
    // which still holds the stop.
    QStringList caseNames() const
    {
        QStringList names;
        for (const A& a : actions)
            if (!a.is<A::StopRecording>() && !a.is<A::CancelRecording>())
                names << a.caseName();
        return names;
    }

    std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
    std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    std::shared_ptr<NoCapture> capture = std::make_shared<NoCapture>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<RecordingSideEffects> handler;
    std::shared_ptr<RecordingStore> store;
    std::vector<A> actions;
    // Written by the store's callback when recordingCompleted arrives, so it holds what the
    // database said at that moment.
    QString statusAtCompletion;
    // Read by the hook each time a session is ended, so a test can change it between two runs
    // without installing another hook.
    bool sessionEnds = true;
    QString recordingId;
    QUuid recordId;
    // Kept so that TearDown can remove the observer, whose callback counts into this fixture and
    // must not outlive it.
    NotificationCenter::Token savedPosts {};
    int pendingSavedPosts = 0;
};

// The full road of an ordinary dictation: the text goes into the editor, the run's own record is
// completed with it, and the audio is kept as completed.
TEST_F(RecordingStopTest, DictationIsInsertedAndItsRecordCompletedBeforeTheRunEnds)
{
    startedRun(20);
    stop();

    EXPECT_EQ(injector->injected, QStringList {kDictated});
    // The order matters: the transcript is announced before the insertion, and the end of the run
    // comes after both.
    EXPECT_EQ(caseNames(),
        (QStringList {QStringLiteral("finalTranscriptReceived"), QStringLiteral("textInjected"),
            QStringLiteral("recordingCompleted")}));
    // The store saw the end of the run only once the record was saved.
    EXPECT_EQ(statusAtCompletion, QStringLiteral("completed"));
    ASSERT_EQ(records().size(), 1u);
    auto record = recordById(recordId);
    ASSERT_TRUE(record);
    // The text keeps its double space, and yet the word count below is 3. Splitting at single
    // spaces without dropping empty parts would give 4.
    EXPECT_EQ(record->text(), kDictated);
    EXPECT_EQ(record->wordCount(), 3);
    EXPECT_EQ(record->sessionId(), QStringLiteral("sess-1"));
    // The session began when startedRun took the time, and the clock moved on by 2000 ms before
    // the stop was sent. Here the backup's 20 chunks happen to give the same length, so this row
    // does not tell the two measures apart.
    EXPECT_EQ(record->durationMs(), 2000);
    EXPECT_EQ(record->languageDetected(), QStringLiteral("de"));
    EXPECT_EQ(record->audioRetainedId(), recordingId);
    EXPECT_EQ(record->metricsServerId(), QStringLiteral("metrics-7"));
    EXPECT_FALSE(record->isMeetingMode());

    // The audio stays as a completed recording for playback.
    const auto metadata = AudioFileWriter::readMetadata(recordingId);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->reason, QStringLiteral("completed"));
    EXPECT_EQ(metadata->chunkCount, 20);
    EXPECT_TRUE(metadata->completedAt);
    EXPECT_TRUE(AudioFileWriter::audioFilesExist(recordingId));

    EXPECT_EQ(client->endSessions, 1);
    EXPECT_GE(client->disconnects, 1);
    EXPECT_EQ(client->recoveredMarked, 1);
    EXPECT_EQ(capture->stops, 1);
    EXPECT_FALSE(handler->isStoppingRecording || handler->isStartingRecording);
    // A leftover in any of these would tie the next run to this session, this record or this
    // backup file.
    EXPECT_FALSE(handler->currentSessionId || handler->activeRecordId || handler->audioFileWriter);
    EXPECT_TRUE(desktop->activated.empty()); // the editor was in front already
    EXPECT_FALSE(logText().contains(QStringLiteral("zebra quartz")));
}

// In the first row no text field has the focus, so no insertion is tried and no failure is
// reported. In the second the paste is tried and refused, which adds textInjectionFailed. Both end
// with the hint that the text is in the history, and both complete the record.
TEST_F(RecordingStopTest, InsertionOutcomesDecideTheHintButTheRecordIsAlwaysSaved)
{
    struct Row {
        bool focused;
        bool fails;
        QStringList actions;
    } rows[] = {
        {false, false, {"finalTranscriptReceived", "recordingCompleted", "showSavedToHistory"}},
        {true, true, {"finalTranscriptReceived", "textInjectionFailed", "recordingCompleted", "showSavedToHistory"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.actions.join(QLatin1Char(',')).toStdString());
        // Sent before the list is cleared, since caseNames would otherwise show the reset among
        // the road's own actions.
        store->send(A::reset());
        actions.clear();
        injector->focused = row.focused;
        injector->fail = row.fails;
        // The previous row's stop disconnected the client and may have marked its text as
        // delivered. Both are put back by hand, so that each row starts like a new dictation.
        client->connected = true;
        handler->textAlreadyInjectedInSession = false;
        startedRun(5);
        stop();
        EXPECT_EQ(caseNames(), row.actions);
        EXPECT_EQ(statusAtCompletion, QStringLiteral("completed"));
        EXPECT_EQ(recordById(recordId)->text(), kDictated);
        if (row.fails) {
            const auto* failed = std::find_if(actions.begin(), actions.end(), [](const A& a) {
                return a.is<A::TextInjectionFailed>();
            })->as<A::TextInjectionFailed>();
            // The action carries the described message of the error the injector threw, so the
            // cause is kept and not replaced by a general failure text.
            EXPECT_EQ(failed->message, TextInjectionError::describe(TextInjectionError::secureInputEnabled));
        }
    }
}

// Holds: the stop road waits for the answer to whether a text field has the
// focus without holding the main thread, and inserts only after it; a cancel
// that comes while the question waits inserts nothing and keeps the text in
// the history.
TEST_F(RecordingStopTest, TheFocusAnswerIsAwaitedBeforeTheInsertionAndACancelMeanwhileInsertsNothing)
{
    injector->holdQuestion = true;
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled while the question waits" : "answered");
        store->send(A::reset());
        actions.clear();
        injector->injected.clear();
        injector->asked = 0;
        injector->answer = AsyncEvent();
        client->connected = true;
        handler->textAlreadyInjectedInSession = false;
        startedRun(5);
        // Sent directly and not through stop(), because stop() runs until no task is left, and
        // here the road must hang at the question on purpose.
        store->send(A::stopRecording());
        for (int i = 0; i < 2000 && injector->asked == 0; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            clock.advance(100ms);
        }
        ASSERT_EQ(injector->asked, 1);
        if (cancelled)
            store->send(A::cancelRecording());
        // Two seconds of test time pass with the answer held back. Nothing may be inserted in that
        // time, and the road must still be active, which shows that it waits instead of giving up
        // or guessing an answer.
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            clock.advance(100ms);
        }
        EXPECT_TRUE(injector->injected.isEmpty()) << "inserted before the answer";
        EXPECT_GT(store->activeTaskCount(), 0u) << "the road did not wait for the answer";
        // Lets the question return true in both rounds. In the cancelled round the focus would
        // thus allow the insertion, so it is the cancel alone that must prevent it.
        injector->answer.set();
        for (int i = 0; i < 2000 && store->activeTaskCount() > 0; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            clock.advance(100ms);
        }
        ASSERT_EQ(store->activeTaskCount(), 0u) << "the road never ended";
        EXPECT_EQ(injector->injected, cancelled ? QStringList() : QStringList {kDictated});
        EXPECT_EQ(caseNames().contains(QStringLiteral("textInjected")), !cancelled);
        // The record is completed with the text in both rounds. A cancel at this late point takes
        // back the insertion but not the transcript already received.
        EXPECT_EQ(recordById(recordId)->text(), kDictated);
        EXPECT_EQ(recordStatus(), QStringLiteral("completed"));
    }
}

// Three ways to end without text. When the session ended with zero words the audio is kept as
// unrecognized. When the end never came it is kept as pending, and the saved notification is
// posted. When nothing was captured both the record and the files go.
TEST_F(RecordingStopTest, RunsWithoutTextKeepTheirAudioForLaterOrCleanUp)
{
    struct Row {
        const char* name;
        int chunks;
        bool sessionEnds;
        const char* status; // of the run's record afterwards; "" = deleted
        const char* reason; // of the metadata; "" = files deleted
        bool posted;
    } rows[] = {
        {"zero words", 8, true, "unrecognized", "empty_result_zero_words", false},
        {"no session end", 8, false, "pending_transcription", "empty_text_from_server", true},
        {"nothing captured", 0, true, "", "", false},
    };
    // forInjection is empty as well, so the client has no text left to offer by either way.
    client->best.clear();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        actions.clear();
        pendingSavedPosts = 0;
        sessionEnds = row.sessionEnds;
        client->connected = true;
        // The first row's hook sets this time. Left in place, it could make the second row, whose
        // session end never arrives, look like one that had ended.
        handler->sessionEndedReceivedAt.reset();
        startedRun(row.chunks);
        stop();
        EXPECT_TRUE(injector->injected.isEmpty());
        EXPECT_EQ(caseNames(), (QStringList {"recordingCompleted", "showSavedToHistory"}));
        auto record = recordById(recordId);
        if (QLatin1String(row.status).isEmpty()) {
            EXPECT_FALSE(record);
            EXPECT_FALSE(AudioFileWriter::audioFilesExist(recordingId));
        } else {
            ASSERT_TRUE(record);
            EXPECT_EQ(record->status(), QLatin1String(row.status));
            EXPECT_EQ(record->pendingAudioId(), recordingId);
            const auto metadata = AudioFileWriter::readMetadata(recordingId);
            ASSERT_TRUE(metadata);
            EXPECT_EQ(metadata->reason, QLatin1String(row.reason));
            EXPECT_EQ(metadata->clientRecordingId, QStringLiteral("client-rec-1"));
            // An empty result from a finished session is counted, so the zero-words row gives 1.
            // The row without a session end has learned nothing about its audio, so its count
            // stays unset or 0.
            EXPECT_EQ(metadata->emptyResultCount.value_or(0), row.posted ? 0 : 1);
        }
        EXPECT_EQ(pendingSavedPosts, row.posted ? 1 : 0);
        EXPECT_FALSE(handler->activeRecordId || handler->audioFileWriter);
    }
}

// All four rows stop a run that has no session. With audio, the recording is kept pending under a
// reason that tells how it ended; with none, nothing is kept. The service is not asked to end a
// session in any of them.
TEST_F(RecordingStopTest, EndingsBeforeTheSessionSaveTheAudioAsPendingOrNothing)
{
    struct Row {
        const char* name;
        bool offline;
        int chunks;
        int buffered;
        bool connected;
        const char* endReason;
        const char* pendingReason; // "" = no pending recording
    } rows[] = {
        {"offline", true, 4, 0, true, "completed(offline_stop)", "offline_recording_stopped"},
        {"quick cancel", false, 0, 0, true, "completed(quick_cancel_no_session)", ""},
        {"socket dropped", false, 3, 3, false, "completed(stop_before_session_started)", "stop_before_session_started"},
        {"session never started", false, 3, 3, true, "completed(stop_before_session_started)",
            "stop_before_session_started"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        actions.clear();
        client->endSessions = 0;
        client->connected = row.connected;
        // Called without a session, so no record exists beforehand. The one counted further down
        // must have been made by the stop road itself.
        startedRun(row.chunks, false);
        handler->isOfflineRecording = row.offline;
        for (int i = 0; i < row.buffered; ++i)
            handler->bufferedAudioChunks.append(AudioChunk());
        // Taken from the test clock, which moves only when stop() advances it, so the wait
        // measured below does not depend on the speed of the machine.
        const auto stopStarted = clock.now();
        stop();
        EXPECT_EQ(caseNames(), QStringList {"recordingCompleted"});
        EXPECT_EQ(client->endSessions, 0);
        EXPECT_TRUE(injector->injected.isEmpty());
        const bool pending = !QLatin1String(row.pendingReason).isEmpty();
        const auto metadata = AudioFileWriter::readMetadata(recordingId);
        // For the quick cancel the expected reason is empty, so this holds when there is no
        // metadata, and also when metadata exists under some other reason.
        EXPECT_EQ(metadata && metadata->reason == QLatin1String(row.pendingReason), pending);
        if (pending && metadata) {
            // The length of what was recorded, not the time since the press.
            EXPECT_EQ(metadata->durationMs, row.chunks * 100);
            int kept = 0;
            for (const auto& record : records()) {
                if (record->pendingAudioId() == recordingId) {
                    EXPECT_EQ(record->durationMs(), row.chunks * 100);
                    ++kept;
                }
            }
            EXPECT_EQ(kept, 1);
        }
        // The late-session wait gives up at 12 s, or at once on a dropped socket.
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - stopStarted);
        // At 100 ms a turn the 12 s wait takes about 120 turns of stop(), far below its limit of
        // 2000. The dropped socket has the same chunks and the same reason but must not wait, as
        // no session can arrive on it any more.
        if (QLatin1String(row.name) == QLatin1String("session never started"))
            EXPECT_GE(waited, 12000ms);
        else
            EXPECT_LT(waited, 2000ms);
        EXPECT_TRUE(logText().contains(QStringLiteral("reason=") + QLatin1String(row.endReason)));
        EXPECT_FALSE(handler->isOfflineRecording || handler->isStoppingRecording || handler->isStartingRecording);
    }
}

// A recording kept pending while the service is out is a meeting when the run
// decided one here, though the service never confirmed it: a meeting the user
// pre-confirmed (capturing) or a promotion the stop overtook (detected). A
// dictation whose speculative capture of the computer's sound still ran stays
// a dictation, though that capture's file is kept and named beside it. So on
// every road that keeps a recording before the service answers.
TEST_F(RecordingStopTest, ARecordingKeptWhileTheServiceIsOutIsAMeetingOnlyWhenTheRunDecidedOne)
{
    // Each state is reached by the calls that a run would make on the meeting manager. The
    // capturing state adds one call to the detected one; both count as a meeting, while the
    // speculative start does not.
    struct State {
        const char* name;
        std::function<void(MeetingSessionManager&)> reach;
        bool meeting;
    };
    const std::vector<State> states = {
        {"speculative dictation", [](MeetingSessionManager& m) { m.startSpeculative(); }, false},
        {"meeting capturing",
            [](MeetingSessionManager& m) {
                m.midSessionDetected(QStringLiteral("Calls"));
                m.startedCapturing();
            },
            true},
        {"meeting detected", [](MeetingSessionManager& m) { m.midSessionDetected(QStringLiteral("Calls")); }, true},
    };
    struct Road {
        const char* name;
        bool offline;
        bool activeRecord; // the run's record exists and is converted
    };
    const Road roads[] = {
        {"offline, new record", true, false},
        {"offline, converted record", true, true},
        {"session never started", false, false},
    };
    for (const State& state : states) {
        for (const Road& road : roads) {
            SCOPED_TRACE(std::string(state.name) + " / " + road.name);
            actions.clear();
            client->connected = true;
            // The record exists only on the converted road, so recordId is fresh there and stale
            // on the other two. The check of the record's id is therefore made on that road alone.
            startedRun(4, road.activeRecord);
            handler->isOfflineRecording = road.offline;
            state.reach(handler->meetingManager);
            // The computer's sound gets a backup file of its own, with three chunks against the
            // microphone's four. The kept recording must name it in all states, including the
            // dictation.
            const QString systemId = newRecordingId();
            auto system = std::make_shared<AudioFileWriter>(systemId);
            system->startWriting();
            for (int i = 0; i < 3; ++i)
                system->writeChunk(QByteArray(3200, '\x03'));
            handler->systemAudioFileWriter = system;
            stop();

            const auto metadata = AudioFileWriter::readMetadata(recordingId);
            ASSERT_TRUE(metadata);
            EXPECT_TRUE(metadata->isPending());
            EXPECT_EQ(metadata->systemAudioId, systemId);
            EXPECT_TRUE(metadata->hasSystemAudio());
            // The metadata says so too, for a recording that outlives its record.
            EXPECT_EQ(metadata->isMeetingMode, state.meeting);
            // Records of the earlier combinations are still in the store, so those that point at
            // this run's audio are picked out. Exactly one must remain, which also shows that no
            // second record is made beside a converted one.
            std::vector<std::shared_ptr<TranscriptionRecord>> kept;
            for (const auto& record : records())
                if (record->pendingAudioId() == recordingId)
                    kept.push_back(record);
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(kept[0]->status(), QStringLiteral("pending_transcription"));
            EXPECT_EQ(kept[0]->isMeetingMode(), state.meeting);
            if (road.activeRecord) {
                EXPECT_EQ(kept[0]->id(), recordId);
            }
        }
    }
}

// Having text does not make a record completed. The part received before the loss is shown at once
// in the history, while the status stays pending so that the whole audio can still be transcribed.
TEST_F(RecordingStopTest, StopAfterTheServiceLostTheSessionKeepsTheTextAndAudioReceivedBefore)
{
    // The service lost the session ("NO_SESSION") after it had transcribed
    // part of the dictation; the user stops before the next chunk is held back.
    startedRun(5, false);
    // The socket is up but the run has no session, so the road waits out its time for a late one
    // before it keeps the recording.
    client->connected = true;
    stop();

    EXPECT_EQ(caseNames(), QStringList {"recordingCompleted"});
    const auto metadata = AudioFileWriter::readMetadata(recordingId);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->reason, QStringLiteral("stop_before_session_started"));
    EXPECT_TRUE(AudioFileWriter::audioFilesExist(recordingId));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records().front()->text(), kDictated);
    EXPECT_EQ(records().front()->status(), QStringLiteral("pending_transcription"));
}

// A voice command replaces the dictated text, so two records are saved: the run's own with the
// rewritten text, and a second one with what was said before the command.
TEST_F(RecordingStopTest, SaveTaskKeepsTheTextBeforeAVoiceCommandAndTreatsAnEmptyTaskIdAsNone)
{
    client->commandApplied = true;
    client->beforeCommand = QStringLiteral("one  two three");
    client->taskId = QString(); // empty: no task on the service
    startedRun(4);
    stop();

    const auto all = records();
    // Two records from one run. The second has a session id with a suffix, sess-1_original, which
    // keeps the two apart although they come from the same session.
    ASSERT_EQ(all.size(), 2u);
    auto rewritten = recordById(recordId);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->text(), QStringLiteral("✨ [AI Processed]\n") + kDictated);
    // Counted on the text without its heading line. With the heading, splitting at white space
    // would give 6: three parts of the heading and three words.
    EXPECT_EQ(rewritten->wordCount(), 3);
    EXPECT_EQ(rewritten->status(), QStringLiteral("completed"));
    EXPECT_FALSE(rewritten->diarizationTaskId());
    EXPECT_FALSE(rewritten->rawText());
    // Picked by its id, since the order in which the store returns the two is not part of what is
    // tested.
    auto original = all[0]->id() == recordId ? all[1] : all[0];
    EXPECT_EQ(original->text(), QStringLiteral("📝 [Original]\none  two three"));
    EXPECT_EQ(original->sessionId(), QStringLiteral("sess-1_original"));
    EXPECT_EQ(original->wordCount(), 3);
}

TEST_F(RecordingStopTest, AFailedSaveIsUndoneSoTheFallbackRecordStillSaves)
{
    // The store refuses to complete the run's own record. Left pending, that
    // change would fail every later save as well.
    const QString connection = QStringLiteral("raw-trigger");
    {
        // This second connection to the store file lives in its own block. Qt wants the database
        // and query objects gone before removeDatabase is called for their connection name.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(dir.filePath(QStringLiteral("t.store")));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        // The trigger fires on one change alone, an update from processing to completed. A new
        // record is an insert and passes, so the run's own record is refused while the fallback
        // can still be saved.
        ASSERT_TRUE(q.exec(QStringLiteral(
            "CREATE TRIGGER refuse BEFORE UPDATE ON ZTRANSCRIPTIONRECORD WHEN "
            "OLD.ZSTATUS = 'processing' AND NEW.ZSTATUS = 'completed' BEGIN SELECT RAISE(ABORT, 'no'); END")));
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    startedRun(3);
    stop();

    auto own = recordById(recordId);
    ASSERT_TRUE(own);
    // The refused change was taken back in the context too: the own record reads as it was before
    // the stop, with no text.
    EXPECT_TRUE(own->text().isEmpty());
    const auto all = records();
    ASSERT_EQ(all.size(), 2u);
    auto fallback = all[0]->id() == recordId ? all[1] : all[0];
    EXPECT_EQ(fallback->text(), kDictated);
    EXPECT_EQ(fallback->status(), QStringLiteral("completed"));
    EXPECT_EQ(fallback->audioRetainedId(), recordingId);
    // Nothing may stay pending, since a leftover refused change would be sent again with the next
    // save and make that one fail as well.
    EXPECT_FALSE(context().hasChanges());
}

// The start application is known by its process, or by its window alone when
// the window names no process (0x4a00007 below). With neither known while the
// program's own window is in front, the text is kept, not pasted there.
TEST_F(RecordingStopTest, TargetApplicationIsActivatedAndTheProgramTakesTheFrontBackWhenItWasInFront)
{
    using App = TextDeliveryWorkspace::Application;
    // The third value marks the window as the program's own. Text must not be pasted there, so
    // this front is what forces the road to bring the start application forward first.
    const App own {77, QStringLiteral("murmelo"), true, 0x3c00003};
    const quintptr tkWindow = 0x4a00007;
    // A row gives the desktop before the stop, what the road may activate, and whether the text is
    // pasted. In the first row the own window is in front and process 4242 runs, so 4242 is
    // activated, the text is pasted, and the program asks for the front back once. If the window
    // manager ignores the request, the rest is the same but nothing is pasted.
    struct Row {
        const char* name;
        std::optional<App> front;
        std::optional<qint32> startPid;
        QList<qint64> running;
        QList<quintptr> windows;
        std::vector<qint64> activated;
        std::vector<quintptr> activatedWindows;
        bool pasted;
        // One when the own window was in front, whether or not the paste took place, and zero
        // otherwise. The program takes back only a front that it held before.
        int selfActivations;
        // True when another application is in front than at the start. The text then goes to that
        // application and nothing is activated, because the user chose to go there.
        bool switched; // logged as a switch of applications
        bool obeys = true; // the window manager brings what is activated to the front
    } rows[] = {
        {"own window in front", own, 4242, {4242}, {tkWindow}, {4242}, {}, true, 1, false},
        {"own window, the start application never comes to the front", own, 4242, {4242}, {}, {4242}, {}, false, 1,
            false, false},
        {"own window, the start window never comes to the front", own, std::nullopt, {}, {tkWindow}, {}, {tkWindow},
            false, 1, false, false},
        {"own window, start app gone", own, 4242, {}, {}, {}, {}, false, 1, false},
        {"nothing in front", std::nullopt, 4242, {4242}, {}, {4242}, {}, true, 0, false},
        {"user switched", App {5151, QStringLiteral("Mail"), false}, 4242, {4242, 5151}, {}, {}, {}, true, 0, true},
        {"own window, start window without a process", own, std::nullopt, {}, {tkWindow}, {}, {tkWindow}, true, 1,
            false},
        {"own window, start window without a process gone", own, std::nullopt, {}, {}, {}, {}, false, 1, false},
        {"nothing in front, start window without a process", std::nullopt, std::nullopt, {}, {tkWindow}, {},
            {tkWindow}, true, 0, false},
        {"start window without a process in front", App {0, QStringLiteral("Tk"), false, tkWindow}, std::nullopt,
            {}, {tkWindow}, {}, {}, true, 0, false},
        {"user switched to another window without a process", App {0, QStringLiteral("XTerm"), false, 0x5200001},
            std::nullopt, {}, {tkWindow}, {}, {}, true, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        store->send(A::reset());
        actions.clear();
        desktop->front = row.front;
        desktop->running = row.running;
        desktop->windows = row.windows;
        desktop->obeys = row.obeys;
        desktop->activated.clear();
        desktop->activatedWindows.clear();
        desktop->selfActivations = 0;
        injector->injected.clear();
        client->connected = true;
        handler->textAlreadyInjectedInSession = false;
        // The log keeps growing over the rows, so the new entries are found as the difference from
        // this count.
        const qsizetype switchesBefore = logText().count(QStringLiteral("User switched apps"));
        startedRun(2);
        // Overrides the target that startedRun has just set, so these lines must follow it. The
        // window is given in all rows, also where a process is known; there the process is the one
        // activated and activatedWindows stays empty.
        handler->targetAppPID = row.startPid;
        handler->targetAppName = row.startPid ? QStringLiteral("Editor") : QStringLiteral("Tk");
        handler->targetAppWindow = tkWindow;
        stop();
        EXPECT_EQ(desktop->activated, row.activated);
        EXPECT_EQ(desktop->activatedWindows, row.activatedWindows);
        EXPECT_EQ(desktop->selfActivations, row.selfActivations);
        EXPECT_EQ(injector->injected, row.pasted ? QStringList {kDictated} : QStringList {});
        // Text that is not pasted is kept as a refused paste's is: in the
        // history, with the saved hint.
        EXPECT_EQ(caseNames().contains(QStringLiteral("showSavedToHistory")), !row.pasted);
        EXPECT_EQ(recordById(recordId)->status(), QStringLiteral("completed"));
        EXPECT_EQ(recordById(recordId)->text(), kDictated);
        EXPECT_FALSE(handler->targetAppWindow) << "the start window outlived its run";
        EXPECT_EQ(logText().count(QStringLiteral("User switched apps")) - switchesBefore, row.switched ? 1 : 0);
    }
}

// Without the permission the insertion is not tried at all, and a reset is sent before the end of
// the run. The record is completed all the same, although the log gives the run's end as failed.
TEST_F(RecordingStopTest, WithoutAccessibilityTheTextGoesToTheHistoryAndTheRunEndsCleanly)
{
    permissions->accessibility = false;
    startedRun(6);
    stop();
    EXPECT_TRUE(injector->injected.isEmpty());
    EXPECT_EQ(caseNames(), (QStringList {"finalTranscriptReceived", "reset", "recordingCompleted"}));
    auto record = recordById(recordId);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status(), QStringLiteral("completed"));
    EXPECT_EQ(record->text(), kDictated);
    EXPECT_TRUE(AudioFileWriter::readMetadata(recordingId)->completedAt);
    EXPECT_FALSE(handler->targetAppPID || handler->currentSessionId || handler->isStoppingRecording);
    EXPECT_TRUE(logText().contains(QStringLiteral("reason=failed(accessibility_missing_injection)")));
}

// The road for an error the service does not recover from. Text already received completes the
// run's own record; without text the record and the audio stay pending under the error's reason.
TEST_F(RecordingStopTest, FatalServiceErrorCompletesTheRunsOwnRecordOrKeepsTheAudioPending)
{
    for (bool withText : {true, false}) {
        SCOPED_TRACE(withText ? "text" : "no text");
        client->best = withText ? kDictated : QString();
        startedRun(12);
        bool done = false;
        // The lambda is held in a variable because its coroutine reads its captures through the
        // lambda object. A temporary would be gone before the coroutine resumed after a wait.
        auto body = [&]() -> QCoro::Task<void> {
            co_await handler->stopAllServicesAfterFatalSttError(QStringLiteral("stt_unavailable"));
            done = true;
        };
        auto task = body();
        // The clock is not advanced here, so this road must finish without any timed wait.
        for (int i = 0; i < 100 && !done; ++i)
            QCoreApplication::processEvents();
        ASSERT_TRUE(done);
        auto record = recordById(recordId);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->status(), withText ? QStringLiteral("completed") : QStringLiteral("pending_transcription"));
        EXPECT_EQ(records().size(), 1u);
        const auto metadata = AudioFileWriter::readMetadata(recordingId);
        ASSERT_TRUE(metadata);
        EXPECT_EQ(metadata->reason, withText ? QStringLiteral("completed") : QStringLiteral("stt_unavailable"));
        EXPECT_FALSE(handler->activeRecordId || handler->currentSessionId || handler->isStoppingRecording);
        // Removed so that the count of one record holds in the second round too.
        context().remove(record);
        context().save();
    }
}

TEST_F(RecordingStopTest, AudioWhoseRecordCouldNotBeSavedStaysPendingNotCompleted)
{
    // Nobody is signed in, so no record can take the text, and the insertion
    // fails: the audio is the dictation's only copy. Marked completed, the
    // pending queue would skip it and the storage limit delete it.
    for (bool fatalError : {false, true}) {
        SCOPED_TRACE(fatalError ? "fatal service error" : "stop");
        startedRun(6);
        // Takes away the run's own record, and the sign-out below rules out a new one. With the
        // failing insertion all three places the text could go to are closed.
        context().remove(recordById(recordId));
        context().save();
        handler->activeRecordId.reset();
        AuthService::shared().setCurrentUser(std::nullopt);
        injector->fail = true;
        if (fatalError) {
            bool done = false;
            auto body = [&]() -> QCoro::Task<void> {
                co_await handler->stopAllServicesAfterFatalSttError(QStringLiteral("stt_unavailable"));
                done = true;
            };
            auto task = body();
            for (int i = 0; i < 100 && !done; ++i)
                QCoreApplication::processEvents();
            ASSERT_TRUE(done);
        } else {
            stop();
        }
        EXPECT_TRUE(records().empty());
        const auto metadata = AudioFileWriter::readMetadata(recordingId);
        ASSERT_TRUE(metadata);
        // A reason of its own, with no completion time, on both roads. The chunk count shows that
        // the metadata was brought up to date and is not the early one from the start.
        EXPECT_EQ(metadata->reason, QStringLiteral("record_save_failed"));
        EXPECT_FALSE(metadata->completedAt);
        EXPECT_EQ(metadata->chunkCount, 6);
        EXPECT_TRUE(AudioFileWriter::audioFilesExist(recordingId));
        EXPECT_FALSE(handler->audioFileWriter);
    }
}

// A cancel deletes the audio in both rounds. A record that already holds text is completed and
// kept without pointing at any audio; an empty one is deleted with the files.
TEST_F(RecordingStopTest, CancelThrowsTheAudioAwayAndKeepsOnlyDeliveredText)
{
    for (bool withText : {false, true}) {
        SCOPED_TRACE(withText ? "record with text" : "empty record");
        actions.clear();
        startedRun(7);
        if (withText) {
            auto record = recordById(recordId);
            record->setText(QStringLiteral("live words"));
            context().save();
        }
        // The cancel arrives while the run still counts as starting, so the road has to work in
        // that state too.
        handler->isStartingRecording = true;
        stop(A::cancelRecording());
        EXPECT_EQ(caseNames(), QStringList {"recordingCompleted"});
        EXPECT_FALSE(AudioFileWriter::audioFilesExist(recordingId));
        auto record = recordById(recordId);
        EXPECT_EQ(bool(record), withText);
        if (record) {
            EXPECT_EQ(record->status(), QStringLiteral("completed"));
            EXPECT_FALSE(record->pendingAudioId());
        }
        EXPECT_FALSE(handler->activeRecordId || handler->audioFileWriter || handler->isStoppingRecording);
        EXPECT_TRUE(logText().contains(QStringLiteral("reason=cancelled(user_cancel)")));
    }
}

TEST_F(RecordingStopTest, PendingSaveKeepsTheAudioWhenItsMetadataCannotBeWritten)
{
    startedRun(9);
    // A folder where the metadata file should go makes its write fail.
    const QString json = AudioFileWriter::filePath(recordingId, QStringLiteral(".json")).value();
    // The early metadata is a file at this very path, and a folder cannot be made while it stands
    // there. The inner folder keeps the outer one from being empty, so it cannot simply be removed
    // as an empty folder either.
    ASSERT_TRUE(QFile::remove(json));
    ASSERT_TRUE(QDir().mkpath(
        AudioFileWriter::filePath(recordingId, QStringLiteral(".json")).value() + QStringLiteral("/blocker")));
    bool done = false;
    auto body = [&]() -> QCoro::Task<void> {
        co_await handler->savePendingRecordingIfNeeded(
            QStringLiteral("offline_recording_stopped"), std::nullopt, false);
        done = true;
    };
    auto task = body();
    // Checked without a single turn of the event loop: the save must run to its end within the
    // call, even when the metadata cannot be written.
    ASSERT_TRUE(done);
    // The sound is worth more than its description: the audio file stays although the metadata
    // write failed, and the handler still lets go of the writer.
    EXPECT_TRUE(QFile::exists(AudioFileWriter::filePath(recordingId, QStringLiteral(".pcm")).value()));
    EXPECT_FALSE(handler->audioFileWriter);
}

TEST_F(RecordingStopTest, LostConnectionSwitchesToOfflineOnceAndNotWhileStopping)
{
    startedRun(1);
    // Plays the message loop with a sleep of an hour, far beyond the 200 s that stop() can pass.
    // It can therefore end during the test only by being cancelled.
    TaskHandle loop = TaskHandle::start(
        [](CancellationToken token) -> QCoro::Task<void> { co_await sleepFor(std::chrono::hours(1), token); });
    handler->messageStreamTask = loop;
    // A connection that drops during a stop belongs to the stop road. Going offline then would
    // clear the session that road is still working with, so the session must survive the first
    // call.
    handler->isStoppingRecording = true;
    stop(A::connectionLost(QStringLiteral("gone"), kDictated));
    EXPECT_FALSE(handler->isOfflineRecording);
    EXPECT_TRUE(handler->currentSessionId);

    handler->isStoppingRecording = false;
    stop(A::connectionLost(QStringLiteral("gone"), kDictated));
    EXPECT_TRUE(handler->isOfflineRecording);
    // Going offline also ends the old message loop and drops the session, since neither can be
    // used again without the connection.
    EXPECT_TRUE(loop.isCancelled());
    EXPECT_FALSE(handler->currentSessionId);
    EXPECT_FALSE(logText().contains(QStringLiteral("zebra quartz")));
}

} // namespace

namespace {

TEST_F(RecordingStopTest, SessionEndWakesTheStopRoadWithoutWaitingForItsPoll)
{
    // session_ended arrives as the message loop delivers it: on a later turn,
    // fields set and sessionEnded sent through the store.
    sessionEnds = false;
    client->onEndSession = [this]() {
        // Queued on the application object, so it runs on a later turn of the event loop, after
        // endSession has returned and the stop road has begun to wait.
        QMetaObject::invokeMethod(
            qApp,
            [this] {
                handler->sessionEndedReceivedAt = clock.wallNow();
                store->send(A::sessionEnded(QStringLiteral("metrics-7")));
            },
            Qt::QueuedConnection);
    };
    startedRun(3);
    store->send(A::stopRecording());
    // The clock stands still: only a wake-up, not the 0.1 s poll, moves the road on.
    for (int i = 0; i < 50 && injector->injected.isEmpty(); ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(injector->injected, QStringList {kDictated});
    // The text is in, but the road still has steps to finish. An action that merely hides the hint
    // is sent here for the sake of stop()'s waiting, which runs the loop and the clock until no
    // task is left.
    stop(A::hideSavedToHistory());
}

// A meeting with both channels is not finished by the stop itself. The road moves what belongs to
// the meeting into the meetingDeferred fields, clears the live ones and returns to idle, so that a
// new recording can begin while the result is still on its way.
TEST_F(RecordingStopTest, TwoChannelMeetingReturnsToIdleAtOnceAndIsFinishedLater)
{
    startedRun(4);
    auto systemWriter = std::make_shared<AudioFileWriter>(newRecordingId());
    systemWriter->startWriting();
    systemWriter->writeChunk(QByteArray(3200, '\x03'));
    handler->systemAudioFileWriter = systemWriter;
    handler->setDualChannelActive(true);
    int stoppedPosts = 0;
    int hintHides = 0;
    auto& center = NotificationCenter::shared();
    const auto stopped = center.observe(PendingTranscriptionManager::realTimeRecordingStoppedNotification, nullptr,
        [&](const Notification&) { ++stoppedPosts; });
    const auto hides
        = center.observe(hideSavedToHistoryTooltipNotification, nullptr, [&](const Notification&) { ++hintHides; });

    store->send(A::stopRecording());
    // The clock stands still in this loop, so the return to idle cannot depend on any wait.
    for (int i = 0; i < 20 && store->activeTaskCount() > 0; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(caseNames(), (QStringList {"reset", "showMeetingProcessingHint"}));
    EXPECT_TRUE(injector->injected.isEmpty());
    EXPECT_TRUE(handler->meetingDeferredFinalization);
    EXPECT_EQ(handler->meetingDeferredRecordId, recordId);
    EXPECT_EQ(handler->meetingDeferredSessionId, QStringLiteral("sess-1"));
    EXPECT_EQ(handler->meetingDeferredAudioRetainedId, recordingId);
    EXPECT_EQ(handler->meetingDeferredSystemAudioId, systemWriter->recordingId());
    EXPECT_EQ(handler->meetingDeferredSystemChunkCount, 1);
    EXPECT_FALSE(handler->systemAudioFileWriter || handler->isDualChannelActive || handler->isStoppingRecording);
    EXPECT_EQ(stoppedPosts, 1);
    // The hint is to go after 3 s: at 2.9 s it is still shown, and at 3.1 s its hiding has been
    // posted once.
    clock.advance(2900ms);
    EXPECT_EQ(hintHides, 0);
    clock.advance(200ms);
    EXPECT_EQ(hintHides, 1);
    // Without session_ended the meeting is finished after 90 s with what is there.
    clock.advance(86s);
    EXPECT_TRUE(handler->meetingDeferredFinalization);
    clock.advance(1s);
    EXPECT_FALSE(handler->meetingDeferredFinalization);
    // Both callbacks count into local variables by reference, so they have to be removed before
    // the test returns.
    center.removeObserver(stopped);
    center.removeObserver(hides);
}

// The meeting and the next dictation overlap here. The finishing of the meeting must work from the
// ids put aside at the stop, not from the handler's current writer, which by then belongs to the
// dictation.
TEST_F(RecordingStopTest, AFinishedMeetingKeepsItsOwnAudioNotTheNextDictations)
{
    startedRun(4);
    const QString meetingAudio = recordingId;
    auto systemWriter = std::make_shared<AudioFileWriter>(newRecordingId());
    systemWriter->startWriting();
    systemWriter->writeChunk(QByteArray(3200, '\x03'));
    handler->systemAudioFileWriter = systemWriter;
    handler->setDualChannelActive(true);
    store->send(A::stopRecording());
    for (int i = 0; i < 20 && store->activeTaskCount() > 0; ++i)
        QCoreApplication::processEvents();
    ASSERT_TRUE(handler->meetingDeferredFinalization);

    // The session ends; the meeting's finishing waits for its speaker
    // separation, and a dictation starts meanwhile with a backup of its own.
    store->send(A::sessionEnded(QStringLiteral("metrics-9")));
    // Turns the loop without moving the clock, so the finishing starts but stays in its timed
    // wait. The cleared flag shows that the deferred state was taken over and that the handler is
    // free for the dictation.
    for (int i = 0; i < 20 && handler->meetingDeferredFinalization; ++i)
        QCoreApplication::processEvents();
    ASSERT_FALSE(handler->meetingDeferredFinalization);
    const QString dictationAudio = newRecordingId();
    ASSERT_TRUE(beginMicRecording(*handler, dictationAudio, clock.wallNow()));
    // Kept to compare by identity later: the handler must still hold this very writer, not another
    // one.
    const std::shared_ptr<AudioFileWriter> dictationWriter = handler->audioFileWriter;
    dictationWriter->startWriting();
    dictationWriter->writeChunk(QByteArray(3200, '\x02'));
    // Now the clock runs, up to 200 s, until the meeting's task has ended. The dictation's backup
    // is open during all of it, which is when a mix-up would show.
    for (int i = 0; i < 200 && store->activeTaskCount() > 0; ++i) {
        clock.advance(1s);
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(store->activeTaskCount(), 0u);

    const auto meeting = AudioFileWriter::readMetadata(meetingAudio);
    ASSERT_TRUE(meeting);
    EXPECT_EQ(meeting->reason, QStringLiteral("completed"));
    EXPECT_TRUE(meeting->completedAt);
    EXPECT_EQ(meeting->systemAudioId, systemWriter->recordingId());
    // The dictation's backup is still its own and still being written.
    EXPECT_EQ(handler->audioFileWriter, dictationWriter);
    const auto dictation = AudioFileWriter::readMetadata(dictationAudio);
    ASSERT_TRUE(dictation);
    EXPECT_EQ(dictation->reason, QStringLiteral("in_progress"));
    EXPECT_FALSE(dictation->completedAt);
    // The dictation is still recording when the test ends, so its backup is closed and thrown away
    // by hand.
    handler->cleanupAudioFileWriter();
}

// Demo mode needs neither a session nor a record, so startedRun is not called. The road sends the
// same kinds of actions as a real one, but textInjected comes without the injector having been
// used.
TEST_F(RecordingStopTest, DemoStopEndsWithItsFixedTranscript)
{
    UserSettings::shared().set(true, QStringLiteral("useDemoMode"));
    // The automatic setting names no language of its own, and the demo result then reports en.
    UserSettings::shared().setPrimaryLanguage(QStringLiteral("auto"));
    handler->recordingRunId = QStringLiteral("demo0001");
    stop();
    // Cleared before the first check, because a failed ASSERT leaves the test at once and would
    // leave the shared setting on.
    UserSettings::shared().set(QVariant(), QStringLiteral("useDemoMode"));
    EXPECT_EQ(
        caseNames(), (QStringList {"finalTranscriptReceived", "sessionEnded", "textInjected", "recordingCompleted"}));
    // The stop itself is actions[0], so the transcript is found at 1 and the session's end at 2,
    // one higher than their places in caseNames.
    const auto* final = actions[1].as<A::FinalTranscriptReceived>();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->result.language, QStringLiteral("en"));
    EXPECT_EQ(final->result.wordCount, 6);
    EXPECT_EQ(final->result.durationMs, 1000);
    EXPECT_EQ(actions[2].as<A::SessionEnded>()->metricsId, QStringLiteral("demo_metrics_001"));
    EXPECT_TRUE(injector->injected.isEmpty());
    EXPECT_TRUE(logText().contains(QStringLiteral("reason=completed(demo)")));
}

} // namespace

namespace {

// A tag needs both a meeting and a name. The second row is a meeting without a name and the third
// a name without a meeting, and neither gets one.
TEST_F(RecordingStopTest, MeetingClassificationTagsOnlyMeetingsThatNameTheirApplication)
{
    struct Row {
        bool meeting;
        std::optional<QString> override;
        bool speculative; // the meeting state carries no name
        QStringList tags;
    } rows[] = {
        {true, QStringLiteral("Zoom"), false, {"Zoom"}},
        {true, std::nullopt, true, {}},
        {false, QStringLiteral("Zoom"), false, {}},
    };
    for (const Row& row : rows) {
        auto record = TranscriptionRecord::recordingInProgress(QStringLiteral("u"), std::nullopt, false);
        // The manager is shared by all rows, so a state left by one would otherwise be read while
        // the next is classified.
        handler->meetingManager.reset();
        if (row.speculative)
            handler->meetingManager.startSpeculative();
        handler->persistMeetingClassification(*record, row.meeting, row.override);
        EXPECT_EQ(record->isMeetingMode(), row.meeting);
        EXPECT_EQ(record->tagNames(), row.tags);
    }
}

// The end of a run finalizes its audio backup and writes its metadata; a
// disk that is slow to sync must not hold the main thread in any of the ways
// the run ends. The metadata the callers write reads back at once; on disk it
// lands in the order written, and the audio is whole, once the writer has
// flushed and closed the recording.
TEST_F(RecordingStopTest, ASlowDiskFlushNeverHoldsTheEndOfARun)
{
    // One way for a run to end, with what it should leave behind. The cases call the handler
    // directly and not through the store, so the time measured is that of the one call.
    struct Case {
        const char* name;
        std::function<void(RecordingSideEffects&)> end;
        bool keepsAudio;
        QString reason; // of the metadata the end writes
        bool completed;
    };
    const QString inProgress = QString::fromLatin1(PendingAudioMetadata::reasonInProgress);
    const std::vector<Case> cases = {
        {"retainAudioFile", [](RecordingSideEffects& h) { h.retainAudioFile(); }, true,
            QString::fromLatin1(PendingAudioMetadata::reasonCompleted), true},
        {"retainAudioFileForPendingRecovery",
            [](RecordingSideEffects& h) { h.retainAudioFileForPendingRecovery(QStringLiteral("slow_disk")); }, true,
            QStringLiteral("slow_disk"), false},
        {"savePendingRecordingIfNeeded",
            [](RecordingSideEffects& h) {
                QCoro::waitFor(h.savePendingRecordingIfNeeded(QStringLiteral("slow_disk"), std::nullopt, false));
            },
            true, QStringLiteral("slow_disk"), false},
        {"cleanupAudioFileWriter", [](RecordingSideEffects& h) { h.cleanupAudioFileWriter(); }, false, QString(),
            false},
        {"handleRecordingFinished",
            [](RecordingSideEffects& h) {
                // The end of the run reaches the handler with the backup still open, so it is this
                // handling that must close it. It keeps the audio but does not rewrite the
                // metadata, which is why the reason in this case is still in progress.
                QCoro::waitFor(h.handle(RecordingAction::recordingCompleted(), RecordingState()));
            },
            true, inProgress, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startedRun(6);
        // Owned jointly with the hook, which may still be reading it if a failed ASSERT leaves the
        // test early. It is atomic because the hook has to run off the main thread for the end to
        // return in time.
        auto released = std::make_shared<std::atomic<bool>>(false);
        AudioFileWriter::setFlushHook([released] {
            // Real time, not the test clock. If an end did wait for the flush, it would come back
            // after 5 s and fail the limit of 1000 ms below, instead of hanging the test for good.
            QDeadlineTimer deadline(5000); // the held disk, bounded
            while (!released->load() && !deadline.hasExpired())
                QThread::msleep(1);
        });
        QElapsedTimer elapsed;
        elapsed.start();
        c.end(*handler);
        EXPECT_LT(elapsed.elapsed(), 1000);
        EXPECT_TRUE(AudioFileWriter::isActivelyWriting(recordingId)); // until it is flushed and closed
        if (c.keepsAudio) {
            // Read while the flush is still held, so the new reason must be visible to readers
            // before it has reached the disk.
            const auto written = AudioFileWriter::readMetadata(recordingId);
            ASSERT_TRUE(written);
            EXPECT_EQ(written->reason, c.reason);
            EXPECT_EQ(written->completedAt.has_value(), c.completed);
        }
        // From here the writer can finish. The hook is removed only after the recording is closed,
        // so that the flush under test is sure to have had it, and the next case installs its own.
        released->store(true);
        QCoro::waitFor(AudioFileWriter::waitUntilClosed(recordingId));
        AudioFileWriter::setFlushHook({});
        EXPECT_FALSE(AudioFileWriter::isActivelyWriting(recordingId));
        const QString json = AudioFileWriter::filePath(recordingId, QStringLiteral(".json")).value();
        if (c.keepsAudio) {
            // All six chunks of 3200 bytes, 19200 bytes in all, must be there once the file is
            // closed.
            EXPECT_EQ(AudioFileWriter::pcmFileSize(recordingId), 6 * 3200);
            QFile file(json);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            // Opened and decoded directly instead of through readMetadata, so that this checks
            // what is on the disk and not what the writer still has at hand.
            const auto onDisk = PendingAudioMetadata::decode(file.readAll());
            ASSERT_TRUE(onDisk);
            EXPECT_EQ(onDisk->reason, c.reason);
            // The early metadata has no chunk count. Where the end leaves it as it was, the count
            // on disk is still 0; the other ends that keep the audio write 6.
            EXPECT_EQ(onDisk->chunkCount, c.reason == inProgress ? 0 : 6);
            EXPECT_EQ(onDisk->completedAt.has_value(), c.completed);
        } else {
            EXPECT_FALSE(AudioFileWriter::audioFilesExist(recordingId));
            EXPECT_FALSE(QFile::exists(json));
        }
    }
}

// Checks the metadata of a meeting whose text came back empty: the audio goes back to pending, and
// the metadata written at the start is completed with the counts and the second channel's data.
TEST_F(RecordingStopTest, AudioKeptForPendingRecoveryBringsItsMetadataUpToDate)
{
    startedRun(6);
    // The stop of a two-channel meeting would put these aside; here they are set by hand. The byte
    // total fits five chunks of 3200 bytes.
    handler->meetingDeferredSystemAudioId = QStringLiteral("SYSTEM-ID");
    handler->meetingDeferredSystemChunkCount = 5;
    handler->meetingDeferredSystemTotalBytes = 16000;
    handler->retainAudioFileForPendingRecovery(QStringLiteral("meeting_deferred_empty_text"));
    const auto metadata = AudioFileWriter::readMetadata(recordingId);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->reason, QStringLiteral("meeting_deferred_empty_text"));
    EXPECT_EQ(metadata->chunkCount, 6);
    EXPECT_EQ(metadata->durationMs, 600); // its six chunks, not the 2 s since its start
    EXPECT_EQ(metadata->systemAudioId, QStringLiteral("SYSTEM-ID"));
    EXPECT_EQ(metadata->systemAudioChunkCount, 5);
    EXPECT_EQ(metadata->clientRecordingId, QStringLiteral("client-rec-1"));
    EXPECT_TRUE(metadata->isPending());
    EXPECT_TRUE(AudioFileWriter::audioFilesExist(recordingId));
    // Once written into the metadata, the deferred values are cleared, so that they cannot be
    // attached to a later recording.
    EXPECT_FALSE(handler->audioFileWriter || handler->meetingDeferredSystemAudioId);
    EXPECT_EQ(handler->meetingDeferredSystemChunkCount, 0);
}

} // namespace
