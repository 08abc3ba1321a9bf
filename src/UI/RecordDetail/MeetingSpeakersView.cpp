/*
 * Shows diarized segments as a strip of speaker chips above one text document with a tinted card
 * per run of a speaker. Segments and the speaker list stay fixed after construction; the names map
 * and the id being edited are the state that changes. Each change rebuilds the chips from that
 * state, and the conversation too when a name was changed. A rename runs from beginEditing to
 * submitEditing or cancelEditing. While the view is hidden the conversation is only marked as
 * pending, and showEvent or conversation() builds it.
 */
#include "UI/RecordDetail/MeetingSpeakersView.h"

#include "UI/DesignSystem/Modifiers/DSFocusKeeper.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/RecordDetail/RecordDetailWidgets.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QTextLayout>
#include <QVBoxLayout>

// Ties a painted card to the document by the number of its header block; the text block is the one
// right after it. The numbers hold only for the document they were collected from.
struct ConversationCard {
    int headerBlock;
    QColor tint;
};

namespace {

// A card is one block of name and time and one of text: a line break in the
// text (from the service or the user) breaks the line inside its block, never
// starts a block outside the card.
QString withinOneBlock(QString text)
{
    // The pair is replaced before the single characters. Otherwise "a\r\nb" would get two line
    // breaks, one for each character.
    text.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
    for (const QChar c : {QChar(u'\r'), QChar(u'\n'), QChar(QChar::ParagraphSeparator)})
        text.replace(c, QChar::LineSeparator);
    return text;
}

QColor withAlpha(QColor c, qreal alpha)
{
    c.setAlphaF(alpha);
    return c;
}

// The outlined capsule that holds the rename field.
class RenameChip : public QWidget {
public:
    RenameChip(QColor color, QWidget* parent)
        : QWidget(parent)
        , m_color(color)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r(rect());
        // A corner radius of half the height makes the ends full half circles.
        DSPaint::strokeInside(p, r, r.height() / 2, withAlpha(m_color, 0.5), 1);
    }

private:
    QColor m_color;
};

} // namespace

// The read-only conversation: a text document whose speaker cards (a header
// block and a text block each) get a tinted rounded rectangle painted behind
// them, 12 points of padding around the text.
class ConversationText : public QTextEdit {
public:
    explicit ConversationText(QWidget* parent)
        : QTextEdit(parent)
    {
    }
    void setCards(std::vector<ConversationCard> cards)
    {
        m_cards = std::move(cards);
        // Only schedules a repaint, so the cards may be handed over shortly before the document
        // they belong to is set.
        viewport()->update();
    }
    int cardCount() const { return int(m_cards.size()); }
    // A card's rectangle in the document; empty while its blocks are not laid out.
    QRectF cardRect(int index) const
    {
        if (index < 0 || index >= int(m_cards.size()))
            return {};
        // Looked up at every call, because the block positions change whenever the document is
        // laid out again, for example at a new width.
        const QTextBlock header = document()->findBlockByNumber(m_cards[size_t(index)].headerBlock);
        const QTextBlock body = header.next();
        if (!header.isValid() || !body.isValid() || !header.layout() || !body.layout()
            || header.layout()->lineCount() == 0 || body.layout()->lineCount() == 0)
            return {};
        // The card reaches 8 points above the header's text and 8 below the last line of the body.
        // The block margins set in buildConversation have to leave room for this.
        const qreal top = header.layout()->position().y() + header.layout()->boundingRect().top() - 8;
        const qreal bottom = body.layout()->position().y() + body.layout()->boundingRect().bottom() + 8;
        return QRectF(0, top, viewport()->width(), bottom - top);
    }
    // The same in the viewport, where it is painted.
    QRectF visibleCardRect(int index) const
    {
        return cardRect(index).translated(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        {
            // This painter lives in a scope of its own, since it must be finished before the base
            // class opens another one on the same viewport. Painting the cards first puts them
            // behind the text.
            QPainter p(viewport());
            p.setRenderHint(QPainter::Antialiasing);
            const QRectF visible(viewport()->rect());
            for (int i = 0; i < cardCount(); ++i) {
                const QRectF r = visibleCardRect(i);
                if (r.isEmpty() || r.bottom() < visible.top())
                    continue;
                // Cards are stored in document order, so all further ones lie below the visible
                // part too. Together with the skip above, only cards in view are filled.
                if (r.top() > visible.bottom())
                    break;
                DSPaint::fill(p, DSPaint::roundedRect(r, 8), m_cards[size_t(i)].tint);
            }
        }
        QTextEdit::paintEvent(event);
    }

private:
    std::vector<ConversationCard> m_cards;
};

MeetingSpeakersView::MeetingSpeakersView(
    std::vector<MeetingSegment> segments, QMap<QString, QString> speakerNames, QWidget* parent)
    : QWidget(parent)
    , m_segments(std::move(segments))
    , m_speakerNames(std::move(speakerNames))
{
    // Reads the member, because the parameter has already been moved from.
    m_speakers = uniqueSpeakers(m_segments);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);

