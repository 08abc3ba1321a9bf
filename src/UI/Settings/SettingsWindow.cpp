/*
 * Builds the settings window: a scrolling start page of section cards, with further pages pushed
 * on top of it in a QStackedWidget. Controls write through m_stored or a service, and the
 * resulting signals lead to refresh methods that update rows in place or build a section anew.
 * Account, hotkey, microphone, feedback and deletion work goes through the functions and pointers
 * in m_env. Coroutines that touch the window hold a QPointer to it and test it after waiting,
 * since it may be closed meanwhile. A change of interface language discards the pages and
 * rebuild() makes them again, so the feedback draft, status lines and progress flags live in the
 * window rather than in its widgets.
 */
#include "UI/Settings/SettingsWindow.h"

#include "Async/Clock.h"
#include "Async/TaskHandle.h"
#include "Core/SupportedLanguages.h"
#include "Core/UserDefaults.h"
#include "Data/Persistence/ModelContext.h"
#include "Localization/LocalizationManager.h"
#include "Localization/StorageSizeText.h"
#include "Platform/Input/X11KeyGrabProbe.h"
#include "Services/Auth/AuthService.h"
#include "Services/Feedback/FeedbackService.h"
#include "Services/Hotkeys/HotkeyService.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Metrics/MetricsService.h"
#include "Services/Network/NetworkFailure.h"
#include "Services/PendingQueue/AudioStorageManager.h"
#include "Services/Sync/CryptoService.h"
#include "Services/Sync/SyncKeychain.h"
#include "Services/Sync/SyncManager.h"
#include "Services/Update/UpdateService.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/DesignSystem/Components/DSListRow.h"
#include "UI/DesignSystem/Modifiers/DSFocusKeeper.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Panels/AboutView.h"
#include "UI/Panels/AppearanceView.h"
#include "UI/Panels/ConsentSheets.h"
#include "UI/Panels/DesktopOpening.h"
#include "UI/Panels/SignInAddressNotice.h"
#include "UI/Settings/DangerZoneOperations.h"
#include "UI/Settings/HotkeyKeyCapsView.h"
#include "UI/Settings/HotkeyRecorderView.h"
#include "UI/Settings/HotkeyTakenNote.h"
#include "UI/Settings/PrivacyInfoView.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Usage/UsageView.h"
#include "UI/VoiceCommands/VoiceCommandsView.h"

#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <exception>

namespace {

// The text is looked up at the moment of the call, so a widget keeps the language it was built in;
// that is why a locale change needs rebuild().
QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// What the feedback card says about a message that was not sent: a sentence
// in the interface language, as every screen says it. A request that got no
// answer says so in the transport's sentence; what the service answered (its
// status, its body) is for the log, and only its status goes there.
QString feedbackFailureSentence(const FeedbackServiceError& error)
{
    // A case that has nothing better to say breaks out to the general sentence at the end. A
    // server status of 503 gives the service-failed sentence, for example, while 422 gives the
    // general one.
    switch (error.kind()) {
    case FeedbackServiceErrorKind::transportFailed:
        // The transport's message is optional and may also be empty; both lead to the general
        // sentence, so the card does not show a blank line.
        if (const auto sentence = error.message(); sentence && !sentence->isEmpty())
            return *sentence;
        break;
    case FeedbackServiceErrorKind::serverError:
        if (error.statusCode() >= 500)
            return networkFailureDescription(NetworkFailure::serviceFailed);
        break;
    case FeedbackServiceErrorKind::invalidMessage:
    case FeedbackServiceErrorKind::invalidResponse:
    case FeedbackServiceErrorKind::decodingFailed: break;
    }
    return t("settings.feedbackFailed");
}

QString feedbackFailureLogText(const FeedbackServiceError& error)
{
    // The switch has no default label, so a compiler can warn when a new kind of error is added
    // and not handled here.
    switch (error.kind()) {
    case FeedbackServiceErrorKind::serverError: return QStringLiteral("HTTP %1").arg(error.statusCode());
    case FeedbackServiceErrorKind::invalidMessage: return QStringLiteral("empty message");
    case FeedbackServiceErrorKind::invalidResponse: return QStringLiteral("not an HTTP answer");
    case FeedbackServiceErrorKind::decodingFailed: return QStringLiteral("unreadable answer");
    case FeedbackServiceErrorKind::transportFailed: return QStringLiteral("no answer");
    }
    return {};
}

// The window background behind a page.
class CanvasPage : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The colour is resolved at each paint and not stored, so a repaint after a theme change uses
    // the new one.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DSColor::canvas().resolved()); }
};

// A thin determinate bar in a colour token.
class UsageBar : public QWidget {
public:
    // Ratio and tint are fixed at construction; refreshStorage replaces the whole bar when the
    // usage changes.
    UsageBar(double ratio, DSColorToken tint)
        : m_ratio(ratio)
        , m_tint(std::move(tint))
    {
        setFixedHeight(6);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF track = QRectF(rect()).adjusted(4, 0, -4, 0);
        DSPaint::fill(painter, DSPaint::capsule(track), DSColor::opacity(DSColor::textPrimary(), 0.1).resolved());
        if (m_ratio > 0) {
            QRectF done = track;
            // The ratio is held within 0 to 1, so usage over the limit just fills the track. The
            // width is at least the height, which keeps the ends round: on a track 392 wide and 6
            // high, a ratio of 0.01 would give 3.92 and is drawn 6 wide. A ratio of 0 draws no
            // filled part.
            done.setWidth(qMax(track.height(), track.width() * qBound(0.0, m_ratio, 1.0)));
            DSPaint::fill(painter, DSPaint::capsule(done), m_tint().resolved());
        }
    }

private:
    double m_ratio;
    DSColorToken m_tint;
};

// Returns a widget without a parent, which the caller hands over by adding it to a layout. Its
// layout is a QVBoxLayout, and callers rely on that when they cast it.
QWidget* column(int spacing, QMargins margins = {})
{
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(margins);
    l->setSpacing(spacing);
    return w;
}

// A switch over one of the stored values: it redraws on every change of them,
// wherever it was made.
DSSwitch* makeSwitch(const SettingsStoredSettings* stored, std::function<bool()> get, std::function<void(bool)> set)
{
    return new DSSwitch(
        DSBinding {std::move(get), std::move(set), DSBinding::changedBy(stored, &SettingsStoredSettings::changed)});
}

// A page with its header above content (nothing for a page still to come).
QWidget* placeholderPage(const QString& title, const SettingsPageContext& context, QWidget* content = nullptr)
{
    // With content, no stretch is added, so the content may take the remaining height; a caller
    // that wants it at the top adds a stretch itself, as the hotkeys page does.
    auto* page = column(24, QMargins(32, 32, 32, 32));
    page->layout()->addWidget(
        new SettingsSubpageHeader(title, QString(), std::nullopt, DSColor::textSecondary, context));
    if (content)
        page->layout()->addWidget(content);
    else
        static_cast<QVBoxLayout*>(page->layout())->addStretch(1);
    return page;
}

// What the usage page reads: the service's totals and the signed-in user.
std::shared_ptr<MetricsServiceProtocol> usageMetrics()
{
    return MetricsService::shared();
}

QString usageUserId()
{
    // UsageView receives this as a function, not as a value, so the id is that of the user signed
    // in when it is called. It is empty when nobody is.
    const auto user = AuthService::shared().currentUser();
    return user ? user->id : QString();
}

// The running application's sync engine, when one is installed.
SyncManager* syncEngine()
{
    // Gives null both when no engine is installed and when the installed one is of another type,
    // so callers have to test it.
    return dynamic_cast<SyncManager*>(SyncManagerProtocol::shared());
}

QCoro::Task<void> setupSyncEncryption(QString password, QString email)
{
    // The strings are taken by value because they must outlive the caller's during the wait.
    // Without an engine the task ends with no error.
    if (SyncManager* engine = syncEngine())
        co_await engine->setupEncryption(std::move(password), std::move(email));
}

// A password that does not open the account's key is the user's mistake, told
// apart from a request that failed.
QCoro::Task<void> unlockSync(QString password, QString email)
{
    SyncManager* engine = syncEngine();
    if (!engine)
        co_return;
    bool wrongPassword = false;
    try {
        co_await engine->unlockWithPassword(std::move(password), std::move(email));
    } catch (const CryptoError& error) {
        // Any other crypto error goes on to the caller unchanged; a failed decryption alone is
        // read as a wrong password.
        if (error.kind() != CryptoError::Kind::decryptionFailed)
            throw;
        wrongPassword = true;
    }
    if (wrongPassword)
        throw SyncWrongPasswordError();
}

} // namespace

// Fills the account functions of the environment from one accessor. The service is asked for again
// at each call instead of being kept, so it may appear, change or go away. Each function has an
// answer for a null service: no user, no address, opener failed.
void SettingsEnvironment::useAuthService(std::function<AuthService*()> auth)
{
    currentUser = [auth]() -> std::optional<AuthUser> {
        AuthService* service = auth();
        return service ? service->currentUser() : std::nullopt;
    };
    startLogin = [auth]() -> QCoro::Task<std::optional<QUrl>> {
        // Guarded, because the service may be destroyed while the sign-in is starting; it is
        // tested again after the wait.
        QPointer<AuthService> service = auth();
        if (!service)
            co_return std::nullopt;
        auto starting = service->startLogin();
        co_await std::move(starting);
        // An address here means that the page still has to be opened by hand. No address tells
        // startSignIn that it can close the window.
        co_return service ? service->unopenedSignInAddress() : std::nullopt;
    };
    signInAddress = [auth]() -> std::optional<QUrl> {
        AuthService* service = auth();
        return service ? service->unopenedSignInAddress() : std::nullopt;
    };
    signInOpenerFailed = [auth] {
        AuthService* service = auth();
        // A missing service counts as a failed opener.
        return !service || service->error() == AuthError::browserNotOpened();
    };
    accountEvents = [auth]() -> QObject* { return auth(); };
}

