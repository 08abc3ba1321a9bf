/*
 * Lets onboarding tests run with time, permissions, settings and telemetry under their control.
 * SetUp points process-wide hooks at the fixture's members, so a test changes a member such as
 * microphone, trusted or userId and the next call of the hook sees the new value. What the views
 * report collects in sent, flushes and settingsOpened. Because those hooks capture the fixture,
 * TearDown must drain pending work before it resets them. FakeTap stands apart from the fixture
 * and passes key events straight to the installed handler.
 */
#pragma once

#include "Async/Clock.h"
#include "Core/UserDefaults.h"
#include "Platform/Input/KeyEventTap.h"
#include "Services/Permissions/PermissionService.h"
#include "UI/Onboarding/DictationTestStepView.h"
#include "UI/Onboarding/OnboardingEnvironment.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

// A tap that the test drives by hand.
class FakeTap : public KeyEventTap {
public:
    // Publishes itself through the caller's pointer, so a test can reach a tap that other code
    // creates and owns.
    explicit FakeTap(FakeTap** current) : m_current(current) { *m_current = this; }
    ~FakeTap() override
    {
        // A replacement may be built before the old tap is destroyed; by then the pointer names
        // the newer one and must stay.
        if (*m_current == this)
            *m_current = nullptr;
    }
    bool install(Handler handler, const QList<KeyGrab>& grabs) override
    {
        m_handler = std::move(handler);
        grabCount = int(grabs.size());
        return true;
    }
    void remove() override { m_handler = nullptr; }
    void setEnabled(bool) override { }
    bool isInstalled() const override { return bool(m_handler); }
    QList<KeyGrab> takenGrabs() const override { return {}; }

    void send(KeyTapEvent::Type type, quint16 keyCode, quint64 flags)
    {
        if (m_handler)
            m_handler(KeyTapEvent {type, keyCode, flags, false});
    }
    // Stays -1 until install runs, which tells "never installed" from "installed with no grabs".
    int grabCount = -1;

private:
    FakeTap** m_current;
    Handler m_handler;
};

// A fresh settings store, a test clock, a fake permission platform and an
// environment that records telemetry instead of sending it.
class OnboardingTest : public ::testing::Test {
protected:
    struct Sent {
        QString name;
        QVariantMap properties;
    };

    void SetUp() override
    {
        UserDefaults::setStandard(&defaults);
        Clock::setShared(&clock);
        auto& env = OnboardingEnvironment::current();
        env.track = [this](const QString& name, const QVariantMap& properties) { sent.push_back({name, properties}); };
        env.flushTelemetry = [this] { ++flushes; };
        env.currentUserId = [this] { return userId; };
        env.preferredLanguages = [] { return QStringList {"fr-FR", "en-US", "de", "it"}; };
        // Both launch-at-login hooks start out empty; a test that needs them sets its own.
        env.launchAtLoginEnabled = nullptr;
        env.registerLaunchAtLogin = nullptr;
        auto& p = PermissionService::platform();
        p.isTestMode = [] { return false; };
        // The probe runs on a pool thread while the test thread writes the flag, hence the atomic.
        p.microphoneAvailable = [this] { return microphone.load(); };
        p.accessibilityTrusted = [this] { return trusted; };
        p.openSettingsPane = [this](PermissionService::PrivacyPane) {
            ++settingsOpened;
            return true;
        };
        p.showExplanation = [](PermissionService::PrivacyPane, QString) { };
        // A test-dictation page reaches no real capture, socket or hotkeys.
        DictationTestStepView::controllerFactory() = [] {
            return std::make_unique<OnboardingRecordingController>(OnboardingRecordingController::Dependencies {});
        };
    }
    void TearDown() override
    {
        // The order matters: the first spin runs queued events, which may start pool work,
        // waitForDone lets that work end, and the second spin delivers its answers. Only then may
        // the hooks and the pointers to defaults and clock go, since late work could still use
        // them.
        spin();
        QThreadPool::globalInstance()->waitForDone();
        spin();
        PermissionService::platform() = PermissionService::defaultPlatform();
        DictationTestStepView::controllerFactory() = nullptr;
        OnboardingEnvironment::reset();
        Clock::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }
    static void spin()
    {
        // One event may post another, so a single pass could miss follow-ups; four passes cover
        // short chains.
        for (int i = 0; i < 4; ++i)
            QCoreApplication::processEvents();
    }
    // Lets the event loop run until done holds (a probe answers from another
    // thread); false after two seconds.
    static bool waitUntil(const std::function<bool()>& done)
    {
        // Measures real time, not the test clock: pool threads answer in real time, and a stopped
        // test clock would never end the wait.
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > 2000)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }
    std::vector<QString> names() const
    {
        std::vector<QString> result;
        for (const auto& s : sent)
            result.push_back(s.name);
        return result;
    }

    UserDefaults defaults {QString()};
    TestClock clock;
    std::vector<Sent> sent;
    int flushes = 0;
    int settingsOpened = 0;
    std::optional<QString> userId;
    std::atomic<bool> microphone {false};
    bool trusted = false;
};