    auto* strip = new QScrollArea(this);
    // Tab goes from chip to chip; the strip is no stop of its own.
    strip->setFocusPolicy(Qt::NoFocus);
    strip->setFrameShape(QFrame::NoFrame);
    strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setWidgetResizable(true);
    strip->viewport()->setAutoFillBackground(false);
    auto* chips = new QWidget(strip);
    chips->setAutoFillBackground(false);
    m_chipRow = new QHBoxLayout(chips);
    m_chipRow->setContentsMargins(0, 0, 0, 0);
    m_chipRow->setSpacing(8);
    strip->setWidget(chips);
    strip->setFixedHeight(30);
    layout->addWidget(strip);

    m_conversation = new ConversationText(this);
    m_conversation->setObjectName(QStringLiteral("conversation"));
    m_conversation->setReadOnly(true);
    m_conversation->setFrameShape(QFrame::NoFrame);
    m_conversation->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DSPaint::slimScrollIndicator(m_conversation->verticalScrollBar());
    // Has to follow setReadOnly, which sets interaction flags itself and would drop the selection
    // by keyboard.
    m_conversation->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_conversation->viewport()->setAutoFillBackground(false);
    m_conversation->setAutoFillBackground(false);
    m_conversation->document()->setDocumentMargin(0);
    layout->addWidget(m_conversation, 1);

    // Both calls need the chip row and the text view made above. The view is not visible yet, so
    // the second one only leaves the conversation marked as pending.
    rebuildChips();
    rebuildConversation();
}

const std::vector<QColor>& MeetingSpeakersView::colors()
{
    static const std::vector<QColor> palette = {
        QColor::fromRgbF(0.35f, 0.55f, 0.95f),
        QColor::fromRgbF(0.95f, 0.50f, 0.35f),
        QColor::fromRgbF(0.35f, 0.78f, 0.55f),
        QColor::fromRgbF(0.80f, 0.55f, 0.90f),
        QColor::fromRgbF(0.95f, 0.72f, 0.30f),
        QColor::fromRgbF(0.55f, 0.75f, 0.85f),
    };
    return palette;
}

// Lists each speaker id once, in order of first appearance and with the label of its first
// segment: segments of A, B, A give A, B. The position in this list decides the speaker's colour.
std::vector<MeetingSpeakersView::Speaker> MeetingSpeakersView::uniqueSpeakers(
    const std::vector<MeetingSegment>& segments)
{
    std::vector<Speaker> speakers;
    QSet<QString> seen;
    for (const MeetingSegment& segment : segments) {
        if (seen.contains(segment.speakerId))
            continue;
        seen.insert(segment.speakerId);
        speakers.push_back({segment.speakerId, segment.speakerLabel});
    }
    return speakers;
}

QColor MeetingSpeakersView::colorForSpeaker(const QString& speakerId, const std::vector<Speaker>& speakers)
{
    // An id that is not in the list keeps index 0 and so gets the first colour.
    size_t index = 0;
    for (size_t i = 0; i < speakers.size(); ++i) {
        if (speakers[i].id == speakerId) {
            index = i;
            break;
        }
    }
    // The palette starts over when it runs out: with six colours, the seventh speaker (index 6)
    // gets the first one again.
    return colors()[index % colors().size()];
}

