/*
 * Fetches the user's usage totals over HTTP, either ready-made from the server or added up page by
 * page from raw records. fetchStats and fetchMetricsPage follow one pattern: send a request with a
 * bearer token, on a 401 refresh the token and repeat the call once, then turn the answer into
 * data or a MetricsError. Both go through send(), which reports transport failures as
 * networkError. The service can be destroyed while a coroutine is suspended, so a QPointer is
 * tested before members are used again.
 */
#include "Services/Metrics/MetricsService.h"

#include "Async/Clock.h"
#include "Core/ServerEnvironment.h"
#include "Services/ServiceContainer.h"
#include "Services/Auth/AuthError.h"
#include "Services/Auth/TokenStorageProtocol.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Network/AccessTokenRefresh.h"
#include "Services/Network/HttpTransport.h"
#include "Services/Network/JsonFieldReader.h"

#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>

#include <limits>

namespace {

const QString kCategory = QStringLiteral("Metrics");

std::optional<QString> utf8Text(const QByteArray& body)
{
    // Stateless makes an incomplete sequence at the end of the body an error instead of holding it
    // back for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The explicit QString matters: decode() returns a lazy object, and hasError() tells nothing
    // until the conversion has run.
    QString text = decoder.decode(body);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// "2026-03-04 05:06:07 +0000", or "nil".
QString describeDate(const std::optional<QDateTime>& date)
{
    if (!date)
        return QStringLiteral("nil");
    return date->toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
}

// Adds and saturates at the 64-bit limits instead of overflowing.
void addSaturating(qint64& sum, qint64 value)
{
    // On overflow the builtin has already stored the wrapped result in sum, so it is replaced. A
    // sum can only overflow in the direction of the added value, which is why the sign of value
    // picks the limit.
    if (__builtin_add_overflow(sum, value, &sum))
        sum = value > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}

// The failure of a refresh as this client reports it.
MetricsError mapRefreshFailure(std::exception_ptr failure)
{
    // Rethrowing is the way to learn the type behind an exception_ptr; failure must not be null,
    // which both callers check. A MetricsError passes through unchanged and anything else becomes
    // networkError, including the AuthError that attempt() reports when no refresh is installed.
    try {
        std::rethrow_exception(failure);
    } catch (const MetricsError& error) {
        return error;
    } catch (...) {
        return MetricsError::networkError(describeAuthFailure(std::current_exception()));
    }
}

// Matches the whole text against one of two forms, checks the ranges through QDate and QTime, and
// returns the moment in UTC. Text that fits the form but names no real date or time, such as month
// 13 or second 60, gives nullopt.
std::optional<QDateTime> parseDate(const QString& text, bool withFraction)
{
    static const QRegularExpression fractionForm(
        QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d+)(Z|[+-]\d{2}:?\d{2})$)"));
    static const QRegularExpression plainForm(
        QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(Z|[+-]\d{2}:?\d{2})$)"));
    const QRegularExpressionMatch match = (withFraction ? fractionForm : plainForm).match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    int milliseconds = 0;
    // Padding and cutting to three digits truncates the fraction to milliseconds: "5" becomes
    // "500", and "123456" becomes "123".
    if (withFraction)
        milliseconds = QString(match.captured(7) + QStringLiteral("00")).left(3).toInt();
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt(), milliseconds);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    // The plain form has no fraction group, so its zone is one capture earlier.
    const QString zone = match.captured(withFraction ? 8 : 7);
    int offsetSeconds = 0;
    if (zone != QLatin1String("Z")) {
        QString digits = zone.mid(1);
        digits.remove(QLatin1Char(':'));
        const int hours = digits.left(2).toInt();
        const int minutes = digits.mid(2, 2).toInt();
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        // "+05:30" gives 19800 and "-05:30" gives -19800. The offset is subtracted below, so
        // 10:00+05:30 becomes 04:30 UTC.
        offsetSeconds = (hours * 3600 + minutes * 60) * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
    }
    return QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
}

} // namespace

