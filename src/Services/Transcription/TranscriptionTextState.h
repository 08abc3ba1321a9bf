#pragma once

// The texts and meeting results a transcription client keeps while a session
// streams, the rule that picks the best text, the save before a close or after
// a loss, and the folding of decoded server frames into these fields.

#include "Services/Transcription/ServerResponse.h"
#include "Services/Transcription/WebSocketServiceProtocol.h"

#include <QString>

#include <optional>
#include <vector>

class TranscriptionTextState {
public:
    QString accumulatedText;
    QString lastPartialText;
    QString savedTextFromDisconnect;
    bool hasRecoveredText = false;
    bool commandWasApplied = false;
    QString originalTextBeforeCommand;
    QString rawTextBeforeCleanup;
    qint64 lastSpeakerCount = 0;
    QString plainTextForInjection;
    QString lastLabeledText;
    std::vector<MeetingSegment> lastMeetingSegments;
    std::vector<ChannelSegment> lastChannelSegments;
    bool lastMicOnlyFallback = false;
    std::optional<QString> lastDiarizationTaskId;
    std::optional<QString> lastDiarizationStatus;
    QString lastMeetingSummary;
    QString lastMeetingActionItems;
    std::optional<LanguageMismatch> lastLanguageMismatch;

    // The final text, else the plain text of the session end, else the latest
    // partial, else the text saved at the last close.
    QString bestAvailableText() const;
    // The plain text of the session end when there is one, else the best text.
    QString textForInjection() const;

    void clearAllText();
    // Keeps the best text as the saved text (recovered: after a loss). An
    // empty best text leaves an earlier save in place.
    void saveTextBeforeDisconnect(bool markAsRecovered);
    void markRecoveredTextAsUsed();

    // Turns one decoded frame into its message and applies its updates to the
    // fields above. gracefullyDisconnecting: the session end was sent, so a
    // "NO_SESSION" error is expected and suppressed.
    ServerMessage parse(const ServerResponse& response, bool gracefullyDisconnecting);

    // Characters as a reader counts them (a letter with its marks, an emoji).
    static qsizetype userCharacterCount(const QString& text);
};
