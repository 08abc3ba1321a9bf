// The start of a recording through the store, against the test peer's live
// socket and a capture service fed by the test. Time runs on a TestClock; only
// socket I/O is waited for.
#include "RecordingRunFixture.h"
#include "RecordingTestSupport.h"

#include "Features/Recording/RecordingText.h"
#include "Localization/LocalizationManager.h"
#include "Services/Audio/SystemAudioService.h"
#include "Services/Network/NetworkFailure.h"
#include "Services/Settings/UserSettings.h"
#include "support/FakeAuthPeer.h"

#include <QScopeGuard>

#include <gtest/gtest.h>

namespace {

// Two helpers bring a start to a fixed point: failStart to a failure that is on show,
// startWhileTheConnectionStalls to a running capture without a session. An ASSERT inside them
// leaves only the helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to end the test as
// well.
class RecordingStartTest : public RecordingRunFixture {
protected:
    // A start that the service refuses (every connection answered 403): waits
    // for its recordingFailed, whose time on the test clock is failedAt.
    void failStart()
    {
        // The store is built anew so that an observer can note the clock at the moment
        // RecordingFailed passes through it. The observer captures this fixture.
        store = makeRecordingStore(handler, actions, [this](const A& action) {
            if (action.is<A::RecordingFailed>())
                failedAt = clock.now();
        });
        // 403 is chosen because the other refusals in these tests lead elsewhere: 401 brings a
        // token refresh and a second try, and 503 turns the run into an offline recording.
        peer->refuseLiveUpgrades(403);
        store->send(A::startRecording());
        // The 0ms step keeps the test clock still, so none of the error's three seconds has passed
        // when the helper returns. This is why no Reset may have come yet.
        ASSERT_TRUE(pump([&] { return seen<A::RecordingFailed>(); }, 8000, 0ms)) << logText().right(3000).toStdString();
        EXPECT_FALSE(seen<A::Reset>());
        // Zero lifts the refusal, so that a later press in the same test can connect.
        peer->refuseLiveUpgrades(0);
    }
    // Each failStart overwrites this, so the offsets a loop adds to it count from the failure of
    // its own row.
    Clock::TimePoint failedAt {};

    // Starts a run whose connection is never greeted and lets the capture
    // deliver `chunks` chunks meanwhile; backupId: the run's microphone backup.
    void startWhileTheConnectionStalls(int chunks, QString& backupId)
    {
        Script stalled;
        // The upgrade request still reaches the peer and is counted, but the start gets no further
        // than waiting for the greeting.
        stalled.greet = false;
        peer->setLiveScripts({stalled});
        store->send(A::startRecording());
        // Both conditions are waited for together, because the microphone and the connection may
        // become ready in either order.
        ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureStarted>() && peer->liveUpgradeAttempts() == 1; }));
        ASSERT_TRUE(handler->audioFileWriter);
        // The id is read while the run's writer is at hand. The test needs it after the run is
        // over, to look for the backup's files.
        backupId = handler->audioFileWriter->recordingId();
        capture->feed(chunks);
        // The chunks must have reached the handler before the test goes on, or there would be no
        // captured audio for the next step to act on. The clock stands still, so the connect limit
        // cannot pass meanwhile.
        ASSERT_TRUE(pump([&] { return handler->observedAudioChunks == chunks; }, 5000, 0ms));
    }
};

// The plain live run. Three chunks are fed before the session is confirmed and one after it, and
// all four must reach the peer, so the count covers both the held-back and the direct path.
TEST_F(RecordingStartTest, StartReachesTheSessionSendsHeldBackAudioAndStopEndsTheRun)
{
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureStarted>(); }));
    capture->feed(3); // held back until the service confirms the session
    ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }));
    capture->feed(1);
    ASSERT_TRUE(pump([&] { return count<A::AudioChunkCaptured>() == 4; }));
    // The start task is waited for, so that the checks below look at a settled run and not at one
    // that is still connecting.
    ASSERT_TRUE(pump([&] { return handler->startRecordingTask && handler->startRecordingTask->isFinished(); }));

    EXPECT_EQ(count<A::ConnectionEstablished>(), 1);
    EXPECT_EQ(store->state().status, RecordingState::Status::recording());
    // The flag covers the live run and not just the connecting: it is still true although the
    // start task has finished. It is what makes a further press count as a repeat.
    EXPECT_TRUE(handler->isStartingRecording);
    ASSERT_EQ(sent(QStringLiteral("start_session")).size(), 1);
    const QJsonObject request = sent(QStringLiteral("start_session")).first();
    EXPECT_EQ(request.value(QLatin1String("languages")).toArray(), QJsonArray {QStringLiteral("de")});
    ASSERT_TRUE(handler->clientRecordingId);
    // The id is searched for in the request's whole JSON text, so the test does not depend on the
    // field that carries it.
    EXPECT_TRUE(QJsonDocument(request).toJson().contains(handler->clientRecordingId->toUtf8()));
    // Capturing a chunk and the peer receiving it are separate events, so the peer's count needs
    // its own wait: 3 held back + 1 direct = 4.
    ASSERT_TRUE(pump([&] { return sent(QStringLiteral("audio_chunk")).size() == 4; }));
    // With all four chunks at the peer, nothing may be left in the hold-back buffer.
    EXPECT_EQ(handler->bufferedAudioBytes, 0);

    // Copied before the stop, because the log line checked at the end names the run after it is
    // over.
    const QString runId = *handler->recordingRunId;
    stopAndFinish();
    EXPECT_EQ(store->state().status, RecordingState::Status::idle());
    EXPECT_EQ(capture->stops, 1);
    EXPECT_TRUE(logText().contains(
        QStringLiteral("🏁 Recording END [run=") + runId + QStringLiteral("] reason=completed(stop)")));
}

// Command mode reads as the settings show it: on when never set, off once the
// user turns it off, so the voice commands go out exactly when the page says so.
class RecordingStartCommandModeTest : public RecordingRunFixture, public ::testing::WithParamInterface<std::optional<bool>> { };

TEST_P(RecordingStartCommandModeTest, VoiceCommandsGoOutWhenCommandModeIsOn)
{
    // This asks whether the optional holds a value, not whether that value is true. A stored false
    // therefore enters the branch and is written, while the empty parameter leaves the setting
    // untouched.
    if (GetParam())
        UserSettings::shared().setSmartModeEnabled(*GetParam());
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return !sent(QStringLiteral("start_session")).isEmpty(); }));
    const QJsonObject request = sent(QStringLiteral("start_session")).first();
    // Only the presence of the key counts. For the empty parameter value_or gives true, which is
    // the expected default; a stored false expects no key.
    EXPECT_EQ(request.contains(QLatin1String("commands")), GetParam().value_or(true));
}

// The three cases are never stored, stored as on, and stored as off. The first differs from the
// second only in that nothing is written.
INSTANTIATE_TEST_SUITE_P(StoredOrNot, RecordingStartCommandModeTest,
    ::testing::Values(std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)));

