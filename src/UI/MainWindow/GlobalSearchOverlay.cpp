/*
 * Shows a search panel over a dimmed backdrop and reports what the user picks through callbacks.
 * Each text change runs the search, rebuilds the rows from its tags and records, and sizes and
 * places the panel again. The selection lives in m_search as one index that runs through the tags
 * and then the records; the arrow keys and the pointer change it there, and updateHighlight copies
 * it to the rows. Return or a click reports the choice and then closes; Escape or a press beside
 * the controls closes without a choice. Closing happens once per overlay.
 */
#include "UI/MainWindow/GlobalSearchOverlay.h"

#include "Features/History/HistoryCardModel.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Features/History/HistoryStore.h"
#include "Localization/InterfaceLocale.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/MainWindow/HistoryControls.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// The panel's rounded, shadowed surface.
class SearchPanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        DSPaint::fill(p, DSPaint::roundedRect(r, 16), DSColor::surfaceElevated().resolved());
        DSPaint::strokeInside(p, r, 16, DSColor::surfaceSubtle().resolved(), 1);
    }
    // Leaves the press unhandled, so that Qt passes it on to the overlay, which closes.
    void mousePressEvent(QMouseEvent* event) override { event->ignore(); }
};

// One result row: a tag or a record, highlighted while selected. Hovering
// selects it; a click opens it.
class ResultRow : public QAbstractButton {
public:
    ResultRow(int index, QWidget* parent, std::function<void(int)> onHover)
        : QAbstractButton(parent)
        , m_index(index)
        , m_onHover(std::move(onHover))
    {
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
    }
    void setHighlighted(bool on)
    {
        if (on != m_highlighted) {
            m_highlighted = on;
            update();
        }
    }
    bool isHighlighted() const { return m_highlighted; }
    int index() const { return m_index; }

protected:
    void enterEvent(QEnterEvent* event) override
    {
        // Reports the hover instead of highlighting itself, since the selection belongs to the
        // overlay and the row selected before has to lose its highlight too.
        if (m_onHover)
            m_onHover(m_index);
        QAbstractButton::enterEvent(event);
    }
    void paintEvent(QPaintEvent*) override
    {
        if (!m_highlighted)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        DSPaint::fill(
            p, DSPaint::roundedRect(QRectF(rect()), 12), DSColor::opacity(DSColor::Brand::base(), 0.1).resolved());
    }

private:
    int m_index;
    std::function<void(int)> m_onHover;
    bool m_highlighted = false;
};

// The returned widget belongs to parent; the trailing stretch keeps the title at the left.
QWidget* sectionHeader(const QString& text, QWidget* parent)
{
    auto* holder = new QWidget(parent);
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(16, 8, 16, 4);
    layout->addWidget(new DSText(
        text.toUpper(), DSFont::system(11, DSFont::Weight::semibold), [] { return DSColor::textTertiary(); }, holder));
    layout->addStretch();
    return holder;
}

} // namespace

