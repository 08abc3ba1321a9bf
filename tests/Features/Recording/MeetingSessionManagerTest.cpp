/*
 * Checks the state machine that decides whether a session counts as a meeting. Reports such as a
 * detection or a server's answer either move the state and add one entry to the decision log, or
 * are ignored without a trace. A table runs the reports against the states, and separate tests
 * cover finalize(), which also logs its verdict, and reset(), which writes the collected log out
 * as one block and empties it. The tests of the log file read the text back after a flush.
 */
#include "Features/Recording/MeetingSessionManager.h"
#include "Services/Logging/LoggingService.h"

#include <QFile>

#include <gtest/gtest.h>

#include <functional>

namespace {

using S = MeetingSessionState;
using Op = std::function<void(MeetingSessionManager&)>;

// Returns an empty string if the file cannot be opened, which makes the caller's search for its
// text fail.
QString logFileText()
{
    // Entries may still be waiting to be written, so they are flushed before the file is read.
    LoggingService::shared().flush();
    QFile file(LoggingService::defaultLogFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Brings a fresh manager into the given state through allowed reports.
MeetingSessionManager managerIn(const S& state)
{
    MeetingSessionManager m;
    // May be empty; it is passed on as it is, so a state without a name can be built too.
    const auto name = state.appName();
    switch (state.kind()) {
    case S::Kind::notMeeting: break;
    case S::Kind::speculative: m.startSpeculative(); break;
    case S::Kind::detected: m.midSessionDetected(name); break;
    // Goes through detected because that is the report that brings the name; startedCapturing()
    // takes none and keeps what is there.
    case S::Kind::capturing: m.midSessionDetected(name); m.startedCapturing(); break;
    case S::Kind::confirmed: m.midSessionDetected(name); m.serverConfirmed(); break;
    // finalize() reaches finalized only from confirmed. Its argument ends up in the log text and
    // has no influence on the state reached here.
    case S::Kind::finalized: m.midSessionDetected(name); m.serverConfirmed(); m.finalize(true); break;
    }
    // Catches a wrong path at the setup, before a test blames the report it is about to try.
    EXPECT_EQ(m.state(), state);
    return m;
}

// Seven reports in six states give 42 pairs, each with a fresh manager, so no pair depends on the
// one before it.
TEST(MeetingSessionManagerTest, EveryReportFromEveryState)
{
    const std::vector<S> states = { S::notMeeting(), S::speculative(), S::detected("Board"), S::capturing("Board"),
                                    S::confirmed("Board"), S::finalized("Board") };
    // The rule for the next state is written out a second time here, apart from the manager, so
    // that a change to either shows up as a mismatch.
    struct Report {
        const char* name;
        Op op;
        std::function<std::optional<S>(const S&)> next; // none: ignored
    };
    using K = S::Kind;
    const std::vector<Report> reports = {
        { "startSpeculative", [](auto& m) { m.startSpeculative(); },
          [](const S& s) -> std::optional<S> { if (s.kind() == K::notMeeting) return S::speculative(); return {}; } },
        { "speculativeCancelled", [](auto& m) { m.speculativeCancelled(); },
          [](const S& s) -> std::optional<S> { if (s.kind() == K::speculative) return S::notMeeting(); return {}; } },
        { "midSessionDetected", [](auto& m) { m.midSessionDetected("Call"); },
          [](const S& s) -> std::optional<S> {
              // The report says "Call" while the prepared states say "Board", so a name
              // overwritten in a later state would be noticed.
              if (s.kind() == K::notMeeting || s.kind() == K::speculative) return S::detected("Call");
              return {};
          } },
        { "startedCapturing", [](auto& m) { m.startedCapturing(); },
          [](const S& s) -> std::optional<S> { if (s.kind() == K::detected) return S::capturing(s.appName()); return {}; } },
        { "captureFailed", [](auto& m) { m.captureFailed(); },
          [](const S& s) -> std::optional<S> {
              // Once the server has confirmed, a failed capture no longer ends the meeting.
              if (s.kind() == K::detected || s.kind() == K::capturing) return S::notMeeting();
              return {};
          } },
        { "serverConfirmed", [](auto& m) { m.serverConfirmed(); },
          [](const S& s) -> std::optional<S> {
              // The server may answer before capturing was reported, so detected is accepted as
              // well. The name is carried over.
              if (s.kind() == K::detected || s.kind() == K::capturing) return S::confirmed(s.appName());
              return {};
          } },
        { "serverRejected", [](auto& m) { m.serverRejected(); },
          [](const S& s) -> std::optional<S> {
              // A confirmation can still be withdrawn, but in detected a rejection is ignored.
              // None of the reports in this table leaves finalized.
              if (s.kind() == K::capturing || s.kind() == K::confirmed) return S::notMeeting();
              return {};
          } },
    };
    for (const auto& report : reports) {
        for (const auto& from : states) {
            MeetingSessionManager m = managerIn(from);
            // managerIn() has already logged its own steps, so only the growth from here on
            // belongs to the report.
            const auto entriesBefore = m.decisionLog().size();
            report.op(m);
            const auto expected = report.next(from);
            const std::string where = std::string(report.name) + " in " + from.description().toStdString();
            if (expected) {
                EXPECT_EQ(m.state(), *expected) << where;
                // An assertion that stops the test, because back() must not be called on an empty
                // log.
                ASSERT_EQ(m.decisionLog().size(), entriesBefore + 1) << where;
                EXPECT_EQ(m.decisionLog().back().event, from.description() + " → " + expected->description()) << where;
            } else {
                EXPECT_EQ(m.state(), from) << where;
                // An ignored report must not appear in the log either, or the session's block
                // would list steps that never happened.
                EXPECT_EQ(m.decisionLog().size(), entriesBefore) << where;
            }
        }
    }
}

TEST(MeetingSessionManagerTest, DescriptionsAndMeetingFlag)
{
    // A missing name prints as "unknown".
    EXPECT_EQ(S::detected(std::nullopt).description(), "detected(unknown)");
    EXPECT_EQ(S::finalized("Board").description(), "finalized(Board)");
    EXPECT_TRUE(S::confirmed(std::nullopt).isMeeting());
    EXPECT_TRUE(S::finalized("x").isMeeting());
    // Capturing alone does not make a meeting; the flag needs the server's confirmation.
    EXPECT_FALSE(S::capturing("x").isMeeting());
    // The name is part of the comparison, and a missing one differs from one that is present.
    EXPECT_NE(S::detected("a"), S::detected(std::nullopt));
    EXPECT_EQ(S::detected(std::nullopt), S::detected(std::nullopt));
}

TEST(MeetingSessionManagerTest, FinalizeClassifiesAndLogsItsDecision)
{
    MeetingSessionManager captured = managerIn(S::capturing("Board"));
    // Without a confirmation the verdict is false and the state stays, but the decision is still
    // logged.
    EXPECT_FALSE(captured.finalize(true));
    EXPECT_EQ(captured.state(), S::capturing("Board"));
    EXPECT_EQ(captured.decisionLog().back().event, "finalize: state=capturing(Board) → not a meeting");

    MeetingSessionManager nameless = managerIn(S::confirmed(std::nullopt));
    EXPECT_TRUE(nameless.finalize(false));
    const auto& log = nameless.decisionLog();
    // Keeps size() - 2 below from wrapping around, as the size is unsigned.
    ASSERT_GE(log.size(), 2u);
    // finalize() adds two entries, the verdict and then the transition. The missing name reads
    // "nil" in the first and "unknown" in the second.
    EXPECT_EQ(log[log.size() - 2].event, "finalize: confirmed(nil) → finalized (speechEverDetected=false)");
    EXPECT_EQ(log.back().event, "confirmed(unknown) → finalized(unknown)");
    const auto count = log.size();
    // Repeating it on a finalized session gives true again and logs nothing, even with a different
    // argument.
    EXPECT_TRUE(nameless.finalize(true));
    EXPECT_EQ(nameless.decisionLog().size(), count);
}

TEST(MeetingSessionManagerTest, ResetWritesTheSessionsDecisionsAsOneBlock)
{
    MeetingSessionManager m;
    // With nothing recorded, reset() is no transition and leaves the log empty.
    m.reset();
    EXPECT_TRUE(m.decisionLog().empty());

    m.midSessionDetected("Board");
    m.startedCapturing();
    m.serverConfirmed();
    m.midSessionDetected("Other"); // ignored: keeps the name
    EXPECT_EQ(m.appName(), "Board");
    EXPECT_TRUE(m.finalize(true));
    m.reset();
    EXPECT_EQ(m.state(), S::notMeeting());
    EXPECT_TRUE(m.decisionLog().empty());
    // Six events: three transitions, the finalize verdict, the step to finalized, and the step
    // back made by reset() itself. The ignored "Other" report adds none. Searching for one string
    // also proves that the lines stand together.
    const QString expected = "[MeetingState] Session decision log (6 events):\n"
                             "  notMeeting → detected(Board)\n"
                             "  detected(Board) → capturing(Board)\n"
                             "  capturing(Board) → confirmed(Board)\n"
                             "  finalize: confirmed(Board) → finalized (speechEverDetected=true)\n"
                             "  confirmed(Board) → finalized(Board)\n"
                             "  finalized(Board) → notMeeting";
    const QString text = logFileText();
    EXPECT_TRUE(text.contains(expected)) << text.right(800).toStdString();
    // Each transition is written on its own as well; the tag directly before it tells this line
    // from the indented one in the block.
    EXPECT_TRUE(text.contains("[MeetingState] capturing(Board) → confirmed(Board)"));
}

} // namespace
