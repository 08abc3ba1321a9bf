// The page's diarization request against the test peer, and the WAV export.
#include "RecordDetailFixture.h"

#include "Core/NotificationCenter.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Network/AccessTokenRefresh.h"
#include "Services/Network/TlsTrust.h"
#include "Services/PendingQueue/PendingTranscriptionManager.h"
#include "Services/Transcription/TranscriptionFileClient.h"
#include "UI/RecordDetail/RecordDetailExports.h"
#include "support/AudioTestSupport.h"
#include "support/FakePendingPeer.h"
#include "support/FakeService.h"

#include <QJsonObject>
#include <QSignalSpy>

namespace {

// Reads the 16-bit little-endian sample at a sample index, not a byte offset; byte 2 * index + 1
// must exist. Going through uchar keeps a byte of 0x80 or more from being sign-extended over the
// other half. Bytes FF 7F give 0x7FFF, which is 32767, and 00 80 give -32768.
qint16 sampleAt(const QByteArray& bytes, int index)
{
    return qint16(quint16(uchar(bytes[2 * index])) | quint16(uchar(bytes[2 * index + 1])) << 8);
}

// The inverse of sampleAt: low byte first. The cast to quint16 makes the split work on the bit
// pattern, so -2, which is 0xFFFE, becomes the bytes FE FF.
QByteArray samples(std::initializer_list<qint16> values)
{
    QByteArray out;
    for (qint16 v : values) {
        out.append(char(quint16(v) & 0xFF));
        out.append(char(quint16(v) >> 8));
    }
    return out;
}

// Reads a 32-bit little-endian header field at a byte offset. For 16000, which is 0x3E80, the
// bytes are 80 3E 00 00, and the loop adds 0x80 and then 0x3E shifted by 8.
quint32 le32(const QByteArray& bytes, int at)
{
    quint32 v = 0;
    for (int i = 0; i < 4; ++i)
        v |= quint32(uchar(bytes[at + i])) << (8 * i);
    return v;
}

} // namespace

// Adds an HTTPS test service and a real file client to the record page's fixture, so a request
// runs from the page through the client to the peer and its answer comes back into the record.
class RecordDetailDiarizationTest : public RecordDetailFixture {
protected:
    void SetUp() override
    {
        RecordDetailFixture::SetUp();
        // The service must run before its certificate file is installed and its address is used. A
        // failed start ends the set-up and the test body is skipped.
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        installTrustedCertificatesFromFile(service.caFilePath());
        FakePendingPeer::install(service);
        // Without a token the client reports that the user must sign in, as
        // ErrorTextsAndMissingAudio shows.
        tokens->setAccessToken(QStringLiteral("token-1"));
    }
    void TearDown() override
    {
        // The shared refresh outlives a single test, so it is emptied before the base fixture is
        // taken down.
        AccessTokenRefresh::setShared({});
        RecordDetailFixture::TearDown();
    }

    // A synced meeting with 3200 bytes of microphone audio, which is 1600 samples or a tenth of a
    // second at 16000 Hz. The old text, the summary and the sync time are set so that tests can
    // see which of them an answer replaces, keeps or clears.
    std::shared_ptr<TranscriptionRecord> meetingWithAudio(const QString& status = QStringLiteral("completed"))
    {
        const QString audio = newAudioId();
        writeAudio(audio, QByteArray(3200, '\1'));
        return makeRecord(QStringLiteral("old text"), [&](TranscriptionRecord& r) {
            r.setIsMeetingMode(true);
            r.setStatus(status);
            r.setAudioRetainedId(audio);
            r.setMeetingSummary(QStringLiteral("Old summary"));
            r.setSyncedAt(QDateTime(QDate(2026, 11, 30), QTime(11, 0), Qt::UTC));
        });
    }
    // The page is given the fixture's client as its diarize function. The lambda holds this, so
    // the page must not start a request after the fixture is gone.
    std::unique_ptr<RecordDetailView> openWithClient(const std::shared_ptr<TranscriptionRecord>& record)
    {
        auto page = openPage(record);
        page->setDiarizeFunction([this](QString audioId, QString language) {
            return client.diarizeRecord(std::move(audioId), std::move(language));
        });
        return page;
    }
    // Counts the requests received since the log was last cleared, not since this call, so a
    // second wait in the same test asks for 2. The condition below that is never true simply lets
    // events run for 200 ms; its result is ignored on purpose.
    void waitForAnswers(int count)
    {
        ASSERT_TRUE(AudioTestSupport::waitUntil(
            [&] { return service.requestCount("POST", FakePendingPeer::diarizePath) >= count; }));
        // Let the answer reach the coroutine.
        AudioTestSupport::waitUntil([] { return false; }, 200);
    }

