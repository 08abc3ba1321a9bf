// The live transcription client against the test peer over real sockets
// (TLS on 127.0.0.1). Time limits run on a TestClock; only socket I/O is
// waited for.
#include "Async/Clock.h"
#include "Async/TaskHandle.h"
#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Network/NetworkFailure.h"
#include "Services/Network/TlsTrust.h"
#include "Services/Transcription/WebSocketService.h"
#include "support/FakeTranscriptionPeer.h"

#include <QJsonArray>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using Step = FakeTranscriptionPeer::Step;
using Script = FakeTranscriptionPeer::Script;

namespace {

// Runs a real WebSocketService against a scripted peer. makeClient() builds the client,
// startConnect() or connectNow() opens the connection, and readMessages() collects what arrives
// into messages, where last() finds it. Each wait runs the event loop, on which the client, the
// peer and the reader all make progress, so state can change during any wait. Waits are bounded in
// real time, while the client's own limits pass only when a test advances the clock.
class WebSocketServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Installed before any client exists, so that no time limit is started on the real clock.
        Clock::setShared(&clock);
        // Started first, because the certificate file, the peer and endpoint() all depend on the
        // running service.
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        ASSERT_EQ(installTrustedCertificatesFromFile(service.caFilePath()), 1);
        peer = std::make_unique<FakeTranscriptionPeer>(service);
        // Holds characters with a meaning in a query, so a missing escape would change what the
        // peer reads.
        tokens->setAccessToken(QStringLiteral("tok+en/=&? x"));
    }
    void TearDown() override
    {
        // Order matters: closing the client and the stream lets pending coroutines finish, and the
        // short wait gives them the event loop to do so while the client and the fixture's members
        // still exist.
        if (client)
            client->disconnect();
        if (stream)
            stream->terminate();
        QTest::qWait(20);
        client.reset();
        // The shared clock is a member of this fixture, so the pointer to it must not outlive the
        // test.
        Clock::setShared(nullptr);
    }

    QUrl endpoint() const { return QUrl(QStringLiteral("wss://") + service.host() + FakeTranscriptionPeer::livePath); }
    // Replaces the previous client, so a reference from an earlier call is dangling afterwards.
    WebSocketService& makeClient(std::shared_ptr<TokenStorageProtocol> storage)
    {
        client = std::make_unique<WebSocketService>(WebSocketService::Config {endpoint(), std::move(storage), std::nullopt});
        return *client;
    }
    WebSocketService& makeClient() { return makeClient(tokens); }

    // Starts connect(); the returned flag tells when it has ended, error what it threw.
    struct Attempt {
        // Set last, after error, so whoever sees done can read error.
        bool done = false;
        std::optional<WebSocketError> error;
    };
    // The result is shared between the caller and the coroutine, so it lives as long as either
    // needs it. Only WebSocketError is caught: after any other exception done stays false and the
    // waiting test fails at its time limit.
    std::shared_ptr<Attempt> startConnect(CancellationToken token = {})
    {
        auto attempt = std::make_shared<Attempt>();
        // A plain pointer: the client must not be replaced while the attempt is running.
        WebSocketService* c = client.get();
        // The token that comes with the task is ignored; connect() gets the caller's, which the
        // cancellation test uses to give up.
        TaskHandle::start([attempt, c, token](CancellationToken) -> QCoro::Task<void> {
            try {
                co_await c->connect(token);
            } catch (const WebSocketError& e) {
                attempt->error = e;
            }
            attempt->done = true;
        });
        return attempt;
    }
    std::shared_ptr<Attempt> connectNow()
    {
        auto attempt = startConnect();
        // Ten seconds of real time at most. The TestClock stands still meanwhile, so the client's
        // own connect limit cannot end the attempt here.
        EXPECT_TRUE(QTest::qWaitFor([&] { return attempt->done; }, 10'000));
        return attempt;
    }
    // Runs a sending operation to its end; the WebSocketError it threw, if any.
    std::optional<WebSocketError> run(std::function<QCoro::Task<void>()> operation)
    {
        // Same pattern as startConnect(), but blocking: an empty result means the operation ended
        // without a WebSocketError, which is why the tests wrap it in EXPECT_FALSE.
        auto attempt = std::make_shared<Attempt>();
        TaskHandle::start([attempt, operation](CancellationToken) -> QCoro::Task<void> {
            try {
                co_await operation();
            } catch (const WebSocketError& e) {
                attempt->error = e;
            }
            attempt->done = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return attempt->done; }, 10'000));
        return attempt->error;
    }
    void readMessages()
    {
        // Emplacing destroys an earlier stream, so a reader still waiting on that one has to be
        // finished first.
        stream.emplace(client->receiveMessages());
        streamEnded = false;
        reader = TaskHandle::start([this](CancellationToken) -> QCoro::Task<void> {
            // An empty optional marks the end of the stream; until then the loop is suspended
            // between messages.
            while (auto message = co_await stream->next())
                messages.push_back(std::move(*message));
            streamEnded = true;
        });
    }
    // Searches from the newest message back and returns null when there is none of that kind. The
    // pointer leads into messages, which may reallocate when another message arrives, so use it
    // before the next wait.
    template <typename T>
    const T* last() const
    {
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (const T* m = std::get_if<T>(&*it))
                return m;
        }
        return nullptr;
    }
    bool waitFor(std::function<bool()> condition) { return QTest::qWaitFor(condition, 10'000); }
    static AudioChunk chunk(qint64 sequence)
    {
        return AudioChunk(sequence, QByteArray(3200, '\x02'), QDateTime::currentDateTimeUtc(), 0.1f, QStringLiteral("microphone"));
    }

    // Members are destroyed in reverse order, so the clock and the service outlast the peer and
    // the client built on them.
    TestClock clock;
    FakeService service;
    std::unique_ptr<FakeTranscriptionPeer> peer;
    std::shared_ptr<InMemoryTokenStorage> tokens = std::make_shared<InMemoryTokenStorage>();
    std::unique_ptr<WebSocketService> client;
    // Empty until readMessages() is called, as a stream can only be had from a client.
    std::optional<Channel<ServerMessage>> stream;
    TaskHandle reader;
    std::vector<ServerMessage> messages;
    bool streamEnded = false;
};

TEST_F(WebSocketServiceTest, SessionFromHandshakeToSessionEnd)
{
    WebSocketService& c = makeClient();
    // Sending without a connection fails at once with notConnected. The arrow dereferences the
    // returned optional, so the check relies on an error being there.
    EXPECT_EQ(run([&] { return c.sendAudio(chunk(0)); })->kind(), WebSocketError::notConnected);

    auto attempt = connectNow();
    ASSERT_FALSE(attempt->error) << attempt->error->what();
    EXPECT_TRUE(c.isConnected());
    EXPECT_FALSE(c.isConnecting());

    ASSERT_EQ(peer->connections(FakeTranscriptionPeer::livePath).size(), 1);
    const FakeRequest& upgrade = peer->connections(FakeTranscriptionPeer::livePath).at(0)->upgradeRequest();
    EXPECT_EQ(upgrade.queryValue(QStringLiteral("token")), QStringLiteral("tok+en/=&? x"));
    // The query as it went over the wire. The plus sign must be sent as %2B, because many servers
    // read a bare one as a space.
    EXPECT_EQ(upgrade.query, QStringLiteral("token=tok%2Ben%2F%3D%26%3F%20x"));
    EXPECT_EQ(upgrade.header("User-Agent"), WebSocketService::userAgent().toUtf8());
    EXPECT_EQ(upgrade.header("Sec-WebSocket-Version"), QByteArray("13"));
    EXPECT_EQ(upgrade.header("Upgrade").toLower(), QByteArray("websocket"));
    // Counted over the whole header list, ignoring case, because a lookup by name does not reveal
    // a second Upgrade header.
    int upgradeHeaders = 0;
    for (const auto& header : upgrade.headers)
        upgradeHeaders += header.first.compare("Upgrade", Qt::CaseInsensitive) == 0;
    EXPECT_EQ(upgradeHeaders, 1);

    readMessages();
    // Two audio sources are asked for, which is what makes the mode below "meeting_streaming".
    EXPECT_FALSE(run([&] {
        return c.startSession(QStringList {QStringLiteral("en")}, QStringLiteral("Editor"),
                              QStringList {QStringLiteral("microphone"), QStringLiteral("system")}, std::nullopt, false,
                              std::nullopt, QStringLiteral("rec-1"));
    }));
    // The operation ends when the frame is sent; the service's answer arrives separately on the
    // stream and has to be waited for.
    ASSERT_TRUE(waitFor([&] { return last<ServerMessages::SessionStarted>() != nullptr; }));
    EXPECT_EQ(last<ServerMessages::SessionStarted>()->maxDurationMs, 1'200'000);
    EXPECT_EQ(c.sessionId(), QStringLiteral("dev-session"));

    // The first chunk leaves out the speech flag and the second sets it, for the comparison of
    // has_speech further down.
    EXPECT_FALSE(run([&] { return c.sendAudio(chunk(0)); }));
    EXPECT_FALSE(run([&] { return c.sendAudio(chunk(1), true); }));
    ASSERT_TRUE(waitFor([&] { return last<ServerMessages::PartialTranscript>() != nullptr; }));
    EXPECT_EQ(c.lastPartialText(), QStringLiteral("Hello from"));

    EXPECT_FALSE(run([&] { return c.endSession(); }));
    // The id is gone once endSession() has ended, without waiting for session_ended to be read
    // from the stream.
    EXPECT_FALSE(c.sessionId());
    ASSERT_TRUE(waitFor([&] { return last<ServerMessages::SessionEnded>() != nullptr; }));
    EXPECT_EQ(last<ServerMessages::SessionEnded>()->metricsId, QStringLiteral("dev-metrics"));
    EXPECT_EQ(last<ServerMessages::FinalTranscript>()->result.text, QStringLiteral("Hello from the development service."));
    EXPECT_EQ(c.textForInjection(), QStringLiteral("Hello from the development service."));

    const QList<QJsonObject> sent = peer->clientMessages(FakeTranscriptionPeer::livePath);
    // One start, two audio chunks and one end: nothing else may have been sent.
    ASSERT_EQ(sent.size(), 4);
    EXPECT_EQ(sent[0].value("mode").toString(), QStringLiteral("meeting_streaming"));
    EXPECT_EQ(sent[0].value("client_recording_id").toString(), QStringLiteral("rec-1"));
    // 3200 bytes in Base64: 1067 groups of three, the last one padded, at 4 characters each give
    // 4268.
    EXPECT_EQ(sent[1].value("data").toObject().value("audio").toString().size(), 4268);
    EXPECT_FALSE(sent[1].value("data").toObject().contains("has_speech"));
    EXPECT_EQ(sent[2].value("data").toObject().value("has_speech"), QJsonValue(true));
    // Compared as a whole object, so an extra key would fail too.
    EXPECT_EQ(sent[3], (QJsonObject {{"type", "end_session"}}));

    // Fetched before disconnect(), so the test can watch this connection close from the peer's
    // side.
    FakeWebSocketConnection* server = peer->connections(FakeTranscriptionPeer::livePath).at(0);
    c.disconnect();
    EXPECT_TRUE(waitFor([&] { return streamEnded; }));
    // A disconnect of our own ends the stream without a loss. The text is still saved, but not
    // flagged as recovered.
    EXPECT_FALSE(last<ServerMessages::ConnectionLost>());
    EXPECT_TRUE(waitFor([&] { return !server->isOpen(); }));
    EXPECT_EQ(c.savedTextFromDisconnect(), QStringLiteral("Hello from the development service."));
    EXPECT_FALSE(c.hasRecoveredText());
    EXPECT_EQ(run([&] { return c.endSession(); })->kind(), WebSocketError::notConnected);
}

TEST_F(WebSocketServiceTest, FailuresBeforeTheGreeting)
{
    // What the peer does in place of its greeting and the error connect() must throw. code is
    // filled only for an error sent by the service.
    struct Case {
        const char* name;
        Script script;
        WebSocketError::Kind kind;
        SocketFailure::Kind failure;
        QString code;
    };
    Script errorFirst;
    // Without the greeting, the scripted step is the first thing the client sees after the
    // upgrade.
    errorFirst.greet = false;
    errorFirst.onConnect = {Step::json(FakeTranscriptionPeer::error(QStringLiteral("TOKEN_EXPIRED"), QStringLiteral("expired")))};
    Script binaryFirst;
    binaryFirst.greet = false;
    binaryFirst.onConnect = {Step::binary("x")};
    Script garbageFirst;
    garbageFirst.greet = false;
    // JSON cut off in the middle, so it arrives as a proper text frame but cannot be decoded.
    garbageFirst.onConnect = {Step::text("{\"type\":")};
    Script dropped;
    dropped.greet = false;
    dropped.onConnect = {Step::dropConnection()};
    Script closed;
    closed.greet = false;
    // 1008 is the WebSocket close code for a policy violation.
    closed.onConnect = {Step::closeWith(1008)};
    const Case cases[] = {
        {"error frame first", errorFirst, WebSocketError::serverError, SocketFailure::other, QStringLiteral("TOKEN_EXPIRED")},
        {"binary frame first", binaryFirst, WebSocketError::connectionFailed, SocketFailure::other, {}},
        {"undecodable frame first", garbageFirst, WebSocketError::connectionFailed, SocketFailure::other, {}},
        {"dropped before greeting", dropped, WebSocketError::connectionFailed, SocketFailure::other, {}},
        {"closed before greeting", closed, WebSocketError::connectionFailed, SocketFailure::other, {}},
    };
    for (const auto& c : cases) {
        // Set before connecting, so the new connection follows this row's script.
        peer->setLiveScripts({c.script});
        WebSocketService& ws = makeClient();
        auto attempt = connectNow();
        ASSERT_TRUE(attempt->error) << c.name;
        EXPECT_EQ(attempt->error->kind(), c.kind) << c.name;
        EXPECT_EQ(attempt->error->underlying().kind, c.failure) << c.name;
        EXPECT_EQ(attempt->error->code(), c.code) << c.name;
        EXPECT_FALSE(ws.isConnected()) << c.name;
        EXPECT_FALSE(ws.isConnecting()) << c.name;
        // The socket of a failed attempt is not left open.
        FakeWebSocketConnection* server = peer->connections(FakeTranscriptionPeer::livePath).last();
        EXPECT_TRUE(waitFor([&] { return !server->isOpen(); })) << c.name;
        // A later send reports the missing connection and does not repeat the error of the failed
        // attempt.
        EXPECT_EQ(run([&] { return ws.endSession(); })->kind(), WebSocketError::notConnected) << c.name;
    }
}

TEST_F(WebSocketServiceTest, RefusedUpgradeIsToldApart)
{
    // The peer answers the upgrade request with HTTP 401, so no WebSocket is ever opened and there
    // is no frame to explain the failure.
    peer->refuseLiveUpgrades(401);
    makeClient();
    auto attempt = connectNow();
    ASSERT_TRUE(attempt->error);
    EXPECT_TRUE(attempt->error->isUpgradeRefused());
    EXPECT_EQ(attempt->error->underlying().httpStatus, 401);
    // The description stays general; the HTTP status is found only in httpStatus and cause.
    EXPECT_EQ(attempt->error->errorDescription(),
        QStringLiteral("Connection failed: ") + networkFailureDescription(NetworkFailure::other));
    EXPECT_EQ(attempt->error->underlying().cause, QStringLiteral("The service refused the connection (HTTP 401)"));
    EXPECT_FALSE(client->isConnecting());

    // Zero lifts the refusal. The same client then connects, so a failed attempt leaves nothing
    // behind that blocks the next one.
    peer->refuseLiveUpgrades(0);
    attempt = connectNow();
    EXPECT_FALSE(attempt->error);
    EXPECT_TRUE(client->isConnected());
}

TEST_F(WebSocketServiceTest, StalledGreetingTimesOutAndCancellationsAbortTheSocket)
{
    // Accepts the upgrade and then stays silent, which leaves connect() waiting for the greeting.
    // All three attempts below meet this script.
    Script stalled;
    stalled.greet = false;
    peer->setLiveScripts({stalled});
    makeClient();

    auto attempt = startConnect();
    // Time may move only once the peer has the connection, so that the attempt is under way when
    // the limit is tested.
    ASSERT_TRUE(waitFor([&] { return peer->connections(FakeTranscriptionPeer::livePath).size() == 1; }));
    // The limit is 10 seconds: at 9,999 ms the attempt must still be waiting, and one more
    // millisecond ends it.
    clock.advance(9'999ms);
    // Gives a limit that fired too early the chance to show itself before the check.
    QTest::qWait(20);
    EXPECT_FALSE(attempt->done);
    clock.advance(1ms);
    ASSERT_TRUE(waitFor([&] { return attempt->done; }));
    EXPECT_EQ(attempt->error->kind(), WebSocketError::connectionFailed);
    EXPECT_EQ(attempt->error->underlying().kind, SocketFailure::timeout);
    FakeWebSocketConnection* first = peer->connections(FakeTranscriptionPeer::livePath).at(0);
    EXPECT_TRUE(waitFor([&] { return !first->isOpen(); }));

    // Our own disconnect() during the wait: the quick-tap case.
    attempt = startConnect();
    // The peer's list keeps closed connections, so each attempt adds one and the third is found at
    // index 2.
    ASSERT_TRUE(waitFor([&] { return peer->connections(FakeTranscriptionPeer::livePath).size() == 2; }));
    client->disconnect();
    ASSERT_TRUE(waitFor([&] { return attempt->done; }));
    EXPECT_EQ(attempt->error->kind(), WebSocketError::connectionCancelled);
    EXPECT_FALSE(client->isConnecting());
    // Still true after the attempt has ended; the connect that follows on the same client works
    // nevertheless.
    EXPECT_TRUE(client->isGracefullyDisconnecting());

    // The caller giving up (its connect limit) ends the wait the same way.
    CancellationToken token;
    attempt = startConnect(token);
    ASSERT_TRUE(waitFor([&] { return peer->connections(FakeTranscriptionPeer::livePath).size() == 3; }));
    token.cancel();
    ASSERT_TRUE(waitFor([&] { return attempt->done; }));
    EXPECT_EQ(attempt->error->kind(), WebSocketError::connectionCancelled);
    FakeWebSocketConnection* third = peer->connections(FakeTranscriptionPeer::livePath).at(2);
    EXPECT_TRUE(waitFor([&] { return !third->isOpen(); }));
    // Neither the timeout nor the two cancellations may leave a timer waiting on the clock.
    EXPECT_EQ(clock.pendingCount(), 0);
}

TEST_F(WebSocketServiceTest, SecondCallerWaitsForTheFirstAttempt)
{
    makeClient();
    // Both are started before the event loop is run by a wait, so the second finds the first still
    // connecting.
    auto first = startConnect();
    auto second = startConnect();
    ASSERT_TRUE(waitFor([&] { return first->done; }));
    // The second caller waits on the TestClock, so time has to move before it notices that the
    // first has connected.
    clock.advance(100ms);
    ASSERT_TRUE(waitFor([&] { return second->done; }));
    EXPECT_FALSE(second->error);
    EXPECT_TRUE(client->isConnected());
    // One connection for two callers: the second shared the first one's result and opened no
    // socket.
    EXPECT_EQ(peer->connections(FakeTranscriptionPeer::livePath).size(), 1);

    auto third = connectNow(); // already connected
    EXPECT_FALSE(third->error);
    EXPECT_EQ(peer->connections(FakeTranscriptionPeer::livePath).size(), 1);
}

TEST_F(WebSocketServiceTest, LostConnectionHandsOnTheRecoveredText)
{
    Script script;
    // The connection drops right after a partial that follows a final, so there are two texts that
    // could be recovered.
    script.onFrame = {{QStringLiteral("start_session"),
                       {Step::json(FakeTranscriptionPeer::sessionStarted(QStringLiteral("s1"))),
                        Step::json(FakeTranscriptionPeer::final(QStringLiteral("hello world"))),
                        Step::json(FakeTranscriptionPeer::partial(QStringLiteral("and more"))), Step::dropConnection()}}};
    peer->setLiveScripts({script});
    makeClient();
    ASSERT_FALSE(connectNow()->error);
    readMessages();
    EXPECT_FALSE(run([&] {
        return client->startSession(QStringList {QStringLiteral("en")}, std::nullopt, std::nullopt, std::nullopt, false,
                                    std::nullopt, std::nullopt);
    }));
    ASSERT_TRUE(waitFor([&] { return last<ServerMessages::ConnectionLost>() != nullptr; }));
    const auto* lost = last<ServerMessages::ConnectionLost>();
    // The final text is handed on and the newer partial "and more" is not, as finals come before
    // partials in the choice of text.
    EXPECT_EQ(lost->recoveredText, QStringLiteral("hello world"));
    EXPECT_EQ(lost->error.kind(), WebSocketError::receiveFailed);
    EXPECT_TRUE(client->hasRecoveredText());
    EXPECT_EQ(client->recoveredText(), QStringLiteral("hello world"));
    EXPECT_FALSE(client->isConnected());
    // The session is lost along with the connection.
    EXPECT_FALSE(client->sessionId());
    EXPECT_EQ(run([&] { return client->sendAudio(chunk(3)); })->kind(), WebSocketError::notConnected);
    // Leaves time for a late end of the stream or a second ConnectionLost, both of which are ruled
    // out below.
    QTest::qWait(20);
    EXPECT_FALSE(streamEnded); // open until disconnect()
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const ServerMessage& m) { return std::holds_alternative<ServerMessages::ConnectionLost>(m); }),
              1);

    client->disconnect();
    EXPECT_TRUE(waitFor([&] { return streamEnded; }));
    // Disconnecting on purpose afterwards clears the flag.
    EXPECT_FALSE(client->hasRecoveredText());
}

TEST_F(WebSocketServiceTest, ServiceClosingAfterTheSessionEndIsNotALoss)
{
    Script script;
    // The service complains of a missing session, then still answers the end request and closes
    // with 1000, the normal close code.
    script.onFrame = {{QStringLiteral("end_session"),
                       {Step::json(FakeTranscriptionPeer::error(QStringLiteral("NO_SESSION"), QStringLiteral("gone"))),
                        Step::json(FakeTranscriptionPeer::sessionEnded(QStringLiteral("s"))), Step::closeWith(1000)}}};
    peer->setLiveScripts({script});
    makeClient();
    ASSERT_FALSE(connectNow()->error);
    readMessages();
    EXPECT_FALSE(run([&] { return client->endSession(); }));
    // The stream ends through the service's close alone; the test has not called disconnect()
    // here.
    ASSERT_TRUE(waitFor([&] { return streamEnded; }));
    EXPECT_FALSE(last<ServerMessages::ConnectionLost>());
    // Once the end has been asked for, NO_SESSION is expected and must not appear as an error. It
    // is delivered as Unknown, with the code as its type.
    EXPECT_FALSE(last<ServerMessages::Error>());
    ASSERT_TRUE(last<ServerMessages::Unknown>());
    EXPECT_EQ(last<ServerMessages::Unknown>()->type, QStringLiteral("NO_SESSION"));
    EXPECT_TRUE(last<ServerMessages::SessionEnded>());
}

// Holds: once the session's end is asked for, a connection that closes or
// breaks before the service's session_ended leaves the client without a
// connection at once (a waiting stop sees it), though its stream ends quietly
// as an expected end; after the answer, the service's close ends the stream as
// before; a connection that ends mid-session is a loss reported on the stream.
TEST_F(WebSocketServiceTest, ConnectionEndingBeforeTheSessionsAnswerLeavesNoConnection)
{
    using Peer = FakeTranscriptionPeer;
    // How the service behaves around the end of a session, and what the client must look like
    // afterwards. Only the answered row stays connected after the close, because the answer had
    // already arrived.
    struct Row {
        const char* name;
        QList<Step> onEndSession; // the service's answer to end_session
        bool endSession; // false: the service closes mid-session, before end_session
        bool connectedAfter;
        bool lost; // a connectionLost on the stream, which stays open
    } rows[] = {
        {"closed after end_session, unanswered", {Step::closeWith(1000)}, true, false, false},
        {"dropped after end_session, unanswered", {Step::dropConnection()}, true, false, false},
        {"NO_SESSION, then closed",
            {Step::json(Peer::error(Peer::noSession, QStringLiteral("gone"))), Step::closeWith(1000)}, true, false,
            false},
        {"answered, then closed",
            {Step::json(Peer::final(QStringLiteral("done"))), Step::json(Peer::sessionEnded(QStringLiteral("s"))),
                Step::closeWith(1000)},
            true, true, false},
        {"closed mid-session", {}, false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Script script;
        script.onFrame = {{QStringLiteral("start_session"), {Step::json(Peer::sessionStarted(QStringLiteral("s")))}},
            {QStringLiteral("end_session"), row.onEndSession}};
        peer->setLiveScripts({script});
        // The vector outlives each row, and last() would otherwise find messages of an earlier
        // one.
        messages.clear();
        makeClient();
        ASSERT_FALSE(connectNow()->error);
        readMessages();
        EXPECT_FALSE(run([&] {
            return client->startSession(QStringList {QStringLiteral("en")}, std::nullopt, std::nullopt, std::nullopt,
                false, std::nullopt, std::nullopt);
        }));
        // The session must be running before the row's ending is played, or the close would not
        // come mid-session.
        ASSERT_TRUE(waitFor([&] { return client->sessionId().has_value(); }));
        if (row.endSession) {
            EXPECT_FALSE(run([&] { return client->endSession(); }));
            ASSERT_TRUE(waitFor([&] { return streamEnded; }));
        } else {
            // Even the normal close code 1000 counts as a loss while a session is running.
            ASSERT_TRUE(peer->closeLive(1000));
            ASSERT_TRUE(waitFor([&] { return last<ServerMessages::ConnectionLost>() != nullptr; }));
            // A stream that wrongly ended after the loss would do so within this wait.
            QTest::qWait(20);
            EXPECT_FALSE(streamEnded);
        }
        EXPECT_EQ(client->isConnected(), row.connectedAfter);
        EXPECT_EQ(last<ServerMessages::ConnectionLost>() != nullptr, row.lost);
        EXPECT_FALSE(client->sessionId());
        if (!row.connectedAfter) {
            EXPECT_EQ(run([&] { return client->sendAudio(chunk(1)); })->kind(), WebSocketError::notConnected);
        }
        // The lost row's stream is still open here. Its reader must finish before the next row
        // replaces both client and stream.
        client->disconnect();
        stream->terminate();
        ASSERT_TRUE(waitFor([&] { return streamEnded; }));
    }
}

// A second reader of one connection (a dictation started on a meeting's
// connection) takes the messages from then on; the first reader's stream ends
// instead of waiting for ever, and its end leaves the second one receiving.
TEST_F(WebSocketServiceTest, ANewerReaderTakesTheMessagesAndTheOlderStreamEnds)
{
    makeClient();
    ASSERT_FALSE(connectNow()->error);
    readMessages();
    // Asking for messages again is enough to end the first stream; nothing has been sent by the
    // peer yet.
    Channel<ServerMessage> newer = client->receiveMessages();
    ASSERT_TRUE(waitFor([&] { return streamEnded; })) << "the older stream still waits";

    std::vector<ServerMessage> received;
    bool newerEnded = false;
    // The coroutine refers to locals of this test, so it has to end before the test returns, which
    // the last three lines see to.
    TaskHandle newerReader = TaskHandle::start([&](CancellationToken) -> QCoro::Task<void> {
        while (auto message = co_await newer.next())
            received.push_back(std::move(*message));
        newerEnded = true;
    });
    ASSERT_TRUE(peer->sendLive(FakeTranscriptionPeer::sessionEnded(QStringLiteral("s-2"))));
    ASSERT_TRUE(waitFor([&] {
        return std::any_of(received.begin(), received.end(),
            [](const ServerMessage& m) { return std::holds_alternative<ServerMessages::SessionEnded>(m); });
    }));
    EXPECT_FALSE(newerEnded);
    // last() looks only at what the first reader collected.
    EXPECT_FALSE(last<ServerMessages::SessionEnded>()) << "the ended stream received nothing more";
    client->disconnect();
    newer.terminate();
    EXPECT_TRUE(waitFor([&] { return newerEnded; }));
}

TEST_F(WebSocketServiceTest, DeliversEveryEventKindInOrderAndDropsBadFrames)
{
    // One event of each kind, in the order in which messages is indexed below. The last has a type
    // the client does not know.
    const QList<QJsonObject> events = {
        FakeTranscriptionPeer::error(QStringLiteral("STT_UNAVAILABLE"), QStringLiteral("busy")),
        FakeTranscriptionPeer::message(QStringLiteral("duration_warning"),
                                       {{"remaining_ms", 299999}, {"max_duration_ms", 1200000}, {"warning_level", "critical"}}),
        FakeTranscriptionPeer::message(QStringLiteral("command_detected"), {{"command_text", "make formal"}, {"confidence", 0.8}}),
        FakeTranscriptionPeer::message(QStringLiteral("command_processing")),
        FakeTranscriptionPeer::message(QStringLiteral("command_result"), {{"processed_text", "Dear"}, {"preset_name", "formal"}}),
        FakeTranscriptionPeer::message(QStringLiteral("meeting_mode_activated"), {{"switch_timestamp", 12.5}}),
        FakeTranscriptionPeer::message(QStringLiteral("meeting_text_update"), {{"labeled_text", "A: hi"}, {"plain_text", "hi"}, {"total_words", 1}}),
        FakeTranscriptionPeer::message(QStringLiteral("diarization_complete"), {{"diarization_task_id", "d1"}, {"speaker_count", 2}, {"summary", "S"}}),
        FakeTranscriptionPeer::message(QStringLiteral("diarization_failed"), {{"task_id", "d2"}}),
        FakeTranscriptionPeer::message(QStringLiteral("language_detected"), {{"language", "de"}, {"confidence", 0.7}}),
        FakeTranscriptionPeer::message(QStringLiteral("pong")),
        FakeTranscriptionPeer::message(QStringLiteral("brand_new_type")),
    };
    QList<Step> steps;
    // Three frames that must leave no trace: text that is not JSON, a binary frame, and JSON with
    // a number as text. They go first, so a delivered one would shift the positions checked below.
    steps << Step::text("not json") << Step::binary("ignored") << Step::text(R"({"type":"final_transcript","data":{"text":7}})");
    for (const QJsonObject& event : events)
        steps << Step::json(event);
    Script script;
    script.onFrame = {{QStringLiteral("start_session"), steps}};
    peer->setLiveScripts({script});
    makeClient();
    ASSERT_FALSE(connectNow()->error);
    readMessages();
    EXPECT_FALSE(run([&] {
        return client->startSession(QStringList(), std::nullopt, std::nullopt, std::nullopt, false, std::nullopt,
                                    std::nullopt);
    }));
    // Twelve events in and twelve messages out, although fifteen frames were sent.
    ASSERT_TRUE(waitFor([&] { return messages.size() == size_t(events.size()); }));
    EXPECT_EQ(std::get<ServerMessages::Error>(messages[0]).error.code(), QStringLiteral("STT_UNAVAILABLE"));
    EXPECT_EQ(std::get<ServerMessages::DurationWarning>(messages[1]).warningLevel, QStringLiteral("critical"));
    EXPECT_EQ(std::get<ServerMessages::CommandDetected>(messages[2]).commandText, QStringLiteral("make formal"));
    EXPECT_TRUE(std::holds_alternative<ServerMessages::CommandProcessing>(messages[3]));
    EXPECT_EQ(std::get<ServerMessages::CommandResult>(messages[4]).presetName, QStringLiteral("formal"));
    EXPECT_DOUBLE_EQ(std::get<ServerMessages::MeetingModeActivated>(messages[5]).switchTimestamp, 12.5);
    EXPECT_EQ(std::get<ServerMessages::MeetingTextUpdate>(messages[6]).totalWords, 1);
    // The task id is read from diarization_task_id here and from task_id in the failure that
    // follows.
    EXPECT_EQ(std::get<ServerMessages::DiarizationComplete>(messages[7]).taskId, QStringLiteral("d1"));
    EXPECT_EQ(std::get<ServerMessages::DiarizationFailed>(messages[8]).taskId, QStringLiteral("d2"));
    EXPECT_EQ(std::get<ServerMessages::LanguageDetected>(messages[9]).language, QStringLiteral("de"));
    EXPECT_TRUE(std::holds_alternative<ServerMessages::Pong>(messages[10]));
    // An unknown type is passed on under its name and not dropped like a bad frame.
    EXPECT_EQ(std::get<ServerMessages::Unknown>(messages[11]).type, QStringLiteral("brand_new_type"));
    EXPECT_EQ(client->lastMeetingSummary(), QStringLiteral("S"));
    EXPECT_TRUE(client->isConnected()); // service errors never touch the connection
}

TEST_F(WebSocketServiceTest, MissingTokenAndBadEndpoints)
{
    int posted = 0;
    QObject context;
    // Registered before connecting, because the notification is posted during the attempt.
    NotificationCenter::shared().observe(NotificationNames::authRequired, &context, [&](const Notification&) { ++posted; });
    // An empty storage has no token to offer.
    makeClient(std::make_shared<InMemoryTokenStorage>());
    auto attempt = connectNow();
    EXPECT_EQ(attempt->error->kind(), WebSocketError::notAuthenticated);
    EXPECT_EQ(posted, 1);
    EXPECT_FALSE(client->isConnecting());
    // The attempt stops before any socket is opened, so the peer sees nothing.
    EXPECT_TRUE(peer->connections(FakeTranscriptionPeer::livePath).isEmpty());

    struct Case {
        const char* url;
        // No token and an empty token differ: the first leaves the URL as it is, the second still
        // adds "token=".
        std::optional<QString> token;
        const char* expected; // nullptr: invalid
    };
    const Case cases[] = {
        {"wss://example.com/ws?x=1", QStringLiteral("t"), "wss://example.com/ws?token=t"},
        {"wss://example.com/ws?x=1", std::nullopt, "wss://example.com/ws?x=1"},
        {"wss://example.com/ws", QString(), "wss://example.com/ws?token="},
        {"ws://127.0.0.1:8000/ws", QStringLiteral("a b"), "ws://127.0.0.1:8000/ws?token=a%20b"},
        {"ws://localhost.example.com/ws", QStringLiteral("t"), nullptr},
        {"https://example.com/ws", QStringLiteral("t"), nullptr},
        {"wss:///nohost", QStringLiteral("t"), nullptr},
    };
    for (const auto& c : cases) {
        const auto url = WebSocketService::endpointURL(QUrl(QString::fromLatin1(c.url)), c.token);
        if (!c.expected)
            EXPECT_FALSE(url) << c.url;
        else
            EXPECT_EQ(url.value_or(QUrl()).toEncoded(), QByteArray(c.expected)) << c.url;
    }
    // The query carries the token, so it is cut off before a URL goes into a log.
    EXPECT_EQ(WebSocketService::loggableURL(QUrl(QStringLiteral("wss://h/p?token=secret"))), QStringLiteral("wss://h/p"));
    EXPECT_TRUE(WebSocketService::userAgent().startsWith(QStringLiteral("Murmelo/")));
}

} // namespace
