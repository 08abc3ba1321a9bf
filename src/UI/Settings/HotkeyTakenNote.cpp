#include "UI/Settings/HotkeyTakenNote.h"

#include "Localization/LocalizationManager.h"
#include "Services/Hotkeys/HotkeyServiceProtocol.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"

#include <QLayout>

#include <algorithm>

namespace {

// Lays the note out side by side where it has the room: the symbol, the words
// (on one line, or on two where that is all the room allows) and the button.
// Given less, the symbol and the words make a line of their own (the words
// wrapping if even that is too narrow) with the button centred under them.
// The choice follows from the width alone, so the note never switches back
// and forth.
class TakenNoteLayout : public QLayout {
public:
    static constexpr int gap = 6;

    explicit TakenNoteLayout(QWidget* parent)
        : QLayout(parent)
    {
        setContentsMargins(0, 0, 0, 0);
        setSpacing(gap);
    }
    ~TakenNoteLayout() override
    {
        while (QLayoutItem* item = takeAt(0))
            delete item;
    }

    // Items in order: the symbol, the words, then the button if there is one.
    void addItem(QLayoutItem* item) override { m_items.append(item); }
    int count() const override { return int(m_items.size()); }
    QLayoutItem* itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem* takeAt(int index) override
    {
        return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }

    QSize sizeHint() const override { return {oneLineWidth(), oneLineHeight()}; }
    QSize minimumSize() const override
    {
        int width = symbol()->minimumSize().width() + gap + words()->minimumSize().width();
        if (button())
            width = std::max(width, button()->sizeHint().width());
        return {width, oneLineHeight()};
    }
    int heightForWidth(int width) const override
    {
        if (sideBySide(width))
            return std::max(oneLineHeight(), words()->heightForWidth(sideBySideWordsWidth(width)));
        const int lead = leadHeight(wordsWidth(width));
        return button() ? lead + gap + button()->sizeHint().height() : lead;
    }

    void setGeometry(const QRect& rect) override
    {
        QLayout::setGeometry(rect);
        const QSize mark = symbol()->sizeHint();
        if (sideBySide(rect.width())) {
            // The words take what the symbol and the button leave.
            const int wordsSpace = sideBySideWordsWidth(rect.width());
            int x = rect.left();
            const auto place = [&](QLayoutItem* item, int width) {
                const int height = std::min(rect.height(),
                    item == words() ? words()->heightForWidth(width) : item->sizeHint().height());
                item->setGeometry(QRect(x, rect.top() + (rect.height() - height) / 2, width, height));
                x += width + gap;
            };
            place(symbol(), mark.width());
            place(words(), wordsSpace);
            if (button())
                place(button(), button()->sizeHint().width());
            return;
        }
        const int wordsSpace = wordsWidth(rect.width());
        const int lead = leadHeight(wordsSpace);
        const int left = rect.left() + std::max(0, (rect.width() - mark.width() - gap - wordsSpace) / 2);
        symbol()->setGeometry(QRect(QPoint(left, rect.top() + (lead - mark.height()) / 2), mark));
        words()->setGeometry(QRect(left + mark.width() + gap, rect.top(), wordsSpace, lead));
        if (button()) {
            QSize size = button()->sizeHint();
            size.setWidth(std::min(size.width(), rect.width()));
            button()->setGeometry(
                QRect(QPoint(rect.left() + (rect.width() - size.width()) / 2, rect.top() + lead + gap), size));
        }
    }

private:
    QLayoutItem* symbol() const { return m_items.at(0); }
    QLayoutItem* words() const { return m_items.at(1); }
    QLayoutItem* button() const { return m_items.value(2); }

    int oneLineWidth() const
    {
        int width = symbol()->sizeHint().width() + gap + words()->sizeHint().width();
        if (button())
            width += gap + button()->sizeHint().width();
        return width;
    }
    int oneLineHeight() const
    {
        int height = std::max(symbol()->sizeHint().height(), wordsLineHeight());
        if (button())
            height = std::max(height, button()->sizeHint().height());
        return height;
    }
    // The height of the words on one line (not of the words as they are now
    // laid out, so that no choice depends on the one made before).
    int wordsLineHeight() const { return words()->heightForWidth(words()->sizeHint().width()); }
    int sideBySideWordsWidth(int width) const
    {
        int room = width - symbol()->sizeHint().width() - gap;
        if (button())
            room -= gap + button()->sizeHint().width();
        return room;
    }
    // Side by side while the words fit on one line, or on two beside a button.
    bool sideBySide(int width) const
    {
        if (width >= oneLineWidth())
            return true;
        const int room = sideBySideWordsWidth(width);
        return button() && room >= words()->minimumSize().width()
            && words()->heightForWidth(room) <= 2 * wordsLineHeight();
    }
    // The words' width on a line of their own, in a note width wide.
    int wordsWidth(int width) const
    {
        const int room = width - symbol()->sizeHint().width() - gap;
        return std::max(words()->minimumSize().width(), std::min(words()->sizeHint().width(), room));
    }
    int leadHeight(int wordsWidth) const
    {
        return std::max(symbol()->sizeHint().height(), words()->heightForWidth(wordsWidth));
    }

    QList<QLayoutItem*> m_items;
};

} // namespace

HotkeyTakenNote::HotkeyTakenNote(
    HotkeyServiceProtocol* hotkeys, Which which, std::function<void()> chooseAnother, QWidget* parent)
    : QWidget(parent)
    , m_hotkeys(hotkeys)
    , m_which(which)
{
    setObjectName(QStringLiteral("hotkeyTakenNote"));
    auto& loc = LocalizationManager::shared();
    auto* row = new TakenNoteLayout(this);
    row->addWidget(new DSSymbol(
        QStringLiteral("exclamationmark.triangle.fill"), 12, DSColor::Semantic::warning, QSize(14, 14), this));
    auto* text = new DSText(loc.t(QStringLiteral("hotkeySettings.takenByAnotherProgram")), DSFont::caption(),
        DSColor::textSecondary, this);
    text->setObjectName(QStringLiteral("hotkeyTakenText"));
    // Where the note has less room than its line, the button goes under the
    // words, and the words wrap if they still have too little.
    text->setWrapping(0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    row->addWidget(text);
    if (chooseAnother) {
        m_choose = new DSButton(loc.t(QStringLiteral("hotkeySettings.chooseAnother")), std::nullopt,
            DSButtonVariant::ghost, DSButtonSize::sm, false, false, this);
        m_choose->setObjectName(QStringLiteral("hotkeyChooseAnother"));
        connect(m_choose, &QAbstractButton::clicked, this, [chooseAnother] { chooseAnother(); });
        row->addWidget(m_choose);
    }
    if (m_hotkeys)
        m_hotkeys->connectHotkeyTakenChanged(this, [this](bool) { refresh(); });
    m_shown = isTaken();
    if (!m_shown)
        hide(); // shown with its parent otherwise
}

bool HotkeyTakenNote::isTaken() const
{
    if (!m_hotkeys)
        return false;
    return m_which == Which::hold ? m_hotkeys->isHoldTaken() : m_hotkeys->isToggleTaken();
}

void HotkeyTakenNote::refresh()
{
    const bool taken = isTaken();
    if (parentWidget() || !taken)
        setVisible(taken);
    if (taken == m_shown)
        return;
    m_shown = taken;
    emit takenChanged(taken);
}
