/*
 * Measures, paints and handles the mouse for the capsule-shaped windows around the pill. The base
 * class turns a subclass's naturalSize and shadowMargins into the size hint, the centred capsule
 * and the background; the subclass's paintEvent then places symbols and text from the capsule's
 * left edge. Each naturalSize adds up the same paddings and gaps that its paintEvent walks
 * through, so a change to one has to be made in the other. The meeting prompt also derives its
 * button rectangles from the capsule, for painting and for hit tests alike, and reports clicks and
 * hovering through callbacks.
 */
#include "UI/FloatingPill/PillTooltips.h"

#include "Localization/LocalizationManager.h"
#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Modifiers/DSShapedWindow.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace {

using Weight = DSFont::Weight;

QColor white(qreal opacity)
{
    return QColor::fromRgbF(1, 1, 1, opacity);
}

QColor withAlpha(QColor color, qreal opacity)
{
    color.setAlphaF(color.alphaF() * opacity);
    return color;
}

// Blends each channel in a straight line: t 0 gives from, t 1 gives to, and 0.5 the middle of
// both.
QColor mix(const QColor& from, const QColor& to, qreal t)
{
    auto lerp = [t](qreal a, qreal b) { return a + (b - a) * t; };
    return QColor::fromRgbF(float(lerp(from.redF(), to.redF())), float(lerp(from.greenF(), to.greenF())),
        float(lerp(from.blueF(), to.blueF())), float(lerp(from.alphaF(), to.alphaF())));
}

double advance(const QFont& font, const QString& text)
{
    // Rounded up, so the sums in the naturalSize methods and the steps taken while painting use
    // the same whole widths.
    return std::ceil(QFontMetricsF(font).horizontalAdvance(text));
}

double lineHeight(const QFont& font)
{
    return std::ceil(QFontMetricsF(font).height());
}