SettingsEnvironment SettingsEnvironment::standard(ModelContext* context)
{
    // The pointers set below refer to shared services or to the caller's context. The environment
    // owns none of them.
    SettingsEnvironment env;
    env.settings = &UserSettings::shared();
    env.modelContext = context;
    env.suspendHotkeys = [] { HotkeyService::shared().suspend(); };
    env.resumeHotkeys = [] { HotkeyService::shared().resume(); };
    env.hotkeys = &HotkeyService::shared();
    env.isHotkeyTakenByAnotherProgram = [](qint64 code, qint64 flags) {
        // When the probe can give no answer the combination counts as free, so recording a hotkey
        // is not blocked by a failed check.
        return X11KeyGrabProbe::isTakenByAnotherProgram(quint16(code), quint64(flags)).value_or(false);
    };
    env.readMicrophones = MicrophoneChoice::pulseAudioReader();
    env.useAuthService([] { return &AuthService::shared(); });
    env.submitFeedback = [](QString message) { return FeedbackService::shared().submit(std::move(message)); };
    env.dangerZone = &DangerZoneOperations::shared();
    env.openUrl = [](const QUrl& url, QWidget* anchor) {
        // Addresses with any other scheme are dropped silently.
        if (url.scheme() == QLatin1String("https"))
            DesktopOpening::openPage(url, anchor);
    };
    env.appearancePage = [](const SettingsPageContext& c) {
        return placeholderPage(t("settings.themeColors"), c, new AppearanceView);
    };
    // The page is built when the user opens it, which may be after the context has gone. A page
    // with just its header takes its place then.
    env.usagePage = [context = QPointer<ModelContext>(context)](const SettingsPageContext& c) -> QWidget* {
        if (!context)
            return placeholderPage(t("settings.usageStatistics"), c);
        auto* page = new UsageView(*context, usageMetrics, usageUserId);
        page->model().setReadsInBackground(true);
        // The way back depends on how the window was opened: one opened at a destination closes,
        // otherwise the page returns to the start page.
        if (c.directOpen && c.dismissWindow)
            page->setDismissAction(c.dismissWindow);
        else if (c.dismiss)
            QObject::connect(page, &UsageView::backRequested, page, c.dismiss);
        return page;
    };
    env.aboutPage = [](const SettingsPageContext& c) -> QWidget* {
        // One title: the page's header is the settings header, with the way back.
        auto* page = new AboutView(UpdateService::shared());
        // The header is made by a function holding its own copy of the context, so it can be built
        // after this call has returned.
        page->setHeader([c] {
            return new SettingsSubpageHeader(t("about.title"), t("about.subtitle"), std::nullopt, DSColor::textPrimary, c);
        });
        return page;
    };
    env.voiceCommandsPage = [](const SettingsPageContext& c) -> QWidget* {
        auto* page = new VoiceCommandsView;
        page->setPageContext(c.directOpen, c.dismissWindow, c.dismiss);
        return page;
    };
    env.sync.setupEncryption = setupSyncEncryption;
    env.sync.unlockWithPassword = unlockSync;
    // Without an engine the answer is the same as for a password that was not stored.
    env.sync.storedPassword = []() -> std::optional<QString> {
        SyncManager* engine = syncEngine();
        return engine ? engine->syncKeychain().encryptionPassword() : std::nullopt;
    };
    return env;
}

// The order in here matters: m_stored and m_stack must exist before a page is built, and
// loadInitialData reads the account before rebuild() so that the first account and sync sections
// already match it. A destination that is a page is pushed over the start page, which therefore
// lies at the bottom of the stack in every window.
SettingsWindow::SettingsWindow(
    std::optional<SettingsDestination> destination, SettingsEnvironment environment, QWidget* parent)
    : QDialog(parent)
    , m_env(std::move(environment))
    , m_initialDestination(destination)
{
    // m_stored binds a reference to the settings in the next step, so a null pointer has to be
    // replaced first.
    if (!m_env.settings)
        m_env.settings = &UserSettings::shared();
    // An empty track function is fine: SettingsStoredSettings puts its own in its place.
    m_stored = std::make_unique<SettingsStoredSettings>(*m_env.settings, m_env.track);
    setWindowTitle(t("common.settings"));
    setFixedSize(windowWidth, windowHeight);
    setWindowModality(Qt::WindowModal);
    setObjectName(QStringLiteral("settingsWindow"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_stack = new QStackedWidget;
    outer->addWidget(m_stack);

    // Widgets keep the text they were built with, so a new language means building all pages
    // again.
    connect(&LocalizationManager::shared(), &LocalizationManager::localeChanged, this, [this] { rebuild(); });
    connect(m_stored.get(), &SettingsStoredSettings::changed, this, &SettingsWindow::refreshDynamicRows);
    connect(&AudioStorageManager::shared(), &AudioStorageManager::currentUsageBytesChanged, this,
        &SettingsWindow::refreshStorage);
    // The limit is chosen here or anywhere else that writes it.
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == AudioStorageManager::limitKey)
            refreshStorageLimit();
    });
    // Deletion is optional in the environment. Its results come back as signals and not as the
    // result of the confirm methods, so a window opened while an operation is running hears of its
    // outcome too.
    if (m_env.dangerZone) {
        connect(m_env.dangerZone, &DangerZoneOperations::isDeletingAccountChanged, this, [this](bool deleting) {
            if (m_deleteAccountButton)
                m_deleteAccountButton->setEnabled(!deleting);
        });
        connect(m_env.dangerZone, &DangerZoneOperations::failed, this, [this](const QString& description) {
            m_dangerZoneError = description;
            showDangerZoneLine();
        });
        connect(m_env.dangerZone, &DangerZoneOperations::syncPurgeFailed, this, [this] {
            m_syncPurgeFailed = true;
            showDangerZoneLine();
        });
    }
    // The account object is known here as a plain QObject, so the connections are made by name.
    // Looking up each signal first lets an object that lacks one be used without a failed connect.
    // followAccount has to stay a declared slot for this to work.
    if (QObject* account = m_env.accountEvents ? m_env.accountEvents() : nullptr) {
        const QMetaObject* events = account->metaObject();
        if (events->indexOfSignal("currentUserChanged()") >= 0)
            connect(account, SIGNAL(currentUserChanged()), this, SLOT(followAccount()));
        if (events->indexOfSignal("isLoadingChanged(bool)") >= 0)
            connect(account, SIGNAL(isLoadingChanged(bool)), this, SLOT(followAccount()));
        if (events->indexOfSignal("errorChanged()") >= 0)
            connect(account, SIGNAL(errorChanged()), this, SLOT(followAccount()));
    }
    loadInitialData();
    rebuild();
    // Sync and feedback are sections of the start page and are not pushed; showEvent arranges the
    // scrolling to them.
    if (m_initialDestination && SettingsDestinations::isPage(*m_initialDestination))
        push(*m_initialDestination);
    // The hotkeys alone take no more height than their page asks for.
    if (m_initialDestination == SettingsDestination::hotkeys && currentPage())
        setFixedHeight(std::min(windowHeight, currentPage()->sizeHint().height()));
}

// Ends what still refers to the window: the pending scroll attempts, whose functions capture this,
// and the popover. The popover is deleted in the body, while the members its onEnded writes still
// exist.
SettingsWindow::~SettingsWindow()
{
    for (quint64 id : m_scrollTimers)
        Clock::shared().cancelScheduled(id);
    // A popover still open ends here too, which resumes the hotkey listener.
    delete m_popover.data();
}

// Opens the window and returns at once, without waiting for it to close. The window deletes itself
// on closing, so a caller that keeps the result needs a guarded pointer.
SettingsWindow* SettingsWindow::present(
    QWidget* parent, std::optional<SettingsDestination> destination, ModelContext* context)
{
    auto* window = new SettingsWindow(destination, SettingsEnvironment::standard(context), parent);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->open();
    return window;
}

void SettingsWindow::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Scrolling waits for the window to be shown, since positions are not settled before that.
    // Showing it again restarts the attempts.
    scheduleScrollToSection();
}

void SettingsWindow::keyPressEvent(QKeyEvent* event)
{
    // Escape does what the page header's button does: back to the start page,
    // or, in a window opened at a place, close.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && !m_path.isEmpty()
        && !m_initialDestination) {
        // Returning here keeps QDialog from handling the same key press, which would close the
        // window as well as leave the page.
        pop();
        return;
    }
    QDialog::keyPressEvent(event);
}

void SettingsWindow::closeEvent(QCloseEvent* event)
{
    // Closing the popover along with the window ends the suspension of the hotkey listener that
    // openHotkeyPopover began.
    if (m_popover)
        m_popover->close();
    QDialog::closeEvent(event);
}

SettingsPageContext SettingsWindow::pageContext()
{
    // The functions below are copied into pages and may be called late, so they test a guarded
    // pointer instead of capturing this.
    QPointer<SettingsWindow> self(this);
    SettingsPageContext context;
    context.directOpen = m_initialDestination.has_value();
    context.dismissWindow = [self] {
        if (self)
            self->reject();
    };
    context.dismiss = [self] {
        if (self)
            self->pop();
    };
    return context;
}

void SettingsWindow::loadInitialData()
{
    // The reading runs as a coroutine. Until it has delivered, the microphone picker offers the
    // system default alone; afterwards the list is filled in place.
    TaskHandle::start([self = QPointer<SettingsWindow>(this)](CancellationToken) -> QCoro::Task<void> {
        if (self)
            co_await self->refreshAvailableMicrophones();
    });
    readAccount();
    // A sign-in page offered already (from the account menu, say) is offered here too.
    if (m_env.signInAddress)
        m_signInAddress = m_env.signInAddress();
    // A new figure comes back through currentUsageBytesChanged and redraws the usage line.
    AudioStorageManager::shared().recalculateUsage();
}

// Reduces the account to three states: anonymous; signed in with an address; and neither, when
// there is no user or the address is missing or empty. In the last state the account section
// offers signing in and the sync section stays empty.
void SettingsWindow::readAccount()
{
    const auto user = m_env.currentUser ? m_env.currentUser() : std::nullopt;
    m_isAnonymousUser = user && user->isAnonymous;
    m_userEmail = user ? user->email : std::nullopt;
    if (m_userEmail && m_userEmail->isEmpty())
        m_userEmail.reset();
}

