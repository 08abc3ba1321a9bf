/*
 * Exercises the life of a pending recording on disk: a .pcm file of raw samples and a .json file
 * of metadata that share one identifier. Chunks go to an AudioFileWriter between startWriting()
 * and finalize(), its worker flushes and closes the file, and waitUntilClosed() marks the point
 * from which a test may read the result. Static calls then read, list, complete, clean up or
 * delete recordings by identifier alone. Several tests hold the disk through a flush hook to show
 * that callers do not wait for it and that writes keep their order. The last two need no files:
 * they check the mixing of two PCM streams and the WAV header.
 */
#include "PendingAudioFixture.h"

#include "Services/PendingQueue/PendingAudioPlayer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <thread>

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Lays each value out as two bytes, low byte first. The cast to quint16 comes before the shift so
// that a negative value has no sign bits to drag along: -2 is 0xFFFE and becomes FE FF.
QByteArray samples(std::initializer_list<qint16> values)
{
    QByteArray out;
    for (qint16 v : values) {
        out.append(char(quint16(v) & 0xFF));
        out.append(char(quint16(v) >> 8));
    }
    return out;
}

// Each byte passes through uchar because a plain char of 0x80 or more may be negative and would
// fill the higher bits when widened. Example: 24 7D 00 00 gives 0x7D24, which is 32036. The caller
// must keep at + 3 inside the array.
quint32 le32(const QByteArray& b, int at)
{
    return quint32(uchar(b[at])) | quint32(uchar(b[at + 1])) << 8 | quint32(uchar(b[at + 2])) << 16
        | quint32(uchar(b[at + 3])) << 24;
}

// The shift is done in int and the result narrowed back to 16 bits; at + 1 must be inside the
// array.
quint16 le16(const QByteArray& b, int at)
{
    return quint16(uchar(b[at]) | uchar(b[at + 1]) << 8);
}

} // namespace

using PendingAudioFilesTest = PendingAudioFixture;

TEST_F(PendingAudioFilesTest, MetadataKeepsKeyOrderOmitsAbsentKeysAndRoundTripsWholeSeconds)
{
    PendingAudioMetadata m = metadata(newId());
    // The 890 milliseconds are there to be lost: the encoded text ends in 07Z, and the decoded
    // time further down is compared with a whole second.
    m.createdAt = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 890), Qt::UTC);
    m.systemAudioId = newId();
    m.emptyResultCount = 2;
    m.isMeetingMode = false;
    const QByteArray json = m.encode();

    const QStringList keys = {"id", "createdAt", "durationMs", "primaryLanguage", "userId", "sampleRate", "channels",
        "bitDepth", "chunkCount", "totalBytes", "reason", "systemAudioId", "emptyResultCount", "isMeetingMode"};
    // One comparison covers both order and presence. Each key must be found beyond the previous
    // one, and a missing key gives -1, which is not greater than last even on the first pass. The
    // quotes in the search keep a key from matching part of a longer one.
    qsizetype last = -1;
    for (const QString& key : keys) {
        const qsizetype at = json.indexOf(QByteArray("\"" + key.toUtf8() + "\""));
        ASSERT_GT(at, last) << key.toStdString();
        last = at;
    }
    // The word null is in the list because an unset optional has to be left out, not written as a
    // null value.
    for (const char* absent : {"secondaryLanguage", "targetApp", "completedAt", "clientRecordingId", "null"})
        EXPECT_FALSE(json.contains(absent)) << absent;
    EXPECT_TRUE(json.contains("\"2026-03-04T05:06:07Z\""));

    const auto back = PendingAudioMetadata::decode(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->createdAt, QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC));
    EXPECT_EQ(back->systemAudioId, m.systemAudioId);
    EXPECT_EQ(back->emptyResultCount, 2);
    EXPECT_EQ(back->isMeetingMode, false);
    EXPECT_FALSE(back->completedAt);
    // An undecided mode leaves the key out, whereas the false set above is written. The two must
    // stay distinct, because a decided false is read differently from no decision.
    EXPECT_FALSE(metadata(newId()).encode().contains("isMeetingMode"));
}

