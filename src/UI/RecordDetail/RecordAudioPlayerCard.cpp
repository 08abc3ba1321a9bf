/*
 * Builds the playback row of a record page and the popup that picks tags for it. The card keeps no
 * playback state of its own: the constructor lays out the widgets and ends in sync(), which reads
 * the page and the shared PendingAudioPlayer and writes icon, bar and texts. User input goes the
 * other way, to the page for play, export and delete, or straight to the player for seek and
 * volume. The tag popup works alike: search text and tags live in the page, and its sync() empties
 * and refills the list after an edit or a pick.
 */
#include "UI/RecordDetail/RecordAudioPlayerCard.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Symbols/Symbols.h"
#include "Services/PendingQueue/PendingAudioPlayer.h"
#include "Services/Tags/TagStore.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSFocusKeeper.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Modifiers/DSScrollPlace.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"
#include "UI/RecordDetail/FlowLayout.h"
#include "UI/RecordDetail/RecordDetailView.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QVBoxLayout>

namespace {

QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// A round or rounded-square button that only shows a symbol.
class SymbolButton : public QAbstractButton {
public:
    // A negative radius asks for a full round: the focus ring then uses DSRadius::full and
    // paintEvent takes half the height, 13 for this 26-pixel square. An empty fill token leaves
    // the background unpainted.
    SymbolButton(QString symbol, qreal size, DSColorToken fg, DSColorToken fill, qreal radius, QWidget* parent)
        : QAbstractButton(parent)
        , m_symbol(std::move(symbol))
        , m_size(size)
        , m_fg(std::move(fg))
        , m_fill(std::move(fill))
        , m_radius(radius)
    {
        setFixedSize(26, 26);
        new DSHover(this);
        // Tab reaches it; a click leaves the focus where it was.
        setFocusPolicy(Qt::TabFocus);
        DSKeyboardFocus::setShape(this, radius < 0 ? DSRadius::full : radius);
        DSPaint::repaintOnStyleChanges(this);
    }
    void setSymbol(const QString& symbol)
    {
        m_symbol = symbol;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        DSPaint::fadeWhenDisabled(p, this);
        const QRectF r(rect());
        if (m_fill)
            DSPaint::fill(p, DSPaint::roundedRect(r, m_radius < 0 ? r.height() / 2 : m_radius), m_fill().resolved());
        Symbols::paint(p, r, m_symbol, m_size, m_fg().resolved());
    }

private:
    QString m_symbol;
    qreal m_size;
    // Colours are kept as callable tokens and resolved inside paintEvent, so a repaint after a
    // style change is enough to pick up the new ones.
    DSColorToken m_fg;
    DSColorToken m_fill;
    qreal m_radius;
};

} // namespace

// Turns a press or a drag into a seek on the shared player. The bar does not move its own fill on
// a seek: the fill changes when the card's sync() passes the player's new progress to
// setFraction().
class RecordAudioPlayerCard::ProgressBar : public QWidget {
public:
    explicit ProgressBar(QWidget* parent)
        : QWidget(parent)
    {
        setFixedHeight(4);
        setCursor(Qt::PointingHandCursor);
        DSPaint::repaintOnStyleChanges(this);
    }
    void setFraction(double f)
    {
        // Only the lower end is cut here; paintEvent limits the upper end, so 1.2 on a 200-pixel
        // bar fills 200 and not 240. With 0.0 as the first argument a NaN also comes out as 0,
        // because the comparison is false.
        m_fraction = std::max(0.0, f);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r(rect());
        DSPaint::fill(p, DSPaint::capsule(r), DSColor::surfaceInset().resolved());
        if (m_fraction > 0) {
            const QRectF done(r.x(), r.y(), std::min(r.width(), r.width() * m_fraction), r.height());
            // Near the start the filled part is narrower than the bar is high, and its own capsule
            // would stick out past the rounded end of the track. The clip keeps it inside.
            p.setClipPath(DSPaint::capsule(r));
            DSPaint::fill(p, DSPaint::capsule(done), DSColor::opacity(DSColor::Brand::base(), 0.7).resolved());
        }
    }
    void mousePressEvent(QMouseEvent* e) override { seek(e); }
    // Mouse tracking is off by default, so Qt sends moves only while a button is held: this is the
    // drag.
    void mouseMoveEvent(QMouseEvent* e) override { seek(e); }

private:
    // During a drag the position can lie left or right of the widget, since Qt keeps sending moves
    // to the pressed widget; seekFraction() brings it back into range.
    void seek(QMouseEvent* e) { PendingAudioPlayer::shared().seek(seekFraction(e->position().x(), width())); }
    double m_fraction = 0;
};

