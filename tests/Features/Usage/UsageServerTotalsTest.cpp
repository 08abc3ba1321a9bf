// The usage totals for the mode all as the page gets them: the real metrics client
// asking the test peer, with the peer's answers held back where a test needs to
// decide their order.
#include "UsageFixture.h"

#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Features/Usage/UsageModel.h"
#include "Localization/LocalizationManager.h"
#include "Services/Auth/AuthError.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Metrics/MetricsService.h"
#include "Services/Network/AccessTokenRefresh.h"
#include "Services/Network/NetworkFailure.h"
#include "Services/Network/TlsTrust.h"
#include "support/FakeMetricsPeer.h"
#include "support/FakeService.h"

#include <QFile>
#include <QTest>

namespace {

// On the wire an account is its bearer token: the stats route in SetUp picks its base total by
// comparing the header with Bob's token. The ids kAlice and kBob mark the local records instead,
// so a test that changes account has to change both.
const QString kAliceToken = QStringLiteral("token-alice");
const QString kBobToken = QStringLiteral("token-bob");

// Passes every call on to the real client and counts the calls that have ended,
// so a test knows when an answer has been through the page's model.
class ObservedMetrics : public MetricsServiceProtocol {
public:
    explicit ObservedMetrics(std::shared_ptr<MetricsService> client)
        : m_client(std::move(client))
    {
    }

    // Counts failed calls as well as successful ones. Tests wait for a running total, so it is set
    // back to 0 only together with a fresh start.
    int ended = 0;

    bool isReporting() const override { return m_client->isReporting(); }
    std::optional<MetricsError> lastError() const override { return m_client->lastError(); }
    QCoro::Task<UserStats> fetchUserStats(std::optional<QString> period) override
    {
        return observe(m_client->fetchUserStats(period));
    }
    QCoro::Task<UserStats> fetchUserStats(
        std::optional<QString> period, std::optional<QDateTime> from, std::optional<QDateTime> to) override
    {
        return observe(m_client->fetchUserStats(period, from, to));
    }
    QCoro::Task<UserStats> fetchUserStatsCustomRange(QDateTime from, QDateTime to) override
    {
        return observe(m_client->fetchUserStatsCustomRange(from, to));
    }

private:
    // The task comes in by value, so the coroutine's frame owns it until the call has ended. The
    // count goes up as the body is left, just before QCoro resumes the awaiting caller; qWaitFor
    // looks at it only between rounds of event handling.
    QCoro::Task<UserStats> observe(QCoro::Task<UserStats> call)
    {
        // Counting in a destructor also covers the way out by exception. A plain increment after
        // the co_await would be skipped for a failed call, and callsEnded would then run into its
        // timeout.
        struct Count {
            int& ended;
            ~Count() { ++ended; }
        } count {ended};
        // An exception from the real client is rethrown here and passes on to the caller
        // unchanged, so the model meets the same failures as without this wrapper.
        co_return co_await std::move(call);
    }

