#pragma once

#include <QVariantMap>

// What the service said when it stopped a session at its length limit.
struct DurationLimitInfo {
    qint64 elapsedMs = 0;      // how long the session ran
    qint64 maxDurationMin = 0; // the limit that was reached, in whole minutes
    bool isMeeting = false;    // the meeting limit (true) or the dictation limit

    DurationLimitInfo() = default;
    DurationLimitInfo(qint64 elapsedMs, qint64 maxDurationMin, bool isMeeting)
        : elapsedMs(elapsedMs), maxDurationMin(maxDurationMin), isMeeting(isMeeting)
    {
    }

    // Reads "elapsed_ms" and "max_duration_min" (else "max_duration_ms" in
    // whole minutes, truncated) from the details of the service's error. Only
    // values that hold integer numbers count; texts, even of digits, do not.
    static DurationLimitInfo from(const QVariantMap& details, bool isMeeting);

    friend bool operator==(const DurationLimitInfo&, const DurationLimitInfo&) = default;
};
