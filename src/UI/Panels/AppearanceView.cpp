/*
 * Builds a scrolling settings page of clickable cards for the colour scheme and the theme, and
 * stores the user's choice. The cards keep no selected state: they ask the page while painting,
 * and the page reads UserDefaults, so the stored value alone decides which card is marked. A click
 * goes to the page's select method, which writes the value. Scheme cards then repaint on the
 * changed signal for their key, while a theme choice updates the top-level windows.
 */
#include "UI/Panels/AppearanceView.h"

#include "Core/UserDefaults.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Panels/PanelWidgets.h"
#include "UI/Theme/ThemeManager.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace {

QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// Used both for the size hint and for painting, so the height reserved for the label fits the font
// it is drawn in.
QFont mediumBadge()
{
    QFont font = DSFont::badge();
    font.setWeight(QFont::Weight(DSFont::numericWeight(DSFont::Weight::medium)));
    return font;
}

// The light and dark previews have fixed colours, so they look the same in either appearance; only
// the system preview resolves its colour from the design tokens at each paint.
QColor cardFill(AppColorSchemeMode mode)
{
    switch (mode) {
    case AppColorSchemeMode::system: return DSColor::surface().resolved();
    case AppColorSchemeMode::light: return Qt::white;
    case AppColorSchemeMode::dark: return QColor::fromRgbF(0.15f, 0.15f, 0.18f);
    }
    return {};
}

QColor cardIconColor(AppColorSchemeMode mode)
{
    switch (mode) {
    case AppColorSchemeMode::system: return DSColor::textSecondary().resolved();
    case AppColorSchemeMode::light: return QColor(255, 149, 0);
    case AppColorSchemeMode::dark: return QColor(255, 204, 0);
    }
    return {};
}

// A colour-scheme card: a preview of the mode and its name; the brand border
// marks the stored mode.
class SchemeCard : public QAbstractButton {
public:
    // The page is held by reference and asked at each paint, so a card must not outlive it; as a
    // child widget of the page it does not.
    SchemeCard(AppColorSchemeMode mode, const AppearanceView& page)
        : m_mode(mode)
        , m_page(page)
    {
        setText(AppColorSchemeModes::displayName(mode));
        new DSHover(this);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The same radius of 16 as the painted card, so the focus shape and the border agree.
        DSKeyboardFocus::setShape(this, 16);
        DSPaint::repaintOnStyleChanges(this);
        // Each card listens, not just the clicked one, because the card that loses the border has
        // to repaint too.
        connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
            if (key == AppColorSchemeModes::storageKey)
                update();
        });
    }
    QSize sizeHint() const override
    {
        // Margin, preview, gap, label and margin from top to bottom: a label 13 high gives 6 + 48
        // + 6 + 13 + 6 = 79. paintEvent() uses the same numbers, so change both together.
        return {120, 6 + 48 + 6 + int(std::ceil(QFontMetricsF(mediumBadge()).height())) + 6};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        DSPaint::fadeWhenDisabled(painter, this);
        const QRectF shape(rect());
        DSPaint::fill(painter, DSPaint::roundedRect(shape, 16), DSColor::surface().resolved());
        if (m_page.colorSchemeMode() == m_mode)
            DSPaint::strokeInside(painter, shape, 16, DSColor::Brand::base().resolved(), 1.5);
        const QRectF preview(6, 6, width() - 12, 48);
        DSPaint::fill(painter, DSPaint::roundedRect(preview, 12), cardFill(m_mode));
        DSPaint::strokeInside(painter, preview, 12, DSColor::surfaceSubtle().resolved(), 0.5);
        // A box of 22 by 22 around the preview's centre, hence the 11 on either side.
        Symbols::paint(painter, QRectF(preview.center().x() - 11, preview.center().y() - 11, 22, 22),
            AppColorSchemeModes::icon(m_mode), 18, cardIconColor(m_mode));
        painter.setFont(mediumBadge());
        painter.setPen(DSColor::textPrimary().resolved());
        // The preview ends at 54, so in a card 79 high the label starts at 60 and gets 79 - 54 -
        // 12 = 13, leaving 6 below it.
        painter.drawText(QRectF(6, preview.bottom() + 6, width() - 12, height() - preview.bottom() - 12),
            Qt::AlignHCenter | Qt::AlignVCenter, text());
    }

private:
    AppColorSchemeMode m_mode;
    const AppearanceView& m_page;
};

