/*
 * Draws daily usage as a smoothed line over a shaded area and lets the pointer pick a day.
 * refresh() compares the state of the last build with the model's and the theme's, and only on a
 * difference calls rebuild(), which thins, smooths and clamps the points and refills series and
 * axes. Pointer events pass through selectAt() into the model, whose selectionChanged signal
 * repaints the viewport, where drawForeground() puts the marker over the series. Building, picking
 * and marking all count x in days from the first entry of the daily data, so they must keep that
 * same origin.
 */
#include "UI/Usage/UsageChart.h"

#include "Features/Usage/UsageData.h"
#include "Features/Usage/UsageFormat.h"
#include "Features/Usage/UsageModel.h"
#include "Localization/InterfaceLocale.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"

#include <QAreaSeries>
#include <QCategoryAxis>
#include <QLineSeries>
#include <QLocale>
#include <QMouseEvent>
#include <QPainterPath>
#include <QValueAxis>

#include <cmath>

std::vector<QPointF> monotoneCurve(const std::vector<QPointF>& points, int steps)
{
    const size_t n = points.size();
    // The sizes are unsigned, so without this check n - 1 and n - 2 below would wrap around for an
    // empty input.
    if (n < 2 || steps < 1)
        return points;
    // Slopes of the segments, then one tangent per point: zero at a peak or a
    // valley, else the weighted harmonic mean of the two slopes beside it
    // (Fritsch-Butland), which keeps each segment within its two values.
    std::vector<double> widths(n - 1), slopes(n - 1), tangents(n);
    for (size_t i = 0; i + 1 < n; ++i) {
        widths[i] = points[i + 1].x() - points[i].x();
        // Two points at the same x would divide by zero; a slope of 0 also makes the tangents of
        // inner points beside them 0.
        slopes[i] = widths[i] > 0 ? (points[i + 1].y() - points[i].y()) / widths[i] : 0;
    }
    // An end point has one segment only and takes its slope. With two points in all, both tangents
    // equal that slope and the curve is a straight line.
    tangents[0] = slopes[0];
    tangents[n - 1] = slopes[n - 2];
    for (size_t i = 1; i + 1 < n; ++i) {
        const double a = slopes[i - 1], b = slopes[i];
        // This also catches a flat neighbour, so neither a nor b is zero in the divisions below.
        if (a * b <= 0) {
            tangents[i] = 0;
            continue;
        }
        const double wa = widths[i - 1], wb = widths[i];
        // With widths of 1 and slopes of 1 and 3 this gives 6 / (3 + 1) = 1.5, nearer the gentler
        // slope than the plain mean of 2.
        tangents[i] = 3 * (wa + wb) / ((2 * wb + wa) / a + (wb + 2 * wa) / b);
    }
    std::vector<QPointF> out;
    out.reserve((n - 1) * size_t(steps) + 1);
    for (size_t i = 0; i + 1 < n; ++i) {
        const double x0 = points[i].x(), y0 = points[i].y(), y1 = points[i + 1].y(), w = widths[i];
        // Stops short of t = 1, because the next segment emits the shared point at its own t = 0
        // and the last point is added after the loop. Three points at 4 steps give 2 * 4 + 1 = 9
        // samples.
        for (int s = 0; s < steps; ++s) {
            const double t = double(s) / steps, t2 = t * t, t3 = t2 * t;
            // The cubic Hermite form. The tangents are slopes per unit of x while t runs from 0 to
            // 1 over the segment, hence the factor w.
            const double y = (2 * t3 - 3 * t2 + 1) * y0 + (t3 - 2 * t2 + t) * w * tangents[i]
                + (-2 * t3 + 3 * t2) * y1 + (t3 - t2) * w * tangents[i + 1];
            out.emplace_back(x0 + t * w, y);
        }
    }
    out.push_back(points.back());
    return out;
}

std::vector<QPointF> thinnedPoints(const std::vector<QPointF>& points, size_t limit)
{
    // A limit below 2 cannot hold both end points, so the series is then returned unthinned.
    if (limit < 2 || points.size() <= limit)
        return points;
    std::vector<QPointF> out;
    out.reserve(limit + 1);
    // The first and last days keep their place so that the line spans the window.
    out.push_back(points.front());
    const size_t inner = points.size() - 2;
    const size_t buckets = limit - 2;
    for (size_t b = 0; b < buckets; ++b) {
        // Multiplying before dividing spreads the remainder over the runs and leaves no gap
        // between them: 10 inner points in 4 buckets give runs of 2, 3, 2 and 3.
        const size_t begin = 1 + b * inner / buckets;
        const size_t end = 1 + (b + 1) * inner / buckets;
        if (begin >= end)
            continue;
        const auto highest = std::max_element(points.begin() + qsizetype(begin), points.begin() + qsizetype(end),
                                              [](const QPointF& a, const QPointF& b) { return a.y() < b.y(); });
        // At the middle of its run: evenly spaced points keep the smoothed line
        // from looping back where two peaks sit side by side.
        out.emplace_back((points[begin].x() + points[end - 1].x()) / 2, highest->y());
    }
    out.push_back(points.back());
    return out;
}

