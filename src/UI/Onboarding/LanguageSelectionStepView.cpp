/*
 * Builds the onboarding page where the user searches for and picks a primary language. Typing
 * reaches setSearchText, which rebuilds the grid with one new card for each matching language. A
 * click reaches select, which writes the choice to the store; when the store signals a change,
 * primaryLanguageChanged compares the value with m_shownLanguage and reports it only if it
 * differs. Changes made outside the page take the same path. m_cards lists the shown cards in grid
 * order, and the arrow-key handling depends on that order to turn an index into a row and column.
 */
#include "UI/Onboarding/LanguageSelectionStepView.h"

#include "Core/SystemLog.h"
#include "Core/UserDefaults.h"
#include "Localization/CountedText.h"
#include "Services/Settings/UserSettings.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"
#include "UI/FirstRecordingLanguage/FirstRecordingLanguageGateView.h"
#include "UI/Onboarding/OnboardingView.h"
#include "UI/Onboarding/OnboardingWidgets.h"

#include <QFontMetricsF>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtMath>

#include <algorithm>
#include <cmath>

using OnboardingUI::rounded;
using OnboardingUI::t;

namespace {

// Reading, writing and the change filter all use this one key; a different spelling in one of them
// would silently stop the page from following the store.
const QString kPrimaryLanguage = QStringLiteral("primaryLanguage");

QColor at(const AdaptiveColor& color, qreal opacity)
{
    return DSColor::opacity(color, opacity).resolved();
}

// The scrolling grid of cards. It asks only for its minimum height and takes
// what the page leaves, so the page fits its area; the wheel scrolls the grid
// alone, and at either end stops there instead of moving the page.
class LanguageGridArea : public QScrollArea {
public:
    explicit LanguageGridArea(QWidget* parent)
        : QScrollArea(parent)
    {
    }
    // The minimum height is set by the page's constructor, so that one number also becomes the
    // preferred height; the layout stretch then adds the free space.
    QSize sizeHint() const override { return QSize(QScrollArea::sizeHint().width(), minimumHeight()); }

protected:
    void wheelEvent(QWheelEvent* event) override
    {
        QScrollArea::wheelEvent(event);
        // The scroll bar leaves the event ignored when it cannot move further, and Qt would pass
        // it on to the parent. Accepting has to come after the base call, which would otherwise
        // overwrite it.
        event->accept();
    }
};

} // namespace

// ---- Card ----

LanguageOptionCard::LanguageOptionCard(
    QString code, QString nativeName, std::optional<QString> englishName, bool isSelected, QWidget* parent)
    : QAbstractButton(parent)
    , m_code(std::move(code))
    , m_nativeName(std::move(nativeName))
    , m_englishName(std::move(englishName))
    , m_isSelected(isSelected)
{
    new DSHover(this);
    DSPaint::repaintOnStyleChanges(this);
    // The width may grow so that the columns share the row, while the height stays at what
    // sizeHint works out from the fonts.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void LanguageOptionCard::setSelected(bool selected)
{
    // Callers run this over every card after a choice, so the early return limits repainting to
    // the cards whose state really changes.
    if (m_isSelected == selected)
        return;
    m_isSelected = selected;
    update();
}

QSize LanguageOptionCard::sizeHint() const
{
    // Measures the name in DemiBold, the weight of a selected card, so the height does not change
    // with selection. With lines of 15.6 and 12.1 the sum is 20 + 15.6 + 1 + 12.1 = 48.7, rounded
    // up to 49.
    qreal h = 20 + QFontMetricsF(rounded(13, QFont::DemiBold)).height();
    if (m_englishName)
        h += 1 + QFontMetricsF(rounded(10)).height();
    return QSize(140, int(std::ceil(h)));
}

QSize LanguageOptionCard::minimumSizeHint() const
{
    // The small width lets columns shrink below the preferred 140; paintEvent then elides the
    // names instead of overflowing.
    return QSize(10, sizeHint().height());
}

void LanguageOptionCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    DSPaint::fadeWhenDisabled(p, this);
    const QRectF r = rect();
    if (m_isSelected) {
        DSPaint::fill(p, DSPaint::roundedRect(r, 8), DSColor::Brand::base().resolved());
        DSPaint::strokeInside(p, r, 8, DSColor::Brand::base().resolved(), 1.5);
    } else {
        DSPaint::fill(p, DSPaint::roundedRect(r, 8), DSColor::surfaceSubtle().resolved());
        DSPaint::strokeInside(p, r, 8, at(DSColor::foreground(), 0.12), 0.5);
    }
    const QFont nameFont = rounded(13, m_isSelected ? QFont::DemiBold : QFont::Medium);
    const QFont englishFont = rounded(10);
    const qreal nameHeight = QFontMetricsF(nameFont).height();
    // Includes the 1 pixel gap above the second line, which is taken off again when its rectangle
    // is made. With a height of 49, a name of 16 and 13 here, y is 10: the name covers 10 to 26
    // and the English name 27 to 39, leaving 10 below.
    const qreal englishHeight = m_englishName ? 1 + QFontMetricsF(englishFont).height() : 0;
    qreal y = (height() - nameHeight - englishHeight) / 2;
    const QRectF line(4, y, width() - 8, nameHeight);
    p.setFont(nameFont);
    p.setPen(m_isSelected ? QColor(Qt::white) : DSColor::foreground().resolved());
    p.drawText(line, Qt::AlignCenter,
        QFontMetricsF(nameFont).elidedText(m_nativeName, Qt::ElideRight, line.width()));
    if (m_englishName) {
        const QRectF second(4, y + nameHeight + 1, width() - 8, englishHeight - 1);
        p.setFont(englishFont);
        p.setPen(m_isSelected ? QColor(255, 255, 255, 204) : DSColor::textSecondary().resolved());
        p.drawText(second, Qt::AlignCenter,
            QFontMetricsF(englishFont).elidedText(*m_englishName, Qt::ElideRight, second.width()));
    }
}

