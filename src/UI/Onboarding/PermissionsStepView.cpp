/*
 * Runs the onboarding page that asks for microphone and accessibility permission. While the page
 * is shown, a chain of timer ticks polls both: the microphone probe reports its status to a
 * callback, which also reads the accessibility state, updates both cards and passes the combined
 * result to the owner through setAllGranted(). The two card buttons start coroutines that ask for
 * a permission, wait briefly and then start the same check. The badge, warning, hint and
 * microphone button take their state from updateStatus(), which has to run after a change to the
 * members it reads. A coroutine can outlive the page, so it reaches the page only through a
 * QPointer.
 */
#include "UI/Onboarding/PermissionsStepView.h"

#include "Async/Clock.h"
#include "Async/Sleep.h"
#include "Async/TaskHandle.h"
#include "Core/SystemLog.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Permissions/PermissionService.h"
#include "UI/DesignSystem/Components/BrandButton.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/Onboarding/MicrophoneStatusProbe.h"
#include "UI/Onboarding/OnboardingView.h"
#include "UI/Onboarding/OnboardingWidgets.h"

#include <QAbstractButton>
#include <QDir>
#include <QHBoxLayout>
#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>

using OnboardingUI::rounded;
using OnboardingUI::t;

namespace {

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

bool accessibilityTrusted()
{
    // The session's own answer, also in test mode.
    const auto& trusted = PermissionService::platform().accessibilityTrusted;
    // A platform hook that is not set counts as not trusted and is not called.
    return trusted && trusted();
}

// The settings link: a gear and an underlined text in the brand colour.
class SettingsLink : public QAbstractButton {
public:
    explicit SettingsLink(QWidget* parent)
        : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("onboarding.permissions.openSettingsButton"));
        setCursor(Qt::PointingHandCursor);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        row->addWidget(new OnboardingSymbol(QStringLiteral("gearshape"), 14, DSColor::Brand::base(), 0, this));
        auto* label = new OnboardingText(
            t("onboarding.permissions.openSettings"), rounded(14), DSColor::Brand::base(), 1, Qt::AlignLeft, this);
        label->setUnderline(true);
        row->addWidget(label);
        // The symbol and label cover the button and would be the targets of the mouse; with this
        // attribute the clicks reach the button. The loop has to come after both children are
        // added.
        for (QWidget* child : findChildren<QWidget*>())
            child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    // The children paint themselves, but QAbstractButton leaves paintEvent() pure virtual, so an
    // empty one is needed.
    void paintEvent(QPaintEvent*) override { }
};

} // namespace

// ---- Card ----

PermissionCard::PermissionCard(const QString& icon, const QString& title, const QString& description,
    const QString& actionTitle, Identifiers identifiers, std::function<void()> onRequest, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(identifiers.card);
    DSPaint::repaintOnStyleChanges(this);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(16);
    // The box of 40 is wider than the symbol, so the texts of both cards start at the same x
    // whatever their symbols look like.
    m_icon = new OnboardingSymbol(icon, 22, DSColor::foreground(), 40, this);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    titleRow->addWidget(new OnboardingText(title, rounded(16, QFont::DemiBold), DSColor::textPrimary(), 1,
        Qt::AlignLeft, this));
    m_badge = new OnboardingCapsule(t("onboarding.permissions.granted"), rounded(12, QFont::Medium),
        DSColor::Semantic::success(), 0.15, QMargins(6, 2, 6, 2), {}, this);
    titleRow->addWidget(m_badge, 0, Qt::AlignVCenter);
    titleRow->addStretch();
    texts->addLayout(titleRow);
    texts->addWidget(new OnboardingText(description, rounded(14), DSColor::textSecondary(), 1, Qt::AlignLeft, this));
    row->addLayout(texts, 1);

    m_button = new BrandButton(actionTitle, BrandButtonStyle::secondary, this);
    m_button->setObjectName(identifiers.allowButton);
    // The handler is called without a test, so onRequest must not be empty.
    connect(m_button, &QAbstractButton::clicked, this, [onRequest = std::move(onRequest)] { onRequest(); });
    row->addWidget(m_button, 0, Qt::AlignVCenter);
    auto* mark = new OnboardingSymbol(QStringLiteral("checkmark.circle.fill"), 22, DSColor::Semantic::success(), 0, this);
    mark->setObjectName(identifiers.grantedIcon);
    m_grantedIcon = mark;
    row->addWidget(m_grantedIcon, 0, Qt::AlignVCenter);
    // Comes last because it touches the icon, badge, button and check mark made above. It leaves
    // only the button visible until a check says otherwise.
    setGranted(false);
}

