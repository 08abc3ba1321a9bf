/*
 * Builds one page that shows the design system's widgets in chosen states, renders it offscreen
 * for two themes in light and dark, and saves each rendering as a PNG. buildGallery assembles
 * titled sections in a grid, shows the page, then puts some widgets into hover and one into
 * keyboard focus. The test installs its own settings store, registers the fonts and turns
 * animations off before it builds the page. That one page is then reused: the test changes the
 * stored theme and the application appearance between grabs, so the colours must be looked up
 * again at paint time. The process-wide settings it touched are put back at the end.
 */
#include "Core/UserDefaults.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Components/BrandButton.h"
#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/DesignSystem/Components/DSListRow.h"
#include "UI/DesignSystem/Components/DSProductComponents.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Theme/ThemeManager.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEnterEvent>
#include <QGridLayout>
#include <QPainter>
#include <QPointer>

#include <gtest/gtest.h>

namespace {

// The page behind the catalogue, in the window background colour.
class Canvas : public QWidget {
protected:
    // The colour is resolved on each paint, not stored, so the same page turns dark when the
    // appearance changes between two grabs.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DSColor::canvas().resolved()); }
};

// Every symbol of the table, in the secondary text colour, with its name.
class SymbolSheet : public QWidget {
public:
    // The widget has no layout to size it, so it fixes its own size: 24 columns of 44 pixels make
    // 1056 wide. Adding columns - 1 before dividing rounds the row count up: 50 names give (50 +
    // 23) / 24 = 3 rows, 84 pixels high, where plain division would give 2 and cut off the last
    // names.
    SymbolSheet() { setFixedSize(columns * 44, ((Symbols::knownNames().size() + columns - 1) / columns) * 28); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QStringList names = Symbols::knownNames();
        for (int i = 0; i < names.size(); ++i) {
            // Cells fill row by row: index 25 has remainder 1 and quotient 1, so it lands at x 44,
            // y 28. The cell size must match the one used in the constructor.
            const QRectF cell((i % columns) * 44, (i / columns) * 28, 44, 28);
            Symbols::paint(painter, cell, names[i], 16, DSColor::textPrimary().resolved());
        }
    }

private:
    static constexpr int columns = 24;
};

// Stacks a header over the content and returns a box without a parent. The layout makes both
// widgets children of the box, and the box itself gets its owner when the caller adds it to the
// grid.
QWidget* section(const QString& title, QWidget* content)
{
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(new DSSectionHeader(title));
    layout->addWidget(content);
    // The stretch takes up spare height, so in a grid row with a taller neighbour the content
    // stays right under its header.
    layout->addStretch(1);
    return box;
}

// Lays the widgets out from left to right in list order and takes them over as children of the
// returned box. The box has no parent until the caller adds it to a layout.
QWidget* row(std::initializer_list<QWidget*> widgets, int spacing = 8)
{
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* w : widgets)
        layout->addWidget(w, 0, Qt::AlignVCenter);
    // Spare width goes to this stretch, so the widgets are not spread across the whole column.
    layout->addStretch(1);
    return box;
}

// Puts a widget into its hovered state without a real pointer by delivering an enter event.
// sendEvent runs the handler before it returns and does not take ownership, so the event can live
// on the stack. No leave event is sent here, so the state stays for the grabs.
void hover(QWidget* w)
{
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QCoreApplication::sendEvent(w, &enter);
}

// The button that holds keyboard focus in the catalogue.
QPointer<QWidget> focusedButton;