// ---- Page ----

QList<SupportedLanguages::Language> LanguageSelectionStepView::filterLanguages(const QString& searchText)
{
    if (searchText.isEmpty())
        return SupportedLanguages::all();
    const QString query = searchText.toLower();
    QList<SupportedLanguages::Language> result;
    for (const auto& language : SupportedLanguages::all()) {
        // Names match on any part, but the code must match whole: "DE" is lowered to "de" and
        // finds that code, while "d" can only match through the names.
        if (language.name.toLower().contains(query) || language.nativeName.toLower().contains(query)
            || language.code == query)
            result.append(language);
    }
    return result;
}

LanguageSelectionStepView::LanguageSelectionStepView(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("onboarding_language_selection_screen"));
    // Set before the store is watched, so that saving the same language again is not taken for a
    // change.
    m_shownLanguage = primaryLanguage();

    // The grid keeps room for the focus ring inside its scroll area (which
    // clips it); the spacing around the area gives that room back.
    const int ringRoom = qCeil(DSFocusIndicator::outset);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 8, 12, 8 - ringRoom);
    column->setSpacing(0);
    column->addWidget(
        new OnboardingText(t("onboarding.language.title"), rounded(26, QFont::Bold), DSColor::Accent::base()));
    column->addSpacing(10);
    column->addWidget(new OnboardingText(t("onboarding.language.subtitle"), rounded(15), DSColor::foreground(), 0.85));
    column->addSpacing(10);

    m_search = new LanguageSearchField(this);
    m_search->setFont(rounded(14));
    m_search->setPlaceholderText(t("onboarding.searchLanguages"));
    auto* searchPad = new QHBoxLayout;
    searchPad->setContentsMargins(24, 0, 24, 0);
    searchPad->addWidget(m_search);
    column->addLayout(searchPad);
    connect(m_search, &QLineEdit::textChanged, this, &LanguageSelectionStepView::setSearchText);
    column->addSpacing(10);

    column->addWidget(new OnboardingText(
        countedText(QStringLiteral("onboarding.languagesSupported"), SupportedLanguages::all().size()),
        rounded(12, QFont::Medium), DSColor::textSecondary()));
    // The grid's own top margin adds ringRoom back: with a ring room of 3 this is 7 + 3 = 10, like
    // the other gaps. The column's bottom margin works the same way, 5 + 3 = 8.
    column->addSpacing(10 - ringRoom);

    auto* scroll = new LanguageGridArea(this);
    m_gridArea = scroll;
    // Tab goes from the search to the cards; the area follows the focused one.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFrameShape(QFrame::NoFrame);
    // The host follows the viewport's width, so the columns divide what is there and no horizontal
    // scrolling is needed.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DSPaint::slimScrollIndicator(scroll->verticalScrollBar());
    scroll->viewport()->setAutoFillBackground(false);
    // Made without a parent because setWidget below hands its ownership to the scroll area.
    m_gridHost = new QWidget;
    m_grid = new QGridLayout(m_gridHost);
    m_grid->setContentsMargins(24, ringRoom, 24, ringRoom);
    m_grid->setSpacing(8);
    // Keeps the rows packed at the top when a search leaves only a few; otherwise they would
    // spread over the whole height.
    m_grid->setAlignment(Qt::AlignTop);
    scroll->setWidget(m_gridHost);
    m_gridHost->setAutoFillBackground(false);
    DSKeyboardFocus::scrollToKeyboardFocus(scroll, 0, 8);
    scroll->setMinimumHeight(240);
    column->addWidget(scroll, 1);

    // Changes of the stored language while the page is shown are reported.
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == kPrimaryLanguage)
            primaryLanguageChanged();
    });
    rebuildGrid();
}