int boundedLabelStride(qint64 days, int maxLabels)
{
    const int stride = UsageData::chartXStride(days);
    // Labels stand at 0, stride, 2 * stride and so on before days, which makes at most days /
    // stride + 1 of them; hence the strict comparison.
    if (maxLabels < 1 || days / stride < maxLabels)
        return stride;
    // Whole tens of days, enough of them to stay within the limit.
    const qint64 wanted = (days + maxLabels - 1) / maxLabels;
    // For 365 days and 8 labels, wanted is 372 / 8 = 46, rounded up to 50; the labels fall on days
    // 0 to 350, which is 8 of them.
    return int(std::max<qint64>(stride, (wanted + 9) / 10 * 10));
}

namespace {

// Resolves the colour at the time of the call, so comparing the result with m_builtColor reveals a
// change of theme or appearance.
QColor metricColor(UsageMetric metric)
{
    switch (metric) {
    case UsageMetric::meetings:
        return QColor(175, 82, 222);
    case UsageMetric::ai:
        return DSColor::Brand::base().resolved();
    case UsageMetric::words:
        break;
    }
    return DSColor::foreground().resolved();
}

} // namespace

// m_area takes the two bounds as arguments, so m_upper and m_lower must stay declared before it in
// the class: members are initialised in that order. The line, the area and the axes start without
// a parent and pass to the chart when they are added.
UsageChart::UsageChart(UsageModel& model, QWidget* parent)
    : QChartView(parent)
    , m_model(model)
    , m_line(new QLineSeries)
    , m_upper(new QLineSeries(this)) // an area series does not own its bounds
    , m_lower(new QLineSeries(this))
    , m_area(new QAreaSeries(m_upper, m_lower))
    , m_y(new QValueAxis)
    , m_x(new QCategoryAxis)
{
    // A picture that answers the pointer only: no Tab stop.
    setFocusPolicy(Qt::NoFocus);
    auto* chart = new QChart;
    chart->legend()->hide();
    chart->setBackgroundVisible(false);
    chart->setMargins(QMargins(0, 8, 14, 0));
    chart->setBackgroundRoundness(0);
    chart->addSeries(m_area);
    chart->addSeries(m_line);
    chart->addAxis(m_x, Qt::AlignBottom);
    chart->addAxis(m_y, Qt::AlignLeft);
    // An axis can be attached only once it and the series are in the chart, so this follows the
    // additions. Sharing both axes keeps line and area on one scale.
    for (QAbstractSeries* series : {static_cast<QAbstractSeries*>(m_area), static_cast<QAbstractSeries*>(m_line)}) {
        series->attachAxis(m_x);
        series->attachAxis(m_y);
    }
    // Puts each label at its day's own value instead of centring it in the span between two
    // values.
    m_x->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    m_x->setGridLineVisible(false);
    m_x->setLineVisible(false);
    m_x->setLabelsFont(DSFont::badge());
    // Few labels, spread wide: each shows whole.
    m_x->setTruncateLabels(false);
    m_y->setLabelsFont(DSFont::badge());
    m_y->setLineVisible(false);
    // The view made a chart of its own, which it gives up without deleting.
    QChart* unused = this->chart();
    setChart(chart);
    delete unused;
    setRenderHint(QPainter::Antialiasing);
    // Without tracking, move events would arrive only while a button is held, and hovering would
    // select nothing.
    setMouseTracking(true);
    setFixedHeight(200);
    setStyleSheet(QStringLiteral("background: transparent"));
    setFrameShape(QFrame::NoFrame);
    // A new selection moves the marker only.
    connect(&model, &UsageModel::selectionChanged, viewport(), qOverload<>(&QWidget::update));
    refresh();
}

qsizetype UsageChart::drawnPointCount() const
{
    return m_line->count();
}

qsizetype UsageChart::axisLabelCount() const
{
    return m_x->count();
}

// After the constructor nothing in this class calls this, so the owner has to call it when data,
// metric or colours change.
void UsageChart::refresh()
{
    const UsageMetric metric = m_model.selectedMetric();
    // The count check makes the first call build even if the model's revision equals the initial
    // 0. The axis label colour is compared too, since it can change while the metric's colour
    // stays the same.
    if (m_builds > 0 && m_builtRevision == m_model.dailyDataRevision() && m_builtMetric == metric
        && m_builtColor == metricColor(metric) && m_y->labelsColor() == DSColor::textTertiary().resolved())
        return;
    rebuild();
}

