// A meeting through the whole program, run as a signed-in user would run it:
// a call holds the microphone and plays the other side's speech into the
// speakers; the program's meeting detection notices it and, in automatic
// meeting mode, makes the next recording a meeting. The user speaks into the
// microphone while the call's speech plays; the service hears both channels
// and answers with speakers, a summary and action items, which the history
// record keeps.
#include "DesktopEndToEndFixture.h"

#include "Services/PendingQueue/AudioFileWriter.h"

#include <QJsonArray>

namespace {

const QString meetingSession = QStringLiteral("meeting-session");
const QString diarizationTask = QStringLiteral("meeting-diarization");
const QStringList speakers {QStringLiteral("Speaker 1"), QStringLiteral("Speaker 2")};
const QString plainText = QStringLiteral("Let us review the launch plan. The build is ready for testing.");
const QString summary = QStringLiteral("The team reviewed the launch plan; the build is ready.");
const QString actionItems = QStringLiteral("- Test the build\n- Send the launch notes");

using Peer = FakeTranscriptionPeer;

QJsonObject finalFrom(const QString& text, const QString& speaker, const QString& channel)
{
    QJsonObject message = Peer::final(text);
    QJsonObject data = message.value(QLatin1String("data")).toObject();
    data.insert(QStringLiteral("speaker"), speaker);
    data.insert(QStringLiteral("source_channel"), channel);
    message.insert(QStringLiteral("data"), data);
    return message;
}

// The service's side of a meeting: the session starts, audio gets partials
// and, after end_session, the final transcripts and the session end that
// names the diarization task. The speaker-separated result comes on the
// socket before the session end when `resultOnSocket`; otherwise it is
// still being worked out when the session ends.
Peer::Script meetingScript(bool resultOnSocket)
{
    const QString labeled = QStringLiteral("[Speaker 1]: Let us review the launch plan.\n"
                                           "[Speaker 2]: The build is ready for testing.");
    QList<Peer::Step> ending {
        Peer::Step::json(
            finalFrom(QStringLiteral("Let us review the launch plan."), speakers[0], QStringLiteral("microphone"))),
        Peer::Step::json(
            finalFrom(QStringLiteral("The build is ready for testing."), speakers[1], QStringLiteral("system"))),
    };
    if (resultOnSocket)
        ending << Peer::Step::json(
            Peer::diarizationComplete(diarizationTask, meetingSession, speakers, plainText, summary, actionItems));
    ending << Peer::Step::json(Peer::sessionEnded(meetingSession,
        {{QStringLiteral("metrics_id"), QStringLiteral("meeting-metrics")}, {QStringLiteral("speaker_count"), 2},
            {QStringLiteral("labeled_text"), labeled}, {QStringLiteral("plain_text"), plainText},
            {QStringLiteral("diarization_task_id"), diarizationTask},
            {QStringLiteral("diarization_status"), QStringLiteral("pending")}}));
    Peer::Script script;
    script.onFrame = {
        {QStringLiteral("start_session"), {Peer::Step::json(Peer::sessionStarted(meetingSession, 3'600'000))}},
        {QStringLiteral("audio_chunk"), {Peer::Step::json(Peer::partial(QStringLiteral("Let us review")))}},
        {QStringLiteral("end_session"), ending},
    };
    return script;
}

// The diarization task's state as the service reports it when asked.
QJsonObject diarizationState(const QString& status)
{
    QJsonObject state {{QStringLiteral("status"), status}, {QStringLiteral("task_id"), diarizationTask}};
    if (status != QLatin1String("completed"))
        return state;
    const QJsonObject complete
        = Peer::diarizationComplete(diarizationTask, meetingSession, speakers, plainText, summary, actionItems)
              .value(QLatin1String("data"))
              .toObject();
    for (const char* key : {"segments", "speaker_count", "plain_text", "summary", "action_items"})
        state.insert(QLatin1String(key), complete.value(QLatin1String(key)));
    return state;
}

// Root mean square of 16-bit PCM, 0 to 1.
double loudness(const QByteArray& pcm)
{
    const qsizetype count = pcm.size() / 2;
    if (count == 0)
        return 0;
    const auto* samples = reinterpret_cast<const qint16*>(pcm.constData());
    double sum = 0;
    for (qsizetype i = 0; i < count; ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(count)) / 32768.0;
}

// How the live service fails a meeting's start.
enum class Outage {
    // Every connection to it is cut.
    refuses,
    // It takes the session request and never answers.
    hangs,
};

class MeetingEndToEndTest : public DesktopEndToEndTest {
protected:
    QList<QJsonObject> sentChunks(const QString& source) const
    {
        QList<QJsonObject> chunks;
        for (const QJsonObject& m : peer->clientMessages(FakeTranscriptionPeer::livePath, 0)) {
            const QJsonObject data = m.value(QLatin1String("data")).toObject();
            if (m.value(QLatin1String("type")).toString() == QLatin1String("audio_chunk")
                && data.value(QLatin1String("source")).toString() == source)
                chunks << data;
        }
        return chunks;
    }

