// One running instance per user: a second process forwards its link to the
// first over a local socket and ends.
#include "Platform/Desktop/SingleInstance.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// The tests run SingleInstance against a socket in a temporary folder of their own, covering
// forwarding, takeover and input bounds. For forwarding, the test program starts itself again with
// a filter that selects a single test, and these two variables tell that child which socket to use
// and what to send. The parent's instance reports what it reads through messageReceived, which the
// tests collect in a list while spinUntil runs the event loop.
const char* const kChildSocket = "MURMELO_TEST_FORWARD_SOCKET";
const char* const kChildMessage = "MURMELO_TEST_FORWARD_MESSAGE";

// The limit is a number of rounds, not a time: processEvents returns early when nothing is
// pending, so 2000 rounds can take far less than 2000 x 5 ms. The condition is evaluated once more
// at the end, so it must bear being called repeatedly.
bool spinUntil(const std::function<bool()>& condition, int rounds = 2000)
{
    for (int i = 0; i < rounds && !condition(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return condition();
}

class SingleInstanceTest : public ::testing::Test {
protected:
    QString socketPath() const { return folder.filePath("murmelo.socket"); }

    QTemporaryDir folder;
};

// Runs only as the second process of the test below.
TEST(SingleInstanceSecondProcess, ForwardsItsMessage)
{
    // In an ordinary run of the whole suite the variable is unset and the test is skipped. A skip
    // also counts as success, so the child's exit code alone would not prove that anything was
    // forwarded.
    if (!qEnvironmentVariableIsSet(kChildSocket))
        GTEST_SKIP() << "runs as the second process of SingleInstanceTest";
    SingleInstance instance(qEnvironmentVariable(kChildSocket));
    EXPECT_TRUE(instance.forward({qEnvironmentVariable(kChildMessage)}));
}

TEST_F(SingleInstanceTest, ASecondProcessForwardsTheSignInRedirect)
{
    SingleInstance running(socketPath());
    ASSERT_TRUE(running.listen());
    QStringList received;
    QObject::connect(&running, &SingleInstance::messageReceived, [&](const QString& m) { received << m; });

    const QString link = "open murmelo://auth/callback?code=abc&state=xyz";
    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kChildSocket, socketPath());
    environment.insert(kChildMessage, link);
    second.setProcessEnvironment(environment);
    second.start(
        QCoreApplication::applicationFilePath(), {"--gtest_filter=SingleInstanceSecondProcess.ForwardsItsMessage"});
    // The second process's end is awaited; the socket is served afterwards.
    ASSERT_TRUE(second.waitForFinished(60000));
    // waitForFinished did not run this process's event loop, so the child had to finish without
    // being served. Only now can the running instance read what was sent.
    ASSERT_TRUE(spinUntil([&] { return !received.isEmpty(); })) << second.readAllStandardOutput().toStdString();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardOutput().toStdString();
    EXPECT_EQ(received, QStringList {link});
}

TEST_F(SingleInstanceTest, TheSocketIsPrivateAndAStaleOneIsReplaced)
{
    {
        SingleInstance first(socketPath());
        ASSERT_TRUE(first.listen());
        struct stat info { };
        ASSERT_EQ(::stat(socketPath().toLocal8Bit().constData(), &info), 0);
        // The mask covers all group and other bits: mode 0600 gives 0, while 0755 would leave 055.
        EXPECT_EQ(info.st_mode & 077, 0u);
        // While it runs, nobody else becomes the instance.
        SingleInstance second(socketPath());
        EXPECT_FALSE(second.listen());
    }
    // Nothing listens any more: a start forwards nothing and takes over.
    SingleInstance later(socketPath());
    EXPECT_FALSE(later.forward({"reopen"}, 200));
    EXPECT_TRUE(later.listen());
}

TEST_F(SingleInstanceTest, OverlongOrTooManyLinesEndTheConnection)
{
    SingleInstance running(socketPath());
    ASSERT_TRUE(running.listen());
    QStringList received;
    QObject::connect(&running, &SingleInstance::messageReceived, [&](const QString& m) { received << m; });

    const struct {
        const char* label;
        QByteArray payload;
        QStringList expected;
        bool endsConnection;
    } cases[] = {
        {"two lines", "open a\nreopen\n", {"open a", "reopen"}, false},
        {"a line over the bound", QByteArray(SingleInstance::maxMessageLength + 1, 'x') + "\nreopen\n", {}, true},
        {"an unterminated line over the bound", QByteArray(SingleInstance::maxMessageLength + 10, 'x'), {}, true},
        {"more lines than allowed", QByteArray("m\n").repeated(SingleInstance::maxMessagesPerConnection + 4),
            QStringList(SingleInstance::maxMessagesPerConnection, "m"), true},
    };
    // One running instance serves every case, so ending one client's connection must not keep it
    // from accepting the next.
    for (const auto& c : cases) {
        received.clear();
        QLocalSocket client;
        client.connectToServer(socketPath());
        ASSERT_TRUE(client.waitForConnected(1000)) << c.label;
        client.write(c.payload);
        // Where the connection ends, the wait is for the disconnect: with an empty expected list,
        // a wait on the count would succeed before anything was read.
        if (c.endsConnection)
            EXPECT_TRUE(spinUntil([&] { return client.state() == QLocalSocket::UnconnectedState; })) << c.label;
        else
            EXPECT_TRUE(spinUntil([&] { return received.size() == c.expected.size(); })) << c.label;
        EXPECT_EQ(received, c.expected) << c.label;
    }
}

} // namespace
