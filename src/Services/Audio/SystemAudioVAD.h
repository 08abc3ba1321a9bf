#pragma once

// Decides from the level of each system-audio chunk (one level = one frame)
// whether the computer's output carries speech. Thread-safe: every operation
// takes the lock, and the lock is let go before a line is logged.

#include <QtGlobal>

#include <mutex>

class SystemAudioVAD final {
public:
    const float speechThreshold = 0.001f;
    const qint64 speechOnsetFrames = 3;
    const qint64 speechOffsetFrames = 15;
    const qint64 minimumSpeechFrames = 40;
    const qint64 logInterval = 100;

    SystemAudioVAD() = default;

    void feedLevel(float level);
    void reset();

    bool speechEverDetected() const;
    qint64 speechBurstCount() const;
    qint64 totalSpeechFrameCount() const;
    bool hasSufficientSpeech() const;
    float averageSpeechLevel() const;
    // Whether a burst is in progress.
    bool speechDetected() const;

private:
    mutable std::mutex m_lock;
    bool m_speechDetected = false;
    bool m_speechEverDetected = false;
    qint64 m_consecutiveSpeechFrames = 0;
    qint64 m_consecutiveSilenceFrames = 0;
    qint64 m_totalFrames = 0;
    float m_peakLevel = 0.0f;
    float m_speechLevelSum = 0.0f;
    qint64 m_speechLevelCount = 0;
    qint64 m_speechBurstCount = 0;
    qint64 m_totalSpeechFrames = 0;
};