    static double loudest(const QList<QJsonObject>& chunks)
    {
        double peak = 0;
        for (const QJsonObject& chunk : chunks)
            peak = std::max(
                peak, loudness(QByteArray::fromBase64(chunk.value(QLatin1String("audio")).toString().toLatin1())));
        return peak;
    }

    // How the user makes the recording a meeting.
    enum class Start {
        // Automatic meeting mode: the noticed call makes the next recording a
        // meeting; the user holds the hotkey while speaking and lets go.
        holdingTheHotkey,
        // Manual meeting mode: the user answers the prompt that offers to
        // record the call, speaks, and taps the hotkey to stop.
        acceptingThePrompt,
    };

    // A signed-in user is in a call; the call is noticed after it has run
    // steadily for a while, and the user records it as a meeting, speaking
    // while the other side talks.
    void recordMeetingDuringCall(Start how)
    {
        ASSERT_NO_FATAL_FAILURE(startSecretService());
        ASSERT_NO_FATAL_FAILURE(startCall());
        const bool automatic = how == Start::holdingTheHotkey;
        const QJsonObject mode {{QStringLiteral("t"), QStringLiteral("string")},
            {QStringLiteral("v"), automatic ? QStringLiteral("auto") : QStringLiteral("manual")}};
        ASSERT_NO_FATAL_FAILURE(
            startProgram({}, desktopEnvironment(), {{QStringLiteral("meetingModePreference"), mode}}));
        ASSERT_TRUE(spinUntil(
            [this] { return log().contains(QStringLiteral("[MeetingCoordinator] Showing pill meeting prompt")); },
            90000))
            << log().right(4000).toStdString();

        if (automatic) {
            ASSERT_TRUE(log().contains(QStringLiteral("[MeetingCoordinator] Auto mode: pre-confirmed meeting")));
            hotkey(true);
        } else {
            ASSERT_NO_FATAL_FAILURE(acceptPrompt());
        }
        ASSERT_TRUE(spinUntil([this] { return sentOfType(QStringLiteral("start_session")) == 1; }, 20000))
            << log().right(4000).toStdString();
        speak(4000);
        ASSERT_TRUE(spinUntil(
            [this] {
                return sentChunks(QStringLiteral("microphone")).size() >= 20
                    && sentChunks(QStringLiteral("system")).size() >= 20;
            },
            20000))
            << "microphone chunks " << sentChunks(QStringLiteral("microphone")).size() << ", system chunks "
            << sentChunks(QStringLiteral("system")).size() << "\n"
            << log().right(4000).toStdString();
        if (!automatic) {
            hotkey(true);
            spin(150);
        }
        hotkey(false);

        // The stopped meeting is finished when the service ends the session.
        ASSERT_TRUE(spinUntil(
            [this] { return log().contains(QStringLiteral("✅ Deferred meeting finalization completed")); }, 60000))
            << log().right(5000).toStdString();
    }

