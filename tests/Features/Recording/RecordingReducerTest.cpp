/*
 * Checks the recording reducer as a pure step from one state and one action to the next state,
 * without a store, audio or network. Most tests start from a state filled with distinctive values,
 * apply one action and compare the result with an expected copy, so a field that changes unasked
 * fails as surely as one that does not change. Two tests run actions against every listed status,
 * one follows a start in detail, one holds a table of field changes, and the last chains actions
 * whose results build on each other. The shared clock is replaced for each test, because a start
 * stamps the state with the current time.
 */
#include "Async/Clock.h"
#include "Features/Recording/RecordingReducer.h"
#include "RecordingTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Status = RecordingState::Status;
using A = RecordingAction;

// Every error status in the tables carries the same payload, so comparing two of them never fails
// over the message.
Status errorStatus() { return Status::error(RecordingError::transcriptionFailed("x")); }

// The name beside each status goes into failure messages. The list is written by hand: a status
// added to the enum is covered by the tests that loop over it only once it is entered here.
std::vector<std::pair<const char*, Status>> allStatuses()
{
    return { { "idle", Status::idle() },           { "connecting", Status::connecting() },
             { "recording", Status::recording() }, { "recordingOffline", Status::recordingOffline() },
             { "processing", Status::processing() }, { "error", errorStatus() } };
}

// A state with every field away from its initial value.
RecordingState busyState(Status status)
{
    // The values are chosen to differ from those the actions bring, such as "final" against "B" or
    // 12 chunks against a cleared 0. A new state field should get a value here too, or a reducer
    // that wrongly clears it would go unnoticed.
    RecordingState s;
    s.status = status;
    s.isHandsOff = true;
    s.meetingPreConfirmed = true;
    // Kept opposite to meetingPreConfirmed, so that a start copying the one into the other shows
    // as a change from false to true.
    s.meetingPreConfirmedSnapshot = false;
    s.partialText = "partial";
    s.finalText = "final";
    s.detectedLanguage = "de";
    s.confidence = 0.7f;
    s.durationWarningRemainingMs = 5000;
    s.durationWarningLevel = "urgent";
    s.audioLevel = 0.3f;
    s.systemAudioLevel = 0.4f;
    s.chunksSent = 12;
    s.sessionId = "sess";
    // Far from the fixture's clock time of 2,000,000 seconds, so a start that kept the old time
    // would be noticed.
    s.startTime = QDateTime::fromSecsSinceEpoch(1000, Qt::UTC);
    s.meetingLabeledText = "L";
    s.meetingPlainText = "P";
    s.meetingTotalWords = 3;
    s.commandStatusMessage = "cmd";
    s.isHovering = true;
    s.savedToHistoryHintVisible = true;
    s.savedToHistoryHintMessage = "hint";
    s.sessionTimeLimitWarning = true;
    return s;
}

class RecordingReducerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The shared clock is a plain pointer to this fixture's member. TearDown has to clear it,
        // as the member is destroyed with the fixture right afterwards and the pointer would
        // dangle.
        Clock::setShared(&clock);
        clock.setWallNow(QDateTime::fromSecsSinceEpoch(2'000'000, Qt::UTC));
    }
    void TearDown() override { Clock::setShared(nullptr); }
    TestClock clock;
    ScopedRecordingTexts texts;
};

// Status transitions of the four gesture actions from every status.
TEST_F(RecordingReducerTest, StatusTransitionsOfStartStopCancelAndSessionStarted)
{
    struct Expectation {
        // The action is paired with a function from the old status to the expected one, so a
        // single row states both where the action works and where the status stays as it is.
        A action;
        std::function<Status(const Status&)> next;
    };
    // Start is accepted from idle and from error, so a shown error need not be reset first.
    // Session start counts only while connecting: a late one, arriving after a cancel, must not
    // bring the run back to recording. The other rows but stop lead to one fixed status from
    // anywhere.
    const std::vector<Expectation> table = {
        { A::startRecording(),
          [](const Status& s) {
              return (s.kind() == Status::Kind::idle || s.kind() == Status::Kind::error) ? Status::connecting() : s;
          } },
        { A::stopRecording(), [](const Status& s) { return s.isRecordingLike() ? Status::processing() : s; } },
        { A::cancelRecording(), [](const Status&) { return Status::idle(); } },
        { A::sessionStarted("new", false, std::nullopt),
          [](const Status& s) { return s.kind() == Status::Kind::connecting ? Status::recording() : s; } },
        { A::connectionLost("gone", ""), [](const Status&) { return Status::recordingOffline(); } },
        { A::showCancelledMessage(), [](const Status&) { return Status::error(RecordingError::cancelled()); } },
        { A::recordingCompleted(), [](const Status&) { return Status::idle(); } },
        { A::reset(), [](const Status&) { return Status::idle(); } },
    };
    // Eight actions on six statuses give 48 checks. Only the status is compared here; the
    // remaining fields are covered by the tests below.
    for (const auto& row : table) {
        for (const auto& [name, status] : allStatuses()) {
            const RecordingState before = busyState(status);
            const RecordingState after = RecordingReducer::reduce(before, row.action);
            EXPECT_EQ(after.status, row.next(status)) << row.action.caseName().toStdString() << " in " << name;
        }
    }
}