    std::shared_ptr<MetricsService> m_client;
};

class UsageServerTotalsTest : public UsageFixture {
protected:
    // The peer has to run before its address and CA file are used. A fatal failure here makes
    // GoogleTest skip the test body but still run TearDown, which copes with a null model and an
    // empty gate list.
    void SetUp() override
    {
        UsageFixture::SetUp();
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        // The client has to accept the peer's own certificate authority. Any result but exactly
        // one installed certificate stops the test here, not later in a request that is harder to
        // read.
        ASSERT_EQ(installTrustedCertificatesFromFile(service.caFilePath()), 1);
        tokens->setAccessToken(kAliceToken);
        // The client shares the token storage with the fixture, so a token set in the middle of a
        // test goes out with the requests started after it.
        metrics = std::make_shared<ObservedMetrics>(
            std::make_shared<MetricsService>(tokens, MetricsService::Config {service.baseUrl() + "/api/v1"}));
        // Totals that tell the account and the period apart: 1000 for Alice, 2000
        // for Bob, plus 1, 7 or 30 for today, week or month.
        service.route("GET", FakeMetricsPeer::statsPath, [this](const FakeRequest& request) {
            // Any header other than Bob's, a missing one included, counts as Alice's. Bob asking
            // for the week gets 2000 + 7 = 2007; Alice without a period gets 1000 + 0.
            qint64 sessions = request.header("Authorization") == "Bearer " + kBobToken.toUtf8() ? 2000 : 1000;
            const QString period = request.queryValue(QStringLiteral("period"));
            sessions += period == QStringLiteral("today") ? 1
                : period == QStringLiteral("week")        ? 7
                : period == QStringLiteral("month")       ? 30
                                                          : 0;
            // Starts from a complete body because total_sessions alone does not decode, as the
            // "incomplete totals" case below shows.
            QJsonObject body = FakeMetricsPeer::emptyStats();
            body.insert(QStringLiteral("total_sessions"), sessions);
            FakeAnswer answer = FakeAnswer::json(200, body);
            // The flag is read for each request as it arrives, and each held request gets a gate
            // of its own. Tests can therefore open the answers in another order than the requests
            // came in.
            if (holdAnswers) {
                gates.push_back(std::make_shared<FakeGate>());
                answer.heldBy(gates.back());
            }
            return answer;
        });
        // The local records are far from the peer's totals: one session of 5 words for Alice and
        // one of 6 for Bob. A shown count of 1 thus comes from the local records, and 1000 or 2000
        // from the peer.
        add(kAlice, local(kToday, 9), 5, 1000);
        add(kBob, local(kToday, 9), 6, 2000);
        context().save();
        model = makeModel();
    }
    void TearDown() override
    {
        // The model goes first, so an answer released by the gates below no longer finds a page to
        // update. Opening a gate that a test left shut keeps no answer waiting at the peer.
        model.reset();
        for (const auto& gate : gates)
            gate->open();
        // The refresh is shared beyond this fixture, so one installed by a test would otherwise
        // still be in place for the next.
        AccessTokenRefresh::setShared({});
        UsageFixture::TearDown();
    }

    std::unique_ptr<UsageModel> makeModel()
    {
        // Both lambdas read the fixture's members when they are called, so a change of user
        // reaches an existing model. They capture this, so the model must not outlive the fixture.
        return std::make_unique<UsageModel>(
            context(), [this] { return metrics; }, [this] { return user; });
    }

