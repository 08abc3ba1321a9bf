/*
 * Drives the launch from session check through sign-in and onboarding to the running application.
 * The visible state is not stored but computed from the check flag, the last connection error, the
 * account and the onboarding key; updateAuthFlow compares it with the state last shown and acts on
 * the difference. initialize has to come before start, because the check that start launches can
 * lead straight to the main window, which needs the container and the history. The check is a
 * coroutine on this object, so it tests after each pause whether the object still exists.
 */
#include "App/MurmeloApp.h"

#include "App/AnonymousSession.h"
#include "App/AppDelegateLaunch.h"
#include "App/LaunchAuthentication.h"
#include "App/MainWindowContent.h"
#include "App/ModelTagStore.h"
#include "Async/Sleep.h"
#include "Core/NotificationNames.h"
#include "Core/SystemLog.h"
#include "Core/UserDefaults.h"
#include "Data/Persistence/ModelContainer.h"
#include "Platform/Desktop/LoginItem.h"
#include "Platform/Input/X11Session.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Permissions/PermissionService.h"
#include "Services/Sync/SyncManagerProtocol.h"
#include "Services/Tags/TagManager.h"
#include "UI/Auth/AuthWindow.h"
#include "UI/MainWindow/MainSceneWindow.h"
#include "UI/Onboarding/OnboardingView.h"

#include "Features/History/HistoryStore.h"
#include "UI/WindowActivation.h"
#include "UI/WindowRegistry.h"
#include <QLayout>

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <QLayout>

#include <exception>

namespace {

const QString kAuth = QStringLiteral("auth");
const QString kMain = QStringLiteral("main");
const QString kTestAuth = QStringLiteral("test-auth");
const QString kOnboardingCompleted = QStringLiteral("onboardingCompleted");
const QString kOnboardingStep = QStringLiteral("onboardingStep");
const QString kLegacyMigrated = QStringLiteral("legacyDefaultsMigrated_v1");

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

MurmeloApp::MurmeloApp(LaunchAuthentication& auth, AppDelegateLaunch& delegate, WindowRegistry& windows,
                       UserDefaults& defaults, QObject* parent)
    : QObject(parent)
    , m_auth(auth)
    , m_delegate(delegate)
    , m_windows(windows)
    , m_defaults(defaults)
{
    // These are replaceable functions, and checkSession treats an empty one as a missing
    // permission. Accessibility counts as granted as soon as an X11 session is available.
    m_permissions.microphoneGranted = [] {
        return PermissionService::currentMicrophonePermissionStatus() == PermissionStatus::granted;
    };
    m_permissions.accessibilityTrusted = [] { return X11Session::isAvailable(); };

    connect(&m_auth, &LaunchAuthentication::changed, this, &MurmeloApp::updateAuthFlow);
    // On the next turn: the onboarding completion writes this key first and
    // goes on saving settings before it hands over.
    connect(
        &m_defaults, &UserDefaults::changed, this,
        [this](const QString& key) {
            if (key == kOnboardingCompleted)
                updateAuthFlow();
        },
        Qt::QueuedConnection);
    // The done state hides the auth window again whenever the application
    // becomes active while the user is set up.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && authFlowState() == AuthFlowState::done && m_auth.isAuthenticated()
            && onboardingCompleted())
            m_windows.hide(kAuth);
    });
}

MurmeloApp::~MurmeloApp()
{
    m_sessionTask.cancel();
    // The observers exist only after start, so each is tested before it is removed.
    if (m_showAuthObserver)
        NotificationCenter::shared().removeObserver(*m_showAuthObserver);
    if (m_openMainObserver)
        NotificationCenter::shared().removeObserver(*m_openMainObserver);
    // The store works on this program's container, which goes with it.
    TagManager::shared().release(m_tagStore.get());
}

void MurmeloApp::initialize(std::shared_ptr<ModelContainer> container)
{
    m_container = std::move(container);
    migrateUserDefaultsFromLegacyDomains(m_defaults);
    m_delegate.modelContainer = m_container;
    // Without a container there is neither tag store nor history, and the main window later opens
    // with an empty content area.
    if (m_container) {
        m_tagStore = std::make_shared<ModelTagStore>(m_container->mainContext());
        TagManager::shared().configure(m_tagStore);
        // The main window's history follows the signed-in account.
        m_account = std::make_unique<CurrentAccount>();
        // Rebuilds the history's account from the current user. No identifier clears the account,
        // and an unknown anonymous flag counts as not anonymous.
        const auto syncAccount = [this] {
            const auto id = m_auth.currentUserId();
            m_account->setUser(id ? std::optional<AuthUser>(AuthUser {*id, m_auth.currentUserEmail(), std::nullopt,
                                   m_auth.currentUserIsAnonymous().value_or(false)})
                                  : std::nullopt);
        };
        // The account is the connection's context object, so the connection ends when the account
        // is destroyed and the lambda cannot write to a dead one.
        connect(&m_auth, &LaunchAuthentication::changed, m_account.get(), syncAccount);
        // The signal reports later changes only. This first call gives the account its user before
        // the history store is built on it.
        syncAccount();
        m_history = std::make_unique<HistoryStore>(m_container->mainContext(), *m_account);
    }
    if (auto* sync = SyncManagerProtocol::shared())
        sync->setModelContainer(m_container);
}

