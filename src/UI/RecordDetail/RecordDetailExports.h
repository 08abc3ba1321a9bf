#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// File work of the record page: atomic writes of exported texts and the WAV
// export of a recording (microphone mixed with the system channel of a
// meeting). Safe to call from any thread; nothing here touches widgets.
namespace RecordDetailExports {

// The most PCM bytes a WAV file's 32-bit size fields can describe.
inline constexpr qint64 maxWavDataBytes = 4'294'967'259;

// Writes bytes to path through a temporary file (QSaveFile), mode 0600.
// Returns the error text to show, or nullopt on success.
std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& bytes);

// Size of a recording's microphone file plus its system-audio file, when the
// microphone file can be read; identifiers become paths only through the
// pending-audio store's checked functions.
std::optional<qint64> audioBytesOnDisk(const QString& audioId);

// Writes a 16 kHz mono 16-bit WAV of the recording to destination: the
// microphone PCM, mixed sample by sample (clipped) with the system channel the
// metadata names when that is present and not empty. Streams in blocks; a
// recording too long for the WAV size fields (over sizeLimit bytes) is refused.
// Returns the error text to show, or nullopt on success.
std::optional<QString> exportWav(const QString& audioId, const QString& destination,
                                 qint64 sizeLimit = maxWavDataBytes);
std::optional<QString> exportWavFiles(const QString& micPath, const std::optional<QString>& systemPath,
                                      const QString& destination, qint64 sizeLimit = maxWavDataBytes);

} // namespace RecordDetailExports
