#include "UI/Onboarding/OnboardingWaveformView.h"

#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"

#include <QPainter>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <numbers>

OnboardingWaveformView::OnboardingWaveformView(int barCount, QWidget* parent)
    : QWidget(parent)
    , m_heights(std::size_t(std::max(1, barCount)), restingHeight)
    , m_phases(std::size_t(std::max(1, barCount)))
    , m_jitter([] { return 0.85 + QRandomGenerator::global()->generateDouble() * 0.3; })
{
    // Each bar starts its wave at a random point.
    for (double& phase : m_phases)
        phase = QRandomGenerator::global()->generateDouble() * 2 * std::numbers::pi;
    DSPaint::repaintOnStyleChanges(this);
    setMinimumHeight(64);
}

qreal OnboardingWaveformView::barHeight(int index, int totalBars, float level, double phase, double jitter)
{
    const double centre = totalBars * 0.5;
    const double envelope = 1 - (std::abs(index - centre) / centre) * 0.5;
    const double wave = std::sin(index * 0.3 + phase) * 0.3 + 0.7;
    const double raw = double(level) * 52 * (envelope * wave);
    return std::max(minimumHeight, std::min(maximumHeight, (raw + 3) * jitter));
}

void OnboardingWaveformView::setLevel(float audioLevel, bool isActive)
{
    const float level = isActive ? audioLevel : 0.0f;
    const bool wasActive = m_isActive;
    m_isActive = isActive;
    if (!isActive) {
        if (wasActive)
            std::fill(m_heights.begin(), m_heights.end(), restingHeight);
        m_level = level;
        update();
        return;
    }
    // Only a new level moves the bars.
    if (level == m_level) {
        update();
        return;
    }
    m_level = level;
    const int total = barCount();
    for (int i = 0; i < total; ++i) {
        m_heights[std::size_t(i)] = barHeight(i, total, level, m_phases[std::size_t(i)], m_jitter());
        m_phases[std::size_t(i)] += 0.5;
    }
    update();
}

qreal OnboardingWaveformView::drawnHeight(int index) const
{
    return std::max(minimumHeight, m_heights.at(std::size_t(index)));
}

QSize OnboardingWaveformView::sizeHint() const
{
    return QSize(int(std::ceil(barCount() * barWidth + (barCount() - 1) * barSpacing)), 64);
}

void OnboardingWaveformView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colour = m_isActive ? DSColor::Brand::base().resolved()
                                     : DSColor::opacity(DSColor::foreground(), 0.15).resolved();
    const qreal total = barCount() * barWidth + (barCount() - 1) * barSpacing;
    qreal x = (width() - total) / 2;
    for (int i = 0; i < barCount(); ++i) {
        const qreal h = drawnHeight(i);
        DSPaint::fill(p, DSPaint::roundedRect(QRectF(x, (height() - h) / 2, barWidth, h), 1.5), colour);
        x += barWidth + barSpacing;
    }
}
