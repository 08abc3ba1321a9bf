/*
 * Folds one recording action into a copy of the current state and returns the copy, leaving the
 * caller's state untouched. The action holds one of many types, and std::visit picks the handler
 * for the one it holds; the handlers share nothing but that copy. Start, stop and the move to
 * recording depend on the present status, so an action that comes at the wrong moment changes
 * little or nothing. Other handlers, cancel and the errors among them, apply whatever the status
 * is. Handlers with an empty body are still needed, because std::visit must be able to call the
 * visitor for each type the action can hold.
 */
#include "Features/Recording/RecordingReducer.h"

#include "Async/Clock.h"
#include "Core/SystemLog.h"
#include "Features/Recording/RecordingText.h"
#include "Services/Logging/LoggingService.h"

#include <algorithm>

namespace {
// Joins several lambdas into one callable by inheriting from all of them. The using-declaration
// brings their call operators into one overload set; without it a call would be ambiguous between
// the bases.
template <class... Fs> struct Overloaded : Fs... { using Fs::operator()...; };
// Lets the compiler deduce the lambda types from the braces, as closure types cannot be written
// out by hand.
template <class... Fs> Overloaded(Fs...) -> Overloaded<Fs...>;

using Status = RecordingState::Status;
using A = RecordingAction;

// Linear search over a short list; an empty list matches no status.
bool isKind(const RecordingState& state, std::initializer_list<Status::Kind> kinds)
{
    return std::find(kinds.begin(), kinds.end(), state.status.kind()) != kinds.end();
}
} // namespace

