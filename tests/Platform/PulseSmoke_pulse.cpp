// The test sound server is there: the null sink, its monitor and the pipe source.
#include "Platform/Audio/PulseAudioContext.h"

#include "support/AudioTestSupport.h"

#include <QSignalSpy>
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

TEST(PulseSmoke, OnlyNewAndRemovedSourcesCountAsListChanges)
{
    using AudioTestSupport::pactl;
    using AudioTestSupport::waitUntil;
    auto context = PulseAudioContext::acquire();
    ASSERT_TRUE(QCoro::waitFor(context->waitReady()));
    QSignalSpy changed(context.get(), &PulseAudioContext::sourcesChanged);

    // Volume and mute changes of an existing source leave the list as it is;
    // the server sends their events before the one for the new source.
    pactl({QStringLiteral("set-source-volume"), QStringLiteral("testmic"), QStringLiteral("40%")});
    pactl({QStringLiteral("set-source-mute"), QStringLiteral("testmic"), QStringLiteral("1")});
    pactl({QStringLiteral("set-source-mute"), QStringLiteral("testmic"), QStringLiteral("0")});
    pactl({QStringLiteral("set-source-volume"), QStringLiteral("testmic"), QStringLiteral("100%")});
    const QString module = pactl(
        {QStringLiteral("load-module"), QStringLiteral("module-null-source"), QStringLiteral("source_name=eventmic")});
    ASSERT_FALSE(module.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return changed.count() > 0; }));
    QCoro::waitFor(context->sources()); // a round trip: every earlier event is in
    EXPECT_EQ(changed.count(), 1);

    pactl({QStringLiteral("unload-module"), module});
    EXPECT_TRUE(waitUntil([&] { return changed.count() == 2; }));
}
