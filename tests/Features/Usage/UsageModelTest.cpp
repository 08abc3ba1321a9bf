/*
 * Drives the usage model against a store and a metrics client whose answers are held back, so that
 * requests can overlap in a chosen order. The mode all asks the service and the other modes count
 * in the store. Each request is recorded as a call, and the test later answers or fails that call
 * to see whether the model accepts the result or drops it as outdated. The daily points come from
 * the store in every mode used here.
 */
#include "Async/AsyncEvent.h"
#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Features/Usage/UsageModel.h"
#include "Localization/LocalizationManager.h"
#include "Services/Metrics/MetricsServiceProtocol.h"
#include "Services/Network/NetworkFailure.h"
#include "UsageFixture.h"

#include <QCoreApplication>

namespace {

// A metrics client whose answers the test releases one by one.
class HeldMetrics : public MetricsServiceProtocol {
public:
    // The test and the waiting coroutine share one call. Either the answer or the error must be
    // filled in before released is set, because the coroutine reads them as soon as it resumes.
    struct Call {
        std::optional<QString> period;
        QDateTime from, to;
        AsyncEvent released;
        std::optional<UserStats> answer;
        std::optional<MetricsError> error;
    };
    std::vector<std::shared_ptr<Call>> calls;

    bool isReporting() const override { return false; }
    std::optional<MetricsError> lastError() const override { return std::nullopt; }
    QCoro::Task<UserStats> fetchUserStats(std::optional<QString> period) override
    {
        // The call is recorded in a plain function before the coroutine starts, so the test can
        // count requests right after triggering them.
        auto call = std::make_shared<Call>();
        call->period = period;
        calls.push_back(call);
        return wait(call);
    }
    QCoro::Task<UserStats> fetchUserStats(std::optional<QString>, std::optional<QDateTime>, std::optional<QDateTime>) override
    {
        // The model is expected to use the other two fetches; a request through this overload
        // throws at once and leaves no call behind.
        throw MetricsError::invalidResponse();
    }
    QCoro::Task<UserStats> fetchUserStatsCustomRange(QDateTime from, QDateTime to) override
    {
        auto call = std::make_shared<Call>();
        call->from = from;
        call->to = to;
        calls.push_back(call);
        return wait(call);
    }

    static void answer(const std::shared_ptr<Call>& call, qint64 sessions)
    {
        UserStats stats;
        stats.totalSessions = sessions;
        call->answer = stats;
        call->released.set();
        // Processing events lets the resumed coroutine and the model's continuation finish, so
        // tests can check the model directly after this returns.
        QCoreApplication::processEvents();
    }
    static void fail(const std::shared_ptr<Call>& call, const MetricsError& error)
    {
        call->error = error;
        call->released.set();
        QCoreApplication::processEvents();
    }

private:
    // The pointer is taken by value so that the coroutine's frame keeps the call alive while it is
    // suspended; a reference could dangle.
    static QCoro::Task<UserStats> wait(std::shared_ptr<Call> call)
    {
        co_await call->released;
        // The error is checked first because a failed call has no answer to dereference.
        if (call->error)
            throw *call->error;
        co_return *call->answer;
    }
};

class UsageModelTest : public UsageFixture {
protected:
    void SetUp() override
    {
        UsageFixture::SetUp();
        add(kAlice, local(QDate(2026, 3, 29), 10), 100, 60000);
        add(kAlice, local(kToday, 8), 40, 90000, true);
        add(kBob, local(kToday, 9), 7, 1000);
        context().save();
        // The client and the user are handed over as functions, so a test can assign another user
        // later and the model will see it.
        model = std::make_unique<UsageModel>(
            context(), [this] { return metrics; }, [this] { return user; });
    }
    void TearDown() override
    {
        // The model works on the fixture's context, so it has to go before the store is torn down.
        model.reset();
        UsageFixture::TearDown();
    }