// One line of text starting at x, centred vertically on midY.
void drawLine(QPainter& painter, double x, double midY, const QFont& font, const QColor& color, const QString& text)
{
    const double height = lineHeight(font);
    painter.setFont(font);
    painter.setPen(color);
    // One point more than measured, so rounding does not clip the last glyph.
    painter.drawText(QRectF(x, midY - height / 2, advance(font, text) + 1, height),
        Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
}

// A symbol in a size × size square starting at x, centred on midY.
void drawSymbol(QPainter& painter, double x, double midY, const QString& name, double size, const QColor& color)
{
    Symbols::paint(painter, QRectF(x, midY - size / 2, size, size), name, size, color);
}

QFont hintTextFont()
{
    return DSFont::system(12, Weight::medium);
}
QFont capSymbolFont()
{
    return DSFont::system(12, Weight::medium);
}
QFont capLabelFont()
{
    return DSFont::system(11, Weight::semibold);
}

QSizeF capSize(const HintTooltip::KeyCap& cap)
{
    // A label 30 wide gives a cap of 42; a symbol 10 wide before it adds 10 and a gap of 3, making
    // 55. The height comes from the label's font alone, so all caps in a row are equally high.
    double width = 6 + advance(capLabelFont(), cap.label) + 6;
    if (cap.symbol)
        width += advance(capSymbolFont(), *cap.symbol) + 3;
    return {width, 3 + lineHeight(capLabelFont()) + 3};
}

double capsRowWidth(const QList<HintTooltip::KeyCap>& caps)
{
    double width = 0;
    for (const auto& cap : caps)
        width += capSize(cap).width();
    // There is a gap of 4 between neighbours only, so three caps add 8. The lower bound keeps an
    // empty list from giving a negative width.
    return width + 4 * std::max<qsizetype>(0, caps.size() - 1);
}

QString text(const char* key)
{
    // Looked up at each call, so measuring and painting both use the translation in force at that
    // moment.
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

} // namespace

// ---- Common form ----

PillTooltip::PillTooltip(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // The tooltip takes no keyboard focus, neither by click nor by tab.
    setFocusPolicy(Qt::NoFocus);
    DSPaint::repaintOnStyleChanges(this);
}

QMargins PillTooltip::shadowMargins() const
{
    // No margin unless a subclass overrides this to make room for its shadow.
    return {};
}

QRectF PillTooltip::slotRect() const
{
    return QRectF(rect().marginsRemoved(shadowMargins()));
}

QRectF PillTooltip::capsuleRect() const
{
    const QRectF slot = slotRect();
    const QSizeF natural = naturalSize();
    // The capsule keeps its natural size and is centred in the slot, so a widget larger than its
    // size hint does not stretch it.
    return QRectF(slot.center().x() - natural.width() / 2, slot.center().y() - natural.height() / 2, natural.width(),
        natural.height());
}

QSize PillTooltip::sizeHint() const
{
    const QSizeF natural = naturalSize();
    const QMargins m = shadowMargins();
    // Rounded up to whole points before the shadow's margins are added, so neither the capsule nor
    // the shadow loses a fraction at the edge.
    return QSize(int(std::ceil(natural.width())) + m.left() + m.right(),
        int(std::ceil(natural.height())) + m.top() + m.bottom());
}

QPainterPath PillTooltip::outline() const
{
    return DSPaint::capsule(capsuleRect());
}

QPainterPath PillTooltip::surface() const
{
    if (DSShapedWindow::isTranslucent(this))
        return outline();
    // The window's mask cuts the capsule out: filled to the edges, its rim
    // does not blend with the window's own background.
    QPainterPath all;
    all.addRect(QRectF(rect()));
    return all;
}

void PillTooltip::paintTooltipCapsule(QPainter& painter, qreal darkness) const
{
    // The layers go from back to front: shadow, material, then a black film whose opacity is
    // darkness. The shadow needs a translucent window, since the mask of an opaque one cuts away
    // everything outside the capsule.
    const bool translucent = DSShapedWindow::isTranslucent(this);
    if (translucent)
        DSPaint::shadow(painter, outline(), DSShadow::md());
    DSPaint::fill(painter, surface(), DSColor::ultraThinMaterial(translucent).resolved());
    DSPaint::fill(painter, surface(), QColor::fromRgbF(0, 0, 0, darkness));
}

// ---- Hint ----

const QList<HintTooltip::ModifierDef>& HintTooltip::modifierDefs()
{
    // The glyphs the hotkey's display text uses; the Super key stands where
    // other desktops have a command key.
    static const QList<ModifierDef> defs {
        {QChar(0x2303), QStringLiteral("⌃"), QStringLiteral("Ctrl"), QColor::fromRgbF(1.0, 0.73, 0.86)},
        {QChar(0x2325), QStringLiteral("⌥"), QStringLiteral("Alt"), QColor::fromRgbF(1.0, 0.86, 0.62)},
        {QChar(0x21E7), QStringLiteral("⇧"), QStringLiteral("Shift"), QColor::fromRgbF(0.74, 0.84, 1.0)},
        {QChar(0x2756), QStringLiteral("❖"), QStringLiteral("Super"), QColor::fromRgbF(0.74, 1.0, 0.8)},
    };
    return defs;
}

QList<HintTooltip::KeyCap> HintTooltip::hotkeyCaps(const QString& hotkey)
{
    QList<KeyCap> caps;
    QString rest = hotkey;
    // One pass in the table's order takes each modifier off the front at most once: ⌃⇧A becomes
    // Ctrl, Shift and A. Modifiers in another order stay in the last cap, so ⇧⌃A becomes Shift and
    // ⌃A.
    for (const ModifierDef& def : modifierDefs()) {
        if (!rest.isEmpty() && rest.front() == def.symbol) {
            caps.append({def.glyph, def.label, def.fg, white(0.08)});
            rest.remove(0, 1);
        }
    }
    // The last cap is added in every case, so the list is never empty. When only modifiers were
    // given, nothing is left over and this cap shows the whole hotkey string.
    caps.append({std::nullopt, rest.isEmpty() ? hotkey : rest, white(1), white(0.12)});
    return caps;
}

HintTooltip::HintTooltip(const QString& hotkey, QWidget* parent)
    : PillTooltip(parent)
    , m_hotkey(hotkey)
{
    // Done in the subclass's constructor because the size hint calls virtual methods, which during
    // the base constructor would not yet reach this class. The hotkey must be set before, as it is
    // measured here.
    resize(sizeHint());
}

QMargins HintTooltip::shadowMargins() const
{
    return DSPaint::shadowMargins(DSShadow::md());
}

QSizeF HintTooltip::naturalSize() const
{
    const QList<KeyCap> caps = hotkeyCaps(m_hotkey);
    const double capHeight = caps.isEmpty() ? 0 : capSize(caps.front()).height();
    // Lead text, gap of 5, caps, gap of 5, closing text: the same order and distances as in
    // paintEvent.
    const double width = advance(hintTextFont(), text("pill.clickOrHold")) + 5 + capsRowWidth(caps) + 5
        + advance(hintTextFont(), text("pill.toDictate"));
    const double height = std::max(lineHeight(hintTextFont()), capHeight);
    return {12 + width + 12, 7 + height + 7};
}

void HintTooltip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintTooltipCapsule(painter);
    const QRectF capsule = capsuleRect();
    const double midY = capsule.center().y();
    double x = capsule.left() + 12;

    const QString lead = text("pill.clickOrHold");
    drawLine(painter, x, midY, hintTextFont(), white(0.85), lead);
    x += advance(hintTextFont(), lead) + 5;

    for (const KeyCap& cap : hotkeyCaps(m_hotkey)) {
        const QSizeF size = capSize(cap);
        const QRectF face(x, midY - size.height() / 2, size.width(), size.height());
        DSPaint::fill(painter, DSPaint::roundedRect(face, 6), cap.bg);
        DSPaint::strokeInside(painter, face, 6, white(0.1), 0.5);
        // Symbol and label start 6 points in and stand 3 apart, as capSize counts them; other
        // values here would push the label out of its cap.
        double cx = face.left() + 6;
        if (cap.symbol) {
            drawLine(painter, cx, midY, capSymbolFont(), withAlpha(cap.fg, 0.7), *cap.symbol);
            cx += advance(capSymbolFont(), *cap.symbol) + 3;
        }
        drawLine(painter, cx, midY, capLabelFont(), cap.fg, cap.label);
        x += size.width() + 4;
    }
    // The loop leaves a cap gap of 4 after the last cap, which is exchanged for the text gap of 5.
    // Two caps of 40 bring x to 88 past the row's start and this line to 89, which is the row's 84
    // plus 5.
    x += 5 - 4;
    drawLine(painter, x, midY, hintTextFont(), white(0.78), text("pill.toDictate"));
}

