// The microphone check against the test PulseAudio server, which offers the
// pipe source "testmic" besides the monitor of its null sink.
#include "Services/Permissions/MicrophoneProbe.h"
#include "support/AudioTestSupport.h"

#include <QElapsedTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <gtest/gtest.h>

using namespace AudioTestSupport;

TEST(MicrophoneProbe, AnswersFromTheSharedConnectionWithoutWaitingOnTheMainThread)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("PULSE_SERVER"));
    // The main thread is answered at once, so the first list may still be on its way.
    ASSERT_TRUE(waitUntil([] { return MicrophoneProbe::hasUsableSource(); }));

    // A server that hangs does not hold the main thread.
    TestPulseDaemon daemon;
    ASSERT_TRUE(daemon.pause());
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(MicrophoneProbe::hasUsableSource());
    EXPECT_LT(timer.elapsed(), 200);

    // Without a server there is no microphone.
    ASSERT_TRUE(daemon.kill());
    EXPECT_TRUE(waitUntil([] { return !MicrophoneProbe::hasUsableSource(); }));

    // Back again: a worker thread waits for the new connection's first list. A
    // connection that other users of the shared one made while the server was
    // coming up may have listed it before its microphone was loaded; it hears
    // the source arrive soon after.
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(waitUntil([] { return QtConcurrent::run([] { return MicrophoneProbe::hasUsableSource(); }).result(); }));
}
