/*
 * Plays one recording at a time through a sound output made afresh for each start. play() stops
 * what is running, waits until the recording's files are closed and then lets startPlayback() open
 * them and hand them to the output. A request number, raised by stop() and so by play() too, tells
 * a finished wait whether it is still wanted. While the sound runs, a timer that re-arms itself
 * copies the output's position into the fields that the getters return, and stateChanged() reports
 * the changes.
 */
#include "Services/PendingQueue/PendingAudioPlayer.h"

#include "Async/Clock.h"
#include "Async/TaskHandle.h"
#include "Platform/Audio/AudioPlaybackOutput.h"
#include "Platform/Audio/PulsePlaybackOutput.h"
#include "Services/Logging/LoggingService.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/MixedPcmSource.h"

#include <QPointer>

#include <algorithm>

namespace {
const QString kCategory = QStringLiteral("AudioPlayer");
constexpr std::chrono::milliseconds kProgressInterval {50};
} // namespace

namespace {
PendingAudioPlayer* installedPlayer = nullptr;
}

PendingAudioPlayer& PendingAudioPlayer::shared()
{
    // Asked on each call, so an installed player wins even after the default one was made. The
    // default is made on first need and is not deleted.
    if (installedPlayer)
        return *installedPlayer;
    static PendingAudioPlayer* instance = new PendingAudioPlayer();
    return *instance;
}

void PendingAudioPlayer::setShared(PendingAudioPlayer* player)
{
    installedPlayer = player;
}

PendingAudioPlayer::PendingAudioPlayer(OutputFactory outputFactory, QObject* parent)
    : QObject(parent)
    , m_outputFactory(outputFactory ? std::move(outputFactory)
                                    : OutputFactory([] { return std::make_unique<PulsePlaybackOutput>(); }))
{
}

PendingAudioPlayer::~PendingAudioPlayer()
{
    stopProgressTimer();
}

void PendingAudioPlayer::play(const QString& recordingId)
{
    // Must come before the number is read: stop() raises m_playRequest, and the new value marks
    // this call.
    stop();
    const quint64 request = m_playRequest;
    // A recording that has just ended may still be flushed by its writer:
    // its files are opened once they are whole.
    std::optional<QString> systemAudioId;
    // The plain systemAudioId is used, so the wait covers both files even when the mix will leave
    // the second out. Without readable metadata only the recording's own id is waited for.
    if (const auto metadata = AudioFileWriter::readMetadata(recordingId))
        systemAudioId = metadata->systemAudioId;
    QPointer<PendingAudioPlayer> self(this);
    TaskHandle::start([self, recordingId, systemAudioId, request](CancellationToken) -> QCoro::Task<void> {
        QCoro::Task<void> closed = AudioFileWriter::waitUntilPairClosed(recordingId, systemAudioId);
        co_await closed;
        // If play(A) got number 5 and play(B) followed during the wait, the number is now 6 and A
        // starts nothing.
        if (self && self->m_playRequest == request)
            self->startPlayback(recordingId);
    });
}

void PendingAudioPlayer::startPlayback(const QString& recordingId)
{
    if (!AudioFileWriter::audioFilesExist(recordingId)) {
        logWarning(QStringLiteral("⚠️ PCM file not found for playback: ") + recordingId, kCategory);
        return;
    }
    // Only opened here: the blocks are read and mixed on worker threads while
    // the sound plays, so a long meeting is never whole in memory.
    const std::shared_ptr<MixedPcmSource> source = MixedPcmSource::openRecording(recordingId);
    // Without microphone bytes nothing is played, even when the system-audio file holds some.
    if (!source || source->microphoneBytes() == 0) {
        logWarning(QStringLiteral("⚠️ Empty PCM file: ") + recordingId, kCategory);
        return;
    }
    if (source->systemBytes() > 0) {
        logInfo(QStringLiteral("▶️ Mixing mic + system audio for playback: %1 (sys=%2 bytes)")
                    .arg(recordingId)
                    .arg(source->systemBytes()),
            kCategory);
    }
    // The header itself is dropped; the call only refuses a size that does not fit a WAV header.
    if (!wavHeader(source->size(), 16000, 1, 16)) {
        logWarning(QStringLiteral("⚠️ Failed to create WAV from PCM: ") + recordingId, kCategory);
        return;
    }
    std::unique_ptr<AudioPlaybackOutput> output = m_outputFactory();
    QString error;
    // On failure the output goes with its local pointer, and the fields stay as stop() left them.
    if (!output || !output->loadSource(source, 16000, 1, &error)) {
        logError(QStringLiteral("❌ Failed to play audio: ") + error, kCategory);
        return;
    }
    QPointer<PendingAudioPlayer> self(this);
    // Connected before play(), so an end that comes at once is not missed.
    connect(output.get(), &AudioPlaybackOutput::finished, this, [self] {
        if (self)
            self->onFinished();
    });
    output->setVolume(m_volume);
    output->play();
    m_output = std::move(output);
    m_isPlaying = true;
    m_currentRecordingId = recordingId;
    m_duration = m_output->duration();
    m_currentTime = 0;
    m_progress = 0;
    startProgressTimer();
    logInfo(QStringLiteral("▶️ Playing pending recording: %1 (%2s)")
                .arg(recordingId, QString::asprintf("%.1f", m_duration)),
        kCategory);
    emit stateChanged();
}

