/*
 * Paints the meeting banner's card and its two buttons by hand and reports clicks through
 * callbacks. Sizes flow upward: the start button measures its label, the card takes the taller of
 * button and text column, and the view adds the inset, so measuring and painting share the same
 * font and height helpers. The view's hover flag is the shared state: it drives the close button's
 * opacity and the outline the window is shaped by. Painting has two branches, one for translucent
 * windows with soft shadows and one for opaque windows cut by a mask.
 */
#include "UI/MeetingBanner/MeetingBannerView.h"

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

namespace {

// Used both for the start button's dimming and for the close button's fade, so the two run at the
// same pace.
const DSAnimationSpec& hoverAnimation()
{
    static const DSAnimationSpec spec = DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.12);
    return spec;
}

const DSAnimationSpec& pressAnimation()
{
    static const DSAnimationSpec spec = DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.1);
    return spec;
}

// A grey of the given white level; the first argument is drawn in light
// appearance, the second in dark.
AdaptiveColor grey(qreal lightWhite, qreal darkWhite)
{
    // The same level goes into red, green and blue, so grey(0.97, 0.13) is nearly white in light
    // appearance and nearly black in dark.
    return {QColor::fromRgbF(lightWhite, lightWhite, lightWhite), QColor::fromRgbF(darkWhite, darkWhite, darkWhite)};
}

QColor withOpacity(const AdaptiveColor& color, qreal factor)
{
    // Resolved at the moment of the call, so callers ask for it inside their paint events instead
    // of keeping the result, which would go stale when the appearance changes.
    return DSColor::opacity(color, factor).resolved();
}

// Theme colour of the start button's label, ring, fill and border.
AdaptiveColor brandAccent()
{
    return DSColor::Brand::base();
}

// The font helpers serve both the measuring and the painting code. Setting a different font in
// only one of the two would make text overflow or sit off centre.
QFont titleFont()
{
    return DSFont::system(14, DSFont::Weight::bold);
}
QFont subtitleFont()
{
    return DSFont::system(12, DSFont::Weight::medium);
}
QFont buttonFont()
{
    return DSFont::system(12, DSFont::Weight::semibold);
}

constexpr qreal cardRadius = DSRadius::md;
constexpr qreal cardPaddingX = DSSpacing::lg;
constexpr qreal cardPaddingY = DSSpacing::md;
constexpr qreal cardSpacing = 14;
constexpr qreal titleSpacing = DSSpacing::xs;
constexpr qreal columnSpacing = 3;
constexpr qreal symbolSize = DSIconSize::xs;
constexpr qreal recordRing = DSIconSize::sm;
constexpr qreal recordDot = 6;
constexpr qreal buttonPaddingX = 14;
constexpr qreal buttonPaddingY = DSSpacing::sm;

qreal titleRowHeight()
{
    // The symbol shares the row with the title, so a small title font cannot make the row lower
    // than the symbol.
    return std::max<qreal>(QFontMetricsF(titleFont()).height(), symbolSize);
}
qreal textColumnHeight()
{
    // Used by cardHeight() to size the card and by paintEvent() to centre the text. Both must see
    // the same sum, or the column drifts from the middle.
    return titleRowHeight() + columnSpacing + QFontMetricsF(subtitleFont()).height();
}

} // namespace

// MARK: - Close button

MeetingBannerCloseButton::MeetingBannerCloseButton(QWidget* parent)
    : QAbstractButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    // Without a layout to size it, the button needs its frame set here; disc() is derived from
    // that frame.
    resize(sizeHint());
}

QRectF MeetingBannerCloseButton::disc() const
{
    // In the 20 by 20 frame this gives an 18 by 18 disc from (1, 0) to (19, 18). Its centre (10,
    // 9) lies almost on the card's corner at (10, 10).
    return QRectF(rect()).adjusted(1, 0, -1, -2);
}

