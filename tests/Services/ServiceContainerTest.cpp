/*
 * Checks how ServiceContainer derives test mode, token storage and the socket configuration from
 * environment variables, and what it passes to its registered factories. Environment changes go
 * through a guard that restores them at the end of its scope, while the factories are shared by
 * the process and are cleared by hand. The factories here build nothing: they note their call and
 * return null, so the tests look at the configuration and not at running services. Two short tests
 * cover the in-memory token store and the error texts of the socket.
 */
#include "Services/ServiceContainer.h"

#include "Core/ServerEnvironment.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Transcription/WebSocketServiceProtocol.h"

#include <gtest/gtest.h>

namespace {

// Sets or unsets environment variables for one test and restores them.
class EnvGuard {
public:
    // No value means that the variable is unset. The old state is saved only on the first call for
    // a name, so a test that sets MOCK_SERVER_URL twice still gets back what was there before it
    // began.
    void set(const char* name, const std::optional<QByteArray>& value)
    {
        if (!m_saved.contains(name))
            m_saved.insert(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
        value ? qputenv(name, *value) : qunsetenv(name);
    }
    ~EnvGuard()
    {
        // The condition asks whether a value was saved, not whether it is empty: a variable that
        // was set to an empty text is restored as such and not unset.
        for (auto it = m_saved.begin(); it != m_saved.end(); ++it)
            it.value() ? qputenv(it.key().constData(), *it.value()) : qunsetenv(it.key().constData());
    }

private:
    QMap<QByteArray, std::optional<QByteArray>> m_saved;
};

} // namespace

// The first variable counts by its presence alone, even when empty, while the second must be
// exactly "true" in lower case.
TEST(ServiceContainer, TestModeFromEnvironment)
{
    struct Case {
        std::optional<QByteArray> xctest;
        std::optional<QByteArray> mock;
        bool expected;
    } cases[] = {
        {std::nullopt, std::nullopt, false},
        {QByteArray(""), std::nullopt, true},      // present, empty value
        {std::nullopt, QByteArray("true"), true},
        {std::nullopt, QByteArray("TRUE"), false},
        {std::nullopt, QByteArray("1"), false},
    };
    for (const auto& c : cases) {
        // Created inside the loop, so each case is undone before the next one starts.
        EnvGuard env;
        env.set("XCTestConfigurationFilePath", c.xctest);
        env.set("USE_MOCK_SERVICES", c.mock);
        EXPECT_EQ(ServiceContainer::isTestMode(), c.expected) << c.mock.value_or("-").constData();
    }
    EXPECT_FALSE(ServiceContainer::isUITesting()); // no argument equal to "--uitesting"
}

TEST(ServiceContainer, TestModeHandsOutSeparateEmptyStores)
{
    EnvGuard env;
    env.set("USE_MOCK_SERVICES", QByteArray("true"));
    auto a = ServiceContainer::defaultTokenStorageForCurrentEnvironment();
    auto b = ServiceContainer::defaultTokenStorageForCurrentEnvironment();
    // Both are dereferenced below, so a null store has to end the test here.
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    // A value written to one store must not appear in the other, which shows that they share no
    // contents behind their different pointers.
    a->setAccessToken(QString("t"));
    EXPECT_EQ(b->accessToken(), std::nullopt);
}

TEST(ServiceContainer, SocketConfigurationForMockAndServiceEndpoints)
{
    std::vector<std::string> calls;
    WebSocketServiceConfig seen;
    // The factories are matched by position and capture calls and seen by reference. They must be
    // cleared before this test returns, since those locals end with it.
    ServiceContainer::setFactories({
        [&] { calls.push_back("audio"); return std::shared_ptr<AudioServiceProtocol>(); },
        [&](const WebSocketServiceConfig& c) { calls.push_back("socket"); seen = c; return std::shared_ptr<WebSocketServiceProtocol>(); },
        [&] { calls.push_back("text"); return std::shared_ptr<TextInjectionServiceProtocol>(); },
        [&] { calls.push_back("permission"); return std::shared_ptr<PermissionServiceProtocol>(); },
        [&] { calls.push_back("hotkey"); return std::shared_ptr<HotkeyServiceProtocol>(); },
        nullptr,
    });
    EnvGuard env;
    env.set("USE_MOCK_SERVICES", QByteArray("true"));

    env.set("MOCK_SERVER_URL", QByteArray("ws://127.0.0.1:9999/mock"));
    auto container = ServiceContainer::forCurrentEnvironment();
    EXPECT_EQ(seen.serverURL.toString(), "ws://127.0.0.1:9999/mock");
    // The mock endpoint gets no credentials: the container has a token storage, but the socket's
    // configuration carries neither that nor a static token.
    EXPECT_EQ(seen.tokenStorage, nullptr);
    EXPECT_FALSE(seen.staticToken.has_value());
    EXPECT_NE(container->tokenStorage, nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"audio", "socket", "text", "permission", "hotkey"}));

    // The bracket opens an IPv6 address that is never closed, so this is no valid URL. The
    // container then falls back to the service endpoint, and the socket is given the token
    // storage.
    env.set("MOCK_SERVER_URL", QByteArray("http://[bad"));
    container = ServiceContainer::forCurrentEnvironment();
    EXPECT_EQ(seen.serverURL, ServerEnvironment::wsTranscribeURL());
    EXPECT_EQ(seen.tokenStorage, container->tokenStorage); // the same object

    auto tokens = std::make_shared<InMemoryTokenStorage>();
    // A storage passed in by the caller is used as it is, both for the socket and for the
    // container.
    container = ServiceContainer::production(std::nullopt, tokens);
    EXPECT_EQ(seen.tokenStorage, tokens);
    EXPECT_EQ(container->tokenStorage, tokens);
    ServiceContainer::setFactories({});
}

// Each field is filled first, so that an empty one after clear() shows it was removed. The device
// id is the one value that stays.
TEST(InMemoryTokenStorage, ClearKeepsDeviceId)
{
    InMemoryTokenStorage s;
    EXPECT_EQ(s.accessToken(), std::nullopt);
    s.setAccessToken(QString("a"));
    s.setRefreshToken(QString("r"));
    s.setAccessTokenExpiresAt(QDateTime::fromSecsSinceEpoch(5));
    s.setUserData(QByteArray("{}"));
    s.setDeviceId(QString("d"));
    s.clear();
    EXPECT_EQ(s.accessToken(), std::nullopt);
    EXPECT_EQ(s.refreshToken(), std::nullopt);
    EXPECT_EQ(s.accessTokenExpiresAt(), std::nullopt);
    EXPECT_EQ(s.userData(), std::nullopt);
    EXPECT_EQ(s.deviceId(), QString("d"));
}

TEST(WebSocketError, Descriptions)
{
    EXPECT_EQ(WebSocketError(WebSocketError::connectionFailed, "timed out").errorDescription(), "Connection failed: timed out");
    EXPECT_EQ(WebSocketError::server("E1", "bad").errorDescription(), "Server error [E1]: bad");
    // what() returns a C string, so the texts are compared here and not the pointers.
    EXPECT_STREQ(WebSocketError(WebSocketError::notConnected).what(), "Not connected to server");
    EXPECT_EQ(WebSocketError(WebSocketError::notAuthenticated).errorDescription(), "Not authenticated. Please sign in again.");
}
