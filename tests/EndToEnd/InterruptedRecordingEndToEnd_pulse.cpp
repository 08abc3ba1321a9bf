// Recordings whose program goes away before the service has answered them,
// and which come back when the program starts again with the service up:
// an ordinary dictation; a press made while the dictation before it was
// being processed, released before its own run began, released after it
// began, or toggled on and, once its run had begun, off again; and a
// meeting. The computer plays speech into its speakers, so that every
// dictation begins with a speculative capture of that sound beside the
// microphone, or it is silent. The program quits (SIGTERM, as Ctrl+Q quits)
// or is killed.
//
// Holds: a recording comes back as what its run decided, with its own text,
// dated when it was pressed. A dictation is a dictation: its microphone alone
// goes to the file transcription (the speculative capture stays on disk
// beside it). A recording the run made a meeting (here the automatic mode
// promotes the speculation once the played speech is heard) is a meeting:
// both channels, mixed, go to the speaker separation; so is one the service
// confirms only after the key-up, whose record says so while it waits for
// its result. The dictation whose
// processing the press came during keeps its own text. A dictation that the
// service refused from before its press, recorded offline and kept at its
// stop, is dated at its press too, not when it was kept.
//
// Rows share the program's starts: the start that brings one recording back
// makes the row's next recording.
#include "DesktopEndToEndFixture.h"

#include "Services/PendingQueue/AudioFileWriter.h"

#include <signal.h>

namespace {

using Peer = FakeTranscriptionPeer;

enum class Ending { quit, kill };
enum class Sound { playing, silence };
enum class Recording {
    dictation,
    pressReleasedBeforeItsRunBegan,
    pressReleasedAfterItsRunBegan,
    pressToggled,
    promotedMeeting,
    offlineDictation,
    meetingConfirmedAfterTheKeyUp,
};

struct Row {
    const char* name;
    Ending ending;
    Sound sound;
    std::vector<Recording> recordings;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

std::string nameOf(Recording recording)
{
    static const char* names[] = {"an ordinary dictation", "a press released before its run began",
        "a press released after its run began", "a press toggled on and off", "a promoted meeting",
        "a dictation the service refused", "a meeting confirmed after the key-up"};
    return names[int(recording)];
}

// A recording the program went away from, as the test left it.
struct Interrupted {
    Recording recording;
    PendingAudioMetadata pair;
    QByteArray microphone;
    QByteArray system;
    QDateTime pressedAt;
    // The dictation the press came during: its session and text.
    QString firstSession;
};

const QString kFirstText = QStringLiteral("First words.");

class InterruptedRecordingTest : public DesktopEndToEndTest, public ::testing::WithParamInterface<Row> {
protected:
    static bool isPress(Recording recording)
    {
        return recording == Recording::pressReleasedBeforeItsRunBegan
            || recording == Recording::pressReleasedAfterItsRunBegan || recording == Recording::pressToggled;
    }

    // The automatic mode promotes a speculation that hears speech; the
    // manual mode only offers the switch, which nobody accepts here. The
    // toggle hotkey is set for every start.
    static bool isMeeting(Recording recording)
    {
        return recording == Recording::promotedMeeting || recording == Recording::meetingConfirmedAfterTheKeyUp;
    }

    void startDesktopProgram(Recording next)
    {
        QJsonObject settings = meetingMode(isMeeting(next) ? "auto" : "manual");
        const QJsonObject toggle = toggleHotkeySettings();
        for (auto it = toggle.begin(); it != toggle.end(); ++it)
            settings.insert(it.key(), it.value());
        startProgram({}, desktopEnvironment(), settings);
    }

    // A session that starts and hears audio, and whose end the service
    // never answers.
    static Peer::Script unansweredEnd(const QString& sessionId)
    {
        Peer::Script script;
        script.onFrame = {
            {QStringLiteral("start_session"), {Peer::Step::json(Peer::sessionStarted(sessionId))}},
            {QStringLiteral("audio_chunk"), {Peer::Step::json(Peer::partial(QStringLiteral("Let us")))}},
        };
        return script;
    }

