/*
 * Runs the flow from the stored step. Moving on or back writes the step to UserDefaults, then
 * rebuilds the page, the indicator and the buttons from what is stored, so the view keeps no copy
 * of the step that could drift. Showing and hiding drive the rest: a show numbers the showing,
 * configures the host window, starts the permission probe and restarts the times, while a hide
 * gives the window back and makes a pending probe answer void. Navigation events read the old
 * step's time before the move and restart it after.
 */
#include "UI/Onboarding/OnboardingView.h"

#include "Async/Clock.h"
#include "Core/SystemLog.h"
#include "Core/UserDefaults.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Windows/X11WindowStates.h"
#include "Services/Permissions/PermissionService.h"
#include "UI/DesignSystem/Components/BrandButton.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/Onboarding/DictationTestStepView.h"
#include "UI/Onboarding/MicrophoneStatusProbe.h"
#include "UI/Onboarding/OnboardingEnvironment.h"
#include "UI/Onboarding/OnboardingPages.h"
#include "UI/WindowActivation.h"
#include "UI/WindowRegistry.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString kStep = QStringLiteral("onboardingStep");
const QString kCompleted = QStringLiteral("onboardingCompleted");

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The page area: transparent, so the flow's background shows through.
class PageArea : public QScrollArea {
public:
    explicit PageArea(QWidget* parent)
        : QScrollArea(parent)
    {
        setFrameShape(QFrame::NoFrame);
        // The page follows the viewport's width; without this it would keep its own size and leave
        // the area partly empty or cut off, with no horizontal bar to reach the rest.
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        DSPaint::slimScrollIndicator(verticalScrollBar());
        setAttribute(Qt::WA_TranslucentBackground);
        // The viewport is a widget of its own that paints between the area and the page, so it
        // needs the same treatment.
        viewport()->setAutoFillBackground(false);
        setAutoFillBackground(false);
        // Tab goes to the page's controls, never to the area around them.
        setFocusPolicy(Qt::NoFocus);
    }
};

} // namespace

// ---- Step indicator ----

OnboardingStepIndicator::OnboardingStepIndicator(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("onboarding.progressIndicator"));
    DSPaint::repaintOnStyleChanges(this);
    // The width doesn't depend on the step, since exactly one capsule is wide at a time: 100 + 32
    // + 40 = 172, by 4 high. A fixed size is therefore enough.
    setFixedSize(sizeHint());
}

void OnboardingStepIndicator::setCurrent(OnboardingStep step)
{
    m_current = step;
    update();
}

QColor OnboardingStepIndicator::capsuleColor(OnboardingStep step) const
{
    // Steps compare by their place in the flow: on step 3, capsules 1 and 2 get the brand colour,
    // 3 the accent and 4 to 6 the subtle one.
    if (OnboardingSteps::raw(step) < OnboardingSteps::raw(m_current))
        return DSColor::Brand::base().resolved();
    if (step == m_current)
        return DSColor::Accent::base().resolved();
    return DSColor::surfaceSubtle().resolved();
}

QSize OnboardingStepIndicator::sizeHint() const
{
    // Five capsules of 20, one of 32, and 8 between them.
    return QSize(5 * 20 + 32 + 5 * 8, 4);
}

void OnboardingStepIndicator::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    qreal x = 0;
    for (OnboardingStep step : OnboardingSteps::all) {
        // The positions follow from the widths. With step 2 current the capsules start at 0, 28,
        // 68, 96, 124 and 152, and the last one ends at 172, the full width of the widget.
        const qreal w = capsuleWidth(step);
        DSPaint::fill(p, DSPaint::capsule(QRectF(x, 0, w, 4)), capsuleColor(step));
        x += w + 8;
    }
}

// ---- Container ----

