#pragma once

// The program's shell and scene on the test display beside another
// application, for the tables of what the program shows by itself. Include
// it before anything else of X11: it brings Xlib in last.
#include "ShellTestSupport.h"

#include "App/MurmeloApp.h"
#include "App/PermissionExplanationDialog.h"
#include "Async/AsyncEvent.h"
#include "Async/TaskHandle.h"
#include "Core/NotificationNames.h"
#include "Data/Persistence/ModelContext.h"
#include "Services/Update/Updater.h"
#include "UI/Auth/AuthWindow.h"
#include "UI/MainWindow/MainSceneWindow.h"
#include "UI/Panels/UpdateResultDialog.h"
#include "UI/Settings/DangerZoneOperations.h"
#include "UI/StatusItem/StatusItem.h"
#include "UI/WindowRegistry.h"

#include <QApplication>
#include <QJsonObject>
#include <QMessageBox>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QThread>
#include <QThreadPool>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

// Xlib last (its macros); the file is compiled on its own.
#include <X11/Xlib.h>

#include "support/AnotherApplication.h"

// The shell with the platform and the recording machinery replaced where
// they would reach outside the test; no tray unless a test says so, and the
// keyboard access that the permission alert asks for is missing.
class ShellUnderTest : public WithRecordedMachinery<ShellAppDelegate> {
public:
    using WithRecordedMachinery::WithRecordedMachinery;

    int alerts = 0;
    // Whether the main window was shown when the alert came up.
    bool mainWindowShownAtTheAlert = false;
    bool trusted = false;
    // Whether the desktop has a system tray.
    bool tray = false;
    // The microphone as the permission service tells it, instead of granted.
    bool microphoneFromTheService = false;
    QStringList arguments {QStringLiteral("murmelo")};

protected:
    bool isTrayAvailable() const override { return tray; }
    bool isProcessTrustedForAccessibility() const override { return trusted; }
    PermissionStatus currentMicrophonePermissionStatus() const override
    {
        return microphoneFromTheService ? ShellAppDelegate::currentMicrophonePermissionStatus()
                                        : PermissionStatus::granted;
    }
    QStringList processArguments() const override { return arguments; }
    QString buildVersion() const override { return "42"; }
    void startNetworkMonitoring() override { }
    void startPeriodicErrorUpload() override { }
    bool runPermissionAlert(const QString&, const QString&, const QString&, const QString&) override
    {
        ++alerts;
        mainWindowShownAtTheAlert = mainWindow() && mainWindow()->isVisible();
        return false;
    }
};

template <typename Row>
class WindowsShownByThemselvesFixture
    : public ShellFixture<ShellUnderTest, BesideAnotherApplication<::testing::TestWithParam<Row>>> {
protected:
    using Fixture = ShellFixture<ShellUnderTest, BesideAnotherApplication<::testing::TestWithParam<Row>>>;
    using Fixture::auth;
    using Fixture::clock;
    using Fixture::container;
    using Fixture::defaults;
    using Fixture::launch;
    using Fixture::launchAuth;
    using Fixture::other;
    using Fixture::permissions;
    using Fixture::shell;

    void adjustFactories(ServiceContainer::Factories& f) override
    {
        f.makePermissionService = [this] { return permissionService ? permissionService : permissions; };
    }
    void TearDown() override
    {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible())
                window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        scene.reset();
        Fixture::TearDown();
    }
    void letGoOfTheShell() override
    {
        windows.reset();
        AnotherApplication::spinUntil([] { return false; }, 100);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static bool viewable(QWidget* window)
    {
        return window && window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed();
    }

    // The application scene, started: the auth window opens at once (the
    // user started the program) and the session check asks the service.
    void startScene()
    {
        windows = std::make_unique<WindowRegistry>();
        scene = std::make_unique<MurmeloApp>(*launchAuth, *launch, *windows, defaults);
        scene->initialize(container);
        scene->start();
    }
    QWidget* authWindow() const { return windows ? windows->window(QStringLiteral("auth")) : nullptr; }

    // The program's windows on screen.
    static QList<QWidget*> shownWindows()
    {
        QList<QWidget*> shown;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible())
                shown << window;
        return shown;
    }
    static std::string titlesOf(const QList<QWidget*>& windows)
    {
        std::string titles;
        for (const QWidget* window : windows)
            titles += std::string(window->metaObject()->className()) + " " + std::to_string(window->width()) + "x"
                + std::to_string(window->height()) + "; ";
        return titles;
    }

    // The session's answer comes (held by gate until then, when one is
    // given), and the set-up after it runs.
    void theSessionIsAnswered(const std::shared_ptr<FakeGate>& gate = nullptr)
    {
        if (gate)
            gate->open();
        ASSERT_TRUE(AnotherApplication::spinUntil([&] { return auth->isAuthenticated(); }));
        clock.advance(MurmeloApp::sessionCheckPause);
        ASSERT_TRUE(AnotherApplication::spinUntil([&] { return shell->serviceContainer != nullptr; }));
    }

    // Launched and set up with a session, the main window open (there is no
    // tray) and the user in it.
    void setUpWithTheUserInTheMainWindow()
    {
        defaults.setValue(QStringLiteral("onboardingCompleted"), true);
        shell->trusted = true;
        startScene();
        // The launch's window comes up with the keyboard (the user started
        // the program) before the session check ends and hides it.
        ASSERT_TRUE(AnotherApplication::spinUntil([&] { return viewable(authWindow()); }));
        ASSERT_TRUE(AnotherApplication::spinUntil([&] { return authWindow()->isActiveWindow(); }));
        ASSERT_TRUE(AnotherApplication::spinUntil([&] { return auth->isAuthenticated(); }));
        clock.advance(MurmeloApp::sessionCheckPause);
        ASSERT_TRUE(AnotherApplication::spinUntil([&] { return viewable(shell->mainWindow()); }));
        ASSERT_TRUE(AnotherApplication::spinUntil([&] { return !viewable(authWindow()); }));
        ASSERT_NO_FATAL_FAILURE(other.userComesBackTo(shell->mainWindow()));
    }
    // A new main window, viewable, other than before.
    QWidget* newMainWindow(const QWidget* before) const
    {
        QWidget* window = shell->mainWindow();
        return viewable(window) && window != before ? window : nullptr;
    }

    // The permission service instead of the fake, when a test sets one.
    std::shared_ptr<PermissionServiceProtocol> permissionService;
    std::unique_ptr<WindowRegistry> windows;
    std::unique_ptr<MurmeloApp> scene;
};
