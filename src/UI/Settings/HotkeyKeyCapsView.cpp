/*
 * Turns a stored key code and modifier mask into a "+"-joined row of painted key caps. labels()
 * puts the set flags into a fixed order and appends the key's name from a lookup table, and
 * rebuild() turns that list into child widgets. The constructor and setHotkey() both store the
 * pair first and then call rebuild(), which throws the old caps away and reads the members afresh.
 * Each cap measures and paints itself from its own label.
 */
#include "UI/Settings/HotkeyKeyCapsView.h"

#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"
#include "UI/Theme/ThemeManager.h"

#include <QHBoxLayout>
#include <QHash>
#include <QPainter>
#include <QPainterPath>

namespace {

constexpr qreal kCapHorizontalPadding = 7;
constexpr qreal kCapVerticalPadding = 5;
constexpr qreal kCapRadius = 5;
// Added on every side of the tile in sizeHint() and taken off again in paintEvent(), so the shadow
// is not clipped at the widget's edge. The two must use the same value.
constexpr int kShadowRoom = 3;

// Built once, on the first call, by the lambda that initialises the static; later calls return the
// same table.
const QHash<qint64, QString>& names()
{
    static const QHash<qint64, QString> table = [] {
        QHash<qint64, QString> t;
        const std::pair<qint64, char> letters[] = {{0, 'A'}, {1, 'S'}, {2, 'D'}, {3, 'F'}, {4, 'H'}, {5, 'G'}, {6, 'Z'},
            {7, 'X'}, {8, 'C'}, {9, 'V'}, {11, 'B'}, {12, 'Q'}, {13, 'W'}, {14, 'E'}, {15, 'R'}, {16, 'Y'}, {17, 'T'},
            {31, 'O'}, {32, 'U'}, {34, 'I'}, {35, 'P'}, {37, 'L'}, {38, 'J'}, {40, 'K'}, {45, 'N'}, {46, 'M'}};
        for (const auto& [code, letter] : letters)
            t.insert(code, QString(QChar::fromLatin1(letter)));
        const std::pair<qint64, int> functionKeys[] = {{122, 1}, {120, 2}, {99, 3}, {118, 4}, {96, 5}, {97, 6}, {98, 7},
            {100, 8}, {101, 9}, {109, 10}, {103, 11}, {111, 12}};
        for (const auto& [code, number] : functionKeys)
            t.insert(code, QStringLiteral("F%1").arg(number));
        t.insert(36, QStringLiteral("Return"));
        t.insert(48, QStringLiteral("Tab"));
        t.insert(49, QStringLiteral("Space"));
        t.insert(50, QStringLiteral("`"));
        t.insert(53, QStringLiteral("Esc"));
        t.insert(54, QStringLiteral("Right Super"));
        t.insert(55, QStringLiteral("Left Super"));
        t.insert(56, QStringLiteral("Left Shift"));
        t.insert(58, QStringLiteral("Left Alt"));
        t.insert(59, QStringLiteral("Left Ctrl"));
        t.insert(60, QStringLiteral("Right Shift"));
        t.insert(61, QStringLiteral("Right Alt"));
        t.insert(62, QStringLiteral("Right Ctrl"));
        t.insert(63, QStringLiteral("fn"));
        return t;
    }();
    return table;
}

} // namespace

KeyCapView::KeyCapView(const QString& label, QWidget* parent)
    : QWidget(parent)
    , m_label(label)
{
    DSPaint::repaintOnStyleChanges(this);
}

QSize KeyCapView::sizeHint() const
{
    const QFontMetricsF metrics(DSFont::keyCap());
    // A label 10 px wide gives 10 + 14 = 24 for the tile, then 24 + 6 = 30 for the widget.
    return QSize(int(std::ceil(metrics.horizontalAdvance(m_label) + 2 * kCapHorizontalPadding)) + 2 * kShadowRoom,
        int(std::ceil(metrics.height() + 2 * kCapVerticalPadding)) + 2 * kShadowRoom);
}

void KeyCapView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Insets of 3 left and right, 2 above and 4 below: the tile keeps the size sizeHint() reserved
    // but sits one pixel higher, leaving more room below it.
    const QRectF shape = QRectF(rect()).adjusted(kShadowRoom, kShadowRoom - 1, -kShadowRoom, -kShadowRoom - 1);
    const QPainterPath path = DSPaint::roundedRect(shape, kCapRadius);
    DSPaint::shadow(painter, path, DSShadow::sm());
    DSPaint::fill(painter, path, DSColor::surface().resolved());
    DSPaint::strokeInside(painter, shape, kCapRadius, ThemeManager::palette().surface.resolved(), 0.5);
    painter.setFont(DSFont::keyCap());
    painter.setPen(DSColor::textPrimary().resolved());
    painter.drawText(dsLabelCentered(shape), Qt::AlignCenter, m_label);
}

HotkeyKeyCapsView::HotkeyKeyCapsView(qint64 keyCode, qint64 modifiers, QWidget* parent)
    : QWidget(parent)
    , m_keyCode(keyCode)
    , m_modifiers(modifiers)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    rebuild();
}

void HotkeyKeyCapsView::setHotkey(qint64 keyCode, qint64 modifiers)
{
    if (keyCode == m_keyCode && modifiers == m_modifiers)
        return;
    m_keyCode = keyCode;
    m_modifiers = modifiers;
    rebuild();
}

void HotkeyKeyCapsView::rebuild()
{
    // The cast relies on the constructor having installed the QHBoxLayout before its first
    // rebuild().
    auto* box = static_cast<QHBoxLayout*>(layout());
    // takeAt() hands the item over to the caller, so both the widget and its item are deleted
    // here, the widget first because it is reached through the item.
    while (QLayoutItem* item = box->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QStringList caps = labels();
    for (int i = 0; i < caps.size(); ++i) {
        if (i > 0)
            box->addWidget(new DSText(QStringLiteral("+"), DSFont::keyCapSeparator(), DSColor::textTertiary));
        box->addWidget(new KeyCapView(caps[i]));
    }
}

QStringList HotkeyKeyCapsView::labels(qint64 keyCode, qint64 modifiers)
{
    // A negative number has its high bits set, so -1 would otherwise light up all five modifier
    // caps.
    const qint64 flags = modifiers < 0 ? 0 : modifiers;
    QStringList out;
    if (flags & 0x800000)
        out << QStringLiteral("fn");
    if (flags & 0x40000)
        out << QStringLiteral("Ctrl");
    if (flags & 0x80000)
        out << QStringLiteral("Alt");
    if (flags & 0x20000)
        out << QStringLiteral("Shift");
    if (flags & 0x100000)
        out << QStringLiteral("Super");
    const QString key = keyCodeString(keyCode);
    // Code 63 with flag 0x800000 gives just "fn", not "fn" twice. Code 59 with 0x40000 gives
    // "Ctrl" and "Left Ctrl", since the two names differ.
    if (!isStandaloneModifierKeyCode(keyCode) || !out.contains(key))
        out << key;
    return out;
}

bool HotkeyKeyCapsView::isStandaloneModifierKeyCode(qint64 keyCode)
{
    switch (keyCode) {
    case 54:
    case 55:
    case 56:
    case 58:
    case 59:
    case 60:
    case 61:
    case 62:
    case 63: return true;
    default: return false;
    }
}

QString HotkeyKeyCapsView::keyCodeString(qint64 keyCode)
{
    const auto it = names().constFind(keyCode);
    // Code 18 is not in the table and shows as "Key18".
    return it != names().constEnd() ? *it : QStringLiteral("Key%1").arg(keyCode);
}