// ---- Meeting badge ----

MeetingBadgeTooltip::MeetingBadgeTooltip(QWidget* parent)
    : PillTooltip(parent)
{
    resize(sizeHint());
}

QMargins MeetingBadgeTooltip::shadowMargins() const
{
    return DSPaint::shadowMargins(DSShadow::md());
}

QSizeF MeetingBadgeTooltip::naturalSize() const
{
    const QFont font = DSFont::system(12, Weight::semibold);
    // A 12-point symbol, a gap of 6 and the text: a text of 100 gives 118, and 142 with the
    // padding.
    const double width = 12 + 6 + advance(font, text("pill.meetingDetected"));
    return {12 + width + 12, 7 + std::max(12.0, lineHeight(font)) + 7};
}

void MeetingBadgeTooltip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintTooltipCapsule(painter);
    const QRectF capsule = capsuleRect();
    const double midY = capsule.center().y();
    const double x = capsule.left() + 12;
    drawSymbol(painter, x, midY, QStringLiteral("person.2.wave.2"), 12, white(0.7));
    drawLine(painter, x + 12 + 6, midY, DSFont::system(12, Weight::semibold), white(0.9), text("pill.meetingDetected"));
}

// ---- Meeting-switch prompt ----

MeetingSwitchPromptView::MeetingSwitchPromptView(std::function<void()> onAccept, std::function<void()> onDecline,
    const QString& labelKey, const QString& iconName, std::function<void(bool)> onHoverChanged, QWidget* parent)
    : PillTooltip(parent)
    , m_onAccept(std::move(onAccept))
    , m_onDecline(std::move(onDecline))
    , m_labelKey(labelKey)
    , m_iconName(iconName)
    , m_onHoverChanged(std::move(onHoverChanged))
    , m_acceptHover(new DSAnimatedValue(this, 0))
    , m_declineHover(new DSAnimatedValue(this, 0))
{
    // Without tracking, Qt sends move events only while a button is held, and the two buttons
    // would not light up under a passing pointer.
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    resize(sizeHint());
}

