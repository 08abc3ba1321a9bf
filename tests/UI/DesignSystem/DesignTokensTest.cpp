/*
 * Pins down the design tokens: colours, fonts, shadows, animations and a few metrics. A fixture
 * gives each test its own settings store, and tests pick a theme by writing to it and an
 * appearance by setting the shared one. Some tests compare tokens with literal values, others with
 * the palette of the selected theme or with another token. The last two measure contrast ratios
 * across all themes, so a new theme is covered as soon as allCases lists it.
 */
#include "Core/UserDefaults.h"
#include "Platform/Fonts/FontRegistry.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"
#include "UI/Theme/ThemeManager.h"

#include <QFontInfo>
#include <QFontMetricsF>

#include <gtest/gtest.h>

namespace {

// Compares the light and dark halves exactly, whatever appearance is active. QColor equality
// includes alpha, so a token with the right hue but the wrong opacity does not match.
bool sameColor(const AdaptiveColor& a, const AdaptiveColor& b)
{
    return a.light == b.light && a.dark == b.dark;
}

// Builds an opaque colour from components between 0 and 1. Expected values go through QColor's own
// float conversion, so they can be compared with == and need no tolerance.
QColor rgb(double r, double g, double b)
{
    return QColor::fromRgbF(float(r), float(g), float(b));
}

} // namespace

// GoogleTest constructs a new fixture for each test, so a theme stored by one test is gone in the
// next.
class DesignTokensTest : public ::testing::Test {
protected:
    UserDefaults defaults {QString()};
    void SetUp() override { UserDefaults::setStandard(&defaults); }
    // Runs before the defaults member is destroyed, so the standard pointer never outlives the
    // store it points to. Clearing the appearance undoes what a test has set on the shared object.
    void TearDown() override
    {
        UserDefaults::setStandard(nullptr);
        Appearance::shared().setApplicationAppearance(std::nullopt);
    }
    // Tokens fetched after this call follow the new theme. One fetched earlier has to be fetched
    // again, which is why the tests select first and read afterwards.
    void selectTheme(AppTheme theme) { defaults.setValue(ThemeManager::storageKey, AppThemes::rawValue(theme)); }
};

// Checks nine tokens under four appearances, 36 comparisons in all. The vibrant appearances have
// no colours of their own here: they must resolve to the same light or dark value as the plain
// ones.
TEST_F(DesignTokensTest, FixedPairsResolvePerAppearance)
{
    struct Case {
        const char* name;
        // Holds both halves of the pair, so one table entry can be resolved again after each
        // change of appearance.
        AdaptiveColor token;
        QColor light;
        QColor dark;
    } cases[] = {
        {"surfaceElevated", DSColor::surfaceElevated(), rgb(1, 1, 1), rgb(0.18, 0.18, 0.18)},
        {"borderStrong", DSColor::borderStrong(), rgb(0.82, 0.82, 0.82), rgb(0.40, 0.40, 0.40)},
        {"surfaceInset", DSColor::surfaceInset(), rgb(0.94, 0.93, 0.92), rgb(0.14, 0.14, 0.14)},
        {"success", DSColor::Semantic::success(), rgb(0.13, 0.77, 0.37), rgb(0.45, 0.75, 0.40)},
        {"successSubtle", DSColor::Semantic::successSubtle(), rgb(0.94, 0.99, 0.95), rgb(0.13, 0.25, 0.15)},
        {"warning", DSColor::Semantic::warning(), rgb(0.96, 0.62, 0.04), rgb(1.00, 0.75, 0.20)},
        {"warningSubtle", DSColor::Semantic::warningSubtle(), rgb(1.00, 0.98, 0.92), rgb(0.28, 0.22, 0.10)},
        {"error", DSColor::Semantic::error(), rgb(0.94, 0.27, 0.27), rgb(0.90, 0.40, 0.35)},
        {"errorSubtle", DSColor::Semantic::errorSubtle(), rgb(1.00, 0.95, 0.95), rgb(0.28, 0.14, 0.14)},
    };
    for (const auto& c : cases) {
        for (auto [appearance, expected] :
            {std::pair {AppearanceName::aqua, c.light}, std::pair {AppearanceName::vibrantLight, c.light},
                std::pair {AppearanceName::darkAqua, c.dark}, std::pair {AppearanceName::vibrantDark, c.dark}}) {
            // Must precede resolved(), which takes no argument and reads the shared appearance.
            Appearance::shared().setApplicationAppearance(appearance);
            EXPECT_EQ(c.token.resolved(), expected) << c.name << " appearance " << int(appearance);
        }
    }
}

