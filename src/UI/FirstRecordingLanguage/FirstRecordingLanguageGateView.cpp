/*
 * Shows a fixed-size panel in which the user searches for a language, picks one card from a
 * three-column grid and confirms or cancels. Typing stores the query and rebuilds the cards from
 * the filtered list; clicking a card, or pressing Return on a single match, goes through select(),
 * which stores the code, updates the cards and enables Continue. The chosen code lives in the view
 * and not in the cards, so it survives each rebuild. The result leaves through the two callbacks
 * given to the constructor; the view does not close itself. Colours are resolved while painting,
 * so a repaint is enough after a theme change.
 */
#include "UI/FirstRecordingLanguage/FirstRecordingLanguageGateView.h"

#include "Localization/LocalizationManager.h"
#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"
#include "UI/Theme/ThemeManager.h"

#include <QFontMetricsF>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>
#include <QtMath>

#include <algorithm>

namespace {

QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// Returns a plain colour for the current appearance, so call it while painting and do not store
// the result.
QColor faded(const AdaptiveColor& color, qreal opacity)
{
    return DSColor::opacity(color, opacity).resolved();
}

// Mixes each channel in a straight line, alpha included: from alpha 0.12 to 1, a t of 0.5 gives
// 0.56. Keep t between 0 and 1, because fromRgbF() rejects an alpha outside that range.
QColor blend(const QColor& from, const QColor& to, qreal t)
{
    return QColor::fromRgbF(from.redF() + (to.redF() - from.redF()) * t,
        from.greenF() + (to.greenF() - from.greenF()) * t, from.blueF() + (to.blueF() - from.blueF()) * t,
        from.alphaF() + (to.alphaF() - from.alphaF()) * t);
}

// Shared by measuring and painting, so a card's size hint fits the weight it is drawn in.
QFont cardFont(bool selected)
{
    return DSFont::system(13, selected ? DSFont::Weight::semibold : DSFont::Weight::medium);
}

// Globe, title and subtitle, centred.
class GateHeader : public QWidget {
public:
    explicit GateHeader(QWidget* parent)
        : QWidget(parent)
    {
        DSPaint::repaintOnStyleChanges(this);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    static constexpr qreal spacing = 6;
    static constexpr qreal topPadding = 4;
    static constexpr qreal globeSize = 34;
    static QFont titleFont() { return DSFont::system(22, DSFont::Weight::bold); }
    static QFont subtitleFont() { return DSFont::system(13, DSFont::Weight::regular); }

    // Measures the wrapped text at width w; the 1000 is only a height generous enough not to limit
    // the wrapping. The flags must wrap as those in paintEvent() do.
    qreal subtitleHeight(qreal w) const
    {
        return QFontMetricsF(subtitleFont())
            .boundingRect(QRectF(0, 0, w, 1000), Qt::AlignHCenter | Qt::TextWordWrap, t("onboarding.language.subtitle"))
            .height();
    }
    QSize sizeHint() const override
    {
        // The 40 is the gate's left and right margin of 20 each, so the text is measured at the
        // width the layout gives the header.
        const qreal w = FirstRecordingLanguageGateView::width - 40;
        // Adds up the same steps that paintEvent() walks down with y. The vertical size policy is
        // fixed, so a step changed in only one of the two would clip the subtitle or leave a gap.
        const qreal h
            = topPadding + globeSize + spacing + QFontMetricsF(titleFont()).height() + spacing + subtitleHeight(w);
        return QSize(int(w), int(std::ceil(h)));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const ThemePalette palette = ThemeManager::palette();
        qreal y = topPadding;
        Symbols::paint(p, QRectF((width() - globeSize) / 2, y, globeSize, globeSize), QStringLiteral("globe"),
            globeSize, palette.dark.resolved());
        y += globeSize + spacing;
        const qreal titleHeight = QFontMetricsF(titleFont()).height();
        p.setFont(titleFont());
        p.setPen(palette.dark.resolved());
        p.drawText(QRectF(0, y, width(), titleHeight), Qt::AlignCenter, t("onboarding.language.title"));
        y += titleHeight + spacing;
        p.setFont(subtitleFont());
        p.setPen(faded(palette.foreground, 0.85));
        // The subtitle gets all the height that is left and starts at its top, so several lines
        // run downwards from the title.
        p.drawText(QRectF(0, y, width(), height() - y), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
            t("onboarding.language.subtitle"));
    }
};

// Plain text button (Cancel).
class GateTextButton : public QAbstractButton {
public:
    GateTextButton(QString text, QWidget* parent)
        : QAbstractButton(parent)
    {
        setText(std::move(text));
        new DSHover(this);
        setFont(DSFont::system(13));
    }
    QSize sizeHint() const override
    {
        // Rounds up so that the label is not cut by a fraction of a pixel, then adds 4 on each
        // side.
        const QFontMetricsF m(font());
        return QSize(int(std::ceil(m.horizontalAdvance(text()))) + 8, int(std::ceil(m.height())) + 8);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        DSPaint::fadeWhenDisabled(p, this);
        p.setPen(DSColor::textSecondary().resolved());
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

// Continue: white text on the accent fill, faded while disabled.
class GateContinueButton : public QAbstractButton {
public:
    GateContinueButton(QString text, QWidget* parent)
        : QAbstractButton(parent)
    {
        setText(std::move(text));
        new DSHover(this);
        setFont(DSFont::system(14, DSFont::Weight::semibold));
    }
    QSize sizeHint() const override
    {
        // Leaves 16 on each side of the label, but never goes below 120: a label 70 wide gives 102
        // and so 120, one 100 wide gives 132.
        const qreal w = QFontMetricsF(font()).horizontalAdvance(text()) + 32;
        return QSize(std::max(120, int(std::ceil(w))), 40);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Comes before the fill and the label so that both are drawn faded.
        DSPaint::fadeWhenDisabled(p, this);
        const ThemePalette palette = ThemeManager::palette();
        // The radius of 10 is repeated in the gate's constructor for the focus ring; change both
        // together.
        DSPaint::fill(p, DSPaint::roundedRect(rect(), 10), palette.accent.resolved());
        p.setPen(Qt::white);
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

} // namespace

LanguageSearchField::LanguageSearchField(QWidget* parent)
    : QLineEdit(parent)
{
    setFrame(false);
    // The text starts after the glass: its margin, its width and a gap.
    setTextMargins(10 + 13 + 6, 7, 10, 7);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    // The base class draws over the box painted in paintEvent(), so its own background has to be
    // transparent.
    setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    DSPaint::plainFieldColors(this);
    DSKeyboardFocus::setShape(this, 8);
    DSPaint::repaintOnStyleChanges(this);
}

// The box and the glass are painted first, and the base class then adds text, placeholder and
// cursor on top. The inner block ends the first painter before QLineEdit opens its own, since a
// widget can have only one active painter at a time.
void LanguageSearchField::paintEvent(QPaintEvent* event)
{
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const ThemePalette palette = ThemeManager::palette();
        const QRectF r = rect();
        DSPaint::fill(p, DSPaint::roundedRect(r, 8), faded(palette.foreground, 0.05));
        DSPaint::strokeInside(p, r, 8, faded(palette.foreground, 0.12), 1);
        // The left edge of 10 and the size of 13 are the first two parts of the text margin set in
        // the constructor; the glass is centred vertically.
        Symbols::paint(p, QRectF(10, (height() - 13) / 2.0, 13, 13), QStringLiteral("magnifyingglass"), 13,
            DSColor::textSecondary().resolved());
    }
    QLineEdit::paintEvent(event);
}

// The animated value starts at its final state, so a selected card recreated by a search appears
// selected at once and does not fade in.
GateLanguageCard::GateLanguageCard(QString nativeName, bool isSelected, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent)
    , m_nativeName(std::move(nativeName))
    , m_isSelected(isSelected)
    , m_selection(new DSAnimatedValue(this, isSelected ? 1 : 0))
{
    new DSHover(this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Uses the member because the parameter has already been moved from.
    setAccessibleName(m_nativeName);
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action)
            action();
    });
    DSPaint::repaintOnStyleChanges(this);
}

void GateLanguageCard::setSelected(bool selected)
{
    // select() calls this on every card; the early return leaves those whose state stays the same
    // without animation or relayout.
    if (selected == m_isSelected)
        return;
    m_isSelected = selected;
    m_selection->animateTo(selected ? 1 : 0, DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.15));
    // The selected weight is wider, so the size hint changes along with the state.
    updateGeometry();
    update();
}

QSize GateLanguageCard::sizeHint() const
{
    const QFontMetricsF m(cardFont(m_isSelected));
    // The extra 8 and 20 are the text insets of paintEvent(): 4 at each side, 10 above and below.
    return QSize(int(std::ceil(m.horizontalAdvance(m_nativeName))) + 8, int(std::ceil(m.height())) + 20);
}

QSize GateLanguageCard::minimumSizeHint() const
{
    // Lets a column become narrower than a long name, so that three equal columns fit the fixed
    // gate; paintEvent() then shortens the name with an ellipsis.
    return QSize(10, sizeHint().height());
}

void GateLanguageCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    DSPaint::fadeWhenDisabled(p, this);
    const ThemePalette palette = ThemeManager::palette();
    const QRectF r = rect();
    // Runs from 0 (unselected) to 1 (selected) and drives fill, border and text colour together.
    // The border grows from 0.5 to 1.5 wide, so it is 1 wide halfway. The font weight follows
    // m_isSelected instead and switches at once.
    const qreal k = m_selection->value();
    DSPaint::fill(p, DSPaint::roundedRect(r, 8), blend(palette.surface.resolved(), palette.accent.resolved(), k));
    DSPaint::strokeInside(p, r, 8, blend(faded(palette.foreground, 0.12), palette.accent.resolved(), k), 0.5 + k);
    p.setFont(cardFont(m_isSelected));
    p.setPen(blend(palette.foreground.resolved(), QColor(Qt::white), k));
    const QRectF textRect = r.adjusted(4, 10, -4, -10);
    p.drawText(
        textRect, Qt::AlignCenter, QFontMetricsF(p.font()).elidedText(m_nativeName, Qt::ElideRight, textRect.width()));
}

