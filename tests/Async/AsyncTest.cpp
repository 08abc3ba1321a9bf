/*
 * Checks timers, sleeps, channels, races and task handles, nearly all on a test clock, so that
 * hours pass without real waiting. The fixture makes its clock the shared one, from which sleepFor
 * takes its time: a sleeping coroutine goes on when the test advances the clock or cancels its
 * token. Channel values arrive on turns of the event loop instead, so those tests spin before they
 * look. Calling a coroutine lambda runs it up to its first wait, and it reports through locals
 * captured by reference, which have to outlive it. The last test uses the system clock and real
 * time.
 */
#include "Async/Channel.h"
#include "Async/Clock.h"
#include "Async/Race.h"
#include "Async/Sleep.h"
#include "Async/TaskHandle.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {

class AsyncTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setShared(&clock); }
    void TearDown() override
    {
        // Work still queued runs while the test clock is the shared one; after the next line a
        // coroutine that sleeps again would not find it there.
        QCoreApplication::processEvents();
        // The clock is a member and dies with the fixture, so the shared pointer must not go on
        // pointing at it.
        Clock::setShared(nullptr);
    }
    void spin(int turns = 5)
    {
        for (int i = 0; i < turns; ++i)
            QCoreApplication::processEvents();
    }
    TestClock clock;
};

TEST_F(AsyncTest, TestClockFiresTimersInOrderOnlyWhenAdvanced)
{
    std::vector<int> fired;
    clock.schedule(3000ms, nullptr, [&] { fired.push_back(3); });
    clock.schedule(1000ms, nullptr, [&] { fired.push_back(1); });
    const quint64 cancelled = clock.schedule(2000ms, nullptr, [&] { fired.push_back(2); });
    // Due at the same moment as the timer that pushes 1 but scheduled later, so it has to fire
    // second.
    clock.schedule(1000ms, nullptr, [&] { fired.push_back(11); });
    {
        QObject context;
        // Due before all the others, so 99 would come first in the list if the timer outlived its
        // context.
        clock.schedule(500ms, &context, [&] { fired.push_back(99); });
    } // context gone: its timer must not run
    clock.cancelScheduled(cancelled);
    const QDateTime wallBefore = clock.wallNow();
    const auto before = clock.now();

    // Turns of the event loop alone move no time on this clock.
    spin();
    EXPECT_TRUE(fired.empty());
    // One millisecond short of the earliest timer still in place.
    clock.advance(999ms);
    EXPECT_TRUE(fired.empty());
    // A single large step passes several due times, and the timers still fire by due time, not in
    // the order they were scheduled.
    clock.advance(3600s);
    EXPECT_EQ(fired, (std::vector<int> { 1, 11, 3 }));
    // The two steps add up: 999 ms + 3,600,000 ms = 3,600,999 ms. The wall time moves by the same
    // amount.
    EXPECT_EQ(clock.now() - before, 3600999ms);
    EXPECT_EQ(wallBefore.msecsTo(clock.wallNow()), 3600999);
}

TEST_F(AsyncTest, SleepEndsAfterItsDurationOnTheTestClock)
{
    bool done = false;
    auto task = [&]() -> QCoro::Task<void> {
        co_await sleepFor(3600s);
        done = true;
    };
    QElapsedTimer real;
    real.start();
    task();
    clock.advance(3599s);
    EXPECT_FALSE(done);
    // 3599 s + 1 s reaches the full hour exactly; the sleep ends at its due time, within advance
    // and without a spin.
    clock.advance(1s);
    EXPECT_TRUE(done);
    EXPECT_LT(real.elapsed(), 1000);
}

TEST_F(AsyncTest, CancelledSleepReturnsEarlyWithoutThrowing)
{
    CancellationToken token;
    bool done = false;
    bool threw = false;
    // The token is taken by value, so the coroutine's frame has its own copy; cancelling the
    // test's token reaches that copy too.
    auto task = [&](CancellationToken t) -> QCoro::Task<void> {
        try {
            co_await sleepFor(120s, t);
        } catch (...) {
            threw = true;
        }
        done = true;
    };
    task(token);
    spin();
    EXPECT_FALSE(done);
    token.cancel();
    spin();
    EXPECT_TRUE(done);
    EXPECT_FALSE(threw);
    EXPECT_EQ(clock.pendingCount(), 0); // the timer was withdrawn

    // Already cancelled: does not suspend at all.
    bool second = false;
    auto sleepAgain = [&]() -> QCoro::Task<void> {
        co_await sleepFor(30s, token);
        second = true;
    };
    // No spin or advance follows, so the flag can be set only if the coroutine ran to its end
    // inside this call.
    sleepAgain();
    EXPECT_TRUE(second);
}

