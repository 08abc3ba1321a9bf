/*
 * Lets the user try the stored hold and toggle hotkeys and ticks a card for each one seen. A key
 * tap installed while the page is shown passes events to handle, which updates the pressed and
 * confirmed flags; refresh then combines these with the taken state of the two notes and pushes
 * the result to the cards. Saved hotkey changes come in through readHotkeys, which clears the
 * flags of a changed combination. The tap, the activity test, the hotkey service and the settings
 * opener come from one shared Environment.
 */
#include "UI/Onboarding/HotkeyTestStepView.h"

#include "Async/Clock.h"
#include "Platform/Input/X11KeyEventTap.h"
#include "Services/Hotkeys/HotkeyConfig.h"
#include "Services/Hotkeys/HotkeyService.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/Onboarding/OnboardingWidgets.h"
#include "UI/Settings/HotkeyTakenNote.h"
#include "UI/Settings/SettingsWindow.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QShowEvent>
#include <QVBoxLayout>

using OnboardingUI::rounded;
using OnboardingUI::t;

// ---- Card ----

// The panel behind a check: filled and framed by the check's state.
class HotkeyCheckCard::Panel : public QWidget {
public:
    explicit Panel(QWidget* parent)
        : QWidget(parent)
    {
        DSPaint::repaintOnStyleChanges(this);
    }
    // Plain state without a repaint of its own: HotkeyCheckCard::setState writes it and then calls
    // update.
    bool passed = false;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const AdaptiveColor success = DSColor::Semantic::success();
        DSPaint::fill(p, DSPaint::roundedRect(rect(), 16),
            passed ? DSColor::opacity(success, 0.05).resolved() : DSColor::surfaceSubtle().resolved());
        DSPaint::strokeInside(p, rect(), 16,
            passed ? DSColor::opacity(success, 0.4).resolved() : DSColor::opacity(DSColor::foreground(), 0.12).resolved(),
            1);
    }
};

// The key caps of a check, outlined in the success colour once it passed.
class HotkeyCheckCard::KeyGroup : public QWidget {
public:
    KeyGroup(const QStringList& keys, QWidget* parent)
        : QWidget(parent)
    {
        DSPaint::repaintOnStyleChanges(this);
        auto* row = new QHBoxLayout(this);
        row->setSpacing(0);
        caps = new OnboardingKeyCaps({}, this);
        row->addWidget(caps);
        // Goes through setKeys, once the caps and the layout both exist, because setKeys uses
        // both.
        setKeys(keys);
    }
    void setKeys(const QStringList& keys)
    {
        caps->setKeys(keys);
        // A single cap is outlined on its own face; a row 4 points outside it.
        const int margin = keys.size() > 1 ? 0 : -2;
        layout()->setContentsMargins(margin, margin, margin, margin);
    }
    OnboardingKeyCaps* caps;
    bool passed = false;

protected:
    void paintEvent(QPaintEvent*) override
    {
        // Until the check passes, the group draws nothing itself and only the caps show.
        if (!passed)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(DSColor::Semantic::success().resolved(), 2));
        p.setBrush(Qt::NoBrush);
        // A 2-wide pen reaches 1 to each side of its path. Moving the path in by 1 keeps the whole
        // stroke inside the widget, where it is not clipped.
        p.drawPath(DSPaint::roundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6));
    }
};

// Builds the card in its untested state. The closing setState call also makes the hidden check
// mark keep its room, so it must come after all parts exist.
HotkeyCheckCard::HotkeyCheckCard(
    const QStringList& keys, const QString& mode, const QString& description, const QString& caption, QWidget* parent)
    : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    m_panel = new Panel(this);
    auto* row = new QHBoxLayout(m_panel);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(12);
    m_keys = new KeyGroup(keys, m_panel);
    row->addWidget(m_keys, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addStretch();
    texts->addWidget(new OnboardingText(mode, rounded(15, QFont::DemiBold), DSColor::Accent::base(), 1, Qt::AlignLeft));
    texts->addWidget(new OnboardingText(description, rounded(13), DSColor::textSecondary(), 1, Qt::AlignLeft));
    texts->addStretch();
    // The two texts were made without a parent; adding their layout to the panel's row gives them
    // to the panel, which then owns them.
    row->addLayout(texts, 1);
    m_mark = new OnboardingSymbol(QStringLiteral("checkmark.circle.fill"), 22, DSColor::Semantic::success(), 0, m_panel);
    row->addWidget(m_mark, 0, Qt::AlignVCenter);
    column->addWidget(m_panel);
    m_caption = new OnboardingText(caption, rounded(13), DSColor::textSecondary());
    column->addWidget(m_caption);
    setState(false, false);
}