// A stop that arrives before there is a session must end the run as a quick cancel: no failure is
// reported and no session is requested, but the microphone is still stopped.
TEST_F(RecordingStartTest, QuickTapWhileConnectingCancelsTheStartTaskAndSendsNothing)
{
    Script stalled;
    stalled.greet = false; // the connection never completes
    peer->setLiveScripts({stalled});
    store->send(A::startRecording());
    // The stop must come after the upgrade request has reached the peer, otherwise the test would
    // cancel an earlier phase than the connecting.
    ASSERT_TRUE(pump([&] { return peer->liveUpgradeAttempts() == 1; }));
    const QString runId = *handler->recordingRunId;

    stopAndFinish();
    EXPECT_FALSE(seen<A::ConnectionEstablished>());
    EXPECT_FALSE(seen<A::RecordingFailed>());
    EXPECT_TRUE(sent(QStringLiteral("start_session")).isEmpty());
    // At least one stop is required, and more are accepted: both the cancelled start and the stop
    // itself may close the microphone.
    EXPECT_GE(capture->stops, 1);
    // The handle must be emptied and not merely finished, so that no trace of the cancelled start
    // is left for the next run.
    EXPECT_FALSE(handler->startRecordingTask.has_value());
    // The run's end names its own outcome, not the cancelled start task's.
    const QString log = logText();
    EXPECT_TRUE(log.contains(
        QStringLiteral("🏁 Recording END [run=") + runId + QStringLiteral("] reason=completed(quick_cancel_no_session)")));
    EXPECT_FALSE(log.contains(
        QStringLiteral("🏁 Recording END [run=") + runId + QStringLiteral("] reason=cancelled(task_cancelled)")));
}

// Each row keeps the start from reaching the service in another way, and all must end alike: the
// run turns offline, goes on recording, and leaves a complete pending backup at the stop. None may
// show an error or ask the user to sign in.
TEST_F(RecordingStartTest, StartsThatCannotReachTheServiceRecordOfflineUntilTheStop)
{
    // hangingRetry: the token is valid, the upgrade is refused as unauthorised,
    // and the refresh before the retry is taken in and never answered.
    enum class Renewal { none, noAnswer, serviceFailing, hanging, hangingRetry };
    // The rows share one handler and one peer, so every row has to be set up from a known state
    // and undone at the end of the loop body.
    struct Row {
        const char* name;
        std::function<void(FakeTranscriptionPeer&)> service;
        Renewal renewal;
        // Rows that end with an answer or a cut connection use 0ms and so prove that no time limit
        // is needed. Rows where the peer stays silent need a running clock to get to the 10 s
        // limit.
        Clock::Duration step; // how fast the clock runs while the start waits
        // An expired token is renewed before any connection is tried, so those rows expect 0. In
        // the hangingRetry row the first upgrade is refused and the refresh then hangs, so the
        // second upgrade never happens and the count stays at 1.
        int upgrades; // upgrade requests the live path sees
        const char* logged;
    } rows[] = {
        {"connection cut at the upgrade", [](FakeTranscriptionPeer& p) { p.dropLiveUpgrades(true); }, Renewal::none,
            0ms, 1, "📴 Service unreachable at start"},
        {"upgrade answered 503", [](FakeTranscriptionPeer& p) { p.refuseLiveUpgrades(503); }, Renewal::none, 0ms, 1,
            "The service refused the connection (HTTP 503)"},
        {"connect limit", [](FakeTranscriptionPeer& p) {
             Script stalled;
             stalled.greet = false;
             p.setLiveScripts({stalled});
         },
            Renewal::none, 50ms, 1, "Connection timeout (10s)"},
        {"expired token, renewal unanswered", {}, Renewal::noAnswer, 0ms, 0,
            "⚠️ Token refresh failed for expiring token (service unreachable). Keeping session and recording offline."},
        {"expired token, renewal answered 503", {}, Renewal::serviceFailing, 0ms, 0,
            "⚠️ Token refresh failed for expiring token (service unreachable). Keeping session and recording offline."},
        // The request is taken in and never answered: it is given up at the connect limit.
        {"expired token, renewal never answered", {}, Renewal::hanging, 50ms, 0,
            "⚠️ Token refresh failed for expiring token (service unreachable). Keeping session and recording offline. "
            "Error: Token refresh timeout (10s)"},
        {"upgrade refused 401, refresh for the retry never answered",
            [](FakeTranscriptionPeer& p) { p.refuseLiveUpgrades(401); }, Renewal::hangingRetry, 50ms, 1,
            "⚠️ Token refresh failed after handshake rejection (service unreachable). Keeping session and recording "
            "offline. Error: Token refresh timeout (10s)"},
    };
    // Declared outside the loop because the refreshes of the hanging rows are still suspended on
    // it when their row ends. It is set once, after the last row.
    const AsyncEvent hangingRenewalEnds;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The checks below count from zero in each row, so the actions, the refresh counter and
        // the service's log are all cleared first.
        actions.clear();
        refreshes = 0;
        service.clearLog();
        // The expired-token rows leave this function empty, and calling an empty std::function
        // throws.
        if (row.service)
            row.service(*peer);
        // A replaced refresher stays in place for the following rows. The rows with Renewal::none
        // come first and so run with the fixture's own; one added further down would inherit the
        // refresher of the row before it.
        if (row.renewal != Renewal::none) {
            // For hangingRetry the token must not look expired, since its refresh has to be the
            // one that follows the 401 and not the one before connecting.
            if (row.renewal != Renewal::hangingRetry)
                tokens->setAccessTokenExpiresAt(clock.wallNow().addSecs(-3600));
            handler->tokenRefresher = [this, row, hangingRenewalEnds](
                                          std::shared_ptr<TokenStorageProtocol>) -> QCoro::Task<void> {
                ++refreshes;
                if (row.renewal == Renewal::hanging || row.renewal == Renewal::hangingRetry) {
                    // The start has already given up when this wait ends, so the exception below
                    // arrives long after the run it belonged to.
                    co_await hangingRenewalEnds;
                    throw AuthTransportError(QStringLiteral("The request timed out."));
                }
                if (row.renewal == Renewal::noAnswer)
                    throw AuthTransportError(QStringLiteral("The network connection failed."));
                // A 503 from the token endpoint comes as another error type than a lost
                // connection, yet it must be treated the same way: the session is kept and the
                // recording goes on offline.
                throw AuthError::tokenExchangeFailed(QStringLiteral("Status 503"));
                co_return;
            };
        }
        int authRequired = 0;
        // The callback counts into a local of this loop pass, so the observer is removed before
        // the pass ends.
        const auto observer = NotificationCenter::shared().observe(
            NotificationNames::authRequired, nullptr, [&](const Notification&) { ++authRequired; });

        store->send(A::startRecording());
        ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureStarted>(); }));
        ASSERT_TRUE(handler->audioFileWriter);
        // Both ids are taken while the run is active; the backup's metadata and the log lines are
        // looked up with them after the stop.
        const QString backupId = handler->audioFileWriter->recordingId();
        const QString runId = *handler->recordingRunId;
        // These two chunks arrive while the start is still undecided. They must be in the backup
        // too, which is why 32 and not 30 are expected at the end.
        capture->feed(2);
        // Reaching offline mode is the point where the rows come together. From here on the clock
        // step and the cause no longer matter.
        ASSERT_TRUE(pump([&] { return handler->isOfflineRecording; }, 8000, row.step))
            << logText().right(3000).toStdString();
        EXPECT_EQ(store->state().status, RecordingState::Status::recordingOffline());
        // An offline run no longer counts as starting, unlike a live run, where the flag stays set
        // until the end.
        EXPECT_FALSE(handler->isStartingRecording);
        capture->feed(30); // the user goes on speaking
        ASSERT_TRUE(pump([&] { return handler->observedAudioChunks == 32; }, 5000, 0ms));
        EXPECT_EQ(store->state().status, RecordingState::Status::recordingOffline());
        EXPECT_FALSE(seen<A::RecordingFailed>());
        EXPECT_FALSE(seen<A::Reset>());

        stopAndFinish();
        NotificationCenter::shared().removeObserver(observer);
        EXPECT_EQ(store->state().status, RecordingState::Status::idle());
        EXPECT_EQ(peer->liveUpgradeAttempts(), row.upgrades);
        // One refresh at most: an unreachable account service is not asked a second time within
        // the same start.
        EXPECT_EQ(refreshes, row.renewal == Renewal::none ? 0 : 1);
        EXPECT_EQ(authRequired, 0);
        const auto metadata = AudioFileWriter::readMetadata(backupId);
        ASSERT_TRUE(metadata);
        // 2 chunks before the switch to offline and 30 after it make 32, so the switch neither
        // lost nor repeated any.
        EXPECT_EQ(metadata->chunkCount, 32);
        // A chunk is 3200 bytes and stands for 100 ms, so 32 chunks give 102400 bytes and 3200 ms.
        EXPECT_EQ(metadata->totalBytes, 32 * 3200);
        EXPECT_EQ(metadata->durationMs, 3200);
        EXPECT_EQ(metadata->reason, QStringLiteral("offline_recording_stopped"));
        // Pending means that the backup still waits to be transcribed, so a stopped offline run is
        // not taken for a finished one.
        EXPECT_TRUE(metadata->isPending());
        const QString log = logText();
        EXPECT_TRUE(log.contains(QString::fromUtf8(row.logged)));
        // The failure is written to the log although no RecordingFailed action was sent: the cause
        // can be traced, but the user sees no error.
        EXPECT_TRUE(log.contains(QStringLiteral("❌ Recording failed [run=") + runId + QLatin1Char(']')));
        EXPECT_TRUE(log.contains(
            QStringLiteral("🏁 Recording END [run=") + runId + QStringLiteral("] reason=completed(offline_stop)")));

        // The peer and the token expiry go back to their normal state, or the next row would fail
        // for this row's reason.
        peer->dropLiveUpgrades(false);
        peer->refuseLiveUpgrades(0);
        peer->setLiveScripts({FakeTranscriptionPeer::defaultLiveScript()});
        tokens->setAccessTokenExpiresAt(std::nullopt);
    }
    // Releases the refreshes left over from the hanging rows. The pump with a condition that is
    // never true gives them a moment to run to their end while the fixture still exists.
    hangingRenewalEnds.set();
    pump([] { return false; }, 20, 0ms);
}