TEST_F(PendingAudioFilesTest, DecodingAcceptsNullsAndUnknownKeysAndRejectsBadValues)
{
    // Each case changes one key in a copy of this object, so a rejection can be traced to that
    // change alone.
    QJsonObject base = QJsonDocument::fromJson(metadata(newId()).encode()).object();
    struct Case {
        const char* name;
        std::function<void(QJsonObject&)> change;
        bool decodes;
    };
    // Types are taken strictly: the text "5" is not converted to a number and 1.5 is not rounded.
    // Null is accepted for an optional key, just like its absence, and a key the decoder does not
    // know does not make it fail.
    const std::vector<Case> cases = {
        {"unknown key", [](QJsonObject& o) { o["newerKey"] = 1; }, true},
        {"null optional", [](QJsonObject& o) { o["targetApp"] = QJsonValue::Null; }, true},
        {"fractional seconds", [](QJsonObject& o) { o["createdAt"] = "2026-01-01T00:00:00.5Z"; }, false},
        {"missing required", [](QJsonObject& o) { o.remove("userId"); }, false},
        {"string for integer", [](QJsonObject& o) { o["durationMs"] = "5"; }, false},
        {"fraction for integer", [](QJsonObject& o) { o["chunkCount"] = 1.5; }, false},
        {"wrong optional type", [](QJsonObject& o) { o["systemAudioId"] = 3; }, false},
        {"meeting decision", [](QJsonObject& o) { o["isMeetingMode"] = true; }, true},
        {"meeting decision as text", [](QJsonObject& o) { o["isMeetingMode"] = "true"; }, false},
    };
    for (const Case& c : cases) {
        QJsonObject o = base;
        c.change(o);
        EXPECT_EQ(PendingAudioMetadata::decode(QJsonDocument(o).toJson()).has_value(), c.decodes) << c.name;
    }
}

// Whether a recording is a meeting's, and which second channel belongs to
// it: what its run decided. Metadata without the decision (written before
// runs noted it) reads as before: a second channel that holds audio makes a
// meeting, and a named channel is mixed in.
TEST_F(PendingAudioFilesTest, TheRunsDecisionTellsAMeetingAndEarlierMetadataKeepsItsReading)
{
    enum class Channel { none, namedEmpty, withAudio };
    // A decision outweighs what the channel suggests. With false, even a channel of 3 chunks makes
    // no meeting and yields no identifier to mix; with true, a recording without a channel is
    // still a meeting, with nothing to mix. Only the rows without a decision depend on the chunk
    // count.
    struct Row {
        std::optional<bool> decided;
        Channel channel;
        bool meeting;
        bool mixed;
    } rows[] = {
        {std::nullopt, Channel::none, false, false},
        {std::nullopt, Channel::namedEmpty, false, true},
        {std::nullopt, Channel::withAudio, true, true},
        {false, Channel::none, false, false},
        {false, Channel::withAudio, false, false},
        {true, Channel::none, true, false},
        {true, Channel::namedEmpty, true, true},
        {true, Channel::withAudio, true, true},
    };
    for (const Row& row : rows) {
        PendingAudioMetadata m = metadata(newId());
        m.isMeetingMode = row.decided;
        if (row.channel != Channel::none) {
            m.systemAudioId = newId();
            m.systemAudioChunkCount = row.channel == Channel::withAudio ? 3 : 0;
        }
        SCOPED_TRACE(QStringLiteral("decided=%1 channel=%2")
                         .arg(row.decided ? (*row.decided ? "true" : "false") : "absent")
                         .arg(int(row.channel))
                         .toStdString());
        EXPECT_EQ(m.isMeetingRecording(), row.meeting);
        // When a channel is not to be mixed the method must return nothing, even though
        // systemAudioId itself is set, as in the row with false and withAudio.
        EXPECT_EQ(m.meetingSystemAudioId(), row.mixed ? m.systemAudioId : std::nullopt);
    }
}