// Checks that theme colours come from the palette of the stored theme, and which palette entry
// feeds which token.
TEST_F(DesignTokensTest, ThemeBoundTokensFollowTheStoredTheme)
{
    // Nothing stored: pumpkinAzure.
    const ThemePalette fallback = AppThemes::palette(AppTheme::pumpkinAzure);
    // These two checks have to come before the first selectTheme, while the store still holds no
    // theme. The names cross over: Brand takes the palette's accent, and Accent takes its dark
    // entry.
    EXPECT_TRUE(sameColor(DSColor::Brand::base(), fallback.accent));
    EXPECT_TRUE(sameColor(DSColor::Accent::base(), fallback.dark));

    for (AppTheme theme : {AppTheme::forestMoss, AppTheme::royalPlum}) {
        selectTheme(theme);
        const ThemePalette p = AppThemes::palette(theme);
        EXPECT_TRUE(sameColor(DSColor::foreground(), p.foreground));
        EXPECT_TRUE(sameColor(DSColor::themeCream(), p.cream));
        EXPECT_TRUE(sameColor(DSColor::themeSurface(), p.surface));
        EXPECT_TRUE(sameColor(DSColor::surfaceSubtle(), p.surface));
        // Family 0 is DSColor::Accent, fed by p.dark, and family 1 is DSColor::Brand, fed by
        // p.accent. Both derive their states from the base by the same rule: text is the base
        // itself, hover has opacity 0.85, active 0.7 and subtle 0.08.
        for (auto [family, base] : {std::pair {0, p.dark}, std::pair {1, p.accent}}) {
            const bool accent = family == 0;
            EXPECT_TRUE(sameColor(accent ? DSColor::Accent::base() : DSColor::Brand::base(), base));
            EXPECT_TRUE(sameColor(accent ? DSColor::Accent::text() : DSColor::Brand::text(), base));
            EXPECT_TRUE(
                sameColor(accent ? DSColor::Accent::hover() : DSColor::Brand::hover(), DSColor::opacity(base, 0.85)));
            EXPECT_TRUE(
                sameColor(accent ? DSColor::Accent::active() : DSColor::Brand::active(), DSColor::opacity(base, 0.7)));
            EXPECT_TRUE(
                sameColor(accent ? DSColor::Accent::subtle() : DSColor::Brand::subtle(), DSColor::opacity(base, 0.08)));
        }
        EXPECT_TRUE(sameColor(DSColor::Semantic::info(), p.dark));
        EXPECT_TRUE(sameColor(DSColor::Semantic::infoSubtle(), DSColor::opacity(p.dark, 0.08)));
        EXPECT_TRUE(sameColor(DSColor::Recording::processing(), p.accent));
        EXPECT_TRUE(sameColor(DSShadow::focusRing().color, DSColor::opacity(p.dark, 0.35)));
    }
    // Compared token to token, with the loop's last theme, royalPlum, still stored.
    EXPECT_TRUE(sameColor(DSColor::Recording::idle(), DSColor::Semantic::success()));
    EXPECT_TRUE(sameColor(DSColor::Recording::active(), DSColor::Semantic::error()));
    EXPECT_TRUE(sameColor(DSColor::Recording::activeGlow(), DSColor::opacity(DSColor::Semantic::error(), 0.25)));
    EXPECT_TRUE(sameColor(DSColor::divider(), DSColor::opacity(DSColor::border(), 0.5)));
}

