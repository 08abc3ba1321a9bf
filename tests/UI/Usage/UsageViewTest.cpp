// The usage page: content state, filters, the custom range and the sheet, plus
// pictures of each state in light and dark: build/tests/gallery/usage-*.png.
#include "Features/Usage/UsageFixture.h"

#include "Async/AsyncEvent.h"

#include "Localization/LocalizationManager.h"
#include "Services/Logging/LoggingService.h"
#include "Platform/Appearance/Appearance.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Services/Metrics/MetricsServiceProtocol.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/Usage/UsageChart.h"
#include "UI/Usage/UsageFilterDropdown.h"
#include "UI/Usage/UsageStandaloneSheet.h"
#include "Features/Usage/UsageSeriesReader.h"
#include "UI/Usage/UsageView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCategoryAxis>
#include <QDateEdit>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QStackedWidget>
#include <QTest>
#include <QValueAxis>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <set>

namespace {

// Answers at once with fixed totals, or fails, or never answers.
class InstantMetrics : public MetricsServiceProtocol {
public:
    enum class Mode { answer, fail, hang } mode = Mode::answer;
    bool isReporting() const override { return false; }
    std::optional<MetricsError> lastError() const override { return std::nullopt; }
    QCoro::Task<UserStats> fetchUserStats(std::optional<QString>) override { return reply(); }
    QCoro::Task<UserStats> fetchUserStats(std::optional<QString>, std::optional<QDateTime>, std::optional<QDateTime>) override
    {
        return reply();
    }
    QCoro::Task<UserStats> fetchUserStatsCustomRange(QDateTime from, QDateTime to) override
    {
        askedRanges.append({from, to});
        return reply();
    }
    // Lets held answers arrive (after their page has gone).
    void release()
    {
        mode = Mode::answer;
        m_never.set();
    }
    int calls = 0;
    QList<std::pair<QDateTime, QDateTime>> askedRanges;
    // What a failing answer throws: the transport's own code by default.
    MetricsError failure = MetricsError::networkError(QStringLiteral("network 1"));

private:
    QCoro::Task<UserStats> reply()
    {
        ++calls;
        if (mode == Mode::hang)
            co_await m_never;
        if (mode == Mode::fail)
            throw failure;
        UserStats s;
        s.totalSessions = 1234;
        s.totalWords = 48210;
        s.totalDurationMs = 5430000;
        s.averageWordsPerSession = 39.07;
        s.averageDurationMs = 4400.4;
        co_return s;
    }
    AsyncEvent m_never;
};

class UsageViewTest : public UsageFixture {
protected:
    void SetUp() override
    {
        UsageFixture::SetUp();
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
        FontRegistry::registerInterFonts();
        DSAnimatedValue::setAnimationsEnabled(false);
        const int words[] = {120, 340, 80, 0, 510, 260, 420};
        for (int i = 0; i < 7; ++i)
            if (words[i])
                add(kAlice, local(kToday.addDays(i - 6), 10), words[i], words[i] * 400, i == 4);
        context().save();
    }
    void TearDown() override
    {
        metrics->release();
        spin();
        Appearance::shared().setApplicationAppearance(std::nullopt);
        DSAnimatedValue::setAnimationsEnabled(true);
        UsageFixture::TearDown();
    }
    static void spin()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    std::unique_ptr<UsageView> page()
    {
        auto view = std::make_unique<UsageView>(context(), [this] { return metrics; }, [] { return kAlice; });
        view->resize(620, 700);
        return view;
    }
    void render(QWidget& widget, const QString& name, bool dark)
    {
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
        ASSERT_TRUE(QDir().mkpath(folder));
        widget.show();
        spin();
        const QString path = folder + QStringLiteral("/usage-") + name + (dark ? "-dark.png" : "-light.png");
        EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
    }

    // A record on the first of every month for the given years back.
    void addYears(int years)
    {
        for (QDate day = kToday.addYears(-years); day <= kToday; day = day.addMonths(1))
            add(kAlice, local(day, 9), 100 + day.month() * 10, 60000, day.month() == 6);
        context().save();
    }
    // Puts a placeholder of the page on display by hand (no load ends without
    // totals or an error).
    static void showPlaceholder(QWidget* placeholder)
    {
        ASSERT_TRUE(placeholder);
        auto* content = qobject_cast<QStackedWidget*>(placeholder->parentWidget());
        ASSERT_TRUE(content);
        content->setCurrentWidget(placeholder);
    }
    // Reads of the records fail from now on.
    void breakTheStore() { rawSql(storePath(), {QStringLiteral("DROP TABLE ZTRANSCRIPTIONRECORD")}); }

