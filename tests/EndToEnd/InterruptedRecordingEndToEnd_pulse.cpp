// A recording whose program goes away before the service has answered it, and
// which comes back when the program starts again with the service up. The
// computer plays speech into its speakers all along, so that every recording
// begins with a speculative capture of that sound beside the microphone.
//
// The rule: a recording comes back as what its run decided. A dictation whose
// speculative capture was not promoted is a dictation: its microphone alone
// goes to the file transcription, and its text comes back. A recording the run
// made a meeting (here the automatic mode promotes the speculation once the
// played speech is heard) is a meeting: both channels, mixed, go to the
// speaker separation. So whether the program quits (SIGTERM, as Ctrl+Q quits)
// or is killed, and either way the record sits in the history where it was
// recorded, before the restart.
#include "DesktopEndToEndFixture.h"

#include "Services/PendingQueue/AudioFileWriter.h"

#include <signal.h>

namespace {

using Peer = FakeTranscriptionPeer;

enum class Ending { quit, kill };
enum class Recording { speculativeDictation, promotedMeeting };

struct Row {
    const char* name;
    Ending ending;
    Recording recording;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

class InterruptedRecordingTest : public DesktopEndToEndTest, public ::testing::WithParamInterface<Row> {
protected:
    // The service starts sessions and hears audio, but never answers the end
    // of a session.
    static Peer::Script unansweredEnd()
    {
        Peer::Script script;
        script.onFrame = {
            {QStringLiteral("start_session"), {Peer::Step::json(Peer::sessionStarted(QStringLiteral("cut-short")))}},
            {QStringLiteral("audio_chunk"), {Peer::Step::json(Peer::partial(QStringLiteral("Let us")))}},
        };
        return script;
    }

    void startDesktopProgram(const char* mode) { startProgram({}, desktopEnvironment(), meetingMode(mode)); }

    QByteArray pendingFile(const QString& name) const
    {
        QFile file(pendingFolder() + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The program is gone the way the row says.
    void endProgram(Ending ending)
    {
        if (ending == Ending::quit) {
            child.terminate();
            ASSERT_TRUE(spinUntil([this] { return child.state() == QProcess::NotRunning; }, 15000))
                << log().right(4000).toStdString();
            EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        } else {
            ::kill(pid_t(child.processId()), SIGKILL);
            ASSERT_TRUE(spinUntil([this] { return child.state() == QProcess::NotRunning; }, 10000));
        }
    }
};

TEST_P(InterruptedRecordingTest, ComesBackAsWhatItsRunDecided)
{
    const Row& row = GetParam();
    const bool meeting = row.recording == Recording::promotedMeeting;
    ASSERT_NO_FATAL_FAILURE(startSecretService());
    ASSERT_NO_FATAL_FAILURE(playSpeechIntoTheSpeakers());
    peer->setLiveScripts({unansweredEnd()});
    // The automatic mode promotes a speculation that hears speech; the manual
    // mode only offers the switch, which nobody accepts here.
    const char* mode = meeting ? "auto" : "manual";
    ASSERT_NO_FATAL_FAILURE(startDesktopProgram(mode));

    hotkey(true);
    ASSERT_TRUE(spinUntil([this] { return sentOfType(QStringLiteral("start_session")) == 1; }, 20000))
        << log().right(4000).toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("DECISION: SPECULATIVE"))) << log().right(4000).toStdString();
    if (meeting) {
        // Speaks until the played speech has promoted the recording.
        for (int spoken = 0; spoken < 15000 && !log().contains(QStringLiteral("Promoted to meeting mode DUAL-CHANNEL"));
             spoken += 1000)
            speak(1000);
        ASSERT_TRUE(log().contains(QStringLiteral("Promoted to meeting mode DUAL-CHANNEL")))
            << log().right(4000).toStdString();
        speak(1000);
    } else {
        speak(3000);
    }
    hotkey(false);
    ASSERT_TRUE(spinUntil([this] { return sentOfType(QStringLiteral("end_session")) == 1; }, 15000))
        << log().right(4000).toStdString();
    if (!meeting) {
        ASSERT_TRUE(spinUntil([this] { return log().contains(QStringLiteral("⏳ Waiting for session_ended")); }, 5000));
        EXPECT_FALSE(log().contains(QStringLiteral("Promoted to meeting mode")));
    }
    // The service has not answered when the program goes away.
    ASSERT_NO_FATAL_FAILURE(endProgram(row.ending));