// Runs its body once per installation: each path sets the marker, and a set marker ends later
// calls at once. A user who has already completed the onboarding gets the marker without the log
// line about a fresh install.
void MurmeloApp::migrateUserDefaultsFromLegacyDomains(UserDefaults& defaults)
{
    if (defaults.boolIfPresent(kLegacyMigrated).value_or(false))
        return;
    if (defaults.boolIfPresent(kOnboardingCompleted).value_or(false)) {
        defaults.setValue(kLegacyMigrated, true);
        return;
    }
    // Earlier builds kept their preferences in domains that do not exist on
    // this platform: every installation here starts fresh.
    systemLog(QStringLiteral("[MurmeloApp] No legacy domain with onboardingCompleted found — fresh install"));
    defaults.setValue(kLegacyMigrated, true);
}

void MurmeloApp::start()
{
    // Both windows are declared before anything below can open them by name, be it an observer,
    // the first opening or the session task.
    m_windows.declare(kAuth, [this]() -> QWidget* {
        auto* window = new AuthWindow;
        connect(window, &AuthWindow::retryRequested, this, &MurmeloApp::retry);
        return window;
    });
    m_windows.declare(kMain, [this] {
        auto* window = new MainSceneWindow;
        if (m_history && m_container)
            window->contentArea()->layout()->addWidget(
                makeMainWindowContent(*m_history, m_container->mainContext(), window->contentArea()));
        return window;
    });
    // The delegate gets its registry before the session task starts, since that task may end in
    // setupAfterAuth.
    m_delegate.setWindowRegistry(&m_windows);
    m_delegate.createTestOnboardingWindow = [this] { openTestOnboardingWindow(); };

    m_showAuthObserver = NotificationCenter::shared().observe(NotificationNames::showAuthWindow, this,
        [this](const Notification&) {
            m_windows.open(kAuth);
            applyToAuthWindow();
        });
    m_openMainObserver = NotificationCenter::shared().observe(openMainWindowNotification, this,
        [this](const Notification&) { m_windows.open(kMain); });
    // "murmelo.showSettingsWindow" belongs to the delegate's main window and
    // its view: answering it here as well would open a second main window.

    // A start at login is nobody's request: the user is at the desktop, maybe
    // typing already. No window comes up until the flow needs the user.
    if (!isLoginStart()) {
        // Opening comes first, because applyToAuthWindow does nothing while there is no window to
        // apply the state to.
        m_windows.open(kAuth);
        applyToAuthWindow();
    }
    startSessionTask();
}

bool MurmeloApp::isLoginStart() const
{
    // Without a source of arguments this counts as an ordinary start, so the auth window opens.
    return m_delegate.processArguments
        && m_delegate.processArguments().contains(XdgAutostartLoginItem::loginStartArgument);
}

void MurmeloApp::startSessionTask()
{
    QPointer<MurmeloApp> self(this);
    // The scene's destructor cancels the task: the check then ends on the
    // next turn instead of pausing on for a scene that is gone.
    m_sessionTask = TaskHandle::start([self](CancellationToken token) -> QCoro::Task<void> {
        if (self)
            co_await self->checkSession(token);
    });
}

bool MurmeloApp::onboardingCompleted() const
{
    return m_defaults.boolValue(kOnboardingCompleted);
}

// A key that was never written reads as step 1, not as 0.
qint64 MurmeloApp::onboardingStep() const
{
    return m_defaults.contains(kOnboardingStep) ? m_defaults.integer(kOnboardingStep) : 1;
}

// The order of the tests is the rule. A running check hides everything else, and an error comes
// before the sign-in test: after a failed anonymous session nobody is authenticated either, so
// with the two swapped the error page would never appear. The onboarding is looked at only for an
// authenticated user.
MurmeloApp::AuthFlowState MurmeloApp::authFlowState() const
{
    if (m_isCheckingSession)
        return AuthFlowState::loading;
    if (m_anonymousAuthError)
        return AuthFlowState::connectionError;
    if (!m_auth.isAuthenticated())
        return AuthFlowState::signIn;
    if (!onboardingCompleted())
        return AuthFlowState::onboarding;
    return AuthFlowState::done;
}

