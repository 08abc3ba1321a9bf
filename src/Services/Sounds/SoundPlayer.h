#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AudioPlaybackOutput;

// The short feedback sounds of the recording cues, played by name through the
// sound server. The sounds are made here, in memory, as 16-bit PCM WAV: "Pop"
// (a short bright click) and "Basso" (a low, dull tone). play() returns at
// once; each sound keeps its own player until it has played to its end. Used
// on the main thread.
class SoundPlayer : public QObject {
    Q_OBJECT
public:
    using OutputFactory = std::function<std::unique_ptr<AudioPlaybackOutput>()>;

    static SoundPlayer& shared();

    explicit SoundPlayer(OutputFactory outputFactory = {}, QObject* parent = nullptr);
    ~SoundPlayer() override;

    // The WAV container of a named sound; none for a name it does not know.
    static std::optional<QByteArray> sound(const QString& name);

    // Starts the named sound at volume (0 … 1); false when the name is unknown
    // or the sound cannot be loaded.
    bool play(const QString& name, float volume);

    // Sounds still playing.
    int playingCount() const { return int(m_playing.size()); }

    // Replaces the players' maker (tests); an empty one restores the sound server's.
    void setOutputFactory(OutputFactory factory);

private:
    void release(AudioPlaybackOutput* output);

    OutputFactory m_outputFactory;
    std::vector<std::unique_ptr<AudioPlaybackOutput>> m_playing;
};
