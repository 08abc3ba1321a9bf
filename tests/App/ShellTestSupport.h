#pragma once

// The application shell as the tests run it: against the test peer, with the
// account service, the launch and a store of its own.
#include "AppDelegateFakes.h"
#include "support/FakeAuthPeer.h"
#include "support/FakeService.h"
#include "support/WithTestSettings.h"

#include "App/AccountLaunchAuthentication.h"
#include "App/AppDelegateLaunch.h"
#include "App/ShellAppDelegate.h"
#include "Async/Clock.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Repository/DataContainer.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Logging/LogUploader.h"
#include "Services/Network/TlsTrust.h"
#include "Services/Permissions/PermissionService.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Transcription/MockWebSocketService.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>


// A test fixture for the shell `Shell` (a ShellAppDelegate), built on Base (a
// gtest fixture with `defaults` and `clock` that it puts in force): the test
// peer, the service factories with no microphone, no text injection, the fake
// hotkeys and permissions and a mock socket, the real account service against
// the peer, the launch, and the shell set up with it.
template <typename Shell, typename Base = WithTestSettings> class ShellFixture : public Base {
protected:
    void SetUp() override
    {
        Base::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure())
            return;
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        installTrustedCertificatesFromFile(service.caFilePath());
        saved = ServiceContainer::factories();
        ShellAppDelegate::installServiceFactories();
        ServiceContainer::Factories f = ServiceContainer::factories();
        f.makeAudioService = [] { return nullptr; };
        f.makeTextInjectionService = [] { return nullptr; };
        f.makePermissionService = [this] { return permissions; };
        f.sharedHotkeyService = [this] { return hotkeys; };
        f.makeWebSocketService = [](const WebSocketServiceConfig&) {
            return std::make_shared<MockWebSocketService>(MockWebSocketService::MockConfig {});
        };
        adjustFactories(f);
        ServiceContainer::setFactories(f);

        auth = std::make_unique<AuthService>(std::make_shared<InMemoryTokenStorage>(),
            AuthService::Config {
                peer.authBaseURL(), peer.apiBaseURL(), "murmelo", FakeAuthPeer::redirectUri, FakeAuthPeer::clientId});
        UserSettings::setDefaultUserProvider(std::make_shared<FunctionCurrentUserProvider>([this] {
            const auto user = auth->currentUser();
            return user ? std::optional<QString>(user->id) : std::nullopt;
        }));
        launchAuth = std::make_unique<AccountLaunchAuthentication>(*auth);
        launch = std::make_unique<AppDelegateLaunch>(*launchAuth, this->defaults);
        ASSERT_TRUE(storeFolder.isValid());
        container = DataContainer::create(storeFolder.path());
        shell = std::make_unique<Shell>(*auth, container);
        shell->setLaunch(launch.get());
        launch->setHooks({[this] { return shell->serviceContainer != nullptr; }, [this] { shell->setupAfterAuth(); }});
    }
    void TearDown() override
    {
        LogUploader::shared().stopPeriodicErrorUpload();
        shell.reset();
        launch.reset();
        launchAuth.reset();
        auth.reset();
        letGoOfTheShell();
        UserSettings::setDefaultUserProvider(nullptr);
        ServiceContainer::setFactories(saved);
        PermissionService::setExplanationPresenter(nullptr);
        Base::TearDown();
    }

    // The factories the test replaces with its own.
    virtual void adjustFactories(ServiceContainer::Factories&) { }
    // Once the shell and the account service are gone: what they left to do
    // runs out.
    virtual void letGoOfTheShell() { spin(); }

    FakeService service;
    FakeAuthPeer peer {service};
    ServiceContainer::Factories saved;
    std::shared_ptr<FakeHotkeyService> hotkeys = std::make_shared<FakeHotkeyService>();
    std::shared_ptr<FakePermissionService> permissions = std::make_shared<FakePermissionService>();
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<AccountLaunchAuthentication> launchAuth;
    std::unique_ptr<AppDelegateLaunch> launch;
    QTemporaryDir storeFolder;
    std::shared_ptr<ModelContainer> container;
    std::unique_ptr<Shell> shell;
};
