/*
 * Builds the design system's components and buttons that screens draw themselves, changes their
 * state through sent events, stored settings and appearance switches, and compares the resulting
 * colours, sizes and pixels with expected ones. The fixture installs its own UserDefaults before a
 * test and withdraws it afterwards; the theme written there decides the themed colours.
 * buttonStyles() hands one list of button makers to the tests that go through the disabled looks,
 * and onSurface(), standsOut() and drawnContrast() turn a button into numbers. Theme and
 * appearance have to be set before a colour or picture is taken.
 */
#include "Core/UserDefaults.h"
#include "Platform/Fonts/FontRegistry.h"
#include "UI/DesignSystem/Components/BrandButton.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/DesignSystem/Components/DSListRow.h"
#include "UI/DesignSystem/Components/DSProductComponents.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Modifiers/DSSurface.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/FirstRecordingLanguage/FirstRecordingLanguageGateView.h"
#include "UI/MainWindow/HistoryControls.h"
#include "UI/MainWindow/SidebarTagsSection.h"
#include "UI/MeetingBanner/MeetingBannerView.h"
#include "UI/Onboarding/DictationTestStepView.h"
#include "UI/Onboarding/LanguageSelectionStepView.h"
#include "UI/Panels/AIPromptSheet.h"
#include "UI/Panels/AccountDropdownView.h"
#include "UI/Panels/PanelWidgets.h"
#include "UI/RecordDetail/RecordDetailWidgets.h"
#include "UI/Settings/SettingsBuildingBlocks.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Usage/UsageFilterDropdown.h"
#include "UI/VoiceCommands/VoiceCommandsWidgets.h"
#include "support/DrawnContrast.h"

#include <QApplication>
#include <QBoxLayout>
#include <QEnterEvent>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <cmath>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

namespace {

// Compares the light and the dark half separately. Comparing resolved colours instead would look
// at one appearance and miss a difference in the other.
bool sameColor(const AdaptiveColor& a, const AdaptiveColor& b)
{
    return a.light == b.light && a.dark == b.dark;
}

// Sends the enter or leave event straight to the widget, so no real pointer has to move and the
// widget need not be visible. sendEvent() delivers at once: when hover() returns, the widget has
// handled the event and its state can be read.
void hover(QWidget* w, bool inside)
{
    if (inside) {
        QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
        QApplication::sendEvent(w, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(w, &leave);
    }
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        // False lets the event go on to the widget. Returning true would swallow the paint, and
        // the counted widget would no longer draw itself.
        return false;
    }
};

} // namespace

// A button as the tests of the disabled look take it: the design system's
// buttons and every button a screen draws itself.
struct FadingButton {
    const char* name;
    // Gives a new button at each call, which the tests take into a unique_ptr. Some buttons are
    // children of a widget kept in DSComponentsTest::owners. Deleting such a child first is in
    // order, because a QObject removes itself from its parent when it is destroyed, and owners
    // outlives the test body.
    std::function<QAbstractButton*()> make;
    // When true, the faded-look test also demands that the fill itself moves closer to the
    // surface. When false, it relies on the average distance over the button's area and on the
    // label's contrast.
    bool filled; // its fill differs from the surface
};

// Googletest makes a new fixture object for each test, so each test starts with its own defaults
// object and an empty owners list. Tests write the theme and other values into defaults, and the
// components read them through UserDefaults::standard(), which SetUp() points at this object.
class DSComponentsTest : public ::testing::Test {
protected:
    UserDefaults defaults {QString()};
    // The views whose buttons the styles take, kept for the test.
    std::vector<std::unique_ptr<QWidget>> owners;
    std::vector<FadingButton> buttonStyles();
    void SetUp() override
    {
        UserDefaults::setStandard(&defaults);
        FontRegistry::registerInterFonts();
    }
    void TearDown() override
    {
        // TearDown() runs before the fixture's members are destroyed, so the standard pointer is
        // withdrawn while defaults still exists and does not dangle between two tests.
        UserDefaults::setStandard(nullptr);
        // The appearance belongs to the whole application, not to the fixture. A test that ends in
        // dark mode would otherwise pass it on to the next one.
        Appearance::shared().setApplicationAppearance(std::nullopt);
    }
};

TEST_F(DSComponentsTest, CardAndInputOutlines)
{
    DSCard bordered(16, 14, true, true);
    DSCard plain(16, 14, false, false);
    // The outline layer is always there; without a border it is clear, and the
    // padding is the same.
    EXPECT_EQ(bordered.look().borderWidth, 1);
    EXPECT_EQ(plain.look().borderWidth, 1);
    EXPECT_EQ(plain.look().border().light.alpha(), 0);
    EXPECT_TRUE(sameColor(bordered.look().border(), DSColor::opacity(DSColor::border(), 0.5)));
    EXPECT_EQ(bordered.padding(), plain.padding());
    EXPECT_FALSE(plain.look().shadow.has_value()); // no shadow at all
    ASSERT_TRUE(bordered.look().shadow.has_value());
    EXPECT_EQ(bordered.look().shadow->radius, DSShadow::card().radius);

    int calls = 0;
    // dsIf() hands back its value untouched when the condition is false and must not even call the
    // function: 5 stays 5 and calls stays 0. With a true condition the function's result comes
    // back instead, 5 * 2 = 10.
    EXPECT_EQ(dsIf(false, 5,
                  [&](int v) {
                      ++calls;
                      return v * 2;
                  }),
        5);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(dsIf(true, 5,
                  [&](int v) {
                      ++calls;
                      return v * 2;
                  }),
        10);

    QWidget window;
    auto* field = new DSInputField(false, &window);
    auto* other = new QLineEdit(&window);
    window.show();
    struct Step {
        bool focus;
        bool error;
        AdaptiveColor color;
        qreal width;
    } steps[] = {
        {false, false, DSColor::border(), 1.0},
        {true, false, DSColor::Accent::base(), 1.5},
        {true, true, DSColor::Semantic::error(), 1.5}, // error wins over focus
        {false, true, DSColor::Semantic::error(), 1.5},
        {false, false, DSColor::border(), 1.0},
    };
    // The steps run in order on one field, so each also checks that the state before it is left
    // cleanly. Focus alone gives the accent at 1.5, focus with an error keeps 1.5 but takes the
    // error colour, an error without focus looks the same, and the last step has to come back to
    // the plain border at 1.0.
    for (const auto& s : steps) {
        QApplication::setActiveWindow(&window);
        if (s.focus) {
            // The focus event is made by hand, so the field's own focus handling runs even on a
            // platform that does not give the test window the keyboard focus.
            QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
            QApplication::sendEvent(field, &in);
        } else {
            QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
            QApplication::sendEvent(field, &out);
        }
        field->setError(s.error);
        EXPECT_EQ(field->isFocused(), s.focus);
        EXPECT_TRUE(sameColor(field->borderColor(), s.color));
        EXPECT_EQ(field->borderWidth(), s.width);
    }
    Q_UNUSED(other);

    DSSectionHeader titleOnly(QStringLiteral("Title"));
    DSSectionHeader both(QStringLiteral("Title"), QStringLiteral("Sub"));
    // Without a subtitle there is no label at all, rather than an empty one, so the header is
    // exactly as high as its title. With a subtitle, the heights of both texts and a gap of 4 add
    // up.
    EXPECT_EQ(titleOnly.subtitleText(), nullptr);
    EXPECT_EQ(titleOnly.sizeHint().height(), titleOnly.titleText()->sizeHint().height());
    EXPECT_EQ(
        both.sizeHint().height(), both.titleText()->sizeHint().height() + 4 + both.subtitleText()->sizeHint().height());
}