TEST_F(PendingAudioFilesTest, MetadataIsPrivateAndNonUuidIdentifiersNameNoFile)
{
    const PendingAudioMetadata m = metadata(newId());
    ASSERT_TRUE(AudioFileWriter::writeMetadata(m));
    // Qt keeps one hex digit of permission bits per class of user. The mask 0x77 takes the digits
    // of group and others, so zero means that neither may read, write or execute.
    EXPECT_EQ(QFileInfo(path(m.id + ".json")).permissions() & 0x77, 0);

    // The last entry has the length of a UUID and a slash as its final character, so a check of
    // length and dashes alone would let it through. The lower-cased copy of an accepted identifier
    // is refused too.
    for (const QString& bad : {QStringLiteral("../escape"), QStringLiteral("abc"), m.id.toLower(),
             QStringLiteral("12345678-1234-1234-1234-12345678901/")}) {
        PendingAudioMetadata other = m;
        other.id = bad;
        EXPECT_FALSE(AudioFileWriter::writeMetadata(other)) << bad.toStdString();
        EXPECT_FALSE(AudioFileWriter::filePath(bad, ".pcm")) << bad.toStdString();
        // The constructor accepts a bad identifier; the refusal comes from startWriting(), which
        // throws. The writer then has no run, so writeChunk() returns false.
        AudioFileWriter writer(bad);
        EXPECT_ANY_THROW(writer.startWriting());
        EXPECT_FALSE(writer.writeChunk("ab"));
    }
}

TEST_F(PendingAudioFilesTest, WriterAppendsInOrderAndRefusesChunksOutsideItsRun)
{
    const QString id = newId();
    AudioFileWriter writer(id);
    // No run is open yet, so the chunk is refused and leaves no trace: the count below is 50 and
    // the file holds the bytes of the loop alone.
    EXPECT_FALSE(writer.writeChunk("early"));
    writer.startWriting();
    EXPECT_TRUE(AudioFileWriter::isActivelyWriting(id));
    QByteArray expected;
    // Each chunk is filled with its own index, so a lost, repeated or swapped chunk shows up in
    // the comparison with expected.
    for (int i = 0; i < 50; ++i) {
        const QByteArray chunk(3200, char(i));
        expected += chunk;
        EXPECT_TRUE(writer.writeChunk(chunk));
    }
    writer.finalize();
    // Ending a run twice must change nothing.
    writer.finalize();
    // finalize() returns before the worker has closed the file, so the contents and the writing
    // state may be checked only after this wait.
    QCoro::waitFor(AudioFileWriter::waitUntilClosed(id));
    EXPECT_FALSE(AudioFileWriter::isActivelyWriting(id));
    EXPECT_FALSE(writer.writeChunk("late"));
    EXPECT_EQ(writer.chunkCount(), 50);
    EXPECT_EQ(writer.totalBytes(), expected.size());
    EXPECT_EQ(readFile(id + ".pcm"), expected);
    EXPECT_EQ(QFileInfo(path(id + ".pcm")).permissions() & 0x77, 0);

    // saveMetadata() names the file after the identifier inside the metadata, not after the
    // writer's own, while deleteFiles() below acts on the writer's own recording.
    PendingAudioMetadata other = metadata(newId());
    writer.saveMetadata(other);
    EXPECT_TRUE(exists(other.id + ".json"));
    writer.deleteFiles();
    EXPECT_FALSE(exists(id + ".pcm"));
}