    std::shared_ptr<HeldMetrics> metrics = std::make_shared<HeldMetrics>();
    QString user = kAlice;
    std::unique_ptr<UsageModel> model;
};

TEST_F(UsageModelTest, ServerTotalsAskThePeriodOrTheWholeDaysOfTheRange)
{
    // The model reports loading even before the first load starts, so an untouched model does not
    // look like an empty result.
    EXPECT_TRUE(model->isLoading());
    model->startLoad();
    ASSERT_EQ(metrics->calls.size(), 1u);
    EXPECT_EQ(metrics->calls[0]->period, QStringLiteral("all"));
    HeldMetrics::answer(metrics->calls[0], 12);
    EXPECT_FALSE(model->isLoading());
    EXPECT_EQ(model->stats()->totalSessions, 12);

    model->selectPeriod(DatePeriod::week);
    ASSERT_EQ(metrics->calls.size(), 2u);
    EXPECT_EQ(metrics->calls[1]->period, QStringLiteral("week"));
    EXPECT_TRUE(model->isLoading());
    EXPECT_EQ(model->stats()->totalSessions, 12); // kept while loading

    // End before start: from the start of the earlier day to the start of the day after the later.
    model->applyCustomRange(QDate(2026, 3, 30), QDate(2026, 3, 28));
    ASSERT_EQ(metrics->calls.size(), 3u);
    EXPECT_EQ(metrics->calls[2]->from, local(QDate(2026, 3, 28), 0));
    EXPECT_EQ(metrics->calls[2]->to, local(QDate(2026, 3, 31), 0));
    EXPECT_EQ(metrics->calls[2]->from.secsTo(metrics->calls[2]->to), 3 * 86400 - 3600); // holds the 23-hour day

    // A range of one day still reaches to the next midnight; equal start and end times would cover
    // nothing.
    model->applyCustomRange(QDate(2026, 3, 5), QDate(2026, 3, 5));
    EXPECT_EQ(metrics->calls[3]->from, local(QDate(2026, 3, 5), 0));
    EXPECT_EQ(metrics->calls[3]->to, local(QDate(2026, 3, 6), 0));

    // A failure shows its sentence and keeps the totals; only the newest load writes.
    const QString serviceFailed = networkFailureDescription(NetworkFailure::serviceFailed);
    // This is the newest request, while calls 1 and 2 are still open. The model shows its own
    // sentence for a failed service, not the server's text "down".
    HeldMetrics::fail(metrics->calls[3], MetricsError::serverError(500, QStringLiteral("down")));
    EXPECT_EQ(model->error(), serviceFailed);
    EXPECT_EQ(model->stats()->totalSessions, 12);
    EXPECT_FALSE(model->isLoading());
    // The late answers 99 and 98 must neither replace the totals nor clear the error of the newer
    // request.
    HeldMetrics::answer(metrics->calls[1], 99);
    HeldMetrics::answer(metrics->calls[2], 98);
    EXPECT_EQ(model->error(), serviceFailed);
    EXPECT_EQ(model->stats()->totalSessions, 12);

    model->startLoad();
    // A missing sign-in has its own text, separate from the general service failure.
    HeldMetrics::fail(metrics->calls[4], MetricsError::notAuthenticated());
    EXPECT_EQ(model->error(), LocalizationManager::shared().t(QStringLiteral("usage.error.notSignedIn")));
}

TEST_F(UsageModelTest, AnOvertakenAnswerNeverShows)
{
    model->startLoad();
    // A mode switch counts locally at once; the service's late answer is dropped.
    model->selectMode(UsageMode::regular);
    EXPECT_FALSE(model->isLoading());
    // Only the dictation of 29 March with its 100 words counts; Alice's other record is a meeting.
    EXPECT_EQ(model->stats()->totalSessions, 1);
    EXPECT_EQ(model->stats()->totalWords, 100);
    HeldMetrics::answer(metrics->calls[0], 500);
    EXPECT_FALSE(model->isLoading());
    EXPECT_EQ(model->stats()->totalSessions, 1);

    model->selectMode(UsageMode::all);
    ASSERT_EQ(metrics->calls.size(), 2u);
    // The account changes while Alice's totals are on their way.
    user = kBob;
    NotificationCenter::shared().post(NotificationNames::authUserDidChange);
    EXPECT_TRUE(model->isLoading());
    // A change of period keeps the old totals on screen, but a change of account clears them, so
    // Alice's numbers do not stand under Bob's name.
    EXPECT_FALSE(model->stats());
    ASSERT_EQ(metrics->calls.size(), 3u);
    HeldMetrics::answer(metrics->calls[1], 41);
    // Alice's answer is dropped without ending the loading state, which now belongs to Bob's
    // request.
    EXPECT_TRUE(model->isLoading());
    EXPECT_FALSE(model->stats());
    HeldMetrics::answer(metrics->calls[2], 7);
    EXPECT_FALSE(model->isLoading());
    EXPECT_EQ(model->stats()->totalSessions, 7);
    // Bob's daily points were reloaded with the account.
    EXPECT_EQ(model->dailyData().back().words, 7);
}

TEST_F(UsageModelTest, LocalTotalsAndDailyReloadsFollowTheFilters)
{
    model->selectMode(UsageMode::meeting);
    EXPECT_TRUE(metrics->calls.empty()); // local modes never ask the service
    EXPECT_EQ(model->stats()->totalWords, 40);
    model->selectPeriod(DatePeriod::week);
    EXPECT_EQ(model->chartDaysBack(), 7);
    EXPECT_EQ(model->dailyData().size(), 7u);
    // The last point is today, as no record lies after it here, and its 90000 ms make 1.5 minutes.
    EXPECT_EQ(model->dailyData().back().meetingMinutes, 1.5);
    EXPECT_FALSE(model->isSingleDay());
    model->selectPeriod(DatePeriod::today);
    EXPECT_TRUE(model->isSingleDay());

    // The selection is looked up again by date after a reload.
    model->selectPeriod(DatePeriod::week);
    model->setSelectedDate(local(kToday, 3));
    EXPECT_EQ(model->selectedDay()->meetingMinutes, 1.5);
    // The switch replaces all points. The selected day must come from the new ones, which is why
    // its meeting minutes drop from 1.5 to 0 while the date stays.
    model->selectMode(UsageMode::regular);
    EXPECT_EQ(model->selectedDay()->date, kToday);
    EXPECT_EQ(model->selectedDay()->meetingMinutes, 0);
    model->setSelectedDate(std::nullopt);
    EXPECT_FALSE(model->selectedDay());

    // The metric only switches the plotted value.
    model->selectMetric(UsageMetric::ai);
    EXPECT_TRUE(metrics->calls.empty());
    // No point has an AI value, so the axis falls back to its lower limit of 10.
    EXPECT_EQ(model->chartYMax(), 10);

    // Clearing a range goes back to the period.
    model->applyCustomRange(QDate(2026, 3, 29), QDate(2026, 3, 29));
    EXPECT_EQ(model->dailyData().size(), 1u);
    EXPECT_EQ(model->stats()->totalWords, 100);
    // The week chosen before the range is still remembered, which brings the seven points back.
    model->clearCustomRange();
    EXPECT_FALSE(model->useCustomDates());
    EXPECT_EQ(model->dailyData().size(), 7u);
}

TEST_F(UsageModelTest, AFailedLocalFetchShowsItsTextAndKeepsThePoints)
{
    model->selectMode(UsageMode::regular);
    // A copy is needed here, since the comparison at the end must be with the points as they were
    // before the failure.
    const auto points = model->dailyData();
    ASSERT_FALSE(points.empty());
    // Dropping the table behind the model's back makes the next fetch fail while the model itself
    // stays intact.
    rawSql(storePath(), {QStringLiteral("DROP TABLE ZTRANSCRIPTIONRECORD")});
    model->startLoad();
    EXPECT_EQ(model->error(), QStringLiteral("Failed to load local records"));
    EXPECT_EQ(model->stats()->totalWords, 100);
    // The points are loaded separately from the totals, so their failure is provoked separately
    // too; the old points must stay instead of turning into an empty chart.
    model->loadDailyData();
    EXPECT_EQ(model->dailyData(), points);
}

} // namespace
