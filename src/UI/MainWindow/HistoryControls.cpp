/*
 * Draws the small controls of the history list by hand: dropdown and tag chips, progress badges,
 * card actions, a sync button, rules and a fading snapshot. State flows one way: a constructor,
 * setter or signal stores it, DSAnimatedValue members supply moving numbers such as hover or
 * angle, and paintEvent turns both into pixels. Colours are resolved while painting. Where a
 * control has both sizeHint and paintEvent here, the two add up the same paddings separately, so a
 * spacing changed in one must change in the other. The sync button first reduces the manager's
 * state to one face, which then decides look, tooltip and click.
 */
#include "UI/MainWindow/HistoryControls.h"

#include "Async/TaskHandle.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"

#include <QFontMetricsF>
#include <QMenu>
#include <QPainter>
#include <QVariantAnimation>
#include <QtMath>

namespace {

// Yields a plain QColor that no longer adapts, so callers ask again on each paint instead of
// keeping the result.
QColor withOpacity(const AdaptiveColor& color, qreal opacity)
{
    return DSColor::opacity(color, opacity).resolved();
}

// Keeps the fraction of a pixel; the size hints add several such widths and round up once at the
// end.
qreal textWidth(const QFont& font, const QString& text)
{
    return QFontMetricsF(font).horizontalAdvance(text);
}

// Leaves its font and pen set on the painter, so later drawing must set its own or sit between
// save and restore.
void drawText(QPainter& p, const QRectF& rect, const QFont& font, const QColor& color, const QString& text,
    Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter)
{
    p.setFont(font);
    p.setPen(color);
    p.drawText(dsLabelCentered(rect), int(align), text);
}

const DSAnimationSpec& hoverSpec()
{
    return HistoryMotion::hover();
}

} // namespace

// The spec is built on the first call and lives until the program ends, so callers may keep the
// reference.
const DSAnimationSpec& HistoryMotion::hover()
{
    static const DSAnimationSpec spec = DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.15);
    return spec;
}

const DSAnimationSpec& HistoryMotion::selection()
{
    static const DSAnimationSpec spec = DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.2);
    return spec;
}

// Mixes each channel, alpha included, in a straight line: alpha 0.3 towards 1.0 at t = 0.5 gives
// 0.65. Values of t outside 0 to 1 return an end colour as it is, so an overshooting animation
// can't push a channel out of range.
QColor HistoryMotion::blend(const QColor& from, const QColor& to, qreal t)
{
    if (t <= 0)
        return from;
    if (t >= 1)
        return to;
    const auto mix = [t](float a, float b) { return a + (b - a) * float(t); };
    // Both colours are brought to RGB first, so the channels mixed below mean the same in each.
    const QColor a = from.toRgb();
    const QColor b = to.toRgb();
    return QColor::fromRgbF(
        mix(a.redF(), b.redF()), mix(a.greenF(), b.greenF()), mix(a.blueF(), b.blueF()), mix(a.alphaF(), b.alphaF()));
}

// MARK: FilterDropdownButton

FilterDropdownButton::FilterDropdownButton(
    const QString& icon, const QString& label, bool isActive, std::function<void(QMenu*)> content, QWidget* parent)
    : QAbstractButton(parent)
    , m_icon(icon)
    , m_active(isActive)
    , m_content(std::move(content))
    , m_hover(new DSAnimatedValue(this, 0))
{
    setText(label);
    new DSHover(this, [this](bool hovered) { m_hover->animateTo(hovered ? 1 : 0, hoverSpec()); });
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    DSPaint::repaintOnStyleChanges(this);
    // The menu is built anew on every click, so its content reflects the state at that moment.
    // popup returns at once while the menu stays open, hence the heap object; WA_DeleteOnClose
    // then frees it, or each click would leave one more child on the button.
    connect(this, &QAbstractButton::clicked, this, [this] {
        QMenu* menu = buildMenu();
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(mapToGlobal(QPoint(0, height() + 4)));
    });
}

// The button is the menu's parent, but a caller who wants it gone sooner must delete it, as the
// click handler arranges. Without a content callback the menu comes back empty.
QMenu* FilterDropdownButton::buildMenu()
{
    auto* menu = new QMenu(this);
    if (m_content)
        m_content(menu);
    return menu;
}

