/*
 * Builds the history screen: a title row whose search field slides in, a filter row, and a stack
 * that shows either the card list or an empty state. Filter handlers write their choice into
 * m_state and then read the store, at once through reload or, for typed text, through
 * searchInBackground. Both reads end in showReadResult, which passes rows on to showRows; that
 * refreshes the count, the filter bar and the list together. The list calls back into makeCard for
 * the cards it needs. The header and the stack must exist before the first reload, since showRows
 * writes to both.
 */
#include "UI/MainWindow/HistoryView.h"

#include "Async/Clock.h"
#include "Core/NotificationCenter.h"
#include "Core/UserDefaults.h"
#include "Data/Models/TagName.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/PersistenceError.h"
#include "Features/History/HistoryCardModel.h"
#include "Features/History/HistoryStore.h"
#include "Features/History/RecordDeletion.h"
#include "Localization/InterfaceLocale.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Symbols/Symbols.h"
#include "Platform/Workspace/ApplicationIcons.h"
#include "Services/PendingQueue/PendingTranscriptionManager.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSFocusKeeper.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Modifiers/DSScreenPlacement.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"
#include "UI/MainWindow/HistoryControls.h"
#include "UI/MainWindow/HistoryRecordsList.h"
#include "UI/MainWindow/TranscriptionCard.h"

#include <QApplication>
#include <algorithm>
#include <QClipboard>
#include <QDateEdit>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWheelEvent>

namespace {

QString t(const QString& key)
{
    return LocalizationManager::shared().t(key);
}

// Restoring the filter, reading the list and grouping the rows by date take the present from here,
// so they share one clock and the local time zone. The clock is read anew on each call: a reload
// asks once for the query and again for the sections.
QDateTime localNow()
{
    return Clock::shared().wallNow().toLocalTime();
}

// A short text on a capsule (the record count).
class CountCapsule : public QWidget {
public:
    explicit CountCapsule(QWidget* parent)
        : QWidget(parent)
    {
        // The colours are resolved inside paintEvent, so a repaint is enough to follow a change of
        // appearance.
        DSPaint::repaintOnStyleChanges(this);
    }
    // Measures with the widget's current font and then fixes the size, so the font has to be set
    // first; a later font change alone leaves the old size. The text gets 16 extra across and 6
    // down, rounded up: a text 40.3 wide makes a capsule 57 wide.
    void setText(const QString& text)
    {
        m_text = text;
        const QFontMetricsF fm(font());
        setFixedSize(qCeil(fm.horizontalAdvance(text) + 16), qCeil(fm.height() + 6));
        update();
    }
    const QString& text() const { return m_text; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        DSPaint::fill(p, DSPaint::capsule(QRectF(rect())), DSColor::surfaceSubtle().resolved());
        p.setFont(font());
        p.setPen(DSColor::textTertiary().resolved());
        p.drawText(dsLabelCentered(QRectF(rect())), Qt::AlignCenter, m_text);
    }

private:
    QString m_text;
};

// The expanded search field's frame.
class SearchBox : public QWidget {
public:
    using QWidget::QWidget;
    // Shared with the search input's focus ring in buildHeader, so that ring and frame have the
    // same corners.
    static constexpr qreal radius = 12;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        DSPaint::fill(p, DSPaint::roundedRect(r, radius), DSColor::surface().resolved());
        DSPaint::strokeInside(p, r, radius, DSColor::opacity(DSColor::border(), 0.5).resolved(), 1);
    }
};

// The action is not made checkable: the choice shows in its text, and its data is true for the
// chosen entry and unset for the others, so code can tell them apart without reading the text.
QAction* checkedAction(QMenu* menu, const QString& text, bool checked, const QIcon& icon = {})
{
    QAction* action = menu->addAction(icon, text);
    if (checked) {
        // The check mark follows the text, as the menus of the history bar show it.
        action->setText(text + QStringLiteral("  \u2713"));
        action->setData(true);
    }
    return action;
}

// The custom range's popup: the surface colour behind its fields, painted
// at every repaint so that it follows the appearance.
class RangePanel : public QWidget {
public:
    // As a Qt::Popup window it closes on a click outside it; showCustomRangePanel adds deletion on
    // close, so a dismissed panel does not linger.
    explicit RangePanel(QWidget* parent)
        : QWidget(parent, Qt::Popup)
    {
        DSPaint::repaintOnStyleChanges(this);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DSColor::surface().resolved()); }
};

// The tag chips' strip: scrolled sideways by the wheel (either direction)
// and to a chip that takes the focus from the keyboard; no scroll bar of its own.
class TagChipScroller : public QScrollArea {
public:
    explicit TagChipScroller(QWidget* parent)
        : QScrollArea(parent)
    {
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The chips' widget grows to the width of the strip when there is room to spare and keeps
        // its minimum width when there is not, which is what gives the hidden scroll bar a range.
        setWidgetResizable(true);
        // The strip is no Tab stop of its own; the focus goes straight to the chips in it.
        setFocusPolicy(Qt::NoFocus);
        setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
        viewport()->setAutoFillBackground(false);
        DSKeyboardFocus::scrollToKeyboardFocus(this, 8, 0);
    }

protected:
    // Turns wheel movement on either axis into sideways scrolling, with the stronger axis
    // deciding. When all chips fit, or the event carries no movement, it is ignored so that a
    // parent widget can use it.
    void wheelEvent(QWheelEvent* event) override
    {
        const QPoint angle = event->angleDelta();
        const QPoint pixels = event->pixelDelta();
        // Pixel deltas, where the device sends them, win over angle deltas. One notch of 120 gives
        // 120 * 60 / 120 = 60 pixels; half a notch gives 30.
        const int delta = std::abs(angle.x()) > std::abs(angle.y()) ? angle.x() : angle.y();
        const int pixelDelta = std::abs(pixels.x()) > std::abs(pixels.y()) ? pixels.x() : pixels.y();
        QScrollBar* bar = horizontalScrollBar();
        if (bar->maximum() <= 0 || (delta == 0 && pixelDelta == 0)) {
            event->ignore();
            return;
        }
        // A notch (120) moves about three chips' worth of a short tag.
        const int step = pixelDelta != 0 ? pixelDelta : delta * 60 / 120;
        // A positive delta moves towards the first chip, hence the minus. The bar clamps the
        // value, so the ends need no check here, and the event counts as used even when the strip
        // is already at an end.
        bar->setValue(bar->value() - step);
        event->accept();
    }
};