void UsageChart::rebuild()
{
    ++m_builds;
    const auto& data = m_model.dailyData();
    const UsageMetric metric = m_model.selectedMetric();
    const QColor color = metricColor(metric);
    m_builtRevision = m_model.dailyDataRevision();
    m_builtMetric = metric;
    m_builtColor = color;
    const QDate first = data.empty() ? QDate() : data.front().date;

    std::vector<QPointF> points;
    points.reserve(data.size());
    for (const DailyPoint& point : data)
        points.emplace_back(double(first.daysTo(point.date)), point.value(metric));
    const double top = m_model.chartYMax();
    // No more points than the plot has room for, and a smoothing fine enough for
    // a short window without multiplying a long one.
    const std::vector<QPointF> drawn = thinnedPoints(points, maxDrawnPoints);
    // Aims at about 1200 samples in all: 240 points get 5 steps each, while 30 points would get 40
    // and are held to 12. The inner maximum avoids a division by zero without data.
    const int steps = std::clamp(int(1200 / std::max<size_t>(drawn.size(), 1)), 1, 12);
    QList<QPointF> curve;
    // The clamp requires top to be at least 0.
    for (const QPointF& p : monotoneCurve(drawn, steps))
        curve << QPointF(p.x(), std::clamp(p.y(), 0.0, top));
    QList<QPointF> base;
    for (const QPointF& p : curve)
        base << QPointF(p.x(), 0);
    m_line->replace(curve);
    m_upper->replace(curve);
    m_lower->replace(base);

    QPen pen(color, 2.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    m_line->setPen(pen);
    QLinearGradient gradient(0, 0, 0, 1);
    // The gradient runs from 0 to 1 over the area's own bounding box, so it needs no new
    // coordinates when the chart is resized.
    gradient.setCoordinateMode(QGradient::ObjectBoundingMode);
    QColor topColor = color;
    topColor.setAlphaF(0.2);
    QColor bottomColor = color;
    bottomColor.setAlphaF(0.02);
    gradient.setColorAt(0, topColor);
    gradient.setColorAt(1, bottomColor);
    m_area->setBrush(gradient);
    m_area->setPen(Qt::NoPen);

    // Round steps from 0 to the first mark that covers the largest value, each
    // labelled with the decimals its step needs (2.5 shows one).
    const std::vector<double> ticks = UsageData::yAxisTicks(top);
    // The marks are evenly spaced from 0, so the second one is the step.
    const double step = ticks.size() > 1 ? ticks[1] : top;
    int decimals = 0;
    // A step of 0.25 becomes 2.5 and then 25, the first whole number, and so gets two decimals.
    // The tolerance absorbs floating-point error, and three decimals are the most.
    while (decimals < 3 && std::abs(step * std::pow(10.0, decimals) - std::round(step * std::pow(10.0, decimals))) > 1e-9)
        ++decimals;
    m_y->setLabelFormat(QStringLiteral("%.") + QString::number(decimals) + QStringLiteral("f"));
    m_y->setTickType(QValueAxis::TicksDynamic);
    m_y->setTickAnchor(0);
    m_y->setTickInterval(step);
    // back() needs at least one tick, even when all values are zero.
    m_y->setRange(0, ticks.back());
    m_y->setGridLinePen(QPen(DSColor::surfaceSubtle().resolved(), 0.5, Qt::CustomDashLine));
    QPen grid = m_y->gridLinePen();
    // Dash lengths count in pen widths: 8 at a width of 0.5 makes dashes and gaps of 4 pixels.
    grid.setDashPattern({8, 8});
    m_y->setGridLinePen(grid);
    m_y->setLabelsColor(DSColor::textTertiary().resolved());
    m_x->setLabelsColor(DSColor::textSecondary().resolved());

    // Labels every stride days, weekday names for a short window, else day and month.
    for (const QString& label : m_x->categoriesLabels())
        m_x->remove(label);
    const qint64 days = m_model.chartDaysBack();
    const QLocale locale = interfaceLocale();
    const QString shortFormat = locale.dateFormat(QLocale::ShortFormat);
    // A short format of M/d/yy finds M at 0 and d at 2, so the month goes first; dd.MM.yy finds
    // them at 3 and 0.
    const bool monthFirst = shortFormat.indexOf(QLatin1Char('M')) < shortFormat.indexOf(QLatin1Char('d'));
    // At least 1, so that the axis range is not empty with a single day or none.
    const double last = points.empty() ? 1 : std::max(1.0, points.back().x());
    // Days after today that hold records widen the line beyond the window.
    const int stride = boundedLabelStride(std::max(days, qint64(last) + 1), maxAxisLabels);
    // Over more than a year a label names the month and the year.
    const QString dayFormat = days > 366 ? QStringLiteral("MMM yy")
                                         : (monthFirst ? QStringLiteral("MMM d") : QStringLiteral("d MMM"));
    for (qint64 i = 0; !data.empty() && i <= qint64(last); i += stride) {
        const QDate day = first.addDays(i);
        const QString text = days < 8 ? locale.dayName(day.dayOfWeek(), QLocale::ShortFormat)
                                      : locale.toString(day, dayFormat);
        // The old labels had to go first: append() refuses a text already on the axis and a value
        // not above the last one.
        m_x->append(text, double(i));
    }
    m_x->setRange(0, last);
    scene()->update();
}

void UsageChart::selectAt(const QPointF& viewPosition)
{
    const auto& data = m_model.dailyData();
    if (data.empty())
        return;
    const QPointF value = chart()->mapToValue(mapToScene(viewPosition.toPoint()), m_line);
    // Fractional days from the first day's start, counted in local days.
    const double dayIndex = value.x();
    // Rounds down rather than towards zero, since a press left of the first day gives a negative
    // index: -0.25 becomes day -1 with a fraction of 0.75.
    const qint64 whole = qint64(std::floor(dayIndex));
    const QDate day = data.front().date.addDays(whole);
    // A day with a clock change lasts 23 or 25 hours, so the fraction is scaled by the real
    // length: 0.5 of a 23-hour day is 41400 seconds.
    const qint64 span = day.startOfDay().secsTo(day.addDays(1).startOfDay());
    const QDateTime at = day.startOfDay().addSecs(qint64((dayIndex - double(whole)) * double(span)));
    m_model.setSelectedDate(at);
}

void UsageChart::mouseMoveEvent(QMouseEvent* event)
{
    // Moves over the axes or margins leave the selection as it is; a press has no such check and
    // selects from anywhere in the view.
    if (chart()->plotArea().contains(mapToScene(event->position().toPoint())))
        selectAt(event->position());
    QChartView::mouseMoveEvent(event);
}

void UsageChart::mousePressEvent(QMouseEvent* event)
{
    selectAt(event->position());
    QChartView::mousePressEvent(event);
}

void UsageChart::leaveEvent(QEvent* event)
{
    m_model.setSelectedDate(std::nullopt);
    QChartView::leaveEvent(event);
}

void UsageChart::drawForeground(QPainter* painter, const QRectF& rect)
{
    QChartView::drawForeground(painter, rect);
    const auto& day = m_model.selectedDay();
    const auto& data = m_model.dailyData();
    if (!day || data.empty())
        return;
    const QRectF plot = chart()->plotArea();
    // Mapped at each paint, so the rule follows a resize or a new axis range. Only x is used, and
    // the 0 is a placeholder for y.
    const double x = chart()->mapToPosition(QPointF(double(data.front().date.daysTo(day->date)), 0), m_line).x();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(DSColor::surfaceSubtle().resolved(), 1));
    painter->drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));

    const QString title = day->fullLabel();
    const QString detail = UsageFormat::annotationText(*day, m_model.selectedMetric());
    const QFont titleFont = DSFont::system(11, DSFont::Weight::semibold);
    const QFont detailFont = DSFont::system(11);
    const QFontMetricsF tm(titleFont), dm(detailFont);
    const double w = std::max(tm.horizontalAdvance(title), dm.horizontalAdvance(detail)) + 16;
    // The 16 is a padding of 8 on either side and the 3 is the gap between the lines; the text
    // positions below repeat these numbers and must change with them.
    const double h = tm.height() + 3 + dm.height() + 16;
    QRectF box(x - w / 2, plot.top() - 2, w, h);
    // Keeps the note inside the plot: from 40 to 640 with a width of 160, its left edge stays
    // within 40 and 480. The inner maximum keeps the bounds in order when the note is wider than
    // the plot.
    box.moveLeft(std::clamp(box.left(), plot.left(), std::max(plot.left(), plot.right() - w)));
    QPainterPath path;
    path.addRoundedRect(box, 8, 8);
    // The shadow is the same shape 3 pixels lower, painted first so that the note covers all but
    // its lower rim.
    painter->fillPath(path.translated(0, 3), QColor(0, 0, 0, 20));
    painter->fillPath(path, DSColor::surface().resolved());
    painter->setFont(titleFont);
    painter->setPen(DSColor::textPrimary().resolved());
    // drawText() at a point takes the baseline, so the ascent is added to the top of the line.
    painter->drawText(QPointF(box.left() + 8, box.top() + 8 + tm.ascent()), title);
    painter->setFont(detailFont);
    painter->setPen(DSColor::textSecondary().resolved());
    painter->drawText(QPointF(box.left() + 8, box.top() + 8 + tm.height() + 3 + dm.ascent()), detail);
    painter->restore();
}
