#include "UI/Onboarding/ReadyStepView.h"

#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Onboarding/HotkeyTestStepView.h"
#include "UI/Onboarding/OnboardingEnvironment.h"
#include "UI/Onboarding/OnboardingWidgets.h"
#include "UI/Settings/HotkeyTakenNote.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

using OnboardingUI::rounded;
using OnboardingUI::t;

namespace {

// The check mark on a faint success-coloured circle, with its shadow.
OnboardingHeroIcon* readyIcon(QWidget* parent)
{
    OnboardingHeroIcon::Look look;
    look.side = 64;
    look.margin = 16;
    look.shadow = [] { return DSShadowStyle {DSColor::opacity(DSColor::Semantic::success(), 0.15), 12, 0, 4}; };
    look.face = [](QPainter& p, const QRectF& box, const QPainterPath& shape) {
        DSPaint::fill(p, shape, DSColor::opacity(DSColor::Semantic::success(), 0.08).resolved());
        Symbols::paint(p, QRectF(box.center() - QPointF(14, 14), QSizeF(28, 28)), QStringLiteral("checkmark"), 28,
            DSColor::Semantic::success().resolved());
    };
    auto* view = new OnboardingHeroIcon(std::move(look), parent);
    // Written in two parts so that it is not taken for a symbol name.
    view->setObjectName(QStringLiteral("onboarding.ready.") + QStringLiteral("icon"));
    return view;
}

QWidget* keyGroup(OnboardingKeyCaps* keys, const QString& caption, QWidget* parent)
{
    auto* group = new QWidget(parent);
    auto* column = new QVBoxLayout(group);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(keys, 0, Qt::AlignHCenter);
    column->addWidget(new OnboardingText(caption, rounded(12), DSColor::textSecondary(), 1, Qt::AlignHCenter, group));
    return group;
}

// The 1 × 36 divider between the two hotkey groups.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent)
        : QWidget(parent)
    {
        DSPaint::repaintOnStyleChanges(this);
        setFixedSize(1, 36);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).fillRect(rect(), DSColor::opacity(DSColor::foreground(), 0.15).resolved());
    }
};

} // namespace

