// The feedback sounds: made in memory as playable WAV, looked up by name, and
// each held by its player until it has played to its end.
#include "Services/Sounds/SoundPlayer.h"
#include "Platform/Audio/AudioPlaybackOutput.h"

#include <QCoreApplication>
#include <QtEndian>

#include <cmath>

#include <gtest/gtest.h>

namespace {

// A player the test ends by hand.
class HeldOutput : public AudioPlaybackOutput {
public:
    // Accepts any bytes and keeps them, so that a test can compare them with what
    // SoundPlayer::sound returns for the same name.
    bool load(const QByteArray& wav, QString*) override
    {
        loaded = wav;
        return true;
    }
    void play() override { ++plays; }
    void pause() override { }
    void stop() override { }
    bool isPlaying() const override { return plays > 0; }
    double currentTime() const override { return 0; }
    void setCurrentTime(double) override { }
    double duration() const override { return 0; }
    void setVolume(float value) override { volume = value; }
    // Plays the part of the sound running out: finished() is emitted only when the test calls
    // this, so a player stays counted until then.
    void end() { emit finished(); }

    QByteArray loaded;
    int plays = 0;
    // Starts at a value no assertion expects, so an output whose volume was never set fails the
    // comparison.
    float volume = -1;
};

TEST(SoundPlayerTest, TheCuesAreShortAudibleMonoWavSounds)
{
    struct Row {
        const char* name;
        double minSeconds;
        double maxSeconds;
    } rows[] = {{"Pop", 0.03, 0.15}, {"Basso", 0.2, 0.6}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<QByteArray> wav = SoundPlayer::sound(QString::fromLatin1(row.name));
        ASSERT_TRUE(wav);
        // 44 bytes are the header alone: 12 for RIFF, 24 for the fmt chunk and 8 for the start of
        // the data chunk. Being longer also keeps the fixed offsets read below inside the array.
        ASSERT_GT(wav->size(), 44);
        EXPECT_EQ(wav->left(4), "RIFF");
        EXPECT_EQ(wav->mid(8, 8), "WAVEfmt ");
        EXPECT_EQ(qFromLittleEndian<quint16>(wav->constData() + 20), 1); // integer PCM
        EXPECT_EQ(qFromLittleEndian<quint16>(wav->constData() + 22), 1); // mono
        EXPECT_EQ(qFromLittleEndian<quint16>(wav->constData() + 34), 16); // bits
        const quint32 rate = qFromLittleEndian<quint32>(wav->constData() + 24);
        const quint32 bytes = qFromLittleEndian<quint32>(wav->constData() + 40);
        EXPECT_EQ(bytes, quint32(wav->size() - 44));
        // Two bytes a sample on one channel: at 44100 Hz, 8820 bytes would be 4410 samples, or 0.1
        // seconds.
        const double seconds = double(bytes) / 2 / rate;
        EXPECT_GE(seconds, row.minSeconds);
        EXPECT_LE(seconds, row.maxSeconds);
        qint16 peak = 0;
        for (quint32 i = 0; i < bytes / 2; ++i)
            peak = std::max<qint16>(peak, qint16(std::abs(qFromLittleEndian<qint16>(wav->constData() + 44 + i * 2))));
        EXPECT_GT(peak, 8000);
        // It fades out instead of ending in a click.
        EXPECT_LT(std::abs(qFromLittleEndian<qint16>(wav->constData() + wav->size() - 2)), 2000);
    }
    // Names are matched exactly, letter case included, and a name without a sound gives no value.
    EXPECT_FALSE(SoundPlayer::sound(QStringLiteral("Glass")));
    EXPECT_FALSE(SoundPlayer::sound(QStringLiteral("pop")));
}

TEST(SoundPlayerTest, EachSoundKeepsItsPlayerUntilItHasPlayed)
{
    std::vector<HeldOutput*> made;
    // The SoundPlayer gets the ownership and the test keeps a bare pointer, which is good only
    // while the output is held. That is why made[0] is not touched again once its end has been
    // processed.
    SoundPlayer player([&made] {
        auto output = std::make_unique<HeldOutput>();
        made.push_back(output.get());
        return output;
    });
    // An unknown name is turned down without asking the factory for an output.
    EXPECT_FALSE(player.play(QStringLiteral("Glass"), 0.5f));
    EXPECT_TRUE(made.empty());

    ASSERT_TRUE(player.play(QStringLiteral("Pop"), 0.3f));
    ASSERT_TRUE(player.play(QStringLiteral("Basso"), 1.7f));
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0]->loaded, *SoundPlayer::sound(QStringLiteral("Pop")));
    EXPECT_EQ(made[0]->plays, 1);
    EXPECT_FLOAT_EQ(made[0]->volume, 0.3f);
    EXPECT_FLOAT_EQ(made[1]->volume, 1.0f); // clamped
    EXPECT_EQ(player.playingCount(), 2);

    made[0]->end();
    // Events are processed before the count is read, which leaves room for an output to be
    // released after its finished() signal has returned.
    QCoreApplication::processEvents();
    EXPECT_EQ(player.playingCount(), 1);
    made[1]->end();
    QCoreApplication::processEvents();
    EXPECT_EQ(player.playingCount(), 0);
}

} // namespace