// Strips the field of its own frame and of the macOS focus ring, because the box around it draws
// the frame and DSKeyboardFocus the ring.
void styleLineEdit(QLineEdit* edit, const QFont& font)
{
    edit->setFrame(false);
    edit->setFont(font);
    edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    DSPaint::plainFieldColors(edit);
}

} // namespace

// The store is held by reference and must outlive the view. The filter state is restored before
// anything is built, because the title and the filter bar are made from it. The callbacks may be
// left empty; they are tested before use.
HistoryView::HistoryView(HistoryStore& store, const HistoryFilterMode& mode, Callbacks callbacks, QWidget* parent)
    : QWidget(parent)
    , m_store(store)
    , m_state(HistoryFilterState::restored(mode, UserDefaults::standard(), localNow()))
    , m_callbacks(std::move(callbacks))
{
    setObjectName(QStringLiteral("history.screen"));
    setMinimumWidth(500);
    setAutoFillBackground(false);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    buildHeader(outer);

    // The section chip of the notes and tag pages.
    if (mode.kind() == HistoryFilterMode::Kind::notes || mode.kind() == HistoryFilterMode::Kind::tag) {
        // Clicking the chip only tells the owner through onClearFilter; the view does not change
        // its own filter mode, so leaving the notes or tag page is up to the owner.
        auto* chipRow = new QWidget(this);
        auto* chipLayout = new QHBoxLayout(chipRow);
        chipLayout->setContentsMargins(24, 8, 24, 8);
        const bool notes = mode.kind() == HistoryFilterMode::Kind::notes;
        auto* chip = new FilterChip(
            notes ? QStringLiteral("note.text") : QStringLiteral("tag.fill"),
            notes ? QStringLiteral("Notes") : QStringLiteral("#") + mode.tagName(),
            [this] {
                if (m_callbacks.onClearFilter)
                    m_callbacks.onClearFilter();
            },
            chipRow);
        chip->setObjectName(QStringLiteral("history.filterChip"));
        chipLayout->addWidget(chip);
        chipLayout->addStretch();
        outer->addWidget(chipRow);
    }
    outer->addWidget(new DSDivider(std::nullopt, this));

    // Shown while the last read of the list failed: the rows below are what
    // an earlier read found, not what the header asks for.
    m_readFailure = new QWidget(this);
    m_readFailure->setObjectName(QStringLiteral("history.readFailed"));
    auto* failureLayout = new QVBoxLayout(m_readFailure);
    failureLayout->setContentsMargins(int(DSSpacing::xxl), int(DSSpacing::sm), int(DSSpacing::xxl), int(DSSpacing::sm));
    failureLayout->addWidget(new DSToast(t(QStringLiteral("history.readFailed")), DSToastVariant::error, {}));
    m_readFailure->hide();
    outer->addWidget(m_readFailure);

    auto* body = new QWidget(this);
    m_stack = new QStackedLayout(body);
    // The list calls this factory when it needs the card of a row, not for all rows at once. A row
    // whose record the store cannot give yields null, which the list has to accept as a row
    // without a card.
    m_list = new HistoryRecordsList(
        [this](const ModelContext::Row& row, QWidget* parent) -> TranscriptionCard* {
            auto record = m_store.record(row);
            if (!record)
                return nullptr;
            // makeCard returns a card without a parent, so it is given to the list's widget here;
            // without that nothing would own it.
            TranscriptionCard* card = makeCard(record);
            card->setParent(parent);
            return card;
        },
        body);
    m_list->setObjectName(QStringLiteral("history.recordsList"));
    m_stack->addWidget(m_list);
    m_empty = new QWidget(body);
    m_empty->setObjectName(QStringLiteral("history.emptyState"));
    auto* emptyLayout = new QVBoxLayout(m_empty);
    emptyLayout->setContentsMargins(24, 24, 24, 24);
    m_stack->addWidget(m_empty);
    outer->addWidget(body, 1);

    // From here on a change in the store leads to a full read. The connection has the view as its
    // receiver, so it ends with the view.
    connect(&m_store, &HistoryStore::changed, this, &HistoryView::reload);
    // The first fill comes last: showRows looks up the count in the title row, rebuilds the filter
    // bar and switches the stack, all of which were made above.
    reload();
}

HistoryView::~HistoryView() = default;

// Tag mode leaves the switch and gets its title below it. The switch has no default, so a compiler
// that warns about unhandled enum values points here when a kind is added. The result is read
// once, when the header is built.
QString HistoryView::headerTitle() const
{
    switch (m_state.filterMode.kind()) {
    case HistoryFilterMode::Kind::all: return t(QStringLiteral("history.allRecords"));
    case HistoryFilterMode::Kind::notes: return t(QStringLiteral("history.notes"));
    case HistoryFilterMode::Kind::meetings: return t(QStringLiteral("history.meetings"));
    case HistoryFilterMode::Kind::tag: break;
    }
    return QStringLiteral("#") + m_state.filterMode.tagName();
}

