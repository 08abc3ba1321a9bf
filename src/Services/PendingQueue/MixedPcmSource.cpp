/*
 * Serves a recording's PCM by byte position, mixing the microphone and system-audio files block by
 * block instead of loading them whole. open() measures both files once and fixes the length and
 * the mode; readAt() then relies on those values for each block.
 */
#include "Services/PendingQueue/MixedPcmSource.h"

#include "Services/PendingQueue/AudioFileWriter.h"

#include <cerrno>
#include <unistd.h>

namespace {

// Up to size bytes of the file from position on; fewer only at its end.
QByteArray readFileAt(const QFile& file, qint64 position, qint64 size)
{
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    qint64 done = 0;
    while (done < size) {
        // pread takes an explicit offset and leaves the file's own position alone, so reads do not
        // depend on each other. It may return fewer bytes than asked, hence the loop.
        const ssize_t n = ::pread(file.handle(), out.data() + done, size_t(size - done), off_t(position + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    out.truncate(qsizetype(done));
    return out;
}

} // namespace

std::shared_ptr<MixedPcmSource> MixedPcmSource::open(const QString& micPath, const std::optional<QString>& systemPath)
{
    std::shared_ptr<MixedPcmSource> source(new MixedPcmSource());
    source->m_mic.setFileName(micPath);
    if (!source->m_mic.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return nullptr;
    source->m_micSize = source->m_mic.size();
    if (systemPath) {
        source->m_system.setFileName(*systemPath);
        // A system file that does not open leaves its size at 0, and the microphone is served
        // alone.
        if (source->m_system.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            source->m_systemSize = source->m_system.size();
    }
    // Samples are two bytes and the longer file sets the length: 1001 microphone bytes and 2000
    // system bytes give max(500, 1000) samples, so 2000 bytes. Unmixed, the odd last byte is kept.
    const qint64 samples = std::max(source->m_micSize / 2, source->m_systemSize / 2);
    source->m_mixed = source->m_systemSize > 0 && samples >= 1;
    source->m_size = source->m_mixed ? samples * 2 : source->m_micSize;
    return source;
}

std::shared_ptr<MixedPcmSource> MixedPcmSource::openRecording(const QString& recordingId, bool withSystemAudio)
{
    const auto mic = AudioFileWriter::filePath(recordingId, QStringLiteral(".pcm"));
    if (!mic)
        return nullptr;
    std::optional<QString> systemId;
    std::optional<QString> systemPath;
    if (withSystemAudio) {
        if (const auto metadata = AudioFileWriter::readMetadata(recordingId);
            metadata && metadata->meetingSystemAudioId()) {
            systemId = metadata->meetingSystemAudioId();
            systemPath = AudioFileWriter::filePath(*systemId, QStringLiteral(".pcm"));
        }
    }
    auto source = open(*mic, systemPath);
    // Set from the metadata even when the system file could not be opened.
    if (source)
        source->m_systemAudioId = systemId;
    return source;
}

QByteArray MixedPcmSource::readAt(qint64 position, qint64 maxBytes)
{
    if (position < 0 || position >= m_size || maxBytes <= 0)
        return {};
    const qint64 want = std::min(maxBytes, m_size - position);
    if (!m_mixed)
        return readFileAt(m_mic, position, want);
    // Mixed blocks start on a sample and hold whole samples.
    if (position % 2 != 0)
        return {};
    // Clears the lowest bit: a request for 7 bytes yields 6, and one for a single byte yields
    // nothing.
    const qint64 even = want & ~qint64(1);
    if (even < 2)
        return {};
    QByteArray mic = readFileAt(m_mic, position, even);
    QByteArray system = readFileAt(m_system, position, even);
    mic.truncate(mic.size() & ~qsizetype(1));
    system.truncate(system.size() & ~qsizetype(1));
    // Past the end of one file the other is mixed with silence.
    QByteArray block = AudioFileWriter::mixPCMStreams(mic, system);
    // If both files now give less than was measured at opening, the block is dropped rather than
    // returned short.
    return block.size() == even ? block : QByteArray();
}