// The token has run out and its renewal is taken in but never answered. The
// microphone opens at the press all the same; the release during the renewal
// keeps everything said and ends the wait at once, and the next press does not
// wait on the first run's renewal.
TEST_F(RecordingStartTest, StopDuringAnUnansweredTokenRenewalKeepsTheRecordingAndTheNextPressStartsAtOnce)
{
    // One hour in the past on the test clock's wall time, so the start has to renew the token
    // before it may connect.
    tokens->setAccessTokenExpiresAt(clock.wallNow().addSecs(-3600));
    const AsyncEvent renewalEnds;
    handler->tokenRefresher = [this, renewalEnds](std::shared_ptr<TokenStorageProtocol>) -> QCoro::Task<void> {
        ++refreshes;
        co_await renewalEnds;
        throw AuthTransportError(QStringLiteral("The request timed out."));
    };
    store->send(A::startRecording());
    // The microphone has to be open while the renewal is still out. Waiting for both shows that
    // neither holds up the other.
    ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureStarted>() && refreshes == 1; }, 5000, 0ms));
    ASSERT_TRUE(handler->audioFileWriter);
    const QString backupId = handler->audioFileWriter->recordingId();
    capture->feed(20);
    ASSERT_TRUE(pump([&] { return handler->observedAudioChunks == 20; }, 5000, 0ms));

    // The clock stands still: the stop does not wait for the connect limit.
    store->send(A::stopRecording());
    // No active task may remain although the refresher is still suspended, so the stop really gave
    // up the wait and did not just report completion.
    ASSERT_TRUE(pump([&] { return seen<A::RecordingCompleted>() && store->activeTaskCount() == 0; }, 5000, 0ms))
        << logText().right(3000).toStdString();
    EXPECT_EQ(store->state().status, RecordingState::Status::idle());
    // The renewal comes before the connection, and it never ended, so no upgrade was ever
    // requested.
    EXPECT_EQ(peer->liveUpgradeAttempts(), 0);
    const auto metadata = AudioFileWriter::readMetadata(backupId);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->chunkCount, 20);
    EXPECT_TRUE(metadata->isPending());
    // This line would mean that the stop took the run for an empty one, although 20 chunks had
    // been captured.
    EXPECT_FALSE(logText().contains(QStringLiteral("Stop requested before any audio chunks")));

    // The next press, while the first renewal still hangs: its own renewal
    // answers and it reaches the session.
    actions.clear();
    // Only the next start gets this refresher. The first one's coroutine is still suspended on
    // renewalEnds while the second run connects.
    handler->tokenRefresher = [this](std::shared_ptr<TokenStorageProtocol> storage) -> QCoro::Task<void> {
        ++refreshes;
        storage->setAccessToken(QStringLiteral("token-2"));
        co_return;
    };
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }, 5000, 0ms)) << logText().right(3000).toStdString();
    // One refresh was begun by each press. The second did not wait for the first, which is still
    // hanging here.
    EXPECT_EQ(refreshes, 2);
    ASSERT_TRUE(pump([&] { return handler->startRecordingTask && handler->startRecordingTask->isFinished(); }));
    stopAndFinish();
    // The first renewal fails only now, after both runs have ended. Its late error must not reach
    // the log as a failure of any run, which the last check confirms.
    renewalEnds.set();
    pump([] { return false; }, 20, 0ms);
    EXPECT_FALSE(logText().contains(QStringLiteral("Token refresh failed")));
}