// One usage record as the server lists it. The creation time stays text here, so a date that
// cannot be parsed makes the range sum skip that record instead of failing the whole page.
struct MetricsService::MetricsRecord {
    QString id;
    QString userId;
    QString sessionId;
    qint64 durationMs = 0;
    qint64 wordCount = 0;
    QString language;
    QString createdAt;

    static MetricsRecord read(const QJsonValue& value)
    {
        const JsonFieldReader reader(value);
        MetricsRecord record;
        record.id = reader.string(QStringLiteral("id"));
        record.userId = reader.string(QStringLiteral("user_id"));
        record.sessionId = reader.string(QStringLiteral("session_id"));
        record.durationMs = reader.integer(QStringLiteral("duration_ms"));
        record.wordCount = reader.integer(QStringLiteral("word_count"));
        record.language = reader.string(QStringLiteral("language"));
        record.createdAt = reader.string(QStringLiteral("created_at"));
        return record;
    }
};

// One page of usage records with its paging numbers; pages tells fetchUserStatsCustomRange when to
// stop.
struct MetricsService::MetricsListResponse {
    QList<MetricsRecord> items;
    qint64 total = 0;
    qint64 page = 0;
    qint64 limit = 0;
    qint64 pages = 0;

    static MetricsListResponse read(const QJsonValue& value)
    {
        const JsonFieldReader reader(value);
        MetricsListResponse response;
        const QJsonArray items = reader.array(QStringLiteral("items"));
        for (qsizetype i = 0; i < items.size(); ++i) {
            try {
                response.items.append(MetricsRecord::read(items.at(i)));
            } catch (const JsonReadError& error) {
                // Adds the zero-based position to the error and throws on, so one unreadable
                // record fails the page: a fault in the third record reads "Item 2: ...".
                throw JsonReadError(QStringLiteral("Item %1: ").arg(i) + error.description());
            }
        }
        response.total = reader.integer(QStringLiteral("total"));
        response.page = reader.integer(QStringLiteral("page"));
        response.limit = reader.integer(QStringLiteral("limit"));
        response.pages = reader.integer(QStringLiteral("pages"));
        return response;
    }
};

MetricsService::Config MetricsService::Config::production()
{
    return Config {ServerEnvironment::apiBaseURL()};
}

// The transport is built from m_config, so m_config must stay declared before m_transport. It gets
// an empty token provider because the requests here set their Authorization header themselves, and
// it is a child of this object, so it goes away with it.
MetricsService::MetricsService(
    std::shared_ptr<TokenStorageProtocol> tokenStorage, std::optional<Config> config, QObject* parent)
    : QObject(parent)
    , m_config(config ? *config : Config::production())
    , m_tokenStorage(
          tokenStorage ? std::move(tokenStorage) : ServiceContainer::defaultTokenStorageForCurrentEnvironment())
    , m_transport(new HttpTransport(QUrl(m_config.apiBaseURL), {}, this))
{
    logInfo(QStringLiteral("MetricsService initialized"), kCategory);
}

MetricsService::~MetricsService() = default;

std::shared_ptr<MetricsService> MetricsService::shared()
{
    // Lives for the whole process; never destroyed after the event loop.
    static const std::shared_ptr<MetricsService> instance(new MetricsService(), [](MetricsService*) {});
    return instance;
}

