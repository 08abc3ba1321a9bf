// The widgets of the record page: built once (skeleton) and rebuilt region by
// region whenever the page state or the record changes (rebuildRegions, at
// most once per turn of the event loop). The editors and the speakers view
// live as long as their tab is shown, so typing and renaming are not
// interrupted.
#include "UI/RecordDetail/RecordDetailView.h"

#include "Core/UserDefaults.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Features/History/HistoryCardModel.h"
#include "Localization/InterfaceLocale.h"
#include "Localization/LocalizationManager.h"
#include "Services/PendingQueue/PendingAudioPlayer.h"
#include "Services/Settings/UserSettings.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSFocusKeeper.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Modifiers/DSScreenPlacement.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Panels/DesktopOpening.h"
#include "UI/RecordDetail/DownloadMenuButton.h"
#include "UI/RecordDetail/FlowLayout.h"
#include "UI/RecordDetail/MarkdownSummaryView.h"
#include "UI/RecordDetail/MeetingActionItemsView.h"
#include "UI/RecordDetail/MeetingSpeakersView.h"
#include "UI/RecordDetail/RecordAudioPlayerCard.h"
#include "UI/RecordDetail/RecordBackButton.h"
#include "UI/RecordDetail/RecordDetailWidgets.h"
#include "UI/RecordDetail/RecordingLiveBadge.h"
#include "UI/RecordDetail/RetranscribeSheetContent.h"
#include "UI/Theme/ThemeManager.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

ChipButton::Look badgeLook(DSColorToken fg)
{
    ChipButton::Look look;
    look.font = DSFont::inter(12, DSFont::Weight::medium);
    look.foreground = std::move(fg);
    look.fill = DSColor::surfaceSubtle;
    look.borderWidth = 0;
    look.horizontalPadding = 10;
    look.verticalPadding = 5;
    return look;
}

// A badge that is not a control.
ChipButton* badge(const QString& text, DSColorToken fg, QWidget* parent)
{
    auto* chip = new ChipButton(text, badgeLook(std::move(fg)), parent);
    // The mouse, the Tab key and the cursor shape are all switched off, because a ChipButton is
    // otherwise a button.
    chip->setAttribute(Qt::WA_TransparentForMouseEvents);
    chip->setFocusPolicy(Qt::NoFocus);
    chip->setCursor(Qt::ArrowCursor);
    return chip;
}

// Left and Right on the focused tab choose the tab before or after it.
class TabArrowKeys : public QObject {
public:
    TabArrowKeys(std::function<void(int)> step, QObject* parent)
        : QObject(parent)
        , m_step(std::move(step))
    {
    }

protected:
    // Returning true keeps the arrow key from the tab itself, where Qt would use it to move the
    // focus between buttons. Other keys pass on unchanged.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        // Arrow keys on the number pad carry KeypadModifier, so that one is ignored. Ctrl, Shift
        // or Alt with an arrow is left to others.
        if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        if (key->key() == Qt::Key_Left || key->key() == Qt::Key_Right) {
            m_step(key->key() == Qt::Key_Left ? -1 : 1);
            return true;
        }
        return false;
    }

private:
    std::function<void(int)> m_step;
};

// The plain-text editor of the page: the design system's body font, no frame
// and no background of its own. Tab moves on to the next control, as in the
// page's other fields, instead of typing a tab character.
QPlainTextEdit* makeEditor(QWidget* parent)
{
    auto* editor = new QPlainTextEdit(parent);
    editor->setTabChangesFocus(true);
    editor->setFrameShape(QFrame::NoFrame);
    DSPaint::slimScrollIndicator(editor->verticalScrollBar());
    editor->setFont(DSFont::bodyLarge());
    editor->viewport()->setAutoFillBackground(false);
    editor->setAutoFillBackground(false);
    editor->setMinimumHeight(120);
    editor->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    DSPaint::plainFieldColors(editor);
    return editor;
}

// setWidget() makes the content a child of the scroll area, so callers may create it without a
// parent.
QScrollArea* scrolling(QWidget* content, QWidget* parent)
{
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DSPaint::slimScrollIndicator(scroll->verticalScrollBar());
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    scroll->setWidget(content);
    scroll->setMinimumHeight(160);
    return scroll;
}

// The bar under the page: the window colour over a thin rule.
class ActionBarBackground : public QWidget {
public:
    explicit ActionBarBackground(QWidget* parent)
        : QWidget(parent)
    {
        DSPaint::repaintOnStyleChanges(this);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), DSColor::canvas().resolved());
        QColor rule = DSColor::border().resolved();
        // The two factors leave 0.15 of the border's own alpha, so an opaque border colour gives a
        // rule at 15 percent.
        rule.setAlphaF(rule.alphaF() * 0.5 * 0.3);
        p.fillRect(QRect(0, 0, width(), 1), rule);
    }
};

// The backdrop of the scrolled column. The colour is resolved at each paint, so a style change
// needs no new widget.
class PageBackground : public QWidget {
public:
    explicit PageBackground(QWidget* parent)
        : QWidget(parent)
    {
        DSPaint::repaintOnStyleChanges(this);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), DSColor::canvas().resolved());
    }
};

} // namespace

// Makes the parts that stay for the life of the page: the scrolled column and, below it and
// outside the scrolling, the host of the action bar. rebuildRegions() fills m_columnLayout and
// m_actionBarLayout, so this has to run before it.
void RecordDetailView::buildSkeleton()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    setAutoFillBackground(true);
    DSPaint::repaintOnStyleChanges(this);

    m_scroll = new QScrollArea(this);
    // The column is no stop of its own: it scrolls to the control that Tab reaches.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DSPaint::slimScrollIndicator(m_scroll->verticalScrollBar());
    m_column = new PageBackground(m_scroll);
    m_columnLayout = new QVBoxLayout(m_column);
    m_columnLayout->setContentsMargins(28, 20, 28, 20);
    m_columnLayout->setSpacing(0);
    m_scroll->setWidget(m_column);
    root->addWidget(m_scroll, 1);

    m_actionBarHost = new ActionBarBackground(this);
    m_actionBarLayout = new QVBoxLayout(m_actionBarHost);
    m_actionBarLayout->setContentsMargins(0, 0, 0, 0);
    root->addWidget(m_actionBarHost);

    // Save while the edit row shows; Escape undoes (keyPressEvent).
    m_saveShortcut = new QShortcut(QKeySequence::Save, this, [this] {
        // syncTextSection() shows the row only with unsaved edits and no live recording, so its
        // visibility also decides whether the shortcut may save.
        if (!m_editRow || !m_editRow->isVisible())
            return;
        if (m_selectedVersionIndex == m_mainVersionIndex)
            saveText();
        else
            saveVersionText();
    });
    // The shortcut acts only while the focus is in the page or one of its children, which leaves
    // the save key free for other parts of the window.
    m_saveShortcut->setContext(Qt::WidgetWithChildrenShortcut);
}