// On a bar 200 wide, x = 50 gives 0.25, x = -10 gives 0 and x = 230 gives 1. A bar without width
// gives 0 instead of dividing by zero.
double RecordAudioPlayerCard::seekFraction(double x, double barWidth)
{
    if (barWidth <= 0)
        return 0;
    return std::clamp(x / barWidth, 0.0, 1.0);
}

// The page is held as a plain pointer and the handlers call straight into it, so it must outlive
// the card. The texts start empty and get their content in the closing sync(), which uses the
// widgets made here; a new widget that sync() touches has to be created before that call.
RecordAudioPlayerCard::RecordAudioPlayerCard(RecordDetailView* page, QWidget* parent)
    : ShapeFrame(DSColor::surface, 10, fadedToken(DSColor::border, 0.5), 1, parent)
    , m_page(page)
{
    setObjectName(QStringLiteral("audioPlayerCard"));
    setShadow(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 14);
    row->setSpacing(10);

    auto* play
        = new SymbolButton(QStringLiteral("play.fill"), 10, fixedToken(Qt::white), DSColor::Brand::base, -1, this);
    // The member has the base type because SymbolButton is known only inside this file. sync()
    // casts it back, which holds as long as m_play is created as a SymbolButton here.
    m_play = play;
    m_play->setObjectName(QStringLiteral("playButton"));
    connect(m_play, &QAbstractButton::clicked, this, [this] { m_page->togglePlayback(); });
    row->addWidget(m_play);

    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    m_bar = new ProgressBar(this);
    column->addWidget(m_bar);
    auto* times = new QHBoxLayout;
    times->setSpacing(0);
    m_elapsed = new DSText(QString(), DSFont::inter(10, DSFont::Weight::medium), DSColor::textTertiary, this);
    // Digits of equal width keep the time from shifting sideways as the seconds count.
    m_elapsed->setTabularDigits(true);
    m_total = new DSText(QString(), DSFont::inter(10, DSFont::Weight::medium), DSColor::textTertiary, this);
    m_total->setTabularDigits(true);
    times->addWidget(m_elapsed);
    times->addStretch(1);
    times->addWidget(m_total);
    column->addLayout(times);
    row->addLayout(column, 1);

    m_size = new DSText(QString(), DSFont::inter(10, DSFont::Weight::medium), DSColor::textTertiary, this);
    row->addWidget(m_size);

    ChipButton::Look volumeLook;
    volumeLook.symbol = QStringLiteral("speaker.wave.3.fill");
    volumeLook.symbolSize = 11;
    volumeLook.font = DSFont::inter(11);
    volumeLook.foreground = DSColor::textTertiary;
    volumeLook.borderWidth = 0;
    volumeLook.horizontalPadding = 3;
    volumeLook.verticalPadding = 6;
    m_volume = new ChipButton(QString(), volumeLook, this);
    m_volume->setObjectName(QStringLiteral("volumeButton"));
    connect(m_volume, &QAbstractButton::clicked, this, [this] {
        // Held by the page, not by this card: every change of the player
        // (the slider's too) builds the card anew.
        auto* popup = new QWidget(m_page, Qt::Popup);
        // The popup is a child of the page, so without this each click would leave another closed
        // popup behind until the page goes.
        popup->setAttribute(Qt::WA_DeleteOnClose);
        auto* l = new QHBoxLayout(popup);
        l->setContentsMargins(8, 8, 8, 8);
        auto* slider = new QSlider(Qt::Horizontal, popup);
        slider->setRange(0, 100);
        slider->setFixedWidth(80);
        // Set before the signal is connected, so that opening the popup does not write a rounded
        // volume back: 0.333 shows as 33 and would otherwise become 0.33.
        slider->setValue(qRound(PendingAudioPlayer::shared().volume() * 100));
        connect(slider, &QSlider::valueChanged, slider,
            [](int v) { PendingAudioPlayer::shared().setVolume(float(v) / 100.0f); });
        l->addWidget(slider);
        // The arrow keys move the slider at once; Escape closes the popup.
        slider->setFocus();
        // The size has to be settled before the move, which centres the popup over the button and
        // puts it 4 pixels above. With a button 20 wide and a popup 96 wide, the left edge lands
        // at 10 - 48 = -38 from the button's.
        popup->adjustSize();
        popup->move(m_volume->mapToGlobal(QPoint(m_volume->width() / 2 - popup->width() / 2, -popup->height() - 4)));
        popup->show();
    });
    row->addWidget(m_volume);

    auto* exportButton = new SymbolButton(
        QStringLiteral("square.and.arrow.up"), 12, DSColor::textSecondary, DSColor::surfaceSubtle, 6, this);
    exportButton->setToolTip(t("detail.export"));
    exportButton->setObjectName(QStringLiteral("exportAudioButton"));
    connect(exportButton, &QAbstractButton::clicked, this, [this] { m_page->exportAudio(); });
    row->addWidget(exportButton);

    auto* deleteButton = new SymbolButton(
        QStringLiteral("trash"), 11, fadedToken(DSColor::Semantic::error, 0.7), DSColor::surfaceSubtle, 6, this);
    deleteButton->setToolTip(t("detail.deleteAudio"));
    deleteButton->setObjectName(QStringLiteral("deleteAudioButton"));
    DSFocusKeeper::markDestructive(deleteButton);
    connect(deleteButton, &QAbstractButton::clicked, this, [this] { m_page->requestDeleteAudio(); });
    row->addWidget(deleteButton);
    sync();
}