TEST_F(DSComponentsTest, BrandButtonLooks)
{
    // brandButtonLook() takes its palette from the stored theme at the moment of the call, so the
    // theme is written before the first look is asked for. Its two flags are enabled, then
    // pressed.
    defaults.setValue(ThemeManager::storageKey, QStringLiteral("forestMoss"));
    const ThemePalette p = AppThemes::palette(AppTheme::forestMoss);
    // Builds the expected greys from fractions, with the alpha narrowed to float as fromRgbF()
    // takes it. QColor compares its stored channels exactly, so 8-bit values that merely look
    // alike could fail the comparison.
    const auto gray = [](double a) { return QColor::fromRgbF(0.5f, 0.5f, 0.5f, float(a)); };

    const auto primary = brandButtonLook(BrandButtonStyle::primary, true, false);
    EXPECT_TRUE(sameColor(primary.fill, p.dark));
    EXPECT_EQ(primary.label.light, QColor(Qt::white));
    // Disabled and pressed at once: the grey fill at 0.4 comes together with opacity 0.85 and
    // scale 0.975, and the label stays white.
    const auto primaryOff = brandButtonLook(BrandButtonStyle::primary, false, true);
    EXPECT_EQ(primaryOff.fill.light, gray(0.4));
    EXPECT_EQ(primaryOff.label.light, QColor(Qt::white));
    EXPECT_EQ(primaryOff.opacity, 0.85);
    EXPECT_EQ(primaryOff.scale, 0.975);

    const auto goldOff = brandButtonLook(BrandButtonStyle::gold, false, false);
    EXPECT_TRUE(sameColor(goldOff.label, DSColor::opacity(DSColor::textSecondary(), DSColor::disabledOpacity)));
    EXPECT_EQ(goldOff.fill.light, gray(0.08));
    // The border is optional and is dereferenced on the next line, so its absence has to stop the
    // test. A disabled gold button still has a border; it is merely fully transparent.
    ASSERT_TRUE(goldOff.border);
    EXPECT_EQ(goldOff.border->light.alpha(), 0);
    EXPECT_TRUE(
        sameColor(*brandButtonLook(BrandButtonStyle::gold, true, false).border, DSColor::opacity(p.accent, 0.25)));

    // Secondary keeps fill and border when disabled; only the label changes.
    const auto secOn = brandButtonLook(BrandButtonStyle::secondary, true, false);
    const auto secOff = brandButtonLook(BrandButtonStyle::secondary, false, false);
    EXPECT_TRUE(sameColor(secOn.fill, secOff.fill));
    EXPECT_TRUE(sameColor(*secOn.border, *secOff.border));
    EXPECT_TRUE(sameColor(secOff.label, DSColor::opacity(DSColor::textSecondary(), DSColor::disabledOpacity)));
    EXPECT_EQ(secOn.horizontalPadding, 16);

    // Ghost: fill only while pressed, whatever the enabled state.
    for (bool enabled : {true, false}) {
        EXPECT_EQ(brandButtonLook(BrandButtonStyle::ghost, enabled, false).fill.light.alpha(), 0);
        EXPECT_TRUE(
            sameColor(brandButtonLook(BrandButtonStyle::ghost, enabled, true).fill, DSColor::opacity(p.primary, 0.06)));
    }
    // Addresses are compared, not values. The look holds a pointer to the shared animation, so
    // quick() has to return a reference to the same object at each call; returning a copy would
    // break this.
    EXPECT_EQ(brandButtonLook(BrandButtonStyle::ghost, true, true).pressAnimation, &MurmeloAnimation::quick());
    EXPECT_EQ(MurmeloAnimation::snappy().dampingFraction, 0.82);

    // A theme change shows at the next look.
    defaults.setValue(ThemeManager::storageKey, QStringLiteral("royalPlum"));
    EXPECT_TRUE(sameColor(
        brandButtonLook(BrandButtonStyle::primary, true, false).fill, AppThemes::palette(AppTheme::royalPlum).dark));
}

// Filled buttons stay readable in every theme and both appearances: several
// themes' accent is a pale colour in dark mode, where white text vanished.
TEST_F(DSComponentsTest, FilledButtonTextReadsOnItsFillInEveryTheme)
{
    for (const AppTheme theme : AppThemes::allCases()) {
        // The colour functions follow the stored theme, so it is written before the list below is
        // built. Colours fetched ahead of this line would belong to the theme of the previous
        // turn.
        defaults.setValue(ThemeManager::storageKey, AppThemes::rawValue(theme));
        const BrandButtonLook brand = brandButtonLook(BrandButtonStyle::primary, true, false);
        // Pairs of text colour and fill, each still holding its light and its dark value.
        // resolve() picks one by its argument in the loop below, so the application's appearance
        // need not be switched for this measurement.
        const QList<std::pair<const char*, std::pair<AdaptiveColor, AdaptiveColor>>> fills {
            {"primary", {DSButton::colors(DSButtonVariant::primary, false).foreground,
                            DSButton::colors(DSButtonVariant::primary, false).background}},
            {"destructive", {DSButton::colors(DSButtonVariant::destructive, false).foreground,
                                DSButton::colors(DSButtonVariant::destructive, false).background}},
            {"brand primary", {brand.label, brand.fill}},
        };
        for (const auto& [name, colors] : fills) {
            for (const AppearanceName appearance : {AppearanceName::aqua, AppearanceName::darkAqua})
                EXPECT_GE(DSColor::contrastRatio(colors.first.resolve(appearance), colors.second.resolve(appearance)),
                    3.0)
                    << AppThemes::rawValue(theme).toStdString() << " " << name << " dark "
                    << Appearance::isDark(appearance);
        }
    }
}

