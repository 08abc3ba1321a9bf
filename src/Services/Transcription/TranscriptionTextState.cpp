/*
 * Keeps the text and meeting results of a streaming session and folds each decoded server frame
 * into them. parse() picks a branch by the frame's type string, updates the fields that type
 * carries and returns the matching message. bestAvailableText() and textForInjection() then choose
 * among the collected texts, and saveTextBeforeDisconnect() copies the best one aside for use
 * after a close or loss. The fields are plain members without locking, so calls on one object must
 * not overlap.
 */
#include "Services/Transcription/TranscriptionTextState.h"

#include "Core/SystemLog.h"
#include "Services/Logging/LoggingService.h"

#include <QTextBoundaryFinder>

namespace {

const QString category = QStringLiteral("WebSocket");

QString number(double value)
{
    // FloatingPointShortest gives the fewest digits that still read back as the same double, so
    // 0.1 is logged as "0.1" and not with a tail of rounding digits.
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// Logs carry lengths, never the dictated text itself.
QString lengthTag(const QString& text)
{
    return QStringLiteral("(len=") + QString::number(TranscriptionTextState::userCharacterCount(text))
        + QStringLiteral(")");
}

} // namespace

// The finder starts at position 0 and each step moves to the end of the next grapheme, so the
// number of successful steps is the count. An "e" followed by a combining accent is two QChars but
// counts as 1: the first step lands on 2, the next returns -1.
qsizetype TranscriptionTextState::userCharacterCount(const QString& text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

// Ranks the texts by emptiness alone and does not look at their age. Clearing only accumulatedText
// therefore lets a lower rank show through, such as an old partial. An empty result means that all
// four sources are empty.
QString TranscriptionTextState::bestAvailableText() const
{
    if (!accumulatedText.isEmpty())
        return accumulatedText;
    if (!plainTextForInjection.isEmpty())
        return plainTextForInjection;
    if (!lastPartialText.isEmpty())
        return lastPartialText;
    return savedTextFromDisconnect;
}

// Puts the plain text above the accumulated text, the reverse of bestAvailableText(). With
// accumulatedText "A: hi" and plainTextForInjection "hi", this returns "hi" while
// bestAvailableText() returns "A: hi".
QString TranscriptionTextState::textForInjection() const
{
    return plainTextForInjection.isEmpty() ? bestAvailableText() : plainTextForInjection;
}

void TranscriptionTextState::clearAllText()
{
    // Both values are copied before the assignment below, which resets every field to its default,
    // because the log line still needs them. Resetting by assignment also covers any field added
    // to the class later.
    const bool hadRecovered = hasRecoveredText;
    const QString oldSaved = savedTextFromDisconnect;
    *this = TranscriptionTextState {};
    if (hadRecovered)
        logInfo(QStringLiteral("🧹 Cleared recovered text ") + lengthTag(oldSaved), category);
    logInfo(QStringLiteral("🧹 All text cleared"), category);
}

// The best text can be the earlier saved text itself, in which case the save keeps it. Text and
// flag are written together, so a later graceful save also lowers the flag that a loss had raised.
void TranscriptionTextState::saveTextBeforeDisconnect(bool markAsRecovered)
{
    const QString text = bestAvailableText();
    if (text.isEmpty()) {
        logInfo(QStringLiteral("💾 No text to save for recovery"), category);
        return;
    }
    savedTextFromDisconnect = text;
    hasRecoveredText = markAsRecovered;
    logInfo((markAsRecovered ? QStringLiteral("💾 Saved text for recovery ") : QStringLiteral("💾 Saved text (graceful) "))
                + lengthTag(text),
            category);
}

// Lowers only the flag. The saved text stays and remains the last choice of bestAvailableText()
// until another save or clearAllText() replaces it.
void TranscriptionTextState::markRecoveredTextAsUsed()
{
    hasRecoveredText = false;
    systemLog(QStringLiteral("[WebSocket] ✅ Recovered text marked as used"));
}

// Each branch returns, so a frame is handled by one type at most. Only partial_transcript,
// final_transcript, session_ended and diarization_complete change the fields; the other types just
// produce a message. Missing optional values are replaced by defaults, so an incomplete frame
// still gives a message.
ServerMessage TranscriptionTextState::parse(const ServerResponse& response, bool gracefullyDisconnecting)
{
    using namespace ServerMessages;
    const ResponseData& d = response.dataOrEmpty();
    const QString& type = response.type;
    // The source channel wins over the plain channel field; the result is empty when the frame has
    // neither.
    const auto channelOf = [&d]() { return d.sourceChannel ? d.sourceChannel : d.channel; };

    if (type == QLatin1String("connected"))
        return Connected {};

    if (type == QLatin1String("session_started")) {
        SessionStarted message { d.sessionId.value_or(QString()), d.maxSessionDurationMs };
        systemLog(QStringLiteral("[WebSocket] ✅ Session started: ") + message.sessionId + QStringLiteral(", stt_provider=")
                  + d.sttProvider.value_or(QStringLiteral("unknown")) + QStringLiteral(", max_duration_ms=")
                  + (d.maxSessionDurationMs ? QString::number(*d.maxSessionDurationMs) : QStringLiteral("nil")));
        return message;
    }

    if (type == QLatin1String("partial_transcript")) {
        PartialTranscript message { d.text.value_or(QString()), d.confidence.value_or(0.0f), d.speaker, channelOf() };
        // A partial replaces the previous one instead of being appended. An empty partial is still
        // returned to the caller but keeps the last useful text in place.
        if (!message.text.isEmpty())
            lastPartialText = message.text;
        return message;
    }

    if (type == QLatin1String("final_transcript")) {
        const QString text = d.text.value_or(QString());
        // Finals are joined by one space: "Hello" followed by "world" gives "Hello world". An
        // empty final adds neither text nor space, so no double spaces build up, yet it still
        // produces a FinalTranscript.
        if (!text.isEmpty()) {
            if (!accumulatedText.isEmpty())
                accumulatedText += QLatin1Char(' ');
            accumulatedText += text;
        }
        const auto channel = channelOf();
        systemLog(QStringLiteral("[WebSocket] 📝 Final transcript ") + lengthTag(text) + QStringLiteral(", speaker: ")
                  + d.speaker.value_or(QStringLiteral("nil")) + QStringLiteral(", channel: ")
                  + channel.value_or(QStringLiteral("nil")) + QStringLiteral(", accumulated ") + lengthTag(accumulatedText));
        TranscriptionResult result;
        result.text = text;
        result.language = d.languageDetected.value_or(QStringLiteral("unknown"));
        result.confidence = d.confidence.value_or(0.0f);
        result.wordCount = d.wordCount.value_or(0);
        result.durationMs = d.durationMs.value_or(0);
        result.speaker = d.speaker;
        result.sourceChannel = channel;
        result.segmentStart = d.segmentStart;
        result.segmentEnd = d.segmentEnd;
        return FinalTranscript { result };
    }

    if (type == QLatin1String("session_ended")) {
        // The message takes the metrics id when there is one and the transcription id otherwise.
        SessionEnded message { d.sessionId.value_or(QString()), d.metricsId ? d.metricsId : d.transcriptionId };
        // A count below 1 is treated as no information and leaves the previous value standing.
        if (d.speakerCount && *d.speakerCount >= 1)
            lastSpeakerCount = *d.speakerCount;
        // This tests only that a processed text is present, not that it has content, so an empty
        // one does replace the accumulated text. The original must be taken first because
        // accumulatedText is its fallback and is overwritten at the end of the block.
        if (d.cleanupApplied.value_or(false) && d.processedText) {
            const QString original = d.originalText.value_or(accumulatedText);
            systemLog(QStringLiteral("[WebSocket] 🧹 Cleanup applied, using processed text (len=")
                      + QString::number(userCharacterCount(*d.processedText)) + QStringLiteral("), original (len=")
                      + QString::number(userCharacterCount(original)) + QStringLiteral(")"));
            rawTextBeforeCleanup = original;
            accumulatedText = *d.processedText;
        }
        // From here on, most fields are stored only when they carry something, so an empty value
        // in this frame does not erase a result kept earlier.
        if (d.plainText && !d.plainText->isEmpty())
            plainTextForInjection = *d.plainText;
        if (d.labeledText && !d.labeledText->isEmpty())
            lastLabeledText = *d.labeledText;
        // The flag is only ever raised here; clearAllText() is what brings it back to false.
        if (d.micOnlyFallback.value_or(false))
            lastMicOnlyFallback = true;
        if (d.segments && !d.segments->empty())
            lastMeetingSegments = *d.segments;
        // The list is built aside and swapped in only if it has entries. Segments are grouped by
        // channel, not sorted by time: microphone segments at 0 and 5 and a system segment at 3
        // end up in the order 0, 5, 3.
        if (d.channelsPayload) {
            std::vector<ChannelSegment> list;
            const auto add = [&list](const QString& channel, const std::optional<ChannelsPayload::ChannelData>& data) {
                if (!data)
                    return;
                for (const auto& segment : data->segments)
                    list.push_back(ChannelSegment::from(channel, segment.text, segment.start, segment.end));
            };
            add(QStringLiteral("microphone"), d.channelsPayload->microphone);
            add(QStringLiteral("system"), d.channelsPayload->system);
            if (!list.empty())
                lastChannelSegments = std::move(list);
        }
        if (d.diarizationTaskId && !d.diarizationTaskId->isEmpty())
            lastDiarizationTaskId = d.diarizationTaskId;
        if (d.diarizationStatus && !d.diarizationStatus->isEmpty())
            lastDiarizationStatus = d.diarizationStatus;
        if (d.summary && !d.summary->isEmpty())
            lastMeetingSummary = *d.summary;
        if (d.actionItems && !d.actionItems->isEmpty())
            lastMeetingActionItems = *d.actionItems;
        // Runs after the cleanup block, and both can apply to one frame. Without an originalText,
        // the fallback is then the text that cleanup has already written: with "um hi" accumulated
        // and "Hi" processed, rawTextBeforeCleanup becomes "um hi" and originalTextBeforeCommand
        // becomes "Hi".
        if (d.commandApplied.value_or(false) && d.processedText) {
            const QString original = d.originalText.value_or(accumulatedText);
            systemLog(QStringLiteral("[WebSocket] 🤖 Command applied, using processed text (len=")
                      + QString::number(userCharacterCount(*d.processedText)) + QStringLiteral("), original (len=")
                      + QString::number(userCharacterCount(original)) + QStringLiteral(")"));
            originalTextBeforeCommand = original;
            commandWasApplied = true;
            accumulatedText = *d.processedText;
        }
        // Unlike the fields above, the mismatch is cleared on each session_ended, so it describes
        // the latest session end and not an older one.
        lastLanguageMismatch.reset();
        logInfo(QStringLiteral("🔍 session_ended language_mismatch field: ")
                    + (d.languageMismatch ? QStringLiteral("present") : QStringLiteral("nil")),
                category);
        if (d.languageMismatch) {
            const auto& m = *d.languageMismatch;
            lastLanguageMismatch = LanguageMismatch { m.configuredLanguage, m.detectedLanguage, m.detectedLanguageName,
                                                      m.confidence };
            logInfo(QStringLiteral("⚠️ Language mismatch: configured=") + m.configuredLanguage
                        + QStringLiteral(", detected=") + m.detectedLanguage + QStringLiteral(" (")
                        + m.detectedLanguageName + QStringLiteral("), confidence=") + number(m.confidence),
                    category);
        }
        return message;
    }

    if (type == QLatin1String("error")) {
        const QString code = d.code.value_or(QStringLiteral("UNKNOWN"));
        const QString text = d.message.value_or(QStringLiteral("Unknown error"));
        // The expected error is returned as Unknown carrying the code, so the consumer does not
        // see it as an Error. Without a graceful disconnect the same code takes the normal error
        // path.
        if (code == QLatin1String("NO_SESSION") && gracefullyDisconnecting) {
            logWarning(QStringLiteral("ℹ️ Ignoring NO_SESSION during graceful disconnect"), category);
            return Unknown { code };
        }
        return Error { WebSocketError::server(code, text) };
    }

    if (type == QLatin1String("pong"))
        return Pong {};

    if (type == QLatin1String("command_detected"))
        return CommandDetected { d.commandText.value_or(QString()), d.confidence.value_or(0.0f) };

    if (type == QLatin1String("command_processing"))
        return CommandProcessing {};

    // Carries the texts to the consumer without touching accumulatedText. The stored text changes
    // for a command only when session_ended reports it as applied.
    if (type == QLatin1String("command_result"))
        return CommandResult { d.processedText.value_or(QString()), d.originalText.value_or(QString()),
                               d.commandType.value_or(QStringLiteral("freeform")), d.presetName };

    if (type == QLatin1String("language_detected")) {
        LanguageDetected message { d.language.value_or(QString()), d.confidence.value_or(0.0f) };
        systemLog(QStringLiteral("[WebSocket] 🌐 Language detected: ") + message.language + QStringLiteral(" (confidence: ")
                  + number(message.confidence) + QStringLiteral(")"));
        return message;
    }

    if (type == QLatin1String("meeting_mode_activated")) {
        const double at = d.switchTimestamp.value_or(0.0);
        systemLog(QStringLiteral("[WebSocket] 🏢 Meeting mode activated at ") + number(at) + QStringLiteral("s"));
        return MeetingModeActivated { at };
    }

    if (type == QLatin1String("meeting_text_update"))
        return MeetingTextUpdate { d.labeledText.value_or(QString()), d.plainText.value_or(QString()),
                                   d.totalWords.value_or(0) };

    if (type == QLatin1String("diarization_complete")) {
        DiarizationComplete message;
        // The dedicated diarization id is used whenever it is present, even if empty; the general
        // task id is only the fallback.
        message.taskId = d.diarizationTaskId ? *d.diarizationTaskId : d.taskId.value_or(QString());
        message.sessionId = d.sessionId.value_or(QString());
        message.segments = d.segments.value_or(std::vector<MeetingSegment> {});
        message.speakerCount = d.speakerCount.value_or(0);
        message.plainText = d.plainText.value_or(QString());
        message.summary = d.summary.value_or(QString());
        message.actionItems = d.actionItems.value_or(QString());
        // Only the summary and action items are folded into the state, and only when not empty.
        // Segments, speaker count and plain text travel in the message alone, so the values stored
        // by session_ended stay as they were.
        if (!message.summary.isEmpty())
            lastMeetingSummary = message.summary;
        if (!message.actionItems.isEmpty())
            lastMeetingActionItems = message.actionItems;
        return message;
    }

    // Uses the same id rule as diarization_complete. The reason is the frame's message, else its
    // error field, else a fixed text.
    if (type == QLatin1String("diarization_failed"))
        return DiarizationFailed { d.diarizationTaskId ? *d.diarizationTaskId : d.taskId.value_or(QString()),
                                   d.message ? *d.message : d.error.value_or(QStringLiteral("Diarization failed")) };

    // A frame without figures reads as 0 remaining at level "info".
    if (type == QLatin1String("duration_warning")) {
        DurationWarning message { d.remainingMs.value_or(0), d.maxDurationMs.value_or(0),
                                  d.warningLevel.value_or(QStringLiteral("info")) };
        logInfo(QStringLiteral("⏱️ Duration warning: ") + QString::number(message.remainingMs / 1000)
                    + QStringLiteral("s remaining, level=") + message.warningLevel,
                category);
        return message;
    }

    // An unfamiliar type is logged and returned as Unknown instead of failing, so the receive loop
    // goes on with the next frame.
    systemLog(QStringLiteral("[WebSocket] ❓ Unknown message type: ") + type);
    return Unknown { type };
}