// The token has run out, and the account service takes the renewal in but
// answers only after the start has given it up (at the stop, or at the connect
// limit). It rotated the refresh token when the request arrived, so its answer
// is stored all the same; a renewal that comes while the answer is still out
// joins the request instead of sending the used refresh token again (which
// the service takes for a stolen token and ends the session).
TEST_F(RecordingStartTest, AGivenUpTokenRenewalStoresItsAnswerAndALaterRenewalJoinsIt)
{
    // Built on the fixture's own service, so the token requests show up in the same request log
    // that is cleared and counted below.
    FakeAuthPeer authPeer(service);
    const AuthService::Config authConfig {authPeer.authBaseURL(), authPeer.apiBaseURL(), QStringLiteral("murmelo"),
        FakeAuthPeer::redirectUri, FakeAuthPeer::clientId};
    // Without a test refresher the handler renews through the account service named by authConfig,
    // so the real request and its shared answer are under test.
    handler->tokenRefresher = nullptr;
    handler->authConfig = authConfig;
    const QString tokenPath = FakeAuthPeer::apiPrefix + QStringLiteral("/oauth/token");
    enum class GiveUp { stop, connectLimit };
    const struct Row {
        const char* name;
        GiveUp giveUp;
        bool upgradeRefused; // the token is still valid; the refresh is the one before the retry
    } rows[] = {
        {"given up at the stop, the next press renews", GiveUp::stop, false},
        {"given up at the connect limit, another client refreshes", GiveUp::connectLimit, false},
        {"retry after a refused upgrade given up at the connect limit, another client refreshes",
            GiveUp::connectLimit, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        actions.clear();
        service.clearLog();
        // Every row needs a new session: the refresh token of the row before has been used up by
        // its rotation.
        const FakeAuthPeer::Session session
            = authPeer.issueSession({QStringLiteral("user-1"), std::nullopt, std::nullopt, true});
        tokens->setAccessToken(session.accessToken);
        tokens->setRefreshToken(session.refreshToken);
        // An expired token makes the renewal come before connecting. With an hour left the start
        // connects first, is refused with 401, and refreshes then.
        tokens->setAccessTokenExpiresAt(clock.wallNow().addSecs(row.upgradeRefused ? 3600 : -3600));
        peer->refuseLiveUpgrades(row.upgradeRefused ? 401 : 0);
        // The gate holds back the token answer after the request has been taken in. Each row needs
        // a new one, because the row before left its gate open.
        authPeer.tokenGate = std::make_shared<FakeGate>();
        int authRequired = 0;
        const auto observer = NotificationCenter::shared().observe(
            NotificationNames::authRequired, nullptr, [&](const Notification&) { ++authRequired; });
        // The guard removes the observer on every way out of the loop body, also when an ASSERT
        // returns early. The callback would otherwise refer to a counter that no longer exists.
        const auto unobserve = qScopeGuard([observer] { NotificationCenter::shared().removeObserver(observer); });

        store->send(A::startRecording());
        // The peer must have counted the refresh request before the start gives up, since the
        // rotation of the refresh token happens on arrival. Giving up earlier would test a request
        // that was never sent.
        ASSERT_TRUE(pump(
            [&] { return seen<A::AudioCaptureStarted>() && authPeer.refreshRequests(session.refreshToken) == 1; },
            5000, 0ms));
        capture->feed(5);
        ASSERT_TRUE(pump([&] { return handler->observedAudioChunks == 5; }, 5000, 0ms));

        // These live outside the task started below, which writes to them by reference and may go
        // on after the call that started it has returned.
        bool laterEnded = false;
        std::exception_ptr laterFailure;
        // A second client over the same token storage. Joining the open request must work between
        // separate AuthService objects, not just within one.
        AuthService other(tokens, authConfig);
        if (row.giveUp == GiveUp::stop) {
            store->send(A::stopRecording());
            ASSERT_TRUE(pump([&] { return seen<A::RecordingCompleted>() && store->activeTaskCount() == 0; }, 5000, 0ms))
                << logText().right(3000).toStdString();
            // The next press while the answer is still out.
            actions.clear();
            store->send(A::startRecording());
            // The second press opens the microphone while its own renewal is still waiting for the
            // first one's answer.
            ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureStarted>(); }, 5000, 0ms));
        } else {
            // Nothing but the clock ends this wait, so it runs in 50 ms steps up to the 10 s
            // limit.
            ASSERT_TRUE(pump([&] { return handler->isOfflineRecording; }, 8000, 50ms))
                << logText().right(3000).toStdString();
            EXPECT_TRUE(logText().contains(QStringLiteral("Error: Token refresh timeout (10s)")));
            peer->refuseLiveUpgrades(0);
            // A client's refresh after a 401, while the answer is still out.
            TaskHandle::start([&](CancellationToken) -> QCoro::Task<void> {
                // The exception is kept and not let out of the task, so that a failed refresh can
                // be reported with its cause after the wait.
                try {
                    co_await other.refreshAccessToken();
                } catch (...) {
                    laterFailure = std::current_exception();
                }
                laterEnded = true;
            });
        }
        // Gives a second token request time to show up, if one were sent. Without this pause the
        // count of 1 would prove nothing.
        pump([] { return false; }, 50, 0ms);
        EXPECT_EQ(service.requestCount("POST", tokenPath), 1);

        // Only now does the single request get its answer, which both the given-up renewal and the
        // later one depend on.
        authPeer.tokenGate->open();
        if (row.giveUp == GiveUp::stop) {
            // Reaching the session shows that the second run went on with the tokens from the
            // joined answer.
            ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }, 5000, 0ms))
                << logText().right(3000).toStdString();
            ASSERT_TRUE(pump([&] { return handler->startRecordingTask && handler->startRecordingTask->isFinished(); }));
        } else {
            ASSERT_TRUE(pump([&] { return laterEnded; }, 5000, 0ms));
            // The streamed description is evaluated only when the check fails, so it is not called
            // with an empty exception pointer after a success.
            EXPECT_FALSE(laterFailure) << describeAuthFailure(laterFailure).toStdString();
        }
        stopAndFinish();

        EXPECT_EQ(authPeer.refreshRequests(session.refreshToken), 1);
        EXPECT_EQ(service.requestCount("POST", tokenPath), 1);
        // Sending the used refresh token again would have ended the session's token family, so
        // zero shows that it went out once.
        EXPECT_EQ(authPeer.revokedFamilies(), 0);
        // The answer was stored although the start that asked for it had given up. Had it been
        // dropped, the storage would still hold the used-up token.
        EXPECT_NE(tokens->refreshToken(), session.refreshToken);
        ASSERT_TRUE(tokens->accessToken());
        EXPECT_TRUE(authPeer.isAccessTokenValid(*tokens->accessToken()));
        EXPECT_EQ(authRequired, 0);
        tokens->setAccessTokenExpiresAt(std::nullopt);
    }
}

