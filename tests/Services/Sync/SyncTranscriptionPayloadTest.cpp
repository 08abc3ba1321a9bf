/*
 * Checks how a transcription record becomes a JSON payload, how such a payload is decoded, and how
 * its timestamps are written and read. Records go through from and encode, and the resulting bytes
 * are parsed again with Qt's JSON classes, so the checks look at the document itself. Decoding is
 * fed handwritten text instead, which allows wrong types and missing keys. The date tests use the
 * formatter alone, the last of them under changed local time zones that are put back after each
 * case.
 */
#include "Services/Sync/SyncTranscriptionPayload.h"
#include "Data/Models/TranscriptionRecord.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace {

// Leaves the optional arguments empty, so that a test sets just the fields it wants to see in the
// document.
std::shared_ptr<TranscriptionRecord> plainRecord()
{
    return TranscriptionRecord::make(QStringLiteral("u1"), QStringLiteral("hello"), QStringLiteral("s1"), std::nullopt,
        5, 1, std::nullopt, std::nullopt, QStringLiteral("completed"), std::nullopt, std::nullopt);
}

QJsonObject documentOf(const TranscriptionRecord& record)
{
    const auto bytes = SyncTranscriptionPayload::from(record).encode();
    // A fatal assertion can't be used in a function that returns a value, so a failed encoding is
    // recorded here and the caller goes on with an empty object.
    EXPECT_TRUE(bytes);
    return QJsonDocument::fromJson(bytes.value_or(QByteArray())).object();
}

TEST(SyncTranscriptionPayloadTest, APlainRecordWritesOnlyWhatItHas)
{
    auto record = plainRecord();
    record->setCreatedAt(QDateTime(QDate(2025, 1, 31), QTime(8, 15, 30, 123), Qt::UTC));
    const QJsonObject doc = documentOf(*record);
    EXPECT_EQ(doc.value(QStringLiteral("createdAt")).toString(), QStringLiteral("2025-01-31T08:15:30.123Z"));
    EXPECT_EQ(doc.value(QStringLiteral("sourceDevice")).toString(), QStringLiteral("macOS"));
    // QUuid writes lower case, while the document carries the id in upper case and without braces.
    EXPECT_EQ(doc.value(QStringLiteral("id")).toString(), record->id().toString(QUuid::WithoutBraces).toUpper());
    // Looks for the key itself, since value() would give an undefined value that could pass for an
    // empty one.
    for (const char* absent : {"isMeetingMode", "speakerCount", "tagNames", "speakerNames", "meetingSummary",
             "meetingActionItems", "meetingSegments", "updatedAt", "title", "languageDetected"})
        EXPECT_FALSE(doc.contains(QLatin1String(absent))) << absent;
    // A field without a value has to be left out, not written as null.
    for (auto it = doc.begin(); it != doc.end(); ++it)
        EXPECT_FALSE(it.value().isNull()) << it.key().toStdString();
}

TEST(SyncTranscriptionPayloadTest, MeetingDataTravelsWhenPresent)
{
    auto record = plainRecord();
    record->setIsMeetingMode(true);
    record->setSpeakerCount(3);
    // The stored bytes are JSON themselves and must be embedded as an array or object, not as a
    // quoted string.
    record->setMeetingSegmentsData(QByteArray("[]"));
    record->setSpeakerNamesData(QByteArray(R"({"s1":"Ada"})"));
    record->setMeetingSwitchTimestamp(1.5);
    const QJsonObject doc = documentOf(*record);
    EXPECT_TRUE(doc.value(QStringLiteral("isMeetingMode")).toBool());
    EXPECT_EQ(doc.value(QStringLiteral("speakerCount")).toInteger(), 3);
    EXPECT_TRUE(doc.value(QStringLiteral("meetingSegments")).isArray());
    EXPECT_EQ(doc.value(QStringLiteral("speakerNames")).toObject().value(QStringLiteral("s1")).toString(),
        QStringLiteral("Ada"));

    // JSON has no way to write infinity, so the whole encoding gives nothing; with 1.5 in the same
    // field it succeeded above.
    record->setMeetingSwitchTimestamp(std::numeric_limits<double>::infinity());
    EXPECT_FALSE(SyncTranscriptionPayload::from(*record).encode());
}

TEST(SyncTranscriptionPayloadTest, DecodingIsStrictAboutTypesAndLenientAboutAbsence)
{
    // Holds the required keys except isFavorite and has no braces; each case appends its own text
    // before the object is closed.
    const QByteArray base = R"("id":"A","text":"t","createdAt":"c","durationMs":1,"wordCount":2)";
    struct Case {
        QByteArray extra;
        bool valid;
    };
    // An absent or null isFavorite fails, as it is required. An optional title may be null, and an
    // unknown key is ignored, but a present value of the wrong type fails the whole payload: a
    // number as title, 1.5 as a count, or a segment with nothing but its speaker_id.
    const Case cases[] = {
        {R"(,"isFavorite":true)", true},
        {"", false},
        {R"(,"isFavorite":null)", false},
        {R"(,"isFavorite":true,"title":null,"unknown":[1])", true},
        {R"(,"isFavorite":true,"title":5)", false},
        {R"(,"isFavorite":true,"speakerCount":1.5)", false},
        {R"(,"isFavorite":true,"meetingSegments":[{"speaker_id":"s"}])", false},
        {R"(,"isFavorite":true,"isMeetingMode":false,"speakerCount":0,"tagNames":[])", true},
    };
    for (const Case& c : cases) {
        const auto payload = SyncTranscriptionPayload::decode("{" + base + c.extra + "}");
        EXPECT_EQ(payload.has_value(), c.valid) << c.extra.constData();
    }
    // A null title decodes to no title, the same as an absent one.
    EXPECT_FALSE(SyncTranscriptionPayload::decode(
        R"({"id":"A","text":"t","createdAt":"c","durationMs":1,"wordCount":2,"isFavorite":true,"title":null})")
                     ->title);
}