QString MetricsService::formatISO8601(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

std::optional<QDateTime> MetricsService::parseISO8601(const QString& text)
{
    return parseDate(text, true);
}

std::optional<QDateTime> MetricsService::parseISO8601NoFraction(const QString& text)
{
    return parseDate(text, false);
}

// Returns whatever HTTP answer arrives, error statuses included; judging the status is left to the
// callers, which need to see a 401.
QCoro::Task<HttpResponse> MetricsService::send(HttpRequest request)
{
    QPointer<MetricsService> self(this);
    auto sending = m_transport->send(std::move(request));
    HttpResponse response = co_await std::move(sending);
    // Destroying the service also destroys its transport, which ends a waiting request. The caller
    // then gets this error and does not go on to use a dead object.
    if (!self)
        throw MetricsError::networkError(QStringLiteral("cancelled"));
    if (!response.hasAnswer())
        throw MetricsError::networkError(response.failureDescription());
    co_return response;
}

QCoro::Task<UserStats> MetricsService::fetchUserStats(std::optional<QString> period)
{
    auto fetching = fetchStats(std::move(period), std::nullopt, std::nullopt, true);
    auto result = co_await std::move(fetching);
    co_return result;
}

QCoro::Task<UserStats> MetricsService::fetchUserStats(
    std::optional<QString> period, std::optional<QDateTime> from, std::optional<QDateTime> to)
{
    auto fetching = fetchStats(std::move(period), std::move(from), std::move(to), true);
    auto result = co_await std::move(fetching);
    co_return result;
}

// Does the work of both fetchUserStats overloads. They pass allowRefresh as true; the repeat after
// a refresh passes false, so a second 401 ends as a serverError and not in a loop.
QCoro::Task<UserStats> MetricsService::fetchStats(
    std::optional<QString> period, std::optional<QDateTime> from, std::optional<QDateTime> to, bool allowRefresh)
{
    QPointer<MetricsService> self(this);
    logInfo(QStringLiteral("Fetching user stats (period: %1, from: %2, to: %3)")
                .arg(period.value_or(QStringLiteral("all")), describeDate(from), describeDate(to)),
        kCategory);
    const std::optional<QString> token = m_tokenStorage->accessToken();
    if (!token)
        throw MetricsError::notAuthenticated();

    HttpRequest request = HttpRequest::make("GET", QStringLiteral("/metrics/stats"))
                              .withoutAuthorization()
                              .withHeader("Authorization", "Bearer " + token->toUtf8())
                              .withTimeout(requestTimeout);
    // The period "all" is expressed by leaving the parameter out, the same as no period.
    if (period && *period != QLatin1String("all"))
        request.query.addQueryItem(QStringLiteral("period"), *period);
    if (from)
        request.query.addQueryItem(QStringLiteral("from"), formatISO8601(*from));
    if (to)
        request.query.addQueryItem(QStringLiteral("to"), formatISO8601(*to));

    auto sending = send(std::move(request));
    const HttpResponse response = co_await std::move(sending);

    if (response.statusCode == 401 && allowRefresh) {
        auto refreshing = AccessTokenRefresh::attempt();
        const std::exception_ptr failure = (co_await std::move(refreshing)).failure;
        if (failure)
            throw mapRefreshFailure(failure);
        // The refresh is a suspension of its own that send() does not watch over, so the object is
        // checked again before it is used.
        if (!self)
            throw MetricsError::networkError(QStringLiteral("cancelled"));
        // The whole operation once more, with the token read afresh.
        auto again = self->fetchStats(std::move(period), std::move(from), std::move(to), false);
        auto result = co_await std::move(again);
        co_return result;
    }
    if (response.statusCode != 200)
        throw MetricsError::serverError(response.statusCode, utf8Text(response.body));

    UserStats stats;
    // Invalid JSON and unreadable fields both arrive as JsonReadError and leave as decodingError,
    // which keeps to the error type the interface promises.
    try {
        stats = UserStats::read(JsonFieldReader::parse(response.body));
    } catch (const JsonReadError& error) {
        throw MetricsError::decodingError(error.description());
    }
    logInfo(QStringLiteral("User stats fetched: %1 sessions, %2 words").arg(stats.totalSessions).arg(stats.totalWords),
        kCategory);
    co_return stats;
}

// Fetches one page of records. The token is a parameter here, so the repeat after a refresh must
// read the new one from storage; the old one was just refused.
QCoro::Task<MetricsService::MetricsListResponse> MetricsService::fetchMetricsPage(
    QString accessToken, qint64 page, qint64 limit, QString period, bool allowRefresh)
{
    QPointer<MetricsService> self(this);
    HttpRequest request = HttpRequest::make("GET", QStringLiteral("/metrics"))
                              .withoutAuthorization()
                              .withHeader("Authorization", "Bearer " + accessToken.toUtf8())
                              .withTimeout(requestTimeout);
    request.query.addQueryItem(QStringLiteral("page"), QString::number(page));
    request.query.addQueryItem(QStringLiteral("limit"), QString::number(limit));
    request.query.addQueryItem(QStringLiteral("period"), period);

    auto sending = send(std::move(request));
    const HttpResponse response = co_await std::move(sending);

    if (response.statusCode == 401 && allowRefresh) {
        auto refreshing = AccessTokenRefresh::attempt();
        const std::exception_ptr failure = (co_await std::move(refreshing)).failure;
        if (failure)
            throw mapRefreshFailure(failure);
        if (!self)
            throw MetricsError::networkError(QStringLiteral("cancelled"));
        const std::optional<QString> token = self->m_tokenStorage->accessToken();
        if (!token)
            throw MetricsError::notAuthenticated();
        auto again = self->fetchMetricsPage(*token, page, limit, std::move(period), false);
        auto result = co_await std::move(again);
        co_return result;
    }
    if (response.statusCode != 200)
        throw MetricsError::serverError(response.statusCode, utf8Text(response.body));
    try {
        co_return MetricsListResponse::read(JsonFieldReader::parse(response.body));
    } catch (const JsonReadError& error) {
        throw MetricsError::decodingError(error.description());
    }
}

// Adds up the records created from "from" up to but not including "to". It asks for pages of all
// periods and filters here, stopping at an empty page, at a page that ends before the range, or at
// the last page.
QCoro::Task<UserStats> MetricsService::fetchUserStatsCustomRange(QDateTime from, QDateTime to)
{
    QPointer<MetricsService> self(this);
    logInfo(QStringLiteral("Fetching user stats via metrics list (custom range) from=") + formatISO8601(from)
            + QStringLiteral(" to=") + formatISO8601(to),
        kCategory);
    const std::optional<QString> token = m_tokenStorage->accessToken();
    if (!token)
        throw MetricsError::notAuthenticated();
    // Taken once before the loop, so that records on different pages are measured against the same
    // week boundary.
    const QDateTime weekStart = Clock::shared().wallNow().addSecs(-weekSeconds);

    UserStats stats;
    qint64 page = 1;
    for (;;) {
        // Checked at the top of each round, because the service may have been destroyed while the
        // previous page was awaited.
        if (!self)
            throw MetricsError::networkError(QStringLiteral("cancelled"));
        auto fetching = self->fetchMetricsPage(*token, page, pageLimit, QStringLiteral("all"), true);
        const MetricsListResponse response = co_await std::move(fetching);
        if (response.items.isEmpty())
            break;

        std::optional<QDateTime> lastDated;
        for (const MetricsRecord& record : response.items) {
            // The form with a fraction is tried first, then the one without; a record that fits
            // neither is left out of the totals.
            std::optional<QDateTime> created = parseISO8601(record.createdAt);
            if (!created)
                created = parseISO8601NoFraction(record.createdAt);
            if (!created)
                continue;
            // Set before the range filter, because the stop test below needs the date of the
            // page's last dated record even when that record is out of range.
            lastDated = created;
            // The half-open range lets adjoining ranges meet without counting a record twice.
            if (*created < from || *created >= to)
                continue;
            addSaturating(stats.totalSessions, 1);
            addSaturating(stats.totalDurationMs, record.durationMs);
            addSaturating(stats.totalWords, record.wordCount);
            // The week totals cover only records that are also inside the requested range; a range
            // that ended a month ago leaves them at 0.
            if (*created >= weekStart) {
                addSaturating(stats.thisWeekSessions, 1);
                addSaturating(stats.thisWeekDurationMs, record.durationMs);
                addSaturating(stats.thisWeekWords, record.wordCount);
            }
        }
        // Records come newest first: a page that ends before the range leaves
        // nothing in range for the pages after it.
        if (lastDated && *lastDated < from)
            break;
        // With pages = 3 the loop ends after page 3; with pages = 0 it ends after the first page.
        if (page >= response.pages)
            break;
        ++page;
    }

    // Without sessions the averages keep their 0 and the division by zero is avoided. 300 words in
    // 4 sessions give 75.0.
    if (stats.totalSessions >= 1) {
        stats.averageWordsPerSession = double(stats.totalWords) / double(stats.totalSessions);
        stats.averageDurationMs = double(stats.totalDurationMs) / double(stats.totalSessions);
    }
    co_return stats;
}