TEST_F(AsyncTest, ChannelKeepsOrderAcrossThreadsAndEndsOnFinish)
{
    Channel<int> channel;
    auto producer = channel.continuation();
    int terminations = 0;
    producer.onTermination([&] { ++terminations; });

    std::vector<int> received;
    bool ended = false;
    auto consume = [&](Channel<int>& ch) -> QCoro::Task<void> {
        while (auto value = co_await ch.next())
            received.push_back(*value);
        ended = true;
    };
    // The channel is still empty, so the consumer is already waiting when the first value is
    // yielded.
    consume(channel);

    producer.yield(0);
    std::thread worker([producer] {
        for (int i = 1; i <= 500; ++i)
            producer.yield(i);
        producer.finish();
    });
    // The main thread runs no turn until the worker is done, so the worker's 500 values and the
    // finish are all in before the consumer sees any of them.
    worker.join();
    producer.yield(1000); // after finish: dropped
    producer.finish();    // second finish: no second termination

    // At most 50 rounds of five turns, so a channel that never ends fails the test instead of
    // hanging it.
    for (int i = 0; i < 50 && !ended; ++i)
        spin();
    ASSERT_TRUE(ended);
    // The 0 from the main thread and 1 to 500 from the worker; the 1000 yielded after the finish
    // is not among them.
    ASSERT_EQ(received.size(), 501u);
    for (int i = 0; i <= 500; ++i)
        EXPECT_EQ(received[i], i);
    EXPECT_EQ(terminations, 1);
}

TEST_F(AsyncTest, YieldResumesTheConsumerOnALaterTurnNotInsideYield)
{
    Channel<QString> channel;
    auto producer = channel.continuation();
    QStringList order;
    auto consume = [&](Channel<QString>& ch) -> QCoro::Task<void> {
        while (auto value = co_await ch.next())
            order << ("got " + *value);
    };
    consume(channel);

    // The consumer is already waiting here. If yield resumed it directly, "got a" would stand
    // before "after yield a".
    producer.yield("a");
    order << "after yield a";
    producer.yield("b");
    order << "after yield b";
    spin();
    EXPECT_EQ(order, (QStringList { "after yield a", "after yield b", "got a", "got b" }));
}

