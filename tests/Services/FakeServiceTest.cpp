/*
 * Exercises the fake service over real sockets: WebSocket sessions, HTTP answers and the
 * certificate it keeps on disk. A socket test registers its route first, connects a Qt client,
 * runs the event loop until a signal or a count arrives, and then compares what the client saw
 * with what the service recorded. The fixtures start the service and install its CA file before a
 * test body runs, because the TLS handshakes depend on that. The certificate tests create their
 * services by hand instead, since they stop one service and start another on the same folder.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

#include <sys/stat.h>

#include <QCoro/QCoroTask>

#include "Async/Clock.h"
#include "Services/Network/HttpTransport.h"
#include "Services/Network/TlsTrust.h"
#include "support/FakeService.h"

namespace {

// GoogleTest builds a new fixture object for each test, so the service starts with no routes,
// requests or connections. The exact counts asserted below rely on that.
class FakeServiceWebSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // service that did not start.
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        // Comes after start(), once the service is up with its CA file. The clients below get no
        // TLS configuration of their own, so the wss ones depend on this call; the 1 means exactly
        // one certificate was installed.
        ASSERT_EQ(installTrustedCertificatesFromFile(service.caFilePath()), 1);
    }

    // The argument is pasted straight after host(), so it has to begin with a slash and may carry
    // a query, as in "/ws/onboarding?token=t&language=de".
    QUrl wssUrl(const QString& pathAndQuery) const
    {
        return QUrl(QStringLiteral("wss://") + service.host() + pathAndQuery);
    }

    FakeService service;
};

TEST_F(FakeServiceWebSocketTest, SecureRoundTripOnTheHttpPortLogsFrames)
{
    FakeWebSocketRoute route;
    // Sent by the service before the client says anything, which is why the greeting is
    // texts.at(0) and the echo texts.at(1).
    route.onConnect = [](FakeWebSocketConnection* connection) {
        connection->sendJson(QJsonObject {{QStringLiteral("type"), QStringLiteral("connected")}});
    };
    route.onFrame = [](FakeWebSocketConnection* connection, const FakeFrame& frame) {
        // The binary check comes first, so a binary frame holding "bye" would be echoed with "!"
        // and would not close the connection.
        if (frame.binary)
            connection->sendBinary(frame.data + "!");
        else if (frame.data == "bye")
            connection->close(1000, QStringLiteral("done"));
        else
            connection->sendText(QStringLiteral("echo:") + QString::fromUtf8(frame.data));
    };
    service.webSocketRoute(QStringLiteral("/ws/v3/transcribe"), route);

    QWebSocket client;
    QStringList texts;
    QList<QByteArray> binaries;
    QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString& text) { texts << text; });
    QObject::connect(&client, &QWebSocket::binaryMessageReceived, [&](const QByteArray& data) { binaries << data; });
    // Both spies exist before open(), so no signal of this connection can be missed.
    QSignalSpy connected(&client, &QWebSocket::connected);
    QSignalSpy disconnected(&client, &QWebSocket::disconnected);
    // Nothing here ignores TLS errors: an untrusted certificate fails the test by name and does
    // not merely run into the timeout below.
    QObject::connect(&client, &QWebSocket::sslErrors,
        [](const QList<QSslError>& errors) { ADD_FAILURE() << "TLS errors: " << errors.size(); });

    client.open(wssUrl(QStringLiteral("/ws/v3/transcribe?token=abc")));
    ASSERT_TRUE(connected.wait(10'000));
    client.sendTextMessage(QStringLiteral("{\"type\":\"start_session\"}"));
    client.sendBinaryMessage(QByteArray(3200, '\x01'));
    // Two texts are the greeting and the echo; the one binary message is the echoed block. Texts
    // and binaries arrive through separate signals, so the wait is on both counts.
    ASSERT_TRUE(QTest::qWaitFor([&] { return texts.size() == 2 && binaries.size() == 1; }, 10'000));
    EXPECT_EQ(texts.at(0), QStringLiteral("{\"type\":\"connected\"}"));
    EXPECT_EQ(texts.at(1), QStringLiteral("echo:{\"type\":\"start_session\"}"));
    // The added "!" shows that the bytes passed through onFrame and came back from there: 3201
    // bytes for 3200 sent.
    EXPECT_EQ(binaries.at(0), QByteArray(3200, '\x01') + "!");

    client.sendTextMessage(QStringLiteral("bye"));
    ASSERT_TRUE(disconnected.wait(10'000));
    // The 1000 passed to close() in onFrame reaches the client as CloseCodeNormal.
    EXPECT_EQ(client.closeCode(), QWebSocketProtocol::CloseCodeNormal);

    ASSERT_EQ(service.webSocketConnections().size(), 1);
    // The service keeps the connection in its list after the close, so its path, query and frames
    // can still be read.
    const FakeWebSocketConnection* connection = service.webSocketConnections().first();
    EXPECT_EQ(connection->path(), QStringLiteral("/ws/v3/transcribe"));
    EXPECT_EQ(connection->upgradeRequest().queryValue(QStringLiteral("token")), QStringLiteral("abc"));
    const QList<FakeFrame> frames = connection->frames();
    // Only frames from the client are logged: the JSON text, the block and "bye". The greeting and
    // the echoes are not among them.
    ASSERT_EQ(frames.size(), 3);
    EXPECT_FALSE(frames[0].binary);
    EXPECT_EQ(frames[0].data, "{\"type\":\"start_session\"}");
    EXPECT_TRUE(frames[1].binary);
    EXPECT_EQ(frames[1].data.size(), 3200);
    EXPECT_EQ(frames[2].data, "bye");
}

TEST_F(FakeServiceWebSocketTest, PlainWebSocketOnTheSamePortForLoopbackClients)
{
    FakeWebSocketRoute route;
    route.onFrame = [](FakeWebSocketConnection* connection, const FakeFrame& frame) {
        connection->sendText(QStringLiteral("plain:") + QString::fromUtf8(frame.data));
    };
    service.webSocketRoute(QStringLiteral("/ws/v3/transcribe"), route);

    QWebSocket client;
    QStringList texts;
    QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString& text) { texts << text; });
    QSignalSpy connected(&client, &QWebSocket::connected);
    // Uses the same host() as wssUrl(), so only the scheme differs and one port has to tell TLS
    // from plain connections.
    client.open(QUrl(QStringLiteral("ws://") + service.host() + QStringLiteral("/ws/v3/transcribe")));
    ASSERT_TRUE(connected.wait(10'000));
    client.sendTextMessage(QStringLiteral("hi"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return texts.size() == 1; }, 10'000));
    EXPECT_EQ(texts.at(0), QStringLiteral("plain:hi"));
    ASSERT_EQ(service.webSocketConnections().size(), 1);
}

TEST_F(FakeServiceWebSocketTest, RefusedUpgradeAnswersPlainStatus)
{
    FakeWebSocketRoute route;
    route.refuseStatus = 403;
    route.refuseBody = "{\"detail\":\"Invalid token\"}";
    bool connectedCalled = false;
    route.onConnect = [&](FakeWebSocketConnection*) { connectedCalled = true; };
    service.webSocketRoute(QStringLiteral("/ws/onboarding"), route);

    QWebSocket client;
    QSignalSpy connected(&client, &QWebSocket::connected);
    // In QWebSocket, error is the name of both a getter and a signal; QOverload picks the signal.
    QSignalSpy failed(&client, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error));
    client.open(wssUrl(QStringLiteral("/ws/onboarding?token=t&language=de")));
    ASSERT_TRUE(failed.wait(10'000));

    EXPECT_EQ(connected.count(), 0);
    EXPECT_FALSE(connectedCalled);
    EXPECT_TRUE(client.errorString().contains(QStringLiteral("403"))) << client.errorString().toStdString();
    // A refused upgrade is still logged as a request, with its path and query, but never becomes a
    // connection and never reaches onConnect.
    ASSERT_EQ(service.requests().size(), 1);
    EXPECT_EQ(service.requests().first().path, QStringLiteral("/ws/onboarding"));
    EXPECT_EQ(service.requests().first().queryValue(QStringLiteral("language")), QStringLiteral("de"));
    EXPECT_TRUE(service.webSocketConnections().isEmpty());
}

} // namespace

namespace {

TEST_F(FakeServiceWebSocketTest, DroppedConnectionEndsWithoutACloseFrame)
{
    FakeWebSocketRoute route;
    // Dropping from within onFrame ties the break to a moment the client controls: it happens only
    // after the upgrade is complete and one frame has arrived.
    route.onFrame = [](FakeWebSocketConnection* connection, const FakeFrame&) { connection->drop(); };
    service.webSocketRoute(QStringLiteral("/ws/v3/transcribe"), route);

    QWebSocket client;
    QSignalSpy connected(&client, &QWebSocket::connected);
    QSignalSpy disconnected(&client, &QWebSocket::disconnected);
    QSignalSpy failed(&client, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error));
    client.open(wssUrl(QStringLiteral("/ws/v3/transcribe")));
    ASSERT_TRUE(connected.wait(10'000));
    client.sendTextMessage(QStringLiteral("{\"type\":\"audio_chunk\"}"));
    ASSERT_TRUE(disconnected.wait(10'000));

    // Has to be an ASSERT, because first() on an empty spy is not allowed.
    ASSERT_GE(failed.count(), 1);
    // The first emission's only argument is the error code. RemoteHostClosedError is what sets a
    // cut connection apart from a closing handshake.
    EXPECT_EQ(failed.first().first().value<QAbstractSocket::SocketError>(), QAbstractSocket::RemoteHostClosedError);
    ASSERT_EQ(service.webSocketConnections().size(), 1);
    // A dropped connection also stays listed, now closed, and the frame that caused the drop is in
    // its log.
    EXPECT_FALSE(service.webSocketConnections().first()->isOpen());
    EXPECT_EQ(service.webSocketConnections().first()->frames().size(), 1);
}

// Adds a test clock, installed as the shared one while the test runs, to the started and trusted
// service of the base fixture.
class FakeServiceHttpTest : public FakeServiceWebSocketTest {
protected:
    void SetUp() override
    {
        // The override replaces the base SetUp, so without this call the service would not be
        // started or trusted.
        FakeServiceWebSocketTest::SetUp();
        Clock::setShared(&clock);
    }
    // Runs before the fixture's members are destroyed, so the shared pointer does not outlive the
    // clock it points to.
    void TearDown() override { Clock::setShared(nullptr); }

    TestClock clock;
};

// A held answer goes out when its gate opens; other requests are answered
// meanwhile, so a test chooses the order of overlapping answers.
TEST_F(FakeServiceHttpTest, AHeldAnswerWaitsForItsGate)
{
    auto gate = std::make_shared<FakeGate>();
    service.route("GET", QStringLiteral("/api/v1/held"), FakeAnswer::text(200, "late").heldBy(gate));
    service.route("GET", QStringLiteral("/api/v1/free"), FakeAnswer::text(200, "free"));
    HttpTransport transport(QUrl(service.baseUrl() + QStringLiteral("/api/v1")));

    // Kept as a task and not awaited, so that a second request can overlap it.
    auto held = transport.send(HttpRequest::make("GET", QStringLiteral("/held")));
    // Without this wait, /free could be answered before /held had even arrived, and the test would
    // prove nothing about overlapping.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.requestCount("GET", QStringLiteral("/api/v1/held")) == 1; }));
    EXPECT_EQ(QCoro::waitFor(transport.send(HttpRequest::make("GET", QStringLiteral("/free")))).body, "free");
    EXPECT_FALSE(held.isReady());

    gate->open();
    const HttpResponse late = QCoro::waitFor(std::move(held));
    EXPECT_EQ(late.statusCode, 200);
    EXPECT_EQ(late.body, "late");
    // An answer made after the gate opened goes out at once.
    EXPECT_EQ(QCoro::waitFor(transport.send(HttpRequest::make("GET", QStringLiteral("/held")))).body, "late");
}

// Gives the permission bits, including setuid, setgid and sticky, without the file type: a
// folder's 040700 becomes 0700. A failed stat gives -1, which equals none of the expected modes.
int modeOf(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// A service that keeps its certificate in a folder: a client that trusted the
// CA file of the first start still trusts the service started again on the same
// port; the files are its owner's alone; a key that no longer fits the
// certificate gives way to a new pair.
TEST(FakeServiceCertificateTest, AKeptCertificateIsStillTrustedAfterARestartOnThePort)
{
    QTemporaryDir state;
    ASSERT_TRUE(state.isValid());
    const QString folder = state.filePath(QStringLiteral("devservice"));
    // Registers the route on each service it is given, since a newly created service has no routes
    // from the one before.
    const auto health = [](FakeService& service) {
        service.route("GET", QStringLiteral("/api/v1/health"), FakeAnswer::text(200, "ok"));
        HttpTransport transport(QUrl(service.baseUrl() + QStringLiteral("/api/v1")));
        return QCoro::waitFor(transport.send(HttpRequest::make("GET", QStringLiteral("/health"))));
    };

    // Declared outside the block because they carry the port and the certificate over to the next
    // service.
    quint16 port = 0;
    QByteArray firstCertificate;
    {
        FakeService first;
        first.setCertificateFolder(folder);
        ASSERT_TRUE(first.start()) << first.errorString().toStdString();
        EXPECT_EQ(first.caFilePath(), QDir(folder).filePath(QStringLiteral("ca.pem")));
        // The running client trusts this file, read once.
        ASSERT_EQ(installTrustedCertificatesFromFile(first.caFilePath()), 1);
        EXPECT_EQ(health(first).statusCode, 200);
        port = first.port();
        firstCertificate = first.caCertificatePem();
    }
    // Checked once the first service is gone, so these are the files it leaves behind for the next
    // start.
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(QDir(folder).filePath(QStringLiteral("ca.pem"))), 0600);
    EXPECT_EQ(modeOf(QDir(folder).filePath(QStringLiteral("ca-key.pem"))), 0600);

    {
        FakeService again;
        again.setCertificateFolder(folder);
        // No CA file is installed in this block: the request below can only succeed if the
        // certificate trusted from the first start still fits.
        ASSERT_TRUE(again.start(port)) << again.errorString().toStdString();
        EXPECT_EQ(again.caCertificatePem(), firstCertificate);
        const HttpResponse answer = health(again);
        EXPECT_EQ(answer.error, HttpTransportError::None) << answer.errorString.toStdString();
        EXPECT_EQ(answer.statusCode, 200);
    }

    // Another key in the folder: the pair is made anew.
    {
        // The block closes the file, which writes out the bytes before the next service reads the
        // key.
        QFile key(QDir(folder).filePath(QStringLiteral("ca-key.pem")));
        ASSERT_TRUE(key.open(QIODevice::WriteOnly | QIODevice::Truncate));
        key.write("not a key");
    }
    FakeService renewed;
    renewed.setCertificateFolder(folder);
    ASSERT_TRUE(renewed.start()) << renewed.errorString().toStdString();
    EXPECT_NE(renewed.caCertificatePem(), firstCertificate);
    // The new pair has a new CA, which the trust installed for the first one does not cover.
    ASSERT_EQ(installTrustedCertificatesFromFile(renewed.caFilePath()), 1);
    EXPECT_EQ(health(renewed).statusCode, 200);
    EXPECT_EQ(modeOf(QDir(folder).filePath(QStringLiteral("ca-key.pem"))), 0600);
}

// A state folder the user made already keeps the mode they gave it; only a
// folder the service makes itself is set to its owner alone.
TEST(FakeServiceCertificateTest, AnExistingStateFolderKeepsItsMode)
{
    QTemporaryDir state;
    ASSERT_TRUE(state.isValid());
    const QString existing = state.filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkpath(existing));
    // Sets the mode explicitly, as the one mkpath leaves depends on the umask. Owner rwx, group
    // r-x and others r-x make 0755.
    ASSERT_TRUE(QFile::setPermissions(existing,
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
            | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther));
    ASSERT_EQ(modeOf(existing), 0755);
    {
        FakeService service;
        service.setCertificateFolder(existing);
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
    }
    EXPECT_EQ(modeOf(existing), 0755);
    // The key stays its owner's alone even in a folder that others may read.
    EXPECT_EQ(modeOf(QDir(existing).filePath(QStringLiteral("ca-key.pem"))), 0600);

    // Neither level of this path exists yet, so the service has to create both; the mode is
    // checked on the last one.
    const QString made = state.filePath(QStringLiteral("made/devservice"));
    {
        FakeService service;
        service.setCertificateFolder(made);
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
    }
    EXPECT_EQ(modeOf(made), 0700);
}

} // namespace