void RecordDetailView::keyPressEvent(QKeyEvent* event)
{
    // Escape with a modifier counts as another key. The base class gets these events, so that a
    // parent can still handle them.
    if (event->key() != Qt::Key_Escape || event->modifiers() != Qt::NoModifier) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    // With the row showing, Escape puts the stored text back into the edited one and stays on the
    // page. Once the row is hidden, the next Escape goes on to leave the page.
    if (m_editRow && m_editRow->isVisible() && m_record) {
        if (m_selectedVersionIndex == m_mainVersionIndex)
            setEditedText(m_record->text());
        else if (m_selectedVersionIndex < int(m_versions.size()))
            setEditedVersionText(m_versions[size_t(m_selectedVersionIndex)].text);
        return;
    }
    // Nothing to undo: back to the list, as the back button goes (the owner
    // asks about an edit the row does not offer to undo, e.g. during a recording).
    if (m_showsBackButton)
        leavePage(false);
}

// Takes down the regions and builds them again from the record, top to bottom, keeping the text
// section when its key is unchanged. Focus is noted before the teardown and given back at the very
// end, once the new widgets exist and the tab order is laid. The build methods use m_record
// without checking it at the start, so the return for a page without a record has to stay ahead of
// them.
void RecordDetailView::rebuildRegions()
{
    m_refreshPending = false;
    // The control with the keys goes on having them in the parts built anew
    // (or the control that takes its place does). The text section is built
    // anew only when what it shows changes; while it stays, the keys stay in it.
    QPlainTextEdit* const editor = m_mainEditor ? m_mainEditor : m_versionEditor;
    // Asked before anything is hidden, since Qt takes the focus away from a widget that is being
    // hidden.
    const bool editorFocused = editor && editor->hasFocus();
    // This is the test by which syncTextSection() later decides whether to replace the section.
    // The two must stay alike, or the keeper would hold on to a section that is about to go.
    const bool keepsText = m_record && m_textSection && textSectionKey() == m_textSectionKey;
    const DSFocusKeeper keeper(this, keepsText ? m_textSection : nullptr);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, DSColor::canvas().resolved());
    setPalette(pal);

    for (QWidget* w : std::as_const(m_regionWidgets)) {
        // The old widgets leave the layout and the screen now, while the deletion waits for the
        // event loop, so a handler of such a widget that is still running can finish.
        m_columnLayout->removeWidget(w);
        w->hide();
        w->deleteLater();
    }
    m_regionWidgets.clear();
    // Keep the text section; take every other item (spacers too) out.
    while (m_columnLayout->count() > 0) {
        // Deleting a layout item does not delete the widget in it. The text section therefore
        // survives, out of the layout, until it is added again below the new regions.
        QLayoutItem* item = m_columnLayout->takeAt(0);
        delete item;
    }
    // The host and its background stay; just the bar inside is replaced. It was added directly to
    // this layout and not listed in m_regionWidgets, so it is removed here.
    while (QLayoutItem* item = m_actionBarLayout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    if (!m_record) {
        if (m_textSection) {
            m_textSection->hide();
            m_textSection->deleteLater();
            m_textSection = nullptr;
        }
        // The card was one of the regions just scheduled for deletion, so the pointer must not be
        // used any longer.
        m_audioCard = nullptr;
        return;
    }

    // A builder with nothing to show returns null, as the two banners do, and leaves no gap of its
    // own. The others are listed in m_regionWidgets, by which the next rebuild finds and removes
    // them.
    auto addRegion = [this](QWidget* w) {
        if (!w)
            return;
        m_regionWidgets.append(w);
        m_columnLayout->addWidget(w);
    };

    addRegion(buildHeader());
    m_columnLayout->addSpacing(14);
    addRegion(buildTags());
    addRegion(buildMismatchBanner());
    const bool hasAudio = m_record->hasAudioOnDisk();
    if (hasAudio) {
        m_columnLayout->addSpacing(18);
        m_audioCard = new RecordAudioPlayerCard(this, m_column);
        addRegion(m_audioCard);
    } else {
        m_audioCard = nullptr;
    }
    const QString status = m_record->status();
    // A meeting gets its tabs even with a single version; another record needs at least two, as
    // there is nothing to switch between otherwise. While recording or processing the row is left
    // out for both.
    const bool showTabs = (m_versions.size() > 1 || m_record->isMeetingMode())
        && status != QLatin1String(TranscriptionRecord::StatusRecording)
        && status != QLatin1String(TranscriptionRecord::StatusProcessing);
    if (showTabs) {
        m_columnLayout->addSpacing(hasAudio ? 24 : 18);
        addRegion(buildVersionTabs());
    }
    m_columnLayout->addSpacing(22);
    addRegion(buildStatusBanner());
    // Runs after the other regions are in place. The section is then added last with the stretch,
    // so it takes the height that the regions above leave over.
    syncTextSection(editorFocused);
    if (m_textSection)
        m_columnLayout->addWidget(m_textSection, 1);

    m_actionBarLayout->addWidget(buildActionBar());
    // Reading order, right after the page itself (which the window focuses
    // when it opens a page): parts top to bottom, inside each the order in
    // which it was built (left to right). New widgets join the end of their
    // window's road, so the road is laid again after every rebuild.
    const QList<QWidget*> parts = QList<QWidget*>(m_regionWidgets) << m_textSection << m_actionBarHost;
    QList<QWidget*> stops;
    for (QWidget* part : parts)
        stops << DSFocusKeeper::tabStops(part, DSFocusKeeper::Order::built);
    DSFocusKeeper::layTabRoad(stops, this);
    // An open tag picker follows the record's tags and the catalogue.
    if (m_tagPicker)
        m_tagPicker->sync();
    // A text section kept, or an editor built anew that took the focus over
    // (syncTextSection), already has the keys; a popup still open keeps them
    // until it goes.
    keeper.restore();
}