TEST_F(AsyncTest, ChannelTerminatesOnceWhenTheConsumerGoesAway)
{
    int terminations = 0;
    // Declared outside the block because the producer has to outlive the channel for the checks
    // after it.
    Channel<int>::Continuation producer;
    bool consumerSawEnd = false;
    auto consume = [&](Channel<int>& ch) -> QCoro::Task<void> {
        while (co_await ch.next()) { }
        consumerSawEnd = true;
    };
    {
        auto channel = std::make_unique<Channel<int>>();
        producer = channel->continuation();
        producer.onTermination([&] { ++terminations; });
        producer.yield(1);
        consume(*channel);
        // The consumer takes the 1 and waits again, so the channel is destroyed in the middle of a
        // wait.
        spin();
        EXPECT_FALSE(consumerSawEnd);
        // The consumer has only a reference to the channel. The pending wait must end with an
        // empty value, which leaves the loop without touching the channel again.
        channel.reset(); // consumer's side destroyed while its loop waits
    }
    spin();
    EXPECT_TRUE(consumerSawEnd);
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(producer.isTerminated());
    producer.yield(2);
    producer.finish();
    EXPECT_EQ(terminations, 1);

    // A callback set after the end runs at once.
    int late = 0;
    producer.onTermination([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST_F(AsyncTest, RaceReturnsOnlyAfterTheLoserHasEnded)
{
    bool loserEnded = false;
    bool loserSawCancel = false;
    std::function<QCoro::Task<int>(CancellationToken)> fast = [](CancellationToken t) -> QCoro::Task<int> {
        co_await sleepFor(1s, t);
        co_return 7;
    };
    std::function<QCoro::Task<QString>(CancellationToken)> slow = [&](CancellationToken t) -> QCoro::Task<QString> {
        co_await sleepFor(10s, t);
        // The sleep above takes the token and is cut short at 1 s instead of 10 s. The clean-up
        // sleep below takes none, so the cancellation cannot shorten it and the loser ends at 1.5
        // s.
        loserSawCancel = t.isCancelled();
        // The loser needs a few more turns to clean up after its cancellation.
        co_await sleepFor(500ms);
        loserEnded = true;
        co_return QStringLiteral("slow");
    };

    std::optional<std::variant<int, QString>> result;
    bool loserEndedWhenRaceReturned = false;
    // A capturing coroutine lambda must outlive its coroutine: keep it named.
    auto runRace = [&]() -> QCoro::Task<void> {
        auto r = co_await race<int, QString>(fast, slow);
        // Copied at the moment race returns; reading loserEnded at the end of the test would not
        // show which came first.
        loserEndedWhenRaceReturned = loserEnded;
        result = std::move(r);
    };
    runRace();

    clock.advance(1s);
    EXPECT_FALSE(result.has_value()); // winner is in, loser still cleaning up
    clock.advance(500ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->index(), 0u);
    EXPECT_EQ(std::get<0>(*result), 7);
    EXPECT_TRUE(loserSawCancel);
    EXPECT_TRUE(loserEndedWhenRaceReturned);
}

TEST_F(AsyncTest, WithTimeoutGivesTheValueOrNothing)
{
    struct Case {
        std::chrono::milliseconds work;
        std::chrono::milliseconds limit;
        std::optional<int> expected;
    };
    // Work of 1 s under a limit of 10 s gives 42; work of 30 s is cancelled at 10 s and gives
    // nothing.
    for (const Case& c : { Case { 1s, 10s, 42 }, Case { 30s, 10s, std::nullopt } }) {
        bool done = false;
        std::optional<int> got;
        bool workCancelled = false;
        auto run = [&]() -> QCoro::Task<void> {
            got = co_await withTimeout<int>(c.limit, [&](CancellationToken t) -> QCoro::Task<int> {
                co_await sleepFor(c.work, t);
                workCancelled = t.isCancelled();
                // Returned even after a cancellation, so the empty result of the second case shows
                // that a value coming after the limit is dropped.
                co_return 42;
            });
            done = true;
        };
        run();
        // Longer than both the work and the limit of either case, so the outcome is settled in one
        // step.
        clock.advance(60s);
        ASSERT_TRUE(done);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(workCancelled, !c.expected.has_value());
    }
}

TEST_F(AsyncTest, TaskHandleCancelsAndCanBeAwaitedByManyCallers)
{
    int observedEnds = 0;
    bool bodySawCancel = false;
    TaskHandle handle = TaskHandle::start([&](CancellationToken t) -> QCoro::Task<void> {
        co_await sleepFor(3600s, t);
        bodySawCancel = t.isCancelled();
    });
    auto awaiter = [&](TaskHandle h) -> QCoro::Task<void> {
        co_await h.finished();
        ++observedEnds;
    };
    // Two coroutines wait on the same task, each through its own copy of the handle.
    awaiter(handle);
    awaiter(handle);

    // Replacing the handle does not cancel the task it held.
    TaskHandle copy = handle;
    handle = TaskHandle::start([](CancellationToken) -> QCoro::Task<void> { co_return; });
    spin();
    EXPECT_FALSE(copy.isFinished());
    EXPECT_FALSE(copy.isCancelled());
    EXPECT_TRUE(handle.isFinished());

    // The copy refers to the same task as the replaced handle did, so the cancellation reaches the
    // body and both waiting coroutines.
    copy.cancel();
    spin();
    EXPECT_TRUE(copy.isFinished());
    EXPECT_TRUE(bodySawCancel);
    EXPECT_EQ(observedEnds, 2);

    // Awaiting an ended task does not suspend; an empty handle counts as ended.
    bool again = false;
    auto awaitEnded = [&]() -> QCoro::Task<void> {
        co_await copy.finished();
        co_await TaskHandle().finished();
        again = true;
    };
    // Nothing spins afterwards: both waits must pass straight through for the flag to be set.
    awaitEnded();
    EXPECT_TRUE(again);
}

TEST_F(AsyncTest, TaskHandleKeepsCapturesOfItsBodyAlive)
{
    QString seen;
    {
        QString text = QStringLiteral("captured");
        // The lambda is a temporary that is gone after this statement, while its coroutine still
        // sleeps and reads text from the captures. The task therefore has to keep the body itself
        // alive.
        TaskHandle::start([text, &seen](CancellationToken t) -> QCoro::Task<void> {
            co_await sleepFor(1s, t);
            seen = text;
        });
    } // handle and the lambda's original are gone
    clock.advance(1s);
    EXPECT_EQ(seen, QStringLiteral("captured"));
}

// Stands outside the fixture and uses a clock of its own, so the shared clock is not involved.
TEST(SystemClockTest, TimersFireOnTheMainThreadAndCanBeCancelled)
{
    SystemClock clock;
    std::atomic<int> fired = 0;
    QThread* firedOn = nullptr;
    const quint64 keep = clock.schedule(5ms, nullptr, [&] {
        ++fired;
        firedOn = QThread::currentThread();
    });
    Q_UNUSED(keep);
    // Adds 100 rather than 1, so a cancelled timer that fires anyway cannot be mistaken for one of
    // the two expected.
    const quint64 dropped = clock.schedule(5ms, nullptr, [&] { fired += 100; });
    clock.cancelScheduled(dropped);
    // Scheduled from a thread that runs no event loop and has ended by the time the timer is due;
    // it must fire all the same.
    std::thread([&] { clock.schedule(1ms, nullptr, [&] { ++fired; }); }).join();

    QElapsedTimer wait;
    wait.start();
    // Ends as soon as both timers have fired; the 5 s are only a bound for when one never does.
    while (fired < 2 && wait.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    // One more turn gives the cancelled timer a chance to show itself before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(firedOn, QCoreApplication::instance()->thread());
}

} // namespace
