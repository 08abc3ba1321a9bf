/*
 * Checks the rules a transcription record keeps for its text, word count, title, meeting text,
 * tags, audio ids and sync dates. The tests up to the startup repair work on records held in
 * memory, while the two repair tests insert records into the fixture's context, save them, and
 * then run the cleanup over that context. Times are compared for equality with the fixture's
 * clock, so a test sets that clock before the call whose stamp it checks. The audio file check is
 * static state shared by all records, so the test that replaces it also puts it back.
 */
#include "StoreFixture.h"

#include "Data/Models/TranscriptionRecord.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSet>
#include <QSignalSpy>
#include <QStandardPaths>

namespace {

// A completed record of user "u" with no optional values set. Duration and word count are stored
// as 0 whatever the text, so a test that needs a matching count must set it itself.
std::shared_ptr<TranscriptionRecord> blank(const QString& text = QString())
{
    return TranscriptionRecord::make(QStringLiteral("u"), text, QString(), std::nullopt, 0, 0, std::nullopt, std::nullopt,
                                     QStringLiteral("completed"), std::nullopt, QStringLiteral("macOS"));
}

// One channel segment as a JSON object, lasting one second from the start. The label "You" selects
// the microphone as source and every other label the system sound. The encoded result is
// dereferenced unchecked, so the arguments must be ones that can be encoded.
QByteArray channelJson(const QString& label, double start, const QString& text)
{
    ChannelSegment s = ChannelSegment::from(label == QLatin1String("You") ? QStringLiteral("microphone") : QStringLiteral("system"),
                                            text, start, start + 1);
    return *s.toJson();
}

} // namespace

class TranscriptionRecordTest : public StoreFixture {};

TEST_F(TranscriptionRecordTest, InitialiserAndRecordingFactory)
{
    // The clock is set before the record is made, because createdAt is compared with it for
    // equality below.
    clock.setWallNow(QDateTime(QDate(2026, 5, 1), QTime(9, 0), Qt::UTC));
    auto r = TranscriptionRecord::recordingInProgress(QStringLiteral("user"), QStringLiteral("Editor"), true);
    EXPECT_EQ(r->status(), QStringLiteral("recording"));
    EXPECT_EQ(r->text(), QString());
    EXPECT_EQ(r->sessionId(), QString());
    EXPECT_EQ(r->durationMs(), 0);
    EXPECT_EQ(r->wordCount(), 0);
    EXPECT_EQ(r->sourceDevice(), QStringLiteral("macOS"));
    EXPECT_EQ(r->sourceApp(), QStringLiteral("Editor"));
    EXPECT_EQ(r->createdAt(), clock.wallNow());
    EXPECT_FALSE(r->isFavorite());
    EXPECT_FALSE(r->metricsReported());
    EXPECT_TRUE(r->isMeetingMode());
    // Two loops are needed because a braced list must have one element type: optional strings
    // here, optional byte arrays in the next.
    for (auto v : {r->languageDetected(), r->metricsServerId(), r->pendingAudioId(), r->title(), r->rawText()})
        EXPECT_EQ(v, std::nullopt);
    for (auto v : {r->meetingSegmentsData(), r->speakerNamesData(), r->channelSegmentsData(), r->textVersionsData(),
                   r->tagNamesData()})
        EXPECT_EQ(v, std::nullopt);
    EXPECT_EQ(r->syncedAt(), std::nullopt);
    EXPECT_EQ(r->updatedAt(), std::nullopt);

    // The eighth argument is the metrics id. The reported flag follows from whether it holds a
    // value, so QString() counts as reported where std::nullopt does not.
    auto withMetrics = TranscriptionRecord::make(QString(), QString(), QString(), std::nullopt, 0, 0, std::nullopt,
                                                 QString(), QStringLiteral("x"), std::nullopt, std::nullopt);
    EXPECT_TRUE(withMetrics->metricsReported()) << "an empty metrics id is still present";
    // The two calls pass the same arguments, so the ids can differ only if make gives each record
    // its own.
    EXPECT_NE(blank()->id(), blank()->id());
}