GlobalSearchOverlay::GlobalSearchOverlay(
    HistoryStore& store, std::function<QStringList()> tagNames, Callbacks callbacks, QWidget* parent)
    : QWidget(parent)
    , m_store(store)
    , m_tagNames(std::move(tagNames))
    , m_callbacks(std::move(callbacks))
    , m_panel(new SearchPanel(this))
{
    setObjectName(QStringLiteral("globalSearch"));
    m_panel->setObjectName(QStringLiteral("globalSearch.panel"));
    m_panel->setFixedWidth(560);
    auto* v = new QVBoxLayout(m_panel);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    auto* searchRow = new QWidget(m_panel);
    auto* h = new QHBoxLayout(searchRow);
    h->setContentsMargins(16, 12, 16, 12);
    h->setSpacing(8);
    h->addWidget(new DSSymbol(
        QStringLiteral("magnifyingglass"), 16, [] { return DSColor::textSecondary(); }, QSize(20, 20), searchRow));
    m_field = new QLineEdit(searchRow);
    m_field->setObjectName(QStringLiteral("globalSearch.field"));
    m_field->setFrame(false);
    m_field->setFont(DSFont::system(16));
    m_field->setPlaceholderText(t("search.placeholder"));
    DSPaint::plainFieldColors(m_field);
    // The field keeps the keyboard focus while the user moves through the results, so eventFilter
    // picks the navigation keys out of its input.
    m_field->installEventFilter(this);
    // Connected to textChanged, so that text set or cleared by code is searched as well as typed
    // text.
    connect(m_field, &QLineEdit::textChanged, this, &GlobalSearchOverlay::runSearch);
    // Another account signed in: what the results show is searched again, so
    // that none of them opens a record of the account before.
    connect(&store.account(), &CurrentAccount::changed, this, [this] { runSearch(m_field->text()); });
    h->addWidget(m_field, 1);
    auto* clear = new CircleIconButton(
        QStringLiteral("xmark.circle.fill"), 14, [] { return DSColor::textTertiary(); },
        [] { return DSColor::fixed(Qt::transparent); }, 18, searchRow);
    clear->setObjectName(QStringLiteral("globalSearch.clear"));
    // Without a focus policy a click on the button does not take the keyboard from the field.
    clear->setFocusPolicy(Qt::NoFocus);
    connect(clear, &QAbstractButton::clicked, this, [this] {
        m_field->clear(); // runs the empty search: lists cleared, highlight at 0
        m_field->setFocus();
    });
    clear->hide();
    m_clear = clear;
    h->addWidget(clear);
    auto* esc = new CardActionButton(
        {QString(), t("search.esc"), [] { return DSColor::textTertiary(); }, [] { return DSColor::surfaceSubtle(); },
            DSFont::system(11, DSFont::Weight::medium), 8, 2, -4, false},
        searchRow);
    esc->setFocusPolicy(Qt::NoFocus);
    // The key cap is a mere label. Presses go through it to the row behind, are ignored there and
    // by the panel, and reach the overlay, so clicking it closes the search too.
    esc->setAttribute(Qt::WA_TransparentForMouseEvents);
    h->addWidget(esc);
    v->addWidget(searchRow);

    m_divider = new DSDivider(std::nullopt, m_panel);
    m_divider->hide();
    v->addWidget(m_divider);
    m_results = new QScrollArea(m_panel);
    m_results->setObjectName(QStringLiteral("globalSearch.results"));
    m_results->setFrameShape(QFrame::NoFrame);
    m_results->setWidgetResizable(true);
    m_results->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DSPaint::slimScrollIndicator(m_results->verticalScrollBar());
    m_results->viewport()->setAutoFillBackground(false);
    m_results->hide();
    v->addWidget(m_results);

    // Covers the parent's area as it is now; a later resize of the overlay places the panel again
    // through resizeEvent.
    if (parent)
        setGeometry(parent->rect());
    placePanel();
    show();
    raise();
    // Comes after show, because a hidden widget cannot take the focus right away.
    m_field->setFocus();
}

void GlobalSearchOverlay::runSearch(const QString& text)
{
    // The tag names and the user id are fetched anew for each search, so that a change of tags or
    // account shows up in the next one. Without a tag source the search gets an empty list.
    m_search.search(text, m_tagNames ? m_tagNames() : QStringList(), &m_store.context(), m_store.account().userId());
    m_clear->setVisible(!text.isEmpty());
    // An empty field folds the panel down to the search row. The results are still rebuilt, but
    // stay hidden.
    const bool open = !text.isEmpty();
    m_divider->setVisible(open);
    m_results->setVisible(open);
    rebuildResults();
}