TEST_F(DesignTokensTest, StandardColoursFollowTheAppearance)
{
    // Texts are dark on light and light on dark, each level fainter than the last.
    for (auto appearance : {AppearanceName::aqua, AppearanceName::darkAqua}) {
        Appearance::shared().setApplicationAppearance(appearance);
        const bool dark = Appearance::isDark(appearance);
        // The order matters: the loop below expects each entry to be more transparent than the one
        // before it.
        const QColor levels[] = {DSColor::textPrimary().resolved(), DSColor::textSecondary().resolved(),
            DSColor::textTertiary().resolved(), DSColor::textDisabled().resolved()};
        for (int i = 0; i < 4; ++i) {
            // In the dark appearance the text must be light, and in the light one dark, so the
            // comparison result has to equal the flag. Fading is checked through alpha alone, from
            // the second level on.
            EXPECT_EQ(levels[i].lightnessF() > 0.5, dark) << i;
            if (i > 0) {
                EXPECT_LT(levels[i].alphaF(), levels[i - 1].alphaF()) << i;
            }
        }
        // Backgrounds go the opposite way to the texts, hence the negated flag.
        EXPECT_EQ(DSColor::surface().resolved().lightnessF() > 0.5, !dark);
        EXPECT_EQ(DSColor::canvas().resolved().lightnessF() > 0.5, !dark);
        EXPECT_EQ(DSColor::ultraThinMaterial(false).resolved().alphaF(), 1.0); // opaque without compositing
    }
}

TEST_F(DesignTokensTest, InterIsRegisteredWithTheNamedWeights)
{
    // Registration comes first because the QFontInfo checks below need the faces to be available.
    EXPECT_GE(FontRegistry::registerInterFonts(), 5);
    struct Case {
        const char* name;
        // A reference is enough because the accessors return fonts that outlive the table.
        const QFont& font;
        int size;
        int weight;
    } cases[] = {
        {"displayLarge", DSFont::displayLarge(), 32, QFont::Bold},
        {"displayMedium", DSFont::displayMedium(), 26, QFont::DemiBold},
        {"bodyMedium", DSFont::bodyMedium(), 14, QFont::Normal},
        {"labelMedium", DSFont::labelMedium(), 13, QFont::Medium},
        {"detailTitle", DSFont::detailTitle(), 22, QFont::Bold},
        {"badge", DSFont::badge(), 11, QFont::DemiBold},
        {"keyCap", DSFont::keyCap(), 14, QFont::Medium},
        {"keyCapSeparator", DSFont::keyCapSeparator(), 14, QFont::Medium},
        {"featureSubtitle", DSFont::featureSubtitle(), 16, QFont::Medium},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.font.family(), DSFont::interFamily) << c.name;
        EXPECT_EQ(c.font.pixelSize(), c.size) << c.name;
        EXPECT_EQ(c.font.weight(), c.weight) << c.name;
        // QFont only reports what was asked for, while QFontInfo reports the font that was
        // matched. If a face such as DemiBold were absent, the checks above would still pass and
        // these would show the substitute.
        const QFontInfo info(c.font);
        EXPECT_EQ(info.family(), QStringLiteral("Inter")) << c.name;
        EXPECT_EQ(info.weight(), c.weight) << c.name << " resolves to another face";
    }
    // The faces really differ: bold text is wider than regular text.
    const QString sample = QStringLiteral("Murmelo dictation");
    // Size and text are the same on both sides, so only a different face can change the width.
    // Equal widths would mean that both weights are drawn with one face.
    EXPECT_GT(QFontMetricsF(DSFont::inter(14, DSFont::Weight::bold)).horizontalAdvance(sample),
        QFontMetricsF(DSFont::inter(14, DSFont::Weight::regular)).horizontalAdvance(sample));
    // Without a weight: the family's default.
    EXPECT_FALSE(DSFont::sectionIcon().resolveMask() & QFont::WeightResolved);
    // The resolve mask records which attributes were set explicitly. Reading weight() could not
    // tell a font left at its default from one set to Normal.
    EXPECT_FALSE(DSFont::rowIcon().resolveMask() & QFont::WeightResolved);
}

