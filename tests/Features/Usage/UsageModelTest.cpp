#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Features/Usage/UsageModel.h"
#include "UsageFixture.h"

#include <numeric>

namespace {

class UsageModelTest : public UsageFixture {
protected:
    void SetUp() override
    {
        UsageFixture::SetUp();
        add(kAlice, local(QDate(2026, 3, 29), 10), 100, 60000);
        add(kAlice, local(kToday, 8), 40, 90000, true);
        add(kBob, local(kToday, 9), 7, 1000);
        context().save();
        model = std::make_unique<UsageModel>(context(), [this] { return user; });
    }
    void TearDown() override
    {
        model.reset();
        UsageFixture::TearDown();
    }

    QString user = kAlice;
    std::unique_ptr<UsageModel> model;
};

// The totals and the chart under them count the same records, whatever the
// mode, period or range: the mode all counts dictations and meetings alike.
TEST_F(UsageModelTest, TotalsAddUpToTheChartsPointsInEveryModePeriodAndRange)
{
    const auto chartWords = [this] {
        return std::accumulate(model->dailyData().begin(), model->dailyData().end(), qint64(0),
                               [](qint64 sum, const DailyPoint& point) { return sum + point.words; });
    };
    const auto chartSessions = [this] {
        return std::accumulate(model->dailyData().begin(), model->dailyData().end(), qint64(0),
                               [](qint64 sum, const DailyPoint& point) { return sum + point.sessions; });
    };
    EXPECT_TRUE(model->isLoading());
    model->loadDailyData();
    model->startLoad();
    EXPECT_FALSE(model->isLoading());
    EXPECT_FALSE(model->error());
    ASSERT_TRUE(model->stats());
    EXPECT_EQ(model->stats()->totalSessions, 2);
    EXPECT_EQ(model->stats()->totalWords, 140);
    EXPECT_EQ(model->stats()->totalDurationMs, 150000);
    EXPECT_EQ(chartWords(), 140);

    for (const UsageMode mode : {UsageMode::all, UsageMode::regular, UsageMode::meeting}) {
        model->selectMode(mode);
        for (const DatePeriod period : {DatePeriod::today, DatePeriod::week, DatePeriod::month, DatePeriod::all}) {
            model->selectPeriod(period);
            SCOPED_TRACE(testing::Message() << rawValue(mode).toStdString() << ' ' << rawValue(period).toStdString());
            ASSERT_TRUE(model->stats());
            EXPECT_EQ(model->stats()->totalWords, chartWords());
            EXPECT_EQ(model->stats()->totalSessions, chartSessions());
        }
        model->applyCustomRange(QDate(2026, 3, 30), QDate(2026, 3, 28));
        EXPECT_EQ(model->stats()->totalWords, chartWords());
        model->clearCustomRange();
    }
}

TEST_F(UsageModelTest, AnotherAccountsTotalsAndPointsReplaceTheFirstOnes)
{
    model->startLoad();
    model->loadDailyData();
    EXPECT_EQ(model->stats()->totalSessions, 2);
    user = kBob;
    NotificationCenter::shared().post(NotificationNames::authUserDidChange);
    EXPECT_FALSE(model->isLoading());
    ASSERT_TRUE(model->stats());
    EXPECT_EQ(model->stats()->totalSessions, 1);
    EXPECT_EQ(model->stats()->totalWords, 7);
    // Bob's daily points were reloaded with the account.
    EXPECT_EQ(model->dailyData().back().words, 7);
}

TEST_F(UsageModelTest, LocalTotalsAndDailyReloadsFollowTheFilters)
{
    model->selectMode(UsageMode::meeting);
    EXPECT_EQ(model->stats()->totalWords, 40);
    model->selectPeriod(DatePeriod::week);
    EXPECT_EQ(model->chartDaysBack(), 7);
    EXPECT_EQ(model->dailyData().size(), 7u);
    EXPECT_EQ(model->dailyData().back().meetingMinutes, 1.5);
    EXPECT_FALSE(model->isSingleDay());
    model->selectPeriod(DatePeriod::today);
    EXPECT_TRUE(model->isSingleDay());

    // The selection is looked up again by date after a reload.
    model->selectPeriod(DatePeriod::week);
    model->setSelectedDate(local(kToday, 3));
    EXPECT_EQ(model->selectedDay()->meetingMinutes, 1.5);
    model->selectMode(UsageMode::regular);
    EXPECT_EQ(model->selectedDay()->date, kToday);
    EXPECT_EQ(model->selectedDay()->meetingMinutes, 0);
    model->setSelectedDate(std::nullopt);
    EXPECT_FALSE(model->selectedDay());

    // The metric only switches the plotted value.
    model->selectMetric(UsageMetric::ai);
    EXPECT_EQ(model->chartYMax(), 10);

    // Clearing a range goes back to the period.
    model->applyCustomRange(QDate(2026, 3, 29), QDate(2026, 3, 29));
    EXPECT_EQ(model->dailyData().size(), 1u);
    EXPECT_EQ(model->stats()->totalWords, 100);
    model->clearCustomRange();
    EXPECT_FALSE(model->useCustomDates());
    EXPECT_EQ(model->dailyData().size(), 7u);
}

TEST_F(UsageModelTest, AFailedLocalFetchShowsItsTextAndKeepsThePoints)
{
    model->selectMode(UsageMode::regular);
    const auto points = model->dailyData();
    ASSERT_FALSE(points.empty());
    rawSql(storePath(), {QStringLiteral("DROP TABLE ZTRANSCRIPTIONRECORD")});
    model->startLoad();
    EXPECT_EQ(model->error(), QStringLiteral("Failed to load local records"));
    EXPECT_EQ(model->stats()->totalWords, 100);
    model->loadDailyData();
    EXPECT_EQ(model->dailyData(), points);
}

} // namespace
