/*
 * Stacks three notice bars in a column and slides each one in or out as two state objects change.
 * A changed signal from either state leads to follow(), which rereads both and gives each slot a
 * target. The slot runs its progress towards that target, and apply() turns each value into
 * opacity, visibility, height and the bar's position. Clicks go the other way, through callbacks
 * into the states or the caller's actions. The states are held by reference, so they must outlive
 * the widget's use of them.
 */
#include "UI/Panels/MainWindowBanners.h"

#include "Localization/LocalizationManager.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/Panels/ConsentBannerState.h"
#include "UI/Panels/ConsentBannerView.h"
#include "UI/Panels/PanelWidgets.h"
#include "UI/Panels/UpdateBannerState.h"
#include "UI/Panels/UpdateBannerView.h"

#include <QGraphicsOpacityEffect>
#include <QShowEvent>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

namespace {

const DSAnimationSpec& bannerSpring()
{
    static const DSAnimationSpec spec = DSAnimationSpec::spring(0.3, 0.825);
    return spec;
}

} // namespace

// The bar must not be null and becomes a child of the slot. Its opacity effect has to stay
// installed, because apply() casts it without a check. The closing apply(0) runs while m_target is
// still 0, so a new slot starts hidden.
BannerSlot::BannerSlot(QWidget* bar, QWidget* parent)
    : QWidget(parent)
    , m_bar(bar)
    , m_animation(new QVariantAnimation(this))
{
    m_bar->setParent(this);
    m_bar->setGraphicsEffect(new QGraphicsOpacityEffect(m_bar));
    // With a fixed policy the layout takes sizeHint() as the height, which is how the content
    // below follows the move.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { apply(v.toReal()); });
    apply(0);
}

// A target that is already set is ignored, so follow() can call this on every signal without
// restarting a move.
void BannerSlot::setShowing(bool showing)
{
    const qreal target = showing ? 1 : 0;
    if (target == m_target)
        return;
    // Set before apply() can run, since apply() reads it to decide whether the slot is visible.
    m_target = target;
    m_animation->stop();
    if (!DSAnimatedValue::animationsEnabled()) {
        apply(target);
        return;
    }
    // A bar turned round at 0.4 goes back from 0.4 instead of jumping to an end first.
    m_animation->setStartValue(m_progress);
    m_animation->setEndValue(target);
    m_animation->setDuration(qMax(1, bannerSpring().milliseconds()));
    m_animation->setEasingCurve(bannerSpring().easing());
    m_animation->start();
}

// The target counts for visibility as well as the progress: a bar about to enter is still at 0 but
// must already be visible.
void BannerSlot::apply(qreal progress)
{
    m_progress = progress;
    static_cast<QGraphicsOpacityEffect*>(m_bar->graphicsEffect())->setOpacity(qBound(0.0, progress, 1.0));
    // A bar that has left takes no room and no clicks.
    setVisible(progress > 0 || m_target > 0);
    updateGeometry();
    // The bar's place also depends on its own size hint, and updateGeometry() only asks for a
    // later layout pass, so the bar is placed at once. The handler ignores its argument, hence the
    // null.
    resizeEvent(nullptr);
}

// A bar 40 high at progress 0.25 gives a slot 10 high. The width stays whole, and a progress below
// 0 counts as 0.
QSize BannerSlot::sizeHint() const
{
    const QSize bar = m_bar->sizeHint();
    return QSize(bar.width(), qMax(0, int(std::lround(bar.height() * qMax(0.0, m_progress)))));
}

void BannerSlot::resizeEvent(QResizeEvent*)
{
    // The bar keeps its own height and hangs from the slot's bottom edge, so
    // it moves in from the top as the slot grows.
    const int barHeight = m_bar->sizeHint().height();
    m_bar->setGeometry(0, height() - barHeight, width(), barHeight);
}

MainWindowBanners::MainWindowBanners(
    UpdateBannerState& update, ConsentBannerState& consent, Actions actions, QWidget* parent)
    : QWidget(parent)
    , m_update(update)
    , m_consent(consent)
{
    setObjectName(QStringLiteral("mainWindow.banners"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const auto t = [](const char* key) { return LocalizationManager::shared().t(QString::fromLatin1(key)); };

    QPointer<UpdateBannerState> updateState(&update);
    // The banner's Update button is where a page that could not be opened is offered.
    auto updateView = std::make_shared<QPointer<UpdateBannerView>>();
    *updateView = new UpdateBannerView(
        update.latestVersion(), update.releaseNotes(),
        [updateState, updateView] {
            // The view does not exist yet when this callback is made, so the shared pointer is
            // filled afterwards and read at the click.
            if (updateState)
                updateState->openUpdatePage(*updateView ? (*updateView)->updateButton() : nullptr);
        },
        [updateState] {
            if (updateState)
                updateState->dismiss();
        });
    m_updateSlot = new BannerSlot(*updateView);
    QPointer<ConsentBannerState> consentState(&consent);
    m_syncSlot = new BannerSlot(
        new ConsentBannerView(t("consent.featureSync"), std::move(actions.openSyncSettings), [consentState] {
            if (consentState)
                consentState->dismissSync();
        }));
    m_enhancedSlot = new BannerSlot(
        new ConsentBannerView(t("consent.featureEnhanced"), std::move(actions.openEnhancedSettings), [consentState] {
            if (consentState)
                consentState->dismissEnhanced();
        }));
    m_updateSlot->setObjectName(QStringLiteral("mainWindow.updateBanner"));
    m_syncSlot->setObjectName(QStringLiteral("mainWindow.syncConsentBanner"));
    m_enhancedSlot->setObjectName(QStringLiteral("mainWindow.enhancedConsentBanner"));
    for (BannerSlot* slot : {m_updateSlot, m_syncSlot, m_enhancedSlot})
        column->addWidget(slot);

    connect(&update, &UpdateBannerState::changed, this, &MainWindowBanners::follow);
    connect(&consent, &ConsentBannerState::changed, this, &MainWindowBanners::follow);
    // The bars come on screen in their current state, without a move.
    const bool animations = DSAnimatedValue::animationsEnabled();
    // The switch is not this widget's own, so it is put back right after follow(), which applies
    // the targets at once while it is off.
    DSAnimatedValue::setAnimationsEnabled(false);
    follow();
    DSAnimatedValue::setAnimationsEnabled(animations);
}

UpdateBannerView* MainWindowBanners::updateBanner() const
{
    return static_cast<UpdateBannerView*>(m_updateSlot->bar());
}

ConsentBannerView* MainWindowBanners::syncBanner() const
{
    return static_cast<ConsentBannerView*>(m_syncSlot->bar());
}

ConsentBannerView* MainWindowBanners::enhancedBanner() const
{
    return static_cast<ConsentBannerView*>(m_enhancedSlot->bar());
}

void MainWindowBanners::follow()
{
    // A bar on its way out keeps the content it had.
    if (m_update.shouldShow())
        updateBanner()->setContent(m_update.latestVersion(), m_update.releaseNotes());
    m_updateSlot->setShowing(m_update.shouldShow());
    m_syncSlot->setShowing(m_consent.showSyncBanner());
    m_enhancedSlot->setShowing(m_consent.showEnhancedBanner());
}

void MainWindowBanners::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A window coming back from being minimised is no new start.
    if (event->spontaneous())
        return;
    // The constructor has already connected both states, so a change these calls signal reaches
    // follow().
    m_update.startPeriodicChecks();
    m_consent.checkConsent();
}
