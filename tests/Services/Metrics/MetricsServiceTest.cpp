/*
 * Checks the metrics client against a fake service: the dates it writes and reads, the queries it
 * sends, and how answers turn into totals or errors. Totals come either ready-made from the stats
 * route or, for a custom range, from records that the client pages through and adds up itself.
 * Both ways retry once with a refreshed token after a 401. The tests script routes on the shared
 * fake service, run the call to its end, and then inspect the request log, the log lines and the
 * refresh counter.
 */
#include "Services/ClientTestFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>
#include <QUrlQuery>

#include "Services/Metrics/MetricsService.h"
#include "support/FakeMetricsPeer.h"

using namespace std::chrono_literals;
using Kind = MetricsError::Kind;

namespace {

// The wall time the fixture sets. "This week" reaches back seven days from it, to 13 March at
// 12:00, which the custom range test meets exactly.
const QDateTime kNow = QDateTime(QDate(2026, 3, 20), QTime(12, 0), Qt::UTC);

QDateTime utc(int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0)
{
    return QDateTime(QDate(2026, month, day), QTime(hour, minute, second, ms), Qt::UTC);
}

TEST(MetricsDates, WritersAndStrictReaders)
{
    EXPECT_EQ(MetricsService::formatISO8601(utc(3, 4, 5, 6, 7, 890)), QStringLiteral("2026-03-04T05:06:07.890Z"));
    // 07:06:07 at an offset of 7200 s is 05:06:07 in UTC. The milliseconds are written even when
    // they are zero.
    EXPECT_EQ(MetricsService::formatISO8601(QDateTime(QDate(2026, 3, 4), QTime(7, 6, 7), QTimeZone(7200))),
        QStringLiteral("2026-03-04T05:06:07.000Z"));

    // The two readers share no input: one requires a fraction and the other refuses it, so a
    // caller that accepts both forms has to try both. Digits beyond milliseconds are cut, .123456
    // becoming 123 ms, and ".5" means 500 ms. Offsets are taken out: 05:06:07-0130 is 06:36:07
    // UTC.
    const struct {
        const char* text;
        std::optional<QDateTime> withFraction;
        std::optional<QDateTime> withoutFraction;
    } cases[] = {
        {"2026-03-04T05:06:07.890Z", utc(3, 4, 5, 6, 7, 890), std::nullopt},
        {"2026-03-04T05:06:07.123456Z", utc(3, 4, 5, 6, 7, 123), std::nullopt},
        {"2026-03-04T05:06:07.5+02:00", utc(3, 4, 3, 6, 7, 500), std::nullopt},
        {"2026-03-04T05:06:07Z", std::nullopt, utc(3, 4, 5, 6, 7)},
        {"2026-03-04T05:06:07-0130", std::nullopt, utc(3, 4, 6, 36, 7)},
        // No zone: not read as local time.
        {"2026-03-04T05:06:07", std::nullopt, std::nullopt},
        {"2026-03-04T05:06:07.890", std::nullopt, std::nullopt},
        {"2026-02-30T05:06:07Z", std::nullopt, std::nullopt},
        {"2026-03-04 05:06:07Z", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromLatin1(c.text);
        EXPECT_EQ(MetricsService::parseISO8601(text), c.withFraction) << c.text;
        EXPECT_EQ(MetricsService::parseISO8601NoFraction(text), c.withoutFraction) << c.text;
    }
}

TEST(MetricsErrorText, Descriptions)
{
    EXPECT_EQ(MetricsError::networkError(QStringLiteral("x")).errorDescription(), QStringLiteral("Network error: x"));
    EXPECT_EQ(MetricsError::serverError(500, QStringLiteral("oops")).errorDescription(),
        QStringLiteral("Server error (500): oops"));
    // No message at all gives "Unknown error".
    EXPECT_EQ(MetricsError::serverError(500, std::nullopt).errorDescription(),
        QStringLiteral("Server error (500): Unknown error"));
    EXPECT_EQ(MetricsError::decodingError(QStringLiteral("y")).errorDescription(),
        QStringLiteral("Failed to decode response: y"));
    EXPECT_EQ(MetricsError::notAuthenticated().errorDescription(), QStringLiteral("Not authenticated - please log in"));
    EXPECT_EQ(MetricsError::invalidResponse().errorDescription(), QStringLiteral("Invalid response from server"));
}

class MetricsServiceTest : public ClientTestFixture {
protected:
    void SetUp() override
    {
        // The base fixture comes first, since the lines below use its clock, service and tokens.
        ClientTestFixture::SetUp();
        clock.setWallNow(kNow);
        peer = std::make_unique<FakeMetricsPeer>(service);
        metrics = std::make_unique<MetricsService>(tokens, MetricsService::Config {apiBase()});
    }

    // Runs the call to its end and hands back its error, or nothing if it succeeded. Tests that
    // dereference the result directly therefore count on a failure.
    std::optional<MetricsError> statsError(std::optional<QString> period = std::nullopt)
    {
        return errorOf<MetricsError>(metrics->fetchUserStats(period));
    }
    std::optional<MetricsError> rangeError(const QDateTime& from, const QDateTime& to)
    {
        return errorOf<MetricsError>(metrics->fetchUserStatsCustomRange(from, to));
    }

    // Covers the requests logged since the last clearLog(), so a test that counts pages has to
    // clear the log before each call.
    QList<FakeRequest> pageRequests() const { return service.requests("GET", FakeMetricsPeer::listPath); }

    std::unique_ptr<FakeMetricsPeer> peer;
    std::unique_ptr<MetricsService> metrics;
};

TEST_F(MetricsServiceTest, StatsQueryItems)
{
    const struct {
        // "all" is sent as no period at all, just like a missing one.
        std::optional<QString> period;
        std::optional<QDateTime> from;
        std::optional<QDateTime> to;
        QString query;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, QString()},
        {QStringLiteral("all"), std::nullopt, std::nullopt, QString()},
        {QStringLiteral("week"), std::nullopt, std::nullopt, QStringLiteral("period=week")},
        {std::nullopt, utc(3, 1, 8), std::nullopt, QStringLiteral("from=2026-03-01T08:00:00.000Z")},
        {QStringLiteral("month"), utc(3, 1), utc(3, 2, 0, 0, 0, 5),
            QStringLiteral("period=month&from=2026-03-01T00:00:00.000Z&to=2026-03-02T00:00:00.005Z")},
    };
    for (const auto& c : cases) {
        // Leaves exactly one request in the log, which the size check and first() below depend on.
        service.clearLog();
        QCoro::waitFor(metrics->fetchUserStats(c.period, c.from, c.to));
        ASSERT_EQ(service.requests().size(), 1);
        const FakeRequest request = service.requests().first();
        EXPECT_EQ(request.path, FakeMetricsPeer::statsPath);
        // Compared in decoded form, so the expected text does not depend on whether the colons in
        // the times are percent-encoded.
        EXPECT_EQ(QUrlQuery(request.query).toString(QUrl::FullyDecoded), c.query);
        EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
    }
    // Comes from the last case. The log line writes dates in another form than the query does, and
    // the 5 ms of `to` do not appear in it.
    EXPECT_TRUE(newLogLines().contains(QStringLiteral(
        "Fetching user stats (period: month, from: 2026-03-01 00:00:00 +0000, to: 2026-03-02 00:00:00 +0000)")));
}

TEST_F(MetricsServiceTest, StatsAnswersAndTheirErrors)
{
    QJsonObject full = FakeMetricsPeer::emptyStats();
    full.insert(QStringLiteral("total_sessions"), 3);
    full.insert(QStringLiteral("average_words_per_session"), 12.5);
    // Three ways to spoil one otherwise good answer: a key missing, a null and a fraction in a
    // whole-number field. Each has to fail decoding and not quietly count as zero.
    QJsonObject lacking = full;
    lacking.remove(QStringLiteral("average_duration_ms"));
    QJsonObject nulled = full;
    nulled.insert(QStringLiteral("average_duration_ms"), QJsonValue::Null);
    QJsonObject fractional = full;
    fractional.insert(QStringLiteral("total_words"), 2.5);

    service.route("GET", FakeMetricsPeer::statsPath, FakeAnswer::json(200, full));
    const UserStats stats = QCoro::waitFor(metrics->fetchUserStats(QStringLiteral("today")));
    EXPECT_EQ(stats.totalSessions, 3);
    EXPECT_EQ(stats.averageWordsPerSession, 12.5);
    // Writing the figures out and reading them back has to give an equal value, so toJson() and
    // read() must agree on key names.
    EXPECT_EQ(UserStats::read(QJsonDocument::fromJson(stats.toJson()).object()), stats);

    // 200 is the one status taken as success, so a 201 with a perfect body is still a server error
    // carrying that body as its message. The bytes c3 28 are not valid UTF-8 and leave the error
    // without a message, whereas the empty body of the 204 gives an empty one.
    const struct {
        const char* name;
        FakeAnswer answer;
        std::optional<MetricsError> error; // none: only the kind is checked
        Kind kind;
    } cases[] = {
        {"text", FakeAnswer::text(500, "oops"), MetricsError::serverError(500, QStringLiteral("oops")),
            Kind::serverError},
        {"not UTF-8", FakeAnswer::text(500, QByteArray("\xc3\x28", 2)), MetricsError::serverError(500, std::nullopt),
            Kind::serverError},
        {"201 is no success", FakeAnswer::json(201, full),
            MetricsError::serverError(201, QString::fromUtf8(QJsonDocument(full).toJson(QJsonDocument::Compact))),
            Kind::serverError},
        {"204", FakeAnswer::text(204, {}), MetricsError::serverError(204, QString()), Kind::serverError},
        {"missing key", FakeAnswer::json(200, lacking), std::nullopt, Kind::decodingError},
        {"null", FakeAnswer::json(200, nulled), std::nullopt, Kind::decodingError},
        {"fraction", FakeAnswer::json(200, fractional), std::nullopt, Kind::decodingError},
        {"dropped", FakeAnswer::dropped(), std::nullopt, Kind::networkError},
    };
    for (const auto& c : cases) {
        // Replaces the route set before it, so each case sees its own answer alone.
        service.route("GET", FakeMetricsPeer::statsPath, c.answer);
        const auto error = statsError();
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind(), c.kind) << c.name;
        if (c.error) {
            EXPECT_EQ(*error, *c.error) << c.name << " " << error->errorDescription().toStdString();
        }
    }
    // None of these failures was a 401, so none may ask for a new token.
    EXPECT_EQ(refreshCount, 0);