TEST_F(RecordingStartTest, AFailedStartTearingDownLeavesANewerRunAlone)
{
    // The service refuses the upgrade, and again after the token's renewal:
    // the failed start stops at its capture stop.
    peer->refuseNextLiveUpgrades(401, 2);
    // The failed start is held inside its capture stop, so it is still tearing down when the next
    // press comes.
    capture->holdStop = true;
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return capture->stops == 1; }, 8000, 0ms));
    // The flag is already cleared before the teardown ends. This is what lets the second press
    // start a run and not be ignored as a repeat.
    EXPECT_FALSE(handler->isStartingRecording);

    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }));
    const QString newerRun = *handler->recordingRunId;
    // The hold is lifted before the gate opens, so that the newer run's own capture stop at the
    // end does not wait as well.
    capture->holdStop = false;
    capture->stopGate.set();
    // Gives the old teardown time to finish, because the checks below are about what it must not
    // touch.
    pump([] { return false; }, 100);

    // The old start's failure is dropped, since by now it would be shown as the failure of the
    // newer run.
    EXPECT_FALSE(seen<A::RecordingFailed>());
    EXPECT_EQ(handler->recordingRunId, newerRun);
    EXPECT_TRUE(handler->isStartingRecording);
    // The stream task belongs to the newer run. It has to be present and still running after the
    // old run has stopped its own capture.
    ASSERT_TRUE(handler->audioStreamTask);
    EXPECT_FALSE(handler->audioStreamTask->isFinished());
    EXPECT_EQ(store->state().status, RecordingState::Status::recording());
    capture->feed(1);
    // One chunk passing through to an action shows that the newer run still receives audio, beyond
    // its state merely looking right.
    ASSERT_TRUE(pump([&] { return count<A::AudioChunkCaptured>() == 1; }));
    ASSERT_TRUE(pump([&] { return handler->startRecordingTask && handler->startRecordingTask->isFinished(); }));
    stopAndFinish();
}

// The rule is one refresh and one reconnect for each start. With one refusal the second connection
// succeeds, with two the start fails, and when the refresh itself is refused there is no second
// connection at all.
TEST_F(RecordingStartTest, RefusedUpgradeRefreshesTheTokenOnceAndReconnectsOnce)
{
    struct Row {
        const char* name;
        int refusals;
        bool refreshFails; // with an account that is no longer valid
        bool reachesSession;
        // The first attempt plus at most one more. Two refusals still give 2, so a second 401 does
        // not lead to a third attempt.
        int connections;
    } rows[] = {
        {"refused once", 1, false, true, 2},
        {"refused twice", 2, false, false, 2},
        {"refresh refused", 1, true, false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        actions.clear();
        refreshes = 0;
        service.clearLog();
        int authRequired = 0;
        const auto observer = NotificationCenter::shared().observe(
            NotificationNames::authRequired, nullptr, [&](const Notification&) { ++authRequired; });
        // Only the last row replaces the refresher. The rows before it use the fixture's own,
        // which counts its calls and stores token-2.
        if (row.refreshFails) {
            handler->tokenRefresher = [this](std::shared_ptr<TokenStorageProtocol>) -> QCoro::Task<void> {
                ++refreshes;
                // The co_return after this throw is never reached but must stay: it is the only
                // coroutine keyword in the body. With it the error comes out when the task is
                // awaited; without it the call itself would throw.
                throw AuthError::notAuthenticated();
                co_return;
            };
        }
        peer->refuseNextLiveUpgrades(401, row.refusals);
        store->send(A::startRecording());
        if (row.reachesSession) {
            ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }));
            EXPECT_EQ(count<A::ConnectionEstablished>(), 1);
            EXPECT_EQ(sent(QStringLiteral("start_session"), 0).size(), 1);
            EXPECT_EQ(tokens->accessToken(), QStringLiteral("token-2"));
            ASSERT_TRUE(pump([&] { return handler->startRecordingTask && handler->startRecordingTask->isFinished(); }));
            stopAndFinish();
        } else {
            // Reset follows the failure only after the time its message is on show, so this wait
            // has to let the clock run.
            ASSERT_TRUE(pump([&] { return seen<A::Reset>(); }, 8000));
            EXPECT_FALSE(seen<A::ConnectionEstablished>());
            ASSERT_TRUE(first<A::RecordingFailed>());
            ASSERT_TRUE(pump([&] { return store->activeTaskCount() == 0; }));
        }
        NotificationCenter::shared().removeObserver(observer);
        peer->refuseLiveUpgrades(0);
        EXPECT_EQ(refreshes, 1);
        EXPECT_EQ(peer->liveUpgradeAttempts(), row.connections);
        // An account that is no longer valid asks the user to sign in, once. A service that goes
        // on refusing a freshly renewed token does not.
        EXPECT_EQ(authRequired, row.refreshFails ? 1 : 0);
        // Every row starts from the same token, so a token-2 found later can only come from that
        // row's own refresh.
        tokens->setAccessToken(QStringLiteral("token-1"));
    }
}

// A start whose connection fails says so once, and for three seconds: the pill
// reads the interface language's "connection failed" prefix and then the
// cause's sentence, not the socket's own English prefix a second time, and
// the error is still on show 2.9 s after the failure; the reset comes at 3 s.
TEST_F(RecordingStartTest, AFailedConnectionNamesItsCauseAfterOnePrefix)
{
    // The locale is shared by the whole process, so the one in use is kept here and put back after
    // the loop.
    const QString language = LocalizationManager::shared().locale();
    // Neither locale is English, so an English prefix found in the message could only come from
    // the socket's error.
    for (const char* locale : {"de", "ru"}) {
        SCOPED_TRACE(locale);
        LocalizationManager::shared().setLocale(QString::fromLatin1(locale));
        actions.clear();
        ASSERT_NO_FATAL_FAILURE(failStart());
        // Steps of 1 ms keep the clock from jumping over the narrow span between 2.9 s and the
        // reset at 3 s.
        EXPECT_TRUE(pump([&] { return clock.now() >= failedAt + 2900ms; }, 5000, 1ms));
        EXPECT_TRUE((store->state().status.kind() == RecordingState::Status::Kind::error));
        EXPECT_FALSE(seen<A::Reset>());
        ASSERT_TRUE(pump([&] { return seen<A::Reset>(); }, 5000, 1ms));
        // The reset may be seen up to 5 ms early, which leaves room for rounding in the timer.
        EXPECT_GE(clock.now(), failedAt + 3000ms - 5ms);
        EXPECT_EQ(store->state().status, RecordingState::Status::idle());
        ASSERT_TRUE(pump([&] { return store->activeTaskCount() == 0; }));
        const auto* failed = first<A::RecordingFailed>();
        ASSERT_TRUE(failed);
        const QString prefix
            = RecordingText::t(QStringLiteral("error.connectionFailed")).section(QStringLiteral("%@"), 0, 0).trimmed();
        const QString shown = failed->error.errorDescription();
        EXPECT_TRUE(shown.startsWith(prefix)) << shown.toStdString();
        // startsWith would also accept a message that repeats the prefix further on, so the
        // occurrences are counted as well.
        EXPECT_EQ(shown.count(prefix), 1) << shown.toStdString();
        EXPECT_FALSE(shown.contains(QLatin1String("Connection failed"))) << shown.toStdString();
        // The cause is one of the interface language's sentences for a failed exchange.
        bool sentence = false;
        // Any of the sentences is accepted, as the test does not fix which cause the refusal is
        // mapped to. endsWith demands that the message closes with it.
        for (NetworkFailure failure :
            {NetworkFailure::noConnection, NetworkFailure::noAnswer, NetworkFailure::secureConnection,
                NetworkFailure::serviceFailed, NetworkFailure::interrupted, NetworkFailure::other})
            sentence = sentence || shown.endsWith(networkFailureDescription(failure));
        EXPECT_TRUE(sentence) << shown.toStdString();
    }
    LocalizationManager::shared().setLocale(language);
}