// Adds padding 12, icon 14, gap 6, text, gap 6, chevron 10 and padding 12. A text 41.3 wide gives
// 101.3, rounded up to 102, with a height of 28.
QSize FilterDropdownButton::sizeHint() const
{
    const qreal w = 12 + 14 + 6 + textWidth(DSFont::inter(12, DSFont::Weight::semibold), text()) + 6 + 10 + 12;
    return QSize(qCeil(w), 14 + 14);
}

void FilterDropdownButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    DSPaint::fadeWhenDisabled(p, this);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Hover shows only on the inactive look, where the fill goes from 0.4 to 0.8 opacity and the
    // border from 0.3 to 0.5. The active look ignores it.
    const qreal h = m_hover->value();
    const QColor fill
        = m_active ? DSColor::Brand::subtle().resolved() : withOpacity(DSColor::surfaceSubtle(), 0.4 + 0.4 * h);
    const QColor border
        = m_active ? withOpacity(DSColor::Brand::base(), 0.25) : withOpacity(DSColor::border(), 0.3 + 0.2 * h);
    DSPaint::fill(p, DSPaint::roundedRect(r, 12), fill);
    DSPaint::strokeInside(p, r, 12, border, 1);
    const QColor fg = m_active ? DSColor::Brand::text().resolved() : DSColor::textSecondary().resolved();
    qreal x = 12;
    Symbols::paint(p, QRectF(x, (height() - 14) / 2.0, 14, 14), m_icon, 12, fg);
    // x walks from left to right in the steps sizeHint adds up: the text starts at 12 + 14 + 6 =
    // 32 and the chevron 6 after the measured text.
    x += 14 + 6;
    const QFont font = DSFont::inter(12, DSFont::Weight::semibold);
    const qreal tw = textWidth(font, text());
    drawText(p, QRectF(x, 0, tw + 1, height()), font, fg, text());
    x += tw + 6;
    Symbols::paint(p, QRectF(x, (height() - 14) / 2.0, 10, 14), QStringLiteral("chevron.down"), 9, fg);
}

// MARK: TagChipButton

TagChipButton::TagChipButton(const QString& name, qint64 count, bool isSelected, QWidget* parent)
    : QAbstractButton(parent)
    , m_name(name)
    , m_count(count)
    , m_selected(isSelected)
    , m_hover(new DSAnimatedValue(this, 0))
    , m_selection(new DSAnimatedValue(this, isSelected ? 1 : 0))
{
    setText(QStringLiteral("#") + name);
    // The pointer only moves the target between 0 and 1; paintEvent reads the value in between.
    new DSHover(this, [this](bool hovered) { m_hover->animateTo(hovered ? 1 : 0, hoverSpec()); });
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    DSKeyboardFocus::setShape(this, DSRadius::full);
    DSPaint::repaintOnStyleChanges(this);
}

namespace {
// The two weights have different widths, so text must be measured with the same weight it is drawn
// in.
QFont chipFont(bool selected)
{
    return DSFont::inter(12, selected ? DSFont::Weight::bold : DSFont::Weight::medium);
}
const QFont& chipCountFont()
{
    static const QFont font = DSFont::inter(10, DSFont::Weight::bold);
    return font;
}
} // namespace

// Uses the weight of the final state, not of the running animation, so the chip doesn't change
// size midway. With a label 40.2 wide and a count 7 wide: 12 + 40.2 + 5 + 17 + 12 = 86.2, rounded
// up to 87.
QSize TagChipButton::sizeHint() const
{
    const qreal countWidth = textWidth(chipCountFont(), QString::number(m_count)) + 10;
    return QSize(qCeil(12 + textWidth(chipFont(m_selected), text()) + 5 + countWidth + 12), 28);
}

// The current point between the plain look (0) and the selected look (1); handing it to another
// chip's continueFrom lets that chip carry on from there.
qreal TagChipButton::selectionLook() const
{
    return m_selection->value();
}

// Jumps to the given look, then animates to this chip's own state. Given 0.3, a selected chip runs
// from 0.3 to 1 and an unselected one from 0.3 back to 0. The reset has to come first, since it
// sets where the animation begins.
void TagChipButton::continueFrom(qreal selectionLook)
{
    m_selection->reset(selectionLook);
    m_selection->animateTo(m_selected ? 1 : 0, HistoryMotion::selection());
}

