/*
 * Counts the attempts running on each recording, so overlapping Running objects with one id emit
 * changed() when the first begins and when the last ends.
 */
#include "Services/PendingQueue/PendingTranscriptionAttempts.h"

PendingTranscriptionAttempts& PendingTranscriptionAttempts::shared()
{
    static auto* instance = new PendingTranscriptionAttempts();
    return *instance;
}

PendingTranscriptionAttempts::Running::Running(QString pendingAudioId)
    : m_id(std::move(pendingAudioId))
{
    auto& attempts = shared();
    if (++attempts.m_running[m_id] == 1)
        emit attempts.changed(m_id);
}

PendingTranscriptionAttempts::Running::~Running()
{
    auto& attempts = shared();
    auto it = attempts.m_running.find(m_id);
    if (it == attempts.m_running.end())
        return;
    if (--it.value() > 0)
        return;
    // Erased before the signal, so a slot that asks isRunning() already gets false.
    attempts.m_running.erase(it);
    emit attempts.changed(m_id);
}