OnboardingView::OnboardingView(std::function<void()> onComplete, std::optional<AuthUser> user, QWidget* parent)
    : QWidget(parent)
    , m_onComplete(std::move(onComplete))
    , m_user(std::move(user))
    , m_onboardingStartTime(Clock::shared().now())
    , m_stepEnterTime(m_onboardingStartTime)
{
    setObjectName(QStringLiteral("onboarding.screen"));
    setFixedSize(viewWidth, viewHeight);
    DSPaint::repaintOnStyleChanges(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(48, 24, 48, 8);
    m_indicator = new OnboardingStepIndicator(this);
    header->addStretch();
    header->addWidget(m_indicator);
    header->addStretch();
    layout->addLayout(header);

    m_scroll = new PageArea(this);
    // The stretch gives the page area all the height the header and the navigation bar leave;
    // taller pages scroll inside it.
    layout->addWidget(m_scroll, 1);

    auto* nav = new QHBoxLayout;
    nav->setContentsMargins(28, 20, 28, 20);
    nav->setSpacing(12);
    // The buttons start without text; retranslate() fills it in below and again on each change of
    // language.
    m_back = new BrandButton(QString(), BrandButtonStyle::ghost, this);
    m_back->setObjectName(QStringLiteral("onboarding.backButton"));
    m_continue = new BrandButton(QString(), BrandButtonStyle::primary, this);
    m_continue->setObjectName(QStringLiteral("onboarding.continueButton"));
    m_getStarted = new BrandButton(QString(), BrandButtonStyle::gold, this);
    m_getStarted->setObjectName(QStringLiteral("onboarding.getStartedButton"));
    nav->addWidget(m_back);
    // Keeps Back at the left edge. Continue and Get Started share the right one, and
    // updateNavigation() shows one of them at a time.
    nav->addStretch();
    nav->addWidget(m_continue);
    nav->addWidget(m_getStarted);
    layout->addLayout(nav);

    connect(m_back, &QAbstractButton::clicked, this, &OnboardingView::goBack);
    connect(m_continue, &QAbstractButton::clicked, this, &OnboardingView::goNext);
    connect(m_getStarted, &QAbstractButton::clicked, this, &OnboardingView::completeOnboarding);
    // With this view as the context object, both lambda connections end when it is destroyed, so
    // neither can run on a dead view.
    connect(&LocalizationManager::shared(), &LocalizationManager::localeChanged, this, [this] { retranslate(); });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && m_onScreen)
            bringAuthWindowToFront();
    });

    // These two come last because they use the buttons, the scroll area and the indicator created
    // above.
    retranslate();
    rebuildPage();
}

OnboardingView::~OnboardingView() = default;

OnboardingStep OnboardingView::currentStep() const
{
    const auto& defaults = UserDefaults::standard();
    // Nothing stored means the first step. A stored number outside the range, such as 0 or 9,
    // falls back to welcome on the next line, so callers get a valid step in either case.
    const qint64 raw = defaults.integerIfPresent(kStep).value_or(OnboardingSteps::raw(OnboardingSteps::first));
    return OnboardingSteps::fromRaw(raw).value_or(OnboardingStep::welcome);
}

int OnboardingView::currentStepIndex() const
{
    // Counted from zero: welcome is 0 and ready is 5.
    return OnboardingSteps::raw(currentStep()) - 1;
}

int OnboardingView::stepWidth(OnboardingStep step, OnboardingStep current)
{
    return step == current ? 32 : 20;
}

void OnboardingView::setPermissionsGranted(bool granted)
{
    if (m_permissionsGranted == granted)
        return;
    m_permissionsGranted = granted;
    // The test dictation is the one page told directly. With another page, or none, the cast gives
    // null and just the stored value changes.
    if (auto* dictation = qobject_cast<DictationTestStepView*>(m_page.data()))
        dictation->setPermissionsGranted(granted);
}

void OnboardingView::setCurrentStep(OnboardingStep step)
{
    // Stored first, because rebuildPage() reads the step back through currentStep(); the other way
    // round it would build the old page again.
    UserDefaults::standard().setValue(kStep, qint64(OnboardingSteps::raw(step)));
    rebuildPage();
}

void OnboardingView::rebuildPage()
{
    const OnboardingStep step = currentStep();
    // Back used from the keyboard keeps the keys while it stays, so that it
    // can be pressed again; anywhere else they go to the new page's start.
    const bool onBack = window()->focusWidget() == m_back;
    // The page of the step that was current goes with its state. It stays our
    // (hidden) child until it goes, so that it never outlives this view.
    if (QWidget* old = m_scroll->takeWidget()) {
        old->setParent(this);
        old->deleteLater();
    }
    m_page = OnboardingPages::build(step, *this, m_user);
    // The scroll area now owns the page, until takeWidget() hands it back on the next rebuild.
    m_scroll->setWidget(m_page);
    // The scroll area gives its content a background; the flow's shows instead.
    m_page->setAutoFillBackground(false);
    m_indicator->setCurrent(step);
    // Must run before the focus is placed, as it decides which buttons are shown.
    updateNavigation();
    // Going back to welcome hides Back, and the focus then falls to the primary button. isHidden()
    // looks at the button's own flag; isVisible() would also be false while the flow itself isn't
    // on screen yet.
    if (onBack && !m_back->isHidden()) {
        m_back->setFocus(Qt::OtherFocusReason);
        return;
    }
    // Every page starts on its primary button: Return or Space goes on.
    primaryButton()->setFocus(Qt::OtherFocusReason);
}