void TagChipButton::paintEvent(QPaintEvent*)
{
    using HistoryMotion::blend;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    DSPaint::fadeWhenDisabled(p, this);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Fill, outline, text weight and colours move together between the two looks.
    const qreal s = m_selection->value();
    // Hover lifts only the unselected end of the blend, from 0.3 to 0.7 opacity, so its effect
    // shrinks as s grows and is gone at s = 1.
    const QColor fill = blend(
        withOpacity(DSColor::surfaceSubtle(), 0.3 + 0.4 * m_hover->value()), DSColor::Brand::subtle().resolved(), s);
    DSPaint::fill(p, DSPaint::capsule(r), fill);
    if (s > 0) {
        QColor outline = withOpacity(DSColor::Brand::base(), 0.3);
        // Scales the outline's own alpha by the progress: halfway, 0.3 becomes 0.15. At s = 0 the
        // stroke is skipped altogether.
        outline.setAlphaF(outline.alphaF() * float(s));
        DSPaint::strokeInside(p, r, DSRadius::full, outline, 1);
    }
    const QColor fg = blend(DSColor::textSecondary().resolved(), DSColor::Brand::text().resolved(), s);
    // A weight can't be blended here, so it switches at the halfway point. The width is then
    // measured with the chosen font, which keeps the count 5 pixels behind the label on either
    // side of the switch.
    const QFont font = chipFont(s >= 0.5);
    const qreal tw = textWidth(font, text());
    drawText(p, QRectF(12, 0, tw + 1, height()), font, fg, text());
    const QString count = QString::number(m_count);
    const qreal cw = textWidth(chipCountFont(), count) + 10;
    const QRectF capsule(12 + tw + 5, (height() - 16) / 2.0, cw, 16);
    DSPaint::fill(p, DSPaint::capsule(capsule),
        blend(DSColor::surfaceSubtle().resolved(), withOpacity(DSColor::Brand::base(), 0.12), s));
    drawText(p, capsule, chipCountFont(),
        blend(DSColor::textTertiary().resolved(), withOpacity(DSColor::Brand::text(), 0.6), s), count, Qt::AlignCenter);
}

// MARK: HistoryProgressBadge

HistoryProgressBadge::HistoryProgressBadge(Kind kind, QWidget* parent)
    : QWidget(parent)
    , m_kind(kind)
    , m_motion(new DSAnimatedValue(this, 0))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    DSPaint::repaintOnStyleChanges(this);
}

// Looks the translation up on every call and stores nothing. The diarizing case leaves the switch
// for the last return, so every path yields a text.
QString HistoryProgressBadge::text() const
{
    switch (m_kind) {
    case Kind::recording: return LocalizationManager::shared().t(QStringLiteral("history.recording"));
    case Kind::processing: return LocalizationManager::shared().t(QStringLiteral("history.processing"));
    case Kind::diarizing: break;
    }
    return LocalizationManager::shared().t(QStringLiteral("history.diarizing"));
}

namespace {
QFont badgeFont()
{
    QFont font = DSFont::labelSmall();
    font.setWeight(QFont::Weight(DSFont::numericWeight(DSFont::Weight::semibold)));
    return font;
}
} // namespace

// The recording dot takes 6 pixels and the other icons 12, so the fixed part is 26 or 32 plus the
// text. paintEvent advances x by the same amounts.
QSize HistoryProgressBadge::sizeHint() const
{
    const qreal icon = m_kind == Kind::recording ? 6 : 12;
    return QSize(qCeil(8 + icon + 4 + textWidth(badgeFont(), text()) + 8), 22);
}

// Starts the motion when the badge is shown, and leaves a running loop alone so that a repeated
// show doesn't restart it. Recording moves between 0 and 1, processing turns through 360 degrees,
// whose end looks like its start; diarizing stays still.
void HistoryProgressBadge::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_motion->isRunning())
        return;
    if (m_kind == Kind::recording)
        m_motion->loop(0, 1, DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.8), true);
    else if (m_kind == Kind::processing)
        m_motion->loop(0, 360, DSAnimationSpec::curve(DSAnimationSpec::Kind::linear, 1.2), false);
}

