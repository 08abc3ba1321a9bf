// The application shell: launch and quit, the status item through sign-in and
// sign-out, the teardown, the windows, the permission alert, the one-time
// migrations, launch at login and the "murmelo" links. The account service is
// the real one against the test peer.
#include "ShellTestSupport.h"
#include "support/AudioTestSupport.h"
#include "support/FakeService.h"
#include "support/PeerBrowser.h"

#include "App/AccountLaunchAuthentication.h"
#include "App/ApplicationQuitShortcut.h"
#include "App/QuitRunner.h"
#include "App/AppDelegateLaunch.h"
#include "App/MainWindowContent.h"
#include "App/MurmeloApp.h"
#include "App/ShellAppDelegate.h"
#include "App/UrlSchemeRouter.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Features/Recording/RecordingSideEffects.h"
#include "Features/Recording/RecordingTestSupport.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/Audio/AudioServiceProtocol.h"
#include "Async/Clock.h"
#include "Async/Sleep.h"
#include "Core/NotificationNames.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Repository/DataContainer.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Appearance/Appearance.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Logging/LogUploader.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Network/NetworkMonitorService.h"
#include "Services/Network/TlsTrust.h"
#include "Services/Permissions/PermissionService.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Transcription/MockWebSocketService.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/StatusItem/StatusItem.h"
#include "UI/WindowRegistry.h"
#include "Features/History/HistoryStore.h"
#include "UI/MainWindow/MainSceneWindow.h"
#include "UI/MainWindow/MainWindowView.h"
#include "UI/RecordDetail/RecordDetailView.h"
#include "Data/Models/TranscriptionRecord.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <QThread>

#include <csignal>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

QStringList menuLines(const QMenu* menu)
{
    QStringList lines;
    if (!menu)
        return lines;
    for (const QAction* item : menu->actions())
        lines << (item->isSeparator() ? QStringLiteral("-") : item->text());
    return lines;
}

class FakeLoginItem : public LoginItemService {
public:
    LoginItemStatus status() const override { return current; }
    std::optional<QString> registerItem() override
    {
        calls << "register";
        if (failure)
            return failure;
        current = LoginItemStatus::enabled;
        return std::nullopt;
    }
    std::optional<QString> unregisterItem() override
    {
        calls << "unregister";
        if (failure)
            return failure;
        current = LoginItemStatus::notRegistered;
        outdated = false;
        return std::nullopt;
    }
    bool holdsOutdatedEntry() const override { return outdated; }
    LoginItemStatus current = LoginItemStatus::notRegistered;
    bool outdated = false;
    std::optional<QString> failure;
    QStringList calls;
};

// A pending queue that says when it is stopped (destroyed).
class CountedPendingQueue : public PendingTranscriptionManagerProtocol {
public:
    explicit CountedPendingQueue(int& live)
        : live(live)
    {
        ++live;
    }
    ~CountedPendingQueue() override { --live; }
    void start(ModelContext*) override { }
    int& live;
};

// The shell with the platform and the recording machinery replaced where
// they would reach outside the test.
// A silent microphone that counts its starts too.
class CountingCapture : public NoCapture {
public:
    QCoro::Task<Channel<AudioChunk>> startCapture() override
    {
        ++starts;
        co_return Channel<AudioChunk> {};
    }
    int starts = 0;
};

class ShellUnderTest : public WithRecordedMachinery<ShellAppDelegate> {
public:
    using WithRecordedMachinery::WithRecordedMachinery;

    bool testMode = false;
    bool trusted = true;
    bool alertAnswer = true;
    PermissionStatus microphone = PermissionStatus::granted;
    QStringList arguments {"murmelo"};
    bool trayAvailable = true;
    int livePendingQueues = 0;
    QString alertText;
    bool realRecording = false; // the store runs the real recording handler
    bool realAlert = false; // the permission alert is the program's own message box

    using ShellAppDelegate::checkPermissionsAfterAuth;
    using ShellAppDelegate::permissionAlertLookInterval;
    using ShellAppDelegate::setupHotkeyListener;

protected:
    bool isTestMode() const override { return testMode; }
    QStringList processArguments() const override { return arguments; }
    bool isTrayAvailable() const override { return trayAvailable; }
    bool isProcessTrustedForAccessibility() const override { return trusted; }
    PermissionStatus currentMicrophonePermissionStatus() const override { return microphone; }
    QString buildVersion() const override { return "42"; }
    void startNetworkMonitoring() override { }
    bool runPermissionAlert(
        const QString& message, const QString& informative, const QString& first, const QString& second) override
    {
        log.add("alert " + message + " / " + first + " / " + second);
        alertText = informative;
        if (realAlert)
            return ShellAppDelegate::runPermissionAlert(message, informative, first, second);
        return alertAnswer;
    }
    void openMicrophoneSettings() override { log.add("openMicrophoneSettings"); }
    RecordingStore::SideEffectFunction recordingSideEffects(std::shared_ptr<RecordingSideEffects> handler) override
    {
        if (realRecording)
            return ShellAppDelegate::recordingSideEffects(std::move(handler));
        return [](RecordingAction, RecordingState) -> QCoro::Task<std::optional<Channel<RecordingAction>>> {
            co_return std::nullopt;
        };
    }
    std::unique_ptr<PendingTranscriptionManagerProtocol> makePendingTranscriptionManager(
        std::shared_ptr<TokenStorageProtocol>) override
    {
        return std::make_unique<CountedPendingQueue>(livePendingQueues);
    }
    std::optional<quint64> installKeyDownMonitor(bool local) override
    {
        log.add(local ? "monitor.install local" : "monitor.install global");
        return ++monitors;
    }
    void removeKeyDownMonitor(quint64 token) override { log.add(QStringLiteral("monitor.remove %1").arg(token)); }

private:
    quint64 monitors = 0;
};

class ShellLifecycleTest : public ShellFixture<ShellUnderTest> {
protected:
    void SetUp() override
    {
        ShellFixture::SetUp();
        if (HasFatalFailure())
            return;
        auth->setBrowserOpener(
            [](QUrl) -> QCoro::Task<WebBrowserOpener::Verdict> { co_return WebBrowserOpener::Verdict::opened; });
        shell->setLoginItemService(std::make_unique<FakeLoginItem>());
        authWindowRequests = NotificationCenter::shared().observe(
            NotificationNames::showAuthWindow, nullptr, [this](const Notification&) { ++authWindowsAsked; });
    }
    void adjustFactories(ServiceContainer::Factories& f) override
    {
        f.makeAudioService = [this] { return capture; };
        f.makeWebSocketService = [this](const WebSocketServiceConfig&) {
            auto socket = std::make_shared<MockWebSocketService>(socketConfig);
            sockets.push_back(socket);
            return socket;
        };
    }

    void TearDown() override
    {
        // Windows a test replaced (closed, deleted later) go with it: their
        // history views must not outlive the test's store into the next one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        NotificationCenter::shared().removeObserver(authWindowRequests);
        ShellFixture::TearDown();
    }

    // The scene's own start asks for a session too: where its answer comes
    // first, this one is dropped and the scene's session is the one in force.
    void signInAnonymously()
    {
        QCoro::waitFor(joinAnonymousSession(*auth));
        ASSERT_TRUE(auth->isAuthenticated());
    }
    static QCoro::Task<void> joinAnonymousSession(AuthService& service)
    {
        try {
            co_await service.createAnonymousSession();
        } catch (const AnonymousSessionDropped&) {
        }
    }

    // The application scene, started, with the real main-window content.
    std::unique_ptr<MurmeloApp> startSceneWithMainWindowContent(WindowRegistry& windows)
    {
        auto scene = std::make_unique<MurmeloApp>(*launchAuth, *launch, windows, defaults);
        scene->initialize(container);
        scene->start();
        MurmeloApp* started = scene.get();
        shell->setMainWindowContentFactory([started](ModelContext* context, QWidget* parent) {
            return makeMainWindowContent(*started->historyStore(), *context, parent);
        });
        return scene;
    }

    void finish(TaskHandle task)
    {
        QCoro::waitFor(task.finished());
        ASSERT_TRUE(task.isFinished());
        spin();
    }

    QMenu* menu() const { return shell->statusItem() ? shell->statusItem()->menu() : nullptr; }

    // The microphone recording `id` of a meeting under way: one chunk on
    // disk, and the early metadata its start saves, of the account `owner`.
    void meetingAudioOnDisk(RecordingSideEffects& handler, const QString& id, const QString& owner)
    {
        ASSERT_TRUE(beginMicRecording(handler, id, clock.wallNow(), owner));
        handler.audioFileWriter->startWriting();
        handler.audioFileWriter->writeChunk(QByteArray(3200, '\x02'));
    }