// Updates the windows and emits the state change before it returns. Whatever the new state depends
// on must therefore be set before this call.
void MurmeloApp::setIsCheckingSession(bool value)
{
    m_isCheckingSession = value;
    updateAuthFlow();
}

// Restores a stored session, falls back to an anonymous one, and then releases the flow from its
// loading state. Failure of the fallback ends it with an error that retry can clear.
QCoro::Task<void> MurmeloApp::checkSession(CancellationToken token)
{
    QPointer<MurmeloApp> self(this);
    logInfo(QStringLiteral("checkSession() started by the auth window's start task"), QStringLiteral("App"));

    // The delegate's fallback may have finished first.
    if (m_auth.isAuthenticated() && onboardingCompleted()) {
        logInfo(QStringLiteral("checkSession(): session already active (fallback path completed first), skipping"),
            QStringLiteral("App"));
        // If this moves the flow to done, updateAuthFlow already calls setupAfterAuth, and the
        // call below repeats it. The explicit call covers the case in which done was shown before,
        // as updateAuthFlow then returns early.
        setIsCheckingSession(false);
        m_delegate.setupAfterAuth();
        co_return;
    }

    co_await m_auth.checkExistingSession();
    // The object may have been destroyed while the coroutine was suspended. No member may be
    // touched after a co_await until this test has passed.
    if (!self)
        co_return;

    if (!m_auth.isAuthenticated()) {
        const std::optional<AnonymousSessionFailure> failure = co_await tryCreateAnonymousSession(m_auth);
        if (!self)
            co_return;
        if (failure) {
            // The cause goes to standard output; the window shows the sentence.
            printLine(QStringLiteral("[MurmeloApp] Anonymous auth failed: ") + failure->cause);
            // The message is stored before the check flag falls. In the reverse order the flow
            // would be computed as sign-in first, and the window would show the wrong page.
            m_anonymousAuthError = failure->message;
            setIsCheckingSession(false);
            co_return;
        }
        printLine(QStringLiteral("[MurmeloApp] Anonymous session created successfully"));
    }

    // Works on the same defaults as the onboarding key, so it stands before that key is read below
    // and before the flow leaves the loading state.
    AppDelegateLaunch::applyReturningUserRule(m_auth, m_defaults);

    co_await sleepFor(sessionCheckPause, token);
    // A cancelled check leaves the check flag as it is, so the flow stays in loading and no setup
    // follows.
    if (!self || token.isCancelled())
        co_return;

    // The permissions are gathered for the log only. A missing one changes neither the state nor
    // the setup that follows.
    const bool mic = m_permissions.microphoneGranted && m_permissions.microphoneGranted();
    const bool accessibility = m_permissions.accessibilityTrusted && m_permissions.accessibilityTrusted();
    const bool onboarded = onboardingCompleted();
    printLine(QStringLiteral("[MurmeloApp] checkSession: onboardingCompleted=") + flag(onboarded)
        + QStringLiteral(", onboardingStep=") + QString::number(onboardingStep()));
    printLine(QStringLiteral("[MurmeloApp] checkSession: isAnonymous=") + flag(m_auth.currentUserIsAnonymous().value_or(false))
        + QStringLiteral(", isNewUser=") + flag(m_auth.isNewUser()) + QStringLiteral(", mic=") + flag(mic)
        + QStringLiteral(", accessibility=") + flag(accessibility));
    if (onboarded && (!mic || !accessibility))
        systemLog(QStringLiteral(
            "[MurmeloApp] Permissions missing after onboarding completed — will prompt lazily (NOT resetting onboarding)"));

    setIsCheckingSession(false);
    // Read afresh instead of using the value from above, because the state change just announced
    // may have altered the account or the key.
    if (m_auth.isAuthenticated() && onboardingCompleted())
        m_delegate.setupAfterAuth();
}

void MurmeloApp::retry()
{
    // The old error goes first, then the flag brings the loading page up, and only then does the
    // new check start. An error left standing would return as soon as the check ended, even after
    // a success.
    m_anonymousAuthError.reset();
    setIsCheckingSession(true);
    startSessionTask();
}

// Called by the onboarding view when the user finishes. It takes the step to done directly and
// does not wait for the queued notice of the changed key, so the window is hidden and the setup
// runs within this call.
void MurmeloApp::completeOnboarding()
{
    m_defaults.setValue(kOnboardingCompleted, true);
    m_windows.hide(kAuth);
    // The done state is reached here; the queued change notice finds nothing new.
    m_shownState = authFlowState();
    applyToAuthWindow();
    emit authFlowStateChanged(*m_shownState);
    m_delegate.setupAfterAuth();
}