void GlobalSearchOverlay::rebuildResults()
{
    // The list holds plain pointers to rows of the content that is about to be replaced, so it is
    // emptied before anything can reach them.
    m_rows.clear();
    if (m_resultsContent)
        m_resultsContent->deleteLater();
    m_resultsContent = new QWidget;
    m_resultsContent->setAutoFillBackground(false);
    auto* v = new QVBoxLayout(m_resultsContent);
    v->setContentsMargins(0, 0, 0, 8);
    v->setSpacing(0);
    // Shared by tag and record rows. It changes the selection and repaints the highlight without
    // rebuilding, so the row that reported the hover stays alive.
    const auto onHover = [this](int index) {
        m_search.setSelectedIndex(index);
        // The row under the pointer stays there, for the click that follows.
        updateHighlight(false);
    };
    const QStringList& tags = m_search.matchingTags();
    if (!tags.isEmpty()) {
        v->addWidget(sectionHeader(t("tags.title"), m_resultsContent));
        for (int i = 0; i < tags.size(); ++i) {
            auto* row = new ResultRow(i, m_resultsContent, onHover);
            row->setObjectName(QStringLiteral("search.tagRow"));
            auto* h = new QHBoxLayout(row);
            h->setContentsMargins(16, 8, 16, 8);
            h->setSpacing(8);
            h->addWidget(new DSSymbol(
                QStringLiteral("tag"), 11, [] { return DSColor::Brand::base(); }, QSize(20, 16), row));
            h->addWidget(new DSText(
                QStringLiteral("#") + tags[i], DSFont::body(), [] { return DSColor::textPrimary(); }, row));
            h->addStretch();
            // A copy for the click handler, because the list behind tags belongs to m_search and
            // may change with the next search.
            const QString name = tags[i];
            connect(row, &QAbstractButton::clicked, this, [this, name] {
                // The choice is reported before the overlay closes, so the receiver hears of it
                // ahead of onClose.
                if (m_callbacks.onSelectTag)
                    m_callbacks.onSelectTag(name);
                close();
            });
            v->addWidget(row);
            m_rows << row;
        }
    }
    const int shown = m_search.shownRecordCount();
    if (shown > 0) {
        // The line separates two sections, so it is left out when the records stand alone.
        if (!tags.isEmpty()) {
            auto* holder = new QWidget(m_resultsContent);
            auto* dl = new QHBoxLayout(holder);
            dl->setContentsMargins(12, 4, 12, 4);
            dl->addWidget(new DSDivider(std::nullopt, holder));
            v->addWidget(holder);
        }
        v->addWidget(sectionHeader(t("search.results"), m_resultsContent));
        const QLocale locale = interfaceLocale();
        for (int i = 0; i < shown; ++i) {
            const auto record = m_search.results()[size_t(i)];
            // Record rows are numbered on from the tags: with 3 tags the second record has index
            // 4. This has to agree with the numbering of m_search.selectedIndex, or the highlight
            // would mark another row than the one Return opens.
            auto* row = new ResultRow(int(tags.size()) + i, m_resultsContent, onHover);
            row->setObjectName(QStringLiteral("search.recordRow"));
            auto* rv = new QVBoxLayout(row);
            rv->setContentsMargins(16, 8, 16, 8);
            rv->setSpacing(3);
            auto* title = new DSText(
                record->displayTitle(), DSFont::rowTitle(), [] { return DSColor::textPrimary(); }, row);
            rv->addWidget(title);
            auto* line = new QWidget(row);
            auto* lh = new QHBoxLayout(line);
            lh->setContentsMargins(0, 0, 0, 0);
            lh->setSpacing(6);
            lh->addWidget(new DSText(
                HistoryCardModel::abbreviatedDateText(record->createdAt().toLocalTime().date(), locale), DSFont::caption(),
                [] { return DSColor::textTertiary(); }, line));
            // Cut from the record's text around the field's current text, which is also the text
            // both callers of runSearch pass on.
            auto* excerpt = new DSText(
                GlobalSearch::snippet(record->text(), m_field->text()), DSFont::caption(),
                [] { return DSColor::textSecondary(); }, line);
            excerpt->setObjectName(QStringLiteral("search.excerpt"));
            // The excerpt's own width is ignored, so a long one cannot widen the row; it gets the
            // room left beside the date.
            excerpt->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            lh->addWidget(excerpt, 1);
            rv->addWidget(line);
            // The handler keeps its own copy of record and does not look it up by position, so the
            // row opens the record it shows.
            connect(row, &QAbstractButton::clicked, this, [this, record] {
                if (m_callbacks.onSelectRecord)
                    m_callbacks.onSelectRecord(record);
                close();
            });
            v->addWidget(row);
            m_rows << row;
        }
    }
    if (m_rows.isEmpty()) {
        auto* none = new DSText(
            t("common.noResults"), DSFont::body(), [] { return DSColor::textTertiary(); }, m_resultsContent);
        none->setObjectName(QStringLiteral("search.noResults"));
        v->addSpacing(20);
        v->addWidget(none, 0, Qt::AlignHCenter);
        v->addSpacing(20);
    }
    v->addStretch();
    // The content is laid out in full before this call, as QScrollArea requires. The scroll area
    // takes ownership of it and deletes the widget it held before.
    m_results->setWidget(m_resultsContent);
    // The scroll area fills its widget with the palette; the canvas shows through instead.
    m_resultsContent->setAutoFillBackground(false);
    // The region is as high as its content up to 320 and scrolls beyond that: content of 140 gives
    // 140, content of 500 gives 320. It is set before updateHighlight, which uses this height to
    // centre the selected row.
    m_results->setFixedHeight(std::min(320, m_resultsContent->sizeHint().height()));
    updateHighlight();
    // Comes last, since the panel's height depends on the results region sized above.
    placePanel();
}

