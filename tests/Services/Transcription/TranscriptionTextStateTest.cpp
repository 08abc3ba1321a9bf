/*
 * Drives TranscriptionTextState with decoded frames and checks both the message parse() returns
 * and the text and meeting results it leaves in the state. Frames go from JSON through frame() to
 * parse(), and as() unpacks the returned variant. Within a test one state object usually takes
 * several frames in a row, so later expectations depend on what earlier frames left behind and the
 * order of the calls matters. The first two tests set the fields directly instead, to check which
 * text is chosen, saved and cleared.
 */
#include "Services/Transcription/TranscriptionTextState.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Decodes a frame that is meant to be valid. ASSERT cannot be used in a function that returns a
// value, so a bad frame is reported with its JSON and the test goes on with an empty response.
ServerResponse frame(const char* json)
{
    auto response = ServerResponse::decode(QByteArray(json));
    EXPECT_TRUE(response) << json;
    return response.value_or(ServerResponse {});
}

// Returns a copy, so it can be called on the temporary that parse() returns. A wrong kind throws,
// which fails the test, and the message gives the index of the alternative that was really there.
template <typename T>
T as(const ServerMessage& message)
{
    if (!std::holds_alternative<T>(message))
        throw std::runtime_error("unexpected message kind " + std::to_string(message.index()));
    return std::get<T>(message);
}

// The two getters differ in their first choice: with both "final" and "plain" set,
// bestAvailableText() gives "final" and textForInjection() gives "plain". A partial is used only
// when neither is there, even if it is newer, and the saved text comes last.
TEST(TranscriptionTextStateTest, BestTextPrefersFinalThenPlainThenPartialThenSaved)
{
    struct Case {
        const char* accumulated;
        const char* plain;
        const char* partial;
        const char* saved;
        const char* best;
        const char* injection;
    };
    const Case cases[] = {
        {"", "", "", "", "", ""},
        {"", "", "part", "", "part", "part"},
        {"final", "", "newer partial", "", "final", "final"},
        {"", "plain", "", "", "plain", "plain"},
        {"final", "plain", "", "", "final", "plain"},
        {"", "", "", "saved", "saved", "saved"},
    };
    for (const auto& c : cases) {
        // A new state for each row, so no text carries over from the row before.
        TranscriptionTextState s;
        s.accumulatedText = QString::fromUtf8(c.accumulated);
        s.plainTextForInjection = QString::fromUtf8(c.plain);
        s.lastPartialText = QString::fromUtf8(c.partial);
        s.savedTextFromDisconnect = QString::fromUtf8(c.saved);
        EXPECT_EQ(s.bestAvailableText(), QString::fromUtf8(c.best));
        EXPECT_EQ(s.textForInjection(), QString::fromUtf8(c.injection));
    }
}

TEST(TranscriptionTextStateTest, SavesForRecoveryAndClears)
{
    TranscriptionTextState s;
    s.saveTextBeforeDisconnect(true); // nothing to save
    EXPECT_EQ(s.savedTextFromDisconnect, QString());
    EXPECT_FALSE(s.hasRecoveredText);

    // A partial alone is enough to be saved. The flag is set only when there is text and the
    // argument is true.
    s.lastPartialText = QStringLiteral("hello");
    s.saveTextBeforeDisconnect(true);
    EXPECT_EQ(s.savedTextFromDisconnect, QStringLiteral("hello"));
    EXPECT_TRUE(s.hasRecoveredText);
    s.saveTextBeforeDisconnect(false); // a graceful save clears the flag
    EXPECT_FALSE(s.hasRecoveredText);

    s.hasRecoveredText = true;
    // Marking as used lowers the flag but keeps the text.
    s.markRecoveredTextAsUsed();
    EXPECT_FALSE(s.hasRecoveredText);
    EXPECT_EQ(s.savedTextFromDisconnect, QStringLiteral("hello"));

    s.lastSpeakerCount = 3;
    s.lastDiarizationTaskId = QStringLiteral("t");
    s.clearAllText();
    EXPECT_EQ(s.bestAvailableText(), QString());
    EXPECT_EQ(s.lastSpeakerCount, 0);
    EXPECT_FALSE(s.lastDiarizationTaskId);
    // Counts characters as a user sees them: e with its combining accent, the thumb with its skin
    // tone, and a make 3, although they take 7 UTF-16 units.
    EXPECT_EQ(TranscriptionTextState::userCharacterCount(QStringLiteral("e\u0301👍🏽a")), 3);
}

