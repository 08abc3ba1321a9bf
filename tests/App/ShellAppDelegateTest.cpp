// The delegate as the running application builds it: its notification
// handlers answer from construction on, with the real account service.
#include "AppDelegateFakes.h"

#include "App/ShellAppDelegate.h"
#include "Async/Clock.h"
#include "Core/NotificationNames.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Permissions/PermissionService.h"
#include "Services/Transcription/MockWebSocketService.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

AuthUser account(const QString& id, const QString& email)
{
    AuthUser user;
    user.id = id;
    user.email = email;
    return user;
}

// The shell delegate without the process-wide log upload loop.
class TestShellAppDelegate : public ShellAppDelegate {
public:
    using ShellAppDelegate::ShellAppDelegate;

protected:
    void startPeriodicErrorUpload() override { }
};

// Swaps the process-wide defaults, clock and service factories for test ones around each test.
// Each test builds its delegate as a local, so the delegate is destroyed before TearDown() puts
// these back.
class ShellAppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UserDefaults::setStandard(&defaults);
        Clock::setShared(&clock);
        // Saved before installServiceFactories() runs, so that TearDown() restores the set that
        // was in place before this test.
        saved = ServiceContainer::factories();
        ShellAppDelegate::installServiceFactories();
        // Starts from the factories just installed, so whatever is not replaced below stays as the
        // application has it.
        ServiceContainer::Factories f = ServiceContainer::factories();
        f.makeAudioService = [] { return nullptr; };
        f.makeTextInjectionService = [] { return nullptr; };
        f.makePermissionService = [] { return std::make_shared<FakePermissionService>(); };
        f.sharedHotkeyService = [this] { return hotkeys; };
        f.makeWebSocketService = [this](const WebSocketServiceConfig&) {
            // The fixture keeps a reference to each socket handed out, which lets a test drive and
            // inspect the very object the delegate was given.
            auto socket = std::make_shared<MockWebSocketService>(MockWebSocketService::MockConfig {});
            sockets.push_back(socket);
            return socket;
        };
        ServiceContainer::setFactories(f);
    }
    void TearDown() override
    {
        // The sockets go first and the event loop turns after that, so work still queued runs
        // while the test clock, defaults and factories are in place.
        sockets.clear();
        spinEvents();
        ServiceContainer::setFactories(saved);
        PermissionService::setExplanationPresenter(nullptr);
        Clock::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }
    static void spinEvents()
    {
        // Handling one event can queue another, so a single pass may not be enough. The count is
        // fixed: nothing here waits for a condition.
        for (int i = 0; i < 8; ++i)
            QCoreApplication::processEvents();
    }

    UserDefaults defaults { QString() };
    TestClock clock;
    ServiceContainer::Factories saved;
    std::shared_ptr<FakeHotkeyService> hotkeys = std::make_shared<FakeHotkeyService>();
    std::vector<std::shared_ptr<MockWebSocketService>> sockets;
};

TEST_F(ShellAppDelegateTest, AnAccountSwitchClosesTheSocketOpenedForThePreviousUser)
{
    AuthService auth(std::make_shared<InMemoryTokenStorage>());
    auth.setIsAuthenticated(true);
    auth.setCurrentUser(account("user-1", "a@example.com"));
    // Declared after auth, which the delegate is given, and therefore destroyed before it.
    TestShellAppDelegate delegate(auth, nullptr);
    delegate.setupAfterAuth();
    spinEvents();
    ASSERT_TRUE(delegate.serviceContainer);
    ASSERT_EQ(sockets.size(), 1u);
    auto socket = sockets.front();

    // Run as a task because the test itself has to move the clock: connect() is started here, and
    // the 1 s advance below lets it finish.
    TaskHandle connecting = TaskHandle::start([socket](CancellationToken token) { return socket->connect(token); });
    clock.advance(1s);
    spinEvents();
    ASSERT_TRUE(connecting.isFinished());
    ASSERT_TRUE(socket->isConnected());

    // What the account service posts when another user signs in.
    auth.setCurrentUser(account("user-2", "b@example.com"));
    // The new user is set before the notice goes out, so a handler that reads currentUser() finds
    // user-2.
    NotificationCenter::shared().post(NotificationNames::authUserDidChange);
    spinEvents();
    EXPECT_FALSE(socket->isConnected());
}

TEST_F(ShellAppDelegateTest, NotificationHandlersAnswerFromConstruction)
{
    AuthService auth(std::make_shared<InMemoryTokenStorage>());
    auth.setIsAuthenticated(true);
    TestShellAppDelegate delegate(auth, nullptr);
    delegate.setupAfterAuth();
    spinEvents();
    ASSERT_TRUE(delegate.recordingStore);

    auto& store = *delegate.recordingStore;
    // Raised and checked first, since the final expectation would otherwise hold even if no
    // handler answered.
    store.send(RecordingAction::showSessionTimeLimitWarning());
    ASSERT_TRUE(store.state().sessionTimeLimitWarning);
    // No event loop turn follows, so the handler has to clear the warning within post() itself.
    NotificationCenter::shared().post(NotificationNames::sessionWarningDismissedByUser);
    EXPECT_FALSE(store.state().sessionTimeLimitWarning);
}

} // namespace
