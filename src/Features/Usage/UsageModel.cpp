/*
 * Keeps the usage page's filters, totals and daily points in step, with two independent loads
 * behind most filter changes. Totals pass through loadStats(), which asks the service for the mode
 * all and the local records otherwise; daily points pass through loadDailyData(), which reads at
 * once or hands the read to a worker. Each kind of load has its own counter, m_generation or
 * m_dailyLatest, so an answer overtaken by a newer load goes unused. Code that resumes after a
 * wait must test the shared m_alive flag before it touches a member.
 */
#include "Features/Usage/UsageModel.h"

#include "Async/Clock.h"
#include "Async/TaskHandle.h"
#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Persistence/PersistenceError.h"
#include "Features/Usage/UsageSeriesReader.h"
#include "Localization/LocalizationManager.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Metrics/MetricsServiceProtocol.h"
#include "Services/Network/NetworkFailure.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace {

QString usageText(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// What the page says about a failed request to the service: a sentence in the
// interface language, as every screen says it. The client's own text (the
// status code, the body the service sent) is for the log.
QString usageFailureSentence(const MetricsError& error)
{
    // The status decides between two sentences: 503 reads as a failed service, 404 as the general
    // failure, which also covers answers that could not be decoded.
    switch (error.kind()) {
    case MetricsErrorKind::networkError: return usageText("usage.error.network");
    case MetricsErrorKind::notAuthenticated: return usageText("usage.error.notSignedIn");
    case MetricsErrorKind::serverError:
        return networkFailureDescription(
            error.statusCode() >= 500 ? NetworkFailure::serviceFailed : NetworkFailure::other);
    case MetricsErrorKind::decodingError:
    case MetricsErrorKind::invalidResponse: break;
    }
    return networkFailureDescription(NetworkFailure::other);
}

// The failure as the log keeps it: the kind, the status and the service's
// "detail" text when its answer is a JSON object that has one (shortened),
// else only the size of the answer; nothing else the service sent.
QString usageFailureLogText(const MetricsError& error)
{
    if (error.kind() != MetricsErrorKind::serverError)
        return error.errorDescription();
    QString text = QStringLiteral("HTTP %1").arg(error.statusCode());
    const QString body = error.message().value_or(QString());
    // Text that is not JSON gives a null document instead of throwing, so such an answer ends in
    // the branch that logs its size.
    const QJsonDocument document = QJsonDocument::fromJson(body.toUtf8());
    const QJsonValue detail = document.isObject() ? document.object().value(QStringLiteral("detail")) : QJsonValue();
    if (detail.isString()) {
        constexpr qsizetype longest = 200;
        // simplified() folds line breaks and runs of spaces, which keeps the entry on one line; a
        // detail of 250 characters is then cut to 200 plus the ellipsis.
        QString shown = detail.toString().simplified();
        if (shown.size() > longest)
            shown = shown.left(longest) + QStringLiteral("…");
        text += QStringLiteral(", detail: ") + shown;
    } else {
        text += QStringLiteral(", answer of %1 characters").arg(body.size());
    }
    return text;
}

} // namespace

// No load starts here: isLoading() begins true and stays so until a totals load ends.
UsageModel::UsageModel(ModelContext& context, MetricsProvider metrics, UserIdProvider userId, QObject* parent)
    : QObject(parent)
    , m_context(context)
    , m_metrics(std::move(metrics))
    , m_userId(std::move(userId))
{
    m_endDate = today();
    m_startDate = m_endDate.addDays(-30);
    m_window = UsageData::presetWindow(DatePeriod::all, today(), std::nullopt);
    NotificationCenter::shared().observe(NotificationNames::authUserDidChange, this,
                                         [this](const Notification&) { accountChanged(); });
}

// Waiting coroutines hold their own pointer to the flag, so it outlives the model and tells them
// to stop.
UsageModel::~UsageModel()
{
    *m_alive = false;
}

QDate UsageModel::today() const
{
    // The conversion to local time decides the day: 23:30 UTC is already tomorrow at UTC+2.
    return Clock::shared().wallNow().toLocalTime().date();
}

void UsageModel::selectPeriod(DatePeriod period)
{
    // Remembered before the flag is cleared, because picking the period that is already selected
    // must still reload when it replaces a custom range.
    const bool wasCustom = m_useCustomDates;
    setUseCustomDates(false);
    if (period == m_period) {
        if (wasCustom)
            reloadAll();
        return;
    }
    m_period = period;
    emit changed();
    reloadAll();
}

void UsageModel::selectMode(UsageMode mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    emit changed();
    reloadAll();
}