TEST(TranscriptionTextStateTest, SessionStartAndTranscripts)
{
    TranscriptionTextState s;
    // A frame without data is still a session start, with an empty id and no limit.
    auto started = as<ServerMessages::SessionStarted>(s.parse(frame(R"({"type":"session_started"})"), false));
    EXPECT_EQ(started.sessionId, QString());
    EXPECT_FALSE(started.maxDurationMs);
    // The limit comes from max_session_duration_ms. max_duration_ms is passed over here, and in
    // the next frame it gives no limit even when it stands alone.
    started = as<ServerMessages::SessionStarted>(s.parse(
        frame(R"({"type":"session_started","data":{"session_id":"s1","max_duration_ms":60000,"max_session_duration_ms":1200000}})"),
        false));
    EXPECT_EQ(started.maxDurationMs, 1200000);
    started = as<ServerMessages::SessionStarted>(
        s.parse(frame(R"({"type":"session_started","data":{"max_duration_ms":60000}})"), false));
    EXPECT_FALSE(started.maxDurationMs);

    auto partial = as<ServerMessages::PartialTranscript>(
        s.parse(frame(R"({"type":"partial_transcript","data":{"text":"he","confidence":0.5,"channel":"system"}})"), false));
    EXPECT_EQ(partial.sourceChannel, QStringLiteral("system"));
    // An empty partial must not wipe the text already heard.
    s.parse(frame(R"({"type":"partial_transcript","data":{"text":""}})"), false);
    EXPECT_EQ(s.lastPartialText, QStringLiteral("he"));

    s.parse(frame(R"({"type":"final_transcript","data":{"text":"A"}})"), false);
    // The frame's language "de" is not taken over into the result, and source_channel wins over
    // channel when both are sent.
    auto final = as<ServerMessages::FinalTranscript>(s.parse(
        frame(R"({"type":"final_transcript","data":{"text":"B","language":"de","word_count":1,"source_channel":"microphone","channel":"system","segment_end":2.5}})"),
        false));
    EXPECT_EQ(final.result.language, QStringLiteral("unknown"));
    EXPECT_EQ(final.result.sourceChannel, QStringLiteral("microphone"));
    EXPECT_EQ(final.result.segmentEnd, 2.5);
    EXPECT_FALSE(final.result.segmentStart);
    // An empty final adds nothing, not even a separator, so "A" and "B" stay joined by one space.
    // Finals also leave the last partial in place.
    final = as<ServerMessages::FinalTranscript>(s.parse(frame(R"({"type":"final_transcript","data":{"text":""}})"), false));
    EXPECT_EQ(final.result.text, QString());
    EXPECT_EQ(s.accumulatedText, QStringLiteral("A B"));
    EXPECT_EQ(s.lastPartialText, QStringLiteral("he"));

    // The times take part in equality: the last final had no segment end, the copy has 1.0.
    TranscriptionResult other = final.result;
    other.segmentEnd = 1.0;
    EXPECT_FALSE(other == final.result);
}

TEST(TranscriptionTextStateTest, SessionEndAppliesCleanupCommandAndMeetingResults)
{
    TranscriptionTextState s;
    s.accumulatedText = QStringLiteral("A");
    // The order of the steps shows in the results: "A" is kept as the raw text, cleanup puts "P"
    // in its place, and only then is the text before the command recorded, so that is "P" too.
    // Without a metrics_id, transcription_id serves as the metrics id.
    auto ended = as<ServerMessages::SessionEnded>(s.parse(
        frame(R"({"type":"session_ended","data":{"session_id":"s","transcription_id":"t","cleanup_applied":true,"command_applied":true,"processed_text":"P"}})"),
        false));
    EXPECT_EQ(ended.metricsId, QStringLiteral("t"));
    EXPECT_EQ(s.rawTextBeforeCleanup, QStringLiteral("A"));
    EXPECT_EQ(s.originalTextBeforeCommand, QStringLiteral("P"));
    EXPECT_TRUE(s.commandWasApplied);
    EXPECT_EQ(s.accumulatedText, QStringLiteral("P"));

    // A missing processed_text keeps the current text, while an empty one, as in the next frame,
    // replaces it.
    s.parse(frame(R"({"type":"session_ended","data":{"cleanup_applied":true}})"), false);
    EXPECT_EQ(s.accumulatedText, QStringLiteral("P"));
    s.parse(frame(R"({"type":"session_ended","data":{"cleanup_applied":true,"processed_text":""}})"), false);
    EXPECT_EQ(s.accumulatedText, QString());

    s.parse(frame(R"({"type":"session_ended","data":{"speaker_count":3,"metrics_id":"m",
        "language_mismatch":{"configured_language":"en","detected_language":"de","detected_language_name":"German","confidence":0.8},
        "channels":{"microphone":{"segments":[{"text":"m5","start":5,"end":6},{"text":"m1","start":1,"end":2}]},
                    "system":{"segments":[{"text":"s0","start":0,"end":3700}]}},
        "plain_text":"plain","labeled_text":"A: plain","mic_only_fallback":true,"diarization_task_id":"d","summary":"sum"}})"),
            false);
    EXPECT_EQ(s.lastSpeakerCount, 3);
    ASSERT_TRUE(s.lastLanguageMismatch);
    EXPECT_EQ(s.lastLanguageMismatch->detectedName, QStringLiteral("German"));
    // Segments are listed microphone first, then system, each in the order sent and not sorted by
    // start: m5, m1, s0 start at 5, 1 and 0.
    ASSERT_EQ(s.lastChannelSegments.size(), 3u);
    EXPECT_EQ(s.lastChannelSegments[0].text, QStringLiteral("m5"));
    EXPECT_EQ(s.lastChannelSegments[1].text, QStringLiteral("m1"));
    EXPECT_EQ(s.lastChannelSegments[2].channelLabel, QStringLiteral("Screen"));
    // 3700 seconds are 1 hour, 1 minute and 40 seconds.
    EXPECT_EQ(s.lastChannelSegments[2].endFormatted, QStringLiteral("1:01:40"));
    EXPECT_EQ(s.lastChannelSegments[0].channelLabel, QStringLiteral("You"));
    EXPECT_EQ(s.textForInjection(), QStringLiteral("plain"));
    EXPECT_TRUE(s.lastMicOnlyFallback);
    EXPECT_EQ(s.lastDiarizationTaskId, QStringLiteral("d"));

    // Zero speakers, an empty microphone channel and no mismatch leave or clear as they should.
    s.parse(frame(R"({"type":"session_ended","data":{"speaker_count":0,"mic_only_fallback":false,"channels":{"microphone":{"segments":[]}}}})"),
            false);
    // Zero, an empty list and false do not overwrite earlier results; only the language mismatch
    // is reset by a frame that lacks it.
    EXPECT_EQ(s.lastSpeakerCount, 3);
    EXPECT_EQ(s.lastChannelSegments.size(), 3u);
    EXPECT_TRUE(s.lastMicOnlyFallback);
    EXPECT_FALSE(s.lastLanguageMismatch);
}

