// A dictation whose connection the service cuts mid-session, or that cannot
// reach the service at all: the recording goes on into its file, is kept as
// pending at the stop and is transcribed over HTTP once the service answers
// again.
#include "EndToEndFixture.h"

#include <QSet>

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

    // The service is back. The token the queue tried during the outage has
    // run out: the file transcription refuses it until it is renewed.
    ASSERT_TRUE(
        spinUntil([this] { return !service.requests("POST", FakePendingPeer::filePath).isEmpty(); }, 15000));
    QSet<QByteArray> oldTokens;
    for (const FakeRequest& request : service.requests("POST", FakePendingPeer::filePath))
        oldTokens.insert(request.header("Authorization"));
    accounts->installRoutes();
    peer->dropLiveUpgrades(false);
    service.removeRoute("POST", FakePendingPeer::filePath);
    service.route("POST", FakePendingPeer::filePath, [oldTokens](const FakeRequest& request) {
        if (oldTokens.contains(request.header("Authorization")))
            return FakeAnswer::json(401, QJsonObject {{QStringLiteral("detail"), QStringLiteral("token expired")}});
        if (!FakePendingPeer::parseMultipart(request).contains(QStringLiteral("file")))
            return FakeAnswer::json(422, QJsonObject {{QStringLiteral("detail"), QStringLiteral("file required")}});
        return FakeAnswer::json(200,
            QJsonObject {{QStringLiteral("transcription_id"), QStringLiteral("e2e-renewed")},
                {QStringLiteral("text"), FakePendingPeer::defaultText}, {QStringLiteral("language_detected"), "en"},
                {QStringLiteral("word_count"), 5}});
    });
    ASSERT_TRUE(spinUntil(
        [&] {
            const auto found = records(QStringLiteral("text"), FakePendingPeer::defaultText);
            return !found.empty() && found[0]->status() == QStringLiteral("completed");
        },
        90000))
        << log().right(4000).toStdString();
    quitProgram();
    const auto found = records(QStringLiteral("text"), FakePendingPeer::defaultText);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found[0]->pendingAudioId());
    // The token was renewed, and the file that went out with it is the whole recording.
    EXPECT_GE(service.requests("POST", tokenPath).size(), 2);
    const QList<FakeRequest> uploads = service.requests("POST", FakePendingPeer::filePath);
    ASSERT_FALSE(uploads.isEmpty());
    EXPECT_FALSE(oldTokens.contains(uploads.last().header("Authorization")));
    EXPECT_GE(uploads.last().body.size(), qsizetype(pending[0].totalBytes));
}

} // namespace
