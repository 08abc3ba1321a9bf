/*
 * Gives each test its own peer, commands client and page, and takes them down in dependency order.
 * Requests go from the page through the shared client to the inherited service, where
 * presetRequests() reads them back. A test calls openPage() first, because the lookup helpers
 * search the widget tree of the current page.
 */
#pragma once

// The voice-commands page against the test peer's command routes: a commands
// client installed as the shared one, English texts, command mode unset, and
// helpers to open the page and find its controls.

#include "Services/ClientTestFixture.h"

#include "Core/UserDefaults.h"
#include "Localization/LocalizationManager.h"
#include "Services/Commands/CommandsService.h"
#include "Services/Settings/UserSettings.h"
#include "UI/DesignSystem/Components/BrandButton.h"
#include "UI/VoiceCommands/VoiceCommandsView.h"
#include "support/FakeCommandsPeer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QJsonArray>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTest>

#include <memory>

class VoiceCommandsFixture : public ClientTestFixture {
protected:
    void SetUp() override
    {
        ClientTestFixture::SetUp();
        peer = std::make_unique<FakeCommandsPeer>(service);
        commands = std::make_unique<CommandsService>(tokens, CommandsService::Config {apiBase()});
        CommandsService::setShared(commands.get());
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
        // Matching by suffix also clears keys that carry a prefix, so a value stored by an earlier
        // test cannot set the mode here.
        for (const QString& key : UserDefaults::standard().keys()) {
            if (key.endsWith(QStringLiteral("smartModeEnabled")))
                UserDefaults::standard().remove(key);
        }
    }

    void TearDown() override
    {
        // The page goes while the shared client still exists, and spin() then runs pending
        // deletions. The shared pointer is cleared before the client is destroyed so that it never
        // dangles.
        page.reset();
        spin();
        UserSettings::setDefaultUserProvider(nullptr);
        CommandsService::setShared(nullptr);
        commands.reset();
        ClientTestFixture::TearDown();
    }

    static void spin()
    {
        // processEvents() alone may leave deleteLater() objects alive, so DeferredDelete events
        // are sent explicitly. Several rounds are run because handling one event can post another.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    static QString t(const char* key) { return LocalizationManager::shared().t(QString::fromLatin1(key)); }
    // Gives up after 10 seconds and returns false.
    static bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 10'000); }

    // Shows a new page and waits for its first load to end.
    VoiceCommandsView& openPage()
    {
        page = std::make_unique<VoiceCommandsView>();
        page->resize(760, 1100);
        page->show();
        // A timeout records a failure but does not stop the test, so the page is still returned.
        EXPECT_TRUE(waitFor([this] { return !page->loading(); }));
        spin();
        return *page;
    }

    template <typename T = QWidget> T* find(const char* name) const
    {
        return page->findChild<T*>(QString::fromLatin1(name));
    }
    bool shown(const char* name) const
    {
        QWidget* widget = find(name);
        // Visibility is judged relative to the page: a hidden ancestor below it counts, the state
        // of the page itself does not.
        return widget && widget->isVisibleTo(page.get());
    }
    // The named button must exist, as the result is dereferenced unchecked.
    QString buttonText(const char* name) const { return find<QAbstractButton>(name)->text(); }

    // The cards of the own-commands list, in order.
    QList<QWidget*> cards() const
    {
        QList<QWidget*> found;
        for (QWidget* child :
            find("presetCards")->findChildren<QWidget*>(QStringLiteral("presetCard"), Qt::FindDirectChildrenOnly)) {
            if (child->isVisibleTo(page.get()))
                found.append(child);
        }
        return found;
    }
    QWidget* card(const QString& id) const
    {
        // Searches visible cards only, so a hidden card yields nullptr.
        for (QWidget* c : cards()) {
            if (c->property("presetId").toString() == id)
                return c;
        }
        return nullptr;
    }

    QList<FakeRequest> presetRequests(const QByteArray& method, const QString& suffix = {}) const
    {
        return service.requests(method, FakeCommandsPeer::presetsPath + suffix);
    }

    static QJsonObject preset(const QString& id, const QString& trigger, bool active = true,
        const QString& prompt = QStringLiteral("Rewrite formally"), bool system = false)
    {
        QJsonObject held = FakeCommandsPeer::preset(id, trigger, active, prompt);
        // Replaces any is_system value already in the object.
        held.insert(QStringLiteral("is_system"), system);
        return held;
    }

    std::unique_ptr<FakeCommandsPeer> peer;
    std::unique_ptr<CommandsService> commands;
    std::unique_ptr<VoiceCommandsView> page;
};