    // Clicks the prompt's accept button, found on the screen by its green
    // check mark (the only green the program's windows show while idle).
    void acceptPrompt()
    {
        std::optional<QPoint> target;
        ASSERT_TRUE(spinUntil(
            [&] {
                target = greenCentre();
                return target.has_value();
            },
            15000))
            << "no accept button on the screen";
        XTestFakeMotionEvent(display, -1, target->x(), target->y(), CurrentTime);
        XSync(display, False);
        spin(300);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XSync(display, False);
        spin(80);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XSync(display, False);
        ASSERT_TRUE(spinUntil(
            [this] {
                return log().contains(
                    QStringLiteral("[MeetingCoordinator] Pill meeting prompt accepted — starting recording"));
            },
            10000))
            << log().right(4000).toStdString();
    }

    // The centre, in screen coordinates, of the green pixels of the viewable
    // top-level windows that bypass the window manager.
    std::optional<QPoint> greenCentre()
    {
        ::Window root = 0, parent = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
            return std::nullopt;
        std::optional<QPoint> found;
        for (unsigned int i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable
                || !attributes.override_redirect || attributes.width > 800 || attributes.height > 400)
                continue;
            XImage* image = XGetImage(display, children[i], 0, 0, unsigned(attributes.width),
                unsigned(attributes.height), AllPlanes, ZPixmap);
            if (!image)
                continue;
            qint64 sumX = 0, sumY = 0, green = 0;
            for (int y = 0; y < attributes.height; ++y)
                for (int x = 0; x < attributes.width; ++x) {
                    const unsigned long pixel = image->f.get_pixel(image, x, y);
                    const int r = int((pixel >> 16) & 0xff), g = int((pixel >> 8) & 0xff), b = int(pixel & 0xff);
                    if (g > 90 && g > r + 60 && g > b + 40) {
                        sumX += x;
                        sumY += y;
                        ++green;
                    }
                }
            image->f.destroy_image(image);
            int screenX = 0, screenY = 0;
            ::Window child = 0;
            if (green >= 6
                && XTranslateCoordinates(display, children[i], DefaultRootWindow(display), int(sumX / green),
                    int(sumY / green), &screenX, &screenY, &child))
                found = QPoint(screenX, screenY);
        }
        if (children)
            XFree(children);
        return found;
    }

    // What the service heard: a two-channel meeting session, the user's speech
    // on the microphone, marked by the noise gate, and the call's speech on
    // the system channel, which carries no speech mark.
    void expectBothChannelsHeard()
    {
        const QList<QJsonObject> sent = peer->clientMessages(FakeTranscriptionPeer::livePath, 0);
        ASSERT_FALSE(sent.isEmpty());
        const QJsonObject start = sent.first();
        EXPECT_EQ(start.value(QLatin1String("type")).toString().toStdString(), "start_session");
        EXPECT_EQ(start.value(QLatin1String("mode")).toString().toStdString(), "meeting_streaming");
        EXPECT_EQ(start.value(QLatin1String("audio_sources")).toArray(),
            QJsonArray({QStringLiteral("microphone"), QStringLiteral("system")}));
        const QList<QJsonObject> microphone = sentChunks(QStringLiteral("microphone"));
        const QList<QJsonObject> system = sentChunks(QStringLiteral("system"));
        EXPECT_GT(loudest(microphone), 0.05);
        EXPECT_GT(loudest(system), 0.05);
        EXPECT_TRUE(std::any_of(microphone.begin(), microphone.end(),
            [](const QJsonObject& chunk) { return chunk.value(QLatin1String("has_speech")).toBool(); }));
        EXPECT_TRUE(std::none_of(system.begin(), system.end(),
            [](const QJsonObject& chunk) { return chunk.contains(QLatin1String("has_speech")); }));
        EXPECT_EQ(sentOfType(QStringLiteral("end_session")), 1);
    }