ReadyStepView::ReadyStepView(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("onboarding.ready.screen"));
    auto* column = new QVBoxLayout(this);
    // Spaced to fit the flow's page area whole, with a hotkey note shown too.
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(12);
    column->addStretch(1);
    OnboardingHeroIcon* icon = readyIcon(this);
    column->addWidget(icon, 0, Qt::AlignHCenter);

    auto* title = new OnboardingText(t("onboarding.ready.title"), rounded(28, QFont::Bold), DSColor::Accent::base());
    title->setObjectName(QStringLiteral("onboarding.ready.title"));
    column->addWidget(title);

    auto* subtitle = new OnboardingText(t("onboarding.ready.subtitle"), DSFont::body(), DSColor::foreground(), 0.85);
    subtitle->setObjectName(QStringLiteral("onboarding.ready.description"));
    auto* subtitleRow = new QHBoxLayout;
    subtitleRow->setContentsMargins(44, 0, 44, 0);
    subtitleRow->addWidget(subtitle);
    column->addLayout(subtitleRow);

    // The reminder shows the hotkeys the program listens to (those the hotkey
    // page checks) and follows a change made meanwhile.
    OnboardingCard::Look look;
    look.fill = DSColor::surfaceSubtle();
    look.shadow = DSShadow::md();
    auto* reminder = new OnboardingCard(look, this);
    reminder->setObjectName(QStringLiteral("onboarding.ready.hotkeyReminder"));
    auto* inner = new QVBoxLayout(reminder);
    inner->setContentsMargins(16, 16, 16, 16);
    inner->setSpacing(12);
    inner->addWidget(new OnboardingText(t("onboarding.ready.yourHotkeys"), rounded(14, QFont::Medium),
        DSColor::foreground(), 0.7, Qt::AlignHCenter, reminder));
    // Under each group, while another program holds that hotkey (so that it
    // would not fire): a note with a way to choose another.
    const HotkeyTestStepView::Environment& hotkeyEnv = HotkeyTestStepView::environment();
    const auto withTakenNote = [&](QWidget* group, HotkeyTakenNote::Which which, const QString& name) {
        auto* box = new QWidget(reminder);
        auto* stack = new QVBoxLayout(box);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(6);
        stack->addWidget(group, 0, Qt::AlignHCenter);
        auto* note = new HotkeyTakenNote(hotkeyEnv.hotkeys, which, HotkeyTestStepView::chooseAnotherFrom(box), box);
        note->setObjectName(name);
        stack->addWidget(note, 0, Qt::AlignHCenter);
        return box;
    };
    auto* groups = new QHBoxLayout;
    groups->setSpacing(24);
    groups->addStretch();
    auto* holdKeys = new OnboardingKeyCaps(OnboardingUI::holdHotkeyKeys());
    holdKeys->setObjectName(QStringLiteral("onboarding.ready.holdKeys"));
    auto* toggleKeys = new OnboardingKeyCaps(OnboardingUI::toggleHotkeyKeys());
    toggleKeys->setObjectName(QStringLiteral("onboarding.ready.toggleKeys"));
    OnboardingUI::followHotkeyChanges(this, [holdKeys, toggleKeys] {
        holdKeys->setKeys(OnboardingUI::holdHotkeyKeys());
        toggleKeys->setKeys(OnboardingUI::toggleHotkeyKeys());
    });
    groups->addWidget(withTakenNote(keyGroup(holdKeys, t("onboarding.ready.holdToRecord"), reminder),
        HotkeyTakenNote::Which::hold, QStringLiteral("onboarding.ready.holdTaken")));
    groups->addWidget(new Divider(reminder), 0, Qt::AlignVCenter);
    groups->addWidget(withTakenNote(keyGroup(toggleKeys, t("onboarding.ready.toggleRecording"), reminder),
        HotkeyTakenNote::Which::toggle, QStringLiteral("onboarding.ready.toggleTaken")));
    groups->addStretch();
    inner->addLayout(groups);

    auto* reminderRow = new QHBoxLayout;
    reminderRow->setContentsMargins(40 - reminder->shadowMargin(), 0, 40 - reminder->shadowMargin(), 0);
    reminderRow->addWidget(reminder);
    column->addLayout(reminderRow);

    auto* tips = new QVBoxLayout;
    tips->setContentsMargins(60, 0, 60, 0);
    tips->setSpacing(8);
    // Where Murmelo is found: in the tray, or by starting it again where there is none.
    const auto& trayAvailable = OnboardingEnvironment::current().trayAvailable;
    const bool tray = !trayAvailable || trayAvailable();
    const struct {
        const char* icon;
        const char* key;
        const char* identifier;
    } rows[] = {
        {tray ? "menubar.rectangle" : "app.badge", tray ? "onboarding.ready.tip2" : "onboarding.ready.tip2NoTray",
            "onboarding.ready.tipMenuBar"},
        {"keyboard", "onboarding.ready.tip1", "onboarding.ready.tipAnyApp"},
        {"waveform", "onboarding.ready.tip3", "onboarding.ready.tipRealTime"},
    };
    const OnboardingListLine::Look tipLook {15, 24, 12, rounded(15)};
    for (const auto& row : rows) {
        auto* tip = new OnboardingListLine(QString::fromLatin1(row.icon), t(row.key), tipLook, this);
        tip->setObjectName(QString::fromLatin1(row.identifier));
        tips->addWidget(tip);
    }
    column->addLayout(tips);
    column->addStretch(1);

    // A note under a hotkey takes the room of the check mark, so that the
    // page still shows whole in the flow's page area: the notes and the tips
    // matter more than the decoration (and the hotkey is not ready yet).
    auto* holdTaken = findChild<HotkeyTakenNote*>(QStringLiteral("onboarding.ready.holdTaken"));
    auto* toggleTaken = findChild<HotkeyTakenNote*>(QStringLiteral("onboarding.ready.toggleTaken"));
    const auto showIcon = [icon, holdTaken, toggleTaken] {
        icon->setVisible(!holdTaken->isTaken() && !toggleTaken->isTaken());
    };
    for (HotkeyTakenNote* note : {holdTaken, toggleTaken})
        connect(note, &HotkeyTakenNote::takenChanged, this, showIcon);
    showIcon();
}