void HistoryView::buildHeader(QVBoxLayout* outer)
{
    // The filter row is taller than its 30-point chips by the focus ring's room
    // above and below; the spacing around it gives that room back.
    const int ringRoom = qCeil(DSFocusIndicator::outset);
    auto* header = new QWidget(this);
    auto* v = new QVBoxLayout(header);
    // With a ring room of 3, say, the spacing is 13 and the filter row 36 high: 13 plus the 3
    // above the chips still puts 16 between title row and chips, and 7 plus the 3 below them keeps
    // 10 to the bottom edge.
    v->setContentsMargins(32, 12, 32, 10 - ringRoom);
    v->setSpacing(16 - ringRoom);

    m_titleRow = new QWidget(header);
    m_titleLayout = new QHBoxLayout(m_titleRow);
    m_titleLayout->setContentsMargins(0, 0, 0, 0);
    m_titleLayout->setSpacing(10);
    auto* title = new DSText(
        headerTitle(), DSFont::inter(16, DSFont::Weight::bold), [] { return DSColor::textPrimary(); }, m_titleRow);
    title->setObjectName(QStringLiteral("history.title"));
    auto* count = new CountCapsule(m_titleRow);
    count->setObjectName(QStringLiteral("history.count"));
    // Set before showRows first calls setText, which sizes the capsule by this font.
    count->setFont(DSFont::inter(13, DSFont::Weight::semibold));
    m_countLabel = nullptr;

    m_searchBox = new SearchBox(m_titleRow);
    m_searchBox->setObjectName(QStringLiteral("history.searchField"));
    // These sizes serve both the layout and the shape of the focus ring. To reach the box's edges
    // the ring grows from the bare text by 14 + 16 + 10 = 40 on the left, 10 + 18 + 14 = 42 on the
    // right and 9 above and below. A widget added to this row must be counted in both places.
    const QMargins searchPadding(14, 9, 14, 9);
    constexpr int searchSpacing = 10;
    const QSize glassSize(16, 16);
    constexpr int closeDiameter = 18;
    auto* searchLayout = new QHBoxLayout(m_searchBox);
    searchLayout->setContentsMargins(searchPadding);
    searchLayout->setSpacing(searchSpacing);
    searchLayout->addWidget(new DSSymbol(
        QStringLiteral("magnifyingglass"), 13, [] { return DSColor::textTertiary(); }, glassSize, m_searchBox));
    m_searchField = new QLineEdit(m_searchBox);
    m_searchField->setObjectName(QStringLiteral("history.searchInput"));
    // The focus ring goes around the field's box, not through it round the bare text.
    DSKeyboardFocus::setShape(m_searchField, SearchBox::radius,
        -QMargins(searchPadding.left() + glassSize.width() + searchSpacing, searchPadding.top(),
            searchSpacing + closeDiameter + searchPadding.right(), searchPadding.bottom()));
    m_searchField->setPlaceholderText(t(QStringLiteral("history.searchPlaceholder")));
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), m_searchField);
    // Escape is taken only while the input itself has the focus, so elsewhere in the window the
    // key keeps its other uses.
    escape->setContext(Qt::WidgetShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        setSearchExpanded(false);
        // The field that held the focus is on its way out, so the keys go to the button that opens
        // it again.
        m_searchToggle->setFocus(Qt::OtherFocusReason);
    });
    styleLineEdit(m_searchField, DSFont::inter(14, DSFont::Weight::regular));
    // textEdited fires for the user's typing only, not for setText or clear. So setSearchText and
    // setSearchExpanded must update m_state themselves, and they do not start a second search by
    // touching the field.
    connect(m_searchField, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_state.searchText = text;
        searchInBackground();
    });
    searchLayout->addWidget(m_searchField, 1);
    auto* close = new CircleIconButton(
        QStringLiteral("xmark.circle.fill"), 14, [] { return DSColor::textTertiary(); },
        [] { return DSColor::fixed(Qt::transparent); }, closeDiameter, m_searchBox);
    close->setObjectName(QStringLiteral("history.searchClose"));
    connect(close, &QAbstractButton::clicked, this, [this] { setSearchExpanded(false); });
    searchLayout->addWidget(close);
    m_searchBox->hide();

    m_searchToggle = new CircleIconButton(
        QStringLiteral("magnifyingglass"), 13, [] { return DSColor::textSecondary(); },
        [] { return DSColor::surfaceSubtle(); }, 24, m_titleRow);
    m_searchToggle->setObjectName(QStringLiteral("history.searchButton"));
    m_searchToggle->setToolTip(t(QStringLiteral("history.searchPlaceholder")));
    connect(m_searchToggle, &QAbstractButton::clicked, this, [this] { setSearchExpanded(true); });

    // The account is asked through a function rather than passed as a value, so a refresh sees its
    // present state. Refreshes come from the account's change signal and from showRows.
    m_sync = new SyncStatusButton(
        SyncManagerProtocol::shared(), [this] { return m_store.account().hasEmailAccount(); },
        [this] {
            if (m_callbacks.onOpenSettingsAt)
                m_callbacks.onOpenSettingsAt(SettingsDestination::sync);
        },
        m_titleRow);
    m_sync->setObjectName(QStringLiteral("history.syncButton"));
    connect(&m_store.account(), &CurrentAccount::changed, m_sync, &SyncStatusButton::refresh);

    // The order is fixed by position: title 0, count 1, slide spacer 2, search box 3, stretch 4,
    // then the two buttons. rebuildHeaderRow changes the stretch by its index 4, so an item added
    // before it means changing that number too.
    m_titleLayout->addWidget(title);
    m_titleLayout->addWidget(count);
    m_searchSlide = new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
    m_titleLayout->addItem(m_searchSlide);
    m_titleLayout->addWidget(m_searchBox, 1);
    m_titleLayout->addStretch(1);
    m_titleLayout->addWidget(m_searchToggle);
    m_titleLayout->addWidget(m_sync);
    v->addWidget(m_titleRow);

    // The period and application menus stay whole; only the tag chips beside
    // them scroll (a long custom range must never push the period out of view).
    m_filterBar = new QWidget(header);
    m_filterBar->setObjectName(QStringLiteral("history.filterBar"));
    m_filterBar->setAutoFillBackground(false);
    m_filterBar->setFixedHeight(30 + 2 * ringRoom);
    m_filterLayout = new QHBoxLayout(m_filterBar);
    m_filterLayout->setContentsMargins(0, 0, 0, 0);
    m_filterLayout->setSpacing(8);
    m_tagScroller = new TagChipScroller(m_filterBar);
    m_tagScroller->setObjectName(QStringLiteral("history.tagChipScroller"));
    m_tagChips = new QWidget(m_tagScroller);
    m_tagLayout = new QHBoxLayout(m_tagChips);
    // Room after the last chip for its ring and the ring's soft edge, once scrolled to the end.
    m_tagLayout->setContentsMargins(0, 0, ringRoom + 1, 0);
    m_tagLayout->setSpacing(8);
    // The layout is in place before setWidget, as QScrollArea expects. setWidget also turns on the
    // background fill of its widget, so switching the fill off has to come after it.
    m_tagScroller->setWidget(m_tagChips);
    // The scroll area fills its widget with the palette; the canvas shows through instead.
    m_tagChips->setAutoFillBackground(false);
    // The strip takes all the width the menus leave. It stays in this layout for good:
    // rebuildFilterBar inserts new menus in front of it and replaces only the chips inside.
    m_filterLayout->addWidget(m_tagScroller, 1);
    v->addWidget(m_filterBar);
    outer->addWidget(header);
}

