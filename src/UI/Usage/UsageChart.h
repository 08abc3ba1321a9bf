#pragma once

#include "Features/Usage/UsageTypes.h"

#include <QChartView>
#include <QPointF>

#include <optional>
#include <vector>

class UsageModel;
class QLineSeries;
class QAreaSeries;
class QValueAxis;
class QCategoryAxis;

// Points of a smooth curve through the given points (in day order), `steps`
// samples per segment, starting and ending on the first and last point. The
// curve only moves forward in x and never leaves the range of the two points
// it joins, so a day's line neither loops back in time nor dips below zero.
std::vector<QPointF> monotoneCurve(const std::vector<QPointF>& points, int steps);

// The points the chart draws for a series of `count` days: at most `limit`. Over
// longer series each run of days that shares what no pixel can tell apart is
// drawn as its highest value at the run's middle (peaks stay visible, the
// points stay evenly spaced); shorter series as they are.
std::vector<QPointF> thinnedPoints(const std::vector<QPointF>& points, size_t limit);
// Days between two labels of the x axis: the usual stride, widened on long
// windows so that no more than `maxLabels` labels are made.
int boundedLabelStride(qint64 days, int maxLabels);

// The daily activity chart: the chosen metric of each day as a smooth line over a
// gradient area, y from 0 to the scale's top. Hovering or dragging selects the day
// nearest to the pointer; the selected day shows a rule and a small note.
//
// The series and axes are built only when the points, the metric or the colours
// change; a new selection repaints the marker alone.
class UsageChart : public QChartView {
    Q_OBJECT

public:
    static constexpr size_t maxDrawnPoints = 240;
    static constexpr int maxAxisLabels = 8;

    explicit UsageChart(UsageModel& model, QWidget* parent = nullptr);

    // Builds the series again when what they show changed since the last build.
    void refresh();
    // How many times the series were built; how many points the line and the
    // axis hold now. For tests and the benchmark.
    int buildCount() const { return m_builds; }
    qsizetype drawnPointCount() const;
    qsizetype axisLabelCount() const;

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void drawForeground(QPainter* painter, const QRectF& rect) override;

private:
    void selectAt(const QPointF& viewPosition);
    void rebuild();

    UsageModel& m_model;
    QLineSeries* m_line;
    QLineSeries* m_upper;
    QLineSeries* m_lower;
    QAreaSeries* m_area;
    QValueAxis* m_y;
    QCategoryAxis* m_x;
    int m_builds = 0;
    quint64 m_builtRevision = 0;
    std::optional<UsageMetric> m_builtMetric;
    QColor m_builtColor;
};