void PendingAudioPlayer::stop()
{
    ++m_playRequest;
    stopProgressTimer();
    if (m_output) {
        // Disconnected first, so a finished() sent while stopping does not reach onFinished().
        m_output->disconnect(this);
        m_output->stop();
        m_output.reset();
    }
    m_isPlaying = false;
    m_currentRecordingId.reset();
    m_progress = 0;
    m_currentTime = 0;
    m_duration = 0;
    emit stateChanged();
}

void PendingAudioPlayer::togglePlayback(const QString& recordingId)
{
    // A paused recording has m_isPlaying false, so toggling it starts it from the beginning.
    if (m_isPlaying && m_currentRecordingId == recordingId)
        stop();
    else
        play(recordingId);
}

void PendingAudioPlayer::pause()
{
    if (!m_output || !m_isPlaying)
        return;
    // Read before pausing, because updateProgress() returns early once the output is not playing.
    updateProgress();
    m_output->pause();
    stopProgressTimer();
    m_isPlaying = false;
    emit stateChanged();
}

void PendingAudioPlayer::resume()
{
    if (!m_output || m_isPlaying || !m_currentRecordingId)
        return;
    m_output->play();
    m_isPlaying = true;
    startProgressTimer();
    emit stateChanged();
}

void PendingAudioPlayer::seek(double fraction)
{
    if (!m_output)
        return;
    const double clamped = std::clamp(fraction, 0.0, 1.0);
    // A fraction of 0.25 in an 80-second recording gives 20 seconds. This works while paused too.
    const double time = clamped * m_output->duration();
    m_output->setCurrentTime(time);
    m_currentTime = time;
    m_progress = fraction;
    emit stateChanged();
}

void PendingAudioPlayer::setVolume(float volume)
{
    m_volume = volume;
    if (m_output)
        m_output->setVolume(volume);
    emit stateChanged();
}

void PendingAudioPlayer::startProgressTimer()
{
    stopProgressTimer();
    QPointer<PendingAudioPlayer> self(this);
    m_progressTimer = Clock::shared().schedule(kProgressInterval, this, [self] {
        if (!self)
            return;
        // This timer has fired, so its number is cleared before startProgressTimer() could try to
        // cancel it.
        self->m_progressTimer = 0;
        self->updateProgress();
        if (self->m_isPlaying)
            self->startProgressTimer();
    });
}

void PendingAudioPlayer::stopProgressTimer()
{
    if (m_progressTimer)
        Clock::shared().cancelScheduled(m_progressTimer);
    m_progressTimer = 0;
}

void PendingAudioPlayer::updateProgress()
{
    if (!m_output || !m_output->isPlaying())
        return;
    m_currentTime = m_output->currentTime();
    m_duration = m_output->duration();
    // A duration of zero would otherwise divide by zero.
    m_progress = m_duration > 0 ? m_currentTime / m_duration : 0;
    emit stateChanged();
}

void PendingAudioPlayer::onFinished()
{
    stopProgressTimer();
    // The output lets go of its sound stream; it is deleted once its
    // finished() has returned.
    if (m_output) {
        m_output->disconnect(this);
        m_output->stop();
        QMetaObject::invokeMethod(
            this, [done = std::shared_ptr<AudioPlaybackOutput>(std::move(m_output))] {}, Qt::QueuedConnection);
    }
    m_isPlaying = false;
    m_currentRecordingId.reset();
    m_progress = 0;
    m_currentTime = 0;
    emit stateChanged();
}