// What comes during the three seconds a failed start's error is on show. The
// rule: the error stays until its reset at 3 s, unless the user ends it
// first: the pill's Escape or a click on it resets at once, and a new press
// starts a new run. The failure's own reset, when it comes, never puts a newer
// run back to idle.
TEST_F(RecordingStartTest, WhatComesDuringAFailedStartsThreeSecondsKeepsItsOwnEffect)
{
    struct Row {
        const char* name;
        bool pillReset; // the pill's Escape or click, 1 s after the failure
        bool press; // a new press, 1.5 s after the failure
    } rows[] = {
        {"nothing", false, false},
        {"the pill's Escape", true, false},
        {"a new press", false, true},
        {"the pill's Escape, then a new press", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        actions.clear();
        // Each row gets a new store and a new failure, so the times below start again from
        // failedAt.
        ASSERT_NO_FATAL_FAILURE(failStart());
        peer->refuseLiveUpgrades(0);
        if (row.pillReset) {
            ASSERT_TRUE(pump([&] { return clock.now() >= failedAt + 1000ms; }, 5000, 1ms));
            store->send(A::reset());
            // Checked without a pump in between: the reset has to take effect as soon as it is
            // sent.
            EXPECT_EQ(store->state().status, RecordingState::Status::idle());
        }
        if (row.press) {
            ASSERT_TRUE(pump([&] { return clock.now() >= failedAt + 1500ms; }, 5000, 1ms));
            // The error must still be on show when the new press comes, unless the Escape of this
            // row has already cleared it.
            ASSERT_TRUE((store->state().status.kind() == RecordingState::Status::Kind::error) || row.pillReset);
            // The failed start may have opened the microphone itself, so the new run is recognised
            // by the count going up and not by the action having been seen.
            const int capturesBefore = count<A::AudioCaptureStarted>();
            store->send(A::startRecording());
            ASSERT_TRUE(pump([&] { return count<A::AudioCaptureStarted>() > capturesBefore; }, 5000, 0ms));
            capture->feed(1);
            ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }, 5000, 0ms));
            ASSERT_TRUE(handler->recordingRunId);
        } else if (!row.pillReset) {
            ASSERT_TRUE(pump([&] { return clock.now() >= failedAt + 2900ms; }, 5000, 1ms));
            EXPECT_TRUE((store->state().status.kind() == RecordingState::Status::Kind::error));
        }
        // Past the failure's three seconds.
        ASSERT_TRUE(pump([&] { return clock.now() >= failedAt + 3500ms; }, 5000, 1ms));
        pump([] { return false; }, 50, 0ms);
        // One for the Escape, and one for the failure's own reset unless a press came first. The
        // four rows give 1, 2, 0 and 1: an Escape does not hold back the later reset, but a new
        // run does.
        EXPECT_EQ(count<A::Reset>(), (row.pillReset ? 1 : 0) + (row.press ? 0 : 1));
        if (row.press) {
            EXPECT_EQ(store->state().status, RecordingState::Status::recording());
            stopAndFinish();
        } else {
            EXPECT_EQ(store->state().status, RecordingState::Status::idle());
        }
        ASSERT_TRUE(pump([&] { return store->activeTaskCount() == 0; }));
    }
}

// Each row fails one check made before the start. The run must then end with a Reset and must not
// have opened the microphone or asked the service for a connection.
TEST_F(RecordingStartTest, RefusedPreChecksEndTheRunWithoutCapture)
{
    struct Row {
        const char* name;
        bool offline;
        bool grantMicrophone;
        bool grantAccessibility;
        std::optional<RecordingError> failure; // none: reset only
        int permissionNotices;
    } rows[] = {
        {"offline", true, true, true, RecordingError::connectionFailed(QStringLiteral("No internet connection")), 0},
        {"microphone", false, false, true, RecordingError::microphonePermissionDenied(), 1},
        {"accessibility", false, true, false, std::nullopt, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        actions.clear();
        int notices = 0;
        const auto observer = NotificationCenter::shared().observe(
            NotificationNames::permissionRequired, nullptr, [&](const Notification& n) {
                notices += n.userInfo.value(QStringLiteral("type")).toString() == QLatin1String("microphone");
            });
        // The reachability is shared by the whole process. Every row sets it, and the last one
        // leaves it Online for whatever runs next.
        NetworkMonitorService::shared().applyReachability(row.offline
                ? NetworkMonitorService::Reachability::Disconnected
                : NetworkMonitorService::Reachability::Online);
        // The quick status and the answer to a request are set alike, so a row gives the same
        // result whichever of the two the check reads.
        permissions->fastMicrophone = row.grantMicrophone ? PermissionStatus::granted : PermissionStatus::denied;
        permissions->fastAccessibility = row.grantAccessibility;
        permissions->grantMicrophone = row.grantMicrophone;
        permissions->grantAccessibility = row.grantAccessibility;

        store->send(A::startRecording());
        ASSERT_TRUE(pump([&] { return seen<A::Reset>(); }, 5000, 20ms));
        ASSERT_TRUE(pump([&] { return store->activeTaskCount() == 0; }));
        NotificationCenter::shared().removeObserver(observer);

        // The whole action list is compared, so an extra action fails too. The offline row gives
        // start, failure, reset; the accessibility row just start and reset.
        std::vector<A> expected {A::startRecording()};
        if (row.failure)
            expected.push_back(A::recordingFailed(*row.failure));
        expected.push_back(A::reset());
        EXPECT_EQ(actions, expected);
        EXPECT_EQ(notices, row.permissionNotices);
        EXPECT_EQ(capture->starts, 0);
        EXPECT_EQ(peer->liveUpgradeAttempts(), 0);
        EXPECT_FALSE(handler->isStartingRecording);
    }
}

TEST_F(RecordingStartTest, StopDuringAPermissionPromptIsHonouredWhenTheChecksEnd)
{
    permissions->fastMicrophone = PermissionStatus::notDetermined;
    // The prompt stays open until its event is set, which gives the test time to send further
    // actions while the checks wait.
    permissions->holdPrompt = true;
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return permissions->microphoneRequests == 1; }));
    store->send(A::startRecording()); // a second press while the prompt is open
    store->send(A::stopRecording());
    // Nothing is expected to happen here, so the pump just gives a second prompt or an early
    // completion the chance to appear.
    pump([] { return false; }, 100);
    EXPECT_EQ(permissions->microphoneRequests, 1);
    // The stop is remembered but not carried out: the run can end only when the open prompt has
    // been answered.
    EXPECT_FALSE(seen<A::RecordingCompleted>());

    permissions->prompt.set();
    ASSERT_TRUE(pump([&] { return seen<A::RecordingCompleted>(); }));
    ASSERT_TRUE(pump([&] { return store->activeTaskCount() == 0; }));
    // The stop counts as soon as the checks end, before the capture opens, so the microphone is
    // never started for a press that was already over.
    EXPECT_EQ(capture->starts, 0);
    EXPECT_EQ(peer->liveUpgradeAttempts(), 0);
    EXPECT_FALSE(handler->isStartingRecording);
    EXPECT_EQ(store->state().status, RecordingState::Status::idle());
}