// A disk that takes its time to flush never holds the caller: finalize(), the
// writer's other calls and its end return at once while the worker sits in
// fsync, the file counts as being written until it is flushed and closed, and
// waitUntilClosed() hands it over whole.
TEST_F(PendingAudioFilesTest, ASlowFlushRunsOnTheWritersWorkerAndIsAwaited)
{
    // Both flags are shared pointers copied into the hook, because the worker may still be inside
    // it after a failed ASSERT has left the test and destroyed its locals.
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto flushing = std::make_shared<std::atomic<bool>>(false);
    AudioFileWriter::setFlushHook([released, flushing] {
        flushing->store(true);
        QDeadlineTimer deadline(5000); // the held disk, bounded
        while (!released->load() && !deadline.hasExpired())
            QThread::msleep(1);
    });
    const QString id = newId();
    QElapsedTimer elapsed;
    {
        auto writer = std::make_unique<AudioFileWriter>(id);
        writer->startWriting();
        for (int i = 0; i < 20; ++i)
            writer->writeChunk(QByteArray(3200, char(i)));
        writer->finalize();
        QDeadlineTimer started(5000);
        // Waiting for the hook to report gives the timing below its meaning. Otherwise the calls
        // might return quickly just because the flush had not begun.
        while (!flushing->load() && !started.hasExpired())
            QThread::msleep(1);
        ASSERT_TRUE(flushing->load());
        // The worker is inside the flush now: nothing here may wait for it.
        elapsed.start();
        EXPECT_FALSE(writer->hasWriteError());
        EXPECT_FALSE(writer->writeChunk("late"));
        writer.reset(); // the caller lets it go, as the end of a run does
    }
    // Nothing has released the hook yet, so a caller that waited for the flush would be held until
    // the 5000 ms deadline, far beyond this limit.
    EXPECT_LT(elapsed.elapsed(), 1000);
    // The writer object is already destroyed here, so the state has to be kept by identifier,
    // outside the object.
    EXPECT_TRUE(AudioFileWriter::isActivelyWriting(id));
    QCoro::Task<void> closed = AudioFileWriter::waitUntilClosed(id);
    // Pending events get a chance to finish the task first, so that isReady() being false means
    // the file is really still open.
    QCoreApplication::processEvents();
    EXPECT_FALSE(closed.isReady());

    released->store(true);
    QCoro::waitFor(closed);
    // The hook is static and would otherwise run for later writers as well.
    AudioFileWriter::setFlushHook({});
    EXPECT_FALSE(AudioFileWriter::isActivelyWriting(id));
    EXPECT_EQ(readFile(id + ".pcm").size(), 20 * 3200);
    // The last accepted chunk is filled with 19, so this byte at the end shows that the refused
    // "late" was not appended.
    EXPECT_EQ(readFile(id + ".pcm").right(1), QByteArray(1, char(19)));
    // Nothing is being closed any more: the wait ends at once.
    EXPECT_TRUE(AudioFileWriter::waitUntilClosed(id).isReady());
}

// The metadata of a recording that has just ended is written on its writer's
// worker behind the held flush: the caller goes on at once and reads back
// what it queued; on disk the writes land in their order and the recording
// counts as being written until they have. A removal of the recording meanwhile
// leaves no metadata file behind.
TEST_F(PendingAudioFilesTest, MetadataQueuedBehindASlowFlushReadsBackAtOnceAndLandsInOrder)
{
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto syncs = std::make_shared<std::atomic<int>>(0);
    AudioFileWriter::setFlushHook([released, syncs] {
        // Counts entries rather than finished syncs, so a sync that is still held is already
        // included.
        ++*syncs;
        QDeadlineTimer deadline(5000); // the held disk, bounded
        while (!released->load() && !deadline.hasExpired())
            QThread::msleep(1);
    });
    const QString id = newId();
    const QString removedId = newId();
    QElapsedTimer elapsed;
    // The timer spans the calls of both writers, from the start of the first to the deletion of
    // the second, while each sync is held.
    elapsed.start();
    AudioFileWriter writer(id);
    writer.startWriting();
    writer.writeChunk(QByteArray(3200, '\1'));
    writer.finalize();
    writer.queueMetadata(metadata(id, QStringLiteral("first")));
    PendingAudioMetadata second = metadata(id, QStringLiteral("second"));
    second.chunkCount = 1;
    writer.queueMetadata(second);
    // The completion mark has to build on the queued second version, since no file exists to read
    // yet. The final state therefore joins the reason and chunk count of second with the
    // completion time.
    writer.queueMarkCompleted(id);
    AudioFileWriter removed(removedId);
    removed.startWriting();
    removed.finalize();
    removed.queueMetadata(metadata(removedId));
    removed.deleteFiles();
    EXPECT_LT(elapsed.elapsed(), 1000);

    // This answer comes from the queued state: the .json file does not exist yet, as the check a
    // few lines down shows.
    const auto queued = AudioFileWriter::readMetadata(id);
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->reason, QStringLiteral("second"));
    EXPECT_EQ(queued->completedAt, clock.wallNow());
    EXPECT_FALSE(exists(id + ".json"));
    EXPECT_TRUE(AudioFileWriter::isActivelyWriting(id));
    QCoro::Task<void> closed = AudioFileWriter::waitUntilClosed(id);
    QCoreApplication::processEvents();
    EXPECT_FALSE(closed.isReady());

    // Syncs that start from here on find the flag set and pass straight through, so the rest of
    // the queue drains without delay.
    released->store(true);
    QCoro::waitFor(closed);
    QCoro::waitFor(AudioFileWriter::waitUntilClosed(removedId));
    EXPECT_FALSE(AudioFileWriter::isActivelyWriting(id));
    // The flush and the three metadata writes each synced.
    EXPECT_GE(syncs->load(), 4);
    // The file is read and decoded directly, not through readMetadata(), which could answer from
    // memory and hide a write that did not reach the disk.
    const auto onDisk = PendingAudioMetadata::decode(readFile(id + ".json"));
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(onDisk->reason, QStringLiteral("second"));
    EXPECT_EQ(onDisk->chunkCount, 1);
    EXPECT_EQ(onDisk->completedAt, clock.wallNow());
    EXPECT_EQ(QFileInfo(path(id + ".json")).permissions() & 0x77, 0);
    EXPECT_FALSE(exists(removedId + ".json"));
}