    double fileLoudness(const QString& name) const
    {
        QFile file(pendingFolder() + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadOnly) ? loudness(file.readAll()) : 0;
    }

    // The completed meeting record, once the program has finished with it.
    std::shared_ptr<TranscriptionRecord> completedMeeting(int ms)
    {
        std::vector<std::shared_ptr<TranscriptionRecord>> found;
        const bool completed = spinUntil(
            [&] {
                found = records(QStringLiteral("sessionId"), meetingSession);
                return !found.empty() && found[0]->status() == QStringLiteral("completed");
            },
            ms);
        EXPECT_TRUE(completed) << log().right(5000).toStdString();
        quitProgram();
        found = records(QStringLiteral("sessionId"), meetingSession);
        EXPECT_EQ(found.size(), 1u) << log().right(5000).toStdString();
        return found.empty() ? nullptr : found[0];
    }

    // The record holds the speakers, the summary and the action items, and both
    // channels' audio is kept with it, linked through its metadata.
    void expectMeetingRecord(const TranscriptionRecord& record)
    {
        EXPECT_EQ(record.status().toStdString(), "completed");
        EXPECT_TRUE(record.isMeetingMode());
        EXPECT_EQ(record.text().toStdString(), plainText.toStdString());
        EXPECT_EQ(record.speakerCount(), 2);
        EXPECT_EQ(record.meetingSummary().toStdString(), summary.toStdString());
        EXPECT_EQ(record.meetingActionItems().toStdString(), actionItems.toStdString());
        EXPECT_FALSE(record.diarizationTaskId()) << record.diarizationTaskId().value_or(QString()).toStdString();
        const auto segments = record.meetingSegments();
        ASSERT_TRUE(segments);
        ASSERT_EQ(segments->size(), 2u);
        EXPECT_EQ(segments->at(0).speakerLabel.toStdString(), speakers[0].toStdString());
        EXPECT_EQ(segments->at(1).speakerLabel.toStdString(), speakers[1].toStdString());

        ASSERT_TRUE(record.audioRetainedId());
        std::optional<PendingAudioMetadata> microphoneAudio;
        for (const PendingAudioMetadata& pair : audioPairs())
            if (pair.id == *record.audioRetainedId())
                microphoneAudio = pair;
        ASSERT_TRUE(microphoneAudio);
        EXPECT_FALSE(microphoneAudio->isPending());
        ASSERT_TRUE(microphoneAudio->systemAudioId);
        EXPECT_GT(microphoneAudio->systemAudioChunkCount.value_or(0), 0);
        const QFileInfo systemFile(
            pendingFolder() + QLatin1Char('/') + microphoneAudio->systemAudioPcmFileName().value_or(QString()));
        EXPECT_EQ(microphoneAudio->systemAudioTotalBytes.value_or(-1), systemFile.size())
            << systemFile.filePath().toStdString();
        // Each file holds its own side of the conversation.
        EXPECT_GT(fileLoudness(microphoneAudio->id + QStringLiteral(".pcm")), 0.02);
        EXPECT_GT(fileLoudness(microphoneAudio->systemAudioPcmFileName().value_or(QString())), 0.02);
        // Meeting text never reaches the log file.
        EXPECT_FALSE(log().contains(plainText));
        EXPECT_FALSE(log().contains(summary));
    }