RecordingState RecordingReducer::reduce(const RecordingState& current, const RecordingAction& action)
{
    // The handlers change this copy by reference. A return inside a handler leaves only that
    // lambda, so an ignored action still reaches the final return with the copy as it was.
    RecordingState s = current;
    std::visit(
        Overloaded {
            [&](const A::SetHovering& a) { s.isHovering = a.value; },
            [&](const A::SetHandsOff& a) { s.isHandsOff = a.value; },
            [&](const A::SetMeetingPreConfirmed& a) { s.meetingPreConfirmed = a.value; },
            [&](const A::ConnectionFailed& a) { s.status = Status::error(RecordingError::connectionFailed(a.message)); },
            [&](const A::ConnectionLost& a) {
                // The recovered text is dictated content: only its length is logged.
                systemLog(QStringLiteral("[Reducer] ⚠️ Connection lost! Error: ") + a.error);
                systemLog(QStringLiteral("[Reducer] 💾 Recovered text: %1 characters").arg(a.recoveredText.size()));
                // Recovered text replaces the final text rather than being appended to it. When
                // nothing was recovered, both the final and the partial text stay as they are, so
                // words already shown are not lost.
                if (!a.recoveredText.isEmpty()) {
                    s.finalText = a.recoveredText;
                    s.partialText.clear();
                    systemLog(QStringLiteral("[Reducer] ✅ Recovered text saved to state"));
                }
                // A lost connection is no error state: the run goes on offline, with or without
                // recovered text.
                s.status = Status::recordingOffline();
            },
            [&](const A::SessionStarted& a) {
                systemLog(QStringLiteral("[Reducer] 🎯 sessionStarted received! sessionId: ") + a.sessionId);
                s.sessionId = a.sessionId;
                // The session id is stored whatever the status, but only connecting advances to
                // recording. If the user has already stopped and the status is processing, a late
                // session start must not turn it back into a running recording.
                if (s.status.kind() == Status::Kind::connecting) {
                    s.status = Status::recording();
                    systemLog(QStringLiteral("[Reducer] ✅ Status changed to RECORDING"));
                } else {
                    systemLog(QStringLiteral("[Reducer] ℹ️ sessionStarted received but status is ") + s.status.name()
                              + QStringLiteral(" — keeping current status"));
                }
            },
            [&](const A::SessionStartFailed&) { s.status = Status::error(RecordingError::sessionStartFailed()); },
            [&](const A::AudioChunkCaptured&) { s.chunksSent += 1; },
            [&](const A::AudioLevelUpdated& a) { s.audioLevel = a.level; },
            [&](const A::SystemAudioLevelUpdated& a) { s.systemAudioLevel = std::min(a.level * 40.0f, 1.0f); },
            [&](const A::AudioCaptureFailed& a) {
                // The capture message travels inside the error; texts and session id received so
                // far are left in place.
                s.status = Status::error(RecordingError::audioCaptureFailed(a.message));
            },
            [&](const A::PartialTranscriptReceived& a) {
                // Each partial replaces the one before it, since only the newest guess for the
                // current phrase is kept.
                s.partialText = a.text;
                s.confidence = a.confidence;
            },
            [&](const A::FinalTranscriptReceived& a) {
                // Finals accumulate, joined by one space: "hello" followed by "world" gives "hello
                // world". An empty final adds neither text nor a stray space, yet it still updates
                // language and confidence and clears the partial below.
                if (!a.result.text.isEmpty())
                    s.finalText = s.finalText.isEmpty() ? a.result.text : s.finalText + QLatin1Char(' ') + a.result.text;
                s.detectedLanguage = a.result.language;
                s.confidence = a.result.confidence;
                // The final stands in for the partial it grew from; keeping both would show the
                // phrase twice.
                s.partialText.clear();
            },
            [&](const A::MeetingTextUpdated&) { },
            [&](const A::SessionEnded&) {
                // The end of the session touches neither status nor final text; it only drops what
                // made sense while the session was live.
                s.partialText.clear();
                s.durationWarningRemainingMs.reset();
                s.durationWarningLevel.reset();
            },
            [&](const A::TranscriptionError& a) {
                s.status = Status::error(RecordingError::transcriptionFailed(a.message));
            },
            [&](const A::DurationLimitReached& a) {
                systemLog(QStringLiteral("[Reducer] ⚠️ Duration limit reached (")
                          + (a.info.isMeeting ? QStringLiteral("meeting") : QStringLiteral("session"))
                          + QStringLiteral("): ") + QString::number(a.info.maxDurationMin) + QStringLiteral(" min"));
                // The error carries the limit's details. The countdown and warning are cleared
                // with it, as they announce a limit that has now been reached.
                s.status = Status::error(RecordingError::durationLimitReached(a.info));
                s.durationWarningRemainingMs.reset();
                s.durationWarningLevel.reset();
                s.sessionTimeLimitWarning = false;
            },
            [&](const A::DurationWarning& a) {
                // Both values are set together and cleared together, on session end and when the
                // limit is reached.
                s.durationWarningRemainingMs = a.remainingMs;
                s.durationWarningLevel = a.warningLevel;
            },
            [&](const A::CommandDetected& a) {
                s.commandStatusMessage = QStringLiteral("Command: ") + RecordingText::firstCharacters(a.commandText, 40) + QStringLiteral("...");
            },
            [&](const A::CommandResult&) { s.commandStatusMessage.reset(); },
            [&](const A::TextInjectionFailed& a) {
                appLog(QStringLiteral("⚠️ Text injection failed: ") + a.message, LoggingService::Level::warning,
                       QStringLiteral("Recording"));
            },
            [&](const A::RecordingFailed& a) { s.status = Status::error(a.error); },
            [&](const A::StartRecording&) {
                // A start counts only from idle or error. Elsewhere the state is returned
                // unchanged, so a second press cannot wipe the texts of a run in progress.
                if (!isKind(s, { Status::Kind::idle, Status::Kind::error }))
                    return;
                s.savedToHistoryHintVisible = false;
                s.savedToHistoryHintMessage.reset();
                s.status = Status::connecting();
                // From here on everything the previous run left behind is cleared. Finals are
                // appended to finalText, so an old text left here would become the beginning of
                // the new one.
                s.partialText.clear();
                s.finalText.clear();
                s.detectedLanguage.clear();
                s.confidence = 0;
                s.audioLevel = 0;
                s.systemAudioLevel = 0;
                s.chunksSent = 0;
                s.sessionId.reset();
                s.startTime = Clock::shared().wallNow();
                s.meetingLabeledText.clear();
                s.meetingPlainText.clear();
                s.meetingTotalWords = 0;
                s.sessionTimeLimitWarning = false;
                // The order matters: the snapshot is taken before the flag is cleared. The start's
                // side effects read the snapshot, and the cleared flag keeps one confirmation from
                // applying to a later run as well.
                s.meetingPreConfirmedSnapshot = s.meetingPreConfirmed;
                s.meetingPreConfirmed = false;
            },
            [&](const A::StopRecording&) {
                // A stop without a running recording is ignored entirely, so the hands-off flag
                // and the pre-confirmation survive it.
                if (!s.status.isRecordingLike())
                    return;
                // Texts and session id are kept, because finals can still arrive while the status
                // is processing and are appended to what is there.
                s.status = Status::processing();
                s.isHandsOff = false;
                s.meetingPreConfirmed = false;
                s.sessionTimeLimitWarning = false;
            },
            [&](const A::CancelRecording&) {
                // Unlike stop, cancel has no status check. The final text is not cleared here; the
                // next accepted start does that.
                s.status = Status::idle();
                s.partialText.clear();
                s.sessionId.reset();
                s.isHandsOff = false;
                s.meetingPreConfirmed = false;
                s.sessionTimeLimitWarning = false;
            },
            [&](const A::ShowCancelledMessage&) {
                // The cancelled notice is carried as an error status, from which a new start is
                // accepted just as from idle.
                s.status = Status::error(RecordingError::cancelled());
                s.isHandsOff = false;
                s.meetingPreConfirmed = false;
            },
            [&](const A::ShowSavedToHistory&) {
                s.savedToHistoryHintVisible = true;
                // No message means the plain hint; the meeting hint below uses the same visible
                // flag but sets its own text.
                s.savedToHistoryHintMessage.reset();
            },
            [&](const A::ShowMeetingProcessingHint&) {
                s.savedToHistoryHintVisible = true;
                s.savedToHistoryHintMessage = RecordingText::t(QStringLiteral("pill.meetingProcessing"));
            },
            [&](const A::HideSavedToHistory&) {
                s.savedToHistoryHintVisible = false;
                s.savedToHistoryHintMessage.reset();
            },
            [&](const A::ShowSessionTimeLimitWarning&) { s.sessionTimeLimitWarning = true; },
            [&](const A::HideSessionTimeLimitWarning&) { s.sessionTimeLimitWarning = false; },
            [&](const A::ConnectionEstablished&) { },
            [&](const A::AudioCaptureStarted&) { },
            [&](const A::CommandProcessing&) { s.commandStatusMessage = QStringLiteral("Processing with AI..."); },
            [&](const A::TextInjected&) { },
            [&](const A::RecordingCompleted&) {
                // Starts over from a default state and carries over just the text and its
                // language, so the result can still be read after the run while ids, hints, levels
                // and warnings go.
                RecordingState fresh;
                fresh.finalText = s.finalText;
                fresh.detectedLanguage = s.detectedLanguage;
                s = fresh;
            },
            [&](const A::Reset&) {
                // Only the hover flag survives a reset; the text is dropped too, unlike on
                // completion.
                RecordingState fresh;
                fresh.isHovering = s.isHovering;
                s = fresh;
            },
        },
        action.value());
    return s;
}