void RecordAudioPlayerCard::sync()
{
    // The player is shared, so its progress, time and duration may belong to another recording.
    // They are read only when the page says that this record is the one playing; otherwise the bar
    // and the elapsed time show 0.
    auto& player = PendingAudioPlayer::shared();
    const bool playing = m_page->isPlayingThis();
    static_cast<SymbolButton*>(m_play)->setSymbol(playing ? QStringLiteral("pause.fill") : QStringLiteral("play.fill"));
    m_bar->setFraction(playing ? player.progress() : 0);
    m_elapsed->setText(RecordDetailView::formatTimeInterval(playing ? player.currentTime() : 0));
    const auto record = m_page->record();
    // While this record is idle the length comes from the record in milliseconds, 90500 giving
    // 90.5 seconds, and is 0 when the page has no record.
    const double total = playing ? player.duration() : (record ? double(record->durationMs()) / 1000.0 : 0);
    m_total->setText(RecordDetailView::formatTimeInterval(total));
    const auto size = m_page->audioFileSize();
    m_size->setVisible(size.has_value());
    m_size->setText(size.value_or(QString()));
    auto look = m_volume->look();
    // The volume icon follows the player whether or not this record is playing. The comparison
    // spares a repaint when the new volume still maps to the same icon.
    if (look.symbol != RecordDetailView::volumeIcon(player.volume())) {
        // The button is small; replacing its look is cheaper than a new widget.
        const_cast<ChipButton::Look&>(m_volume->look()).symbol = RecordDetailView::volumeIcon(player.volume());
        m_volume->update();
    }
}