AuthWindow* MurmeloApp::authWindow() const
{
    return qobject_cast<AuthWindow*>(m_windows.window(kAuth));
}

// Brings the window's page in line with the current state. It may be called at any time and as
// often as needed: without a window it returns, and an onboarding in progress is kept.
void MurmeloApp::applyToAuthWindow()
{
    AuthWindow* window = authWindow();
    if (!window)
        return;
    // The flow lives while onboarding is the state; a later one starts afresh.
    if (authFlowState() != AuthFlowState::onboarding) {
        // Deletion is put off to the event loop because this can run inside the view's own
        // completion callback, by way of completeOnboarding. Deleting the view at once would
        // destroy it while its code is still on the stack.
        for (auto* view : window->onboardingPage()->findChildren<OnboardingView*>())
            view->deleteLater();
    }
    switch (authFlowState()) {
    case AuthFlowState::loading: window->showPage(AuthWindow::Page::loading); break;
    case AuthFlowState::connectionError:
        window->showPage(AuthWindow::Page::connectionError, m_anonymousAuthError.value_or(QString()));
        break;
    case AuthFlowState::signIn: window->showPage(AuthWindow::Page::signIn); break;
    case AuthFlowState::onboarding:
        // The account can report changes during the onboarding. Building the view only when there
        // is none keeps the user's place in it.
        if (!window->onboardingPage()->findChild<OnboardingView*>()) {
            window->onboardingPage()->layout()->addWidget(new OnboardingView(
                [this] { completeOnboarding(); }, m_auth.currentUser(), window->onboardingPage()));
        }
        window->showPage(AuthWindow::Page::onboarding);
        break;
    case AuthFlowState::done: window->showPage(AuthWindow::Page::done); break;
    }
}

// Shows the onboarding in a window of its own, outside the registry and independent of the current
// state. Finishing it writes the real onboarding key and runs the real setup.
void MurmeloApp::openTestOnboardingWindow()
{
    logInfo(QStringLiteral("Creating test onboarding window"), QStringLiteral("App"));
    auto* window = new QWidget;
    window->setObjectName(kTestAuth);
    // The window has no parent, so closing it is what frees it.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Murmelo"));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window is not owned by this object and may outlive it, hence the guarded pointer in the
    // callback.
    QPointer<MurmeloApp> self(this);
    layout->addWidget(new OnboardingView(
        [self] {
            if (!self)
                return;
            self->m_defaults.setValue(kOnboardingCompleted, true);
            // The window is found again by its object name, and the search stops at the first
            // match. If the user has already closed it, nothing is closed here.
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (top->objectName() == kTestAuth) {
                    top->close();
                    break;
                }
            }
            self->m_delegate.setupAfterAuth();
        },
        m_auth.currentUser(), window));
    window->resize(700, 500);
    // Centres the window in the area that panels leave free. With a free area of 1920 by 1080 at
    // the origin, the centre is (959, 539), and a window of 700 by 500 goes to (609, 289). Without
    // a screen the placement is left to the window system.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - QPoint(window->width() / 2, window->height() / 2));
    window->show();
    window->raise();
    window->activateWindow();
}

// Reacts to every change of account, onboarding key or check flag. The page is refreshed each
// time, but the signal, the opening or hiding of the window and the setup follow only when the
// state differs from the last one shown. Loading is announced without opening or hiding anything.
void MurmeloApp::updateAuthFlow()
{
    // The session's state changed: the service answered (a session check, a
    // sign-in, a sign-out), and the user may be in another application.
    const WindowActivation::ShownByItself byItself;
    const AuthFlowState state = authFlowState();
    applyToAuthWindow();
    // Before the first call no state has been shown, and an empty optional equals no state, so the
    // first call always goes on.
    if (m_shownState == state)
        return;
    // Stored before the signal is emitted, so a slot that leads back into this method finds the
    // state already recorded and does not repeat the steps below.
    m_shownState = state;
    emit authFlowStateChanged(state);

    // The flow needs the user: bring the application and the window forward,
    // opening it after a start at login, which opened none.
    const bool needsTheUser = state == AuthFlowState::signIn || state == AuthFlowState::connectionError;
    if (state == AuthFlowState::onboarding || (needsTheUser && !authWindow())) {
        // Inside this ShownByItself: without the keyboard while the user is
        // in another application.
        m_windows.open(kAuth);
        // The window may have been created by the opening just above, after the first attempt
        // found none, so the page is applied again.
        applyToAuthWindow();
    } else if (state == AuthFlowState::done && m_auth.isAuthenticated()) {
        m_windows.hide(kAuth);
        m_delegate.setupAfterAuth();
    }
}