void MeetingBannerCloseButton::paintEvent(QPaintEvent*)
{
    // The view owns the fade, so the opacity is asked from it on each paint. Under any other
    // parent the cast gives null and the button is drawn fully opaque.
    auto* view = qobject_cast<MeetingBannerView*>(parentWidget());
    const qreal opacity = view ? view->closeButtonOpacity() : 1.0;
    // The widget itself stays in place while faded out; it merely paints nothing.
    if (opacity <= 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacity);
    DSPaint::fadeWhenDisabled(painter, this);
    const QRectF disc = this->disc();
    const QPainterPath shape = DSPaint::capsule(disc);
    const QColor background = MeetingBannerView::closeBgColor().resolved();
    if (DSShapedWindow::isTranslucent(this)) {
        DSPaint::shadow(painter, shape, DSShadowStyle {DSColor::fixed(QColor::fromRgbF(0, 0, 0, 0.15)), 2, 0, 1});
    } else if (view) {
        // The window's mask cuts the disc out beside the card: filled to the
        // edges there, its rim does not blend with the window's background.
        QPainterPath beside;
        // The card outline is in the view's coordinates, and moving it by the negated position
        // brings it into the button's. Only the part of the frame outside the card is filled, so
        // the card stays visible around the disc.
        beside.addRect(QRectF(rect()));
        DSPaint::fill(painter, beside.subtracted(view->cardOutline().translated(-pos())), background);
    }
    DSPaint::fill(painter, shape, background);
    // The cross fills half of its symbol's square: 12 points draw a 6-point cross.
    Symbols::paint(
        painter, disc, QStringLiteral("xmark"), DSIconSize::xs, MeetingBannerView::closeIconColor().resolved());
}

// MARK: - Start button

MeetingBannerStartButton::MeetingBannerStartButton(const QString& title, QWidget* parent)
    : QAbstractButton(parent)
    , m_opacity(new DSAnimatedValue(this, 1.0))
    , m_scale(new DSAnimatedValue(this, 1.0))
{
    // The text has to be set before the resize below, because sizeHint() measures it.
    setText(title);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
    // Hovering only starts an animation of the opacity value; paintEvent() reads whatever that
    // value is at the time.
    m_pointer = new DSHover(
        this, [this](bool hovered) { m_opacity->animateTo(hovered ? 0.85 : 1.0, hoverAnimation()); }, Qt::ArrowCursor);
    resize(sizeHint());
}

bool MeetingBannerStartButton::isHovered() const
{
    return m_pointer->hovered();
}

QSize MeetingBannerStartButton::sizeHint() const
{
    const QFontMetricsF metrics(buttonFont());
    const qreal width
        = buttonPaddingX + recordRing + DSSpacing::xs + metrics.horizontalAdvance(text()) + buttonPaddingX;
    const qreal height = buttonPaddingY + std::max<qreal>(recordRing, metrics.height()) + buttonPaddingY;
    // Rounding to whole points can take up to half a point off the width, which could clip the
    // label, so one point is added: 118.4 becomes 118 and then 119.
    return QSizeF(width, height).toSize().grownBy(QMargins(0, 0, 1, 0));
}

qreal MeetingBannerStartButton::drawnOpacity() const
{
    return m_opacity->value();
}
qreal MeetingBannerStartButton::drawnScale() const
{
    return m_scale->value();
}

void MeetingBannerStartButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(m_opacity->value());
    DSPaint::fadeWhenDisabled(painter, this);
    const QRectF bounds = rect();
    const qreal scale = m_scale->value();
    // Scaling works from the origin, so the centre is moved there and back again. The button then
    // shrinks towards its middle instead of its top-left corner.
    painter.translate(bounds.center());
    painter.scale(scale, scale);
    painter.translate(-bounds.center());

    const AdaptiveColor accent = brandAccent();
    DSPaint::fill(painter, DSPaint::roundedRect(bounds, DSRadius::sm), withOpacity(accent, 0.12));
    DSPaint::strokeInside(painter, bounds, DSRadius::sm, withOpacity(accent, 0.25), 1);

    const QRectF content = bounds.adjusted(buttonPaddingX, buttonPaddingY, -buttonPaddingX, -buttonPaddingY);
    // The ring is centred on the content's height because the label may be taller than it; the dot
    // is then centred on the ring.
    const QRectF ring(content.left(), content.center().y() - recordRing / 2, recordRing, recordRing);
    DSPaint::strokeInside(painter, ring, DSRadius::full, withOpacity(accent, 0.4), 1.5);
    const QRectF dot(ring.center().x() - recordDot / 2, ring.center().y() - recordDot / 2, recordDot, recordDot);
    DSPaint::fill(painter, DSPaint::capsule(dot), DSColor::Brand::base().resolved());

    painter.setFont(buttonFont());
    painter.setPen(accent.resolved());
    // The label gets what is left of the content after the ring and the gap, the same parts that
    // sizeHint() adds up.
    const QRectF label(
        ring.right() + DSSpacing::xs, content.top(), content.right() - ring.right() - DSSpacing::xs, content.height());
    painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

void MeetingBannerStartButton::setPressed(bool pressed)
{
    // Release reports false even when a drag has already given up the pressed look; this check
    // keeps the scale animation from being started again.
    if (m_pressed == pressed)
        return;
    m_pressed = pressed;
    m_scale->animateTo(pressed ? DSAnimation::pressScale : 1.0, pressAnimation());
}

