/*
 * Writes exported files and adds up a recording's size on disk. exportWav() turns an audio id into
 * a microphone path and, where the metadata names one, a system-audio path; exportWavFiles() then
 * settles the data length from the file sizes, writes the header and copies or mixes the samples
 * in blocks. Both writers go through QSaveFile, so the destination is replaced at commit() and an
 * earlier return leaves it as it was.
 */
#include "UI/RecordDetail/RecordDetailExports.h"

#include "Localization/LocalizationManager.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/PendingAudioPlayer.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

constexpr qint64 blockBytes = 1 << 20; // even: blocks hold whole samples

// Stores the lowest byte first, as WAV fields need: 292 (0x124) becomes 24 01 00 00. The array
// must already hold four bytes from the given offset.
void putLE32(QByteArray& bytes, int at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char((v >> (8 * i)) & 0xFF);
}

std::optional<QString> systemAudioPath(const QString& audioId)
{
    const auto metadata = AudioFileWriter::readMetadata(audioId);
    const std::optional<QString> systemId = metadata ? metadata->meetingSystemAudioId() : std::nullopt;
    if (!systemId)
        return std::nullopt;
    return AudioFileWriter::filePath(*systemId, QStringLiteral(".pcm"));
}

} // namespace

namespace RecordDetailExports {

QString errorText(ExportError error)
{
    const auto& l = LocalizationManager::shared();
    switch (error) {
    case ExportError::audioNotAvailable: return l.t(QStringLiteral("detail.audioNotAvailable"));
    case ExportError::tooLarge: return l.t(QStringLiteral("detail.exportTooLarge"));
    case ExportError::writeFailed: break;
    }
    return l.t(QStringLiteral("detail.exportFailed"));
}

std::optional<ExportError> writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return ExportError::writeFailed;
    }
    // Set on the temporary file before any content goes in.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes) != bytes.size() || !file.commit())
        return ExportError::writeFailed;
    return std::nullopt;
}

std::optional<qint64> audioBytesOnDisk(const QString& audioId)
{
    const auto mic = AudioFileWriter::pcmFileSize(audioId);
    if (!mic)
        return std::nullopt;
    qint64 total = *mic;
    if (const auto system = systemAudioPath(audioId)) {
        const QFileInfo info(*system);
        if (info.exists() && info.isFile())
            total += info.size();
    }
    return total;
}

std::optional<ExportError> exportWav(const QString& audioId, const QString& destination, qint64 sizeLimit)
{
    const auto mic = AudioFileWriter::filePath(audioId, QStringLiteral(".pcm"));
    if (!mic)
        return ExportError::audioNotAvailable;
    return exportWavFiles(*mic, systemAudioPath(audioId), destination, sizeLimit);
}

std::optional<ExportError> exportWavFiles(
    const QString& micPath, const std::optional<QString>& systemPath, const QString& destination, qint64 sizeLimit)
{
    QFile mic(micPath);
    if (!mic.open(QIODevice::ReadOnly))
        return ExportError::audioNotAvailable;
    QFile system;
    bool mixing = false;
    if (systemPath) {
        system.setFileName(*systemPath);
        // A system file that cannot be opened or is empty is no error: the export goes on with the
        // microphone alone.
        mixing = system.open(QIODevice::ReadOnly) && system.size() > 0;
    }
    const qint64 micSize = mic.size();
    // With 1000 microphone bytes and 1600 system bytes this is max(500, 800) = 800 samples, so
    // 1600 bytes of data.
    const qint64 samples = std::max(micSize / 2, mixing ? system.size() / 2 : 0);
    // Mixing yields whole samples as long as the longer stream; below one
    // sample the microphone bytes go out unchanged.
    const bool mixed = mixing && samples >= 1;
    const qint64 dataBytes = mixed ? samples * 2 : micSize;
    // Checked before the destination is opened and before the casts to 32 bits. At the default
    // limit the larger field holds 4294967259 + 36 = 4294967295, the highest value that fits.
    if (dataBytes > sizeLimit)
        return ExportError::tooLarge;

    auto header = PendingAudioPlayer::buildWAV(QByteArray(), 16000, 1, 16);
    if (!header)
        return ExportError::writeFailed;
    // The header was built for no data, so both sizes are filled in afterwards: 3200 bytes of
    // sound give 3236 at offset 4 and 3200 at offset 40.
    putLE32(*header, 4, quint32(dataBytes + 36));
    putLE32(*header, 40, quint32(dataBytes));

    QSaveFile out(destination);
    if (!out.open(QIODevice::WriteOnly))
        return ExportError::writeFailed;
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (out.write(*header) != header->size())
        return ExportError::writeFailed;
    qint64 written = 0;
    while (written < dataBytes) {
        const qint64 want = std::min(blockBytes, dataBytes - written);
        QByteArray block;
        if (mixed) {
            QByteArray a = mic.read(want);
            QByteArray b = system.read(want);
            // Clearing the lowest bit drops half a sample at the end of a stream, 1001 bytes
            // becoming 1000, so that the mixer gets whole 16-bit samples.
            a.truncate(a.size() & ~qsizetype(1));
            b.truncate(b.size() & ~qsizetype(1));
            block = AudioFileWriter::mixPCMStreams(a, b);
            // Past the end of both inputs (cannot happen with the sizes above).
            if (block.isEmpty())
                break;
        } else {
            block = mic.read(want);
            if (block.isEmpty())
                break;
        }
        if (out.write(block) != block.size())
            return ExportError::writeFailed;
        written += block.size();
    }
    // An input that shrank during the export ends the loop early. The file is then not committed,
    // as its header would promise more data than it holds.
    if (written != dataBytes || !out.commit())
        return ExportError::writeFailed;
    return std::nullopt;
}

} // namespace RecordDetailExports