TEST(TranscriptionTextStateTest, ErrorsAndOtherTypes)
{
    TranscriptionTextState s;
    auto error = as<ServerMessages::Error>(s.parse(frame(R"({"type":"error"})"), false));
    EXPECT_EQ(error.error.errorDescription(), QStringLiteral("Server error [UNKNOWN]: Unknown error"));
    error = as<ServerMessages::Error>(
        s.parse(frame(R"({"type":"error","data":{"code":"NO_SESSION","message":"gone"}})"), false));
    EXPECT_EQ(error.error.code(), QStringLiteral("NO_SESSION"));
    // With true as second argument, NO_SESSION is no longer an Error but an Unknown that carries
    // the code as its type.
    EXPECT_EQ(as<ServerMessages::Unknown>(s.parse(frame(R"({"type":"error","data":{"code":"NO_SESSION"}})"), true)).type,
              QStringLiteral("NO_SESSION"));

    // message is preferred to error when both are sent; with neither, a fixed text stands in.
    EXPECT_EQ(as<ServerMessages::DiarizationFailed>(
                  s.parse(frame(R"({"type":"diarization_failed","data":{"message":"m","error":"e","task_id":"t"}})"), false)).error,
              QStringLiteral("m"));
    const auto failed = as<ServerMessages::DiarizationFailed>(s.parse(frame(R"({"type":"diarization_failed"})"), false));
    EXPECT_EQ(failed.error, QStringLiteral("Diarization failed"));
    EXPECT_EQ(as<ServerMessages::CommandResult>(s.parse(frame(R"({"type":"command_result"})"), false)).commandType,
              QStringLiteral("freeform"));
    // Without a warning_level the level reads "info".
    const auto warning = as<ServerMessages::DurationWarning>(
        s.parse(frame(R"({"type":"duration_warning","data":{"remaining_ms":299999}})"), false));
    EXPECT_EQ(warning.warningLevel, QStringLiteral("info"));
    EXPECT_EQ(warning.remainingMs, 299999);
    // Types are matched by exact case.
    EXPECT_EQ(as<ServerMessages::Unknown>(s.parse(frame(R"({"type":"Session_Started"})"), false)).type,
              QStringLiteral("Session_Started"));
    EXPECT_TRUE(std::holds_alternative<ServerMessages::Pong>(s.parse(frame(R"({"type":"pong","data":null})"), false)));

    const auto complete = as<ServerMessages::DiarizationComplete>(s.parse(
        frame(R"({"type":"diarization_complete","data":{"task_id":"t","summary":"S","action_items":"","speaker_count":2}})"), false));
    EXPECT_EQ(complete.taskId, QStringLiteral("t"));
    EXPECT_EQ(s.lastMeetingSummary, QStringLiteral("S"));
    EXPECT_EQ(s.lastMeetingActionItems, QString());
}

} // namespace
