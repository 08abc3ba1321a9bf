#pragma once

#include "Platform/Audio/PcmSource.h"

#include <QFile>
#include <QString>

#include <memory>
#include <optional>

// A kept recording as it is played and uploaded: the microphone file, mixed
// sample by sample with the meeting's system-audio file when that file holds
// bytes. The bytes equal AudioFileWriter::mixPCMStreams over the whole files
// (whole samples as long as the longer file; below one sample, or without
// system audio, the microphone bytes unchanged), read a block at a time.
// The sizes are taken when the files are opened; reads are positioned, so
// they may come from any thread.
class MixedPcmSource : public PcmSource {
public:
    // nullptr when the microphone file does not open. A system-audio file that
    // does not open, or is empty, leaves the microphone alone.
    static std::shared_ptr<MixedPcmSource> open(const QString& micPath, const std::optional<QString>& systemPath);
    // The recording's files by identifier: with withSystemAudio, a meeting's
    // system file named by its metadata (never a dictation's, see
    // PendingAudioMetadata::meetingSystemAudioId).
    static std::shared_ptr<MixedPcmSource> openRecording(const QString& recordingId, bool withSystemAudio = true);

    qint64 size() const override { return m_size; }
    QByteArray readAt(qint64 position, qint64 maxBytes) override;

    qint64 microphoneBytes() const { return m_micSize; }
    qint64 systemBytes() const { return m_systemSize; }
    bool isMixed() const { return m_mixed; }
    std::optional<QString> systemAudioId() const { return m_systemAudioId; }

private:
    MixedPcmSource() = default;

    QFile m_mic;
    QFile m_system;
    qint64 m_micSize = 0;
    qint64 m_systemSize = 0;
    qint64 m_size = 0;
    bool m_mixed = false;
    std::optional<QString> m_systemAudioId;
};