QString LanguageSelectionStepView::primaryLanguage() const
{
    // The detected language is only a fallback for display; it is not stored here, but by select
    // or when onboarding completes.
    return UserDefaults::standard().string(kPrimaryLanguage).value_or(UserSettings::detectSystemLanguage());
}

void LanguageSelectionStepView::setSearchText(const QString& text)
{
    // setText below emits textChanged, which calls this method again. Because m_searchText is
    // already updated by then, the second call ends here and the grid is built once.
    if (text == m_searchText)
        return;
    m_searchText = text;
    if (m_search->text() != text)
        m_search->setText(text);
    rebuildGrid();
}

void LanguageSelectionStepView::rebuildGrid()
{
    // The old cards live until the event loop gets to them. Clearing m_cards at once means
    // eventFilter no longer finds them and leaves their events to the base class.
    for (LanguageOptionCard* card : m_cards)
        card->deleteLater();
    m_cards.clear();
    const QString selected = primaryLanguage();
    int index = 0;
    for (const auto& language : filterLanguages(m_searchText)) {
        std::optional<QString> english;
        if (language.name != language.nativeName)
            english = language.name;
        auto* card = new LanguageOptionCard(language.code, language.nativeName, english, language.code == selected,
            m_gridHost);
        // The code is copied into the handler because the filtered list it comes from is gone once
        // the loop ends.
        connect(card, &QAbstractButton::clicked, this, [this, code = language.code] { select(code); });
        card->installEventFilter(this);
        // Fills row by row: index 7 goes to row 2, column 1.
        m_grid->addWidget(card, index / columnCount, index % columnCount);
        m_cards.append(card);
        ++index;
    }
    // Columns without a card get their stretch too, so a single search result keeps about a third
    // of the width.
    for (int c = 0; c < columnCount; ++c)
        m_grid->setColumnStretch(c, 1);
}

// Works on indexes alone and returns null when the key would leave the grid. With 7 cards the last
// row is 2; Down from index 5 aims at 8, is capped to 6 and lands on the last card, while Right
// from 6 finds no next card.
LanguageOptionCard* LanguageSelectionStepView::cardFrom(int index, int key) const
{
    const int count = int(m_cards.size());
    const int row = index / columnCount;
    const int column = index % columnCount;
    const int lastRow = (count - 1) / columnCount;
    int target = -1;
    switch (key) {
    case Qt::Key_Left: target = column > 0 ? index - 1 : -1; break;
    case Qt::Key_Right: target = column + 1 < columnCount && index + 1 < count ? index + 1 : -1; break;
    case Qt::Key_Up: target = row > 0 ? index - columnCount : -1; break;
    // Down from above a gap in a short last row goes to that row's last card.
    case Qt::Key_Down: target = row < lastRow ? std::min(index + columnCount, count - 1) : -1; break;
    default: break;
    }
    return target >= 0 ? m_cards.value(target) : nullptr;
}

bool LanguageSelectionStepView::eventFilter(QObject* watched, QEvent* event)
{
    auto* card = qobject_cast<LanguageOptionCard*>(watched);
    const int index = card ? int(m_cards.indexOf(card)) : -1;
    if (index < 0)
        return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        switch (key->key()) {
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Up:
        case Qt::Key_Down:
            // Arrows on the numeric keypad carry KeypadModifier and still count; with Shift, Ctrl
            // or the like the key goes on to the base class.
            if (key->modifiers() & ~Qt::KeypadModifier)
                break;
            if (LanguageOptionCard* next = cardFrom(index, key->key()))
                next->setFocus(Qt::TabFocusReason);
            // Returning true also keeps the key from QAbstractButton, whose own arrow handling
            // would move the focus in tab order.
            return true; // at an edge the focus stays where it is
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void LanguageSelectionStepView::select(const QString& code)
{
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setValue(kPrimaryLanguage, code);
    UserSettings(defaults).setPrimaryLanguage(code);
    defaults.setValue(QStringLiteral("languageExplicitlySelected"), true);
    // Needed even though primaryLanguageChanged also updates the cards, since that returns early
    // for an unchanged language. If the page opened on a detected "en" and "en" is clicked, the
    // choice is stored and marked explicit, but not reported as a change.
    for (LanguageOptionCard* card : m_cards)
        card->setSelected(card->code() == code);
}

void LanguageSelectionStepView::primaryLanguageChanged()
{
    const QString code = primaryLanguage();
    if (code == m_shownLanguage)
        return;
    // Remembered before reporting, so a further signal with the same value ends at the check
    // above.
    m_shownLanguage = code;
    for (LanguageOptionCard* card : m_cards)
        card->setSelected(card->code() == code);
    systemLog(QStringLiteral("[Onboarding] Language selected: ") + code);
    OnboardingView::trackOnboarding(QStringLiteral("onboarding.language_selected"), {{QStringLiteral("language"), code}});
}
