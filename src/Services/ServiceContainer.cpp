/*
 * Wires the application's services together from factories that are installed at run time.
 * forCurrentEnvironment() picks the token storage and the WebSocket endpoint from the environment,
 * then production() calls the factories and hands the results to the container. setFactories() has
 * to run before that, since a service whose factory is missing at that moment stays null in the
 * container.
 */
#include "Services/ServiceContainer.h"

#include "Core/ServerEnvironment.h"
#include "Core/SystemLog.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Logging/LoggingService.h"

#include <QCoreApplication>
#include <QMutex>
#include <QUrl>

namespace {
// Guards g_factories, which may be set and read from different threads.
QMutex g_factoriesMutex;
ServiceContainer::Factories g_factories;
} // namespace

void ServiceContainer::setFactories(Factories factories)
{
    QMutexLocker lock(&g_factoriesMutex);
    g_factories = std::move(factories);
}

// Returns a copy, so callers run the factories after the lock is released. A factory that itself
// calls factories() therefore does not deadlock on this non-recursive mutex.
ServiceContainer::Factories ServiceContainer::factories()
{
    QMutexLocker lock(&g_factoriesMutex);
    return g_factories;
}

// Takes over the pointers as they are, without checking them; any of them may be null.
ServiceContainer::ServiceContainer(std::shared_ptr<AudioServiceProtocol> audio,
                                   std::shared_ptr<WebSocketServiceProtocol> webSocket,
                                   std::shared_ptr<TextInjectionServiceProtocol> textInjection,
                                   std::shared_ptr<PermissionServiceProtocol> permission,
                                   std::shared_ptr<HotkeyServiceProtocol> hotkey,
                                   std::shared_ptr<TokenStorageProtocol> tokens)
    : audioService(std::move(audio))
    , webSocketService(std::move(webSocket))
    , textInjectionService(std::move(textInjection))
    , permissionService(std::move(permission))
    , hotkeyService(std::move(hotkey))
    , tokenStorage(std::move(tokens))
{
}

bool ServiceContainer::isRunningXCTests()
{
    // Presence alone counts: the variable may be set to an empty value.
    return qEnvironmentVariableIsSet("XCTestConfigurationFilePath");
}

bool ServiceContainer::isUITesting()
{
    // The instance is tested first because the arguments are only available once an application
    // object exists.
    return QCoreApplication::instance() && QCoreApplication::arguments().contains(QStringLiteral("--uitesting"));
}

bool ServiceContainer::useMockServices()
{
    // Only the exact text "true" switches this on; "1" or "TRUE" does not.
    return qEnvironmentVariableIsSet("USE_MOCK_SERVICES")
        && qEnvironmentVariable("USE_MOCK_SERVICES") == QLatin1String("true");
}

bool ServiceContainer::isTestMode()
{
    return isRunningXCTests() || isUITesting() || useMockServices();
}

// A variable that is set but empty gives an empty string, not nothing, so the caller has to test
// for both.
std::optional<QString> ServiceContainer::mockServerURL()
{
    if (!qEnvironmentVariableIsSet("MOCK_SERVER_URL"))
        return std::nullopt;
    return qEnvironmentVariable("MOCK_SERVER_URL");
}

std::shared_ptr<TokenStorageProtocol> ServiceContainer::defaultTokenStorageForCurrentEnvironment()
{
    // A UI-test run signs in by injecting a token into the account service's
    // storage; the clients must present that same token.
    if (isUITesting())
        return AuthService::shared().tokenStorage();
    // Has to come after the UI-test check: isTestMode() is true for a UI-test run as well and
    // would give it a separate, empty storage.
    if (isTestMode())
        return std::make_shared<InMemoryTokenStorage>();
    if (auto make = factories().makeKeychainTokenStorage)
        return make();
    // Nothing installed the keychain storage (a tool or an early test): keep
    // the session in memory rather than hand out no storage at all.
    systemLog(QStringLiteral("[ServiceContainer] No keychain token storage installed; using memory"));
    return std::make_shared<InMemoryTokenStorage>();
}

std::shared_ptr<ServiceContainer> ServiceContainer::forCurrentEnvironment()
{
    // The same storage goes into the WebSocket configuration and the container, so both see one
    // session.
    auto tokens = defaultTokenStorageForCurrentEnvironment();

    WebSocketServiceConfig config{ServerEnvironment::wsTranscribeURL(), tokens, std::nullopt};
    if (const auto mock = mockServerURL()) {
        const QUrl url(*mock, QUrl::StrictMode);
        // An empty or malformed mock address leaves the regular configuration in place. A usable
        // one replaces it whole, with no token storage for the socket, while the container still
        // receives its own.
        if (!mock->isEmpty() && url.isValid())
            config = WebSocketServiceConfig{url, nullptr, std::nullopt};
    }

    systemLog(QStringLiteral("[ServiceContainer] Server host: ") + ServerEnvironment::host());
    systemLog(QStringLiteral("[ServiceContainer] WebSocket endpoint: ") + config.serverURL.toString());

    return production(config, tokens);
}

std::shared_ptr<ServiceContainer> ServiceContainer::production(std::optional<WebSocketServiceConfig> webSocketConfig,
                                                               std::shared_ptr<TokenStorageProtocol> tokenStorage)
{
    const WebSocketServiceConfig config
        = webSocketConfig.value_or(WebSocketServiceConfig{ServerEnvironment::wsTranscribeURL(), tokenStorage, std::nullopt});

    appLog(QStringLiteral("Audio backend: AUHAL"), LoggingService::Level::info, QStringLiteral("ServiceContainer"));

    // One snapshot serves all the services below, so a concurrent setFactories() cannot mix two
    // sets of factories in one container.
    const Factories f = factories();
    auto audio = f.makeAudioService ? f.makeAudioService() : nullptr;
    auto webSocket = f.makeWebSocketService ? f.makeWebSocketService(config) : nullptr;
    auto textInjection = f.makeTextInjectionService ? f.makeTextInjectionService() : nullptr;
    auto permission = f.makePermissionService ? f.makePermissionService() : nullptr;
    auto hotkey = f.sharedHotkeyService ? f.sharedHotkeyService() : nullptr;
    return std::make_shared<ServiceContainer>(std::move(audio), std::move(webSocket), std::move(textInjection),
                                              std::move(permission), std::move(hotkey), std::move(tokenStorage));
}