// Joins neighbouring segments of one speaker, so A, A, B, A gives three groups and not two. The
// start time and label come from a run's first segment, the end time from its last. Group ids are
// created anew at each call and cannot be used to match groups between calls.
std::vector<MeetingSpeakersView::SpeakerGroup> MeetingSpeakersView::grouped(const std::vector<MeetingSegment>& segments)
{
    std::vector<SpeakerGroup> groups;
    std::optional<SpeakerGroup> open;
    for (const MeetingSegment& segment : segments) {
        if (open && open->speakerId == segment.speakerId) {
            open->texts.append(segment.text);
            open->endFormatted = segment.endFormatted;
            continue;
        }
        if (open)
            groups.push_back(std::move(*open));
        open = SpeakerGroup {QUuid::createUuid(), segment.speakerId, segment.speakerLabel, segment.startFormatted,
            segment.endFormatted, {segment.text}};
    }
    // The last run has no following speaker to close it. With no segments nothing is open and the
    // result is empty.
    if (open)
        groups.push_back(std::move(*open));
    return groups;
}

QString MeetingSpeakersView::displayName(const QString& speakerId, const QString& label) const
{
    const auto it = m_speakerNames.constFind(speakerId);
    // An entry in the map wins over the label even if it is empty.
    return it != m_speakerNames.constEnd() ? *it : label;
}

void MeetingSpeakersView::setSpeakerNames(const QMap<QString, QString>& names)
{
    // A receiver of speakerNamesEdited that passes the same map back ends here, without a second
    // rebuild.
    if (names == m_speakerNames)
        return;
    m_speakerNames = names;
    // Names changed elsewhere: a chip with the keys keeps them once built anew.
    const DSFocusKeeper keeper(this, m_conversation);
    rebuildChips();
    rebuildConversation();
    keeper.restore();
}

QString MeetingSpeakersView::editingName() const
{
    return m_editor ? m_editor->text() : QString();
}

int MeetingSpeakersView::chipCount() const
{
    return int(m_speakers.size());
}

QRectF MeetingSpeakersView::cardRect(int index)
{
    // Goes through conversation() so that a pending build runs first; before it there would be no
    // cards to measure. The cast holds because the constructor creates the view as a
    // ConversationText.
    return static_cast<ConversationText*>(conversation())->visibleCardRect(index);
}

// Turns the speaker's chip into a text field holding the shown name, fully selected so that typing
// replaces it. An unknown id changes nothing. If another speaker's rename is open, its typed text
// is dropped without being stored.
void MeetingSpeakersView::beginEditing(const QString& speakerId)
{
    for (const Speaker& speaker : m_speakers) {
        if (speaker.id != speakerId)
            continue;
        m_editingSpeakerId = speakerId;
        // Runs after the id is set, because rebuildChips decides by that id which speaker gets the
        // field. The new field is empty until it is filled below.
        rebuildChips();
        if (m_editor) {
            m_editor->setText(displayName(speaker.id, speaker.label));
            m_editor->setFocus();
            m_editor->selectAll();
        }
        return;
    }
}

void MeetingSpeakersView::setEditingName(const QString& name)
{
    if (m_editor)
        m_editor->setText(name);
}

// Stores the typed name and ends the rename. "  Anna " is stored as "Anna"; a blank entry ends the
// rename with the old name kept and no signal sent.
void MeetingSpeakersView::submitEditing()
{
    if (!m_editingSpeakerId)
        return;
    const QString name = editingName().trimmed();
    // The id is copied before the reset destroys it, and the name and focus are read while the
    // field is still there: rebuildChips hides it and clears m_editor.
    const QString id = *m_editingSpeakerId;
    const bool focused = m_editor && m_editor->hasFocus();
    m_editingSpeakerId.reset();
    if (!name.isEmpty()) {
        m_speakerNames.insert(id, name);
        rebuildConversation();
    }
    rebuildChips();
    if (focused)
        focusChip(id);
    // Sent last, when names, chips and editing state agree again, so a receiver may call back into
    // this view.
    if (!name.isEmpty())
        emit speakerNamesEdited(m_speakerNames);
}

void MeetingSpeakersView::cancelEditing()
{
    if (!m_editingSpeakerId)
        return;
    const QString id = *m_editingSpeakerId;
    const bool focused = m_editor && m_editor->hasFocus();
    // Must precede the rebuild, which would otherwise create the field again. The names are
    // unchanged, so the conversation needs no rebuild.
    m_editingSpeakerId.reset();
    rebuildChips();
    if (focused)
        focusChip(id);
}