TEST_F(RecordingReducerTest, IgnoredGesturesLeaveTheStateUntouched)
{
    for (const auto& [name, status] : allStatuses()) {
        const RecordingState before = busyState(status);
        // Leaves connecting, recording, recordingOffline and processing, where a second start must
        // not wipe the running session's text, id or start time.
        if (!(status.kind() == Status::Kind::idle || status.kind() == Status::Kind::error)) {
            EXPECT_EQ(RecordingReducer::reduce(before, A::startRecording()), before) << name;
        }
        if (!status.isRecordingLike()) {
            EXPECT_EQ(RecordingReducer::reduce(before, A::stopRecording()), before) << name;
        }
    }
}

TEST_F(RecordingReducerTest, StartClearsTheRunAndKeepsHandsOffHoverCommandAndWarnings)
{
    // An error status is used because start is ignored outside idle and error, and because it
    // shows that the error gives way to connecting.
    const RecordingState before = busyState(errorStatus());
    const RecordingState s = RecordingReducer::reduce(before, A::startRecording());
    // Starting from a copy means that whatever is not assigned below must survive the start:
    // hands-off, hover, the command message and both duration warning fields.
    RecordingState expected = before;
    expected.status = Status::connecting();
    expected.savedToHistoryHintVisible = false;
    expected.savedToHistoryHintMessage.reset();
    expected.partialText = expected.finalText = expected.detectedLanguage = "";
    expected.confidence = expected.audioLevel = expected.systemAudioLevel = 0;
    expected.chunksSent = 0;
    expected.sessionId.reset();
    // Read after the reducer has run, so equality relies on the test clock standing still between
    // the two readings.
    expected.startTime = clock.wallNow();
    expected.meetingLabeledText = expected.meetingPlainText = "";
    expected.meetingTotalWords = 0;
    expected.sessionTimeLimitWarning = false;
    // The snapshot takes the flag's value from before the start, and the flag itself is then used
    // up. Clearing it first would lose the confirmation: true and false here would become false
    // and false.
    expected.meetingPreConfirmedSnapshot = true;
    expected.meetingPreConfirmed = false;
    EXPECT_EQ(s, expected);
}

