/*
 * Builds PCM WAV data in memory. wavHeader() checks that the numbers fit their header fields
 * before it writes any byte, and buildWAV() puts the samples behind that header; both return
 * nothing when a value does not fit.
 */
#include "Services/PendingQueue/PendingAudioPlayer.h"

#include <cmath>
#include <limits>

namespace {

void appendLE32(QByteArray& out, quint32 v)
{
    const char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
    out.append(b, 4);
}

void appendLE16(QByteArray& out, quint16 v)
{
    const char b[2] = {char(v & 0xFF), char((v >> 8) & 0xFF)};
    out.append(b, 2);
}

} // namespace

std::optional<QByteArray> PendingAudioPlayer::wavHeader(
    qint64 dataSize, double sampleRate, quint32 channels, quint32 bitsPerSample)
{
    constexpr quint64 max32 = std::numeric_limits<quint32>::max();
    constexpr quint64 max16 = std::numeric_limits<quint16>::max();
    // The RIFF length field holds size + 36 (the 44 header bytes less the 8 of its own tag and
    // length), so this limit keeps that sum within 32 bits.
    if (dataSize < 0 || quint64(dataSize) > max32 - 36)
        return std::nullopt;
    // Must come before the cast: converting a NaN, infinite or out-of-range double to an integer
    // is undefined.
    if (!std::isfinite(sampleRate) || sampleRate < 0 || std::trunc(sampleRate) > double(max32))
        return std::nullopt;
    const quint64 rate = quint64(std::trunc(sampleRate));
    const quint64 rateTimesChannels = rate * channels;
    // The first product is known to fit 32 bits before it is multiplied again, so the 64-bit
    // arithmetic cannot overflow.
    if (rateTimesChannels > max32 || rateTimesChannels * bitsPerSample > max32)
        return std::nullopt;
    if (channels > max16 || bitsPerSample > max16 || quint64(channels) * bitsPerSample / 8 > max16
        || quint64(channels) * bitsPerSample > max32)
        return std::nullopt;
    // 48000 Hz, 2 channels and 16 bits give 192000 bytes a second and a block of 4 bytes.
    const quint32 byteRate = quint32(rateTimesChannels * bitsPerSample / 8);
    const quint16 blockAlign = quint16(quint64(channels) * bitsPerSample / 8);
    const quint32 size = quint32(dataSize);

    QByteArray out;
    out.reserve(44);
    out.append("RIFF", 4);
    appendLE32(out, size + 36);
    out.append("WAVE", 4);
    out.append("fmt ", 4);
    appendLE32(out, 16);
    appendLE16(out, 1);
    appendLE16(out, quint16(channels));
    appendLE32(out, quint32(rate));
    appendLE32(out, byteRate);
    appendLE16(out, blockAlign);
    appendLE16(out, quint16(bitsPerSample));
    out.append("data", 4);
    appendLE32(out, size);
    return out;
}

std::optional<QByteArray> PendingAudioPlayer::buildWAV(
    const QByteArray& pcm, double sampleRate, quint32 channels, quint32 bitsPerSample)
{
    std::optional<QByteArray> out = wavHeader(pcm.size(), sampleRate, channels, bitsPerSample);
    if (!out)
        return std::nullopt;
    out->reserve(44 + pcm.size());
    out->append(pcm);
    return out;
}