// The whole catalogue: every component in its main states.
QWidget* buildGallery()
{
    // The page has no parent, so the caller owns it. The widgets below become its descendants
    // through the layouts and are deleted with it.
    auto* page = new Canvas;
    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(28, 28, 28, 28);
    grid->setHorizontalSpacing(32);
    grid->setVerticalSpacing(20);
    grid->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    auto* texts = new QWidget;
    auto* textLayout = new QVBoxLayout(texts);
    textLayout->setContentsMargins(0, 0, 0, 0);
    textLayout->setSpacing(2);
    // The table stores addresses, which works because the DSFont accessors return references to
    // lasting fonts and not temporaries.
    const std::pair<const char*, const QFont*> styles[] = {
        {"Display large", &DSFont::displayLarge()},
        {"Heading large", &DSFont::headingLarge()},
        {"Heading small", &DSFont::headingSmall()},
        {"Body medium", &DSFont::bodyMedium()},
        {"Label medium", &DSFont::labelMedium()},
        {"Caption", &DSFont::caption()},
        {"Mono 00:12:34", &DSFont::mono()},
    };
    for (const auto& [name, font] : styles)
        textLayout->addWidget(new DSText(QString::fromLatin1(name), *font, DSColor::textPrimary));
    grid->addWidget(section(QStringLiteral("Typography"), texts), 0, 0);

    auto* buttons = new QWidget;
    auto* buttonLayout = new QVBoxLayout(buttons);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    // Kept in a variable because the enter event can only be sent at the end, once the page is
    // laid out and shown.
    auto* hoveredSecondary
        = new DSButton(QStringLiteral("Hovered"), std::nullopt, DSButtonVariant::secondary, DSButtonSize::md);
    // Stored outside the function because the test compares it with the indicated widget after the
    // page is built. The QPointer turns null by itself when the page deletes the button.
    focusedButton = new DSButton(QStringLiteral("Focused"), std::nullopt, DSButtonVariant::primary, DSButtonSize::md);
    buttonLayout->addWidget(row({new DSButton(QStringLiteral("Primary"), QStringLiteral("mic.fill"),
                                     DSButtonVariant::primary, DSButtonSize::md),
        new DSButton(QStringLiteral("Secondary"), std::nullopt, DSButtonVariant::secondary, DSButtonSize::md),
        hoveredSecondary, new DSButton(QStringLiteral("Ghost"), std::nullopt, DSButtonVariant::ghost, DSButtonSize::md),
        new DSButton(
            QStringLiteral("Delete"), QStringLiteral("trash"), DSButtonVariant::destructive, DSButtonSize::md)}));
    // Covers the other sizes and shapes: small and large, a busy button, an empty title with only
    // an icon, and the separate icon button at two sizes.
    buttonLayout->addWidget(
        row({new DSButton(QStringLiteral("Small"), std::nullopt, DSButtonVariant::primary, DSButtonSize::sm),
            new DSButton(QStringLiteral("Large"), std::nullopt, DSButtonVariant::primary, DSButtonSize::lg),
            new DSButton(QStringLiteral("Saving"), QStringLiteral("xmark"), DSButtonVariant::primary, DSButtonSize::md,
                false, true),
            new DSButton(QString(), QStringLiteral("gearshape"), DSButtonVariant::secondary, DSButtonSize::md),
            new DSIconButton(QStringLiteral("xmark"), DSButtonVariant::ghost, DSButtonSize::sm),
            new DSIconButton(QStringLiteral("pencil"), DSButtonVariant::ghost, DSButtonSize::lg), focusedButton}));
    // The same buttons disabled: faded, beside the loading one above that is not.
    const auto disabled = [](QWidget* button) {
        // The button has no parent yet, but an explicit disable survives being added to an enabled
        // parent later. Returning the pointer lets the call stand inside a row's list.
        button->setEnabled(false);
        return button;
    };
    buttonLayout->addWidget(row({disabled(new DSButton(QStringLiteral("Primary off"), QStringLiteral("mic.fill"),
                                     DSButtonVariant::primary, DSButtonSize::md)),
        disabled(
            new DSButton(QStringLiteral("Secondary off"), std::nullopt, DSButtonVariant::secondary, DSButtonSize::md)),
        disabled(new DSButton(QStringLiteral("Ghost off"), std::nullopt, DSButtonVariant::ghost, DSButtonSize::md)),
        disabled(new DSButton(
            QStringLiteral("Delete off"), QStringLiteral("trash"), DSButtonVariant::destructive, DSButtonSize::md)),
        disabled(new DSIconButton(QStringLiteral("pencil"), DSButtonVariant::ghost, DSButtonSize::lg))}));
    auto* hoveredBrand = new DSBrandButton(QStringLiteral("Hovered"), std::nullopt, DSButtonSize::md);
    buttonLayout->addWidget(row(
        {new DSBrandButton(QStringLiteral("Get started"), QStringLiteral("sparkles"), DSButtonSize::md), hoveredBrand,
            disabled(new DSBrandButton(QStringLiteral("Brand off"), QStringLiteral("sparkles"), DSButtonSize::md))}));
    auto* disabledGold = new BrandButton(QStringLiteral("Gold off"), BrandButtonStyle::gold);
    disabledGold->setEnabled(false);
    auto* disabledPrimary = new BrandButton(QStringLiteral("Primary off"), BrandButtonStyle::primary);
    disabledPrimary->setEnabled(false);
    buttonLayout->addWidget(row({new BrandButton(QStringLiteral("Primary"), BrandButtonStyle::primary),
        new BrandButton(QStringLiteral("Gold"), BrandButtonStyle::gold),
        new BrandButton(QStringLiteral("Secondary"), BrandButtonStyle::secondary),
        new BrandButton(QStringLiteral("Ghost"), BrandButtonStyle::ghost), disabledPrimary, disabledGold}));
    grid->addWidget(section(QStringLiteral("Buttons"), buttons), 0, 1);

    auto* rows = new QWidget;
    auto* rowLayout = new QVBoxLayout(rows);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(2);
    // The empty lambda is still a callable action, so this row has one even though it does
    // nothing. The "Version" row below passes {} instead and so covers a row without an action.
    auto* hoveredRow = new DSListRow(
        QStringLiteral("Language"), QStringLiteral("Hovered row"), QStringLiteral("globe"), [] {},
        new DSBadge(QStringLiteral("Auto"), DSBadgeVariant::accent));
    rowLayout->addWidget(new DSListRow(
        QStringLiteral("Microphone"), QStringLiteral("Built-in audio"), QStringLiteral("mic.fill"), [] {}));
    rowLayout->addWidget(hoveredRow);
    rowLayout->addWidget(new DSListRow(QStringLiteral("Version"), std::nullopt, std::nullopt, {},
        new DSText(QStringLiteral("1.0"), DSFont::caption(), DSColor::textTertiary)));
    // Static because the toggle rows keep lambdas that read and write these flags after this
    // function has returned. The lambdas capture nothing, which static storage allows; it also
    // means the values carry over to a second call.
    static bool soundOn = true;
    static bool launchOn = false;
    rowLayout->addWidget(new DSToggleRow(QStringLiteral("Sounds"), QStringLiteral("Play a sound when recording starts"),
        QStringLiteral("speaker.wave.2.fill"), DSBinding {[] { return soundOn; }, [](bool v) { soundOn = v; }}));
    rowLayout->addWidget(new DSToggleRow(QStringLiteral("Launch at login"), std::nullopt, std::nullopt,
        DSBinding {[] { return launchOn; }, [](bool v) { launchOn = v; }}));
    rowLayout->addWidget(new DSDivider);
    rowLayout->addWidget(new DSDivider(QStringLiteral("or")));
    // Left empty so that the placeholder is what gets drawn, while the second field shows real
    // text.
    auto* input = new DSInputField;
    input->setPlaceholderText(QStringLiteral("Search transcripts"));
    auto* errorInput = new DSInputField(true);
    errorInput->setText(QStringLiteral("Invalid value"));
    rowLayout->addWidget(input);
    rowLayout->addWidget(errorInput);
    grid->addWidget(section(QStringLiteral("Rows and inputs"), rows), 1, 0);

    auto* feedback = new QWidget;
    auto* feedbackLayout = new QVBoxLayout(feedback);
    feedbackLayout->setContentsMargins(0, 0, 0, 0);
    feedbackLayout->setSpacing(0);
    // Two of the four toasts get a callback and two do not, so both forms appear along with the
    // four variants.
    feedbackLayout->addWidget(
        new DSToast(QStringLiteral("Transcript copied to the clipboard"), DSToastVariant::success, [] {}));
    feedbackLayout->addWidget(new DSToast(QStringLiteral("Connection lost, retrying"), DSToastVariant::warning));
    feedbackLayout->addWidget(new DSToast(QStringLiteral("A new version is available"), DSToastVariant::info, [] {}));
    feedbackLayout->addWidget(new DSToast(QStringLiteral("Upload failed"), DSToastVariant::error));
    // The third card leaves out the change and its flag, which covers the card without a trend
    // beside one rising and one falling.
    feedbackLayout->addWidget(
        row({new DSStatCard(QStringLiteral("Words this week"), QStringLiteral("12,480"),
                 QStringLiteral("text.word.spacing"), QStringLiteral("+12%"), true),
                new DSStatCard(QStringLiteral("Minutes"), QStringLiteral("312"), QStringLiteral("clock"),
                    QStringLiteral("-4%"), false),
                new DSStatCard(QStringLiteral("Sessions"), QStringLiteral("58"), QStringLiteral("mic.fill"))},
            0));
    grid->addWidget(section(QStringLiteral("Feedback"), feedback), 1, 1);

    auto* badges = new QWidget;
    auto* badgeLayout = new QVBoxLayout(badges);
    badgeLayout->setContentsMargins(0, 0, 0, 0);
    badgeLayout->addWidget(row({new DSBadge(QStringLiteral("Neutral"), DSBadgeVariant::neutral),
        new DSBadge(QStringLiteral("Accent"), DSBadgeVariant::accent),
        new DSBadge(QStringLiteral("Brand"), DSBadgeVariant::brand, QStringLiteral("star.fill")),
        new DSBadge(QStringLiteral("Success"), DSBadgeVariant::success, QStringLiteral("checkmark")),
        new DSBadge(QStringLiteral("Warning"), DSBadgeVariant::warning),
        new DSBadge(QStringLiteral("Error"), DSBadgeVariant::error, QStringLiteral("xmark"))}));
    badgeLayout->addWidget(row({new DSKeyBadge({QStringLiteral("Ctrl"), QStringLiteral("Shift"), QStringLiteral("D")}),
        new DSHotkeyRow(QStringLiteral("Push to talk"), {QStringLiteral("Super"), QStringLiteral("Space")})}));
    auto* hoveredChip = new DSLanguageChip(QStringLiteral("DE"), QStringLiteral("German"), false);
    badgeLayout->addWidget(row({new DSLanguageChip(QStringLiteral("EN"), QStringLiteral("English"), true), hoveredChip,
                                   new DSLanguageChip(QStringLiteral("FR"), QStringLiteral("French"), false)},
        6));
    grid->addWidget(section(QStringLiteral("Badges and chips"), badges), 2, 0);

    auto* product = new QWidget;
    auto* productLayout = new QVBoxLayout(product);
    productLayout->setContentsMargins(0, 0, 0, 0);
    // The row wrapper keeps the pill at its own width; added directly, it could be stretched to
    // the width of the column.
    productLayout->addWidget(row({new DSRecordingPill(true, QStringLiteral("00:42"), [] {})}));
    // The same sentence appears twice, first broken off with the flag true, then complete with the
    // flag false, so the two states can be compared.
    productLayout->addWidget(
        new DSTranscriptionBubble(QStringLiteral("Let's meet on Thursday at ten to go over the"), true));
    productLayout->addWidget(
        new DSTranscriptionBubble(QStringLiteral("Let's meet on Thursday at ten to go over the roadmap."), false));
    productLayout->addWidget(row({new DSPopoverLayout(QStringLiteral("Quick dictation"),
        new DSEmptyState(QStringLiteral("tray"), QStringLiteral("No transcripts yet"),
            QStringLiteral("Hold the hotkey and speak; your words appear here as soon as you let go."),
            QStringLiteral("Start recording"), [] {}))}));
    grid->addWidget(section(QStringLiteral("Product components"), product), 2, 1);

    // Spans both columns, since a sheet 1056 pixels wide would otherwise force the first column to
    // that width.
    grid->addWidget(section(QStringLiteral("Symbols"), new SymbolSheet), 3, 0, 1, 2);

    // Fits the page to its layout's size hint before showing it. Hovering and focusing come after
    // show, because a hidden widget cannot take the focus at once.
    page->adjustSize();
    page->show();
    hover(hoveredSecondary);
    hover(hoveredBrand);
    hover(hoveredRow);
    hover(hoveredChip);
    // Keyboard focus shows its indicator.
    QApplication::setActiveWindow(page);
    // The Tab reason marks the focus as coming from the keyboard, as opposed to a mouse click. The
    // test then expects DSKeyboardFocus to name this button.
    focusedButton->setFocus(Qt::TabFocusReason);
    return page;
}