// Sets the whole look from two independent values: pressed only scales the caps, passed drives the
// colours, outline and check mark. A card can therefore be passed and at rest, which is the usual
// state after a key is released.
void HotkeyCheckCard::setState(bool pressed, bool passed)
{
    m_pressed = pressed;
    m_passed = passed;
    m_panel->passed = passed;
    m_keys->passed = passed;
    for (OnboardingKeyCap* cap : m_keys->caps->caps())
        cap->setScale(pressed ? 1.1 : 1.0);
    // Hidden but keeping its room, so the row does not shift when it passes.
    QSizePolicy policy = m_mark->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    m_mark->setSizePolicy(policy);
    m_mark->setVisible(passed);
    m_caption->setColor(passed ? DSColor::Semantic::success() : DSColor::textSecondary());
    m_panel->update();
    m_keys->update();
}

// The first cap speaks for the row, since setState gives all caps the same scale. A row without
// caps reports 1.0.
qreal HotkeyCheckCard::keyScale() const
{
    const QList<OnboardingKeyCap*>& caps = m_keys->caps->caps();
    return caps.isEmpty() ? 1.0 : caps.front()->scale();
}

void HotkeyCheckCard::setKeys(const QStringList& keys)
{
    m_keys->setKeys(keys);
    // Applies the current state again, so the caps now in the row get the scale that belongs to
    // it.
    setState(m_pressed, m_passed);
}

QStringList HotkeyCheckCard::keys() const
{
    return m_keys->caps->keys();
}

// ---- Page ----

namespace {

HotkeyTestStepView::Environment defaultEnvironment()
{
    HotkeyTestStepView::Environment env;
    env.makeTap = []() -> std::unique_ptr<KeyEventTap> { return std::make_unique<X11KeyEventTap>(); };
    env.isActive = [](const QWidget* page) { return page->isActiveWindow(); };
    env.hotkeys = &HotkeyService::shared();
    // The settings environment is asked for when the action runs, not when this default is built.
    env.chooseAnother
        = [](QWidget* from) { HotkeyTestStepView::openHotkeySettings(from, SettingsEnvironment::standard()); };
    return env;
}

} // namespace

// The returned action holds its own copy of the chooser, so replacing the environment later does
// not change buttons already made.
std::function<void()> HotkeyTestStepView::chooseAnotherFrom(QWidget* from)
{
    const auto& choose = environment().chooseAnother;
    if (!choose)
        return {};
    // The action may outlive the widget it was made for; with the widget gone it does nothing.
    QPointer<QWidget> source(from);
    return [choose, source] {
        if (source)
            choose(source);
    };
}

QDialog* HotkeyTestStepView::openHotkeySettings(QWidget* from, const SettingsEnvironment& settings)
{
    QWidget* over = from ? from->window() : nullptr;
    auto* window = new SettingsWindow(SettingsDestination::hotkeys, settings, over);
    // The window deletes itself when closed, so the returned pointer is good only until then and
    // callers must not delete it as well.
    window->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal: a transient of onboarding's window, kept above it, and
    // onboarding waits until the settings close.
    window->open();
    window->raise();
    window->activateWindow();
    return window;
}

HotkeyTestStepView::Environment& HotkeyTestStepView::environment()
{
    // Built on the first call and shared by all pages. The notes take the hotkey service when a
    // page is constructed, the tap maker is read at each installation and the activity test at
    // each event, so replacements must be in place by those moments.
    static Environment env = defaultEnvironment();
    return env;
}

void HotkeyTestStepView::resetEnvironment()
{
    // Assigns into the same object, so references handed out earlier stay valid and see the
    // defaults.
    environment() = defaultEnvironment();
}

