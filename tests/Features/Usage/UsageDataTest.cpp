/*
 * Checks how stored dictations and meetings turn into usage figures: a period or custom range
 * becomes a day window, which then filters the totals and the daily series. The series in turn
 * feeds the chart's upper bound and the lookup of the day nearest to a selected time. The
 * fixture's records sit on the edges that matter, namely the first day of the week, the 23-hour
 * day, today and a day after it. The tests of the axis marks need no store and run without the
 * fixture.
 */
#include "Features/Usage/UsageData.h"
#include "UsageFixture.h"

using namespace UsageData;

namespace {

// Alice: dictations on seven days (one the day before the week, one after today),
// a meeting early on the short day of the clock change; Bob: a meeting today.
class UsageDataTest : public UsageFixture {
protected:
    void SetUp() override
    {
        // The base must run first: it switches the time zone to Berlin, and local() reads its
        // hours in that zone.
        UsageFixture::SetUp();
        add(kAlice, local(QDate(2026, 2, 15), 10), 1, 1000);
        add(kAlice, local(QDate(2026, 3, 25), 23, 30), 50, 30000);
        add(kAlice, local(QDate(2026, 3, 26), 10), 100, 60000);
        add(kAlice, local(QDate(2026, 3, 29), 1, 30), 200, 120000, true);
        add(kAlice, local(QDate(2026, 3, 29), 23, 30), 10, 6000);
        // This is 23.5 real hours after the previous midnight, so grouping by blocks of 24 hours
        // would put it on 29 March.
        add(kAlice, local(QDate(2026, 3, 30), 0, 30), 3, 500);
        add(kAlice, local(kToday, 8), 40, 90000);
        add(kAlice, local(QDate(2026, 4, 3), 9), 7, 1000);
        add(kBob, local(kToday, 9), 1000, 600000, true);
        context().save();
    }
    // The oldest day matters only for the period all, where Alice's first record moves the start
    // back to 15 February.
    std::optional<DayWindow> preset(DatePeriod period)
    {
        return presetWindow(period, kToday, oldestRecordDay(context(), kAlice));
    }
};

struct Totals {
    qint64 sessions, words, durationMs, weekSessions, weekWords, weekDurationMs;
};

void expectTotals(const UsageStats& s, const Totals& t, const std::string& what)
{
    EXPECT_EQ(s.totalSessions, t.sessions) << what;
    EXPECT_EQ(s.totalWords, t.words) << what;
    EXPECT_EQ(s.totalDurationMs, t.durationMs) << what;
    EXPECT_EQ(s.thisWeekSessions, t.weekSessions) << what;
    EXPECT_EQ(s.thisWeekWords, t.weekWords) << what;
    EXPECT_EQ(s.thisWeekDurationMs, t.weekDurationMs) << what;
    // The averages are derived here instead of being listed per case: 47 words in 2 sessions must
    // give 23.5. With no sessions they must be 0, not the result of a division by zero.
    const double n = double(t.sessions);
    EXPECT_DOUBLE_EQ(s.averageWordsPerSession, t.sessions ? double(t.words) / n : 0.0) << what;
    EXPECT_DOUBLE_EQ(s.averageDurationMs, t.sessions ? double(t.durationMs) / n : 0.0) << what;
}

TEST_F(UsageDataTest, LocalTotalsPerPeriodModeAndRange)
{
    // A preset window has no upper end, so the record dated after today counts too.
    struct Case {
        const char* what;
        UsageMode mode;
        std::optional<DayWindow> window;
        Totals totals;
    };
    // The last three numbers count records that pass the window and also fall on 26 March or
    // later. For the month this gives 210 words but 160 for the week, as the 50 words of 25 March
    // drop out; for today both are 47, because the window is narrower than the week.
    const std::vector<Case> cases{
        {"regular today", UsageMode::regular, preset(DatePeriod::today), {2, 47, 91000, 2, 47, 91000}},
        // Seven days: 25 March at 23:30 lies before the week.
        {"regular week", UsageMode::regular, preset(DatePeriod::week), {5, 160, 157500, 5, 160, 157500}},
        {"regular month", UsageMode::regular, preset(DatePeriod::month), {6, 210, 187500, 5, 160, 157500}},
        {"regular all", UsageMode::regular, std::nullopt, {7, 211, 188500, 5, 160, 157500}},
        {"meeting all", UsageMode::meeting, std::nullopt, {1, 200, 120000, 1, 200, 120000}},
        {"meeting today", UsageMode::meeting, preset(DatePeriod::today), {0, 0, 0, 0, 0, 0}},
        // The mode all counts both kinds.
        {"all all", UsageMode::all, std::nullopt, {8, 411, 308500, 6, 360, 277500}},
        // Reversed range, both ends included, nothing after its last day.
        {"regular 29..26 March", UsageMode::regular, customWindow(QDate(2026, 3, 29), QDate(2026, 3, 26)), {2, 110, 66000, 2, 110, 66000}},
        {"regular 30 March only", UsageMode::regular, customWindow(QDate(2026, 3, 30), QDate(2026, 3, 30)), {1, 3, 500, 1, 3, 500}},
    };
    for (const Case& c : cases)
        expectTotals(localTotals(context(), kAlice, c.mode, c.window, kToday), c.totals, c.what);

    // A user without records gets zeros throughout, averages included.
    expectTotals(localTotals(context(), QStringLiteral("carol"), UsageMode::regular, std::nullopt, kToday), {0, 0, 0, 0, 0, 0},
                 "no records");
    // The window is built with Alice's oldest record, which does no harm here because today starts
    // at kToday whoever is asked about.
    expectTotals(localTotals(context(), kBob, UsageMode::meeting, preset(DatePeriod::today), kToday), {1, 1000, 600000, 1, 1000, 600000},
                 "other user");
}

TEST_F(UsageDataTest, WindowsOfEachPeriod)
{
    struct Case {
        DatePeriod period;
        QDate first;
        qint64 days;
    };
    // Both ends count as days: 26 March to 1 April is 7, and 15 February to 1 April is 14 + 31 + 1
    // = 46.
    for (const Case& c : {Case{DatePeriod::today, kToday, 1}, Case{DatePeriod::week, QDate(2026, 3, 26), 7},
                          Case{DatePeriod::month, QDate(2026, 3, 3), 30},
                          // All time starts at the oldest record's own day.
                          Case{DatePeriod::all, QDate(2026, 2, 15), 46}}) {
        const DayWindow w = *preset(c.period);
        EXPECT_EQ(w.first, c.first) << rawValue(c.period).toStdString();
        // The last day is today even though Alice has a record on 3 April. For presets it sets the
        // length of the window, while totals and series still take in later records.
        EXPECT_EQ(w.last, kToday);
        EXPECT_EQ(w.dayCount(), c.days);
    }
    // At least a week; thirty days without any record.
    EXPECT_EQ(presetWindow(DatePeriod::all, kToday, QDate(2026, 3, 30)).dayCount(), 7);
    EXPECT_EQ(presetWindow(DatePeriod::all, kToday, std::nullopt).dayCount(), 30);
    EXPECT_EQ(customWindow(QDate(2026, 3, 7), QDate(2026, 3, 1)).dayCount(), 7);

    // The pairs sit on both sides of each threshold: the stride changes after 7, 14 and 30 days.
    const std::vector<std::pair<qint64, int>> strides{{1, 1}, {7, 1}, {8, 2}, {14, 2}, {15, 5}, {30, 5}, {31, 10}, {46, 10}};
    for (const auto& [days, stride] : strides)
        EXPECT_EQ(chartXStride(days), stride) << days;
}

TEST_F(UsageDataTest, DailySeriesCountsLocalDaysAcrossTheClockChange)
{
    // Points come oldest first, one per day, so the indexes below count days from 26 March until
    // the jump to 3 April.
    const auto week = dailySeries(context(), kAlice, UsageMode::all, *preset(DatePeriod::week), kToday);
    // Seven prefilled days plus the day after today that holds a record.
    ASSERT_EQ(week.size(), 8u);
    EXPECT_EQ(week.front().date, QDate(2026, 3, 26));
    EXPECT_EQ(week[6].date, kToday);
    EXPECT_EQ(week[7].date, QDate(2026, 4, 3));
    // The meeting and the late dictation fall on the same day: 200 + 10 words, and 120000 + 6000
    // ms make 2.1 minutes, of which 2.0 are meeting time.
    const DailyPoint& shortDay = week[3];
    EXPECT_EQ(shortDay.date, QDate(2026, 3, 29));
    EXPECT_EQ(shortDay.words, 210);
    EXPECT_EQ(shortDay.sessions, 2);
    EXPECT_DOUBLE_EQ(shortDay.durationMinutes, 2.1);
    EXPECT_DOUBLE_EQ(shortDay.meetingMinutes, 2.0);
    EXPECT_EQ(week[4].words, 3); // 00:30 after the 23-hour day belongs to 30 March
    // 31 March has no record but keeps its place as a zero point, so the chart has no gap.
    EXPECT_EQ(week[5].sessions, 0);
    EXPECT_EQ(chartYMax(week, UsageMetric::words), 210);
    // The upper bound does not go below 10: the largest meeting value is 2.0 and the AI value is
    // 0, yet both give 10.
    EXPECT_EQ(chartYMax(week, UsageMetric::meetings), 10);
    EXPECT_EQ(chartYMax(week, UsageMetric::ai), 10);
    EXPECT_EQ(shortDay.value(UsageMetric::words), 210);
    EXPECT_EQ(shortDay.value(UsageMetric::meetings), 2.0);
    EXPECT_EQ(shortDay.value(UsageMetric::ai), 0);

    const auto all = dailySeries(context(), kAlice, UsageMode::all, *preset(DatePeriod::all), kToday);
    // The 46 days of the window plus 3 April.
    ASSERT_EQ(all.size(), 47u);
    EXPECT_EQ(all.front().date, QDate(2026, 2, 15));
    EXPECT_EQ(all.front().words, 1);

    EXPECT_EQ(dailySeries(context(), kAlice, UsageMode::all, *preset(DatePeriod::month), kToday).size(), 31u);
    EXPECT_EQ(dailySeries(context(), QStringLiteral("carol"), UsageMode::all, *preset(DatePeriod::today), kToday).size(), 1u);

    // A custom range covers its last day and nothing after it, whichever way round.
    const auto range = dailySeries(context(), kAlice, UsageMode::all, customWindow(kToday, QDate(2026, 3, 30)), kToday);
    // 30 March, 31 March and 1 April; unlike a preset, a custom range leaves out 3 April.
    ASSERT_EQ(range.size(), 3u);
    EXPECT_EQ(range.front().date, QDate(2026, 3, 30));
    EXPECT_EQ(range.back().date, kToday);
    EXPECT_EQ(range.back().words, 40);

    const auto regular = dailySeries(context(), kAlice, UsageMode::regular, *preset(DatePeriod::week), kToday);
    const auto meeting = dailySeries(context(), kAlice, UsageMode::meeting, *preset(DatePeriod::week), kToday);
    for (const DailyPoint& p : regular)
        EXPECT_EQ(p.meetingMinutes, 0);
    // The modes split the 210 words of 29 March into 10 dictated and 200 from the meeting.
    EXPECT_EQ(regular[3].words, 10);
    // Seven points and not eight: the record on 3 April is a dictation, so meeting mode has no
    // reason to add that day.
    ASSERT_EQ(meeting.size(), 7u);
    for (const DailyPoint& p : meeting)
        EXPECT_EQ(p.meetingMinutes, p.durationMinutes);
    EXPECT_EQ(meeting[3].words, 200);
}

TEST_F(UsageDataTest, SelectionTakesTheNearestDayStartTiesToTheEarlier)
{
    const auto week = dailySeries(context(), kAlice, UsageMode::all, *preset(DatePeriod::week), kToday);
    struct Case {
        QDateTime at;
        QDate expected;
    };
    // Noon on 26 March is equally far from both midnights and goes to the earlier day; one minute
    // later the next day wins. Times outside the series snap to its first or last point.
    for (const Case& c : {Case{local(QDate(2026, 3, 26), 12), QDate(2026, 3, 26)},
                          Case{local(QDate(2026, 3, 26), 12, 1), QDate(2026, 3, 27)},
                          // 29 March lasts 23 hours: half-way is 12:30.
                          Case{local(QDate(2026, 3, 29), 12, 30), QDate(2026, 3, 29)},
                          Case{local(QDate(2026, 3, 29), 12, 31), QDate(2026, 3, 30)},
                          Case{local(QDate(2026, 1, 1), 0), QDate(2026, 3, 26)},
                          Case{local(QDate(2026, 5, 1), 0), QDate(2026, 4, 3)}})
        EXPECT_EQ(nearestPoint(week, c.at)->date, c.expected) << c.at.toString(Qt::ISODate).toStdString();
    // An empty series has no nearest point, so callers must check the result before using it.
    EXPECT_FALSE(nearestPoint({}, local(kToday, 1)));
}

// The y axis counts in round steps that cover the largest value, never in
// quarters of it ("2950 / 2212 / 1475 / 737").
TEST(UsageAxisTest, RoundStepsCoverTheTop)
{
    // The marks fit the smallest step of 1, 2, 2.5 or 5 times a power of ten that reaches the top
    // in at most five steps. For 737, a fifth is 147.4, so the step is 200 and four of them reach
    // 800; for 101, a fifth is 20.2, so the step is 25.
    const struct {
        double top;
        std::vector<double> ticks;
    } cases[] = {
        {10, {0, 2, 4, 6, 8, 10}},
        {2950, {0, 1000, 2000, 3000}},
        {510, {0, 200, 400, 600}},
        {737, {0, 200, 400, 600, 800}},
        {42.5, {0, 10, 20, 30, 40, 50}},
        {12, {0, 2.5, 5, 7.5, 10, 12.5}},
        {25, {0, 5, 10, 15, 20, 25}},
        {100, {0, 20, 40, 60, 80, 100}},
        {101, {0, 25, 50, 75, 100, 125}},
        {1, {0, 0.2, 0.4, 0.6, 0.8, 1}},
        {1'234'567, {0, 250'000, 500'000, 750'000, 1'000'000, 1'250'000}},
        {0, {0, 0.2, 0.4, 0.6, 0.8, 1}}, // nothing to show: a unit scale
    };
    for (const auto& c : cases) {
        const std::vector<double> ticks = yAxisTicks(c.top);
        // The sizes must match before the loop indexes both lists.
        ASSERT_EQ(ticks.size(), c.ticks.size()) << c.top;
        // The tolerance grows with the top value, since rounding errors in the marks do too.
        for (size_t i = 0; i < ticks.size(); ++i)
            EXPECT_NEAR(ticks[i], c.ticks[i], 1e-9 * std::max(1.0, c.top)) << c.top << " mark " << i;
        EXPECT_GE(ticks.back(), c.top);
        // There is one more mark than there are steps, because zero is a mark as well.
        EXPECT_LE(int(ticks.size()) - 1, maxAxisSteps);
    }
}

} // namespace