// A recording's metadata has one ordered road. The early metadata is queued
// at a run's start and its commit is held by a slow disk; meanwhile the link
// to the meeting's system audio is written, by another thread's synchronous
// write or on the metadata worker from the main thread. The newer write waits
// for the one in flight and lands last: the link is on disk in the end, and
// the main thread never waits for the disk.
TEST_F(PendingAudioFilesTest, AMetadataWriteInFlightNeverLandsAfterANewerOne)
{
    enum class Road { anotherThread, metadataWorker };
    for (const Road road : {Road::anotherThread, Road::metadataWorker}) {
        const char* name = road == Road::anotherThread ? "another thread" : "metadata worker";
        auto released = std::make_shared<std::atomic<bool>>(false);
        auto holding = std::make_shared<std::atomic<bool>>(false);
        AudioFileWriter::setFlushHook([released, holding] {
            // exchange() sets the flag and returns its old value in one step, so of two threads
            // that arrive together exactly one is held.
            if (holding->exchange(true))
                return; // only the first commit meets the slow disk
            QDeadlineTimer deadline(5000); // the held disk, bounded
            while (!released->load() && !deadline.hasExpired())
                QThread::msleep(1);
        });
        const QString id = newId();
        AudioFileWriter writer(id);
        writer.startWriting();
        writer.queueMetadata(metadata(id, QStringLiteral("in_progress")));
        QDeadlineTimer started(5000);
        while (!holding->load() && !started.hasExpired())
            QThread::msleep(1);
        // The older metadata is now in the middle of its commit, so the write of linked that
        // follows is certain to meet one in flight.
        ASSERT_TRUE(holding->load()) << name;

        // Both versions carry the same reason; systemAudioId is the field that tells a reader
        // which of them it got.
        PendingAudioMetadata linked = metadata(id, QStringLiteral("in_progress"));
        linked.systemAudioId = newId();
        std::thread other;
        QElapsedTimer elapsed;
        elapsed.start();
        if (road == Road::anotherThread) {
            // writeMetadata() is synchronous, so it needs a thread of its own. Called here, it
            // would wait for a commit that this same thread releases further down.
            other = std::thread([linked] { AudioFileWriter::writeMetadata(linked); });
            // Until the newer write is known to readers, it has not begun.
            QDeadlineTimer begun(5000);
            // Reading back the new identifier proves that the newer write is registered while the
            // older one is still held. Releasing the hook before that could let the two run one
            // after the other without ever overlapping, and the test would show nothing.
            while (!begun.hasExpired()) {
                const auto read = AudioFileWriter::readMetadata(id);
                if (read && read->systemAudioId == linked.systemAudioId)
                    break;
                QThread::msleep(1);
            }
        } else {
            AudioFileWriter::queueMetadataWrite(linked);
            // The older commit is still held, so returning within a second means that the call
            // queued the write and did not wait for its turn.
            EXPECT_LT(elapsed.elapsed(), 1000) << name;
        }
        EXPECT_EQ(AudioFileWriter::readMetadata(id)->systemAudioId, linked.systemAudioId) << name;

        // The release has to come before join(): the other thread waits for the held commit, and
        // joining first would last until the hook's deadline runs out.
        released->store(true);
        if (other.joinable())
            other.join();
        writer.finalize();
        QCoro::waitFor(AudioFileWriter::waitUntilClosed(id));
        // On the second road the link is written by the metadata worker, so its landing is awaited
        // separately from the closing of the writer.
        QCoro::waitFor(AudioFileWriter::metadataWritesLanded());
        AudioFileWriter::setFlushHook({});
        const auto onDisk = PendingAudioMetadata::decode(readFile(id + ".json"));
        ASSERT_TRUE(onDisk) << name;
        EXPECT_EQ(onDisk->systemAudioId, linked.systemAudioId) << name;
    }
}