    std::shared_ptr<CountingCapture> capture = std::make_shared<CountingCapture>();
    MockWebSocketService::MockConfig socketConfig {};
    std::vector<std::shared_ptr<MockWebSocketService>> sockets;
    NotificationCenter::Token authWindowRequests {};
    int authWindowsAsked = 0;
};

TEST_F(ShellLifecycleTest, LaunchShowsThePreSignInMenuAndAnEarlyQuitOnlyEnds)
{
    shell->applicationDidFinishLaunching();
    ASSERT_TRUE(shell->statusItem());
    EXPECT_EQ(shell->statusItem()->symbolName(), "mic.circle");
    EXPECT_EQ(menuLines(menu()), (QStringList {t("menu.signIn"), "-", t("menu.quit")}));
    EXPECT_TRUE(launch->fallbackScheduled());

    // Signed in with onboarding unfinished: continue it, or log out. The menu
    // built at launch follows when it next opens.
    signInAnonymously();
    emit menu()->aboutToShow();
    EXPECT_EQ(
        menuLines(menu()), (QStringList {t("menu.continueOnboarding"), "-", t("menu.logOut"), "-", t("menu.quit")}));

    // Quitting before any set-up touches nothing that is not there.
    shell->applicationWillTerminate();
    EXPECT_EQ(hotkeys->stops, 0);
    EXPECT_TRUE(shell->log.calls.isEmpty());
}

// A switch of the interface language words the menu the tray holds at once,
// before it opens again, both ways and before and after the set-up: every
// item, the hotkey line included, and the hotkey line is still the one its
// later rewrites find.
TEST_F(ShellLifecycleTest, TheTrayMenuFollowsTheInterfaceLanguageAtOnce)
{
    LocalizationManager& localization = LocalizationManager::shared();
    const QString before = localization.locale();
    localization.setLocale("en");
    shell->applicationDidFinishLaunching();
    localization.setLocale("de");
    EXPECT_EQ(menuLines(menu()), (QStringList {"Anmelden…", "-", "Murmelo beenden"}));
    localization.setLocale("en");
    EXPECT_EQ(menuLines(menu()), (QStringList {"Sign In…", "-", "Quit Murmelo"}));

    signInAnonymously();
    shell->setupAfterAuth();
    spin();
    const QStringList english = menuLines(menu());
    ASSERT_EQ(english.size(), 6);
    ASSERT_TRUE(english[0].startsWith("Hotkey: ")) << english[0].toStdString();
    const QString hotkeyAndState = english[0].mid(QString("Hotkey: ").size());
    EXPECT_TRUE(english[2].startsWith("Language: ")) << english[2].toStdString();
    const QString languageName = english[2].mid(QString("Language: ").size());
    EXPECT_EQ(english.mid(3), (QStringList {"Enhanced recognition", "-", "Quit Murmelo"}));

    localization.setLocale("de");
    EXPECT_EQ(menuLines(menu()),
        (QStringList {"Tastenkürzel: " + hotkeyAndState, "-", "Sprache: " + languageName, "Verbesserte Erkennung",
            "-", "Murmelo beenden"}));
    shell->updateHotkeyMenuItem("Right Super", false);
    EXPECT_EQ(menuLines(menu()).first(), "Tastenkürzel: Right Super ✗");
    // Another account's menu, built in German, keeps the line.
    NotificationCenter::shared().post(NotificationNames::authUserDidChange);
    spin();
    EXPECT_EQ(menuLines(menu()).first(), "Tastenkürzel: Right Super ✗");

    localization.setLocale("en");
    EXPECT_EQ(menuLines(menu()),
        (QStringList {"Hotkey: Right Super ✗", "-", "Language: " + languageName, "Enhanced recognition", "-",
            "Quit Murmelo"}));
    localization.setLocale(before);
}

TEST_F(ShellLifecycleTest, SetUpBuildsTheFullMenuAndTheTeardownLeavesNoLoopRunning)
{
    shell->applicationDidFinishLaunching();
    signInAnonymously();
    shell->setupAfterAuth();
    spin();
    ASSERT_TRUE(shell->serviceContainer);
    const QStringList full = menuLines(menu());
    ASSERT_EQ(full.size(), 6);
    EXPECT_TRUE(full[0].startsWith(t("settings.hotkey") + ": ")) << full[0].toStdString();
    EXPECT_EQ(full.mid(1), (QStringList {"-", full[2], t("settings.enhancedRecognition"), "-", t("menu.quit")}));
    EXPECT_TRUE(full[2].startsWith(t("menu.language")));
    // Another account signing in rebuilds the menu; the hotkey line stays.
    NotificationCenter::shared().post(NotificationNames::authUserDidChange);
    spin();
    EXPECT_EQ(menuLines(menu()), full);
    EXPECT_EQ(shell->livePendingQueues, 1);
    EXPECT_EQ(LogUploader::shared().periodicUploadLoopCount(), 1u);
    ASSERT_TRUE(shell->stateObservationTask);
    const TaskHandle observation = *shell->stateObservationTask;
    shell->openMainWindow();
    ASSERT_TRUE(shell->mainWindow());

    shell->teardownAfterLogout();
    spin();
    EXPECT_FALSE(shell->serviceContainer);
    EXPECT_FALSE(shell->recordingStore);
    EXPECT_FALSE(shell->stateObservationTask);
    EXPECT_TRUE(observation.isCancelled());
    EXPECT_FALSE(shell->accessibilityPollTask);
    EXPECT_FALSE(shell->settingsObserver);
    EXPECT_FALSE(shell->hotkeyDidChangeObserver);
    EXPECT_FALSE(shell->escapeMonitor);
    EXPECT_FALSE(shell->localEscapeMonitor);
    EXPECT_FALSE(shell->meetingAlertCoordinator);
    EXPECT_FALSE(shell->floatingPillWindowController);
    EXPECT_EQ(shell->livePendingQueues, 0);
    EXPECT_EQ(LogUploader::shared().periodicUploadLoopCount(), 0u);
    EXPECT_GE(hotkeys->stops, 1);
    EXPECT_TRUE(shell->log.has("coordinator.stop"));
    EXPECT_TRUE(shell->log.has("pill.orderOutPanel"));
    EXPECT_FALSE(shell->mainWindow());
    EXPECT_EQ(shell->statusItem()->symbolName(), "mic.circle");

    // A second teardown (a forced re-login during sign-out) finds nothing to do.
    shell->log.clear();
    shell->teardownAfterLogout();
    EXPECT_TRUE(shell->log.calls.isEmpty());

    // A new set-up starts each loop once again.
    shell->setupAfterAuth();
    spin();
    EXPECT_EQ(shell->livePendingQueues, 1);
    EXPECT_EQ(LogUploader::shared().periodicUploadLoopCount(), 1u);
    EXPECT_EQ(shell->log.count("coordinator.start"), 1);
    ASSERT_TRUE(shell->stateObservationTask);
    EXPECT_FALSE(shell->stateObservationTask->isFinished());

    // Quitting stops what runs; nothing is cleared.
    const int stops = hotkeys->stops;
    shell->applicationWillTerminate();
    EXPECT_TRUE(shell->stateObservationTask->isCancelled());
    EXPECT_EQ(hotkeys->stops, stops + 1);
    EXPECT_EQ(shell->log.count("coordinator.stop"), 1);
    EXPECT_TRUE(shell->serviceContainer);
    // What the quit stopped has ended by the time its work is over, while the
    // event loop still runs: nothing is left waiting for a turn that never comes.
    QCoro::waitFor(shell->stoppedTasksEnded());
    EXPECT_TRUE(shell->stateObservationTask->isFinished());
    EXPECT_EQ(shell->recordingStore->activeTaskCount(), 0u);
}

// A recording of the old account does not run on after its store is gone.
TEST_F(ShellLifecycleTest, TeardownEndsARunningRecordingAndNothingOpensAfterIt)
{
    shell->realRecording = true;
    signInAnonymously();
    shell->setupAfterAuth();
    spin();
    ASSERT_TRUE(shell->recordingStore);
    std::weak_ptr<RecordingStore> idleStore = shell->recordingStore;
    std::weak_ptr<RecordingSideEffects> idleHandler = shell->recordingHandler;
    shell->teardownAfterLogout();
    spin();
    EXPECT_EQ(capture->stops, 0);
    // Nothing of the old account's recording machinery is left behind.
    EXPECT_TRUE(idleStore.expired());
    EXPECT_TRUE(idleHandler.expired());

    // The account ends while its run waits for a slow connection.
    socketConfig.connectionDelay = 5;
    shell->setupAfterAuth();
    spin();
    UserSettings::shared().setLanguageExplicitlySelected(true);
    NetworkMonitorService::shared().applyReachability(NetworkMonitorService::Reachability::Online);
    shell->serviceContainer->tokenStorage->setAccessToken(QStringLiteral("token-1"));
    shell->recordingStore->send(RecordingAction::startRecording());
    for (int i = 0; i < 200 && capture->starts == 0; ++i)
        spin(1);
    ASSERT_EQ(capture->starts, 1);
    ASSERT_TRUE(shell->recordingStore->state().isBusy());
    std::weak_ptr<RecordingStore> runStore = shell->recordingStore;
    std::weak_ptr<RecordingSideEffects> runHandler = shell->recordingHandler;
    shell->teardownAfterLogout();

    // Long after the teardown nothing of that run is left open or opens again.
    for (int i = 0; i < 100; ++i) {
        clock.advance(200ms);
        spin(2);
    }
    EXPECT_EQ(capture->starts, 1);
    EXPECT_GE(capture->stops, 1);
    for (const auto& socket : sockets)
        EXPECT_FALSE(socket->isConnected());
    // The ended run's store and handler are freed, not kept by their own tasks.
    EXPECT_TRUE(runStore.expired());
    EXPECT_TRUE(runHandler.expired());
}

