// The microphone check against the test PulseAudio server, which offers the
// pipe source "testmic" besides the monitor of its null sink.
#include "Services/Permissions/MicrophoneProbe.h"

#include <QtGlobal>
#include <gtest/gtest.h>

TEST(MicrophoneProbe, FindsTheTestSourceAndFailsWithoutAServer)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("PULSE_SERVER"));
    EXPECT_TRUE(MicrophoneProbe::hasUsableSource());

    const QByteArray saved = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:/nonexistent/murmelo-test-socket");
    EXPECT_FALSE(MicrophoneProbe::hasUsableSource());
    qputenv("PULSE_SERVER", saved);
}
