#pragma once

// The JSON text of every frame the client sends on the live transcription
// socket. Optional values are left out, never written as null.

#include "Services/Transcription/WebSocketServiceProtocol.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace ClientMessages {

// A frame that cannot be written as JSON (a number that is not finite).
struct EncodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct StartSession {
    QStringList languages;
    std::optional<QString> appContext;
    std::optional<QStringList> audioSources;
    std::optional<QString> mode; // derived from the sources when absent
    std::optional<QList<VoiceCommandEntry>> commands;
    bool enhancedTranscription = false;
    std::optional<QString> enhancedConsentAt;
    std::optional<QString> clientVersion;
    std::optional<QString> clientRecordingId;
};

// "meeting_streaming" when more than one audio source is given, else "streaming".
QString derivedMode(const std::optional<QStringList>& audioSources);

QByteArray startSession(const StartSession& message);
QByteArray audioChunk(const AudioChunk& chunk, std::optional<bool> hasSpeech);
QByteArray endSession();
// Throws EncodingError for a timestamp that is not finite.
QByteArray switchToMeeting(double switchTimestamp, const QStringList& audioSources);
QByteArray systemAudioStatus(const QString& status);

// The application's version text sent as "client_version" and in the user
// agent; none when the build has no version.
std::optional<QString> clientVersion();

} // namespace ClientMessages