// Opens or closes the search field. Opening reads nothing, since the text is empty at that point;
// closing drops the text and reloads, which also cancels a background search still under way.
void HistoryView::setSearchExpanded(bool expanded)
{
    if (expanded == m_searchExpanded) {
        // The search button on an open field puts the cursor back in it.
        if (expanded)
            m_searchField->setFocus(Qt::OtherFocusReason);
        return;
    }
    m_searchExpanded = expanded;
    if (!expanded) {
        // Closing the field ends the search: a search never runs while the title shows.
        m_searchField->clear();
        // clear() on the field does not emit textEdited, so the text in the state has to be
        // emptied separately, or the reload below would still search for it.
        m_state.searchText.clear();
    }
    // Must run before the focus is set: it makes the box visible even at the start of the
    // animation, and a field that is still hidden cannot take the cursor.
    rebuildHeaderRow();
    if (expanded)
        m_searchField->setFocus(Qt::OtherFocusReason);
    else
        reload();
}

// Starts a search from code. The field is opened first and then filled; setText does not emit
// textEdited, so the state and the search are handled here as the typing handler does it.
void HistoryView::setSearchText(const QString& text)
{
    setSearchExpanded(true);
    m_searchField->setText(text);
    m_state.searchText = text;
    searchInBackground();
}

// Switches the title row between title and count on one side and the search field on the other,
// then starts or skips the slide. m_searchExpanded must already have its new value.
void HistoryView::rebuildHeaderRow()
{
    for (int i = 0; i < m_titleLayout->count(); ++i) {
        QWidget* w = m_titleLayout->itemAt(i)->widget();
        if (!w)
            continue;
        // Title and count are found by object name, so these names must match those given in
        // buildHeader. Spacer items have no widget and are passed over above.
        if (w->objectName() == QLatin1String("history.title") || w->objectName() == QLatin1String("history.count"))
            w->setVisible(!m_searchExpanded);
    }
    // The spacer gives way to the field while it is open.
    m_titleLayout->setStretch(4, m_searchExpanded ? 0 : 1);
    // The field comes in from the trailing edge fading in, and leaves the same way.
    const qreal target = m_searchExpanded ? 1 : 0;
    // One animation object is made on first use and reused for both directions.
    if (!m_searchMotion) {
        m_searchMotion = new QVariantAnimation(this);
        connect(m_searchMotion, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { applySearchReveal(v.toReal()); });
    }
    // Stopping first lets a reversal start from where the field is: closed while 0.4 shown, it
    // runs from 0.4 to 0 instead of jumping to 1 first.
    m_searchMotion->stop();
    // With animations off, the view not visible or the field already at its target there is
    // nothing to animate, but the end state is still applied, as it also sets the visibility and
    // the spacer.
    if (!DSAnimatedValue::animationsEnabled() || !isVisible() || m_searchReveal == target) {
        applySearchReveal(target);
        return;
    }
    m_searchMotion->setStartValue(m_searchReveal);
    m_searchMotion->setEndValue(target);
    m_searchMotion->setDuration(DSAnimation::normal().milliseconds());
    m_searchMotion->setEasingCurve(DSAnimation::normal().easing());
    m_searchMotion->start();
}

