/*
 * Turns audio levels into a row of moving bars. setAudioLevel moves a smoothed level towards each
 * new value, and barHeights combines that level with the time and a random phase per bar. While
 * the view is shown, a self-renewing 33 ms timer on the shared Clock asks for repaints and emits
 * ticked. The pill's background and animation time are free functions beside it.
 */
#include "UI/FloatingPill/WaveformView.h"

#include "Async/Clock.h"
#include "UI/DesignSystem/Tokens/DSColor.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QTimeZone>

#include <cmath>
#include <numbers>

double pillAnimationTime()
{
    static const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
    return reference.msecsTo(Clock::shared().wallNow()) / 1000.0;
}

void paintPillBackground(QPainter& painter, const QRectF& rect, double brightness)
{
    // Fills the whole rectangle, corners included; a rounded shape needs a clip set on the painter
    // beforehand.
    painter.save();
    QColor base = DSColor::ultraThinMaterial(true).dark;
    painter.fillRect(rect, base);
    QLinearGradient shade(rect.topLeft(), rect.bottomLeft());
    shade.setColorAt(0, QColor::fromRgbF(0, 0, 0, 0.25));
    shade.setColorAt(1, QColor::fromRgbF(0, 0, 0, 0.45));
    painter.fillRect(rect, shade);
    if (brightness > 0)
        painter.fillRect(rect, QColor::fromRgbF(1, 1, 1, brightness));
    painter.restore();
}

WaveformView::WaveformView(QWidget* parent)
    : WaveformView(Geometry(), parent)
{
}

WaveformView::WaveformView(Geometry geometry, QWidget* parent)
    : QWidget(parent)
    , m_geometry(geometry)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

WaveformView::~WaveformView()
{
    stopTicking();
}

void WaveformView::setAudioLevel(float level)
{
    if (level == m_audioLevel)
        return;
    m_audioLevel = level;
    const double s = m_smoothedLevel;
    const double v = level;
    const double f = s < v ? m_geometry.attackFactor : m_geometry.decayFactor;
    // Rises faster than it falls with the default factors: from 0 a level of 1 gives 0.6, and from
    // 0.6 a level of 0 gives 0.45.
    m_smoothedLevel = s + f * (v - s);
}

double WaveformView::displayedLevel() const
{
    const double s = m_smoothedLevel;
    const double f = s < m_audioLevel ? m_geometry.attackFactor : m_geometry.decayFactor;
    // Computed without storing it, so that repaints do not advance the smoothing. With 0.6 stored
    // and a level of 1 it gives 0.84.
    return s + f * (m_audioLevel - s);
}

std::vector<double> WaveformView::freshSeeds() const
{
    std::vector<double> seeds(std::max(0, m_geometry.barCount));
    for (double& seed : seeds)
        seed = QRandomGenerator::global()->bounded(2 * std::numbers::pi);
    return seeds;
}

std::vector<double> WaveformView::barHeights(double t) const
{
    const int n = m_geometry.barCount;
    if (n <= 0)
        return {};
    // Before the first show there are no stored seeds, so random ones serve for this call and two
    // calls with the same t can differ.
    const std::vector<double> seeds = int(m_barSeeds.size()) == n ? m_barSeeds : freshSeeds();
    const double amplitude = displayedLevel() * (m_geometry.maxHeight - m_geometry.minHeight);
    const double c = n * 0.5;
    std::vector<double> heights(n);
    for (int i = 0; i < n; ++i) {
        const double p = seeds[i];
        // Lowers the bars towards the ends: of 21 bars, bar 0 loses half of its movement and bar
        // 10 about 2 %.
        const double e = std::abs(i - c) / c * 0.5;
        const double w = std::sin(4.5 * t + p) + 0.5 * std::sin(1.1 * i + 7.2 * t + 1.7 * p);
        // w lies between -1.5 and 1.5, so the second factor runs from 0.2 to 1.1. It can pass 1,
        // which is why the height is capped below: at full level a middle bar could otherwise
        // reach about 25.5 of 24.
        const double k = (1 - e) * (0.65 + 0.3 * w);
        double h = m_geometry.minHeight + amplitude * k;
        h = std::min(h, m_geometry.maxHeight);
        heights[i] = std::max(m_geometry.minHeight, h);
    }
    return heights;
}

void WaveformView::paintEvent(QPaintEvent*)
{
    const std::vector<double> heights = barHeights(pillAnimationTime());
    if (heights.empty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const int n = int(heights.size());
    const double rowWidth = m_geometry.barWidth * n + m_geometry.barSpacing * (n - 1);
    // Centres the row; with the default geometry it is 21 * 2 + 20 * 1.5 = 72 wide.
    const double x0 = (width() - rowWidth) * 0.5;
    for (int i = 0; i < n; ++i) {
        const double h = heights[i];
        const double x = x0 + i * (m_geometry.barWidth + m_geometry.barSpacing);
        const double y = (height() - h) * 0.5;
        QLinearGradient fill(x, y, x, y + h);
        fill.setColorAt(0, QColor::fromRgbF(1, 1, 1, 1));
        fill.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0.7));
        QPainterPath bar;
        bar.addRoundedRect(QRectF(x, y, m_geometry.barWidth, h), m_geometry.barWidth * 0.5, m_geometry.barWidth * 0.5);
        painter.fillPath(bar, fill);
    }
}

void WaveformView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Starts at the current level, so that the bars do not creep up or down from a value left over
    // from the last showing.
    m_smoothedLevel = m_audioLevel;
    m_barSeeds = freshSeeds();
    if (!m_tick)
        scheduleTick();
}

void WaveformView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    stopTicking();
}

void WaveformView::scheduleTick()
{
    m_tick = Clock::shared().schedule(std::chrono::milliseconds(33), this, [this] {
        m_tick = 0;
        // Ends the chain when the view is hidden. A listener to ticked that hides the view finds
        // no timer to cancel, and the tick armed after it stops here.
        if (!isVisible())
            return;
        update();
        emit ticked();
        scheduleTick();
    });
}

void WaveformView::stopTicking()
{
    if (m_tick)
        Clock::shared().cancelScheduled(m_tick);
    m_tick = 0;
}