HotkeyTestStepView::HotkeyTestStepView(QWidget* parent)
    : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addStretch(1);
    column->addWidget(
        new OnboardingText(t("onboarding.hotkey.title"), rounded(26, QFont::Bold), DSColor::Accent::base()));
    auto* subtitleRow = new QHBoxLayout;
    subtitleRow->setContentsMargins(32, 0, 32, 0);
    subtitleRow->addWidget(new OnboardingText(t("onboarding.hotkey.subtitle"), rounded(15), DSColor::foreground(), 0.85));
    column->addLayout(subtitleRow);
    column->addStretch(1);

    auto* cards = new QVBoxLayout;
    cards->setContentsMargins(40, 0, 40, 0);
    cards->setSpacing(16);
    m_holdCard = new HotkeyCheckCard(OnboardingUI::holdHotkeyKeys(), t("onboarding.hotkey.holdMode"),
        t("onboarding.hotkey.holdDesc"), t("onboarding.hotkey.pressToRecord"), this);
    m_toggleCard = new HotkeyCheckCard(OnboardingUI::toggleHotkeyKeys(), t("onboarding.hotkey.toggleMode"),
        t("onboarding.hotkey.toggleDesc"), t("onboarding.hotkey.test"), this);
    const Environment& env = environment();
    m_holdTaken = new HotkeyTakenNote(env.hotkeys, HotkeyTakenNote::Which::hold, chooseAnotherFrom(this), this);
    m_toggleTaken = new HotkeyTakenNote(env.hotkeys, HotkeyTakenNote::Which::toggle, chooseAnotherFrom(this), this);
    // Either note can change its mind while the page is up, for instance when a hotkey becomes
    // free, and the ticks have to follow without a key press.
    for (HotkeyTakenNote* note : {m_holdTaken, m_toggleTaken})
        connect(note, &HotkeyTakenNote::takenChanged, this, [this] { refresh(); });
    cards->addWidget(m_holdCard);
    cards->addWidget(m_holdTaken, 0, Qt::AlignHCenter);
    cards->addWidget(m_toggleCard);
    cards->addWidget(m_toggleTaken, 0, Qt::AlignHCenter);
    column->addLayout(cards);
    column->addStretch(1);

    m_completion = new OnboardingCapsule(t("onboarding.hotkey.complete"), rounded(15, QFont::Medium),
        DSColor::Semantic::success(), 0.1, QMargins(16, 8, 16, 8), QStringLiteral("checkmark.seal.fill"), this);
    column->addWidget(m_completion, 0, Qt::AlignHCenter);
    m_skip = new OnboardingText(t("onboarding.hotkey.skip"), rounded(13), DSColor::foreground(), 0.65);
    column->addWidget(m_skip);
    column->addStretch(1);
    // Needs the cards, notes, completion capsule and skip hint, because it ends in refresh; it
    // cannot move further up.
    readHotkeys();
    // Another hotkey chosen meanwhile ("Choose another") is the one tried here.
    OnboardingUI::followHotkeyChanges(this, [this] { readHotkeys(); });
}

HotkeyTestStepView::~HotkeyTestStepView()
{
    // The tap has to go before the page does. The base destructor no longer reaches this class's
    // hideEvent, so hiding cannot be relied on here.
    removeKeyMonitor();
}

void HotkeyTestStepView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Only a real change of page installs the tap. Minimising and restoring the window leaves it
    // in place, and the activity test holds events back meanwhile.
    if (!event->spontaneous())
        installKeyMonitor();
}

void HotkeyTestStepView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        removeKeyMonitor();
}

void HotkeyTestStepView::installKeyMonitor()
{
    // A second show without a hide in between keeps the running tap, so no event is handled twice.
    if (m_tap)
        return;
    const auto& make = environment().makeTap;
    std::unique_ptr<KeyEventTap> tap = make ? make() : nullptr;
    if (!tap)
        return;
    // The callback checks this before using the page, in case an event is delivered after the page
    // has gone.
    QPointer<HotkeyTestStepView> self(this);
    // Listening only: no grabs, so every key still reaches its application.
    const bool installed = tap->install(
        [self](const KeyTapEvent& event) {
            if (self && environment().isActive && environment().isActive(self))
                self->handle(event);
        },
        {});
    // A tap that failed to install is dropped on return. isListening then stays false, and the
    // next show tries again.
    if (installed)
        m_tap = std::move(tap);
}

void HotkeyTestStepView::removeKeyMonitor()
{
    if (!m_tap)
        return;
    // Detached first and released afterwards; the empty pointer lets a later show install a new
    // one.
    m_tap->remove();
    m_tap.reset();
}