TEST_F(DSComponentsTest, ButtonVariantsSizesAndStates)
{
    // One row per variant and pointer state. The text of a filled button is derived from its
    // resting fill even in the hovered rows, so the label keeps its colour while the fill under it
    // changes. The outline is drawn at width 1 in the secondary rows; elsewhere it is transparent
    // with width 0.
    struct Case {
        DSButtonVariant variant;
        bool hovered;
        AdaptiveColor fg;
        AdaptiveColor bg;
        AdaptiveColor border;
        qreal width;
    } cases[] = {
        {DSButtonVariant::primary, false, DSColor::textOnFill(DSColor::Accent::base()), DSColor::Accent::base(),
            DSColor::fixed(Qt::transparent), 0},
        {DSButtonVariant::primary, true, DSColor::textOnFill(DSColor::Accent::base()), DSColor::Accent::hover(),
            DSColor::fixed(Qt::transparent), 0},
        {DSButtonVariant::secondary, false, DSColor::textPrimary(), DSColor::surface(), DSColor::border(), 1},
        {DSButtonVariant::secondary, true, DSColor::textPrimary(), DSColor::surfaceInset(), DSColor::borderStrong(), 1},
        {DSButtonVariant::ghost, false, DSColor::textSecondary(), DSColor::fixed(Qt::transparent),
            DSColor::fixed(Qt::transparent), 0},
        {DSButtonVariant::ghost, true, DSColor::textPrimary(), DSColor::opacity(DSColor::surfaceSubtle(), 0.8),
            DSColor::fixed(Qt::transparent), 0},
        {DSButtonVariant::destructive, true, DSColor::textOnFill(DSColor::Semantic::error()),
            DSColor::opacity(DSColor::Semantic::error(), 0.85), DSColor::fixed(Qt::transparent), 0},
    };
    for (const auto& c : cases) {
        const DSButtonColors colors = DSButton::colors(c.variant, c.hovered);
        EXPECT_TRUE(sameColor(colors.foreground, c.fg)) << int(c.variant) << c.hovered;
        EXPECT_TRUE(sameColor(colors.background, c.bg)) << int(c.variant) << c.hovered;
        EXPECT_TRUE(sameColor(colors.border, c.border)) << int(c.variant) << c.hovered;
        EXPECT_EQ(colors.borderWidth, c.width);
    }

    // Natural width is content plus twice the horizontal padding; a symbol
    // without a title keeps the full padding; the title alone has no lead gap.
    for (DSButtonSize size : {DSButtonSize::sm, DSButtonSize::md, DSButtonSize::lg}) {
        DSButton titled(QStringLiteral("Save"), std::nullopt, DSButtonVariant::primary, size);
        DSButton iconOnly(QString(), QStringLiteral("xmark"), DSButtonVariant::primary, size);
        DSButton both(QStringLiteral("Save"), QStringLiteral("xmark"), DSButtonVariant::primary, size);
        const qreal pad = DSButtonSizes::horizontalPadding(size);
        // Rounded up, because a text width is fractional and a widget's width is not. With a
        // content width of 30.2 and a padding of 12, 54.2 becomes 55; rounding down would leave
        // the text less room than it needs.
        EXPECT_EQ(titled.sizeHint().width(), qCeil(titled.contentWidth() + 2 * pad));
        EXPECT_EQ(iconOnly.sizeHint().width(), qCeil(DSButtonSizes::iconSize(size) + 2 * pad));
        // Title and symbol share one content width with a gap of 6 between them. The gap belongs
        // to the pair: neither the title alone nor the symbol alone carries it.
        EXPECT_EQ(both.contentWidth(), titled.contentWidth() + DSButtonSizes::iconSize(size) + 6);
        EXPECT_EQ(iconOnly.sizeHint().height(),
            qCeil(DSButtonSizes::iconSize(size) + 2 + 2 * DSButtonSizes::verticalPadding(size)));
        DSIconButton square(QStringLiteral("xmark"), DSButtonVariant::ghost, size);
        // The square is the symbol's size plus 18, rounded. The fixed sizes checked after this
        // loop pin the ends of the range: 29 for sm means a symbol of about 11, and 32 for lg one
        // of about 14. A change to the symbol sizes shows up there even though this line would
        // follow it.
        const int side = qRound(DSButtonSizes::iconSize(size) + 18);
        EXPECT_EQ(square.size(), QSize(side, side));
    }
    EXPECT_EQ(DSIconButton(QStringLiteral("xmark"), DSButtonVariant::ghost, DSButtonSize::sm).size(), QSize(29, 29));
    EXPECT_EQ(DSIconButton(QStringLiteral("xmark"), DSButtonVariant::ghost, DSButtonSize::lg).size(), QSize(32, 32));

    // Full width takes the whole row; otherwise the natural width.
    {
        // The row has no margins, so a full-width button must get the whole 300. Showing the
        // holder makes the layout hand out its geometry; before that, the button's width would not
        // yet be the row's.
        QWidget holder;
        auto* layout = new QHBoxLayout(&holder);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* wide = new DSButton(QStringLiteral("Wide"), std::nullopt, DSButtonVariant::primary, DSButtonSize::md, true);
        layout->addWidget(wide);
        holder.resize(300, 60);
        holder.show();
        EXPECT_EQ(wide->width(), 300);
    }

    // Press shrinks, release springs back; a click runs the action once.
    QWidget window;
    // The two flags after the size are full width, then loading. The button below differs in the
    // second of them and is also disabled by hand, because loading alone does not disable it.
    auto* button = new DSButton(
        QStringLiteral("Go"), std::nullopt, DSButtonVariant::secondary, DSButtonSize::md, false, false, &window);
    auto* loading = new DSButton(QStringLiteral("Go"), QStringLiteral("xmark"), DSButtonVariant::primary,
        DSButtonSize::md, false, true, &window);
    loading->setEnabled(false); // as its owner does while its work runs
    loading->move(0, 60);
    window.resize(200, 120);
    window.show();
    int clicks = 0;
    QObject::connect(button, &QAbstractButton::clicked, [&] { ++clicks; });
    QObject::connect(loading, &QAbstractButton::clicked, [&] { ++clicks; });
    // Press and release are sent separately so that the state between them can be read.
    // targetScale() is the value the animation is heading for, so the test does not have to wait
    // for the animation to arrive.
    QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
    EXPECT_TRUE(button->isPressed());
    EXPECT_EQ(button->targetScale(), DSAnimation::pressScale);
    QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());
    EXPECT_EQ(button->targetScale(), 1.0);
    EXPECT_EQ(clicks, 1);
    // Loading and disabled: spinner instead of the symbol, no clicks, no press.
    QTest::mousePress(loading, Qt::LeftButton, {}, loading->rect().center());
    EXPECT_FALSE(loading->isPressed());
    EXPECT_EQ(loading->targetScale(), 1.0);
    QTest::mouseRelease(loading, Qt::LeftButton, {}, loading->rect().center());
    EXPECT_EQ(clicks, 1);
    // Both calls are needed before the click counts: ending the loading brings the symbol back but
    // leaves the button disabled. The click that follows raises the count from 1 to 2.
    loading->setLoading(false);
    loading->setEnabled(true);
    QTest::mouseClick(loading, Qt::LeftButton, {}, loading->rect().center());
    EXPECT_EQ(clicks, 2);

    // Hover: the brand button deepens its shadow; the icon button darkens its symbol.
    DSBrandButton brand(QStringLiteral("Start"), std::nullopt, DSButtonSize::lg);
    // The shadow is identified by its address, so sm() and md() have to return references to
    // lasting objects, and currentShadow() has to pass on the same reference. A copy with equal
    // values would fail here.
    EXPECT_EQ(&brand.currentShadow(), &DSShadow::sm());
    hover(&brand, true);
    EXPECT_TRUE(brand.isHovered());
    EXPECT_EQ(&brand.currentShadow(), &DSShadow::md());
    EXPECT_TRUE(sameColor(brand.brandColor(), DSColor::Brand::hover()));
    DSIconButton close(QStringLiteral("xmark"), DSButtonVariant::ghost, DSButtonSize::sm);
    EXPECT_TRUE(sameColor(close.foregroundColor(), DSColor::textSecondary()));
    hover(&close, true);
    EXPECT_TRUE(sameColor(close.foregroundColor(), DSColor::textPrimary()));
}

// Returns makers instead of buttons, so a test can build a fresh one for each appearance or pass.
// Selected and unselected forms of a chip are separate entries because they are drawn differently.
// The makers that need an owning view capture this and add to owners when they are called, so they
// must not be used after the fixture is gone.
std::vector<FadingButton> DSComponentsTest::buttonStyles()
{
    // The language gate's own buttons, found in a gate kept for the test.
    const auto gateButton = [this](const char* name) {
        // The button is a child of the gate and would be destroyed with it, so the gate is kept in
        // owners until the test is over. A new gate is made for each call, with callbacks that do
        // nothing.
        owners.push_back(std::make_unique<FirstRecordingLanguageGateView>([](const QString&) {}, [] {}));
        auto* button = owners.back()->findChild<QAbstractButton*>(QString::fromLatin1(name));
        // The gate decides by itself whether its button starts enabled. The tests compare an
        // enabled picture with a disabled one, so the button is put into the enabled state first.
        button->setEnabled(true);
        return button;
    };
    const QString title = QStringLiteral("Send");
    return {
        {"primary", [=] { return new DSButton(title, std::nullopt, DSButtonVariant::primary, DSButtonSize::sm); },
            true},
        {"secondary", [=] { return new DSButton(title, std::nullopt, DSButtonVariant::secondary, DSButtonSize::sm); },
            false},
        {"ghost",
            [=] { return new DSButton(title, QStringLiteral("doc.on.doc"), DSButtonVariant::ghost, DSButtonSize::sm); },
            false},
        {"destructive",
            [=] {
                return new DSButton(title, QStringLiteral("trash"), DSButtonVariant::destructive, DSButtonSize::sm);
            },
            true},
        {"icon",
            [] {
                return new DSIconButton(QStringLiteral("arrow.clockwise"), DSButtonVariant::ghost, DSButtonSize::sm);
            },
            false},
        {"brand", [=] { return new DSBrandButton(title, QStringLiteral("sparkles"), DSButtonSize::sm); }, true},
        {"brand primary", [=] { return new BrandButton(title, BrandButtonStyle::primary); }, true},
        {"brand gold", [=] { return new BrandButton(title, BrandButtonStyle::gold); }, true},
        {"brand secondary", [=] { return new BrandButton(title, BrandButtonStyle::secondary); }, false},
        {"brand ghost", [=] { return new BrandButton(title, BrandButtonStyle::ghost); }, false},
        // The first run's record button, disabled while permissions are missing
        // (a round disc: most of its square is the surface).
        {"onboarding record", [] { return new MicRecordButton(false); }, false},
        // Buttons the screens draw themselves.
        {"language gate continue", [=] { return gateButton("first_recording_language_gate.continue"); }, true},
        {"language gate cancel", [=] { return gateButton("first_recording_language_gate.cancel"); }, false},
        {"language gate card", [] { return new GateLanguageCard(QStringLiteral("Deutsch"), true, [] {}); }, true},
        {"switch",
            [] {
                // The binding always reads true and drops what is written, so the switch stays on.
                // Its pictures then differ through the enabled and hovered states, not through its
                // value.
                return new DSSwitch(DSBinding {[] { return true; }, [](bool) {}});
            },
            true},
        {"language chip", [] { return new DSLanguageChip(QStringLiteral("FR"), QStringLiteral("French"), true); },
            true},
        {"history filter",
            [] { return new FilterDropdownButton(QStringLiteral("calendar"), QStringLiteral("Today"), true, {}); },
            true},
        {"history tag chip", [] { return new TagChipButton(QStringLiteral("work"), 3, true); }, true},
        {"circle icon",
            [] {
                return new CircleIconButton(
                    QStringLiteral("xmark"), 11, DSColor::textSecondary,
                    [] { return DSColor::opacity(DSColor::surfaceSubtle(), 0.6); }, 24);
            },
            false},
        {"sidebar tag", [] { return new TagRowButton(QStringLiteral("work"), 3, true); }, true},
        {"meeting banner close", [] { return new MeetingBannerCloseButton; }, false},
        {"meeting banner start", [] { return new MeetingBannerStartButton(QStringLiteral("Record")); }, true},
        {"onboarding language",
            [] {
                return new LanguageOptionCard(
                    QStringLiteral("de"), QStringLiteral("Deutsch"), QStringLiteral("German"), true);
            },
            true},
        {"account menu item",
            [] {
                return new MenuItemButton(QStringLiteral("gearshape"), QStringLiteral("Settings"), std::nullopt, false);
            },
            false},
        {"settings round",
            [] { return new SettingsRoundButton(QStringLiteral("chevron.left"), 13, DSColor::surfaceSubtle); }, false},
        {"settings picker",
            [] {
                return new SettingsPicker({{QStringLiteral("English"), QStringLiteral("en")},
                                              {QStringLiteral("French"), QStringLiteral("fr")}},
                    QStringLiteral("en"), 140);
            },
            false},
        {"usage filter",
            [] { return new UsageFilterDropdown(QStringLiteral("calendar"), QStringLiteral("Week"), true); }, true},
        {"voice commands round",
            [] {
                return new RoundSymbolButton(
                    QStringLiteral("plus"), 12, [] { return DSColor::fixed(Qt::white); }, DSColor::Accent::base, 28);
            },
            true},
        {"voice commands text",
            [] { return new FlatTextButton(QStringLiteral("Edit"), DSFont::caption(), DSColor::Accent::base); }, false},
        {"quick action chip", [] { return new QuickActionChip(AIPromptSheet::quickActions().front()); }, true},
        {"card action",
            [] {
                return new CardActionButton({QStringLiteral("doc.on.doc"), QStringLiteral("Copy"),
                    DSColor::textSecondary, DSColor::surfaceSubtle, DSFont::caption()});
            },
            false},
        {"record chip",
            [] {
                // Colours are handed over as functions, without call brackets, so the chip can ask
                // for them again when the theme or the appearance changes. Passing
                // DSColor::border() would fix the colour at the moment the look is made.
                ChipButton::Look look;
                look.symbol = QStringLiteral("tag");
                look.font = DSFont::caption();
                look.foreground = DSColor::Brand::text;
                look.fill = DSColor::Brand::subtle;
                look.border = DSColor::border;
                return new ChipButton(QStringLiteral("work"), look);
            },
            true},
        {"panel button",
            [] {
                // The painter draws the same capsule and text whatever state the button is in,
                // since it ignores its last argument. The faded look that the tests demand of a
                // disabled button therefore has to come from PanelButton itself.
                return new PanelButton(QSize(80, 28), [](QPainter& painter, const QRectF& rect, const PanelButton&) {
                    DSPaint::fill(painter, DSPaint::capsule(rect), DSColor::Accent::base().resolved());
                    painter.setPen(Qt::white);
                    painter.drawText(rect, Qt::AlignCenter, QStringLiteral("Send"));
                });
            },
            true},
        // Unselected, the chips and filters show a hovered look of their own.
        {"language chip, not selected",
            [] { return new DSLanguageChip(QStringLiteral("FR"), QStringLiteral("French"), false); }, false},
        {"history filter, inactive",
            [] { return new FilterDropdownButton(QStringLiteral("calendar"), QStringLiteral("Today"), false, {}); },
            false},
        {"history tag chip, not selected", [] { return new TagChipButton(QStringLiteral("work"), 3, false); }, false},
        {"sidebar tag, not selected", [] { return new TagRowButton(QStringLiteral("work"), 3, false); }, false},
        {"usage filter, inactive",
            [] { return new UsageFilterDropdown(QStringLiteral("calendar"), QStringLiteral("Week"), false); }, false},
        {"recording pill stop",
            [this] {
                // owners holds plain QWidget pointers, so the pill is cast back to its own type to
                // reach the stop button. The static cast is valid because the last entry was added
                // on the line before.
                owners.push_back(std::make_unique<DSRecordingPill>(true, QStringLiteral("0:01"), [] {}));
                return static_cast<DSRecordingPill*>(owners.back().get())->stopButton();
            },
            true},
    };
}