    FakeService service;
    std::shared_ptr<InMemoryTokenStorage> tokens = std::make_shared<InMemoryTokenStorage>();
    // The address is asked for on each use, because the service gets its base URL when SetUp
    // starts it, after this member was built. Declared last, the client is destroyed before the
    // tokens and the service.
    TranscriptionFileClient client {tokens, [this] { return QUrl(service.baseUrl() + QStringLiteral("/api/v1")); }};
};

TEST_F(RecordDetailDiarizationTest, StoresTheAnswerAndEndsAFailedState)
{
    auto record = meetingWithAudio(QStringLiteral("transcription_failed"));
    auto page = openWithClient(record);
    // Moves the time on by two minutes, so updatedAt can equal the clock below just if storing the
    // answer set it.
    clock.setWallNow(clock.wallNow().addSecs(120));
    page->diarizeMeetingRecording(QStringLiteral("auto"));
    // The flag is set before the call returns, which is what lets the page refuse the second call.
    EXPECT_TRUE(page->isDiarizing());
    page->diarizeMeetingRecording(QStringLiteral("auto")); // refused while one runs
    ASSERT_TRUE(AudioTestSupport::waitUntil([&] { return !page->isDiarizing(); }));
    EXPECT_EQ(service.requestCount("POST", FakePendingPeer::diarizePath), 1);
    // value(0) gives an empty request instead of reading past the end if none was sent.
    const auto parts = FakePendingPeer::parseMultipart(service.requests("POST", FakePendingPeer::diarizePath).value(0));
    EXPECT_EQ(parts.value("language").data, "auto");

    EXPECT_FALSE(page->diarizeError());
    const auto segments = record->meetingSegments();
    ASSERT_TRUE(segments);
    ASSERT_EQ(segments->size(), 1u);
    EXPECT_EQ(segments->front().speakerId, "spk_0");
    EXPECT_EQ(record->speakerCount(), 1);
    EXPECT_EQ(record->text(), FakePendingPeer::defaultText);
    EXPECT_EQ(page->editedText(), FakePendingPeer::defaultText);
    // The word count has to follow the new text, not stay at that of "old text".
    EXPECT_EQ(record->wordCount(), TranscriptionRecord::countWords(FakePendingPeer::defaultText));
    EXPECT_EQ(record->meetingSummary(), "Old summary"); // no summary in the answer
    EXPECT_EQ(record->status(), "completed");
    EXPECT_EQ(record->updatedAt(), clock.wallNow());
    // Clearing the sync time marks the changed record as not yet synced, and the context without
    // changes shows that it was also saved.
    EXPECT_FALSE(record->syncedAt());
    EXPECT_FALSE(context().hasChanges());
    EXPECT_EQ(page->selectedVersionIndex(), 0);
    EXPECT_TRUE(page->hasMeetingSegments());
}

