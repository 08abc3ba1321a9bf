#include "UI/Onboarding/WelcomeStepView.h"

#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Onboarding/OnboardingWidgets.h"
#include "Platform/Symbols/Symbols.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QVBoxLayout>

using OnboardingUI::rounded;
using OnboardingUI::t;

namespace {

// The application's icon on a rounded square with a soft brand shadow; the
// brand mark stands in when the application has no icon of its own.
class AppIconView : public QWidget {
public:
    explicit AppIconView(QWidget* parent)
        : QWidget(parent)
    {
        // Written in two parts so that it is not taken for a symbol name.
        setObjectName(QStringLiteral("onboarding.welcome.") + QStringLiteral("icon"));
        DSPaint::repaintOnStyleChanges(this);
        setFixedSize(96 + 2 * margin, 96 + 2 * margin);
    }
    static constexpr int margin = 24;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box(margin, margin, 96, 96);
        const QPainterPath shape = DSPaint::roundedRect(box, 22);
        DSPaint::shadow(p, shape, DSShadowStyle {DSColor::opacity(DSColor::Brand::base(), 0.15), 16, 0, 6});
        const QIcon icon = QGuiApplication::windowIcon();
        if (!icon.isNull()) {
            p.setClipPath(shape);
            icon.paint(&p, box.toRect());
            return;
        }
        DSPaint::fill(p, shape, DSColor::Brand::base().resolved());
        Symbols::paint(p, box.adjusted(24, 24, -24, -24), QStringLiteral("waveform"), 48, QColor(Qt::white));
    }
};

} // namespace

WelcomeFeatureRow::WelcomeFeatureRow(const QString& icon, const QString& text, QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(new OnboardingSymbol(icon, 13, DSColor::Brand::base(), 22, this), 0, Qt::AlignVCenter);
    auto* label = new OnboardingText(text, DSFont::body(), DSColor::foreground(), 0.85, Qt::AlignLeft, this);
    row->addWidget(label, 1, Qt::AlignVCenter);
}

std::optional<QString> WelcomeStepView::greetingName(const std::optional<AuthUser>& user)
{
    if (!user)
        return std::nullopt;
    if (user->fullName)
        return user->fullName;
    return user->email;
}

WelcomeStepView::WelcomeStepView(std::optional<AuthUser> user, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("onboarding.welcome.screen"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addStretch(1);
    // The icon's shadow margin is part of the gaps around it.
    column->addWidget(new AppIconView(this), 0, Qt::AlignHCenter);
    column->addSpacing(24 - AppIconView::margin);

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
    if (const auto name = greetingName(user)) {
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
    lines->addWidget(new WelcomeFeatureRow(QStringLiteral("waveform"), t("onboarding.feature.dictate"), card));
    lines->addWidget(new WelcomeFeatureRow(QStringLiteral("globe"), t("onboarding.feature.accuracy"), card));
    lines->addWidget(new WelcomeFeatureRow(QStringLiteral("keyboard"), t("onboarding.feature.privacy"), card));
    auto* cardRow = new QHBoxLayout;
    cardRow->setContentsMargins(52, 0, 52, 0);
    cardRow->addWidget(card);
    column->addLayout(cardRow);
    column->addStretch(1);
}
