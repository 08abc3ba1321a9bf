/*
 * Builds the client's frames as JSON bytes and leaves the sending to the caller. The frame
 * builders fill a QJsonObject whose "type" names the message, then pass it to compact() for
 * serialising. No state is kept between calls, so nothing here enforces that a session is started
 * before audio or ended after it.
 */
#include "Services/Transcription/ClientMessages.h"

#include "Core/BuildInfo.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace {

QByteArray compact(const QJsonObject& object)
{
    // Compact output has no line breaks or indentation; QJsonObject sorts its keys, so the order
    // of the inserts does not show in the frame.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

namespace ClientMessages {

QString derivedMode(const std::optional<QStringList>& audioSources)
{
    // An absent list, an empty one and a single source all give "streaming"; two sources give
    // "meeting_streaming".
    return audioSources && audioSources->size() > 1 ? QStringLiteral("meeting_streaming")
                                                    : QStringLiteral("streaming");
}

QByteArray startSession(const StartSession& m)
{
    QJsonObject o;
    o.insert(QStringLiteral("type"), QStringLiteral("start_session"));
    o.insert(QStringLiteral("languages"), QJsonArray::fromStringList(m.languages));
    // An explicit mode wins even over two sources; nothing checks that they agree.
    o.insert(QStringLiteral("mode"), m.mode ? *m.mode : derivedMode(m.audioSources));
    // These three values are constants, and audioChunk() neither converts nor checks its bytes, so
    // the captured audio must already match them.
    o.insert(QStringLiteral("audio_format"), QStringLiteral("linear16"));
    o.insert(QStringLiteral("sample_rate"), 16000);
    o.insert(QStringLiteral("channels"), 1);
    if (m.appContext)
        o.insert(QStringLiteral("app_context"), *m.appContext);
    // A list that is present but empty is still sent, as [].
    if (m.audioSources)
        o.insert(QStringLiteral("audio_sources"), QJsonArray::fromStringList(*m.audioSources));
    if (m.commands) {
        QJsonArray commands;
        for (const VoiceCommandEntry& entry : *m.commands)
            commands.append(entry.toJson());
        o.insert(QStringLiteral("commands"), commands);
    }
    o.insert(QStringLiteral("enhanced_transcription"), m.enhancedTranscription);
    if (m.enhancedConsentAt)
        o.insert(QStringLiteral("enhanced_consent_at"), *m.enhancedConsentAt);
    if (m.clientVersion)
        o.insert(QStringLiteral("client_version"), *m.clientVersion);
    if (m.clientRecordingId)
        o.insert(QStringLiteral("client_recording_id"), *m.clientRecordingId);
    return compact(o);
}

QByteArray audioChunk(const AudioChunk& chunk, std::optional<bool> hasSpeech)
{
    QJsonObject data;
    data.insert(QStringLiteral("sequence"), chunk.sequence);
    // JSON cannot hold raw bytes. Base64 is plain ASCII, so Latin-1 loses nothing; 3 bytes become
    // 4 characters.
    data.insert(QStringLiteral("audio"), QString::fromLatin1(chunk.data.toBase64()));
    // Seconds with a millisecond fraction: 1500 ms becomes 1.5.
    data.insert(QStringLiteral("timestamp"), double(chunk.timestamp.toMSecsSinceEpoch()) / 1000.0);
    data.insert(QStringLiteral("source"), chunk.source);
    // A known false is sent; only an unknown value is left out.
    if (hasSpeech)
        data.insert(QStringLiteral("has_speech"), *hasSpeech);
    return compact(QJsonObject{{QStringLiteral("type"), QStringLiteral("audio_chunk")}, {QStringLiteral("data"), data}});
}

QByteArray endSession()
{
    return compact(QJsonObject{{QStringLiteral("type"), QStringLiteral("end_session")}});
}

QByteArray switchToMeeting(double switchTimestamp, const QStringList& audioSources)
{
    // JSON has no NaN or infinity, and Qt would write null instead, so this throws before a frame
    // is built.
    if (!std::isfinite(switchTimestamp))
        throw EncodingError("switch_timestamp is not a finite number");
    return compact(QJsonObject{{QStringLiteral("type"), QStringLiteral("switch_to_meeting")},
                               {QStringLiteral("audio_sources"), QJsonArray::fromStringList(audioSources)},
                               {QStringLiteral("switch_timestamp"), switchTimestamp}});
}

QByteArray systemAudioStatus(const QString& status)
{
    return compact(QJsonObject{{QStringLiteral("type"), QStringLiteral("system_audio_status")},
                               {QStringLiteral("status"), status}});
}

std::optional<QString> clientVersion()
{
    const QString version = murmeloVersion();
    // An empty version becomes nullopt, which startSession() leaves out rather than sending an
    // empty string.
    if (version.isEmpty())
        return std::nullopt;
    return version;
}

} // namespace ClientMessages