    // Waits (for the loopback peer, not for a timer) until `count` calls have ended.
    [[nodiscard]] bool callsEnded(int count)
    {
        // The count is cumulative since SetUp or the last reset, not per step: a second load waits
        // for 2. After 10 seconds the result is false, which callers turn into a fatal failure.
        return QTest::qWaitFor([&] { return metrics->ended >= count; }, 10'000);
    }
    // Works only while holdAnswers is set, because requests answered at once add no gate. A true
    // result means that the request has reached the peer and its answer is still to be released.
    [[nodiscard]] bool heldRequests(std::size_t count)
    {
        return QTest::qWaitFor([&] { return gates.size() >= count; }, 10'000);
    }
    QList<FakeRequest> statsRequests() const { return service.requests("GET", FakeMetricsPeer::statsPath); }
    // Minus one stands for no totals at all, which keeps that state apart from a real total of 0,
    // as the meeting mode shows below.
    qint64 shownSessions() const { return model->stats() ? model->stats()->totalSessions : -1; }

    void switchAccount(const QString& token, const QString& userId)
    {
        // Token and user are both in place before the post, since a listener may start loading at
        // once and would otherwise ask with the old account.
        tokens->setAccessToken(token);
        user = userId;
        NotificationCenter::shared().post(NotificationNames::authUserDidChange);
    }

    // Returns the whole log, with lines of earlier steps too, so a caller that wants only new
    // lines has to cut off the old length. A log that cannot be opened reads as empty, and the
    // expectation on its text then fails.
    static QString logText()
    {
        LoggingService::shared().flush();
        QFile file(LoggingService::shared().logFilePath().value_or(QString()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    FakeService service;
    // Built on service, so it has to be declared after it; members are destroyed in reverse order,
    // which lets the peer go first.
    FakeMetricsPeer peer {service};
    std::shared_ptr<InMemoryTokenStorage> tokens = std::make_shared<InMemoryTokenStorage>();
    std::shared_ptr<ObservedMetrics> metrics;
    QString user = kAlice;
    bool holdAnswers = false;
    // In order of arrival. An opened gate stays in the list, so gates[1] is the second held
    // request even after the first was answered.
    std::vector<std::shared_ptr<FakeGate>> gates;
    std::unique_ptr<UsageModel> model;
};

TEST_F(UsageServerTotalsTest, EachPeriodAsksItsQueryAndShowsItsAnswer)
{
    model->startLoad();
    ASSERT_TRUE(callsEnded(1));
    const struct {
        DatePeriod period;
        QString query;
        qint64 sessions;
    } cases[] = {
        {DatePeriod::today, QStringLiteral("period=today"), 1001},
        {DatePeriod::week, QStringLiteral("period=week"), 1007},
        {DatePeriod::month, QStringLiteral("period=month"), 1030},
        // "all" is asked without a query at all.
        {DatePeriod::all, QString(), 1000},
    };
    // Starts at 1 for the load above, which ran before any period was chosen and whose request the
    // last line checks.
    int calls = 1;
    for (const auto& c : cases) {
        model->selectPeriod(c.period);
        ASSERT_TRUE(callsEnded(++calls)) << c.query.toStdString();
        // The number of requests equals the number of calls, so choosing a period asks the peer
        // once and not twice.
        ASSERT_EQ(statsRequests().size(), calls);
        const FakeRequest request = statsRequests().last();
        EXPECT_EQ(request.query, c.query);
        EXPECT_EQ(request.header("Authorization"), "Bearer " + kAliceToken.toUtf8());
        EXPECT_FALSE(model->isLoading());
        EXPECT_FALSE(model->error());
        EXPECT_EQ(shownSessions(), c.sessions) << c.query.toStdString();
    }
    EXPECT_EQ(statsRequests().first().query, QString());
}

TEST_F(UsageServerTotalsTest, ACustomRangeAddsUpTheRecordsOfItsWholeLocalDays)
{
    // Berlin is UTC+1 until the switch on Sunday 29 March, UTC+2 after it. Newest
    // first, as the service lists them.
    peer.records = {
        FakeMetricsPeer::record(QStringLiteral("2026-03-30T22:00:00.000Z"), 1, 1), // 31 Mar 00:00: out
        FakeMetricsPeer::record(QStringLiteral("2026-03-30T21:59:59.999Z"), 1000, 10), // 30 Mar 23:59:59.999
        FakeMetricsPeer::record(QStringLiteral("2026-03-29T01:30:00Z"), 2000, 20), // the 23-hour day
        FakeMetricsPeer::record(QStringLiteral("2026-03-27T23:00:00.000Z"), 3000, 30), // 28 Mar 00:00
        FakeMetricsPeer::record(QStringLiteral("2026-03-27T22:59:59.999Z"), 1, 1), // 27 Mar 23:59:59.999: out
    };
    // Picked the wrong way round: both days count in full.
    model->applyCustomRange(QDate(2026, 3, 30), QDate(2026, 3, 28));
    ASSERT_TRUE(callsEnded(1));
    // The range is added up from the records list, so the stats route must not be asked at all.
    EXPECT_TRUE(statsRequests().isEmpty());
    const QList<FakeRequest> pages = service.requests("GET", FakeMetricsPeer::listPath);
    ASSERT_EQ(pages.size(), 1);
    // The query carries no dates: the peer lists everything, and records outside the range are
    // dropped on this side. Five records fit into one page of 100.
    EXPECT_EQ(pages.first().query, QStringLiteral("page=1&limit=100&period=all"));
    EXPECT_EQ(pages.first().header("Authorization"), "Bearer " + kAliceToken.toUtf8());
    // The range starts at midnight of 28 March in UTC+1, 23:00Z the day before, and ends at the
    // midnight after 30 March in UTC+2, 22:00Z. The end is exclusive: the record at exactly
    // 22:00:00.000Z is out, the one a millisecond earlier is in.
    EXPECT_TRUE(logText().contains(QStringLiteral("Fetching user stats via metrics list (custom range) "
                                                  "from=2026-03-27T23:00:00.000Z to=2026-03-30T22:00:00.000Z")));
    ASSERT_TRUE(model->stats());
    EXPECT_FALSE(model->isLoading());
    const UsageStats& range = *model->stats();
    // Three records remain: 10 + 20 + 30 = 60 words and 1000 + 2000 + 3000 = 6000 ms, which makes
    // 20 words and 2000 ms on average.
    EXPECT_EQ(range.totalSessions, 3);
    EXPECT_EQ(range.totalWords, 60);
    EXPECT_EQ(range.totalDurationMs, 6000);
    EXPECT_EQ(range.thisWeekSessions, 3);
    EXPECT_EQ(range.averageWordsPerSession, 20.0);
    EXPECT_EQ(range.averageDurationMs, 2000.0);

    // One day: the 23 hours of the switch day.
    model->applyCustomRange(QDate(2026, 3, 29), QDate(2026, 3, 29));
    ASSERT_TRUE(callsEnded(2));
    // From 23:00Z to 22:00Z is 23 hours. Only the record at 01:30Z falls inside, with its 20
    // words.
    EXPECT_TRUE(logText().contains(QStringLiteral("Fetching user stats via metrics list (custom range) "
                                                  "from=2026-03-28T23:00:00.000Z to=2026-03-29T22:00:00.000Z")));
    EXPECT_EQ(shownSessions(), 1);
    EXPECT_EQ(model->stats()->totalWords, 20);

    // Clearing the range asks the period again.
    model->clearCustomRange();
    ASSERT_TRUE(callsEnded(3));
    ASSERT_EQ(statsRequests().size(), 1);
    EXPECT_EQ(shownSessions(), 1000);
}

TEST_F(UsageServerTotalsTest, FailedAnswersShowTheirSentences)
{
    // Whatever the service answered, the page says it in a sentence of the
    // interface language; the status and the service's detail go to the log.
    const QString unreachable = LocalizationManager::shared().t(QStringLiteral("usage.error.network"));
    const QString serviceFailed = networkFailureDescription(NetworkFailure::serviceFailed);
    const QString other = networkFailureDescription(NetworkFailure::other);
    // Answers of 500 and above read as a failed service, a lost connection or a failed refresh as
    // unreachable, and the remaining rows as the general sentence.
    const struct {
        const char* name;
        FakeAnswer answer;
        QString text;
        // The log gives the length of a plain text answer, not its words: "down for maintenance"
        // has 20 characters, and the two bytes that are not UTF-8 come out as 0.
        QString logged; // the end of the log line "Usage totals failed: ..."
    } cases[] = {
        {"server text", FakeAnswer::text(500, "down for maintenance"), serviceFailed,
            QStringLiteral("HTTP 500, answer of 20 characters")},
        {"body not UTF-8", FakeAnswer::text(503, QByteArray("\xc3\x28", 2)), serviceFailed,
            QStringLiteral("HTTP 503, answer of 0 characters")},
        {"not found, with the service's detail",
            FakeAnswer::json(404, QJsonObject {{QStringLiteral("detail"), QStringLiteral("Not Found")}}), other,
            QStringLiteral("HTTP 404, detail: Not Found")},
        {"no content is no success", FakeAnswer::text(204, {}), other,
            QStringLiteral("HTTP 204, answer of 0 characters")},
        {"incomplete totals", FakeAnswer::json(200, QJsonObject {{QStringLiteral("total_sessions"), 3}}), other,
            QStringLiteral("Failed to decode response: ")},
        {"connection dropped", FakeAnswer::dropped(), unreachable, QStringLiteral("Network error: ")},
        {"401 and the refresh fails", FakeAnswer::text(401, "expired"), unreachable,
            QStringLiteral("Network error: ")},
    };
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
    // exception is thereby kept in the task and rises where the refresh is awaited, not out of the
    // call itself.
    AccessTokenRefresh::setShared([]() -> QCoro::Task<void> {
        throw AuthError::tokenExchangeFailed(QStringLiteral("Status 400"));
        co_return;
    });
    int calls = 0;
    for (const auto& c : cases) {
        service.route("GET", FakeMetricsPeer::statsPath, c.answer);
        // Only the text logged from here on is searched. Without the cut, the "Network error: "
        // line of the dropped connection would also satisfy the 401 row after it.
        const qsizetype logged = logText().size();
        model->startLoad();
        ASSERT_TRUE(callsEnded(++calls)) << c.name;
        EXPECT_FALSE(model->isLoading()) << c.name;
        ASSERT_TRUE(model->error()) << c.name;
        EXPECT_EQ(*model->error(), c.text) << c.name;
        EXPECT_TRUE(logText().mid(logged).contains(QStringLiteral("Usage totals failed: ") + c.logged))
            << c.name << ": " << logText().mid(logged).toStdString();
    }

    // A failing page of a custom range shows the page's failure.
    service.route("GET", FakeMetricsPeer::listPath, FakeAnswer::text(502, "bad gateway"));
    model->applyCustomRange(QDate(2026, 3, 28), QDate(2026, 3, 30));
    ASSERT_TRUE(callsEnded(++calls));
    EXPECT_EQ(model->error(), serviceFailed);

    // Signed out: no request goes out.
    service.clearLog();
    tokens->setAccessToken(std::nullopt);
    model->startLoad();
    ASSERT_TRUE(callsEnded(++calls));
    EXPECT_EQ(model->error(), LocalizationManager::shared().t(QStringLiteral("usage.error.notSignedIn")));
    EXPECT_TRUE(service.requests().isEmpty());
}

TEST_F(UsageServerTotalsTest, ADelayedAnswerOvertakenByAModeSwitchNeverShows)
{
    holdAnswers = true;
    model->startLoad();
    // Waiting for the request to arrive makes sure the mode changes while the call is under way,
    // not before it was sent.
    ASSERT_TRUE(heldRequests(1));
    // The local count shows at once.
    model->selectMode(UsageMode::regular);
    EXPECT_FALSE(model->isLoading());
    EXPECT_EQ(shownSessions(), 1);
    EXPECT_EQ(model->stats()->totalWords, 5);

    // The answer of 1000 sessions now comes in for a mode that has been left; the local session
    // and its 5 words have to stay.
    gates[0]->open();
    ASSERT_TRUE(callsEnded(1));
    EXPECT_FALSE(model->isLoading());
    EXPECT_FALSE(model->error());
    EXPECT_EQ(shownSessions(), 1);
    EXPECT_EQ(model->stats()->totalWords, 5);

    // Back to all and away again before the answer: still the local count.
    model->selectMode(UsageMode::all);
    ASSERT_TRUE(heldRequests(2));
    EXPECT_TRUE(model->isLoading());
    model->selectMode(UsageMode::meeting);
    EXPECT_FALSE(model->isLoading());
    // Alice's one record does not count as a meeting. The result is 0 and not -1, so local totals
    // are there, only empty.
    EXPECT_EQ(shownSessions(), 0);
    gates[1]->open();
    ASSERT_TRUE(callsEnded(2));
    EXPECT_EQ(shownSessions(), 0);
    EXPECT_FALSE(model->isLoading());
}

TEST_F(UsageServerTotalsTest, AnotherAccountsDelayedAnswerNeverShows)
{
    for (const bool aliceAnswersFirst : {true, false}) {
        SCOPED_TRACE(aliceAnswersFirst ? "Alice's answer first" : "Bob's answer first");
        // Each round starts afresh: the model of the last round is gone before the counters are
        // reset, so that calls and gates are numbered from the start again.
        model = makeModel();
        metrics->ended = 0;
        gates.clear();
        service.clearLog();
        tokens->setAccessToken(kAliceToken);
        user = kAlice;
        holdAnswers = true;

        model->startLoad();
        ASSERT_TRUE(heldRequests(1));
        // No startLoad follows: the notification alone has to make the model drop Alice's state
        // and ask again with Bob's token.
        switchAccount(kBobToken, kBob);
        EXPECT_TRUE(model->isLoading());
        EXPECT_FALSE(model->stats());
        ASSERT_TRUE(heldRequests(2));
        ASSERT_EQ(statsRequests().size(), 2);
        EXPECT_EQ(statsRequests().at(0).header("Authorization"), "Bearer " + kAliceToken.toUtf8());
        EXPECT_EQ(statsRequests().at(1).header("Authorization"), "Bearer " + kBobToken.toUtf8());

        const auto alice = gates[0];
        const auto bob = gates[1];
        if (aliceAnswersFirst) {
            alice->open();
            ASSERT_TRUE(callsEnded(1));
            // Alice's call has ended, but the page is still waiting for Bob's, so her answer may
            // neither show nor end the loading state.
            EXPECT_TRUE(model->isLoading());
            EXPECT_FALSE(model->stats());
            bob->open();
            ASSERT_TRUE(callsEnded(2));
        } else {
            bob->open();
            ASSERT_TRUE(callsEnded(1));
            EXPECT_EQ(shownSessions(), 2000);
            // Alice's 1000 arrives last, after Bob's 2000 is on the page, and must not replace it.
            alice->open();
            ASSERT_TRUE(callsEnded(2));
        }
        EXPECT_FALSE(model->isLoading());
        EXPECT_FALSE(model->error());
        EXPECT_EQ(shownSessions(), 2000);
        // Bob's own day in the chart.
        ASSERT_FALSE(model->dailyData().empty());
        // The 6 words are Bob's local record from SetUp; Alice's would give 5.
        EXPECT_EQ(model->dailyData().back().words, 6);
    }
}

} // namespace
