#pragma once

#include "support/FakeSyncManager.h"
#include "Async/Clock.h"
#include "Core/UserDefaults.h"
#include "Localization/LocalizationManager.h"
#include "Services/Feedback/FeedbackService.h"
#include "Services/Sync/SyncManagerProtocol.h"
#include "UI/Settings/SettingsWindow.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

// A settings window environment made of fakes, over a private store.
class SettingsWindowFixture : public ::testing::Test {
protected:
    // One store for every test of the executable: process-wide objects
    // (the localisation manager) keep the store they first saw.
    static UserDefaults& sharedStore()
    {
        static auto* store = new UserDefaults(QString());
        return *store;
    }

    void SetUp() override
    {
        defaults.removeAll();
        UserDefaults::setStandard(&defaults);
        Clock::setShared(&clock);
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
    }
    void TearDown() override
    {
        QCoreApplication::processEvents();
        Clock::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }

    SettingsEnvironment environment()
    {
        SettingsEnvironment env = SettingsEnvironment::standard();
        env.settings = &settings;
        env.suspendHotkeys = [this] { ++suspends; };
        env.resumeHotkeys = [this] { ++resumes; };
        env.isHotkeyTakenByAnotherProgram = [](qint64, qint64) { return false; };
        env.readMicrophones = [this]() -> QCoro::Task<std::optional<MicrophoneReading>> {
            std::optional<MicrophoneReading> copy = microphones; // a copy: co_return moves what it is given
            co_return copy;
        };
        env.currentUser = [this] { return account; };
        env.signInAddress = {};
        env.signInOpenerFailed = {};
        env.accountEvents = {};
        env.startLogin = [this]() -> QCoro::Task<std::optional<QUrl>> {
            ++logins;
            std::optional<QUrl> address = signInPageNoBrowserOpens; // a copy: co_return moves what it is given
            co_return address;
        };
        env.submitFeedback = [this](QString message) -> QCoro::Task<bool> {
            sentFeedback << message;
            if (feedbackError)
                throw *feedbackError;
            co_return false; // the result is not what decides "sent"
        };
        env.dangerZone = nullptr;
        env.track = [](const QString&, const QVariantMap&) {};
        env.openUrl = [this](const QUrl& url, QWidget*) { openedUrls << url; };
        env.sync.manager = &sync;
        env.sync.storedPassword = [this] { return storedPassword; };
        return env;
    }

    UserDefaults& defaults = sharedStore();
    std::optional<QString> user;
    FunctionCurrentUserProvider provider {[this] { return user; }};
    UserSettings settings {defaults, &provider};
    TestClock clock;
    FakeSyncManager sync;
    int suspends = 0;
    int resumes = 0;
    int logins = 0;
    // The page of a sign-in that no web browser opens.
    std::optional<QUrl> signInPageNoBrowserOpens;
    std::optional<MicrophoneReading> microphones = MicrophoneReading {};
    std::optional<AuthUser> account;
    QStringList sentFeedback;
    std::optional<FeedbackServiceError> feedbackError;
    QList<QUrl> openedUrls;
    std::optional<QString> storedPassword;
};