    // The dictation before a press: its text comes at once, its end when
    // the test sends it.
    static Peer::Script answeredWhenTheTestSays(const QString& sessionId)
    {
        Peer::Script script;
        script.onFrame = {
            {QStringLiteral("start_session"), {Peer::Step::json(Peer::sessionStarted(sessionId))}},
            {QStringLiteral("audio_chunk"), {Peer::Step::json(Peer::final(kFirstText))}},
        };
        return script;
    }

    QByteArray pendingFile(const QString& name) const
    {
        QFile file(pendingFolder() + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    int logCount(const QString& line) const { return int(log().count(line)); }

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

    // An ordinary dictation (or meeting) recorded until it waits for the service.
    void recordUntilItWaits(Recording recording, Sound sound, Interrupted& made)
    {
        const bool meeting = isMeeting(recording);
        const int starts = sentOfType(QStringLiteral("start_session"));
        const int ends = sentOfType(QStringLiteral("end_session"));
        const int waits = logCount(QStringLiteral("⏳ Waiting for session_ended"));
        const int decisions = logCount(QStringLiteral("DECISION: SPECULATIVE"));
        const int promotions = logCount(QStringLiteral("Promoted to meeting mode DUAL-CHANNEL"));
        peer->setLiveScripts({unansweredEnd(QStringLiteral("cut-short"))});
        made.pressedAt = QDateTime::currentDateTimeUtc();
        hotkey(true);
        ASSERT_TRUE(spinUntil([&] { return sentOfType(QStringLiteral("start_session")) == starts + 1; }, 20000))
            << log().right(4000).toStdString();
        EXPECT_EQ(logCount(QStringLiteral("DECISION: SPECULATIVE")) > decisions, sound == Sound::playing)
            << log().right(4000).toStdString();
        if (meeting) {
            // Speaks until the played speech has promoted the recording.
            const auto promoted
                = [&] { return logCount(QStringLiteral("Promoted to meeting mode DUAL-CHANNEL")) > promotions; };
            for (int spoken = 0; spoken < 15000 && !promoted(); spoken += 1000)
                speak(1000);
            ASSERT_TRUE(promoted()) << log().right(4000).toStdString();
            speak(1000);
        } else {
            speak(3000);
        }
        hotkey(false);
        ASSERT_TRUE(spinUntil([&] { return sentOfType(QStringLiteral("end_session")) == ends + 1; }, 15000))
            << log().right(4000).toStdString();
        if (!meeting) {
            ASSERT_TRUE(
                spinUntil([&] { return logCount(QStringLiteral("⏳ Waiting for session_ended")) > waits; }, 5000));
            EXPECT_EQ(logCount(QStringLiteral("Promoted to meeting mode")), promotions);
        }
        if (recording == Recording::meetingConfirmedAfterTheKeyUp) {
            // Stopped, it waits for its result; the service confirms the
            // meeting now. Its record says it is one.
            const QString confirmed = QStringLiteral("📨 Meeting mode activated at");
            const int confirmations = logCount(confirmed);
            ASSERT_TRUE(spinUntil([&] { return waitingRecord() != nullptr; }, 10000)) << log().right(4000).toStdString();
            ASSERT_TRUE(peer->sendLive(Peer::meetingModeActivated(1.0)));
            ASSERT_TRUE(spinUntil([&] { return logCount(confirmed) > confirmations; }, 10000))
                << log().right(4000).toStdString();
            std::shared_ptr<TranscriptionRecord> waiting;
            ASSERT_TRUE(spinUntil(
                [&] {
                    waiting = waitingRecord();
                    return waiting != nullptr;
                },
                10000));
            EXPECT_TRUE(waiting->isMeetingMode()) << "the waiting meeting's record says it is a dictation";
        }
    }

    // The stopped meeting's record while it waits for its result.
    std::shared_ptr<TranscriptionRecord> waitingRecord()
    {
        for (const char* status : {"recording", "processing", "diarizing"}) {
            const auto found = records(QStringLiteral("status"), QString::fromLatin1(status));
            if (!found.empty())
                return found.front();
        }
        return nullptr;
    }

    // A dictation the service refuses (503) from before its press: it is
    // recorded offline, held for seconds, and kept at its stop. The file
    // transcription is out until the program starts again.
    void recordOffline(Interrupted& made)
    {
        const QString kept = QStringLiteral("reason=completed(offline_stop)");
        const int keptBefore = logCount(kept);
        peer->refuseLiveUpgrades(503);
        takeFileTranscriptionOut();
        made.pressedAt = QDateTime::currentDateTimeUtc();
        hotkey(true);
        speak(4000);
        hotkey(false);
        ASSERT_TRUE(spinUntil([&] { return logCount(kept) > keptBefore; }, 15000)) << log().right(4000).toStdString();
        ASSERT_TRUE(spinUntil(
            [&] {
                for (const PendingAudioMetadata& pair : pendingPairs())
                    if (pair.reason == QStringLiteral("offline_recording_stopped"))
                        return true;
                return false;
            },
            5000))
            << log().right(4000).toStdString();
    }

    // The service and its file transcription are back.
    void bringTheServiceBack()
    {
        peer->refuseLiveUpgrades(0);
        service.removeRoute("POST", FakePendingPeer::filePath);
        FakePendingPeer::install(service);
    }

    // A dictation that waits for the service, and a press made meanwhile,
    // whose run begins once the service has ended that dictation and which
    // then waits for the service in its turn.
    void pressWhileADictationIsProcessed(Recording recording, int serial, Interrupted& made)
    {
        const bool toggle = recording == Recording::pressToggled;
        const bool releasedBefore = recording == Recording::pressReleasedBeforeItsRunBegan;
        made.firstSession = QStringLiteral("first-%1").arg(serial);
        const int starts = sentOfType(QStringLiteral("start_session"));
        const int ends = sentOfType(QStringLiteral("end_session"));
        const int waits = logCount(QStringLiteral("⏳ Waiting for session_ended"));
        peer->setLiveScripts(
            {answeredWhenTheTestSays(made.firstSession), unansweredEnd(QStringLiteral("second-%1").arg(serial))});
        hotkey(true);
        ASSERT_TRUE(spinUntil([&] { return sentOfType(QStringLiteral("start_session")) == starts + 1; }, 20000))
            << log().right(4000).toStdString();
        speak(1000);
        hotkey(false);
        ASSERT_TRUE(spinUntil([&] { return logCount(QStringLiteral("⏳ Waiting for session_ended")) > waits; }, 15000))
            << log().right(4000).toStdString();

        // The press, held (or toggled on) while that dictation waits, spoken
        // to for longer than the program may take to tell a press from the
        // start of its run.
        made.pressedAt = QDateTime::currentDateTimeUtc();
        pressHotkey(toggle);
        speak(4000);
        if (releasedBefore)
            releaseHotkey(toggle);
        ASSERT_TRUE(peer->sendLive(Peer::sessionEnded(made.firstSession)));
        ASSERT_TRUE(spinUntil([&] { return sentOfType(QStringLiteral("start_session")) == starts + 2; }, 20000))
            << log().right(4000).toStdString();
        if (!releasedBefore) {
            speak(1000);
            releaseHotkey(toggle);
        }
        ASSERT_TRUE(spinUntil([&] { return sentOfType(QStringLiteral("end_session")) == ends + 2; }, 15000))
            << log().right(4000).toStdString();
        ASSERT_TRUE(
            spinUntil([&] { return logCount(QStringLiteral("⏳ Waiting for session_ended")) > waits + 1; }, 5000))
            << log().right(4000).toStdString();
    }

    // Makes the recording, ends the program, and notes what is on disk.
    void interrupt(Recording recording, const Row& row, int serial, Interrupted& made)
    {
        made.recording = recording;
        const QSet<QString> before = [this] {
            QSet<QString> ids;
            for (const PendingAudioMetadata& pair : audioPairs())
                ids.insert(pair.id);
            return ids;
        }();
        if (isPress(recording)) {
            ASSERT_NO_FATAL_FAILURE(pressWhileADictationIsProcessed(recording, serial, made));
        } else if (recording == Recording::offlineDictation) {
            ASSERT_NO_FATAL_FAILURE(recordOffline(made));
        } else {
            ASSERT_NO_FATAL_FAILURE(recordUntilItWaits(recording, row.sound, made));
        }
        // The service has not answered when the program goes away.
        ASSERT_NO_FATAL_FAILURE(endProgram(row.ending));

        // One recording on disk is still to be transcribed; the dictation the
        // press came during is complete.
        std::vector<PendingAudioMetadata> open;
        for (const PendingAudioMetadata& pair : audioPairs())
            if (!before.contains(pair.id) && !pair.isRetained())
                open.push_back(pair);
        ASSERT_EQ(open.size(), 1u) << log().right(4000).toStdString();
        made.pair = open.front();
        made.microphone = pendingFile(made.pair.id + QStringLiteral(".pcm"));
        EXPECT_GE(made.microphone.size(), 10 * 3200);
        if (row.sound == Sound::playing && !isPress(recording)) {
            // The computer's sound named beside its microphone: a
            // speculative capture, or the promoted meeting's channel.
            ASSERT_TRUE(made.pair.systemAudioId);
            made.system = pendingFile(*made.pair.systemAudioId + QStringLiteral(".pcm"));
            ASSERT_GE(made.system.size(), 10 * 3200) << "the computer's sound was not captured";
        }
    }

    // In the program started again with the service up.
    void expectBack(const Interrupted& made, int filesBefore, int meetingsBefore)
    {
        const bool meeting = isMeeting(made.recording);
        std::vector<std::shared_ptr<TranscriptionRecord>> found;
        ASSERT_TRUE(spinUntil(
            [&] {
                found = records(QStringLiteral("audioRetainedId"), made.pair.id);
                return !found.empty() && found[0]->status() == QStringLiteral("completed");
            },
            60000))
            << log().right(5000).toStdString();
        ASSERT_EQ(found.size(), 1u);
        const TranscriptionRecord& record = *found[0];
        EXPECT_EQ(record.isMeetingMode(), meeting);
        EXPECT_EQ(record.text().toStdString(), FakePendingPeer::defaultText.toStdString());
        // Dated at its press, not when its run began or when it was kept:
        // its record, and its metadata as the program left it.
        for (const QDateTime& date : {record.createdAt(), made.pair.createdAt}) {
            EXPECT_GE(date, made.pressedAt.addSecs(-1));
            EXPECT_LT(date, made.pressedAt.addSecs(3)) << date.toString(Qt::ISODateWithMs).toStdString()
                                                       << " for a press at "
                                                       << made.pressedAt.toString(Qt::ISODateWithMs).toStdString();
        }

        const QList<FakeRequest> files = service.requests("POST", FakePendingPeer::filePath).mid(filesBefore);
        const QList<FakeRequest> meetings = service.requests("POST", FakePendingPeer::diarizePath).mid(meetingsBefore);
        if (meeting) {
            EXPECT_TRUE(files.isEmpty());
            ASSERT_EQ(meetings.size(), 1);
            const QByteArray wav = FakePendingPeer::parseMultipart(meetings[0]).value(QStringLiteral("file")).data;
            const QByteArray both = AudioFileWriter::mixPCMStreams(made.microphone, made.system);
            ASSERT_EQ(wav.size(), 44 + both.size());
            EXPECT_TRUE(wav.mid(44) == both) << "the upload is not the two channels mixed";
            EXPECT_EQ(record.speakerCount(), 1);
        } else {
            // The microphone alone, never mixed with the computer's sound.
            EXPECT_TRUE(meetings.isEmpty());
            ASSERT_EQ(files.size(), 1);
            const QByteArray wav = FakePendingPeer::parseMultipart(files[0]).value(QStringLiteral("file")).data;
            ASSERT_EQ(wav.size(), 44 + made.microphone.size());
            EXPECT_TRUE(wav.mid(44) == made.microphone) << "the upload is not the microphone alone";
            EXPECT_EQ(record.speakerCount(), 0);
            if (!made.system.isEmpty()) {
                // The capture stays on disk beside the dictation.
                EXPECT_EQ(pendingFile(*made.pair.systemAudioId + QStringLiteral(".pcm")), made.system);
            }
        }
        if (!made.firstSession.isEmpty()) {
            std::vector<std::shared_ptr<TranscriptionRecord>> first;
            ASSERT_TRUE(spinUntil(
                [&] {
                    first = records(QStringLiteral("sessionId"), made.firstSession);
                    return !first.empty();
                },
                10000));
            ASSERT_EQ(first.size(), 1u);
            EXPECT_EQ(first[0]->status(), QStringLiteral("completed"));
            EXPECT_EQ(first[0]->text(), kFirstText);
            EXPECT_FALSE(first[0]->isMeetingMode());
            EXPECT_LT(first[0]->createdAt(), made.pressedAt);
        }
    }
};

TEST_P(InterruptedRecordingTest, EachComesBackAsWhatItsRunDecided)
{
    const Row& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(startSecretService());
    if (row.sound == Sound::playing) {
        ASSERT_NO_FATAL_FAILURE(playSpeechIntoTheSpeakers());
    }
    std::optional<Interrupted> previous;
    const auto startAndExpectThePreviousBack = [&](Recording next) {
        const int files = int(service.requests("POST", FakePendingPeer::filePath).size());
        const int meetings = int(service.requests("POST", FakePendingPeer::diarizePath).size());
        if (previous && previous->recording == Recording::offlineDictation)
            bringTheServiceBack();
        ASSERT_NO_FATAL_FAILURE(startDesktopProgram(next));
        if (previous) {
            SCOPED_TRACE("coming back: " + nameOf(previous->recording));
            ASSERT_NO_FATAL_FAILURE(expectBack(*previous, files, meetings));
        }
    };
    int serial = 0;
    for (const Recording recording : row.recordings) {
        ASSERT_NO_FATAL_FAILURE(startAndExpectThePreviousBack(recording));
        SCOPED_TRACE("recording: " + nameOf(recording));
        Interrupted made;
        ASSERT_NO_FATAL_FAILURE(interrupt(recording, row, ++serial, made));
        previous = made;
    }
    ASSERT_NO_FATAL_FAILURE(startAndExpectThePreviousBack(Recording::dictation));
    quitProgram();
}

INSTANTIATE_TEST_SUITE_P(QuitOrKill, InterruptedRecordingTest,
    ::testing::Values(Row {"KillOverPlayedSound", Ending::kill, Sound::playing,
                          {Recording::dictation, Recording::pressReleasedAfterItsRunBegan, Recording::promotedMeeting,
                              Recording::meetingConfirmedAfterTheKeyUp}},
        Row {"KillOverPlayedSoundWhileToggledOrReleasedEarly", Ending::kill, Sound::playing,
            {Recording::pressToggled, Recording::pressReleasedBeforeItsRunBegan}},
        Row {"QuitOverPlayedSound", Ending::quit, Sound::playing,
            {Recording::dictation, Recording::pressReleasedAfterItsRunBegan, Recording::promotedMeeting}},
        Row {"QuitOverPlayedSoundWhileToggledOrReleasedEarly", Ending::quit, Sound::playing,
            {Recording::pressToggled, Recording::pressReleasedBeforeItsRunBegan}},
        Row {"KillInSilence", Ending::kill, Sound::silence,
            {Recording::dictation, Recording::pressReleasedAfterItsRunBegan, Recording::pressToggled,
                Recording::pressReleasedBeforeItsRunBegan, Recording::offlineDictation}},
        Row {"QuitInSilence", Ending::quit, Sound::silence,
            {Recording::dictation, Recording::pressReleasedAfterItsRunBegan, Recording::pressToggled,
                Recording::pressReleasedBeforeItsRunBegan, Recording::offlineDictation}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