TEST_F(DesignTokensTest, AliasStylesAreTheSourceFontAndMonoIsNotInter)
{
    struct Case {
        const QFont& alias;
        const QFont& source;
    } cases[] = {
        {DSFont::pageTitle(), DSFont::displayMedium()},
        {DSFont::pageSubtitle(), DSFont::bodyLarge()},
        {DSFont::settingsTitle(), DSFont::headingLarge()},
        {DSFont::settingsSubtitle(), DSFont::bodyMedium()},
        {DSFont::rowSubtitle(), DSFont::bodyMedium()},
        {DSFont::body(), DSFont::bodyLarge()},
        {DSFont::accountMeta(), DSFont::caption()},
        {DSFont::featureTitle(), DSFont::displayLarge()},
    };
    // Compares addresses, not values: an alias has to return the very same font object as its
    // source, and an equal copy would fail.
    for (const auto& c : cases)
        EXPECT_EQ(&c.alias, &c.source);
    for (const QFont* mono : {&DSFont::mono(), &DSFont::monoSmall()}) {
        // Checks the requested family and then the matched one, since a missing monospaced font
        // could otherwise be replaced by Inter unnoticed.
        EXPECT_NE(mono->family(), DSFont::interFamily);
        EXPECT_NE(QFontInfo(*mono).family(), QStringLiteral("Inter"));
        const QFontMetricsF metrics(*mono);
        // A narrow and a wide letter with the same advance show a fixed pitch, which keeps
        // changing digits from shifting the text.
        EXPECT_EQ(metrics.horizontalAdvance(QLatin1Char('i')), metrics.horizontalAdvance(QLatin1Char('W')));
    }
    EXPECT_EQ(DSFont::mono().pixelSize(), 13);
    EXPECT_EQ(DSFont::monoSmall().pixelSize(), 11);
    EXPECT_EQ(DSFont::monoSmall().weight(), QFont::Medium);
    // The label rectangle moves down by half a pixel and keeps its size.
    EXPECT_EQ(dsLabelCentered(QRectF(0, 0, 10, 10)), QRectF(0, 0.5, 10, 10));
}

// Checks the shadow table and the animation timings, then has the compiler check a few metrics.
TEST_F(DesignTokensTest, ShadowsAndAnimations)
{
    struct Case {
        const char* name;
        const DSShadowStyle& style;
        double opacity;
        double radius;
        double y;
    } cases[] = {
        {"sm", DSShadow::sm(), 0.06, 4, 2},
        {"md", DSShadow::md(), 0.10, 12, 6},
        {"lg", DSShadow::lg(), 0.14, 24, 10},
        {"xl", DSShadow::xl(), 0.20, 32, 12},
        {"card", DSShadow::card(), 0.07, 8, 3},
        {"cardHover", DSShadow::cardHover(), 0.14, 20, 8},
        {"elevated", DSShadow::elevated(), 0.18, 28, 12},
        {"actionBar", DSShadow::actionBar(), 0.10, 14, -4},
        {"pill", DSShadow::pill(), 0.28, 20, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.style.x, 0) << c.name;
        EXPECT_EQ(c.style.radius, c.radius) << c.name;
        // Only actionBar has a negative offset, -4, which casts its shadow the other way from the
        // rest.
        EXPECT_EQ(c.style.y, c.y) << c.name;
        for (const QColor& side : {c.style.color.light, c.style.color.dark}) {
            // Every shadow is black in both halves. rgb() carries an alpha byte on top, so the
            // mask removes it before the comparison with 0.
            EXPECT_EQ(side.rgb() & 0xffffff, 0u) << c.name;
            // The tolerance leaves room for alpha rounded to 8 bits, which is off by at most half
            // of 1/255, about 0.002. An opacity of 0.07 becomes 18/255, about 0.0706.
            EXPECT_NEAR(side.alphaF(), c.opacity, 0.003) << c.name;
        }
    }
    using K = DSAnimationSpec::Kind;
    EXPECT_EQ(DSAnimation::fast().kind, K::easeOut);
    EXPECT_EQ(DSAnimation::fast().milliseconds(), 150);
    EXPECT_EQ(DSAnimation::normal().kind, K::easeInOut);
    EXPECT_EQ(DSAnimation::normal().milliseconds(), 200);
    EXPECT_EQ(DSAnimation::slow().milliseconds(), 350);
    EXPECT_EQ(DSAnimation::springSnappy().duration, 0.25);
    EXPECT_EQ(DSAnimation::springSnappy().dampingFraction, 0.8);
    EXPECT_EQ(DSAnimation::springEntrance().dampingFraction, 0.8);
    // The curve has to end at exactly 1, so that an animated value arrives at its target even
    // though a spring may overshoot on the way.
    EXPECT_EQ(DSAnimation::spring().easing().valueForProgress(1.0), 1.0);
    // These are compile-time constants, so a wrong value stops the build instead of failing a
    // test.
    static_assert(DSSpacing::cardPadding == DSSpacing::lg && DSSpacing::tagGap == DSSpacing::xs);
    static_assert(DSRadius::lg == 14 && DSRadius::full == 9999 && DSIconSize::xl == 24);
}

