/*
 * Answers usage statistics and paged listings from an in-memory list of records. Both routes first
 * narrow the records to the account behind the request's bearer token, through recordsFor() and
 * accountOf(), when a lookup was given. The statistics route then turns the query into a time
 * window and lets totals() add up what falls inside, while the listing route cuts one page out.
 * The records are read anew on each request, so a change to the list shows in the next answer.
 */
#include "support/FakeMetricsPeer.h"

#include "Async/Clock.h"
#include "support/FakeService.h"

#include <QDateTime>
#include <QJsonArray>
#include <QUuid>

namespace {

// An absent query parameter arrives as an empty string, which does not parse, so it ends up as "no
// bound", just as malformed text does.
std::optional<QDateTime> readDate(const QString& text)
{
    const QDateTime date = QDateTime::fromString(text, Qt::ISODateWithMs);
    return date.isValid() ? std::optional<QDateTime>(date) : std::nullopt;
}

QJsonObject totals(const QList<QJsonObject>& records, const std::optional<QDateTime>& from,
    const std::optional<QDateTime>& to, const QDateTime& weekStart)
{
    qint64 sessions = 0, durationMs = 0, words = 0, weekSessions = 0, weekDurationMs = 0, weekWords = 0;
    for (const QJsonObject& record : records) {
        const auto created = readDate(record.value(QLatin1String("created_at")).toString());
        // The window is half-open: a record exactly at "from" counts, one exactly at "to" does
        // not. A record without a readable date is left out even when no bound is set.
        if (!created || (from && *created < *from) || (to && *created >= *to))
            continue;
        const qint64 duration = record.value(QLatin1String("duration_ms")).toInteger();
        const qint64 count = record.value(QLatin1String("word_count")).toInteger();
        ++sessions;
        durationMs += duration;
        words += count;
        // The week figures are a subset of the window, so a record outside from/to adds nothing to
        // them even if it is recent.
        if (*created >= weekStart) {
            ++weekSessions;
            weekDurationMs += duration;
            weekWords += count;
        }
    }
    // With no session the averages are 0.0 instead of a division by zero.
    return QJsonObject {
        {QStringLiteral("total_sessions"), sessions},
        {QStringLiteral("total_duration_ms"), durationMs},
        {QStringLiteral("total_words"), words},
        {QStringLiteral("this_week_sessions"), weekSessions},
        {QStringLiteral("this_week_duration_ms"), weekDurationMs},
        {QStringLiteral("this_week_words"), weekWords},
        {QStringLiteral("average_words_per_session"), sessions ? double(words) / double(sessions) : 0.0},
        {QStringLiteral("average_duration_ms"), sessions ? double(durationMs) / double(sessions) : 0.0},
    };
}

} // namespace

QJsonObject FakeMetricsPeer::record(const QString& createdAt, qint64 durationMs, qint64 wordCount, const QString& userId)
{
    return QJsonObject {
        {QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {QStringLiteral("user_id"), userId},
        {QStringLiteral("session_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {QStringLiteral("duration_ms"), durationMs},
        {QStringLiteral("word_count"), wordCount},
        {QStringLiteral("language"), QStringLiteral("en")},
        {QStringLiteral("created_at"), createdAt},
    };
}

QJsonObject FakeMetricsPeer::emptyStats()
{
    // The invalid week start is harmless, since without records it is never compared.
    return totals({}, std::nullopt, std::nullopt, QDateTime());
}

void FakeMetricsPeer::recordSession(const QString& userId, qint64 durationMs, qint64 wordCount)
{
    // Written in the form readDate() parses, in UTC and with milliseconds. Prepending keeps the
    // list newest first.
    const QString now = Clock::shared().wallNow().toUTC().toString(Qt::ISODateWithMs);
    records.prepend(record(now, durationMs, wordCount, userId));
}

std::optional<QString> FakeMetricsPeer::accountOf(const FakeRequest& request) const
{
    const QByteArray prefix = "Bearer ";
    const QByteArray authorization = request.header("Authorization");
    if (!m_accountOf || !authorization.startsWith(prefix))
        return std::nullopt;
    return m_accountOf(QString::fromUtf8(authorization.mid(prefix.size())));
}

QList<QJsonObject> FakeMetricsPeer::recordsFor(const FakeRequest& request) const
{
    // Without a lookup every record is visible; with one, a missing or unknown token sees an empty
    // list rather than an error.
    if (!m_accountOf)
        return records;
    const auto account = accountOf(request);
    QList<QJsonObject> own;
    if (!account)
        return own;
    for (const QJsonObject& record : records) {
        if (record.value(QLatin1String("user_id")).toString() == *account)
            own.append(record);
    }
    return own;
}

FakeMetricsPeer::FakeMetricsPeer(FakeService& service, QObject* parent, AccountOfToken lookup)
    : QObject(parent)
    , m_accountOf(std::move(lookup))
{
    // Both handlers capture this object, so it must live as long as the service may still answer
    // these paths.
    service.route("GET", statsPath, [this](const FakeRequest& request) {
        const QDateTime now = Clock::shared().wallNow();
        const QString period = request.queryValue(QStringLiteral("period"));
        std::optional<QDateTime> from;
        if (period == QLatin1String("today"))
            from = now.toLocalTime().date().startOfDay();
        else if (period == QLatin1String("week"))
            from = now.addDays(-7);
        else if (period == QLatin1String("month"))
            from = now.addDays(-30);
        // The later of the two starts wins: with period "week", a "from" three days ago narrows
        // the window, one ten days ago leaves it at seven days.
        if (const auto bound = readDate(request.queryValue(QStringLiteral("from"))); bound && (!from || *bound > *from))
            from = bound;
        const auto to = readDate(request.queryValue(QStringLiteral("to")));
        return FakeAnswer::json(200, totals(recordsFor(request), from, to, now.addDays(-7)));
    });
    service.route("GET", listPath, [this](const FakeRequest& request) {
        bool pageOk = false;
        bool limitOk = false;
        const qint64 page = request.queryValue(QStringLiteral("page")).toLongLong(&pageOk);
        const qint64 limit = request.queryValue(QStringLiteral("limit")).toLongLong(&limitOk);
        // A missing parameter fails the conversion, so both must be given.
        if (!pageOk || !limitOk || page < 1 || limit < 1)
            return FakeAnswer::json(422, QJsonObject {{QStringLiteral("detail"), QStringLiteral("invalid paging")}});
        const QList<QJsonObject> own = recordsFor(request);
        const qint64 total = own.size();
        QJsonArray items;
        // With 45 records and a limit of 20, page 3 covers indexes 40 to 44; page 4 would start at
        // 60 and gives an empty list, not an error.
        for (qint64 i = (page - 1) * limit; i < std::min(total, page * limit); ++i)
            items.append(own.at(i));
        // The page count rounds up: 45 records at 20 a page give 64 / 20 = 3, and no records give
        // 0.
        return FakeAnswer::json(200,
            QJsonObject {
                {QStringLiteral("items"), items},
                {QStringLiteral("total"), total},
                {QStringLiteral("page"), page},
                {QStringLiteral("limit"), limit},
                {QStringLiteral("pages"), (total + limit - 1) / limit},
            });
    });
}