void HistoryProgressBadge::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The error colour is the default and serves the recording kind; the other two replace both
    // colour and fill.
    AdaptiveColor color = DSColor::Semantic::error();
    QColor fill = withOpacity(color, 0.12);
    if (m_kind == Kind::processing) {
        color = DSColor::Brand::text();
        fill = DSColor::Brand::subtle().resolved();
    } else if (m_kind == Kind::diarizing) {
        color = DSColor::Semantic::warning();
        fill = withOpacity(color, 0.14);
    }
    DSPaint::fill(p, DSPaint::capsule(QRectF(rect())), fill);
    qreal x = 8;
    const qreal cy = height() / 2.0;
    if (m_kind == Kind::recording) {
        // The dot swells and fades as a drawing transform; its layout stays 6 × 6.
        const qreal t = m_motion->value();
        // At t = 1 the radius is 3 × 1.3 = 3.9 and the opacity 0.6; at t = 0 they are 3 and 1. The
        // restore below brings full opacity back for the text.
        const qreal scale = 1 + 0.3 * t;
        p.save();
        p.setOpacity(1 - 0.4 * t);
        p.setBrush(color.resolved());
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(x + 3, cy), 3 * scale, 3 * scale);
        p.restore();
        x += 6;
    } else {
        const QString icon = m_kind == Kind::processing ? QStringLiteral("arrow.triangle.2.circlepath")
                                                        : QStringLiteral("person.2.wave.2");
        p.save();
        // Moves the origin to the icon's centre, since rotate turns about the origin; the icon is
        // then drawn from -6 to 6 around it.
        p.translate(x + 6, cy);
        if (m_kind == Kind::processing)
            p.rotate(m_motion->value());
        Symbols::paint(p, QRectF(-6, -6, 12, 12), icon, 11, color.resolved());
        p.restore();
        x += 12;
    }
    x += 4;
    drawText(p, QRectF(x, 0, width() - x, height()), badgeFont(), color.resolved(), text());
}

// MARK: CardActionButton

CardActionButton::CardActionButton(Look look, QWidget* parent)
    : QAbstractButton(parent)
    , m_look(std::move(look))
    , m_spin(new DSAnimatedValue(this, 0))
{
    new DSHover(this);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    DSPaint::repaintOnStyleChanges(this);
    // Runs the full setter so that a look which begins with a spinner also starts turning. It
    // needs m_spin to exist already.
    setLook(m_look);
}

// Replaces the whole look. A spinner that already turns keeps its angle when another spinner look
// arrives, and one no longer wanted is reset to 0. The size hint depends on label, font, icon and
// padding, so the layout is told as well.
void CardActionButton::setLook(Look look)
{
    m_look = std::move(look);
    setText(m_look.label.value_or(QString()));
    if (m_look.spinner && !m_spin->isRunning())
        m_spin->loop(0, 360, DSAnimationSpec::curve(DSAnimationSpec::Kind::linear, 1.0), false);
    else if (!m_look.spinner)
        m_spin->reset(0);
    updateGeometry();
    update();
}

// Takes effect at once. paintEvent prefers the fade's value once a fade exists, so that must be
// reset too, or the old opacity would go on showing. At 0 the button keeps its place but lets
// mouse events through to what lies beneath.
void CardActionButton::setOpacity(qreal opacity)
{
    m_opacity = opacity;
    if (m_fade)
        m_fade->reset(opacity);
    setAttribute(Qt::WA_TransparentForMouseEvents, opacity <= 0);
    update();
}

// m_opacity holds the target, not the value on screen. The fade is therefore created before
// m_opacity is overwritten, so that the first one starts from the old opacity. Mouse handling
// follows the target as well: fading to 0 stops clicks at the start of the fade, not at its end.
void CardActionButton::fadeTo(qreal opacity, const DSAnimationSpec& spec)
{
    if (!m_fade)
        m_fade = new DSAnimatedValue(this, m_opacity);
    m_opacity = opacity;
    m_fade->animateTo(opacity, spec);
    setAttribute(Qt::WA_TransparentForMouseEvents, opacity <= 0);
}