// One row per action: the state it is applied to and the fields it must change.
TEST_F(RecordingReducerTest, FieldChangesOfEveryAction)
{
    struct Row {
        const char* label;
        Status status;
        A action;
        std::function<void(RecordingState&)> change; // applied to the input to get the expected state
    };
    const TranscriptionResult result { "B", "fr", 0.8f, 1, 100, std::nullopt, std::nullopt, std::nullopt, std::nullopt };
    const TranscriptionResult empty { "", "it", 0.2f, 0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt };
    // Some rows hold worked limits. System audio is scaled by 40 and held at 1.0, so 0.01 gives
    // 0.4 while 0.5 would give 20 and becomes 1.0. Command text is cut to 40 visible characters
    // and the dots are added even to a short one. In the cut row, 39 letters plus the emoji with
    // its skin tone make 40, so the accented e is dropped and the emoji stays whole, although it
    // takes four UTF-16 units.
    const std::vector<Row> rows = {
        { "setHovering", Status::idle(), A::setHovering(false), [](auto& s) { s.isHovering = false; } },
        { "setHandsOff", Status::recording(), A::setHandsOff(false), [](auto& s) { s.isHandsOff = false; } },
        { "setMeetingPreConfirmed", Status::idle(), A::setMeetingPreConfirmed(false),
          [](auto& s) { s.meetingPreConfirmed = false; } },
        { "connectionFailed", Status::connecting(), A::connectionFailed("m"),
          [](auto& s) { s.status = Status::error(RecordingError::connectionFailed("m")); } },
        { "connectionLost with text", Status::recording(), A::connectionLost("e", "recovered words"),
          [](auto& s) {
              // Recovered text replaces the earlier "final" instead of being appended to it. With
              // an empty text, as in the next row, both texts stay.
              s.finalText = "recovered words";
              s.partialText = "";
              s.status = Status::recordingOffline();
          } },
        { "connectionLost without text", Status::processing(), A::connectionLost("e", ""),
          [](auto& s) { s.status = Status::recordingOffline(); } },
        { "sessionStarted while idle", Status::idle(), A::sessionStarted("new", true, 60000),
          [](auto& s) { s.sessionId = "new"; } },
        { "sessionStartFailed", Status::connecting(), A::sessionStartFailed("dropped"),
          [](auto& s) { s.status = Status::error(RecordingError::sessionStartFailed()); } },
        { "audioChunkCaptured", Status::recording(), A::audioChunkCaptured(AudioChunk()), [](auto& s) { s.chunksSent = 13; } },
        { "audioLevelUpdated", Status::recording(), A::audioLevelUpdated(0.55f), [](auto& s) { s.audioLevel = 0.55f; } },
        { "systemAudioLevelUpdated small", Status::recording(), A::systemAudioLevelUpdated(0.01f),
          [](auto& s) { s.systemAudioLevel = 0.01f * 40.0f; } },
        { "systemAudioLevelUpdated capped", Status::recording(), A::systemAudioLevelUpdated(0.5f),
          [](auto& s) { s.systemAudioLevel = 1.0f; } },
        { "audioCaptureFailed", Status::connecting(), A::audioCaptureFailed("no audio"),
          [](auto& s) { s.status = Status::error(RecordingError::audioCaptureFailed("no audio")); } },
        { "partialTranscriptReceived", Status::recording(), A::partialTranscriptReceived("p2", 0.1f, "S", "mic"),
          [](auto& s) {
              s.partialText = "p2";
              s.confidence = 0.1f;
          } },
        { "finalTranscriptReceived appends", Status::recording(), A::finalTranscriptReceived(result),
          [](auto& s) {
              // Joined to the existing text with one space: "final" and "B" give "final B".
              s.finalText = "final B";
              s.detectedLanguage = "fr";
              s.confidence = 0.8f;
              s.partialText = "";
          } },
        { "finalTranscriptReceived empty text", Status::recording(), A::finalTranscriptReceived(empty),
          [](auto& s) {
              // An empty result still brings its language and confidence and ends the partial
              // text, but adds neither words nor a trailing space to finalText.
              s.detectedLanguage = "it";
              s.confidence = 0.2f;
              s.partialText = "";
          } },
        { "meetingTextUpdated", Status::recording(), A::meetingTextUpdated("a", "b", 9), [](auto&) { } },
        { "sessionEnded", Status::processing(), A::sessionEnded("m1"),
          [](auto& s) {
              // The status stays processing and the session id stays "sess"; the end of the
              // session does not complete the run.
              s.partialText = "";
              s.durationWarningRemainingMs.reset();
              s.durationWarningLevel.reset();
          } },
        { "transcriptionError", Status::recording(), A::transcriptionError("bad"),
          [](auto& s) { s.status = Status::error(RecordingError::transcriptionFailed("bad")); } },
        { "durationLimitReached", Status::recording(), A::durationLimitReached({ 1, 60, true }),
          [](auto& s) {
              s.status = Status::error(RecordingError::durationLimitReached({ 1, 60, true }));
              s.durationWarningRemainingMs.reset();
              s.durationWarningLevel.reset();
              s.sessionTimeLimitWarning = false;
          } },
        { "durationWarning", Status::recording(), A::durationWarning(900, 1000, "soft"),
          [](auto& s) {
              // Only the first number, 900, reaches the state, along with the level.
              s.durationWarningRemainingMs = 900;
              s.durationWarningLevel = "soft";
          } },
        { "commandDetected short", Status::processing(), A::commandDetected("0123456789", "t"),
          [](auto& s) { s.commandStatusMessage = "Command: 0123456789..."; } },
        { "commandDetected long", Status::processing(), A::commandDetected(QString(45, QLatin1Char('c')), "t"),
          [](auto& s) { s.commandStatusMessage = "Command: " + QString(40, QLatin1Char('c')) + "..."; } },
        { "commandDetected cut between characters", Status::processing(),
          A::commandDetected(QString(39, QLatin1Char('c')) + "👍🏽e\u0301", "t"),
          [](auto& s) { s.commandStatusMessage = "Command: " + QString(39, QLatin1Char('c')) + "👍🏽..."; } },
        { "commandResult", Status::processing(), A::commandResult("x", "y"), [](auto& s) { s.commandStatusMessage.reset(); } },
        { "textInjectionFailed", Status::processing(), A::textInjectionFailed("denied"), [](auto&) { } },
        { "recordingFailed", Status::recording(), A::recordingFailed(RecordingError::microphonePermissionDenied()),
          [](auto& s) { s.status = Status::error(RecordingError::microphonePermissionDenied()); } },
        { "stopRecording", Status::recordingOffline(), A::stopRecording(),
          [](auto& s) {
              // The session id and the texts stay, since results are still to come while
              // processing.
              s.status = Status::processing();
              s.isHandsOff = s.meetingPreConfirmed = s.sessionTimeLimitWarning = false;
          } },
        { "cancelRecording", Status::processing(), A::cancelRecording(),
          [](auto& s) {
              // Unlike a stop, a cancel drops the session id and the partial text. The final text
              // is left in place.
              s.status = Status::idle();
              s.partialText = "";
              s.sessionId.reset();
              s.isHandsOff = s.meetingPreConfirmed = s.sessionTimeLimitWarning = false;
          } },
        { "showCancelledMessage", Status::idle(), A::showCancelledMessage(),
          [](auto& s) {
              // Session id, texts and the time limit warning are untouched, which sets this apart
              // from cancelRecording.
              s.status = Status::error(RecordingError::cancelled());
              s.isHandsOff = s.meetingPreConfirmed = false;
          } },
        { "showSavedToHistory", Status::idle(), A::showSavedToHistory(),
          [](auto& s) {
              // The message is emptied, so a text left by an earlier hint cannot show up with this
              // one.
              s.savedToHistoryHintVisible = true;
              s.savedToHistoryHintMessage.reset();
          } },
        { "showMeetingProcessingHint", Status::idle(), A::showMeetingProcessingHint(),
          [](auto& s) {
              s.savedToHistoryHintVisible = true;
              s.savedToHistoryHintMessage = "pill.meetingProcessing:%@";
          } },
        { "hideSavedToHistory", Status::idle(), A::hideSavedToHistory(),
          [](auto& s) {
              s.savedToHistoryHintVisible = false;
              s.savedToHistoryHintMessage.reset();
          } },
        { "showSessionTimeLimitWarning", Status::recording(), A::showSessionTimeLimitWarning(), [](auto&) { } },
        { "hideSessionTimeLimitWarning", Status::recording(), A::hideSessionTimeLimitWarning(),
          [](auto& s) { s.sessionTimeLimitWarning = false; } },
        { "connectionEstablished", Status::connecting(), A::connectionEstablished(), [](auto&) { } },
        { "audioCaptureStarted", Status::connecting(), A::audioCaptureStarted(), [](auto&) { } },
        { "commandProcessing", Status::processing(), A::commandProcessing(),
          [](auto& s) { s.commandStatusMessage = "Processing with AI..."; } },
        { "textInjected", Status::processing(), A::textInjected(), [](auto&) { } },
        { "recordingCompleted", Status::processing(), A::recordingCompleted(),
          [](auto& s) {
              // Everything returns to its initial value except the final text and its language.
              // Hover is lost here, whereas the reset row keeps it and loses the text.
              RecordingState fresh;
              fresh.finalText = s.finalText;
              fresh.detectedLanguage = s.detectedLanguage;
              s = fresh;
          } },
        { "reset keeps hover", Status::error(RecordingError::cancelled()), A::reset(),
          [](auto& s) {
              RecordingState fresh;
              fresh.isHovering = true;
              s = fresh;
          } },
    };
    for (const auto& row : rows) {
        const RecordingState before = busyState(row.status);
        // The row edits a copy of the input and the whole state is compared, so an empty change
        // function asserts that the action alters nothing.
        RecordingState expected = before;
        row.change(expected);
        EXPECT_EQ(RecordingReducer::reduce(before, row.action), expected) << row.label;
    }
}