// The button and the check mark share the end of the row, and just one of them is visible at a
// time. The repaint is for the card's own fill and border, which paintEvent() picks by m_granted.
void PermissionCard::setGranted(bool granted)
{
    m_granted = granted;
    m_icon->setColor(granted ? DSColor::Semantic::success() : DSColor::foreground());
    m_badge->setVisible(granted);
    m_button->setVisible(!granted);
    m_grantedIcon->setVisible(granted);
    update();
}

void PermissionCard::setActionDisabled(bool disabled)
{
    m_button->setEnabled(!disabled);
}

void PermissionCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    if (m_granted) {
        DSPaint::fill(p, DSPaint::roundedRect(r, 16), DSColor::opacity(DSColor::Semantic::success(), 0.05).resolved());
        DSPaint::strokeInside(p, r, 16, DSColor::opacity(DSColor::Semantic::success(), 0.4).resolved(), 1.5);
    } else {
        DSPaint::fill(p, DSPaint::roundedRect(r, 16), DSColor::surfaceSubtle().resolved());
        DSPaint::strokeInside(p, r, 16, DSColor::opacity(DSColor::foreground(), 0.15).resolved(), 1);
    }
}

// ---- Page ----

PermissionsStepView::PermissionsStepView(bool allGranted, std::function<void(bool)> setAllGranted, QWidget* parent)
    : QWidget(parent)
    , m_setAllGranted(std::move(setAllGranted))
    , m_allGranted(allGranted)
    , m_permissionService(new PermissionService(this))
    , m_probe(new MicrophoneStatusProbe(this))
{
    setObjectName(QStringLiteral("onboarding.permissions.screen"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(24);
    // This stretch and the equal one at the end keep the content vertically centred.
    column->addStretch(1);

    auto* title
        = new OnboardingText(t("onboarding.permissions.title"), rounded(26, QFont::Bold), DSColor::Accent::base());
    title->setObjectName(QStringLiteral("onboarding.permissions.title"));
    column->addWidget(title);
    auto* subtitle = new OnboardingText(t("onboarding.permissions.subtitle"), rounded(15), DSColor::foreground(), 0.85);
    subtitle->setObjectName(QStringLiteral("onboarding.permissions.description"));
    auto* subtitleRow = new QHBoxLayout;
    subtitleRow->setContentsMargins(40, 0, 40, 0);
    subtitleRow->addWidget(subtitle);
    column->addLayout(subtitleRow);

    auto* cards = new QVBoxLayout;
    cards->setContentsMargins(40, 0, 40, 0);
    cards->setSpacing(16);
    // The microphone button's label is a fixed English word.
    m_microphoneCard = new PermissionCard(QStringLiteral("mic.fill"), t("onboarding.permissions.microphone"),
        t("onboarding.permissions.microphoneDesc"), QStringLiteral("Allow"),
        {QStringLiteral("onboarding.permissions.microphoneCard"),
            QStringLiteral("onboarding.permissions.microphoneAllowButton"),
            QStringLiteral("onboarding.permissions.microphoneGrantedIcon")},
        [this] { requestMicrophone(); }, this);
    m_accessibilityCard = new PermissionCard(QStringLiteral("hand.raised.fill"),
        t("onboarding.permissions.accessibility"), t("onboarding.permissions.accessibilityDesc"),
        t("onboarding.permissions.grant"),
        {QStringLiteral("onboarding.permissions.accessibilityCard"),
            QStringLiteral("onboarding.permissions.accessibilityAllowButton"),
            QStringLiteral("onboarding.permissions.accessibilityGrantedIcon")},
        [this] { requestAccessibility(); }, this);
    cards->addWidget(m_microphoneCard);
    cards->addWidget(m_accessibilityCard);
    column->addLayout(cards);

    m_badge = new OnboardingCapsule(t("onboarding.permissions.granted"), rounded(15, QFont::Medium),
        DSColor::Semantic::success(), 0.1, QMargins(16, 8, 16, 8), QStringLiteral("checkmark.seal.fill"), this);
    m_badge->setObjectName(QStringLiteral("onboarding.permissions.allGrantedMessage"));
    column->addWidget(m_badge, 0, Qt::AlignHCenter);
    // Starts empty; updateStatus() fills it in once a microphone request has failed.
    m_warning = new OnboardingText(QString(), rounded(14), DSColor::textSecondary(), 1, Qt::AlignHCenter, this);
    auto* warningRow = new QHBoxLayout;
    warningRow->setContentsMargins(40, 0, 40, 0);
    warningRow->addWidget(m_warning);
    column->addLayout(warningRow);
    m_skipHint = new OnboardingText(t("onboarding.permissions.skipHint"), rounded(14), DSColor::foreground(), 0.7);
    m_skipHint->setObjectName(QStringLiteral("onboarding.permissions.warningMessage"));
    column->addWidget(m_skipHint);

    auto* link = new SettingsLink(this);
    connect(link, &QAbstractButton::clicked, this, &PermissionsStepView::openSystemSettings);
    column->addWidget(link, 0, Qt::AlignHCenter);
    column->addStretch(1);
    // Needs all the widgets above. The skip hint is created without a parent and gets one from the
    // layout; made visible before that, it would open as a window of its own.
    updateStatus();
}

PermissionsStepView::~PermissionsStepView()
{
    // When a visible page is destroyed, QWidget's destructor no longer reaches this class's
    // hideEvent(), so the pending tick is cancelled here.
    stopPermissionCheckTimer();
}

// Asks the probe and not the timer, so polling can be on while this returns false.
bool PermissionsStepView::isCheckingPermissions() const
{
    return m_probe->isRunning();
}

QString PermissionsStepView::microphoneFixText()
{
    QString path = LoggingService::defaultLogFilePath();
    const QString home = QDir::homePath();
    // Shortens a path under the home directory: with home /home/me, /home/me/logs/app.log becomes
    // ~/logs/app.log. The slash in the test keeps /home/me2 from matching.
    if (path.startsWith(home + QLatin1Char('/')))
        path = QStringLiteral("~") + path.mid(home.size());
    return t("onboarding.permissions.microphoneFix").arg(path);
}

void PermissionsStepView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for instance when a minimised window is
    // restored. They neither start nor stop the polling, and a tick already pending is left alone.
    if (event->spontaneous() || m_permissionCheckTimer)
        return;
    // Checks at once, so the cards do not wait a whole poll interval for their first state.
    checkPermissions();
    startPermissionCheckTimer();
}

void PermissionsStepView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        stopPermissionCheckTimer();
}