// Holds: whether a button of the design system takes clicks is its owner's to
// say, in every state: loading, begun or ended, neither enables nor disables
// it. A disabled button takes no click, shows no hovered look and offers the
// arrow, not the pointing hand; enabled again under the pointer, it takes
// both back.
TEST_F(DSComponentsTest, ADisabledButtonStaysDisabledAndAnswersNoPointer)
{
    QWidget window;
    auto* button = new DSButton(QStringLiteral("Connect"), QStringLiteral("lock.open"), DSButtonVariant::primary,
        DSButtonSize::sm, false, false, &window);
    window.resize(200, 80);
    window.show();
    int clicks = 0;
    QObject::connect(button, &QAbstractButton::clicked, [&] { ++clicks; });
    // Compares the count before and after one click, so the answer concerns this click alone and
    // does not depend on how many earlier steps were clicked.
    const auto clickDoesSomething = [&] {
        const int before = clicks;
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        return clicks > before;
    };
    // The steps build on each other and must keep their order: loading is begun and ended once on
    // a disabled and once on an enabled button. In the first round enabled stays false throughout,
    // in the second it stays true; a setLoading() that touched the enabled state would show in one
    // of them.
    const struct {
        const char* name;
        std::function<void()> step;
        bool enabled;
    } steps[] = {
        {"disabled", [&] { button->setEnabled(false); }, false},
        {"loading while disabled", [&] { button->setLoading(true); }, false},
        {"loading ended while disabled", [&] { button->setLoading(false); }, false},
        {"enabled", [&] { button->setEnabled(true); }, true},
        {"loading while enabled", [&] { button->setLoading(true); }, true},
        {"loading ended while enabled", [&] { button->setLoading(false); }, true},
        {"disabled again", [&] { button->setEnabled(false); }, false},
    };
    for (const auto& s : steps) {
        s.step();
        EXPECT_EQ(button->isEnabled(), s.enabled) << s.name;
        EXPECT_EQ(clickDoesSomething(), s.enabled) << s.name;
    }

    const struct {
        const char* name;
        std::function<DSButtonBase*()> make;
    } kinds[] = {
        {"button", [] { return new DSButton(QStringLiteral("Go"), std::nullopt, DSButtonVariant::secondary, DSButtonSize::sm); }},
        {"brand", [] { return new DSBrandButton(QStringLiteral("Go"), std::nullopt, DSButtonSize::sm); }},
        {"icon", [] { return new DSIconButton(QStringLiteral("xmark"), DSButtonVariant::ghost, DSButtonSize::sm); }},
        {"panel", [] { return new BrandButton(QStringLiteral("Go"), BrandButtonStyle::primary); }},
    };
    // Each kind goes through the same sequence without being shown. The button has to remember
    // where the pointer is while disabled: it was entered in that state, yet it reports itself
    // hovered as soon as it is enabled, with no second enter event. When the leave event arrives
    // while it is disabled, enabling it must no longer bring the hovered state back.
    for (const auto& kind : kinds) {
        std::unique_ptr<DSButtonBase> b(kind.make());
        EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor) << kind.name;
        b->setEnabled(false);
        EXPECT_EQ(b->cursor().shape(), Qt::ArrowCursor) << kind.name << ": disabled";
        hover(b.get(), true);
        EXPECT_FALSE(b->isHovered()) << kind.name << ": the pointer over it while disabled";
        b->setEnabled(true);
        EXPECT_TRUE(b->isHovered()) << kind.name << ": enabled under the pointer";
        EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor) << kind.name << ": enabled";
        b->setEnabled(false);
        EXPECT_FALSE(b->isHovered()) << kind.name << ": disabled under the pointer";
        hover(b.get(), false);
        b->setEnabled(true);
        EXPECT_FALSE(b->isHovered()) << kind.name << ": enabled after the pointer left";
    }
}