BrandButton* OnboardingView::primaryButton() const
{
    return currentStep() == OnboardingStep::ready ? m_getStarted : m_continue;
}

void OnboardingView::updateNavigation()
{
    const OnboardingStep step = currentStep();
    m_back->setVisible(step != OnboardingStep::welcome);
    // The button that shows comes first, so that focus leaving the hidden
    // one never passes through the page.
    m_getStarted->setVisible(step == OnboardingStep::ready);
    m_continue->setVisible(step != OnboardingStep::ready);
    // canContinueByDefault() is true for each step, so missing permissions don't hold the user on
    // a page.
    m_continue->setEnabled(OnboardingSteps::canContinueByDefault(step));
}

void OnboardingView::retranslate()
{
    m_back->setText(LocalizationManager::shared().t(QStringLiteral("common.back")));
    m_continue->setText(LocalizationManager::shared().t(QStringLiteral("onboarding.permissions.continue")));
    m_getStarted->setText(LocalizationManager::shared().t(QStringLiteral("onboarding.getStarted")));
    // A translation may be longer or shorter than the last text, so the layout has to ask for the
    // sizes again.
    for (BrandButton* button : {m_back, m_continue, m_getStarted})
        button->updateGeometry();
}

qint64 OnboardingView::millisecondsSince(std::chrono::steady_clock::time_point start) const
{
    // The start times come from the same Clock, so the difference is meaningful. Part milliseconds
    // are cut off: 1.9 ms gives 1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::shared().now() - start).count();
}

void OnboardingView::goNext()
{
    // Read once up front, as currentStep() gives the new step after setCurrentStep().
    const OnboardingStep step = currentStep();
    // The values are worked out here although the event leaves later, so the time is that of the
    // page being left.
    trackOnboarding(QStringLiteral("onboarding.step_completed"),
        {{QStringLiteral("step"), OnboardingSteps::title(step)},
            {QStringLiteral("step_number"), qint64(OnboardingSteps::raw(step))},
            {QStringLiteral("time_on_step_ms"), millisecondsSince(m_stepEnterTime)}});
    const auto following = OnboardingSteps::next(step);
    // On the last page the completed event still goes out, but the page and its enter time stay as
    // they are.
    if (!following)
        return;
    setCurrentStep(*following);
    // Restarted after the rebuild, so that building the page doesn't count as time spent on it.
    m_stepEnterTime = Clock::shared().now();
    trackOnboarding(QStringLiteral("onboarding.step_viewed"),
        {{QStringLiteral("step"), OnboardingSteps::title(*following)},
            {QStringLiteral("step_number"), qint64(OnboardingSteps::raw(*following))}});
}

void OnboardingView::goBack()
{
    // On welcome there is nothing before, and no event is sent either.
    const auto before = OnboardingSteps::previous(currentStep());
    if (!before)
        return;
    setCurrentStep(*before);
    m_stepEnterTime = Clock::shared().now();
    // Names the step arrived at, not the one left: going from 4 to 3 reports 3.
    trackOnboarding(QStringLiteral("onboarding.step_back"),
        {{QStringLiteral("step"), OnboardingSteps::title(*before)},
            {QStringLiteral("step_number"), qint64(OnboardingSteps::raw(*before))}});
}

// The application is the timer's context, not a view, so an event queued just before the flow is
// destroyed is still delivered. The lambda holds its own copies of the name and properties for the
// same reason.
void OnboardingView::trackOnboarding(const QString& name, const QVariantMap& properties)
{
    // Handed to the event loop: the caller never waits for it, and it runs
    // after whatever the caller does next in the same turn.
    QTimer::singleShot(0, QCoreApplication::instance(), [name, properties] {
        // Looked up when the timer fires, not when the event was queued. Without a tracking
        // function the event is dropped.
        if (const auto& track = OnboardingEnvironment::current().track)
            track(name, properties);
    });
}

// ---- Appearing and the host window ----

void OnboardingView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for instance when the window is minimized
    // and restored. They don't begin a new showing, so they must not recentre the window or report
    // another start.
    if (event->spontaneous() || m_onScreen)
        return;
    m_onScreen = true;
    appeared();
}