// "Transcribe again" on a recording whose system channel is on disk follows
// its record: a meeting kept pending while the service was out (the run
// decided it locally) sends both channels for speaker separation; a
// dictation made while the computer's sound played (its speculative capture
// kept) goes to the queue, which sends the microphone alone.
TEST_F(RecordDetailDiarizationTest, TranscribeAgainFollowsTheRecordsClassification)
{
    for (const bool meeting : {true, false}) {
        SCOPED_TRACE(meeting ? "meeting" : "dictation");
        // Both rounds share one service, so the request counts start again at zero.
        service.clearLog();
        const QString audio = newAudioId();
        // Two microphone samples and three system samples, so that a mix differs from either
        // stream alone in both values and length.
        writeAudio(audio, samples({100, 200}), samples({1, 1, 1}));
        auto record = makeRecord(QStringLiteral("the microphone alone"), [&](TranscriptionRecord& r) {
            r.setIsMeetingMode(meeting);
            r.setStatus(QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription));
            r.setPendingAudioId(audio);
        });
        auto page = openWithClient(record);
        std::vector<QVariantMap> queued;
        const auto token
            = NotificationCenter::shared().observe(PendingTranscriptionManager::retranscribeRequestNotification,
                nullptr, [&queued](const Notification& n) { queued.push_back(n.userInfo); });
        page->confirmRetranscribe(QStringLiteral("en"), false);
        // The observer is removed right after the call, so the request to the queue has to be
        // posted before confirmRetranscribe returns.
        NotificationCenter::shared().removeObserver(token);
        const QList<FakeRequest> sent = service.requests("POST", FakePendingPeer::diarizePath);
        if (!meeting) {
            // The dictation is handed over with its pending audio id and sends nothing to the
            // diarize address itself.
            ASSERT_EQ(queued.size(), 1u);
            EXPECT_EQ(queued[0].value(QStringLiteral("pendingAudioId")).toString(), audio);
            EXPECT_TRUE(sent.isEmpty());
            EXPECT_FALSE(record->isMeetingMode());
            continue;
        }
        EXPECT_TRUE(queued.empty());
        ASSERT_TRUE(AudioTestSupport::waitUntil([&] { return !page->isDiarizing(); }));
        // Asked for again, since the upload runs after confirmRetranscribe has returned and the
        // earlier list may not hold it.
        const QList<FakeRequest> diarized = service.requests("POST", FakePendingPeer::diarizePath);
        ASSERT_EQ(diarized.size(), 1);
        // Past the 44-byte WAV header lies the sum of both channels: 100 + 1, 200 + 1, and then
        // the third system sample alone, as the microphone has ended.
        EXPECT_EQ(FakePendingPeer::parseMultipart(diarized[0]).value("file").data.mid(44), samples({101, 201, 1}));
        EXPECT_FALSE(page->diarizeError());
        EXPECT_TRUE(record->isMeetingMode());
        EXPECT_EQ(record->speakerCount(), 1);
        EXPECT_EQ(record->text(), FakePendingPeer::defaultText);
        EXPECT_TRUE(page->hasMeetingSegments());
    }
}

TEST_F(RecordDetailDiarizationTest, ErrorTextsAndMissingAudio)
{
    auto record = meetingWithAudio();
    auto page = openWithClient(record);
    service.route("POST", FakePendingPeer::diarizePath,
        FakeAnswer::json(500, QJsonObject {{QStringLiteral("detail"), QStringLiteral("Service is busy")}}));
    page->diarizeMeetingRecording(QStringLiteral("de"));
    ASSERT_TRUE(AudioTestSupport::waitUntil([&] { return !page->isDiarizing(); }));
    // The detail text of the service's answer is shown to the user as it is.
    EXPECT_EQ(page->diarizeError(), std::optional<QString>("Service is busy"));
    // A failed request leaves the text as it was, and the sync time too, so the record does not
    // count as changed.
    EXPECT_EQ(record->text(), "old text");
    EXPECT_TRUE(record->syncedAt());

    // With no token the request still starts and then fails, so the page is busy for a moment
    // before the text appears.
    tokens->setAccessToken(std::nullopt);
    page->diarizeMeetingRecording(QStringLiteral("de"));
    EXPECT_FALSE(page->diarizeError()); // a new request clears the old text
    ASSERT_TRUE(AudioTestSupport::waitUntil([&] { return !page->isDiarizing(); }));
    EXPECT_EQ(page->diarizeError(), std::optional<QString>("Sign in to re-transcribe audio."));

    // With no audio id on the record the page refuses at once: the error is there without waiting
    // and no request is running.
    auto silent = makeRecord(QStringLiteral("no audio"), [](TranscriptionRecord& r) { r.setIsMeetingMode(true); });
    auto silentPage = openWithClient(silent);
    silentPage->diarizeMeetingRecording(QStringLiteral("en"));
    EXPECT_EQ(silentPage->diarizeError(), std::optional<QString>(t("detail.audioNotAvailable")));
    EXPECT_FALSE(silentPage->isDiarizing());
}