namespace {

// A button as a window shows it: on the card surface, at its natural size.
// area is where its shape lies in the picture, without the rounded corners
// (the buttons measured here have a corner radius of 8).
QImage onSurface(QAbstractButton* button, QRect* area)
{
    button->resize(button->sizeHint());
    // The margin of 8 on each side explains the 16 added to the image. For a button of 80 by 28
    // the image is 96 by 44. The shape then starts at (8, 8), and after the trimming below the
    // area starts at (16, 9) and measures 64 by 26, inside the rounded corners.
    const QPoint at(8, 8);
    QImage image(button->size() + QSize(16, 16), QImage::Format_ARGB32);
    image.fill(DSColor::surface().resolved());
    QPainter painter(&image);
    // Drawing the children but not the window background leaves the surface colour visible
    // wherever the button is transparent. With render()'s default flags, the widget's background
    // could cover it and spoil the comparison with the surface.
    button->render(&painter, at, QRegion(), QWidget::DrawChildren);
    // A brand button reports the shape it draws, which need not fill its widget, so that shape is
    // measured. The cast gives null for other buttons, and their whole rectangle is used.
    const auto* brand = qobject_cast<DSBrandButton*>(button);
    *area = (brand ? brand->shapeRect().toRect() : button->rect()).translated(at).adjusted(8, 1, -8, -1);
    return image;
}

double distance(const QColor& a, const QColor& b)
{
    // The straight-line distance between two colours in RGB space. (10, 20, 30) and (13, 24, 30)
    // differ by 3, 4 and 0, which gives 5; alpha plays no part.
    return std::hypot(a.red() - b.red(), a.green() - b.green(), a.blue() - b.blue());
}

// How far the pixels of area lie from the surface colour on average (an RGB
// distance, 0 to 441): what a faded button gives up, label and fill together.
double standsOut(const QImage& image, const QRect& area, const QColor& surface)
{
    // bottom() and right() of a QRect are the last row and column inside it, so both loops include
    // them, and the number of pixels visited is width times height. The area must not be empty, or
    // the division at the end has no pixels to divide by, and it must lie within the image.
    double sum = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            sum += distance(QColor(image.pixel(x, y)), surface);
    return sum / (area.width() * area.height());
}

} // namespace

// Holds: a button the program disables shows that it is disabled, in light and
// dark and in every style: it stands out less from the surface behind it, its
// fill too where it has one, while its label can still be made out. That
// holds for the design system's buttons and for every button a screen draws
// itself. The design system's loading button, disabled while its work runs,
// keeps its full look.
TEST_F(DSComponentsTest, ADisabledButtonIsDrawnFaded)
{
    const std::vector<FadingButton> styles = buttonStyles();
    const QString title = QStringLiteral("Send");
    for (const AppearanceName appearance : {AppearanceName::aqua, AppearanceName::darkAqua}) {
        // Set before the surface colour is read and before a button is made, so that the
        // background, the button and the expected colours belong to the same appearance.
        Appearance::shared().setApplicationAppearance(appearance);
        const QColor surface = DSColor::surface().resolved();
        const char* mode = Appearance::isDark(appearance) ? "dark" : "light";
        for (const FadingButton& style : styles) {
            std::unique_ptr<QAbstractButton> button(style.make());
            QRect area;
            // Both pictures come from one button, first enabled and then disabled, so the state is
            // what differs between them. Each call writes area again, and the measurements below
            // use the rectangle written last.
            const QImage enabled = onSurface(button.get(), &area);
            button->setEnabled(false);
            const QImage disabled = onSurface(button.get(), &area);
            EXPECT_LT(standsOut(disabled, area, surface), standsOut(enabled, area, surface))
                << style.name << " " << mode << ": the disabled button stands out as much";
            // From each picture the drawn fill and the contrast between label and fill are read
            // back. Working from pixels rather than from colour functions covers fading by opacity
            // as well as fading by another colour.
            const DrawnContrast on = drawnContrast(enabled, area);
            const DrawnContrast off = drawnContrast(disabled, area);
            if (style.filled) {
                EXPECT_LT(distance(off.fill, surface), distance(on.fill, surface))
                    << style.name << " " << mode << ": the fill stands out as much";
            }
            // A ratio of 1 would mean that label and fill have the same brightness. The limit of
            // 1.25 lies far below what an enabled button needs, as it asks merely that the label
            // can still be told apart.
            EXPECT_GE(off.ratio, 1.25) << style.name << " " << mode << ": the label is gone";
        }

        // Loading (and disabled): the same fill as the button at work.
        DSButton idle(title, std::nullopt, DSButtonVariant::primary, DSButtonSize::sm);
        // The last flag starts the button loading, and it is then disabled as well. Just the fill
        // is compared with the idle button, because the spinner makes the rest of the picture
        // differ.
        DSButton loading(title, std::nullopt, DSButtonVariant::primary, DSButtonSize::sm, false, true);
        loading.setEnabled(false);
        QRect area;
        const QColor idleFill = drawnContrast(onSurface(&idle, &area), area).fill;
        EXPECT_EQ(drawnContrast(onSurface(&loading, &area), area).fill, idleFill) << mode;
    }
}