    std::shared_ptr<InstantMetrics> metrics = std::make_shared<InstantMetrics>();
};

// All recordings: the service's totals, loading while it is asked, its failure
// with a retry; dictations or meetings alone: the local records, which the
// service is not asked for.
TEST_F(UsageViewTest, ContentStateFollowsLoadingErrorAndStatistics)
{
    metrics->mode = InstantMetrics::Mode::hang;
    auto view = page();
    EXPECT_EQ(view->contentState(), QStringLiteral("loading"));
    view->model().startLoad();
    spin();
    EXPECT_EQ(view->contentState(), QStringLiteral("loading"));

    metrics->mode = InstantMetrics::Mode::fail;
    view->model().startLoad();
    spin();
    EXPECT_EQ(view->contentState(), QStringLiteral("error"));
    EXPECT_EQ(view->model().error(),
        QStringLiteral("Network error: the service could not be reached. Check your internet connection and try again."));
    auto* retry = view->findChild<QAbstractButton*>(QStringLiteral("usage.retry"));
    ASSERT_TRUE(retry);
    metrics->mode = InstantMetrics::Mode::answer;
    const int asked = metrics->calls;
    retry->click();
    spin();
    EXPECT_EQ(metrics->calls, asked + 1);
    EXPECT_EQ(view->contentState(), QStringLiteral("stats"));
    EXPECT_EQ(view->model().stats()->totalSessions, 1234);

    view->model().selectMode(UsageMode::regular);
    spin();
    EXPECT_EQ(metrics->calls, asked + 1);
    EXPECT_EQ(view->contentState(), QStringLiteral("stats"));
    EXPECT_EQ(view->model().stats()->totalWords, 120 + 340 + 80 + 260 + 420);
    breakTheStore();
    view->model().startLoad();
    spin();
    EXPECT_EQ(view->contentState(), QStringLiteral("error"));
    EXPECT_EQ(view->model().error(), QStringLiteral("Failed to load local records"));
}

// Whatever way a load fails, the page says so in a sentence of the interface
// language, as every screen does; what the client reported (the transport's
// code, the status, the body the service sent) goes to the log only, with no
// more of the body than the service's detail.
TEST_F(UsageViewTest, AFailedLoadReadsAsASentenceOfTheInterfaceLanguage)
{
    struct Case {
        const char* name;
        MetricsError failure;
        const char* sentence; // key of the string table
        QString logged; // what the log says of it
    };
    const QString body = QStringLiteral("{\"detail\": \"Not Found\"}");
    const Case cases[] = {
        {"no connection", MetricsError::networkError(QStringLiteral("network 1")), "usage.error.network",
            QStringLiteral("Network error: network 1")},
        {"404 with a detail", MetricsError::serverError(404, body), "network.failure.other",
            QStringLiteral("HTTP 404, detail: Not Found")},
        {"503 with a text", MetricsError::serverError(503, QStringLiteral("upstream busy")),
            "network.failure.serviceFailed", QStringLiteral("HTTP 503, answer of 13 characters")},
        {"an answer not understood", MetricsError::decodingError(QStringLiteral("total_words is missing")),
            "network.failure.other", QStringLiteral("Failed to decode response: total_words is missing")},
        {"an answer that is no HTTP answer", MetricsError::invalidResponse(), "network.failure.other",
            QStringLiteral("Invalid response from server")},
        {"not signed in", MetricsError::notAuthenticated(), "usage.error.notSignedIn",
            QStringLiteral("Not authenticated")},
    };
    const auto logText = [] {
        LoggingService::shared().flush();
        const std::optional<QString> path = LoggingService::shared().logFilePath();
        QFile file(path.value_or(QString()));
        return path && file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    auto view = page();
    view->show();
    metrics->mode = InstantMetrics::Mode::fail;
    for (const auto& language : LocalizationManager::supportedLocales()) {
        LocalizationManager::shared().setLocale(language.id);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in " + language.id.toStdString());
            metrics->failure = c.failure;
            const qsizetype logged = logText().size();
            view->model().startLoad();
            spin();
            ASSERT_EQ(view->contentState(), QStringLiteral("error"));
            const QString shown = *view->model().error();
            const QString sentence = LocalizationManager::shared().t(QString::fromLatin1(c.sentence));
            EXPECT_EQ(shown, sentence);
            EXPECT_NE(shown, QString::fromLatin1(c.sentence)) << "the text is in the table";
            const auto* text = view->findChild<DSText*>(QStringLiteral("usage.errorText"));
            ASSERT_TRUE(text);
            EXPECT_EQ(text->text(), sentence) << "the page shows it";
            for (const char* raw : {"network 1", "Server error", "404", "503", "detail", "{", "upstream",
                     "total_words", "Invalid response", "Not authenticated"})
                EXPECT_FALSE(shown.contains(QLatin1String(raw))) << shown.toStdString();
            const QString log = logText().mid(logged);
            EXPECT_TRUE(log.contains(QStringLiteral("Usage totals failed: ") + c.logged)) << log.toStdString();
            EXPECT_FALSE(log.contains(QStringLiteral("{"))) << "no more of the body than its detail";
        }
    }
    // What a user sees of the service's 404, in English and German.
    metrics->failure = MetricsError::serverError(404, body);
    for (const char* code : {"en", "de"}) {
        LocalizationManager::shared().setLocale(QString::fromLatin1(code));
        for (bool dark : {false, true}) {
            Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
            auto shown = page(); // built in the language, as the settings window builds it
            shown->show();
            spin();
            ASSERT_EQ(shown->contentState(), QStringLiteral("error"));
            render(*shown, QStringLiteral("error-404-") + QString::fromLatin1(code), dark);
        }
    }
    LocalizationManager::shared().setLocale(QStringLiteral("en"));
}

TEST_F(UsageViewTest, MetricSwitcherFromTwoPointsAndMenusMarkTheirFilter)
{
    auto view = page();
    view->show();
    view->model().selectPeriod(DatePeriod::today);
    EXPECT_FALSE(view->metricSwitcher()->isVisible());
    view->model().selectPeriod(DatePeriod::week);
    EXPECT_TRUE(view->metricSwitcher()->isVisible());

    auto menus = view->findChildren<UsageFilterDropdown*>();
    ASSERT_EQ(menus.size(), 2);
    EXPECT_TRUE(menus[0]->isActive());
    EXPECT_EQ(menus[0]->label(), QStringLiteral("Last 7 days"));
    EXPECT_FALSE(menus[1]->isActive());
    const auto entries = menus[0]->menu()->actions();
    ASSERT_EQ(entries.size(), 6); // four periods, a separator, the custom entry
    EXPECT_TRUE(entries[1]->isChecked());
    entries[5]->trigger();
    EXPECT_TRUE(view->customDatePopover()->isVisible());
}

// Chosen from the keyboard, a metric keeps the keys through every refresh:
// the next Tab goes on to the segment after it.
TEST_F(UsageViewTest, AMetricChosenByKeyKeepsTheFocusThroughRefreshes)
{
    auto view = page();
    view->show();
    QApplication::setActiveWindow(view.get());
    view->model().selectPeriod(DatePeriod::week);
    spin();
    const auto segments = [&] {
        QList<QAbstractButton*> found;
        for (auto* button : view->metricSwitcher()->findChildren<QAbstractButton*>())
            if (button->isVisible())
                found << button;
        return found;
    };
    ASSERT_EQ(segments().size(), 3);
    // From the window's first focus, Tab to the second segment.
    if (!QApplication::focusWidget())
        QTest::keyClick(view.get(), Qt::Key_Tab);
    for (int i = 0; i < 40 && QApplication::focusWidget() != segments().value(1); ++i) {
        ASSERT_TRUE(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        spin();
    }
    ASSERT_EQ(QApplication::focusWidget(), segments().value(1)) << "Tab reaches the metric segments";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    spin();
    EXPECT_EQ(view->model().selectedMetric(), UsageMetric::meetings);
    EXPECT_EQ(QApplication::focusWidget(), segments().value(1)) << "the chosen segment keeps the keys";
    // A later refresh (another mode) leaves them there too.
    view->model().selectMode(UsageMode::regular);
    spin();
    EXPECT_EQ(QApplication::focusWidget(), segments().value(1));
    ASSERT_TRUE(QApplication::focusWidget());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    spin();
    EXPECT_EQ(QApplication::focusWidget(), segments().value(2)) << "Tab goes on to the next segment";
}

// The page's Tab road in each state of its content (loading, failed,
// statistics), with the metric switcher or without it (a single day), with
// the custom range's chip, in the settings (back) or on its own (close).
// Holds: Tab goes through the page in reading order, top to bottom and left
// to right: the header's back or close, refresh, the period and mode menus,
// the metric segments, the custom range's clear, then the content (the
// error's Retry, the statistics); Shift+Tab goes the same road backwards. A
// control that is hidden or cannot be used now (refresh while loading) has no
// stop, nor has a picture that answers no key (the chart).
TEST_F(UsageViewTest, TabGoesThroughThePageInReadingOrderInEveryState)
{
    enum class Range { week, today, custom };
    struct Case {
        const char* name;
        InstantMetrics::Mode load;
        Range range;
        bool onItsOwn;
        QStringList road;
    };
    const QStringList segments {QStringLiteral("segment 1"), QStringLiteral("segment 2"), QStringLiteral("segment 3")};
    const auto road = [](std::initializer_list<QStringList> parts) {
        QStringList all;
        for (const QStringList& part : parts)
            all << part;
        return all;
    };
    const QStringList settingsHeader {QStringLiteral("back"), QStringLiteral("refresh")};
    const QStringList ownHeader {QStringLiteral("close"), QStringLiteral("refresh")};
    const QStringList menus {QStringLiteral("period"), QStringLiteral("mode")};
    const QStringList clear {QStringLiteral("clearCustomRange")};
    const QStringList retry {QStringLiteral("retry")};
    const QStringList statistics {QStringLiteral("statistics")};
    const Case cases[] = {
        {"loading", InstantMetrics::Mode::hang, Range::week, false, road({{QStringLiteral("back")}, menus, segments})},
        {"loading a custom range", InstantMetrics::Mode::hang, Range::custom, true,
            road({{QStringLiteral("close")}, menus, segments, clear})},
        {"failed", InstantMetrics::Mode::fail, Range::week, false, road({settingsHeader, menus, segments, retry})},
        {"failed, a single day", InstantMetrics::Mode::fail, Range::today, false, road({settingsHeader, menus, retry})},
        {"failed, a custom range", InstantMetrics::Mode::fail, Range::custom, true,
            road({ownHeader, menus, segments, clear, retry})},
        {"statistics", InstantMetrics::Mode::answer, Range::week, false,
            road({settingsHeader, menus, segments, statistics})},
        {"statistics of a custom range", InstantMetrics::Mode::answer, Range::custom, true,
            road({ownHeader, menus, segments, clear, statistics})},
        {"statistics of a single day", InstantMetrics::Mode::answer, Range::today, true,
            road({ownHeader, menus, statistics})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        metrics->mode = c.load;
        auto view = page();
        if (c.onItsOwn)
            view->setDismissAction([] {});
        view->show();
        QApplication::setActiveWindow(view.get());
        spin();
        if (c.range == Range::week)
            view->model().selectPeriod(DatePeriod::week);
        else if (c.range == Range::today)
            view->model().selectPeriod(DatePeriod::today);
        else
            view->model().applyCustomRange(kToday.addDays(-20), kToday);
        spin();
        const char* states[] = {"stats", "error", "loading"};
        ASSERT_EQ(view->contentState(), QString::fromLatin1(states[int(c.load)]));
        // What the keys are on, by name.
        const auto name = [&view](QWidget* widget) {
            if (!widget)
                return QStringLiteral("nothing");
            if (widget != view.get() && !view->isAncestorOf(widget))
                return QStringLiteral("outside the page");
            const auto segmentButtons = view->metricSwitcher()->findChildren<QAbstractButton*>();
            if (const qsizetype i = segmentButtons.indexOf(widget); i >= 0)
                return QStringLiteral("segment %1").arg(i + 1);
            if (widget->objectName().startsWith(QLatin1String("usage.")))
                return widget->objectName().mid(6);
            return QString::fromLatin1(widget->metaObject()->className());
        };
        // Round the page from its first stop with the key, back to the first.
        const auto walk = [&](Qt::Key key, Qt::KeyboardModifiers modifiers) {
            QWidget* first = view->findChild<QWidget*>(QStringLiteral("usage.") + c.road.first());
            first->setFocus(Qt::TabFocusReason);
            QStringList walked {name(QApplication::focusWidget())};
            for (qsizetype i = 0; i < c.road.size() && QApplication::focusWidget(); ++i) {
                QTest::keyClick(QApplication::focusWidget(), key, modifiers);
                spin();
                walked << name(QApplication::focusWidget());
            }
            return walked.join(QStringLiteral(" > ")).toStdString();
        };
        QStringList around = c.road;
        around << c.road.first();
        EXPECT_EQ(walk(Qt::Key_Tab, Qt::NoModifier), around.join(QStringLiteral(" > ")).toStdString());
        std::reverse(around.begin(), around.end());
        EXPECT_EQ(walk(Qt::Key_Backtab, Qt::ShiftModifier), around.join(QStringLiteral(" > ")).toStdString());
        if (c.load == InstantMetrics::Mode::fail && c.range == Range::custom) {
            // The keys on Retry, the last stop, reached with Shift+Tab from the first.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
            spin();
            ASSERT_EQ(name(QApplication::focusWidget()).toStdString(), "retry");
            for (bool dark : {false, true}) {
                Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
                render(*view, QStringLiteral("error-keys-on-retry"), dark);
            }
            Appearance::shared().setApplicationAppearance(std::nullopt);
        }
    }
}

TEST_F(UsageViewTest, CustomRangeApplyCancelClearAndLabel)
{
    auto view = page();
    view->show();
    view->showCustomDatePopover();
    auto* from = view->customDatePopover()->findChild<QDateEdit*>(QStringLiteral("usage.from"));
    auto* to = view->customDatePopover()->findChild<QDateEdit*>(QStringLiteral("usage.to"));
    auto* cancel = view->customDatePopover()->findChild<QAbstractButton*>(QStringLiteral("usage.cancel"));
    auto* apply = view->customDatePopover()->findChild<QAbstractButton*>(QStringLiteral("usage.apply"));
    ASSERT_TRUE(from && to && cancel && apply);

    from->setDate(QDate(2026, 3, 10));
    to->setDate(QDate(2026, 3, 3));
    cancel->click();
    EXPECT_FALSE(view->model().useCustomDates());
    EXPECT_EQ(view->periodLabel(), QStringLiteral("All time"));

    view->showCustomDatePopover();
    from->setDate(QDate(2026, 3, 10));
    to->setDate(QDate(2026, 3, 3));
    apply->click();
    EXPECT_TRUE(view->model().useCustomDates());
    EXPECT_FALSE(view->customDatePopover()->isVisible());
    EXPECT_EQ(view->periodLabel(), QString::fromUtf8("Mar 3 – Mar 10, 2026"));
    EXPECT_EQ(view->model().dailyData().size(), 8u);

    view->model().applyCustomRange(QDate(2025, 12, 20), QDate(2026, 1, 5));
    EXPECT_EQ(view->periodLabel(), QString::fromUtf8("Dec 20, 2025 – Jan 5, 2026"));

    view->model().clearCustomRange();
    EXPECT_FALSE(view->model().useCustomDates());
    EXPECT_EQ(view->model().selectedPeriod(), DatePeriod::all);
}

TEST_F(UsageViewTest, SheetCloseLeavesTheMainWindowOpen)
{
    QMainWindow main;
    main.show();
    UsageStandaloneSheet sheet(context(), [this] { return metrics; }, [] { return kAlice; }, &main);
    EXPECT_EQ(sheet.size(), QSize(620, 700));
    EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
    sheet.show();
    spin();
    auto* close = sheet.findChild<QAbstractButton*>(QStringLiteral("usage.close"));
    ASSERT_TRUE(close && close->isVisible());
    close->click();
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_TRUE(main.isVisible());
}

TEST_F(UsageViewTest, Gallery)
{
    for (bool dark : {false, true}) {
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        {
            metrics->mode = InstantMetrics::Mode::hang;
            auto view = page();
            render(*view, QStringLiteral("loading"), dark);
        }
        {
            metrics->mode = InstantMetrics::Mode::fail;
            auto view = page();
            view->show();
            spin();
            EXPECT_EQ(view->contentState(), QStringLiteral("error"));
            render(*view, QStringLiteral("error"), dark);
        }
        {
            // No load ends without totals or an error: the empty view is put on
            // display by hand.
            metrics->mode = InstantMetrics::Mode::hang;
            auto view = page();
            view->show();
            spin();
            showPlaceholder(view->findChild<QWidget*>(QStringLiteral("usage.empty")));
            render(*view, QStringLiteral("empty"), dark);
        }
        {
            metrics->mode = InstantMetrics::Mode::answer;
            auto view = page();
            view->show();
            spin();
            view->model().selectPeriod(DatePeriod::week);
            spin();
            EXPECT_EQ(view->contentState(), QStringLiteral("stats"));
            view->model().setSelectedDate(local(kToday.addDays(-2), 2));
            render(*view, QStringLiteral("statistics"), dark);
            view->model().selectMode(UsageMode::regular);
            spin();
            render(*view, QStringLiteral("statistics-regular"), dark);
            view->model().selectMode(UsageMode::meeting);
            view->model().selectMetric(UsageMetric::meetings);
            spin();
            render(*view, QStringLiteral("statistics-meetings"), dark);
            view->model().selectMode(UsageMode::all);
            view->showCustomDatePopover();
            spin();
            render(*view->customDatePopover(), QStringLiteral("custom-popover"), dark);
            view->customDatePopover()->hide();
            view->model().applyCustomRange(QDate(2026, 3, 20), QDate(2026, 4, 1));
            spin();
            render(*view, QStringLiteral("custom-range"), dark);
        }
        {
            // Ten years of days: thinned points, month-and-year labels.
            addYears(10);
            metrics->mode = InstantMetrics::Mode::answer;
            auto view = page();
            view->show();
            spin();
            view->model().applyCustomRange(kToday.addYears(-10), kToday);
            spin();
            view->model().setSelectedDate(local(kToday.addYears(-3), 12));
            render(*view, QStringLiteral("ten-years"), dark);
        }
    }
}

// The day labels under the chart, left to right.
QStringList xAxisLabels(UsageChart& chart)
{
    const auto axes = chart.chart()->axes(Qt::Horizontal);
    auto* x = axes.isEmpty() ? nullptr : qobject_cast<QCategoryAxis*>(axes.first());
    return x ? x->categoriesLabels() : QStringList {};
}

// The marks the chart's y axis draws, as its labels read them.
QStringList yAxisLabels(UsageChart& chart)
{
    const auto axes = chart.chart()->axes(Qt::Vertical);
    auto* y = axes.isEmpty() ? nullptr : qobject_cast<QValueAxis*>(axes.first());
    if (!y)
        return {};
    QList<double> marks;
    if (y->tickType() == QValueAxis::TicksDynamic) {
        const double first = y->tickAnchor() + std::ceil((y->min() - y->tickAnchor()) / y->tickInterval()) * y->tickInterval();
        for (double v = first; v <= y->max() + 1e-9; v += y->tickInterval())
            marks << v;
    } else {
        for (int i = 0; i < y->tickCount(); ++i)
            marks << y->min() + (y->max() - y->min()) * i / (y->tickCount() - 1);
    }
    QStringList labels;
    // A label shows the value with the decimals its format keeps; "%d" keeps none.
    const QString format = y->labelFormat();
    for (const double mark : std::as_const(marks))
        labels << (format.endsWith(QLatin1Char('d')) ? QString::number(qint64(mark))
                                                      : QString::asprintf(qPrintable(format), mark));
    return labels;
}

// The y axis counts in round steps that cover the largest day, labelled as
// they are: 510 words give 0 / 200 / 400 / 600, ten minutes 0 / 2 / ... / 10.
TEST_F(UsageViewTest, ChartAxisCountsInRoundSteps)
{
    auto view = page();
    view->show();
    view->model().selectPeriod(DatePeriod::week);
    spin();
    auto* chart = view->findChild<UsageChart*>();
    ASSERT_TRUE(chart);
    EXPECT_EQ(yAxisLabels(*chart), (QStringList {"0", "200", "400", "600"}));
    view->model().selectMetric(UsageMetric::meetings);
    spin();
    EXPECT_EQ(yAxisLabels(*chart), (QStringList {"0", "2", "4", "6", "8", "10"}));
}

// The chart's day names and dates and the custom range's label speak the
// interface language chosen in the settings, also when the system's own
// language is the plain C locale.
TEST_F(UsageViewTest, ChartDatesAndTheRangeLabelFollowTheInterfaceLanguage)
{
    const QLocale system;
    QLocale::setDefault(QLocale::c());
    const struct {
        const char* language;
        const char* weekday; // the week window's first day, a Thursday
        const char* day; // the range's first day, 3 March
        const char* label;
    } cases[] = {
        {"fr", "jeu.", "3 mars", "mars 3 \u2013 mars 24, 2026"},
        {"de", "Do.", "3 M\u00e4rz", "M\u00e4rz 3 \u2013 M\u00e4rz 24, 2026"},
        {"ru", "\u0447\u0442", "3 \u043c\u0430\u0440.", "\u043c\u0430\u0440. 3 \u2013 \u043c\u0430\u0440. 24, 2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        LocalizationManager::shared().setLocale(QString::fromLatin1(c.language));
        auto view = page();
        view->show();
        view->model().selectPeriod(DatePeriod::week);
        spin();
        auto* chart = view->findChild<UsageChart*>();
        ASSERT_TRUE(chart);
        EXPECT_EQ(xAxisLabels(*chart).value(0), QString::fromUtf8(c.weekday));

        view->model().applyCustomRange(QDate(2026, 3, 3), QDate(2026, 3, 24));
        spin();
        chart = view->findChild<UsageChart*>(); // the page builds its chart anew
        ASSERT_TRUE(chart);
        EXPECT_EQ(xAxisLabels(*chart).value(0), QString::fromUtf8(c.day));
        EXPECT_EQ(view->periodLabel(), QString::fromUtf8(c.label));
    }
    QLocale::setDefault(system);
    LocalizationManager::shared().setLocale(QStringLiteral("en"));
}

TEST(UsageChartPointsTest, LongSeriesAreThinnedKeepingPeaksAndEnds)
{
    std::vector<QPointF> days;
    for (int i = 0; i < 3650; ++i)
        days.emplace_back(i, i == 517 ? 500.0 : double(i % 7));
    const auto drawn = thinnedPoints(days, UsageChart::maxDrawnPoints);
    EXPECT_LE(drawn.size(), UsageChart::maxDrawnPoints);
    EXPECT_EQ(drawn.front(), days.front());
    EXPECT_EQ(drawn.back(), days.back());
    // The peak keeps its height, within the run of days that one point stands for.
    const auto peak = std::find_if(drawn.begin(), drawn.end(), [](QPointF p) { return p.y() == 500; });
    ASSERT_NE(peak, drawn.end());
    EXPECT_LE(std::abs(peak->x() - 517), 3650.0 / UsageChart::maxDrawnPoints);
    EXPECT_TRUE(std::adjacent_find(drawn.begin(), drawn.end(), [](QPointF a, QPointF b) { return a.x() >= b.x(); })
        == drawn.end());
    // A series that fits is drawn as it is.
    const std::vector<QPointF> week(days.begin(), days.begin() + 7);
    EXPECT_EQ(thinnedPoints(week, UsageChart::maxDrawnPoints), week);

    // Label strides: the usual ones on short windows, at most eight labels on long ones.
    const struct {
        qint64 days;
        int stride;
    } strides[] = {{7, 1}, {14, 2}, {30, 5}, {46, 10}, {80, 10}, {81, 20}, {365, 50}, {3653, 460}, {45655, 5710}};
    for (const auto& c : strides) {
        EXPECT_EQ(boundedLabelStride(c.days, UsageChart::maxAxisLabels), c.stride) << c.days;
        EXPECT_LE((c.days - 1) / c.stride + 1, UsageChart::maxAxisLabels) << c.days;
    }
}

// The smoothed line goes through every day's value, only forward in time, and
// between two days never beyond their values (no loop back, no dip below 0).
TEST(UsageChartPointsTest, TheSmoothedLineOnlyMovesForwardAndStaysBetweenItsDays)
{
    const std::vector<std::vector<QPointF>> series = {
        {{0, 0}, {1, 64}, {2, 0}, {3, 0}, {4, 64}, {5, 1}, {6, 0}},
        {{0, 3}, {1, 3}, {2, 500}, {3, 2}},
        {{0, 0}, {0.5, 64}, {1, 0}, {30, 64}, {31, 63}}, // uneven spacing
        {{0, 10}, {1, 20}},
    };
    for (const auto& points : series) {
        const std::vector<QPointF> curve = monotoneCurve(points, 12);
        ASSERT_EQ(curve.size(), (points.size() - 1) * 12 + 1);
        for (size_t i = 0; i + 1 < curve.size(); ++i)
            EXPECT_LT(curve[i].x(), curve[i + 1].x()) << i;
        for (size_t p = 0; p + 1 < points.size(); ++p) {
            EXPECT_EQ(curve[p * 12], points[p]);
            const double low = std::min(points[p].y(), points[p + 1].y());
            const double high = std::max(points[p].y(), points[p + 1].y());
            for (size_t k = p * 12; k <= (p + 1) * 12; ++k) {
                EXPECT_GE(curve[k].y(), low - 1e-9) << p << ' ' << k;
                EXPECT_LE(curve[k].y(), high + 1e-9) << p << ' ' << k;
            }
        }
        EXPECT_EQ(curve.back(), points.back());
    }
}

// Hovering selects a day without building the chart or the menus again; only
// new points or a new metric build the series.
TEST_F(UsageViewTest, PointerMovesOnlyMoveTheMarker)
{
    auto view = page();
    view->show();
    view->model().selectPeriod(DatePeriod::week);
    spin();
    auto* chart = view->findChild<UsageChart*>();
    ASSERT_TRUE(chart);
    const int builds = chart->buildCount();
    QPointer<QAction> firstPeriod = view->findChildren<UsageFilterDropdown*>()[0]->menu()->actions().value(0);
    ASSERT_TRUE(firstPeriod);
    int selections = 0;
    QObject::connect(&view->model(), &UsageModel::selectionChanged, [&] { ++selections; });
    QWidget* target = chart->viewport();
    std::set<QDate> picked;
    for (int x = 40; x < target->width() - 20; x += 60) {
        const QPointF at(x, target->height() / 2);
        QMouseEvent move(QEvent::MouseMove, at, target->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &move);
        if (view->model().selectedDay())
            picked.insert(view->model().selectedDay()->date);
    }
    spin();
    EXPECT_GE(picked.size(), 3u);
    EXPECT_GE(selections, 3);
    EXPECT_EQ(chart->buildCount(), builds);
    EXPECT_TRUE(firstPeriod) << "the menus were not rebuilt";

    view->model().selectMetric(UsageMetric::meetings);
    spin();
    EXPECT_EQ(chart->buildCount(), builds + 1);
}

// Under the pointer an inactive filter's fill and line move to their hover
// look over 0.15 s, eased in and out, and back the same way; nothing jumps.
// An active filter looks the same either way. No real time passes: the test
// reads the running animation and moves it to its end by hand.
TEST_F(UsageViewTest, FilterDropdownHoverIsEasedInAndOutOverAFifteenthOfASecondBothWays)
{
    DSAnimatedValue::setAnimationsEnabled(true);
    UsageFilterDropdown button(QStringLiteral("calendar"), QStringLiteral("All time"), false);
    button.resize(button.sizeHint());
    const QPoint probe(6, button.height() / 2);
    const auto drawn = [&button, probe] { return button.grab().toImage().pixelColor(probe); };
    const QColor rest = drawn();

    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QCoreApplication::sendEvent(&button, &enter);
    auto* animation = button.findChild<QVariantAnimation*>();
    ASSERT_TRUE(animation);
    EXPECT_EQ(animation->state(), QAbstractAnimation::Running);
    EXPECT_EQ(animation->duration(), 150);
    EXPECT_EQ(animation->easingCurve(), DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.15).easing());
    EXPECT_EQ(animation->endValue().toReal(), 1.0);
    EXPECT_EQ(drawn(), rest) << "the hover look does not jump in";
    animation->setCurrentTime(animation->duration());
    const QColor hovered = drawn();
    EXPECT_NE(hovered, rest);

    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&button, &leave);
    EXPECT_EQ(animation->state(), QAbstractAnimation::Running);
    EXPECT_EQ(animation->duration(), 150);
    EXPECT_EQ(animation->endValue().toReal(), 0.0);
    EXPECT_EQ(drawn(), hovered) << "nor out";
    animation->setCurrentTime(animation->duration());
    EXPECT_EQ(drawn(), rest);

    UsageFilterDropdown active(QStringLiteral("calendar"), QStringLiteral("Week"), true);
    active.resize(active.sizeHint());
    const QColor activeRest = active.grab().toImage().pixelColor(probe);
    QCoreApplication::sendEvent(&active, &enter);
    if (auto* moving = active.findChild<QVariantAnimation*>())
        moving->setCurrentTime(moving->duration());
    EXPECT_EQ(active.grab().toImage().pixelColor(probe), activeRest);
    DSAnimatedValue::setAnimationsEnabled(false);
}

// A range reaching centuries back draws from the oldest record on, with a
// bounded number of points and labels; the range fields start there too.
TEST_F(UsageViewTest, LongRangesDrawABoundedChart)
{
    addYears(12);
    const QDate oldest = kToday.addYears(-12);
    auto view = page();
    view->show();
    spin();
    view->model().applyCustomRange(QDate(100, 1, 1), kToday);
    spin();
    ASSERT_FALSE(view->model().dailyData().empty());
    EXPECT_EQ(view->model().dailyData().front().date, oldest);
    EXPECT_EQ(qint64(view->model().dailyData().size()), oldest.daysTo(kToday) + 1);
    auto* chart = view->findChild<UsageChart*>();
    ASSERT_TRUE(chart);
    EXPECT_LE(chart->drawnPointCount(), 1200);
    EXPECT_GE(chart->axisLabelCount(), 4);
    EXPECT_LE(chart->axisLabelCount(), UsageChart::maxAxisLabels);

    view->showCustomDatePopover();
    auto* from = view->customDatePopover()->findChild<QDateEdit*>(QStringLiteral("usage.from"));
    ASSERT_TRUE(from);
    EXPECT_EQ(from->date(), QDate(100, 1, 1)) << "the field shows the range as it is";
    view->customDatePopover()->hide();
}

// The range fields have no minimum and no maximum and are bound to the page's
// days: an edit is stored at once, Cancel keeps it, the bar's text follows
// while a range is applied, and only Apply asks the service again, for any
// range, also one reaching before every local record or into the future.
TEST_F(UsageViewTest, CustomRangeFieldsAreBoundToThePageDaysWithoutLimits)
{
    auto view = page();
    view->show();
    spin();
    UsageModel& model = view->model();
    view->showCustomDatePopover();
    QWidget* popover = view->customDatePopover();
    auto* from = popover->findChild<QDateEdit*>(QStringLiteral("usage.from"));
    auto* to = popover->findChild<QDateEdit*>(QStringLiteral("usage.to"));
    ASSERT_TRUE(from && to);
    EXPECT_EQ(from->date(), kToday.addDays(-30));
    EXPECT_EQ(to->date(), kToday);

    // Years before the first record (the service counts every device), and a
    // day in the future.
    const QDate early(2019, 2, 3);
    const QDate future = kToday.addDays(40);
    from->setDate(early);
    to->setDate(future);
    EXPECT_EQ(from->date(), early);
    EXPECT_EQ(to->date(), future);
    EXPECT_EQ(model.startDate(), early) << "stored at once";
    EXPECT_EQ(model.endDate(), future);
    EXPECT_FALSE(model.useCustomDates());
    const int asked = metrics->calls;
    QTest::mouseClick(popover->findChild<QAbstractButton*>(QStringLiteral("usage.cancel")), Qt::LeftButton);
    spin();
    EXPECT_FALSE(popover->isVisible());
    EXPECT_EQ(model.startDate(), early) << "Cancel keeps the edit";
    EXPECT_FALSE(model.useCustomDates());
    EXPECT_EQ(metrics->calls, asked);

    view->showCustomDatePopover();
    EXPECT_EQ(from->date(), early);
    EXPECT_EQ(to->date(), future);
    QTest::mouseClick(popover->findChild<QAbstractButton*>(QStringLiteral("usage.apply")), Qt::LeftButton);
    spin();
    EXPECT_TRUE(model.useCustomDates());
    ASSERT_FALSE(metrics->askedRanges.isEmpty());
    EXPECT_EQ(metrics->askedRanges.last().first, early.startOfDay());
    EXPECT_EQ(metrics->askedRanges.last().second, future.addDays(1).startOfDay());
    EXPECT_EQ(view->periodLabel(), QStringLiteral("Feb 3, 2019 \u2013 May 11, 2026"));
    // The chart draws from the oldest record on.
    ASSERT_FALSE(model.dailyData().empty());
    EXPECT_GT(model.dailyData().front().date, early);

    // With the range applied, an edit changes the bar's text at once and the
    // statistics only at the next Apply.
    const int applied = metrics->calls;
    view->showCustomDatePopover();
    from->setDate(QDate(2026, 3, 3));
    spin();
    auto* bar = view->findChild<DSText*>(QStringLiteral("usage.customRangeText"));
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->text(), QStringLiteral("Mar 3 \u2013 May 11, 2026"));
    EXPECT_EQ(metrics->calls, applied);
    EXPECT_EQ(metrics->askedRanges.last().first, early.startOfDay());
    popover->hide();
}

// Runs the event loop until the page's worker has nothing queued or running and
// what it answered has been delivered; false after five seconds.
bool seriesReaderDone(UsageModel& model)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 5000) {
        UsageSeriesReader* reader = model.seriesReader();
        const bool idle = !reader || reader->isIdle();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (idle && !model.isLoadingDailyData())
            return true;
    }
    return false;
}