// A meeting stopped less than 90 s before the quit still waits for its
// result: the quit keeps it for its account (the text received in its
// record, its audio pending for a later transcription) instead of dropping it
// with its time-out.
TEST_F(ShellLifecycleTest, QuitKeepsAStoppedMeetingThatWaitsForItsResult)
{
    shell->realRecording = true;
    signInAnonymously();
    shell->setupAfterAuth();
    spin();
    const std::shared_ptr<RecordingSideEffects> handler = shell->recordingHandler.lock();
    ASSERT_TRUE(handler);
    const QString owner = auth->currentUser()->id;
    auto received = std::make_shared<TextTranscriptionClient>();
    received->best = QStringLiteral("quartz lantern");
    handler->webSocketService = received;
    // The meeting as its stop left it: its record processing, its audio on
    // disk, its time-out running.
    auto record = TranscriptionRecord::recordingInProgress(owner, QStringLiteral("Calls"), true);
    record->setStatus(QString::fromLatin1(TranscriptionRecord::StatusProcessing));
    container->mainContext().insert(record);
    container->mainContext().save();
    const QString audioId = newRecordingId();
    ASSERT_NO_FATAL_FAILURE(meetingAudioOnDisk(*handler, audioId, owner));
    handler->meetingDeferredFinalization = true;
    handler->meetingDeferredRecordId = record->id();
    handler->meetingDeferredSessionId = QStringLiteral("sess-q");
    handler->meetingDeferredSessionStartTime = clock.wallNow();
    handler->meetingDeferredAudioRetainedId = audioId;
    handler->meetingDeferredWasConfirmed = true;
    const TaskHandle timeout = TaskHandle::start(
        [](CancellationToken token) -> QCoro::Task<void> { co_await sleepFor(std::chrono::seconds(90), token); });
    handler->meetingDeferredTimeoutTask = timeout;
    clock.advance(4s);

    shell->applicationWillTerminate();
    QCoro::waitFor(shell->stoppedTasksEnded());
    EXPECT_TRUE(timeout.isFinished());
    EXPECT_FALSE(handler->meetingDeferredFinalization);
    EXPECT_EQ(received->disconnects, 1);
    FetchDescriptor byId;
    byId.predicate = Predicate::equals(QStringLiteral("id"), QVariant::fromValue(record->id()));
    const auto kept = container->mainContext().fetch<TranscriptionRecord>(byId);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.front()->text(), QStringLiteral("quartz lantern"));
    EXPECT_EQ(kept.front()->status(), QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription));
    EXPECT_EQ(kept.front()->pendingAudioId(), audioId);
    EXPECT_EQ(kept.front()->durationMs(), 100); // its one chunk of audio, not the 4 s it waited
    QCoro::waitFor(AudioFileWriter::waitUntilClosed(audioId));
    const auto metadata = AudioFileWriter::readMetadata(audioId);
    ASSERT_TRUE(metadata);
    EXPECT_TRUE(metadata->isPending());
    EXPECT_EQ(metadata->chunkCount, 1);
    EXPECT_EQ(metadata->userId, owner);
}

// The quit comes while a two-channel meeting's stop is under way, its
// microphone still closing: whether the microphone closes a moment into the
// quit or not before the quit ends, the text received is in the meeting's
// record and its audio is pending before the process ends.
class ShellLifecycleQuitDuringStopTest : public ShellLifecycleTest, public ::testing::WithParamInterface<bool> {
};

TEST_P(ShellLifecycleQuitDuringStopTest, QuitDuringAMeetingsStopKeepsTheMeeting)
{
    const bool microphoneClosesDuringTheQuit = GetParam();
    class SlowToCloseMicrophone : public NoCapture {
    public:
        QCoro::Task<void> stopCapture() override
        {
            ++stops;
            co_await closed;
        }
        AsyncEvent closed;
    };
    shell->realRecording = true;
    signInAnonymously();
    shell->setupAfterAuth();
    spin();
    const std::shared_ptr<RecordingSideEffects> handler = shell->recordingHandler.lock();
    ASSERT_TRUE(handler && shell->recordingStore);
    const QString owner = auth->currentUser()->id;
    auto received = std::make_shared<TextTranscriptionClient>();
    received->best = QStringLiteral("quartz lantern");
    received->labeled = QStringLiteral("Speaker 1: quartz lantern");
    handler->webSocketService = received;
    auto microphone = std::make_shared<SlowToCloseMicrophone>();
    handler->audioService = microphone;
    // A two-channel meeting in its session, as its start left it.
    auto record = TranscriptionRecord::recordingInProgress(owner, QStringLiteral("Calls"), true);
    record->setSessionId(QStringLiteral("sess-m"));
    container->mainContext().insert(record);
    container->mainContext().save();
    const QString audioId = newRecordingId();
    ASSERT_NO_FATAL_FAILURE(meetingAudioOnDisk(*handler, audioId, owner));
    handler->recordingRunId = QStringLiteral("meet0q01");
    handler->runStartedAt = clock.wallNow();
    handler->didLogRunEndMarker = false;
    handler->currentSessionId = QStringLiteral("sess-m");
    handler->sessionStartTime = clock.wallNow();
    handler->activeRecordId = record->id();
    handler->setDualChannelActive(true);
    handler->meetingManager.midSessionDetected(QStringLiteral("Calls"));
    handler->meetingManager.startedCapturing();
    handler->meetingManager.serverConfirmed();

    shell->recordingStore->send(RecordingAction::stopRecording());
    for (int i = 0; i < 200 && microphone->stops == 0; ++i)
        spin(1);
    ASSERT_EQ(microphone->stops, 1);

    shell->applicationWillTerminate();
    const TaskHandle quit = TaskHandle::start(
        [this](CancellationToken) -> QCoro::Task<void> { co_await shell->stoppedTasksEnded(); });
    if (microphoneClosesDuringTheQuit) {
        QTimer::singleShot(100, [microphone] { microphone->closed.set(); });
    } else {
        // The quit waits for the stop for a while, then keeps the meeting itself.
        spin();
        ASSERT_FALSE(quit.isFinished());
        clock.advance(RecordingSideEffects::kQuitKeepsAStoppingMeetingAfter);
    }
    QElapsedTimer waited;
    waited.start();
    while (!quit.isFinished() && waited.elapsed() < 10'000)
        spin(1);
    ASSERT_TRUE(quit.isFinished());
    // The microphone closing after the quit changes nothing of what was kept.
    microphone->closed.set();
    for (int i = 0; i < 200 && handler->isRunEnding(); ++i)
        spin(1);
    EXPECT_FALSE(handler->isRunEnding());
    FetchDescriptor byId;
    byId.predicate = Predicate::equals(QStringLiteral("id"), QVariant::fromValue(record->id()));
    const auto kept = container->mainContext().fetch<TranscriptionRecord>(byId);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.front()->text(), received->labeled);
    EXPECT_EQ(kept.front()->status(), QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription));
    EXPECT_EQ(kept.front()->pendingAudioId(), audioId);
    // Written before the quit ended, not still on its way.
    EXPECT_FALSE(AudioFileWriter::isActivelyWriting(audioId));
    const auto metadata = AudioFileWriter::readMetadata(audioId);
    ASSERT_TRUE(metadata);
    EXPECT_TRUE(metadata->isPending());
    EXPECT_EQ(metadata->reason, QStringLiteral("app_quit"));
    EXPECT_EQ(metadata->chunkCount, 1);
    EXPECT_GE(received->disconnects, 1);
}

INSTANTIATE_TEST_SUITE_P(MicrophoneCloses, ShellLifecycleQuitDuringStopTest, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) {
        return std::string(info.param ? "DuringTheQuit" : "AfterTheQuit");
    });

