#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <csignal>
#include <stdexcept>

#include "App/QuitRunner.h"
#include "Async/AsyncEvent.h"
#include "Async/Clock.h"
#include "Async/Sleep.h"

using namespace std::chrono_literals;

namespace {

class QuitRunnerTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setShared(&clock); }
    void TearDown() override { Clock::setShared(nullptr); }

    // A job that takes duration on the clock and records its end.
    QuitRunner::Job sleeper(std::chrono::milliseconds duration, int& ended)
    {
        return [duration, &ended]() -> QCoro::Task<void> {
            co_await sleepFor(duration);
            ++ended;
        };
    }

    TestClock clock;
};

TEST_F(QuitRunnerTest, EndsAsSoonAsEveryJobHasEnded)
{
    QuitRunner runner;
    int ended = 0;
    runner.addJob(sleeper(100ms, ended));
    runner.addJob(sleeper(400ms, ended));
    runner.addJob([]() -> QCoro::Task<void> {
        throw std::runtime_error("failed");
        co_return;
    });
    TaskHandle run = TaskHandle::start([&](CancellationToken) { return runner.run(); });
    EXPECT_FALSE(run.isFinished());
    clock.advance(100ms);
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(run.isFinished());
    clock.advance(300ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(ended, 2);
    EXPECT_TRUE(run.isFinished()); // long before the bound
}

TEST_F(QuitRunnerTest, EndsAtTheBoundWhenAJobHangs)
{
    QuitRunner runner;
    AsyncEvent never;
    int ended = 0;
    runner.addJob([never]() -> QCoro::Task<void> { co_await never; });
    runner.addJob(sleeper(10ms, ended));
    TaskHandle run = TaskHandle::start([&](CancellationToken) { return runner.run(); });
    clock.advance(QuitRunner::defaultBound - 1ms);
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(run.isFinished());
    clock.advance(1ms);
    QCoreApplication::processEvents();
    EXPECT_TRUE(run.isFinished());
    never.set(); // the hung job may end later without harm
    QCoreApplication::processEvents();
}

TEST_F(QuitRunnerTest, QuitWaitsForTheJobsWhileTheEventLoopRuns)
{
    QuitRunner runner;
    int ended = 0;
    runner.addJob(sleeper(1s, ended));
    runner.interceptQuit(*QCoreApplication::instance());

    std::optional<int> endedAtQuit;
    QObject context;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &context, [&] { endedAtQuit = ended; });
    QTimer::singleShot(0, &context, [] { QCoreApplication::quit(); });
    QTimer::singleShot(0, &context, [&] {
        EXPECT_TRUE(runner.isQuitting());
        QCoreApplication::quit(); // a second request while the jobs run changes nothing
        clock.advance(1s);
    });
    QCoreApplication::exec();
    EXPECT_EQ(endedAtQuit, 1);
}

// A signal to end (log-out, shutdown, a service manager's stop) runs the same
// quit: the jobs end before the application does.
TEST_F(QuitRunnerTest, TerminationSignalsQuitThroughTheJobs)
{
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        QuitRunner runner;
        int ended = 0;
        runner.addJob(sleeper(1s, ended));
        runner.interceptQuit(*QCoreApplication::instance());
        ASSERT_TRUE(runner.quitOnTerminationSignals());

        std::optional<int> endedAtQuit;
        QObject context;
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, &context, [&] { endedAtQuit = ended; });
        QTimer::singleShot(0, &context, [number] { ::raise(number); });
        // Once the quit has started, the job's time passes; a signal that
        // never arrives ends the loop by a plain quit after a bounded wait.
        int turns = 0;
        QTimer turn;
        QObject::connect(&turn, &QTimer::timeout, &context, [&] {
            if (runner.isQuitting()) {
                clock.advance(1s);
            } else if (++turns == 5000) {
                ADD_FAILURE() << "signal " << number << " did not start the quit";
                QCoreApplication::quit();
            }
        });
        turn.start(0);
        QCoreApplication::exec();
        EXPECT_EQ(endedAtQuit, 1) << number;
    }
}

} // namespace