// Points read on the worker are the ones read on the GUI thread, for every
// filter, with the chart's window alongside.
TEST_F(UsageViewTest, BackgroundReadsShowTheSamePointsAsReadsOnTheGuiThread)
{
    addYears(3);
    add(kAlice, local(kToday.addDays(2), 10), 77, 3000);  // after today: kept by presets
    add(kBob, local(kToday, 10), 999, 1000);               // another account
    context().save();
    auto shown = page();
    auto background = page();
    background->model().setReadsInBackground(true);
    struct Case {
        UsageMode mode;
        std::optional<DatePeriod> period;
        QDate from, to;
    };
    const Case cases[] = {
        {UsageMode::all, DatePeriod::all, {}, {}},
        {UsageMode::regular, DatePeriod::month, {}, {}},
        {UsageMode::meeting, DatePeriod::all, {}, {}},
        {UsageMode::regular, std::nullopt, kToday.addYears(-10), kToday},
        {UsageMode::all, std::nullopt, QDate(2025, 6, 1), QDate(2024, 5, 15)},
        {UsageMode::meeting, std::nullopt, QDate(1900, 1, 1), kToday.addDays(5)},
    };
    for (const Case& c : cases) {
        for (UsageView* view : {shown.get(), background.get()}) {
            view->model().selectMode(c.mode);
            if (c.period)
                view->model().selectPeriod(*c.period);
            else
                view->model().applyCustomRange(c.from, c.to);
            // Loads even when the filters were already set.
            view->model().loadDailyData();
        }
        ASSERT_TRUE(seriesReaderDone(background->model()));
        const UsageModel& expected = shown->model();
        const UsageModel& actual = background->model();
        SCOPED_TRACE(int(c.mode));
        ASSERT_FALSE(expected.dailyData().empty());
        EXPECT_EQ(actual.dailyData(), expected.dailyData()) << c.from.toString().toStdString();
        EXPECT_EQ(actual.chartWindow().first, expected.chartWindow().first);
        EXPECT_EQ(actual.chartWindow().last, expected.chartWindow().last);
        EXPECT_EQ(actual.chartWindow().boundedAbove, expected.chartWindow().boundedAbove);
    }
    ASSERT_TRUE(background->model().seriesReader());
    EXPECT_GE(background->model().seriesReader()->completedReads(), 1);
}