void PermissionsStepView::startPermissionCheckTimer()
{
    // Cancels a tick still pending, so that two chains never run side by side.
    stopPermissionCheckTimer();
    scheduleTick();
}

void PermissionsStepView::scheduleTick()
{
    // Schedules a single tick, which schedules the next one itself. The interval counts from the
    // start of a check, not from its result, which may arrive later.
    m_permissionCheckTimer = Clock::shared().schedule(pollInterval, this, [this] {
        // This tick has fired, so its handle is dropped before anything else can try to cancel it.
        m_permissionCheckTimer.reset();
        checkPermissions();
        scheduleTick();
    });
}

void PermissionsStepView::stopPermissionCheckTimer()
{
    if (m_permissionCheckTimer)
        Clock::shared().cancelScheduled(*m_permissionCheckTimer);
    m_permissionCheckTimer.reset();
}

void PermissionsStepView::checkPermissions()
{
    // A check still waiting for the sound server makes this one return.
    m_probe->start([this](PermissionStatus status) {
        // Any status other than granted, an undecided one included, counts as not granted.
        const bool mic = status == PermissionStatus::granted;
        printLine(QStringLiteral("[Onboarding] checkPermissions: mic permission = ") + permissionStatusName(status)
            + QStringLiteral(", granted = ") + flag(mic));
        // Read inside the callback, so that both values belong to the same moment even if the
        // probe took long.
        const bool trusted = accessibilityTrusted();
        printLine(QStringLiteral("[Onboarding] checkPermissions: accessibility = ") + flag(trusted));
        m_microphoneGranted = mic;
        m_accessibilityGranted = trusted;
        m_microphoneCard->setGranted(mic);
        m_accessibilityCard->setGranted(trusted);
        setAllGranted(mic && trusted);
        // Logged after setAllGranted(), which is what updates m_allGranted.
        printLine(QStringLiteral("[Onboarding] checkPermissions: allGranted = ") + flag(m_allGranted));
    });
}

void PermissionsStepView::setAllGranted(bool value)
{
    // Set before the callback, so an owner that looks back at the page finds the new value. The
    // callback runs after every finished check, changed or not, and has to cope with repeats.
    m_allGranted = value;
    if (m_setAllGranted)
        m_setAllGranted(value);
    updateStatus();
}

