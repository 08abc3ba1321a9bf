/*
 * Turns a recording error into text for the user and into a fixed name for diagnostics.
 * errorDescription() visits the held case, looks up its wording by key and inserts the payload
 * where there is one. Because equality of errors is built on that text, a change of wording here
 * can also change which errors are equal.
 */
#include "Features/Recording/RecordingError.h"

#include "Features/Recording/RecordingText.h"

namespace {
// Joins several lambdas into one visitor by inheriting all their call operators. A case of Value
// without a matching lambda does not compile.
template <class... Fs> struct Overloaded : Fs... { using Fs::operator()...; };
template <class... Fs> Overloaded(Fs...) -> Overloaded<Fs...>;

QString formatted(const char* key, const QString& argument)
{
    return RecordingText::format(RecordingText::t(QLatin1String(key)), argument);
}
} // namespace

QString RecordingError::errorDescription() const
{
    return std::visit(
        Overloaded {
            [](const ConnectionFailed& e) { return formatted("error.connectionFailed", e.message); },
            [](const ConnectionLost& e) {
                // Without recovered text a separate wording is used, so no empty quotation is
                // shown.
                if (e.recoveredText.isEmpty())
                    return RecordingText::t(QStringLiteral("error.connectionLostNoText"));
                // Limits the quotation to 50 characters. The dots are added whatever the length,
                // so "Hello" becomes "Hello...".
                return formatted("error.connectionLostRecovered", RecordingText::firstCharacters(e.recoveredText, 50) + QStringLiteral("..."));
            },
            [](const AudioCaptureFailed& e) { return formatted("error.audioCaptureFailed", e.message); },
            [](const TranscriptionFailed& e) { return formatted("error.transcriptionFailed", e.message); },
            [](const DurationLimitReached& e) {
                // Meetings have their own wording; the limit is inserted in minutes as a plain
                // number.
                return formatted(e.info.isMeeting ? "error.meetingDurationLimitReached" : "error.durationLimitReached",
                                 QString::number(e.info.maxDurationMin));
            },
            [](const Unknown& e) { return e.message; },
            [](const MicrophonePermissionDenied&) { return RecordingText::t(QStringLiteral("error.micPermissionDenied")); },
            [](const AccessibilityPermissionDenied&) {
                return RecordingText::t(QStringLiteral("error.accessibilityDenied"));
            },
            [](const SessionStartFailed&) { return RecordingText::t(QStringLiteral("error.sessionStartFailed")); },
            [](const Cancelled&) { return RecordingText::t(QStringLiteral("error.cancelled")); },
        },
        m_value);
}

QString RecordingError::caseName() const
{
    // Must keep the order of the cases in Value: index 3 is TranscriptionFailed and reads
    // "transcriptionFailed".
    static const char* const names[] = { "connectionFailed", "connectionLost", "audioCaptureFailed",
                                         "transcriptionFailed", "durationLimitReached", "unknown",
                                         "microphonePermissionDenied", "accessibilityPermissionDenied",
                                         "sessionStartFailed", "cancelled" };
    return QLatin1String(names[m_value.index()]);
}
