// When the microphone check takes the sound server's answer as complete.
#include "Services/Permissions/MicrophoneProbe.h"

#include "Async/Clock.h"
#include "Async/TaskHandle.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace std::chrono_literals;

// Holds: the microphone is called missing only on the server's complete
// answer, or once the bound has passed without one; an answer that comes
// before the bound is taken as it comes.
TEST(MicrophoneProbeTest, TheAnswerIsTheServersCompleteOneOrMissingPastTheBound)
{
    const struct {
        const char* label;
        // When the server's complete answer comes (none: never), and what it says.
        std::optional<std::chrono::milliseconds> answersAfter;
        bool microphone;
        // When the check resolves, and with what.
        std::chrono::milliseconds resolvesAfter;
        bool expected;
    } cases[] = {
        {"answered already, a microphone", 0ms, true, 0ms, true},
        {"answered already, none", 0ms, false, 0ms, false},
        {"late, a microphone", 3000ms, true, 3000ms, true},
        {"late, none", 3000ms, false, 3000ms, false},
        {"just inside the bound", MicrophoneProbe::answerBound - 50ms, true, MicrophoneProbe::answerBound - 50ms, true},
        {"never", std::nullopt, false, MicrophoneProbe::answerBound, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TestClock clock;
        Clock::setShared(&clock);
        const Clock::TimePoint start = clock.now();
        const auto answered = [&]() -> std::optional<bool> {
            if (c.answersAfter && clock.now() - start >= *c.answersAfter)
                return c.microphone;
            return std::nullopt;
        };
        std::optional<bool> result;
        std::optional<std::chrono::milliseconds> resolvedAt;
        TaskHandle::start([&](CancellationToken) -> QCoro::Task<void> {
            const bool microphone = co_await MicrophoneProbe::completeAnswer(answered);
            result = microphone;
            resolvedAt = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
        });
        QCoreApplication::processEvents();
        // Nothing is decided before the answer (or the bound).
        if (c.resolvesAfter > 0ms) {
            clock.advance(c.resolvesAfter - 10ms);
            QCoreApplication::processEvents();
            EXPECT_FALSE(result.has_value()) << "decided after " << (c.resolvesAfter - 10ms).count() << " ms";
        }
        clock.advance(100ms);
        QCoreApplication::processEvents();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, c.expected);
        EXPECT_LE(*resolvedAt, c.resolvesAfter + 50ms);
        EXPECT_GE(*resolvedAt, c.resolvesAfter);
        Clock::setShared(nullptr);
    }
}

} // namespace
