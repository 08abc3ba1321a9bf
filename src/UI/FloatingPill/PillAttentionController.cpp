/*
 * Chains one-shot timers on the shared Clock: start arms the first wait, and when it ends
 * burstStep fires a burst and arms the next, longer wait, until stop breaks the chain.
 */
#include "UI/FloatingPill/PillAttentionController.h"

#include "Async/Clock.h"

#include <algorithm>
#include <chrono>

PillAttentionController::PillAttentionController(QObject* parent)
    : QObject(parent)
{
}

PillAttentionController::~PillAttentionController()
{
    // Timers hold this object as their context: they find it gone and do nothing.
}

void PillAttentionController::start()
{
    if (m_isActive)
        return;
    m_isActive = true;
    scheduleNext(12);
}

void PillAttentionController::stop()
{
    m_isActive = false;
    if (m_timer)
        Clock::shared().cancelScheduled(m_timer);
    m_timer = 0;
}

void PillAttentionController::scheduleNext(double delaySeconds)
{
    if (m_timer)
        Clock::shared().cancelScheduled(m_timer);
    const auto delay = std::chrono::milliseconds(qRound64(delaySeconds * 1000));
    m_timer = Clock::shared().schedule(delay, this, [this] {
        // This id is spent, so scheduleNext must find nothing to cancel.
        m_timer = 0;
        burstStep();
    });
}

void PillAttentionController::burstStep()
{
    if (!m_isActive)
        return;
    fireBurst();
    ++m_burstCount;
    // The count is already raised here: the first burst gives 165 s, the tenth 570 s, and from the
    // eleventh the 600 s cap holds. stop leaves the count as it is.
    scheduleNext(std::min(120.0 + 45.0 * m_burstCount, 600.0));
}

void PillAttentionController::fireBurst()
{
    auto pulse = [this] {
        ++m_burstTrigger;
        emit burstTriggerChanged(m_burstTrigger);
    };
    Clock::shared().schedule(std::chrono::milliseconds(0), this, pulse);
    Clock::shared().schedule(std::chrono::milliseconds(400), this, pulse);
    Clock::shared().schedule(std::chrono::milliseconds(800), this, pulse);
}