// Averages the HSL lightness, from 0 for black to 1 for white, over every seventh pixel in both
// directions. A 700 by 350 image needs 100 * 50 = 5000 samples instead of 245,000. An image
// without pixels gives 0 rather than a division by zero.
double meanLightness(const QImage& image)
{
    double sum = 0;
    int n = 0;
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7, ++n)
            sum += QColor(image.pixel(x, y)).lightnessF();
    return n ? sum / n : 0;
}

} // namespace

// Produces four images, two themes by two appearances, and checks that each dark one is clearly
// darker than the light one of the same theme.
TEST(DSGalleryTest, RendersEveryComponentInBothAppearancesAndTwoThemes)
{
    // This local store becomes the process-wide standard one, so it has to be detached again
    // before it goes out of scope.
    UserDefaults defaults {QString()};
    UserDefaults::setStandard(&defaults);
    // Done before the widgets exist, so their fonts can resolve to Inter from the start.
    FontRegistry::registerInterFonts();
    // Snapshots show the settled look of hovered states.
    DSAnimatedValue::setAnimationsEnabled(false);
    // The images go beside the test executable, whatever the working directory is. mkpath also
    // succeeds when the folder already exists.
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    ASSERT_TRUE(QDir().mkpath(folder));

    std::unique_ptr<QWidget> gallery(buildGallery());
    EXPECT_EQ(DSKeyboardFocus::indicatedWidget(), focusedButton.data()) << "the catalogue shows keyboard focus";
    for (AppTheme theme : {AppTheme::pumpkinAzure, AppTheme::forestMoss}) {
        // Writing the raw value under the storage key is all it takes to switch themes; the page
        // is not rebuilt.
        defaults.setValue(ThemeManager::storageKey, AppThemes::rawValue(theme));
        // Starts afresh for each theme, so a dark image is never measured against another theme's
        // light one.
        double light = 0;
        // Light must come first: it sets the reference for dark. In the reverse order, dark would
        // be compared with 0 - 0.3, a bound no lightness can be under.
        for (AppearanceName appearance : {AppearanceName::aqua, AppearanceName::darkAqua}) {
            Appearance::shared().setApplicationAppearance(appearance);
            // grab paints the page and its children into a pixmap directly, so other windows
            // covering it do not matter.
            const QImage image = gallery->grab().toImage();
            ASSERT_FALSE(image.isNull());
            // Theme and appearance are both part of the name, so the four images do not overwrite
            // each other, though a later run replaces them.
            const QString name
                = QStringLiteral("%1/design-system-%2-%3.png")
                      .arg(folder, AppThemes::rawValue(theme),
                          Appearance::isDark(appearance) ? QStringLiteral("dark") : QStringLiteral("light"));
            EXPECT_TRUE(image.save(name)) << name.toStdString();
            const double mean = meanLightness(image);
            // The gap is absolute: a light mean of 0.9 requires a dark mean below 0.6. A page that
            // ignored the appearance would give two equal means and fail.
            if (Appearance::isDark(appearance))
                EXPECT_LT(mean, light - 0.3) << "the dark rendering is not dark";
            else
                light = mean;
        }
    }
    // The appearance, the standard store and the animation switch are shared by the whole process,
    // so they are reset for the tests that follow.
    Appearance::shared().setApplicationAppearance(std::nullopt);
    UserDefaults::setStandard(nullptr);
    DSAnimatedValue::setAnimationsEnabled(true);
}