void MeetingSpeakersView::focusChip(const QString& speakerId)
{
    // The chips are shown on the next turn of the event loop.
    QMetaObject::invokeMethod(
        this,
        [this, speakerId] {
            // Replaced chips can still be among the children while they wait for deletion. They
            // were hidden by rebuildChips, so the visibility test passes over them.
            for (auto* chip : findChildren<ChipButton*>(QStringLiteral("speakerChip"))) {
                if (chip->property("speakerId").toString() == speakerId && chip->isVisible()) {
                    chip->setFocus(Qt::OtherFocusReason);
                    return;
                }
            }
        },
        Qt::QueuedConnection);
}

bool MeetingSpeakersView::eventFilter(QObject* watched, QEvent* event)
{
    // Escape in the rename field leaves the name as it was.
    if (watched == m_editor && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        cancelEditing();
        // Stops the key here, so that Escape does not also act on a widget around this view.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void MeetingSpeakersView::rebuildChips()
{
    while (QLayoutItem* item = m_chipRow->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // The rebuild can run inside a signal or event of the very chip or field being
            // replaced, so it must not be deleted at once. Hiding takes it off the strip right
            // away.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // The old field is on its way to deletion. Null marks that no rename field exists, which
    // editingName and setEditingName test for.
    m_editor = nullptr;
    for (const Speaker& speaker : m_speakers) {
        const QColor color = colorForSpeaker(speaker.id, m_speakers);
        // With no rename open the optional is empty and equals no id, so each speaker gets an
        // ordinary chip.
        if (m_editingSpeakerId == speaker.id) {
            auto* chip = new RenameChip(color, m_chipRow->parentWidget());
            auto* h = new QHBoxLayout(chip);
            h->setContentsMargins(10, 5, 10, 5);
            h->setSpacing(4);
            m_editor = new QLineEdit(chip);
            m_editor->setPlaceholderText(QStringLiteral("Name"));
            m_editor->setFrame(false);
            m_editor->setFont(DSFont::inter(12, DSFont::Weight::medium));
            m_editor->setMinimumWidth(60);
            m_editor->setMaximumWidth(120);
            m_editor->setAttribute(Qt::WA_MacShowFocusRect, false);
            DSPaint::plainFieldColors(m_editor);
            connect(m_editor, &QLineEdit::returnPressed, this, [this] { submitEditing(); });
            m_editor->installEventFilter(this);
            h->addWidget(m_editor);
            m_chipRow->addWidget(chip);
            continue;
        }
        ChipButton::Look look;
        look.font = DSFont::inter(12, DSFont::Weight::semibold);
        look.foreground = DSColor::textPrimary;
        look.fill = fixedToken(withAlpha(color, 0.12));
        look.borderWidth = 0;
        look.trailingSymbol = QStringLiteral("pencil");
        look.trailingSymbolSize = 9;
        look.trailingColor = DSColor::textTertiary;
        look.spacing = 5;
        auto* chip = new ChipButton(displayName(speaker.id, speaker.label), look, m_chipRow->parentWidget());
        chip->setObjectName(QStringLiteral("speakerChip"));
        chip->setProperty("speakerId", speaker.id);
        chip->setProperty("focusKey", speaker.id); // the page keeps the focus on it across a rebuild
        chip->keepFocusRingInside();
        const QString id = speaker.id;
        connect(chip, &ChipButton::clicked, this, [this, id] { beginEditing(id); });
        // The pencil starts the same rename as the rest of the chip.
        connect(chip, &ChipButton::trailingClicked, this, [this, id] { beginEditing(id); });
        m_chipRow->addWidget(chip);
    }
    m_chipRow->addStretch(1);
}

void MeetingSpeakersView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_conversationDirty)
        buildConversation();
}

QTextEdit* MeetingSpeakersView::conversation()
{
    if (m_conversationDirty)
        buildConversation();
    return m_conversation;
}

void MeetingSpeakersView::rebuildConversation()
{
    // Hidden (not yet on screen): build when shown.
    if (!isVisible()) {
        // Several changes while hidden thus cost a single build later on.
        m_conversationDirty = true;
        return;
    }
    buildConversation();
}

// Writes the whole conversation into a new document and swaps it in. The colours come from the
// same speaker list as the chips, so a card matches its speaker's chip.
void MeetingSpeakersView::buildConversation()
{
    m_conversationDirty = false;
    // Read before the swap, so that a rename does not throw the reader back to the start; it is
    // set again once the new document is in place.
    const int scroll = m_conversation->verticalScrollBar()->value();
    // Filled while detached and laid out once when the editor takes it (the
    // editor deletes the document it replaces, its own child).
    auto* doc = new QTextDocument(m_conversation);
    doc->setDefaultFont(m_conversation->font());
    doc->setDocumentMargin(0);
    // The room above the first card's text: the layout leaves out the top
    // margin of a frame's first block, so the frame keeps it, and the card
    // painted 8 points above that text starts at the top of the view.
    QTextFrameFormat frame = doc->rootFrame()->frameFormat();
    frame.setTopMargin(8);
    doc->rootFrame()->setFrameFormat(frame);
    // The text is read-only, so recording each insertion for undo would be wasted work.
    doc->setUndoRedoEnabled(false);
    QTextCursor cursor(doc);
    cursor.beginEditBlock();

    QTextCharFormat nameFormat;
    nameFormat.setFont(DSFont::inter(13, DSFont::Weight::bold));
    QTextCharFormat timeFormat;
    timeFormat.setFont(DSFont::inter(11, DSFont::Weight::medium));
    timeFormat.setFontFixedPitch(true);
    timeFormat.setForeground(DSColor::textTertiary().resolved());
    QTextCharFormat bodyFormat;
    bodyFormat.setFont(DSFont::inter(14));
    bodyFormat.setForeground(DSColor::textPrimary().resolved());

    // Each card is two blocks (name and time, then the text); the viewport
    // paints the tinted rounded card behind them. Plain blocks keep a long
    // meeting quick to build and lay out (text frames would make every
    // insertion walk all earlier cards).
    const auto groups = grouped(m_segments);
    std::vector<ConversationCard> cards;
    cards.reserve(groups.size());
    bool first = true;
    for (const SpeakerGroup& group : groups) {
        const QColor color = colorForSpeaker(group.speakerId, m_speakers);
        QTextBlockFormat header;
        // The first card gets its room from the frame margin above. Later ones need a gap wide
        // enough for the 8 points that each of two neighbouring cards paints into it.
        header.setTopMargin(first ? 0 : 16 + 8);
        header.setLeftMargin(12);
        header.setRightMargin(12);
        header.setBottomMargin(4);
        QTextBlockFormat body;
        body.setLeftMargin(12);
        body.setRightMargin(12);
        body.setBottomMargin(8);
        body.setLineHeight(4, QTextBlockFormat::LineDistanceHeight);
        // A new document already contains one empty block. The first header takes it over, as
        // inserting another would leave a blank line above the first card.
        if (first)
            cursor.setBlockFormat(header);
        else
            cursor.insertBlock(header);
        // Taken from the cursor right after the header block is entered: the first card gets 0
        // and, with its text in block 1, the second gets 2.
        const int headerBlock = cursor.blockNumber();
        // One format object serves all groups, so the speaker's colour is set anew for each.
        nameFormat.setForeground(color);
        cursor.insertText(withinOneBlock(displayName(group.speakerId, group.speakerLabel)), nameFormat);
        cursor.insertText(
            QStringLiteral("   ") + group.startFormatted + QStringLiteral(" \u2013 ") + group.endFormatted, timeFormat);
        cursor.insertBlock(body);
        // The run's segments become one flowing text: "Hello." and "How are you?" read "Hello. How
        // are you?".
        cursor.insertText(withinOneBlock(group.texts.join(QLatin1Char(' '))), bodyFormat);
        cards.push_back({headerBlock, withAlpha(color, 0.06)});
        first = false;
    }
    static_cast<ConversationText*>(m_conversation)->setCards(std::move(cards));
    // Closes the edit block before the document is handed over, so the view receives it complete.
    cursor.endEditBlock();
    m_conversation->setDocument(doc);
    m_conversation->verticalScrollBar()->setValue(scroll);
}