QSize CardActionButton::sizeHint() const
{
    qreal w = m_look.horizontalPadding * 2 + m_look.iconSize + 2;
    if (m_look.label)
        w += 4 + textWidth(m_look.font, *m_look.label);
    const qreal h = std::max<qreal>(13, QFontMetricsF(m_look.font).height()) + m_look.verticalPadding * 2;
    return QSize(qCeil(w), qCeil(h));
}

void CardActionButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // setOpacity replaces whatever opacity the painter holds, so it comes before the dimming for
    // the disabled state.
    p.setOpacity(m_fade ? m_fade->value() : m_opacity);
    DSPaint::fadeWhenDisabled(p, this);
    DSPaint::fill(p, DSPaint::roundedRect(QRectF(rect()), 8), m_look.fill().resolved());
    const QColor fg = m_look.foreground().resolved();
    qreal x = m_look.horizontalPadding;
    const qreal icon = m_look.iconSize + 2;
    const QRectF iconRect(x, (height() - icon) / 2.0, icon, icon);
    if (m_look.spinner) {
        p.save();
        p.translate(iconRect.center());
        p.rotate(m_spin->value());
        QPen pen(fg, 1.6);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        // Qt counts arc angles in sixteenths of a degree, so this is three quarters of a circle;
        // the gap makes the turning visible. The inset of 1 leaves room for half the 1.6 pen.
        p.drawArc(QRectF(-icon / 2 + 1, -icon / 2 + 1, icon - 2, icon - 2), 0, 270 * 16);
        p.restore();
    } else {
        Symbols::paint(p, iconRect, m_look.icon, m_look.iconSize, fg);
    }
    x += icon + 4;
    if (m_look.label)
        drawText(p, QRectF(x, 0, width() - x, height()), m_look.font, fg, *m_look.label);
}

// MARK: SyncStatusButton

SyncStatusButton::SyncStatusButton(SyncManagerProtocol* sync, std::function<bool()> hasEmailAccount,
    std::function<void()> openSyncSettings, QWidget* parent)
    : QAbstractButton(parent)
    , m_sync(sync)
    , m_hasEmail(std::move(hasEmailAccount))
    , m_openSettings(std::move(openSyncSettings))
    , m_spin(new DSAnimatedValue(this, 0))
{
    new DSHover(this);
    DSPaint::repaintOnStyleChanges(this);
    // Without a manager nothing is connected, and the refresh at the end of the constructor hides
    // the button.
    if (sync) {
        connect(sync, &SyncManagerProtocol::statusChanged, this, &SyncStatusButton::refresh);
        connect(sync, &SyncManagerProtocol::isSyncingChanged, this, &SyncStatusButton::refresh);
        connect(sync, &SyncManagerProtocol::unsyncedCountChanged, this, &SyncStatusButton::refresh);
    }
    // Acts on the face last computed by refresh, so a click does what the shown icon stands for:
    // set-up and error faces open the settings, the cloud faces start a sync.
    connect(this, &QAbstractButton::clicked, this, [this] {
        switch (m_face) {
        case Face::disabled:
        case Face::needsSettings:
        case Face::error:
            if (m_openSettings)
                m_openSettings();
            break;
        case Face::synced:
        case Face::unsynced:
            // The task gets its own QPointer and tests it again when it runs, because the manager
            // may be gone by then. It doesn't capture the button.
            if (QPointer<SyncManagerProtocol> sync = m_sync.data()) {
                TaskHandle::start([sync](CancellationToken) -> QCoro::Task<void> {
                    if (sync)
                        co_await sync->performSync();
                });
            }
            break;
        case Face::none:
        case Face::spinner: break;
        }
    });
    refresh();
}

