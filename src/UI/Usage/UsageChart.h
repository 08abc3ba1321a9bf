#pragma once

#include "Features/Usage/UsageTypes.h"

#include <QChartView>
#include <QPointF>

#include <vector>

class UsageModel;
class QLineSeries;
class QAreaSeries;
class QValueAxis;
class QCategoryAxis;

// Points of a centripetal Catmull-Rom curve through the given points, `steps`
// samples per segment, starting and ending on the first and last point.
std::vector<QPointF> catmullRomCentripetal(const std::vector<QPointF>& points, int steps);

// The daily activity chart: the chosen metric of each day as a smooth line over a
// gradient area, y from 0 to the scale's top. Hovering or dragging selects the day
// nearest to the pointer; the selected day shows a rule and a small note.
class UsageChart : public QChartView {
    Q_OBJECT

public:
    explicit UsageChart(UsageModel& model, QWidget* parent = nullptr);

    void refresh();

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void drawForeground(QPainter* painter, const QRectF& rect) override;

private:
    void selectAt(const QPointF& viewPosition);

    UsageModel& m_model;
    QLineSeries* m_line;
    QLineSeries* m_upper;
    QLineSeries* m_lower;
    QAreaSeries* m_area;
    QValueAxis* m_y;
    QCategoryAxis* m_x;
};
