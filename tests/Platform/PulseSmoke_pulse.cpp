// The test sound server is there: the null sink, its monitor and the pipe source.
#include "Platform/Audio/PulseAudioContext.h"

#include <QtGlobal>
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

TEST(PulseSmoke, FindsTheTestSinkItsMonitorAndTheTestSource)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("PULSE_SERVER"));
    auto context = PulseAudioContext::acquire();
    ASSERT_TRUE(QCoro::waitFor(context->waitReady()));

    const auto sink = QCoro::waitFor(context->sink(QStringLiteral("testsink")));
    ASSERT_TRUE(sink.has_value());
    EXPECT_EQ(sink->monitorSourceName, QStringLiteral("testsink.monitor"));

    const auto sources = QCoro::waitFor(context->sources());
    bool monitor = false, mic = false;
    for (const auto& s : sources) {
        if (s.name == QStringLiteral("testsink.monitor"))
            monitor = s.isMonitor;
        if (s.name == QStringLiteral("testmic"))
            mic = !s.isMonitor && s.rate == 48000;
    }
    EXPECT_TRUE(monitor);
    EXPECT_TRUE(mic);

    const auto server = QCoro::waitFor(context->serverInfo());
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(server->defaultSinkName, QStringLiteral("testsink"));
    EXPECT_EQ(server->defaultSourceName, QStringLiteral("testmic"));

    // One connection for the whole process.
    EXPECT_EQ(PulseAudioContext::acquire(), context);
}
