/*
 * Turns audio levels into a row of animated bars. Each new active level goes through a fixed
 * height formula to one animated value per bar, and painting reads whatever those values hold at
 * that moment, so target and drawn heights differ while a bar glides. The wave phases advance only
 * when an active level differs from the last one.
 */
#include "UI/Onboarding/OnboardingWaveformView.h"

#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"

#include <QPainter>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <numbers>

OnboardingWaveformView::OnboardingWaveformView(int barCount, QWidget* parent)
    : QWidget(parent)
    , m_phases(std::size_t(std::max(1, barCount)))
    , m_jitter([] { return 0.85 + QRandomGenerator::global()->generateDouble() * 0.3; })
{
    // The initialiser list sized m_phases to at least 1, so a count of 0 still gives one bar and
    // barHeight() never divides by a zero centre.
    for (std::size_t i = 0; i < m_phases.size(); ++i)
        m_bars.push_back(new DSAnimatedValue(this, restingHeight));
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
    // With 24 bars, level 0.5 and a sine of 0, bar 12 has envelope 1 and wave 0.7, so raw is 18.2;
    // bar 0 has envelope 0.5 and gets 9.1.
    const double raw = double(level) * 52 * (envelope * wave);
    return std::max(minimumHeight, std::min(maximumHeight, (raw + 3) * jitter));
}

DSAnimationSpec OnboardingWaveformView::heightAnimation(int index)
{
    return DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.12 + 0.04 * (index % 3));
}

void OnboardingWaveformView::setLevel(float audioLevel, bool isActive)
{
    const float level = isActive ? audioLevel : 0.0f;
    const bool wasActive = m_isActive;
    m_isActive = isActive;
    if (!isActive) {
        // Each bar falls over its own height animation.
        if (wasActive) {
            for (int i = 0; i < barCount(); ++i)
                m_bars[std::size_t(i)]->animateTo(restingHeight, heightAnimation(i));
        }
        // Stored as 0, so the first non-zero level after a restart counts as new.
        m_level = level;
        update();
        return;
    }
    // Only a new level moves the bars.
    if (level == m_level) {
        // The bars stay, but their colour depends on m_isActive, which may just have changed.
        update();
        return;
    }
    m_level = level;
    const int total = barCount();
    for (int i = 0; i < total; ++i) {
        m_bars[std::size_t(i)]->animateTo(barHeight(i, total, level, m_phases[std::size_t(i)], m_jitter()),
                                          heightAnimation(i));
        m_phases[std::size_t(i)] += 0.5;
    }
    update();
}

qreal OnboardingWaveformView::targetHeight(int index) const
{
    return m_bars.at(std::size_t(index))->target();
}

qreal OnboardingWaveformView::drawnHeight(int index) const
{
    // A resting bar holds 2 and is drawn 3 high.
    return std::max(minimumHeight, m_bars.at(std::size_t(index))->value());
}

bool OnboardingWaveformView::isAnimating() const
{
    return std::any_of(m_bars.begin(), m_bars.end(), [](const DSAnimatedValue* bar) { return bar->isRunning(); });
}

QSize OnboardingWaveformView::sizeHint() const
{
    // 24 bars take 84 plus 57.5 for the gaps, 141.5 in all, rounded up to 142.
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
