/*
 * Builds the main window's view and hands it the factories for its pages, sheets, menu and
 * banners. The factories run later than this function, so they hold the model context through a
 * guarded pointer and not by reference. What a factory needs from the view, such as opening the
 * settings or going back, arrives as a callback, which is wired to the new widget's signals or
 * constructor. The shared services are looked up inside the factories, except for the tag manager,
 * which goes straight to the view.
 */
#include "App/MainWindowContent.h"

#include "App/QuitRunner.h"

#include "Data/Persistence/ModelContext.h"
#include "Features/History/RecordDeletion.h"
#include "Services/Auth/AuthService.h"
#include "Services/Metrics/MetricsService.h"
#include "Services/Tags/TagManager.h"
#include "UI/MainWindow/MainWindowView.h"
#include "UI/Panels/AIPromptSheet.h"
#include "UI/Panels/AccountDropdownView.h"
#include "UI/Panels/ConsentBannerState.h"
#include "UI/Panels/MainWindowBanners.h"
#include "UI/Panels/UpdateBannerState.h"
#include "UI/RecordDetail/RecordDetailView.h"
#include "UI/Settings/SettingsWindow.h"
#include "UI/StatusItem/StatusItem.h"
#include "UI/Usage/UsageStandaloneSheet.h"
#include "UI/VoiceCommands/VoiceCommandsView.h"

#include <QPointer>

QWidget* makeMainWindowContent(HistoryStore& history, ModelContext& context, QWidget* parent)
{
    // Turns null by itself when the context is destroyed. The lambdas below copy this pointer, so
    // each has to test it before using the context.
    QPointer<ModelContext> store(&context);
    MainWindowView::Factories factories;
    factories.recordPage = [store](const QUuid& recordId, std::function<void()> onBack, QWidget* pageParent) -> QWidget* {
        if (!store)
            return nullptr;
        // The page takes the context by reference, which is why the test above comes first.
        // Without a context the factory returns null, and the view gets no page.
        auto* page = new RecordDetailView(recordId, *store, pageParent);
        page->setShowsBackButton(true);
        // The handlers check the context again because they run when the user deletes something,
        // long after the page was built. Without a context nothing is deleted and the result is
        // empty.
        page->setDeleteHandlers(
            [store](const std::shared_ptr<TranscriptionRecord>& record) -> std::optional<QString> {
                if (!store)
                    return std::nullopt;
                return RecordDeletion::deleteRecord(*store, record);
            },
            [store](const std::shared_ptr<TranscriptionRecord>& record) -> std::optional<QString> {
                if (!store)
                    return std::nullopt;
                return RecordDeletion::deleteAudio(*store, record);
            });
        page->setAIPromptSheetFactory(
            [](const std::shared_ptr<TranscriptionRecord>& record, RecordDetailView::AIResultHandler onResult,
                QWidget* sheetParent) -> QDialog* {
                return new AIPromptSheet(record, std::move(onResult), sheetParent);
            });
        // Both signals are queued, so the list may delete the page in onBack.
        QObject::connect(page, &RecordDetailView::backRequested, page, [onBack] { onBack(); });
        QObject::connect(page, &RecordDetailView::recordDeleted, page, [onBack] { onBack(); });
        return page;
    };
    factories.settingsSheet = [store](std::optional<SettingsDestination> destination, QWidget* sheetParent) -> QDialog* {
        // The settings sheet differs from the other sheets here: it is built even when the context
        // is gone, and its environment then receives a null pointer.
        return new SettingsWindow(destination, SettingsEnvironment::standard(store.data()), sheetParent);
    };
    factories.voiceCommandsPage = [](QWidget* pageParent) -> QWidget* {
        auto* page = new VoiceCommandsView;
        // The view is constructed without a parent, so it is given one afterwards. From then on
        // the parent owns it.
        page->setParent(pageParent);
        return page;
    };
    factories.accountMenu = [](bool compact, std::function<void(std::optional<SettingsDestination>)> openSettings,
                                std::function<void()> openUsage, QWidget* menuParent) -> QWidget* {
        auto* account = new AccountDropdownView(
            AuthService::shared(), compact,
            [openSettings](std::optional<QString> destination) {
                if (!destination)
                    openSettings(std::nullopt);
                else if (*destination == AccountDropdownView::usageDestination)
                    openSettings(SettingsDestination::usage);
            },
            openUsage, menuParent);
        // Without a tray its menu's Quit is nowhere to be seen: the window offers it.
        if (!StatusItem::isTrayAvailable())
            account->setQuit([] { QuitRunner::quitAskingFirst(); });
        return account;
    };
    factories.usageSheet = [store](QWidget* sheetParent) -> QDialog* {
        if (!store)
            return nullptr;
        return new UsageStandaloneSheet(
            *store, [] { return std::shared_ptr<MetricsServiceProtocol>(MetricsService::shared()); },
            [] {
                const auto user = AuthService::shared().currentUser();
                return user ? user->id : QString();
            },
            sheetParent);
    };
    factories.banners = [](std::function<void(SettingsDestination)> openSettings, QWidget* bannersParent) -> QWidget* {
        // Set before the banners are constructed, so that the shared consent state can already ask
        // for the sync key when they first use it.
        ConsentBannerState::shared().setSyncKeyQuery(ConsentBannerState::syncEngineKeyQuery());
        // Enhanced recognition is switched on the settings' start page.
        QPointer<MainWindowView> window = qobject_cast<MainWindowView*>(bannersParent);
        MainWindowBanners::Actions actions {
            [openSettings] { openSettings(SettingsDestination::sync); },
            [window] {
                if (window)
                    window->openSettings(std::nullopt);
            },
        };
        return new MainWindowBanners(
            UpdateBannerState::shared(), ConsentBannerState::shared(), std::move(actions), bannersParent);
    };
    return new MainWindowView(history, TagManager::shared(), std::move(factories), {}, parent);
}