TEST_F(PendingAudioFilesTest, SizeCapAcceptsTheExactLimitThenRefusesEveryLaterChunk)
{
    const QString id = newId();
    // The limit is 10 bytes: 6 + 4 reaches it exactly and is accepted, and one more byte is
    // refused and raises the flag.
    AudioFileWriter writer(id, 10);
    writer.startWriting();
    EXPECT_TRUE(writer.writeChunk("123456"));
    EXPECT_TRUE(writer.writeChunk("7890"));
    EXPECT_FALSE(writer.writeChunk("x"));
    EXPECT_TRUE(writer.isFileSizeLimitReached());
    // Zero bytes would still fit within the limit, yet the chunk is refused: after the first
    // refusal the run takes nothing more.
    EXPECT_FALSE(writer.writeChunk(""));
    writer.finalize();
    QCoro::waitFor(AudioFileWriter::waitUntilClosed(id));
    EXPECT_EQ(readFile(id + ".pcm"), QByteArray("1234567890"));
    // Refused chunks are left out of both totals, so the counters agree with the file.
    EXPECT_EQ(writer.totalBytes(), 10);
    EXPECT_EQ(writer.chunkCount(), 2);
}

TEST_F(PendingAudioFilesTest, SilenceIsWrittenInOrderCountedInBytesNotChunksAndWithinTheSizeCap)
{
    const QString id = newId();
    const qint64 longSilence = 200'000; // more than one piece of zeros
    // The cap is 200006 bytes. The silence and the two short chunks take 200004, which leaves 2,
    // so a further silence of 3 bytes is one too many.
    AudioFileWriter writer(id, longSilence + 6);
    writer.startWriting();
    EXPECT_TRUE(writer.writeChunk("ab"));
    EXPECT_TRUE(writer.writeSilence(longSilence));
    EXPECT_TRUE(writer.writeChunk("cd"));
    EXPECT_FALSE(writer.writeSilence(3)); // past the cap
    EXPECT_TRUE(writer.isFileSizeLimitReached());
    writer.finalize();
    QCoro::waitFor(AudioFileWriter::waitUntilClosed(id));
    EXPECT_EQ(readFile(id + ".pcm"), QByteArray("ab") + QByteArray(longSilence, '\0') + QByteArray("cd"));
    EXPECT_EQ(writer.totalBytes(), longSilence + 4);
    // The two chunks are "ab" and "cd"; the silence between them adds to the bytes but not to this
    // count.
    EXPECT_EQ(writer.chunkCount(), 2);
}

TEST_F(PendingAudioFilesTest, ListingSortsByCreationAndSkipsPairsWithoutMicrophoneOrReadableMetadata)
{
    // The three are written in the order late, early, middle, so the expected list cannot come
    // from the order of writing.
    PendingAudioMetadata late = metadata(newId()), early = metadata(newId()), middle = metadata(newId());
    late.createdAt = clock.wallNow().addSecs(-10);
    early.createdAt = clock.wallNow().addSecs(-300);
    middle.createdAt = clock.wallNow().addSecs(-100);
    writePair(late);
    writePair(early, {});
    writePair(middle);
    ASSERT_TRUE(AudioFileWriter::writeMetadata(metadata(newId()))); // no microphone file
    // Metadata cut off in the middle sits beside a real microphone file. It has to be skipped
    // without ending the listing, so three of the five identifiers remain.
    const QString torn = newId();
    writeFile(torn + ".json", "{\"id\":");
    writeFile(torn + ".pcm", "ab");

    const auto list = AudioFileWriter::listPendingRecordings();
    // A failed ASSERT stops the test here, before the indexing below could go past the end of a
    // shorter list.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, early.id);
    EXPECT_EQ(list[1].id, middle.id);
    EXPECT_EQ(list[2].id, late.id);
}

