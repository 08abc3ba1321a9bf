// A second dictation pressed while the first one is still being processed:
// the service has not sent the end of the first session when the hotkey goes
// down again, and sends it only after the second dictation was released. The
// first dictation ends as it would have without the press, its text inserted
// when the service sends it; the second records from its press to its
// release, nothing said after the key went up, and its text follows the first.
#include "EndToEndFixture.h"

namespace {

// The hold hotkey (down to record, up to stop) or the toggle hotkey (once to
// record hands-off, once more to stop).
class PressWhileProcessingEndToEndTest : public EndToEndTest, public ::testing::WithParamInterface<bool> {
protected:
    bool toggle() const { return GetParam(); }

    void press() { pressHotkey(toggle()); }
    void release() { releaseHotkey(toggle()); }

    QJsonObject hotkeySettings() const { return toggle() ? toggleHotkeySettings() : QJsonObject {}; }
};

TEST_P(PressWhileProcessingEndToEndTest, APressWhileTheLastDictationIsProcessedRecordsUntilItsReleaseAndBothTextsLand)
{
    // The first session answers its audio with a final transcript; its end
    // comes when the test sends it. The second is the development service's
    // usual session.
    const QString firstText = QStringLiteral("First words.");
    using Peer = FakeTranscriptionPeer;
    Peer::Script withheld;
    withheld.onFrame = {
        {QStringLiteral("start_session"), {Peer::Step::json(Peer::sessionStarted(QStringLiteral("first-session")))}},
        {QStringLiteral("audio_chunk"), {Peer::Step::json(Peer::final(firstText))}},
    };
    peer->setLiveScripts({withheld, Peer::defaultLiveScript()});
    QList<Peer::ServedSession> served;
    QObject::connect(peer, &Peer::sessionServed, [&](const Peer::ServedSession& session) { served << session; });
    startProgram({QStringLiteral("--uitesting")}, {}, hotkeySettings());
    showTargetWindow();

    press();
    ASSERT_TRUE(spinUntil([this] { return sentOfType(QStringLiteral("start_session")) == 1; }, 15000))
        << log().right(3000).toStdString();
    speak(1000);
    ASSERT_TRUE(spinUntil([this] { return sentOfType(QStringLiteral("audio_chunk")) >= 5; }, 10000))
        << log().right(3000).toStdString();
    release();
    ASSERT_TRUE(spinUntil([this] { return log().contains(QStringLiteral("⏳ Waiting for session_ended")); }, 10000))
        << log().right(3000).toStdString();

    // Pressed again while the first dictation waits for its session's end,
    // spoken to, released, and spoken to again after the release.
    const int speechMs = 1500;
    press();
    speak(speechMs);
    release();
    speak(1500);
    EXPECT_EQ(field->text(), QString()) << "a text landed before the service answered";

    // The service answers the first session only now.
    ASSERT_TRUE(peer->sendLive(Peer::sessionEnded(QStringLiteral("first-session"))));

    // Both texts land, the first before the second, each once.
    const QString secondText = QStringLiteral("Hello from the development service.");
    ASSERT_TRUE(spinUntil([&] { return field->text() == firstText + secondText; }, 20000))
        << "field holds \"" << field->text().toStdString() << "\"\n"
        << log().right(5000).toStdString();
    ASSERT_TRUE(spinUntil([this] { return log().count(QStringLiteral("reason=completed(stop) elapsed")) == 2; }, 10000))
        << log().right(4000).toStdString();
    spin(500);
    EXPECT_EQ(field->text(), firstText + secondText);
    const QString programLog = log();
    EXPECT_FALSE(programLog.contains(QStringLiteral("session_ended not received")))
        << programLog.right(5000).toStdString();
    EXPECT_FALSE(programLog.contains(QStringLiteral("ignoring"))) << programLog.right(5000).toStdString();
    // The second session heard the speech from the press to the release, and
    // nothing said after the key went up.
    ASSERT_EQ(served.size(), 2);
    std::cout << "second session's audio: " << served[1].durationMs << " ms of " << speechMs
              << " ms spoken while held (and 1500 ms after the release)" << std::endl;
    EXPECT_GE(served[1].durationMs, speechMs * 4 / 5) << "the second dictation lost the start of its speech";
    EXPECT_LE(served[1].durationMs, speechMs + 800) << "the second dictation holds speech from after its release";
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

INSTANTIATE_TEST_SUITE_P(Hotkeys, PressWhileProcessingEndToEndTest, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Toggle" : "Hold"; });

} // namespace