// Every road out of the program or the session while a record page holds an
// unsaved edit, with the quit wired as main() wires it. The user's own quit
// (Ctrl+Q, the tray's Quit) and sign-out ask the page's question first: Save
// and Discard go on, Cancel keeps the program running and signed in. Where
// nobody can be asked (a termination signal, the event loop ending without a
// quit of ours as when the desktop session ends, the program closing its
// window after a sign-out it was not asked for) the edit is saved.
TEST_F(ShellLifecycleTest, EveryRoadOutOfTheProgramOrSessionSettlesAnUnsavedRecordEdit)
{
    WindowRegistry windows;
    const auto scene = startSceneWithMainWindowContent(windows);
    peer.installRoutes();
    signInAnonymously();
    shell->applicationDidFinishLaunching();
    shell->setupAfterAuth();
    spin();
    ASSERT_TRUE(shell->serviceContainer);

    // A sign-out ends by setting up a new anonymous session.
    const auto anonymousSessions = [this] {
        int count = 0;
        for (const FakeRequest& request : service.requests())
            count += request.path.endsWith(QStringLiteral("/auth/anonymous")) ? 1 : 0;
        return count;
    };
    // Waits on a condition for at most 10 s (the sign-out talks to the test peer).
    const auto waitFor = [](const std::function<bool()>& done) {
        QElapsedTimer waited;
        waited.start();
        while (!done() && waited.elapsed() < 10'000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QThread::msleep(1);
        }
        return done();
    };

    enum class Answer { save, discard, cancel, none };
    enum class Ends { program, session, loop };
    struct Road {
        const char* name;
        Ends ends;
        std::function<void(QPlainTextEdit* editor)> take;
        bool asks = true;
    };
    const std::vector<Road> roads {
        {"Ctrl+Q", Ends::program,
            [](QPlainTextEdit* editor) { QTest::keyClick(editor, Qt::Key_Q, Qt::ControlModifier); }},
        {"the tray's Quit", Ends::program,
            [this](QPlainTextEdit*) {
                for (QAction* item : menu()->actions()) {
                    if (item->text() == t("menu.quit"))
                        item->trigger();
                }
            }},
        {"sign-out", Ends::session,
            [](QPlainTextEdit*) { NotificationCenter::shared().post(NotificationNames::userDidRequestLogout); }},
        {"a termination signal", Ends::program, [](QPlainTextEdit*) { ::raise(SIGTERM); }, false},
        {"the event loop ending without a quit", Ends::loop, [](QPlainTextEdit*) { QCoreApplication::exit(0); },
            false},
        {"the program's own close after a sign-out", Ends::session,
            [this](QPlainTextEdit*) { shell->teardownAfterLogout(); }, false},
    };
    for (const Road& road : roads) {
        for (const Answer answer : road.asks ? std::vector {Answer::cancel, Answer::save, Answer::discard}
                                             : std::vector {Answer::none}) {
            SCOPED_TRACE(std::string(road.name) + " / answer " + std::to_string(int(answer)));
            // A main window with the page of a note, and an edit typed into it.
            ASSERT_TRUE(auth->currentUser());
            const QString user = auth->currentUser()->id;
            auto note = TranscriptionRecord::make(user, QStringLiteral("stored"), QStringLiteral("s"), std::nullopt,
                1000, 1, std::nullopt, std::nullopt, QStringLiteral("completed"), std::nullopt, std::nullopt);
            container->mainContext().insert(note);
            container->mainContext().save();
            shell->openMainWindow();
            spin();
            QPointer<MainSceneWindow> window = shell->mainWindow();
            ASSERT_TRUE(window);
            auto* view = window->findChild<MainWindowView*>();
            ASSERT_TRUE(view);
            view->openRecord(note);
            spin();
            QPointer<RecordDetailView> page = qobject_cast<RecordDetailView*>(view->recordPage());
            ASSERT_TRUE(page);
            page->refreshNow();
            auto* editor = page->findChild<QPlainTextEdit*>(QStringLiteral("mainEditor"));
            ASSERT_TRUE(editor);
            editor->setFocus();
            editor->moveCursor(QTextCursor::End);
            QTest::keyClicks(editor, QStringLiteral(", and edited"));
            ASSERT_TRUE(page->hasUnsavedEdits());

            // The quit as main() sets it up, for this run.
            auto runner = std::make_unique<QuitRunner>();
            runner->interceptQuit(*QCoreApplication::instance());
            ASSERT_TRUE(runner->quitOnTerminationSignals());
            ApplicationQuitShortcut quitShortcut([] { QuitRunner::quitAskingFirst(); });
            quitShortcut.install(*QCoreApplication::instance());

            bool asked = false;
            bool quitting = false;
            const int sessionsBefore = anonymousSessions();
            QObject context;
            QTimer::singleShot(0, &context, [&] {
                road.take(editor);
                if (road.ends == Ends::loop)
                    return; // the loop ends as this turn does
                QMessageBox* alert = nullptr;
                waitFor([&] {
                    alert = page ? page->findChild<QMessageBox*>(QStringLiteral("unsavedAlert")) : nullptr;
                    return (alert && alert->isVisible()) || runner->isQuitting() || !window;
                });
                asked = alert != nullptr;
                if (alert) {
                    EXPECT_FALSE(runner->isQuitting()) << "nothing ends while the question shows";
                    EXPECT_EQ(note->text(), QStringLiteral("stored"));
                    const QString button = answer == Answer::save ? t("common.save")
                        : answer == Answer::discard                ? t("detail.unsavedChanges.discard")
                                                                   : t("common.cancel");
                    for (QAbstractButton* b : alert->buttons()) {
                        if (b->text() == button) {
                            b->click();
                            break;
                        }
                    }
                }
                if (answer == Answer::cancel)
                    spin();
                else if (road.ends == Ends::program)
                    waitFor([&] { return runner->isQuitting(); });
                else
                    waitFor([&] { return !window; }); // the sign-out's teardown closed it
                quitting = runner->isQuitting();
                if (!quitting) {
                    // Ends this loop without the quit's own road.
                    runner.reset();
                    QCoreApplication::exit(0);
                }
            });
            QCoreApplication::exec();
            spin();

            EXPECT_EQ(asked, road.asks);
            const QString kept = QStringLiteral("stored, and edited");
            switch (answer) {
            case Answer::cancel:
                EXPECT_FALSE(quitting) << "Cancel keeps the program running";
                ASSERT_TRUE(window);
                EXPECT_EQ(shell->mainWindow(), window.data());
                ASSERT_TRUE(page);
                EXPECT_EQ(page->editedText(), kept);
                EXPECT_EQ(note->text(), QStringLiteral("stored"));
                ASSERT_TRUE(auth->currentUser());
                EXPECT_EQ(auth->currentUser()->id, user) << "Cancel keeps the user signed in";
                EXPECT_EQ(anonymousSessions(), sessionsBefore);
                page->setEditedText(note->text());
                break;
            case Answer::save:
            case Answer::discard:
            case Answer::none:
                EXPECT_EQ(note->text(), answer == Answer::discard ? QStringLiteral("stored") : kept);
                if (road.ends == Ends::program) {
                    EXPECT_TRUE(quitting);
                }
                if (road.ends == Ends::session) {
                    EXPECT_FALSE(window);
                }
                break;
            }
            runner.reset();
            if (road.ends == Ends::session && answer != Answer::cancel && road.asks) {
                // Signed out, and set up again on a new session.
                ASSERT_TRUE(waitFor([&] {
                    return anonymousSessions() > sessionsBefore && auth->isAuthenticated() && shell->serviceContainer;
                }));
            }
        }
    }
}

TEST_F(ShellLifecycleTest, SignOutSetsUpAgainOnANewAnonymousSessionOrFallsBackToSignIn)
{
    for (const bool online : {true, false}) {
        SCOPED_TRACE(online ? "online" : "offline");
        peer.installRoutes();
        signInAnonymously();
        if (!online)
            service.route("POST", FakeAuthPeer::apiPrefix + "/auth/anonymous", FakeAnswer::json(500, QJsonObject {}));
        shell->applicationDidFinishLaunching();
        shell->setupAfterAuth();
        spin();
        ASSERT_TRUE(shell->serviceContainer);
        authWindowsAsked = 0;

        finish(shell->performLogout());
        if (online) {
            ASSERT_TRUE(auth->isAuthenticated());
            EXPECT_TRUE(shell->serviceContainer);
            EXPECT_EQ(menuLines(menu()).size(), 6);
            ASSERT_TRUE(shell->mainWindow());
            EXPECT_TRUE(shell->mainWindow()->isVisible());
            EXPECT_EQ(authWindowsAsked, 0);
        } else {
            EXPECT_FALSE(auth->isAuthenticated());
            EXPECT_FALSE(shell->serviceContainer);
            EXPECT_EQ(menuLines(menu()), (QStringList {t("menu.signIn"), "-", t("menu.quit")}));
            EXPECT_FALSE(shell->mainWindow());
            EXPECT_EQ(authWindowsAsked, 1);
        }
        shell->teardownAfterLogout();
        QCoro::waitFor(auth->logout());
    }
}