MeetingSwitchPromptView::~MeetingSwitchPromptView() = default;

QMargins MeetingSwitchPromptView::shadowMargins() const
{
    return DSPaint::shadowMargins(DSShadow::md());
}

QSizeF MeetingSwitchPromptView::naturalSize() const
{
    const QFont font = DSFont::system(12, Weight::semibold);
    const QString label = LocalizationManager::shared().t(m_labelKey);
    // Symbol, label and the two 20-point buttons with gaps of 6: a label of 100 gives 169, and 189
    // with the padding. The buttons also keep the capsule at least 32 high.
    const double width = 11 + 6 + advance(font, label) + 6 + 20 + 6 + 20;
    return {10 + width + 10, 6 + std::max(20.0, lineHeight(font)) + 6};
}

QRectF MeetingSwitchPromptView::acceptButtonRect() const
{
    const QRectF capsule = capsuleRect();
    // Placed from the right edge, where naturalSize leaves just enough room: in a capsule 189 wide
    // the accept button starts at 159 and the decline button at 133, 6 points after a label of 100
    // that ends at 127.
    return QRectF(capsule.right() - 10 - 20, capsule.center().y() - 10, 20, 20);
}

QRectF MeetingSwitchPromptView::declineButtonRect() const
{
    return acceptButtonRect().translated(-20 - 6, 0);
}

void MeetingSwitchPromptView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintTooltipCapsule(painter);
    const QRectF capsule = capsuleRect();
    // A corner radius of half the height makes the rim follow the capsule's round ends.
    DSPaint::strokeInside(painter, capsule, capsule.height() / 2, white(0.2), 1);
    const double midY = capsule.center().y();
    double x = capsule.left() + 10;
    drawSymbol(painter, x, midY, m_iconName, 11, white(0.7));
    x += 11 + 6;
    drawLine(painter, x, midY, DSFont::system(12, Weight::semibold), white(0.9),
        LocalizationManager::shared().t(m_labelKey));

    // The hover values run from 0 to 1 and drive disc and symbol together: the decline disc goes
    // from opacity 0.05 to 0.15 and its cross from 0.5 to 0.9.
    const qreal decline = m_declineHover->value();
    const QRectF declineRect = declineButtonRect();
    painter.setPen(Qt::NoPen);
    painter.setBrush(white(0.05 + 0.10 * decline));
    painter.drawEllipse(declineRect);
    Symbols::paint(painter, declineRect, QStringLiteral("xmark"), 9, white(0.5 + 0.4 * decline));

    const qreal accept = m_acceptHover->value();
    const QRectF acceptRect = acceptButtonRect();
    painter.setPen(Qt::NoPen);
    // Under the pointer the green disc rises from opacity 0.3 to 0.85 while the check mark turns
    // from green to white, which keeps it readable on the stronger green.
    painter.setBrush(withAlpha(acceptGreen(), 0.3 + 0.55 * accept));
    painter.drawEllipse(acceptRect);
    Symbols::paint(painter, acceptRect, QStringLiteral("checkmark"), 9, mix(acceptGreen(), white(1), accept));
}

void MeetingSwitchPromptView::setAcceptHovered(bool hovered)
{
    // pointerMoved calls this for every mouse move; the early return keeps the animation from
    // being started again while nothing changes.
    if (hovered == m_isAcceptHovered)
        return;
    m_isAcceptHovered = hovered;
    m_acceptHover->animateTo(hovered ? 1 : 0, DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.12));
}

void MeetingSwitchPromptView::setDeclineHovered(bool hovered)
{
    if (hovered == m_isDeclineHovered)
        return;
    m_isDeclineHovered = hovered;
    m_declineHover->animateTo(hovered ? 1 : 0, DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.12));
}