// The server's finished work is kept when the page closed while it ran: the
// record still exists, so the answer is stored on it by its id. A record
// deleted meanwhile gets nothing.
TEST_F(RecordDetailDiarizationTest, AnswerAfterThePageClosedIsStoredButADeletedRecordGetsNothing)
{
    auto record = meetingWithAudio();
    auto page = openWithClient(record);
    page->diarizeMeetingRecording(QStringLiteral("en"));
    page.reset(); // closed while the upload runs
    waitForAnswers(1);
    // The record is held by the test, so the stored answer can be seen on it without a page.
    ASSERT_TRUE(AudioTestSupport::waitUntil([&] { return record->meetingSegments().has_value(); }));
    EXPECT_EQ(record->meetingSegments()->size(), 1u);
    EXPECT_EQ(record->text(), FakePendingPeer::defaultText);
    EXPECT_FALSE(record->syncedAt());
    EXPECT_FALSE(context().hasChanges());

    auto second = meetingWithAudio();
    auto secondPage = openWithClient(second);
    QSignalSpy back(secondPage.get(), &RecordDetailView::backRequested);
    secondPage->diarizeMeetingRecording(QStringLiteral("en"));
    // Deleted and saved while the request is running; the page lets go of its record at that
    // point.
    context().remove(second);
    context().save();
    EXPECT_FALSE(secondPage->record());
    // Two in total, since the first page's request is still in the log.
    waitForAnswers(2);
    // The shared pointer keeps the deleted object readable, so an answer written to it by mistake
    // would be noticed.
    EXPECT_FALSE(second->meetingSegments());
    EXPECT_FALSE(context().hasChanges());
}

TEST_F(RecordDetailDiarizationTest, WavExportMixesClipsAndRefusesOversizedStreams)
{
    const QString out = dir.filePath(QStringLiteral("out.wav"));
    const QString mic = dir.filePath(QStringLiteral("mic.pcm"));
    const QString sys = dir.filePath(QStringLiteral("sys.pcm"));
    // Opening with WriteOnly empties an existing file, so a shorter stream fully replaces a longer
    // one. The file is closed, and its bytes written out, when the lambda ends.
    auto put = [](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    // A file that cannot be opened reads as empty, so the size checks fail instead.
    auto read = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };

    // A dictation: the microphone bytes unchanged behind the header.
    const QByteArray micBytes = samples({1, -2, 3}) + QByteArray(1, '\x7f');
    put(mic, micBytes);
    // The export returns an optional error, so an empty value means success.
    ASSERT_FALSE(RecordDetailExports::exportWavFiles(mic, std::nullopt, out));
    QByteArray wav = read(out);
    ASSERT_EQ(wav.size(), 44 + micBytes.size());
    EXPECT_EQ(wav.left(4), "RIFF");
    EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
    // The size at offset 4 counts what follows the first 8 bytes: with 7 bytes of audio the file
    // has 51 and the field says 43. Offset 40 holds the length of the audio alone.
    EXPECT_EQ(le32(wav, 4), quint32(36 + micBytes.size()));
    EXPECT_EQ(le32(wav, 24), 16000u);
    EXPECT_EQ(le32(wav, 40), quint32(micBytes.size()));
    EXPECT_EQ(wav.mid(44), micBytes);
    // A recording is private, so the exported file gives no read access to the group or to others.
    EXPECT_EQ(QFile(out).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());

    // A meeting whose system file is longer: mixed, clipped, as long as the longer stream.
    put(mic, samples({30000, -30000, 5}));
    put(sys, samples({10000, -10000, 5, 7, 9}));
    ASSERT_FALSE(RecordDetailExports::exportWavFiles(mic, sys, out));
    wav = read(out);
    ASSERT_EQ(wav.size(), 44 + 10);
    EXPECT_EQ(le32(wav, 40), 10u);
    // 30000 + 10000 is 40000 and is held at 32767; the negative pair is held at -32768 instead of
    // wrapping round. 5 + 5 gives 10, and 7 and 9 pass unchanged because the microphone has
    // already ended.
    const qint16 expected[] = {32767, -32768, 10, 7, 9};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(sampleAt(wav.mid(44), i), expected[i]) << i;

    // An empty system file is not mixed; an empty microphone file gives the system stream.
    put(sys, QByteArray());
    ASSERT_FALSE(RecordDetailExports::exportWavFiles(mic, sys, out));
    EXPECT_EQ(read(out).mid(44), samples({30000, -30000, 5}));
    put(mic, QByteArray());
    put(sys, samples({4, 5}));
    ASSERT_FALSE(RecordDetailExports::exportWavFiles(mic, sys, out));
    EXPECT_EQ(read(out).mid(44), samples({4, 5}));

    // Too long for the size fields: refused, nothing written.
    QFile::remove(out);
    // The last argument lowers the limit to 3 bytes, and the 4 bytes of system audio exceed it.
    // This reaches the refusal without a huge file.
    EXPECT_EQ(RecordDetailExports::exportWavFiles(mic, sys, out, 3),
        std::optional(RecordDetailExports::ExportError::tooLarge));
    EXPECT_FALSE(QFile::exists(out));
    // A destination that cannot be written is reported.
    EXPECT_EQ(RecordDetailExports::exportWavFiles(mic, sys, dir.filePath("missing/dir/out.wav")),
        std::optional(RecordDetailExports::ExportError::writeFailed));
}