// Puts the field at one point of its slide, from 0 (gone) to 1 (fully there). While closing, the
// box stays visible until the value reaches 0, because m_searchExpanded is false from the start.
void HistoryView::applySearchReveal(qreal shown)
{
    m_searchReveal = shown;
    // An opening field is there (and takes the cursor) from its first frame on.
    const bool visible = shown > 0 || m_searchExpanded;
    m_searchBox->setVisible(visible);
    if (!visible || shown >= 1) {
        // Passing null deletes the effect. A fully shown field then paints directly again, without
        // going through an off-screen picture.
        m_searchBox->setGraphicsEffect(nullptr);
    } else {
        // The effect of the previous frame is reused; setGraphicsEffect hands a new one to the
        // widget, which owns it.
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(m_searchBox->graphicsEffect());
        if (!effect) {
            effect = new QGraphicsOpacityEffect(m_searchBox);
            m_searchBox->setGraphicsEffect(effect);
        }
        effect->setOpacity(shown);
    }
    // Room on the leading side that the field takes as it comes in.
    m_searchSlide->changeSize(
        qRound((1 - shown) * m_titleRow->width() / 2), 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
    // A spacer's changeSize has no effect on the layout until it is invalidated. The spacer
    // shrinks from half the row to nothing: in a row 800 wide, at 0.25 shown, it is 0.75 * 800 / 2
    // = 300 wide.
    m_titleLayout->invalidate();
}

// Lays a picture of the old content over the body and reloads beneath it. The reload is
// synchronous, so the new rows are in place before the fade paints its first frame. A hidden or
// empty body is reloaded without a picture.
void HistoryView::reloadFading()
{
    QWidget* body = m_stack->parentWidget();
    if (DSAnimatedValue::animationsEnabled() && body->isVisible() && !body->size().isEmpty()) {
        // Taken before the earlier fade is deleted: that fade is a child of the body, so the
        // picture holds what is on screen at this moment and a quick second choice does not jump.
        const QPixmap before = body->grab();
        delete m_listFade;
        m_listFade = new SnapshotFade(before, DSAnimation::normal(), body);
        m_listFade->setObjectName(QStringLiteral("history.listFade"));
    }
    reload();
}

void HistoryView::selectPeriod(DatePeriod period)
{
    // The custom range has priority over the period while this flag is set, so choosing a period
    // has to switch it off.
    m_state.useCustomDates = false;
    m_state.setSelectedPeriod(period, UserDefaults::standard());
    reloadFading();
}

// Stores both ends as given, with their times of day, and puts the range in use. The chosen period
// is left alone and counts again once the flag is off.
void HistoryView::applyCustomRange(const QDateTime& from, const QDateTime& to)
{
    m_state.customFromDate = from;
    m_state.customToDate = to;
    m_state.useCustomDates = true;
    reloadFading();
}

// An empty optional means all applications. Unlike the period and tag choices this reloads without
// a fade.
void HistoryView::selectApp(const std::optional<QString>& app)
{
    m_state.setSelectedApp(app, UserDefaults::standard());
    reload();
}

void HistoryView::toggleInlineTag(const QString& name)
{
    // One tag per name: a choice of the tag under another spelling is the same choice.
    const qsizetype removed = m_state.selectedTagsInline.removeIf(
        [&name](const QString& chosen) { return TagName::same(chosen, name); });
    if (removed == 0)
        m_state.selectedTagsInline.insert(name);
    // removeIf counts what it took out. Any match means the tag was chosen, so the click only
    // unchooses it, whichever spelling was stored; with no match the given spelling is added.
    reloadFading();
}

void HistoryView::clearInlineTags()
{
    m_state.selectedTagsInline.clear();
    reloadFading();
}

QWidget* HistoryView::showCustomRangePanel()
{
    if (m_rangePanel)
        m_rangePanel->close();
    // The panel belongs to the view, not to the period button: a date changed in it can reload the
    // list, which rebuilds the filter bar and deletes that button while the panel is open.
    auto* panel = new RangePanel(this);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setObjectName(QStringLiteral("history.customRangePanel"));
    panel->setFixedWidth(300);
    auto* v = new QVBoxLayout(panel);
    v->setContentsMargins(16, 16, 16, 16);
    v->setSpacing(14);
    v->addWidget(new DSText(
        t(QStringLiteral("history.customDateRange")), DSFont::sectionTitle(), [] { return DSColor::textPrimary(); },
        panel));
    // Builds one labelled picker; isFrom selects both the object name and the end of the range it
    // writes to.
    const auto dateRow = [&](const char* key, const QDateTime& value, bool isFrom) {
        auto* rowWidget = new QWidget(panel);
        auto* h = new QHBoxLayout(rowWidget);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(8);
        auto* label = new DSText(
            t(QString::fromLatin1(key)), DSFont::body(), [] { return DSColor::textSecondary(); }, rowWidget);
        label->setFixedWidth(44);
        h->addWidget(label);
        // The start value is passed to the constructor, before dateChanged is connected, so
        // opening the panel writes nothing and reloads nothing.
        auto* edit = new QDateEdit(value.date(), rowWidget);
        edit->setObjectName(isFrom ? QStringLiteral("history.customFrom") : QStringLiteral("history.customTo"));
        edit->setCalendarPopup(true);
        DSPaint::calendarColors(edit->calendarWidget());
        edit->setLocale(interfaceLocale());
        // The format is read from the edit's own locale, so the locale has to be set before it.
        edit->setDisplayFormat(edit->locale().dateFormat(QLocale::ShortFormat));
        // The pickers write the range as they change; while the range is in use the list follows.
        connect(edit, &QDateEdit::dateChanged, this, [this, isFrom](const QDate& date) {
            QDateTime& target = isFrom ? m_state.customFromDate : m_state.customToDate;
            // Only the day is replaced and the time of day stays: an end at 23:59 on the 5th,
            // moved to the 8th, is 23:59 on the 8th.
            target = QDateTime(date, target.time());
            if (m_state.useCustomDates)
                reload();
        });
        h->addWidget(edit, 1);
        v->addWidget(rowWidget);
    };
    dateRow("history.from", m_state.customFromDate, true);
    dateRow("history.to", m_state.customToDate, false);
    auto* buttons = new QWidget(panel);
    auto* h = new QHBoxLayout(buttons);
    h->setContentsMargins(0, 0, 0, 0);
    h->addStretch();
    auto* cancel = new DSButton(t(QStringLiteral("common.cancel")), std::nullopt, DSButtonVariant::secondary,
        DSButtonSize::sm, false, false, buttons);
    cancel->setObjectName(QStringLiteral("history.customCancel"));
    auto* apply = new DSButton(t(QStringLiteral("common.apply")), std::nullopt, DSButtonVariant::primary,
        DSButtonSize::sm, false, false, buttons);
    apply->setObjectName(QStringLiteral("history.customApply"));
    // Cancel only closes the panel. Dates the pickers have written stay in m_state, and whether
    // the range is in use does not change.
    connect(cancel, &QAbstractButton::clicked, panel, &QWidget::close);
    // The pickers have already stored the dates, so applying only has to set the flag and reload.
    // The panel can be closed inside its own button's handler because deletion on close is
    // deferred to the event loop.
    connect(apply, &QAbstractButton::clicked, this, [this, panel] {
        m_state.useCustomDates = true;
        panel->close();
        reloadFading();
    });
    h->addWidget(cancel);
    h->addWidget(apply);
    v->addWidget(buttons);
    if (m_periodButton)
        DSScreenPlacement::place(
            panel, m_periodButton->mapToGlobal(QPoint(0, m_periodButton->height() + 6)), m_periodButton);
    panel->show();
    m_rangePanel = panel;
    return panel;
}

// Makes the menus and chips anew after each successful read, since labels, applications, tag
// counts and selection may all have changed. The focus and the chips' looks are taken down before
// anything is removed and given back to the new widgets.
void HistoryView::rebuildFilterBar()
{
    // A chip or menu chosen from the keyboard keeps the keys once built anew.
    const DSFocusKeeper keeper(m_filterBar);
    // A chip keeps the look of the one it replaces and moves from there to its own.
    QHash<QString, qreal> chipLooks;
    for (auto* chip : m_tagChips->findChildren<TagChipButton*>(QString(), Qt::FindDirectChildrenOnly)) {
        // Chips discarded by an earlier rebuild may still be children, waiting for deleteLater;
        // they were hidden then, and their old looks must not be picked up.
        if (!chip->isHidden())
            chipLooks.insert(chip->name(), chip->selectionLook());
    }
    const auto clear = [](QLayout* layout, QWidget* keep) {
        // Goes from the end so that taking an item out does not shift those still to be visited.
        // Items without a widget, such as the trailing stretch, are deleted as well, or they would
        // pile up with each rebuild.
        for (int i = layout->count() - 1; i >= 0; --i) {
            QWidget* w = layout->itemAt(i)->widget();
            if (keep && w == keep)
                continue;
            QLayoutItem* item = layout->takeAt(i);
            if (w) {
                // Hidden at once, since deletion waits for the event loop and old and new widgets
                // would show side by side until then. Deletion has to wait because a rebuild can
                // run inside the click of one of these very buttons.
                w->hide();
                w->deleteLater();
            }
            delete item;
        }
    };
    clear(m_filterLayout, m_tagScroller);
    clear(m_tagLayout, nullptr);
    int menus = 0; // the menus go before the tag chips' strip
    // A custom range marks the button as active even when the period beneath it is still all.
    const bool periodActive = m_state.useCustomDates || m_state.selectedPeriod() != DatePeriod::all;
    auto* period = new FilterDropdownButton(
        QStringLiteral("calendar"), HistoryFilter::periodMenuLabel(m_state, interfaceLocale()), periodActive,
        [this](QMenu* menu) {
            for (DatePeriod p : DatePeriods::allCases()) {
                QAction* a = checkedAction(
                    menu, DatePeriods::title(p), !m_state.useCustomDates && m_state.selectedPeriod() == p);
                connect(a, &QAction::triggered, this, [this, p] { selectPeriod(p); });
            }
            menu->addSeparator();
            QAction* custom = checkedAction(menu, t(QStringLiteral("history.customRange")), m_state.useCustomDates);
            connect(custom, &QAction::triggered, this, [this] { showCustomRangePanel(); });
        },
        m_filterBar);
    period->setObjectName(QStringLiteral("history.periodMenu"));
    m_periodButton = period;
    // Counts up so that the menus keep their order in front of the strip: period at 0,
    // applications at 1 if there are any, the strip after them.
    m_filterLayout->insertWidget(menus++, period);

    const QStringList apps = m_store.uniqueApps();
    if (!apps.isEmpty()) {
        const auto selected = m_state.selectedApp();
        auto* appButton = new FilterDropdownButton(
            QStringLiteral("app.badge"), selected.value_or(t(QStringLiteral("history.apps"))), selected.has_value(),
            [this, apps](QMenu* menu) {
                const auto current = m_state.selectedApp();
                QAction* all = checkedAction(menu, t(QStringLiteral("history.allApps")), !current.has_value());
                connect(all, &QAction::triggered, this, [this] { selectApp(std::nullopt); });
                menu->addSeparator();
                for (const QString& app : apps) {
                    QAction* a = checkedAction(menu, app, current == app, ApplicationIcons::icon(app));
                    connect(a, &QAction::triggered, this, [this, app] { selectApp(app); });
                }
            },
            m_filterBar);
        appButton->setObjectName(QStringLiteral("history.appMenu"));
        m_filterLayout->insertWidget(menus++, appButton);
    }

    const auto tags = m_store.topTags(8);
    // Tag chips appear only on the page of all records; on the notes, meetings and tag pages the
    // strip stays empty.
    if (!tags.isEmpty() && m_state.filterMode.kind() == HistoryFilterMode::Kind::all) {
        auto* separator = new QWidget(m_tagChips);
        // 4 on each side and the line of 1 between them make the width of 9.
        separator->setFixedSize(9, 18);
        auto* sl = new QHBoxLayout(separator);
        sl->setContentsMargins(4, 0, 4, 0);
        sl->addWidget(new RuleLine([] { return DSColor::opacity(DSColor::divider(), 0.3); }, QSize(1, 18), separator));
        m_tagLayout->addWidget(separator);
        for (const auto& tag : tags) {
            // The chip names the tag as the catalogue (and the sidebar) does.
            const QString name = m_callbacks.tagNameOf ? m_callbacks.tagNameOf(tag.name) : tag.name;
            // Compares as toggleInlineTag does, so a chip lights up for a tag chosen under another
            // spelling, and clicking it then removes that choice.
            const bool selected = std::any_of(m_state.selectedTagsInline.begin(), m_state.selectedTagsInline.end(),
                [&name](const QString& chosen) { return TagName::same(chosen, name); });
            auto* chip = new TagChipButton(name, tag.count, selected, m_tagChips);
            chip->setObjectName(QStringLiteral("history.tagChip"));
            // Looked up by the displayed name, the same one the chip reports. A tag new to the
            // strip has no entry and starts with its own look.
            if (const auto look = chipLooks.find(name); look != chipLooks.end())
                chip->continueFrom(*look);
            connect(chip, &QAbstractButton::clicked, this, [this, name] { toggleInlineTag(name); });
            m_tagLayout->addWidget(chip);
        }
        // Depends on the selection, not on the chips shown: a chosen tag that has dropped out of
        // the top tags can still be cleared here.
        if (!m_state.selectedTagsInline.isEmpty()) {
            auto* clear = new CardActionButton(
                {QStringLiteral("xmark.circle.fill"), t(QStringLiteral("common.clear")),
                    [] { return DSColor::textSecondary(); }, [] { return DSColor::fixed(Qt::transparent); },
                    DSFont::inter(11, DSFont::Weight::semibold), 8, 5, 11, false},
                m_tagChips);
            clear->setObjectName(QStringLiteral("history.clearTags"));
            connect(clear, &QAbstractButton::clicked, this, &HistoryView::clearInlineTags);
            m_tagLayout->addWidget(clear);
        }
    }
    // Takes up the spare width so that the chips stay together on the left. It was removed with
    // the old chips and is added anew each time.
    m_tagLayout->addStretch();
    keeper.restore();
}

// Makes a card without a parent; the caller has to give it one. The callbacks hold the record
// weakly, so they do not keep it alive, and those that need it do nothing once it is gone.
TranscriptionCard* HistoryView::makeCard(const std::shared_ptr<TranscriptionRecord>& record)
{
    TranscriptionCard::Callbacks callbacks;
    std::weak_ptr<TranscriptionRecord> weak = record;
    callbacks.onCopy = [weak] {
        if (auto r = weak.lock())
            QGuiApplication::clipboard()->setText(HistoryCardModel::displayText(*r));
    };
    callbacks.onDelete = [this, weak] {
        if (auto r = weak.lock())
            requestDelete(r);
    };
    // The callback is set only for a record with pending audio at the time the card is made. The
    // id is asked for again on use, since the audio may have been dealt with in the meantime.
    if (record->pendingAudioId()) {
        callbacks.onRetranscribe = [weak] {
            auto r = weak.lock();
            if (!r)
                return;
            if (const auto id = r->pendingAudioId())
                NotificationCenter::shared().post(PendingTranscriptionManager::retranscribeRequestNotification,
                    {{QStringLiteral("pendingAudioId"), *id}});
        };
    }
    callbacks.onSelect = [this, weak] {
        if (auto r = weak.lock(); r && m_callbacks.onSelectRecord)
            m_callbacks.onSelectRecord(r);
    };
    // Queued, so the message opens after the card's own handler has returned rather than in the
    // middle of it.
    callbacks.onSaveFailed = [this] {
        QMetaObject::invokeMethod(
            this, [this] { showSaveFailure(t(QStringLiteral("history.favoriteFailed"))); }, Qt::QueuedConnection);
    };
    auto* card = new TranscriptionCard(record, std::move(callbacks));
    return card;
}

// Asks before deleting. The record is held strongly in m_selectedTranscription, so it survives
// while the question is open even if its card goes. A dialog already open is closed first, and
// open() returns at once: the answer arrives through confirmDelete.
void HistoryView::requestDelete(const std::shared_ptr<TranscriptionRecord>& record)
{
    m_selectedTranscription = record;
    if (m_dialog)
        m_dialog->close();
    const DSDestructiveConfirmation confirmation = dsDestructiveConfirmation(this,
        t(QStringLiteral("history.deleteConfirm.title")), t(QStringLiteral("history.deleteConfirm.message")),
        t(QStringLiteral("common.cancel")), t(QStringLiteral("common.delete")));
    QMessageBox* box = confirmation.box;
    box->setObjectName(QStringLiteral("history.deleteConfirm"));
    QPushButton* del = confirmation.confirm;
    del->setObjectName(QStringLiteral("delete"));
    connect(del, &QAbstractButton::clicked, this, &HistoryView::confirmDelete);
    m_dialog = box;
    box->open();
}

// Deletes the record of the last request; an error text comes back only on failure. The list is
// not reloaded here: reload hangs on the store's changed signal.
void HistoryView::confirmDelete()
{
    if (!m_selectedTranscription)
        return;
    if (const auto error = RecordDeletion::deleteRecord(m_store.context(), m_selectedTranscription))
        QMetaObject::invokeMethod(
            this, [this, text = *error] { showDeleteFailure(text); }, Qt::QueuedConnection);
}

void HistoryView::showSaveFailure(const QString& text)
{
    if (m_dialog)
        m_dialog->close();
    auto* box = new QMessageBox(QMessageBox::Critical, QString(), text, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("history.saveFailed"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // Plain text, so that characters in the message that look like markup are shown as they are.
    box->setTextFormat(Qt::PlainText);
    m_dialog = box;
    box->open();
}

// Called through the event loop after the confirmation's click was handled, and takes over
// m_dialog, so that a later request can close this box.
void HistoryView::showDeleteFailure(const QString& text)
{
    auto* box = new QMessageBox(
        QMessageBox::Critical, t(QStringLiteral("history.deleteConfirm.title")), text, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("history.deleteFailed"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setTextFormat(Qt::PlainText);
    m_dialog = box;
    box->open();
}

void HistoryView::reload()
{
    // Cancelled before the read, so that a background search begun with an older filter does not
    // replace the rows found now. This read runs on the calling thread.
    m_searches.cancel();
    m_searchPending = false;
    showReadResult(m_store.list(m_state, localNow()));
}

// No value and an empty vector mean different things: the first is a failed read and leaves the
// rows alone, the second a read that found nothing and leads to the empty state. A successful read
// also takes the failure notice away.
void HistoryView::showReadResult(std::optional<std::vector<HistoryStore::ListRow>> rows)
{
    // A failed read leaves the rows on screen as they are, and says so.
    m_readFailure->setVisible(!rows);
    if (rows)
        showRows(std::move(*rows));
}

// Used for typed text, so that the field stays responsive while the store is read. m_searches is
// handed over so that reload can cancel the search, and m_searchPending stays true until a result
// or a reload clears it.
void HistoryView::searchInBackground()
{
    m_searchPending = true;
    m_store.listInBackground(m_state, localNow(), m_searches, this,
        [this](std::optional<std::vector<HistoryStore::ListRow>> rows) {
            m_searchPending = false;
            showReadResult(std::move(rows));
        });
}

// Shows the result of a successful read. The count and the filter bar are updated for an empty
// result too, so the user can still change the filter that found nothing.
void HistoryView::showRows(std::vector<HistoryStore::ListRow> rows)
{
    m_count = int(rows.size());
    // The capsule is found by name as a plain widget and then cast, which holds only as long as no
    // widget of another type in the title row has this name.
    if (auto* count = m_titleRow->findChild<QWidget*>(QStringLiteral("history.count")))
        static_cast<CountCapsule*>(count)->setText(QString::number(m_count));
    rebuildFilterBar();
    m_sync->refresh();

    if (rows.empty()) {
        // Clears the list behind the empty page, so that no cards of the earlier rows remain
        // there.
        m_list->setItems({});
        // The empty state's button keeps the keys once built anew.
        const DSFocusKeeper keeper(m_empty);
        QLayout* layout = m_empty->layout();
        while (QLayoutItem* item = layout->takeAt(0)) {
            if (QWidget* w = item->widget()) {
                // As in the filter bar, the old content is hidden now and deleted later, because
                // its button may be the one whose click led here.
                w->hide();
                w->deleteLater();
            }
            delete item;
        }
        QString icon = QStringLiteral("mic.badge.plus");
        if (m_state.filterMode.kind() == HistoryFilterMode::Kind::notes)
            icon = QStringLiteral("note.text");
        else if (m_state.filterMode.kind() == HistoryFilterMode::Kind::tag)
            icon = QStringLiteral("tag.slash");
        // Without a key there is no button: the title is passed as an empty optional and the
        // action stays an empty function.
        const auto actionKey = HistoryFilter::emptyStateActionTitleKey(m_state);
        std::function<void()> action;
        if (actionKey) {
            action = [this] {
                if (m_callbacks.onNavigateToSettings)
                    m_callbacks.onNavigateToSettings();
            };
        }
        // A search that finds nothing says that, once: the message is the
        // title, with nothing under it.
        const bool searching = !m_state.searchText.isEmpty();
        // A search takes precedence over the page's own icon, as it does for the title and the
        // description below.
        if (searching)
            icon = QStringLiteral("magnifyingglass");
        const QString title = searching ? t(HistoryFilter::emptyStateMessageKey(m_state))
                                        : t(QStringLiteral("history.empty.title"));
        const QString description = searching ? QString() : t(HistoryFilter::emptyStateMessageKey(m_state));
        auto* empty = new DSEmptyState(icon, title, description,
            actionKey ? std::optional<QString>(t(*actionKey)) : std::nullopt, action, m_empty);
        // An empty label would still take up room under the title.
        if (description.isEmpty())
            empty->descriptionText()->hide();
        layout->addWidget(empty);
        m_stack->setCurrentWidget(m_empty);
        // After the page switch, since a button on a page that is not shown cannot take the focus
        // yet.
        keeper.restore();
        return;
    }

    // Holds the dates in the order of the rows, so an index returned by the grouping is valid for
    // both vectors.
    std::vector<QDateTime> created;
    created.reserve(rows.size());
    for (const auto& row : rows)
        created.push_back(row.createdAt);
    std::vector<HistoryRecordsList::Item> items;
    // Reserves room for the rows and five headers; more sections would only cost a reallocation.
    items.reserve(rows.size() + 5);
    // Flattens the sections into one sequence: two rows in one section and one in the next give
    // header, row, row, header, row. The week starts on the day the default locale says.
    for (const auto& section : HistoryFilter::groupedByDate(created, localNow(), QLocale().firstDayOfWeek())) {
        items.push_back({true, section.group, {}});
        // The row is moved out, so an index may occur in one section only, and rows must not be
        // read after this loop.
        for (int index : section.indices)
            items.push_back({false, section.group, std::move(rows[size_t(index)].row)});
    }
    m_list->setItems(std::move(items));
    m_stack->setCurrentWidget(m_list);
}

// Posts the notification each time the screen is shown, not only after a recording was saved, so
// its observers also run when the user comes here.
void HistoryView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    NotificationCenter::shared().post(PendingTranscriptionManager::pendingRecordingSavedNotification);
}

// Falls back to the list itself when the empty state is showing or the card is not in view. In
// neither case is the list scrolled.
void HistoryView::focusCardOf(const QUuid& recordId)
{
    if (m_stack->currentWidget() != m_list || !m_list->focusCardOf(recordId))
        m_list->setFocus(Qt::OtherFocusReason);
}