FirstRecordingLanguageGateView::FirstRecordingLanguageGateView(Confirm onConfirm, Cancel onCancel, QWidget* parent)
    : QWidget(parent)
    , m_onConfirm(std::move(onConfirm))
    , m_onCancel(std::move(onCancel))
{
    // These are the class's own width and height constants, which hide the QWidget functions of
    // the same names.
    setFixedSize(width, height);
    setAccessibleName(QStringLiteral("first_recording_language_gate"));
    setObjectName(QStringLiteral("first_recording_language_gate"));
    DSPaint::repaintOnStyleChanges(this);

    // The grid keeps room for the focus ring inside its scroll area (which
    // clips it); the spacing around the area gives that room back.
    const int ringRoom = qCeil(DSFocusIndicator::outset);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(0);

    stack->addWidget(new GateHeader(this));
    stack->addSpacing(12);

    m_search = new LanguageSearchField(this);
    m_search->setFont(DSFont::system(14));
    m_search->setPlaceholderText(t("onboarding.searchLanguages"));
    // The comparison stops a loop: setSearchText() stores the text before it writes to the field,
    // so the signal caused by that write finds both equal.
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (text != m_searchText)
            setSearchText(text);
    });
    // Return on a search that leaves one language chooses it.
    connect(m_search, &QLineEdit::returnPressed, this, [this] {
        const QList<SupportedLanguages::Pair> languages = filteredLanguages();
        if (languages.size() == 1)
            select(languages.first().code);
    });
    stack->addWidget(m_search);
    stack->addSpacing(12 - ringRoom);

    auto* scroll = new QScrollArea(this);
    m_scroll = scroll;
    // Not a stop of its own: Tab goes from card to card, and the list
    // scrolls to the card that has the focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    DSPaint::slimScrollIndicator(scroll->verticalScrollBar());
    scroll->viewport()->setAutoFillBackground(false);
    // Created without a parent; the scroll area takes ownership in setWidget().
    m_gridHost = new QWidget;
    auto* gridOuter = new QVBoxLayout(m_gridHost);
    gridOuter->setContentsMargins(std::max(2, ringRoom), ringRoom, std::max(2, ringRoom), ringRoom);
    m_grid = new QGridLayout;
    m_grid->setHorizontalSpacing(8);
    m_grid->setVerticalSpacing(8);
    // Equal stretch keeps the three columns alike in width, even when a search leaves fewer than
    // three cards.
    for (int c = 0; c < 3; ++c)
        m_grid->setColumnStretch(c, 1);
    gridOuter->addLayout(m_grid);
    // Takes up the spare height, so a few remaining rows stay at the top and are not spread out.
    gridOuter->addStretch(1);
    scroll->setWidget(m_gridHost);
    // setWidget() turns background filling on: the grid sits on the gate's own surface.
    m_gridHost->setAutoFillBackground(false);
    DSKeyboardFocus::scrollToKeyboardFocus(scroll, 0, 8);
    // The list alone stretches and gets the height that header, search and footer leave over.
    stack->addWidget(scroll, 1);
    stack->addSpacing(12 - ringRoom);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(12);
    m_cancel = new GateTextButton(t("common.cancel"), this);
    m_cancel->setObjectName(QStringLiteral("first_recording_language_gate.cancel"));
    connect(m_cancel, &QAbstractButton::clicked, this, [this] { pressCancel(); });
    footer->addWidget(m_cancel);
    footer->addStretch(1);
    m_continue = new GateContinueButton(t("onboarding.permissions.continue"), this);
    m_continue->setObjectName(QStringLiteral("first_recording_language_gate.continue"));
    DSKeyboardFocus::setShape(m_continue, 10);
    // Stays disabled until select() runs; the view has no way back to having no selection.
    m_continue->setEnabled(false);
    connect(m_continue, &QAbstractButton::clicked, this, [this] { pressContinue(); });
    footer->addWidget(m_continue);
    stack->addLayout(footer);

    // Escape cancels, as Cancel does.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // The shortcut also works while the search field or a card inside the gate has the focus, but
    // not from elsewhere in the window.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] { pressCancel(); });

    // Has to come last: it fills the grid and links the tab order to the search field and both
    // buttons, which must all exist by now.
    rebuildGrid();
}

