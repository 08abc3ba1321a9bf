#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class AudioPlaybackOutput;

// Plays kept recordings: the microphone file, mixed with the system-audio file
// of a meeting, handed to the sound output as a source that it reads a block
// at a time on worker threads (play() only opens the files).
// Also the one WAV writer of the application (playback, export, uploads).
// One instance for the process, used on the main thread; the position is
// refreshed every 50 ms on Clock::shared().
class PendingAudioPlayer : public QObject {
    Q_OBJECT
public:
    using OutputFactory = std::function<std::unique_ptr<AudioPlaybackOutput>()>;

    static PendingAudioPlayer& shared();
    // Installs player as the process-wide one (tests install one with a fake
    // output); nullptr restores the default. Not owned.
    static void setShared(PendingAudioPlayer* player);
    // outputFactory: the sound output; the PulseAudio one by default.
    explicit PendingAudioPlayer(OutputFactory outputFactory = {}, QObject* parent = nullptr);
    ~PendingAudioPlayer() override;

    // A canonical 44-byte RIFF/WAVE header followed by the PCM bytes; nullopt
    // when a value does not fit its header field.
    static std::optional<QByteArray> buildWAV(
        const QByteArray& pcm, double sampleRate = 16000, quint32 channels = 1, quint32 bitsPerSample = 16);
    // The 44-byte header alone, for dataSize bytes of PCM that follow it.
    static std::optional<QByteArray> wavHeader(
        qint64 dataSize, double sampleRate = 16000, quint32 channels = 1, quint32 bitsPerSample = 16);

    // A recording whose writer is still flushing its files starts once they
    // are closed (at once otherwise); a later play() or stop() overtakes it.
    void play(const QString& recordingId);
    void stop();
    void togglePlayback(const QString& recordingId);
    // Holds the position; resume() goes on from there (play() starts over).
    void pause();
    void resume();
    // fraction of the duration, clamped to 0…1.
    void seek(double fraction);

    bool isPlaying() const { return m_isPlaying; }
    std::optional<QString> currentRecordingId() const { return m_currentRecordingId; }
    double progress() const { return m_progress; }
    double currentTime() const { return m_currentTime; }
    double duration() const { return m_duration; }
    float volume() const { return m_volume; }
    void setVolume(float volume);

signals:
    void stateChanged();

private:
    void startPlayback(const QString& recordingId);
    void startProgressTimer();
    void stopProgressTimer();
    void updateProgress();
    void onFinished();

    OutputFactory m_outputFactory;
    std::unique_ptr<AudioPlaybackOutput> m_output;
    quint64 m_progressTimer = 0;
    bool m_isPlaying = false;
    std::optional<QString> m_currentRecordingId;
    double m_progress = 0;
    double m_currentTime = 0;
    double m_duration = 0;
    float m_volume = 1.0f;
    quint64 m_playRequest = 0; // the newest play() or stop()
};
