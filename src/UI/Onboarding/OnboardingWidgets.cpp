/*
 * Implements the painted building blocks of the onboarding pages, with helpers for their texts,
 * fonts and hotkey labels. The symbol, key cap, capsule and hero icon measure themselves once in
 * the constructor and keep that fixed size, so their painting has to use the same fonts, gaps and
 * margins as their measuring. Text instead wraps to the width its layout gives it, and the card
 * turns its shadow into contents margins. The key cap row and the list line paint nothing
 * themselves; they only arrange the other widgets in a row.
 */
#include "UI/Onboarding/OnboardingWidgets.h"

#include "Core/NotificationCenter.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Symbols/Symbols.h"
#include "Services/Hotkeys/HotkeyConfig.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Settings/HotkeyKeyCapsView.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <cmath>

namespace OnboardingUI {

// The key is read as Latin-1, one character per byte, so a UTF-8 key with accents would not match.
QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// Rounds the weight down to one of four steps, testing the heaviest first: DemiBold gives
// semibold, and whatever lies below Medium, light weights included, gives regular.
QFont rounded(qreal size, int weight)
{
    DSFont::Weight w = DSFont::Weight::regular;
    if (weight >= QFont::Bold)
        w = DSFont::Weight::bold;
    else if (weight >= QFont::DemiBold)
        w = DSFont::Weight::semibold;
    else if (weight >= QFont::Medium)
        w = DSFont::Weight::medium;
    return DSFont::system(size, w);
}

// A new HotkeyConfig is built on each call and the labels are not cached, so a caller that shows
// them has to ask again after a change, for instance from followHotkeyChanges().
QStringList holdHotkeyKeys()
{
    const HotkeyConfig config;
    return HotkeyKeyCapsView::labels(config.keyCode(), qint64(config.modifiers()));
}

QStringList toggleHotkeyKeys()
{
    const HotkeyConfig config;
    return HotkeyKeyCapsView::labels(config.toggleKeyCode(), qint64(config.toggleModifiers()));
}

void followHotkeyChanges(QObject* context, std::function<void()> changed)
{
    // Posted once the stored settings hold the whole new combination.
    NotificationCenter::shared().observe(
        QStringLiteral("hotkeyDidChange"), context, [changed = std::move(changed)](const Notification&) { changed(); });
}

} // namespace OnboardingUI

namespace {

QColor at(const AdaptiveColor& color, qreal opacity)
{
    return DSColor::opacity(color, opacity).resolved();
}

} // namespace

OnboardingText::OnboardingText(QString text, QFont font, AdaptiveColor color, qreal opacity,
    Qt::Alignment alignment, QWidget* parent)
    : QWidget(parent)
    , m_text(std::move(text))
    , m_font(std::move(font))
    , m_color(color)
    , m_opacity(opacity)
    , m_alignment(alignment)
{
    DSPaint::repaintOnStyleChanges(this);
    // Its height follows its width: narrower than its one line, it takes the
    // lines it needs (a maximum height would hold it to one and cut the rest).
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void OnboardingText::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    // The new text may need another width or number of lines; without this the layout would keep
    // the old size.
    updateGeometry();
    update();
}

void OnboardingText::setColor(const AdaptiveColor& color, qreal opacity)
{
    m_color = color;
    m_opacity = opacity;
    update();
}

void OnboardingText::setUnderline(bool on)
{
    m_font.setUnderline(on);
    // An underline does not change the advance widths, so a repaint is enough and no new layout is
    // asked for.
    update();
}

// Lays the text out in a box of this width that is far taller than needed and takes the height
// used. The alignment and word wrap flags match those in paintEvent(), so the measured lines are
// the drawn ones. A width of 0 or less is measured as 1.
int OnboardingText::heightForWidth(int width) const
{
    const QRectF r = QFontMetricsF(m_font).boundingRect(
        QRectF(0, 0, std::max(1, width), 100000), int(m_alignment) | Qt::TextWordWrap, m_text);
    return int(std::ceil(r.height()));
}

QSize OnboardingText::sizeHint() const
{
    const QFontMetricsF m(m_font);
    qreal widest = 0;
    for (const QString& line : m_text.split(QLatin1Char('\n')))
        widest = std::max(widest, m.horizontalAdvance(line));
    // The widest line between explicit breaks sets the width, up to 460. The spare 1 keeps
    // rounding from wrapping the last word: a line of 300.4 gives 302. A line of 600 gives 460 and
    // the height of its wrapped lines.
    const int w = int(std::ceil(std::min<qreal>(widest + 1, 460)));
    return QSize(w, heightForWidth(w));
}

QSize OnboardingText::minimumSizeHint() const
{
    // Small enough for a layout to squeeze the text well below its hint; heightForWidth() then
    // asks for the extra lines.
    return QSize(40, int(std::ceil(QFontMetricsF(m_font).height())));
}

void OnboardingText::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(m_font);
    p.setPen(at(m_color, m_opacity));
    p.drawText(rect(), int(m_alignment) | Qt::AlignTop | Qt::TextWordWrap, m_text);
}