    // A signed-in user in a noticed call starts a meeting in automatic meeting
    // mode while the live service is out, and the service's HTTP
    // transcription with it; the user speaks while the other side talks and
    // lets go. The recording is kept on disk with both channels. Returns its
    // metadata.
    std::optional<PendingAudioMetadata> recordMeetingWhileTheServiceIsOut(Outage outage)
    {
        EXPECT_NO_FATAL_FAILURE(startSecretService());
        EXPECT_NO_FATAL_FAILURE(startCall());
        if (HasFatalFailure())
            return std::nullopt;
        const QJsonObject mode {{QStringLiteral("t"), QStringLiteral("string")}, {QStringLiteral("v"), "auto"}};
        EXPECT_NO_FATAL_FAILURE(
            startProgram({}, desktopEnvironment(), {{QStringLiteral("meetingModePreference"), mode}}));
        if (HasFatalFailure())
            return std::nullopt;
        const bool noticed = spinUntil(
            [this] { return log().contains(QStringLiteral("[MeetingCoordinator] Auto mode: pre-confirmed meeting")); },
            90000);
        EXPECT_TRUE(noticed) << log().right(4000).toStdString();
        if (!noticed)
            return std::nullopt;

        if (outage == Outage::refuses) {
            peer->dropLiveUpgrades(true);
        } else {
            FakeTranscriptionPeer::Script silent;
            peer->setLiveScripts({silent});
        }
        for (const QString& path : {FakePendingPeer::filePath, FakePendingPeer::diarizePath}) {
            service.removeRoute("POST", path);
            service.route("POST", path, FakeAnswer {503});
        }

        hotkey(true);
        speak(4000);
        hotkey(false);
        const bool ended = spinUntil([this] { return log().contains(QStringLiteral("🏁 Recording END")); }, 40000);
        EXPECT_TRUE(ended) << log().right(4000).toStdString();
        if (!ended)
            return std::nullopt;
        // The service was asked, and failed as this outage fails.
        EXPECT_GE(peer->liveUpgradeAttempts(), 1);
        if (outage == Outage::hangs) {
            EXPECT_GE(sentOfType(QStringLiteral("start_session")), 1);
        }
        EXPECT_EQ(sentOfType(QStringLiteral("audio_chunk")), 0);
        const std::vector<PendingAudioMetadata> pending = pendingPairsOnceWritten();
        EXPECT_EQ(pending.size(), 1u) << log().right(4000).toStdString();
        if (pending.size() != 1)
            return std::nullopt;
        // Both sides of the call are on disk.
        EXPECT_TRUE(pending[0].hasSystemAudio());
        EXPECT_GT(fileLoudness(pending[0].id + QStringLiteral(".pcm")), 0.02);
        EXPECT_GT(fileLoudness(pending[0].systemAudioPcmFileName().value_or(QString())), 0.02);
        return pending[0];
    }

    // The service's speaker-separated answer: the user on the microphone, the
    // other side of the call on the system channel.
    void bringTheDiarizationBack()
    {
        service.removeRoute("POST", FakePendingPeer::filePath);
        service.removeRoute("POST", FakePendingPeer::diarizePath);
        FakePendingPeer::install(service);
        const auto segment = [](int i, const QString& text) {
            return QJsonObject {{QStringLiteral("speaker_id"), speakers.at(i)},
                {QStringLiteral("speaker_label"), speakers.at(i)}, {QStringLiteral("text"), text},
                {QStringLiteral("start"), 2.0 * i}, {QStringLiteral("end"), 2.0 * i + 2},
                {QStringLiteral("start_formatted"), QStringLiteral("00:0%1").arg(2 * i)},
                {QStringLiteral("end_formatted"), QStringLiteral("00:0%1").arg(2 * i + 2)}};
        };
        const QJsonObject answer {
            {QStringLiteral("segments"),
                QJsonArray {segment(0, QStringLiteral("Let us review the launch plan.")),
                    segment(1, QStringLiteral("The build is ready for testing."))}},
            {QStringLiteral("speaker_count"), 2}, {QStringLiteral("processed_text"), plainText},
            {QStringLiteral("plain_text"), plainText}, {QStringLiteral("stt_provider"), QStringLiteral("fake")},
            {QStringLiteral("language_detected"), QStringLiteral("en")}, {QStringLiteral("total_words"), 11}};
        service.removeRoute("POST", FakePendingPeer::diarizePath);
        service.route("POST", FakePendingPeer::diarizePath, [answer](const FakeRequest& request) {
            if (!FakePendingPeer::parseMultipart(request).contains(QStringLiteral("file")))
                return FakeAnswer::json(422, QJsonObject {{QStringLiteral("detail"), QStringLiteral("file required")}});
            return FakeAnswer::json(200, answer);
        });
    }

