// A second dictation pressed while the first one is still being processed:
// the service has not sent the end of the first session when the hotkey goes
// down again. The first dictation ends as its wait's time-out would, with the
// text it has, and the second records from the press on.
#include "EndToEndFixture.h"

namespace {

TEST_F(EndToEndTest, APressWhileTheLastDictationIsProcessedRecordsFromThePress)
{
    // The first session answers its audio with a final transcript and never
    // ends; the second is the development service's usual session.
    const QString firstText = QStringLiteral("First words.");
    FakeTranscriptionPeer::Script withheld;
    withheld.onFrame = {
        {QStringLiteral("start_session"),
            {FakeTranscriptionPeer::Step::json(FakeTranscriptionPeer::sessionStarted(QStringLiteral("first-session")))}},
        {QStringLiteral("audio_chunk"), {FakeTranscriptionPeer::Step::json(FakeTranscriptionPeer::final(firstText))}},
    };
    peer->setLiveScripts({withheld, FakeTranscriptionPeer::defaultLiveScript()});
    QList<FakeTranscriptionPeer::ServedSession> served;
    QObject::connect(peer, &FakeTranscriptionPeer::sessionServed,
        [&](const FakeTranscriptionPeer::ServedSession& session) { served << session; });
    startProgram();
    showTargetWindow();

    hotkey(true);
    ASSERT_TRUE(spinUntil([this] { return sentOfType(QStringLiteral("start_session")) == 1; }, 15000))
        << log().right(3000).toStdString();
    speak(1000);
    ASSERT_TRUE(spinUntil([this] { return sentOfType(QStringLiteral("audio_chunk")) >= 5; }, 10000))
        << log().right(3000).toStdString();
    hotkey(false);
    ASSERT_TRUE(spinUntil([this] { return log().contains(QStringLiteral("⏳ Waiting for session_ended")); }, 10000))
        << log().right(3000).toStdString();

    // Pressed again while the first dictation waits for its session's end.
    const int speechMs = 2000;
    hotkey(true);
    speak(speechMs);
    hotkey(false);

    const QString secondText = QStringLiteral("Hello from the development service.");
    ASSERT_TRUE(spinUntil([&] { return field->text() == firstText + secondText; }, 20000))
        << "field holds \"" << field->text().toStdString() << "\"\n"
        << log().right(5000).toStdString();
    ASSERT_TRUE(spinUntil([this] { return log().count(QStringLiteral("reason=completed(stop) elapsed")) == 2; }, 10000))
        << log().right(4000).toStdString();
    const QString programLog = log();
    EXPECT_TRUE(programLog.contains(QStringLiteral("⏭️ A new press ends the wait for session_ended")));
    EXPECT_FALSE(programLog.contains(QStringLiteral("ignoring"))) << programLog.right(5000).toStdString();
    // The second session heard the whole speech from the press on.
    ASSERT_EQ(served.size(), 1);
    std::cout << "second session's audio: " << served[0].durationMs << " ms of " << speechMs << " ms spoken"
              << std::endl;
    EXPECT_GE(served[0].durationMs, speechMs * 4 / 5) << "the second dictation lost the start of its speech";
    EXPECT_EQ(sentOfType(QStringLiteral("end_session")), 2);
    quitProgram();

    const auto first = records(QStringLiteral("sessionId"), QStringLiteral("first-session"));
    ASSERT_EQ(first.size(), 1u) << log().right(5000).toStdString();
    EXPECT_EQ(first[0]->status(), QStringLiteral("completed"));
    EXPECT_EQ(first[0]->text(), firstText);
    const auto second = records(QStringLiteral("sessionId"), QStringLiteral("dev-session"));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]->status(), QStringLiteral("completed"));
    EXPECT_EQ(second[0]->text(), secondText);
    for (const PendingAudioMetadata& pair : audioPairs())
        EXPECT_FALSE(pair.isPending()) << pair.id.toStdString() << " reason=" << pair.reason.toStdString();
}

} // namespace