// Works out the face from the manager's current state, then applies tooltip, visibility, enabling
// and spin together. The constructor runs it once and the three manager signals run it again. The
// e-mail account has no signal connected here, so a change of it shows only at the next refresh.
void SyncStatusButton::refresh()
{
    const auto t = [](const char* key) { return LocalizationManager::shared().t(QString::fromLatin1(key)); };
    Face face = Face::none;
    QString tip;
    if (m_sync) {
        const SyncStatus status = m_sync->status();
        // An empty callback counts as having no account, which hides the button in the disabled
        // and set-up states but not in the error state.
        const bool email = m_hasEmail && m_hasEmail();
        switch (status.kind) {
        case SyncStatus::Kind::Disabled:
            face = email ? Face::disabled : Face::none;
            tip = t("history.syncNotConfigured");
            break;
        case SyncStatus::Kind::NeedsSetup:
        case SyncStatus::Kind::NeedsPassword:
            face = email ? Face::needsSettings : Face::none;
            tip = t("history.syncNotConfigured");
            break;
        case SyncStatus::Kind::Error:
            face = Face::error;
            tip = t("history.syncError");
            break;
        case SyncStatus::Kind::Syncing:
        case SyncStatus::Kind::Synced:
            // isSyncing decides here, not the status kind: a status of Syncing with the flag off
            // shows the synced or unsynced face. With 3 records unsynced the tooltip is the
            // translated word, a space and 3.
            if (m_sync->isSyncing()) {
                face = Face::spinner;
                tip = t("history.syncing");
            } else if (m_sync->unsyncedCount() >= 1) {
                face = Face::unsynced;
                tip = t("history.sync") + QLatin1Char(' ') + QString::number(m_sync->unsyncedCount());
            } else {
                face = Face::synced;
                tip = t("history.sync");
            }
            break;
        }
    }
    m_face = face;
    setToolTip(tip);
    setVisible(face != Face::none);
    // Disabled while spinning, so a second click can't start another sync from here.
    setEnabled(face != Face::spinner);
    // The signals may call refresh several times during one sync; checking isRunning keeps the arc
    // from jumping back to its first angle.
    if (face == Face::spinner && !m_spin->isRunning())
        m_spin->loop(0, 360, DSAnimationSpec::curve(DSAnimationSpec::Kind::linear, 1.0), false);
    else if (face != Face::spinner)
        m_spin->reset(0);
    update();
}

void SyncStatusButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Disabled only while it spins: the spinner keeps its full look, as a
    // loading button of the design system does.
    if (m_face != Face::spinner)
        DSPaint::fadeWhenDisabled(p, this);
    const QRectF circle(1, 1, 24, 24);
    const bool error = m_face == Face::error;
    DSPaint::fill(p, DSPaint::capsule(circle),
        error ? DSColor::Semantic::warningSubtle().resolved() : DSColor::surfaceSubtle().resolved());
    switch (m_face) {
    case Face::disabled:
    case Face::needsSettings: {
        Symbols::paint(p, circle, m_face == Face::disabled ? QStringLiteral("icloud.slash") : QStringLiteral("icloud"),
            14, DSColor::textTertiary().resolved());
        const QColor dot
            = m_face == Face::disabled ? DSColor::textTertiary().resolved() : DSColor::Semantic::warning().resolved();
        p.setBrush(dot);
        p.setPen(Qt::NoPen);
        // The circle spans 1 to 25, so the dot covers x from 19 to 27 and y from 0 to 8, reaching
        // 2 pixels past the circle's right edge. The widget needs that width to show it whole.
        p.drawEllipse(QRectF(circle.right() - 7 + 1, circle.top() - 1, 8, 8));
        break;
    }
    case Face::error:
        Symbols::paint(
            p, circle, QStringLiteral("exclamationmark.icloud"), 14, DSColor::Semantic::warning().resolved());
        break;
    case Face::spinner: {
        p.save();
        p.translate(circle.center());
        p.rotate(m_spin->value());
        QPen pen(DSColor::textSecondary().resolved(), 1.6);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        p.drawArc(QRectF(-6, -6, 12, 12), 0, 270 * 16);
        p.restore();
        break;
    }
    case Face::synced:
        Symbols::paint(p, circle, QStringLiteral("checkmark.icloud"), 13, DSColor::Semantic::success().resolved());
        break;
    case Face::unsynced:
        Symbols::paint(
            p, circle, QStringLiteral("arrow.triangle.2.circlepath"), 13, DSColor::Semantic::warning().resolved());
        break;
    case Face::none: break;
    }
}

// MARK: FilterChip

