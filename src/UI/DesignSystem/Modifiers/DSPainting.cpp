/*
 * Draws rounded shapes, inside strokes, cards and blurred shadows for widgets that paint
 * themselves, tracks pointer hover, and keeps palettes and style sheets in step with the current
 * style. The drawing functions work on the caller's painter and resolve their own colours at paint
 * time where they take design tokens. Shadows are rendered to an image, blurred and kept in a
 * per-thread cache, so repeated paints only draw that image. Colours handed to Qt go stale, so the
 * palette and style sheet functions pass a closure to followStyleChanges, which runs it at once
 * and again on appearance or theme changes.
 */
#include "UI/DesignSystem/Modifiers/DSPainting.h"

#include "Core/UserDefaults.h"
#include "Platform/Appearance/Appearance.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/Theme/ThemeManager.h"

#include <QCache>
#include <QCalendarWidget>
#include <QDataStream>
#include <QEvent>
#include <QIODevice>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QScrollBar>
#include <QWidget>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// Three box blurs approximate a gaussian; done on the alpha channel only.
void blurAlpha(QImage& image, int radius)
{
    // Too small a radius leaves the image as it is; shadow() gets here when its scaled third
    // rounds to 0.
    if (radius < 1)
        return;
    const int w = image.width();
    const int h = image.height();
    std::vector<int> line(size_t(qMax(w, h)));
    auto pass = [&](bool horizontal) {
        const int n = horizontal ? w : h;
        const int lines = horizontal ? h : w;
        for (int l = 0; l < lines; ++l) {
            auto at = [&](int i) -> uchar* {
                const int x = horizontal ? i : l;
                const int y = horizontal ? l : i;
                // Four bytes a pixel, with alpha as the last byte in little-endian ARGB32. The
                // colour bytes are left alone, which works because shadow() fills in black and
                // puts the colour on afterwards.
                return image.scanLine(y) + x * 4 + 3;
            };
            // The line is copied first because the results overwrite the pixels the sliding window
            // still has to read.
            for (int i = 0; i < n; ++i)
                line[size_t(i)] = *at(i);
            int sum = 0;
            const int window = 2 * radius + 1;
            // Sum for the window centred on pixel 0. Positions off the image count as 0 but still
            // count in the divisor, so the alpha fades towards the edges.
            for (int i = -radius; i <= radius; ++i)
                sum += (i >= 0 && i < n) ? line[size_t(i)] : 0;
            for (int i = 0; i < n; ++i) {
                *at(i) = uchar(sum / window);
                const int out = i - radius;
                const int in = i + radius + 1;
                sum -= (out >= 0) ? line[size_t(out)] : 0;
                sum += (in < n) ? line[size_t(in)] : 0;
            }
        }
    };
    for (int i = 0; i < 3; ++i) {
        pass(true);
        pass(false);
    }
}

} // namespace

namespace DSPaint {

QPainterPath roundedRect(const QRectF& rect, qreal radius)
{
    // Limits the radius to half the short side: a 100 by 20 rectangle asked for radius 50 gets 10,
    // a capsule.
    const qreal r = qMin(radius, qMin(rect.width(), rect.height()) / 2);
    QPainterPath path;
    path.addRoundedRect(rect, r, r);
    return path;
}

QPainterPath capsule(const QRectF& rect)
{
    return roundedRect(rect, DSRadius::full);
}

void fadeWhenDisabled(QPainter& painter, const QWidget* widget)
{
    // Multiplies into the opacity already set, so an outer fade is kept. Nothing is restored here:
    // the fade lasts until the caller restores the painter or sets another opacity.
    if (!widget->isEnabled())
        painter.setOpacity(painter.opacity() * DSColor::disabledOpacity);
}

} // namespace DSPaint

DSHover::DSHover(QWidget* widget, std::function<void(bool hovered)> changed, Qt::CursorShape enabledCursor)
    : QObject(widget)
    , m_widget(widget)
    , m_changed(std::move(changed))
    , m_enabledCursor(enabledCursor)
{
    // A pointer already over the widget sends no new Enter, so the state is read once here.
    // follow() below may therefore call changed before the constructor returns.
    m_pointerInside = widget->underMouse();
    widget->installEventFilter(this);
    applyCursor();
    follow();
}

bool DSHover::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_widget) {
        switch (event->type()) {
        case QEvent::Enter:
            m_pointerInside = true;
            follow();
            break;
        case QEvent::Leave:
            m_pointerInside = false;
            follow();
            break;
        case QEvent::EnabledChange:
            applyCursor();
            follow();
            break;
        case QEvent::CursorChange:
            // setCursor sends CursorChange synchronously, so the flag tells our own change from
            // the owner's. Without it, the arrow set on disabling would be recorded as the enabled
            // cursor. An owner's cursor set while disabled is remembered, and the arrow is put
            // back.
            if (!m_applyingCursor) {
                m_enabledCursor = m_widget->cursor().shape();
                applyCursor();
            }
            break;
        default: break;
        }
    }
    // The base filter returns false, so the widget still handles each event itself.
    return QObject::eventFilter(watched, event);
}

