/*
 * Represents the reason for a failed recording as a variant with one struct for each cause. The
 * factories build a case, the converting constructor wraps it, and errorDescription() and
 * caseName() read it back as text. Since equality goes by the text, code that needs the cause
 * itself must ask is() or visit value().
 */
#pragma once

#include "Features/Recording/DurationLimitInfo.h"

#include <QString>

#include <type_traits>
#include <variant>

// Why a recording failed, with its user-facing description. Two errors are
// equal exactly when their descriptions are equal as text, whatever their
// cases (the description is looked up on every comparison).
class RecordingError {
public:
    struct ConnectionFailed { QString message; };
    // An empty text means that nothing was recovered and selects a different description.
    struct ConnectionLost { QString recoveredText; };
    struct AudioCaptureFailed { QString message; };
    struct TranscriptionFailed { QString message; };
    // Carries the whole limit info because the wording depends on both the meeting flag and the
    // minutes.
    struct DurationLimitReached { DurationLimitInfo info; };
    // Its message is shown as it stands, without a lookup or surrounding text.
    struct Unknown { QString message; };
    struct MicrophonePermissionDenied { };
    struct AccessibilityPermissionDenied { };
    struct SessionStartFailed { };
    struct Cancelled { };

    using Value = std::variant<ConnectionFailed, ConnectionLost, AudioCaptureFailed, TranscriptionFailed,
                               DurationLimitReached, Unknown, MicrophonePermissionDenied,
                               AccessibilityPermissionDenied, SessionStartFailed, Cancelled>;

    // Implicit so that the factories can return a bare case struct; types that Value cannot hold
    // are excluded.
    template <typename Case, typename = std::enable_if_t<std::is_constructible_v<Value, Case&&>>>
    RecordingError(Case value) : m_value(std::move(value)) { }

    static RecordingError connectionFailed(QString message) { return ConnectionFailed { std::move(message) }; }
    static RecordingError connectionLost(QString recoveredText) { return ConnectionLost { std::move(recoveredText) }; }
    static RecordingError audioCaptureFailed(QString message) { return AudioCaptureFailed { std::move(message) }; }
    static RecordingError transcriptionFailed(QString message) { return TranscriptionFailed { std::move(message) }; }
    static RecordingError durationLimitReached(DurationLimitInfo info) { return DurationLimitReached { info }; }
    static RecordingError unknown(QString message) { return Unknown { std::move(message) }; }
    static RecordingError microphonePermissionDenied() { return MicrophonePermissionDenied {}; }
    static RecordingError accessibilityPermissionDenied() { return AccessibilityPermissionDenied {}; }
    static RecordingError sessionStartFailed() { return SessionStartFailed {}; }
    static RecordingError cancelled() { return Cancelled {}; }

    const Value& value() const { return m_value; }
    template <typename Case> bool is() const { return std::holds_alternative<Case>(m_value); }

    // The user-facing text, in the current interface language.
    QString errorDescription() const;
    // The case's name, for diagnostic lines (carries no user text).
    QString caseName() const;

    // An Unknown error whose message matches the wording of Cancelled is equal to it. Two lost
    // connections are equal when their recovered texts differ only after the fiftieth character,
    // since the rest is not in the description.
    friend bool operator==(const RecordingError& a, const RecordingError& b)
    {
        return a.errorDescription() == b.errorDescription();
    }

private:
    // The position of the held case also selects its name in caseName(), so reordering Value
    // requires reordering that table.
    Value m_value;
};
