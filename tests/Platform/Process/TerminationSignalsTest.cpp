// The signals that ask the process to end arrive as a Qt signal on the event
// loop; the earlier handling returns when the watcher goes.
#include "Platform/Process/TerminationSignals.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// A handler that only counts, standing in for what was there before.
volatile std::sig_atomic_t earlierHandlerCalls = 0;
extern "C" void countingHandler(int)
{
    earlierHandlerCalls = earlierHandlerCalls + 1;
}

TEST(TerminationSignalsTest, EachSignalArrivesOnTheEventLoopAndTheEarlierHandlingReturns)
{
    for (const int number : TerminationSignals::handledSignals) {
        struct sigaction counting {};
        counting.sa_handler = countingHandler;
        sigemptyset(&counting.sa_mask);
        struct sigaction original {};
        ASSERT_EQ(::sigaction(number, &counting, &original), 0);
        earlierHandlerCalls = 0;
        {
            TerminationSignals watcher;
            ASSERT_TRUE(watcher.isInstalled());
            // One watcher at a time: a second one takes nothing over.
            TerminationSignals second;
            EXPECT_FALSE(second.isInstalled());

            QList<int> received;
            QObject::connect(&watcher, &TerminationSignals::received, [&](int n) { received << n; });
            ASSERT_EQ(::raise(number), 0);
            ASSERT_EQ(::raise(number), 0);
            EXPECT_TRUE(received.isEmpty()) << "delivered only on the event loop";
            QElapsedTimer bound;
            bound.start();
            while (received.size() < 2 && bound.elapsed() < 5000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            EXPECT_EQ(received, (QList<int> {number, number})) << number;
            EXPECT_EQ(earlierHandlerCalls, 0);
        }
        ASSERT_EQ(::raise(number), 0);
        EXPECT_EQ(earlierHandlerCalls, 1) << number;
        ::sigaction(number, &original, nullptr);
    }
}

// A hang-up or interrupt that the starting shell set to be ignored ("nohup
// murmelo &", a background job) stays ignored; an ending asked for with
// SIGTERM still arrives.
TEST(TerminationSignalsTest, AHangupOrInterruptInheritedAsIgnoredStaysIgnored)
{
    for (const int number : {SIGHUP, SIGINT}) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        struct sigaction original {};
        ASSERT_EQ(::sigaction(number, &ignore, &original), 0);
        {
            TerminationSignals watcher;
            ASSERT_TRUE(watcher.isInstalled());
            struct sigaction now {};
            ASSERT_EQ(::sigaction(number, nullptr, &now), 0);
            EXPECT_EQ(now.sa_handler, SIG_IGN) << number;

            QList<int> received;
            QObject::connect(&watcher, &TerminationSignals::received, [&](int n) { received << n; });
            ASSERT_EQ(::raise(number), 0);
            // What arrives after it shows that it was never taken over.
            ASSERT_EQ(::raise(SIGTERM), 0);
            QElapsedTimer bound;
            bound.start();
            while (!received.contains(SIGTERM) && bound.elapsed() < 5000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            EXPECT_EQ(received, QList<int> {SIGTERM}) << number;
        }
        struct sigaction after {};
        ASSERT_EQ(::sigaction(number, nullptr, &after), 0);
        EXPECT_EQ(after.sa_handler, SIG_IGN) << number;
        ::sigaction(number, &original, nullptr);
    }
}

} // namespace