void DSHover::applyCursor()
{
    const Qt::CursorShape shape = m_widget->isEnabled() ? m_enabledCursor : Qt::ArrowCursor;
    // Without WA_SetCursor, cursor() reports the parent's cursor; a match with that is not enough,
    // as it would change along with the parent.
    if (m_widget->cursor().shape() == shape && m_widget->testAttribute(Qt::WA_SetCursor))
        return;
    m_applyingCursor = true;
    m_widget->setCursor(shape);
    m_applyingCursor = false;
}

void DSHover::follow()
{
    const bool hovered = m_pointerInside && m_widget->isEnabled();
    if (hovered == m_hovered)
        return;
    // Stored before the callback, so hovered() already gives the new state inside changed.
    m_hovered = hovered;
    if (m_changed)
        m_changed(hovered);
    m_widget->update();
}

namespace DSPaint {

void fill(QPainter& painter, const QPainterPath& shape, const QColor& color)
{
    if (color.alpha() == 0)
        return;
    // Save and restore keep the antialiasing hint from leaking into the caller's later drawing.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(shape, color);
    painter.restore();
}

void strokeInside(QPainter& painter, const QRectF& rect, qreal radius, const QColor& color, qreal width)
{
    if (width <= 0 || color.alpha() == 0)
        return;
    const qreal half = width / 2;
    // A pen is centred on its path, so the path moves in by half the width and its radius shrinks
    // by the same. At width 1 and radius 8 the path has radius 7.5, and the stroke's outer edge
    // falls on rect with radius 8.
    const QRectF inner = rect.adjusted(half, half, -half, -half);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(roundedRect(inner, qMax<qreal>(0, radius - half)));
    painter.restore();
}

void elevatedCard(QPainter& painter, const QRectF& rect, qreal radius)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The fill stops half a pixel in, under the middle of the one-pixel border, so its antialiased
    // edge does not show outside the border.
    fill(painter, roundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius), DSColor::surfaceElevated().resolved());
    strokeInside(painter, rect, radius, DSColor::border().resolved(), 1);
    painter.restore();
}

QMargins shadowMargins(const DSShadowStyle& style)
{
    const int blur = qCeil(style.radius);
    // Offsets round outwards, so a fractional one still has room. Radius 8 with offset (0, 2.5)
    // gives left 8, top 6, right 8, bottom 11. An offset larger than the blur gives 0, not a
    // negative margin.
    return QMargins(qMax(0, blur - qFloor(style.x)), qMax(0, blur - qFloor(style.y)), qMax(0, blur + qCeil(style.x)),
        qMax(0, blur + qCeil(style.y)));
}

void shadow(QPainter& painter, const QPainterPath& shape, const DSShadowStyle& style)
{
    const QColor color = style.color.resolved();
    if (color.alpha() == 0)
        return;
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const int blur = qCeil(style.radius);
    const QRectF bounds = shape.boundingRect().adjusted(-blur, -blur, blur, blur);
    // The blurred image depends only on the shape as seen from its own corner, the
    // colour, the spread and the pixel ratio; widgets repaint the same shadow over
    // and over, so the images are kept (bounded by their bytes).
    QByteArray key;
    {
        QDataStream out(&key, QIODevice::WriteOnly);
        out << dpr << style.radius << quint64(color.rgba64());
        // Points are taken relative to the corner, so the same shape elsewhere in the widget finds
        // the same image. The style's offset is left out of the key because it only moves the
        // finished image.
        const QPointF origin = bounds.topLeft();
        for (int i = 0; i < shape.elementCount(); ++i) {
            const QPainterPath::Element e = shape.elementAt(i);
            out << qint8(e.type) << e.x - origin.x() << e.y - origin.y();
        }
        out << qint8(shape.fillRule());
    }
    // The cost is counted in bytes, 24 MiB for each thread; being thread-local, the cache needs no
    // lock.
    static thread_local QCache<QByteArray, QImage> cache(24 * 1024 * 1024);
    QImage* cached = cache.object(key);
    if (!cached) {
        // toSize() rounds to nearest and may round down; the extra pixel covers what that would
        // cut off.
        auto image = std::make_unique<QImage>(
            (bounds.size() * dpr).toSize() + QSize(1, 1), QImage::Format_ARGB32_Premultiplied);
        image->fill(Qt::transparent);
        {
            QPainter p(image.get());
            p.setRenderHint(QPainter::Antialiasing);
            p.scale(dpr, dpr);
            p.translate(-bounds.topLeft());
            p.fillPath(shape, Qt::black);
        }
        // The shadow's radius is the gaussian's spread; three box passes of a
        // third of it come close.
        blurAlpha(*image, qRound(style.radius * dpr / 3.0));
        {
            QPainter p(image.get());
            // SourceIn keeps the blurred alpha as the mask and replaces the black with the shadow
            // colour, scaled by that alpha.
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(image->rect(), color);
        }
        // Set only now: the painters and the blur above work in raw pixels, and the first painter
        // scales by dpr itself. From here on drawImage uses the logical size.
        image->setDevicePixelRatio(dpr);
        const qsizetype bytes = image->sizeInBytes();
        // An image larger than the whole cache is drawn once and not kept.
        if (bytes > cache.maxCost()) {
            painter.drawImage(bounds.topLeft() + QPointF(style.x, style.y), *image);
            return;
        }
        // The cache takes ownership and may evict older images to make room. This one fits, as
        // checked above, so the pointer stays valid for the draw below.
        cached = image.get();
        cache.insert(key, image.release(), bytes);
    }
    painter.drawImage(bounds.topLeft() + QPointF(style.x, style.y), *cached);
}

