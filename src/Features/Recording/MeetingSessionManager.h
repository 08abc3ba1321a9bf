#pragma once

#include <QString>

#include <chrono>
#include <optional>
#include <vector>

// Whether the running recording is a meeting, and of which application.
class MeetingSessionState {
public:
    enum class Kind { notMeeting, speculative, detected, capturing, confirmed, finalized };

    MeetingSessionState() = default;
    static MeetingSessionState notMeeting() { return MeetingSessionState(Kind::notMeeting, std::nullopt); }
    static MeetingSessionState speculative() { return MeetingSessionState(Kind::speculative, std::nullopt); }
    static MeetingSessionState detected(std::optional<QString> appName) { return { Kind::detected, std::move(appName) }; }
    static MeetingSessionState capturing(std::optional<QString> appName) { return { Kind::capturing, std::move(appName) }; }
    static MeetingSessionState confirmed(std::optional<QString> appName) { return { Kind::confirmed, std::move(appName) }; }
    static MeetingSessionState finalized(std::optional<QString> appName) { return { Kind::finalized, std::move(appName) }; }

    Kind kind() const { return m_kind; }
    const std::optional<QString>& appName() const { return m_appName; }
    bool isMeeting() const { return m_kind == Kind::confirmed || m_kind == Kind::finalized; }
    // "notMeeting", "speculative", or e.g. "detected(Board)"; a missing name reads "unknown".
    QString description() const;

    friend bool operator==(const MeetingSessionState&, const MeetingSessionState&) = default;

private:
    MeetingSessionState(Kind kind, std::optional<QString> appName) : m_kind(kind), m_appName(std::move(appName)) { }
    Kind m_kind = Kind::notMeeting;
    std::optional<QString> m_appName;
};

// Follows the meeting state of the running recording from the reports of the
// recording side, ignoring every report that does not fit the current state.
// Keeps a decision log of the session and writes it out as one block on
// reset(). Not synchronised: its single owner uses it on the main thread.
class MeetingSessionManager {
public:
    struct DecisionLogEntry {
        std::chrono::steady_clock::time_point timestamp;
        QString event;
    };

    const MeetingSessionState& state() const { return m_state; }
    bool isMeeting() const { return m_state.isMeeting(); }
    const std::optional<QString>& appName() const { return m_state.appName(); }
    const std::vector<DecisionLogEntry>& decisionLog() const { return m_decisionLog; }

    void startSpeculative();
    void speculativeCancelled();
    void midSessionDetected(std::optional<QString> appName);
    void startedCapturing();
    void captureFailed();
    void serverConfirmed();
    void serverRejected();

    // The final classification: true when the recording counts as a meeting.
    bool finalize(bool speechEverDetected);
    void reset();
    void logDecision(const QString& event);

private:
    void transition(MeetingSessionState next);

    MeetingSessionState m_state;
    std::vector<DecisionLogEntry> m_decisionLog;
};