void GlobalSearchOverlay::updateHighlight(bool reveal)
{
    for (QWidget* w : std::as_const(m_rows)) {
        // The cast holds because rebuildResults puts nothing but ResultRow objects into m_rows.
        auto* row = static_cast<ResultRow*>(w);
        row->setHighlighted(row->index() == m_search.selectedIndex());
        // The vertical margin of half the region's height is what makes ensureWidgetVisible centre
        // the row. Near the ends of the list the scroll range limits this.
        if (reveal && row->isHighlighted()) // the highlighted row is brought to the middle of the region
            m_results->ensureWidgetVisible(row, 0, m_results->height() / 2);
    }
}

void GlobalSearchOverlay::selectCurrent()
{
    const GlobalSearch::Selection selection = m_search.currentSelection();
    // With nothing selected, as when there are no results, Return does nothing and the search
    // stays open.
    if (!selection.record && !selection.tag)
        return;
    if (selection.record) {
        if (m_callbacks.onSelectRecord)
            m_callbacks.onSelectRecord(selection.record);
    } else if (m_callbacks.onSelectTag) {
        // The tag is known to be set here: there is no record, and the check at the top has ruled
        // out that both are missing.
        m_callbacks.onSelectTag(*selection.tag);
    }
    close();
}

// Hides QWidget::close, which is not virtual, so a call through a QWidget pointer would run Qt's
// version and skip the steps here.
void GlobalSearchOverlay::close()
{
    // Several paths end here, and a selection callback may itself close the overlay; the flag
    // keeps onClose from being called again.
    if (m_closed)
        return;
    m_closed = true;
    // The keys wait on the window under it, so that hiding the field hands
    // them to no control on the way: the callbacks decide where they go.
    QWidget* focus = window()->focusWidget();
    // Moves the focus only if it lies on the overlay or inside it; a callback that has already put
    // it elsewhere is not overruled.
    if (parentWidget() && focus && (focus == this || isAncestorOf(focus)))
        parentWidget()->setFocus(Qt::OtherFocusReason);
    hide();
    // Runs with the overlay already hidden, but still inside the key or mouse handler that led
    // here, so a callback that disposes of the overlay needs deleteLater rather than a direct
    // delete.
    if (m_callbacks.onClose)
        m_callbacks.onClose();
}

bool GlobalSearchOverlay::eventFilter(QObject* watched, QEvent* event)
{
    // Returning true keeps a key from the field. Other keys go on to it as usual, and if they
    // change the text, textChanged starts a new search.
    if (watched == m_field && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        switch (key->key()) {
        case Qt::Key_Up:
            m_search.moveUp();
            updateHighlight();
            return true;
        case Qt::Key_Down:
            m_search.moveDown();
            updateHighlight();
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter: selectCurrent(); return true;
        case Qt::Key_Escape: close(); return true;
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void GlobalSearchOverlay::mousePressEvent(QMouseEvent*)
{
    // A click that no control took: on the backdrop or on the panel's surface.
    close();
}

void GlobalSearchOverlay::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 77));
    // The panel's shadow on the backdrop.
    p.setRenderHint(QPainter::Antialiasing);
    // Drawn by the overlay because the panel cannot paint outside its own rectangle. The radius of
    // 16 matches the corners that SearchPanel draws.
    DSPaint::shadow(p, DSPaint::roundedRect(QRectF(m_panel->geometry()), 16), DSShadow::xl());
}

void GlobalSearchOverlay::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placePanel();
}

void GlobalSearchOverlay::placePanel()
{
    const QRect before = m_panel->geometry();
    m_panel->adjustSize();
    // A third of the free height goes above the panel and the rest below: in an overlay 900 high,
    // a panel of 300 leaves 600 and sits at 200. A panel higher than the overlay starts at the top
    // edge.
    const int free = std::max(0, height() - m_panel->height());
    m_panel->move((width() - m_panel->width()) / 2, free / 3);
    // The backdrop and the panel's shadow change only where the panel moved or resized;
    // the panel repaints its own content.
    if (m_panel->geometry() != before) {
        const QMargins room = DSPaint::shadowMargins(DSShadow::xl());
        // Both the old and the new place are repainted, with room for the shadow; otherwise a
        // shrinking panel would leave its former shadow on the backdrop.
        update(QRegion(before.marginsAdded(room)) + QRegion(m_panel->geometry().marginsAdded(room)));
    }
}