// A theme card: the theme's own swatches and name; the selected one has the
// brand border, a check mark and is drawn slightly larger.
class ThemeCard : public QAbstractButton {
public:
    ThemeCard(AppTheme theme, const AppearanceView& page)
        : m_theme(theme)
        , m_page(page)
    {
        setText(AppThemes::displayName(theme));
        new DSHover(this);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The margins of 4 match the band that paintEvent() leaves free around the card.
        DSKeyboardFocus::setShape(this, 12, QMargins(4, 4, 4, 4));
        DSPaint::repaintOnStyleChanges(this);
    }
    QSize sizeHint() const override
    {
        // The closing 8 is the free band of 4 above and below the card. With a label 14 high the
        // sum is 6 + 24 + 6 + 14 + 6 + 8 = 64.
        return {110,
            6 + 24 + 6 + int(std::ceil(QFontMetricsF(DSFont::system(11, DSFont::Weight::medium)).height())) + 6 + 8};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        DSPaint::fadeWhenDisabled(painter, this);
        const bool selected = m_page.selectedTheme() == m_theme;
        // Room of 4 points around the card for the larger selected look and the mark.
        QRectF shape = QRectF(rect()).adjusted(4, 4, -4, -4);
        if (selected) {
            // Grows the card by 1% on each side, 2% in all. At the hinted width of 110 the card is
            // 102 wide, so dx is 1.02 and about 3 points of the band remain.
            const qreal dx = shape.width() * 0.01, dy = shape.height() * 0.01;
            shape.adjust(-dx, -dy, dx, dy);
        }
        DSPaint::fill(painter, DSPaint::roundedRect(shape, 12), DSColor::surface().resolved());
        if (selected)
            DSPaint::strokeInside(painter, shape, 12, DSColor::Brand::base().resolved(), 1.5);
        else
            DSPaint::strokeInside(painter, shape, 12, DSColor::surfaceSubtle().resolved(), 0.5);
        const QList<QColor> swatches = AppThemes::palette(m_theme).swatchColors;
        const QRectF strip(shape.left() + 6, shape.top() + 6, shape.width() - 12, 24);
        // The rounded clip applies to the swatches alone; without the matching restore() the label
        // and the check mark, which lie outside the strip, would be cut away.
        painter.save();
        painter.setClipPath(DSPaint::roundedRect(strip, 4));
        const qreal gap = 2;
        // Shares the strip's width among the swatches after taking off the gaps: 4 swatches in 90
        // points are (90 - 6) / 4 = 21 wide each and start at 0, 23, 46 and 69. An empty palette
        // gives 0 instead of dividing by zero.
        const qreal each = swatches.isEmpty() ? 0 : (strip.width() - gap * (swatches.size() - 1)) / swatches.size();
        for (int i = 0; i < swatches.size(); ++i)
            DSPaint::fill(painter,
                DSPaint::roundedRect(QRectF(strip.left() + i * (each + gap), strip.top(), each, 24), 3), swatches[i]);
        painter.restore();
        const QFont font = DSFont::system(11, DSFont::Weight::medium);
        painter.setFont(font);
        painter.setPen(DSColor::textPrimary().resolved());
        // Taking 12 off the height leaves 6 above the label and 6 below it, as the size hint
        // assumes.
        const QRectF label(
            shape.left() + 6, strip.bottom() + 6, shape.width() - 12, shape.bottom() - strip.bottom() - 12);
        // Only the drawn string is shortened; text() keeps the full name.
        painter.drawText(label, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine,
            QFontMetricsF(font).elidedText(text(), Qt::ElideRight, label.width()));
        if (selected) {
            // Its top-trailing corner 3 points right of and above the card's.
            const QRectF mark(shape.right() + 3 - 14, shape.top() - 3, 14, 14);
            painter.setPen(Qt::NoPen);
            painter.setBrush(DSColor::surface().resolved());
            // A disc one point larger on each side sets the mark off from the border running
            // beneath it.
            painter.drawEllipse(mark.adjusted(-1, -1, 1, 1));
            Symbols::paint(
                painter, mark, QStringLiteral("checkmark.circle.fill"), 12, DSColor::Brand::base().resolved());
        }
    }

private:
    AppTheme m_theme;
    const AppearanceView& m_page;
};

