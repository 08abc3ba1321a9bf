/*
 * Plays recordings from the real pending folder through PendingAudioPlayer, with a fake in place
 * of the sound device. The player's factory creates each fake and the tests reach it through a raw
 * pointer, to move its position, end the sound or read what was handed to it. Position updates
 * need the test clock to advance, while deferred work such as deleting an output or starting after
 * a file closes needs the Qt event loop to turn.
 */
#include "PendingAudioFixture.h"

#include "Platform/Audio/AudioPlaybackOutput.h"
#include "Platform/Audio/PcmSource.h"
#include "Services/PendingQueue/PendingAudioPlayer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <atomic>

using namespace std::chrono_literals;

namespace {

// A sound output that plays in test-clock time.
class FakeOutput : public AudioPlaybackOutput {
public:
    ~FakeOutput() override
    {
        if (gone)
            *gone = true;
    }
    // Refusing whole byte arrays means a sound can start only through loadSource().
    bool load(const QByteArray&, QString*) override { return false; }
    bool loadSource(std::shared_ptr<PcmSource> pcm, quint32 rate, quint32 channels, QString*) override
    {
        source = std::move(pcm);
        format = {rate, channels};
        return true;
    }
    // The whole sound, read as the output would.
    QByteArray readAll() const
    {
        QByteArray out;
        while (out.size() < source->size()) {
            const QByteArray block = source->readAt(out.size(), 4096);
            // Ends the loop when the source yields less than its size() promises, so the test sees
            // a short result instead of hanging.
            if (block.isEmpty())
                break;
            out += block;
        }
        return out;
    }
    void play() override { playing = true; }
    void pause() override { playing = false; }
    void stop() override { playing = false; }
    bool isPlaying() const override { return playing; }
    double currentTime() const override { return time; }
    void setCurrentTime(double seconds) override { time = seconds; }
    // 16000 mono samples of two bytes each make 32000 bytes a second: 320000 bytes last 10 s.
    double duration() const override { return double(source->size()) / 32000.0; }
    void setVolume(float v) override { volume = v; }
    void finish()
    {
        // Cleared before the signal, so a slot that asks isPlaying() already sees the sound as
        // ended.
        playing = false;
        emit finished();
    }

    std::shared_ptr<PcmSource> source;
    std::pair<quint32, quint32> format;
    bool playing = false;
    double time = 0;
    // Not a real volume, so a player that never sets one is noticed.
    float volume = -1;
    bool* gone = nullptr; // set when the output is deleted
};

} // namespace

class PendingAudioPlayerTest : public PendingAudioFixture {
protected:
    // The player owns the output; last only borrows it and dangles once the player lets it go.
    // Because last is declared after player, its initializer runs later and would wipe a pointer
    // stored during the player's construction.
    PendingAudioPlayer player {[this] {
        auto output = std::make_unique<FakeOutput>();
        last = output.get();
        return output;
    }};
    FakeOutput* last = nullptr;
};

