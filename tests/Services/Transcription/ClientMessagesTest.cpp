/*
 * Checks the JSON text that ClientMessages builds for the client's side of a transcription
 * session, from the session start through audio chunks to the closing frame. Each builder returns
 * bytes, and parsed() turns them back into an object, so that the checks compare keys and values
 * instead of layout. The raw bytes are checked where the exact text or the absence of a word
 * matters. The tests share no state and can run in any order.
 */
#include "Services/Transcription/ClientMessages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <limits>

namespace {

// Text that is not a JSON object gives an empty object here, not a failure. Checks for an absent
// key would then still pass, so pair them with a check for a value that must be there.
QJsonObject parsed(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).object();
}

TEST(ClientMessagesTest, StartSessionDerivesTheModeAndLeavesOutAbsentValues)
{
    // While m.mode is unset, the mode follows from the sources: microphone plus system gives
    // meeting_streaming, microphone alone or no list at all gives streaming.
    struct Case {
        std::optional<QStringList> sources;
        const char* mode;
    };
    const Case cases[] = {
        {QStringList {QStringLiteral("microphone"), QStringLiteral("system")}, "meeting_streaming"},
        {QStringList {QStringLiteral("microphone")}, "streaming"},
        {std::nullopt, "streaming"},
    };
    for (const auto& c : cases) {
        ClientMessages::StartSession m;
        m.languages = {QStringLiteral("de"), QStringLiteral("en")};
        m.audioSources = c.sources;
        const QByteArray json = ClientMessages::startSession(m);
        const QJsonObject o = parsed(json);
        EXPECT_EQ(o.value("mode").toString(), QLatin1String(c.mode));
        EXPECT_EQ(o.contains("audio_sources"), c.sources.has_value());
        // Searching the raw text catches an unset optional written as null under any key, not just
        // the keys named below.
        EXPECT_FALSE(json.contains("null")) << json.constData();
        EXPECT_FALSE(o.contains("commands"));
        EXPECT_FALSE(o.contains("app_context"));
        EXPECT_FALSE(o.contains("enhanced_consent_at"));
        EXPECT_FALSE(o.contains("client_recording_id"));
        EXPECT_EQ(o.value("languages").toArray(), QJsonArray({"de", "en"}));
        EXPECT_EQ(o.value("type").toString(), QStringLiteral("start_session"));
        EXPECT_EQ(o.value("audio_format").toString(), QStringLiteral("linear16"));
        EXPECT_EQ(o.value("sample_rate").toInt(), 16000);
        EXPECT_EQ(o.value("channels").toInt(), 1);
        // Compared as a QJsonValue because toBool() would also give false for a missing key.
        EXPECT_EQ(o.value("enhanced_transcription"), QJsonValue(false));
    }

    ClientMessages::StartSession m;
    m.mode = QStringLiteral("streaming");
    // The same two sources gave meeting_streaming above, so they would contradict the mode set
    // here if it were derived.
    m.audioSources = QStringList {QStringLiteral("microphone"), QStringLiteral("system")};
    m.commands = QList<VoiceCommandEntry> {};
    m.appContext = QStringLiteral("Mail");
    m.enhancedTranscription = true;
    m.enhancedConsentAt = QStringLiteral("2026-01-01T00:00:00Z");
    m.clientVersion = QStringLiteral("0.1.0");
    m.clientRecordingId = QStringLiteral("rec-1");
    QJsonObject o = parsed(ClientMessages::startSession(m));
    EXPECT_EQ(o.value("mode").toString(), QStringLiteral("streaming")); // an explicit mode wins
    EXPECT_EQ(o.value("commands").toArray(), QJsonArray());              // empty list written as []
    EXPECT_EQ(o.value("client_recording_id").toString(), QStringLiteral("rec-1"));
    EXPECT_EQ(o.value("enhanced_consent_at").toString(), QStringLiteral("2026-01-01T00:00:00Z"));

    m.commands = QList<VoiceCommandEntry> {{QStringLiteral("make it formal"), QStringLiteral("Rewrite"), QStringLiteral("custom")}};
    o = parsed(ClientMessages::startSession(m));
    const QJsonObject command = o.value("commands").toArray().at(0).toObject();
    // QJsonObject returns its keys sorted, so this list is alphabetical whatever order they were
    // added in.
    EXPECT_EQ(command.keys(), (QStringList {"prompt", "trigger", "type"}));
    EXPECT_EQ(command.value("type").toString(), QStringLiteral("custom"));
}

TEST(ClientMessagesTest, AudioChunkCarriesBase64AndTheOptionalSpeechFlag)
{
    AudioChunk chunk(7, QByteArray(3200, '\x01'), QDateTime::fromMSecsSinceEpoch(1'700'000'000'250, Qt::UTC), 0.5f,
                     QStringLiteral("microphone"));
    QJsonObject data = parsed(ClientMessages::audioChunk(chunk, std::nullopt)).value("data").toObject();
    // Base64 writes 4 characters for every 3 bytes begun: 3200 bytes are 1066 full groups and one
    // of 2 bytes, so 1067 * 4 = 4268.
    EXPECT_EQ(data.value("audio").toString().size(), 4268);
    EXPECT_EQ(QByteArray::fromBase64(data.value("audio").toString().toLatin1()), chunk.data);
    EXPECT_EQ(data.value("sequence").toInteger(), 7);
    // Milliseconds become seconds with the fraction kept: 250 ms is .25.
    EXPECT_DOUBLE_EQ(data.value("timestamp").toDouble(), 1'700'000'000.25);
    EXPECT_EQ(data.value("source").toString(), QStringLiteral("microphone"));
    EXPECT_FALSE(data.contains("has_speech"));

    data = parsed(ClientMessages::audioChunk(chunk, false)).value("data").toObject();
    // A flag of false is written out; only nullopt leaves the key away.
    EXPECT_EQ(data.value("has_speech"), QJsonValue(false));

    chunk.data.clear();
    data = parsed(ClientMessages::audioChunk(chunk, std::nullopt)).value("data").toObject();
    // An empty chunk still carries the audio key, with an empty string.
    EXPECT_EQ(data.value("audio"), QJsonValue(QString()));
}

TEST(ClientMessagesTest, SmallFramesHoldExactlyTheirKeys)
{
    EXPECT_EQ(ClientMessages::endSession(), QByteArray(R"({"type":"end_session"})"));
    const QJsonObject sw = parsed(ClientMessages::switchToMeeting(12.5, {QStringLiteral("microphone")}));
    EXPECT_EQ(sw.keys(), (QStringList {"audio_sources", "switch_timestamp", "type"}));
    EXPECT_DOUBLE_EQ(sw.value("switch_timestamp").toDouble(), 12.5);
    EXPECT_EQ(parsed(ClientMessages::systemAudioStatus(QStringLiteral("ended"))),
              (QJsonObject {{"type", "system_audio_status"}, {"status", "ended"}}));
    // JSON has no way to write NaN, so the builder must throw instead of sending a frame without a
    // usable timestamp.
    EXPECT_THROW(ClientMessages::switchToMeeting(std::numeric_limits<double>::quiet_NaN(), {}),
                 ClientMessages::EncodingError);
}

} // namespace
