// A dictation whose connection the service cuts mid-session, or that cannot
// reach the service at all: the recording goes on into its file, is kept as
// pending at the stop and is transcribed over HTTP once the service answers
// again.
#include "EndToEndFixture.h"

namespace {

TEST_F(EndToEndTest, CutConnectionKeepsRecordingOfflineAndTheRecordingIsTranscribedLater)
{
    // The live session starts, then the service drops the socket at the first audio.
    FakeTranscriptionPeer::Script cut;
    cut.onFrame = {
        {QStringLiteral("start_session"),
            {FakeTranscriptionPeer::Step::json(FakeTranscriptionPeer::sessionStarted(QStringLiteral("cut-session")))}},
        {QStringLiteral("audio_chunk"), {FakeTranscriptionPeer::Step::dropConnection()}},
    };
    peer->setLiveScripts({cut});
    // The file transcription is out while the connection is down.
    takeFileTranscriptionOut();
    startProgram();
    showTargetWindow();

    hotkey(true);
    ASSERT_TRUE(spinUntil([this] { return sentOfType(QStringLiteral("start_session")) == 1; }, 15000))
        << log().right(3000).toStdString();
    speak(600);
    ASSERT_TRUE(spinUntil([this] { return log().contains(QStringLiteral("switching to OFFLINE recording")); }, 10000))
        << log().right(3000).toStdString();
    speak(1200); // the recording goes on without the service
    hotkey(false);

    ASSERT_TRUE(spinUntil([this] { return log().contains(QStringLiteral("reason=completed(offline_stop)")); }, 15000))
        << log().right(4000).toStdString();
    EXPECT_TRUE(field->text().isEmpty());
    const std::vector<PendingAudioMetadata> pending = pendingPairsOnceWritten();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].reason, QStringLiteral("offline_recording_stopped"));
    // Audio kept after the cut: more than what reached the service.
    EXPECT_GE(pending[0].chunkCount, 15);

    ASSERT_NO_FATAL_FAILURE(expectTranscribedOnceTheServiceIsBack());
    EXPECT_GE(service.requests("POST", FakePendingPeer::filePath).size(), 2);
}

// The live service goes away a second after the key-up, before it answered
// the end of the session: the program sees the connection gone at once, keeps
// the recording and sends it over HTTP, once, well before its 30 s wait for the
// answer would have run out.
TEST_F(EndToEndTest, AServiceGoneAfterTheKeyUpIsSeenAtOnceAndTheRecordingIsTranscribedOnce)
{
    FakeTranscriptionPeer::Script unanswered;
    unanswered.onFrame = {{QStringLiteral("start_session"),
        {FakeTranscriptionPeer::Step::json(FakeTranscriptionPeer::sessionStarted(QStringLiteral("gone-session")))}}};
    peer->setLiveScripts({unanswered});
    startProgram();
    showTargetWindow();

    hotkey(true);
    ASSERT_TRUE(spinUntil([this] { return sentOfType(QStringLiteral("start_session")) == 1; }, 15000))
        << log().right(3000).toStdString();
    speak(1500);
    QElapsedTimer keyUp;
    keyUp.start();
    hotkey(false);
    ASSERT_TRUE(spinUntil([this] { return sentOfType(QStringLiteral("end_session")) == 1; }, 10000))
        << log().right(3000).toStdString();
    spin(int(std::max<qint64>(0, 1000 - keyUp.elapsed())));
    ASSERT_TRUE(peer->dropLive());

    ASSERT_TRUE(spinUntil([this] { return log().contains(QStringLiteral("reason=completed(stop)")); }, 25000))
        << log().right(4000).toStdString();
    std::cout << "key-up to the end of the run: " << keyUp.elapsed() << " ms" << std::endl;
    EXPECT_LT(keyUp.elapsed(), 10000);
    EXPECT_TRUE(log().contains(QStringLiteral("WebSocket disconnected while waiting for session_ended")));
    EXPECT_TRUE(field->text().isEmpty());

    ASSERT_NO_FATAL_FAILURE(expectOneRecordCompletedAfterTheQuit());
    EXPECT_EQ(service.requests("POST", FakePendingPeer::filePath).size(), 1);
}

TEST_F(EndToEndTest, StartWithTheServiceUnreachableRecordsOfflineAndTheRecordingIsTranscribedLater)
{
    // The live service cannot be reached: every connection to it is cut.
    peer->dropLiveUpgrades(true);
    // The file transcription is out too, until the service is back.
    takeFileTranscriptionOut();
    startProgram();
    showTargetWindow();

    hotkey(true);
    speak(3000); // from the press on, while the start fails and after
    hotkey(false);

    ASSERT_TRUE(spinUntil([this] { return log().contains(QStringLiteral("🏁 Recording END")); }, 15000))
        << log().right(4000).toStdString();
    ASSERT_TRUE(spinUntil([this] { return log().contains(QStringLiteral("reason=completed(offline_stop)")); }, 5000))
        << log().right(4000).toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("❌ Recording failed [run=")));
    EXPECT_GE(peer->liveUpgradeAttempts(), 1);
    EXPECT_TRUE(field->text().isEmpty());
    const std::vector<PendingAudioMetadata> pending = pendingPairsOnceWritten();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].reason, QStringLiteral("offline_recording_stopped"));
    // The whole three seconds, not the moment before the start failed.
    EXPECT_GE(pending[0].chunkCount, 27);
    EXPECT_GE(pending[0].durationMs, 2700);

    ASSERT_NO_FATAL_FAILURE(expectTranscribedOnceTheServiceIsBack());
    // The file sent over HTTP is the whole recording.
    const QList<FakeRequest> uploads = service.requests("POST", FakePendingPeer::filePath);
    ASSERT_FALSE(uploads.isEmpty());
    EXPECT_GE(uploads.last().body.size(), qsizetype(pending[0].totalBytes));
}