// While the worker reads, the chart keeps the points it shows; a range asked for
// before the answer came makes that answer go unused; unsaved records are read
// on the GUI thread, at once.
TEST_F(UsageViewTest, BackgroundReadsKeepThePointsUntilTheNewestArrive)
{
    addYears(3);
    auto view = page();
    UsageModel& model = view->model();
    model.setReadsInBackground(true);
    view->show();
    model.selectPeriod(DatePeriod::week);
    ASSERT_TRUE(seriesReaderDone(model));
    const std::vector<DailyPoint> week = model.dailyData();
    ASSERT_EQ(week.size(), 7u);
    quint64 revision = model.dailyDataRevision();

    model.applyCustomRange(kToday.addYears(-3), kToday);
    model.applyCustomRange(kToday.addYears(-2), kToday.addDays(-10));
    EXPECT_TRUE(model.isLoadingDailyData());
    EXPECT_EQ(model.dailyData(), week);
    EXPECT_EQ(model.chartWindow().first, kToday.addDays(-6));
    EXPECT_EQ(model.dailyDataRevision(), revision);
    ASSERT_TRUE(seriesReaderDone(model));
    // Only the newest range's points arrived.
    EXPECT_EQ(model.dailyDataRevision(), revision + 1);
    EXPECT_EQ(model.chartWindow().first, kToday.addYears(-2));
    EXPECT_EQ(model.chartWindow().last, kToday.addDays(-10));
    EXPECT_EQ(qint64(model.dailyData().size()), kToday.addYears(-2).daysTo(kToday.addDays(-10)) + 1);
    spin();
    auto* chart = view->findChild<UsageChart*>();
    ASSERT_TRUE(chart);
    EXPECT_GT(chart->drawnPointCount(), 0);

    // An unsaved record is seen only by the main connection.
    revision = model.dailyDataRevision();
    add(kAlice, local(kToday.addDays(-20), 11), 5000, 1000);
    model.applyCustomRange(kToday.addDays(-30), kToday);
    EXPECT_FALSE(model.isLoadingDailyData());
    EXPECT_EQ(model.dailyDataRevision(), revision + 1);
    ASSERT_EQ(model.dailyData().size(), 31u);
    EXPECT_EQ(model.dailyData()[10].words, 5000);
    ASSERT_TRUE(seriesReaderDone(model));
    EXPECT_EQ(model.dailyDataRevision(), revision + 1);
}

} // namespace