void UsageModel::selectMetric(UsageMetric metric)
{
    if (metric == m_metric)
        return;
    // Each daily point carries the values of all three metrics, so a new metric only needs a
    // redraw, not a reload.
    m_metric = metric;
    emit changed();
}

QDate UsageModel::earliestCustomDay()
{
    const QDate fallback = today().addDays(-30);
    try {
        const auto oldest = UsageData::oldestRecordDay(m_context, m_userId ? m_userId() : QString());
        // The result is at most 30 days before today or earlier: an oldest record 10 days old
        // still gives 30 days ago, one 400 days old gives its own day.
        return oldest ? std::min(*oldest, fallback) : fallback;
    } catch (const PersistenceError&) {
        return fallback;
    }
}

void UsageModel::setStartDate(QDate date)
{
    if (!date.isValid() || date == m_startDate)
        return;
    m_startDate = date;
    emit changed();
}

void UsageModel::setEndDate(QDate date)
{
    if (!date.isValid() || date == m_endDate)
        return;
    m_endDate = date;
    emit changed();
}

void UsageModel::applyCustomRange()
{
    // Unlike setUseCustomDates(), this goes on even when the range is already applied, since its
    // days may have been edited since.
    m_useCustomDates = true;
    emit changed();
    reloadAll();
}

void UsageModel::applyCustomRange(QDate start, QDate end)
{
    // Assigned directly and not through the setters, so that a single changed() announces both
    // days and the flag.
    m_startDate = start;
    m_endDate = end;
    applyCustomRange();
}

void UsageModel::clearCustomRange()
{
    if (m_useCustomDates) {
        setUseCustomDates(false);
        reloadAll();
    }
}

void UsageModel::setUseCustomDates(bool on)
{
    if (on == m_useCustomDates)
        return;
    m_useCustomDates = on;
    emit changed();
}

void UsageModel::reloadAll()
{
    // The daily load handles its own PersistenceError, so the totals load still starts after a
    // failed read.
    loadDailyData();
    startLoad();
}

void UsageModel::setSelectedDate(const std::optional<QDateTime>& date)
{
    if (date == m_selectedDate)
        return;
    // The exact time is kept beside the point found for it, because showDailyData() searches again
    // from that time when new points arrive.
    m_selectedDate = date;
    m_selectedDay = date ? UsageData::nearestPoint(m_dailyData, *date) : std::nullopt;
    emit selectionChanged();
}

QCoro::Task<void> UsageModel::appear()
{
    // A copy in the coroutine's frame: once the wait is over, the model and its m_alive member may
    // be gone.
    auto alive = m_alive;
    co_await loadStats();
    if (*alive)
        loadDailyData();
}

void UsageModel::startLoad()
{
    auto alive = m_alive;
    TaskHandle::start([this, alive](CancellationToken) -> QCoro::Task<void> {
        if (*alive)
            co_await loadStats();
    });
}

void UsageModel::accountChanged()
{
    // loadStats() leaves the old totals in place while it runs, so they are dropped here before
    // one account's figures can show under another.
    m_stats.reset();
    m_isLoading = true;
    m_error.reset();
    emit changed();
    startLoad();
    loadDailyData();
}

QCoro::Task<void> UsageModel::loadStats()
{
    // Taking a number first makes any load still waiting stale. If load 4 waits for the service
    // and a change of mode starts load 5, load 4 finds 5 in m_generation when it resumes and
    // leaves the page alone.
    const quint64 generation = ++m_generation;
    m_isLoading = true;
    m_error.reset();
    emit changed();
    if (m_mode == UsageMode::all) {
        auto alive = m_alive;
        co_await loadServerStats(generation);
        if (!*alive)
            co_return;
    } else {
        loadLocalStats();
    }
    // An overtaken load must not clear m_isLoading, since the newer one may still be running.
    if (generation != m_generation)
        co_return;
    m_isLoading = false;
    emit changed();
}