void PermissionsStepView::updateStatus()
{
    m_badge->setVisible(m_allGranted);
    // The fix message shows only while a permission is missing; the badge and the skip hint are
    // exact opposites.
    m_warning->setVisible(!m_allGranted && m_microphoneFixMessage.has_value());
    m_warning->setText(m_microphoneFixMessage.value_or(QString()));
    m_skipHint->setVisible(!m_allGranted);
    m_microphoneCard->setActionDisabled(m_isResettingMicrophonePermission);
}

// Uses no page state, so the coroutines can still report an outcome after the page is gone.
void PermissionsStepView::track(const QString& event, const QString& permission)
{
    OnboardingView::trackOnboarding(event, {{QStringLiteral("permission"), permission}});
}

void PermissionsStepView::requestMicrophone()
{
    printLine(QStringLiteral("[Onboarding] Microphone action button tapped"));
    // Takes away the message of an earlier failed request before the new one starts.
    m_microphoneFixMessage.reset();
    updateStatus();
    track(QStringLiteral("onboarding.permission.requested"), QStringLiteral("microphone"));
    // Disables the microphone button until the coroutine has its answer, so a second click cannot
    // start another request meanwhile.
    m_isResettingMicrophonePermission = true;
    updateStatus();
    QPointer<PermissionsStepView> self(this);
    // The service is a child of the page and goes with it, so it needs a guard of its own. If it
    // is already gone when the coroutine begins, nothing is asked or reported.
    QPointer<PermissionService> service(m_permissionService);
    TaskHandle::start([self, service](CancellationToken) -> QCoro::Task<void> {
        if (!service)
            co_return;
        const bool granted = co_await service->ensureMicrophonePermissionWithPrompt();
        co_await sleepFor(std::chrono::milliseconds(200));
        track(granted ? QStringLiteral("onboarding.permission.granted") : QStringLiteral("onboarding.permission.denied"),
            QStringLiteral("microphone"));
        // The page may have gone meanwhile; the outcome is then only reported.
        if (!self)
            co_return;
        // The probe may answer after the lines below have run. They do not depend on it, since
        // granted comes from the request itself. Nothing is awaited from here on, so the one test
        // of self is enough.
        self->checkPermissions();
        if (!granted)
            self->m_microphoneFixMessage = microphoneFixText();
        // Cleared before updateStatus(), which enables the button again from this flag and shows
        // the message set just above.
        self->m_isResettingMicrophonePermission = false;
        self->updateStatus();
    });
}

void PermissionsStepView::requestAccessibility()
{
    printLine(QStringLiteral("[Onboarding] Accessibility Allow button tapped"));
    track(QStringLiteral("onboarding.permission.requested"), QStringLiteral("accessibility"));
    // Already trusted: the card and the total are updated directly, without a request or a probe.
    // The total uses the microphone result of the last finished check, so it stays false until one
    // has found the microphone granted.
    if (accessibilityTrusted()) {
        printLine(QStringLiteral("[Onboarding] Accessibility already granted, updating UI"));
        m_accessibilityGranted = true;
        m_accessibilityCard->setGranted(true);
        setAllGranted(m_microphoneGranted && m_accessibilityGranted);
        track(QStringLiteral("onboarding.permission.granted"), QStringLiteral("accessibility"));
        return;
    }
    printLine(QStringLiteral("[Onboarding] Requesting accessibility permission..."));
    QPointer<PermissionsStepView> self(this);
    QPointer<PermissionService> service(m_permissionService);
    TaskHandle::start([self, service](CancellationToken) -> QCoro::Task<void> {
        if (!service)
            co_return;
        // The request's own result is not used. A second later the state is read afresh, both for
        // the cards and for the report; a grant that comes later still reaches the cards through
        // the polling.
        co_await service->requestAccessibilityPermission();
        co_await sleepFor(std::chrono::milliseconds(1000));
        // Guards only the page update; the report after it is sent even when the page is gone.
        if (self)
            self->checkPermissions();
        track(accessibilityTrusted() ? QStringLiteral("onboarding.permission.granted")
                                     : QStringLiteral("onboarding.permission.denied"),
            QStringLiteral("accessibility"));
    });
}

void PermissionsStepView::openSystemSettings()
{
    // The desktop's settings where one is known, else the explanation.
    m_permissionService->openMicrophonePreferences();
}
