#pragma once

#include <QByteArray>

#include <optional>

// Plays kept recordings and wraps raw PCM in a WAV container for playback,
// export and uploads.
class PendingAudioPlayer {
public:
    // A canonical 44-byte RIFF/WAVE header followed by the PCM bytes; nullopt
    // when a value does not fit its header field.
    static std::optional<QByteArray> buildWAV(const QByteArray& pcm, double sampleRate = 16000, quint32 channels = 1,
                                              quint32 bitsPerSample = 16);
};