TagPickerPopover::TagPickerPopover(RecordDetailView* page, QWidget* parent)
    : QWidget(parent, Qt::Popup)
    , m_page(page)
{
    setObjectName(QStringLiteral("tagPickerPopover"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedWidth(320);
    QPalette p = palette();
    p.setColor(QPalette::Window, DSColor::surfaceElevated().resolved());
    setPalette(p);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    layout->addWidget(
        new DSText(t("detail.tags"), DSFont::inter(14, DSFont::Weight::semibold), DSColor::textPrimary, this));
    auto* hint = new DSText(t("detail.chooseOrCreateTag"), DSFont::caption(), DSColor::textSecondary, this);
    // 288 is the popup's fixed width of 320 less the 16-pixel margin on both sides; sync()
    // measures the tag flow with the same number.
    hint->setWrapping(288, 0, Qt::AlignLeft);
    layout->addWidget(hint);

    // These measures are shared by the row's layout and the focus ring of the search field. The
    // ring reaches 10 + 14 + 8 = 32 pixels to the left of the text, 10 to the right and 6 above
    // and below, so changing a value here moves both together.
    constexpr int fieldRadius = 10;
    const QMargins fieldPadding(10, 6, 10, 6);
    const QSize glassSize(14, 14);
    constexpr int glassSpacing = 8;
    auto* field = new ShapeFrame(DSColor::surfaceInset, fieldRadius, fadedToken(DSColor::border, 0.35), 1, this);
    auto* fieldRow = new QHBoxLayout(field);
    fieldRow->setContentsMargins(fieldPadding);
    fieldRow->setSpacing(glassSpacing);
    auto* glass = new DSSymbol(QStringLiteral("magnifyingglass"), 12, DSColor::textTertiary, glassSize, field);
    fieldRow->addWidget(glass);
    m_search = new QLineEdit(field);
    m_search->setObjectName(QStringLiteral("tagSearchField"));
    // The focus ring goes around the field's box, not through it round the bare text.
    DSKeyboardFocus::setShape(m_search, fieldRadius,
        -QMargins(fieldPadding.left() + glassSize.width() + glassSpacing, fieldPadding.top(), fieldPadding.right(),
            fieldPadding.bottom()));
    m_search->setFrame(false);
    m_search->setFont(DSFont::inter(13));
    m_search->setPlaceholderText(t("detail.searchOrCreate"));
    DSPaint::plainFieldColors(m_search);
    m_search->setText(page->tagSearchText());
    // The search of the last time shows again, selected: typing starts a new one.
    m_search->selectAll();
    // textEdited fires for the user's typing and not for setText(), so sync() can write the field
    // without calling itself again.
    connect(m_search, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_page->setTagSearchText(text);
        sync();
    });
    fieldRow->addWidget(m_search, 1);
    layout->addWidget(field);
    // Typing goes into the field as soon as the picker shows.
    m_search->setFocus();

    m_list = new QWidget(this);
    // The layout installs itself on m_list. sync() fetches it again through layout() and casts it
    // to QVBoxLayout, so the type must stay the same.
    new QVBoxLayout(m_list);
    m_list->layout()->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_list);
    sync();
}

