/*
 * Holds the meeting state of a recording as a small state machine. Each report method checks the
 * current state first and calls transition() only when the report fits, so late or repeated
 * reports change nothing. The usual path runs from notMeeting, optionally through speculative, to
 * detected, capturing, confirmed and, by finalize(), finalized. transition() is the one place that
 * replaces the state, and it records each real change in the decision log. reset() ends the
 * session by returning to notMeeting and writing out that log.
 */
#include "Features/Recording/MeetingSessionManager.h"

#include "Async/Clock.h"
#include "Services/Logging/LoggingService.h"

#include <QStringList>

using Kind = MeetingSessionState::Kind;

QString MeetingSessionState::description() const
{
    const QString name = m_appName.value_or(QStringLiteral("unknown"));
    switch (m_kind) {
    case Kind::notMeeting: return QStringLiteral("notMeeting");
    case Kind::speculative: return QStringLiteral("speculative");
    case Kind::detected: return QStringLiteral("detected(") + name + QLatin1Char(')');
    case Kind::capturing: return QStringLiteral("capturing(") + name + QLatin1Char(')');
    case Kind::confirmed: return QStringLiteral("confirmed(") + name + QLatin1Char(')');
    case Kind::finalized: return QStringLiteral("finalized(") + name + QLatin1Char(')');
    }
    // Reached only by a value outside the enumeration, since every kind returns above.
    return {};
}

void MeetingSessionManager::startSpeculative()
{
    if (m_state.kind() == Kind::notMeeting)
        transition(MeetingSessionState::speculative());
}

void MeetingSessionManager::speculativeCancelled()
{
    if (m_state.kind() == Kind::speculative)
        transition(MeetingSessionState::notMeeting());
}

// The first name wins: once the state is detected or later, another detection with a different
// name is ignored.
void MeetingSessionManager::midSessionDetected(std::optional<QString> appName)
{
    if (m_state.kind() == Kind::notMeeting || m_state.kind() == Kind::speculative)
        transition(MeetingSessionState::detected(std::move(appName)));
}

void MeetingSessionManager::startedCapturing()
{
    if (m_state.kind() == Kind::detected)
        transition(MeetingSessionState::capturing(m_state.appName()));
}

void MeetingSessionManager::captureFailed()
{
    if (m_state.kind() == Kind::detected || m_state.kind() == Kind::capturing)
        transition(MeetingSessionState::notMeeting());
}

// Also accepted from detected, because a confirmation may come before startedCapturing(). That
// later report is then ignored and the state stays confirmed.
void MeetingSessionManager::serverConfirmed()
{
    if (m_state.kind() == Kind::detected || m_state.kind() == Kind::capturing)
        transition(MeetingSessionState::confirmed(m_state.appName()));
}

void MeetingSessionManager::serverRejected()
{
    if (m_state.kind() == Kind::capturing || m_state.kind() == Kind::confirmed)
        transition(MeetingSessionState::notMeeting());
}

// Only a confirmed session becomes finalized, and a repeated call just returns true again. From
// the other states it returns false and leaves the state alone, so a capturing session stays
// capturing until reset(). speechEverDetected appears in the log line but does not affect the
// answer.
bool MeetingSessionManager::finalize(bool speechEverDetected)
{
    switch (m_state.kind()) {
    case Kind::finalized:
        return true;
    case Kind::confirmed: {
        const auto name = m_state.appName();
        logDecision(QStringLiteral("finalize: confirmed(") + name.value_or(QStringLiteral("nil"))
                    + QStringLiteral(") → finalized (speechEverDetected=")
                    + (speechEverDetected ? QStringLiteral("true") : QStringLiteral("false")) + QLatin1Char(')'));
        transition(MeetingSessionState::finalized(name));
        return true;
    }
    default:
        logDecision(QStringLiteral("finalize: state=") + m_state.description() + QStringLiteral(" → not a meeting"));
        return false;
    }
}

// The transition comes first so that its own entry is part of the block: a cancelled guess that
// reached speculative ends with "speculative → notMeeting". With nothing logged and no change of
// state, no block is written.
void MeetingSessionManager::reset()
{
    transition(MeetingSessionState::notMeeting());
    if (m_decisionLog.empty())
        return;
    QStringList lines;
    for (const auto& entry : m_decisionLog)
        lines << QStringLiteral("  ") + entry.event;
    appLog(QStringLiteral("[MeetingState] Session decision log (%1 events):\n").arg(m_decisionLog.size())
               + lines.join(QLatin1Char('\n')),
           LoggingService::Level::info, QStringLiteral("Recording"));
    m_decisionLog.clear();
}

void MeetingSessionManager::logDecision(const QString& event)
{
    m_decisionLog.push_back({ Clock::shared().now(), event });
}

// The old state is copied before the move because both sides are needed for the comparison and the
// log text. States are equal when kind and name both match.
void MeetingSessionManager::transition(MeetingSessionState next)
{
    const MeetingSessionState old = m_state;
    m_state = std::move(next);
    if (old == m_state)
        return;
    const QString change = old.description() + QStringLiteral(" → ") + m_state.description();
    logDecision(change);
    appLog(QStringLiteral("[MeetingState] ") + change, LoggingService::Level::info, QStringLiteral("Recording"));
}