// Ignores case and outer spaces in the query. Either name may contain the query anywhere, but a
// code must equal it: " DE " becomes "de", which finds the code "de" and also names with "de" in
// them. An empty or blank query gives the full list, and no match gives an empty one.
QList<SupportedLanguages::Pair> FirstRecordingLanguageGateView::filterLanguages(const QString& query)
{
    const QString q = query.trimmed().toLower();
    if (q.isEmpty())
        return SupportedLanguages::allTuples();
    QList<SupportedLanguages::Pair> result;
    for (const SupportedLanguages::Language& language : SupportedLanguages::all()) {
        if (language.name.toLower().contains(q) || language.nativeName.toLower().contains(q) || language.code == q)
            result.append({language.code, language.nativeName});
    }
    return result;
}

void FirstRecordingLanguageGateView::setSearchText(const QString& text)
{
    // Stored before the field is touched, so the textChanged handler does not call back into this
    // method.
    m_searchText = text;
    if (m_search->text() != text)
        m_search->setText(text);
    rebuildGrid();
}

// Takes the code as given, without checking it against the list. The choice is kept even when a
// search hides its card.
void FirstRecordingLanguageGateView::select(const QString& code)
{
    m_selected = code;
    m_continue->setEnabled(true);
    // At most the cards with this code end up selected; with the card filtered out, just the
    // stored code changes.
    for (GateLanguageCard* card : std::as_const(m_cards))
        card->setSelected(card->property("code").toString() == code);
}