TEST_F(PendingAudioFilesTest, DeletingAPairRemovesItsSystemAudioOnlyWhenTheMetadataReads)
{
    PendingAudioMetadata meeting = metadata(newId());
    meeting.systemAudioId = newId();
    writePair(meeting);
    writeFile(*meeting.systemAudioId + ".pcm", "sys");
    // The call receives one identifier, so the name of the system audio file has to come from the
    // metadata, which must be read before it is removed.
    AudioFileWriter::deleteFiles(meeting.id);
    EXPECT_FALSE(exists(meeting.id + ".pcm"));
    EXPECT_FALSE(exists(meeting.id + ".json"));
    EXPECT_FALSE(exists(*meeting.systemAudioId + ".pcm"));

    // Nothing readable links torn to system here. The recording's own microphone file still goes,
    // but the system audio stays because no metadata names it.
    const QString torn = newId(), system = newId();
    writeFile(torn + ".json", "not json");
    writeFile(torn + ".pcm", "mic");
    writeFile(system + ".pcm", "sys");
    AudioFileWriter::deleteFiles(torn);
    EXPECT_FALSE(exists(torn + ".pcm"));
    EXPECT_TRUE(exists(system + ".pcm"));
}

TEST_F(PendingAudioFilesTest, EmptyResultCounterAndCompletionRewriteTheMetadata)
{
    // An identifier without metadata has nothing to count on, so the increment reports false.
    EXPECT_FALSE(AudioFileWriter::incrementDiskEmptyResultCount(newId()));
    const PendingAudioMetadata m = metadata(newId());
    writePair(m);
    EXPECT_EQ(AudioFileWriter::diskEmptyResultCount(m.id), 0);
    EXPECT_TRUE(AudioFileWriter::incrementDiskEmptyResultCount(m.id));
    EXPECT_EQ(AudioFileWriter::diskEmptyResultCount(m.id), 1);

    EXPECT_TRUE(AudioFileWriter::markCompleted(m.id));
    EXPECT_EQ(AudioFileWriter::readMetadata(m.id)->completedAt, clock.wallNow());
    const QString torn = newId();
    writeFile(torn + ".json", "{");
    // Metadata that cannot be decoded makes the call fail and is left byte for byte as it was, not
    // replaced by a new record.
    EXPECT_FALSE(AudioFileWriter::markCompleted(torn));
    EXPECT_EQ(readFile(torn + ".json"), QByteArray("{"));
}

