/*
 * Checks how an optional host turns into the addresses the program connects to. valuesFor joins
 * the host into the HTTPS bases as plain text, derives a sync ID from it and picks the WebSocket
 * scheme: ws for a loopback host, wss for the others. The last test also calls webSocketURL and
 * allowsPlainWebSocket directly, to show that the choice rests on the host as a URL parser sees it
 * and not on how the text begins.
 */
#include "Core/ServerEnvironment.h"

#include <gtest/gtest.h>

TEST(ServerEnvironment, WithoutVariableUsesProductionHost)
{
    const auto v = ServerEnvironment::valuesFor(std::nullopt);
    EXPECT_FALSE(v.isCustomHost);
    EXPECT_EQ(v.host, ServerEnvironment::productionHost);
    EXPECT_EQ(v.syncEnvironmentID, "prod");
    EXPECT_EQ(v.apiBaseURL, "https://" + ServerEnvironment::productionHost + "/api/v1");
    EXPECT_EQ(v.authBaseURL, "https://" + ServerEnvironment::productionHost + "/auth");
    EXPECT_EQ(v.webBaseURL, "https://" + ServerEnvironment::productionHost);
    EXPECT_EQ(v.wsTranscribeURL.toString(), "wss://" + ServerEnvironment::productionHost + "/ws/v3/transcribe");
}

// Dots and colons in the host become hyphens in the sync ID, while brackets and letter case stay,
// so "[::1]:8000" gives "[--1]-8000". The staging and production hosts have fixed IDs instead.
TEST(ServerEnvironment, HostTable)
{
    struct Case {
        QString host;
        const char* scheme;
        QString syncId;
    } cases[] = {
        {"localhost:8000", "ws", "localhost-8000"},
        {"localhost", "ws", "localhost"},
        {"127.0.0.1:9000", "ws", "127-0-0-1-9000"},
        {"127.10.20.30", "ws", "127-10-20-30"},
        {"[::1]:8000", "ws", "[--1]-8000"},
        // Only exact loopback names travel unencrypted.
        {"localhost.example.net", "wss", "localhost-example-net"},
        {"mylocalhost:8000", "wss", "mylocalhost-8000"},
        {"127.0.0.1.example.net", "wss", "127-0-0-1-example-net"},
        {"LOCALHOST", "wss", "LOCALHOST"},
        {"0.0.0.0:8000", "wss", "0-0-0-0-8000"},
        {"192.168.1.5:8000", "wss", "192-168-1-5-8000"},
        {"128.0.0.1", "wss", "128-0-0-1"},
        {"127.0.0.256", "wss", "127-0-0-256"},
        {ServerEnvironment::stagingHost, "wss", "stage"},
        {ServerEnvironment::productionHost, "wss", "prod"},
    };
    for (const auto& c : cases) {
        const auto v = ServerEnvironment::valuesFor(c.host);
        // This holds even for the production host, because the flag tells that a host was given,
        // not that it differs from the default.
        EXPECT_TRUE(v.isCustomHost) << c.host.toStdString();
        EXPECT_EQ(v.wsTranscribeURL.scheme(), c.scheme) << c.host.toStdString();
        EXPECT_EQ(v.syncEnvironmentID, c.syncId) << c.host.toStdString();
        // The HTTP bases stay on https for loopback hosts too; the scheme choice concerns the
        // WebSocket address.
        EXPECT_EQ(v.apiBaseURL, "https://" + c.host + "/api/v1") << c.host.toStdString();
    }
    EXPECT_EQ(ServerEnvironment::valuesFor(QString("localhost:8000")).wsTranscribeURL.toString(),
              "ws://localhost:8000/ws/v3/transcribe");
}

TEST(ServerEnvironment, EmptyVariableIsTakenAsIs)
{
    // An empty string counts as a given host, unlike nullopt, so there is no fallback to
    // production and the base URL has an empty host part.
    const auto v = ServerEnvironment::valuesFor(QString(""));
    EXPECT_TRUE(v.isCustomHost);
    EXPECT_EQ(v.host, "");
    EXPECT_EQ(v.syncEnvironmentID, "");
    EXPECT_EQ(v.apiBaseURL, "https:///api/v1");
}

TEST(ServerEnvironment, PlainWebSocketOnlyToTheParsedLoopbackHost)
{
    // Text that passes for a loopback host but connects elsewhere gives no address at all.
    for (const char* host : {"localhost:80@evil.example", "127.0.0.1@evil.example", "localhost/evil.example",
             "localhost?.evil.example", "localhost#.evil.example"}) {
        EXPECT_FALSE(ServerEnvironment::valuesFor(QString(host)).wsTranscribeURL.isValid()) << host;
        EXPECT_FALSE(ServerEnvironment::webSocketURL(QString(host), "/ws").isValid()) << host;
    }
    // Text before the @ is user info, so "localhost:80" is not the host here. In the next check
    // the user info stands before a real loopback host, which is accepted.
    EXPECT_FALSE(ServerEnvironment::allowsPlainWebSocket(QUrl("ws://localhost:80@evil.example/ws")));
    EXPECT_TRUE(ServerEnvironment::allowsPlainWebSocket(QUrl("ws://u@127.0.0.1:8000/ws")));
    EXPECT_EQ(ServerEnvironment::webSocketURL("127.0.0.1:8000", "/ws/onboarding").toString(),
        "ws://127.0.0.1:8000/ws/onboarding");
}
