/*
 * Turns a series of chunk levels into a debounced speech state with running statistics. Levels
 * enter through feedLevel(), which counts runs on either side of the threshold and opens or closes
 * a burst once a run is long enough. The query methods read the same counters, and reset() clears
 * them for a new series.
 */
#include "Services/Audio/SystemAudioVAD.h"

#include "Services/Audio/AudioLogging.h"

void SystemAudioVAD::feedLevel(float level)
{
    std::unique_lock guard(m_lock);
    ++m_totalFrames;
    if (m_peakLevel < level) // NaN never raises the peak
        m_peakLevel = level;
    // A NaN level fails this comparison as well, so it counts as silence.
    if (level >= speechThreshold) {
        ++m_consecutiveSpeechFrames;
        m_consecutiveSilenceFrames = 0;
        m_speechLevelSum += level;
        ++m_speechLevelCount;
        ++m_totalSpeechFrames;
        // One quiet frame restarts the onset count: levels 0.002, 0.002, 0.0005, 0.002, 0.002,
        // 0.002 count 1, 2, 0, 1, 2, 3, so the burst opens on the sixth frame.
        if (!m_speechDetected && m_consecutiveSpeechFrames >= speechOnsetFrames) {
            m_speechDetected = true;
            ++m_speechBurstCount;
            if (!m_speechEverDetected) {
                m_speechEverDetected = true;
                // The mutex is not recursive and the getters called for the log line lock it
                // themselves, so holding it here would deadlock.
                guard.unlock();
                const float peak = [this] {
                    std::lock_guard g(m_lock);
                    return m_peakLevel;
                }();
                audioLog(lcSystemAudioVAD(), AudioLogLevel::Info,
                         QString::asprintf("Speech detected in system audio (peak=%.4f, avg=%.4f, bursts=%lld)",
                                           double(peak), double(averageSpeechLevel()),
                                           static_cast<long long>(speechBurstCount())));
                return;
            }
        }
    } else {
        ++m_consecutiveSilenceFrames;
        m_consecutiveSpeechFrames = 0;
        // A pause of up to 14 quiet frames stays inside the burst; the 15th ends it.
        if (m_speechDetected && m_consecutiveSilenceFrames >= speechOffsetFrames)
            m_speechDetected = false;
    }
    if (m_totalFrames % logInterval == 0) {
        const qint64 frames = m_totalFrames;
        const bool speechNow = m_speechDetected;
        const bool speechEver = m_speechEverDetected;
        const float peak = m_peakLevel;
        guard.unlock();
        audioLog(lcSystemAudioVAD(), AudioLogLevel::Debug,
                 QString::asprintf("VAD stats: frames=%lld speechNow=%s speechEver=%s peak=%.6f threshold=",
                                   static_cast<long long>(frames), speechNow ? "true" : "false",
                                   speechEver ? "true" : "false", double(peak)) +
                     QString::number(double(speechThreshold)));
    }
}

void SystemAudioVAD::reset()
{
    {
        std::lock_guard guard(m_lock);
        m_speechDetected = false;
        m_speechEverDetected = false;
        m_consecutiveSpeechFrames = 0;
        m_consecutiveSilenceFrames = 0;
        m_totalFrames = 0;
        m_peakLevel = 0.0f;
        m_speechLevelSum = 0.0f;
        m_speechLevelCount = 0;
        m_speechBurstCount = 0;
        m_totalSpeechFrames = 0;
    }
    audioLog(lcSystemAudioVAD(), AudioLogLevel::Debug, QStringLiteral("VAD reset"));
}

bool SystemAudioVAD::speechEverDetected() const
{
    std::lock_guard guard(m_lock);
    return m_speechEverDetected;
}

qint64 SystemAudioVAD::speechBurstCount() const
{
    std::lock_guard guard(m_lock);
    return m_speechBurstCount;
}

qint64 SystemAudioVAD::totalSpeechFrameCount() const
{
    std::lock_guard guard(m_lock);
    return m_totalSpeechFrames;
}

bool SystemAudioVAD::hasSufficientSpeech() const
{
    std::lock_guard guard(m_lock);
    // Counts speech frames since the last reset whether or not they were consecutive, including
    // runs too short to open a burst.
    return m_totalSpeechFrames >= minimumSpeechFrames;
}

float SystemAudioVAD::averageSpeechLevel() const
{
    std::lock_guard guard(m_lock);
    // Quiet frames are not in the sum, so the result is 0 until a frame reaches the threshold.
    return m_speechLevelCount < 1 ? 0.0f : m_speechLevelSum / float(m_speechLevelCount);
}

bool SystemAudioVAD::speechDetected() const
{
    std::lock_guard guard(m_lock);
    return m_speechDetected;
}