namespace {

enum class Meanwhile {
    // The user signs in to another account in the browser.
    anotherAccountSignsIn,
    // A session begun from the sign-in page ("Continue without an account").
    sessionFromTheSignInPage,
    // The user signs in, and out again; that sign-out is answered at once.
    signInAndOutAgain,
    // Nothing; no tray shows the program, so the set-up opens the main window.
    nothingWithoutATray,
};

struct LateAnswerRow {
    const char* name;
    Meanwhile meanwhile;
};

void PrintTo(const LateAnswerRow& row, std::ostream* out)
{
    *out << row.name;
}

QString logText()
{
    LoggingService::shared().flush();
    const std::optional<QString> path = LoggingService::shared().logFilePath();
    QFile file(path.value_or(QString()));
    return path && file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

class LateAnswerAfterSignOutTest : public ShellLifecycleTest, public ::testing::WithParamInterface<LateAnswerRow> {
protected:
    // Waits on the service's answers and the program's turns, with a safety limit.
    template <typename Condition> static bool spinUntil(Condition condition)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition() && timer.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return condition();
    }
};

// Holds: the answer to a sign-out's request for a new session that comes
// after a newer session began (another account signed in, a session from the
// sign-in page, a later sign-out answered first) changes nothing the user
// sees: the main window they opened stays, on its page, and the answer is
// logged as dropped. A set-up never replaces the main window of the session
// that is current, also one it opened itself (no tray).
//
// Table: what comes between the sign-out and its answer, 20 s late.
TEST_P(LateAnswerAfterSignOutTest, TheDroppedAnswerLeavesTheCurrentSessionsWindowAsTheUserHasIt)
{
    const LateAnswerRow row = GetParam();
    const bool tray = row.meanwhile != Meanwhile::nothingWithoutATray;
    defaults.setValue(QStringLiteral("onboardingCompleted"), true);
    shell->trayAvailable = tray;
    PeerBrowser browser;
    auth->setBrowserOpener(browser.opener());
    WindowRegistry windows;
    const auto scene = startSceneWithMainWindowContent(windows);
    int built = 0;
    MurmeloApp* started = scene.get();
    shell->setMainWindowContentFactory([&built, started](ModelContext* context, QWidget* parent) {
        ++built;
        return makeMainWindowContent(*started->historyStore(), *context, parent);
    });
    // The launch's session check has set up the program.
    ASSERT_TRUE(spinUntil([&] { return auth->isAuthenticated(); }));
    clock.advance(MurmeloApp::sessionCheckPause);
    ASSERT_TRUE(spinUntil([&] { return shell->serviceContainer != nullptr; }));
    if (tray)
        shell->openMainWindow();
    ASSERT_TRUE(shell->mainWindow());

    // Sign out: the service answers the new session's request late.
    const QString anonymousPath = FakeAuthPeer::apiPrefix + "/auth/anonymous";
    const int sent = service.requestCount("POST", anonymousPath);
    auto gate = std::make_shared<FakeGate>();
    peer.anonymousGate = gate;
    TaskHandle signOut = shell->performLogout();
    ASSERT_TRUE(spinUntil([&] { return service.requestCount("POST", anonymousPath) == sent + 1; }));
    peer.anonymousGate.reset();
    ASSERT_FALSE(auth->isAuthenticated());

    const auto signIn = [&] {
        QCoro::waitFor(auth->startLogin());
        ASSERT_TRUE(spinUntil([&] { return auth->isAuthenticated() && !auth->isLoading(); }));
        ASSERT_EQ(auth->currentUser()->id, peer.signInAccount.userId);
        // The scene sets the new account up.
        ASSERT_TRUE(spinUntil([&] { return shell->serviceContainer != nullptr; }));
    };
    std::optional<QString> currentUser;
    switch (row.meanwhile) {
    case Meanwhile::anotherAccountSignsIn: ASSERT_NO_FATAL_FAILURE(signIn()); break;
    case Meanwhile::sessionFromTheSignInPage:
        QCoro::waitFor(auth->createAnonymousSession());
        ASSERT_TRUE(spinUntil([&] { return shell->serviceContainer != nullptr; }));
        break;
    case Meanwhile::signInAndOutAgain:
        ASSERT_NO_FATAL_FAILURE(signIn());
        finish(shell->performLogout());
        ASSERT_TRUE(auth->isAuthenticated());
        ASSERT_TRUE(auth->currentUser()->isAnonymous);
        break;
    case Meanwhile::nothingWithoutATray: break;
    }
    QPointer<MainSceneWindow> usersWindow;
    if (row.meanwhile != Meanwhile::nothingWithoutATray) {
        // The user opens the main window on Notes.
        if (!shell->mainWindow() || !shell->mainWindow()->isVisible())
            shell->openMainWindow();
        usersWindow = shell->mainWindow();
        ASSERT_TRUE(usersWindow);
        auto* view = usersWindow->findChild<MainWindowView*>();
        ASSERT_TRUE(view);
        view->selectSection(NavigationSection {NavigationSection::Kind::notes, QString()});
        currentUser = auth->currentUser()->id;
    }
    const qsizetype logBefore = logText().size();
    built = 0;

    // 20 s later the answer comes.
    clock.advance(20s);
    gate->open();
    finish(signOut);
    spin();
    const QString logged = logText().mid(logBefore);

    if (row.meanwhile == Meanwhile::nothingWithoutATray) {
        EXPECT_TRUE(logged.contains(QStringLiteral("Anonymous session re-created after logout")))
            << logged.toStdString();
        ASSERT_TRUE(shell->mainWindow());
        EXPECT_TRUE(shell->mainWindow()->isVisible());
        EXPECT_EQ(built, 1) << "the set-up's main window was replaced";
        return;
    }
    EXPECT_EQ(auth->currentUser()->id, currentUser);
    EXPECT_TRUE(usersWindow && usersWindow->isVisible()) << "the user's window was closed";
    EXPECT_EQ(shell->mainWindow(), usersWindow.data());
    EXPECT_EQ(built, 0);
    if (auto* view = usersWindow ? usersWindow->findChild<MainWindowView*>() : nullptr) {
        EXPECT_EQ(view->selectedSection().kind, NavigationSection::Kind::notes);
    }
    EXPECT_TRUE(logged.contains(QStringLiteral("dropped"))) << logged.toStdString();
    EXPECT_FALSE(logged.contains(QStringLiteral("re-created after logout"))) << logged.toStdString();
    EXPECT_TRUE(shell->serviceContainer);
}

INSTANTIATE_TEST_SUITE_P(Meanwhile, LateAnswerAfterSignOutTest,
    ::testing::Values(LateAnswerRow {"AnotherAccountSignsIn", Meanwhile::anotherAccountSignsIn},
        LateAnswerRow {"SessionFromTheSignInPage", Meanwhile::sessionFromTheSignInPage},
        LateAnswerRow {"SignInAndOutAgain", Meanwhile::signInAndOutAgain},
        LateAnswerRow {"NothingWithoutATray", Meanwhile::nothingWithoutATray}),
    [](const ::testing::TestParamInfo<LateAnswerRow>& info) { return std::string(info.param.name); });

// A start by the user is a click on the program's icon: the main window
// opens once the program is set up, with a tray as without one. Without a
// tray nothing else shows that Murmelo runs, so every set-up opens it; with
// one, a later set-up (after a sign-out) leaves the tray item as the way in.
// A start at login (from the autostart entry) stays in the background.
TEST_F(ShellLifecycleTest, AStartByTheUserOpensTheMainWindowWithATrayOrWithout)
{
    const struct {
        const char* label;
        bool tray;
        QStringList arguments;
        bool opens;
    } cases[] = {
        {"a tray, started by the user", true, {"murmelo"}, true},
        {"a tray, set up again", true, {"murmelo"}, false},
        {"no tray, started by the user", false, {"murmelo"}, true},
        {"no tray, started at login", false, {"murmelo", "--autostart"}, false},
    };
    signInAnonymously();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        shell->trayAvailable = c.tray;
        shell->arguments = c.arguments;
        shell->setupAfterAuth();
        spin();
        ASSERT_TRUE(shell->serviceContainer);
        EXPECT_EQ(shell->mainWindow() && shell->mainWindow()->isVisible(), c.opens);
        shell->teardownAfterLogout();
        spin();
        ASSERT_FALSE(shell->mainWindow());
    }
}