void SettingsWindow::followAccount()
{
    // The old values are kept for comparison, because this slot runs for user, loading and error
    // signals alike and many of them change nothing shown here. Building a section anew replaces
    // its widgets, so it is done on a real difference only.
    const bool wasAnonymous = m_isAnonymousUser;
    const std::optional<QString> email = m_userEmail;
    const std::optional<QUrl> address = m_signInAddress;
    readAccount();
    // While a sign-in starts here, its own outcome decides the notice.
    if (!m_isStartingSignIn && m_env.signInAddress)
        m_signInAddress = m_env.signInAddress();
    if (wasAnonymous != m_isAnonymousUser || email != m_userEmail || address != m_signInAddress)
        refreshAccountSection();
    // Sync is offered to a signed-in account only.
    if (wasAnonymous != m_isAnonymousUser || email != m_userEmail)
        refreshSyncSection();
}

QCoro::Task<void> SettingsWindow::refreshAvailableMicrophones()
{
    if (!m_env.readMicrophones)
        co_return;
    QPointer<SettingsWindow> self(this);
    // Numbers the readings so that the latest one wins. If readings 1 and 2 are both under way and
    // 1 answers last, it finds the counter at 2 and leaves without touching the list.
    const quint64 generation = ++m_microphoneGeneration;
    const auto reading = co_await m_env.readMicrophones();
    if (!self || generation != self->m_microphoneGeneration)
        co_return; // a newer read (or the window) has taken over
    // A failed reading keeps the devices and the default name known so far.
    if (reading) {
        self->m_microphones = reading->devices;
        self->m_systemDefaultMicName
            = reading->defaultDevice ? std::optional<QString>(reading->defaultDevice->name) : std::nullopt;
    }
    // The stored choice is checked against what was read. If the repaired id equals the stored
    // one, the setter returns without writing.
    const QString repaired = MicrophoneChoice::repaired(self->m_stored->selectedMicrophoneId(), reading);
    self->m_stored->setSelectedMicrophoneId(repaired);
    // The picker can be missing: the constructor starts the first reading before it builds the
    // pages. In that case generalSection fills the picker from m_microphones.
    if (self->m_microphonePicker) {
        QList<SettingsPicker::Item> items {{self->defaultPickerLabel(), MicrophoneChoice::systemDefaultId}};
        for (const auto& device : self->m_microphones)
            items.append({device.name, device.id});
        // Updated in place: its menu may be open.
        self->m_microphonePicker->setItems(items, self->m_stored->selectedMicrophoneId());
    }
    // Emitted after a failed reading as well, but not by one that was overtaken.
    emit self->microphonesRefreshed();
}

QString SettingsWindow::defaultPickerLabel() const
{
    // With a known default device called Desk Mic, the label is the system default text followed
    // by " (Desk Mic)"; without a name it is the text alone.
    if (!m_systemDefaultMicName)
        return t("settings.systemDefault");
    return t("settings.systemDefault") + QStringLiteral(" (") + *m_systemDefaultMicName + QStringLiteral(")");
}

void SettingsWindow::rebuild()
{
    // A copy, since m_path is cleared below and then filled again by push().
    const QList<SettingsDestination> path = m_path;
    while (m_stack->count() > 0) {
        QWidget* page = m_stack->widget(0);
        m_stack->removeWidget(page);
        // Deleted later and not at once, as the rebuild may have been set off by a signal of a
        // widget on one of these pages.
        page->deleteLater();
    }
    m_path.clear();
    m_focusBeforePage.clear();
    // The old widgets are on their way out, and the refresh methods take a null pointer to mean
    // that there is nothing to update. A new widget member used by a refresh method has to be
    // added to this list. m_scroll and the two section anchors are overwritten by buildStartPage
    // instead.
    m_languagePicker = m_microphonePicker = m_limitPicker = nullptr;
    m_meetingPicker = nullptr;
    m_holdCaps = m_toggleCaps = nullptr;
    m_recordingCard = nullptr;
    m_bannerRow = m_storageUsage = m_syncContent = m_feedbackSpinner = m_accountHost = nullptr;
    m_feedbackEditor = nullptr;
    m_feedbackPlaceholder = m_feedbackLine = m_dangerZoneLine = nullptr;
    m_feedbackButton = m_deleteAccountButton = nullptr;
    setWindowTitle(t("common.settings"));
    m_stack->addWidget(buildStartPage());
    // Opens the same pages again in the same order, so the user stays where they were when the
    // language changed.
    for (SettingsDestination destination : path)
        push(destination);
}

QWidget* SettingsWindow::currentPage() const
{
    // Null while the stack is empty, as it is in the middle of rebuild().
    return m_stack->currentWidget();
}

QWidget* SettingsWindow::sectionAnchor(SettingsDestination place) const
{
    // Only the two places have an anchor. Every other destination gives null, which the scrolling
    // code tests for.
    if (place == SettingsDestination::sync)
        return m_syncAnchor;
    if (place == SettingsDestination::feedback)
        return m_feedbackAnchor;
    return nullptr;
}

// Puts a page on top of the stack. m_path and m_focusBeforePage grow by one entry for each page,
// so the stack holds one widget more than m_path: the start page. pop() relies on this and undoes
// all three together.
void SettingsWindow::push(SettingsDestination destination)
{
    QWidget* page = buildPage(destination);
    m_path.append(destination);
    // Noted before the page is switched, because hiding the old page takes the focus away from its
    // control.
    m_focusBeforePage.append(QPointer<QWidget>(focusWidget()));
    m_stack->addWidget(page);
    m_stack->setCurrentWidget(page);
    // Focus moves into the page, to its first control (the back button).
    int guard = 0;
    // The focus chain is a ring through the whole window, so the walk ends when it comes back to
    // the page. The guard limits it to 1000 steps in case it does not.
    for (QWidget* w = page->nextInFocusChain(); w && w != page && guard < 1000; w = w->nextInFocusChain(), ++guard) {
        // Visibility is asked relative to the window: pages pushed from the constructor are not on
        // screen yet, and isVisible() would refuse all of their controls.
        if (page->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(this)) {
            w->setFocus(Qt::OtherFocusReason);
            break;
        }
    }
}

void SettingsWindow::pop()
{
    // With no page pushed there is nothing to take off, which keeps the start page in place.
    if (m_path.isEmpty())
        return;
    m_path.removeLast();
    const QPointer<QWidget> focusBefore = m_focusBeforePage.isEmpty() ? nullptr : m_focusBeforePage.takeLast();
    // The page to remove is the last widget of the stack, because push() appends.
    QWidget* page = m_stack->widget(m_stack->count() - 1);
    m_stack->removeWidget(page);
    page->deleteLater();
    m_stack->setCurrentIndex(m_stack->count() - 1);
    // The control is focused again if it still exists and belongs to the page now shown. A section
    // rebuilt in the meantime has replaced its controls, and then no focus is set here.
    if (focusBefore && m_stack->currentWidget()->isAncestorOf(focusBefore))
        focusBefore->setFocus(Qt::OtherFocusReason);
}

// Makes the content for a destination and wraps it in a page with the window's background. The
// page functions of the environment are called without a test, so an environment has to provide
// those for the destinations it can reach.
QWidget* SettingsWindow::buildPage(SettingsDestination destination)
{
    const SettingsPageContext context = pageContext();
    QWidget* content = nullptr;
    switch (destination) {
    case SettingsDestination::appearance: content = m_env.appearancePage(context); break;
    case SettingsDestination::privacy: content = new PrivacyInfoView(context, m_env.openUrl); break;
    case SettingsDestination::usage: content = m_env.usagePage(context); break;
    case SettingsDestination::about: content = m_env.aboutPage(context); break;
    case SettingsDestination::voiceCommands: content = m_env.voiceCommandsPage(context); break;
    case SettingsDestination::hotkeys: {
        auto* card = new SettingsCard;
        card->addRow(hotkeyRow(true));
        card->addRow(hotkeyRow(false));
        content = placeholderPage(t("settings.hotkey"), context, card);
        // Keeps the card at the top, as placeholderPage adds no stretch when it is given content.
        static_cast<QVBoxLayout*>(content->layout())->addStretch(1);
        break;
    }
    case SettingsDestination::feedback:
    case SettingsDestination::sync: content = new QWidget; break; // places, never pages
    }
    auto* page = new CanvasPage;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    return page;
}

// Assembles the sections from top to bottom and sets the members that the refresh methods and the
// scrolling work on. It runs once for every rebuild.
QWidget* SettingsWindow::buildStartPage()
{
    auto* page = new CanvasPage;
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea;
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab goes to the controls in it; the area follows the focused one.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    DSPaint::slimScrollIndicator(m_scroll->verticalScrollBar());
    // Lets the background painted by the page show through.
    m_scroll->viewport()->setAutoFillBackground(false);
    pageLayout->addWidget(m_scroll);

    auto* content = new CanvasPage;
    auto* list = new QVBoxLayout(content);
    list->setContentsMargins(32, 32, 32, 32);
    list->setSpacing(24);

    // Header: close button and title.
    auto* header = new QWidget;
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(12);
    // The colour is passed as a function, so the button can ask for the palette in force instead
    // of keeping one from the time of building.
    auto* close = new SettingsRoundButton(QStringLiteral("xmark"), 13, [] { return ThemeManager::palette().surface; });
    close->setObjectName(QStringLiteral("settingsCloseButton"));
    close->setToolTip(t("settings.closeEsc"));
    connect(close, &QAbstractButton::clicked, this, &QDialog::reject);
    headerRow->addWidget(close);
    headerRow->addWidget(
        new DSText(t("common.settings"), DSFont::inter(22, DSFont::Weight::bold), DSColor::textPrimary));
    headerRow->addStretch(1);
    list->addWidget(header);

    // The account section is built again in its host when a sign-in started
    // here has an outcome to show.
    m_accountHost = new QWidget;
    auto* accountLayout = new QVBoxLayout(m_accountHost);
    accountLayout->setContentsMargins(0, 0, 0, 0);
    accountLayout->addWidget(accountSection());
    list->addWidget(m_accountHost);
    list->addWidget(generalSection());
    list->addWidget(recordingSection());
    list->addWidget(appearanceSection());
    list->addWidget(storageSection());
    // Kept so that sectionAnchor can find the section to scroll to.
    m_syncAnchor = syncSection();
    m_syncAnchor->setObjectName(QStringLiteral("sync-section"));
    list->addWidget(m_syncAnchor);
    list->addWidget(appSection());
    m_feedbackAnchor = feedbackSection();
    m_feedbackAnchor->setObjectName(QStringLiteral("feedback-section"));
    list->addWidget(m_feedbackAnchor);
    list->addWidget(dangerZoneSection());
    list->addSpacing(20);
    list->addStretch(1);

    // Set once the content has its layout and sections, as QScrollArea requires the layout to be
    // there before the widget is handed over.
    m_scroll->setWidget(content);
    return page;
}