// The access token has run out (a laptop that slept past its life) and the
// service is out at the press: its renewal gets no answer, nor does the live
// socket, and the file transcription fails. The dictation records offline
// from its press to its release; once the service is back, the queue's first
// try with the old token is refused, it renews the token and the recording is
// transcribed whole.
TEST_F(EndToEndTest, StartWithAnExpiredTokenAndTheServiceUnreachableRecordsOfflineAndIsTranscribedLater)
{
    auto* accounts = service.findChild<FakeAuthPeer*>();
    ASSERT_TRUE(accounts);
    // Every access token the service issues is past its life at once.
    accounts->accessTokenLifetime = 1;
    startProgram();
    showTargetWindow();
    const QString tokenPath = FakeAuthPeer::apiPrefix + QStringLiteral("/oauth/token");
    service.route("POST", tokenPath, FakeAnswer::dropped());
    peer->dropLiveUpgrades(true);
    takeFileTranscriptionOut();

    hotkey(true);
    speak(3000);
    hotkey(false);

    ASSERT_TRUE(spinUntil([this] { return log().contains(QStringLiteral("reason=completed(offline_stop)")); }, 15000))
        << log().right(4000).toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("Token refresh failed for expiring token (service unreachable)")));
    EXPECT_FALSE(log().contains(QStringLiteral("aborting this recording")));
    EXPECT_GE(service.requests("POST", tokenPath).size(), 1);
    EXPECT_EQ(peer->liveUpgradeAttempts(), 0);
    EXPECT_TRUE(field->text().isEmpty());
    const std::vector<PendingAudioMetadata> pending = pendingPairsOnceWritten();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].reason, QStringLiteral("offline_recording_stopped"));
    // The whole three seconds, from the press on.
    EXPECT_GE(pending[0].chunkCount, 27);
    EXPECT_GE(pending[0].durationMs, 2700);
    EXPECT_LE(pending[0].durationMs, 4000);

    ASSERT_NO_FATAL_FAILURE(expectTranscribedWithARenewedToken(tokenPath, pending[0]));
}

// The access token has run out and the service takes connections but never
// answers them (a network that swallows the answers, a captive portal, Wi-Fi
// still coming back after sleep): the token's renewal hangs. The microphone
// opens at the press all the same, the release during the renewal keeps
// everything said, and once the service is back the queue renews the token and
// the recording is transcribed whole.
TEST_F(EndToEndTest, ExpiredTokenAndAServiceThatNeverAnswersKeepTheWholeDictation)
{
    auto* accounts = service.findChild<FakeAuthPeer*>();
    ASSERT_TRUE(accounts);
    accounts->accessTokenLifetime = 1;
    startProgram();
    showTargetWindow();
    const QString tokenPath = FakeAuthPeer::apiPrefix + QStringLiteral("/oauth/token");
    // Token requests are taken in and held; when the service is back, the
    // held ones are cut.
    const auto silence = std::make_shared<FakeGate>();
    service.route("POST", tokenPath, FakeAnswer::dropped().heldBy(silence));
    peer->dropLiveUpgrades(true);
    takeFileTranscriptionOut();

    hotkey(true);
    speak(3000);
    hotkey(false);

    ASSERT_TRUE(spinUntil([this] { return log().contains(QStringLiteral("🏁 Recording END")); }, 15000))
        << log().right(4000).toStdString();
    EXPECT_FALSE(log().contains(QStringLiteral("Stop requested before any audio chunks")));
    EXPECT_GE(service.requests("POST", tokenPath).size(), 1);
    EXPECT_EQ(peer->liveUpgradeAttempts(), 0);
    EXPECT_TRUE(field->text().isEmpty());
    const std::vector<PendingAudioMetadata> pending = pendingPairsOnceWritten();
    ASSERT_EQ(pending.size(), 1u) << log().right(4000).toStdString();
    // The whole three seconds, from the press on.
    EXPECT_GE(pending[0].chunkCount, 27);
    EXPECT_GE(pending[0].durationMs, 2700);
    EXPECT_LE(pending[0].durationMs, 4000);

    silence->open();
    ASSERT_NO_FATAL_FAILURE(expectTranscribedWithARenewedToken(tokenPath, pending[0]));
}

} // namespace
