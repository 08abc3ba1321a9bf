#pragma once

#include "Platform/Audio/AudioPlaybackOutput.h"

#include <functional>
#include <memory>

class PulseAudioContext;
struct pa_stream;

// Plays 16-bit PCM (a WAV container in memory, or a source read a block at a
// time on worker threads) through a PulseAudio playback stream on the default
// sink. The stream is fed from the sound server's thread and from the reading
// workers with the loop's lock held; position and end reach the main thread.
// The stream is opened by play() and closed at the end of the sound, by
// stop(), by a seek and by the destructor.
class PulsePlaybackOutput : public AudioPlaybackOutput {
    Q_OBJECT
public:
    explicit PulsePlaybackOutput(QObject* parent = nullptr);
    ~PulsePlaybackOutput() override;

    bool load(const QByteArray& wav, QString* error) override;
    bool loadSource(std::shared_ptr<PcmSource> source, quint32 sampleRate, quint32 channels, QString* error) override;
    void play() override;
    void pause() override;
    void stop() override;
    bool isPlaying() const override { return m_playing; }
    double currentTime() const override;
    void setCurrentTime(double seconds) override;
    double duration() const override;
    void setVolume(float volume) override;

private:
    struct Feed;

    void openStream();
    void closeStream();
    // On the main thread when the server has played everything `feed` gave it.
    void drained(const std::shared_ptr<Feed>& feed, quint64 generation);
    void applyVolume();
    void withFeedLocked(const std::function<void(Feed&)>& change);

    std::shared_ptr<PulseAudioContext> m_context;
    std::shared_ptr<Feed> m_feed; // shared with the server's callbacks
    bool m_playing = false;
    bool m_atEnd = false; // played to its end: play() starts over
    float m_volume = 1.0f;
};