void SettingsWindow::scheduleScrollToSection()
{
    // Applies to the sync and feedback sections only; other destinations are pages and were pushed
    // by the constructor.
    if (!m_initialDestination || SettingsDestinations::isPage(*m_initialDestination))
        return;
    // Drops attempts left from an earlier showing, so that two series do not overlap.
    for (quint64 id : m_scrollTimers)
        Clock::shared().cancelScheduled(id);
    m_scrollTimers.clear();
    const SettingsDestination place = *m_initialDestination;
    // Three tries: the page may still be laying out when the first one runs.
    for (int ms : {150, 550, 1350}) {
        m_scrollTimers.append(Clock::shared().schedule(std::chrono::milliseconds(ms), this, [this, place] {
            // Looked up when the timer fires and not when it is set, because a rebuild in between
            // replaces the section.
            QWidget* anchor = sectionAnchor(place);
            if (!anchor || !m_scroll || !m_scroll->widget())
                return;
            // Gives the content its full size now; otherwise the section's position and the range
            // of the scroll bar could still be those of an unfinished layout.
            m_scroll->widget()->adjustSize();
            // The position within the content is the scroll value itself: a section 900 pixels
            // from the top needs the value 900. For a section near the end, the scroll bar limits
            // the value to its maximum.
            const int top = anchor->mapTo(m_scroll->widget(), QPoint(0, 0)).y();
            m_scroll->verticalScrollBar()->setValue(top);
        }));
    }
}

// Null content gives a section with a header alone; the sync and danger zone sections add their
// own widgets to it afterwards.
QWidget* SettingsWindow::withHeader(const QString& title, QWidget* content)
{
    auto* section = column(8);
    section->layout()->addWidget(new SettingsSectionHeader(title));
    if (content)
        section->layout()->addWidget(content);
    return section;
}

// Account ---------------------------------------------------------------

QWidget* SettingsWindow::accountSection()
{
    auto* card = new SettingsCard;
    // Both an anonymous user and no usable address lead to the sign-in row.
    if (!m_isAnonymousUser && m_userEmail) {
        auto* email = new DSText(*m_userEmail, DSFont::bodyMedium(), DSColor::textSecondary);
        card->addRow(new SettingsRow(QStringLiteral("person"), t("settings.email"), DSColor::textSecondary, email));
    } else {
        auto* signIn = new DSButton(t("settings.signIn"), std::nullopt, DSButtonVariant::secondary, DSButtonSize::sm);
        signIn->setObjectName(QStringLiteral("signInButton"));
        // The section is rebuilt while a sign-in is starting, so the new button takes its state
        // from the flag.
        signIn->setEnabled(!m_isStartingSignIn);
        connect(signIn, &QAbstractButton::clicked, this, &SettingsWindow::startSignIn);
        card->addRow(new SettingsRow(
            QStringLiteral("person.fill.questionmark"), t("settings.account"), DSColor::textSecondary, signIn));
        if (m_signInAddress) {
            auto* box = new QWidget;
            auto* boxLayout = new QVBoxLayout(box);
            boxLayout->setContentsMargins(16, 4, 16, 12);
            // An environment that cannot tell how the opener fared is treated as one where it
            // failed.
            const bool openerFailed = !m_env.signInOpenerFailed || m_env.signInOpenerFailed();
            boxLayout->addWidget(new SignInAddressNotice(*m_signInAddress, 420, openerFailed), 0, Qt::AlignLeft);
            card->addRow(box, false);
        }
    }
    return withHeader(t("settings.account"), card);
}

// The window stays until the sign-in has started: when a browser opened its
// page the window closes, and when none did (or the opener gave no answer in
// time) the account section says so and offers the page's address to copy.
void SettingsWindow::startSignIn()
{
    const auto startLogin = m_env.startLogin;
    // With no way to sign in, the button just closes the window.
    if (!startLogin) {
        reject();
        return;
    }
    if (m_isStartingSignIn)
        return;
    // The flag is set before the refresh so that the new button comes up disabled. Until it is
    // cleared, followAccount leaves m_signInAddress alone.
    m_isStartingSignIn = true;
    // An address from an earlier attempt is dropped, so its notice does not stand there while a
    // new one starts.
    m_signInAddress.reset();
    refreshAccountSection();
    QPointer<SettingsWindow> self(this);
    TaskHandle::start([self, startLogin](CancellationToken) -> QCoro::Task<void> {
        std::optional<QUrl> address;
        try {
            auto starting = startLogin();
            address = co_await std::move(starting);
        } catch (...) {
            // The service reports its own failures; the window closes as after a start.
        }
        // If the window was closed during the wait, there is nobody left to show the outcome to.
        if (!self)
            co_return;
        // Cleared before the refresh below, which reads it to enable the button again.
        self->m_isStartingSignIn = false;
        self->m_signInAddress = address;
        if (!address) {
            self->reject();
            co_return;
        }
        self->refreshAccountSection();
    });
}