// Wraps content in a titled card. The returned box has no parent yet, and content passes to the
// card's layout, so the caller must add the box to a layout of its own.
QWidget* section(const QString& symbol, const QString& title, QLayout* content)
{
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(4, 0, 0, 0);
    titleRow->setSpacing(6);
    titleRow->addWidget(new DSSymbol(symbol, 12, DSColor::textSecondary, QSize(14, 14)));
    QFont font = DSFont::system(12, DSFont::Weight::bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    titleRow->addWidget(new DSText(title.toUpper(), font, DSColor::textPrimary));
    titleRow->addStretch();
    column->addLayout(titleRow);
    auto* card = new PanelCard({16, DSColor::surface, DSColor::surfaceSubtle, 0.5, &DSShadow::md()});
    const QMargins room = card->contentsMargins();
    auto* inner = new QVBoxLayout(card);
    card->setContentsMargins(room);
    // These margins lie inside the card's own contents margins, which were read and set again
    // above; the two add up.
    inner->setContentsMargins(16, 16, 16, 16);
    inner->setSpacing(8);
    inner->addLayout(content);
    column->addWidget(card);
    return box;
}

} // namespace

AppearanceView::AppearanceView(QWidget* parent)
    : QScrollArea(parent)
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DSPaint::slimScrollIndicator(verticalScrollBar());
    viewport()->setAutoFillBackground(false);
    auto* page = new CanvasPage;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(28);

    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    header->addWidget(new DSText(t("appearance.title"), DSFont::settingsTitle(), DSColor::textPrimary));
    header->addWidget(new DSText(t("appearance.subtitle"), DSFont::settingsSubtitle(), DSColor::textSecondary));
    column->addLayout(header);

    auto* schemes = new QHBoxLayout;
    schemes->setSpacing(12);
    // Follows the order of allCases; the lambda captures the mode by value because the loop
    // variable ends with each pass.
    for (const AppColorSchemeMode mode : AppColorSchemeModes::allCases) {
        auto* card = new SchemeCard(mode, *this);
        connect(card, &QAbstractButton::clicked, this, [this, mode] { selectColorScheme(mode); });
        schemes->addWidget(card, 1);
        m_schemeCards.append(card);
    }
    column->addWidget(section(QStringLiteral("circle.lefthalf.filled"), t("appearance.colorScheme"), schemes));

    auto* themes = new QVBoxLayout;
    themes->setSpacing(8);
    auto* grid = new QGridLayout;
    // Two neighbouring cards bring 4 free points each, so a spacing of 4 makes the visible gap 12.
    grid->setHorizontalSpacing(12 - 8); // the cards keep 4 points around themselves
    grid->setVerticalSpacing(12 - 8);
    const QList<AppTheme> all = AppThemes::allCases();
    for (int i = 0; i < all.size(); ++i) {
        const AppTheme theme = all[i];
        auto* card = new ThemeCard(theme, *this);
        connect(card, &QAbstractButton::clicked, this, [this, theme] { selectTheme(theme); });
        // Fills rows of three from the left: index 7 goes to row 2, column 1, both counted from 0.
        grid->addWidget(card, i / 3, i % 3);
        m_themeCards.append(card);
    }
    // Equal stretch keeps the three columns the same width whatever the lengths of the names.
    for (int c = 0; c < 3; ++c)
        grid->setColumnStretch(c, 1);
    themes->addLayout(grid);
    auto* description = new ElidedText(DSFont::caption(), DSColor::textSecondary, 3);
    description->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    description->setText(t("appearance.colorsDescription"));
    description->setContentsMargins(0, 4, 0, 0);
    themes->addSpacing(4);
    themes->addWidget(description);
    column->addWidget(section(QStringLiteral("paintpalette"), t("appearance.theme"), themes));
    column->addStretch(1);
    setWidget(page);
    // Must come after setWidget(), which turns autoFillBackground on for the widget it is given.
    page->setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
}

// A missing or unknown stored name gives the default theme, so one card can be marked even before
// the first choice.
AppTheme AppearanceView::selectedTheme() const
{
    return AppThemes::fromRawValue(UserDefaults::standard().string(ThemeManager::storageKey).value_or(QString()))
        .value_or(ThemeManager::defaultTheme);
}

AppColorSchemeMode AppearanceView::colorSchemeMode() const
{
    return AppColorSchemeModes::stored(UserDefaults::standard());
}

// Stores first and applies second: the stored value is what the cards read when they repaint, and
// apply() does not save it.
void AppearanceView::selectColorScheme(AppColorSchemeMode mode)
{
    UserDefaults::standard().setValue(AppColorSchemeModes::storageKey, AppColorSchemeModes::rawValue(mode));
    AppColorSchemeModes::apply(mode);
}

// ThemeCard makes no connection to UserDefaults itself, so the window updates below also move the
// selected look from the old card to the new one.
void AppearanceView::selectTheme(AppTheme theme)
{
    UserDefaults::standard().setValue(ThemeManager::storageKey, AppThemes::rawValue(theme));
    // Every open window draws its theme-bound colours anew.
    for (QWidget* window : QApplication::topLevelWidgets())
        window->update();
}
