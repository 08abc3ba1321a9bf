/*
 * Converts the usage totals from and to JSON. Both directions spell out the same key names, so a
 * key changed in one must be changed in the other for written totals to be readable again.
 */
#include "Services/Metrics/UserStats.h"

#include "Core/JsonWriter.h"
#include "Services/Network/JsonFieldReader.h"

UserStats UserStats::read(const QJsonValue& value)
{
    // A field that cannot be read throws out of this function, so the caller never receives partly
    // filled totals.
    const JsonFieldReader reader(value);
    UserStats stats;
    stats.totalSessions = reader.integer(QStringLiteral("total_sessions"));
    stats.totalDurationMs = reader.integer(QStringLiteral("total_duration_ms"));
    stats.totalWords = reader.integer(QStringLiteral("total_words"));
    stats.thisWeekSessions = reader.integer(QStringLiteral("this_week_sessions"));
    stats.thisWeekDurationMs = reader.integer(QStringLiteral("this_week_duration_ms"));
    stats.thisWeekWords = reader.integer(QStringLiteral("this_week_words"));
    // The averages are read as floating-point numbers because they can have a fraction; the counts
    // above are whole numbers.
    stats.averageWordsPerSession = reader.number(QStringLiteral("average_words_per_session"));
    stats.averageDurationMs = reader.number(QStringLiteral("average_duration_ms"));
    return stats;
}

QByteArray UserStats::toJson() const
{
    JsonWriter writer;
    writer.beginObject();
    writer.member(QStringLiteral("total_sessions"), totalSessions);
    writer.member(QStringLiteral("total_duration_ms"), totalDurationMs);
    writer.member(QStringLiteral("total_words"), totalWords);
    writer.member(QStringLiteral("this_week_sessions"), thisWeekSessions);
    writer.member(QStringLiteral("this_week_duration_ms"), thisWeekDurationMs);
    writer.member(QStringLiteral("this_week_words"), thisWeekWords);
    writer.key(QStringLiteral("average_words_per_session")).value(averageWordsPerSession);
    writer.key(QStringLiteral("average_duration_ms")).value(averageDurationMs);
    writer.endObject();
    return writer.data();
}
