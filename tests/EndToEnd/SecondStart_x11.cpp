// A second start of the real program on X11 hands the launcher's startup id
// to the running instance. The program builds its QApplication on the xcb
// platform, which takes DESKTOP_STARTUP_ID out of the environment while it is
// constructed; the test stands in for the running instance.
#include "Platform/Desktop/SingleInstance.h"
#include "support/TestSessionBus.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(SecondStartTest, TheLaunchersStartupIdReachesTheRunningInstance)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "needs the test display";
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/../src/murmelo");
    ASSERT_TRUE(QFile::exists(program)) << program.toStdString();

    QTemporaryDir runtime; // made private to the user, as the program requires
    QTemporaryDir home;
    ASSERT_TRUE(runtime.isValid() && home.isValid());
    // The program's session bus, ended with everything started on it when the test ends.
    TestSessionBus sessionBus;
    ASSERT_TRUE(sessionBus.start()) << sessionBus.errorString().toStdString();
    SingleInstance running(runtime.filePath(QStringLiteral("murmelo.socket")));
    ASSERT_TRUE(running.listen());
    QStringList received;
    QObject::connect(&running, &SingleInstance::messageReceived, [&](const QString& m) { received << m; });

    QProcessEnvironment env = sessionBus.environment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DESKTOP_STARTUP_ID"), QStringLiteral("launcher-7_TIME4242"));
    env.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));
    QProcess second;
    second.setProcessEnvironment(env);
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(program, {});
    ASSERT_TRUE(second.waitForStarted());

    // The program is a real process: it is waited for, with a bound.
    QElapsedTimer bound;
    bound.start();
    // "reopen" is the last line a start without links sends.
    while ((second.state() != QProcess::NotRunning || !received.contains(QStringLiteral("reopen")))
        && bound.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (second.state() != QProcess::NotRunning) {
        second.kill();
        second.waitForFinished(5000);
        FAIL() << "the second start did not end";
    }
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(received.join(QLatin1Char('|')).toStdString(), "startup-id launcher-7_TIME4242|reopen");
}

} // namespace
