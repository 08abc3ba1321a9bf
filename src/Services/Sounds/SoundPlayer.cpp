/*
 * Synthesises two short named sounds as in-memory WAV data and plays them through outputs made by
 * a replaceable factory. play() looks up the data, loads it into a new output and keeps that
 * output in m_playing until its finished signal leads to release(). Each call has its own output,
 * so sounds may overlap. Releasing depends on a running event loop in the player's thread.
 */
#include "Services/Sounds/SoundPlayer.h"

#include "Platform/Audio/PulsePlaybackOutput.h"

#include <QHash>
#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace {
constexpr int kRate = 44100;

QByteArray wavContainer(const std::vector<qint16>& samples)
{
    const quint32 dataBytes = quint32(samples.size() * 2);
    QByteArray wav(44, '\0');
    auto put16 = [&wav](int at, quint16 value) { qToLittleEndian(value, wav.data() + at); };
    auto put32 = [&wav](int at, quint32 value) { qToLittleEndian(value, wav.data() + at); };
    wav.replace(0, 4, "RIFF");
    // The RIFF size leaves out the first 8 bytes of the 44-byte header. For 3087 samples,
    // dataBytes is 6174 and this field is 6210.
    put32(4, 36 + dataBytes);
    wav.replace(8, 8, "WAVEfmt ");
    put32(16, 16);
    put16(20, 1); // integer PCM
    put16(22, 1); // mono
    put32(24, kRate);
    put32(28, kRate * 2);
    put16(32, 2);
    put16(34, 16);
    wav.replace(36, 4, "data");
    put32(40, dataBytes);
    QByteArray pcm(qsizetype(dataBytes), '\0');
    for (size_t i = 0; i < samples.size(); ++i)
        qToLittleEndian(samples[i], pcm.data() + i * 2);
    return wav + pcm;
}

// A tone whose pitch glides from `from` to `to` Hz, with a short attack and an
// exponential decay, plus `overtone` of its second harmonic.
std::vector<qint16> tone(double seconds, double from, double to, double decay, double overtone)
{
    const int count = int(seconds * kRate);
    std::vector<qint16> samples(size_t(count), 0);
    double phase = 0;
    for (int i = 0; i < count; ++i) {
        const double t = double(i) / kRate;
        const double progress = double(i) / count;
        const double frequency = from + (to - from) * progress;
        // Phase is accumulated step by step because the frequency changes with each sample;
        // computing it from t alone would bend the glide.
        phase += 2 * M_PI * frequency / kRate;
        // The 3 ms rise starts from zero, which avoids a click at the start.
        const double attack = std::min(1.0, t / 0.003);
        const double envelope = attack * std::exp(-t * decay);
        // Dividing by 1 + overtone keeps the sum within ±1, so the scaled sample stays within
        // about ±29490 and fits qint16.
        const double value = (std::sin(phase) + overtone * std::sin(2 * phase)) / (1 + overtone);
        samples[size_t(i)] = qint16(std::lround(value * envelope * 0.9 * 32767));
    }
    return samples;
}
} // namespace

SoundPlayer& SoundPlayer::shared()
{
    static SoundPlayer* instance = new SoundPlayer();
    return *instance;
}

SoundPlayer::SoundPlayer(OutputFactory outputFactory, QObject* parent)
    : QObject(parent)
{
    setOutputFactory(std::move(outputFactory));
}

SoundPlayer::~SoundPlayer() = default;

void SoundPlayer::setOutputFactory(OutputFactory factory)
{
    // An empty factory selects the PulseAudio output, so m_outputFactory is always callable.
    m_outputFactory
        = factory ? std::move(factory) : OutputFactory([] { return std::make_unique<PulsePlaybackOutput>(); });
}

std::optional<QByteArray> SoundPlayer::sound(const QString& name)
{
    static const QHash<QString, QByteArray> sounds {
        {QStringLiteral("Pop"), wavContainer(tone(0.07, 1100, 500, 60, 0.2))},
        {QStringLiteral("Basso"), wavContainer(tone(0.35, 180, 150, 9, 0.6))},
    };
    const auto found = sounds.constFind(name);
    if (found == sounds.constEnd())
        return std::nullopt;
    return *found;
}

bool SoundPlayer::play(const QString& name, float volume)
{
    const std::optional<QByteArray> wav = sound(name);
    if (!wav)
        return false;
    std::unique_ptr<AudioPlaybackOutput> output = m_outputFactory();
    if (!output || !output->load(*wav, nullptr))
        return false;
    AudioPlaybackOutput* raw = output.get();
    // The queued connection delays release() until the signal has returned; a direct call would
    // destroy the output while it is still emitting.
    connect(
        raw, &AudioPlaybackOutput::finished, this, [this, raw]() { release(raw); }, Qt::QueuedConnection);
    // Ownership moves before playback starts, so release() can find the output however soon it
    // finishes.
    m_playing.push_back(std::move(output));
    raw->setVolume(std::clamp(volume, 0.0f, 1.0f));
    raw->play();
    return true;
}

void SoundPlayer::release(AudioPlaybackOutput* output)
{
    const auto found
        = std::find_if(m_playing.begin(), m_playing.end(), [output](const auto& held) { return held.get() == output; });
    if (found != m_playing.end())
        m_playing.erase(found);
}