FilterChip::FilterChip(const QString& icon, const QString& text, std::function<void()> onClear, QWidget* parent)
    : QWidget(parent)
    , m_icon(icon)
    , m_text(text)
{
    DSPaint::repaintOnStyleChanges(this);
    // Colours are passed as functions, not values, so the button can ask for them on every paint.
    auto* clear = new CircleIconButton(
        QStringLiteral("xmark"), 11, [] { return DSColor::Brand::base(); },
        [] { return DSColor::fixed(Qt::transparent); }, 16, this);
    clear->setObjectName(QStringLiteral("history.filterChip.clear"));
    connect(clear, &QAbstractButton::clicked, this, [onClear] {
        if (onClear)
            onClear();
    });
    m_clear = clear;
    // The size is fixed once, from the text given at construction. A text 50.4 wide gives 73 +
    // 50.4, rounded up to 124; the clear button then sits at x = 124 - 28 = 96, and y = 6 centres
    // its 16 pixels in the height of 28.
    const qreal tw = textWidth(DSFont::caption(), text);
    const int w = qCeil(12 + 13 + 8 + tw + 8 + 4 + 16 + 12);
    setFixedSize(w, 28);
    clear->move(w - 12 - 16, 6);
}

void FilterChip::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    DSPaint::fill(p, DSPaint::capsule(r), withOpacity(DSColor::Brand::base(), 0.1));
    DSPaint::strokeInside(p, r, DSRadius::full, withOpacity(DSColor::Brand::base(), 0.2), 1);
    const QColor color = DSColor::Brand::base().resolved();
    Symbols::paint(p, QRectF(12, (height() - 13) / 2.0, 13, 13), m_icon, 11, color);
    QFont font = DSFont::caption();
    font.setWeight(QFont::Weight(DSFont::numericWeight(DSFont::Weight::medium)));
    drawText(p, QRectF(12 + 13 + 8, 0, width(), height()), font, color, m_text);
}

// MARK: CircleIconButton

CircleIconButton::CircleIconButton(
    const QString& icon, qreal iconSize, DSColorToken color, DSColorToken fill, int diameter, QWidget* parent)
    : QAbstractButton(parent)
    , m_icon(icon)
    , m_iconSize(iconSize)
    , m_color(std::move(color))
    , m_fill(std::move(fill))
    , m_diameter(diameter)
{
    new DSHover(this);
    setFixedSize(diameter, diameter);
    DSPaint::repaintOnStyleChanges(this);
}

void CircleIconButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    DSPaint::fadeWhenDisabled(p, this);
    DSPaint::fill(p, DSPaint::capsule(QRectF(rect())), m_fill().resolved());
    Symbols::paint(p, QRectF(rect()), m_icon, m_iconSize, m_color().resolved());
}

// MARK: RuleLine

RuleLine::RuleLine(DSColorToken color, QSize size, QWidget* parent)
    : QWidget(parent)
    , m_color(std::move(color))
{
    // A width or height of 0 or less leaves that direction to the layout: a size of 0 × 1 makes a
    // line one pixel high that stretches sideways.
    if (size.width() > 0)
        setFixedWidth(size.width());
    if (size.height() > 0)
        setFixedHeight(size.height());
    setAttribute(Qt::WA_TransparentForMouseEvents);
    DSPaint::repaintOnStyleChanges(this);
}

void RuleLine::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), m_color().resolved());
}

// MARK: SnapshotFade

SnapshotFade::SnapshotFade(const QPixmap& snapshot, const DSAnimationSpec& spec, QWidget* parent)
    : QWidget(parent)
    , m_snapshot(snapshot)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(parent->rect());
    auto* fade = new QVariantAnimation(this);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    // At least one millisecond, so a spec of zero length still runs as an animation and ends in
    // finished.
    fade->setDuration(qMax(1, spec.milliseconds()));
    fade->setEasingCurve(spec.easing());
    connect(fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_opacity = v.toReal();
        update();
    });
    // The widget deletes itself when the fade ends, so whoever created it must not keep a plain
    // pointer beyond that.
    connect(fade, &QVariantAnimation::finished, this, &QObject::deleteLater);
    // A child added to a parent already on screen stays hidden until shown; raise then puts it
    // above the siblings present now.
    show();
    raise();
    fade->start();
}

void SnapshotFade::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setOpacity(m_opacity);
    // Drawn unscaled from the top left corner, so it lines up only if the snapshot was taken of
    // the parent's whole area.
    p.drawPixmap(0, 0, m_snapshot);
}