    // The kept meeting completes as a meeting once the service is back: the
    // other side's words and both speakers are on its record, and the one
    // file that went out mixed both channels.
    void expectCompletedAsAMeeting(const PendingAudioMetadata& pending)
    {
        // The queue waits out the back-off of its attempts during the outage
        // (up to a minute after the second one) before it sends again.
        std::vector<std::shared_ptr<TranscriptionRecord>> found;
        const bool completed = spinUntil(
            [&] {
                found = records(QStringLiteral("audioRetainedId"), pending.id);
                return !found.empty() && found[0]->status() == QStringLiteral("completed");
            },
            150000);
        ASSERT_TRUE(completed) << log().right(5000).toStdString();
        quitProgram();
        found = records(QStringLiteral("audioRetainedId"), pending.id);
        ASSERT_EQ(found.size(), 1u);
        const TranscriptionRecord& record = *found[0];
        EXPECT_TRUE(record.isMeetingMode());
        EXPECT_EQ(record.speakerCount(), 2);
        EXPECT_EQ(record.text().toStdString(), plainText.toStdString());
        const auto segments = record.meetingSegments();
        ASSERT_TRUE(segments);
        ASSERT_EQ(segments->size(), 2u);
        EXPECT_EQ(segments->at(1).speakerLabel.toStdString(), speakers[1].toStdString());
        EXPECT_EQ(segments->at(1).text.toStdString(), "The build is ready for testing.");

        EXPECT_TRUE(service.requests("POST", FakePendingPeer::filePath).isEmpty());
        const QList<FakeRequest> uploads = service.requests("POST", FakePendingPeer::diarizePath);
        ASSERT_FALSE(uploads.isEmpty());
        QFile micFile(pendingFolder() + QLatin1Char('/') + pending.id + QStringLiteral(".pcm"));
        QFile systemFile(pendingFolder() + QLatin1Char('/') + pending.systemAudioPcmFileName().value_or(QString()));
        ASSERT_TRUE(micFile.open(QIODevice::ReadOnly));
        ASSERT_TRUE(systemFile.open(QIODevice::ReadOnly));
        const QByteArray wav = FakePendingPeer::parseMultipart(uploads.last()).value(QStringLiteral("file")).data;
        const QByteArray both = AudioFileWriter::mixPCMStreams(micFile.readAll(), systemFile.readAll());
        ASSERT_EQ(wav.size(), 44 + both.size());
        EXPECT_TRUE(wav.mid(44) == both) << "the upload is not the two channels mixed";
    }
};

TEST_F(MeetingEndToEndTest, DetectedCallIsRecordedOnBothChannelsAndItsRecordKeepsTheSpeakerSeparatedResult)
{
    peer->setLiveScripts({meetingScript(true)});
    ASSERT_NO_FATAL_FAILURE(recordMeetingDuringCall(Start::holdingTheHotkey));
    expectBothChannelsHeard();
    const auto record = completedMeeting(30000);
    ASSERT_TRUE(record);
    expectMeetingRecord(*record);
    // The result came with the session: nothing was asked for afterwards.
    EXPECT_TRUE(service.requests("GET", FakePendingPeer::diarizationPrefix + diarizationTask).isEmpty());
}