TEST_F(RecordingReducerTest, SequencesAcrossSeveralActions)
{
    RecordingState s;
    // The name is legal because final is a keyword only in certain places of a declaration.
    const auto final = [](QString text) {
        return A::finalTranscriptReceived({ text, "en", 0.9f, 1, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt });
    };
    s = RecordingReducer::reduce(s, final("A"));
    s = RecordingReducer::reduce(s, final("B"));
    // Set by hand to show that the empty final result after it still clears the partial text.
    s.partialText = "p";
    s = RecordingReducer::reduce(s, final(""));
    EXPECT_EQ(s.finalText, "A B");
    EXPECT_EQ(s.partialText, "");

    s = RecordingReducer::reduce(RecordingState(), A::setMeetingPreConfirmed(true));
    s = RecordingReducer::reduce(s, A::startRecording());
    EXPECT_FALSE(s.meetingPreConfirmed);
    EXPECT_TRUE(s.meetingPreConfirmedSnapshot);

    // Completion drops hover, so the reset that follows has nothing to keep and must give exactly
    // a default state, with the final text gone as well.
    s = RecordingReducer::reduce(busyState(Status::processing()), A::recordingCompleted());
    EXPECT_FALSE(s.isHovering);
    EXPECT_EQ(s.finalText, "final");
    s = RecordingReducer::reduce(s, A::reset());
    EXPECT_EQ(s, RecordingState());

    // Here hover is still true when the reset comes, and it survives, so the idle state shows the
    // hovering pill.
    s = RecordingReducer::reduce(busyState(Status::recording()), A::reset());
    EXPECT_EQ(s.pillState(), PillVisualState::hovering());
}

} // namespace