TEST_F(ShellLifecycleTest, MainWindowIsBuiltAnewForEveryRequestAndOnlyWithASession)
{
    int built = 0;
    ModelContext* seen = nullptr;
    shell->setMainWindowContentFactory([&](ModelContext* context, QWidget* parent) {
        ++built;
        seen = context;
        return new QWidget(parent);
    });
    // No session, no test mode: the auth window instead.
    shell->openMainWindow();
    EXPECT_FALSE(shell->mainWindow());
    EXPECT_EQ(authWindowsAsked, 1);
    EXPECT_EQ(built, 0);

    signInAnonymously();
    shell->openMainWindow();
    QPointer<MainSceneWindow> first = shell->mainWindow();
    ASSERT_TRUE(first);
    EXPECT_EQ(seen, &container->mainContext());
    EXPECT_GE(first->minimumWidth(), 800);
    // The user closes it; the next request builds another.
    first->close();
    shell->openMainWindow();
    EXPECT_NE(shell->mainWindow(), first.data());
    QPointer<MainSceneWindow> second = shell->mainWindow();
    shell->openMainWindow();
    EXPECT_NE(shell->mainWindow(), second.data());
    EXPECT_FALSE(second && second->isVisible());
    EXPECT_EQ(built, 3);
    EXPECT_EQ(shell->currentMainWindowSection(), ShellAppDelegate::allRecordsSection);

    // The window's size: 80 % of the screen, at least 900 × 600.
    EXPECT_EQ(ShellAppDelegate::mainWindowSize(QSize(1440, 875)), QSize(1152, 700));
    EXPECT_EQ(ShellAppDelegate::mainWindowSize(QSize(1024, 640)), QSize(900, 600));
    EXPECT_EQ(ShellAppDelegate::mainWindowSize(std::nullopt), QSize(1200, 800));
}

// The settings are a sheet of the one main window, however they are asked for:
// the settings command and the permission road open the window first, the
// onboarding's hotkey check only posts the notice. The scene never adds a
// window of its own.
TEST_F(ShellLifecycleTest, SettingsOpenAsASheetOfTheOneMainWindow)
{
    WindowRegistry windows;
    const auto scene = startSceneWithMainWindowContent(windows);
    signInAnonymously();
    auto shownMainWindows = [] {
        int count = 0;
        for (QWidget* window : QApplication::topLevelWidgets())
            count += qobject_cast<MainSceneWindow*>(window) && window->isVisible() ? 1 : 0;
        return count;
    };
    auto sheets = [](QWidget* window) { return window ? window->findChildren<QDialog*>().size() : -1; };

    shell->openSettingsWindow();
    spin();
    EXPECT_EQ(shownMainWindows(), 1);
    QPointer<MainSceneWindow> first = shell->mainWindow();
    EXPECT_EQ(sheets(first), 1);
    EXPECT_FALSE(windows.window(QStringLiteral("main")));

    // Asked for again while it is open: the same window, one sheet.
    NotificationCenter::shared().post(NotificationNames::showSettingsWindow);
    spin();
    EXPECT_EQ(shownMainWindows(), 1);
    EXPECT_EQ(shell->mainWindow(), first.data());
    EXPECT_EQ(sheets(first), 1);

    // With the window closed, the bare notice opens a new one with the sheet;
    // the closed window shows nothing.
    for (auto* dialog : first->findChildren<QDialog*>())
        dialog->close();
    first->close();
    spin();
    NotificationCenter::shared().post(NotificationNames::showSettingsWindow);
    spin();
    EXPECT_EQ(shownMainWindows(), 1);
    ASSERT_TRUE(shell->mainWindow());
    EXPECT_NE(shell->mainWindow(), first.data());
    EXPECT_EQ(sheets(shell->mainWindow()), 1);
    EXPECT_TRUE(!first || sheets(first) == 0);
    EXPECT_FALSE(windows.window(QStringLiteral("main")));
    delete shell->mainWindow();
}

// Starting the application again while it runs is the desktop's way back to
// it, also where no tray shows the status item.
TEST_F(ShellLifecycleTest, StartingAgainBringsBackTheAuthOrTheMainWindow)
{
    shell->handleForwardedMessage("reopen");
    EXPECT_EQ(authWindowsAsked, 1);
    EXPECT_FALSE(shell->mainWindow());

    signInAnonymously();
    shell->handleForwardedMessage("reopen");
    QPointer<MainSceneWindow> opened = shell->mainWindow();
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->isVisible());
    // A visible main window is brought forward, not replaced.
    shell->handleForwardedMessage("reopen");
    EXPECT_EQ(shell->mainWindow(), opened.data());
    opened->close();
    shell->handleForwardedMessage("reopen");
    EXPECT_NE(shell->mainWindow(), opened.data());
    EXPECT_EQ(authWindowsAsked, 1);

    // Anything else a second process might send is ignored: no window opens,
    // closes or changes, and the user stays signed in.
    QPointer<MainSceneWindow> reopened = shell->mainWindow();
    auto visibleWindows = [] {
        QList<QWidget*> shown;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible())
                shown << window;
        return shown;
    };
    const QList<QWidget*> before = visibleWindows();
    for (const char* message : {"delete everything", "open not a url", "open https://example.test/auth?code=1",
             "reopen please", ""})
        shell->handleForwardedMessage(QString::fromLatin1(message));
    spin();
    EXPECT_EQ(visibleWindows(), before);
    EXPECT_EQ(shell->mainWindow(), reopened.data());
    EXPECT_EQ(authWindowsAsked, 1);
    EXPECT_TRUE(auth->currentUser());
}

// A second start while the main window is minimized brings that window back
// with what its record page holds; so does any request for the main window
// while a page holds an unsaved edit. Without one, a request builds a new window.
TEST_F(ShellLifecycleTest, ASecondStartRestoresAMinimizedMainWindowWithItsUnsavedEdit)
{
    WindowRegistry windows;
    const auto scene = startSceneWithMainWindowContent(windows);
    signInAnonymously();
    ASSERT_TRUE(auth->currentUser());
    auto note = TranscriptionRecord::make(auth->currentUser()->id, QStringLiteral("stored"), QStringLiteral("s"),
        std::nullopt, 1000, 1, std::nullopt, std::nullopt, QStringLiteral("completed"), std::nullopt, std::nullopt);
    container->mainContext().insert(note);
    container->mainContext().save();

    shell->handleForwardedMessage("reopen");
    spin();
    QPointer<MainSceneWindow> window = shell->mainWindow();
    ASSERT_TRUE(window);
    auto* view = window->findChild<MainWindowView*>();
    ASSERT_TRUE(view);
    view->openRecord(note);
    spin();
    QPointer<RecordDetailView> page = qobject_cast<RecordDetailView*>(view->recordPage());
    ASSERT_TRUE(page);
    page->setEditedText(QStringLiteral("stored, and edited"));
    window->showMinimized();
    spin();
    ASSERT_TRUE(window->isMinimized());

    shell->handleForwardedMessage("reopen");
    spin();
    ASSERT_EQ(shell->mainWindow(), window.data()) << "the minimized window is brought back, not replaced";
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    ASSERT_TRUE(page);
    EXPECT_EQ(view->recordPage(), page.data());
    EXPECT_EQ(page->editedText(), QStringLiteral("stored, and edited"));

    // Asked for again (the settings command, the history item) while the edit is unsaved: the same window.
    shell->openMainWindow();
    spin();
    EXPECT_EQ(shell->mainWindow(), window.data());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->editedText(), QStringLiteral("stored, and edited"));

    // Once saved, a request builds a new window as always.
    page->saveText();
    shell->openMainWindow();
    spin();
    EXPECT_NE(shell->mainWindow(), window.data());
    EXPECT_EQ(note->text(), QStringLiteral("stored, and edited"));
    delete shell->mainWindow();
}

TEST_F(ShellLifecycleTest, PermissionAlertNamesWhatIsMissingOncePerBuild)
{
    signInAnonymously();
    shell->setupAfterAuth();
    spin();
    const QString flag = "permissionAlertShownForBuild_42";
    const struct {
        const char* label;
        bool testMode;
        bool microphone;
        bool accessibility;
        bool alert;
        QString named;
        const char* opened;
    } cases[] = {
        {"test mode", true, false, false, false, "", nullptr},
        {"all granted", false, true, true, false, "", nullptr},
        {"microphone missing", false, false, true, true, t("settings.microphone"), "openMicrophoneSettings"},
        {"keyboard access missing", false, true, false, true, t("app.accessibility"), "accessibility"},
        {"both missing", false, false, false, true, t("settings.microphone") + " & " + t("app.accessibility"),
            "accessibility"},
    };
    for (const auto& c : cases) {
        defaults.remove(flag);
        shell->log.clear();
        const int panes = permissions->accessibilityPanesOpened;
        shell->testMode = c.testMode;
        shell->microphone = c.microphone ? PermissionStatus::granted : PermissionStatus::denied;
        shell->trusted = c.accessibility;
        shell->checkPermissionsAfterAuth();
        EXPECT_EQ(shell->log.calls.filter("alert ").size(), c.alert ? 1 : 0) << c.label;
        EXPECT_EQ(defaults.boolValue(flag), c.alert) << c.label;
        if (!c.alert)
            continue;
        EXPECT_EQ(shell->alertText, "Murmelo " + c.named + " " + t("app.permissionsRequiredDesc")) << c.label;
        EXPECT_EQ(shell->log.calls.first(),
            "alert " + t("app.permissionsRequired") + " / " + t("app.openSystemSettings") + " / " + t("app.later"));
        if (QString(c.opened) == "accessibility") {
            EXPECT_EQ(permissions->accessibilityPanesOpened, panes + 1) << c.label;
            EXPECT_FALSE(shell->log.has("openMicrophoneSettings")) << c.label;
        } else {
            EXPECT_EQ(permissions->accessibilityPanesOpened, panes) << c.label;
            EXPECT_TRUE(shell->log.has("openMicrophoneSettings")) << c.label;
        }
        // Later in the same build: no second alert.
        shell->log.clear();
        shell->checkPermissionsAfterAuth();
        EXPECT_TRUE(shell->log.calls.filter("alert ").isEmpty()) << c.label;
    }
}