void MeetingBannerStartButton::mousePressEvent(QMouseEvent* event)
{
    // The other mouse buttons do not shrink the button, but they still reach the base class.
    if (event->button() == Qt::LeftButton) {
        m_pressOrigin = event->position().toPoint();
        setPressed(true);
    }
    QAbstractButton::mousePressEvent(event);
}

// The distance is a straight line from the press: 6 across and 8 down is exactly 10 and keeps the
// look, 8 across and 7 down is about 10.6 and drops it. Moving back does not restore it. Only the
// look changes here; the base class still decides whether the release counts as a click.
void MeetingBannerStartButton::mouseMoveEvent(QMouseEvent* event)
{
    // Moving more than 10 points while holding gives up the pressed look.
    if (m_pressed && QLineF(m_pressOrigin, event->position()).length() > 10)
        setPressed(false);
    QAbstractButton::mouseMoveEvent(event);
}

void MeetingBannerStartButton::mouseReleaseEvent(QMouseEvent* event)
{
    // Done before the base class handles the release, since that may emit clicked and run the
    // callback at once.
    setPressed(false);
    QAbstractButton::mouseReleaseEvent(event);
}

// MARK: - View

MeetingBannerView::MeetingBannerView(const QString& subtitle, const std::optional<QString>& actionTitle,
    std::function<void()> onStartRecording, std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent)
    , m_subtitle(subtitle)
    , m_onStartRecording(std::move(onStartRecording))
    , m_onDismiss(std::move(onDismiss))
    , m_closeButton(new MeetingBannerCloseButton(this))
    , m_closeOpacity(new DSAnimatedValue(m_closeButton, 0.0))
{
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    if (actionTitle) {
        m_startButton = new MeetingBannerStartButton(*actionTitle, this);
        connect(m_startButton, &QAbstractButton::clicked, this, [this] {
            // Calling an empty std::function throws, so a banner without a callback has to be
            // caught here.
            if (m_onStartRecording)
                m_onStartRecording();
        });
    }
    connect(m_closeButton, &QAbstractButton::clicked, this, [this] {
        if (m_onDismiss)
            m_onDismiss();
    });
    m_closeButton->move(0, 0);
    // Siblings created later lie on top, so the start button would otherwise be above this one.
    m_closeButton->raise();
    DSPaint::repaintOnStyleChanges(this);
    resize(sizeHint());
    // A widget that is not yet visible gets its resize event only when it is shown. Placing the
    // button directly makes its geometry right from the start.
    placeStartButton();
}

AdaptiveColor MeetingBannerView::invertedTextPrimary()
{
    return grey(0.97, 0.13);
}
AdaptiveColor MeetingBannerView::invertedTextSecondary()
{
    return grey(0.75, 0.38);
}
AdaptiveColor MeetingBannerView::bannerSurface()
{
    // The opacity is not part of this colour; paintEvent() applies it when filling the card.
    return {QColor::fromRgbF(0.15, 0.15, 0.15), QColor(Qt::white)};
}
AdaptiveColor MeetingBannerView::bannerBorderColor()
{
    return grey(0.3, 0.82);
}
AdaptiveColor MeetingBannerView::closeBgColor()
{
    return grey(0.25, 0.88);
}
AdaptiveColor MeetingBannerView::closeIconColor()
{
    return grey(0.9, 0.2);
}

qreal MeetingBannerView::cardHeight() const
{
    const qreal buttonHeight = m_startButton ? m_startButton->sizeHint().height() : 0;
    // Rounded up to a whole number, so the integer conversion in sizeHint() cuts nothing off.
    return std::ceil(std::max(textColumnHeight(), buttonHeight) + 2 * cardPaddingY);
}

QSize MeetingBannerView::sizeHint() const
{
    // The inset is added once per direction, on the left and at the top: 380 + 10 gives a width of
    // 390. The card reaches the view's right and bottom edges.
    return QSize(int(cardWidth + inset), int(cardHeight() + inset));
}

QRectF MeetingBannerView::cardRect() const
{
    // Depends on the content and not on the widget's size, so a view made larger leaves the card
    // at its top left.
    return QRectF(inset, inset, cardWidth, cardHeight());
}

qreal MeetingBannerView::closeButtonOpacity() const
{
    if (!DSShapedWindow::isTranslucent(this))
        return m_hovered ? 1.0 : 0.0;
    // setHovered() runs this animation in opaque windows too, so the value is also right if the
    // window turns translucent later.
    return m_closeOpacity->value();
}

QPainterPath MeetingBannerView::cardOutline() const
{
    return DSPaint::roundedRect(cardRect(), cardRadius);
}