TEST_F(PendingAudioFilesTest, SevenDayCleanupKeepsTheBoundaryRetainedAndRetranscribedPairs)
{
    struct Case {
        const char* name;
        qint64 ageSeconds;
        bool completed;
        const char* reason;
        bool kept;
    };
    // Seven days are 7 × 24 × 3600 = 604800 seconds, and a pair must be older than that to go, so
    // the exact boundary stays. Completion or the reason "retranscribe" keeps a pair even at
    // 9000000 seconds, about 104 days, while "in_progress" gives no such protection.
    const std::vector<Case> cases = {
        {"exactly seven days", 604'800, false, "stt_unavailable", true},
        {"a second older", 604'801, false, "stt_unavailable", false},
        {"old in progress", 700'000, false, "in_progress", false},
        {"old retained", 9'000'000, true, "completed", true},
        {"old re-transcription", 9'000'000, false, "retranscribe", true},
    };
    std::vector<QString> ids;
    for (const Case& c : cases) {
        PendingAudioMetadata m = metadata(newId(), QString::fromLatin1(c.reason));
        m.createdAt = clock.wallNow().addSecs(-c.ageSeconds);
        if (c.completed)
            m.completedAt = clock.wallNow().addSecs(-c.ageSeconds);
        writePair(m);
        ids.push_back(m.id);
    }
    // The predicate answers true for every pair, so the differences in the outcome come from age,
    // completion and reason alone.
    AudioFileWriter::cleanupOldPendingFiles([](const PendingAudioMetadata&) { return true; });
    // ids was filled in the order of cases, so one index serves both.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(exists(ids[i] + ".pcm"), cases[i].kept) << cases[i].name;
}

TEST(PcmMixingTest, SumsAlignedSamplesClampsAndPadsTheShorterStream)
{
    struct Case {
        const char* name;
        QByteArray mic, system, expected;
    };
    // Samples are added pairwise and held to the 16-bit range: 30000 + 30000 = 60000 becomes
    // 32767. Where one stream ends, the rest of the other passes unchanged, so after 4 + 10 = 14
    // come 10, 10, 7, 8, 9, 10. A trailing odd byte such as "x" or "z" is dropped, but with one
    // byte on each side there is no whole sample to mix, and the microphone's byte comes back as
    // it was.
    const std::vector<Case> cases = {
        {"clamp high", samples({30000}), samples({30000}), samples({32767})},
        {"clamp low", samples({-30000}), samples({-30000}), samples({-32768})},
        {"cancel", samples({30000}), samples({-30000}), samples({0})},
        {"longer system", samples({1, 2, 3, 4}), samples({10, 10, 10, 10, 10, 10, 7, 8, 9, 10}),
            samples({11, 12, 13, 14, 10, 10, 7, 8, 9, 10})},
        {"empty system drops odd byte", samples({5, 6}) + "x", {}, samples({5, 6})},
        {"both empty", {}, {}, {}},
        {"one byte each", "a", "b", "a"},
        {"odd mic", samples({1, 2}) + "z", samples({3, 4}), samples({4, 6})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AudioFileWriter::mixPCMStreams(c.mic, c.system), c.expected) << c.name;
}

TEST(WavContainerTest, HeaderFieldsAndLimits)
{
    // One second of 16-bit mono at 16000 Hz is 32000 bytes. The 44-byte header makes that 32044,
    // and the size field at offset 4 leaves out the first 8 bytes: 32036.
    const QByteArray pcm(32000, '\x07');
    const auto wav = PendingAudioPlayer::buildWAV(pcm, 16000, 1, 16);
    ASSERT_TRUE(wav);
    ASSERT_EQ(wav->size(), 32044);
    EXPECT_EQ(wav->left(4), "RIFF");
    EXPECT_EQ(le32(*wav, 4), 32036u);
    EXPECT_EQ(wav->mid(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(*wav, 16), 16u);
    EXPECT_EQ(le16(*wav, 20), 1u);
    EXPECT_EQ(le16(*wav, 22), 1u);
    EXPECT_EQ(le32(*wav, 24), 16000u);
    // The byte rate is rate × channels × bytes per sample, 16000 × 1 × 2 = 32000. The frame size
    // at offset 32 is the same product without the rate, 2.
    EXPECT_EQ(le32(*wav, 28), 32000u);
    EXPECT_EQ(le16(*wav, 32), 2u);
    EXPECT_EQ(le16(*wav, 34), 16u);
    EXPECT_EQ(wav->mid(36, 4), "data");
    EXPECT_EQ(le32(*wav, 40), 32000u);
    EXPECT_EQ(wav->mid(44), pcm);

    // The fraction of the rate is cut off, not rounded: 16000.9 is stored as 16000. With two
    // channels the byte rate is 16000 × 2 × 2 = 64000 and a frame has 4 bytes. Empty audio still
    // yields a complete header, whose size field is 44 - 8 = 36.
    const auto empty = PendingAudioPlayer::buildWAV({}, 16000.9, 2, 16);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 44);
    EXPECT_EQ(le32(*empty, 4), 36u);
    EXPECT_EQ(le32(*empty, 24), 16000u);
    EXPECT_EQ(le32(*empty, 28), 64000u);
    EXPECT_EQ(le16(*empty, 32), 4u);
    // An odd number of data bytes gets no padding: 44 + 3 = 47.
    EXPECT_EQ(PendingAudioPlayer::buildWAV("abc")->size(), 47);

    // Values that cannot be represented give no result instead of wrapping around. 4294967296 is
    // 2^32, one more than 32 bits hold, and 70000 is above the 65535 of the 16-bit channel field.
    // In the last case each argument fits by itself, but 300000000 × 2 × 16 = 9600000000 bits per
    // second goes beyond 32 bits, although the byte rate of 1200000000 would not.
    EXPECT_FALSE(PendingAudioPlayer::buildWAV({}, -1));
    EXPECT_FALSE(PendingAudioPlayer::buildWAV({}, std::nan("")));
    EXPECT_FALSE(PendingAudioPlayer::buildWAV({}, 4294967296.0));
    EXPECT_FALSE(PendingAudioPlayer::buildWAV({}, 16000, 70000, 16));
    EXPECT_FALSE(PendingAudioPlayer::buildWAV({}, 300000000, 2, 16));
}