void MeetingSwitchPromptView::pointerMoved(const QPointF& point)
{
    // The test uses the whole 20-point square, so the corners outside the drawn circle count too.
    // The squares are 6 points apart, so at most one button is hovered.
    setAcceptHovered(acceptButtonRect().contains(point));
    setDeclineHovered(declineButtonRect().contains(point));
}

void MeetingSwitchPromptView::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    // The pointer may enter right on a button and then rest, so the hover is worked out here
    // without waiting for a move.
    pointerMoved(event->position());
    if (m_onHoverChanged)
        m_onHoverChanged(true);
}

void MeetingSwitchPromptView::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    // No move event follows once the pointer is outside, so both highlights have to be cleared
    // here.
    setAcceptHovered(false);
    setDeclineHovered(false);
    if (m_onHoverChanged)
        m_onHoverChanged(false);
}

void MeetingSwitchPromptView::mouseMoveEvent(QMouseEvent* event)
{
    pointerMoved(event->position());
}

void MeetingSwitchPromptView::mousePressEvent(QMouseEvent* event)
{
    // Remembers which button the press landed on: 1 for accept, -1 for decline, 0 for neither. A
    // press of another mouse button clears it as well, which calls off a click already begun.
    m_pressed = 0;
    if (event->button() != Qt::LeftButton)
        return;
    if (acceptButtonRect().contains(event->position()))
        m_pressed = 1;
    else if (declineButtonRect().contains(event->position()))
        m_pressed = -1;
}

void MeetingSwitchPromptView::mouseReleaseEvent(QMouseEvent* event)
{
    // The state is copied and cleared before a callback runs, so every release ends the press,
    // even one of another mouse button or one beside the buttons.
    const int pressed = m_pressed;
    m_pressed = 0;
    if (event->button() != Qt::LeftButton)
        return;
    // A button acts when the press and the release both land on it.
    if (pressed == 1 && acceptButtonRect().contains(event->position()) && m_onAccept)
        m_onAccept();
    else if (pressed == -1 && declineButtonRect().contains(event->position()) && m_onDecline)
        m_onDecline();
}

// ---- Saved to history ----

SavedToHistoryTooltip::SavedToHistoryTooltip(
    std::optional<QString> message, std::optional<QString> iconName, std::optional<QColor> iconColor, QWidget* parent)
    : PillTooltip(parent)
    , m_message(std::move(message))
    , m_iconName(std::move(iconName))
    , m_iconColor(iconColor)
{
    // Follows the member initialisation because the width depends on the message.
    resize(sizeHint());
}

QString SavedToHistoryTooltip::displayText() const
{
    // A message that is present but empty is shown as it is; only an absent one gives the default
    // text.
    return m_message ? *m_message : text("pill.savedToHistory");
}

QString SavedToHistoryTooltip::displayIconName() const
{
    return m_iconName.value_or(QStringLiteral("checkmark.circle.fill"));
}

QColor SavedToHistoryTooltip::displayIconColor() const
{
    return m_iconColor ? *m_iconColor : DSColor::Semantic::success().resolved();
}

QSizeF SavedToHistoryTooltip::naturalSize() const
{
    const QFont font = DSFont::system(12, Weight::medium);
    // Symbol, gap of 6 and text, without a shadow in the sum: this tooltip does not use
    // paintTooltipCapsule and draws none.
    const double width = 12 + 6 + advance(font, displayText());
    return {12 + width + 12, 7 + std::max(12.0, lineHeight(font)) + 7};
}

void SavedToHistoryTooltip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule = capsuleRect();
    // Opaque, the window has no desktop to darken: the capsule darkens the
    // floating-surface material instead.
    if (!DSShapedWindow::isTranslucent(this))
        DSPaint::fill(painter, surface(), DSColor::ultraThinMaterial(false).resolved());
    // This film is laid on in both cases. In a translucent window it is the only background, so 22
    // % of what lies behind the capsule shows through.
    DSPaint::fill(painter, surface(), QColor::fromRgbF(0, 0, 0, 0.78));
    const double midY = capsule.center().y();
    const double x = capsule.left() + 12;
    drawSymbol(painter, x, midY, displayIconName(), 12, displayIconColor());
    drawLine(painter, x + 12 + 6, midY, DSFont::system(12, Weight::medium), white(0.88), displayText());
}