// Reading and writing share one form: milliseconds with three digits and a closing Z. Writing
// converts to UTC first, so 00:04:05.006 on 2 January at one hour ahead becomes 23:04:05.006 on 1
// January.
TEST(SyncTranscriptionPayloadTest, OnlyTheExactDateFormParses)
{
    EXPECT_TRUE(SyncIsoFormatter::date(QStringLiteral("2025-01-31T08:15:30.123Z")));
    // In turn: no fraction, a fraction of two digits, an offset in place of Z, a day that February
    // lacks, a leading space, and empty text.
    for (const char* text : {"2025-01-31T08:15:30Z", "2025-01-31T08:15:30.12Z", "2025-01-31T08:15:30.123+01:00",
             "2025-02-30T08:15:30.123Z", " 2025-01-31T08:15:30.123Z", ""})
        EXPECT_FALSE(SyncIsoFormatter::date(QString::fromLatin1(text))) << text;
    // Written in that form, in UTC, with every field at its full width.
    EXPECT_EQ(SyncIsoFormatter::string(QDateTime(QDate(2025, 1, 2), QTime(0, 4, 5, 6), Qt::OffsetFromUTC, 3600)),
        QStringLiteral("2025-01-01T23:04:05.006Z"));
    // A year below 1000 is padded to four digits, so 987 becomes 0987.
    EXPECT_EQ(SyncIsoFormatter::string(QDateTime(QDate(987, 11, 30), QTime(13, 0), Qt::UTC)),
        QStringLiteral("0987-11-30T13:00:00.000Z"));
}

// Sets the process's local time zone for one scope and restores it after.
class LocalZone {
public:
    // The old value is taken in the initializer list, before the body overwrites the variable.
    explicit LocalZone(const char* zone)
        : m_old(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        // Makes the C library take up the changed variable; the destructor needs the same call
        // after restoring it.
        tzset();
    }
    ~LocalZone()
    {
        // A null array means the variable was not set at all, which differs from set but empty, so
        // it is removed again.
        if (m_old.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", m_old);
        tzset();
    }

private:
    QByteArray m_old;
};

TEST(SyncTranscriptionPayloadTest, TimesReadInUtcWhateverTheLocalZoneSkipsOrRepeats)
{
    struct Case {
        const char* zone;
        const char* text;
    };
    // Around and inside the hour each zone skips in spring, and inside the hour
    // it repeats in autumn: the local clock must take no part in reading.
    const Case cases[] = {
        {"Europe/Berlin", "2025-03-30T01:59:59.999Z"},
        {"Europe/Berlin", "2025-03-30T02:00:00.000Z"},
        {"Europe/Berlin", "2025-03-30T02:30:00.000Z"},
        {"Europe/Berlin", "2025-03-30T02:59:59.999Z"},
        {"Europe/Berlin", "2025-03-30T03:00:00.000Z"},
        {"Europe/Berlin", "2025-10-26T02:30:00.000Z"},
        {"America/New_York", "2025-03-09T01:59:59.999Z"},
        {"America/New_York", "2025-03-09T02:00:00.000Z"},
        {"America/New_York", "2025-03-09T02:30:00.000Z"},
        {"America/New_York", "2025-03-09T02:59:59.999Z"},
        {"America/New_York", "2025-03-09T03:00:00.000Z"},
        {"America/New_York", "2025-11-02T01:30:00.000Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.text);
        // Named so that it lives until the end of the iteration; its destructor also runs when the
        // assertion below leaves the test early.
        const LocalZone zone(c.zone);
        const QString text = QString::fromLatin1(c.text);
        const auto date = SyncIsoFormatter::date(text);
        ASSERT_TRUE(date);
        // Built from the date and time parts directly in UTC, so the expected value doesn't depend
        // on the zone either. For 2025-03-30T02:30:00.000Z, left(10) gives the date and mid(11,
        // 12) gives 02:30:00.000, without the T and the Z.
        const QDateTime expected(QDate::fromString(text.left(10), Qt::ISODate),
            QTime::fromString(text.mid(11, 12), QStringLiteral("HH:mm:ss.zzz")), Qt::UTC);
        EXPECT_EQ(date->toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
        // Writing the date back must give the same text, so neither direction may shift an hour
        // that the local clock skips.
        EXPECT_EQ(SyncIsoFormatter::string(*date), text);
    }
}

} // namespace
