/*
 * Pins down the value types that carry a recording: duration-limit details parsed from a map,
 * error texts, equality of errors, actions and states, and the pill's look derived from status.
 * Error texts come from a replaceable lookup, and errors are compared by those texts, so tests
 * that touch them first create a ScopedRecordingTexts to get predictable strings. The same rule
 * reaches further, since actions and statuses that wrap an error compare equal whenever its text
 * matches.
 */
#include "Features/Recording/RecordingAction.h"
#include "Features/Recording/RecordingState.h"
#include "RecordingTestSupport.h"

#include <gtest/gtest.h>

namespace {

using Status = RecordingState::Status;

TEST(DurationLimitInfoTest, ParsesOnlyIntegerValuesWithTheMinuteKeyWinning)
{
    // Milliseconds become whole minutes with the remainder dropped: 59'999 gives 0 and 119'999
    // gives 1. A numeric string such as "30" does not count as a number, and an unusable minute
    // key does not block the millisecond key: "x" next to 600'000.0 still yields 10. A whole
    // double is accepted, while 1.5 falls back to 0.
    struct Case {
        QVariantMap details;
        qint64 elapsedMs;
        qint64 minutes;
    } cases[] = {
        { { { "max_duration_min", 30 }, { "max_duration_ms", 5'400'000 } }, 0, 30 },
        { { { "max_duration_ms", 7'200'000 } }, 0, 120 },
        { { { "max_duration_ms", 59'999 } }, 0, 0 },
        { { { "max_duration_ms", 119'999 } }, 0, 1 },
        { {}, 0, 0 },
        { { { "elapsed_ms", QStringLiteral("1234") }, { "max_duration_min", QStringLiteral("30") } }, 0, 0 },
        { { { "elapsed_ms", qint64(65'000) }, { "max_duration_min", QStringLiteral("x") }, { "max_duration_ms", 600'000.0 } },
          65'000, 10 },
        { { { "elapsed_ms", 1.5 } }, 0, 0 },
    };
    for (const auto& c : cases) {
        // The meeting flag comes from the caller and not from the map, so each case must hold with
        // both values.
        for (bool meeting : { false, true }) {
            const auto info = DurationLimitInfo::from(c.details, meeting);
            EXPECT_EQ(info, DurationLimitInfo(c.elapsedMs, c.minutes, meeting));
        }
    }
}

TEST(RecordingErrorTest, DescriptionsLookUpTheirKeysAtTheMomentOfAsking)
{
    ScopedRecordingTexts texts;
    EXPECT_EQ(RecordingError::connectionFailed("No internet connection").errorDescription(),
              "error.connectionFailed:No internet connection");
    // An empty text selects a different key that gets no argument, which is why the placeholder
    // stays visible in the result.
    EXPECT_EQ(RecordingError::connectionLost("").errorDescription(), "error.connectionLostNoText:%@");
    // The recovered text is cut to 50 characters, so 120 become 50 plus the dots. The dots belong
    // to the message itself: "short" gets them too, although nothing was cut.
    const QString recovered(120, QLatin1Char('x'));
    EXPECT_EQ(RecordingError::connectionLost(recovered).errorDescription(),
              "error.connectionLostRecovered:" + QString(50, QLatin1Char('x')) + "...");
    EXPECT_EQ(RecordingError::connectionLost("short").errorDescription(), "error.connectionLostRecovered:short...");
    // Cut after whole characters: an emoji sequence or a letter with its mark stays whole.
    const QString family = QStringLiteral("👩‍👩‍👧");
    // One family emoji takes eight UTF-16 units, so a cut at 50 units would end inside the seventh
    // one. Counting whole characters keeps exactly 50 of the 60.
    EXPECT_EQ(RecordingError::connectionLost(family.repeated(60)).errorDescription(),
              "error.connectionLostRecovered:" + family.repeated(50) + "...");
    // The fiftieth character is an e with a combining accent, two code units long. A cut by units
    // would keep the bare letter and lose its mark.
    EXPECT_EQ(RecordingError::connectionLost(QString(49, QLatin1Char('x')) + "e\u0301e\u0301").errorDescription(),
              "error.connectionLostRecovered:" + QString(49, QLatin1Char('x')) + "e\u0301...");
    // The meeting flag picks the key, and only the minutes are filled in; the elapsed value of 1
    // does not appear in the text.
    EXPECT_EQ(RecordingError::durationLimitReached({ 1, 60, true }).errorDescription(),
              "error.meetingDurationLimitReached:60");
    EXPECT_EQ(RecordingError::durationLimitReached({ 1, 15, false }).errorDescription(), "error.durationLimitReached:15");
    // An unknown error returns its message as it is, bypassing both the lookup and placeholder
    // filling, so a literal %@ survives.
    EXPECT_EQ(RecordingError::unknown("raw %@ message").errorDescription(), "raw %@ message");
    EXPECT_EQ(RecordingError::cancelled().errorDescription(), "error.cancelled:%@");

    // With another lookup in place the prefix changes at once, and %1 is filled just as %@ was.
    // The unknown error below stays the same because it has no key.
    RecordingText::setLookup([](const QString& key) -> QString { return "DE " + key + " %1"; });
    EXPECT_EQ(RecordingError::audioCaptureFailed("m").errorDescription(), "DE error.audioCaptureFailed m");
    EXPECT_EQ(RecordingError::unknown("plain").errorDescription(), "plain");
}

TEST(RecordingErrorTest, ErrorsAreEqualWhenTheirDescriptionsAre)
{
    ScopedRecordingTexts texts;
    const auto failed = RecordingError::transcriptionFailed("boom");
    // Two different kinds of error are equal here because both read
    // "error.transcriptionFailed:boom". Code that must tell kinds apart cannot rely on this
    // comparison.
    EXPECT_EQ(failed, RecordingError::unknown("error.transcriptionFailed:boom"));
    EXPECT_NE(failed, RecordingError::transcriptionFailed("other"));
    EXPECT_EQ(RecordingAction::recordingFailed(RecordingError::cancelled()),
              RecordingAction::recordingFailed(RecordingError::unknown(RecordingError::cancelled().errorDescription())));
    EXPECT_EQ(Status::error(failed), Status::error(RecordingError::unknown("error.transcriptionFailed:boom")));
    EXPECT_NE(Status::error(failed), Status::idle());
    EXPECT_NE(Status::connecting(), Status::recording());
}

TEST(RecordingActionTest, EqualityComparesTheCasesPayloadsByTheirRules)
{
    // Chunks a and b share only the number 7, yet their actions are equal; c copies everything
    // from a except the number and differs. Comparing two such actions therefore says nothing
    // about the audio bytes.
    const AudioChunk a(7, QByteArray(3200, 'a'), QDateTime::currentDateTimeUtc(), 0.1f, "microphone");
    const AudioChunk b(7, QByteArray(3200, 'b'), QDateTime(), 0.9f, "system");
    const AudioChunk c(8, a.data, a.timestamp, a.level, a.source);
    EXPECT_EQ(RecordingAction::audioChunkCaptured(a), RecordingAction::audioChunkCaptured(b));
    EXPECT_NE(RecordingAction::audioChunkCaptured(a), RecordingAction::audioChunkCaptured(c));

    TranscriptionResult r1 { "hi", "en", 0.9f, 1, 300, std::nullopt, std::nullopt, 1.0, 2.0 };
    TranscriptionResult r2 = r1;
    EXPECT_EQ(RecordingAction::finalTranscriptReceived(r1), RecordingAction::finalTranscriptReceived(r2));
    // Transcripts, unlike chunks, are compared by content, down to the end time of the segment.
    r2.segmentEnd = 2.5;
    EXPECT_NE(RecordingAction::finalTranscriptReceived(r1), RecordingAction::finalTranscriptReceived(r2));

    EXPECT_EQ(RecordingAction::sessionStarted("s", true, std::nullopt), RecordingAction::sessionStarted("s", true, std::nullopt));
    // A missing value and 0 are different payloads.
    EXPECT_NE(RecordingAction::sessionStarted("s", true, std::nullopt), RecordingAction::sessionStarted("s", true, 0));
    EXPECT_NE(RecordingAction::partialTranscriptReceived("t", 0.5f, "A", std::nullopt),
              RecordingAction::partialTranscriptReceived("t", 0.5f, std::nullopt, std::nullopt));
    // Both actions carry true, so only the case itself can make them differ.
    EXPECT_NE(RecordingAction::setHandsOff(true), RecordingAction::setHovering(true));
    EXPECT_EQ(RecordingAction::reset(), RecordingAction::reset());
    EXPECT_NE(RecordingAction::reset(), RecordingAction::recordingCompleted());
    EXPECT_NE(RecordingAction::durationWarning(1, 2, "urgent"), RecordingAction::durationWarning(1, 3, "urgent"));
    EXPECT_EQ(RecordingAction::startRecording().caseName(), "startRecording");
}

TEST(RecordingStateTest, PillStateFollowsTheStatus)
{
    ScopedRecordingTexts texts;
    RecordingState s;
    EXPECT_EQ(s.pillState(), PillVisualState::idle());
    s.isHovering = true;
    EXPECT_EQ(s.pillState(), PillVisualState::hovering());

    s.status = Status::connecting();
    // A level left over from earlier must not show while connecting: 0.8 is set, but the pill
    // reports 0.
    s.audioLevel = 0.8f;
    EXPECT_EQ(s.pillState(), PillVisualState::recording(0, "Connecting..."));

    s.status = Status::recording();
    // The pill shows the larger of the two levels, here 0.6 from the system audio and not 0.2 from
    // the other source.
    s.audioLevel = 0.2f;
    s.systemAudioLevel = 0.6f;
    s.partialText = "hello";
    EXPECT_EQ(s.pillState(), PillVisualState::recording(0.6f, "hello"));
    EXPECT_NE(s.pillState(), PillVisualState::recording(0.2f, "hello"));

    s.status = Status::recordingOffline();
    EXPECT_EQ(s.pillState(), PillVisualState::recording(0.6f, "hello"));
    // The offline notice only fills in for an empty partial text; recognised words take precedence
    // over it.
    s.partialText.clear();
    EXPECT_EQ(s.pillState(), PillVisualState::recording(0.6f, "⏳ Recording continues..."));

    s.status = Status::processing();
    EXPECT_EQ(s.pillState(), PillVisualState::processing());
    s.commandStatusMessage = "Processing with AI...";
    EXPECT_EQ(s.pillState(), PillVisualState::processingCommand("Processing with AI..."));

    // The command message is still set at this point, so this also shows that an error status
    // outranks it.
    s.status = Status::error(RecordingError::connectionFailed("No internet connection"));
    EXPECT_EQ(s.pillState(), PillVisualState::error("error.connectionFailed:No internet connection"));
    EXPECT_FALSE(s.isBusy());
    s.status = Status::processing();
    EXPECT_TRUE(s.isBusy());
    EXPECT_FALSE(s.status.isRecordingLike());
}

TEST(RecordingStateTest, StatesCompareFieldByField)
{
    ScopedRecordingTexts texts;
    RecordingState a, b;
    EXPECT_EQ(a, b);
    // Even an empty id makes the states differ, because a fresh state has no id at all.
    b.sessionId = "";
    EXPECT_NE(a, b);
    b = a;
    b.confidence = 0.5f;
    EXPECT_NE(a, b);
    a.status = Status::error(RecordingError::cancelled());
    b = a;
    // The status is compared through the error's text, so a different kind of error with the same
    // description leaves the states equal.
    b.status = Status::error(RecordingError::unknown("error.cancelled:%@"));
    EXPECT_EQ(a, b);
}

} // namespace