// The focus indicator's colour is the theme's accent wherever that stands out
// from the window background and the card surface, and a readable shade of it
// otherwise, in every theme and appearance.
TEST_F(DesignTokensTest, FocusIndicatorStandsOutInEveryThemeAndAppearance)
{
    // The ring is drawn outside the widget, so the room it needs is its gap plus its own width.
    EXPECT_EQ(DSFocusIndicator::outset, DSFocusIndicator::width + DSFocusIndicator::gap);
    for (AppTheme theme : AppThemes::allCases()) {
        selectTheme(theme);
        // Read after selectTheme, because both colours depend on the stored theme.
        const AdaptiveColor ring = DSColor::focusIndicator();
        const AdaptiveColor accent = DSColor::Accent::base();
        for (bool dark : {false, true}) {
            // Adds the theme and the appearance to the message of any check that fails in this
            // scope.
            SCOPED_TRACE(AppThemes::rawValue(theme).toStdString() + (dark ? " dark" : " light"));
            const QColor c = dark ? ring.dark : ring.light;
            const QColor a = dark ? accent.dark : accent.light;
            const QColor canvas = dark ? DSColor::canvas().dark : DSColor::canvas().light;
            const QColor surface = dark ? DSColor::surface().dark : DSColor::surface().light;
            EXPECT_GE(DSColor::contrastRatio(c, canvas), 3.0);
            EXPECT_GE(DSColor::contrastRatio(c, surface), 3.0);
            // The accent must be kept only if it reaches 3:1 against both backgrounds. With 3.4 on
            // the canvas and 2.8 on the surface the condition is false, and only the two minimum
            // ratios above apply to the replacement shade.
            if (DSColor::contrastRatio(a, canvas) >= 3.0 && DSColor::contrastRatio(a, surface) >= 3.0) {
                EXPECT_EQ(c.rgb(), a.rgb()) << "the accent itself where it reads";
            }
        }
    }
}

// Holds: secondary text, set on any of the design system's surfaces or a
// theme's own fills, stands out at least 4.5:1 from it in every theme and
// both appearances (the text colour is translucent: it is measured as drawn,
// over the fill).
TEST_F(DesignTokensTest, SecondaryTextReadsOnEverySurface)
{
    // Blends a translucent ink over an opaque fill, channel by channel, and returns an opaque
    // colour. Black at alpha 0.5 over white gives 0 * 0.5 + 1 * 0.5 = 0.5, a middle grey.
    // Measuring the ink without this would ignore its alpha and overstate the contrast.
    const auto over = [](const QColor& ink, const QColor& fill) {
        const float a = ink.alphaF();
        return QColor::fromRgbF(ink.redF() * a + fill.redF() * (1 - a), ink.greenF() * a + fill.greenF() * (1 - a),
            ink.blueF() * a + fill.blueF() * (1 - a));
    };
    for (const AppTheme theme : AppThemes::allCases()) {
        selectTheme(theme);
        // Built inside the loop because surfaceSubtle and themeCream change with the theme.
        const struct {
            const char* name;
            AdaptiveColor fill;
        } fills[] = {
            {"canvas", DSColor::canvas()},
            {"surface", DSColor::surface()},
            {"surfaceElevated", DSColor::surfaceElevated()},
            {"surfaceInset", DSColor::surfaceInset()},
            {"surfaceSubtle", DSColor::surfaceSubtle()},
            {"themeCream", DSColor::themeCream()},
        };
        for (const auto& fill : fills) {
            for (const AppearanceName appearance : {AppearanceName::aqua, AppearanceName::darkAqua}) {
                // The appearance is passed in directly, so this test leaves the shared one alone.
                // Text and fill must be resolved for the same one, or a light text would be
                // measured on a light fill.
                const QColor back = fill.fill.resolve(appearance);
                const QColor text = over(DSColor::textSecondary().resolve(appearance), back);
                EXPECT_GE(DSColor::contrastRatio(text, back), 4.5)
                    << AppThemes::rawValue(theme).toStdString() << " " << fill.name << " "
                    << (Appearance::isDark(appearance) ? "dark" : "light") << ": " << text.name().toStdString()
                    << " on " << back.name().toStdString();
            }
        }
    }
}