TEST_F(TranscriptionRecordTest, SchemaDescriptionListsTheFieldsInOrder)
{
    const EntitySchema& schema = TranscriptionRecord::schemaMetadata();
    // An assertion that stops the test, since the lines below index into the list. A field added
    // to or removed from the record changes this count.
    ASSERT_EQ(schema.properties.size(), 43u);
    EXPECT_EQ(schema.properties.front().name, QStringLiteral("id"));
    EXPECT_EQ(schema.properties.back().name, QStringLiteral("mismatchDismissed"));
    EXPECT_EQ(schema.tableName(), QStringLiteral("ZTRANSCRIPTIONRECORD"));
    // Collects each renamed field as "name<original". Comparing the whole list also catches a
    // rename that was added, dropped or moved.
    QStringList withOriginal;
    for (const auto& p : schema.properties) {
        if (!p.originalName.isEmpty())
            withOriginal << p.name + QLatin1Char('<') + p.originalName;
    }
    EXPECT_EQ(withOriginal, (QStringList{QStringLiteral("languageDetected<language"), QStringLiteral("sourceApp<applicationName")}));
    EXPECT_TRUE(schema.properties[1].searchIndexed);
}

TEST_F(TranscriptionRecordTest, WordCountAndDisplayTitle)
{
    // Words are split at spaces alone, and runs of spaces make no empty words: "one  two " has 2,
    // while "a\nb c" has 2 and "tab\there" has 1. The title joins the first six words with single
    // spaces and adds "..." only if there are more, so six words stay as they are and a seventh is
    // cut off.
    struct Case {
        QString text;
        qint64 words;
        QString title;
    };
    const std::vector<Case> cases{
        {QString(), 0, QStringLiteral("Untitled")},
        {QStringLiteral("   "), 0, QStringLiteral("Untitled")},
        {QStringLiteral("one  two "), 2, QStringLiteral("one two")},
        {QStringLiteral("a b c d e f"), 6, QStringLiteral("a b c d e f")},
        {QStringLiteral("a b c d e f g"), 7, QStringLiteral("a b c d e f...")},
        {QStringLiteral("a\nb c"), 2, QStringLiteral("a\nb c")},
        {QStringLiteral("tab\there"), 1, QStringLiteral("tab\there")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TranscriptionRecord::countWords(c.text), c.words) << c.text.toStdString();
        auto r = blank(c.text);
        EXPECT_EQ(r->displayTitle(), c.title) << c.text.toStdString();
    }
    // An empty title counts as none and the text is used. A title of spaces is shown as stored,
    // unlike a text of spaces, which gives "Untitled" above.
    auto r = blank(QStringLiteral("body text"));
    r->setTitle(QString());
    EXPECT_EQ(r->displayTitle(), QStringLiteral("body text"));
    r->setTitle(QStringLiteral("  "));
    EXPECT_EQ(r->displayTitle(), QStringLiteral("  "));
}