// Compares the stored combinations with those last shown. Changing only the toggle hotkey keeps a
// passed hold check, and saving the same keys again clears nothing.
void HotkeyTestStepView::readHotkeys()
{
    const HotkeyConfig config;
    const Combination hold {config.keyCode(), config.modifiers()};
    const Combination toggle {config.toggleKeyCode(), config.toggleModifiers()};
    // A check passed with other keys says nothing of the new ones.
    if (hold != m_hold) {
        m_hold = hold;
        m_cmdPressed = m_cmdConfirmed = false;
        m_holdCard->setKeys(OnboardingUI::holdHotkeyKeys());
    }
    if (toggle != m_toggle) {
        m_toggle = toggle;
        m_spacePressed = m_spaceConfirmed = false;
        m_toggleCard->setKeys(OnboardingUI::toggleHotkeyKeys());
    }
    // setKeys has just reapplied the card's old state; this call replaces it with the cleared
    // flags.
    refresh();
}

// Checks each event against both hotkeys separately, so one event may count for both. The caller
// has already made sure that the page is active.
void HotkeyTestStepView::handle(const KeyTapEvent& event)
{
    // Ticked is what the listener would act on, by its own rules: a press with
    // other modifiers as well starts no recording. A press of a hotkey another
    // program holds proves nothing: it went to that program too.
    if (event.keyCode == m_hold.keyCode && !m_holdTaken->isTaken()) {
        // Empty means the event says nothing about the hold key, and the pressed state stays as it
        // was. A press with the wrong modifiers ends up here.
        std::optional<bool> down;
        // A modifier key is followed through flag changes, with the flags telling whether it is
        // down. Other keys send separate down and up events.
        if (HotkeyConfig::isModifierKeyCode(m_hold.keyCode)) {
            if (event.type == KeyTapEvent::Type::flagsChanged)
                down = HotkeyService::isModifierKeyDown(m_hold.keyCode, event.flags);
        } else if (event.type == KeyTapEvent::Type::keyDown
            && HotkeyService::holdModifiersMatch(m_hold.modifiers, event.flags)) {
            down = true;
        } else if (event.type == KeyTapEvent::Type::keyUp) {
            // The modifiers are not compared on release. For a hold hotkey of Ctrl+K, letting go
            // of Ctrl before K still ends the pressed look.
            down = false;
        }
        if (down) {
            m_cmdPressed = *down;
            // Confirmation is set by the press and not withdrawn by the release: after down and
            // up, pressed is false and confirmed stays true.
            if (m_cmdPressed)
                m_cmdConfirmed = true;
        }
    }
    if (event.type == KeyTapEvent::Type::keyDown && event.keyCode == m_toggle.keyCode
        && HotkeyService::toggleModifiersMatch(m_toggle.modifiers, event.flags) && !m_toggleTaken->isTaken()) {
        // Key releases are not followed for the toggle hotkey, so a timer ends the pressed look.
        // With presses at 0 and 200 ms, the first reset ends it at 300 ms and the one at 500 ms
        // finds it already off.
        m_spacePressed = true;
        m_spaceConfirmed = true;
        // Each press schedules its own reset; earlier ones stay as they are.
        Clock::shared().schedule(toggleHighlight, this, [this] {
            m_spacePressed = false;
            refresh();
        });
    }
    refresh();
}

void HotkeyTestStepView::refresh()
{
    // A hotkey another program holds would not fire: it is never ticked.
    const bool holdTaken = m_holdTaken->isTaken();
    // Being taken only masks the flags and does not clear them, so a check passed earlier is
    // ticked again once the hotkey is free.
    const bool toggleTaken = m_toggleTaken->isTaken();
    m_holdCard->setState(m_cmdPressed && !holdTaken, m_cmdConfirmed && !holdTaken);
    m_toggleCard->setState(m_spacePressed && !toggleTaken, m_spaceConfirmed && !toggleTaken);
    // Looks at confirmed, not pressed, so the two hotkeys can be tried one after the other in
    // either order.
    const bool done = m_cmdConfirmed && m_spaceConfirmed && !holdTaken && !toggleTaken;
    m_completion->setVisible(done);
    // The exact opposite of the completion capsule, so one of the two is showing at a time. If a
    // hotkey is taken or replaced after completion, the skip hint comes back.
    m_skip->setVisible(!done);
}