QPainterPath MeetingBannerView::outline() const
{
    QPainterPath path = cardOutline();
    // Follows the hover flag and not the fade, so the disc leaves the outline as soon as the
    // pointer does. The disc is moved from the button's coordinates into the view's.
    if (m_hovered)
        path = path.united(DSPaint::capsule(m_closeButton->disc().translated(m_closeButton->pos())));
    return path;
}

void MeetingBannerView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeStartButton();
}

void MeetingBannerView::placeStartButton()
{
    if (m_startButton) {
        const QRectF card = cardRect();
        const QSize size = m_startButton->sizeHint();
        m_startButton->setGeometry(QRectF(card.right() - cardPaddingX - size.width(),
            card.center().y() - size.height() / 2.0, size.width(), size.height())
                                       .toRect());
    }
}

void MeetingBannerView::setHovered(bool hovered)
{
    // Has to change before the reshape below, because outline() reads it to decide whether the
    // close button belongs to the shape.
    m_hovered = hovered;
    m_closeOpacity->animateTo(hovered ? 1.0 : 0.0, hoverAnimation());
    // In an opaque window the drawn opacity comes straight from the flag, so the button is told to
    // repaint without relying on the animation.
    m_closeButton->update();
    DSShapedWindow::reshape(window());
}

void MeetingBannerView::enterEvent(QEnterEvent* event)
{
    setHovered(true);
    QWidget::enterEvent(event);
}

void MeetingBannerView::leaveEvent(QEvent* event)
{
    // Qt sends no leave event to a parent when the pointer moves onto one of its children, so the
    // banner stays hovered over its own buttons.
    setHovered(false);
    QWidget::leaveEvent(event);
}

void MeetingBannerView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = cardRect();
    const QPainterPath shape = cardOutline();

    QPainterPath surface = shape;
    if (DSShapedWindow::isTranslucent(this)) {
        DSPaint::shadow(painter, shape, DSShadow::lg());
    } else {
        // The window's mask cuts the card out: filled to the edges, its rim
        // does not blend with the window's own background.
        surface = QPainterPath();
        surface.addRect(QRectF(rect()));
    }
    // Nothing behind a desktop window can be blurred here, so the surface is
    // drawn over its own opaque backdrop.
    DSPaint::fill(painter, surface, DSColor::ultraThinMaterial(false).resolved());
    DSPaint::fill(painter, surface, withOpacity(bannerSurface(), 0.94));
    DSPaint::strokeInside(painter, card, cardRadius, withOpacity(bannerBorderColor(), 0.5), 0.5);

    // Text column, vertically centred in the card; it ends where the start
    // button (and the spacing before it) begins.
    const QRectF content = card.adjusted(cardPaddingX, cardPaddingY, -cardPaddingX, -cardPaddingY);
    // Taken from the button's real geometry, so placeStartButton() must have run before the first
    // paint.
    const qreal right = m_startButton ? m_startButton->geometry().left() - cardSpacing : content.right();
    const qreal top = content.center().y() - textColumnHeight() / 2;
    const qreal rowHeight = titleRowHeight();

    const QRectF symbol(content.left(), top + (rowHeight - symbolSize) / 2, symbolSize, symbolSize);
    Symbols::paint(painter, symbol, QStringLiteral("video.fill"), symbolSize, DSColor::Accent::base().resolved());

    const qreal titleLeft = symbol.right() + titleSpacing;
    const QFont title = titleFont();
    painter.setFont(title);
    painter.setPen(invertedTextPrimary().resolved());
    // Looked up on every paint, so a repaint picks up a changed language. The symbol and its gap
    // come off the width the title may fill before it is shortened.
    const QString titleText = QFontMetricsF(title).elidedText(
        LocalizationManager::shared().t(QStringLiteral("meeting.title")), Qt::ElideRight, right - titleLeft);
    painter.drawText(QRectF(titleLeft, top, right - titleLeft, rowHeight), Qt::AlignLeft | Qt::AlignVCenter, titleText);

    const QFont subtitle = subtitleFont();
    painter.setFont(subtitle);
    painter.setPen(invertedTextSecondary().resolved());
    const QFontMetricsF metrics(subtitle);
    // The subtitle starts at the content's left edge, below the symbol, and so has more room than
    // the title.
    const QString subtitleText = metrics.elidedText(m_subtitle, Qt::ElideRight, right - content.left());
    painter.drawText(QRectF(content.left(), top + rowHeight + columnSpacing, right - content.left(), metrics.height()),
        Qt::AlignLeft | Qt::AlignVCenter, subtitleText);
}