    // No token: the fetch line, then notAuthenticated without a request.
    service.clearLog();
    tokens->setAccessToken(std::nullopt);
    // Log lines add up over the whole test, so the check compares with a count taken beforehand.
    const qsizetype before = newLogLines().count(QStringLiteral("Fetching user stats"));
    EXPECT_EQ(statsError()->kind(), Kind::notAuthenticated);
    EXPECT_EQ(newLogLines().count(QStringLiteral("Fetching user stats")), before + 1);
    EXPECT_EQ(errorOf<MetricsError>(metrics->fetchUserStatsCustomRange(utc(3, 1), utc(3, 2)))->kind(),
        Kind::notAuthenticated);
    EXPECT_TRUE(service.requests().isEmpty());
}

TEST_F(MetricsServiceTest, StatsRefreshRerunsTheWholeCallOnce)
{
    QJsonObject answer = FakeMetricsPeer::emptyStats();
    answer.insert(QStringLiteral("total_words"), 42);
    // Accepts the refreshed token alone: the first request, with token-1, gets a 401 and the
    // repeat succeeds.
    service.route("GET", FakeMetricsPeer::statsPath, [answer](const FakeRequest& request) {
        if (request.header("Authorization") != "Bearer token-2")
            return FakeAnswer::text(401, "expired");
        return FakeAnswer::json(200, answer);
    });
    const qsizetype before = newLogLines().count(QStringLiteral("Fetching user stats"));
    EXPECT_EQ(QCoro::waitFor(metrics->fetchUserStats(QStringLiteral("week"))).totalWords, 42);
    // Two fetch lines show that the retry runs the call from its beginning and does not merely
    // resend the request.
    EXPECT_EQ(newLogLines().count(QStringLiteral("Fetching user stats")), before + 2);
    EXPECT_EQ(refreshCount, 1);
    EXPECT_EQ(service.requests().size(), 2);

    // 401 twice: one refresh, then serverError 401.
    refreshCount = 0;
    tokens->setAccessToken(QStringLiteral("token-1"));
    // The route knows token-2 alone, so the repeat with token-3 is refused too and the second 401
    // is passed on.
    refreshedToken = QStringLiteral("token-3");
    EXPECT_EQ(*statsError(), MetricsError::serverError(401, QStringLiteral("expired")));
    EXPECT_EQ(refreshCount, 1);

    // A failing refresh becomes networkError with its description.
    refreshFailure = AuthError::tokenExchangeFailed(QStringLiteral("Status 400"));
    EXPECT_EQ(*statsError(),
        MetricsError::networkError(AuthError::tokenExchangeFailed(QStringLiteral("Status 400")).errorDescription()));
}