OnboardingSymbol::OnboardingSymbol(QString name, qreal pointSize, AdaptiveColor color, qreal boxWidth, QWidget* parent)
    : QWidget(parent)
    , m_name(std::move(name))
    , m_pointSize(pointSize)
    , m_color(color)
    , m_boxWidth(boxWidth > 0 ? boxWidth : pointSize)
{
    DSPaint::repaintOnStyleChanges(this);
    setFixedSize(sizeHint());
}

void OnboardingSymbol::setColor(const AdaptiveColor& color)
{
    m_color = color;
    update();
}

QSize OnboardingSymbol::sizeHint() const
{
    // The height depends on the point size alone: 22 points in a box 40 wide give 40 × 26, from
    // 25.3 rounded up.
    return QSize(int(std::ceil(m_boxWidth)), int(std::ceil(m_pointSize * 1.15)));
}

void OnboardingSymbol::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The symbol's square is always one point size wide, so a wider box only adds equal space on
    // both sides.
    const QRectF box((width() - m_pointSize) / 2.0, (height() - m_pointSize) / 2.0, m_pointSize, m_pointSize);
    Symbols::paint(p, box, m_name, m_pointSize, m_color.resolved());
}

OnboardingKeyCap::OnboardingKeyCap(QString label, QWidget* parent)
    : QWidget(parent)
    , m_label(std::move(label))
{
    DSPaint::repaintOnStyleChanges(this);
    setFixedSize(sizeHint());
}

namespace {
constexpr int keyCapRoom = 4; // around the face, for the pressed scale
} // namespace

void OnboardingKeyCap::setScale(qreal scale)
{
    if (m_scale == scale)
        return;
    m_scale = scale;
    update();
}

QSize OnboardingKeyCap::sizeHint() const
{
    const QFontMetricsF m(OnboardingUI::rounded(13, QFont::Medium));
    // The face is at least 32 wide, and the room is added on both sides: a label 9 wide asks for
    // 29, gets 32 and makes the widget 40 × 38. A label 40.2 wide gives 41 + 20 + 8 = 69.
    return QSize(std::max(32, int(std::ceil(m.horizontalAdvance(m_label))) + 20) + 2 * keyCapRoom, 30 + 2 * keyCapRoom);
}

OnboardingKeyCaps::OnboardingKeyCaps(const QStringList& keys, QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    setKeys(keys);
}

void OnboardingKeyCaps::setKeys(const QStringList& keys)
{
    // Unchanged labels keep the existing caps and their current scale. Otherwise all caps are
    // rebuilt, and pointers taken earlier from caps() are no longer valid.
    if (keys == this->keys() && !m_caps.isEmpty())
        return;
    QLayout* row = layout();
    while (QLayoutItem* item = row->takeAt(0)) {
        // A layout item does not own its widget, so both are deleted; otherwise the old caps would
        // stay as children of this widget.
        delete item->widget();
        delete item;
    }
    m_caps.clear();
    for (int i = 0; i < keys.size(); ++i) {
        // The plus signs stand only between caps: three keys make five widgets. They are not added
        // to m_caps, so keys() returns labels alone.
        if (i > 0) {
            auto* plus = new OnboardingText(
                QStringLiteral("+"), OnboardingUI::rounded(13), DSColor::textSecondary(), 1, Qt::AlignHCenter, this);
            plus->setFixedSize(plus->sizeHint());
            row->addWidget(plus);
            row->setAlignment(plus, Qt::AlignVCenter);
        }
        auto* cap = new OnboardingKeyCap(keys[i], this);
        m_caps.append(cap);
        row->addWidget(cap);
        row->setAlignment(cap, Qt::AlignVCenter);
    }
}

QStringList OnboardingKeyCaps::keys() const
{
    QStringList labels;
    for (const OnboardingKeyCap* cap : m_caps)
        labels << cap->label();
    return labels;
}

void OnboardingKeyCap::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    // Moving the centre to the origin, scaling and moving back makes the face grow or shrink about
    // its middle instead of the top left corner.
    p.translate(centre);
    p.scale(m_scale, m_scale);
    p.translate(-centre);
    // The bottom gives up 2 more than the top, which leaves space for the lower edge. In a widget
    // 40 × 38 the face runs from 4.5 to 31.5 vertically and the band below it ends at 33.5.
    const QRectF r = QRectF(rect()).adjusted(keyCapRoom + 0.5, keyCapRoom + 0.5, -keyCapRoom - 0.5, -keyCapRoom - 2.5);
    // The key's lower edge: a darker band under the face.
    DSPaint::fill(p, DSPaint::roundedRect(r.translated(0, 2), 6), at(DSColor::foreground(), 0.12));
    // Painted after the band, so that only the band's lowest 2 remain visible.
    DSPaint::fill(p, DSPaint::roundedRect(r, 6), DSColor::surfaceElevated().resolved());
    DSPaint::strokeInside(p, r, 6, at(DSColor::foreground(), 0.15), 1);
    p.setFont(OnboardingUI::rounded(13, QFont::Medium));
    p.setPen(DSColor::foreground().resolved());
    p.drawText(r, Qt::AlignCenter, m_label);
}