namespace {
// The computer's output as speakers, told only once the gate opens: the
// meeting state is seen as the decision left it, then the run goes on with
// the microphone alone.
class GatedSpeakers : public SystemAudioService {
public:
    QCoro::Task<OutputDeviceType> detectOutputDeviceType() override
    {
        // Each run waits here until the test opens the gate, which keeps the device type from
        // changing the meeting state before the test has read it.
        co_await gate;
        co_return OutputDeviceType::speakers;
    }
    AsyncEvent gate;
};
} // namespace

// The rows show the order of precedence. Mode off wins even over a confirmation by the user; a
// confirmation wins over missing signals; active audio output alone is merely speculative in
// automatic mode; and in manual mode a running app counts for nothing without a confirmation.
TEST_F(RecordingStartTest, MeetingDecisionAtStart)
{
    using Signals = RecordingSideEffects::MeetingSignals;
    struct Row {
        MeetingModePreference mode;
        bool preConfirmed;
        Signals inputs;
        const char* decisionLine;
        // The state right after the decision. The speculative row is still not a meeting, since at
        // that point the output is only a hint. A confirmation without a known app gets the name
        // "Meeting".
        MeetingSessionState state;
    };
    Signals none;
    Signals output;
    output.outputRunning = true;
    Signals background;
    background.runningApp = QStringLiteral("Zoom");
    const Row rows[] = {
        {MeetingModePreference::off, true, background, "DECISION: NORMAL — meetingMode=off",
            MeetingSessionState::notMeeting()},
        {MeetingModePreference::manual, true, background, "DECISION: MEETING — reason=user pre-confirmed app=Zoom",
            MeetingSessionState::detected(QStringLiteral("Zoom"))},
        {MeetingModePreference::automatic, true, none, "DECISION: MEETING — reason=user pre-confirmed app=Meeting",
            MeetingSessionState::detected(QStringLiteral("Meeting"))},
        {MeetingModePreference::automatic, false, output, "DECISION: SPECULATIVE — audio output active",
            MeetingSessionState::notMeeting()},
        {MeetingModePreference::manual, false, background, "DECISION: NORMAL — no meeting signals",
            MeetingSessionState::notMeeting()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.decisionLine);
        actions.clear();
        UserSettings::shared().setMeetingMode(row.mode);
        handler->meetingSignalsProvider = [inputs = row.inputs]() { return inputs; };
        // A new object for every row, because a gate that has been set would let the next row's
        // detection through at once.
        auto output = std::make_shared<GatedSpeakers>();
        handler->systemAudioServiceFactory = [output]() { return output; };
        // Sent before the start, because the start reads the confirmation for its decision and
        // uses it up.
        store->send(A::setMeetingPreConfirmed(row.preConfirmed));
        store->send(A::startRecording());
        ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureStarted>(); }));
        const QString runId = *handler->recordingRunId;
        // Read before the gate opens, as the device type may change the state afterwards.
        EXPECT_EQ(handler->meetingManager.state(), row.state);
        output->gate.set();
        // The confirmation holds for a single run. If it stayed set, the next recording would be
        // taken for a meeting as well.
        EXPECT_FALSE(handler->meetingPreConfirmedForThisSession);
        QString decisionLine;
        // The log still holds the lines of earlier rows, so a decision counts only if it ends with
        // this run's id.
        for (const QString& line : logText().split(QLatin1Char('\n')))
            if (line.contains(QStringLiteral("DECISION: "))
                && line.endsWith(QStringLiteral("[run=") + runId + QLatin1Char(']')))
                decisionLine = line;
        EXPECT_TRUE(decisionLine.contains(QString::fromUtf8(row.decisionLine))) << decisionLine.toStdString();
        EXPECT_TRUE(
            logText().contains(QStringLiteral("[V3] 📋 MEETING DECISION START [run=") + runId + QLatin1Char(']')));
        ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }));
        stopAndFinish();
        // Brings the store back to its idle state before the next row sets its own confirmation.
        store->send(A::reset());
    }
}

// Without a test provider the decision reads the application's meeting detector.
TEST_F(RecordingStartTest, MeetingDecisionReadsTheMeetingDetector)
{
    UserSettings::shared().setMeetingMode(MeetingModePreference::automatic);
    // With no provider set, the handler has to ask the meeting detector for the signals; the row
    // of inputs used above is out of play.
    handler->meetingSignalsProvider = nullptr;
    auto detector = std::make_shared<FakeMeetingDetector>();
    // Audio output is the only signal given, so with automatic mode the speculative decision can
    // come only from this detector.
    detector->output = true;
    handler->meetingDetector = detector;
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureStarted>(); }));
    EXPECT_TRUE(logText().contains(QStringLiteral("DECISION: SPECULATIVE — audio output active")));
    ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }));
    stopAndFinish();
}

