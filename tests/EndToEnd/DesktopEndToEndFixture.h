#pragma once

// The program run as on a signed-in desktop (not in its UI-test mode, so that
// its meeting detection runs): its account's tokens in an unlocked keyring on
// the test's session bus. The computer plays sound through the test sink, as
// a call or a video would, and another client may hold the microphone.

#include "EndToEndFixture.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

class DesktopEndToEndTest : public EndToEndTest {
protected:
    void SetUp() override
    {
        for (const char* tool : {"gnome-keyring-daemon", "pacat"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                GTEST_SKIP() << "needs " << tool;
        EndToEndTest::SetUp();
    }

    void TearDown() override
    {
        EndToEndTest::TearDown();
        for (QProcess* process : {&player, &recorder, &keyring})
            stopProcess(*process);
    }

    static void stopProcess(QProcess& process)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }

    // An unlocked keyring on the program's session bus: the program keeps
    // its account's tokens there, as on a desktop.
    void startSecretService()
    {
        const QString runtime = childPath(QStringLiteral("runtime"));
        ASSERT_TRUE(QDir().mkpath(runtime));
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        busAddress = sessionBus.address();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), childPath(QStringLiteral(".local/share")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        keyring.setProcessEnvironment(env);
        keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        keyring.setStandardOutputFile(QProcess::nullDevice());
        keyring.start(QStringLiteral("gnome-keyring-daemon"),
            {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        ASSERT_TRUE(keyring.waitForStarted());
        keyring.write("pass");
        keyring.closeWriteChannel();
        QDBusConnection connection = QDBusConnection::connectToBus(busAddress, QStringLiteral("murmelo-e2e"));
        const bool ready = spinUntil(
            [&] {
                return connection.isConnected() && connection.interface()
                    && connection.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
            },
            15000);
        QDBusConnection::disconnectFromBus(QStringLiteral("murmelo-e2e"));
        ASSERT_TRUE(ready) << "the keyring did not take the Secret Service name";
    }

    QProcessEnvironment desktopEnvironment() const
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), childPath(QStringLiteral("runtime")));
        return env;
    }

    // The settings value of a meeting mode ("auto", "manual" or "off").
    static QJsonObject meetingMode(const char* mode)
    {
        return {{QStringLiteral("meetingModePreference"),
            QJsonObject {{QStringLiteral("t"), QStringLiteral("string")}, {QStringLiteral("v"), QLatin1String(mode)}}}};
    }

    static QStringList pacatFormat()
    {
        return {QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
            QStringLiteral("--channels=1")};
    }

    // Speech (a higher voice than the user's) played into the speakers, for
    // longer than any test: the pipe drains at the sink's pace.
    void playSpeechIntoTheSpeakers()
    {
        const QString sink = qEnvironmentVariable("MURMELO_TEST_SINK", QStringLiteral("testsink"));
        player.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        player.setStandardOutputFile(QProcess::nullDevice());
        // With a call's short latency the sink renders, and its monitor
        // hears, the audio in small blocks rather than in seconds-long ones.
        player.start(QStringLiteral("pacat"),
            QStringList {
                QStringLiteral("--playback"), QStringLiteral("--device=") + sink, QStringLiteral("--latency-msec=40")}
                + pacatFormat());
        ASSERT_TRUE(player.waitForStarted());
        player.write(AudioTestSupport::speechLikeS16(0, qint64(48000) * 240, 215, 3));
    }

    // A call: one client records from the microphone while the other side's
    // speech plays into the speakers.
    void startCall()
    {
        const QString source = qEnvironmentVariable("MURMELO_TEST_MIC_SOURCE", QStringLiteral("testmic"));
        recorder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        recorder.setStandardOutputFile(QProcess::nullDevice());
        recorder.start(QStringLiteral("pacat"),
            QStringList {QStringLiteral("--record"), QStringLiteral("--device=") + source} + pacatFormat());
        ASSERT_TRUE(recorder.waitForStarted());
        ASSERT_NO_FATAL_FAILURE(playSpeechIntoTheSpeakers());
    }

    QString busAddress;
    QProcess keyring;
    QProcess recorder;
    QProcess player;
};