TEST_F(MetricsServiceTest, TimeoutIsANetworkError)
{
    // The answer is due long after the limit, so the timeout has to end the call.
    service.route("GET", FakeMetricsPeer::statsPath, FakeAnswer::json(200, QJsonObject {}).after(300s));
    // Waits until the request has reached the service before the clock moves; otherwise the time
    // could pass before the call has started its limit.
    auto task = startAndAwaitArrival<UserStats>([this] { return metrics->fetchUserStats(std::nullopt); });
    // One millisecond short of 30 s the call is still open, and the next millisecond ends it,
    // which fixes the limit exactly.
    clock.advance(29'999ms);
    EXPECT_FALSE(task.isReady());
    clock.advance(1ms);
    EXPECT_EQ(errorOf<MetricsError>(std::move(task))->kind(), Kind::networkError);
}

TEST_F(MetricsServiceTest, CustomRangeAddsUpRecordsInTheHalfOpenRange)
{
    // `from` belongs to the range and `to` does not, so neighbouring ranges never count a record
    // twice.
    const QDateTime from = utc(3, 1);
    const QDateTime to = utc(3, 20);
    // Newest first, as the service lists them.
    peer->records = {
        FakeMetricsPeer::record(QStringLiteral("2026-03-20T00:00:00.000Z"), 9, 9), // at `to`: out
        FakeMetricsPeer::record(QStringLiteral("2026-03-19T10:00:00.000Z"), 1000, 10), // this week
        FakeMetricsPeer::record(QStringLiteral("not a date"), 7, 7), // skipped
        FakeMetricsPeer::record(
            QStringLiteral("2026-03-13T12:00:00Z"), 2000, 20), // exactly the week start, no fraction
        FakeMetricsPeer::record(QStringLiteral("2026-03-01T00:00:00.000+00:00"), 3000, 30), // at `from`: in, older
        FakeMetricsPeer::record(QStringLiteral("2026-02-28T23:59:59.999Z"), 5, 5), // before: out
    };
    const UserStats stats = QCoro::waitFor(metrics->fetchUserStatsCustomRange(from, to));
    // The records of 19, 13 and 1 March remain: 1000 + 2000 + 3000 ms and 10 + 20 + 30 words,
    // which makes averages of 2000 ms and 20 words. The first two also fall in the week, giving
    // 3000 ms and 30 words. The unreadable date between them is skipped without ending the sum.
    EXPECT_EQ(stats.totalSessions, 3);
    EXPECT_EQ(stats.totalDurationMs, 6000);
    EXPECT_EQ(stats.totalWords, 60);
    EXPECT_EQ(stats.thisWeekSessions, 2);
    EXPECT_EQ(stats.thisWeekDurationMs, 3000);
    EXPECT_EQ(stats.thisWeekWords, 30);
    EXPECT_EQ(stats.averageWordsPerSession, 20.0);
    EXPECT_EQ(stats.averageDurationMs, 2000.0);
    ASSERT_EQ(pageRequests().size(), 1);
    // The range itself is not sent. The client asks for the records of all periods and filters
    // them by date.
    EXPECT_EQ(pageRequests().first().query, QStringLiteral("page=1&limit=100&period=all"));
    EXPECT_TRUE(newLogLines().contains(QStringLiteral("Fetching user stats via metrics list (custom range) "
                                                      "from=2026-03-01T00:00:00.000Z to=2026-03-20T00:00:00.000Z")));

    // A record from yesterday outside a range in the past counts nowhere.
    service.clearLog();
    const UserStats past = QCoro::waitFor(metrics->fetchUserStatsCustomRange(utc(1, 1), utc(2, 1)));
    // The week's figures count records inside the range only, so they are zero here as well.
    EXPECT_EQ(past, UserStats {});
}

TEST_F(MetricsServiceTest, CustomRangePagingStops)
{
    // Each record has one millisecond and one word and they share one date, so a page is wholly
    // inside the range, wholly before it or unreadable.
    const auto records = [](int count, const QString& createdAt) {
        QList<QJsonObject> list;
        for (int i = 0; i < count; ++i)
            list.append(FakeMetricsPeer::record(createdAt, 1, 1));
        return list;
    };
    // With 100 records to a page, 250 need three requests. Records come newest first, so a page
    // ending before `from` means that later pages hold nothing of use: 150 January records cost
    // one request. An unreadable date proves nothing about what follows, so there both pages are
    // read.
    const struct {
        const char* name;
        QList<QJsonObject> records;
        int requests;
        qint64 sessions;
    } cases[] = {
        {"empty first page", {}, 1, 0},
        {"pages reached", records(250, QStringLiteral("2026-03-10T00:00:00Z")), 3, 250},
        {"early stop on a page ending before the range", records(150, QStringLiteral("2026-01-10T00:00:00Z")), 1, 0},
        {"unreadable dates never stop early", records(150, QStringLiteral("yesterday")), 2, 0},
        {"exactly one full page, then an empty one is not asked for",
            records(100, QStringLiteral("2026-03-10T00:00:00Z")), 1, 100},
    };
    for (const auto& c : cases) {
        service.clearLog();
        peer->records = c.records;
        const UserStats stats = QCoro::waitFor(metrics->fetchUserStatsCustomRange(utc(3, 1), utc(3, 20)));
        EXPECT_EQ(pageRequests().size(), c.requests) << c.name;
        EXPECT_EQ(stats.totalSessions, c.sessions) << c.name;
        // Pages are numbered from 1 and asked for in order, with none skipped or repeated.
        for (int i = 0; i < pageRequests().size(); ++i)
            EXPECT_EQ(pageRequests().at(i).queryValue(QStringLiteral("page")), QString::number(i + 1)) << c.name;
    }

    // An empty page before `pages` is reached ends the call too.
    service.clearLog();
    // Claims five pages but delivers no items; trusting `pages` alone would cost four more
    // requests.
    service.route("GET", FakeMetricsPeer::listPath,
        FakeAnswer::json(200,
            QJsonObject {{QStringLiteral("items"), QJsonArray {}}, {QStringLiteral("total"), 500},
                {QStringLiteral("page"), 1}, {QStringLiteral("limit"), 100}, {QStringLiteral("pages"), 5}}));
    EXPECT_EQ(QCoro::waitFor(metrics->fetchUserStatsCustomRange(utc(3, 1), utc(3, 20))), UserStats {});
    EXPECT_EQ(pageRequests().size(), 1);
}

TEST_F(MetricsServiceTest, CustomRangeFailuresAndRefresh)
{
    peer->records = {FakeMetricsPeer::record(QStringLiteral("2026-03-10T00:00:00Z"), 1, 1)};
    // A copy of a good record with one field nulled. A single bad record fails the whole call,
    // although the record before it is readable, so no partial total is returned.
    QJsonObject nullLanguage = peer->records.first();
    nullLanguage.insert(QStringLiteral("language"), QJsonValue::Null);
    peer->records.append(nullLanguage);
    EXPECT_EQ(rangeError(utc(3, 1), utc(3, 20))->kind(), Kind::decodingError);

    // A 401 on page 2: refresh, page 2 again with the new token, then on.
    peer->records = {};
    for (int i = 0; i < 150; ++i)
        peer->records.append(FakeMetricsPeer::record(QStringLiteral("2026-03-10T00:00:00Z"), 1, 1));
    FakeMetricsPeer answers(service); // a second peer for the scripted route to delegate to
    answers.records = peer->records;
    service.clearLog();
    // Captured by reference together with `answers`, so both have to outlive the calls that use
    // this route.
    int calls = 0;
    service.route("GET", FakeMetricsPeer::listPath, [&](const FakeRequest& request) {
        ++calls;
        if (calls == 2)
            return FakeAnswer::text(401, "expired");
        // Call 1 is page 1 with the old token, call 2 is page 2 and refused, call 3 is page 2
        // again with the new token.
        EXPECT_EQ(request.header("Authorization"), calls == 1 ? "Bearer token-1" : "Bearer token-2");
        const qint64 page = request.queryValue(QStringLiteral("page")).toLongLong();
        QJsonArray items;
        // Page 2 covers indexes 100 to 149; the upper bound stops at the 150 records there are.
        for (qint64 i = (page - 1) * 100; i < std::min<qint64>(150, page * 100); ++i)
            items.append(answers.records.at(i));
        return FakeAnswer::json(200,
            QJsonObject {{QStringLiteral("items"), items}, {QStringLiteral("total"), 150},
                {QStringLiteral("page"), page}, {QStringLiteral("limit"), 100}, {QStringLiteral("pages"), 2}});
    });
    // 150 and not 250: the refresh repeats the refused page alone, so page 1 is not added a second
    // time.
    EXPECT_EQ(QCoro::waitFor(metrics->fetchUserStatsCustomRange(utc(3, 1), utc(3, 20))).totalSessions, 150);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(refreshCount, 1);

    // A second 401 for the same page fails; figures gathered so far are dropped.
    calls = 0;
    refreshCount = 0;
    // Refuses whatever token is sent, so the refresh cannot help.
    service.route("GET", FakeMetricsPeer::listPath, FakeAnswer::text(401, "expired"));
    EXPECT_EQ(*rangeError(utc(3, 1), utc(3, 20)), MetricsError::serverError(401, QStringLiteral("expired")));
    EXPECT_EQ(refreshCount, 1);

    // Sums that would overflow saturate.
    service.route("GET", FakeMetricsPeer::listPath, [](const FakeRequest&) {
        // Adding two of these overflows a signed 64-bit integer, which is undefined behaviour in
        // C++, so the sum has to be checked before it is made. Both dates lie within the week, so
        // the weekly sums meet the same limit. A double cannot hold this value exactly, so the
        // equality below also needs the figures to be read as integers.
        const qint64 huge = std::numeric_limits<qint64>::max();
        return FakeAnswer::json(200,
            QJsonObject {{QStringLiteral("items"),
                             QJsonArray {FakeMetricsPeer::record(QStringLiteral("2026-03-19T00:00:00Z"), huge, huge),
                                 FakeMetricsPeer::record(QStringLiteral("2026-03-18T00:00:00Z"), huge, huge)}},
                {QStringLiteral("total"), 2}, {QStringLiteral("page"), 1}, {QStringLiteral("limit"), 100},
                {QStringLiteral("pages"), 1}});
    });
    const UserStats saturated = QCoro::waitFor(metrics->fetchUserStatsCustomRange(utc(3, 1), utc(3, 20)));
    EXPECT_EQ(saturated.totalWords, std::numeric_limits<qint64>::max());
    EXPECT_EQ(saturated.thisWeekDurationMs, std::numeric_limits<qint64>::max());
}

} // namespace