// Holds: a start that finds no microphone says so once for its cause, in one
// box: at the first start of a build the permission alert names it and the
// start's own request (whose explanation would say the same) is left out;
// a later start of the build asks, and its explanation comes, unless the user
// was told already and no microphone has answered since. A microphone that
// answers ends the cause.
//
// Table: the start {first of the build, later} × {told before or not} × {a
// microphone or none}.
TEST_F(ShellLifecycleTest, AMissingMicrophoneIsToldOncePerCauseInOneBox)
{
    signInAnonymously();
    shell->setupAfterAuth();
    spin();
    const QString alertShown = "permissionAlertShownForBuild_42";
    const struct {
        const char* start;
        bool microphone;
        bool alertShownBefore;
        bool toldBefore;
        bool asks; // the request, which explains a missing microphone in its box
        bool alert;
        std::optional<bool> toldAfter;
    } rows[] = {
        {"first start, no microphone", false, false, false, false, true, true},
        {"first start, no microphone, told at an earlier build", false, false, true, false, true, true},
        {"later start, no microphone, the alert was for the keyboard", false, true, false, true, false, {}},
        {"later start, no microphone, told before", false, true, true, false, false, true},
        {"later start, the microphone back", true, true, true, true, false, false},
        {"first start with a microphone", true, false, false, true, false, false},
    };
    for (const auto& row : rows) {
        if (row.alertShownBefore)
            defaults.setValue(alertShown, true);
        else
            defaults.remove(alertShown);
        PermissionService::setToldMicrophoneUnreachable(row.toldBefore);
        const PermissionStatus microphone = row.microphone ? PermissionStatus::granted : PermissionStatus::denied;
        permissions->microphone = microphone;
        shell->microphone = microphone;
        shell->trusted = true;
        shell->log.clear();
        const int requests = permissions->microphoneRequests;

        // The start: the hotkeys' request for the microphone, then the alert after the set-up.
        shell->setupHotkeyListener();
        spin();
        shell->checkPermissionsAfterAuth();
        spin();
        EXPECT_EQ(permissions->microphoneRequests - requests, row.asks ? 1 : 0) << row.start;
        EXPECT_EQ(shell->log.calls.filter("alert ").size(), row.alert ? 1 : 0) << row.start;
        if (row.toldAfter) {
            EXPECT_EQ(PermissionService::hasToldMicrophoneUnreachable(), *row.toldAfter) << row.start;
        }
    }
    PermissionService::setToldMicrophoneUnreachable(false);
}

// Holds: the permission alert, open while the sound server answers late, goes
// by itself once nothing it names is missing (as if put off: nothing opens),
// and stays while something is.
TEST_F(ShellLifecycleTest, ThePermissionAlertGoesOnceNothingItNamesIsMissing)
{
    signInAnonymously();
    shell->setupAfterAuth();
    spin();
    defaults.remove("permissionAlertShownForBuild_42");
    shell->realAlert = true;
    shell->trusted = true;
    shell->microphone = PermissionStatus::denied;
    shell->log.clear();
    QObject scope; // the looks below end with the test
    QPointer<QMessageBox> alert;
    bool stayedWhileMissing = false;
    bool gone = false;
    // Looks while the alert runs: one beat with the microphone still
    // missing, then one after it answered. A bound ends the alert should
    // it never go.
    QTimer::singleShot(0, &scope, [&] {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(window); box && box->isVisible())
                alert = box;
        clock.advance(ShellUnderTest::permissionAlertLookInterval);
        QTimer::singleShot(0, &scope, [&] {
            stayedWhileMissing = alert && alert->isVisible();
            shell->microphone = PermissionStatus::granted;
            clock.advance(ShellUnderTest::permissionAlertLookInterval);
            QTimer::singleShot(0, &scope, [&] { gone = !alert || !alert->isVisible(); });
        });
    });
    QTimer::singleShot(5000, &scope, [&] {
        if (alert)
            alert->reject();
    });
    shell->checkPermissionsAfterAuth();
    spin();
    EXPECT_EQ(shell->log.calls.filter("alert ").size(), 1);
    EXPECT_TRUE(stayedWhileMissing) << "the alert went while the microphone was missing";
    EXPECT_TRUE(gone) << "the alert stayed after nothing was missing";
    EXPECT_FALSE(shell->log.has("openMicrophoneSettings"));
    EXPECT_FALSE(PermissionService::hasToldMicrophoneUnreachable());
}

TEST_F(ShellLifecycleTest, HotkeyMigrationsRunOnceAndKeepChosenHotkeys)
{
    const struct {
        const char* label;
        std::optional<qint64> keyCode;
        std::optional<qint64> modifiers;
        bool onboarded;
        std::optional<qint64> keyCodeAfter;
        std::optional<qint64> modifiersAfter;
    } cases[] = {
        {"fresh install", {}, {}, false, {}, {}},
        // There is no fn key to listen to: a used installation gets the default too.
        {"used before", {}, {}, true, {}, {}},
        {"old Shift+` cleared on a used installation", 50, 131072, true, {}, {}},
        {"old Shift+` cleared on a fresh installation", 50, 131072, false, {}, {}},
        {"back-quote without Shift is the user's", 50, 0, true, 50, 0},
        {"Space with Shift is the user's", 49, 131072, false, 49, 131072},
        {"a stored 0 is a choice too", 0, {}, true, 0, {}},
    };
    for (const auto& c : cases) {
        defaults.removeAll();
        if (c.keyCode)
            defaults.setValue("hotkeyKeyCode", *c.keyCode);
        if (c.modifiers)
            defaults.setValue("hotkeyModifiers", *c.modifiers);
        defaults.setValue("hotkeyRecordingMode", "toggle");
        defaults.setValue("onboardingCompleted", c.onboarded);
        shell->ensureDefaultHotkeyMigrated();
        shell->ensureFnToRightCmdMigrated();
        EXPECT_EQ(defaults.integerIfPresent("hotkeyKeyCode"), c.keyCodeAfter) << c.label;
        EXPECT_EQ(defaults.integerIfPresent("hotkeyModifiers"), c.modifiersAfter) << c.label;
        EXPECT_EQ(defaults.contains("hotkeyRecordingMode"), !(c.keyCode == 50 && c.modifiers == 131072)) << c.label;
        EXPECT_TRUE(defaults.boolValue("hotkeyDefaultsMigratedToCtrlShiftD_v1")) << c.label;
        EXPECT_TRUE(defaults.boolValue("hotkeyMigratedFnToRightCmd_v2")) << c.label;

        // Once done, neither touches anything again.
        defaults.setValue("hotkeyKeyCode", qint64(50));
        defaults.setValue("hotkeyModifiers", qint64(131072));
        shell->ensureDefaultHotkeyMigrated();
        shell->ensureFnToRightCmdMigrated();
        EXPECT_EQ(defaults.integerIfPresent("hotkeyKeyCode"), 50) << c.label;
    }
}