QWidget* RecordDetailView::buildHeader()
{
    auto* row = new QWidget(m_column);
    row->setObjectName(QStringLiteral("recordHeader"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(10);
    if (m_showsBackButton) {
        auto* back = makeRecordBackButton(row);
        connect(back, &QAbstractButton::clicked, this, [this] { leavePage(false); });
        h->addWidget(back);
    }
    if (isLiveRecording())
        h->addWidget(new RecordingLiveBadge(row));
    h->addStretch(1);
    // The date reads as on the record's history card. The badges are read, not
    // decoration: all of them are in the secondary text colour, which stands
    // out 4.5:1 from their fill.
    h->addWidget(badge(HistoryCardModel::creationTimeText(m_record->createdAt(), interfaceLocale()),
        DSColor::textSecondary, row));
    h->addWidget(badge(formatDuration(m_record->durationMs()), DSColor::textSecondary, row));
    h->addWidget(badge(QStringLiteral("%1w").arg(m_record->wordCount()), DSColor::textSecondary, row));
    const auto language = m_record->languageDetected();
    // "auto" names no language, so it gets no badge, and neither does a missing or empty value. A
    // code such as "en" is shown as "EN".
    if (language && !language->isEmpty() && *language != QLatin1String("auto"))
        h->addWidget(badge(language->toUpper(), DSColor::textSecondary, row));

    const bool favorite = m_record->isFavorite();
    ChipButton::Look star;
    star.symbol = favorite ? QStringLiteral("star.fill") : QStringLiteral("star");
    star.symbolSize = 16;
    star.symbolFrameHeight = 18;
    star.font = DSFont::inter(12);
    star.foreground = favorite ? fixedToken(QColor(255, 204, 0)) : fadedToken(DSColor::textTertiary, 0.5);
    star.borderWidth = 0;
    star.horizontalPadding = 2;
    star.verticalPadding = 2;
    auto* starButton = new ChipButton(QString(), star, row);
    starButton->setObjectName(QStringLiteral("favoriteButton"));
    starButton->setToolTip(favorite ? t("detail.unfavorite") : t("detail.favorite"));
    // The record is checked again because it can be gone by the time of the click. Icon and
    // tooltip were fixed when the button was built, so the star changes with the next rebuild and
    // not here.
    connect(starButton, &QAbstractButton::clicked, this, [this] {
        if (!m_record)
            return;
        m_record->toggleFavorite();
        saveContext();
    });
    h->addWidget(starButton);
    return row;
}

// Lines up the source app, the meeting mark, the tags and the add button, in that order, wrapping
// to the width. The first two chips only inform: clicks pass through them and Tab skips them.
QWidget* RecordDetailView::buildTags()
{
    auto* host = new QWidget(m_column);
    host->setObjectName(QStringLiteral("tagsRow"));
    auto* flow = new FlowLayout(8, host);
    flow->setContentsMargins(0, 4, 0, 4);
    auto chipLook = [](DSColorToken fg, DSColorToken fill, DSColorToken border) {
        ChipButton::Look look;
        look.font = DSFont::inter(11, DSFont::Weight::semibold);
        look.foreground = std::move(fg);
        look.fill = std::move(fill);
        look.border = std::move(border);
        return look;
    };
    // The chip reads sourceApp() without a further check, so showsSourceAppChip() may be true only
    // when the record has one.
    if (showsSourceAppChip()) {
        auto look = chipLook(DSColor::textSecondary, DSColor::surfaceSubtle, fadedToken(DSColor::border, 0.3));
        look.symbol = QStringLiteral("app.dashed");
        auto* chip = new ChipButton(*m_record->sourceApp(), look, host);
        chip->setAttribute(Qt::WA_TransparentForMouseEvents);
        chip->setFocusPolicy(Qt::NoFocus);
        flow->addWidget(chip);
    }
    if (m_record->isMeetingMode()) {
        const QColor green = QColor::fromRgbF(0.2f, 0.65f, 0.35f);
        QColor fill = green;
        fill.setAlphaF(0.1);
        QColor border = green;
        border.setAlphaF(0.25);
        auto look = chipLook(fixedToken(green), fixedToken(fill), fixedToken(border));
        look.symbol = QStringLiteral("person.2.wave.2");
        auto* chip = new ChipButton(t("history.meeting"), look, host);
        chip->setAttribute(Qt::WA_TransparentForMouseEvents);
        chip->setFocusPolicy(Qt::NoFocus);
        flow->addWidget(chip);
    }
    for (const QString& name : visibleTagNames()) {
        auto look = chipLook(DSColor::Brand::text, DSColor::Brand::subtle, fadedToken(DSColor::Brand::base, 0.12));
        look.trailingSymbol = QStringLiteral("xmark");
        look.trailingSymbolSize = 8;
        look.trailingColor = fadedToken(DSColor::Brand::text, 0.6);
        auto* chip = new ChipButton(QLatin1Char('#') + name, look, host);
        chip->setObjectName(QStringLiteral("tagChip"));
        // Names the chip by its tag, so that the focus can find the same tag among the chips of
        // the next rebuild.
        chip->setProperty("focusKey", name);
        chip->setCursor(Qt::ArrowCursor);
        // Its remove mark is its one control; from the keyboard the chip is it.
        chip->setKeyboardPressesTrailing(true);
        // Just the cross removes the tag; a click on the rest of the chip has no handler. The name
        // is captured by value because the list it comes from is temporary.
        connect(chip, &ChipButton::trailingClicked, this, [this, name] { removeTag(name); });
        flow->addWidget(chip);
    }
    auto addLook = chipLook(
        DSColor::Brand::base, fadedToken(DSColor::Brand::subtle, 0.45), fadedToken(DSColor::Brand::base, 0.22));
    addLook.symbol = QStringLiteral("tag.fill");
    auto* add = new ChipButton(t("detail.tags"), addLook, host);
    add->setObjectName(QStringLiteral("addTagButton"));
    add->setToolTip(t("detail.tagsHelp"));
    connect(add, &QAbstractButton::clicked, this, [this, add] {
        openTagPicker();
        // Without a record openTagPicker() makes no picker, hence the check. The picker is placed
        // 6 pixels below the button, and one that is already open is moved there as well.
        if (m_tagPicker)
            DSScreenPlacement::place(m_tagPicker, add->mapToGlobal(QPoint(0, add->height() + 6)), add);
    });
    flow->addWidget(add);
    return host;
}

// Keeps to one picker at a time: an open one is brought up to date instead of being replaced. The
// page is passed twice, as the source of the tags and as the parent.
void RecordDetailView::openTagPicker()
{
    if (!m_record)
        return;
    if (m_tagPicker) {
        m_tagPicker->sync();
        return;
    }
    m_tagPicker = new TagPickerPopover(this, this);
    m_tagPicker->show();
}

QWidget* RecordDetailView::buildMismatchBanner()
{
    if (!showsLanguageMismatchBanner())
        return nullptr;
    // The outer widget carries the 8-pixel gap above the banner, so the gap comes and goes
    // together with it.
    auto* outer = new QWidget(m_column);
    outer->setObjectName(QStringLiteral("languageMismatchBanner"));
    auto* v = new QVBoxLayout(outer);
    v->setContentsMargins(0, 8, 0, 0);
    auto* banner = new ShapeFrame(
        fadedToken(DSColor::Semantic::warning, 0.05), 12, fadedToken(DSColor::Semantic::warning, 0.12), 0.5, outer);
    auto* h = new QHBoxLayout(banner);
    h->setContentsMargins(12, 10, 12, 10);
    h->setSpacing(12);
    auto* titleGroup = new QHBoxLayout;
    titleGroup->setSpacing(6);
    titleGroup->addWidget(new DSSymbol(
        QStringLiteral("exclamationmark.triangle.fill"), 11, DSColor::Semantic::warning, QSize(14, 14), banner));
    titleGroup->addWidget(
        new DSText(t("detail.languageMismatch.title"), DSFont::caption(), DSColor::textSecondary, banner));
    h->addLayout(titleGroup);

    auto buttonLook = [](DSColorToken fg, DSColorToken fill) {
        ChipButton::Look look;
        look.font = DSFont::inter(12, DSFont::Weight::medium);
        look.foreground = std::move(fg);
        look.fill = std::move(fill);
        look.borderWidth = 0;
        look.horizontalPadding = 8;
        look.verticalPadding = 5;
        return look;
    };
    // Passed on as callables and not as colours, so the theme's palette is read whenever the token
    // is called and a change of theme is followed.
    auto accent = [] { return ThemeManager::palette().accent; };
    auto surface = [] { return ThemeManager::palette().surface; };
    // Transcribing again needs the sound, so the button is left out when the audio is no longer on
    // disk. The language is read at the click, with "auto" standing in when none was detected.
    if (m_record->hasAudioOnDisk()) {
        auto look = buttonLook(accent, fadedToken(accent, 0.08));
        look.symbol = QStringLiteral("arrow.clockwise");
        auto* retranscribe = new ChipButton(t("detail.languageMismatch.retranscribe"), look, banner);
        retranscribe->setObjectName(QStringLiteral("mismatchRetranscribe"));
        connect(retranscribe, &QAbstractButton::clicked, this, [this] {
            if (m_record)
                openRetranscribeSheet(m_record->mismatchDetectedLanguage().value_or(QStringLiteral("auto")));
        });
        h->addWidget(retranscribe);
    }
    const auto detected = m_record->mismatchDetectedLanguage();
    // Offered only when it would change something: with "de" detected and "de" already the primary
    // language, the button is left out. The code is copied because the handler runs long after
    // this local value is gone.
    if (detected && *detected != UserSettings::shared().primaryLanguage()) {
        auto look = buttonLook(DSColor::textSecondary, surface);
        look.symbol = QStringLiteral("globe");
        auto* change = new ChipButton(t("detail.languageMismatch.changeLanguage"), look, banner);
        change->setObjectName(QStringLiteral("mismatchChangeLanguage"));
        const QString code = *detected;
        connect(change, &QAbstractButton::clicked, this, [this, code] { showLanguagePickerSheet(code); });
        h->addWidget(change);
    }
    h->addStretch(1);
    ChipButton::Look closeLook = buttonLook(DSColor::textTertiary, fadedToken(surface, 0.5));
    closeLook.symbol = QStringLiteral("xmark");
    closeLook.horizontalPadding = 3;
    closeLook.verticalPadding = 3;
    closeLook.symbolFrameHeight = 14;
    auto* close = new ChipButton(QString(), closeLook, banner);
    close->setObjectName(QStringLiteral("mismatchDismiss"));
    connect(close, &QAbstractButton::clicked, this, &RecordDetailView::dismissLanguageMismatch);
    h->addWidget(close);
    v->addWidget(banner);
    return outer;
}

// Nests a frame of chips in a holder inside a scroll area without bars. The stretch behind the
// frame keeps the tabs at their natural width on the left instead of spreading them over the page.
QWidget* RecordDetailView::buildVersionTabs()
{
    auto* strip = new QScrollArea(m_column);
    strip->setObjectName(QStringLiteral("versionTabs"));
    // One stop for the row, the chosen tab; the arrow keys choose another.
    strip->setFocusPolicy(Qt::NoFocus);
    strip->setFrameShape(QFrame::NoFrame);
    strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setWidgetResizable(true);
    strip->viewport()->setAutoFillBackground(false);
    strip->setAutoFillBackground(false);
    auto* holder = new QWidget(strip);
    holder->setAutoFillBackground(false);
    auto* holderRow = new QHBoxLayout(holder);
    holderRow->setContentsMargins(0, 0, 0, 0);
    auto* frame = new ShapeFrame(DSColor::surfaceSubtle, 10, {}, 0, holder);
    auto* h = new QHBoxLayout(frame);
    h->setContentsMargins(2, 2, 2, 2);
    h->setSpacing(0);
    // One filter serves all chips and belongs to the strip, so it goes with them at the next
    // rebuild. The selected index is read at the key press, and there is no wrapping: Left on tab
    // 0 gives -1 and is ignored.
    auto* arrows = new TabArrowKeys(
        [this](int step) {
            const int i = m_selectedVersionIndex + step;
            if (i >= 0 && i < int(m_versions.size()))
                switchToVersion(i);
        },
        strip);
    for (int i = 0; i < int(m_versions.size()); ++i) {
        const TextVersion& v = m_versions[size_t(i)];
        const bool selected = i == m_selectedVersionIndex;
        ChipButton::Look look;
        if (v.prompt)
            look.symbol = QStringLiteral("sparkles");
        look.font = DSFont::inter(11, DSFont::Weight::medium);
        look.foreground = selected ? DSColor::Brand::text : DSColor::textSecondary;
        // Both branches are spelled out as DSColorToken, since a colour function and an empty
        // brace have no common type for the conditional. The empty token means no fill.
        look.fill = selected ? DSColorToken(DSColor::Brand::subtle) : DSColorToken {};
        look.borderWidth = 0;
        look.radius = 8;
        look.spacing = 3;
        look.opacity = selected ? 1.0 : 0.8;
        auto* chip = new ChipButton(v.label, look, frame);
        chip->setObjectName(QStringLiteral("versionTab"));
        chip->setProperty("versionIndex", i);
        // With the other chips out of the Tab order, the row is a single stop. The tab order is
        // laid again after each rebuild, which moves that stop to the newly chosen tab.
        chip->setFocusPolicy(selected ? Qt::TabFocus : Qt::NoFocus);
        chip->keepFocusRingInside();
        chip->installEventFilter(arrows);
        // A click on the tab already shown is ignored, so switchToVersion() does not run for it.
        connect(chip, &QAbstractButton::clicked, this, [this, i] {
            if (i != m_selectedVersionIndex)
                switchToVersion(i);
        });
        h->addWidget(chip);
    }
    holderRow->addWidget(frame);
    holderRow->addStretch(1);
    strip->setWidget(holder);
    // Left to itself a scroll area would ask for a height of its own. The strip takes the frame's
    // height plus 2 pixels instead.
    strip->setFixedHeight(frame->sizeHint().height() + 2);
    return strip;
}

// A running recording gets the live badge alone. Other states are looked up in the table below,
// and one that is not listed, such as a finished record, returns null so that no banner appears.
QWidget* RecordDetailView::buildStatusBanner()
{
    const QString status = m_record->status();
    if (status == QLatin1String(TranscriptionRecord::StatusRecording)) {
        auto* row = new QWidget(m_column);
        row->setObjectName(QStringLiteral("statusBanner"));
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 12);
        h->addWidget(new RecordingLiveBadge(row));
        h->addStretch(1);
        return row;
    }
    struct Form {
        const char* status;
        const char* symbol; // nullptr: spinner
        const char* key;
        DSColorToken tint;
    };
    // Built on each call because the text of the pending state depends on pendingStatusKey(). A
    // further state with a banner needs just one more row here.
    const Form forms[] = {
        {TranscriptionRecord::StatusProcessing, nullptr, "detail.processingStatus", DSColor::Brand::base},
        {TranscriptionRecord::StatusDiarizing, nullptr, "detail.diarizingDesc", DSColor::Semantic::warning},
        {TranscriptionRecord::StatusPendingTranscription, nullptr, pendingStatusKey(), DSColor::Semantic::warning},
        {TranscriptionRecord::StatusUnrecognized, "waveform.slash", "detail.noSpeechDetected",
            DSColor::Semantic::warning},
        {TranscriptionRecord::StatusTranscriptionFailed, "exclamationmark.triangle.fill", "detail.transcriptionFailed",
            DSColor::Semantic::error},
    };
    for (const Form& form : forms) {
        if (status != QLatin1String(form.status))
            continue;
        auto* outer = new QWidget(m_column);
        outer->setObjectName(QStringLiteral("statusBanner"));
        auto* v = new QVBoxLayout(outer);
        v->setContentsMargins(0, 0, 0, 12);
        auto* card = new ShapeFrame(fadedToken(form.tint, 0.08), 8, {}, 0, outer);
        auto* h = new QHBoxLayout(card);
        h->setContentsMargins(12, 12, 12, 12);
        h->setSpacing(8);
        if (form.symbol)
            h->addWidget(new DSSymbol(QString::fromLatin1(form.symbol), 14, form.tint, QSize(16, 16), card));
        else
            h->addWidget(new SpinnerMark(14, card));
        h->addWidget(new DSText(t(form.key), DSFont::body(), form.tint, card));
        h->addStretch(1);
        v->addWidget(card);
        return outer;
    }
    return nullptr;
}

// Names what the text section shows: a kind, followed by the content for kinds whose widgets are
// filled once. Editors leave their text out, so typing never changes the key and never replaces
// the editor, while a new summary does get a new view. buildTextSection() picks its branch by the
// same prefixes, so the two have to be changed together.
QString RecordDetailView::textSectionKey() const
{
    const bool meeting = m_record->isMeetingMode();
    // The summary and action-item tabs are recognised by their translated label, so the labels in
    // m_versions must be made from the same localization keys.
    const QString label = selectedLabel();
    const int index = m_selectedVersionIndex;
    const bool recording = isLiveRecording();
    QString key;
    // The speakers tab has three forms: nothing yet while speakers are being identified, the
    // speakers view once there are segments, and the plain text otherwise. The segment data goes
    // in as Base64, which turns arbitrary bytes into text without loss, so changed segments give a
    // changed key.
    if (meeting && isSpeakersTab()) {
        if (m_record->status() == QLatin1String(TranscriptionRecord::StatusDiarizing) && !hasMeetingSegments())
            key = QStringLiteral("empty");
        else if (hasMeetingSegments())
            key = QStringLiteral("speakers:")
                + QString::fromUtf8(m_record->meetingSegmentsData().value_or(QByteArray()).toBase64());
        else
            key = QStringLiteral("speakersText:") + m_record->text();
    } else if (meeting && label == t("detail.tabActionItems")) {
        key = QStringLiteral("actions:") + currentText();
    } else if (meeting && label == t("detail.tabSummary")) {
        key = QStringLiteral("summary:") + currentText();
    } else if (!meeting && index == m_mainVersionIndex) {
        key = QStringLiteral("main");
    } else if (meeting) {
        // The recording flag is part of the key, "readonly:1:" against "readonly:0:", because the
        // branch builds different widgets during a recording. Its end therefore replaces the
        // section even when the text stays the same.
        key = QStringLiteral("readonly:%1:").arg(recording) + currentText();
    } else {
        const bool inList = index >= 0 && index < int(m_versions.size());
        // The version's id is used and not its position, so the editor stays when the list around
        // it changes. An index outside the list leaves just "version:", which gives an editor
        // without the prompt line.
        key = QStringLiteral("version:") + (inList ? m_versions[size_t(index)].id.toString() : QString());
    }
    return key;
}

// Replaces the section if its key has changed, then writes the page state into the live widgets,
// and last puts cursor, focus and scroll back. Whether the old editor had the keys is passed in,
// because the caller had to ask before its teardown.
void RecordDetailView::syncTextSection(bool editorFocused)
{
    const QString key = textSectionKey();
    const bool recording = isLiveRecording();

    // An editor built anew for the same text (another interface language or
    // appearance, or the text's tab changing role) takes over where the old
    // one was: the keyboard focus, the cursor and the scroll.
    struct EditorPlace {
        QString text;
        bool focused = false;
        int anchor = 0;
        int position = 0;
        int scroll = 0;
    };
    std::optional<EditorPlace> place;
    if (key != m_textSectionKey || !m_textSection) {
        // Read before the pointers below are cleared. A page shows at most one of the two editors,
        // so whichever exists is the one to remember.
        if (QPlainTextEdit* old = m_mainEditor ? m_mainEditor : m_versionEditor) {
            const QTextCursor cursor = old->textCursor();
            place = EditorPlace {old->toPlainText(), editorFocused, cursor.anchor(), cursor.position(),
                old->verticalScrollBar()->value()};
        }
        if (m_textSection) {
            m_columnLayout->removeWidget(m_textSection);
            m_textSection->hide();
            m_textSection->deleteLater();
        }
        // buildTextSection() sets only the pointers of the kind it builds. One left over from the
        // old section would be taken for a live widget further down, although it is about to be
        // deleted.
        m_mainEditor = nullptr;
        m_versionEditor = nullptr;
        m_editRow = nullptr;
        m_speakersView = nullptr;
        // Stored first because buildTextSection() reads m_textSectionKey to choose what to build.
        m_textSectionKey = key;
        m_textSection = buildTextSection();
    }

    // Keep the live widgets in step with the page state.
    if (m_mainEditor) {
        // While the user types, both texts are equal and the editor is left alone; setPlainText()
        // would reset the cursor and the undo history. When the page changed the text, the blocker
        // keeps the write from coming back as an edit through textChanged.
        if (m_mainEditor->toPlainText() != m_editedText) {
            const QSignalBlocker block(m_mainEditor);
            m_mainEditor->setPlainText(m_editedText);
        }
        m_mainEditor->setEnabled(!recording);
    }
    if (m_versionEditor && m_versionEditor->toPlainText() != m_editedVersionText) {
        const QSignalBlocker block(m_versionEditor);
        m_versionEditor->setPlainText(m_editedVersionText);
    }
    // The row exists from the start and is only shown or hidden, so the editor is not rebuilt with
    // the first typed letter.
    if (m_editRow)
        m_editRow->setVisible(hasUnsavedEdits() && !recording);
    if (m_speakersView)
        m_speakersView->setSpeakerNames(m_localSpeakerNames);
    QPlainTextEdit* editor = m_mainEditor ? m_mainEditor : m_versionEditor;
    // The place is restored only for the very same text. After a switch to another version the old
    // positions would point to unrelated words or past the end.
    if (place && editor && editor->toPlainText() == place->text) {
        QTextCursor cursor = editor->textCursor();
        // Setting the anchor first and then moving with KeepAnchor restores the selection in its
        // old direction: anchor 8 and position 3 select 3 to 8 with the cursor at 3.
        cursor.setPosition(place->anchor);
        cursor.setPosition(place->position, QTextCursor::KeepAnchor);
        editor->setTextCursor(cursor);
        // The editor is disabled during a recording, and a disabled widget cannot take the
        // keyboard focus.
        if (place->focused && editor->isEnabled())
            editor->setFocus(Qt::OtherFocusReason);
        // The scroll range is known once the new section is laid out.
        QPointer<QPlainTextEdit> scrolled(editor);
        const int scroll = place->scroll;
        QMetaObject::invokeMethod(
            editor,
            [scrolled, scroll] {
                if (scrolled)
                    scrolled->verticalScrollBar()->setValue(scroll);
            },
            Qt::QueuedConnection);
    }
}

// Builds the widgets for the kind named by m_textSectionKey and sets the member pointers that go
// with it. The last branch takes the "version:" keys. The caller must have stored the new key and
// cleared the old pointers, as syncTextSection() does.
QWidget* RecordDetailView::buildTextSection()
{
    auto* section = new QWidget(m_column);
    section->setObjectName(QStringLiteral("textSection"));
    auto* v = new QVBoxLayout(section);
    v->setContentsMargins(0, 0, 0, 0);
    const QString& key = m_textSectionKey;

    // Makes the Undo and Save row shared by both editors and records it in m_editRow. It is not
    // hidden here: syncTextSection() sets its visibility right after the section is built.
    auto editRow = [this, section](std::function<void()> undo, std::function<void()> save) {
        auto* row = new QWidget(section);
        row->setObjectName(QStringLiteral("editRow"));
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(8);
        h->addStretch(1);
        auto* undoButton
            = new DSButton(t("detail.undo"), std::nullopt, DSButtonVariant::ghost, DSButtonSize::sm, false, false, row);
        undoButton->setObjectName(QStringLiteral("undoButton"));
        auto* saveButton = new DSBrandButton(t("common.save"), std::nullopt, DSButtonSize::sm, false, row);
        saveButton->setObjectName(QStringLiteral("saveButton"));
        // The row goes once nothing is left to save: keys that acted on it go
        // back to the text it saved or undid.
        const auto thenToEditor = [row, section](std::function<void()> action) {
            return [row, section, action = std::move(action)] {
                // Both are looked up before the action runs, since the action can hide the row and
                // so move the focus. If the focus was elsewhere, it is left there, and a deleted
                // editor reads as null.
                const bool keys = row->isAncestorOf(QApplication::focusWidget());
                const QPointer<QPlainTextEdit> editor = section->findChild<QPlainTextEdit*>();
                action();
                if (keys && editor)
                    editor->setFocus(Qt::OtherFocusReason);
            };
        };
        connect(undoButton, &QAbstractButton::clicked, this, thenToEditor(std::move(undo)));
        connect(saveButton, &QAbstractButton::clicked, this, thenToEditor(std::move(save)));
        h->addWidget(undoButton);
        h->addWidget(dsCenteredOnShape(saveButton, row));
        m_editRow = row;
        return row;
    };

    // Nothing to show yet: the status banner above the section already says that the speakers are
    // being identified.
    if (key == QLatin1String("empty")) {
        v->addStretch(1);
    } else if (key.startsWith(QLatin1String("speakers:"))) {
        // Segments that cannot be read give an empty view. Renamed speakers go to the page, and
        // the page's names come back to the same view through syncTextSection(), so a rename does
        // not need a new one.
        m_speakersView = new MeetingSpeakersView(
            m_record->meetingSegments().value_or(std::vector<MeetingSegment>()), m_localSpeakerNames, section);
        connect(m_speakersView, &MeetingSpeakersView::speakerNamesEdited, this,
            [this](const QMap<QString, QString>& names) { setLocalSpeakerNames(names); });
        v->addWidget(m_speakersView, 1);
    } else if (key.startsWith(QLatin1String("speakersText:"))) {
        auto* content = new QWidget;
        auto* cv = new QVBoxLayout(content);
        cv->setContentsMargins(0, 8, 0, 8);
        cv->addWidget(
            new SelectableText(m_record->text(), DSFont::bodyLarge(), DSColor::textPrimary, Qt::PlainText, content));
        cv->addStretch(1);
        v->addWidget(scrolling(content, section), 1);
    } else if (key.startsWith(QLatin1String("actions:"))) {
        auto* content = new QWidget;
        auto* cv = new QVBoxLayout(content);
        cv->setContentsMargins(0, 8, 0, 8);
        cv->addWidget(new MeetingActionItemsView(currentText(), content));
        v->addWidget(scrolling(content, section), 1);
    } else if (key.startsWith(QLatin1String("summary:"))) {
        auto* content = new QWidget;
        auto* cv = new QVBoxLayout(content);
        cv->setContentsMargins(0, 8, 0, 8);
        cv->addWidget(new MarkdownSummaryView(currentText(), content));
        v->addWidget(scrolling(content, section), 1);
    } else if (key == QLatin1String("main")) {
        v->setSpacing(12);
        m_mainEditor = makeEditor(section);
        m_mainEditor->setObjectName(QStringLiteral("mainEditor"));
        // Filled before the signal is connected, so the first text does not count as an edit.
        m_mainEditor->setPlainText(m_editedText);
        connect(
            m_mainEditor, &QPlainTextEdit::textChanged, this, [this] { setEditedText(m_mainEditor->toPlainText()); });
        v->addWidget(m_mainEditor, 1);
        v->addWidget(editRow(
            [this] {
                if (m_record)
                    setEditedText(m_record->text());
            },
            [this] { saveText(); }));
    } else if (key.startsWith(QLatin1String("readonly:"))) {
        v->setSpacing(8);
        const QString text = currentText();
        auto* content = new QWidget;
        auto* cv = new QVBoxLayout(content);
        cv->setContentsMargins(0, 0, 0, 0);
        // A recording that has just begun may have no text yet, so the note about an empty
        // recording waits until it is over.
        if (text.isEmpty() && !isLiveRecording()) {
            QFont italic = DSFont::bodyLarge();
            italic.setItalic(true);
            cv->addWidget(
                new SelectableText(t("history.emptyRecording"), italic, DSColor::textDisabled, Qt::PlainText, content));
        } else {
            cv->addWidget(new SelectableText(isLiveRecording() ? text + QLatin1Char(' ') : text, DSFont::bodyLarge(),
                DSColor::textPrimary, Qt::PlainText, content));
        }
        cv->addStretch(1);
        v->addWidget(scrolling(content, section), 1);
    } else {
        v->setSpacing(8);
        const int i = m_selectedVersionIndex;
        // The index is checked because this branch also serves a selection outside the list. The
        // line with prompt and model is shown for versions made from a prompt; the others start
        // right with the editor.
        if (i >= 0 && i < int(m_versions.size()) && m_versions[size_t(i)].prompt) {
            const TextVersion& version = m_versions[size_t(i)];
            auto* header = new QWidget(section);
            auto* h = new QHBoxLayout(header);
            h->setContentsMargins(0, 0, 0, 4);
            h->setSpacing(6);
            h->addWidget(new DSSymbol(
                QStringLiteral("sparkles"), 11, [] { return ThemeManager::palette().accent; }, QSize(13, 13), header));
            auto* prompt = new DSText(t("detail.prompt") + QLatin1Char(' ') + *version.prompt, DSFont::caption(),
                DSColor::textSecondary, header);
            h->addWidget(prompt, 1);
            if (version.modelUsed)
                h->addWidget(new DSText(
                    QStringLiteral("\u00B7 ") + *version.modelUsed, DSFont::caption(), DSColor::textTertiary, header));
            v->addWidget(header);
        }
        m_versionEditor = makeEditor(section);
        m_versionEditor->setObjectName(QStringLiteral("versionEditor"));
        m_versionEditor->setPlainText(m_editedVersionText);
        connect(m_versionEditor, &QPlainTextEdit::textChanged, this,
            [this] { setEditedVersionText(m_versionEditor->toPlainText()); });
        v->addWidget(m_versionEditor, 1);
        v->addWidget(editRow(
            [this] {
                // The selection is read at the click, not when the row was built, and checked
                // again so that the text of a version is never put back for the main tab or an
                // index outside the list.
                const int i = m_selectedVersionIndex;
                if (i != m_mainVersionIndex && i >= 0 && i < int(m_versions.size()))
                    setEditedVersionText(m_versions[size_t(i)].text);
            },
            [this] { saveVersionText(); }));
    }
    return section;
}

// Puts the AI button, or for a meeting the download menu, on the left and the general actions on
// the right. Nearly all state is fixed at build time, so a change such as the end of a recording
// shows with the next rebuild. During a live recording the buttons are disabled.
QWidget* RecordDetailView::buildActionBar()
{
    auto* bar = new QWidget(m_actionBarHost);
    bar->setObjectName(QStringLiteral("actionBar"));
    auto* h = new QHBoxLayout(bar);
    h->setContentsMargins(28, 10, 28, 10);
    h->setSpacing(8);
    const bool live = isLiveRecording();
    if (!m_record->isMeetingMode()) {
        auto* ai = new DSBrandButton(t("detail.aiProcess"), QStringLiteral("sparkles"), DSButtonSize::sm, false, bar);
        ai->setObjectName(QStringLiteral("aiButton"));
        // There must be text to work on, and the factory that makes the AI sheet has to be set;
        // without it the button stays disabled.
        const bool disabled = m_record->text().isEmpty() || live || !m_aiSheetFactory;
        ai->setEnabled(!disabled);
        connect(ai, &QAbstractButton::clicked, this, [this] {
            // Checked again at the click, because record and sheet can change after the bar was
            // built. m_sheet is shared by the page's sheets, so one that is open keeps a second
            // from opening.
            if (m_sheet || !m_record || !m_aiSheetFactory)
                return;
            QPointer<RecordDetailView> self(this);
            const QUuid recordId = m_recordId;
            QDialog* sheet = m_aiSheetFactory(
                m_record,
                [self, recordId](const CommandTestResult& result, const QString& prompt, const QString& label) {
                    // The answer goes to the record found again by its id: a
                    // record deleted (or a page closed) meanwhile gets nothing.
                    if (self && self->m_record && self->m_record->id() == recordId)
                        self->addAIVersion(result, prompt, label);
                },
                this);
            // The factory may return no sheet; m_sheet then keeps its value and the button can be
            // tried again.
            if (sheet) {
                sheet->setWindowModality(Qt::WindowModal);
                sheet->setAttribute(Qt::WA_DeleteOnClose);
                // Held as the page's sheet, so a deleted record takes it down.
                m_sheet = sheet;
                sheet->open();
            }
        });
        h->addWidget(dsCenteredOnShape(ai, bar));
    } else {
        auto* download = new DownloadMenuButton(bar);
        download->setObjectName(QStringLiteral("exportMenu"));
        download->menu()->addAction(
            t("detail.srtSubtitles"), this, [this] { exportTranscript(TranscriptFormat::srt); });
        download->menu()->addAction(
            t("detail.vttSubtitles"), this, [this] { exportTranscript(TranscriptFormat::vtt); });
        download->menu()->addAction(
            t("detail.txtTimestamps"), this, [this] { exportTranscript(TranscriptFormat::txt); });
        // A meeting whose speakers are not identified has no transcript to
        // write in these formats: the button says so rather than do nothing.
        const auto segments = m_record->meetingSegments();
        const bool hasSegments = segments && !segments->empty();
        download->setEnabled(!live && hasSegments);
        // The hint is given only when missing speakers are the reason. During a recording the
        // button is disabled without it.
        if (!live && !hasSegments)
            download->setToolTip(t("detail.downloadNeedsSpeakers"));
        h->addWidget(download);
    }
    h->addStretch(1);

    auto* share = new DSButton(t("detail.share"), QStringLiteral("square.and.arrow.up"), DSButtonVariant::ghost,
        DSButtonSize::sm, false, false, bar);
    share->setObjectName(QStringLiteral("shareButton"));
    connect(share, &QAbstractButton::clicked, this, [this, share] { showShareMenu(share); });
    auto* copy = new DSButton(m_isCopied ? t("common.copied") : t("detail.copyText"), QStringLiteral("doc.on.doc"),
        DSButtonVariant::ghost, DSButtonSize::sm, false, false, bar);
    copy->setObjectName(QStringLiteral("copyButton"));
    connect(copy, &QAbstractButton::clicked, this, &RecordDetailView::copyText);
    // The casts give the list one common type, as the loop needs a single element type.
    for (QWidget* w : {static_cast<QWidget*>(share), static_cast<QWidget*>(copy)}) {
        w->setEnabled(!live);
        h->addWidget(w);
    }
    if (m_record->hasAudioOnDisk()) {
        // While speakers are being identified the button shows the pending text and is disabled,
        // so the work cannot be started a second time from here.
        auto* again = new DSButton(m_isDiarizing ? t("detail.pending") : t("detail.reTranscribe"),
            QStringLiteral("arrow.clockwise"), DSButtonVariant::ghost, DSButtonSize::sm, false, m_isDiarizing, bar);
        again->setObjectName(QStringLiteral("retranscribeButton"));
        again->setEnabled(!live && !m_isDiarizing);
        connect(again, &QAbstractButton::clicked, this, [this] {
            // Starts from the stored primary language, or "auto" when none is stored. The mismatch
            // banner opens the same sheet with the detected language instead.
            openRetranscribeSheet(
                UserDefaults::standard().string(QStringLiteral("primaryLanguage")).value_or(QStringLiteral("auto")));
        });
        h->addWidget(again);
    }
    // There is room for one message, and an error from identifying the speakers goes before that
    // of another action.
    const auto error = m_diarizeError ? m_diarizeError : m_actionError;
    if (error) {
        auto* label = new DSText(*error, DSFont::caption(), DSColor::Semantic::error, bar);
        label->setObjectName(QStringLiteral("actionError"));
        label->setWrapping(260, 0, Qt::AlignLeft);
        h->addWidget(label);
    }
    auto* remove = new DSButton(
        t("common.delete"), QStringLiteral("trash"), DSButtonVariant::destructive, DSButtonSize::sm, false, false, bar);
    remove->setObjectName(QStringLiteral("deleteButton"));
    remove->setEnabled(!live);
    connect(remove, &QAbstractButton::clicked, this, &RecordDetailView::requestDeleteRecord);
    h->addWidget(remove);
    return bar;
}

void RecordDetailView::showShareMenu(QWidget* anchor)
{
    // With nothing to copy, send or save, no menu opens.
    if (textForCopy().isEmpty())
        return;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(t("detail.copyText"), this, &RecordDetailView::copyText);
    // The bar can be rebuilt while the menu is open, which deletes the button. The mail action
    // then falls back to the page as its widget.
    QPointer<QWidget> button(anchor);
    menu->addAction(t("detail.shareByEmail"), this, [this, button] {
        const QString url = shareMailtoUrl();
        if (!url.isEmpty())
            DesktopOpening::sendMail(QUrl(url, QUrl::StrictMode), textForCopy(), button ? button.data() : this);
    });
    menu->addAction(t("detail.saveAsText"), this, &RecordDetailView::shareAsTextFile);
    // popup() returns at once, so the menu lives on the heap and deletes itself when closed. It
    // opens above the button: a menu 90 high starts 94 pixels higher, leaving a gap of 4.
    menu->popup(anchor->mapToGlobal(QPoint(0, -menu->sizeHint().height() - 4)));
}

// Asks what to do with unsaved text and returns at once, as open() does not wait. The answer
// arrives later in resolveUnsavedAlert(), so callers must not expect a decision on return. While
// m_unsavedAlert is set, a further call does nothing.
void RecordDetailView::showUnsavedAlert()
{
    if (m_unsavedAlert)
        return;
    auto* alert = new QMessageBox(this);
    alert->setObjectName(QStringLiteral("unsavedAlert"));
    alert->setWindowModality(Qt::WindowModal);
    alert->setText(t("detail.unsavedChanges.title"));
    alert->setInformativeText(unsavedChangesMessage());
    auto* save = alert->addButton(t("common.save"), QMessageBox::AcceptRole);
    auto* discard = alert->addButton(t("detail.unsavedChanges.discard"), QMessageBox::DestructiveRole);
    auto* cancel = alert->addButton(t("common.cancel"), QMessageBox::RejectRole);
    // Escape counts as Cancel and so reaches resolveUnsavedAlert() like the other answers.
    alert->setEscapeButton(cancel);
    // Return keeps the edit. Left to itself, the dialog makes the first button
    // in the desktop's order the default, which is Discard in some orders.
    alert->setDefaultButton(save);
    connect(save, &QAbstractButton::clicked, this, [this] { resolveUnsavedAlert(UnsavedChoice::save); });
    connect(discard, &QAbstractButton::clicked, this, [this] { resolveUnsavedAlert(UnsavedChoice::discard); });
    connect(cancel, &QAbstractButton::clicked, this, [this] { resolveUnsavedAlert(UnsavedChoice::cancel); });
    m_unsavedAlert = alert;
    alert->open();
}

// One dialog serves both deletions, with audioOnly choosing texts, object name and action.
// Deletion happens in the handler of the confirm button; Cancel has no handler and just closes the
// dialog.
void RecordDetailView::showDeleteAlert(bool audioOnly)
{
    if (m_deleteAlert)
        return;
    auto* alert = new QMessageBox(this);
    alert->setObjectName(audioOnly ? QStringLiteral("deleteAudioAlert") : QStringLiteral("deleteRecordAlert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->setText(audioOnly ? t("detail.deleteAudioConfirm.title") : t("history.deleteConfirm.title"));
    alert->setInformativeText(audioOnly ? t("detail.deleteAudioConfirm.message") : t("history.deleteConfirm.message"));
    auto* cancel = alert->addButton(t("common.cancel"), QMessageBox::RejectRole);
    auto* confirm
        = alert->addButton(audioOnly ? t("detail.deleteAudio") : t("common.delete"), QMessageBox::DestructiveRole);
    alert->setEscapeButton(cancel);
    // Cancel is the answer to both Return and Escape, so neither key deletes anything by accident.
    alert->setDefaultButton(cancel);
    connect(confirm, &QAbstractButton::clicked, this, [this, audioOnly] {
        if (audioOnly)
            deleteAudioOnly();
        else
            deleteRecord();
    });
    m_deleteAlert = alert;
    alert->open();
}

// Opens the sheet unless the page already has one. Both callbacks hold a guarded pointer, so an
// answer that comes after the page is gone is ignored.
void RecordDetailView::showRetranscribeSheet()
{
    if (m_sheet || !m_record)
        return;
    QPointer<RecordDetailView> self(this);
    auto* sheet = new RetranscribeSheetContent(
        m_retranscribeLanguage, UserSettings::shared().primaryLanguage(), m_record->effectiveAudioId(),
        [self] {
            if (self && self->m_sheet) {
                // The sheet itself makes this call, so its deletion waits until it has returned.
                // Clearing m_sheet afterwards lets the page open its next sheet.
                self->m_sheet->close();
                self->m_sheet->deleteLater();
                self->m_sheet = nullptr;
            }
        },
        [self](const QString& language, bool store) {
            if (self)
                self->confirmRetranscribe(language, store);
        },
        this);
    m_sheet = sheet;
    sheet->open();
}

void RecordDetailView::showLanguagePickerSheet(const QString& language)
{
    if (m_sheet || !m_record)
        return;
    QPointer<RecordDetailView> self(this);
    auto* sheet = new LanguagePickerSheet(
        language,
        [self](const QString& code) {
            if (self)
                self->saveLanguagePicker(code);
        },
        this);
    // Covers leaving the picker without a choice; a chosen language goes through
    // saveLanguagePicker() instead. Without the reset, m_sheet would go on blocking the page's
    // other sheets.
    connect(sheet, &QDialog::rejected, this, [this] {
        if (m_sheet) {
            m_sheet->deleteLater();
            m_sheet = nullptr;
        }
    });
    m_sheet = sheet;
    sheet->open();
}