void OnboardingView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous() || !m_onScreen)
        return;
    m_onScreen = false;
    // Voids a probe still under way at once, without waiting for the next show. The first show
    // makes the number 1, its hide 2 and the next show 3, so an answer asked for under 1 no longer
    // matches.
    ++m_showing;
    restoreAuthWindowAfterOnboarding();
}

void OnboardingView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), DSColor::themeCream().resolved());
}

void OnboardingView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange)
        update();
}

void OnboardingView::appeared()
{
    // Raised before checkInitialPermissions(), which remembers the number for its answer.
    ++m_showing;
    configureAuthWindowForOnboarding();
    checkInitialPermissions();
    // Replaces the times set in the constructor, so that the wait between building the view and
    // showing it isn't counted.
    m_onboardingStartTime = Clock::shared().now();
    m_stepEnterTime = m_onboardingStartTime;
    trackOnboarding(QStringLiteral("onboarding.started"), {{QStringLiteral("step"), OnboardingSteps::title(currentStep())}});
}

void OnboardingView::checkInitialPermissions()
{
    // The microphone answer comes from the sound server, off this thread; it
    // is applied only to the showing that asked.
    auto* probe = new MicrophoneStatusProbe(this);
    const quint64 showing = m_showing;
    QPointer<OnboardingView> self(this);
    probe->start([self, probe, showing](PermissionStatus status) {
        // Deferred, because the probe is still running this callback. It comes before the showing
        // test so that an outdated answer releases its probe too.
        probe->deleteLater();
        if (!self || self->m_showing != showing)
            return;
        const auto& trusted = PermissionService::platform().accessibilityTrusted;
        const bool mic = status == PermissionStatus::granted;
        // An empty platform function counts as not trusted. Both permissions are needed: a granted
        // microphone without accessibility still gives false.
        const bool accessibility = trusted && trusted();
        self->setPermissionsGranted(mic && accessibility);
        printLine(QStringLiteral("[Onboarding] Initial permissions check: mic=") + flag(mic)
            + QStringLiteral(", accessibility=") + flag(accessibility) + QStringLiteral(", granted=")
            + flag(self->m_permissionsGranted));
    });
}

QWidget* OnboardingView::hostWindow() const
{
    // Found by its registered identifier, not through this view's own parents. There may be no
    // such window, so each caller has to handle null.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (WindowRegistry::identifierOf(widget) == hostWindowIdentifier)
            return widget;
    }
    return nullptr;
}

void OnboardingView::configureAuthWindowForOnboarding()
{
    QWidget* window = hostWindow();
    if (!window)
        return;
    // Asked for once per configuration; the flag also tells restoreAuthWindowAfterOnboarding()
    // that there is something to undo.
    if (!m_windowConfigured) {
        // On every workspace, as an ordinary (not floating) window.
        X11WindowStates::showOnAllWorkspaces(window->winId());
        m_windowConfigured = true;
    }
    // Centring waits for a later turn of the event loop, by which time the window may be gone; the
    // pointer then reads null.
    QPointer<QWidget> target(window);
    QTimer::singleShot(0, window, [target] {
        if (!target)
            return;
        if (QScreen* screen = target->screen()) {
            // The available area leaves out panels and docks. A 560 by 620 window in a 1920 by
            // 1080 area at the origin has its centre at (959, 539) and moves to (679, 229).
            const QRect area = screen->availableGeometry();
            target->move(area.center() - QPoint(target->width() / 2, target->height() / 2));
        }
    });
    // Forward, unless it came up by itself (after the service's answer) while
    // the user is in another application (WindowActivation).
    WindowActivation::bringForward(window);
}

void OnboardingView::restoreAuthWindowAfterOnboarding()
{
    // A window this view never configured keeps its workspace setting.
    if (!m_windowConfigured)
        return;
    QWidget* window = hostWindow();
    if (!window)
        return;
    X11WindowStates::showOnCurrentWorkspaceOnly(window->winId());
    // Cleared so that the next showing puts the window on every workspace again.
    m_windowConfigured = false;
}

void OnboardingView::bringAuthWindowToFront()
{
    QWidget* window = hostWindow();
    if (!window)
        return;
    // A hidden window can't take the focus, so it is shown before it is raised and activated.
    if (!window->isVisible())
        window->show();
    window->raise();
    // The window manager may refuse to hand over the focus; that is fine.
    window->activateWindow();
}
