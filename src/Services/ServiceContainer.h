#pragma once

#include "Services/Transcription/WebSocketServiceConfig.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class AudioServiceProtocol;
class WebSocketServiceProtocol;
class TextInjectionServiceProtocol;
class PermissionServiceProtocol;
class HotkeyServiceProtocol;
class TokenStorageProtocol;

// The services the recording machinery receives, fixed at creation, and the
// process-wide test-mode question.
//
// The concrete services are made through factories that the application's
// composition root installs (setFactories), so that this layer does not
// depend on the capture, socket, insertion, permission and hotkey code.
class ServiceContainer {
public:
    struct Factories {
        std::function<std::shared_ptr<AudioServiceProtocol>()> makeAudioService;
        std::function<std::shared_ptr<WebSocketServiceProtocol>(const WebSocketServiceConfig&)> makeWebSocketService;
        std::function<std::shared_ptr<TextInjectionServiceProtocol>()> makeTextInjectionService;
        std::function<std::shared_ptr<PermissionServiceProtocol>()> makePermissionService;
        // The process-wide hotkey service (the same object every time).
        std::function<std::shared_ptr<HotkeyServiceProtocol>()> sharedHotkeyService;
        std::function<std::shared_ptr<TokenStorageProtocol>()> makeKeychainTokenStorage;
    };
    static void setFactories(Factories factories);
    static Factories factories();

    const std::shared_ptr<AudioServiceProtocol> audioService;
    const std::shared_ptr<WebSocketServiceProtocol> webSocketService;
    const std::shared_ptr<TextInjectionServiceProtocol> textInjectionService;
    const std::shared_ptr<PermissionServiceProtocol> permissionService;
    const std::shared_ptr<HotkeyServiceProtocol> hotkeyService;
    const std::shared_ptr<TokenStorageProtocol> tokenStorage;

    ServiceContainer(std::shared_ptr<AudioServiceProtocol> audio, std::shared_ptr<WebSocketServiceProtocol> webSocket,
                     std::shared_ptr<TextInjectionServiceProtocol> textInjection,
                     std::shared_ptr<PermissionServiceProtocol> permission,
                     std::shared_ptr<HotkeyServiceProtocol> hotkey, std::shared_ptr<TokenStorageProtocol> tokens);

    // A container for the current environment: the mock endpoint of
    // MOCK_SERVER_URL (no token) when set to a URL, else the service's
    // transcription endpoint with the environment's token storage.
    static std::shared_ptr<ServiceContainer> forCurrentEnvironment();

    // A container from a socket configuration (the production one when
    // absent) and a token storage.
    static std::shared_ptr<ServiceContainer> production(std::optional<WebSocketServiceConfig> webSocketConfig,
                                                        std::shared_ptr<TokenStorageProtocol> tokenStorage);

    // A new token storage: an empty in-memory one in the test mode, else the
    // keychain storage. Every HTTP client takes its own by default.
    static std::shared_ptr<TokenStorageProtocol> defaultTokenStorageForCurrentEnvironment();

    // Evaluated afresh on every call.
    static bool isTestMode();
    static bool isRunningXCTests();  // XCTestConfigurationFilePath present (any value)
    static bool isUITesting();       // an argument equal to "--uitesting"
    static bool useMockServices();   // USE_MOCK_SERVICES == "true" exactly
    static std::optional<QString> mockServerURL();
};