TEST_F(ShellLifecycleTest, LaunchAtLoginFollowsTheSettingAndAFailedWriteIsRetried)
{
    auto item = std::make_unique<FakeLoginItem>();
    FakeLoginItem* login = item.get();
    shell->setLoginItemService(std::move(item));
    const struct {
        const char* label;
        std::optional<bool> desired;
        LoginItemStatus status;
        std::optional<QString> failure;
        QStringList calls;
        LoginItemStatus after;
        bool outdated = false; // an older entry of this program is in place
    } cases[] = {
        {"nothing stored means on", {}, LoginItemStatus::notRegistered, {}, {"register"}, LoginItemStatus::enabled},
        {"on and enabled", true, LoginItemStatus::enabled, {}, {}, LoginItemStatus::enabled},
        {"off and enabled", false, LoginItemStatus::enabled, {}, {"unregister"}, LoginItemStatus::notRegistered},
        {"off awaiting approval", false, LoginItemStatus::requiresApproval, {}, {}, LoginItemStatus::requiresApproval},
        {"off with an older entry", false, LoginItemStatus::notRegistered, {}, {"unregister"},
            LoginItemStatus::notRegistered, true},
        {"off without an entry", false, LoginItemStatus::notRegistered, {}, {}, LoginItemStatus::notRegistered},
        {"on awaiting approval", true, LoginItemStatus::requiresApproval, {}, {"register"}, LoginItemStatus::enabled},
        {"a failed write", true, LoginItemStatus::notRegistered, "read-only folder", {"register"},
            LoginItemStatus::notRegistered},
    };
    for (const auto& c : cases) {
        defaults.remove("launchAtLogin");
        if (c.desired)
            defaults.setValue("launchAtLogin", *c.desired);
        login->current = c.status;
        login->outdated = c.outdated;
        login->failure = c.failure;
        login->calls.clear();
        shell->updateLaunchAtLoginStatus();
        EXPECT_EQ(login->calls, c.calls) << c.label;
        EXPECT_EQ(login->status(), c.after) << c.label;
        EXPECT_FALSE(login->outdated) << c.label;
    }
    // The failed write is tried again at the next change, and nothing claimed success.
    login->calls.clear();
    shell->updateLaunchAtLoginStatus();
    EXPECT_EQ(login->calls, QStringList {"register"});

    EXPECT_EQ(ShellAppDelegate::loginItemStatusName(0), "notRegistered");
    EXPECT_EQ(ShellAppDelegate::loginItemStatusName(1), "enabled");
    EXPECT_EQ(ShellAppDelegate::loginItemStatusName(2), "requiresApproval");
    EXPECT_EQ(ShellAppDelegate::loginItemStatusName(3), "notFound");
    EXPECT_EQ(ShellAppDelegate::loginItemStatusName(7), "unknown(7)");
}

TEST_F(ShellLifecycleTest, LinksBecomeSignInCallbacksOrTestActions)
{
    QList<QUrl> posted;
    const auto observer = NotificationCenter::shared().observe(NotificationNames::authCallback, nullptr,
        [&](const Notification& n) { posted << n.userInfo.value("url").toUrl(); });
    const QUrl redirect("murmelo://auth/callback?code=abc&state=xyz");
    const struct {
        const char* label;
        QList<QUrl> urls;
        bool uiTesting;
        QList<QUrl> expected;
    } cases[] = {
        {"the redirect, unchanged", {redirect}, false, {redirect}},
        {"two links in order", {QUrl("murmelo://a"), QUrl("murmelo://b")}, false,
            {QUrl("murmelo://a"), QUrl("murmelo://b")}},
        {"other schemes and none", {QUrl("https://murmelo.app/x"), QUrl("auth/callback")}, false, {}},
        {"no host", {QUrl("murmelo:/callback")}, false, {QUrl("murmelo:/callback")}},
        {"a test link without --uitesting", {QUrl("murmelo://test/logout")}, false, {QUrl("murmelo://test/logout")}},
        {"a test link in a UI test run", {QUrl("murmelo://test/Login")}, true, {}},
        {"an over-long link", {QUrl("murmelo://auth/callback?code=" + QString(5000, 'a'))}, false, {}},
    };
    for (const auto& c : cases) {
        posted.clear();
        shell->arguments = c.uiTesting ? QStringList {"murmelo", "--uitesting"} : QStringList {"murmelo"};
        shell->openUrls(c.urls);
        EXPECT_EQ(posted, c.expected) << c.label;
    }

    // A second process's link arrives the same way.
    posted.clear();
    shell->handleForwardedMessage("open " + QString::fromUtf8(redirect.toEncoded()));
    EXPECT_EQ(posted, QList<QUrl> {redirect});

    // While a sign-in waits for its redirect, no other link is taken for it.
    QCoro::waitFor(auth->startLogin());
    ASSERT_TRUE(auth->hasPendingState());
    posted.clear();
    shell->arguments = {"murmelo"};
    shell->openUrls({QUrl("murmelo://elsewhere?code=1&state=2"), redirect});
    EXPECT_EQ(posted, QList<QUrl> {redirect});
    NotificationCenter::shared().removeObserver(observer);
    auth->cancelAuth();

    EXPECT_EQ(UrlSchemeRouter::loggable(redirect), "murmelo://auth/callback");
    EXPECT_EQ(ShellAppDelegate::testAction(QUrl("murmelo://test/login")), "login");
    EXPECT_EQ(ShellAppDelegate::testAction(QUrl("murmelo://test/login-browser/x")), "login-browser");
    EXPECT_EQ(ShellAppDelegate::testAction(QUrl("murmelo://test")), std::nullopt);
    EXPECT_EQ(ShellAppDelegate::testAction(QUrl("murmelo://test/")), std::nullopt);
}

TEST_F(ShellLifecycleTest, ATestLogoutLinkSignsOut)
{
    signInAnonymously();
    shell->arguments = {"murmelo", "--uitesting"};
    shell->openUrls({QUrl("murmelo://test/logout")});
    for (int i = 0; i < 2000 && auth->isAuthenticated(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_FALSE(auth->isAuthenticated());
}

// Holds: a test link names its action by the first segment of its path; a link
// that names none, or an action nobody knows, writes its two log lines (with
// the action, or "nil" for none) and does nothing else: no sign-in, no
// sign-out, no window.
TEST_F(ShellLifecycleTest, ATestLinkWithoutAKnownActionOnlyLogsIt)
{
    signInAnonymously();
    shell->arguments = {"murmelo", "--uitesting"};
    const auto logText = [] {
        LoggingService::shared().flush();
        const std::optional<QString> path = LoggingService::shared().logFilePath();
        QFile file(path.value_or(QString()));
        return path && file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    const struct {
        const char* link;
        const char* printed;
    } cases[] = {
        {"murmelo://test", "nil"},
        {"murmelo://test/", "nil"},
        {"murmelo://test//", "nil"},
        {"murmelo://test/Login", "Login"},
        {"murmelo://test/pill", "pill"},
    };
    const auto shownWindows = [] {
        QList<QWidget*> shown;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible())
                shown << window;
        return shown;
    };
    for (const auto& c : cases) {
        const qsizetype before = logText().size();
        const QList<QWidget*> shownBefore = shownWindows();
        shell->openUrls({QUrl(QString::fromLatin1(c.link))});
        spin();
        const QString written = logText().mid(before);
        const QString printed = QString::fromLatin1(c.printed);
        EXPECT_TRUE(written.contains(QStringLiteral("🧪 Test action: ") + printed + QLatin1Char('\n'))) << c.link;
        EXPECT_TRUE(written.contains(QStringLiteral("🧪 Unknown test action: ") + printed + QLatin1Char('\n')))
            << c.link;
        EXPECT_TRUE(auth->isAuthenticated()) << c.link;
        EXPECT_FALSE(auth->hasPendingState()) << c.link;
        EXPECT_EQ(shownWindows(), shownBefore) << c.link;
    }
}

TEST_F(ShellLifecycleTest, SavedColourSchemeAndBundledFonts)
{
    const struct {
        std::optional<QString> mode;
        std::optional<AppearanceName> applied;
    } cases[] = {
        {"dark", AppearanceName::darkAqua},
        {"light", AppearanceName::aqua},
        {"sepia", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Appearance::shared().setApplicationAppearance(AppearanceName::aqua);
        defaults.remove("appColorSchemeMode");
        if (c.mode)
            defaults.setValue("appColorSchemeMode", *c.mode);
        ShellAppDelegate::applySavedColorScheme();
        EXPECT_EQ(Appearance::shared().applicationAppearance(), c.applied) << c.mode.value_or("absent").toStdString();
    }
    Appearance::shared().setApplicationAppearance(std::nullopt);

    // Only lower-case ".ttf"/".otf" files are registered; a refused one does not stop the rest.
    const QStringList inter = QDir(FontRegistry::interFontFolder()).entryList({"*.ttf", "*.otf"}, QDir::Files);
    if (inter.isEmpty())
        GTEST_SKIP() << "no Inter font files on this machine";
    QTemporaryDir resources;
    ASSERT_TRUE(QDir(resources.path()).mkpath("Fonts"));
    const QString source = QDir(FontRegistry::interFontFolder()).filePath(inter.first());
    ASSERT_TRUE(QFile::copy(source, resources.filePath("Fonts/B.ttf")));
    ASSERT_TRUE(QFile::copy(source, resources.filePath("Fonts/C.TTF")));
    QFile broken(resources.filePath("Fonts/A.otf"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a font");
    broken.close();
    QFile text(resources.filePath("Fonts/readme.txt"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.close();
    EXPECT_EQ(
        ShellAppDelegate::registerBundledFonts({resources.filePath("Resources/Fonts"), resources.filePath("Fonts")}),
        1);
}

} // namespace