namespace {

// Runs react, while widget lives, whenever the appearance or the selected theme changes.
void onStyleChanges(QWidget* widget, const std::function<void()>& react)
{
    // With widget as the context object, Qt drops both connections when it is destroyed, so react
    // may hold a plain pointer to it.
    QObject::connect(&Appearance::shared(), &Appearance::changed, widget, react);
    QObject::connect(&UserDefaults::standard(), &UserDefaults::changed, widget, [react](const QString& key) {
        if (key == ThemeManager::storageKey)
            react();
    });
}

} // namespace

void repaintOnStyleChanges(QWidget* widget)
{
    onStyleChanges(widget, [widget] { widget->update(); });
}

void followStyleChanges(QWidget* widget, const std::function<void()>& apply)
{
    // The first run happens inside this call, so whatever apply uses must be ready by then.
    apply();
    onStyleChanges(widget, apply);
}

void plainFieldColors(QWidget* field)
{
    followStyleChanges(field, [field] {
        // Starts from the field's present palette, so roles not set below keep their colours.
        QPalette palette = field->palette();
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            palette.setColor(group, QPalette::Text, DSColor::textPrimary().resolved());
            palette.setColor(group, QPalette::PlaceholderText, DSColor::textTertiary().resolved());
            palette.setColor(group, QPalette::Base, Qt::transparent);
            palette.setColor(group, QPalette::Window, Qt::transparent);
            palette.setColor(group, QPalette::Highlight, DSColor::opacity(DSColor::Brand::base(), 0.35).resolved());
            palette.setColor(group, QPalette::HighlightedText, DSColor::textPrimary().resolved());
        }
        field->setPalette(palette);
    });
}

void slimScrollIndicator(QScrollBar* bar)
{
    followStyleChanges(bar, [bar] {
        const auto css = [](const QColor& c) {
            return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
        };
        // The 10px track less a 2px margin on either side leaves a 6px thumb, so the 3px radius
        // rounds its ends fully.
        bar->setStyleSheet(QStringLiteral("QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }"
                                          "QScrollBar::handle:vertical { background: %1; border-radius: 3px;"
                                          " min-height: 32px; margin: 2px 2px 2px 2px; }"
                                          "QScrollBar::handle:vertical:hover { background: %2; }"
                                          "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                                          "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical"
                                          " { background: transparent; }")
                               .arg(css(DSColor::opacity(DSColor::foreground(), 0.2).resolved()),
                                   css(DSColor::opacity(DSColor::foreground(), 0.35).resolved())));
    });
}

void calendarColors(QCalendarWidget* calendar)
{
    if (!calendar)
        return;
    followStyleChanges(calendar, [calendar] {
        const QColor text = DSColor::textPrimary().resolved();
        // Works on a copy of the palette and returns it, so the calendar and its bar share the
        // same role mapping with different fills. Disabled dims the plain text roles only;
        // highlighted text keeps the primary colour.
        const auto colors = [&text](QPalette palette, const QColor& fill, const QColor& selection) {
            for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
                const bool disabled = group == QPalette::Disabled;
                for (auto role : {QPalette::Window, QPalette::Base, QPalette::AlternateBase, QPalette::Button})
                    palette.setColor(group, role, fill);
                for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
                    palette.setColor(group, role, disabled ? DSColor::textTertiary().resolved() : text);
                palette.setColor(group, QPalette::Highlight, selection);
                palette.setColor(group, QPalette::HighlightedText, text);
            }
            return palette;
        };
        // The selected day: the accent tint of a selection, opaque, with the
        // primary label colour on it.
        const QColor fill = DSColor::surfaceElevated().resolved();
        const QColor selection = dsMix(fill, DSColor::Accent::base().resolved(), 0.25);
        calendar->setPalette(colors(calendar->palette(), fill, selection));
        // Qt fills the month and year bar with the selection colour and writes
        // on it in the selected-text colour.
        if (auto* bar = calendar->findChild<QWidget*>(QStringLiteral("qt_calendar_navigationbar"))) {
            // The bar is found by Qt's internal object name and skipped if absent. Passing the
            // inset colour as both fill and selection makes the bar's highlight match its
            // background.
            const QColor inset = DSColor::surfaceInset().resolved();
            bar->setPalette(colors(bar->palette(), inset, inset));
        }
    });
}

} // namespace DSPaint
