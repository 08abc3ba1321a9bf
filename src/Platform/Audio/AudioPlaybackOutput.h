#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class PcmSource;

// A player for one sound: held in memory as a WAV container (integer PCM with
// the canonical 44-byte header), or read a block at a time from a source on
// worker threads (long recordings). Used on the main thread; finished() is
// emitted there when the sound has played to its end.
class AudioPlaybackOutput : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~AudioPlaybackOutput() override = default;

    // Replaces whatever was loaded; false (with a reason) when the container
    // cannot be played.
    virtual bool load(const QByteArray& wav, QString* error) = 0;
    // Replaces whatever was loaded with 16-bit little-endian PCM of this
    // format read from source while it plays; nothing is read here.
    virtual bool loadSource(std::shared_ptr<PcmSource> source, quint32 sampleRate, quint32 channels, QString* error)
    {
        Q_UNUSED(source);
        Q_UNUSED(sampleRate);
        Q_UNUSED(channels);
        if (error)
            *error = QStringLiteral("This output plays sounds held in memory only.");
        return false;
    }
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;
    // Seconds from the start.
    virtual double currentTime() const = 0;
    virtual void setCurrentTime(double seconds) = 0;
    virtual double duration() const = 0;
    // 0 … 1.
    virtual void setVolume(float volume) = 0;

signals:
    void finished();
};