void SettingsWindow::refreshAccountSection()
{
    if (!m_accountHost)
        return;
    // The keys stay in the section built anew: on the control that replaces
    // theirs, else a neighbour. Left on the host itself while no control of
    // the section could take them (Sign in waiting for its start), they go
    // to its first control once one can.
    const bool parked = m_accountHost->window()->focusWidget() == m_accountHost;
    // Made before the old widgets are hidden, since hiding a focused control moves the focus
    // elsewhere. The parked test above has to come first for the same reason.
    const DSFocusKeeper keeper(m_accountHost);
    QLayout* layout = m_accountHost->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Hidden at once and deleted later: this can run inside the click signal of the very
            // button being replaced, and until it is deleted the old content must not show beside
            // the new.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt hands the item to the caller, and deleting it does not delete the widget it held.
        delete item;
    }
    layout->addWidget(accountSection());
    // Nothing more to do when the keeper has placed the focus, or when the focus was not waiting
    // on the host to begin with.
    if (keeper.restore() || !parked)
        return;
    for (QWidget* control : DSFocusKeeper::tabStops(m_accountHost, DSFocusKeeper::Order::built)) {
        // Destructive controls are passed over, so that a key press meant for something else does
        // not land on one.
        if (control->isEnabled() && !DSFocusKeeper::isDestructive(control)) {
            control->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

// General ---------------------------------------------------------------

QWidget* SettingsWindow::generalSection()
{
    auto* card = new SettingsCard;
    // Owned by the window; the functions given to the switches and pickers below hold it as a raw
    // pointer.
    SettingsStoredSettings* s = m_stored.get();

    card->addRow(new SettingsRow(QStringLiteral("arrow.clockwise"), t("settings.autoLaunch"), DSColor::textSecondary,
        makeSwitch(
            s, [s] { return s->launchAtLogin(); }, [s](bool v) { s->setLaunchAtLogin(v); })));

    QList<SettingsPicker::Item> languages;
    // The name is what the picker shows; the code is the value it reports and the one that gets
    // stored.
    for (const auto& [code, name] : SupportedLanguages::allTuples())
        languages.append({name, code});
    m_languagePicker = new SettingsPicker(languages, s->primaryLanguage(), 140);
    m_languagePicker->setObjectName(QStringLiteral("dictationLanguagePicker"));
    connect(m_languagePicker, &SettingsPicker::chosen, this,
        [s](const QVariant& v) { s->setPrimaryLanguage(v.toString()); });
    card->addRow(new SettingsRow(
        QStringLiteral("globe"), t("settings.dictationLanguage"), DSColor::Semantic::success, m_languagePicker));

    auto* enhanced = new QWidget;
    auto* enhancedRow = new QHBoxLayout(enhanced);
    enhancedRow->setContentsMargins(0, 0, 0, 0);
    enhancedRow->setSpacing(8);
    auto* info = new SettingsRoundButton(
        QStringLiteral("info.circle"), 13, [] { return DSColor::fixed(QColor(Qt::transparent)); });
    info->setToolTip(t("settings.enhancedRecognition"));
    info->setObjectName(QStringLiteral("enhancedRecognitionInfo"));
    connect(info, &QAbstractButton::clicked, this, [this] {
        // The member is a QPointer, so it becomes null by itself when the sheet is closed in some
        // other way, and dismissSheet then has nothing to close.
        m_enhancedInfoSheet
            = presentSheet(ConsentSheets::enhancedInfo([this] { dismissSheet(m_enhancedInfoSheet); }, this));
    });
    enhancedRow->addWidget(info);
    // The switch shows the stored value; flipping it only asks (the sheet decides).
    auto* enhancedSwitch = makeSwitch(
        s, [s] { return s->enhancedTranscriptionEnabled(); }, [this](bool v) { requestEnhancedValue(v); });
    enhancedSwitch->setObjectName(QStringLiteral("enhancedRecognitionSwitch"));
    enhancedRow->addWidget(enhancedSwitch);
    card->addRow(new SettingsRow(
        QStringLiteral("sparkles"), t("settings.enhancedRecognition"), SettingsColors::orange, enhanced));

    QList<SettingsPicker::Item> locales;
    for (const auto& locale : LocalizationManager::supportedLocales())
        locales.append({locale.nativeName, locale.id});
    // No member keeps this picker, since a change of locale builds the whole window again with the
    // new value selected.
    auto* localePicker = new SettingsPicker(locales, LocalizationManager::shared().locale(), 140);
    connect(localePicker, &SettingsPicker::chosen, this, [](const QVariant& v) {
        // Rebuilding the window happens through localeChanged, after this
        // picker's own signal has returned.
        QMetaObject::invokeMethod(
            &LocalizationManager::shared(), [code = v.toString()] { LocalizationManager::shared().setLocale(code); },
            Qt::QueuedConnection);
    });
    card->addRow(new SettingsRow(
        QStringLiteral("character.bubble"), t("settings.interfaceLanguage"), DSColor::Brand::base, localePicker));

    // Uses the last reading, so a rebuild shows the known devices without waiting for a new one.
    QList<SettingsPicker::Item> microphones {{defaultPickerLabel(), MicrophoneChoice::systemDefaultId}};
    for (const auto& device : m_microphones)
        microphones.append({device.name, device.id});
    m_microphonePicker = new SettingsPicker(microphones, s->selectedMicrophoneId(), 200);
    connect(m_microphonePicker, &SettingsPicker::chosen, this,
        [s](const QVariant& v) { s->setSelectedMicrophoneId(v.toString()); });
    auto* micHost = new QWidget;
    auto* micLayout = new QHBoxLayout(micHost);
    micLayout->setContentsMargins(0, 0, 0, 0);
    micLayout->addWidget(m_microphonePicker);
    card->addRow(new SettingsRow(QStringLiteral("mic"), t("settings.microphone"), DSColor::Brand::base, micHost));

    card->addRow(hotkeyRow(true));
    card->addRow(hotkeyRow(false));
    return withHeader(t("settings.general"), card);
}

QWidget* SettingsWindow::hotkeyRow(bool hold)
{
    SettingsStoredSettings* s = m_stored.get();
    auto* trailing = new QWidget;
    auto* layout = new QHBoxLayout(trailing);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* caps = hold ? new HotkeyKeyCapsView(s->holdKeyCode(), s->holdModifiers())
                      : new HotkeyKeyCapsView(s->toggleKeyCode(), s->toggleModifiers());
    (hold ? m_holdCaps : m_toggleCaps) = caps;
    layout->addWidget(caps);
    auto* change = new DSButton(t("settings.changeHotkey"), std::nullopt, DSButtonVariant::secondary, DSButtonSize::sm);
    change->setObjectName(hold ? QStringLiteral("changeHoldHotkey") : QStringLiteral("changeToggleHotkey"));
    connect(change, &QAbstractButton::clicked, this, [this, hold] { openHotkeyPopover(hold); });
    layout->addWidget(change);
    // Under the keys, while another program holds them: the button above is
    // the way to choose another.
    auto* column = new QWidget;
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(4);
    columnLayout->addWidget(trailing, 0, Qt::AlignRight);
    // The note sits under the key caps and is given the hotkey service to follow, along with which
    // of the two hotkeys it is for.
    auto* taken = new HotkeyTakenNote(m_env.hotkeys,
        hold ? HotkeyTakenNote::Which::hold : HotkeyTakenNote::Which::toggle, {}, column);
    columnLayout->addWidget(taken, 0, Qt::AlignRight);
    auto* row
        = new SettingsRow(hold ? QStringLiteral("hand.raised.fill") : QStringLiteral("arrow.triangle.2.circlepath"),
            hold ? t("settings.holdHotkey") : t("settings.toggleHotkey"), DSColor::foreground, column);
    // The same name can occur twice, on the start page and on the hotkeys page; openHotkeyPopover
    // searches the page on screen first for that reason.
    row->setObjectName(hold ? QStringLiteral("holdHotkeyRow") : QStringLiteral("toggleHotkeyRow"));
    return row;
}

void SettingsWindow::openHotkeyPopover(bool hold)
{
    // Has to come before the suspension: ending the old popover resumes the listener, and doing
    // that afterwards would undo the suspension for the new one.
    if (m_popover)
        m_popover->close();
    // The listener must be quiet while keys are recorded, or pressing the current hotkey would
    // trigger it instead of being recorded.
    if (m_env.suspendHotkeys)
        m_env.suspendHotkeys();
    (hold ? m_recordingHold : m_recordingToggle) = true;
    SettingsStoredSettings* s = m_stored.get();
    HotkeyPopover::Actions actions;
    // One write of the whole combination: the listener restarts once, with it.
    actions.record = [s, hold](qint64 code, qint64 flags) {
        if (hold)
            s->setHoldHotkey(code, flags);
        else
            s->setToggleHotkey(code, flags);
    };
    // Resetting announces hotkeyDidChange even when the default was in use already, so the
    // listener is told in both cases.
    actions.reset = [s, hold] {
        if (hold)
            s->resetHoldHotkey();
        else
            s->resetToggleHotkey();
    };
    // However the popover goes away, the listener comes back.
    QPointer<SettingsWindow> self(this);
    // Copied out of the environment, so that the listener can be resumed even after the window has
    // gone.
    const auto resume = m_env.resumeHotkeys;
    actions.onEnded = [self, hold, resume] {
        if (self)
            (hold ? self->m_recordingHold : self->m_recordingToggle) = false;
        if (resume)
            resume();
    };
    m_popover
        = new HotkeyPopover(hold ? t("settings.holdHotkey") : t("settings.toggleHotkey"), std::move(actions), this);
    // Refused: the other hotkey's combination, what another program holds and,
    // for the toggle hotkey, a modifier key alone.
    HotkeyRecorderEngine::Rules rules;
    // While the hold hotkey is recorded, the toggle hotkey's pair is the forbidden one, and the
    // other way round. With the toggle at its default of 49 and 0x80000, that very pair is refused
    // for hold.
    rules.otherHotkey
        = hold ? std::pair(s->toggleKeyCode(), s->toggleModifiers()) : std::pair(s->holdKeyCode(), s->holdModifiers());
    rules.isTakenByAnotherProgram = m_env.isHotkeyTakenByAnotherProgram;
    rules.allowsLoneModifier = hold;
    // Set before the popover appears, so the rules apply from the first key pressed.
    m_popover->recorder()->engine().setRules(std::move(rules));
    m_popover->setAttribute(Qt::WA_DeleteOnClose);
    // The row of the page on screen (a page of hotkeys stands over the start page's).
    const QString rowName = hold ? QStringLiteral("holdHotkeyRow") : QStringLiteral("toggleHotkeyRow");
    // Falls back to a row anywhere in the window and, failing that, to the window itself, so the
    // popover has something to open below.
    QWidget* anchor = currentPage() ? currentPage()->findChild<QWidget*>(rowName) : nullptr;
    if (!anchor)
        anchor = findChild<QWidget*>(rowName);
    m_popover->popUpBelow(anchor ? anchor : this);
}

// Recording ---------------------------------------------------------------

QWidget* SettingsWindow::recordingSection()
{
    SettingsStoredSettings* s = m_stored.get();
    m_recordingCard = new SettingsCard;
    m_recordingCard->addRow(
        new SettingsRow(QStringLiteral("circle.circle"), t("settings.showFloatingPill"), DSColor::textSecondary,
            makeSwitch(
                s, [s] { return s->showFloatingPill(); }, [s](bool v) { s->setShowFloatingPill(v); })));
    // Kept in a member because this row is visible only while the floating pill is switched off.
    m_bannerRow = new SettingsRow(QStringLiteral("rectangle.topthird.inset.filled"), t("settings.showMeetingBanner"),
        DSColor::textSecondary,
        makeSwitch(
            s, [s] { return s->showMeetingBanner(); }, [s](bool v) { s->setShowMeetingBanner(v); }));
    m_bannerRow->setObjectName(QStringLiteral("meetingBannerRow"));
    m_recordingCard->addRow(m_bannerRow);
    m_recordingCard->addRow(
        new SettingsRow(QStringLiteral("speaker.wave.2"), t("settings.playSoundOnRecording"), DSColor::textSecondary,
            makeSwitch(
                s, [s] { return s->playSound(); }, [s](bool v) { s->setPlaySound(v); })));

    QList<SettingsPicker::Item> modes;
    for (MeetingModePreference mode : MeetingModePreferences::allCases())
        modes.append({MeetingModePreferences::localizedTitle(mode), int(mode)});
    // The mode travels through the picker's QVariant as an int and is cast back to the enum when
    // one is chosen.
    m_meetingPicker = new SettingsSegmentedPicker(modes, int(s->meetingMode()), 240);
    m_meetingPicker->setObjectName(QStringLiteral("meetingModePicker"));
    m_meetingPicker->setToolTip(MeetingModePreferences::localizedDescription(s->meetingMode()));
    connect(m_meetingPicker, &SettingsSegmentedPicker::chosen, this, [this, s](const QVariant& v) {
        const auto mode = MeetingModePreference(v.toInt());
        // Set here because setMeetingMode emits nothing for an unchanged mode; for a new one,
        // refreshDynamicRows sets the same text again.
        m_meetingPicker->setToolTip(MeetingModePreferences::localizedDescription(mode));
        s->setMeetingMode(mode);
    });
    m_recordingCard->addRow(new SettingsRow(
        QStringLiteral("person.2.wave.2"), t("settings.meetingMode"), SettingsColors::green, m_meetingPicker));
    auto* commandMode
        = new SettingsRow(QStringLiteral("wand.and.stars"), t("settings.commandMode"), DSColor::textSecondary,
            makeSwitch(
                s, [s] { return s->smartModeEnabled(); }, [s](bool v) { s->setSmartModeEnabled(v); }));
    commandMode->setObjectName(QStringLiteral("commandModeRow"));
    m_recordingCard->addRow(commandMode);
    // The starting state; refreshDynamicRows repeats it on each change. The dividers depend on
    // which rows are visible, so they are refreshed after the row has been shown or hidden.
    m_bannerRow->setVisible(!s->showFloatingPill());
    m_recordingCard->refreshDividers();
    return withHeader(t("settings.recording"), m_recordingCard);
}

void SettingsWindow::requestEnhancedValue(bool value)
{
    // Closes a sheet still open from an earlier request, so that there is a single sheet and it
    // belongs to the value pending now.
    dismissSheet(m_enhancedSheet);
    // Held until the answer: confirmEnhanced stores this value. On cancel nothing is written, and
    // the switch goes on showing the stored one.
    m_pendingEnhancedValue = value;
    m_enhancedSheet = presentSheet(ConsentSheets::enhanced(
        value,
        [this] {
            confirmEnhanced();
            dismissSheet(m_enhancedSheet);
        },
        [this] { dismissSheet(m_enhancedSheet); }, this));
}

void SettingsWindow::confirmEnhanced()
{
    // Consent is recorded first and for switching on only, so the stored setting does not become
    // true ahead of its consent. Switching off needs no record.
    if (m_pendingEnhancedValue)
        m_env.settings->recordEnhancedConsent();
    m_stored->setEnhancedTranscriptionEnabled(m_pendingEnhancedValue);
}

void SettingsWindow::requestSyncConsent()
{
    dismissSheet(m_syncConsentSheet);
    m_syncConsentSheet = presentSheet(ConsentSheets::sync(
        [this] {
            // Must come before refreshSyncSection, which asks hasValidSyncConsent to choose
            // between the consent card and the settings. Cancelling records nothing, so the card
            // stays.
            m_env.settings->recordSyncConsent();
            dismissSheet(m_syncConsentSheet);
            // The sync settings take the consent card's place.
            refreshSyncSection();
        },
        [this] { dismissSheet(m_syncConsentSheet); }, this));
}

ConsentSheet* SettingsWindow::presentSheet(ConsentSheet* sheet)
{
    // A child of the window: its actions, which reach into the window, end with it.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // open() does not wait for an answer, so the caller receives the pointer while the sheet is
    // still up and can store it for dismissSheet.
    sheet->open();
    return sheet;
}

// Takes the member itself by reference so that it can be cleared. A sheet that has already gone is
// fine, because the QPointer is null then.
void SettingsWindow::dismissSheet(QPointer<ConsentSheet>& sheet)
{
    if (sheet)
        sheet->dismiss();
    sheet = nullptr;
}

// Runs after each change of the stored values. The switches are missing here because makeSwitch
// binds them to the same signal. A null pointer means that the part is not built.
void SettingsWindow::refreshDynamicRows()
{
    if (m_bannerRow && m_recordingCard) {
        // The banner row gives way to the floating pill: pill on hides the row, pill off shows it.
        m_bannerRow->setVisible(!m_stored->showFloatingPill());
        m_recordingCard->refreshDividers();
    }
    if (m_holdCaps)
        m_holdCaps->setHotkey(m_stored->holdKeyCode(), m_stored->holdModifiers());
    if (m_toggleCaps)
        m_toggleCaps->setHotkey(m_stored->toggleKeyCode(), m_stored->toggleModifiers());
    // Every picker shows the stored value, whoever changed it (the tray menu,
    // the first-recording language question), so that choosing the earlier
    // value again is a change.
    if (m_languagePicker)
        m_languagePicker->setCurrent(m_stored->primaryLanguage());
    if (m_microphonePicker)
        m_microphonePicker->setCurrent(m_stored->selectedMicrophoneId());
    if (m_meetingPicker) {
        m_meetingPicker->setCurrent(int(m_stored->meetingMode()));
        // The picker's description is that of the chosen mode, so it has to follow a change made
        // elsewhere.
        m_meetingPicker->setToolTip(MeetingModePreferences::localizedDescription(m_stored->meetingMode()));
    }
}

// Appearance and storage --------------------------------------------------

QWidget* SettingsWindow::appearanceSection()
{
    auto* card = new SettingsCard;
    auto* row
        = new SettingsNavigationRow(QStringLiteral("paintbrush"), t("settings.themeColors"), SettingsColors::orange);
    connect(row, &QAbstractButton::clicked, this, [this] { push(SettingsDestination::appearance); });
    card->addRow(row);
    return withHeader(t("settings.appearance"), card);
}

QWidget* SettingsWindow::storageSection()
{
    auto* card = new SettingsCard;
    auto* body = column(16, QMargins(16, 16, 16, 16));
    // An empty host that refreshStorage fills, first at the end of this method and then on every
    // change of usage or limit.
    m_storageUsage = column(16);
    body->layout()->addWidget(m_storageUsage);
    auto* hint = new DSText(t("settings.audioRetentionHint"), DSFont::system(13), DSColor::textTertiary);
    hint->setWrapping(490, 2, Qt::AlignLeft);
    body->layout()->addWidget(hint);

    auto* controls = new QWidget;
    auto* controlRow = new QHBoxLayout(controls);
    controlRow->setContentsMargins(0, 0, 0, 0);
    controlRow->setSpacing(12);
    controlRow->addWidget(new DSText(t("settings.limit"), DSFont::bodyMedium(), DSColor::textPrimary));
    // The choices read in the same units as the usage line above them.
    QList<SettingsPicker::Item> limits;
    // The item's value is the number of megabytes, while the label is formatted from bytes: for
    // 2048 the label comes from 2048 times bytesPerMB and 2048 is what gets stored.
    for (qint64 megabytes : {500, 1024, 2048, 4096, 8192})
        limits.append({StorageSizeText::format(megabytes * AudioStorageManager::bytesPerMB), megabytes});
    // 0 stands for no limit; refreshStorage words any limit below 1 the same way.
    limits.append({t("settings.unlimited"), 0});
    m_limitPicker = new SettingsPicker(limits, AudioStorageManager::shared().storageLimitMB(), 120);
    m_limitPicker->setObjectName(QStringLiteral("storageLimitPicker"));
    connect(m_limitPicker, &SettingsPicker::chosen, this, [](const QVariant& v) {
        auto& storage = AudioStorageManager::shared();
        // The limit is stored before it is enforced, so the clean-up works with the new one.
        storage.setStorageLimitMB(v.toLongLong());
        storage.enforceStorageLimit();
    });
    controlRow->addWidget(m_limitPicker);
    controlRow->addStretch(1);
    auto* clear
        = new DSButton(t("settings.clearAllAudio"), std::nullopt, DSButtonVariant::destructive, DSButtonSize::sm);
    connect(clear, &QAbstractButton::clicked, this, [this] {
        // The box is opened without waiting. The deletion hangs on its confirm button alone, so
        // closing or cancelling the box does nothing.
        const DSDestructiveConfirmation confirmation = dsDestructiveConfirmation(this,
            t("settings.clearAllAudioConfirm"), t("settings.clearAudioConfirm"), t("common.cancel"),
            t("history.clear"));
        connect(confirmation.confirm, &QAbstractButton::clicked, this,
            [] { AudioStorageManager::shared().clearAllAudio(); });
        confirmation.box->open();
    });
    controlRow->addWidget(clear);
    body->layout()->addWidget(controls);
    card->addRow(body);
    refreshStorage();
    return withHeader(t("settings.storage"), card);
}

void SettingsWindow::refreshStorageLimit()
{
    if (m_limitPicker)
        m_limitPicker->setCurrent(AudioStorageManager::shared().storageLimitMB());
    // The usage line names the limit as well, and the bar depends on it, so both are redrawn.
    refreshStorage();
}

void SettingsWindow::refreshStorage()
{
    if (!m_storageUsage)
        return;
    auto* layout = m_storageUsage->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        // Deleted at once, unlike the account and sync content: these are plain labels and a bar,
        // with no control whose signal could be running at this moment.
        delete item->widget();
        delete item;
    }
    auto& storage = AudioStorageManager::shared();
    const qint64 limitMB = storage.storageLimitMB();
    auto* line = new QWidget;
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(new DSSymbol(QStringLiteral("internaldrive"), 15, DSColor::textSecondary, QSize(20, 20)));
    row->addWidget(new DSText(t("settings.audioRecordings"), DSFont::bodyMedium(), DSColor::textPrimary));
    row->addStretch(1);
    const QString limitText
        = limitMB < 1 ? t("settings.unlimited") : StorageSizeText::format(limitMB * AudioStorageManager::bytesPerMB);
    // Reads as used space, a slash and the limit, with both sizes written by the same formatter.
    auto* usage = new DSText(StorageSizeText::format(storage.currentUsageBytes()) + QStringLiteral(" / ") + limitText,
        DSFont::bodyMedium(), DSColor::textSecondary);
    usage->setObjectName(QStringLiteral("storageUsageText"));
    row->addWidget(usage);
    layout->addWidget(line);
    const double ratio = storage.usageRatio();
    // The bar turns to the error colour above 0.9 of the limit: 0.95 is drawn in it, exactly 0.9
    // is not.
    layout->addWidget(new UsageBar(ratio, ratio > 0.9 ? DSColorToken(DSColor::Semantic::error) : DSColor::foreground));
}

// Sync and app ------------------------------------------------------------

QWidget* SettingsWindow::syncSection()
{
    auto* section = withHeader(t("settings.sync"), nullptr);
    auto* host = new QWidget;
    auto* hostLayout = new QVBoxLayout(host);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    hostLayout->setSpacing(8);
    section->layout()->addWidget(host);
    // The header stays while refreshSyncSection replaces what is in this host, so it has to be set
    // before that call.
    m_syncContent = host;
    refreshSyncSection();
    // The environment's manager goes before the shared one. The connection has host as its context
    // and so ends with it: sections left behind by a rebuild do not go on listening.
    if (SyncManagerProtocol* engine = m_env.sync.manager ? m_env.sync.manager : SyncManagerProtocol::shared())
        connect(engine, &SyncManagerProtocol::statusChanged, host, [this] {
            // Only the banner depends on the status here; the section follows it itself.
            if (auto* banner
                = m_syncContent ? m_syncContent->findChild<QWidget*>(QStringLiteral("syncBanner")) : nullptr) {
                const auto kind
                    = (m_env.sync.manager ? m_env.sync.manager : SyncManagerProtocol::shared())->status().kind;
                // The same rule as in refreshSyncSection, which sets the starting state; the two
                // have to be changed together.
                banner->setVisible(kind == SyncStatus::Kind::NeedsSetup || kind == SyncStatus::Kind::NeedsPassword);
            }
        });
    return section;
}

void SettingsWindow::refreshSyncSection()
{
    if (!m_syncContent)
        return;
    // The keys stay in the section built anew (another account, a consent
    // given), on the control that replaces theirs or a neighbour.
    const DSFocusKeeper keeper(m_syncContent);
    // The method has several returns, and the guard restores the focus on each of them, once the
    // new content is in place. It is declared after the keeper, so it runs while the keeper still
    // exists.
    const auto restore = qScopeGuard([&keeper] { keeper.restore(); });
    auto* layout = m_syncContent->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // The first matching case decides: an anonymous user gets a locked card, an account without an
    // address gets nothing, missing consent gets the consent card, and only then do the banner and
    // the sync settings appear.
    if (m_isAnonymousUser) {
        auto* card = new SettingsCard;
        auto* row = new QWidget;
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(16, 14, 16, 14);
        rowLayout->setSpacing(12);
        rowLayout->addWidget(new DSSymbol(QStringLiteral("lock.icloud"), 20, DSColor::textTertiary, QSize(24, 24)));
        auto* texts = column(3);
        texts->layout()->addWidget(new DSText(
            t("settings.crossDeviceSync"), DSFont::inter(14, DSFont::Weight::medium), DSColor::textTertiary));
        texts->layout()->addWidget(
            new DSText(t("settings.syncSignInRequired"), DSFont::inter(13), DSColor::textTertiary));
        rowLayout->addWidget(texts);
        rowLayout->addStretch(1);
        card->addRow(row);
        card->setObjectName(QStringLiteral("syncLockedCard"));
        card->setGraphicsEffect(nullptr);
        // The effect is put on the row, so the content is dimmed while the card behind it keeps
        // its full colour. setGraphicsEffect hands it over to the row.
        auto* dim = new QGraphicsOpacityEffect(card);
        dim->setOpacity(0.7);
        row->setGraphicsEffect(dim);
        layout->addWidget(card);
        return;
    }
    if (!m_userEmail)
        return;
    // Asked anew at each refresh, so consent that is no longer valid brings the card back.
    if (!m_env.settings->hasValidSyncConsent()) {
        auto* card = new SettingsCard;
        card->setObjectName(QStringLiteral("syncConsentCard"));
        auto* body = column(12, QMargins(16, 16, 16, 16));
        auto* text = new DSText(t("sync.consentRequired"), DSFont::body(), DSColor::textPrimary);
        text->setWrapping(480, 2, Qt::AlignHCenter);
        static_cast<QVBoxLayout*>(body->layout())->addWidget(text, 0, Qt::AlignHCenter);
        auto* review = new DSButton(t("sync.consentReview"), std::nullopt, DSButtonVariant::primary, DSButtonSize::sm);
        review->setObjectName(QStringLiteral("syncConsentReview"));
        connect(review, &QAbstractButton::clicked, this, &SettingsWindow::requestSyncConsent);
        static_cast<QVBoxLayout*>(body->layout())->addWidget(review, 0, Qt::AlignHCenter);
        card->addRow(body);
        layout->addWidget(card);
        return;
    }
    auto* banner = new DSSurface(
        DSSurface::Look {[] { return DSColor::opacity(DSColor::Semantic::warning(), 0.08); }, DSRadius::md,
            [] { return DSColor::opacity(DSColor::Semantic::warning(), 0.25); }, 1, std::nullopt},
        QMargins(12, 12, 12, 12), QBoxLayout::LeftToRight);
    banner->setObjectName(QStringLiteral("syncBanner"));
    banner->contentLayout()->setSpacing(10);
    banner->contentLayout()->addWidget(
        new DSSymbol(QStringLiteral("exclamationmark.triangle.fill"), 14, DSColor::Semantic::warning, QSize(16, 16)));
    banner->contentLayout()->addWidget(
        new DSText(t("settings.syncNotConfigured"), DSFont::inter(13), DSColor::Semantic::warning), 1);
    SyncManagerProtocol* engine = m_env.sync.manager ? m_env.sync.manager : SyncManagerProtocol::shared();
    // Without an engine the status counts as disabled, which keeps the banner hidden.
    const auto kind = engine ? engine->status().kind : SyncStatus::Kind::Disabled;
    banner->setVisible(kind == SyncStatus::Kind::NeedsSetup || kind == SyncStatus::Kind::NeedsPassword);
    layout->addWidget(banner);
    // Gets the address tested above; a change of address rebuilds the section through
    // followAccount.
    layout->addWidget(new SyncSettingsSection(*m_userEmail, m_env.sync));
}

QWidget* SettingsWindow::appSection()
{
    auto* card = new SettingsCard;
    // The order here is the order on screen. A destination added to the list also needs its case
    // in buildPage.
    const std::tuple<QString, QString, DSColorToken, SettingsDestination> rows[] = {
        {QStringLiteral("chart.bar"), t("settings.usageStatistics"), SettingsColors::blue, SettingsDestination::usage},
        {QStringLiteral("lock.shield"), t("settings.privacy"), SettingsColors::green, SettingsDestination::privacy},
        {QStringLiteral("info.circle"), t("settings.about"), DSColor::textSecondary, SettingsDestination::about},
    };
    for (const auto& [icon, title, color, destination] : rows) {
        auto* row = new SettingsNavigationRow(icon, title, color);
        // The destination is copied under a new name: a structured binding refers into the local
        // array, which is gone by the time the row is clicked, and C++17 does not allow capturing
        // one directly.
        connect(row, &QAbstractButton::clicked, this, [this, d = destination] { push(d); });
        card->addRow(row);
    }
    return withHeader(t("settings.app"), card);
}

// Feedback ----------------------------------------------------------------

QWidget* SettingsWindow::feedbackSection()
{
    auto* card = new DSSurface(DSSurface::Look {DSColor::surface, DSRadius::xl,
                                   [] { return DSColor::opacity(DSColor::Brand::base(), 0.2); }, 1, DSShadow::card()},
        QMargins(0, 0, 0, 0), QBoxLayout::TopToBottom);
    card->contentLayout()->setSpacing(0);

    auto* title = new QWidget;
    auto* titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(16, 14, 16, 14);
    titleRow->setSpacing(10);
    titleRow->addWidget(new DSSymbol(QStringLiteral("envelope.badge"), 18, DSColor::Brand::base, QSize(22, 22)));
    auto* texts = column(2);
    texts->layout()->addWidget(
        new DSText(t("settings.sendFeedbackTitle"), DSFont::inter(15, DSFont::Weight::semibold), DSColor::textPrimary));
    texts->layout()->addWidget(new DSText(t("settings.feedbackDesc"), DSFont::inter(13), DSColor::textSecondary));
    titleRow->addWidget(texts, 1);
    card->contentLayout()->addWidget(title);
    card->contentLayout()->addWidget(new DSDivider);

    auto* editorArea = new QWidget;
    auto* editorLayout = new QGridLayout(editorArea);
    editorLayout->setContentsMargins(12, 12, 12, 12);
    m_feedbackEditor = new QPlainTextEdit;
    m_feedbackEditor->setObjectName(QStringLiteral("feedbackEditor"));
    m_feedbackEditor->setFrameShape(QFrame::NoFrame);
    m_feedbackEditor->setFont(DSFont::inter(14));
    m_feedbackEditor->setMinimumHeight(80);
    m_feedbackEditor->setMaximumHeight(120);
    // Tab and Shift+Tab leave the editor, as in every other field of the window.
    m_feedbackEditor->setTabChangesFocus(true);
    settingsStyleTextInput(m_feedbackEditor);
    DSPaint::slimScrollIndicator(m_feedbackEditor->verticalScrollBar());
    m_feedbackEditor->viewport()->setAutoFillBackground(false);
    // Brings the draft back after a rebuild. It comes before the connection to textChanged, so
    // filling the editor does not count as typing.
    m_feedbackEditor->setPlainText(m_feedbackText);
    editorLayout->addWidget(m_feedbackEditor, 0, 0);
    m_feedbackPlaceholder = new DSText(t("settings.feedbackPlaceholder"), DSFont::inter(14), DSColor::textTertiary);
    // The placeholder lies over the editor in the same grid cell, so clicks have to pass through
    // it to reach the text field.
    m_feedbackPlaceholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_feedbackPlaceholder->setContentsMargins(4, 0, 4, 0);
    editorLayout->addWidget(m_feedbackPlaceholder, 0, 0, Qt::AlignTop | Qt::AlignLeft);
    connect(m_feedbackEditor, &QPlainTextEdit::textChanged, this, [this] {
        // Each edit is copied into the window at once, so the draft outlives the editor widget.
        m_feedbackText = m_feedbackEditor->toPlainText();
        refreshFeedback();
    });
    card->contentLayout()->addWidget(editorArea);
    card->contentLayout()->addWidget(new DSDivider);

    auto* footer = new QWidget;
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(16, 12, 16, 12);
    footerRow->setSpacing(0);
    m_feedbackLine = new DSText(QString(), DSFont::inter(12), DSColor::Semantic::success);
    m_feedbackLine->setObjectName(QStringLiteral("settings.feedbackLine"));
    // A failure's sentence can be long: it wraps beside the button, whole.
    m_feedbackLine->setWrapping(300, 0, Qt::AlignLeft);
    footerRow->addWidget(m_feedbackLine);
    footerRow->addStretch(1);
    // Shown and hidden by refreshFeedback while a message is on its way.
    m_feedbackSpinner = DSButton::spinner();
    footerRow->addWidget(m_feedbackSpinner);
    footerRow->addSpacing(8);
    m_feedbackButton
        = new DSButton(t("settings.sendFeedback"), std::nullopt, DSButtonVariant::primary, DSButtonSize::sm);
    m_feedbackButton->setObjectName(QStringLiteral("sendFeedbackButton"));
    connect(m_feedbackButton, &QAbstractButton::clicked, this, [this] { submitFeedback(m_feedbackText); });
    footerRow->addWidget(m_feedbackButton);
    card->contentLayout()->addWidget(footer);
    // Applies the state kept in the window, so a message being sent or an earlier result shows
    // again after a rebuild.
    refreshFeedback();
    return withHeader(t("settings.feedback"), card);
}

void SettingsWindow::refreshFeedback()
{
    // The button is created last of the widgets used here, so once it exists the placeholder,
    // spinner and line do too.
    if (!m_feedbackButton)
        return;
    m_feedbackPlaceholder->setVisible(m_feedbackText.isEmpty());
    m_feedbackSpinner->setVisible(m_isSendingFeedback);
    // A draft of spaces or line breaks alone does not enable the button, though it does hide the
    // placeholder, which tests the untrimmed text.
    m_feedbackButton->setEnabled(!m_isSendingFeedback && !m_feedbackText.trimmed().isEmpty());
    m_feedbackLine->setVisible(m_feedbackStatus.has_value());
    if (m_feedbackStatus) {
        m_feedbackLine->setColor(m_feedbackStatusIsError ? DSColorToken(DSColor::Semantic::error)
                                                         : DSColorToken(DSColor::Semantic::success));
        // simplified() turns line breaks and runs of spaces into single spaces, so a sentence in
        // several lines becomes one that the label can wrap itself.
        m_feedbackLine->setText(m_feedbackStatus->simplified());
    }
}

void SettingsWindow::submitFeedback(const QString& text)
{
    const QString trimmed = text.trimmed();
    // Guards the call itself and not just the button, so a second message cannot start while one
    // is under way.
    if (trimmed.isEmpty() || m_isSendingFeedback || !m_env.submitFeedback)
        return;
    m_feedbackStatus.reset();
    m_feedbackStatusIsError = false;
    // Set before the refresh, which then disables the button and shows the spinner.
    m_isSendingFeedback = true;
    refreshFeedback();
    QPointer<SettingsWindow> self(this);
    // The function is copied out of the environment, so the coroutine does not need the window to
    // send.
    const auto send = m_env.submitFeedback;
    TaskHandle::start([self, send, trimmed](CancellationToken) -> QCoro::Task<void> {
        // The handlers only note the sentence to show. The window is touched further down, after
        // it has been tested, while the log entry is written even if the window has closed.
        std::optional<QString> failure;
        try {
            co_await send(trimmed);
        } catch (const FeedbackServiceError& error) {
            logWarning(QStringLiteral("Sending feedback failed: ") + feedbackFailureLogText(error),
                QStringLiteral("Feedback"));
            failure = feedbackFailureSentence(error);
        } catch (const std::exception& error) {
            // The exception's own text goes to the log; the card gets the general sentence.
            logWarning(QStringLiteral("Sending feedback failed: ") + QString::fromUtf8(error.what()),
                QStringLiteral("Feedback"));
            failure = t("settings.feedbackFailed");
        } catch (...) {
            failure = t("settings.feedbackFailed");
        }
        if (!self)
            co_return;
        self->m_isSendingFeedback = false;
        if (failure) {
            // The draft is left alone after a failure, so the user can send it again without
            // retyping.
            self->m_feedbackStatus = *failure;
            self->m_feedbackStatusIsError = true;
        } else {
            self->m_feedbackText.clear();
            if (self->m_feedbackEditor) {
                // Keeps clear() from running the textChanged handler: the stored text is already
                // empty, and the refresh below updates the controls once with the final state.
                QSignalBlocker block(self->m_feedbackEditor);
                self->m_feedbackEditor->clear();
            }
            self->m_feedbackStatus = t("settings.feedbackSent");
            self->m_feedbackStatusIsError = false;
        }
        self->refreshFeedback();
        // Emitted after success and failure alike, when the controls already show the result.
        emit self->feedbackFinished();
    });
}

// Danger zone -------------------------------------------------------------

QWidget* SettingsWindow::dangerZoneSection()
{
    auto* section = withHeader(t("settings.dangerZone"), nullptr);
    // Lays out one row: symbol, two lines of text and the button, with the texts taking the spare
    // width.
    auto row = [](const QString& icon, const QString& title, const QString& description, DSButton* button) {
        auto* w = new QWidget;
        auto* l = new QHBoxLayout(w);
        l->setContentsMargins(16, 14, 16, 14);
        l->setSpacing(12);
        l->addWidget(new DSSymbol(icon, 15, DSColor::Semantic::error, QSize(24, 24)));
        auto* texts = column(2);
        texts->layout()->addWidget(new DSText(title, DSFont::inter(14, DSFont::Weight::medium), DSColor::textPrimary));
        auto* desc = new DSText(description, DSFont::inter(12), DSColor::textTertiary);
        desc->setWrapping(330, 1, Qt::AlignLeft);
        texts->layout()->addWidget(desc);
        l->addWidget(texts, 1);
        l->addWidget(button);
        return w;
    };
    // The click handlers below store copies of this function, which they can do after this method
    // has returned because it captures nothing but the window. The action runs from the confirm
    // button alone.
    auto confirm
        = [this](const QString& title, const QString& message, const QString& action, std::function<void()> onConfirm) {
              const DSDestructiveConfirmation confirmation
                  = dsDestructiveConfirmation(this, title, message, t("common.cancel"), action);
              connect(confirmation.confirm, &QAbstractButton::clicked, this, [onConfirm] { onConfirm(); });
              confirmation.box->open();
          };

    auto* deleteAll
        = new DSButton(t("settings.deleteAll"), std::nullopt, DSButtonVariant::destructive, DSButtonSize::sm);
    connect(deleteAll, &QAbstractButton::clicked, this, [this, confirm] {
        confirm(t("settings.deleteAllRecordingsTitle"), t("settings.deleteAllRecordingsConfirm"),
            t("settings.deleteEverything"), [this] { confirmDeleteAllRecordings(); });
    });
    auto* allCard = new SettingsCard;
    allCard->addRow(row(
        QStringLiteral("trash"), t("settings.deleteAllRecordings"), t("settings.deleteAllRecordingsDesc"), deleteAll));
    section->layout()->addWidget(allCard);

    m_deleteAccountButton
        = new DSButton(t("account.deleteAccount"), std::nullopt, DSButtonVariant::destructive, DSButtonSize::sm);
    m_deleteAccountButton->setObjectName(QStringLiteral("deleteAccountButton"));
    // Read once at building, because a deletion may already be running when the window is opened
    // or rebuilt. Later changes arrive through isDeletingAccountChanged.
    m_deleteAccountButton->setEnabled(!(m_env.dangerZone && m_env.dangerZone->isDeletingAccount()));
    connect(m_deleteAccountButton, &QAbstractButton::clicked, this, [this, confirm] {
        confirm(t("settings.deleteAccountTitle"), t("account.deleteConfirm"), t("account.deleteAccount"),
            [this] { confirmDeleteAccount(); });
    });
    auto* accountCard = new SettingsCard;
    accountCard->addRow(row(QStringLiteral("person.crop.circle.badge.minus"), t("account.deleteAccount"),
        t("settings.deleteAccountDesc"), m_deleteAccountButton));
    section->layout()->addWidget(accountCard);

    m_dangerZoneLine = new DSText(QString(), DSFont::caption(), DSColor::Semantic::error);
    m_dangerZoneLine->setObjectName(QStringLiteral("settings.dangerZoneLine"));
    m_dangerZoneLine->setContentsMargins(8, 0, 0, 0);
    m_dangerZoneLine->setWrapping(500, 0, Qt::AlignLeft);
    section->layout()->addWidget(m_dangerZoneLine);
    // Shows a message kept from before a rebuild, or hides the line when there is none.
    showDangerZoneLine();
    return section;
}

void SettingsWindow::showDangerZoneLine()
{
    if (!m_dangerZoneLine)
        return;
    QString text;
    // One line serves both messages, and a failed deletion goes before a failed sync purge. With
    // neither, the text is empty and the line is hidden.
    if (m_dangerZoneError)
        text = t("settings.deleteFailed") + QStringLiteral(" ") + *m_dangerZoneError;
    else if (m_syncPurgeFailed)
        text = t("settings.syncPurgeFailed");
    m_dangerZoneLine->setText(text.simplified());
    m_dangerZoneLine->setVisible(!text.isEmpty());
}

void SettingsWindow::confirmDeleteAllRecordings()
{
    if (!m_env.dangerZone)
        return;
    // Messages of an earlier attempt are removed first, so whatever appears next belongs to this
    // one.
    m_dangerZoneError.reset();
    m_syncPurgeFailed = false;
    showDangerZoneLine();
    // The coroutine gets its own copies and does not touch the window, so the deletion goes on if
    // the window is closed. Failures come back through the signals connected in the constructor.
    // The operations object has to outlive the task; the standard environment uses the shared one.
    DangerZoneOperations* operations = m_env.dangerZone;
    // Guarded, as the context may be gone by the time the coroutine uses it.
    QPointer<ModelContext> context = m_env.modelContext;
    TaskHandle::start([operations, context](CancellationToken) -> QCoro::Task<void> {
        co_await operations->deleteAllRecordings(context);
    });
}

void SettingsWindow::confirmDeleteAccount()
{
    if (!m_env.dangerZone)
        return;
    m_dangerZoneError.reset();
    m_syncPurgeFailed = false;
    showDangerZoneLine();
    // Works like confirmDeleteAllRecordings. The button is not disabled here; that follows from
    // isDeletingAccountChanged, so it also holds for a deletion begun elsewhere.
    DangerZoneOperations* operations = m_env.dangerZone;
    QPointer<ModelContext> context = m_env.modelContext;
    TaskHandle::start(
        [operations, context](CancellationToken) -> QCoro::Task<void> { co_await operations->deleteAccount(context); });
}