QCoro::Task<void> UsageModel::loadServerStats(quint64 generation)
{
    auto alive = m_alive;
    // Both outcomes stay in locals during the wait; members are written only after the check that
    // this load is still the newest.
    std::optional<UsageStats> answer;
    std::optional<QString> failure;
    try {
        const std::shared_ptr<MetricsServiceProtocol> metrics = m_metrics ? m_metrics() : nullptr;
        // A missing client takes the same path as a failed request, so it is logged and shown like
        // one.
        if (!metrics)
            throw MetricsError::notAuthenticated();
        if (m_useCustomDates) {
            // The end sent is the start of the day after the last one, so 1 to 3 March goes out as
            // 1 March 00:00 to 4 March 00:00, local time.
            const UsageData::DayWindow window = UsageData::customWindow(m_startDate, m_endDate);
            answer = UsageStats(co_await metrics->fetchUserStatsCustomRange(window.first.startOfDay(),
                                                                             window.last.addDays(1).startOfDay()));
        } else {
            answer = UsageStats(co_await metrics->fetchUserStats(rawValue(m_period)));
        }
    } catch (const MetricsError& e) {
        logWarning(QStringLiteral("Usage totals failed: ") + usageFailureLogText(e), QStringLiteral("Usage"));
        failure = usageFailureSentence(e);
    } catch (const std::exception& e) {
        logWarning(QStringLiteral("Usage totals failed: ") + QString::fromUtf8(e.what()), QStringLiteral("Usage"));
        failure = usageText("usage.error.network");
    }
    // A newer load started meanwhile owns the page now.
    if (!*alive || generation != m_generation)
        co_return;
    // A failure sets only the error and leaves the earlier totals in m_stats.
    if (answer)
        m_stats = answer;
    else
        m_error = failure;
}

void UsageModel::loadLocalStats()
{
    const QDate day = today();
    // Left empty for the period all, which makes localTotals() count every matching record without
    // looking up the oldest day.
    std::optional<UsageData::DayWindow> window;
    if (m_useCustomDates)
        window = UsageData::customWindow(m_startDate, m_endDate);
    else if (m_period != DatePeriod::all)
        window = UsageData::presetWindow(m_period, day, std::nullopt);
    try {
        m_stats = UsageData::localTotals(m_context, m_userId ? m_userId() : QString(), m_mode, window, day);
    } catch (const PersistenceError&) {
        m_error = usageText("usage.error.localRecords");
    }
}

void UsageModel::loadDailyData()
{
    const QDate day = today();
    const QString user = m_userId ? m_userId() : QString();
    // Whatever load is still out there is for filters no longer asked for.
    const quint64 generation = ++*m_dailyLatest;
    // The overtaken read will not deliver its answer, so its pending mark is cleared here; a new
    // background read sets it again.
    m_dailyPending = false;
    UsageData::DayWindow window;
    try {
        if (m_useCustomDates) {
            // The outer min keeps the window from turning inside out when the whole range lies
            // before the records: 1 to 5 January 1900 becomes the single day 5 January.
            window = UsageData::customWindow(m_startDate, m_endDate);
            // Days before any record hold nothing to draw: a range reaching
            // centuries back starts its points where the records do.
            window.first = std::min(std::max(window.first, earliestCustomDay()), window.last);
        } else {
            window = UsageData::presetWindow(
                m_period, day,
                m_period == DatePeriod::all ? UsageData::oldestRecordDay(m_context, user) : std::nullopt);
        }
        const QString path = m_context.storePath();
        // Another connection sees only what has been saved, and an in-memory database belongs to
        // the connection that opened it, so both cases are read through the context itself.
        if (m_readsInBackground && !m_context.hasChanges() && !path.isEmpty() && path != QLatin1String(":memory:")) {
            ModelContext::RowsQuery query = UsageData::dailySeriesQuery(m_context, user, m_mode, window);
            if (!m_seriesReader)
                m_seriesReader = std::make_unique<UsageSeriesReader>(path);
            m_dailyPending = true;
            // The window is captured by value, so the points are shown with the days they were
            // read for even if the filters' dates are edited meanwhile.
            m_seriesReader->read(std::move(query), window, day, {m_dailyLatest, generation}, this,
                                 [this, window](std::optional<std::vector<DailyPoint>> points) {
                                     m_dailyPending = false;
                                     // A failed read keeps the points on display.
                                     if (points)
                                         showDailyData(std::move(*points), window);
                                     else
                                         emit changed();
                                 });
            return;
        }
        auto points = UsageData::dailySeries(m_context, user, m_mode, window, day);
        showDailyData(std::move(points), window);
    } catch (const PersistenceError&) {
        // The points on display stay as they were.
        return;
    }
}

void UsageModel::showDailyData(std::vector<DailyPoint> points, const UsageData::DayWindow& window)
{
    // Points, window and revision change together before any signal, so listeners never see new
    // points with the old window.
    m_dailyData = std::move(points);
    m_window = window;
    ++m_dailyRevision;
    // The selection follows its date into the new points.
    if (m_selectedDate)
        m_selectedDay = UsageData::nearestPoint(m_dailyData, *m_selectedDate);
    emit changed();
    emit selectionChanged();
}