OnboardingCapsule::OnboardingCapsule(QString text, QFont font, AdaptiveColor color, qreal fillOpacity,
    QMargins padding, QString symbol, QWidget* parent)
    : QWidget(parent)
    , m_text(std::move(text))
    , m_font(std::move(font))
    , m_color(color)
    , m_fillOpacity(fillOpacity)
    , m_padding(padding)
    , m_symbol(std::move(symbol))
{
    DSPaint::repaintOnStyleChanges(this);
    setFixedSize(sizeHint());
}

QSize OnboardingCapsule::sizeHint() const
{
    const QFontMetricsF m(m_font);
    // The symbol is as large as the font's pixel size, plus a gap of 8: a 15 pixel font adds 23.
    // The font must be sized in pixels, since pixelSize() returns -1 for one sized in points.
    const qreal symbolWidth = m_symbol.isEmpty() ? 0 : m_font.pixelSize() + 8;
    return QSize(int(std::ceil(m.horizontalAdvance(m_text) + symbolWidth)) + m_padding.left() + m_padding.right(),
        int(std::ceil(m.height())) + m_padding.top() + m_padding.bottom());
}

void OnboardingCapsule::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    DSPaint::fill(p, DSPaint::capsule(rect()), at(m_color, m_fillOpacity));
    QRectF content = QRectF(rect()).marginsRemoved(m_padding);
    if (!m_symbol.isEmpty()) {
        const qreal size = m_font.pixelSize();
        Symbols::paint(p, QRectF(content.left(), content.center().y() - size / 2, size, size), m_symbol, size,
            m_color.resolved());
        // The same size and gap as in sizeHint(); if the two differed, the text would be cut or
        // sit off balance.
        content.setLeft(content.left() + size + 8);
    }
    p.setFont(m_font);
    p.setPen(m_color.resolved());
    p.drawText(content, Qt::AlignLeft | Qt::AlignVCenter, m_text);
}

OnboardingCard::OnboardingCard(Look look, QWidget* parent)
    : QWidget(parent)
    , m_look(std::move(look))
{
    DSPaint::repaintOnStyleChanges(this);
    const int m = shadowMargin();
    setContentsMargins(m, m, m, m);
}

void OnboardingCard::setLook(Look look)
{
    m_look = std::move(look);
    const int m = shadowMargin();
    // Another shadow may need another margin, and the layout inside has to move with it to stay on
    // the panel.
    setContentsMargins(m, m, m, m);
    update();
}

int OnboardingCard::shadowMargin() const
{
    // The radius plus the vertical offset, up or down, is kept on all four sides: radius 12 with y
    // 4 gives 16. Without a shadow the panel fills the whole widget.
    return m_look.shadow ? int(std::ceil(m_look.shadow->radius + std::abs(m_look.shadow->y))) : 0;
}

void OnboardingCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int m = shadowMargin();
    const QRectF r = QRectF(rect()).adjusted(m, m, -m, -m);
    const QPainterPath shape = DSPaint::roundedRect(r, m_look.radius);
    if (m_look.shadow)
        DSPaint::shadow(p, shape, *m_look.shadow);
    DSPaint::fill(p, shape, at(m_look.fill, m_look.fillOpacity));
    if (m_look.border)
        DSPaint::strokeInside(p, r, m_look.radius, at(*m_look.border, m_look.borderOpacity), m_look.borderWidth);
}

OnboardingHeroIcon::OnboardingHeroIcon(Look look, QWidget* parent)
    : QWidget(parent)
    , m_look(std::move(look))
{
    DSPaint::repaintOnStyleChanges(this);
    // The margin counts on both sides: the default look gives 64 + 2 × 16 = 96.
    setFixedSize(m_look.side + 2 * m_look.margin, m_look.side + 2 * m_look.margin);
}

void OnboardingHeroIcon::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(m_look.margin, m_look.margin, m_look.side, m_look.side);
    QPainterPath shape;
    // Tests whether a radius is set, not its value, so a radius of 0 gives a square and not a
    // circle.
    if (m_look.cornerRadius)
        shape = DSPaint::roundedRect(box, *m_look.cornerRadius);
    else
        shape.addEllipse(box);
    if (m_look.shadow)
        DSPaint::shadow(p, shape, m_look.shadow());
    // The painter is not clipped to shape, so the face has to keep within the outline itself.
    if (m_look.face)
        m_look.face(p, box, shape);
}

OnboardingListLine::OnboardingListLine(const QString& icon, const QString& text, const Look& look, QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(look.spacing);
    row->addWidget(new OnboardingSymbol(icon, look.symbolSize, DSColor::Brand::base(), look.symbolBoxWidth, this), 0,
        Qt::AlignVCenter);
    // The text takes all the width left over and wraps there. With the same look, the fixed symbol
    // box makes the texts of several lines start at the same x.
    row->addWidget(
        new OnboardingText(text, look.font, DSColor::foreground(), 0.85, Qt::AlignLeft, this), 1, Qt::AlignVCenter);
}