TEST_F(TranscriptionRecordTest, MeetingPlainTextFromSegments)
{
    // Without segments of either kind there is no meeting text, and the display falls back to the
    // record's own text.
    auto r = blank(QStringLiteral("fallback"));
    EXPECT_EQ(r->meetingPlainText(), std::nullopt);
    EXPECT_EQ(r->displayMeetingPlainTextForUI(), QStringLiteral("fallback"));

    // Channel segments are ordered by start, ties keep their stored order.
    r->setChannelSegmentsData("[" + channelJson(QStringLiteral("You"), 5, QStringLiteral("b")) + ","
                              + channelJson(QStringLiteral("Screen"), 1, QStringLiteral("a")) + ","
                              + channelJson(QStringLiteral("You"), 5, QStringLiteral("c")) + "]");
    // Sorted by start the order is a (1), b (5), c (5). The source changes after a, which starts a
    // new paragraph; b and c share the microphone and are joined by one space.
    EXPECT_EQ(r->meetingPlainText(), QStringLiteral("a\n\nb c"));

    // Meeting segments win, in stored order, grouped by speaker id; empty texts stay.
    std::vector<MeetingSegment> segments{
        {QStringLiteral("A"), QStringLiteral("S1"), QStringLiteral("t1"), 9, 10, QString(), QString()},
        {QStringLiteral("A"), QStringLiteral("S9"), QString(), 1, 2, QString(), QString()},
        {QStringLiteral("B"), QStringLiteral("S1"), QStringLiteral("t3"), 3, 4, QString(), QString()},
        {QStringLiteral("A"), QStringLiteral("S1"), QStringLiteral("t4"), 5, 6, QString(), QString()},
    };
    r->setMeetingSegmentsData(*MeetingSegment::encodeList(segments));
    // The starts 9, 1, 3, 5 would give another order if they were sorted. The first two segments
    // share id A although their second fields differ, so "t1" and the empty text join as "t1 "
    // with a trailing space. B opens a new paragraph, and so does the later A, because only
    // neighbours are grouped.
    EXPECT_EQ(r->meetingPlainText(), QStringLiteral("t1 \n\nt3\n\nt4"));

    // An empty list of meeting segments falls through to the channels.
    r->setMeetingSegmentsData(QByteArray("[]"));
    EXPECT_EQ(r->meetingPlainText(), QStringLiteral("a\n\nb c"));

    // While recording, a live text that is not blank is shown as stored.
    r->setStatus(QStringLiteral("recording"));
    // A live text of white space alone is passed over, so the channel text still shows.
    r->setLiveMeetingPlainText(QStringLiteral(" \n "));
    EXPECT_EQ(r->displayMeetingPlainTextForUI(), QStringLiteral("a\n\nb c"));
    r->setLiveMeetingPlainText(QStringLiteral(" live "));
    EXPECT_EQ(r->displayMeetingPlainTextForUI(), QStringLiteral(" live "));
}

TEST_F(TranscriptionRecordTest, CompletionAndDiarization)
{
    auto r = blank();
    r->setPendingAudioId(QStringLiteral("p1"));
    r->setAudioRetainedId(QStringLiteral("old"));
    // The text is stored with its double and trailing spaces; only the count ignores them. The
    // pending audio id moves to the retained one, replacing "old", and is then cleared.
    r->markCompleted(QStringLiteral("two  words "), QStringLiteral("sess"));
    EXPECT_EQ(r->text(), QStringLiteral("two  words "));
    EXPECT_EQ(r->wordCount(), 2);
    EXPECT_EQ(r->status(), QStringLiteral("completed"));
    EXPECT_EQ(r->audioRetainedId(), QStringLiteral("p1"));
    EXPECT_EQ(r->pendingAudioId(), std::nullopt);

    auto m = blank(QStringLiteral("keep me"));
    // Set by hand because blank() stored 0.
    m->setWordCount(2);
    m->setStatus(QStringLiteral("diarizing"));
    m->setDiarizationTaskId(QStringLiteral("task"));
    m->setMeetingSummary(QStringLiteral("old summary"));
    // The arguments are segments, text, speaker count, summary and action items. An empty text or
    // summary leaves the stored one alone, but an empty segment list is still written, as "[]".
    // The status and the task id are settled even when there is no new text.
    m->applyDiarization({}, QString(), 4, QString(), QStringLiteral("items"));
    EXPECT_EQ(m->meetingSegmentsData(), QByteArray("[]"));
    EXPECT_EQ(m->speakerCount(), 4);
    EXPECT_EQ(m->text(), QStringLiteral("keep me"));
    EXPECT_EQ(m->wordCount(), 2);
    EXPECT_EQ(m->meetingSummary(), QStringLiteral("old summary"));
    EXPECT_EQ(m->meetingActionItems(), QStringLiteral("items"));
    EXPECT_EQ(m->status(), QStringLiteral("completed"));
    EXPECT_EQ(m->diarizationTaskId(), std::nullopt);

    // Here the text is not empty, so it replaces "keep me" and the words are counted again: no
    // words between the spaces gives 0.
    m->applyDiarization({{QStringLiteral("s"), QStringLiteral("S"), QStringLiteral("x"), 0, 1, QString(), QString()}},
                        QStringLiteral("  "), 1, std::nullopt, std::nullopt);
    EXPECT_EQ(m->text(), QStringLiteral("  ")) << "a text of spaces is not empty";
    EXPECT_EQ(m->wordCount(), 0);

    // A segment JSON cannot hold leaves the field absent.
    m->applyDiarization({{QStringLiteral("s"), QStringLiteral("S"), QString(), qInf(), 1, QString(), QString()}},
                        std::nullopt, 1, std::nullopt, std::nullopt);
    // The segment stored by the call before is gone too: a failed encoding clears the field rather
    // than keeping the old data.
    EXPECT_EQ(m->meetingSegmentsData(), std::nullopt);
}