TEST_F(PendingAudioPlayerTest, PlaysMixedMeetingAudioWithProgressSeekVolumeAndEnd)
{
    PendingAudioMetadata meeting = metadata(newId());
    meeting.systemAudioId = newId();
    writePair(meeting, QByteArray(320'000, '\x01')); // 10 s
    // Two 16-bit samples of system audio against 10 s of microphone: 0x0101 + 0x0202 gives 0x0303
    // for the first four bytes, then the microphone continues alone at 0x0101.
    writeFile(*meeting.systemAudioId + ".pcm", QByteArray(4, '\x02'));
    // Set while no output exists yet, so the player has to remember it for the one play() creates.
    player.setVolume(0.4f);

    player.play(meeting.id);
    ASSERT_TRUE(last);
    EXPECT_TRUE(player.isPlaying());
    EXPECT_EQ(player.currentRecordingId(), meeting.id);
    EXPECT_DOUBLE_EQ(player.duration(), 10.0);
    EXPECT_EQ(last->volume, 0.4f);
    EXPECT_EQ(last->format, std::make_pair(16000u, 1u));
    const QByteArray played = last->readAll();
    EXPECT_EQ(played.left(4), QByteArray("\x03\x03\x03\x03", 4));
    EXPECT_EQ(played.mid(4, 4), QByteArray("\x01\x01\x01\x01", 4));
    EXPECT_EQ(played.size(), 320'000);

    // Moving the fake's position is not enough: the player takes it over when the clock advances.
    // 2.5 s of 10 s is a progress of 0.25.
    last->time = 2.5;
    clock.advance(50ms);
    EXPECT_DOUBLE_EQ(player.currentTime(), 2.5);
    EXPECT_DOUBLE_EQ(player.progress(), 0.25);
    // seek() takes a fraction of the duration, not seconds: 0.5 of 10 s is 5 s.
    player.seek(0.5);
    EXPECT_DOUBLE_EQ(player.currentTime(), 5.0);
    EXPECT_DOUBLE_EQ(player.progress(), 0.5);
    player.pause();
    EXPECT_FALSE(player.isPlaying());
    player.resume();
    EXPECT_TRUE(last->playing);

    bool gone = false;
    last->gone = &gone;
    last->finish();
    EXPECT_FALSE(player.isPlaying());
    EXPECT_FALSE(player.currentRecordingId());
    EXPECT_EQ(player.progress(), 0);
    // The duration outlives the end of the sound, although the recording id and progress are
    // reset.
    EXPECT_DOUBLE_EQ(player.duration(), 10.0);
    // The output that played to its end is let go, and its sound stream with
    // it, once its finished() has returned.
    QCoreApplication::processEvents();
    EXPECT_TRUE(gone);
}

TEST_F(PendingAudioPlayerTest, ToggleStopsOrSwitchesAndMissingAudioLeavesTheStateIdle)
{
    const PendingAudioMetadata a = metadata(newId()), b = metadata(newId());
    writePair(a);
    writePair(b);
    player.togglePlayback(a.id);
    EXPECT_EQ(player.currentRecordingId(), a.id);
    player.togglePlayback(b.id);
    EXPECT_EQ(player.currentRecordingId(), b.id);
    // Toggling the recording that is playing stops it; toggling another one, as above, switches to
    // it.
    player.togglePlayback(b.id);
    EXPECT_FALSE(player.isPlaying());

    player.play(a.id);
    // No files exist for this id. The failed request still ends the playback of a and clears its
    // duration.
    player.play(newId());
    EXPECT_FALSE(player.isPlaying());
    EXPECT_FALSE(player.currentRecordingId());
    EXPECT_EQ(player.duration(), 0);
    const PendingAudioMetadata empty = metadata(newId());
    // The microphone file exists but holds no audio, which must not start a sound either.
    writePair(empty, {});
    player.play(empty.id);
    EXPECT_FALSE(player.isPlaying());
    player.seek(0.5); // nothing loaded
    EXPECT_EQ(player.currentTime(), 0);
}

// A recording that has just ended can be played before its writer has flushed
// and closed the files: the sound starts once they are whole, and a stop asked
// meanwhile wins.
TEST_F(PendingAudioPlayerTest, AJustFinishedRecordingPlaysOnceItsFilesAreClosed)
{
    // Shared with the hook, which stays installed until TearDown and so outlives this test's
    // locals.
    auto released = std::make_shared<std::atomic<bool>>(false);
    AudioFileWriter::setFlushHook([released] {
        QDeadlineTimer deadline(5000); // the held disk, bounded
        while (!released->load() && !deadline.hasExpired())
            QThread::msleep(1);
    });
    const auto finishedRecording = [&] {
        const QString id = newId();
        AudioFileWriter writer(id);
        writer.startWriting();
        // Ten chunks of 3200 bytes make 32000 bytes, exactly one second of sound.
        for (int i = 0; i < 10; ++i)
            writer.writeChunk(QByteArray(3200, '\1'));
        writer.finalize();
        // As a run's end writes it: behind the held flush.
        writer.queueMetadata(metadata(id, QStringLiteral("completed")));
        return id;
    };

    const QString stopped = finishedRecording();
    player.play(stopped);
    EXPECT_FALSE(player.isPlaying());
    player.stop();

    const QString id = finishedRecording();
    player.play(id);
    EXPECT_FALSE(player.isPlaying());
    // Neither request has reached the output factory while the flush is held.
    EXPECT_FALSE(last);
    released->store(true);
    QDeadlineTimer deadline(5000);
    while (!player.isPlaying() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(player.isPlaying());
    EXPECT_EQ(player.currentRecordingId(), id);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->readAll().size(), 32'000);
    EXPECT_DOUBLE_EQ(player.duration(), 1.0);
    // The stopped request never started.
    QCoro::waitFor(AudioFileWriter::waitUntilClosed(stopped));
    // Gives a leftover continuation of the stopped request its chance to run; it would replace the
    // current recording if the stop had not cancelled it.
    QCoreApplication::processEvents();
    EXPECT_EQ(player.currentRecordingId(), id);
}