TEST_F(RecordDetailDiarizationTest, PageExportsUseTheCheckedAudioFilesAndReportTheOutcome)
{
    const QString audio = newAudioId();
    writeAudio(audio, samples({100, 200}), samples({1, 1, 1}));
    auto record = makeRecord(QStringLiteral("m"), [&](TranscriptionRecord& r) {
        r.setIsMeetingMode(true);
        // The pending id is tried but has no file, so the page has to fall back to the retained
        // one.
        r.setPendingAudioId(QStringLiteral("f0000000-0000-0000-0000-000000000000")); // gone (and not canonical)
        r.setAudioRetainedId(audio);
        r.setMeetingSegmentsData(MeetingSegment::encodeList({{"A", "Speaker 1", "Hi", 0, 1, "00:00", "00:01"}}));
    });
    auto page = openPage(record);
    EXPECT_EQ(page->playbackId(), std::optional<QString>(audio));
    // Both files count: 4 bytes of microphone and 6 bytes of system audio.
    EXPECT_EQ(page->audioFileSize(), std::optional<QString>(QStringLiteral("10 B")));

    QSignalSpy finished(page.get(), &RecordDetailView::exportFinished);
    saveTarget = dir.filePath(QStringLiteral("meeting.wav"));
    page->exportAudio();
    // The audio export finishes later and has to be waited for, while the transcript export below
    // has reported by the time its call returns.
    ASSERT_TRUE(AudioTestSupport::waitUntil([&] { return finished.count() == 1; }));
    // The second argument carries the error text; empty means that the export worked.
    EXPECT_EQ(finished.at(0).at(1).toString(), QString());
    QFile wav(*saveTarget);
    ASSERT_TRUE(wav.open(QIODevice::ReadOnly));
    EXPECT_EQ(wav.readAll().mid(44), samples({101, 201, 1}));
    EXPECT_TRUE(suggestedNames.last().startsWith("Murmelo-Recording-"));

    saveTarget = dir.filePath(QStringLiteral("meeting.srt"));
    page->exportTranscript(RecordDetailView::TranscriptFormat::srt);
    ASSERT_EQ(finished.count(), 2);
    QFile srt(*saveTarget);
    ASSERT_TRUE(srt.open(QIODevice::ReadOnly));
    EXPECT_TRUE(srt.readAll().contains("Hi"));
    EXPECT_TRUE(suggestedNames.last().startsWith("Murmelo-Meeting-"));
    EXPECT_TRUE(suggestedNames.last().endsWith(".srt"));

    // The folder does not exist, so writing fails and the page shows the reason as its action
    // error.
    saveTarget = dir.filePath(QStringLiteral("no/such/folder.txt"));
    page->exportTranscript(RecordDetailView::TranscriptFormat::txt);
    EXPECT_EQ(page->actionError(), std::optional<QString>(t("detail.exportFailed")));

    // Without segments no file is offered at all.
    auto plain = makeRecord(QStringLiteral("m"), [](TranscriptionRecord& r) { r.setIsMeetingMode(true); });
    auto plainPage = openPage(plain);
    // Each offered file adds a suggested name, so an unchanged count shows that the user was never
    // asked where to save.
    const auto offered = suggestedNames.size();
    plainPage->exportTranscript(RecordDetailView::TranscriptFormat::vtt);
    EXPECT_EQ(suggestedNames.size(), offered);
}