TEST_F(RecordingStartTest, DemoPlaysItsScriptAndTheDemoStopCompletesTheRun)
{
    UserSettings::shared().set(true, QStringLiteral("useDemoMode"));
    store->send(A::startRecording());
    ASSERT_TRUE(pump([&] { return count<A::PartialTranscriptReceived>() == 4; }, 5000, 10ms));

    // The first action is the StartRecording sent by the test itself; the script begins behind it.
    std::vector<A> script(actions.begin() + 1, actions.end());
    // Connection and session make 2, and each of the four texts brings a level and a partial: 2 +
    // 4 * 2 = 10.
    ASSERT_EQ(script.size(), 10u);
    EXPECT_TRUE(script[0].is<A::ConnectionEstablished>());
    const auto* started = script[1].as<A::SessionStarted>();
    ASSERT_TRUE(started);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^demo_[0-9A-F]{8}$")).match(started->sessionId).hasMatch());
    const QStringList texts {QStringLiteral("Hello"), QStringLiteral("Hello this"), QStringLiteral("Hello this is"),
        QStringLiteral("Hello this is demo")};
    for (int i = 0; i < 4; ++i) {
        // Levels and partials alternate behind the two opening actions: i = 0 reads places 2 and
        // 3, i = 3 reads places 8 and 9.
        const auto* level = script[2 + 2 * i].as<A::AudioLevelUpdated>();
        const auto* partial = script[3 + 2 * i].as<A::PartialTranscriptReceived>();
        ASSERT_TRUE(level && partial);
        // The level is checked as a range only, while the texts and their confidence values are
        // fixed by the script.
        EXPECT_GE(level->level, 0.3f);
        EXPECT_LE(level->level, 0.8f);
        EXPECT_EQ(partial->text, texts[i]);
        // The confidence rises by 0.05 with each text: 0.70, 0.75, 0.80, 0.85.
        EXPECT_FLOAT_EQ(partial->confidence, float(0.7 + 0.05 * i));
    }
    store->send(A::startRecording()); // ignored while the demo runs
    EXPECT_EQ(capture->starts, 0);
    EXPECT_EQ(peer->liveUpgradeAttempts(), 0);

    store->send(A::stopRecording());
    ASSERT_TRUE(pump([&] { return seen<A::RecordingCompleted>(); }, 5000, 10ms));
    ASSERT_TRUE(pump([&] { return store->activeTaskCount() == 0; }));
    EXPECT_EQ(first<A::FinalTranscriptReceived>()->result.text, QStringLiteral("This is a demo mode transcription."));
    EXPECT_EQ(first<A::SessionEnded>()->metricsId, QStringLiteral("demo_metrics_001"));
    EXPECT_TRUE(seen<A::TextInjected>());
    // The ignored press is still recorded as an action, so two are counted although only one demo
    // ran.
    EXPECT_EQ(count<A::StartRecording>(), 2);
    EXPECT_FALSE(handler->isStartingRecording);
}

TEST_F(RecordingStartTest, SessionLimitGuardWarnsFiveMinutesAheadAndStopsAtTheLimit)
{
    RecordingSideEffects::ActionStream stream;
    // No recording is started here. The test hands the handler the sending end of its own stream
    // and reads what the guard puts into it.
    handler->startRecordingContinuation = stream.continuation();
    // The limit is given twice in different units: 900 seconds here and 900'000 milliseconds in
    // the action below.
    handler->serverSessionLimitSeconds = 900;
    store->send(A::sessionStarted(QStringLiteral("s"), false, 900'000));
    std::vector<std::pair<qint64, A>> received;
    const auto start = clock.now();
    // The lambda must stay a named local. Its captures live in the lambda object and not in the
    // coroutine, so a temporary would be gone at the first resume.
    auto reader = [&]() -> QCoro::Task<void> {
        while (auto action = co_await stream.next())
            received.emplace_back(
                std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count(), *action);
    };
    auto reading = reader();
    // At 250 ms a step, 900 s on the test clock take 3600 steps, so the wait gets a larger bound
    // than the others.
    ASSERT_TRUE(pump([&] { return received.size() == 2; }, 10000, 250ms));
    EXPECT_TRUE(received[0].second.is<A::ShowSessionTimeLimitWarning>());
    // The warning comes 300 s before the limit: 900 - 300 = 600. The tolerance of 1 covers the
    // clock step and the cut to whole seconds.
    EXPECT_NEAR(double(received[0].first), 600, 1);
    EXPECT_TRUE(received[1].second.is<A::StopRecording>());
    EXPECT_NEAR(double(received[1].first), 900, 1);
    // Finishing the stream makes next() return an empty value, which ends the reader's loop. The
    // pump after it lets the reader finish while the locals it refers to still exist.
    handler->startRecordingContinuation->finish();
    pump([] { return false; }, 20);
}

TEST_F(RecordingStartTest, DualChannelIndicatorAnnouncesOnlyChangesWithTheRunId)
{
    std::vector<QVariantMap> posts;
    const auto observer = NotificationCenter::shared().observe(NotificationNames::systemAudioCaptureChanged, nullptr,
        [&](const Notification& n) { posts.push_back(n.userInfo); });
    // The indicator is already off, so this call changes nothing and must not post.
    handler->setDualChannelActive(false);
    // The notices carry the id of the current run, so one has to be set before the first change.
    handler->recordingRunId = QStringLiteral("ABCDEF12");
    handler->setDualChannelActive(true);
    handler->setDualChannelActive(true);
    handler->setDualChannelActive(false);
    handler->recordingRunId.reset();
    NotificationCenter::shared().removeObserver(observer);
    // Four calls but just two changes, off to on and on to off; the first call and the repeated
    // true are silent.
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].value(QStringLiteral("reason")), QStringLiteral("meeting_mode_state_active"));
    EXPECT_EQ(posts[0].value(QStringLiteral("isActive")), true);
    EXPECT_EQ(posts[1].value(QStringLiteral("reason")), QStringLiteral("meeting_mode_state_ended"));
    EXPECT_EQ(posts[1].value(QStringLiteral("runId")), QStringLiteral("ABCDEF12"));
}

TEST_F(RecordingStartTest, CancelWhileConnectingThrowsTheCapturedAudioAway)
{
    QString backupId;
    // Four chunks are already in the backup when the cancel comes, so their files really exist and
    // have to be removed.
    ASSERT_NO_FATAL_FAILURE(startWhileTheConnectionStalls(4, backupId));

    store->send(A::cancelRecording());
    // The clock stands still, so the cancel itself ends the connecting and not the connect limit.
    ASSERT_TRUE(pump([&] { return store->activeTaskCount() == 0; }, 8000, 0ms));
    // The user abandoned the recording: nothing is left to transcribe later.
    EXPECT_FALSE(AudioFileWriter::readMetadata(backupId));
    // The audio files are checked apart from the metadata, since missing metadata alone would not
    // show that the sound is gone.
    EXPECT_FALSE(AudioFileWriter::audioFilesExist(backupId));
    // The flag must be cleared again at the end of the cancel, or the next run would begin as if
    // it were being cancelled.
    EXPECT_FALSE(handler->isUserCancelInProgress);
    EXPECT_TRUE(logText().contains(QStringLiteral("reason=cancelled(task_cancelled)")));
}

} // namespace
