/*
 * Builds the whole page in the constructor from the user passed in, and the class has nothing that
 * rebuilds it later. The widgets go top to bottom into one column whose own spacing is 0, so the
 * gaps come from explicit spacers, while inner layouts carry their own side margins. Whether there
 * is a greeting line is decided once, by greetingName.
 */
#include "UI/Onboarding/WelcomeStepView.h"

#include "Platform/Desktop/AppIcon.h"

#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Onboarding/OnboardingWidgets.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

using OnboardingUI::rounded;
using OnboardingUI::t;

namespace {

// The application's own icon on a rounded square with a soft brand shadow.
OnboardingHeroIcon* appIcon(QWidget* parent)
{
    OnboardingHeroIcon::Look look;
    look.side = 96;
    look.margin = 24;
    look.cornerRadius = 22;
    // The brand colour is looked up when the lambda is called, not when the look is put together.
    look.shadow = [] { return DSShadowStyle {DSColor::opacity(DSColor::Brand::base(), 0.15), 16, 0, 6}; };
    look.face = [](QPainter& p, const QRectF& box, const QPainterPath& shape) {
        // Without the clip the application's icon would paint over the corners that the rounded
        // shape leaves out.
        p.setClipPath(shape);
        AppIcon::paint(p, box);
    };
    auto* view = new OnboardingHeroIcon(std::move(look), parent);
    // Written in two parts so that it is not taken for a symbol name.
    view->setObjectName(QStringLiteral("onboarding.welcome.") + QStringLiteral("icon"));
    return view;
}

} // namespace

std::optional<QString> WelcomeStepView::greetingName(const std::optional<AuthUser>& user)
{
    if (!user)
        return std::nullopt;
    // Presence decides here, not content: a name that is set but empty still wins over the
    // address.
    if (user->fullName)
        return user->fullName;
    return user->email;
}

// The user is only read while the page is built; no copy of it is kept.
WelcomeStepView::WelcomeStepView(std::optional<AuthUser> user, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("onboarding.welcome.screen"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Together with the equal stretch at the end this shares the spare height evenly, which keeps
    // the content centred vertically.
    column->addStretch(1);
    // The icon's shadow margin is part of the gaps around it.
    OnboardingHeroIcon* icon = appIcon(this);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    // With the look's margin of 24 this comes to 24 - 24 = 0. Taking it from margin() keeps the
    // visible gap at 24 if the look gets a smaller margin.
    column->addSpacing(24 - icon->margin());

    // Created without a parent: adding it to the page's column makes the page its owner.
    auto* title = new OnboardingText(t("onboarding.welcome.title"), rounded(32, QFont::Bold), DSColor::Accent::base());
    title->setObjectName(QStringLiteral("onboarding.welcome.title"));
    column->addWidget(title);
    column->addSpacing(8);
    column->addWidget(
        new OnboardingText(t("onboarding.welcome.subtitle"), rounded(17, QFont::Medium), DSColor::textSecondary()));
    column->addSpacing(28);

    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(52, 0, 52, 0);
    texts->setSpacing(6);
    // Without a name no widget is added, so the description moves up and no empty gap stays
    // behind.
    if (const auto name = greetingName(user)) {
        // The order is fixed for every language: the translated greeting, a space, the name, an
        // exclamation mark.
        m_greeting = new OnboardingText(t("onboarding.welcome.greeting") + QLatin1Char(' ') + *name + QLatin1Char('!'),
            DSFont::system(18, DSFont::Weight::semibold), DSColor::foreground());
        m_greeting->setObjectName(QStringLiteral("onboarding.welcome.greeting"));
        texts->addWidget(m_greeting);
    }
    auto* description
        = new OnboardingText(t("onboarding.welcome.description"), DSFont::body(), DSColor::foreground(), 0.85);
    description->setObjectName(QStringLiteral("onboarding.welcome.description"));
    texts->addWidget(description);
    column->addLayout(texts);
    column->addSpacing(32);

    OnboardingCard::Look look;
    look.fill = DSColor::surfaceSubtle();
    look.fillOpacity = 0.5;
    auto* card = new OnboardingCard(look, this);
    auto* lines = new QVBoxLayout(card);
    lines->setContentsMargins(24, 16, 24, 16);
    lines->setSpacing(16);
    // One look for the three lines, so that their icons and texts line up.
    const OnboardingListLine::Look feature {13, 22, 10, DSFont::body()};
    lines->addWidget(
        new OnboardingListLine(QStringLiteral("waveform"), t("onboarding.feature.dictate"), feature, card));
    lines->addWidget(new OnboardingListLine(QStringLiteral("globe"), t("onboarding.feature.accuracy"), feature, card));
    lines->addWidget(
        new OnboardingListLine(QStringLiteral("keyboard"), t("onboarding.feature.privacy"), feature, card));
    // The card gets its side margins from this row; the 52 matches the texts above, so their edges
    // align.
    auto* cardRow = new QHBoxLayout;
    cardRow->setContentsMargins(52, 0, 52, 0);
    cardRow->addWidget(card);
    column->addLayout(cardRow);
    column->addStretch(1);
}