TEST_F(TranscriptionRecordTest, RetryAndMetricsBookkeeping)
{
    auto r = blank();
    EXPECT_TRUE(r->incrementEmptyResultCount());
    EXPECT_EQ(r->emptyResultCount(), 1);
    clock.setWallNow(QDateTime(QDate(2026, 2, 2), QTime(2, 2), Qt::UTC));
    // Each attempt adds one to the count and stamps the time from the clock.
    r->markRetryAttempt();
    r->markRetryAttempt();
    EXPECT_EQ(r->retryCount(), 2);
    EXPECT_EQ(r->lastRetryAt(), clock.wallNow());
    r->markMetricsReported(QStringLiteral("m-1"));
    EXPECT_EQ(r->metricsServerId(), QStringLiteral("m-1"));
    EXPECT_TRUE(r->metricsReported());
}

TEST_F(TranscriptionRecordTest, EditsStampTheRecordForSync)
{
    const QDateTime synced(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
    clock.setWallNow(QDateTime(QDate(2026, 3, 3), QTime(3, 3), Qt::UTC));
    // An edit that stamps must do both things: set updatedAt to the clock's time and clear
    // syncedAt. One that does not must leave both as they were.
    struct Case {
        const char* name;
        std::function<void(TranscriptionRecord&)> edit;
        bool stamps;
    };
    // Tags are compared with case, so "Work" is new beside "work". Removing an absent tag still
    // stamps, while adding a present one does not. Replacing the whole tag list, completing the
    // record and saving versions leave the dates alone.
    const std::vector<Case> cases{
        {"toggleFavorite", [](TranscriptionRecord& r) { r.toggleFavorite(); }, true},
        {"addTag new", [](TranscriptionRecord& r) { r.addTag(QStringLiteral("Work")); }, true},
        {"addTag present", [](TranscriptionRecord& r) { r.addTag(QStringLiteral("work")); }, false},
        {"removeTag absent", [](TranscriptionRecord& r) { r.removeTag(QStringLiteral("none")); }, true},
        {"speakerNames", [](TranscriptionRecord& r) { r.setSpeakerNames({{QStringLiteral("s1"), QStringLiteral("Ann")}}); }, true},
        {"tagNames", [](TranscriptionRecord& r) { r.setTagNames({QStringLiteral("x")}); }, false},
        {"markCompleted", [](TranscriptionRecord& r) { r.markCompleted(QStringLiteral("t"), QStringLiteral("s")); }, false},
        {"saveVersions", [](TranscriptionRecord& r) { r.saveVersions({}); }, false},
    };
    for (const auto& c : cases) {
        auto r = blank();
        // This setup relies on setTagNames not stamping; otherwise the cases that expect no
        // updatedAt would fail before their edit ran.
        r->setTagNames({QStringLiteral("work")});
        r->setSyncedAt(synced);
        c.edit(*r);
        if (c.stamps) {
            EXPECT_EQ(r->updatedAt(), clock.wallNow()) << c.name;
            EXPECT_EQ(r->syncedAt(), std::nullopt) << c.name;
        } else {
            EXPECT_EQ(r->updatedAt(), std::nullopt) << c.name;
            EXPECT_EQ(r->syncedAt(), synced) << c.name;
        }
    }
}

TEST_F(TranscriptionRecordTest, TagsSpeakerNamesAndVersionsAsJson)
{
    auto r = blank();
    // One element that is not a string makes the whole list read as empty, "a" included. The next
    // addTag therefore starts from nothing and writes a list without "a".
    r->setTagNamesData(QByteArray("[\"a\", 1]"));
    EXPECT_TRUE(r->tagNames().isEmpty());
    r->addTag(QStringLiteral("work"));
    r->addTag(QStringLiteral("Work"));
    r->addTag(QStringLiteral("work"));
    EXPECT_EQ(r->tagNamesData(), QByteArray("[\"work\",\"Work\"]"));
    r->setTagNames({QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("x")});
    // "x" was given twice, and one call leaves none behind.
    r->removeTag(QStringLiteral("x"));
    EXPECT_EQ(r->tagNames(), QStringList{QStringLiteral("y")});

    // A name that is not a string likewise gives an empty map.
    r->setSpeakerNamesData(QByteArray("{\"s1\": 5}"));
    EXPECT_TRUE(r->speakerNames().isEmpty());
    r->setSpeakerNames({{QStringLiteral("s1"), QStringLiteral("Ann")}, {QStringLiteral("s2"), QStringLiteral("Bo \"B\"")}});
    EXPECT_EQ(r->speakerNames().value(QStringLiteral("s2")), QStringLiteral("Bo \"B\""));

    EXPECT_TRUE(r->persistedVersions().empty());
    // Versions leave their absent optional values out of the JSON instead of writing null.
    r->saveVersions({{QStringLiteral("Original"), QStringLiteral("t"), std::nullopt, std::nullopt, std::nullopt}});
    EXPECT_EQ(r->textVersionsData(), QByteArray("[{\"label\":\"Original\",\"text\":\"t\"}]"));
    // The second version has no text, so the first, complete one is dropped with it.
    r->setTextVersionsData(QByteArray("[{\"label\":\"a\",\"text\":\"t\"},{\"label\":\"b\"}]"));
    EXPECT_TRUE(r->persistedVersions().empty());
}

TEST_F(TranscriptionRecordTest, AudioOnDiskPrefersPendingThenRetained)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Murmelo/pending-audio");
    ASSERT_TRUE(QDir().mkpath(folder));
    // The temporary QFile closes at the end of the statement and leaves an empty file, which is
    // enough because the check is for existence.
    QFile(folder + QStringLiteral("/kept.pcm")).open(QIODevice::WriteOnly);
    QFile(folder + QStringLiteral("/pending.pcm")).open(QIODevice::WriteOnly);

    // The pending id is taken if its file exists, otherwise the retained id if its file does.
    // "gone" has no file, so "kept" is used. The last case names a path that leads to the existing
    // pending.pcm and still yields nothing: an id with path parts is not accepted.
    struct Case {
        std::optional<QString> pending;
        std::optional<QString> retained;
        std::optional<QString> effective;
    };
    const std::vector<Case> cases{
        {QStringLiteral("pending"), QStringLiteral("kept"), QStringLiteral("pending")},
        {QStringLiteral("gone"), QStringLiteral("kept"), QStringLiteral("kept")},
        {QStringLiteral("gone"), std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {QStringLiteral("../pending-audio/pending"), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = blank();
        r->setPendingAudioId(c.pending);
        r->setAudioRetainedId(c.retained);
        EXPECT_EQ(r->effectiveAudioId(), c.effective);
        EXPECT_EQ(r->hasAudioOnDisk(), c.effective.has_value());
    }

    // The pending-audio store can install its own check.
    TranscriptionRecord::setAudioFilesExistCheck([](const QString& id) { return id == QLatin1String("gone"); });
    auto r = blank();
    r->setPendingAudioId(QStringLiteral("gone"));
    EXPECT_TRUE(r->hasAudioOnDisk());
    // A null check brings back the look at the disk, where "gone" has no file. Without this line
    // the replacement would stay in force for later tests in the process.
    TranscriptionRecord::setAudioFilesExistCheck(nullptr);
    EXPECT_FALSE(r->hasAudioOnDisk());
}

TEST_F(TranscriptionRecordTest, StartupRepairFinishesOrDeletesBusyRecords)
{
    const QDateTime synced(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
    struct Row {
        QString status;
        QString text;
        qint64 durationMs;
        qint64 wordCount;
        QString userId;
    };
    // Statuses are matched exactly, so "Recording" is not busy. An empty text deletes a
    // "recording" row but not the "diarizing" one, which also shows that the repair is not limited
    // to one user. The two "a b c" rows differ only in duration: with 0 the count becomes 3, with
    // 900 the stored 0 stays.
    const std::vector<Row> rows{
        {QStringLiteral("recording"), QString(), 0, 0, QStringLiteral("u")},                     // deleted
        {QStringLiteral("recording"), QStringLiteral(" \n\t"), 0, 0, QStringLiteral("u")},       // deleted
        {QStringLiteral("processing"), QStringLiteral("a b c"), 0, 0, QStringLiteral("u")},      // kept, recounted
        {QStringLiteral("processing"), QStringLiteral("a b c"), 900, 0, QStringLiteral("u")},    // kept, count stays
        {QStringLiteral("diarizing"), QString(), 0, 0, QStringLiteral("other")},                 // kept
        {QStringLiteral("Recording"), QString(), 0, 0, QStringLiteral("u")},                     // untouched
        {QStringLiteral("pending_transcription"), QString(), 0, 0, QStringLiteral("u")},         // untouched
    };
    std::vector<std::shared_ptr<TranscriptionRecord>> records;
    for (const auto& row : rows) {
        auto r = TranscriptionRecord::make(row.userId, row.text, QString(), std::nullopt, row.durationMs, row.wordCount,
                                           std::nullopt, std::nullopt, row.status, QStringLiteral("pa"), std::nullopt);
        r->setDiarizationTaskId(QStringLiteral("task"));
        r->setLiveMeetingPlainText(QStringLiteral("live"));
        r->setLiveMeetingLabeledText(QStringLiteral("live"));
        r->setSyncedAt(synced);
        context().insert(r);
        records.push_back(r);
    }
    // Saving first leaves the context without changes, so hasChanges() being false after the
    // cleanup means that the cleanup saved its own work.
    context().save();
    clock.advance(std::chrono::hours(1));

    TranscriptionRecord::cleanupStaleRecordings(context());
    EXPECT_FALSE(context().hasChanges());
    EXPECT_TRUE(records[0]->isDeleted());
    EXPECT_TRUE(records[1]->isDeleted());
    // Repaired records keep syncedAt and get no updatedAt, so the repair does not count as an edit
    // to sync. Their pending audio id becomes the retained one.
    for (int i : {2, 3, 4}) {
        const auto& r = records[size_t(i)];
        EXPECT_EQ(r->status(), QStringLiteral("completed")) << i;
        EXPECT_EQ(r->diarizationTaskId(), std::nullopt) << i;
        EXPECT_EQ(r->liveMeetingPlainText(), QString()) << i;
        EXPECT_EQ(r->liveMeetingLabeledText(), QString()) << i;
        EXPECT_EQ(r->audioRetainedId(), QStringLiteral("pa")) << i;
        EXPECT_EQ(r->pendingAudioId(), std::nullopt) << i;
        EXPECT_EQ(r->syncedAt(), synced) << i;
        EXPECT_EQ(r->updatedAt(), std::nullopt) << i;
    }
    EXPECT_EQ(records[2]->wordCount(), 3);
    EXPECT_EQ(records[3]->wordCount(), 0);
    for (int i : {5, 6}) {
        EXPECT_EQ(records[size_t(i)]->status(), rows[size_t(i)].status);
        EXPECT_EQ(records[size_t(i)]->diarizationTaskId(), QStringLiteral("task"));
    }
    // Counted through a separately opened store, so the deletions must have been saved: 7 rows
    // less 2 leaves 5.
    auto other = openStore();
    EXPECT_EQ(other->mainContext().fetchCount<TranscriptionRecord>(), 5);
}

TEST_F(TranscriptionRecordTest, StartupRepairWithNothingBusyDoesNotSave)
{
    context().insert(blank(QStringLiteral("done")));
    context().save();
    // The spy is attached after the setup's own save, which would otherwise be counted.
    QSignalSpy saved(&context(), &ModelContext::didSave);
    TranscriptionRecord::cleanupStaleRecordings(context());
    EXPECT_EQ(saved.count(), 0);
}
