// One dictation through the whole program: hotkey down, speech into the
// microphone, hotkey up; the service's transcript lands in the focused field,
// the history record is completed and no recording is left waiting.
#include "EndToEndFixture.h"

namespace {

TEST_F(EndToEndTest, DictationLandsInTheFocusedFieldAndCompletesItsRecord)
{
    startProgram();
    showTargetWindow();

    hotkey(true);
    ASSERT_TRUE(spinUntil([this] { return sentOfType(QStringLiteral("start_session")) == 1; }, 15000))
        << log().right(3000).toStdString();
    speak(1500);
    ASSERT_TRUE(spinUntil([this] { return sentOfType(QStringLiteral("audio_chunk")) >= 5; }, 10000))
        << log().right(3000).toStdString();
    QElapsedTimer keyUp;
    keyUp.start();
    hotkey(false);

    const QString expected = QStringLiteral("Hello from the development service.");
    ASSERT_TRUE(spinUntil([&] { return field->text() == expected; }, 15000))
        << "field holds \"" << field->text().toStdString() << "\"\n"
        << log().right(4000).toStdString();
    std::cout << "key-up to text in the field: " << keyUp.elapsed() << " ms" << std::endl;
    // The program's own share: from the stop reaching the stop road to the paste.
    auto stamp = [this](const QString& marker) {
        for (const QString& line : log().split(QLatin1Char('\n')))
            if (line.contains(marker))
                return QDateTime::fromString(line.mid(1, 23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        return QDateTime();
    };
    // The success is told once the program has seen the field read the
    // paste, which may be a moment after the text is there.
    ASSERT_TRUE(spinUntil([this] { return log().contains(QStringLiteral("✅ Text injected successfully")); }, 10000))
        << log().right(4000).toStdString();
    const QDateTime stopped = stamp(QStringLiteral("🛑 Stopping recording..."));
    const QDateTime injected = stamp(QStringLiteral("✅ Text injected successfully"));
    ASSERT_TRUE(stopped.isValid() && injected.isValid());
    std::cout << "stop road to text pasted, in the program: " << stopped.msecsTo(injected) << " ms" << std::endl;
    ASSERT_TRUE(spinUntil([this] { return log().contains(QStringLiteral("reason=completed(stop)")); }, 10000));
    EXPECT_EQ(sentOfType(QStringLiteral("end_session")), 1);
    quitProgram();

    const auto found = records(QStringLiteral("sessionId"), QStringLiteral("dev-session"));
    ASSERT_EQ(found.size(), 1u) << log().right(5000).toStdString();
    EXPECT_EQ(found[0]->status(), QStringLiteral("completed"));
    EXPECT_EQ(found[0]->text(), expected);
    EXPECT_EQ(found[0]->metricsServerId(), QStringLiteral("dev-metrics"));
    ASSERT_TRUE(found[0]->audioRetainedId());
    // The audio is kept for playback; nothing waits for a transcription.
    for (const PendingAudioMetadata& pair : audioPairs())
        EXPECT_FALSE(pair.isPending()) << pair.id.toStdString() << " reason=" << pair.reason.toStdString();
    EXPECT_TRUE(
        QFile::exists(pendingFolder() + QLatin1Char('/') + *found[0]->audioRetainedId() + QStringLiteral(".pcm")));
    // Dictated text never reaches the log file.
    EXPECT_FALSE(log().contains(expected));
}

} // namespace