// Holds: a disabled button looks and acts disabled, whether the design system
// or a screen draws it: the pointer over it brings no hovered look and no
// pointing hand (the arrow instead), and a click does nothing. Enabled again
// with the pointer still over it, it shows its hovered look and its cursor as
// usual; left by the pointer, it rests.
TEST_F(DSComponentsTest, ADisabledButtonAnswersNoPointer)
{
    // The animation switch is shared by all animated values, so its present state is kept and put
    // back at the end. With animations on, a picture taken right after an enter event could show a
    // colour on its way to the hovered one, and the exact comparisons below would fail.
    const bool animations = DSAnimatedValue::animationsEnabled();
    DSAnimatedValue::setAnimationsEnabled(false); // hover looks are drawn at once
    for (const FadingButton& style : buttonStyles()) {
        std::unique_ptr<QAbstractButton> button(style.make());
        button->resize(button->sizeHint());
        const QColor surface = DSColor::surface().resolved();
        // Draws the button on the surface colour at its own size. The pictures are compared for
        // equality, so a single differing pixel is enough to reveal a hovered look.
        const auto picture = [&] {
            QImage image(button->size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(surface);
            QPainter painter(&image);
            button->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
            return image;
        };
        int clicks = 0;
        QObject::connect(button.get(), &QAbstractButton::clicked, [&] { ++clicks; });
        // The cursor is remembered instead of assumed, because the meeting banner's buttons keep
        // the arrow even when enabled.
        const Qt::CursorShape cursor = button->cursor().shape();

        // Three reference pictures are taken first: resting, hovered and disabled. The pointer
        // leaves before the button is disabled, so the disabled picture holds no trace of it. The
        // later steps then have to reproduce these pictures exactly.
        const QImage resting = picture();
        hover(button.get(), true);
        const QImage hovered = picture();
        hover(button.get(), false);
        button->setEnabled(false);
        const QImage disabled = picture();
        EXPECT_EQ(button->cursor().shape(), Qt::ArrowCursor) << style.name << ": disabled";

        hover(button.get(), true);
        EXPECT_TRUE(picture() == disabled) << style.name << ": hovered look while disabled";
        EXPECT_EQ(button->cursor().shape(), Qt::ArrowCursor) << style.name << ": pointer over it while disabled";
        // The sole click sent to this button, so a count of 0 afterwards says that the disabled
        // button ignored it.
        QTest::mouseClick(button.get(), Qt::LeftButton, {}, button->rect().center());
        EXPECT_EQ(clicks, 0) << style.name << ": clicked while disabled";

        button->setEnabled(true);
        // No new enter event is sent here. The button has to work out from the earlier one that
        // the pointer is still over it, and go straight to its hovered look.
        EXPECT_TRUE(picture() == hovered) << style.name << ": enabled under the pointer";
        EXPECT_EQ(button->cursor().shape(), cursor) << style.name << ": enabled under the pointer";
        button->setEnabled(false);
        EXPECT_TRUE(picture() == disabled) << style.name << ": disabled under the pointer";
        hover(button.get(), false);
        button->setEnabled(true);
        EXPECT_TRUE(picture() == resting) << style.name << ": enabled after the pointer left";
    }
    // The screens' buttons offer the pointing hand; the meeting banner's keep
    // the arrow of the notification they sit in.
    for (const FadingButton& style : buttonStyles()) {
        std::unique_ptr<QAbstractButton> button(style.make());
        // Both banner entries begin with these words in buttonStyles(), so the name decides which
        // cursor is expected. Renaming them there would make this test ask for the pointing hand.
        const bool banner = QByteArray(style.name).startsWith("meeting banner");
        EXPECT_EQ(button->cursor().shape(), banner ? Qt::ArrowCursor : Qt::PointingHandCursor) << style.name;
    }
    DSAnimatedValue::setAnimationsEnabled(animations);
}

TEST_F(DSComponentsTest, RowsRunActionsAndFollowBindings)
{
    int runs = 0;
    auto* trailing = new QWidget;
    DSListRow withAction(
        QStringLiteral("Microphone"), QStringLiteral("Built-in"), QStringLiteral("mic.fill"), [&] { ++runs; },
        trailing);
    DSListRow plain(QStringLiteral("Version"));
    // The rows get a fixed size so that the click points below have a known place: (5, 5) and
    // (395, 45) lie near opposite corners of 400 by 50. Together with the centre they show that
    // the whole row runs the action, once per click, hence 3.
    withAction.resize(400, 50);
    plain.resize(400, 50);
    EXPECT_NE(withAction.chevron(), nullptr);
    EXPECT_EQ(plain.chevron(), nullptr);
    EXPECT_EQ(plain.iconTile(), nullptr);
    EXPECT_EQ(plain.subtitleText(), nullptr);
    // Trailing content comes before the chevron.
    withAction.show();
    // Positions can be compared only after show(), when the layout has placed the trailing widget
    // and the chevron.
    EXPECT_LT(trailing->geometry().left(), withAction.chevron()->geometry().left());
    for (QPoint at : {QPoint(5, 5), QPoint(395, 45), withAction.rect().center()})
        QTest::mouseClick(&withAction, Qt::LeftButton, {}, at);
    EXPECT_EQ(runs, 3);
    QTest::mouseClick(&plain, Qt::LeftButton, {}, QPoint(5, 5)); // nothing to run, nothing breaks
    hover(&plain, true);
    EXPECT_TRUE(plain.isHovered());
    hover(&plain, false);
    EXPECT_FALSE(plain.isHovered());

    bool value = false;
    DSToggleRow toggle(QStringLiteral("Sounds"), std::nullopt, QStringLiteral("speaker.wave.2.fill"),
        DSBinding {[&] { return value; }, [&](bool v) { value = v; }});
    EXPECT_EQ(toggle.iconColumn()->width(), 24);
    EXPECT_FALSE(toggle.toggle()->isOn());
    // The click writes through the binding's setter, so the local value turns true. The switch
    // keeps no answer of its own: isOn() calls the getter again, as the change made behind its
    // back shows next.
    toggle.toggle()->click();
    EXPECT_TRUE(value);
    value = false; // changed elsewhere: the switch reads through the binding
    EXPECT_FALSE(toggle.toggle()->isOn());
}

// What the screen shows of a toggle row's switch follows the bound value when
// the value is changed elsewhere, not only what the switch would report.
TEST_F(DSComponentsTest, ToggleRowRedrawsWhenItsValueChangesElsewhere)
{
    const QString key = QStringLiteral("rowValue");
    // The binding has three parts: read, write, and the signal that announces a change. The first
    // two are enough for isOn() to be right; the third is what lets the row learn that it has to
    // repaint when something else writes the key.
    DSToggleRow row(QStringLiteral("Sounds"), std::nullopt, std::nullopt,
        DSBinding {[&] { return defaults.boolValue(key); }, [&](bool v) { defaults.setValue(key, v); },
            DSBinding::changedBy(&defaults, &UserDefaults::changed)});
    row.resize(300, 40);
    row.show();
    // A window becomes exposed after some turns of the event loop, and windowHandle() is null
    // until the native window exists. The loop gives up after 20 turns, so a platform that does
    // not show the window fails the test instead of hanging it.
    for (int i = 0; i < 20 && !(row.windowHandle() && row.windowHandle()->isExposed()); ++i)
        QCoreApplication::processEvents();
    ASSERT_TRUE(row.windowHandle()->isExposed());

    // The switch as the screen shows it now (the window's backing store).
    const auto onScreen = [&row] {
        // Several turns, because handling a change can post an update, and that update leads to a
        // paint in a later turn. Grabbing at once could return the picture from before the change.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        const QImage window = row.screen()->grabWindow(row.winId()).toImage();
        const qreal dpr = window.devicePixelRatio();
        // The grabbed image is measured in device pixels and widget positions in logical ones, so
        // both position and size are multiplied. At a ratio of 2, a switch of 40 by 24 at (250,
        // 10) becomes an area of 80 by 48 at (500, 20).
        const QRect area(row.toggle()->mapTo(&row, QPoint(0, 0)) * dpr, row.toggle()->size() * dpr);
        QImage image = window.copy(area);
        image.setDevicePixelRatio(dpr);
        return image;
    };
    // Allows 8 steps per channel, as the pixels come back from the screen and may be slightly off:
    // 247 still passes for 255, 246 does not.
    const auto near = [](const QColor& a, const QColor& b) {
        return qAbs(a.red() - b.red()) <= 8 && qAbs(a.green() - b.green()) <= 8 && qAbs(a.blue() - b.blue()) <= 8;
    };
    // The knob sits at the left end when off, at the right end when on; the
    // other end shows the track.
    const auto pixel = [](const QImage& image, int x, int y) {
        return image.pixelColor(int(x * image.devicePixelRatio()), int(y * image.devicePixelRatio()));
    };
    const QSize size = row.toggle()->size();
    // Half the height from either end is the middle of the round knob in that position. For a
    // switch of 40 by 24 the points are (12, 12) and (28, 12).
    const QPoint leftEnd(size.height() / 2, size.height() / 2);
    const QPoint rightEnd(size.width() - size.height() / 2, size.height() / 2);

    // Nothing has been stored under the key yet, and the switch starts off: white knob on the
    // left, track colour on the right. The two later pictures have to swap these ends and swap
    // them back.
    QImage drawn = onScreen();
    EXPECT_TRUE(near(pixel(drawn, leftEnd.x(), leftEnd.y()), Qt::white));
    EXPECT_TRUE(near(pixel(drawn, rightEnd.x(), rightEnd.y()), DSColor::borderStrong().resolved()));

    defaults.setValue(key, true); // changed elsewhere, nobody tells the row
    drawn = onScreen();
    EXPECT_TRUE(row.toggle()->isOn());
    EXPECT_TRUE(near(pixel(drawn, leftEnd.x(), leftEnd.y()), DSColor::Accent::base().resolved()));
    EXPECT_TRUE(near(pixel(drawn, rightEnd.x(), rightEnd.y()), Qt::white));

    row.toggle()->click(); // and back through the switch itself
    drawn = onScreen();
    EXPECT_FALSE(defaults.boolValue(key));
    EXPECT_TRUE(near(pixel(drawn, leftEnd.x(), leftEnd.y()), Qt::white));
    row.close();
}

TEST_F(DSComponentsTest, FeedbackAndBadges)
{
    DSDivider rule;
    DSDivider captioned(QStringLiteral("or"));
    // Braces are needed: with round brackets, this line would declare a function. An empty caption
    // still counts as a caption, so the divider has two rules, unlike the one made without an
    // argument.
    DSDivider emptyCaption {QString()};
    EXPECT_EQ(rule.rules().size(), 1);
    EXPECT_EQ(rule.sizeHint().height(), 1);
    EXPECT_EQ(captioned.rules().size(), 2);
    EXPECT_EQ(emptyCaption.rules().size(), 2);
    captioned.resize(300, 20);
    captioned.show();
    // QRect::right() is the last column inside the rectangle, so one more is taken off to get the
    // gap. If the rule ends at column 99 and the label starts at 112, 112 - 99 - 1 = 12 free
    // columns.
    EXPECT_EQ(captioned.labelText()->geometry().left() - captioned.rules()[0]->geometry().right() - 1, 12);
    // Equal rules on both sides keep the caption in the middle of the 300 points.
    EXPECT_EQ(captioned.rules()[0]->width(), captioned.rules()[1]->width());

    struct ToastCase {
        DSToastVariant variant;
        const char* icon;
        AdaptiveColor color;
    } toasts[] = {
        {DSToastVariant::info, "info.circle.fill", DSColor::Semantic::info()},
        {DSToastVariant::success, "checkmark.circle.fill", DSColor::Semantic::success()},
        {DSToastVariant::warning, "exclamationmark.triangle.fill", DSColor::Semantic::warning()},
        {DSToastVariant::error, "xmark.circle.fill", DSColor::Semantic::error()},
    };
    for (const auto& t : toasts) {
        DSToast toast(QStringLiteral("Saved"), t.variant);
        EXPECT_EQ(toast.symbol()->name(), QString::fromLatin1(t.icon));
        EXPECT_TRUE(sameColor(DSToastVariants::accentColor(t.variant), t.color));
        EXPECT_EQ(toast.closeButton(), nullptr);
    }
    int dismissed = 0;
    // The dismiss handler is what brings the close button. The toasts above were made without one
    // and return null.
    DSToast closable(QStringLiteral("Saved"), DSToastVariant::success, [&] { ++dismissed; });
    ASSERT_NE(closable.closeButton(), nullptr);
    EXPECT_EQ(closable.closeButton()->size(), QSize(29, 29));
    closable.closeButton()->click();
    EXPECT_EQ(dismissed, 1);

    auto noop = [] {};
    // The button needs both a title and something to run. A title with an empty function gives
    // none, and neither does a function without a title.
    EXPECT_EQ(DSEmptyState("tray", "Nothing", "Empty", QStringLiteral("Add"), {}).actionButton(), nullptr);
    EXPECT_EQ(DSEmptyState("tray", "Nothing", "Empty", std::nullopt, noop).actionButton(), nullptr);
    DSEmptyState withButton("tray", "Nothing", "Empty", QStringLiteral("Add"), noop);
    ASSERT_NE(withButton.actionButton(), nullptr);
    EXPECT_EQ(withButton.actionButton()->variant(), DSButtonVariant::primary);
    EXPECT_EQ(withButton.actionButton()->buttonSize(), DSButtonSize::md);
    // A long description wraps within 320 points onto lines 4 points apart.
    DSText* description = withButton.descriptionText();
    // Sixty words make 300 characters, far too long for one line of 320. The width must stay
    // within the limit and the height must grow beyond two plain lines, which shows that the text
    // wrapped instead of widening the block.
    description->setText(QString(QStringLiteral("word ")).repeated(60));
    EXPECT_LE(description->sizeHint().width(), 320);
    const int oneLine = QFontMetrics(description->textFont()).height();
    const int h = description->heightForWidth(320);
    EXPECT_GT(h, 2 * oneLine);

    // Given a whole page, the block stays together in the middle of it.
    {
        DSEmptyState page("tray", "Nothing", "Empty", QStringLiteral("Add"), noop);
        page.resize(700, 900);
        page.show();
        QCoreApplication::processEvents();
        const QRect text = page.descriptionText()->geometry();
        const QRect button = page.actionButton()->geometry();
        // At most 30 pixels between the text and the button. On a page 900 high, this means the
        // spare height goes around the block and not between its parts.
        EXPECT_LE(button.top() - text.bottom(), 24 + 4 + 2);
        // The block's own parts: a focus ring drawn around the button (after
        // an earlier test used the keyboard) is no part of the layout.
        QRect block;
        // The union starts from a null rectangle, which adds nothing, and grows by each part.
        // Direct children alone are taken, because a deeper widget's geometry is relative to its
        // own parent and could not be united with these.
        for (const QWidget* part : page.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (part->objectName() != QLatin1String("dsFocusIndicator"))
                block |= part->geometry();
        // Compares the room above with the room below. For a page 900 high and a block from row
        // 300 to row 599, 900 - 1 - 599 = 300 below matches 300 above; a difference of up to 2 is
        // left for rounding.
        EXPECT_NEAR(block.top(), page.height() - 1 - block.bottom(), 2);
        page.close();
    }

    DSStatCard none(QStringLiteral("Words"), QStringLiteral("1,204"), QStringLiteral("text.word.spacing"));
    EXPECT_EQ(none.trendBadge(), nullptr);
    DSStatCard down(QStringLiteral("Words"), QStringLiteral("1,204"), QStringLiteral("text.word.spacing"),
        QStringLiteral("+12%"), false);
    ASSERT_NE(down.trendBadge(), nullptr);
    // The flag passed last decides the colour and the arrow, not the text: the badge shows an
    // error colour and a falling arrow although its caption reads +12%.
    EXPECT_EQ(down.trendBadge()->variant(), DSBadgeVariant::error);
    EXPECT_EQ(down.trendBadge()->icon(), QStringLiteral("arrow.down.right"));
    EXPECT_EQ(down.padding(), QMargins(20, 20, 20, 20));
    EXPECT_EQ(down.look().radius, 14);

    // Badges: the symbol adds its width and the 4-point gap, insets stay.
    DSBadge text(QStringLiteral("New"), DSBadgeVariant::success);
    DSBadge withIcon(QStringLiteral("New"), DSBadgeVariant::success, QStringLiteral("star.fill"));
    EXPECT_EQ(withIcon.sizeHint().width() - text.sizeHint().width(), 10 + 4);
    EXPECT_TRUE(sameColor(
        DSBadgeVariants::borderColor(DSBadgeVariant::success), DSColor::opacity(DSColor::Semantic::success(), 0.2)));
    EXPECT_TRUE(
        sameColor(DSBadgeVariants::borderColor(DSBadgeVariant::neutral), DSColor::opacity(DSColor::border(), 0.3)));
    // The brand variant takes its colour from the stored theme when asked, so writing the key is
    // enough, with no badge to rebuild.
    defaults.setValue(ThemeManager::storageKey, QStringLiteral("mocha"));
    EXPECT_TRUE(
        sameColor(DSBadgeVariants::foreground(DSBadgeVariant::brand), AppThemes::palette(AppTheme::mocha).accent));

    // Without keys the badge asks for no room at all, so a row that holds one does not grow by an
    // empty frame.
    DSKeyBadge empty(QStringList {});
    EXPECT_EQ(empty.sizeHint(), QSize(0, 0));
    DSKeyBadge keys({QStringLiteral("Option"), QStringLiteral("Space")});
    const auto caps = keys.capRects();
    ASSERT_EQ(caps.size(), 2);
    EXPECT_EQ(caps[1].left() - caps[0].right(), 2);
}

TEST_F(DSComponentsTest, ProductComponents)
{
    int stops = 0;
    DSRecordingPill pill(true, QStringLiteral("01:23"), [&] { ++stops; });
    pill.show();
    EXPECT_EQ(pill.dot()->pulseScale(), 1.0); // every pill starts at 1
    EXPECT_TRUE(pill.dot()->isPulsing());
    // Clicks on the pill's body and on its time must not stop the recording. The one on the time
    // label matters because a label leaves mouse events unhandled by default, and Qt then offers
    // them to the parent, the pill.
    QTest::mouseClick(&pill, Qt::LeftButton, {}, pill.shapeRect().center().toPoint());
    QTest::mouseClick(pill.durationText(), Qt::LeftButton);
    EXPECT_EQ(stops, 0);
    QTest::mouseClick(pill.stopButton(), Qt::LeftButton);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(pill.stopButton()->size(), QSize(24, 24));

    EXPECT_NEAR(DSTypingIndicator::dotOffset(0, 0), 0, 1e-9);
    // The rise is not even: the first step lifts the dot by 2.15 and the second by just 0.85, up
    // to 3.0. A linear movement would fail here.
    EXPECT_NEAR(DSTypingIndicator::dotOffset(0, 1), 2.15, 0.01);
    EXPECT_NEAR(DSTypingIndicator::dotOffset(0, 2), 3.0, 0.01);

    DSTranscriptionBubble bubble(QStringLiteral("hello"), true);
    EXPECT_NE(bubble.indicator(), nullptr);
    EXPECT_TRUE(sameColor(bubble.textColor(), DSColor::textSecondary()));
    EXPECT_TRUE(sameColor(bubble.backgroundColor(), DSColor::surfaceSubtle()));
    EXPECT_TRUE(bubble.textLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    // A finished text loses its indicator and changes both colours; becoming partial again brings
    // an indicator back. Its phase of 0 shows that the dots start over instead of going on from
    // where they stopped.
    bubble.setPartial(false);
    EXPECT_EQ(bubble.indicator(), nullptr);
    EXPECT_TRUE(sameColor(bubble.textColor(), DSColor::textPrimary()));
    EXPECT_TRUE(sameColor(bubble.backgroundColor(), DSColor::Accent::subtle()));
    bubble.setPartial(true);
    ASSERT_NE(bubble.indicator(), nullptr);
    EXPECT_EQ(bubble.indicator()->phase(), 0.0);

    // Two extremes for the width: a widget without content and a string of 200 letters with no
    // place to break. The popover has to be 320 wide with either, so neither shrinks nor stretches
    // it. Each widget is handed to one popover and not used again.
    const QList<QWidget*> contents
        = {new QWidget, new DSText(QString(200, 'x'), DSFont::bodyMedium(), DSColor::textPrimary)};
    for (QWidget* content : contents) {
        DSPopoverLayout popover(QStringLiteral("Ctrl + Shift"), content);
        popover.adjustSize();
        EXPECT_EQ(popover.shapeRect().width(), 320);
        // The popover was given the words Ctrl + Shift, yet its badge holds Option and Space: the
        // keys are not read from that first text.
        EXPECT_EQ(popover.keyBadge()->keys(), (QStringList {QStringLiteral("Option"), QStringLiteral("Space")}));
    }

    DSHotkeyRow noKeys(QStringLiteral("Record"), {});
    EXPECT_EQ(noKeys.caps()->sizeHint(), QSize(0, 0));

    // The two selected rows expect the same colours, so a selected chip ignores the pointer in its
    // look even though isHovered() still reports it. Unselected, hovering changes the background
    // alone; outline and language text stay as they were.
    struct ChipCase {
        bool selected;
        bool hovered;
        AdaptiveColor background;
        AdaptiveColor outline;
        AdaptiveColor language;
    } chips[] = {
        {false, false, DSColor::fixed(Qt::transparent), DSColor::border(), DSColor::textSecondary()},
        {false, true, DSColor::surfaceSubtle(), DSColor::border(), DSColor::textSecondary()},
        {true, false, DSColor::Accent::subtle(), DSColor::opacity(DSColor::Accent::base(), 0.3),
            DSColor::Accent::text()},
        {true, true, DSColor::Accent::subtle(), DSColor::opacity(DSColor::Accent::base(), 0.3),
            DSColor::Accent::text()},
    };
    for (const auto& c : chips) {
        DSLanguageChip chip(QStringLiteral("FR"), QStringLiteral("French"), c.selected);
        hover(&chip, c.hovered);
        EXPECT_EQ(chip.isHovered(), c.hovered);
        EXPECT_TRUE(sameColor(chip.backgroundColor(), c.background)) << c.selected << c.hovered;
        EXPECT_TRUE(sameColor(chip.outlineColor(), c.outline));
        EXPECT_TRUE(sameColor(chip.languageColor(), c.language));
    }
}

TEST_F(DSComponentsTest, ThemeAndAppearanceChangesRepaintWithNewColours)
{
    Appearance::shared().setApplicationAppearance(AppearanceName::aqua);
    DSBadge badge(QStringLiteral("Brand"), DSBadgeVariant::brand);
    badge.resize(badge.sizeHint());
    badge.show();
    PaintCounter counter;
    badge.installEventFilter(&counter);
    // Runs the paints caused by show() before the first picture is taken. grab() also makes the
    // badge paint, and the filter counts that, so the counter is set to zero after a grab and
    // before the change that is to be measured.
    QCoreApplication::processEvents();
    const QImage before = badge.grab().toImage();

    counter.paints = 0;
    defaults.setValue(QStringLiteral("someOtherSetting"), true);
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.paints, 0); // other settings leave the badge alone

    // The badge itself is not told anything: storing the theme has to be enough to make it
    // repaint, and with other pixels than before. The appearance switch further down has to do the
    // same.
    defaults.setValue(ThemeManager::storageKey, QStringLiteral("royalPlum"));
    QCoreApplication::processEvents();
    EXPECT_GT(counter.paints, 0);
    const QImage themed = badge.grab().toImage();
    EXPECT_NE(themed, before);

    counter.paints = 0;
    Appearance::shared().setApplicationAppearance(AppearanceName::darkAqua);
    QCoreApplication::processEvents();
    EXPECT_GT(counter.paints, 0);
    EXPECT_NE(badge.grab().toImage(), themed);
}

// Shadows are kept once blurred: a repeated shadow paints the same pixels, and a
// shadow of another shape, colour, spread or pixel ratio is not mistaken for it.
TEST_F(DSComponentsTest, KeptShadowsPaintWhatAFreshBlurPaints)
{
    // Paints one shadow on a white image of 120 by 90 logical points and returns the pixels. With
    // the device pixel ratio set on the image, shape and offset keep their logical coordinates at
    // any ratio; at 2 the image has 240 by 180 pixels.
    const auto paint = [](const QPainterPath& shape, const DSShadowStyle& style, qreal dpr = 1,
                           QPointF at = QPointF()) {
        QImage image(QSize(120, 90) * dpr, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::white);
        QPainter p(&image);
        p.translate(at);
        DSPaint::shadow(p, shape, style);
        return image;
    };
    const DSShadowStyle grey {DSColor::fixed(QColor(0, 0, 0, 120)), 8, 0, 4};
    // The left edge lies between two pixels, so a kept shadow has to reproduce a fractional
    // position too. The first call below blurs the shadow, and the second has to give the same
    // pixels from what was kept.
    const QPainterPath card = DSPaint::roundedRect(QRectF(20.5, 20, 60, 40), 12);
    const QImage first = paint(card, grey);
    EXPECT_EQ(paint(card, grey), first);
    // Moved by whole pixels, the same shadow moves with it.
    EXPECT_EQ(paint(card.translated(10, 5), grey), paint(card, grey, 1, QPointF(10, 5)));

    // The following variants each change one thing against the first picture: the corner radius
    // from 12 to 2, then the colour, then the spread from 8 to 4. If one of these were not part of
    // what identifies a kept shadow, the earlier pixels would come back and the comparison would
    // fail.
    const QImage sharper = paint(DSPaint::roundedRect(QRectF(20.5, 20, 60, 40), 2), grey);
    EXPECT_NE(sharper, first);
    const QImage red = paint(card, {DSColor::fixed(QColor(200, 0, 0, 120)), 8, 0, 4});
    EXPECT_NE(red, first);
    EXPECT_NE(paint(card, {DSColor::fixed(QColor(0, 0, 0, 120)), 4, 0, 4}), first);
    // At twice the pixels the shadow is blurred at that size (it still shows below the card).
    const QImage sharp2x = paint(card, grey, 2);
    // The card covers rows 20 to 60 and is centred near column 50, so the logical point (50, 64)
    // lies 4 below its lower edge. At a ratio of 2, that is pixel (100, 128), which would be pure
    // white if no shadow were drawn there.
    EXPECT_NE(sharp2x.pixel(50 * 2, 64 * 2), qRgb(255, 255, 255));
    // Each of them, painted again, still gives its own pixels.
    EXPECT_EQ(paint(DSPaint::roundedRect(QRectF(20.5, 20, 60, 40), 2), grey), sharper);
    // Asked for again after others were painted in between, so a store that remembered just the
    // latest shadow, or mixed up two entries, would have to blur anew or show the wrong one; the
    // pixels must be right in either case.
    EXPECT_EQ(paint(card, {DSColor::fixed(QColor(200, 0, 0, 120)), 8, 0, 4}), red);
    EXPECT_EQ(paint(card, grey, 2), sharp2x);
}

// A wrapping text with a maximum width, in a column that has more room than
// that (a card's texts beside its symbol): the column is as tall as the lines
// the text breaks into at its own width, so that no line is cut off.
TEST_F(DSComponentsTest, AWrappedTextInMoreRoomThanItsWidthShowsEveryLine)
{
    const QString text = QStringLiteral("The application sends usage events and a diagnostic log so that we can fix "
                                        "errors. They hold none of your audio and none of your transcripts.");
    struct Case {
        qreal maxWidth; // 0: none
        int room; // the width of the card
    };
    // The cases cover text without a limit, room smaller than the limit, and room well beyond it.
    // With a limit of 220 in a room of 600, the column is much wider than the text: a height
    // worked out for the column's width would count too few lines and cut the last ones off.
    const Case cases[] = {{0, 240}, {0, 600}, {220, 160}, {220, 240}, {220, 600}, {460, 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("max %1 in %2").arg(c.maxWidth).arg(c.room).toStdString());
        QWidget window;
        auto* card = new QWidget(&window);
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(16, 16, 16, 16);
        row->addWidget(new DSSymbol(QStringLiteral("chart.bar.fill"), 14, DSColor::foreground, QSize(24, 20)), 0,
            Qt::AlignTop);
        auto* texts = new QWidget;
        auto* column = new QVBoxLayout(texts);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(new DSText(QStringLiteral("Diagnostics"), DSFont::body(), DSColor::textPrimary));
        auto* description = new DSText(text, DSFont::caption(), DSColor::textSecondary);
        description->setWrapping(c.maxWidth, 4, Qt::AlignLeft);
        column->addWidget(description);
        // The stretch of 1 gives the texts the width left over by the symbol, so the column can
        // become wider than the description's limit.
        row->addWidget(texts, 1);
        auto* outer = new QVBoxLayout(&window);
        outer->addWidget(card);
        // Takes up the spare height of the window, so the card gets what it asks for and no more.
        // Without it, the card could be stretched towards 400 and hide a column that had asked for
        // too little.
        outer->addStretch(1);
        window.resize(c.room, 400);
        window.show();
        QCoreApplication::processEvents();
        if (c.maxWidth > 0) {
            EXPECT_LE(description->width(), qCeil(c.maxWidth));
        }
        // heightForWidth() is asked at the width the text really received, which gives the height
        // its own lines need. A smaller actual height would mean that a line is cut off.
        EXPECT_GE(description->height(), description->heightForWidth(description->width()))
            << "every line shows: " << description->height() << " high at " << description->width() << " wide";
        // Makes sure that the text does wrap in this case. If it fitted on one line, the check
        // above would pass without having tested anything.
        EXPECT_GT(description->heightForWidth(description->width()), QFontMetrics(DSFont::caption()).height())
            << "the text takes more than one line";
    }
}
