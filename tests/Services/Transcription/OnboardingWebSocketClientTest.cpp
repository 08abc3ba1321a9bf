/*
 * Runs the onboarding dictation client against a local TLS service with a scripted peer, and
 * checks separately how its endpoint URL is built. The client's callbacks append one line each to
 * events, so a single list shows both what was reported and in which order. connectClient() and
 * stop() start a coroutine and keep the event loop running until it ends. What the client sent is
 * read back from the peer's record of the connection.
 */
#include "Async/TaskHandle.h"
#include "Services/Network/NetworkFailure.h"
#include "Services/Network/TlsTrust.h"
#include "Services/Transcription/OnboardingWebSocketClient.h"
#include "support/FakeTranscriptionPeer.h"

#include <QTest>

#include <gtest/gtest.h>

using Step = FakeTranscriptionPeer::Step;

namespace {

class OnboardingWebSocketClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        // The client connects over wss, so the service's certificate authority must be trusted
        // before the first connection. The result is the number of certificates installed.
        ASSERT_EQ(installTrustedCertificatesFromFile(service.caFilePath()), 1);
        peer = std::make_unique<FakeTranscriptionPeer>(service);
        client = std::make_unique<OnboardingWebSocketClient>(QUrl(QStringLiteral("wss://") + service.host()), nullptr);
        client->onPartial = [this](const QString& t) { events << QStringLiteral("partial:") + t; };
        client->onFinal = [this](const QString& t) { events << QStringLiteral("final:") + t; };
        client->onSessionEnded = [this]() { events << QStringLiteral("ended"); };
        client->onError = [this](const QString& t) { events << QStringLiteral("error:") + t; };
    }
    // Returns when connect() has finished, which can be before the WebSocket handshake has. Tests
    // wait for an event when they need proof that the peer answered.
    void connectClient(const QString& token, const QString& language)
    {
        bool done = false;
        TaskHandle::start([this, token, language, &done](CancellationToken) -> QCoro::Task<void> {
            co_await client->connect(token, language);
            done = true;
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10'000));
    }
    void stop()
    {
        bool done = false;
        TaskHandle::start([this, &done](CancellationToken) -> QCoro::Task<void> {
            co_await client->sendStop();
            done = true;
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10'000));
    }

    // Declared before peer and client so that it is destroyed after them; the peer is built on it
    // and the client talks to it.
    FakeService service;
    std::unique_ptr<FakeTranscriptionPeer> peer;
    std::unique_ptr<OnboardingWebSocketClient> client;
    QStringList events;
};

TEST_F(OnboardingWebSocketClientTest, TestDictationRoundTrip)
{
    client->sendAudio("early"); // before connect: nothing
    // The token holds an ampersand and a space, which would split or garble the query if they were
    // not encoded. The peer must read back the same text.
    connectClient(QStringLiteral("t&k n"), QStringLiteral("de-CH"));
    EXPECT_TRUE(client->isConnected());
    client->sendAudio(QByteArray(3200, '\x03')); // may go out before the handshake ends
    // Waiting for the partial shows that the audio has reached the peer before the stop is sent.
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.contains(QStringLiteral("partial:Hello")); }, 10'000));
    stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.contains(QStringLiteral("ended")); }, 10'000));
    EXPECT_EQ(events, (QStringList {"partial:Hello", "final:Hello from the development service.", "ended"}));
    EXPECT_FALSE(client->isConnected());
    client->sendAudio("late"); // after the session end: nothing

    const auto connections = peer->connections(FakeTranscriptionPeer::onboardingPath);
    ASSERT_EQ(connections.size(), 1);
    const FakeRequest& upgrade = connections[0]->upgradeRequest();
    EXPECT_EQ(upgrade.queryValue(QStringLiteral("token")), QStringLiteral("t&k n"));
    EXPECT_EQ(upgrade.queryValue(QStringLiteral("language")), QStringLiteral("de-CH"));
    const QList<FakeFrame> frames = connections[0]->frames();
    // Just the audio and the stop message: the early and late chunks left no frame.
    ASSERT_EQ(frames.size(), 2);
    EXPECT_TRUE(frames[0].binary);
    EXPECT_EQ(frames[0].data, QByteArray(3200, '\x03'));
    EXPECT_EQ(frames[1].data, QByteArray(R"({"type":"stop"})"));
}

TEST_F(OnboardingWebSocketClientTest, ServiceErrorsAndLostConnection)
{
    FakeTranscriptionPeer::Script script;
    script.greet = false;
    // Four steps give three events. An error without a message gets the general description, an
    // error with one passes it on, a partial whose text is a number is dropped silently, and the
    // lost connection is reported last.
    script.onConnect = {Step::json({{"type", "error"}}), Step::json({{"type", "error"}, {"message", "Too quiet"}}),
                        Step::json({{"type", "partial"}, {"text", 3}}), Step::dropConnection()};
    peer->setOnboardingScripts({script});
    connectClient(QStringLiteral("t"), QStringLiteral("en"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.size() == 3; }, 10'000));
    EXPECT_EQ(events[0], QStringLiteral("error:") + networkFailureDescription(NetworkFailure::other));
    EXPECT_EQ(events[1], QStringLiteral("error:Too quiet"));
    // The lost connection reads as the transport's sentence, without the log's English prefix.
    EXPECT_EQ(events[2], QStringLiteral("error:") + networkFailureDescription(NetworkFailure::interrupted))
        << events[2].toStdString();
    EXPECT_FALSE(client->isConnected());

    // A new test starts over on a new connection.
    peer->setOnboardingScripts({FakeTranscriptionPeer::defaultOnboardingScript()});
    // The same client object is used again, so a lost connection must leave it able to connect
    // once more.
    connectClient(QStringLiteral("t"), QStringLiteral("en"));
    EXPECT_TRUE(client->isConnected());
}

TEST(OnboardingEndpointTest, HostSchemeAndEncoding)
{
    struct Case {
        std::optional<QString> mock;
        const char* serviceHost;
        const char* expected; // nullptr: invalid
    };
    // A mock address counts only if it has a host; "not a url" and "/relative" fall back to the
    // service host. Of a usable mock the expected URL keeps the host but not the port or path,
    // while a service host keeps its port. Plain ws is expected for localhost as the whole host
    // name, so localhost.example.com still gets wss.
    const Case cases[] = {
        {QStringLiteral("http://127.0.0.1:8000/some/path"), "api.murmelo.app", "ws://127.0.0.1/ws/onboarding?token=a%2Bb&language=pt-BR%20x"},
        {QStringLiteral("not a url"), "api.murmelo.app", "wss://api.murmelo.app/ws/onboarding?token=a%2Bb&language=pt-BR%20x"},
        {QStringLiteral("/relative"), "localhost:8000", "ws://localhost:8000/ws/onboarding?token=a%2Bb&language=pt-BR%20x"},
        {std::nullopt, "localhost.example.com", "wss://localhost.example.com/ws/onboarding?token=a%2Bb&language=pt-BR%20x"},
        {std::nullopt, "", nullptr},
        {std::nullopt, "localhost:80@evil.example", nullptr}, // would connect to evil.example
    };
    for (const auto& c : cases) {
        // The plus sign must come out as %2B, because many servers read a bare plus in a query as
        // a space; the space in the language becomes %20.
        const auto url = OnboardingWebSocketClient::endpointURL(QStringLiteral("a+b"), QStringLiteral("pt-BR x"), c.mock,
                                                                QString::fromLatin1(c.serviceHost));
        if (!c.expected)
            EXPECT_FALSE(url) << c.serviceHost;
        else
            EXPECT_EQ(url.value_or(QUrl()).toEncoded(), QByteArray(c.expected)) << c.serviceHost;
    }
    EXPECT_EQ(OnboardingWSError(OnboardingWSError::invalidURL).description(), QStringLiteral("Invalid server URL"));
}

} // namespace