    // One recording is on disk, the computer's sound named beside its
    // microphone (a speculative capture, or the promoted meeting's channel).
    const std::vector<PendingAudioMetadata> pairs = audioPairs();
    ASSERT_EQ(pairs.size(), 1u) << log().right(4000).toStdString();
    const PendingAudioMetadata pair = pairs[0];
    ASSERT_TRUE(pair.systemAudioId);
    const QByteArray microphone = pendingFile(pair.id + QStringLiteral(".pcm"));
    const QByteArray system = pendingFile(*pair.systemAudioId + QStringLiteral(".pcm"));
    EXPECT_GE(microphone.size(), 20 * 3200);
    ASSERT_GE(system.size(), 10 * 3200) << "the computer's sound was not captured";

    // Started again with the service up.
    const QDateTime restartedAt = QDateTime::currentDateTimeUtc();
    ASSERT_NO_FATAL_FAILURE(startDesktopProgram(mode));
    std::vector<std::shared_ptr<TranscriptionRecord>> found;
    ASSERT_TRUE(spinUntil(
        [&] {
            found = records(QStringLiteral("audioRetainedId"), pair.id);
            return !found.empty() && found[0]->status() == QStringLiteral("completed");
        },
        60000))
        << log().right(5000).toStdString();
    quitProgram();
    found = records(QStringLiteral("audioRetainedId"), pair.id);
    ASSERT_EQ(found.size(), 1u);
    const TranscriptionRecord& record = *found[0];
    EXPECT_EQ(record.isMeetingMode(), meeting);
    EXPECT_EQ(record.text().toStdString(), FakePendingPeer::defaultText.toStdString());
    // Dated when it was recorded.
    EXPECT_LT(record.createdAt(), restartedAt);
    EXPECT_GE(record.createdAt(), pair.createdAt.addSecs(-5));

    const QList<FakeRequest> files = service.requests("POST", FakePendingPeer::filePath);
    const QList<FakeRequest> meetings = service.requests("POST", FakePendingPeer::diarizePath);
    if (meeting) {
        EXPECT_TRUE(files.isEmpty());
        ASSERT_EQ(meetings.size(), 1);
        const QByteArray wav = FakePendingPeer::parseMultipart(meetings[0]).value(QStringLiteral("file")).data;
        const QByteArray both = AudioFileWriter::mixPCMStreams(microphone, system);
        ASSERT_EQ(wav.size(), 44 + both.size());
        EXPECT_TRUE(wav.mid(44) == both) << "the upload is not the two channels mixed";
        EXPECT_EQ(record.speakerCount(), 1);
    } else {
        // The microphone alone, never mixed with the computer's sound.
        EXPECT_TRUE(meetings.isEmpty());
        ASSERT_EQ(files.size(), 1);
        const QByteArray wav = FakePendingPeer::parseMultipart(files[0]).value(QStringLiteral("file")).data;
        ASSERT_EQ(wav.size(), 44 + microphone.size());
        EXPECT_TRUE(wav.mid(44) == microphone) << "the upload is not the microphone alone";
        EXPECT_EQ(record.speakerCount(), 0);
        // The capture stays on disk beside the dictation.
        EXPECT_EQ(pendingFile(*pair.systemAudioId + QStringLiteral(".pcm")), system);
    }
}

INSTANTIATE_TEST_SUITE_P(QuitOrKill, InterruptedRecordingTest,
    ::testing::Values(Row {"QuitDuringADictationOverPlayedSound", Ending::quit, Recording::speculativeDictation},
        Row {"KillDuringADictationOverPlayedSound", Ending::kill, Recording::speculativeDictation},
        Row {"QuitDuringAPromotedMeeting", Ending::quit, Recording::promotedMeeting},
        Row {"KillDuringAPromotedMeeting", Ending::kill, Recording::promotedMeeting}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