void FirstRecordingLanguageGateView::pressContinue()
{
    // Checks the selection again because this method can also be called without going through the
    // button.
    if (m_selected && m_onConfirm)
        m_onConfirm(*m_selected);
}

void FirstRecordingLanguageGateView::pressCancel()
{
    if (m_onCancel)
        m_onCancel();
}

// Replaces all cards with those matching the current search and then renews the tab order.
void FirstRecordingLanguageGateView::rebuildGrid()
{
    for (GateLanguageCard* card : std::as_const(m_cards)) {
        m_grid->removeWidget(card);
        // deleteLater() waits for the event loop, so the old card is hidden now to keep it from
        // showing among the new ones.
        card->hide();
        card->deleteLater();
    }
    // Dropped at once so that select() and the tab order do not reach cards awaiting deletion.
    m_cards.clear();
    const QList<SupportedLanguages::Pair> languages = filteredLanguages();
    for (int i = 0; i < languages.size(); ++i) {
        const QString code = languages[i].code;
        // The click handler holds its own copy of the code, since the list is local. Before the
        // first choice m_selected is empty and equals no code, so no card starts selected.
        auto* card = new GateLanguageCard(
            languages[i].name, m_selected == code, [this, code] { select(code); }, m_gridHost);
        // select() reads this property back to find the card for a code.
        card->setProperty("code", code);
        card->show();
        // Fills row by row: index 4 lands in row 1, column 1, counted from 0.
        m_grid->addWidget(card, i / 3, i % 3);
        m_cards.append(card);
    }
    // The cards are made after the buttons below them: Tab goes from the
    // search through the cards (in grid order) to Cancel and Continue.
    QWidget* previous = m_search;
    for (GateLanguageCard* card : std::as_const(m_cards)) {
        setTabOrder(previous, card);
        previous = card;
    }
    // With no cards, previous is still the search field, so Tab goes from there straight to
    // Cancel.
    setTabOrder(previous, m_cancel);
    setTabOrder(m_cancel, m_continue);
}

void FirstRecordingLanguageGateView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // This is the surface seen behind the cards, because the scroll viewport and the grid host do
    // not fill their own backgrounds.
    p.fillRect(rect(), DSColor::canvas().resolved());
}