void TagPickerPopover::sync()
{
    // Writing the field only on a difference keeps the cursor and selection while the user types,
    // when both texts are already equal.
    if (m_search->text() != m_page->tagSearchText())
        m_search->setText(m_page->tagSearchText());
    // A tag chosen from the keyboard hands the keys to the tag that comes to
    // its place (or the one before it, or the search field, which stays); the
    // tags stay scrolled where they were, with the keys' tag in view.
    const DSScrollPlace place(m_scroll);
    const DSFocusKeeper keeper(this, m_search);
    // Cleared by hand because the old area lives on until its deferred deletion, and because a
    // list without tags makes no new one. The place object above has to be built first, from the
    // old area.
    m_scroll = nullptr;
    auto* listLayout = static_cast<QVBoxLayout*>(m_list->layout());
    while (QLayoutItem* item = listLayout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Hiding takes the old widget off the popup at once, while its deletion waits for the
            // event loop. The layout item is separate: takeAt() hands it over and deleting it
            // leaves the widget alone.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    const auto tags = m_page->tagsToPickFromCatalog();
    const QString search = m_page->tagSearchText().trimmed();
    if (!tags.isEmpty()) {
        auto* scroll = new QScrollArea(m_list);
        // Tab goes from tag to tag; the list is no stop of its own.
        scroll->setFocusPolicy(Qt::NoFocus);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setMaximumHeight(220);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        DSPaint::slimScrollIndicator(scroll->verticalScrollBar());
        auto* flowHost = new QWidget(scroll);
        auto* flow = new FlowLayout(8, flowHost);
        for (const auto& tag : tags) {
            ChipButton::Look look;
            look.font = DSFont::inter(12, DSFont::Weight::medium);
            look.foreground = DSColor::textPrimary;
            look.fill = DSColor::surface;
            look.border = fadedToken(DSColor::border, 0.45);
            look.radius = 8;
            look.horizontalPadding = 12;
            look.verticalPadding = 7;
            auto* chip = new ChipButton(tag->name(), look, flowHost);
            // Named by its tag, so that the keys find the tag again after a rebuild.
            chip->setProperty("focusKey", tag->name());
            chip->keepFocusRingInside();
            const QString name = tag->name();
            // The handler holds a copy of the name, not the tag, which may be gone by the time of
            // the click. The refresh is queued so that the chip is not torn down inside its own
            // click, and it is dropped if the popup is destroyed first.
            connect(chip, &QAbstractButton::clicked, this, [this, name] {
                m_page->pickTag(name);
                QMetaObject::invokeMethod(
                    this, [this] { sync(); }, Qt::QueuedConnection);
            });
            flow->addWidget(chip);
        }
        scroll->setWidget(flowHost);
        // A flow's height depends on its width, so it is asked for the inner 288 pixels. A content
        // height of 60 gives an area of 62; 300 is held at 220 and scrolls.
        const int h = flow->heightForWidth(288);
        scroll->setFixedHeight(std::min(220, h + 2));
        listLayout->addWidget(scroll);
        m_scroll = scroll;
    } else {
        // An empty search means there is nothing to pick; otherwise nothing matched, and the text
        // points to the create row.
        listLayout->addWidget(new DSText(search.isEmpty() ? t("detail.noSavedTags") : t("detail.noMatchesCreateBelow"),
            DSFont::caption(), DSColor::textTertiary, m_list));
    }
    if (m_page->canCreateNewTagFromSearch()) {
        ChipButton::Look look;
        look.symbol = QStringLiteral("plus.circle.fill");
        look.symbolSize = 14;
        look.symbolFrameHeight = 16;
        look.font = DSFont::inter(12, DSFont::Weight::semibold);
        look.foreground = DSColor::Brand::base;
        look.fill = fadedToken(DSColor::Brand::subtle, 0.35);
        look.border = fadedToken(DSColor::Brand::base, 0.25);
        look.radius = 10;
        look.horizontalPadding = 12;
        look.verticalPadding = 12;
        look.spacing = 8;
        // A long search is shortened so the row keeps the popover's width.
        const QString quoted = QFontMetrics(look.font).elidedText(search, Qt::ElideMiddle, 180);
        auto* create = new ChipButton(
            t("detail.createNewTag") + QStringLiteral("  \u201C") + quoted + QStringLiteral("\u201D"), look, m_list);
        create->setObjectName(QStringLiteral("createTagRow"));
        connect(create, &QAbstractButton::clicked, this, [this] { m_page->createTagFromSearchField(); });
        listLayout->addWidget(create);
    }
    // The popup takes its new size before the scroll position is put back. The focus is restored
    // next, and showFocus() comes last because it needs the focused tag to be known.
    adjustSize();
    place.restore(m_scroll);
    keeper.restore();
    place.showFocus(m_scroll);
}
