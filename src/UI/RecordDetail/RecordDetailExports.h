#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// File work of the record page: atomic writes of exported texts and the WAV
// export of a recording (microphone mixed with the system channel of a
// meeting). Safe to call from any thread (errors come back as values; their
// interface texts are looked up on the main thread); nothing here touches
// widgets.
namespace RecordDetailExports {

enum class ExportError { audioNotAvailable, tooLarge, writeFailed };

// The interface text of an error (main thread).
QString errorText(ExportError error);

// The most PCM bytes a WAV file's 32-bit size fields can describe.
inline constexpr qint64 maxWavDataBytes = 4'294'967'259;

// Writes bytes to path through a temporary file (QSaveFile), mode 0600;
// nullopt on success.
std::optional<ExportError> writeFileAtomically(const QString& path, const QByteArray& bytes);

// Size of a recording's microphone file plus its system-audio file, when the
// microphone file can be read; identifiers become paths only through the
// pending-audio store's checked functions.
std::optional<qint64> audioBytesOnDisk(const QString& audioId);

// Writes a 16 kHz mono 16-bit WAV of the recording to destination: the
// microphone PCM, mixed sample by sample (clipped) with the system channel the
// metadata names when that is present and not empty. Streams in blocks; a
// recording too long for the WAV size fields (over sizeLimit bytes) is refused
// (tooLarge); nullopt on success.
std::optional<ExportError> exportWav(
    const QString& audioId, const QString& destination, qint64 sizeLimit = maxWavDataBytes);
std::optional<ExportError> exportWavFiles(const QString& micPath, const std::optional<QString>& systemPath,
    const QString& destination, qint64 sizeLimit = maxWavDataBytes);

} // namespace RecordDetailExports