TEST_F(MeetingEndToEndTest, SpeakerSeparatedResultThatIsNotReadyAtTheSessionEndIsFetchedFromTheService)
{
    peer->setLiveScripts({meetingScript(false)});
    service.route("GET", FakePendingPeer::diarizationPrefix + diarizationTask,
        QList<FakeAnswer> {FakeAnswer::json(200, diarizationState(QStringLiteral("processing"))),
            FakeAnswer::json(200, diarizationState(QStringLiteral("completed")))});
    ASSERT_NO_FATAL_FAILURE(recordMeetingDuringCall(Start::holdingTheHotkey));
    expectBothChannelsHeard();
    // Until the result is in (the first ask finds it still in the works), the
    // record waits for it under the task.
    EXPECT_TRUE(spinUntil(
        [this] {
            const auto waiting = records(QStringLiteral("diarizationTaskId"), diarizationTask);
            return !waiting.empty() && waiting[0]->status() == QStringLiteral("diarizing");
        },
        5000));
    const auto record = completedMeeting(60000);
    ASSERT_TRUE(record);
    expectMeetingRecord(*record);
    EXPECT_EQ(service.requests("GET", FakePendingPeer::diarizationPrefix + diarizationTask).size(), 2);
}

TEST_F(MeetingEndToEndTest, AcceptedMeetingPromptRecordsTheCallOnBothChannels)
{
    peer->setLiveScripts({meetingScript(true)});
    ASSERT_NO_FATAL_FAILURE(recordMeetingDuringCall(Start::acceptingThePrompt));
    expectBothChannelsHeard();
    const auto record = completedMeeting(30000);
    ASSERT_TRUE(record);
    expectMeetingRecord(*record);
}

// A meeting recorded while the live service is out is kept on disk with both
// channels. Once the service is back, in the same run of the program or after
// it has been started again, the kept recording is transcribed as the meeting
// it is: both channels go out together and the record gets both speakers.
struct OutageCase {
    const char* name;
    Outage outage;
    bool restart; // the program is quit while the service is out and started again
};

void PrintTo(const OutageCase& row, std::ostream* out) { *out << row.name; }

class MeetingDuringAnOutageTest : public MeetingEndToEndTest, public ::testing::WithParamInterface<OutageCase> { };

TEST_P(MeetingDuringAnOutageTest, KeptMeetingIsTranscribedOnBothChannelsOnceTheServiceIsBack)
{
    const OutageCase& row = GetParam();
    const std::optional<PendingAudioMetadata> pending = recordMeetingWhileTheServiceIsOut(row.outage);
    ASSERT_TRUE(pending);
    ASSERT_FALSE(HasFailure());
    // The queue tries while the service is out.
    ASSERT_TRUE(spinUntil(
        [this] {
            return !service.requests("POST", FakePendingPeer::diarizePath).isEmpty()
                || !service.requests("POST", FakePendingPeer::filePath).isEmpty();
        },
        30000))
        << log().right(4000).toStdString();
    if (row.restart) {
        quitProgram();
        peer->dropLiveUpgrades(false);
        bringTheDiarizationBack();
        ASSERT_NO_FATAL_FAILURE(startProgram({}, desktopEnvironment(),
            {{QStringLiteral("meetingModePreference"),
                QJsonObject {{QStringLiteral("t"), QStringLiteral("string")}, {QStringLiteral("v"), "auto"}}}}));
    } else {
        peer->dropLiveUpgrades(false);
        bringTheDiarizationBack();
    }
    expectCompletedAsAMeeting(*pending);
}

INSTANTIATE_TEST_SUITE_P(Outages, MeetingDuringAnOutageTest,
    ::testing::Values(OutageCase {"Refused", Outage::refuses, false},
        OutageCase {"Hung", Outage::hangs, false},
        OutageCase {"RefusedAndStartedAgain", Outage::refuses, true}),
    [](const ::testing::TestParamInfo<OutageCase>& info) { return std::string(info.param.name); });

} // namespace
